/*
 * ibt_node.cpp - block access for the in-block B-tree: getting a block and
 * checking its header before any count or link in it is used, writing it
 * back, moving along a level, and preparing and comparing keys.
 */
#include <string.h>

#include "eci_error.h"
#include "ibt_int.h"

void ibt_error(int code, const char *what)
{
    eci_error_set(nullptr, 0, code, 0, "in-block tree: %s", nullptr, 0, what);
}

// Copied bytewise because entries need not be aligned: with 5-byte keys an inner entry takes 9
// bytes, so the second child number starts 25 bytes into the header.
uint32_t ibt_entry_child(const uint8_t *entry)
{
    uint32_t v;
    memcpy(&v, entry, 4);
    return v;
}

// Must pass before any capacity is worked out, since a key size of at least 1 keeps the entry size
// above zero. The copy operations and key_list are not required here; their users test them for
// null.
int ibt_check_def(const eciibt_t *def)
{
    if (def == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no definition");
        return -1;
    }
    if (def->key_size < 1 || def->key_size > ECI_IBT_MAX_KEY || def->value_size < 0 ||
        def->hdr_offset < 0 || def->blk_new == nullptr || def->blk_get == nullptr ||
        def->blk_release == nullptr || def->blk_write == nullptr ||
        def->blk_delete == nullptr || def->key_cmp == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "definition incomplete");
        return -1;
    }
    /* Fewer than two entries a block leaves a split with an empty side. */
    int32_t room = def->usable - ECI_IBT_HDR_SIZE;
    // With 20-byte keys and 8-byte values, entries take 28 bytes in a leaf and 24 in an inner
    // block, so usable must be at least 16 + 56 = 72.
    if (room < 2 * ibt_leaf_esz(def) || room < 2 * ibt_inner_esz(def)) {
        ibt_error(ECI_IBT_E_ARG, "block too small for two entries");
        return -1;
    }
    return 0;
}

// A key size of 8 takes texts of up to 7 characters. A key that is not a string must supply all
// key_size bytes. The zero fill gives equal texts equal bytes up to the key size.
int ibt_key_prep(const eciibt_t *def, const void *key, uint8_t buf[ECI_IBT_MAX_KEY])
{
    memset(buf, 0, ECI_IBT_MAX_KEY);
    if (def->str_key != 0) {
        size_t len = strnlen(static_cast<const char *>(key), (size_t)def->key_size);
        if (len >= (size_t)def->key_size) return 1;
        memcpy(buf, key, len);
    } else {
        memcpy(buf, key, (size_t)def->key_size);
    }
    return 0;
}

// The result is the probe against the stored key: find_in_block takes a positive one to mean that
// the probe sorts after entry i.
int ibt_cmp_entry(const eciibt_t *def, const ibtblk *b, const uint8_t *probe, int32_t i,
                  int *result)
{
    const uint8_t *stored = ibt_entry_key(def, b, ibt_entry(def, b, i));
    uint8_t tmp[ECI_IBT_MAX_KEY];
    if (def->key_copy_out != nullptr) {
        def->key_copy_out(tmp, stored, def->key_size, def->key_type);
        stored = tmp;
    }
    return def->key_cmp(probe, stored, def->key_size, def->key_type, result);
}

static void hdr_load(ibtblk *b)
{
    uint32_t w[4];
    memcpy(w, b->hdr, sizeof w);
    b->prev = w[0];
    b->next = w[1];
    b->right = w[2];
    // A count word with its top bit set turns negative here, and ibt_load then refuses it.
    b->count = (int32_t)w[3];
}

// On success the block is held until ibt_release or ibt_write; on failure nothing is held. The
// right word must be unpacked before the capacity check, because it decides which entry size
// applies.
int ibt_load(const eciibt_t *def, uint32_t bno, ibtblk *b)
{
    if (bno == 0) {
        ibt_error(ECI_IBT_E_DEPTH, "link to block 0");
        return -1;
    }
    void *blk = def->blk_get(def->owner, bno);
    if (blk == nullptr) return -1;
    b->bno = bno;
    b->blk = blk;
    b->hdr = static_cast<uint8_t *>(blk) + def->hdr_offset;
    hdr_load(b);
    /* A damaged count must never size a move or a copy. */
    if (b->count < 0 || b->count > ibt_cap(def, b)) {
        eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                      "in-block tree: block %u count %d beyond capacity %d", nullptr, 0,
                      bno, b->count, ibt_cap(def, b));
        ibt_release(def, b);
        return -1;
    }
    return 0;
}

// The header words are set only in b and reach the block with ibt_write. A right of 0 makes it a
// leaf, so a split sets right before filling an inner block.
int ibt_new(const eciibt_t *def, ibtblk *b)
{
    void *blk = nullptr;
    uint32_t bno = def->blk_new(def->owner, &blk);
    if (bno == 0 || blk == nullptr) return -1;
    b->bno = bno;
    b->blk = blk;
    b->hdr = static_cast<uint8_t *>(blk) + def->hdr_offset;
    b->prev = b->next = b->right = 0;
    b->count = 0;
    return 0;
}

void ibt_release(const eciibt_t *def, ibtblk *b)
{
    if (b->blk != nullptr) def->blk_release(def->owner, b->bno, b->blk);
    // Clearing the pointer turns a second release into a no-op.
    b->blk = nullptr;
}

int ibt_write(const eciibt_t *def, ibtblk *b)
{
    uint32_t w[4] = {b->prev, b->next, b->right, (uint32_t)b->count};
    memcpy(b->hdr, w, sizeof w);
    void *blk = b->blk;
    // Cleared before the write, so the hold ends even if the write fails and a later ibt_release
    // does nothing.
    b->blk = nullptr;
    return def->blk_write(def->owner, b->bno, blk);
}

int ibt_step_level(const eciibt_t *def, ibtblk *b, int backward)
{
    uint32_t to = backward ? b->prev : b->next;
    if (to == 0) return 0;
    ibtblk n;
    bool leaf = ibt_is_leaf(b);
    uint32_t from = b->bno;
    // The current block is given up before its neighbour is loaded, so a walk holds one block at a
    // time. After an error b holds nothing, and callers return without releasing it.
    ibt_release(def, b);
    if (ibt_load(def, to, &n) < 0) return -1;
    /* Checking the back link also stops a walk that would circle forever. */
    if ((backward ? n.next : n.prev) != from || ibt_is_leaf(&n) != leaf) {
        eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                      "in-block tree: level links of blocks %u and %u disagree", nullptr, 0,
                      from, to);
        ibt_release(def, &n);
        return -1;
    }
    *b = n;
    return 1;
}

// A nonzero next_word changes the next link of block bno, zero its prev link. The link must still
// name the departing block before it is overwritten.
static int relink(const eciibt_t *def, uint32_t bno, uint32_t gone, uint32_t to, int next_word)
{
    ibtblk n;
    if (ibt_load(def, bno, &n) < 0) return -1;
    uint32_t *w = next_word ? &n.next : &n.prev;
    if (*w != gone) {
        eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                      "in-block tree: block %u does not link to block %u", nullptr, 0, bno,
                      gone);
        ibt_release(def, &n);
        return -1;
    }
    *w = to;
    return ibt_write(def, &n);
}

// For a level 4, 5, 6, unlinking 5 sets the next link of 4 to 6 and the prev link of 6 to 4. Block
// 5 stays held for the caller to free.
int ibt_unlink(const eciibt_t *def, const ibtblk *b)
{
    if (b->prev != 0 && relink(def, b->prev, b->bno, b->next, 1) < 0) return -1;
    if (b->next != 0 && relink(def, b->next, b->bno, b->prev, 0) < 0) return -1;
    return 0;
}
