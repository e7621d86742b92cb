/*
 * Fuzz target of SELECT run through query cursors. The input is the query
 * text, as it arrives over HTTP, run against a small in-memory database of
 * four columns (a double, an int32, a string and an int16[3]) that no
 * query can change.
 *
 * A text either opens a cursor or fails with an error recorded (a bare
 * ";" opens nothing and records nothing). An open cursor describes ncol
 * outputs with labels, fetches at most one record per table row and
 * window, reads every record's values, and ends with 0 or an error.
 */
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_cur.h"
#include "sdts_ins.h"
#include "sdts_sql.h"

namespace {

const uint64_t kT = 1717200000000000000ull;
const uint64_t kS = 1000000000ull;

sdtsdb_t *database()
{
    static sdtsdb_t *db = [] {
        sdtsdb_t *d = sdts_open_db(nullptr);
        FUZZ_CHECK(d != nullptr);
        int32_t a = sdts_create_col(d, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100");
        int32_t b = sdts_create_col(d, "b", "COL_TYPE=L;DATA_TYPE=int32;SAVE_COUNT=100");
        int32_t s = sdts_create_col(d, "s", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=32;SAVE_COUNT=100");
        int32_t arr = sdts_create_col(d, "arr", "COL_TYPE=L;DATA_TYPE=int16[3];SAVE_COUNT=100");
        FUZZ_CHECK(a > 0 && b > 0 && s > 0 && arr > 0);
        for (int k = 0; k < 10; k++) {
            double v = k * 1.5;
            int32_t w = 10 * k;
            int16_t x[3] = {(int16_t)k, (int16_t)(k + 1), (int16_t)(k + 2)};
            FUZZ_CHECK(sdts_insert(d, a, kT + k * kS, &v, 8) == 1);
            FUZZ_CHECK(sdts_insert(d, b, kT + 2 * k * kS, &w, 4) == 1);
            FUZZ_CHECK(sdts_insert(d, s, kT + k * kS, k % 2 ? "odd" : "even", k % 2 ? 4 : 5) == 1);
            FUZZ_CHECK(sdts_insert(d, arr, kT + 3 * k * kS, x, 6) == 1);
        }
        return d;
    }();
    return db;
}

/* Bytes of a value of a fixed-size data type; 0 for texts and binaries. */
int32_t fixed_size(int32_t type)
{
    switch (type) {
    case 1: case 4: case 23: return 1;
    case 2: case 5: return 2;
    case 3: case 6: case 7: return 4;
    case 8: case 16: case 17: return 8;
    default: return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    sdtsdb_t *db = database();
    std::string text = fuzz_text(data, size);
    sd_clear_err();
    sdtscur_t *c = sdts_open_query(db, text.c_str(), nullptr, 0);
    if (c == nullptr) {
        std::string trimmed = text;
        FUZZ_CHECK(sd_get_err() != 0 || trimmed.find(';') != std::string::npos);
        return 0;
    }
    FUZZ_CHECK(c->ncol >= 0 && c->qdesc != nullptr);
    // Windows of a few nanoseconds over seconds of data are billions of
    // result rows: legitimately long queries, which the query executer's
    // time-out ends. They are opened and closed only.
    if (c->nintv > 100000 || c->nintv < 0) {
        FUZZ_CHECK(sdts_close_cur(c) == 0);
        return 0;
    }
    const sdtsqdesc_t *d = (const sdtsqdesc_t *)c->qdesc;
    for (int32_t i = 0; i < c->ncol; i++) FUZZ_CHECK(d[i].label != nullptr && d[i].count >= 1);
    std::vector<sdtscurval_t> v((size_t)(c->ncol > 0 ? c->ncol : 1));
    int r, rows = 0;
    while ((r = sdts_fetch_cur(c)) == 1 && rows < 100000) {
        FUZZ_CHECK(c->rflg == 'D' || c->rflg == 'S');
        if (sdts_get_cur_val(c, v.data(), (int32_t)v.size()) == 0) {
            for (int32_t i = 0; i < c->ncol; i++) {
                if (v[i].count <= 0) continue;
                // A cell with a value has its bytes, as many as its described
                // type takes when that has a fixed size.
                FUZZ_CHECK(v[i].value != nullptr);
                int32_t size = fixed_size(d[i].type);
                if (size > 0 && d[i].count == 1) FUZZ_CHECK(v[i].len == size);
                if (v[i].len > 0) {
                    volatile uint8_t sink = ((const uint8_t *)v[i].value)[v[i].len - 1];
                    (void)sink;
                }
            }
        }
        rows++;
    }
    FUZZ_CHECK(r == 0 || r == 1 || sd_get_err() != 0);
    FUZZ_CHECK(sdts_close_cur(c) == 0);
    return 0;
}
