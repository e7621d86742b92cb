// The status record codec over byte strings: the format's example, cut and damaged values,
// unknown parameter types, the 255-error and 4096-byte caps, entries whose parameters do not
// fit their one-byte length; error names and unspecified errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor_status.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using Bytes = std::vector<uint8_t>;

QuorError error(uint8_t index, std::vector<QuorErrorParameter> parameters = {}) {
    QuorError e;
    e.index = index;
    e.parameters = std::move(parameters);
    return e;
}

Bytes serialize(const QuorStatusImpl& record, std::size_t limit = 0, bool* complete = nullptr) {
    Bytes out;
    bool all = record.serialize(out, limit);
    if (complete) *complete = all;
    return out;
}

QuorStatusImpl decode(const Bytes& bytes) { return QuorStatusImpl::deserialize(bytes.data(), bytes.size()); }

const Bytes EXAMPLE = {0x01, 0x01, 0x03, 0x0E, 0x01, 0x05, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x61, 0x62, 0x00};

TEST(StatusRecord, FormatExampleBothWays) {
    QuorStatusImpl record;
    record.instanceStatus = 1;
    record.addError(error(3, {QuorErrorParameter(int64_t{5}), QuorErrorParameter("ab")}));
    EXPECT_EQ(serialize(record), EXAMPLE);

    QuorStatusImpl back = decode(EXAMPLE);
    EXPECT_EQ(back.instanceStatus, 1);
    ASSERT_EQ(back.errors.size(), 1u);
    EXPECT_EQ(back.errors[0].index, 3);
    ASSERT_EQ(back.errors[0].parameters.size(), 2u);
    EXPECT_EQ(back.errors[0].parameters[0].type, QuorErrorParameter::Int);
    EXPECT_EQ(back.errors[0].parameters[0].value.i, 5);
    EXPECT_EQ(back.errors[0].parameters[1].type, QuorErrorParameter::Text);
    EXPECT_EQ(back.errors[0].parameters[1].text, "ab");
    EXPECT_FALSE(back.totalEmissionCount.has_value());

    QuorStatusImpl empty;
    empty.instanceStatus = 1;
    EXPECT_EQ(serialize(empty), (Bytes{0x01, 0x00}));
}

// Values a decoder must refuse with 93: every cut of the example, and damaged lengths.
TEST(StatusRecord, CutAndDamagedValuesFailWith93) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"status only", {0x01}},
        {"count promises an entry", {0x01, 0x01}},
        {"entry without its length", {0x01, 0x01, 0x03}},
        {"entry ends inside a number", {0x01, 0x01, 0x03, 0x05, 0x01, 0x05, 0x00, 0x00, 0x00}},
        {"length shorter than the number", {0x01, 0x01, 0x03, 0x03, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"text longer than its entry", {0x01, 0x01, 0x03, 0x03, 0x04, 0x05, 0x61, 0x62, 0x63, 0x64, 0x00}},
        {"bytes after the record", {0x01, 0x00, 0x00}},
        // A text must end in its NUL: without one the decoded text would be longer than the
        // entry can hold when written back.
        {"text without its NUL", {0x01, 0x01, 0x03, 0x04, 0x04, 0x03, 0x61, 0x62, 0x63}},
        {"text length byte 0", {0x01, 0x01, 0x03, 0x02, 0x04, 0x00}},
    };
    for (std::size_t cut = 0; cut < EXAMPLE.size(); cut++)
        cases.push_back({"cut example", Bytes(EXAMPLE.begin(), EXAMPLE.begin() + static_cast<std::ptrdiff_t>(cut))});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.bytes.size()) + " bytes)");
        try {
            decode(c.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::FW_DESERIALIZING_STATUS_BINARY_FIALED);
            EXPECT_EQ(e.getCode(), 0x0300001cu);
        }
    }
}

// Unknown type bytes carry nothing; a type 0 ends the list and the rest of the entry is passed
// over, so the next entry is read from its own start.
TEST(StatusRecord, UnknownTypesSkippedAndEndMarker) {
    Bytes bytes = {0x03, 0x02,
                   0x07, 0x0C, 0x09, 0x02, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63,
                   0x08, 0x00};
    QuorStatusImpl r = decode(bytes);
    EXPECT_EQ(r.instanceStatus, 3);
    ASSERT_EQ(r.errors.size(), 2u);
    ASSERT_EQ(r.errors[0].parameters.size(), 1u);
    EXPECT_EQ(r.errors[0].parameters[0].value.u, 42u);
    EXPECT_EQ(r.errors[1].index, 8);

    // Written up to and including the 0; the parameters after it are not written.
    QuorError marked = error(1, {QuorErrorParameter(uint64_t{1}), QuorErrorParameter(uint64_t{2})});
    marked.parameters[1].type = QuorErrorParameter::End;
    marked.parameters.emplace_back(uint64_t{3});
    Bytes out;
    marked.serialize(out);
    EXPECT_EQ(out, (Bytes{0x01, 0x0A, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00}));
    // A text whose NUL comes early ends there; the buffer's last byte is always a NUL.
    QuorStatusImpl early = decode({0x00, 0x01, 0x05, 0x05, 0x04, 0x03, 0x61, 0x00, 0x62});
    EXPECT_EQ(early.errors[0].parameters[0].text, "a");
}

TEST(StatusRecord, ErrorCountCapAndSizeLimit) {
    QuorStatusImpl many;
    for (int i = 0; i < 300; i++) many.addError(error(static_cast<uint8_t>(i % 200)));
    EXPECT_EQ(many.errors.size(), 255u);
    Bytes all = serialize(many);
    EXPECT_EQ(all[1], 255);
    EXPECT_EQ(decode(all).errors.size(), 255u);

    // Entries of 2 + 9 + (2 + 99 + 1) = 113 bytes: 36 fit 4096 bytes with the 2-byte head.
    QuorStatusImpl big;
    big.instanceStatus = 1;
    for (int i = 0; i < 40; i++)
        big.addError(error(1, {QuorErrorParameter(int64_t{i}), QuorErrorParameter(std::string(99, 'x').c_str())}));
    bool complete = true;
    Bytes limited = serialize(big, 4096, &complete);
    EXPECT_FALSE(complete);
    EXPECT_LE(limited.size(), 4096u);
    EXPECT_EQ(limited.size(), 2u + 36 * 113);
    EXPECT_EQ(limited[1], 36);
    QuorStatusImpl back = decode(limited);
    ASSERT_EQ(back.errors.size(), 36u);
    EXPECT_EQ(back.errors[35].parameters[0].value.i, 35);
    EXPECT_TRUE(big.serialize(limited, 0));  // no limit: everything
}

// An error whose parameters need more than 255 bytes keeps its length byte true: numbers while
// they fit, a text cut to the room left with its NUL; the error after it decodes intact.
TEST(StatusRecord, OverlongErrorDoesNotShiftTheNext) {
    struct Case {
        const char* what;
        std::vector<QuorErrorParameter> parameters;
        std::size_t kept;
        std::size_t textLength;  // of the last kept parameter, when a text
    };
    std::string longText(400, 'a');
    std::vector<QuorErrorParameter> numbers;
    for (int i = 0; i < 40; i++) numbers.emplace_back(int64_t{i});
    std::vector<Case> cases = {
        {"text of 400", {QuorErrorParameter(longText.c_str())}, 1, 252},
        {"number then long text", {QuorErrorParameter(int64_t{1}), QuorErrorParameter(longText.c_str())}, 2, 243},
        {"40 numbers", numbers, 28, 0},
        {"text then number", {QuorErrorParameter(longText.c_str()), QuorErrorParameter(int64_t{1})}, 1, 252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuorStatusImpl record;
        record.instanceStatus = 1;
        record.addError(error(2, c.parameters));
        record.addError(error(7, {QuorErrorParameter("next")}));
        Bytes bytes = serialize(record);
        // The next entry starts where the length byte says.
        ASSERT_LT(4u + bytes[3], bytes.size());
        EXPECT_EQ(bytes[4 + bytes[3]], 7);
        QuorStatusImpl back = decode(bytes);
        ASSERT_EQ(back.errors.size(), 2u);
        EXPECT_EQ(back.errors[0].parameters.size(), c.kept);
        if (c.textLength != 0) {
            EXPECT_EQ(back.errors[0].parameters.back().text.size(), c.textLength);
        }
        EXPECT_EQ(back.errors[1].index, 7);
        ASSERT_EQ(back.errors[1].parameters.size(), 1u);
        EXPECT_EQ(back.errors[1].parameters[0].text, "next");
    }
}

TEST(StatusRecord, ErrorNames) {
    std::vector<ComponentErrorType> types = {{4, "E_OPEN", {"path"}}, {12, "E_LATE", {}}, {4, "E_SECOND", {}}};
    struct Case {
        uint8_t index;
        const char* name;
    };
    for (const Case& c : {Case{255, "$INVALID_ERROR"}, Case{240, "$UNSPECIFIED_ERROR"}, Case{4, "E_OPEN"},
                          Case{12, "E_LATE"}, Case{13, "13"}}) {
        EXPECT_EQ(error(c.index).getErrorName(types), c.name);
    }
    EXPECT_EQ(error(12).getErrorName({}), "12");
}

TEST(StatusRecord, UnspecifiedErrorDescribesTheException) {
    QuorError e = QuorError::makeUnspecifiedError(QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, 2, "/x"));
    EXPECT_EQ(e.index, 240);
    ASSERT_EQ(e.parameters.size(), 4u);
    EXPECT_EQ(e.parameters[0].type, QuorErrorParameter::UInt);
    EXPECT_EQ(e.parameters[0].value.u, 50331684u);
    EXPECT_EQ(e.parameters[1].value.i, 2);
    EXPECT_EQ(e.parameters[2].value.i, 0);
    EXPECT_EQ(e.parameters[3].text, "could not open file for file-type-column");

    QuorError withArgs = QuorError::makeUnspecifiedError(ErrorId::FW_MAIN_THREW_EXCEPTION, "boom");
    EXPECT_EQ(withArgs.parameters[0].value.u, 0x03000036u);
    EXPECT_EQ(withArgs.parameters[3].text, "main threw exception");
}

TEST(StatusRecord, ClearKeepsTheInstanceStatus) {
    QuorStatusImpl r;
    r.instanceStatus = 3;
    r.totalEmissionCount = 5;
    r.addError(error(1));
    r.clear();
    EXPECT_EQ(r.instanceStatus, 3);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.totalEmissionCount.has_value());
}

}  // namespace
}  // namespace quor::core::fw
