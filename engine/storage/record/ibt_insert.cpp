/*
 * ibt_insert.cpp - insertion into an in-block tree: an entry goes into its
 * leaf, and a full block splits into a new left block and the old block (two
 * new blocks under a rewritten root, so the root block never moves), handing
 * a separator to the parent until a block has room.
 */
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "ibt_int.h"

namespace {

struct ins_ctx {
    const eciibt_t *def;
    uint8_t *ent;   /* the entry going into the current level */
    uint8_t *merge; /* a full block's entries with the new one in place */
};

/* Entries staying left: the definition's share of the capacity, kept so that
 * neither side is left empty and the side that takes the new entry still has
 * room for it. */
int32_t split_point(const eciibt_t *def, int32_t cap, int32_t pos)
{
    int64_t k = (int64_t)cap * def->split_pct / 100;
    if (k > cap) k = cap;
    if (k == cap && pos < cap) k = cap / 2;
    if (k < 1) k = 1;
    return (int32_t)k;
}

/* Gets the blocks of a split before changing anything, so that a failure
 * leaves the tree as it was. */
int split(ins_ctx *c, ibtblk *p, int32_t pos, bool is_root, int *done)
{
    const eciibt_t *def = c->def;
    int32_t esz = ibt_esz(def, p), cap = ibt_cap(def, p);
    bool leaf = ibt_is_leaf(p);
    int32_t k = split_point(def, cap, pos);
    int32_t nl = k + (pos < k ? 1 : 0);

    ibtblk l, r, before;
    l.blk = r.blk = before.blk = nullptr;
    if (ibt_new(def, &l) < 0) goto fail;
    if (is_root) {
        if (ibt_new(def, &r) < 0) goto fail;
    } else if (p->prev != 0) {
        if (ibt_load(def, p->prev, &before) < 0) goto fail;
        if (before.next != p->bno || ibt_is_leaf(&before) != leaf) {
            eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                          "in-block tree: block %u does not link to block %u", nullptr, 0,
                          before.bno, p->bno);
            goto fail;
        }
    }

    {
        uint8_t *first = ibt_entry(def, p, 0);
        memcpy(c->merge, first, (size_t)pos * esz);
        memcpy(c->merge + (size_t)pos * esz, c->ent, (size_t)esz);
        memcpy(c->merge + (size_t)(pos + 1) * esz, first + (size_t)pos * esz,
               (size_t)(cap - pos) * esz);
    }
    l.right = leaf ? 0 : 1; /* sets the entry size of l before it is filled */
    memcpy(ibt_entry(def, &l, 0), c->merge, (size_t)nl * esz);
    l.count = nl;

    /* The separator: l's block and the largest key l holds. */
    {
        uint8_t key[ECI_IBT_MAX_KEY];
        const uint8_t *last = ibt_entry_key(def, &l, ibt_entry(def, &l, nl - 1));
        if (def->key_copy_out != nullptr)
            def->key_copy_out(key, last, def->key_size, def->key_type);
        else
            memcpy(key, last, (size_t)def->key_size);
        memcpy(c->ent, &l.bno, 4);
        if (def->key_copy_in != nullptr)
            def->key_copy_in(c->ent + 4, key, def->key_size, def->key_type);
        else
            memcpy(c->ent + 4, key, (size_t)def->key_size);
    }
    if (leaf) {
        l.right = 0;
    } else {
        l.right = ibt_entry_child(ibt_entry(def, &l, nl - 1));
        l.count = nl - 1;
    }

    {
        ibtblk *right = is_root ? &r : p;
        right->right = p->right;
        uint8_t *dst = ibt_entry(def, right, 0);
        memmove(dst, c->merge + (size_t)nl * esz, (size_t)(cap + 1 - nl) * esz);
        right->count = cap + 1 - nl;
        l.prev = is_root ? 0 : p->prev;
        l.next = right->bno;
        right->prev = l.bno;
        if (is_root) right->next = 0;

        int rc = 0;
        if (before.blk != nullptr) {
            before.next = l.bno;
            rc |= ibt_write(def, &before);
        }
        if (is_root) {
            /* The root turns inner: one entry (l, separator), rightmost r. */
            p->prev = p->next = 0;
            p->right = r.bno;
            p->count = 1;
            memcpy(ibt_entry(def, p, 0), c->ent, (size_t)ibt_inner_esz(def));
            rc |= ibt_write(def, p);
        }
        rc |= ibt_write(def, right);
        rc |= ibt_write(def, &l);
        if (rc != 0) goto fail;
    }
    *done = is_root;
    return 0;

fail:
    if (before.blk != nullptr) ibt_release(def, &before);
    if (r.blk != nullptr) def->blk_delete(def->owner, r.bno, r.blk);
    if (l.blk != nullptr) def->blk_delete(def->owner, l.bno, l.blk);
    ibt_release(def, p);
    return -1;
}

/* A tree of 8 levels may only take an entry that stops short of the root. */
int depth_guard(const eciibt_t *def, const eciibtcur_t *path)
{
    for (int32_t level = path->depth; level >= 0; level--) {
        ibtblk b;
        if (ibt_load(def, path->lvl[level].blk, &b) < 0) return -1;
        bool full = b.count >= ibt_cap(def, &b);
        ibt_release(def, &b);
        if (!full) return 0;
    }
    ibt_error(ECI_IBT_E_DEPTH, "a root split would pass 8 levels");
    return -1;
}

int insert_path(ins_ctx *c, eciibtcur_t *path)
{
    const eciibt_t *def = c->def;
    if (path->depth == ECI_IBT_MAX_LEVEL - 1 && depth_guard(def, path) < 0) return -1;
    for (int32_t level = path->depth; level >= 0; level--) {
        ibtblk b;
        if (ibt_load(def, path->lvl[level].blk, &b) < 0) return -1;
        int32_t pos = path->lvl[level].pos;
        if (ibt_is_leaf(&b) != (level == path->depth) || pos < 0 || pos > b.count) {
            eci_error_set(nullptr, 0, ECI_IBT_E_DEPTH, 0,
                          "in-block tree: path does not fit block %u", nullptr, 0, b.bno);
            ibt_release(def, &b);
            return -1;
        }
        int32_t esz = ibt_esz(def, &b);
        if (b.count < ibt_cap(def, &b)) {
            uint8_t *at = ibt_entry(def, &b, pos);
            memmove(at + esz, at, (size_t)(b.count - pos) * esz);
            memcpy(at, c->ent, (size_t)esz);
            b.count++;
            return ibt_write(def, &b);
        }
        int done = 0;
        if (split(c, &b, pos, level == 0, &done) < 0) return -1;
        if (done) return 0;
    }
    return 0;
}

} // namespace

int eci_ibt_insert(const eciibt_t *def, uint32_t root, const void *key, const void *value,
                   eciibtcur_t *path)
{
    if (ibt_check_def(def) < 0) return -1;
    if (root == 0 || key == nullptr) {
        ibt_error(ECI_IBT_E_ARG, "no root or key");
        return -1;
    }
    uint8_t kbuf[ECI_IBT_MAX_KEY];
    if (ibt_key_prep(def, key, kbuf) != 0) {
        ibt_error(ECI_IBT_E_ARG, "key text longer than the key size");
        return -1;
    }
    eciibtcur_t local;
    if (path == nullptr) {
        path = &local;
        int rc = ibt_descend(def, root, kbuf, nullptr, path);
        if (rc != 0) return rc;
    } else if (path->depth < 0 || path->depth >= ECI_IBT_MAX_LEVEL ||
               path->lvl[0].blk != root) {
        ibt_error(ECI_IBT_E_DEPTH, "path does not fit the tree");
        return -1;
    }

    int32_t lesz = ibt_leaf_esz(def), iesz = ibt_inner_esz(def);
    int32_t esz = lesz > iesz ? lesz : iesz;
    uint64_t size = (uint64_t)esz * 2 + (uint64_t)def->usable;
    auto *mem = static_cast<uint8_t *>(eci_g_memdrv.mem_malloc(size));
    if (mem == nullptr) {
        eci_error_set(nullptr, 0, ECI_IBT_E_MEMORY, 0, "Failed to allocate memory.(%llu)",
                      nullptr, 0, (unsigned long long)size);
        return -1;
    }
    memset(mem, 0, (size_t)esz);
    ins_ctx c{def, mem, mem + esz};
    if (value != nullptr && def->value_size > 0) {
        if (def->val_copy_in != nullptr)
            def->val_copy_in(c.ent, value, def->value_size);
        else
            memcpy(c.ent, value, (size_t)def->value_size);
    }
    if (def->key_copy_in != nullptr)
        def->key_copy_in(c.ent + def->value_size, kbuf, def->key_size, def->key_type);
    else
        memcpy(c.ent + def->value_size, kbuf, (size_t)def->key_size);

    int rc = insert_path(&c, path);
    eci_g_memdrv.mem_free(mem);
    return rc;
}
