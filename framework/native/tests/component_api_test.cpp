// The native interface's translations, name functions and per-thread last API error.
#include "component_api.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "quor_exception.h"

namespace quor::core::fw {
namespace {

using db::AggregationStatType;
using db::ColumnOptions;
using db::ColumnType;
using db::DataType;

// Compares both fields, since a plain C struct brings no operator of its own. The tests call it
// inside EXPECT_TRUE, so it is looked up from this namespace; EXPECT_EQ would look it up from
// within gtest's templates, where only argument-dependent lookup could find it.
bool operator==(QUOR_DATA_TYPE a, QUOR_DATA_TYPE b) { return a.type == b.type && a.array == b.array; }

// A catalogue entry without a database: the translations read only its description.
struct Entry {
    db::ColumnInfo info;
    // Receives the address of info, so info must stay declared first: members are constructed in
    // declaration order. Use an Entry where it was built, because that address belongs to this
    // object.
    db::Column column{&info};
    Entry(DataType type, uint16_t arraySize, ColumnOptions options)
        : info(nullptr, "c", type, arraySize, std::move(options), 1) {}
};

// Options of a middle column with the given sampling rate; every other option keeps its default.
ColumnOptions middle(double rate) {
    ColumnOptions o;
    o.columnType = ColumnType::Middle;
    o.samplingRate = rate;
    return o;
}

// Options whose conversion names a stored type that may differ from the column's declared one.
// Passing DataType::None gives a conversion that names no stored type, and the translation then
// falls back to the declared type.
ColumnOptions converted(DataType stored) {
    ColumnOptions o;
    o.conversion = db::ColumnValueConversion{stored, "x*2"};
    return o;
}

TEST(ComponentApiNames, DataTypeNameIgnoresArrayAndHasNoNameForUnnamedCodes) {
    EXPECT_STREQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_INT32, 0}), "int32");
    // The array count of 9 adds no suffix: the name covers the element type alone.
    EXPECT_STREQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_INT32, 9}), "int32");
    EXPECT_STREQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_COMPLEX, 0}), "complexdouble");
    EXPECT_STREQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_COMPONENT_STATUS, 0}),
                 "componentstatus");
    // Codes without a name yield a null pointer, not an empty string, so callers have to check
    // before printing the result.
    EXPECT_EQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_NONE, 0}), nullptr);
    EXPECT_EQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{21, 0}), nullptr);
    EXPECT_EQ(QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE{QUOR_TYPE_USERDEFINED, 0}), nullptr);
}

TEST(ComponentApiNames, DataTypeFromName) {
    struct Case {
        const char* text;
        QUOR_DATA_TYPE expected;
    } cases[] = {
        {"int32[4]", {4, 4}},
        {"INT32", {4, 0}},
        {"Double[2]", {11, 2}},
        {"int32[300]", {4, 300 & 0xFF}},  // the array byte keeps the low 8 bits
        {"foo", {0, 0}},
        {"foo[3]", {0, 0}},
        {"int32[", {0, 0}},
        {"", {0, 0}},
        {nullptr, {0, 0}},
    };
    // Matching ignores case, and a name that cannot be parsed gives {0, 0} as a whole: "foo[3]"
    // does not keep its 3. For "int32[300]" the count becomes 300 & 0xFF = 44.
    for (const Case& c : cases) {
        QUOR_DATA_TYPE got = QUOR_DATA_TYPE_FROM_NAME(c.text);
        // The casts print the codes as numbers; a byte-wide field would otherwise be streamed as a
        // character.
        EXPECT_TRUE(got == c.expected) << (c.text ? c.text : "(null)") << " gave "
                                       << int(got.type) << "," << int(got.array);
    }
}

TEST(ComponentApiNames, StatisticNames) {
    EXPECT_STREQ(QUOR_AGGREGATION_STAT_TYPE_NAME(QUOR_AGGREGATION_STAT_TYPE_BASICMEAN), "mean");
    EXPECT_STREQ(QUOR_AGGREGATION_STAT_TYPE_NAME(QUOR_AGGREGATION_STAT_TYPE_TYPICALOLDER), "older");
    EXPECT_STREQ(QUOR_AGGREGATION_STAT_TYPE_NAME(QUOR_AGGREGATION_STAT_TYPE_EX2SKEW), "skew");
    // NONE and END lie outside the named kinds, so both give null.
    EXPECT_EQ(QUOR_AGGREGATION_STAT_TYPE_NAME(QUOR_AGGREGATION_STAT_TYPE_NONE), nullptr);
    EXPECT_EQ(QUOR_AGGREGATION_STAT_TYPE_NAME(QUOR_AGGREGATION_STAT_TYPE_END), nullptr);
    // 0x10001 would name "older" if it were cut to the 16-bit kind first.
    EXPECT_EQ(QUOR_AGGREGATION_STAT_TYPE_NAME(static_cast<quor_aggregation_stat_type_t>(0x10001)),
              nullptr);
}

TEST(ComponentApiTranslation, InColumnFieldsOfSourceColumns) {
    struct Case {
        const char* label;
        DataType type;
        uint16_t arraySize;
        ColumnOptions options;
        quor_column_type_t kind;
        double rate;
        QUOR_DATA_TYPE dataType;
    } cases[] = {
        {"low scalar", DataType::Int32, 0, ColumnOptions{}, column_type_low, 0, {4, 0}},
        {"middle array", DataType::Double, 3, middle(100), column_type_middle, 100, {11, 3}},
        {"array count cut to a byte", DataType::Int8, 258, ColumnOptions{}, column_type_low, 0,
         {2, 2}},
        // The stored bytes are the converted values: their type is what a component decodes.
        {"converted", DataType::Int16, 0, converted(DataType::Double), column_type_low, 0, {11, 0}},
        {"conversion without stored type", DataType::Int16, 0, converted(DataType::None),
         column_type_low, 0, {3, 0}},
    };
    for (const Case& c : cases) {
        Entry e(c.type, c.arraySize, c.options);
        // The three outputs start at values no case expects, so a field that the translation fails
        // to write shows up as a mismatch.
        QUOR_DATA_TYPE dataType{99, 99};
        quor_column_type_t kind = column_type_high;
        double rate = -1;
        getQuorDataType(e.column, dataType, kind, rate);
        EXPECT_TRUE(dataType == c.dataType) << c.label;
        EXPECT_EQ(kind, c.kind) << c.label;
        EXPECT_EQ(rate, c.rate) << c.label;
    }
}

TEST(ComponentApiTranslation, UnknownColumnKindLeavesKindAndRateUntouched) {
    ColumnOptions o;
    // A value outside the kinds the translation knows. Only the kind and rate outputs are skipped;
    // the data type is still filled in, as the last check shows.
    o.columnType = static_cast<ColumnType>(7);
    Entry e(DataType::Int32, 0, o);
    QUOR_DATA_TYPE dataType{};
    quor_column_type_t kind = column_type_high;
    double rate = 5;
    getQuorDataType(e.column, dataType, kind, rate);
    EXPECT_EQ(kind, column_type_high);
    EXPECT_EQ(rate, 5);
    EXPECT_TRUE(dataType == (QUOR_DATA_TYPE{4, 0}));
}

// Counts come out as type 4 and Mean or Max as type 11, whatever the column holds, while Older,
// Newer and None follow the column. The array count carries over in each case, e.g. Max over
// UInt8[5] gives {11, 5}.
TEST(ComponentApiTranslation, StatisticTypes) {
    struct Case {
        AggregationStatType stat;
        DataType type;
        uint16_t arraySize;
        ColumnOptions options;
        QUOR_DATA_TYPE expected;
    } cases[] = {
        {AggregationStatType::Count, DataType::Int16, 2, {}, {4, 2}},
        {AggregationStatType::Mcnt, DataType::Double, 0, {}, {4, 0}},
        {AggregationStatType::Mean, DataType::Int16, 0, {}, {11, 0}},
        {AggregationStatType::Max, DataType::UInt8, 5, {}, {11, 5}},
        // older and newer are stored values: the column's own (stored) type
        {AggregationStatType::Older, DataType::Int16, 2, {}, {3, 2}},
        {AggregationStatType::Newer, DataType::Int16, 0, converted(DataType::Float), {10, 0}},
        {AggregationStatType::None, DataType::UInt32, 0, {}, {8, 0}},
    };
    for (const Case& c : cases) {
        Entry e(c.type, c.arraySize, c.options);
        QUOR_DATA_TYPE got{};
        getAggregationDataType(c.stat, e.column, got);
        EXPECT_TRUE(got == c.expected) << "stat " << int(c.stat) << " gave " << int(got.type)
                                       << "," << int(got.array);
    }
}

TEST(ComponentApiTranslation, DataTypePairs) {
    // The array count goes into the upper 16 bits and the type into the lower: 3 << 16 | 4 =
    // 0x00030004.
    EXPECT_EQ(getDbDataTypeArrayFrom(QUOR_DATA_TYPE{4, 3}), 0x00030004u);
    EXPECT_EQ(getDbDataTypeArrayFrom(QUOR_DATA_TYPE{13, 0}), 13u);
    EXPECT_TRUE(getQuorDataTypeFrom(DataType::UInt64, 7) == (QUOR_DATA_TYPE{9, 7}));
    // The way back narrows the count to one byte, so 0x0102 (258) arrives as 2.
    EXPECT_TRUE(getQuorDataTypeFrom(DataType::UInt64, 0x0102) == (QUOR_DATA_TYPE{9, 2}));
}

TEST(ComponentApiTranslation, ColumnOptions) {
    // The fourth field decides where the fifth one goes: with 1, the 16 becomes dataSize and
    // maxLength stays 0.
    QUOR_COLUMN_OPTIONS fixed{column_type_middle, 50.0, 64, 1, 16};
    ColumnOptions a = getDbOptionsFrom(fixed);
    EXPECT_EQ(a.columnType, ColumnType::Middle);
    EXPECT_EQ(a.samplingRate, 50.0);
    EXPECT_EQ(a.compressionUnit, 64);
    EXPECT_EQ(a.dataSize, 16);
    EXPECT_EQ(a.maxLength, 0);
    EXPECT_EQ(a.storageGroup, db::StorageGroup::None);
    EXPECT_FALSE(a.conversion.has_value());
    EXPECT_FALSE(a.condition.has_value());
    EXPECT_FALSE(a.useIndex);

    // With 0 in the fourth field, the 300 becomes maxLength and dataSize stays 0.
    QUOR_COLUMN_OPTIONS varying{column_type_low, 0, 0, 0, 300};
    ColumnOptions b = getDbOptionsFrom(varying);
    EXPECT_EQ(b.columnType, ColumnType::Low);
    EXPECT_EQ(b.dataSize, 0);
    EXPECT_EQ(b.maxLength, 300);
}

struct ApiErrorCase {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // one throws, so the handler meets a real exception in flight.
    void (*raise)();
    QUOR_API_ERROR expected;
};

// Checks field by field, so that a failure shows which of the three codes differs and, through the
// label, in which case.
void expectError(QUOR_API_ERROR got, QUOR_API_ERROR expected, const char* label) {
    EXPECT_EQ(got.code, expected.code) << label;
    EXPECT_EQ(got.system_errno, expected.system_errno) << label;
    EXPECT_EQ(got.db_errno, expected.db_errno) << label;
}

// Each case runs on a thread of its own: the error starts at {0, 0, 0} there, is set by the
// failure, survives a later successful call and a merely logged failure, and never shows on
// the test's own thread.
TEST(ComponentApiError, ClassifiedPerThreadAndKeptAcrossSuccess) {
    const ApiErrorCase cases[] = {
        {"QuorException", [] { throw QuorException(ErrorId::FW_OUT_PORT_NO_OUT_RANGE, 9, 3); },
         {0x03000009, 0, 0}},
        {"QuorSysException",
         [] { throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, EACCES); },
         {0x03000024, EACCES, 0}},
        {"QuorDbException", [] { throw QuorDbException(ErrorId::DB_DATABASE_INSERT_ERROR, 7); },
         {0x0200000b, 0, 7}},
        {"bad_alloc", [] { throw std::bad_alloc(); }, {0x01000002, 0, 0}},
        {"std exception", [] { throw std::runtime_error("boom"); }, {0x03000022, 0, 0}},
        {"not a std exception", [] { throw 42; }, {0x03000023, 0, 0}},
    };
    // Other tests of this process may have left a failure on this thread; the workers' failures
    // must not change it.
    const QUOR_API_ERROR before = quor_get_api_error();
    for (const ApiErrorCase& c : cases) {
        std::thread worker([&c] {
            expectError(quor_get_api_error(), {0, 0, 0}, c.label);
            try {
                c.raise();
            } catch (...) {
                // Gets only a function name, so it has to be called inside the catch block, while
                // the exception to classify is still the current one.
                handleApiException("caseFunction");
            }
            expectError(quor_get_api_error(), c.expected, c.label);
            // A successful call in between: it must not reset the stored error to zero.
            EXPECT_TRUE(QUOR_DATA_TYPE_FROM_NAME("int8") == (QUOR_DATA_TYPE{2, 0}));
            try {
                throw std::logic_error("only logged");
            } catch (...) {
                // Also runs inside a catch block, but leaves the thread's stored error as it was.
                logApiException("loggedFunction");
            }
            expectError(quor_get_api_error(), c.expected, c.label);
        });
        // Joining before the next iteration keeps c alive for the worker that captured it by
        // reference. A std::thread destroyed while still joinable would end the process.
        worker.join();
    }
    expectError(quor_get_api_error(), before, "test thread after");
}

TEST(ComponentApiError, LaterFailureReplacesEarlierOne) {
    // Both failures happen on one new thread, so they share a single stored error that no other
    // test has touched.
    std::thread worker([] {
        try {
            throw QuorException(ErrorId::FW_PORT_NO_OUT_RANGE, 4, 2);
        } catch (...) {
            handleApiException("first");
        }
        try {
            throw QuorException(ErrorId::FW_OUT_PORT_NO_OUT_RANGE, 4, 2);
        } catch (...) {
            handleApiException("second");
        }
        // The expected code is that of the second exception; the first one raised a different
        // error id, so keeping the earlier error would fail here.
        expectError(quor_get_api_error(), {0x03000009, 0, 0}, "second failure");
    });
    worker.join();
}

}  // namespace
}  // namespace quor::core::fw
