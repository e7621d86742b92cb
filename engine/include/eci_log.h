/*
 * eci_log.h - the engine log.
 *
 * One log per process, opened at engine start from ECI_LOG_FILE,
 * ECI_LOG_LEVEL, ECI_LOG_SAVE_PERIOD and ECI_LOG_SAVE_ERR_PERIOD. It writes
 * to standard output, to standard error, or to two files: P.log (every
 * line) and P.err (error lines), each moved once a day to P_YYYYMMDD.log or
 * P_YYYYMMDD.err and removed when older than its keep period. Every
 * recorded engine error is written at level 0 unless its code is
 * suppressed.
 *
 * A line reads "[YYYY/MM/DD hh:mm:ss.mmm][level] text" in local time.
 *
 * The level, the output callback and the suppressed codes are read without
 * a lock and are meant to be set during start-up.
 */
#ifndef ECI_LOG_H
#define ECI_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, lowest first; a line is written when its level is at most the
 * configured one. */
#define ECI_LOG_ERROR 0   /* "error" */
#define ECI_LOG_WARN 1    /* "warn" */
#define ECI_LOG_INFO 2    /* "info" */
#define ECI_LOG_MESSAGE 3 /* "message" */
#define ECI_LOG_DEBUG 4   /* "debug" */

/* Streams of eci_log_get_path. */
#define ECI_LOG_STREAM_ERR 0 /* the ".err" file */
#define ECI_LOG_STREAM_INF 1 /* the ".log" file */

/* Buffers for log file paths hold this many bytes; eci_log_get_path never
 * writes more. ECI_LOG_FILE is refused when its day files would not fit. */
#define ECI_LOG_PATH_SIZE 512

/* Refusal of an ECI_LOG_FILE that names no file or is too long. */
#define ECI_LOG_E_PATH 10491

/* Receives every line (time stamp, level tag, text, line end) in place of
 * the files. */
typedef void (*ecilogout_t)(int level, const char *text);

/* Opens the log from the settings: 0, also when it is already open or
 * ECI_LOG_FILE is empty (no log then); -1 with error 1 when memory fails,
 * 10 when a mutex cannot be made, ECI_LOG_E_PATH for an unusable
 * ECI_LOG_FILE. */
int eci_log_init(void);
/* Writes the end marker, closes the files and frees the log; nothing when
 * no log is open. */
void eci_log_end(void);
/* 1 while a log is open. */
int eci_log_initialized(void);

/* Writes one line when a log is open and level is 0 up to the configured
 * level; noblank leaves out the blank after the level tag. The line goes to
 * the ".log" file and, at level 0, to the ".err" file too (unless an output
 * callback is set). Lines are cut to 1031 bytes. The source file and line
 * are not printed. */
void eci_log_print(int level, int noblank, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

/* Sets the output callback (null: back to the files); 0, or -1 without a
 * log. */
int eci_log_set_output(ecilogout_t out);
/* Accepts 1 to 4 and returns it; another value leaves the level and returns
 * the current one; -1 without a log. */
int eci_log_set_level(int level);
/* "warn", "info", "message" or "debug" in any case; another name (also
 * "error") leaves the level. Returns the level, -1 without a log. */
int eci_log_set_level_string(const char *name);
/* The level, -1 without a log. */
int eci_log_get_level(void);
/* Keep periods in days of the ".log" and the ".err" files, 0 to 100 (0:
 * one growing file, never moved). Returns the new period, the current one
 * for a value outside 0 to 100, -1 without a log. */
int eci_log_set_save(int days);
int eci_log_set_save_error(int days);
/* Writes the current path of a stream (ECI_LOG_STREAM_...) into buf, which
 * holds ECI_LOG_PATH_SIZE bytes; 0, or -1 without a log, without files or
 * for another stream number. */
int eci_log_get_path(int stream, char *buf);

/* Appends codes to the suppressed list (at most 10). When the list would
 * pass 10 codes the call returns -1 and the codes appended before stay;
 * -1 also without a log; else 0. */
int eci_log_set_deter_error(const int32_t *codes, int count);
/* Empties the suppressed list. */
void eci_log_clear_deter_error(void);
/* 0 when flag is not 0; else 1 when code is a suppressed code. */
int eci_log_is_deter_error(int flag, int code);

#ifdef __cplusplus
}
#endif

#endif /* ECI_LOG_H */
