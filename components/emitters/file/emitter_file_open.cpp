// Opening a name relative to an open directory, for the copy and the deletion thread.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "emitter_file.h"

namespace corvantaquor::component::standard::emitters::file {

int open_in(int dir, const char* name, int flags, mode_t mode) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's run time (GCC 12's, at least) does not intercept openat(2) but
    // sees close(2): a descriptor made out of its sight keeps what it recorded under the same
    // number before (reads of a socket that a library it ignores accepted and closed), and our
    // close of it reads as racing with them. open(2) of the name through the directory's
    // /proc/self/fd entry resolves as openat does (the name alone is looked up in the
    // directory, O_NOFOLLOW and O_CREAT | O_EXCL apply to it) and is seen.
    char in_dir[PATH_MAX];
    const int n = std::snprintf(in_dir, sizeof in_dir, "/proc/self/fd/%d/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof in_dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::open(in_dir, flags, mode);
#else
    return ::openat(dir, name, flags, mode);
#endif
}

}  // namespace corvantaquor::component::standard::emitters::file
