/*
 * idx_stream.cpp - buffered sequential access to an export file (see
 * idx_stream.h).
 */
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "idx_stream.h"

static int stream_err(int code, const char *msg)
{
    // The text goes in as an argument of a "%s" format, so a percent sign in a message is never
    // read as a conversion.
    eci_error_set(nullptr, 0, code, 0, "%s", nullptr, 0, msg);
    return -1;
}

idxstream_t *idx_stream_open(eciio_t *file, int64_t start)
{
    if (file == nullptr || file->io_drv < 0 || file->io_drv >= ECI_IODRV_MAX) {
        stream_err(IDX_STREAM_E_FILE, "no open file.");
        return nullptr;
    }
    const eciiodrv_t *drv = eci_g_iodrv_tbl[file->io_drv];
    const int64_t size = drv != nullptr ? drv->size(file->io_fd) : -1;
    // A driver slot with no table also gets size -1 and so ends here with 205; start equal to size
    // passes, which allows appending.
    if (size < 0 || start > size) {
        stream_err(IDX_STREAM_E_SEEK, "file offset outside the file.");
        return nullptr;
    }
    idxstream_t *s = static_cast<idxstream_t *>(eci_g_memdrv.mem_malloc(sizeof(idxstream_t)));
    if (s == nullptr) {
        stream_err(IDX_STREAM_E_NOMEM, "no memory for a file buffer.");
        return nullptr;
    }
    s->drv = drv;
    s->fd = file->io_fd;
    s->size = size;
    s->off = start < 0 ? size : start;
    // Both zero means the first get must fill the buffer and the first put lands at off.
    s->pos = s->len = 0;
    return s;
}

void idx_stream_close(idxstream_t *s) { eci_g_memdrv.mem_free(s); }

int idx_stream_flush(idxstream_t *s)
{
    if (s->pos == 0) return 0;
    // A short write counts as failed; off and pos stay as they were, so another flush starts again
    // at the same file offset.
    if (s->drv->write(s->fd, s->buf, s->pos, s->off) != s->pos)
        return stream_err(IDX_STREAM_E_WRITE, "export write failed.");
    s->off += s->pos;
    s->pos = 0;
    return 0;
}

int idx_stream_put(idxstream_t *s, const void *p, int32_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        // A full buffer is written only when more bytes follow, so the last bytes put always wait
        // for idx_stream_flush.
        if (s->pos == IDX_STREAM_BUF && idx_stream_flush(s) != 0) return -1;
        const int32_t k = n < IDX_STREAM_BUF - s->pos ? n : IDX_STREAM_BUF - s->pos;
        memcpy(s->buf + s->pos, b, (size_t)k);
        s->pos += k;
        b += k;
        n -= k;
    }
    return 0;
}

int idx_stream_get(idxstream_t *s, void *p, int32_t n)
{
    uint8_t *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        if (s->pos == s->len) {
            // The last fill may be short; len keeps what came, and only a fill of nothing fails,
            // after earlier bytes may already be in p.
            const int64_t r = s->drv->read(s->fd, s->buf, IDX_STREAM_BUF, s->off);
            if (r <= 0) return stream_err(IDX_STREAM_E_READ, "import file ends early.");
            s->off += r;
            s->pos = 0;
            s->len = (int32_t)r;
        }
        const int32_t k = n < s->len - s->pos ? n : s->len - s->pos;
        memcpy(b, s->buf + s->pos, (size_t)k);
        s->pos += k;
        b += k;
        n -= k;
    }
    return 0;
}

int64_t idx_stream_left(const idxstream_t *s)
{
    // off is already past the whole buffer, so unread buffered bytes are added back: size 40000
    // after a first get of 100 gives 40000 - 16384 + 16284 = 39900.
    const int64_t left = s->size - s->off + (s->len - s->pos);
    return left > 0 ? left : 0;
}
