/*
 * cache_io.cpp - where the block cache reads a block from and writes a
 * changed page to, the write-back of every dirty page, and the copy of a
 * committed transaction's pages into the data cache.
 *
 * The current copy of a data block lies, newest first: in a journal block
 * recorded by a level of the running transaction (innermost level first),
 * in the WAL when the WAL map names it, else in the data file. Only the
 * transaction's owner passes a transaction, so only it sees its own
 * uncommitted images.
 *
 * Write-back inside a transaction always asks the innermost level for the
 * page's journal block and takes a new one when that level has none. The
 * page may have been written for an enclosing level before a nested level
 * began; writing over that image would leave a nested rollback nothing to
 * return to. The image is written before the level records it, so a failed
 * write never leaves the level pointing at a block that does not hold it.
 */
#include "cache_int.h"
#include "eci_map.h"
#include "eci_mem.h"

namespace {

/* 1 with the WAL block of bno in *at when the WAL map names it, 0 when it
 * does not (or no map is open), -1 on failure. */
int wal_lookup(ecibm_t *bm, uint32_t bno, uint32_t *at)
{
    if (bm->bm_map == nullptr) return 0;
    ecitrnent_t ent;
    int r = eci_map_search(bm->bm_map, bno, &ent);
    if (r == 1) *at = ent.te_tno;
    return r;
}

int write_failed(ecicmpage_t *pg)
{
    eci_error_set(nullptr, 0, ECI_CM_E_WRITE, 0, "[CM] block write failed.(%u)", nullptr, 0,
                  (unsigned)pg->pg_bno);
    return -1;
}

/* The page's image into the journal block the innermost level records
 * for it, or into a new one that the level then records. */
int write_journal(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn)
{
    ecibm_t *bm = cm->cm_bm;
    uint32_t bno = pg->pg_bno;
    uint32_t tno = 0;
    int found = trn->ct_ops->search_cur(trn->ct_tm, bno, &tno);
    if (found < 0) return write_failed(pg);
    if (found == 0) {
        uint32_t jcnt = bm->bm_cnt[ECI_BM_AREA_TRN].bcnt;
        if (jcnt == UINT32_MAX) {
            eci_error_set(nullptr, 0, ECI_CM_E_OVERFLOW, 0, "[CM] journal block number overflow.",
                          nullptr, 0);
            return -1;
        }
        tno = jcnt + 1;
        if (eci_bm_check_range(bm, ECI_BM_AREA_TRN, tno)) {
            eci_error_set(nullptr, 0, ECI_CM_E_LIMIT, 0,
                          "Transaction file size limit over. (block %u)", nullptr, 0, (unsigned)tno);
            return -1;
        }
    }
    if (eci_bm_write(bm, ECI_BM_AREA_TRN, tno, cm_data(pg)) != 0) return write_failed(pg);
    if (found == 0) {
        if (trn->ct_ops->add_cur(trn->ct_tm, bno, tno) != 0) {
            eci_error_set(nullptr, 0, ECI_CM_E_ENTRY, 0, "[CM] journal entry not added.(%u, %u)",
                          nullptr, 0, (unsigned)bno, (unsigned)tno);
            return -1;
        }
        bm->bm_cnt[ECI_BM_AREA_TRN].bcnt = tno;
    }
    if (trn->ct_ops->image_written != nullptr) trn->ct_ops->image_written(trn->ct_tm, bno, cm_data(pg));
    pg->pg_ent = ecitrnent_t{bno, tno};
    return 0;
}

/* New journal blocks of one write-back, gathered in a staging buffer so
 * that up to kJournalRun consecutive ones go out in one write: a
 * transaction's new pages take the next journal blocks in turn. As for a
 * single page, the images are written before the level records them; only
 * the last run of the outermost prepare's write-back is recorded first and
 * handed back, to be written with the commit records that follow it. */
constexpr int32_t kJournalRun = 16;

class JournalRun {
public:
    JournalRun(ecicm_t *cm, const ecicmtrn_t *trn) : cm_(cm), trn_(trn) {}
    ~JournalRun() { eci_g_memdrv.mem_free(buf_); }
    JournalRun(const JournalRun &) = delete;
    JournalRun &operator=(const JournalRun &) = delete;

    /* 1 when the page joined the run, 0 when it is to be written alone (it
     * has a journal block in the innermost level already, or no staging
     * buffer could be had), -1 after recording an error. */
    int add(ecicmpage_t *pg)
    {
        ecibm_t *bm = cm_->cm_bm;
        uint32_t tno = 0;
        int found = trn_->ct_ops->search_cur(trn_->ct_tm, pg->pg_bno, &tno);
        if (found < 0) return write_failed(pg);
        if (found == 1) return 0;
        if (buf_ == nullptr) {
            buf_ = (uint8_t *)eci_g_memdrv.mem_malloc((uint64_t)cm_->cm_blksz * kJournalRun);
            if (buf_ == nullptr) return flush() == 0 ? 0 : -1;
        }
        uint32_t jcnt = bm->bm_cnt[ECI_BM_AREA_TRN].bcnt;
        if (jcnt > UINT32_MAX - 1 - (uint32_t)n_) {
            eci_error_set(nullptr, 0, ECI_CM_E_OVERFLOW, 0, "[CM] journal block number overflow.",
                          nullptr, 0);
            return -1;
        }
        tno = jcnt + 1 + (uint32_t)n_;
        if (eci_bm_check_range(bm, ECI_BM_AREA_TRN, tno)) {
            eci_error_set(nullptr, 0, ECI_CM_E_LIMIT, 0,
                          "Transaction file size limit over. (block %u)", nullptr, 0, (unsigned)tno);
            return -1;
        }
        memcpy(buf_ + (size_t)n_ * (size_t)cm_->cm_blksz, cm_data(pg), (size_t)cm_->cm_blksz);
        pg_[n_++] = pg;
        if (n_ == kJournalRun && flush() != 0) return -1;
        return 1;
    }

    /* Writes the gathered pages and records them; 0 or -1. With held,
     * the pages are recorded but not written: the staging buffer goes to
     * held for the caller to write. */
    int flush(ecicmheld_t *held = nullptr)
    {
        if (n_ == 0) return 0;
        ecibm_t *bm = cm_->cm_bm;
        const int32_t n = n_;
        n_ = 0;
        const uint32_t first = bm->bm_cnt[ECI_BM_AREA_TRN].bcnt + 1;
        if (held != nullptr) {
            held->data = buf_;
            held->first = first;
            held->count = (uint32_t)n;
            buf_ = nullptr;
        } else {
            int rc = n == 1 ? eci_bm_write(bm, ECI_BM_AREA_TRN, first, cm_data(pg_[0]))
                            : eci_bm_write_run(bm, ECI_BM_AREA_TRN, first, (uint32_t)n, buf_);
            if (rc != 0) return write_failed(pg_[0]);
        }
        for (int32_t k = 0; k < n; k++) {
            const uint32_t tno = first + (uint32_t)k;
            if (trn_->ct_ops->add_cur(trn_->ct_tm, pg_[k]->pg_bno, tno) != 0) {
                eci_error_set(nullptr, 0, ECI_CM_E_ENTRY, 0, "[CM] journal entry not added.(%u, %u)",
                              nullptr, 0, (unsigned)pg_[k]->pg_bno, (unsigned)tno);
                return -1;
            }
            bm->bm_cnt[ECI_BM_AREA_TRN].bcnt = tno;
            if (trn_->ct_ops->image_written != nullptr)
                trn_->ct_ops->image_written(trn_->ct_tm, pg_[k]->pg_bno, cm_data(pg_[k]));
            pg_[k]->pg_ent = ecitrnent_t{pg_[k]->pg_bno, tno};
            cm_set_clean(pg_[k]);
        }
        return 0;
    }

private:
    ecicm_t *cm_;
    const ecicmtrn_t *trn_;
    uint8_t *buf_ = nullptr;
    ecicmpage_t *pg_[kJournalRun];
    int32_t n_ = 0;
};

/* A block that no level of the running transaction holds is the committed
 * one, and the cache of committed pages holds exactly that when it has the
 * block clean: every commit, this process's or another's found by the
 * update check, renews or drops the pages it changed there. Copying it
 * spares the transaction a file read of every page it touches. A dirty
 * page there holds a change of no transaction, which the file does not
 * have: such a block is read from the file as before. */
bool copy_committed(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn)
{
    if (trn->ct_ops->committed == nullptr) return false;
    ecicm_t *dc = trn->ct_ops->committed(trn->ct_tm);
    if (dc == nullptr || dc == cm || dc->cm_blksz != cm->cm_blksz) return false;
    void *data = eci_cm_search_cache(dc, pg->pg_bno);
    if (data == nullptr) return false;
    const ecicmpage_t *src = eci_cm_page_of(data);
    if (!(src->pg_flags & ECI_CM_F_BLOCK) || (src->pg_flags & ECI_CM_F_DIRTY)) return false;
    memcpy(cm_data(pg), data, (size_t)cm->cm_blksz);
    return true;
}

}  // namespace

int eci_cm_int_read_block(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn)
{
    ecibm_t *bm = cm->cm_bm;
    uint32_t bno = pg->pg_bno;
    int area = cm->cm_area;
    uint32_t at = bno;
    int r = 0;
    if (trn != nullptr) {
        area = ECI_BM_AREA_DAT;
        r = trn->ct_ops->search(trn->ct_tm, bno, &at);
        if (r == 0 && copy_committed(cm, pg, trn)) {
            cm_restamp(pg);
            return 0;
        }
        if (r == 0) r = wal_lookup(bm, bno, &at);
        if (r == 1) area = ECI_BM_AREA_TRN;
    } else if (cm->cm_area == ECI_BM_AREA_DAT) {
        r = wal_lookup(bm, bno, &at);
        if (r == 1) area = ECI_BM_AREA_TRN;
    }
    cm_restamp(pg);
    if (r < 0 || eci_bm_read(bm, area, at, cm_data(pg)) != 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_READ, 0, "[CM] block read failed.(%u)", nullptr, 0,
                      (unsigned)bno);
        return -1;
    }
    return 0;
}

int eci_cm_int_write_block(ecicm_t *cm, ecicmpage_t *pg, const ecicmtrn_t *trn)
{
    if (trn != nullptr) {
        if (write_journal(cm, pg, trn) != 0) return -1;
    } else {
        if (cm->cm_area == ECI_BM_AREA_TRN) {
            eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0,
                          "[CM] transaction area written without a transaction.(%u)", nullptr, 0,
                          (unsigned)pg->pg_bno);
            return -1;
        }
        if (eci_bm_write(cm->cm_bm, cm->cm_area, pg->pg_bno, cm_data(pg)) != 0) return write_failed(pg);
    }
    cm_set_clean(pg);
    return 0;
}

namespace {

int write_back(ecicm_t *cm, const ecicmtrn_t *trn, ecicmheld_t *held)
{
    if (cm == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] cache missing.", nullptr, 0);
        return -1;
    }
    JournalRun run(cm, trn);
    for (ecicmpage_t *pg = cm->cm_all; pg != nullptr && cm->cm_dirty > 0; pg = pg->pg_all_next) {
        if (!(pg->pg_flags & ECI_CM_F_BLOCK) || !(pg->pg_flags & ECI_CM_F_DIRTY)) continue;
        int joined = trn != nullptr ? run.add(pg) : 0;
        if (joined == 1) continue;
        if (joined < 0 || eci_cm_int_write_block(cm, pg, trn) != 0) {
            eci_error_set(nullptr, 0, ECI_CM_E_WRITEBACK, 0, "[CM] write-back failed.(%u)", nullptr,
                          0, (unsigned)pg->pg_bno);
            return -1;
        }
    }
    if (run.flush(held) != 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_WRITEBACK, 0, "[CM] write-back failed.(journal run)", nullptr,
                      0);
        return -1;
    }
    return 0;
}

}  // namespace

int eci_cm_write_cache(ecicm_t *cm, const ecicmtrn_t *trn) { return write_back(cm, trn, nullptr); }

int eci_cm_write_cache_hold(ecicm_t *cm, const ecicmtrn_t *trn, ecicmheld_t *held)
{
    if (held == nullptr || trn == nullptr) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] held run or transaction missing.", nullptr, 0);
        return -1;
    }
    *held = ecicmheld_t{nullptr, 0, 0};
    int rc = write_back(cm, trn, held);
    /* A run whose recording failed part way: the pages recorded are clean
     * and the level names their blocks, so the images go out now. */
    if (rc != 0 && held->count > 0)
        eci_bm_write_run(cm->cm_bm, ECI_BM_AREA_TRN, held->first, held->count, held->data);
    if (rc != 0) eci_cm_held_free(held);
    return rc;
}

void eci_cm_held_free(ecicmheld_t *held)
{
    if (held == nullptr) return;
    eci_g_memdrv.mem_free(held->data);
    *held = ecicmheld_t{nullptr, 0, 0};
}

namespace {

int copy_one(ecicm_t *dst, ecicmpage_t *spg)
{
    ecicmpage_t *dpg;
    if (eci_cm_int_lookup(dst, spg->pg_bno, spg->pg_group, nullptr, &dpg) < 0) {
        eci_error_set(nullptr, 0, ECI_CM_E_LOOKUP, 0, "[CM] lookup failed.(%u)", nullptr, 0,
                      (unsigned)spg->pg_bno);
        return -1;
    }
    memcpy(cm_data(dpg), cm_data(spg), (size_t)dst->cm_blksz);
    cm_touch(dpg);
    cm_set_clean(dpg);
    return 0;
}

}  // namespace

int eci_cm_copy(ecicm_t *dst, ecicm_t *src)
{
    if (dst == nullptr || src == nullptr || dst == src || dst->cm_blksz != src->cm_blksz) {
        eci_error_set(nullptr, 0, ECI_CM_E_ARG, 0, "[CM] invalid copy.", nullptr, 0);
        return -1;
    }
    int32_t room = dst->cm_max + dst->cm_rcount - dst->cm_count;
    ecicmpage_t *mru = src->cm_mru;
    if (room <= 0 || mru == nullptr) return 0;
    // The most recent page first, then from the least recent one on. A
    // dirty source page holds a change not yet in any journal, which the
    // data cache must never present as committed.
    ecicmpage_t *pg = mru;
    int32_t copied = 0;
    do {
        if (!(pg->pg_flags & ECI_CM_F_DIRTY)) {
            if (copy_one(dst, pg) != 0) return -1;
            copied++;
        }
        pg = pg->pg_lru_next;
    } while (pg != mru && copied < room);
    return 0;
}
