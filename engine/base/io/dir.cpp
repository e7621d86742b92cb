/*
 * dir.cpp - directory checks, the working directory and the program path.
 */
#include "eci_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eci_error.h"

namespace {

constexpr int kErrSelf = 604;
constexpr int kErrMkdir = 605;
constexpr int kErrChdir = 606;
constexpr int kErrArgument = 10471;
constexpr int kErrNotFound = 110401;
constexpr int kErrNotDir = 110402;

}  // namespace

extern "C" {

// An existing directory succeeds whatever create is. With create set, only the last path component
// can be made, because mkdir does not make missing parents.
int eci_dir_check(const char *path, int create)
{
    if (path == nullptr) {
        eci_error_set(nullptr, 0, kErrArgument, 0, "[DIR] Failed to check directory.(arguments error)", nullptr, 0);
        return -1;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        eci_error_set(nullptr, 0, kErrNotDir, 0, "[DIR] Failed to check directory '%s'.(not directory)", nullptr, 0,
                      path);
        return -1;
    }
    if (create == 0) {
        eci_error_set(nullptr, 0, kErrNotFound, 0, "[DIR] Failed to check directory '%s'.(not found)", nullptr, 0,
                      path);
        return -1;
    }
    // The process umask still removes bits from this mode.
    if (mkdir(path, 0777) != 0) {
        eci_error_set(nullptr, 0, kErrMkdir, 0, "[DIR] Failed to check directory '%s'.[mkdir]", nullptr, 0, path);
        return -1;
    }
    return 0;
}

// Returns 1 when the variable was copied, 0 when there is no name or no such variable, and -1 for
// an unusable buffer or a value that does not fit. A variable set to an empty text returns 1, so
// the result tells it apart from an unset one.
int eci_dir_getenv_home(char *buf, int size, const char *name)
{
    if (buf == nullptr || size <= 0) return -1;
    buf[0] = '\0';
    if (name == nullptr || name[0] == '\0') return 0;
    const char *v = getenv(name);
    if (v == nullptr) return 0;
    const size_t n = strlen(v);
    // A cut path would name another directory.
    if (n >= (size_t)size) return -1;
    // The copied length includes the terminator, so a size of 8 holds at most 7 characters.
    memcpy(buf, v, n + 1);
    return 1;
}

int eci_dir_pwd(char *buf, int size)
{
    if (buf == nullptr || size <= 0 || getcwd(buf, (size_t)size) == nullptr) {
        // Only a buffer that is too small fails here; errno stays clean so
        // that the next recorded error does not pick it up.
        errno = 0;
        // getcwd leaves the contents undefined on failure, so the buffer is reset to an empty
        // text.
        if (buf != nullptr && size > 0) buf[0] = '\0';
        return -1;
    }
    return 0;
}

int eci_dir_self(char *buf, int size)
{
    // Starting at -1 sends bad arguments through the same failure branch as a failed readlink.
    ssize_t n = -1;
    if (buf != nullptr && size > 0) {
        n = readlink("/proc/self/exe", buf, (size_t)size);
        // readlink neither terminates the text nor reports a cut one. A result equal to size may
        // be cut and leaves no room for the terminator: with size 16, 15 characters pass and 16
        // fail. Without this test, buf[n] below would write past the end.
        if (n >= size) {
            n = -1;
            errno = ENAMETOOLONG;
        }
    } else {
        errno = EINVAL;
    }
    if (n < 0) {
        if (buf != nullptr && size > 0) buf[0] = '\0';
        eci_error_set(nullptr, 0, kErrSelf, 0, "[DIR] Failed to get module path. [readlink]", nullptr, 0);
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

int eci_dir_change(const char *path)
{
    if (path == nullptr || chdir(path) != 0) {
        // No system call ran for a null path, so errno is set by hand before the error is
        // recorded.
        if (path == nullptr) errno = EINVAL;
        eci_error_set(nullptr, 0, kErrChdir, 0, "[DIR] Failed to change directory.'%s' [chdir]", nullptr, 0,
                      path != nullptr ? path : "");
        return -1;
    }
    return 0;
}

}  // extern "C"
