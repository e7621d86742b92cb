/*
 * Fuzz target of the stored-data reader of cursors. The input is a whole
 * data file, placed in a database's directory tree as the H, M and L file
 * of one minute; the columns of its first entry are read back under each
 * layout a column may have (H, plain, coded and boolean M, L fixed and
 * variable), both ways.
 *
 * A read ends (finished, or refused with an error) within the samples the
 * file can hold, and never hands out more bytes than the buffer given.
 */
#include <string.h>

#include <filesystem>

#include "fuzz_util.h"
#include "sdts_cfb.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"

namespace {

const char *const kNames[] = {"20231114221320_02_H.sdt", "20231114221320_05_M.sdt", "20231114221300_30_L.sdt"};

struct Layout {
    int16_t kind;
    uint16_t dsize;
    uint8_t type;
    uint16_t ecount;
    bool blocks;
};

const Layout kLayouts[] = {
    {SDTS_CT_H, 4, 3, 1, false},  {SDTS_CT_M, 8, 8, 1, false},  {SDTS_CT_M, 8, 8, 1, true},
    {SDTS_CT_M, 4, 3, 1, true},   {SDTS_CT_M, 3, 23, 3, false}, {SDTS_CT_LF, 4, 3, 1, false},
    {SDTS_CT_LV, 0, 9, 1, false},
};

void read_back(sdtsdb_t *db, sdtscol_t *c, int desc, uint64_t limit_samples)
{
    sdtscfb_t *r = nullptr;
    if (sdts_cfb_open(db, &c, 1, 1, 0, desc, nullptr, nullptr, &r) != 0) return;
    sdtscfbcol_t *cc = sdts_cfb_col(r, c);
    uint8_t buf[512];
    uint64_t total = 0;
    for (;;) {
        int32_t n = -1;
        sdtsrdrate_t rate;
        uint64_t last;
        int s = sdts_get_cfb_dat(r, cc, ~0ull, 16, buf, sizeof buf, &n, &rate, &last);
        if (s != SDTS_BLK_MORE) break;
        FUZZ_CHECK(n > 0 && n <= 16);
        total += (uint64_t)n;
        FUZZ_CHECK(total <= limit_samples);
    }
    sdts_cfb_close(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    static const std::filesystem::path base = FuzzScratch::dir() / "db";
    static const std::filesystem::path minute = base / "2023/11/14/22/13";
    static sdtsdb_t *db = [] {
        std::filesystem::create_directories(minute);
        sdtsdb_t *d = (sdtsdb_t *)calloc(1, sizeof(sdtsdb_t));
        static std::string path = base.string();
        d->path = (char *)path.c_str();
        d->flags = SDTS_DBF_SYNC_DIR_UTC;
        d->sync = sdts_sync_alloc();
        return d;
    }();
    for (const char *n : kNames) fuzz_write_file((minute / n).string(), data, size);
    // The first entry names the column; a file without one has nothing to read.
    sdtsdatf_t *f = nullptr;
    if (sdts_get_datf(0, (minute / kNames[0]).c_str(), 0, &f) == 1 && f->parts != nullptr && f->parts->hdr.n > 0) {
        const sdtscent_t first = f->parts->ents[0];
        // No sample count a layout admits passes LZ4's expansion of the file.
        uint64_t most = (uint64_t)size * 256 + 64;
        for (const Layout &l : kLayouts) {
            sdtsblk_t blk{};
            sdtscol_t c;
            memset(&c, 0, sizeof c);
            c.cid = first.id;
            c.iid_ct = (int64_t)first.iid;
            c.kind = l.kind;
            c.kidx = l.kind == SDTS_CT_H ? 0 : l.kind == SDTS_CT_M ? 1 : 2;
            c.dsize = l.dsize;
            c.rec_size = l.kind == SDTS_CT_LF ? 8 + l.dsize : l.dsize;
            c.dt[2].type = l.type;
            c.dt[2].ecount = l.ecount;
            c.dt[2].tsize = l.dsize;
            c.blk = l.blocks ? &blk : nullptr;
            for (int desc = 0; desc < 2; desc++) read_back(db, &c, desc, most);
        }
    }
    sdts_destroy_datf(f);
    eci_error_clear_all();
    return 0;
}
