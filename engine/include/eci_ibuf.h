/*
 * eci_ibuf.h - item buffers: one memory area handing out many small items
 * that are freed together.
 *
 * A growable buffer replaces its area by a larger one when an item does not
 * fit, so items handed out earlier move; callers that keep items across
 * further calls keep their offsets (eci_ibuf_set) rather than addresses.
 */
#ifndef ECI_IBUF_H
#define ECI_IBUF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_IBUF_MAGIC 0xA1A2
#define ECI_IBUF_FIXED 1 /* mode: one area of step bytes, never grown */

typedef struct eciibuf {
    uint16_t magic; /* ECI_IBUF_MAGIC while the buffer is valid */
    uint16_t mode;  /* ECI_IBUF_FIXED, any other value growable */
    char *area;     /* null for a growable buffer that has no item yet */
    uint32_t size;  /* bytes of the area */
    uint32_t used;  /* bytes handed out */
    uint32_t step;  /* fixed size, or the unit in which the area grows */
    uint32_t count; /* items handed out */
} eciibuf_t;

/* A new buffer; null with 10001 for a step below 1, 1 on memory. */
eciibuf_t *eci_ibuf_create(int step, int mode);

/* An item of n bytes rounded up to a multiple of 4. An item fits only when
 * it leaves at least one byte of the area unused. Errors: 10001 null buffer
 * or n below 1, 10003 bad magic, 110002 fixed buffer full, 1 growing
 * failed. */
void *eci_ibuf_get(eciibuf_t *buf, int n);

/* Copies n bytes into a new item; 0 with the area's current address and
 * the item's offset in it (either reference may be null), or -1 (10001 for
 * null bytes, else as eci_ibuf_get). */
int eci_ibuf_set(eciibuf_t *buf, const void *bytes, int n, char **area,
                 uint32_t *offset);

/* Copies text and its terminator into a new item (an empty text for null)
 * and returns the item, or null as eci_ibuf_get. */
char *eci_ibuf_strsave(eciibuf_t *buf, const char *text);

/* Hands the whole area out again; the area stays. */
void eci_ibuf_clear(eciibuf_t *buf);

/* Frees the area and the record. */
void eci_ibuf_destroy(eciibuf_t *buf);

#ifdef __cplusplus
}
#endif

#endif /* ECI_IBUF_H */
