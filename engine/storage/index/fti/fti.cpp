/*
 * fti.cpp - the full-text index (kind 1): its header page (eci_ft.h), the
 * n-gram entries every insert and delete writes into its B-tree, and the
 * driver slots, whose cursors run the phrase search of fti_search.cpp.
 */
#include <string.h>

#include "bti_int.h"
#include "eci_code.h"
#include "eci_mem.h"
#include "eci_stm.h"
#include "eci_str.h"
#include "fti_int.h"
#include "hbt_int.h"

static_assert(sizeof(ecifthdr_t) == 132, "full-text header page holds 132 bytes");

namespace {

/* Capacities of the collected lists: one n-gram, and a prefix. */
constexpr int kListCap = 100000;
constexpr int kPrefixCap = 400000;

ecift_t *ft_of(void *state) { return static_cast<ecift_t *>(state); }

/* A kind-1 cursor. */
struct FtCur {
    ecifres_t res; /* first: the shared result slots read it there */
    ecift_t *ft;
    ecibtcur_t *bt;
    const int16_t *cols; /* the option list of the open, valid during it */
};

FtCur *fc_of(void *cstate) { return static_cast<FtCur *>(cstate); }

int ft_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (stm == nullptr || desc == nullptr || stm->stm_par == nullptr)
        return fti_err(ECI_BT_E_MISSING, "create without storage or descriptor.");
    if (desc->id_keytype != ECIDT_TEXT) return fti_err(ECI_FT_E_KEYTYPE, "a full-text index needs key type 10.");
    if (desc->id_worda != 2 && desc->id_worda != 4)
        return fti_err(ECI_FT_E_POSWIDTH, "position width not 2 or 4.");
    if (desc->id_wordb > ECI_FT_MAX_COLS) return fti_err(ECI_FT_E_COLUMNS, "more than 16 text columns.");
    if (desc->id_wordb == 0) desc->id_wordb = 1;
    desc->id_keycols = desc->id_wordb;
    const eciwkspar_t *par = stm->stm_par;
    ecifthdr_t h;
    memset(&h, 0, sizeof h);
    h.fh_magic = ECI_FT_MAGIC;
    h.fh_ngram = (uint16_t)(par->wp_ftio_ngram >= 1 && par->wp_ftio_ngram <= 3 ? par->wp_ftio_ngram : 2);
    h.fh_group = (uint16_t)(par->wp_ftio_master >= 2 && par->wp_ftio_master <= 16 ? par->wp_ftio_master : 8);
    h.fh_ovfl = (uint16_t)(par->wp_ftio_ovfl >= 8 && par->wp_ftio_ovfl <= 32 ? par->wp_ftio_ovfl : 32);
    h.fh_poswidth = desc->id_worda;
    eciidxdesc_t *b = &h.fh_btdesc;
    b->id_kind = ECIIDX_KIND_BT;
    b->id_worda = h.fh_group;
    b->id_wordb = h.fh_ovfl;
    b->id_ridsize = (uint16_t)(desc->id_ridsize + desc->id_worda);
    b->id_keytype = ECIDT_VARCHAR;
    b->id_keysize = ECI_FT_KEY_CHARS;
    b->id_rlkind = desc->id_rlkind;
    b->id_keycols = 1;
    b->id_ridtype = desc->id_worda;
    memcpy(b->id_name, desc->id_name, sizeof b->id_name);
    return hbt_create(stm, desc, b, &h, sizeof h);
}

void *ft_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    ecift_t *ft = static_cast<ecift_t *>(
        hbt_open_state(stm, idx, sizeof(ecift_t), offsetof(ecift_t, ft_hdr), sizeof(ecifthdr_t)));
    if (ft == nullptr) return nullptr;
    ft->ft_cols = idx->ix_desc.id_keycols == 0 ? 1 : idx->ix_desc.id_keycols;
    ft->ft_didlen = idx->ix_desc.id_ridsize;
    const ecifthdr_t &h = ft->ft_hdr;
    if (h.fh_magic != ECI_FT_MAGIC) {
        fti_err(ECI_FT_E_MAGIC, "header page without the full-text magic.");
        hbt_discard(ft);
        return nullptr;
    }
    /* Widths that disagree with the tree's record ids would read dids and
     * positions from the wrong bytes. */
    const int dl = ft->ft_didlen;
    if ((h.fh_poswidth != 2 && h.fh_poswidth != 4) || h.fh_ngram < 1 || h.fh_ngram > 3 ||
        (dl != 1 && dl != 2 && dl != 4 && dl != 8) || ft->ft_cols > ECI_FT_MAX_COLS ||
        h.fh_btdesc.id_ridsize != ft->ft_didlen + h.fh_poswidth) {
        fti_err(ECI_BT_E_DAMAGED, "header page does not describe this index.");
        hbt_discard(ft);
        return nullptr;
    }
    return hbt_open_tree(ft, &ft->ft_hdr.fh_btdesc);
}

int ft_idx_set_sfn(void *state, eciidx_sfn_t sfn, eciidx_cfn_t cfn)
{
    ecift_t *ft = ft_of(state);
    if (ft == nullptr) return fti_err(ECI_BT_E_MISSING, "sort function without an index.");
    return eci_g_idx_bt.set_sfn(ft->ft_hb.hb_bt, sfn, cfn);
}

/* Inserts (delete 0) or deletes every n-gram entry of the column texts
 * for did. The first failure ends the call: the entries written before it
 * are undone by the transaction around the call. */
int change(ecift_t *ft, const void *const *keys, const void *did, int del)
{
    if (ft == nullptr || did == nullptr)
        return fti_err(del ? ECI_FT_E_UNSUPPORTED : ECI_BT_E_MISSING, "change without a record id.");
    int n = 0;
    if (keys != nullptr)
        while (keys[n] != nullptr) n++;
    if (n != ft->ft_cols) return fti_err(ECI_FT_E_TEXTS, "number of texts is not the column count.");
    const int lang = ft->ft_hb.hb_bt->bt_lang;
    const int pw = ft->ft_hdr.fh_poswidth;
    const uint64_t max = pw == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    const int ng = ft->ft_hdr.fh_ngram;
    uint8_t rid[8 + 4];
    memcpy(rid, did, (size_t)ft->ft_didlen);
    char key[4 * 3 + 4];
    uint64_t number = 1;
    for (int c = 0; c < n; c++) {
        const char *pos = static_cast<const char *>(keys[c]);
        int count = 0;
        for (pos = eci_str_ngram_inc(lang, ng, pos, &count, key); count > 0;
             pos = eci_str_ngram_inc(lang, ng, pos, &count, key)) {
            const uint64_t p = ft->ft_cols > 1 ? number * 16 + (uint64_t)c : number;
            if (p > max)
                return fti_err(ECI_FT_E_POSITION, "text too long for the position width.");
            if (pw == 2) {
                const uint16_t v = (uint16_t)p;
                memcpy(rid + ft->ft_didlen, &v, 2);
            } else {
                const uint32_t v = (uint32_t)p;
                memcpy(rid + ft->ft_didlen, &v, 4);
            }
            const int r = del ? eci_bt_delete(ft->ft_hb.hb_bt, key, rid) : eci_bt_insert(ft->ft_hb.hb_bt, key, rid, 0);
            if (r != 0) return -1;
            number++;
            if (pos == nullptr) break;
        }
        number += 2;
    }
    return 0;
}

int ft_idx_insert(void *state, const void *const *keys, const void *data, int32_t)
{
    return change(ft_of(state), keys, data, 0);
}

int ft_idx_delete(void *state, const void *const *keys, const void *data)
{
    return change(ft_of(state), keys, data, 1);
}

int ft_idx_delete_ids(void *state, const void *ids, int32_t count)
{
    ecift_t *ft = ft_of(state);
    if (ft == nullptr) return fti_err(ECI_BT_E_MISSING, "delete without an index.");
    return eci_bt_delete_ids(ft->ft_hb.hb_bt, ids, count, ft->ft_didlen, nullptr, nullptr);
}

int ft_idx_update(void *, const void *const *, const void *, int32_t)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "a full-text index has no update.");
}

void *ft_idx_cur_prepare(void *state, int)
{
    ecift_t *ft = ft_of(state);
    if (ft == nullptr) {
        fti_err(ECI_BT_E_MISSING, "cursor without an index.");
        return nullptr;
    }
    FtCur *c = static_cast<FtCur *>(eci_g_memdrv.mem_malloc(sizeof(FtCur)));
    if (c == nullptr) {
        fti_err(ECI_FT_E_NOMEM, "no memory for a cursor.");
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->ft = ft;
    c->res.fr_state = c->res.fr_cur = -1;
    c->bt = eci_bt_cur_prepare(ft->ft_hb.hb_bt);
    if (c->bt == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    /* List reads of the tree stop at the index cursor's interrupt. */
    c->bt->bc_intrp = &c->res.fr_intr;
    return c;
}

/* Collects the entries of one key (or prefix) into a new list. */
int collect(void *ctx, const char *key, int prefix, ecirlst_t **out)
{
    FtCur *c = static_cast<FtCur *>(ctx);
    ecift_t *ft = c->ft;
    *out = nullptr;
    const int r = eci_bt_search(ft->ft_hb.hb_bt, prefix ? ECI_BT_S_PREFIX : ECI_BT_S_EQ, key, nullptr, c->bt);
    if (r <= 0) return r;
    ecirlst_t *l = eci_rlst_alloc(nullptr, ft->ft_didlen, ft->ft_hdr.fh_poswidth,
                                  prefix ? kPrefixCap : kListCap, -1, 0, nullptr, nullptr, nullptr,
                                  &c->res.fr_intr);
    if (l == nullptr) return -1;
    if (eci_bt_getlst(ft->ft_hb.hb_bt, l, c->bt) != 0) {
        eci_rlst_free(l);
        /* A list read stopped by the interrupt reports it as such. */
        (void)fti_check_intr(&c->res.fr_intr);
        return -1;
    }
    if (ft->ft_cols > 1) fti_filter_columns(l, c->cols);
    if (l->count == 0) {
        eci_rlst_free(l);
        return 0;
    }
    *out = l;
    return 0;
}

int ft_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *,
                    void *opts)
{
    FtCur *c = fc_of(cstate);
    if (c == nullptr) return fti_err(ECI_BT_E_MISSING, "search without a cursor.");
    fti_res_clear(&c->res);
    ecift_t *ft = c->ft;
    ecirlst_t *list = nullptr;
    if (mode == ECI_BT_S_ALL) {
        if (fti_check_intr(&c->res.fr_intr) != 0) return -1;
        if (eci_bt_search(ft->ft_hb.hb_bt, ECI_BT_S_ALL, nullptr, nullptr, c->bt) < 0) return -1;
        list = eci_rlst_alloc(nullptr, ft->ft_didlen, ft->ft_hdr.fh_poswidth, 4096, 4096, 0,
                              nullptr, nullptr, nullptr, &c->res.fr_intr);
        if (list == nullptr) return -1;
        if (eci_bt_getlst(ft->ft_hb.hb_bt, list, c->bt) != 0 || eci_rlst_sort(list) != 0) {
            eci_rlst_free(list);
            (void)fti_check_intr(&c->res.fr_intr);
            return -1;
        }
    } else {
        const char *text = first != nullptr ? static_cast<const char *>(first[0]) : nullptr;
        if (text == nullptr) return fti_err(ECI_BT_E_MISSING, "search without a text.");
        c->cols = static_cast<const int16_t *>(opts);
        const int r = fti_phrase(ft->ft_hb.hb_bt->bt_lang, ft->ft_hdr.fh_ngram, text, collect, c,
                                 &c->res.fr_intr, &list);
        c->cols = nullptr;
        if (r != 0) return -1;
    }
    return fti_res_take(&c->res, list, 0);
}

void ft_idx_cur_close(void *cstate)
{
    FtCur *c = fc_of(cstate);
    if (c == nullptr) return;
    fti_res_clear(&c->res);
    eci_bt_cur_close(c->bt);
    eci_g_memdrv.mem_free(c);
}


int ft_idx_cur_getkey(void *, void *, int32_t, int)
{
    return fti_err(ECI_FT_E_UNSUPPORTED, "a full-text cursor hands out no key.");
}

void *ft_idx_desc_dup(void *state, int) { return hbt_dup(state, sizeof(ecift_t)); }

}  // namespace

extern "C" constinit const eciidxdrv_t eci_g_idx_ft = {
    /* create: checks, B-tree of n-grams, header page */
    .create = ft_idx_create,
    /* export, import: the B-tree's format */
    .export_ = hbt_export,
    .import_ = hbt_import,
    /* drop: B-tree, then the header page */
    .drop = hbt_drop,
    /* empty: the B-tree */
    .empty = hbt_empty,
    /* open: header read (magic), B-tree opened */
    .open = ft_idx_open,
    .close = hbt_close,
    /* set_sfn: the B-tree's sort function */
    .set_sfn = ft_idx_set_sfn,
    /* insert, delete: every n-gram of the column texts with did and position */
    .insert = ft_idx_insert,
    .delete_ = ft_idx_delete,
    /* delete_ids: every entry of the dids, without their texts */
    .delete_ids = ft_idx_delete_ids,
    /* update: not supported */
    .update = ft_idx_update,
    /* cur_prepare .. cur_setdir: the phrase search and its result list */
    .cur_prepare = ft_idx_cur_prepare,
    .cur_open = ft_idx_cur_open,
    .cur_close = ft_idx_cur_close,
    .cur_intr = fti_cur_intr,
    .cur_fetch = fti_cur_fetch,
    .cur_fetch_offset = fti_cur_fetch_offset,
    .cur_getdid = fti_cur_getdid,
    .cur_getcnt = fti_cur_getcnt,
    .cur_getkey = ft_idx_cur_getkey,
    .cur_setdir = fti_cur_setdir,
    /* desc_dup, desc_free: level copies with their own B-tree handle */
    .desc_dup = ft_idx_desc_dup,
    .desc_free = hbt_desc_free,
    /* get_count, delete_auto: none */
    .get_count = nullptr,
    .delete_auto = nullptr,
    /* debug: the B-tree's reports */
    .debug = hbt_debug,
    /* csvimpt: none */
    .csvimpt = nullptr,
    /* desc_commit: level L-1's B-tree handle updated in place */
    .desc_commit = hbt_desc_commit,
};
