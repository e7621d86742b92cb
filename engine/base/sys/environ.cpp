/*
 * environ.cpp - the ECI_ settings table: defaults, environment, the
 * initialisation string, run-time changes and the listing.
 *
 * The table is static and its rows never move, so other modules read a
 * setting by its row index without a lock. Text values given at start or at
 * run time are owned copies (flag 0x20) made through the memory driver;
 * eci_env_end gives them back before the driver is switched off.
 */
#include "eci_environ.h"
#include "eci_code.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_dbg.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "tbl_int.h"

namespace {

/* name, type text, flags, value member, default */
#define ECI_ENV_ROWS(ROW) \
    ROW("ECI_BLOCK_SIZE", "NUM  BYTE", 0x9, num, 4096) \
    ROW("ECI_CACHE_SIZE_DAT", "NUM  BLOCK", 0x9, num, 64) \
    ROW("ECI_CACHE_SIZE_TMP", "NUM  BLOCK", 0x9, num, 64) \
    ROW("ECI_CACHE_SIZE_TRN", "NUM  BLOCK", 0x9, num, 64) \
    ROW("ECI_DL_LIB_DIR", "STR", 0x2, str, nullptr) \
    ROW("ECI_ERROR_ABORT", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_ERROR_CLEAR_SELF", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_FILE_MODE", "NUM  MODE", 0x49, num, 0644) \
    ROW("ECI_FILE_SFX_DAT", "STR", 0x2, str, nullptr) \
    ROW("ECI_FILE_SFX_MAP", "STR", 0x2, str, nullptr) \
    ROW("ECI_FILE_SFX_TMP", "STR", 0x2, str, nullptr) \
    ROW("ECI_FILE_SFX_TRN", "STR", 0x2, str, nullptr) \
    ROW("ECI_FILE_SFX_WAL", "STR", 0x2, str, nullptr) \
    ROW("ECI_FTIO_MASTER", "NUM  COUNT", 0x1, num, 8) \
    ROW("ECI_FTIO_NGRAM", "NUM  COUNT", 0x1, num, 2) \
    ROW("ECI_FTIO_OVFL", "NUM  COUNT", 0x1, num, 32) \
    ROW("ECI_GMT_TIME", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_HASH_SIZE_DAT", "NUM  COUNT", 0x9, num, 128) \
    ROW("ECI_HASH_SIZE_TMP", "NUM  COUNT", 0x9, num, 128) \
    ROW("ECI_HASH_SIZE_TRN", "NUM  COUNT", 0x9, num, 128) \
    ROW("ECI_LANG", "STR  LANG", 0x119, num, 2) \
    ROW("ECI_LOCK_DISABLE", "STR  TRUE|FALSE", 0x4, num, 0) \
    ROW("ECI_LOCK_FILE_DIR", "STR", 0x2, str, nullptr) \
    ROW("ECI_LOCK_RETRY", "NUM  COUNT", 0x1, num, 100) \
    ROW("ECI_LOCK_SLEEP", "NUM  MSEC", 0x1, num, 10) \
    ROW("ECI_LOG_FILE", "STR", 0x2, str, nullptr) \
    ROW("ECI_LOG_LEVEL", "STR", 0x2, str, "warn") \
    ROW("ECI_LOG_SAVE_ERR_PERIOD", "NUM DAYS", 0x1, num, 2) \
    ROW("ECI_LOG_SAVE_PERIOD", "NUM DAYS", 0x1, num, 2) \
    ROW("ECI_MEM_LIMIT_SIZE", "NUM  MB", 0x1, num, -1) \
    ROW("ECI_ORL_CBLK_CNT", "NUM  BLOCK", 0x1, num, 4) \
    ROW("ECI_QUERY_PLAN", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_SIZE_DAT", "STR  SIZE", 0x1a, str, nullptr) \
    ROW("ECI_SIZE_TMP", "STR  SIZE", 0x1a, str, nullptr) \
    ROW("ECI_SIZE_TRN", "STR  SIZE", 0x1a, str, nullptr) \
    ROW("ECI_SQL_BUF_SIZE", "NUM  BYTE", 0x9, num, 102400) \
    ROW("ECI_SQL_DEBUG_PRINT", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_SQL_SEL_HDR", "STR  ON|OFF", 0x4, num, 1) \
    ROW("ECI_SQL_SEL_NUL_STR", "STR", 0x2, str, "") \
    ROW("ECI_SQL_SEL_SEP", "STR", 0x2, str, "  ") \
    ROW("ECI_SQL_TIME_WATCH", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_TEST_DEBUG", "NUM  LEVEL", 0x1, num, 0) \
    ROW("ECI_TEST_WAL", "STR  ON|OFF", 0x4, num, 0) \
    ROW("ECI_TMP_BUF_SIZE", "NUM  BYTE", 0x9, num, 1048576) \
    ROW("ECI_TMP_DIR", "STR DIR", 0x2, str, "/tmp") \
    ROW("ECI_TRAN_DIR", "STR DIR", 0x2, str, nullptr) \
    ROW("ECI_TRAN_HASH", "NUM  COUNT", 0x1, num, 128) \
    ROW("ECI_TRAN_SYNC", "STR  ON|OFF", 0x4, num, 1) \
    ROW("ECI_ZORDER_MASTER", "NUM  COUNT", 0x1, num, 2) \
    ROW("ECI_ZORDER_OVFL", "NUM  COUNT", 0x1, num, 32)

// Builds one table row from a list entry; the member argument picks which part of the value gets
// the default, so a text row sets str and the others set num. Both tables below expand the same
// list, so a given index means the same setting in each.
#define ECI_ENV_ROW(name, type, flags, member, value) {name, type, flags, {.member = value}},

// Read-only copy of the defaults, from which eci_env_init resets the live table. Row order must
// agree with the ECIENV_ indexes that other modules use to read a setting directly.
const ecienv_t g_env_default[ECIENV_COUNT] = {ECI_ENV_ROWS(ECI_ENV_ROW)};

/* Accepted values of ECI_LANG are the encoding names, indexed by the encoding code. */
const char *const *const g_lang_names = eci_g_lang_name;
constexpr int kLangCount = ECILANG_COUNT;

constexpr int kParSize = 64;   // names and values of the initialisation string: 63 characters
constexpr int kSizeDigits = 64;

// Gives the row index, or a negative number when no row has that name. Names are compared with
// strcmp, so case matters here, although switch and language values ignore it.
int find_row(const char *name) { return eci_tbl_find(eci_g_envtbl, ECIENV_COUNT, name, strcmp); }

// Both flags are tested because a text row may still point at a default literal, which must never
// reach mem_free. Clearing the pointer and the flag makes a second call on the same row harmless.
void free_owned(ecienv_t &row)
{
    if ((row.flags & ECIENV_F_STR) && (row.flags & ECIENV_F_OWNED)) {
        eci_g_memdrv.mem_free(const_cast<char *>(row.value.str));
        row.value.str = nullptr;
        row.flags &= ~ECIENV_F_OWNED;
    }
}

// Converts the text by the kind of row and stores it. The order of the tests matters: the language
// and mode rows also carry the 0x1 bit of the plain numbers, so the plain number branch has to
// come last.
void apply(ecienv_t &row, const char *text, bool at_run_time)
{
    // Fixed rows take values from the environment and the initialisation string, but a run-time
    // change is dropped without a report.
    if (at_run_time && (row.flags & ECIENV_F_FIXED)) return;
    if (row.flags & ECIENV_F_STR) {
        free_owned(row);
        size_t n = strlen(text) + 1;
        char *copy = static_cast<char *>(eci_g_memdrv.mem_malloc(n));
        if (copy == nullptr) {
            // The former copy is already gone, so the row is left with no text and without the
            // owned flag. errno is cleared so that the next recorded error does not pick up this
            // failure.
            row.value.str = nullptr;
            errno = 0;
            return;
        }
        memcpy(copy, text, n);
        row.value.str = copy;
        row.flags |= ECIENV_F_OWNED;
    } else if (row.flags & ECIENV_F_SW) {
        // Any text other than ON or TRUE, in any case, switches off: "on" gives 1, while "yes" and
        // "1" give 0.
        row.value.num = (strcasecmp(text, "ON") == 0 || strcasecmp(text, "TRUE") == 0) ? 1 : 0;
    } else if (row.flags & ECIENV_F_LANG) {
        // The index of the matching name is the stored code. An unknown name leaves the former
        // value in place.
        for (int i = 0; i < kLangCount; ++i) {
            if (strcasecmp(text, g_lang_names[i]) == 0) {
                row.value.num = i;
                break;
            }
        }
    } else if (row.flags & ECIENV_F_OCT) {
        // Base 0 lets the prefix choose the base: "0644" is octal and gives 420, while "644" is
        // decimal and would be listed as 01204.
        row.value.num = (int32_t)strtol(text, nullptr, 0);
        errno = 0;
    } else if (row.flags & ECIENV_F_NUM) {
        row.value.num = (int32_t)strtol(text, nullptr, 10);
        // An out-of-range number must not leave ERANGE behind for the next
        // recorded error to pick up.
        errno = 0;
    }
}

/* A text as listed: in quotes, and "" for none. */
void quoted(char *out, int size, const char *text)
{
    eci_c_strlcpy(out, "\"", size);
    if (text != nullptr) eci_c_strlcat(out, text, size);
    eci_c_strlcat(out, "\"", size);
}

/* The value as listed, quotes included for texts, switches and languages. */
void value_text(const ecienv_t &row, char *out, int size)
{
    const uint32_t f = row.flags;
    if (f & ECIENV_F_STR) {
        quoted(out, size, row.value.str);
    } else if (f & ECIENV_F_SW) {
        eci_c_strlcpy(out, row.value.num != 0 ? "\"ON\"" : "\"OFF\"", size);
    } else if (f & ECIENV_F_LANG) {
        int i = row.value.num;
        // The range check keeps a bad code from indexing past the names; such a code is listed as
        // "".
        quoted(out, size, i >= 0 && i < kLangCount ? g_lang_names[i] : nullptr);
    } else if (f & ECIENV_F_OCT) {
        out[0] = '\0';
        eci_c_strlcatf(out, size, "0%o", (unsigned)row.value.num);
    } else {
        out[0] = '\0';
        eci_c_strlcatf(out, size, "%d", row.value.num);
    }
}

char *show_row(const ecienv_t &row, char *pos, char *end)
{
    char value[1024];
    value_text(row, value, sizeof value);
    // Without a buffer end the space is passed as 0.
    int space = end != nullptr ? (int)(end - pos) : 0;
    // The value column is 24 wide with no gap after it, which lines up with the heading's 22 plus
    // two spaces.
    return eci_dbg_println(pos, space, "%-26s  %-24s%-12s  %s%s", row.name, value,
                           row.type != nullptr ? row.type : "", (row.flags & ECIENV_F_FIXED) ? "P " : "",
                           (row.flags & ECIENV_F_DB) ? "DB" : "");
}

}  // namespace

extern "C" {

// The live table holds the defaults from program load, so a setting read before eci_env_init has a
// defined value.
ecienv_t eci_g_envtbl[ECIENV_COUNT] = {ECI_ENV_ROWS(ECI_ENV_ROW)};

// Applies three layers, each overriding the one before: defaults, environment, initialisation
// string. With ECI_LOCK_RETRY at 100 by default, 50 in the environment and 20 in the string, the
// row ends at 20.
int eci_env_init(const char *initstr)
{
    for (int i = 0; i < ECIENV_COUNT; ++i) {
        // A start without an end between would otherwise lose owned texts.
        free_owned(eci_g_envtbl[i]);
        // The copy replaces the flags too, so the row starts without the owned flag.
        eci_g_envtbl[i] = g_env_default[i];
    }
    for (int i = 0; i < ECIENV_COUNT; ++i) {
        const char *v = getenv(eci_g_envtbl[i].name);
        // A variable that is set but empty still counts: a text row becomes "" and a switch or
        // number becomes 0.
        if (v != nullptr) apply(eci_g_envtbl[i], v, false);
    }
    if (initstr == nullptr || initstr[0] == '\0') return 0;
    char name[kParSize], value[kParSize];
    for (const char *p = initstr; (p = eci_str_getpar(p, name, kParSize, value, kParSize, ';')) != nullptr;) {
        // Unlike the environment, a pair with an empty value is skipped, so the string cannot
        // blank a setting.
        if (name[0] == '\0' || value[0] == '\0') continue;
        int i = find_row(name);
        if (i >= 0) apply(eci_g_envtbl[i], value, false);
    }
    return 0;
}

// Text rows that held owned copies are left null, not at their defaults, until eci_env_init runs
// again; other rows keep their values.
void eci_env_end(void)
{
    for (int i = 0; i < ECIENV_COUNT; ++i) free_owned(eci_g_envtbl[i]);
}

// Unknown names and null values are ignored without a report. An empty value is applied, so it can
// blank a text row.
void eci_env_set(const char *name, const char *value)
{
    if (name == nullptr || name[0] == '\0' || value == nullptr) return;
    int i = find_row(name);
    if (i >= 0) apply(eci_g_envtbl[i], value, true);
}

// Lists one row, or the whole table when name is null or empty. Returns the position after the
// last line, or null for an unknown name, by which time the title has already been printed.
char *eci_env_show(const char *name, const char *title, char *buf, int size)
{
    char *pos = buf;
    char *const end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
    // Worked out afresh for each line because pos moves on; a negative size counts as 0.
    auto space = [&]() { return buf != nullptr ? (int)(end - pos) : 0; };

    if (title != nullptr && title[0] != '\0') pos = eci_dbg_println(pos, space(), "%s", title);
    int only = -1;
    if (name != nullptr && name[0] != '\0') {
        only = find_row(name);
        if (only < 0) return nullptr;
    }
    pos = eci_dbg_println(pos, space(), "%-26s  %-22s  %-12s  %-7s", "name", "value", "type / unit", "status");
    pos = eci_dbg_println(pos, space(), "%.26s  %.22s  %.12s  %.7s", "--------------------------",
                          "----------------------", "------------", "-------");
    if (only >= 0) return show_row(eci_g_envtbl[only], pos, end);
    for (int i = 0; i < ECIENV_COUNT; ++i) pos = show_row(eci_g_envtbl[i], pos, end);
    return pos;
}

// Reads a text row as a byte count: "64M" gives 67108864, "16k" gives 16384 and "8192" stays as it
// is. A bad index, a row that is not text or a row without text gives 0.
int32_t eci_env_getsize(int row)
{
    if (row < 0 || row >= ECIENV_COUNT) return 0;
    const ecienv_t &r = eci_g_envtbl[row];
    if (!(r.flags & ECIENV_F_STR) || r.value.str == nullptr) return 0;
    const char *s = r.value.str;
    char digits[kSizeDigits + 1];
    int n = 0;
    // Stops at 64 digits to leave room for the NUL. Afterwards s[n] is the first character not
    // taken, which the switch reads as the unit.
    while (n < kSizeDigits && s[n] >= '0' && s[n] <= '9') {
        digits[n] = s[n];
        ++n;
    }
    digits[n] = '\0';
    uint64_t v = strtoull(digits, nullptr, 10);
    errno = 0;
    switch (s[n]) {
    case 'M':
    case 'm': v *= 1048576ULL; break;
    case 'K':
    case 'k': v *= 1024ULL; break;
    default: break;
    }
    return (int32_t)v;
}

// Picks one setting straight out of the initialisation string, using neither the table nor the
// memory driver, so it does not depend on eci_env_init. The environment is not consulted, and 0
// means the string gave no value, whereas the table's default is -1.
int eci_env_get_limit_msize(const char *initstr)
{
    if (initstr == nullptr || initstr[0] == '\0') return 0;
    int limit = 0;
    char name[kParSize], value[kParSize];
    // The last pair wins, as it does for the table row.
    for (const char *p = initstr; (p = eci_str_getpar(p, name, kParSize, value, kParSize, ';')) != nullptr;) {
        if (value[0] == '\0' || strcmp(name, "ECI_MEM_LIMIT_SIZE") != 0) continue;
        limit = (int)strtol(value, nullptr, 10);
        errno = 0;
    }
    return limit;
}

}  // extern "C"
