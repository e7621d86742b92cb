/*
 * log_stream.cpp - one file of the engine log: opening, the daily move to a
 * day file, removal of day files past the keep period, and output under
 * the stream's re-entrant lock.
 *
 * Renaming and removal go through the I/O layer, whose failures are
 * recorded errors and therefore logged again from inside a write: the lock
 * lets its owning thread in, and a thread already inside the log only
 * tries the other stream's lock, so two threads rolling over their streams
 * at midnight cannot wait on each other.
 */
#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "eci_ctime.h"
#include "eci_dir.h"
#include "eci_io.h"
#include "log_int.h"

namespace {

/* Stream locks the calling thread holds. */
thread_local int t_held;

int32_t self_id()
{
    static thread_local int32_t id = (int32_t)syscall(SYS_gettid);
    return id;
}

void cur_path(const ecilog_t *log, const ecilogstrm_t *s, char *out)
{
    snprintf(out, ECI_LOG_PATH_SIZE, "%s%s", log->prefix, s->suffix);
}

void day_path(const ecilog_t *log, const ecilogstrm_t *s, int32_t date, char *out)
{
    snprintf(out, ECI_LOG_PATH_SIZE, "%s_%d%s", log->prefix, (int)date, s->suffix);
}

void marker(FILE *fp, const ecilognow_t *now, const char *what, const char *base)
{
    if (fp == nullptr) return;
    fprintf(fp, "%s ---  %s information log : %s ----\n", now->stamp, what, base);
    fflush(fp);
}

/* The date of a day file name (base "_" YYYYMMDD suffix), else 0. */
int32_t day_of(const char *name, const char *base, const char *suffix)
{
    const size_t blen = strlen(base);
    if (strlen(name) != blen + strlen(suffix) + 9) return 0;
    if (strncasecmp(name, base, blen) != 0 || name[blen] != '_') return 0;
    int32_t date = 0;
    for (size_t i = blen + 1; i < blen + 9; ++i) {
        if (!isdigit((unsigned char)name[i])) return 0;
        date = date * 10 + (name[i] - '0');
    }
    return date;
}

void prune(const ecilog_t *log, const ecilogstrm_t *s, int64_t now_sec)
{
    const int32_t keep = __atomic_load_n(&s->keep, __ATOMIC_ACQUIRE);
    if (keep <= 0) return;
    const int32_t limit = eci_time_get_datei(now_sec, keep + 1);
    if (limit <= 0) return;
    ecidflst_t *files = eci_dflst_get(log->drv, log->dir, s->suffix, 'A');
    const size_t dlen = strlen(log->dir);
    const char *sep = dlen > 0 && log->dir[dlen - 1] == '/' ? "" : "/";
    char path[ECI_LOG_PATH_SIZE];
    for (const ecidflst_t *f = files; f != nullptr; f = f->next) {
        const int32_t date = day_of(f->name, log->base, s->suffix);
        if (date <= 0 || date > limit) continue;
        const int n = snprintf(path, sizeof path, "%s%s%s", log->dir, sep, f->name);
        if (n > 0 && (size_t)n < sizeof path) eci_io_remove_d(log->drv, path);
    }
    eci_dflst_free(files);
}

/* Called with the stream's lock held. The file's date moves first so that
 * a line logged from inside (a failed rename) does not start another
 * roll-over. When the rename fails the file is reopened for appending, so
 * the day's lines stay where they were. */
void roll_over(ecilog_t *log, ecilogstrm_t *s, const ecilognow_t *now)
{
    const int32_t old = s->date;
    s->date = now->date;
    if (s->is_info) marker(s->fp, now, "Save", log->base);
    if (s->fp != nullptr) {
        fclose(s->fp);
        s->fp = nullptr;
    }
    char cur[ECI_LOG_PATH_SIZE], day[ECI_LOG_PATH_SIZE];
    cur_path(log, s, cur);
    day_path(log, s, old, day);
    if (eci_io_isfile(log->drv, cur, nullptr) == 1) eci_io_rename_d(log->drv, cur, day);
    prune(log, s, now->sec);
    s->fp = fopen(cur, "a+");
    if (s->is_info) marker(s->fp, now, "Continue", log->base);
}

}  // namespace

void eci_log_stream_open(ecilog_t *log, ecilogstrm_t *s, const ecilognow_t *now)
{
    char cur[ECI_LOG_PATH_SIZE];
    cur_path(log, s, cur);
    if (s->keep > 0) {
        eciiofinfo_t fi;
        if (eci_io_isfile(log->drv, cur, &fi) == 1 && fi.fi_mtime > 0) {
            const int32_t date = eci_time_get_datei(fi.fi_mtime, 0);
            if (date > 0 && date != now->date) {
                char day[ECI_LOG_PATH_SIZE];
                day_path(log, s, date, day);
                eci_io_rename_d(log->drv, cur, day);
            }
        }
        prune(log, s, now->sec);
    }
    s->fp = fopen(cur, "a+");
    s->date = now->date;
    if (s->is_info) marker(s->fp, now, "Start", log->base);
}

void eci_log_stream_write(ecilog_t *log, ecilogstrm_t *s, int level, const char *line, const ecilognow_t *now)
{
    const int32_t me = self_id();
    const bool owned = __atomic_load_n(&s->owner, __ATOMIC_ACQUIRE) == me;
    if (!owned) {
        if (t_held > 0) {
            if (pthread_mutex_trylock(&s->mutex) != 0) return;
        } else {
            pthread_mutex_lock(&s->mutex);
        }
        __atomic_store_n(&s->owner, me, __ATOMIC_RELEASE);
    }
    ++t_held;
    const ecilogout_t out = __atomic_load_n(&log->out, __ATOMIC_ACQUIRE);
    if (out != nullptr) {
        out(level, line);
    } else {
        if (__atomic_load_n(&s->keep, __ATOMIC_ACQUIRE) > 0 && now->date != s->date) {
            // The time was read before the lock: a thread that waited across
            // midnight behind the roll-over must not roll the file back.
            ecilognow_t fresh;
            eci_log_now(&fresh);
            if (fresh.date != s->date) roll_over(log, s, &fresh);
        }
        if (s->fp != nullptr) {
            fputs(line, s->fp);
            fflush(s->fp);
        }
    }
    --t_held;
    if (!owned) {
        __atomic_store_n(&s->owner, (int32_t)-1, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&s->mutex);
    }
}

void eci_log_stream_close(ecilog_t *log, ecilogstrm_t *s, const ecilognow_t *now)
{
    pthread_mutex_lock(&s->mutex);
    if (s->fp != nullptr) {
        if (s->is_info) marker(s->fp, now, "End", log->base);
        fclose(s->fp);
        s->fp = nullptr;
    }
    pthread_mutex_unlock(&s->mutex);
}
