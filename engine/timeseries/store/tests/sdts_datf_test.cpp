// Writing data files: exact bytes of small H and L files against images
// built from the byte tables, their places and names, compression on and
// off, a late column appended as a new part, and the appends that meet a
// torn tail, a stale ".wdt", a damaged header or the 2 GiB limit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "drv_test_util.h"
#include "eci_crc.h"
#include "error_test_util.h"
#include "sdts_datf_fixture.h"
#include "time_test_util.h"

namespace {

constexpr uint64_t kStartH = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr char kFileH[] = "2023/11/14/22/13/20231114221320_02_H.sdt";
constexpr char kIndexH[] = "db/2023/11/14/22/20231114220000_60_I.sdt";
constexpr uint64_t kStartL = 1699999980;  // 2023-11-14 22:13:00 UTC
constexpr char kFileL[] = "2023/11/14/22/13/20231114221300_30_L.sdb";

Bytes file_header(int32_t period, uint8_t kind, uint64_t start, int32_t parts, int32_t len)
{
    Bytes b;
    b.text("SDT", 4).i32(period).u8(kind).zeros(7).u64(start).i32(parts).i32(len);
    return b;
}

// A part as stored raw: header, entries, data; the CRC over the entries
// and the data is filled in from those bytes.
Bytes part(int32_t n, const Bytes &entries, const Bytes &data)
{
    Bytes b;
    b.text("DSH", 4).i32(n).i32((int32_t)data.size()).i32(24 + 56 * n + (int32_t)data.size()).i32(0);
    Bytes body;
    body.add(entries.b).add(data.b);
    b.u32(eci_crc_32c(body.b.data(), body.size())).add(body.b);
    return b;
}

Bytes entry(int32_t id, int32_t type, int32_t off, int32_t len, int32_t count, double rate, uint64_t start,
            uint64_t first, uint64_t iid)
{
    Bytes b;
    b.i32(id).i32(type).i32(off).i32(len).i32(count).i32(0).f64(rate).u64(start).u64(first).u64(iid);
    return b;
}

std::vector<sdtscent_t> ents_of(const Bytes &b)
{
    std::vector<sdtscent_t> v(b.size() / sizeof(sdtscent_t));
    memcpy(v.data(), b.b.data(), b.size());
    return v;
}

// One H column of 3 int32 samples: 32 + 24 + 56 + 12 = 124 bytes.
struct HFile {
    Bytes ent = entry(7, SDTS_CT_H, 0, 12, 3, 10.0, 1700000000000000000ull, 1, 1699999990123456ull);
    Bytes data = Bytes().i32(-1).i32(2).i32(300000);
    Bytes image() const
    {
        Bytes b = file_header(2, 0, kStartH, 1, 124);
        return b.add(part(1, ent, data).b);
    }
};

// One L fixed (int16) and one L variable column, two records each.
struct LFile {
    Bytes ents = Bytes()
                     .add(entry(3, SDTS_CT_LF, 0, 20, 2, 0, 0, 0, 111).b)
                     .add(entry(4, SDTS_CT_LV, 20, 23, 2, 0, 0, 0, 222).b);
    Bytes data = Bytes()
                     .u64(1699999981000000000ull).i16(5)
                     .u64(1699999982500000000ull).i16(-6)
                     .u64(1699999983000000000ull).u16(3).text("abc", 3)
                     .u64(1699999984000000000ull).u16(0);
    Bytes image() const
    {
        Bytes b = file_header(30, 2, kStartL, 1, 32 + 24 + 112 + 43);
        return b.add(part(2, ents, data).b);
    }
};

// A second H column written late for the interval of HFile.
struct LateH {
    Bytes ent = entry(8, SDTS_CT_H, 0, 8, 2, 10.0, 1700000000000000000ull, 1, 77);
    Bytes data = Bytes().i32(11).i32(12);
};

TEST_F(DatfTest, GoldenFilesOfEachKind)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0) << last_code();
    EXPECT_EQ(file(kFileH), h.image().str());
    EXPECT_EQ(file(kFileH).size(), 124u);
    EXPECT_FALSE(dir.exists(std::string("db/") + kFileH + ".wdt"));

    LFile l;
    stage(ents_of(l.ents), l.data.b);
    db->sync->period[2] = 30;
    ASSERT_EQ(write(2, kStartL, 2), 0) << last_code();
    EXPECT_EQ(file(kFileL), l.image().str());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(DatfTest, ReadBackWithCompressionOnAndOff)
{
    for (bool comp : {false, true}) {
        SCOPED_TRACE(comp ? "SYNC_DAT_COMP=Y" : "SYNC_DAT_COMP=N");
        db->flags = comp ? db->flags | SDTS_DBF_SYNC_DAT_COMP : db->flags & ~SDTS_DBF_SYNC_DAT_COMP;
        // Repeating samples, so that the compressed part is the shorter.
        std::vector<int32_t> v(1000);
        for (size_t i = 0; i < v.size(); i++) v[i] = (int32_t)(i % 10);
        std::vector<uint8_t> raw(v.size() * 4);
        memcpy(raw.data(), v.data(), raw.size());
        uint64_t start = kStartH + (comp ? 2 : 0);
        stage(ents_of(entry(9, SDTS_CT_H, 0, 4000, 1000, 500.0, start * 1000000000ull, 1, 42)), raw);
        ASSERT_EQ(write(0, start), 0) << last_code();

        char rel[128];
        snprintf(rel, sizeof rel, "2023/11/14/22/13/202311142213%02d_02_H.sdt", (int)(start % 60));
        std::string bytes = file(rel);
        int32_t stored;
        memcpy(&stored, bytes.data() + 32 + 16, 4);
        if (comp) {
            EXPECT_GT(stored, 0);
            EXPECT_EQ(bytes.size(), 32u + 24 + 56 + (size_t)stored);
        } else {
            EXPECT_EQ(stored, 0);
            EXPECT_EQ(bytes.size(), 32u + 24 + 56 + 4000);
        }

        ASSERT_EQ(read(rel), 1);
        EXPECT_STREQ(f->name, strrchr(rel, '/') + 1);
        EXPECT_EQ(f->hdr.period, 2);
        EXPECT_EQ(f->hdr.start, start);
        EXPECT_EQ(f->size, bytes.size());
        ASSERT_EQ(f->nparts, 1);
        ASSERT_EQ(f->parts->len, 4000);
        EXPECT_EQ(memcmp(f->parts->data, raw.data(), raw.size()), 0);

        sdtscol_t c = fake_col(9, 42, SDTS_CT_H, 4);
        sdtsdref_t refs[SDTS_DATF_REFS];
        ASSERT_EQ(sdts_get_col_datf(f, &c, refs, SDTS_DATF_REFS), 1);
        EXPECT_EQ(refs[0].len, 4000);
        EXPECT_EQ(refs[0].ent->count, 1000);
        EXPECT_EQ(refs[0].data, f->parts->data);
    }
}

// Places and names of data and index files by kind, save group, period
// and zone (SYNC_DIR_UTC=N names by local time).
TEST_F(DatfTest, PlacesAndNames)
{
    TzGuard tz;
    TzGuard::Set("JST-9");
    struct Case {
        int kidx, group;
        int32_t period;
        uint64_t start;
        bool utc;
        const char *data, *index;
    } cases[] = {
        {0, 0, 2, kStartH, true, kFileH, "2023/11/14/22/20231114220000_60_I.sdt"},
        {1, 1, 5, kStartH - 20, true, "2023/11/14/22/13/20231114221300_05_M.sda",
         "2023/11/14/22/20231114220000_60_I.sda"},
        {2, 2, 60, 1704067140, true, "2023/12/31/23/59/20231231235900_60_L.sdb",
         "2023/12/31/23/20231231230000_60_I.sdb"},
        {2, 0, 30, 1704067140, false, "2024/01/01/08/59/20240101085900_30_L.sdt",
         "2024/01/01/08/20240101080000_60_I.sdt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        db->flags = c.utc ? SDTS_DBF_SYNC_DIR_UTC : 0;
        db->sync->period[c.kidx] = c.period;
        char path[SDTS_DATF_PATH], name[24];
        ASSERT_EQ(sdts_create_datf_path(db, c.start, c.kidx, c.group, path, sizeof path, name), 0);
        EXPECT_EQ(std::string(path), dir / "db/" + c.data);
        EXPECT_STREQ(name, strrchr(c.data, '/') + 1);
        ASSERT_EQ(sdts_create_idxf_path(db, c.start, c.group, path, sizeof path), 0);
        EXPECT_EQ(std::string(path), dir / "db/" + c.index);

        stage(ents_of(entry(1, SDTS_CT_LF, 0, 9, 1, 0, 0, 0, 1)), std::vector<uint8_t>(9), {1});
        ASSERT_EQ(write(c.kidx, c.start, c.group), 0) << last_code();
        EXPECT_TRUE(dir.exists(std::string("db/") + c.data));
        EXPECT_TRUE(dir.exists(std::string("db/") + c.index));
    }

    // A DB_PATH that leaves no room for the tree is refused before any
    // directory is made.
    std::string deep(SDTS_DATF_PATH - 20, 'd');
    db->path = (char *)deep.c_str();
    EXPECT_EQ(write(0, kStartH), -1);
    EXPECT_EQ(last_code(), SDTS_E_DBPATH);
    char path[SDTS_DATF_PATH];
    EXPECT_EQ(sdts_create_datf_path(db, kStartH, 0, 0, path, sizeof path, nullptr), -1);
    EXPECT_EQ(last_code(), SDTS_E_DBPATH);
}

// A column written late for an interval already written goes into the
// same file as a second part; the header keeps its period, kind and start
// and counts the part.
TEST_F(DatfTest, LateColumnAppendsAPart)
{
    HFile h;
    LateH late_part;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0);
    stage(ents_of(late_part.ent), late_part.data.b);
    ASSERT_EQ(write(0, kStartH), 0) << last_code();

    Bytes want = file_header(2, 0, kStartH, 2, 124 + 24 + 56 + 8);
    want.add(part(1, h.ent, h.data).b).add(part(1, late_part.ent, late_part.data).b);
    EXPECT_EQ(file(kFileH), want.str());

    ASSERT_EQ(read(kFileH), 1);
    EXPECT_EQ(f->nparts, 2);
    sdtscol_t first = fake_col(7, 1699999990123456, SDTS_CT_H, 4), late = fake_col(8, 77, SDTS_CT_H, 4);
    sdtsdref_t r[4];
    ASSERT_EQ(sdts_get_col_datf(f, &late, r, 4), 1);
    EXPECT_EQ(memcmp(r[0].data, late_part.data.b.data(), 8), 0);
    ASSERT_EQ(sdts_get_col_datf(f, &first, r, 4), 1);
    EXPECT_EQ(memcmp(r[0].data, h.data.b.data(), 12), 0);
    // Same number, another creation identity: a column dropped and made again.
    sdtscol_t other = fake_col(8, 78, SDTS_CT_H, 4);
    EXPECT_EQ(sdts_get_col_datf(f, &other, r, 4), 0);
}

// Bytes behind the recorded length are a part whose header update never
// happened: the next append goes at the recorded length and cuts them.
TEST_F(DatfTest, AppendCutsATornTail)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0);
    std::string torn = file(kFileH) + std::string(24 + 56 + 3, '\x5a');
    ASSERT_TRUE(dir.put(std::string("db/") + kFileH, torn));

    ASSERT_EQ(write(0, kStartH), 0) << last_code();
    std::string bytes = file(kFileH);
    EXPECT_EQ(bytes.size(), 124u + 92);
    ASSERT_EQ(read(kFileH), 1) << log_lines().size();
    EXPECT_EQ(f->nparts, 2);
    EXPECT_TRUE(log_lines().empty());
}

// A ".wdt" left longer by an interrupted write is truncated, not written
// over in place.
TEST_F(DatfTest, StaleWdtIsTruncated)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    std::string wdt = std::string("db/") + kFileH + ".wdt";
    for (const char *d : {"db/2023", "db/2023/11", "db/2023/11/14", "db/2023/11/14/22", "db/2023/11/14/22/13"})
        dir.mkdir(d);
    ASSERT_TRUE(dir.put(wdt, std::string(4096, '\xee')));

    ASSERT_EQ(write(0, kStartH), 0) << last_code();
    EXPECT_EQ(file(kFileH), h.image().str());
    EXPECT_FALSE(dir.exists(wdt));
}

// An append to a file whose header is damaged logs the fault, keeps the
// caller's part (-1 with 82015, so the synchronisation keeps its slots)
// and moves the file aside under a name no listing takes; the next write
// starts a new file.
TEST_F(DatfTest, AppendToDamagedHeaderMovesTheFileAside)
{
    struct Case {
        const char *what;
        size_t at;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"magic", 0, "SDX", "[COR:WR:magic]"},
        {"part count", 24, std::string("\0\0\0\0", 4), "[COR:WR:counter]"},
        {"length past the end", 28, std::string("\xff\x00\x00\x00", 4), "[COR:WR:size]"},
    };
    HFile h;
    const std::string rel = std::string("db/") + kFileH;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dir.put(rel + ".bad", "");
        ::remove((dir / rel).c_str());
        stage(ents_of(h.ent), h.data.b);
        ASSERT_EQ(write(0, kStartH), 0);
        std::string bytes = file(kFileH);
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        ASSERT_TRUE(dir.put(rel, bytes));
        log_lines().clear();

        EXPECT_EQ(write(0, kStartH), -1);
        EXPECT_TRUE(code_recorded(SDTS_E_DATF_CORRUPT));
        eci_error_clear_all();
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_EQ(log_lines()[0].find(std::string("[warn] ") + c.line + "[" + (dir / rel) + "][82015:0]"), 0u)
            << log_lines()[0];
        EXPECT_FALSE(dir.exists(rel));
        EXPECT_EQ(dir.get(rel + ".bad"), bytes);

        ASSERT_EQ(write(0, kStartH), 0) << last_code();
        EXPECT_EQ(file(kFileH), h.image().str());
    }
}

// A part that would take a file past 2 GiB (its length field is 32 bits)
// is refused and the file left as it was.
TEST_F(DatfTest, PartPastTwoGiBIsRefused)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0);
    const int64_t big = INT32_MAX - 50; // the 92-byte part does not fit
    std::string path = dir / (std::string("db/") + kFileH);
    Bytes hdr = file_header(2, 0, kStartH, 1, (int32_t)big);
    std::string bytes = file(kFileH);
    bytes.replace(0, 32, hdr.str());
    ASSERT_TRUE(dir.put(std::string("db/") + kFileH, bytes));
    ASSERT_EQ(truncate(path.c_str(), big), 0); // sparse

    EXPECT_EQ(write(0, kStartH), -1);
    EXPECT_TRUE(code_recorded(SDTS_E_DATF_FULL));
    eci_error_clear_all();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, big);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("[ACC:WR:write]"), std::string::npos) << log_lines()[0];
    ::remove(path.c_str());
}

// The disk failing under a write: the call fails with a fault line and
// the file is left so that writing the same part again gives the file it
// should (one new part, no duplicate, no tail counted).
int g_writes_left; // writes that succeed before one fails; < 0: none fails
int g_syncs_left;  // flushes that succeed before one fails; < 0: none fails
bool g_fail_rename;

int64_t failing_write(int64_t fd, const void *data, int64_t len, int64_t off)
{
    if (g_writes_left == 0) {
        g_writes_left = -1;
        return len / 2; // a short write
    }
    if (g_writes_left > 0) g_writes_left--;
    return eci_g_iodrv_fio.write(fd, data, len, off);
}
int failing_sync(int64_t fd)
{
    if (g_syncs_left == 0) {
        g_syncs_left = -1;
        errno = EIO;
        return -1;
    }
    if (g_syncs_left > 0) g_syncs_left--;
    return eci_g_iodrv_fio.sync(fd);
}
int failing_rename(const char *a, const char *b)
{
    if (g_fail_rename) {
        errno = EACCES;
        return -1;
    }
    return eci_g_iodrv_fio.rename(a, b);
}
int failing_renameat(int64_t dir, const char *a, const char *b)
{
    if (g_fail_rename) {
        errno = EACCES;
        return -1;
    }
    return eci_g_iodrv_fio.renameat(dir, a, b);
}

TEST_F(DatfTest, DiskFailuresLeaveAFileThatTheRetryCompletes)
{
    struct Case {
        const char *what;
        bool append;      // a first part is in the file already
        int writes_ok;    // writes before the failing one, -1 none
        int syncs_ok;     // flushes before the failing one, -1 none
        bool rename;
        const char *line; // start of the fault line
        int records = 0; // index records after the retry; 0: no index record
    } cases[] = {
        {"new index file: its record", false, 1, -1, false, "[ACC:WR:write]", 1},
        {"new index file: flush", false, -1, 0, false, "[ACC:WR:write]", 1},
        // The record is written before the data part; the retry writes a
        // second one for the same file, which the listings merge.
        {"data file after its index record", false, 3, -1, false, "[ACC:WR:write]", 2},
        {"new file: part header", false, 0, -1, false, "[ACC:WR:write]"},
        {"new file: file header", false, 3, -1, false, "[ACC:WR:write]"},
        {"new file: flush", false, -1, 0, false, "[ACC:WR:write]"},
        {"new file: rename", false, -1, -1, true, "[ACC:WR:rename]"},
        {"append: entries", true, 1, -1, false, "[ACC:WR:write]"},
        {"append: data", true, 2, -1, false, "[ACC:WR:write]"},
        {"append: flush of the part", true, -1, 0, false, "[ACC:WR:write]"},
        {"append: file header", true, 3, -1, false, "[ACC:WR:write]"},
        {"append: flush after the header", true, -1, 1, false, "[ACC:WR:write]"},
    };
    HFile h;
    LateH late;
    const std::string rel = std::string("db/") + kFileH;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ::remove((dir / rel).c_str());
        ::remove((dir / kIndexH).c_str());
        Bytes want = h.image();
        if (c.append) {
            stage(ents_of(h.ent), h.data.b);
            ASSERT_EQ(write(0, kStartH), 0);
            want = file_header(2, 0, kStartH, 2, 124 + 92 - 4);
            want.add(part(1, h.ent, h.data).b).add(part(1, late.ent, late.data).b);
            stage(ents_of(late.ent), late.data.b);
        } else {
            stage(ents_of(h.ent), h.data.b, c.records > 0 ? std::vector<uint16_t>{7} : std::vector<uint16_t>{});
        }
        log_lines().clear();
        g_writes_left = c.writes_ok;
        g_syncs_left = c.syncs_ok;
        g_fail_rename = c.rename;
        {
            BrokenDriver broken([](eciiodrv_t &d) {
                d.write = failing_write;
                d.sync = failing_sync;
                d.rename = failing_rename;
                d.renameat = failing_renameat;
            });
            EXPECT_EQ(write(0, kStartH), -1);
        }
        g_fail_rename = false;
        eci_error_clear_all();
        ASSERT_GE(log_lines().size(), 1u);
        EXPECT_EQ(log_lines()[0].find(std::string("[warn] ") + c.line), 0u) << log_lines()[0];

        ASSERT_EQ(write(0, kStartH), 0) << last_code();
        EXPECT_EQ(file(kFileH), want.str());
        EXPECT_FALSE(dir.exists(rel + ".wdt"));
        if (c.records > 0) {
            ASSERT_EQ(read(kIndexH + 3), 1);
            EXPECT_EQ(f->nparts, c.records);
            EXPECT_FALSE(dir.exists(std::string(kIndexH) + ".bad"));
        }
    }
}

// Power cut while a part is appended. The disk keeps only what a flush
// covered, except that any write of the header at offset 0 may reach it
// on its own before (the page cache writes pages back in any order).
// Whichever flush the cut falls on, the parts written before must read
// back: the new part's bytes are flushed before the header counts them.
struct CachedWrite {
    int64_t fd, off;
    std::string bytes;
};
std::vector<CachedWrite> g_cached;
int g_cut_at_sync; // the flush the power is cut at, from 1; 0 none
bool g_cut;

int64_t cached_write(int64_t fd, const void *data, int64_t len, int64_t off)
{
    if (g_cut) return len; // the process runs on for a moment; nothing reaches the disk
    if (off == 0) return eci_g_iodrv_fio.write(fd, data, len, off);
    g_cached.push_back({fd, off, std::string((const char *)data, (size_t)len)});
    return len;
}
int cached_sync(int64_t fd)
{
    if (g_cut) return 0;
    if (--g_cut_at_sync == 0) {
        g_cut = true;
        g_cached.clear();
        return 0;
    }
    for (const CachedWrite &w : g_cached)
        if (w.fd == fd) eci_g_iodrv_fio.write(fd, w.bytes.data(), (int64_t)w.bytes.size(), w.off);
    g_cached.erase(std::remove_if(g_cached.begin(), g_cached.end(), [fd](const CachedWrite &w) { return w.fd == fd; }),
                   g_cached.end());
    return eci_g_iodrv_fio.sync(fd);
}

TEST_F(DatfTest, PowerCutDuringAnAppendKeepsTheWrittenParts)
{
    HFile h;
    LateH late;
    const std::string rel = std::string("db/") + kFileH;
    for (int cut = 1; cut <= 2; cut++) {
        SCOPED_TRACE(cut);
        ::remove((dir / rel).c_str());
        stage(ents_of(h.ent), h.data.b);
        ASSERT_EQ(write(0, kStartH), 0);
        stage(ents_of(late.ent), late.data.b);
        g_cached.clear();
        g_cut_at_sync = cut;
        g_cut = false;
        {
            BrokenDriver broken([](eciiodrv_t &d) {
                d.write = cached_write;
                d.sync = cached_sync;
            });
            write(0, kStartH);
        }
        ASSERT_TRUE(g_cut) << "fewer flushes than the cut point";
        log_lines().clear();
        ASSERT_EQ(read(kFileH), 1) << (log_lines().empty() ? "" : log_lines()[0]);
        sdtscol_t first = fake_col(7, 1699999990123456, SDTS_CT_H, 4);
        sdtsdref_t r[4];
        ASSERT_EQ(sdts_get_col_datf(f, &first, r, 4), 1);
        EXPECT_EQ(memcmp(r[0].data, h.data.b.data(), 12), 0);
        // The part cut off is written again by the next synchronisation.
        ASSERT_EQ(write(0, kStartH), 0) << last_code();
        ASSERT_EQ(read(kFileH), 1);
        sdtscol_t late = fake_col(8, 77, SDTS_CT_H, 4);
        EXPECT_GE(sdts_get_col_datf(f, &late, r, 4), 1);
    }
}

// A new data file in a new part of the tree survives a power cut only
// when every name made for it (the directories, the rename from ".wdt")
// is made durable after it was made, and the file's bytes reach the disk
// before its name. Where the file system does not say it journals names
// with the files, that takes a flush of each parent after its new name
// (by the flush that ends the synchronisation call, once per directory
// however many names it got) and a flush of the ".wdt" before the
// rename. Where it does, one flush of the file after the rename commits
// every name made before it, provided its bytes were written back before
// the rename.
std::vector<std::string> g_ops;
std::map<int64_t, std::string> g_fd_path;
bool g_journal; // what the recording driver says of the file system

int recording_mkdir(const char *path, int mode)
{
    g_ops.push_back(std::string("mkdir ") + path);
    return eci_g_iodrv_fio.mkdir(path, mode);
}
int recording_mkdirat(int64_t dir, const char *name, int mode)
{
    g_ops.push_back("mkdir " + g_fd_path[dir] + "/" + name);
    return eci_g_iodrv_fio.mkdirat(dir, name, mode);
}
int64_t recording_open(const char *path, int flags, int mode, int64_t e1, int64_t e2)
{
    g_ops.push_back(std::string("open ") + path);
    int64_t fd = eci_g_iodrv_fio.open(path, flags, mode, e1, e2);
    if (fd >= 0) g_fd_path[fd] = path;
    return fd;
}
int64_t recording_openat(int64_t dir, const char *name, int flags, int mode)
{
    int64_t fd = eci_g_iodrv_fio.openat(dir, name, flags, mode);
    if (fd >= 0) g_fd_path[fd] = g_fd_path[dir] + "/" + name;
    return fd;
}
int recording_isdir(const char *path)
{
    g_ops.push_back(std::string("isdir ") + path);
    return eci_g_iodrv_fio.isdir(path);
}
int recording_sync(int64_t fd)
{
    g_ops.push_back("sync " + g_fd_path[fd]);
    return eci_g_iodrv_fio.sync(fd);
}
int recording_writeback(int64_t fd)
{
    g_ops.push_back("wback " + g_fd_path[fd]);
    return eci_g_iodrv_fio.writeback(fd);
}
int recording_journalled(int64_t) { return g_journal ? 1 : 0; }
int recording_rename(const char *a, const char *b)
{
    g_ops.push_back(std::string("rename ") + b);
    return eci_g_iodrv_fio.rename(a, b);
}
int recording_renameat(int64_t dir, const char *a, const char *b)
{
    g_ops.push_back("rename " + g_fd_path[dir] + "/" + b);
    return eci_g_iodrv_fio.renameat(dir, a, b);
}

void recording(eciiodrv_t &d)
{
    d.mkdir = recording_mkdir;
    d.mkdirat = recording_mkdirat;
    d.open = recording_open;
    d.openat = recording_openat;
    d.isdir = recording_isdir;
    d.sync = recording_sync;
    d.writeback = recording_writeback;
    d.journalled = recording_journalled;
    d.rename = recording_rename;
    d.renameat = recording_renameat;
}

size_t count_of(const std::string &op) { return (size_t)std::count(g_ops.begin(), g_ops.end(), op); }

bool op_in(size_t from, size_t to, const std::string &op)
{
    return std::find(g_ops.begin() + (long)from, g_ops.begin() + (long)to, op) != g_ops.begin() + (long)to;
}

// Whether the name made by g_ops[i] (mkdir or rename of what) is durable
// by the end of g_ops, as the comment above says.
bool name_durable(size_t i, const std::string &what)
{
    const std::string parent = what.substr(0, what.rfind('/'));
    if (op_in(i + 1, g_ops.size(), "sync " + parent)) return true;
    if (!g_journal) return false;
    for (size_t j = i + 1; j < g_ops.size(); j++)
        if (g_ops[j].rfind("sync ", 0) == 0 && op_in(0, j, "wback " + g_ops[j].substr(5))) return true;
    return false;
}

// Whether the bytes of the file renamed to what by g_ops[i] were on the
// disk, or bound to reach it first, before the rename.
bool bytes_first(size_t i, const std::string &what)
{
    return op_in(0, i, "sync " + what + ".wdt") || (g_journal && op_in(0, i, "wback " + what + ".wdt"));
}

// Starts again without the tree and with no directory kept open.
void fresh_tree(sdtsdb_t *db, const ScratchDir &dir)
{
    sdts_datf_close_dirs(db);
    std::filesystem::remove_all(dir / "db/2023");
}

TEST_F(DatfTest, NewDirectoriesAndNamesAreFlushedInTheirParents)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journalled" : "not journalled");
        fresh_tree(db, dir);
        g_journal = journal;
        g_ops.clear();
        g_fd_path.clear();
        {
            BrokenDriver broken(recording);
            ASSERT_EQ(write(0, kStartH), 0) << last_code();
            ASSERT_EQ(sdts_datf_flush_dirs(db), 0) << last_code();
        }
        int made = 0, renamed = 0;
        for (size_t i = 0; i < g_ops.size(); i++) {
            const std::string &op = g_ops[i];
            std::string what = op.substr(op.find(' ') + 1);
            if (op.rfind("mkdir ", 0) == 0) {
                made++;
                EXPECT_TRUE(name_durable(i, what)) << op;
            } else if (op.rfind("rename ", 0) == 0) {
                renamed++;
                EXPECT_TRUE(name_durable(i, what)) << op;
                EXPECT_TRUE(bytes_first(i, what)) << op;
            }
        }
        EXPECT_EQ(made, 5);
        EXPECT_EQ(renamed, 1);
        EXPECT_EQ(file(kFileH), h.image().str());
    }
}

// The hour and minute directories stay open: further files of the minute
// look no level up and make none, the next minute is made in the hour
// kept open, and the flush that ends the call flushes each changed
// directory once, or, where each file's own flush commits its names,
// none; each file is flushed once.
TEST_F(DatfTest, DirectoriesStayOpenAndAreFlushedOncePerCall)
{
    HFile h;
    const std::string minute = dir / "db/2023/11/14/22/13", next = dir / "db/2023/11/14/22/14",
                      hour = dir / "db/2023/11/14/22";
    const char *names[] = {"20231114221322_02_H.sdt", "20231114221330_30_L.sdt", "20231114221400_02_H.sdt"};
    stage(ents_of(h.ent), h.data.b);
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journalled" : "not journalled");
        fresh_tree(db, dir);
        g_journal = journal;
        g_fd_path.clear();
        {
            BrokenDriver broken(recording);
            ASSERT_EQ(write(0, kStartH), 0) << last_code();
            ASSERT_EQ(sdts_datf_flush_dirs(db), 0);
            g_ops.clear();
            // Two more files of the minute, one of the next.
            ASSERT_EQ(write(0, kStartH + 2), 0) << last_code();
            ASSERT_EQ(write(2, kStartH + 10), 0) << last_code();
            ASSERT_EQ(write(0, kStartH + 40), 0) << last_code();
            ASSERT_EQ(sdts_datf_flush_dirs(db), 0) << last_code();
        }
        for (const std::string &op : g_ops) {
            EXPECT_NE(op.rfind("isdir ", 0), 0u) << op;
            EXPECT_NE(op.rfind("open " + dir / "db", 0), 0u) << op;
        }
        EXPECT_EQ(count_of("mkdir " + next), 1u);
        const size_t dir_flushes = journal ? 0u : 1u;
        EXPECT_EQ(count_of("sync " + hour), dir_flushes);
        EXPECT_EQ(count_of("sync " + next), dir_flushes);
        EXPECT_EQ(count_of("sync " + minute), dir_flushes);
        for (const char *name : names) {
            const std::string at = (name[11] == '4' ? next : minute) + "/" + name;
            EXPECT_TRUE(std::filesystem::exists(at)) << name;
            EXPECT_EQ(count_of("sync " + at + ".wdt"), 1u) << name;
            EXPECT_EQ(count_of("wback " + at + ".wdt"), journal ? 1u : 0u) << name;
        }
        // Nothing is due after the flush.
        g_ops.clear();
        {
            BrokenDriver broken(recording);
            ASSERT_EQ(sdts_datf_flush_dirs(db), 0);
        }
        EXPECT_TRUE(g_ops.empty());
    }
}

// A directory removed while it is kept open (old data deleted, the tree
// removed by hand) takes no file: the writer looks the path up again and
// makes it, without a fault line, and the file reads back.
TEST_F(DatfTest, RemovedDirectoryKeptOpenIsMadeAgain)
{
    HFile h;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0) << last_code();
    ASSERT_TRUE(std::filesystem::remove_all(dir / "db/2023") > 0);
    log_lines().clear();
    ASSERT_EQ(write(0, kStartH), 0) << last_code();
    ASSERT_EQ(sdts_datf_flush_dirs(db), 0);
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    EXPECT_EQ(file(kFileH), h.image().str());
}

// A cursor reads a data file while the synchronisation appends a late
// part to it: the file grows between the reader's look at its size and
// its read of the header. The file is whole and must read as such; under
// FILE_CORRUPT=REMOVE a false alarm would delete it.
std::function<void()> g_on_read_open;
int64_t open_then_append(const char *path, int flags, int mode, int64_t e1, int64_t e2)
{
    if ((flags & ECI_IO_O_RDONLY) != 0 && g_on_read_open) {
        std::function<void()> f = g_on_read_open;
        g_on_read_open = nullptr;
        f();
    }
    return eci_g_iodrv_fio.open(path, flags, mode, e1, e2);
}

TEST_F(DatfTest, AppendWhileAReaderOpensTheFile)
{
    HFile h;
    LateH late;
    stage(ents_of(h.ent), h.data.b);
    ASSERT_EQ(write(0, kStartH), 0);
    stage(ents_of(late.ent), late.data.b);
    g_on_read_open = [&] { ASSERT_EQ(write(0, kStartH), 0) << last_code(); };
    {
        BrokenDriver broken([](eciiodrv_t &d) { d.open = open_then_append; });
        EXPECT_EQ(read(kFileH, SDTS_FF_REMOVE), 1) << (log_lines().empty() ? "" : log_lines()[0]);
    }
    g_on_read_open = nullptr;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nparts, 2);
    EXPECT_TRUE(dir.exists(std::string("db/") + kFileH));
}

} // namespace
