/*
 * file.cpp - whole-file read and write.
 */
#include "eci_file.h"

#include <stdio.h>
#include <sys/stat.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrOpen = 201;
constexpr int kErrRead = 203;
constexpr int kErrWrite = 204;
constexpr int kErrStat = 603;
constexpr int kErrArgument = 10461;

// Formats without a %s leave the path argument unread, so callers may omit it.
void set_error(int code, const char *fmt, const char *path = nullptr)
{
    eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0, path);
}

/* Writes the pieces into a new or emptied file; fclose is checked because
 * buffered data that fails to reach the file there is lost data too. */
int64_t write_pieces(const char *path, const void *const *pieces, const int64_t *lengths, int count)
{
    // Opening with "wb" empties an existing file before any piece is written, so its old contents
    // are gone even if a later write fails.
    FILE *fp = fopen(path, "wb");
    if (fp == nullptr) {
        set_error(kErrOpen, "[FILE] Failed to write file.[fopen] '%s'", path);
        return -1;
    }
    int64_t total = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        // A piece of length 0 may have a null pointer, so it is skipped before it reaches fwrite.
        if (lengths[i] == 0) continue;
        ok = fwrite(pieces[i], 1, (size_t)lengths[i], fp) == (size_t)lengths[i];
        total += lengths[i];
    }
    // The stream is closed even after a failed write, and a successful close does not set ok back
    // to true.
    if (fclose(fp) != 0) ok = false;
    if (!ok) {
        set_error(kErrWrite, "[FILE] Failed to write file.[fwrite]");
        return -1;
    }
    return total;
}

}  // namespace

extern "C" {

// Returns the file size and hands over a buffer that the caller releases with
// eci_g_memdrv.mem_free. An empty file returns 0 with *buf null, so there is nothing to release.
int64_t eci_file_read(const char *path, char **buf)
{
    if (path == nullptr || buf == nullptr) {
        set_error(kErrArgument, "[FILE] Failed to read file.(arguments error)");
        return -1;
    }
    *buf = nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        set_error(kErrStat, "[FILE] Failed to read file.[stat] '%s'", path);
        return -1;
    }
    if (st.st_size == 0) return 0;
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) {
        set_error(kErrOpen, "[FILE] Failed to read file.[fopen] '%s'", path);
        return -1;
    }
    const size_t size = (size_t)st.st_size;
    // The extra byte holds a terminator that the result does not count: a 5-byte file allocates 6
    // bytes and returns 5.
    char *data = static_cast<char *>(eci_g_memdrv.mem_malloc((uint64_t)size + 1));
    if (data == nullptr) {
        fclose(fp);
        set_error(kErrMemory, "[FILE] Failed to read file.[mallc]");
        return -1;
    }
    const size_t got = fread(data, 1, size, fp);
    fclose(fp);
    // The size came from an earlier stat, so a file that has shrunk since then gives a short read
    // and fails.
    if (got != size) {
        eci_g_memdrv.mem_free(data);
        set_error(kErrRead, "[FILE] Failed to read file.[fread]");
        return -1;
    }
    data[size] = '\0';
    *buf = data;
    return (int64_t)size;
}

int64_t eci_write_file(const char *path, const void *data, int64_t length)
{
    if (path == nullptr || data == nullptr || length <= 0) {
        set_error(kErrArgument, "[FILE] Failed to write file.(arguments error)");
        return -1;
    }
    // The addresses of the two parameters serve as arrays of one element.
    return write_pieces(path, &data, &length, 1);
}

int64_t eci_file_write_contents(const char *path, const void *const *pieces, const int64_t *lengths, int count)
{
    bool ok = path != nullptr && pieces != nullptr && lengths != nullptr && count > 0;
    int64_t total = 0;
    // Testing ok first keeps the loop from touching the arrays when one of them is null.
    for (int i = 0; ok && i < count; ++i) {
        // A null piece is allowed only with length 0.
        if (lengths[i] < 0 || (lengths[i] > 0 && pieces[i] == nullptr)) ok = false;
        total += lengths[i];
    }
    // Pieces that add up to nothing are refused here, before write_pieces could empty an existing
    // file. Lengths 3, 0 and 4 pass with a total of 7.
    if (!ok || total <= 0) {
        set_error(kErrArgument, "[FILE] Failed to write file.(arguments error)");
        return -1;
    }
    return write_pieces(path, pieces, lengths, count);
}

}  // extern "C"
