// An insert whose window step refuses the sample after it was stored (the
// worker queue of a WIN_THREAD=T window full, 154008): the call reports
// the failure, the sample stays stored, and what the ring holds, the rate
// history, the insert count, the newest value, the range reads and the
// synchronisation to data files must all agree on it, for every kind a
// worker window can sit on.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "eci_error.h"
#include "sdts_get.h"
#include "sdts_sync_db.h"
#include "sdts_win.h"

namespace {

const uint64_t T0 = 1699999980; // a whole minute, s
const uint64_t kNs = 1000000000u;

// A window callback that blocks until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    std::atomic<int> calls{0};
    void release()
    {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
};

int gated(int kind, const uint64_t *, int32_t, const void *, int32_t, const sdstat_t *, int32_t, void *ctx, int32_t,
          const void *)
{
    Gate *g = static_cast<Gate *>(ctx);
    if (kind != SDTS_WCB_RESULT) return 0;
    g->entered++;
    std::unique_lock<std::mutex> l(g->mu);
    g->cv.wait(l, [g] { return g->open; });
    g->calls++;
    return 0;
}

template <typename P> bool wait_until(P done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(SdtsInsRefused, SampleKeptByARefusedWindowStepIsCountedReadAndWritten)
{
    struct Case {
        const char *what;
        const char *par;
        bool rate_clock; // times from the rate clock (H, M), else given (L)
    };
    const Case cases[] = {
        {"H", "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10", true},
        {"M", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y;SMPL_RATE=10", true},
        {"M COMP_UNIT", "COL_TYPE=M;DATA_TYPE=double;SAVE_COUNT=200;COMP_UNIT=100;WR_DATA=Y;SMPL_RATE=10", true},
        {"L", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100;WR_DATA=Y", false},
    };
    const int kInserts = 6;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint64_t> want_ts;
        for (int i = 0; i < kInserts; i++)
            want_ts.push_back(k.rate_clock ? T0 * kNs + (uint64_t)i * kNs / 10 : (T0 + (uint64_t)i) * kNs);
        Gate g;
        {
            SyncDb s;
            // Opened before the database closes, whatever fails: closing
            // waits for the worker to leave the callback.
            struct Open {
                Gate &g;
                ~Open() { g.release(); }
            } open{g};
            int cid = s.col("c", k.par);
            // Every sample closes the window; the worker takes the first
            // firing into the blocked callback, the queue holds the second,
            // the third finds it full.
            ASSERT_EQ(sdts_set_win(s.db, cid, "w", SDTS_WIN_COUNT, "WIN_COUNT=1;WIN_THREAD=T;WIN_QUEUE_SIZE=1", gated,
                                   &g),
                      0)
                << sd_get_err();
            std::vector<int> rc;
            for (int i = 0; i < kInserts; i++) {
                double v = i + 1;
                uint64_t ts = !k.rate_clock ? want_ts[(size_t)i] : i == 0 ? want_ts[0] : 0;
                rc.push_back(sdts_insert(s.db, cid, ts, &v, 1));
                if (i == 2) {
                    EXPECT_EQ(sd_get_err(), SDTS_E_WIN_QFULL);
                    g.release();
                }
                if (i == 0) {
                    ASSERT_TRUE(wait_until([&] { return g.entered.load() == 1; }));
                }
                // After the refusal each firing is let through before the next.
                if (i >= 2) {
                    ASSERT_TRUE(wait_until([&] { return g.calls.load() == i; }));
                }
            }
            EXPECT_EQ(rc, (std::vector<int>{1, 1, -1, 1, 1, 1}));

            sdtscol_t *c = s.get(cid);
            EXPECT_EQ(sdts_col_icnt(c), (uint64_t)kInserts);
            // The newest value is the sixth, at its own time.
            uint64_t ts = 0;
            double v = 0;
            ASSERT_EQ(sdts_get_col_lval(s.db, cid, &ts, &v, sizeof v), (int)sizeof v) << sd_get_err();
            EXPECT_EQ(v, (double)kInserts);
            EXPECT_EQ(ts, want_ts.back());
            // Every sample reads back from memory at its own time.
            std::vector<uint8_t> buf(16 * kInserts);
            uint64_t first = 0;
            int n = sdts_get_col_dat(s.db, cid, want_ts.front(), want_ts.back(), buf.data(), (int32_t)buf.size(),
                                     &first);
            EXPECT_EQ(n, kInserts) << sd_get_err();
            for (int i = 0; i < n && i < kInserts; i++) {
                uint64_t t = first + (uint64_t)floor(i * 1e8);
                double x;
                if (c->kind == SDTS_CT_H) {
                    memcpy(&x, buf.data() + i * 8, 8);
                } else {
                    memcpy(&t, buf.data() + i * 16, 8);
                    memcpy(&x, buf.data() + i * 16 + 8, 8);
                }
                EXPECT_EQ(t, want_ts[(size_t)i]) << "sample " << i;
                EXPECT_EQ(x, i + 1.0) << "sample " << i;
            }
            EXPECT_EQ(sdts_unset_win(s.db, cid, "w"), 0);
            // The shutdown synchronisation writes every stored sample.
            EXPECT_EQ(s.close(), 0) << sd_get_err();
            std::vector<uint64_t> written;
            for (const auto &p : SyncDb::parts)
                for (const auto &e : p.ents)
                    if (e.id == cid)
                        for (uint64_t t : entry_times(p, e)) written.push_back(t);
            EXPECT_EQ(written, want_ts);
        }
    }
}

} // namespace
