// The operators' dumps: a column's definition and bookkeeping, the windows
// of all columns, and a data file, each compared with its whole text; a
// buffer too small for the column dump, and data files whose SIDs name no
// column or whose entries claim more samples than their data holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_test_util.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_dbg.h"
#include "sdts_ins.h"
#include "sdts_stored_db.h"
#include "sdts_sync.h"
#include "sdts_test_util.h"
#include "sdts_win.h"

namespace {

using namespace stored_db;

// Runs the column dump into a local buffer and hands it back as a string. EXPECT_EQ is used
// because gtest's ASSERT forms return without a value, which does not compile in a function that
// returns a string.
std::string col_dump(sdtsdb_t *db, int32_t cid)
{
    char buf[4096];
    EXPECT_EQ(sdts_dbg_col_info(db, cid, buf, sizeof buf), 0) << sd_get_err_msg();
    return buf;
}

// Tests of this group open and close their own database instead of using the fixture's db_, so
// each starts with column number 1.
class DbgTest : public stored_db::Test {};

TEST_F(DbgTest, ColumnDumpsByKind)
{
    sdtsdb_t *db = sdts_open_db("COL_KEY_ID_SIZE=16;");
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    // The cases share one database and the wanted texts hold the column number, so their order
    // matters. In the texts bsz is mcnt times rsz (100 * 8 = 800, 10 * 4 = 40, 4 * 24 = 96), and
    // itd is 1e9 divided by the rate: 1e+08 at 10, 5e+08 at 2.
    struct Case {
        const char *par;
        const char *want;
    } cases[] = {
        {"COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100",
         "*** Column cid:[1] ***\nctype:1\ndsz:8\nmcnt:100\ncid:1\nrsz:8\nicnt:0\nbsz:800\nwopt:0\n"
         "dtype[0](double)t:8 s:8 i:8 a:1 e:1\ndtype[1](double)t:8 s:8 i:8 a:1 e:2\n"
         "dtype[2](double)t:8 s:8 i:8 a:1 e:2\nsmpl:10\nitd:1e+08\nst:0\nmicnt:0\nmdcnt:0\nmspos:0\n"},
        {"COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=2;SAVE_COUNT=10;MM_COUNT=3;META_a=1;META_b=two",
         "*** Column cid:[2] ***\nctype:11\ndsz:4\nmcnt:10\ncid:2\nrsz:4\nicnt:0\nbsz:40\nwopt:0\n"
         "dtype[0](int32)t:3 s:4 i:4 a:1 e:1\ndtype[1](int32)t:3 s:4 i:4 a:1 e:2\n"
         "dtype[2](int32)t:3 s:4 i:4 a:1 e:2\nmmmax:3\nmmspos:0\nmmucnt:1\n  -- [0] --\n  smpl:2\n"
         "  itd:5e+08\n  st:0\n  micnt:0\n  mdcnt:0\n  mspos:0\nmeta count:2\nmeta[0] META_a:1\nmeta[1] META_b:two\n"},
        {"COL_TYPE=L;DATA_TYPE=string;LV_MAX=1000;SAVE_COUNT=4",
         "*** Column cid:[3] ***\nctype:102\ndsz:0\nmcnt:4\ncid:3\nrsz:24\nicnt:0\nbsz:96\nwopt:0\n"
         "dtype[0](string)t:9 s:0 i:0 a:1 e:1\ndtype[1](string)t:9 s:0 i:0 a:1 e:2\n"
         "dtype[2](string)t:9 s:0 i:0 a:1 e:2\nlvmax:1000\n"},
    };
    // Holds the number of the column made last; the next name is built from it, giving c1, c2, c3.
    int32_t cid = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.par);
        cid = sdts_create_col(db, ("c" + std::to_string(cid + 1)).c_str(), c.par);
        ASSERT_GT(cid, 0) << sd_get_err_msg();
        EXPECT_EQ(col_dump(db, cid), c.want);
    }
    sdts_close_db(db);
}

TEST_F(DbgTest, ColumnDumpErrorsAndACutBuffer)
{
    sdtsdb_t *db = sdts_open_db("COL_KEY_ID_SIZE=16;");
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    int32_t h = sdts_create_col(db, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=10;SAVE_COUNT=100");
    ASSERT_GT(h, 0);
    char buf[64];
    // Each case spoils one argument of a call that would otherwise succeed. A null database, null
    // buffer or zero size is a handle error; number 0 and numbers past the only column are column
    // errors.
    struct Case {
        sdtsdb_t *db;
        int32_t cid;
        char *buf;
        int32_t size;
        int err;
    } cases[] = {
        {nullptr, h, buf, 64, SDTS_E_HANDLE}, {db, h, nullptr, 64, SDTS_E_HANDLE},
        {db, h, buf, 0, SDTS_E_HANDLE},       {db, 0, buf, 64, SDTS_E_COLNUM},
        {db, h + 1, buf, 64, SDTS_E_COLNUM},  {db, 100000, buf, 64, SDTS_E_COLNUM},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sdts_dbg_col_info(c.db, c.cid, c.buf, c.size), -1);
        EXPECT_EQ(eci_error_code(), c.err);
        // Cleared so that a case which records no error cannot pass on the code left by the one
        // before.
        eci_error_clear_all();
    }
    // 40 bytes: three whole lines, then the fourth cut to what is left
    // (its line end and terminator take the last of the space).
    char small[40];
    // Filled with a non-zero byte, so the terminator found below must have been written by the
    // dump.
    memset(small, 'x', sizeof small);
    // A text that does not fit is cut, and the call still reports success.
    ASSERT_EQ(sdts_dbg_col_info(db, h, small, sizeof small), 0);
    // The three whole lines take 23 + 8 + 6 = 37 bytes; two characters of the fourth and the
    // terminator make 40.
    EXPECT_EQ(std::string(small), std::string("*** Column cid:[1] ***\nctype:1\ndsz:8\nmc"));
    sdts_close_db(db);
}

// Window callback that does nothing. These tests only define windows and insert no samples, so
// just its address matters.
int quiet(int, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *, int32_t, const void *)
{
    return 0;
}

TEST_F(DbgTest, WindowDumpOfAllColumns)
{
    sdtsdb_t *db = sdts_open_db("COL_KEY_ID_SIZE=16;");
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    int32_t a = sdts_create_col(db, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10");
    int32_t b = sdts_create_col(db, "b", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10");
    ASSERT_GT(b, 0);
    ASSERT_EQ(sdts_set_win(db, b, "w", SDTS_WIN_COUNT, "WIN_COUNT=2", quiet, nullptr), 0) << sd_get_err_msg();
    char buf[1024];
    // The dump returns a pointer to the end of its text, so the length is end - buf.
    char *end = sdts_dbg_win_info(db, "title", buf, sizeof buf);
    std::string got(buf, (size_t)(end - buf));
    // A column without windows is still listed, with dcnt:0. The title line appears because the
    // title is not empty; the next test passes an empty and a null one and gets no such line.
    EXPECT_EQ(got, "   [title]\n     cid:" + std::to_string(a) + " dcnt:0\n     cid:" + std::to_string(b) +
                       " dcnt:1\n         count:'w'(200000005) ->[CWAG][CNCF]\n");
    // Nothing when there is no buffer to write into.
    EXPECT_EQ(sdts_dbg_win_info(db, "", nullptr, 10), nullptr);
    sdts_close_db(db);
}

TEST_F(DbgTest, TimerWindowsAfterTheColumnsInTheWindowDump)
{
    // Wall-clock windows appear with their column and once more, in the
    // order they were defined, after the columns.
    sdtsdb_t *db = sdts_open_db("COL_KEY_ID_SIZE=16;");
    ASSERT_NE(db, nullptr) << sd_get_err_msg();
    int32_t a = sdts_create_col(db, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10");
    int32_t b = sdts_create_col(db, "b", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=10");
    ASSERT_GT(b, 0) << sd_get_err_msg();
    // The timer on the second column is defined first, so that definition order (t2, t60) and
    // column order (t60, t2) differ and the timer part shows which one it follows.
    ASSERT_EQ(sdts_set_win(db, b, "t2", SDTS_WIN_RTIME, "WIN_TIME=2", quiet, nullptr), 0) << sd_get_err_msg();
    ASSERT_EQ(sdts_set_win(db, a, "t60", SDTS_WIN_RTIME, "WIN_TIME=60;WIN_STAT=basic", quiet, nullptr), 0)
        << sd_get_err_msg();
    // Defined after t60 yet expected before it under column a: only the timer part keeps
    // definition order.
    ASSERT_EQ(sdts_set_win(db, a, "c", SDTS_WIN_COUNT, "WIN_COUNT=2", quiet, nullptr), 0) << sd_get_err_msg();
    char buf[1024];
    char *end = sdts_dbg_win_info(db, "", buf, sizeof buf);
    // Copied out because buf is written again further down, while got stays the reference for the
    // cut dump.
    const std::string got(buf, (size_t)(end - buf));
    EXPECT_EQ(got, "     cid:" + std::to_string(a) +
                       " dcnt:2\n"
                       "         count:'c'(200000005) ->[CWAG][CNCF]\n"
                       "         rtime:'t60'(400000005) ->[RTWAG][RTNCF]\n"
                       "     cid:" + std::to_string(b) +
                       " dcnt:1\n"
                       "         rtime:'t2'(400000005) ->[RTWAG][RTNCF]\n"
                       "   ---  real time window  ---\n"
                       "         rtime:'t2'(400000005) ->[RTWAG][RTNCF]\n"
                       "         rtime:'t60'(400000005) ->[RTWAG][RTNCF]\n");
    // A buffer that ends inside the timer part: what fits, terminated.
    const size_t cut = got.find("   ---  real time window  ---") + 40;
    // Makes sure the buffer really is too small. The heading takes 30 bytes with its line end and
    // the next line is indented by nine, so the 39 characters that fit from the heading on end
    // just before "rtime", and byte 40 is the terminator.
    ASSERT_LT(cut, got.size());
    std::vector<char> small(cut, 'x');
    end = sdts_dbg_win_info(db, nullptr, small.data(), (int32_t)small.size());
    // For a cut text the returned end is the terminator's place, cut - 1, not the end of the
    // buffer.
    EXPECT_EQ(std::string(small.data(), (size_t)(end - small.data())), got.substr(0, cut - 1));
    EXPECT_EQ(small[cut - 1], '\0');
    // A timer window taken away leaves the part; the last one, the part.
    ASSERT_EQ(sdts_unset_win(db, b, "t2"), 0) << sd_get_err_msg();
    end = sdts_dbg_win_info(db, nullptr, buf, sizeof buf);
    std::string after(buf, (size_t)(end - buf));
    // Comparing from the heading to the end of the text also shows that nothing follows t60.
    EXPECT_EQ(after.substr(after.find("   ---")), "   ---  real time window  ---\n"
                                                  "         rtime:'t60'(400000005) ->[RTWAG][RTNCF]\n");
    // No window name is given here: column a loses its windows, and with t60 the last timer goes.
    ASSERT_EQ(sdts_drop_win(db, a), 0) << sd_get_err_msg();
    end = sdts_dbg_win_info(db, nullptr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, (size_t)(end - buf)).find("real time window"), std::string::npos);
    sdts_close_db(db);
}

class DbgFileTest : public stored_db::Test {
protected:
    // What sdts_dbg_read prints, and its result.
    std::string dump(char kind, int64_t time, int group, int *rc)
    {
        // sdts_dbg_read prints to standard output, so the capture must start before the call and
        // be fetched after it. The result goes out through rc because the return value is the
        // text.
        testing::internal::CaptureStdout();
        *rc = sdts_dbg_read(db_, kind, time, group);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(DbgFileTest, DataFileDumpAndUnknownSids)
{
    ASSERT_NE(open(), nullptr) << sd_get_err_msg();
    int32_t h = sdts_create_col(db_, "h", "COL_TYPE=H;DATA_TYPE=int16;SMPL_RATE=1;SAVE_COUNT=100;WR_DATA=Y");
    int32_t l = sdts_create_col(db_, "l", "COL_TYPE=L;DATA_TYPE=string;LV_MAX=16;SAVE_COUNT=100;WR_DATA=Y");
    ASSERT_GT(l, 0) << sd_get_err_msg();
    int16_t v[2] = {-7, 300};
    ASSERT_EQ(sdts_insert(db_, h, T0 * kNs, v, 2), 2) << sd_get_err_msg();
    // A single string sample: the 3 is its length in bytes and the result 1 the number of samples,
    // whereas the call above passes and returns a count. The 5 ns offset makes its time
    // recognisable in the dump.
    ASSERT_EQ(sdts_insert(db_, l, T0 * kNs + 5, "abc", 3), 1) << sd_get_err_msg();
    // The dump reads data files, so the samples have to be written out first.
    ASSERT_EQ(sdts_sync_db(db_, 0, nullptr), 0) << sd_get_err_msg();

    char path[SDTS_DATF_PATH];
    // The dump's first line names the file, so the wanted text needs the path the database builds
    // for this interval.
    ASSERT_EQ(sdts_create_datf_path(db_, T0, 0, 0, path, sizeof path, nullptr), 0);
    int rc = 0;
    std::string got = dump('h', (int64_t)T0, 0, &rc);
    EXPECT_EQ(rc, 1);
    sdtscol_t *hc = sdts_get_icol(db_, h);
    // The dsz of 4 is two int16 samples of 2 bytes each, and dcnt:[2] counts them.
    EXPECT_EQ(got, std::string("  ***  data file [") + path + "] ***\ndpcnt:[1]\nsz   :[116]\n"
                   "  ---  data file header ---\nmagic:[SDT]\nival:[2]\nstype:[0]\nts:[1699999980]\n"
                   "dscnt:[1]\ntsz:[116]\n--- dpart [1] ---\n--- data set ---\ndmagic:[DSH]\ndicnt:[1]\n"
                   "dsz:[4]\ntsz:[84]\ncsz:[0]\n--- data header ---\n  - data info[0] -\n  cid :[1]\n"
                   "  ct  :[1]\n  pos :[0]\n  dsz :[4]\n  dcnt:[2]\n  smpl:[1]\n  ts  :[" +
                   std::to_string(T0 * kNs) + "]\n  nc  :[1]\n     000000:[-7]\n     000001:[300]\n");

    got = dump('L', (int64_t)T0, 0, &rc);
    EXPECT_EQ(rc, 1);
    // A sample of this column prints as its own time, its length and its value.
    EXPECT_NE(got.find("     000000:[" + std::to_string(T0 * kNs + 5) + "][3][abc]\n"), std::string::npos) << got;

    // Columns whose SIDs the file does not name: every value "unknown sid".
    hc->sid += 1000;
    // Only the column in memory was changed; the file keeps the SID it was written with, so the
    // lookup fails while the entry's count still gives one line for each of the two samples.
    got = dump('H', (int64_t)T0, 0, &rc);
    EXPECT_NE(got.find("     000000:unknown sid\n     000001:unknown sid\n"), std::string::npos) << got;
    // Put back so that the dumps below and the closing of the database see the real SID.
    hc->sid -= 1000;

    // No file at that time: 0 and nothing printed.
    got = dump('M', (int64_t)T0, 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, "");
    got = dump('H', (int64_t)T0 + 3600, 0, &rc);
    EXPECT_EQ(rc, 0);

    // The helper passes db_ on, so a null handle is tried by swapping the member; it is restored
    // at the end for the fixture. A missing handle gives -1 with an error, unlike the 0 for a
    // missing file.
    sdtsdb_t *keep = db_;
    db_ = nullptr;
    EXPECT_EQ(dump('H', (int64_t)T0, 0, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    db_ = keep;
}

// A file whose entry claims more samples than its data holds: the dump
// stops at the data's end (read under the sanitizers, this is the fault).
TEST(DbgPrint, EntryWalkBoundedByItsLength)
{
    // The file is built by hand from local variables, so it must not be given to
    // sdts_destroy_datf.
    sdtscent_t ent;
    memset(&ent, 0, sizeof ent);
    ent.id = 5;
    ent.type = SDTS_CT_LV;
    ent.count = 1000;
    ent.len = 13;
    // The first 8 bytes are the record's time, zero here, and the length starts at byte 8. It
    // claims 200 bytes when only 4 more follow.
    uint8_t data[13] = {0};
    data[8] = 200; // a record length far beyond the data
    sdtsdpart_t part;
    memset(&part, 0, sizeof part);
    part.hdr.n = 1;
    part.ents = &ent;
    part.data = data;
    part.len = sizeof data;
    sdtsdatf_t f;
    memset(&f, 0, sizeof f);
    f.nparts = 1;
    f.parts = &part;
    char *text = nullptr;
    size_t len = 0;
    // The stream allocates the text itself; text and len are valid only after a flush or fclose,
    // and the caller frees the buffer.
    FILE *o = open_memstream(&text, &len);
    ASSERT_NE(o, nullptr);
    // Without a database there is no column to match the entry's id, hence "unknown sid" in place
    // of a value.
    sdts_dbg_print_datf(nullptr, &f, "p", o);
    fclose(o);
    std::string got(text, len);
    free(text);
    EXPECT_NE(got.find("     000000:[0][200]unknown sid\n"), std::string::npos) << got;
    // The first record's time and length are printed, then the walk ends although count says 1000:
    // no second record number may appear.
    EXPECT_EQ(got.find("000001"), std::string::npos) << got;
}

} // namespace
