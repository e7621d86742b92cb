// Columns of in-memory databases: every kind from its parameter string
// (normalised text and refusals), keys (text, fixed bytes, integer ids),
// temporary columns, meta pairs, batch creation that fails half-way,
// activation, parameter changes, the information record and drop; the
// quoting of values pasted into parameter strings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_mem.h"
#include "error_test_util.h"
#include "memdrv_probe.h"
#include "sdts_col.h"
#include "sdts_col_int.h"
#include "sdts_ins.h"

namespace {

// An in-memory database opened with par; closed with the fixture.
struct MemDb {
    sdtsdb_t *db;
    explicit MemDb(const char *par = nullptr) : db(sdts_open_db(par)) {}
    ~MemDb()
    {
        if (db != nullptr) {
            // Tracked columns of an in-memory database have nowhere to be
            // written: its closing synchronisation says so (82012).
            bool tracked = db->tracked > 0;
            EXPECT_EQ(sdts_close_db(db), tracked ? -1 : 0);
            if (tracked) {
                EXPECT_EQ(sd_get_err(), 82012);
            }
        }
    }
    // The normalised string of a column, its creation time replaced by "T".
    std::string par(int32_t cid) const
    {
        char buf[SDTS_DB_TEXT_USED];
        if (sdts_get_col_par(db, cid, buf, sizeof buf) != 0) return "e:" + std::to_string(last_code());
        return std::regex_replace(std::string(buf), std::regex("IID_CT=[0-9]+;"), "IID_CT=T;");
    }
    std::string create(const char *name, const char *text)
    {
        int c = sdts_create_col(db, name, text);
        return c < 0 ? "e:" + std::to_string(sd_get_err()) : par(c);
    }
};

TEST(SdtsCol, KindsFromParameterStrings)
{
    struct Case {
        const char *text;
        const char *want; // normalised string, or "e:<code>"
    } cases[] = {
        {"COL_TYPE=H;DATA_TYPE=double[4];SMPL_RATE=10;SAVE_COUNT=100",
         "COL_ID=c;IID_CT=T;COL_TYPE=H;COL_ACT=A;DATA_SIZE=32;COL_CID=1;SAVE_COUNT=100;DATA_TYPE=double[4];"
         "SMPL_RATE=10;"},
        {"COL_TYPE=H;DATA_TYPE=double[4];DATA_SIZE=16;SMPL_RATE=10;SAVE_COUNT=100", "e:182109"},
        {"COL_TYPE=H;DATA_SIZE=8;SAVE_COUNT=100", "e:182102"},
        {"COL_TYPE=H;DATA_SIZE=257;SMPL_RATE=1;SAVE_COUNT=100", "e:182103"},
        {"col_type=m;data_type_db=int32;save_count=10;mm_count=0;wr_data=y;save_group=2;use_idx=y;META_a=1",
         "COL_ID=c;IID_CT=T;COL_TYPE=M;COL_ACT=A;DATA_SIZE=4;COL_CID=1;SAVE_COUNT=10;WR_DATA=Y;"
         "DATA_TYPE_DB=int32;MM_COUNT=20;SAVE_GROUP=2;META_a=1;USE_IDX=Y;"},
        {"COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=2.5;SAVE_COUNT=200;COMP_UNIT=100;COL_ACT=I",
         "COL_ID=c;IID_CT=T;COL_TYPE=M;COL_ACT=I;DATA_SIZE=4;COL_CID=1;SAVE_COUNT=200;DATA_TYPE=int32;"
         "MM_COUNT=20;SMPL_RATE=2.5;COMP_UNIT=100;"},
        {"COL_TYPE=M;DATA_TYPE=int32;SAVE_COUNT=150;COMP_UNIT=100", "e:182253"},
        {"COL_TYPE=M;DATA_TYPE=int32;SAVE_COUNT=100;COMP_UNIT=100", "e:182253"}, // one block
        {"COL_TYPE=M;DATA_TYPE=int32;SAVE_COUNT=2000;COMP_UNIT=99", "e:182253"},
        // Block descriptor fields are 16 bits: 1000 x 100 elements does not fit.
        {"COL_TYPE=M;DATA_TYPE=int32[100];SAVE_COUNT=2000;COMP_UNIT=1000", "e:182253"},
        {"COL_TYPE=M;DATA_TYPE=int16;SAVE_COUNT=150;COMP_UNIT=100",
         "COL_ID=c;IID_CT=T;COL_TYPE=M;COL_ACT=A;DATA_SIZE=2;COL_CID=1;SAVE_COUNT=150;DATA_TYPE=int16;"
         "MM_COUNT=20;"},
        {"COL_TYPE=M;DATA_SIZE=2049;SAVE_COUNT=10", "e:182103"},
        {"COL_TYPE=L;DATA_SIZE=12;SAVE_COUNT=5",
         "COL_ID=c;IID_CT=T;COL_TYPE=L;COL_ACT=A;DATA_SIZE=12;COL_CID=1;SAVE_COUNT=5;"},
        {"COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=5;LV_MAX=65537",
         "COL_ID=c;IID_CT=T;COL_TYPE=L;COL_ACT=A;DATA_SIZE=0;COL_CID=1;SAVE_COUNT=5;DATA_TYPE=string;"
         "LV_MAX=256;"},
        {"COL_TYPE=L;DATA_TYPE=string;SAVE_COUNT=5;LV_MAX=1000",
         "COL_ID=c;IID_CT=T;COL_TYPE=L;COL_ACT=A;DATA_SIZE=0;COL_CID=1;SAVE_COUNT=5;DATA_TYPE=string;"
         "LV_MAX=1000;"},
        {"COL_TYPE=L;DATA_SIZE=65536;SAVE_COUNT=5", "e:182103"},
        {"COL_TYPE=L;DATA_TYPE_IN=int32[2];DATA_TYPE_DB=double[3];SAVE_COUNT=5", "e:182110"},
        {"COL_TYPE=X;DATA_SIZE=4;SAVE_COUNT=5", "e:182101"},
        {"DATA_SIZE=4;SAVE_COUNT=5", "e:182101"},
        {"COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=1", "e:182105"},
        {"COL_TYPE=L;DATA_TYPE=nosuch;SAVE_COUNT=5", "e:182108"},
        {"just text", "e:182105"},
        // Ring sizes beyond 32 bits are refused rather than wrapped.
        {"COL_TYPE=L;DATA_SIZE=65535;SAVE_COUNT=1000000", "e:182105"},
        {"COL_TYPE=H;DATA_SIZE=256;SMPL_RATE=1;SAVE_COUNT=2147483647", "e:182105"},
        {"COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=4294967298", "e:182105"},
        {"COL_TYPE=M;DATA_SIZE=4;SAVE_COUNT=10;MM_COUNT=300000000", "e:182105"},
    };
    for (const Case &c : cases) {
        MemDb m;
        ASSERT_NE(m.db, nullptr);
        EXPECT_EQ(m.create("c", c.text), c.want) << c.text;
    }
}

TEST(SdtsCol, ArgumentsAndNames)
{
    MemDb m;
    const char *par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5";
    EXPECT_EQ(sdts_create_col(nullptr, "a", par), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    EXPECT_EQ(sdts_create_col(m.db, nullptr, par), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NONAME);
    EXPECT_EQ(sdts_create_col(m.db, "a", ""), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOTEXT);
    // The name is written back as COL_ID, so it may not end an item.
    EXPECT_EQ(m.create("a;b", par), "e:182027");
    EXPECT_EQ(m.create(std::string(256, 'n').c_str(), par), "e:182027");
    // A name that needs quotes and holds every quote character could not
    // be written back.
    EXPECT_EQ(m.create(" a'\"}", par), "e:" + std::to_string(SDTS_E_UNQUOTABLE));
    EXPECT_EQ(sdts_create_col(m.db, std::string(255, 'n').c_str(), par), 1);
    EXPECT_EQ(sdts_create_col(m.db, "a", par), 2);
    EXPECT_EQ(m.create("a", par), "e:182004");
    EXPECT_EQ(sdts_get_col(m.db, "a"), 2);
    EXPECT_EQ(sdts_get_col(m.db, "A"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOCOL);
    int32_t cid = 0;
    EXPECT_EQ(sdts_is_exists_col(m.db, "a", &cid), 1);
    EXPECT_EQ(cid, 2);
    EXPECT_EQ(sdts_is_exists_col(m.db, "zz", &cid), 0);
    EXPECT_EQ(sdts_is_exists_cid(m.db, 2), 1);
    EXPECT_EQ(sdts_is_exists_cid(m.db, 3), 0);
    char small[10];
    // Names that need quotes come back whole from the written string.
    EXPECT_EQ(m.create(" q'x", par).substr(0, 14), "COL_ID=\" q'x\";");
    EXPECT_EQ(sdts_get_col_par(m.db, 2, small, 10), -1);
    EXPECT_EQ(last_code(), SDTS_E_PARBUF);
    EXPECT_EQ(sdts_get_col_par(m.db, 99, small, 10), -1);
    EXPECT_EQ(last_code(), SDTS_E_COLNUM);
}

TEST(SdtsCol, BinaryAndIntegerKeys)
{
    MemDb bin("COL_KEY_ID_SIZE=3");
    EXPECT_EQ(bin.create("\x01\xab", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5").substr(0, 14), "COL_ID=01ab00;");
    EXPECT_EQ(sdts_get_col(bin.db, "\x01\xab"), 1);
    // A loaded column reads its key back from the hexadecimal text.
    EXPECT_EQ(sdts_open_col_int(bin.db, 9, "COL_ID=0A0B0C;IID_CT=5;COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;COL_SID=3"), 9);
    EXPECT_EQ(sdts_get_col(bin.db, "\x0a\x0b\x0c"), 9);
    EXPECT_EQ(sdts_get_col_sid(bin.db, "\x0a\x0b\x0c"), 3);
    EXPECT_EQ(sdts_open_col_int(bin.db, 9, "COL_ID=0d;COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5"), -1);
    EXPECT_EQ(last_code(), SDTS_E_COLINUSE);

    // An integer key is the four bytes of an int32_t, not a decimal text:
    // it is the column number and comes back as COL_ID in decimal.
    MemDb numbered("COL_SPEC_ID=Y");
    const char *par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5";
    auto key = [](int32_t k) { return std::string((const char *)&k, sizeof k); };
    const struct {
        int32_t key;
        std::string want;
    } cases[] = {
        {7, "COL_ID=7;"},
        {300, "COL_ID=300;"},
        {0x37, "COL_ID=55;"},  // the bytes of "7": a text is not read as decimal
        {7, "e:182212"},
        {0, "e:182213"},
        {-5, "e:182213"},
        {2147483647, "e:182213"},  // the array cannot grow past 32 bits of slots
    };
    for (const auto &c : cases) {
        std::string k = key(c.key);
        EXPECT_EQ(numbered.create(k.c_str(), par).substr(0, c.want.size()), c.want) << c.key;
    }
    int32_t seven = 7, missing = 8;
    EXPECT_EQ(sdts_get_col(numbered.db, (const char *)&seven), 7);
    EXPECT_EQ(sdts_get_col(numbered.db, (const char *)&missing), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOCOL);
    int32_t found = 0;
    EXPECT_EQ(sdts_is_exists_col(numbered.db, (const char *)&seven, &found), 1);
    EXPECT_EQ(found, 7);
    // A loaded column reads its decimal COL_ID back as the same key.
    EXPECT_EQ(sdts_open_col_int(numbered.db, 12, "COL_ID=12;IID_CT=5;COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5"), 12);
    int32_t twelve = 12;
    EXPECT_EQ(sdts_get_col(numbered.db, (const char *)&twelve), 12);
    EXPECT_EQ(sdts_drop_col(numbered.db, (const char *)&seven), 0);
    EXPECT_EQ(sdts_get_col(numbered.db, (const char *)&seven), -1);
}

TEST(SdtsCol, TemporaryColumnsAreInvisible)
{
    MemDb m;
    const char *par = "COL_TYPE=L;SAVE_COUNT=5;LV_MAX=34816;TMP_COL=y";
    EXPECT_EQ(sdts_create_col(m.db, "__srad__", par), 1);
    EXPECT_EQ(sdts_get_col(m.db, "__srad__"), -1);
    EXPECT_EQ(sdts_is_exists_col(m.db, "__srad__", nullptr), 0);
    // The visible column of the same name takes the next slot.
    EXPECT_EQ(sdts_create_col(m.db, "__srad__", "COL_TYPE=L;DATA_SIZE=1;SAVE_COUNT=5"), 2);
    sdtscolinfo_t in;
    ASSERT_EQ(sdts_get_col_simp_info(m.db, 1, &in), 0);
    EXPECT_EQ(in.ctype, SDTS_CT_LV);
}

TEST(SdtsCol, MetaPairs)
{
    MemDb m;
    // Ten pairs, one key given again in another case: nine kept, the value
    // replaced in place; an empty value removes nothing new.
    std::string par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;";
    for (int i = 0; i < 9; i++) par += "META_k" + std::to_string(i) + "=v" + std::to_string(i) + ";";
    par += "meta_K3=again;META_none=;";
    int c = sdts_create_col(m.db, "a", par.c_str());
    ASSERT_EQ(c, 1);
    sdtscolinfo_t *in = sdts_get_col_info(m.db, c);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->metacnt, 9);
    EXPECT_STREQ(in->meta[3].key, "META_k3");
    EXPECT_STREQ(in->meta[3].value, "again");
    EXPECT_STREQ(in->meta[8].key, "META_k8");
    sdts_free_col_info(in);

    std::string many = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;";
    for (int i = 0; i < 40; i++) many += "META_" + std::to_string(i) + "=x;";
    ASSERT_EQ(sdts_create_col(m.db, "b", many.c_str()), 2);
    in = sdts_get_col_info(m.db, 2);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->metacnt, SDTS_COL_META_MAX);
    EXPECT_STREQ(in->meta[31].key, "META_31");
    sdts_free_col_info(in);

    // A value that came quoted is written back quoted.
    ASSERT_EQ(sdts_create_col(m.db, "q", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;META_q={a'b\"c;};"), 3);
    EXPECT_EQ(m.par(3), "COL_ID=q;IID_CT=T;COL_TYPE=L;COL_ACT=A;DATA_SIZE=4;COL_CID=3;SAVE_COUNT=5;"
                        "META_q={a'b\"c;};");
}

TEST(SdtsCol, BatchFailureLeavesNothing)
{
    MemDb m;
    ASSERT_EQ(sdts_create_col(m.db, "old", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5"), 1);
    sdtscolbat_t bad[] = {
        {"a", "COL_TYPE=M;DATA_SIZE=4;SAVE_COUNT=5;WR_DATA=Y", 0},
        {"b", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5", 0},
        {"old", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5", 0},
        {"d", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5", 0},
    };
    EXPECT_EQ(sdts_create_col_bat(m.db, bad, 4), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_KEYEXISTS);
    EXPECT_EQ(m.db->col_cnt, 1);
    EXPECT_EQ(m.db->col_max, 1);
    EXPECT_EQ(m.db->tracked, 0);
    EXPECT_EQ(sdts_is_exists_col(m.db, "a", nullptr), 0);
    EXPECT_EQ(sdts_is_exists_cid(m.db, 2), 0);
    EXPECT_EQ(bad[0].cid, -1);

    // Entries are checked before anything is made.
    sdtscolbat_t empty[] = {{"x", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5", 0}, {"y", "", 0}};
    EXPECT_EQ(sdts_create_col_bat(m.db, empty, 2), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOTEXT);
    EXPECT_EQ(sdts_is_exists_col(m.db, "x", nullptr), 0);
    EXPECT_EQ(sdts_create_col_bat(m.db, empty, 0), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_BATCHCNT);

    sdtscolbat_t good[] = {{"a", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5", 0},
                           {"b", "COL_TYPE=H;DATA_SIZE=4;SMPL_RATE=1;SAVE_COUNT=5", 0}};
    EXPECT_EQ(sdts_create_col_bat(m.db, good, 2), 0);
    EXPECT_EQ(good[0].cid, 2);
    EXPECT_EQ(good[1].cid, 3);
}

TEST(SdtsCol, InformationOfEachKind)
{
    MemDb m;
    int h = sdts_create_col(m.db, "h", "COL_TYPE=H;DATA_TYPE=double[4];SMPL_RATE=4;SAVE_COUNT=10");
    int mm = sdts_create_col(m.db, "m", "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=2;SAVE_COUNT=300;COMP_UNIT=100;"
                                         "MM_COUNT=5;WR_DATA=Y;SAVE_GROUP=1");
    int lf = sdts_create_col(m.db, "lf", "COL_TYPE=L;DATA_TYPE_IN=int16[2];DATA_TYPE_DB=int32[2];SAVE_COUNT=4");
    int lv = sdts_create_col(m.db, "lv", "COL_TYPE=L;DATA_TYPE=binary;SAVE_COUNT=4;COL_ACT=I");
    ASSERT_TRUE(h > 0 && mm > 0 && lf > 0 && lv > 0);

    // H: times from the clock; 25 samples at 4 per second in a ring of 10.
    sdtscol_t *hc = sdts_get_icol(m.db, h);
    hc->rate->start = 1000000000;
    hc->icnt = 25;
    sdtscolinfo_t in;
    ASSERT_EQ(sdts_get_col_simp_info(m.db, h, &in), 0);
    EXPECT_EQ(in.ctype, SDTS_CT_H);
    EXPECT_EQ(in.dsz, 32);
    EXPECT_EQ(in.rsz, 32);
    EXPECT_STREQ(in.dtype, "double[4]");
    EXPECT_STREQ(in.dtype_db, "");
    EXPECT_EQ(in.mscnt, 10u);
    EXPECT_EQ(in.msst, 1000000000ull + 15ull * 250000000ull);
    EXPECT_EQ(in.mset, 1000000000ull + 24ull * 250000000ull);
    EXPECT_EQ(in.hmsmpl, 4.0);
    EXPECT_EQ(in.colpar, nullptr);

    // M: the history with its first entry from SMPL_RATE; blocks of 100.
    sdtscolinfo_t *mi = sdts_get_col_info(m.db, mm);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->rsz, 8);
    EXPECT_EQ(mi->cunit, 100);
    EXPECT_EQ(mi->mmmax, 5);
    EXPECT_EQ(mi->mmucnt, 1);
    EXPECT_EQ(mi->hmsmpl, 2.0);
    ASSERT_NE(mi->mminfo, nullptr);
    EXPECT_EQ(mi->mminfo[0].rate, 2.0);
    EXPECT_EQ(mi->wrda, 1);
    EXPECT_EQ(mi->savegrp, 1);
    EXPECT_EQ(sdts_get_icol(m.db, mm)->ring_bytes, 3 * 16);
    EXPECT_EQ(m.db->tracked, 1);
    ASSERT_NE(mi->colpar, nullptr);
    sdts_free_col_info(mi);

    // The newest entry gives the times: 7 recorded, 3 overwritten, 2 per
    // second from 10 s.
    sdtsmment_t *e = sdts_get_icol(m.db, mm)->mm->entries[0];
    e->start = 10000000000ull;
    e->recorded = 7;
    e->overwritten = 3;
    mi = sdts_get_col_info(m.db, mm);
    ASSERT_NE(mi, nullptr);
    EXPECT_EQ(mi->micnt, 7u);
    EXPECT_EQ(mi->mscnt, 4u);
    EXPECT_EQ(mi->msst, 11500000000ull);
    EXPECT_EQ(mi->mset, 13000000000ull);
    EXPECT_EQ(mi->mminfo[0].et, 13000000000ull);
    EXPECT_EQ(mi->mminfo[0].mcnt, 4u);
    sdts_free_col_info(mi);

    // L fixed: timestamps at the start of the records; 6 samples in 4.
    sdtscol_t *lc = sdts_get_icol(m.db, lf);
    EXPECT_EQ(lc->in_size, 4);
    EXPECT_EQ(lc->stg_cap, 8);
    for (uint64_t i = 0; i < 4; i++) {
        uint64_t ts = 100 + i;
        memcpy(lc->ring + i * (uint64_t)lc->rec_size, &ts, sizeof ts);
    }
    lc->icnt = 6;
    ASSERT_EQ(sdts_get_col_simp_info(m.db, lf, &in), 0);
    EXPECT_EQ(in.rsz, 16);
    EXPECT_EQ(in.mscnt, 4u);
    EXPECT_EQ(in.msst, 102u);
    EXPECT_EQ(in.mset, 101u);
    EXPECT_STREQ(in.dtype_in, "int16[2]");
    EXPECT_STREQ(in.dtype_db, "int32[2]");

    // Deactivated: the samples are gone, the count stays.
    ASSERT_EQ(sdts_activate_col(m.db, "lf", 0), 0);
    ASSERT_EQ(sdts_get_col_simp_info(m.db, lf, &in), 0);
    EXPECT_EQ(in.act, 0);
    EXPECT_EQ(in.icnt, 6u);
    EXPECT_EQ(in.mscnt, 0u);
    EXPECT_EQ(in.msst, 0u);

    // L variable, created inactive; activation makes its ring and lock.
    sdtscol_t *vc = sdts_get_icol(m.db, lv);
    EXPECT_EQ(vc->ring, nullptr);
    ASSERT_EQ(sdts_activate_col(m.db, "lv", 1), 0);
    EXPECT_NE(vc->ring, nullptr);
    EXPECT_NE(vc->lock, nullptr);
    EXPECT_EQ(vc->ring_bytes, 4 * 24);
    EXPECT_EQ(sdts_activate_col(m.db, "lv", 1), 0);

    EXPECT_EQ(sdts_get_col_simp_info(m.db, 77, &in), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_COLNUM);
}

TEST(SdtsCol, DropAndSlots)
{
    MemDb m;
    const char *par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;WR_DATA=Y";
    ASSERT_EQ(sdts_create_col(m.db, "a", par), 1);
    ASSERT_EQ(sdts_create_col(m.db, "b", par), 2);
    EXPECT_EQ(m.db->tracked, 2);
    EXPECT_EQ(sdts_drop_col(m.db, "a"), 0);
    EXPECT_EQ(m.db->tracked, 1);
    EXPECT_EQ(sdts_drop_col(m.db, "a"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOCOL);
    EXPECT_EQ(sdts_create_col(m.db, "c", par), 1);
    EXPECT_EQ(m.db->col_cnt, 2);
    sdtsdbinfo_t *di = sdts_get_db_info(m.db);
    ASSERT_NE(di, nullptr);
    ASSERT_EQ(di->col_cnt, 2);
    EXPECT_EQ(di->cols[1]->cid, 2);
    EXPECT_STREQ((const char *)di->cols[1]->column, "b");
    sdts_free_db_info(di);
    sdtscol_t **all = nullptr;
    EXPECT_EQ(sdts_get_col_all_int(m.db, &all), 2);
    EXPECT_EQ(all[0]->cid, 1);
    eci_g_memdrv.mem_free(all);
}

TEST(SdtsCol, ParameterChanges)
{
    MemDb m;
    ASSERT_EQ(sdts_create_col(m.db, "h", "COL_TYPE=H;DATA_SIZE=8;SMPL_RATE=1;SAVE_COUNT=10;META_a=1;META_b=2"), 1);
    ASSERT_EQ(sdts_create_col(m.db, "v", "COL_TYPE=L;SAVE_COUNT=10;LV_MAX=500"), 2);
    EXPECT_EQ(sdts_change_col(m.db, "h", "SAVE_COUNT=20"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_MEMDB);

    // Changes need a stored database; the record's path stands in for one.
    char path[] = "/nonexistent";
    m.db->path = path;
    sdtscol_t *h = sdts_get_icol(m.db, 1);
    uint8_t *ring = h->ring;
    h->icnt = 3;
    EXPECT_EQ(sdts_change_col(m.db, "h", "SAVE_COUNT=20;META_a=;META_c=3"), 0);
    EXPECT_NE(h->ring, nullptr);
    (void)ring;
    EXPECT_EQ(h->save_count, 20);
    EXPECT_EQ(h->ring_bytes, 160);
    EXPECT_EQ(m.par(1), "COL_ID=h;IID_CT=T;COL_TYPE=H;COL_ACT=A;DATA_SIZE=8;COL_CID=1;SAVE_COUNT=20;"
                        "SMPL_RATE=1;META_b=2;META_c=3;");
    // Nothing to change: LV_MAX downwards, SAVE_COUNT the same.
    sdtscol_t *v = sdts_get_icol(m.db, 2);
    EXPECT_EQ(sdts_change_col(m.db, "v", "LV_MAX=300;SAVE_COUNT=10"), 0);
    EXPECT_EQ(v->lv_max, 500);
    EXPECT_EQ(sdts_change_col(m.db, "v", "LV_MAX=600"), 0);
    EXPECT_EQ(v->lv_max, 600);
    // A ring beyond 32 bits is refused and the column keeps its samples.
    uint8_t *kept = h->ring;
    EXPECT_EQ(sdts_change_col(m.db, "h", "SAVE_COUNT=300000000"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_SAVECOUNT);
    EXPECT_EQ(h->ring, kept);
    EXPECT_EQ(h->save_count, 20);

    // M: MM_COUNT and WR_DATA change the history room and the tracking;
    // without SMPL_RATE the history stays empty.
    ASSERT_EQ(sdts_create_col(m.db, "m", "COL_TYPE=M;DATA_SIZE=4;SAVE_COUNT=10"), 3);
    sdtscol_t *mc = sdts_get_icol(m.db, 3);
    EXPECT_EQ(mc->mm->count, 20);
    EXPECT_EQ(mc->mm->used, 0);
    EXPECT_EQ(sdts_change_col(m.db, "m", "MM_COUNT=3;WR_DATA=Y"), 0);
    EXPECT_EQ(mc->mm->count, 3);
    EXPECT_EQ(m.db->tracked, 1);
    EXPECT_EQ(m.par(3), "COL_ID=m;IID_CT=T;COL_TYPE=M;COL_ACT=A;DATA_SIZE=4;COL_CID=3;SAVE_COUNT=10;WR_DATA=Y;"
                        "MM_COUNT=3;");
    // An inactive column stays inactive and leaves the count alone.
    ASSERT_EQ(sdts_activate_col(m.db, "m", 0), 0);
    EXPECT_EQ(m.db->tracked, 0);
    EXPECT_EQ(sdts_change_col(m.db, "m", "WR_DATA=N;SAVE_COUNT=12"), 0);
    EXPECT_EQ(mc->ring, nullptr);
    EXPECT_EQ(m.db->tracked, 0);
    EXPECT_EQ(mc->ring_bytes, 48);
    // Refusals: an unknown name, MM_COUNT on another kind changes nothing.
    EXPECT_EQ(sdts_change_col(m.db, "nosuch", "SAVE_COUNT=12"), -1);
    EXPECT_EQ(sd_get_err(), SDTS_E_NOCOL);
    EXPECT_EQ(sdts_change_col(m.db, "h", "MM_COUNT=12"), 0);
    m.db->path = nullptr;
}

TEST(SdtsCol, QuoteValue)
{
    struct Case {
        const char *in;
        const char *out; // null: refused
    } cases[] = {
        {"plain", "plain"}, {"", ""},           {"a;b", "'a;b'"},      {"it's;", "\"it's;\""},
        {"'x", "\"'x\""},    {"{x", "'{x'"},     {" lead", "' lead'"}, {"a'\";", "{a'\";}"},
        {"a'\"}", "a'\"}"},  {"a'\"};", nullptr}, {"a'\"{;", nullptr},
    };
    for (const Case &c : cases) {
        char buf[64];
        int n = sdts_quote_value(c.in, buf, sizeof buf);
        if (c.out == nullptr) {
            EXPECT_EQ(n, -1) << c.in;
            EXPECT_EQ(last_code(), SDTS_E_UNQUOTABLE);
            continue;
        }
        ASSERT_EQ(n, (int)strlen(c.out)) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    char small[4];
    EXPECT_EQ(sdts_quote_value("a;b", small, sizeof small), -1);
    EXPECT_EQ(last_code(), SDTS_E_PARBUF);
}

} // namespace

namespace {

// What a lookup by name must give: the lowest visible column holding the
// key, found by walking every slot.
int32_t walk_lookup(const sdtsdb_t *db, const std::string &key)
{
    for (int32_t i = 1; db->cols != nullptr && i <= db->col_max; i++) {
        const sdtscol_t *c = db->cols[i];
        if (c == nullptr || (c->state & SDTS_CS_TMP) != 0) continue;
        size_t n = db->key_size > 0 ? (size_t)db->key_size : strlen((const char *)c->key) + 1;
        if (n == key.size() && memcmp(c->key, key.data(), n) == 0) return i;
    }
    return 0;
}

} // namespace

// The key index gives what a walk of the slots gives, through creation,
// drops that free low slots, temporary columns, keys held twice (loaded
// records take their number without a key comparison) and growth past
// the first table sizes.
TEST(SdtsCol, LookupsByNameFollowCreatesAndDrops)
{
    const char *par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5";
    for (const char *dbpar : {(const char *)nullptr, "COL_KEY_ID_SIZE=8"}) {
        MemDb m(dbpar);
        const bool fixed = dbpar != nullptr;
        auto key = [&](const std::string &name) {
            return fixed ? (name + std::string(8, '\0')).substr(0, 8) : name + '\0';
        };
        auto name = [](int i) { return "k" + std::to_string(i); };
        for (int i = 0; i < 700; i++) ASSERT_EQ(sdts_create_col(m.db, name(i).c_str(), par), i + 1) << i;
        for (int i = 0; i < 700; i += 3) ASSERT_EQ(sdts_drop_col(m.db, name(i).c_str()), 0) << i;
        // New names fill the freed slots from the lowest.
        for (int i = 700; i < 800; i++) ASSERT_EQ(sdts_create_col(m.db, name(i).c_str(), par), 3 * (i - 700) + 1) << i;
        ASSERT_GT(sdts_create_col(m.db, "tmp", "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5;TMP_COL=Y"), 0);
        // The same key again under a loaded record's number: the lower
        // number is found until it is dropped.
        std::string k5 = fixed ? "6b35000000000000" : "k5";
        const int32_t dup = m.db->col_cap + 3;
        std::string loaded = "COL_ID=" + k5 + ";COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=5";
        ASSERT_EQ(sdts_open_col_int(m.db, dup, loaded.c_str()), dup);
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < 810; i++) {
                int32_t want = walk_lookup(m.db, key(name(i)));
                int32_t found = -2;
                EXPECT_EQ(sdts_is_exists_col(m.db, name(i).c_str(), &found), want != 0 ? 1 : 0) << name(i);
                EXPECT_EQ(sdts_get_col(m.db, name(i).c_str()), want != 0 ? want : -1) << name(i);
                if (want != 0) {
                    EXPECT_EQ(found, want) << name(i);
                }
            }
            EXPECT_EQ(sdts_get_col(m.db, "tmp"), -1);
            EXPECT_EQ(sdts_create_col(m.db, "k5", par), -1);
            EXPECT_EQ(sd_get_err(), SDTS_E_KEYEXISTS);
            ASSERT_EQ(sdts_drop_col(m.db, "k5"), 0);
        }
        // Both holders dropped: the name takes the first free slot again.
        EXPECT_EQ(sdts_get_col(m.db, "k5"), -1);
        int32_t again = sdts_create_col(m.db, "k5", par);
        EXPECT_EQ(again, walk_lookup(m.db, key("k5")));
        for (int32_t i = 1; i < again; i++) EXPECT_NE(m.db->cols[i], nullptr) << i;
    }
}

// The key index keeps its own copy of the keys: dropping and making columns
// again and again does not let that copy grow (removed keys are left out when
// it is packed anew), and a creation whose index room cannot be had fails
// alone, every name still found.
TEST(SdtsCol, KeyIndexCopiesStayBoundedAndFailCleanly)
{
    const char *par = "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=2";
    MemDb m(nullptr);
    auto name = [](int i) { return std::string(200, 'a' + i % 26) + std::to_string(i); };
    for (int i = 0; i < 50; i++) ASSERT_EQ(sdts_create_col(m.db, name(i).c_str(), par), i + 1);
    {
        MemdrvProbe probe;
        for (int round = 0; round < 4000; round++) {
            const int i = round % 50;
            ASSERT_EQ(sdts_drop_col(m.db, name(i).c_str()), 0) << round;
            ASSERT_EQ(sdts_create_col(m.db, name(i).c_str(), par), i + 1) << round;
        }
        // 4000 keys of 204 bytes would be 800 KB; the 10 KB of live ones
        // take an area of 32 KB.
        EXPECT_LE(probe.largest(), 32u * 1024) << probe.largest();
    }
    for (int i = 0; i < 50; i++) EXPECT_EQ(sdts_get_col(m.db, name(i).c_str()), i + 1) << i;

    // Enough new columns to need a larger index, each creation failing at
    // each of its allocations in turn before it is made for good.
    for (int i = 50; i < 200; i++) {
        for (int k = 1;; k++) {
            MemdrvProbe probe;
            probe.fail_call(k);
            int32_t got = sdts_create_col(m.db, name(i).c_str(), par);
            if (got > 0) {
                ASSERT_EQ(got, i + 1);
                break;
            }
            ASSERT_EQ(sdts_get_col(m.db, name(i).c_str()), -1) << i << " failing call " << k;
            ASSERT_LT(k, 100);
        }
    }
    for (int i = 0; i < 200; i++) EXPECT_EQ(sdts_get_col(m.db, name(i).c_str()), i + 1) << i;
}

// Every column array a growth replaced stays for lock-free readers until
// the close, which frees them all: 1000 columns replace two arrays.
TEST(SdtsCol, ArraysReplacedByGrowthAreFreedAtClose)
{
    MemdrvProbe probe;
    sdtsdb_t *db = sdts_open_db(nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(sdts_create_col(db, ("c" + std::to_string(i)).c_str(), "COL_TYPE=L;DATA_SIZE=4;SAVE_COUNT=2"), i + 1);
    ASSERT_GE(db->col_cap, 1000);
    ASSERT_EQ(sdts_close_db(db), 0);
    EXPECT_EQ(probe.live(), 0u);
}

// A ring fills over its first lap: creating its column leaves its pages
// untouched, even where the heap holds a freed block of the size it could
// hand out again only after clearing it page by page.
TEST(SdtsCol, RingsAreNotTouchedAtCreation)
{
    eci_mem_keep_freed(); // the heap's thresholds under engine start
    const size_t big = 12u << 20;
    void *freed = malloc(big);
    ASSERT_NE(freed, nullptr);
    memset(freed, 1, big);
    free(freed);

    MemDb m;
    int cid = sdts_create_col(m.db, "h", "COL_TYPE=H;DATA_TYPE=double;SMPL_RATE=1000;SAVE_COUNT=1048576");
    ASSERT_GT(cid, 0) << sd_get_err();
    const sdtscol_t *c = sdts_get_icol(m.db, cid);
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t from = ((uintptr_t)c->ring + page - 1) & ~(page - 1);
    const uintptr_t to = ((uintptr_t)c->ring + (uintptr_t)c->ring_bytes) & ~(page - 1);
    std::vector<unsigned char> in((to - from) / page);
    ASSERT_EQ(mincore((void *)from, to - from, in.data()), 0);
    size_t resident = 0;
    for (unsigned char b : in) resident += b & 1;
    EXPECT_LT(resident, in.size() / 100) << "of " << in.size() << " pages";

    // Written, it holds what was written.
    std::vector<double> v(1000, 2.5);
    ASSERT_EQ(sdts_insert(m.db, cid, 1700000000000000000ull, v.data(), 1000), 1000);
    double back;
    memcpy(&back, c->ring + 999 * 8, 8);
    EXPECT_EQ(back, 2.5);
}
