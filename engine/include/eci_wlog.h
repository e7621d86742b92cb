/*
 * eci_wlog.h - the change log of a replicated memory workspace, its
 * synchronisation runs and its replica client.
 *
 * Every committed insert, update and delete through a multi-value index of
 * a replicated workspace is remembered, newest per record (index name and
 * first key part), so that two peers exchange their changes and apply each
 * other's. An entry moves:
 *
 *   set_dml --> PENDING (the writer's transaction)
 *   PENDING --set_dcl 'c' (after the storage commit)--> COMMITTED (hash)
 *   PENDING --set_dcl 'b' / 'r'--> freed
 *   COMMITTED --sync prepare--> also in the run's own list (packed, sent)
 *   COMMITTED --sync execute--> freed (received entries applied first)
 *   any --eci_wlog_log_clear--> freed, log marked cleared
 *
 * A sync run (both sides): start, prepare, frames exchanged by the
 * transport, execute, end. The run holds the memory workspace's
 * transaction from start to end, so local writers wait meanwhile.
 *
 * Locks: the log mutex guards only the running flag. The lists and the
 * hash table are changed only by the thread holding the memory
 * workspace's transaction (writers at their commit, a sync run from start
 * to end). The log mutex is taken with no other engine mutex held.
 */
#ifndef ECI_WLOG_H
#define ECI_WLOG_H

#include <stdint.h>

#include "eci_csdbuf.h"
#include "eci_repdef.h"
#include "eci_thread.h"
#include "eci_wks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define ECI_WLOG_E_NODEF_OPEN 92401 /* open without a definition */
#define ECI_WLOG_E_BROKEN 92408     /* a received list frame is damaged */
#define ECI_WLOG_E_LIST 92450       /* own or merged list, packing */
#define ECI_WLOG_E_UNPACK 92451     /* received log not taken; repid write */
#define ECI_WLOG_E_START 92452
#define ECI_WLOG_E_END 92453
#define ECI_WLOG_E_APPLY 92454
#define ECI_WLOG_E_CLOSE 92456
#define ECI_WLOG_E_IMAGE 92457      /* image frame or block store */
#define ECI_WLOG_E_DBLOCK 92458
#define ECI_WLOG_E_IMGTRN 92459
#define ECI_WLOG_E_COMMIT 92461
#define ECI_WLOG_E_LIMIT 192422
#define ECI_WLOG_E_ROLE 192423
#define ECI_WLOG_E_KIND 192425
#define ECI_WLOG_E_CMD 192426
#define ECI_WLOG_E_ENDIAN 192427
#define ECI_WLOG_E_NODEF 192430
#define ECI_WLOG_E_BUSY 192431
#define ECI_WLOG_E_CONNECT 192432
#define ECI_WLOG_E_CLEARED 192435
/* Replica client. */
#define ECI_KRC_E_START 92430
#define ECI_KRC_E_PREPARE 92431
#define ECI_KRC_E_EXECUTE 92432
#define ECI_KRC_E_END 92433
#define ECI_KRC_E_KRSY 92434
#define ECI_KRC_E_COPY 92435
#define ECI_KRC_E_KRCR_SEND 92436
#define ECI_KRC_E_REFUSED 92425

/* State flags. */
#define ECI_WLOG_F_CLEARED 0x1 /* peers must copy the whole image */
#define ECI_WLOG_F_RUNNING 0x2 /* a sync run is running; guarded by the mutex */

/* Entry flags and origin. */
#define ECI_WLOG_EF_OWN 2      /* own entry not yet written to storage */
#define ECI_WLOG_EF_STORED 4   /* applied to storage */
#define ECI_WLOG_ORIGIN_PEER 1

#define ECI_WLOG_MARK 0x3271   /* entry image mark in the writer's order */
#define ECI_WLOG_MARK_SWAP 0x7132
#define ECI_WLOG_IMG_HDR 16
#define ECI_WLOG_LIST_HDR 10   /* "L(", total, count */
#define ECI_WLOG_ENT_HDR 18    /* "D)", time, image length, hash */
#define ECI_WLOG_OMIT_NAME 32  /* omitted table names: up to 31 characters */

typedef struct eciwlogent {
    int64_t le_time;          /* microseconds since 1970 */
    struct eciwlogent *le_hnext, *le_hprev; /* hash chain */
    struct eciwlogent *le_anext, *le_aprev; /* chain of all committed entries */
    uint32_t le_hash;
    uint32_t le_len;          /* image bytes */
    uint16_t le_flags;        /* ECI_WLOG_EF_ */
    uint16_t le_origin;       /* ECI_WLOG_ORIGIN_PEER for received entries */
    uint32_t le_slot;         /* bytes of its slot in the log's entry pool; 0 allocated alone */
    uint8_t le_img[];         /* the image */
} eciwlogent_t;

/* A growing array of entry pointers (not owning them). */
typedef struct eciwlogarr {
    eciwlogent_t **la_ent;
    int32_t la_cnt;
    int32_t la_cap;
} eciwlogarr_t;

struct eciwlog {
    int32_t wl_max_cnt;       /* "log_max_cnt", default 10000 */
    int32_t wl_omit_cnt;
    char (*wl_omit)[ECI_WLOG_OMIT_NAME]; /* "table": names never logged */
    int32_t wl_close_commit;  /* "close_commit" */
    int32_t wl_auto_clear;    /* "log_clear" = "auto" */
    int32_t wl_hash_size;     /* "hash_size", default 1024 */
    eciwks_t *wl_wks;         /* the memory workspace, not owned */
    eciwks_t *wl_store;       /* storage workspace (replication type 2), null none */
    int32_t wl_rep;           /* replication type */
    int64_t wl_repid_cnt;     /* replication id, also in block 4 */
    int64_t wl_repid_time;
    uint32_t wl_flags;        /* ECI_WLOG_F_; RUNNING guarded by wl_mutex */
    eciwlogent_t *wl_all;     /* committed entries */
    int32_t wl_all_cnt;
    eciwlogarr_t wl_pending;  /* the writer's transaction's entries (owned) */
    eciwlogarr_t wl_store_list; /* waiting for the storage write (owned) */
    eciwlogent_t **wl_hash;   /* wl_hash_size chains of committed entries */
    int32_t wl_hash_cnt;
    ecimutex_t *wl_mutex;
    const ecirepdef_t *wl_def; /* not owned */
    struct wlogpool *wl_pool; /* memory of the own entries (wlog_pool.cpp), owned */
};

typedef struct eciwlogsync {
    int32_t ws_side;          /* 0 the initiating client, 1 the responding server */
    int32_t ws_type;          /* 0 log exchange, 1 with storage write, 2 image copy */
    int32_t ws_flags;         /* ECI_WLOG_SF_ */
    eciwlog_t *ws_log;
    eciwlogarr_t ws_own;      /* committed entries at prepare (not owned) */
    eciwlogarr_t ws_merged;
    int32_t ws_thread;
    ecicsdbuf_t *ws_send;     /* attached by the transport, not owned */
    ecicsdbuf_t *ws_recv;     /* attached by the transport, not owned; null none */
    int32_t ws_image;         /* the whole-database lock is held */
    int32_t ws_kept;          /* received entries kept at execute */
} eciwlogsync_t;

#define ECI_WLOG_SF_NOPEER 0x1 /* no peer: local storage sync only */

/* The change log's hook table, installed into eci_g_wlog_hook. */
extern const eciwloghook_t eci_g_wlog_hooks;
/* Makes replicated workspaces keep their change log (idempotent). */
void eci_wlog_install(void);

eciwlog_t *eci_wlog_open(eciwks_t *wks, const ecirepdef_t *def);
int eci_wlog_close(eciwlog_t *log);
int eci_wlog_set_dml(eciwlog_t *log, eciwks_t *wks, int cmd, eciidx_t *idx,
                     const void *const *keys, const void *data, int32_t len);
int eci_wlog_set_dcl(eciwlog_t *log, int mark);
int eci_wlog_log_clear(eciwlog_t *log);
/* Takes the storage workspace of replication type 2 (owned from then on,
 * released also when this fails) and reads its replication id. */
int eci_wlog_set_store(eciwlog_t *log, eciwks_t *store);
/* The replication id of block 4: counter and time, 8 bytes each. */
int eci_wlog_repid_get(eciwks_t *wks, uint8_t *out16);
int eci_wlog_repid_set(eciwks_t *wks, const uint8_t *in16);

eciwlogsync_t *eci_wlog_sync_start(eciwlog_t *log, int side, int type);
int eci_wlog_sync_prepare(eciwlogsync_t *run, int compress);
int eci_wlog_sync_execute(eciwlogsync_t *run);
int eci_wlog_sync_end(eciwlogsync_t *run);
/* 0 done, 1 busy (try later), -1 error. */
int eci_wlog_sync(eciwks_t *wks, int type);

/* The entries of l in the order the storage write applies them: by index
 * name (bytes), then key (the data type's comparison under ECI_LANG), then
 * time. A new array of l's pointers (free it with the memory driver), or
 * null with 1. */
eciwlogent_t **eci_wlog_store_sort(const eciwlogarr_t *l);

/* ---- Memory-window pages to storage (wmem_sync.cpp) -------------------- */

#define ECI_WMEM_E_NOWIN 80005 /* the index has no memory window */

/* Writes the filled pages of memory-window index name into its B-tree, a
 * batch of at most the write buffer's pages at a time: 0 nothing to write,
 * 1 all written, 2 more pages remain (repeat 0 writes one batch), -1. The
 * pages count as written only once the transaction that wrote them
 * committed: a failure anywhere, the commit included, leaves them waiting
 * for the next call. Inside a transaction of the caller's they count as
 * written when the call returns. */
int eci_wmem_sync(eciwks_t *wks, const char *name, int repeat);

/* ---- Frames (wlog_frame.cpp) ------------------------------------------- */

/* Bytes the list frame payload of these entries takes. */
int64_t eci_wlog_list_size(eciwlogent_t *const *ent, int32_t count);
/* Writes the payload (size from eci_wlog_list_size) into out. */
void eci_wlog_list_write(eciwlogent_t *const *ent, int32_t count, uint8_t *out);
/* Reads a list payload: each checked entry is handed to take (which owns
 * it from then on; non-zero stops with -1). 0, or -1 with 92408 or 192427
 * recorded. */
int eci_wlog_list_read(const uint8_t *p, int64_t len,
                       int (*take)(void *arg, eciwlogent_t *ent), void *arg);
/* Checks one entry image: lengths add up, name ends in NUL, key length
 * fits its type; 0, or -1 with the error recorded. */
int eci_wlog_image_check(const uint8_t *img, uint32_t len);
/* The hash of an image: CRC-32C of the name with its NUL and the key. */
uint32_t eci_wlog_image_hash(const uint8_t *img);
eciwlogent_t *eci_wlog_ent_alloc(uint32_t len);

/* ---- Database image (wlog_image.cpp) ----------------------------------- */

/* The sending side: takes the whole-database lock, commits the run's
 * transaction and packs every block into the send buffer as kind 6. */
int eci_wlog_get_dbimg(eciwlogsync_t *run, int compress);
/* The receiving side: checks the kind 6 frame of the received buffer
 * whole, then takes the whole-database lock and writes the blocks in
 * place of its own. */
int eci_wlog_set_dbimg(eciwlogsync_t *run);
/* Checks an image payload of len bytes against the block size; 0, or -1
 * with 92457 recorded. */
int eci_wlog_image_check_payload(const uint8_t *p, int64_t len, int32_t blksz);

/* ---- Replica client (krc.cpp) -------------------------------------------- */

int eci_kvssv_repcl_sync(eciwlog_t *log, int type, int *answer);

#ifdef __cplusplus
}
#endif

#endif /* ECI_WLOG_H */
