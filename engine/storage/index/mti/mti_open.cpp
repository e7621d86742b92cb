/*
 * mti_open.cpp - the life of a multi-value index: create, open, close,
 * drop, empty, the copies made for transaction levels, the header page,
 * and the automatic deletion of the oldest keys with the callbacks that
 * free their rows and keep the record count.
 */
#include "eci_mem.h"
#include "mti_int.h"

namespace {

/* The B-tree's descriptor of an index descriptor: kind 0, ordered
 * record-list store, the mode's record ids, automatic key types kept as
 * their plain unsigned types, the name extended. */
void bt_desc_of(const eciidxdesc_t *d, eciidxdesc_t *b)
{
    // Everything not changed below is inherited, id_subkind among it: mt_idx_open compares that
    // field with the index's own to recognise the header page.
    memcpy(b, d, sizeof *b);
    b->id_kind = ECIIDX_KIND_BT;
    b->id_rlkind = 0;
    b->id_root = b->id_rlblock = b->id_cntblock = 0;
    switch (d->id_subkind) {
    // The caller's id_ridsize stays as the value length here; check_create has already held it to
    // 1 to ECI_MT_SHORT_MAX.
    case ECI_MT_MODE_FIXED:
        b->id_ridtype = (uint16_t)-1;
        break;
    case ECI_MT_MODE_SHORT:
        b->id_ridsize = ECI_MT_SHORT_MAX;
        b->id_ridtype = (uint16_t)-1;
        break;
    case ECI_MT_MODE_MIXED:
        // One byte more than the longest inline value, for the tag in front that tells a value
        // from a row number.
        b->id_ridsize = ECI_MT_INLINE_MAX + 1;
        b->id_ridtype = (uint16_t)-1;
        break;
    default:
        // In the row modes the record id is the bare 4-byte row number that mti_rid_row copies
        // out.
        b->id_ridsize = 4;
        b->id_ridtype = 0;
        break;
    }
    const int kind = ECIDT_KIND(d->id_keytype);
    if (kind == ECIDT_U32) b->id_keytype = ECIDT_MAKE(ECIDT_UINT32, 0);
    if (kind == ECIDT_U64) b->id_keytype = ECIDT_MAKE(ECIDT_UINT64, 0);
    /* The name has 20 characters at most; the suffix fits the field. */
    size_t n = strnlen(b->id_name, ECIIDX_NAME_SIZE - sizeof ECI_MT_NAME_SUFFIX);
    // sizeof counts the suffix's closing zero, so this copy also ends the name, and the bound on n
    // above reserves room for it.
    memcpy(b->id_name + n, ECI_MT_NAME_SUFFIX, sizeof ECI_MT_NAME_SUFFIX);
}

int check_create(ecistm_t *stm, eciidxdesc_t *d)
{
    if (stm == nullptr || d == nullptr)
        return mti_err(ECI_BT_E_MISSING, "create without storage or descriptor.");
    const int kind = ECIDT_KIND(d->id_keytype);
    if (kind == ECIDT_TEXT || kind < ECIDT_INT8 || kind > ECIDT_LOG)
        return mti_err(ECI_MT_E_KEYTYPE, "key type not allowed for a multi-value index.");
    if (kind == ECIDT_VARCHAR && d->id_keysize > ECI_BT_VARCHAR_MAX)
        return mti_err(ECI_MT_E_LEN, "varchar key declared longer than 512.");
    if (kind == ECIDT_USER && eci_dt_get_userdt(d->id_keytype) == nullptr) return -1;
    // This writes to the caller's descriptor, and before bt_desc_of copies it, so the index and
    // its B-tree get the same words.
    if (d->id_worda == 0 && d->id_wordb == 0) d->id_worda = 1;
    switch (d->id_subkind) {
    case ECI_MT_MODE_FIXED:
        if (d->id_ridsize < 1 || d->id_ridsize > ECI_MT_SHORT_MAX)
            return mti_err(ECI_MT_E_LEN, "mode 4 needs a record id size of 1 to 256.");
        break;
    case ECI_MT_MODE_SHORT:
        if (kind == ECIDT_VARCHAR) return mti_err(ECI_MT_E_KEYTYPE, "mode 5 takes no varchar key.");
        break;
    case ECI_MT_MODE_MIXED:
        if (kind != ECIDT_VARCHAR) return mti_err(ECI_MT_E_KEYTYPE, "mode 6 needs a varchar key.");
        break;
    default:
        /* An index no open could use is not made at all. */
        if (d->id_subkind > ECI_MT_MODE_MIXED)
            return mti_err(ECI_MT_E_MODE_OPEN, "value mode not supported.");
    }
    return 0;
}

/* Frees the row of an entry leaving in a bulk deletion. */
int free_row(void *owner, ecibtitem_t *item)
{
    ecimt_t *mt = static_cast<ecimt_t *>(owner);
    if (!mti_has_rows(mt->mt_mode)) return 0;
    // A mode-6 entry owns a row only if its id has the row tag. The length test keeps the 5-byte
    // read in mti_rid_row inside the id; an inline value has nothing to free.
    if (mt->mt_mode == ECI_MT_MODE_MIXED && (item->it_vlen < 5 || item->it_rid[0][0] != ECI_MT_INROW))
        return 0;
    const uint32_t rno = mti_rid_row(mt, item->it_rid[0]);
    // Row number 0 means no row. Deleting changes mh_vrow in memory only; mt_idx_delete_auto
    // writes the header page once the whole bulk deletion is over.
    return rno == 0 ? 0 : eci_vrow_delete(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno);
}

int count_deleted(void *owner, int32_t n)
{
    ecimt_t *mt = static_cast<ecimt_t *>(owner);
    // The count stops at 0 instead of going negative: with mh_count 3 and n 5 it becomes 0.
    // Indexes without ECIIDX_DEL_COUNT leave it alone, as mt_idx_get_count does not read it for
    // them.
    if (mt->mt_desc.id_delmode == ECIIDX_DEL_COUNT)
        mt->mt_hdr.mh_count = mt->mt_hdr.mh_count > n ? mt->mt_hdr.mh_count - n : 0;
    return 0;
}

void free_state(ecimt_t *mt, int level0)
{
    if (mt == nullptr) return;
    // The point-lookup cursor stands on mt_bt, so it is closed before the handle goes. The handle
    // is then released the way it was made: eci_bt_open pairs with eci_bt_close, eci_bt_dup_alloc
    // with eci_bt_dup_free.
    eci_bt_cur_close(mt->mt_qcur);
    if (level0)
        eci_bt_close(mt->mt_bt);
    else
        eci_bt_dup_free(mt->mt_bt);
    eci_g_memdrv.mem_free(mt);
}

}  // namespace

// Reads 5 bytes of rid for a mode-6 row id and 4 in the other modes without knowing the id's
// length, so callers must make sure of it first.
uint32_t mti_rid_row(const ecimt_t *mt, const uint8_t *rid)
{
    uint32_t rno = 0;
    if (mt->mt_mode == ECI_MT_MODE_MIXED) {
        if (rid[0] == ECI_MT_INROW) memcpy(&rno, rid + 1, 4);
    } else {
        memcpy(&rno, rid, 4);
    }
    return rno;
}

int mti_write_hdr(ecimt_t *mt)
{
    void *p;
    const uint32_t hp = mt->mt_desc.id_root;
    // eci_page_get answers with the block number it was asked for; any other number is a failure.
    if (eci_page_get(mt->mt_stm, hp, mt->mt_group, &p) != hp) return -1;
    // Only the header values are replaced; the B-tree descriptor at the start of the page stays as
    // mt_idx_create wrote it.
    memcpy(static_cast<uint8_t *>(p) + MTI_HDR_VALUES, &mt->mt_hdr, MTI_HDR_VALUES_SIZE);
    return eci_page_write_release(mt->mt_stm, p);
}

int32_t mti_read_row(ecimt_t *mt, uint32_t rno, uint8_t **buf, int32_t *cap, ecivrowmemo_t *memo)
{
    int32_t len;
    const int g =
        memo != nullptr
            ? eci_vrow_get_memo(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno, memo, buf, cap, &len)
            : eci_vrow_get_grow(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno, buf, cap, &len);
    // A negative result passes on without a message of its own, while the two cases below, a row
    // past the end and a deleted one, share one error code and differ in text.
    if (g < 0) return -1;
    if (g == 2) return mti_err(ECI_MT_E_PAST_END, "value row beyond the end of the row store.");
    if (g != 1) return mti_err(ECI_MT_E_PAST_END, "value row deleted or beyond the store.");
    return len;
}

int mt_idx_create(ecistm_t *stm, eciidxdesc_t *desc)
{
    if (check_create(stm, desc) != 0) return -1;
    eciidxdesc_t btd;
    bt_desc_of(desc, &btd);
    ecimthdr_t hdr;
    // Zeroing starts the automatic key counters and the record count at 0, and leaves mh_vrow
    // empty in modes that have no row store.
    memset(&hdr, 0, sizeof hdr);
    const int32_t mode = desc->id_subkind;
    const int rows = mti_has_rows(mode);
    // Width of a row's length field. mt_idx_open checks the stored vr_lsize against the mode, so
    // the two choices must agree: 2 for ECI_MT_MODE_ROW2, 4 for ECI_MT_MODE_ROW4 and mode 6.
    const int32_t lsize = mode == ECI_MT_MODE_ROW4 || mode == ECI_MT_MODE_MIXED ? 4 : 2;
    if (rows && eci_vrow_create(stm, lsize, &hdr.mh_vrow) != 0) return -1;
    void *p = nullptr;
    uint32_t hp = 0;
    // hp stays 0 when the B-tree fails and also when no page can be had, so the single test below
    // catches both.
    if (eci_bt_create(stm, &btd) == 0) hp = eci_page_new(stm, (int32_t)desc->id_idxno, &p);
    if (hp == 0) {
        /* A root page left by the tree and the header page are lost to
         * the index; the row store's pages at least go back. */
        if (rows) eci_vrow_drop(stm, (int32_t)desc->id_idxno, &hdr.mh_vrow);
        return -1;
    }
    // btd is stored after eci_bt_create has worked on it, because mt_idx_open opens the B-tree
    // from this copy.
    memcpy(p, &btd, sizeof btd);
    memcpy(static_cast<uint8_t *>(p) + MTI_HDR_VALUES, &hdr, MTI_HDR_VALUES_SIZE);
    if (eci_page_write_release(stm, p) != 0) return -1;
    // The index's root is its header page, not the B-tree's root. It is set last, so a failed
    // create leaves the caller's id_root as it was.
    desc->id_root = hp;
    return 0;
}

void *mt_idx_open(ecistm_t *stm, eciidx_t *idx)
{
    if (stm == nullptr || idx == nullptr) {
        mti_err(ECI_BT_E_MISSING, "open without storage or index handle.");
        return nullptr;
    }
    const eciidxdesc_t *d = &idx->ix_desc;
    if (ECIDT_KIND(d->id_keytype) == ECIDT_USER && eci_dt_get_userdt(d->id_keytype) == nullptr)
        return nullptr;
    if (!mti_mode_ok(d->id_subkind)) {
        mti_err(ECI_MT_E_MODE_OPEN, "value mode not supported.");
        return nullptr;
    }
    ecimt_t *mt = static_cast<ecimt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimt_t)));
    if (mt == nullptr) {
        mti_err(ECI_MT_E_NOMEM, "no memory for a multi-value index.");
        return nullptr;
    }
    // Clearing the state makes mt_qcur and mt_win null until something sets them.
    memset(mt, 0, sizeof *mt);
    mt->mt_stm = stm;
    mt->mt_desc = *d;
    mt->mt_mode = d->id_subkind;
    mt->mt_group = (int32_t)d->id_idxno;
    void *p;
    if (eci_page_get(stm, d->id_root, mt->mt_group, &p) != d->id_root) {
        eci_g_memdrv.mem_free(mt);
        return nullptr;
    }
    // Descriptor and header values are copied out so that the page can be released at once; from
    // here on mt_hdr is the working copy, and mti_write_hdr brings it back to the page.
    memcpy(&mt->mt_btdesc, p, sizeof mt->mt_btdesc);
    memcpy(&mt->mt_hdr, static_cast<uint8_t *>(p) + MTI_HDR_VALUES, MTI_HDR_VALUES_SIZE);
    eci_page_release(stm, p);
    /* A header that is not this index's B-tree would send every value
     * read through the wrong layout. */
    if (mt->mt_btdesc.id_kind != ECIIDX_KIND_BT || mt->mt_btdesc.id_subkind != d->id_subkind ||
        (mti_has_rows(mt->mt_mode) &&
         mt->mt_hdr.mh_vrow.vr_lsize != (mt->mt_mode == ECI_MT_MODE_ROW2 ? 2 : 4))) {
        mti_err(ECI_BT_E_DAMAGED, "header page does not describe this index.");
        eci_g_memdrv.mem_free(mt);
        return nullptr;
    }
    mt->mt_bt = eci_bt_open(stm, &mt->mt_btdesc);
    if (mt->mt_bt == nullptr) {
        eci_g_memdrv.mem_free(mt);
        return nullptr;
    }
    // The callbacks are set on the handle after it is open; each gets the ecimt_t as its owner,
    // which is how they reach the row store and the count.
    mt->mt_bt->bt_delnotify = free_row;
    mt->mt_bt->bt_delcount = count_deleted;
    return mt;
}

void mt_idx_close(void *state) { free_state(mti_of(state), 1); }

void *mt_idx_desc_dup(void *state, int)
{
    const ecimt_t *mt = mti_of(state);
    if (mt == nullptr) {
        mti_err(ECI_BT_E_MISSING, "copy without an index.");
        return nullptr;
    }
    ecimt_t *c = static_cast<ecimt_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimt_t)));
    if (c == nullptr) {
        mti_err(ECI_MT_E_NOMEM, "no memory for a multi-value index.");
        return nullptr;
    }
    memcpy(c, mt, sizeof *c);
    // The flat copy would share the source's lookup cursor, and freeing the copy would then close
    // it under the source.
    c->mt_qcur = nullptr;
    // The copy gets its own B-tree handle, and mt_hdr is held by value, so counters and row store
    // state changed at this level reach the source only through mt_idx_desc_commit.
    c->mt_bt = eci_bt_dup_alloc(mt->mt_bt);
    if (c->mt_bt == nullptr) {
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

void mt_idx_desc_free(void *state) { free_state(mti_of(state), 0); }

void mt_idx_desc_commit(void *to_state, void *from_state)
{
    ecimt_t *to = mti_of(to_state);
    ecimt_t *from = mti_of(from_state);
    if (to == nullptr || from == nullptr || to == from) return;
    /* A cursor of to holds to and its B-tree handle: both keep their
     * addresses and take from's state; each keeps its own point-lookup
     * cursor, which stands on its own B-tree handle. */
    eci_bt_dup_commit(to->mt_bt, from->mt_bt);
    // These three are saved because the memcpy below overwrites all of to. from is not freed here;
    // it stays a level copy for mt_idx_desc_free.
    ecibt_t *bt = to->mt_bt;
    ecibtcur_t *qcur = to->mt_qcur;
    struct ecimw *win = to->mt_win;
    ecibt_t *from_bt = from->mt_bt;
    ecibtcur_t *from_qcur = from->mt_qcur;
    memcpy(to, from, sizeof *to);
    to->mt_bt = bt;
    to->mt_qcur = qcur;
    to->mt_win = win;
    from->mt_bt = from_bt;
    from->mt_qcur = from_qcur;
}

int mt_idx_set_sfn(void *state, eciidx_sfn_t sfn, eciidx_cfn_t cfn)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "sort function without an index.");
    return eci_g_idx_bt.set_sfn(mt->mt_bt, sfn, cfn);
}

int mt_idx_drop(void *state, int)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "drop without an index.");
    if (eci_bt_drop(mt->mt_bt) != 0) return -1;
    if (mti_has_rows(mt->mt_mode) &&
        eci_vrow_drop(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow) != 0)
        return -1;
    // The header page goes last, after the B-tree and row store it describes; a failure in either
    // returns before it is touched. The state itself stays allocated until mt_idx_close.
    return eci_page_drop(mt->mt_stm, mt->mt_desc.id_root);
}

int mt_idx_empty(void *state, int)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "empty without an index.");
    if (mti_has_rows(mt->mt_mode) &&
        eci_vrow_empty(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow) != 0)
        return -1;
    if (eci_bt_empty(mt->mt_bt) != 0) return -1;
    // With the counters at 0, automatic keys start over after an empty.
    mt->mt_hdr.mh_auto32 = 0;
    mt->mt_hdr.mh_auto64 = 0;
    mt->mt_hdr.mh_count = 0;
    // The write also stores mh_vrow as eci_vrow_empty left it, not just the counters.
    return mti_write_hdr(mt);
}

int mt_idx_get_count(void *state, int64_t *count)
{
    const ecimt_t *mt = mti_of(state);
    if (mt == nullptr || count == nullptr)
        return mti_err(ECI_MT_E_MODE, "record count without index or result place.");
    // The kept count wins where there is one. Otherwise rows in use stand for records, which holds
    // only where every value has a row; mode 6 keeps some values inline, so it and the modes
    // without rows give 0, which does not mean the index is empty.
    if (mt->mt_desc.id_delmode == ECIIDX_DEL_COUNT)
        *count = mt->mt_hdr.mh_count;
    else if (mt->mt_mode == ECI_MT_MODE_ROW2 || mt->mt_mode == ECI_MT_MODE_ROW4)
        *count = mt->mt_hdr.mh_vrow.vr_rcnt;
    else
        *count = 0;
    return 0;
}

int mt_idx_delete_auto(void *state, int mode, int64_t amount)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) return mti_err(ECI_BT_E_MISSING, "deletion without an index.");
    // mt is passed as the owner, so free_row and count_deleted change this level's header values
    // and not those of another copy.
    const int rc = eci_bt_delete_bulk(mt->mt_bt, mode, amount, mt);
    /* Rows freed and the count lowered before a failure are kept. */
    const int wr = mti_write_hdr(mt);
    // Either failure gives -1, but the header write has been tried in both cases.
    return rc != 0 || wr != 0 ? -1 : 0;
}

void mt_idx_debug(void *state, void *out)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) {
        mti_err(ECI_BT_E_MISSING, "debug without an index.");
        return;
    }
    eci_g_idx_bt.debug(mt->mt_bt, out);
}
