#include "database.h"

#include <eci_log.h>
#include <sd.h>
#include <sdts_ins.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {
constexpr const char* START_PARAMETERS = "GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=64;";

// The refusals of an insert, which its writer reports: Column's inserts throw them, the
// framework logs the first of a column and counts the rest. The engine would write each into
// its own log, a flushed line in each of its two files under the log's mutex, inside the insert:
// a writer whose every value is refused (a component's results, inside its source's insert)
// slowed that source's insert, and with it every window computing there, several-fold.
constexpr int32_t INSERT_REFUSALS[] = {
    SDTS_E_TSORDER,     // earlier than the column's newest
    SDTS_E_TSSTORE,     // before the first interval the data files can name
    SDTS_E_UNWRITTEN,   // the memory ring would overwrite values not written yet
    182222,             // the synchronisation slots all wait to be written (SDTS_E_SYNC_FULL)
};
}

std::string makeStartString(const std::filesystem::path& logDirectory) {
    std::string text = START_PARAMETERS;
    if (logDirectory.empty()) return text;
    text += "ECI_LOG_FILE=\"";
    for (char c : (logDirectory / "detection").string()) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    text += '"';
    return text;
}

Database init(const std::filesystem::path& logDirectory) {
    std::string start = makeStartString(logDirectory);
    if (!logDirectory.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(logDirectory, ec);
        if (ec) {
            throw QuorSysException(ErrorId::DB_CREATING_DATABASE_LOG_DIRECTORY_FAILED,
                                   ec.value(), logDirectory.string());
        }
    }
    writeLog(Level::INFO, "sd_init()");
    if (sd_init(start.c_str()) < 0) {
        throw QuorDbException(ErrorId::DB_DATABASE_INITIALIZE_ERROR, sd_get_err());
    }
    if (!logDirectory.empty() &&
        eci_log_set_deter_error(INSERT_REFUSALS, static_cast<int>(std::size(INSERT_REFUSALS))) != 0)
        writeLog(Level::WARNING, "the engine's log keeps a line for every refused insert");
    return Database();
}

Database::~Database() {
    if (!owner_) return;
    writeLog(Level::INFO, "sd_end()");
    if (sd_end() < 0) writeLog(Level::ERROR, "sd_end() error");
}

}  // namespace quor::core::db
