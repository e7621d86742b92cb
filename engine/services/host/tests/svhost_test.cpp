/*
 * The host program run as a user would: started on a new database in a
 * scratch home, reached over TCP and over its Unix socket with the login
 * it wrote to the password file, and stopped by a signal.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbsv_test_util.h"
#include "rep_test_util.h"
#include "sdts_ins.h"
#include "svhost_proc.h"

namespace {

TEST(SvHost, ServesOverTcpAndUnixSocketUntilSignalled)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir / "home";
    for (int sig : {SIGTERM, SIGINT}) {
        porttest::Reservation reserved;  // the host's port while it runs
        int port = reserved.port();
        SvHostProc host({"--home", home, "--db", dir / "db", "--user", "ops", "--port", std::to_string(port),
                          "--max-rec-cnt", "50"},
                         {{"DBSV_PASSWORD", "s3cret"}});
        ASSERT_TRUE(host.ready());
        struct stat st;
        EXPECT_EQ(stat((home + "/conf/dbsvpasswd").c_str(), &st), 0);
        {
            dbsvc::Client tcp("HOST=127.0.0.1;PORT=" + std::to_string(port) +
                              ";USER=ops;PASSWORD=s3cret;READ_TIMEOUT=10000");
            ASSERT_TRUE(tcp.ok());
            dbsvc::Reply r = tcp.call("DGDI idsz");
            EXPECT_TRUE(r.ok) << r.msg;
            dbsvc::Client unix_sock("PORT=" + std::to_string(port) + ";DOMAIN_DIR=" + home +
                                    ";USER=ops;PASSWORD=s3cret;READ_TIMEOUT=10000");
            ASSERT_TRUE(unix_sock.ok());
            EXPECT_TRUE(unix_sock.call("DGDI full").ok);
            dbsvc::Client wrong("HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=ops;PASSWORD=guess");
            EXPECT_FALSE(wrong.ok());
        }
        EXPECT_EQ(host.stop(sig), 0);
        /* the next run listens on a new port: let it write a new configuration */
        unlink((home + "/conf/dbsv.ini").c_str());
    }
}

TEST(SvHost, BadUsageAndAMissingPassword)
{
    EXPECT_EQ(system((std::string(CORVANTA_SVHOST) + " --home >/dev/null 2>&1").c_str()) >> 8, 2);
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string cmd = "env -u DBSV_PASSWORD " + std::string(CORVANTA_SVHOST) + " --home " + (dir / "h") +
                      " --db " + (dir / "db") + " --user ops >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()) >> 8, 2);
    for (const char *bad : {"--sync-interval -1", "--sync-interval 1s", "--db-par 'DB_PATH=/elsewhere;'"}) {
        std::string c = std::string(CORVANTA_SVHOST) + " --home " + (dir / "h") + " --db " + (dir / "db") + " " + bad +
                        " >/dev/null 2>&1";
        EXPECT_EQ(system(c.c_str()) >> 8, 2) << bad;
    }
}

/* A host with a database service (login ops, s3cret) and the replication
 * passwords in its variables; extra: more arguments. */
std::unique_ptr<SvHostProc> rep_host(const std::string &home, const std::string &db, int port,
                                     const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"--home", home, "--db", db, "--user", "ops", "--port", std::to_string(port),
                                     "--max-rec-cnt", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<SvHostProc>(
        args, std::vector<std::pair<std::string, std::string>>{
                  {"DBSV_PASSWORD", "s3cret"}, {"REPSV_PASSWORD", "r3p"}, {"REPCL_PASSWORD", "r3p"}});
}

/* The newest double of column name in a host's database, read through
 * its database service; NaN when there is none yet. */
double newest_value(int port, const char *name)
{
    dbsvc::Client cl("HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=ops;PASSWORD=s3cret;READ_TIMEOUT=10000");
    dbsvc::Reply r = cl.call("DGCO", dbsvc::Pay().raw(name));
    if (!r.ok) return NAN;
    dbsvc::Get c{r.data};
    uint32_t cid = c.u32();
    r = cl.call("DGCL", dbsvc::Pay().u32(cid).u32(8));
    dbsvc::Get g{r.data};
    if (!r.ok || (int32_t)g.u32() <= 0) return NAN;
    g.u64();
    std::string v = g.raw(8);
    double d = NAN;
    if (v.size() == 8) memcpy(&d, v.data(), 8);
    return d;
}

TEST(SvHost, ReplicationServiceAndClientFromArguments)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(sd_init(nullptr), 0);
    sdtsdb_t *mdb = sdts_open_db(("DB_PATH=" + dir / "mdb" + ";").c_str());
    ASSERT_NE(mdb, nullptr);
    int32_t lf = sdts_create_col(mdb, "lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    ASSERT_GT(lf, 0);
    for (int i = 1; i <= 3; i++) {
        double d = i;
        ASSERT_EQ(sdts_insert(mdb, lf, rept::T0 + (uint64_t)i * rept::kNs, &d, 1), 1);
    }
    /* Host a takes pushed columns on its replication service; host b pulls
     * them from there with a client of its own. */
    porttest::Reservation ports[3];  // the hosts' ports while they run
    int a_port = ports[0].port(), a_rep = ports[1].port(), b_port = ports[2].port();
    auto a = rep_host(dir / "a", dir / "adb", a_port, {"--rep-port", std::to_string(a_rep), "--rep-user", "rep"});
    ASSERT_TRUE(a->ready());
    {
        rept::Driven push("HOST=127.0.0.1;PORT=" + std::to_string(a_rep) +
                              ";USER=rep;PASSWORD=r3p;MODE=M;COLS=lf;INTERVAL=0;READ_TIMEOUT=30",
                          mdb);
        ASSERT_TRUE(push.ok()) << eci_error_msg();
        ASSERT_EQ(push.start(), 0) << eci_error_msg();
        ASSERT_EQ(push.step(), 0) << eci_error_msg();
        EXPECT_EQ(newest_value(a_port, "lf"), 3.0);
        auto b = rep_host(dir / "b", dir / "bdb", b_port,
                          {"--rep-connect",
                           "HOST=127.0.0.1;PORT=" + std::to_string(a_rep) + ";USER=rep;MODE=S;COLS=lf;INTERVAL=20"});
        ASSERT_TRUE(b->ready());
        double d = 4;
        ASSERT_EQ(sdts_insert(mdb, lf, rept::T0 + 4 * rept::kNs, &d, 1), 1);
        ASSERT_EQ(push.step(), 0) << eci_error_msg();
        EXPECT_TRUE(rept::wait_for([&] { return newest_value(b_port, "lf") == 4.0; }));
        EXPECT_EQ(b->stop(SIGTERM), 0);
    }
    EXPECT_EQ(a->stop(SIGTERM), 0);
    sdts_close_db(mdb);
    sd_end();
}

uint64_t wall_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Every stored value of column cid of the database at path: time -> value. */
std::multimap<uint64_t, double> stored_values(const std::string &path, int32_t cid)
{
    std::multimap<uint64_t, double> out;
    sdtsdb_t *db = sdts_open_db(("DB_PATH=" + path + ";").c_str());
    EXPECT_NE(db, nullptr) << sd_get_err();
    if (db == nullptr) return out;
    sdtscur_t *cur = sdts_open_cur(db, &cid, 1, 1, 0, 0, SDTS_CUR_PERSDAT);
    EXPECT_NE(cur, nullptr) << sd_get_err();
    while (cur != nullptr && sdts_fetch_cur(cur) == 1) {
        sdtscurval_t v{};
        if (sdts_get_cur_dat(cur, &v) != 0 || v.len != 8) break;
        double d;
        memcpy(&d, v.value, 8);
        out.emplace(v.ts, d);
    }
    if (cur != nullptr) sdts_close_cur(cur);
    sdts_close_db(db);
    return out;
}

/* Inserts acknowledged by a host survive its SIGKILL once they are older
 * than its durability window: here SYNC_PERIOD_L (1 s, the database's)
 * + SYNC_LAG_L (1 s, given with --db-par) + the 1 s synchronisation
 * interval. A second of slack is left for a slow machine. */
TEST(SvHost, KilledHostKeepsEveryInsertOlderThanItsDurabilityWindow)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir / "home", path = dir / "db";
    ASSERT_EQ(sd_init(nullptr), 0);
    sdtsdb_t *db = sdts_open_db(("DB_PATH=" + path + ";SYNC_PERIOD_L=1;").c_str());
    ASSERT_NE(db, nullptr) << sd_get_err();
    int32_t cid = sdts_create_col(db, "l", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=100000;WR_DATA=Y");
    ASSERT_GT(cid, 0) << sd_get_err();
    ASSERT_EQ(sdts_close_db(db), 0);

    const uint64_t window = 3000000000u, slack = 1000000000u;
    std::vector<std::string> args = {"--home", home, "--db", path, "--user", "ops", "--db-par", "SYNC_LAG_L=1;",
                                     "--sync-interval", "1", "--port", ""};
    std::map<uint64_t, double> sent;
    uint64_t killed_at = 0;
    {
        porttest::Reservation reserved;
        args.back() = std::to_string(reserved.port());
        SvHostProc host(args, {{"DBSV_PASSWORD", "s3cret"}});
        ASSERT_TRUE(host.ready());
        dbsvc::Client cl("HOST=127.0.0.1;PORT=" + args.back() + ";USER=ops;PASSWORD=s3cret;READ_TIMEOUT=10000");
        ASSERT_TRUE(cl.ok());
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(6000);
        for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
            uint64_t ts = wall_ns();
            if (!sent.empty() && ts <= sent.rbegin()->first) ts = sent.rbegin()->first + 1;
            double v = i * 0.25;
            dbsvc::Reply r = cl.call("DINS", dbsvc::Pay().u32((uint32_t)cid).u64(ts).u32(1).raw(&v, 8));
            ASSERT_TRUE(r.ok) << r.msg << " " << r.count;
            sent[ts] = v;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        killed_at = wall_ns();
        EXPECT_EQ(host.stop(SIGKILL), -1);
    }
    {
        // The killed database opens again and serves.
        porttest::Reservation reserved;
        args.back() = std::to_string(reserved.port());
        SvHostProc again(args, {{"DBSV_PASSWORD", "s3cret"}});
        ASSERT_TRUE(again.ready());
        EXPECT_EQ(again.stop(SIGTERM), 0);
    }
    std::multimap<uint64_t, double> got = stored_values(path, cid);
    size_t due = 0;
    for (const auto &[ts, v] : sent) {
        size_t n = got.count(ts);
        EXPECT_LE(n, 1u) << "stored twice: " << ts;
        if (ts + window + slack < killed_at) {
            due++;
            EXPECT_EQ(n, 1u) << "lost: " << (killed_at - ts) / 1000000 << " ms before the kill";
        }
        if (n == 1) {
            EXPECT_EQ(got.find(ts)->second, v);
        }
    }
    EXPECT_GT(due, 100u);
    for (const auto &[ts, v] : got) EXPECT_EQ(sent.count(ts), 1u) << "never sent: " << ts;
    sd_end();
}

}  // namespace
