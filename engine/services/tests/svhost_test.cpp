/*
 * The host program run as a user would: started on a new database in a
 * scratch home, reached over TCP and over its Unix socket with the login
 * it wrote to the password file, and stopped by a signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dbsv_test_util.h"
#include "svhost_proc.h"

namespace {

TEST(SvHost, ServesOverTcpAndUnixSocketUntilSignalled)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir / "home";
    for (int sig : {SIGTERM, SIGINT}) {
        int port = dbsvt::free_port();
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
}

}  // namespace
