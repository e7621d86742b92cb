// Copying one stored file into the dated tree (see emitter_file_copy.h).
#include "emitter_file_copy.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "eci_io.h"
#include "emitter_file.h"

namespace corvantaquor::component::standard::emitters::file {

namespace {

constexpr size_t COPY_BUFFER = 4096;
// Collision numbers tried before a copy gives up with EEXIST.
constexpr unsigned MAX_COLLISIONS = 100000;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr int LEVEL_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens one level below parent, creating it when missing. A level that exists but is not a
// real directory (a file, a link) is refused: the copy must stay inside the tree.
Fd open_level(int parent, const std::string& parent_path, const char* name, const char* what) {
    constexpr int FLAGS = LEVEL_FLAGS;
    Fd fd(eci_sys_openat(parent, name, FLAGS, 0));
    if (fd.get() < 0 && errno == ENOENT) {
        if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) fd = Fd();
        else fd = Fd(eci_sys_openat(parent, name, FLAGS, 0));
    }
    if (fd.get() < 0) {
        const int error = errno;
        const std::string path = parent_path + "/" + name;
        throw FileEmitterOutputException(std::string(what) + " can not create[" + path + "]", error, path);
    }
    return fd;
}

// The minute directory in one call when every level exists and none is a link (or anything
// that resolves outside root); -1 otherwise, and the levels are then walked one by one.
// Thread-sanitizer builds always walk: the sanitizer does not see a descriptor the raw system
// call makes (see eci_sys_openat).
int open_existing_levels(int root, const std::string& relative) {
#if defined(SYS_openat2) && !defined(__SANITIZE_THREAD__)
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
#else
    (void)root;
    (void)relative;
    return -1;
#endif
}

// Moves tmp to name without replacing anything there; false (errno EEXIST) when name is taken.
bool rename_no_replace(int dir, const char* tmp, const char* name) {
    if (::renameat2(dir, tmp, dir, name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a hard link fails as well when name exists.
    if (::linkat(dir, tmp, dir, name, 0) != 0) return false;
    ::unlinkat(dir, tmp, 0);
    return true;
}

int create_at(int dir, const char* name, int flags, mode_t mode) { return eci_sys_openat(dir, name, flags, mode); }
CopyFailure copy_in_kernel(int source, int target, uint64_t* bytes) { return copy_bytes(source, target, true, bytes); }
int unlink_at(int dir, const char* name) { return ::unlinkat(dir, name, 0); }
int rename_at(int dir, const char* from, const char* to) { return rename_no_replace(dir, from, to) ? 0 : -1; }

// Writes all of data; the errno of the failure, else 0. A write that moves nothing counts as EIO.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

const OutputFolderCalls SYSTEM_OUTPUT_FOLDER_CALLS = {create_at, copy_in_kernel, ::close, rename_at, unlink_at};

bool LeftTemporaries::keep(std::string relative) {
    if (paths_.size() >= MAX) return false;
    paths_.push_back(std::move(relative));
    return true;
}

size_t LeftTemporaries::remove(const char* output_dir, const OutputFolderCalls& calls) {
    // 0 when the file is gone from the tree (removed now, or with its folder, or its folder is no
    // longer the directory the copy made), else the errno of the refusal.
    const auto remove_one = [&](const std::string& relative) -> int {
        Fd dir(::open(output_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        size_t from = 0;
        for (size_t slash = relative.find('/'); dir.get() >= 0 && slash != std::string::npos;
             slash = relative.find('/', from)) {
            dir = Fd(eci_sys_openat(dir.get(), relative.substr(from, slash - from).c_str(), LEVEL_FLAGS, 0));
            from = slash + 1;
        }
        if (dir.get() >= 0 && calls.unlink(dir.get(), relative.c_str() + from) == 0) return 0;
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    };
    std::vector<std::string> staying;
    for (std::string& relative : paths_)
        if (remove_one(relative) != 0) staying.push_back(std::move(relative));
    const size_t removed = paths_.size() - staying.size();
    paths_ = std::move(staying);
    return removed;
}

CopyFailure copy_bytes(int source, int target, bool in_kernel, uint64_t* bytes) {
    // The kernel moves the bytes between the two files without a pass through this process (for a
    // 16 KB file two calls instead of nine). It may refuse a pair of files (another file system on
    // an old kernel, a source that is no regular file: EXDEV, EINVAL, EOPNOTSUPP...) and some files
    // report no bytes to it although they have some; both offsets stand where the kernel stopped,
    // so the loop below carries on from there. Only a full disk is final at once; any other error
    // is met again by the loop, which tells a read fault from a write fault.
    for (bool moved = false; in_kernel;) {
        const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, size_t{1} << 30, 0);
        if (n > 0) {
            moved = true;
            *bytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0 && moved) return CopyFailure::None;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) return CopyFailure::Write;
        break;
    }
    char buffer[COPY_BUFFER];
    for (;;) {
        ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CopyFailure::Read;
        if (got == 0) return CopyFailure::None;
        if (int error = write_all(target, buffer, static_cast<size_t>(got))) {
            errno = error;
            return CopyFailure::Write;
        }
        *bytes += static_cast<uint64_t>(got);
    }
}

// A FIFO or device planted under the name is refused rather than read (O_NONBLOCK keeps the
// open itself from waiting; it changes nothing for a regular file).
int open_local_source(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int error = fd.get() < 0 ? errno : 0;
    struct stat st;
    if (error == 0) error = ::fstat(fd.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error != 0) throw FileEmitterIoException(std::string("Source file can not open (") + path + ")", error, path);
    return fd.release();
}

CopyResult copy_into_tree(const char* output_dir, const struct tm& moment, const OutputName& name,
                          const char* source_path, SourceOpener open_source, LeftTemporaries* left,
                          const OutputFolderCalls& calls) {
    // First, so that a refused source leaves nothing behind in the tree.
    Fd source(open_source(source_path));
    const std::string root_path = output_dir;
    // The output directory is the user's own setting and may be a link; nothing below it is.
    Fd root(::open(output_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0 && errno == ENOENT) {
        quor_log_repeated("output directory made", QUOR_LOG_LEVEL_INFO, "Output directory does not exist[%s]",
                          output_dir);
        if (::mkdir(output_dir, 0755) == 0 || errno == EEXIST) root = Fd(::open(output_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (root.get() < 0) {
        const int error = errno;
        throw FileEmitterOutputException("Output directory can not create[" + root_path + "]", error, root_path);
    }

    char year_month[32], day[16], hour[16], minute[16];
    std::snprintf(year_month, sizeof year_month, "%04d%02d", moment.tm_year + 1900, moment.tm_mon + 1);
    std::snprintf(day, sizeof day, "%02d", moment.tm_mday);
    std::snprintf(hour, sizeof hour, "%02d", moment.tm_hour);
    std::snprintf(minute, sizeof minute, "%02d", moment.tm_min);
    std::string path = root_path + "/" + year_month + "/" + day + "/" + hour + "/" + minute;
    Fd dir(open_existing_levels(root.get(), path.substr(root_path.size() + 1)));
    if (dir.get() < 0) {
        path = root_path + "/" + year_month;
        Fd level = open_level(root.get(), root_path, year_month, "Year and month directory");
        Fd next = open_level(level.get(), path, day, "Day directory");
        path += std::string("/") + day;
        level = std::move(next);
        next = open_level(level.get(), path, hour, "Hour directory");
        path += std::string("/") + hour;
        level = std::move(next);
        dir = open_level(level.get(), path, minute, "Minute directory");
        path += std::string("/") + minute;
    }

    struct stat st;

    // The first number whose final and temporary names are both free; the temporary file is
    // created exclusively and never through a link planted under its name.
    unsigned n = 0;
    std::string final_name, tmp_name;
    Fd out;
    for (;; ++n) {
        if (n >= MAX_COLLISIONS)
            throw FileEmitterOutputException("Destnation file can not open (" + path + "/" + final_name + ".tmp)", EEXIST,
                                         path + "/" + final_name + ".tmp");
        final_name = name.final_name(n);
        tmp_name = final_name + TMP_SUFFIX;
        if (::fstatat(dir.get(), final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        out = Fd(calls.create(dir.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() >= 0) break;
        if (const int error = errno; error != EEXIST)
            throw FileEmitterOutputException("Destnation file can not open (" + path + "/" + tmp_name + ")", error,
                                         path + "/" + tmp_name);
    }
    const std::string tmp_path = path + "/" + tmp_name;
    // Lines a copy, at the rate files come: the first at once, then counted.
    quor_log_repeated("temporary name", QUOR_LOG_LEVEL_INFO, "dst_tmp_filename=%s", tmp_name.c_str());
    quor_log_repeated("temporary path", QUOR_LOG_LEVEL_INFO, "dst_tmp_path=%s", tmp_path.c_str());

    // From here on every failure removes the partial temporary file before it is reported; all
    // but a read of the source are the output folder's refusals, and a read that fails once the
    // source is open (a device fault, its store gone from under it) may pass as they may. A
    // folder that refuses the copy may refuse the removal too (read-only, no right, a device
    // fault): the file is then left for the next try, which removes it once the folder lets it.
    auto fail = [&](const char* what, int error, const std::string& file, bool output) {
        if (out.get() >= 0) calls.close(out.release());
        if (calls.unlink(dir.get(), tmp_name.c_str()) != 0 && errno != ENOENT && left != nullptr) {
            const int refused = errno;
            const bool kept = left->keep(tmp_path.substr(root_path.size() + 1));
            quor_log_repeated("temporary file stays", QUOR_LOG_LEVEL_ERROR,
                              "temporary file %s of a failed copy stays in the output folder, which refuses its "
                              "removal [errno:%d]: %s (%zu such files)",
                              tmp_path.c_str(), refused,
                              kept ? "removed at the next try" : "too many wait for removal, not tried again",
                              left->size());
        }
        if (output) throw FileEmitterOutputException(what, error, file);
        throw FileEmitterSourceRefusedException(what, error, file);
    };
    CopyResult result;
    switch (calls.copy(source.get(), out.get(), &result.bytes)) {
    case CopyFailure::None: break;
    case CopyFailure::Read: fail("Can not read data", errno, source_path, false); break;
    case CopyFailure::Write: fail("Can not write data", errno, tmp_path, true); break;
    }
    // close reports write-back failures some file systems keep until then.
    if (calls.close(out.release()) != 0) {
        const int error = errno;
        fail("Can not write data", error, tmp_path, true);
    }

    for (;; ++n) {
        final_name = name.final_name(n);
        result.path = path + "/" + final_name;
        if (calls.rename(dir.get(), tmp_name.c_str(), final_name.c_str()) == 0) break;
        // Taken since it was chosen: another writer got there first; try the next number.
        const int error = errno;
        if (error != EEXIST || n + 1 >= MAX_COLLISIONS) fail("Can not rename file", error, result.path, true);
    }
    quor_log_repeated("copied path", QUOR_LOG_LEVEL_INFO, "dst_path=%s", result.path.c_str());
    return result;
}

}  // namespace corvantaquor::component::standard::emitters::file
