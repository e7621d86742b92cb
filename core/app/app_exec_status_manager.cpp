#include "app_exec_status_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "logging.h"

namespace quor::core {

namespace {

constexpr int64_t NANOS_PER_MILLI = 1'000'000;

// Indexed by the status value; getStatusFrom searches the first six (Unknown is never matched).
constexpr std::array<const char*, 7> STATUS_NAMES = {
    "Initializing", "Running", "Finalizing", "Finished", "Error", "Unparsable", "Unknown",
};

uint64_t toMillis(time::QuorTime time) {
    return static_cast<uint64_t>(time.nanoseconds()) / NANOS_PER_MILLI;
}

// More links than this in a row is a loop; the path is then used as it is.
constexpr int MAX_LINKS_FOLLOWED = 40;

// The file a chain of symbolic links ends at, so that the link stays and the file it names is
// the one replaced, as a write through the link always did.
std::filesystem::path linkTarget(std::filesystem::path path) {
    std::error_code ec;
    for (int i = 0; i < MAX_LINKS_FOLLOWED && std::filesystem::is_symlink(path, ec); ++i) {
        std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

bool writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file with text whole: the text goes into "<name>.tmp" beside it, which is flushed
// and renamed over the file, and the folder is flushed so that the new name is on the disk. A
// reader, or a start after a crash at any point, finds the old content or the new, never an
// empty or partial file. An existing file's permission bits are kept.
bool replaceWhole(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path target = linkTarget(path);
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

}  // namespace

std::string AppExecStatus::toString(Status status) {
    auto index = static_cast<uint32_t>(status);
    return index < STATUS_NAMES.size() ? STATUS_NAMES[index] : "";
}

AppExecStatus::Status AppExecStatus::getStatusFrom(const char* text) {
    for (std::size_t i = 0; i + 1 < STATUS_NAMES.size(); ++i)
        if (text != nullptr && strcasecmp(text, STATUS_NAMES[i]) == 0) return static_cast<Status>(i);
    return Status::Unknown;
}

void to_json(nlohmann::json& j, const AppExecStatus& status) {
    // The library sorts members by key, which here is also the file's order.
    j = nlohmann::json::object();
    j["start_timestamp"] = toMillis(status.startTime);
    j["status"] = AppExecStatus::toString(status.status);
    j["status_timestamp"] = toMillis(status.statusTime);
}

void from_json(const nlohmann::json& j, AppExecStatus& status) {
    auto millis = [&](const char* key) {
        const nlohmann::json& value = j.at(key);
        if (!value.is_number())
            throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a number", &value);
        // A float outside the unsigned range would make the conversion undefined.
        if (value.is_number_float() && !(value.get<double>() >= 0.0 && value.get<double>() < 18446744073709551616.0))
            throw nlohmann::json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &value);
        return time::QuorTime(static_cast<int64_t>(value.get<uint64_t>() * NANOS_PER_MILLI));
    };
    status.startTime = millis("start_timestamp");
    status.status = AppExecStatus::getStatusFrom(j.at("status").get_ref<const std::string&>().c_str());
    status.statusTime = millis("status_timestamp");
}

AppExecStatusManager::AppExecStatusManager(const std::filesystem::path& path) : path_(path) {
    time::QuorTime now = time::QuorTime::now();
    current_ = {now, AppExecStatus::Status::Initializing, now};
    loadPrevStatus();
}

void AppExecStatusManager::set(AppExecStatus::Status status) {
    current_.status = status;
    current_.statusTime = time::QuorTime::now();
    storeCurrStatus();
}

void AppExecStatusManager::setInitializing() { set(AppExecStatus::Status::Initializing); }
void AppExecStatusManager::setRunning() { set(AppExecStatus::Status::Running); }
void AppExecStatusManager::setFinalizing() { set(AppExecStatus::Status::Finalizing); }
void AppExecStatusManager::setFinished() { set(AppExecStatus::Status::Finished); }
void AppExecStatusManager::setError() { set(AppExecStatus::Status::Error); }

void AppExecStatusManager::storeCurrStatus() {
    if (path_.empty()) return;
    try {
        nlohmann::json j = current_;
        if (!replaceWhole(path_, j.dump(2) + "\n"))
            writeLog(Level::ERROR, "storing app_exec_status file '%s' failed.", path_.c_str());
    } catch (const std::exception&) {
        writeLog(Level::ERROR, "storing app_exec_status file '%s' failed.", path_.c_str());
    }
}

void AppExecStatusManager::loadPrevStatus() {
    previous_.reset();
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::file_status found = std::filesystem::status(path_, ec);  // follows a symbolic link
    if (found.type() == std::filesystem::file_type::not_found && !ec) return;
    if (ec) {
        if (ec.value() == ENOENT || ec.value() == ENOTDIR) return;
        throw std::filesystem::filesystem_error(ec.message(), path_, ec);
    }
    try {
        std::ifstream in(path_, std::ios::binary);
        AppExecStatus read{time::QuorTime(0), AppExecStatus::Status::Unknown, time::QuorTime(0)};
        from_json(nlohmann::json::parse(in), read);
        if (read.status == AppExecStatus::Status::Finished || read.status == AppExecStatus::Status::Error) return;
        previous_ = read;
    } catch (const nlohmann::json::exception& e) {
        writeLog(Level::ERROR, "parsing app_exec_status file '%s' failed.", path_.c_str());
        writeLog(Level::ERROR, e);
        previous_ = AppExecStatus{time::QuorTime(0), AppExecStatus::Status::Unparsable, time::QuorTime(0)};
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, "loading app_exec_status file '%s' failed.", path_.c_str());
        writeLog(Level::ERROR, e);
        previous_ = AppExecStatus{time::QuorTime(0), AppExecStatus::Status::Unknown, time::QuorTime(0)};
    } catch (...) {
        writeLog(Level::ERROR, "loading app_exec_status file '%s' failed.", path_.c_str());
        previous_ = AppExecStatus{time::QuorTime(0), AppExecStatus::Status::Unknown, time::QuorTime(0)};
    }
}

}  // namespace quor::core
