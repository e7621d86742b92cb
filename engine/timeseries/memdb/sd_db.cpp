/*
 * sd_db.cpp - the memory database of the sd interface: creation with its
 * options, deletion, opening and closing, option changes, the sync control
 * and inserts. Cursors and the record print are in sd_cur.cpp.
 *
 * Handle states (the workspace's user word and pointer):
 *
 *   (none) --sd_open [open_int]--> OPEN (magic 0x5555, record, callback)
 *   OPEN --sd_open again--> OPEN (the same record, one more open)
 *   OPEN --sd_close, other opens remain--> OPEN (one open less)
 *   OPEN --sd_close, last open [close_int]: waiting pages written-->
 *          (callback [on_close]: window inactive, record freed) (none)
 *   OPEN --sd_close, last open, the write fails--> OPEN (-1)
 *
 * A sync writes one batch of pages inside its own transaction
 * (eci_wmem_sync); a permitted database keeps writing until its last
 * close, a database without permission keeps its pages in memory.
 */
#include <stdlib.h>

#include "eci_dt.h"
#include "eci_opndb.h"
#include "eci_pkval.h"
#include "eci_wlog.h"
#include "egi.h"
#include "sd_mem_int.h"

using sdts::fail;

namespace {

constexpr int kMaxRecords = 16;
constexpr int32_t kMaxKey = 17;
constexpr int32_t kValueMax = 256;
constexpr int kUserType = 2;
constexpr size_t kPstrSize = 1024;

/* A size option: a number, then K (KiB), M or m (MiB), G or g (GiB); any
 * other character means bytes. */
struct Size {
    int64_t value;
    int unit; /* 0 bytes, 1 KiB, 2 MiB, 3 GiB */
};

Size parse_size(const char *t, Size dflt)
{
    if (t == nullptr) return dflt;
    char *end;
    long long v = strtoll(t, &end, 10);
    Size s{v, 0};
    if (*end == 'K') s.unit = 1;
    else if (*end == 'M' || *end == 'm') s.unit = 2;
    else if (*end == 'G' || *end == 'g') s.unit = 3;
    return s;
}

int64_t ceil_div(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

/* A size in the window parameters' units (1 KiB, 2 MiB). */
void window_size(Size s, uint32_t *value, uint32_t *unit)
{
    int64_t v = s.value < 0 ? 0 : s.value;
    switch (s.unit) {
    case 0: *value = (uint32_t)ceil_div(v, 1024); *unit = 1; break;
    case 1: *value = (uint32_t)v; *unit = 1; break;
    case 2: *value = (uint32_t)v; *unit = 2; break;
    default: *value = (uint32_t)(v * 1024); *unit = 2; break;
    }
}

/* The deletion threshold counts MiB or GiB; the amount KiB and up. */
void threshold_size(Size s, uint32_t *value, uint32_t *unit)
{
    if (s.unit == 3) {
        *value = (uint32_t)s.value;
        *unit = 3;
        return;
    }
    const int64_t per_mib = s.unit == 2 ? 1 : s.unit == 1 ? 1024 : 1024 * 1024;
    *value = (uint32_t)ceil_div(s.value, per_mib);
    *unit = 2;
}

void amount_size(Size s, uint32_t *value, uint32_t *unit)
{
    if (s.unit == 0) {
        *value = (uint32_t)ceil_div(s.value, 1024);
        *unit = 1;
        return;
    }
    *value = (uint32_t)s.value;
    *unit = (uint32_t)s.unit;
}

/* TEST_NOSET_TS: T keeps the caller's keys (bit 0), A takes automatic keys
 * from the sequence (bit 1), any other letter clears bit 0. */
void apply_noset_ts(const char *t, uint32_t *flags)
{
    switch (sdts::letter(t)) {
    case 'T': *flags |= ECI_MW_KF_CALLER; break;
    case 'A': *flags |= ECI_MW_KF_SEQ; break;
    default: *flags &= ~(uint32_t)ECI_MW_KF_CALLER; break;
    }
}

/* The parsed option text (null list for none). */
struct Options {
    ecipkval_t *list = nullptr;
    explicit Options(const char *text)
    {
        if (text != nullptr && text[0] != '\0') {
            list = eci_pkval_create(text);
            eci_error_clear_int(); /* a text without items is no option */
        }
    }
    ~Options() { eci_pkval_destroy(list); }
    const char *get(const char *key) const { return list != nullptr ? eci_pkval_search(list, key) : nullptr; }
};

bool empty(const char *s) { return s == nullptr || s[0] == '\0'; }

int register_key(const eciuserdt_t *keydesc)
{
    if (keydesc == nullptr) return 0;
    if (keydesc->size > kMaxKey) {
        fail(SD_E_KEYSIZE);
        return -1;
    }
    return eci_dt_set_userdt(keydesc, kUserType);
}

/* "name=<name>;" with options appended, within 1024 bytes (82005). */
int workspace_string(char *out, const char *name, const char *opts, const char *size_dat)
{
    char buf[kPstrSize];
    sdts::TextOut t(buf, sizeof buf);
    t.add("name=%s;", name);
    if (size_dat != nullptr) t.add("%s", size_dat);
    if (!empty(opts)) t.add(";%s;", opts);
    return t.finish(out, (int32_t)kPstrSize);
}

int create_index(eciwks_t *w, const Options &o, const eciuserdt_t *keydesc)
{
    egiidxdef_t def;
    memset(&def, 0, sizeof def);
    def.type = EGI_IDX_MW;
    def.split = 100;
    const char *fix = o.get("DB_VAL_FIX_SIZE");
    def.subkind = fix != nullptr ? 4 : 5;
    def.ridsize = fix != nullptr ? (uint16_t)atoi(fix) : 0;
    if (fix != nullptr && (atoi(fix) < 1 || atoi(fix) > kValueMax)) def.ridsize = 0xFFFF;
    def.keytype = keydesc != nullptr ? (uint16_t)ECIDT_MAKE(ECIDT_USER, kUserType) : (uint16_t)ECIDT_LOG;
    def.keysize = keydesc != nullptr ? (uint16_t)kUserType : 0;
    const Size max = parse_size(o.get("DB_MAX_SIZE"), Size{10, 2});
    const Size del = parse_size(o.get("DB_AUTO_DEL_SIZE"), Size{1, 2});
    egideldef_t dd;
    memset(&dd, 0, sizeof dd);
    dd.mode = ECIIDX_DEL_SIZE;
    threshold_size(max, &dd.threshold, &dd.thr_unit);
    amount_size(del, &dd.amount, &dd.amt_unit);
    egiwinpar_t win;
    memset(&win, 0, sizeof win);
    window_size(parse_size(o.get("DB_MEM_MAX_SIZE"), Size{10, 2}), &win.win_size, &win.win_unit);
    window_size(parse_size(o.get("DB_MEM_WBUF_SIZE"), Size{1, 2}), &win.wbuf_size, &win.wbuf_unit);
    const char *noset = o.get("TEST_NOSET_TS");
    if (noset != nullptr) apply_noset_ts(noset, &win.key_flags);
    return egi_cre_idx_ext2(w, SD_MEM_IDX, &def, max.value > 0 && del.value > 0 ? &dd : nullptr, &win);
}

/* Run by the workspace when its last open closes: a permitted database
 * writes what still waits (sd_close did so already when it closed it),
 * then the window stops and the record goes. */
void on_close(eciwks_t *w)
{
    sdmemrec_t *rec = static_cast<sdmemrec_t *>(w->wk_owner_data);
    if (w->wk_owner_mark != SD_MEM_MAGIC || rec == nullptr) return;
    if (rec->sr_opts & SD_MEM_OPT_PERMIT) {
        if (eci_wmem_sync(w, SD_MEM_IDX, 2) < 0) eci_error_clear_int();
    }
    rec->sr_opts &= ~SD_MEM_OPT_PERMIT;
    ecimw_t *mw = sdmem::window_of(w, rec);
    if (mw != nullptr) eci_mw_set_act(mw, 0);
    eci_error_clear_int();
    eci_mutex_dispose(rec->sr_lock);
    eci_g_memdrv.mem_free(rec);
    w->wk_owner_data = nullptr;
    w->wk_owner_mark = 0;
    w->wk_close_cb = nullptr;
}

/* The record of a freshly opened workspace (or the one an earlier open of
 * it made). */
sdmemrec_t *attach_record(eciwks_t *w)
{
    if (w->wk_owner_mark == SD_MEM_MAGIC && w->wk_owner_data != nullptr)
        return static_cast<sdmemrec_t *>(w->wk_owner_data);
    sdmemrec_t *rec = static_cast<sdmemrec_t *>(sdts::zalloc(sizeof(sdmemrec_t)));
    if (rec == nullptr) return nullptr;
    rec->sr_lock = eci_mutex_create();
    if (rec->sr_lock == nullptr) {
        eci_g_memdrv.mem_free(rec);
        fail(10);
        return nullptr;
    }
    rec->sr_idx = eci_widx_open(w, SD_MEM_IDX);
    if (rec->sr_idx == nullptr || sdmem::window_of(w, rec) == nullptr) {
        eci_mutex_dispose(rec->sr_lock);
        eci_g_memdrv.mem_free(rec);
        return nullptr;
    }
    w->wk_owner_data = rec;
    w->wk_owner_mark = SD_MEM_MAGIC;
    w->wk_close_cb = on_close;
    return rec;
}

} // namespace

namespace sdmem {

int32_t key_size(eciwks_t *db)
{
    eciidx_t *idx = eci_widx_open(db, SD_MEM_IDX);
    if (idx == nullptr) return -1;
    return eci_dt_size(idx->ix_desc.id_keytype, idx->ix_desc.id_keysize, ECIDT_FORM_MEM);
}

} // namespace sdmem

extern "C" {

int sd_create_int(const char *name, const char *opts, const eciuserdt_t *keydesc)
{
    if (empty(name)) {
        fail(SD_E_NONAME);
        return -1;
    }
    if (register_key(keydesc) != 0) return -1;
    Options o(opts);
    /* Without an option text nothing follows the name, not even the size. */
    char size_dat[64] = "";
    const char *alloc = o.get("DB_AUTO_DEL_ALLOC");
    if (!empty(opts) && sdts::letter(alloc) != 'F') {
        const Size max = parse_size(o.get("DB_MAX_SIZE"), Size{10, 2});
        static const char *const units[] = {"", "KB", "MB", "GB"};
        snprintf(size_dat, sizeof size_dat, ";SIZE_DAT=%lld%s;", (long long)max.value, units[max.unit]);
    }
    char pstr[kPstrSize];
    if (workspace_string(pstr, name, opts, size_dat[0] != '\0' ? size_dat : nullptr) != 0) return -1;
    if (eci_wks_create(pstr) != 0) return -1;
    eciwks_t *w = eci_wks_open(pstr);
    if (w == nullptr) return -1;
    int rc = create_index(w, o, keydesc);
    if (eci_wks_close(w) != 0) rc = -1;
    /* A workspace without its index is of no use to anyone: it goes. */
    if (rc != 0) eci_wks_delete(pstr);
    return rc;
}

int sd_create(const char *name, const char *opts, const eciuserdt_t *keydesc)
{
    sdts::enter();
    return sdts::leave(sd_create_int(name, opts, keydesc), -1);
}

int sd_drop_int(const char *name)
{
    if (empty(name)) {
        fail(SD_E_NONAME);
        return -1;
    }
    char pstr[kPstrSize];
    if (workspace_string(pstr, name, nullptr, nullptr) != 0) return -1;
    eciwks_t *w = eci_wks_open(pstr);
    if (w == nullptr) return -1;
    const int has = eci_wibt_is_exists(w, SD_MEM_IDX);
    if (has != 1) {
        if (has == 0) eci_error_set(nullptr, 0, ECI_WIDX_E_NOTFOUND, 0, nullptr, nullptr, 0);
        eci_wks_close(w);
        return -1;
    }
    if (eci_wks_close(w) != 0) return -1;
    return eci_wks_delete(pstr);
}

int sd_drop(const char *name)
{
    sdts::enter();
    return sdts::leave(sd_drop_int(name), -1);
}

eciwks_t *sd_open_int(const char *name, const char *opts, const eciuserdt_t *keydesc)
{
    if (empty(name)) {
        fail(SD_E_NONAME);
        return nullptr;
    }
    if (register_key(keydesc) != 0) return nullptr;
    char pstr[kPstrSize];
    if (workspace_string(pstr, name, opts, nullptr) != 0) return nullptr;
    eciwks_t *w = eci_wks_open(pstr);
    if (w == nullptr) return nullptr;
    sdmemrec_t *rec = nullptr;
    const int has = eci_wibt_is_exists(w, SD_MEM_IDX);
    if (has == 0) eci_error_set(nullptr, 0, ECI_WIDX_E_NOTFOUND, 0, nullptr, nullptr, 0);
    if (has == 1) rec = attach_record(w);
    if (rec == nullptr) {
        eci_wks_close(w);
        return nullptr;
    }
    Options o(opts);
    const char *permit = o.get("DB_MEM_SYNC_PERMIT");
    const char *prio = o.get("CUR_LOCK_WR_PRIORITY");
    eci_mutex_lock(rec->sr_lock);
    if (permit != nullptr) {
        const int l = sdts::letter(permit);
        if (l == 'F' || l == 'N' || l == 0) rec->sr_opts &= ~SD_MEM_OPT_PERMIT;
        else rec->sr_opts |= SD_MEM_OPT_PERMIT;
    }
    if (prio != nullptr) {
        const int l = sdts::letter(prio);
        if (l == 'T' || l == 'Y') rec->sr_opts |= SD_MEM_OPT_WRPRIO;
        else rec->sr_opts &= ~SD_MEM_OPT_WRPRIO;
    }
    eci_mutex_unlock(rec->sr_lock);
    return w;
}

eciwks_t *sd_open(const char *name, const char *opts, const eciuserdt_t *keydesc)
{
    sdts::enter();
    return sdts::leave(sd_open_int(name, opts, keydesc), (eciwks_t *)nullptr);
}

int sd_close_int(eciwks_t *db)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr) return -1;
    eci_opndb_lock();
    const int opens = eci_opndb_count(db);
    eci_opndb_unlock();
    if (opens == 1) {
        /* The last open writes what waits before anything is released, so
         * that a failure can keep the database open with its pages. */
        eci_mutex_lock(rec->sr_lock);
        const int rc = (rec->sr_opts & SD_MEM_OPT_PERMIT) ? eci_wmem_sync(db, SD_MEM_IDX, 2) : 0;
        eci_mutex_unlock(rec->sr_lock);
        if (rc < 0) return -1;
    }
    return eci_wks_close(db);
}

int sd_close(eciwks_t *db)
{
    sdts::enter();
    return sdts::leave(sd_close_int(db), -1);
}

int sd_chg_opt_int(eciwks_t *db, const char *opts)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr) return -1;
    if (empty(opts)) {
        fail(SD_E_OPTS);
        return -1;
    }
    Options o(opts);
    const char *max = o.get("DB_MEM_MAX_SIZE"), *wbuf = o.get("DB_MEM_WBUF_SIZE");
    const char *noset = o.get("TEST_NOSET_TS");
    if (max == nullptr && wbuf == nullptr && noset == nullptr) return 0;
    egiidxdef_t def;
    egideldef_t del;
    egiwinpar_t win;
    if (egi_get_ixi_ext2(db, SD_MEM_IDX, &def, &del, &win) != 0) return -1;
    if (max != nullptr) window_size(parse_size(max, Size{}), &win.win_size, &win.win_unit);
    if (wbuf != nullptr) window_size(parse_size(wbuf, Size{}), &win.wbuf_size, &win.wbuf_unit);
    if (noset != nullptr) apply_noset_ts(noset, &win.key_flags);
    /* New settings start a new window: what waits in the old one is
     * written first when writing is permitted, or it would be lost. */
    eci_mutex_lock(rec->sr_lock);
    int rc = (rec->sr_opts & SD_MEM_OPT_PERMIT) ? eci_wmem_sync(db, SD_MEM_IDX, 1) : 0;
    if (rc >= 0) rc = egi_chg_opt2(db, SD_MEM_IDX, &win);
    eci_mutex_unlock(rec->sr_lock);
    return rc < 0 ? -1 : 0;
}

int sd_chg_opt(eciwks_t *db, const char *opts)
{
    sdts::enter();
    return sdts::leave(sd_chg_opt_int(db, opts), -1);
}

int sd_sync_int(eciwks_t *db)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr || sdmem::window_of(db, rec) == nullptr) return -1;
    eci_mutex_lock(rec->sr_lock);
    int rc;
    if (rec->sr_opts & SD_MEM_OPT_PERMIT) {
        rc = eci_wmem_sync(db, SD_MEM_IDX, 0);
    } else {
        fail(SD_E_NOSYNC);
        rc = -1;
    }
    eci_mutex_unlock(rec->sr_lock);
    return rc;
}

int sd_sync(eciwks_t *db)
{
    sdts::enter();
    return sdts::leave(sd_sync_int(db), -1);
}

int sd_sync_permit_int(eciwks_t *db, int flag)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr) return -1;
    ecimw_t *mw = sdmem::window_of(db, rec);
    if (mw == nullptr) return -1;
    eci_mutex_lock(rec->sr_lock);
    int rc = 0;
    const bool permitted = (rec->sr_opts & SD_MEM_OPT_PERMIT) != 0;
    if (permitted && flag == 0) {
        rc = eci_wmem_sync(db, SD_MEM_IDX, 1) < 0 ? -1 : 0;
        if (rc == 0) rec->sr_opts &= ~SD_MEM_OPT_PERMIT;
    } else if (!permitted && flag != 0) {
        rc = eci_mw_reset_wpage(mw);
        if (rc == 0) rec->sr_opts |= SD_MEM_OPT_PERMIT;
    }
    eci_mutex_unlock(rec->sr_lock);
    return rc;
}

int sd_sync_permit(eciwks_t *db, int flag)
{
    sdts::enter();
    return sdts::leave(sd_sync_permit_int(db, flag), -1);
}

int sd_insert_multi_int(eciwks_t *db, sddat_t *dat, int count)
{
    sdmemrec_t *rec = sdmem::record_of(db);
    if (rec == nullptr) return -1;
    if (dat == nullptr || count < 1 || count > kMaxRecords) {
        fail(SD_E_COUNT);
        return -1;
    }
    ecimw_t *mw = sdmem::window_of(db, rec);
    if (mw == nullptr) return -1;
    for (int i = 0; i < count; i++)
        if (dat[i].val == nullptr || dat[i].len < 1 || dat[i].len > kValueMax) {
            fail(SD_E_RECORD);
            return -1;
        }
    ecimwent_t ents[kMaxRecords];
    for (int i = 0; i < count; i++) ents[i] = ecimwent_t{dat[i].len, dat[i].val, dat[i].key};
    return eci_mw_insert(mw, ents, count);
}

int sd_insert_multi(eciwks_t *db, sddat_t *dat, int count)
{
    sdts::enter();
    return sdts::leave(sd_insert_multi_int(db, dat, count), -1);
}

int sd_insert_int(eciwks_t *db, sddat_t *dat) { return sd_insert_multi_int(db, dat, 1); }

int sd_insert(eciwks_t *db, sddat_t *dat)
{
    sdts::enter();
    return sdts::leave(sd_insert_int(db, dat), -1);
}

} // extern "C"
