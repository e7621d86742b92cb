/*
 * tsf_matx.h - dense double matrices for the statistics, autoregression and
 * forest families.
 *
 * Elements lie row by row: (r, c) is data[r * cols + c]. Header and data are
 * two allocations of the engine allocator, freed together by tsf_matx_free.
 * Operations that return a matrix return null after recording a code of
 * tsf_lib.h; a destination they allocated themselves is released first.
 * A matrix of 2^31 bytes or more is refused with TSF_ERR_MATX_ARG.
 */
#ifndef TSF_MATX_H
#define TSF_MATX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tsf_matx {
    int32_t rows;
    int32_t cols;
    double *data;
} tsf_matx_t;

tsf_matx_t *tsf_matx_alloc(int rows, int cols);
void tsf_matx_free(tsf_matx_t *m);

/* count / cols rows from a series: order 0 fills column by column, any
 * other order row by row. */
tsf_matx_t *tsf_matx_allocset(const double *x, int count, int cols, int order);

/* (n - p + 1) x p matrix of lagged values, row r = x[r+p-1], ..., x[r].
 * p > n: TSF_ERR_MATX_COUNT for ts_lag, TSF_ERR_MATX_ARG for embed. */
tsf_matx_t *tsf_matx_ts_lag(const double *x, int n, int p);
tsf_matx_t *tsf_matx_embed(const double *x, int n, int p);

/* dst null: a new matrix of src's shape; otherwise dst must have it. */
tsf_matx_t *tsf_matx_copy(tsf_matx_t *dst, const tsf_matx_t *src);
/* All values ascending as one sequence; dst may be src. */
tsf_matx_t *tsf_matx_sort(tsf_matx_t *dst, tsf_matx_t *src);
tsf_matx_t *tsf_matx_uminus(tsf_matx_t *dst, const tsf_matx_t *src);

/* Element-wise a op b, op one of '*', '+', '-', '/'; any other operator
 * leaves the destination as it was (a new one stays zero). */
tsf_matx_t *tsf_matx_calc(tsf_matx_t *dst, const tsf_matx_t *a, const tsf_matx_t *b, int op);
/* Element-wise src op scalar with the same operators. */
tsf_matx_t *tsf_matx_calc2(tsf_matx_t *dst, const tsf_matx_t *src, int op, double scalar);
/* New a.rows x b.cols product. */
tsf_matx_t *tsf_matx_mul(const tsf_matx_t *a, const tsf_matx_t *b);

/* Writes "[r]" and "(c)%.9f " per element, one line per row, to stdout. */
void tsf_matx_print(const tsf_matx_t *m);

#ifdef __cplusplus
}
#endif

#endif /* TSF_MATX_H */
