/*
 * Fuzz target of the stored-data read of DB_IF databases (sdbi_get_dat).
 * A test driver hands out the input as sample records: the first byte
 * picks the column layout, then records {u64 timestamp, u16 length, that
 * many bytes} up to the end of the input (a length beyond it is cut).
 *
 * Every read ends, with a known status or refused with an error; it never
 * hands out more samples than asked nor more bytes than the buffer holds,
 * whatever lengths the driver reports.
 */
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "sdbi_int.h"
#include "sdts_col_int.h"
#include "sdts_cur.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
};

struct Cur {
    Input in;
    size_t at, next;
    int desc;
    std::vector<size_t> recs;
    int32_t i;
};

Input g_in;

void *f_opencur(void *, int64_t, uint64_t, uint64_t, int desc, char *)
{
    Cur *c = new Cur{g_in, 1, 1, desc, {}, -1};
    for (size_t p = 1; p + 10 <= c->in.size;) {
        c->recs.push_back(p);
        uint16_t l;
        memcpy(&l, c->in.data + p + 8, 2);
        p += 10 + l;
    }
    if (desc) c->i = (int32_t)c->recs.size();
    return c;
}

int f_fetch(void *cur, char *)
{
    Cur *c = (Cur *)cur;
    c->i += c->desc ? -1 : 1;
    return c->i >= 0 && c->i < (int32_t)c->recs.size() ? 1 : 0;
}

int f_get(void *cur, sdbismp_t *out, char *)
{
    Cur *c = (Cur *)cur;
    size_t p = c->recs[(size_t)c->i];
    memcpy(&out->ts, c->in.data + p, 8);
    uint16_t l;
    memcpy(&l, c->in.data + p + 8, 2);
    size_t room = c->in.size - p - 10;
    out->len = l <= room ? l : (int32_t)room;
    out->data = c->in.data + p + 10;
    out->key = 1;
    return 0;
}

int f_close(void *cur, char *)
{
    delete (Cur *)cur;
    return 0;
}

const sdbidesc_t kDesc = {2, "fuzz", nullptr, "x"};
sdbidrv_t kDrv = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, f_opencur, f_close, f_fetch, f_get, nullptr, nullptr, nullptr, nullptr};

struct Layout {
    int16_t kind;
    uint16_t dsize;
};
const Layout kLayouts[] = {{SDTS_CT_H, 8}, {SDTS_CT_M, 4}, {SDTS_CT_LF, 2}, {SDTS_CT_LV, 0}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    if (size < 1) return 0;
    g_in = {data, size};
    const Layout &lay = kLayouts[data[0] % 4];
    int desc = (data[0] >> 2) & 1;
    sdtscol_t col;
    memset(&col, 0, sizeof col);
    sdtsrate_t rate;
    memset(&rate, 0, sizeof rate);
    rate.rate = 10;
    rate.period = 1e8;
    col.kind = lay.kind;
    col.dsize = lay.dsize;
    col.lv_max = 40000;
    col.cid = 1;
    col.rate = &rate;
    sdbi_t be;
    memset(&be, 0, sizeof be);
    be.desc = &kDesc;
    be.drv = &kDrv;
    be.handle = &be;
    sdbirbuf_t *rb = sdbi_alloc_rbuf(&be, &col);
    FUZZ_CHECK(rb != nullptr);
    const int32_t limit = lay.kind == SDTS_CT_LV ? 1 : 8;
    std::vector<uint8_t> buf(lay.kind == SDTS_CT_LV ? 65536 + 10 : 8 * (lay.dsize + 8));
    uint64_t from = 1;
    for (int guard = 0; guard < 100000; guard++) {
        int32_t n = -1;
        uint64_t state = 0;
        uint8_t rr[16];
        int s = sdbi_get_dat(&be, &col, desc ? SDTS_CUR_DESC : 0, from, 0, &state, rr, buf.data(), nullptr, limit, &n,
                             rb);
        from = 0;
        if (s < 0) break;
        FUZZ_CHECK(s == 0 || s == 1 || s == 2 || s == 4 || s == 5);
        FUZZ_CHECK(n >= 0 && n <= limit);
        if (s == 0 || s == 5) break;
        FUZZ_CHECK(guard < 99999);
    }
    sdbi_free_rbuf(rb);
    eci_error_clear_all();
    return 0;
}
