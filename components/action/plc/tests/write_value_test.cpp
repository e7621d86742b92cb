// What a write register takes and how it is converted (a table of register type, value type and
// bytes -> slots or the exact refusal), and write_register's way to the PLC over a scripted
// client: open, put, close unless kept, the forced close on failure and the stop event.
#include <gtest/gtest.h>
#include <float.h>
#include <string.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "plc_write_action_thread.h"
#include "scripted_write_client.h"

namespace corvantaquor::component::standard::action::commons::plc {
namespace {

namespace base = corvantaquor::component::standard::commons::plc;
using testing::DrivenWriteThread;
using testing::ScriptedWriteClient;
using Thread = PlcWriteActionThread;

// Copies the values' object bytes back to back in the machine's own byte order, so that a case's
// entry is exactly as long as its elements. On a little-endian machine int16 -2 and 3 become FE FF
// 03 00. T is named at each call because a braced list of plain literals would otherwise be taken
// as int or double and give the wrong width.
template <typename T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    size_t at = 0;
    for (T v : values) {
        memcpy(out.data() + at, &v, sizeof(T));
        at += sizeof(T);
    }
    return out;
}

// The two address buffers are static because the register keeps only pointers to them: they must
// outlive this call, and every register made here shares them. Everything not set stays zero from
// `w{}`, so fix_value is null until a test points it at its own text. The element size comes from
// the class under test, which keeps it in step with dtype.
base::wreg_t make_wreg(int dtype, int count) {
    static char address_text[] = "40001";
    static char address[] = "40001";
    base::wreg_t w{};
    w.address_text = address_text;
    w.address = address;
    w.dtype = dtype;
    w.dtype_size = Thread::dtype_element_size(dtype);
    w.count = count;
    return w;
}

// One row of the acceptance table. `refusal` decides how the row is judged: when it is set, the
// text and error_type are compared and `slots` is ignored; when it is null, any refusal fails the
// test and the slots must match in number and value.
struct ConvertCase {
    const char* label;
    int reg_type;
    int reg_count;
    int value_type;
    int count;
    std::vector<unsigned char> value;
    std::vector<uint64_t> slots;  // when accepted
    int error_type;               // when refused
    const char* refusal;          // the exact text of a refusal, else null
};

// The reference (docs/components.md, PLC writer) states in a table which value types each
// register type takes: every pair of register type and value type is tried here, a value of 1 of
// the value type into a register of that type, and taken exactly when the table lists it.
TEST(WriteValue, TheReferenceTableOfTakenTypesIsWhatTheWriteTakes) {
    const std::map<std::string, int> TYPES = {
        {"bool", base::DT_BOOL},    {"int8", base::DT_I8},     {"uint8", base::DT_BYTE},  {"int16", base::DT_I16},
        {"uint16", base::DT_UI16},  {"int32", base::DT_I32},   {"uint32", base::DT_UI32}, {"int64", base::DT_I64},
        {"uint64", base::DT_UI64},  {"float", base::DT_FLT},   {"double", base::DT_DBL},  {"string", base::DT_STR}};
    // The `names` of one table cell.
    const auto names = [&](const std::string& cell) {
        // Walks the cell one backtick pair at a time. In " `int16`, `bool`" the first pair stands
        // at 1 and 7, so substr(2, 5) gives "int16"; the search then goes on behind the closing
        // backtick, which keeps it from being read as the next opening one. A quoted word that is
        // no type name is passed over, and an unpaired backtick ends the walk.
        std::set<int> out;
        for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
            const size_t end = cell.find('`', at + 1);
            if (end == std::string::npos) break;
            const auto type = TYPES.find(cell.substr(at + 1, end - at - 1));
            if (type != TYPES.end()) out.insert(type->second);
            at = end;
        }
        return out;
    };
    std::ifstream in(QUOR_COMPONENTS_REFERENCE);
    ASSERT_TRUE(in) << QUOR_COMPONENTS_REFERENCE;
    std::map<int, std::set<int>> taken;  // register type -> value types
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start of the line, which makes it a "starts
        // with" test. The header text is therefore part of the contract with the document: if it
        // is reworded, no row is collected and the size check after the loop fails.
        if (line.rfind("| register `data_type` | value types written |", 0) == 0) {
            inTable = true;
            continue;
        }
        // Drops everything before the table and the separator row under its header.
        if (!inTable || line.rfind("|---", 0) == 0) continue;
        // The first line that is not a table row ends the reading, so a later table in the same
        // document cannot add to or overwrite what was collected.
        if (line.empty() || line[0] != '|') break;
        const size_t split = line.find('|', 1);
        ASSERT_NE(split, std::string::npos) << line;
        // One row may name several register types, and each gets the same set. The assignment
        // makes an entry even when the second cell names no type, so a register type that takes
        // nothing still counts towards the size check.
        for (int reg : names(line.substr(1, split - 1))) taken[reg] = names(line.substr(split + 1));
    }
    // With a row found for every type, `taken[reg]` in the loops below looks up what the document
    // says and does not quietly insert an empty set for a type it forgot.
    ASSERT_EQ(taken.size(), TYPES.size()) << "the reference's table names every register type once";
    for (const auto& [regName, reg] : TYPES) {
        for (const auto& [valueName, value] : TYPES) {
            SCOPED_TRACE(regName + " register, " + valueName + " value");
            const int size = Thread::dtype_element_size(value);
            // One zero byte more than the element needs: it terminates the text "1" for a string
            // value, and for the other types it makes an entry slightly longer than its element,
            // which must not be a reason to refuse it.
            std::vector<unsigned char> one(static_cast<size_t>(size) + 1, 0);
            // Float and double need the bit pattern of 1.0; an integer 1 in the first byte would
            // be a tiny fraction instead. With a true 1, which every register type that takes the
            // value can hold, a refusal can only be about the types and not about the range.
            if (value == base::DT_FLT) {
                const float f = 1;
                memcpy(one.data(), &f, sizeof f);
            } else if (value == base::DT_DBL) {
                const double d = 1;
                memcpy(one.data(), &d, sizeof d);
            } else {
                one[0] = value == base::DT_STR ? '1' : 1;  // little-endian 1, or the text "1"
            }
            base::wreg_t wreg = make_wreg(reg, 1);
            WriteValue out;
            bool written = true;
            try {
                Thread::make_write_value(&wreg, one.data(), one.size(), value, 1, out);
            } catch (base::PlcRegisterException& e) {
                written = false;
                EXPECT_EQ(e.info.error_type, base::PLC_REGISTER_ERROR_DATA_TYPE) << e.get_message();
            }
            // Compared in both directions: a pair that is written but not listed fails just as one
            // that is listed but refused.
            EXPECT_EQ(written, taken[reg].contains(value));
        }
    }
}

TEST(WriteValue, AcceptanceAndConversionTable) {
    using base::DT_BOOL, base::DT_I8, base::DT_I16, base::DT_I32, base::DT_I64, base::DT_BYTE, base::DT_UI16,
        base::DT_UI32, base::DT_UI64, base::DT_FLT, base::DT_DBL, base::DT_STR;
    const int TYPE = base::PLC_REGISTER_ERROR_DATA_TYPE;
    const int SIZE = base::PLC_REGISTER_ERROR_SIZE;
    // Slots are 64 bits wide but hold the value at the register's width, with the bits above it
    // zero. Int16 -1 gives 0xFFFF in an int16 register, int16 -2 gives 0xFFFFFFFE in an int32
    // register, and only a 64-bit register fills the slot. Floats go in as bit patterns: 1.5f is
    // 0x3FC00000 in a float register, but the pattern of the double 1.5 in a double register. A
    // bool byte of 5 becomes 1.
    const std::vector<ConvertCase> cases = {
        {"bool any byte", DT_BOOL, 2, DT_BOOL, 2, {5, 0}, {1, 0}, 0, nullptr},
        {"uint8 into bool", DT_BOOL, 1, DT_BYTE, 1, {1}, {}, TYPE, "Data type mismatch."},
        {"int8 register", DT_I8, 1, DT_I8, 1, {1}, {}, TYPE, "Write 1 byte value is not supported."},
        {"uint8 register", DT_BYTE, 1, DT_BYTE, 1, {1}, {}, TYPE, "Write 1 byte value is not supported."},
        {"no register type", 0, 1, DT_I16, 1, bytes_of<int16_t>({1}), {}, TYPE, "Unknown data type."},
        {"int16 copied", DT_I16, 1, DT_I16, 1, bytes_of<int16_t>({-1}), {0xFFFF}, 0, nullptr},
        {"int32 into int16", DT_I16, 1, DT_I32, 1, bytes_of<int32_t>({1}), {}, TYPE, "Data type mismatch."},
        {"int16 sign-extended to 32", DT_I32, 2, DT_I16, 2, bytes_of<int16_t>({-2, 3}), {0xFFFFFFFE, 3}, 0, nullptr},
        {"uint16 zero-extended to 32", DT_I32, 1, DT_UI16, 1, bytes_of<uint16_t>({65535}), {0xFFFF}, 0, nullptr},
        {"int64 into int32", DT_I32, 1, DT_I64, 1, bytes_of<int64_t>({1}), {}, TYPE, "Data type mismatch."},
        {"float into int32", DT_I32, 1, DT_FLT, 1, bytes_of<float>({1}), {}, TYPE, "Data type mismatch."},
        {"int16 sign-extended to 64", DT_I64, 1, DT_I16, 1, bytes_of<int16_t>({-1}), {~0ULL}, 0, nullptr},
        {"int32 sign-extended to 64", DT_I64, 1, DT_I32, 1, bytes_of<int32_t>({-5}), {static_cast<uint64_t>(-5LL)}, 0, nullptr},
        {"uint32 zero-extended to 64", DT_UI64, 1, DT_UI32, 1, bytes_of<uint32_t>({0xFFFFFFFF}), {0xFFFFFFFF}, 0, nullptr},
        {"int64 into uint64", DT_UI64, 1, DT_I64, 1, bytes_of<int64_t>({5}), {5}, 0, nullptr},
        {"bool into int64", DT_I64, 1, DT_BOOL, 1, {1}, {}, TYPE, "Data type mismatch."},
        {"double into int64", DT_I64, 1, DT_DBL, 1, bytes_of<double>({1}), {}, TYPE, "Data type mismatch."},
        {"float copied", DT_FLT, 1, DT_FLT, 1, bytes_of<float>({1.5f}), {0x3FC00000}, 0, nullptr},
        {"double into float", DT_FLT, 1, DT_DBL, 1, bytes_of<double>({1.5}), {}, TYPE, "Data type mismatch."},
        {"float widened", DT_DBL, 1, DT_FLT, 1, bytes_of<float>({1.5f}), {std::bit_cast<uint64_t>(1.5)}, 0, nullptr},
        {"double copied", DT_DBL, 1, DT_DBL, 1, bytes_of<double>({-2.25}), {std::bit_cast<uint64_t>(-2.25)}, 0, nullptr},
        {"string into int16", DT_I16, 1, DT_STR, 1, {'1', 0}, {}, TYPE, "Data type mismatch."},
        {"timestamp column", DT_UI64, 1, 0, 1, bytes_of<uint64_t>({1}), {}, TYPE, "Data type mismatch."},
        {"array of 3 for count 4", DT_UI16, 4, DT_UI16, 3, bytes_of<uint16_t>({1, 2, 3}), {}, SIZE,
         "Value count mismatch. reg[4] != val [3]"},
        {"string of 12 for count 10", DT_STR, 10, DT_STR, 12, {}, {}, SIZE,
         "String size over than register size. reg[10] < val [12]"},
        {"entry shorter than its elements", DT_I16, 2, DT_I16, 2, bytes_of<int16_t>({7}), {}, SIZE,
         "Value size is short. need[4] > val [2]"},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.label);
        base::wreg_t wreg = make_wreg(c.reg_type, c.reg_count);
        WriteValue out;
        std::optional<std::string> refused;
        try {
            // An empty entry is handed over as an explicit null, since data() of an empty vector
            // need not be null. The row that uses it, a string of 12 for a register of 10, must
            // therefore be refused by its counts before a byte of the value is read.
            Thread::make_write_value(&wreg, c.value.empty() ? nullptr : c.value.data(), c.value.size(), c.value_type,
                                     c.count, out);
        } catch (base::PlcRegisterException& e) {
            refused = e.what();
            EXPECT_EQ(e.info.error_type, c.error_type);
            EXPECT_EQ(e.info.kind, base::PLC_REGISTER_KIND_WRITE);
        }
        if (c.refusal != nullptr) {
            EXPECT_EQ(refused.value_or("(accepted)"), c.refusal);
            continue;
        }
        ASSERT_FALSE(refused) << *refused;
        ASSERT_NE(out.val.values, nullptr);
        EXPECT_EQ(out.val.str, nullptr);
        EXPECT_EQ(std::vector<uint64_t>(out.val.values, out.val.values + out.val.count), c.slots);
        // dtype and size describe the value as it arrived, not the converted slots: two int16
        // values in an int32 register report DT_I16 and 4 bytes, although two widened slots are
        // written.
        EXPECT_EQ(out.val.dtype, c.value_type);
        EXPECT_EQ(out.val.size, static_cast<uint64_t>(c.count) * Thread::dtype_element_size(c.value_type));
    }
    // Takes away the lines these conversions logged. The string test reads the first captured
    // line, so leftovers from here would be mistaken for its own.
    quorcomp::testing::takeLogLines();
}

// Every integer register type against every integer value type it takes, at the edges of its
// range: a value the register's type holds is written as that value, one it cannot hold is
// refused naming the element and the value, never written with its bits reinterpreted (int16
// -32483 into uint16 is not 33053, uint16 65120 into int16 is not -416). Float, double and bool
// registers hold whatever they take; a string register refuses a text longer than itself.
TEST(WriteValue, AValueItsRegisterCannotHoldIsRefusedNeverChanged) {
    using base::DT_BOOL, base::DT_I16, base::DT_I32, base::DT_I64, base::DT_UI16, base::DT_UI32, base::DT_UI64,
        base::DT_FLT, base::DT_DBL, base::DT_STR;
    struct Case {
        const char* label;
        int reg_type;
        int value_type;
        std::vector<unsigned char> value;  // one element (a string register: count 4)
        std::optional<uint64_t> slot;      // when written
        const char* refused;               // the refused value's text, else null
    };
    const std::vector<Case> cases = {
        {"int16 into int16", DT_I16, DT_I16, bytes_of<int16_t>({-32768}), 0x8000, nullptr},
        {"uint16 top into int16", DT_I16, DT_UI16, bytes_of<uint16_t>({32767}), 32767, nullptr},
        {"uint16 past int16", DT_I16, DT_UI16, bytes_of<uint16_t>({32768}), {}, "32768"},
        {"uint16 65120 into int16", DT_I16, DT_UI16, bytes_of<uint16_t>({65120}), {}, "65120"},
        {"int16 -32483 into uint16", DT_UI16, DT_I16, bytes_of<int16_t>({-32483}), {}, "-32483"},
        {"int16 -1 into uint16", DT_UI16, DT_I16, bytes_of<int16_t>({-1}), {}, "-1"},
        {"int16 top into uint16", DT_UI16, DT_I16, bytes_of<int16_t>({32767}), 32767, nullptr},
        {"uint16 top into uint16", DT_UI16, DT_UI16, bytes_of<uint16_t>({65535}), 65535, nullptr},
        {"int16 -1 into int32", DT_I32, DT_I16, bytes_of<int16_t>({-1}), 0xFFFFFFFF, nullptr},
        {"uint32 top of int32", DT_I32, DT_UI32, bytes_of<uint32_t>({2147483647}), 2147483647, nullptr},
        {"uint32 past int32", DT_I32, DT_UI32, bytes_of<uint32_t>({2147483648U}), {}, "2147483648"},
        {"int32 -1 into uint32", DT_UI32, DT_I32, bytes_of<int32_t>({-1}), {}, "-1"},
        {"int16 -7 into uint32", DT_UI32, DT_I16, bytes_of<int16_t>({-7}), {}, "-7"},
        {"uint32 top into uint32", DT_UI32, DT_UI32, bytes_of<uint32_t>({0xFFFFFFFF}), 0xFFFFFFFF, nullptr},
        {"int32 low into int64", DT_I64, DT_I32, bytes_of<int32_t>({INT32_MIN}),
         static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), nullptr},
        {"uint64 top of int64", DT_I64, DT_UI64, bytes_of<uint64_t>({INT64_MAX}), static_cast<uint64_t>(INT64_MAX),
         nullptr},
        {"uint64 past int64", DT_I64, DT_UI64, bytes_of<uint64_t>({1ULL << 63}), {}, "9223372036854775808"},
        {"int64 low into uint64", DT_UI64, DT_I64, bytes_of<int64_t>({INT64_MIN}), {}, "-9223372036854775808"},
        {"int16 -1 into uint64", DT_UI64, DT_I16, bytes_of<int16_t>({-1}), {}, "-1"},
        {"uint64 top into uint64", DT_UI64, DT_UI64, bytes_of<uint64_t>({~0ULL}), ~0ULL, nullptr},
        {"float max into float", DT_FLT, DT_FLT, bytes_of<float>({FLT_MAX}), std::bit_cast<uint32_t>(FLT_MAX), nullptr},
        {"float into double", DT_DBL, DT_FLT, bytes_of<float>({-0.1f}),
         std::bit_cast<uint64_t>(static_cast<double>(-0.1f)), nullptr},
        {"double max into double", DT_DBL, DT_DBL, bytes_of<double>({DBL_MAX}), std::bit_cast<uint64_t>(DBL_MAX),
         nullptr},
        {"bool byte 2 into bool", DT_BOOL, DT_BOOL, {2}, 1, nullptr},
        {"text of 4 into 4", DT_STR, DT_STR, {'A', 'B', 'C', 'D', 0}, {}, nullptr},
        {"text of 5 into 4", DT_STR, DT_STR, {'A', 'B', 'C', 'D', 'E', 0}, {}, "ABCDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A string register has room for 4 characters and the value's count is 4 too, also for
        // "ABCDE". The counts then agree, and only the length of the text itself can cause the
        // refusal.
        const bool is_str = c.reg_type == DT_STR;
        base::wreg_t wreg = make_wreg(c.reg_type, is_str ? 4 : 1);
        WriteValue out;
        std::optional<std::string> refused;
        try {
            Thread::make_write_value(&wreg, c.value.data(), c.value.size(), c.value_type, is_str ? 4 : 1, out);
        } catch (const WriteRangeRefusal& e) {
            refused = e.value;
            EXPECT_EQ(std::string(e.what()), std::string("Value out of range. val[0]=") + c.refused + " does not fit " +
                                                 Thread::dtype_text(c.reg_type));
        }
        if (c.refused != nullptr) {
            EXPECT_EQ(refused.value_or("(written)"), c.refused);
            continue;
        }
        ASSERT_FALSE(refused) << *refused;
        // An accepted text has no slot to compare: it arrives in `str`, while `values` is for the
        // other types.
        if (is_str) {
            EXPECT_STREQ(out.val.str, reinterpret_cast<const char*>(c.value.data()));
            continue;
        }
        ASSERT_NE(out.val.values, nullptr);
        EXPECT_EQ(out.val.values[0], c.slot.value());
    }
    // An array is refused whole when one element does not fit; the refusal names that element.
    base::wreg_t wreg = make_wreg(DT_UI16, 3);
    WriteValue out;
    // The misfit stands last on purpose: 1 and 2 fit and are met before -3, so an implementation
    // that filled `out` as it went would leave two slots behind. The empty `slots` checked below
    // shows that nothing half converted can be written.
    const std::vector<unsigned char> three = bytes_of<int16_t>({1, 2, -3});
    try {
        Thread::make_write_value(&wreg, three.data(), three.size(), DT_I16, 3, out);
        FAIL() << "written";
    } catch (const WriteRangeRefusal& e) {
        EXPECT_STREQ(e.what(), "Value out of range. val[2]=-3 does not fit DT_UI16");
    }
    EXPECT_TRUE(out.slots.empty());
    quorcomp::testing::takeLogLines();
}

// A string value is copied into count zero-filled characters and a terminator: a shorter text
// is padded with zeros, and an entry without a terminator is never read past.
TEST(WriteValue, StringsStayWithinTheRegisterAndTheEntry) {
    // The explicit lengths decide whether the terminator belongs to the entry: ("ABCD", 5)
    // includes the literal's zero byte, ("XYZ", 3) leaves it out. Without a length, std::string
    // would drop it in every case.
    struct Case {
        const char* label;
        std::string entry;  // the entry's bytes, terminator included when it has one
        std::string expected;
    } cases[] = {
        {"text of the register's length", std::string("ABCD", 5), "ABCD"},
        {"shorter text padded", std::string("AB", 3), "AB"},
        {"entry without terminator", std::string("XYZ", 3), "XYZ"},
        {"empty text", std::string("", 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        base::wreg_t wreg = make_wreg(base::DT_STR, 4);
        WriteValue out;
        // The count stays 4 even when the entry has only 3 bytes. A numeric entry that short is
        // refused, but a text is bounded by its entry's size and accepted.
        Thread::make_write_value(&wreg, c.entry.data(), c.entry.size(), base::DT_STR, 4, out);
        ASSERT_NE(out.val.str, nullptr);
        EXPECT_EQ(out.val.values, nullptr);
        EXPECT_EQ(std::string(out.val.str), c.expected);
        // Four characters of the register plus the terminator. For "AB" the loop below then checks
        // positions 2, 3 and 4, so no stale byte can follow the text to the PLC.
        ASSERT_EQ(out.text.size(), 5u);
        for (size_t i = c.expected.size(); i < out.text.size(); ++i) EXPECT_EQ(out.text[i], '\0') << i;
        EXPECT_EQ(out.val.count, 4);
    }
    const std::vector<std::string> lines = quorcomp::testing::takeLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("[PlcWriteActionThread][write_register] val (wreg dtype=DT_STR)=ABCD"),
              std::string::npos)
        << lines.front();
}

TEST(WriteValue, ConversionTable) {
    const QUOR_DATA_TYPE types[] = {{0, 0}, {1, 0}, {5, 3}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {20, 0}};
    // Matched to `types` by position, so both arrays must grow together. A 0 means that the column
    // type has no PLC counterpart; make_write_value refuses 0 as a value type with "Data type
    // mismatch.", as the table above expects.
    const int expected[] = {0, base::DT_BOOL, base::DT_I64, base::DT_DBL, 0, base::DT_STR, 0, 0};
    for (size_t i = 0; i < std::size(types); ++i)
        EXPECT_EQ(Thread::conv_dtype_to_plc_dtype(types[i]), expected[i]) << static_cast<int>(types[i].type);
}

// Each test gets a new stop event, so one that sets it cannot stop the writes of the next. The
// text of the fixed value lives in the fixture because the register only points into it; a test
// that assigns `fix` anew must set fix_value again, as the string may move its buffer. The event
// is disposed after the test body, when the writer declared there is already gone.
struct WriteRegisterFixture : ::testing::Test {
    void SetUp() override {
        config.pctx.stop_event = quorcomp_sys_event_create();
        wreg = make_wreg(base::DT_UI16, 2);
        fix = "0x10";
        wreg.fix_value = fix.data();
    }
    void TearDown() override {
        quorcomp_sys_event_dispose(config.pctx.stop_event);
        quorcomp::testing::takeLogLines();
    }
    base::_plc_t config{};
    base::wreg_t wreg{};
    std::string fix;
};

TEST_F(WriteRegisterFixture, OpensPutsAndClosesUnlessKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep_connect" : "close after each write");
        config.keep_connect = keep;
        DrivenWriteThread writer(&config);
        ScriptedWriteClient* scripted = writer.scripted;
        writer.write_fix_value(&wreg);
        ASSERT_EQ(scripted->puts.size(), 1u);
        // "0x10" is parsed as hexadecimal 16, and the single fixed value fills both elements of
        // the register.
        EXPECT_EQ(scripted->puts[0], (std::vector<uint64_t>{16, 16}));
        EXPECT_EQ(scripted->log, keep ? "open put" : "open put close");
    }
}

// A write that succeeds is routine, value after value: its lines (the value converted, the
// register written) are DEBUG, so that a writer at its rate adds nothing to the log at INFO. Each
// register type's conversion, a text and a fixed value.
TEST_F(WriteRegisterFixture, ASuccessfulWriteLogsNothingAboveDebug) {
    const struct {
        int dtype;
        int count;
        const char* fix;
    } cases[] = {{base::DT_BOOL, 1, "1"},    {base::DT_I16, 2, "-3"},  {base::DT_UI16, 1, "0x10"},
                 {base::DT_I32, 1, "70000"}, {base::DT_UI32, 1, "7"},  {base::DT_I64, 1, "-9"},
                 {base::DT_UI64, 1, "9"},    {base::DT_FLT, 1, "1.5"}, {base::DT_DBL, 1, "2.5"},
                 {base::DT_STR, 4, "ABCD"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fix);
        base::wreg_t reg = make_wreg(c.dtype, c.count);
        // A copy of its own for each case, because fix_value points to writable characters; it
        // must live until the write below has returned.
        std::string text = c.fix;
        reg.fix_value = text.data();
        DrivenWriteThread writer(&config);
        // Drops whatever was logged before the write, so that the check judges the lines of
        // write_fix_value alone.
        quorcomp::testing::takeLogLines();
        writer.write_fix_value(&reg);
        for (const std::string& line : quorcomp::testing::takeLogLines())
            EXPECT_GE(line.substr(0, 2), "3 ") << line;
    }
}

TEST_F(WriteRegisterFixture, AFailedPutClosesEvenAKeptConnectionAndPassesTheFailureOn) {
    config.keep_connect = 1;
    DrivenWriteThread writer(&config);
    ScriptedWriteClient* scripted = writer.scripted;
    // Throws from inside the scripted put, after the connection was opened. The log still lists
    // the put, and the close behind it comes from the failure alone, since keep_connect is set.
    scripted->fail_put = [] {
        throw base::PlcNetworkException("lost", base::PLC_ERROR_CAUSE_CONN_REFUSED, "127.0.0.1", 502,
                                        base::PlcNetworkException::SEND);
    };
    EXPECT_THROW(writer.write_fix_value(&wreg), base::PlcNetworkException);
    EXPECT_EQ(scripted->log, "open put close");
}

TEST_F(WriteRegisterFixture, TheStopEventEndsAWriteBeforeThePlcIsTouched) {
    DrivenWriteThread writer(&config);
    ScriptedWriteClient* scripted = writer.scripted;
    quorcomp_sys_event_set(config.pctx.stop_event);
    try {
        writer.write_fix_value(&wreg);
        FAIL() << "written";
    } catch (base::PlcInterruptException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    // Neither open nor put was reached, yet the close still ran: leaving by an exception closes
    // without asking whether this write had opened the connection.
    EXPECT_EQ(scripted->log, "close");
}

TEST_F(WriteRegisterFixture, RefusedValuesNeverReachThePlc) {
    DrivenWriteThread writer(&config);
    ScriptedWriteClient* scripted = writer.scripted;
    // 70000 is past the 65535 a uint16 holds. The pointer is set again after the assignment, since
    // the string's buffer may have changed.
    fix = "70000";
    wreg.fix_value = fix.data();
    EXPECT_THROW(writer.write_fix_value(&wreg), base::PlcRegisterException);
    const int16_t three[] = {1, 2, 3};
    // A uint16 register takes int16 values and 1, 2 and 3 all fit, so the refusal is about the
    // count: three values for a register of two.
    EXPECT_THROW(writer.write_register(&wreg, three, sizeof(three), base::DT_I16, 3), base::PlcRegisterException);
    // Not even a close is logged, unlike after the stop event: the value is converted before the
    // connection is touched at all. Both refused calls went through the same writer, so the empty
    // log covers both.
    EXPECT_EQ(scripted->log, "");
}

}  // namespace
}  // namespace corvantaquor::component::standard::action::commons::plc
