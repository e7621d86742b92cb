// Reads through column handles: the newest value and the values of a time range for every data
// type, Low and Middle columns, the byte limit of range reads and reads that take many chunks.
#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_cur.h>
#include <sdts_spcf.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "quor_exception.h"
#include "test_bytes.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;
using testing::bytesOf;
using time::QuorTime;

constexpr int64_t T = 1700000000000000000;

std::vector<uint8_t> textOf(const char* s) { return bytesOf(s, std::strlen(s) + 1); }

ColumnOptions middle(double rate) {
    ColumnOptions o;
    o.columnType = ColumnType::Middle;
    o.samplingRate = rate;
    return o;
}

std::vector<uint8_t> valueBytes(const ColumnValue& v) { return bytesOf(v.data, v.size); }

class ColumnRead : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(600, 100000, 100000, 100000);
    }
    Column make(const std::string& name, DataType type, uint16_t arraySize = 0,
                ColumnOptions options = ColumnOptions{}) {
        return db_->createColumn(name, type, arraySize, options);
    }
    // Stores value through the form the column takes: text unsized, everything else sized.
    static void put(const Column& c, const std::vector<uint8_t>& value, int64_t time) {
        if (c.info().dataType == DataType::String)
            c.insertSingleValue(reinterpret_cast<const char*>(value.data()), QuorTime(time));
        else
            c.insertSingleValue(value.data(), value.size(), QuorTime(time));
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

// Three values of each type a column can have, Low columns with their own times: the newest value and every
// value of a range come back byte for byte with their times; the range's end is exclusive.
TEST_F(ColumnRead, EveryTypeNewestValueAndRange) {
    struct Case {
        DataType type;
        uint16_t arraySize;
        std::vector<std::vector<uint8_t>> values;
    } cases[] = {
        {DataType::Bool, 0, {{1}, {0}, {1}}},
        {DataType::Int8, 0, {bytesOf(int8_t{-5}), bytesOf(int8_t{0}), bytesOf(int8_t{127})}},
        {DataType::Int16, 0, {bytesOf(int16_t{-300}), bytesOf(int16_t{1}), bytesOf(int16_t{2})}},
        {DataType::Int32, 0, {bytesOf(int32_t{-70000}), bytesOf(int32_t{3}), bytesOf(int32_t{4})}},
        {DataType::Int64, 0, {bytesOf(int64_t{-5000000000}), bytesOf(int64_t{5}), bytesOf(int64_t{6})}},
        {DataType::UInt8, 0, {bytesOf(uint8_t{250}), bytesOf(uint8_t{7}), bytesOf(uint8_t{8})}},
        {DataType::UInt16, 0, {bytesOf(uint16_t{65000}), bytesOf(uint16_t{9}), bytesOf(uint16_t{10})}},
        {DataType::UInt32, 0, {bytesOf(uint32_t{4000000000}), bytesOf(uint32_t{11}), bytesOf(uint32_t{12})}},
        {DataType::UInt64, 0, {bytesOf(uint64_t{18000000000000000000u}), bytesOf(uint64_t{1}), bytesOf(uint64_t{2})}},
        {DataType::Float, 0, {bytesOf(1.5f), bytesOf(-0.0f), bytesOf(3e38f)}},
        {DataType::Double, 0, {bytesOf(-2.25), bytesOf(1e-300), bytesOf(7.0)}},
        {DataType::Timestamp, 0, {bytesOf(uint64_t{T}), bytesOf(uint64_t{1}), bytesOf(uint64_t{T + 9})}},
        {DataType::String, 0, {textOf("abc"), textOf(""), textOf("a longer text of thirty bytes.")}},
        {DataType::Binary, 0, {{0, 1, 2, 0, 255}, {9}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
        {DataType::ComponentStatus, 0, {{1, 2, 3}, {4}, {5, 6}}},
        {DataType::File, 0, {textOf("/a"), textOf("b"), textOf("c")}},
        {DataType::Int32, 3,
         {bytesOf(std::array<int32_t, 3>{1, -2, 3}), bytesOf(std::array<int32_t, 3>{0, 0, 0}),
          bytesOf(std::array<int32_t, 3>{7, 8, 9})}},
        {DataType::Double, 2,
         {bytesOf(std::array<double, 2>{0.5, 1e300}), bytesOf(std::array<double, 2>{1, 2}),
          bytesOf(std::array<double, 2>{3, 4})}},
    };
    int n = 0;
    for (const Case& c : cases) {
        Column column = make("r/" + std::to_string(n++), c.type, c.arraySize);
        SCOPED_TRACE(column.name());
        EXPECT_TRUE(column.getLastValue().values.empty());
        for (size_t i = 0; i < c.values.size(); i++) put(column, c.values[i], T + 10 * static_cast<int64_t>(i));

        ColumnValueList last = column.getLastValue();
        ASSERT_EQ(last.values.size(), 1u);
        EXPECT_EQ(last.values[0].time.nanoseconds(), T + 20);
        EXPECT_EQ(valueBytes(last.values[0]), c.values[2]);

        for (bool stored : {false, true}) {
            ColumnValueList all = column.getValuesInTimeRange(QuorTime(T), QuorTime(T + 21), stored, 1 << 20);
            ASSERT_EQ(all.values.size(), 3u);
            EXPECT_EQ(all.lastTime.nanoseconds(), 0);
            for (size_t i = 0; i < 3; i++) {
                EXPECT_EQ(all.values[i].time.nanoseconds(), T + 10 * static_cast<int64_t>(i));
                EXPECT_EQ(valueBytes(all.values[i]), c.values[i]);
            }
        }
        // The end is exclusive: the value at T + 20 is not part of [T, T + 20).
        ColumnValueList two = column.getValuesInTimeRange(QuorTime(T), QuorTime(T + 20), false, 1 << 20);
        ASSERT_EQ(two.values.size(), 2u);
        EXPECT_EQ(valueBytes(two.values[1]), c.values[1]);
        ColumnValueList middleOnly = column.getValuesInTimeRange(QuorTime(T + 5), QuorTime(T + 15), false, 4096);
        ASSERT_EQ(middleOnly.values.size(), 1u);
        EXPECT_EQ(middleOnly.values[0].time.nanoseconds(), T + 10);
    }
}

// Middle columns: values timed by the sampling rate from the start of their block.
TEST_F(ColumnRead, MiddleColumnsTimedByTheirRate) {
    struct Case {
        DataType type;
        uint16_t arraySize;
        size_t size;
    } cases[] = {
        {DataType::Bool, 0, 1},   {DataType::Int8, 0, 1},    {DataType::Int16, 0, 2},
        {DataType::Int32, 0, 4},  {DataType::Int64, 0, 8},   {DataType::UInt8, 0, 1},
        {DataType::UInt16, 0, 2}, {DataType::UInt32, 0, 4},  {DataType::UInt64, 0, 8},
        {DataType::Float, 0, 4},  {DataType::Double, 0, 8},  {DataType::Timestamp, 0, 8},
        {DataType::Double, 4, 32},
    };
    constexpr int64_t START = 1'000'000'000;
    int n = 0;
    for (const Case& c : cases) {
        Column column = make("m/" + std::to_string(n++), c.type, c.arraySize, middle(10));
        SCOPED_TRACE(column.name());
        std::vector<uint8_t> block(c.size * 30);
        for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(c.type == DataType::Bool ? (i / c.size) & 1 : i);
        ASSERT_EQ(column.insertMultipleValues(block.data(), 30, QuorTime(START)), block.size());

        ColumnValueList last = column.getLastValue();
        ASSERT_EQ(last.values.size(), 1u);
        EXPECT_EQ(last.values[0].time.nanoseconds(), START + 29 * int64_t{100'000'000});
        EXPECT_EQ(valueBytes(last.values[0]), bytesOf(block.data() + 29 * c.size, c.size));

        ColumnValueList all = column.getValuesInTimeRange(QuorTime(START), QuorTime(START + 3'000'000'000), false, 1 << 20);
        ASSERT_EQ(all.values.size(), 30u);
        for (size_t i = 0; i < 30; i++) {
            EXPECT_EQ(all.values[i].time.nanoseconds(), START + static_cast<int64_t>(i) * 100'000'000);
            EXPECT_EQ(valueBytes(all.values[i]), bytesOf(block.data() + i * c.size, c.size));
        }
        // A range cut inside the block: the read stops at the last sample before the end.
        ColumnValueList cut = column.getValuesInTimeRange(QuorTime(START + 250'000'000), QuorTime(START + 700'000'000), false, 4096);
        ASSERT_EQ(cut.values.size(), 4u);
        EXPECT_EQ(cut.values.front().time.nanoseconds(), START + 300'000'000);
        EXPECT_EQ(cut.values.back().time.nanoseconds(), START + 600'000'000);
    }
}

// Rates whose period is not a whole number of ns: each value of a range read has the time the column's
// clock gave it, start + floor(i x 1e9 / rate), the time the engine's cursors give it too.
TEST_F(ColumnRead, RatesOfFractionalPeriodsKeepEachSamplesTime) {
    constexpr int64_t START = 1'000'000'000;
    constexpr int COUNT = 400;
    for (double rate : {37.0, 3.0}) {
        Column column = make("r/" + std::to_string(static_cast<int>(rate)), DataType::Double, 0, middle(rate));
        SCOPED_TRACE(column.name());
        std::vector<double> values(COUNT);
        for (int i = 0; i < COUNT; i++) values[static_cast<size_t>(i)] = i;
        ASSERT_EQ(column.insertMultipleValues(values.data(), COUNT, QuorTime(START)), values.size() * 8);
        const double period = 1e9 / rate;
        ColumnValueList all = column.getValuesInTimeRange(QuorTime(START), QuorTime(START + 200'000'000'000), false, 1 << 20);
        ASSERT_EQ(all.values.size(), static_cast<size_t>(COUNT));
        for (int i = 0; i < COUNT; i++)
            ASSERT_EQ(all.values[static_cast<size_t>(i)].time.nanoseconds(),
                      START + static_cast<int64_t>(std::floor(i * period))) << i;
    }
}

// A binary column whose DATA_SIZE is larger than its maxLength stores values of DATA_SIZE bytes;
// the newest value must be read into a buffer of that size, and range reads take whole values.
TEST_F(ColumnRead, NewestValueOfABinaryColumnLargerThanItsMaxLength) {
    ColumnOptions o;
    o.dataSize = 2000;
    o.maxLength = 100;
    Column c = make("b/large", DataType::Binary, 0, o);
    std::vector<uint8_t> value(2000);
    for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<uint8_t>(i * 7);
    c.insertSingleValue(value.data(), value.size(), QuorTime(T));
    ColumnValueList last = c.getLastValue();
    ASSERT_EQ(last.values.size(), 1u);
    EXPECT_EQ(valueBytes(last.values[0]), value);
    // The engine keeps such values as fixed-size records with their times, not as sized ones.
    value[0] = 1;
    c.insertSingleValue(value.data(), value.size(), QuorTime(T + 5));
    ColumnValueList all = c.getValuesInTimeRange(QuorTime(T), QuorTime(T + 6), false, 1 << 20);
    ASSERT_EQ(all.values.size(), 2u);
    EXPECT_EQ(all.values[1].time.nanoseconds(), T + 5);
    EXPECT_EQ(valueBytes(all.values[1]), value);
}

// A converting column stores its values as the conversion's type: reads take values of that
// size, Low and Middle alike, not of the type the column was created with.
TEST_F(ColumnRead, AConvertingColumnIsReadAtItsStoredSize) {
    for (ColumnOptions o : {ColumnOptions{}, middle(1)}) {
        SCOPED_TRACE(o.columnType == ColumnType::Middle ? "middle" : "low");
        o.conversion = ColumnValueConversion{DataType::Double, "$VALUE * 2"};
        Column c = make(o.columnType == ColumnType::Middle ? "conv/m" : "conv/l", DataType::Int32, 0, o);
        for (int32_t v : {3, 4}) c.insertSingleValue(&v, QuorTime(T + (v - 3) * 1'000'000'000));
        ColumnValueList last = c.getLastValue();
        ASSERT_EQ(last.values.size(), 1u);
        EXPECT_EQ(valueBytes(last.values[0]), bytesOf(8.0));
        ColumnValueList all = c.getValuesInTimeRange(QuorTime(T), QuorTime(T + 2'000'000'000), false, 1 << 20);
        ASSERT_EQ(all.values.size(), 2u);
        EXPECT_EQ(valueBytes(all.values[0]), bytesOf(6.0));
        EXPECT_EQ(valueBytes(all.values[1]), bytesOf(8.0));
        EXPECT_EQ(all.values[1].time.nanoseconds(), T + 1'000'000'000);
    }
}

// Reads that take many chunks, the byte limit and reads of two threads at once.
TEST_F(ColumnRead, ChunksLimitsAndThreads) {
    Column c = make("c/int64", DataType::Int64);
    constexpr int64_t N = 2000;  // 16 bytes a value with its time: several growing chunks
    for (int64_t i = 0; i < N; i++) c.insertSingleValue(&i, QuorTime(T + i * 1000));

    ColumnValueList all = c.getValuesInTimeRange(QuorTime(T), QuorTime(T + N * 1000), false, 1 << 20);
    ASSERT_EQ(all.values.size(), static_cast<size_t>(N));
    for (int64_t i = 0; i < N; i++) {
        int64_t v;
        std::memcpy(&v, all.values[i].data, 8);
        ASSERT_EQ(v, i);
        ASSERT_EQ(all.values[i].time.nanoseconds(), T + i * 1000);
    }
    EXPECT_EQ(all.lastTime.nanoseconds(), 0);

    // A limit of 4096 bytes holds 256 values; the read says where it stopped.
    ColumnValueList limited = c.getValuesInTimeRange(QuorTime(T), QuorTime(T + N * 1000), false, 4096);
    ASSERT_EQ(limited.values.size(), 256u);
    EXPECT_EQ(limited.lastTime, limited.values.back().time);
    EXPECT_LE(limited.buffer.size(), 4096u);
    EXPECT_TRUE(c.getValuesInTimeRange(QuorTime(T), QuorTime(T + N * 1000), false, 0).values.empty());

    // An empty range, and a range after the newest value, give nothing.
    EXPECT_TRUE(c.getValuesInTimeRange(QuorTime(T + 5000), QuorTime(T + 5000), false, 4096).values.empty());
    EXPECT_TRUE(c.getValuesInTimeRange(QuorTime(T + N * 1000), QuorTime(T + N * 2000), false, 4096).values.empty());

    // Two threads read the same column at once, each its own continuation.
    std::vector<size_t> counts(2);
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; k++)
        readers.emplace_back([&, k] {
            size_t total = 0;
            for (int round = 0; round < 20; round++)
                total += c.getValuesInTimeRange(QuorTime(T + k), QuorTime(T + N * 1000), false, 1 << 20).values.size();
            counts[k] = total;
        });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(counts[0], 20u * N);
    EXPECT_EQ(counts[1], 20u * (N - 1));
}

// A range read leaves no kept read behind in the engine, whether it ran to the end or stopped at
// its limit: a continuation of the column on the same thread finds nothing to continue.
TEST_F(ColumnRead, RangeReadDropsItsKeptRead) {
    Column c = make("k/int32", DataType::Int32);
    for (int32_t i = 0; i < 600; i++) c.insertSingleValue(&i, QuorTime(T + i));
    auto continuation = [&] {
        spcfpos_t pos;
        spcfrate_t rate;
        uint8_t buf[64];
        int32_t n;
        return spcf_get_col_dat2(db_->engineHandle(), c.columnId(), SDTS_CUR_MEMDAT, 0, 0, &pos, &rate, buf,
                                 sizeof buf, &n);
    };
    EXPECT_EQ(c.getValuesInTimeRange(QuorTime(T), QuorTime(T + 600), false, 1 << 20).values.size(), 600u);
    EXPECT_EQ(continuation(), -1);
    EXPECT_EQ(sd_get_err(), SPCF_E_NOREAD);
    EXPECT_EQ(c.getValuesInTimeRange(QuorTime(T), QuorTime(T + 600), false, 4096).values.size(), 4096u / 12);
    EXPECT_EQ(continuation(), -1);
    EXPECT_EQ(sd_get_err(), SPCF_E_NOREAD);
}

// A ring of a hundred values overwritten without pause while ranges are read: the oldest samples
// leave the ring under the reader, which starts again after the last value it took instead of
// failing. Every read answers, in time order, with values that match their times.
TEST_F(ColumnRead, RangesOfARingOverwrittenWhileRead) {
    db_->setKeepTimes(10, 100000, 100000, 100000);
    Column column = make("r/busy", DataType::Int64);
    std::atomic<bool> running{true};
    std::thread writer([&] {
        for (int64_t k = 1; running.load(); ++k) {
            column.insertSingleValue(&k, sizeof k, QuorTime(T + k));
            if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
    });
    struct Join {
        std::atomic<bool>& running;
        std::thread& writer;
        ~Join() {
            running = false;
            writer.join();
        }
    } join{running, writer};
    for (int read = 0; read < 20000; ++read) {
        ColumnValueList list;
        ASSERT_NO_THROW(list = column.getValuesInTimeRange(QuorTime(1), QuorTime(T * 2), false, 1 << 20)) << read;
        int64_t previous = 0;
        for (const ColumnValue& v : list.values) {
            ASSERT_GT(v.time.nanoseconds(), previous);
            previous = v.time.nanoseconds();
            int64_t k;
            ASSERT_EQ(v.size, sizeof k);
            std::memcpy(&k, v.data, sizeof k);
            ASSERT_EQ(T + k, v.time.nanoseconds());
        }
    }
}

}  // namespace
}  // namespace quor::core::db
