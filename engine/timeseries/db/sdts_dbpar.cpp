/*
 * sdts_dbpar.cpp - the database parameter string: applying its keys to a
 * database (creation rules and open rules) and writing the normalised
 * string back in its fixed key order.
 *
 * Keys applied only when a database is created (afterwards the stored
 * parameters decide): COL_KEY_ID_SIZE, COL_SPEC_ID, SYNC_DIR_UTC,
 * SYNC_DAT_COMP, SYNC_PERIOD_H/M/L. Keys applied at every open: SYNC_WRBSZ,
 * SAVE_RESULT_COUNT, DBG_TEST_1, SYNC_LAG_*, SYNC_SCDIC_*, FILE_SYNC,
 * CUR_READ_FILE, FILE_CORRUPT, FILE_DEL_LIM. A value outside a key's rule
 * is ignored, never an error.
 */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "sdbi_int.h"
#include "sdts_db_int.h"
#include "sdts_util.h"

namespace {

const char *const kKind = "HML";

using sdts::fail;
using sdts::letter;

/* The leading decimal integer of a value; false for none or one beyond 32
 * bits (such a value is outside every key's rule). */
bool read_int(const char *s, int32_t *out)
{
    if (s == nullptr) return false;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    *out = (int32_t)n;
    return true;
}

void set_flag(uint32_t *flags, uint32_t bit, bool on)
{
    *flags = on ? *flags | bit : *flags & ~bit;
}

/* Adds the flags named among the words of v joined by "|". */
uint32_t corrupt_flags(const char *v)
{
    uint32_t f = 0;
    while (v != nullptr && *v != '\0') {
        const char *bar = strchr(v, '|');
        size_t n = bar != nullptr ? (size_t)(bar - v) : strlen(v);
        while (n > 0 && isspace((unsigned char)*v)) v++, n--;
        while (n > 0 && isspace((unsigned char)v[n - 1])) n--;
        if (n == 4 && strncasecmp(v, "STOP", 4) == 0) f |= SDTS_FC_STOP;
        else if (n == 6 && strncasecmp(v, "REMOVE", 6) == 0) f |= SDTS_FC_REMOVE;
        else if (n == 7 && strncasecmp(v, "UNCHECK", 7) == 0) f |= SDTS_FC_UNCHECK;
        v = bar != nullptr ? bar + 1 : nullptr;
    }
    return f;
}

/* Reads KEY_H, KEY_M, KEY_L into out[] when above min. */
void read_kinds(const ecipfmt_t *par, const char *key, int32_t min, int32_t out[3])
{
    char name[32];
    for (int k = 0; k < 3; k++) {
        snprintf(name, sizeof name, "%s_%c", key, kKind[k]);
        int32_t n;
        if (read_int(eci_pfmt_search(par, name), &n) && n > min) out[k] = n;
    }
}

} // namespace

extern "C" {

sdtssync_t *sdts_sync_alloc(void)
{
    sdtssync_t *s = (sdtssync_t *)eci_g_memdrv.mem_malloc(sizeof *s);
    if (s == nullptr) {
        fail(1);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    static const int32_t kPeriod[3] = {2, 5, 30}, kSlot[3] = {32, 48, 24};
    for (int k = 0; k < 3; k++) {
        s->period[k] = kPeriod[k];
        s->lag[k] = 5;
        s->scdic[k] = SDTS_DEF_SCDIC;
        s->slot_size[k] = kSlot[k];
    }
    s->cur_read_file = 1;
    s->file_sync = 1;
    return s;
}

int sdts_db_apply_par(sdtsdb_t *db, const ecipfmt_t *par, int flag)
{
    if (par == nullptr) return 0;
    const char *v;
    int32_t n;
    if (flag == 0) {
        if (read_int(eci_pfmt_search(par, "COL_KEY_ID_SIZE"), &n) && n >= 1 && n <= 256)
            db->key_size = n;
        if (letter(eci_pfmt_search(par, "COL_SPEC_ID")) == 'Y') {
            db->flags |= SDTS_DBF_COL_SPEC_ID;
            db->key_size = 4;
        }
        if ((v = eci_pfmt_search(par, "SYNC_DIR_UTC")) != nullptr && letter(v) == 'N')
            db->flags &= ~SDTS_DBF_SYNC_DIR_UTC;
        if (letter(eci_pfmt_search(par, "SYNC_DAT_COMP")) == 'Y') db->flags |= SDTS_DBF_SYNC_DAT_COMP;
    }
    if ((v = eci_pfmt_search(par, "SYNC_WRBSZ")) != nullptr) {
        // Sizes of 2 GiB and more come out of the converter as 0 or below.
        int64_t b = eci_unit_cvt_sz_byte(v);
        if (b > 0 && b <= INT32_MAX) db->wrbsz = (int32_t)b;
    }
    if (read_int(eci_pfmt_search(par, "SAVE_RESULT_COUNT"), &n) && n > 0) db->save_result_count = n;
    if ((v = eci_pfmt_search(par, "DBG_TEST_1")) != nullptr)
        set_flag(&db->flags, SDTS_DBF_DBG_TEST_1, letter(v) == 'Y');

    sdtssync_t *s = db->sync;
    if (s == nullptr) return db->be != nullptr ? sdbi_get_dbpar(db->be, par) : 0;
    if (flag == 0) read_kinds(par, "SYNC_PERIOD", 0, s->period);
    read_kinds(par, "SYNC_LAG", 0, s->lag);
    read_kinds(par, "SYNC_SCDIC", 1, s->scdic);
    if ((v = eci_pfmt_search(par, "FILE_SYNC")) != nullptr && letter(v) == 'N') s->file_sync = 0;
    if (read_int(eci_pfmt_search(par, "CUR_READ_FILE"), &n) && n > 1) s->cur_read_file = n;
    s->file_corrupt |= corrupt_flags(eci_pfmt_search(par, "FILE_CORRUPT"));
    if (read_int(eci_pfmt_search(par, "FILE_DEL_LIM"), &n) && n > 0) s->file_del_lim = n;
    return 0;
}

int sdts_db_write_par(const sdtsdb_t *db, char *buf, int32_t size)
{
    char work[SDTS_DB_TEXT_USED];
    sdts::TextOut o{work, sizeof work};
    o.add("COL_KEY_ID_SIZE=%d;", db->key_size);
    o.add("COL_SPEC_ID=%c;", (db->flags & SDTS_DBF_COL_SPEC_ID) != 0 ? 'Y' : 'N');
    o.add("SYNC_DIR_UTC=%c;", (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0 ? 'Y' : 'N');
    if ((db->flags & SDTS_DBF_SYNC_DAT_COMP) != 0) o.add("SYNC_DAT_COMP=Y;");
    if (db->sync != nullptr) {
        const sdtssync_t *s = db->sync;
        for (int k = 0; k < 3; k++) o.add("SYNC_PERIOD_%c=%d;", kKind[k], s->period[k]);
        for (int k = 0; k < 3; k++)
            if (s->scdic[k] != SDTS_DEF_SCDIC) o.add("SYNC_SCDIC_%c=%d;", kKind[k], s->scdic[k]);
        if (s->file_corrupt != 0) {
            static const char *const kWord[3] = {"STOP", "REMOVE", "UNCHECK"};
            const char *sep = "";
            o.add("FILE_CORRUPT=");
            for (int i = 0; i < 3; i++)
                if ((s->file_corrupt & (1u << i)) != 0) {
                    o.add("%s%s", sep, kWord[i]);
                    sep = "|";
                }
            o.add(";");
        }
    } else if (db->be != nullptr) {
        // Outside names are quoted as they need, so that reading the
        // string back gives them whole.
        o.pair("DB_IF", sdbi_name(db->be));
        const char *lib = sdbi_lib_path(db->be);
        if (lib != nullptr && *lib != '\0') o.pair("DB_LIB_PATH", lib);
    }
    if (db->save_result_count != SDTS_DEF_SAVE_RESULT)
        o.add("SAVE_RESULT_COUNT=%d;", db->save_result_count);
    return o.finish(buf, size);
}

int sdts_db_fmt_wks(sdtsdb_t *db, const char *fmt, ...)
{
    char work[SDTS_DB_SCRATCH];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(work, sizeof work, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof work) {
        fail(SDTS_E_DBPATH);
        return -1;
    }
    memcpy(db->scratch, work, (size_t)n + 1);
    return 0;
}

int sdts_db_check_path(const char *path)
{
    // The longest workspace string a database builds from its path (the
    // dictionary's and the persistence file's create strings) must fit the
    // 1024-byte scratch text whole.
    static const size_t kWksExtra = sizeof("path='';name=persist;FILE_SFX_DAT=.dic;") - 1;
    if (path == nullptr || strpbrk(path, "'\";") != nullptr ||
        strlen(path) + kWksExtra >= SDTS_DB_SCRATCH) {
        fail(SDTS_E_DBPATH);
        return -1;
    }
    return 0;
}

} // extern "C"
