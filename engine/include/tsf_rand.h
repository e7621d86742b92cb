/*
 * tsf_rand.h - the process-wide MT19937 generator and its variates.
 *
 * One generator serves the whole process, unlocked: concurrent callers get
 * interleaved sequences. Until seeded it seeds itself with 5489 at the first
 * raw output. The first variate drawn in the process reseeds it with 10000,
 * whatever seed was set before, so that variate sequences start alike in
 * every process; tsf_rand_ui32_init afterwards still takes effect.
 */
#ifndef TSF_RAND_H
#define TSF_RAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t tsf_rand_ui32(void);
void tsf_rand_ui32_init(uint32_t seed);

double tsf_rand_exp(double lambda);
double tsf_rand_normal(double mean, double dev);
double tsf_rand_lnormal(double mean, double dev);
double tsf_rand_chi(int k);
double tsf_rand_cauchy(double location, double scale);
double tsf_rand_gamma(double scale, double shape);
double tsf_rand_igauss(double mean, double shape);

#ifdef __cplusplus
}
#endif

#endif /* TSF_RAND_H */
