// The data directory tree: walks over the minute directories, listings of
// a range as tables (files made by the test -> entries in order, read both
// ways), names that are not ours, the cancel check point, the edges of the
// tree, deletion by age on the fixed clock of DBG_TEST_1, per save group
// with the deletion limit and with files that cannot be removed, and the
// removal of a whole database.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "drv_test_util.h"
#include "eci_error.h"
#include "eci_io.h"
#include "error_test_util.h"
#include "scratch_dir.h"
#include "sdts_db.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"
#include "sdts_dir.h"
#include "sdts_test_util.h"
#include "time_test_util.h"

namespace {

using Names = std::vector<std::string>;

const uint8_t kAll[SDTS_FLST_SEL] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

/* Seconds of a UTC calendar time. */
int64_t utc(int y, int mo, int d, int h, int mi, int s = 0)
{
    ecictime_t t = Ctime(y, mo, d, h, mi, s);
    int64_t out = -1;
    eci_sys_gmt_to_etime(&out, &t);
    return out;
}

uint64_t ns(int64_t s) { return (uint64_t)s * 1000000000ull; }

/* Makes every missing directory of rel below root (rel ending in "/"
 * makes a directory, anything else an empty file). */
void make(const std::string &root, const std::string &rel)
{
    std::string path = root;
    size_t from = 0;
    for (size_t at; (at = rel.find('/', from)) != std::string::npos; from = at + 1) {
        path = root + "/" + rel.substr(0, at);
        mkdir(path.c_str(), 0755);
    }
    if (from < rel.size()) {
        FILE *fp = fopen((root + "/" + rel).c_str(), "wb");
        ASSERT_NE(fp, nullptr) << rel;
        fclose(fp);
    }
}

bool exists(const std::string &root, const std::string &rel)
{
    struct stat st;
    return stat((root + "/" + rel).c_str(), &st) == 0;
}

/* The paths of a list relative to root, in list order. */
Names rel_names(const sdtsflst_t *lst, const std::string &root)
{
    Names out;
    for (int32_t i = 0; lst != nullptr && i < lst->cnt; i++) out.push_back(lst->items[i].path + root.size() + 1);
    return out;
}

// A tree of data files around the turn of 2020, with everything a walk
// must step over: names of the wrong width or range, foreign files, a
// directory named like a data file, an index file, a file being written.
const char *const kTree[] = {
    "2019/12/31/23/59/20191231235940_20_H.sdt",
    "2020/01/01/00/00/20200101000000_20_H.sdt",
    "2020/01/01/00/00/20200101000020_20_H.sdt",
    "2020/01/01/00/00/20200101000040_20_H.sdt",
    "2020/01/01/00/00/20200101000000_05_M.sda",
    "2020/01/01/00/00/20200101000030_30_L.sdb",
    "2020/01/01/00/00/20200101000050_05_M.sda.wdt",
    "2020/01/01/00/01/20200101000100_20_H.sdt",
    "2020/01/01/01/00/20200101010000_20_H.sdt",
    "2020/01/01/00/20200101000000_60_I.sdt",
    // Not ours.
    "2020/abc/01/00/00/20200101000000_20_H.sdt",
    "2020/13/01/00/00/20200101000000_20_H.sdt",
    "2020/1/01/00/00/20200101000000_20_H.sdt",
    "2020/01/32/00/00/20200101000000_20_H.sdt",
    "20x0/01/01/00/00/20200101000000_20_H.sdt",
    "1969/12/31/23/59/19691231235900_20_H.sdt",
    "2020/01/01/00/00/2020010100000x_20_H.sdt",
    "2020/01/01/00/00/20200101000010_20_X.sdt",
    "2020/01/01/00/00/20200101000010_20_H.sdc",
    "2020/01/01/00/00/20200101000010_00_H.sdt",
    "2020/01/01/00/00/20200101000010_20_H.sdt.tmp",
    "2020/01/01/00/00/20200101000000_60_I.sdt",
    "2020/01/01/00/00/notes.txt",
    "2020/01/01/00/00/20200101000015_20_H.sdt/",
    "2020/01/01/00/77/20200101007700_20_H.sdt",
};

class DirTree : public ScratchTest<> {
protected:
    void SetUp() override
    {
        ScratchTest<>::SetUp();
        for (const char *rel : kTree) ASSERT_NO_FATAL_FAILURE(make(root(), rel));
    }
    const std::string &root() const { return dir_.path(); }

    /* The listing's result and its entries. */
    int list(int mode, uint64_t from, uint64_t to, const uint8_t *sel, Names *out, int desc = 0,
             sdtsflst_t **keep = nullptr)
    {
        sdtsflst_t *lst = nullptr;
        int r = sdts_get_db_file_lst(0, root().c_str(), 0, desc, 1, mode, from, to, sel, nullptr, nullptr, &lst);
        *out = rel_names(lst, root());
        if (keep != nullptr) *keep = lst;
        else sdts_free_db_file_lst(lst);
        return r;
    }
};

TEST_F(DirTree, ListingsOfRanges)
{
    const std::string m0 = "2020/01/01/00/00/";
    const Names minute0 = {m0 + "20200101000000_05_M.sda", m0 + "20200101000000_20_H.sdt",
                           m0 + "20200101000020_20_H.sdt", m0 + "20200101000030_30_L.sdb",
                           m0 + "20200101000040_20_H.sdt"};
    const std::string y19 = "2019/12/31/23/59/20191231235940_20_H.sdt";
    const std::string m1 = "2020/01/01/00/01/20200101000100_20_H.sdt";
    const std::string h1 = "2020/01/01/01/00/20200101010000_20_H.sdt";
    auto cat = [](Names a, const Names &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const uint8_t m_group1[SDTS_FLST_SEL] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    const uint8_t h_only[SDTS_FLST_SEL] = {1, 1, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        int mode;
        uint64_t from, to;
        const uint8_t *sel;
        int want;
        Names names;
    } const cases[] = {
        {"everything, across a year, an hour and a minute", SDTS_LST_CURSOR, 0, 0, kAll, 1,
         cat(cat({y19}, minute0), {m1, h1})},
        // The start's minute keeps files whose last second reaches the start:
        // 00..19 ends before :30, 20..39 does not.
        {"from 00:00:30", SDTS_LST_CURSOR, ns(utc(2020, 1, 1, 0, 0, 30)), 0, kAll, 1,
         {m0 + "20200101000020_20_H.sdt", m0 + "20200101000030_30_L.sdb", m0 + "20200101000040_20_H.sdt", m1, h1}},
        {"the end's minute keeps files that begin by the end", SDTS_LST_CURSOR, ns(utc(2020, 1, 1, 0, 0)),
         ns(utc(2020, 1, 1, 0, 0, 25)), kAll, 1,
         {m0 + "20200101000000_05_M.sda", m0 + "20200101000000_20_H.sdt", m0 + "20200101000020_20_H.sdt"}},
        {"a range inside one file", SDTS_LST_CURSOR, ns(utc(2019, 12, 31, 23, 59, 50)),
         ns(utc(2019, 12, 31, 23, 59, 55)), kAll, 1, {y19}},
        {"an end between minute directories", SDTS_LST_CURSOR, ns(utc(2020, 1, 1, 0, 1)),
         ns(utc(2020, 1, 1, 0, 30)), kAll, 1, {m1}},
        // Deletion ranges end a second before their end and take files cut
        // short by a crash as well.
        {"deletion up to 00:01", SDTS_LST_DELETE, 0, ns(utc(2020, 1, 1, 0, 1)), kAll, 1,
         cat(cat({y19}, minute0), {m0 + "20200101000050_05_M.sda.wdt"})},
        {"everything for removal", SDTS_LST_ALL, 0, 0, kAll, 1,
         cat(cat(cat({y19}, minute0), {m0 + "20200101000050_05_M.sda.wdt"}), {m1, h1})},
        {"one kind and save group", SDTS_LST_CURSOR, 0, 0, m_group1, 1, {m0 + "20200101000000_05_M.sda"}},
        {"save group 0 of every kind", SDTS_LST_CURSOR, 0, 0, h_only, 1,
         {y19, m0 + "20200101000000_20_H.sdt", m0 + "20200101000020_20_H.sdt", m0 + "20200101000040_20_H.sdt",
          m1, h1}},
        {"an end before the first minute", SDTS_LST_CURSOR, ns(utc(2019, 1, 1, 0, 0)), ns(utc(2019, 6, 1, 0, 0)),
         kAll, 1, {}},
        {"a start after the newest minute", SDTS_LST_CURSOR, ns(utc(2020, 1, 1, 1, 1)), 0, kAll, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Names got;
        EXPECT_EQ(list(c.mode, c.from, c.to, c.sel, &got), c.want) << eci_error_last_msg();
        EXPECT_EQ(got, c.names);
    }
}

TEST_F(DirTree, ReadersTakeTheirSelectionInTheListsDirection)
{
    for (int desc = 0; desc < 2; desc++) {
        SCOPED_TRACE(desc ? "descending" : "ascending");
        Names all;
        sdtsflst_t *lst = nullptr;
        ASSERT_EQ(list(SDTS_LST_CURSOR, 0, 0, kAll, &all, desc, &lst), 1);
        // The list itself stays in time order; only its readers turn.
        EXPECT_EQ(all.front(), "2019/12/31/23/59/20191231235940_20_H.sdt");
        Names h;
        for (sdtsflitem_t *it; (it = sdts_get_next_db_flinfo(lst, 0, 0)) != nullptr;) {
            EXPECT_EQ(it->kind, 0);
            EXPECT_EQ(it->group, 0);
            h.push_back(it->path + root().size() + 1);
        }
        Names want = {"2019/12/31/23/59/20191231235940_20_H.sdt", "2020/01/01/00/00/20200101000000_20_H.sdt",
                      "2020/01/01/00/00/20200101000020_20_H.sdt", "2020/01/01/00/00/20200101000040_20_H.sdt",
                      "2020/01/01/00/01/20200101000100_20_H.sdt", "2020/01/01/01/00/20200101010000_20_H.sdt"};
        if (desc) want = Names(want.rbegin(), want.rend());
        EXPECT_EQ(h, want);
        // Each selection reads on its own; the others are untouched.
        sdtsflitem_t *l = sdts_get_next_db_flinfo(lst, 2, 2);
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(l->path + root().size() + 1, "2020/01/01/00/00/20200101000030_30_L.sdb");
        EXPECT_EQ(sdts_get_next_db_flinfo(lst, 2, 2), nullptr);
        EXPECT_EQ(sdts_get_next_db_flinfo(lst, 1, 2), nullptr);
        EXPECT_EQ(sdts_get_next_db_flinfo(lst, 3, 0), nullptr);
        sdts_free_db_file_lst(lst);
    }
}

TEST_F(DirTree, WalkSearchesAndSteps)
{
    struct Case {
        const char *what;
        ecictime_t target;
        int desc;
        int want;
        Names minutes; // every minute the walk then stands on
    } const cases[] = {
        {"forwards from a gap", Ctime(2020, 1, 1, 0, 2), 0, 1, {"2020/01/01/01/00"}},
        {"forwards from the start", Ctime(1970, 1, 1, 0, 0), 0, 1,
         {"2019/12/31/23/59", "2020/01/01/00/00", "2020/01/01/00/01", "2020/01/01/01/00"}},
        {"backwards from a gap", Ctime(2020, 1, 1, 0, 30), 1, 1,
         {"2020/01/01/00/01", "2020/01/01/00/00", "2019/12/31/23/59"}},
        {"backwards from a minute itself", Ctime(2020, 1, 1, 0, 0), 1, 1,
         {"2020/01/01/00/00", "2019/12/31/23/59"}},
        {"forwards past the newest", Ctime(2021, 1, 1, 0, 0), 0, 0, {}},
        {"backwards before the oldest", Ctime(2019, 12, 31, 23, 58), 1, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sdtsdirs_t *w = nullptr;
        ASSERT_EQ(open_dirs_search(0, root().c_str(), 0, &c.target, c.desc, &w), c.want);
        Names got;
        for (int r = c.want; r == 1; r = next_dirs(w)) got.push_back(w->path + root().size() + 1);
        EXPECT_EQ(got, c.minutes);
        close_dirs(w);
    }
    // A walk that stands nowhere cannot move on.
    sdtsdirs_t none = {};
    EXPECT_EQ(next_dirs(&none), -1);
    EXPECT_EQ(last_code(), SDTS_E_DIRWALK);
}

TEST(SdtsDirNames, LevelComponentsAndKeys)
{
    struct Case {
        const char *name;
        int level;
        int32_t want;
    } const cases[] = {
        {"1970", 1, 1970}, {"9999", 1, 9999}, {"1969", 1, -1}, {"20x0", 1, -1}, {"202", 1, -1},
        {"01", 2, 1},      {"12", 2, 12},     {"13", 2, -1},   {"00", 2, -1},   {"1", 2, -1},
        {"abc", 2, -1},    {"31", 3, 31},     {"32", 3, -1},   {"00", 4, 0},    {"23", 4, 23},
        {"24", 4, -1},     {"59", 5, 59},     {"60", 5, -1},   {"-1", 5, -1},   {"05", 6, -1},
        {"", 2, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(c.level));
        EXPECT_EQ(check_dirname(c.name, c.level), c.want);
    }
    EXPECT_EQ(check_dirname(nullptr, 1), -1);
    const ecictime_t t = {2020, 3, 4, 5, 6, 7, 0, 0};
    const int64_t keys[] = {202000000000, 202003000000, 202003040000, 202003040500, 202003040506};
    for (int level = 1; level <= 5; level++) EXPECT_EQ(cvt_ctime_integer(&t, level), keys[level - 1]);
}

TEST_F(DirTree, CancelledListingStopsAfterAMinute)
{
    sdtslstcancel_t cancel = {42, 1};
    sdtsflst_t *lst = nullptr;
    EXPECT_EQ(sdts_get_db_file_lst(0, root().c_str(), 0, 0, 1, SDTS_LST_CURSOR, 0, 0, kAll, nullptr, &cancel, &lst),
              -1);
    EXPECT_EQ(lst, nullptr);
    EXPECT_NE(strstr(eci_error_last_msg(), "Cursor search canceled '42'."), nullptr) << eci_error_last_msg();
    EXPECT_EQ(last_code(), SDTS_E_CANCELED);
    cancel.mark = 0;
    EXPECT_EQ(sdts_get_db_file_lst(0, root().c_str(), 0, 0, 1, SDTS_LST_CURSOR, 0, 0, kAll, nullptr, &cancel, &lst),
              1);
    sdts_free_db_file_lst(lst);
}

TEST_F(DirTree, EdgesOfTheTree)
{
    EXPECT_EQ(sdts_get_edge_min(0, root().c_str(), 0, 1), ns(utc(2019, 12, 31, 23, 59)));
    EXPECT_EQ(sdts_get_edge_min(0, root().c_str(), 1, 1), ns(utc(2020, 1, 1, 1, 0)) + 59999999999ull);

    // An empty tree and a missing one have no edges and leave no error.
    ScratchDir empty;
    EXPECT_EQ(sdts_get_edge_min(0, empty.path().c_str(), 0, 1), 0u);
    EXPECT_EQ(sdts_get_edge_min(0, (empty / "missing").c_str(), 1, 1), 0u);
    EXPECT_EQ(eci_error_last_code(), 0);

    // The first minute of 1970 starts at 0, which would read as "none".
    make(empty.path(), "1970/01/01/00/00/19700101000000_20_H.sdt");
    EXPECT_EQ(sdts_get_edge_min(0, empty.path().c_str(), 0, 1), 1u);
    EXPECT_EQ(sdts_get_edge_min(0, empty.path().c_str(), 1, 1), 59999999999ull);

    // Without SYNC_DIR_UTC the names are local time: 09:00 in Tokyo.
    TzGuard tz;
    TzGuard::Set(kTokyo);
    make(empty.path(), "1970/01/01/09/00/19700101090000_20_H.sdt");
    EXPECT_EQ(sdts_get_edge_min(0, empty.path().c_str(), 1, 0), 59999999999ull);
    Names got;
    sdtsflst_t *lst = nullptr;
    ASSERT_EQ(sdts_get_db_file_lst(0, empty.path().c_str(), 0, 0, 0, SDTS_LST_CURSOR, ns(10), ns(15), kAll, nullptr,
                                   nullptr, &lst),
              1);
    EXPECT_EQ(rel_names(lst, empty.path()), Names{"1970/01/01/09/00/19700101090000_20_H.sdt"});
    sdts_free_db_file_lst(lst);

    // Names run to 9999, nanosecond times only into 2554.
    make(empty.path(), "4970/01/01/00/00/49700101000000_20_H.sdt");
    EXPECT_EQ(sdts_get_edge_min(0, empty.path().c_str(), 1, 1), UINT64_MAX);
}

TEST(SdtsDirCheck, DatabaseDirectories)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.mkdir("db"));
    ASSERT_TRUE(dir.put("db/system.dic"));
    ASSERT_TRUE(dir.mkdir("plain"));
    ASSERT_TRUE(dir.put("file"));
    eci_error_clear_all();
    EXPECT_EQ(sdts_check_db_dir(0, (dir / "db").c_str()), 1);
    EXPECT_EQ(sdts_check_db_dir(0, (dir / "missing").c_str()), 0);
    EXPECT_EQ(sdts_check_db_dir(0, (dir / "file").c_str()), 0);
    EXPECT_EQ(last_code(), 0);
    EXPECT_EQ(sdts_check_db_dir(0, (dir / "plain").c_str()), -1);
    EXPECT_EQ(last_code(), SDTS_E_NOTDBDIR);
}

// ---- the hourly index files ----

/* An index file's bytes: one part per record {data file name, ids}. */
std::string index_file(const std::vector<std::pair<std::string, std::vector<uint16_t>>> &recs)
{
    auto put = [](std::string &s, uint64_t v, int n) {
        for (int i = 0; i < n; i++) s.push_back((char)(v >> (8 * i)));
    };
    std::string parts;
    for (const auto &r : recs) {
        std::string raw;
        const std::string &name = r.first;
        int kind = name[18] == 'H' ? 0 : name[18] == 'M' ? 1 : 2;
        auto num = [&](int at, int n) { return std::stoi(name.substr(at, n)); };
        put(raw, (uint64_t)utc(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)), 8);
        put(raw, (uint64_t)kind, 1);
        put(raw, (uint64_t)std::stoi(name.substr(15, 2)), 1);
        raw += name;
        raw.append(24 - name.size(), '\0');
        put(raw, r.second.size(), 2);
        for (uint16_t id : r.second) put(raw, id, 2);
        std::string part = "DSH";
        part.push_back('\0');
        put(part, 0, 4);
        put(part, raw.size(), 4);
        put(part, 24 + raw.size(), 4);
        put(part, 0, 4); // stored raw
        put(part, 0, 4); // CRC not checked
        parts += part + raw;
    }
    std::string f = "SDT";
    f.push_back('\0');
    put(f, 60, 4);
    put(f, 10, 1);
    put(f, 0, 7);
    put(f, 0, 8);
    put(f, recs.size(), 4);
    put(f, 32 + parts.size(), 4);
    return f + parts;
}

TEST(SdtsDirIndex, FilesNarrowACursorsListing)
{
    ScratchDir db;
    ASSERT_TRUE(db.ok());
    // Over a leap day: the index phase steps hours across days and months.
    const char *const files[] = {
        "2020/02/28/23/59/20200228235900_20_H.sdt", "2020/02/28/23/59/20200228235920_20_H.sdt",
        "2020/02/28/23/59/20200228235900_05_M.sdt", "2020/02/29/00/00/20200229000000_20_H.sdt",
        "2020/02/29/00/00/20200229000000_20_H.sda", "2020/03/01/00/00/20200301000000_20_H.sdt",
    };
    for (const char *f : files) ASSERT_NO_FATAL_FAILURE(make(db.path(), f));
    ASSERT_TRUE(db.put("2020/02/28/23/2020022823000060_I.sdt", "not an index file"));
    ASSERT_TRUE(db.put("2020/02/28/23/20200228230000_60_I.sdt",
                       index_file({{"20200228235900_20_H.sdt", {3}},
                                   {"20200228235900_05_M.sdt", {5}},
                                   {"20200228235920_20_H.sdt", {4, 9}},
                                   // A second part for a file written late.
                                   {"20200228235900_20_H.sdt", {7, 3}}})));
    ASSERT_TRUE(db.put("2020/02/29/00/20200229000000_60_I.sdt", index_file({{"20200229000000_20_H.sdt", {1, 7}}})));
    ASSERT_TRUE(db.put("2020/02/29/00/20200229000000_60_I.sda", index_file({{"20200229000000_20_H.sda", {2}}})));
    ASSERT_TRUE(db.put("2020/03/01/00/20200301000000_60_I.sdt", index_file({{"20200301000000_20_H.sdt", {8}}})));

    const uint16_t seven[] = {7}, nine_one[] = {9, 1}, two[] = {2}, six[] = {6}, eight[] = {8};
    auto filter = [](int sel, const uint16_t *ids, uint16_t n, int sel2 = -1, const uint16_t *ids2 = nullptr) {
        sdtsidxflt_t f = {};
        f.cnt[sel] = n;
        f.ids[sel] = ids;
        if (sel2 >= 0) {
            f.cnt[sel2] = 1;
            f.ids[sel2] = ids2;
        }
        return f;
    };
    const std::string a = "2020/02/28/23/59/20200228235900_05_M.sdt", b = "2020/02/28/23/59/20200228235900_20_H.sdt",
                      c = "2020/02/28/23/59/20200228235920_20_H.sdt", d = "2020/02/29/00/00/20200229000000_20_H.sdt",
                      e = "2020/02/29/00/00/20200229000000_20_H.sda", f = "2020/03/01/00/00/20200301000000_20_H.sdt";
    // H in save groups 0 and 1, M in group 0; selections without wanted
    // ids are not narrowed.
    const uint8_t sel[SDTS_FLST_SEL] = {1, 1, 0, 1, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        sdtsidxflt_t flt;
        uint64_t to;
        Names names;
    } const cases[] = {
        {"id 7, in a merged record and in the next day", filter(0, seven, 1), 0, {a, b, e, d}},
        {"either of two ids", filter(0, nine_one, 2), 0, {a, c, e, d}},
        {"the end's hour bounds the index phase", filter(0, nine_one, 2), ns(utc(2020, 2, 28, 23, 59, 59)), {a, c}},
        {"two save groups narrowed", filter(0, eight, 1, 1, two), 0, {a, e, f}},
        {"an id no file holds", filter(0, six, 1), 0, {a, e}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        sdtsflst_t *lst = nullptr;
        ASSERT_EQ(sdts_get_db_file_lst(0, db.path().c_str(), 0, 0, 1, SDTS_LST_CURSOR, ns(utc(2020, 2, 28, 23, 0)),
                                       k.to, sel, &k.flt, nullptr, &lst),
                  1)
            << eci_error_last_msg();
        EXPECT_EQ(rel_names(lst, db.path()), k.names);
        sdts_free_db_file_lst(lst);
    }

    // A damaged index file: its hour's files drop out of a narrowed
    // listing, or the listing fails under FILE_CORRUPT=STOP.
    ASSERT_TRUE(db.put("2020/02/29/00/20200229000000_60_I.sdt", "SDT damaged"));
    const sdtsidxflt_t flt = filter(0, seven, 1);
    sdtsflst_t *lst = nullptr;
    ASSERT_EQ(sdts_get_db_file_lst(0, db.path().c_str(), 0, 0, 1, SDTS_LST_CURSOR, 0, 0, sel, &flt, nullptr, &lst), 1);
    EXPECT_EQ(rel_names(lst, db.path()), (Names{a, b, e}));
    sdts_free_db_file_lst(lst);
    eci_error_clear_all();
    EXPECT_EQ(sdts_get_db_file_lst(0, db.path().c_str(), SDTS_FF_STOP, 0, 1, SDTS_LST_CURSOR, 0, 0, sel, &flt, nullptr,
                                   &lst),
              -1);
    EXPECT_EQ(lst, nullptr);
    EXPECT_NE(eci_error_last_code(), 0);
}

// ---- stored databases: deletion and removal ----

// The fixed clock of DBG_TEST_1 is 1970-12-31 23:00:00 UTC. Files of the
// last two hours before it, in all three save groups.
const char *const kOld[] = {
    "1970/12/31/21/10/19701231211000_02_H.sdt",
    "1970/12/31/21/19701231210000_60_I.sdt",
    "1970/12/31/22/00/19701231220000_05_M.sda",
    "1970/12/31/22/10/19701231221000_02_H.sdt",
    "1970/12/31/22/10/19701231221000_30_L.sdb",
    "1970/12/31/22/29/19701231222958_02_H.sdt",
    "1970/12/31/22/30/19701231223000_02_H.sdt",
    "1970/12/31/22/59/19701231225900_30_L.sdb",
    "1970/12/31/22/19701231220000_60_I.sdt",
};

class StoredDb : public ScratchTest<> {
protected:
    void SetUp() override
    {
        ScratchTest<>::SetUp();
        ASSERT_TRUE(engine_.ok()) << sd_get_err_msg();
        path_ = dir_ / "db";
    }
    void TearDown() override
    {
        if (db_ != nullptr) sdts_close_db(db_);
        ScratchTest<>::TearDown();
    }
    /* Opens (creating) the database with extra parameters and lays the
     * files of kOld under it. */
    void open(const std::string &extra)
    {
        db_ = sdts_open_db(("DB_PATH=" + path_ + ";DBG_TEST_1=Y;" + extra).c_str());
        ASSERT_NE(db_, nullptr) << sd_get_err_msg();
        for (const char *rel : kOld) ASSERT_NO_FATAL_FAILURE(make(path_, rel));
    }
    /* Which of kOld are still there, as a string of 0 and 1. */
    std::string left() const
    {
        std::string s;
        for (const char *rel : kOld) s += exists(path_, rel) ? '1' : '0';
        return s;
    }
    int64_t prog(int g) const { return db_->sync->prog[g]; }

    EngineStarted engine_;
    std::string path_;
    sdtsdb_t *db_ = nullptr;
};

TEST_F(StoredDb, DeleteByAgeOnTheFixedClock)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    // 30 minutes before 23:00: everything before 22:30 goes, whatever its
    // group; hour 21 goes with its index file, hour 22 keeps its own.
    ASSERT_EQ(sdts_delete_db(db_, 30), 0) << sd_get_err_msg();
    EXPECT_EQ(left(), "000000111");
    EXPECT_FALSE(exists(path_, "1970/12/31/21"));
    EXPECT_FALSE(exists(path_, "1970/12/31/22/00"));
    EXPECT_FALSE(exists(path_, "1970/12/31/22/29"));
    EXPECT_TRUE(exists(path_, "system.dic"));
    // Older than the clock itself: nothing to do.
    EXPECT_EQ(sdts_delete_db(db_, 600000), 0);
    EXPECT_EQ(left(), "000000111");
}

TEST_F(StoredDb, DeleteByAgeWithALimitResumes)
{
    ASSERT_NO_FATAL_FAILURE(open("FILE_DEL_LIM=2;"));
    // Each call removes two files and the directories they emptied; the
    // next starts again from the oldest file left.
    for (const char *want : {"000111111", "000001111", "000000111", "000000111"}) {
        ASSERT_EQ(sdts_delete_db(db_, 30), 0) << sd_get_err_msg();
        EXPECT_EQ(left(), want);
    }
}

TEST_F(StoredDb, DeleteBySaveGroup)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    // Group 0 keeps 30 minutes, group 1 keeps 50, group 2 everything.
    const int32_t keep[3] = {30, 50, 0};
    ASSERT_EQ(sdts_delete_group(db_, keep), 0) << sd_get_err_msg();
    EXPECT_EQ(left(), "000010111");
    EXPECT_EQ(prog(0), utc(1970, 12, 31, 22, 30));
    EXPECT_EQ(prog(1), utc(1970, 12, 31, 22, 10));
    EXPECT_EQ(prog(2), 0);
    EXPECT_FALSE(exists(path_, "1970/12/31/21"));
    EXPECT_TRUE(exists(path_, "1970/12/31/22/10"));

    // The progress reaches the persistence file and comes back on reopen.
    ASSERT_EQ(sdts_close_db(db_), 0) << sd_get_err_msg();
    db_ = sdts_open_db(("DB_PATH=" + path_ + ";").c_str());
    ASSERT_NE(db_, nullptr) << sd_get_err_msg();
    EXPECT_EQ(prog(0), utc(1970, 12, 31, 22, 30));
    EXPECT_EQ(prog(1), utc(1970, 12, 31, 22, 10));
}

TEST_F(StoredDb, GroupDeletionLimitSpansGroupsAndResumes)
{
    ASSERT_NO_FATAL_FAILURE(open("FILE_DEL_LIM=2;"));
    const int32_t keep[3] = {30, 50, 0};
    struct Step {
        const char *left;
        int64_t prog0, prog1;
    } const steps[] = {
        // Two group 0 files; the third stops the group at its minute and
        // group 1 waits.
        {"001011111", utc(1970, 12, 31, 22, 29), 0},
        {"000010111", utc(1970, 12, 31, 22, 30), utc(1970, 12, 31, 22, 10)},
        {"000010111", utc(1970, 12, 31, 22, 30), utc(1970, 12, 31, 22, 10)},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.left);
        ASSERT_EQ(sdts_delete_group(db_, keep), 0) << sd_get_err_msg();
        EXPECT_EQ(left(), s.left);
        EXPECT_EQ(prog(0), s.prog0);
        EXPECT_EQ(prog(1), s.prog1);
    }
}

// Removal fails for file names holding this text (root may remove files
// from a read-only directory, so the failure comes from the driver).
std::string g_refuse;
int refusing_remove(const char *path)
{
    if (!g_refuse.empty() && strstr(path, g_refuse.c_str()) != nullptr) {
        errno = EACCES;
        return -1;
    }
    return eci_g_iodrv_fio.remove(path);
}

TEST_F(StoredDb, FailedRemovalKeepsTheGroupsProgress)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    const int32_t keep[3] = {30, 0, 0};
    {
        g_refuse = "19701231221000_02_H";
        BrokenDriver broken([](eciiodrv_t &d) { d.remove = refusing_remove; });
        ASSERT_EQ(sdts_delete_group(db_, keep), 0) << sd_get_err_msg();
        g_refuse.clear();
    }
    // The files after the refused one went; the progress stays at its
    // minute, so the next call tries it again.
    EXPECT_EQ(left(), "001110111");
    EXPECT_EQ(prog(0), utc(1970, 12, 31, 22, 10));
    EXPECT_TRUE(exists(path_, "1970/12/31/22/10"));
    ASSERT_EQ(sdts_delete_group(db_, keep), 0) << sd_get_err_msg();
    EXPECT_EQ(left(), "001010111");
    EXPECT_EQ(prog(0), utc(1970, 12, 31, 22, 30));
}

TEST_F(StoredDb, DropRemovesTheWholeTree)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    // An hour that holds only its index file, without minute directories.
    ASSERT_NO_FATAL_FAILURE(make(path_, "1970/12/30/05/19701230050000_60_I.sdb"));
    ASSERT_NO_FATAL_FAILURE(make(path_, "1970/12/31/22/30/19701231223010_05_M.sda.wdt"));
    ASSERT_EQ(sdts_close_db(db_), 0);
    db_ = nullptr;
    std::string text = "DB_PATH=" + path_ + ";";
    ASSERT_EQ(sdts_drop_db(text.c_str()), 0) << sd_get_err_msg();
    EXPECT_FALSE(exists(path_, ""));

    // Something that is not ours keeps the directory, and what holds it.
    db_ = sdts_open_db(text.c_str());
    ASSERT_NE(db_, nullptr) << sd_get_err_msg();
    ASSERT_NO_FATAL_FAILURE(make(path_, "1970/12/31/22/30/19701231223000_02_H.sdt"));
    ASSERT_NO_FATAL_FAILURE(make(path_, "1970/12/31/22/30/mine.txt"));
    ASSERT_EQ(sdts_close_db(db_), 0);
    db_ = nullptr;
    ASSERT_EQ(sdts_drop_db(text.c_str()), 0) << sd_get_err_msg();
    EXPECT_TRUE(exists(path_, "1970/12/31/22/30/mine.txt"));
    EXPECT_FALSE(exists(path_, "1970/12/31/22/30/19701231223000_02_H.sdt"));
    EXPECT_FALSE(exists(path_, "system.dic"));
}

TEST_F(StoredDb, DropThatCannotRemoveAFileFails)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    ASSERT_EQ(sdts_close_db(db_), 0);
    db_ = nullptr;
    {
        g_refuse = "19701231222958_02_H";
        BrokenDriver broken([](eciiodrv_t &d) { d.remove = refusing_remove; });
        EXPECT_EQ(sdts_drop_db(("DB_PATH=" + path_ + ";").c_str()), -1);
        g_refuse.clear();
    }
    // The database stays whole enough to be opened and dropped again.
    EXPECT_TRUE(exists(path_, "system.dic"));
    EXPECT_TRUE(exists(path_, kOld[5]));
    ASSERT_EQ(sdts_drop_db(("DB_PATH=" + path_ + ";").c_str()), 0) << sd_get_err_msg();
    EXPECT_FALSE(exists(path_, ""));
}

TEST_F(StoredDb, OpenChecksTheNewestMinuteForInterruptedWrites)
{
    ASSERT_NO_FATAL_FAILURE(open(""));
    ASSERT_EQ(sdts_close_db(db_), 0);
    db_ = nullptr;
    const char *newest = "1970/12/31/22/59/19701231225902_02_H.sdt.wdt";
    const char *older = "1970/12/31/22/30/19701231223002_02_H.sdt.wdt";
    ASSERT_NO_FATAL_FAILURE(make(path_, newest));
    ASSERT_NO_FATAL_FAILURE(make(path_, older));
    std::string text = "DB_PATH=" + path_ + ";";
    struct Case {
        const char *what;
        const char *extra;
        bool opens;
        bool newest_left;
    } const cases[] = {
        {"reported, kept", "", true, true},
        {"not looked at", "FILE_CORRUPT=UNCHECK|STOP;", true, true},
        {"fails the open", "FILE_CORRUPT=STOP;", false, true},
        {"removed", "FILE_CORRUPT=REMOVE;", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        db_ = sdts_open_db((text + c.extra).c_str());
        EXPECT_EQ(db_ != nullptr, c.opens) << sd_get_err_msg();
        if (db_ != nullptr) sdts_close_db(db_);
        db_ = nullptr;
        EXPECT_EQ(exists(path_, newest), c.newest_left);
        EXPECT_TRUE(exists(path_, older));
    }
}

} // namespace
