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

namespace {

class Host {
 public:
  Host(const std::string &home, const std::string &db, int port) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("DBSV_PASSWORD", "s3cret", 1);
      std::string p = std::to_string(port);
      execl(CORVANTA_SVHOST, CORVANTA_SVHOST, "--home", home.c_str(), "--db", db.c_str(), "--user", "ops",
            "--port", p.c_str(), "--max-rec-cnt", "50", (char *)nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    char line[64] = {0};
    ready_ = f != nullptr && fgets(line, sizeof line, f) != nullptr && std::string(line) == "ready\n";
    if (f != nullptr) fclose(f);
  }
  ~Host() {
    if (pid_ > 0 && !stopped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  /* Sends sig and waits for the exit; the exit status, or -1. */
  int stop(int sig) {
    kill(pid_, sig);
    int st = 0;
    stopped_ = waitpid(pid_, &st, 0) == pid_;
    return stopped_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool stopped_ = false;
};

TEST(SvHost, ServesOverTcpAndUnixSocketUntilSignalled)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir / "home";
    for (int sig : {SIGTERM, SIGINT}) {
        int port = dbsvt::free_port();
        Host host(home, dir / "db", port);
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
