// The window reader over an engine cursor, and the statistic accessor shared with the
// aggregation reader.
//
// One read delivers the records of one window:
//
//   no cursor --first read past start [prepare]--> open
//   open --fetch 1 [read]--> building --window change / buffer limit--> pending
//   building --fetch 0--> open (nothing pending; a later limit extends the cursor)
//   pending --next read--> building (the fetched record first)
#include "column_window_reader.h"

#include <sd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "file_type_helper.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

const ColumnDataSpec ColumnDataSpec::DEFAULT{true, AggregationStatTypeBitSet()};

namespace {

// Statistics mask bits of a cursor option.
constexpr int32_t STAT_MASK_BASIC = 0x1;
constexpr int32_t STAT_MASK_EX1 = 0x2;
constexpr int32_t STAT_MASK_EX2 = 0x4;
constexpr int32_t STAT_MASK_OLDER = 0x1000;
constexpr int32_t STAT_MASK_NEWER = 0x2000;
constexpr int32_t STAT_MASK_ONLY = 0x8000;

constexpr uint32_t READER_FLAGS = SDTS_CUR_PERSDAT | SDTS_CUR_MEMDAT | SDTS_CUR_INTVSTART;
// Block sizes (cursor entries) a window reader's extension stride aims between: a block of
// 24-byte entries and their values that stays within a second-level cache.
constexpr int32_t BLOCK_ENTRIES_LOW = 4096;
constexpr int32_t BLOCK_ENTRIES_HIGH = 32768;
// Windows per extension at the start, before a block size was seen.
constexpr uint64_t FIRST_STRIDE_WINDOWS = 16;
constexpr uint64_t MAX_STRIDE = uint64_t{1} << 62;
constexpr int64_t DEFAULT_INTERVAL = 1'000'000'000;

// The doubles of the basic record, kinds 4..16 in order.
constexpr double tsf_rts_basic_t::*BASIC_DOUBLES[] = {
    &tsf_rts_basic_t::sum,   &tsf_rts_basic_t::sumsq, &tsf_rts_basic_t::sumsqd, &tsf_rts_basic_t::min,
    &tsf_rts_basic_t::max,   &tsf_rts_basic_t::range, &tsf_rts_basic_t::mean,   &tsf_rts_basic_t::var,
    &tsf_rts_basic_t::stdev, &tsf_rts_basic_t::uvar,  &tsf_rts_basic_t::ustdev, &tsf_rts_basic_t::stder,
    &tsf_rts_basic_t::cv,
};
// Kinds 17..23.
constexpr double tsf_rts_ex1_t::*EX1_DOUBLES[] = {
    &tsf_rts_ex1_t::median, &tsf_rts_ex1_t::quart_min, &tsf_rts_ex1_t::quart_1, &tsf_rts_ex1_t::quart_2,
    &tsf_rts_ex1_t::quart_3, &tsf_rts_ex1_t::quart_max, &tsf_rts_ex1_t::mode,
};
// Kinds 25..29.
constexpr double tsf_rts_ex2_t::*EX2_DOUBLES[] = {
    &tsf_rts_ex2_t::mdev, &tsf_rts_ex2_t::hmean, &tsf_rts_ex2_t::gmean, &tsf_rts_ex2_t::kurt,
    &tsf_rts_ex2_t::skew,
};

bool isNumeric(DataType type) {
    auto code = static_cast<int32_t>(type);
    return code >= static_cast<int32_t>(DataType::Int8) && code <= static_cast<int32_t>(DataType::Double);
}

bool intersects(const AggregationStatTypeBitSet& a, const AggregationStatTypeBitSet& b) {
    return (a & b).any();
}

int32_t numericMask(const AggregationStatTypeBitSet& wanted) {
    int32_t mask = 0;
    if (intersects(wanted, AggregationStatTypeBitSet::BASIC_ALL)) mask |= STAT_MASK_BASIC;
    if (intersects(wanted, AggregationStatTypeBitSet::EX1_ALL)) mask |= STAT_MASK_EX1;
    if (intersects(wanted, AggregationStatTypeBitSet::EX2_ALL)) mask |= STAT_MASK_EX2;
    return mask;
}

[[noreturn]] void searchError(const char* call) {
    throw QuorDbException(ErrorId::DB_DATABASE_SEARCH_ERROR, sd_get_err(), call);
}

uint32_t statElementSize(int32_t kind) {
    return kind == static_cast<int32_t>(AggregationStatType::Count) ||
                   kind == static_cast<int32_t>(AggregationStatType::Mcnt)
               ? 4
               : 8;
}

}  // namespace

const void* getAggregationStatDataPointer(AggregationStatType type, uint32_t k, const sdstat_t& s) {
    auto t = static_cast<int32_t>(type);
    if (t == 1) return s.older != nullptr ? s.older->val : nullptr;
    if (t == 2) return s.newer != nullptr ? s.newer->val : nullptr;
    // The per-element arrays hold max(elements, 1) records; an index past them has no value.
    if (k >= static_cast<uint32_t>(s.elements > 1 ? s.elements : 1)) return nullptr;
    if (t == 3) return s.basic != nullptr ? &s.basic[k].count : nullptr;
    if (t >= 4 && t <= 16) return s.basic != nullptr ? &(s.basic[k].*BASIC_DOUBLES[t - 4]) : nullptr;
    if (t >= 17 && t <= 23) return s.ex1 != nullptr ? &(s.ex1[k].*EX1_DOUBLES[t - 17]) : nullptr;
    if (t == 24) return s.ex1 != nullptr ? &s.ex1[k].mcnt : nullptr;
    if (t >= 25 && t <= 29) return s.ex2 != nullptr ? &(s.ex2[k].*EX2_DOUBLES[t - 25]) : nullptr;
    return nullptr;
}

sdtscur_t* openCurEx(sdtsdb_t* db, const std::vector<int32_t>& columnIds, uint64_t start, uint64_t end,
                     uint64_t interval, uint32_t flags, std::vector<sdtscuropt_t>& options) {
    auto count = static_cast<int32_t>(columnIds.size());
    auto optionCount = static_cast<int32_t>(options.size());
    writeLog(Level::DEBUG, std::function<std::string()>([&] {
                 char head[64];
                 std::snprintf(head, sizeof head, "sdts_open_curex(db=%p, cids=[", static_cast<void*>(db));
                 std::string text = head;
                 for (int32_t id : columnIds) text += std::to_string(id) + ", ";
                 char tail[200];
                 std::snprintf(tail, sizeof tail,
                               "], ccc=%d, st=%lu, et=%lu, iv=%lu, opt=%d, cops={...}, copcnt=%d", count,
                               static_cast<unsigned long>(start), static_cast<unsigned long>(end - 1),
                               static_cast<unsigned long>(interval), static_cast<int>(flags), optionCount);
                 return text + tail;
             }));
    return sdts_open_curex(db, columnIds.data(), count, start, end - 1, interval, flags,
                           options.empty() ? nullptr : options.data(), optionCount);
}

ColumnWindowReader::ColumnWindowReader(sdtsdb_t* db, std::vector<Column> columns, time::QuorTime start,
                                       const ColumnWindowOptions& options, uint64_t bufferLimit)
    : db_(db),
      columns_(std::move(columns)),
      start_(start),
      interval_(DEFAULT_INTERVAL),
      window_(options.searchWindow),
      wanted_(options.columnSpecs),
      values_(columns_.size(), sdtscurval_t{}),
      bufferLimit_(bufferLimit) {
    wanted_.resize(columns_.size(), ColumnDataSpec::DEFAULT);
    rawOnly_ = true;
    for (size_t i = 0; i < columns_.size(); i++) {
        ColumnPlan p;
        p.raw = wanted_[i].raw;
        p.file = columns_[i].info().dataType == DataType::File;
        for (int32_t t = 1; t <= AGGREGATION_STAT_TYPE_COUNT; t++)
            if (wanted_[i].statistics.contains(static_cast<AggregationStatType>(t)))
                p.statistics.push_back(static_cast<uint16_t>(t));
        rawOnly_ = rawOnly_ && p.raw && !p.file && p.statistics.empty();
        plan_.push_back(std::move(p));
    }
    rawEntries_.resize(columns_.size());
}

ColumnWindowReader::~ColumnWindowReader() {
    if (cursor_ != nullptr) sdts_close_cur(cursor_);
}

void ColumnWindowReader::prepare() {
    // A second preparation starts over instead of leaving the first cursor open.
    if (cursor_ != nullptr) sdts_close_cur(cursor_);
    cursor_ = nullptr;
    pending_ = false;
    columnIds_.clear();
    for (const Column& c : columns_) columnIds_.push_back(c.columnId());

    uint64_t slots = 0;
    for (const ColumnDataSpec& want : wanted_) slots += (want.raw ? 1 : 0) + want.statistics.count();
    // data_count is 16 bits: a record of more entries would describe itself wrongly.
    if (slots > MAX_RECORD_ENTRIES)
        throw QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, "record entries", slots);
    slots_ = slots;

    options_.clear();
    for (size_t i = 0; i < columns_.size(); i++) {
        const ColumnDataSpec& want = wanted_[i];
        int32_t mask = 0;
        if (!want.raw) mask |= STAT_MASK_ONLY;
        // The first column always asks for its newest value.
        if (want.statistics.contains(AggregationStatType::Newer) || i == 0) mask |= STAT_MASK_NEWER;
        if (want.statistics.contains(AggregationStatType::Older)) mask |= STAT_MASK_OLDER;
        if (isNumeric(columns_[i].info().dataType)) mask |= numericMask(want.statistics);
        if (mask == 0) continue;
        sdtscuropt_t o{};
        sdts_set_curex_opt(&o, SDTS_OPT_STAT, columnIds_[i], mask, nullptr, 0, 0);
        options_.push_back(o);
    }
    uint32_t flags = READER_FLAGS;
    if (!options_.empty()) flags |= SDTS_CUR_STAT;
    if (const auto* tumbling = std::get_if<TumblingWindow>(&window_)) {
        interval_ = tumbling->length.count();
        flags |= SDTS_CUR_TUMBLE;
    } else if (const auto* change = std::get_if<ValueChangeWindow>(&window_)) {
        interval_ = 0;
        sdtscuropt_t o{};
        sdts_set_curex_opt(&o, SDTS_OPT_VCHG, change->column.columnId(), 0, nullptr,
                           static_cast<uint64_t>(change->maxLength.count()), 0);
        options_.push_back(o);
        flags |= SDTS_CUR_VCHG;
    } else {
        // An interval cursor repeats a column's last value in intervals without samples; as raw
        // records those would be the same sample delivered again.
        interval_ = DEFAULT_INTERVAL;
        flags |= SDTS_CUR_NOCARRY;
        // Its ends are exclusive, so that a later limit goes on at the first nanosecond after
        // the last interval: an extension takes the previous end as its begin, and with an
        // inclusive end the sample at an interval's last nanosecond was read again.
        flags |= SDTS_CUR_EXTEND;
    }
    flags_ = flags;
    if (!strideFixed_) {
        // Value-change windows are not strided: the engine refuses an extension that ends
        // before a maximum-length window could close with no change in it.
        uint64_t window = 0;
        if (const auto* tumbling = std::get_if<TumblingWindow>(&window_))
            window = static_cast<uint64_t>(tumbling->length.count());
        minStride_ = window;
        stride_ = window == 0 ? 0 : window > MAX_STRIDE / FIRST_STRIDE_WINDOWS ? MAX_STRIDE : window * FIRST_STRIDE_WINDOWS;
    }
    // openCurEx hands the engine end - 1; an interval cursor's end is the exclusive readEnd().
    uint64_t end = intervalMode() ? readEnd() + 1 : readEnd();
    auto first = static_cast<uint64_t>(start_.nanoseconds());
    if (!intervalMode() && stride_ != 0 && end > first && end - first > stride_) end = first + stride_;
    cursor_ = openCurEx(db_, columnIds_, static_cast<uint64_t>(start_.nanoseconds()), end,
                        static_cast<uint64_t>(interval_), flags, options_);
    if (cursor_ == nullptr) searchError("sdts_open_curex()");
}

time::QuorTime ColumnWindowReader::lookedUntil() const {
    if (cursor_ == nullptr) return start_;
    // An end of 0 is an open one.
    if (cursor_->et == 0 || cursor_->et >= static_cast<uint64_t>(INT64_MAX)) return time::QuorTime(INT64_MAX);
    return time::QuorTime(static_cast<int64_t>(cursor_->et) + 1);
}

uint64_t ColumnWindowReader::readEnd() const {
    auto end = static_cast<uint64_t>(end_.nanoseconds());
    if (!intervalMode()) return end;
    auto start = static_cast<uint64_t>(start_.nanoseconds());
    auto step = static_cast<uint64_t>(interval_);
    return end <= start ? start : start + (end - start) / step * step;
}

int ColumnWindowReader::fetch() {
    if (intervalMode()) {
        // An interval cursor extends to an exclusive end, and only when the limit has moved on.
        int r = sdts_fetch_curex(cursor_, readEnd() > cursor_->et ? readEnd() : 0);
        if (r < 0) searchError("sdts_fetch_cur()");
        return r;
    }
    const uint64_t end = readEnd() - 1;
    for (;;) {
        const uint64_t at = cursor_->et;
        uint64_t to = end;
        if (stride_ != 0 && at < end && end - at > stride_) to = at + stride_;
        int r = sdts_fetch_curex(cursor_, to);
        if (r < 0) searchError("sdts_fetch_cur()");
        if (cursor_->et != at) adaptStride(cursor_->et - at, to != end);
        if (r != 0 || to == end) return r;
        // Nothing up to the step: on towards the limit. A cursor that did not move (less than
        // a window beyond its end) is taken straight to the limit.
        if (cursor_->et == at) {
            r = sdts_fetch_curex(cursor_, end);
            if (r < 0) searchError("sdts_fetch_cur()");
            return r;
        }
    }
}

void ColumnWindowReader::adaptStride(uint64_t extended, bool bounded) {
    if (strideFixed_ || stride_ == 0) return;
    // Only an extension the stride bounded tells that a longer one would have fitted; one the
    // limit ended says nothing about the stride.
    if (cursor_->nbulk > BLOCK_ENTRIES_HIGH)
        stride_ = std::max(minStride_, std::min(stride_, extended) / 2);
    else if (bounded && cursor_->nbulk < BLOCK_ENTRIES_LOW && stride_ < MAX_STRIDE)
        stride_ *= 2;
}

void ColumnWindowReader::readValues() {
    auto n = static_cast<int32_t>(values_.size());
    uint64_t ts = 0;
    int r = intervalMode() ? sdts_get_cur_aggr(cursor_, &ts, values_.data(), n)
                           : sdts_get_cur_val(cursor_, values_.data(), n);
    if (r != 0) searchError("sdts_get_cur_aggr()");
}

bool ColumnWindowReader::read(MultiColumnData& data, time::QuorTime limit) {
    if (time::QuorTime::now() < start_ || !(limit > start_)) return false;
    if (!pending_) {
        if (end_ < limit) end_ = limit;
        if (cursor_ == nullptr) {
            // Without a window nothing can be read before the first interval is complete.
            if (intervalMode() && readEnd() <= static_cast<uint64_t>(start_.nanoseconds())) return false;
            prepare();
        }
        if (fetch() == 0) {
            pending_ = false;
            return false;
        }
        windowNumber_ = intervalMode() ? windowNumber_ + 1 : cursor_->win_no;
    }

    resetMultiColumnData(data);
    if (intervalMode()) {
        data.timeRangeBegin = time::QuorTime(static_cast<int64_t>(cursor_->ts));
        data.timeRangeEnd = time::QuorTime(static_cast<int64_t>(cursor_->ts + interval_ - 1));
    } else {
        data.timeRangeBegin = time::QuorTime(static_cast<int64_t>(cursor_->win_st));
        data.timeRangeEnd = time::QuorTime(static_cast<int64_t>(cursor_->win_et));
    }
    data.windowId = windowNumber_;

    bool anyStatistics = false;
    for (const ColumnDataSpec& want : wanted_) anyStatistics = anyStatistics || want.statistics.any();

    RecordBuilder builder(data, static_cast<uint32_t>(slots_));
    uint64_t valueCount = 0;
    uint64_t valueBytes = 0;
    for (;;) {
        readValues();
        if (intervalMode()) {
            // One interval record carries both the interval's values and its statistics: the
            // raw record is labelled by the interval's start, the statistics by its end.
            addRawRecord(builder, cursor_->ts, valueCount, valueBytes);
            if (anyStatistics && (cursor_->stat & SDTS_ST_EMPTY) == 0) {
                builder.startRecord(RECORD_TYPE_STATISTICS, cursor_->ts + interval_ - 1);
                insertStatisticsRecord(builder, valueCount, valueBytes);
                builder.finishRecord();
            }
        } else if (cursor_->rflg == SDTS_REC_DATA) {
            addRawRecord(builder, cursor_->ts, valueCount, valueBytes);
        } else if (cursor_->rflg == SDTS_REC_STAT) {
            builder.startRecord(RECORD_TYPE_STATISTICS, cursor_->win_et);
            insertStatisticsRecord(builder, valueCount, valueBytes);
            builder.finishRecord();
        } else {
            writeLog(Level::WARNING, "unknown data type fetch cursor rflg:'%c'", static_cast<char>(cursor_->rflg));
        }

        if (fetch() == 0) {
            pending_ = false;
            break;
        }
        uint64_t next = intervalMode() ? windowNumber_ + 1 : cursor_->win_no;
        if (next != windowNumber_) {
            windowNumber_ = next;
            pending_ = true;
            break;
        }
        if (bufferLimit_ != 0 && bufferLimit_ < data.buffer.size()) {
            pending_ = true;
            data.isContinued = true;
            break;
        }
    }
    data.size = data.buffer.size();
    data.statisticsRecord =
        builder.statisticsOffset() >= 0 ? data.buffer.data() + builder.statisticsOffset() : nullptr;
    data.valueCount = valueCount;
    data.valueBytes = valueBytes;
    return true;
}

void ColumnWindowReader::addRawRecord(RecordBuilder& builder, uint64_t timestamp, uint64_t& valueCount,
                                      uint64_t& valueBytes) {
    if (!rawOnly_ || generalPath_) {
        builder.startRecord(RECORD_TYPE_RAW, timestamp);
        insertRawDataRecord(builder, valueCount, valueBytes);
        builder.finishRecord();
        return;
    }
    // The counters follow the entry-by-entry path: a zero-length value counts, and they grow
    // even when the record is then dropped.
    for (size_t i = 0; i < values_.size(); i++) {
        const sdtscurval_t& v = values_[i];
        RecordBuilder::RawEntry& e = rawEntries_[i];
        if (v.count != 0 && v.count != -1) {
            uint32_t len = v.value != nullptr && v.len > 0 ? static_cast<uint32_t>(v.len) : 0;
            e = {v.ts, v.value, len};
            valueCount++;
            valueBytes += len;
        } else {
            e = {0, nullptr, 0};
        }
    }
    builder.addRawRecord(timestamp, rawEntries_.data(), static_cast<uint32_t>(rawEntries_.size()));
}

void ColumnWindowReader::insertRawDataRecord(RecordBuilder& builder, uint64_t& valueCount,
                                             uint64_t& valueBytes) {
    for (size_t i = 0; i < columns_.size(); i++) {
        const ColumnPlan& plan = plan_[i];
        const sdtscurval_t& v = values_[i];
        auto index = static_cast<uint16_t>(i);
        if (plan.raw) {
            if (v.count != 0 && v.count != -1) {
                uint32_t len = v.value != nullptr && v.len > 0 ? static_cast<uint32_t>(v.len) : 0;
                builder.addEntry(index, 0, v.ts, v.value, len);
                valueCount++;
                if (plan.file) {
                    try {
                        valueBytes += FileTypeData::fromSerialized(v.value, len).size;
                    } catch (const std::exception& e) {
                        writeLog(Level::ERROR, e);
                    }
                } else {
                    valueBytes += len;
                }
            } else {
                builder.addEmptyEntry(index, 0);
            }
        }
        for (uint16_t t : plan.statistics) builder.addEmptyEntry(index, t);
    }
}

void ColumnWindowReader::insertStatisticsRecord(RecordBuilder& builder, uint64_t& valueCount,
                                                uint64_t& valueBytes) {
    for (size_t i = 0; i < columns_.size(); i++) {
        const ColumnPlan& plan = plan_[i];
        const sdtscurval_t& v = values_[i];
        auto index = static_cast<uint16_t>(i);
        if (plan.raw) builder.addEmptyEntry(index, 0);
        for (uint16_t t : plan.statistics) {
            auto kind = static_cast<AggregationStatType>(t);
            valueCount++;
            const sdstat_t* s = v.stat;
            if (s == nullptr || getAggregationStatDataPointer(kind, 0, *s) == nullptr) {
                builder.addEmptyEntry(index, static_cast<uint16_t>(t));
                continue;
            }
            if (t == 1 || t == 2) {
                const sdstatval_t* sv = t == 1 ? s->older : s->newer;
                uint32_t len = sv->len > 0 ? static_cast<uint32_t>(sv->len) : 0;
                builder.addEntry(index, static_cast<uint16_t>(t), v.ts, sv->val, len);
                valueBytes += len;
                continue;
            }
            uint32_t n = s->elements > 1 ? static_cast<uint32_t>(s->elements) : 1;
            uint32_t element = statElementSize(t);
            uint8_t* out = builder.addEntryData(index, static_cast<uint16_t>(t), v.ts, n * element);
            for (uint32_t k = 0; k < n; k++) {
                const void* p = getAggregationStatDataPointer(kind, k, *s);
                if (p != nullptr)
                    std::memcpy(out + k * element, p, element);
                else
                    std::memset(out + k * element, 0, element);
            }
            valueBytes += static_cast<uint64_t>(n) * element;
        }
    }
}

}  // namespace quor::core::db
