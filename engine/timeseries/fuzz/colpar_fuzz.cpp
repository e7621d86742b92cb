/*
 * Fuzz target of the column parameter string. The first byte chooses the
 * database's key kind (text, 3-byte keys, integer ids); the rest is the
 * string, given to a column creation in an in-memory database.
 *
 * A creation either fails with an error recorded and leaves the database
 * as it was, or makes a column whose sizes fit their fields and whose
 * normalised string, loaded as a dictionary record into a second database
 * under the same number, writes back the same text. Every column then
 * survives deactivation, activation and the information calls, and drop
 * empties its slot.
 */
#include <stdlib.h>
#include <string.h>

#include "eci_pkval.h"
#include "fuzz_util.h"
#include "sdts_col_int.h"

namespace {

std::string written(sdtsdb_t *db, int32_t cid)
{
    char buf[SDTS_DB_TEXT_USED];
    if (sdts_get_col_par(db, cid, buf, sizeof buf) != 0) return std::string();
    return buf;
}

/* Rings and history arrays up to 2 GiB are legal; inputs that would
 * allocate more than a few megabytes are left out so that a run keeps to
 * its memory limit. Larger counts, refused by the size checks, stay in. */
bool too_big(const std::string &text)
{
    if (text.find('=') == std::string::npos) return false;
    ecipkval2_t *kv = eci_pkval2_create(text.c_str());
    if (kv == nullptr) return false;
    const char *sc = eci_pkval2_search(kv, "SAVE_COUNT"), *mm = eci_pkval2_search(kv, "MM_COUNT");
    long long s = sc != nullptr ? strtoll(sc, nullptr, 10) : 0, m = mm != nullptr ? strtoll(mm, nullptr, 10) : 0;
    eci_pkval2_destroy(kv);
    return (s > (1 << 12) && s <= INT32_MAX) || (m > (1 << 16) && m <= (1 << 28));
}

/* What closing an in-memory database gives: tracked columns have nowhere
 * to be written, which its closing synchronisation reports. */
int closing(const sdtsdb_t *db) { return db->tracked > 0 ? -1 : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    if (size < 1) return 0;
    static const char *const kDb[3] = {nullptr, "COL_KEY_ID_SIZE=3", "COL_SPEC_ID=Y"};
    // With COL_SPEC_ID a name is the four bytes of an integer key.
    static const int32_t kSpecKey = 7;
    static const char *const kName[3] = {"col", "abc", (const char *)&kSpecKey};
    const int kind = data[0] % 3;
    std::string text = fuzz_text(data + 1, size - 1);
    if (too_big(text)) {
        eci_error_clear_all();
        return 0;
    }

    sdtsdb_t *a = sdts_open_db(kDb[kind]);
    FUZZ_CHECK(a != nullptr);
    int cid = sdts_create_col(a, kName[kind], text.c_str());
    if (cid < 0) {
        FUZZ_CHECK(sd_get_err() != 0);
        FUZZ_CHECK(a->col_cnt == 0 && a->tracked == 0);
    } else {
        sdtscol_t *c = sdts_get_icol(a, cid);
        FUZZ_CHECK(c != nullptr && c->save_count >= 2 && c->ring_bytes > 0 && c->rec_size > 0);
        FUZZ_CHECK(c->kind == SDTS_CT_LV ? c->lv_max >= 256 : c->dsize >= 1);
        FUZZ_CHECK((int64_t)c->save_count * c->rec_size <= INT32_MAX);
        std::string norm = written(a, cid);
        if (!norm.empty()) {
            sdtsdb_t *b = sdts_open_db(kDb[kind]);
            FUZZ_CHECK(b != nullptr);
            FUZZ_CHECK(sdts_open_col_int(b, cid, norm.c_str()) == cid);
            FUZZ_CHECK(written(b, cid) == norm);
            const int want = closing(b); // read before the close frees b
            FUZZ_CHECK(sdts_close_db(b) == want);
        }
        sdtscolinfo_t *in = sdts_get_col_info(a, cid);
        FUZZ_CHECK(in != nullptr && in->cid == cid);
        sdts_free_col_info(in);
        if ((c->state & SDTS_CS_TMP) == 0) {
            FUZZ_CHECK(sdts_activate_col(a, kName[kind], 0) == 0 && c->ring == nullptr);
            FUZZ_CHECK(sdts_activate_col(a, kName[kind], 1) == 0 && c->ring != nullptr);
            FUZZ_CHECK(sdts_drop_col(a, kName[kind]) == 0 && a->col_cnt == 0 && a->tracked == 0);
        }
    }
    const int want = closing(a);
    FUZZ_CHECK(sdts_close_db(a) == want);
    eci_error_clear_all();
    return 0;
}
