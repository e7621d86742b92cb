/*
 * sdts_log.cpp - the data-loss lines of the engine log read back as
 * records (sdts_log.h): the line reader, the line parser, and the choice
 * of log files across the log's daily move.
 *
 * Every field of a line is read only after the line is known to reach it:
 * a data-loss line that is cut short or garbled is skipped and counted,
 * never read past its end. The log file is outside input: another process
 * may write it, an operator may edit it, a crash may cut a line.
 *
 * Which files a call reads (read date = the local date of the record's
 * creation or of the last continuation that saw the date change):
 *
 *   first call            current file from line 1; when its first banner
 *                         is later than since, the log was begun after
 *                         since: first the day file of the day before
 *   same day, position    the current file after the position's line
 *     in the current file
 *   same day, position    the day file after the position's line, any
 *     in a day file       later day file, then the current file
 *   the next day          the day file of the read date (the former
 *                         current file) after the position's line, then
 *                         the current file; a position in an older day
 *                         file reads that one's rest first, then the read
 *                         date's whole
 *   later                 current file from line 1; when its first banner
 *                         is later than the last stored line, the day
 *                         file of the day before first
 *
 * A first file that does not exist ends the call with nothing read: the
 * log moves its file only when it writes the first line of a new day. A
 * later day file that is missing (pruned) is passed over. The banner that
 * opens a file is " ---  Start " after a (re)start and " ---  Continue "
 * after the daily move; either one, later than the reference time, means
 * the lines before it are in the day before's file.
 */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "eci_ctime.h"
#include "eci_log.h"
#include "eci_str.h"
#include "sdts_log_int.h"
#include "sdts_util.h"

using namespace sdts;

namespace {

/* The date the clock shows for a database opened with DBG_TEST_1=Y. */
const ecictime_t kTestNow = {2023, 6, 14, 11, 22, 33, 0, 0};

/* A file's first banner after the time head. */
const char kStart[] = " ---  Start ";
const char kContinue[] = " ---  Continue ";

/* Where the fields of a line begin. */
constexpr size_t kHead = 25;     /* "[YYYY/MM/DD hh:mm:ss.mmm]" */
constexpr size_t kClass = 33;    /* after "[warn] [" */
constexpr size_t kOp = 37;
constexpr size_t kItem = 40;
constexpr size_t kNameLen = 23;  /* YYYYMMDDhhmmss_PP_K.sdX */

using LogRecord = SdtsLogRecord;
static_assert(offsetof(LogRecord, pub) == 0, "the public record leads");
static_assert(sizeof(sdtsloginfo_t) == 72, "record layout");
static_assert(sizeof(sdtslogent_t) == 112, "entry layout");
static_assert(offsetof(sdtslogent_t, kind) == 55 && offsetof(sdtslogent_t, period) == 76 &&
                  offsetof(sdtslogent_t, path) == 80 && offsetof(sdtslogent_t, codes_valid) == 104,
              "entry layout");

LogRecord *rec_of(sdtsloginfo_t *info) { return reinterpret_cast<LogRecord *>(info); }

int digits(const char *s, size_t n, int32_t *out)
{
    int32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return 1;
}

/* Seconds since 1970 of a calendar time read from text; 0 when a field is
 * out of range or the system cannot convert it. */
int to_seconds(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s, int utc, int64_t *sec)
{
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    ecictime_t ct;
    memset(&ct, 0, sizeof ct);
    ct.year = (int16_t)y;
    ct.month = (int8_t)mo;
    ct.day = (int8_t)d;
    ct.hour = (int8_t)h;
    ct.minute = (int8_t)mi;
    ct.second = (int8_t)s;
    return (utc ? eci_sys_gmt_to_etime(sec, &ct) : eci_sys_local_to_etime(sec, &ct)) == 0;
}

int32_t day_int(const ecictime_t &t) { return t.year * 10000 + t.month * 100 + t.day; }

ecictime_t day_before(const ecictime_t &t)
{
    ecictime_t out;
    eci_ctime_calc2(&t, ECI_CTIME_MINUS, ECI_CTIME_ADD_DAYS, 1, &out);
    return out;
}

/* The local time now, or the fixed test time. */
ecictime_t now_of(const sdtsdb_t *db)
{
    if ((db->flags & SDTS_DBF_DBG_TEST_1) != 0) return kTestNow;
    ecictime_t t;
    eci_sys_get_ctime(&t);
    return t;
}

/* Integer of the code field: optional "-", 1 to 10 digits, within 32 bits. */
size_t read_int(const char *s, size_t n, int32_t *out)
{
    size_t i = 0;
    bool neg = false;
    if (i < n && s[i] == '-') {
        neg = true;
        ++i;
    }
    int64_t v = 0;
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9' && i - start < 10) v = v * 10 + (s[i++] - '0');
    if (i == start || (i < n && s[i] >= '0' && s[i] <= '9')) return 0;
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    *out = (int32_t)v;
    return i;
}

/* "[code:errno]" at s (n bytes left): its length, or 0 when it is not one. */
size_t code_field(const char *s, size_t n, int32_t *code, int32_t *err)
{
    if (n < 5 || s[0] != '[') return 0;
    size_t i = 1;
    size_t k = read_int(s + i, n - i, code);
    if (k == 0) return 0;
    i += k;
    if (i >= n || s[i] != ':') return 0;
    ++i;
    k = read_int(s + i, n - i, err);
    if (k == 0) return 0;
    i += k;
    if (i >= n || s[i] != ']') return 0;
    return i + 1;
}

/* Fills the file fields when the path ends in a data file name. */
void read_file_name(const char *path, size_t n, int utc, sdtslogent_t *ent)
{
    if (n >= 4 && memcmp(path + n - 4, ".wdt", 4) == 0) n -= 4;
    if (n < kNameLen) return;
    const char *name = path + n - kNameLen;
    //   OFFSET SIZE
    //   0      14   YYYYMMDDhhmmss     14 1 "_"   15 2 period
    //   17     1    "_"                18 1 kind letter
    //   19     4    ".sdt", ".sda" or ".sdb"
    if (name[14] != '_' || name[17] != '_' || memcmp(name + 19, ".sd", 3) != 0) return;
    if (name[22] != 't' && name[22] != 'a' && name[22] != 'b') return;
    if (!isalpha((unsigned char)name[18])) return;
    int32_t y, mo, d, h, mi, s, period;
    if (!digits(name, 4, &y) || !digits(name + 4, 2, &mo) || !digits(name + 6, 2, &d) ||
        !digits(name + 8, 2, &h) || !digits(name + 10, 2, &mi) || !digits(name + 12, 2, &s) ||
        !digits(name + 15, 2, &period))
        return;
    int64_t t;
    if (!to_seconds(y, mo, d, h, mi, s, utc, &t)) return;
    ent->file_time = t;
    memcpy(ent->file_text, name, 14);
    ent->period = (uint8_t)period;
    ent->kind = name[18];
}

} // namespace

/* ---- the line reader ---- */

int sdts_log_lines_open(SdtsLogLines *r, int fd, size_t bufsize)
{
    memset(r, 0, sizeof *r);
    r->fd = fd;
    r->bufsize = bufsize > 0 ? bufsize : 1;
    r->buf = (char *)eci_g_memdrv.mem_malloc(r->bufsize);
    if (r->buf == nullptr) {
        fail(1);
        return -1;
    }
    return 0;
}

void sdts_log_lines_close(SdtsLogLines *r)
{
    mfree(r->buf);
    r->buf = nullptr;
}

int sdts_log_lines_next(SdtsLogLines *r)
{
    r->len = 0;
    r->overlong = 0;
    for (;;) {
        if (r->beg == r->end) {
            if (r->eof) return 0;
            ssize_t n = read(r->fd, r->buf, r->bufsize);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            r->beg = 0;
            r->end = (size_t)n;
            if (n == 0) {
                // What was gathered has no line feed yet: not a line.
                r->eof = 1;
                r->len = 0;
                r->line[0] = '\0';
                return 0;
            }
        }
        const char *from = r->buf + r->beg;
        const char *nl = (const char *)memchr(from, '\n', r->end - r->beg);
        size_t chunk = nl != nullptr ? (size_t)(nl - from) : r->end - r->beg;
        size_t room = SDTS_LOG_LINE_MAX - r->len;
        if (chunk > room) r->overlong = 1;
        size_t take = chunk < room ? chunk : room;
        memcpy(r->line + r->len, from, take);
        r->len += take;
        if (nl != nullptr) {
            r->beg += chunk + 1;
            r->line[r->len] = '\0';
            return 1;
        }
        r->beg = r->end;
    }
}

/* ---- the line parser ---- */

int sdts_log_line_time(const char *line, size_t len, int64_t *sec)
{
    //   "[YYYY/MM/DD hh:mm:ss.mmm]": separators at 5 8 11 14 17 20, "]" at 24
    if (len < kHead || line[0] != '[' || line[24] != ']') return 0;
    if (line[5] != '/' || line[8] != '/' || line[11] != ' ' || line[14] != ':' || line[17] != ':' ||
        line[20] != '.')
        return 0;
    int32_t y, mo, d, h, mi, s, ms;
    if (!digits(line + 1, 4, &y) || !digits(line + 6, 2, &mo) || !digits(line + 9, 2, &d) ||
        !digits(line + 12, 2, &h) || !digits(line + 15, 2, &mi) || !digits(line + 18, 2, &s) ||
        !digits(line + 21, 3, &ms))
        return 0;
    return to_seconds(y, mo, d, h, mi, s, 0, sec);
}

int sdts_log_is_banner(const char *line, size_t len)
{
    if (len < kHead || line[0] != '[' || line[24] != ']') return 0;
    if (len >= kHead + sizeof kStart - 1 && memcmp(line + kHead, kStart, sizeof kStart - 1) == 0) return 1;
    return len >= kHead + sizeof kContinue - 1 && memcmp(line + kHead, kContinue, sizeof kContinue - 1) == 0;
}

int sdts_log_is_candidate(const char *line, size_t len)
{
    if (len < kOp || line[0] != '[' || line[24] != ']') return 0;
    if (memcmp(line + kHead, "[warn] [", 8) != 0) return 0;
    const char *c = line + kClass;
    return memcmp(c, "ACC:", 4) == 0 || memcmp(c, "COR:", 4) == 0 || memcmp(c, "INT:", 4) == 0;
}

int sdts_log_parse(const char *line, size_t len, int utc, sdtslogent_t *ent, const char **why)
{
    int64_t t;
    if (!sdts_log_is_candidate(line, len)) {
        *why = "not a data-loss line";
        return SDTS_LOGLINE_BAD;
    }
    if (!sdts_log_line_time(line, len, &t)) {
        *why = "garbled time";
        return SDTS_LOGLINE_BAD;
    }
    if (len <= kItem || line[kOp] == ']' || line[kOp + 1] == ']' || line[kItem - 1] != ':') {
        *why = "cut short or garbled before the item";
        return SDTS_LOGLINE_BAD;
    }
    const char *item_end = (const char *)memchr(line + kItem, ']', len - kItem);
    if (item_end == nullptr) {
        *why = "cut short in the item";
        return SDTS_LOGLINE_BAD;
    }
    size_t p = (size_t)(item_end - line) + 1;
    if (p >= len || line[p] != '[') {
        *why = "no path after the item";
        return SDTS_LOGLINE_BAD;
    }
    const size_t path_beg = p + 1;

    // A path may hold "]": its end is the first "]" that a code field
    // follows; without any, the first "]" (the line lost its code field).
    size_t path_end = 0, code_len = 0;
    int32_t code = 0, err = 0;
    size_t first_close = 0;
    for (size_t i = path_beg; i < len; ++i) {
        if (line[i] != ']') continue;
        if (first_close == 0) first_close = i;
        code_len = code_field(line + i + 1, len - i - 1, &code, &err);
        if (code_len != 0) {
            path_end = i;
            break;
        }
    }
    if (path_end == 0) {
        if (first_close == 0) {
            *why = "cut short in the path";
            return SDTS_LOGLINE_BAD;
        }
        path_end = first_close;
    }

    memset(ent, 0, sizeof *ent);
    ent->log_time = t;
    memcpy(ent->log_text, line + 1, 23);
    memcpy(ent->fclass, line + kClass, 3);
    memcpy(ent->op, line + kOp, 2);
    size_t item_len = (size_t)(item_end - (line + kItem));
    memcpy(ent->item, line + kItem, item_len < 7 ? item_len : 7);
    ent->path = eci_str_ndup(line + path_beg, path_end - path_beg);
    if (ent->path == nullptr) {
        fail(1);
        return SDTS_LOGLINE_NOMEM;
    }
    read_file_name(ent->path, path_end - path_beg, utc, ent);
    if (code_len != 0) {
        ent->code = code;
        ent->sys_errno = err;
        ent->codes_valid = 1;
        size_t m = path_end + 1 + code_len, e = len;
        while (e > m && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r' || line[e - 1] == '\n'))
            --e;
        ent->msg = eci_str_ndup(line + m, e - m);
        if (ent->msg == nullptr) {
            sdts_log_clear_entry(ent);
            fail(1);
            return SDTS_LOGLINE_NOMEM;
        }
    }
    return SDTS_LOGLINE_ENTRY;
}

void sdts_log_clear_entry(sdtslogent_t *ent)
{
    mfree(ent->path);
    mfree(ent->msg);
    memset(ent, 0, sizeof *ent);
}

/* ---- choosing and reading the files ---- */

namespace {

enum FileEnd { kEnded, kFull, kRestart, kMissing, kFailed };

/* One call's reading state. */
struct Reading {
    LogRecord *rec;
    int utc;
    int64_t restart_ref; /* R: banner later than this means the log began after it; 0 no check */
    bool decided;        /* the banner check has been made */
    char cur[ECI_LOG_PATH_SIZE];
};

/* The day file of day (YYYYMMDD) beside the current file, or -1 with
 * 182256 when the current path is not one of the log's. */
int day_path(const Reading &rd, int32_t day, char *out)
{
    size_t n = strlen(rd.cur);
    if (n < 4 || memcmp(rd.cur + n - 4, ".log", 4) != 0 || n - 4 + 13 >= ECI_LOG_PATH_SIZE) {
        eci_error_set(nullptr, 0, SDTS_E_LOGFILE, 0, "engine log path '%s' is not a log file", nullptr, 0, rd.cur);
        return -1;
    }
    snprintf(out, ECI_LOG_PATH_SIZE, "%.*s_%08d.log", (int)(n - 4), rd.cur, (int)day);
    return 0;
}

void note_bad(LogRecord *rec, int dated, int32_t lineno, const char *why)
{
    int32_t &mark = rec->bad_mark[dated ? 1 : 0];
    if (lineno <= mark) return;
    mark = lineno;
    if (rec->bad++ == 0) {
        rec->bad_line = lineno;
        rec->bad_why = why;
    }
}

/* Reads one file (day 0: the current file) after its first skip lines. */
FileEnd read_file(Reading &rd, int32_t day, int32_t skip)
{
    char dpath[ECI_LOG_PATH_SIZE];
    const char *path = rd.cur;
    if (day != 0) {
        if (day_path(rd, day, dpath) != 0) return kFailed;
        path = dpath;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return kMissing;
        eci_error_set(nullptr, 0, SDTS_E_LOGFILE, 0, "engine log file '%s' cannot be opened", nullptr, 0, path);
        return kFailed;
    }
    SdtsLogLines lines;
    if (sdts_log_lines_open(&lines, fd, SDTS_LOG_READ_BUF) != 0) {
        close(fd);
        return kFailed;
    }
    LogRecord *rec = rd.rec;
    sdtsloginfo_t *info = &rec->pub;
    const int dated = day != 0;
    FileEnd end = kEnded;
    int32_t lineno = 0;
    int r;
    while ((r = sdts_log_lines_next(&lines)) == 1) {
        ++lineno;
        if (lineno <= skip) continue;
        const char *line = lines.line;
        const size_t len = lines.len;
        if (rd.restart_ref > 0 && !rd.decided && !lines.overlong && sdts_log_is_banner(line, len)) {
            int64_t t;
            if (sdts_log_line_time(line, len, &t)) {
                rd.decided = true;
                if (t > rd.restart_ref && !dated) {
                    end = kRestart;
                    break;
                }
            }
            continue;
        }
        if (!sdts_log_is_candidate(line, len)) continue;
        int64_t t;
        if (!sdts_log_line_time(line, len, &t)) {
            note_bad(rec, dated, lineno, "garbled time");
            continue;
        }
        if (t < info->since) continue;
        if (lines.overlong) {
            note_bad(rec, dated, lineno, "longer than any line the log writes");
            continue;
        }
        sdtslogent_t ent;
        const char *why = nullptr;
        int p = sdts_log_parse(line, len, rd.utc, &ent, &why);
        if (p == SDTS_LOGLINE_NOMEM) {
            end = kFailed;
            break;
        }
        if (p == SDTS_LOGLINE_BAD) {
            note_bad(rec, dated, lineno, why);
            continue;
        }
        if (info->count >= info->capacity) {
            sdts_log_clear_entry(&ent);
            info->status = SDTS_LOG_FULL;
            end = kFull;
            break;
        }
        info->entries[info->count++] = ent;
        info->lines = lineno;
        info->last_time = t;
        info->dated = dated;
        rec->pos_day = day;
    }
    if (r < 0) {
        eci_error_set(nullptr, 0, SDTS_E_LOGFILE, 0, "engine log file '%s' cannot be read", nullptr, 0, path);
        end = kFailed;
    }
    sdts_log_lines_close(&lines);
    close(fd);
    return end;
}

/* Files one call may read: the position's day file, the day files after
 * it (one, or two after a day change), the current file. */
constexpr int kPlanMax = 4;

/* The calendar date of a YYYYMMDD day; 0 when it is none. */
int day_of_int(int32_t day, ecictime_t *out)
{
    memset(out, 0, sizeof *out);
    out->year = (int16_t)(day / 10000);
    out->month = (int8_t)(day / 100 % 100);
    out->day = (int8_t)(day % 100);
    out->hour = 12;
    return day > 19700101 && out->month >= 1 && out->month <= 12 && out->day >= 1 && out->day <= 31;
}

struct Step {
    int32_t day;  /* 0: the current file */
    int32_t skip;
};

/* Reads the files of one call: 0, or -1 with the error recorded. */
int read_log(LogRecord *rec, bool first)
{
    sdtsloginfo_t *info = &rec->pub;
    Reading rd;
    rd.rec = rec;
    rd.utc = (info->db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0;
    rd.decided = false;
    rd.restart_ref = 0;
    rec->bad = 0;
    rec->bad_line = 0;
    rec->bad_why = nullptr;
    if (!eci_log_initialized() || eci_log_get_path(ECI_LOG_STREAM_INF, rd.cur) != 0) {
        eci_error_set(nullptr, 0, SDTS_E_LOGFILE, 0, "the engine log is not open", nullptr, 0);
        return -1;
    }

    Step plan[kPlanMax];
    int steps = 0;
    if (first) {
        plan[steps++] = {0, 0};
        rd.restart_ref = info->since;
    } else {
        const ecictime_t today = now_of(info->db);
        const int32_t read_day = day_int(info->read_date);
        if (day_int(today) != read_day && day_int(day_before(today)) != read_day) {
            plan[steps++] = {0, 0};
            rd.restart_ref = info->last_time;
            info->read_date = today;
            rec->bad_mark[0] = rec->bad_mark[1] = 0;
        } else {
            if (day_int(today) != read_day) {
                // The file that was current at the last call is now the
                // read date's day file.
                if (!info->dated) rec->pos_day = read_day;
                info->dated = 1;
                rec->bad_mark[1] = rec->bad_mark[0];
                rec->bad_mark[0] = 0;
                info->read_date = today;
            }
            if (info->dated) {
                // The rest of the position's day file, every later day
                // file, then the current file.
                plan[steps++] = {rec->pos_day, info->lines};
                ecictime_t d;
                if (day_of_int(rec->pos_day, &d)) {
                    for (;;) {
                        eci_ctime_calc2(&d, ECI_CTIME_PLUS, ECI_CTIME_ADD_DAYS, 1, &d);
                        if (day_int(d) >= day_int(today) || steps >= kPlanMax - 1) break;
                        plan[steps++] = {day_int(d), 0};
                    }
                }
                plan[steps++] = {0, 0};
            } else {
                plan[steps++] = {0, info->lines};
            }
        }
    }

    bool switched = false;
    for (int i = 0; i < steps; ++i) {
        FileEnd e = read_file(rd, plan[i].day, plan[i].skip);
        if (e == kFailed) return -1;
        if (e == kFull) break;
        // Before the log's first line of a new day the read date's day
        // file does not exist yet; the position waits for it.
        if (e == kMissing && i == 0 && !switched) break;
        if (e == kRestart && !switched) {
            // The current file was begun after the reference time: the
            // lines before its banner are in the day file of the day
            // before, then the current file is read whole.
            switched = true;
            const ecictime_t before = day_before(info->read_date);
            steps = 0;
            i = -1;
            plan[steps++] = {day_int(before), 0};
            plan[steps++] = {0, 0};
        }
    }
    return 0;
}

LogRecord *alloc_record(int32_t capacity)
{
    auto *rec = (LogRecord *)eci_g_memdrv.mem_malloc(sizeof(LogRecord));
    if (rec == nullptr) return nullptr;
    memset(rec, 0, sizeof *rec);
    rec->pub.entries = (sdtslogent_t *)eci_g_memdrv.mem_malloc(sizeof(sdtslogent_t) * (size_t)capacity);
    if (rec->pub.entries == nullptr) {
        eci_g_memdrv.mem_free(rec);
        return nullptr;
    }
    memset(rec->pub.entries, 0, sizeof(sdtslogent_t) * (size_t)capacity);
    return rec;
}

void clear_entries(sdtsloginfo_t *info)
{
    for (int32_t i = 0; i < info->count; ++i) sdts_log_clear_entry(&info->entries[i]);
    info->count = 0;
    info->status = SDTS_LOG_NONE;
}

int finish(sdtsloginfo_t *info)
{
    if (info->status == SDTS_LOG_FULL) return 1;
    if (info->count > 0) {
        info->status = SDTS_LOG_FOUND;
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

sdtsloginfo_t *sdts_get_log_info_int(sdtsdb_t *db, int64_t since, int32_t capacity)
{
    if (!sdts_db_check(db)) return nullptr;
    if (capacity < 1 || capacity > SDTS_LOG_CAP_MAX || since < 1) {
        fail(SDTS_E_LOGARG);
        return nullptr;
    }
    LogRecord *rec = alloc_record(capacity);
    if (rec == nullptr) {
        fail(1);
        return nullptr;
    }
    rec->pub.db = db;
    rec->pub.since = since;
    rec->pub.capacity = capacity;
    rec->pub.read_date = now_of(db);
    if (read_log(rec, true) != 0) {
        sdts_free_log_info(&rec->pub);
        return nullptr;
    }
    finish(&rec->pub);
    return &rec->pub;
}

sdtsloginfo_t *sdts_get_log_info(sdtsdb_t *db, int64_t since, int32_t capacity)
{
    enter();
    return leave<sdtsloginfo_t *>(sdts_get_log_info_int(db, since, capacity), nullptr);
}

int sdts_cont_log_info_int(sdtsloginfo_t *info)
{
    if (info == nullptr) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    if (!sdts_db_check(info->db)) return -1;
    clear_entries(info);
    if (read_log(rec_of(info), false) != 0) return -1;
    return finish(info);
}

int sdts_cont_log_info(sdtsloginfo_t *info)
{
    enter();
    return leave(sdts_cont_log_info_int(info), -1);
}

void sdts_free_log_info(sdtsloginfo_t *info)
{
    if (info == nullptr) return;
    clear_entries(info);
    mfree(info->entries);
    eci_g_memdrv.mem_free(rec_of(info));
}

int32_t sdts_get_log_skipped(const sdtsloginfo_t *info, int32_t *first_line, const char **reason)
{
    if (info == nullptr) return 0;
    const LogRecord *rec = reinterpret_cast<const LogRecord *>(info);
    if (first_line != nullptr) *first_line = rec->bad_line;
    if (reason != nullptr) *reason = rec->bad_why;
    return rec->bad;
}

} // extern "C"
