// Bit packing of flag arrays and the tolerant floating-point comparison.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <vector>

#include "eci_bit.h"
#include "eci_flt.h"

namespace {

// Runs the bit packing and the tolerant comparison from tables of worked cases. Each packing row
// is stored over its starting bytes, compared with the expected bytes, then restored from them, so
// one row covers both directions. The comparison tests hold no state and check only the returned
// order.
struct BitCase {
    const char *what;
    std::vector<uint8_t> before;
    std::vector<uint8_t> flags;
    int start, count, width;
    std::vector<uint8_t> after;
};

// Positions are start times width, counted from the lowest bit of byte 0. Start 3 with width 2
// begins at bit 6, giving 0xC0. Start 1 with width 10 covers bits 10 to 19, so its first and last
// flags set 0x04 in byte 1 and 0x08 in byte 2.
const BitCase kBitCases[] = {
    {"three flags at bit 0", {0x00}, {1, 0, 1}, 0, 3, 1, {0x05}},
    {"zero flag clears its bit", {0xFF}, {1, 0, 1}, 0, 3, 1, {0xFD}},
    {"any non-zero value is 1", {0x00}, {7, 0, 0xFF}, 0, 3, 1, {0x05}},
    {"start counts in elements", {0x00, 0x00}, {1, 1}, 3, 1, 2, {0xC0, 0x00}},
    {"element crosses a byte", {0x00, 0x00}, {1, 1, 1, 1, 1, 1}, 1, 1, 6, {0xC0, 0x0F}},
    {"wide elements span bytes", {0x00, 0x00, 0x00}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 1, 10, {0x00, 0x04, 0x08}},
    {"other bits are kept", {0xA5, 0x5A}, {0, 0, 0, 0}, 3, 2, 2, {0x25, 0x58}},
};

TEST(Bits, StoreAndRestore)
{
    for (const BitCase &c : kBitCases) {
        std::vector<uint8_t> bytes = c.before;
        eci_store_bit(bytes.data(), c.flags.data(), c.start, c.count, c.width);
        EXPECT_EQ(c.after, bytes) << c.what;

        // 0xEE is neither 0 nor 1, so a flag that the restore skips fails the check below.
        std::vector<uint8_t> back(c.flags.size(), 0xEE);
        eci_restore_bit(back.data(), bytes.data(), c.start, c.count, c.width);
        for (size_t i = 0; i < c.flags.size(); ++i) EXPECT_EQ(c.flags[i] != 0 ? 1 : 0, back[i]) << c.what << " #" << i;
    }
}

TEST(Bits, UnusableArgumentsChangeNothing)
{
    uint8_t bytes[2] = {0x12, 0x34};
    uint8_t flags[4] = {1, 1, 1, 1};
    eci_store_bit(bytes, flags, 0, 0, 1);
    eci_store_bit(bytes, flags, 0, 2, 0);
    eci_store_bit(bytes, flags, -1, 2, 1);
    eci_store_bit(nullptr, flags, 0, 2, 1);
    eci_store_bit(bytes, nullptr, 0, 2, 1);
    EXPECT_EQ(0x12, bytes[0]);
    EXPECT_EQ(0x34, bytes[1]);
    // Bit 0 of 0x12 is clear, so a restore that ignored the zero count would turn flags[0] into 0.
    eci_restore_bit(flags, bytes, 0, 0, 1);
    EXPECT_EQ(1, flags[0]);
}

TEST(FloatCompare, Double)
{
    struct Case {
        double a, b;
        int want;
    };
    // At 1e20 doubles lie 16384 apart, so adding 10000 really moves the value. NaN on either side
    // gives -1, so swapping the operands does not always negate the result.
    const Case cases[] = {
        {1e20, 1e20 + 10000, 0},        // within the relative tolerance
        {0.5, 0.5 + 1e-15, -1},         // tolerance never falls below 2^-52
        {0.5 + 1e-15, 0.5, 1},
        {0.0, 1e-17, 0},
        {1.0, 1.0 + 0x1p-52, 0},
        {1.0, 1.0 + 0x1p-50, -1},
        {-3.0, 2.0, -1},
        {NAN, 1.0, -1},
        {1.0, NAN, -1},
        {INFINITY, INFINITY, 0},
        {-INFINITY, INFINITY, -1},
        {INFINITY, 1e308, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, eci_flt_cmp_double(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(FloatCompare, Float)
{
    struct Case {
        float a, b;
        int want;
    };
    const Case cases[] = {
        {1.0f, 1.0f + 0x1p-23f, 0},
        {1.0f, 1.0f + 0x1p-21f, -1},
        {1e10f, 1e10f + 1000.0f, 0},
        {2.0f, 1.0f, 1},
        {NAN, NAN, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, eci_flt_cmp_float(c.a, c.b)) << c.a << " vs " << c.b;
}

}  // namespace
