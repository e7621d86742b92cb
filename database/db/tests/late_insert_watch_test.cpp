// The watch of values stored behind their readers over a real database: which inserts mark a
// column late for a reader and how many of their values count as passed over, for Low columns
// stamped by their writer, Middle columns in blocks and Middle columns stamped by the engine's
// clock of their rate (time 0), against a reader's start, limit, position and columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;
using time::QuorTime;

constexpr int64_t T = 1700000000000000000;
constexpr int64_t MS = 1'000'000;

TEST(LateInsertWatch, ValuesWithinCountsEvenlyStampedValues) {
    struct Case {
        int64_t first, last;
        uint64_t count;
        int64_t from, to;
        uint64_t within;
    } cases[] = {
        {0, 0, 1, 0, 1, 1},       {0, 0, 1, 1, 2, 0},     {0, 9, 10, 0, 10, 10},  {0, 9, 10, 0, 5, 5},
        {0, 9, 10, 5, 100, 5},    {0, 9, 10, 3, 4, 1},    {0, 9, 10, 10, 20, 0},  {0, 90, 10, 5, 15, 1},
        {0, 90, 10, -100, 0, 0},  {0, 90, 10, 0, 91, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valuesWithin(c.first, c.last, c.count, c.from, c.to), c.within)
            << c.first << ".." << c.last << " x" << c.count << " in [" << c.from << ", " << c.to << ")";
}

class LateInserts : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(60, 100000, 100000, 100000);
    }
    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

// A reader started at T + 100 ms has read to T + 300 ms (its position) with a limit of
// T + 400 ms. Each case inserts into a fresh column and says what the reader learns: a value
// stored behind the position is passed over whatever its stamp says of the reader's start (it
// was stored while the reader ran), and the range of its stamps comes with it.
TEST_F(LateInserts, AnInsertBehindAReaderMarksItsColumnAndCountsWhatItPassed) {
    struct Case {
        const char* name;
        bool middle;
        bool read;                  // the column is one the reader reads
        std::vector<int64_t> lead;  // Low values stored before the reader published (offsets)
        int64_t at;                 // the insert's time (offset); -1: time 0, after a first at 0
        int count;                  // values in the insert (Middle blocks at 1 kHz)
        bool late;
        uint64_t passed;
        int64_t first, last;  // the range of what was passed over (offsets), when any
    } cases[] = {
        {"after the limit", false, true, {}, 450 * MS, 1, false, 0, 0, 0},
        {"behind the limit, ahead of the position", false, true, {}, 350 * MS, 1, true, 0, 0, 0},
        {"behind the position", false, true, {}, 200 * MS, 1, true, 1, 200 * MS, 200 * MS},
        {"behind the reader's start", false, true, {}, 50 * MS, 1, true, 1, 50 * MS, 50 * MS},
        {"a column the reader does not read", false, false, {}, 200 * MS, 1, false, 0, 0, 0},
        {"a block across the position", true, true, {}, 295 * MS, 10, true, 5, 295 * MS, 300 * MS - 1},
        {"a block across the start", true, true, {}, 95 * MS, 10, true, 10, 95 * MS, 104 * MS},
        {"a block after the limit", true, true, {}, 400 * MS, 10, false, 0, 0, 0},
        {"engine-stamped by rate behind the position", true, true, {}, -1, 3, true, 3, 201 * MS, 203 * MS},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnOptions options;
        if (c.middle) {
            options.columnType = ColumnType::Middle;
            options.samplingRate = 1000;
        }
        Column column = db_->createColumn("c" + std::to_string(n++), DataType::Int64, 0, options);
        Column other = db_->createColumn("o" + std::to_string(n), DataType::Int64, 0, ColumnOptions{});
        LateInsertWatch::Reader reader(db_->lateInserts(), QuorTime(T + 100 * MS), true);
        reader.setColumns({c.read ? column.columnId() : other.columnId()});
        std::vector<int64_t> values(static_cast<std::size_t>(std::max(c.count, 1)), 7);
        if (c.at < 0) column.insertMultipleValues(values.data(), 1, QuorTime(T + 200 * MS));
        reader.publish(QuorTime(T + 400 * MS), QuorTime(T + 300 * MS));
        if (c.at < 0)
            column.insertMultipleValues(values.data(), static_cast<uint64_t>(c.count), QuorTime(0));
        else if (c.middle)
            column.insertMultipleValues(values.data(), static_cast<uint64_t>(c.count), QuorTime(T + c.at));
        else
            column.insertSingleValue(values.data(), QuorTime(T + c.at));
        LateInsertWatch::News news;
        EXPECT_EQ(reader.take(news), c.late);
        EXPECT_EQ(news.late, c.late ? std::vector<int32_t>{column.columnId()} : std::vector<int32_t>{});
        uint64_t passed = 0;
        for (const auto& [id, count] : news.passed) passed += id == column.columnId() ? count : 0;
        EXPECT_EQ(passed, c.passed);
        if (c.passed != 0) {
            ASSERT_EQ(news.ranges.size(), 1u);
            EXPECT_EQ(news.ranges[0].first, column.columnId());
            ASSERT_EQ(news.ranges[0].second.size(), 1u);
            const LateInsertWatch::PassedRange& range = news.ranges[0].second[0];
            EXPECT_EQ(range.first - T, c.first);
            EXPECT_EQ(range.last - T, c.last);
            EXPECT_EQ(range.count, c.passed);
        } else {
            EXPECT_TRUE(news.ranges.empty());
        }
        // Taken once; a paused reader learns nothing.
        EXPECT_FALSE(reader.take(news));
        reader.pause();
        column.insertSingleValue(values.data(), QuorTime(T + 500 * MS));
        EXPECT_FALSE(reader.take(news));
    }
}

// Successive inserts behind a reader: a range that begins no later than the position published
// at the one before continues it (nothing the reader read can lie between), one that begins later
// is a range of its own, and one taken apart by a take still says it continues. A column stored
// beyond MAX_RANGES separate ranges between two takes is counted whole, its later ranges alone.
TEST_F(LateInserts, RangesOfValuesPassedOverContinueWhereNothingReadLiesBetween) {
    Column column = db_->createColumn("r", DataType::Int64, 0, ColumnOptions{});
    LateInsertWatch::Reader reader(db_->lateInserts(), QuorTime(T), true);
    reader.setColumns({column.columnId()});
    const int64_t v = 1;
    const auto store = [&](int64_t at) { column.insertSingleValue(&v, QuorTime(T + at)); };
    LateInsertWatch::News news;
    reader.publish(QuorTime(T + 500 * MS), QuorTime(T + 400 * MS));
    store(100 * MS);
    store(200 * MS);  // before 400: continues
    reader.publish(QuorTime(T + 900 * MS), QuorTime(T + 800 * MS));
    store(300 * MS);  // before the 800 published at the last: continues
    ASSERT_TRUE(reader.take(news));
    ASSERT_EQ(news.ranges.size(), 1u);
    ASSERT_EQ(news.ranges[0].second.size(), 1u);
    EXPECT_EQ(news.ranges[0].second[0].first, T + 100 * MS);
    EXPECT_EQ(news.ranges[0].second[0].last, T + 300 * MS);
    EXPECT_EQ(news.ranges[0].second[0].count, 3u);
    store(350 * MS);  // after a take: its own range, which continues the last
    ASSERT_TRUE(reader.take(news));
    ASSERT_EQ(news.ranges.size(), 1u);
    EXPECT_TRUE(news.ranges[0].second.at(0).continues);
    // A value stored ahead of the position, read, then one stored behind a later position past
    // it: a range of its own.
    store(810 * MS);
    reader.publish(QuorTime(T + 1500 * MS), QuorTime(T + 1400 * MS));
    store(1200 * MS);
    ASSERT_TRUE(reader.take(news));
    ASSERT_EQ(news.ranges.size(), 1u);
    ASSERT_EQ(news.ranges[0].second.size(), 1u);
    EXPECT_EQ(news.ranges[0].second[0].first, T + 1200 * MS);
    EXPECT_FALSE(news.ranges[0].second[0].continues);
    // Separate ranges past the slot's room are counted alone.
    const std::size_t stored = LateInsertWatch::MAX_RANGES + 10;
    for (std::size_t k = 0; k < stored; ++k) {
        // Each behind its own position and after the one published at the insert before.
        const int64_t position = 2000 * MS + static_cast<int64_t>(k + 1) * 2 * MS;
        reader.publish(QuorTime(T + position), QuorTime(T + position));
        store(position - MS);
    }
    ASSERT_TRUE(reader.take(news));
    uint64_t ranged = 0;
    for (const auto& range : news.ranges.at(0).second) ranged += range.count;
    EXPECT_EQ(news.passed.at(0).second, stored);
    EXPECT_LT(ranged, stored);
}

// The gate an insert is checked against follows the readers there are of its column: a reader
// gone, paused or drawn back takes its limit with it. Left behind, a limit ahead of the live readers' put every
// insert stamped before it (a source stamping behind it, the next run of a reader storing the
// same time stamps again) through the watch's mutex.
TEST(LateInsertWatch, TheGateIsTheFurthestLimitOfTheReadersThereAre) {
    enum Op { PUBLISH, PAUSE, GONE };
    struct Step {
        Op op;
        int reader;
        int64_t limit;  // seconds after T (PUBLISH)
        int64_t gate;   // seconds after T after the step; -1: no reader's limit (0)
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"one reader gone", {{PUBLISH, 0, 10, 10}, {GONE, 0, 0, -1}}},
        {"one reader paused, then reading again", {{PUBLISH, 0, 10, 10}, {PAUSE, 0, 0, -1}, {PUBLISH, 0, 1, 1}}},
        {"the furthest of two gone", {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 1, 10}, {GONE, 0, 0, 1}}},
        {"the nearer of two gone", {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 1, 10}, {GONE, 1, 0, 10}}},
        {"the furthest drawn back", {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 1, 10}, {PUBLISH, 0, 2, 2}}},
        {"the nearer drawn back", {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 5, 10}, {PUBLISH, 1, 1, 10}}},
        {"three leaving in turn, furthest first",
         {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 5, 10}, {PUBLISH, 2, 1, 10}, {GONE, 0, 0, 5}, {PAUSE, 1, 0, 1},
          {GONE, 2, 0, -1}}},
        {"three leaving in turn, nearest first",
         {{PUBLISH, 0, 10, 10}, {PUBLISH, 1, 5, 10}, {PUBLISH, 2, 1, 10}, {GONE, 2, 0, 10}, {PAUSE, 1, 0, 10},
          {GONE, 0, 0, -1}}},
    };
    constexpr int64_t SECOND = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateInsertWatch watch;
        std::vector<std::unique_ptr<LateInsertWatch::Reader>> readers;
        // Paused until their first publish: a limit only from the steps.
        for (int i = 0; i < 3; i++)
            readers.push_back(std::make_unique<LateInsertWatch::Reader>(watch, QuorTime(T), true));
        for (auto& reader : readers) reader->setColumns({1});
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            if (step.op == PUBLISH)
                readers[step.reader]->publish(QuorTime(T + step.limit * SECOND), QuorTime(T));
            else if (step.op == PAUSE)
                readers[step.reader]->pause();
            else
                readers[step.reader].reset();
            if (step.gate < 0) {
                EXPECT_FALSE(watch.mayBeBehind(1, 0));
                continue;
            }
            const int64_t gate = T + step.gate * SECOND;
            EXPECT_TRUE(watch.mayBeBehind(1, gate - 1));
            EXPECT_FALSE(watch.mayBeBehind(1, gate));
        }
    }
}

// An insert tells the watch after the engine stored its values: a read ending in between may have
// found them. Announced when it begins (stamped before the gate: behind the reader's limit, or
// within the margin past it by which the clock moves that limit on), it is handed to every read of
// its column that ends while it is under way and stamped before that read's position, and its news
// comes once, when it ends; not announced, it is told after the store alone, as before.
TEST(LateInsertWatch, AnInsertUnderWayIsHandedToTheReadsThatEndMeanwhile) {
    struct Case {
        const char* name;
        int64_t margin;  // the reader's, past its limit of T + 400 ms
        int64_t stamp;   // the insert's, after T
        bool announced;
        bool handed;      // to the read ending at T + 600 ms while the insert is under way
        uint64_t passed;  // of its one value, once it ends
    } cases[] = {
        {"behind the position", 0, 200 * MS, true, true, 1},
        {"between the position and the limit", 0, 350 * MS, true, true, 1},
        // Told as passed over after a read that may have found it: what the margin is for.
        {"past the limit, no margin", 0, 450 * MS, false, false, 1},
        {"past the limit, within the margin", 200 * MS, 450 * MS, true, true, 1},
        {"past the limit and the margin", 200 * MS, 650 * MS, false, false, 0},
        {"within the margin, past the read's position", 400 * MS, 700 * MS, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateInsertWatch watch;
        LateInsertWatch::Reader reader(watch, QuorTime(T));
        reader.setColumns({1, 2});
        reader.setMargin(c.margin);
        reader.publish(QuorTime(T + 400 * MS), QuorTime(T + 300 * MS));
        // As the insert path does (Column's inserts).
        ASSERT_EQ(watch.mayBeBehind(1, T + c.stamp), c.announced);
        std::optional<LateInsertWatch::Storing> insert;
        if (c.announced) insert.emplace(watch, 1, T + c.stamp);
        reader.beginRead(QuorTime(T + 600 * MS));
        std::vector<std::pair<int32_t, LateInsertWatch::PassedRange>> noted;
        std::vector<std::pair<int32_t, int64_t>> storing;
        reader.endRead(QuorTime(T + 600 * MS), QuorTime(T + 600 * MS), noted, storing);
        EXPECT_TRUE(noted.empty());
        if (c.handed) {
            ASSERT_EQ(storing.size(), 1u);
            EXPECT_EQ(storing[0], std::make_pair(int32_t{1}, T + c.stamp));
        } else {
            EXPECT_TRUE(storing.empty());
        }
        if (insert)
            insert->stored(T + c.stamp, T + c.stamp, 1);
        else if (watch.mayBeBehind(1, T + c.stamp))
            watch.noteStored(1, T + c.stamp, T + c.stamp, 1);
        insert.reset();
        LateInsertWatch::News news;
        const bool told = reader.take(news);
        const uint64_t passed = news.passed.empty() ? 0 : news.passed[0].second;
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(told, c.stamp < 600 * MS);
        // Ended, it is handed to no later read.
        reader.beginRead(QuorTime(T + 800 * MS));
        reader.endRead(QuorTime(T + 800 * MS), QuorTime(T + 800 * MS), noted, storing);
        EXPECT_TRUE(storing.empty());
    }
    // An insert that stored nothing (refused) takes its announcement back with no news.
    LateInsertWatch watch;
    LateInsertWatch::Reader reader(watch, QuorTime(T));
    reader.setColumns({1});
    reader.publish(QuorTime(T + 400 * MS), QuorTime(T + 300 * MS));
    { LateInsertWatch::Storing refused(watch, 1, T + 100 * MS); }
    LateInsertWatch::News news;
    EXPECT_FALSE(reader.take(news));
    std::vector<std::pair<int32_t, LateInsertWatch::PassedRange>> noted;
    std::vector<std::pair<int32_t, int64_t>> storing;
    reader.beginRead(QuorTime(T + 600 * MS));
    reader.endRead(QuorTime(T + 600 * MS), QuorTime(T + 600 * MS), noted, storing);
    EXPECT_TRUE(storing.empty());
}

// Readers come and go with limits far ahead while one reads on: the gate never falls below the
// limit the one that stays has published, whatever the others do meanwhile.
TEST(LateInsertWatch, ALiveReadersLimitStaysBehindTheGateWhileOthersComeAndGo) {
    LateInsertWatch watch;
    LateInsertWatch::Reader stays(watch, QuorTime(T));
    stays.setColumns({1});
    std::atomic<bool> done{false};
    std::thread others([&] {
        for (int i = 0; !done.load(); i++) {
            LateInsertWatch::Reader other(watch, QuorTime(T));
            other.setColumns({1});
            other.publish(QuorTime(T + 1'000'000 * MS + i), QuorTime(T));
            if (i % 2 == 0) other.pause();
        }
    });
    int misses = 0;
    for (int64_t k = 1; k <= 200'000; k++) {
        stays.publish(QuorTime(T + k), QuorTime(T));
        if (!watch.mayBeBehind(1, T + k - 1)) misses++;
    }
    done.store(true);
    others.join();
    EXPECT_EQ(misses, 0);
}

// An insert goes through the watch's slots (its mutex and a walk of them) only when it is stamped
// behind a reader of its own column. One reader (far) reads its columns with a limit ahead of the
// other's (near) by an interval swept from a millisecond to ten years (a source stamping ahead of
// the clock); each column is read by far, by near, by both or by none (a Low column stamped by
// its writer, a Middle one stamped by the engine's clock), and each is stored behind both limits,
// between them and after both. Before, the watch's one gate was far's limit for every column.
TEST_F(LateInserts, AnInsertGoesThroughTheSlotsOnlyBehindAReaderOfItsColumn) {
    constexpr int64_t SECOND = 1'000'000'000;
    constexpr int64_t YEAR = 365 * 24 * 3600 * SECOND;
    enum Readers { FAR, NEAR, BOTH, NONE };
    const int64_t aheads[] = {MS, SECOND, 3600 * SECOND, 10 * YEAR};
    const std::size_t widths[] = {1, 12};  // columns of each kind
    int n = 0;
    for (const int64_t ahead : aheads)
        for (const std::size_t width : widths) {
            SCOPED_TRACE("ahead " + std::to_string(ahead) + " ns, " + std::to_string(width) + " columns a kind");
            std::vector<Column> columns[4];
            std::vector<int32_t> farIds, nearIds;
            SysdicTransaction transaction = db_->openSysdicTransaction();
            for (int kind = FAR; kind <= NONE; kind++)
                for (std::size_t k = 0; k < width; k++) {
                    const std::string name = "g" + std::to_string(n++);
                    columns[kind].push_back(db_->createColumn(name, DataType::Int64, 0, ColumnOptions{}));
                    if (kind == FAR || kind == BOTH) farIds.push_back(columns[kind].back().columnId());
                    if (kind == NEAR || kind == BOTH) nearIds.push_back(columns[kind].back().columnId());
                }
            ColumnOptions middle;
            middle.columnType = ColumnType::Middle;
            middle.samplingRate = 1000;
            Column unreadMiddle = db_->createColumn("m" + std::to_string(n++), DataType::Int64, 0, middle);
            transaction.commit();
            // Its later values are stamped by the engine's clock of its rate from here, behind both.
            const int64_t v = 1;
            unreadMiddle.insertMultipleValues(&v, 1, QuorTime(T - 2 * SECOND));
            LateInsertWatch::Reader far(db_->lateInserts(), QuorTime(T + ahead), true);
            LateInsertWatch::Reader near(db_->lateInserts(), QuorTime(T), true);
            far.setColumns(farIds);
            near.setColumns(nearIds);
            far.publish(QuorTime(T + ahead), QuorTime(T + ahead));
            near.publish(QuorTime(T), QuorTime(T));
            struct Stamp {
                const char* name;
                int64_t at;
                bool behind[4];  // through the slots, by kind
            } stamps[] = {
                {"behind both", -SECOND, {true, true, true, false}},
                {"between them", ahead / 2, {true, false, true, false}},
                {"after both", ahead + SECOND, {false, false, false, false}},
            };
            for (const Stamp& stamp : stamps) {
                SCOPED_TRACE(stamp.name);
                for (int kind = FAR; kind <= NONE; kind++) {
                    SCOPED_TRACE("kind " + std::to_string(kind));
                    const uint64_t before = db_->lateInserts().notedInserts();
                    for (Column& column : columns[kind]) column.insertSingleValue(&v, QuorTime(T + stamp.at));
                    EXPECT_EQ(db_->lateInserts().notedInserts() - before, stamp.behind[kind] ? width : 0u);
                }
                const uint64_t before = db_->lateInserts().notedInserts();
                unreadMiddle.insertMultipleValues(&v, 1, QuorTime(0));
                EXPECT_EQ(db_->lateInserts().notedInserts(), before);
                // What went through marked its columns late for the readers it was behind.
                LateInsertWatch::News news;
                const bool farLate = stamp.behind[FAR], nearLate = stamp.behind[NEAR];
                EXPECT_EQ(far.take(news), farLate);
                EXPECT_EQ(news.late.size(), farLate ? 2 * width : 0u);
                EXPECT_EQ(near.take(news), nearLate);
                EXPECT_EQ(news.late.size(), nearLate ? 2 * width : 0u);
            }
        }
}

// A column's gate follows the readers of that column as they take it, leave it, pause and go: an
// insert goes through the slots exactly while a reader of its column has a limit ahead of it, and
// a reader far ahead never sends another column's inserts there, whatever the order of the steps.
TEST(LateInsertWatch, AColumnsGateFollowsItsOwnReaders) {
    enum Op { READ, PUBLISH, PAUSE, GONE };
    struct Step {
        Op op;
        int reader;
        std::vector<int32_t> columns;  // READ
        int64_t limit;                 // seconds after T (PUBLISH)
        int64_t gates[3];              // columns 1, 2, 3 after the step, seconds after T; -1: no gate
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"one reader ahead, another column read by none",
         {{READ, 0, {1}, 0, {-1, -1, -1}}, {PUBLISH, 0, {}, 3600, {3600, -1, -1}}}},
        {"a reader ahead beside one behind",
         {{READ, 0, {1}, 0, {-1, -1, -1}}, {READ, 1, {2}, 0, {-1, -1, -1}}, {PUBLISH, 0, {}, 3600, {3600, -1, -1}},
          {PUBLISH, 1, {}, 1, {3600, 1, -1}}}},
        {"a shared column takes the furthest of its readers",
         {{READ, 0, {1, 3}, 0, {-1, -1, -1}}, {READ, 1, {2, 3}, 0, {-1, -1, -1}},
          {PUBLISH, 0, {}, 3600, {3600, -1, 3600}}, {PUBLISH, 1, {}, 1, {3600, 1, 3600}},
          {PAUSE, 0, {}, 0, {-1, 1, 1}}, {PUBLISH, 0, {}, 5, {5, 1, 5}}, {GONE, 1, {}, 0, {5, -1, 5}}}},
        {"the reader ahead moves to another column",
         {{READ, 0, {1}, 0, {-1, -1, -1}}, {READ, 1, {2}, 0, {-1, -1, -1}}, {PUBLISH, 0, {}, 3600, {3600, -1, -1}},
          {PUBLISH, 1, {}, 1, {3600, 1, -1}}, {READ, 0, {2}, 0, {-1, 3600, -1}}, {READ, 0, {}, 0, {-1, 1, -1}},
          {READ, 0, {1, 2, 3}, 0, {3600, 3600, 3600}}, {GONE, 0, {}, 0, {-1, 1, -1}}}},
        {"readers gone in the order they came",
         {{READ, 0, {1, 2}, 0, {-1, -1, -1}}, {READ, 1, {2, 3}, 0, {-1, -1, -1}}, {READ, 2, {1, 3}, 0, {-1, -1, -1}},
          {PUBLISH, 0, {}, 10, {10, 10, -1}}, {PUBLISH, 1, {}, 20, {10, 20, 20}}, {PUBLISH, 2, {}, 30, {30, 20, 30}},
          {GONE, 0, {}, 0, {30, 20, 30}}, {GONE, 1, {}, 0, {30, -1, 30}}, {GONE, 2, {}, 0, {-1, -1, -1}}}},
        {"readers gone in the reverse order",
         {{READ, 0, {1, 2}, 0, {-1, -1, -1}}, {READ, 1, {2, 3}, 0, {-1, -1, -1}}, {READ, 2, {1, 3}, 0, {-1, -1, -1}},
          {PUBLISH, 0, {}, 10, {10, 10, -1}}, {PUBLISH, 1, {}, 20, {10, 20, 20}}, {PUBLISH, 2, {}, 30, {30, 20, 30}},
          {GONE, 2, {}, 0, {10, 20, 20}}, {GONE, 1, {}, 0, {10, 10, -1}}, {GONE, 0, {}, 0, {-1, -1, -1}}}},
        {"the furthest drawn back, then read again",
         {{READ, 0, {1}, 0, {-1, -1, -1}}, {READ, 1, {1, 2}, 0, {-1, -1, -1}}, {PUBLISH, 0, {}, 3600, {3600, -1, -1}},
          {PUBLISH, 1, {}, 2, {3600, 2, -1}}, {PUBLISH, 0, {}, 1, {2, 2, -1}}, {PUBLISH, 0, {}, 7, {7, 2, -1}}}},
    };
    constexpr int64_t SECOND = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateInsertWatch watch;
        std::vector<std::unique_ptr<LateInsertWatch::Reader>> readers;
        // Paused until their first publish: a limit only from the steps.
        for (int i = 0; i < 3; i++)
            readers.push_back(std::make_unique<LateInsertWatch::Reader>(watch, QuorTime(T), true));
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            if (step.op == READ)
                readers[step.reader]->setColumns(step.columns);
            else if (step.op == PUBLISH)
                readers[step.reader]->publish(QuorTime(T + step.limit * SECOND), QuorTime(T));
            else if (step.op == PAUSE)
                readers[step.reader]->pause();
            else
                readers[step.reader].reset();
            for (int32_t column = 1; column <= 3; column++) {
                SCOPED_TRACE("column " + std::to_string(column));
                const int64_t gate = step.gates[column - 1];
                EXPECT_FALSE(watch.mayBeBehind(column + 3, 0));  // read by none
                if (gate < 0) {
                    EXPECT_FALSE(watch.mayBeBehind(column, 0));
                    continue;
                }
                EXPECT_TRUE(watch.mayBeBehind(column, T + gate * SECOND - 1));
                EXPECT_FALSE(watch.mayBeBehind(column, T + gate * SECOND));
            }
        }
    }
}

// Readers come and go with limits far ahead and with columns that overlap the one that stays
// (the stayer's column changes gates, and gates no column names are taken for other sets) while
// the one that stays reads on: its column's gate never falls below the limit it has published,
// whatever the others do meanwhile.
TEST(LateInsertWatch, ALiveReadersLimitStaysBehindItsColumnsGateWhileOthersComeAndGo) {
    LateInsertWatch watch;
    LateInsertWatch::Reader stays(watch, QuorTime(T));
    stays.setColumns({1});
    std::atomic<bool> done{false};
    std::thread others([&] {
        const std::vector<int32_t> sets[] = {{1}, {2}, {1, 2}, {2, 3}, {1, 3}, {}};
        for (int i = 0; !done.load(); i++) {
            LateInsertWatch::Reader other(watch, QuorTime(T));
            other.setColumns(sets[i % 6]);
            other.publish(QuorTime(T + 1'000'000 * MS + i), QuorTime(T));
            if (i % 2 == 0) other.pause();
            other.setColumns(sets[(i + 1) % 6]);
        }
    });
    int misses = 0;
    for (int64_t k = 1; k <= 200'000; k++) {
        stays.publish(QuorTime(T + k), QuorTime(T));
        if (!watch.mayBeBehind(1, T + k - 1)) misses++;
    }
    done.store(true);
    others.join();
    EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace quor::core::db
