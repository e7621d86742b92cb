/*
 * Fuzz target of the window option string. The first byte chooses the
 * window kind (1 to 5) and the column's type; the rest is the option
 * string, given to a window definition on a fresh in-memory column.
 *
 * A definition either fails with an error recorded and leaves no window
 * behind, or makes one window, which then takes 300 samples (enough to
 * close count, stime and the smallest fft windows) and an rtime timer
 * step without failing in a way that loses the samples, and goes again
 * with the column's other windows.
 *
 * The same text is then given as the option string of a column pair
 * statistic and of a cursor's statistics option: whatever they make of
 * it, a failure always leaves its code in the error record.
 *
 * Texts naming a user function library are left out: loading a library
 * the input names would run foreign code, which is the embedder's trust
 * decision and not input handling.
 */
#include <string.h>

#include "fuzz_util.h"
#include "sd.h"
#include "sdts_cur.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_ins.h"
#include "sdts_ins_int.h"
#include "sdts_win.h"

namespace {

int cb(int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *, int32_t, const void *)
{
    return 1;
}

/* The text as a pair statistic's options on a window with a companion
 * column, and as the statistics option of a cursor over that column. */
void pair_and_cursor_options(sdtsdb_t *db, const std::string &text)
{
    int32_t a = sdts_create_col(db, "pa", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    int32_t b = sdts_create_col(db, "pb", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    FUZZ_CHECK(a > 0 && b > 0);
    int32_t comp[] = {b}, pair[] = {a, b};
    FUZZ_CHECK(sdts_set_win_cols(db, a, "p", SDTS_WIN_COUNT, "WIN_COUNT=2;WIN_STAT=basic", cb, nullptr, comp, 1) == 0);
    // The code read after a failure must be this call's, not one left by
    // an earlier failure.
    eci_error_clear_all();
    if (sdts_add_win_cdef(db, a, "p", text.c_str(), pair, 2, nullptr) != 0) FUZZ_CHECK(sd_get_err() != 0);

    sdtscuropt_t opt;
    sdts_set_curex_opt(&opt, SDTS_OPT_STAT, a, 1, text.c_str(), 0, 0);
    eci_error_clear_all();
    sdtscur_t *cur = sdts_open_curex(db, &a, 1, 1, 1000000000000ull, 0, SDTS_CUR_STAT, &opt, 1);
    if (cur == nullptr) FUZZ_CHECK(sd_get_err() != 0);
    else FUZZ_CHECK(sdts_close_cur(cur) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    if (size < 1) return 0;
    static const char *const kCols[4] = {
        "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=512",
        "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=100;SAVE_COUNT=512",
        "COL_TYPE=L;DATA_TYPE_IN=int32;DATA_TYPE_DB=float;SAVE_COUNT=512",
        "COL_TYPE=L;SAVE_COUNT=512",
    };
    const int kind = data[0] % 5 + 1;
    const int col = (data[0] / 5) % 4;
    std::string text = fuzz_text(data + 1, size - 1);
    if (text.find('@') != std::string::npos || strcasestr(text.c_str(), "UDFLIB") != nullptr) return 0;

    sdtsdb_t *db = sdts_open_db(nullptr);
    FUZZ_CHECK(db != nullptr);
    int32_t cid = sdts_create_col(db, "c", kCols[col]);
    FUZZ_CHECK(cid == 1);
    sdtscol_t *c = sdts_get_icol(db, cid);
    int rc = sdts_set_win(db, cid, "w", kind, text.c_str(), (data[0] & 0x80) != 0 ? nullptr : cb, nullptr);
    if (rc != 0) {
        FUZZ_CHECK(sd_get_err() != 0);
        FUZZ_CHECK(eci_rt_proc_count(c) == 0);
    } else {
        FUZZ_CHECK(eci_rt_proc_count(c) == 1);
        for (int i = 0; i < 300; i++) {
            double d = i * 0.25;
            int32_t n = (int32_t)i;
            const void *v = col == 2 ? (const void *)&n : (const void *)&d;
            sdts_insert(db, cid, 1000000000ull + (uint64_t)i * 10000000ull, v, 1);
        }
        sdts_rtwin_timer(db, 4, 0);
        FUZZ_CHECK(sdts_set_win(db, cid, "w", kind, text.c_str(), cb, nullptr) == -1);
        FUZZ_CHECK(sdts_unset_win(db, cid, "w") == 0);
        FUZZ_CHECK(eci_rt_proc_count(c) == 0);
    }
    pair_and_cursor_options(db, text);
    FUZZ_CHECK(sdts_close_db(db) == 0);
    eci_error_clear_all();
    return 0;
}
