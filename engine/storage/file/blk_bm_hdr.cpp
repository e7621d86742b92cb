/*
 * blk_bm_hdr.cpp - block 0 of the data file and of the journal: the block
 * file header, its encoding, its checksum and its reading back.
 *
 * Header block, little-endian; it fills one block and bytes not listed are
 * 0. Bytes 0..219 are common to both files and kept in memory as the image
 * (ecibm_t.bm_image); bytes 220..251 describe the file's own area; bytes
 * 252 onward depend on the area.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  magic "MDC" and a NUL
 *        4     1  endian: 0 little-endian (anything else is refused)
 *        5     1  format: 2
 *        6     1  version: 5
 *        7     1  use type (0 DB, 1 EGI, 2 DM)
 *        8     1  storage type (0 FILE, 1 MEMORY)
 *        9     1  manage type
 *       10     1  language index (0 SJIS, 1 EUC, 2 UTF-8, 3 UTF-16LE, 4 UTF-16BE)
 *       11     1  0
 *       12     1  0; a data file with another value is refused (encryption)
 *       13     1  database type: 0 regular, 1 temporary (never written)
 *       14     1  minor version: 0
 *       15     1  0
 *       16     4  application version: major, minor, revision, 0
 *       20     4  block size in bytes (signed)
 *       24     4  size limit of the data file in blocks (0 none)
 *       28     4  size limit of the transaction file in blocks (0 none)
 *       32     4  0
 *       36     4  data file end: blocks the data file was sized to
 *       40     4  transaction file end
 *       44   164  0; a data file with a non-zero byte 80 is refused
 *      208     1  check-CRC flag
 *      209     1  check-previous flag
 *      210     1  WAL flag
 *      211     1  0
 *      212     4  check-point size in MiB (WAL only, else 0)
 *      216     4  carried unchanged
 *      220     4  part number: 0 data file, 1 transaction/WAL file
 *      224     4  part state bits; bit 0: the part must not be used
 *      228     4  bcnt: highest block number handed out
 *      232     4  fcnt: blocks on the free list
 *      236     4  flst: first free block (0 none); each free block holds
 *                 the next one's number in its first 4 bytes
 *      240     4  0
 *      244     8  ucnt: update count (data file: +1 per commit; journal 0)
 *      252     8  data file: iid, creation time, microseconds since 1970
 *      260     8  data file: lct, prepare time of the last transaction
 *                 applied through the transaction file
 *      252    80  journal: the transaction section (layout below)
 *      332     4  "PREV" when the newest commit's records went out with
 *                 this header under one flush, the next 80 bytes holding
 *                 the section as it was before that commit; else 0
 *      336    80  that section (in WAL mode warm restart goes back to it
 *                 when the newest commit did not reach the disk whole)
 *   blksz-4    4  CRC-32C of bytes 0 .. blksz-5 when the area has one
 *
 * The data file carries the CRC when its check-CRC flag is set; the journal
 * when the check-CRC or the WAL flag is set; otherwise the last four bytes
 * stay 0.
 *
 * Transaction section (journal bytes 252..331; the same 80 bytes are
 * repeated inside commit blocks and the WAL map):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  serial
 *        8     4  commit count
 *       12     1  tstat: 'W' once a commit block is written, else 0
 *       13     1  wsync: 'S' when a WAL check-point is due, else 0
 *       14     2  0
 *       16     2  commit time: year
 *       18     6  commit time: month, day, hour, minute, second, reserved
 *       24     4  commit time: microseconds
 *       28     4  pos: byte offset of the last commit block
 *       32     4  sz: its length
 *       36     4  bno: its block number
 *       40     4  map_crc: WAL map header CRC after the last commit
 *       44     4  map_size: WAL map mapped length after the last commit
 *       48     4  WAL map entries after the last commit
 *       52     4  0
 *       56     8  data file iid at prepare
 *       64     8  data file lct at prepare
 *       72     8  prepare time, microseconds since 1970
 */
#include <errno.h>
#include <string.h>

#include "blk_bm_int.h"
#include "eci_crc.h"
#include "eci_error.h"
#include "eci_mem.h"

static_assert(ECI_BMH_TRN_SECT + ECI_BM_TRN_SECT_SIZE == 332, "transaction section ends at 331");
static_assert(ECI_BMH_UCNT + 8 == 252, "area part ends at 251");
static_assert(ECI_BMH_LCT + 8 <= ECI_BMH_TRN_SECT + ECI_BM_TRN_SECT_SIZE, "iid and lct lie in 252..267");
static_assert(ECI_BMH_TRN_BEFORE + ECI_BM_TRN_SECT_SIZE <= ECI_BM_MIN_SCRATCH - 4,
              "the section before the newest commit fits a scratch header");
static const char kBeforeTag[4] = {'P', 'R', 'E', 'V'};
static_assert(ECI_BM_MIN_SCRATCH >= 332 + 4, "a scratch block holds the whole header and its CRC");

namespace {

/* Offsets inside the transaction section. */
constexpr int kTsSerial = 0;
constexpr int kTsCcnt = 8;
constexpr int kTsTstat = 12;
constexpr int kTsWsync = 13;
constexpr int kTsCtime = 16;
constexpr int kTsPos = 28;
constexpr int kTsSz = 32;
constexpr int kTsBno = 36;
constexpr int kTsMapCrc = 40;
constexpr int kTsMapSize = 44;
constexpr int kTsMapCnt = 48;
constexpr int kTsIid = 56;
constexpr int kTsLct = 64;
constexpr int kTsPtime = 72;
static_assert(kTsPtime + 8 == ECI_BM_TRN_SECT_SIZE, "transaction section is 80 bytes");

uint32_t header_crc(const uint8_t *block, int32_t blksz)
{
    return eci_crc_32c(block, (size_t)blksz - 4);
}

}  // namespace

extern "C" void eci_bm_trn_sect_encode(const ecibmtrn_t *trn, uint8_t *out)
{
    memset(out, 0, ECI_BM_TRN_SECT_SIZE);
    bm_put64(out + kTsSerial, (uint64_t)trn->tr_serial);
    bm_put32(out + kTsCcnt, (uint32_t)trn->tr_ccnt);
    out[kTsTstat] = trn->tr_tstat;
    out[kTsWsync] = trn->tr_wsync;
    uint8_t *t = out + kTsCtime;
    bm_put16(t, (uint16_t)trn->tr_ctime.year);
    t[2] = (uint8_t)trn->tr_ctime.month;
    t[3] = (uint8_t)trn->tr_ctime.day;
    t[4] = (uint8_t)trn->tr_ctime.hour;
    t[5] = (uint8_t)trn->tr_ctime.minute;
    t[6] = (uint8_t)trn->tr_ctime.second;
    t[7] = trn->tr_ctime.reserved;
    bm_put32(t + 8, (uint32_t)trn->tr_ctime.usec);
    bm_put32(out + kTsPos, trn->tr_pos);
    bm_put32(out + kTsSz, trn->tr_sz);
    bm_put32(out + kTsBno, trn->tr_bno);
    bm_put32(out + kTsMapCrc, trn->tr_map_crc);
    bm_put32(out + kTsMapSize, trn->tr_map_size);
    bm_put32(out + kTsMapCnt, trn->tr_map_cnt);
    bm_put64(out + kTsIid, (uint64_t)trn->tr_iid);
    bm_put64(out + kTsLct, (uint64_t)trn->tr_lct);
    bm_put64(out + kTsPtime, (uint64_t)trn->tr_ptime);
}

extern "C" void eci_bm_trn_sect_decode(ecibmtrn_t *trn, const uint8_t *in)
{
    memset(trn, 0, sizeof(*trn));
    trn->tr_serial = (int64_t)bm_get64(in + kTsSerial);
    trn->tr_ccnt = (int32_t)bm_get32(in + kTsCcnt);
    trn->tr_tstat = in[kTsTstat];
    trn->tr_wsync = in[kTsWsync];
    const uint8_t *t = in + kTsCtime;
    trn->tr_ctime.year = (int16_t)bm_get16(t);
    trn->tr_ctime.month = (int8_t)t[2];
    trn->tr_ctime.day = (int8_t)t[3];
    trn->tr_ctime.hour = (int8_t)t[4];
    trn->tr_ctime.minute = (int8_t)t[5];
    trn->tr_ctime.second = (int8_t)t[6];
    trn->tr_ctime.reserved = t[7];
    trn->tr_ctime.usec = (int32_t)bm_get32(t + 8);
    trn->tr_pos = bm_get32(in + kTsPos);
    trn->tr_sz = bm_get32(in + kTsSz);
    trn->tr_bno = bm_get32(in + kTsBno);
    trn->tr_map_crc = bm_get32(in + kTsMapCrc);
    trn->tr_map_size = bm_get32(in + kTsMapSize);
    trn->tr_map_cnt = bm_get32(in + kTsMapCnt);
    trn->tr_iid = (int64_t)bm_get64(in + kTsIid);
    trn->tr_lct = (int64_t)bm_get64(in + kTsLct);
    trn->tr_ptime = (int64_t)bm_get64(in + kTsPtime);
}

void bm_fill_image(ecibm_t *bm, int dbtype)
{
    const eciwkspar_t *par = bm->bm_par;
    uint8_t *img = bm->bm_image;
    memset(img, 0, ECI_BM_IMAGE_SIZE);
    memcpy(img + ECI_BMH_MAGIC, ECI_BM_MAGIC, 4);
    img[ECI_BMH_ENDIAN] = 0;
    img[ECI_BMH_FORMAT] = ECI_BM_FORMAT;
    img[ECI_BMH_VERSION] = ECI_BM_VERSION;
    img[ECI_BMH_UTYPE] = (uint8_t)par->io.ip_utype;
    img[ECI_BMH_STYPE] = (uint8_t)par->io.ip_stype;
    img[ECI_BMH_MTYPE] = (uint8_t)par->io.ip_mtype;
    img[ECI_BMH_LANG] = (uint8_t)par->wp_lang;
    img[ECI_BMH_DBTYPE] = (uint8_t)dbtype;
    img[ECI_BMH_MINOR] = ECI_BM_MINOR;
    bm_put32(img + ECI_BMH_APPVER, (uint32_t)par->wp_appver);
    bm_put32(img + ECI_BMH_BLKSZ, (uint32_t)par->io.ip_blksz);
    bm_put32(img + ECI_BMH_SIZE_DAT, par->wp_size_dat);
    bm_put32(img + ECI_BMH_SIZE_TRN, par->wp_size_trn);
    bm_put32(img + ECI_BMH_END_DAT, par->wp_size_dat);
    bm_put32(img + ECI_BMH_END_TRN, par->wp_size_trn);
    if (dbtype == ECI_BM_DBTYPE_REGULAR) {
        img[ECI_BMH_CHK_CRC] = par->wp_chk_crc ? 1 : 0;
        img[ECI_BMH_WAL] = par->wp_wal ? 1 : 0;
        if (par->wp_wal)
            bm_put32(img + ECI_BMH_CHK_SIZE, (uint32_t)par->wp_chk_size);
        else
            img[ECI_BMH_CHK_PREV] = par->wp_chk_prev ? 1 : 0;
    }
    bm->bm_part[ECI_BM_AREA_DAT] = 0;
    bm->bm_part[ECI_BM_AREA_TRN] = 1;
    bm->bm_hdr_loaded = 1;
}

void bm_encode_header(const ecibm_t *bm, int area, uint8_t *block, int32_t blksz)
{
    memset(block, 0, (size_t)blksz);
    memcpy(block, bm->bm_image, ECI_BM_IMAGE_SIZE);
    bm_put32(block + ECI_BMH_PART, (uint32_t)bm->bm_part[area]);
    bm_put32(block + ECI_BMH_PSTAT, bm->bm_pstat[area]);
    bm_put32(block + ECI_BMH_BCNT, bm->bm_cnt[area].bcnt);
    bm_put32(block + ECI_BMH_FCNT, bm->bm_cnt[area].fcnt);
    bm_put32(block + ECI_BMH_FLST, bm->bm_cnt[area].flst);
    bm_put64(block + ECI_BMH_UCNT, (uint64_t)bm->bm_ucnt[area]);
    if (area == ECI_BM_AREA_DAT) {
        bm_put64(block + ECI_BMH_IID, (uint64_t)bm->bm_iid);
        bm_put64(block + ECI_BMH_LCT, (uint64_t)bm->bm_lct);
    } else {
        eci_bm_trn_sect_encode(&bm->bm_trn, block + ECI_BMH_TRN_SECT);
        if (bm->bm_trn_before_ok) {
            memcpy(block + ECI_BMH_TRN_BEFORE_TAG, kBeforeTag, 4);
            eci_bm_trn_sect_encode(&bm->bm_trn_before, block + ECI_BMH_TRN_BEFORE);
        }
    }
    if (eci_bm_area_crc(bm, area)) bm_put32(block + blksz - 4, header_crc(block, blksz));
}

/* Sets field to value unless it holds it already (compared byte by byte,
 * so records with padding compare as they were written). */
template <typename T>
void keep_or_set(T &field, const T &value)
{
    if (memcmp(&field, &value, sizeof value) != 0) field = value;
}

int bm_decode_header(ecibm_t *bm, int area, const uint8_t *block, int32_t blksz)
{
    if (area == ECI_BM_AREA_DAT && !bm->bm_hdr_loaded) {
        memcpy(bm->bm_image, block, ECI_BM_IMAGE_SIZE);
        bm->bm_hdr_loaded = 1;
    } else if (!bm->bm_hdr_loaded) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "journal header read before the data header",
                      nullptr, 0);
        return -1;
    }
    if (memcmp(block + ECI_BMH_MAGIC, bm->bm_image + ECI_BMH_MAGIC, 4) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_MAGIC, 0, "bad block file magic.(area %d)", nullptr, 0, area);
        return -1;
    }
    /* A file that is not ours, or was written with another block size, is
     * refused by the open's field checks with a clearer reason than a CRC
     * mismatch would give. */
    bool ours = memcmp(block, ECI_BM_MAGIC, 4) == 0 &&
                (int32_t)bm_get32(block + ECI_BMH_BLKSZ) == blksz;
    if (ours && eci_bm_area_crc(bm, area)) {
        uint32_t want = bm_get32(block + blksz - 4);
        uint32_t got = header_crc(block, blksz);
        if (want != got) {
            eci_error_set(nullptr, 0, ECI_BM_E_CRC, 0,
                          "block file header CRC mismatch.(area %d stored %08x computed %08x)",
                          nullptr, 0, area, want, got);
            return -1;
        }
    }
    ecibcnt_t cnt;
    cnt.bcnt = bm_get32(block + ECI_BMH_BCNT);
    cnt.fcnt = bm_get32(block + ECI_BMH_FCNT);
    cnt.flst = bm_get32(block + ECI_BMH_FLST);
    /* Free blocks are among 1..bcnt; anything else would send the free
     * list walk outside the file. */
    if (ours && (cnt.fcnt > cnt.bcnt || cnt.flst > cnt.bcnt)) {
        eci_error_set(nullptr, 0, ECI_BM_E_HDR_READ, 0,
                      "block counters damaged.(area %d bcnt %u fcnt %u flst %u)", nullptr, 0, area,
                      cnt.bcnt, cnt.fcnt, cnt.flst);
        return -1;
    }
    /* A reader's update check decodes the header while a writer of this
     * process may be inside its begin, which reads these fields without the
     * storage mutex. The writer holds the reserved lock, so no other process
     * commits meanwhile and the header holds what the fields already say:
     * fields are written only where they differ, and the two never touch
     * one field at once. */
    keep_or_set(bm->bm_part[area], (int32_t)bm_get32(block + ECI_BMH_PART));
    keep_or_set(bm->bm_pstat[area], bm_get32(block + ECI_BMH_PSTAT));
    keep_or_set(bm->bm_cnt[area], cnt);
    keep_or_set(bm->bm_ucnt[area], (int64_t)bm_get64(block + ECI_BMH_UCNT));
    if (area == ECI_BM_AREA_DAT) {
        keep_or_set(bm->bm_iid, (int64_t)bm_get64(block + ECI_BMH_IID));
        keep_or_set(bm->bm_lct, (int64_t)bm_get64(block + ECI_BMH_LCT));
    } else {
        ecibmtrn_t trn, before;
        memset(&trn, 0, sizeof trn);  // padding too, for the comparison
        memset(&before, 0, sizeof before);
        eci_bm_trn_sect_decode(&trn, block + ECI_BMH_TRN_SECT);
        const int before_ok = memcmp(block + ECI_BMH_TRN_BEFORE_TAG, kBeforeTag, 4) == 0 ? 1 : 0;
        if (before_ok) eci_bm_trn_sect_decode(&before, block + ECI_BMH_TRN_BEFORE);
        keep_or_set(bm->bm_trn, trn);
        keep_or_set(bm->bm_trn_before_ok, before_ok);
        keep_or_set(bm->bm_trn_before, before);
    }
    return 0;
}

/* Block 0 of the area in a new scratch block (bm_free_block), or null with
 * the error recorded. */
static uint8_t *bm_read_block0(ecibm_t *bm, int area)
{
    if (!bm_check_area(bm, area)) return nullptr;
    if (bm->bm_io[area] == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_NOTOPEN, 0, "block file not open.(area %d)", nullptr, 0, area);
        return nullptr;
    }
    uint8_t *block = bm_alloc_block(bm->bm_par->io.ip_blksz);
    if (block == nullptr) return nullptr;
    if (eci_io_read(bm->bm_io[area], 0, block, bm->bm_res) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_HDR_READ, 0, "block file header not read.(area %d)", nullptr,
                      0, area);
        bm_free_block(block);
        return nullptr;
    }
    return block;
}

extern "C" int eci_bm_int_read_header(ecibm_t *bm, int area)
{
    uint8_t *block = bm_read_block0(bm, area);
    if (block == nullptr) return -1;
    int rc = bm_decode_header(bm, area, block, bm->bm_par->io.ip_blksz);
    bm_free_block(block);
    return rc;
}

extern "C" int eci_bm_int_write_header(ecibm_t *bm, int area)
{
    if (!bm_check_area(bm, area)) return -1;
    if (eci_bm_dbtype(bm) == ECI_BM_DBTYPE_TEMP) return 0;
    if (bm->bm_io[area] == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_NOTOPEN, 0, "block file not open.(area %d)", nullptr, 0, area);
        return -1;
    }
    if (bm_refuse_failed(bm, area)) return -1;
    int32_t blksz = bm->bm_par->io.ip_blksz;
    uint8_t *block = bm_alloc_block(blksz);
    if (block == nullptr) return -1;
    bm_encode_header(bm, area, block, blksz);
    bm->bm_wseq++;
    int rc = eci_io_write(bm->bm_io[area], 0, block, bm->bm_res);
    bm_free_block(block);
    if (rc != 0) {
        bm_trn_len_forget(bm, area);
        bm_mark_failed(bm, area, ECI_BM_E_HDR_WRITE);
        eci_error_set(nullptr, 0, ECI_BM_E_HDR_WRITE, 0, "block file header not written.(area %d)",
                      nullptr, 0, area);
        return -1;
    }
    bm_trn_len_wrote(bm, area, blksz);
    return 0;
}

/* The block's magic and, when the area has one, its CRC; else the error
 * recorded and false. */
static bool bm_header_sound(const ecibm_t *bm, int area, const uint8_t *block, int32_t blksz)
{
    if (memcmp(block, ECI_BM_MAGIC, 4) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_MAGIC, 0, "bad block file magic.(area %d)", nullptr, 0, area);
        return false;
    }
    if (eci_bm_area_crc(bm, area) && bm_get32(block + blksz - 4) != header_crc(block, blksz)) {
        eci_error_set(nullptr, 0, ECI_BM_E_CRC, 0, "block file header CRC mismatch.(area %d)", nullptr, 0,
                      area);
        return false;
    }
    return true;
}

extern "C" int eci_bm_peek_ucnt(ecibm_t *bm, int area, int64_t *out)
{
    if (out == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "update count output missing.", nullptr, 0);
        return -1;
    }
    uint8_t *block = bm_read_block0(bm, area);
    if (block == nullptr) return -1;
    int rc = -1;
    if (bm_header_sound(bm, area, block, bm->bm_par->io.ip_blksz)) {
        *out = (int64_t)bm_get64(block + ECI_BMH_UCNT);
        rc = 0;
    }
    bm_free_block(block);
    return rc;
}

extern "C" int eci_bm_trn_peek(ecibm_t *bm, ecibmtrn_t *out)
{
    if (!bm_check_area(bm, ECI_BM_AREA_TRN)) return -1;
    if (out == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "journal section output missing.", nullptr, 0);
        return -1;
    }
    char path[BM_PATH_MAX];
    if (eci_bm_int_create_path(bm, ECI_BM_AREA_TRN, path, (int)sizeof path) != 0) return -1;
    int drv = bm->bm_par->wp_drvno;
    int32_t blksz = bm->bm_par->io.ip_blksz;
    /* One look at the name answers the usual case, an emptied journal (or
     * none), without opening it; a driver that cannot tell takes the long
     * way. */
    eciiofinfo_t info;
    memset(&info, 0, sizeof info);
    /* The remembered length's word before the look: a size seen before
     * this process became the journal's only writer may be another
     * process's, and is remembered only when the word is unchanged. */
    const uint64_t before = bm_trn_len_word(bm);
    const int isfile = eci_io_isfile(drv, path, &info);
    /* The name is the block manager's journal unless CHECK_PREV renames
     * journals away; a writer's begin then needs no second look at it. */
    if (isfile == 1 && bm_io_open(bm, ECI_BM_AREA_TRN) && !eci_bm_is_chk_prev(bm))
        bm_trn_len_seen(bm, before, info.fi_size);
    if (isfile == 1 ? info.fi_size < blksz : info.fi_errno == ENOENT) return 0;
    int e = eci_io_exists(drv, path, bm->bm_res);
    if (e <= 0) return e;
    /* A descriptor of its own: the block manager's belongs to the writer
     * thread of this process, if there is one. */
    eciio_t *io = eci_io_open(drv, path, &bm->bm_par->io, ECI_BM_AREA_TRN, bm->bm_res);
    if (io == nullptr) return -1;
    uint8_t *block = bm_alloc_block(blksz);
    int rc = -1;
    if (block != nullptr) {
        int64_t size = eci_io_size(io, bm->bm_res);
        if (size >= 0 && size < blksz) {
            rc = 0;
        } else if (size >= 0 && eci_io_read(io, 0, block, bm->bm_res) == 0) {
            /* A torn header holds no commit anyone may apply. */
            rc = 0;
            if (bm_header_sound(bm, ECI_BM_AREA_TRN, block, blksz)) {
                eci_bm_trn_sect_decode(out, block + ECI_BMH_TRN_SECT);
                rc = 1;
            }
        } else {
            eci_error_set(nullptr, 0, ECI_BM_E_HDR_READ, 0, "journal header not read.", nullptr, 0);
        }
    }
    bm_free_block(block);
    if (eci_io_close(io, bm->bm_res) != 0) rc = -1;
    return rc;
}

extern "C" int eci_bm_read_header(ecibm_t *bm, int area) { return eci_bm_int_read_header(bm, area); }

extern "C" int eci_bm_write_header(ecibm_t *bm, int area) { return eci_bm_int_write_header(bm, area); }

extern "C" int eci_bm_int_check_header(ecibm_t *bm, int area, void *buf, int size, int mode)
{
    if (!bm_check_area(bm, area)) return -1;
    int32_t blksz = bm->bm_par->io.ip_blksz;
    if (buf == nullptr || size < blksz) {
        eci_error_set(nullptr, 0, ECI_BM_E_ARG, 0, "header buffer missing or too small.(%d < %d)",
                      nullptr, 0, size, blksz);
        return -1;
    }
    if (bm->bm_io[area] == nullptr) {
        eci_error_set(nullptr, 0, ECI_BM_E_NOTOPEN, 0, "block file not open.(area %d)", nullptr, 0, area);
        return -1;
    }
    uint8_t *block = (uint8_t *)buf;
    if (eci_io_read(bm->bm_io[area], 0, block, bm->bm_res) != 0) {
        eci_error_set(nullptr, 0, ECI_BM_E_HDR_READ, 0, "block file header not read.(area %d)", nullptr,
                      0, area);
        return -1;
    }
    bool same = mode == 0 ? memcmp(block, ECI_BM_MAGIC, 4) == 0
                          : memcmp(block, bm->bm_image, ECI_BM_IMAGE_SIZE) == 0;
    if (!same) return 0;
    int32_t part = (int32_t)bm_get32(block + ECI_BMH_PART);
    uint32_t pstat = bm_get32(block + ECI_BMH_PSTAT);
    return part == area && (pstat & ECI_BM_PSTAT_MARK) == 0 ? 1 : 0;
}
