// Files of file-type columns: the reference a column value holds, and the file store that keeps
// the referenced files in one directory.
//
// A file-type column stores a FileTypeData as text (each number unsigned decimal, NUL the byte
// 0); the insert stores the text's terminator too, so a stored value ends with two NUL bytes:
//
//   PART        CONTENT
//   marker      "FILE" (not checked when read back)
//   NUL
//   path        the stored file's path
//   NUL
//   size        file size in bytes, decimal
//   NUL
//   media type  text, may be empty
//   NUL
//   file name   text, may be empty
//   NUL
//   begin       decimal nanoseconds
//   NUL
//   end         decimal nanoseconds
//   NUL
//
// Names in the file-type data directory:
//
//   <36-char lower-case UUID>              a temporary file a component is writing (one found
//                                          as the database opens is an earlier run's: removed)
//   <expiry>_<N|S|M|L>_<time>_<column id>  a stored file
//
// expiry is (time + keep time of the storage group) / 1e9: the second after which the file may
// be deleted; time is the value's time in nanoseconds; the column id may carry a "-". Only
// names matching ^(\d+)_[SMLN]_\d+_.+ are ever deleted, so temporary files and anything
// foreign in the directory are left alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "column_info.h"
#include "quor_time.h"
#include "repeated_line.h"

namespace quor::core::db {

class Column;

// a + b clamped to the 64-bit range, so an expiry computed from a very long keep time lies
// in the far future instead of wrapping into the past.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

// a x b clamped to the 64-bit range.
inline int64_t saturatingMultiply(int64_t a, int64_t b) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    return product;
}

// A reference to one stored file. It owns none of its texts: they must outlive it (after
// fromSerialized they point into the bytes it was given).
class FileTypeData {
public:
    FileTypeData(std::string_view path, uint64_t size, std::string_view mediaType,
                 std::string_view fileName, time::QuorTime begin, time::QuorTime end)
        : path(path), size(size), mediaType(mediaType), fileName(fileName), begin(begin),
          end(end) {}

    // The value text without its final terminator. A text holding a NUL byte would read back
    // as different members, so it is refused: QuorException 46.
    std::string serialize() const;

    // Reads a stored value from the first length bytes at data and never beyond them; the texts
    // of the result point into those bytes. Fewer than six NUL bytes within the length throw
    // QuorException 46. Numbers skip leading blanks, stop at the first non-digit, read as 0
    // without digits and as the largest 64-bit value when they do not fit.
    static FileTypeData fromSerialized(const void* data, size_t length);

    std::string_view path;
    uint64_t size;
    std::string_view mediaType;
    std::string_view fileName;
    time::QuorTime begin;
    time::QuorTime end;
};

// The system calls of the file store, one named slot each, the real ones by default; a test hands
// in a table that refuses a call with an errno (FileTypeHelper::setCalls). Each answers as the
// system call does: -1 with errno set on failure.
struct FileStoreCalls {
    int (*open)(const char* path, int flags, mode_t mode);     // makeTempfileName's new file
    int (*renameNoReplace)(const char* from, const char* to);  // the move: renameat2 RENAME_NOREPLACE
    int (*link)(const char* from, const char* to);             // the move where renameat2 cannot
    int (*unlink)(const char* path);                           // ... and its source (or its undoing)
    int (*openRead)(const char* path, int flags, mode_t mode); // openStoredFile's file, and its look
                                                               // at the directory after a failure
};
extern const FileStoreCalls SYSTEM_FILE_STORE_CALLS;

// The file store of the file-type data directory. It takes no lock: temporary names are random
// and created exclusively, stored names carry their column and time, and the keep times are
// read and written whole.
class FileTypeHelper {
public:
    explicit FileTypeHelper(std::filesystem::path directory) : directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }
    // The calls the store makes; the table must outlive the store. Set before any writer runs.
    void setCalls(const FileStoreCalls* calls) { calls_ = calls; }

    // Keep times in nanoseconds: memory (used for storage group None), then the storage groups
    // Short, Middle, Long.
    void setKeepTimes(int64_t memoryNs, int64_t shortNs, int64_t middleNs, int64_t longNs);
    int64_t memoryKeepNs() const { return keepNs_[0].load(std::memory_order_relaxed); }
    // index 0 Short, 1 Middle, 2 Long.
    int64_t storageKeepNs(int index) const {
        return keepNs_[1 + index].load(std::memory_order_relaxed);
    }
    // The keep time of a storage group; None and unknown groups keep for the memory keep time.
    int64_t keepNs(StorageGroup group) const;

    // The time at which a file written at nowNs with the given keep time has expired.
    static int64_t expiry(int64_t nowNs, int64_t keepNs) { return saturatingAdd(nowNs, keepNs); }

    // The name a file of this column, group and time gets in the directory.
    std::string makeStoredName(int32_t columnId, StorageGroup group, time::QuorTime time) const;

    // A new path in the directory named by a random UUID. The file is created there, empty,
    // with O_EXCL and O_NOFOLLOW, so the name belongs to the caller alone and no planted
    // link can redirect the writer; the caller opens it for writing without O_EXCL. Failures
    // throw std::filesystem::filesystem_error with the path and errno. Files a writer gave up
    // that the store could not remove then (removeAbandoned) are removed first.
    std::filesystem::path makeTempfileName() const;

    // Removes a file of the directory that its writer gave up (a temporary file, or one moved
    // under a stored name that its column refused). A refusing store keeps it: the unlink is
    // refused, or finds nothing because the directory is away (moved, replaced, no right to it)
    // and the file goes with it. Such a file is kept in a list (at most ABANDONED_MAX) and removed
    // at the next temporary file or deletion pass once the store takes files again, with one
    // line counting them. Throws nothing.
    void removeAbandoned(const std::filesystem::path& path) const noexcept;
    // Tries the listed files again: the number removed now (they are logged in one line).
    size_t removeListedAbandoned() const noexcept;
    // The files listed for a later removal.
    size_t abandonedListed() const;
    // Removes the temporary files an earlier run of the process left (its writers gone with it,
    // or its list of files to remove, when it stopped while the store refused them); called as
    // the database opens, before any writer runs. The number removed, logged in one line.
    size_t removeTemporariesOfAnEarlierRun() const noexcept;
    static constexpr size_t ABANDONED_MAX = 100000;

    // Moves source into the directory under its stored name and returns the new path. The move
    // never replaces a file already stored under that name and is refused across file systems;
    // either failure throws QuorSysException 103 with the errno (EEXIST, EXDEV, ...) and leaves
    // the source where it was.
    std::filesystem::path registerFileByMove(const Column& column,
                                             const std::filesystem::path& source,
                                             StorageGroup group, time::QuorTime time) const;
    // Store nothing; kept for callers of the interface. Return an empty path.
    std::filesystem::path registerFileByCopy(const Column& column,
                                             const std::filesystem::path& source,
                                             StorageGroup group, time::QuorTime time) const;
    std::filesystem::path registerFileFromMemory(const Column& column, const void* data,
                                                 size_t length, StorageGroup group,
                                                 time::QuorTime time) const;

    // The real path of a stored file reference, after checking that it lies inside the
    // directory. A reference comes from a stored value, which anyone with write access to the
    // database may have shaped, so nothing opens it unchecked. Throws QuorSysException 104 with
    // the path: the errno of the resolution, or EACCES when it leads outside the directory.
    std::filesystem::path resolveStoredFile(std::string_view reference) const;
    // Opens a checked reference for reading (O_NOFOLLOW, close-on-exec) and returns the
    // descriptor; the caller closes it. Anything but a regular file is refused. Throws as
    // resolveStoredFile, or QuorSysException 101 with the errno and path when opening fails;
    // QuorSysException 54 with the directory's errno and the path instead when the directory
    // itself cannot be opened (moved away, replaced by a file, no right to it): a refusal of the
    // whole store that may pass, where the others concern the one file.
    int openStoredFile(std::string_view reference) const;

    // Removes every stored file whose expiry second lies before now and returns the paths that
    // could not be removed. Such a path counts once, on the first pass that meets it, not again
    // every pass while it stays (it counts anew once it was gone); the count goes through a
    // repeated line per cause at ERROR: the first file named at once, the rest counted. A directory that cannot be opened throws QuorException 54 with the
    // errno; a read error of the directory throws std::filesystem::filesystem_error.
    std::vector<std::filesystem::path> periodicDeletionFile();
    // The same pass at a given time, so that the boundary second can be tested.
    std::vector<std::filesystem::path> periodicDeletionFile(time::QuorTime now);
    // The files counted since each cause's last line, in a last line "..., until the run ended":
    // the passes end (the upkeep stops), and the lines add up to every file.
    void closeRemoveFailureLines();

private:
    std::filesystem::path directory_;
    const FileStoreCalls* calls_ = &SYSTEM_FILE_STORE_CALLS;
    std::mutex reportedMutex_;
    std::set<std::string> reported_;  // guarded by reportedMutex_: names met as not removable
    // Newly unremovable files by cause (the system's text of the refusal), and the last file of
    // each for its counted line; guarded by reportedMutex_.
    RepeatedLines removeFailures_;
    std::map<std::string, std::string> lastUnremovable_;
    // A cause's counted line, naming its last file. reportedMutex_ held.
    void writeRemoveFailureLine(const std::string& cause, const std::string& suffix) const;
    mutable std::mutex abandonedMutex_;
    mutable std::vector<std::string> abandoned_;       // guarded by abandonedMutex_
    mutable std::atomic<bool> anyAbandoned_{false};    // abandoned_ is not empty
    mutable uint64_t abandonedUnlisted_ = 0;           // guarded: past ABANDONED_MAX, not listed
    // Set once at start-up and read by component threads while they register files.
    std::atomic<int64_t> keepNs_[4] = {0, 0, 0, 0};
};

}  // namespace quor::core::db
