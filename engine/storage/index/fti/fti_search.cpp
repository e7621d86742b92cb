/*
 * fti_search.cpp - the phrase search both full-text kinds run, and the
 * walk of its result list.
 *
 * The search text is cut into consecutive n-grams that do not overlap.
 * Each n-gram's list holds (did, position of that n-gram); the list
 * gathered so far holds (did, position of the previous n-gram), so adding
 * the distance between the two n-grams to its positions and intersecting
 * by did and position keeps exactly the records where both follow each
 * other. A position the distance would carry past its width cannot match
 * any stored one: such entries are dropped instead of wrapping onto a
 * small position.
 */
#include <string.h>

#include "eci_code.h"
#include "eci_mem.h"
#include "fti_int.h"

namespace {

uint64_t get_u(const uint8_t *p, int w)
{
    switch (w) {
    case 1: return *p;
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
}

void put_u(uint8_t *p, int w, uint64_t v)
{
    switch (w) {
    case 1: *p = (uint8_t)v; break;
    case 2: { uint16_t x = (uint16_t)v; memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); break; }
    default: memcpy(p, &v, 8); break;
    }
}

uint64_t width_max(int w) { return w >= 8 ? UINT64_MAX : (UINT64_C(1) << (8 * w)) - 1; }

/* Adds d to every position of list, dropping entries carried past the
 * width; the order by (did, position) stays. */
void shift_positions(ecirlst_t *list, uint64_t d)
{
    const int iw = list->id_width, sw = list->sub_width;
    const uint64_t max = width_max(sw);
    int32_t j = 0;
    for (int32_t i = 0; i < list->count; i++) {
        const uint64_t p = get_u(list->subs + (size_t)i * sw, sw);
        if (p > max - d) continue;
        if (j != i) memcpy(list->ids + (size_t)j * iw, list->ids + (size_t)i * iw, (size_t)iw);
        put_u(list->subs + (size_t)j * sw, sw, p + d);
        j++;
    }
    list->count = j;
}

/* Sorts list; an interrupted sort records 145106. */
int sort_list(ecirlst_t *list, const int32_t *intr)
{
    if (eci_rlst_sort(list) == 0) return 0;
    if (intr != nullptr && __atomic_load_n(intr, __ATOMIC_ACQUIRE) != 0)
        return fti_err(ECI_FT_E_INTR, "search interrupted.");
    return -1;
}

}  // namespace

int fti_check_intr(const int32_t *intr)
{
    if (intr != nullptr && __atomic_load_n(intr, __ATOMIC_ACQUIRE) != 0)
        return fti_err(ECI_FT_E_INTR, "search interrupted.");
    return 0;
}

void fti_filter_columns(ecirlst_t *list, const int16_t *cols)
{
    uint32_t mask = 0xFFFF;
    if (cols != nullptr) {
        mask = 0;
        for (int i = 0; cols[i] >= 0; i++)
            if (cols[i] < ECI_FT_MAX_COLS) mask |= 1u << cols[i];
    }
    const int iw = list->id_width, sw = list->sub_width;
    int32_t j = 0;
    for (int32_t i = 0; i < list->count; i++) {
        const uint64_t p = get_u(list->subs + (size_t)i * sw, sw);
        if (!(mask & (1u << (p & 15)))) continue;
        if (j != i) memcpy(list->ids + (size_t)j * iw, list->ids + (size_t)i * iw, (size_t)iw);
        put_u(list->subs + (size_t)j * sw, sw, p >> 4);
        j++;
    }
    list->count = j;
    list->flags &= (uint16_t)~ECI_RLST_SORTED;
}

namespace {

/* The records with an n-gram beginning with the len characters of text. */
int prefix(const ecicodefn_t *fn, const char *text, int len, char *key, fti_collect_fn collect,
           void *ctx, int32_t *intr, ecirlst_t **result)
{
    fn->strncpy(key, text, len);
    ecirlst_t *list = nullptr;
    if (collect(ctx, key, 1, &list) != 0) return -1;
    if (list == nullptr) return 0;
    if (sort_list(list, intr) != 0 || fti_check_intr(intr) != 0) {
        eci_rlst_free(list);
        return -1;
    }
    *result = list;
    return 0;
}

/* The phrase of len characters (at: where each starts), len >= n. */
int phrase(const ecicodefn_t *fn, const char *const *at, int len, int n, char *key,
           fti_collect_fn collect, void *ctx, int32_t *intr, ecirlst_t **result)
{
    ecirlst_t *acc = nullptr;
    const int full = len / n, rest = len % n;
    for (int i = 0; i < full + (rest > 0 ? 1 : 0); i++) {
        /* The short remainder is searched as the full n-gram that ends at
         * the text's end, rest characters after the one before. */
        const int start = i < full ? i * n : len - n;
        const int dist = i < full ? n : rest;
        fn->strncpy(key, at[start], n);
        ecirlst_t *list = nullptr;
        if (collect(ctx, key, 0, &list) != 0) {
            eci_rlst_free(acc);
            return -1;
        }
        if (list == nullptr) {
            eci_rlst_free(acc);
            return fti_check_intr(intr);
        }
        if (sort_list(list, intr) != 0) {
            eci_rlst_free(list);
            eci_rlst_free(acc);
            return -1;
        }
        if (acc == nullptr) {
            acc = list;
        } else {
            shift_positions(acc, (uint64_t)dist);
            /* Both lists carry positions: an empty result is no match. */
            acc = eci_rlst_and(acc, list);
            if (acc == nullptr) return fti_check_intr(intr);
        }
        if (fti_check_intr(intr) != 0) {
            eci_rlst_free(acc);
            return -1;
        }
    }
    *result = acc;
    return 0;
}

}  // namespace

int fti_phrase(int lang, int n, const char *text, fti_collect_fn collect, void *ctx,
               int32_t *intr, ecirlst_t **result)
{
    *result = nullptr;
    if (fti_check_intr(intr) != 0) return -1;
    if (lang < 0 || lang >= ECILANG_COUNT || n < 1 || text == nullptr)
        return fti_err(ECI_FT_E_UNSUPPORTED, "search without a text or an encoding.");
    const ecicodefn_t *fn = eci_g_code_fn[lang];
    const int len = fn->strlen(text);
    if (len <= 0) return 0;
    /* Where each character of the text starts, then room for an n-gram of
     * n characters with its terminator: 4 bytes a character at most, and
     * 2 for the terminator. */
    const char **at = static_cast<const char **>(
        eci_g_memdrv.mem_malloc(sizeof(char *) * (uint64_t)len + (uint64_t)n * 4 + 4));
    if (at == nullptr) return fti_err(ECI_FT_E_NOMEM, "no memory for a search text.");
    char *key = reinterpret_cast<char *>(at + len);
    int k = 0;
    for (const char *p = text; k < len && p != nullptr && !fn->chrchk(p, ECICHR_END); p = fn->strinc(p))
        at[k++] = p;
    const int rc = k < n ? (k == 0 ? 0 : prefix(fn, text, k, key, collect, ctx, intr, result))
                         : phrase(fn, at, k, n, key, collect, ctx, intr, result);
    eci_g_memdrv.mem_free(at);
    return rc;
}

/* ---- The result walk ---------------------------------------------------- */

void fti_res_set(ecifres_t *r, ecirlst_t *list)
{
    fti_res_clear(r);
    r->fr_list = list;
    r->fr_state = -1;
    r->fr_cur = -1;
    r->fr_dir = 0;
}

int fti_res_take(ecifres_t *r, ecirlst_t *list, int unique_flag)
{
    if (list == nullptr || list->count <= 0) {
        eci_rlst_free(list);
        return 0;
    }
    if (eci_rlst_unique_myself(list, unique_flag) != 0) {
        eci_rlst_free(list);
        return -1;
    }
    fti_res_set(r, list);
    return 0;
}

void fti_res_clear(ecifres_t *r)
{
    eci_rlst_free(r->fr_list);
    r->fr_list = nullptr;
    r->fr_state = -1;
    r->fr_cur = -1;
}

int fti_res_fetch(ecifres_t *r)
{
    if (r->fr_list == nullptr || r->fr_list->count == 0) return 0;
    if (r->fr_dir == 0) {
        if (r->fr_state <= 0) r->fr_state++;
    } else if (r->fr_state >= 0) {
        r->fr_state--;
    }
    return r->fr_state == 0 ? 1 : 0;
}

int fti_res_getdid(ecifres_t *r, void *did, int32_t *len)
{
    const ecirlst_t *l = r->fr_list;
    if (l == nullptr) return 0;
    if (r->fr_dir == 0) {
        if (r->fr_cur >= l->count) return 0;
        if (++r->fr_cur >= l->count) return 0;
    } else if (r->fr_dir == 1) {
        if (r->fr_cur < 0) return 0;
        if (--r->fr_cur < 0) return 0;
        if (r->fr_cur >= l->count) r->fr_cur = l->count - 1;
    } else if (r->fr_cur < 0 || r->fr_cur >= l->count) {
        return 0;
    }
    *static_cast<void **>(did) = l->ids + (size_t)r->fr_cur * l->id_width;
    *len = l->id_width;
    return 1;
}

int fti_res_fetch_offset(ecifres_t *r, int type)
{
    if (r->fr_list == nullptr || r->fr_list->count == 0) return 1;
    if (type == 2) {
        r->fr_state = -1;
        r->fr_cur = -1;
        r->fr_dir = 0;
    } else if (type == 3) {
        r->fr_cur = r->fr_list->count;
        r->fr_state = 1;
        r->fr_dir = 1;
    }
    return 1;
}

int fti_res_getcnt(const ecifres_t *r, int64_t *count)
{
    *count = r->fr_list != nullptr ? r->fr_list->count : 0;
    return 0;
}

int fti_res_setdir(ecifres_t *r, int direction)
{
    r->fr_dir = direction;
    return 0;
}

int fti_res_intr(ecifres_t *r)
{
    __atomic_store_n(&r->fr_intr, 1, __ATOMIC_RELEASE);
    return 0;
}

int fti_cur_intr(void *cstate) { return fti_res_intr(static_cast<ecifres_t *>(cstate)); }
int fti_cur_fetch(void *cstate) { return fti_res_fetch(static_cast<ecifres_t *>(cstate)); }
int fti_cur_fetch_offset(void *cstate, int type)
{
    return fti_res_fetch_offset(static_cast<ecifres_t *>(cstate), type);
}
int fti_cur_getdid(void *cstate, void *did, int32_t *len)
{
    return fti_res_getdid(static_cast<ecifres_t *>(cstate), did, len);
}
int fti_cur_getcnt(void *cstate, int64_t *count)
{
    return fti_res_getcnt(static_cast<ecifres_t *>(cstate), count);
}
int fti_cur_setdir(void *cstate, int direction)
{
    return fti_res_setdir(static_cast<ecifres_t *>(cstate), direction);
}
