// Running information: small state a component keeps from one run to the next and across
// restarts of the core, as raw bytes under a key.
//
//   <optional information directory>/<instance id>/<key>   exactly the bytes saved, nothing else
//
// The instance directory comes from the instance id, which clients choose freely: an id that
// would not name one directory of its own ("", ".", "..", or one holding "/" or a NUL byte) is
// refused here (such instances may still be created and run). A key is a relative path inside
// the directory, runs of slashes counting as one; an empty or absolute key, or one with a ".."
// element, is refused, so no key reaches outside the instance's directory. A key with a
// slash names a file in a subdirectory that must already exist.
//
// A save writes a temporary file beside the key's file, syncs it and renames it over the old
// file, then syncs the directory: a crash at any point leaves either the old or the new content,
// never a cut file. Leftover temporary files (".<name>.tmp-<pid>-<n>") of a crash are never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "component_instance.h"
#include "quor_exception.h"

namespace quor::core::fw {

namespace {

bool isDirectoryId(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

bool isRelativeKey(const char* key) {
    if (key == nullptr || key[0] == '\0' || key[0] == '/') return false;
    std::string_view rest(key);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view element = rest.substr(0, slash);
        if (element == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

const char* keyText(const char* key) { return key != nullptr ? key : ""; }

// Writes all of size bytes; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name no other save uses: the pid and a per-process count; O_EXCL catches the rest.
std::filesystem::path temporaryPathFor(const std::filesystem::path& file) {
    static std::atomic<uint64_t> counter{0};
    std::string name = "." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return file.parent_path() / name;
}

// Syncs a directory so that a rename inside it survives a power loss; false with errno set.
bool syncDirectory(const std::filesystem::path& directory) {
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

}  // namespace

void ComponentInstance::saveRunningInfo(const char* key, const void* data, std::size_t size) {
    const std::filesystem::path& directory = optionalInfoFilePath_;
    if (!isDirectoryId(id_.text()))
        throw QuorSysException(ErrorId::FW_NOT_CREATE_DIRECTORY_COMPONENT_RUNNING_INFO, EINVAL, id_.text());
    if (!isRelativeKey(key))
        throw QuorSysException(ErrorId::FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO, EINVAL, keyText(key));

    std::error_code ec;
    bool created = std::filesystem::create_directories(directory, ec);
    if (ec) throw QuorSysException(ErrorId::FW_NOT_CREATE_DIRECTORY_COMPONENT_RUNNING_INFO, ec.value(), directory);
    if (created) writeLog(Level::INFO, "component optional directory '%s' created", directory.c_str());

    const std::filesystem::path file = directory / key;
    auto fail = [&](int error) {
        throw QuorSysException(ErrorId::FW_IO_ERROR_WRITING_COMPONENT_RUNNING_INFO, error, file);
    };
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporaryPathFor(file);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) fail(errno);
    }
    bool ok = writeAll(fd, data, size) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        fail(error);
    }
    if (!syncDirectory(file.parent_path())) fail(errno);
}

const std::vector<uint8_t>& ComponentInstance::loadRunningInfo(const char* key) {
    const std::filesystem::path& directory = optionalInfoFilePath_;
    if (!isDirectoryId(id_.text()))
        throw QuorSysException(ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING, EINVAL, id_.text());
    if (!isRelativeKey(key))
        throw QuorSysException(ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING, EINVAL, keyText(key));

    const std::filesystem::path file = directory / key;
    auto fail = [&](int error) {
        throw QuorSysException(ErrorId::FW_NOT_OPEN_COMPONENT_RUNNING_INFO_READING, error, file);
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    // Read into a new buffer: a failed load leaves the last one as it was.
    std::vector<uint8_t> content;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            fail(error);
        }
        content.insert(content.end(), chunk, chunk + n);
    }
    if (::close(fd) != 0) fail(errno);
    loadedRunningInfo_ = std::move(content);
    return loadedRunningInfo_;
}

}  // namespace quor::core::fw
