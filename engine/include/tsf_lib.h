/*
 * tsf_lib.h - the analytics library's common frame: error codes and their
 * texts, the version query and the comparison functions handed to sorts.
 *
 * Every tsf_ operation that can fail returns 0 (or an object) on success and
 * -1 (or null) after recording exactly one code below in the calling
 * thread's error record (eci_error.h). The engine's own message table has
 * no text for these codes: tsf_error_message is the only way to the texts.
 *
 * A result the library could not compute for the data at hand is the quiet
 * NaN with the bits 0x7ff8000000000000; callers test for NaN, never for 0.
 */
#ifndef TSF_LIB_H
#define TSF_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSF_ERR_MEMORY 1           /* the engine's code for exhausted memory */
#define TSF_ERR_MATX_ARG 118101    /* bad matrix arguments or sizes */
#define TSF_ERR_MATX_SHAPE 118102  /* matrix shapes differ */
#define TSF_ERR_MATX_MUL 118103    /* left columns != right rows */
#define TSF_ERR_MATX_COUNT 118104  /* series length does not fit the shape */
#define TSF_ERR_SINGULAR 118201    /* linear system without a unique solution */
#define TSF_ERR_STAT_ARG 118301
#define TSF_ERR_STAT_DATA 118302   /* too few values */
#define TSF_ERR_STAT_COUNT 118303  /* two samples of different sizes */
#define TSF_ERR_STAT_NEG 118304
#define TSF_ERR_STAT_NEGP 118305
#define TSF_ERR_STAT_BADP 118306
#define TSF_ERR_STAT_MATX 118307
#define TSF_ERR_STAT_MEAN 118308   /* one-sample test without its mean; no text */
#define TSF_ERR_SMA_ARG 118401
#define TSF_ERR_SES_ARG 118403
#define TSF_ERR_HW_ARG 118404
#define TSF_ERR_AR_ARG 118501
#define TSF_ERR_FFTA_ARG 118601
#define TSF_ERR_RFR_ARG 118701
#define TSF_ERR_RFR_UNTRAINED 118702
#define TSF_ERR_RFR_TRAINED 118703
#define TSF_ERR_RFR_COUNT 118704
#define TSF_ERR_RFR_UNSUPPORTED 118705
#define TSF_ERR_RFR_BUFFER 118706
#define TSF_ERR_RFR_PREDICT 118707
#define TSF_ERR_FFT_ARG 118901

/* Writes "<text> [<code>]" for a code of the table, otherwise
 * "tsf library error [<code>]", and returns the characters written (without
 * the terminating zero). The buffer is not bounded: 128 bytes always do. */
int tsf_error_message(int code, char *buf);

/* Writes "error tsf : <message> \n" to standard output. */
void tsf_error_print(int code);

/* Stores 1, 0, 1; a null pointer is skipped. */
void tsf_get_version(int32_t *major, int32_t *minor, int32_t *revision);

/* Ascending order of doubles for qsort: 1, -1 or 0 (a NaN compares equal to
 * everything). The two are the same function under the names the
 * statistics (dblcmp) and the matrices (dbl_cmp) use. */
int dbl_cmp(const void *a, const void *b);
int dblcmp(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif /* TSF_LIB_H */
