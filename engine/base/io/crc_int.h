/*
 * crc_int.h - the two CRC-32C engines behind eci_crc_32c, reachable
 * separately so that tests can hold them to identical results.
 *
 * Both take and return the running register (before the final complement).
 */
#ifndef ECI_CRC_INT_H
#define ECI_CRC_INT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t eci_crc_32c_update_sw(uint32_t reg, const uint8_t *p, size_t n);
/* Only callable when eci_crc_32c_hw_available() is 1. */
uint32_t eci_crc_32c_update_hw(uint32_t reg, const uint8_t *p, size_t n);
int eci_crc_32c_hw_available(void);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CRC_INT_H */
