/*
 * sdts_spcf.cpp - continued range reads (sdts_spcf.h): a registry per
 * database of kept reads, one per calling thread and column, each holding
 * its continued-read cursor, the read position and, when the read takes
 * stored data, the stored-data reader of its column.
 *
 * Registry (db->spcf): a mutex and a list of nodes, most recent read first.
 * The mutex guards the list (lookup, creation, moving a node to the head,
 * removal); the read itself runs outside it on the node of the calling
 * thread, which no other thread touches: spcf_clean_col_dat only removes
 * the caller's own nodes, and sdts_spcf_end runs when the database closes.
 */
#include "sdts_spcf.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include "sdts_cfb.h"
#include "sdts_cur_int.h"
#include "sdts_get_int.h"
#include "sdts_ins.h"
#include "sdts_util.h"

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::mfree;
using sdts::zalloc;

namespace {

typedef struct spcfnode {
    struct spcfnode *next;  /* guarded by the registry mutex */
    pthread_t thread;
    int32_t cid;
    int32_t gone;           /* the column was dropped; guarded by the registry mutex */
    /* The rest belongs to the node's thread. */
    sdtscur_t *cur;         /* the kept cursor; null after a failed open */
    sdtsrdpos_t rd;
    sdtscfb_t *cfb;         /* stored-data reader, or null */
    sdtscfbcol_t *cfbcol;
    uint32_t flags;         /* as the read is run */
    int32_t nodata;         /* stored data only, and the column keeps none */
    uint64_t begin, end;    /* as given to the column read (end 0: open) */
    uint64_t wbegin, wend;  /* working range; wend inclusive, 0 open */
    /* H, M: samples read but not yet handed out (see split_run). */
    uint8_t *carry;
    int64_t carry_cap;      /* bytes */
    int32_t ncarry;         /* samples */
    int32_t carry_st;       /* status of the read they came from */
    sdtsrdrate_t carry_rate; /* clock of the first of them */
} spcfnode_t;

typedef struct spcfreg {
    ecimutex_t *lock;
    spcfnode_t *head;  /* guarded by lock */
} spcfreg_t;

void drop_read(spcfnode_t *n)
{
    if (n->cur != nullptr) sdts_close_cur_exec(sdts_curp(n->cur));
    n->cur = nullptr;
    sdts_cfb_close(n->cfb);
    n->cfb = nullptr;
    n->cfbcol = nullptr;
    mfree(n->carry);
    n->carry = nullptr;
    n->carry_cap = 0;
    n->ncarry = 0;
}

/* The node of this thread and column, unlinked when unlink is set. */
spcfnode_t *find_node(spcfreg_t *reg, pthread_t self, int32_t cid, bool unlink)
{
    for (spcfnode_t **p = &reg->head; *p != nullptr; p = &(*p)->next) {
        spcfnode_t *n = *p;
        if (n->cid != cid || pthread_equal(n->thread, self) == 0) continue;
        if (unlink) *p = n->next;
        return n;
    }
    return nullptr;
}

/* The column is tracked and its kind has data files or a back end: the
 * same test the cursors make for their stored side. */
bool stores_data(const sdtsdb_t *db, const sdtscol_t *c)
{
    if ((c->sflags & SDTS_CF_WRITE) == 0) return false;
    if (db->be != nullptr) return true;
    return db->sync != nullptr && db->path != nullptr && db->sync->period[c->kidx] > 0;
}

int32_t value_size(const sdtscol_t *c)
{
    if (c->kind == SDTS_CT_M && c->dt[2].type == ECI_DT_BOOL) return c->dt[2].ecount > 0 ? c->dt[2].ecount : 1;
    return c->dsize;
}

/* Starts the node's read of [begin, end]: a new kept cursor and, when
 * stored data is read, the column's stored-data reader. */
int start_read(sdtsdb_t *db, sdtscol_t *c, spcfnode_t *n, uint32_t flags, uint64_t begin, uint64_t end)
{
    drop_read(n);
    memset(&n->rd, 0, sizeof n->rd);
    n->nodata = 0;
    n->flags = flags;
    if ((flags & SDTS_CUR_PERSDAT) != 0 && !stores_data(db, c)) {
        // Nothing of the column is stored: memory alone when it was asked
        // for as well, else the read has nothing.
        n->flags = flags & ~(uint32_t)(SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT);
        n->nodata = (flags & SDTS_CUR_MEMDAT) == 0;
    }
    n->begin = begin;
    n->end = end;
    n->wbegin = begin;
    n->wend = (flags & SDTS_CUR_EXTEND) != 0 && end != 0 ? end - 1 : end;
    sdtscurp_t *cur = sdts_open_cur_exec(db, &c, 1, begin, end, 0, n->flags & ~(uint32_t)SDTS_CUR_PERSDAT, nullptr,
                                         0, SDTS_CK_CONT);
    if (cur == nullptr) return -1;
    n->cur = &cur->pub;
    if ((n->flags & SDTS_CUR_PERSDAT) != 0) {
        int desc = (flags & SDTS_CUR_DESC) != 0;
        if (sdts_cfb_open(db, &c, 1, begin, end, desc, nullptr, nullptr, &n->cfb) != 0) {
            drop_read(n);
            return -1;
        }
        n->cfbcol = sdts_cfb_col(n->cfb, c);
    }
    return 0;
}

/* Cuts what the read delivered at the working range (step of a read whose
 * source did not stop there itself, as with an exclusive end). */
int32_t cut_count(const sdtscol_t *c, const spcfnode_t *n, const sdtsrdrate_t *rate, const uint8_t *buf,
                  int32_t count)
{
    bool desc = (n->flags & SDTS_CUR_DESC) != 0;
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M: {
        if (!(rate->rate > 0)) return count;
        // Each sample's own time, from the clock the read took it with.
        auto at = [&](int32_t i) { return sdts_rdrate_ts(rate, i, desc); };
        if (desc) {
            if (at(count - 1) >= n->wbegin) return count;
            for (int32_t i = 0; i < count; i++)
                if (at(i) < n->wbegin) return i;
        } else {
            if (n->wend >= at(count - 1)) return count;
            for (int32_t i = 0; i < count; i++)
                if (n->wend < at(i)) return i;
        }
        return count;
    }
    case SDTS_CT_LF: {
        int32_t rec = c->dsize + 8;
        for (int32_t i = 0; i < count; i++) {
            uint64_t ts;
            memcpy(&ts, buf + (int64_t)i * rec, 8);
            if (desc ? ts < n->wbegin : ts > n->wend) return i;
        }
        return count;
    }
    default: {
        uint64_t ts;
        memcpy(&ts, buf, 8);
        return (desc ? ts < n->wbegin : ts > n->wend) ? 0 : count;
    }
    }
}

/* The rate record r advanced by k samples. */
sdtsrdrate_t advanced(const sdtsrdrate_t &r, int32_t k, bool desc)
{
    sdtsrdrate_t a = r;
    a.ts = sdts_rdrate_ts(&r, k, desc);
    a.no = desc ? r.no - (uint64_t)k : r.no + (uint64_t)k;
    return a;
}

/* H and M: the caller of a continued read has the rate record alone and
 * times sample j as its first time plus floor(j x 1e9 / rate) (minus,
 * descending), while the sample's own time is its clock's start plus
 * floor((first number + j) x period): the two part by 1 ns where the
 * fractions of the products add up past a whole ns. So a buffer ends
 * before the first sample the record would time wrongly; that sample and
 * the ones after it wait in the node for the next call, which hands them
 * out with a record of their own. The number of samples kept. */
int32_t exact_prefix(const sdtsrdrate_t &r, int32_t count, bool desc)
{
    if (!(r.rate > 0)) return count;
    const double p = 1e9 / r.rate;
    for (int32_t j = 1; j < count; j++) {
        const double x = floor((double)j * p);
        const uint64_t d = x <= 0 ? 0 : (uint64_t)x;
        if ((desc ? r.ts - d : r.ts + d) != sdts_rdrate_ts(&r, j, desc)) return j;
    }
    return count;
}

/* Moves samples keep .. count - 1 of buf (vs bytes each) in front of the
 * node's carry. 0, or -1 with error 1. */
int carry_back(spcfnode_t *n, const uint8_t *buf, int32_t keep, int32_t count, int32_t vs)
{
    const int64_t add = (int64_t)(count - keep) * vs, have = (int64_t)n->ncarry * vs;
    if (have + add > n->carry_cap) {
        int64_t cap = (have + add) * 2;
        uint8_t *p = static_cast<uint8_t *>(zalloc((uint64_t)cap));
        if (p == nullptr) return -1;
        if (have > 0) memcpy(p, n->carry, (size_t)have);
        mfree(n->carry);
        n->carry = p;
        n->carry_cap = cap;
    }
    memmove(n->carry + add, n->carry, (size_t)have);
    memcpy(n->carry, buf + (int64_t)keep * vs, (size_t)add);
    n->ncarry += count - keep;
    return 0;
}

/* Hands out up to per_call samples of the node's carry. */
int take_carry(spcfnode_t *n, int32_t per_call, int32_t vs, bool desc, sdtsrdrate_t *r, void *buf, int32_t *count)
{
    const int32_t k = n->ncarry < per_call ? n->ncarry : per_call;
    memcpy(buf, n->carry, (size_t)k * (size_t)vs);
    memmove(n->carry, n->carry + (int64_t)k * vs, (size_t)(n->ncarry - k) * (size_t)vs);
    n->ncarry -= k;
    *r = n->carry_rate;
    n->carry_rate = advanced(*r, k, desc);
    *count = k;
    return n->ncarry > 0 ? SPCF_MORE : n->carry_st;
}

int get_col_dat(sdtsdb_t *db, int32_t cid, uint32_t flags, uint64_t begin, uint64_t end, spcfpos_t *pos,
                spcfrate_t *rate, void *buf, int32_t size, int32_t *count)
{
    if (!sdts_db_check(db)) return -1;
    auto *reg = static_cast<spcfreg_t *>(db->spcf);
    if (reg == nullptr) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    if (buf == nullptr || size <= 0) {
        fail(SDTS_E_BUFARG);
        return -1;
    }
    if (pos == nullptr) {
        fail(SPCF_E_NOSTATE);
        return -1;
    }
    const bool fresh = begin != 0;
    if (fresh) {
        memset(pos, 0, sizeof *pos);
        if (rate != nullptr) memset(rate, 0, sizeof *rate);
    }
    if (count == nullptr) {
        fail(SPCF_E_NOCOUNT);
        return -1;
    }
    *count = 0;
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return -1;
    if ((c->state & SDTS_CS_ACTIVE) == 0 || c->ring == nullptr) {
        fail(SDTS_E_INACTIVE);
        return -1;
    }
    int32_t per_call;
    switch (c->kind) {
    case SDTS_CT_H:
    case SDTS_CT_M:
        if (rate == nullptr) {
            fail(SPCF_E_NORATE);
            return -1;
        }
        if (c->kind == SDTS_CT_M && c->mm == nullptr) {
            fail(SDTS_E_NOCLOCK);
            return -1;
        }
        per_call = size / value_size(c);
        break;
    case SDTS_CT_LF: per_call = size / (c->dsize + 8); break;
    default: per_call = size > SDTS_VREC_HDR ? 1 : 0; break;
    }
    if (per_call <= 0) {
        fail(SDTS_E_BUFSHORT);
        return -1;
    }

    const pthread_t self = pthread_self();
    spcfnode_t *n = nullptr;
    if (eci_mutex_lock(reg->lock) != 0) return -1;
    if (fresh) {
        // The new read becomes the thread's most recent one, which is what
        // spcf_clean_col_dat drops.
        n = find_node(reg, self, cid, true);
        if (n == nullptr) n = static_cast<spcfnode_t *>(zalloc(sizeof(spcfnode_t)));
        if (n != nullptr) {
            n->thread = self;
            n->cid = cid;
            n->gone = 0;
            n->next = reg->head;
            reg->head = n;
        }
    } else {
        n = find_node(reg, self, cid, false);
        // The read's column was dropped (its number may have been taken by
        // a new column since): its position means nothing any more.
        if (n != nullptr && n->gone) {
            find_node(reg, self, cid, true);
            drop_read(n);
            mfree(n);
            n = nullptr;
        }
    }
    eci_mutex_unlock(reg->lock);
    if (n == nullptr) {
        if (!fresh) fail(SPCF_E_NOREAD);
        return -1;
    }
    if (fresh && start_read(db, c, n, flags, begin, end) != 0) return -1;
    if (!fresh && n->cur == nullptr) {
        fail(SPCF_E_NOREAD);
        return -1;
    }
    if (n->nodata) return SPCF_NODATA;

    const bool desc = (n->flags & SDTS_CUR_DESC) != 0;
    const bool rated = c->kind == SDTS_CT_H || c->kind == SDTS_CT_M;
    sdtsrdrate_t r = {rate != nullptr ? rate->rate : 0, rate != nullptr ? rate->ts : 0, 0, 0};
    int st;
    if (n->ncarry > 0) {
        st = take_carry(n, per_call, value_size(c), desc, &r, buf, count);
    } else {
        st = sdts_get_col_fmd(db, c, (int)n->flags, n->begin, n->end, per_call, &n->rd, &r, buf, size, count,
                              n->cfb, n->cfbcol);
        if (st > 0) n->carry_st = st;
    }
    pos->src = (uint64_t)n->rd.src;
    pos->pos = n->rd.pos;
    pos->ts = n->rd.ts;
    if (st < 0) return -1;
    if (rated && st > 0 && *count > 1) {
        const int32_t ok = exact_prefix(r, *count, desc);
        if (ok < *count) {
            if (carry_back(n, static_cast<const uint8_t *>(buf), ok, *count, value_size(c)) != 0) return -1;
            n->carry_rate = advanced(r, ok, desc);
            *count = ok;
            st = SPCF_MORE;
        }
    }
    if (rate != nullptr) {
        rate->rate = r.rate;
        rate->ts = r.ts;
    }
    if (st > 0 && *count > 0 && n->wbegin != 0 && n->wend != 0) {
        int32_t kept = cut_count(c, n, &r, static_cast<const uint8_t *>(buf), *count);
        if (kept != *count) {
            // What waits behind the cut lies beyond the range as well.
            if (n->ncarry > 0 && n->carry_st == SPCF_END) st = SPCF_END;
            n->ncarry = 0;
            *count = kept;
            if (st != SPCF_END) st = SPCF_CUT;
        }
    }
    return st;
}

}  // namespace

extern "C" {

int sdts_spcf_init(sdtsdb_t *db)
{
    auto *reg = static_cast<spcfreg_t *>(zalloc(sizeof(spcfreg_t)));
    if (reg == nullptr) return -1;
    reg->lock = eci_mutex_create();
    if (reg->lock == nullptr) {
        mfree(reg);
        fail(10);
        return -1;
    }
    db->spcf = reg;
    return 0;
}

void sdts_spcf_end(sdtsdb_t *db)
{
    auto *reg = static_cast<spcfreg_t *>(db->spcf);
    if (reg == nullptr) return;
    for (spcfnode_t *n = reg->head; n != nullptr;) {
        spcfnode_t *next = n->next;
        drop_read(n);
        mfree(n);
        n = next;
    }
    eci_mutex_dispose(reg->lock);
    mfree(reg);
    db->spcf = nullptr;
}

void sdts_spcf_forget_col(sdtsdb_t *db, int32_t cid)
{
    auto *reg = static_cast<spcfreg_t *>(db->spcf);
    if (reg == nullptr || eci_mutex_lock(reg->lock) != 0) return;
    // Other threads' nodes are only marked: each thread drops its own.
    for (spcfnode_t *n = reg->head; n != nullptr; n = n->next)
        if (n->cid == cid) n->gone = 1;
    eci_mutex_unlock(reg->lock);
}

int spcf_get_col_dat2(sdtsdb_t *db, int32_t cid, uint32_t flags, uint64_t begin, uint64_t end, spcfpos_t *pos,
                      spcfrate_t *rate, void *buf, int32_t size, int32_t *count)
{
    enter();
    if (begin == 0) end = 0;
    else if (end == 0 && (flags & SDTS_CUR_DESC) != 0) end = UINT64_MAX;
    return leave(get_col_dat(db, cid, flags, begin, end, pos, rate, buf, size, count), -1);
}

int spcf_get_col_dat(sdtsdb_t *db, int32_t cid, uint32_t flags, uint64_t ts, spcfpos_t *pos, spcfrate_t *rate,
                     void *buf, int32_t size, int32_t *count)
{
    enter();
    uint64_t begin = ts, end = 0;
    if (ts != 0 && (flags & SDTS_CUR_DESC) != 0) {
        begin = 1;
        end = ts;
    }
    return leave(get_col_dat(db, cid, flags, begin, end, pos, rate, buf, size, count), -1);
}

void spcf_clean_col_dat(sdtsdb_t *db)
{
    if (!sdts_db_check(db)) {
        eci_error_clear_int();
        return;
    }
    auto *reg = static_cast<spcfreg_t *>(db->spcf);
    if (reg == nullptr || eci_mutex_lock(reg->lock) != 0) return;
    const pthread_t self = pthread_self();
    spcfnode_t *n = nullptr;
    for (spcfnode_t **p = &reg->head; *p != nullptr; p = &(*p)->next) {
        if (pthread_equal((*p)->thread, self) == 0) continue;
        n = *p;
        *p = n->next;
        break;
    }
    eci_mutex_unlock(reg->lock);
    if (n == nullptr) return;
    drop_read(n);
    mfree(n);
}

}  // extern "C"
