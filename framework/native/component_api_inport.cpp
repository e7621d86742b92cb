// The native interface's in-port side: column lists, continuous and time-range readers, last
// values, engine windows on in-columns, and the decoders of componentstatus and file values.
// Every function keeps its failure as the calling thread's last API error (component_api.h),
// or only logs it where a reader must not disturb a component's loop, and lets no exception out.
#include <sdts_win.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "component_api.h"
#include "component_in_port.h"
#include "component_instance_c.h"
#include "database_corvanta.h"
#include "file_type_helper.h"
#include "flowlink.h"
#include "in_port_reader.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_status.h"
#include "quorframework.h"
#include "read_marks.h"
#include "read_positions.h"
#include "repeated_line.h"
#include "target_pattern.h"

static_assert(std::is_same_v<quor_dbwindow_callback_t, sdtswincb_t>,
              "components pass the engine's window callback through unchanged");

using namespace quor::core;
using fw::ComponentInstanceC;
using time::QuorTime;

// A reader handle is a pointer to the reader's self field, so that QUOR_CONTINUOUS_READER*
// leads back to the whole reader without a cast.
struct quor_QUOR_CONTINUOUS_READER {
    QUOR_CONTINUOUS_READER self = this;
    std::unique_ptr<fw::InPortReader> reader;
    fw::InPortReaderData output;
    QUOR_COLUMN_READ_RESULT result{};
    ComponentInstanceC* instance = nullptr;
    uint8_t port = 0;
    QuorTime restUntil;  // the limit of the rest read at a stop; 0 before the first, -1 after its last
    // Each column's end at the stop, by engine column id: its newest value when the rest read
    // began (a column stores in time order: it holds everything stamped up to there), or what its
    // source confirmed when that is later. A column is read to its own end, never cut at another's:
    // one lagging or quiet costs only itself, and what it stores later stamped past its end is
    // its own position's, saved for the next run.
    std::unordered_map<int32_t, QuorTime> restEnds;
    // The end of a column holding no value (it stored nothing in this run, or only before a
    // restart): delivered as far as the reader read before the rest read began.
    QuorTime restEndOfNone;
    QuorTime restEnd;  // the latest of them: no block of the rest read ends later or holds a later record
    std::vector<int64_t> restEndByPlace;  // restEnds by the reader's places, for the block in hand
    // How far each column was delivered (quor_continuous_reader_mark).
    fw::ReadMarks marks;
    // The reader's count of values passed over as quor_continuous_reader_values_passed last
    // told it: what the reader counts later is the run's end record's to tell.
    mutable uint64_t passedTold = 0;
};

struct quor_QUOR_TIMERANGE_READER {
    QUOR_TIMERANGE_READER self = this;
    std::unique_ptr<db::MultiColumnReader> reader;
    db::MultiColumnData output;
    QUOR_COLUMN_READ_RESULT result{};
    ComponentInstanceC* instance = nullptr;
    QuorTime position;
    QuorTime end;
    QUOR_INCOLUMN_LIST list{};
    // When all of in-port 1 is read: the entries and their texts copied, so that a rebuild of
    // the instance's list while the reader lives leaves them valid.
    std::vector<QUOR_INCOLUMN> entries;
    std::deque<std::string> texts;

    const char* keep(const char* text) { return text == nullptr ? nullptr : texts.emplace_back(text).c_str(); }
};

namespace {

// The longest the rest read at a stop waits for sources stopping with the reader's instance: well
// inside the core's 10-s wait for each instance.
constexpr std::chrono::milliseconds SOURCES_STOP_WAIT{5000};
constexpr std::chrono::milliseconds SOURCES_STOP_POLL{10};

// Readers start with this much buffer and grow it as the database layer needs.
constexpr uint64_t READER_BUFFER_BYTES = 4096;
// The pause of an empty continuous read: at most two empty reads per second.
constexpr std::chrono::milliseconds EMPTY_READ_PAUSE{500};

QuorTime timeOf(quor_time_t ts) { return QuorTime(static_cast<int64_t>(ts)); }
quor_time_t timeOf(QuorTime t) { return static_cast<quor_time_t>(t.nanoseconds()); }

db::Column columnOf(const QUOR_INCOLUMN& column) { return db::Column(static_cast<db::ColumnInfo*>(column.column)); }
fw::ComponentInPort& inPortOf(const QUOR_INCOLUMN& column) { return *static_cast<fw::ComponentInPort*>(column.inport); }

void fillResult(QUOR_COLUMN_READ_RESULT& result, const db::MultiColumnData& data) {
    result.timerange_begin = timeOf(data.timeRangeBegin);
    result.timerange_end = timeOf(data.timeRangeEnd);
    result.window_id = data.windowId;
    result.buffer = reinterpret_cast<const char*>(data.buffer.data());
    result.buffer_size = static_cast<size_t>(data.size);
}

// The instance whose flowlink into the in-column's port comes from the in-column's source, if
// it still exists.
std::shared_ptr<fw::ComponentInstance> sourceInstanceOf(const QUOR_INCOLUMN* column) {
    if (column == nullptr || column->inport == nullptr || column->source_component == nullptr) return nullptr;
    return fw::findSourceInstance(inPortOf(*column), column->source_component);
}

char* copyText(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

QUOR_COMP_STATUS* makeCompStatus(const QUOR_INCOLUMN* column, const fw::QuorStatusImpl& decoded) {
    auto* status = static_cast<QUOR_COMP_STATUS*>(std::calloc(1, sizeof(QUOR_COMP_STATUS)));
    if (status == nullptr) throw std::bad_alloc();
    // Freed again as a whole should a later allocation fail.
    std::unique_ptr<QUOR_COMP_STATUS, void (*)(QUOR_COMP_STATUS*)> owned(status, QUOR_COMP_STATUS_RELEASE);
    status->status = copyText(fw::toString(static_cast<fw::InstanceStatus>(decoded.instanceStatus)));

    std::shared_ptr<fw::ComponentInstance> source = sourceInstanceOf(column);
    if (!source || decoded.errors.empty()) return owned.release();
    status->errors =
        static_cast<QUOR_COMP_STATUS_ERROR*>(std::calloc(decoded.errors.size(), sizeof(QUOR_COMP_STATUS_ERROR)));
    if (status->errors == nullptr) throw std::bad_alloc();
    for (const fw::QuorError& error : decoded.errors) {
        QUOR_COMP_STATUS_ERROR& out = status->errors[status->error_count++];
        out.name = fw::errorTypeName(*source, error.index);
        // The record has seven slots; a scripted component may have written more parameters.
        for (const fw::QuorErrorParameter& p : error.parameters) {
            if (out.param_count == 7) break;
            QUOR_ERROR_PARAM& slot = out.params[out.param_count];
            switch (p.type) {
            case fw::QuorErrorParameter::Int: slot.type = _QUOR_ERROR_PARAM_TYPE_I64; slot.i64 = p.value.i; break;
            case fw::QuorErrorParameter::UInt: slot.type = _QUOR_ERROR_PARAM_TYPE_U64; slot.u64 = p.value.u; break;
            case fw::QuorErrorParameter::Double: slot.type = _QUOR_ERROR_PARAM_TYPE_DBL; slot.dbl = p.value.d; break;
            case fw::QuorErrorParameter::Text:
                slot.type = _QUOR_ERROR_PARAM_TYPE_STR;
                slot.str = copyText(p.text);
                break;
            default: continue;  // nothing a component could read
            }
            out.param_count++;
        }
    }
    return owned.release();
}

// A stored file reference comes from a stored value: it is opened only through the calling
// thread's instance's file store, which refuses anything outside the file-type data directory.
int openStoredFile(const char* path) {
    std::shared_ptr<fw::ComponentInstance> instance = fw::CURRENT_COMPONENT.lock();
    if (path == nullptr) throw QuorSysException(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EINVAL, "");
    if (!instance) throw QuorSysException(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES, path);
    return instance->getDatabase()->fileStore().openStoredFile(path);
}

// A refused open of a stored file, kept as the API error and logged through the calling
// instance's counter of repeated lines, one for each kind of refusal: a reader waiting for a
// store that is away tries the same file again and again (the file emitter once a second), and
// the log hears of it once, then once an interval with a count, and at the run's end.
void logStoredFileRefusal(const QuorException& e) noexcept {
    fw::keepApiError(e);
    try {
        std::shared_ptr<fw::ComponentInstance> instance = fw::CURRENT_COMPONENT.lock();
        char head[64];
        std::snprintf(head, sizeof head, "[0x%08x,%d,%d] ", e.getCode(), e.getSysErrno(), e.getDbErrno());
        std::string text = std::string(head) + e.what();
        for (const auto& arg : e.getArgs()) text += ":" + arg;
        if (!instance) {
            writeLog(Level::ERROR, "%s", text.c_str());
            return;
        }
        const std::string key = std::string("quor_stored_file_open ") + head;
        const RepeatedLineTurn turn = instance->repeatedLine(key).occur();
        if (turn.write) instance->writeRepeatedLine(key, Level::ERROR, text, turn);
    } catch (...) {
        // Logging needs memory; without it the line is lost, never the API error.
    }
}

// Reads exactly size bytes of a stored file into a new NUL-terminated block.
char* loadStoredFile(const QUOR_FILE_INFO& info) {
    if (info.file_size >= SIZE_MAX) throw std::bad_alloc();
    int fd = openStoredFile(info.file_path);
    std::unique_ptr<char, decltype(&std::free)> content(static_cast<char*>(std::malloc(info.file_size + 1)),
                                                        &std::free);
    if (!content) {
        ::close(fd);
        throw std::bad_alloc();
    }
    uint64_t done = 0;
    while (done < info.file_size) {
        ssize_t n = ::read(fd, content.get() + done, info.file_size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (done < info.file_size) throw std::runtime_error("stored file shorter than its reference: " + std::string(info.file_path));
    content.get()[info.file_size] = '\0';
    return content.release();
}

// Until the port's sources that were asked to stop have ended (their last values stored), or
// the wait is over.
void waitForStoppingSources(const fw::ComponentInPort& port) {
    const auto deadline = std::chrono::steady_clock::now() + SOURCES_STOP_WAIT;
    for (const auto& flowlink : port.getFlowlinks()) {
        std::shared_ptr<fw::ComponentInstance> source = flowlink->getSource().instance.lock();
        while (source && source->getStatus() == fw::InstanceStatus::Stopping &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(SOURCES_STOP_POLL);
    }
}

// A limit past the window holding now: the window reader hands out a window only once its limit
// lies beyond the window's end, and the last one is never completed by a later limit.
QuorTime restLimit(fw::ComponentInPort& port, QuorTime now) {
    int64_t span = fw::DEFAULT_IN_PORT_WINDOW.count();
    const db::SearchWindow window = port.getSearchWindow();
    if (const auto* tumbling = std::get_if<db::TumblingWindow>(&window))
        span = tumbling->length.count();
    else if (const auto* change = std::get_if<db::ValueChangeWindow>(&window); change != nullptr && change->maxLength.count() > 0)
        span = change->maxLength.count();
    return QuorTime(db::saturatingAdd(now.nanoseconds(), db::saturatingAdd(span, 1)));
}

// Each column's end at the stop (quor_QUOR_CONTINUOUS_READER::restEnds), taken when the rest
// read begins for every column of the port's flowlinks and of the reader. A source that ended
// stored everything: its newest value, which a source whose clock runs ahead of ours stamped past
// now. A source still running may have stamped values after its newest it has not stored yet:
// they are past that column's end, owed to the next run from its own position, and cut no other
// column.
// A column's end at the stop: its newest value. One holding none has no time of its own to end at:
// at time 0, a mark listed it from the first nanosecond of 1970, and the next run read it apart
// window by window from there, reading nothing else meanwhile.
QuorTime restEndOf(const quor_QUOR_CONTINUOUS_READER& r, const db::Column& column) {
    const QuorTime newest = r.instance->getDatabase()->getNewestTimeInMemory(column);
    return newest.nanoseconds() > 0 ? newest : r.restEndOfNone;
}

void takeRestEnds(quor_QUOR_CONTINUOUS_READER& r, fw::ComponentInPort& port) {
    static const fw::TargetPattern every(".*", db::DataTypeBitSet::FULL);
    // The reader takes the port's list here rather than at its first rest read: the columns of
    // the sources that stopped with it left the list meanwhile.
    r.reader->departedEnd();
    r.restEndOfNone = r.reader->readPosition() - 1;
    for (const auto& flowlink : port.getFlowlinks()) {
        const QuorTime confirmed = flowlink->getConfirmedTime();
        for (const db::Column& column : flowlink->getSourceColumns(every))
            r.restEnds.emplace(column.columnId(), std::max(restEndOf(r, column), confirmed));
    }
    for (const db::Column& column : r.reader->getColumns()) r.restEnds.emplace(column.columnId(), restEndOf(r, column));
    for (const auto& [id, end] : r.restEnds) r.restEnd = std::max(r.restEnd, end);
}

// The ends of the reader's columns by place, for the block in hand: a column the reader took
// since the rest read began (one that left a source stopping with it, taken after a window cut
// into chunks) ends at its newest value then.
void takeRestEndsByPlace(quor_QUOR_CONTINUOUS_READER& r) {
    const std::vector<db::Column>& columns = r.reader->getColumns();
    r.restEndByPlace.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto [end, fresh] = r.restEnds.try_emplace(columns[i].columnId());
        if (fresh) end->second = restEndOf(r, columns[i]);
        r.restEndByPlace[i] = end->second.nanoseconds();
        r.restEnd = std::max(r.restEnd, end->second);
    }
}

// Where each column of the reader is owed from, by place: its own position in the reader, or
// just past its end when the rest read cut it there.
fw::ReadMarks::OwnPosition ownPositions(const quor_QUOR_CONTINUOUS_READER& r) {
    return [&r](std::size_t place) {
        QuorTime own = r.reader->columnPosition(place);
        if (r.restUntil.nanoseconds() == 0) return own;
        const auto end = r.restEnds.find(r.reader->getColumns()[place].columnId());
        if (end != r.restEnds.end() && end->second.nanoseconds() < INT64_MAX && end->second + 1 < own)
            own = end->second + 1;
        return own;
    };
}


// The result of a read that delivered a chunk.
const QUOR_COLUMN_READ_RESULT* deliver(quor_QUOR_CONTINUOUS_READER& r) {
    // The records' indexes refer to the reader's columns: the list must be the one built from
    // them, rebuilt whenever the reader took another column list.
    const fw::InPortReader& reader = *r.reader;
    r.marks.delivered(reader);
    quor_time_t readerTime = timeOf(reader.getColumnsUpdateTime());
    if (r.result.incolumn_list == nullptr || r.result.incolumn_list->updated_at != readerTime)
        r.result.incolumn_list = r.instance->makeInColumnList(r.port, reader.getColumnsUpdateTime(), reader.getColumns(),
                                                              reader.getColumnSpecs(), reader.getColumnOutputNames());
    fillResult(r.result, r.output);
    r.result.event_id = r.output.eventNumber;
    r.result.statistics_record = reinterpret_cast<const QUOR_RECORD*>(r.output.statisticsRecord);
    r.result.is_continued = r.output.isContinued;
    r.instance->getRunStatus().putRunStatusForInput(static_cast<uint32_t>(r.output.valueCount), r.output.valueBytes);
    return &r.result;
}

}  // namespace

extern "C" {

const QUOR_INCOLUMN_LIST* quor_inport_get_column_list(QUOR_COMPONENT comp, int port) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        return instance->getInPortColumnList(fw::checkedInPort(*instance, port));
    } catch (...) {
        fw::handleApiException("quor_inport_get_column_list");
        return nullptr;
    }
}

const QUOR_INCOLUMN_LIST* quor_inport_get_departed_columns(QUOR_COMPONENT comp, int port) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        return instance->takeInPortDepartedColumns(fw::checkedInPort(*instance, port));
    } catch (...) {
        fw::handleApiException("quor_inport_get_departed_columns");
        return nullptr;
    }
}

namespace {

QUOR_CONTINUOUS_READER* makeContinuousReader(QUOR_COMPONENT comp, int port, quor_time_t start, bool live) {
    ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
    uint8_t number = fw::checkedInPort(*instance, port);
    auto reader = std::make_unique<quor_QUOR_CONTINUOUS_READER>();
    reader->output.buffer.reserve(READER_BUFFER_BYTES);
    reader->instance = instance;
    reader->port = number;
    reader->reader = instance->getInPort(number).getInPortReader(timeOf(start), READER_BUFFER_BYTES);
    if (live) {
        reader->reader->skipStoredAhead();
    } else {
        reader->marks.resume(*reader->reader, *instance, number, timeOf(start));
        reader->marks.resumeFromPosition(*instance, timeOf(start));
    }
    return &reader.release()->self;
}

}  // namespace

bool quor_inport_get_delay(QUOR_COMPONENT comp, int port, quor_time_t* delay) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        const int64_t ns = instance->getInPort(fw::checkedInPort(*instance, port)).getInPortSetting().delayTime.count();
        if (delay != nullptr) *delay = static_cast<quor_time_t>(std::max<int64_t>(ns, 0));
        return true;
    } catch (...) {
        fw::handleApiException("quor_inport_get_delay");
        return false;
    }
}

QUOR_CONTINUOUS_READER* quor_inport_continuous_reader(QUOR_COMPONENT comp, int port, quor_time_t start) {
    try {
        return makeContinuousReader(comp, port, start, false);
    } catch (...) {
        fw::handleApiException("quor_inport_continuous_reader");
        return nullptr;
    }
}

QUOR_CONTINUOUS_READER* quor_inport_continuous_reader_live(QUOR_COMPONENT comp, int port, quor_time_t start) {
    try {
        return makeContinuousReader(comp, port, start, true);
    } catch (...) {
        fw::handleApiException("quor_inport_continuous_reader_live");
        return nullptr;
    }
}

const QUOR_COLUMN_READ_RESULT* quor_continuous_reader_read(QUOR_CONTINUOUS_READER* handle) {
    if (handle == nullptr) return nullptr;
    try {
        quor_QUOR_CONTINUOUS_READER& r = **handle;
        const bool got = r.reader->read(r.output, QuorTime(0));
        r.marks.queuedBehind(*r.reader, *r.instance, r.port);
        if (!got) {
            std::this_thread::sleep_for(EMPTY_READ_PAUSE);  // resumed after a signal
            return nullptr;
        }
        return deliver(r);
    } catch (...) {
        fw::handleApiException("quor_continuous_reader_read");
        return nullptr;
    }
}

const QUOR_COLUMN_READ_RESULT* quor_continuous_reader_read_rest(QUOR_CONTINUOUS_READER* handle) {
    if (handle == nullptr) return nullptr;
    try {
        quor_QUOR_CONTINUOUS_READER& r = **handle;
        fw::ComponentInPort& port = r.instance->getInPort(r.port);
        if (r.restUntil.nanoseconds() == 0) {
            waitForStoppingSources(port);
            takeRestEnds(r, port);
            r.restUntil = restLimit(port, r.restEnd);
        }
        for (;;) {
            if (r.restUntil.nanoseconds() < 0) return nullptr;
            // The limit lies a window past the latest end: the last window comes with values past
            // it, which a reader resuming after this block's end will read. A read that gives
            // nothing may have left news untaken (the others' turn after a block read apart, a
            // value stored since it began): what was stored behind the position is read before
            // the rest read ends, not counted as passed over when the reader closes.
            if (!r.reader->read(r.output, r.restUntil)) {
                r.reader->takeNews();
                const bool got = r.reader->read(r.output, r.restUntil);
                r.marks.queuedBehind(*r.reader, *r.instance, r.port);
                if (!got) return nullptr;
            }
            r.marks.queuedBehind(*r.reader, *r.instance, r.port);
            takeRestEndsByPlace(r);
            // A reader inside a window cut into chunks takes the columns that left only after its
            // last chunk: those of sources that ended are read to their newest value too.
            r.restUntil = std::max(r.restUntil, restLimit(port, r.restEnd));
            const bool pastTheEnd = r.restEnd < r.output.timeRangeBegin;
            fw::dropValuesAfter(r.output, r.restEndByPlace);
            if (fw::keepRecordsWithin(r.output, QuorTime(0), r.restEnd)) return deliver(r);
            // Everything later lies past every end as well.
            if (pastTheEnd) r.restUntil = QuorTime(-1);
        }
    } catch (...) {
        fw::handleApiException("quor_continuous_reader_read_rest");
        return nullptr;
    }
}

uint64_t quor_continuous_reader_mark(QUOR_CONTINUOUS_READER* handle, quor_time_t through) {
    if (handle == nullptr) return 0;
    try {
        quor_QUOR_CONTINUOUS_READER& r = **handle;
        return r.marks.take(*r.reader, timeOf(through), ownPositions(r));
    } catch (...) {
        fw::handleApiException("quor_continuous_reader_mark");
        return 0;
    }
}

bool quor_continuous_reader_save_mark(QUOR_CONTINUOUS_READER* handle, uint64_t mark) {
    if (handle == nullptr) return false;
    try {
        quor_QUOR_CONTINUOUS_READER& r = **handle;
        r.marks.save(*r.reader, *r.instance, r.port, mark, ownPositions(r));
        return true;
    } catch (...) {
        fw::handleApiException("quor_continuous_reader_save_mark");
        return false;
    }
}

void quor_continuous_reader_release(QUOR_CONTINUOUS_READER* handle) {
    if (handle == nullptr) return;
    quor_QUOR_CONTINUOUS_READER* r = *handle;
    // A reader closing counts what it still had to read (on the instance's line): after the
    // component's last look, so the instance adds it to the record of the run's end.
    fw::ComponentInstance& instance = *r->instance;
    const uint64_t untold = r->reader->valuesPassed() - std::min(r->passedTold, r->reader->valuesPassed());
    const uint64_t before = instance.valuesPassedThisRun();
    delete r;
    const uint64_t atClose = instance.valuesPassedThisRun() - std::min(before, instance.valuesPassedThisRun());
    instance.addValuesPassedUntold(untold + atClose);
}

uint64_t quor_continuous_reader_values_passed(const QUOR_CONTINUOUS_READER* handle) {
    if (handle == nullptr) return 0;
    const quor_QUOR_CONTINUOUS_READER& r = **handle;
    r.passedTold = r.reader->valuesPassed();
    return r.passedTold;
}

QUOR_TIMERANGE_READER* quor_inport_timerange_reader(QUOR_COMPONENT comp, const QUOR_INCOLUMN* column,
                                                    quor_time_t begin, quor_time_t end) {
    try {
        ComponentInstanceC* instance = ComponentInstanceC::fromHandle(comp);
        auto reader = std::make_unique<quor_QUOR_TIMERANGE_READER>();
        reader->output.buffer.reserve(READER_BUFFER_BYTES);
        reader->instance = instance;
        reader->position = timeOf(begin);
        reader->end = timeOf(end);
        // The reader works on in-port 1: its window setting, and its columns when no column is given.
        fw::ComponentInPort& port = instance->getInPort(fw::checkedInPort(*instance, 1));

        std::vector<db::Column> columns;
        std::vector<db::ColumnDataSpec> wantedData;
        if (column != nullptr) {
            QuorTime listTime;
            {
                auto lock = port.lock();
                port.ensureColumnListUpdated();
                listTime = port.getColumnListTime();
            }
            columns.push_back(columnOf(*column));
            // What the in-column stands for: its raw values or its one statistic.
            db::ColumnDataSpec wanted;
            if (column->stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) {
                wanted.raw = false;
                wanted.statistics.set(static_cast<std::size_t>(column->stat_type) - 1);
            }
            wantedData.push_back(wanted);
            reader->list = QUOR_INCOLUMN_LIST{timeOf(listTime), 1, column};
        } else {
            const QUOR_INCOLUMN_LIST* list = instance->getInPortColumnList(1);
            reader->entries.assign(list->incolumns, list->incolumns + list->column_count);
            for (QUOR_INCOLUMN& entry : reader->entries) {
                entry.source_component = reader->keep(entry.source_component);
                entry.data_name = reader->keep(entry.data_name);
                entry.output_name = reader->keep(entry.output_name);
                entry.last_data = nullptr;  // the instance's copy, not the reader's
            }
            reader->list = QUOR_INCOLUMN_LIST{list->updated_at, list->column_count,
                                              reader->entries.empty() ? nullptr : reader->entries.data()};
            columns = port.getColumns(fw::TargetPattern(".*", db::DataTypeBitSet::FULL), &wantedData, nullptr);
        }
        // No buffer limit: a range's blocks are never cut (its results carry no continuation).
        reader->reader = instance->getDatabase()->getColumnWindowReader(
            columns, reader->position, db::ColumnWindowOptions{port.getSearchWindow(), wantedData}, 0);
        return &reader.release()->self;
    } catch (...) {
        fw::handleApiException("quor_inport_timerange_reader");
        return nullptr;
    }
}

const QUOR_COLUMN_READ_RESULT* quor_timerange_reader_read(QUOR_TIMERANGE_READER* handle) {
    if (handle == nullptr) return nullptr;
    try {
        quor_QUOR_TIMERANGE_READER& r = **handle;
        if (!(r.position < r.end)) return nullptr;
        // The window reader hands out a window once its limit lies beyond the window's end by
        // more than a nanosecond; asked up to end alone it would keep the range's last window.
        QuorTime limit = r.end.nanoseconds() == INT64_MAX ? r.end : r.end + 1;
        if (!r.reader->read(r.output, limit)) return nullptr;
        fillResult(r.result, r.output);
        r.result.incolumn_list = &r.list;
        r.result.event_id = 0;
        r.result.statistics_record = nullptr;
        r.result.is_continued = false;
        r.position = r.output.timeRangeEnd;
        r.instance->getRunStatus().putRunStatusForInput(static_cast<uint32_t>(r.output.valueCount),
                                                        r.output.valueBytes);
        return &r.result;
    } catch (...) {
        fw::logApiException("quor_timerange_reader_read");
        return nullptr;
    }
}

void quor_timerange_reader_release(QUOR_TIMERANGE_READER* handle) {
    if (handle != nullptr) delete *handle;
}

bool quor_incolumn_get_last_value(QUOR_INCOLUMN* column, quor_time_t* ts, void** data, size_t* size) {
    try {
        if (column->stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) {
            writeLog(Level::ERROR, "quor_incolumn_get_last_value() not usable for aggregation statistics incolumn.");
            return false;
        }
        db::ColumnValueList last = columnOf(*column).getLastValue();
        if (last.values.empty()) {
            *ts = 0;
            *data = nullptr;
            *size = 0;
            return true;
        }
        const db::ColumnValue& value = last.values.front();
        // At least one byte, so that a value of no bytes still gives a block, not null.
        auto* copy = static_cast<char*>(std::malloc(value.size == 0 ? 1 : value.size));
        if (copy == nullptr) throw std::bad_alloc();
        if (value.size != 0) std::memcpy(copy, value.data, value.size);
        std::free(column->last_data);
        column->last_data = copy;
        *ts = timeOf(value.time);
        *data = copy;
        *size = static_cast<size_t>(value.size);
        static_cast<ComponentInstanceC*>(column->component)
            ->getRunStatus()
            .putRunStatusForInput(1, value.size);
        return true;
    } catch (...) {
        fw::handleApiException("quor_incolumn_get_last_value");
        return false;
    }
}

bool quor_incolumn_set_dbwindow(const QUOR_INCOLUMN* column, const char* name, int kind, const char* options,
                                quor_dbwindow_callback_t callback, void* context) {
    try {
        inPortOf(*column).setDbWindow(columnOf(*column), name, kind, options != nullptr ? options : "", callback,
                                      context);
        return true;
    } catch (...) {
        fw::handleApiException("quor_incolumn_set_dbwindow");
        return false;
    }
}

bool quor_incolumn_has_dbwindow(const QUOR_INCOLUMN* column, const char* name) {
    try {
        return inPortOf(*column).hasDbWindow(columnOf(*column), name);
    } catch (...) {
        fw::logApiException("quor_incolumn_has_dbwindow");
        return false;
    }
}

void quor_incolumn_unset_dbwindow(const QUOR_INCOLUMN* column, const char* name) {
    try {
        inPortOf(*column).unsetDbWindow(columnOf(*column), name);
    } catch (...) {
        fw::logApiException("quor_incolumn_unset_dbwindow");
    }
}

QUOR_COMP_STATUS* QUOR_RECORD_GET_STATUS(const QUOR_INCOLUMN* column, const char* data, size_t size) {
    try {
        // A value that does not decode throws 93 before anything is allocated.
        fw::QuorStatusImpl decoded = fw::QuorStatusImpl::deserialize(data, size);
        return makeCompStatus(column, decoded);
    } catch (...) {
        fw::handleApiException("QUOR_RECORD_GET_STATUS");
        return nullptr;
    }
}

void QUOR_COMP_STATUS_RELEASE(QUOR_COMP_STATUS* status) {
    if (status == nullptr) return;
    for (int i = 0; status->errors != nullptr && i < status->error_count; ++i)
        for (int k = 0; k < status->errors[i].param_count; ++k)
            if (status->errors[i].params[k].type == _QUOR_ERROR_PARAM_TYPE_STR)
                std::free(const_cast<char*>(status->errors[i].params[k].str));
    std::free(status->errors);
    std::free(status->status);
    std::free(status);
}

QUOR_FILE_INFO QUOR_RECORD_GET_FILE_INFO(const char* data, size_t size) {
    try {
        // Each text ends at a NUL inside data, so its view's start is a C text.
        db::FileTypeData file = db::FileTypeData::fromSerialized(data, size);
        return QUOR_FILE_INFO{file.path.data(),     file.size, file.mediaType.data(), file.fileName.data(),
                              timeOf(file.begin), timeOf(file.end), nullptr};
    } catch (...) {
        fw::handleApiException("QUOR_RECORD_GET_FILE_INFO");
        return QUOR_FILE_INFO{};
    }
}

QUOR_FILE_INFO QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT(const char* data, size_t size) {
    QUOR_FILE_INFO info = QUOR_RECORD_GET_FILE_INFO(data, size);
    if (info.file_path == nullptr) return info;
    try {
        info.content = loadStoredFile(info);
    } catch (...) {
        fw::handleApiException("QUOR_RECORD_GET_FILE_INFO_WITH_CONTENT");
    }
    return info;
}

int quor_stored_file_open(const char* file_path) {
    try {
        return openStoredFile(file_path);
    } catch (const QuorException& e) {
        logStoredFileRefusal(e);
        return -1;
    } catch (...) {
        fw::handleApiException("quor_stored_file_open");
        return -1;
    }
}

}  // extern "C"
