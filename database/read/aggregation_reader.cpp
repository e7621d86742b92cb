// The aggregation reader over an engine interval cursor.
#include "aggregation_reader.h"

#include <sd.h>

#include "column_window_reader.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

// The error code is fetched while the exception is being built, so call this straight after the
// failed engine call, before another one can replace the code.
[[noreturn]] void searchError(const char* call) {
    throw QuorDbException(ErrorId::DB_DATABASE_SEARCH_ERROR, sd_get_err(), call);
}

// Writes the entry of statistic t from element 0 of s; an empty entry when the kind has no value
// in an aggregation record or the part of s it needs is absent.
void addStatisticEntry(RecordBuilder& builder, uint16_t index, int32_t t, uint64_t ts, const sdstat_t& s) {
    auto kind = static_cast<uint16_t>(t);
    // QuartMin stands for the whole quartile group: one entry of five doubles, 40 bytes, in the
    // order minimum, first, second and third quartile, maximum.
    if (t == static_cast<int32_t>(AggregationStatType::QuartMin)) {
        if (s.ex1 == nullptr) return builder.addEmptyEntry(index, kind);
        const tsf_rts_ex1_t& e = s.ex1[0];
        const double quartiles[5] = {e.quart_min, e.quart_1, e.quart_2, e.quart_3, e.quart_max};
        return builder.addEntry(index, kind, ts, quartiles, sizeof quartiles);
    }
    // Kinds outside this list, such as 1, 2 and 24, get an empty entry even if s holds a value for
    // them, so a requested kind still shows up in the record.
    bool valued = t == 3 || (t >= 4 && t <= 16) || t == 17 || t == 23 || (t >= 25 && t <= 29);
    const void* p = valued ? getAggregationStatDataPointer(static_cast<AggregationStatType>(t), 0, s) : nullptr;
    if (p == nullptr) return builder.addEmptyEntry(index, kind);
    // Kind 3 is the count and takes 4 bytes; the other kinds that get here are 8-byte doubles.
    builder.addEntry(index, kind, ts, p, t == 3 ? 4 : 8);
}

}  // namespace

AggregationReader::AggregationReader(sdtsdb_t* db, std::vector<Column> columns, time::QuorTime start,
                                     time::QuorTime end, int64_t interval, const AggregationOptions& options)
    : db_(db),
      columns_(std::move(columns)),
      start_(start),
      end_(end),
      interval_(interval),
      statistics_(options.statistics),
      values_(columns_.size(), sdtscurval_t{}) {
    // The destructor does not run when a constructor throws. Nothing leaks even so, because
    // prepare() throws only while cursor_ is null.
    prepare();
}

AggregationReader::~AggregationReader() {
    if (cursor_ != nullptr) sdts_close_cur(cursor_);
}

void AggregationReader::prepare() {
    // A second preparation starts over instead of leaving the first cursor open.
    if (cursor_ != nullptr) sdts_close_cur(cursor_);
    cursor_ = nullptr;
    columnIds_.clear();
    for (const Column& c : columns_) columnIds_.push_back(c.columnId());
    size_t withSets = std::min(columns_.size(), statistics_.size());
    // One slot per column for its value, plus one per requested statistic. Three columns with sets
    // of 2 and 1 statistics need 3 + 2 + 1 = 6.
    uint64_t slots = columns_.size();
    for (size_t i = 0; i < withSets; i++) slots += statistics_[i].count();
    // data_count is 16 bits: a record of more entries would describe itself wrongly.
    if (slots > MAX_RECORD_ENTRIES)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record entries", slots);
    slots_ = static_cast<uint32_t>(slots);

    options_.clear();
    for (size_t i = 0; i < withSets; i++) {
        const AggregationStatTypeBitSet& set = statistics_[i];
        int32_t mask = 0;
        if ((set & AggregationStatTypeBitSet::BASIC_ALL).any()) mask |= 0x1;
        if ((set & AggregationStatTypeBitSet::EX1_ALL).any()) mask |= 0x2;
        if ((set & AggregationStatTypeBitSet::EX2_ALL).any()) mask |= 0x4;
        // The mask joins the groups a set touches: one basic and one EX2 kind give 0x1 | 0x4 =
        // 0x5. A set that touches none adds no cursor option, though its slots stay counted.
        if (mask == 0) continue;
        sdtscuropt_t o{};
        sdts_set_curex_opt(&o, SDTS_OPT_STAT, columnIds_[i], mask, nullptr, 0, 0);
        options_.push_back(o);
    }
    auto start = static_cast<uint64_t>(start_.nanoseconds());
    auto end = static_cast<uint64_t>(end_.nanoseconds());
    auto interval = static_cast<uint64_t>(interval_);
    writeLog(Level::DEBUG, "sdts_open_curex(): %lu ~ %lu (%lu)", static_cast<unsigned long>(start),
             static_cast<unsigned long>(end), static_cast<unsigned long>(interval));
    writeLog(Level::DEBUG, "sdts_open_curex(): curopts.size=%d", static_cast<int>(options_.size()));
    uint32_t flags = options_.empty() ? SDTS_CUR_INTVSTART : SDTS_CUR_INTVSTART | SDTS_CUR_STAT;
    // The engine's end is inclusive while end_ is exclusive, hence end - 1: a range from 0 to 1000
    // is opened as 0 to 999. The log line above shows the exclusive end.
    cursor_ = sdts_open_curex(db_, columnIds_.data(), static_cast<int32_t>(columnIds_.size()), start, end - 1,
                              interval, flags, options_.empty() ? nullptr : options_.data(),
                              static_cast<int32_t>(options_.size()));
    if (cursor_ == nullptr) searchError("sdts_open_curex()");
}

bool AggregationReader::read(MultiColumnData& data, time::QuorTime) {
    int r = sdts_fetch_cur(cursor_);
    // At the end of the range data is left untouched, so it still holds the previous interval's
    // record.
    if (r == 0) return false;
    if (r < 0) searchError("sdts_fetch_cur()");
    uint64_t ts = 0;
    // values_ has one element per column, in the order of columnIds_, so index i means the same
    // column here and in writeAggregationResult().
    if (sdts_get_cur_aggr(cursor_, &ts, values_.data(), static_cast<int32_t>(values_.size())) != 0)
        searchError("sdts_get_cur_aggr()");
    writeAggregationResult(ts, data);
    return true;
}

void AggregationReader::writeAggregationResult(uint64_t timestamp, MultiColumnData& data) {
    data.buffer.clear();
    data.valueCount = 0;
    data.valueBytes = 0;
    data.statisticsRecord = nullptr;
    data.isContinued = false;
    writeLog(Level::DEBUG, "writeAggregationResult(): capacity=%lu",
             static_cast<unsigned long>(data.buffer.capacity()));
    RecordBuilder builder(data, slots_);
    // Values and statistics share this one raw record. The entry kind tells them apart: 0 for the
    // value, t for a statistic.
    builder.startRecord(RECORD_TYPE_RAW, timestamp);
    for (size_t i = 0; i < columns_.size(); i++) {
        const sdtscurval_t& v = values_[i];
        auto index = static_cast<uint16_t>(i);
        // A column without a value gets a single empty entry and none for its statistics, so a
        // record may hold fewer entries than slots_.
        if (v.count == SDTS_IV_NONE) {
            builder.addEmptyEntry(index, 0);
        } else if (v.count == SDTS_IV_VALUE) {
            // A null value or a length that is not positive becomes length 0; the entry is still
            // written with its timestamp.
            uint32_t len = v.value != nullptr && v.len > 0 ? static_cast<uint32_t>(v.len) : 0;
            builder.addEntry(index, 0, v.ts, v.value, len);
            if (v.stat == nullptr || i >= statistics_.size()) continue;
            for (int32_t t = 1; t <= AGGREGATION_STAT_TYPE_COUNT; t++)
                if (statistics_[i].contains(static_cast<AggregationStatType>(t)))
                    addStatisticEntry(builder, index, t, v.ts, *v.stat);
        }
        // -1 (nothing of the column in this block) and a carried value give no entry.
    }
    // The record is written even when no entry holds data: one read is one interval.
    builder.keepRecord();
    builder.finishRecord();
    data.size = data.buffer.size();
}

}  // namespace quor::core::db
