/*
 * The key-value store's configuration: zezizi.ini read into workspace
 * descriptors with their tables, creation and open strings and the
 * replication connect string; the service's initialisation and end.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "eci_svcfg.h"
#include "kvssv_int.h"

namespace {

// Builds the service object of the key-value store from its ini file and takes it down again.
// eci_kvssv_init starts the engine, loads the properties, makes two locks and reopens the log,
// then passes each named section except environ and server to read_wks. That function gathers a
// workspace's connect string, replication properties and tables; when it fails, only that section
// is dropped and the service starts with the rest. Descriptors keep pointers to sections and names
// of the property tree, so eci_kvssv_end must free the workspaces before it destroys ks_prop.
constexpr int kErrMemory = 1;
constexpr int kErrLock = 10;
constexpr size_t kParMax = 1024;

/* The connect string's keys from rep_par, in order: quoted texts first,
 * then the numbers and flags. */
const ecisvspar_t kRepKeys[] = {
    {"host", 1},         {"user", 1},        {"password", 1},      {"domain_dir", 1},
    {"use_ssl", 1},      {"cacert", 1},      {"ssl_version", 1},   {"ciphers", 1},
    {"port", 0},         {"comp", 0},        {"close_commit", 0},  {"read_timeout", 0},
    {"write_timeout", 0}, {"connect_timeout", 0}, {"loop_retry", 0}, {"loop_sleep", 0},
    {nullptr, 0},
};

// The copy comes from the engine's allocator and must go back through mem_free, as eci_kvssv_end
// does with ks_home. Null means the allocation failed.
char *dup_text(const char *t)
{
    size_t n = strlen(t) + 1;
    char *c = (char *)eci_g_memdrv.mem_malloc(n);
    if (c != nullptr) memcpy(c, t, n);
    return c;
}

// Looks through direct children only, ignoring case. When a name occurs twice the first one wins,
// and null means there is none.
const eciscprop_t *child(const eciscprop_t *sect, const char *name)
{
    for (const eciscprop_t *c = sect->child; c != nullptr; c = c->next)
        if (strcasecmp(c->name, name) == 0) return c;
    return nullptr;
}

/* "key=value;" appended to buf (its length in *len); false when the value
 * cannot be quoted or the text would reach kParMax bytes. */
bool append_pair(char *buf, size_t *len, const char *key, const char *value, int force)
{
    char quoted[kParMax];
    int qn = eci_str_quote_value(value, quoted, sizeof quoted, force);
    if (qn < 0) return false;
    // Counts the key, '=', the quoted value and ';'. For read_timeout with the quoted text 30 that
    // is 12 + 1 + 2 + 1 = 16.
    size_t need = strlen(key) + 1 + (size_t)qn + 1;
    // Tested before anything is written, so a refusal leaves buf and *len as they were. With >=
    // one byte stays free for the NUL: an empty buffer takes a pair of 1023 bytes but not one of
    // 1024.
    if (*len + need >= kParMax) return false;
    *len += (size_t)snprintf(buf + *len, kParMax - *len, "%s=%s;", key, quoted);
    return true;
}

/* A table_par sub-section as a table definition; null (the table dropped,
 * 192602 recorded) when it lacks a name or a known key type. */
ecikvstbl_t *read_table(const eciscprop_t *tp, const char *wks)
{
    const char *name = eci_prop_search_sect_val(tp, "name");
    const char *key = eci_prop_search_sect_val(tp, "key");
    if (name == nullptr || name[0] == '\0') {
        KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Not found table param:'name'[%s]", wks);
        return nullptr;
    }
    if (key == nullptr || key[0] == '\0') {
        KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Not found table param:'key'[%s]", wks);
        return nullptr;
    }
    int code = 0, sub = 0;
    if (egi_get_kdt(key, &code, &sub) != 0) {
        KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Unknown ket data type:'%s'[%s]", key, wks);
        return nullptr;
    }
    auto *t = (ecikvstbl_t *)eci_g_memdrv.mem_malloc(sizeof(ecikvstbl_t));
    if (t == nullptr) {
        KVS_ERR(kErrMemory, "[KVS] Failed to alloc kvssv index desc. [malloc]");
        return nullptr;
    }
    // The zeroes are the defaults for what follows: without vsize or autodel the value kind, the
    // value size and the deletion mode stay 0.
    memset(t, 0, sizeof *t);
    t->kt_par = tp;
    t->kt_name = name;
    t->kt_key = key;
    t->kt_idx.type = EGI_IDX_MT;
    t->kt_idx.keytype = (uint16_t)code;
    // A key of this type takes its size from the type name through sub; only text keys read ksize.
    // Other types leave keysize at 0.
    if (code == ECIDT_LOG) {
        t->kt_idx.keysize = (uint16_t)sub;
    } else if (code == ECIDT_VARCHAR) {
        const char *ks = eci_prop_search_sect_val(tp, "ksize");
        // A missing, non-numeric, zero or negative ksize ends up as 255, and so does one above
        // 255: 40 stays 40, while 0 and 300 both give 255.
        int n = ks != nullptr ? atoi(ks) : 0;
        t->kt_idx.keysize = (uint16_t)(n > 0 && n <= 255 ? n : 255); /* text keys use at most 255 bytes */
    }
    const char *vs = eci_prop_search_sect_val(tp, "vsize");
    // Only the first letter counts, in either case. Anything that starts with neither V nor S is
    // tried as a number.
    if (vs != nullptr && (vs[0] == 'V' || vs[0] == 'v')) {
        t->kt_idx.subkind = 5;
    } else if (vs != nullptr && (vs[0] == 'S' || vs[0] == 's')) {
        t->kt_idx.subkind = 6;
    } else if (vs != nullptr) {
        char *end = nullptr;
        long n = strtol(vs, &end, 10);
        // The whole text must be a number from 1 to 255. "16" gives subkind 4 with ridsize 16;
        // "16k", "0" and "256" leave both fields at 0 and the table is still kept.
        if (end != vs && *end == '\0' && n >= 1 && n <= 255) {
            t->kt_idx.subkind = 4;
            t->kt_idx.ridsize = (uint16_t)n;
        }
    }
    const char *ad = eci_prop_search_sect_val(tp, "autodel");
    int32_t num = 0, unit = 0;
    // Automatic deletion is switched on only when the text converts and the number is positive;
    // otherwise kt_del stays zero and the table is kept without it.
    if (ad != nullptr && eci_unit_cvt_sz_str(ad, &num, &unit) == 0 && num > 0) {
        const char *pc = eci_prop_search_sect_val(tp, "autodel_pgcnt");
        int pages = pc != nullptr ? atoi(pc) : 0;
        t->kt_del.mode = 1;
        t->kt_del.threshold = (uint32_t)num;
        t->kt_del.amount = (uint32_t)(pages > 0 ? pages : 32);
        t->kt_del.thr_unit = (uint32_t)unit;
        t->kt_del.amt_unit = 0;
        // Set before sratio is read, so that an explicit sratio replaces this 100.
        t->kt_idx.split = 100;
    }
    const char *sr = eci_prop_search_sect_val(tp, "sratio");
    if (sr != nullptr && sr[0] != '\0') {
        char *end = nullptr;
        long n = strtol(sr, &end, 10);
        // Unlike vsize, text after the number is accepted: "70%" gives 70. Values outside 0 to 100
        // leave the split as it was.
        if (end != sr && n >= 0 && n <= 100) t->kt_idx.split = (uint16_t)n;
    }
    return t;
}

/* The replication connect string: the server section's time-outs, then
 * rep_par's connection keys through the shared parameter builder. A key
 * that the builder had to leave out fails the workspace. */
char *make_connect(const eciprop_t *prop, const eciscprop_t *rep, const char *wks)
{
    char prefix[kParMax] = "";
    size_t len = 0;
    const char *rt = eci_prop_search(prop, "server", "receive_timeout");
    const char *st = eci_prop_search(prop, "server", "send_timeout");
    // Absent or empty time-outs are left out, not treated as errors. The names change on the way:
    // receive_timeout becomes read_timeout and send_timeout becomes write_timeout.
    if ((rt != nullptr && rt[0] != '\0' && !append_pair(prefix, &len, "read_timeout", rt, 0)) ||
        (st != nullptr && st[0] != '\0' && !append_pair(prefix, &len, "write_timeout", st, 0))) {
        KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:server time-outs do not fit.[%s]", wks);
        return nullptr;
    }
    char *spar = eci_sv_cfg_create_spar(rep, kRepKeys, prefix);
    if (spar == nullptr) return nullptr;
    // The finished string is parsed back, so that each rep_par value can be compared with what a
    // reader of the string would get.
    ecipkval_t *check = eci_pkval_create(spar);
    for (const ecisvspar_t *e = kRepKeys; e->key != nullptr; ++e) {
        const char *v = eci_prop_search_sect_val(rep, e->key);
        if (v == nullptr || v[0] == '\0') continue;
        const char *got = check != nullptr ? eci_pkval_search(check, e->key) : nullptr;
        // A null check list makes got null too, so a string that did not parse fails at the first
        // key that has a value. If rep_par repeats a time-out from the server section, the parsed
        // result must be rep_par's value.
        if (got == nullptr || strcmp(got, v) != 0) {
            eci_pkval_destroy(check);
            eci_g_memdrv.mem_free(spar);
            KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:rep_par '%s' does not fit.[%s]", e->key, wks);
            return nullptr;
        }
    }
    eci_pkval_destroy(check);
    return spar;
}

/* rep_par's entries as the change log's replication properties. */
bool make_rep_prop(ecikvswks_t *kw)
{
    char text[kParMax * 4] = "";
    size_t len = 0;
    for (const ecipropent_t *e = kw->kw_rep_par->first; e != nullptr; e = e->next) {
        char quoted[kParMax];
        int qn = eci_str_quote_value(e->value, quoted, sizeof quoted, 0);
        // The 2 stands for '=' and ';', and >= keeps a byte for the NUL. One entry that does not
        // fit fails the workspace, so no shortened list is used.
        if (qn < 0 || len + strlen(e->name) + (size_t)qn + 2 >= sizeof text) {
            KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:rep_par '%s' does not fit.[%s]", e->name, kw->kw_name);
            return false;
        }
        len += (size_t)snprintf(text + len, sizeof text - len, "%s=%s;", e->name, quoted);
    }
    kw->kw_rep_prop = eci_pkval_create(text);
    /* An empty rep_par gives an empty list, which the change log reads as
     * no properties. */
    return kw->kw_rep_prop != nullptr || text[0] == '\0';
}

/* The connect string with its password shown as '***'. */
void log_connect(const ecikvswks_t *kw)
{
    if (kw->kw_connect == nullptr) {
        eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KVS] connect par[]");
        return;
    }
    // The masking works on a copy, because kw_connect itself must keep the real password for the
    // connection.
    char shown[kParMax * 2];
    snprintf(shown, sizeof shown, "%s", kw->kw_connect);
    const char *pw = kw->kw_rep_par != nullptr ? eci_prop_search_sect_val(kw->kw_rep_par, "password") : nullptr;
    char quoted[kParMax], needle[kParMax + 16];
    // Quoting is forced here to match the password's flag of 1 in kRepKeys; the search text must
    // equal the built string byte for byte to be found.
    if (pw != nullptr && pw[0] != '\0' && eci_str_quote_value(pw, quoted, sizeof quoted, 1) > 0) {
        snprintf(needle, sizeof needle, "password=%s;", quoted);
        char *at = strstr(shown, needle);
        if (at != nullptr) {
            char rest[kParMax * 2];
            // The tail is copied out first because snprintf must not read from the buffer it is
            // writing to.
            snprintf(rest, sizeof rest, "%s", at + strlen(needle));
            snprintf(at, sizeof shown - (size_t)(at - shown), "password='***';%s", rest);
        }
    }
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "[KVS] connect par[%s]", shown);
}

// "mem" and "sto" match as prefixes but "map" only as a whole word, so "storage" is accepted and
// "mapped" gives 0, which read_wks reports as an unknown type.
int type_bits(const char *type)
{
    if (strncasecmp(type, "mem", 3) == 0) return ECI_KVS_T_MEM;
    if (strcasecmp(type, "map") == 0) return ECI_KVS_T_MAP;
    if (strncasecmp(type, "sto", 3) == 0) return ECI_KVS_T_STO;
    return 0;
}

/* One workspace section as a descriptor; null when it is dropped. */
ecikvswks_t *read_wks(ecikvssv_t *sv, const eciscprop_t *sect)
{
    auto *kw = (ecikvswks_t *)eci_g_memdrv.mem_malloc(sizeof(ecikvswks_t));
    if (kw == nullptr) {
        KVS_ERR(kErrMemory, "[KVS] Failed to alloc workspace desc. [malloc]");
        return nullptr;
    }
    // eci_kvssv_free_wks may get this descriptor half built, and the zeroes let it tell which
    // parts were never made.
    memset(kw, 0, sizeof *kw);
    kw->kw_sv = sv;
    kw->kw_name = sect->name;
    kw->kw_db_par = child(sect, "db_par");
    kw->kw_open_par = child(sect, "open_par");
    kw->kw_rep_par = child(sect, "rep_par");
    bool ok = true;
    if (kw->kw_rep_par != nullptr) {
        kw->kw_connect = make_connect(sv->ks_prop, kw->kw_rep_par, kw->kw_name);
        const char *comp = eci_prop_search_sect_val(kw->kw_rep_par, "comp");
        kw->kw_comp = comp != nullptr && (comp[0] == 'T' || comp[0] == 't');
        ok = kw->kw_connect != nullptr && make_rep_prop(kw);
    }
    for (const eciscprop_t *c = sect->child; ok && c != nullptr; c = c->next) {
        if (strcasecmp(c->name, "table_par") != 0) continue;
        ecikvstbl_t *t = read_table(c, kw->kw_name);
        // A bad table is skipped and the workspace goes on without it. Good ones are put in front,
        // so the list runs in reverse file order.
        if (t == nullptr) continue;
        t->kt_next = kw->kw_tbl;
        kw->kw_tbl = t;
        kw->kw_tbl_cnt++;
    }
    const char *type = eci_prop_search_sect_val(sect, "type");
    kw->kw_path = eci_prop_search_sect_val(sect, "path");
    if (ok && (type == nullptr || type[0] == '\0')) {
        // KVS_ERR always yields -1, so comparing it with 0 records the error and sets ok to false
        // in one step.
        ok = KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:not specify db type.[%s]", kw->kw_name) == 0;
    } else if (ok && (kw->kw_type = (uint8_t)type_bits(type)) == 0) {
        ok = KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:unkown db type.'%s'[%s]", type, kw->kw_name) == 0;
    } else if (ok && (kw->kw_type & (ECI_KVS_T_MAP | ECI_KVS_T_STO)) != 0 &&
               (kw->kw_path == nullptr || kw->kw_path[0] == '\0')) {
        ok = KVS_ERR(ECI_KVS_E_PARAM, "[KVS] Invalid db param:not specify db path.[%s]", kw->kw_name) == 0;
    }
    // Added only after the type test above, which looks for zero; set earlier, this bit would hide
    // an unknown type.
    if (kw->kw_rep_par != nullptr) kw->kw_type |= ECI_KVS_T_REP;
    kw->kw_sync_retry = 200;
    kw->kw_sync_sleep = 10;
    if (kw->kw_open_par != nullptr) {
        const char *v;
        // Any non-zero number becomes 1. Text that is not a number reads as 0, the same as leaving
        // the key out.
        if ((v = eci_prop_search_sect_val(kw->kw_open_par, "timing")) != nullptr) kw->kw_timing = (uint8_t)(atoi(v) != 0);
        if ((v = eci_prop_search_sect_val(kw->kw_open_par, "rep_sync_retry")) != nullptr) kw->kw_sync_retry = atoi(v);
        if ((v = eci_prop_search_sect_val(kw->kw_open_par, "rep_sync_sleep")) != nullptr) kw->kw_sync_sleep = atoi(v);
    }
    // Filled in only now, when the type bits, connect string and retry values are final, and
    // before the workspace is prepared. The pointers are borrowed from kw and the property tree.
    ecirepdef_t &d = kw->kw_repdef;
    d.rd_name = kw->kw_name;
    d.rd_role = kw->kw_type;
    d.rd_rep_prop = kw->kw_rep_prop;
    d.rd_open_prop = kw->kw_open_par;
    d.rd_peer = kw->kw_connect;
    d.rd_comp = kw->kw_comp;
    d.rd_sync_retry = kw->kw_sync_retry;
    d.rd_sync_sleep = kw->kw_sync_sleep;
    // With timing 0 the workspace is prepared at start-up and dropped if that fails; any other
    // value skips the preparation here.
    if (ok && kw->kw_timing == 0) ok = eci_kvssv_prepare_wks(kw) == 0;
    if (!ok) {
        eci_kvssv_free_wks(kw);
        return nullptr;
    }
    log_connect(kw);
    return kw;
}

/* The engine log reopened with the settings of [environ]. */
int apply_environ(const eciprop_t *prop)
{
    // The log is closed before the settings change and opened after them, so that it starts with
    // the new values. Without an environ section it is still reopened.
    eci_log_end();
    const eciscprop_t *env = eci_prop_search_sect(prop, "environ");
    for (const ecipropent_t *e = env != nullptr ? env->first : nullptr; e != nullptr; e = e->next)
        eci_env_set(e->name, e->value);
    if (eci_log_init() != 0) return KVS_ERR(eci_error_code(), "[KVS] Failed to log initialize. ");
    /* Duplicate keys and absent records are answers to clients, not engine
     * faults worth an error line each. */
    static const int32_t quiet[] = {145108, 145107, 32105};
    // The 3 is the length of quiet and must change with it.
    eci_log_set_deter_error(quiet, 3);
    return 0;
}

}  // namespace

extern "C" {

void eci_kvssv_free_wks(ecikvswks_t *kw)
{
    if (kw == nullptr) return;
    // Closed first, while the tables and properties still exist. A failed close is only recorded
    // and the memory is freed all the same.
    if (kw->kw_wks != nullptr && egi_cls_wks(kw->kw_wks) != 0)
        KVS_ERR(ECI_KVS_E_CLOSE, "[KVS] Error close db. [code:%d][%s]", eci_error_code(), kw->kw_name);
    for (ecikvstbl_t *t = kw->kw_tbl; t != nullptr;) {
        ecikvstbl_t *n = t->kt_next;
        eci_g_memdrv.mem_free(t);
        t = n;
    }
    eci_pkval_destroy(kw->kw_rep_prop);
    eci_g_memdrv.mem_free(kw->kw_connect);
    eci_g_memdrv.mem_free(kw);
}

ecikvssv_t *eci_kvssv_init(const char *home, int debug)
{
    char settings[128];
    snprintf(settings, sizeof settings, "ECI_LOG_FILE=stderr;%s", debug ? "ECI_LOG_LEVEL=debug;" : "");
    if (eci_init(settings, 0) != 0) return nullptr;
    auto *sv = (ecikvssv_t *)eci_g_memdrv.mem_malloc(sizeof(ecikvssv_t));
    if (sv == nullptr) {
        KVS_ERR(kErrMemory, "[KVS] Failed to alloc kvssv desc. [malloc]");
        return nullptr;
    }
    memset(sv, 0, sizeof *sv);
    sv->ks_debug = debug;
    char cwd[ECI_SVCFG_PATH_SIZE];
    // home may now point into the local cwd array, which is why the service keeps its own copy in
    // ks_home.
    if (home == nullptr || home[0] == '\0') home = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    char path[2 * ECI_SVCFG_PATH_SIZE];
    bool ok = (sv->ks_home = dup_text(home)) != nullptr;
    if (!ok) KVS_ERR(kErrMemory, "[KVS] Failed to alloc kvssv desc. [malloc]");
    // Each step runs only if ok still holds, so the first failure skips the later ones and leads
    // to the single clean-up below.
    ok = ok && eci_sv_cfg_get_user_conf_path(ECI_SVID_KVS, home, "zezizi.ini", path, sizeof path) == 0 &&
         (sv->ks_prop = eci_prop_create(path)) != nullptr;
    // Each lock is stored in sv as soon as it is made, so if the second fails the first can still
    // be disposed of by eci_kvssv_end.
    if (ok && ((sv->ks_lock = eci_mutex_create()) == nullptr || (sv->ks_open_lock = eci_mutex_create()) == nullptr))
        ok = KVS_ERR(kErrLock, "[KVS] Failed to lock init. [eci_sys_lock_init]") == 0;
    ok = ok && apply_environ(sv->ks_prop) == 0;
    if (!ok) {
        // Takes the partly filled object and also ends the engine started above, so the caller has
        // nothing left to undo after a null result.
        eci_kvssv_end(sv);
        return nullptr;
    }
    /* Sections in file order; the list is kept newest first. */
    for (const eciscprop_t *s = sv->ks_prop->first; s != nullptr; s = s->next) {
        if (s->name[0] == '\0' || strcasecmp(s->name, "environ") == 0 || strcasecmp(s->name, "server") == 0) continue;
        ecikvswks_t *kw = read_wks(sv, s);
        if (kw == nullptr) continue;
        kw->kw_next = sv->ks_wks;
        sv->ks_wks = kw;
        sv->ks_wks_cnt++;
    }
    return sv;
}

int eci_kvssv_end(ecikvssv_t *sv)
{
    if (sv != nullptr) {
        // A running server is stopped before the workspaces it serves are freed.
        if (sv->ks_server != nullptr) eci_kvssv_stop(sv);
        for (ecikvswks_t *kw = sv->ks_wks; kw != nullptr;) {
            ecikvswks_t *n = kw->kw_next;
            eci_kvssv_free_wks(kw);
            kw = n;
        }
        eci_prop_destroy(sv->ks_prop);
        eci_g_memdrv.mem_free(sv->ks_home);
        eci_mutex_dispose(sv->ks_lock);
        eci_mutex_dispose(sv->ks_open_lock);
        eci_g_memdrv.mem_free(sv);
    }
    // Runs for a null sv too, and its result is the only one returned; failures while closing
    // workspaces show only as recorded errors.
    return eci_end();
}

}  // extern "C"
