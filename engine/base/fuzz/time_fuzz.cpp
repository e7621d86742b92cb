/*
 * Fuzz target of date texts: ISO-8601 texts, local date-time texts and the
 * digit mask check. The input is the text, then after a zero byte the mask.
 *
 * An ISO text in the plain UTC form "YYYY-MM-DDThh:mm:ssZ" that is accepted
 * must name that very second: a month 13 or a day 45 read as some other
 * date is a wrong answer, not a normalisation. A local text that is
 * accepted must convert back to the same fields.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "eci_strconv.h"
#include "fuzz_util.h"

namespace {

/* The fields of text when it has the exact layout of mask ("#" a digit). */
bool read_fields(const char *text, const char *mask, int f[6]) {
  if (strlen(text) != strlen(mask)) return false;
  for (size_t i = 0; mask[i] != '\0'; i++)
    if (mask[i] == '#' ? !isdigit((unsigned char)text[i]) : text[i] != mask[i]) return false;
  return sscanf(text, "%4d%*c%2d%*c%2d%*c%2d%*c%2d%*c%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 6;
}

bool same_fields(const struct tm &tm, const int f[6]) {
  return tm.tm_year + 1900 == f[0] && tm.tm_mon + 1 == f[1] && tm.tm_mday == f[2] && tm.tm_hour == f[3] &&
         tm.tm_min == f[4] && tm.tm_sec == f[5];
}

void iso_text(const std::string &text) {
  uint64_t seconds = 1, nanos = 1;
  int rs = eci_str_iso_to_epoch(text.c_str(), &seconds, 1, 0);
  int rn = eci_str_iso_to_epoch(text.c_str(), &nanos, 1, 1);
  uint64_t local = 0;
  eci_str_iso_to_epoch(text.c_str(), &local, 0, 0);
  FUZZ_CHECK(rs == 0 || rs == -1);
  FUZZ_CHECK(rn == 0 || rn == -1);
  if (rs != 0) FUZZ_CHECK(seconds == 0);
  if (rn == 0) {
    /* Nanoseconds are read with the fraction checked, seconds without. */
    FUZZ_CHECK(rs == 0 && nanos / 1000000000u == seconds);
  }

  int f[6];
  if (rs == 0 && read_fields(text.c_str(), "####-##-##T##:##:##Z", f) && f[3] < 24 && f[5] < 60) {
    time_t t = (time_t)seconds;
    struct tm tm;
    FUZZ_CHECK(gmtime_r(&t, &tm) != nullptr);
    if (!same_fields(tm, f)) fprintf(stderr, "%s read as %llu\n", text.c_str(), (unsigned long long)seconds);
    FUZZ_CHECK(same_fields(tm, f));
  }
}

void local_text(const std::string &text) {
  uint64_t ts = 0;
  if (eci_str_local_to_ts(&ts, text.c_str(), 123456) != 0) return;
  FUZZ_CHECK(ts % 1000000u == 123456u);
  int f[6];
  FUZZ_CHECK(read_fields(text.c_str(), "####-##-## ##:##:##", f));
  time_t t = (time_t)(ts / 1000000u);
  struct tm tm;
  FUZZ_CHECK(localtime_r(&t, &tm) != nullptr && same_fields(tm, f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_engine_start();
  std::vector<std::string> parts = fuzz_split(data, size, 2, 0);
  iso_text(parts[0]);
  local_text(parts[0]);
  int m = eci_str_date_checkmask(parts[0].c_str(), parts[1].c_str());
  FUZZ_CHECK(m == 0 || m == 1);
  if (parts[1].empty()) FUZZ_CHECK(m == parts[0].empty());
  eci_error_clear_all();
  return 0;
}
