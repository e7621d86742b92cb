// CRC-32C of stored blocks and the string hash.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "crc_int.h"
#include "eci_crc.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t (*f)(size_t))
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = f(i);
    return v;
}

// The standard check value and the iSCSI (RFC 3720) test patterns.
TEST(Crc32c, KnownVectors)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        uint32_t crc;
    };
    const std::string check = "123456789";
    const Case cases[] = {
        {"check text", std::vector<uint8_t>(check.begin(), check.end()), 0xE3069283u},
        {"one byte", {'a'}, 0xC1D04330u},
        {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
        {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
        {"ascending", Bytes(32, [](size_t i) { return (uint8_t)i; }), 0x46DD794Eu},
        {"descending", Bytes(32, [](size_t i) { return (uint8_t)(31 - i); }), 0x113FDB5Cu},
    };
    for (const Case &c : cases) EXPECT_EQ(c.crc, eci_crc_32c(c.data.data(), c.data.size())) << c.what;
}

TEST(Crc32c, EmptyOrMissingDataIsZero)
{
    const char d[] = "x";
    EXPECT_EQ(0u, eci_crc_32c(d, 0));
    EXPECT_EQ(0u, eci_crc_32c(nullptr, 10));
    EXPECT_EQ(0u, eci_crc_32c_array(nullptr, 3));
    ecicrcpiece_t none[] = {{nullptr, 5}, {d, 0}};
    EXPECT_EQ(0u, eci_crc_32c_array(none, 2));
}

TEST(Crc32c, TablesHoldTheirPolynomials)
{
    EXPECT_EQ(0u, g_crc32c_table[0]);
    EXPECT_EQ(0xF26B8303u, g_crc32c_table[1]);
    EXPECT_EQ(0x82F63B78u, g_crc32c_table[128]);
    EXPECT_EQ(0x77073096u, g_hshtab[1]);
    EXPECT_EQ(0xEDB88320u, g_hshtab[128]);
}

// Every split of a buffer into pieces gives the value of one call,
// whatever the alignment of the pieces.
TEST(Crc32c, ArrayOfPiecesEqualsOneCall)
{
    std::vector<uint8_t> buf = Bytes(300, [](size_t i) { return (uint8_t)(i * 131 + 7); });
    const uint32_t whole = eci_crc_32c(buf.data(), buf.size());
    const size_t splits[][2] = {{0, 0}, {1, 2}, {7, 8}, {8, 16}, {3, 299}, {150, 151}, {0, 300}, {299, 300}};
    for (const auto &s : splits) {
        ecicrcpiece_t p[4] = {{buf.data(), (uint32_t)s[0]},
                              {nullptr, 0},
                              {buf.data() + s[0], (uint32_t)(s[1] - s[0])},
                              {buf.data() + s[1], (uint32_t)(buf.size() - s[1])}};
        EXPECT_EQ(whole, eci_crc_32c_array(p, 4)) << s[0] << "," << s[1];
    }
}

// The instruction path and the table path must agree on every length and
// alignment, including the byte tails after the eight-byte steps.
TEST(Crc32c, HardwareAndTablePathsAgree)
{
    if (!eci_crc_32c_hw_available()) GTEST_SKIP() << "no crc32 instruction";
    std::vector<uint8_t> buf = Bytes(1100, [](size_t i) { return (uint8_t)((i * 2654435761u) >> 13); });
    for (size_t off = 0; off < 8; ++off)
        for (size_t n = 0; n < 1090; n += (n < 40 ? 1 : 37)) {
            const uint8_t *p = buf.data() + off;
            ASSERT_EQ(eci_crc_32c_update_sw(0xFFFFFFFFu, p, n), eci_crc_32c_update_hw(0xFFFFFFFFu, p, n))
                << "offset " << off << " length " << n;
        }
}

// Long inputs go through the instruction in three interleaved runs joined
// afterwards: lengths at and beside every run boundary, with any starting
// register (a piece of eci_crc_32c_array starts from the previous one's).
TEST(Crc32c, HardwarePathJoinsInterleavedRunsExactly)
{
    if (!eci_crc_32c_hw_available()) GTEST_SKIP() << "no crc32 instruction";
    std::vector<uint8_t> buf = Bytes(16500, [](size_t i) { return (uint8_t)((i * 40503u) >> 7); });
    const size_t lengths[] = {191, 192, 193, 200, 767, 768, 769, 960, 3071, 3072, 3073, 3263,
                              3840, 4095, 4096, 4097, 6144, 6150, 8192, 12345, 16384};
    const uint32_t regs[] = {0xFFFFFFFFu, 0u, 0x12345678u};
    for (size_t n : lengths)
        for (uint32_t r : regs)
            for (size_t off : {0, 3})
                ASSERT_EQ(eci_crc_32c_update_sw(r, buf.data() + off, n),
                          eci_crc_32c_update_hw(r, buf.data() + off, n))
                    << "length " << n << " register " << r << " offset " << off;
}

TEST(Crc32c, TablePathMatchesCheckValue)
{
    const char *t = "123456789";
    EXPECT_EQ(0xE3069283u, ~eci_crc_32c_update_sw(0xFFFFFFFFu, (const uint8_t *)t, 9));
}

TEST(StrHash, Vectors)
{
    EXPECT_EQ(0xC8232689u, eci_crc_str_hash("abc"));
    EXPECT_EQ(0u, eci_crc_str_hash(""));
    EXPECT_EQ(0u, eci_crc_str_hash(nullptr));
    // 0x352441C2 is the CRC-32 of "abc": the hash must not be a CRC.
    EXPECT_NE(0x352441C2u, eci_crc_str_hash("abc"));
}

}  // namespace
