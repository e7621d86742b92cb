// Evaluation measures against values computed offline, and the cases
// without a result.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "error_test_util.h"
#include "tsf_eval.h"
#include "tsf_lib.h"

namespace {

using Vec = std::vector<double>;

// R2 is 1 minus the squared errors over the squared distances from the actual mean. For {1, 2}
// against {2, 4} the errors square to 1 + 4 = 5, the distances from 1.5 to 0.5, so R2 = 1 - 10 =
// -9.
TEST(EvaluationMeasures, Values)
{
    struct Case {
        const char *what;
        Vec a, p;
        double mse, mae, rmse, r2;
    } cases[] = {
        {"two pairs", {1, 2}, {2, 4}, 2.5, 1.5, sqrt(2.5), -9},
        {"five pairs", {3.0, -0.5, 2.0, 7.0, 4.2}, {2.5, 0.0, 2.0, 8.0, 3.9}, 0.318, 0.46, 0.5639148871948674,
         0.9480256276150627},
        {"exact", {1, 5, 2}, {1, 5, 2}, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        const int n = (int)c.a.size();
        EXPECT_NEAR(c.mse, tsf_eval_mean_sq_err(c.a.data(), c.p.data(), n), 1e-15) << c.what;
        EXPECT_NEAR(c.mae, tsf_eval_mean_abs_err(c.a.data(), c.p.data(), n), 1e-15) << c.what;
        EXPECT_NEAR(c.rmse, tsf_eval_root_mean_sq_err(c.a.data(), c.p.data(), n), 1e-15) << c.what;
        EXPECT_NEAR(c.r2, tsf_eval_r2(c.a.data(), c.p.data(), n), 1e-15) << c.what;
    }
}

TEST(EvaluationMeasures, NoResult)
{
    const double a[2] = {4, 4}, p[2] = {3, 5};
    EXPECT_TRUE(isnan(tsf_eval_mean_sq_err(a, p, 0)));
    EXPECT_TRUE(isnan(tsf_eval_mean_abs_err(a, p, -1)));
    EXPECT_TRUE(isnan(tsf_eval_root_mean_sq_err(nullptr, p, 2)));
    EXPECT_TRUE(isnan(tsf_eval_mean_sq_err(a, nullptr, 2)));
    // Cleared first, so that the code read below can only come from the R2 call.
    eci_error_clear_all();
    EXPECT_TRUE(isnan(tsf_eval_r2(a, p, 0)));
    EXPECT_EQ(TSF_ERR_STAT_ARG, last_code());
    EXPECT_TRUE(isnan(tsf_eval_r2(a, nullptr, 2)));
    // A constant actual series has nothing to explain.
    EXPECT_EQ(-INFINITY, tsf_eval_r2(a, p, 2));
    // With no variance the quotient decides: errors 1 and -1 gave 2 / 0 and so -infinity above,
    // while a perfect match is 0 / 0, which is NaN.
    EXPECT_TRUE(isnan(tsf_eval_r2(a, a, 2)));
}

}  // namespace
