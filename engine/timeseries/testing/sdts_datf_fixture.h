/*
 * Test helpers of the data-file tests: little-endian byte images written
 * field by field, a stored database record under a scratch directory with
 * a part staged the way the synchronisation stages it, and the engine
 * log's warning lines collected.
 */
#ifndef SDTS_DATF_FIXTURE_H
#define SDTS_DATF_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "eci_dcomp.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "scratch_dir.h"
#include "sdts_col_int.h"
#include "sdts_datf.h"
#include "sdts_db_int.h"

/* A byte image built field by field, little-endian. */
struct Bytes {
    std::vector<uint8_t> b;

    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Bytes &le(uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
        return *this;
    }
    Bytes &i16(int16_t v) { return le((uint16_t)v, 2); }
    Bytes &u16(uint16_t v) { return le(v, 2); }
    Bytes &i32(int32_t v) { return le((uint32_t)v, 4); }
    Bytes &u32(uint32_t v) { return le(v, 4); }
    Bytes &u64(uint64_t v) { return le(v, 8); }
    Bytes &f64(double v)
    {
        uint64_t u;
        memcpy(&u, &v, 8);
        return le(u, 8);
    }
    Bytes &text(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) b.push_back(i < strlen(s) ? (uint8_t)s[i] : 0);
        return *this;
    }
    Bytes &zeros(size_t n) { return text("", n); }
    Bytes &add(const std::vector<uint8_t> &v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    size_t size() const { return b.size(); }
    std::string str() const { return std::string(b.begin(), b.end()); }
};

/* Warning lines of the engine log since the last clear, each without its
 * time stamp: "[warn] [COR:RD:...]...". */
inline std::vector<std::string> &log_lines()
{
    static std::vector<std::string> lines;
    return lines;
}
inline void collect_log(int level, const char *text)
{
    if (level != ECI_LOG_WARN) return;
    std::string s(text);
    size_t at = s.find("[warn]");
    s = at == std::string::npos ? s : s.substr(at);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    log_lines().push_back(s);
}

/* A stored database record at dir/db with its synchronisation table, a
 * write buffer and the engine log collected; only what the data-file
 * layer reads of it is filled. */
class DatfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        eci_env_init(nullptr);
        eci_env_set("ECI_LOG_FILE", (dir / "eng").c_str());
        ASSERT_EQ(eci_log_init(), 0);
        eci_log_set_output(collect_log);
        log_lines().clear();
        eci_error_clear_all();
        ASSERT_TRUE(dir.mkdir("db"));
        db = (sdtsdb_t *)calloc(1, sizeof *db);
        path_ = dir / "db";
        db->path = (char *)path_.c_str();
        db->flags = SDTS_DBF_SYNC_DIR_UTC;
        db->sync = sdts_sync_alloc();
        db->wrbsz = 1 << 20;
        db->wrbuf = malloc((size_t)db->wrbsz);
        ents.resize(512);
        db->sync->img.ents = ents.data();
        db->sync->img.ent_cap = (int32_t)ents.size();
        db->sync->img.ids = ids;
        db->sync->img.id_cap = 16;
        pathbuf.resize(2 * SDTS_DATF_PATH);
    }
    void TearDown() override
    {
        eci_log_set_output(nullptr);
        eci_log_end();
        if (db->comp != nullptr) eci_dcomp_dispose(db->comp);
        sdts_datf_close_dirs(db);
        free(db->wrbuf);
        eci_g_memdrv.mem_free(db->sync);
        free(db);
        eci_error_clear_all();
        eci_env_init(nullptr);
    }

    /* Stages a part: its entries and raw data, and the ids of its
     * USE_IDX columns (none: no index record). */
    void stage(const std::vector<sdtscent_t> &e, const std::vector<uint8_t> &raw,
               const std::vector<uint16_t> &idx = {})
    {
        ASSERT_LE(e.size(), ents.size());
        ASSERT_LE(raw.size(), (size_t)db->wrbsz);
        std::copy(e.begin(), e.end(), ents.begin());
        if (!raw.empty()) memcpy(db->wrbuf, raw.data(), raw.size());
        db->sync->img.phdr.n = (int32_t)e.size();
        db->sync->img.phdr.raw = (int32_t)raw.size();
        std::copy(idx.begin(), idx.end(), ids);
        db->sync->img.id_cnt = (uint16_t)idx.size();
    }
    int write(int kidx, uint64_t start, int group = 0)
    {
        return sdts_write_datf(db, kidx, start, group, pathbuf.data());
    }
    /* Reads a file under dir/db; 1 with the result kept in f. */
    int read(const std::string &rel, uint32_t fflags = 0)
    {
        sdts_destroy_datf(f);
        f = nullptr;
        return sdts_get_datf(0, (dir / ("db/" + rel)).c_str(), fflags, &f);
    }
    std::string file(const std::string &rel) const { return dir.get("db/" + rel); }

    ScratchDir dir;
    sdtsdb_t *db = nullptr;
    std::vector<sdtscent_t> ents;
    uint16_t ids[16] = {};
    std::vector<char> pathbuf;
    sdtsdatf_t *f = nullptr;

    ~DatfTest() override { sdts_destroy_datf(f); }

private:
    std::string path_;
};

/* A column record with only what matching entries to a column reads. */
inline sdtscol_t fake_col(int32_t cid, int64_t iid, int16_t kind, uint16_t dsize)
{
    sdtscol_t c;
    memset(&c, 0, sizeof c);
    c.cid = cid;
    c.iid_ct = iid;
    c.kind = kind;
    c.dsize = dsize;
    return c;
}

#endif /* SDTS_DATF_FIXTURE_H */
