/*
 * eci_csdbuf.h - data frames of the engine service protocol and the
 * buffer in which both sides build and unpack them.
 *
 * A frame follows a request line or a reply line on the connection: an
 * 8-byte header and a payload, numbers big-endian:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *   0       1     direction mark: 7 written by a client, 6 by a server
 *   1       1     data type, chosen by the service
 *   2       1     compressed flag: non-zero when the payload is compressed
 *   3       1     reserved, 0
 *   4       4     payload length in bytes (what follows the header)
 *   8       n     payload
 *
 * A compressed payload is the uncompressed length and one raw LZ4 block:
 *
 *   8       4     uncompressed length, 1 to INT32_MAX - 8
 *   12      n-4   LZ4 block
 *
 * Data types in use: 1 the greeting's nonce and the replication service,
 * 2 the replication service, 3 the database service, 5 and 6 the change-log
 * synchronisation, 7 the key-value store service.
 */
#ifndef ECI_CSDBUF_H
#define ECI_CSDBUF_H

#include <stdint.h>

#include "eci_dcomp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_CS_SIDE_CLIENT 0
#define ECI_CS_SIDE_SERVER 1

#define ECI_CS_MARK_CLIENT 7
#define ECI_CS_MARK_SERVER 6

#define ECI_CS_HDR_SIZE 8
/* Frame size from which a compressed payload can hold a block. */
#define ECI_CS_COMP_HDR_SIZE 12

#define ECI_CS_TYPE_NONCE 1
#define ECI_CS_TYPE_REP 1
#define ECI_CS_TYPE_REP2 2
#define ECI_CS_TYPE_DBSV 3
#define ECI_CS_TYPE_WLOG 5
#define ECI_CS_TYPE_WIMG 6
#define ECI_CS_TYPE_KVS 7

/* Codes recorded by the buffer. */
#define ECI_CS_E_NOT_SET 92003 /* frame finished before set_init, bad size */
#define ECI_CS_E_FRAME 400208  /* a received frame is refused */

/* Areas grow in steps of this many bytes. */
#define ECI_CS_DBUF_STEP 1024

typedef struct ecicsdbuf {
    int32_t side;     /* ECI_CS_SIDE_: the mark written and expected, "CL"/"SV" in texts */
    int32_t len;      /* bytes in use; a built frame includes its header */
    int32_t size;     /* bytes allocated */
    int32_t mark;     /* free for the owner; 0 after eci_cs_dbuf_clear */
    char *data;       /* owned */
    ecidcomp_t *dcomp; /* the connection's context, not owned; null: no compression */
} ecicsdbuf_t;

/* What eci_cs_dbuf_get found. */
typedef struct ecicsdget {
    int32_t type;     /* the frame's data type */
    int32_t len;      /* payload bytes (uncompressed) */
    char *data;       /* into the buffer's area */
} ecicsdget_t;

/* An empty buffer without a data area, or null (1). */
ecicsdbuf_t *eci_cs_dbuf_alloc(int side, ecidcomp_t *dcomp);
/* Frees the area and the record; null is ignored. */
void eci_cs_dbuf_free(ecicsdbuf_t *buf);
/* Length and mark to 0; the area stays. */
void eci_cs_dbuf_clear(ecicsdbuf_t *buf);

/* Gives the buffer an area (1024 bytes) if it has none and reserves the
 * header: the length becomes 8. */
int eci_cs_dbuf_set_init(ecicsdbuf_t *buf);
/* Appends count bytes to the payload, growing the area. */
int eci_cs_dbuf_set_dat(ecicsdbuf_t *buf, const void *bytes, int count);
/* Room for count more bytes after the length, which stays; the caller
 * writes them at data + len and adds what it wrote to len. */
int eci_cs_dbuf_reserve(ecicsdbuf_t *buf, int count);
/* Inserts count bytes at pos (0 to the length), moving what follows; a
 * request or reply line goes in front of a finished frame this way. */
int eci_cs_dbuf_ins_dat(ecicsdbuf_t *buf, int pos, const void *bytes, int count);
/* Finishes the frame: header fields, and with compress set and a
 * compression context, the payload compressed when that saves more than 3
 * bytes (else sent as it is, flag 0). 92003 before set_init. */
int eci_cs_dbuf_set_end(ecicsdbuf_t *buf, int type, int compress);
/* Room for a received frame of size bytes. A buffer whose capacity is
 * larger keeps its area; otherwise the area is replaced (contents are not
 * kept) by one of (size / 1024) * 1024 + 1024 bytes. The length is not
 * changed. 92003 for a negative size or one too large for the step. */
int eci_cs_dbuf_alloc_buf(ecicsdbuf_t *buf, int size);
/* Checks the frame held in the buffer (length = the whole frame) against
 * the side's mark and the expected type and fills out; a compressed
 * payload is uncompressed into the buffer first. Every refusal is 400208,
 * and a compressed frame is checked before anything is allocated. */
int eci_cs_dbuf_get(ecicsdbuf_t *buf, int type, ecicsdget_t *out);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CSDBUF_H */
