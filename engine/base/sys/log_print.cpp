/*
 * log_print.cpp - composing an engine log line and handing it to the
 * streams.
 */
#include <stdarg.h>
#include <stdio.h>

#include "log_int.h"

namespace {

// Filters a call by level, composes the whole line in a stack buffer and passes it on with a
// single clock reading. Each accepted line goes to the info stream; errors also go to the error
// stream, unless an output function is set, which would receive them twice.
constexpr int kLineSize = 1032;

}  // namespace

const char *const eci_log_level_names[ECI_LOG_DEBUG + 1] = {"error", "warn", "info", "message", "debug"};

extern "C" void eci_log_print(int level, int noblank, const char *, int, const char *format, ...)
{
    ecilog_t *log = eci_log_state();
    if (log == nullptr || format == nullptr || level < 0 ||
        level > __atomic_load_n(&log->level, __ATOMIC_ACQUIRE))
        return;
    ecilognow_t now;
    eci_log_now(&now);

    char line[kLineSize];
    int len = snprintf(line, sizeof line, "%s[%s]%s", now.stamp, eci_log_level_names[level], noblank ? "" : " ");
    va_list ap;
    va_start(ap, format);
    const int text = vsnprintf(line + len, sizeof line - (size_t)len, format, ap);
    va_end(ap);
    if (text < 0) line[len] = '\0';
    // vsnprintf returns the untruncated length, so len may pass the buffer's end. Capping it at
    // 1030 leaves bytes 1030 and 1031 for newline and terminator.
    len += text > 0 ? text : 0;
    // A cut text still ends its line.
    if (len > kLineSize - 2) len = kLineSize - 2;
    line[len++] = '\n';
    line[len] = '\0';

    eci_log_stream_write(log, &log->inf, level, line, &now);
    if (level == ECI_LOG_ERROR && __atomic_load_n(&log->out, __ATOMIC_ACQUIRE) == nullptr)
        eci_log_stream_write(log, &log->err, level, line, &now);
}
