#include "database.h"

#include <sd.h>

#include <cerrno>
#include <system_error>

#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {
constexpr const char* START_PARAMETERS = "GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=64;";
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
    return Database();
}

Database::~Database() {
    if (!owner_) return;
    writeLog(Level::INFO, "sd_end()");
    if (sd_end() < 0) writeLog(Level::ERROR, "sd_end() error");
}

}  // namespace quor::core::db
