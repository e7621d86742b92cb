// Failed inserts logged through each column's counter of repeated failures.
#include "insert_failure_log.h"

#include <exception>

#include "logging.h"
#include "quor_exception.h"
#include "repeated_line.h"

namespace quor::core::fw {

void logInsertFailure(const db::Column& column) noexcept {
    try {
        // The counter decides first, so a failure whose turn has not come returns before any text
        // is built.
        const RepeatedLineTurn turn = column.info().insertFailures.occur();
        if (!turn.write) return;
        const std::string suffix = RepeatedLine::suffix(turn);
        try {
            // Rethrows the exception the caller is handling so that the handlers below can sort it
            // by type. Outside a catch block there is nothing to rethrow, and the bare throw ends
            // the process through std::terminate, which the outer catch cannot stop.
            throw;
        } catch (const QuorException& e) {
            writeLog(Level::ERROR, e) << suffix;
        } catch (const std::exception& e) {
            writeLog(Level::ERROR, "insert into %s: ", column.info().name.c_str()).log(e) << suffix;
        } catch (...) {
            writeLog(Level::ERROR, "insert into %s: unknown exception%s", column.info().name.c_str(), suffix.c_str());
        }
    } catch (...) {
        // Logging needs memory; without it the line is lost, never the caller's failure value.
    }
}

void logInsertsAcceptedAgain(const db::Column& column) noexcept {
    try {
        const RepeatedLineTurn turn = column.info().insertFailures.due();
        if (!turn.write) return;
        writeLog(Level::ERROR, "%s: %llu inserts failed since the last line; it takes inserts again",
                 column.info().name.c_str(), static_cast<unsigned long long>(turn.count));
    } catch (...) {
    }
}

void logPendingInsertFailures(const db::Column& column) noexcept {
    try {
        // Unlike due(), flush() does not wait for the interval: after the run no later insert may
        // come along to bring the remaining count out.
        const RepeatedLineTurn turn = column.info().insertFailures.flush();
        if (!turn.write) return;
        writeLog(Level::ERROR, "%s: %llu inserts failed since the last line, until the run ended",
                 column.info().name.c_str(), static_cast<unsigned long long>(turn.count));
    } catch (...) {
    }
}

}  // namespace quor::core::fw
