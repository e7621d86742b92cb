/*
 * blk_bm_int.h - what the block manager's modules share: little-endian
 * field access, scratch blocks, argument checks and the sticky failure
 * state.
 */
#ifndef ECI_BLK_BM_INT_H
#define ECI_BLK_BM_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_blk.h"

/* Longest file name the block manager builds. */
#define BM_PATH_MAX 4096

static inline uint32_t bm_get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint64_t bm_get64(const uint8_t *p)
{
    return (uint64_t)bm_get32(p) | ((uint64_t)bm_get32(p + 4) << 32);
}
static inline void bm_put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
static inline void bm_put64(uint8_t *p, uint64_t v)
{
    bm_put32(p, (uint32_t)v);
    bm_put32(p + 4, (uint32_t)(v >> 32));
}
static inline uint16_t bm_get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void bm_put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

/* A zeroed block of the given size (at least ECI_BM_MIN_SCRATCH bytes), or
 * null with error 1. Free with bm_free_block. */
uint8_t *bm_alloc_block(int32_t blksz);
void bm_free_block(uint8_t *block);

/* Checks the block manager and the area number; 20001 when wrong. */
bool bm_check_area(const ecibm_t *bm, int area);

/* Refuses a write or flush when an earlier one on the area failed. */
bool bm_refuse_failed(const ecibm_t *bm, int area);
/* Remembers that a write or flush of the area failed with code. */
static inline void bm_mark_failed(ecibm_t *bm, int area, int code)
{
    if (bm->bm_failed[area] == 0) bm->bm_failed[area] = code;
}

/* An area's descriptor is set and cleared by the thread working on the
 * area and read by it, except that the in-doubt look (eci_bm_trn_peek) of
 * another thread of the process asks whether the journal is open while a
 * writer's begin may be opening it: the descriptor is stored and that
 * question read atomically, never half made. */
static inline void bm_set_io(ecibm_t *bm, int area, eciio_t *io)
{
    __atomic_store_n(&bm->bm_io[area], io, __ATOMIC_RELEASE);
}
static inline bool bm_io_open(const ecibm_t *bm, int area)
{
    return __atomic_load_n(&bm->bm_io[area], __ATOMIC_ACQUIRE) != nullptr;
}

/* The journal's remembered length (bm_trn_len) after this block manager
 * changed the area's file: a write that ended at byte end, a truncation to
 * len, or an opening, closing or failed write that leaves it unknown. Any
 * area may be passed; only the journal's is remembered. */
void bm_trn_len_wrote(ecibm_t *bm, int area, int64_t end);
void bm_trn_len_cut(ecibm_t *bm, int area, int64_t len);
void bm_trn_len_forget(ecibm_t *bm, int area);
/* The journal's length while it is trusted and known, else -1. */
int64_t bm_trn_len_known(const ecibm_t *bm);
/* The area's file was truncated: for the journal, blocks behind the cut
 * may show their old content after a power loss until the next flush
 * (bm_trn_rewritten). */
void bm_trn_truncated(ecibm_t *bm, int area);
/* The journal's length as a look at the file found it, remembered when the
 * length is trusted and not yet known, and the remembered length's word is
 * still before, as bm_trn_len_word read it before the look (a look made
 * before the trust began, or before this process changed the journal, is
 * not remembered). */
uint64_t bm_trn_len_word(const ecibm_t *bm);
void bm_trn_len_seen(ecibm_t *bm, uint64_t before, int64_t len);

/* The parameter checks of create (create 1) and open (create 0). */
int bm_check_and_set_par(eciwkspar_t *par, int create);

/* Fills the image of a new file from the parameters. */
void bm_fill_image(ecibm_t *bm, int dbtype);

/* The header's scratch block: encode the area's header into it (CRC
 * included when the area has one) and decode it back into the record. */
void bm_encode_header(const ecibm_t *bm, int area, uint8_t *block, int32_t blksz);
/* 0, or -1 after recording 20003, 20021 or 20010 (damaged counters). */
int bm_decode_header(ecibm_t *bm, int area, const uint8_t *block, int32_t blksz);

/* Closes and frees a half-built or finished record; the first failing
 * close is reported. */
int bm_destroy(ecibm_t *bm);

#endif /* ECI_BLK_BM_INT_H */
