/*
 * sdts_curapi.cpp - the public cursor calls: each clears the calling
 * thread's error record (unless ECI_ERROR_CLEAR_SELF is set), runs its
 * validating twin and saves the error when that fails.
 */
#include "sdts_cur_int.h"
#include "sdts_util.h"

using sdts::enter;
using sdts::leave;

extern "C" {

// Thin entry points over the cursor engine: opening, extending, fetching and closing go to the
// matching _int calls, while the value and statistics getters turn the public header into the
// cursor record with sdts_curp and call the shared _exec routines. Each enter is paired with one
// leave on every return path, which gets the result and the value that means failure: nullptr for
// the opens, -1 elsewhere. The _int getters at the end do the same work without that pair.
sdtscur_t *sdts_open_cur(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et, uint64_t intv,
                         uint32_t flags)
{
    enter();
    return leave<sdtscur_t *>(sdts_open_cur_int(db, cols, ncol, st, et, intv, flags, nullptr, 0), nullptr);
}

sdtscur_t *sdts_open_curex(sdtsdb_t *db, const int32_t *cols, int32_t ncol, uint64_t st, uint64_t et,
                           uint64_t intv, uint32_t flags, sdtscuropt_t *opts, int32_t nopt)
{
    enter();
    return leave<sdtscur_t *>(sdts_open_cur_int(db, cols, ncol, st, et, intv, flags, opts, nopt), nullptr);
}

int sdts_extend_cur(sdtscur_t *cur, uint64_t et)
{
    enter();
    return leave(sdts_extend_cur_int(cur, et), -1);
}

int sdts_close_cur(sdtscur_t *cur)
{
    enter();
    return leave(sdts_close_cur_int(cur), -1);
}

int sdts_fetch_cur(sdtscur_t *cur)
{
    enter();
    return leave(sdts_fetch_cur_int(cur, 0), -1);
}

int sdts_fetch_curex(sdtscur_t *cur, uint64_t et)
{
    enter();
    return leave(sdts_fetch_cur_int(cur, et), -1);
}

int sdts_get_cur_val(sdtscur_t *cur, sdtscurval_t *vals, int32_t n)
{
    enter();
    return leave(sdts_get_cur_val_exec(sdts_curp(cur), nullptr, vals, n), -1);
}

int sdts_get_cur_aggr(sdtscur_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n)
{
    enter();
    return leave(sdts_get_cur_val_exec(sdts_curp(cur), ts, vals, n), -1);
}

int sdts_get_cur_dat(sdtscur_t *cur, sdtscurval_t *val)
{
    enter();
    sdtscurp_t *c = sdts_curp(cur);
    // The magic is compared before intv and win are read, so a null or foreign cursor skips this
    // test and is left to sdts_get_cur_val_exec. A cursor with an interval but no window is
    // refused; with intv 1000 and win set it passes.
    if (c != nullptr && c->magic == SDTS_CUR_MAGIC && c->intv != 0 && c->win == nullptr) {
        sdts::fail(SDTS_E_DATAGGR);
        return leave(-1, -1);
    }
    return leave(sdts_get_cur_val_exec(c, nullptr, val, 1), -1);
}

int sdts_get_cur_stat(sdtscur_t *cur, int32_t colidx, sdstat_t *out)
{
    enter();
    return leave(sdts_set_cur_stat_exec(sdts_curp(cur), colidx, out), -1);
}

/* The validating forms: no error-record clearing, for callers that keep
 * their own error handling (the network services). */
int sdts_get_cur_aggr_int(sdtscur_t *cur, uint64_t *ts, sdtscurval_t *vals, int32_t n)
{
    return sdts_get_cur_val_exec(sdts_curp(cur), ts, vals, n);
}

int sdts_get_cur_dat_int(sdtscur_t *cur, sdtscurval_t *val)
{
    sdtscurp_t *c = sdts_curp(cur);
    // Same refusal as in sdts_get_cur_dat, but with a plain return, since no enter was made here
    // for a leave to match.
    if (c != nullptr && c->magic == SDTS_CUR_MAGIC && c->intv != 0 && c->win == nullptr) {
        sdts::fail(SDTS_E_DATAGGR);
        return -1;
    }
    return sdts_get_cur_val_exec(c, nullptr, val, 1);
}

int sdts_get_cur_stat_int(sdtscur_t *cur, int32_t colidx, sdstat_t *out)
{
    return sdts_set_cur_stat_exec(sdts_curp(cur), colidx, out);
}

}  // extern "C"
