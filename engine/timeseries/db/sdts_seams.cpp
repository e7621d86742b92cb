/*
 * sdts_seams.cpp - stand-ins for the calls a database and its columns make
 * into cursors and storage back ends, until those layers exist.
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

} // namespace

extern "C" {

/* ---- continued reads and cursors ---- */


/* ---- storage back ends ---- */

int sdbi_init(sdtsdb_t *, const char *, const char *) { return not_built("sdbi_init"); }
int sdbi_sync(sdtsdb_t *, int, void *) { return not_built("sdbi_sync"); }
int sdbi_get_dbpar(sdtsdb_t *, const ecipfmt_t *) { return not_built("sdbi_get_dbpar"); }
int sdbi_open(sdtsdb_t *, int) { return not_built("sdbi_open"); }
void sdbi_end(sdtsdb_t *) {}
int sdbi_delete(sdtsdb_t *, int64_t, int) { return not_built("sdbi_delete"); }
int sdbi_get_st_et(sdtsdb_t *, uint64_t *, uint64_t *, int, int) { return not_built("sdbi_get_st_et"); }
int sdbi_check_srad(sdtsdb_t *, uint32_t, uint32_t, uint32_t) { return not_built("sdbi_check_srad"); }
const char *sdbi_name(const struct sdbi *) { return ""; }
const char *sdbi_lib_path(const struct sdbi *) { return nullptr; }
int sdbi_kind(const struct sdbi *) { return 0; }
int sdbi_get_dat(struct sdbi *, struct sdtscol *, int, uint64_t, uint64_t, void *, void *, void *, void *, int32_t,
                 int32_t *, void *)
{
    return not_built("sdbi_get_dat");
}

} // extern "C"
