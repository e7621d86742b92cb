// The XOR coding of doubles: exact bit streams for small inputs worked out
// by hand, round trips of awkward values, and streams that end early or
// carry a window that cannot be refused without reading past them.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "eci_error.h"
#include "error_test_util.h"
#include "xorbased.h"

namespace {

double from_bits(uint64_t u)
{
    double d;
    memcpy(&d, &u, 8);
    return d;
}

uint64_t to_bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}

std::set<int> set_bits(const std::vector<uint8_t> &b, int64_t from, int64_t to)
{
    std::set<int> s;
    for (int64_t k = from; k < to; k++)
        if (b[k / 8] >> (k % 8) & 1) s.insert((int)k);
    return s;
}

std::vector<uint8_t> encode(const std::vector<double> &v, int64_t *bits)
{
    std::vector<uint8_t> out(v.size() * 8 + 64, 0xAA);
    *bits = eci_xor_enc_dbl(v.data(), (int32_t)v.size(), out.data(), out.size());
    return out;
}

// Input values given as bit patterns; the stream after the first 64 bits
// is given as the positions of its set bits.
TEST(XorCoding, StreamsMatchHandWorkedBits)
{
    struct Case {
        const char *what;
        std::vector<uint64_t> in;
        int64_t bits;
        std::set<int> ones; // positions >= 64
    } cases[] = {
        {"one value", {0x3FF0000000000000}, 64, {}},
        {"repeats are one 0 bit each", {0x3FF0000000000000, 0x3FF0000000000000, 0x3FF0000000000000}, 66, {}},
        // x = 1: lead 63 capped to 31, trail 0, w = 33: 1 0 | 11111 | 000001 | 1 then 32 zeros
        {"lowest bit flips: new window", {0, 1}, 110, {64, 66, 67, 68, 69, 70, 76, 77}},
        // x = 2 fits lead 31 / trail 0 and 33 < 32 + 11: 1 1 | 33 bits of x
        {"narrower change reuses the window", {0, 1, 3}, 145, {64, 66, 67, 68, 69, 70, 76, 77, 110, 111, 113}},
        // x = top bit: lead 0 < 31: 1 0 | 00000 | 000000 | 1
        {"change outside the window opens a new one", {0, 1, 0x8000000000000001}, 124,
         {64, 66, 67, 68, 69, 70, 76, 77, 110, 123}},
        // 64 meaningful bits: the initial 64-bit window is reused, 1 1 | 64 bits
        {"wide first change keeps the full window", {0, 0x8000000000000001}, 130, {64, 65, 66, 129}},
    };
    for (const Case &c : cases) {
        std::vector<double> in;
        for (uint64_t u : c.in) in.push_back(from_bits(u));
        int64_t bits = 0;
        std::vector<uint8_t> out = encode(in, &bits);
        ASSERT_EQ(bits, c.bits) << c.what;
        uint64_t first;
        memcpy(&first, out.data(), 8);
        EXPECT_EQ(first, c.in[0]) << c.what;
        EXPECT_EQ(set_bits(out, 64, (int64_t)out.size() * 8), c.ones) << c.what;

        std::vector<double> back(in.size());
        EXPECT_EQ(eci_xor_dec_dbl(out.data(), (size_t)(bits + 7) / 8, back.data(), (int32_t)in.size()), bits)
            << c.what;
        for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(to_bits(back[i]), c.in[i]) << c.what << " #" << i;
    }
}

TEST(XorCoding, BlockOfIdenticalValuesCodesToOneBitPerRepeat)
{
    std::vector<double> v(300, 21.5);
    int64_t bits = 0;
    encode(v, &bits);
    EXPECT_EQ(bits, 64 + 299);
}

TEST(XorCoding, RoundTripsKeepEveryBit)
{
    std::mt19937_64 rng(7);
    std::vector<double> v;
    const double specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 5e-324, -1.7976931348623157e308};
    for (double s : specials) v.push_back(s);
    v.push_back(from_bits(0x7FF0000000000001)); // signalling NaN payload
    for (int i = 0; i < 200; i++) v.push_back(from_bits(rng()));
    for (int i = 0; i < 200; i++) v.push_back(v.back() + (double)(rng() % 3)); // slow walk, repeats
    for (int i = 0; i < 100; i++) v.push_back(specials[rng() % 8]);

    int64_t bits = 0;
    std::vector<uint8_t> out = encode(v, &bits);
    ASSERT_GT(bits, 0);
    // Exactly the coded bytes, on the heap, so a read past them is caught
    // by the sanitizer builds.
    size_t n = (size_t)(bits + 7) / 8;
    std::unique_ptr<uint8_t[]> coded(new uint8_t[n]);
    memcpy(coded.get(), out.data(), n);
    std::vector<double> back(v.size());
    EXPECT_EQ(eci_xor_dec_dbl(coded.get(), n, back.data(), (int32_t)v.size()), bits);
    for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(to_bits(back[i]), to_bits(v[i])) << i;
}

// The writer fills whole words while the output has room for them and
// bytes near its end: the stream must not depend on how much room there
// is, and an output of exactly the coded bytes is never written past.
TEST(XorCoding, StreamDoesNotDependOnTheRoomLeft)
{
    std::mt19937_64 rng(11);
    std::vector<double> v;
    for (int i = 0; i < 300; i++) v.push_back(i % 5 == 0 ? from_bits(rng()) : 100.0 + (double)(i / 7));
    int64_t bits = 0;
    std::vector<uint8_t> roomy = encode(v, &bits);
    ASSERT_GT(bits, 0);
    size_t need = (size_t)(bits + 7) / 8;
    for (size_t extra : {0u, 1u, 7u, 8u, 15u, 16u}) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[need + extra]);
        ASSERT_EQ(eci_xor_enc_dbl(v.data(), (int32_t)v.size(), out.get(), need + extra), bits) << extra;
        EXPECT_EQ(memcmp(out.get(), roomy.data(), need), 0) << extra;
    }
}

TEST(XorCoding, EncoderRefusesTooSmallOutput)
{
    std::vector<double> v = {1.0, 2.0, 3.0, 3.0, -7.25};
    int64_t bits = 0;
    encode(v, &bits);
    size_t need = (size_t)(bits + 7) / 8;
    std::vector<uint8_t> out(need);
    EXPECT_EQ(eci_xor_enc_dbl(v.data(), 5, out.data(), need), bits);
    EXPECT_EQ(eci_xor_enc_dbl(v.data(), 5, out.data(), need - 1), -1);
    EXPECT_EQ(eci_xor_enc_dbl(v.data(), 1, out.data(), 7), -1);
}

TEST(XorCoding, TruncatedStreamIsRefusedAtEveryLength)
{
    std::vector<double> v = {1.0, 1.0, 2.5, -3.0, 1e300, 1e300, 0.1};
    int64_t bits = 0;
    std::vector<uint8_t> out = encode(v, &bits);
    size_t full = (size_t)(bits + 7) / 8;
    std::vector<double> back(v.size());
    for (size_t n = 0; n < full; n++) {
        std::unique_ptr<uint8_t[]> coded(new uint8_t[n + 1]);
        memcpy(coded.get(), out.data(), n);
        EXPECT_EQ(eci_xor_dec_dbl(coded.get(), n, back.data(), (int32_t)v.size()), -1) << n;
        EXPECT_EQ(last_code(), SDTS_E_XORDATA) << n;
    }
}

TEST(XorCoding, DamagedWindowsAreRefused)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> tail; // bytes after a first value of 0
    } cases[] = {
        // 1 0 | lead 31 | w - 1 = 63: 31 + 64 bits do not fit a double
        {"window wider than 64 bits", {0xFD, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 1 1 with the initial 64-bit window, all bits zero: a repeat
        // coded as a change
        {"reused window without a change", {0x03, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> in(8, 0);
        in.insert(in.end(), c.tail.begin(), c.tail.end());
        double back[2];
        EXPECT_EQ(eci_xor_dec_dbl(in.data(), in.size(), back, 2), -1) << c.what;
        EXPECT_EQ(last_code(), SDTS_E_XORDATA) << c.what;
    }
}

TEST(XorCoding, CountsBelowTwoCopyTheFirstValueOnly)
{
    const double one = 42.0;
    uint8_t out[8];
    EXPECT_EQ(eci_xor_enc_dbl(&one, 1, out, sizeof out), 64);
    double back[2] = {0, -1};
    EXPECT_EQ(eci_xor_dec_dbl(out, sizeof out, back, 1), 64);
    EXPECT_EQ(back[0], 42.0);
    EXPECT_EQ(back[1], -1);
    EXPECT_EQ(eci_xor_dec_dbl(out, 0, back, 0), 0);
}

} // namespace
