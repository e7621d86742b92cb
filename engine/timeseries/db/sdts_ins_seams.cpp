/*
 * sdts_ins_seams.cpp - stand-ins for the windows and the synchronisation
 * slots that the insert path calls, and the block store of compressed M
 * columns, until those layers exist.
 *
 * Columns carry no windows yet, so the window steps keep every sample and
 * run nothing; a type conversion on input belongs to the pre-step and is
 * refused. Registration for synchronisation and the block store of
 * compressed M columns record SDTS_E_NOT_BUILT naming themselves, so a
 * sample that would need them is refused before it is stored.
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

int sdts_sycol_check(sdtscol_t *) { return not_built("sdts_sycol_check"); }
int sdts_sycol_restart_hi(sdtscol_t *, uint64_t) { return not_built("sdts_sycol_restart_hi"); }
int sdts_sycol_set_hi(sdtscol_t *, int32_t) { return not_built("sdts_sycol_set_hi"); }
int sdts_sycol_set_lo(sdtscol_t *, uint64_t) { return not_built("sdts_sycol_set_lo"); }
int sdts_sycol_set_hims(sdtscol_t *) { return not_built("sdts_sycol_set_hims"); }
int sdts_sycol_set_mi(sdtscol_t *, uint64_t) { return not_built("sdts_sycol_set_mi"); }

} // extern "C"
