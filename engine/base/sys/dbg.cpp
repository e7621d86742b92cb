/*
 * Formatted text writers for the engine's debug dumps and listings.
 *
 * The writers keep no state: a caller chains calls over one buffer by
 * passing the position each call returns and the space left behind it.
 * Every text is formatted into a 1024-byte work buffer first, so one call
 * never produces more than 1023 characters.  dbg_outfile is the one
 * exception that holds state: its "io2.log" stream stays open once opened.
 */
#include "eci_dbg.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kWorkSize = 1024;

/* Formats into work; returns the text length (at most kWorkSize - 1). */
int format_text(char *work, const char *format, va_list ap) {
  int n = vsnprintf(work, kWorkSize, format, ap);
  if (n < 0) {
    work[0] = '\0';
    return 0;
  }
  return n < kWorkSize ? n : kWorkSize - 1;
}

/* Copies the first len characters of text and a NUL to pos.  Callers have
 * checked that len + 1 bytes fit in the space. */
char *put_text(char *pos, const char *text, int len) {
  memcpy(pos, text, (size_t)len);
  pos[len] = '\0';
  return pos + len;
}

/* The print and println writers in one: line says whether a line end
 * follows the text, and with it how a text that does not fit is cut. */
char *write_text(char *pos, int space, bool line, const char *format, va_list ap) {
  if (format == nullptr) return pos;
  char work[kWorkSize];
  int len = format_text(work, format, ap);
  if (pos == nullptr) {
    fputs(work, stdout);
    if (line) fputc('\n', stdout);
    return nullptr;
  }
  if (!line) {
    if (space <= 0 || len == 0) return pos;
    /* A text that does not fit ends on the last byte of the space, so the
     * next chained call gets a space of 1 and writes nothing. */
    if (len >= space) len = space - 1;
    return put_text(pos, work, len);
  }
  if (space <= 1) return pos;
  if (len + 2 <= space) {
    pos = put_text(pos, work, len);
    return put_text(pos, "\n", 1);
  }
  /* Cut without a line end rather than drop text: a dump that ran out of
   * room shows as much of its last line as fits. */
  return put_text(pos, work, space - 1);
}

pthread_mutex_t g_outfile_lock = PTHREAD_MUTEX_INITIALIZER;
FILE *g_outfile; /* guarded by g_outfile_lock; never closed */

}  // namespace

extern "C" char *eci_dbg_print(char *pos, int space, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  pos = write_text(pos, space, false, format, ap);
  va_end(ap);
  return pos;
}

extern "C" char *eci_dbg_println(char *pos, int space, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  pos = write_text(pos, space, true, format, ap);
  va_end(ap);
  return pos;
}

extern "C" void dbg_outfile(const char *text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);

  pthread_mutex_lock(&g_outfile_lock);
  if (g_outfile == nullptr) g_outfile = fopen("io2.log", "a");
  if (g_outfile != nullptr) {
    fprintf(g_outfile, "[p:%d s:%02d.%06d] %s\n", (int)getpid(), tm.tm_sec,
            (int)tv.tv_usec, text != nullptr ? text : "");
    fflush(g_outfile);
  }
  pthread_mutex_unlock(&g_outfile_lock);
}
