/*
 * The master part of column replication: resolves the replicated columns,
 * describes them (column information frame) and packs their new samples
 * into column data frames, batch after batch (section layout in
 * rep_int.h).
 *
 * Each column remembers the absolute position of the newest sample it
 * packed. The first batch carries the newest sample only; afterwards every
 * sample is packed once. A column whose ring restarted (its insert count
 * went back, or an H clock started again) or whose unsent samples were
 * overwritten before a batch took them starts over like a new column: the
 * newest sample alone, with its time, so the slave's clock follows.
 *
 * The master reads its columns' rings without a lock beside the inserting
 * thread; a copy that loses the race (the samples left the ring meanwhile)
 * drops that column's sections from the frame and starts the column over.
 */
#include <string.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "rep_int.h"
#include "sdts_get_int.h"
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

uint64_t ufloor(double x) { return x <= 0 ? 0 : (uint64_t)x; }

/* Room for k more bytes at the end of the frame being built; null (1 or
 * 92003) when memory runs out or the frame would pass 32 bits. */
uint8_t *room(ecicsdbuf_t *b, int64_t k)
{
    int64_t need = (int64_t)b->len + k;
    if (need > INT32_MAX - ECI_CS_DBUF_STEP) {
        eci_error_set(nullptr, 0, ECI_CS_E_NOT_SET, 0, "[REP] column data frame too large [%lld]", nullptr, 0,
                      (long long)need);
        return nullptr;
    }
    if (need > b->size) {
        int64_t size = (int64_t)b->size * 2;
        if (size < need) size = need;
        size = size / ECI_CS_DBUF_STEP * ECI_CS_DBUF_STEP + ECI_CS_DBUF_STEP;
        if (size > INT32_MAX) size = INT32_MAX;
        void *p = eci_g_memdrv.mem_realloc(b->data, (uint64_t)size);
        if (p == nullptr) {
            eci_error_set(nullptr, 0, REP_E_MEMORY, 0, "[REP] Failed to allocate memory", nullptr, 0);
            return nullptr;
        }
        b->data = (char *)p;
        b->size = (int32_t)size;
    }
    return (uint8_t *)b->data + b->len;
}

void put_hdr(uint8_t *p, int kind, int32_t mcid, int64_t n, int64_t count, uint64_t last)
{
    p[0] = REP_SEC_FLAG;
    p[1] = (uint8_t)kind;
    put_be32(p + 2, (uint32_t)mcid);
    put_be32(p + 6, (uint32_t)n);
    put_be32(p + 10, (uint32_t)count);
    put_be64(p + 14, last);
}

/* Results of writing a column's sections. */
enum Pack { kPacked, kMoved, kFailed };

/* The copy lost the race with the inserter, or the positions went back:
 * the column starts over. */
Pack copy_failed()
{
    int code = eci_error_last_code();
    if (code == SDTS_E_LEFTRING || code == SDTS_E_RANGECNT) {
        eci_error_clear_int();
        return kMoved;
    }
    return kFailed;
}

/* A kind-1 section for position pos with its time and rate. */
Pack one(ecicsdbuf_t *b, const ecirepmcol_t *e, uint64_t pos, uint64_t ts, double rate)
{
    int64_t vsz = sdts_get_dsz_abs_pos(e->icol, pos, pos);
    if (vsz < 0) return copy_failed();
    uint8_t *p = room(b, REP_SEC_HDR + 16 + vsz);
    if (p == nullptr) return kFailed;
    put_hdr(p, REP_SEC_ONE, e->cid, vsz + 16, 1, pos);
    put_be64(p + REP_SEC_HDR, ts);
    uint64_t bits;
    memcpy(&bits, &rate, sizeof bits);
    put_be64(p + REP_SEC_HDR + 8, bits);
    if (sdts_copy_abs_pos(e->icol, pos, pos, p + REP_SEC_HDR + 16, vsz) != 0) return copy_failed();
    b->len += (int32_t)(REP_SEC_HDR + 16 + vsz);
    return kPacked;
}

/* A kind-10 section for positions first to last. */
Pack block(ecicsdbuf_t *b, const ecirepmcol_t *e, uint64_t first, uint64_t last)
{
    int64_t dsz = sdts_get_dsz_abs_pos(e->icol, first, last);
    if (dsz < 0) return copy_failed();
    uint8_t *p = room(b, REP_SEC_HDR + dsz);
    if (p == nullptr) return kFailed;
    put_hdr(p, REP_SEC_BLOCK, e->cid, dsz, (int64_t)(last - first + 1), last);
    if (sdts_copy_abs_pos(e->icol, first, last, p + REP_SEC_HDR, dsz) != 0) return copy_failed();
    b->len += (int32_t)(REP_SEC_HDR + dsz);
    return kPacked;
}

/* The time of position pos under rate entry me. */
uint64_t mm_pos_time(const sdtsmment_t &me, uint64_t pos)
{
    return me.start + ufloor((double)(pos - me.first_pos) * me.period);
}

/* The newest position of an M column whose rate entry is counted already:
 * samples are stored before their entry counts them. */
uint64_t mm_newest(const sdtscol_t *c, uint64_t n)
{
    if (n == 0) return 0;
    const sdtsmment_t *p = sdts_search_mm(c->mm, n);
    if (p == nullptr) return 0;
    sdtsmment_t me;
    sdts_mm_copy(p, &me);
    if (me.first_pos == 0 || me.recorded == 0) return 0;
    uint64_t covered = me.first_pos - 1 + me.recorded;
    return covered < n ? covered : n;
}

/* Rate history, sent before: a position at which a rate entry begins
 * closes the pending block before it and goes as a kind-1 section with
 * the entry's start and rate. */
Pack mm_sections(ecicsdbuf_t *b, const ecirepmcol_t *e, uint64_t start, uint64_t end)
{
    const sdtsmmhdr_t *h = e->icol->mm;
    uint64_t pending = start + 1;
    int32_t used = sdts_mm_used(h);
    for (int32_t k = 0; k < used; k++) {
        const sdtsmment_t *p = sdts_mm_at(h, k);
        if (p == nullptr) continue;
        sdtsmment_t me;
        sdts_mm_copy(p, &me);
        /* Entries run in order of their first positions; one seen out of
         * order (the history turned meanwhile) is passed by. */
        if (me.recorded == 0 || me.first_pos < pending || me.first_pos > end) continue;
        Pack r = kPacked;
        if (me.first_pos > pending) r = block(b, e, pending, me.first_pos - 1);
        if (r == kPacked) r = one(b, e, me.first_pos, me.start, me.rate);
        if (r != kPacked) return r;
        pending = me.first_pos + 1;
    }
    return pending <= end ? block(b, e, pending, end) : kPacked;
}

/* The H clock's start with the insert count that belongs to it. */
bool h_clock(const sdtscol_t *c, uint64_t *start, uint64_t *n)
{
    for (int k = 0; k < 8; k++) {
        uint64_t s = __atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE);
        *n = sdts_col_icnt(c);
        if (__atomic_load_n(&c->rate->start, __ATOMIC_ACQUIRE) == s) {
            *start = s;
            return true;
        }
    }
    return false;
}

/* Packs one column's new samples. */
Pack pack_col(ecicsdbuf_t *b, ecirepmcol_t *e, const char *tag)
{
    sdtscol_t *c = e->icol;
    uint64_t clock = 0, newest;
    if (c->kind == SDTS_CT_H) {
        if (!h_clock(c, &clock, &newest)) return kMoved;
    } else {
        newest = sdts_col_icnt(c);
        if (c->kind == SDTS_CT_M) newest = mm_newest(c, newest);
    }
    uint64_t prev = e->end;
    bool fresh = e->sent == 0;
    if (newest < prev || (c->kind == SDTS_CT_H && !fresh && clock != e->clock)) {
        eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "[%s] column %d restarted; starts over", tag, e->cid);
        prev = 0;
        fresh = true;
    } else if (prev != 0 && newest - prev > (uint64_t)c->save_count) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] column %d: %llu samples overwritten before sent; starts over",
                      tag, e->cid, (unsigned long long)(newest - prev - (uint64_t)c->save_count));
        prev = 0;
        fresh = true;
    }
    if (prev == 0 && newest != 0) prev = newest - 1;
    e->start = prev;
    if (prev == newest) return kPacked;
    int32_t mark = b->len;
    Pack r;
    if (c->kind == SDTS_CT_H && fresh) {
        const sdtsrate_t *rr = c->rate;
        r = one(b, e, newest, clock + ufloor((double)(newest - 1) * rr->period), rr->rate);
    } else if (c->kind == SDTS_CT_M && fresh) {
        const sdtsmment_t *p = sdts_search_mm(c->mm, newest);
        if (p == nullptr) return kPacked;
        sdtsmment_t me;
        sdts_mm_copy(p, &me);
        r = one(b, e, newest, mm_pos_time(me, newest), me.rate);
    } else if (c->kind == SDTS_CT_M) {
        r = mm_sections(b, e, prev, newest);
    } else {
        r = block(b, e, prev + 1, newest);
    }
    if (r == kMoved) {
        b->len = mark;
        e->end = 0;
        e->sent = 0;
        return kPacked;
    }
    if (r != kPacked) return r;
    e->dsz = b->len - mark;
    e->end = newest;
    e->sent = (fresh ? 0 : e->sent) + (newest - prev);
    e->clock = clock;
    return kPacked;
}

}  // namespace

extern "C" {

ecirepmst_t *eci_rep_create_master(ecirepdbi_t *dbi, int count, const char *names, int len, int side)
{
    auto *m = (ecirepmst_t *)eci_rep_zalloc(sizeof(ecirepmst_t), side, "[%s] Failed to allocate memory.");
    if (m == nullptr) return nullptr;
    m->side = side;
    m->dbi = dbi;
    const size_t slots = count > 0 ? (size_t)count : 1;
    m->cols = (ecirepmcol_t *)eci_rep_zalloc(sizeof(ecirepmcol_t) * slots, side, "[%s] Failed to allocate memory");
    /* The names array has count slots; the first n hold names. */
    int n = m->cols != nullptr && count > 0 ? eci_rep_set_col_name_arr(names, len, count, side, &m->names) : 0;
    if (m->cols == nullptr || n < 0) {
        eci_rep_destroy_master(m);
        return nullptr;
    }
    m->count = n;
    return m;
}

int eci_rep_create_master_coli(ecirepmst_t *m, ecicsdbuf_t *buf)
{
    const char *tag = eci_rep_tag(m->side);
    sdtsdb_t *db = m->dbi->db;
    for (int32_t i = 0; i < m->count; i++) {
        const char *name = m->names[i];
        ecirepkey_t k;
        int32_t cid = 0;
        bool ok = eci_rep_name_key(m->dbi, name, &k) == 0 && eci_rep_find_col(m->dbi, &k, name, &cid) == 1;
        if (!ok) {
            if (k.rule == REP_RULE_INDEX)
                eci_error_set(nullptr, 0, REP_E_NO_COL, 0, "[%s] Failed to start. not found column '%d'", nullptr, 0,
                              tag, k.index);
            else if (k.rule == REP_RULE_KEY)
                eci_error_set(nullptr, 0, REP_E_NO_COL, 0, "[%s] Failed to start. not found column binary key '%s'",
                              nullptr, 0, tag, name);
            else
                eci_error_set(nullptr, 0, REP_E_NO_COL, 0, "[%s] Failed to start. not found column '%s'", nullptr, 0,
                              tag, name);
            return ECI_SVRES_COL_NOT_FOUND;
        }
        ecirepmcol_t *e = &m->cols[i];
        memset(e, 0, sizeof *e);
        e->cid = cid;
        if ((e->icol = sdts_get_icol(db, cid)) == nullptr) return ECI_SVRES_COL_NOT_FOUND;
    }
    eci_cs_dbuf_clear(buf);
    if (eci_cs_dbuf_set_init(buf) != 0) return ECI_SVRES_INTERNAL;
    for (int32_t i = 0; i < m->count; i++) {
        char par[REP_COLPAR_MAX];
        if (sdts_get_col_par(db, m->cols[i].cid, par, (int32_t)sizeof par) != 0) {
            eci_error_set(nullptr, 0, REP_E_COLINFO, 0, "[%s] Failed to start. get col par '%d'", nullptr, 0, tag,
                          m->cols[i].cid);
            return ECI_SVRES_INTERNAL;
        }
        if (eci_cs_dbuf_set_dat(buf, par, (int)strlen(par) + 1) != 0) return ECI_SVRES_INTERNAL;
    }
    return eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_REP, 0) == 0 ? 0 : ECI_SVRES_INTERNAL;
}

int eci_rep_create_master_dat(ecirepmst_t *m, ecicsdbuf_t *buf, int compress)
{
    const char *tag = eci_rep_tag(m->side);
    eci_cs_dbuf_clear(buf);
    if (eci_cs_dbuf_set_init(buf) != 0) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] Failed to create middle column data.", tag);
        return ECI_SVRES_INTERNAL;
    }
    for (int32_t i = 0; i < m->count; i++) {
        if (pack_col(buf, &m->cols[i], tag) != kPacked) {
            eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] Failed to copy column data.", tag);
            return ECI_SVRES_INTERNAL;
        }
    }
    m->batches++;
    /* An empty frame has nothing to compress. */
    if (eci_cs_dbuf_set_end(buf, ECI_CS_TYPE_REP2, buf->len > ECI_CS_HDR_SIZE ? compress : 0) != 0) {
        eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] Failed to create middle column data.", tag);
        return ECI_SVRES_INTERNAL;
    }
    return 0;
}

void eci_rep_destroy_master(ecirepmst_t *m)
{
    if (m == nullptr) return;
    eci_rep_free_names(m->names, m->count); /* slots past count are empty */
    eci_g_memdrv.mem_free(m->cols);
    eci_g_memdrv.mem_free(m);
}

}  // extern "C"
