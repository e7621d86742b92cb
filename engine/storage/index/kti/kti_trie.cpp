/*
 * kti_trie.cpp - the key tree's trie: nodes read from and written to
 * their variable rows (byte tables in eci_kt.h), word rotations, and the
 * insertion and removal of one rotation with its counts.
 *
 * Counts: a node counts the records of which at least one rotation passes
 * through it. The rotations of one record are inserted in sorted order,
 * and each shares its first p bytes with the one before: the nodes of
 * those p bytes were counted already, so only positions from p on raise
 * their counts. A rotation ends either on a node boundary or splits the
 * node it ends in, so no node straddles position p.
 *
 * Removal lowers the same counts; nodes that reach 0 are freed only once
 * every rotation of the call was walked (kti_sweep), since a later
 * rotation's shared part still passes through them.
 */
#include <string.h>

#include <algorithm>

#include "eci_mem.h"
#include "eci_page.h"
#include "kti_int.h"

namespace {

int damaged(const char *msg) { return kti_err(ECI_BT_E_DAMAGED, msg); }

/* A count read from a row may hold any non-negative value; one at the top
 * of its range cannot count a record more, and only damage puts it there
 * (no index holds that many records), so a raise past it is refused. */
int count_full() { return damaged("a node count that cannot be raised."); }

int32_t encode(const ktinode_t *nd, uint8_t *b)
{
    if (nd->sep) {
        const uint16_t h = (uint16_t)(nd->n * 2);
        memcpy(b, &h, 2);
        for (int32_t i = 0; i < nd->n; i++) {
            uint8_t *e = b + 2 + 9 * i;
            memcpy(e, &nd->e[i].child, 4);
            memcpy(e + 4, &nd->e[i].count, 4);
            e[8] = nd->e[i].ch;
        }
        return 2 + 9 * nd->n;
    }
    const uint16_t h = (uint16_t)(nd->llen * 2 + 1);
    memcpy(b, &h, 2);
    memcpy(b + 2, &nd->child, 4);
    memcpy(b + 6, &nd->count, 4);
    memcpy(b + 10, nd->label, (size_t)nd->llen);
    return nd->llen + 10;
}

/* A node for a label of len bytes: a string node, or a separate node of
 * one entry for a single byte. */
void label_node(ktinode_t *nd, const uint8_t *label, int len, uint32_t child, int32_t count)
{
    if (len == 1) {
        nd->sep = 1;
        nd->n = 1;
        nd->e[0].child = child;
        nd->e[0].count = count;
        nd->e[0].ch = label[0];
        return;
    }
    nd->sep = 0;
    nd->child = child;
    nd->count = count;
    nd->llen = len;
    memcpy(nd->label, label, (size_t)len);
}

uint32_t new_label(ecikt_t *kt, const uint8_t *label, int len, uint32_t child, int32_t count)
{
    ktinode_t nd;
    label_node(&nd, label, len, child, count);
    return kti_new(kt, &nd);
}

/* New nodes for s[j .. len), counted once: separate nodes with room for
 * 90 entries for the first 3 positions, the rest one string node. The
 * row of the first, 0 on failure. */
uint32_t new_chain(ecikt_t *kt, const uint8_t *s, int j, int len)
{
    uint32_t below = 0;
    const int k = std::max(j, ECI_KT_PRELEVELS);
    if (k < len && (below = new_label(kt, s + k, len - k, 0, 1)) == 0) return 0;
    for (int pos = std::min(ECI_KT_PRELEVELS, len) - 1; pos >= j; pos--) {
        ktinode_t nd;
        nd.sep = 1;
        nd.n = ECI_KT_PRESIZE;
        memset(nd.e, 0, sizeof nd.e[0] * ECI_KT_PRESIZE);
        nd.e[0].child = below;
        nd.e[0].count = 1;
        nd.e[0].ch = s[pos];
        if ((below = kti_new(kt, &nd)) == 0) return 0;
    }
    return below;
}

/* Names child in place entry of row (-1: a string node's child). */
int set_child(ecikt_t *kt, uint32_t row, int entry, uint32_t child)
{
    ktinode_t nd;
    if (kti_read(kt, row, &nd) != 0) return -1;
    if (entry < 0) {
        if (nd.sep) return damaged("a parent reference that names no string node.");
        nd.child = child;
    } else {
        if (!nd.sep || entry >= nd.n) return damaged("a parent reference that names no entry.");
        nd.e[entry].child = child;
    }
    /* Same size: the row stays where it is. */
    return kti_rewrite(kt, row, &nd) == row ? 0 : damaged("a node moved on a rewrite of its size.");
}

/* Writes nd to row; a move is told to the parent. */
int put(ecikt_t *kt, uint32_t row, const ktinode_t *nd, uint32_t prow, int pentry)
{
    const uint32_t r = kti_rewrite(kt, row, nd);
    if (r == 0) return -1;
    return r == row ? 0 : set_child(kt, prow, pentry, r);
}

int find_entry(const ktinode_t *nd, uint8_t c)
{
    for (int32_t i = 0; i < nd->n; i++)
        if (nd->e[i].count != 0 && nd->e[i].ch == c) return i;
    return -1;
}

int note_step(ecikt_t *kt, uint32_t row, uint32_t prow, int pentry)
{
    if (kt->kt_nsteps == kt->kt_capsteps) {
        const int32_t cap = kt->kt_capsteps == 0 ? 64 : kt->kt_capsteps * 2;
        ktistep_t *s = static_cast<ktistep_t *>(eci_g_memdrv.mem_malloc(sizeof(ktistep_t) * (uint64_t)cap));
        if (s == nullptr) return kti_err(ECI_KT_E_NOMEM, "no memory for a deletion.");
        if (kt->kt_nsteps > 0) memcpy(s, kt->kt_steps, sizeof(ktistep_t) * (size_t)kt->kt_nsteps);
        eci_g_memdrv.mem_free(kt->kt_steps);
        kt->kt_steps = s;
        kt->kt_capsteps = cap;
    }
    kt->kt_steps[kt->kt_nsteps++] = {row, prow, pentry};
    return 0;
}

bool all_zero(const ktinode_t *nd)
{
    if (!nd->sep) return nd->count == 0;
    for (int32_t i = 0; i < nd->n; i++)
        if (nd->e[i].count != 0) return false;
    return true;
}

}  // namespace

int kti_read(ecikt_t *kt, uint32_t row, ktinode_t *nd)
{
    uint8_t b[KTI_MAX_ROW];
    int32_t len = 0;
    const int r = eci_vrow_get(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, row, b, sizeof b, &len, nullptr);
    if (r < 0) return -1;
    if (r != 1) return damaged("a trie row that is deleted or past the store.");
    if (len < 2) return damaged("a trie row shorter than its header.");
    uint16_t h;
    memcpy(&h, b, 2);
    if (h & 1) {
        const int32_t l = (h - 1) / 2;
        if (l < 2 || l >= ECI_KT_MAX_KEY || len < l + 10) return damaged("a string node that does not fit its row.");
        nd->sep = 0;
        memcpy(&nd->child, b + 2, 4);
        memcpy(&nd->count, b + 6, 4);
        nd->llen = l;
        memcpy(nd->label, b + 10, (size_t)l);
        /* A count is a number of records: below 0 it is damage, and would
         * reach a caller as a failure. */
        return nd->count < 0 ? damaged("a string node with a negative count.") : 0;
    }
    const int32_t n = h / 2;
    if (n < 1 || n > KTI_MAX_ENTRIES || len < 2 + 9 * n) return damaged("a separate node that does not fit its row.");
    nd->sep = 1;
    nd->n = n;
    for (int32_t i = 0; i < n; i++) {
        const uint8_t *e = b + 2 + 9 * i;
        memcpy(&nd->e[i].child, e, 4);
        memcpy(&nd->e[i].count, e + 4, 4);
        nd->e[i].ch = e[8];
        if (nd->e[i].count < 0) return damaged("a separate node entry with a negative count.");
    }
    return 0;
}

uint32_t kti_rewrite(ecikt_t *kt, uint32_t row, const ktinode_t *nd)
{
    uint8_t b[KTI_MAX_ROW];
    const int32_t len = encode(nd, b);
    return eci_vrow_update(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, row, b, len);
}

uint32_t kti_new(ecikt_t *kt, const ktinode_t *nd)
{
    uint8_t b[KTI_MAX_ROW];
    const int32_t len = encode(nd, b);
    return eci_vrow_insert(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, b, len);
}

int kti_write_hdr(ecikt_t *kt)
{
    void *p;
    const uint32_t hp = kt->kt_desc.id_root;
    if (eci_page_get(kt->kt_stm, hp, kt->kt_group, &p) != hp) return -1;
    memcpy(p, &kt->kt_hdr, offsetof(ecikthdr_t, kh_btdesc));
    return eci_page_write_release(kt->kt_stm, p);
}

int kti_top_add(ecikt_t *kt, int32_t d)
{
    ktinode_t nd;
    if (kti_read(kt, kt->kt_hdr.kh_root, &nd) != 0) return -1;
    if (!nd.sep) return damaged("the top node is no separate node.");
    if (d > 0 && nd.e[0].count > INT32_MAX - d) return count_full();
    nd.e[0].count += d;
    if (nd.e[0].count < 0) nd.e[0].count = 0;
    return kti_rewrite(kt, kt->kt_hdr.kh_root, &nd) == kt->kt_hdr.kh_root ? 0 : -1;
}

int kti_ins_rotation(ecikt_t *kt, const uint8_t *s, int len, int p)
{
    uint32_t prow = kt->kt_hdr.kh_root;
    int pentry = 0;
    ktinode_t nd;
    if (kti_read(kt, prow, &nd) != 0) return -1;
    uint32_t cur = nd.e[0].child;
    int i = 0;
    while (i < len) {
        if (cur == 0) {
            const uint32_t r = new_chain(kt, s, i, len);
            return r == 0 ? -1 : set_child(kt, prow, pentry, r);
        }
        if (kti_read(kt, cur, &nd) != 0) return -1;
        if (nd.sep) {
            const int e = find_entry(&nd, s[i]);
            if (e >= 0) {
                if (i >= p) {
                    if (nd.e[e].count == INT32_MAX) return count_full();
                    nd.e[e].count++;
                    if (put(kt, cur, &nd, prow, pentry) != 0) return -1;
                }
                prow = cur;
                pentry = e;
                cur = nd.e[e].child;
                i++;
                continue;
            }
            const uint32_t below = i + 1 < len ? new_chain(kt, s, i + 1, len) : 0;
            if (i + 1 < len && below == 0) return -1;
            int f = -1;
            for (int32_t k = 0; k < nd.n && f < 0; k++)
                if (nd.e[k].count == 0) f = k;
            if (f < 0) {
                if (nd.n >= KTI_MAX_ENTRIES) return damaged("a separate node with every character in use.");
                /* One entry larger: a new row, named by the parent. */
                f = nd.n++;
                nd.e[f] = {below, 1, s[i]};
                const uint32_t r = kti_new(kt, &nd);
                if (r == 0 || eci_vrow_delete(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, cur) != 0) return -1;
                return set_child(kt, prow, pentry, r);
            }
            nd.e[f] = {below, 1, s[i]};
            return put(kt, cur, &nd, prow, pentry);
        }
        /* A string node: how much of its label the rest of s matches. */
        int m = 0;
        while (m < nd.llen && i + m < len && nd.label[m] == s[i + m]) m++;
        const int32_t inc = i >= p ? 1 : 0;
        /* Every way on below that keeps a matched part raises its count
         * by inc: refuse a count that cannot take it before anything is
         * written. */
        if (inc && m > 0 && nd.count == INT32_MAX) return count_full();
        if (m == nd.llen) {
            if (inc) {
                nd.count++;
                if (put(kt, cur, &nd, prow, pentry) != 0) return -1;
            }
            prow = cur;
            pentry = -1;
            cur = nd.child;
            i += nd.llen;
            continue;
        }
        ktinode_t head;
        if (i + m == len) {
            /* s ends inside the label: the unmatched rest becomes a node
             * of its own below the matched part. */
            const uint32_t tail = new_label(kt, nd.label + m, nd.llen - m, nd.child, nd.count);
            if (tail == 0) return -1;
            label_node(&head, nd.label, m, tail, nd.count + inc);
            return put(kt, cur, &head, prow, pentry);
        }
        /* s and the label part at m: a separate node of two entries takes
         * the label's continuation and s's. */
        const uint32_t oldcont = nd.llen - m - 1 > 0
                                     ? new_label(kt, nd.label + m + 1, nd.llen - m - 1, nd.child, nd.count)
                                     : nd.child;
        if (nd.llen - m - 1 > 0 && oldcont == 0) return -1;
        const uint32_t newcont = i + m + 1 < len ? new_chain(kt, s, i + m + 1, len) : 0;
        if (i + m + 1 < len && newcont == 0) return -1;
        ktinode_t split;
        split.sep = 1;
        split.n = 2;
        split.e[0] = {oldcont, nd.count, nd.label[m]};
        split.e[1] = {newcont, 1, s[i + m]};
        if (m == 0) {
            const uint32_t r = kti_new(kt, &split);
            if (r == 0 || eci_vrow_delete(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, cur) != 0) return -1;
            return set_child(kt, prow, pentry, r);
        }
        const uint32_t r = kti_new(kt, &split);
        if (r == 0) return -1;
        label_node(&head, nd.label, m, r, nd.count + inc);
        return put(kt, cur, &head, prow, pentry);
    }
    return 0;
}

int kti_del_rotation(ecikt_t *kt, const uint8_t *s, int len, int p)
{
    uint32_t prow = kt->kt_hdr.kh_root;
    int pentry = 0;
    ktinode_t nd;
    if (kti_read(kt, prow, &nd) != 0) return -1;
    uint32_t cur = nd.e[0].child;
    int i = 0;
    while (i < len) {
        if (cur == 0) return kti_err(ECI_KT_E_NOPATH, "rotation not in the key tree.");
        if (kti_read(kt, cur, &nd) != 0 || note_step(kt, cur, prow, pentry) != 0) return -1;
        uint32_t next;
        if (nd.sep) {
            /* Within the shared part the entry may already be down to 0,
             * lowered by the rotation before: it still names its child. */
            int e = -1;
            for (int32_t k = 0; k < nd.n && e < 0; k++)
                if (nd.e[k].ch == s[i] && (nd.e[k].count != 0 || (i < p && nd.e[k].child != 0))) e = k;
            if (e < 0) return kti_err(ECI_KT_E_NOPATH, "rotation not in the key tree.");
            if (i >= p) {
                if (nd.e[e].count <= 0) return kti_err(ECI_KT_E_NOPATH, "rotation not in the key tree.");
                nd.e[e].count--;
                if (put(kt, cur, &nd, prow, pentry) != 0) return -1;
            }
            prow = cur;
            pentry = e;
            next = nd.e[e].child;
            i++;
        } else {
            if (nd.llen > len - i || memcmp(nd.label, s + i, (size_t)nd.llen) != 0)
                return kti_err(ECI_KT_E_NOPATH, "rotation not in the key tree.");
            if (i >= p) {
                if (nd.count <= 0) return kti_err(ECI_KT_E_NOPATH, "rotation not in the key tree.");
                nd.count--;
                if (put(kt, cur, &nd, prow, pentry) != 0) return -1;
            }
            prow = cur;
            pentry = -1;
            next = nd.child;
            i += nd.llen;
        }
        cur = next;
    }
    return 0;
}

int kti_sweep(ecikt_t *kt)
{
    const int32_t n = kt->kt_nsteps;
    kt->kt_nsteps = 0;
    if (n == 0) return 0;
    uint32_t *freed = static_cast<uint32_t *>(eci_g_memdrv.mem_malloc(sizeof(uint32_t) * (uint64_t)n));
    if (freed == nullptr) return kti_err(ECI_KT_E_NOMEM, "no memory for a deletion.");
    int32_t nfreed = 0;
    auto is_freed = [&](uint32_t row) {
        for (int32_t j = 0; j < nfreed; j++)
            if (freed[j] == row) return true;
        return false;
    };
    int rc = 0;
    /* Deepest and latest first, so that a node is looked at before its
     * parent on the same walk. No row is handed out during the sweep, so
     * a freed row number names nothing else. */
    for (int32_t k = n - 1; k >= 0 && rc == 0; k--) {
        const ktistep_t st = kt->kt_steps[k];
        if (is_freed(st.row)) continue;
        ktinode_t nd;
        if (kti_read(kt, st.row, &nd) != 0) {
            rc = -1;
            break;
        }
        if (!all_zero(&nd)) continue;
        if (eci_vrow_delete(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, st.row) != 0) {
            rc = -1;
            break;
        }
        freed[nfreed++] = st.row;
        /* The parent, when it stays, names the row no more. */
        if (is_freed(st.parent)) continue;
        ktinode_t pn;
        if (kti_read(kt, st.parent, &pn) != 0) {
            rc = -1;
            break;
        }
        bool changed = false;
        if (st.pentry < 0 && !pn.sep && pn.child == st.row) {
            pn.child = 0;
            changed = true;
        } else if (st.pentry >= 0 && pn.sep && st.pentry < pn.n && pn.e[st.pentry].child == st.row) {
            pn.e[st.pentry].child = 0;
            changed = true;
        }
        if (changed && kti_rewrite(kt, st.parent, &pn) != st.parent) rc = -1;
    }
    eci_g_memdrv.mem_free(freed);
    return rc;
}

int kti_rotations(const char *text, uint8_t (*rot)[ECI_KT_MAX_KEY + 1])
{
    const size_t tl = strnlen(text, ECI_KT_MAX_KEY);
    if (tl >= ECI_KT_MAX_KEY) return -1;
    /* Each rotation as an offset into words: the text without spaces,
     * from where each word starts there. */
    char joined[ECI_KT_MAX_KEY];
    int starts[ECI_KT_MAX_KEY / 2 + 1];
    int n = 0, jl = 0;
    for (size_t i = 0; i < tl; i++) {
        if (text[i] == ' ') continue;
        if (i == 0 || text[i - 1] == ' ') starts[n++] = jl;
        joined[jl++] = text[i];
    }
    joined[jl] = 0;
    std::sort(starts, starts + n, [&](int a, int b) { return strcmp(joined + a, joined + b) < 0; });
    for (int w = 0; w < n; w++) {
        const char *r = joined + starts[w];
        int m = 0;
        if (w > 0) {
            const char *q = joined + starts[w - 1];
            while (r[m] != 0 && r[m] == q[m]) m++;
        }
        rot[w][0] = (uint8_t)((m & 0x7f) | (w == 0 ? 0x80 : 0));
        memcpy(rot[w] + 1, r, strlen(r) + 1);
    }
    return n;
}
