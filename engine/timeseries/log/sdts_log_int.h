/*
 * sdts_log_int.h - the two halves of the data-loss reader that look at
 * bytes from the log file: the line reader and the line parser. Kept apart
 * from the file choice of sdts_log.cpp so that tests and the fuzz target
 * can drive them with any buffer size and any text.
 */
#ifndef SDTS_LOG_INT_H
#define SDTS_LOG_INT_H

#include <stddef.h>
#include <stdint.h>

#include "sdts_log.h"

/* The engine log cuts its lines at 1031 bytes; a longer line was not
 * written by it and is never taken whole. */
#define SDTS_LOG_LINE_MAX 4095
/* Read buffer of the log file. */
#define SDTS_LOG_READ_BUF 65536

/* The record and what the reader keeps beside its published layout;
 * sdts_get_log_info hands out the address of pub. */
struct SdtsLogRecord {
    sdtsloginfo_t pub;
    int32_t pos_day;      /* YYYYMMDD of the day file holding the position when pub.dated */
    int32_t bad;          /* malformed lines skipped by the last call */
    int32_t bad_line;     /* the first of them */
    const char *bad_why;
    int32_t bad_mark[2];  /* per dated state: malformed lines up to here are counted */
};

/* Lines of a file descriptor, read through a buffer of any size. A line
 * longer than SDTS_LOG_LINE_MAX comes back as one line with its first
 * SDTS_LOG_LINE_MAX bytes and the overlong flag, however many buffers it
 * spans. Bytes after the last line feed are not a line: the writer may
 * still be adding to it. */
struct SdtsLogLines {
    int fd;
    char *buf;      /* bufsize bytes */
    size_t bufsize;
    size_t beg;     /* next unread byte of buf */
    size_t end;     /* one past the last byte read into buf */
    int eof;
    char line[SDTS_LOG_LINE_MAX + 1]; /* the current line, NUL-terminated, no line feed */
    size_t len;     /* bytes of line kept */
    int overlong;   /* the line was longer than SDTS_LOG_LINE_MAX */
};

/* Sets the reader up over fd with a buffer of bufsize (>= 1) bytes from
 * the engine allocator: 0, or -1 with 1 recorded. */
int sdts_log_lines_open(SdtsLogLines *r, int fd, size_t bufsize);
/* Frees the buffer (not the descriptor). */
void sdts_log_lines_close(SdtsLogLines *r);
/* 1 a complete line in r->line; 0 no further complete line; -1 a read
 * error (errno kept). */
int sdts_log_lines_next(SdtsLogLines *r);

/* Results of sdts_log_parse. */
#define SDTS_LOGLINE_OTHER 0   /* not a data-loss line */
#define SDTS_LOGLINE_ENTRY 1   /* a data-loss line: entry filled */
#define SDTS_LOGLINE_BAD (-1)  /* data-loss shape, but cut short or garbled */
#define SDTS_LOGLINE_NOMEM (-2) /* memory: 1 recorded */

/* The time of a line: seconds since 1970 from its "[YYYY/MM/DD
 * hh:mm:ss.mmm]" head read as local time. 1, or 0 when the line has no
 * such head (too short, no brackets, a field that is not a number or out
 * of range). */
int sdts_log_line_time(const char *line, size_t len, int64_t *sec);
/* 1 when the line is one of the log's file banners (" ---  Start " or
 * " ---  Continue " after the time): lines that open a log file. */
int sdts_log_is_banner(const char *line, size_t len);
/* 1 when the line carries "[warn] [" and a data-loss class after a time
 * head: the test that decides whether a line is ours. */
int sdts_log_is_candidate(const char *line, size_t len);
/* Reads a candidate line of len bytes (no line feed) into a zeroed entry;
 * utc says how data file names are to be read. SDTS_LOGLINE_ENTRY with
 * the path and message copied; SDTS_LOGLINE_BAD with *why set and nothing
 * allocated; SDTS_LOGLINE_NOMEM. */
int sdts_log_parse(const char *line, size_t len, int utc, sdtslogent_t *ent, const char **why);
/* Frees an entry's texts and zeroes it. */
void sdts_log_clear_entry(sdtslogent_t *ent);

#endif /* SDTS_LOG_INT_H */
