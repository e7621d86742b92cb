/*
 * log.cpp - opening and closing the engine log, its settings, its
 * suppressed error codes and its clock.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "log_int.h"

namespace {

// Builds the process's single log state from the environment table, publishes it through an atomic
// pointer and takes it down again. Opening creates the state, opens both file streams unless
// output goes to stdout or stderr, and stores the pointer last, so other threads never see a
// half-built log. Closing clears the pointer first and then closes the streams. The settings calls
// load the pointer without the lock and change single fields atomically.
constexpr int kErrMemory = 1;
constexpr int kErrMutex = 10;
/* Longest prefix whose day file names ("_YYYYMMDD" and a 4-character
 * suffix) still fit a path buffer. */
constexpr size_t kPrefixMax = ECI_LOG_PATH_SIZE - 14;
constexpr int kKeepMax = 100;

/* Serialises opening and closing; the pointer itself is read without it. */
pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
ecilog_t *g_log;               /* atomic; changed under g_life_mutex */
ecilogclock_t g_clock;         /* atomic; null is the system clock */

template <typename T>
T load(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

// The release store pairs with the acquire in load: a thread that sees a new pointer or count also
// sees what was written before it.
template <typename T>
void store(T &v, T x)
{
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

void out_stdout(int, const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

void out_stderr(int, const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}

// The search starts at warn, so "error" is not accepted and yields -1 like an unknown or null
// name. Case is ignored.
int level_by_name(const char *name)
{
    if (name == nullptr) return -1;
    for (int i = ECI_LOG_WARN; i <= ECI_LOG_DEBUG; ++i)
        if (strcasecmp(name, eci_log_level_names[i]) == 0) return i;
    return -1;
}

// The copy comes from the memory driver and must be released through it. s needs no terminator at
// n, which lets split_path cut a directory out of a longer path.
char *dup_n(const char *s, size_t n)
{
    char *p = static_cast<char *>(eci_g_memdrv.mem_malloc(n + 1));
    if (p != nullptr) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// mutexes says how many stream locks were initialised, err before inf, so a failed setup destroys
// just those. The three strings may still be null, which both of the driver's free functions
// accept.
void free_state(ecilog_t *log, int mutexes)
{
    if (mutexes > 0) pthread_mutex_destroy(&log->err.mutex);
    if (mutexes > 1) pthread_mutex_destroy(&log->inf.mutex);
    eci_g_memdrv.mem_free(log->dir);
    eci_g_memdrv.mem_free(log->base);
    eci_g_memdrv.mem_free(log->prefix);
    eci_g_memdrv.mem_free(log);
}

/* Splits ECI_LOG_FILE into directory, base name and prefix. 0, -1 with the
 * error recorded. */
int split_path(ecilog_t *log, const char *path)
{
    const size_t len = strlen(path);
    const char *slash = strrchr(path, '/');
    // A trailing slash leaves no base name. The 2 accounts for the "./" put before a bare name:
    // "app" counts as 5 characters and becomes "./app".
    if ((slash != nullptr && slash[1] == '\0') || len + (slash == nullptr ? 2 : 0) > kPrefixMax) {
        eci_error_set(nullptr, 0, ECI_LOG_E_PATH, 0, "[LOG] Failed to log initialize.(invalid file name) '%s'",
                      nullptr, 0, path);
        return -1;
    }
    if (slash != nullptr) {
        // A file right under the root keeps "/" as its directory.
        const size_t dlen = slash == path ? 1 : (size_t)(slash - path);
        // For "/var/log/eci" this gives the directory "/var/log", the base "eci" and the whole
        // path as prefix.
        log->dir = dup_n(path, dlen);
        log->base = dup_n(slash + 1, len - (size_t)(slash + 1 - path));
        log->prefix = dup_n(path, len);
    } else {
        log->dir = dup_n(".", 1);
        log->base = dup_n(path, len);
        log->prefix = static_cast<char *>(eci_g_memdrv.mem_malloc(len + 3));
        if (log->prefix != nullptr) snprintf(log->prefix, len + 3, "./%s", path);
    }
    // Strings that were allocated stay in the state; create_state frees them through free_state.
    if (log->dir == nullptr || log->base == nullptr || log->prefix == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[LOG] Failed to log initialize.[malloc]", nullptr, 0);
        return -1;
    }
    return 0;
}

int init_stream(ecilogstrm_t *s, const char *suffix, int is_info)
{
    s->suffix = suffix;
    s->is_info = is_info;
    s->owner = -1;
    s->fp = nullptr;
    const int rc = pthread_mutex_init(&s->mutex, nullptr);
    if (rc != 0) {
        // pthread_mutex_init returns its error code instead of setting errno, so it is copied
        // there before the error is recorded.
        errno = rc;
        eci_error_set(nullptr, 0, kErrMutex, 0, "[LOG] Failed to log initialize.(%d)[pthread_mutex_init]", nullptr, 0,
                      rc);
        return -1;
    }
    return 0;
}

/* Builds the state from the settings; null with the error recorded. */
ecilog_t *create_state(const char *path)
{
    auto *log = static_cast<ecilog_t *>(eci_g_memdrv.mem_malloc(sizeof(ecilog_t)));
    if (log == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "[LOG] Failed to log initialize.[malloc]", nullptr, 0);
        return nullptr;
    }
    // Zeroing matters to the failure paths: free_state may run before the strings are set, and a
    // null out is what selects files.
    memset(log, 0, sizeof *log);
    if (init_stream(&log->err, ".err", 0) != 0) {
        free_state(log, 0);
        return nullptr;
    }
    if (init_stream(&log->inf, ".log", 1) != 0) {
        free_state(log, 1);
        return nullptr;
    }
    log->drv = 0;
    log->level = ECI_LOG_WARN;
    // A missing or unknown level name leaves the default, warn.
    const int named = level_by_name(eci_g_envtbl[ECIENV_LOG_LEVEL].value.str);
    if (named > 0) log->level = named;

    if (strcasecmp(path, "stdout") == 0 || strcasecmp(path, "stderr") == 0) {
        // This form returns without paths or keep periods, and the non-null out makes eci_log_init
        // skip opening files.
        log->out = strcasecmp(path, "stdout") == 0 ? out_stdout : out_stderr;
        return log;
    }
    if (split_path(log, path) != 0) {
        free_state(log, 2);
        return nullptr;
    }
    log->err.keep = eci_g_envtbl[ECIENV_LOG_SAVE_ERR_PERIOD].value.num;
    log->inf.keep = eci_g_envtbl[ECIENV_LOG_SAVE_PERIOD].value.num;
    return log;
}

// A value outside 0 to 100 changes nothing, and the period in force is returned either way. 0 is
// valid and turns off both pruning and the daily roll-over.
int set_keep(ecilogstrm_t *s, int days)
{
    if (days >= 0 && days <= kKeepMax) store(s->keep, (int32_t)days);
    return load(s->keep);
}

}  // namespace

ecilog_t *eci_log_state(void) { return load(g_log); }

// Date and stamp come from one clock reading, so a line's stamp and the day used for its file
// agree.
void eci_log_now(ecilognow_t *now)
{
    struct timeval tv;
    const ecilogclock_t clock = load(g_clock);
    if (clock != nullptr)
        clock(&tv);
    else
        gettimeofday(&tv, nullptr);
    const time_t t = (time_t)tv.tv_sec;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) memset(&tm, 0, sizeof tm);
    now->sec = (int64_t)tv.tv_sec;
    // 5 March 2024 has tm_year 124 and tm_mon 2, giving 20240000 + 300 + 5 = 20240305.
    now->date = (int32_t)((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    snprintf(now->stamp, sizeof now->stamp, "[%04d/%02d/%02d %02d:%02d:%02d.%03d]", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
}

extern "C" {

void eci_log_set_clock(ecilogclock_t clock) { store(g_clock, clock); }

// Returns 0 without doing anything when the log is already open or no log file is configured; -1
// means the state could not be built.
int eci_log_init(void)
{
    pthread_mutex_lock(&g_life_mutex);
    const char *path = eci_g_envtbl[ECIENV_LOG_FILE].value.str;
    if (load(g_log) != nullptr || path == nullptr || path[0] == '\0') {
        pthread_mutex_unlock(&g_life_mutex);
        return 0;
    }
    ecilog_t *log = create_state(path);
    if (log == nullptr) {
        pthread_mutex_unlock(&g_life_mutex);
        return -1;
    }
    if (log->out == nullptr) {
        ecilognow_t now;
        eci_log_now(&now);
        // A file that cannot be opened leaves its stream's fp null and does not fail the
        // initialisation.
        eci_log_stream_open(log, &log->err, &now);
        eci_log_stream_open(log, &log->inf, &now);
    }
    store(g_log, log);
    pthread_mutex_unlock(&g_life_mutex);
    return 0;
}

void eci_log_end(void)
{
    pthread_mutex_lock(&g_life_mutex);
    ecilog_t *log = load(g_log);
    if (log != nullptr) {
        store(g_log, (ecilog_t *)nullptr);
        ecilognow_t now;
        eci_log_now(&now);
        eci_log_stream_close(log, &log->inf, &now);
        eci_log_stream_close(log, &log->err, &now);
        free_state(log, 2);
    }
    pthread_mutex_unlock(&g_life_mutex);
}

int eci_log_initialized(void) { return load(g_log) != nullptr ? 1 : 0; }

// A null out hands output back to the files.
int eci_log_set_output(ecilogout_t out)
{
    ecilog_t *log = load(g_log);
    if (log == nullptr) return -1;
    store(log->out, out);
    return 0;
}

// An out-of-range level is ignored and the current one returned. Error is below the accepted
// range, so error lines cannot be switched off here.
int eci_log_set_level(int level)
{
    ecilog_t *log = load(g_log);
    if (log == nullptr) return -1;
    if (level >= ECI_LOG_WARN && level <= ECI_LOG_DEBUG) store(log->level, (int32_t)level);
    return load(log->level);
}

int eci_log_set_level_string(const char *name)
{
    ecilog_t *log = load(g_log);
    if (log == nullptr) return -1;
    const int level = level_by_name(name);
    if (level > 0) store(log->level, (int32_t)level);
    return load(log->level);
}

int eci_log_get_level(void)
{
    ecilog_t *log = load(g_log);
    return log != nullptr ? load(log->level) : -1;
}

int eci_log_set_save(int days)
{
    ecilog_t *log = load(g_log);
    return log != nullptr ? set_keep(&log->inf, days) : -1;
}

int eci_log_set_save_error(int days)
{
    ecilog_t *log = load(g_log);
    return log != nullptr ? set_keep(&log->err, days) : -1;
}

// buf must hold ECI_LOG_PATH_SIZE bytes. It is emptied first, so a failed call leaves an empty
// string. The result names the current file, not a day file; a log on stdout or stderr has no
// prefix and gives -1.
int eci_log_get_path(int stream, char *buf)
{
    ecilog_t *log = load(g_log);
    if (buf != nullptr) buf[0] = '\0';
    if (log == nullptr || buf == nullptr || log->prefix == nullptr) return -1;
    if (stream != ECI_LOG_STREAM_ERR && stream != ECI_LOG_STREAM_INF) return -1;
    const ecilogstrm_t &s = stream == ECI_LOG_STREAM_ERR ? log->err : log->inf;
    snprintf(buf, ECI_LOG_PATH_SIZE, "%s%s", log->prefix, s.suffix);
    return 0;
}

// Codes are added to those already present, and duplicates use a slot each. Codes stored before
// the table fills stay: with 8 in use, passing 3 stores two and returns -1.
int eci_log_set_deter_error(const int32_t *codes, int count)
{
    ecilog_t *log = load(g_log);
    if (log == nullptr || count < 0 || (count > 0 && codes == nullptr)) return -1;
    for (int i = 0; i < count; ++i) {
        const int32_t n = load(log->ndeter);
        if (n >= ECI_LOG_DETER_MAX) return -1;
        store(log->deter[n], codes[i]);
        // The count moves after the entry, so eci_log_is_deter_error never reads a slot that has
        // not been filled.
        store(log->ndeter, n + 1);
    }
    return 0;
}

// Resetting the count is enough, because entries beyond it are not read.
void eci_log_clear_deter_error(void)
{
    ecilog_t *log = load(g_log);
    if (log != nullptr) store(log->ndeter, (int32_t)0);
}

// A nonzero flag bypasses the list, so the code is reported as not suppressed.
int eci_log_is_deter_error(int flag, int code)
{
    if (flag != 0) return 0;
    ecilog_t *log = load(g_log);
    if (log == nullptr) return 0;
    const int32_t n = load(log->ndeter);
    for (int32_t i = 0; i < n; ++i)
        if (load(log->deter[i]) == code) return 1;
    return 0;
}

}  // extern "C"
