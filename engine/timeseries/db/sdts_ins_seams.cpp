/*
 * sdts_ins_seams.cpp - stand-ins for the windows that the insert path
 * calls, until that layer exists.
 *
 * Columns carry no windows yet, so the window steps keep every sample and
 * run nothing; a type conversion on input belongs to the pre-step and is
 * refused.
 */
#include "sdts_ins_int.h"
#include "sdts_mm_int.h"
#include "sdts_util.h"

using sdts::not_built;

extern "C" {

int eci_rt_proc_count(const sdtscol_t *) { return 0; }
void eci_rt_proc_clear(sdtscol_t *) {}
int eci_rt_proc_pre(sdtscol_t *, sdtsstg_t *) { return not_built("eci_rt_proc_pre (type conversion)"); }
int eci_rt_proc_post(sdtscol_t *, const sdtsstg_t *) { return 0; }
int eci_rt_proc_lv_notify(const sdtscol_t *) { return 0; }

} // extern "C"
