/*
 * blk_trnrec.cpp - the record blocks of a journal: item blocks listing a
 * commit's pages and the commit block that closes it, and the commit image
 * that commit blocks and the WAL map share. Encoding and checking only; the
 * journal module appends and reads them.
 *
 * Item block, one journal block, little-endian, unlisted bytes 0:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  marker 0xEEEEEEEE
 *        4     4  CRC-32C of bytes 8 to the end of the block with CHECK_CRC,
 *                 else 0
 *        8     4  byte offset of the record block appended just before this
 *                 one by the same prepare, 0 for the first
 *       12     4  length of that block, 0 for the first
 *       16     4  sequence number: this block's block number
 *   20 + 8k    4  entry k: data block number
 *   24 + 8k    4  entry k: journal block holding that page's image
 *
 * (block size - 20) / 8 entries fit; a commit's entries, sorted by data
 * block, fill its item blocks in order, the last one partly. The block does
 * not say how many entries it holds: the commit block's count does.
 *
 * Commit block, one journal block, little-endian, unlisted bytes 0:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  marker 0xDDDDDDDD
 *        4     4  CRC-32C of bytes 8 to the end with CHECK_CRC, else 0
 *        8     4  byte offset of the last item block of this commit
 *       12     4  length of that block
 *       16     4  sequence number: this block's block number
 *       20   160  the commit image, below
 *      180     4  seal tag "SEAL" when the commit is sealed, else 0
 *      184     4  the seal: CRC-32C over the commit's entries, each as its
 *                 data block, journal block and the CRC-32C of the page
 *                 image in that journal block (12 bytes), in entry order
 *      188     4  CRC-32C of bytes 8 to 187 when sealed
 *
 * The seal lets one flush cover a whole commit: a commit whose blocks
 * reached the disk only in part (a power loss before the flush ended)
 * shows a seal that its pages, item blocks or the commit block itself do
 * not match, whether or not CHECK_CRC is set. Commits written without it
 * keep bytes 180 on 0 and read as before.
 *
 * Commit image (commit block bytes 20..179, WAL map bytes 32..191):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  serial
 *        8     4  commit count including this transaction
 *       12     4  number of entries
 *       16     2  commit time: year
 *       18     6  commit time: month, day, hour, minute, second, reserved
 *       24     4  commit time: microseconds
 *       28     4  0
 *       32     4  data file bcnt after the commit
 *       36     4  fcnt after
 *       40     4  flst after
 *       44     4  0
 *       48     8  update count carried by the transaction
 *       56     4  data file bcnt before the commit
 *       60     4  fcnt before
 *       64     4  flst before
 *       68     4  0
 *       72     8  data file update count before the commit
 *       80    80  the journal header's transaction section as it was before
 *                 this prepare (layout in blk_bm_hdr.cpp)
 */
#include <string.h>

#include "blk_trn_int.h"
#include "eci_bmtrn.h"
#include "eci_crc.h"
#include "eci_error.h"

namespace {

/* Record block offsets. */
constexpr int kMarker = 0;
constexpr int kCrc = 4;
constexpr int kBackPos = 8;
constexpr int kBackLen = 12;
constexpr int kSeq = 16;
constexpr int kCrcFrom = 8;
constexpr int kCommitImg = 20;
constexpr int kSealTag = 180;
constexpr int kSeal = 184;
constexpr int kSealCrc = 188;
constexpr uint32_t kSealMark = 0x4C414553; /* "SEAL" */

/* Commit image offsets. */
constexpr int kSerial = 0;
constexpr int kCcnt = 8;
constexpr int kIcnt = 12;
constexpr int kCtime = 16;
constexpr int kAfter = 32;
constexpr int kUcnt = 48;
constexpr int kBefore = 56;
constexpr int kUcntBefore = 72;
constexpr int kPrev = 80;

static_assert(kCtime + TRN_CTIME_SIZE + 4 == kAfter, "commit time, then 4 zero bytes");
static_assert(kAfter + 16 == kUcnt && kBefore + 16 == kUcntBefore, "counters, a zero word, ucnt");
static_assert(kPrev + ECI_BM_TRN_SECT_SIZE == ECI_TRN_IMG_SIZE, "image is 160 bytes");
static_assert(kCommitImg + ECI_TRN_IMG_SIZE == 180, "commit block content ends at byte 180");
static_assert(ECI_TRN_ITEM_HDR == kSeq + 4, "entries follow the sequence number");
static_assert(ECI_TRN_ITEMS_PER_BLOCK(4096) == 509 && ECI_TRN_ITEMS_PER_BLOCK(8192) == 1021 &&
                  ECI_TRN_ITEMS_PER_BLOCK(16384) == 2045,
              "entries per item block");
static_assert(sizeof(ecitrnent_t) == ECI_TRN_ITEM_ENTRY, "entry is two 32-bit numbers");

bool block_size_ok(const void *block, int32_t blksz) {
  /* The smallest block size a database may have; anything less cannot hold
   * a commit block. */
  if (block != nullptr && blksz >= 4096 && blksz % 4096 == 0) return true;
  eci_error_set(nullptr, 0, ECI_TRN_E_ARG, 0, "[TRN] bad record block or block size.(%d)", nullptr,
                0, (int)blksz);
  return false;
}

void put_counters(uint8_t *p, const ecibcnt_t *c, int64_t ucnt) {
  trn_put32(p, c->bcnt);
  trn_put32(p + 4, c->fcnt);
  trn_put32(p + 8, c->flst);
  trn_put32(p + 12, 0);
  trn_put64(p + 16, (uint64_t)ucnt);
}

void get_counters(ecibcnt_t *c, int64_t *ucnt, const uint8_t *p) {
  c->bcnt = trn_get32(p);
  c->fcnt = trn_get32(p + 4);
  c->flst = trn_get32(p + 8);
  *ucnt = (int64_t)trn_get64(p + 16);
}

void put_head(uint8_t *b, uint32_t marker, const ecitrnpos_t *back, uint32_t seq) {
  trn_put32(b + kMarker, marker);
  trn_put32(b + kBackPos, back != nullptr ? back->tp_pos : 0);
  trn_put32(b + kBackLen, back != nullptr ? back->tp_sz : 0);
  trn_put32(b + kSeq, seq);
}

void seal(uint8_t *b, int32_t blksz, int crc) {
  trn_put32(b + kCrc, crc ? eci_crc_32c(b + kCrcFrom, (size_t)(blksz - kCrcFrom)) : 0);
}

/* Marker and, when asked, CRC; then the common fields. */
bool check_head(const uint8_t *b, int32_t blksz, int crc, uint32_t marker, int emarker, int ecrc,
                const char *what, ecitrnpos_t *back, uint32_t *seq) {
  uint32_t m = trn_get32(b + kMarker);
  if (m != marker) {
    eci_error_set(nullptr, 0, emarker, 0, "[TRN] %s block marker wrong.(0x%08x seq:%u)", nullptr, 0,
                  what, (unsigned)m, (unsigned)trn_get32(b + kSeq));
    return false;
  }
  if (crc) {
    uint32_t want = trn_get32(b + kCrc);
    uint32_t got = eci_crc_32c(b + kCrcFrom, (size_t)(blksz - kCrcFrom));
    if (want != got) {
      eci_error_set(nullptr, 0, ecrc, 0, "[TRN] %s block CRC wrong.(0x%08x != 0x%08x seq:%u)",
                    nullptr, 0, what, (unsigned)got, (unsigned)want, (unsigned)trn_get32(b + kSeq));
      return false;
    }
  }
  if (back != nullptr) {
    back->tp_pos = trn_get32(b + kBackPos);
    back->tp_sz = trn_get32(b + kBackLen);
    back->tp_bno = 0;
  }
  if (seq != nullptr) *seq = trn_get32(b + kSeq);
  return true;
}

}  // namespace

extern "C" void eci_trnrec_img_encode(const ecitrnimg_t *img, uint8_t *out) {
  memset(out, 0, ECI_TRN_IMG_SIZE);
  trn_put64(out + kSerial, (uint64_t)img->ti_serial);
  trn_put32(out + kCcnt, (uint32_t)img->ti_ccnt);
  trn_put32(out + kIcnt, (uint32_t)img->ti_icnt);
  trn_put_ctime(out + kCtime, &img->ti_ctime);
  put_counters(out + kAfter, &img->ti_after, img->ti_ucnt);
  put_counters(out + kBefore, &img->ti_before, img->ti_ucnt_before);
  eci_bm_trn_sect_encode(&img->ti_prev, out + kPrev);
}

extern "C" void eci_trnrec_img_decode(ecitrnimg_t *img, const uint8_t *in) {
  memset(img, 0, sizeof *img);
  img->ti_serial = (int64_t)trn_get64(in + kSerial);
  img->ti_ccnt = (int32_t)trn_get32(in + kCcnt);
  img->ti_icnt = (int32_t)trn_get32(in + kIcnt);
  trn_get_ctime(&img->ti_ctime, in + kCtime);
  get_counters(&img->ti_after, &img->ti_ucnt, in + kAfter);
  get_counters(&img->ti_before, &img->ti_ucnt_before, in + kBefore);
  eci_bm_trn_sect_decode(&img->ti_prev, in + kPrev);
}

extern "C" int eci_trnrec_item_encode(void *block, int32_t blksz, const ecitrnpos_t *back,
                                      uint32_t seq, const ecitrnent_t *ent, int32_t count,
                                      int crc) {
  if (!block_size_ok(block, blksz)) return -1;
  if (count < 0 || count > ECI_TRN_ITEMS_PER_BLOCK(blksz) || (count > 0 && ent == nullptr)) {
    eci_error_set(nullptr, 0, ECI_TRN_E_ARG, 0, "[TRN] item block entry count invalid.(%d)",
                  nullptr, 0, (int)count);
    return -1;
  }
  uint8_t *b = (uint8_t *)block;
  memset(b, 0, (size_t)blksz);
  put_head(b, ECI_TRN_ITEM_MARKER, back, seq);
  uint8_t *p = b + ECI_TRN_ITEM_HDR;
  for (int32_t k = 0; k < count; k++, p += ECI_TRN_ITEM_ENTRY) {
    trn_put32(p, ent[k].te_dno);
    trn_put32(p + 4, ent[k].te_tno);
  }
  seal(b, blksz, crc);
  return 0;
}

extern "C" int eci_trnrec_item_decode(const void *block, int32_t blksz, int crc,
                                      ecitrnpos_t *back, uint32_t *seq, ecitrnent_t *ent,
                                      int32_t count) {
  if (!block_size_ok(block, blksz)) return -1;
  if (count < 0 || count > ECI_TRN_ITEMS_PER_BLOCK(blksz) || (count > 0 && ent == nullptr)) {
    eci_error_set(nullptr, 0, ECI_TRN_E_ARG, 0, "[TRN] item block entry count invalid.(%d)",
                  nullptr, 0, (int)count);
    return -1;
  }
  const uint8_t *b = (const uint8_t *)block;
  if (!check_head(b, blksz, crc, ECI_TRN_ITEM_MARKER, ECI_TRN_E_IMARKER, ECI_TRN_E_ICRC, "item",
                  back, seq))
    return -1;
  const uint8_t *p = b + ECI_TRN_ITEM_HDR;
  for (int32_t k = 0; k < count; k++, p += ECI_TRN_ITEM_ENTRY) {
    ent[k].te_dno = trn_get32(p);
    ent[k].te_tno = trn_get32(p + 4);
  }
  /* The block cannot say how many entries it holds, but what follows the
   * last one is written zero: an entry there means the commit's count is
   * short of its list, and applying the shorter list would leave pages the
   * commit's counters promise unwritten. */
  for (const uint8_t *end = b + blksz; p < end; p++) {
    if (*p != 0) {
      eci_error_set(nullptr, 0, ECI_TRN_E_READ, 0,
                    "[TRN] item block holds more than the commit's count.(%d entries, seq:%u)",
                    nullptr, 0, (int)count, (unsigned)trn_get32(b + kSeq));
      return -1;
    }
  }
  return 0;
}

extern "C" int eci_trnrec_commit_encode(void *block, int32_t blksz, const ecitrnpos_t *back,
                                        uint32_t seq, const ecitrnimg_t *img, int crc) {
  if (!block_size_ok(block, blksz)) return -1;
  if (img == nullptr) {
    eci_error_set(nullptr, 0, ECI_TRN_E_ARG, 0, "[TRN] commit image is missing.", nullptr, 0);
    return -1;
  }
  uint8_t *b = (uint8_t *)block;
  memset(b, 0, (size_t)blksz);
  put_head(b, ECI_TRN_COMMIT_MARKER, back, seq);
  eci_trnrec_img_encode(img, b + kCommitImg);
  seal(b, blksz, crc);
  return 0;
}

extern "C" int eci_trnrec_commit_decode(const void *block, int32_t blksz, int crc,
                                        ecitrnpos_t *back, uint32_t *seq, ecitrnimg_t *img) {
  if (!block_size_ok(block, blksz)) return -1;
  const uint8_t *b = (const uint8_t *)block;
  if (!check_head(b, blksz, crc, ECI_TRN_COMMIT_MARKER, ECI_TRN_E_CMARKER, ECI_TRN_E_CCRC,
                  "commit", back, seq))
    return -1;
  uint32_t seal;
  if (eci_trnrec_commit_seal_get(b, blksz, &seal) < 0) return -1;
  if (img != nullptr) eci_trnrec_img_decode(img, b + kCommitImg);
  return 0;
}

extern "C" int eci_trnrec_commit_seal_put(void *block, int32_t blksz, uint32_t seal_value, int crc) {
  if (!block_size_ok(block, blksz)) return -1;
  uint8_t *b = (uint8_t *)block;
  trn_put32(b + kSealTag, kSealMark);
  trn_put32(b + kSeal, seal_value);
  trn_put32(b + kSealCrc, eci_crc_32c(b + kCrcFrom, kSealCrc - kCrcFrom));
  seal(b, blksz, crc);
  return 0;
}

extern "C" int eci_trnrec_commit_seal_get(const void *block, int32_t blksz, uint32_t *seal_value) {
  if (!block_size_ok(block, blksz)) return -1;
  const uint8_t *b = (const uint8_t *)block;
  uint32_t tag = trn_get32(b + kSealTag);
  if (tag == 0) return 0;
  if (tag != kSealMark || trn_get32(b + kSealCrc) != eci_crc_32c(b + kCrcFrom, kSealCrc - kCrcFrom)) {
    eci_error_set(nullptr, 0, ECI_TRN_E_CCRC, 0, "[TRN] commit block seal damaged.(seq:%u)", nullptr, 0,
                  (unsigned)trn_get32(b + kSeq));
    return -1;
  }
  if (seal_value != nullptr) *seal_value = trn_get32(b + kSeal);
  return 1;
}

extern "C" uint32_t eci_trnrec_seal(const ecitrnent_t *ent, const uint32_t *page_crc, int32_t count) {
  /* Twelve bytes per entry, gathered a few hundred at a time. Each
   * gathering after the first is led by the CRC of those before it, which
   * chains them. */
  constexpr int32_t kStep = 256;
  uint8_t buf[4 + kStep * 12];
  uint32_t acc = 0;
  int32_t k = 0;
  do {
    const int32_t n = count - k < kStep ? count - k : kStep;
    uint8_t *p = buf + 4;
    for (int32_t i = 0; i < n; i++, p += 12) {
      trn_put32(p, ent[k + i].te_dno);
      trn_put32(p + 4, ent[k + i].te_tno);
      trn_put32(p + 8, page_crc[k + i]);
    }
    trn_put32(buf, acc);
    const uint8_t *from = k == 0 ? buf + 4 : buf;
    acc = eci_crc_32c(from, (size_t)(p - from));
    k += kStep;
  } while (k < count);
  return acc;
}
