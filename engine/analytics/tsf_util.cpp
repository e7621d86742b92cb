/*
 * tsf_util.cpp - the analytics library's error texts, version and the
 * comparison functions its sorts use.
 */
#include <float.h>
#include <math.h>
#include <stdio.h>

#include "tsf_int.h"
#include "tsf_lib.h"

namespace {

// Pairs one code with its text. tsf_error_message scans the table linearly and stops at the first
// usable match, so the codes need no sorted order.
struct ErrText {
    int code;
    const char *text;
};

// Looked up in this order; the texts are the library's published wording,
// misspellings included, since callers may match on them.
const ErrText kErrTexts[] = {
    {118101, "Arguments error in matrix function"},
    {118102, "Matrix data check error"},
    {118103, "Number of left and right sides is different by multiplication of matrix"},
    {118104, "Matrix invalid data count"},
    {118201, "Matix is singular"},
    {118301, "Arguments error in statistics function"},
    {118302, "There is not enough data to calculate"},
    {118303, "Number of data do not match"},
    {118304, "Negative values can not be handled"},
    {118305, "Negative p-value"},
    {118306, "Incorrect p-value"},
    {118307, "There is not enough matrix data to calculate"},
    {118401, "Arguments error in SMA function"},
    {118403, "Arguments error in SES function"},
    {118404, "Arguments error in HW function"},
    {118501, "Arguments error in AR function"},
    {118601, "Arguments error in FFT analyze function"},
    {118701, "Arguments error in RFR function"},
    {118702, "RFR estimate function no learninng"},
    {118703, "RFR training function already learnning"},
    {118704, "RFR function invalid data cout"},
    {118705, "RFR not function support"},
    {118706, "RFR function buffer not enough"},
    {118707, "RFR function invaild request predict count"},
    {118901, "Arguments error"},
};

// Ascending order for qsort-style callers. Comparing instead of subtracting keeps differences
// below 1, which a cast to int would drop. A NaN compares equal to any number, so arrays to be
// sorted must hold none.
int compare_doubles(const void *a, const void *b)
{
    double x = *static_cast<const double *>(a);
    double y = *static_cast<const double *>(b);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

}  // namespace

namespace tsf {

// Expects v in ascending order and n of at least 1. Quartiles sit at fractional positions counted
// from 1: for n = 6, p1 is 2.25, so q1 is v[1] plus a quarter of the step to v[2].
void quartiles(const double *v, int n, double *q1, double *q3)
{
    double p1 = (n - 1) * 0.25 + 1;
    double p3 = ((n - 1) * 0.25) * 3 + 1;
    // Both positions are whole here, as 2 and 4 for n = 5. This also covers n = 1, where
    // interpolating would read v[1], past the end.
    if ((n - 1) % 4 == 0) {
        *q1 = v[(int)p1 - 1];
        *q3 = v[(int)p3 - 1];
        return;
    }
    // v counts from 1: v(k) is v[k - 1].
    int k1 = (int)floor(p1), k3 = (int)floor(p3);
    *q1 = v[k1 - 1] + (p1 - k1) * (v[k1] - v[k1 - 1]);
    *q3 = v[k3 - 1] + (p3 - k3) * (v[k3] - v[k3 - 1]);
}

// Sample excess kurtosis and skewness from sums of fourth and third powers of deviations. An n of
// 1, 2 or 3 makes a kurtosis denominator zero, and s must not be zero.
void kurt_skew(int n, double sum4, double sum3, double s, double *kurt, double *skew)
{
    // In double, the products of n neither overflow int nor divide as integers.
    double dn = n;
    *kurt = (dn + 1) * dn / ((dn - 1) * (dn - 2) * (dn - 3)) * sum4 / pow(s, 4) -
            3 * (dn - 1) * (dn - 1) / ((dn - 2) * (dn - 3));
    *skew = dn / ((dn - 1) * (dn - 2)) * sum3 / pow(s, 3);
}

void RecipSum::add(double x)
{
    if (!started) {
        h = 1 / x;
        started = true;
    } else if (fabs(h) <= DBL_MAX) {
        // Skipped once h is infinite or NaN: after a zero sample, a later negative zero would
        // otherwise turn infinity into NaN.
        h += 1 / x;
    }
}

// Samples 1, 2 and 4 give h = 1.75 and a mean of 3 / 1.75, about 1.71. A non-finite h is returned
// as it is, since n / infinity would give 0.
double RecipSum::hmean(int n) const { return fabs(h) <= DBL_MAX ? n / h : h; }

}  // namespace tsf

extern "C" {

// Returns the length sprintf reports. The buffer's size is not checked: the longest result, for
// 118103, takes 81 bytes with its terminator.
int tsf_error_message(int code, char *buf)
{
    for (const ErrText &e : kErrTexts)
        if (e.code == code && e.text[0] != '\0') return sprintf(buf, "%s [%d]", e.text, code);
    return sprintf(buf, "tsf library error [%d]", code);
}

void tsf_error_print(int code)
{
    char buf[128];
    tsf_error_message(code, buf);
    printf("error tsf : %s \n", buf);
}

void tsf_get_version(int32_t *major, int32_t *minor, int32_t *revision)
{
    if (major != nullptr) *major = 1;
    if (minor != nullptr) *minor = 0;
    if (revision != nullptr) *revision = 1;
}

int dbl_cmp(const void *a, const void *b) { return compare_doubles(a, b); }

int dblcmp(const void *a, const void *b) { return compare_doubles(a, b); }

}  // extern "C"
