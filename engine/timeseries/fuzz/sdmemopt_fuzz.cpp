/*
 * Fuzz target of the memory database's option texts. The input is one
 * option text, given to sd_create, sd_open and sd_chg_opt in turn on a
 * database in the fuzz scratch folder. Texts that name workspace files or
 * folders (PATH, NAME, directories, suffixes) are left out: they would
 * write outside the scratch folder.
 *
 * Each call either succeeds or fails with an error recorded; a database
 * that opens takes an insert, its sync answers within 0..2 or with an
 * error, it closes, and it can be dropped.
 */
#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "eci_wks.h"
#include "fuzz_util.h"
#include "sd.h"

namespace {

bool names_files(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)toupper(c); });
    for (const char *w : {"PATH", "NAME", "DIR", "SFX", "FILE", "/"})
        if (text.find(w) != std::string::npos) return true;
    return false;
}

void fails_with_error(int rc)
{
    if (rc != 0) FUZZ_CHECK(sd_get_err() != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_engine_start();
    std::string text = fuzz_text(data, size);
    if (names_files(text)) return 0;
    const std::string name = (FuzzScratch::dir() / "opt").string();
    const int created = sd_create(name.c_str(), text.c_str(), nullptr);
    fails_with_error(created);
    if (created == 0) {
        eciwks_t *db = sd_open(name.c_str(), text.c_str(), nullptr);
        if (db == nullptr) {
            FUZZ_CHECK(sd_get_err() != 0);
        } else {
            fails_with_error(sd_chg_opt(db, text.c_str()));
            char v[8] = "value";
            sddat_t d;
            memset(&d, 0, sizeof d);
            d.val = v;
            d.len = 5;
            d.cap = 8;
            fails_with_error(sd_insert(db, &d));
            const int s = sd_sync(db);
            FUZZ_CHECK(s >= -1 && s <= 2);
            if (s < 0) FUZZ_CHECK(sd_get_err() != 0);
            if (sd_close(db) != 0) {
                /* A final write refused keeps the database open: give the
                 * pages up and close. */
                FUZZ_CHECK(sd_sync_permit(db, 0) == 0 || sd_get_err() != 0);
                FUZZ_CHECK(sd_close(db) == 0 || sd_get_err() != 0);
            }
        }
        fails_with_error(sd_drop(name.c_str()));
    }
    eci_wks_delete(("name=" + name + ";").c_str());
    sd_clear_err();
    return 0;
}
