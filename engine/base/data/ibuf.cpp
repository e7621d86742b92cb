/*
 * Item buffers: many small items cut from one memory area and freed
 * together (the B-tree debugging reports collect their texts in one).
 *
 * An item fits only when it leaves at least one byte of the area unused, so
 * an exact fit makes a growable buffer grow and a fixed buffer refuse. A
 * growable area is replaced, not resized in place: items handed out before
 * move with it, which is why eci_ibuf_set reports offsets.
 */
#include "eci_ibuf.h"

#include <stdint.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrArgument = 10001;
constexpr int kErrMagic = 10003;
constexpr int kErrFull = 110002;

void set_error(int code)
{
    eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0);
}

/* Replaces the area by one of step x ((used + need) / step + 1) bytes, the
 * smallest multiple of step that leaves a byte over. */
int grow(eciibuf_t *buf, uint64_t need)
{
    const uint64_t size = (uint64_t)buf->step * ((buf->used + need) / buf->step + 1);
    if (size > UINT32_MAX) {
        set_error(kErrMemory);
        return -1;
    }
    char *area = (char *)eci_g_memdrv.mem_malloc(size);
    if (area == nullptr) {
        set_error(kErrMemory);
        return -1;
    }
    if (buf->area != nullptr) {
        memcpy(area, buf->area, buf->used);
        eci_g_memdrv.mem_free(buf->area);
    }
    buf->area = area;
    buf->size = (uint32_t)size;
    return 0;
}

} // namespace

extern "C" {

eciibuf_t *eci_ibuf_create(int step, int mode)
{
    if (step < 1) {
        set_error(kErrArgument);
        return nullptr;
    }
    eciibuf_t *buf = (eciibuf_t *)eci_g_memdrv.mem_malloc(sizeof(eciibuf_t));
    if (buf == nullptr) {
        set_error(kErrMemory);
        return nullptr;
    }
    memset(buf, 0, sizeof(*buf));
    buf->magic = ECI_IBUF_MAGIC;
    buf->mode = (uint16_t)mode;
    buf->step = (uint32_t)step;
    if (mode == ECI_IBUF_FIXED) {
        buf->area = (char *)eci_g_memdrv.mem_malloc((uint64_t)step);
        if (buf->area == nullptr) {
            eci_g_memdrv.mem_free(buf);
            set_error(kErrMemory);
            return nullptr;
        }
        buf->size = (uint32_t)step;
    }
    return buf;
}

void *eci_ibuf_get(eciibuf_t *buf, int n)
{
    if (buf == nullptr || n < 1) {
        set_error(kErrArgument);
        return nullptr;
    }
    if (buf->magic != ECI_IBUF_MAGIC) {
        eci_error_set(nullptr, 0, kErrMagic, 0, nullptr, nullptr, 0, (int)buf->magic);
        return nullptr;
    }
    const uint64_t need = ((uint64_t)n + 3) & ~(uint64_t)3;
    if (buf->used + need >= buf->size) {
        if (buf->mode == ECI_IBUF_FIXED) {
            set_error(kErrFull);
            return nullptr;
        }
        if (grow(buf, need) != 0)
            return nullptr;
    }
    char *item = buf->area + buf->used;
    buf->used += (uint32_t)need;
    buf->count++;
    return item;
}

int eci_ibuf_set(eciibuf_t *buf, const void *bytes, int n, char **area, uint32_t *offset)
{
    if (bytes == nullptr) {
        set_error(kErrArgument);
        return -1;
    }
    char *item = (char *)eci_ibuf_get(buf, n);
    if (item == nullptr)
        return -1;
    memcpy(item, bytes, (size_t)n);
    if (area != nullptr)
        *area = buf->area;
    if (offset != nullptr)
        *offset = (uint32_t)(item - buf->area);
    return 0;
}

char *eci_ibuf_strsave(eciibuf_t *buf, const char *text)
{
    if (text == nullptr)
        text = "";
    const size_t len = strlen(text) + 1;
    if (len > INT32_MAX) {
        set_error(kErrArgument);
        return nullptr;
    }
    char *item = (char *)eci_ibuf_get(buf, (int)len);
    if (item != nullptr)
        memcpy(item, text, len);
    return item;
}

void eci_ibuf_clear(eciibuf_t *buf)
{
    if (buf == nullptr || buf->magic != ECI_IBUF_MAGIC)
        return;
    buf->used = 0;
    buf->count = 0;
}

void eci_ibuf_destroy(eciibuf_t *buf)
{
    if (buf == nullptr || buf->magic != ECI_IBUF_MAGIC)
        return;
    buf->magic = 0;
    eci_g_memdrv.mem_free(buf->area);
    eci_g_memdrv.mem_free(buf);
}

} // extern "C"
