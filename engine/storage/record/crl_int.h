/*
 * crl_int.h - the chunk form that both record-list stores share: a run of
 * segment units holding up to unit count x ids-per-unit record ids packed
 * back to back in ascending order, no header of its own.
 */
#ifndef CRL_INT_H
#define CRL_INT_H

#include <stdint.h>

#include "eci_crl.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_rlst.h"
#include "eci_seg.h"

#define CRL_ERR(code, fmt, ...) eci_error_set(nullptr, 0, (code), 0, fmt, nullptr, 0, ##__VA_ARGS__)

/* A copy of a store handle h with a segment handle of its own (member
 * seg), as a transaction level needs; null after recording nullcode (no
 * handle), ECI_CRL_E_MEMORY or the segment's error. */
template <typename T>
T *rl_handle_dup(const T *h, eciseg_t *T::*seg, int nullcode, const char *tag)
{
    if (h == nullptr) {
        CRL_ERR(nullcode, "%s no handle to duplicate.", tag);
        return nullptr;
    }
    T *d = (T *)eci_g_memdrv.mem_malloc(sizeof(T));
    if (d == nullptr) {
        CRL_ERR(ECI_CRL_E_MEMORY, "%s out of memory.", tag);
        return nullptr;
    }
    *d = *h;
    d->*seg = eci_seg_desc_dup(h->*seg);
    if (d->*seg == nullptr) {
        eci_g_memdrv.mem_free(d);
        return nullptr;
    }
    return d;
}

/* Closes the segment handle (member seg) of store handle h and frees h;
 * the segment close's result, 0 for no handle. */
template <typename T>
int rl_handle_close(T *h, eciseg_t *T::*seg)
{
    if (h == nullptr) return 0;
    const int rc = h->*seg != nullptr ? eci_seg_close(h->*seg) : 0;
    eci_g_memdrv.mem_free(h);
    return rc;
}

/* How a store lays out its chunks. */
struct crlchunk {
    eciseg_t *seg;
    int32_t rsize;
    int32_t rtype;
    int32_t per_unit; /* record ids per unit */
    int32_t e;        /* units of a segment block */
    int32_t growth;   /* 2: grow by the chunk's size, else by twice it */
};

static inline bool crl_is_zero(const ecisegloc_t *a)
{
    return a->sl_bno == 0 && a->sl_unit == 0 && a->sl_cnt == 0;
}
static inline bool crl_is_chunk(const ecisegloc_t *a) { return a->sl_unit != 0; }

/* A store's record ids per unit and units per block from its segment;
 * -1 (31103) when a unit cannot hold one record id. */
int crl_chunk_setup(crlchunk *c, eciseg_t *seg, int32_t unit, int32_t rsize, int32_t rtype,
                    int32_t growth);
/* Whether a list of n stays a chunk on its next insertion. */
static inline bool crl_chunk_fits(const crlchunk *c, int32_t n)
{
    return n / c->per_unit + 1 < c->e;
}
/* The chunk pinned at *ptr after checking that it can hold n. */
int crl_chunk_get(const crlchunk *c, const ecisegloc_t *addr, int32_t n, void **ptr);
int crl_chunk_insert(const crlchunk *c, ecisegloc_t *addr, int32_t n, const void *rid);
int crl_chunk_delete(const crlchunk *c, ecisegloc_t *addr, int32_t n, const void *rid);
int crl_chunk_gettop(const crlchunk *c, ecisegloc_t *addr, int32_t n, void *out);
int crl_chunk_getlst(const crlchunk *c, const ecisegloc_t *addr, int32_t n, ecirlst_t *list);
/* Entry index of the chunk into out. */
int crl_chunk_read(const crlchunk *c, const ecisegloc_t *addr, int32_t n, int32_t index, void *out);
/* Position of rid among the n sorted ids at base: 1 found at *pos, 0 its
 * place in *pos. */
int crl_bsearch(const uint8_t *base, int32_t n, int32_t rsize, int32_t rtype, const void *rid,
                int32_t *pos);

/* Context of the list operation of the chunked store's trees. */
enum { CRL_GET_COPY = 0, CRL_GET_RLST = 1, CRL_GET_PRINT = 2 };
struct crlctx {
    int32_t mode;
    void *buf;        /* CRL_GET_COPY: one record id */
    ecirlst_t *list;  /* CRL_GET_RLST */
    char *pos;        /* CRL_GET_PRINT: write position, null for standard output */
    char *end;
    int32_t seen;     /* entries listed so far */
};
int crl_ibt_get(const void *entry, int16_t value_size, int16_t key_size, int16_t key_type,
                void *ctx);
/* The chunk layout of an open chunked store. */
int crl_chunk_of(const ecicrl_t *crl, crlchunk *c);

#endif /* CRL_INT_H */
