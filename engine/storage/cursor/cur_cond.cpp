/*
 * cur_cond.cpp - cursor conditions: the keys of a search copied by the
 * index's key data type (string keys through the index's conversion
 * function), the bounds of a between-search put in order, and the search
 * mode with the key part lists an index kind is opened with.
 *
 * A string-key condition holds at most ECI_CUR_MAX_KEYS keys of at most
 * ECI_CUR_MAX_KEY_BYTES converted bytes together; longer lists are
 * refused before anything is copied past those limits.
 */
#include <string.h>

#include "cur_int.h"
#include "eci_blk.h"
#include "eci_code.h"
#include "eci_dt.h"
#include "eci_mem.h"

namespace {

void *mem_alloc(uint64_t n)
{
    void *p = eci_g_memdrv.mem_malloc(n == 0 ? 1 : n);
    if (p == nullptr) cur_err(ECI_CUR_E_MEMORY, "no memory for a cursor condition.");
    return p;
}

/* Keys the operator reads; -1 for an operator without a search. */
int keys_needed(int op, int given)
{
    switch (op) {
    case ECI_CUR_OP_ALL: return 0;
    case ECI_CUR_OP_EQ:
    case ECI_CUR_OP_LT:
    case ECI_CUR_OP_GT:
    case ECI_CUR_OP_LE:
    case ECI_CUR_OP_GE:
    case ECI_CUR_OP_MATCH: return 1;
    case ECI_CUR_OP_IN: return given > 0 ? given : 1;
    case ECI_CUR_OP_BETWEEN:
    case ECI_CUR_OP_BETWEEN_AS: return 2;
    default: return -1;
    }
}

int is_string(int kind) { return kind == ECIDT_VARCHAR || kind == ECIDT_TEXT; }

/* The workspace encoding of idx's storage, or -1 with the block
 * manager's language error. */
int index_lang(const eciidx_t *idx)
{
    if (idx->ix_stm == nullptr || idx->ix_stm->stm_bm == nullptr)
        return cur_err(ECI_CUR_E_ARG, "index without storage.");
    const uint32_t lang = idx->ix_stm->stm_bm->bm_image[ECI_BMH_LANG];
    if (lang >= ECILANG_COUNT) return cur_err(ECI_BM_E_LANG, "unknown workspace encoding.");
    return (int)lang;
}

/* A growing byte buffer for the converted string keys: the conversion
 * function's result is only valid until its next call, so each key is
 * copied as soon as it is converted. */
struct KeyBuf {
    uint8_t *p = nullptr;
    int32_t len = 0, cap = 0;
    /* Room for n bytes in all, allocated exactly when nothing is held. */
    bool reserve(int64_t n)
    {
        if (p != nullptr || n <= 0 || n > ECI_CUR_MAX_KEY_BYTES) return true;
        p = static_cast<uint8_t *>(mem_alloc((uint64_t)n));
        if (p == nullptr) return false;
        cap = (int32_t)n;
        return true;
    }
    bool append(const void *src, int32_t n)
    {
        if (len + n > cap) {
            int32_t ncap = cap == 0 ? 256 : cap;
            while (ncap < len + n) ncap *= 2;
            uint8_t *q = static_cast<uint8_t *>(mem_alloc((uint64_t)ncap));
            if (q == nullptr) return false;
            if (len > 0) memcpy(q, p, (size_t)len);
            eci_g_memdrv.mem_free(p);
            p = q;
            cap = ncap;
        }
        memcpy(p + len, src, (size_t)n);
        len += n;
        return true;
    }
};

/* Copies n string keys: converted, with their terminators. Offsets of
 * each key go to offs. */
int copy_strings(const eciidx_t *idx, const void *const *keys, int n, KeyBuf *buf, int32_t *offs)
{
    const int lang = index_lang(idx);
    if (lang < 0) return -1;
    const ecicodefn_t *fn = eci_g_code_fn[lang];
    for (int i = 0; i < n; i++) {
        const char *conv = static_cast<const char *>(keys[i]);
        if (idx->ix_cfn != nullptr) {
            conv = idx->ix_cfn(fn, conv);
            if (conv == nullptr) return cur_err(ECI_CUR_E_CONVERT, "key conversion gave no text.");
        }
        const int32_t len = fn->strblen(conv, 1);
        if (len <= 0) return cur_err(ECI_CUR_E_KEYTYPE, "key text without a length.");
        if ((int64_t)buf->len + len > ECI_CUR_MAX_KEY_BYTES)
            return cur_err(ECI_CUR_E_KEYTYPE, "string keys longer than 65535 bytes together.");
        offs[i] = buf->len;
        if (!buf->append(conv, len)) return -1;
    }
    return 0;
}

int copy_fixed(const eciidx_t *idx, const void *const *keys, int n, KeyBuf *buf, int32_t *offs)
{
    const int size = eci_dt_size(idx->ix_desc.id_keytype, idx->ix_desc.id_keysize, ECIDT_FORM_MEM);
    if (size <= 0) return size < 0 ? -1 : cur_err(ECI_CUR_E_KEYTYPE, "key type without a size.");
    if (!buf->reserve((int64_t)size * n)) return -1;
    for (int i = 0; i < n; i++) {
        offs[i] = buf->len;
        if (!buf->append(keys[i], size)) return -1;
    }
    return 0;
}

/* Puts the two bounds of a between-search in order; equal bounds make an
 * equality search. */
int order_bounds(ecicurcond_t *c)
{
    const eciidx_t *idx = c->cc_idx;
    const int kind = ECIDT_KIND(idx->ix_desc.id_keytype);
    if (kind < ECIDT_INT8 || kind > ECIDT_LOG || kind == ECIDT_TEXT)
        return cur_err(ECI_CUR_E_KEYTYPE, "between-search on a key type without an order.");
    int lang = 0;
    if (kind == ECIDT_VARCHAR && (lang = index_lang(idx)) < 0) return -1;
    int r = 0;
    if (eci_dt_cmp(lang, idx->ix_desc.id_keytype, c->cc_keys[0], ECIDT_FORM_MEM, c->cc_keys[1],
                   ECIDT_FORM_MEM, &r) != 0)
        return -1;
    if (r == 0) {
        c->cc_op = ECI_CUR_OP_EQ;
        return 0;
    }
    if (r < 0) return 0;
    const int32_t l0 = c->cc_lens[0], l1 = c->cc_lens[1];
    c->cc_swap = static_cast<uint8_t *>(mem_alloc((uint64_t)l0 + (uint64_t)l1));
    if (c->cc_swap == nullptr) return -1;
    memcpy(c->cc_swap, c->cc_keys[1], (size_t)l1);
    memcpy(c->cc_swap + l1, c->cc_keys[0], (size_t)l0);
    c->cc_keys[0] = c->cc_swap;
    c->cc_keys[1] = c->cc_swap + l1;
    c->cc_lens[0] = l1;
    c->cc_lens[1] = l0;
    return 0;
}

}  // namespace

extern "C" void eci_cur_cond_free(ecicurcond_t *cond)
{
    if (cond == nullptr) return;
    eci_g_memdrv.mem_free(cond->cc_buf);
    eci_g_memdrv.mem_free(cond->cc_swap);
    eci_g_memdrv.mem_free(cond->cc_keys);  // the lengths share its block
    eci_g_memdrv.mem_free(cond);
}

namespace {

ecicurcond_t *cond_new(eciidx_t *idx, int op, int n)
{
    ecicurcond_t *c = static_cast<ecicurcond_t *>(mem_alloc(sizeof(ecicurcond_t)));
    if (c == nullptr) return nullptr;
    memset(c, 0, sizeof *c);
    c->cc_idx = idx;
    c->cc_op = op;
    /* One block for the key pointers and, after them, their lengths: a
     * point read prepares a condition per key. */
    void *kl = mem_alloc((sizeof(void *) + sizeof(int32_t)) * (uint64_t)(n + 1));
    if (kl == nullptr) {
        eci_cur_cond_free(c);
        return nullptr;
    }
    c->cc_keys = static_cast<const void **>(kl);
    c->cc_lens = reinterpret_cast<int32_t *>(c->cc_keys + n + 1);
    memset(c->cc_keys, 0, sizeof(void *) * (size_t)(n + 1));
    memset(c->cc_lens, 0, sizeof(int32_t) * (size_t)(n + 1));
    return c;
}

}  // namespace

extern "C" ecicurcond_t *eci_cur_cond_alloc(eciidx_t *idx, int op, const void *const *keys)
{
    if (idx == nullptr) {
        cur_err(ECI_CUR_E_ARG, "condition without an index.");
        return nullptr;
    }
    int given = 0;
    if (keys != nullptr)
        while (keys[given] != nullptr) given++;
    const int n = keys_needed(op, given);
    if (n < 0) {
        cur_err(ECI_CUR_E_OPERATOR, "operator without a search.");
        return nullptr;
    }
    if (given < n) {
        cur_err(ECI_CUR_E_ARG, "fewer keys than the operator needs.");
        return nullptr;
    }
    const int kind = ECIDT_KIND(idx->ix_desc.id_keytype);
    if (n > 0 && (kind == 0 || kind > ECIDT_LOG)) {
        cur_err(ECI_CUR_E_KEYTYPE, "key type without cursor support.");
        return nullptr;
    }
    if (n > ECI_CUR_MAX_KEYS && is_string(kind)) {
        cur_err(ECI_CUR_E_KEYTYPE, "more than 130 string keys.");
        return nullptr;
    }
    ecicurcond_t *c = cond_new(idx, op, n);
    if (c == nullptr) return nullptr;
    c->cc_nkeys = n;
    if (n == 0) return c;
    int32_t few[8];
    int32_t *offs = n <= 8 ? few : static_cast<int32_t *>(mem_alloc(sizeof(int32_t) * (uint64_t)n));
    KeyBuf buf;
    int rc = offs == nullptr ? -1
             : is_string(kind) ? copy_strings(idx, keys, n, &buf, offs)
                               : copy_fixed(idx, keys, n, &buf, offs);
    if (rc == 0) {
        c->cc_buf = buf.p;
        c->cc_buflen = buf.len;
        buf.p = nullptr;
        for (int i = 0; i < n; i++) {
            c->cc_keys[i] = c->cc_buf + offs[i];
            c->cc_lens[i] = (i + 1 < n ? offs[i + 1] : buf.len) - offs[i];
        }
        if (op == ECI_CUR_OP_BETWEEN) rc = order_bounds(c);
    }
    if (offs != few) eci_g_memdrv.mem_free(offs);
    eci_g_memdrv.mem_free(buf.p);
    if (rc != 0) {
        eci_cur_cond_free(c);
        return nullptr;
    }
    return c;
}

ecicurcond_t *cur_cond_dup(const ecicurcond_t *cond)
{
    ecicurcond_t *c = cond_new(cond->cc_idx, cond->cc_op, cond->cc_nkeys);
    if (c == nullptr) return nullptr;
    c->cc_nkeys = cond->cc_nkeys;
    if (cond->cc_nkeys == 0) return c;
    /* The keys may sit in the buffer or, swapped, in the swap area: they
     * are copied one after the other in their present order. */
    int32_t total = 0;
    for (int i = 0; i < cond->cc_nkeys; i++) total += cond->cc_lens[i];
    c->cc_buf = static_cast<uint8_t *>(mem_alloc((uint64_t)total));
    if (c->cc_buf == nullptr) {
        eci_cur_cond_free(c);
        return nullptr;
    }
    int32_t at = 0;
    for (int i = 0; i < cond->cc_nkeys; i++) {
        const int32_t l = cond->cc_lens[i];
        memcpy(c->cc_buf + at, cond->cc_keys[i], (size_t)l);
        c->cc_keys[i] = c->cc_buf + at;
        c->cc_lens[i] = l;
        at += l;
    }
    c->cc_buflen = total;
    return c;
}

ecicurcond_t *cur_cond_key(const ecicurcond_t *cond, int i, int op)
{
    ecicurcond_t *c = cond_new(cond->cc_idx, op, 1);
    if (c == nullptr) return nullptr;
    const int32_t l = cond->cc_lens[i];
    c->cc_buf = static_cast<uint8_t *>(mem_alloc((uint64_t)l));
    if (c->cc_buf == nullptr) {
        eci_cur_cond_free(c);
        return nullptr;
    }
    memcpy(c->cc_buf, cond->cc_keys[i], (size_t)l);
    c->cc_buflen = l;
    c->cc_keys[0] = c->cc_buf;
    c->cc_lens[0] = l;
    c->cc_nkeys = 1;
    return c;
}

extern "C" int eci_cur_cond_parse_key(const ecicurcond_t *cond, const void **first,
                                      const void **second)
{
    if (cond == nullptr || first == nullptr || second == nullptr)
        return cur_err(ECI_CUR_E_ARG, "condition or key lists missing.");
    static const int kMode[] = {
        /* 100 */ 3, /* 101 */ 0, /* 102 */ -1, /* 103 */ 4, /* 104 */ 6, /* 105 */ 5,
        /* 106 */ 7, /* 107 */ 1, /* 108 */ 0,  /* 109 */ -1, /* 110 */ 2, /* 111 */ 2,
    };
    const int op = cond->cc_op;
    const int mode = op >= ECI_CUR_OP_ALL && op <= ECI_CUR_OP_BETWEEN_AS ? kMode[op - 100] : -1;
    if (mode < 0) return cur_err(ECI_CUR_E_OPERATOR, "operator without a search mode.");
    first[0] = second[0] = second[1] = nullptr;
    if (op == ECI_CUR_OP_IN) {
        for (int i = 0; i < cond->cc_nkeys; i++) first[i] = cond->cc_keys[i];
        first[cond->cc_nkeys] = nullptr;
        return mode;
    }
    first[1] = nullptr;
    if (cond->cc_nkeys > 0) first[0] = cond->cc_keys[0];
    if (op == ECI_CUR_OP_BETWEEN || op == ECI_CUR_OP_BETWEEN_AS) second[0] = cond->cc_keys[1];
    return mode;
}
