/*
 * wlog_int.h - what the change log's files share: error reporting and the
 * decoded header of an entry image.
 */
#ifndef CORVANTA_STORAGE_WLOG_INT_H
#define CORVANTA_STORAGE_WLOG_INT_H

#include <string.h>

#include "eci_error.h"
#include "eci_wlog.h"

/* Records code with a formatted message and evaluates to -1. */
#define WLOG_ERR(code, fmt, ...) \
  (eci_error_set(nullptr, 0, (code), 0, (fmt), nullptr, 0 __VA_OPT__(, ) __VA_ARGS__), -1)

struct wlogimg_t {
  uint16_t cmd, namelen, keycols, keylen, keytype;
  uint32_t datalen;
};

inline wlogimg_t wlog_img_hdr(const uint8_t *img) {
  wlogimg_t h;
  memcpy(&h.cmd, img + 2, 2);
  memcpy(&h.namelen, img + 4, 2);
  memcpy(&h.keycols, img + 6, 2);
  memcpy(&h.keylen, img + 8, 2);
  memcpy(&h.keytype, img + 10, 2);
  memcpy(&h.datalen, img + 12, 4);
  return h;
}

inline const char *wlog_img_name(const uint8_t *img) { return (const char *)img + ECI_WLOG_IMG_HDR; }

/* The same record: equal hashes, equal name and key bytes. */
inline bool wlog_same(const eciwlogent_t *a, const eciwlogent_t *b) {
  if (a->le_hash != b->le_hash) return false;
  wlogimg_t ha = wlog_img_hdr(a->le_img), hb = wlog_img_hdr(b->le_img);
  uint32_t n = (uint32_t)ha.namelen + ha.keylen;
  return ha.namelen == hb.namelen && ha.keylen == hb.keylen &&
         memcmp(a->le_img + ECI_WLOG_IMG_HDR, b->le_img + ECI_WLOG_IMG_HDR, n) == 0;
}

/* 1 when code is anywhere on the calling thread's error stack. */
inline int wlog_has_code(int code) {
  const ecieinf_t *first = eci_error_get_stack(), *last = eci_error_get_last_einf();
  if (first == nullptr || last == nullptr) return 0;
  for (const ecieinf_t *e = first; e <= last; ++e)
    if (e->code == code) return 1;
  return 0;
}

struct wlogpool;

/* The log's entry pool (wlog_pool.cpp). wlog_ent_new gives an entry with
 * a zeroed header and le_len set, from the pool when it fits a slot;
 * wlog_ent_free takes back any entry of the log, pooled or allocated
 * alone. */
wlogpool *wlog_pool_new(void);
void wlog_pool_delete(wlogpool *p);
eciwlogent_t *wlog_ent_new(eciwlog_t *log, uint32_t len);
void wlog_ent_free(eciwlog_t *log, eciwlogent_t *e);
/* Chunks the pool holds (tests). */
int32_t wlog_pool_chunks(const wlogpool *p);

/* Array helpers (wlog.cpp). */
int wlog_arr_push(eciwlogarr_t *a, eciwlogent_t *e);
void wlog_arr_free(eciwlogarr_t *a);

/* Merges e into the hash table; when the same record is there, the newer
 * time wins and on equal times e wins when new_wins is set. The loser is
 * freed. Returns 1 when e was kept, 0 when it was dropped. */
int wlog_merge(eciwlog_t *log, eciwlogent_t *e, bool new_wins);
/* Frees every committed entry and empties the hash table. */
void wlog_free_committed(eciwlog_t *log);
/* 1 when the index name is one of the omitted tables. */
int wlog_omitted(const eciwlog_t *log, const char *name);

/* Writes one entry into w without logging it (wlog_sync.cpp). */
int wlog_apply(eciwks_t *w, const eciwlogent_t *e);

/* Storage write-back of replication type 2 (wlog_store.cpp): writes the
 * storage list's entries not yet stored; moves the committed entries into
 * the storage list; frees the storage list's entries; the close's write
 * of what remains and the release of the storage workspace. */
int wlog_store_write(eciwlog_t *log);
int wlog_store_take_committed(eciwlog_t *log);
void wlog_store_free_list(eciwlog_t *log);
int wlog_store_close(eciwlog_t *log);

#endif
