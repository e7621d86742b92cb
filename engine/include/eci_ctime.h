/*
 * eci_ctime.h - calendar time and system time of the engine.
 *
 * The engine keeps calendar times in ecictime_t and converts between it,
 * seconds since 1970 and microseconds since 1970, in local time or UTC.
 * Calendar arithmetic runs on Julian day numbers: Gregorian calendar from
 * 1582-10-15 on, Julian calendar before it. The eci_sys_ functions are the
 * platform layer's time conversions, start/end hooks, mutexes and stream
 * positioning.
 *
 * Results follow the engine convention: 0 (or a value) on success, -1 or
 * null on failure; the eci_ctime_ conversions record error 302 (SYS) when
 * the system conversion fails.
 */
#ifndef ECI_CTIME_H
#define ECI_CTIME_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar time. Date and time values of the data types store its first 8
 * bytes (no microseconds) or all 12. */
typedef struct ecictime {
    int16_t year;     /* e.g. 2026 */
    int8_t month;     /* 1..12 */
    int8_t day;       /* 1..31 */
    int8_t hour;      /* 0..23 */
    int8_t minute;    /* 0..59 */
    int8_t second;    /* 0..59 */
    uint8_t reserved; /* always written as 0 */
    int32_t usec;     /* microseconds 0..999999 */
} ecictime_t;

/* Error recorded when a system time conversion fails (class SYS). */
#define ECI_CTIME_ERR_CONVERT 302

/* Field codes of eci_ctime_calc. */
#define ECI_CTIME_YEAR 500
#define ECI_CTIME_MONTH 501
#define ECI_CTIME_DAY 502
#define ECI_CTIME_HOUR 503
#define ECI_CTIME_MINUTE 504
#define ECI_CTIME_SECOND 505
#define ECI_CTIME_USEC 506

/* Unit codes of eci_ctime_calc2 (509 is no unit). */
#define ECI_CTIME_ADD_YEARS 507
#define ECI_CTIME_ADD_MONTHS 508
#define ECI_CTIME_ADD_DAYS 510
#define ECI_CTIME_ADD_HOURS 511
#define ECI_CTIME_ADD_MINUTES 512
#define ECI_CTIME_ADD_SECONDS 513
#define ECI_CTIME_ADD_USECS 514

/* Directions of eci_ctime_calc2: 515 adds, any other value subtracts. */
#define ECI_CTIME_PLUS 515
#define ECI_CTIME_MINUS 516

/* Directions of eci_ctime_cvt and eci_ctime_cvt_dtm. */
#define ECI_CTIME_LOCAL_TO_GMT 1
#define ECI_CTIME_GMT_TO_LOCAL 2

/* ---- System time ------------------------------------------------------ */

/* The current local time, microseconds included; a null record does
 * nothing. */
void eci_sys_get_ctime(ecictime_t *out);
/* The time of day (seconds and microseconds since 1970 UTC); 0 or -1. */
int eci_sys_get_tmval(struct timeval *out);
/* The current time in microseconds since 1970-01-01 UTC. */
int64_t eci_time_epoch(void);
/* Local date YYYYMMDD of the given seconds since 1970 (0: now), less
 * days_back days when that is above 0; -1 when the conversion fails. */
int32_t eci_time_get_datei(int64_t seconds, int32_t days_back);

/* Calendar conversions between local time and UTC; microseconds are
 * copied. 0, or -1 when the system conversion fails. */
int eci_sys_local_to_gmt(ecictime_t *out, const ecictime_t *in);
int eci_sys_gmt_to_local(ecictime_t *out, const ecictime_t *in);
/* Calendar time to seconds since 1970; 0 or -1. */
int eci_sys_local_to_etime(int64_t *seconds, const ecictime_t *in);
int eci_sys_gmt_to_etime(int64_t *seconds, const ecictime_t *in);
/* Seconds since 1970 to calendar time with microseconds 0; 0 or -1. */
int eci_sys_etime_to_local(ecictime_t *out, int64_t seconds);
int eci_sys_etime_to_gmt(ecictime_t *out, int64_t seconds);
/* The local zone's standard offset from UTC in seconds (positive east),
 * daylight saving not applied; 0 or -1. */
int eci_sys_dtime_from_gmt(int32_t *offset);

/* ---- Platform operations ---------------------------------------------- */

/* Start and end hooks of the platform layer; both return 0. */
int eci_sys_init(void);
int eci_sys_end(void);
/* A new process-private mutex from the memory driver, or null. */
pthread_mutex_t *eci_sys_lock_init(void);
/* Destroys and frees a mutex of eci_sys_lock_init; -1 (nothing freed) when
 * it cannot be destroyed. */
int eci_sys_lock_end(pthread_mutex_t *mutex);
/* Moves a stream: origin 1 from the current position, 2 from the end,
 * any other value from the start. The new position, or -1. */
int64_t eci_sys_fseek(FILE *stream, int64_t offset, int origin);

/* ---- Calendar record operations --------------------------------------- */

/* direction 1 (ECI_CTIME_LOCAL_TO_GMT) local to UTC, otherwise UTC to
 * local; 0 or -1 with error 302. */
int eci_ctime_cvt(ecictime_t *out, const ecictime_t *in, int direction);
/* As eci_ctime_cvt for date-time values of size 8 (microseconds neither
 * read nor written) or 12 (carried over). Other sizes: -1 with error 302. */
int eci_ctime_cvt_dtm(void *out, const void *in, int direction, int size);
/* Microseconds since 1970 of a local (utc 0) or UTC record; 0 or -1 with
 * error 302. */
int eci_ctime_cvt_etime(const ecictime_t *in, int64_t *usec, int utc);
/* The reverse: microseconds since 1970 (unsigned) to a local (utc 0) or UTC
 * record; 0 or -1 with error 302. */
int eci_etime_cvt_ctime(const uint64_t *usec, ecictime_t *out, int utc);

/* -1 when a is earlier than b, 1 when later, 0 when equal (a null record
 * counts as earliest). */
int eci_ctime_cmp(const ecictime_t *a, const ecictime_t *b);
/* Reads the field named by a code 500..506 into *out; other codes give 0;
 * null arguments do nothing. */
void eci_ctime_calc(const ecictime_t *in, int unit, int32_t *out);
/* Writes in moved by amount units (codes 507..514) into out; direction 515
 * adds, any other subtracts. An unlisted unit copies in unchanged; null
 * arguments do nothing. in and out may be the same record. */
void eci_ctime_calc2(const ecictime_t *in, int direction, int unit,
                     int64_t amount, ecictime_t *out);
/* The next date strictly after in's date falling on weekday (0 Sunday..6);
 * the time of day is kept. A weekday outside 0..6 copies in unchanged. in
 * and out may be the same record. */
void eci_ctime_datenext(const ecictime_t *in, int weekday, ecictime_t *out);
/* Sets the record's day to the last day of its month and returns it; -1
 * for a null record. The three below also return -1 for a null record. */
int eci_ctime_lastday(ecictime_t *rec);
/* Weekday 0 (Sunday) to 6. */
int eci_ctime_dayofweek(const ecictime_t *rec);
/* Day of the year, 1 to 366. */
int eci_ctime_dayofyear(const ecictime_t *rec);
/* Week of the year, weeks starting on Sunday; the days before the first
 * Sunday are week 0. */
int eci_ctime_weekofyear(const ecictime_t *rec);
/* Weekday number of a day name ("Sunday".."Saturday", any case), or -1. */
int eci_ctime_weekno(const char *name);
/* Name of weekday 0..6; the empty text for other numbers. */
const char *eci_ctime_dayname(int weekday);
/* form 1: "YYYY/MM/DD hh:mm:ss.uuuuuu", else "YYYYMMDDhhmmss". Returns buf,
 * or null for a null buffer or record or a size of 0 or less. A buffer of
 * 27 bytes always suffices. */
char *eci_ctime_str(char *buf, int size, const ecictime_t *rec, int form);

/* Stopwatch: start reads the time of day; stop returns the seconds elapsed
 * since it, with microsecond resolution. */
void eci_ctime_sw_start(struct timeval *start);
double eci_ctime_sw_stop(const struct timeval *start);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CTIME_H */
