/*
 * tsf_matx.cpp - dense double matrices: allocation, building from series,
 * element-wise arithmetic, sorting and products.
 *
 * Every size is computed in 64 bits and a matrix of 2^31 bytes or more is
 * refused: the arithmetic of 32-bit counts would otherwise wrap and hand
 * back a block smaller than the loops that fill it.
 */
#include <stdio.h>
#include <stdlib.h>

#include <stddef.h>
#include <type_traits>

#include "tsf_int.h"
#include "tsf_lib.h"
#include "tsf_matx.h"

// Later families copy this header by value; keep its layout fixed.
static_assert(std::is_standard_layout<tsf_matx_t>::value, "tsf_matx_t must stay a plain record");
// Two 4-byte counts followed by an 8-byte pointer make 16, so a target with 4-byte pointers stops
// here at compile time instead of building with another layout.
static_assert(sizeof(tsf_matx_t) == 16, "tsf_matx_t is rows, cols, data");
static_assert(offsetof(tsf_matx_t, rows) == 0 && offsetof(tsf_matx_t, cols) == 4 && offsetof(tsf_matx_t, data) == 8,
              "tsf_matx_t field offsets");

namespace {

// Divided by sizeof(double) this is 268435456 elements. new_matrix refuses that count itself, so
// the largest matrix holds 268435455 doubles, or 2147483640 bytes.
constexpr int64_t kMaxBytes = int64_t(1) << 31;

// The cast widens rows before the multiplication; casting the finished product would come too late
// to stop a 32-bit overflow.
int64_t elements(const tsf_matx_t *m) { return (int64_t)m->rows * m->cols; }

bool same_shape(const tsf_matx_t *a, const tsf_matx_t *b) { return a->rows == b->rows && a->cols == b->cols; }

// A zero matrix; null after recording the code. Shapes are checked here
// so every constructor refuses oversized ones alike.
tsf_matx_t *new_matrix(int64_t rows, int64_t cols)
{
    // rows and cols come from 32-bit counts, so their product fits in 64 bits.
    if (rows < 1 || cols < 1 || rows > INT32_MAX || cols > INT32_MAX || rows * cols >= kMaxBytes / (int64_t)sizeof(double)) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    auto *m = static_cast<tsf_matx_t *>(tsf::mem_alloc(sizeof(tsf_matx_t)));
    if (m == nullptr) {
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    // The shape check above has already bounded the product, so neither the casts nor the
    // multiplication by 8 can lose anything.
    uint64_t bytes = (uint64_t)(rows * cols) * sizeof(double);
    m->data = static_cast<double *>(tsf::mem_alloc(bytes));
    if (m->data == nullptr) {
        // The header already exists at this point and is released here, so a failed call leaves
        // nothing allocated.
        tsf::mem_free(m);
        tsf::fail(TSF_ERR_MEMORY);
        return nullptr;
    }
    // All-zero bytes read as 0.0 in IEEE doubles, which gives callers a zero matrix without an
    // element loop.
    memset(m->data, 0, bytes);
    m->rows = (int32_t)rows;
    m->cols = (int32_t)cols;
    return m;
}

// The destination of an element-wise operation: dst when it has src's
// shape, a new matrix when dst is null, otherwise null with 118102.
tsf_matx_t *target_for(tsf_matx_t *dst, const tsf_matx_t *src)
{
    if (dst == nullptr) return new_matrix(src->rows, src->cols);
    if (!same_shape(dst, src)) {
        tsf::fail(TSF_ERR_MATX_SHAPE);
        return nullptr;
    }
    return dst;
}

// op is the operator's character code. An unknown one returns false and leaves *out unset, so
// callers must test the result before using the value. Division has no check for zero and follows
// floating-point rules, giving an infinity or NaN.
bool apply(int op, double a, double b, double *out)
{
    switch (op) {
    case '*': *out = a * b; return true;
    case '+': *out = a + b; return true;
    case '-': *out = a - b; return true;
    case '/': *out = a / b; return true;
    default: return false;
    }
}

// Row r is a window of p neighbouring values, newest first: x[r + p - 1] down to x[r]. With n = 5
// and p = 2 there are 4 rows, from (x[1], x[0]) to (x[4], x[3]). Callers ensure 1 <= p <= n, which
// keeps the row count at least 1 and every index inside x.
tsf_matx_t *lag_matrix(const double *x, int n, int p)
{
    tsf_matx_t *m = new_matrix((int64_t)n - p + 1, p);
    if (m == nullptr) return nullptr;
    for (int r = 0; r < m->rows; r++)
        for (int c = 0; c < p; c++) m->data[(int64_t)r * p + c] = x[r + p - 1 - c];
    return m;
}

}  // namespace

extern "C" {

tsf_matx_t *tsf_matx_alloc(int rows, int cols) { return new_matrix(rows, cols); }

void tsf_matx_free(tsf_matx_t *m)
{
    if (m == nullptr) return;
    // The data pointer is read from the header, so the header has to be released last.
    tsf::mem_free(m->data);
    tsf::mem_free(m);
}

// With order 0, x is read column by column, otherwise row by row; storage is by rows either way.
// For x = 1..6 and cols = 2, the first row is (1, 4) with order 0 and (1, 2) with any other order.
tsf_matx_t *tsf_matx_allocset(const double *x, int count, int cols, int order)
{
    if (x == nullptr || count < 1 || cols < 1) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    // This also refuses cols > count, where the remainder is count itself, so rows below is at
    // least 1.
    if (count % cols != 0) {
        tsf::fail(TSF_ERR_MATX_COUNT);
        return nullptr;
    }
    int rows = count / cols;
    tsf_matx_t *m = new_matrix(rows, cols);
    if (m == nullptr) return nullptr;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            m->data[(int64_t)r * cols + c] = order == 0 ? x[(int64_t)c * rows + r] : x[(int64_t)r * cols + c];
    return m;
}

tsf_matx_t *tsf_matx_ts_lag(const double *x, int n, int p)
{
    if (x == nullptr || n < 1 || p < 1) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    // A window longer than the series gets its own code here, while tsf_matx_embed reports the
    // same case as a bad argument. The two otherwise build the same matrix.
    if (p > n) {
        tsf::fail(TSF_ERR_MATX_COUNT);
        return nullptr;
    }
    return lag_matrix(x, n, p);
}

tsf_matx_t *tsf_matx_embed(const double *x, int n, int p)
{
    if (x == nullptr || n < 1 || p < 1 || p > n) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    return lag_matrix(x, n, p);
}

tsf_matx_t *tsf_matx_copy(tsf_matx_t *dst, const tsf_matx_t *src)
{
    if (src == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    tsf_matx_t *out = target_for(dst, src);
    if (out == nullptr) return nullptr;
    // memcpy must not be given overlapping blocks, so copying a matrix onto itself skips it.
    if (out != src) memcpy(out->data, src->data, (size_t)elements(src) * sizeof(double));
    return out;
}

tsf_matx_t *tsf_matx_sort(tsf_matx_t *dst, tsf_matx_t *src)
{
    if (src == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    tsf_matx_t *out = dst == src ? src : tsf_matx_copy(dst, src);
    if (out == nullptr) return nullptr;
    // The whole matrix is sorted as one run of values in storage order, not row by row. src
    // changes only when it is also dst.
    qsort(out->data, (size_t)elements(out), sizeof(double), dbl_cmp);
    return out;
}

tsf_matx_t *tsf_matx_uminus(tsf_matx_t *dst, const tsf_matx_t *src)
{
    if (src == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    tsf_matx_t *out = target_for(dst, src);
    if (out == nullptr) return nullptr;
    // Each element is read before the same index is written, so dst may be src.
    for (int64_t i = 0, n = elements(src); i < n; i++) out->data[i] = -src->data[i];
    return out;
}

tsf_matx_t *tsf_matx_calc(tsf_matx_t *dst, const tsf_matx_t *a, const tsf_matx_t *b, int op)
{
    if (a == nullptr || b == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    if (!same_shape(a, b)) {
        tsf::fail(TSF_ERR_MATX_SHAPE);
        return nullptr;
    }
    tsf_matx_t *out = target_for(dst, a);
    if (out == nullptr) return nullptr;
    for (int64_t i = 0, n = elements(a); i < n; i++) {
        double v;
        // An unknown op already stops at the first element: a new matrix stays all zero and a
        // given dst keeps its values. As each index is read before it is written, dst may also be
        // a or b.
        if (!apply(op, a->data[i], b->data[i], &v)) break;
        out->data[i] = v;
    }
    return out;
}

tsf_matx_t *tsf_matx_calc2(tsf_matx_t *dst, const tsf_matx_t *src, int op, double scalar)
{
    if (src == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    if (src->rows < 1 || src->cols < 1 || src->data == nullptr) {
        tsf::fail(TSF_ERR_MATX_SHAPE);
        return nullptr;
    }
    tsf_matx_t *out = target_for(dst, src);
    if (out == nullptr) return nullptr;
    for (int64_t i = 0, n = elements(src); i < n; i++) {
        double v;
        // The scalar is always the right operand: '-' gives element - scalar, and '/' with scalar
        // 2 turns 6 into 3.
        if (!apply(op, src->data[i], scalar, &v)) break;
        out->data[i] = v;
    }
    return out;
}

tsf_matx_t *tsf_matx_mul(const tsf_matx_t *a, const tsf_matx_t *b)
{
    if (a == nullptr || b == nullptr) {
        tsf::fail(TSF_ERR_MATX_ARG);
        return nullptr;
    }
    if (a->cols != b->rows) {
        tsf::fail(TSF_ERR_MATX_MUL);
        return nullptr;
    }
    // The result always gets its own matrix, because writing into a or b would overwrite values
    // that later sums still read. A 2x3 by a 3x1 gives a 2x1.
    tsf_matx_t *m = new_matrix(a->rows, b->cols);
    if (m == nullptr) return nullptr;
    for (int r = 0; r < a->rows; r++)
        for (int c = 0; c < b->cols; c++) {
            double s = 0;
            for (int k = 0; k < a->cols; k++) s += a->data[(int64_t)r * a->cols + k] * b->data[(int64_t)k * b->cols + c];
            m->data[(int64_t)r * b->cols + c] = s;
        }
    return m;
}

void tsf_matx_print(const tsf_matx_t *m)
{
    if (m == nullptr) return;
    for (int r = 0; r < m->rows; r++) {
        // Row and column labels count from 1, while the storage index counts from 0.
        printf("[%d]", r + 1);
        for (int c = 0; c < m->cols; c++) printf("(%d)%.9f ", c + 1, m->data[(int64_t)r * m->cols + c]);
        printf("\n");
    }
}

}  // extern "C"
