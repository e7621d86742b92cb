/*
 * sdts_col.cpp - columns: the parameter parser, creation (single, batch,
 * loaded from the dictionary), active memory, activation, parameter
 * changes, meta pairs, drop, lookups and the information record.
 *
 * Life of a column:
 *
 *   (none) --create, COL_ACT=A--> active   --activate 0 / change--> inactive
 *   (none) --create, COL_ACT=I--> inactive --activate 1 / change--> active
 *   active | inactive --drop, or the database closes--> (none)
 *
 * Only an active column owns a ring (and the history entries, lock and
 * synchronisation slots that go with it); deactivating discards the
 * samples in memory but keeps the definition and the insert count.
 *
 * Every size derived from a parameter is computed in 64 bits and refused
 * when it would not fit the record's 32-bit (or 16-bit) field.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_ctime.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_pkval.h"
#include "eci_str.h"
#include "sdts_col_int.h"
#include "sdts_colidx.h"
#include "sdts_ins_int.h"
#include "sdts_win.h"
#include "sdts_sync_int.h"
#include "sdts_util.h"

static_assert(sizeof(sdtscolinfo_t) == 368, "column information is 368 bytes");
static_assert(offsetof(sdtscolinfo_t, ctype) == 8 && offsetof(sdtscolinfo_t, icnt) == 24, "");
static_assert(offsetof(sdtscolinfo_t, act) == 32 && offsetof(sdtscolinfo_t, dtype) == 36, "");
static_assert(offsetof(sdtscolinfo_t, dtype_in) == 100 && offsetof(sdtscolinfo_t, dtype_db) == 164, "");
static_assert(offsetof(sdtscolinfo_t, zero1) == 228 && offsetof(sdtscolinfo_t, colpar) == 232, "");
static_assert(offsetof(sdtscolinfo_t, msst) == 240 && offsetof(sdtscolinfo_t, hmsmpl) == 264, "");
static_assert(offsetof(sdtscolinfo_t, mmmax) == 280 && offsetof(sdtscolinfo_t, micnt) == 296, "");
static_assert(offsetof(sdtscolinfo_t, mminfo) == 304 && offsetof(sdtscolinfo_t, wdcnt) == 312, "");
static_assert(offsetof(sdtscolinfo_t, wins) == 320 && offsetof(sdtscolinfo_t, wrda) == 328, "");
static_assert(offsetof(sdtscolinfo_t, cid) == 332 && offsetof(sdtscolinfo_t, cunit) == 340, "");
static_assert(offsetof(sdtscolinfo_t, metacnt) == 344 && offsetof(sdtscolinfo_t, meta) == 352, "");
static_assert(offsetof(sdtscolinfo_t, savegrp) == 360, "");
static_assert(sizeof(sdtscolhinfo_t) == 48 && sizeof(sdtscolwininfo_t) == 264, "");
static_assert(sizeof(sdtscolmetainfo_t) == 16, "");
static_assert(sizeof(sdtsrate_t) == 56 && sizeof(sdtsmment_t) == 56 && sizeof(sdtsmmhdr_t) == 32, "");
static_assert(sizeof(sdtsblk_t) == 16, "");
static_assert(sizeof(sdtsblkent_t) == 16, "");

namespace {

const int32_t kDefMmCount = 20;
const int32_t kLvMin = 256;
const int32_t kLvSlot = 24;     /* {ts, value copy, length} */
const int32_t kBlockSlot = 16;  /* {stored block, ...} per ring block */
const int32_t kKeyTextMax = 256;

/* Presence bits of a parsed string. */
enum : uint32_t {
    kHasDataSize = 1u << 0,
    kHasColId = 1u << 1,
    kHasColType = 1u << 2,
    kHasRate = 1u << 3,
    kHasSaveCount = 1u << 4,
    kHasMmCount = 1u << 5,
    kHasLvMax = 1u << 6,
    kHasColAct = 1u << 7,
    kHasWrData = 1u << 8,
};

using sdts::enter;
using sdts::fail;
using sdts::free_ring;
using sdts::leave;
using sdts::letter;
using sdts::mfree;
using sdts::zalloc;
using sdts::zalloc_ring;

/* The leading decimal integer of a value, 0 for none; saturated at the
 * ends of 64 bits so that the callers' range checks see it. */
int64_t read_i64(const char *s)
{
    if (s == nullptr) return 0;
    errno = 0;
    long long n = strtoll(s, nullptr, 10);
    return (int64_t)n;
}

/* A parsed column parameter string. */
struct Par {
    ecipkval2_t *kv = nullptr;
    uint32_t has = 0;
    int64_t dsize = 0;
    int kind_letter = 0;
    double rate = 0;
    int64_t save_count = 0;
    int64_t mm_count = 0;
    int64_t lv_max = 0;
    int act = 0;
    int wr = 0;
    int32_t save_group = 0;
    bool use_idx = false;
    bool has_comp = false;
    int64_t comp_unit = 0;
    bool tmp = false;
    const char *col_id = nullptr;
    int64_t iid_ct = 0;
    int64_t sid = 0;
    int meta_cnt = 0;
    ecidtpar_t dt[3] = {};

    ~Par() { eci_pkval2_destroy(kv); }

    const char *get(const char *key) const { return kv != nullptr ? eci_pkval2_search(kv, key) : nullptr; }
};

bool is_meta_key(const char *k) { return k != nullptr && strncasecmp(k, "META_", 5) == 0; }

/* set_col_par: fills p from text; loading reads the dictionary's keys. */
int parse(const char *text, bool loading, Par *p)
{
    // A text without any "=" sets nothing; the checks below refuse it.
    if (strchr(text, '=') != nullptr && (p->kv = eci_pkval2_create(text)) == nullptr) return -1;
    const char *v;
    static const struct {
        const char *key;
        uint32_t bit;
    } kPresence[] = {{"DATA_SIZE", kHasDataSize}, {"COL_ID", kHasColId},     {"COL_TYPE", kHasColType},
                     {"SMPL_RATE", kHasRate},     {"SAVE_COUNT", kHasSaveCount}, {"MM_COUNT", kHasMmCount},
                     {"LV_MAX", kHasLvMax},       {"COL_ACT", kHasColAct},   {"WR_DATA", kHasWrData}};
    for (const auto &e : kPresence)
        if (p->get(e.key) != nullptr) p->has |= e.bit;
    p->dsize = read_i64(p->get("DATA_SIZE"));
    p->col_id = p->get("COL_ID");
    p->kind_letter = letter(p->get("COL_TYPE"));
    if ((v = p->get("SMPL_RATE")) != nullptr) {
        p->rate = strtod(v, nullptr);
        if (!isfinite(p->rate)) p->rate = 0;
    }
    p->save_count = read_i64(p->get("SAVE_COUNT"));
    p->mm_count = read_i64(p->get("MM_COUNT"));
    p->lv_max = read_i64(p->get("LV_MAX"));
    p->act = letter(p->get("COL_ACT"));
    p->wr = letter(p->get("WR_DATA"));
    int64_t g = read_i64(p->get("SAVE_GROUP"));
    p->save_group = g == 1 || g == 2 ? (int32_t)g : 0;
    p->use_idx = letter(p->get("USE_IDX")) == 'Y';
    if ((v = p->get("COMP_UNIT")) != nullptr) {
        p->has_comp = true;
        p->comp_unit = read_i64(v);
    }
    p->tmp = letter(p->get("TMP_COL")) == 'Y';
    for (int i = 0; i < 3; i++) {
        static const char *const kKey[3] = {"DATA_TYPE", "DATA_TYPE_IN", "DATA_TYPE_DB"};
        if ((v = p->get(kKey[i])) == nullptr) continue;
        if (eci_rt_ut_get_coldtpar(v, &p->dt[i]) != 0) return -1;
        p->dt[i].origin = ECI_DTPAR_PARAM;
    }
    if (loading) {
        p->iid_ct = read_i64(p->get("IID_CT"));
        p->sid = read_i64(p->get("COL_SID"));
    }
    for (int32_t i = 0; p->kv != nullptr && i < p->kv->used; i++) p->meta_cnt += is_meta_key(p->kv->entries[i].name);

    ecidtpar_t &t = p->dt[0], &in = p->dt[1], &db = p->dt[2];
    if (in.origin == 0) {
        if (db.origin != 0) {
            in = db;
        } else if (t.origin != 0) {
            in = t;
            db = t;
            db.origin = ECI_DTPAR_DERIVED;
        }
        if (in.origin != 0) in.origin = ECI_DTPAR_DERIVED;
    } else if (db.origin == 0) {
        db = in;
        db.origin = ECI_DTPAR_DERIVED;
    }
    return 0;
}

/* ---- meta pairs ---- */

void free_meta(sdtsmeta_t *m)
{
    if (m == nullptr) return;
    for (int32_t i = 0; i < m->count; i++) {
        mfree(m->key[i]);
        mfree(m->value[i]);
    }
    mfree(m);
}

/* Applies the META_ pairs of kv in order: a known key (case-insensitive)
 * takes the new value, an empty value removes the key, a new key is kept
 * while fewer than 32 are. */
int apply_meta(sdtsmeta_t *m, const ecipkval2_t *kv)
{
    for (int32_t i = 0; kv != nullptr && i < kv->used; i++) {
        const char *k = kv->entries[i].name, *v = kv->entries[i].value;
        if (!is_meta_key(k)) continue;
        if (v == nullptr) v = "";
        int32_t at = -1;
        for (int32_t j = 0; j < m->count && at < 0; j++)
            if (strcasecmp(m->key[j], k) == 0) at = j;
        if (*v == '\0') {
            if (at < 0) continue;
            mfree(m->key[at]);
            mfree(m->value[at]);
            memmove(&m->key[at], &m->key[at + 1], sizeof(char *) * (size_t)(m->count - at - 1));
            memmove(&m->value[at], &m->value[at + 1], sizeof(char *) * (size_t)(m->count - at - 1));
            m->count--;
            continue;
        }
        char *nv = eci_str_save(v);
        if (nv == nullptr) {
            fail(1);
            return -1;
        }
        if (at >= 0) {
            mfree(m->value[at]);
            m->value[at] = nv;
            continue;
        }
        if (m->count >= SDTS_COL_META_MAX) {
            mfree(nv);
            continue;
        }
        char *nk = eci_str_save(k);
        if (nk == nullptr) {
            mfree(nv);
            fail(1);
            return -1;
        }
        m->key[m->count] = nk;
        m->value[m->count++] = nv;
    }
    return 0;
}

/* Builds meta information from the given strings in order into *out (null
 * when no pair is left). */
int build_meta(const ecipkval2_t *a, const ecipkval2_t *b, sdtsmeta_t **out)
{
    sdtsmeta_t *m = (sdtsmeta_t *)zalloc(sizeof *m);
    if (m == nullptr) return -1;
    if (apply_meta(m, a) != 0 || apply_meta(m, b) != 0) {
        free_meta(m);
        return -1;
    }
    if (m->count == 0) {
        mfree(m);
        m = nullptr;
    }
    *out = m;
    return 0;
}

/* ---- keys ---- */

/* The key a name gives in db, into key (at least key size bytes, or 256
 * for a text); false with the error recorded. With COL_SPEC_ID the name
 * points at the key itself, a signed 32-bit integer in the machine's
 * byte order (callers pass (const char *)&k). */
bool key_of_name(const sdtsdb_t *db, const char *name, uint8_t *key)
{
    if ((db->flags & SDTS_DBF_COL_SPEC_ID) != 0) {
        memcpy(key, name, sizeof(int32_t));
        return true;
    }
    if (db->key_size > 0) {
        // A name shorter than the key size fills the rest with zeros rather
        // than reading past its end.
        size_t n = strnlen(name, (size_t)db->key_size);
        memset(key, 0, (size_t)db->key_size);
        memcpy(key, name, n);
        return true;
    }
    size_t n = strlen(name);
    if (n >= (size_t)kKeyTextMax) {
        fail(SDTS_E_LONGNAME);
        return false;
    }
    memcpy(key, name, n + 1);
    return true;
}

/* A text key is written back as the value of COL_ID: it may not end the
 * item and must be quotable where it needs quotes. */
bool text_key_ok(const sdtsdb_t *db, const char *name)
{
    if (db->key_size != 0 || (db->flags & SDTS_DBF_COL_SPEC_ID) != 0) return true;
    if (strlen(name) >= (size_t)kKeyTextMax || strchr(name, ';') != nullptr) {
        fail(SDTS_E_LONGNAME);
        return false;
    }
    char q[kKeyTextMax + 3];
    return sdts_quote_value(name, q, sizeof q) >= 0;
}

int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = tolower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The key of a name written as text (a COL_ID value, a column named in
 * an SQL statement): an integer key is its decimal text, other keys as
 * key_of_name. */
bool key_of_text(const sdtsdb_t *db, const char *v, uint8_t *key)
{
    if ((db->flags & SDTS_DBF_COL_SPEC_ID) == 0) return key_of_name(db, v, key);
    int64_t n = read_i64(v);
    int32_t k = n < INT32_MIN || n > INT32_MAX ? 0 : (int32_t)n;
    memcpy(key, &k, sizeof k);
    return true;
}

/* The key of a COL_ID value as it is written back. */
bool key_of_colid(const sdtsdb_t *db, const char *v, uint8_t *key)
{
    if (v == nullptr) v = "";
    if ((db->flags & SDTS_DBF_COL_SPEC_ID) != 0 || db->key_size == 0) return key_of_text(db, v, key);
    memset(key, 0, (size_t)db->key_size);
    for (int32_t i = 0; i < db->key_size && v[2 * i] != '\0'; i++) {
        int hi = hexval((unsigned char)v[2 * i]), lo = v[2 * i + 1] != '\0' ? hexval((unsigned char)v[2 * i + 1]) : -1;
        if (hi < 0 || lo < 0) break;
        key[i] = (uint8_t)(hi * 16 + lo);
    }
    return true;
}

size_t key_bytes(const sdtsdb_t *db, const uint8_t *key)
{
    return db->key_size > 0 ? (size_t)db->key_size : strlen((const char *)key) + 1;
}

/* find_cname: the number of the visible column whose key the name gives
 * (the lowest when several hold it), or 0; through the key index rather
 * than a walk of every slot. */
int32_t find_key(const sdtsdb_t *db, const uint8_t *key) { return sdts_colidx_find(db, key); }

/* Looks a name up (as text with as_text): its column, or null with
 * 182202. */
sdtscol_t *lookup(sdtsdb_t *db, const char *name, bool as_text = false)
{
    uint8_t key[kKeyTextMax + 1];
    if ((db->key_size == 0 && strlen(name) >= (size_t)kKeyTextMax) ||
        !(as_text ? key_of_text(db, name, key) : key_of_name(db, name, key))) {
        fail(SDTS_E_NOCOL);
        return nullptr;
    }
    int32_t n = find_key(db, key);
    if (n == 0) {
        fail(SDTS_E_NOCOL);
        return nullptr;
    }
    return db->cols[n];
}

/* ---- active memory ---- */

void free_active_mem(sdtscol_t *c)
{
    if (c->mm != nullptr && c->mm->entries != nullptr) {
        for (int32_t i = 0; i < c->mm->count; i++) mfree(c->mm->entries[i]);
        mfree(c->mm->entries);
        c->mm->entries = nullptr;
        c->mm->used = 0;
        c->mm->oldest = 0;
    }
    if (c->ring != nullptr) {
        // Value copies of variable slots and stored blocks of compressed
        // rings are owned through the ring's records.
        if (c->kind == SDTS_CT_LV || c->blk != nullptr) {
            int32_t step = c->kind == SDTS_CT_LV ? kLvSlot : kBlockSlot;
            for (int32_t off = c->kind == SDTS_CT_LV ? 8 : 0; off + 8 <= c->ring_bytes; off += step) {
                void *p;
                memcpy(&p, c->ring + off, sizeof p);
                mfree(p);
            }
        }
        free_ring(c->ring, (uint64_t)c->ring_bytes, c->ring_mapped);
        c->ring = nullptr;
    }
    sdts_sycol_free(c);
    if (c->lock != nullptr) eci_mutex_dispose(c->lock);
    c->lock = nullptr;
}

int alloc_active_mem(sdtscol_t *c)
{
    if ((c->ring = zalloc_ring((uint64_t)c->ring_bytes, &c->ring_mapped)) == nullptr) goto fail;
    // A fresh ring holds nothing: the count and the H clock of an earlier
    // activation would make readers take its zeroed records for samples.
    c->icnt = c->wbegun = c->ring_base = 0;
    c->ring_cap = 0;
    if (c->rate != nullptr) c->rate->start = 0;
    if (c->blk != nullptr) c->blk->cur = 0;
    if (c->mm != nullptr) {
        c->mm->entries = (sdtsmment_t **)zalloc(sizeof(sdtsmment_t *) * (uint64_t)c->mm->count);
        if (c->mm->entries == nullptr) goto fail;
        if (c->mm->rate > 0) {
            sdtsmment_t *e = (sdtsmment_t *)zalloc(sizeof *e);
            if (e == nullptr) goto fail;
            e->rate = c->mm->rate;
            e->period = 1e9 / c->mm->rate;
            c->mm->entries[0] = e;
            c->mm->used = 1;
            c->mm->oldest = 0;
        }
    }
    if (c->blk != nullptr || c->kind == SDTS_CT_LV) {
        if ((c->lock = eci_mutex_create()) == nullptr) {
            fail(10);
            goto fail;
        }
    }
    if ((c->sflags & SDTS_CF_WRITE) != 0 && c->db->sync != nullptr) {
        if (sdts_sycol_alloc(c) != 0) goto fail;
    }
    return 0;
fail:
    free_active_mem(c);
    return -1;
}

/* Counts a tracked column in (+1) or out (-1). */
void track(sdtscol_t *c, int d)
{
    if ((c->sflags & SDTS_CF_WRITE) == 0) return;
    if (c->db->sync != nullptr) c->db->sync->tracked[c->kidx] += d;
    c->db->tracked += d;
}

/* ---- creation ---- */

bool compressible(uint8_t type)
{
    return type == ECI_DT_INT32 || type == ECI_DT_UINT32 || type == ECI_DT_DOUBLE || type == ECI_DT_INT64 ||
           type == ECI_DT_UINT64;
}

/* Grows the column array to hold slot n: at least doubled, in blocks of 256
 * slots, so the arrays kept for lock-free readers (sdts_col_at) add up to
 * less than the last one. */
int grow_to(sdtsdb_t *db, int64_t n)
{
    if (n < db->col_cap) return 0;
    int64_t cap = (std::max<int64_t>(n, 2 * (int64_t)db->col_cap) / SDTS_COL_GROW + 1) * SDTS_COL_GROW;
    if (n > INT32_MAX - SDTS_COL_GROW) {
        fail(SDTS_E_SPECID);
        return -1;
    }
    cap = std::min<int64_t>(cap, ((int64_t)INT32_MAX / SDTS_COL_GROW) * SDTS_COL_GROW);
    // A replaced array stays for lock-free readers until close, on a chain
    // linked through the word at its head (one allocation holds the link
    // and the slots; readers never see that word).
    sdtscol_t **blk = (sdtscol_t **)eci_g_memdrv.mem_malloc(sizeof(*blk) * (uint64_t)(cap + 1));
    if (blk == nullptr) {
        fail(1);
        return -1;
    }
    sdtscol_t **a = blk + 1;
    if (db->col_cap > 0) memcpy(a, db->cols, sizeof(*a) * (size_t)db->col_cap);
    memset(a + db->col_cap, 0, sizeof(*a) * (size_t)(cap - db->col_cap));
    blk[0] = nullptr;
    if (db->cols != nullptr) {
        sdtscol_t **old = db->cols - 1;
        old[0] = (sdtscol_t *)db->cols_retired;
        db->cols_retired = old;
    }
    __atomic_store_n(&db->cols, a, __ATOMIC_RELEASE);
    db->col_cap = (int32_t)cap;
    return 0;
}

/* The first empty slot from 1 (the array's capacity when none is); the
 * walk starts where the previous one ended, below which every slot is
 * taken (a dropped column moves the mark back). */
int32_t first_empty(sdtsdb_t *db)
{
    int32_t i = db->col_free > 1 ? db->col_free : 1;
    while (i < db->col_cap && db->cols[i] != nullptr) i++;
    db->col_free = i;
    return i;
}

void free_col(sdtscol_t *c)
{
    if (c == nullptr) return;
    eci_rt_wdim_free(c);
    free_active_mem(c);
    mfree(c->staging);
    mfree(c->rate);
    mfree(c->mm);
    mfree(c->blk);
    mfree(c->par);
    mfree(c->key);
    free_meta(c->meta);
    mfree(c);
}

/* create_col: loading means name null and cid > 0. */
int create_col(sdtsdb_t *db, const char *name, int32_t cid, const char *text)
{
    const bool loading = name == nullptr && cid > 0;
    Par p;
    if (parse(text, loading, &p) != 0) return -1;
    if (p.save_count < 2 || p.save_count > INT32_MAX) {
        fail(SDTS_E_SAVECOUNT);
        return -1;
    }
    uint8_t key[kKeyTextMax + 1] = {};
    if (loading || p.tmp) {
        const char *id = p.col_id != nullptr || loading ? p.col_id : name;
        if (!key_of_colid(db, id, key)) return -1;
    } else if (!text_key_ok(db, name) || !key_of_name(db, name, key)) {
        return -1;
    }
    const ecidtpar_t &tin = p.dt[1], &tdb = p.dt[2];
    if (p.dsize > 0) {
        if (tdb.tsize != 0 && p.dsize != tdb.tsize) {
            fail(SDTS_E_DTSIZE);
            return -1;
        }
    } else {
        p.dsize = tdb.tsize;
    }
    if (tin.ecount != 0 && tdb.ecount != 0 && tin.origin != 0 && tdb.origin != 0 && tin.ecount != tdb.ecount) {
        fail(SDTS_E_DTCOUNT);
        return -1;
    }

    int16_t kind;
    uint16_t kidx;
    int64_t max_size;
    switch (p.kind_letter) {
    case 'H': kind = SDTS_CT_H, kidx = 0, max_size = 256; break;
    case 'M': kind = SDTS_CT_M, kidx = 1, max_size = 2048; break;
    case 'L': kind = p.dsize >= 1 ? SDTS_CT_LF : SDTS_CT_LV, kidx = 2, max_size = 65535; break;
    default: fail(SDTS_E_COLTYPE); return -1;
    }
    if (kind == SDTS_CT_H && !(p.rate > 0)) {
        fail(SDTS_E_RATE);
        return -1;
    }
    if (kind != SDTS_CT_LV && (p.dsize < 1 || p.dsize > max_size)) {
        fail(SDTS_E_DATASIZE);
        return -1;
    }
    const uint16_t dsize = kind == SDTS_CT_LV ? 0 : (uint16_t)p.dsize;

    // The kind part's sizes, settled before anything is allocated.
    int64_t rec_size = kind == SDTS_CT_LF ? dsize + 8 : kind == SDTS_CT_LV ? kLvSlot : dsize;
    int64_t ring = p.save_count * rec_size;
    int64_t mm_count = p.mm_count > 0 ? p.mm_count : kDefMmCount;
    bool use_blk = false;
    int64_t units = 0;
    if (kind == SDTS_CT_M) {
        if (mm_count > INT32_MAX || mm_count * (int64_t)sizeof(void *) > INT32_MAX) {
            fail(SDTS_E_SAVECOUNT);
            return -1;
        }
        if (tdb.type == ECI_DT_BOOL) {
            int64_t ec = tdb.ecount > 0 ? tdb.ecount : 1;
            ring = (p.save_count * ec + 7) / 8;
        } else if (p.has_comp && compressible(tdb.type)) {
            int64_t u = p.comp_unit;
            units = u > 0 ? p.save_count / u : 0;
            int64_t ec = tdb.ecount > 0 ? tdb.ecount : 1;
            // The values per block are counted in 16 bits; the block count
            // is bounded by the ring's size below.
            if (u < 100 || u > 1000 || p.save_count % u != 0 || units < 2 || u * ec > UINT16_MAX) {
                fail(SDTS_E_COMPUNIT);
                return -1;
            }
            use_blk = true;
            ring = units * kBlockSlot;
        }
    }
    if (ring > INT32_MAX) {
        fail(SDTS_E_SAVECOUNT);
        return -1;
    }

    // Column number.
    if (db->cols == nullptr && grow_to(db, 0) != 0) return -1;
    int32_t num;
    if (p.tmp && !loading) {
        num = first_empty(db);
        if (grow_to(db, num) != 0) return -1;
    } else {
        int64_t want = cid;
        if ((db->flags & SDTS_DBF_COL_SPEC_ID) != 0 && cid <= 0) {
            int32_t k;
            memcpy(&k, key, sizeof k);
            if (k < 1) {
                fail(SDTS_E_SPECID);
                return -1;
            }
            want = k;
        }
        if (want <= 0) {
            if (find_key(db, key) != 0) {
                fail(SDTS_E_KEYEXISTS);
                return -1;
            }
            num = first_empty(db);
            if (grow_to(db, num) != 0) return -1;
        } else {
            if (grow_to(db, want) != 0) return -1;
            num = (int32_t)want;
            if (db->cols[num] != nullptr) {
                fail(SDTS_E_COLINUSE);
                return -1;
            }
        }
    }

    // Room in the key index now, so that the finished column enters it
    // without a failure after its dictionary record is written.
    // The reserve may grow and rehash the index under a lookup by name.
    if (!p.tmp) {
        sdts_col_state_lock(db, 1);
        const int reserved = sdts_colidx_reserve(db, key);
        sdts_col_state_unlock(db);
        if (reserved != 0) return -1;
    }
    sdtscol_t *c = (sdtscol_t *)zalloc(sizeof *c);
    if (c == nullptr) return -1;
    size_t kb = key_bytes(db, key);
    if ((c->key = (uint8_t *)zalloc(kb)) == nullptr) goto fail;
    memcpy(c->key, key, kb);
    c->db = db;
    c->iid_ct = loading ? p.iid_ct : eci_time_epoch();
    c->state = (p.act == 'I' ? 0 : SDTS_CS_ACTIVE) | (p.tmp ? SDTS_CS_TMP : 0);
    c->kind = kind;
    c->kidx = kidx;
    c->dsize = dsize;
    memcpy(c->dt, p.dt, sizeof c->dt);
    c->save_group = (uint16_t)p.save_group;
    c->save_count = (int32_t)p.save_count;
    c->sflags = (p.use_idx ? SDTS_CF_USE_IDX : 0) | (p.wr == 'Y' ? SDTS_CF_WRITE : 0);
    c->rec_size = (int32_t)rec_size;
    c->ring_bytes = (int32_t)ring;
    if (kind == SDTS_CT_H) {
        if ((c->rate = (sdtsrate_t *)zalloc(sizeof *c->rate)) == nullptr) goto fail;
        c->rate->rate = p.rate;
        c->rate->period = 1e9 / p.rate;
    } else if (kind == SDTS_CT_M) {
        if ((c->mm = (sdtsmmhdr_t *)zalloc(sizeof *c->mm)) == nullptr) goto fail;
        c->mm->rate = p.rate > 0 ? p.rate : 0;
        c->mm->count = (int32_t)mm_count;
        if (use_blk) {
            uint64_t staging = (uint64_t)p.comp_unit * tdb.tsize;
            if ((c->blk = (sdtsblk_t *)zalloc(sizeof *c->blk + staging)) == nullptr) goto fail;
            c->blk->unit = (uint16_t)p.comp_unit;
            c->blk->elems = (uint16_t)(p.comp_unit * (tdb.ecount > 0 ? tdb.ecount : 1));
            c->blk->nblocks = (uint32_t)units;
        }
    } else if (kind == SDTS_CT_LV) {
        int32_t lv = (uint16_t)p.lv_max;
        c->lv_max = (uint16_t)(lv < kLvMin ? kLvMin : lv);
    }
    c->in_size = c->stg_cap = dsize;
    if (tin.tsize != 0 && tin.tsize != tdb.tsize) {
        c->in_size = tin.tsize;
        c->stg_cap = tin.tsize > tdb.tsize ? tin.tsize : tdb.tsize;
    }
    if ((c->state & SDTS_CS_ACTIVE) != 0) {
        if (alloc_active_mem(c) != 0) goto fail;
        track(c, 1);
    }
    c->cid = num;
    if (eci_rt_wdim_alloc(c) != 0) goto fail_tracked;
    if (p.meta_cnt > 0 && build_meta(p.kv, nullptr, &c->meta) != 0) goto fail_tracked;
    if (loading) {
        c->sid = p.sid > 0 && p.sid <= INT32_MAX ? (int32_t)p.sid : 0;
        if ((c->par = eci_str_save(text)) == nullptr) goto fail_mem;
    } else if (db->sysdic != nullptr && !p.tmp) {
        if (db->next_sid != 0) c->sid = db->next_sid++;
        if (sdts_col_write_par(c, db->text, SDTS_DB_TEXT_USED) != 0) goto fail_tracked;
        if (sdts_sys_create_col(db, c, db->text) != 0) goto fail_tracked;
        if ((c->par = eci_str_save(db->text)) == nullptr) goto fail_mem;
    } else if ((c->par = eci_str_save(text)) == nullptr) {
        goto fail_mem;
    }
    sdts_col_state_lock(db, 1);
    __atomic_store_n(&db->cols[num], c, __ATOMIC_RELEASE);
    if (!p.tmp) sdts_colidx_add(db, num);
    db->col_cnt++;
    if (num > db->col_max) __atomic_store_n(&db->col_max, num, __ATOMIC_RELEASE);
    sdts_col_state_unlock(db);
    return num;
fail_mem:
    fail(1);
fail_tracked:
    if ((c->state & SDTS_CS_ACTIVE) != 0) track(c, -1);
fail:
    free_col(c);
    return -1;
}

/* Empties a column's slot and frees it. */
void remove_col(sdtsdb_t *db, sdtscol_t *c)
{
    int32_t n = c->cid;
    // Its windows go while the column is still found by number: a timer
    // step running on one of them reads it so until it lets go of the set.
    if (c->wins != nullptr) eci_rt_wdim_clear(c);
    if ((c->state & SDTS_CS_ACTIVE) != 0) track(c, -1);
    sdts_spcf_forget_col(db, n);
    sdts_col_state_lock(db, 1);
    if ((c->state & SDTS_CS_TMP) == 0) sdts_colidx_remove(db, n);
    __atomic_store_n(&db->cols[n], nullptr, __ATOMIC_RELEASE);
    if (n < db->col_free) db->col_free = n;
    db->col_cnt--;
    int32_t top = db->col_max;
    while (top > 0 && db->cols[top] == nullptr) top--;
    __atomic_store_n(&db->col_max, top, __ATOMIC_RELEASE);
    sdts_col_state_unlock(db);
    free_col(c);
}

/* activate_col_real */
int activate_real(sdtsdb_t *db, sdtscol_t *c, int flag, bool persist)
{
    bool active = (c->state & SDTS_CS_ACTIVE) != 0;
    if ((flag != 0) == active) return 0;
    sdts_col_state_lock(db, 1);
    if (flag != 0) {
        if (alloc_active_mem(c) != 0) {
            sdts_col_state_unlock(db);
            return -1;
        }
        c->state |= SDTS_CS_ACTIVE;
        track(c, 1);
    } else {
        free_active_mem(c);
        c->state &= ~SDTS_CS_ACTIVE;
        track(c, -1);
    }
    sdts_col_state_unlock(db);
    if (persist && db->sysdic != nullptr && c->par != nullptr) {
        char *at = strstr(c->par, "COL_ACT=");
        if (at == nullptr) {
            fail(82008);
            return -1;
        }
        at[8] = flag != 0 ? 'A' : 'I';
        if (sdts_sys_change_col_par(db, c, c->par) != 0) return -1;
    }
    return 0;
}

sdtscol_t *col_of(sdtsdb_t *db, int32_t cid)
{
    sdtscol_t *c = sdts_col_at(db, cid);
    if (c == nullptr) fail(SDTS_E_COLNUM);
    return c;
}

int32_t key_cid(sdtsdb_t *db, const char *name)
{
    if (!sdts_db_check(db)) return -1;
    if (name == nullptr) {
        fail(SDTS_E_NONAME);
        return -1;
    }
    uint8_t key[kKeyTextMax + 1];
    int32_t n = 0;
    // The number straight from the key index: no column record is read.
    if ((db->key_size != 0 || strlen(name) < (size_t)kKeyTextMax) && key_of_name(db, name, key)) n = find_key(db, key);
    if (n == 0) {
        fail(SDTS_E_NOCOL);
        return -1;
    }
    return n;
}

/* The normalised string is made in a buffer of the database's size and
 * then kept as the column's parameters. */
int store_par(sdtsdb_t *db, sdtscol_t *c)
{
    if (sdts_col_write_par(c, db->text, SDTS_DB_TEXT_USED) != 0) return -1;
    if (db->sysdic != nullptr && sdts_sys_change_col_par(db, c, db->text) != 0) return -1;
    char *s = eci_str_save(db->text);
    if (s == nullptr) {
        fail(1);
        return -1;
    }
    mfree(c->par);
    c->par = s;
    return 0;
}

int change_par(sdtsdb_t *db, const char *name, const char *text)
{
    if (!sdts_db_check(db)) return -1;
    if (name == nullptr) {
        fail(SDTS_E_NONAME);
        return -1;
    }
    if (db->path == nullptr) {
        fail(SDTS_E_MEMDB);
        return -1;
    }
    sdtscol_t *c = lookup(db, name);
    if (c == nullptr) return -1;
    if (text == nullptr || *text == '\0') {
        fail(SDTS_E_NOTEXT);
        return -1;
    }
    Par p;
    if (parse(text, false, &p) != 0) return -1;
    const bool wr = (c->sflags & SDTS_CF_WRITE) != 0;
    if ((p.has & kHasWrData) != 0 && (p.wr == 'Y') == wr) p.has &= ~kHasWrData;
    if ((p.has & kHasSaveCount) != 0 &&
        (p.save_count <= 0 || p.save_count == c->save_count ||
         (c->kind == SDTS_CT_M && (c->blk != nullptr || c->dt[2].type == ECI_DT_BOOL))))
        p.has &= ~kHasSaveCount;
    if ((p.has & kHasMmCount) != 0 && (c->kind != SDTS_CT_M || p.mm_count <= 0 || p.mm_count == c->mm->count))
        p.has &= ~kHasMmCount;
    if ((p.has & kHasLvMax) != 0 && (c->kind != SDTS_CT_LV || (uint16_t)p.lv_max <= c->lv_max))
        p.has &= ~kHasLvMax;
    if ((p.has & (kHasWrData | kHasSaveCount | kHasMmCount | kHasLvMax)) == 0 && p.meta_cnt == 0) return 0;

    // Sizes are checked before the column loses its samples.
    int64_t ring = c->ring_bytes;
    if ((p.has & kHasSaveCount) != 0) {
        int64_t rs = c->kind == SDTS_CT_H || c->kind == SDTS_CT_M ? c->dsize : c->rec_size;
        ring = p.save_count * rs;
        if (p.save_count > INT32_MAX || ring > INT32_MAX) {
            fail(SDTS_E_SAVECOUNT);
            return -1;
        }
    }
    if ((p.has & kHasMmCount) != 0 &&
        (p.mm_count > INT32_MAX || p.mm_count * (int64_t)sizeof(void *) > INT32_MAX)) {
        fail(SDTS_E_SAVECOUNT);
        return -1;
    }
    sdtsmeta_t *meta = nullptr;
    if (p.meta_cnt > 0) {
        ecipkval2_t *old = nullptr;
        if (c->par != nullptr && strchr(c->par, '=') != nullptr && (old = eci_pkval2_create(c->par)) == nullptr)
            return -1;
        int r = build_meta(old, p.kv, &meta);
        eci_pkval2_destroy(old);
        if (r != 0) return -1;
    }

    const bool was_active = (c->state & SDTS_CS_ACTIVE) != 0;
    if (was_active) activate_real(db, c, 0, false);
    if ((p.has & kHasWrData) != 0) c->sflags = p.wr == 'Y' ? c->sflags | SDTS_CF_WRITE : c->sflags & ~SDTS_CF_WRITE;
    if ((p.has & kHasSaveCount) != 0) {
        c->save_count = (int32_t)p.save_count;
        c->ring_bytes = (int32_t)ring;
    }
    if ((p.has & kHasMmCount) != 0) c->mm->count = (int32_t)p.mm_count;
    if ((p.has & kHasLvMax) != 0) {
        int32_t lv = (uint16_t)p.lv_max;
        c->lv_max = (uint16_t)(lv < kLvMin ? kLvMin : lv);
    }
    if (p.meta_cnt > 0) {
        free_meta(c->meta);
        c->meta = meta;
    }
    if (was_active && activate_real(db, c, 1, false) != 0) return -1;
    return store_par(db, c);
}

/* ---- information ---- */

/* floor(x) of a non-negative double as unsigned 64 bits. */
uint64_t ufloor(double x) { return x <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(floor(x)); }

uint64_t ring_ts(const sdtscol_t *c, uint64_t idx)
{
    uint64_t t;
    memcpy(&t, c->ring + idx * (uint64_t)c->rec_size, sizeof t);
    return t;
}

int fill_info(const sdtscol_t *c, int parts, sdtscolinfo_t *in)
{
    memset(in, 0, sizeof *in);
    in->column = c->key;
    in->ctype = c->kind;
    in->dsz = c->dsize;
    in->rsz = c->rec_size;
    in->scnt = c->save_count;
    in->icnt = sdts_col_icnt(c); /* read beside the inserting thread */
    in->act = (c->state & SDTS_CS_ACTIVE) != 0;
    char *names[3] = {in->dtype, in->dtype_in, in->dtype_db};
    for (int i = 0; i < 3; i++)
        if (c->dt[i].origin == ECI_DTPAR_PARAM && eci_rt_ut_get_dtname(&c->dt[i], names[i]) != 0) return -1;
    in->wrda = (c->sflags & SDTS_CF_WRITE) != 0;
    in->cid = c->cid;
    in->sid = c->sid;
    in->savegrp = c->save_group;
    const uint64_t n = in->icnt, s = (uint64_t)c->save_count;
    if (c->kind == SDTS_CT_H) {
        in->hmsmpl = c->rate->rate;
        in->hmst = c->rate->start;
        if (n > 0) {
            in->mscnt = n < s ? n : s;
            in->msst = c->rate->start + ufloor((double)(n > s ? n - s : 0) * c->rate->period);
            in->mset = c->rate->start + ufloor((double)(n - 1) * c->rate->period);
        }
    } else if (c->kind == SDTS_CT_M) {
        const sdtsmmhdr_t *h = c->mm;
        in->mmmax = h->count;
        in->mmspos = h->oldest;
        in->mmucnt = h->used;
        if (c->blk != nullptr) in->cunit = c->blk->unit;
        if ((c->state & SDTS_CS_ACTIVE) != 0 && h->entries != nullptr && h->used > 0) {
            const sdtsmment_t *e = h->entries[(h->oldest + h->used - 1) % h->count];
            if (e == nullptr) {
                fail(82004);
                return -1;
            }
            in->hmsmpl = e->rate;
            in->hmst = e->start;
            in->micnt = e->recorded;
            // Memory holds the samples of every entry, not only the
            // newest one's: the oldest time comes from the oldest entry
            // that still holds samples, the newest from the last one.
            for (int32_t k = 0; k < h->used; k++) {
                const sdtsmment_t *x = h->entries[(h->oldest + k) % h->count];
                if (x == nullptr) {
                    fail(82004);
                    return -1;
                }
                if (x->recorded <= x->overwritten) continue;
                if (in->mscnt == 0) in->msst = x->start + ufloor((double)x->overwritten * x->period);
                in->mset = x->start + ufloor((double)(x->recorded - 1) * x->period);
                in->mscnt += x->recorded - x->overwritten;
            }
            if ((parts & 1) != 0) {
                in->mminfo = (sdtscolhinfo_t *)zalloc(sizeof(sdtscolhinfo_t) * (uint64_t)h->used);
                if (in->mminfo == nullptr) return -1;
                for (int32_t k = 0; k < h->used; k++) {
                    const sdtsmment_t *x = h->entries[(h->oldest + k) % h->count];
                    if (x == nullptr) {
                        fail(82004);
                        return -1;
                    }
                    sdtscolhinfo_t *o = &in->mminfo[k];
                    o->rate = x->rate;
                    o->st = x->start;
                    o->rcnt = x->recorded;
                    o->ocnt = x->overwritten;
                    if (x->recorded > 0) {
                        o->et = x->start + ufloor((double)(x->recorded - 1) * x->period);
                        o->mcnt = x->recorded - x->overwritten;
                    }
                }
            }
        }
    } else {
        if ((c->state & SDTS_CS_ACTIVE) != 0 && c->ring != nullptr && n > 0) {
            uint64_t oldest, newest;
            if (n < s) {
                oldest = 0;
                newest = n - 1;
                in->mscnt = n;
            } else {
                oldest = n % s;
                newest = oldest == 0 ? s - 1 : oldest - 1;
                in->mscnt = s;
            }
            in->msst = ring_ts(c, oldest);
            in->mset = ring_ts(c, newest);
        }
    }
    if ((parts & 4) != 0 && (in->colpar = eci_str_save(c->par != nullptr ? c->par : "")) == nullptr) {
        fail(1);
        return -1;
    }
    if ((parts & 8) != 0 && c->meta != nullptr && c->meta->count > 0) {
        in->meta = (sdtscolmetainfo_t *)zalloc(sizeof(sdtscolmetainfo_t) * (uint64_t)c->meta->count);
        if (in->meta == nullptr) return -1;
        for (int32_t i = 0; i < c->meta->count; i++) in->meta[i] = {c->meta->key[i], c->meta->value[i]};
        in->metacnt = c->meta->count;
    }
    if ((parts & 2) != 0 && eci_rt_wdim_info(c, &in->wins, &in->wdcnt) != 0) return -1;
    return 0;
}

void free_info_parts(sdtscolinfo_t *in)
{
    mfree(in->mminfo);
    mfree(in->wins);
    mfree(in->colpar);
    mfree(in->meta);
}

} // namespace

/* Frees the column array and every array a growth replaced. */
void sdts_free_col_arrays(sdtsdb_t *db)
{
    if (db->cols != nullptr) mfree(db->cols - 1);
    for (void *r = db->cols_retired; r != nullptr;) {
        void *next = ((void **)r)[0];
        mfree(r);
        r = next;
    }
    db->cols = nullptr;
    db->cols_retired = nullptr;
    db->col_cap = 0;
}

extern "C" {

void sdts_free_col_int(struct sdtscol *col) { free_col(col); }

int sdts_col_is_active(const struct sdtscol *col) { return col != nullptr && (col->state & SDTS_CS_ACTIVE) != 0; }

int sdts_col_mem_range(struct sdtscol *col, uint64_t *st, uint64_t *et)
{
    sdtscolinfo_t in;
    if (fill_info(col, 0, &in) != 0) return -1;
    if (in.mscnt == 0) return 0;
    *st = in.msst;
    *et = in.mset;
    return 1;
}

int sdts_col_fill_info(const sdtscol_t *col, int parts, sdtscolinfo_t *info)
{
    if (fill_info(col, parts, info) == 0) return 0;
    free_info_parts(info);
    memset(info, 0, sizeof *info);
    return -1;
}

struct sdtscolinfo *sdts_get_col_info_int(sdtsdb_t *, struct sdtscol *col, int full)
{
    sdtscolinfo_t *in = (sdtscolinfo_t *)zalloc(sizeof *in);
    if (in == nullptr) return nullptr;
    if (sdts_col_fill_info(col, full != 0 ? 15 : 0, in) != 0) {
        mfree(in);
        return nullptr;
    }
    return in;
}

void sdts_free_col_info(sdtscolinfo_t *info)
{
    if (info == nullptr) return;
    free_info_parts(info);
    mfree(info);
}

sdtscolinfo_t *sdts_get_col_info(sdtsdb_t *db, int32_t cid)
{
    enter();
    sdtscolinfo_t *r = nullptr;
    if (sdts_db_check(db)) {
        sdtscol_t *c = col_of(db, cid);
        if (c != nullptr) r = sdts_get_col_info_int(db, c, 1);
    }
    return leave<sdtscolinfo_t *>(r, nullptr);
}

int sdts_get_col_simp_info_int(sdtsdb_t *db, int32_t cid, sdtscolinfo_t *info)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = col_of(db, cid);
    if (c == nullptr) return -1;
    if (info == nullptr) {
        fail(SDTS_E_NOTEXT);
        return -1;
    }
    return sdts_col_fill_info(c, 0, info);
}

int sdts_get_col_simp_info(sdtsdb_t *db, int32_t cid, sdtscolinfo_t *info)
{
    enter();
    return leave(sdts_get_col_simp_info_int(db, cid, info), -1);
}

int sdts_create_col_int(sdtsdb_t *db, const char *name, const char *par)
{
    if (!sdts_db_check(db)) return -1;
    if (name == nullptr) {
        fail(SDTS_E_NONAME);
        return -1;
    }
    if (par == nullptr || *par == '\0') {
        fail(SDTS_E_NOTEXT);
        return -1;
    }
    return create_col(db, name, 0, par);
}

int sdts_create_col(sdtsdb_t *db, const char *name, const char *par)
{
    enter();
    return leave(sdts_create_col_int(db, name, par), -1);
}

int sdts_open_col_int(sdtsdb_t *db, int32_t cid, const char *par)
{
    if (par == nullptr || *par == '\0') {
        fail(SDTS_E_NOTEXT);
        return -1;
    }
    return create_col(db, nullptr, cid, par);
}

int sdts_create_col_bat_int(sdtsdb_t *db, sdtscolbat_t *ent, int32_t count)
{
    if (!sdts_db_check(db)) return -1;
    if (count < 1) {
        fail(SDTS_E_BATCHCNT);
        return -1;
    }
    if (ent == nullptr) {
        fail(SDTS_E_NOTEXT);
        return -1;
    }
    for (int32_t i = 0; i < count; i++) {
        if (ent[i].name == nullptr) {
            fail(SDTS_E_NONAME);
            return -1;
        }
        if (ent[i].par == nullptr || *ent[i].par == '\0') {
            fail(SDTS_E_NOTEXT);
            return -1;
        }
    }
    const bool dict = db->sysdic != nullptr;
    if (dict && sdts_sys_begin(db) != 0) return -1;
    for (int32_t i = 0; i < count; i++) {
        ent[i].cid = create_col(db, ent[i].name, 0, ent[i].par);
        if (ent[i].cid >= 0) continue;
        // Nothing of a failed batch stays: the columns made so far go with
        // their dictionary records. Freeing records no error.
        for (int32_t j = 0; j < i; j++) {
            sdtscol_t *c = db->cols[ent[j].cid];
            if (c != nullptr) remove_col(db, c);
            ent[j].cid = -1;
        }
        // The rollback clears the error record: the column's error stays.
        if (dict) sdts::keeping_failure(true, [db] { return sdts_sys_rollback(db); });
        return -1;
    }
    if (dict && sdts_sys_commit(db) != 0) {
        for (int32_t j = 0; j < count; j++) {
            sdtscol_t *c = db->cols[ent[j].cid];
            if (c != nullptr) remove_col(db, c);
            ent[j].cid = -1;
        }
        return -1;
    }
    return 0;
}

int sdts_create_col_bat(sdtsdb_t *db, sdtscolbat_t *ent, int32_t count)
{
    enter();
    return leave(sdts_create_col_bat_int(db, ent, count), -1);
}

int sdts_drop_col_int(sdtsdb_t *db, const char *name)
{
    if (key_cid(db, name) < 0) return -1;
    sdtscol_t *c = lookup(db, name);
    // A window callback of this column, running on this thread, would have
    // the column and its windows freed under it and under the insert.
    if (c != nullptr && eci_rt_wdim_held(c)) {
        fail(SDTS_E_WIN_REENTER);
        return -1;
    }
    if (db->sysdic != nullptr && sdts_sys_drop_col(db, c) != 0) return -1;
    remove_col(db, c);
    return 0;
}

int sdts_drop_col(sdtsdb_t *db, const char *name)
{
    enter();
    return leave(sdts_drop_col_int(db, name), -1);
}

int sdts_activate_col_int(sdtsdb_t *db, const char *name, int flag)
{
    if (key_cid(db, name) < 0) return -1;
    return activate_real(db, lookup(db, name), flag, true);
}

int sdts_activate_col(sdtsdb_t *db, const char *name, int flag)
{
    enter();
    return leave(sdts_activate_col_int(db, name, flag), -1);
}

int sdts_change_col_par_int(sdtsdb_t *db, const char *name, const char *par)
{
    return change_par(db, name, par);
}

int sdts_change_col(sdtsdb_t *db, const char *name, const char *par)
{
    enter();
    return leave(change_par(db, name, par), -1);
}

int sdts_get_col_int(sdtsdb_t *db, const char *name) { return key_cid(db, name); }

int sdts_get_col(sdtsdb_t *db, const char *name)
{
    enter();
    return leave(key_cid(db, name), -1);
}

int sdts_get_col_sid_int(sdtsdb_t *db, const char *name)
{
    int32_t n = key_cid(db, name);
    return n < 0 ? -1 : db->cols[n]->sid;
}

int sdts_get_col_sid(sdtsdb_t *db, const char *name)
{
    enter();
    return sdts_get_col_sid_int(db, name);
}

int sdts_is_exists_col(sdtsdb_t *db, const char *name, int32_t *cid)
{
    if (db == nullptr || db->magic != SDTS_DB_MAGIC || name == nullptr) return 0;
    uint8_t key[kKeyTextMax + 1];
    if (db->key_size == 0 && strlen(name) >= (size_t)kKeyTextMax) return 0;
    key_of_name(db, name, key);
    int32_t n = find_key(db, key);
    if (n == 0) return 0;
    if (cid != nullptr) *cid = n;
    return 1;
}

int sdts_is_exists_cid(sdtsdb_t *db, int32_t cid)
{
    return db != nullptr && db->magic == SDTS_DB_MAGIC && db->cols != nullptr && cid >= 1 && cid <= db->col_max &&
           db->cols[cid] != nullptr;
}

sdtscol_t *sdts_get_icol(sdtsdb_t *db, int32_t cid)
{
    if (!sdts_db_check(db)) return nullptr;
    return col_of(db, cid);
}

sdtscol_t *sdts_get_active_icol_int(sdtsdb_t *db, const char *name)
{
    if (name == nullptr) {
        fail(SDTS_E_NONAME);
        return nullptr;
    }
    sdtscol_t *c = lookup(db, name, true);
    return c != nullptr && (c->state & SDTS_CS_ACTIVE) != 0 ? c : nullptr;
}

sdtscol_t *sdts_get_icol_name_int(sdtsdb_t *db, const char *name)
{
    if (name == nullptr) {
        fail(SDTS_E_NONAME);
        return nullptr;
    }
    return lookup(db, name);
}

int sdts_get_col_all_int(sdtsdb_t *db, sdtscol_t ***out)
{
    *out = nullptr;
    int32_t n = 0;
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++) n += sdts_col_is_active(db->cols[i]);
    if (n == 0) return 0;
    sdtscol_t **a = (sdtscol_t **)zalloc(sizeof(*a) * (uint64_t)n);
    if (a == nullptr) return -1;
    int32_t k = 0;
    for (int32_t i = 1; i <= db->col_max; i++)
        if (sdts_col_is_active(db->cols[i])) a[k++] = db->cols[i];
    *out = a;
    return n;
}

int sdts_get_col_par(sdtsdb_t *db, int32_t cid, char *buf, int32_t size)
{
    if (!sdts_db_check(db)) return -1;
    sdtscol_t *c = col_of(db, cid);
    return c != nullptr ? sdts_col_write_par(c, buf, size) : -1;
}

} // extern "C"
