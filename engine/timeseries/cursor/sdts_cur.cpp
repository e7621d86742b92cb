/*
 * sdts_cur.cpp - opening, extending, cancelling and closing cursors, and
 * the per-database registry through which a cursor id finds its cursors.
 *
 * The working range is inclusive at both ends; with SDTS_CUR_EXTEND the
 * requested end is exclusive, so the working end is one below it. An open
 * end (0) is bounded by the newest sample in memory at open for every kind
 * but the continued-read cursors, which gather no blocks: a cursor over an
 * open end therefore finishes instead of gathering empty time for ever.
 */
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "sdts_cur_int.h"
#include "sdts_dir.h"
#include "sdts_ins_int.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;
using sdts::zalloc;

namespace {

/* Statistics masks above the eleven statistics bits. */
constexpr int32_t kAnyTypeBits = 0x7000;  /* first, last, carried value: any data type */
// Asks for the statistics without the samples: init_stat_col strips this bit from the mask and
// turns it into the column's statonly mark, so 0x9000 becomes statistics bits 0x1000 with statonly
// set.
constexpr int32_t kStatOnlyBit = 0x8000;
constexpr int32_t kKindBits = 0x3F;       /* basic .. ses */

// Judges the value type, dt[2]. A type of 0 counts as not numeric, and so does an LV column
// whatever its type says.
bool non_numeric_type(const sdtscol_t *c)
{
    int t = c->dt[2].type;
    return c->kind == SDTS_CT_LV || t == 0 || t == ECI_DT_STRING || t == ECI_DT_TIMESTAMP ||
           t == ECI_DT_BINARY || t == ECI_DT_BOOL;
}

// Returns the registry of db. With create false, a null result only means that no cursor with an
// id has been registered yet and sets no error; with create true it means that the memory or the
// mutex could not be had, and an error is set.
sdtscurm_t *registry(sdtsdb_t *db, bool create)
{
    // The acquire load pairs with the exchange below that publishes the registry, so a thread that
    // sees the pointer also sees the mutex stored in it.
    auto *m = static_cast<sdtscurm_t *>(__atomic_load_n(&db->curmgr, __ATOMIC_ACQUIRE));
    if (m != nullptr || !create) return m;
    m = static_cast<sdtscurm_t *>(zalloc(sizeof *m));
    if (m == nullptr) return nullptr;
    m->lock = eci_mutex_create();
    if (m->lock == nullptr) {
        mfree(m);
        fail(1);
        return nullptr;
    }
    // Threads opening the first cursors with ids at once each make a
    // registry; one is kept and the others join it, so that no cursor is
    // registered where cancel and close do not look.
    void *none = nullptr;
    if (!__atomic_compare_exchange_n(&db->curmgr, &none, static_cast<void *>(m), false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        eci_mutex_dispose(m->lock);
        mfree(m);
        // A failed exchange has written the pointer it found into none, so this is the registry
        // that the other thread published.
        return static_cast<sdtscurm_t *>(none);
    }
    return m;
}

// Puts the cursor in the first free slot, or grows the table when there is none. Ids are not
// compared, so several cursors may be registered under the same id.
int register_cur(sdtscurp_t *cur)
{
    sdtscurm_t *m = registry(cur->db, true);
    if (m == nullptr) return -1;
    eci_mutex_lock(m->lock);
    int32_t slot = -1;
    for (int32_t i = 0; i < m->cap && slot < 0; i++)
        if (m->slots[i] == nullptr) slot = i;
    if (slot < 0) {
        int32_t cap = m->cap + SDTS_CURM_GROW;
        auto *s = static_cast<sdtscurp_t **>(eci_g_memdrv.mem_realloc(m->slots, (uint64_t)cap * sizeof(sdtscurp_t *)));
        if (s == nullptr) {
            eci_mutex_unlock(m->lock);
            fail(1);
            return -1;
        }
        // The added slots must read as null, because null is what marks a slot as free. The first
        // of them, at the old cap, goes to this cursor; m->slots and m->cap change only once the
        // larger table exists.
        memset(s + m->cap, 0, SDTS_CURM_GROW * sizeof *s);
        slot = m->cap;
        m->slots = s;
        m->cap = cap;
    }
    m->slots[slot] = cur;
    m->count++;
    eci_mutex_unlock(m->lock);
    return 0;
}

// Must run before the cursor's memory is freed. sdts_cancel_cur writes to cursors while it holds
// the same lock, so once this returns no cancel can still reach this one.
void unregister_cur(sdtscurp_t *cur)
{
    sdtscurm_t *m = registry(cur->db, false);
    if (m == nullptr) return;
    eci_mutex_lock(m->lock);
    for (int32_t i = 0; i < m->cap; i++) {
        if (m->slots[i] == cur) {
            m->slots[i] = nullptr;
            m->count--;
            break;
        }
    }
    eci_mutex_unlock(m->lock);
}

/* The newest sample time over the columns' memory (and, reading stored
 * data, the data files), 0 when there is none. */
uint64_t newest_sample(sdtsdb_t *db, sdtscol_t **cols, int32_t ncol, uint32_t flags)
{
    uint64_t newest = 0;
    for (int32_t i = 0; i < ncol; i++) {
        uint64_t st, et;
        if (sdts_col_mem_range(cols[i], &st, &et) == 1 && et > newest) newest = et;
    }
    uint64_t fst, fet;
    if ((flags & SDTS_CUR_PERSDAT) != 0 && db->sync != nullptr && sdts_get_file_st_et(db, &fst, &fet) == 1 &&
        fet > newest)
        newest = fet;
    // Errors that the range lookups left behind are dropped: a column or file without samples is
    // an ordinary case here, and the open goes on.
    eci_error_clear_int();
    return newest;
}

// Fills the public header from the working state. The public end is left alone: it stays as the
// caller gave it, 0 for an open end, until an extension sets it.
void set_header(sdtscurp_t *cur)
{
    sdtscur_t &h = cur->pub;
    h.st = cur->rst;
    h.intv = cur->intv;
    h.ncol = cur->ncol;
    // The public counts are 32 bits wide, so larger values are capped at INT32_MAX instead of
    // wrapping. A continued-read cursor has no blocks and shows 0.
    h.nbulk = cur->blk != nullptr ? (int32_t)(cur->blk->n > INT32_MAX ? INT32_MAX : cur->blk->n) : 0;
    h.nintv = cur->nintv > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)cur->nintv;
}

/* Interval count of [wst, wet]; 0 for an empty range. */
uint64_t interval_count(const sdtscurp_t *cur)
{
    if (cur->wet < cur->wst || cur->intv == 0) return 0;
    // Both ends belong to the range, hence the + 1: with intv 10, 100 to 199 gives 99 / 10 + 1 =
    // 10 intervals, and 100 to 200 gives 11.
    return (cur->wet - cur->wst) / cur->intv + 1;
}

void free_col(sdtscurcol_t *cc)
{
    // vbuf belongs to the column only when valloc is set; otherwise it is left for its owner.
    if (cc->valloc) mfree(cc->vbuf);
    if (cc->frd != nullptr) {
        mfree(cc->frd->buf);
        mfree(cc->frd);
    }
    eci_rt_stat_end(cc->stat);
    if (cc->dcache != nullptr) sdts_get_decomp_finish(cc->dcache);
}

}  // namespace

extern "C" {

// A relaxed read is enough, since the mark carries no other data with it; a cancel is simply
// noticed at one of the next checks.
int sdts_cur_is_cancelled(const sdtscurp_t *cur) { return __atomic_load_n(&cur->cancel.mark, __ATOMIC_RELAXED) != 0; }

int sdts_cur_cancelled(sdtscurp_t *cur)
{
    if (!sdts_cur_is_cancelled(cur)) return 0;
    eci_error_set(nullptr, 0, SDTS_E_CANCELED, 0, "Cursor search canceled '%d'.", nullptr, 0, cur->id);
    return 1;
}

// Turns an option's mask into a statistics handle for one column. If one of the any-type bits is
// set, a column of any type is accepted; without them a column that is not numeric is refused with
// SDTS_E_STATTYPE.
int init_stat_col(sdtscurcol_t *cc, int32_t mask, const char *text)
{
    const sdtscol_t *c = cc->col;
    bool nonnum = false;
    uint32_t bits = (uint32_t)mask & ~(uint32_t)kStatOnlyBit;
    if ((mask & kAnyTypeBits) != 0) {
        // Several elements per sample are treated like a type that is not a number, even when each
        // element is one.
        nonnum = c->dt[2].ecount > 1 || non_numeric_type(c);
        // Values that are not numbers only keep their first, last and
        // carried copies; the numeric statistics would fail on them.
        if (nonnum) bits &= (uint32_t)kAnyTypeBits | ECI_RTSTAT_SQL;
        cc->stat_any = 1;
    } else {
        if (non_numeric_type(c)) {
            fail(SDTS_E_STATTYPE);
            return -1;
        }
        // A mask that names no kind of statistic, such as 0 or the statonly bit alone, still gets
        // a usable set: EXTRACT here and BASIC below.
        if ((bits & kKindBits) == 0) bits |= ECI_RTSTAT_EXTRACT;
        bits |= ECI_RTSTAT_BASIC;
    }
    if ((mask & kStatOnlyBit) != 0) cc->statonly = 1;
    eci_rtstat_opt_t opt;
    int32_t cur_opts = nonnum || c->kind == SDTS_CT_LV ? ECI_RTSTAT_CUR_VARLEN : 0;
    if (eci_rt_stat_get_opts_cur(bits, text, cur_opts, &opt) != 0) return -1;
    cc->stat = eci_rt_stat_init(&opt, &c->dt[2], ECI_RTSTAT_MODE_CURSOR);
    return cc->stat != nullptr ? 0 : -1;
}

// Makes the read buffer of one column, sized by how many samples a fill brings. The caller owns
// the result; once stored in a column's frd, free_col releases it.
sdtsfrd_t *create_fl_curcol(sdtsdb_t *, sdtscol_t *col)
{
    auto *r = static_cast<sdtsfrd_t *>(zalloc(sizeof(sdtsfrd_t)));
    if (r == nullptr) return nullptr;
    switch (col->kind) {
    case SDTS_CT_LV:
        // Values of an LV column can be long, so a fill holds a single sample: with lv_max 1000
        // the buffer is 1128 bytes.
        r->per_fill = 1;
        r->bufsz = (int64_t)col->lv_max + 128;
        break;
    case SDTS_CT_LF:
        r->per_fill = 256;
        // Each sample takes 8 bytes on top of its data: a dsize of 8 gives 256 * 16 = 4096 bytes,
        // against 2048 in the default case.
        r->bufsz = 256 * ((int64_t)col->dsize + 8);
        break;
    default:
        r->per_fill = 256;
        r->bufsz = 256 * (int64_t)col->dsize;
        break;
    }
    r->buf = static_cast<uint8_t *>(zalloc((uint64_t)r->bufsz));
    if (r->buf == nullptr) {
        mfree(r);
        return nullptr;
    }
    r->more = 1;
    return r;
}

// Builds the cursor in steps and hangs each resource on it at once. The memory starts zeroed, so
// after the first two allocations any failure can go through sdts_close_cur_exec, which copes with
// a half-built cursor. The range is not checked here; sdts_open_cur_int does that for its callers.
sdtscurp_t *sdts_open_cur_exec(sdtsdb_t *db, sdtscol_t **cols, int32_t ncol, uint64_t st, uint64_t et,
                               uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt, int kind)
{
    auto *cur = static_cast<sdtscurp_t *>(zalloc(sizeof(sdtscurp_t)));
    if (cur == nullptr) return nullptr;
    cur->magic = SDTS_CUR_MAGIC;
    cur->kind = kind;
    cur->db = db;
    cur->ncol = ncol;
    cur->intv = intv;
    cur->wflags = flags;
    cur->cur_col = -1;
    cur->span = SDTS_CUR_DEF_SPAN;
    cur->thresh = SDTS_CUR_DEF_THRESH;
    // SDTS_CUR_QROWS is kept out of the public flags and stays visible only in wflags.
    cur->pub.flags = flags & ~SDTS_CUR_QROWS;
    cur->pub.et = et;
    cur->cols = static_cast<sdtscurcol_t *>(zalloc((uint64_t)(ncol > 0 ? ncol : 1) * sizeof(sdtscurcol_t)));
    if (cur->cols == nullptr) {
        mfree(cur);
        return nullptr;
    }
    // An open end is bounded by the newest sample at open (continued
    // reads excepted): beyond it the cursor would gather empty time.
    uint64_t end = et;
    if (et == 0 && kind != SDTS_CK_CONT) {
        uint64_t newest = newest_sample(db, cols, ncol, flags);
        end = newest > st ? newest : st;
        // The end is exclusive with SDTS_CUR_EXTEND, so it must lie one past the newest sample or
        // that sample would be cut off: newest 500 gives end 501 and a working end of 500.
        if ((flags & SDTS_CUR_EXTEND) != 0 && end < UINT64_MAX) end++;
    }
    // rst and ret keep the range as requested, while wst and wet are the inclusive range worked
    // on. An extension continues from ret, so the two pairs must not be mixed up.
    cur->rst = cur->wst = st;
    cur->ret = cur->wet = end;
    for (int32_t i = 0; i < ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        cc.col = cols[i];
        cc.cid = cols[i] != nullptr ? cols[i]->cid : 0;
        cc.pos = (uint16_t)i;
        if (cols[i] != nullptr) {
            cc.vsz = sdts_cur_vsize(cols[i]);
            cc.lrate = cols[i]->kind == SDTS_CT_H || cols[i]->kind == SDTS_CT_M;
            cc.lvar = cols[i]->kind == SDTS_CT_LV;
        }
        cc.w.col = cols[i];
        cc.w.icnt = cols[i] != nullptr ? sdts_col_icnt(cols[i]) : 0;
        cc.w.begin = st;
        cc.w.end = end;
        // -1 means that no position is set yet, since 0 is a valid index.
        cc.w.first_idx = cc.w.last_idx = cc.w.cur_idx = -1;
    }
    for (int32_t i = 0; opts != nullptr && i < nopt; i++) {
        sdtscuropt_t &o = opts[i];
        switch (o.kind) {
        case SDTS_OPT_BULK:
            // A span or threshold of 0 would make a gathering window that
            // never advances; those keep their defaults.
            if (o.val64 != 0) cur->span = o.val64;
            if (o.val32 != 0) cur->thresh = o.val32;
            break;
        case SDTS_OPT_CURID:
            // The id travels in the option's colidx field. Only positive ids count; a cursor with
            // id 0 is not registered and cannot be cancelled by id.
            if (o.colidx > 0) cur->id = o.colidx;
            break;
        case SDTS_OPT_STAT:
        case SDTS_OPT_VCHG: break;
        // An option of an unknown kind is taken as a statistics option. This writes to the
        // caller's array, and the statistics loop further down relies on it.
        default: o.kind = SDTS_OPT_STAT; break;
        }
    }
    int ok = 0;
    // A table cursor takes no interval, but a query's tumbling windows are
    // table records in windows of intv.
    if ((flags & SDTS_CUR_VTBL) != 0 && (flags & SDTS_CUR_TUMBLE) == 0) {
        if (intv != 0) {
            fail(SDTS_E_VTBLINTV);
            ok = -1;
        } else if ((flags & SDTS_CUR_EXTEND) != 0) {
            cur->wet = end - 1;
        }
    } else if (intv != 0) {
        // The span is cut to a whole number of intervals, and to at least one, so that a gathering
        // window does not split an interval: with intv 300, a span of 1000 becomes 900 and a span
        // of 100 becomes 300.
        cur->span = cur->span >= intv ? cur->span / intv * intv : intv;
        // Without SDTS_CUR_INTVSTART the end itself stays in the range: 100 to 200 by 10 then has
        // 11 intervals, and 10 with it. sdts_extend_cur_exec makes the same distinction, so the
        // two must agree.
        if ((flags & SDTS_CUR_EXTEND) != 0 && (flags & SDTS_CUR_INTVSTART) != 0) cur->wet = end - 1;
        cur->nintv = interval_count(cur);
    } else if ((flags & SDTS_CUR_EXTEND) != 0) {
        cur->wet = end - 1;
    }
    if (ok == 0 && cur->id > 0) {
        if (register_cur(cur) != 0) {
            // Clearing the id keeps the close below from looking for a cursor that was never
            // registered.
            cur->id = 0;
            ok = -1;
        }
        cur->pub.cur_id = cur->id;
    }
    if (ok == 0 && (flags & SDTS_CUR_PERSDAT) != 0) ok = sdts_cur_pers_open(cur);
    if (ok != 0) {
        sdts_close_cur_exec(cur);
        return nullptr;
    }
    // A continued read stops here: it gets no statistics, blocks, windows or fetch function, only
    // a read buffer for its first column when db->be is set and none was attached before.
    if (kind == SDTS_CK_CONT) {
        if (db->be != nullptr && ncol > 0 && cur->cols[0].frd == nullptr &&
            (cur->cols[0].frd = create_fl_curcol(db, cols[0])) == nullptr) {
            sdts_close_cur_exec(cur);
            return nullptr;
        }
        set_header(cur);
        return cur;
    }
    if ((flags & SDTS_CUR_STAT) != 0 && kind != SDTS_CK_QUERY) {
        bool with_opts = opts != nullptr && nopt > 0;
        for (int32_t i = 0; with_opts && i < nopt && ok == 0; i++) {
            // An option of another kind also counts when it carries a statmask. Columns are
            // matched by column id, not by position, and an id outside this cursor fails the open.
            if (opts[i].kind != SDTS_OPT_STAT && opts[i].statmask == 0) continue;
            sdtscurcol_t *cc = nullptr;
            for (int32_t k = 0; k < ncol && cc == nullptr; k++)
                if (cur->cols[k].cid == opts[i].colidx) cc = &cur->cols[k];
            if (cc == nullptr) {
                fail(SDTS_E_STATCOL);
                ok = -1;
            } else if (cc->stat == nullptr) {
                // The first option for a column wins; later ones for the same column are skipped
                // because its handle is already there.
                ok = init_stat_col(cc, opts[i].statmask, opts[i].text);
            }
        }
        // Without options each column gets the statistics of mask 1, so a column that is not
        // numeric makes the open fail.
        for (int32_t k = 0; !with_opts && k < ncol && ok == 0; k++) ok = init_stat_col(&cur->cols[k], 1, nullptr);
        for (int32_t k = 0; (flags & SDTS_CUR_STATONLY) != 0 && k < ncol; k++) cur->cols[k].statonly = 1;
    }
    if (ok == 0 && (cur->blk = sdts_open_bulk_cur(cur)) == nullptr) ok = -1;
    if (ok == 0 && (flags & (SDTS_CUR_TUMBLE | SDTS_CUR_VCHG)) != 0 &&
        (cur->win = sdts_open_win_cur(db, cur, opts, nopt)) == nullptr)
        ok = -1;
    for (int32_t k = 0; k < ncol && ok == 0; k++) {
        sdtscurcol_t &cc = cur->cols[k];
        if (cc.frd == nullptr && cc.col->blk != nullptr && (cc.dcache = sdts_get_decomp_init(cc.col)) == nullptr)
            ok = -1;
    }
    // A query may arrive with its end before its start. That is an empty range rather than an
    // error, so the cursor opens without gathering any blocks.
    if (ok == 0 && !(kind == SDTS_CK_QUERY && et != 0 && et < st)) ok = sdts_set_bulk_cur(cur->blk, cur, SDTS_BULK_OPEN);
    if (ok != 0) {
        sdts_close_cur_exec(cur);
        return nullptr;
    }
    // The order matters: tumbling windows also carry an interval and may carry the table flag, so
    // windows are tested first, then intervals, then table reads. Column by column is what
    // remains.
    if (cur->win != nullptr)
        cur->fetch = kind == SDTS_CK_QUERY ? sdts_fetch_cur_win_query : sdts_fetch_cur_win;
    else if (intv != 0)
        cur->fetch = sdts_fetch_cur_aggr;
    else if ((flags & SDTS_CUR_VTBL) != 0)
        cur->fetch = kind == SDTS_CK_QUERY ? sdts_fetch_cur_vtbl_query : sdts_fetch_cur_vtbl;
    else
        cur->fetch = sdts_fetch_cur_col;
    set_header(cur);
    return cur;
}

// Checks the arguments and resolves column ids before the real open. A start of 0 is refused,
// while an end of 0 means an open end. The caller gets the public part of the cursor, which
// sdts_curp maps back.
sdtscur_t *sdts_open_cur_int(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et,
                             uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt)
{
    if (!sdts_db_check(db)) return nullptr;
    if (st == 0 || (et != 0 && et < st)) {
        fail(SDTS_E_CURRANGE);
        return nullptr;
    }
    if (cols == nullptr || ncol < 1 || ncol > SDTS_CUR_MAXCOLS) {
        fail(SDTS_E_CURCOLS);
        return nullptr;
    }
    auto **cs = static_cast<sdtscol_t **>(eci_g_memdrv.mem_malloc((uint64_t)ncol * sizeof(sdtscol_t *)));
    if (cs == nullptr) {
        fail(1);
        return nullptr;
    }
    for (int32_t i = 0; i < ncol; i++) {
        cs[i] = sdts_get_icol(db, cols[i]);
        if (cs[i] == nullptr || !sdts_col_is_active(cs[i])) {
            if (cs[i] != nullptr) fail(SDTS_E_INACTIVE);
            mfree(cs);
            return nullptr;
        }
    }
    sdtscurp_t *cur = sdts_open_cur_exec(db, cs, ncol, st, et, intv, flags, opts, nopt, SDTS_CK_PLAIN);
    // The cursor has copied the column pointers into its own columns, so this list is no longer
    // needed, whether the open succeeded or not.
    mfree(cs);
    return cur != nullptr ? &cur->pub : nullptr;
}

// Moves the cursor on to the stretch from its old end to a and starts delivery anew. It checks
// nothing itself; sdts_extend_cur_int holds the conditions. A window cursor leaves the new range
// to sdts_extend_win_cur, and a nonzero result from there ends the extension early.
int sdts_extend_cur_exec(sdtscurp_t *cur, uint64_t a)
{
    cur->ndeliv = 0;
    cur->cur_col = -1;
    if (cur->win != nullptr) {
        int r = sdts_extend_win_cur(cur->win, cur, a);
        if (r != 0) return r;
    } else {
        uint64_t old = cur->ret;
        // The old end was exclusive, so the new stretch starts right on it: a cursor over 100 to
        // 200 worked up to 199 and, extended to 300, goes on with 200 to 299.
        cur->rst = cur->wst = old;
        cur->ret = cur->wet = a;
        if (cur->intv != 0) {
            if ((cur->wflags & SDTS_CUR_INTVSTART) != 0)
                cur->wet = a - 1;
            else
                cur->wst = old + 1;
            // Without SDTS_CUR_INTVSTART the old end was already covered, so work starts one past
            // it. With intv 10, going from 200 to 300 covers 201 to 300 and gives 100 / 10 = 10
            // new intervals; with the flag it is 200 to 299 and also 10.
            cur->nintv = (a - old) / cur->intv;
        } else {
            cur->wet = a - 1;
        }
    }
    // Stored data was opened for the old range, so it is closed and opened again, and only after
    // the new working range has been set.
    sdts_cur_pers_close(cur);
    if ((cur->wflags & SDTS_CUR_PERSDAT) != 0 && sdts_cur_pers_open(cur) != 0) return -1;
    for (int32_t i = 0; i < cur->ncol; i++) {
        sdtscurcol_t &cc = cur->cols[i];
        cc.w.found = 0;
        cc.w.begin = cur->wst;
        cc.w.end = cur->wet;
        // The count is read again because the column may have received samples since the open or
        // the last extension.
        cc.w.icnt = sdts_col_icnt(cc.col);
    }
    if (sdts_set_bulk_cur(cur->blk, cur, SDTS_BULK_EXTEND) != 0) return -1;
    cur->pub.st = cur->rst;
    cur->pub.et = cur->ret;
    set_header(cur);
    // From here on the end counts as exclusive, also for a cursor that came here without the flag.
    cur->wflags |= SDTS_CUR_EXTEND;
    cur->extended = 1;
    cur->stat_done = 0;
    return 0;
}

int sdts_extend_cur_int(sdtscur_t *pub, uint64_t a)
{
    sdtscurp_t *cur = sdts_curp(pub);
    if (cur == nullptr || cur->magic != SDTS_CUR_MAGIC) {
        fail(SDTS_E_CURHANDLE);
        return -1;
    }
    if (a == 0 || a <= cur->wet) {
        fail(SDTS_E_CURRANGE);
        return -1;
    }
    // An extension resets the delivered count and replaces the interval count, so intervals not
    // yet fetched would be lost. Window cursors are exempt.
    if (cur->intv != 0 && cur->win == nullptr && cur->ndeliv < cur->nintv) {
        fail(SDTS_E_EXTINTV);
        return -1;
    }
    if ((cur->wflags & SDTS_CUR_EXTEND) == 0) {
        fail(SDTS_E_NOEXTEND);
        return -1;
    }
    // A positive result stops the extension early but is no failure, so the caller sees 0.
    return sdts_extend_cur_exec(cur, a) < 0 ? -1 : 0;
}

// Only sets a mark; the cursor's own thread stops when it next checks it. An id that matches
// nothing is not an error and returns 0.
int sdts_cancel_cur(sdtsdb_t *db, int32_t id)
{
    sdts::enter();
    if (!sdts_db_check(db)) return sdts::leave(-1, -1);
    sdtscurm_t *m = registry(db, false);
    if (id <= 0 || m == nullptr) return 0;
    eci_mutex_lock(m->lock);
    // The search does not stop at the first match, because several cursors may share one id and
    // each of them is to be cancelled.
    for (int32_t i = 0; i < m->cap; i++)
        if (m->slots[i] != nullptr && m->slots[i]->id == id)
            __atomic_store_n(&m->slots[i]->cancel.mark, 1, __ATOMIC_RELAXED);
    eci_mutex_unlock(m->lock);
    return 0;
}

// Frees a complete or half-built cursor together with what it owns; a null cursor is ignored.
void sdts_close_cur_exec(sdtscurp_t *cur)
{
    if (cur == nullptr) return;
    sdts_cur_pers_close(cur);
    for (int32_t i = 0; cur->cols != nullptr && i < cur->ncol; i++) free_col(&cur->cols[i]);
    mfree(cur->cols);
    sdts_close_bulk_cur(cur->blk);
    sdts_close_win_cur(cur->win);
    sdts_free_query_int(cur->query);
    mfree(cur->buf);
    mfree(cur->vimg);
    mfree(cur->gbase);
    // This has to come before the memory is freed, as a cancel may still find the cursor in the
    // registry until then.
    if (cur->id > 0) unregister_cur(cur);
    // The public calls compare this magic, so it is cleared as the cursor stops being valid.
    cur->magic = 0;
    mfree(cur);
}

int sdts_close_cur_int(sdtscur_t *pub)
{
    sdtscurp_t *cur = sdts_curp(pub);
    if (cur == nullptr || cur->magic != SDTS_CUR_MAGIC) {
        fail(SDTS_E_CURHANDLE);
        return -1;
    }
    sdts_close_cur_exec(cur);
    return 0;
}

// Takes no lock, so it must run when no other thread can still open, cancel or close cursors of
// this database. The cursors themselves are not freed; their owners still have to close them.
void sdts_cur_curm_free(sdtsdb_t *db)
{
    auto *m = static_cast<sdtscurm_t *>(db->curmgr);
    if (m == nullptr) return;
    // Cursors still open lose their ids with the registry: their close
    // must not look for it in the freed database.
    for (int32_t i = 0; i < m->cap; i++)
        if (m->slots[i] != nullptr) m->slots[i]->id = 0;
    eci_mutex_dispose(m->lock);
    mfree(m->slots);
    mfree(m);
    db->curmgr = nullptr;
}

}  // extern "C"
