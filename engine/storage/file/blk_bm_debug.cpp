/*
 * blk_bm_debug.cpp - the block manager dumped for diagnosis: the header
 * image, both areas' counters, the journal's transaction section as it is
 * on disk, and optionally a walk of the data file's free list.
 *
 * The dump only reads: the journal header is decoded into a local copy, so
 * looking never changes the state of a running transaction. The free list
 * walk stops after fcnt blocks, refuses block numbers outside 1..bcnt and
 * the file, and stops at the first block it meets a second time, so a
 * damaged chain (a cycle, a wild number) ends the walk with an error line
 * instead of running on.
 */
#include <stdio.h>
#include <string.h>

#include "blk_bm_int.h"
#include "eci_ctime.h"
#include "eci_dbg.h"
#include "eci_mem.h"

#define PRN(...) pos = eci_dbg_println(pos, pos != nullptr ? (int)(end - pos) : 0, __VA_ARGS__)

namespace {

char show(uint8_t c) { return c != 0 ? (char)c : ' '; }

char *dump_trn(ecibm_t *bm, char *pos, char *end)
{
    eciio_t *io = bm->bm_io[ECI_BM_AREA_TRN];
    int32_t blksz = eci_bm_blksz(bm);
    int64_t size = io != nullptr ? eci_io_size(io, bm->bm_res) : -1;
    uint8_t *block = size >= blksz ? bm_alloc_block(blksz) : nullptr;
    if (block == nullptr || eci_io_read(io, 0, block, bm->bm_res) != 0) {
        bm_free_block(block);
        PRN("%s", " -- transaction information  -- not found.");
        return pos;
    }
    ecibmtrn_t t;
    eci_bm_trn_sect_decode(&t, block + ECI_BMH_TRN_SECT);
    long long ucnt = (long long)bm_get64(block + ECI_BMH_UCNT);
    bm_free_block(block);
    char when[32];
    if (eci_ctime_str(when, sizeof when, &t.tr_ctime, 1) == nullptr) when[0] = '\0';
    PRN("%s", " -- transaction -- ");
    PRN("  count        : %d", t.tr_ccnt);
    PRN("  ucnt         : %lld", ucnt);
    PRN("  tstat        : %c", show(t.tr_tstat));
    PRN("  wsync        : %c", show(t.tr_wsync));
    PRN("  ctime        : %s", when);
    PRN("%s", " -- transaction map item block header-- ");
    PRN("  pos          : %u", t.tr_pos);
    PRN("  sz           : %u", t.tr_sz);
    PRN("  bno          : %u", t.tr_bno);
    PRN("%s", " -- transaction map -- ");
    PRN("  map_crc      : %08x", t.tr_map_crc);
    PRN("  map_size     : %u", t.tr_map_size);
    return pos;
}

/* The highest block number the walk can read: bcnt, or the last block the
 * data file holds when it is shorter. */
uint32_t walk_limit(ecibm_t *bm, const ecibcnt_t &c)
{
    int64_t size = eci_io_size(bm->bm_io[ECI_BM_AREA_DAT], bm->bm_res);
    int64_t blocks = size > 0 ? size / eci_bm_blksz(bm) : 0;
    return blocks - 1 < (int64_t)c.bcnt ? (uint32_t)(blocks > 0 ? blocks - 1 : 0) : c.bcnt;
}

char *dump_freelist(ecibm_t *bm, char *pos, char *end)
{
    const ecibcnt_t &c = bm->bm_cnt[ECI_BM_AREA_DAT];
    PRN("%s", "*** Block Manager DAT Free List ***");
    if (c.fcnt == 0) {
        PRN("%s", " -- not found bm dat freelist. -- ");
        return pos;
    }
    /* One bit per readable block marks the blocks already walked; it is
     * bounded by the file, not by a counter that may be damaged. */
    const uint32_t limit = walk_limit(bm, c);
    uint8_t *seen = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)limit / 8 + 1);
    uint8_t *block = seen != nullptr ? bm_alloc_block(eci_bm_blksz(bm)) : nullptr;
    if (block == nullptr) {
        eci_g_memdrv.mem_free(seen);
        return pos;
    }
    memset(seen, 0, (size_t)limit / 8 + 1);
    uint32_t bno = c.flst, last = 0, i = 1;
    for (; i <= c.fcnt; ++i) {
        if (bno == 0) {
            PRN("error : block no null. bcnt:[%ld]", (long)(i - 1));
            break;
        }
        if (bno > limit || eci_bm_read(bm, ECI_BM_AREA_DAT, bno, block) != 0) {
            PRN("error : read block. bno:[%ld] bcnt:[%ld]", (long)bno, (long)(i - 1));
            break;
        }
        if (seen[bno / 8] & (1u << (bno % 8))) {
            PRN("error : block repeated. bno:[%ld] bcnt:[%ld]", (long)bno, (long)(i - 1));
            break;
        }
        seen[bno / 8] |= (uint8_t)(1u << (bno % 8));
        PRN("bno:[%ld] bcnt:[%ld]", (long)bno, (long)i);
        last = bno;
        bno = bm_get32(block);
    }
    bm_free_block(block);
    eci_g_memdrv.mem_free(seen);
    if (i > c.fcnt) PRN("OK : last bno:[%ld] bcnt:[%ld]", (long)last, (long)c.fcnt);
    return pos;
}

}  // namespace

extern "C" char *eci_bm_debug(ecibm_t *bm, const char *title, int flags, char *buf, int size)
{
    char *pos = buf;
    char *end = buf != nullptr ? buf + (size > 0 ? size : 0) : nullptr;
    if (bm == nullptr || bm->bm_par == nullptr) return pos;
    const uint8_t *img = bm->bm_image;
    char magic[4];
    memcpy(magic, img + ECI_BMH_MAGIC, 3);
    magic[3] = '\0';

    PRN("%s", title != nullptr ? title : "");
    PRN("%s", " -- block common header -- ");
    PRN("  magic        : %s", magic);
    PRN("  endian       : %d", img[ECI_BMH_ENDIAN]);
    PRN("  version      : %d", img[ECI_BMH_VERSION]);
    PRN("  minor        : %d", img[ECI_BMH_MINOR]);
    PRN("  use type     : %d", img[ECI_BMH_UTYPE]);
    PRN("  storage type : %d", img[ECI_BMH_STYPE]);
    PRN("  manage type  : %d", img[ECI_BMH_MTYPE]);
    PRN("  database type: %d", img[ECI_BMH_DBTYPE]);
    PRN("  block size   : %d", eci_bm_blksz(bm));
    PRN("  name         : %s", bm->bm_par->wp_name != nullptr ? bm->bm_par->wp_name : "");
    PRN("  format       : %x", img[ECI_BMH_FORMAT]);
    PRN("  lang         : %d", img[ECI_BMH_LANG]);
    PRN("  appver major : %d", img[ECI_BMH_APPVER]);
    PRN("  appver minor : %d", img[ECI_BMH_APPVER + 1]);
    PRN("  appver rev   : %d", img[ECI_BMH_APPVER + 2]);
    PRN("  size (DAT)   : %ld", (long)eci_bm_limit(bm, ECI_BM_AREA_DAT));
    PRN("  end  (DAT)   : %ld", (long)eci_bm_file_end(bm, ECI_BM_AREA_DAT));
    PRN("  size (TRN)   : %ld", (long)eci_bm_limit(bm, ECI_BM_AREA_TRN));
    PRN("  end  (TRN)   : %ld", (long)eci_bm_file_end(bm, ECI_BM_AREA_TRN));

    PRN("%s", " -- part information  -- ");
    PRN("  part  (DAT)  : %d", bm->bm_part[ECI_BM_AREA_DAT]);
    PRN("  pstat (DAT)  : %lx", (unsigned long)bm->bm_pstat[ECI_BM_AREA_DAT]);
    PRN("  part  (TRN)  : %d", bm->bm_part[ECI_BM_AREA_TRN]);
    PRN("  pstat (TRN)  : %lx", (unsigned long)bm->bm_pstat[ECI_BM_AREA_TRN]);

    PRN("%s", " -- block counter  -- ");
    static const char *const kArea[ECI_BM_AREA_COUNT] = {"DAT", "TRN"};
    for (int a = 0; a < ECI_BM_AREA_COUNT; ++a) {
        PRN("  bcnt  (%s)  : %lld", kArea[a], (long long)bm->bm_cnt[a].bcnt);
        PRN("  fcnt  (%s)  : %lld", kArea[a], (long long)bm->bm_cnt[a].fcnt);
        PRN("  flst  (%s)  : %lld", kArea[a], (long long)bm->bm_cnt[a].flst);
        PRN("  ucnt  (%s)  : %lld", kArea[a], (long long)bm->bm_ucnt[a]);
    }

    PRN("%s", " -- version 4.1  -- ");
    PRN("  chk_crc      : %d", img[ECI_BMH_CHK_CRC]);
    PRN("  chk_prev     : %d", img[ECI_BMH_CHK_PREV]);
    PRN("  wal          : %d", img[ECI_BMH_WAL]);
    PRN("  chk_size     : %d", eci_bm_chk_size(bm));
    PRN("%s", " -- version 5.0  -- ");
    PRN("  iid          : %lld", (long long)bm->bm_iid);
    PRN("  lct          : %lld", (long long)bm->bm_lct);

    pos = dump_trn(bm, pos, end);
    if (flags & ECI_BM_DEBUG_FREELIST) pos = dump_freelist(bm, pos, end);
    return pos;
}
