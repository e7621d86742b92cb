// The aggregation reader: one record per interval with each column's value and statistics,
// checked against values computed by hand.
#include <gtest/gtest.h>
#include <sd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "aggregation_reader.h"
#include "database.h"
#include "database_corvanta.h"
#include "quor_exception.h"
#include "test_bytes.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;
using time::QuorTime;

constexpr int64_t S = 1'000'000'000;
constexpr int64_t T = 1'700'000'000 * S;

using testing::int32At;
using Record = testing::WalkedRecord;

Record parse(const MultiColumnData& d, uint32_t slots) {
    std::vector<Record> all = testing::walkRecords(d, slots);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Record{} : all[0];
}

double dbl(const std::vector<uint8_t>& v, size_t k = 0) { return testing::doubleAt(v, k); }

class Aggregation : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(600, 100000, 100000, 100000);
    }
    Column make(const std::string& name, DataType type) {
        return db_->createColumn(name, type, 0, ColumnOptions{});
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

// Second 0: x = 1, 2, 6, 7, 9 and y = 10; second 1: nothing; second 2: x = 4; second 3: nothing.
// x asks for count, min, max, mean, quart_min and quart_1; y for nothing.
TEST_F(Aggregation, IntervalsAgainstHandComputedValues) {
    Column x = make("a/double", DataType::Double);
    Column y = make("a/int32", DataType::Int32);
    for (double v : {1.0, 2.0, 6.0, 7.0, 9.0}) x.insertSingleValue(&v, QuorTime(T + static_cast<int64_t>(v) * 1000));
    int32_t ten = 10;
    y.insertSingleValue(&ten, QuorTime(T + 500));
    double four = 4;
    x.insertSingleValue(&four, QuorTime(T + 2 * S + 7));

    AggregationStatTypeBitSet wanted{AggregationStatType::Count,    AggregationStatType::Min,
                                     AggregationStatType::Max,      AggregationStatType::Mean,
                                     AggregationStatType::QuartMin, AggregationStatType::Quart1};
    auto reader = db_->getAggregationReader({x, y}, QuorTime(T), QuorTime(T + 4 * S), S, AggregationOptions{{wanted}});
    const uint32_t slots = 2 + 6;
    MultiColumnData d;
    d.windowId = 77;
    d.timeRangeBegin = QuorTime(5);

    // Interval 0: x's last value with its statistics, y's value.
    ASSERT_TRUE(reader->read(d, QuorTime(0)));  // the time limit is not used
    Record r = parse(d, slots);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.ts, static_cast<uint64_t>(T));
    ASSERT_EQ(r.count, 8);
    EXPECT_EQ(r.entries[0].stat, 0);
    EXPECT_EQ(r.entries[0].ts, static_cast<uint64_t>(T + 9000));
    EXPECT_EQ(dbl(r.entries[0].data), 9.0);
    uint16_t kinds[] = {3, 7, 8, 10, 18, 19};
    size_t sizes[] = {4, 8, 8, 8, 40, 0};
    for (size_t k = 0; k < 6; k++) {
        EXPECT_EQ(r.entries[1 + k].index, 0);
        EXPECT_EQ(r.entries[1 + k].stat, kinds[k]);
        EXPECT_EQ(r.entries[1 + k].data.size(), sizes[k]);
    }
    EXPECT_EQ(int32At(r.entries[1].data), 5);
    EXPECT_EQ(dbl(r.entries[2].data), 1.0);
    EXPECT_EQ(dbl(r.entries[3].data), 9.0);
    EXPECT_EQ(dbl(r.entries[4].data), 5.0);
    EXPECT_EQ(dbl(r.entries[5].data, 0), 1.0);  // minimum, first quartile, median, third, maximum
    EXPECT_EQ(dbl(r.entries[5].data, 2), 6.0);
    EXPECT_EQ(dbl(r.entries[5].data, 4), 9.0);
    EXPECT_LT(dbl(r.entries[5].data, 1), 6.0);
    EXPECT_GT(dbl(r.entries[5].data, 3), 6.0);
    EXPECT_EQ(r.entries[7].index, 1);
    EXPECT_EQ(int32At(r.entries[7].data), 10);
    // The reader leaves the time range and window number as they were.
    EXPECT_EQ(d.windowId, 77u);
    EXPECT_EQ(d.timeRangeBegin.nanoseconds(), 5);

    // Interval 1: both values only carried over: no entries at all.
    ASSERT_TRUE(reader->read(d, QuorTime(0)));
    r = parse(d, slots);
    EXPECT_EQ(r.ts, static_cast<uint64_t>(T + S));
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(d.size, 16u + 4 * slots);

    // Interval 2: x = 4 alone.
    ASSERT_TRUE(reader->read(d, QuorTime(0)));
    r = parse(d, slots);
    ASSERT_EQ(r.count, 7);
    EXPECT_EQ(dbl(r.entries[0].data), 4.0);
    EXPECT_EQ(int32At(r.entries[1].data), 1);
    EXPECT_EQ(dbl(r.entries[4].data), 4.0);

    ASSERT_TRUE(reader->read(d, QuorTime(0)));
    EXPECT_EQ(parse(d, slots).ts, static_cast<uint64_t>(T + 3 * S));
    EXPECT_FALSE(reader->read(d, QuorTime(0)));
    EXPECT_FALSE(reader->read(d, QuorTime(0)));
}

// Without statistics a record holds at most one entry per column; a column that never had a
// value in the block gives none, one without a value in the interval an empty entry.
TEST_F(Aggregation, WithoutStatistics) {
    Column x = make("b/int32", DataType::Int32);
    Column quiet = make("b/quiet", DataType::Int32);
    int32_t v = 5;
    x.insertSingleValue(&v, QuorTime(T + 1));
    auto reader = db_->getAggregationReader({x, quiet}, QuorTime(T), QuorTime(T + S), S, AggregationOptions{});
    MultiColumnData d;
    ASSERT_TRUE(reader->read(d, QuorTime(0)));
    Record r = parse(d, 2);
    ASSERT_GE(r.count, 1);
    EXPECT_EQ(int32At(r.entries[0].data), 5);
    for (size_t k = 1; k < r.entries.size(); k++) EXPECT_TRUE(r.entries[k].data.empty());
    EXPECT_FALSE(reader->read(d, QuorTime(0)));
}

TEST_F(Aggregation, OpenFailureThrows) {
    Column x = make("c/int32", DataType::Int32);
    ASSERT_TRUE(x.setActivity(false));
    try {
        db_->getAggregationReader({x}, QuorTime(T), QuorTime(T + S), S, AggregationOptions{});
        ADD_FAILURE() << "no exception";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_DATABASE_SEARCH_ERROR);
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{"sdts_open_curex()"});
    }
}

}  // namespace
}  // namespace quor::core::db
