/*
 * mti_cur.cpp - cursors of the multi-value index: a B-tree cursor over the
 * keys, whose record ids are turned into the values they stand for. Every
 * step but the value read is the B-tree cursor's own (eci_bt.h).
 */
#include "eci_mem.h"
#include "mti_int.h"

namespace {

// First size of a cursor's value buffer. mti_read_row may grow the buffer for a longer row, and
// mc_bufsiz then holds the real size.
const int32_t MTI_CURBUF = 1024;

ecimtcur_t *cur_of(void *cstate) { return static_cast<ecimtcur_t *>(cstate); }
// A null cursor becomes a null B-tree cursor, so the one-line operations below leave that case to
// the eci_bt_cur functions.
ecibtcur_t *bt_cur(void *cstate) { return cstate != nullptr ? cur_of(cstate)->mc_bt : nullptr; }
const void *first_part(const void *const *keys) { return keys != nullptr ? keys[0] : nullptr; }

}  // namespace

void *mt_idx_cur_prepare(void *state, int)
{
    ecimt_t *mt = mti_of(state);
    if (mt == nullptr) {
        mti_err(ECI_BT_E_MISSING, "cursor without an index.");
        return nullptr;
    }
    ecimtcur_t *c = static_cast<ecimtcur_t *>(eci_g_memdrv.mem_malloc(sizeof(ecimtcur_t)));
    if (c == nullptr) {
        mti_err(ECI_MT_E_NOMEM, "no memory for a cursor.");
        return nullptr;
    }
    c->mc_mt = mt;
    c->mc_memo = ecivrowmemo_t{};
    c->mc_bufsiz = MTI_CURBUF;
    c->mc_buf = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(MTI_CURBUF));
    // The B-tree cursor is prepared only once the buffer exists, so a null mc_bt stands for either
    // failure and one branch undoes both allocations.
    c->mc_bt = c->mc_buf != nullptr ? eci_bt_cur_prepare(mt->mt_bt) : nullptr;
    if (c->mc_bt == nullptr) {
        if (c->mc_buf == nullptr) mti_err(ECI_MT_E_NOMEM, "no memory for a cursor.");
        eci_g_memdrv.mem_free(c->mc_buf);
        eci_g_memdrv.mem_free(c);
        return nullptr;
    }
    return c;
}

// Points a cursor at another index handle. The value buffer keeps the size it has grown to, and
// the caller gets the same pointer back.
extern "C" ecimtcur_t *eci_mt_cur_reuse(ecimtcur_t *cur, ecimt_t *mt)
{
    if (cur == nullptr || mt == nullptr) return nullptr;
    cur->mc_mt = mt;
    /* The page copy is known by its storage manager and block; the descriptor
     * check is the index's own. */
    cur->mc_memo.vm_vr_stm = nullptr;
    cur->mc_bt = eci_bt_cur_reuse(cur->mc_bt, mt->mt_bt);
    return cur;
}

extern "C" void eci_mt_cur_park(ecimtcur_t *cur)
{
    if (cur != nullptr) eci_bt_cur_park(cur->mc_bt);
}

int mt_idx_cur_open(void *cstate, int mode, const void *const *first, const void *const *second,
                    void *)
{
    return eci_bt_cur_open(bt_cur(cstate), mode, first_part(first), first_part(second));
}

void mt_idx_cur_close(void *cstate)
{
    ecimtcur_t *c = cur_of(cstate);
    if (c == nullptr) return;
    // The parts go before c itself, since their pointers are read out of it.
    eci_bt_cur_close(c->mc_bt);
    eci_vrow_memo_free(&c->mc_memo);
    eci_g_memdrv.mem_free(c->mc_buf);
    eci_g_memdrv.mem_free(c);
}

int mt_idx_cur_intr(void *) { return 0; }
int mt_idx_cur_fetch(void *cstate) { return eci_bt_cur_fetch(bt_cur(cstate)); }

int mt_idx_cur_fetch_offset(void *cstate, int direction)
{
    return eci_bt_cur_fetch_edge(bt_cur(cstate), direction, 0);
}

int mt_idx_cur_getcnt(void *cstate, int64_t *count) { return eci_bt_cur_getcnt(bt_cur(cstate), count); }

int mt_idx_cur_getkey(void *cstate, void *buf, int32_t size, int flag)
{
    return eci_bt_cur_getkey(bt_cur(cstate), buf, size, flag);
}

int mt_idx_cur_setdir(void *cstate, int direction) { return eci_bt_cur_setdir(bt_cur(cstate), direction); }

namespace {

/* The value record id rid (n bytes) of c's current key stands for: 1 with
 * *out and *len, or -1. */
int value_of_rid(ecimtcur_t *c, void *rid, int32_t n, void **out, int32_t *len)
{
    ecimt_t *mt = c->mc_mt;
    const uint8_t *id = static_cast<const uint8_t *>(rid);
    // The mode decides where the value lies: in the record id itself, behind a tag byte, or in a
    // row. The first two hand out a pointer into the id without copying; only a row is read into
    // mc_buf.
    switch (mt->mt_mode) {
    case ECI_MT_MODE_FIXED:
    case ECI_MT_MODE_SHORT:
        *out = rid;
        *len = n;
        return 1;
    case ECI_MT_MODE_MIXED:
        // The tag byte is not part of the value: an id of 9 bytes gives the 8 bytes from id + 1,
        // and an id of 1 byte gives an empty value.
        if (n >= 1 && id[0] == ECI_MT_INLINE) {
            *out = const_cast<uint8_t *>(id) + 1;
            *len = n - 1;
            return 1;
        }
        // A row id is the tag and a 4-byte row number, 5 bytes in all. Testing the length first
        // keeps the tag test and mti_rid_row from reading past a shorter id.
        if (n != 5 || id[0] != ECI_MT_INROW)
            return mti_err(ECI_BT_E_DAMAGED, "mode-6 record id is neither a value nor a row.");
        break;
    case ECI_MT_MODE_ROW2:
    case ECI_MT_MODE_ROW4:
        break;
    default:
        return mti_err(ECI_MT_E_MODE_OPEN, "value mode not supported by value reading.");
    }
    // The read may replace mc_buf with a larger buffer and overwrites its content, so a value
    // pointer from an earlier row read is stale after this.
    const int32_t v = mti_read_row(mt, mti_rid_row(mt, id), &c->mc_buf, &c->mc_bufsiz, &c->mc_memo);
    if (v < 0) return -1;
    *out = c->mc_buf;
    *len = v;
    return 1;
}

}  // namespace

/* did receives a pointer to the value, valid until the next read. */
int mt_idx_cur_getdid(void *cstate, void *did, int32_t *len)
{
    ecimtcur_t *c = cur_of(cstate);
    void **out = static_cast<void **>(did);
    if (c == nullptr || out == nullptr || len == nullptr)
        return mti_err(ECI_BT_E_MISSING, "value read without cursor or result place.");
    void *rid;
    int32_t n;
    // Export calls this until it gives 0, so a key with several record ids yields one value per
    // call. rid and n are used only when r is positive.
    const int r = eci_bt_cur_getdid(c->mc_bt, &rid, &n);
    *out = nullptr;
    *len = 0;
    if (r <= 0) return r;
    return value_of_rid(c, rid, n, out, len);
}

extern "C" int eci_mt_cur_next(ecimtcur_t *cur, void **value, int32_t *len)
{
    if (cur == nullptr || value == nullptr || len == nullptr)
        return mti_err(ECI_BT_E_MISSING, "value read without cursor or result place.");
    *value = nullptr;
    *len = 0;
    void *rid;
    int32_t n;
    // One call takes the place of a fetch and a record id read; the id is then resolved just as in
    // mt_idx_cur_getdid.
    const int r = eci_bt_cur_next(cur->mc_bt, &rid, &n);
    if (r <= 0) return r;
    return value_of_rid(cur, rid, n, value, len);
}
