/*
 * sdts_dir.cpp - the dated directory tree of a stored database: the walk
 * over its minute directories, the listing of data files for cursors and
 * for deletion, the hourly index files that narrow a cursor's listing,
 * deletion of old data by age and per save group, and the database
 * directory's check and removal. The tree and the file names are drawn in
 * sdts_dir.h.
 *
 * The walk keeps one sorted listing per open level and the component it
 * stands on. Searching for a minute descends, at every level, into the
 * first valid entry whose key (cvt_ctime_integer of the components so
 * far) is at or after the target's (at or before it, walking backwards);
 * a level without one is dropped and its parent moves on. Once a deeper
 * level stands beyond the target, every later entry is beyond it too, so
 * the same step also moves the walk on to the next minute directory.
 *
 *   open levels 0 ---------> listing of DB_PATH pushed (open_dirs_search)
 *   levels 1..4 --entry----> listing of that entry pushed
 *   any level --no entry---> level dropped, parent moves on; none left: end
 *   levels 5 --------------> standing on a minute directory (next_dirs moves on)
 *
 * Names in the tree are read only after their digits and widths are
 * checked: whatever else lies there (a foreign file, a damaged name) is
 * skipped, never decoded.
 */
#include "sdts_dir.h"

#include <stdio.h>
#include <string.h>

#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "eci_mch.h"
#include "eci_str.h"
#include "egi.h"
#include "sdts_datf.h"
#include "sdts_util.h"

using sdts::fail;
using sdts::mfree;

namespace {

constexpr int32_t kLow[5] = {1970, 1, 1, 0, 0};
constexpr int32_t kHigh[5] = {9999, 12, 31, 23, 59};
constexpr int kWidth[5] = {4, 2, 2, 2, 2};
constexpr int kNameLen = 23;
constexpr int kWdtLen = 27;
constexpr int32_t kIdxGrow = 512;
constexpr uint64_t kNs = 1000000000ull;
constexpr char kGroupLetter[3] = {'t', 'a', 'b'};
constexpr char kKindLetter[4] = {'H', 'M', 'L', 'I'};
constexpr int kIndexKind = 3;

void *mem_alloc(size_t n)
{
    void *p = eci_g_memdrv.mem_malloc(n);
    if (p == nullptr) fail(1);
    return p;
}

/* Grows an array to at least want elements (by step); false with 1. */
template <typename T> bool grow(T **arr, int32_t *capa, int32_t want, int32_t step)
{
    if (want <= *capa) return true;
    int32_t n = *capa + step;
    if (n < want) n = want;
    T *p = (T *)eci_g_memdrv.mem_realloc(*arr, sizeof(T) * (size_t)n);
    if (p == nullptr) {
        fail(1);
        return false;
    }
    *arr = p;
    *capa = n;
    return true;
}

/* The value of n decimal digits, or -1 when one is not a digit. */
int32_t digits(const char *s, int n)
{
    int32_t v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

/* A data or index file name, checked field by field. */
struct FileName {
    int kind;        /* 0 H, 1 M, 2 L, kIndexKind for an index file */
    int group;       /* 0..2 */
    int32_t second;  /* first second in its minute */
    int32_t period;
    bool writing;    /* a ".wdt" name */
    ecictime_t minute;
};

bool parse_file_name(const char *name, FileName *f)
{
    size_t n = strlen(name);
    if (n != (size_t)kNameLen && !(n == (size_t)kWdtLen && strcmp(name + kNameLen, ".wdt") == 0)) return false;
    f->writing = n == (size_t)kWdtLen;
    int32_t y = digits(name, 4), mo = digits(name + 4, 2), d = digits(name + 6, 2);
    int32_t h = digits(name + 8, 2), mi = digits(name + 10, 2);
    f->second = digits(name + 12, 2);
    f->period = digits(name + 15, 2);
    if (y < kLow[0] || mo < kLow[1] || mo > kHigh[1] || d < kLow[2] || d > kHigh[2] || h < 0 || h > kHigh[3] ||
        mi < 0 || mi > kHigh[4] || f->second < 0 || f->second > 59 || f->period < 1 || f->period > 60)
        return false;
    if (name[14] != '_' || name[17] != '_' || memcmp(name + 19, ".sd", 3) != 0) return false;
    const char *k = (const char *)memchr(kKindLetter, name[18], sizeof kKindLetter);
    const char *g = (const char *)memchr(kGroupLetter, name[22], sizeof kGroupLetter);
    if (k == nullptr || g == nullptr) return false;
    f->kind = (int)(k - kKindLetter);
    f->group = (int)(g - kGroupLetter);
    memset(&f->minute, 0, sizeof f->minute);
    f->minute.year = (int16_t)y;
    f->minute.month = (int8_t)mo;
    f->minute.day = (int8_t)d;
    f->minute.hour = (int8_t)h;
    f->minute.minute = (int8_t)mi;
    return true;
}

bool is_index_name(const char *name)
{
    FileName f;
    return parse_file_name(name, &f) && f.kind == kIndexKind && !f.writing;
}

/* Seconds since 1970 of a calendar time read in UTC or local time. */
int to_seconds(const ecictime_t *t, int utc, int64_t *out)
{
    ecictime_t c = *t;
    c.second = 0;
    c.usec = 0;
    return utc != 0 ? eci_sys_gmt_to_etime(out, &c) : eci_sys_local_to_etime(out, &c);
}

int to_calendar(int64_t s, int utc, ecictime_t *out)
{
    return utc != 0 ? eci_sys_etime_to_gmt(out, s) : eci_sys_etime_to_local(out, s);
}

int64_t comp_key(const int32_t *comp, int level)
{
    ecictime_t t;
    memset(&t, 0, sizeof t);
    t.year = (int16_t)comp[0];
    if (level > 1) t.month = (int8_t)comp[1];
    if (level > 2) t.day = (int8_t)comp[2];
    if (level > 3) t.hour = (int8_t)comp[3];
    if (level > 4) t.minute = (int8_t)comp[4];
    return cvt_ctime_integer(&t, level);
}

/* path/name into buf; false with SDTS_E_DBPATH when it does not fit. */
bool join(char *buf, size_t size, const char *path, const char *name)
{
    int n = snprintf(buf, size, "%s/%s", path, name);
    if (n < 0 || (size_t)n >= size) {
        fail(SDTS_E_DBPATH);
        return false;
    }
    return true;
}

/* The directory of the first `levels` open components into buf. */
bool level_path(const sdtsdirs_t *w, int levels, char *buf, size_t size)
{
    int n = snprintf(buf, size, "%s", w->base);
    for (int i = 0; i < levels && n >= 0 && (size_t)n < size; i++)
        n += snprintf(buf + n, size - (size_t)n, i == 0 ? "/%04d" : "/%02d", (int)w->comp[i]);
    if (n < 0 || (size_t)n >= size) {
        fail(SDTS_E_DBPATH);
        return false;
    }
    return true;
}

/* Lists the directory the open levels stand on as the next level. */
int push_level(sdtsdirs_t *w)
{
    char dir[sizeof w->path];
    if (!level_path(w, w->nlv, dir, sizeof dir)) return -1;
    ecidirslst_t *l = eci_get_dirslst((int)w->drv, dir, w->desc);
    if (l == nullptr) return -1;
    w->lv[w->nlv++] = l;
    return 0;
}

void pop_level(sdtsdirs_t *w)
{
    eci_free_dirslst(w->lv[--w->nlv]);
    w->lv[w->nlv] = nullptr;
}

/* From the current state, stands on the next minute directory whose keys
 * keep to the target's: 1, 0 when none is left, -1 on error. */
int descend(sdtsdirs_t *w, const int64_t tkey[5])
{
    char dir[sizeof w->path];
    while (w->nlv > 0) {
        int i = w->nlv - 1;
        ecidirslst_t *l = w->lv[i];
        bool took = false;
        while (!took && l->pos < l->cnt) {
            const char *name = l->names[l->pos++];
            int32_t v = check_dirname(name, i + 1);
            if (v < 0) continue;
            w->comp[i] = v;
            int64_t key = comp_key(w->comp, i + 1);
            if (w->desc ? key > tkey[i] : key < tkey[i]) continue;
            if (!level_path(w, i + 1, dir, sizeof dir)) return -1;
            took = eci_io_isdir((int)w->drv, dir) != 0;
        }
        if (!took) {
            pop_level(w);
            continue;
        }
        if (i == 4) return create_dirs_path(w) == 0 ? 1 : -1;
        if (push_level(w) != 0) return -1;
    }
    return 0;
}

/* The target keys of a walk: its start for every level. */
void target_keys(const ecictime_t *t, int64_t out[5])
{
    for (int i = 0; i < 5; i++) out[i] = cvt_ctime_integer(t, i + 1);
}

bool cancelled(sdtslstcancel_t *c)
{
    return c != nullptr && __atomic_load_n(&c->mark, __ATOMIC_ACQUIRE) != 0;
}

int append(sdtsflst_t *lst, const char *path, int kind, int group)
{
    if (!grow(&lst->items, &lst->capa, lst->cnt + 1, SDTS_FLST_GROW)) return -1;
    char *p = eci_str_save(path);
    if (p == nullptr) {
        fail(1);
        return -1;
    }
    sdtsflitem_t *it = &lst->items[lst->cnt++];
    it->path = p;
    it->kind = (uint8_t)kind;
    it->group = (uint8_t)group;
    return 0;
}

/* ---- index files ---- */

void free_index(sdtsidxvec_t *v)
{
    for (int32_t i = 0; i < v->cnt; i++) mfree(v->items[i].ids);
    mfree(v->items);
    memset(v, 0, sizeof *v);
}

int cmp_u16(const void *a, const void *b, void *)
{
    uint16_t x = *(const uint16_t *)a, y = *(const uint16_t *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

int cmp_item(const void *a, const void *b, void *)
{
    const sdtsidxitem_t *x = (const sdtsidxitem_t *)a, *y = (const sdtsidxitem_t *)b;
    if (x->start != y->start) return x->start < y->start ? -1 : 1;
    if (x->kind != y->kind) return x->kind < y->kind ? -1 : 1;
    return strcmp(x->name, y->name);
}

/* Sorts the group's items by interval start and kind, then merges the
 * items of one data file (parts written late add their own records). */
int merge_index(sdtsidxvec_t *v)
{
    if (v->cnt == 0) return 0;
    eci_c_qsort(v->items, (size_t)v->cnt, sizeof *v->items, cmp_item, nullptr);
    int32_t out = 0;
    for (int32_t i = 1; i < v->cnt; i++) {
        sdtsidxitem_t *a = &v->items[out], *b = &v->items[i];
        if (strcmp(a->name, b->name) != 0) {
            v->items[++out] = *b;
            continue;
        }
        uint16_t *ids = (uint16_t *)eci_g_memdrv.mem_realloc(a->ids, sizeof(uint16_t) * ((size_t)a->cnt + b->cnt + 1));
        if (ids == nullptr) {
            fail(1);
            // Keep every item owned by the vector so that it is freed whole.
            v->items[++out] = *b;
            for (int32_t j = i + 1; j < v->cnt; j++) v->items[++out] = v->items[j];
            v->cnt = out + 1;
            return -1;
        }
        if (b->cnt > 0) memcpy(ids + a->cnt, b->ids, sizeof(uint16_t) * b->cnt);
        a->ids = ids;
        a->cnt = (uint16_t)(a->cnt + b->cnt);
        mfree(b->ids);
    }
    v->cnt = out + 1;
    for (int32_t i = 0; i < v->cnt; i++) {
        sdtsidxitem_t *a = &v->items[i];
        if (a->cnt < 2) continue;
        eci_c_qsort(a->ids, a->cnt, sizeof *a->ids, cmp_u16, nullptr);
        uint16_t n = 1;
        for (uint16_t j = 1; j < a->cnt; j++)
            if (a->ids[j] != a->ids[n - 1]) a->ids[n++] = a->ids[j];
        a->cnt = n;
    }
    return 0;
}

/* Adds one decoded index record (its format is drawn in sdts_datf.h). A
 * record whose data file name is not one of ours is skipped: the listing
 * then keeps that file out, as it would without the record. */
int add_index_record(sdtsidxvec_t *v, const sdtsidxrec_t *rec)
{
    FileName f;
    if (memchr(rec->name, '\0', sizeof rec->name) == nullptr || !parse_file_name(rec->name, &f) ||
        f.kind == kIndexKind || f.writing)
        return 0;
    if (!grow(&v->items, &v->capa, v->cnt + 1, kIdxGrow)) return -1;
    sdtsidxitem_t *it = &v->items[v->cnt];
    memset(it, 0, sizeof *it);
    it->start = rec->start;
    it->kind = rec->kind;
    it->period = rec->period;
    memcpy(it->name, rec->name, sizeof it->name);
    if (rec->count > 0) {
        it->ids = (uint16_t *)mem_alloc(sizeof(uint16_t) * rec->count);
        if (it->ids == nullptr) return -1;
        for (int32_t j = 0; j < rec->count; j++) it->ids[j] = sdts_idx_id(rec, j);
    }
    it->cnt = rec->count;
    v->cnt++;
    return 0;
}

/* Every record of one index file into v. A file the reader skips (a
 * fault without STOP) adds nothing. */
int read_index_file(sdtsdirs_t *w, const char *path, sdtsidxvec_t *v)
{
    sdtsdatf_t *f = nullptr;
    int r = sdts_get_datf(w->drv, path, w->fflags, &f);
    if (r <= 0) return r;
    sdtsidxrec_t rec;
    for (sdtsdpart_t *p = f->parts; r >= 0 && p != nullptr; p = p->next)
        if (sdts_idx_record(p, &rec) == 0) r = add_index_record(v, &rec);
    sdts_destroy_datf(f);
    return r < 0 ? -1 : 0;
}

/* The first or last minute a directory name can hold. */
ecictime_t calendar_edge(bool newest)
{
    ecictime_t t;
    memset(&t, 0, sizeof t);
    if (newest) {
        t.year = (int16_t)kHigh[0];
        t.month = 12;
        t.day = 31;
        t.hour = 23;
        t.minute = 59;
    } else {
        t.year = (int16_t)kLow[0];
        t.month = 1;
        t.day = 1;
    }
    return t;
}

/* The calendar hour after t, stepping days, months and years by the
 * calendar (Gregorian leap years). */
void next_hour(ecictime_t *t)
{
    static const int8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (++t->hour < 24) return;
    t->hour = 0;
    int y = t->year;
    int days = kDays[t->month - 1] + (t->month == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
    if (++t->day <= days) return;
    t->day = 1;
    if (++t->month <= 12) return;
    t->month = 1;
    t->year++;
}

/* Reads every hourly index file of the groups the filter needs, from the
 * hour of the walk's first minute to the end's hour or the newest hour of
 * the tree, whichever is earlier. */
int load_index(sdtsdirs_t *w, const uint8_t *sel, const sdtsidxflt_t *flt, int utc, bool has_end, int64_t to_s)
{
    bool need[3] = {false, false, false};
    for (int k = 0; k < 3; k++)
        for (int g = 0; g < 3; g++) need[g] = need[g] || ((sel[k * 3 + g] & 1) != 0 && flt->cnt[k * 3 + g] > 0);
    if (!need[0] && !need[1] && !need[2]) return 0;
    ecictime_t hour, last;
    get_dirs_ctime(w, &hour);
    hour.minute = 0;
    // The hours run to the end's, but never past the newest of the tree:
    // an end far in the future would otherwise be stepped to hour by hour.
    sdtsdirs_t *nw = nullptr;
    ecictime_t top = calendar_edge(true);
    int r = open_dirs_search(w->drv, w->base, w->fflags, &top, 1, &nw);
    if (r <= 0) return r;
    get_dirs_ctime(nw, &last);
    close_dirs(nw);
    ecictime_t end;
    if (has_end) {
        if (to_calendar(to_s, utc, &end) != 0) return -1;
        if (cvt_ctime_integer(&end, 4) < cvt_ctime_integer(&last, 4)) last = end;
    }
    int64_t end_key = cvt_ctime_integer(&last, 4);
    char dir[sizeof w->path], path[sizeof w->path + 32];
    for (; cvt_ctime_integer(&hour, 4) <= end_key; next_hour(&hour)) {
        snprintf(dir, sizeof dir, "%s/%04d/%02d/%02d/%02d", w->base, hour.year, hour.month, hour.day, hour.hour);
        for (int g = 0; g < 3; g++) {
            if (!need[g]) continue;
            int n = snprintf(path, sizeof path, "%s/%04d%02d%02d%02d0000_60_I.sd%c", dir, hour.year, hour.month,
                             hour.day, hour.hour, kGroupLetter[g]);
            if (n < 0 || (size_t)n >= sizeof path) {
                fail(SDTS_E_DBPATH);
                return -1;
            }
            // Hours without a USE_IDX column written have no index file.
            if (!eci_io_isfile((int)w->drv, path, nullptr)) continue;
            if (read_index_file(w, path, &w->idx[g]) != 0) return -1;
        }
    }
    for (int g = 0; g < 3; g++)
        if (merge_index(&w->idx[g]) != 0) return -1;
    return 0;
}

/* True when the data file is in its group's index and holds one of the
 * wanted ids. hint is the previous hit; the listing and the index both run
 * in time order, so the search starts a little before it and stops once
 * the index is past the file's start. */
bool index_holds(const sdtsidxvec_t *v, const char *name, int64_t start, const uint16_t *want, uint16_t nwant,
                 int32_t *hint)
{
    int32_t i = *hint > 3 ? *hint - 3 : 0;
    for (; i < v->cnt && (int64_t)v->items[i].start <= start; i++) {
        const sdtsidxitem_t *it = &v->items[i];
        if (strcmp(it->name, name) != 0) continue;
        *hint = i;
        for (uint16_t j = 0; j < nwant; j++) {
            int32_t lo = 0, hi = (int32_t)it->cnt - 1;
            while (lo <= hi) {
                int32_t mid = (lo + hi) / 2;
                if (it->ids[mid] == want[j]) return true;
                if (it->ids[mid] < want[j]) lo = mid + 1;
                else hi = mid - 1;
            }
        }
        return false;
    }
    return false;
}

/* Lists one minute directory into lst. start_sec / end_sec: the start's
 * and end's seconds when they fall in this minute, else -1. */
int list_minute(sdtsdirs_t *w, sdtsflst_t *lst, int mode, const uint8_t *sel, const sdtsidxflt_t *flt, int64_t h,
                int32_t start_sec, int32_t end_sec, int32_t hint[3])
{
    ecidirslst_t *l = eci_get_dirslst((int)w->drv, w->path, 0);
    if (l == nullptr) return -1;
    char path[sizeof w->path + 64];
    int r = 0;
    for (int32_t i = 0; r == 0 && i < l->cnt; i++) {
        const char *name = l->names[i];
        FileName f;
        if (!parse_file_name(name, &f) || f.kind == kIndexKind) continue;
        if (f.writing && mode == SDTS_LST_CURSOR) continue;
        int s = f.kind * 3 + f.group;
        if ((sel[s] & 1) == 0) continue;
        if (start_sec >= 0 && f.second + f.period - 1 < start_sec) continue;
        if (end_sec >= 0 && f.second > end_sec) continue;
        if (!join(path, sizeof path, w->path, name)) {
            r = -1;
            break;
        }
        if (eci_io_isdir((int)w->drv, path)) continue;
        if (flt != nullptr && flt->cnt[s] > 0 &&
            !index_holds(&w->idx[f.group], name, h + f.second, flt->ids[s], flt->cnt[s], &hint[f.group]))
            continue;
        r = append(lst, path, f.kind, f.group);
    }
    eci_free_dirslst(l);
    return r;
}

/* The minute of a listed file's name, s; -1 when the name is not one. */
int64_t file_minute(const char *path, int utc)
{
    const char *slash = strrchr(path, '/');
    FileName f;
    int64_t s;
    if (!parse_file_name(slash != nullptr ? slash + 1 : path, &f) || to_seconds(&f.minute, utc, &s) != 0) return -1;
    return s;
}

/* path without its last n components into buf. */
bool strip(const char *path, int n, char *buf, size_t size)
{
    size_t len = strlen(path);
    for (int i = 0; i < n; i++) {
        while (len > 0 && path[len - 1] != '/') len--;
        if (len == 0) return false;
        len--;
    }
    if (len == 0 || len >= size) return false;
    memcpy(buf, path, len);
    buf[len] = '\0';
    return true;
}

/* Removes dir when it is empty; an hour directory (depth 4) holding only
 * index files loses them first. A directory that is gone or unreadable
 * is left as it is: the next deletion sees it again. */
void remove_if_empty(uint32_t drv, const char *dir, int depth)
{
    if (!eci_io_isdir((int)drv, dir)) return;
    ecidirslst_t *l = eci_get_dirslst((int)drv, dir, 0);
    if (l == nullptr) return;
    bool only_index = l->cnt > 0 && depth == 4;
    for (int32_t i = 0; only_index && i < l->cnt; i++) only_index = is_index_name(l->names[i]);
    char path[1100];
    bool empty = l->cnt == 0;
    if (only_index) {
        empty = true;
        for (int32_t i = 0; i < l->cnt; i++)
            if (!join(path, sizeof path, dir, l->names[i]) || eci_io_remove_d((int)drv, path) != 0) empty = false;
    }
    eci_free_dirslst(l);
    if (empty) eci_io_rmdir_d((int)drv, dir);
}

/* Removes the emptied directories below dir (at depth 0..4), deepest
 * first; used when a whole database goes, so that hours that held only
 * index files go too. */
void sweep_tree(uint32_t drv, const char *dir, int depth)
{
    ecidirslst_t *l = eci_get_dirslst((int)drv, dir, 0);
    if (l == nullptr) return;
    char path[1100];
    for (int32_t i = 0; i < l->cnt; i++) {
        if (check_dirname(l->names[i], depth + 1) < 0 || !join(path, sizeof path, dir, l->names[i])) continue;
        if (!eci_io_isdir((int)drv, path)) continue;
        if (depth < 4) sweep_tree(drv, path, depth + 1);
        remove_if_empty(drv, path, depth + 1);
    }
    eci_free_dirslst(l);
}

/* The workspaces of a database directory; each is removed with its
 * companion files (journal, log) through the storage engine. */
const char *const kDbFiles[][2] = {{"system", ".dic"}, {"persist", ".db"}};

int remove_db_files(uint32_t drv, const char *dbpath)
{
    char pstr[SDTS_DB_SCRATCH + 64];
    for (const auto &n : kDbFiles) {
        int len = snprintf(pstr, sizeof pstr, "name='%s/%s';FILE_SFX_DAT=%s;", dbpath, n[0], n[1]);
        if (len < 0 || (size_t)len >= sizeof pstr) {
            fail(SDTS_E_DBPATH);
            return -1;
        }
        if (egi_chk_wks(pstr) == 0 && egi_del_wks(pstr) != 0) return -1;
    }
    ecidirslst_t *l = eci_get_dirslst((int)drv, dbpath, 0);
    if (l == nullptr) return -1;
    bool empty = l->cnt == 0;
    eci_free_dirslst(l);
    return empty ? eci_io_rmdir_d((int)drv, dbpath) : 0;
}

const uint8_t kAllSel[SDTS_FLST_SEL] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

} // namespace

extern "C" {

int32_t check_dirname(const char *name, int level)
{
    if (name == nullptr || level < 1 || level > 5) return -1;
    int k = level - 1;
    if (strlen(name) != (size_t)kWidth[k]) return -1;
    int32_t v = digits(name, kWidth[k]);
    return v < kLow[k] || v > kHigh[k] ? -1 : v;
}

int64_t cvt_ctime_integer(const ecictime_t *t, int level)
{
    static const int64_t kMul[5] = {100000000, 1000000, 10000, 100, 1};
    const int64_t f[5] = {t->year, t->month, t->day, t->hour, t->minute};
    int64_t key = 0;
    for (int i = 0; i < level && i < 5; i++) key += f[i] * kMul[i];
    return key;
}

int create_dirs_path(sdtsdirs_t *w)
{
    return level_path(w, w->nlv, w->path, sizeof w->path) ? 0 : -1;
}

void get_dirs_ctime(const sdtsdirs_t *w, ecictime_t *out)
{
    memset(out, 0, sizeof *out);
    out->year = (int16_t)w->comp[0];
    out->month = (int8_t)w->comp[1];
    out->day = (int8_t)w->comp[2];
    out->hour = (int8_t)w->comp[3];
    out->minute = (int8_t)w->comp[4];
}

void close_dirs(sdtsdirs_t *w)
{
    if (w == nullptr) return;
    while (w->nlv > 0) pop_level(w);
    for (auto &v : w->idx) free_index(&v);
    mfree(w->base);
    mfree(w);
}

int open_dirs_search(uint32_t drv, const char *dbpath, uint32_t fflags, const ecictime_t *target, int desc,
                     sdtsdirs_t **out)
{
    *out = nullptr;
    if (dbpath == nullptr || target == nullptr) {
        fail(ECI_IO_E_ARG);
        return -1;
    }
    sdtsdirs_t *w = (sdtsdirs_t *)mem_alloc(sizeof *w);
    if (w == nullptr) return -1;
    memset(w, 0, sizeof *w);
    w->drv = drv;
    w->fflags = fflags;
    w->desc = desc != 0;
    w->base = eci_str_save(dbpath);
    if (w->base == nullptr) {
        fail(1);
        close_dirs(w);
        return -1;
    }
    int64_t tkey[5];
    target_keys(target, tkey);
    int r = push_level(w);
    if (r == 0) r = descend(w, tkey);
    if (r != 1) {
        close_dirs(w);
        return r;
    }
    *out = w;
    return 1;
}

int next_dirs(sdtsdirs_t *w)
{
    if (w == nullptr || w->nlv != 5) {
        fail(SDTS_E_DIRWALK);
        return -1;
    }
    // Every entry after the current one lies beyond the walk's target.
    int64_t tkey[5];
    for (int i = 0; i < 5; i++) tkey[i] = w->desc ? INT64_MAX : INT64_MIN;
    return descend(w, tkey);
}

int sdts_get_db_file_lst(uint32_t drv, const char *dbpath, uint32_t fflags, int desc, int utc, int mode,
                         uint64_t from, uint64_t to, const uint8_t sel[SDTS_FLST_SEL], const sdtsidxflt_t *flt,
                         sdtslstcancel_t *cancel, sdtsflst_t **out)
{
    if (out != nullptr) *out = nullptr;
    if (dbpath == nullptr || out == nullptr || sel == nullptr || mode < SDTS_LST_CURSOR || mode > SDTS_LST_DELETE) {
        fail(ECI_IO_E_ARG);
        return -1;
    }
    int64_t from_s = (int64_t)(from / kNs), to_s = (int64_t)(to / kNs);
    bool has_end = to != 0;
    if (mode == SDTS_LST_DELETE && to_s >= 1) to_s--;
    ecictime_t start;
    if (to_calendar(from_s, utc, &start) != 0) return -1;
    sdtsdirs_t *w = nullptr;
    int r = open_dirs_search(drv, dbpath, fflags, &start, 0, &w);
    if (r <= 0) return r;
    if (mode != SDTS_LST_CURSOR) flt = nullptr;

    sdtsflst_t *lst = (sdtsflst_t *)mem_alloc(sizeof *lst);
    if (lst == nullptr) {
        close_dirs(w);
        return -1;
    }
    memset(lst, 0, sizeof *lst);
    lst->desc = desc != 0;
    if (flt != nullptr) r = load_index(w, sel, flt, utc, has_end, to_s);
    else r = 0;

    int32_t hint[3] = {0, 0, 0};
    for (bool first = true; r == 0; first = false) {
        ecictime_t ct;
        int64_t h;
        get_dirs_ctime(w, &ct);
        if (to_seconds(&ct, utc, &h) != 0) {
            r = -1;
            break;
        }
        if (has_end && to_s < h) break;
        int32_t start_sec = first && from_s >= h && from_s < h + 60 ? (int32_t)(from_s - h) : -1;
        int32_t end_sec = has_end && to_s < h + 60 ? (int32_t)(to_s - h) : -1;
        r = list_minute(w, lst, mode, sel, flt, h, start_sec, end_sec, hint);
        if (r != 0) break;
        // Cancel check point: a cursor cancelled from another thread stops
        // its listing here, between minute directories.
        if (cancelled(cancel)) {
            eci_error_set(nullptr, 0, SDTS_E_CANCELED, 0, nullptr, nullptr, 0, cancel->id);
            r = -1;
            break;
        }
        if (end_sec >= 0) break;
        int n = next_dirs(w);
        if (n <= 0) {
            r = n;
            break;
        }
    }
    close_dirs(w);
    if (r != 0) {
        sdts_free_db_file_lst(lst);
        return -1;
    }
    *out = lst;
    return 1;
}

sdtsflitem_t *sdts_get_next_db_flinfo(sdtsflst_t *lst, int kind, int group)
{
    if (lst == nullptr || kind < 0 || kind > 2 || group < 0 || group > 2) return nullptr;
    int32_t *pos = &lst->pos[kind * 3 + group];
    while (*pos < lst->cnt) {
        int32_t i = lst->desc ? lst->cnt - 1 - *pos : *pos;
        (*pos)++;
        sdtsflitem_t *it = &lst->items[i];
        if (it->kind == kind && it->group == group) return it;
    }
    return nullptr;
}

void sdts_free_db_file_lst(sdtsflst_t *lst)
{
    if (lst == nullptr) return;
    for (int32_t i = 0; i < lst->cnt; i++) mfree(lst->items[i].path);
    mfree(lst->items);
    mfree(lst);
}

int sdts_check_db_dir(uint32_t drv, const char *path)
{
    if (path == nullptr || !eci_io_isdir((int)drv, path)) return 0;
    char dic[SDTS_DB_SCRATCH + 16];
    if (!join(dic, sizeof dic, path, "system.dic")) return -1;
    if (eci_io_isfile((int)drv, dic, nullptr)) return 1;
    fail(SDTS_E_NOTDBDIR);
    return -1;
}

uint64_t sdts_get_edge_min(uint32_t drv, const char *dbpath, int newest, int utc)
{
    ecictime_t t = calendar_edge(newest != 0);
    sdtsdirs_t *w = nullptr;
    int r = open_dirs_search(drv, dbpath, 0, &t, newest, &w);
    int64_t s = -1;
    if (r == 1) {
        get_dirs_ctime(w, &t);
        if (to_seconds(&t, utc, &s) != 0) s = -1;
    }
    close_dirs(w);
    // A minute before 1970 in local time cannot be a stored interval.
    if (s < 0) {
        eci_error_clear_int();
        return 0;
    }
    // Directory names run to 9999, nanosecond times only into 2554: a
    // minute beyond them stands at the last time there is.
    const uint64_t last_s = (UINT64_MAX - 59999999999ull) / kNs;
    if ((uint64_t)s > last_s) return UINT64_MAX;
    if (newest != 0) return (uint64_t)s * kNs + 59999999999ull;
    return s == 0 ? 1 : (uint64_t)s * kNs;
}

int sdts_check_last_dir(uint32_t drv, const char *dbpath, uint32_t fflags)
{
    ecictime_t t = calendar_edge(true);
    sdtsdirs_t *w = nullptr;
    int r = open_dirs_search(drv, dbpath, fflags, &t, 1, &w);
    if (r <= 0) return r;
    // Only the newest minute can hold a write that a crash cut short; older
    // ".wdt" files are removed by the deletion of old data.
    ecidirslst_t *l = eci_get_dirslst((int)drv, w->path, 0);
    r = l != nullptr ? 0 : -1;
    char path[sizeof w->path + 64];
    for (int32_t i = 0; r == 0 && l != nullptr && i < l->cnt; i++) {
        const char *name = l->names[i];
        size_t n = strlen(name);
        if (n <= 4 || strcmp(name + n - 4, ".wdt") != 0) continue;
        if (!join(path, sizeof path, w->path, name)) {
            r = -1;
            break;
        }
        r = sdts_file_error(drv, fflags, "INT", "CK", "wdt", path, "A file found that was interrupted during writing.");
    }
    eci_free_dirslst(l);
    close_dirs(w);
    return r;
}

int sdts_get_file_st_et(sdtsdb_t *db, uint64_t *st, uint64_t *et)
{
    *st = *et = 0;
    if (db->path == nullptr) return 0;
    int utc = (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0;
    *st = sdts_get_edge_min(db->io_drv, db->path, 0, utc);
    if (*st == 0) return 0;
    *et = sdts_get_edge_min(db->io_drv, db->path, 1, utc);
    return *et != 0 ? 1 : 0;
}

int remove_dirs(uint32_t drv, const char *dbpath, const sdtsflst_t *lst, int mode, int32_t handled)
{
    if (mode == SDTS_LST_ALL) {
        sweep_tree(drv, dbpath, 0);
        return remove_db_files(drv, dbpath);
    }
    if (lst == nullptr) return 0;
    if (handled > lst->cnt) handled = lst->cnt;
    char dir[1100], prev[1100];
    // Minute directories first, then hours, days, months and years: a
    // directory empties only once everything below it is gone.
    for (int up = 1; up <= 5; up++) {
        prev[0] = '\0';
        for (int32_t i = 0; i < handled; i++) {
            if (!strip(lst->items[i].path, up, dir, sizeof dir) || strcmp(dir, prev) == 0) continue;
            memcpy(prev, dir, strlen(dir) + 1);
            remove_if_empty(drv, dir, 5 - up + 1);
        }
    }
    return 0;
}

int delete_db_dir(uint32_t drv, const char *dbpath, int utc, const uint8_t sel[SDTS_FLST_SEL], int64_t from,
                  int64_t to, int32_t limit, int64_t *stop, int64_t *failed)
{
    *stop = *failed = -1;
    if (from < 0) from = 0;
    if (to <= from) return 0;
    sdtsflst_t *lst = nullptr;
    int r = sdts_get_db_file_lst(drv, dbpath, 0, 0, utc, SDTS_LST_DELETE, (uint64_t)from * kNs, (uint64_t)to * kNs,
                                 sel, nullptr, nullptr, &lst);
    if (r <= 0) return r;
    int32_t removed = 0, handled = 0;
    for (; handled < lst->cnt; handled++) {
        const char *path = lst->items[handled].path;
        if (limit > 0 && removed >= limit) {
            *stop = file_minute(path, utc);
            break;
        }
        // A file that cannot be removed is not counted and does not stop
        // the deletion; the caller keeps its progress at the first one.
        if (eci_io_remove_d((int)drv, path) == 0) removed++;
        else if (*failed < 0) *failed = file_minute(path, utc);
    }
    r = remove_dirs(drv, dbpath, lst, SDTS_LST_DELETE, handled);
    sdts_free_db_file_lst(lst);
    return r != 0 ? -1 : removed;
}

int sdts_delete_db_dir(uint32_t drv, const char *dbpath, int utc, int64_t upto, int32_t limit)
{
    int64_t stop, failed;
    return delete_db_dir(drv, dbpath, utc, kAllSel, 0, upto, limit, &stop, &failed) < 0 ? -1 : 0;
}

int sdts_delete_db_group(uint32_t drv, const char *dbpath, int utc, const int64_t upto[3], int64_t prog[3],
                         int32_t limit)
{
    int32_t left = limit;
    for (int g = 0; g < 3; g++) {
        if (upto[g] <= 0) continue;
        // The call's removals are spent: the group waits for the next call.
        if (limit > 0 && left <= 0) break;
        uint8_t sel[SDTS_FLST_SEL] = {0};
        for (int k = 0; k < 3; k++) sel[k * 3 + g] = 1;
        int64_t stop, failed;
        int n = delete_db_dir(drv, dbpath, utc, sel, prog[g], upto[g], limit > 0 ? left : 0, &stop, &failed);
        if (n < 0) return -1;
        left -= n;
        int64_t p = upto[g];
        if (stop >= 0 && stop < p) p = stop;
        if (failed >= 0 && failed < p) p = failed;
        // Progress never moves back behind where an earlier call stood.
        if (p > prog[g]) prog[g] = p;
    }
    return 0;
}

int sdts_remove_db_dir(uint32_t drv, const char *dbpath)
{
    sdtsflst_t *lst = nullptr;
    int r = sdts_get_db_file_lst(drv, dbpath, 0, 0, 1, SDTS_LST_ALL, 0, 0, kAllSel, nullptr, nullptr, &lst);
    if (r < 0) return -1;
    int failed = 0;
    for (int32_t i = 0; lst != nullptr && i < lst->cnt; i++)
        if (eci_io_remove_d((int)drv, lst->items[i].path) != 0) failed = 1;
    sdts_free_db_file_lst(lst);
    // A data file left behind keeps the database's files too: a drop that
    // did not remove everything reports it and can be repeated.
    if (failed) return -1;
    return remove_dirs(drv, dbpath, nullptr, SDTS_LST_ALL, 0);
}

} // extern "C"
