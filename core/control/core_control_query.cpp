// SQL queries against the time-series database for the database query component. Unlike the
// other operations, a failing query answers inside its response (an error code and message)
// instead of throwing; only a core error that is no database error makes the status 500.
//
// The shared side of the control lock is held while a query is compiled and its cursor opened,
// so queries run beside each other and beside readers, and a change waits for no more than
// that. A SELECT's rows are read without it: they are the database's, which no change of the
// control service drops (an instance's columns stay when it goes), and the lock lets a waiting
// change go before later reads, so a change held behind the rows of costly answers (16 of
// 65,700 rows each took the lock 3.5-5.7 s on one processor) held every later query and read
// of another client behind it too.
#include <sd.h>

#include <mutex>
#include <optional>
#include <regex>

#include "client_regex.h"
#include "column_value_records.h"
#include "component_framework.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_control.h"
#include "database_corvanta.h"
#include "logging.h"
#include "target_pattern.h"

namespace quor::core::interface {

namespace {

// The engine's number for a syntax error of its SQL parser.
constexpr int32_t ENGINE_SQL_SYNTAX_ERROR = 171001;

// Instances whose columns the core's column list leaves out: the built-in one and the query
// component's own.
const std::regex& skippedInstanceNames() {
    static const std::regex pattern = [] {
        utils::fillNarrowCache();
        return std::regex("coreinternal|coredbquery");
    }();
    return pattern;
}

void execDatabaseSelect(db::QueryExecuter& executer, DatabaseQueryResponse& response, time::QuorTime timeout,
                        std::shared_lock<WriterFirstMutex>& lock) {
    executer.execute();
    executer.setCancelTimeout(timeout);
    lock.unlock();
    std::vector<DatabaseQueryRecord> records;
    db::QueryRecord row;
    while (executer.read(row)) {
        DatabaseQueryRecord record;
        record.timestamp = row.timestamp;
        record.windowId = row.windowNumber;
        record.recordType = row.recordKind;
        record.data.reserve(row.data.size());
        // read refills the row from empty, so its cells can be taken over.
        for (db::QueryRecordData& cell : row.data) record.data.emplace_back(std::move(cell));
        records.push_back(std::move(record));
    }
    // The executer knows its result columns once rows were read.
    for (const db::ColumnMeta& meta : executer.columnMeta()) response.result.recordColumns.emplace_back(meta);
    response.result.records = std::move(records);
}

void fail(DatabaseQueryResponse& response, std::string code, std::string message) {
    response.success = false;
    response.errorCode = std::move(code);
    response.errorMessage = std::move(message);
}

}  // namespace

std::vector<std::string> CoreControl::listCoreColumns(const std::string& normalisedQuery) const {
    writeLog(Level::DEBUG, "%s", normalisedQuery.c_str());
    std::vector<std::string> names;
    const fw::TargetPattern everyColumn(".*", db::DataTypeBitSet::FULL);
    for (const std::shared_ptr<fw::ComponentInstance>& instance : framework_->getComponentInstance()) {
        std::shared_ptr<const std::string> name = instance->getName();
        if (std::regex_search(*name, skippedInstanceNames())) {
            writeLog(Level::DEBUG, "Skip %s", name->c_str());
            continue;
        }
        // Port 0 is the status port; its columns are the framework's, not the component's.
        for (std::size_t port = 1; port < instance->getOutPortCount(); ++port)
            for (const db::Column& column : instance->getOutPort(port).getColumns(everyColumn))
                names.push_back(*name + ":" + ColumnInfo(column).name);
    }
    return names;
}

ApiResult<DatabaseQueryResponse> CoreControl::execDatabaseQuery(const DatabaseQueryRequest& request,
                                                                time::QuorTime timeout) {
    const time::QuorTime start = time::QuorTime::now();
    std::shared_lock lock(controlLock_);
    DatabaseQueryResponse response;
    response.query = request.query;
    int32_t status = 200;
    // The cancel thread compares the time-out unsigned: a negative one would never cancel.
    if (timeout.nanoseconds() < 0) timeout = time::QuorTime(0);

    // Outside the try: the engine's error texts are read in the handlers, before the executer
    // closes its cursor (which clears them).
    std::optional<db::QueryExecuter> executer;
    try {
        executer.emplace(database_->makeQueryExecuter(request.query, request.timestampUnit, request.omitOption));
        response.timestampUnit = db::toString(executer->options.timestampUnit);
        switch (executer->queryKind) {
        case db::QueryKind::AliasList: response.result.columnNames = executer->executeGetColumnList(); break;
        case db::QueryKind::ColumnList:
            response.result.columnNames = listCoreColumns(executer->normalisedQuery());
            break;
        case db::QueryKind::Select: execDatabaseSelect(*executer, response, timeout, lock); break;
        case db::QueryKind::Statement: executer->executeOnce(); break;
        }
        response.success = true;
    } catch (const db::DatabaseQueryTimeoutException&) {
        fail(response, "QUERY_TIMEOUT", "Query processing timed out");
    } catch (const QuorDbException& e) {
        const std::string last = sd_get_err_msg();
        const std::string cause = sd_get_cause_err_msg();
        if (e.getDbErrno() == ENGINE_SQL_SYNTAX_ERROR)
            fail(response, "SYNTAX_ERROR", last);
        else
            fail(response, "DB_ERROR", e.getMessage() + " [[ " + last + " ]]");
        writeLog(Level::ERROR, "%s", response.errorMessage.c_str());
        writeLog(Level::ERROR, "%s", cause.c_str());
    } catch (const QuorException& e) {
        status = 500;
        fail(response, "INTERNAL_ERROR", e.getMessage());
    }
    executer.reset();
    writeLog(Level::INFO, "query elapsed time : %lld nano",
             static_cast<long long>(time::QuorTime::now() - start));
    return {status, std::move(response)};
}

}  // namespace quor::core::interface
