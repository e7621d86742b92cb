/*
 * error.cpp - per-thread error records.
 *
 * Each thread has one ecierr_t in thread-local storage, zero when the thread
 * starts, so recording an error needs no lock and no allocation: a failed
 * allocation can always be recorded. Entries stack oldest first; their
 * messages sit one after the other in the record's 1024-byte pool, each
 * ended by a NUL:
 *
 *   pool: | msg of einf[0] \0 | msg of einf[1] \0 | ... | free ... |
 *          ^ pool              pool + pool_used ---------^
 *
 * An entry whose message did not fit points at the shared empty text and
 * takes nothing from the pool.
 */
#include "error_int.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "eci_dbg.h"
#include "eci_environ.h"
#include "eci_log.h"

/* The thread's record; hidden (error_int.h), zero when a thread starts. */
__thread ecierr_t eci_t_err;

/* Whether the record has a cause (error_int.h). */
__thread uint8_t eci_t_err_caused __attribute__((tls_model("initial-exec")));

/* Threads whose record the entry clear would change (error_int.h). */
int eci_g_err_due;

namespace {

/* Whether this thread is counted in eci_g_err_due. */
__thread bool t_due;

/* A thread that ends while counted is taken out of the count, or every
 * other thread would check its own record on each call from then on. */
struct DueAtExit {
    ~DueAtExit()
    {
        if (t_due) {
            t_due = false;
            __atomic_fetch_sub(&eci_g_err_due, 1, __ATOMIC_RELAXED);
        }
    }
};
thread_local DueAtExit t_due_at_exit;

/* Counts the thread in or out after its record changed. Only the thread
 * itself moves its own part of the count, so it always sees the count
 * above 0 while its own record needs the clear. */
void track(const ecierr_t &e)
{
    bool due = (e.count | e.pool_used) != 0 || e.save.time.year > 0;
    if (due == t_due) return;
    if (due) (void)&t_due_at_exit; // registers its end-of-thread run once
    t_due = due;
    __atomic_fetch_add(&eci_g_err_due, due ? 1 : -1, __ATOMIC_RELAXED);
}

constexpr int kWorkSize = 1024;

const char g_empty[] = "";

const char *const g_errtype_name[] = {"SYS", "INT", "USR", "DRV", "API", "APL", "NWC", "DBI", "UNK"};

struct ErrMsg {
    int code;
    const char *text;
};

/* Texts for reporters that give no format; sorted by code for the binary
 * search. The texts are the system's own, spelling included. */
const ErrMsg g_errmsg[] = {
    {149003, "Comparison data is an invalid data type '%d' '%d'."},
    {149004, "Invalid fuction arguments count, too short '%s'."},
    {149005, "Invalid fuction arguments count, too many '%s'."},
    {149007, "Function arguments(%d) data type is incorrect '%s'."},
    {149032, "Failed to calculate expression.(invalid left data type) '%d'."},
    {149033, "Failed to calculate expression.(invalid right data type) '%d'."},
    {149038, "Comparison data is an invalid data type '%d'."},
    {154027, "Statistics are numeric data type only '%d'."},
    {170001, "Failed to parse SQL.(Can't find end of comment.)"},
    {170002, "Failed to parse SQL.(Ignore char '%c')"},
    {170003, "Failed to parse SQL.(Undefined compararison operator char '%c')"},
    {170004, "Failed to parse SQL.(Undefined char '%c')"},
    {170005, "Failed to parse SQL.(Unknown char '%c')"},
    {170006, "Failed to parse SQL. (Invalid numeric string char '%c')."},
    {170007, "Failed to parse SQL. (End of quote not found '%s')."},
    {170008, "Failed to parse SQL. (Invalid global variable name '%s')."},
    {171001, "Failed to parse SQL. (SQL syntax error : Around %d bytes from the SQL beginning)."},
    {172006, "Column not found '%s'."},
    {172026, "Column data type is undefined."},
    {172027, "Specified array index is out of range '%s'."},
    {172028, "No arguments specified function '%s'."},
    {172029, "Invalid timestamp condition."},
    {172030, "Unspport timestamp compare operator '%s'."},
    {172031, "Unknown format ISO8601 '%s'."},
    {172032, "Aggregate functions cannot be used with incorrect usage '%s'."},
    {172033, "Typcal value cannot be used with incorrect usage '%s'."},
    {172034, "Compare left side not column."},
    {172035, "QUERY reference list is invalid."},
    {172036, "Column is not an array type '%s'."},
    {172037, "Column references are illegal in the Having clause.'%s'"},
    {172038, "Unsupport ARRAY compare operaror'%d'."},
    {172039, "Number of arrays and number of arguments do not match."},
    {172040, "Timestamp conditions cannot be OR conjunction with other conditions."},
    {182032, "Invalid tumbling window parameter '%d'."},
    {182034, "GROUP BY clause does not support descending sorting."},
    {182260, "Cursor search canceled '%d'."},
    {182262, "Value change window not support array elements."},
};

int class_of(int code)
{
    if (code < 0) return ECI_ETYPE_DRV;
    if (code < 10000) return ECI_ETYPE_SYS;
    if (code < 100000) return ECI_ETYPE_INT;
    if (code < 200000) return ECI_ETYPE_USR;
    if (code < 300000) return ECI_ETYPE_API;
    if (code < 400000) return ECI_ETYPE_APL;
    if (code < 500000) return ECI_ETYPE_NWC;
    if (code < 600000) return ECI_ETYPE_DBI;
    return ECI_ETYPE_UNK;
}

/* strerror_r comes in a GNU form (returns the text) and an XSI form (fills
 * the buffer); these overloads take whichever the C library declares. */
[[maybe_unused]] const char *errtext(int rc, const char *buf) { return rc == 0 ? buf : g_empty; }
[[maybe_unused]] const char *errtext(const char *rc, const char *) { return rc != nullptr ? rc : g_empty; }

/* A text built piece by piece in a 1024-byte buffer. A piece goes in only
 * while 2 bytes stay free behind it; once one does not fit, the whole text
 * is void. */
struct Composer {
    char buf[kWorkSize];
    int len = 0;
    bool ok = true;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!ok) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, kWorkSize - len, fmt, ap);
        va_end(ap);
        take(n);
    }

    void add_text(const char *text, int n)
    {
        if (!ok) return;
        if (n < 0 || len + n > kWorkSize - 2) {
            ok = false;
            return;
        }
        memcpy(buf + len, text, n);
        len += n;
        buf[len] = '\0';
    }

    void take(int n)
    {
        if (n < 0 || len + n > kWorkSize - 2) {
            ok = false;
            buf[len] = '\0';
            return;
        }
        len += n;
    }
};

/* Puts a composed text into the pool; the entry gets the empty text when
 * the pool has no room left for it. */
const char *pool_store(ecierr_t &e, const Composer &c)
{
    if (!c.ok) return g_empty;
    if (e.pool_used + c.len + 1 > ECI_ERR_POOL_SIZE) return g_empty;
    char *dst = e.pool + e.pool_used;
    memcpy(dst, c.buf, c.len + 1);
    e.pool_used += c.len + 1;
    return dst;
}

/* Gives back the pool space of the newest entry before its slot is reused.
 * Only a message that really is the pool's last text is given back: an entry
 * that got the shared empty text owns no pool space, and shrinking the pool
 * for it would hand the previous entry's text to the next writer. */
void pool_release_newest(ecierr_t &e, const ecieinf_t &slot)
{
    const char *m = slot.msg;
    if (m == nullptr || m < e.pool || m >= e.pool + ECI_ERR_POOL_SIZE) return;
    int len = (int)strlen(m) + 1;
    if (m + len != e.pool + e.pool_used) return;
    e.pool_used -= len;
}

bool test_debug_on() { return eci_g_envtbl[ECIENV_TEST_DEBUG].value.num != 0; }
bool abort_on() { return eci_g_envtbl[ECIENV_ERROR_ABORT].value.num != 0; }

}  // namespace

extern "C" {

void eci_error_set(const char *file, int line, int code, int cause, const char *fmt, void *udata,
                   int udata_size, ...)
{
    if (code == 0) return;
    int err_no = errno;
    int type = class_of(code);
    ecierr_t &e = eci_t_err;

    e.last_code = code;
    eci_sys_get_ctime(&e.last_time);

    if (e.count >= ECI_ERR_STACK_MAX) {
        e.count = ECI_ERR_STACK_MAX - 1;
        pool_release_newest(e, e.einf[e.count]);
    }
    ecieinf_t &slot = e.einf[e.count];
    slot.type = type;
    slot.code = code;
    slot.err_no = err_no;
    slot.udata = udata;
    slot.udata_size = udata_size;

    // The message proper is formatted once and used by both the entry text
    // and the log line.
    const char *body_fmt = fmt != nullptr ? fmt : eci_errmsg_get(code);
    char body[kWorkSize];
    int body_len = 0;
    if (body_fmt != nullptr) {
        va_list ap;
        va_start(ap, udata_size);
        body_len = vsnprintf(body, sizeof body, body_fmt, ap);
        va_end(ap);
    } else {
        body[0] = '\0';
    }

    const bool with_sys = err_no != 0 && code < 10000;
    char sysbuf[256];
    const char *systext = with_sys ? errtext(strerror_r(err_no, sysbuf, sizeof sysbuf), sysbuf) : g_empty;
    const char *tname = g_errtype_name[type];

    // The entry text and the log line share the message and the system's
    // text; only their heads and the entry's source position differ.
    auto add_message = [&](Composer &c) {
        c.add_text(body, body_len);
        if (with_sys) {
            c.add_text(systext, (int)strlen(systext));
            c.add(" (errno:%d)", err_no);
        }
    };
    {
        Composer c;
        c.add("Error:[%s-%06d] ", tname, code);
        add_message(c);
        if (file != nullptr && file[0] != '\0' && test_debug_on()) c.add(" \"%s\" line:%d ", file, line);
        slot.msg = pool_store(e, c);
    }

    if (eci_log_initialized() && !eci_log_is_deter_error(0, code)) {
        Composer c;
        c.add("[%s-%06d]", tname, code);
        add_message(c);
        eci_log_print(0, 1, nullptr, 0, "%s", c.ok ? c.buf : g_empty);
    }

    if (e.cause == nullptr || cause == 1) e.cause = &slot;
    eci_t_err_caused = 1;
    e.count++;
    track(e);
    if (err_no != 0) errno = 0;

    if (abort_on()) abort();
}

const char *eci_errmsg_get(int code)
{
    int lo = 0, hi = (int)(sizeof g_errmsg / sizeof g_errmsg[0]) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (g_errmsg[mid].code == code) return g_errmsg[mid].text;
        if (g_errmsg[mid].code < code)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

int eci_error_init(void) { return 0; }

void eci_error_end(void) {}

void eci_error_clear_int(void)
{
    ecierr_t &e = eci_t_err;
    if (e.cause == nullptr) return;
    e.last_code = 0;
    e.last_time = ecictime_t{};
    e.count = 0;
    e.cause = nullptr;
    eci_t_err_caused = 0;
    memset(e.einf, 0, sizeof e.einf);
    e.pool[0] = '\0';
    e.pool_used = 0;
    track(e);
}

void eci_error_clear_all(void)
{
    ecierr_t &e = eci_t_err;
    if (e.cause == nullptr) return;
    memset(&e, 0, sizeof e);
    eci_t_err_caused = 0;
    track(e);
}

void eci_error_save_clear_int(void)
{
    ecierr_t &e = eci_t_err;
    e.count = 0;
    e.pool_used = 0;
    if (e.save.time.year > 0) memset(&e.save, 0, sizeof e.save);
    track(e);
}

void eci_error_save(void)
{
    ecierr_t &e = eci_t_err;
    if (e.cause == nullptr) return;
    e.save.code = e.last_code;
    e.save.time = e.last_time;
    e.save.count = e.count;
    e.save.einf = *e.cause;
    track(e);
}

void eci_error_keep(ecierr_t *copy) { memcpy(copy, &eci_t_err, sizeof *copy); }

void eci_error_put_back(const ecierr_t *copy)
{
    ecierr_t &e = eci_t_err;
    memcpy(&e, copy, sizeof e);
    eci_t_err_caused = e.cause != nullptr ? 1 : 0;
    track(e);
}

int eci_error_save_code(void) { return eci_t_err.save.einf.code; }

int eci_error_code(void) { return eci_t_err.cause != nullptr ? eci_t_err.cause->code : 0; }

int eci_error_last_code(void) { return eci_t_err.cause != nullptr ? eci_t_err.last_code : 0; }

const char *eci_error_last_msg(void)
{
    const ecierr_t &e = eci_t_err;
    if (e.cause == nullptr || e.count < 1) return g_empty;
    const char *m = e.einf[e.count - 1].msg;
    return m != nullptr ? m : g_empty;
}

const char *eci_error_msg(void)
{
    const ecierr_t &e = eci_t_err;
    if (e.cause == nullptr || e.cause->msg == nullptr) return g_empty;
    return e.cause->msg;
}

void eci_error_last_time(ecictime_t *out)
{
    if (out != nullptr) *out = eci_t_err.last_time;
}

ecieinf_t *eci_error_get_stack(void) { return eci_t_err.cause != nullptr ? &eci_t_err.einf[0] : nullptr; }

ecieinf_t *eci_error_get_last_einf(void) { return eci_t_err.count > 0 ? &eci_t_err.einf[eci_t_err.count - 1] : nullptr; }

void *eci_error_get_user_info(void) { return eci_t_err.cause != nullptr ? eci_t_err.cause->udata : nullptr; }

int eci_error_get_user_info_size(void) { return eci_t_err.cause != nullptr ? eci_t_err.cause->udata_size : 0; }

char *eci_error_get_stack_message(const char *title, char *buf, int size)
{
    const ecierr_t &e = eci_t_err;
    char *pos = buf;
    char *const end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
    auto space = [&]() { return buf != nullptr ? (int)(end - pos) : 0; };

    if (title != nullptr && title[0] != '\0') pos = eci_dbg_println(pos, space(), "%s", title);
    if (e.count < 1) return eci_dbg_println(pos, space(), "No error.(code:%d)", e.last_code);
    int n = e.count < ECI_ERR_STACK_MAX ? e.count : ECI_ERR_STACK_MAX;
    for (int i = 0; i < n; ++i) {
        const ecieinf_t &ei = e.einf[i];
        if (ei.msg != nullptr && ei.msg[0] != '\0')
            pos = eci_dbg_println(pos, space(), "[%d]:%d(%d) %s", i + 1, ei.code, ei.err_no, ei.msg);
        else
            pos = eci_dbg_println(pos, space(), "[%d]:%d(%d)", i + 1, ei.code, ei.err_no);
    }
    return pos;
}

int eci_error_sys_errno(void) { return errno; }

void eci_error_sys_errno_clear(void) { errno = 0; }

}  // extern "C"
