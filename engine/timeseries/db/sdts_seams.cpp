/*
 * sdts_seams.cpp - stand-ins for the calls a database and its columns make
 * into the system dictionary and persistence file, synchronisation, data files,
 * cursors and storage back ends, until those layers exist.
 *
 * A stand-in that cannot do its work records SDTS_E_NOT_BUILT naming
 * itself and fails; the few that succeed do exactly what an in-memory
 * database needs. The layer that builds the real function
 * deletes its stand-in here.
 */
#include "eci_error.h"
#include "eci_mem.h"
#include "sdts_db_int.h"

namespace {

int not_built(const char *what)
{
    eci_error_set(nullptr, 0, SDTS_E_NOT_BUILT, 0, "%s is not part of this build", nullptr, 0, what);
    return -1;
}

} // namespace

extern "C" {

/* ---- system dictionary and persistence ---- */

int sdts_sys_create_db(sdtsdb_t *, const char *) { return not_built("sdts_sys_create_db"); }
int sdts_sys_open_db(sdtsdb_t *) { return not_built("sdts_sys_open_db"); }
int sdts_sys_open_col(sdtsdb_t *) { return not_built("sdts_sys_open_col"); }
void sdts_sys_close_db(sdtsdb_t *) {}

int sdts_sys_lock_db(sdtsdb_t *db)
{
    if (db == nullptr || db->sysdic == nullptr) {
        eci_error_set(nullptr, 0, SDTS_E_NODICT, 0, nullptr, nullptr, 0);
        return -1;
    }
    return not_built("sdts_sys_lock_db");
}

int sdts_sys_unlock_db(sdtsdb_t *) { return not_built("sdts_sys_unlock_db"); }
int sdts_sys_create_col(sdtsdb_t *, struct sdtscol *, const char *) { return not_built("sdts_sys_create_col"); }
int sdts_sys_change_col_par(sdtsdb_t *, struct sdtscol *, const char *)
{
    return not_built("sdts_sys_change_col_par");
}
int sdts_sys_drop_col(sdtsdb_t *, struct sdtscol *) { return not_built("sdts_sys_drop_col"); }
int sdts_sys_begin(sdtsdb_t *) { return not_built("sdts_sys_begin"); }
int sdts_sys_commit(sdtsdb_t *) { return not_built("sdts_sys_commit"); }
int sdts_sys_rollback(sdtsdb_t *) { return 0; }
int sdts_pers_open_db(sdtsdb_t *) { return not_built("sdts_pers_open_db"); }
void sdts_pers_close_db(sdtsdb_t *) {}

int sdts_pers_sync_db_int(sdtsdb_t *db)
{
    // Without bound global variables there is nothing to persist.
    return db->gvt == nullptr ? 0 : not_built("sdts_pers_sync_db_int");
}

/* ---- synchronisation ---- */

int sdts_sync_db_int(sdtsdb_t *db, int, void *)
{
    if (!sdts_db_check(db)) return -1;
    // Tracked columns of an in-memory database have nowhere to be written.
    bool stored = db->sync != nullptr || db->be != nullptr;
    if ((db->tracked != 0 && stored) || db->timer_wins != nullptr) return not_built("sdts_sync_db_int");
    if (sdts_pers_sync_db_int(db) != 0) return -1;
    db->sync_count++;
    return 0;
}

void sdts_sync_free(sdtsdb_t *db)
{
    if (db->sync == nullptr) return;
    eci_g_memdrv.mem_free(db->sync);
    db->sync = nullptr;
}

/* ---- data files and the directory tree ---- */

int sdts_check_last_dir(sdtsdb_t *) { return not_built("sdts_check_last_dir"); }
int sdts_remove_db_dir(uint32_t, const char *) { return not_built("sdts_remove_db_dir"); }
int sdts_delete_db_dir(sdtsdb_t *, int64_t, int, int32_t) { return not_built("sdts_delete_db_dir"); }

int sdts_delete_db_group(uint32_t, const char *, int, const int64_t *, int64_t *, int32_t)
{
    return not_built("sdts_delete_db_group");
}

int sdts_get_file_st_et(sdtsdb_t *, uint64_t *, uint64_t *) { return not_built("sdts_get_file_st_et"); }

/* ---- continued reads and cursors ---- */

int sdts_spcf_init(sdtsdb_t *) { return 0; }
void sdts_spcf_end(sdtsdb_t *) {}
void sdts_curmgr_free(sdtsdb_t *) {}

/* ---- storage back ends ---- */

int sdbi_init(sdtsdb_t *, const char *, const char *) { return not_built("sdbi_init"); }
int sdbi_get_dbpar(sdtsdb_t *, const ecipfmt_t *) { return not_built("sdbi_get_dbpar"); }
int sdbi_open(sdtsdb_t *, int) { return not_built("sdbi_open"); }
void sdbi_end(sdtsdb_t *) {}
int sdbi_delete(sdtsdb_t *, int64_t, int) { return not_built("sdbi_delete"); }
int sdbi_get_st_et(sdtsdb_t *, uint64_t *, uint64_t *, int, int) { return not_built("sdbi_get_st_et"); }
int sdbi_check_srad(sdtsdb_t *, uint32_t, uint32_t, uint32_t) { return not_built("sdbi_check_srad"); }
const char *sdbi_name(const struct sdbi *) { return ""; }
const char *sdbi_lib_path(const struct sdbi *) { return nullptr; }
int sdbi_kind(const struct sdbi *) { return 0; }

} // extern "C"
