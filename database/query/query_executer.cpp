/*
 * Runs one SQL text against the engine and hands back its outcome as a plain success, a list of
 * alias names, or typed rows. The constructor derives an upper-case copy only to classify the
 * text; the engine gets the text as it was passed in. For a SELECT, execute must come first,
 * because it assigns the cursor id that opening and cancelling both use. Then read opens the
 * cursor lazily and delivers one row per call. The reader and the cancel thread meet only in the
 * mutex-guarded shared state: a final status written there, followed by a notify, lets the thread
 * leave its loop and be joined.
 */
#include "query_executer.h"

#include <sd.h>
#include <sdts_cur.h>
#include <sdts_sql.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "logging.h"

namespace quor::core::db {

namespace {

// The engine error that openCursor and read turn into DatabaseQueryTimeoutException instead of
// QuorDbException.
constexpr int32_t ENGINE_CANCELED = 182260;
constexpr int64_t CANCEL_POLL_NS = 100'000'000;

// The cast matters for bytes above 0x7f: where char is signed they are negative, and std::isspace
// is undefined for such values.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The search for "FIRST\s+SECOND" somewhere in text: FIRST, at least one white-space byte,
// SECOND. A linear scan instead of a regular expression over a text that comes from outside.
bool findPair(const std::string& text, const char* first, const char* second) {
    const size_t n1 = std::strlen(first), n2 = std::strlen(second);
    // Restarting one byte after each hit lets a later occurrence succeed: in "SHOW SHOW ALIAS" the
    // hit at 0 is followed by SHOW, the one at 5 by ALIAS.
    for (size_t at = text.find(first, 0); at != std::string::npos;
         at = text.find(first, at + 1)) {
        size_t p = at + n1;
        // Rejects both "SHOWALIAS" and a FIRST that ends the text, so a bare "SELECT" is no match
        // even when SECOND is empty.
        if (p >= text.size() || !space(text[p])) continue;
        while (p < text.size() && space(text[p])) ++p;
        // p may equal text.size() here; compare accepts that position and sees an empty rest, so
        // it does not throw.
        if (n2 == 0 || text.compare(p, n2, second) == 0) return true;
    }
    return false;
}

// Engine data type codes to the layer's types.
bool mapDataType(int32_t engine, DataType* out) {
    // Several engine codes may share one layer type, as 11, 12 and 13 do. A code without an entry,
    // such as 22, leaves *out untouched and makes openCursor refuse the query.
    static const struct {
        int32_t engine;
        DataType type;
    } map[] = {
        {23, DataType::Bool},   {1, DataType::Int8},     {2, DataType::Int16},
        {3, DataType::Int32},   {16, DataType::Int64},   {4, DataType::UInt8},
        {5, DataType::UInt16},  {6, DataType::UInt32},   {17, DataType::UInt64},
        {7, DataType::Float},   {8, DataType::Double},   {11, DataType::Timestamp},
        {12, DataType::Timestamp}, {13, DataType::Timestamp}, {9, DataType::String},
        {21, DataType::Binary},
    };
    for (const auto& m : map)
        if (m.engine == engine) {
            *out = m.type;
            return true;
        }
    return false;
}

// The mutex and counter are shared by all executers of the process. Ids start at 1, so 0 in the
// shared state means that execute has not run. execute calls this while holding its own shared
// mutex; nothing here takes that one, so the lock order stays one-way.
int32_t makeCursorId() {
    static std::mutex generateIdMutex;
    static int32_t lastId = 0;
    std::lock_guard<std::mutex> lock(generateIdMutex);
    return ++lastId;
}

// Integer division cuts the remainder off: 1717200000123456789 ns becomes 1717200000123 ms.
uint64_t inUnit(uint64_t ns, TimestampUnit unit) {
    switch (unit) {
        case TimestampUnit::Microsecond: return ns / 1000;
        case TimestampUnit::Millisecond: return ns / 1000000;
        case TimestampUnit::Second: return ns / 1000000000;
        default: return ns;
    }
}

}  // namespace

// An id outside the error catalogue gives the empty message and code 0.
DatabaseQueryTimeoutException::DatabaseQueryTimeoutException()
    : QuorException(QuorExceptionTag{}, static_cast<ErrorId>(-1), 0, 0) {}
DatabaseQueryTimeoutException::~DatabaseQueryTimeoutException() = default;
const char* DatabaseQueryTimeoutException::what() const noexcept { return ""; }
const std::string& DatabaseQueryTimeoutException::getMessage() const {
    // Static because the caller receives a reference that must outlive this call.
    static const std::string empty;
    return empty;
}

const char* toString(TimestampUnit unit) {
    switch (unit) {
        case TimestampUnit::Microsecond: return "microsecond";
        case TimestampUnit::Millisecond: return "millisecond";
        case TimestampUnit::Second: return "second";
        default: return "nanosecond";
    }
}

TimestampUnit stringToTimestampUnit(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Comparing with toString keeps the spellings in one place: "MilliSecond" matches after
    // lowering, while an abbreviation such as "ms" falls through to the default.
    for (TimestampUnit u : {TimestampUnit::Nanosecond, TimestampUnit::Microsecond,
                            TimestampUnit::Millisecond, TimestampUnit::Second})
        if (lower == toString(u)) return u;
    return TimestampUnit::Nanosecond;
}

RecordOmitOption intToRecordOmitOption(int value) {
    // The range check comes before the cast, so 5 or -1 gives OmitAll rather than an enum value
    // without a name. The bound must grow with the enum.
    return value >= 0 && value <= 2 ? static_cast<RecordOmitOption>(value)
                                    : RecordOmitOption::OmitAll;
}

std::string QueryExecuter::trimQuery(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    // Runs once, after the white space is gone, and nothing is trimmed again: "cvdb ;  " becomes
    // "cvdb " with its blank, and "a;;" becomes "a;".
    if (e > b && text[e - 1] == ';') --e;
    return text.substr(b, e - b);
}

QueryKind QueryExecuter::classify(const std::string& normalised) {
    // The order decides texts that match more than one pair: "QUOR_SHOW COLUMNLIST SELECT X" is a
    // ColumnList. The pairs may stand anywhere in the text, so an UPDATE containing "SELECT B"
    // counts as a Select.
    if (findPair(normalised, "QUOR_SHOW", "COLUMNLIST")) return QueryKind::ColumnList;
    if (findPair(normalised, "SHOW", "ALIAS")) return QueryKind::AliasList;
    if (findPair(normalised, "SELECT", "")) return QueryKind::Select;
    return QueryKind::Statement;
}

QueryExecuter::QueryExecuter(sdtsdb_t* db, const std::string& query, const QueryOption& option)
    : options(option), db_(db), query_(query), shared_(std::make_unique<Shared>()) {
    shared_->db = db;
    normalised_ = trimQuery(query);
    // Folds ASCII letters only and ignores the locale, so the bytes of multi-byte characters stay
    // intact.
    for (char& c : normalised_)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    queryKind = classify(normalised_);
}

QueryExecuter::QueryExecuter(QueryExecuter&& other) noexcept
    : queryKind(other.queryKind),
      options(other.options),
      db_(other.db_),
      query_(std::move(other.query_)),
      normalised_(std::move(other.normalised_)),
      shared_(std::make_unique<Shared>()),
      cursor_(other.cursor_),
      position_(other.position_),
      columns_(std::move(other.columns_)) {
    copyShared(other);
    // Ownership of the cursor has moved; without this the source's destructor would close it a
    // second time. The source keeps its own shared state, which its release still locks.
    other.cursor_ = nullptr;
}

// The source's cancel thread, if any, keeps the source's shared state: this one gets a copy.
void QueryExecuter::copyShared(const QueryExecuter& other) {
    // Only the source needs locking: this executer's state was just allocated and no thread knows
    // it yet. db_ must already be set, since the copy takes its handle from there.
    std::lock_guard<std::mutex> lock(other.shared_->mutex);
    shared_->status = other.shared_->status;
    shared_->lastResult = other.shared_->lastResult;
    shared_->cursorId = other.shared_->cursorId;
    shared_->cancelRequested = other.shared_->cancelRequested;
    shared_->db = db_;
}

QueryExecuter& QueryExecuter::operator=(QueryExecuter&& other) noexcept {
    // Without this check a self-move would close the cursor it is meant to keep.
    if (this == &other) return *this;
    // Must precede the assignments: the old cancel thread still uses the state that shared_ is
    // about to free, and the old cursor pointer would be lost.
    release();
    queryKind = other.queryKind;
    options = other.options;
    db_ = other.db_;
    query_ = std::move(other.query_);
    normalised_ = std::move(other.normalised_);
    shared_ = std::make_unique<Shared>();
    copyShared(other);
    cursor_ = other.cursor_;
    other.cursor_ = nullptr;
    position_ = other.position_;
    columns_ = std::move(other.columns_);
    return *this;
}

QueryExecuter::~QueryExecuter() { release(); }

// Ends a running cancel thread first (it uses the shared state and the engine handle), then
// closes the cursor.
void QueryExecuter::release() {
    if (shared_) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            // A failure stays visible; any other status, even Created, becomes Finished, which is
            // what lets the cancel thread's loop end.
            if (shared_->status != QueryStatus::Failed) shared_->status = QueryStatus::Finished;
        }
        shared_->changed.notify_all();
        // Has to happen before the members go: destroying a std::thread that is still joinable
        // terminates the process.
        cancelThreadJoin();
    }
    if (cursor_ != nullptr) {
        writeLog(Level::DEBUG, "close query cursor");
        sdts_close_cur(cursor_);
        cursor_ = nullptr;
    }
    columns_.clear();
}

QueryStatus QueryExecuter::getQueryStatus() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->status;
}

// Setting Finished or Failed also releases a waiting cancel thread, but does not join it.
void QueryExecuter::setQueryStatus(QueryStatus status) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->status = status;
    }
    shared_->changed.notify_all();
}

int32_t QueryExecuter::cursorId() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->cursorId;
}

int32_t QueryExecuter::lastResult() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lastResult;
}

void QueryExecuter::execute() {
    // Check and change happen under one lock, so of two concurrent calls only one can pass.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->status != QueryStatus::Created)
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, -1,
                              "execute can be called only once after creation");
    shared_->status = QueryStatus::Executing;
    shared_->cursorId = makeCursorId();
}

void QueryExecuter::executeOnce() {
    if (queryKind != QueryKind::Statement)
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, -1,
                              "this method should use another execute method(SELECT or "
                              "GET_COLUMNLIST)");
    // Works without execute and leaves the status alone. lastResult gets the return code of this
    // call, whereas the exception carries the engine's error number.
    int r = sdts_exec_sql(db_, query_.c_str());
    int32_t err = r != 0 ? sd_get_err() : 0;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->lastResult = r;
    }
    if (r != 0) throw QuorDbException(ErrorId::DB_QUERY_ERROR, err, "failed to execute sql");
}

std::vector<std::string> QueryExecuter::executeGetColumnList() {
    if (queryKind != QueryKind::AliasList)
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, -1,
                              "this method should use another execute method(SELECT or DDL)");
    sdtssqlshow_t* r = sdts_exec_sql_show(db_, query_.c_str());
    if (r == nullptr) throw QuorDbException(ErrorId::DB_QUERY_ERROR, sd_get_err(), "failed to execute sql");
    std::vector<std::string> out;
    // Begins at 1, so row 0 never reaches the result, and a listing with one row or none gives an
    // empty vector.
    for (int32_t i = 1; i < r->nrow; ++i) {
        const char* row = r->rows[i];
        // Takes what follows the last separator, or the whole row if there is none. emplace_back
        // copies it into a string, so the listing can be freed before returning.
        const char* sep = std::strrchr(row, SDTS_SQL_SHOW_SEP);
        out.emplace_back(sep != nullptr ? sep + 1 : row);
    }
    sdts_free_sql_show(r);
    return out;
}

// Callers fetch the engine error before coming here. The lock is dropped before the join because
// the cancel thread needs the mutex to see the status; joining with it held would deadlock. Once
// this returns, that thread can no longer change lastResult.
void QueryExecuter::fail(int32_t result) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->status = QueryStatus::Failed;
        shared_->lastResult = result;
    }
    shared_->changed.notify_all();
    cancelThreadJoin();
}

void QueryExecuter::openCursor() {
    int32_t id;
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        id = shared_->cursorId;
        cancelled = shared_->cancelRequested;
    }
    // A time-out that ran out before the first read: no cursor is opened.
    if (cancelled) {
        // Records the same result as a cancel reported by the engine, so lastResult does not
        // reveal which of the two happened.
        fail(ENGINE_CANCELED);
        writeLog(Level::WARNING, "open cursor canceled.(%s)", query_.c_str());
        throw DatabaseQueryTimeoutException();
    }
    sdtscuropt_t opt;
    // Registers the cursor under the id that cancelShared later passes to sdts_cancel_cur.
    sdts_set_curex_opt(&opt, SDTS_OPT_CURID, id, 0, nullptr, 0, 0);
    cursor_ = sdts_open_query(db_, query_.c_str(), &opt, 1);
    if (cursor_ == nullptr) {
        int32_t err = sd_get_err();
        fail(err);
        if (err == ENGINE_CANCELED) {
            writeLog(Level::WARNING, "open cursor canceled.(%s)", query_.c_str());
            throw DatabaseQueryTimeoutException();
        }
        writeLog(Level::ERROR, "failed to open cursor(%s)", query_.c_str());
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, err, "failed to open cursor");
    }
    // A cancel that came while the cursor was being opened found no cursor under the id.
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        cancelled = shared_->cancelRequested;
    }
    // The result is not examined here; a cancel that takes effect surfaces as a failed fetch in
    // read.
    if (cancelled) sdts_cancel_cur(db_, id);
    position_ = 0;
    const sdtsqdesc_t* desc = static_cast<const sdtsqdesc_t*>(cursor_->qdesc);
    for (int32_t i = 0; desc != nullptr && i < cursor_->ncol; ++i) {
        writeLog(Level::DEBUG, "dataType=%d", desc[i].type);
        DataType type;
        if (!mapDataType(desc[i].type, &type)) {
            // Also ends a waiting cancel thread at once, however long its time-out. cursor_ stays
            // set, and release closes it.
            fail(-1);
            throw QuorDbException(ErrorId::DB_QUERY_ERROR, -1, "invalid data type");
        }
        columns_.push_back(ColumnMeta{desc[i].label != nullptr ? desc[i].label : "", type,
                                      desc[i].count});
    }
}

void QueryExecuter::fillRecord(QueryRecord& record) {
    std::vector<sdtscurval_t> values(columns_.size());
    if (!values.empty() &&
        sdts_get_cur_val(cursor_, values.data(), static_cast<int32_t>(values.size())) != 0)
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, sd_get_err(), "failend to get cursor value");
    record.windowNumber = static_cast<int32_t>(cursor_->win_no);
    record.recordKind = static_cast<char>(cursor_->rflg);
    // Statistics rows are stamped with their window end, which is 0 for a query without windows;
    // other rows carry their own time.
    uint64_t ts = cursor_->rflg == 'S' ? cursor_->win_et : cursor_->ts;
    record.timestamp = inUnit(ts, options.timestampUnit);
    // Callers reuse one record across reads, so the previous row's cells must go.
    record.data.clear();
    for (size_t i = 0; i < columns_.size(); ++i) {
        const sdtscurval_t& v = values[i];
        const ColumnMeta& c = columns_[i];
        QueryRecordData cell;
        cell.name = c.name;
        cell.dataType = c.dataType;
        cell.arraySize = c.arraySize;
        // Count -1 survives only under KeepAll, count 0 under KeepNoValue and KeepAll. With two
        // columns, one of them at count 0, OmitAll yields one cell and KeepNoValue two. Cells can
        // therefore shift, and a reader should match them by name, not by column index.
        if (v.count == -1 || v.count == 0) {
            bool keep = v.count == -1 ? options.omitOption == RecordOmitOption::KeepAll
                                      : options.omitOption != RecordOmitOption::OmitAll;
            if (!keep) continue;
            cell.null = true;
        } else {
            const uint8_t* p = static_cast<const uint8_t*>(v.value);
            // A missing pointer or a length that is not positive gives an empty range, so the cell
            // is present, not null, and has size 0. The bytes are copied, so the record keeps no
            // pointer into the cursor.
            size_t len = v.len > 0 && p != nullptr ? static_cast<size_t>(v.len) : 0;
            cell.bytes.assign(p, p + len);
            cell.size = len;
        }
        record.data.push_back(std::move(cell));
    }
}

bool QueryExecuter::read(QueryRecord& record) {
    if (cursor_ == nullptr) openCursor();
    writeLog(Level::TRACE, "start fetch");
    // 1 means a row and -1 an error; anything else is taken as the end of the rows.
    int r = sdts_fetch_cur(cursor_);
    if (r == 1) {
        ++position_;
        writeLog(Level::TRACE, "fill record data (position=%d)", position_);
        fillRecord(record);
        return true;
    }
    writeLog(Level::DEBUG, "fetch end (ret=%d,count=%d)", r, position_);
    if (r == -1) {
        int32_t err = sd_get_err();
        fail(err);
        if (err == ENGINE_CANCELED) {
            writeLog(Level::WARNING, "fetch cursor canceled.(%s)", query_.c_str());
            throw DatabaseQueryTimeoutException();
        }
        throw QuorDbException(ErrorId::DB_QUERY_ERROR, err, "failed to fetch cursor");
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->status != QueryStatus::Failed) shared_->status = QueryStatus::Finished;
    }
    shared_->changed.notify_all();
    // Joining before returning false means that no late cancel from the thread can touch the state
    // after the caller has seen the end.
    cancelThreadJoin();
    return false;
}

void QueryExecuter::cancel() { cancelShared(shared_.get()); }

void QueryExecuter::cancelShared(Shared* s) {
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Only Finished returns quietly; a Created or Failed query still asks the engine.
        if (s->status == QueryStatus::Finished) return;
        id = s->cursorId;
    }
    writeLog(Level::DEBUG, "cancel request");
    // Called without the mutex, so a slow engine does not block the reader. The status may change
    // meanwhile, which is why it is read again below.
    int r = sdts_cancel_cur(s->db, id);
    int32_t err = r != 0 ? sd_get_err() : 0;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // A query that ended meanwhile keeps its own last result over a cancel that went
        // through: the cancel thread's repeat may land just after the reader recorded why the
        // query ended (182260 after a time-out). A refused cancel is always recorded.
        bool ended = s->status == QueryStatus::Finished || s->status == QueryStatus::Failed;
        if (r != 0 || !ended) s->lastResult = r;
        // Only a cancel the engine took makes the reader answer with the time-out; a refused one
        // leaves the query running. One that found no cursor yet is seen by the reader when it
        // opens, or reaches the cursor with the thread's next repeat.
        if (r == 0) s->cancelRequested = true;
    }
    if (r != 0) throw QuorDbException(ErrorId::DB_CANCEL_FAILURE, err, "cancel failure");
}

void QueryExecuter::setCancelTimeout(time::QuorTime timeout) {
    // A further call keeps the first time-out and ignores the new one until that thread has been
    // joined.
    if (cancelThread_.joinable()) return;  // one cancel thread per executer
    // Taken in the caller, so a delay in starting the thread does not lengthen the time-out.
    time::QuorTime start = time::QuorTime::now();
    // The thread works on the shared state alone, which stays where it is when the executer
    // is moved.
    Shared* s = shared_.get();
    cancelThread_ = std::thread([s, start, timeout] { cancelThreadMain(s, start, timeout); });
}

// Once the time-out has passed, cancels and repeats the cancel every 100 ms until the reader
// ends the query: a cancel that came before the cursor existed reaches it once it is open.
void QueryExecuter::cancelThreadMain(Shared* s, time::QuorTime start, time::QuorTime timeout) {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (s->status != QueryStatus::Finished && s->status != QueryStatus::Failed) {
        uint64_t elapsed = static_cast<uint64_t>(time::QuorTime::now() - start);
        writeLog(Level::TRACE, "waiting for cancelThread. elapsed time:%llu nano",
                 static_cast<unsigned long long>(elapsed));
        // Checked once per wake-up, so the cancel can come up to one poll late: with 250 ms the
        // passes fall near 0, 100, 200 and 300 ms, and the last one cancels. A time-out of 0 fires
        // on the first pass.
        if (elapsed >= static_cast<uint64_t>(timeout.nanoseconds())) {
            // cancelShared locks the same non-recursive mutex, so it must be free during the call.
            lock.unlock();
            try {
                cancelShared(s);
            } catch (const QuorDbException& e) {
                writeLog(Level::ERROR, "%s", e.getMessage().c_str());
                // An exception leaving a thread function would terminate the process, so a refusal
                // ends in the log. The lock is taken again because the unlock after the loop
                // throws if it is not held.
                lock.lock();
                break;
            }
            lock.lock();
        }
        // Gives up the mutex while waiting. An early or spurious wake-up does no harm, since the
        // loop tests status and time again.
        s->changed.wait_for(lock, std::chrono::nanoseconds(CANCEL_POLL_NS));
    }
    lock.unlock();
    writeLog(Level::DEBUG, "cancelThread ended...");
}

void QueryExecuter::cancelThreadJoin() {
    // A thread cannot join itself, hence the id check. For other callers this blocks until the
    // status is final or the engine refuses a cancel.
    if (cancelThread_.joinable() && cancelThread_.get_id() != std::this_thread::get_id())
        cancelThread_.join();
}

}  // namespace quor::core::db
