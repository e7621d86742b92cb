/*
 * blk_trn_int.h - little-endian field access shared by the journal, its
 * record codecs and the WAL map. The formats are little-endian whatever the
 * processor; on the little-endian machines we build for these compile to
 * plain loads and stores.
 */
#ifndef ECI_BLK_TRN_INT_H
#define ECI_BLK_TRN_INT_H

#include <stdint.h>
#include <string.h>

#include "eci_ctime.h"

static inline uint32_t trn_get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t trn_get64(const uint8_t *p) {
  return (uint64_t)trn_get32(p) | ((uint64_t)trn_get32(p + 4) << 32);
}

static inline void trn_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static inline void trn_put64(uint8_t *p, uint64_t v) {
  trn_put32(p, (uint32_t)v);
  trn_put32(p + 4, (uint32_t)(v >> 32));
}

/* Calendar time as stored: year (2), month, day, hour, minute, second,
 * reserved (1 each), microseconds (4); 12 bytes. */
#define TRN_CTIME_SIZE 12

static inline void trn_put_ctime(uint8_t *p, const ecictime_t *t) {
  p[0] = (uint8_t)(uint16_t)t->year;
  p[1] = (uint8_t)((uint16_t)t->year >> 8);
  p[2] = (uint8_t)t->month;
  p[3] = (uint8_t)t->day;
  p[4] = (uint8_t)t->hour;
  p[5] = (uint8_t)t->minute;
  p[6] = (uint8_t)t->second;
  p[7] = 0;
  trn_put32(p + 8, (uint32_t)t->usec);
}

static inline void trn_get_ctime(ecictime_t *t, const uint8_t *p) {
  t->year = (int16_t)(uint16_t)(p[0] | (p[1] << 8));
  t->month = (int8_t)p[2];
  t->day = (int8_t)p[3];
  t->hour = (int8_t)p[4];
  t->minute = (int8_t)p[5];
  t->second = (int8_t)p[6];
  t->reserved = p[7];
  t->usec = (int32_t)trn_get32(p + 8);
}

#endif /* ECI_BLK_TRN_INT_H */
