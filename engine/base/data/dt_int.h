/*
 * dt_int.h - pieces of the data type module shared by its files.
 */
#ifndef ECI_DT_INT_H
#define ECI_DT_INT_H

#include <stdint.h>

#include "eci_dt.h"

/* Stored bytes of each log key form. */
extern const uint8_t g_logkeysz[ECIDT_LOG_FORMS];

/* Packs the memory form of a log key (16 bytes at in) into form (0 to 5) at
 * out. The stored size, or -1 with 113020 or 113021 recorded. */
int dt_log_pack(int form, void *out, const void *in);

/* Unpacks a log key of form (0 to 5) at in into its two numbers. */
void dt_log_unpack(int form, uint64_t out[2], const void *in);

/* 1 when ECI_GMT_TIME is ON: times are stored as given. */
int dt_gmt_time(void);

#endif /* ECI_DT_INT_H */
