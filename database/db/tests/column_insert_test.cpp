// Inserts through column handles: every data type in both single-value forms, blocks of
// samples into rate-driven columns, the refusals before the engine is called, and engine
// refusals that leave the column as it was. What was stored is read from the engine's ring.
#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_col.h>
#include <sdts_ins.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "engine_ring.h"
#include "file_type_helper.h"
#include "quor_exception.h"
#include "test_bytes.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;
using testing::insertCount;
using testing::newestSample;
using testing::storedSample;
using testing::bytesOf;
using time::QuorTime;

// Base sample time in nanoseconds. Tests add small offsets to it, or subtract 1 to get a time the
// engine rejects as out of order.
constexpr int64_t T = 1700000000000000000;

ColumnOptions low() { return ColumnOptions{}; }

// Samples in such a column are spaced by the rate: middle(10) puts them 100 ms apart.
ColumnOptions middle(double rate) {
    ColumnOptions o;
    o.columnType = ColumnType::Middle;
    o.samplingRate = rate;
    return o;
}

// Opens a fresh database for each test, so sample counts and positions in a ring start from zero.
// Tests insert through Column handles and read back through the engine handle, which keeps the
// check independent of the insert code.
class ColumnInsert : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        // Sixty seconds at a rate of 10 give a ring of 600 samples for columns without a storage
        // group, enough that the 101 samples of the largest test don't overwrite each other.
        db_->setKeepTimes(60, 100000, 100000, 100000);
    }
    Column make(const std::string& name, DataType type, uint16_t arraySize = 0,
                ColumnOptions options = low()) {
        return db_->createColumn(name, type, arraySize, options);
    }
    sdtsdb_t* engine() { return db_->engineHandle(); }

    // Expects fn to throw a QuorException of the id and arguments and the column to hold no
    // more samples than before.
    template <typename Fn>
    void expectRefused(const Column& c, Fn fn, ErrorId id, std::vector<std::string> args) {
        // The count is taken before and after because a refusal must be free of side effects, and
        // some columns may already hold samples: the one in the block test has 101 by then.
        uint64_t before = insertCount(engine(), c.columnId());
        try {
            fn();
            // Records the failure without returning, so the count below is still compared.
            ADD_FAILURE() << "no exception for " << c.name();
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), id) << c.name();
            EXPECT_EQ(e.getArgs(), args) << c.name();
        }
        EXPECT_EQ(insertCount(engine(), c.columnId()), before) << c.name();
    }

    // Destruction runs from the bottom up: the database reference, then the engine, and the
    // directory only after both.
    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

// The form without a length takes the size from the column definition, and the form with one must
// be given the same size. Both have to return the number of bytes and store identical samples.
TEST_F(ColumnInsert, FixedSizeTypesInBothForms) {
    struct Case {
        DataType type;
        uint16_t arraySize;
        std::vector<uint8_t> value;
    } cases[] = {
        {DataType::Bool, 0, {1}},
        {DataType::Int8, 0, bytesOf(int8_t{-5})},
        {DataType::Int16, 0, bytesOf(int16_t{-300})},
        {DataType::Int32, 0, bytesOf(int32_t{-70000})},
        {DataType::Int64, 0, bytesOf(int64_t{-5000000000})},
        {DataType::UInt8, 0, bytesOf(uint8_t{250})},
        {DataType::UInt16, 0, bytesOf(uint16_t{65000})},
        {DataType::UInt32, 0, bytesOf(uint32_t{4000000000})},
        {DataType::UInt64, 0, bytesOf(uint64_t{18000000000000000000u})},
        {DataType::Float, 0, bytesOf(1.5f)},
        {DataType::Double, 0, bytesOf(-2.25)},
        {DataType::Timestamp, 0, bytesOf(uint64_t{T})},
        {DataType::Int32, 3, bytesOf(std::array<int32_t, 3>{1, -2, 3})},
        {DataType::Double, 2, bytesOf(std::array<double, 2>{0.5, 1e300})},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The running number gives each case a ring of its own, so positions 0 and 1 belong to its
        // two inserts.
        Column column = make("t/" + std::to_string(i++), c.type, c.arraySize);
        SCOPED_TRACE(column.name());
        // The size covers the whole array: Int32 with 3 elements is 12 bytes, Double with 2 is 16.
        // It is asserted first because the insert without a length reads that many bytes from the
        // buffer.
        ASSERT_EQ(column.fixedValueSize(), c.value.size());
        EXPECT_EQ(column.insertSingleValue(c.value.data(), QuorTime(T)), c.value.size());
        // The time moves on by 1 ns because a Low column does not accept times that run backwards,
        // and because it lets the loop below tell the two samples apart.
        EXPECT_EQ(column.insertSingleValue(c.value.data(), c.value.size(), QuorTime(T + 1)),
                  c.value.size());
        // Position 0 is the first insert at T and position 1 the second at T + 1.
        for (uint64_t n : {0, 1}) {
            auto s = storedSample(engine(), column.columnId(), n);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->time, static_cast<uint64_t>(T) + n);
            EXPECT_EQ(s->bytes, c.value);
        }
    }
}

TEST_F(ColumnInsert, VariableLengthTypes) {
    Column text = make("v/text", DataType::String);
    // A string's length comes from its terminator, which is stored too: three characters make 4
    // bytes.
    EXPECT_EQ(text.insertSingleValue("abc", QuorTime(T)), 4u);
    EXPECT_EQ(newestSample(engine(), text.columnId())->bytes, bytesOf("abc", 4));

    Column binary = make("v/binary", DataType::Binary);
    // The zeros inside the blob show that binary data is taken by its given length and not cut at
    // the first zero.
    const uint8_t blob[] = {0, 1, 2, 0, 255};
    EXPECT_EQ(binary.insertSingleValue(blob, sizeof blob, QuorTime(T)), 5u);
    EXPECT_EQ(newestSample(engine(), binary.columnId())->bytes, bytesOf(blob, 5));

    ColumnOptions sized = low();
    // With a dataSize, a binary column has a fixed length, and here the insert passes exactly
    // those 16 bytes.
    sized.dataSize = 16;
    Column fixedBinary = make("v/binary16", DataType::Binary, 0, sized);
    uint8_t block[16];
    std::memset(block, 0xab, sizeof block);
    EXPECT_EQ(fixedBinary.insertSingleValue(block, 16, QuorTime(T)), 16u);
    EXPECT_EQ(newestSample(engine(), fixedBinary.columnId())->bytes, bytesOf(block, 16));

    Column status = make("v/status", DataType::ComponentStatus);
    EXPECT_EQ(status.insertSingleValue(blob, 3, QuorTime(T)), 3u);
    EXPECT_EQ(newestSample(engine(), status.columnId())->bytes, bytesOf(blob, 3));

    Column file = make("v/file", DataType::File);
    FileTypeData ref("/d/f", 10, "text/csv", "a.csv", QuorTime(1), QuorTime(2));
    std::string serialized = ref.serialize();
    // A file reference is stored as its serialised text plus the terminator, hence the extra byte
    // in the result.
    EXPECT_EQ(file.insertSingleValue(ref, QuorTime(T)), serialized.size() + 1);
    auto stored = newestSample(engine(), file.columnId());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytesOf(serialized.c_str(), serialized.size() + 1));
    // Reads the reference back from the stored bytes, terminator included, to show that the size
    // passed to fromSerialized may count it.
    FileTypeData back = FileTypeData::fromSerialized(stored->bytes.data(), stored->bytes.size());
    EXPECT_EQ(back.path, "/d/f");
    EXPECT_EQ(back.size, 10u);
    EXPECT_EQ(back.fileName, "a.csv");
    EXPECT_EQ(back.end, QuorTime(2));
}

// These checks have to run before the engine sees the data, since a wrong length would make it
// read past the buffer or store a cut value. The arguments name the column and type, followed for
// length errors by the given size and the expected size or limit.
TEST_F(ColumnInsert, RefusedBeforeTheEngine) {
    Column text = make("r/text", DataType::String);
    Column binary = make("r/binary", DataType::Binary);
    ColumnOptions sized = low();
    sized.dataSize = 16;
    Column fixedBinary = make("r/binary16", DataType::Binary, 0, sized);
    Column array = make("r/array", DataType::Int32, 3);
    Column lowDouble = make("r/low", DataType::Double);
    Column status = make("r/status", DataType::ComponentStatus);
    const uint8_t buffer[64] = {};
    FileTypeData ref("/d/f", 1, "", "", QuorTime(1), QuorTime(2));

    // Strings are measured by their terminator, so the form with an explicit length is refused
    // even where the length would be right.
    expectRefused(text, [&] { text.insertSingleValue("abc", 3, QuorTime(T)); },
                  ErrorId::DB_NOT_SET_LENGTH_COLUMN_STRING_TYPE, {text.name(), "string"});
    // The opposite of the string rule: without a fixed size or a terminator there is nothing to
    // take the length from.
    expectRefused(binary, [&] { binary.insertSingleValue(buffer, QuorTime(T)); },
                  ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, {binary.name(), "binary"});
    expectRefused(status, [&] { status.insertSingleValue(buffer, QuorTime(T)); },
                  ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, {status.name(), "componentstatus"});
    // Three Int32 values need 12 bytes, so 8 is refused even though it is a whole number of
    // elements.
    expectRefused(array, [&] { array.insertSingleValue(buffer, 8, QuorTime(T)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {array.name(), "int32", "8", "12"});
    // The engine reads DATA_SIZE bytes whatever it is told: 8 would be read past their end.
    expectRefused(fixedBinary, [&] { fixedBinary.insertSingleValue(buffer, 8, QuorTime(T)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {fixedBinary.name(), "binary", "8", "16"});
    // 2^32 cut to 32 bits would become 0, so the length is compared in full with the limit of
    // 2147483647 before it is narrowed.
    expectRefused(binary, [&] { binary.insertSingleValue(buffer, 1ull << 32, QuorTime(T)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {binary.name(), "binary", "4294967296",
                                                    "2147483647"});
    // A file reference belongs in a file-type column only.
    expectRefused(text, [&] { text.insertSingleValue(ref, QuorTime(T)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {text.name(), "string"});
    // A variable-length binary column could hold the bytes, but the reference is refused because
    // of the column's type.
    expectRefused(binary, [&] { binary.insertSingleValue(ref, QuorTime(T)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {binary.name(), "binary"});
    // A block carries one start time and relies on a rate to place the other samples, which a Low
    // column does not have.
    expectRefused(lowDouble, [&] { lowDouble.insertMultipleValues(buffer, 2, QuorTime(T)); },
                  ErrorId::DB_NOT_INSERT_MULTI_SAMPLE_DATA_LOW, {lowDouble.name(), "double"});
    // This column is Low as well, yet the error is about the unknown length: that check comes
    // before the one for the column kind.
    expectRefused(text, [&] { text.insertMultipleValues(buffer, 2, QuorTime(T)); },
                  ErrorId::DB_NOT_INSERT_DATA_LENGTH_UNKNOWN, {text.name(), "string"});
}

// Here the request passes the checks made beforehand and the engine itself says no. The exception
// must carry the engine's error number along with the column name and type, and the ring must stay
// unchanged.
TEST_F(ColumnInsert, EngineRefusalIsDbErrorAndStoresNothing) {
    Column d = make("e/double", DataType::Double);
    double v = 1;
    // Puts a sample at T into the ring, so that the later insert at T - 1 is out of order.
    ASSERT_EQ(d.insertSingleValue(&v, QuorTime(T)), 8u);
    Column text = make("e/text", DataType::String);  // longest value 512 bytes
    std::string tooLong(512, 'x');                   // 513 with its terminator
    struct Case {
        Column column;
        std::function<void()> insert;
        int32_t engineError;
        const char* type;
    } cases[] = {
        {d, [&] { d.insertSingleValue(&v, QuorTime(T - 1)); }, SDTS_E_TSORDER, "double"},
        {text, [&] { text.insertSingleValue(tooLong.c_str(), QuorTime(T)); }, SDTS_E_LVLEN,
         "string"},
    };
    // The count before is 1 for the double column and 0 for the text column, so it is read per
    // case.
    for (const Case& c : cases) {
        uint64_t before = insertCount(engine(), c.column.columnId());
        try {
            c.insert();
            ADD_FAILURE() << c.column.name();
        } catch (const QuorDbException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATABASE_INSERT_ERROR);
            EXPECT_EQ(e.getDbErrno(), c.engineError);
            EXPECT_EQ(e.getArgs(), (std::vector<std::string>{c.column.name(), c.type}));
        }
        EXPECT_EQ(insertCount(engine(), c.column.columnId()), before);
    }
}

TEST_F(ColumnInsert, BlocksIntoMiddleColumns) {
    Column m = make("m/double", DataType::Double, 0, middle(10));
    std::vector<double> values(100);
    // Quarters are exact in a double and no two are equal, so a sample at the wrong position can't
    // pass the byte comparison.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) / 4;
    // The result is in bytes, not samples: 100 doubles of 8 bytes are 800.
    EXPECT_EQ(m.insertMultipleValues(values.data(), values.size(), QuorTime(T)), 800u);
    ASSERT_EQ(insertCount(engine(), m.columnId()), 100u);
    // Checks the first, second and last positions of the block.
    for (uint64_t n : {0, 1, 99})
        EXPECT_EQ(storedSample(engine(), m.columnId(), n)->bytes, bytesOf(values[n]));
    sdtscolinfo_t info{};
    ASSERT_EQ(sdts_get_col_simp_info(engine(), m.columnId(), &info), 0) << sd_get_err();
    EXPECT_EQ(info.msst, static_cast<uint64_t>(T));
    // The first sample lies at T itself, so 100 samples span 99 steps of 100000000 ns, and the
    // last is at T plus 9.9 seconds.
    EXPECT_EQ(info.mset, static_cast<uint64_t>(T) + 99 * 100000000ull);

    // One more value continues at the rate; the form with an interval stores nothing.
    double next = 7;
    EXPECT_EQ(m.insertSingleValue(&next, QuorTime(0)), 8u);
    EXPECT_EQ(m.insertMultipleValues(values.data(), 1000, 5, QuorTime(T)), 0u);
    EXPECT_EQ(insertCount(engine(), m.columnId()), 101u);
    EXPECT_EQ(newestSample(engine(), m.columnId())->bytes, bytesOf(next));

    // A count beyond 32 bits is refused instead of being cut to some other count.
    expectRefused(m, [&] { m.insertMultipleValues(values.data(), (1ull << 32) + 1, QuorTime(0)); },
                  ErrorId::DB_INVALID_DATA_LENGTH, {m.name(), "double", "4294967297",
                                                    "2147483647"});
}

// Refreshing and switching activity must not throw, whatever state the engine column is in; a
// handle may outlive the column it refers to.
TEST_F(ColumnInsert, ActivityAndRateRefresh) {
    Column m = make("a/middle", DataType::Int32, 0, middle(2));
    m.refresh();
    EXPECT_TRUE(m.setActivity(false));
    m.refresh();  // the engine refuses an inactive column: logged, not thrown
    EXPECT_TRUE(m.setActivity(true));
    int32_t v = 3;
    // The 4 bytes returned show that the column takes data again after being switched off and on.
    EXPECT_EQ(m.insertSingleValue(&v, QuorTime(T)), 4u);

    // The handle still exists after the removal, and setActivity reports the missing engine column
    // by returning false.
    Column gone = make("a/gone", DataType::Int32);
    ASSERT_EQ(db_->removeColumn(gone.name()), 0);
    EXPECT_FALSE(gone.setActivity(true));
}

// The newest value comes from the engine's ring: none before the first insert, then the last
// one with its time. A range read from time 0 is refused by the engine, as an engine failure.
TEST_F(ColumnInsert, NewestValueAndRangeReads) {
    Column c = make("n/double", DataType::Double);
    // An empty ring gives an empty list rather than an exception, so callers must check before
    // taking the first element.
    EXPECT_TRUE(c.getLastValue().values.empty());
    double v[2] = {1, 2.5};
    c.insertSingleValue(&v[0], QuorTime(T));
    // An offset of 7 ns makes the second sample's time distinct, which also shows that times come
    // back to the nanosecond.
    c.insertSingleValue(&v[1], QuorTime(T + 7));
    ColumnValueList last = c.getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    EXPECT_EQ(last.values[0].time.nanoseconds(), T + 7);
    // The size is asserted first so that the comparison of 8 bytes below stays within the returned
    // data.
    ASSERT_EQ(last.values[0].size, 8u);
    EXPECT_EQ(std::memcmp(last.values[0].data, &v[1], 8), 0);
    EXPECT_THROW(c.getValuesInTimeRange(QuorTime(0), QuorTime(T + 1), false, 4096),
                 QuorDbException);
}

// How far a column is in the data files: a stored column's value waits until the database is
// written, then lies before the answer; a column kept in memory only is never written.
TEST_F(ColumnInsert, WrittenUntilFollowsTheDataFiles) {
    ColumnOptions stored = low();
    // The storage group is what separates the two columns: kept has one and goes to the data
    // files, memory has none.
    stored.storageGroup = StorageGroup::Short;
    Column kept = make("kept", DataType::Int64, 0, stored);
    Column memory = make("memory", DataType::Int64);
    const int64_t value = 7;
    const QuorTime at = QuorTime::now();
    // Both columns get the same value at the same time, so different answers can come only from
    // the storage group.
    kept.insertSingleValue(&value, at);
    memory.insertSingleValue(&value, at);

    std::optional<QuorTime> until = kept.writtenUntil();
    ASSERT_TRUE(until.has_value());
    // The answer may lie at or before the sample's time; a later one would claim that the value is
    // already in the files.
    EXPECT_LE(*until, at) << "a value just inserted is not written yet";
    EXPECT_FALSE(memory.writtenUntil().has_value());
    // Forces the write, after which the answer must move strictly past the sample's time. Equality
    // would not do, since it was still allowed while the value was unwritten.
    db_->syncForShutdown();
    until = kept.writtenUntil();
    ASSERT_TRUE(until.has_value());
    EXPECT_GT(*until, at);
}

}  // namespace
}  // namespace quor::core::db
