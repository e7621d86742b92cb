/*
 * xorbased.h - the XOR coding of consecutive doubles that compressed
 * middle-rate columns keep their blocks in, and that their data in the
 * data files is written with.
 *
 * The coded form is a bit stream: bit k is bit (k mod 8) of byte k / 8,
 * and a field of several bits has its least significant bit first.
 *
 *   bits            meaning
 *   64              first value, unchanged
 *   then per value v after p (x = v ^ p):
 *   1: 0            x == 0, v repeats p
 *   2: 1 1 | n      x in the current window: n = 64 - L0 - T0 bits of x >> T0
 *   2: 1 0 | 5 | 6 | w
 *                   new window: lead (capped at 31), w - 1, then w bits of
 *                   x >> trail; L0 = lead, T0 = 64 - lead - w
 *
 * The window starts as L0 = T0 = 0 (all 64 bits). The new window is
 * taken unless x fits the current one and the current one is less than
 * 11 bits wider than x's meaningful bits.
 */
#ifndef XORBASED_H
#define XORBASED_H

#include <stddef.h>
#include <stdint.h>

#define SDTS_E_XORDATA 82910 /* XOR coded stream ends early or is damaged */

#ifdef __cplusplus
extern "C" {
#endif

/* Codes count values into out (out_bytes long, cleared first). Returns the
 * number of bits written (64 for one value, 0 for none), or -1 when out
 * is too small; nothing is recorded, the caller keeps the raw bytes. */
int64_t eci_xor_enc_dbl(const double *values, int32_t count, void *out, size_t out_bytes);

/* Decodes count values from coded (coded_bytes long) into out. Returns
 * the bits consumed, or -1 with SDTS_E_XORDATA when the stream ends before
 * count values or holds a window that does not fit 64 bits; the reader
 * never looks past coded_bytes. A count below 2 copies the first value
 * only (none for 0). */
int64_t eci_xor_dec_dbl(const void *coded, size_t coded_bytes, double *out, int32_t count);

#ifdef __cplusplus
}
#endif


/* ---- Compressed M rings ----
 *
 * An M column with COMP_UNIT keeps its ring as blocks of unit samples:
 * the block being filled lives in the staging block behind the
 * descriptor, every completed block is coded once (XOR for doubles, LZ4
 * otherwise, kept raw when that does not shrink it) into the ring record
 * of its block. While block b fills, its record still holds the previous
 * generation, so the positions not yet refilled stay readable.
 */
#ifdef __cplusplus
extern "C" {
#endif

struct sdtscol;
struct sdtsblk;
struct sdtsblkent;

/* A reader's decoding cache: the block it holds decoded and the fill
 * position of the current block when the cache was made. */
typedef struct sdtsdcache {
    int32_t block; /* -1 = none */
    int32_t fill;  /* insert count mod SAVE_COUNT at creation */
    /* unit x stored sample size bytes of decoded samples follow */
} sdtsdcache_t;

/* The store itself, ins_comp_dat, is declared with the insert path's
 * other internals (sdts_ins_int.h). */

/* Decodes one stored block into dst (raw_bytes = unit x stored size). */
int exec_decomp_dat(struct sdtscol *col, const struct sdtsblkent *ent, const struct sdtsblk *desc, void *dst,
                    int32_t raw_bytes);

sdtsdcache_t *sdts_get_decomp_init(struct sdtscol *col);
void sdts_get_decomp_finish(sdtsdcache_t *cache);

/* Copies count consecutive samples from ring index idx (no wrap). */
int get_decomp_dat(struct sdtscol *col, int32_t idx, int32_t count, void *dst, sdtsdcache_t *cache);
/* Copies count samples in ring order from start, wrapping to index 0 when
 * end < start; a null cache uses a temporary one. */
int get_decomp_asc(struct sdtscol *col, int32_t start, int32_t end, int32_t count, void *dst,
                   sdtsdcache_t *cache);

#ifdef __cplusplus
}
#endif


#ifdef __cplusplus
extern "C" {
#endif

/* Readers of M rings of every layout: the bit store of boolean columns
 * (one 0/1 byte per element out), the blocks of compressed ones (through
 * cache, or a temporary one when null), or the plain ring. count samples
 * in ring order from start, wrapping to index 0 when end < start; -1
 * with SDTS_E_RANGECNT for a start or count outside the ring. */
int get_mi_dat_asc(struct sdtscol *col, int32_t start, int32_t end, int32_t count, void *dst,
                   sdtsdcache_t *cache);
int get_mi_dat_one(struct sdtscol *col, int32_t idx, void *dst, sdtsdcache_t *cache);

#ifdef __cplusplus
}
#endif


/* Samples that do not fit the buffer given: an answer, not an error, so
 * nothing is recorded (the synchronisation then splits them into parts). */
#define SDTS_NOROOM (-2)

#ifdef __cplusplus
extern "C" {
#endif

/* Codes count samples from ring index start (wrapping) of a boolean or
 * compressed M column for a data file into buf (cap bytes): bits packed
 * from bit 0 for boolean columns, XOR coded doubles, LZ4 otherwise. The
 * reader always decodes, so the coded form is what is stored even when
 * it is not shorter. Returns the data length, SDTS_NOROOM when it does
 * not fit cap, or -1. */
int32_t sdts_get_sync_mdat(struct sdtscol *col, int32_t start, int32_t count, void *buf, int32_t cap);

/* Decodes count samples of such a column from data file bytes (len long)
 * into dst (count x stored size): -1 with SDTS_E_XORDATA or the LZ4 error
 * when the bytes end early or do not decode to exactly count samples. */
int sdts_decode_mdat(struct sdtscol *col, const void *data, int32_t len, int32_t count, void *dst);

#ifdef __cplusplus
}
#endif

#endif /* XORBASED_H */
