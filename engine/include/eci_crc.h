/*
 * eci_crc.h - checksums and the string hash.
 *
 * CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value
 * 0xFFFFFFFF, final complement) guards stored blocks and files. It runs on
 * the SSE4.2 crc32 instruction where the processor has it and on
 * slicing-by-8 tables elsewhere; both give identical results.
 *
 * The string hash is not a CRC: it starts from the text's length and runs
 * the reflected CRC-32 table (polynomial 0xEDB88320) without complements.
 */
#ifndef ECI_CRC_H
#define ECI_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of a scattered buffer. */
typedef struct ecicrcpiece {
    const void *data;
    uint32_t len;
} ecicrcpiece_t;

/* Byte table of CRC-32C. */
extern const uint32_t g_crc32c_table[256];
/* Byte table of the reflected CRC-32, used by the string hash. */
extern const uint32_t g_hshtab[256];

/* CRC-32C of length bytes; 0 for a length of 0 or null data. */
uint32_t eci_crc_32c(const void *data, size_t length);
/* One CRC-32C over the pieces in order, as if they were one buffer. Pieces
 * with null data count as empty; a null array or a count of 0 or less
 * gives 0. */
uint32_t eci_crc_32c_array(const ecicrcpiece_t *pieces, int count);
/* 32-bit hash of a text; 0 for null. The hash of "abc" is 0xC8232689. */
uint32_t eci_crc_str_hash(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CRC_H */
