/*
 * eci_kvssv.h - the key-value store service "zezizi": tables of key/value
 * records kept in engine workspaces, served over the engine's service
 * protocol (service id 4), and the replication server of those workspaces.
 *
 * A host program runs it:
 *
 *   not initialised --eci_kvssv_init--> initialised (engine started,
 *     workspaces of timing 0 open) --eci_kvssv_start--> running
 *     --eci_kvssv_stop--> initialised --eci_kvssv_end--> ended
 *
 * Configuration: <home>/conf/zezizi.ini, sections "environ" (engine
 * settings), "server" (the listener) and one section per workspace:
 *
 *   [name]
 *   type = mem | map | sto      (memory, map, storage; case-insensitive)
 *   path = <workspace path>      (map and storage)
 *   db_par = { key=value, ... }     creation string additions
 *   open_par = { key=value, ... }   open string additions; timing,
 *                                   rep_sync_retry, rep_sync_sleep
 *   rep_par = { host=..., port=..., user=..., password=..., comp=T, ... }
 *                                   makes the workspace a replica
 *   table_par = { name=..., key=int32|varchar|..., ksize=, vsize=,
 *                 autodel=, autodel_pgcnt=, sratio= }   one per table
 *
 * rep_par holds the replica's login password in the clear: keep the file
 * readable by the service's user alone (mode 0600).
 */
#ifndef ECI_KVSSV_H
#define ECI_KVSSV_H

#include <stdint.h>

#include "egi.h"
#include "eci_pkval.h"
#include "eci_prop.h"
#include "eci_repdef.h"
#include "eci_sv.h"
#include "eci_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Type bits of a workspace (also its replication role bits). */
#define ECI_KVS_T_MEM 0x01
#define ECI_KVS_T_MAP 0x02
#define ECI_KVS_T_STO 0x04
#define ECI_KVS_T_REP 0x08

/* Errors of the configuration and workspaces. */
#define ECI_KVS_E_ARG 92601       /* missing argument; storage thread absent */
#define ECI_KVS_E_NOWKS 192601    /* unknown workspace */
#define ECI_KVS_E_PARAM 192602    /* bad workspace or table section */
#define ECI_KVS_E_CREATE 192603
#define ECI_KVS_E_OPEN 192604
#define ECI_KVS_E_CLOSE 192605
#define ECI_KVS_E_TABLE 192606
#define ECI_KVS_E_REPSTO 192425   /* a storage workspace cannot be a replica */

/* One table of a workspace (a table_par sub-section). */
typedef struct ecikvstbl {
    const eciscprop_t *kt_par;   /* its table_par sub-section */
    const char *kt_name;         /* "name" */
    const char *kt_key;          /* "key": key type name */
    egiidxdef_t kt_idx;          /* index parameters (type always 5) */
    egideldef_t kt_del;          /* auto-delete option; mode 0 none */
    int32_t kt_state;            /* against the stored workspace: 0 absent, 1 equal, 2 different */
    struct ecikvstbl *kt_next;   /* newest first */
} ecikvstbl_t;

typedef struct ecikvssv ecikvssv_t;

/* One workspace section. The embedded replication definition is what the
 * storage engine keeps with the workspace (egi_opn_wks_int): its address
 * leads back to this descriptor (eci_kvssv_wks_of). */
typedef struct ecikvswks {
    ecikvssv_t *kw_sv;
    eciwks_t *kw_wks;            /* null until opened */
    const char *kw_name;         /* the section name */
    const char *kw_path;         /* "path" */
    const eciscprop_t *kw_db_par, *kw_open_par, *kw_rep_par;
    ecikvstbl_t *kw_tbl;
    int32_t kw_tbl_cnt;
    uint8_t kw_type;             /* ECI_KVS_T_ bits */
    uint8_t kw_timing;           /* 0 opened at initialisation, else at first use */
    int32_t kw_created;
    char *kw_connect;            /* replication connect string, owned; null none */
    int32_t kw_comp;
    int32_t kw_sync_retry;       /* default 200 */
    int32_t kw_sync_sleep;       /* default 10 ms */
    ecipkval_t *kw_rep_prop;     /* rep_par as properties, owned */
    ecirepdef_t kw_repdef;
    struct ecikvswks *kw_next;   /* newest first */
} ecikvswks_t;

/* Locks: ks_lock serialises start, stop and the alive query and guards
 * ks_server; ks_open_lock serialises the lazy opens of eci_kvssv_get_wks,
 * so that two sessions asking first for one workspace open it once. The
 * workspace list is built by eci_kvssv_init and then only read; a
 * descriptor's kw_wks is set once (atomically) by its lazy open. Neither
 * lock is held while the other is taken. */
struct ecikvssv {
    ecisv_t *ks_server;          /* null while stopped; guarded by ks_lock */
    char *ks_home;               /* own copy */
    eciprop_t *ks_prop;          /* zezizi.ini */
    int32_t ks_debug;
    ecikvswks_t *ks_wks;
    int32_t ks_wks_cnt;
    ecimutex_t *ks_lock;
    ecimutex_t *ks_open_lock;
    void *ks_sto;                /* the storage thread while the service runs, else null */
};

/* The service's definition (slot 4 of g_psvdefs). */
extern const ecisvdef_t eci_g_kvs_svdefs;

ecikvssv_t *eci_kvssv_init(const char *home, int debug);
int eci_kvssv_start(ecikvssv_t *sv);
int eci_kvssv_stop(ecikvssv_t *sv);
int eci_kvssv_alive(ecikvssv_t *sv);
int eci_kvssv_end(ecikvssv_t *sv);
eciwks_t *eci_kvssv_get_wks(ecikvssv_t *sv, const char *name);
int eci_kvssv_get_tc_urate(eciwks_t *wks, int kind);
int eci_kvssv_clear_replog(eciwks_t *wks);
int eci_kvssv_get_home(char *buf, int size);

/* Owner mark of the workspaces the service opened (wk_owner_mark). */
#define ECI_KVS_OWNER_MARK 0x4B565357

/* The descriptor of a workspace opened by the service, else null. */
ecikvswks_t *eci_kvssv_wks_of(eciwks_t *wks);
/* The descriptor of the named workspace (case-insensitive), else null. */
ecikvswks_t *eci_kvssv_find_wks(ecikvssv_t *sv, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ECI_KVSSV_H */
