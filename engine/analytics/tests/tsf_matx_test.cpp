// Matrices: building from series, element-wise operations, products, the
// error codes of each constructor and the refusal of oversized shapes.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "error_test_util.h"
#include "tsf_lib.h"
#include "tsf_matx.h"
#include "tsf_matx_owner.h"

namespace {

// Checks tsf_matx results as exact doubles, with each matrix's data read row by row. Make builds
// an operand from a row-wise list, and a Matx takes ownership of it and frees it when the test
// scope ends. Successful calls are compared through Values(), while failing calls go as closures
// through ExpectRefused, which runs one and then reads the error code it left. The list given to
// Make must hold a whole number of rows: Values() dereferences the matrix, so a refused build
// would crash the test rather than fail it.
tsf_matx_t *Make(int cols, std::vector<double> v) { return tsf_matx_allocset(v.data(), (int)v.size(), cols, 1); }

const double kMatSeries[] = {1, 2, 3, 4, 5, 6};

TEST(Matrix, BuildFromSeries)
{
    // The constructors run while this array is initialised, so every matrix already exists when
    // the loop starts and takes them over one at a time.
    struct Case {
        const char *what;
        tsf_matx_t *m;
        int rows, cols;
        // Expected data, row by row. Filling 1..6 into two columns by columns puts 1, 2, 3 in the
        // first, hence rows 1 4, 2 5, 3 6. A lag matrix of n = 4, p = 2 has n - p + 1 = 3 rows,
        // each starting at its newest value: 2 1, 3 2, 4 3.
        std::vector<double> values;
    } cases[] = {
        {"allocset by columns", tsf_matx_allocset(kMatSeries, 6, 2, 0), 3, 2, {1, 4, 2, 5, 3, 6}},
        {"allocset by rows", tsf_matx_allocset(kMatSeries, 6, 2, 1), 3, 2, {1, 2, 3, 4, 5, 6}},
        {"allocset one column", tsf_matx_allocset(kMatSeries, 3, 1, 0), 3, 1, {1, 2, 3}},
        {"ts_lag newest first", tsf_matx_ts_lag(kMatSeries, 4, 2), 3, 2, {2, 1, 3, 2, 4, 3}},
        {"ts_lag p = n", tsf_matx_ts_lag(kMatSeries, 3, 3), 1, 3, {3, 2, 1}},
        {"embed", tsf_matx_embed(kMatSeries, 4, 2), 3, 2, {2, 1, 3, 2, 4, 3}},
        {"alloc is zero", tsf_matx_alloc(2, 2), 2, 2, {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        // Ownership is taken before the assertion, so a fatal failure below still releases this
        // matrix.
        Matx m(c.m);
        ASSERT_NE(nullptr, m.m) << c.what;
        EXPECT_EQ(c.rows, m.m->rows) << c.what;
        EXPECT_EQ(c.cols, m.m->cols) << c.what;
        EXPECT_EQ(c.values, m.Values()) << c.what;
    }
}

// A failing call: it must return null and leave exactly this code.
struct Refusal {
    const char *what;
    // Deferred so that the error code can be read straight after its own call; calls made while
    // the table is built would leave only the last row's code to inspect.
    std::function<tsf_matx_t *()> call;
    int code;
};

void ExpectRefused(const std::vector<Refusal> &cases)
{
    for (const Refusal &c : cases) {
        tsf_matx_t *m = c.call();
        EXPECT_EQ(nullptr, m) << c.what;
        // Matters only when a call wrongly succeeds, where it prevents a leak. On the expected
        // path it frees null, and the check below relies on that leaving the recorded code alone.
        tsf_matx_free(m);
        EXPECT_EQ(c.code, last_code()) << c.what;
    }
}

TEST(Matrix, ConstructorErrors)
{
    // The oversized rows take 8 bytes per element: 2^14 * 2^14 * 8 is 2^31, one more than
    // INT32_MAX, and 65536 * 65537 * 8 is 2^35 + 2^19, which leaves 2^19 in 32 bits. A lag p
    // greater than n is a count error for ts_lag but an argument error for embed.
    ExpectRefused({
        {"alloc no rows", [] { return tsf_matx_alloc(0, 3); }, TSF_ERR_MATX_ARG},
        {"alloc no columns", [] { return tsf_matx_alloc(3, -1); }, TSF_ERR_MATX_ARG},
        {"allocset null series", [] { return tsf_matx_allocset(nullptr, 6, 2, 0); }, TSF_ERR_MATX_ARG},
        {"allocset no values", [] { return tsf_matx_allocset(kMatSeries, 0, 2, 0); }, TSF_ERR_MATX_ARG},
        {"allocset no columns", [] { return tsf_matx_allocset(kMatSeries, 6, 0, 0); }, TSF_ERR_MATX_ARG},
        {"allocset count not a multiple", [] { return tsf_matx_allocset(kMatSeries, 4, 3, 0); }, TSF_ERR_MATX_COUNT},
        {"ts_lag p > n", [] { return tsf_matx_ts_lag(kMatSeries, 4, 5); }, TSF_ERR_MATX_COUNT},
        {"ts_lag p < 1", [] { return tsf_matx_ts_lag(kMatSeries, 4, 0); }, TSF_ERR_MATX_ARG},
        {"ts_lag null", [] { return tsf_matx_ts_lag(nullptr, 4, 2); }, TSF_ERR_MATX_ARG},
        {"embed p > n", [] { return tsf_matx_embed(kMatSeries, 4, 5); }, TSF_ERR_MATX_ARG},
        // 2^31 bytes and more; in 32-bit arithmetic these byte counts wrap
        // to small or negative sizes.
        {"exactly 2^31 bytes", [] { return tsf_matx_alloc(1 << 14, 1 << 14); }, TSF_ERR_MATX_ARG},
        {"byte count wraps to 2^19", [] { return tsf_matx_alloc(65536, 65537); }, TSF_ERR_MATX_ARG},
        {"INT32_MAX squared", [] { return tsf_matx_alloc(INT32_MAX, INT32_MAX); }, TSF_ERR_MATX_ARG},
    });
}

TEST(Matrix, ElementWise)
{
    Matx a(Make(2, {1, 2, 3, 4}));
    Matx b(Make(2, {2, 4, 6, 8}));
    struct Case {
        int op;
        // Every result is exact in binary, so plain equality works. Since b is twice a, a / b is
        // 0.5 throughout, and the negative differences pin the operand order.
        std::vector<double> calc, calc2;  // a op b, a op 2
    } cases[] = {
        {'*', {2, 8, 18, 32}, {2, 4, 6, 8}},
        {'+', {3, 6, 9, 12}, {3, 4, 5, 6}},
        {'-', {-1, -2, -3, -4}, {-1, 0, 1, 2}},
        {'/', {0.5, 0.5, 0.5, 0.5}, {0.5, 1, 1.5, 2}},
    };
    for (auto &c : cases) {
        Matx r(tsf_matx_calc(nullptr, a.m, b.m, c.op));
        ASSERT_NE(nullptr, r.m);
        EXPECT_EQ(c.calc, r.Values()) << (char)c.op;
        Matx r2(tsf_matx_calc2(nullptr, a.m, c.op, 2));
        ASSERT_NE(nullptr, r2.m);
        EXPECT_EQ(c.calc2, r2.Values()) << (char)c.op;
    }

    // An unknown operator leaves the destination as it was.
    Matx dst(Make(2, {9, 9, 9, 9}));
    // With a destination given, the same pointer comes back. It is compared rather than wrapped in
    // another Matx, which would free dst twice.
    EXPECT_EQ(dst.m, tsf_matx_calc2(dst.m, a.m, '%', 2));
    EXPECT_EQ(std::vector<double>({9, 9, 9, 9}), dst.Values());
    EXPECT_EQ(dst.m, tsf_matx_calc(dst.m, a.m, b.m, '^'));
    EXPECT_EQ(std::vector<double>({9, 9, 9, 9}), dst.Values());
    // Without a destination an unknown operator still yields a matrix, filled with zeros, instead
    // of null.
    Matx fresh(tsf_matx_calc(nullptr, a.m, b.m, '^'));
    EXPECT_EQ(std::vector<double>({0, 0, 0, 0}), fresh.Values());

    // In place into an existing destination.
    EXPECT_EQ(dst.m, tsf_matx_uminus(dst.m, a.m));
    EXPECT_EQ(std::vector<double>({-1, -2, -3, -4}), dst.Values());
    // Source and destination are the same matrix here. This overwrites a, so it has to follow
    // every check that uses the original 1 to 4.
    EXPECT_EQ(a.m, tsf_matx_calc2(a.m, a.m, '*', 10));
    EXPECT_EQ(std::vector<double>({10, 20, 30, 40}), a.Values());
}

TEST(Matrix, CopyAndSort)
{
    Matx a(Make(3, {5, -1, 3, 2, 8, 0}));
    Matx c(tsf_matx_copy(nullptr, a.m));
    ASSERT_NE(nullptr, c.m);
    EXPECT_EQ(a.Values(), c.Values());
    // Shared data would be freed by both owners, and a change to one matrix would show in the
    // other.
    EXPECT_NE(a.m->data, c.m->data);

    Matx s(tsf_matx_sort(nullptr, a.m));
    ASSERT_NE(nullptr, s.m);
    // The sort runs over the whole matrix, not within rows: sorting each row alone would give -1 3
    // 5 and 0 2 8.
    EXPECT_EQ(std::vector<double>({-1, 0, 2, 3, 5, 8}), s.Values());
    EXPECT_EQ(std::vector<double>({5, -1, 3, 2, 8, 0}), a.Values());  // the source is kept
    EXPECT_EQ(a.m, tsf_matx_sort(a.m, a.m));
    EXPECT_EQ(std::vector<double>({-1, 0, 2, 3, 5, 8}), a.Values());
}

TEST(Matrix, ShapeErrors)
{
    // a is 2x3 and b is 3x2 with the same six values, so comparing element counts alone would
    // wrongly accept them as equal shapes.
    Matx a(Make(3, {1, 2, 3, 4, 5, 6}));
    Matx b(Make(2, {1, 2, 3, 4, 5, 6}));
    Matx sq(Make(2, {1, 2, 3, 4}));
    // Lives on the stack and is passed by address only; a Matx around it would hand a stack object
    // to tsf_matx_free.
    tsf_matx_t empty = {0, 0, nullptr};
    ExpectRefused({
        {"copy null source", [] { return tsf_matx_copy(nullptr, nullptr); }, TSF_ERR_MATX_ARG},
        {"copy into another shape", [&] { return tsf_matx_copy(sq.m, a.m); }, TSF_ERR_MATX_SHAPE},
        {"sort null source", [&] { return tsf_matx_sort(sq.m, nullptr); }, TSF_ERR_MATX_ARG},
        {"sort into another shape", [&] { return tsf_matx_sort(sq.m, a.m); }, TSF_ERR_MATX_SHAPE},
        {"uminus into another shape", [&] { return tsf_matx_uminus(sq.m, a.m); }, TSF_ERR_MATX_SHAPE},
        {"calc null operand", [&] { return tsf_matx_calc(nullptr, a.m, nullptr, '+'); }, TSF_ERR_MATX_ARG},
        {"calc operands differ", [&] { return tsf_matx_calc(nullptr, a.m, b.m, '+'); }, TSF_ERR_MATX_SHAPE},
        {"calc destination differs", [&] { return tsf_matx_calc(sq.m, a.m, a.m, '+'); }, TSF_ERR_MATX_SHAPE},
        {"calc2 null source", [] { return tsf_matx_calc2(nullptr, nullptr, '+', 1); }, TSF_ERR_MATX_ARG},
        {"calc2 empty source", [&] { return tsf_matx_calc2(nullptr, &empty, '+', 1); }, TSF_ERR_MATX_SHAPE},
        {"calc2 destination differs", [&] { return tsf_matx_calc2(sq.m, a.m, '+', 1); }, TSF_ERR_MATX_SHAPE},
        {"mul 2x3 by 2x3", [&] { return tsf_matx_mul(a.m, a.m); }, TSF_ERR_MATX_MUL},
        {"mul null", [&] { return tsf_matx_mul(nullptr, a.m); }, TSF_ERR_MATX_ARG},
    });
    EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), sq.Values());  // refused destinations are untouched
}

TEST(Matrix, ProductAndPrint)
{
    // 2x3 times 3x2 gives 2x2. The first entry is 1*7 + 2*9 + 3*11 = 58, the last 4*8 + 5*10 +
    // 6*12 = 154.
    Matx a(Make(3, {1, 2, 3, 4, 5, 6}));
    Matx b(Make(2, {7, 8, 9, 10, 11, 12}));
    Matx p(tsf_matx_mul(a.m, b.m));
    ASSERT_NE(nullptr, p.m);
    EXPECT_EQ(2, p.m->rows);
    EXPECT_EQ(2, p.m->cols);
    EXPECT_EQ(std::vector<double>({58, 64, 139, 154}), p.Values());

    // Capturing has to begin before the print. The expected text numbers rows and columns from 1
    // and keeps a space before each newline.
    testing::internal::CaptureStdout();
    tsf_matx_print(p.m);
    EXPECT_EQ("[1](1)58.000000000 (2)64.000000000 \n[2](1)139.000000000 (2)154.000000000 \n",
              testing::internal::GetCapturedStdout());
}

}  // namespace
