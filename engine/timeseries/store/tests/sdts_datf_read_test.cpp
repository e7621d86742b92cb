// Reading data and index files: damaged files by byte edits (magic,
// counters, lengths, LZ4 sizes, entries, CRC, truncation) reported by one
// fault line each and skipped, failing under STOP and removed under
// REMOVE; the fault line's shapes; index files written beside the data
// files and read back; sample counts their entry's bytes cannot hold; a
// column's entries taken in chunks; entries that do not fit their
// column; an M file with coded and plain entries.
#include <errno.h>

#include <algorithm>

#include "eci_crc.h"
#include "error_test_util.h"
#include "sdts_col.h"
#include "sdts_datf_fixture.h"
#include "sdts_ins.h"
#include "sdts_mem_db.h"
#include "xorbased.h"

namespace {

constexpr uint64_t kStart = 1700000000; // 2023-11-14 22:13:20 UTC
constexpr char kDir[] = "2023/11/14/22/13/";
constexpr char kName[] = "20231114221320_02_H.sdt";

// A file's path below the database folder. (Appended rather than concatenated: GCC 12 warns
// falsely about the operator+ chain at -O1.)
std::string in_dir(const char *name)
{
    std::string path(kDir);
    path.append(name);
    return path;
}
constexpr char kIndex[] = "2023/11/14/22/20231114220000_60_I.sdt";

sdtscent_t ent(int32_t id, int32_t type, int32_t off, int32_t len, int32_t count, uint64_t iid, double rate = 0,
               uint64_t start = 0, uint64_t first = 0)
{
    return sdtscent_t{id, type, off, len, count, 0, rate, start, first, iid};
}

template <typename T> std::vector<uint8_t> bytes_of(const std::vector<T> &v)
{
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) memcpy(b.data(), v.data(), b.size());
    return b;
}

class DatfReadTest : public DatfTest {
protected:
    // The 124-byte file of one H column of 3 int32 samples.
    void write_h()
    {
        stage({ent(7, SDTS_CT_H, 0, 12, 3, 99, 10.0, kStart * 1000000000ull, 1)}, bytes_of(std::vector<int32_t>{1, 2, 3}));
        ASSERT_EQ(write(0, kStart), 0) << last_code();
    }
    std::string rel() const { return in_dir(kName); }
    std::string abs() const { return dir / ("db/" + rel()); }
};

void put_i32(std::string &s, size_t at, int32_t v) { s.replace(at, 4, std::string((const char *)&v, 4)); }

// Offsets in the H file: header 0, part header 32, entry 56, data 112.
TEST_F(DatfReadTest, DamagedFilesAreReportedAndSkipped)
{
    struct Case {
        const char *what;
        size_t at;       // where value goes (4 bytes), unless cut
        int32_t value;
        bool crc0;       // also clear the part's CRC so that the entry checks are reached
        long cut;        // >= 0: truncate the file to this many bytes instead
        const char *line; // expected start of the fault line after "[warn] "
    } cases[] = {
        {"file magic", 0, 0x00584453, false, -1, "[COR:RD:magic]"},
        {"part count 0", 24, 0, false, -1, "[COR:RD:counter]"},
        {"part count 2 for one part", 24, 2, false, -1, "[COR:RD:counter]"},
        {"file length 0", 28, 0, false, -1, "[COR:RD:counter]"},
        {"file length past the end", 28, 200, false, -1, "[COR:RD:size]"},
        {"file length cuts the part", 28, 100, false, -1, "[COR:RD:size]"},
        {"part magic", 32, 0x00485358, false, -1, "[COR:RD:magic]"},
        {"data part without entries", 36, 0, false, -1, "[COR:RD:counter]"},
        {"entry count huge", 36, 0x7fffffff, false, -1, "[COR:RD:size]"},
        {"raw length negative", 40, -1, false, -1, "[COR:RD:size]"},
        {"raw length beyond part length", 40, 0x7fffff00, false, -1, "[COR:RD:size]"},
        {"part length off by one", 44, 93, false, -1, "[COR:RD:size]"},
        {"stored length past the end", 48, 1000, false, -1, "[COR:RD:size]"},
        {"stored length negative", 48, -5, false, -1, "[COR:RD:size]"},
        {"LZ4 data that is not LZ4", 48, 12, false, -1, "[COR:RD:size]"},
        {"entry type unknown", 60, 5, true, -1, "[COR:RD:size]"},
        {"entry offset past the data", 64, 4, true, -1, "[COR:RD:size]"},
        {"entry offset negative", 64, -8, true, -1, "[COR:RD:size]"},
        {"entry length past the data", 68, 16, true, -1, "[COR:RD:size]"},
        {"entry count negative", 72, -3, true, -1, "[COR:RD:size]"},
        {"data byte changed", 112, 0x01000001, false, -1, "[COR:RD:sum]"},
        {"entry changed", 56, 8, false, -1, "[COR:RD:sum]"},
        {"31 bytes", 0, 0, false, 31, "[COR:RD:size]"},
        {"header only", 0, 0, false, 32, "[COR:RD:size]"},
        {"cut inside the part", 0, 0, false, 100, "[COR:RD:size]"},
    };
    write_h();
    const std::string good = file(rel());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        if (c.cut >= 0)
            bytes.resize((size_t)c.cut);
        else
            put_i32(bytes, c.at, c.value);
        if (c.crc0) put_i32(bytes, 52, 0);
        ASSERT_TRUE(dir.put("db/" + rel(), bytes));
        log_lines().clear();
        EXPECT_EQ(read(rel()), 0);
        EXPECT_EQ(f, nullptr);
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_EQ(log_lines()[0].find(std::string("[warn] ") + c.line + "[" + abs() + "][82015:0]Data file"), 0u)
            << log_lines()[0];
        eci_error_clear_all();
    }
}

// An L variable entry's records must add up to its length.
TEST_F(DatfReadTest, VariableRecordsMustFillTheirEntry)
{
    std::vector<uint8_t> data = Bytes().u64(1).u16(3).text("abc", 3).u64(2).u16(0).b; // 23 bytes
    struct Case {
        const char *what;
        int32_t len, count;
        uint16_t first_len;
        int want;
    } cases[] = {
        {"well formed", 23, 2, 3, 1},
        {"a record runs past the entry", 23, 2, 9, 0},
        {"fewer records than the length", 23, 1, 3, 0},
        {"more records than the length", 23, 3, 3, 0},
        {"a header cut short", 20, 2, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d = data;
        d[8] = (uint8_t)c.first_len;
        ::remove((dir / ("db/" + rel())).c_str());
        stage({ent(4, SDTS_CT_LV, 0, c.len, c.count, 5)}, d);
        ASSERT_EQ(write(2, kStart - 20), 0);
        const std::string lrel = in_dir("20231114221300_30_L.sdt");
        log_lines().clear();
        EXPECT_EQ(read(lrel), c.want);
        if (c.want == 0) {
            ASSERT_EQ(log_lines().size(), 1u);
            EXPECT_NE(log_lines()[0].find("[COR:RD:size]"), std::string::npos);
        }
        ::remove((dir / ("db/" + lrel)).c_str());
    }
}

// A sample count no layout could hold in its entry's bytes is damage:
// an H sample takes one byte at least, and an M entry holds at most what
// LZ4 can expand its bytes to (255-fold plus 64). Read whole, such a count
// had the operators' dump print a billion samples of twelve bytes.
TEST_F(DatfReadTest, SampleCountsMustFitTheirEntry)
{
    struct Case {
        const char *what;
        int32_t type, len, count;
        int want;
    } cases[] = {
        {"H one byte a sample", SDTS_CT_H, 12, 12, 1},
        {"H more samples than bytes", SDTS_CT_H, 12, 13, 0},
        {"H samples without bytes", SDTS_CT_H, 0, 1, 0},
        {"M at the LZ4 limit", SDTS_CT_M, 12, 12 * 255 + 64, 1},
        {"M past the LZ4 limit", SDTS_CT_M, 12, 12 * 255 + 65, 0},
        {"M a billion samples in twelve bytes", SDTS_CT_M, 12, 0x40000003, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stage({ent(4, c.type, 0, c.len, c.count, 5, 1.0, kStart * 1000000000ull, 1)}, std::vector<uint8_t>(12));
        ASSERT_EQ(write(2, kStart - 20), 0);
        const std::string lrel = in_dir("20231114221300_30_L.sdt");
        log_lines().clear();
        EXPECT_EQ(read(lrel), c.want);
        if (c.want == 0) {
            EXPECT_EQ(log_lines().size(), 1u);
            const std::string line = log_lines().empty() ? "" : log_lines()[0];
            EXPECT_NE(line.find("[COR:RD:size]"), std::string::npos) << line;
            EXPECT_NE(line.find("Invalid column data"), std::string::npos) << line;
        }
        ::remove((dir / ("db/" + lrel)).c_str());
    }
}

// The LZ4 output a stored length can give is bounded, so a small file
// cannot claim a huge raw length.
TEST_F(DatfReadTest, CompressedLengthsAreCapped)
{
    db->flags |= SDTS_DBF_SYNC_DAT_COMP;
    write_h();
    std::string bytes = file(rel());
    int32_t stored;
    memcpy(&stored, bytes.data() + 48, 4);
    ASSERT_GT(stored, 0);
    ASSERT_EQ(read(rel()), 1);
    // raw and part length raised together past what LZ4 can expand to.
    const int32_t raw = 255 * stored + 65;
    put_i32(bytes, 40, raw);
    put_i32(bytes, 44, 24 + 56 + raw);
    ASSERT_TRUE(dir.put("db/" + rel(), bytes));
    log_lines().clear();
    EXPECT_EQ(read(rel()), 0);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("[COR:RD:size]"), std::string::npos);
}

TEST_F(DatfReadTest, ZeroCrcIsNotChecked)
{
    write_h();
    std::string bytes = file(rel());
    bytes[112] ^= 0x40;
    put_i32(bytes, 52, 0);
    ASSERT_TRUE(dir.put("db/" + rel(), bytes));
    ASSERT_EQ(read(rel()), 1);
    EXPECT_EQ(f->parts->data[0], 1 ^ 0x40);
    EXPECT_TRUE(log_lines().empty());
}

// STOP fails the caller, REMOVE deletes a corrupt file found reading (not
// one that is merely missing).
TEST_F(DatfReadTest, FaultFlags)
{
    write_h();
    std::string bad = file(rel());
    bad[0] = 'X';
    struct Case {
        const char *what;
        bool damaged; // else missing
        uint32_t flags;
        int want;
        const char *tail; // end of the fault line
        bool removed;
    } cases[] = {
        {"skip", true, 0, 0, "file magic error.", false},
        {"stop", true, SDTS_FF_STOP, -1, "file magic error.", false},
        {"remove", true, SDTS_FF_REMOVE, 0, "file magic error. remove file.", true},
        {"stop and remove", true, SDTS_FF_STOP | SDTS_FF_REMOVE, -1, "file magic error. remove file.", true},
        {"missing, remove", false, SDTS_FF_REMOVE, 0, "Data file not found.", false},
        {"missing, stop", false, SDTS_FF_STOP, -1, "Data file not found.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.damaged)
            ASSERT_TRUE(dir.put("db/" + rel(), bad));
        else
            ::remove(abs().c_str());
        log_lines().clear();
        eci_error_clear_all();
        EXPECT_EQ(read(rel(), c.flags), c.want);
        EXPECT_EQ(f, nullptr);
        if (c.want == -1) {
            EXPECT_EQ(eci_error_last_code(), c.damaged ? SDTS_E_DATF_CORRUPT : SDTS_E_DATF_STAT);
        }
        ASSERT_EQ(log_lines().size(), 1u);
        const std::string &l = log_lines()[0];
        EXPECT_EQ(l.substr(l.size() - strlen(c.tail)), c.tail) << l;
        EXPECT_EQ(dir.exists("db/" + rel()), c.damaged && !c.removed);
        if (!c.damaged) {
            EXPECT_EQ(l.find("[warn] [ACC:RD:stat][" + abs() + "][82016:0]"), 0u) << l;
        }
    }
}

TEST_F(DatfReadTest, FaultLineShapes)
{
    ASSERT_TRUE(dir.put("x.wdt", "x"));
    const std::string wdt = dir / "x.wdt";
    struct Case {
        const char *cls, *op, *item;
        uint32_t flags;
        int sys_errno;   // > 0: an I/O error with this errno is the newest entry
        int want;
        std::string line;
        bool removed;
    } cases[] = {
        {"ACC", "RD", "read", 0, ENOENT, 0,
         "[ACC:RD:read][" + wdt + "][104:2]m(" + strerror(ENOENT) + ")", false},
        {"ACC", "WR", "write", 0, -1, 0, "[ACC:WR:write][" + wdt + "][82912:0]m", false},
        {"COR", "RD", "sum", 0, 0, 0, "[COR:RD:sum][" + wdt + "][82015:0]m", false},
        {"COR", "WR", "magic", SDTS_FF_REMOVE, 0, 0, "[COR:WR:magic][" + wdt + "][82015:0]m", false},
        {"COR", "CK", "wdt", SDTS_FF_STOP, 0, -1, "[COR:CK:wdt][" + wdt + "][82014:0]m", false},
        {"INT", "CK", "wdt", SDTS_FF_REMOVE, 0, 0, "[INT:CK:wdt][" + wdt + "][0:0]m remove file.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        dir.put("x.wdt", "x");
        eci_error_clear_all();
        if (c.sys_errno > 0) {
            errno = c.sys_errno;
            eci_error_set(nullptr, 0, 104, 0, "read failed", nullptr, 0);
        } else if (c.sys_errno < 0) {
            eci_error_set(nullptr, 0, SDTS_E_DATF_FULL, 0, "too big", nullptr, 0);
        }
        log_lines().clear();
        EXPECT_EQ(sdts_file_error(0, c.flags, c.cls, c.op, c.item, wdt.c_str(), "m"), c.want);
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_EQ(log_lines()[0], "[warn] " + c.line);
        EXPECT_EQ(!dir.exists("x.wdt"), c.removed);
        if (c.want == -1) {
            EXPECT_EQ(eci_error_last_code(), SDTS_E_DATF_WDT);
        }
    }
}

// Each data file written with USE_IDX columns leaves a record in the
// hour's index file: exact bytes of the first, a second data file of the
// hour appended as a part, and the records read back.
TEST_F(DatfReadTest, IndexFilesRecordTheDataFilesOfTheHour)
{
    stage({ent(7, SDTS_CT_H, 0, 4, 1, 99, 1.0, 1, 1)}, bytes_of(std::vector<int32_t>{5}), {7, 300});
    ASSERT_EQ(write(0, kStart), 0) << last_code();

    Bytes rec;
    rec.u64(kStart).u8(0).u8(2).text(kName, 24).u16(2).u16(7).u16(300);
    Bytes want;
    want.text("SDT", 4).i32(60).u8(10).zeros(7).u64(kStart).i32(1).i32(32 + 24 + 40);
    want.text("DSH", 4).i32(0).i32(40).i32(24 + 40).i32(0).u32(eci_crc_32c(rec.b.data(), rec.size())).add(rec.b);
    EXPECT_EQ(file(kIndex), want.str());

    // Another file of the hour, an M file of save group 0 with one id.
    stage({ent(9, SDTS_CT_M, 0, 4, 1, 98, 1.0, 1, 1)}, bytes_of(std::vector<int32_t>{6}), {9});
    ASSERT_EQ(write(1, kStart + 100), 0) << last_code();
    ASSERT_EQ(read(kIndex), 1);
    EXPECT_EQ(f->hdr.start, kStart);
    EXPECT_EQ(f->hdr.kind, SDTS_DATF_IKIND);
    EXPECT_EQ(f->hdr.period, 60);
    ASSERT_EQ(f->nparts, 2);
    sdtsidxrec_t r;
    ASSERT_EQ(sdts_idx_record(f->parts, &r), 0);
    EXPECT_EQ(r.start, kStart);
    EXPECT_STREQ(r.name, kName);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(sdts_idx_id(&r, 1), 300);
    ASSERT_EQ(sdts_idx_record(f->parts->next, &r), 0);
    EXPECT_EQ(r.start, kStart + 100);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.period, 5);
    EXPECT_STREQ(r.name, "20231114221500_05_M.sdt");
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(sdts_idx_id(&r, 0), 9);

    // Save group 1 keeps its own index file.
    stage({ent(7, SDTS_CT_H, 0, 4, 1, 99, 1.0, 1, 1)}, bytes_of(std::vector<int32_t>{5}), {7});
    ASSERT_EQ(write(0, kStart, 1), 0);
    EXPECT_TRUE(dir.exists("db/2023/11/14/22/20231114220000_60_I.sda"));
    EXPECT_TRUE(dir.exists(std::string("db/") + kDir + "20231114221320_02_H.sda"));
}

TEST_F(DatfReadTest, DamagedIndexFiles)
{
    stage({ent(7, SDTS_CT_H, 0, 4, 1, 99, 1.0, 1, 1)}, bytes_of(std::vector<int32_t>{5}), {7, 8});
    ASSERT_EQ(write(0, kStart), 0);
    const std::string good = file(kIndex);
    struct Case {
        const char *what;
        size_t at;
        int32_t value;
        const char *line;
    } cases[] = {
        {"id count larger than the record", 32 + 24 + 34, 3, "[COR:RD:size]"},
        {"id count smaller than the record", 32 + 24 + 34, 1, "[COR:RD:size]"},
        {"name not ended", 32 + 24 + 30, 0x41414141, "[COR:RD:size]"},
        {"record shorter than its head", 32 + 8, 20, "[COR:RD:size]"},
        {"an index part with two entries", 32 + 4, 2, "[COR:RD:counter]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        put_i32(bytes, c.at, c.value);
        if (c.at == 32 + 8) put_i32(bytes, 32 + 12, 24 + 20);
        put_i32(bytes, 32 + 20, 0);
        ASSERT_TRUE(dir.put(std::string("db/") + kIndex, bytes));
        log_lines().clear();
        EXPECT_EQ(read(kIndex), 0);
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_NE(log_lines()[0].find(c.line), std::string::npos) << log_lines()[0];
    }

    // A damaged index file met by the writer is moved aside and the hour's
    // index starts again; the data part is still written.
    std::string bytes = good;
    bytes[1] = 'X';
    ASSERT_TRUE(dir.put(std::string("db/") + kIndex, bytes));
    log_lines().clear();
    eci_error_clear_all();
    stage({ent(7, SDTS_CT_H, 0, 4, 1, 99, 1.0, 1, 1)}, bytes_of(std::vector<int32_t>{6}), {7});
    ASSERT_EQ(write(0, kStart + 2), 0) << last_code();
    EXPECT_EQ(eci_error_last_code(), 0); // nothing failed
    EXPECT_EQ(dir.get(std::string("db/") + kIndex + ".bad"), bytes);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find("[COR:WR:magic]"), std::string::npos);
    ASSERT_EQ(read(kIndex), 1);
    ASSERT_EQ(f->nparts, 1);
    sdtsidxrec_t r;
    ASSERT_EQ(sdts_idx_record(f->parts, &r), 0);
    EXPECT_STREQ(r.name, "20231114221322_02_H.sdt");
}

// More entries of one column than one call takes are handed out in
// chunks, in file order; none is dropped.
TEST_F(DatfReadTest, ManyEntriesOfOneColumnComeInChunks)
{
    std::vector<sdtscent_t> e;
    std::vector<double> v;
    for (int i = 0; i < 300; i++) {
        e.push_back(ent(5, SDTS_CT_M, (int32_t)v.size() * 8, 8, 1, 55, 1.0 + i, 1000 + i, 1));
        v.push_back(i);
        if (i % 60 == 0) { // another column between them
            e.push_back(ent(6, SDTS_CT_M, (int32_t)v.size() * 8, 8, 1, 66, 1.0, 1, 1));
            v.push_back(-1);
        }
    }
    stage(e, bytes_of(v));
    ASSERT_EQ(write(1, kStart - 20), 0) << last_code();
    ASSERT_EQ(read(in_dir("20231114221300_05_M.sdt")), 1);
    sdtscol_t c = fake_col(5, 55, SDTS_CT_M, 8);
    sdtsdref_t refs[SDTS_DATF_REFS];
    EXPECT_EQ(sdts_get_col_datf(f, &c, refs, SDTS_DATF_REFS), SDTS_DATF_REFS);
    std::vector<double> got;
    int n;
    for (int32_t done = 0; (n = sdts_get_col_datf_at(f, &c, done, refs, SDTS_DATF_REFS)) > 0; done += n) {
        for (int i = 0; i < n; i++) {
            double d;
            memcpy(&d, refs[i].data, 8);
            got.push_back(d);
            EXPECT_EQ(refs[i].ent->start, 1000 + (uint64_t)d);
        }
        if (n < SDTS_DATF_REFS) break;
    }
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; i++) EXPECT_EQ(got[i], i);
}

// Entries whose length or count does not fit their column are left out
// and logged, so that a decoder sized by the count never overruns.
TEST_F(DatfReadTest, EntriesThatDoNotFitTheirColumnAreLeftOut)
{
    MemDb m;
    sdtscol_t *flag = m.col("f", "COL_TYPE=M;DATA_TYPE=bool[3];SMPL_RATE=1;SAVE_COUNT=200");
    sdtscol_t *xd = m.col("x", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
    sdtscol_t *lz = m.col("z", "COL_TYPE=M;DATA_TYPE=int64;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
    ASSERT_TRUE(flag && xd && lz);
    sdtscol_t h = fake_col(1, 10, SDTS_CT_H, 4), lf = fake_col(2, 20, SDTS_CT_LF, 2);
    struct Case {
        const char *what;
        const sdtscol_t *col;
        int32_t type, len, count;
        bool fits;
    } cases[] = {
        {"H exact", &h, SDTS_CT_H, 12, 3, true},
        {"H length of another size", &h, SDTS_CT_H, 12, 2, false},
        {"entry of another kind", &h, SDTS_CT_M, 12, 3, false},
        {"L fixed exact", &lf, SDTS_CT_LF, 20, 2, true},
        {"L fixed of another value size", &lf, SDTS_CT_LF, 36, 3, false},
        {"bits exact", flag, SDTS_CT_M, 2, 5, true},
        {"more bits than bytes", flag, SDTS_CT_M, 2, 6, false},
        {"XOR stream long enough", xd, SDTS_CT_M, 9, 9, true},
        {"XOR count beyond its bits", xd, SDTS_CT_M, 9, 10, false},
        {"LZ4 count beyond 255-fold", lz, SDTS_CT_M, 8, 300, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> raw(64);
        stage({ent(c.col->cid, c.type, 0, c.len, c.count, (uint64_t)c.col->iid_ct)}, raw);
        ASSERT_EQ(write(2, kStart - 20), 0) << last_code();
        const std::string lrel = in_dir("20231114221300_30_L.sdt");
        ASSERT_EQ(read(lrel), 1);
        ::remove((dir / ("db/" + lrel)).c_str());
        log_lines().clear();
        sdtsdref_t r[4];
        EXPECT_EQ(sdts_get_col_datf(f, c.col, r, 4), c.fits ? 1 : 0);
        EXPECT_EQ(log_lines().size(), c.fits ? 0u : 1u);
    }
}

// An M file: a compressed double column coded by the ring's file coder
// and a plain column whose rate changed inside the interval (two
// consecutive entries with contiguous data), read back and decoded.
TEST_F(DatfReadTest, MFileWithCodedAndPlainEntries)
{
    for (bool comp : {false, true}) {
        SCOPED_TRACE(comp ? "compressed parts" : "raw parts");
        db->flags = comp ? db->flags | SDTS_DBF_SYNC_DAT_COMP : db->flags & ~SDTS_DBF_SYNC_DAT_COMP;
        MemDb m;
        sdtscol_t *xd = m.col("x", "COL_TYPE=M;DATA_TYPE=double;SMPL_RATE=1;SAVE_COUNT=200;COMP_UNIT=100");
        sdtscol_t *pl = m.col("p", "COL_TYPE=M;DATA_TYPE=int32;SMPL_RATE=1;SAVE_COUNT=200");
        ASSERT_TRUE(xd && pl);
        std::vector<double> dv(250);
        std::vector<int32_t> iv(250);
        for (int i = 0; i < 250; i++) {
            dv[i] = 20.0 + (i % 7) * 0.25;
            iv[i] = i * 7919;
        }
        ASSERT_EQ(sdts_insert(m.db, xd->cid, 1000000000000ull, dv.data(), 250), 250) << last_code();
        ASSERT_EQ(sdts_insert(m.db, pl->cid, 1000000000000ull, iv.data(), 250), 250) << last_code();

        uint8_t *buf = (uint8_t *)db->wrbuf;
        int32_t clen = sdts_get_sync_mdat(xd, 50, 200, buf, 200 * 8 + 128);
        ASSERT_GT(clen, 0) << last_code();
        std::vector<uint8_t> raw(buf, buf + clen);
        std::vector<uint8_t> plain = bytes_of(std::vector<int32_t>(iv.begin() + 50, iv.end()));
        raw.insert(raw.end(), plain.begin(), plain.end());
        stage({ent(xd->cid, SDTS_CT_M, 0, clen, 200, (uint64_t)xd->iid_ct, 1.0, 1000000000000ull, 51),
               ent(pl->cid, SDTS_CT_M, clen, 120 * 4, 120, (uint64_t)pl->iid_ct, 1.0, 1000000000000ull, 51),
               ent(pl->cid, SDTS_CT_M, clen + 480, 80 * 4, 80, (uint64_t)pl->iid_ct, 2.0, 1000170000000ull, 1)},
              raw);
        ASSERT_EQ(write(1, kStart - 20), 0) << last_code();
        const std::string mrel = in_dir("20231114221300_05_M.sdt");
        ASSERT_EQ(read(mrel), 1);
        ::remove((dir / ("db/" + mrel)).c_str());

        sdtsdref_t r[4];
        ASSERT_EQ(sdts_get_col_datf(f, xd, r, 4), 1);
        std::vector<double> back(200);
        ASSERT_EQ(sdts_decode_mdat(xd, r[0].data, r[0].len, r[0].ent->count, back.data()), 0) << last_code();
        EXPECT_TRUE(std::equal(back.begin(), back.end(), dv.begin() + 50));

        ASSERT_EQ(sdts_get_col_datf(f, pl, r, 4), 2);
        EXPECT_EQ(r[0].ent->rate, 1.0);
        EXPECT_EQ(r[1].ent->rate, 2.0);
        EXPECT_EQ(r[1].ent->first, 1u);
        EXPECT_EQ(r[0].data + r[0].len, r[1].data);
        EXPECT_EQ(memcmp(r[0].data, plain.data(), plain.size()), 0);
    }
}

} // namespace
