/*
 * Internals of the key-value store service: the per-session record, key
 * fields, the storage thread's messages and the request handlers.
 *
 * Key field (request and reply payloads; numbers big-endian):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       2     header: bit 15 set, the key is text of (header & 0x7FFF)
 *                 bytes (at most 255 used); clear, a big-endian integer of
 *                 (header & 0x7FFF) bytes, 2, 4 or 8
 *   2       n     the key (a range, search mode 2: two keys of n bytes
 *                 each after one header)
 *
 * KDVP record: key field, BE16 value length v, v value bytes.
 * KDVG reply: BE32 total, BE32 returned, BE32 next page, then per record a
 * key field (text keys with bit 15, integer keys their key size), BE16
 * value length and the value.
 * KDVD and KDVP replies: BE32 records deleted or put, BE32 cache usage.
 *
 * A storage request's ticket (one per request handed to the storage
 * thread; the requester and the queued message hold a reference each):
 *
 *   queued --thread takes it [storage_thread]--> running --done--> delivered
 *   queued --requester interrupted [req_sto_thread]--> abandoned: the
 *     thread skips it without touching its buffers ("Session die.")
 *   running --requester interrupted--> the requester waits until done (the
 *     thread is using the requester's buffers), the outcome is dropped
 */
#ifndef CORVANTA_KVSSV_INT_H
#define CORVANTA_KVSSV_INT_H

#include <stdint.h>

#include "eci_kvssv.h"
#include "eci_wlog.h"
#include "sv_wire.h"

namespace kvs {

/* Reply codes of the requests. */
enum : int32_t {
    kTblNotFound = 192703, kQueueFull = 192704, kInterrupt = 192705, kTran = 192706, kDup = 192707,
    kPutErr = 192708, kSizeOver = 192709, kDelErr = 192711, kGetErr = 192712, kSyncErr = 192713,
    kBusy = 192714, kUnsupported = 192715, kKeyType = 192716, kLogDel = 192717, kTranFull = 192718,
    kBadKey = 192719,
};
constexpr int32_t kLimitOver = 121002; /* cache usage above 90 % in a transaction */
constexpr int kUrateMax = 90;
constexpr int32_t kMaxRecords = 200000;
constexpr int kTextMax = 255;

/* A key converted to a table's key type, as the egi_ calls take it. */
struct Key {
    alignas(8) uint8_t b[kTextMax + 1 + 16];
    int32_t len;                 /* bytes used (text: without the NUL) */
    const void *ptr() const { return b; }
};

/* The search condition of KDVG and KDVD. */
struct Cond {
    int op;                      /* 101, 110, 107, 4 or 5 */
    int ksize;                   /* 2, 4, 8, 0 for text keys */
    Key k1, k2;
};

/* 1 when the requests serve tables of this key type (low byte). */
bool key_type_served(int keytype);
/* Converts one key field's bytes (header hdr, n = hdr & 0x7FFF bytes at
 * p) to the key type; false when refused. */
bool set_key_value(int keytype, uint16_t hdr, const uint8_t *p, Key *out);
/* Reads the search mode's key fields from rd into c; false when they are
 * missing, short or refused. */
bool set_select_cond(int mode, int keytype, svwire::Rd &rd, Cond *c);
/* Reads one KDVP record; 0 ok, 1 the key is refused or short (192719),
 * 2 the value runs past the payload. */
int read_put_record(int keytype, svwire::Rd &rd, Key *key, const uint8_t **val, uint16_t *vlen);
/* Writes a stored key (egi_get_key's bytes) as a key field. */
void write_key(svwire::Wr &w, int keytype, const uint8_t *key);
/* The key bytes egi_get_key needs for the type. */
int key_buf_size(int keytype);

}  // namespace kvs

extern "C" {

/* Storage thread message kinds. */
#define KVS_MSG_COMMIT 1
#define KVS_MSG_PUT 2
#define KVS_MSG_DEL 3
#define KVS_MSG_GET 5
#define KVS_MSG_ROLLBACK 6

typedef struct ecikvsticket ecikvsticket_t;

/* One record operation for the storage thread. Every pointer belongs to
 * the requester, which keeps it valid until the ticket is delivered (or
 * abandoned before the thread took it). */
typedef struct ecikvsmsg {
    int32_t kind;                /* KVS_MSG_ */
    eciwks_t *wks;
    const char *table;           /* the whole table name */
    int32_t keytype;
    int32_t fixed;               /* fixed value size, 0 variable */
    int32_t op;                  /* search operator, or the overwrite flag */
    int32_t ksize;
    const kvs::Key *key1, *key2;
    const void *val;
    int32_t vlen;
    svwire::Buf *reply;          /* KDVG: the reply payload */
    int64_t limit;               /* KDVG: largest reply (max_data_size) */
    int32_t count, page;
    ecikvsticket_t *ticket;
} ecikvsmsg_t;

/* The per-connection record. */
typedef struct ecikvsses {
    char rep_name[256];          /* KRSY: workspace name */
    int32_t rep_type;            /* KRSY: the replica's type bits */
    int32_t rep_opt;             /* KRSY: sync option */
    int64_t rep_cnt;             /* KRSY: the replica's change-log count */
    int32_t rep_comp;
    int32_t rep_started;         /* a KRSY was served on this connection */
    int32_t rep_decision;        /* the image step KRSY decided (1 or 2), else 0 */
    eciwlogsync_t *rep_sync;     /* started by KRSY, ended with the connection */
    ecicsdbuf_t *rep_out;        /* the sync's outgoing frame */
    ecikvsticket_t *ticket;      /* storage reply, made at first use */
    svwire::Buf *out;            /* the reply payload under construction */
    ecikvssv_t *sv;              /* the service (its storage thread) */
    ecievent_t *stop;            /* the session's stop event */
} ecikvsses_t;

/* Requests (kvssv_req.cpp). */
int eci_kvssv_dbsv_check_req(ecisvses_t *ses, ecisvreq_t *req);
int eci_kvssv_dbsv_reply(ecisvses_t *ses, ecisvreq_t *req);
void eci_kvssv_dbsv_clean_req(ecikvsses_t *s);

/* Record operations (kvssv_ops.cpp), run by a session or the storage
 * thread; -1 with the error recorded. */
int eci_kvssv_select_value(const ecikvsmsg_t *m);
int eci_kvssv_del_value(const ecikvsmsg_t *m, int in_thread);
int eci_kvssv_put_value(const ecikvsmsg_t *m, int replica, int in_thread);
int eci_kvssv_commit_tran(eciwks_t *wks);

/* Storage thread (kvssv_sto.cpp). */
/* One storage thread per process: a second service started while one
 * runs gets none (its storage requests are refused). */
int eci_kvssv_dbsv_thread_start(ecikvssv_t *sv);
void eci_kvssv_dbsv_thread_stop(ecikvssv_t *sv);
/* Hands m to the storage thread and waits for its outcome; the result, or
 * -1 with the error recorded. */
int eci_kvssv_req_sto_thread(ecikvsses_t *s, ecikvsmsg_t *m, int *urate);
void eci_kvssv_ticket_release(ecikvsticket_t *t);
/* Messages waiting in the queue (-1 without a thread); for tests. */
int eci_kvssv_dbsv_queue_count(ecikvssv_t *sv);

/* Replication server (kvssv_rep.cpp). */
int eci_kvssv_repsv_start(ecikvssv_t *sv);
int eci_kvssv_repsv_stop(ecikvssv_t *sv);
int eci_kvssv_repsv_check_req(ecisvses_t *ses, ecisvreq_t *req);
int eci_kvssv_repsv_reply(ecisvses_t *ses, ecisvreq_t *req);
int eci_kvssv_repsv_clean_req(ecikvsses_t *s);

/* Workspaces (kvssv_wks.cpp). */
int eci_kvssv_prepare_wks(ecikvswks_t *kw);
void eci_kvssv_free_wks(ecikvswks_t *kw);

}  // extern "C"

#define KVS_ERR(code, fmt, ...) \
    (eci_error_set(__FILE__, __LINE__, (code), 0, (fmt), nullptr, 0 __VA_OPT__(, ) __VA_ARGS__), -1)

#endif /* CORVANTA_KVSSV_INT_H */
