/*
 * sdts_sync.cpp - synchronisation of a stored database: the samples of
 * every closed interval slot of the tracked columns are copied out of the
 * memory rings into parts (the write buffer, entries and header images of
 * db->sync->img) and handed to the data-file writer, one interval of one
 * kind at a time.
 *
 * One call (sdts_sync_db_int):
 *
 *   per kind H, M, L:
 *     close the slots of columns that went quiet [sdts_sycol_quiet]
 *     sync_regular up to 11 times while it writes an interval
 *       (shutdown: until nothing is left, without waiting SYNC_LAG)
 *     shutdown: close every current slot [sdts_set_synccdi_shutdown],
 *       then sync_regular until nothing is left
 *   persist the dictionary state [sdts_pers_sync_db_int]
 *
 * A slot is freed only after the part holding it was written; a failed
 * write leaves it for the next call. A slot holding more than SYNC_WRBSZ
 * bytes goes out in several parts of the same file, the slot moved past
 * each part once it is written. What cannot be written at all (its
 * samples overwritten in the ring, a single sample larger than
 * SYNC_WRBSZ, its rate-history entry gone) is counted lost, reported, and
 * the other columns go on; the call then fails with that error after
 * doing all it could.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "eci_ctime.h"
#include "eci_dcomp.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "sdts_col.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdbi_int.h"
#include "sdts_sync.h"
#include "sdts_sync_int.h"
#include "sdts_ring.h"
#include "sdts_util.h"
#include "xorbased.h"

/* A slot of the part being built, freed once the part is written. */
struct sdtsdone {
    sdtscol_t *col;
    int32_t idx;
    sdtsslot_t copy;
    uint64_t lost;
};

namespace {

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::mfree;

const int32_t kEntGrow = 256;
const int32_t kSlotsPerCall = 64;  /* closed slots of one interval taken per column at once */
const int32_t kIntervalsPerCall = 11;

int64_t wall_clock() { return eci_time_epoch() / 1000000; }

/* What one call has seen go wrong without stopping: the first loss,
 * recorded again at the end so that the call fails with it. */
struct Loss {
    int code = 0;
    char msg[256] = {0};
};

struct Run {
    sdtsdb_t *db;
    sdtssync_t *s;
    sdtssyncx_t *x;
    int mode;
    Loss loss;
};

bool tracked_of(const sdtscol_t *c, int k)
{
    return c != nullptr && c->kidx == k && (c->state & SDTS_CS_ACTIVE) != 0 && (c->sflags & SDTS_CF_WRITE) != 0 &&
           c->sync_slots != nullptr;
}

/* Records and logs a column's loss; the first one is kept for the end. */
void report(Run &run, const sdtscol_t *c, int code)
{
    const char *name = sdts_sycol_name(c);
    char msg[256];
    if (code == SDTS_E_SYNC_OVERWRITE)
        snprintf(msg, sizeof msg, "[SDTS] sdts_sync:Overwrite column data: %s(%d).Please review SAVE_COUNT.", name,
                 c->cid);
    else if (code == SDTS_E_SYNC_BUFFER)
        snprintf(msg, sizeof msg, "[SDTS] sdts_sync:Column sample larger than the write buffer: %s(%d).Please review SYNC_WRBSZ.",
                 name, c->cid);
    else
        snprintf(msg, sizeof msg, "[SDTS] sdts_sync:Rate history entry of column data missing: %s(%d).", name, c->cid);
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", msg);
    if (run.loss.code == 0) {
        run.loss.code = code;
        snprintf(run.loss.msg, sizeof run.loss.msg, "%s", msg);
    }
}

/* ---- the part being built ---- */

void begin_part(Run &run, int k, uint64_t t)
{
    sdtsdatimg_t &img = run.s->img;
    memset(&img.fhdr, 0, sizeof img.fhdr);
    memset(&img.phdr, 0, sizeof img.phdr);
    img.fhdr.period = run.s->period[k];
    img.fhdr.kind = (uint8_t)k;
    img.fhdr.start = t;
    img.id_cnt = 0;
    run.x->done_cnt = 0;
}

int add_done(Run &run, sdtscol_t *c, int32_t idx, const sdtsslot_t &copy, uint64_t lost)
{
    sdtssyncx_t *x = run.x;
    if (x->done_cnt == x->done_cap && !sdts::grow_by(x->done, x->done_cap, kEntGrow)) return -1;
    x->done[x->done_cnt++] = {c, idx, copy, lost};
    return 0;
}

int add_id(Run &run, const sdtscol_t *c)
{
    sdtsdatimg_t &img = run.s->img;
    uint16_t id = (uint16_t)c->cid;
    for (int32_t i = 0; i < img.id_cnt; i++)
        if (img.ids[i] == id) return 0;
    if (img.id_cnt == img.id_cap) {
        if (img.id_cap == UINT16_MAX) return 0; // an index record holds no more
        int32_t cap = img.id_cap == 0 ? 256 : img.id_cap * 2;
        if (cap > UINT16_MAX) cap = UINT16_MAX;
        void *p = eci_g_memdrv.mem_realloc(img.ids, sizeof(uint16_t) * (uint64_t)cap);
        if (p == nullptr) {
            fail(1);
            return -1;
        }
        img.ids = (uint16_t *)p;
        img.id_cap = (uint16_t)cap;
    }
    img.ids[img.id_cnt++] = id;
    return 0;
}

/* Writes the part built so far, then frees its slots. A part without
 * entries only frees the slots it took (all empty or lost). */
int flush(Run &run, int k, uint64_t t, int g)
{
    sdtsdatimg_t &img = run.s->img;
    if (img.phdr.n > 0) {
        img.phdr.plen = SDTS_DATF_PHDR + SDTS_DATF_ENT * img.phdr.n + img.phdr.raw;
        if (sdts_sync_writer(run.db, k, t, g, run.x->path) != 0) return -1;
    }
    for (int32_t i = 0; i < run.x->done_cnt; i++) {
        const sdtsdone &d = run.x->done[i];
        sdts_sycol_clear(d.col, d.idx, &d.copy, d.lost);
        run.x->kind[k].lost += d.lost;
    }
    begin_part(run, k, t);
    return 0;
}

bool coded(const sdtscol_t *c) { return c->kind == SDTS_CT_M && (c->blk != nullptr || c->dt[2].type == ECI_DT_BOOL); }

int32_t rec_of(const sdtscol_t *c) { return c->kind == SDTS_CT_LF ? c->rec_size : c->dsize; }

/* The first sample number the ring still holds. Every kind announces a
 * write before it touches the ring, so the slots up to the announced
 * count are being overwritten already. The fence keeps the copy's loads
 * before the counters are read. */
uint64_t held_from(const sdtscol_t *c)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint64_t w = __atomic_load_n(&c->wbegun, __ATOMIC_RELAXED);
    uint64_t n = sdts_col_icnt(c);
    if (w > n) n = w;
    return n > (uint64_t)c->save_count ? n - (uint64_t)c->save_count : 0;
}

/* Copies count samples from first into buf (cap bytes): the length,
 * SDTS_NOROOM when they do not fit (nothing recorded), or -1 (182221 for
 * a sample that can never be written, or another error). */
int64_t copy_samples(sdtscol_t *c, uint64_t first, int32_t count, uint8_t *buf, int32_t cap)
{
    if (coded(c)) {
        int32_t idx = (int32_t)(first % (uint64_t)c->save_count);
        return sdts_get_sync_mdat(c, idx, count, buf, cap);
    }
    if (c->kind == SDTS_CT_LV) return sdts_get_sync_vdat(c, first, count, buf, cap);
    return sdts_get_sync_dat(c, first, count, buf, cap);
}

/* How many samples from first fit into room bytes (fixed and L
 * variable records; coded M columns are tried by halving). */
int32_t fitting(sdtscol_t *c, uint64_t first, int32_t count, int64_t room)
{
    if (c->kind != SDTS_CT_LV) {
        int64_t n = room / rec_of(c);
        return n < count ? (int32_t)n : count;
    }
    int32_t lo = 0, hi = count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (sdts_get_lo_var_size(c, first, mid) <= room) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

/* Adds what fits of one closed slot of column c to the part (set_data):
 * the samples from its first on, as many as the write buffer holds beside
 * nothing else. *rest is set to the samples of it left for a next part
 * and *lost to those of this piece that cannot be written; with no rest
 * the slot is done and handed to the part's done list. 0, or -1 on a
 * failure that stops the call (memory, a failed write). */
int add_chunk(Run &run, int k, uint64_t t, int g, sdtscol_t *c, int32_t idx, const sdtsslot_m_t &sl, int32_t *rest,
              uint64_t *lost_out)
{
    sdtsdatimg_t &img = run.s->img;
    const int32_t wrbsz = run.db->wrbsz;
    uint64_t first = sl.s.first;
    int32_t count = sl.s.count;
    uint64_t lost = 0;
    int loss = 0;
    *rest = 0;
    *lost_out = 0;
    // An M slot's times come from its history entry, which a long run of
    // rate changes may have reused for a newer one.
    // The entry is taken as it is now and checked again after the copy:
    // rate changes meanwhile may reuse its storage.
    const sdtsmment_t *e = nullptr;
    sdtsmment_t hist{};
    if (c->kind == SDTS_CT_M) {
        e = sl.hidx >= 0 && sl.hidx < c->mm->count ? __atomic_load_n(&c->mm->entries[sl.hidx], __ATOMIC_ACQUIRE)
                                                   : nullptr;
        if (e != nullptr) sdts_mm_copy(e, &hist);
        if (e == nullptr || hist.recorded < sl.pos + (uint64_t)count || hist.first_pos + sl.pos != first + 1) {
            report(run, c, SDTS_E_NOCLOCK);
            return add_done(run, c, idx, sl.s, (uint64_t)count);
        }
    }
    // The H clock the slot's sample numbers count from; checked below
    // against a restart while the samples were copied.
    const uint64_t clock = c->kind == SDTS_CT_H ? __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE) : 0;
    const double rate = c->kind == SDTS_CT_H ? c->rate->rate : 0;
    int64_t len = -1;
    for (int tries = 0; count > 0; tries++) {
        // Samples the ring no longer holds are lost; the rest is written.
        uint64_t from = held_from(c);
        if (first < from) {
            uint64_t skip = from - first >= (uint64_t)count ? (uint64_t)count : from - first;
            first += skip;
            count -= (int32_t)skip;
            lost += skip;
            loss = SDTS_E_SYNC_OVERWRITE;
            if (count == 0) break;
        }
        int64_t room = (int64_t)wrbsz - img.phdr.raw;
        len = copy_samples(c, first, count, (uint8_t *)run.db->wrbuf + img.phdr.raw, (int32_t)room);
        if (len < 0) {
            // Not fitting is the usual road of a large interval, so it records nothing: an
            // error recorded here would be logged as one although nothing failed.
            if (len != SDTS_NOROOM) {
                if (eci_error_last_code() != SDTS_E_SYNC_BUFFER) return -1;
                eci_error_clear_int();
            }
            if (img.phdr.n > 0) {
                // Written on its own part, after what is there.
                if (flush(run, k, t, g) != 0) return -1;
                continue;
            }
            // Alone it does not fit either: what fits goes into this part
            // and the rest into the next ones. A single sample larger than
            // the buffer can never be written.
            int32_t fit = coded(c) ? count / 2 : fitting(c, first, count, room);
            if (fit >= count) fit = count - 1;
            if (fit == 0) {
                lost += (uint64_t)(count + *rest);
                *rest = 0;
                count = 0;
                if (loss == 0) loss = SDTS_E_SYNC_BUFFER;
                continue;
            }
            *rest += count - fit;
            count = fit;
            continue;
        }
        // A sample overwritten while it was copied makes the copy void.
        uint64_t now_from = held_from(c);
        if (first >= now_from) break;
        if (tries >= 3) {
            // The inserter keeps overtaking the copy: what it reached is
            // lost. Fixed-size records beyond it were copied intact and
            // are kept; a coded or variable-size copy cannot be cut.
            uint64_t skip = now_from - first >= (uint64_t)count ? (uint64_t)count : now_from - first;
            loss = SDTS_E_SYNC_OVERWRITE;
            if (coded(c) || c->kind == SDTS_CT_LV || skip == (uint64_t)count) {
                lost += (uint64_t)count;
                count = 0;
                break;
            }
            const int64_t rec = rec_of(c);
            uint8_t *at = (uint8_t *)run.db->wrbuf + img.phdr.raw;
            memmove(at, at + (int64_t)skip * rec, (size_t)(((int64_t)count - (int64_t)skip) * rec));
            first += skip;
            count -= (int32_t)skip;
            lost += skip;
            len = (int64_t)count * rec;
            break;
        }
    }
    // A clock restarted before the copy ended dropped the slot (counting
    // its samples lost) and refilled the ring from sample 0: the copy may
    // hold the new clock's samples and is not written.
    if (c->kind == SDTS_CT_H && sdts_sycol_holds(c, idx, &sl.s) == 0) return 0;
    sdtsmment_t again{};
    if (c->kind == SDTS_CT_M) sdts_mm_copy(e, &again);
    if (c->kind == SDTS_CT_M &&
        (again.start != hist.start || again.first_pos != hist.first_pos || again.rate != hist.rate)) {
        report(run, c, SDTS_E_NOCLOCK);
        lost += (uint64_t)(count > 0 ? count : 0) + (uint64_t)*rest;
        *rest = 0;
        return add_done(run, c, idx, sl.s, lost);
    }
    if (loss != 0) report(run, c, loss);
    if (count <= 0 || len < 0) {
        if (*rest > 0) {
            *lost_out = lost;
            return 0;
        }
        return add_done(run, c, idx, sl.s, lost);
    }
    if (img.phdr.n == img.ent_cap && !sdts::grow_by(img.ents, img.ent_cap, kEntGrow)) return -1;
    sdtscent_t *ent = &img.ents[img.phdr.n];
    memset(ent, 0, sizeof *ent);
    ent->id = c->cid;
    ent->type = c->kind;
    ent->off = img.phdr.raw;
    ent->len = (int32_t)len;
    ent->count = count;
    ent->iid = (uint64_t)c->iid_ct;
    if (c->kind == SDTS_CT_H) {
        ent->rate = rate;
        ent->start = clock;
        ent->first = first + 1;
    } else if (c->kind == SDTS_CT_M) {
        ent->rate = hist.rate;
        ent->start = hist.start;
        ent->first = sl.pos + (first - sl.s.first) + 1;
    }
    img.phdr.n++;
    img.phdr.raw += (int32_t)len;
    if ((c->sflags & SDTS_CF_USE_IDX) != 0 && add_id(run, c) != 0) return -1;
    if (*rest > 0) {
        *lost_out = lost;
        return 0;
    }
    return add_done(run, c, idx, sl.s, lost);
}

/* Adds one closed slot of column c, in as many parts as the write buffer
 * needs: each part holding a piece is written before the slot is moved
 * past that piece, so what is written is never written again. */
int add_slot(Run &run, int k, uint64_t t, int g, sdtscol_t *c, int32_t idx, const sdtsslot_m_t &sl)
{
    sdtsslot_m_t cur = sl;
    for (;;) {
        int32_t rest;
        uint64_t lost;
        if (add_chunk(run, k, t, g, c, idx, cur, &rest, &lost) != 0) return -1;
        if (rest == 0) return 0;
        if (flush(run, k, t, g) != 0) return -1;
        if (sdts_sycol_advance(c, idx, &cur, cur.s.count - rest, lost) == 0) return 0;
    }
}

/* Builds and writes the parts of interval t of kind k and save group g
 * from every column's closed slots of it (create_write_image). */
int write_group(Run &run, int k, uint64_t t, int g)
{
    sdtsdb_t *db = run.db;
    begin_part(run, k, t);
    sdtsslot_m_t sl[kSlotsPerCall];
    int32_t idx[kSlotsPerCall];
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        if (!tracked_of(c, k) || c->save_group != g) continue;
        int32_t got;
        do {
            got = sdts_get_mi_synccdi(c, t, sl, idx, kSlotsPerCall);
            for (int32_t j = 0; j < got; j++) {
                int r = sl[j].s.count > 0 ? add_slot(run, k, t, g, c, idx[j], sl[j]) : add_done(run, c, idx[j], sl[j].s, 0);
                if (r != 0) return -1;
            }
            // More than a call's worth: write those, then take the rest.
            if (got == kSlotsPerCall && flush(run, k, t, g) != 0) return -1;
        } while (got == kSlotsPerCall);
    }
    return flush(run, k, t, g);
}

bool group_has_cols(const sdtsdb_t *db, int k, int g)
{
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        if (tracked_of(c, k) && c->save_group == g) return true;
    }
    return false;
}

int write_interval(Run &run, int k, uint64_t t)
{
    for (int g = 0; g < 3; g++)
        if (group_has_cols(run.db, k, g) && write_group(run, k, t, g) != 0) return -1;
    return 0;
}

/* The oldest closed interval of kind k over its columns: 1 with *t. */
int oldest(const sdtsdb_t *db, int k, uint64_t *t)
{
    int found = 0;
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        uint64_t ct;
        if (!tracked_of(c, k) || sdts_get_synccdi_most_old_time(c, &ct) == 0) continue;
        if (found == 0 || ct < *t) *t = ct;
        found = 1;
    }
    return found;
}

/* One interval of one kind: 1 when one was written, 0 when nothing is
 * due, -1 on failure. */
int sync_regular(Run &run, int k, int64_t budget)
{
    sdtsdb_t *db = run.db;
    sdtssynckind_t &kd = run.x->kind[k];
    uint64_t t = 0;
    for (;;) {
        if (oldest(db, k, &t) == 0) return 0;
        // Columns late for an interval already written: their part is
        // appended to its file.
        if (kd.written > 0 && t <= kd.last) {
            if (budget-- <= 0) return 0;
            if (write_interval(run, k, t) != 0) return -1;
            continue;
        }
        break;
    }
    if (run.mode != 2 && sdts_sync_clock() - run.s->lag[k] < (int64_t)t) return 0;
    if (k == 2) {
        for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
            sdtscol_t *c = sdts_col_at(db, i);
            if (tracked_of(c, k)) sdts_sycol_check_close_lo(c, t);
        }
    }
    if (write_interval(run, k, t) != 0) return -1;
    kd.written++;
    kd.last = t;
    return 1;
}

/* Closed slots the kind can have at most: a bound on the intervals a
 * shutdown writes. */
int64_t slot_total(const sdtsdb_t *db, int k)
{
    int64_t n = 1;
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        if (tracked_of(c, k)) n += sdts_sycol_count(c);
    }
    return n;
}

int sync_kind(Run &run, int k)
{
    sdtsdb_t *db = run.db;
    if (run.s->tracked[k] <= 0 || run.s->period[k] <= 0) return 0;
    int64_t now = sdts_sync_clock();
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        if (tracked_of(c, k)) sdts_sycol_quiet(c, now, run.s->lag[k]);
    }
    int64_t bound = slot_total(db, k);
    int64_t rounds = run.mode == 2 ? bound : kIntervalsPerCall;
    for (int64_t i = 0; i < rounds; i++) {
        int r = sync_regular(run, k, bound);
        if (r < 0) return -1;
        if (r == 0) break;
    }
    if (run.mode != 2) return 0;
    for (int32_t i = 1, top = sdts_col_top(db); i <= top; i++) {
        sdtscol_t *c = sdts_col_at(db, i);
        if (tracked_of(c, k)) sdts_set_synccdi_shutdown(c, &run.x->kind[k], 2);
    }
    bound = slot_total(db, k);
    for (int64_t i = 0; i < bound; i++) {
        int r = sync_regular(run, k, bound);
        if (r < 0) return -1;
        if (r == 0) break;
    }
    return 0;
}

/* Buffers of the first synchronisation: 0, or -1 with 1. */
int prepare(sdtsdb_t *db)
{
    sdtssync_t *s = db->sync;
    if (db->wrbuf == nullptr && (db->wrbuf = eci_g_memdrv.mem_malloc((uint64_t)db->wrbsz)) == nullptr) goto fail;
    if (s->ext == nullptr) {
        if ((s->ext = eci_g_memdrv.mem_malloc(sizeof(sdtssyncx_t))) == nullptr) goto fail;
        memset(s->ext, 0, sizeof(sdtssyncx_t));
    }
    if (s->img.ents == nullptr) {
        if ((s->img.ents = (sdtscent_t *)eci_g_memdrv.mem_malloc(sizeof(sdtscent_t) * kEntGrow)) == nullptr) goto fail;
        s->img.ent_cap = kEntGrow;
    }
    if ((db->flags & SDTS_DBF_SYNC_DAT_COMP) != 0 && db->comp == nullptr &&
        (db->comp = eci_dcomp_create()) == nullptr)
        goto fail;
    return 0;
fail:
    fail(1);
    return -1;
}

int sync_files(sdtsdb_t *db, int mode)
{
    if (prepare(db) != 0) return -1;
    Run run{db, db->sync, (sdtssyncx_t *)db->sync->ext, mode, {}};
    if ((run.x->path = (char *)eci_g_memdrv.mem_malloc(2 * SDTS_DATF_PATH)) == nullptr) {
        fail(1);
        return -1;
    }
    int r = 0;
    for (int k = 0; k < 3 && r == 0; k++) r = sync_kind(run, k);
    // Every name the writes made is durable before the call reports:
    // each changed directory flushed once (why that suffices: there).
    if (sdts_datf_flush_dirs(db) != 0) r = -1;
    mfree(run.x->path);
    run.x->path = nullptr;
    if (r == 0 && run.loss.code != 0) {
        eci_error_set(nullptr, 0, run.loss.code, 1, "%s", nullptr, 0, run.loss.msg);
        r = -1;
    }
    return r;
}

} // namespace

extern "C" {

int64_t (*sdts_sync_clock)(void) = wall_clock;
int (*sdts_sync_writer)(sdtsdb_t *, int, uint64_t, int, char *) = sdts_write_datf;

int32_t sdts_get_sync_dat(sdtscol_t *c, uint64_t first, int32_t count, uint8_t *buf, int32_t cap)
{
    int64_t rec = rec_of(c);
    int64_t len = rec * count;
    if (count < 0) {
        fail(SDTS_E_SYNC_BUFFER);
        return -1;
    }
    if (len > cap) return SDTS_NOROOM;
    uint64_t s = (uint64_t)c->save_count;
    uint64_t idx = first % s;
    uint64_t head = (uint64_t)count < s - idx ? (uint64_t)count : s - idx;
    // Copied beside the inserter: relaxed word loads (sdts_ring.h).
    sdts::ring_load(buf, c->ring + idx * (uint64_t)rec, head * (uint64_t)rec);
    if ((uint64_t)count > head)
        sdts::ring_load(buf + head * (uint64_t)rec, c->ring, ((uint64_t)count - head) * (uint64_t)rec);
    return (int32_t)len;
}

int64_t sdts_get_lo_var_size(sdtscol_t *c, uint64_t first, int32_t count)
{
    uint64_t s = (uint64_t)c->save_count;
    int64_t len = 0;
    eci_mutex_lock(c->lock);
    for (int32_t j = 0; j < count; j++) {
        int32_t n;
        memcpy(&n, c->ring + ((first + (uint64_t)j) % s) * 24 + 16, sizeof n);
        len += (int64_t)n + 10;
    }
    eci_mutex_unlock(c->lock);
    return len;
}

int32_t sdts_get_sync_vdat(sdtscol_t *c, uint64_t first, int32_t count, uint8_t *buf, int32_t cap)
{
    uint64_t s = (uint64_t)c->save_count;
    int64_t off = 0;
    // The value copies are replaced under the column lock.
    eci_mutex_lock(c->lock);
    for (int32_t j = 0; j < count; j++) {
        const uint8_t *slot = c->ring + ((first + (uint64_t)j) % s) * 24;
        uint64_t ts;
        const uint8_t *v;
        int32_t n;
        memcpy(&ts, slot, 8);
        memcpy(&v, slot + 8, sizeof v);
        memcpy(&n, slot + 16, sizeof n);
        if (n < 0 || n > UINT16_MAX || (n > 0 && v == nullptr)) {
            eci_mutex_unlock(c->lock);
            fail(SDTS_E_SYNC_BUFFER);
            return -1;
        }
        if (off + 10 + n > cap) {
            eci_mutex_unlock(c->lock);
            return SDTS_NOROOM;
        }
        uint16_t l16 = (uint16_t)n;
        memcpy(buf + off, &ts, 8);
        memcpy(buf + off + 8, &l16, 2);
        if (n > 0) memcpy(buf + off + 10, v, (size_t)n);
        off += 10 + n;
    }
    eci_mutex_unlock(c->lock);
    return (int32_t)off;
}

int sdts_sync_db_int(sdtsdb_t *db, int mode, void *)
{
    if (!sdts_db_check(db)) return -1;
    int r = 0;
    if (db->tracked > 0) {
        if (db->sync == nullptr && db->be == nullptr) {
            fail(SDTS_E_SYNC_NOTABLE);
            r = -1;
        } else if (db->be != nullptr) {
            r = sdbi_sync(db->be);
        } else {
            r = sync_files(db, mode);
        }
    }
    // The deletion's progress is saved here too, in a transaction that
    // clears the error record: a failed synchronisation keeps its own.
    if (sdts::keeping_failure(r != 0, [db] { return sdts_pers_sync_db_int(db); }) != 0) r = -1;
    db->sync_count++;
    return r;
}

int sdts_sync_db(sdtsdb_t *db, int mode, void *arg)
{
    enter();
    return leave(sdts_sync_db_int(db, mode, arg), -1);
}

int sdts_get_col_unwritten(sdtsdb_t *db, int32_t cid, uint64_t *since_ns)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return -1;
    uint64_t since = 0;
    int r = db->sync == nullptr ? 2 : sdts_sycol_unwritten(c, &since);
    if (r == 1 && since_ns != nullptr) *since_ns = since * 1000000000u;
    return r;
}

int sdts_get_col_sync_room(sdtsdb_t *db, int32_t cid, int32_t *room)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = sdts_get_icol(db, cid);
    if (c == nullptr) return -1;
    int32_t n = 0;
    int r = db->sync == nullptr ? 2 : sdts_sycol_room(c, &n);
    if (r == 1 && room != nullptr) *room = n;
    return r;
}

void sdts_sync_free(sdtsdb_t *db)
{
    sdtssync_t *s = db->sync;
    if (s == nullptr) return;
    sdts_datf_close_dirs(db);
    sdtssyncx_t *x = (sdtssyncx_t *)s->ext;
    if (x != nullptr) {
        mfree(x->path);
        mfree(x->done);
        mfree(x);
    }
    mfree(s->img.ents);
    mfree(s->img.ids);
    mfree(s);
    db->sync = nullptr;
}

} // extern "C"
