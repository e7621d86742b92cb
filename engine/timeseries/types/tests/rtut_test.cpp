// Type names parsed into descriptors and printed back, the names refused,
// and single-value conversions between the numeric codes, NaN and values
// outside each target's range included.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "eci_rtut.h"
#include "error_test_util.h"

namespace {

// Each row goes from text to descriptor and back, so several spellings must end in one printed
// name: "ui8" and "BYTE" both come back as "uint8", and "int16[ 3 ]" loses its blanks. Counts of
// 0, -2 and 1 are not refused but give a scalar with ecount 1, printed without brackets.
TEST(TypeName, ParsedAndPrintedBack)
{
    struct Case {
        const char *name;
        // tsize is esize times ecount, 2 * 3 = 6 for "int16[ 3 ]"; the variable-size types have 0
        // for both sizes but still an ecount of 1.
        int type, tsize, esize, ecount;
        const char *printed;
    };
    const Case cases[] = {
        {"double[4]", ECI_DT_DOUBLE, 32, 8, 4, "double[4]"},
        {"int16[ 3 ]", ECI_DT_INT16, 6, 2, 3, "int16[3]"},
        {"float[0]", ECI_DT_FLOAT, 4, 4, 1, "float"},
        {"float[-2]", ECI_DT_FLOAT, 4, 4, 1, "float"},
        {"float[1]", ECI_DT_FLOAT, 4, 4, 1, "float"},
        {"ui8", ECI_DT_UINT8, 1, 1, 1, "uint8"},
        {"BYTE", ECI_DT_UINT8, 1, 1, 1, "uint8"},
        {"Int8", ECI_DT_INT8, 1, 1, 1, "int8"},
        {"i16", ECI_DT_INT16, 2, 2, 1, "int16"},
        {"i32[2]", ECI_DT_INT32, 8, 4, 2, "int32[2]"},
        {"int64", ECI_DT_INT64, 8, 8, 1, "int64"},
        {"i64", ECI_DT_INT64, 8, 8, 1, "int64"},
        {"uint16", ECI_DT_UINT16, 2, 2, 1, "uint16"},
        {"uint32[2]", ECI_DT_UINT32, 8, 4, 2, "uint32[2]"},
        {"ui64", ECI_DT_UINT64, 8, 8, 1, "uint64"},
        {"timestamp", ECI_DT_TIMESTAMP, 8, 8, 1, "timestamp"},
        {"boolean", ECI_DT_BOOL, 1, 1, 1, "bool"},
        {"bool[8]", ECI_DT_BOOL, 8, 1, 8, "bool[8]"},
        // String and binary are variable size and take no array suffix.
        {"string", ECI_DT_STRING, 0, 0, 1, "string"},
        {"string[4]", ECI_DT_STRING, 0, 0, 1, "string"},
        {"binary", ECI_DT_BINARY, 0, 0, 1, "binary"},
        // A prefix decides: the rest of the name is not looked at.
        {"int8x", ECI_DT_INT8, 1, 1, 1, "int8"},
        {"doubles[2]", ECI_DT_DOUBLE, 16, 8, 2, "double[2]"},
        // No "[" before the "]": a scalar.
        {"double]", ECI_DT_DOUBLE, 8, 8, 1, "double"},
        // The last "[" counts.
        {"int8[x][5]", ECI_DT_INT8, 5, 1, 5, "int8[5]"},
        // Largest counts that still fit 16 bits.
        {"uint8[65535]", ECI_DT_UINT8, 65535, 1, 65535, "uint8[65535]"},
        {"double[8191]", ECI_DT_DOUBLE, 65528, 8, 8191, "double[8191]"},
    };
    for (const Case &c : cases) {
        ecidtpar_t dt;
        // The fill exposes a field the parser leaves unwritten: origin, which no name mentions,
        // must still come out as 0.
        memset(&dt, 0xAB, sizeof dt);
        ASSERT_EQ(0, eci_rt_ut_get_coldtpar(c.name, &dt)) << c.name;
        EXPECT_EQ(c.type, dt.type) << c.name;
        EXPECT_EQ(c.tsize, dt.tsize) << c.name;
        EXPECT_EQ(c.esize, dt.esize) << c.name;
        EXPECT_EQ(c.ecount, dt.ecount) << c.name;
        EXPECT_EQ(0, dt.origin) << c.name;
        char buf[ECI_DTNAME_MAX];
        ASSERT_EQ(0, eci_rt_ut_get_dtname(&dt, buf)) << c.name;
        EXPECT_STREQ(c.printed, buf) << c.name;
    }
}

// Covers malformed counts, unknown names and sizes that do not fit. "date" is refused here
// although code 11 prints as "date", so a printable name is not necessarily a parsable one.
TEST(TypeName, Refused)
{
    // Blanks inside the brackets are accepted in "int16[ 3 ]", so it is the length of 69
    // characters that gets this name refused. The string must outlive the array below, which keeps
    // only its c_str() pointer.
    const std::string long_name = "double[" + std::string(60, ' ') + "2]";
    // Both the count and the total are limited: 10000 doubles have a count that fits 16 bits but
    // take 80000 bytes, while "uint8[65536]" is one past the largest count. The 20-digit number
    // exceeds even 64 bits.
    const char *names[] = {
        "float[]", "float[ ]", "float[a]", "float[1a]", "float[ 1 2 ]",
        "char", "", "in", "u8", "date",
        // Count or total beyond 16 bits would wrap into a wrong descriptor.
        "double[10000]", "uint8[65536]", "int16[40000]", "int8[99999999999999999999]",
        long_name.c_str(),
    };
    for (const char *n : names) {
        ecidtpar_t dt;
        memset(&dt, 0xAB, sizeof dt);
        EXPECT_EQ(-1, eci_rt_ut_get_coldtpar(n, &dt)) << n;
        EXPECT_EQ(182108, last_code()) << n;
        const ecidtpar_t zero{};
        // A refused name leaves the whole descriptor zero, so neither the 0xAB fill nor a
        // half-parsed type survives.
        EXPECT_EQ(0, memcmp(&zero, &dt, sizeof dt)) << n;
    }
    EXPECT_EQ(-1, eci_rt_ut_get_coldtpar(nullptr, nullptr));
    EXPECT_EQ(182108, last_code());
}

TEST(TypeName, PrintedNamesOfEveryCode)
{
    // The codes are plain numbers instead of the ECI_DT constants, so renumbering a constant would
    // make this test fail.
    struct Case {
        int type;
        const char *name;
    };
    const Case cases[] = {{1, "int8"},   {2, "int16"},     {3, "int32"},  {4, "uint8"},  {5, "uint16"},
                          {6, "uint32"}, {7, "float"},     {8, "double"}, {9, "string"}, {11, "date"},
                          {12, "time"},  {13, "timestamp"}, {16, "int64"}, {17, "uint64"}, {21, "binary"},
                          {22, "nano"},  {23, "bool"}};
    for (const Case &c : cases) {
        // The same size of 8 is given for every code, even "int8": the printed name follows the
        // type, and a count of 1 keeps the array suffix away.
        ecidtpar_t dt{8, 8, 1, (uint8_t)c.type, 0};
        char buf[ECI_DTNAME_MAX];
        ASSERT_EQ(0, eci_rt_ut_get_dtname(&dt, buf));
        EXPECT_STREQ(c.name, buf);
    }
    // These are the gaps between the named codes, the first value past the last one, and 255, the
    // largest the 8-bit type field can hold.
    for (int type : {0, 10, 14, 15, 18, 19, 20, 24, 255}) {
        ecidtpar_t dt{8, 8, 1, (uint8_t)type, 0};
        char buf[ECI_DTNAME_MAX];
        EXPECT_EQ(-1, eci_rt_ut_get_dtname(&dt, buf)) << type;
        EXPECT_EQ(182108, last_code());
    }
}

// One source value in the bytes of its code.
struct Src {
    int code;
    uint64_t bits; // little-endian element at the start of the bytes
    double real;   // for float and double sources
};

// Takes the pattern from real for float and double sources and from bits for the others. A float
// is narrowed first and fills only the low four bytes, leaving the rest 0.
void put(const Src &s, unsigned char b[8])
{
    memset(b, 0, 8);
    uint64_t bits = s.bits;
    if (s.code == ECI_DT_DOUBLE) memcpy(&bits, &s.real, 8);
    if (s.code == ECI_DT_FLOAT) {
        float f = (float)s.real;
        uint32_t u;
        memcpy(&u, &f, 4);
        bits = u;
    }
    // Shifting writes the lowest byte first whatever the host's byte order: 0x8000 becomes 00 80
    // followed by six zeros.
    for (int i = 0; i < 8; i++) b[i] = (unsigned char)(bits >> (8 * i));
}

Src I(int code, uint64_t bits) { return {code, bits, 0}; }
Src R(int code, double v) { return {code, 0, v}; }

const double kNaN = NAN;
// 2^63 is the first value above the int64 range and is exact as a double, which INT64_MAX is not.
const double kTwo63 = 9223372036854775808.0;

TEST(Conversion, ToWideTypes)
{
    struct Case {
        Src from;
        double d;    // to double
        int64_t i;   // to int64
        uint64_t u;  // to uint64
    };
    // Reals are cut toward zero, and negative results wrap in uint64: -1.7 gives -1, then
    // UINT64_MAX. 1e19 is too large for int64, which gets its minimum, but fits uint64. For
    // uint64, a value below the int64 range gives 2^63, while one above the uint64 range gives 0.
    const Case cases[] = {
        {I(ECI_DT_INT8, 0xFF), -1, -1, UINT64_MAX},
        {I(ECI_DT_INT16, 0x8000), -32768, -32768, (uint64_t)-32768},
        {I(ECI_DT_INT32, 0x80000000u), -2147483648.0, INT32_MIN, (uint64_t)(int64_t)INT32_MIN},
        {I(ECI_DT_INT64, (uint64_t)INT64_MIN), -kTwo63, INT64_MIN, (uint64_t)1 << 63},
        {I(ECI_DT_UINT8, 0xFF), 255, 255, 255},
        {I(ECI_DT_UINT16, 0xFFFF), 65535, 65535, 65535},
        {I(ECI_DT_UINT32, 0xFFFFFFFFu), 4294967295.0, 4294967295, 4294967295u},
        {I(ECI_DT_UINT64, UINT64_MAX), 1.8446744073709552e19, -1, UINT64_MAX},
        {I(ECI_DT_BOOL, 0x7F), 1, 1, 1},
        {I(ECI_DT_BOOL, 0), 0, 0, 0},
        {R(ECI_DT_DOUBLE, -1.7), -1.7, -1, UINT64_MAX},
        {R(ECI_DT_DOUBLE, 1e19), 1e19, INT64_MIN, 10000000000000000000u},
        {R(ECI_DT_DOUBLE, kTwo63), kTwo63, INT64_MIN, (uint64_t)1 << 63},
        {R(ECI_DT_DOUBLE, -1e19), -1e19, INT64_MIN, (uint64_t)1 << 63},
        {R(ECI_DT_DOUBLE, 1e20), 1e20, INT64_MIN, 0},
        {R(ECI_DT_DOUBLE, INFINITY), INFINITY, INT64_MIN, 0},
        {R(ECI_DT_FLOAT, 2.5), 2.5, 2, 2},
    };
    for (const Case &c : cases) {
        unsigned char b[8];
        put(c.from, b);
        double d;
        int64_t i;
        uint64_t u;
        // The size is the room available, not an exact match: 8 is accepted even for one-byte
        // codes.
        ASSERT_EQ(0, eci_rt_ut_cnvt_to_double(b, 8, c.from.code, &d));
        ASSERT_EQ(0, eci_rt_ut_cnvt_to_i64(b, 8, c.from.code, &i));
        ASSERT_EQ(0, eci_rt_ut_cnvt_to_ui64(b, 8, c.from.code, &u));
        EXPECT_EQ(c.d, d) << c.from.code << " " << c.from.bits << " " << c.from.real;
        EXPECT_EQ(c.i, i) << c.from.code << " " << c.from.bits << " " << c.from.real;
        EXPECT_EQ(c.u, u) << c.from.code << " " << c.from.bits << " " << c.from.real;
    }
    // NaN: the integer targets get the int64 minimum's pattern.
    unsigned char b[8];
    // NaN is kept out of the table because it compares unequal to itself, so the equality check on
    // the double column could not pass.
    put(R(ECI_DT_DOUBLE, kNaN), b);
    int64_t i;
    uint64_t u;
    float f;
    ASSERT_EQ(0, eci_rt_ut_cnvt_to_i64(b, 8, ECI_DT_DOUBLE, &i));
    ASSERT_EQ(0, eci_rt_ut_cnvt_to_ui64(b, 8, ECI_DT_DOUBLE, &u));
    ASSERT_EQ(0, eci_rt_ut_cnvt_to_float(b, 8, ECI_DT_DOUBLE, &f));
    EXPECT_EQ(INT64_MIN, i);
    EXPECT_EQ((uint64_t)1 << 63, u);
    EXPECT_TRUE(isnan(f));
    // uint64 to float is rounded once, not through double.
    put(I(ECI_DT_UINT64, 0x8000008000000001u), b);
    // The source is 2^63 + 2^39 + 1, and floats there are 2^40 apart, so it lies just above the
    // midpoint and rounds up to 2^63 + 2^40. A double would drop the final 1, leaving an exact tie
    // that rounds to even, down to 2^63.
    ASSERT_EQ(0, eci_rt_ut_cnvt_to_float(b, 8, ECI_DT_UINT64, &f));
    EXPECT_EQ(0x1.000002p63f, f);
}

TEST(Conversion, FromDouble)
{
    struct Case {
        double v;
        int code;
        uint64_t stored; // the little-endian element written
    };
    // One- and two-byte targets take the low bytes of the int32 result: 300.9 becomes 300, 0x12C,
    // and stores 0x2C, 44. The -3e9 row tells this from cutting a wider integer, whose low two
    // bytes would be 0xA200 instead of 0. 2147483647.9 is still in range because the fraction is
    // dropped before the limit applies.
    const Case cases[] = {
        {3e9, ECI_DT_INT32, 0x80000000u},
        {3e9, ECI_DT_UINT32, 3000000000u},
        {-1.7, ECI_DT_INT16, 0xFFFF},
        {-1.7, ECI_DT_INT8, 0xFF},
        {300.9, ECI_DT_UINT8, 44},
        {-1.0, ECI_DT_UINT16, 0xFFFF},
        // Outside int32: the minimum, whose low bytes are 0.
        {3e9, ECI_DT_INT8, 0},
        {-3e9, ECI_DT_UINT16, 0},
        {kNaN, ECI_DT_INT32, 0x80000000u},
        {kNaN, ECI_DT_UINT8, 0},
        {-2147483648.9, ECI_DT_INT32, 0x80000000u},
        {2147483647.9, ECI_DT_INT32, 0x7FFFFFFF},
        // uint32 through int64: low 4 bytes, 0 outside int64.
        {-1.0, ECI_DT_UINT32, 0xFFFFFFFFu},
        {1e19, ECI_DT_UINT32, 0},
        {kNaN, ECI_DT_UINT32, 0},
        {1e19, ECI_DT_INT64, (uint64_t)INT64_MIN},
        {-5.5, ECI_DT_INT64, (uint64_t)-5},
        {kNaN, ECI_DT_INT64, (uint64_t)INT64_MIN},
        {1e19, ECI_DT_UINT64, 10000000000000000000u},
        {-1.0, ECI_DT_UINT64, UINT64_MAX},
        {1e20, ECI_DT_UINT64, 0},
        {0.0, ECI_DT_BOOL, 0},
        {1e-17, ECI_DT_BOOL, 0}, // zero within the tolerance
        {1e-15, ECI_DT_BOOL, 1},
        {-3.0, ECI_DT_BOOL, 1},
    };
    for (const Case &c : cases) {
        unsigned char b[9];
        // The ninth byte keeps a guard value behind even an 8-byte element, so b[n] below can be
        // checked for every target.
        memset(b, 0xEE, sizeof b);
        ASSERT_EQ(0, eci_rt_ut_cnvt_from_double(c.code, b, 8, c.v)) << c.v << " to " << c.code;
        uint64_t got = 0;
        int n = c.code == ECI_DT_INT64 || c.code == ECI_DT_UINT64 ? 8
              : c.code == ECI_DT_INT32 || c.code == ECI_DT_UINT32 ? 4
              : c.code == ECI_DT_INT16 || c.code == ECI_DT_UINT16 ? 2 : 1;
        // Reads from the highest byte down, undoing the little-endian order: 00 5E D0 B2 gives
        // 0xB2D05E00, which is 3000000000.
        for (int k = n - 1; k >= 0; k--) got = got << 8 | b[k];
        EXPECT_EQ(c.stored, got) << c.v << " to " << c.code;
        EXPECT_EQ(0xEE, b[n]) << "wrote beyond the element: " << c.v << " to " << c.code;
    }
    // The same rules from a float.
    unsigned char b[4];
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_float(ECI_DT_INT32, b, 4, 3e9f));
    // The top byte is enough to tell the int32 minimum, 0x80, from the wrapped value of 3e9, whose
    // top byte is 0xB2.
    EXPECT_EQ(0x80, b[3]);
    // The zero tolerance is wider for a float source: 1e-8f stores false, whereas a double of
    // 1e-15 already stores true.
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_float(ECI_DT_BOOL, b, 1, 1e-8f));
    EXPECT_EQ(0, b[0]);
    float f;
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_double(ECI_DT_FLOAT, &f, 4, 0.1));
    EXPECT_EQ(0.1f, f);
}

TEST(Conversion, FromIntegers)
{
    unsigned char b[8];
    // Integers are narrowed by keeping the low bytes, with no range error: 0x12345678 stores 78
    // 56. Note the argument order, value before code, unlike the calls from double and float.
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_i64(0x12345678, ECI_DT_INT16, b, 2));
    EXPECT_EQ(0x78, b[0]);
    EXPECT_EQ(0x56, b[1]);
    double d;
    // The source must be read as unsigned; taken as signed, the same bits would give the -1.0
    // expected from the next conversion.
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_ui64(UINT64_MAX, ECI_DT_DOUBLE, b, 8));
    memcpy(&d, b, 8);
    EXPECT_EQ(1.8446744073709552e19, d);
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_i64(-1, ECI_DT_DOUBLE, b, 8));
    memcpy(&d, b, 8);
    EXPECT_EQ(-1.0, d);
    // 256 has a zero low byte, so the whole value has to be tested; copying one byte would store
    // false.
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_i64(256, ECI_DT_BOOL, b, 1));
    EXPECT_EQ(1, b[0]);
    ASSERT_EQ(0, eci_rt_ut_cnvt_from_ui64(0, ECI_DT_BOOL, b, 1));
    EXPECT_EQ(0, b[0]);
}

TEST(Conversion, BadCodeAndShortSizes)
{
    unsigned char b[8] = {};
    double d;
    float f;
    int64_t i;
    uint64_t u;
    // Some of these codes have printable names, such as 13 for timestamp, yet no numeric
    // conversion. The size of 8 leaves the code itself as the reason for the refusal.
    for (int code : {0, 9, 11, 13, 15, 18, 21, 22, 24}) {
        EXPECT_EQ(-1, eci_rt_ut_cnvt_to_double(b, 8, code, &d));
        EXPECT_EQ(147009, last_code()) << code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_from_i64(1, code, b, 8));
        EXPECT_EQ(147009, last_code()) << code;
    }
    struct Case {
        int code;
        int32_t size; // one byte short of the element
    };
    const Case cases[] = {{ECI_DT_INT8, 0},  {ECI_DT_BOOL, 0},   {ECI_DT_INT16, 1},  {ECI_DT_UINT32, 3},
                          {ECI_DT_FLOAT, 3}, {ECI_DT_DOUBLE, 7}, {ECI_DT_INT64, 7}, {ECI_DT_UINT64, 7}};
    // All eight conversions must check the size for themselves, as the source length when reading
    // and as the room in the target when writing. The value 1 fits every target, so only the size
    // can cause the error.
    for (const Case &c : cases) {
        EXPECT_EQ(-1, eci_rt_ut_cnvt_to_double(b, c.size, c.code, &d));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_to_float(b, c.size, c.code, &f));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_to_i64(b, c.size, c.code, &i));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_to_ui64(b, c.size, c.code, &u));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_from_i64(1, c.code, b, c.size));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_from_ui64(1, c.code, b, c.size));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_from_double(c.code, b, c.size, 1.0));
        EXPECT_EQ(147008, last_code()) << c.code;
        EXPECT_EQ(-1, eci_rt_ut_cnvt_from_float(c.code, b, c.size, 1.0f));
        EXPECT_EQ(147008, last_code()) << c.code;
    }
}

} // namespace
