/*
 * sdts_db.cpp - time-series databases: open (in memory, create, reopen),
 * close, drop, deletion of old data, information and range queries.
 *
 * Life of a handle:
 *
 *   closed --sdts_open_db, no DB_PATH------------------> open in memory
 *   closed --sdts_open_db, DB_PATH not a directory-----> open, created
 *   closed --sdts_open_db, DB_PATH holds system.dic----> open, reopened
 *   open   --sdts_close_db [sdts_sync_db_int mode 2, close_tsdb]--> closed
 *
 * A failed open frees what it made through close_tsdb; the directory and
 * dictionary made by a create stay on disk.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_ctime.h"
#include "eci_dcomp.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "sdts_datf.h"
#include "sdts_col_int.h"
#include "sdts_colidx.h"
#include "sdbi_int.h"
#include "sdts_db_int.h"
#include "sdts_win.h"
#include "sdts_dir.h"
#include "sdts_util.h"

// Builds and tears down database handles and runs the operations that concern a whole database
// rather than one column. Most public functions are a thin pair: the outer one calls enter and
// leave around an _int function that does the work and can be called from inside the library. A
// stored database has either db->sync for file storage or db->be for a back end, and later
// operations branch on which one is set. Deletions hold the sdts_sys_lock_db lock while they run.
// Every operation on an open handle first passes sdts_db_check, apart from internal helpers that
// rely on their caller.
static_assert(sizeof(sdtsdbinfo_t) == 128, "database information is 128 bytes");
static_assert(offsetof(sdtsdbinfo_t, key_size) == 16 && offsetof(sdtsdbinfo_t, wrbsz) == 24, "");
static_assert(offsetof(sdtsdbinfo_t, tracked) == 40 && offsetof(sdtsdbinfo_t, sync_period) == 52, "");
static_assert(offsetof(sdtsdbinfo_t, sync_lag) == 64 && offsetof(sdtsdbinfo_t, file_storage) == 76, "");
static_assert(offsetof(sdtsdbinfo_t, sync_count) == 88 && offsetof(sdtsdbinfo_t, cols) == 96, "");
static_assert(offsetof(sdtsdbinfo_t, storage) == 104 && offsetof(sdtsdbinfo_t, next_sid) == 112, "");
static_assert(offsetof(sdtsdbinfo_t, c3) == 116 && offsetof(sdtsdbinfo_t, cur_read_file) == 124, "");
static_assert(offsetof(sdtsdb_t, magic) == 0, "the magic is the handle's first word");

namespace {

// The kind decides the action: kNotDir is created by an open and ignored by a drop, kDbDir is
// reopened or removed, and kPlainDir is refused by both.
enum PathKind { kNotDir = 0, kDbDir = 1, kPlainDir = 2 };

const int32_t kRangeMax = 20000;

using sdts::enter;
using sdts::fail;
using sdts::leave;
using sdts::mfree;

/* A database directory is one that holds "system.dic"; a plain one has
 * SDTS_E_NOTDBDIR recorded. */
PathKind classify(const char *path)
{
    // Any result other than 0 or 1 lands in kPlainDir, so a failed check is refused and never
    // taken for a path that is free to create.
    int r = sdts_check_db_dir(0, path);
    return r == 0 ? kNotDir : r == 1 ? kDbDir : kPlainDir;
}

/* DB_PATH of a parsed string, checked and without its trailing "/": a new
 * text in *out, or null when the key is missing or empty. */
int take_path(const ecipfmt_t *par, char **out)
{
    *out = nullptr;
    const char *v = par != nullptr ? eci_pfmt_search(par, "DB_PATH") : nullptr;
    // A missing path is not an error here: the caller sees 0 with a null *out and decides for
    // itself. An open then works in memory, and a drop has nothing to do.
    if (v == nullptr || *v == '\0') return 0;
    if (sdts_db_check_path(v) != 0) return -1;
    char *p = eci_str_save(v);
    if (p == nullptr) {
        fail(1);
        return -1;
    }
    size_t n = strlen(p);
    // One trailing slash is cut, so "/data/ts1/" becomes "/data/ts1" and the database name can
    // later be read after the last slash. The length test keeps the root "/" from becoming empty.
    if (n > 1 && p[n - 1] == '/') p[n - 1] = '\0';
    *out = p;
    return 0;
}

/* The variable table belongs to the first stored database that takes it. */
void bind_gvar(sdtsdb_t *db) { db->gvt = eci_exp_gvar_set_db(db); }

/* The table outlives the database; it is free for the next one. */
void unbind_gvar(sdtsdb_t *db)
{
    if (db->gvt == nullptr) return;
    eci_exp_gvar_lock();
    // The owner is compared under the table's lock, so that a table which now belongs to another
    // database is not released by this one.
    if (db->gvt->db == db) db->gvt->db = nullptr;
    eci_exp_gvar_unlock();
    db->gvt = nullptr;
}

/* Frees a database in the order that lets each part still reach what it
 * needs: windows, back end, synchronisation, files, columns, then the
 * record. */
void close_tsdb(sdtsdb_t *db)
{
    // Window workers go first: one still taking firings while another is
    // stopped saves into the result column and the storage behind it.
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++)
        if (db->cols[i] != nullptr) eci_rt_wdim_clear(db->cols[i]);
    // The handle may be only half built, because a failed open also ends here. Each part is
    // therefore tested before it is ended, relying on the zeroed record from sdts_open_db_int.
    if (db->be != nullptr) {
        sdbi_end(db->be);
        db->be = nullptr;
    }
    if (db->sync != nullptr) sdts_sync_free(db);
    if (db->comp != nullptr) eci_dcomp_dispose(db->comp);
    sdts_pers_close_db(db);
    sdts_sys_close_db(db);
    mfree(db->path);
    mfree(db->wrbuf);
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++)
        if (db->cols[i] != nullptr) sdts_free_col_int(db->cols[i]);
    sdts_free_col_arrays(db);
    sdts_colidx_free(db);
    unbind_gvar(db);
    mfree(db->stored_par);
    sdts_spcf_end(db);
    sdts_cur_curm_free(db);
    db->magic = 0;
    // No thread may still hold or wait for this lock, since destroying a held rwlock is undefined
    // behaviour.
    pthread_rwlock_destroy(&db->col_state);
    mfree(db);
}

/* File storage or a back end, chosen by a DB_IF value. */
int choose_storage(sdtsdb_t *db, const char *dbif, const char *open_par)
{
    // A missing or empty DB_IF means file storage, as does "FILE" in any letter case. On success
    // exactly one of db->sync and db->be has been set.
    if (dbif == nullptr || *dbif == '\0' || strcasecmp(dbif, "FILE") == 0) {
        db->sync = sdts_sync_alloc();
        return db->sync != nullptr ? 0 : -1;
    }
    // The stored text differs by path: create_db assigns stored_par only after this call, while
    // reopen_db has already parsed it.
    db->be = sdbi_init(db, dbif, open_par, db->stored_par);
    return db->be != nullptr ? 0 : -1;
}

int create_db(sdtsdb_t *db, const ecipfmt_t *par, const char *text)
{
    bind_gvar(db);
    if (choose_storage(db, eci_pfmt_search(par, "DB_IF"), text) != 0) return -1;
    if (sdts_db_apply_par(db, par, 0) != 0) return -1;
    // Everything that can be refused is settled before the directory exists.
    if (sdts_db_write_par(db, db->text, SDTS_DB_TEXT_USED) != 0) return -1;
    db->stored_par = eci_str_save(db->text);
    if (db->stored_par == nullptr) {
        fail(1);
        return -1;
    }
    if (eci_io_mkdir(0, db->path, 0777) != 0) return -1;
    return sdts_sys_create_db(db, db->text);
}

int reopen_db(sdtsdb_t *db, const ecipfmt_t *par, const char *text)
{
    bind_gvar(db);
    if (sdts_sys_open_db(db) != 0) return -1;
    // On a reopen the storage kind comes from the stored parameters, so a DB_IF in the caller's
    // string does not select it.
    ecipfmt_t *stored = eci_pfmt_create(db->stored_par);
    if (stored == nullptr) return -1;
    int r = choose_storage(db, eci_pfmt_search(stored, "DB_IF"), text);
    if (r == 0) r = sdts_db_apply_par(db, stored, 0);
    // Released before r is looked at, so the failure path needs no cleanup of its own.
    eci_pfmt_destroy(stored);
    if (r != 0 || sdts_sys_open_col(db) != 0) return -1;
    // The caller's parameters come after the stored ones and after the columns are opened, with
    // the last argument 1 marking this second pass.
    if (sdts_db_apply_par(db, par, 1) != 0) return -1;
    if (sdts_pers_open_db(db) != 0) return -1;
    // The last directory is checked only with file storage, and only while SDTS_FC_UNCHECK is not
    // set.
    if (db->sync != nullptr && (db->sync->file_corrupt & SDTS_FC_UNCHECK) == 0)
        return sdts_check_last_dir(db->io_drv, db->path, sdts_datf_fflags(db));
    return 0;
}

/* The system clock in seconds, or the fixed test clock. */
int64_t now_sec(const sdtsdb_t *db)
{
    if ((db->flags & SDTS_DBF_DBG_TEST_1) != 0) return SDTS_DBG_NOW;
    return eci_time_epoch() / 1000000;
}

/* The first interval of each kind that the directory tree can name. The
 * tree's years begin at 1970 in its naming zone: with local names west of
 * UTC the first hours after 1970-01-01 00:00 UTC fall into 1969, whose
 * directory the listing never walks, so their samples could be written
 * but never read back. */
void set_first_ok(sdtsdb_t *db)
{
    int64_t f = 0;
    ecictime_t ct;
    if ((db->flags & SDTS_DBF_SYNC_DIR_UTC) == 0 && eci_sys_etime_to_local(&ct, 0) == 0 && ct.year < 1970) {
        // Seconds left until local midnight. Five hours west of UTC, epoch 0 reads 19:00 on
        // 1969-12-31, so f = 86400 - 68400 = 18000, which is 05:00 UTC.
        f = 86400 - (ct.hour * 3600 + ct.minute * 60 + ct.second);
        // Whole minutes past it until the zone's calendar agrees (a day at most).
        while (f < 2 * 86400 && (eci_sys_etime_to_local(&ct, f) != 0 || ct.year < 1970)) f += 60;
    }
    for (int k = 0; k < 3; k++) {
        int64_t p = db->sync->period[k];
        // Rounds f up to a multiple of the period, so that no interval starts before f: with f =
        // 2670 and p = 20 the result is 2680. The period must not be zero here, which
        // sdts_open_db_int checks before the call.
        db->sync->first_ok[k] = (uint64_t)((f + p - 1) / p * p);
    }
}

} // namespace

extern "C" {

// Nonzero exclusive takes the write side, and zero the shared read side; one unlock function
// serves both. A thread that holds the read side must release it before asking for the write side,
// or it can wait for itself.
void sdts_col_state_lock(sdtsdb_t *db, int exclusive)
{
    if (exclusive) pthread_rwlock_wrlock(&db->col_state);
    else pthread_rwlock_rdlock(&db->col_state);
}

void sdts_col_state_unlock(sdtsdb_t *db) { pthread_rwlock_unlock(&db->col_state); }

// Returns 1 for a good handle and 0 for a bad one, the opposite of the 0 and -1 used by the
// operations. The error is already recorded on 0, so callers simply return.
int sdts_db_check(const sdtsdb_t *db)
{
    if (db != nullptr && db->magic == SDTS_DB_MAGIC) return 1;
    fail(SDTS_E_HANDLE);
    return 0;
}

// Every failure after the allocation goes to the fail label, which frees the parsed string and
// hands the partly built handle to close_tsdb. The order matters: the path is taken first because
// it decides between memory and storage, and periods are checked before set_first_ok divides by
// them.
sdtsdb_t *sdts_open_db_int(const char *text)
{
    sdtsdb_t *db = (sdtsdb_t *)eci_g_memdrv.mem_malloc(sizeof *db);
    if (db == nullptr) {
        fail(1);
        return nullptr;
    }
    // The zeroes are what close_tsdb reads as "not made yet", so this must come before the first
    // jump to fail.
    memset(db, 0, sizeof *db);
    pthread_rwlock_init(&db->col_state, nullptr);
    db->magic = SDTS_DB_MAGIC;
    db->wrbsz = SDTS_DEF_WRBSZ;
    db->flags = SDTS_DBF_SYNC_DIR_UTC;
    db->save_result_count = SDTS_DEF_SAVE_RESULT;
    db->name = "memory";

    ecipfmt_t *par = nullptr;
    if (text != nullptr && *text != '\0') {
        par = eci_pfmt_create(text);
        if (par == nullptr || take_path(par, &db->path) != 0) goto fail;
    }
    if (sdts_spcf_init(db) != 0) goto fail;
    if (db->path == nullptr) {
        // par is null here when the text was null or empty, so sdts_db_apply_par is also called
        // without any parameters.
        if (sdts_db_apply_par(db, par, 0) != 0) goto fail;
    } else {
        int is_new = 0;
        switch (classify(db->path)) {
        case kNotDir:
            if (create_db(db, par, text) != 0) goto fail;
            is_new = 1;
            break;
        case kDbDir:
            if (reopen_db(db, par, text) != 0) goto fail;
            break;
        case kPlainDir:
            goto fail;
        }
        if (db->be != nullptr) {
            if (sdbi_open(db->be, is_new) != 0) goto fail;
        } else {
            for (int k = 0; k < 3; k++) {
                int32_t p = db->sync->period[k];
                // Each period must divide 60 evenly: 1, 15 and 60 pass, while 0, 7 and 90 are
                // refused. The range test comes first so that the remainder is never taken by
                // zero.
                if (p < 1 || p > 60 || 60 % p != 0) {
                    fail(SDTS_E_PERIOD);
                    goto fail;
                }
            }
            set_first_ok(db);
        }
        const char *slash = strrchr(db->path, '/');
        // The name points into db->path and is not a copy, so it lives only as long as the path.
        // "/data/ts1" gives "ts1", and the root "/" keeps the whole path.
        db->name = slash != nullptr && slash[1] != '\0' ? slash + 1 : db->path;
    }
    eci_pfmt_destroy(par);
    return db;
fail:
    eci_pfmt_destroy(par);
    // Closing what was opened clears the error record: the refusal stays.
    sdts::keeping_failure(true, [db] {
        close_tsdb(db);
        return 0;
    });
    return nullptr;
}

sdtsdb_t *sdts_open_db(const char *par)
{
    enter();
    return leave<sdtsdb_t *>(sdts_open_db_int(par), nullptr);
}

// The result -1 has two outcomes. A bad handle or a running window callback is refused and nothing
// is freed, but a failed last synchronisation still closes and frees the database, so the handle
// must not be used again. The recorded error tells the cases apart.
int sdts_close_db_int(sdtsdb_t *db)
{
    if (!sdts_db_check(db)) return -1;
    // Not from a window callback running on this thread: the database would
    // be freed under the insert or timer step that called it.
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++) {
        if (db->cols[i] != nullptr && eci_rt_wdim_held(db->cols[i])) {
            fail(SDTS_E_WIN_REENTER);
            return -1;
        }
    }
    int r = sdts_sync_db_int(db, 2, nullptr);
    // Closing the workspaces clears the error record: a failed last
    // synchronisation keeps its own.
    sdts::keeping_failure(r != 0, [db] {
        close_tsdb(db);
        return 0;
    });
    return r != 0 ? -1 : 0;
}

int sdts_close_db(sdtsdb_t *db)
{
    enter();
    return leave(sdts_close_db_int(db), -1);
}

// Dropping is repeatable: a string without DB_PATH, or a path that is not a directory, returns 0.
// Only an absent or empty string counts as missing parameters.
int sdts_drop_db_int(const char *text)
{
    if (text == nullptr || *text == '\0') {
        fail(SDTS_E_NOPAR);
        return -1;
    }
    ecipfmt_t *par = eci_pfmt_create(text);
    if (par == nullptr) return -1;
    char *path = nullptr;
    int r = take_path(par, &path);
    eci_pfmt_destroy(par);
    // take_path sets the path only on success, so there is nothing to free on this return.
    if (r != 0 || path == nullptr) return r;
    switch (classify(path)) {
    case kNotDir: r = 0; break;
    case kDbDir: r = sdts_remove_db_dir(0, path); break;
    case kPlainDir:
        // A directory without system.dic is left alone, so a mistyped path does not remove
        // unrelated files.
        r = -1;
        break;
    }
    mfree(path);
    return r;
}

int sdts_drop_db(const char *par)
{
    enter();
    return leave(sdts_drop_db_int(par), -1);
}

int sdts_delete_db_int(sdtsdb_t *db, int32_t minutes)
{
    if (!sdts_db_check(db)) return -1;
    if (minutes <= 0) {
        fail(SDTS_E_MINUTES);
        return -1;
    }
    int64_t now = now_sec(db);
    // A span reaching back to the epoch or beyond leaves nothing old enough to delete, so the lock
    // is not taken. The cast matters because large minute counts times 60 overflow 32 bits.
    if ((int64_t)minutes * 60 >= now) return 0;
    if (sdts_sys_lock_db(db) != 0) return -1;
    // The limit falls on a whole minute: with now = 1000090 and 30 minutes, 16668 - 30 = 16638,
    // which gives 998280.
    int64_t limit = (now / 60 - minutes) * 60;
    int utc = (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0;
    int r = db->be != nullptr
                ? sdbi_delete(db->be, limit, utc)
                : sdts_delete_db_dir(db->io_drv, db->path, utc, limit,
                                     db->sync != nullptr ? db->sync->file_del_lim : 0);
    // The unlock runs whether or not the deletion worked. A deletion error is kept over it, and a
    // failed unlock alone also makes the call fail.
    if (sdts::keeping_failure(r != 0, [db] { return sdts_sys_unlock_db(db); }) != 0) return -1;
    return r;
}

int sdts_delete_db(sdtsdb_t *db, int32_t minutes)
{
    enter();
    return leave(sdts_delete_db_int(db, minutes), -1);
}

// Deletes by group, with keep holding the minutes to retain for each of the three; zero or a
// negative value leaves that group alone. It needs file storage, since the progress values live in
// db->sync, so back ends and databases in memory are refused.
int sdts_delete_group_int(sdtsdb_t *db, const int32_t keep[3])
{
    if (!sdts_db_check(db)) return -1;
    if (db->be != nullptr) {
        fail(SDTS_E_GROUPDBI);
        return -1;
    }
    if (db->sync == nullptr) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    if (keep == nullptr) {
        fail(SDTS_E_MINUTES);
        return -1;
    }
    int64_t now = now_sec(db) / 60 * 60;
    int64_t limits[3] = {-1, -1, -1}; // -1: nothing to delete in the group
    bool any = false;
    for (int j = 0; j < 3; j++) {
        int64_t keep_s = (int64_t)keep[j] * 60;
        // A group is skipped once its progress has reached the new limit. With now = 7200 and 60
        // minutes kept, the limit is 3600: a prog of 3600 is skipped, while 0 or 1800 goes ahead.
        if (keep[j] > 0 && keep_s < now && (db->sync->prog[j] == 0 || db->sync->prog[j] < now - keep_s)) {
            limits[j] = now - keep_s;
            any = true;
        }
    }
    if (!any) return 0;
    if (sdts_sys_lock_db(db) != 0) return -1;
    int r = sdts_delete_db_group(db->io_drv, db->path, (db->flags & SDTS_DBF_SYNC_DIR_UTC) != 0,
                                 limits, db->sync->prog, db->sync->file_del_lim);
    if (sdts::keeping_failure(r != 0, [db] { return sdts_sys_unlock_db(db); }) != 0) return -1;
    // Reached only after a good unlock, but whatever r is. All three groups are marked pending,
    // including those that had no limit.
    for (int j = 0; j < 3; j++) {
        db->sync->prog_saved[j] = db->sync->prog[j];
        db->sync->prog_pending[j] = 1;
    }
    return r;
}

int sdts_delete_group(sdtsdb_t *db, const int32_t keep[3])
{
    enter();
    return leave(sdts_delete_group_int(db, keep), -1);
}

int sdts_change_db_par_int(sdtsdb_t *db, const char *text)
{
    if (!sdts_db_check(db)) return -1;
    ecipfmt_t *par = eci_pfmt_create(text);
    if (par == nullptr) return -1;
    eci_pfmt_destroy(par);
    return 0;
}

int sdts_change_db_par(sdtsdb_t *db, const char *par)
{
    enter();
    return leave(sdts_change_db_par_int(db, par), -1);
}

// Also accepts a half-filled record from sdts_get_db_info_int, because col_cnt counts only the
// slots already filled. The storage text is not freed, as the record does not own it.
void sdts_free_db_info(sdtsdbinfo_t *info)
{
    if (info == nullptr) return;
    for (int32_t i = 0; info->cols != nullptr && i < info->col_cnt; i++)
        if (info->cols[i] != nullptr) sdts_free_col_info(info->cols[i]);
    mfree(info->cols);
    mfree(info->par);
    mfree(info->path);
    mfree(info);
}

sdtsdbinfo_t *sdts_get_db_info_int(sdtsdb_t *db)
{
    if (!sdts_db_check(db)) return nullptr;
    sdtsdbinfo_t *in = (sdtsdbinfo_t *)eci_g_memdrv.mem_malloc(sizeof *in);
    if (in == nullptr) {
        fail(1);
        return nullptr;
    }
    memset(in, 0, sizeof *in);
    in->par = eci_str_save(db->stored_par != nullptr ? db->stored_par : "");
    in->path = db->path != nullptr ? eci_str_save(db->path) : nullptr;
    int32_t used = 0;
    // Column numbers start at 1 and may have gaps, so the used slots are counted first. The second
    // pass fills an array of exactly this size, so the column table must not grow between the two.
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++) used += db->cols[i] != nullptr;
    if (in->par == nullptr || (db->path != nullptr && in->path == nullptr) ||
        (used > 0 && (in->cols = (struct sdtscolinfo **)eci_g_memdrv.mem_malloc(
                          sizeof(*in->cols) * (uint64_t)used)) == nullptr)) {
        sdts_free_db_info(in);
        fail(1);
        return nullptr;
    }
    for (int32_t i = 1; used > 0 && i <= db->col_max; i++) {
        if (db->cols[i] == nullptr) continue;
        struct sdtscolinfo *ci = sdts_get_col_info_int(db, db->cols[i], 1);
        if (ci == nullptr) {
            sdts_free_db_info(in);
            return nullptr;
        }
        // The count rises only once the entry is valid; the array itself is not zeroed, and the
        // cleanup relies on this.
        in->cols[in->col_cnt++] = ci;
    }
    in->key_size = db->key_size;
    in->wrbsz = db->wrbsz;
    in->sync_count = db->sync_count;
    in->next_sid = db->next_sid;
    in->c3 = 3;
    in->c32 = 32;
    // A database in memory has neither part, so its storage text stays null and the per-group
    // values stay 0.
    if (db->sync != nullptr) {
        for (int k = 0; k < 3; k++) {
            in->tracked[k] = db->sync->tracked[k];
            in->sync_period[k] = db->sync->period[k];
            in->sync_lag[k] = db->sync->lag[k];
            in->file_storage[k] = 1;
        }
        in->cur_read_file = db->sync->cur_read_file;
        in->storage = "file";
    } else if (db->be != nullptr) {
        in->storage = sdbi_name(db->be);
    }
    return in;
}

sdtsdbinfo_t *sdts_get_db_info(sdtsdb_t *db)
{
    enter();
    return leave<sdtsdbinfo_t *>(sdts_get_db_info_int(db), nullptr);
}

// The text belongs to the handle, so callers must not free it or use it after the close.
const char *sdts_get_db_name(sdtsdb_t *db)
{
    return sdts_db_check(db) ? db->name : nullptr;
}

int sdts_get_db_par(sdtsdb_t *db, char *buf, int32_t size)
{
    if (!sdts_db_check(db)) return -1;
    return sdts_db_write_par(db, buf, size);
}

// Gives 0 for a database in memory, 1 for file storage and the back end's kind plus one otherwise,
// so kind 1 reads as 2. The inner test avoids recording a second error when sdts_db_check has
// already set one.
int sdts_get_dbi_type(sdtsdb_t *db, int32_t *type)
{
    if (type == nullptr || !sdts_db_check(db)) {
        if (type == nullptr) fail(SDTS_E_HANDLE);
        return -1;
    }
    *type = db->sync != nullptr ? 1 : db->be != nullptr ? sdbi_kind(db->be) + 1 : 0;
    return 0;
}

int sdts_check_db_srad(sdtsdb_t *db, uint32_t a1, uint32_t a2, uint32_t a3)
{
    if (db == nullptr) {
        fail(SDTS_E_NODICT);
        return -1;
    }
    if (!sdts_db_check(db)) return -1;
    if (db->path == nullptr || a1 == 0) {
        fail(SDTS_E_NODICT);
        return -1;
    }
    if (db->sync != nullptr || db->be == nullptr) {
        fail(SDTS_E_NOSRAD);
        return -1;
    }
    // The result column is made on first use and then reused. Column numbers start at 1, so 0 can
    // stand for "none yet".
    if (db->result_col == 0) {
        char par[128];
        snprintf(par, sizeof par, "COL_TYPE=L;SAVE_COUNT=%d;LV_MAX=34816;TMP_COL=y", db->save_result_count);
        int c = sdts_create_col_int(db, "__srad__", par);
        if (c < 0) return -1;
        db->result_col = c;
    }
    return sdbi_check_srad(db->be, a1, a2, a3);
}

// Returns 1 when there is data, 0 when there is none and -1 on failure. The stored range covers
// the whole database, while the memory range is merged over the given columns. The caller must
// have checked the handle and the columns.
int sdts_get_range_ts_int(sdtsdb_t *db, struct sdtscol **cols, int32_t count, sdtsrange_t *out,
                          int, int)
{
    memset(out, 0, sizeof *out);
    uint64_t st = 0, et = 0;
    int stored = 0;
    if (db->sync != nullptr) stored = sdts_get_file_st_et(db, &st, &et);
    else if (db->be != nullptr) stored = sdbi_get_st_et(db->be, &st, &et);
    if (stored < 0) return -1;
    out->stored_st = st;
    bool mem = false;
    for (int32_t i = 0; i < count; i++) {
        uint64_t cs = 0, ce = 0;
        int r = sdts_col_mem_range(cols[i], &cs, &ce);
        if (r < 0) return -1;
        if (r == 0) continue;
        // The first column with samples seeds both bounds, as the zeroed start would otherwise
        // always be the smallest. Columns holding 50 to 80 and 30 to 60 give 30 to 80.
        if (!mem || cs < out->mem_st) out->mem_st = cs;
        if (!mem || ce > out->mem_et) out->mem_et = ce;
        mem = true;
    }
    // With stored data only, the memory start takes the end of the stored range, and mem_et stays
    // 0.
    if (stored > 0 && !mem) out->mem_st = et;
    return stored > 0 || mem ? 1 : 0;
}

int sdts_get_range_ts(sdtsdb_t *db, const int32_t *nums, int32_t count, sdtsrange_t *out, int mode)
{
    if (!sdts_db_check(db)) return -1;
    if (nums == nullptr || count < 1 || count > kRangeMax) {
        fail(SDTS_E_RANGECNT);
        return -1;
    }
    if (mode < 1 || mode > 3 || out == nullptr) {
        fail(SDTS_E_RANGEMODE);
        return -1;
    }
    struct sdtscol **cols = (struct sdtscol **)eci_g_memdrv.mem_malloc(sizeof(*cols) * (uint64_t)count);
    if (cols == nullptr) {
        fail(1);
        return -1;
    }
    int r = 0;
    // Stops at the first bad number. The later entries then remain unset, which is harmless
    // because the range is computed only when r is still 0.
    for (int32_t i = 0; i < count && r == 0; i++) {
        int32_t n = nums[i];
        cols[i] = sdts_col_at(db, n);
        if (cols[i] == nullptr) {
            fail(SDTS_E_COLNUM);
            r = -1;
        } else if (!sdts_col_is_active(cols[i])) {
            fail(SDTS_E_INACTIVE);
            r = -1;
        }
    }
    if (r == 0) r = sdts_get_range_ts_int(db, cols, count, out, mode, 1);
    // Only the array of pointers is released; the columns stay with the database.
    mfree(cols);
    return r;
}

} // extern "C"
