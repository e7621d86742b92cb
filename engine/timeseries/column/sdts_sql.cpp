/*
 * sdts_sql.cpp - the SQL statements that run at once (ALIAS, UNALIAS,
 * SET), SHOW ALIAS, the output labels of a select list and the time values
 * of time conditions.
 *
 * A statement is compiled by the expression layer with the SQL grammar
 * (kind 1); its last node is the statement node (eci_sql.h draws the
 * trees). The compiled statement is freed on every path.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "eci_exp.h"
#include "eci_sql.h"
#include "eci_strconv.h"
#include "sdts_sql.h"
#include "sdts_util.h"

namespace {

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::mfree;

/* NOW under DBG_TEST_1: 1982-09-02T02:22:33Z. */
const uint64_t kDbgNowNs = 399781353000000000ull;
const int32_t kSetDigitsMax = 128; /* sign and digits of a SET number */

void fail_text(int code, const char *text) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0, text); }

ecigvartbl_t *table_of(const sdtsdb_t *db) { return db->gvt != nullptr ? db->gvt : eci_exp_gvar_desc(); }

/* A compiled statement, disposed of when it goes out of scope. */
struct Compiled {
    eciexpr_t *expr = nullptr;
    ~Compiled() { eci_exp_expr_dispose(expr); }
    ecicode_t *statement() const { return expr != nullptr ? expr->last : nullptr; }
};

/* Checks the handle and the text and compiles: 0, or -1 with the error. */
int compile(sdtsdb_t *db, const char *text, Compiled *out)
{
    if (sdts_db_check(db) != 1) return -1;
    if (text == nullptr || text[0] == '\0') {
        fail(SDTS_E_SQLEMPTY);
        return -1;
    }
    out->expr = eci_exp_expr_create(text, table_of(db), 1, db);
    return out->expr != nullptr ? 0 : -1;
}

/* The name of an ALIAS or UNALIAS operand: a plain or quoted identifier,
 * never an element reference. */
const char *plain_name(const ecicode_t *n)
{
    if (n == nullptr || n->op != ECI_SQL_OP_COLUMN || n->text == nullptr) {
        fail(SDTS_E_SQLNAME);
        return nullptr;
    }
    return n->text;
}

int exec_alias(ecigvartbl_t *gvt, const ecicode_t *st)
{
    const char *column = plain_name(st->left);
    const char *alias = column != nullptr ? plain_name(st->right) : nullptr;
    if (alias == nullptr) return -1;
    return eci_exp_alias_set_int(gvt, alias, column, 1, st->index == 1);
}

int exec_unalias(ecigvartbl_t *gvt, const ecicode_t *st)
{
    const char *alias = plain_name(st->left);
    if (alias == nullptr) return -1;
    return eci_exp_alias_unset_int(gvt, alias, st->index == 1);
}

/* SET $GVARn|$PVARn [TO] literal. The parser has read numbers with their
 * sign into the literal; the variable takes the value through the same
 * call as an assignment, so a PVAR is marked for saving. */
int exec_set(ecigvartbl_t *gvt, const ecicode_t *st)
{
    const ecicode_t *target = st->left, *lit = st->right;
    if (target == nullptr || lit == nullptr || lit->var == nullptr) {
        fail(SDTS_E_SQLKIND);
        return -1;
    }
    ecivar_t *var = eci_exp_gvar_get_int(gvt, target->text);
    if (var == nullptr) return -1;
    const ecival_t &v = lit->var->val;
    switch (lit->op) {
    case ECI_EXP_OP_INT:
    case ECI_EXP_OP_REAL: {
        if (lit->text == nullptr || strlen(lit->text) > (size_t)kSetDigitsMax) {
            fail(SDTS_E_SQLKIND);
            return -1;
        }
        if (lit->op == ECI_EXP_OP_INT) return eci_exp_var_set_direct(var, ECI_EXP_T_INT, &v.w.i, 8);
        return eci_exp_var_set_direct(var, ECI_EXP_T_DOUBLE, &v.w.d, 8);
    }
    case ECI_EXP_OP_TEXT: {
        const char *s = lit->text != nullptr ? lit->text : "";
        size_t n = strlen(s) + 1;
        if (n > ECI_EXP_GVAR_DATA_MAX) {
            fail(149020);
            return -1;
        }
        return eci_exp_var_set_direct(var, ECI_EXP_T_TEXT, s, (int32_t)n);
    }
    default: fail(SDTS_E_SQLKIND); return -1;
    }
}

/* Rows of the alias listing, in table order; each row owned by the
 * result. Taken under the table's lock, as component threads change
 * aliases meanwhile. */
sdtssqlshow_t *show_rows(ecigvartbl_t *gvt)
{
    static const char kHeader[] = "column_name\x16" "alias_name";
    sdtssqlshow_t *r = (sdtssqlshow_t *)eci_g_memdrv.mem_malloc(sizeof *r);
    if (r == nullptr) {
        fail(1);
        return nullptr;
    }
    memset(r, 0, sizeof *r);
    r->ncol = 2;
    bool ok = true;
    eci_exp_gvar_lock();
    int32_t live = 0;
    for (int32_t i = 0; i < gvt->acount; i++)
        if ((gvt->aliases[i].flags & ECI_EXP_AL_REMOVED) == 0) live++;
    r->rows = (char **)eci_g_memdrv.mem_malloc(((size_t)live + 1) * sizeof(char *));
    if (r->rows == nullptr) ok = false;
    if (ok) {
        r->rows[r->nrow] = (char *)eci_g_memdrv.mem_malloc(sizeof kHeader);
        if ((ok = r->rows[r->nrow] != nullptr)) memcpy(r->rows[r->nrow++], kHeader, sizeof kHeader);
    }
    for (int32_t i = 0; ok && i < gvt->acount; i++) {
        const ecialias_t &a = gvt->aliases[i];
        if ((a.flags & ECI_EXP_AL_REMOVED) != 0) continue;
        size_t cl = strlen(a.column), al = strlen(a.alias);
        char *row = (char *)eci_g_memdrv.mem_malloc(cl + al + 2);
        if (row == nullptr) {
            ok = false;
            break;
        }
        memcpy(row, a.column, cl);
        row[cl] = SDTS_SQL_SHOW_SEP;
        memcpy(row + cl + 1, a.alias, al + 1);
        r->rows[r->nrow++] = row;
    }
    eci_exp_gvar_unlock();
    if (!ok) {
        sdts_free_sql_show(r);
        fail(1);
        return nullptr;
    }
    return r;
}

/* The field of a row: 0 the column name (up to the separator), 1 the
 * alias (after it). */
const char *field(const char *row, int which)
{
    const char *sep = strchr(row, SDTS_SQL_SHOW_SEP);
    return which == 0 ? row : sep + 1;
}

int cmp_field(const char *a, const char *b, int which)
{
    if (which == 1) return strcmp(field(a, 1), field(b, 1));
    size_t la = (size_t)(strchr(a, SDTS_SQL_SHOW_SEP) - a), lb = (size_t)(strchr(b, SDTS_SQL_SHOW_SEP) - b);
    int c = memcmp(a, b, la < lb ? la : lb);
    return c != 0 ? c : (la < lb ? -1 : la > lb ? 1 : 0);
}

void order_rows(sdtssqlshow_t *r, const ecicode_t *order)
{
    if (order == nullptr || order->text == nullptr) return;
    int which;
    if (strcasecmp(order->text, "column_name") == 0)
        which = 0;
    else if (strcasecmp(order->text, "alias_name") == 0)
        which = 1;
    else
        return;
    bool desc = order->index == 1;
    std::stable_sort(r->rows + 1, r->rows + r->nrow, [&](const char *a, const char *b) {
        int c = cmp_field(a, b, which);
        return desc ? c > 0 : c < 0;
    });
}

/* ---- labels ---- */

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_char(char c)
{
    unsigned char u = (unsigned char)c;
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' ||
           u == '$';
}

/* "word " at p, without regard to case, not continuing a name. */
bool word_at(const char *text, const char *p, const char *word)
{
    size_t n = strlen(word);
    if (strncasecmp(p, word, n) != 0 || p[n] != ' ') return false;
    return p == text || !name_char(p[-1]);
}

/* ---- time values ---- */

bool parse_u64(const char *s, uint64_t *out)
{
    if (s == nullptr || *s == '\0') return false;
    uint64_t v = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') return false;
        unsigned d = (unsigned)(*s - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

/* A date-time text without a zone: a time of day after the date, and no
 * "Z" or offset after it. A date alone is not one: the reader settles its
 * midnight itself. */
bool zoneless_time_of_day(const char *s)
{
    const char *p = s;
    while (*p != '\0' && !((*p == 'T' || *p == ' ') && p - s >= 8)) p++;
    if (*p == '\0') return false;
    for (; *p != '\0'; p++)
        if (*p == 'Z' || *p == 'z' || *p == '+' || *p == '-') return false;
    return true;
}

/* A zone-less date and time as local time: the reader gives the wall
 * clock read as UTC, and the calendar fields of that are placed in the
 * local zone (a time inside a skipped daylight-saving hour moves forward,
 * one inside a repeated hour takes whichever offset the C library
 * chooses). */
int local_wall_to_epoch(uint64_t wall_ns, uint64_t *out)
{
    time_t secs = (time_t)(wall_ns / 1000000000u);
    uint64_t frac = wall_ns % 1000000000u;
    struct tm tm;
    if (gmtime_r(&secs, &tm) == nullptr) return -1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1 || t < 0) return -1;
    *out = (uint64_t)t * 1000000000u + frac;
    return 0;
}

int iso_text(const sdtsdb_t *db, const char *text, uint64_t *ns)
{
    bool utc = (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0;
    uint64_t v = 0;
    if (text == nullptr || eci_str_iso_to_epoch(text, &v, utc ? 1 : 0, 1) != 0) goto bad;
    if (!utc && zoneless_time_of_day(text) && local_wall_to_epoch(v, &v) != 0) goto bad;
    *ns = v;
    return 0;
bad:
    fail_text(172031, text != nullptr ? text : "");
    return -1;
}

int time_base(const sdtsdb_t *db, const ecicode_t *n, uint64_t *ns)
{
    switch (n->index) {
    case 0:
        if (!parse_u64(n->text, ns)) {
            fail_text(172031, n->text != nullptr ? n->text : "");
            return -1;
        }
        return 0;
    case 1: return iso_text(db, n->text, ns);
    default:
        if ((db->flags & SDTS_DBF_DBG_TEST_1) != 0) {
            *ns = kDbgNowNs;
        } else {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            *ns = (uint64_t)now.tv_sec * 1000000000u;
        }
        return 0;
    }
}

} // namespace

extern "C" {

int sdts_exec_sql_int(sdtsdb_t *db, const char *text)
{
    Compiled c;
    if (compile(db, text, &c) != 0) return -1;
    const ecicode_t *st = c.statement();
    if (st == nullptr) return -1; // only ";": nothing to run, nothing wrong
    ecigvartbl_t *gvt = table_of(db);
    switch (st->op) {
    case ECI_SQL_OP_ALIAS: return exec_alias(gvt, st);
    case ECI_SQL_OP_UNALIAS: return exec_unalias(gvt, st);
    case ECI_SQL_OP_SET: return exec_set(gvt, st);
    default: fail(SDTS_E_SQLKIND); return -1;
    }
}

int sdts_exec_sql(sdtsdb_t *db, const char *text)
{
    enter();
    return leave(sdts_exec_sql_int(db, text), -1);
}

sdtssqlshow_t *sdts_exec_sql_show_int(sdtsdb_t *db, const char *text)
{
    Compiled c;
    if (compile(db, text, &c) != 0) return nullptr;
    const ecicode_t *st = c.statement();
    if (st == nullptr || st->op != ECI_SQL_OP_SHOW) {
        fail(SDTS_E_SQLKIND);
        return nullptr;
    }
    sdtssqlshow_t *r = show_rows(table_of(db));
    if (r != nullptr) order_rows(r, st->left);
    return r;
}

sdtssqlshow_t *sdts_exec_sql_show(sdtsdb_t *db, const char *text)
{
    enter();
    return leave(sdts_exec_sql_show_int(db, text), (sdtssqlshow_t *)nullptr);
}

void sdts_free_sql_show(sdtssqlshow_t *res)
{
    if (res == nullptr) return;
    for (int32_t i = 0; res->rows != nullptr && i < res->nrow; i++) mfree(res->rows[i]);
    mfree(res->rows);
    mfree(res);
}

int sdts_sql_extract_label(const char *text, char ***labels)
{
    *labels = nullptr;
    const char *p = text;
    while (p != nullptr && *p != '\0' && !word_at(text, p, "SELECT")) p++;
    if (p == nullptr || *p == '\0') {
        fail(SDTS_E_SQLLABEL);
        return -1;
    }
    p += 7;
    // One pass finds the items' bounds; quotes and parentheses hide commas
    // and FROM.
    struct Span {
        const char *b, *e;
    };
    Span *items = nullptr;
    int32_t n = 0, cap = 0;
    size_t bytes = 0;
    const char *start = p;
    int depth = 0;
    char quote = 0;
    bool ok = true;
    for (;; p++) {
        char ch = *p;
        bool end = ch == '\0' || (quote == 0 && depth == 0 && word_at(text, p, "FROM"));
        if (quote != 0 && ch != '\0') {
            if (ch == quote && p[-1] != '\\') quote = 0;
            continue;
        }
        if (!end && ch == '(') depth++;
        if (!end && ch == ')' && --depth < 0) ok = false;
        if (!end && (ch == '\'' || ch == '"')) quote = ch;
        if (!end && !(ch == ',' && depth == 0)) continue;
        if (ch == '\0' && (quote != 0 || depth != 0)) ok = false;
        const char *b = start, *e = p;
        while (b < e && blank(*b)) b++;
        while (e > b && blank(e[-1])) e--;
        if (!ok || b == e) {
            ok = false;
            break;
        }
        if (n == cap) {
            cap = cap == 0 ? 8 : cap * 2;
            Span *grown = (Span *)eci_g_memdrv.mem_realloc(items, (size_t)cap * sizeof(Span));
            if (grown == nullptr) {
                mfree(items);
                fail(1);
                return -1;
            }
            items = grown;
        }
        items[n++] = {b, e};
        bytes += (size_t)(e - b) + 1;
        if (end) break;
        start = p + 1;
    }
    if (!ok) {
        mfree(items);
        fail(SDTS_E_SQLLABEL);
        return -1;
    }
    // One allocation: the pointer array, then the texts.
    char **out = (char **)eci_g_memdrv.mem_malloc((size_t)n * sizeof(char *) + bytes);
    if (out == nullptr) {
        mfree(items);
        fail(1);
        return -1;
    }
    char *w = (char *)(out + n);
    for (int32_t i = 0; i < n; i++) {
        size_t len = (size_t)(items[i].e - items[i].b);
        memcpy(w, items[i].b, len);
        w[len] = '\0';
        out[i] = w;
        w += len + 1;
    }
    mfree(items);
    *labels = out;
    return n;
}

int sdts_sql_cvt_iso8606_to_epoch(sdtsdb_t *db, const ecicode_t *node, uint64_t *ns)
{
    if (node == nullptr || ns == nullptr) {
        fail(172029);
        return -1;
    }
    if (node->op == ECI_SQL_OP_TIME) return time_base(db, node, ns);
    if (node->op != ECI_SQL_OP_TIME_OFS || node->left == nullptr) {
        fail(172029);
        return -1;
    }
    uint64_t base = 0, count = 0;
    if (time_base(db, node->left, &base) != 0) return -1;
    if (!parse_u64(node->text, &count) || count > (uint64_t)INT64_MAX) {
        fail_text(172031, node->text != nullptr ? node->text : "");
        return -1;
    }
    // Times are unsigned: an offset past either end stops at the end.
    uint64_t d;
    if (__builtin_mul_overflow(count, (uint64_t)eci_exp_cvt_ts_unit(node->count, 1), &d)) d = UINT64_MAX;
    if (node->index == 1)
        *ns = base > UINT64_MAX - d ? UINT64_MAX : base + d;
    else
        *ns = base < d ? 0 : base - d;
    return 0;
}

} // extern "C"
