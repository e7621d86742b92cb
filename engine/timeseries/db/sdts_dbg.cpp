/*
 * sdts_dbg.cpp - the text dumps operators use to look inside a database:
 * one column's definition and memory bookkeeping, the real-time windows
 * of all columns, and the contents of one data file.
 *
 * The column and window dumps write lines into the caller's buffer (a
 * line that does not fit is cut at the buffer's end; a null buffer
 * prints to standard output). The data-file dump prints to standard
 * output. Every walk over a data file is bounded by the entry's data
 * length, whatever the counts in the file claim, and texts are printed
 * with their length, never up to a terminator that may be missing.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "eci_dbg.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_rtut.h"
#include "rtwin_int.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_dbg.h"

namespace {

/* Line writer over [at, end); a null position prints to standard output. */
struct Lines {
    // Next write position; each call replaces it with what eci_dbg_println returns, so successive
    // lines follow one another in the buffer.
    char *at;
    // One past the buffer's last byte, so end - at is the room left; it is not read while at is
    // null.
    char *end;
    void operator()(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Lines::operator()(const char *fmt, ...)
{
    // A formatted line is cut at 1023 characters here, before the room left in the caller's buffer
    // is considered.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign inside it, from a metadata value
    // for instance, is not taken as a conversion.
    at = eci_dbg_println(at, at != nullptr ? (int)(end - at) : 0, "%s", text);
}

void fail(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }

// Prints the M column's ring of entries from oldest to newest. Returns 0, or -1 with 82004 when a
// slot counted as used holds no entry; the lines written up to then stay in the buffer.
int mm_lines(Lines &out, const sdtscol_t *c)
{
    const sdtsmmhdr_t *h = c->mm;
    out("mmmax:%d", h->count);
    out("mmspos:%d", h->oldest);
    out("mmucnt:%d", h->used);
    // A ring without slots is not an error: the three header lines stand alone, and the modulo
    // below never sees a zero count.
    if (h->entries == nullptr || h->count <= 0) return 0;
    // The second bound keeps a used count above the ring size from visiting a slot twice.
    for (int32_t i = 0; i < h->used && i < h->count; i++) {
        // Ring order: with count 4, oldest 3 and used 2 the slots printed are 3 and then 0. The
        // label shows the slot number, not the age.
        int32_t k = (h->oldest + i) % h->count;
        const sdtsmment_t *e = h->entries[k];
        if (e == nullptr) {
            fail(82004);
            return -1;
        }
        out("  -- [%d] --", k);
        out("  smpl:%g", e->rate);
        out("  itd:%g", e->period);
        out("  st:%lld", (long long)e->start);
        out("  micnt:%lld", (long long)e->recorded);
        out("  mdcnt:%lld", (long long)e->overwritten);
        out("  mspos:%d", e->oldest_slot);
    }
    return 0;
}

void blk_lines(Lines &out, const sdtscol_t *c)
{
    const sdtsblk_t *b = c->blk;
    out("-- commpression column --");
    out("unit:%d", b->unit);
    out("udcnt:%d", b->elems);
    out("mcnt:%d", (int)b->nblocks);
    out("icur:%d", (int)b->cur);
    // The per-block lines need the block entries, which are read from the start of the column's
    // ring; an inactive column or one without a ring gets the summary lines alone.
    if (!(c->state & SDTS_CS_ACTIVE) || c->ring == nullptr) return;
    const sdtsblkent_t *ents = (const sdtsblkent_t *)c->ring;
    for (uint32_t i = 0; i < b->nblocks; i++) {
        out("  -- comp [%d] --", (int)i);
        out("  stat:%d", ents[i].coded);
        out("  size:%d", (int)ents[i].len);
    }
}

// Prints one value by the type code in dt[2] and returns the position after the bytes consumed.
// Without a column, or with too few bytes for the type, nothing is consumed and the start position
// comes back.
const void *data_print(FILE *o, const void *value, int32_t len, const sdtscol_t *col)
{
    const uint8_t *v = (const uint8_t *)value;
    if (col == nullptr) {
        fprintf(o, "unknown sid\n");
        return v;
    }
    int code = col->dt[2].type;
    /* The bytes each code consumes; a shorter value prints nothing of it. */
    int32_t need = 4;
    // Codes not named here keep the 4 bytes set above. A string needs exactly what it was given,
    // so it passes the length test below at any length from 0 up.
    switch (code) {
    case ECI_DT_INT8: case ECI_DT_UINT8: need = 1; break;
    case ECI_DT_INT16: case ECI_DT_UINT16: need = 2; break;
    case ECI_DT_DOUBLE: case ECI_DT_INT64: case ECI_DT_UINT64: need = 8; break;
    case ECI_DT_STRING: need = len; break;
    default: break;
    }
    // The second test catches a string with a negative length, whose need equals len and so passes
    // the first one. An 8-byte type given 4 bytes also ends here and prints "[]".
    if (len < need || need < 0) {
        fprintf(o, "[]\n");
        return v;
    }
    union {
        int8_t i8; int16_t i16; int32_t i32; int64_t i64;
        uint8_t u8; uint16_t u16; uint32_t u32; uint64_t u64;
        float f; double d;
    } u;
    // Values lie at arbitrary offsets in the file data, so they are copied into the aligned union
    // rather than read through a cast pointer.
    memset(&u, 0, sizeof u);
    // A string is left out of the copy because its length can exceed the union's 8 bytes; it is
    // printed straight from the input.
    if (code != ECI_DT_STRING) memcpy(&u, v, (size_t)need);
    switch (code) {
    case ECI_DT_INT8: fprintf(o, "[%d]\n", u.i8); break;
    case ECI_DT_INT16: fprintf(o, "[%d]\n", u.i16); break;
    case ECI_DT_UINT8: fprintf(o, "[%u]\n", u.u8); break;
    case ECI_DT_UINT16: fprintf(o, "[%u]\n", u.u16); break;
    case ECI_DT_UINT32: fprintf(o, "[%u]\n", u.u32); break;
    case ECI_DT_FLOAT: fprintf(o, "[%f]\n", (double)u.f); break;
    case ECI_DT_DOUBLE: fprintf(o, "[%f]\n", u.d); break;
    case ECI_DT_STRING: fprintf(o, "[%.*s]\n", (int)len, (const char *)v); break;
    case ECI_DT_INT64: fprintf(o, "[%lld]\n", (long long)u.i64); break;
    case ECI_DT_UINT64: fprintf(o, "[%llu]\n", (unsigned long long)u.u64); break;
    default: fprintf(o, "[%d]\n", u.i32); break;
    }
    return v + need;
}

// Copies the bytes because p need not be 8-byte aligned; the result is in the host's byte order.
uint64_t get_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Low byte first on any host: bytes 44 and 1 give 44 + 256 = 300.
uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Prints every sample of one entry, never reading past its data. */
void entry_samples(FILE *o, sdtsdb_t *db, const sdtscent_t *e, const uint8_t *d, int32_t len)
{
    // Looked up once, as all samples of an entry share its id. A null result still lets the walk
    // run, with each value printed as "unknown sid".
    sdtscol_t *col = dbg_find_sid_icol(db, e->id);
    int32_t pos = 0;
    /* H, M and L fixed samples share one size, derived from the entry. */
    int32_t each = e->count > 0 ? len / e->count : 0;
    // pos is the offset of the next unread byte and moves by the stored size of a sample, not by
    // what data_print consumed, so a value wider than its type does not shift the samples after
    // it.
    for (int32_t k = 0; k < e->count && pos < len; k++) {
        fprintf(o, "     %06d:", (int)k);
        int32_t vlen = each;
        const uint8_t *v = d + pos;
        // Both of these kinds put an 8-byte number before each value. LV adds a 2-byte value
        // length, so a sample with a 3-byte value takes 13 bytes and moves pos from 0 to 10 and
        // then to 13.
        if (e->type == SDTS_CT_LF || e->type == SDTS_CT_LV) {
            // A rest too short for the sample's prefix ends the walk before anything is read from
            // it.
            if (len - pos < (e->type == SDTS_CT_LV ? 10 : 8)) break;
            fprintf(o, "[%lld]", (long long)get_u64(v));
            if (e->type == SDTS_CT_LV) {
                vlen = get_u16(v + 8);
                fprintf(o, "[%d]", (int)vlen);
                v += 10;
                // The length comes from the file, so it is cut to what remains: a claimed 500 with
                // 20 bytes left after the prefix prints 20. The uncut figure has already been
                // printed above.
                if (vlen > len - pos - 10) vlen = len - pos - 10;
                pos += 10;
            } else {
                v += 8;
                // The per-sample size includes the 8-byte prefix: 48 bytes over 4 samples make 12
                // each, leaving 4 for the value.
                vlen = each - 8;
                pos += 8;
            }
        }
        // Reached with a negative size when an entry claims so many samples that each gets fewer
        // than 8 bytes; without the clamp pos would move backwards.
        if (vlen < 0) vlen = 0;
        data_print(o, v, vlen, col);
        pos += vlen;
    }
}

// Prints a part's header, then each entry's description followed by its samples. The description
// is printed before the bounds check, so an entry whose data cannot be reached still shows its
// fields.
void part_lines(FILE *o, sdtsdb_t *db, const sdtsdpart_t *p, int32_t number)
{
    fprintf(o, "--- dpart [%d] ---\n", (int)number);
    fprintf(o, "--- data set ---\n");
    // The precision limits the read to the four magic bytes, which need no terminator.
    fprintf(o, "dmagic:[%.4s]\n", p->hdr.magic);
    fprintf(o, "dicnt:[%d]\n", (int)p->hdr.n);
    fprintf(o, "dsz:[%d]\n", (int)p->hdr.raw);
    fprintf(o, "tsz:[%d]\n", (int)p->hdr.plen);
    fprintf(o, "csz:[%d]\n", (int)p->hdr.stored);
    fprintf(o, "--- data header ---\n");
    for (int32_t i = 0; i < p->hdr.n && p->ents != nullptr; i++) {
        const sdtscent_t *e = &p->ents[i];
        fprintf(o, "  - data info[%d] -\n", (int)i);
        fprintf(o, "  cid :[%d]\n", (int)e->id);
        fprintf(o, "  ct  :[%d]\n", (int)e->type);
        fprintf(o, "  pos :[%d]\n", (int)e->off);
        fprintf(o, "  dsz :[%d]\n", (int)e->len);
        fprintf(o, "  dcnt:[%d]\n", (int)e->count);
        fprintf(o, "  smpl:[%g]\n", e->rate);
        fprintf(o, "  ts  :[%lld]\n", (long long)e->start);
        fprintf(o, "  nc  :[%lld]\n", (long long)e->first);
        /* The reader checked that the entry lies inside the part's data;
         * the check stays here so that the dump never depends on it. */
        if (p->data == nullptr || e->off < 0 || e->len < 0 || (int64_t)e->off + e->len > p->len) continue;
        entry_samples(o, db, e, p->data + e->off, e->len);
    }
}

} // namespace

extern "C" {

const void *dbg_data_print(const void *value, int32_t len, const sdtscol_t *col)
{
    return data_print(stdout, value, len, col);
}

sdtscol_t *dbg_find_sid_icol(sdtsdb_t *db, int32_t id)
{
    if (db == nullptr || db->cols == nullptr) return nullptr;
    // The narrowing wraps ids above 32767: 40000 is looked up as -25536.
    int16_t want = (int16_t)id;
    for (int32_t n = 1; n <= db->col_max && n < db->col_cap; n++) {
        sdtscol_t *c = db->cols[n];
        if (c == nullptr || (c->state & SDTS_CS_TMP)) continue;
        // Zero means no SID was assigned, so an id of 0 finds nothing instead of the first column
        // without one.
        if (c->sid != 0 && c->sid == want) return c;
    }
    return nullptr;
}

int sdts_dbg_col_info(sdtsdb_t *db, int32_t cid, char *buf, int32_t size)
{
    if (db == nullptr || buf == nullptr || size <= 0) {
        fail(SDTS_E_HANDLE);
        return -1;
    }
    if (cid < 1 || cid > db->col_max || cid >= db->col_cap || db->cols[cid] == nullptr) {
        fail(SDTS_E_COLNUM);
        return -1;
    }
    const sdtscol_t *c = db->cols[cid];
    // Done after the argument checks, so a refused call leaves the buffer as it was.
    buf[0] = '\0';
    Lines out{buf, buf + size};
    out("*** Column cid:[%d] ***", cid);
    out("ctype:%d", c->kind);
    out("dsz:%d", c->dsize);
    out("mcnt:%d", c->save_count);
    out("cid:%d", cid);
    out("rsz:%d", c->rec_size);
    out("icnt:%lld", (long long)c->icnt);
    out("bsz:%d", c->ring_bytes);
    out("wopt:%o", c->sflags);
    for (int i = 0; i < 3; i++) {
        const ecidtpar_t *dt = &c->dt[i];
        // Type 0 marks an unused description; the index in the label keeps the position of those
        // that are printed.
        if (dt->type == 0) continue;
        char name[ECI_DTNAME_MAX];
        if (eci_rt_ut_get_dtname(dt, name) != 0) {
            // A type without a name is no failure of the dump: the recorded error is cleared and
            // the line shows an empty name beside the numbers.
            eci_error_clear_int();
            name[0] = '\0';
        }
        out("dtype[%d](%s)t:%d s:%d i:%d a:%d e:%d", i, name, dt->type, dt->tsize, dt->esize, dt->ecount,
            dt->origin);
    }
    if (c->kind == SDTS_CT_H && c->rate != nullptr) {
        /* The H clock keeps no overwrite bookkeeping of its own: those
         * three fields of the rate record are always zero. */
        out("smpl:%g", c->rate->rate);
        out("itd:%g", c->rate->period);
        out("st:%lld", (long long)c->rate->start);
        out("micnt:%lld", 0LL);
        out("mdcnt:%lld", 0LL);
        out("mspos:%d", 0);
    } else if (c->kind == SDTS_CT_M && c->mm != nullptr) {
        if (mm_lines(out, c) != 0) return -1;
        if (c->blk != nullptr) blk_lines(out, c);
    } else if (c->kind == SDTS_CT_LV) {
        out("lvmax:%d", c->lv_max);
    }
    if (c->meta != nullptr && c->meta->count > 0) {
        // Limits the walk to the size of the key and value arrays, whatever count says.
        int32_t n = c->meta->count < SDTS_COL_META_MAX ? c->meta->count : SDTS_COL_META_MAX;
        out("meta count:%d", n);
        for (int32_t i = 0; i < n; i++)
            out("meta[%d] %.256s:%.256s", i, c->meta->key[i] ? c->meta->key[i] : "",
                c->meta->value[i] ? c->meta->value[i] : "");
    }
    return 0;
}

char *sdts_dbg_win_info(sdtsdb_t *db, const char *title, char *buf, int32_t size)
{
    // Returns the position after the last line, so a caller can append more text there; with
    // unusable arguments buf comes back unchanged and no error is recorded.
    if (db == nullptr || buf == nullptr || size <= 0) return buf;
    char *at = buf, *end = buf + size;
    buf[0] = '\0';
    if (title != nullptr && title[0] != '\0')
        at = eci_dbg_println(at, (int)(end - at), "   [%.256s]", title);
    // Slot 0 holds no column and falls out at the null test below.
    for (int32_t n = 0; n <= db->col_max && n < db->col_cap && db->cols != nullptr; n++) {
        sdtscol_t *c = db->cols[n];
        if (c == nullptr) continue;
        at = eci_rt_ut_debug(c, n, at, (int32_t)(end - at));
    }
    if (db->timer_wins != nullptr) {
        at = eci_dbg_println(at, (int)(end - at), "%s", "   ---  real time window  ---");
        // The list head is read again inside the lock, and the tnext links are followed while it
        // is held.
        rtw::timer_lock();
        for (const rtw::Win *w = (const rtw::Win *)db->timer_wins; w != nullptr; w = w->tnext)
            at = eci_rt_ut_di_debug(w, at, (int32_t)(end - at));
        rtw::timer_unlock();
    }
    return at;
}

void sdts_dbg_print_datf(sdtsdb_t *db, const sdtsdatf_t *f, const char *path, FILE *o)
{
    fprintf(o, "  ***  data file [%s] ***\n", path);
    fprintf(o, "dpcnt:[%d]\n", (int)f->nparts);
    fprintf(o, "sz   :[%lld]\n", (long long)f->size);
    fprintf(o, "  ---  data file header ---\n");
    fprintf(o, "magic:[%.4s]\n", f->hdr.magic);
    fprintf(o, "ival:[%d]\n", (int)f->hdr.period);
    fprintf(o, "stype:[%d]\n", (int)f->hdr.kind);
    fprintf(o, "ts:[%lld]\n", (long long)f->hdr.start);
    fprintf(o, "dscnt:[%d]\n", (int)f->hdr.parts);
    fprintf(o, "tsz:[%d]\n", (int)f->hdr.len);
    // Parts are numbered downwards along the list: with three parts the head is printed as 3 and
    // the last as 1.
    int32_t number = f->nparts;
    for (const sdtsdpart_t *p = f->parts; p != nullptr; p = p->next) part_lines(o, db, p, number--);
}

// Finds the data file for a kind, time and group and dumps it: 1 when printed, 0 when no such file
// exists, -1 for a bad handle or a path that cannot be built. A result of 0 or below from the
// reader is passed on as it is.
int sdts_dbg_read(sdtsdb_t *db, char kind, int64_t time, int group)
{
    if (!sdts_db_check(db)) return -1;
    // Any letter other than H or M, in either case, selects index 2, the L kind.
    int kidx = kind == 'H' || kind == 'h' ? 0 : kind == 'M' || kind == 'm' ? 1 : 2;
    char path[SDTS_DATF_PATH];
    if (sdts_create_datf_path(db, (uint64_t)time, kidx, group, path, sizeof path, nullptr) != 0) return -1;
    eciiofinfo_t fi;
    memset(&fi, 0, sizeof fi);
    if (!eci_io_isfile((int)db->io_drv, path, &fi)) return 0;
    sdtsdatf_t *f = nullptr;
    int r = sdts_get_datf(db->io_drv, path, sdts_datf_fflags(db), &f);
    if (r <= 0) return r;
    sdts_dbg_print_datf(db, f, path, stdout);
    fflush(stdout);
    // The file record read above belongs to this function and is released once the dump no longer
    // needs it.
    sdts_destroy_datf(f);
    return 1;
}

} // extern "C"
