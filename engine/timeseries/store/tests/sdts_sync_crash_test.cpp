// A process killed while it inserts and synchronises: every sample it was
// told was synchronised is in the data files afterwards, with its value,
// whatever write the kill cut short. The child runs the engine on its own
// (forked before any engine state exists in the parent) and reports, after
// each synchronisation that succeeded, how many samples it had stored.
#include <gtest/gtest.h>

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sd.h"
#include "sdts_col.h"
#include "sdts_datf.h"
#include "sdts_db.h"
#include "sdts_ins.h"
#include "sdts_sync.h"
#include "sdts_test_util.h"

namespace {

const int kBatch = 37;       // samples per insert: intervals end inside a batch
const int kRate = 100;       // Hz; 200 samples per interval of 2 s

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Inserts sample numbers as values and synchronises in turn, regular and
 * shutdown mode (which writes the open interval too); after a shutdown
 * synchronisation every sample stored so far is on disk, and their count
 * goes to the parent. Never returns. */
[[noreturn]] void child_main(const std::string &path, int out)
{
    if (sd_init(nullptr) != 0) _exit(2);
    sdtsdb_t *db = sdts_open_db(("DB_PATH=" + path + ";").c_str());
    if (db == nullptr) _exit(3);
    std::string par = "COL_TYPE=H;DATA_TYPE=double;SAVE_COUNT=100000;WR_DATA=Y;SMPL_RATE=" + std::to_string(kRate);
    int cid = sdts_create_col(db, "h", par.c_str());
    if (cid != 1) _exit(4);
    // Times well in the past, so that every interval is due at once.
    uint64_t t0 = ((uint64_t)time(nullptr) - 100000) / 60 * 60 * 1000000000ull;
    std::vector<double> v(kBatch);
    uint32_t stored = 0;
    for (int round = 0;; round++) {
        for (int i = 0; i < kBatch; i++) v[(size_t)i] = stored + (uint32_t)i;
        if (sdts_insert(db, cid, stored == 0 ? t0 : 0, v.data(), kBatch) != kBatch) _exit(5);
        stored += kBatch;
        int mode = round % 3 == 2 ? SDTS_SYNC_SHUTDOWN : 0;
        if (sdts_sync_db(db, mode, nullptr) != 0) _exit(6);
        if (mode == SDTS_SYNC_SHUTDOWN && write(out, &stored, sizeof stored) != (ssize_t)sizeof stored) _exit(7);
    }
}

std::vector<std::string> g_files;
int collect(const char *p, const struct stat *, int type, struct FTW *f)
{
    size_t n = strlen(p + f->base);
    if (type == FTW_F && n == SDTS_DATF_NAME && p[f->base + 18] == 'H') g_files.push_back(p);
    return 0;
}

TEST(SdtsSyncCrash, EverySampleReportedSynchronisedIsInTheFiles)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Killed after so many reports, and so many microseconds more: inside
    // an insert, a synchronisation or a file write, wherever it falls.
    struct Kill {
        int reports;
        int delay_us;
    } const kills[] = {{1, 0}, {3, 150}, {8, 700}, {20, 2500}};
    for (const Kill &kl : kills) {
        SCOPED_TRACE(kl.reports);
        std::string path = dir / ("db" + std::to_string(kl.reports));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            child_main(path, p[1]);
        }
        close(p[1]);
        uint32_t reported = 0;
        int64_t deadline = now_ms() + 20000;
        bool eof = false;
        for (int got = 0; !eof && got < kl.reports;) {
            int64_t left = deadline - now_ms();
            if (left <= 0) break;
            struct pollfd pf = {p[0], POLLIN, 0};
            if (poll(&pf, 1, (int)left) <= 0) continue;
            uint32_t v;
            if (read(p[0], &v, sizeof v) == (ssize_t)sizeof v) {
                reported = v;
                got++;
            } else {
                eof = true;
            }
        }
        usleep((useconds_t)kl.delay_us);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        uint32_t v;
        while (read(p[0], &v, sizeof v) == (ssize_t)sizeof v) reported = v;
        close(p[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

        // Every complete data file holds only true samples; together they
        // hold every sample reported.
        EngineStarted engine;
        ASSERT_TRUE(engine.ok());
        g_files.clear();
        nftw(path.c_str(), collect, 16, FTW_PHYS);
        std::set<uint64_t> found;
        for (const std::string &f : g_files) {
            sdtsdatf_t *d = nullptr;
            ASSERT_EQ(sdts_get_datf(0, f.c_str(), 0, &d), 1) << f;
            for (const sdtsdpart_t *part = d->parts; part != nullptr; part = part->next) {
                for (int32_t i = 0; i < part->hdr.n; i++) {
                    const sdtscent_t &e = part->ents[i];
                    ASSERT_EQ(e.len, e.count * 8);
                    for (int32_t k = 0; k < e.count; k++) {
                        double x;
                        memcpy(&x, part->data + e.off + 8 * k, 8);
                        uint64_t n = e.first - 1 + (uint64_t)k;
                        ASSERT_EQ(x, (double)n) << f;
                        found.insert(n);
                    }
                }
            }
            sdts_destroy_datf(d);
        }
        EXPECT_GT(reported, 0u);
        uint64_t missing = 0;
        for (uint64_t n = 0; n < reported; n++) missing += found.count(n) == 0;
        EXPECT_EQ(missing, 0u) << "of " << reported << " samples reported synchronised";
    }
}

} // namespace
