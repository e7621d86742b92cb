/*
 * sdts_seams.cpp - stand-ins for the calls a database and its columns make
 * into synchronisation, data files,
 * cursors and storage back ends, until those layers exist.
 *
 * A stand-in that cannot do its work records SDTS_E_NOT_BUILT naming
 * itself and fails; the few that succeed do exactly what an in-memory
 * database needs. The layer that builds the real function
 * deletes its stand-in here.
 */
#include <stdio.h>
#include <string.h>

#include "egi.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "sdts_db_int.h"

namespace {

int not_built(const char *what)
{
    eci_error_set(nullptr, 0, SDTS_E_NOT_BUILT, 0, "%s is not part of this build", nullptr, 0, what);
    return -1;
}

/* 1 when path holds a year directory of the data tree, 0 when not, -1
 * when it cannot be read. */
int has_data_dir(uint32_t drv, const char *path)
{
    void *d = eci_io_opendir((int)drv, path);
    if (d == nullptr) return -1;
    char name[256];
    int rc, found = 0;
    while (found == 0 && (rc = eci_io_readdir((int)drv, d, name, sizeof name)) == 1) {
        size_t n = strlen(name);
        found = n == 4 && strspn(name, "0123456789") == 4;
    }
    eci_io_closedir((int)drv, d);
    return found != 0 ? 1 : rc < 0 ? -1 : 0;
}

} // namespace

extern "C" {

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
    if (db->sync->img.ents != nullptr) eci_g_memdrv.mem_free(db->sync->img.ents);
    if (db->sync->img.ids != nullptr) eci_g_memdrv.mem_free(db->sync->img.ids);
    eci_g_memdrv.mem_free(db->sync);
    db->sync = nullptr;
}

/* ---- data files and the directory tree ---- */

int sdts_check_last_dir(sdtsdb_t *db)
{
    // A database that never wrote a data file has no last directory to check.
    int r = has_data_dir(db->io_drv, db->path);
    return r <= 0 ? r : not_built("sdts_check_last_dir");
}

int sdts_remove_db_dir(uint32_t drv, const char *path)
{
    // Without data files a database directory holds only its two
    // workspaces; those are removed through the storage engine.
    int r = has_data_dir(drv, path);
    if (r != 0) return r < 0 ? -1 : not_built("sdts_remove_db_dir");
    const char *const names[][2] = {{"system", ".dic"}, {"persist", ".db"}};
    char pstr[SDTS_DB_SCRATCH + 64];
    for (const auto &n : names) {
        snprintf(pstr, sizeof pstr, "name='%s/%s';FILE_SFX_DAT=%s;", path, n[0], n[1]);
        if (egi_chk_wks(pstr) == 0 && egi_del_wks(pstr) != 0) return -1;
    }
    return eci_io_rmdir_d((int)drv, path) == 0 ? 0 : -1;
}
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
