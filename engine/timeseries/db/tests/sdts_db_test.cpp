// Time-series databases: parameter strings in the three syntaxes (which
// keys each rule applies, what is refused, the normalised text written
// back), in-memory databases opened, described and closed, handle checks,
// DB_PATH values that cannot be pasted into workspace strings, dropping,
// deletion and range arguments.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "eci_error.h"
#include "eci_io.h"
#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_db.h"
#include "sdts_db_int.h"
#include "sdts_test_util.h"

namespace {

// The text db_par returns for an in-memory database when no key has changed a default. Cases whose
// keys are ignored are compared with it, so a new default in the written text has to be added here
// and in the cases that spell the text out.
const char kMemDefaults[] = "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;";
// The same text for a record that has a synchronisation table, where the three SYNC_PERIOD keys
// are written even at their defaults.
const char kFileDefaults[] =
    "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=2;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;";

// Gives the written-back parameters, or "e:" and the error code, so that a case can name either
// outcome in one string. The two cannot be confused, because the written text starts with
// COL_KEY_ID_SIZE.
std::string db_par(sdtsdb_t *db)
{
    char buf[SDTS_DB_TEXT_USED];
    if (sdts_get_db_par(db, buf, sizeof buf) != 0) return "e:" + std::to_string(last_code());
    return buf;
}

// An in-memory database record given a file back end's synchronisation
// table, so that the file storage keys are read and written back as for a
// stored database; closes with it.
struct FileRecord {
    // A null parameter string opens in memory, so no directory or file is needed.
    sdtsdb_t *db = sdts_open_db_int(nullptr);
    FileRecord()
    {
        // Attached only after the open, so no file back end is started. The table's presence is
        // what makes the parameter code read the file keys; without it they are skipped, as the
        // case "file keys unread in memory" shows.
        if (db != nullptr) db->sync = sdts_sync_alloc();
    }
    ~FileRecord()
    {
        // The constructor may have been left without a database, and this also runs when a test
        // stops at its ASSERT_NE on db.
        if (db != nullptr) sdts_close_db_int(db);
    }
    // Applies text with creation rules (flag 0) or open rules (flag 1).
    std::string apply(const char *text, int flag)
    {
        // Text that cannot be parsed ends here with the reader's code, before the record is
        // touched.
        ecipfmt_t *p = eci_pfmt_create(text);
        if (p == nullptr) return "e:" + std::to_string(last_code());
        int r = sdts_db_apply_par(db, p, flag);
        // The parsed form is released on success and failure alike. The failure code is read only
        // afterwards, so this relies on eci_pfmt_destroy leaving the error record as it was.
        eci_pfmt_destroy(p);
        return r == 0 ? db_par(db) : "e:" + std::to_string(last_code());
    }
};

// Opens each string through the public call and compares either the text written back or the
// refusal code. Ignored values must leave the default in place without failing the open, while
// malformed text and unusable DB_PATH values must fail it.
TEST(SdtsDbPar, InMemoryOpenStringsWrittenBack)
{
    // The oversized key 4294967312 is 2^32 + 16: cut to 32 bits it would become the valid size 16,
    // so the case shows that the range is checked on the full value. With COL_SPEC_ID=yes the key
    // size is written as 4, whatever COL_KEY_ID_SIZE asked for. JSON keys must match in case,
    // while the keys of the other two syntaxes need not.
    struct Case {
        const char *what;
        const char *text;
        const char *want; // normalised text, or "e:<code>" for a refused open
    } const cases[] = {
        {"null", nullptr, kMemDefaults},
        {"empty", "", kMemDefaults},
        {"key size used", "COL_KEY_ID_SIZE=16;", "COL_KEY_ID_SIZE=16;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;"},
        {"key size 300 ignored", "COL_KEY_ID_SIZE=300;", kMemDefaults},
        {"key size 0 ignored", "COL_KEY_ID_SIZE=0;", kMemDefaults},
        {"key size beyond 32 bits ignored", "COL_KEY_ID_SIZE=4294967312;", kMemDefaults},
        {"COL_SPEC_ID wins over the key size", "col_key_id_size=16;col_spec_id=yes;",
         "COL_KEY_ID_SIZE=4;COL_SPEC_ID=Y;SYNC_DIR_UTC=Y;"},
        {"letters by their first character", "SYNC_DIR_UTC=no;SYNC_DAT_COMP=yes;",
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=N;SYNC_DAT_COMP=Y;"},
        {"other letters keep the default", "SYNC_DIR_UTC=x;SYNC_DAT_COMP=n;COL_SPEC_ID=;", kMemDefaults},
        {"save result count", "SAVE_RESULT_COUNT=5;", "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SAVE_RESULT_COUNT=5;"},
        {"save result count 0 ignored", "SAVE_RESULT_COUNT=0;", kMemDefaults},
        {"file keys unread in memory", "SYNC_PERIOD_H=10;FILE_CORRUPT=STOP;SYNC_SCDIC_H=5;", kMemDefaults},
        {"JSON", "{\"COL_KEY_ID_SIZE\": 8, \"SYNC_DIR_UTC\": \"N\", \"SAVE_RESULT_COUNT\": \"7\"}",
         "COL_KEY_ID_SIZE=8;COL_SPEC_ID=N;SYNC_DIR_UTC=N;SAVE_RESULT_COUNT=7;"},
        {"JSON keys as written", "{\"col_key_id_size\": 8}", kMemDefaults},
        {"property text", "#\nCOL_KEY_ID_SIZE=8\ncol_spec_id=Y\n",
         "COL_KEY_ID_SIZE=4;COL_SPEC_ID=Y;SYNC_DIR_UTC=Y;"},
        {"empty DB_PATH is in memory", "DB_PATH=;COL_KEY_ID_SIZE=2;", "COL_KEY_ID_SIZE=2;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;"},
        {"broken JSON", "{\"DB_PATH\":", "e:182247"},
        {"duplicate property section", "#\n[a]\n[A]\n", "e:182246"},
        {"no pair", "abc", "e:182245"},
        {"quote in DB_PATH", "DB_PATH=/tmp/a'b;", "e:182270"},
        {"double quote in DB_PATH", "{\"DB_PATH\": \"/tmp/a\\\"b\"}", "e:182270"},
        {"semicolon in DB_PATH", "{\"DB_PATH\": \"/tmp/a;b\"}", "e:182270"},
        {"semicolon in property DB_PATH", "#\nDB_PATH=/tmp/x;name=y\n", "e:182270"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty record, so a code read below belongs to this open.
        eci_error_clear_all();
        sdtsdb_t *db = sdts_open_db(c.text);
        if (db == nullptr) {
            // The code has to be read before the record is cleared. If a case that should open is
            // refused, the comparison fails and prints the code.
            EXPECT_EQ("e:" + std::to_string(sd_get_err()), c.want);
            eci_error_clear_all();
            continue;
        }
        EXPECT_EQ(db_par(db), c.want);
        // Each accepted string here leaves the database in memory, including the one with an empty
        // DB_PATH, and such a database has a fixed name.
        EXPECT_STREQ(sdts_get_db_name(db), "memory");
        EXPECT_EQ(sdts_close_db(db), 0);
    }
}

// Applies a creation string and, where given, an open string to the same record, then compares the
// resulting text. This shows which keys the open rules may still change: SYNC_PERIOD_H=7 leaves a
// created 10 alone, whereas SYNC_SCDIC_H=4 takes effect.
TEST(SdtsDbPar, FileStorageKeysByRule)
{
    // In the periods case SYNC_PERIOD_L=0 leaves the default 30, and SYNC_SCDIC_H=30 is not
    // written because it equals its default. Words of FILE_CORRUPT are trimmed and matched without
    // regard to case, so " uncheck | Stop " comes back as STOP|UNCHECK. A later REMOVE joins an
    // earlier STOP rather than replacing it.
    struct Case {
        const char *what;
        const char *create; // applied with creation rules
        const char *open;   // then with open rules, when not null
        const char *want;
    } const cases[] = {
        {"defaults", "A=1;", nullptr, kFileDefaults},
        {"periods, scdic only when not 30",
         "SYNC_PERIOD_H=10;SYNC_PERIOD_L=0;SYNC_SCDIC_M=5;SYNC_SCDIC_L=1;SYNC_SCDIC_H=30;", nullptr,
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=10;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"
         "SYNC_SCDIC_M=5;"},
        {"corrupt words: unknown ones ignored", "FILE_CORRUPT=RUN|remove|CHECK;", nullptr,
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=2;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"
         "FILE_CORRUPT=REMOVE;"},
        {"corrupt words written in their order", "{\"FILE_CORRUPT\": \" uncheck | Stop \"}", nullptr,
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=2;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"
         "FILE_CORRUPT=STOP|UNCHECK;"},
        {"corrupt flags only added", "FILE_CORRUPT=STOP;", "FILE_CORRUPT=REMOVE;",
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=2;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"
         "FILE_CORRUPT=STOP|REMOVE;"},
        {"open rules leave creation keys alone",
         "SYNC_PERIOD_H=10;", "SYNC_PERIOD_H=7;COL_KEY_ID_SIZE=8;SYNC_DIR_UTC=N;SYNC_DAT_COMP=Y;COL_SPEC_ID=Y;",
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=10;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"},
        {"open rules apply scdic and save count", "A=1;", "#\nSYNC_SCDIC_H=4\nSAVE_RESULT_COUNT=9\n",
         "COL_KEY_ID_SIZE=0;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=2;SYNC_PERIOD_M=5;SYNC_PERIOD_L=30;"
         "SYNC_SCDIC_H=4;SAVE_RESULT_COUNT=9;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each case, since FILE_CORRUPT flags accumulate and would otherwise
        // carry over into the next one.
        FileRecord f;
        ASSERT_NE(f.db, nullptr);
        ASSERT_NE(f.db->sync, nullptr);
        std::string got = f.apply(c.create, 0);
        // Replaces the first result, so a case with an open string is judged by the text after
        // both steps.
        if (c.open != nullptr) got = f.apply(c.open, 1);
        EXPECT_EQ(got, c.want);
    }
}

// Covers keys that db_par does not show, by looking at the record's fields after the string is
// applied.
TEST(SdtsDbPar, ValuesOutsideTheWrittenString)
{
    // The size suffix is case sensitive: 32K gives 32 * 1024 = 32768, but 32k gives plain 32.
    // Sizes of 4G and 0 leave the default. The lag array is ordered H, M, L, so SYNC_LAG_M=9 with
    // a negative SYNC_LAG_L gives 5, 9, 5.
    struct Case {
        const char *text;
        int flag;
        std::function<bool(const sdtsdb_t *)> holds;
    } const cases[] = {
        {"SYNC_WRBSZ=32k;", 0, [](const sdtsdb_t *d) { return d->wrbsz == 32; }},
        {"SYNC_WRBSZ=32K;", 1, [](const sdtsdb_t *d) { return d->wrbsz == 32768; }},
        {"SYNC_WRBSZ=3M;", 1, [](const sdtsdb_t *d) { return d->wrbsz == 3 * 1048576; }},
        {"SYNC_WRBSZ=4G;", 0, [](const sdtsdb_t *d) { return d->wrbsz == SDTS_DEF_WRBSZ; }},
        {"SYNC_WRBSZ=0;", 0, [](const sdtsdb_t *d) { return d->wrbsz == SDTS_DEF_WRBSZ; }},
        {"DBG_TEST_1=Y;", 1, [](const sdtsdb_t *d) { return (d->flags & SDTS_DBF_DBG_TEST_1) != 0; }},
        {"SYNC_LAG_M=9;SYNC_LAG_L=-1;", 1,
         [](const sdtsdb_t *d) { return d->sync->lag[0] == 5 && d->sync->lag[1] == 9 && d->sync->lag[2] == 5; }},
        {"FILE_SYNC=no;CUR_READ_FILE=1;FILE_DEL_LIM=12;", 1,
         [](const sdtsdb_t *d) {
             return d->sync->file_sync == 0 && d->sync->cur_read_file == 1 && d->sync->file_del_lim == 12;
         }},
        {"CUR_READ_FILE=3;", 1, [](const sdtsdb_t *d) { return d->sync->cur_read_file == 3; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        FileRecord f;
        ASSERT_NE(f.db, nullptr);
        // Searching backwards from position 0 can match only at the start, so this asserts that
        // apply did not return an error string.
        EXPECT_EQ(f.apply(c.text, c.flag).rfind("e:", 0), std::string::npos);
        EXPECT_TRUE(c.holds(f.db));
    }
}

// Pins down the size rule for the caller's buffer: it must hold the text and its terminator. The
// text here has 48 characters, so 49 bytes are enough and 48 are refused.
TEST(SdtsDbPar, WriteBackNeedsRoomForTheWholeText)
{
    sdtsdb_t *db = sdts_open_db("COL_KEY_ID_SIZE=16;");
    ASSERT_NE(db, nullptr);
    std::string want = "COL_KEY_ID_SIZE=16;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;";
    char buf[64];
    // The filler makes an unwanted write visible; it is renewed before the refused call, because
    // the successful one has overwritten it.
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(sdts_get_db_par(db, buf, (int32_t)want.size() + 1), 0);
    EXPECT_EQ(std::string(buf), want);
    // One byte short: refused, and nothing written.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(sdts_get_db_par(db, buf, (int32_t)want.size()), -1);
    EXPECT_EQ(last_code(), SDTS_E_PARBUF);
    EXPECT_EQ(buf[0], '#');
    // A missing buffer is reported with the same code as a short one, even though the size given
    // would be enough.
    EXPECT_EQ(sdts_get_db_par(db, nullptr, 100), -1);
    EXPECT_EQ(last_code(), SDTS_E_PARBUF);
    EXPECT_EQ(sdts_close_db(db), 0);
}

// Checks what the information record holds for a database without storage: path and storage are
// null, there are no columns, and the sizes come from the open string, with 64K read as 65536.
TEST(SdtsDb, InMemoryDescribed)
{
    sdtsdb_t *db = sdts_open_db("SYNC_WRBSZ=64K;COL_KEY_ID_SIZE=12;");
    ASSERT_NE(db, nullptr);
    int32_t type = -1;
    EXPECT_EQ(sdts_get_dbi_type(db, &type), 0);
    EXPECT_EQ(type, 0);
    sdtsdbinfo_t *in = sdts_get_db_info(db);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->par, "");
    EXPECT_EQ(in->path, nullptr);
    EXPECT_EQ(in->storage, nullptr);
    EXPECT_EQ(in->key_size, 12);
    EXPECT_EQ(in->col_cnt, 0);
    EXPECT_EQ(in->cols, nullptr);
    EXPECT_EQ(in->wrbsz, 65536);
    EXPECT_EQ(in->c3, 3);
    EXPECT_EQ(in->c32, 32);
    // Everything of file storage is zero.
    const uint8_t *raw = (const uint8_t *)in;
    // These are byte offsets into sdtsdbinfo_t, so the test depends on its layout and must follow
    // any field that moves. The first six blocks of 12 bytes run without a gap from 28 to 99; the
    // last covers the 4 bytes from 124.
    for (size_t off : {28u, 40u, 52u, 64u, 76u, 88u, 124u}) {
        SCOPED_TRACE(off);
        size_t n = off == 124 ? 4 : 12;
        for (size_t i = 0; i < n; i++) EXPECT_EQ(raw[off + i], 0);
    }
    sdts_free_db_info(in);
    // Freeing null must be harmless.
    sdts_free_db_info(nullptr);
    // An unknown key is accepted and ignored, while text that does not parse is refused. The code
    // is then read as the saved cause, which the public form records on failure.
    EXPECT_EQ(sdts_change_db_par(db, "{\"A\": 1}"), 0);
    EXPECT_EQ(sdts_change_db_par(db, "{"), -1);
    EXPECT_EQ(sd_get_cause_err(), 182247);
    EXPECT_EQ(sdts_close_db(db), 0);
    eci_error_clear_all();
}

// Passes a record with a wrong magic, and then null, to the functions that take a database,
// expecting SDTS_E_HANDLE before anything else in the record is used.
TEST(SdtsDb, EveryHandleIsChecked)
{
    // Looks like a database record but its first word is not the magic.
    alignas(8) static uint8_t fake[sizeof(sdtsdb_t)];
    memset(fake, 0x33, sizeof fake);
    fake[0] = 0x34;
    sdtsdb_t *bad = (sdtsdb_t *)fake;
    // The other arguments are acceptable ones, so that the handle is the only reason for a call to
    // fail.
    int32_t keep[3] = {1, 1, 1}, cols[1] = {1}, type;
    sdtsrange_t range;
    char buf[256];
    struct Case {
        const char *what;
        // Returns whether the call failed, because some of the functions report failure with -1
        // and others with null.
        std::function<bool(sdtsdb_t *)> fails;
    } const cases[] = {
        {"close", [](sdtsdb_t *d) { return sdts_close_db(d) == -1; }},
        {"delete", [](sdtsdb_t *d) { return sdts_delete_db(d, 10) == -1; }},
        {"delete group", [&](sdtsdb_t *d) { return sdts_delete_group(d, keep) == -1; }},
        {"change parameters", [](sdtsdb_t *d) { return sdts_change_db_par(d, "A=1;") == -1; }},
        {"information", [](sdtsdb_t *d) { return sdts_get_db_info(d) == nullptr; }},
        {"name", [](sdtsdb_t *d) { return sdts_get_db_name(d) == nullptr; }},
        {"parameters", [&](sdtsdb_t *d) { return sdts_get_db_par(d, buf, sizeof buf) == -1; }},
        {"storage type", [&](sdtsdb_t *d) { return sdts_get_dbi_type(d, &type) == -1; }},
        {"result column", [](sdtsdb_t *d) { return sdts_check_db_srad(d, 1, 0, 0) == -1; }},
        {"range", [&](sdtsdb_t *d) { return sdts_get_range_ts(d, cols, 1, &range, 1) == -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        eci_error_clear_all();
        EXPECT_TRUE(c.fails(bad));
        EXPECT_EQ(last_code(), SDTS_E_HANDLE);
        if (strcmp(c.what, "result column") == 0) continue; // null has its own code
        EXPECT_TRUE(c.fails(nullptr));
        EXPECT_EQ(last_code(), SDTS_E_HANDLE);
    }
    EXPECT_EQ(sdts_check_db_srad(nullptr, 1, 0, 0), -1);
    EXPECT_EQ(last_code(), SDTS_E_NODICT);
    // Both arguments are null here, and the handle is the one reported, so it is checked before
    // the output pointer.
    EXPECT_EQ(sdts_get_dbi_type(nullptr, nullptr), -1);
    EXPECT_EQ(last_code(), SDTS_E_HANDLE);
}

// Checks argument limits on a valid handle, and by the code returned also the order of the checks:
// a bad argument is reported before the lack of a dictionary or of a used column.
TEST(SdtsDb, ArgumentsOfDeletionRangeAndResultColumn)
{
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    int32_t one[1] = {1}, zero3[3] = {0, 0, 0}, keep[3] = {10, 0, 0};
    sdtsrange_t r;
    // INT32_MAX minutes is about 4,083 years, which puts the cutoff before 1970: there is nothing
    // to delete, and the call succeeds even in memory, where 10 minutes fails for want of a
    // dictionary. The count of 20001 comes with a list of one element, so it must be refused
    // before the list is read. Mode 3 passes the mode check and fails only at the column.
    struct Case {
        const char *what;
        std::function<int()> call;
        int want; // the result, -1 with code
        int code;
    } const cases[] = {
        {"delete 0 minutes", [&] { return sdts_delete_db(db, 0); }, -1, SDTS_E_MINUTES},
        {"delete before the epoch", [&] { return sdts_delete_db(db, INT32_MAX); }, 0, 0},
        {"delete in memory", [&] { return sdts_delete_db(db, 10); }, -1, SDTS_E_NODICT},
        {"group in memory", [&] { return sdts_delete_group(db, zero3); }, -1, SDTS_E_HANDLE},
        {"range count 0", [&] { return sdts_get_range_ts(db, one, 0, &r, 1); }, -1, SDTS_E_RANGECNT},
        {"range count 20001", [&] { return sdts_get_range_ts(db, one, 20001, &r, 1); }, -1, SDTS_E_RANGECNT},
        {"range no list", [&] { return sdts_get_range_ts(db, nullptr, 1, &r, 1); }, -1, SDTS_E_RANGECNT},
        {"range mode 0", [&] { return sdts_get_range_ts(db, one, 1, &r, 0); }, -1, SDTS_E_RANGEMODE},
        {"range mode 4", [&] { return sdts_get_range_ts(db, one, 1, &r, 4); }, -1, SDTS_E_RANGEMODE},
        {"range no out", [&] { return sdts_get_range_ts(db, one, 1, nullptr, 1); }, -1, SDTS_E_RANGEMODE},
        {"range unused column", [&] { return sdts_get_range_ts(db, one, 1, &r, 3); }, -1, SDTS_E_COLNUM},
        {"result column in memory", [&] { return sdts_check_db_srad(db, 1, 2, 3); }, -1, SDTS_E_NODICT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for the case that succeeds, which expects the last code to be 0.
        eci_error_clear_all();
        EXPECT_EQ(c.call(), c.want);
        EXPECT_EQ(last_code(), c.code);
    }

    // With a file back end's table, keep times of 0 delete nothing and take
    // no lock; a keep time asks for the dictionary's lock.
    db->sync = sdts_sync_alloc();
    ASSERT_NE(db->sync, nullptr);
    // The same zero keep times were refused with SDTS_E_HANDLE above, when the record had no
    // synchronisation table.
    EXPECT_EQ(sdts_delete_group(db, zero3), 0);
    // One keep time that is not zero is enough to need the dictionary, which this record lacks.
    EXPECT_EQ(sdts_delete_group(db, keep), -1);
    EXPECT_EQ(last_code(), SDTS_E_NODICT);
    EXPECT_EQ(sdts_delete_group(db, nullptr), -1);
    EXPECT_EQ(last_code(), SDTS_E_MINUTES);
    EXPECT_EQ(sdts_close_db(db), 0);
}

// Opening and dropping must refuse the same paths with the same code, and a refused open must
// leave no directory behind.
TEST(SdtsDb, RefusedPathsCreateNothing)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string longname(1000, 'x');
    struct Case {
        const char *what;
        std::string name;
        int code;
    } const cases[] = {
        {"quote", "a'b", SDTS_E_DBPATH},
        {"semicolon", "a;b", SDTS_E_DBPATH},
        {"too long for the workspace strings", longname, SDTS_E_DBPATH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written as JSON because a semicolon would end the pair in the key=value; syntax and
        // never reach the path check.
        std::string json = "{\"DB_PATH\": \"" + (dir / c.name) + "\"}";
        EXPECT_EQ(sdts_open_db(json.c_str()), nullptr);
        EXPECT_EQ(last_code(), c.code);
        EXPECT_FALSE(dir.exists(c.name));
        EXPECT_EQ(sdts_drop_db(json.c_str()), -1);
        EXPECT_EQ(last_code(), c.code);
    }
    // A directory that is not a database is neither opened nor dropped.
    ASSERT_TRUE(dir.mkdir("plain"));
    // Makes the directory one with contents to lose; the file must still be there after the
    // refused open and the refused drop.
    ASSERT_TRUE(dir.put("plain/keep"));
    std::string plain = "DB_PATH=" + (dir / "plain") + "/;";
    EXPECT_EQ(sdts_open_db(plain.c_str()), nullptr);
    EXPECT_EQ(last_code(), SDTS_E_NOTDBDIR);
    EXPECT_EQ(sdts_drop_db(plain.c_str()), -1);
    EXPECT_EQ(last_code(), SDTS_E_NOTDBDIR);
    EXPECT_TRUE(dir.exists("plain/keep"));
}

// Tests the scratch text at its exact limit, then the path check that is meant to keep callers
// below that limit.
TEST(SdtsDb, WorkspaceStringsFitOrAreNotWritten)
{
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sdts_db_fmt_wks(db, "path='%s';name=%s;FILE_SFX_DAT=%s;", "/d", "system", ".dic"), 0);
    EXPECT_STREQ(db->scratch, "path='/d';name=system;FILE_SFX_DAT=.dic;");
    // One character too many for the scratch text: refused, the old text kept.
    std::string fill(SDTS_DB_SCRATCH - sizeof("path='';"), 'p');
    // The fixed part of the text has 8 characters and sizeof adds the terminator, so fill brings
    // the result to exactly SDTS_DB_SCRATCH bytes. One more character must be refused.
    EXPECT_EQ(sdts_db_fmt_wks(db, "path='%s';", fill.c_str()), 0);
    EXPECT_EQ(sdts_db_fmt_wks(db, "path='%s';", (fill + "p").c_str()), -1);
    EXPECT_EQ(last_code(), SDTS_E_DBPATH);
    EXPECT_EQ(std::string(db->scratch), "path='" + fill + "';");
    EXPECT_EQ(sdts_close_db(db), 0);

    // The path check keeps every workspace string of a database within it.
    std::string longest(SDTS_DB_SCRATCH - sizeof("path='';name=persist;FILE_SFX_DAT=.dic;"), '/');
    // The allowance is measured with "persist", which is one character longer than "system", and
    // takes 40 bytes with the terminator. The longest path accepted is therefore SDTS_DB_SCRATCH -
    // 40 characters, and one more is refused. A longer workspace name or suffix would need this
    // limit to change.
    EXPECT_EQ(sdts_db_check_path(longest.c_str()), 0);
    EXPECT_EQ(sdts_db_check_path((longest + "x").c_str()), -1);
    EXPECT_EQ(last_code(), SDTS_E_DBPATH);
}

// Shows that an open with DB_PATH makes the last directory of the path, but not missing parents.
TEST(SdtsDb, CreateMakesTheDirectory)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string text = "DB_PATH=" + (dir / "db1") + "/;SYNC_PERIOD_H=10;";
    sdtsdb_t *db = sdts_open_db(text.c_str());
    EXPECT_TRUE(dir.exists("db1"));
    // The open may succeed or fail here; only the directory is asserted, and a handle is closed if
    // there is one.
    if (db != nullptr) {
        EXPECT_EQ(sdts_close_db(db), 0);
    }
    // Drops any error left by the first open before the second is examined.
    eci_error_clear_all();

    // Below a directory that does not exist nothing is made.
    text = "DB_PATH=" + (dir / "no/such") + ";";
    EXPECT_EQ(sdts_open_db(text.c_str()), nullptr);
    EXPECT_EQ(last_code(), 115);
    EXPECT_FALSE(dir.exists("no"));
}

// A drop that finds nothing to remove succeeds, whether the path is absent, missing on disk or not
// a directory. Only a missing or unreadable parameter string is an error.
TEST(SdtsDb, DropArguments)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string missing = "DB_PATH=" + (dir / "none") + ";";
    std::string file = "DB_PATH=" + (dir / "f") + ";";
    ASSERT_TRUE(dir.put("f"));
    // The table keeps pointers into the strings missing and file, which therefore have to outlive
    // the loop.
    struct Case {
        const char *what;
        const char *text;
        int want;
        int code;
    } const cases[] = {
        {"null", nullptr, -1, SDTS_E_NOPAR},
        {"empty", "", -1, SDTS_E_NOPAR},
        {"broken JSON fails with the reader's error", "{\"DB_PATH\": ", -1, 182247},
        {"no pair", "abc", -1, 182245},
        {"no DB_PATH", "COL_KEY_ID_SIZE=4;", 0, 0},
        {"empty DB_PATH", "DB_PATH=;", 0, 0},
        {"path that does not exist", missing.c_str(), 0, 0},
        {"path that is a file", file.c_str(), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        eci_error_clear_all();
        EXPECT_EQ(sdts_drop_db(c.text), c.want);
        EXPECT_EQ(last_code(), c.code);
    }
    // The drop reported success for this path, but it must not have deleted the file.
    EXPECT_TRUE(dir.exists("f"));
}

// Takes a stored database through creation, reopening and dropping, to show which settings come
// from disk and which from the current open string.
TEST(SdtsDb, StoredCreateCloseReopen)
{
    // Declared before the scratch directory and so destroyed after it, since locals go in reverse
    // order.
    EngineStarted engine;
    ASSERT_TRUE(engine.ok()) << sd_get_err_msg();
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Created with creation keys, reopened with other values for them: the
    // stored ones stay, the open-rule keys follow the open string.
    std::string create = "DB_PATH=" + (dir / "db1") + "/;SYNC_PERIOD_H=10;COL_KEY_ID_SIZE=8;SYNC_LAG_H=3;";
    sdtsdb_t *db = sdts_open_db(create.c_str());
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    EXPECT_STREQ(sdts_get_db_name(db), "db1");
    EXPECT_TRUE(dir.exists("db1/system.dic"));
    // SYNC_LAG_H is not part of the written text, so its value is checked through the information
    // record below.
    EXPECT_EQ(db_par(db), "COL_KEY_ID_SIZE=8;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=10;SYNC_PERIOD_M=5;"
                          "SYNC_PERIOD_L=30;");
    sdtsdbinfo_t *in = sdts_get_db_info(db);
    ASSERT_NE(in, nullptr);
    // The path is reported without the trailing slash that the open string had.
    EXPECT_EQ(std::string(in->path), dir / "db1");
    EXPECT_STREQ(in->storage, "file");
    EXPECT_EQ(in->sync_lag[0], 3);
    EXPECT_EQ(in->file_storage[2], 1);
    EXPECT_EQ(in->next_sid, 1);
    sdts_free_db_info(in);
    int32_t type = 0;
    EXPECT_EQ(sdts_get_dbi_type(db, &type), 0);
    // A file-backed database has type 1, where the in-memory one above has 0.
    EXPECT_EQ(type, 1);
    EXPECT_EQ(sdts_close_db(db), 0);

    std::string reopen = "DB_PATH=" + (dir / "db1") + ";SYNC_PERIOD_H=7;COL_KEY_ID_SIZE=2;";
    db = sdts_open_db(reopen.c_str());
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    // The 7 and the 2 of the reopening string are ignored in favour of the stored 10 and 8.
    EXPECT_EQ(db_par(db), "COL_KEY_ID_SIZE=8;COL_SPEC_ID=N;SYNC_DIR_UTC=Y;SYNC_PERIOD_H=10;SYNC_PERIOD_M=5;"
                          "SYNC_PERIOD_L=30;");
    in = sdts_get_db_info(db);
    ASSERT_NE(in, nullptr);
    // The lag of 3 was not kept: this open string does not name SYNC_LAG_H, so the default 5
    // applies again.
    EXPECT_EQ(in->sync_lag[0], 5);
    sdts_free_db_info(in);
    EXPECT_EQ(sdts_close_db(db), 0);

    // A period that does not divide 60 is created on disk and refused at
    // every open.
    std::string seven = "DB_PATH=" + (dir / "db7") + ";SYNC_PERIOD_H=7;";
    EXPECT_EQ(sdts_open_db(seven.c_str()), nullptr);
    EXPECT_EQ(last_code(), SDTS_E_PERIOD);
    // The failed open leaves its files in place, so the next attempt meets an existing database
    // and fails with the same code.
    EXPECT_TRUE(dir.exists("db7/system.dic"));
    EXPECT_EQ(sdts_open_db(seven.c_str()), nullptr);
    EXPECT_EQ(last_code(), SDTS_E_PERIOD);

    std::string drop = "DB_PATH=" + (dir / "db1") + ";";
    EXPECT_EQ(sdts_drop_db(drop.c_str()), 0);
    // Unlike the drops of paths that hold no database, this one removes the directory itself.
    EXPECT_FALSE(dir.exists("db1"));
}

} // namespace
