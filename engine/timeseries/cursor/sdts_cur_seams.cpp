/*
 * sdts_cur_seams.cpp - stand-ins for what cursors call into the SQL
 * layer, which does not build query cursors yet.
 *
 * Each records SDTS_E_NOT_BUILT (82900) naming itself and fails. The
 * layer that builds the real function deletes its stand-in here.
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

}  // extern "C"
