/*
 * ft2i.cpp - the posting-list full-text index (kind 6): a multi-value
 * index whose values are posting lists (eci_ft.h) written by the index's
 * user. It adds to the multi-value index only the phrase search over the
 * stored posting lists, the matches of one did (eci_ft2_cur_get_did) and
 * a CSV import that reads, splits and counts but stores nothing.
 */
#include <stdlib.h>
#include <string.h>

#include "eci_code.h"
#include "eci_mem.h"
#include "eci_mt.h"
#include "eci_pkval.h"
#include "eci_str.h"
#include "fti_int.h"
#include "mti_int.h"

namespace {

/* A kind-6 cursor: the multi-value cursor the posting lists are read
 * through, and the result. */
struct Ft2Cur {
    ecifres_t res; /* first: the shared result slots read it there */
    ecimt_t *mt;
    void *mc;
    int32_t poswidth;
};

Ft2Cur *f2_of(void *cstate) { return static_cast<Ft2Cur *>(cstate); }

int damaged(const char *msg) { return fti_err(ECI_BT_E_DAMAGED, msg); }

/* One varint of the bytes [*p, end): false when it runs past end. */
bool get_varint(const uint8_t **p, const uint8_t *end, uint64_t *v)
{
    const size_t avail = (size_t)(end - *p);
    if (avail == 0) return false;
    uint8_t pad[9] = {0};
    const uint8_t *src = *p;
    /* The reader takes up to 9 bytes: a tail shorter than that is read
     * from a zero-padded copy, whose zero byte ends any number. */
    if (avail < sizeof pad) {
        memcpy(pad, *p, avail);
        src = pad;
    }
    const int n = eci_get_comp_varint(src, v);
    if (n <= 0 || (size_t)n > avail) return false;
    *p += n;
    return true;
}

/* Appends the posting list value[0 .. len) to *list, made on the first
 * call with the list's count as capacity. */
int append_postings(Ft2Cur *c, const uint8_t *value, int32_t len, ecirlst_t **list)
{
    if (len <= 0) return 0;
    const uint8_t *p = value, *end = value + len;
    uint64_t count;
    if (!get_varint(&p, end, &count)) return damaged("posting list count runs past its value.");
    /* Every pair takes two bytes at least: a count the value cannot hold
     * is damage, and must not size an allocation. */
    if (count > (uint64_t)(end - p) / 2) return damaged("posting list count beyond its value.");
    if (count == 0) return 0;
    const uint64_t pmax = c->poswidth == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (*list == nullptr) {
        *list = eci_rlst_alloc(nullptr, 4, c->poswidth, (int)count, 4096, 0, nullptr, nullptr,
                               nullptr, &c->res.fr_intr);
        if (*list == nullptr) return -1;
    }
    uint8_t rid[8];
    for (uint64_t i = 0; i < count; i++) {
        uint64_t did, pos;
        if (!get_varint(&p, end, &did) || !get_varint(&p, end, &pos))
            return damaged("posting list pair runs past its value.");
        if (did > 0xFFFFFFFFu || pos > pmax) return damaged("posting list number wider than its field.");
        const uint32_t d32 = (uint32_t)did;
        memcpy(rid, &d32, 4);
        if (c->poswidth == 2) {
            const uint16_t v = (uint16_t)pos;
            memcpy(rid + 4, &v, 2);
        } else {
            const uint32_t v = (uint32_t)pos;
            memcpy(rid + 4, &v, 4);
        }
        if (eci_rlst_insert(*list, rid) != 0) return -1;
    }
    return 0;
}

int collect(void *ctx, const char *key, int prefix, ecirlst_t **out)
{
    Ft2Cur *c = static_cast<Ft2Cur *>(ctx);
    *out = nullptr;
    const void *first[] = {key, nullptr};
    if (mt_idx_cur_open(c->mc, prefix ? ECI_BT_S_PREFIX : ECI_BT_S_EQ, first, nullptr, nullptr) != 0 ||
        mt_idx_cur_setdir(c->mc, ECI_BT_FORWARD) != 0)
        return -1;
    for (;;) {
        const int f = mt_idx_cur_fetch(c->mc);
        if (f < 0) break;
        if (f == 0) return 0;
        void *value;
        int32_t len;
        const int g = mt_idx_cur_getdid(c->mc, &value, &len);
        if (g < 0) break;
        if (g == 1 && append_postings(c, static_cast<const uint8_t *>(value), len, out) != 0) break;
        if (fti_check_intr(&c->res.fr_intr) != 0) break;
    }
    eci_rlst_free(*out);
    *out = nullptr;
    return -1;
}

void *ft2_idx_cur_prepare(void *state, int level)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) {
        fti_err(ECI_BT_E_MISSING, "cursor without an index.");
        return nullptr;
    }
    Ft2Cur *c = static_cast<Ft2Cur *>(eci_g_memdrv.mem_malloc(sizeof(Ft2Cur)));
    if (c == nullptr) {
        fti_err(ECI_FT_E_NOMEM, "no memory for a cursor.");
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->mt = mt;
    c->res.fr_state = c->res.fr_cur = -1;
    c->mc = mt_idx_cur_prepare(state, level);
    if (c->mc == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

int ft2_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *, void *)
{
    Ft2Cur *c = f2_of(cstate);
    if (c == nullptr) return fti_err(ECI_BT_E_MISSING, "search without a cursor.");
    fti_res_clear(&c->res);
    if (mode == ECI_BT_S_ALL) return fti_err(ECI_FT_E_ALL, "no search over all entries here.");
    const uint32_t *kp = c->mt->mt_desc.id_kparm;
    const uint32_t n = kp[0], pw = kp[2];
    /* Settings no writer could have meant would size the n-gram buffer or
     * read positions at a width the lists do not have. */
    if (n < 1 || n > 16 || (pw != 2 && pw != 4))
        return damaged("n-gram length or position width of the index out of range.");
    c->poswidth = (int32_t)pw;
    const char *text = first != nullptr ? static_cast<const char *>(first[0]) : nullptr;
    if (text == nullptr) return fti_err(ECI_BT_E_MISSING, "search without a text.");
    ecirlst_t *list = nullptr;
    if (fti_phrase(c->mt->mt_bt->bt_lang, (int)n, text, collect, c, &c->res.fr_intr, &list) != 0)
        return -1;
    /* The ids before the unique step stay, with their positions, for
     * eci_ft2_cur_get_did. */
    return fti_res_take(&c->res, list, 1);
}

void ft2_idx_cur_close(void *cstate)
{
    Ft2Cur *c = f2_of(cstate);
    if (c == nullptr) return;
    fti_res_clear(&c->res);
    mt_idx_cur_close(c->mc);
    eci_g_memdrv.mem_free(c);
}


int unsupported_level(void *, int) { return fti_err(ECI_FT_E_UNSUPPORTED, "not supported by full text 2."); }
int unsupported_sfn(void *, eciidx_sfn_t, eciidx_cfn_t)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "not supported by full text 2.");
}
int unsupported_del(void *, const void *const *, const void *)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "not supported by full text 2.");
}
int unsupported_ids(void *, const void *, int32_t)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "not supported by full text 2.");
}
int unsupported_upd(void *, const void *const *, const void *, int32_t)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "not supported by full text 2.");
}
int unsupported_key(void *, void *, int32_t, int)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "a full-text cursor hands out no key.");
}

/* Reads the rows, cuts each cell into n-grams of 2 characters and counts
 * the lines; nothing is stored. */
int ft2_idx_csvimpt(void *state, ecicsv_t *csv, const void *opts)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr || csv == nullptr) return fti_err(ECI_BT_E_MISSING, "import without an index or file.");
    int32_t lsz = 4096;
    int auto_did = 0;
    const char *text = static_cast<const char *>(opts);
    ecipkval_t *kv = text != nullptr && text[0] != '\0' ? eci_pkval_create(text) : nullptr;
    if (kv != nullptr) {
        const char *v = eci_pkval_search(kv, "AUTO_DID");
        if (v != nullptr && (v[0] == 'T' || v[0] == 't')) auto_did = 1;
        v = eci_pkval_search(kv, "MAX_LSZ");
        if (v != nullptr && atoi(v) > 0) lsz = atoi(v);
        eci_pkval_destroy(kv);
    }
    (void)auto_did;
    const int lang = mt->mt_bt->bt_lang;
    const ecicodefn_t *fn = eci_g_code_fn[lang];
    char *line = static_cast<char *>(eci_g_memdrv.mem_malloc((uint64_t)lsz + 4));
    if (line == nullptr) return fti_err(ECI_FT_E_NOMEM, "no memory for a line.");
    int64_t lines = 0, grams = 0;
    char gram[4 * 2 + 4];
    for (int32_t r = 0; r < csv->rows; r++) {
        lines++;
        for (int32_t k = 0; k < csv->cols; k++) {
            const char *cell = csv->cells[(size_t)r * (size_t)csv->cols + (size_t)k];
            if (cell == nullptr) continue;
            /* Whole characters that fit the line buffer. */
            int32_t used = 0;
            const char *p = cell;
            while (p != nullptr && !fn->chrchk(p, ECICHR_END)) {
                const char *q = fn->strinc(p);
                const int32_t w = q != nullptr ? (int32_t)(q - p) : 0;
                if (w <= 0 || used + w > lsz) break;
                memcpy(line + used, p, (size_t)w);
                used += w;
                p = q;
            }
            memset(line + used, 0, 4);
            int count = 0;
            for (const char *g = eci_str_ngram_inc(lang, 2, line, &count, gram); count > 0 && g != nullptr;
                 g = eci_str_ngram_inc(lang, 2, g, &count, gram))
                grams++;
        }
    }
    eci_g_memdrv.mem_free(line);
    (void)lines;
    (void)grams;
    return 0;
}

Ft2Cur *ft2_cursor_of(eciidxcur_t *cur)
{
    if (cur == nullptr || cur->ic_idx == nullptr || cur->ic_state == nullptr ||
        cur->ic_idx->ix_desc.id_kind != ECIIDX_KIND_FT2)
        return nullptr;
    return f2_of(cur->ic_state);
}

}  // namespace

extern "C" int eci_ft2_cur_get_did(eciidxcur_t *cur, uint32_t *did, int32_t *count,
                                   const void **positions)
{
    Ft2Cur *c = ft2_cursor_of(cur);
    const ecirlst_t *l = c != nullptr ? c->res.fr_list : nullptr;
    if (l == nullptr || l->saved == nullptr || did == nullptr || count == nullptr ||
        positions == nullptr)
        return fti_err(ECI_FT_E_NORESULT, "no full-text 2 result to read.");
    const int32_t at = c->res.fr_cur;
    if (at < 0 || at >= l->count) return fti_err(ECI_FT_E_NORESULT, "no current entry.");
    uint32_t d;
    memcpy(&d, l->ids + (size_t)at * 4, 4);
    /* The saved ids are sorted: the did's matches are one run of them. */
    int32_t lo = 0, hi = l->saved_count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        uint32_t m;
        memcpy(&m, l->saved + (size_t)mid * 4, 4);
        if (m < d)
            lo = mid + 1;
        else
            hi = mid;
    }
    int32_t end = lo;
    for (;; end++) {
        if (end >= l->saved_count) break;
        uint32_t m;
        memcpy(&m, l->saved + (size_t)end * 4, 4);
        if (m != d) break;
    }
    *did = d;
    *count = end - lo;
    *positions = l->subs + (size_t)lo * (size_t)l->sub_width;
    return 0;
}

namespace {

/* The multi-value index's table, with the slots that make the kind. */
constexpr eciidxdrv_t ft2_ops()
{
    eciidxdrv_t d = mt_idx_ops();
    /* export, import: the multi-value index's records, so that a
     * workspace holding the kind can be dumped */
    /* empty, set_sfn, delete, delete_ids, update: not supported */
    d.empty = unsupported_level;
    d.set_sfn = unsupported_sfn;
    d.delete_ = unsupported_del;
    d.delete_ids = unsupported_ids;
    d.update = unsupported_upd;
    /* cur_prepare .. cur_setdir: the phrase search over the posting lists */
    d.cur_prepare = ft2_idx_cur_prepare;
    d.cur_open = ft2_idx_cur_open;
    d.cur_close = ft2_idx_cur_close;
    d.cur_intr = fti_cur_intr;
    d.cur_fetch = fti_cur_fetch;
    d.cur_fetch_offset = fti_cur_fetch_offset;
    d.cur_getdid = fti_cur_getdid;
    d.cur_getcnt = fti_cur_getcnt;
    d.cur_getkey = unsupported_key;
    d.cur_setdir = fti_cur_setdir;
    /* get_count, delete_auto: none */
    d.get_count = nullptr;
    d.delete_auto = nullptr;
    /* csvimpt: reads and counts */
    d.csvimpt = ft2_idx_csvimpt;
    return d;
}

}  // namespace

extern "C" constinit const eciidxdrv_t eci_g_idx_ft2 = ft2_ops();
