/*
 * Fuzz target of the database parameter string. The input is the string
 * in any of its three syntaxes; nothing here touches the file system.
 *
 * A string either parses or fails with an error recorded. Applied with
 * creation rules to a record with a file back end's table, every setting
 * stays within its rule; the normalised text written back, applied to a
 * fresh record, writes back the same text; applying the string again with
 * open rules never changes a creation key. A string without DB_PATH opens
 * an in-memory database that writes back what an in-memory record does; a
 * DB_PATH that passes the path check holds no quote and no ";".
 */
#include <string.h>

#include "fuzz_util.h"
#include "sdts_db_int.h"

namespace {

/* An in-memory record, with a file back end's table when file is set. */
sdtsdb_t *record(bool file)
{
    sdtsdb_t *db = sdts_open_db_int(nullptr);
    FUZZ_CHECK(db != nullptr);
    if (file) {
        db->sync = sdts_sync_alloc();
        FUZZ_CHECK(db->sync != nullptr);
    }
    return db;
}

void apply(sdtsdb_t *db, const char *text, int flag)
{
    ecipfmt_t *p = eci_pfmt_create(text);
    FUZZ_CHECK(p != nullptr);
    FUZZ_CHECK(sdts_db_apply_par(db, p, flag) == 0);
    eci_pfmt_destroy(p);
}

std::string written(const sdtsdb_t *db)
{
    char buf[SDTS_DB_TEXT_USED];
    FUZZ_CHECK(sdts_db_write_par(db, buf, sizeof buf) == 0);
    return buf;
}

void check_ranges(const sdtsdb_t *db)
{
    FUZZ_CHECK(db->key_size >= 0 && db->key_size <= 256);
    FUZZ_CHECK((db->flags & SDTS_DBF_COL_SPEC_ID) == 0 || db->key_size == 4);
    FUZZ_CHECK(db->wrbsz > 0 && db->save_result_count > 0);
    for (int k = 0; k < 3; k++) {
        FUZZ_CHECK(db->sync->period[k] > 0 && db->sync->lag[k] > 0 && db->sync->scdic[k] > 1);
    }
    FUZZ_CHECK(db->sync->cur_read_file >= 1 && db->sync->file_del_lim >= 0);
    FUZZ_CHECK((db->sync->file_corrupt & ~7u) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::string text = fuzz_text(data, size);
    ecipfmt_t *p = eci_pfmt_create(text.c_str());
    if (p == nullptr) {
        FUZZ_CHECK(eci_error_last_code() != 0);
        eci_error_clear_all();
        return 0;
    }
    const char *path = eci_pfmt_search(p, "DB_PATH");
    bool has_path = path != nullptr && *path != '\0';
    if (has_path && sdts_db_check_path(path) == 0) FUZZ_CHECK(strpbrk(path, "'\";") == nullptr);
    eci_pfmt_destroy(p);

    sdtsdb_t *a = record(true);
    apply(a, text.c_str(), 0);
    check_ranges(a);
    std::string norm = written(a);

    sdtsdb_t *b = record(true);
    apply(b, norm.c_str(), 0);
    FUZZ_CHECK(written(b) == norm);
    uint32_t creation_flags = b->flags & 7u;
    int32_t key_size = b->key_size, period[3];
    memcpy(period, b->sync->period, sizeof period);
    apply(b, text.c_str(), 1);
    check_ranges(b);
    FUZZ_CHECK((b->flags & 7u) == creation_flags && b->key_size == key_size);
    FUZZ_CHECK(memcmp(period, b->sync->period, sizeof period) == 0);
    FUZZ_CHECK(sdts_close_db_int(a) == 0 && sdts_close_db_int(b) == 0);

    if (!has_path) {
        sdtsdb_t *m = sdts_open_db(text.c_str());
        FUZZ_CHECK(m != nullptr);
        sdtsdb_t *r = record(false);
        apply(r, text.c_str(), 0);
        FUZZ_CHECK(written(m) == written(r));
        FUZZ_CHECK(sdts_close_db(m) == 0 && sdts_close_db_int(r) == 0);
    }
    eci_error_clear_all();
    return 0;
}
