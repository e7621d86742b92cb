/*
 * eci_file.h - whole-file read and write through the system library's
 * streams. Buffers handed out come from the memory driver (eci_g_memdrv)
 * and go back to it.
 */
#ifndef ECI_FILE_H
#define ECI_FILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whole file into a new buffer with a NUL after the data and
 * returns its size. An empty file returns 0 and leaves *buf null.
 * Errors: 10461 missing argument, 603 stat, 201 fopen, 1 memory,
 * 203 short read. */
int64_t eci_file_read(const char *path, char **buf);

/* Creates or empties the file and writes length bytes; returns length.
 * Errors: 10461 missing argument or length of 0 or less, 201 fopen,
 * 204 short write (also a failed flush at close). */
int64_t eci_write_file(const char *path, const void *data, int64_t length);

/* The same for count pieces written one after the other; returns the total
 * length. A piece may be empty; a negative length, a missing piece with a
 * positive length or a total of 0 is error 10461. */
int64_t eci_file_write_contents(const char *path, const void *const *pieces, const int64_t *lengths,
                                int count);

#ifdef __cplusplus
}
#endif

#endif /* ECI_FILE_H */
