/*
 * mwi_search.cpp - finding keys in a memory window: the key comparison,
 * entry offsets of a page, the ordinal walk over the ring and the search,
 * which asks the newest and the oldest entry first because most lookups
 * concern recent data, and only then searches the ring pages by their
 * first keys and the chosen page by its entries.
 */
#include "mwi_int.h"

extern "C" int eci_mw_cmp_key(const ecimw_t *mw, const void *a, const void *b, int *result)
{
    if (eci_dt_cmp(mw->mw_set.ms_lang, mw->mw_set.ms_ktype, a, ECIDT_FORM_MEM, b, ECIDT_FORM_MEM,
                   result) != 0)
        return mwi_err(ECI_MW_E_CMP, "key comparison failed.");
    return 0;
}

extern "C" int eci_mw_set_var_iarr(const ecimw_t *mw, const uint8_t *page, uint16_t *iarr)
{
    uint32_t n;
    memcpy(&n, page + 12, 4);
    if (n > ECI_MW_PAGE_ENTRIES) return mwi_err(ECI_MW_E_PAGEFULL, "page entry table full.");
    int32_t off = ECI_MW_PAGE_HDR;
    const int32_t min = mw->mw_set.ms_ksize + 2;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t l;
        memcpy(&l, page + off, 2);
        if (l < min || off + l > mw->mw_set.ms_pgsize)
            return mwi_err(ECI_MW_E_PAGEFULL, "page entries do not add up.");
        iarr[i] = (uint16_t)off;
        off += l;
    }
    return (int)n;
}

extern "C" int32_t eci_mw_copy_dat(const ecimw_t *mw, const uint8_t *page, int32_t off, void *key,
                                   void *val)
{
    const int32_t ks = mw->mw_set.ms_ksize;
    if (mw->mw_set.ms_mode == 5) {
        uint16_t l;
        memcpy(&l, page + off, 2);
        const int32_t len = (int32_t)l - ks - 2;
        memcpy(key, page + off + 2, (size_t)ks);
        memcpy(val, page + off + 2 + ks, (size_t)len);
        return len;
    }
    const int32_t len = mw->mw_set.ms_vlen;
    memcpy(val, page + off, (size_t)len);
    memcpy(key, page + off + len, (size_t)ks);
    return len;
}

int32_t mwi_entry_off(const ecimw_t *mw, int32_t ring, int32_t idx, mwi_layout_t *lay)
{
    if (mw->mw_set.ms_mode != 5) return ECI_MW_PAGE_HDR + idx * mwi_esize(mw, mw->mw_set.ms_vlen);
    const uint64_t ord = mw->mw_pord[ring];
    /* The newest page grows while it is laid out: its entries are laid
     * out again once idx reaches past what was seen. */
    if (lay->ring != ring || lay->ord != ord || idx >= lay->n) {
        const int n = eci_mw_set_var_iarr(mw, mwi_page(mw, ring), lay->off);
        if (n < 0) return -1;
        lay->ring = ring;
        lay->ord = ord;
        lay->n = n;
    }
    return idx < lay->n ? lay->off[idx] : -1;
}

void mwi_locate(const ecimw_t *mw, uint64_t ord, int32_t *ring, int32_t *idx)
{
    /* Ring pages hold consecutive ordinals from the oldest page on. */
    int32_t lo = 0, hi = mw->mw_used - 1;
    while (lo < hi) {
        const int32_t mid = (lo + hi + 1) / 2;
        if (mw->mw_pord[(mw->mw_oldest + mid) % mw->mw_ring] <= ord)
            lo = mid;
        else
            hi = mid - 1;
    }
    *ring = (mw->mw_oldest + lo) % mw->mw_ring;
    *idx = (int32_t)(ord - mw->mw_pord[*ring]);
}

const uint8_t *mwi_key_at(const ecimw_t *mw, uint64_t ord, mwi_layout_t *lay)
{
    int32_t ring, idx;
    mwi_locate(mw, ord, &ring, &idx);
    const int32_t off = mwi_entry_off(mw, ring, idx, lay);
    if (off < 0) return nullptr;
    const uint8_t *e = mwi_page(mw, ring) + off;
    return mw->mw_set.ms_mode == 5 ? e + 2 : e + mw->mw_set.ms_vlen;
}

namespace {

/* key against the entry at ordinal ord: 1 when the entry lies before the
 * bound (below key, or equal to it for an upper bound), 0 when not, -1. */
int before_bound(const ecimw_t *mw, const void *key, uint64_t ord, int upper, mwi_layout_t *lay)
{
    const uint8_t *k = mwi_key_at(mw, ord, lay);
    int c;
    if (k == nullptr || eci_mw_cmp_key(mw, k, key, &c) != 0) return -1;
    return c < 0 || (upper && c == 0) ? 1 : 0;
}

}  // namespace

int64_t mwi_bound(const ecimw_t *mw, const void *key, int upper)
{
    if (mw->mw_total == 0) return (int64_t)mw->mw_nextord;
    int c;
    if (eci_mw_cmp_key(mw, key, mw->mw_lastkey, &c) != 0) return -1;
    if (c > 0 || (upper && c == 0)) return (int64_t)mw->mw_nextord;
    mwi_layout_t lay;
    lay.ring = -1;
    const uint64_t first = mwi_oldest_ord(mw);
    int b = before_bound(mw, key, first, upper, &lay);
    if (b <= 0) return b < 0 ? -1 : (int64_t)first;
    /* The last page (in ring order) whose first entry lies before the
     * bound; the oldest page's does. */
    int32_t lo = 0, hi = mw->mw_used - 1;
    while (lo < hi) {
        const int32_t mid = (lo + hi + 1) / 2;
        const int32_t ring = (mw->mw_oldest + mid) % mw->mw_ring;
        if (mwi_count(mw, ring) == 0) {
            hi = mid - 1;
            continue;
        }
        b = before_bound(mw, key, mw->mw_pord[ring], upper, &lay);
        if (b < 0) return -1;
        if (b)
            lo = mid;
        else
            hi = mid - 1;
    }
    const int32_t ring = (mw->mw_oldest + lo) % mw->mw_ring;
    /* Then the first entry of that page not before the bound; past its
     * last entry the bound is the next page's first ordinal. */
    int32_t elo = 1, ehi = mwi_count(mw, ring);
    while (elo < ehi) {
        const int32_t mid = (elo + ehi) / 2;
        b = before_bound(mw, key, mw->mw_pord[ring] + (uint64_t)mid, upper, &lay);
        if (b < 0) return -1;
        if (b)
            elo = mid + 1;
        else
            ehi = mid;
    }
    return (int64_t)(mw->mw_pord[ring] + (uint64_t)elo);
}

extern "C" int eci_mw_search(ecimw_t *mw, const void *key, ecimwpos_t *pos)
{
    if (mw == nullptr || key == nullptr || pos == nullptr)
        return mwi_err(ECI_MW_E_ARG, "search without window, key or result place.");
    if (eci_mutex_lock(mw->mw_mutex) != 0) return -1;
    int rc = 0;
    pos->mp_page = pos->mp_entry = pos->mp_where = 0;
    if (mw->mw_total > 0) {
        const int64_t at = mwi_bound(mw, key, 0);
        if (at < 0) {
            rc = -1;
        } else if ((uint64_t)at == mw->mw_nextord) {
            pos->mp_where = 1;
            pos->mp_page = mw->mw_newest;
            pos->mp_entry = mwi_count(mw, mw->mw_newest) + 1;
        } else {
            int32_t ring, idx;
            mwi_locate(mw, (uint64_t)at, &ring, &idx);
            pos->mp_page = ring;
            pos->mp_entry = idx + 1;
            mwi_layout_t lay;
            lay.ring = -1;
            int c;
            const uint8_t *k = mwi_key_at(mw, (uint64_t)at, &lay);
            if (k == nullptr || eci_mw_cmp_key(mw, k, key, &c) != 0)
                rc = -1;
            else if (c == 0)
                rc = 1;
            else if ((uint64_t)at == mwi_oldest_ord(mw))
                pos->mp_where = -1;
        }
    }
    eci_mutex_unlock(mw->mw_mutex);
    return rc;
}
