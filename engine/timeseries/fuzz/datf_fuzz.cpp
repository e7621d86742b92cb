/*
 * Fuzz target of the data-file reader. The input is the whole file,
 * handed over under the name of an H data file.
 *
 * A read either reports the file faulty (0, nothing handed out) or gives
 * parts whose every entry lies inside its part's data, with L variable
 * record runs that add up to their entries; the references of a column
 * taken in chunks all point into the data of their parts. The operators'
 * dump of the file then walks it whole, bounded by each entry's length.
 */
#include <stdio.h>
#include <string.h>

#include "fuzz_util.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"
#include "sdts_dbg.h"

namespace {

bool inside(const sdtsdpart_t *p, const uint8_t *at, int64_t len)
{
    return len >= 0 && at >= p->data && at + len <= p->data + p->len;
}

void check_file(const sdtsdatf_t *f)
{
    int32_t n = 0;
    const sdtscent_t *first = nullptr;
    for (const sdtsdpart_t *p = f->parts; p != nullptr; p = p->next, n++) {
        FUZZ_CHECK(p->hdr.n >= 1 && p->len == p->hdr.raw);
        for (int32_t i = 0; i < p->hdr.n; i++) {
            const sdtscent_t &e = p->ents[i];
            if (first == nullptr) first = &e;
            FUZZ_CHECK(e.count >= 0 && inside(p, p->data + e.off, e.len));
            if (e.type != SDTS_CT_LV) continue;
            int64_t pos = 0;
            for (int32_t k = 0; k < e.count; k++) pos += 10 + (p->data[e.off + pos + 8] | p->data[e.off + pos + 9] << 8);
            FUZZ_CHECK(pos == e.len);
        }
    }
    FUZZ_CHECK(n == f->nparts && f->hdr.len <= (int64_t)f->size);
    if (first == nullptr) return;

    // The first entry's column under each layout a reader may hold.
    static const int16_t kinds[] = {SDTS_CT_H, SDTS_CT_M, SDTS_CT_LF, SDTS_CT_LV};
    for (int16_t kind : kinds) {
        sdtscol_t c;
        memset(&c, 0, sizeof c);
        c.cid = first->id;
        c.iid_ct = (int64_t)first->iid;
        c.kind = kind;
        c.dsize = 4;
        sdtsdref_t refs[8];
        int got;
        for (int32_t done = 0; (got = sdts_get_col_datf_at(f, &c, done, refs, 8)) > 0; done += got) {
            for (int i = 0; i < got; i++) {
                bool found = false;
                for (const sdtsdpart_t *p = f->parts; p != nullptr && !found; p = p->next)
                    found = inside(p, refs[i].data, refs[i].len);
                FUZZ_CHECK(found && refs[i].len == refs[i].ent->len);
                FUZZ_CHECK(kind != SDTS_CT_H || (int64_t)refs[i].ent->count * 4 == refs[i].len);
            }
            if (got < 8) break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    static const std::string path = (FuzzScratch::dir() / "20231114221320_02_H.sdt").string();
    fuzz_write_file(path, data, size);
    sdtsdatf_t *f = nullptr;
    int rc = sdts_get_datf(0, path.c_str(), 0, &f);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK((rc == 1) == (f != nullptr));
    if (f != nullptr) {
        check_file(f);
        static FILE *sink = fopen("/dev/null", "w");
        if (sink != nullptr) sdts_dbg_print_datf(nullptr, f, path.c_str(), sink);
    }
    sdts_destroy_datf(f);
    eci_error_clear_all();
    return 0;
}
