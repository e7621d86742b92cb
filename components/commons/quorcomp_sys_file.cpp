// Thin file and directory wrappers: each returns and sets errno as the C library call does and
// logs nothing, so callers report failures in their own terms.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorcomp_common.h"

extern "C" {

FILE* quorcomp_sys_fopen(const char* path, const char* mode) { return fopen(path, mode); }
int quorcomp_sys_fclose(FILE* file) { return fclose(file); }
size_t quorcomp_sys_fread(void* buf, size_t size, size_t count, FILE* file) { return fread(buf, size, count, file); }
size_t quorcomp_sys_fwrite(const void* data, size_t size, size_t count, FILE* file) {
    return fwrite(data, size, count, file);
}
int quorcomp_sys_rename(const char* from, const char* to) { return rename(from, to); }
int quorcomp_sys_remove(const char* path) { return remove(path); }
int quorcomp_sys_rmdir(const char* path) { return rmdir(path); }
int quorcomp_sys_unlink(const char* path) { return unlink(path); }

int quorcomp_mkdir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(path, 0755) == 0 ? 0 : -1;
}

}  // extern "C"
