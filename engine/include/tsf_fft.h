/*
 * tsf_fft.h - magnitude spectra of blocks of N samples: window function,
 * radix-2 transform, N/2 + 1 bins {frequency, magnitude}, optional
 * averaging of the last two blocks and ordering by magnitude.
 *
 * Two twins behave alike: tsf_fft_* on doubles and tsf_fftfl_* on floats
 * (f32 blocks, bins, tables and arithmetic). Both take the same parameter
 * record. All tables are built at init; an analysis allocates nothing.
 *
 * Magnitudes are |X_k| of X_k = sum x_i w_i e^(-2 pi i k j / N), not
 * scaled by N; bin k has frequency k * rate / N.
 */
#ifndef TSF_FFT_H
#define TSF_FFT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Window function kinds; every other value is rectangular (values below 1
 * are stored as 1). */
#define TSF_WIN_RECT 1
#define TSF_WIN_HAMMING 2
#define TSF_WIN_HANN 3
#define TSF_WIN_BLACKMAN 4
#define TSF_WIN_FLATTOP 5

#define TSF_FFT_STD 0x1u        /* standardise each block first */
#define TSF_FFT_SORT 0x2u       /* order the bins by descending magnitude */
#define TSF_FFT_NOAVG 0x40000u  /* averaging off whatever the overlap */

typedef struct tsf_fft_param {
    int32_t count;   /* N: a power of two, at least 1 */
    int32_t overlap; /* 0 to 99; above 0 averages each block with the one before */
    double rate;     /* sampling rate; frequencies come out in its unit */
    int32_t window;  /* TSF_WIN_* */
    uint32_t flags;  /* TSF_FFT_* */
} tsf_fft_param_t;

typedef struct tsf_fft_bin {
    double freq;
    double mag;
} tsf_fft_bin_t;

typedef struct tsf_fftfl_bin {
    float freq;
    float mag;
} tsf_fftfl_bin_t;

typedef struct tsf_fft_cpx {
    double re;
    double im;
} tsf_fft_cpx_t;

typedef struct tsf_fftfl_cpx {
    float re;
    float im;
} tsf_fftfl_cpx_t;

/* The spectrum object; callers read `bins` after every analysis. */
typedef struct tsf_fft {
    tsf_fft_param_t param; /* as corrected by init */
    tsf_fft_bin_t *bins;   /* N/2 + 1 */
    double *window;        /* N coefficients */
    double *stdbuf;        /* N, only with TSF_FFT_STD */
    double *sintbl;        /* N + N/4: sin(2 pi k / N); the cosine is N/4 further on */
    int32_t *bitrev;       /* N */
    tsf_fft_cpx_t *work;   /* N */
    uint64_t analyses;     /* blocks analysed */
    double *prev;          /* N/2 + 1 raw magnitudes of the last block, only when averaging */
} tsf_fft_t;

typedef struct tsf_fftfl {
    tsf_fft_param_t param;
    tsf_fftfl_bin_t *bins;
    float *window;
    float *stdbuf;
    float *sintbl;
    int32_t *bitrev;
    tsf_fftfl_cpx_t *work;
    uint64_t analyses;
    float *prev;
} tsf_fftfl_t;

/* Null with 118901 for a null param, N < 1, N not a power of two or an
 * overlap outside 0..99; null with 1 when memory runs out. */
tsf_fft_t *tsf_fft_init(const tsf_fft_param_t *param);
/* One block of N values (not modified) into the bins; -1 with 118901 for
 * a null object or block, the bins then unchanged. */
int tsf_fft_analyze(tsf_fft_t *fft, const double *values);
void tsf_fft_end(tsf_fft_t *fft);

tsf_fftfl_t *tsf_fftfl_init(const tsf_fft_param_t *param);
int tsf_fftfl_analyze(tsf_fftfl_t *fft, const float *values);
void tsf_fftfl_end(tsf_fftfl_t *fft);

/* Descending magnitude, for qsort over bins (a NaN compares equal). */
int magni_comp(const void *a, const void *b);
int magni_compfl(const void *a, const void *b);

/* Table builders of init; each returns null after recording 1 when memory
 * runs out, and each destroy ignores null. Window coefficients for
 * i = 0 .. N-1 over the denominator N - 1; for N = 1 every kind gives 1. */
double *tsf_win_create_int(int kind, int n);
float *tsf_win_createfl_int(int kind, int n);
void tsf_win_destroy_int(double *w);
void tsf_win_destroyfl_int(float *w);
double *tsf_sintbl_create_int(int n);
float *tsf_sintbl_createfl_int(int n);
void tsf_sintbl_destroy_int(double *t);
void tsf_sintbl_destroyfl_int(float *t);
int32_t *tsf_bitrev_create_int(int n);
void tsf_bitrev_destroy_int(int32_t *t);

#ifdef __cplusplus
}
#endif

#endif /* TSF_FFT_H */
