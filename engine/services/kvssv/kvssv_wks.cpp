/*
 * The key-value store's workspaces: creation and opening from their
 * sections, their tables (created, or compared with the stored ones), the
 * lookup by name with the lazy open, and the service's start and stop.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_str.h"
#include "eci_svcfg.h"
#include "kvssv_int.h"

namespace {

// Size of each parameter string buffer, terminating NUL included. The helpers below receive only a
// pointer and assume this size, so a caller must pass an array of exactly this length.
constexpr size_t kParMax = 1024;

/* Appends the sub-section's keys to pstr as "key=value;" (values through
 * the shared quoting helper); a key that does not fit fails the workspace
 * rather than being dropped. */
int set_db_param(char *pstr, const eciscprop_t *sect, const char *wks)
{
    // Appending starts at the current end, so pstr must already hold a terminated string. A null
    // section adds nothing and succeeds.
    size_t len = strlen(pstr);
    for (const ecipropent_t *e = sect != nullptr ? sect->first : nullptr; e != nullptr; e = e->next) {
        char quoted[kParMax];
        int qn = eci_str_quote_value(e->value, quoted, sizeof quoted, 0);
        size_t need = strlen(e->name) + 1 + (size_t)(qn < 0 ? 0 : qn) + 1;
        // The test leaves room for the NUL: with len 1000, a need of 23 ends at 1023 and fits,
        // while 24 is refused. Because of it the snprintf below cannot truncate, and len stays a
        // valid offset.
        if (qn < 0 || len + need >= kParMax)
            return KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:'%s' does not fit the parameter string.[%s]",
                           e->name, wks);
        len += (size_t)snprintf(pstr + len, kParMax - len, "%s=%s;", e->name, quoted);
    }
    return 0;
}

/* "name=<value>;" with the value quoted when it needs it. */
int name_pair(char *pstr, const char *name, const char *extra, const char *wks)
{
    char quoted[kParMax];
    int qn = eci_str_quote_value(name, quoted, sizeof quoted, 0);
    // Unlike set_db_param this overwrites pstr, so it has to come first. snprintf returns the
    // length it wanted to write, which is how a cut-off string is noticed.
    if (qn < 0 || snprintf(pstr, kParMax, "name=%s;%s", quoted, extra) >= (int)kParMax)
        return KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:name does not fit.[%s]", wks);
    return 0;
}

// Creates the workspace's tables in list order and stops at the first failure; those already made
// stay. only_absent serves purely as a flag: when it is not null, tables whose kt_state is not 0
// are skipped, so check_sto_table must have set the states beforehand.
int create_table(ecikvswks_t *kw, eciwks_t *wks, ecikvstbl_t *only_absent)
{
    for (ecikvstbl_t *t = kw->kw_tbl; t != nullptr; t = t->kt_next) {
        if (only_absent != nullptr && t->kt_state != 0) continue;
        const egiidxdef_t &d = t->kt_idx;
        int rc = t->kt_del.mode != 0 ? egi_cre_idx_ext(wks, t->kt_name, &d, &t->kt_del)
                                     : egi_cre_idx(wks, t->kt_name, &d);
        if (rc != 0)
            return KVS_ERR(ECI_KVS_E_TABLE, "[KVS] error open db. [code:%d][%s]", eci_error_code(), t->kt_name);
        const egideldef_t &o = t->kt_del;
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__,
                      "[KVS] create table[%s][%s]t[%d]p1[%d]p2[%d]p3[%d]p4[%d]it[%d]dt[%d]ds[%d]ot[%d] opt "
                      "tp[%d]p1[%d]p2[%d]p3[%d]p4[%d]\n",
                      kw->kw_name, t->kt_name, d.type, d.value1, d.value2, d.subkind, d.split, d.ridsize, d.keytype,
                      d.keysize, d.rlkind, o.mode, (int)o.threshold, (int)o.amount, (int)o.thr_unit, 0);
    }
    return 0;
}

/* Compares the table definitions with the workspace's stored indexes and
 * creates the absent ones; the number created, or -1. */
int check_sto_table(ecikvswks_t *kw, eciwks_t *wks)
{
    int32_t n = 0;
    // The list is fetched in two steps: a null buffer yields just the count, which sizes the
    // buffer for the second call.
    if (egi_get_ixl(wks, nullptr, &n) != 0) return -1;
    /* At most 31 characters and a NUL per name. */
    char *names = (char *)eci_g_memdrv.mem_malloc((size_t)(n > 0 ? n : 1) * 32);
    if (names == nullptr) return KVS_ERR(1, "[KVS] Failed to check tables. [malloc]");
    if (egi_get_ixl(wks, names, &n) != 0) {
        eci_g_memdrv.mem_free(names);
        return -1;
    }
    int absent = 0;
    for (ecikvstbl_t *t = kw->kw_tbl; t != nullptr; t = t->kt_next) {
        // The state is worked out afresh on each check: 0 absent, 1 stored with the same
        // definition, 2 stored with a different one.
        t->kt_state = 0;
        /* The names come packed, each ended by its NUL. */
        const char *name = names;
        // Stepping by strlen + 1 lands on the next packed name: for "AB" followed by "CDE" the
        // offsets are 0 and 3. The 32 bytes per name are only an upper bound, not a stride.
        for (int32_t i = 0; i < n; ++i, name += strlen(name) + 1) {
            if (strcasecmp(name, t->kt_name) != 0) continue;
            t->kt_state = 1;
            egiidxdef_t stored;
            egideldef_t sdel;
            eciwidxcre_t want, have;
            char diff[128] = "";
            // Both definitions go through the same conversion, and the converted forms are
            // compared rather than the raw fields. If the lookup or either conversion fails, the
            // table is reported as "invalid" and handled like a differing one.
            if (egi_get_ixi_ext(wks, name, &stored, &sdel) != 0 ||
                egi_set_cre_idx_par(&t->kt_idx, t->kt_del.mode != 0 ? &t->kt_del : nullptr, nullptr, &want) != 0 ||
                egi_set_cre_idx_par(&stored, nullptr, nullptr, &have) != 0) {
                snprintf(diff, sizeof diff, "invalid");
            } else {
                const struct {
                    const char *name;
                    bool same;
                } f[] = {
                    {"type", want.wr_kind == have.wr_kind},     {"par1", want.wr_worda == have.wr_worda},
                    {"par2", want.wr_wordb == have.wr_wordb},   {"par3", want.wr_subkind == have.wr_subkind},
                    {"par4", want.wr_split == have.wr_split},   {"ityp", want.wr_ridsize == have.wr_ridsize},
                    {"dtyp", want.wr_keytype == have.wr_keytype}, {"dsiz", want.wr_keysize == have.wr_keysize},
                    {"otyp", want.wr_rlkind == have.wr_rlkind},
                };
                // Collects the names of the differing fields, for example "type,dsiz". All nine
                // names with their commas take 9 * 4 + 8 = 44 characters, so diff cannot overflow
                // and len stays inside it.
                size_t len = 0;
                for (const auto &x : f)
                    if (!x.same) len += (size_t)snprintf(diff + len, sizeof diff - len, "%s%s", len ? "," : "", x.name);
            }
            if (diff[0] != '\0') {
                // A difference is only logged. The stored table is left as it is, is not counted
                // as absent and does not make the check fail.
                t->kt_state = 2;
                eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[KVS] Table definition is different ['%s'=%s]",
                              t->kt_name, diff);
            }
            break;
        }
        if (t->kt_state == 0) absent++;
    }
    eci_g_memdrv.mem_free(names);
    if (absent == 0) return 0;
    // Only the address of mark matters; it switches create_table to creating just the tables left
    // in state 0.
    ecikvstbl_t mark{};
    return create_table(kw, wks, &mark) != 0 ? -1 : absent;
}

// Creates the workspace from base plus its creation parameters. base itself is copied, not
// changed, because the caller uses it again for opening with a different set of parameters.
int create_db(ecikvswks_t *kw, const char *base)
{
    char pstr[kParMax];
    snprintf(pstr, sizeof pstr, "%s", base);
    if (set_db_param(pstr, kw->kw_db_par, kw->kw_name) != 0) return -1;
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KVS] create db[%s]", pstr);
    if (egi_cre_wks(pstr) != 0)
        return KVS_ERR(ECI_KVS_E_CREATE, "[KVS] Error create memdb. [code:%d][%s]", eci_error_code(), kw->kw_name);
    // Set as soon as the workspace exists, so it stays set even if creating the tables fails
    // afterwards.
    kw->kw_created = 1;
    // Map and storage workspaces get their tables here, through a temporary handle. For a map
    // workspace this means the tables are already in the storage when the copy is made at open.
    // Others are left to the caller.
    if ((kw->kw_type & (ECI_KVS_T_MAP | ECI_KVS_T_STO)) == 0 || kw->kw_tbl == nullptr) return 0;
    eciwks_t *w = egi_opn_wks(pstr);
    if (w == nullptr)
        return KVS_ERR(ECI_KVS_E_OPEN, "[KVS] error open db. [code:%d][%s]", eci_error_code(), kw->kw_name);
    int rc = create_table(kw, w, nullptr);
    // The temporary handle is closed whether or not the tables were created; a failing close
    // replaces the earlier result.
    if (egi_cls_wks(w) != 0)
        rc = KVS_ERR(ECI_KVS_E_CLOSE, "[KVS] Error close db. [code:%d][%s]", eci_error_code(), kw->kw_name);
    return rc;
}

// Opens the workspace from base plus its open parameters and returns null, with the error
// recorded, on failure. It does not touch kw_wks; publishing the handle is left to
// eci_kvssv_prepare_wks.
eciwks_t *open_wks(ecikvswks_t *kw, const char *base)
{
    char pstr[kParMax];
    snprintf(pstr, sizeof pstr, "%s", base);
    if (set_db_param(pstr, kw->kw_open_par, kw->kw_name) != 0) return nullptr;
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KVS] open db[%s]", pstr);
    eciwks_t *w = egi_opn_wks_int(pstr, &kw->kw_repdef);
    if (w == nullptr) KVS_ERR(ECI_KVS_E_OPEN, "[KVS] error open db. [code:%d][%s]", eci_error_code(), kw->kw_name);
    return w;
}

/* A map workspace is a copy of its storage workspace made at open: tables
 * created there reach it by opening it again (*w is then the new handle,
 * or null when that failed). */
int map_tables(ecikvswks_t *kw, eciwks_t **w, const char *base)
{
    // The tables are checked in the storage workspace behind the map, reached through its log.
    // Without one there is nothing to check and the handle is kept.
    eciwks_t *store = (*w)->wk_wlog != nullptr ? (*w)->wk_wlog->wl_store : nullptr;
    int made = store != nullptr ? check_sto_table(kw, store) : 0;
    if (made <= 0) return made;
    // The old handle is closed before the new open. If either step fails, *w becomes null so that
    // the caller cannot publish a closed handle.
    if (egi_cls_wks(*w) != 0 || (*w = open_wks(kw, base)) == nullptr) {
        *w = nullptr;
        return KVS_ERR(ECI_KVS_E_OPEN, "[KVS] error reopen db. [code:%d][%s]", eci_error_code(), kw->kw_name);
    }
    return 0;
}

}  // namespace

extern "C" {

// Creates the workspace if needed, opens it, brings its tables in line and publishes the handle in
// kw_wks. A failure in the table step returns an error, yet a handle that is still open is
// published all the same, so the result and kw_wks have to be looked at separately.
int eci_kvssv_prepare_wks(ecikvswks_t *kw)
{
    char base[kParMax];
    bool mem = (kw->kw_type & ECI_KVS_T_MEM) != 0;
    bool rep = (kw->kw_type & ECI_KVS_T_REP) != 0;
    if (mem) {
        if (name_pair(base, kw->kw_name, rep ? "rep=mem;" : "type=mem;", kw->kw_name) != 0) return -1;
        // A replicated memory workspace is not created here: it is marked as created and comes
        // into being through the open with "rep=mem;".
        if (rep) kw->kw_created = 1;
        else if (create_db(kw, base) != 0) return -1;
    } else {
        if ((kw->kw_type & ECI_KVS_T_STO) != 0 && rep)
            return KVS_ERR(ECI_KVS_E_REPSTO, "[KVS] not support replication storage db. [code:%d][%s]",
                           ECI_KVS_E_REPSTO, kw->kw_name);
        if (name_pair(base, kw->kw_path, "", kw->kw_name) != 0) return -1;
        // Any failure of the check is taken to mean that the workspace has yet to be created. Its
        // error is cleared first so that it does not linger after a successful creation.
        if (egi_chk_wks(base) != 0) {
            eci_error_clear_int();
            if (create_db(kw, base) != 0) return -1;
        }
        // base is rewritten for mapping only now, since the check and the creation above need the
        // plain path without "rep=map;".
        if ((kw->kw_type & ECI_KVS_T_MAP) != 0 && name_pair(base, kw->kw_path, "rep=map;", kw->kw_name) != 0)
            return -1;
    }
    eciwks_t *w = open_wks(kw, base);
    if (w == nullptr) return -1;
    int rc = 0;
    if (kw->kw_tbl != nullptr) {
        if (mem) rc = create_table(kw, w, nullptr);
        else if ((kw->kw_type & ECI_KVS_T_STO) != 0) rc = check_sto_table(kw, w) < 0 ? -1 : 0;
        else rc = map_tables(kw, &w, base);
    }
    if (w != nullptr) {
        // The owner fields are filled in before the release store below, so a session that loads
        // the handle with acquire also sees them.
        w->wk_owner_mark = ECI_KVS_OWNER_MARK;
        w->wk_owner_data = kw;
        /* Published whole: sessions read it without a lock. */
        __atomic_store_n(&kw->kw_wks, w, __ATOMIC_RELEASE);
    }
    return rc;
}

// Names match without regard to case and the first match wins. name must not be null;
// eci_kvssv_get_wks checks that before calling.
ecikvswks_t *eci_kvssv_find_wks(ecikvssv_t *sv, const char *name)
{
    for (ecikvswks_t *kw = sv != nullptr ? sv->ks_wks : nullptr; kw != nullptr; kw = kw->kw_next)
        if (strcasecmp(kw->kw_name, name) == 0) return kw;
    return nullptr;
}

ecikvswks_t *eci_kvssv_wks_of(eciwks_t *wks)
{
    // The owner data is read only when the mark matches; a handle that was not published by
    // eci_kvssv_prepare_wks yields null.
    if (wks == nullptr || wks->wk_owner_mark != ECI_KVS_OWNER_MARK) return nullptr;
    return (ecikvswks_t *)wks->wk_owner_data;
}

eciwks_t *eci_kvssv_get_wks(ecikvssv_t *sv, const char *name)
{
    if (sv == nullptr || name == nullptr || name[0] == '\0') {
        KVS_ERR(ECI_KVS_E_ARG, "[KVS] Invalid argument.");
        return nullptr;
    }
    ecikvswks_t *kw = eci_kvssv_find_wks(sv, name);
    if (kw == nullptr) {
        KVS_ERR(ECI_KVS_E_NOWKS, "[KVS] Not found workspace desc. [%s]", name);
        return nullptr;
    }
    // Once the workspace is open, this load is all a session needs, with no lock. With kw_timing 0
    // a null handle is returned as it is, without an attempt to open and without recording an
    // error here.
    eciwks_t *w = __atomic_load_n(&kw->kw_wks, __ATOMIC_ACQUIRE);
    if (w != nullptr || kw->kw_timing == 0) return w;
    eci_mutex_lock(sv->ks_open_lock);
    // Checked again under the lock: if two sessions both saw null, the first opens the workspace
    // and the second finds the handle set. The return value is not used, as the handle decides;
    // after a failed open it is still null and the next call tries again.
    if (kw->kw_wks == nullptr) eci_kvssv_prepare_wks(kw);
    w = kw->kw_wks;
    eci_mutex_unlock(sv->ks_open_lock);
    return w;
}

int eci_kvssv_get_tc_urate(eciwks_t *wks, int kind) { return eci_wks_get_tc_urate(wks, kind); }

int eci_kvssv_clear_replog(eciwks_t *wks)
{
    if (wks != nullptr && wks->wk_wlog != nullptr) eci_wlog_log_clear(wks->wk_wlog);
    return 0;
}

int eci_kvssv_get_home(char *buf, int size) { return eci_sv_get_home_dir(buf, size, nullptr, 1, ECI_SVID_KVS); }

int eci_kvssv_start(ecikvssv_t *sv)
{
    if (sv == nullptr) return KVS_ERR(ECI_KVS_E_ARG, "[KVS] Invalid argument.");
    // Start, stop and the alive query share this lock, so ks_server never changes between their
    // test and their use of it.
    eci_mutex_lock(sv->ks_lock);
    int rc = -1;
    if (sv->ks_server != nullptr) {
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[KVS] Failed to start server. already start server.");
    } else {
        char spar[kParMax], quoted[kParMax];
        int qn = eci_str_quote_value(sv->ks_home, quoted, sizeof quoted, 1);
        // "SVR_PATH=" takes 9 characters, so a quoted path of up to 1014 fits. A path that cannot
        // be quoted or does not fit leaves ks_server null and ends in the failure branch below.
        if (qn > 0 && snprintf(spar, sizeof spar, "SVR_PATH=%s", quoted) < (int)sizeof spar)
            sv->ks_server = eci_server_start_int(ECI_SVID_KVS, spar, sv, sv->ks_prop, "server");
        if (sv->ks_server != nullptr) {
            eci_kvssv_repsv_start(sv);
            rc = 0;
        } else {
            eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[KVS] Failed to start server.");
        }
    }
    eci_mutex_unlock(sv->ks_lock);
    return rc;
}

// Stopping a service that is not running succeeds with 0. The lock is held until the server has
// stopped, so a concurrent start waits for the end of the shutdown.
int eci_kvssv_stop(ecikvssv_t *sv)
{
    if (sv == nullptr) return KVS_ERR(ECI_KVS_E_ARG, "[KVS] Invalid argument.");
    eci_mutex_lock(sv->ks_lock);
    int rc = 0;
    if (sv->ks_server != nullptr) {
        // Reverse of the start order: what eci_kvssv_repsv_start began is ended while the server
        // still exists.
        eci_kvssv_repsv_stop(sv);
        rc = eci_server_stop(sv->ks_server);
        // Cleared even if the stop reported an error; from then on the service counts as not
        // running and can be started again.
        sv->ks_server = nullptr;
    }
    eci_mutex_unlock(sv->ks_lock);
    return rc;
}

// Waits while a start or stop is in progress. The answer holds for the moment of the query only,
// since the state may change once the lock is released.
int eci_kvssv_alive(ecikvssv_t *sv)
{
    if (sv == nullptr) return 0;
    eci_mutex_lock(sv->ks_lock);
    int alive = sv->ks_server != nullptr;
    eci_mutex_unlock(sv->ks_lock);
    return alive;
}

}  // extern "C"
