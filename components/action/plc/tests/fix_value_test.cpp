// parse_fix_value as a table of (register type, count, text) -> the elements stored, or the
// exact refusal; every refusal is parse_write_value of kind write naming the register. And
// check_fix_value, what a start asks of a "fix" register.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plc_write_action_thread.h"

namespace corvantaquor::component::standard::action::commons::plc {
namespace {

namespace base = corvantaquor::component::standard::commons::plc;
using Thread = PlcWriteActionThread;

// Each test wraps a type, a count and a text in a Register, hands its wreg to a static method of
// the writer thread class, and compares either the bytes left in a plain buffer or the exception
// thrown. No connection or running thread takes part. A table row is judged one way or the other:
// with a refusal set only the message and the exception's fields count, otherwise bits_at reads
// the elements back and the bytes behind them must be untouched. Float and double rows are
// compared as bit patterns, so a rounding difference shows.
struct FixCase {
    int dtype;
    int count;
    const char* text;
    std::vector<uint64_t> elements;  // each element's bits, zero-extended; empty when refused
    const char* refusal;             // the exact message of a refusal, else null
};

// One element of buf (type dtype) as its bits, zero-extended.
uint64_t bits_at(const std::vector<unsigned char>& buf, int dtype, int i) {
    // The copy fills only the first size bytes of a zeroed v, so nothing is sign-extended: an int8
    // of -128 reads as 0x80. This relies on a little-endian host and on elements of at most 8
    // bytes.
    const int size = Thread::dtype_element_size(dtype);
    uint64_t v = 0;
    memcpy(&v, buf.data() + static_cast<size_t>(i) * size, static_cast<size_t>(size));
    return v;
}

// Copies the pattern instead of converting the number: 1.5f gives 0x3FC00000, where a cast would
// give 1. Widening to 64 bits leaves the upper half zero, matching what bits_at returns for a
// 4-byte element.
uint64_t float_bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// 2.25 gives 0x4002000000000000.
uint64_t double_bits(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

// Owns the texts that wreg points into, so it has to outlive every use of wreg. Don't copy or move
// it: the new object's wreg would still point into the old one's strings.
struct Register {
    // The two address texts differ on purpose: a refusal that mixed up the register's name and its
    // address would fail the checks on reg_name and reg_address.
    explicit Register(int dtype, int count, const char* text) : address_text("40010.3"), address("40010"), fix(text) {
        wreg.address_text = address_text.data();
        wreg.address = address.data();
        wreg.dtype = dtype;
        // Taken from the same function bits_at uses, so parser and check agree on the distance
        // between elements.
        wreg.dtype_size = Thread::dtype_element_size(dtype);
        wreg.count = count;
        wreg.fix_value = fix.data();
    }
    std::string address_text, address, fix;
    // Declared after the strings, though its pointers are set only in the constructor's body, when
    // all three strings exist.
    base::wreg_t wreg{};
};

// Rows sit on both sides of each limit. Hex is judged as a number, not as a bit pattern: for
// DT_I16 "0x8000" is 32768 and refused, while "-32768" stores those very bits. A negative text for
// an unsigned type is refused rather than wrapped, and "1e-50" for a float is refused rather than
// stored as 0. Malformed text and a number out of range have different messages; types 0 and 13
// get the bare one.
TEST(ParseFixValue, TableOfTypesAndTexts) {
    const std::vector<FixCase> cases = {
        {base::DT_UI16, 2, "0x10", {16, 16}, nullptr},
        {base::DT_UI16, 2, "16", {16, 16}, nullptr},
        {base::DT_UI16, 1, "0X1f", {31}, nullptr},
        {base::DT_UI16, 1, "65535", {65535}, nullptr},
        {base::DT_UI16, 1, "65536", {}, "Failed to parse value. [out of range DT_UI16 65536]"},
        {base::DT_UI16, 1, "abc", {}, "Failed to parse value. [DT_UI16 abc]"},
        {base::DT_UI16, 1, "", {}, "Failed to parse value. [DT_UI16 ]"},
        {base::DT_UI16, 1, "12kg", {}, "Failed to parse value. [DT_UI16 12kg]"},
        {base::DT_BOOL, 3, "TRUE", {1, 1, 1}, nullptr},
        {base::DT_BOOL, 1, "1", {1}, nullptr},
        {base::DT_BOOL, 1, "False", {0}, nullptr},
        {base::DT_BOOL, 1, "0", {0}, nullptr},
        {base::DT_BOOL, 1, "yes", {}, "Failed to parse value. [DT_BOOL yes]"},
        {base::DT_BOOL, 1, "01", {}, "Failed to parse value. [DT_BOOL 01]"},
        {base::DT_BOOL, 1, "0x1", {}, "Failed to parse value. [DT_BOOL 0x1]"},
        {base::DT_I16, 1, "200", {200}, nullptr},
        {base::DT_I16, 1, "-32768", {0x8000}, nullptr},
        {base::DT_I16, 1, "0x7FFF", {0x7FFF}, nullptr},
        {base::DT_I16, 1, "0x8000", {}, "Failed to parse value. [out of range DT_I16 0x8000]"},
        {base::DT_I8, 1, "200", {}, "Failed to parse value. [out of range DT_I8 200]"},
        {base::DT_I8, 2, "-128", {0x80, 0x80}, nullptr},
        {base::DT_I8, 1, "1", {1}, nullptr},
        {base::DT_I32, 1, "-1", {0xFFFFFFFF}, nullptr},
        {base::DT_I32, 1, "2147483648", {}, "Failed to parse value. [out of range DT_I32 2147483648]"},
        {base::DT_I32, 1, "99999999999999999999", {}, "Failed to parse value. [out of range DT_I32 99999999999999999999]"},
        {base::DT_I32, 1, "1.5", {}, "Failed to parse value. [DT_I32 1.5]"},
        {base::DT_UI32, 1, "-1", {}, "Failed to parse value. [out of range DT_UI32 -1]"},
        {base::DT_UI32, 1, "4294967295", {0xFFFFFFFF}, nullptr},
        {base::DT_UI32, 1, "4294967296", {}, "Failed to parse value. [out of range DT_UI32 4294967296]"},
        {base::DT_BYTE, 1, "255", {255}, nullptr},
        {base::DT_BYTE, 1, "256", {}, "Failed to parse value. [out of range DT_BYTE 256]"},
        {base::DT_I64, 1, "9223372036854775807", {0x7FFFFFFFFFFFFFFFULL}, nullptr},
        {base::DT_I64, 1, "-9223372036854775808", {0x8000000000000000ULL}, nullptr},
        {base::DT_I64, 1, "9223372036854775808", {}, "Failed to parse value. [out of range DT_I64 9223372036854775808]"},
        {base::DT_UI64, 1, "18446744073709551615", {~0ULL}, nullptr},
        {base::DT_UI64, 1, "0xFFFFFFFFFFFFFFFF", {~0ULL}, nullptr},
        {base::DT_UI64, 1, "18446744073709551616", {}, "Failed to parse value. [out of range DT_UI64 18446744073709551616]"},
        {base::DT_UI64, 1, "-5", {}, "Failed to parse value. [out of range DT_UI64 -5]"},
        {base::DT_FLT, 2, "1.5", {float_bits(1.5f), float_bits(1.5f)}, nullptr},
        {base::DT_FLT, 1, "1e39", {}, "Failed to parse value. [out of range DT_FLT 1e39]"},
        {base::DT_FLT, 1, "-1e39", {}, "Failed to parse value. [out of range DT_FLT -1e39]"},
        {base::DT_FLT, 1, "1e-50", {}, "Failed to parse value. [out of range DT_FLT 1e-50]"},
        {base::DT_FLT, 1, "1.5x", {}, "Failed to parse value. [DT_FLT 1.5x]"},
        {base::DT_DBL, 1, "2.25", {double_bits(2.25)}, nullptr},
        {base::DT_DBL, 1, "1e400", {}, "Failed to parse value. [out of range DT_DBL 1e400]"},
        {base::DT_DBL, 1, "1e-400", {}, "Failed to parse value. [out of range DT_DBL 1e-400]"},
        {base::DT_DBL, 1, "x", {}, "Failed to parse value. [DT_DBL x]"},
        {0, 1, "1", {}, "Failed to parse value."},
        {13, 1, "1", {}, "Failed to parse value."},
    };
    for (const FixCase& c : cases) {
        // Names the row in any failure below. dtype_text has to return a non-null string even for
        // types 0 and 13, since a std::string is built from it.
        SCOPED_TRACE(std::string(Thread::dtype_text(c.dtype)) + " count " + std::to_string(c.count) + " '" + c.text + "'");
        Register reg(c.dtype, c.count, c.text);
        const int size = Thread::dtype_element_size(c.dtype);
        // Eight guard bytes follow the elements: DT_UI16 with count 2 gets 4 + 8 = 12 bytes, and
        // bytes 4 to 11 must still be 0xEE afterwards.
        std::vector<unsigned char> buf(static_cast<size_t>(c.count) * static_cast<size_t>(size) + 8, 0xEE);
        std::optional<std::string> refused;
        try {
            Thread::parse_fix_value(&reg.wreg, buf.data());
        } catch (base::PlcRegisterException& e) {
            refused = e.what();
            EXPECT_EQ(e.info.error_type, base::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE);
            EXPECT_EQ(e.info.kind, base::PLC_REGISTER_KIND_WRITE);
            EXPECT_EQ(e.info.reg_name, "40010.3");
            EXPECT_EQ(e.info.reg_address, "40010");
            EXPECT_EQ(e.info.error_code, "");
        }
        if (c.refusal != nullptr) {
            // The fallback text turns a wrongly accepted value into a readable mismatch instead of
            // a read of an empty optional. The buffer is not looked at after a refusal.
            EXPECT_EQ(refused.value_or("(accepted)"), c.refusal);
            continue;
        }
        // Fatal, so a wrong refusal ends the whole table here, before the comparison of elements
        // that were never stored.
        ASSERT_FALSE(refused) << *refused;
        // An accepted row must list exactly count elements; a shorter list would be read past its
        // end.
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(bits_at(buf, c.dtype, i), c.elements[static_cast<size_t>(i)]) << i;
        // Nothing past the register's elements.
        for (size_t i = static_cast<size_t>(c.count) * size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
    }
}

TEST(ParseFixValue, StringIsCopiedWithItsTerminator) {
    Register reg(base::DT_STR, 10, "ABCDEFGHIJKL");
    // Room for the 12 characters and the terminator. The text is longer than the count of 10 and
    // still arrives whole, so the buffer must be sized by the text. The 'x' filling holds no zero
    // byte, so the terminator can only come from the parser.
    std::vector<char> buf(13, 'x');
    Thread::parse_fix_value(&reg.wreg, buf.data());
    EXPECT_STREQ(buf.data(), "ABCDEFGHIJKL");
}

TEST(ParseFixValue, LongTextIsCutInTheMessage) {
    // 2000 digits overflow any integer type, which leads to the out-of-range message that repeats
    // the text.
    const std::string text(2000, '7');
    Register reg(base::DT_I16, 1, text.c_str());
    std::vector<unsigned char> buf(2);
    try {
        Thread::parse_fix_value(&reg.wreg, buf.data());
        // Without this a parser that threw nothing would pass the test unnoticed.
        FAIL() << "accepted";
    } catch (base::PlcRegisterException& e) {
        EXPECT_EQ(strlen(e.what()), 1023u);
        // rfind from position 0 matches only at the start, so this is a prefix test: the cut takes
        // the tail and keeps the reason and the type.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse value. [out of range DT_I16 777", 0), 0u);
    }
}

// What a start checks of a "fix" register: the text parsed and converted as its write would be,
// so that a value its register never takes fails the start instead of every write.
TEST(CheckFixValue, RefusesWhatEveryWriteWouldRefuse) {
    // No expected elements here, because check_fix_value takes the register alone and hands no
    // buffer back. The DT_I8 "1" row parses in the table above and is refused only by the later
    // conversion; likewise the 8 characters for a DT_STR of count 4 fail on size, not on parsing.
    const struct {
        int dtype;
        int count;
        const char* text;
        const char* refusal;  // null when taken
    } cases[] = {
        {base::DT_UI16, 2, "0x10", nullptr},
        {base::DT_STR, 10, "ABCDEFGH", nullptr},
        {base::DT_STR, 4, "ABCDEFGH", "String size over than register size. reg[4] < val [8]"},
        {base::DT_UI16, 1, "abc", "Failed to parse value. [DT_UI16 abc]"},
        {base::DT_I8, 1, "1", "Write 1 byte value is not supported."},
        {base::DT_BOOL, 1, "yes", "Failed to parse value. [DT_BOOL yes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Thread::dtype_text(c.dtype)) + " '" + c.text + "'");
        Register reg(c.dtype, c.count, c.text);
        try {
            Thread::check_fix_value(&reg.wreg);
            // Reached only when nothing was thrown, so the row must expect no refusal.
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (base::PlcRegisterException& e) {
            // A row that expects acceptance but throws fails here, as its message is compared with
            // "(accepted)".
            EXPECT_STREQ(e.what(), c.refusal != nullptr ? c.refusal : "(accepted)");
            EXPECT_EQ(e.info.reg_name, "40010.3");
        }
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::action::commons::plc
