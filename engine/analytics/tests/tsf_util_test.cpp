// The library frame: error texts, version and the sort comparisons.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tsf_lib.h"

namespace {

// Each table row pairs a code with the exact text expected, bracketed code included. Codes without
// a row of their own, zero and negative ones among them, must give the general library text.
TEST(LibraryFrame, ErrorMessages)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {118201, "Matix is singular [118201]"},
        {118101, "Arguments error in matrix function [118101]"},
        {118103, "Number of left and right sides is different by multiplication of matrix [118103]"},
        {118707, "RFR function invaild request predict count [118707]"},
        {118901, "Arguments error [118901]"},
        {118308, "tsf library error [118308]"},  // used, but without a row
        {0, "tsf library error [0]"},
        {1, "tsf library error [1]"},
        {-5, "tsf library error [-5]"},
    };
    for (const Case &c : cases) {
        char buf[128];
        // The fill leaves no zero byte in the buffer, so the string comparison passes only if
        // tsf_error_message writes the terminator itself.
        memset(buf, 'x', sizeof buf);
        // The return value is the text length without the terminator.
        EXPECT_EQ((int)strlen(c.text), tsf_error_message(c.code, buf)) << c.code;
        EXPECT_STREQ(c.text, buf);
    }

    // Capture has to start before the print. The expected line keeps the space between the closing
    // bracket and the newline.
    testing::internal::CaptureStdout();
    tsf_error_print(118302);
    EXPECT_EQ("error tsf : There is not enough data to calculate [118302] \n", testing::internal::GetCapturedStdout());
}

TEST(LibraryFrame, Version)
{
    int32_t major = -1, minor = -1, revision = -1;
    tsf_get_version(&major, &minor, &revision);
    EXPECT_EQ(1, major);
    EXPECT_EQ(0, minor);
    EXPECT_EQ(1, revision);
    tsf_get_version(nullptr, nullptr, nullptr);
    // Back to -1, so that the 0 checked below can only come from the call with the two null
    // neighbours.
    minor = -1;
    tsf_get_version(nullptr, &minor, nullptr);
    EXPECT_EQ(0, minor);
}

TEST(LibraryFrame, DoubleComparisons)
{
    double v[] = {3, -1, 2.5, -7, 0};
    qsort(v, 5, sizeof(double), dblcmp);
    const double sorted[] = {-7, -1, 0, 2.5, 3};
    for (int i = 0; i < 5; i++) EXPECT_EQ(sorted[i], v[i]);
    double one = 1, two = 2, nan = NAN;
    EXPECT_EQ(-1, dbl_cmp(&one, &two));
    EXPECT_EQ(1, dbl_cmp(&two, &one));
    EXPECT_EQ(0, dbl_cmp(&one, &one));
    // NaN is neither less nor greater than 1, so the comparison gives 0 on whichever side it
    // stands.
    EXPECT_EQ(0, dblcmp(&nan, &one));
    EXPECT_EQ(0, dblcmp(&one, &nan));
}

}  // namespace
