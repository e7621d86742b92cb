/*
 * The database service's 13 commands over a real loopback connection, on a
 * database with one column of each kind; cursor batching and slots; and
 * damaged payloads, which end their own session and no other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <string.h>

#include <string>

#include "dbsv_test_util.h"
#include "sdts_get.h"

namespace {

using namespace dbsvt;
using dbsvc::Get;
using dbsvc::Pay;
using dbsvc::Reply;

class DbsvOps : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    make_columns();
  }
};

TEST_F(DbsvOps, DatabaseAndColumnInformation)
{
    start();
    auto cl = client();
    Reply r = cl->call("DGDI idsz");
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Db information.");
    Get g{r.data};
    EXPECT_EQ(g.u32(), 0u);
    EXPECT_EQ(g.left(), 0u);

    /* "IDSZ" is not "idsz": the full information */
    r = cl->call("DGDI IDSZ");
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Db information get.");
    Get d{r.data};
    d.text();
    EXPECT_NE(d.text().find("db"), std::string::npos) << "the database path";
    EXPECT_EQ(d.u32(), 0u);  /* key size */
    EXPECT_EQ(d.u32(), 4u);  /* columns */
    for (int i = 0; i < 16; i++) d.u32();
    d.u64();
    /* first column: number, key size, name, block starting with its kind */
    EXPECT_EQ((int32_t)d.u32(), h_);
    EXPECT_EQ(d.u32(), 0u);
    EXPECT_EQ(d.text(), "h");
    EXPECT_EQ(d.u32(), 1u);
    EXPECT_TRUE(d.ok);

    r = cl->call("DGCO", Pay().raw("lv"));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Column get.");
    Get c{r.data};
    EXPECT_EQ((int32_t)c.u32(), lv_);
    EXPECT_EQ(c.text(), "lv");
    EXPECT_EQ(c.u32(), 102u);
    EXPECT_EQ(c.left(), 4u);

    r = cl->call("DGCI", Pay().u32((uint32_t)m_));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Column information");
    Get i{r.data};
    EXPECT_EQ(i.u32(), 0u);
    EXPECT_EQ(i.text(), "m");
    EXPECT_EQ(i.u32(), 11u);  /* rate history */
    EXPECT_EQ(i.u32(), 4u);   /* int32 */

    /* unknown column: the engine error rides along, the session ends */
    std::vector<std::string> lines = ending_request("DGCO", "nope");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("-NG 581 182", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("[DBCS][DGCO]do not find column"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "-NG 581 0 0 Database operation error.");
    EXPECT_EQ(lines[2], "closed");

    /* the framework's client takes the first of the two lines as the
     * reply, also when both arrive in one read */
    const struct {
        const char *cmd;
        std::string payload;
        const char *msg;
    } ending[] = {
        {"DGCO", Pay().raw("nope").b, "[DBCS][DGCO]do not find column"},
        {"DSSR", Pay().dbl(2).raw("nope").b, "[DBCS][DSSR]do not set sampling rate"},
    };
    for (const auto &e : ending) {
        SCOPED_TRACE(e.cmd);
        Reply nf = client()->call(e.cmd, &e.payload);
        ASSERT_TRUE(nf.sent);
        EXPECT_EQ(nf.code, 581);
        EXPECT_EQ(nf.msg, e.msg);
    }
}

TEST_F(DbsvOps, InsertThenReadBack)
{
    start();
    auto cl = client();
    struct Case {
        int32_t *col;
        uint64_t ts;
        int32_t n;
        std::string data;
    } cases[] = {
        {&lf_, T0, 1, Pay().dbl(2.5).b},
        {&lv_, T0, 5, "hello"},
        {&h_, T0, 3, Pay().dbl(1).b + Pay().dbl(2).b + Pay().dbl(3).b},
    };
    for (const Case &c : cases) {
        Reply r = cl->call("DINS", Pay().u32((uint32_t)*c.col).u64(c.ts).u32((uint32_t)c.n).raw(c.data));
        ASSERT_TRUE(r.ok) << r.msg;
        EXPECT_EQ(r.msg, "Db Insert.");
        Get g{r.data};
        EXPECT_GE((int32_t)g.u32(), 0);
    }

    Reply r = cl->call("DGCL", Pay().u32((uint32_t)lv_).u32(32));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Latest Column value is getted.");
    ASSERT_EQ(r.data.size(), 12u + 32u) << "the whole requested buffer follows the head";
    Get g{r.data};
    EXPECT_GT((int32_t)g.u32(), 0);
    EXPECT_EQ(g.u64(), T0);
    std::string buf = g.raw(32);
    EXPECT_EQ(buf.substr(0, 5), "hello");
    EXPECT_EQ(buf.find_first_not_of('\0', 5), std::string::npos) << "unread bytes are zero";

    r = cl->call("DGCD", Pay().u32((uint32_t)h_).u64(T0).u64(T0 + 2 * kNs).u32(64));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Column data is getted.");
    ASSERT_EQ(r.data.size(), 12u + 64u);
    Get d{r.data};
    EXPECT_EQ(d.u32(), 3u);
    /* the bytes are the engine's own read, and zeros past it */
    std::string local(64, '\0');
    uint64_t first = 0;
    ASSERT_EQ(sdts_get_col_dat(db_, h_, T0, T0 + 2 * kNs, local.data(), 64, &first), 3);
    EXPECT_EQ(d.u64(), first);
    EXPECT_EQ(d.raw(64), local);

    /* an insert that fails answers -1 and keeps the session */
    r = cl->call("DINS", Pay().u32(999).u64(T0).u32(1).dbl(1));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 581);
    EXPECT_EQ(r.msg, "[DBCS][DINS]do not insert data");
    EXPECT_TRUE(cl->call("DGDI idsz").ok);

    /* a read that fails keeps the session too */
    r = cl->call("DGCD", Pay().u32((uint32_t)h_).u64(T0 + 5 * kNs).u64(T0).u32(8));
    EXPECT_EQ(r.code, 581);
    EXPECT_EQ(r.msg, "[DBCS][DGCD]do not get column data");
    EXPECT_TRUE(cl->call("DGDI idsz").ok);
}

TEST_F(DbsvOps, SamplingRateOfARateHistoryColumn)
{
    start();
    auto cl = client();
    Reply r = cl->call("DSSR", Pay().dbl(10).raw("m"));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Set sampling rate.");
    Reply i = cl->call("DGCI", Pay().u32((uint32_t)m_));
    ASSERT_TRUE(i.ok);
    /* a fixed-rate column has no rate history: database error, session ends */
    std::vector<std::string> lines = ending_request("DSSR", Pay().dbl(10).raw("h").b);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[DBCS][DSSR]do not set sampling rate"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "-NG 581 0 0 Database operation error.");
    EXPECT_EQ(lines[2], "closed");
}

/* Counts the records of cursor replies and checks their values run on. */
struct Walk {
  int next = 0;
  bool values(const std::string &data, dbsvc::CurHead *h) {
    Get g{data};
    *h = dbsvc::cur_head(g);
    for (uint32_t i = 0; i < h->records; i++) {
      g.u32();
      g.u64();
      g.u32();  /* column */
      g.u64();
      g.u32();
      g.u64();
      uint32_t s = g.u32();
      if (s != 8) return false;
      double d;
      memcpy(&d, g.raw(8).data(), 8);
      if (d != next++) return false;
    }
    return g.ok && g.left() == 0;
  }
};

/* Requests sent ahead of their replies are answered in order, each with
 * its own reply: a failed insert among them fails alone, and cursor
 * batches asked for before the last one was read come in sequence. The
 * requests leave one write each, or all in one write (the session then
 * reads them in several pieces and holds small replies back between
 * reads). */
TEST_F(DbsvOps, RequestsSentAheadAnsweredInOrder)
{
    start("MAX_REC_CNT=2;");
    const struct {
        const char *name;
        bool one_write;
        int inserts; /* before the failing one, then as many after it */
    } cases[] = {{"one_write_each", false, 3}, {"all_in_one_write", true, 300}};
    uint64_t t = T0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        auto req = [&](const std::string &cmd, const Pay *p) {
            if (c.one_write) return p != nullptr ? cl->queue(cmd, *p) : cl->queue(cmd);
            return p != nullptr ? cl->send(cmd, *p) : cl->send(cmd);
        };
        const uint64_t first = t;
        const int n = 2 * c.inserts;
        for (int i = 0; i < n; i++) {
            double d = i;
            /* the value travels as the engine's own bytes */
            Pay p = Pay().u32((uint32_t)lf_).u64(t).u32(1).raw(&d, 8);
            t += kNs;
            ASSERT_TRUE(req("DINS", &p));
            if (i == c.inserts - 1) {
                Pay bad = Pay().u32(999).u64(T0).u32(1).dbl(9);
                ASSERT_TRUE(req("DINS", &bad));
            }
        }
        Pay cur = dbsvc::cursor_request({lf_}, first, first + 4 * kNs);
        ASSERT_TRUE(req("DOPN", &cur));
        ASSERT_TRUE(req("DMOV 1", nullptr));
        ASSERT_TRUE(req("DMOV 1", nullptr));
        ASSERT_TRUE(req("DGDI idsz", nullptr));
        ASSERT_TRUE(cl->flush());
        EXPECT_EQ(cl->owed(), n + 5);
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            Reply r = cl->reply();
            ASSERT_TRUE(r.ok) << r.msg;
            EXPECT_EQ(r.msg, "Db Insert.");
            if (i == c.inserts - 1) {
                r = cl->reply();
                ASSERT_TRUE(r.sent);
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.code, 581);
                EXPECT_EQ(r.msg, "[DBCS][DINS]do not insert data");
                EXPECT_EQ((int32_t)Get{r.data}.u32(), -1);
            }
        }
        Walk w;
        const struct {
            uint32_t records;
            int end;
        } batches[] = {{2, 0}, {2, 0}, {1, 1}};
        for (const auto &b : batches) {
            Reply r = cl->reply();
            ASSERT_TRUE(r.ok) << r.msg;
            dbsvc::CurHead h;
            EXPECT_TRUE(w.values(r.data, &h));
            EXPECT_EQ(h.records, b.records);
            EXPECT_EQ(h.end, b.end);
        }
        EXPECT_EQ(w.next, 5);
        Reply r = cl->reply();
        ASSERT_TRUE(r.ok) << r.msg;
        EXPECT_EQ(r.msg, "Db information.");
        EXPECT_EQ(cl->owed(), 0);
    }
}

/* A session that ends with requests still in flight (here a request the
 * service refuses, which ends it, and a stopped service) answers what it
 * did: every insert the client saw acknowledged is stored, the replies
 * never sent are reported as failed reads, and nothing after the ending
 * request is stored. */
TEST_F(DbsvOps, SessionEndingWithRequestsInFlight)
{
    start();
    auto stored = [&](int32_t cid, uint64_t ts) {
        uint64_t rec[2] = {0, 0}; /* a low-rate sample: its time, then its value */
        return sdts_get_col_dat(db_, cid, ts, ts, rec, sizeof rec, nullptr) == 1 && rec[0] == ts;
    };
    {
        auto cl = client();
        const int before = 20, after = 20;
        for (int i = 0; i < before + after; i++) {
            if (i == before) {
                ASSERT_TRUE(cl->send("DMOV 9")); /* refused: ends the session */
            }
            double d = i;
            ASSERT_TRUE(cl->send("DINS", Pay().u32((uint32_t)lf_).u64(T0 + (uint64_t)i * kNs).u32(1).raw(&d, 8)));
        }
        for (int i = 0; i < before; i++) {
            Reply r = cl->reply();
            ASSERT_TRUE(r.ok) << i << " " << r.msg;
            EXPECT_TRUE(stored(lf_, T0 + (uint64_t)i * kNs)) << i;
        }
        Reply r = cl->reply();
        EXPECT_EQ(r.code, 400);
        for (int i = 0; i < after; i++) EXPECT_FALSE(cl->reply().sent) << i;
        for (int i = before; i < before + after; i++) EXPECT_FALSE(stored(lf_, T0 + (uint64_t)i * kNs)) << i;
    }
    {
        /* The service stops under a stream of requests kept 64 ahead,
         * into a column whose ring holds them all. */
        const int32_t big = col("big", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=400000");
        auto cl = client();
        const uint64_t t1 = T0;
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) usleep(1000);
            sdts_dbsv_stop(sv_);
        });
        int sent = 0, acked = 0;
        bool failed = false, refused = false;
        for (int i = 0; i < 400000 && !failed; i++) {
            double d = i;
            if (!cl->send("DINS", Pay().u32((uint32_t)big).u64(t1 + (uint64_t)i * kNs).u32(1).raw(&d, 8))) {
                failed = true;
                break;
            }
            sent++;
            while (!failed && cl->owed() >= 64) {
                Reply r = cl->reply();
                if (!r.sent) failed = true;
                else if (!r.ok) refused = failed = true;
                else if (++acked == 100) go.store(true);
            }
        }
        go.store(true);
        stopper.join();
        sv_ = nullptr;
        EXPECT_FALSE(refused);
        EXPECT_TRUE(failed) << "the stream outlasted the stop";
        EXPECT_LT(acked, sent);
        int lost = 0;
        for (int i = 0; i < acked; i++) lost += stored(big, t1 + (uint64_t)i * kNs) ? 0 : 1;
        EXPECT_EQ(lost, 0) << "of " << acked;
    }
}

TEST_F(DbsvOps, CursorBatchesEndFlagAndExtend)
{
    fill_lf(2500);
    start("MAX_REC_CNT=1000;");
    auto cl = client();
    Walk w;
    dbsvc::CurHead h;
    uint64_t end = T0 + 2499 * kNs;
    Reply r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, end));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Cursor is opened.");
    ASSERT_TRUE(w.values(r.data, &h));
    EXPECT_EQ(h.no, 1);
    EXPECT_EQ(h.kind, 1);
    EXPECT_EQ(h.records, 1000u);
    EXPECT_EQ(h.end, 0);
    EXPECT_EQ(h.st, T0);
    EXPECT_EQ(h.ncol, 1u);
    const struct {
        uint32_t records;
        int end;
    } want[] = {{1000, 0}, {500, 1}, {0, 1}};
    for (auto &x : want) {
        r = cl->call("DMOV 1");
        ASSERT_TRUE(r.ok) << r.msg;
        ASSERT_TRUE(w.values(r.data, &h));
        EXPECT_EQ(h.records, x.records);
        EXPECT_EQ(h.end, x.end);
    }
    ASSERT_TRUE(cl->call("DCLS 1").ok);

    /* an extendable cursor over the first half, then extended to the rest */
    Walk e;
    r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + 1200 * kNs, 0, SDTS_CUR_EXTEND));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(e.values(r.data, &h));
    EXPECT_EQ(h.records, 1000u);
    r = cl->call("DMOV 1");
    ASSERT_TRUE(e.values(r.data, &h));
    EXPECT_EQ(h.records, 200u);
    EXPECT_EQ(h.end, 1);
    r = cl->call("DEXT 1", Pay().u64(T0 + 2500 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(e.values(r.data, &h));
    EXPECT_EQ(h.records, 1000u);
    EXPECT_EQ(h.end, 0);
    r = cl->call("DMOV 1");
    ASSERT_TRUE(e.values(r.data, &h));
    EXPECT_EQ(h.records, 300u);
    EXPECT_EQ(h.end, 1);
    EXPECT_EQ(e.next, 2500);
}

TEST_F(DbsvOps, InterleavedCursorsEachGetTheirRecordsInOrder)
{
    /* Plain cursors prepare their next batch after each reply: whatever
     * else the session does between two DMOVs (another cursor, inserts,
     * closing one cursor and opening another in its slot), each DMOV gets
     * the records that follow its own cursor's last ones. */
    fill_lf(3500);
    start("MAX_REC_CNT=300;");
    auto cl = client();
    Walk a, b;
    dbsvc::CurHead h;
    Reply r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + 2999 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(a.values(r.data, &h));
    EXPECT_EQ(h.no, 1);
    b.next = 1000;
    r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0 + 1000 * kNs, T0 + 3499 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(b.values(r.data, &h));
    EXPECT_EQ(h.no, 2);
    bool a_end = false, b_end = false;
    for (int i = 0; i < 40 && !(a_end && b_end); i++) {
        double d = 0.5;
        ASSERT_TRUE(cl->call("DINS", Pay().u32((uint32_t)h_).u64(i == 0 ? T0 : 0).u32(1).raw(&d, 8)).ok);
        if (!a_end) {
            r = cl->call("DMOV 1");
            ASSERT_TRUE(r.ok) << r.msg;
            ASSERT_TRUE(a.values(r.data, &h)) << "cursor 1 at " << a.next;
            a_end = h.end != 0;
        }
        if (!b_end && i % 2 == 0) {
            r = cl->call("DMOV 2");
            ASSERT_TRUE(r.ok) << r.msg;
            ASSERT_TRUE(b.values(r.data, &h)) << "cursor 2 at " << b.next;
            b_end = h.end != 0;
        }
    }
    EXPECT_EQ(a.next, 3000);
    EXPECT_EQ(b.next, 3500);

    /* cursor 1 closed with a batch prepared; the cursor opened next in its
     * slot starts at its own range */
    ASSERT_TRUE(cl->call("DCLS 2").ok);
    Walk c;
    r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + 999 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(c.values(r.data, &h));
    ASSERT_EQ(h.no, 2);
    ASSERT_TRUE(cl->call("DCLS 2").ok);
    Walk d;
    d.next = 2000;
    r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0 + 2000 * kNs, T0 + 2999 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    ASSERT_TRUE(d.values(r.data, &h));
    EXPECT_EQ(h.no, 2);
    EXPECT_EQ(h.records, 300u);
    r = cl->call("DMOV 2");
    ASSERT_TRUE(d.values(r.data, &h));
    EXPECT_EQ(d.next, 2600);
}

TEST_F(DbsvOps, BatchEndsEarlyAtTheDataLimit)
{
    fill_lf(2500);
    /* 1000 records of 48 bytes would pass 8 KiB: batches end early and
     * nothing fetched is lost between them */
    start("MAX_REC_CNT=1000;max_data_size=8192;");
    auto cl = client();
    Walk w;
    dbsvc::CurHead h;
    Reply r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + 2499 * kNs));
    int replies = 1;
    for (;;) {
        ASSERT_TRUE(r.ok) << r.msg;
        ASSERT_TRUE(w.values(r.data, &h));
        ASSERT_LE(r.data.size() + 8, 8192u);
        if (h.end) break;
        ASSERT_GT(h.records, 0u);
        r = cl->call("DMOV 1");
        ASSERT_LT(++replies, 100);
    }
    EXPECT_EQ(w.next, 2500);
    EXPECT_GT(replies, 3);
}

TEST_F(DbsvOps, EmptyRangeAndIntervalCursor)
{
    fill_lf(10);
    start();
    auto cl = client();
    Reply r = cl->call("DOPN", dbsvc::cursor_request({lf_}, T0 + 100 * kNs, T0 + 200 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    Get g{r.data};
    dbsvc::CurHead h = dbsvc::cur_head(g);
    EXPECT_EQ(h.records, 0u);
    EXPECT_EQ(h.end, 1);
    /* the cursor stays open: DMOV answers again */
    EXPECT_TRUE(cl->call("DMOV 1").ok);

    /* 5-second intervals over two columns: interval time, then a value per
     * column; h has no data and sends its value size of zeros */
    r = cl->call("DOPN", dbsvc::cursor_request({lf_, h_}, T0, T0 + 9 * kNs, 5 * kNs));
    ASSERT_TRUE(r.ok) << r.msg;
    Get a{r.data};
    h = dbsvc::cur_head(a);
    EXPECT_EQ(h.no, 2);
    ASSERT_GE(h.records, 1u);
    EXPECT_EQ(h.intv, 5 * kNs);
    a.u32();
    a.u64();
    a.u64();
    for (int k = 0; k < 2; k++) {
        a.u32();
        a.u64();
        a.u32();
        a.u64();
        uint32_t s = a.u32();
        EXPECT_EQ(s, 8u);
        a.raw(s);
    }
    EXPECT_TRUE(a.ok);
}

TEST_F(DbsvOps, CursorLimitAndSlotReuse)
{
    fill_lf(3);
    start("MAX_CURSOR=2;");
    auto cl = client();
    Pay req = dbsvc::cursor_request({lf_}, T0, T0 + 2 * kNs);
    ASSERT_TRUE(cl->call("DOPN", req).ok);
    ASSERT_TRUE(cl->call("DOPN", req).ok);
    Reply r = cl->call("DOPN", req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 582);
    EXPECT_EQ(r.msg, "[DBCS][DOPN]open cursor maximum");
    ASSERT_TRUE(cl->call("DCLS 1").ok);
    r = cl->call("DOPN", req);
    ASSERT_TRUE(r.ok);
    Get g{r.data};
    EXPECT_EQ(g.u8(), 1) << "the freed slot is taken again";
    /* closing a free slot still answers closed */
    ASSERT_TRUE(cl->call("DCLS 2").ok);
    r = cl->call("DCLS 2");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.msg, "Cursor is closed.");
    /* a cursor that fails to open releases its slot */
    r = cl->call("DOPN", dbsvc::cursor_request({999}, T0, T0 + kNs));
    EXPECT_EQ(r.code, 581);
    EXPECT_EQ(r.msg, "[DBCS][DOPN]do not open cursor");
    EXPECT_TRUE(cl->call("DOPN", req).ok);
    /* cursor number 0 names no slot */
    r = cl->call("DMOV 0");
    EXPECT_EQ(r.code, 400);
}

TEST_F(DbsvOps, StatisticsCursorAndDgcs)
{
    fill_lf(20);
    start();
    auto cl = client();
    Pay p = dbsvc::cursor_request({lf_}, T0, T0 + 19 * kNs, 0, SDTS_CUR_STAT);
    p.u32(1).u32((uint32_t)lf_).u32(0).u32(0);
    Reply r = cl->call("DOPE", p);
    ASSERT_TRUE(r.ok) << r.msg << " " << r.count;
    Get g{r.data};
    dbsvc::CurHead h = dbsvc::cur_head(g);
    EXPECT_EQ(h.kind, 2);
    EXPECT_GE(h.records, 1u);
    EXPECT_EQ(h.records, 20u);
    r = cl->call("DGCS 1", Pay().u32((uint32_t)lf_));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.msg, "Cursor statictics is get.");
    /* head and one basic entry, no presence bytes */
    ASSERT_EQ(r.data.size(), 24u + 108u);
    Get s{r.data};
    s.u32();
    EXPECT_EQ(s.u32(), 1u);
    s.u64();
    s.u64();
    EXPECT_EQ(s.u32(), 20u);     /* values counted */
    EXPECT_EQ(s.dbl(), 190.0);   /* their sum, 0 + 1 + ... + 19 */
    /* 10-second intervals with statistics: each value is followed by its
     * presence byte and block, and the blocks fill the reply exactly */
    Pay a = dbsvc::cursor_request({lf_}, T0, T0 + 19 * kNs, 10 * kNs, SDTS_CUR_STAT);
    a.u32(1).u32((uint32_t)lf_).u32(0x4).u32(0);
    r = cl->call("DOPE", a);
    ASSERT_TRUE(r.ok) << r.msg;
    Get ag{r.data};
    h = dbsvc::cur_head(ag);
    ASSERT_EQ(h.no, 2);
    ASSERT_GE(h.records, 1u);
    int blocks = 0;
    for (uint32_t i = 0; i < h.records; i++) {
        ag.raw(12 + 8);
        ag.raw(4 + 8 + 4 + 8);
        ag.raw(ag.u32());
        if (ag.u8() != 1) continue;
        blocks++;
        ag.u32();
        uint32_t n = ag.u32();
        ag.u64();
        ag.u64();
        std::string has = ag.raw(7);
        ASSERT_EQ(has.size(), 7u);
        EXPECT_EQ(has[1], 0) << "ex1 was not asked for";
        const size_t sizes[7] = {108, 60, 40, 64, 72, 24, 188};
        for (uint32_t e = 0; e < n; e++)
            for (int k = 0; k < 7; k++)
                if (has[(size_t)k] == 1) ag.raw(sizes[k]);
    }
    EXPECT_TRUE(ag.ok);
    EXPECT_EQ(ag.left(), 0u);
    EXPECT_GE(blocks, 1);
    ASSERT_TRUE(cl->call("DCLS 2").ok);

    /* a cursor without statistics answers -NG and keeps the session */
    ASSERT_TRUE(cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + kNs)).ok);
    r = cl->call("DGCS 2", Pay().u32((uint32_t)lf_));
    EXPECT_EQ(r.code, 581);
    EXPECT_EQ(r.msg, "[DBCS][DGCS]do not get cursor statistics");
    EXPECT_TRUE(cl->call("DGDI idsz").ok);
}

TEST_F(DbsvOps, DamagedPayloadsEndOnlyTheirSession)
{
    start("max_data_size=1048576;");
    auto other = client();
    struct Case {
        const char *name;
        const char *cmd;
        std::string payload;
    } cases[] = {
        {"column count beyond the frame", "DOPN", Pay().u32(1000000).u32(1).b},
        {"column count 0", "DOPN", Pay().u32(0).u64(T0).u64(0).u64(0).u32(0).b},
        {"column count above 20000", "DOPN", Pay().u32(20001).b + std::string(20001 * 4 + 28, '\0')},
        {"cursor request cut short", "DOPN", Pay().u32(1).u32(1).u64(T0).b},
        {"option count beyond the frame", "DOPE", dbsvc::cursor_request({1}, T0, 0).u32(50000).b},
        {"option text beyond the frame", "DOPE", dbsvc::cursor_request({1}, T0, 0).u32(1).u32(1).u32(0).u32(4000).b},
        {"insert count beyond the data", "DINS", Pay().u32(1).u64(T0).u32(100).dbl(1).b},
        {"insert head cut short", "DINS", Pay().u32(1).u64(T0).b},
        {"name over 255 bytes", "DGCO", std::string(300, 'n')},
        {"rate name over 255 bytes", "DSSR", Pay().dbl(1).raw(std::string(300, 'n')).b},
        {"rate cut short", "DSSR", Pay().u32(1).b},
        {"read buffer above max_data_size", "DGCD", Pay().u32(1).u64(T0).u64(T0).u32(0x7fffffff).b},
        {"read head cut short", "DGCD", Pay().u32(1).u64(T0).b},
        {"latest buffer above max_data_size", "DGCL", Pay().u32(1).u32(2000000).b},
        {"latest with trailing bytes", "DGCL", Pay().u32(1).u32(8).u32(0).b},
        {"info payload too long", "DGCI", Pay().u32(1).u32(1).b},
    };
    for (const Case &c : cases) {
        auto cl = client();
        Reply r = cl->call(c.cmd, &c.payload);
        EXPECT_TRUE(r.sent) << c.name;
        EXPECT_EQ(r.code, 400) << c.name << ": " << r.msg;
        EXPECT_EQ(r.msg.rfind("Bad request.", 0), 0u) << c.name << ": " << r.msg;
        EXPECT_FALSE(cl->call("DGDI idsz").sent) << c.name << ": the session must have ended";
        EXPECT_TRUE(other->call("DGDI idsz").ok) << c.name << ": another session was hurt";
    }
    /* cursor commands with a bad fixed size */
    fill_lf(2);
    auto cl = client();
    ASSERT_TRUE(cl->call("DOPN", dbsvc::cursor_request({lf_}, T0, T0 + kNs, 0, SDTS_CUR_EXTEND)).ok);
    Reply r = cl->call("DEXT 1", Pay().u32(1));
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(other->call("DGDI idsz").ok);
}

/* The stop returns once every session has ended, so the database can be
 * closed at once: a session still cleaning up would read it after its
 * close. Sessions kept busy: clients asking in a loop, and one whose
 * client never reads a 24 MiB reply (no send time-out, so only the stop
 * can end it). */
TEST_F(DbsvOps, StopEndsBusySessionsBeforeTheDatabaseCloses)
{
    start("max_data_size=33554432;send_timeout=0;");
    fill_lf(100);
    svtest::RawClient deaf("127.0.0.1", port_, dir_.path());
    ASSERT_EQ(deaf.login("alice", "secret", "DBCS").rfind("*OK", 0), 0u);
    std::string payload = Pay().u32((uint32_t)lf_).u64(T0).u64(T0 + 100 * kNs).u32(24u << 20).b;
    std::string frame(8, '\0');
    frame[0] = (char)ECI_CS_MARK_CLIENT;
    frame[1] = (char)ECI_CS_TYPE_DBSV;
    for (int i = 0; i < 4; i++) frame[4 + i] = (char)(payload.size() >> (24 - 8 * i));
    frame += payload;
    ASSERT_TRUE(deaf.send("DGCD " + std::to_string(frame.size()) + "\r\n" + frame));
    ASSERT_TRUE(nettest::wait_ready(deaf.fd())) << "the reply never began";

    std::atomic<int> answered{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; i++)
        askers.emplace_back([&, i] {
            auto cl = std::make_unique<dbsvc::Client>(connect());
            if (!cl->ok()) return;
            for (;;) {
                Reply r = i % 2 == 0 ? cl->call("DGDI idsz")
                                     : cl->call("DGCD", Pay().u32((uint32_t)lf_).u64(T0).u64(T0 + 100 * kNs).u32(4096));
                if (!r.ok) return;
                answered.fetch_add(1);
            }
        });
    /* The limit only ends a test that hangs. */
    for (int waited = 0; answered.load() < 20 && waited < 10000; waited++) usleep(1000);
    EXPECT_GE(answered.load(), 20);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sdts_dbsv_stop(sv_), 0);
    sv_ = nullptr;
    auto took = std::chrono::steady_clock::now() - t0;
    sdts_close_db(db_);
    db_ = nullptr;
    EXPECT_LT(took, std::chrono::seconds(3)) << "busy or deaf sessions held the stop up";
    for (std::thread &t : askers) t.join();
}

class DbsvFixedKey : public Service {
 protected:
  std::string db_par() override { return "COL_KEY_ID_SIZE=8;"; }
};

TEST_F(DbsvFixedKey, NameMustBeTheKeySize)
{
    ASSERT_GT(col("abcdefgh", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=8"), 0);
    start();
    auto cl = client();
    Reply r = cl->call("DGCO", Pay().raw("abcdefgh"));
    ASSERT_TRUE(r.ok) << r.msg;
    Get g{r.data};
    g.u32();
    EXPECT_EQ(g.text(), "abcdefgh");
    r = cl->call("DGDI idsz");
    Get k{r.data};
    EXPECT_EQ(k.u32(), 8u);
    r = cl->call("DGCO", Pay().raw("abcdefg"));
    EXPECT_EQ(r.code, 400);
    EXPECT_FALSE(cl->call("DGDI idsz").sent);
}

TEST_F(DbsvOps, UnixSocketReachesTheService)
{
    start();
    dbsvc::Client cl("PORT=" + std::to_string(port_) + ";DOMAIN_DIR=" + dir_.path() +
                     ";USER=alice;PASSWORD=secret;READ_TIMEOUT=10000");
    ASSERT_TRUE(cl.ok());
    EXPECT_TRUE(cl.call("DGDI idsz").ok);
}

}  // namespace
