/*
 * sdts_sys.cpp - the system dictionary "system.dic" and the persistence
 * file "persist.db" of a stored database, both storage-engine workspaces
 * in DB_PATH.
 *
 * system.dic, index "sys_dict" (multi-value, text keys of 32 bytes,
 * variable data):
 *
 *   key           data
 *   D_PAR         normalised database parameters + NUL   (creation only)
 *   D_PAR_SID     next column SID, decimal + NUL         (0: none assigned)
 *   C_PAR_%04d    normalised column parameters + NUL     (one per column)
 *
 * persist.db:
 *
 *   index      key                         data
 *   gvar_per   PVAR name, upper case       stored form (type, len, payload)
 *   alias_col  alias name                  column name + NUL
 *   sysi       uint16 1..3                 int64 deletion progress of group n-1
 *
 * Everything read back is length-checked: texts must end inside their
 * record, a column record key must be C_PAR_ and digits, a sysi value 8
 * bytes.
 *
 * Persistence write, as a state machine per pending item:
 *
 *   pending --write ok--> written --commit ok--> clean
 *      ^                     |
 *      +----- rollback / commit failure (marks restored) ----+
 *
 * The expression layer clears its own marks while it hands items to the
 * slots, so the marks are copied before the write and put back when the
 * transaction does not commit; the save groups' flags are cleared only
 * after the commit.
 */
#include <stdlib.h>
#include <string.h>

#include "egi.h"
#include "eci_dt.h"
#include "eci_error.h"
#include "eci_exp.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "sdts_col_int.h"
#include "sdts_db_int.h"
#include "sdts_util.h"

using sdts::enter;
using sdts::fail;
using sdts::leave;

namespace {

constexpr const char *kDict = "sys_dict";
constexpr const char *kGvar = "gvar_per";
constexpr const char *kAlias = "alias_col";
constexpr const char *kSysi = "sysi";
constexpr int kNoIndex = 145006;     /* storage engine: index not found */
constexpr int kNoDictIndex = 182234; /* the workspace holds no sys_dict */
constexpr int kOpPrefix = 107;       /* keys beginning with the given text */
constexpr int32_t kDictKey = 32;
constexpr int32_t kPersKey = 259;

eciwks_t *wks_of(void *p) { return (eciwks_t *)p; }

egiidxdef_t mv_def(uint16_t keytype, uint16_t keysize, uint16_t subkind, uint16_t inline_size)
{
    egiidxdef_t d;
    memset(&d, 0, sizeof d);
    d.type = EGI_IDX_MT;
    d.keytype = keytype;
    d.keysize = keysize;
    d.subkind = subkind;
    d.ridsize = inline_size;
    return d;
}

/* Index definitions, in the order the persistence file gets them. */
struct PersIndex {
    const char *name;
    egiidxdef_t def;
};

const PersIndex kPersIndexes[] = {
    {kGvar, mv_def(ECIDT_VARCHAR, 131, 6, 0)},
    {kAlias, mv_def(ECIDT_VARCHAR, 259, 0, 0)},
    {kSysi, mv_def(ECIDT_UINT16, 0, 4, 8)},
};

/* Records 82001 unless db has a dictionary. */
bool has_dict(const sdtsdb_t *db)
{
    if (db != nullptr && db->sysdic != nullptr) return true;
    fail(SDTS_E_NODICT);
    return false;
}

/* 0 or -1; an error code from the storage engine is already recorded. */
int rc(int r) { return r == 0 ? 0 : -1; }

int ins(eciwks_t *w, const char *idx, const void *key, const void *data, int32_t len)
{
    const void *keys[] = {key, nullptr};
    return rc(egi_ins_dat(w, idx, keys, data, len));
}

int upd(eciwks_t *w, const char *idx, const void *key, const void *data, int32_t len)
{
    const void *keys[] = {key, nullptr};
    return rc(egi_upd_mtd(w, idx, keys, data, len));
}

int del(eciwks_t *w, const char *idx, const void *key)
{
    const void *keys[] = {key, nullptr};
    return rc(egi_del_dat(w, idx, keys, nullptr));
}

bool exists(eciwks_t *w, const char *idx, const void *key)
{
    // Without a buffer only the length is asked for; the thread's own
    // transaction is seen.
    return egi_get_mtd_ext(w, idx, key, nullptr, 0, 0) >= 0;
}

/* Writes key -> data whether or not the key is stored yet. */
int put(eciwks_t *w, const char *idx, const void *key, const void *data, int32_t len)
{
    return exists(w, idx, key) ? upd(w, idx, key, data, len) : ins(w, idx, key, data, len);
}

int put_text(eciwks_t *w, const char *idx, const char *key, const char *text)
{
    return put(w, idx, key, text, (int32_t)strlen(text) + 1);
}

/* A text record's data: it must end with its terminator inside the
 * record. Null with 182234 otherwise. */
const char *text_of(const void *data, int32_t len)
{
    const char *s = (const char *)data;
    if (s == nullptr || len <= 0 || memchr(s, '\0', (size_t)len) == nullptr) {
        fail(kNoDictIndex);
        return nullptr;
    }
    return s;
}

void col_key(char *out, size_t size, int32_t cid) { snprintf(out, size, "C_PAR_%04d", (int)cid); }

/* Walks the records of idx whose key begins with prefix (all records for
 * null), calling fn(key, data, len) until it fails. The count visited,
 * or -1. */
template <typename Fn> int scan(eciwks_t *w, const char *idx, const char *prefix, Fn fn)
{
    const void *keys[] = {prefix, nullptr};
    ecicur_t *c = prefix != nullptr ? egi_pre_mtc_ext(w, idx, kOpPrefix, keys, 0) : egi_pre_all_ext(w, idx, 0);
    if (c == nullptr) return -1;
    int n = 0, r;
    if (egi_exe_cur(c) != 0) {
        egi_cls_cur(c);
        return -1;
    }
    char key[kPersKey + 1];
    while ((r = egi_mov_cur(c, ECI_CUR_NEXT)) == 1) {
        const void *data = nullptr;
        int32_t len = 0;
        memset(key, 0, sizeof key);
        if (egi_get_key(c, key, (int32_t)sizeof key - 1) != 0 || egi_get_dat(c, &data, &len) != 0 ||
            fn(key, data, len) != 0) {
            r = -1;
            break;
        }
        n++;
    }
    // Closing the cursor starts a fresh error record; the scan's own
    // failure is the one to report.
    int code = r < 0 ? eci_error_last_code() : 0;
    egi_cls_cur(c);
    if (code != 0 && eci_error_last_code() == 0) fail(code);
    return r < 0 ? -1 : n;
}

/* Opens the workspace name under DB_PATH with its data-file suffix. */
eciwks_t *open_wks(sdtsdb_t *db, const char *name, const char *sfx)
{
    if (sdts_db_fmt_wks(db, "name='%s%s%s';FILE_SFX_DAT=%s;", db->path, "/", name, sfx) != 0) return nullptr;
    return egi_opn_wks(db->scratch);
}

/* Creates and opens the workspace name under DB_PATH. */
eciwks_t *create_wks(sdtsdb_t *db, const char *name, const char *sfx)
{
    if (sdts_db_fmt_wks(db, "path='%s';name=%s;FILE_SFX_DAT=%s;", db->path, name, sfx) != 0) return nullptr;
    if (egi_cre_wks(db->scratch) != 0) return nullptr;
    return open_wks(db, name, sfx);
}

} // namespace

extern "C" {

/* ---- the dictionary ---- */

int sdts_sys_create_db(sdtsdb_t *db, const char *par)
{
    eciwks_t *w = create_wks(db, "system", ".dic");
    if (w == nullptr) return -1;
    egiidxdef_t d = mv_def(ECIDT_VARCHAR, kDictKey, 0, 0);
    if (egi_cre_idx(w, kDict, &d) != 0) {
        egi_cls_wks(w);
        return -1;
    }
    db->sysdic = w;
    // The index is new: inserted straight away, as asking first whether a key is there records
    // (and logs) a key-not-found error.
    if (ins(w, kDict, "D_PAR", par, (int32_t)strlen(par) + 1) != 0 || ins(w, kDict, "D_PAR_SID", "1", 2) != 0)
        return -1;
    db->next_sid = 1;
    return 0;
}

int sdts_sys_open_db(sdtsdb_t *db)
{
    eciwks_t *w = open_wks(db, "system", ".dic");
    if (w == nullptr) return -1;
    int32_t sid = 0;
    char *stored = nullptr;
    int n = scan(w, kDict, "D_PAR", [&](const char *key, const void *data, int32_t len) {
        const char *s = text_of(data, len);
        if (s == nullptr) return -1;
        if (strcmp(key, "D_PAR") == 0) {
            sdts::mfree(stored);
            if ((stored = eci_str_save(s)) == nullptr) {
                fail(1);
                return -1;
            }
        } else if (strcmp(key, "D_PAR_SID") == 0) {
            char *end;
            unsigned long v = strtoul(s, &end, 10);
            sid = *end == '\0' && v <= INT32_MAX ? (int32_t)v : 0;
        }
        return 0;
    });
    if (n > 0 && stored == nullptr) {
        // Without its parameters the database cannot be rebuilt.
        fail(kNoDictIndex);
        n = -1;
    }
    if (n <= 0) {
        if (n == 0 || egi_get_err() == kNoIndex) fail(kNoDictIndex);
        sdts::mfree(stored);
        egi_cls_wks(w);
        return -1;
    }
    sdts::mfree(db->stored_par);
    db->stored_par = stored;
    db->next_sid = sid;
    db->sysdic = w;
    return 0;
}

int sdts_sys_open_col(sdtsdb_t *db)
{
    if (!has_dict(db)) return -1;
    int n = scan(wks_of(db->sysdic), kDict, "C_PAR_", [&](const char *key, const void *data, int32_t len) {
        const char *digits = key + 6;
        char *end;
        long cid = strtol(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || *end != '\0' || cid < 1 || cid > INT32_MAX) {
            fail(kNoDictIndex);
            return -1;
        }
        const char *s = text_of(data, len);
        if (s == nullptr) return -1;
        if (strlen(s) >= SDTS_DB_TEXT) {
            fail(SDTS_E_PARBUF);
            return -1;
        }
        // The loader may format into db->text, so the record is copied out.
        char *par = eci_str_save(s);
        if (par == nullptr) {
            fail(1);
            return -1;
        }
        int r = sdts_open_col_int(db, (int32_t)cid, par);
        sdts::mfree(par);
        return r < 0 ? -1 : 0;
    });
    return n < 0 ? -1 : 0;
}

void sdts_sys_close_db(sdtsdb_t *db)
{
    if (db == nullptr || db->sysdic == nullptr) return;
    egi_cls_wks(wks_of(db->sysdic));
    db->sysdic = nullptr;
}

int sdts_sys_create_col(sdtsdb_t *db, struct sdtscol *col, const char *par)
{
    if (!has_dict(db)) return -1;
    char key[kDictKey];
    col_key(key, sizeof key, col->cid);
    if (ins(wks_of(db->sysdic), kDict, key, par, (int32_t)strlen(par) + 1) != 0) return -1;
    if (db->next_sid == 0) return 0;
    char sid[16];
    snprintf(sid, sizeof sid, "%d", (int)db->next_sid);
    return put_text(wks_of(db->sysdic), kDict, "D_PAR_SID", sid);
}

int sdts_sys_change_col_par(sdtsdb_t *db, struct sdtscol *col, const char *par)
{
    if (!has_dict(db)) return -1;
    char key[kDictKey];
    col_key(key, sizeof key, col->cid);
    return upd(wks_of(db->sysdic), kDict, key, par, (int32_t)strlen(par) + 1);
}

int sdts_sys_drop_col(sdtsdb_t *db, struct sdtscol *col)
{
    if (!has_dict(db)) return -1;
    char key[kDictKey];
    col_key(key, sizeof key, col->cid);
    return del(wks_of(db->sysdic), kDict, key);
}

int sdts_sys_change_db_par(sdtsdb_t *db, const char *par)
{
    if (!has_dict(db)) return -1;
    return upd(wks_of(db->sysdic), kDict, "D_PAR", par, (int32_t)strlen(par) + 1);
}

/* ---- dictionary locks ---- */

int sdts_sys_lock_db(sdtsdb_t *db)
{
    if (!has_dict(db)) return -1;
    int changed = 0;
    return rc(egi_set_lck(wks_of(db->sysdic), EGI_LCK_DATABASE, 0, &changed));
}

int sdts_sys_unlock_db(sdtsdb_t *db)
{
    if (!has_dict(db)) return -1;
    return rc(egi_clr_lck(wks_of(db->sysdic), EGI_LCK_DATABASE));
}

int sdts_sys_lock_read(sdtsdb_t *db)
{
    if (!has_dict(db)) return -1;
    int changed = 0;
    return rc(egi_set_lck(wks_of(db->sysdic), EGI_LCK_SHARED, 0, &changed));
}

int sdts_sys_unlock_read(sdtsdb_t *db)
{
    if (!has_dict(db)) return -1;
    return rc(egi_clr_lck(wks_of(db->sysdic), EGI_LCK_SHARED));
}

/* ---- dictionary transactions of the calling thread ---- */

namespace {
int trn(sdtsdb_t *db, int (*op)(eciwks_t *))
{
    if (!sdts_db_check(db)) return -1;
    if (db->sysdic == nullptr) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    return rc(op(wks_of(db->sysdic)));
}
} // namespace

int sdts_sys_begin(sdtsdb_t *db) { return trn(db, egi_bgn_trn); }
int sdts_sys_commit(sdtsdb_t *db) { return trn(db, egi_cmt_trn); }
int sdts_sys_rollback(sdtsdb_t *db) { return trn(db, egi_rlb_trn); }

int sdts_begin_sysdic(sdtsdb_t *db)
{
    enter();
    return leave(sdts_sys_begin(db), -1);
}

int sdts_commit_sysdic(sdtsdb_t *db)
{
    enter();
    return leave(sdts_sys_commit(db), -1);
}

int sdts_rollback_sysdic(sdtsdb_t *db)
{
    enter();
    return leave(sdts_sys_rollback(db), -1);
}

/* ---- the persistence file ---- */

namespace {

int create_pers_indexes(eciwks_t *w, bool only_missing)
{
    for (const PersIndex &x : kPersIndexes) {
        egiidxdef_t info;
        if (only_missing && egi_get_ixi(w, x.name, &info) == 0) continue;
        if (egi_cre_idx(w, x.name, &x.def) != 0) return -1;
    }
    return 0;
}

/* The dictionary slots the expression layer writes through; they run
 * inside the transaction sdts_pers_sync_db_int opened. */
int save_pvar(void *p, const char *name, const void *sdat, int32_t len)
{
    sdtsdb_t *db = (sdtsdb_t *)p;
    eciwks_t *w = wks_of(db->pers);
    char key[kPersKey + 1];
    size_t n = strlen(name);
    if (w == nullptr || n > kPersKey || sdat == nullptr || len < 1) {
        fail(SDTS_E_NODICT);
        return -1;
    }
    for (size_t i = 0; i <= n; i++) key[i] = (char)toupper((unsigned char)name[i]);
    bool null = ((const uint8_t *)sdat)[0] == ECI_EXP_T_NULL;
    bool stored = exists(w, kGvar, key);
    if (null) return stored ? del(w, kGvar, key) : 0;
    return stored ? upd(w, kGvar, key, sdat, len) : ins(w, kGvar, key, sdat, len);
}

int save_alias(void *p, const char *alias, const char *column, uint32_t flags)
{
    sdtsdb_t *db = (sdtsdb_t *)p;
    eciwks_t *w = wks_of(db->pers);
    if (w == nullptr) {
        fail(SDTS_E_NODICT);
        return -1;
    }
    bool stored = exists(w, kAlias, alias);
    if ((flags & ECI_EXP_AL_REMOVED) != 0) return stored ? del(w, kAlias, alias) : 0;
    int32_t len = (int32_t)strlen(column) + 1;
    return stored ? upd(w, kAlias, alias, column, len) : ins(w, kAlias, alias, column, len);
}

const ecigvardict_t kSlots = {save_pvar, save_alias};

bool alias_has_work(uint32_t f)
{
    if ((f & ECI_EXP_AL_PERSIST) == 0) return false;
    return (f & ECI_EXP_AL_CHANGED) != 0 || (f & 0x0A) == 0x0A || (f & 0x0C) == 0x0C;
}

/* The expression layer's marks as they were before a write, so that a
 * write that does not commit leaves them pending. */
struct Marks {
    uint8_t *pvar = nullptr; /* 1: the PVAR was changed */
    uint32_t *alias = nullptr;
    int32_t pcount = 0, acount = 0;
    bool work = false;

    ~Marks()
    {
        sdts::mfree(pvar);
        sdts::mfree(alias);
    }

    /* 0, or -1 with 1 when memory is short. The table's lock is a leaf
     * lock, so the copies are allocated before it is taken; aliases added
     * meanwhile are new work for the next write. */
    int take(ecigvartbl_t *t)
    {
        eci_exp_gvar_lock();
        int32_t acap = t->acount;
        eci_exp_gvar_unlock();
        pvar = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)t->pcount + 1);
        alias = (uint32_t *)eci_g_memdrv.mem_malloc(((uint64_t)acap + 1) * sizeof(uint32_t));
        if (pvar == nullptr || alias == nullptr) {
            fail(1);
            return -1;
        }
        eci_exp_gvar_lock();
        pcount = t->pcount;
        acount = t->acount < acap ? t->acount : acap;
        for (int32_t i = 0; i < pcount; i++) {
            pvar[i] = (t->vars[i].vflags & ECI_EXP_VF_CHANGED) != 0;
            work = work || pvar[i] != 0;
        }
        for (int32_t i = 0; i < acount; i++) {
            alias[i] = t->aliases[i].flags;
            work = work || alias_has_work(alias[i]);
        }
        // Work on aliases past the copy is found by the write all the same.
        for (int32_t i = acount; i < t->acount; i++) work = work || alias_has_work(t->aliases[i].flags);
        eci_exp_gvar_unlock();
        return 0;
    }

    /* Marks again what was pending; an entry changed since keeps its own
     * newer marks. */
    void restore(ecigvartbl_t *t) const
    {
        eci_exp_gvar_lock();
        for (int32_t i = 0; i < pcount && i < t->pcount; i++)
            if (pvar[i] != 0) t->vars[i].vflags |= ECI_EXP_VF_CHANGED;
        for (int32_t i = 0; i < acount && i < t->acount; i++) {
            uint32_t now = t->aliases[i].flags;
            // Only the marks come back: an entry removed meanwhile stays removed (the
            // table's index no longer holds it).
            if (alias_has_work(alias[i]) && (now == ECI_EXP_AL_LOADED || now == ECI_EXP_AL_REMOVED) &&
                ((alias[i] ^ now) & ECI_EXP_AL_REMOVED) == 0)
                t->aliases[i].flags = alias[i];
        }
        eci_exp_gvar_unlock();
    }
};

/* Creates persist.db with its indexes and, with file storage, the three
 * sysi records at 0 in one transaction. */
int create_pers(sdtsdb_t *db)
{
    eciwks_t *w = create_wks(db, "persist", ".db");
    if (w == nullptr) return -1;
    db->pers = w;
    if (create_pers_indexes(w, false) != 0) return -1;
    if (db->sync == nullptr) return 0;
    if (egi_bgn_trn(w) != 0) return -1;
    const int64_t zero = 0;
    for (uint16_t n = 1; n <= 3; n++) {
        if (ins(w, kSysi, &n, &zero, 8) != 0) {
            sdts::keeping_failure(true, [w] { return egi_rlb_trn(w); });
            return -1;
        }
    }
    return rc(egi_cmt_trn(w));
}

/* Opens persist.db, or creates it when it does not exist yet. */
int open_pers(sdtsdb_t *db)
{
    if (sdts_db_fmt_wks(db, "name='%s%s%s';FILE_SFX_DAT=%s;", db->path, "/", "persist", ".db") != 0) return -1;
    if (egi_chk_wks(db->scratch) != 0) return create_pers(db);
    eciwks_t *w = egi_opn_wks(db->scratch);
    if (w == nullptr) return -1;
    db->pers = w;
    return create_pers_indexes(w, true);
}

} // namespace

int sdts_pers_open_db(sdtsdb_t *db)
{
    if (db->pers == nullptr) {
        if (sdts_db_fmt_wks(db, "name='%s%s%s';FILE_SFX_DAT=%s;", db->path, "/", "persist", ".db") != 0)
            return -1;
        if (egi_chk_wks(db->scratch) != 0) return 0; // nothing was ever persisted
        eciwks_t *w = egi_opn_wks(db->scratch);
        if (w == nullptr) return -1;
        db->pers = w;
    }
    eciwks_t *w = wks_of(db->pers);
    if (create_pers_indexes(w, true) != 0) return -1;
    ecigvartbl_t *t = db->gvt;
    if (t != nullptr) {
        if (scan(w, kGvar, nullptr, [&](const char *key, const void *data, int32_t len) {
                return eci_exp_gvar_set_sdat_int(t, key, data, len) != 0 ? -1 : 0;
            }) < 0)
            return -1;
        if (scan(w, kAlias, nullptr, [&](const char *key, const void *data, int32_t len) {
                const char *col = text_of(data, len);
                return col == nullptr || eci_exp_alias_set_int(t, key, col, 0, 0) != 0 ? -1 : 0;
            }) < 0)
            return -1;
    }
    if (db->sync == nullptr) return 0;
    sdtssync_t *s = db->sync;
    int n = scan(w, kSysi, nullptr, [&](const char *key, const void *data, int32_t len) {
        uint16_t k;
        memcpy(&k, key, sizeof k);
        if (k < 1 || k > 3 || len != 8 || data == nullptr) {
            fail(kNoDictIndex);
            return -1;
        }
        int64_t v;
        memcpy(&v, data, sizeof v);
        s->prog[k - 1] = s->prog_saved[k - 1] = v;
        s->prog_pending[k - 1] = 0;
        return 0;
    });
    return n < 0 ? -1 : 0;
}

void sdts_pers_close_db(sdtsdb_t *db)
{
    if (db == nullptr || db->pers == nullptr) return;
    egi_cls_wks(wks_of(db->pers));
    db->pers = nullptr;
}

int sdts_pers_sync_db_int(sdtsdb_t *db)
{
    ecigvartbl_t *t = db->gvt;
    if (t == nullptr) return 0;
    Marks marks;
    if (marks.take(t) != 0) return -1;
    sdtssync_t *s = db->sync;
    bool groups = false;
    for (int g = 0; s != nullptr && g < 3; g++) groups = groups || s->prog_pending[g] != 0;
    if (!marks.work && !groups) return 0;
    if (db->pers == nullptr && open_pers(db) != 0) return -1;
    eciwks_t *w = wks_of(db->pers);
    if (egi_bgn_trn(w) != 0) return -1;
    eci_exp_gvar_set_dict(&kSlots);
    int r = eci_exp_gvar_save(t) < 0 ? -1 : 0;
    for (uint16_t g = 0; r == 0 && s != nullptr && g < 3; g++) {
        if (s->prog_pending[g] == 0) continue;
        uint16_t key = (uint16_t)(g + 1);
        r = put(w, kSysi, &key, &s->prog_saved[g], 8);
    }
    bool committed = r == 0 && egi_cmt_trn(w) == 0;
    if (!committed) {
        // The thread's transaction must not stay open; the first error is
        // the one reported, text and all (the rollback clears the record).
        sdts::keeping_failure(true, [&] {
            egi_rlb_trn(w);
            // A storage that failed under a commit is usable again only
            // after a close; the next write opens the file afresh.
            if (r == 0) sdts_pers_close_db(db);
            return 0;
        });
        marks.restore(t);
        return -1;
    }
    for (int g = 0; s != nullptr && g < 3; g++) {
        if (s->prog_pending[g] == 0) continue;
        s->prog_pending[g] = 0;
        s->prog_saved[g] = 0;
    }
    return 0;
}

int sdts_pers_sync_db(sdtsdb_t *db)
{
    enter();
    if (!sdts_db_check(db)) return leave(-1, -1);
    return leave(sdts_pers_sync_db_int(db), -1);
}

} // extern "C"
