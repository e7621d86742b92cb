// The deletion thread of the file emitter: it removes the tree's minute directories once they are
// older than "keep_hour" hours, then every hour, day and month directory left empty.
//
//   level 0  <output_dir>      entries: year-month directories, six digits ("202401")
//   level 1  YYYYMM            entries: days, two digits
//   level 2  DD                entries: hours, two digits
//   level 3  hh                entries: minute directories, two digits; their age is judged here
//
// The tree lies in a directory other programs read and may write, and the thread deletes with
// the core's rights, so it descends only into real directories named like the tree, opens each
// with O_NOFOLLOW and works relative to the open directory: a link planted at any level is
// never followed, and only regular files and links themselves are removed. Everything else
// stays, and is reported when it keeps a directory from going.
//
// The thread:  start --first pass--> wait(stop, interval) --time-out: pass--> wait ...
//                                     \--stop set (or the wait failed)--> stopped flag --> end
// With "file_delete_interval" 0 the thread makes no pass at all: it waits for the stop.
// A pass ends at its next directory entry once the abort event is set.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "eci_io.h"
#include "emitter_file.h"

namespace corvantaquor::component::standard::emitters::file {

namespace {

constexpr int STOP_POLLS = 50;     // checks of the stopped flag by terminate ...
constexpr int STOP_POLL_MS = 100;  // ... one every 100 ms: 5 seconds at most
constexpr unsigned IDLE_WAIT_MS = 3600000;  // the wait of a thread whose deletion is off

bool all_digits(const char* name, size_t count) {
    if (std::strlen(name) != count) return false;
    for (size_t i = 0; i < count; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Whether name can be an entry of a directory of the given level.
bool tree_name(const char* name, int depth) { return all_digits(name, depth == 0 ? 6 : 2); }

bool aborted(event_t* abort) { return quorcomp_sys_event_wait(abort, 0) == 0; }

void log_remove_failure(const char* format, const char* name, int error) {
    quor_log(QUOR_LOG_LEVEL_ERROR, format, name, error, std::strerror(error));
}

// An entry the pass does not go into: a foreign directory stays silently, anything else (a file,
// a link) is reported as opening it as a directory without following it fails: ENOTDIR.
void keep_foreign(CONTEXT* context, int dir, const char* name, const std::string& path) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) add_io_error(context, path.c_str(), errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "not a directory of the tree, kept [%s]", path.c_str());
        return;
    }
    add_io_error(context, path.c_str(), ENOTDIR);
}

// Empties an old minute directory of its regular files and links; anything else stays.
void empty_minute(CONTEXT* context, int fd, const std::string& path, event_t* abort) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        add_io_error(context, path.c_str(), errno);
        ::close(fd);
        return;
    }
    while (!aborted(abort)) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
            const int error = errno;
            log_remove_failure("Can not remove file [%s][errno:%d msg:%s]", entry->d_name, error);
            add_io_error(context, (path + "/" + entry->d_name).c_str(), error);
        }
    }
    ::closedir(dir);
}

// One level of the tree from its open descriptor fd (taken over). See search_and_remove_dir.
int walk(CONTEXT* context, int fd, const std::string& path, long threshold, int depth, event_t* abort) {
    quor_log(QUOR_LOG_LEVEL_INFO, "search_and_remove_dir start (target dir=%s mode=%d)", path.c_str(), depth);
    if (depth < 0 || depth > 3) {
        ::close(fd);
        return -1;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        add_io_error(context, path.c_str(), errno);
        ::close(fd);
        return -1;
    }
    int searched = 0, removed = 0;
    for (;;) {
        if (aborted(abort)) {
            ::closedir(dir);
            quor_log(QUOR_LOG_LEVEL_INFO, "search_and_remove_dir end   (target dir=%s)(search=%d remove=%d)",
                     path.c_str(), searched, removed);
            // What was not looked at may still be there: the parent keeps this directory.
            return -1;
        }
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        quor_log(QUOR_LOG_LEVEL_DEBUG, "directory entry=%s", name);
        ++searched;
        const std::string child = path + "/" + name;
        if (!tree_name(name, depth)) {
            keep_foreign(context, ::dirfd(dir), name, child);
            continue;
        }
        if (depth < 3) {
            int sub = eci_sys_openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (sub < 0) {
                add_io_error(context, child.c_str(), errno);
                continue;
            }
            if (walk(context, sub, child, threshold, depth + 1, abort) != 0) continue;
        } else {
            struct stat st;
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Its age is unknown (it may have vanished meanwhile): it stays.
                if (errno != ENOENT) add_io_error(context, child.c_str(), errno);
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                add_io_error(context, child.c_str(), ENOTDIR);
                continue;
            }
            const long mtime = static_cast<long>(st.st_mtime);
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[file delete]st_mtime time=%ld", mtime);
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[file delete]delete time=%ld", threshold);
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[file delete]diff time=%ld", mtime - threshold);
            if (mtime >= threshold) continue;
            int sub = eci_sys_openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
            if (sub >= 0)
                empty_minute(context, sub, child, abort);
            else
                add_io_error(context, child.c_str(), errno);
            if (aborted(abort)) continue;  // reported at the top of the loop
        }
        // rmdir removes only an empty real directory; a link put in its place meanwhile is refused.
        if (::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) == 0) {
            quor_log(QUOR_LOG_LEVEL_INFO, "Directory remove success [%s]", child.c_str());
            ++removed;
        } else {
            const int error = errno;
            log_remove_failure("Can not remove directory [%s][errno:%d msg:%s]", child.c_str(), error);
            add_io_error(context, child.c_str(), error);
        }
    }
    ::closedir(dir);
    return searched - removed;
}

void delete_pass(CONTEXT* context) {
    if (context->keep_hour < 0) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "keep_hour %d: nothing is deleted", context->keep_hour);
        return;
    }
    const long now = static_cast<long>(quor_timestamp() / 1000000000ULL);
    const long threshold = now - static_cast<long>(context->keep_hour) * 3600L;
    search_and_remove_dir(context, context->output_dir, threshold, 0, context->abort_event);
}

}  // namespace

CONTEXT::~CONTEXT() {
    quorcomp_sys_event_dispose(stop_event);
    quorcomp_sys_event_dispose(abort_event);
}

int search_and_remove_dir(CONTEXT* context, const char* dir, long threshold, int depth, event_t* abort) {
    // The output directory is the user's own setting and may be a link; levels below are not.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW);
    int fd = ::open(dir, flags);
    if (fd < 0) {
        quor_log(QUOR_LOG_LEVEL_INFO, "search_and_remove_dir start (target dir=%s mode=%d)", dir, depth);
        add_io_error(context, dir, errno);
        return -1;
    }
    return walk(context, fd, dir, threshold, depth, abort);
}

void add_io_error(CONTEXT* context, const char* path, int error) {
    std::lock_guard<std::mutex> lock(context->pending_mutex);
    context->pending_errors.push_back(
        PendingError{error == ENOSPC ? ERROR_DISK_FULL : ERROR_IO_ERROR, path != nullptr ? path : "", error});
}

void* delete_thread(void* arg) {
    // The thread's own reference: the context lives until both it and the instance let go.
    std::shared_ptr<CONTEXT> hold = std::move(*static_cast<std::shared_ptr<CONTEXT>*>(arg));
    delete static_cast<std::shared_ptr<CONTEXT>*>(arg);
    CONTEXT* context = hold.get();
    quor_set_current_thread_context(context->component);
    quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread start");
    context->delete_stopped.store(false);

    if (context->file_delete_interval == 0) {
        // A wait of 0 ms returns at once: passes without pause would spin and flood the log.
        quor_log(QUOR_LOG_LEVEL_INFO, "File deletion off (file_delete_interval 0)");
        while (quorcomp_sys_event_wait(context->stop_event, IDLE_WAIT_MS) == 1) {
        }
    } else {
        delete_pass(context);
        // A failed wait (-1) ends the thread as a stop does: waiting again would fail at once.
        while (quorcomp_sys_event_wait(context->stop_event, context->file_delete_interval) == 1) {
            {
                std::lock_guard<std::mutex> lock(context->pending_mutex);
                context->pending_errors.clear();
            }
            delete_pass(context);
        }
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread stop");
    context->delete_stopped.store(true);
    return nullptr;
}

bool emitter_file_create_delete_thread(CONTEXT* context) {
    quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread create");
    const char* failed = nullptr;
    int error = 0;
    context->stop_event = quorcomp_sys_event_create();
    if (context->stop_event == nullptr) {
        failed = "Can not create event [errno:%d msg:%s]";
        error = errno;
    }
    if (failed == nullptr) {
        context->abort_event = quorcomp_sys_event_create();
        if (context->abort_event == nullptr) {
            failed = "Can not create event [errno:%d msg:%s]";
            error = errno;
        }
    }
    if (failed == nullptr) {
        auto* reference = new (std::nothrow) std::shared_ptr<CONTEXT>(context->owner);
        context->delete_thread =
            reference != nullptr ? quorcomp_sys_thread_create(delete_thread, reference, 1) : nullptr;
        if (context->delete_thread == nullptr) {
            error = reference != nullptr ? errno : ENOMEM;
            delete reference;
            failed = "Can not create thread [errno:%d msg:%s]";
        }
    }
    if (failed == nullptr) return true;
    quor_log(QUOR_LOG_LEVEL_ERROR, failed, error, std::strerror(error));
    QUOR_ERROR_INFO info{};
    info._error_type_index = ERROR_INTERNAL_ERROR;
    quor_status_add_error(context->status, info);
    quor_component_register_status(context->component, context->status);
    return false;
}

void emitter_file_terminate_delete_thread(CONTEXT* context) {
    quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread terminate");
    if (context->delete_thread != nullptr) {
        if (!context->delete_stopped.load()) {
            quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread stopping");
            quorcomp_sys_event_set(context->abort_event);
            quorcomp_sys_event_set(context->stop_event);
            for (int i = 0; i < STOP_POLLS && !context->delete_stopped.load(); ++i) quorcomp_sys_sleep(STOP_POLL_MS);
            quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread stopped");
        }
        quorcomp_sys_thread_dispose(context->delete_thread);
        context->delete_thread = nullptr;
        if (!context->delete_stopped.load()) {
            // Still inside a system call: the events go with the context when the thread lets go.
            quor_log(QUOR_LOG_LEVEL_WARNING, "File delete thread still running; it ends on its own");
            quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread terminated");
            return;
        }
    }
    quorcomp_sys_event_dispose(context->stop_event);
    context->stop_event = nullptr;
    quorcomp_sys_event_dispose(context->abort_event);
    context->abort_event = nullptr;
    quor_log(QUOR_LOG_LEVEL_INFO, "File delete thread terminated");
}

}  // namespace corvantaquor::component::standard::emitters::file
