/*
 * sdts_cur_seams.cpp - stand-ins for what cursors call into layers that
 * are not part of this build yet: the SQL query cursor, and the reading of
 * stored data (data-file list and per-column stored-data reader).
 *
 * Each records SDTS_E_NOT_BUILT (82900) naming itself and fails, except
 * where a cursor needs nothing stored: a database without data files or
 * back end, or a cursor over untracked columns only, opens and reads its
 * memory rings. The layer that builds the real function deletes its
 * stand-in here.
 */
#include "sdts_cur_int.h"
#include "sdts_util.h"

using sdts::not_built;

extern "C" {

/* ---- query cursors ---- */

sdtscur_t *sdts_open_query(sdtsdb_t *db, const char *, sdtscuropt_t *, int32_t)
{
    sdts::enter();
    if (sdts_db_check(db)) not_built("sdts_open_query");
    sdts::leave(-1, -1);
    return nullptr;
}

sdtscur_t *sdts_open_query_cur_int(sdtsdb_t *, void *)
{
    not_built("sdts_open_query_cur_int");
    return nullptr;
}

int sdts_fetch_cur_vtbl_query(sdtscurp_t *) { return not_built("sdts_fetch_cur_vtbl_query"); }
int sdts_fetch_cur_win_query(sdtscurp_t *) { return not_built("sdts_fetch_cur_win_query"); }

/* ---- stored data ---- */

int sdts_cur_pers_open(sdtscurp_t *cur)
{
    sdtsdb_t *db = cur->db;
    if (db->sync == nullptr && db->be == nullptr) return 0;
    for (int32_t i = 0; i < cur->ncol; i++)
        if ((cur->cols[i].col->sflags & SDTS_CF_WRITE) != 0) return not_built("sdts_get_db_file_lst");
    return 0;
}

int sdts_cur_pers_fill(sdtscurp_t *, sdtscurcol_t *, int) { return not_built("sdts_get_cfb_dat"); }

void sdts_cur_pers_close(sdtscurp_t *) {}

}  // extern "C"
