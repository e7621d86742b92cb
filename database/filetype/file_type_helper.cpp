// File references of file-type columns and the file store of their directory.
#include "file_type_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <system_error>

#include "client_regex.h"
#include "column.h"
#include "eci_io.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr char SEPARATOR = '\0';
// A value holds seven fields, so six separators lie between them. The one after the end time is
// not counted, because the reader lets that field run to the end of the bytes instead.
constexpr int FIELD_SEPARATORS = 6;

// Digits after optional leading blanks, up to the first non-digit or the end of [at, end); no
// digits read as 0 and a number beyond 64 bits as the largest value, as strtoull would.
uint64_t readDecimal(const char* at, const char* end) {
    while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    uint64_t value = 0;
    // A sign is not a digit, so "-5" reads as 0, and "12x" reads as 12.
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        // Both steps are checked because either can overflow: for 18446744073709551616 the
        // multiplication still fits and only adding the last 6 goes past the limit.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(*at - '0'), &value))
            return UINT64_MAX;
    }
    return value;
}

void appendField(std::string& out, std::string_view text) {
    // Checked before anything is appended, so a refused text leaves out as it was.
    if (text.find(SEPARATOR) != std::string_view::npos)
        throw QuorException(ErrorId::DB_INVALID_FILE_TYPE_DATA);
    out.append(text);
    out.push_back(SEPARATOR);
}

// The C library declares open with variable arguments, so its address does not fit the
// three-argument slots of FileStoreCalls; this wrapper has the exact signature.
int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int systemRenameNoReplace(const char* from, const char* to) {
    // The kernel checks for the destination and renames in one step, so no other process can
    // create the name in between. An existing destination gives EEXIST.
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int systemLink(const char* from, const char* to) { return ::link(from, to); }
int systemUnlink(const char* path) { return ::unlink(path); }

// Moves source to destination unless destination exists. File systems without the no-replace
// rename get a hard link and an unlink, which refuse an existing name just the same.
void moveWithoutReplacing(const FileStoreCalls& calls, const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
    if (calls.renameNoReplace(source.c_str(), destination.c_str()) == 0) return;
    int error = errno;
    // These three errors mean that the kernel or file system does not offer the call, so the
    // fallback is worth trying. Others, such as EEXIST or EXDEV, are real refusals and go to the
    // caller at once.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        throw QuorSysException(ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN, error);
    if (calls.link(source.c_str(), destination.c_str()) != 0)
        throw QuorSysException(ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN, errno);
    // From the link until this unlink succeeds, the file has both names.
    if (calls.unlink(source.c_str()) != 0) {
        // The source must stay the only name of the file when the move is reported failed.
        error = errno;
        // The errno was saved just before, since this call can overwrite it and the exception must
        // carry the reason the source could not be unlinked.
        calls.unlink(destination.c_str());
        throw QuorSysException(ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN, error);
    }
}

// Stored names: expiry second, storage group letter, time, column id.
const std::regex& deletionPattern() {
    // Compiled once, on the first call; the language lets only one thread run the initialisation
    // while others wait.
    static const std::regex pattern = [] {
        utils::fillNarrowCache();
        return std::regex(R"(^(\d+)_[SMLN]_\d+_.+)", std::regex::ECMAScript);
    }();
    return pattern;
}

// The name makeTempfileName gives: a lower-case UUID.
bool isTemporaryName(std::string_view name) {
    // 32 hex digits and 4 dashes, grouped 8-4-4-4-12, which puts the dashes at 8, 13, 18 and 23. A
    // name from makeStoredName contains underscores and so cannot pass.
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string errorText(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

// The entries follow the order of the struct's slots. open and openRead share one wrapper here but
// stay separate slots, so that one can be replaced without the other.
const FileStoreCalls SYSTEM_FILE_STORE_CALLS = {systemOpen, systemRenameNoReplace, systemLink, systemUnlink,
                                                 systemOpen};

std::string FileTypeData::serialize() const {
    std::string out;
    // 80 covers everything but the three texts: 4 bytes of marker, at most 20 digits for each of
    // three numbers and 7 separators make 71, so the string does not grow while it is filled.
    out.reserve(path.size() + mediaType.size() + fileName.size() + 80);
    appendField(out, "FILE");
    appendField(out, path);
    appendField(out, std::to_string(size));
    appendField(out, mediaType);
    appendField(out, fileName);
    // A negative time is written as its unsigned 64-bit pattern: -1 becomes 18446744073709551615,
    // which fromSerialized reads and casts back to -1.
    appendField(out, std::to_string(static_cast<uint64_t>(begin.nanoseconds())));
    appendField(out, std::to_string(static_cast<uint64_t>(end.nanoseconds())));
    return out;
}

FileTypeData FileTypeData::fromSerialized(const void* data, size_t length) {
    if (data == nullptr) throw QuorException(ErrorId::DB_INVALID_FILE_TYPE_DATA);
    const char* bytes = static_cast<const char*>(data);
    const char* limit = bytes + length;
    // Where each field starts: just past the separator before it.
    const char* start[FIELD_SEPARATORS + 1];
    start[0] = bytes;
    for (int i = 1; i <= FIELD_SEPARATORS; ++i) {
        // The search may begin at limit when the previous separator was the last byte. It then
        // finds nothing and the value is refused, so no byte past the end is read.
        const char* sep = std::find(start[i - 1], limit, SEPARATOR);
        if (sep == limit) throw QuorException(ErrorId::DB_INVALID_FILE_TYPE_DATA);
        start[i] = sep + 1;
    }
    // Texts run to the next field's separator; the end time runs to its own or to the limit.
    auto text = [&](int field) {
        // The separator sits one byte before the next field, hence the - 1; two separators in a
        // row give an empty text. The field must be below FIELD_SEPARATORS, as the next entry of
        // start is read too.
        return std::string_view(start[field], static_cast<size_t>(start[field + 1] - 1 - start[field]));
    };
    // Accepts the value with or without its final terminator. If nothing follows the sixth
    // separator, the end time reads as 0.
    const char* endOfLast = std::find(start[FIELD_SEPARATORS], limit, SEPARATOR);
    return FileTypeData(text(1), readDecimal(start[2], start[3] - 1), text(3), text(4),
                        time::QuorTime(static_cast<int64_t>(readDecimal(start[5], start[6] - 1))),
                        time::QuorTime(static_cast<int64_t>(readDecimal(start[6], endOfLast))));
}

void FileTypeHelper::setKeepTimes(int64_t memoryNs, int64_t shortNs, int64_t middleNs,
                                  int64_t longNs) {
    // Each keep time is replaced whole, but the four are not replaced as one: a concurrent reader
    // may see a new Short beside an old Long.
    keepNs_[0].store(memoryNs, std::memory_order_relaxed);
    keepNs_[1].store(shortNs, std::memory_order_relaxed);
    keepNs_[2].store(middleNs, std::memory_order_relaxed);
    keepNs_[3].store(longNs, std::memory_order_relaxed);
}

int64_t FileTypeHelper::keepNs(StorageGroup group) const {
    int32_t saveGroup = toSaveGroup(group);
    // A negative save group means no storage group and selects the memory time. Any other must be
    // 0 to 2, since storageKeepNs uses it as an index without a check.
    return saveGroup < 0 ? memoryKeepNs() : storageKeepNs(saveGroup);
}

std::string FileTypeHelper::makeStoredName(int32_t columnId, StorageGroup group,
                                           time::QuorTime time) const {
    // Rounded down to whole seconds: time 5000000000 with a keep time of 2500000000 gives
    // 7500000000, so second 7. The deletion pass waits until second 7 is over, so rounding does
    // not delete a file early. A saturated sum gives 9223372036.
    uint64_t expirySecond =
        static_cast<uint64_t>(expiry(time.nanoseconds(), keepNs(group))) / NS_PER_SECOND;
    return std::to_string(expirySecond) + "_" + toShortString(group) + "_" +
           std::to_string(static_cast<uint64_t>(time.nanoseconds())) + "_" +
           std::to_string(columnId);
}

void FileTypeHelper::removeAbandoned(const std::filesystem::path& path) const noexcept {
    int error = calls_->unlink(path.c_str()) == 0 ? 0 : errno;
    if (error == 0) return;
    if (error == ENOENT) {
        // Nothing there: gone already, unless the directory is away and the file with it.
        int directory = calls_->openRead(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        // If the directory opens, the file is truly gone and need not be listed. If it does not,
        // the file may return with the directory, so control falls through to the list.
        if (directory >= 0) {
            close(directory);
            return;
        }
    }
    // Locking, copying the path and growing the list can throw, and an exception leaving a
    // noexcept function would end the process.
    try {
        std::lock_guard<std::mutex> lock(abandonedMutex_);
        if (abandoned_.size() < ABANDONED_MAX) {
            abandoned_.push_back(path.string());
            // Set under the lock after the entry is in place; removeListedAbandoned reads it
            // without the lock to learn whether there is work.
            anyAbandoned_.store(true, std::memory_order_release);
        } else if (abandonedUnlisted_++ == 0) {
            // The counter is 0 only for the first file past the limit, so that file writes the
            // line and later ones are just counted.
            writeLog(Level::ERROR, "%zu files a writer gave up wait for the file store to remove them; more are not "
                     "listed and stay in %s", abandoned_.size(), directory_.c_str());
        }
    } catch (...) {
    }
}

size_t FileTypeHelper::removeListedAbandoned() const noexcept {
    // makeTempfileName comes through here for every new file, so the usual empty list costs one
    // atomic load and no lock.
    if (!anyAbandoned_.load(std::memory_order_acquire)) return 0;
    try {
        std::lock_guard<std::mutex> lock(abandonedMutex_);
        size_t removed = 0;
        // Once the directory has opened, later missing files in this pass count as gone without
        // another look. While it does not open, each missing file asks again.
        bool directoryThere = false;
        std::vector<std::string> kept;
        for (std::string& path : abandoned_) {
            int error = calls_->unlink(path.c_str()) == 0 ? 0 : errno;
            if (error == 0) {
                ++removed;
                continue;
            }
            if (error == ENOENT && !directoryThere) {
                int directory = calls_->openRead(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
                if (directory >= 0) close(directory);
                directoryThere = directory >= 0;
            }
            // Kept are files the store refused to remove and files missing along with their
            // directory. Of three paths, one unlinked, one missing from a present directory and
            // one refused with EACCES, the first is counted, the second dropped and the third
            // kept.
            if (error != ENOENT || !directoryThere) kept.push_back(std::move(path));
        }
        abandoned_ = std::move(kept);
        // Updated under the same lock as the list, so a file added by another thread cannot be
        // hidden by a late false.
        anyAbandoned_.store(!abandoned_.empty(), std::memory_order_release);
        if (removed != 0)
            writeLog(Level::WARNING, "%zu files writers gave up while the file store refused them are removed (%zu "
                     "still wait)", removed, abandoned_.size());
        return removed;
    } catch (...) {
        return 0;
    }
}

size_t FileTypeHelper::abandonedListed() const {
    // The flag tells only whether the list is empty; reading its size needs the lock, as a writer
    // may be growing it.
    std::lock_guard<std::mutex> lock(abandonedMutex_);
    return abandoned_.size();
}

size_t FileTypeHelper::removeTemporariesOfAnEarlierRun() const noexcept {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(eci_sys_opendir(directory_.c_str()), closedir);
    if (!dir) return 0;  // made later, or away: nothing of an earlier run to find now
    size_t removed = 0, staying = 0;
    for (const dirent* entry; (entry = readdir(dir.get())) != nullptr;) {
        const std::string_view name = entry->d_name;
        // The name alone decides, so a temporary file still being written would match as well.
        // That is why this must run before the first makeTempfileName.
        if (!isTemporaryName(name)) continue;
        if (calls_->unlink((directory_ / name).c_str()) == 0) ++removed;
        else if (errno != ENOENT) ++staying;
    }
    if (removed != 0 || staying != 0)
        writeLog(staying != 0 ? Level::ERROR : Level::INFO,
                 "%zu temporary files an earlier run left in the file store are removed (%zu could not be)", removed,
                 staying);
    return removed;
}

std::filesystem::path FileTypeHelper::makeTempfileName() const {
    removeListedAbandoned();
    // A clash of random UUIDs is all but impossible; the bound only keeps a directory that
    // answers EEXIST to everything from looping for ever.
    constexpr int ATTEMPTS = 16;
    // Starts as EEXIST so that the loop is entered. Only a taken name leads to another attempt; an
    // error such as ENOSPC ends the loop at once and is thrown below.
    int error = EEXIST;
    std::filesystem::path candidate;
    for (int attempt = 0; attempt < ATTEMPTS && error == EEXIST; ++attempt) {
        uuid_t raw;
        // 36 characters and the terminating NUL.
        char text[37];
        uuid_generate_random(raw);
        uuid_unparse_lower(raw, text);
        candidate = directory_ / text;
        int fd = calls_->open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
        error = errno;
    }
    throw std::filesystem::filesystem_error(errorText(error), candidate,
                                            std::error_code(error, std::system_category()));
}

std::filesystem::path FileTypeHelper::registerFileByMove(const Column& column,
                                                         const std::filesystem::path& source,
                                                         StorageGroup group,
                                                         time::QuorTime time) const {
    // The expiry is fixed here from the keep times in force now; a later setKeepTimes does not
    // change names already given. The same column, group, time and keep time give the same name,
    // so a second such file is refused with EEXIST.
    std::filesystem::path destination =
        directory_ / makeStoredName(column.columnId(), group, time);
    // A file already under its stored name needs no move, and the no-replace rename would refuse
    // it because the destination exists.
    if (source != destination) moveWithoutReplacing(*calls_, source, destination);
    return destination;
}

std::filesystem::path FileTypeHelper::registerFileByCopy(const Column&,
                                                         const std::filesystem::path&,
                                                         StorageGroup, time::QuorTime) const {
    return {};
}

std::filesystem::path FileTypeHelper::registerFileFromMemory(const Column&, const void*, size_t,
                                                             StorageGroup, time::QuorTime) const {
    return {};
}

std::filesystem::path FileTypeHelper::resolveStoredFile(std::string_view reference) const {
    std::error_code ec;
    // Both paths are resolved through symbolic links and dot-dot parts before they are compared.
    // canonical needs an existing path, so a missing file already fails here with ENOENT.
    std::filesystem::path home = std::filesystem::canonical(directory_, ec);
    if (ec) throw QuorSysException(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, ec.value(), reference);
    std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(reference), ec);
    if (ec) throw QuorSysException(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, ec.value(), reference);
    // Inside means below: every component of the directory, then at least one more.
    auto [h, r] = std::mismatch(home.begin(), home.end(), real.begin(), real.end());
    // With the directory /data/ft, /data/ft/x passes. /data/ft2/x is refused because whole
    // components are compared, not characters, and /data/ft itself because nothing follows the
    // directory.
    if (h != home.end() || r == real.end())
        throw QuorSysException(ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES, reference);
    return real;
}

int FileTypeHelper::openStoredFile(std::string_view reference) const {
    std::filesystem::path real;
    int fd = -1;
    try {
        real = resolveStoredFile(reference);
        // Non-blocking so that a FIFO planted under a stored name cannot hang the reader; it is
        // refused below with everything else that is not a regular file.
        fd = calls_->openRead(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
        // Thrown inside the try block so that a failed open gets the same look at the directory as
        // a failed resolution.
        if (fd < 0) throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, errno, reference);
    } catch (const QuorSysException&) {
        // A file missing from a store that is away is not gone: its reader waits for the store.
        int directory = calls_->openRead(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (directory < 0)
            throw QuorSysException(ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS, errno, reference);
        close(directory);
        // The directory is there, so the failure concerns this one file and the first exception
        // goes on unchanged.
        throw;
    }
    struct stat st;
    // Asked of the descriptor, not the path, so the answer holds for the very file that was
    // opened. Anything but a regular file becomes EINVAL.
    int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    // Clears only the non-blocking flag and keeps the others, so the caller gets a descriptor with
    // ordinary blocking reads.
    if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        close(fd);
        throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, error, reference);
    }
    return fd;
}

std::vector<std::filesystem::path> FileTypeHelper::periodicDeletionFile() {
    return periodicDeletionFile(time::QuorTime::now());
}

std::vector<std::filesystem::path> FileTypeHelper::periodicDeletionFile(time::QuorTime now) {
    removeListedAbandoned();
    // A time before 1970 counts as 0. Cast directly, a negative second would become a huge number
    // and every stored file would look expired.
    uint64_t nowSecond = static_cast<uint64_t>(std::max<int64_t>(now.seconds(), 0));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(eci_sys_opendir(directory_.c_str()), closedir);
    if (!dir) {
        // Saved first, since logging may change errno before the exception is built.
        int error = errno;
        writeLog(Level::ERROR, "periodicDeletionFile() directory_iterator : %s -> %s",
                 directory_.c_str(), errorText(error).c_str());
        throw QuorException(ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS, error);
    }
    std::vector<std::filesystem::path> failed;
    std::set<std::string> unremovable;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be cleared each time, because the work on the previous entry may have set it.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno == 0) break;
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error(
                "periodicDeletionFile", directory_,
                std::error_code(errno, std::system_category()));
        }
        const char* name = entry->d_name;
        std::cmatch match;
        if (!std::regex_match(name, match, deletionPattern())) continue;
        uint64_t expirySecond = 0;
        // The pattern allows any number of digits, so an expiry such as 99999999999999999999
        // matches and yet does not fit. The match points into the directory entry and must be used
        // before the next readdir.
        auto [end, parsed] = std::from_chars(match[1].first, match[1].second, expirySecond);
        if (parsed != std::errc()) {
            // Not a name this store wrote; one such file must not end the pass for the rest.
            writeLog(Level::WARNING,
                     "periodicDeletionFile() skipped %s: expiry does not fit 64 bits", name);
            continue;
        }
        // The expiry second itself still belongs to the file: with expiry 7 it stays at second 7
        // and is removed from second 8 on.
        if (expirySecond >= nowSecond) continue;
        writeLog(Level::DEBUG, "remove file data: %s", name);
        std::filesystem::path path = directory_ / name;
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec && ec.value() != ENOENT) {
            {
                std::lock_guard<std::mutex> lock(reportedMutex_);
                // reported_ holds the names the previous complete pass could not remove; those
                // were counted then and are not counted again.
                if (reported_.count(name) == 0) {
                    // A store that refuses removals refuses every file alike (a serializer makes
                    // files at a hundred a second): a line per cause, then counted.
                    const std::string cause = ec.message();
                    const RepeatedLineTurn turn = removeFailures_.of(cause).occur();
                    lastUnremovable_[cause] = name;
                    if (turn.write)
                        writeLog(Level::ERROR, "remove : %s -> %s%s", name, cause.c_str(),
                                 RepeatedLine::suffix(turn).c_str());
                }
            }
            // Recorded even when already reported, since this set replaces reported_ at the end
            // and a name left out would count as new in the next pass.
            unremovable.insert(name);
            failed.push_back(std::move(path));
        }
    }
    std::lock_guard<std::mutex> lock(reportedMutex_);
    // The files counted since a cause's last line are told once its interval has passed, even
    // when no new one comes to ask for the line.
    for (const auto& [cause, line] : removeFailures_.entries()) {
        const RepeatedLineTurn turn = line->due();
        if (turn.write) writeRemoveFailureLine(cause, RepeatedLine::suffix(turn));
    }
    // Replaced, not merged: if A and B fail in one pass and only B in the next, A is forgotten and
    // counts anew should it fail again. A pass that ends in an exception leaves the old set in
    // place.
    reported_ = std::move(unremovable);
    return failed;
}

void FileTypeHelper::closeRemoveFailureLines() {
    std::lock_guard<std::mutex> lock(reportedMutex_);
    for (const auto& [cause, line] : removeFailures_.entries()) {
        // Unlike due() at the end of a pass, this ends the line of each cause, so it belongs after
        // the last pass.
        const RepeatedLineTurn turn = line->close();
        if (turn.write) writeRemoveFailureLine(cause, RepeatedLine::closingSuffix(turn));
    }
}

void FileTypeHelper::writeRemoveFailureLine(const std::string& cause, const std::string& suffix) const {
    // Looked up with find, as the method is const and must not add an entry; a cause without a
    // recorded file is logged with an empty name.
    const auto last = lastUnremovable_.find(cause);
    writeLog(Level::ERROR, "remove : %s -> %s%s", last != lastUnremovable_.end() ? last->second.c_str() : "",
             cause.c_str(), suffix.c_str());
}

}  // namespace quor::core::db
