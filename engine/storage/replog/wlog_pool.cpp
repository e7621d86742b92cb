/*
 * wlog_pool.cpp - the memory of a change log's own entries. A busy log
 * records one entry per changed record and frees them all at each sync or
 * clear; taking each from the general heap cost a malloc per change and,
 * once the heap had handed the freed memory back, page faults on every
 * refill. So entries are carved from 64 KiB chunks of the log's own,
 * reused through free lists by slot size while the log holds any, and
 * carved afresh from the first chunk once the log holds none. The chunks
 * stay across clears and syncs, bounded by what the log's entry limit
 * needs at the entry size seen since the last time it was empty.
 *
 * Chunk layout:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  next chunk (in carving order), null at the last
 *        8     8  unused (slots start 16-aligned)
 *       16     .  slots, each a multiple of 16 bytes: an entry (header,
 *                 image) whose le_slot holds the slot's bytes
 *
 * Entries too large for a slot (over kMaxSlot) are allocated alone
 * (eci_wlog_ent_alloc, le_slot 0), as are the entries read from a peer's
 * list frame; wlog_ent_free tells them apart by le_slot.
 *
 * Like the lists, the pool is changed only by the thread holding the
 * memory workspace's transaction.
 */
#include <string.h>

#include "eci_mem.h"
#include "eci_wlog.h"
#include "wlog_int.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kAlign = 16;
constexpr size_t kHead = 16;
constexpr size_t kMaxSlot = 4096;
constexpr size_t kClasses = kMaxSlot / kAlign;

struct chunk {
  chunk *next;
};
static_assert(sizeof(chunk) <= kHead, "slots start after the chunk's header");
static_assert(kMaxSlot <= kChunk - kHead, "a slot fits an empty chunk");

}  // namespace

struct wlogpool {
  chunk *first;   /* chunks in carving order */
  chunk *at;      /* the chunk being carved, null before the first */
  uint8_t *cur, *end; /* what is left of it */
  eciwlogent_t *free[kClasses]; /* freed slots by size / 16 - 1, linked by le_hnext */
  int64_t live;   /* slots handed out and not freed */
  int64_t carved, carved_bytes; /* slots carved since the pool was last empty */
  int32_t chunks;
};

namespace {

uint8_t *slots_of(chunk *c) { return (uint8_t *)c + kHead; }

/* Moves the carving to the next chunk, kept or new. */
bool next_chunk(wlogpool *p) {
  chunk *c = p->at != nullptr ? p->at->next : p->first;
  if (c == nullptr) {
    c = (chunk *)eci_g_memdrv.mem_malloc(kChunk);
    if (c == nullptr) return false;
    c->next = nullptr;
    if (p->at != nullptr) p->at->next = c;
    else p->first = c;
    p->chunks++;
  }
  p->at = c;
  p->cur = slots_of(c);
  p->end = (uint8_t *)c + kChunk;
  return true;
}

/* Every slot is free: carving starts over at the first chunk, and the
 * chunks beyond what max_cnt entries of the mean size seen need go. */
void reset(wlogpool *p, int32_t max_cnt) {
  memset(p->free, 0, sizeof p->free);
  int64_t keep = p->chunks;
  if (p->carved > 0) {
    double need = (double)max_cnt * ((double)p->carved_bytes / (double)p->carved);
    keep = (int64_t)(need / (double)(kChunk - kHead)) + 1;
  }
  chunk **link = &p->first;
  for (int64_t i = 0; *link != nullptr && i < keep; ++i) link = &(*link)->next;
  for (chunk *c = *link, *n; c != nullptr; c = n) {
    n = c->next;
    eci_g_memdrv.mem_free(c);
    p->chunks--;
  }
  *link = nullptr;
  p->at = nullptr;
  p->cur = p->end = nullptr;
  p->carved = p->carved_bytes = 0;
}

}  // namespace

wlogpool *wlog_pool_new(void) {
  auto *p = (wlogpool *)eci_g_memdrv.mem_malloc(sizeof(wlogpool));
  if (p != nullptr) memset(p, 0, sizeof *p);
  return p;
}

void wlog_pool_delete(wlogpool *p) {
  if (p == nullptr) return;
  for (chunk *c = p->first, *n; c != nullptr; c = n) {
    n = c->next;
    eci_g_memdrv.mem_free(c);
  }
  eci_g_memdrv.mem_free(p);
}

int32_t wlog_pool_chunks(const wlogpool *p) { return p != nullptr ? p->chunks : 0; }

eciwlogent_t *wlog_ent_new(eciwlog_t *log, uint32_t len) {
  wlogpool *p = log->wl_pool;
  size_t size = ((sizeof(eciwlogent_t) + (size_t)len + kAlign - 1) / kAlign) * kAlign;
  if (p == nullptr || size > kMaxSlot) return eci_wlog_ent_alloc(len);
  size_t cls = size / kAlign - 1;
  eciwlogent_t *e = p->free[cls];
  if (e != nullptr) {
    p->free[cls] = e->le_hnext;
  } else {
    if ((size_t)(p->end - p->cur) < size && !next_chunk(p)) {
      WLOG_ERR(1, "[WLOG] Out of memory.");
      return nullptr;
    }
    e = (eciwlogent_t *)p->cur;
    p->cur += size;
    p->carved++;
    p->carved_bytes += (int64_t)size;
    /* The next entry most likely takes the next slot of the same size: its
     * lines are fetched now, while the writer goes on with its record,
     * instead of stalling the next change on cold memory. */
    for (size_t off = 0; off < size && off < (size_t)(p->end - p->cur); off += 64)
      __builtin_prefetch(p->cur + off, 1);
  }
  p->live++;
  memset(e, 0, sizeof *e);
  e->le_len = len;
  e->le_slot = (uint32_t)size;
  return e;
}

void wlog_ent_free(eciwlog_t *log, eciwlogent_t *e) {
  if (e == nullptr) return;
  wlogpool *p = log->wl_pool;
  if (e->le_slot == 0) {
    eci_g_memdrv.mem_free(e);
    return;
  }
  size_t cls = e->le_slot / kAlign - 1;
  e->le_hnext = p->free[cls];
  p->free[cls] = e;
  if (--p->live == 0) reset(p, log->wl_max_cnt);
}
