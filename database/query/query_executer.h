// The query executer: one SQL text of the engine's dialect, classified, run as a statement,
// an alias listing, or a SELECT read row by row through a query cursor, with a time-out that
// a cancel thread enforces.
//
// Status (guarded by the shared state's mutex):
//
//   CREATED --execute--> EXECUTING --read reaches the end--> FINISHED
//                            |--open, column type or fetch fails, or cancelled--> FAILED
//
// The cancel thread and the reading thread share one heap object owned by the executer, so a
// move leaves the thread's state where it was. A cancel asked for before the cursor exists is
// remembered: read checks it before opening (no cursor is opened) and right after opening.
// The destructor ends a running cancel thread before it releases anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_type.h"
#include "quor_exception.h"
#include "quor_time.h"

typedef struct sdtsdb sdtsdb_t;
typedef struct sdtscur sdtscur_t;

namespace quor::core::db {

enum class TimestampUnit : int32_t { Nanosecond = 0, Microsecond = 1, Millisecond = 2, Second = 3 };

// Which empty cells a result row keeps: 0 none, 1 those of a column without a value in the row,
// 2 also those of a column without entries in the cursor's block.
enum class RecordOmitOption : int32_t { OmitAll = 0, KeepNoValue = 1, KeepAll = 2 };

enum class QueryStatus : int32_t { Created = 0, Executing = 1, Finished = 2, Failed = 3 };

// Fixed at construction from the text.
enum class QueryKind : int32_t { Select = 0, Statement = 1, AliasList = 2, ColumnList = 3 };

struct QueryOption {
    TimestampUnit timestampUnit = TimestampUnit::Nanosecond;
    RecordOmitOption omitOption = RecordOmitOption::OmitAll;
};

struct ColumnMeta {
    std::string name;
    DataType dataType = DataType::None;
    int32_t arraySize = 1;
};

struct QueryRecordData {
    std::string name;
    DataType dataType = DataType::None;
    int32_t arraySize = 1;
    bool null = false;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;
};

struct QueryRecord {
    uint64_t timestamp = 0;  // in the executer's timestamp unit
    int32_t windowNumber = 0;
    char recordKind = 0;  // 'D' data, 'S' statistics
    std::vector<QueryRecordData> data;
};

// A query cancelled by its time-out; no message, code 0.
class DatabaseQueryTimeoutException : public QuorException {
public:
    DatabaseQueryTimeoutException();
    ~DatabaseQueryTimeoutException() override;
    const char* what() const noexcept override;
    const std::string& getMessage() const override;
};

const char* toString(TimestampUnit unit);
// The four unit names without regard to case; anything else is Nanosecond.
TimestampUnit stringToTimestampUnit(const std::string& text);
RecordOmitOption intToRecordOmitOption(int value);

class QueryExecuter {
public:
    QueryExecuter(sdtsdb_t* db, const std::string& query, const QueryOption& option);
    QueryExecuter(QueryExecuter&& other) noexcept;
    QueryExecuter& operator=(QueryExecuter&& other) noexcept;
    QueryExecuter(const QueryExecuter&) = delete;
    QueryExecuter& operator=(const QueryExecuter&) = delete;
    virtual ~QueryExecuter();

    // Marks the query executing and gives it a process-unique cursor id; QuorDbException 57
    // when called twice.
    void execute();
    // A statement without rows (kind Statement); QuorDbException 57 otherwise or on failure.
    void executeOnce();
    // The aliases of an alias listing (kind AliasList), in the engine's order.
    std::vector<std::string> executeGetColumnList();
    // Opens the query cursor at the first call, then fills the next row; false at the end.
    // DatabaseQueryTimeoutException when the query was cancelled.
    bool read(QueryRecord& record);
    // Starts the cancel thread: the query is cancelled once timeout has passed from now.
    void setCancelTimeout(time::QuorTime timeout);
    // Asks the engine to cancel the query's cursor; a cancel the engine took is remembered for
    // a cursor not open yet. QuorDbException 58 when the engine refuses, and the query goes on.
    void cancel();
    void cancelThreadJoin();

    QueryStatus getQueryStatus() const;
    void setQueryStatus(QueryStatus status);

    // Leading and trailing white space cut, then one trailing ";".
    static std::string trimQuery(const std::string& text);
    // The kind of a normalised (trimmed, upper-case) text.
    static QueryKind classify(const std::string& normalised);

    const std::string& query() const { return query_; }
    const std::string& normalisedQuery() const { return normalised_; }
    const std::vector<ColumnMeta>& columnMeta() const { return columns_; }
    int32_t cursorId() const;
    int32_t lastResult() const;
    int32_t position() const { return position_; }

    QueryKind queryKind = QueryKind::Statement;
    QueryOption options;

private:
    // What the cancel thread and the reader share; one per executer, on the heap.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;  // the status left Executing
        QueryStatus status = QueryStatus::Created;
        int32_t lastResult = 0;
        int32_t cursorId = 0;
        bool cancelRequested = false;
        sdtsdb_t* db = nullptr;
    };

    static void cancelThreadMain(Shared* s, time::QuorTime start, time::QuorTime timeout);
    static void cancelShared(Shared* s);
    // Sets status Failed, records result, joins the cancel thread.
    void fail(int32_t result);
    void openCursor();
    void fillRecord(QueryRecord& record);
    void release();
    void copyShared(const QueryExecuter& other);

    sdtsdb_t* db_ = nullptr;
    std::string query_;
    std::string normalised_;
    std::unique_ptr<Shared> shared_;
    sdtscur_t* cursor_ = nullptr;
    int32_t position_ = 0;
    std::thread cancelThread_;
    std::vector<ColumnMeta> columns_;
};

}  // namespace quor::core::db
