/*
 * The key-value store's record operations: selecting a page of records
 * into a reply, deleting the records of a condition, putting one record,
 * and the commit with its I/O counts. They run in a session's thread
 * (memory and map workspaces) or in the storage thread (storage
 * workspaces, in_thread set: the transaction's cache usage is watched).
 */
#include <stdio.h>
#include <string.h>

#include "eci_blk.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_stm.h"
#include "kvssv_int.h"

namespace {

using kvs::Key;

/* The transaction's cache usage passed the limit. */
int over_limit(eciwks_t *wks)
{
    int rate = eci_wks_get_tc_urate(wks, 1);
    if (rate <= kvs::kUrateMax) return 0;
    return KVS_ERR(kvs::kLimitOver, "Transaction limit over. (%d)", rate);
}

// The key list ends with a null pointer: BETWEEN passes two keys, the other keyed conditions one.
// Ops 4 and 5 have no key and open a cursor on the whole table. The caller owns the cursor and has
// to close it.
ecicur_t *search(const ecikvsmsg_t *m)
{
    if (m->op == 4 || m->op == 5) return egi_pre_all(m->wks, m->table);
    const void *keys[] = {m->key1->ptr(), m->op == ECI_CUR_OP_BETWEEN ? m->key2->ptr() : nullptr, nullptr};
    return egi_pre_mtc(m->wks, m->table, m->op, keys);
}

void put_be32(uint8_t *p, uint32_t x)
{
    p[0] = (uint8_t)(x >> 24);
    p[1] = (uint8_t)(x >> 16);
    p[2] = (uint8_t)(x >> 8);
    p[3] = (uint8_t)x;
}

/* Appends the cursor's record; false when it cannot be read or the reply
 * would pass its limit. */
bool copy_record(const ecikvsmsg_t *m, ecicur_t *cur, svwire::Wr &w)
{
    uint8_t key[kvs::kTextMax + 1 + 16];
    const void *val = nullptr;
    int32_t len = 0;
    if (egi_get_key(cur, key, kvs::key_buf_size(m->keytype)) != 0 || egi_get_dat(cur, &val, &len) != 0) return false;
    key[kvs::kTextMax] = '\0';
    // The reply holds the length in 16 bits, so a larger value cannot be sent and fails the whole
    // page.
    if (len < 0 || len > 0xFFFF) {
        KVS_ERR(kvs::kGetErr, "[KVS] value of %d bytes does not fit a reply.", (int)len);
        return false;
    }
    kvs::write_key(w, m->keytype, key);
    w.u16((uint16_t)len);
    w.raw(val, (size_t)len);
    if (w.v.failed()) {
        KVS_ERR(1, "[KVS] Failed to build the reply. [malloc]");
        return false;
    }
    // Checked after the append, so the reply may already hold the record that is too much; the
    // caller then gives up the page.
    if ((int64_t)w.v.size() > m->limit) {
        KVS_ERR(kvs::kGetErr, "[KVS] reply above max_data_size (%lld).", (long long)m->limit);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Writes a 12-byte head of total, records in this page and next page number, then the records. The
// head is reserved first and filled last, as its numbers are known only after the walk. A failure
// can leave a partial reply, which must not be sent.
int eci_kvssv_select_value(const ecikvsmsg_t *m)
{
    svwire::Buf &out = *m->reply;
    const size_t head = out.size();
    if (!out.resize(head + 12)) return KVS_ERR(1, "[KVS] Failed to build the reply. [malloc]");
    ecicur_t *cur = search(m);
    if (cur == nullptr) return -1;
    int rc = egi_exe_cur(cur);
    uint32_t total = 0, got = 0, next = 0;
    svwire::Wr w{out};
    if (rc == 0 && m->op == 4) {
        // Op 4 wants the last record: move past the end, then one step back. An empty table gives
        // r 0, hence total and got 0 and no failure.
        int r = egi_mov_cur(cur, ECI_CUR_AFTER_LAST);
        if (r >= 0) r = egi_mov_cur(cur, ECI_CUR_PREV);
        if (r < 0) rc = -1;
        else if (r == 1 && !copy_record(m, cur, w)) rc = -1;
        else got = (uint32_t)(r == 1);
        total = got;
    } else if (rc == 0) {
        int64_t cnt = egi_get_cnt(cur);
        total = cnt < 0 ? 0 : (uint32_t)cnt;
        int64_t skip = (int64_t)m->page * m->count;
        int r = 1;
        // A page beyond the end stops the skipping with r 0, so the page comes out empty rather
        // than as an error.
        for (int64_t i = 0; i < skip && r == 1; ++i) r = egi_mov_cur(cur, ECI_CUR_NEXT);
        while (r == 1 && (int32_t)got < m->count) {
            r = egi_mov_cur(cur, ECI_CUR_NEXT);
            if (r == 1 && !copy_record(m, cur, w)) r = -1;
            else if (r == 1) got++;
        }
        if (r < 0) rc = -1;
        // With 25 records and 10 a page, page 1 gives next 2, as 20 is below 25; page 2 gives 0,
        // as 30 is not. 0 means no further page.
        next = skip + m->count < (int64_t)total ? (uint32_t)m->page + 1 : 0;
    }
    egi_cls_cur(cur);
    if (rc != 0) return -1;
    // Taken only now, as appending records may have moved the buffer.
    uint8_t *h = out.data() + head;
    put_be32(h, total);
    put_be32(h + 4, got);
    put_be32(h + 8, next);
    return (int)got;
}

int eci_kvssv_del_value(const ecikvsmsg_t *m, int in_thread)
{
    ecicur_t *cur = search(m);
    if (cur == nullptr) return -1;
    if (egi_exe_cur(cur) != 0) {
        egi_cls_cur(cur);
        return -1;
    }
    int64_t cnt = egi_get_cnt(cur);
    if (cnt <= 0) {
        egi_cls_cur(cur);
        return cnt < 0 ? -1 : 0;
    }
    /* Keys first, the deletions after the cursor is closed: deleting under
     * an open cursor would move it. */
    const int ksz = kvs::key_buf_size(m->keytype);
    // Room for cnt keys of fixed width; the loop below stops at cnt even if the cursor would give
    // more.
    uint8_t *keys = (uint8_t *)eci_g_memdrv.mem_malloc((size_t)cnt * (size_t)ksz);
    if (keys == nullptr) {
        egi_cls_cur(cur);
        return KVS_ERR(1, "[KVS] Failed to delete.[malloc]");
    }
    int64_t n = 0;
    int r;
    while (n < cnt && (r = egi_mov_cur(cur, ECI_CUR_NEXT)) == 1) {
        if (egi_get_key(cur, keys + n * ksz, ksz) != 0) break;
        n++;
    }
    egi_cls_cur(cur);
    int rc = 0;
    int64_t done = 0;
    for (int64_t i = 0; i < n && rc == 0; ++i) {
        // In the storage thread the limit is tested before and after each deletion. Passing it
        // fails the call although earlier deletions have been made; undoing them is left to
        // whoever owns the transaction.
        if (in_thread && over_limit(m->wks) != 0) rc = -1;
        const void *kl[] = {keys + i * ksz, nullptr};
        if (rc == 0 && egi_del_dat(m->wks, m->table, kl, nullptr) != 0) rc = -1;
        if (rc == 0) done++;
        if (rc == 0 && in_thread && over_limit(m->wks) != 0) rc = -1;
    }
    eci_g_memdrv.mem_free(keys);
    return rc != 0 ? -1 : (int)done;
}

// For a put, op is the overwrite flag: 1 looks the key up and then updates or inserts, any other
// value inserts directly and leaves an existing key to be reported by egi_ins_dat.
int eci_kvssv_put_value(const ecikvsmsg_t *m, int replica, int in_thread)
{
    const void *keys[] = {m->key1->ptr(), nullptr};
    int rc;
    if (m->op == 1) {
        ecicur_t *cur = egi_pre_mtc(m->wks, m->table, ECI_CUR_OP_EQ, keys);
        if (cur == nullptr) return -1;
        int found = egi_exe_cur(cur) == 0 ? egi_mov_cur(cur, ECI_CUR_NEXT) : -1;
        // An unchanged value is not written again, unless replica is set, which forces the update.
        bool same = false;
        if (found == 1) {
            const void *old = nullptr;
            int32_t len = 0;
            if (egi_get_dat(cur, &old, &len) != 0) found = -1;
            else same = len == m->vlen && memcmp(old, m->val, (size_t)len) == 0;
        }
        egi_cls_cur(cur);
        if (found < 0) return -1;
        if (found == 1)
            rc = replica || !same ? egi_upd_mtd(m->wks, m->table, keys, m->val, m->vlen) : 0;
        else
            rc = egi_ins_dat(m->wks, m->table, keys, m->val, m->vlen);
    } else {
        rc = egi_ins_dat(m->wks, m->table, keys, m->val, m->vlen);
    }
    if (rc != 0) return -1;
    // Tested after the write: the record that passes the limit is already in the transaction when
    // the call fails.
    return in_thread ? over_limit(m->wks) : 0;
}

// The I/O counters run on across commits, so the log shows differences: 100 before and 112 after
// prints 12. Slots 0 and 1 hold the writes and reads logged as DAT, 2 and 3 those logged as TRN.
// Without a block manager the figures are 0 and the commit still runs.
int eci_kvssv_commit_tran(eciwks_t *wks)
{
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "@@ Commit transaction @@");
    ecibm_t *bm = wks->wk_stm != nullptr ? wks->wk_stm->stm_bm : nullptr;
    int32_t before[4] = {0, 0, 0, 0};
    for (int a = 0; bm != nullptr && a < 2; ++a)
        if (bm->bm_io[a] != nullptr) before[a * 2] = bm->bm_io[a]->io_wcnt, before[a * 2 + 1] = bm->bm_io[a]->io_rcnt;
    int rc = egi_cmt_trn(wks);
    int32_t after[4] = {0, 0, 0, 0};
    for (int a = 0; bm != nullptr && a < 2; ++a)
        if (bm->bm_io[a] != nullptr) after[a * 2] = bm->bm_io[a]->io_wcnt, after[a * 2 + 1] = bm->bm_io[a]->io_rcnt;
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "IO COUNT DAT wcnt:%d rcnt:%d", after[0] - before[0],
                  after[1] - before[1]);
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "IO COUNT TRN wcnt:%d rcnt:%d", after[2] - before[2],
                  after[3] - before[3]);
    int32_t bsize = bm != nullptr ? eci_bm_blksz(bm) : 0;
    int32_t bcnt = bm != nullptr ? (int32_t)bm->bm_cnt[0].bcnt : 0;
    eci_log_print(ECI_LOG_INFO, 0, __FILE__, __LINE__, "DB INFO bsize:%d bcnt:%d dbsize:%d", bsize, bcnt,
                  bsize * bcnt);
    return rc != 0 ? -1 : 0;
}

}  // extern "C"
