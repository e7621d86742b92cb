/*
 * Test helper: compares a computed series with the expected one value by
 * value, within a tolerance; an expected NaN (not computed) must come out
 * NaN.
 */
#ifndef CORVANTA_ANALYTICS_TESTS_TSF_SERIES_EXPECT_H
#define CORVANTA_ANALYTICS_TESTS_TSF_SERIES_EXPECT_H

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

inline void ExpectSeries(const std::vector<double> &want, const std::vector<double> &got, double tol,
                         const std::string &what)
{
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        if (isnan(want[i]))
            EXPECT_TRUE(isnan(got[i])) << what << " [" << i << "]";
        else
            EXPECT_NEAR(want[i], got[i], tol) << what << " [" << i << "]";
    }
}

#endif /* CORVANTA_ANALYTICS_TESTS_TSF_SERIES_EXPECT_H */
