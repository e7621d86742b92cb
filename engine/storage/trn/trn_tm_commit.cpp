/*
 * trn_tm_commit.cpp - prepare and commit of the transaction manager, and
 * the copy of a commit's pages into the data file.
 *
 * Order on disk, transaction-file mode:
 *   1. page images (cache write-back), item blocks, commit block sealed
 *      with its pages' CRCs;
 *   2. journal header with tstat 'W'; one flush for 1 and 2
 *                                                   <- the commit point;
 *   3. every page into the data file, ascending; data header with the new
 *      counters, update count and lct; flush;
 *   4. the journal emptied.
 * A crash after 2 leaves a commit that warm restart applies again from the
 * start (the copy is idempotent); a crash before it leaves nothing. A power
 * loss inside 2's flush may leave the header on disk without some of 1:
 * the seal shows it, and as the copy in 3 begins only after the flush,
 * warm restart discards such a commit with the data file untouched.
 * A commit that fails inside 3 leaves the journal in place and fails the
 * manager (tm_failed): rolling it back would empty the only full copy of a
 * commit the data file already holds in part.
 *
 * WAL mode (trn_tm_wal.cpp): 1 as above, then the WAL map, then the WAL
 * header (the commit point); the data file changes only at check-points.
 */
#include <string.h>

#include "eci_crc.h"
#include "eci_ctime.h"
#include "trn_tm_int.h"

namespace {

/* The page of entry e that the transaction cache holds clean as last
 * written to exactly e's journal block, so that it holds the block's
 * bytes; else null. */
const void *clean_journal_page(ecicm_t *trn, const ecitrnent_t *e) {
    if (trn == nullptr) return nullptr;
    void *data = eci_cm_search_cache(trn, e->te_dno);
    if (data == nullptr) return nullptr;
    const ecicmpage_t *pg = eci_cm_page_of(data);
    if (!(pg->pg_flags & ECI_CM_F_BLOCK) || (pg->pg_flags & ECI_CM_F_DIRTY) ||
        pg->pg_ent.te_dno != e->te_dno || pg->pg_ent.te_tno != e->te_tno)
        return nullptr;
    return data;
}

/* The CRC-32C of the page image of every entry of the commit's list, for
 * its seal: as the cache noted it when it wrote the image, else from the
 * held run, from the transaction cache where it still holds the block
 * clean as last written to that journal block, else read back from the
 * journal. */
int page_crcs(ecitm_t *tm, const ecicmheld_t *held, uint32_t *out) {
    ecibm_t *bm = tm->tm_bm;
    ecicm_t *trn = tm->tm_cm[ECI_TM_CACHE_TRN];
    const int32_t blksz = bm->bm_par->io.ip_blksz;
    uint8_t *buf = nullptr;
    int rc = 0;
    for (int32_t i = 0; i < tm->tm_list_cnt && rc == 0; i++) {
        const ecitrnent_t *e = &tm->tm_list[i];
        const ecitmitem_t *it = eci_tm_cur_search_item(tm->tm_lvl[0], e->te_dno);
        if (it != nullptr && it->ti_tno == e->te_tno && it->ti_crc_set) {
            out[i] = it->ti_crc;
            continue;
        }
        const void *img = nullptr;
        if (held->count > 0 && e->te_tno >= held->first && e->te_tno - held->first < held->count) {
            img = (const uint8_t *)held->data + (size_t)(e->te_tno - held->first) * (size_t)blksz;
        } else {
            img = clean_journal_page(trn, e);
        }
        if (img == nullptr) {
            if (buf == nullptr && (buf = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)blksz)) == nullptr) {
                rc = TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)blksz);
                break;
            }
            if (eci_bm_read(bm, ECI_BM_AREA_TRN, e->te_tno, buf) != 0) {
                rc = TM_ERR(ECI_TM_E_JREAD, "[TM] journal block not read.(%u)", (unsigned)e->te_tno);
                break;
            }
            img = buf;
        }
        out[i] = eci_crc_32c(img, (size_t)blksz);
    }
    eci_g_memdrv.mem_free(buf);
    return rc;
}

/* The prepare steps that write the journal records, after the page images
 * the last write-back held back (written with the records; held is
 * emptied once they are). A failed record write may have left them
 * unwritten, so held is kept then for the caller to write: the level names
 * their blocks and the pages are clean, so a later prepare would not. */
int write_records(ecitm_t *tm, ecicmheld_t *held) {
    ecibm_t *bm = tm->tm_bm;
    ecitmlvl_t *lvl = tm->tm_lvl[0];
    eci_g_memdrv.mem_free(tm->tm_list);
    tm->tm_list = nullptr;
    tm->tm_list_cnt = 0;
    if (tm_level_sorted(lvl, &tm->tm_list, &tm->tm_list_cnt) != 0)
        return TM_ERR(ECI_TM_E_LIST, "[TM] entry list not built.");

    tm->tm_saved = bm->bm_trn;
    ecictime_t now;
    eci_sys_get_ctime(&now);
    ecibmtrn_t *tr = &bm->bm_trn;
    tr->tr_serial = bm->bm_ucnt[ECI_BM_AREA_DAT];
    tr->tr_ccnt++;
    tr->tr_ctime = now;
    tr->tr_iid = bm->bm_iid;
    tr->tr_lct = bm->bm_lct;
    tr->tr_ptime = eci_time_epoch();

    ecitrnimg_t *img = &tm->tm_img;
    memset(img, 0, sizeof *img);
    img->ti_serial = tr->tr_serial;
    img->ti_ccnt = tr->tr_ccnt;
    img->ti_icnt = tm->tm_list_cnt;
    img->ti_ctime = now;
    img->ti_after = lvl->tl_cnt;
    img->ti_ucnt = lvl->tl_ucnt;
    img->ti_before = bm->bm_cnt[ECI_BM_AREA_DAT];
    img->ti_ucnt_before = bm->bm_ucnt[ECI_BM_AREA_DAT];
    img->ti_prev = tm->tm_saved;

    /* The records are not flushed on their own: the journal header that
     * names them goes out under the same flush, and the seal tells warm
     * restart whether all of them reached the disk. */
    ecitrnpos_t pos;
    uint32_t *crcs = (uint32_t *)eci_g_memdrv.mem_malloc((uint64_t)(tm->tm_list_cnt > 0 ? tm->tm_list_cnt : 1) * 4);
    int wrc = crcs == nullptr ? TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)tm->tm_list_cnt)
                              : page_crcs(tm, held, crcs);
    if (wrc == 0) {
        const uint32_t seal = eci_trnrec_seal(tm->tm_list, crcs, tm->tm_list_cnt);
        wrc = eci_bm_trn_write_commit_sealed(bm, held->first, held->count, held->data, img, tm->tm_list,
                                             tm->tm_list_cnt, seal, &pos);
    }
    eci_g_memdrv.mem_free(crcs);
    if (wrc == 0) eci_cm_held_free(held);
    if (wrc != 0) {
        bm->bm_trn = tm->tm_saved;
        TM_ERR(ECI_TM_E_DWRITE, "[TM] journal records not written.(seq %u)",
               (unsigned)bm->bm_cnt[ECI_BM_AREA_TRN].bcnt);
        return TM_ERR(ECI_TM_E_PREPARE, "[TM] prepare failed.");
    }
    if (!eci_bm_is_wal(bm)) {
        /* The header says that its commit's records went out under its own
         * flush (a WAL commit says so when it writes the header). */
        bm->bm_trn_before = tm->tm_saved;
        bm->bm_trn_before_ok = 1;
        if (eci_bm_trn_write_header(bm) != 0) {
            /* Whether the header reached the disk is unknown; the block
             * manager refuses the journal from here on. */
            TM_ERR(ECI_TM_E_HDR, "[TM] journal header not written.");
            return TM_ERR(ECI_TM_E_PREPARE, "[TM] prepare failed.");
        }
    }
    tm->tm_pstat = ECI_TRN_TSTAT_WRITTEN;
    return 0;
}

/* The end of every outermost commit. The commit is complete on disk when
 * this runs, so what fails here fails the manager instead of the commit:
 * the next begin re-applies or re-checks before writing anything. */
int finish_commit(ecitm_t *tm, int drop) {
    ecicm_t *dat = tm->tm_cm[ECI_TM_CACHE_DAT], *trn = tm->tm_cm[ECI_TM_CACHE_TRN];
    tm_levels_free_all(tm);
    /* The transaction cache's pages are the committed ones now and the
     * cache is emptied next: they go over to the data cache in their
     * buffers where the two share them, else as copies. A page left out
     * was discarded from the data cache by the commit and is read again
     * from where it now lies. */
    if (dat != nullptr && trn != nullptr) eci_cm_move(dat, trn);
    if (eci_tm_int_clear_current_tran(tm, drop) != 0) {
        if (!tm->tm_failed) tm->tm_failed = ECI_TM_E_DROP;
        eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0,
                      "[TM] committed, but the journal was not emptied.(%d)", eci_error_last_code());
    }
    return 0;
}

/* The image of an entry of this process's running commit as the
 * transaction cache still holds it: a clean page last written to exactly
 * that journal block holds the same bytes as the block, so the copy into
 * the data file need not read it back. Null when the page left the cache
 * or was written elsewhere, and for every other list (warm restart applies
 * journals whose blocks this cache never wrote). */
const void *journal_image(ecitm_t *tm, const ecitrnent_t *list, const ecitrnent_t *e) {
    if (tm == nullptr || list != tm->tm_list || tm->tm_depth < 1 ||
        tm->tm_pstat != ECI_TRN_TSTAT_WRITTEN)
        return nullptr;
    return clean_journal_page(tm->tm_cm[ECI_TM_CACHE_TRN], e);
}

int commit_trn(ecitm_t *tm) {
    ecibm_t *bm = tm->tm_bm;
    int touched = 0;
    if (tm_write_dat(bm, tm, tm->tm_list, tm->tm_list_cnt, &tm->tm_img.ti_after,
                     tm->tm_img.ti_ucnt_before, bm->bm_trn.tr_ptime, &touched) != 0) {
        if (touched) {
            tm->tm_failed = ECI_TM_E_APPLY;
            eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0,
                          "[TM] commit stopped inside the data file; journal kept for recovery.(%d)",
                          eci_error_last_code());
        }
        return -1;
    }
    return finish_commit(tm, 1);
}

}  // namespace

/* Blocks the copy into the data file writes at once at most. */
constexpr int32_t kCopyRun = 16;

int tm_discard_dat(ecitm_t *tm, uint32_t dno) {
    if (tm == nullptr || tm->tm_cm[ECI_TM_CACHE_DAT] == nullptr) return 0;
    if (eci_cm_cache_relase(tm->tm_cm[ECI_TM_CACHE_DAT], dno) != 0)
        return TM_ERR(ECI_TM_E_CACHE, "[TM] data cache page not discarded.(%u)", (unsigned)dno);
    return 0;
}

int tm_write_dat(ecibm_t *bm, ecitm_t *tm, const ecitrnent_t *ent, int32_t count,
                 const ecibcnt_t *after, int64_t ucnt_before, int64_t ptime, int *touched) {
    *touched = 0;
    if (count > 0 && eci_bm_check_range(bm, ECI_BM_AREA_DAT, ent[count - 1].te_dno)) {
        TM_ERR(ECI_TM_E_LIMIT, "[TM] block beyond the data size limit.(%u)", (unsigned)ent[count - 1].te_dno);
        return TM_ERR(ECI_TM_E_APPLY, "[TM] apply to the data file failed.");
    }
    int32_t blksz = bm->bm_par->io.ip_blksz;
    /* Entries are sorted by data block: a run of consecutive blocks whose
     * images the transaction cache still holds goes out in one write from
     * a staging buffer. An image read back from the journal goes alone,
     * read then written, as does a lone block (straight from its image). */
    uint8_t *buf = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)blksz * kCopyRun);
    if (buf == nullptr)
        return TM_ERR(ECI_TM_E_MEMORY, "Failed to allocate memory.(%d)", (int)(blksz * kCopyRun));
    int rc = 0;
    for (int32_t i = 0; i < count && rc == 0;) {
        const void *img = journal_image(tm, ent, &ent[i]);
        int32_t n = 1;
        if (img != nullptr) {
            while (n < kCopyRun && i + n < count && ent[i + n].te_dno == ent[i].te_dno + (uint32_t)n) {
                const void *next = journal_image(tm, ent, &ent[i + n]);
                if (next == nullptr) break;
                if (n == 1) memcpy(buf, img, (size_t)blksz);
                memcpy(buf + (size_t)n * (size_t)blksz, next, (size_t)blksz);
                n++;
            }
        } else if (eci_bm_read(bm, ECI_BM_AREA_TRN, ent[i].te_tno, buf) != 0) {
            rc = TM_ERR(ECI_TM_E_JREAD, "[TM] journal block not read.(%u)", (unsigned)ent[i].te_tno);
            break;
        }
        *touched = 1;
        int wrc = n > 1 ? eci_bm_write_run(bm, ECI_BM_AREA_DAT, ent[i].te_dno, (uint32_t)n, buf)
                        : eci_bm_write(bm, ECI_BM_AREA_DAT, ent[i].te_dno, img != nullptr ? img : buf);
        if (wrc != 0) {
            rc = TM_ERR(ECI_TM_E_DWRITE, "[TM] data block not written.(%u)", (unsigned)ent[i].te_dno);
            break;
        }
        for (int32_t k = 0; k < n && rc == 0; k++) rc = tm_discard_dat(tm, ent[i + k].te_dno);
        i += n;
    }
    eci_g_memdrv.mem_free(buf);
    if (rc == 0) {
        *touched = 1;
        bm->bm_cnt[ECI_BM_AREA_DAT] = *after;
        bm->bm_ucnt[ECI_BM_AREA_DAT] = ucnt_before + 1;
        bm->bm_lct = ptime;
        if (eci_bm_write_header(bm, ECI_BM_AREA_DAT) != 0)
            rc = TM_ERR(ECI_TM_E_DHDR, "[TM] data file header not written.");
        else if (eci_bm_sync(bm, ECI_BM_AREA_DAT) != 0)
            rc = TM_ERR(ECI_TM_E_FLUSH, "[TM] data file not flushed.");
    }
    if (rc != 0) return TM_ERR(ECI_TM_E_APPLY, "[TM] apply to the data file failed.");
    return 0;
}

extern "C" int eci_tm_int_write_dat(ecibm_t *bm, ecitm_t *tm, const ecitrnent_t *ent, int32_t count,
                                    const ecibcnt_t *after, int64_t ucnt_before, int64_t ptime) {
    if (bm == nullptr || bm->bm_par == nullptr || after == nullptr || count < 0 ||
        (count > 0 && ent == nullptr))
        return TM_ERR(ECI_TM_E_ARG, "[TM] block manager, counters or entries missing.");
    int touched;
    return tm_write_dat(bm, tm, ent, count, after, ucnt_before, ptime, &touched);
}

extern "C" int eci_tm_prepare(ecitm_t *tm, int32_t thread) {
    if (!tm_check_owner(tm, thread) || !tm_check_not_failed(tm)) return -1;
    if (!tm->tm_jready && tm_journal_ready(tm) != 0) return -1;
    ecicm_t *trn = tm->tm_cm[ECI_TM_CACHE_TRN];
    if (tm->tm_depth > 1) {
        if (trn != nullptr && eci_cm_write_cache(trn, &tm->tm_cmtrn) != 0)
            return TM_ERR(ECI_TM_E_WRITE_CACHE, "[TM] pages not written to the journal.");
        return 0;
    }
    /* The outermost prepare: the last run of new page images is recorded
     * but held back, to go out in one write with the item and commit
     * blocks that follow it. Nothing reads the journal in between, and no
     * flush separates them either way. */
    ecicmheld_t held = {nullptr, 0, 0};
    if (trn != nullptr && eci_cm_write_cache_hold(trn, &tm->tm_cmtrn, &held) != 0)
        return TM_ERR(ECI_TM_E_WRITE_CACHE, "[TM] pages not written to the journal.");
    int rc = 0;
    if (tm->tm_lvl[0]->tl_icnt == 0) {
        /* A WAL header keeps 'W' across commits; only a transaction file's
         * state says that this one changed nothing. */
        if (!eci_bm_is_wal(tm->tm_bm)) tm->tm_bm->bm_trn.tr_tstat = ECI_TRN_TSTAT_NOPAGE;
        tm->tm_pstat = ECI_TRN_TSTAT_NOPAGE;
    } else {
        rc = write_records(tm, &held);
    }
    /* Images still held (the records were not reached or not written):
     * the level records them, so they go to the journal now. */
    if (held.count > 0 &&
        eci_bm_write_run(tm->tm_bm, ECI_BM_AREA_TRN, held.first, held.count, held.data) != 0)
        rc = TM_ERR(ECI_TM_E_WRITE_CACHE, "[TM] pages not written to the journal.");
    eci_cm_held_free(&held);
    return rc;
}

extern "C" int eci_tm_commit(ecitm_t *tm, int32_t thread) {
    if (!tm_check_owner(tm, thread)) return -1;
    if (tm->tm_depth > 1) {
        tm_level_merge(tm);
        return 0;
    }
    if (!tm_check_not_failed(tm)) return -1;
    ecibm_t *bm = tm->tm_bm;
    int wal = eci_bm_is_wal(bm);
    switch (tm->tm_pstat) {
    case ECI_TRN_TSTAT_NOPAGE:
        if (!wal) bm->bm_trn.tr_tstat = 0;
        return finish_commit(tm, !wal && tm->tm_jready ? 1 : 0);
    case ECI_TRN_TSTAT_WRITTEN:
        if (!wal) return commit_trn(tm);
        {
            int rc = eci_tm_wal_commit(bm, tm);
            if (rc < 0) return -1;
            return finish_commit(tm, rc == 1 ? 1 : 0);
        }
    default:
        return TM_ERR(ECI_TM_E_NOPREP, "[TM] commit without prepare.(tstat %d)", (int)tm->tm_pstat);
    }
}
