/*
 * mti_drv.cpp - the multi-value index's table of operations for the index
 * driver layer (eci_g_idx_mt); its slots are listed in mti_int.h
 * (mt_idx_ops), which the memory window index's table starts from.
 */
#include "mti_int.h"

extern "C" constinit const eciidxdrv_t eci_g_idx_mt = mt_idx_ops();
