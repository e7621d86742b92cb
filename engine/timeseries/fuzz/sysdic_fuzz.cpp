/*
 * Fuzz target of the records a stored database reads back from its
 * system dictionary and persistence file. The input is a list of records,
 * each ended by byte 0x01: one byte choosing the index (low two bits:
 * "sys_dict", "gvar_per", "alias_col", "sysi"), the key up to byte 0x02,
 * then the data as raw bytes (no terminator added). A fresh database is
 * created, the records replace or join what creation wrote, and the
 * database is reopened.
 *
 * The reopen either succeeds, and then every column's parameter string
 * can be read back and the database closes, or fails with an error
 * recorded; it never reads past a record. Either way the database can be
 * dropped, so nothing stayed open.
 */
#include <string.h>

#include <string>

#include "egi.h"
#include "eci_exp.h"
#include "fuzz_util.h"
#include "sdts_col.h"
#include "sdts_db.h"
#include "sdts_db_int.h"

namespace {

const char *const kIndexes[] = {"sys_dict", "gvar_per", "alias_col", "sysi"};

void put(eciwks_t *w, const char *idx, const void *key, const std::string &data)
{
    const void *keys[] = {key, nullptr};
    egi_del_dat(w, idx, keys, nullptr);
    egi_ins_dat(w, idx, keys, data.data(), (int32_t)data.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    static const bool table = eci_exp_gvar_init(nullptr) == 0;
    FUZZ_CHECK(table);
    static int run = 0;
    std::string path = (FuzzScratch::dir() / ("db" + std::to_string(run++))).string();
    std::string par = "DB_PATH=" + path + ";";

    sdtsdb_t *db = sdts_open_db(par.c_str());
    FUZZ_CHECK(db != nullptr);
    FUZZ_CHECK(db->gvt != nullptr);
    // Pending deletion progress makes the first persistence write create
    // the file with its three indexes.
    db->sync->prog_pending[0] = 1;
    FUZZ_CHECK(sdts_pers_sync_db(db) == 0 && db->pers != nullptr);

    std::string rec;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != 0x01) {
            rec.push_back((char)data[i]);
            continue;
        }
        if (rec.empty()) continue;
        int which = (uint8_t)rec[0] & 3;
        size_t sep = rec.find('\x02', 1);
        std::string key = rec.substr(1, sep == std::string::npos ? std::string::npos : sep - 1);
        std::string value = sep == std::string::npos ? std::string() : rec.substr(sep + 1);
        rec.clear();
        if (value.empty()) continue;
        eciwks_t *w = (eciwks_t *)(which == 0 ? db->sysdic : db->pers);
        if (which == 3) {
            uint16_t k = 0;
            memcpy(&k, key.data(), key.size() < 2 ? key.size() : 2);
            put(w, kIndexes[which], &k, value);
        } else {
            key.resize(strnlen(key.c_str(), which == 0 ? 31 : 128));
            if (key.empty()) continue;
            put(w, kIndexes[which], key.c_str(), value);
        }
    }
    db->sync->prog_pending[0] = 0;
    FUZZ_CHECK(sdts_close_db(db) == 0);
    eci_error_clear_all();

    db = sdts_open_db(par.c_str());
    if (db == nullptr) {
        FUZZ_CHECK(eci_error_last_code() != 0);
    } else {
        char buf[SDTS_DB_TEXT_USED];
        for (int32_t c = 1; c <= db->col_max; c++)
            if (sdts_is_exists_cid(db, c) == 1) FUZZ_CHECK(sdts_get_col_par(db, c, buf, sizeof buf) == 0);
        // Whatever the variables were set to, the close writes nothing new
        // that fails.
        FUZZ_CHECK(sdts_close_db(db) == 0);
    }
    eci_error_clear_all();
    FUZZ_CHECK(sdts_drop_db(par.c_str()) == 0);
    eci_error_clear_all();
    return 0;
}
