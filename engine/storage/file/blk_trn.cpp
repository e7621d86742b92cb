/*
 * blk_trn.cpp - the journal file beside a data file (storage area 1): the
 * transaction file of one running transaction, or the write-ahead log of
 * many. Block 0 is the block-file header with the transaction section
 * (blk_bm_hdr.cpp); then page images, item blocks and commit blocks
 * (blk_trnrec.cpp).
 *
 * Transaction file:
 *
 *   ABSENT/EMPTY --eci_bm_trn_create--> READY     header only, bcnt 0
 *   READY --page images (eci_bm_write), eci_bm_trn_write_commit,
 *           header with tstat 'W' (eci_bm_trn_write_header)--> PREPARED
 *   PREPARED --eci_bm_trn_drop, truncate or no CHECK_PREV--> EMPTY (0 bytes)
 *   PREPARED --eci_bm_trn_drop, CHECK_PREV--> ABSENT, the journal renamed to
 *                                             the previous transaction file
 *   READY --eci_bm_trn_drop, CHECK_PREV--> READY, closed (no commit to keep)
 *   any --eci_bm_trn_drop_raw--> MARKED (part state bit 0 on disk)
 *
 * WAL:
 *
 *   ABSENT/EMPTY --eci_bm_trn_create--> COMMITTED  header only, no commit
 *   COMMITTED --page images, eci_bm_trn_write_commit, header--> COMMITTED
 *   COMMITTED --rollback or crash--> COMMITTED + TAIL  (blocks behind bcnt)
 *   COMMITTED + TAIL --eci_bm_trn_wal_cut (also inside create)--> COMMITTED
 *   COMMITTED --check-point, eci_bm_trn_drop(truncate)--> EMPTY
 *
 * Invariant after create and after every commit written here: the journal
 * is exactly bcnt + 1 blocks long, so the block number of every record
 * equals the bcnt right after it was written, and page images placed at
 * bcnt + 1 upward never land on a committed record.
 *
 * Writes, truncations and flushes that fail mark the area failed (sticky):
 * the journal's contents are then unknown and every later write or flush
 * of it is refused until the database is closed and recovered.
 */
#include <string.h>

#include "blk_bm_int.h"
#include "eci_bmtrn.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_map.h"
#include "eci_mem.h"

namespace {

constexpr int kTrn = ECI_BM_AREA_TRN;

int trn_error(int code, const char *fmt, long long a = 0, long long b = 0) {
  eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, a, b);
  return -1;
}

bool check_bm(const ecibm_t *bm) {
  if (bm != nullptr && bm->bm_par != nullptr) return true;
  trn_error(ECI_TRN_E_ARG, "[TRN] block manager missing.");
  return false;
}

bool check_open(const ecibm_t *bm) {
  if (!check_bm(bm)) return false;
  if (bm->bm_io[kTrn] != nullptr) return true;
  trn_error(ECI_TRN_E_ARG, "[TRN] journal not open.");
  return false;
}

int drv_of(const ecibm_t *bm) { return bm->bm_par->wp_drvno; }

int32_t blksz_of(const ecibm_t *bm) { return bm->bm_par->io.ip_blksz; }

/* bm_trn_len's state bits: below them the count of trust changes. */
constexpr uint64_t kLenBits = (1ull << 40) - 1;
constexpr uint64_t kUntrusted = 0;
constexpr uint64_t kUnknown = 1;

uint64_t len_word(const ecibm_t *bm) { return __atomic_load_n(&bm->bm_trn_len, __ATOMIC_ACQUIRE); }

/* Replaces word w by w's trust count with state s; false when the word
 * changed meanwhile (the caller looks again). */
bool len_replace(ecibm_t *bm, uint64_t w, uint64_t s) {
  return __atomic_compare_exchange_n(&bm->bm_trn_len, &w, (w & ~kLenBits) | s, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* The journal's length: remembered while trusted, else asked of the file.
 * A length asked while trusted is remembered for the same spell of trust
 * only: the word it replaces carries the spell's count. */
int64_t file_size(ecibm_t *bm) {
  const uint64_t w = len_word(bm);
  const uint64_t s = w & kLenBits;
  if (s > kUnknown) return (int64_t)(s - 2);
  int64_t size = eci_io_size(bm->bm_io[kTrn], bm->bm_res);
  if (s == kUnknown && size >= 0) len_replace(bm, w, (uint64_t)size + 2);
  return size;
}

/* Resets the transaction area in memory: what an empty journal holds. */
void reset_area(ecibm_t *bm) {
  bm->bm_cnt[kTrn].bcnt = 0;
  bm->bm_cnt[kTrn].fcnt = 0;
  bm->bm_cnt[kTrn].flst = 0;
  bm->bm_ucnt[kTrn] = 0;
  memset(&bm->bm_trn, 0, sizeof bm->bm_trn);
  memset(&bm->bm_trn_before, 0, sizeof bm->bm_trn_before);
  bm->bm_trn_before_ok = 0;
}

int flush(ecibm_t *bm) {
  if (eci_bm_sync(bm, kTrn) != 0) {
    bm_mark_failed(bm, kTrn, ECI_TRN_E_FLUSH);
    return trn_error(ECI_TRN_E_FLUSH, "[TRN] journal not flushed.");
  }
  return 0;
}

int truncate_to(ecibm_t *bm, int64_t len) {
  if (bm_refuse_failed(bm, kTrn)) return -1;
  bm->bm_wseq++;
  if (eci_io_truncate(bm->bm_io[kTrn], len, bm->bm_res) != 0) {
    bm_trn_len_forget(bm, kTrn);
    bm_mark_failed(bm, kTrn, ECI_BM_E_WRITE);
    return trn_error(ECI_BM_E_WRITE, "[TRN] journal not truncated.(%lld bytes)", len);
  }
  bm_trn_len_cut(bm, kTrn, len);
  bm_trn_truncated(bm, kTrn);
  return 0;
}

int clear_map_if_open(ecibm_t *bm) {
  return bm->bm_map != nullptr ? eci_map_clear(bm->bm_map) : 0;
}

/* Blocks of records a commit writes at once at most. */
constexpr int32_t kRunBlocks = 8;

/* The place of block idx of the journal as records name it. Offsets in
 * records are 32-bit, so a block that would end past 4 GiB is refused,
 * never wrapped. */
int place_at(ecibm_t *bm, uint32_t idx, uint32_t *off, uint32_t *len) {
  int32_t blksz = blksz_of(bm);
  int64_t end = ((int64_t)idx + 1) * blksz;
  if (end > ECI_TRN_MAX_BYTES)
    return trn_error(ECI_TRN_E_APPEND, "[TRN] journal would pass 4 GiB.(block %lld)", (long long)idx);
  if (off != nullptr) *off = (uint32_t)(idx * (int64_t)blksz);
  if (len != nullptr) *len = (uint32_t)blksz;
  return 0;
}

/* Writes one block at index idx of the journal (place_at's limit). */
int write_at(ecibm_t *bm, const void *block, uint32_t idx, uint32_t *off, uint32_t *len) {
  if (place_at(bm, idx, nullptr, nullptr) != 0) return -1;
  if (eci_bm_write(bm, kTrn, idx, block) != 0)
    return trn_error(ECI_TRN_E_APPEND, "[TRN] journal append failed.(block %lld)", (long long)idx);
  return place_at(bm, idx, off, len);
}

/* Where the next block goes: file size / block size, so a partly written
 * last block is overwritten. A journal shorter than its header has no
 * place for records (20025). */
int tail_index(ecibm_t *bm, uint32_t *idx) {
  int64_t size = file_size(bm);
  int32_t blksz = blksz_of(bm);
  if (size < blksz)
    return trn_error(ECI_TRN_E_SIZE, "[TRN] journal size unusable.(%lld bytes)", size);
  if (size / blksz > (int64_t)UINT32_MAX)
    return trn_error(ECI_TRN_E_APPEND, "[TRN] journal would pass 4 GiB.(%lld bytes)", size);
  *idx = (uint32_t)(size / blksz);
  return 0;
}

/* A record position read from a header or a back link: one whole block,
 * past the header, at a block boundary. */
bool record_pos_ok(const ecitrnpos_t *p, int32_t blksz) {
  return p->tp_sz == (uint32_t)blksz && p->tp_pos >= (uint32_t)blksz &&
         p->tp_pos % (uint32_t)blksz == 0;
}

/* Opens the journal when it exists; 1 opened (or already open), 0 absent. */
int open_if_exists(ecibm_t *bm) {
  if (bm->bm_io[kTrn] != nullptr) return 1;
  char path[BM_PATH_MAX];
  if (eci_bm_int_create_path(bm, kTrn, path, sizeof path) != 0) return -1;
  if (!eci_io_exists(drv_of(bm), path, bm->bm_res)) return 0;
  return eci_bm_int_open_file(bm, kTrn, 0) == 0 ? 1 : -1;
}

/* The directory part of a path ("" for none), for flushing a rename. */
void dir_of(const char *path, char *out, size_t size) {
  const char *slash = strrchr(path, '/');
  size_t n = slash == nullptr ? 0 : (slash == path ? 1 : (size_t)(slash - path));
  if (n >= size) n = 0;
  memcpy(out, path, n);
  out[n] = '\0';
}

/* 1 when the journal's header on disk records a written commit, 0 when it
 * records none. A header that cannot be read counts as recording one, so
 * warm restart gets to judge the file. */
int holds_commit(ecibm_t *bm) {
  uint8_t *block = bm_alloc_block(blksz_of(bm));
  if (block == nullptr) return -1;
  int rc = 1;
  if (eci_io_read(bm->bm_io[kTrn], 0, block, bm->bm_res) == 0 &&
      memcmp(block, ECI_BM_MAGIC, 4) == 0) {
    ecibmtrn_t sect;
    eci_bm_trn_sect_decode(&sect, block + ECI_BMH_TRN_SECT);
    rc = sect.tr_ccnt != 0 && sect.tr_tstat == ECI_TRN_TSTAT_WRITTEN ? 1 : 0;
  }
  bm_free_block(block);
  return rc;
}

/* Closes the journal and keeps it as the previous transaction file. Only a
 * journal that holds a written commit replaces the previous file: a begin
 * followed by a rollback, or a commit that changed nothing, leaves a
 * journal without one, and putting that in its place would take away the
 * last applied transaction that warm restart compares the data file with. */
int keep_as_prev(ecibm_t *bm) {
  int64_t size = file_size(bm);
  if (size < 0) return trn_error(ECI_TRN_E_SIZE, "[TRN] journal size unusable.");
  int keep = size < blksz_of(bm) ? 0 : holds_commit(bm);
  if (keep < 0) return -1;
  if (eci_bm_int_close_file(bm, kTrn) != 0) return -1;
  if (!keep) return 0;
  char path[BM_PATH_MAX], prev[BM_PATH_MAX], dir[BM_PATH_MAX];
  if (eci_bm_int_create_path(bm, kTrn, path, sizeof path) != 0 ||
      eci_bm_int_create_prev_path(bm, prev, sizeof prev) != 0)
    return -1;
  int drv = drv_of(bm);
  if (eci_io_exists_remove_d(drv, prev) < 0) return -1;
  bm->bm_wseq++;
  if (eci_io_rename(drv, path, prev, bm->bm_res) != 0) return -1;
  dir_of(path, dir, sizeof dir);
  return eci_io_dir_sync(drv, dir, bm->bm_res);
}

}  // namespace

void bm_trn_len_wrote(ecibm_t *bm, int area, int64_t end) {
  if (area != kTrn) return;
  for (;;) {
    const uint64_t w = len_word(bm);
    const uint64_t s = w & kLenBits;
    if (s <= kUnknown || (uint64_t)end + 2 <= s || len_replace(bm, w, (uint64_t)end + 2)) return;
  }
}

void bm_trn_len_cut(ecibm_t *bm, int area, int64_t len) {
  if (area != kTrn) return;
  for (;;) {
    const uint64_t w = len_word(bm);
    if ((w & kLenBits) == kUntrusted || len_replace(bm, w, (uint64_t)len + 2)) return;
  }
}

uint64_t bm_trn_len_word(const ecibm_t *bm) { return len_word(bm); }

int64_t bm_trn_len_known(const ecibm_t *bm) {
  const uint64_t s = len_word(bm) & kLenBits;
  return s > kUnknown ? (int64_t)(s - 2) : -1;
}

void bm_trn_len_seen(ecibm_t *bm, uint64_t before, int64_t len) {
  if (len >= 0 && (before & kLenBits) == kUnknown) len_replace(bm, before, (uint64_t)len + 2);
}

void bm_trn_len_forget(ecibm_t *bm, int area) {
  if (area != kTrn) return;
  for (;;) {
    const uint64_t w = len_word(bm);
    if ((w & kLenBits) <= kUnknown || len_replace(bm, w, kUnknown)) return;
  }
}

extern "C" void eci_bm_trn_len_trust(ecibm_t *bm, int on) {
  if (bm == nullptr) return;
  /* A device's size is not its file length; it is always asked. */
  if (bm->bm_par != nullptr && bm->bm_par->io.ip_stype == ECI_IO_STYPE_DEVICE) on = 0;
  uint64_t w = len_word(bm);
  for (;;) {
    const uint64_t next = ((w & ~kLenBits) + kLenBits + 1) | (on ? kUnknown : kUntrusted);
    if (__atomic_compare_exchange_n(&bm->bm_trn_len, &w, next, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return;
  }
}

namespace {

/* The WAL cut of eci_bm_trn_wal_cut for a WAL of size bytes whose header
 * has just been read. */
int cut_after_header(ecibm_t *bm, int64_t size) {
  int64_t keep = ((int64_t)bm->bm_cnt[kTrn].bcnt + 1) * blksz_of(bm);
  if (size <= keep) return 0;
  return truncate_to(bm, keep) == 0 ? 1 : -1;
}

}  // namespace

extern "C" int eci_bm_trn_create(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  int opened = open_if_exists(bm);
  if (opened < 0) return -1;
  if (opened == 1) {
    int64_t size = file_size(bm);
    if (size < 0) return trn_error(ECI_TRN_E_SIZE, "[TRN] journal size unusable.");
    if (size >= blksz_of(bm)) {
      if (eci_bm_int_read_header(bm, kTrn) != 0) return -1;
      /* The header and size just read are the cut's; a begin reads the
       * WAL header once, not twice. */
      if (eci_bm_is_wal(bm)) return cut_after_header(bm, size) < 0 ? -1 : 0;
    }
    /* A journal shorter than its header was cut short while being set up
     * and holds nothing to keep, in either mode. */
    if (size > 0 && eci_bm_trn_drop(bm, 1) != 0) return -1;
  } else if (eci_bm_int_create_file(bm, kTrn) != 0) {
    return -1;
  }
  /* An opened database has not read a journal header yet, so its journal
   * part number may still be unset. */
  bm->bm_part[kTrn] = 1;
  bm->bm_pstat[kTrn] = 0;
  reset_area(bm);
  if (eci_bm_int_write_header(bm, kTrn) != 0) return -1;
  return clear_map_if_open(bm);
}

extern "C" int eci_bm_trn_open(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  if (eci_bm_int_close_file(bm, kTrn) != 0) return -1;
  if (eci_bm_int_open_file(bm, kTrn, 0) != 0) return -1;
  return eci_bm_int_read_header(bm, kTrn);
}

extern "C" int eci_bm_trn_open_prev(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  char prev[BM_PATH_MAX];
  if (eci_bm_int_create_prev_path(bm, prev, sizeof prev) != 0) return -1;
  if (!eci_io_exists(drv_of(bm), prev, bm->bm_res)) return 0;
  if (eci_bm_int_close_file(bm, kTrn) != 0) return -1;
  bm->bm_wseq++;
  bm_trn_len_forget(bm, kTrn);
  bm_set_io(bm, kTrn, eci_io_open(drv_of(bm), prev, &bm->bm_par->io, kTrn, bm->bm_res));
  if (bm->bm_io[kTrn] == nullptr) return -1;
  if (eci_bm_int_read_header(bm, kTrn) != 0) {
    eci_bm_int_close_file(bm, kTrn);
    return -1;
  }
  return 1;
}

extern "C" int eci_bm_trn_close_prev(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  return eci_bm_int_close_file(bm, kTrn);
}

extern "C" int eci_bm_trn_exist(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  char path[BM_PATH_MAX];
  if (eci_bm_int_create_path(bm, kTrn, path, sizeof path) != 0) return -1;
  int drv = drv_of(bm);
  if (!eci_io_exists(drv, path, bm->bm_res)) return 0;
  eciio_t *io = eci_io_open(drv, path, &bm->bm_par->io, kTrn, bm->bm_res);
  if (io == nullptr) return -1;
  int64_t size = eci_io_size(io, bm->bm_res);
  int rc = eci_io_close(io, bm->bm_res);
  if (size < 0 || rc != 0) return -1;
  return size > 0 ? 1 : 0;
}

extern "C" int eci_bm_trn_append(ecibm_t *bm, const void *block, uint32_t *off, uint32_t *len) {
  if (!check_open(bm)) return -1;
  if (block == nullptr) return trn_error(ECI_TRN_E_ARG, "[TRN] block to append missing.");
  uint32_t idx;
  if (tail_index(bm, &idx) != 0) return -1;
  return write_at(bm, block, idx, off, len);
}

extern "C" int eci_bm_trn_read(ecibm_t *bm, void *block, uint32_t off, uint32_t len) {
  if (!check_open(bm)) return -1;
  int32_t blksz = blksz_of(bm);
  if (block == nullptr || len < (uint32_t)blksz)
    return trn_error(ECI_TRN_E_READ, "[TRN] journal read buffer missing or short.(%lld < %lld)", len,
                     blksz);
  if (eci_bm_read(bm, kTrn, off / (uint32_t)blksz, block) != 0)
    return trn_error(ECI_TRN_E_READ, "[TRN] journal record not read.(offset %lld)", off);
  return 0;
}

extern "C" int64_t eci_bm_trn_size(ecibm_t *bm) {
  if (!check_open(bm)) return -1;
  return file_size(bm);
}

extern "C" int eci_bm_trn_drop(ecibm_t *bm, int truncate) {
  if (!check_bm(bm)) return -1;
  reset_area(bm);
  int opened = open_if_exists(bm);
  if (opened < 0) return -1;
  if (eci_bm_is_chk_prev(bm) && !truncate) return opened == 1 ? keep_as_prev(bm) : 0;
  if (opened == 1) {
    if (truncate_to(bm, 0) != 0) return -1;
    if (flush(bm) != 0) return -1;
  }
  return clear_map_if_open(bm);
}

extern "C" int eci_bm_trn_drop_raw(ecibm_t *bm) {
  if (!check_open(bm)) return -1;
  bm->bm_pstat[kTrn] |= ECI_BM_PSTAT_MARK;
  return eci_bm_trn_write_header(bm);
}

extern "C" int eci_bm_trn_write_header(ecibm_t *bm) {
  if (!check_open(bm)) return -1;
  if (eci_bm_int_write_header(bm, kTrn) != 0)
    return trn_error(ECI_BM_E_WRITE, "[TRN] journal header not written.");
  return flush(bm);
}

extern "C" int eci_bm_trn_remove_prev_file(ecibm_t *bm, char *buf, int size) {
  if (!check_bm(bm)) return -1;
  if (!eci_bm_is_chk_prev(bm)) return 0;
  if (buf == nullptr || size <= 0)
    return trn_error(ECI_TRN_E_ARG, "[TRN] path buffer missing.(%lld)", size);
  if (eci_bm_int_create_prev_path(bm, buf, size) != 0) return -1;
  return eci_io_exists_remove_d(drv_of(bm), buf) < 0 ? -1 : 0;
}

extern "C" int eci_bm_trn_wal_open(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  if (bm->bm_map == nullptr) {
    bm->bm_map = eci_map_open(bm);
    if (bm->bm_map == nullptr) return trn_error(ECI_TRN_E_MAP_OPEN, "[TRN] WAL map not opened.");
  }
  return eci_bm_trn_create(bm);
}

extern "C" int eci_bm_trn_wal_check(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  int opened = open_if_exists(bm);
  const int64_t size = opened == 1 ? file_size(bm) : -1;
  /* A reader's check may run while a writer of this process, between its
   * own check and its begin, reads what its check saw; nothing changed the
   * WAL meanwhile (the writer holds the reserved lock), and an unchanged
   * value is left unwritten. */
  const int64_t seen = size < 0 ? -1 : size;
  if (bm->bm_trn_seen != seen) bm->bm_trn_seen = seen;
  if (opened < 0) return -1;
  bool commits = false;
  if (opened == 1) {
    if (size < 0) return trn_error(ECI_TRN_E_SIZE, "[TRN] WAL size unusable.");
    /* Shorter than its header: cut short while being set up, no commit. */
    if (size >= blksz_of(bm)) {
      if (eci_bm_int_read_header(bm, kTrn) != 0) return -1;
      commits = bm->bm_trn.tr_ccnt != 0;
    }
  }
  /* The map after the header: the header names the map's length after the
   * newest commit, and while it is the mapped length the map's size need
   * not be asked. The caller's lock keeps both files still meanwhile. */
  if (bm->bm_map == nullptr) {
    bm->bm_map = eci_map_open(bm);
    if (bm->bm_map == nullptr) return trn_error(ECI_TRN_E_MAP_OPEN, "[TRN] WAL map not opened.");
  } else if ((commits ? eci_map_read_known(bm->bm_map, bm->bm_trn.tr_map_size)
                      : eci_map_read(bm->bm_map)) != 0) {
    return trn_error(ECI_TRN_E_MAP_READ, "[TRN] WAL map not re-read.");
  }
  ecimapinfo_t info;
  int has_map = eci_map_info(bm->bm_map, &info);
  if (has_map < 0) return -1;
  if (!commits) {
    if (has_map == 1 && eci_map_clear(bm->bm_map) != 0) return -1;
    return 0;
  }
  if (has_map == 0)
    return trn_error(ECI_TRN_E_MAP_EMPTY, "[TRN] WAL counts commits but the map is empty.(%lld)",
                     bm->bm_trn.tr_ccnt);
  if (info.mi_crc != bm->bm_trn.tr_map_crc || info.mi_maplen != bm->bm_trn.tr_map_size)
    return trn_error(ECI_TRN_E_MAP_DIFF,
                     "[TRN] WAL map disagrees with the WAL header.(crc %08llx size %lld)",
                     (long long)info.mi_crc, (long long)info.mi_maplen);
  return 1;
}

extern "C" int eci_bm_trn_wal_resume(ecibm_t *bm) {
  if (!check_bm(bm)) return -1;
  if (!eci_bm_is_wal(bm)) return trn_error(ECI_TRN_E_ARG, "[TRN] only a WAL is resumed.");
  /* A WAL that the check found missing or shorter than its header is set
   * up afresh, which needs the full path. */
  if (bm->bm_io[kTrn] == nullptr || bm->bm_map == nullptr || bm->bm_trn_seen < blksz_of(bm))
    return eci_bm_trn_wal_open(bm);
  return cut_after_header(bm, bm->bm_trn_seen) < 0 ? -1 : 0;
}

extern "C" int eci_bm_trn_wal_cut(ecibm_t *bm) {
  if (!check_open(bm)) return -1;
  if (!eci_bm_is_wal(bm)) return trn_error(ECI_TRN_E_ARG, "[TRN] only a WAL is cut.");
  int64_t size = file_size(bm);
  if (size < 0) return trn_error(ECI_TRN_E_SIZE, "[TRN] WAL size unusable.");
  if (size < blksz_of(bm)) return 0;
  if (eci_bm_int_read_header(bm, kTrn) != 0) return -1;
  return cut_after_header(bm, size);
}

extern "C" int eci_bm_trn_write_commit(ecibm_t *bm, const ecitrnimg_t *img, const ecitrnent_t *ent,
                                       int32_t count, ecitrnpos_t *out) {
  return eci_bm_trn_write_commit_after(bm, 0, 0, nullptr, img, ent, count, out);
}

namespace {

/* The records of one commit after its held images; with seal, the commit
 * block is sealed and nothing is flushed (the header write that follows
 * flushes for both); without, the records are flushed here. */
int write_commit(ecibm_t *bm, uint32_t first_img, uint32_t nimg, const void *images,
                 const ecitrnimg_t *img, const ecitrnent_t *ent, int32_t count,
                 const uint32_t *seal_value, ecitrnpos_t *out) {
  if (!check_open(bm)) return -1;
  if (img == nullptr || out == nullptr || count < 0 || img->ti_icnt != count ||
      (count > 0 && ent == nullptr) || (nimg > 0 && (images == nullptr || first_img == 0)))
    return trn_error(ECI_TRN_E_ARG, "[TRN] commit image or entries missing.(%lld entries)", count);
  int32_t blksz = blksz_of(bm);
  int crc = eci_bm_is_chk_crc(bm);
  int32_t per = ECI_TRN_ITEMS_PER_BLOCK(blksz);
  uint32_t idx;
  if (tail_index(bm, &idx) != 0) return -1;
  /* Never below bcnt + 1: the journal's own page images lie up to bcnt. */
  if (idx <= bm->bm_cnt[kTrn].bcnt) idx = bm->bm_cnt[kTrn].bcnt + 1;
  /* Images not yet written go out with the records when the records start
   * right behind them; else they are written on their own first, as the
   * write-back would have. */
  uint32_t lead = 0;
  if (nimg > 0) {
    if (first_img <= UINT32_MAX - nimg && first_img + nimg == idx && nimg <= (uint32_t)kRunBlocks * 2) {
      lead = nimg;
    } else if (eci_bm_write_run(bm, kTrn, first_img, nimg, images) != 0) {
      return trn_error(ECI_TRN_E_APPEND, "[TRN] journal append failed.(blocks %lld to %lld)",
                       (long long)first_img, (long long)first_img + nimg - 1);
    }
  }

  /* The item blocks and the commit block go out in one write when they
   * fit the run buffer (a small commit's always do): nothing is flushed
   * between them, so one write promises what several did. */
  const int32_t items = (count + per - 1) / per;
  /* Near the 4 GiB end the blocks go one by one, so that what fits is
   * written before the first that does not is refused. */
  const int32_t run = items + 1 <= kRunBlocks &&
                              ((int64_t)idx + items + 1) * blksz <= ECI_TRN_MAX_BYTES
                          ? items + 1
                          : 1;
  if (run == 1 && lead > 0) {
    if (eci_bm_write_run(bm, kTrn, first_img, lead, images) != 0)
      return trn_error(ECI_TRN_E_APPEND, "[TRN] journal append failed.(blocks %lld to %lld)",
                       (long long)first_img, (long long)first_img + lead - 1);
    lead = 0;
  }
  uint8_t *whole = bm_alloc_block(blksz * (run + (int32_t)lead));
  if (whole == nullptr) return -1;
  if (lead > 0) memcpy(whole, images, (size_t)lead * (size_t)blksz);
  uint8_t *buf = whole + (size_t)lead * (size_t)blksz;
  const uint32_t first = idx;
  ecitrnpos_t back = {0, 0, 0};
  bool have_back = false;
  int rc = 0;
  for (int32_t k = 0; k < count && rc == 0; k += per, idx++) {
    int32_t n = count - k < per ? count - k : per;
    uint8_t *block = run > 1 ? buf + (size_t)(idx - first) * (size_t)blksz : buf;
    rc = eci_trnrec_item_encode(block, blksz, have_back ? &back : nullptr, idx, ent + k, n, crc);
    if (rc == 0) {
      if (run > 1)
        rc = place_at(bm, idx, &back.tp_pos, &back.tp_sz);
      else
        rc = write_at(bm, block, idx, &back.tp_pos, &back.tp_sz);
    }
    if (rc == 0) {
      back.tp_bno = idx;
      if (run == 1) bm->bm_cnt[kTrn].bcnt = idx;
      have_back = true;
    }
  }
  ecitrnpos_t pos = {0, 0, idx};
  uint8_t *cblock = run > 1 ? buf + (size_t)(idx - first) * (size_t)blksz : buf;
  if (rc == 0) rc = eci_trnrec_commit_encode(cblock, blksz, have_back ? &back : nullptr, idx, img, crc);
  if (rc == 0 && seal_value != nullptr) rc = eci_trnrec_commit_seal_put(cblock, blksz, *seal_value, crc);
  if (rc == 0) {
    if (run > 1) {
      rc = place_at(bm, idx, &pos.tp_pos, &pos.tp_sz);
      if (rc == 0 &&
          eci_bm_write_run(bm, kTrn, first - lead, (uint32_t)run + lead, whole) != 0)
        rc = trn_error(ECI_TRN_E_APPEND, "[TRN] journal append failed.(blocks %lld to %lld)",
                       (long long)(first - lead), (long long)idx);
    } else {
      rc = write_at(bm, cblock, idx, &pos.tp_pos, &pos.tp_sz);
    }
  }
  bm_free_block(whole);
  if (rc != 0) return -1;
  bm->bm_cnt[kTrn].bcnt = idx;
  /* A sealed commit shares the header's flush only while every block it
   * wrote reads after a power loss as written or as nothing: a block
   * written over (bm_trn_rewritten) may show its older bytes, which warm
   * restart could not tell from damage. Such a commit's records go out
   * under a flush of their own first. */
  if ((seal_value == nullptr || bm->bm_trn_rewritten) && flush(bm) != 0) return -1;
  bm->bm_trn.tr_pos = pos.tp_pos;
  bm->bm_trn.tr_sz = pos.tp_sz;
  bm->bm_trn.tr_bno = pos.tp_bno;
  bm->bm_trn.tr_tstat = ECI_TRN_TSTAT_WRITTEN;
  *out = pos;
  return 0;
}

}  // namespace

extern "C" int eci_bm_trn_write_commit_after(ecibm_t *bm, uint32_t first_img, uint32_t nimg,
                                             const void *images, const ecitrnimg_t *img,
                                             const ecitrnent_t *ent, int32_t count,
                                             ecitrnpos_t *out) {
  return write_commit(bm, first_img, nimg, images, img, ent, count, nullptr, out);
}

extern "C" int eci_bm_trn_write_commit_sealed(ecibm_t *bm, uint32_t first_img, uint32_t nimg,
                                              const void *images, const ecitrnimg_t *img,
                                              const ecitrnent_t *ent, int32_t count, uint32_t seal,
                                              ecitrnpos_t *out) {
  return write_commit(bm, first_img, nimg, images, img, ent, count, &seal, out);
}

extern "C" int eci_bm_trn_read_seal(ecibm_t *bm, const ecitrnpos_t *pos, uint32_t *seal) {
  if (!check_open(bm)) return -1;
  if (pos == nullptr) return trn_error(ECI_TRN_E_ARG, "[TRN] commit position missing.");
  int32_t blksz = blksz_of(bm);
  if (!record_pos_ok(pos, blksz))
    return trn_error(ECI_TRN_E_READ, "[TRN] commit position invalid.(offset %lld length %lld)",
                     pos->tp_pos, pos->tp_sz);
  uint8_t *block = bm_alloc_block(blksz);
  if (block == nullptr) return -1;
  int rc = eci_bm_trn_read(bm, block, pos->tp_pos, pos->tp_sz) != 0
               ? -1
               : eci_trnrec_commit_seal_get(block, blksz, seal);
  bm_free_block(block);
  return rc;
}

namespace {

/* A journal block read for the commit reader; *io_error set when the file
 * itself could not be read (as opposed to a block that reads but is not
 * what it should be). */
int read_rec(ecibm_t *bm, void *block, uint32_t off, uint32_t len, int *io_error) {
  if (eci_bm_trn_read(bm, block, off, len) == 0) return 0;
  if (io_error != nullptr) *io_error = 1;
  return -1;
}

}  // namespace

extern "C" int32_t eci_bm_trn_read_commit(ecibm_t *bm, const ecitrnpos_t *pos, ecitrnimg_t *img,
                                          ecitrnent_t *ent, int32_t max) {
  return eci_bm_trn_read_commit_ex(bm, pos, img, ent, max, nullptr);
}

extern "C" int32_t eci_bm_trn_read_commit_ex(ecibm_t *bm, const ecitrnpos_t *pos, ecitrnimg_t *img,
                                             ecitrnent_t *ent, int32_t max, int *io_error) {
  if (io_error != nullptr) *io_error = 0;
  if (!check_open(bm)) return -1;
  if (pos == nullptr || img == nullptr)
    return trn_error(ECI_TRN_E_ARG, "[TRN] commit position or image missing.");
  int32_t blksz = blksz_of(bm);
  if (!record_pos_ok(pos, blksz))
    return trn_error(ECI_TRN_E_READ, "[TRN] commit position invalid.(offset %lld length %lld)",
                     pos->tp_pos, pos->tp_sz);
  int crc = eci_bm_is_chk_crc(bm);
  int32_t per = ECI_TRN_ITEMS_PER_BLOCK(blksz);
  uint8_t *block = bm_alloc_block(blksz);
  if (block == nullptr) return -1;

  ecitrnpos_t back;
  uint32_t seq;
  int32_t count = -1;
  if (read_rec(bm, block, pos->tp_pos, pos->tp_sz, io_error) != 0 ||
      eci_trnrec_commit_decode(block, blksz, crc, &back, &seq, img) != 0)
    goto done;
  if (pos->tp_bno != 0 && seq != pos->tp_bno) {
    trn_error(ECI_TRN_E_READ, "[TRN] commit block is not the one expected.(seq %lld, bno %lld)", seq,
              pos->tp_bno);
    goto done;
  }
  if (img->ti_icnt < 0 || (ent != nullptr && img->ti_icnt > max)) {
    trn_error(ECI_TRN_E_READ, "[TRN] commit entry count beyond the list.(%lld > %lld)",
              img->ti_icnt, max);
    goto done;
  }
  if (ent != nullptr) {
    int32_t n = img->ti_icnt;
    int32_t blocks = (n + per - 1) / per;
    uint32_t below = pos->tp_pos;
    /* Walk back from the commit block: the newest item block holds the
     * tail of the sorted list. Each link must point to a whole block
     * before the one that holds it, so a damaged link ends the walk. */
    for (int32_t b = blocks - 1; b >= 0; b--) {
      if (!record_pos_ok(&back, blksz) || back.tp_pos >= below) {
        trn_error(ECI_TRN_E_READ, "[TRN] item block link invalid.(offset %lld length %lld)",
                  back.tp_pos, back.tp_sz);
        goto done;
      }
      below = back.tp_pos;
      int32_t take = b == blocks - 1 ? n - b * per : per;
      if (read_rec(bm, block, back.tp_pos, back.tp_sz, io_error) != 0 ||
          eci_trnrec_item_decode(block, blksz, crc, &back, &seq, ent + (size_t)b * per, take) != 0)
        goto done;
    }
    if (back.tp_pos != 0 || back.tp_sz != 0) {
      trn_error(ECI_TRN_E_READ, "[TRN] item chain longer than the commit's count.(%lld entries)", n);
      goto done;
    }
  }
  count = img->ti_icnt;
done:
  bm_free_block(block);
  return count;
}
