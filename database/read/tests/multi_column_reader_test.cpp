// Multi-column readers: the record bytes of a known insert sequence over three columns, the
// statistics records of windows, reads without a window, the buffer limit, the refused layouts,
// the statistic accessor and the reader of an empty column list.
#include <gtest/gtest.h>
#include <sd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "column_window_reader.h"
#include "database.h"
#include "database_corvanta.h"
#include "multi_column_reader.h"
#include "quor_exception.h"
#include "test_bytes.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;
using time::QuorTime;

constexpr int64_t S = 1'000'000'000;
constexpr int64_t T = 1'700'000'000 * S;  // a second boundary in the past

// Builds expected record bytes field by field, little-endian.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& u64(uint64_t v) { return le(v, 8); }
    Bytes& raw(const void* p, size_t n) {
        auto c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

using Entry = testing::RecordEntry;
using testing::doubleAt;
using testing::int32At;

template <typename V>
std::vector<uint8_t> of(const V& v) {
    return testing::bytesOf(v);
}

std::vector<uint8_t> record(uint8_t type, uint64_t ts, uint32_t slots, const std::vector<Entry>& entries) {
    std::vector<uint32_t> offsets;
    uint32_t at = 16 + 4 * slots;
    for (const Entry& e : entries) {
        offsets.push_back(at);
        at += 16 + static_cast<uint32_t>(e.data.size());
    }
    Bytes r;
    r.u8(type).u8(0).u16(static_cast<uint16_t>(entries.size())).u32(at).u64(ts);
    for (uint32_t k = 0; k < slots; k++) r.u32(k < offsets.size() ? offsets[k] : 0);
    for (const Entry& e : entries)
        r.u16(e.index).u16(e.stat).u32(static_cast<uint32_t>(e.data.size())).u64(e.ts).raw(e.data.data(), e.data.size());
    return r.b;
}

// Every record of the read; the slot count is that of the records' first.
std::vector<testing::WalkedRecord> walk(const MultiColumnData& d) {
    uint32_t slots = d.size == 0 ? 0 : (readRecordU32(d.buffer.data() + 16) - 16) / 4;
    return testing::walkRecords(d, slots);
}

class Readers : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(600, 100000, 100000, 100000);
    }
    Column make(const std::string& name, DataType type, uint16_t arraySize = 0) {
        return db_->createColumn(name, type, arraySize, ColumnOptions{});
    }
    std::unique_ptr<MultiColumnReader> windows(const std::vector<Column>& columns, ColumnWindowOptions options,
                                               uint64_t limit = 0) {
        return db_->getColumnWindowReader(columns, QuorTime(T), options, limit);
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

ColumnWindowOptions tumbling(int64_t length, std::vector<ColumnDataSpec> wanted = {}) {
    return ColumnWindowOptions{TumblingWindow{std::chrono::nanoseconds(length)}, std::move(wanted)};
}

// Three columns, one-second tumbling windows: each timestamp becomes one raw record with an
// entry per column, the odd-length text shifts every later field off alignment, and the
// bytes are exactly those of the layout.
TEST_F(Readers, ThreeColumnsExactRecordBytes) {
    Column a = make("w/int32", DataType::Int32);
    Column b = make("w/text", DataType::String);
    Column c = make("w/double", DataType::Double);
    int32_t seven = 7, eight = 8;
    double half = 1.5, late = -4.0;
    a.insertSingleValue(&seven, QuorTime(T + 100));
    b.insertSingleValue("ab", QuorTime(T + 100));
    c.insertSingleValue(&half, QuorTime(T + 200));
    a.insertSingleValue(&eight, QuorTime(T + 300));
    c.insertSingleValue(&late, QuorTime(T + S + 500));

    auto reader = windows({a, b, c}, tumbling(S));
    MultiColumnData d;
    EXPECT_FALSE(reader->read(d, QuorTime(T)));  // a limit at the start opens nothing
    ASSERT_TRUE(reader->read(d, QuorTime(T + 3 * S)));
    std::vector<uint8_t> want;
    for (auto r : {record(0, T + 100, 3,
                          {{0, 0, T + 100, of(seven)}, {1, 0, T + 100, {'a', 'b', 0}}, {2, 0, 0, {}}}),
                   record(0, T + 200, 3, {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 0, T + 200, of(half)}}),
                   record(0, T + 300, 3, {{0, 0, T + 300, of(eight)}, {1, 0, 0, {}}, {2, 0, 0, {}}})})
        want.insert(want.end(), r.begin(), r.end());
    ASSERT_EQ(d.size, want.size());
    EXPECT_EQ(std::vector<uint8_t>(d.buffer.begin(), d.buffer.begin() + static_cast<long>(d.size)), want);
    EXPECT_EQ(d.timeRangeBegin.nanoseconds(), T);
    EXPECT_EQ(d.timeRangeEnd.nanoseconds(), T + S - 1);
    EXPECT_EQ(d.windowId, 1u);
    EXPECT_EQ(d.valueCount, 4u);
    EXPECT_EQ(d.valueBytes, 4u + 3u + 8u + 4u);
    EXPECT_EQ(d.statisticsRecord, nullptr);
    EXPECT_FALSE(d.isContinued);

    ASSERT_TRUE(reader->read(d, QuorTime(T + 3 * S)));
    EXPECT_EQ(d.windowId, 2u);
    std::vector<uint8_t> second =
        record(0, T + S + 500, 3, {{0, 0, 0, {}}, {1, 0, 0, {}}, {2, 0, T + S + 500, of(late)}});
    EXPECT_EQ(std::vector<uint8_t>(d.buffer.begin(), d.buffer.begin() + static_cast<long>(d.size)), second);
}

// Statistics of a window: the statistics record carries the wanted kinds, raw records carry
// empty statistic entries, and an array column gives one value per element.
TEST_F(Readers, WindowStatisticsRecords) {
    Column x = make("s/double", DataType::Double);
    Column arr = make("s/array", DataType::Double, 4);
    for (int i = 1; i <= 4; i++) {
        double v = i;
        std::array<double, 4> e{double(i), double(2 * i), double(-i), 0.5};
        x.insertSingleValue(&v, QuorTime(T + i * 1000));
        arr.insertSingleValue(e.data(), QuorTime(T + i * 1000));
    }
    AggregationStatTypeBitSet wanted{AggregationStatType::Count, AggregationStatType::Mean,
                                     AggregationStatType::Newer};
    AggregationStatTypeBitSet numeric{AggregationStatType::Count, AggregationStatType::Mean};
    auto reader = windows({x, arr}, tumbling(S, {{true, wanted}, {false, numeric}}));
    MultiColumnData d;
    ASSERT_TRUE(reader->read(d, QuorTime(T + 2 * S)));
    std::vector<testing::WalkedRecord> recs = walk(d);
    ASSERT_EQ(recs.size(), 5u);  // four raw records, then the window's statistics
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(recs[i].type, 0);
        // x: raw and three empty statistic entries; arr: statistics only, two empty entries.
        ASSERT_EQ(recs[i].entries.size(), 6u);
        EXPECT_EQ(recs[i].entries[0].stat, 0);
        EXPECT_EQ(doubleAt(recs[i].entries[0].data), double(i + 1));
        for (size_t k = 1; k < 6; k++) EXPECT_TRUE(recs[i].entries[k].data.empty());
    }
    const testing::WalkedRecord& st = recs[4];
    EXPECT_EQ(st.type, 1);
    EXPECT_EQ(st.ts, static_cast<uint64_t>(T + S - 1));
    ASSERT_NE(d.statisticsRecord, nullptr);
    // The statistics record is the block's last.
    EXPECT_EQ(static_cast<uint64_t>(d.statisticsRecord - d.buffer.data()) + readRecordU32(d.statisticsRecord + 4),
              d.size);
    ASSERT_EQ(st.entries.size(), 6u);
    EXPECT_EQ(st.entries[0].stat, 0);
    EXPECT_TRUE(st.entries[0].data.empty());
    // x: newer (2), count (3), mean (10) in ascending kind order.
    EXPECT_EQ(st.entries[1].stat, 2);
    EXPECT_EQ(doubleAt(st.entries[1].data), 4.0);
    EXPECT_EQ(st.entries[2].stat, 3);
    EXPECT_EQ(int32At(st.entries[2].data), 4);
    EXPECT_EQ(st.entries[3].stat, 10);
    EXPECT_EQ(doubleAt(st.entries[3].data), 2.5);
    // arr: one count and one mean per element.
    EXPECT_EQ(st.entries[4].index, 1);
    ASSERT_EQ(st.entries[4].data.size(), 16u);
    EXPECT_EQ(int32At(st.entries[4].data, 3), 4);
    ASSERT_EQ(st.entries[5].data.size(), 32u);
    EXPECT_EQ(doubleAt(st.entries[5].data, 0), 2.5);
    EXPECT_EQ(doubleAt(st.entries[5].data, 1), 5.0);
    EXPECT_EQ(doubleAt(st.entries[5].data, 2), -2.5);
    EXPECT_EQ(doubleAt(st.entries[5].data, 3), 0.5);
    // Four raw values, and every statistic entry of the statistics record.
    EXPECT_EQ(d.valueCount, 4u + 5u);
}

// Without a window the reader walks one-second intervals: each interval is one block with its
// raw record and, when statistics are wanted, its statistics record; a value is delivered once,
// not repeated in the intervals after it.
TEST_F(Readers, NoWindowStillDeliversRawAndStatistics) {
    Column x = make("n/int32", DataType::Int32);
    for (int32_t v : {1, 2, 3}) x.insertSingleValue(&v, QuorTime(T + v * 100));
    int32_t later = 10;
    x.insertSingleValue(&later, QuorTime(T + 2 * S + 5));
    ColumnWindowOptions options{std::monostate{}, {{true, {AggregationStatType::Sum, AggregationStatType::Max}}}};
    auto reader = windows({x}, options);
    MultiColumnData d;
    EXPECT_FALSE(reader->read(d, QuorTime(T + S / 2)));  // no complete interval yet
    std::vector<std::vector<testing::WalkedRecord>> blocks;
    std::vector<uint64_t> ids;
    while (reader->read(d, QuorTime(T + 3 * S))) {
        blocks.push_back(walk(d));
        ids.push_back(d.windowId);
        EXPECT_EQ(d.timeRangeEnd - d.timeRangeBegin, S - 1);
    }
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_EQ(blocks[0].size(), 2u);
    EXPECT_EQ(blocks[0][0].type, 0);
    EXPECT_EQ(blocks[0][0].ts, static_cast<uint64_t>(T));
    EXPECT_EQ(int32At(blocks[0][0].entries[0].data), 3);  // the interval's last value
    EXPECT_EQ(blocks[0][1].type, 1);
    ASSERT_EQ(blocks[0][1].entries.size(), 3u);
    EXPECT_EQ(doubleAt(blocks[0][1].entries[1].data), 6.0);  // sum
    EXPECT_EQ(doubleAt(blocks[0][1].entries[2].data), 3.0);  // max
    EXPECT_TRUE(blocks[1].empty());  // nothing in the second interval, nothing repeated
    ASSERT_EQ(blocks[2].size(), 2u);
    EXPECT_EQ(int32At(blocks[2][0].entries[0].data), 10);
    EXPECT_FALSE(reader->read(d, QuorTime(T + 3 * S)));
    // A later limit goes on from there.
    int32_t last = 11;
    x.insertSingleValue(&last, QuorTime(T + 3 * S + 1));
    ASSERT_TRUE(reader->read(d, QuorTime(T + 4 * S)));
    EXPECT_EQ(d.windowId, 4u);
    EXPECT_EQ(int32At(walk(d)[0].entries[0].data), 11);
}

// Without a window, a later limit continues exactly where the last interval ended: a sample at
// an interval's last nanosecond belongs to that interval alone, before and after the limit moves,
// and an interval without samples is an empty block.
TEST_F(Readers, NoWindowLaterLimitsKeepIntervalEdges) {
    Column x = make("e/int32", DataType::Int32);
    const int32_t values[] = {1, 2, 4};
    for (int k = 0; k < 3; k++) x.insertSingleValue(&values[k], QuorTime(T + (k + 1) * S - 1));
    ColumnWindowOptions options{std::monostate{}, {{true, {AggregationStatType::Sum}}}};
    auto reader = windows({x}, options);
    MultiColumnData d;
    std::vector<std::pair<int32_t, double>> got;  // raw value and sum of each interval
    for (int64_t limit : {S + 1, 2 * S + 1, 3 * S + 1, 4 * S + 1}) {
        while (reader->read(d, QuorTime(T + limit))) {
            auto records = walk(d);
            if (records.empty()) {
                got.emplace_back(0, 0.0);
                continue;
            }
            ASSERT_EQ(records.size(), 2u) << "interval " << d.windowId;
            got.emplace_back(int32At(records[0].entries[0].data), doubleAt(records[1].entries[1].data));
        }
    }
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, double>>{{1, 1.0}, {2, 2.0}, {4, 4.0}, {0, 0.0}}));
}

// Value-change windows: a block ends where the window column's value changes.
TEST_F(Readers, ValueChangeWindows) {
    Column state = make("v/state", DataType::Int32);
    Column x = make("v/double", DataType::Double);
    int32_t states[] = {1, 1, 2, 2, 2, 3};
    for (int i = 0; i < 6; i++) {
        double v = i;
        state.insertSingleValue(&states[i], QuorTime(T + i * 100));
        x.insertSingleValue(&v, QuorTime(T + i * 100 + 1));
    }
    ColumnWindowOptions options{ValueChangeWindow{state, std::chrono::nanoseconds(0)}, {}};
    auto reader = windows({state, x}, options);
    MultiColumnData d;
    std::vector<std::vector<int32_t>> seen;
    uint64_t lastId = 0;
    while (reader->read(d, QuorTime(T + S))) {
        EXPECT_GT(d.windowId, lastId);
        lastId = d.windowId;
        std::vector<int32_t> values;
        for (const auto& r : walk(d))
            if (!r.entries[0].data.empty()) values.push_back(int32At(r.entries[0].data));
        if (!values.empty()) seen.push_back(values);
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(seen[1], (std::vector<int32_t>{2, 2, 2}));
}

// A buffer limit cuts a block after the record that passed it; the window goes on in the next
// read with the same number.
TEST_F(Readers, BufferLimitContinuesTheWindow) {
    Column x = make("l/int32", DataType::Int32);
    for (int32_t v = 0; v < 5; v++) x.insertSingleValue(&v, QuorTime(T + 10 + v));
    auto reader = windows({x}, tumbling(S), 100);  // records of 40 bytes
    MultiColumnData d;
    ASSERT_TRUE(reader->read(d, QuorTime(T + 2 * S)));
    EXPECT_EQ(d.size, 120u);
    EXPECT_TRUE(d.isContinued);
    EXPECT_EQ(d.windowId, 1u);
    ASSERT_TRUE(reader->read(d, QuorTime(T + 2 * S)));
    EXPECT_EQ(d.size, 80u);
    EXPECT_FALSE(d.isContinued);
    EXPECT_EQ(d.windowId, 1u);
    EXPECT_EQ(int32At(walk(d)[0].entries[0].data), 3);
    // The empty second window may still come as a block without records.
    while (reader->read(d, QuorTime(T + 2 * S))) EXPECT_EQ(d.size, 0u);
}

// A file reference counts as the size of its file; a value that is no reference counts nothing
// but is still delivered.
TEST_F(Readers, FileReferencesCountTheirFileSize) {
    Column f = make("f/file", DataType::File);
    f.insertSingleValue(FileTypeData("/x/1", 12345, "text/plain", "a.txt", QuorTime(T), QuorTime(T + 1)),
                        QuorTime(T + 10));
    const char garbage[] = "not a reference";
    f.insertSingleValue(garbage, sizeof garbage, QuorTime(T + 20));
    auto reader = windows({f}, tumbling(S));
    MultiColumnData d;
    ASSERT_TRUE(reader->read(d, QuorTime(T + 2 * S)));
    EXPECT_EQ(walk(d).size(), 2u);
    EXPECT_EQ(d.valueCount, 2u);
    EXPECT_EQ(d.valueBytes, 12345u);
}

// The record header counts entries in 16 bits: a layout of more is refused before any cursor.
TEST_F(Readers, LayoutsOfMoreThan65535EntriesAreRefused) {
    Column x = make("big/double", DataType::Double);
    std::vector<Column> many(2185, x);  // 2185 x 30 entries
    ColumnDataSpec all{true, AggregationStatTypeBitSet::FULL};
    auto reader = windows(many, tumbling(S, std::vector<ColumnDataSpec>(many.size(), all)));
    MultiColumnData d;
    try {
        reader->read(d, QuorTime(T + S));
        ADD_FAILURE() << "no exception";
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS);
    }
    AggregationOptions stats{std::vector<AggregationStatTypeBitSet>(many.size(), AggregationStatTypeBitSet::FULL)};
    try {
        db_->getAggregationReader(many, QuorTime(T), QuorTime(T + S), S, stats);
        ADD_FAILURE() << "no exception";
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS);
    }
}

// The cursor options: the first column always asks for its newest value, numeric masks only
// for numeric columns, statistics-only columns marked.
TEST_F(Readers, CursorOptions) {
    Column n = make("o/int16", DataType::Int16);
    Column s = make("o/text", DataType::String);
    ColumnWindowOptions options{TumblingWindow{std::chrono::nanoseconds(S)},
                                {{true, {}},
                                 {false, {AggregationStatType::Older, AggregationStatType::Median}}}};
    ColumnWindowReader reader(db_->engineHandle(), {n, s}, QuorTime(T), options, 0);
    reader.prepare();
    EXPECT_EQ(reader.entrySlots(), 3u);
    ASSERT_EQ(reader.cursorOptions().size(), 2u);
    EXPECT_EQ(reader.cursorOptions()[0].statmask, 0x2000);
    EXPECT_EQ(reader.cursorOptions()[1].statmask, 0x8000 | 0x1000);
    EXPECT_EQ(reader.cursorFlags(), 0xc4u | 0x200u | 0x200000u);
}

// Three columns with gaps where the others have samples, texts of odd and even length, a
// column a nanosecond off the others, and 1.2 s without any sample in the middle (windows and
// extensions that find nothing): 200 + 225 + 257 samples over 3.3 s.
constexpr uint64_t MIXED_SAMPLES = 682;
void insertMixed(const Column& a, const Column& b, const Column& c) {
    for (int32_t i = 0; i < 300; i++) {
        QuorTime t(T + i * 7'000'000 + (i >= 150 ? 1'200'000'000 : 0));
        if (i % 3 != 2) a.insertSingleValue(&i, t);
        std::string text(static_cast<size_t>(1 + i % 5), 'x');
        if (i % 4 != 1) b.insertSingleValue(text.c_str(), t);
        double d = i * 0.25;
        if (i % 7 != 3) c.insertSingleValue(&d, QuorTime(t.nanoseconds() + (i % 2)));
    }
}

// Reads both readers alike up to limits that move on in uneven steps (reads also stop inside
// windows) and expects every read to give the same result; the values delivered in all.
uint64_t expectSameReads(MultiColumnReader& x, MultiColumnReader& y) {
    MultiColumnData p, q;
    uint64_t values = 0;
    int reads = 0;
    for (int64_t limit = T + S / 3; limit < T + 4 * S; limit += S / 3) {
        for (;;) {
            bool got = x.read(p, QuorTime(limit));
            EXPECT_EQ(got, y.read(q, QuorTime(limit))) << "read " << reads;
            if (!got) break;
            reads++;
            EXPECT_EQ(p.size, q.size) << "read " << reads;
            EXPECT_EQ(std::vector<uint8_t>(p.buffer.begin(), p.buffer.begin() + static_cast<long>(p.size)),
                      std::vector<uint8_t>(q.buffer.begin(), q.buffer.begin() + static_cast<long>(q.size)))
                << "read " << reads;
            EXPECT_EQ(p.valueCount, q.valueCount) << "read " << reads;
            EXPECT_EQ(p.valueBytes, q.valueBytes);
            EXPECT_EQ(p.timeRangeBegin, q.timeRangeBegin);
            EXPECT_EQ(p.timeRangeEnd, q.timeRangeEnd);
            EXPECT_EQ(p.windowId, q.windowId);
            EXPECT_EQ(p.isContinued, q.isContinued);
            EXPECT_EQ(p.statisticsRecord == nullptr, q.statisticsRecord == nullptr);
            values += p.valueCount;
            if (::testing::Test::HasFailure()) return values;
        }
    }
    EXPECT_GE(reads, 3);
    return values;
}

// A reader of raw columns only writes each raw record whole; it must give the bytes, counters,
// ranges and block ends of the entry-by-entry path that statistics and file columns take, with
// windows of both kinds, the buffer limit and without a window.
TEST_F(Readers, WholeRawRecordsMatchTheEntryByEntryPath) {
    Column a = make("g/int32", DataType::Int32);
    Column b = make("g/text", DataType::String);
    Column c = make("g/double", DataType::Double);
    insertMixed(a, b, c);
    struct Case {
        const char* name;
        SearchWindow window;
        uint64_t bufferLimit;
        uint64_t values;  // delivered in all
    };
    // Without a window: each column's last value of each of the three intervals.
    const Case cases[] = {
        {"tumbling", TumblingWindow{std::chrono::nanoseconds(S / 4)}, 0, MIXED_SAMPLES},
        {"tumbling, buffer limit", TumblingWindow{std::chrono::nanoseconds(S / 4)}, 300, MIXED_SAMPLES},
        {"value change", ValueChangeWindow{a, std::chrono::nanoseconds(S / 10)}, 0, MIXED_SAMPLES},
        {"no window", std::monostate{}, 0, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ColumnWindowOptions options{k.window, {}};
        ColumnWindowReader whole(db_->engineHandle(), {a, b, c}, QuorTime(T), options, k.bufferLimit);
        ColumnWindowReader general(db_->engineHandle(), {a, b, c}, QuorTime(T), options, k.bufferLimit);
        general.useGeneralPathForTesting();
        EXPECT_EQ(expectSameReads(whole, general), k.values);
    }
}

// A tumbling-window reader far behind its limit extends its cursor a stride at a time;
// whatever the stride (one window, one that ends inside windows, one past all the data) the
// reads are those of a reader that extends straight to the limit.
TEST_F(Readers, ExtensionStridesDeliverAsOneExtension) {
    Column a = make("x/int32", DataType::Int32);
    Column b = make("x/text", DataType::String);
    Column c = make("x/double", DataType::Double);
    insertMixed(a, b, c);
    AggregationStatTypeBitSet newer{AggregationStatType::Newer, AggregationStatType::Count};
    struct Case {
        const char* name;
        SearchWindow window;
        std::vector<ColumnDataSpec> specs;
        uint64_t stride;
    };
    const TumblingWindow quarter{std::chrono::nanoseconds(S / 4)};
    const Case cases[] = {
        {"one window", quarter, {}, S / 4},
        {"inside windows", quarter, {}, S / 4 + 12'345'678},
        {"past the data", quarter, {}, 10 * S},
        {"with statistics", quarter, {{true, newer}, {true, {}}, {false, newer}}, S / 4 + 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ColumnWindowOptions options{k.window, k.specs};
        ColumnWindowReader strided(db_->engineHandle(), {a, b, c}, QuorTime(T), options, 0);
        ColumnWindowReader straight(db_->engineHandle(), {a, b, c}, QuorTime(T), options, 0);
        strided.setFixedStrideForTesting(k.stride);
        straight.setFixedStrideForTesting(0);
        EXPECT_GT(expectSameReads(strided, straight), 0u);
    }
}

TEST(StatisticPointer, EveryKind) {
    tsf_rts_basic_t basic[2]{};
    tsf_rts_ex1_t ex1[2]{};
    tsf_rts_ex2_t ex2[2]{};
    basic[1].count = 9;
    basic[1].cv = 0.25;
    ex1[1].quart_3 = 7;
    ex1[1].mcnt = 3;
    ex2[1].skew = -1;
    int32_t first = 5, last = 6;
    sdstatval_t older{&first, 4}, newer{&last, 4};
    sdstat_t s{};
    s.elements = 2;
    s.basic = basic;
    s.ex1 = ex1;
    s.ex2 = ex2;
    s.older = &older;
    s.newer = &newer;
    auto at = [&](int t, uint32_t k) { return getAggregationStatDataPointer(static_cast<AggregationStatType>(t), k, s); };
    EXPECT_EQ(at(1, 1), &first);
    EXPECT_EQ(at(2, 0), &last);
    EXPECT_EQ(at(3, 1), &basic[1].count);
    EXPECT_EQ(at(4, 1), &basic[1].sum);
    EXPECT_EQ(at(16, 1), &basic[1].cv);
    EXPECT_EQ(at(17, 0), &ex1[0].median);
    EXPECT_EQ(at(21, 1), &ex1[1].quart_3);
    EXPECT_EQ(at(23, 1), &ex1[1].mode);
    EXPECT_EQ(at(24, 1), &ex1[1].mcnt);
    EXPECT_EQ(at(25, 1), &ex2[1].mdev);
    EXPECT_EQ(at(29, 1), &ex2[1].skew);
    EXPECT_EQ(at(0, 0), nullptr);
    EXPECT_EQ(at(30, 0), nullptr);
    EXPECT_EQ(at(3, 2), nullptr);  // past the elements
    s.ex1 = nullptr;
    EXPECT_EQ(at(17, 0), nullptr);
    EXPECT_NE(at(3, 0), nullptr);
}

TEST(EmptyReader, OneEmptyWindowPerStep) {
    EmptyReader reader(QuorTime(0), S);
    MultiColumnData d;
    d.buffer.assign(10, 1);
    EXPECT_FALSE(reader.read(d, QuorTime(S)));
    ASSERT_TRUE(reader.read(d, QuorTime(S + 1)));
    EXPECT_EQ(d.size, 0u);
    EXPECT_TRUE(d.buffer.empty());
    EXPECT_EQ(d.timeRangeBegin.nanoseconds(), 0);
    EXPECT_EQ(d.timeRangeEnd.nanoseconds(), S);
    EXPECT_FALSE(reader.read(d, QuorTime(2 * S)));
    ASSERT_TRUE(reader.read(d, QuorTime(3 * S)));
    EXPECT_EQ(d.timeRangeBegin.nanoseconds(), S);
}

}  // namespace
}  // namespace quor::core::db
