/*
 * idx_stream.h - sequential, buffered access to an open export file from a
 * byte offset, shared by the index kinds' export and import.
 *
 * Reading is bounded by the file: a read past its end fails with 203, and
 * idx_stream_left tells how many bytes remain, so that a length read from
 * the file can be checked against what the file can still hold before any
 * buffer is sized by it.
 */
#ifndef CORVANTA_STORAGE_IDX_STREAM_H
#define CORVANTA_STORAGE_IDX_STREAM_H

#include <stdint.h>

#include "eci_io.h"

#define IDX_STREAM_BUF 16384

#define IDX_STREAM_E_NOMEM 1
#define IDX_STREAM_E_READ 203  /* a short or malformed read */
#define IDX_STREAM_E_WRITE 204 /* a failed write */
#define IDX_STREAM_E_SEEK 205  /* an offset outside the file */
#define IDX_STREAM_E_FILE 32001 /* no open file */

typedef struct idxstream {
    const eciiodrv_t *drv;
    int64_t fd;
    int64_t size; /* the file's size when opened */
    int64_t off;  /* writing: file offset of buf[0]; reading: of the next fill */
    int32_t pos;  /* bytes used in buf */
    int32_t len;  /* bytes held in buf (reading) */
    uint8_t buf[IDX_STREAM_BUF];
} idxstream_t;

/* A stream on file at start, or at its end when start is negative; null
 * with 32001, 205 or 1 recorded. */
idxstream_t *idx_stream_open(eciio_t *file, int64_t start);
/* Frees the stream; what was put and not flushed is lost. */
void idx_stream_close(idxstream_t *s);

int idx_stream_put(idxstream_t *s, const void *p, int32_t n);
int idx_stream_flush(idxstream_t *s);

/* n bytes into p; -1 with 203 when the file ends first. */
int idx_stream_get(idxstream_t *s, void *p, int32_t n);
/* Bytes of the file after the read position. */
int64_t idx_stream_left(const idxstream_t *s);

#endif /* CORVANTA_STORAGE_IDX_STREAM_H */
