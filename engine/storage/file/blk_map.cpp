/*
 * blk_map.cpp - the WAL map file: for every data block whose newest
 * committed copy lies in the WAL, the WAL block that holds it, plus the
 * newest commit's image. Kept in a mapped file (eci_io.h) that is rewritten
 * whole at every WAL commit and grows in steps of 16384 bytes up to 262144;
 * the file keeps its grown length, the content length says what is valid.
 *
 * Content, little-endian, 192 + 8 x n bytes for n entries:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic "MDC" and a NUL
 *        4     1  0 (a file with 1 here is refused, 26006)
 *        5     3  0
 *        8     4  content length: 192 + 8 x n
 *       12     4  CRC-32C of bytes 16 to the end of the content
 *       16     4  n, number of entries
 *       20     4  byte offset of the newest commit block in the WAL
 *       24     4  its length
 *       28     4  its block number
 *       32   160  the newest commit image (layout in blk_trnrec.cpp):
 *                 serial at 32 is the data file's update count after the
 *                 commit, counters after at 64, before at 88, and at 112
 *                 the WAL header's transaction section before the prepare
 *  192 + 8i    4  entry i: data block number
 *  196 + 8i    4  entry i: WAL block number
 *
 * Bytes 20 to 191 are zero in an empty map. Entries are sorted by data
 * block number (unsigned) and no data block occurs twice, so a search is a
 * binary search. A file whose first 16 bytes are zero holds no content yet:
 * that is what a crash between growing a new file and copying its first
 * image into it leaves behind.
 *
 * Lock order: the map's mutex, then the I/O resource's mutex (taken inside
 * the mapped-file calls).
 */
#include <string.h>

#include <algorithm>

#include "blk_trn_int.h"
#include "eci_crc.h"
#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_map.h"
#include "eci_mem.h"

namespace {

constexpr int kMagic = 0;
constexpr int kOrder = 4;
constexpr int kLen = 8;
constexpr int kCrc = 12;
constexpr int kCount = 16;
constexpr int kPos = 20;
constexpr int kPosLen = 24;
constexpr int kPosBno = 28;
constexpr int kImg = 32;
constexpr int kCrcFrom = 16;
constexpr char kMagicText[4] = {'M', 'D', 'C', '\0'};
constexpr int kPathMax = 4096;

static_assert(kImg + ECI_TRN_IMG_SIZE == ECI_MAP_HDR_SIZE, "image fills the header to byte 192");
static_assert(ECI_MAP_MAX_LEN % ECI_MAP_STEP == 0, "the file grows to its maximum in steps");
static_assert(ECI_MAP_MAX_ENTRIES == 32744, "entries a full map holds");

/* Holds the map's mutex for a scope. */
class MapGuard {
 public:
  explicit MapGuard(ecimap_t *map) : m_(map->mp_mutex) { pthread_mutex_lock(m_); }
  ~MapGuard() { pthread_mutex_unlock(m_); }
  MapGuard(const MapGuard &) = delete;
  MapGuard &operator=(const MapGuard &) = delete;

 private:
  pthread_mutex_t *m_;
};

bool missing(const void *p, const char *what) {
  if (p != nullptr) return false;
  eci_error_set(nullptr, 0, ECI_MAP_E_ARG, 0, "[MAP] %s is missing.", nullptr, 0, what);
  return true;
}

int drv_of(const ecimap_t *map) { return map->mp_bm->bm_par->wp_drvno; }

const uint8_t *content(const ecimap_t *map) { return (const uint8_t *)map->mp_mapf->mf_addr; }

/* 1 when the mapping holds a header; a file of zeros holds none yet. */
bool has_content(const ecimap_t *map) {
  if (map->mp_mapf->mf_maplen <= 0) return false;
  const uint8_t *p = content(map);
  int n = std::min<int>(map->mp_mapf->mf_maplen, kCrcFrom);
  for (int i = 0; i < n; i++)
    if (p[i] != 0) return true;
  return false;
}

/* Entries that can be read without passing the mapping, whatever the
 * count field says (another process may be rewriting a longer map). */
uint32_t readable_count(const ecimap_t *map) {
  int32_t maplen = map->mp_mapf->mf_maplen;
  if (maplen < ECI_MAP_HDR_SIZE || !has_content(map)) return 0;
  uint32_t n = trn_get32(content(map) + kCount);
  uint32_t room = (uint32_t)(maplen - ECI_MAP_HDR_SIZE) / ECI_MAP_ENTRY_SIZE;
  return std::min(n, room);
}

int fail(int code, const char *fmt, uint32_t a = 0, uint32_t b = 0) {
  eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, (unsigned)a, (unsigned)b);
  return -1;
}

/* The content of a mapping that has one: magic, byte order, a length that
 * fits the file and agrees with the count, the CRC, and the entry order
 * that searches rely on. */
int check_map(const ecimap_t *map) {
  int32_t maplen = map->mp_mapf->mf_maplen;
  const uint8_t *p = content(map);
  if (maplen < ECI_MAP_HDR_SIZE)
    return fail(ECI_MAP_E_CRC, "[MAP] map file shorter than its header.(%u)", (uint32_t)maplen);
  if (memcmp(p + kMagic, kMagicText, sizeof kMagicText) != 0)
    return fail(ECI_MAP_E_MAGIC, "[MAP] map magic wrong.");
  if (p[kOrder] == 1) return fail(ECI_MAP_E_ENDIAN, "[MAP] map byte order refused.");
  uint32_t len = trn_get32(p + kLen);
  uint32_t n = trn_get32(p + kCount);
  if (len < ECI_MAP_HDR_SIZE || len > (uint32_t)maplen ||
      (len - ECI_MAP_HDR_SIZE) % ECI_MAP_ENTRY_SIZE != 0 ||
      n != (len - ECI_MAP_HDR_SIZE) / ECI_MAP_ENTRY_SIZE)
    return fail(ECI_MAP_E_CRC, "[MAP] map content length invalid.(len:%u count:%u)", len, n);
  uint32_t want = trn_get32(p + kCrc);
  uint32_t got = eci_crc_32c(p + kCrcFrom, len - kCrcFrom);
  if (want != got) return fail(ECI_MAP_E_CRC, "[MAP] map CRC mismatch.(0x%08x != 0x%08x)", got, want);
  const uint8_t *e = p + ECI_MAP_HDR_SIZE;
  for (uint32_t i = 1; i < n; i++) {
    if (trn_get32(e + (size_t)i * ECI_MAP_ENTRY_SIZE) <=
        trn_get32(e + (size_t)(i - 1) * ECI_MAP_ENTRY_SIZE))
      return fail(ECI_MAP_E_CRC, "[MAP] map entries out of order.(entry %u)", i);
  }
  return 0;
}

/* Fills the header of a content of len bytes holding n entries (already in
 * place) and computes the CRC. */
void seal(uint8_t *buf, uint32_t len, uint32_t n, const ecitrnimg_t *img, const ecitrnpos_t *pos) {
  memset(buf, 0, ECI_MAP_HDR_SIZE);
  memcpy(buf + kMagic, kMagicText, sizeof kMagicText);
  trn_put32(buf + kLen, len);
  trn_put32(buf + kCount, n);
  if (pos != nullptr) {
    trn_put32(buf + kPos, pos->tp_pos);
    trn_put32(buf + kPosLen, pos->tp_sz);
    trn_put32(buf + kPosBno, pos->tp_bno);
  }
  if (img != nullptr) eci_trnrec_img_encode(img, buf + kImg);
  trn_put32(buf + kCrc, eci_crc_32c(buf + kCrcFrom, len - kCrcFrom));
}

uint8_t *alloc_content(uint32_t n) {
  uint64_t len = ECI_MAP_HDR_SIZE + (uint64_t)n * ECI_MAP_ENTRY_SIZE;
  uint8_t *buf = (uint8_t *)eci_g_memdrv.mem_malloc(len);
  if (buf == nullptr)
    eci_error_set(nullptr, 0, ECI_MAP_E_MEMORY, 0, "Failed to allocate memory.(%llu)", nullptr, 0,
                  (unsigned long long)len);
  return buf;
}

/* Puts the content into the file; the previous content stays when this
 * fails. Caller holds the map's mutex. */
int store(ecimap_t *map, const uint8_t *buf, uint32_t len) {
  if (eci_io_mapf_write(drv_of(map), map->mp_mapf, buf, (int32_t)len, map->mp_bm->bm_res) != 0)
    return fail(ECI_MAP_E_WRITE, "[MAP] map not written.(len:%u)", len);
  return 0;
}

int too_long(uint64_t n) {
  return fail(ECI_MAP_E_WRITE, "[MAP] map would pass its maximum length.(entries:%u max:%u)",
              (uint32_t)std::min<uint64_t>(n, UINT32_MAX), (uint32_t)ECI_MAP_MAX_ENTRIES);
}

void put_entry(uint8_t *p, uint32_t dno, uint32_t tno) {
  trn_put32(p, dno);
  trn_put32(p + 4, tno);
}

bool by_dno(const ecitrnent_t &a, const ecitrnent_t &b) { return a.te_dno < b.te_dno; }
bool same_dno(const ecitrnent_t &a, const ecitrnent_t &b) { return a.te_dno == b.te_dno; }
bool not_ascending(const ecitrnent_t &a, const ecitrnent_t &b) { return a.te_dno >= b.te_dno; }

int close_map(ecimap_t *map) {
  int rc = 0;
  if (map->mp_mapf != nullptr &&
      eci_io_mapf_close(drv_of(map), map->mp_mapf, map->mp_bm->bm_res) != 0)
    rc = -1;
  if (map->mp_mutex != nullptr) eci_sys_lock_end(map->mp_mutex);
  eci_g_memdrv.mem_free(map);
  return rc;
}

}  // namespace

extern "C" ecimap_t *eci_map_open(ecibm_t *bm) {
  if (missing(bm, "block manager") || missing(bm->bm_par, "parameter record")) return nullptr;
  char path[kPathMax];
  if (eci_bm_int_create_map_path(bm->bm_par, path, sizeof path) != 0) {
    fail(ECI_MAP_E_OPEN, "[MAP] map file name not made.");
    return nullptr;
  }
  ecimap_t *map = (ecimap_t *)eci_g_memdrv.mem_malloc(sizeof(ecimap_t));
  if (map == nullptr) {
    eci_error_set(nullptr, 0, ECI_MAP_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)sizeof(ecimap_t));
    return nullptr;
  }
  map->mp_bm = bm;
  map->mp_mutex = nullptr;
  map->mp_mapf = eci_io_mapf_open_or_create(bm->bm_par->wp_drvno, path, ECI_MAP_MAX_LEN,
                                            ECI_MAP_STEP, ECI_IO_MAPF_RDWR, bm->bm_res);
  if (map->mp_mapf == nullptr) {
    eci_error_set(nullptr, 0, ECI_MAP_E_OPEN, 0, "[MAP] map file not opened.(%s)", nullptr, 0,
                  path);
    close_map(map);
    return nullptr;
  }
  map->mp_mutex = eci_sys_lock_init();
  if (map->mp_mutex == nullptr) {
    fail(ECI_MAP_E_MUTEX, "[MAP] map mutex not created.");
    close_map(map);
    return nullptr;
  }
  if (has_content(map) && check_map(map) != 0) {
    close_map(map);
    return nullptr;
  }
  return map;
}

extern "C" int eci_map_close(ecimap_t *map) {
  if (missing(map, "map")) return -1;
  return close_map(map);
}

extern "C" int eci_map_write(ecimap_t *map, const ecitrnimg_t *img, const ecitrnent_t *ent,
                             int32_t count, const ecitrnpos_t *pos) {
  if (missing(map, "map")) return -1;
  if (count < 0 || (count > 0 && ent == nullptr))
    return fail(ECI_MAP_E_WRITE, "[MAP] map entries missing.(%u)", (uint32_t)count);
  if (count > ECI_MAP_MAX_ENTRIES) return too_long((uint64_t)count);
  for (int32_t i = 1; i < count; i++) {
    if (ent[i].te_dno <= ent[i - 1].te_dno)
      return fail(ECI_MAP_E_WRITE, "[MAP] map entries not in ascending order.(entry %u)",
                  (uint32_t)i);
  }
  uint8_t *buf = alloc_content((uint32_t)count);
  if (buf == nullptr) return -1;
  uint8_t *e = buf + ECI_MAP_HDR_SIZE;
  for (int32_t i = 0; i < count; i++) put_entry(e + (size_t)i * ECI_MAP_ENTRY_SIZE, ent[i].te_dno, ent[i].te_tno);
  uint32_t len = ECI_MAP_HDR_SIZE + (uint32_t)count * ECI_MAP_ENTRY_SIZE;
  seal(buf, len, (uint32_t)count, img, pos);
  int rc;
  {
    MapGuard guard(map);
    rc = store(map, buf, len);
  }
  eci_g_memdrv.mem_free(buf);
  return rc;
}

extern "C" int eci_map_append(ecimap_t *map, const ecitrnimg_t *img, const ecitrnent_t *ent,
                              const ecitrnpos_t *pos) {
  if (missing(map, "map") || missing(img, "commit image")) return -1;
  int32_t m = img->ti_icnt;
  if (m < 0 || (m > 0 && ent == nullptr))
    return fail(ECI_MAP_E_WRITE, "[MAP] commit entries missing.(%u)", (uint32_t)m);
  if (m > ECI_MAP_MAX_ENTRIES) return too_long((uint64_t)m);

  /* The commit's list comes sorted from prepare; a copy is sorted only when
   * it is not, so the usual append is one merge of two sorted runs. A
   * commit names each data block once; should one name a block twice, one
   * entry is kept for it, never two. */
  ecitrnent_t *add = nullptr;
  const ecitrnent_t *news = ent;
  if (std::adjacent_find(ent, ent + m, not_ascending) != ent + m) {
    add = (ecitrnent_t *)eci_g_memdrv.mem_malloc((uint64_t)m * sizeof(ecitrnent_t));
    if (add == nullptr)
      return fail(ECI_MAP_E_MEMORY, "Failed to allocate memory.(%u)", (uint32_t)(m * sizeof *add));
    memcpy(add, ent, (size_t)m * sizeof *add);
    std::sort(add, add + m, by_dno);
    m = (int32_t)(std::unique(add, add + m, same_dno) - add);
    news = add;
  }

  int rc = 0;
  {
    MapGuard guard(map);
    uint32_t n = readable_count(map);
    if ((uint64_t)n + (uint64_t)m < 1) {
      eci_g_memdrv.mem_free(add);
      return 0;
    }
    uint8_t *buf = alloc_content(n + (uint32_t)m);
    if (buf == nullptr) {
      eci_g_memdrv.mem_free(add);
      return -1;
    }
    const uint8_t *cur = n > 0 ? content(map) + ECI_MAP_HDR_SIZE : nullptr;
    uint8_t *out = buf + ECI_MAP_HDR_SIZE;
    uint32_t i = 0, j = 0, k = 0;
    while (i < n || j < (uint32_t)m) {
      uint32_t cd = i < n ? trn_get32(cur + (size_t)i * ECI_MAP_ENTRY_SIZE) : 0;
      if (j < (uint32_t)m && (i >= n || news[j].te_dno <= cd)) {
        put_entry(out + (size_t)k++ * ECI_MAP_ENTRY_SIZE, news[j].te_dno, news[j].te_tno);
        if (i < n && news[j].te_dno == cd) i++; /* its WAL block is replaced */
        j++;
      } else {
        memcpy(out + (size_t)k++ * ECI_MAP_ENTRY_SIZE, cur + (size_t)i * ECI_MAP_ENTRY_SIZE,
               ECI_MAP_ENTRY_SIZE);
        i++;
      }
    }
    if (k > (uint32_t)ECI_MAP_MAX_ENTRIES) {
      rc = too_long(k);
    } else {
      uint32_t len = ECI_MAP_HDR_SIZE + k * ECI_MAP_ENTRY_SIZE;
      seal(buf, len, k, img, pos);
      rc = store(map, buf, len);
    }
    eci_g_memdrv.mem_free(buf);
  }
  eci_g_memdrv.mem_free(add);
  return rc;
}

extern "C" int eci_map_read(ecimap_t *map) {
  if (missing(map, "map")) return -1;
  MapGuard guard(map);
  if (eci_io_mapf_read(drv_of(map), map->mp_mapf, map->mp_bm->bm_res) != 0)
    return fail(ECI_MAP_E_READ, "[MAP] map not re-read.");
  return has_content(map) ? check_map(map) : 0;
}

extern "C" int eci_map_read_known(ecimap_t *map, uint32_t len) {
  if (missing(map, "map")) return -1;
  {
    MapGuard guard(map);
    if (map->mp_mapf->mf_maplen > 0 && (uint32_t)map->mp_mapf->mf_maplen == len)
      return has_content(map) ? check_map(map) : 0;
  }
  return eci_map_read(map);
}

extern "C" int eci_map_search(ecimap_t *map, uint32_t dno, ecitrnent_t *out) {
  if (missing(map, "map")) return -1;
  MapGuard guard(map);
  uint32_t lo = 0, hi = readable_count(map);
  if (hi == 0) return 0;
  const uint8_t *e = content(map) + ECI_MAP_HDR_SIZE;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const uint8_t *p = e + (size_t)mid * ECI_MAP_ENTRY_SIZE;
    uint32_t d = trn_get32(p);
    if (d == dno) {
      if (out != nullptr) {
        out->te_dno = d;
        out->te_tno = trn_get32(p + 4);
      }
      return 1;
    }
    if (d < dno)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

extern "C" int eci_map_clear(ecimap_t *map) {
  if (missing(map, "map")) return -1;
  return eci_map_write(map, nullptr, nullptr, 0, nullptr);
}

extern "C" int eci_map_remove(ecibm_t *bm) {
  if (missing(bm, "block manager") || missing(bm->bm_par, "parameter record")) return -1;
  int rc = 0;
  if (bm->bm_map != nullptr) {
    rc = eci_map_close(bm->bm_map);
    bm->bm_map = nullptr;
  }
  char path[kPathMax];
  if (eci_bm_int_create_map_path(bm->bm_par, path, sizeof path) != 0) return -1;
  if (eci_io_exists_remove_d(bm->bm_par->wp_drvno, path) < 0) return -1;
  return rc;
}

extern "C" int eci_map_info(ecimap_t *map, ecimapinfo_t *out) {
  if (missing(map, "map") || missing(out, "output record")) return -1;
  memset(out, 0, sizeof *out);
  MapGuard guard(map);
  out->mi_maplen = (uint32_t)map->mp_mapf->mf_maplen;
  if (map->mp_mapf->mf_maplen < ECI_MAP_HDR_SIZE || !has_content(map)) return 0;
  const uint8_t *p = content(map);
  out->mi_crc = trn_get32(p + kCrc);
  out->mi_len = trn_get32(p + kLen);
  out->mi_cnt = trn_get32(p + kCount);
  out->mi_pos.tp_pos = trn_get32(p + kPos);
  out->mi_pos.tp_sz = trn_get32(p + kPosLen);
  out->mi_pos.tp_bno = trn_get32(p + kPosBno);
  eci_trnrec_img_decode(&out->mi_img, p + kImg);
  return 1;
}

extern "C" int32_t eci_map_entries(ecimap_t *map, ecitrnent_t *ent, int32_t max) {
  if (missing(map, "map")) return -1;
  if (max > 0 && missing(ent, "entry buffer")) return -1;
  MapGuard guard(map);
  uint32_t n = readable_count(map);
  if (n == 0) return 0;
  const uint8_t *e = content(map) + ECI_MAP_HDR_SIZE;
  uint32_t take = std::min<uint32_t>(n, max > 0 ? (uint32_t)max : 0);
  for (uint32_t i = 0; i < take; i++) {
    ent[i].te_dno = trn_get32(e + (size_t)i * ECI_MAP_ENTRY_SIZE);
    ent[i].te_tno = trn_get32(e + (size_t)i * ECI_MAP_ENTRY_SIZE + 4);
  }
  return (int32_t)n;
}
