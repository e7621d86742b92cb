/*
 * kti_inc.cpp - type-ahead over a key tree: a path of the characters
 * typed so far through the trie (states drawn in eci_kt.h), the number of
 * records they match and the characters that may come next.
 *
 * Path entry 0 is the top: the trie's first node and the record count.
 * Each accepted character adds an entry with the count it matched and the
 * row to read for the next one: a string node read on inside its label
 * (ki_lpos the place in it), or the child the label or entry leads to.
 */
#include <string.h>

#include "eci_mem.h"
#include "kti_int.h"

namespace {

void reset(eciktinc_t *st)
{
    ktinode_t top;
    st->ki_depth = 1;
    st->ki_lpos = 0;
    st->ki_text[0] = 0;
    st->ki_path[0].ch = 0;
    if (kti_read(st->ki_kt, st->ki_kt->kt_hdr.kh_root, &top) != 0) {
        st->ki_path[0].row = 0;
        st->ki_path[0].count = 0;
        st->ki_status = -1;
        st->ki_count = 0;
        return;
    }
    st->ki_path[0].row = top.e[0].child;
    st->ki_path[0].count = top.e[0].count;
    st->ki_status = 1;
    st->ki_count = top.e[0].count;
}

void add(eciktinc_t *st, uint8_t c)
{
    /* The path holds 128 characters: a key is shorter, so nothing more
     * can match. */
    if (st->ki_depth > ECI_KT_MAX_KEY) {
        st->ki_status = 0;
        return;
    }
    const uint32_t row = st->ki_path[st->ki_depth - 1].row;
    if (row == 0) {
        st->ki_status = 0;
        return;
    }
    ktinode_t nd;
    if (kti_read(st->ki_kt, row, &nd) != 0) {
        st->ki_status = -1;
        return;
    }
    uint32_t next;
    int32_t count, lpos;
    if (nd.sep) {
        int e = -1;
        for (int32_t i = 0; i < nd.n && e < 0; i++)
            if (nd.e[i].count != 0 && nd.e[i].ch == c) e = i;
        if (e < 0) {
            st->ki_status = 0;
            return;
        }
        next = nd.e[e].child;
        count = nd.e[e].count;
        lpos = 0;
    } else {
        if (st->ki_lpos >= nd.llen || nd.label[st->ki_lpos] != c) {
            st->ki_status = 0;
            return;
        }
        count = nd.count;
        if (st->ki_lpos + 1 >= nd.llen) {
            next = nd.child;
            lpos = 0;
        } else {
            next = row;
            lpos = st->ki_lpos + 1;
        }
    }
    const int32_t d = st->ki_depth++;
    st->ki_path[d].row = next;
    st->ki_path[d].count = count;
    st->ki_path[d].ch = c;
    st->ki_text[d - 1] = (char)c;
    st->ki_text[d] = 0;
    st->ki_lpos = lpos;
    st->ki_status = 1;
    st->ki_count = count;
}

void remove_last(eciktinc_t *st)
{
    if (st->ki_depth > 1) {
        st->ki_depth--;
        st->ki_text[st->ki_depth - 1] = 0;
    }
    /* Inside a string node the place is how many of the trailing entries
     * read on in the same row, less the one that entered it. */
    const uint32_t row = st->ki_path[st->ki_depth - 1].row;
    int32_t same = 0;
    for (int32_t i = st->ki_depth - 1; i >= 0 && st->ki_path[i].row == row; i--) same++;
    st->ki_lpos = same > 0 ? same - 1 : 0;
    st->ki_status = 1;
    st->ki_count = st->ki_path[st->ki_depth - 1].count;
}

}  // namespace

extern "C" eciktinc_t *eci_kt_inc_search(ecikt_t *kt, eciktinc_t *st, int mode, int c)
{
    if (kt == nullptr) {
        kti_err(ECI_BT_E_MISSING, "type-ahead without an index.");
        return nullptr;
    }
    if (st == nullptr) {
        st = static_cast<eciktinc_t *>(eci_g_memdrv.mem_malloc(sizeof(eciktinc_t)));
        if (st == nullptr) {
            kti_err(ECI_KT_E_NOMEM, "no memory for a type-ahead state.");
            return nullptr;
        }
        memset(st, 0, sizeof *st);
        st->ki_kt = kt;
        mode = 2;
    }
    st->ki_kt = kt;
    if (st->ki_depth < 1) mode = 2;
    switch (mode) {
    case 2: reset(st); break;
    case 1: remove_last(st); break;
    default: add(st, (uint8_t)c); break;
    }
    st->ki_mode = mode;
    return st;
}

extern "C" int64_t eci_kt_inc_next(eciktinc_t *st, char *out, int32_t size)
{
    if (st == nullptr || out == nullptr || size < 1) return kti_err(ECI_BT_E_MISSING, "type-ahead without state or buffer.");
    out[0] = 0;
    const uint32_t row = st->ki_path[st->ki_depth - 1].row;
    if (row == 0) return st->ki_count;
    ktinode_t nd;
    if (kti_read(st->ki_kt, row, &nd) != 0) return -1;
    int32_t k = 0;
    if (!nd.sep) {
        if (st->ki_lpos < nd.llen && size > 1) out[k++] = (char)nd.label[st->ki_lpos];
    } else {
        for (int32_t i = 0; i < nd.n && k < size - 1; i++)
            if (nd.e[i].count != 0) out[k++] = (char)nd.e[i].ch;
    }
    out[k] = 0;
    return st->ki_count;
}

extern "C" void eci_kt_inc_end(eciktinc_t *st) { eci_g_memdrv.mem_free(st); }
