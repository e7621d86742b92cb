/*
 * eci_flt.h - floating-point comparison with a relative tolerance.
 *
 * Two values are equal when they differ by at most one unit of the type's
 * precision relative to the larger magnitude, and never less than that unit
 * itself: max(1, |a|, |b|) x 2^-52 for doubles, x 2^-23 for floats.
 */
#ifndef ECI_FLT_H
#define ECI_FLT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when equal within the tolerance, 1 when a > b, otherwise -1 (a NaN on
 * either side gives -1). */
int eci_flt_cmp_double(double a, double b);
int eci_flt_cmp_float(float a, float b);

#ifdef __cplusplus
}
#endif

#endif /* ECI_FLT_H */
