/* libquorcomp-commons: the flat C utility library of native components and their support
 * libraries (strings, base64, time conversions, the saved read position, locks, semaphores,
 * events, threads, event flags, select sets, sockets, serial lines, processes and files).
 *
 * Results: 0 for success, -1 for an error, 1 for a time-out, 2 for an interrupted wait; a
 * function returning a pointer returns null on failure. Failures of system calls are logged
 * through quor_log at ERROR, each message ending in " [errno:%d msg:%s]".
 *
 * Objects are heap handles made by the *_create functions and freed by the *_dispose ones.
 *
 * Time units: nanoseconds (quor_time_t) for data and running information; microseconds since
 * 1970-01-01 UTC for quorcomp_sys_gettime and quorcomp_str_local_to_ts; milliseconds for event,
 * thread and event-flag waits and for sleeping; microseconds for semaphore waits.
 *
 * Contracts left to the caller are stated at each function below.
 */
#ifndef QUORCOMP_COMMON_H
#define QUORCOMP_COMMON_H

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include "quorframework.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUORCOMP_API __attribute__((visibility("default")))
#define QUORCOMP_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QUORCOMP_API
#define QUORCOMP_PRINTF(fmt, args)
#endif

/* ---- Running information ------------------------------------------------------------------ */

/* Saves the 8 bytes at *time under the instance's key "last_search_time" and logs
 * "save time:%lu" at DEBUG. A failed save is not reported here (the framework keeps it as the
 * thread's last interface error); a null time saves nothing. */
QUORCOMP_API void quorcomp_set_last_search_time(QUOR_COMPONENT component, const uint64_t* time);
/* The value saved under "last_search_time" ("load time:%lu" at INFO), or 0 when nothing is
 * saved. Stored data shorter than 8 bytes reads as 0 with a WARNING. */
QUORCOMP_API uint64_t quorcomp_get_last_search_time(QUOR_COMPONENT component);

/* ---- Type labels -------------------------------------------------------------------------- */

/* "QUOR_TYPE_NONE" .. "QUOR_TYPE_COMPONENT_STATUS" for the codes 0 to 20, null above. The
 * texts are constants, never freed. */
QUORCOMP_API const char* quorcomp_quortype_to_label(unsigned int type);

/* ---- Bounded string functions ------------------------------------------------------------- */

/* Every write is bounded by size (by the smaller of size and count where a count is given).
 * A result that fits is written whole; one that does not is cut and terminated inside the
 * bound. Size 0 writes nothing. */

/* 0, or -1 when src was cut (or an argument is null). */
QUORCOMP_API int quorcomp_strcpy_s(char* dst, size_t size, const char* src);
/* As strncpy with count (zero-filling up to count, no terminator when src has count or more
 * characters) when count <= size: 0. With count > size the text is bounded by size: 0 when
 * src fits with its terminator (zero-filled to size), else cut and terminated: -1. */
QUORCOMP_API int quorcomp_strncpy_s(char* dst, size_t size, const char* src, size_t count);
/* Appends src: 0, or -1 when it was cut or dst holds no terminator within size. */
QUORCOMP_API int quorcomp_strcat_s(char* dst, size_t size, const char* src);
/* Copies count bytes: 0; -1 and nothing copied when count exceeds size. */
QUORCOMP_API int quorcomp_memcpy_s(void* dst, size_t size, const void* src, size_t count);
/* Sets min(size, count) bytes to value; returns dst. */
QUORCOMP_API void* quorcomp_memset_s(void* dst, size_t size, int value, size_t count);
/* printf-style formatting bounded by size (the snprintf forms by min(size, count)). The result
 * is the length of the complete text, as vsnprintf returns it: a result of the bound or more
 * means the text was cut. */
QUORCOMP_API int quorcomp_sprintf_s(char* buf, size_t size, const char* format, ...) QUORCOMP_PRINTF(3, 4);
QUORCOMP_API int quorcomp_snprintf_s(char* buf, size_t size, size_t count, const char* format, ...)
    QUORCOMP_PRINTF(4, 5);
QUORCOMP_API int quorcomp_vsprintf_s(char* buf, size_t size, const char* format, va_list args)
    QUORCOMP_PRINTF(3, 0);
QUORCOMP_API int quorcomp_vsnprintf_s(char* buf, size_t size, size_t count, const char* format, va_list args)
    QUORCOMP_PRINTF(4, 0);

/* BSD copies: at most size - 1 characters and a terminator (nothing with size 0); the result is
 * the length of the text they tried to make, so a result of size or more means it was cut.
 * strlcat and strlcatf take dst's current length from its terminator: dst must be a text. */
QUORCOMP_API size_t strlcpy(char* dst, const char* src, size_t size);
QUORCOMP_API size_t strlcat(char* dst, const char* src, size_t size);
QUORCOMP_API long strlcatf(char* dst, size_t size, const char* format, ...) QUORCOMP_PRINTF(3, 4);

/* ---- Text parsing ------------------------------------------------------------------------- */

/* Reads one name=value item of a list divided by separator; returns where the next item
 * starts, or null at the end. name must hold name_len + 1 bytes and value value_len + 1 bytes:
 * each gets up to that many characters and a terminator. Values in "", '' or {} keep the
 * separator and blanks inside them. */
QUORCOMP_API const char* quorcomp_str_getpar(const char* src, char* name, int name_len, char* value, int value_len,
                                             char separator);
/* A heap copy of text (freed with free), null when memory is short or text is null. */
QUORCOMP_API char* quorcomp_str_save(const char* text);
/* Decimal digits only (no sign, no blanks): 0 with *out set; -1 for anything else or a value
 * above INT_MAX. The empty text gives 0 with *out = 0. */
QUORCOMP_API int quorcomp_str_num(const char* text, int* out);
/* The index-th field (from 1) of text divided by separator, blanks and tabs trimmed, through
 * quorcomp_str_num; -1 for a missing field or one longer than 20 characters. */
QUORCOMP_API int quorcomp_str_sep_num(const char* text, char separator, int index, int* out);

/* ---- Encoding ----------------------------------------------------------------------------- */

/* Base64 with the RFC 4648 alphabet and "=" filling. The output buffers must be as large as the
 * length functions say. */
/* (n + 2) / 3 * 4 + 1: the text and its terminator; 1 for n <= 0, -1 when it exceeds INT_MAX. */
QUORCOMP_API int quorcomp_str_base64_encode_length(int n);
/* Writes the text and a terminator; returns the text's length plus one. */
QUORCOMP_API int quorcomp_str_base64_encode(char* out, const unsigned char* data, int n);
/* ((c + 3) / 4) * 3 + 1 with c the alphabet characters before the first other byte. */
QUORCOMP_API int quorcomp_str_base64_decode_length(const char* text);
/* Decodes the leading alphabet characters ("=", NUL or any other byte stops), writes a NUL
 * behind the bytes and returns their number: (c / 4) * 3 plus 0, 0, 1 or 2 for c mod 4 = 0..3. */
QUORCOMP_API int quorcomp_str_base64_decode(unsigned char* out, const char* text);
/* 2 * n hex digits, upper case unless lower is non-zero, no terminator; returns out. */
QUORCOMP_API char* quorcomp_str_bin_to_hex(char* out, const unsigned char* data, int n, char lower);

/* ---- Random numbers and strings ----------------------------------------------------------- */

/* The C library's generator, seeded once from the clock. NOT for secrets, keys, tokens or
 * names that must not be guessed: its sequence follows from the start time. */
QUORCOMP_API int quorcomp_sys_rand(void);
/* size - 1 characters of "a-zA-Z0-9" from quorcomp_sys_rand and a terminator; size 1 writes
 * only the terminator, size 0 or less nothing. Not for secrets (see quorcomp_sys_rand). */
QUORCOMP_API void quorcomp_str_random(char* buf, int size);

/* ---- Date and time ------------------------------------------------------------------------ */

/* A broken-down date-time; every function that fills it writes reserved as 0. */
typedef struct {
    uint16_t year; /* full year, such as 2024 */
    uint8_t month; /* 1 to 12 */
    uint8_t day;   /* 1 to 31 */
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t reserved;
    uint32_t microsecond;
} quorcomp_datetime;

/* 1 when text fits mask ("#" a digit, "*" the rest, anything else itself), else 0. */
QUORCOMP_API int quorcomp_str_date_checkmask(const char* text, const char* mask);
/* "YYYY-MM-DD hh:mm:ss" in local time, exactly, naming an existing local time: 0 with
 * *out = epoch seconds * 1000000 + microsecond; -1 otherwise. A null text gives the current
 * time. */
QUORCOMP_API int quorcomp_str_local_to_ts(int64_t* out, const char* text, unsigned int microsecond);
/* "YYYY-MM-DDThh:mm:ss.nnnnnnnnn+hhmm" (local) and "...nnnnnnnnnZ" (UTC), bounded by size;
 * the length of the full text (40 bytes hold either), -1 when the time cannot be converted. */
QUORCOMP_API int quorcomp_ts2str_iso_local(char* buf, size_t size, uint64_t ns);
QUORCOMP_API int quorcomp_ts2str_iso_utc(char* buf, size_t size, uint64_t ns);

/* Microseconds since 1970-01-01 00:00:00 UTC. */
QUORCOMP_API int64_t quorcomp_sys_gettime(void);
/* The current local date-time, seconds and microseconds from one clock reading; null ignored. */
QUORCOMP_API void quorcomp_sys_get_ctime(quorcomp_datetime* out);
/* 0 with the local standard-time offset east of UTC in seconds, or -1. */
QUORCOMP_API int quorcomp_sys_get_offset_from_utc(int* seconds);
/* 0, or -1 when the conversion fails or the year does not fit; microsecond becomes 0. */
QUORCOMP_API int quorcomp_etime_to_local(quorcomp_datetime* out, const time_t* t);
QUORCOMP_API int quorcomp_etime_to_utc(quorcomp_datetime* out, const time_t* t);
/* 0 with the epoch seconds of the local date-time (summer or winter time as the zone has it at
 * that date), or -1; microsecond is not read. */
QUORCOMP_API int quorcomp_local_to_etime(time_t* out, const quorcomp_datetime* in);
/* Thread-safe conversions: 0, or -1 when they fail or an argument is null. */
QUORCOMP_API int quorcomp_localtime(const time_t* t, struct tm* out);
QUORCOMP_API int quorcomp_gmtime(const time_t* t, struct tm* out);
/* 0, or an errno value (EINVAL for a null argument). */
QUORCOMP_API int localtime_s(struct tm* out, const time_t* t);
/* The 26-byte ctime text: 0, ERANGE without writing when size is below 26, else an errno. */
QUORCOMP_API int ctime_s(char* buf, size_t size, const time_t* t);

/* ---- Locks -------------------------------------------------------------------------------- */

typedef struct quorcomp_lock_impl* quorcomp_lock_t; /* a non-recursive mutex */

QUORCOMP_API quorcomp_lock_t quorcomp_sys_lock_create(void);
QUORCOMP_API void quorcomp_sys_lock_dispose(quorcomp_lock_t lock); /* null ignored */
QUORCOMP_API int quorcomp_sys_lock(quorcomp_lock_t lock);
/* The pthread_mutex_unlock result; 0 for a null lock. */
QUORCOMP_API int quorcomp_sys_unlock(quorcomp_lock_t lock);

/* ---- Semaphores --------------------------------------------------------------------------- */

typedef struct quorcomp_sem_impl* quorcomp_sem_t; /* an unnamed, process-private semaphore */

/* Null when memory is short or the system refuses the value (below 0, above SEM_VALUE_MAX). */
QUORCOMP_API quorcomp_sem_t sys_quorcomp_sem_create(int value);
QUORCOMP_API void sys_quorcomp_sem_dispose(quorcomp_sem_t sem); /* the handle must be valid */
QUORCOMP_API int sys_quorcomp_sem_inc(quorcomp_sem_t sem);
/* timeout in microseconds: negative waits without limit (0 or -1), 0 only tries (1 when the
 * value is 0), positive waits up to that long (1 on time-out). An interrupted wait is -1. */
QUORCOMP_API int sys_quorcomp_sem_dec(quorcomp_sem_t sem, int timeout);
QUORCOMP_API int sys_quorcomp_sem_value(quorcomp_sem_t sem, int* out);

/* ---- Events ------------------------------------------------------------------------------- */

/* A manual-reset event: set wakes every waiter and stays set until reset; waiting never
 * clears it. */
typedef struct event_impl event_t;

QUORCOMP_API event_t* quorcomp_sys_event_create(void);
/* Only once no thread can still wait on it or set it; null ignored. */
QUORCOMP_API void quorcomp_sys_event_dispose(event_t* event);
/* 0 when the event is set (at once or within ms; ms 0 only tests), 1 on time-out, -1 on error
 * (a null event included). */
QUORCOMP_API int quorcomp_sys_event_wait(event_t* event, unsigned int ms);
QUORCOMP_API void quorcomp_sys_event_set(event_t* event);   /* null ignored */
QUORCOMP_API void quorcomp_sys_event_reset(event_t* event); /* null ignored */

/* ---- Threads ------------------------------------------------------------------------------ */

typedef struct quorcomp_thread_impl* quorcomp_thread_t;
typedef pthread_t quorcomp_tid_t;

/* Starts start(arg), detached when detached is non-zero; null when it cannot be started. The
 * handle stays valid (and reports the thread's end) until quorcomp_sys_thread_dispose, whether
 * the thread was joined, detached or still runs. */
QUORCOMP_API quorcomp_thread_t quorcomp_sys_thread_create(void* (*start)(void*), void* arg, char detached);
/* Joins the joinable threads in order: 0, or -1 at the first failure (the rest stay unjoined). */
QUORCOMP_API int quorcomp_sys_thread_joins(quorcomp_thread_t* threads, int count);
/* Frees the handle without joining or detaching the thread; null ignored. */
QUORCOMP_API void quorcomp_sys_thread_dispose(quorcomp_thread_t thread);
/* Waits for the thread's end (ms 0: without limit; it never cancels the thread); a time-out is
 * logged at INFO. */
QUORCOMP_API void quorcomp_sys_thread_terminate(quorcomp_thread_t thread, unsigned int ms);
/* 0 once the thread has ended, 1 when it still runs after the wait, -1 for a null handle. */
QUORCOMP_API int quorcomp_sys_thread_wait_alive(quorcomp_thread_t thread, unsigned int ms);
QUORCOMP_API quorcomp_tid_t quorcomp_sys_thread_id(void);
QUORCOMP_API bool quorcomp_sys_equal_tid(quorcomp_tid_t a, quorcomp_tid_t b);
/* Whether the thread's start routine still runs; false for a null handle. */
QUORCOMP_API bool quorcomp_sys_thread_is_alive(quorcomp_thread_t thread);
QUORCOMP_API void quorcomp_sys_thread_exit(void* result) __attribute__((noreturn));
/* Sleeps ms milliseconds: 0, or -1 when interrupted (as usleep). */
QUORCOMP_API int quorcomp_sys_sleep(int ms);

/* ---- Event flags -------------------------------------------------------------------------- */

/* A word of bits that threads set, clear and poll for (every 1 ms). */
typedef struct eflag_impl eflag_t;

QUORCOMP_API eflag_t* quorcomp_eflag_create(int pattern);
QUORCOMP_API void quorcomp_eflag_dispose(eflag_t* flags); /* null ignored */
/* 0 with the word in *out once every bit (AND) or any bit (OR) of pattern is set; 1 when not
 * after count retries (count -1: no limit; 0 tests once). The handle must be valid. */
QUORCOMP_API int quorcomp_eflag_wai_and_flag(eflag_t* flags, int pattern, int* out, int count);
QUORCOMP_API int quorcomp_eflag_wai_or_flag(eflag_t* flags, int pattern, int* out, int count);
/* word |= bits: 0. */
QUORCOMP_API int quorcomp_eflag_set(eflag_t* flags, int bits);
/* word = pattern (0 clears every flag): 0. */
QUORCOMP_API int quorcomp_eflag_clear(eflag_t* flags, int pattern);

/* ---- Select sets -------------------------------------------------------------------------- */

/* Up to QUORCOMP_SELECT_MAX descriptors waited on together (any descriptor number: the wait
 * uses poll, not a fixed-size fd_set). */
#define QUORCOMP_SELECT_MAX 12

typedef struct select_t {
    int max_fd;                   /* highest descriptor entered, 0 at first */
    int fds[QUORCOMP_SELECT_MAX]; /* in entry order */
    int count;
} select_t;

typedef struct select_result_t {
    int fds[QUORCOMP_SELECT_MAX];     /* the ready descriptors, in entry order */
    int indexes[QUORCOMP_SELECT_MAX]; /* each one's entry index in its set */
    int count;
    int mode; /* the wait's mode AND 7 */
} select_result_t;

/* Wait modes: bit value 4 waits for writability, anything else for readability. */
#define QUORCOMP_SELECT_READ 1
#define QUORCOMP_SELECT_WRITE 4

QUORCOMP_API select_t* quorcomp_sys_select_create(void);
/* 1 when added; 0 for a null set, a negative fd or a full set (nothing changes). */
QUORCOMP_API int quorcomp_sys_select_entry(select_t* set, int fd);
QUORCOMP_API void quorcomp_sys_select_dispose(select_t* set); /* null ignored */
/* 0 when a descriptor is ready (result zeroed, then filled), 1 on time-out, 2 when a signal
 * interrupted the wait, -1 on error (a descriptor that is not open included); result is left
 * as it was unless 0 is returned. ms 0 only polls. */
QUORCOMP_API int quorcomp_sys_select_wait(select_t* set, int mode, unsigned int ms, select_result_t* result);

/* ---- Sockets ------------------------------------------------------------------------------ */

/* TCP sockets. Server sockets and accepted or non-blocking client sockets are non-blocking;
 * a listening socket takes the first address the host resolves to. */
QUORCOMP_API int quorcomp_socket_init(void); /* 1: nothing to prepare */
QUORCOMP_API void quorcomp_socket_term(void);
/* Local-domain sockets are not offered: -1 with a log line. */
QUORCOMP_API int quorcomp_socket_open_unix(const char* path);
QUORCOMP_API int quorcomp_socket_open_client_unix(const char* path);
QUORCOMP_API void quorcomp_socket_close(int fd); /* negative fd ignored */
QUORCOMP_API int quorcomp_socket_open_v4_any(int port); /* port 0: the system picks one */
QUORCOMP_API int quorcomp_socket_open_v4(const char* host, int port);
QUORCOMP_API int quorcomp_socket_open_v6_any(int port);
QUORCOMP_API int quorcomp_socket_open_v6(const char* host, int port);
QUORCOMP_API int quorcomp_socket_accept(int fd);
/* Non-blocking; the connection is started, not awaited: wait for writability to learn its
 * outcome. A failed connect is not logged. */
QUORCOMP_API int quorcomp_socket_open_client(const char* host, int port);
QUORCOMP_API int quorcomp_socket_open_client_block(const char* host, int port);
/* blocking non-zero: as _block, else as quorcomp_socket_open_client, with socket_type. A UDP
 * address is returned unconnected. */
QUORCOMP_API int quorcomp_socket_open_client_opt(const char* host, int port, int socket_type, char blocking);
/* 0, or the failing ioctl's result. */
QUORCOMP_API int quorcomp_socket_set_none_blocking(int fd, char on);
/* 1 with the peer's (own) numeric address text in dst, cut to size and terminated, and its
 * family in *family when family is not null; 0 with "<unknown>" (cut likewise). */
QUORCOMP_API int quorcomp_socket_get_client_address(int fd, char* dst, int size, int* family);
QUORCOMP_API int quorcomp_socket_get_host_address(int fd, char* dst, int size, int* family);
/* Bytes written or read (recv: 0 once the peer has closed); -2 when the socket would block;
 * -1 on another error. A send to a closed peer never raises SIGPIPE. */
QUORCOMP_API ssize_t quorcomp_socket_send(int fd, const void* data, size_t length);
QUORCOMP_API ssize_t quorcomp_socket_recv(int fd, void* buf, size_t size);

/* ---- Processes ---------------------------------------------------------------------------- */

/* Runs path with the arguments argv[0] .. argv[argc - 1] and waits for it: 0 with *how 1 and
 * *code the exit status, or *how 2 and *code the signal that ended it; -1 when path is not
 * executable for the caller or the child cannot be started or waited for. A path ending in
 * ".sh" runs under /bin/sh, with its arguments passed on as they are (never parsed by a
 * shell); any other path runs directly (a name without "/" is looked up along PATH). A child
 * whose exec fails exits with 255 and the failure is logged. */
QUORCOMP_API int quorcomp_sys_exec_cmd(const char* path, int argc, char* const* argv, int* code, int* how);
/* Runs the whole command line through /bin/sh -c and returns its exit status (0 to 255; 127
 * when the shell cannot be started or find the command; 128 + the signal for a command ended
 * by a signal), or -1 when it cannot be started or waited for. The line is parsed by a shell:
 * NEVER build it from outside text (parameters, peers, files); use quorcomp_sys_exec_cmd. */
QUORCOMP_API int quorcomp_sys_exec_cmd_s(const char* command);
/* 0 with the running program's path in buf, terminated; -1 when it cannot be read or does not
 * fit in size - 1 bytes. */
QUORCOMP_API int quorcomp_sys_self_path(char* buf, int size);

/* ---- Serial lines ------------------------------------------------------------------------- */

/* The caller's serial-line record as far as this library touches it; a caller's own record
 * starts with these two members. */
typedef struct serial_t {
    int fd;
    select_t* select; /* made by quorcomp_serial_set_wait; the caller disposes it */
} serial_t;

/* Opens device exclusively (no other process may open it until it is closed), non-blocking,
 * raw, at baud (110 .. 4000000 from the POSIX rates; any other rate runs at 9600), with
 * data_bits 5, 6, 7 (else 8), stop_bits 1 (else 2) and parity 'N', 'E' or odd for any other
 * character; the line's previous settings go to *saved (when not null). The descriptor, or -1:
 * logged when the device cannot be opened, silent when it cannot be configured. */
QUORCOMP_API int quorcomp_serial_open(const char* device, int baud, char data_bits, char stop_bits, char parity,
                                      struct termios* saved);
QUORCOMP_API ssize_t quorcomp_serial_send(int fd, const void* data, size_t length); /* as write */
QUORCOMP_API ssize_t quorcomp_serial_recv(int fd, void* buf, size_t size);         /* as read */
/* Restores *saved (when not null) at once and closes the line; fd -1 ignored. */
QUORCOMP_API void quorcomp_serial_close(int fd, const struct termios* saved);
/* Mode 0 switches RS-485 off, 1 and 2 on (0, or -1 when the line has no RS-485 settings); any
 * other mode returns 0 without touching the line. */
QUORCOMP_API int quorcomp_serial_set_mode(int fd, int mode);
/* 0 once a new select set holding line->fd is stored in line->select, -1 otherwise. */
QUORCOMP_API int quorcomp_serial_set_wait(serial_t* line);
/* Nothing to clear on Linux (a DEBUG line says so). */
QUORCOMP_API void quorcomp_serial_clear_error(int fd);

/* ---- Files and directories ---------------------------------------------------------------- */

/* Each returns and sets errno as the C library call it wraps, and logs nothing. */
QUORCOMP_API FILE* quorcomp_sys_fopen(const char* path, const char* mode);
QUORCOMP_API int quorcomp_sys_fclose(FILE* file);
QUORCOMP_API size_t quorcomp_sys_fread(void* buf, size_t size, size_t count, FILE* file);
QUORCOMP_API size_t quorcomp_sys_fwrite(const void* data, size_t size, size_t count, FILE* file);
QUORCOMP_API int quorcomp_sys_rename(const char* from, const char* to);
QUORCOMP_API int quorcomp_sys_remove(const char* path);
QUORCOMP_API int quorcomp_sys_rmdir(const char* path); /* empty directories only */
QUORCOMP_API int quorcomp_sys_unlink(const char* path);
/* mkdir with mode 0755: 0, or -1 (a null path included) with errno set. */
QUORCOMP_API int quorcomp_mkdir(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* QUORCOMP_COMMON_H */
