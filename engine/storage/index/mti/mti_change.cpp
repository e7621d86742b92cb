/*
 * mti_change.cpp - changes to a multi-value index: insert with automatic
 * keys, delete, update, and the point read of a key's value.
 *
 * A value that goes to a row is appended before its key enters the
 * B-tree; when the B-tree refuses the key (a duplicate, a key too long for
 * a page) the row is deleted again, so that no row is left that no key
 * names. A change that touched rows writes the header values even when it
 * fails, because the row store's pages already changed.
 */
#include "eci_mem.h"
#include "mti_int.h"

namespace {

const void *first_part(const void *const *keys) { return keys != nullptr ? keys[0] : nullptr; }

/* The automatic key types as kept by the B-tree: 4 for the 32-bit
 * counter, 8 for the 64-bit one, 0 for any other key type. */
int auto_width(const ecimt_t *mt)
{
    const int kind = ECIDT_KIND(mt->mt_desc.id_keytype);
    return kind == ECIDT_U32 ? 4 : kind == ECIDT_U64 ? 8 : 0;
}

/* Length checks of a value for the index's mode, before anything is
 * written. */
int check_value(const ecimt_t *mt, const void *data, int32_t len)
{
    if (data == nullptr || len < 1) return mti_err(ECI_MT_E_EMPTY, "empty value.");
    switch (mt->mt_mode) {
    case ECI_MT_MODE_FIXED:
        if (len != mt->mt_btdesc.id_ridsize)
            return mti_err(ECI_MT_E_FIXLEN, "value is not of the index's fixed length.");
        break;
    case ECI_MT_MODE_SHORT:
        if (len > ECI_MT_SHORT_MAX) return mti_err(ECI_MT_E_SHORTLEN, "value over 256 bytes.");
        break;
    case ECI_MT_MODE_MIXED:
        if (len > ECI_MT_MIXED_MAX) return mti_err(ECI_MT_E_MIXEDLEN, "value over 10,485,760 bytes.");
        break;
    }
    return 0;
}

/* The key's first record id into rid (ECI_BT_SLOT_SIZE bytes): its
 * length, or -1 with 145107 when the key is absent. */
int32_t first_rid(ecimt_t *mt, const void *key, uint8_t *rid)
{
    if (mt->mt_qcur == nullptr) mt->mt_qcur = eci_bt_cur_prepare(mt->mt_bt);
    if (mt->mt_qcur == nullptr) return -1;
    int32_t len = ECI_BT_SLOT_SIZE;
    if (eci_bt_cur_get_eq_dat(mt->mt_bt, key, rid, &len, mt->mt_qcur) != 0) return -1;
    return len;
}

/* The B-tree's key-not-found answers as the index's. */
int not_found_as_ours(int rc)
{
    if (rc != 0 && eci_error_last_code() == ECI_BT_E_NOKEY)
        return mti_err(ECI_MT_E_NOKEY, "key not found.");
    return rc;
}

/* Puts the value under key in the B-tree, appending a row first where
 * the mode keeps it in one; the row goes again when the B-tree refuses. */
int put_value(ecimt_t *mt, const void *key, const void *data, int32_t len)
{
    ecistm_t *stm = mt->mt_stm;
    ecivrow_t *vr = &mt->mt_hdr.mh_vrow;
    uint8_t rid[ECI_MT_INLINE_MAX + 1];
    const int32_t mode = mt->mt_mode;
    if (mode == ECI_MT_MODE_FIXED || mode == ECI_MT_MODE_SHORT)
        return eci_bt_insert(mt->mt_bt, key, data, len);
    if (mode == ECI_MT_MODE_MIXED && len <= ECI_MT_INLINE_MAX) {
        rid[0] = ECI_MT_INLINE;
        memcpy(rid + 1, data, (size_t)len);
        return eci_bt_insert(mt->mt_bt, key, rid, len + 1);
    }
    const uint32_t rno = eci_vrow_insert(stm, mt->mt_group, vr, data, len);
    if (rno == 0) return -1;
    int32_t rlen = 4;
    if (mode == ECI_MT_MODE_MIXED) {
        rid[0] = ECI_MT_INROW;
        memcpy(rid + 1, &rno, 4);
        rlen = 5;
    } else {
        memcpy(rid, &rno, 4);
    }
    if (eci_bt_insert(mt->mt_bt, key, rid, rlen) == 0) return 0;
    /* The refusal stays the recorded error; a failing clean-up adds its
     * own below it. */
    eci_vrow_delete(stm, mt->mt_group, vr, rno);
    return -1;
}

/* Deletes key's entries: its row (for the first entry of modes 0 and 1,
 * or a mode-6 value kept in a row) after its B-tree entry. */
int remove_key(ecimt_t *mt, const void *key)
{
    uint8_t rid[ECI_BT_SLOT_SIZE];
    if (mt->mt_mode == ECI_MT_MODE_FIXED || mt->mt_mode == ECI_MT_MODE_SHORT)
        return not_found_as_ours(eci_bt_delete_nul(mt->mt_bt, key, nullptr));
    const int32_t n = first_rid(mt, key, rid);
    if (n < 0) return -1;
    uint32_t rno;
    if (mt->mt_mode == ECI_MT_MODE_MIXED) {
        if (eci_bt_delete_nul(mt->mt_bt, key, nullptr) != 0) return -1;
        rno = n >= 5 ? mti_rid_row(mt, rid) : 0;
    } else {
        if (eci_bt_delete(mt->mt_bt, key, rid) != 0) return -1;
        rno = mti_rid_row(mt, rid);
    }
    return rno == 0 ? 0 : eci_vrow_delete(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno);
}

/* Writes the header after a change; rc is the change's result. */
int finish(ecimt_t *mt, int rc)
{
    const int wr = mti_write_hdr(mt);
    return rc != 0 || wr != 0 ? -1 : 0;
}

}  // namespace

int mti_insert(ecimt_t *mt, void *key, const void *data, int32_t len, int assign)
{
    if (!mti_mode_ok(mt->mt_mode)) return mti_err(ECI_MT_E_MODE, "value mode not supported by insert.");
    if (check_value(mt, data, len) != 0 || bti_key_bytes(mt->mt_bt, key) < 0) return -1;
    ecimthdr_t before;
    memcpy(&before, &mt->mt_hdr, sizeof before);
    const int w = auto_width(mt);
    if (w == 4) {
        uint32_t k;
        memcpy(&k, key, 4);
        if (assign)
            memcpy(key, &(k = ++mt->mt_hdr.mh_auto32), 4);
        else if (k > mt->mt_hdr.mh_auto32)
            mt->mt_hdr.mh_auto32 = k;
    } else if (w == 8) {
        uint64_t k;
        memcpy(&k, key, 8);
        if (assign)
            memcpy(key, &(k = ++mt->mt_hdr.mh_auto64), 8);
        else if (k > mt->mt_hdr.mh_auto64)
            mt->mt_hdr.mh_auto64 = k;
    }
    if (put_value(mt, key, data, len) != 0) {
        /* A refused entry takes no key number; the row store keeps the
         * state the clean-up left it in. */
        mt->mt_hdr.mh_auto32 = before.mh_auto32;
        mt->mt_hdr.mh_auto64 = before.mh_auto64;
        return finish(mt, -1);
    }
    if (mt->mt_desc.id_delmode == ECIIDX_DEL_COUNT) mt->mt_hdr.mh_count++;
    static_assert(sizeof(ecimthdr_t) >= MTI_HDR_VALUES_SIZE, "the header values are the record's");
    /* Most inserts change nothing the header page holds (no automatic
     * key, no count, no row store): its page is left as it is. */
    if (memcmp(&before, &mt->mt_hdr, MTI_HDR_VALUES_SIZE) == 0) return 0;
    return finish(mt, 0);
}

int mt_idx_insert(void *state, const void *const *keys, const void *data, int32_t len)
{
    ecimt_t *mt = mti_of(state);
    const void *key = first_part(keys);
    if (mt == nullptr || key == nullptr) return mti_err(ECI_BT_E_MISSING, "insert without a key.");
    /* The caller learns an automatic key through its own key part. */
    return mti_insert(mt, const_cast<void *>(key), data, len, 1);
}

int mt_idx_delete(void *state, const void *const *keys, const void *)
{
    ecimt_t *mt = mti_of(state);
    const void *key = first_part(keys);
    if (mt == nullptr || key == nullptr) return mti_err(ECI_BT_E_MISSING, "delete without a key.");
    if (!mti_mode_ok(mt->mt_mode)) return mti_err(ECI_MT_E_MODE, "value mode not supported by delete.");
    if (bti_key_bytes(mt->mt_bt, key) < 0) return -1;
    if (remove_key(mt, key) != 0) return finish(mt, -1);
    if (mt->mt_desc.id_delmode == ECIIDX_DEL_COUNT && mt->mt_hdr.mh_count > 0) mt->mt_hdr.mh_count--;
    return finish(mt, 0);
}

int mt_idx_delete_ids(void *, const void *, int32_t)
{
    return mti_err(ECI_BT_E_UNSUPPORTED, "a multi-value index has no deletion by ids.");
}

int mt_idx_update(void *state, const void *const *keys, const void *data, int32_t len)
{
    ecimt_t *mt = mti_of(state);
    const void *key = first_part(keys);
    if (mt == nullptr || key == nullptr) return mti_err(ECI_BT_E_MISSING, "update without a key.");
    if (!mti_mode_ok(mt->mt_mode))
        return mti_err(ECI_MT_E_MODE_OPEN, "value mode not supported by update.");
    if (check_value(mt, data, len) != 0 || bti_key_bytes(mt->mt_bt, key) < 0) return -1;
    if (mt->mt_mode == ECI_MT_MODE_ROW2 || mt->mt_mode == ECI_MT_MODE_ROW4) {
        uint8_t rid[ECI_BT_SLOT_SIZE];
        if (first_rid(mt, key, rid) < 0) return -1;
        const uint32_t old = mti_rid_row(mt, rid);
        const uint32_t rno =
            eci_vrow_update(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, old, data, len);
        if (rno == 0) return finish(mt, -1);
        int rc = 0;
        if (rno != old)
            rc = eci_bt_delete(mt->mt_bt, key, rid) != 0 || eci_bt_insert(mt->mt_bt, key, &rno, 4) != 0
                     ? -1
                     : 0;
        return finish(mt, rc);
    }
    /* The key must be there before its value goes. */
    uint8_t rid[ECI_BT_SLOT_SIZE];
    if (first_rid(mt, key, rid) < 0) return -1;
    if (remove_key(mt, key) != 0) return finish(mt, -1);
    return finish(mt, put_value(mt, key, data, len));
}

extern "C" int eci_mt_idx_get_vdat(ecimt_t *mt, const void *key, void *buf, int32_t size)
{
    if (mt == nullptr || key == nullptr) return mti_err(ECI_BT_E_MISSING, "value read without a key.");
    if (!mti_mode_ok(mt->mt_mode))
        return mti_err(ECI_MT_E_MODE_OPEN, "value mode not supported by value reading.");
    if (bti_key_bytes(mt->mt_bt, key) < 0) return -1;
    uint8_t rid[ECI_BT_SLOT_SIZE];
    const int32_t n = first_rid(mt, key, rid);
    if (n < 0) return -1;
    const uint32_t rno = mt->mt_mode == ECI_MT_MODE_FIXED || mt->mt_mode == ECI_MT_MODE_SHORT
                             ? 0
                             : mti_rid_row(mt, rid);
    if (rno == 0) {
        const uint8_t *v = mt->mt_mode == ECI_MT_MODE_MIXED ? rid + 1 : rid;
        const int32_t len = mt->mt_mode == ECI_MT_MODE_MIXED ? n - 1 : n;
        if (buf == nullptr) return len;
        if (size < len) return mti_err(ECI_MT_E_LEN, "buffer smaller than the value.");
        memcpy(buf, v, (size_t)len);
        return len;
    }
    int32_t len;
    const int r = eci_vrow_get_siz(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno, &len);
    if (r < 0) return -1;
    if (r == 2) return mti_err(ECI_MT_E_PAST_END, "value row beyond the end of the row store.");
    if (buf == nullptr) return len;
    if (size < len) return mti_err(ECI_MT_E_LEN, "buffer smaller than the value.");
    const int g = eci_vrow_get(mt->mt_stm, mt->mt_group, &mt->mt_hdr.mh_vrow, rno, buf, size, &len,
                               nullptr);
    if (g < 0)
        return eci_error_last_code() == ECI_VROW_E_BUFSIZ
                   ? mti_err(ECI_MT_E_LEN, "buffer smaller than the value.")
                   : -1;
    if (g != 1) return mti_err(ECI_MT_E_PAST_END, "value row deleted or beyond the store.");
    return len;
}
