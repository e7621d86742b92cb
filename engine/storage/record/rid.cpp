/*
 * rid.cpp - comparison, copy and debug text of record ids.
 *
 * A typed id is main part | sub part. Parts of 1, 2, 4 and 8 bytes are read
 * as integers of that width; a part of another width (an id length the
 * index chose freely) is read from its own bytes only, zero-extended, so a
 * 5-byte main part never reads the 3 bytes that follow the id.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "eci_rid.h"

namespace {

bool typed(int idlen, int idtype)
{
    return (idtype == 0 || idtype == 1 || idtype == 2 || idtype == 4 || idtype == 8) &&
           idlen >= idtype;
}

/* Little-endian hosts only (x86-64, AArch64): the low bytes come first. */
uint64_t part_value(const uint8_t *p, int width)
{
    uint64_t v = 0;
    switch (width) {
    case 1: return *p;
    case 2: { uint16_t x; memcpy(&x, p, 2); return x; }
    case 4: { uint32_t x; memcpy(&x, p, 4); return x; }
    default: memcpy(&v, p, width < 8 ? (size_t)width : 8); return v;
    }
}

int cmp_value(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

extern "C" int eci_rid_cmp(const void *a, const void *b, int width)
{
    if (width != 1 && width != 2 && width != 4) width = 8;
    return cmp_value(part_value((const uint8_t *)a, width), part_value((const uint8_t *)b, width));
}

extern "C" int eci_rid_cmp2(const void *a, const void *b, int idlen, int idtype)
{
    if (!typed(idlen, idtype)) return idlen > 0 ? memcmp(a, b, (size_t)idlen) : 0;
    const uint8_t *pa = (const uint8_t *)a, *pb = (const uint8_t *)b;
    int main_w = idlen - idtype;
    int r = cmp_value(part_value(pa, main_w), part_value(pb, main_w));
    if (r != 0 || idtype == 0) return r;
    return cmp_value(part_value(pa + main_w, idtype), part_value(pb + main_w, idtype));
}

extern "C" void eci_rid_copy(void *dst, const void *src, int idlen, int idtype)
{
    (void)idtype; /* main part then sub part is exactly the id's bytes */
    if (idlen > 0) memmove(dst, src, (size_t)idlen);
}

extern "C" char *eci_rid_debug(char *text, const void *rid, int idlen, int idtype)
{
    if (!typed(idlen, idtype)) {
        snprintf(text, 48, "byte data[%d]", idlen);
        return text;
    }
    const uint8_t *p = (const uint8_t *)rid;
    int main_w = idlen - idtype;
    int n;
    uint64_t m = part_value(p, main_w);
    if (main_w == 1 || main_w == 2)
        n = snprintf(text, 48, "%d", (int)m);
    else if (main_w == 4)
        n = snprintf(text, 48, "%d", (int)(int32_t)(uint32_t)m);
    else
        n = snprintf(text, 48, "%lld", (long long)m);
    if (idtype != 0) {
        uint64_t s = part_value(p + main_w, idtype);
        if (idtype == 8)
            snprintf(text + n, (size_t)(48 - n), "[%lld]", (long long)s);
        else if (idtype == 4)
            snprintf(text + n, (size_t)(48 - n), "[%d]", (int)(int32_t)(uint32_t)s);
        else
            snprintf(text + n, (size_t)(48 - n), "[%d]", (int)s);
    }
    return text;
}
