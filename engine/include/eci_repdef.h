/*
 * eci_repdef.h - the replication definition of one replicated database.
 *
 * The network services build one such record for each key-value database
 * they replicate and hand it to eci_wks_open_int when they open the
 * database's workspace. The storage engine (workspaces and their change
 * log) only reads it: it never changes or frees a field, and the record
 * must stay valid while the workspace is open.
 */
#ifndef ECI_REPDEF_H
#define ECI_REPDEF_H

#include <stdint.h>

#include "eci_pkval.h"
#include "eci_prop.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Role bits; a record with neither bit is refused for synchronisation. */
#define ECI_REPDEF_ROLE_0 0x01
#define ECI_REPDEF_ROLE_1 0x02

/* Names of the replication properties the change log reads. */
#define ECI_REPDEF_P_LOG_MAX_CNT "log_max_cnt"
#define ECI_REPDEF_P_LOG_CLEAR "log_clear"
#define ECI_REPDEF_P_CLOSE_COMMIT "close_commit"
#define ECI_REPDEF_P_TABLE "table"
#define ECI_REPDEF_P_HASH_SIZE "hash_size"

typedef struct ecirepdef {
    const char *rd_name;           /* database name, sent in the replica client's requests */
    uint8_t rd_role;               /* ECI_REPDEF_ROLE_ bits */
    const ecipkval_t *rd_rep_prop; /* replication properties (name, value), null none */
    const eciscprop_t *rd_open_prop; /* open properties' section (may hold log_max_cnt), null none */
    /* The peer's connect string for the replica client; read_timeout and
     * write_timeout of the server section come first. */
    const char *rd_peer;
    int32_t rd_comp;               /* 1: data frames are compressed */
    int32_t rd_sync_retry;         /* rep_sync_retry; 0 or less: no waiting for a running sync */
    int32_t rd_sync_sleep;         /* rep_sync_sleep, milliseconds */
} ecirepdef_t;

#ifdef __cplusplus
}
#endif

#endif /* ECI_REPDEF_H */
