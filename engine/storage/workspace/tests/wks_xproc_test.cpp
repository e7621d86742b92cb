// Two processes on one workspace: a child commits transactions that each
// add one key to two indexes, until its I/O driver fails the k-th write of
// a commit and the child leaves at once, as a writer that died inside its
// commit would. The parent reads both indexes under the shared lock all
// the while and afterwards: it must never see the two differ (half a
// commit), and it must keep every commit the child reported.
//
// Nothing here depends on timing: a commit refused because the reader held
// its lock too long is simply tried again, only the armed write ends the
// child, and the child arms it only once the parent has read beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drv_test_util.h"
#include "wks_test_util.h"

namespace {

/* Fails the k-th write of a database file counted from arming. */
class FailKth {
 public:
  FailKth()
      : drv_([](eciiodrv_t &d) {
          d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
            if (s_armed && ++s_count == s_k) {
              s_fired = true;
              return -1;
            }
            return eci_g_iodrv_fio.write(fd, p, len, off);
          };
        }) {}
  void arm(int k) {
    s_k = k;
    s_count = 0;
    s_fired = false;
    s_armed = true;
  }
  bool fired() const { return s_fired; }

 private:
  static inline bool s_armed = false, s_fired = false;
  static inline int s_k = 0, s_count = 0;
  BrokenDriver drv_;
};

/* The child of one round, ended by its id when the round ends early. */
struct Child {
  pid_t pid = -1;
  int go = -1; /* write end: one byte lets the child arm its fault */
  ~Child() {
    if (go >= 0) close(go);
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Mode {
  const char *name;
  const char *extra;
};

class WksXprocTest : public WksTest, public ::testing::WithParamInterface<Mode> {
 protected:
  /* Both key counts read under one shared lock; false when the lock or
   * the read was not had just now. */
  bool read_both(eciwks_t *w, int64_t *a, int64_t *b) {
    int32_t me = eci_tm_thread_self();
    if (eci_wks_lock(w, me, ECI_WKS_LOCK_SHARED, 1, nullptr) != 0) {
      eci_error_clear_all();
      return false;
    }
    *a = count_keys(w, "a", 0);
    *b = count_keys(w, "b", 0);
    eci_wks_unlock(w, me, ECI_WKS_LOCK_SHARED);
    eci_error_clear_all();
    return *a >= 0 && *b >= 0;
  }

  /* One transaction adding seq to both indexes: 0 committed, else the
   * step that failed (3 begin, 4 insert, 5 commit), with the transaction
   * ended. */
  static int commit_one(eciwks_t *w, int32_t seq) {
    int32_t me = eci_tm_thread_self();
    uint64_t rid = (uint64_t)seq;
    const void *keys[] = {&seq, nullptr};
    if (eci_wtrn_begin(w, me, 1) != 0) return 3;
    if (eci_widx_insert_ext(w, "a", keys, &rid, 8, 1) != 0 ||
        eci_widx_insert_ext(w, "b", keys, &rid, 8, 1) != 0) {
      eci_wtrn_rollback(w, me, 1);
      return 4;
    }
    return eci_wtrn_commit(w, me, 1) != 0 ? 5 : 0;
  }

  /* The child: commits until the armed write fails (in a begin, a write
   * or a commit), reporting each committed count through fd, then leaves
   * without closing. It arms the fault before its third commit, once the
   * parent has said through go that it has read. A transaction refused
   * only because the reader held its lock is tried again; any other
   * failure before the fault fired is the engine's, and the exit code
   * names its step. */
  [[noreturn]] void child(int fd, int go, int k) {
    eciwks_t *w = eci_wks_open(pstr(GetParam().extra).c_str());
    if (w == nullptr) _exit(2);
    FailKth fault;
    for (int32_t seq = 1; seq < 200; seq++) {
      if (seq == 3) {
        char c;
        if (read(go, &c, 1) != 1) _exit(8);
        fault.arm(k);
      }
      for (;;) {
        eci_error_clear_all();
        int step = commit_one(w, seq);
        if (step == 0) break;
        if (fault.fired()) _exit(0);
        if (!code_recorded(ECI_WKS_E_BUSY)) _exit(step);
      }
      if (write(fd, &seq, sizeof seq) != (ssize_t)sizeof seq) _exit(6);
    }
    _exit(7);
  }
};

TEST_P(WksXprocTest, ReaderNeverSeesHalfACommit) {
  std::string p = pstr(GetParam().extra);
  int total_reads = 0;
  for (int k = 1; k <= 16; k++) {
    SCOPED_TRACE(k);
    eci_wks_delete(p.c_str());
    eci_error_clear_all();
    ASSERT_EQ(eci_wks_create(p.c_str()), 0) << eci_error_msg();
    {
      eciwks_t *w = eci_wks_open(p.c_str());
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(make_index(w, "a"), 0);
      ASSERT_EQ(make_index(w, "b"), 0);
      ASSERT_EQ(eci_wks_close(w), 0);
    }
    /* go is a socket pair so that a send to a child already gone fails
     * instead of raising SIGPIPE in the test. */
    int fds[2], go[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, go), 0);
    Child ch;
    ch.pid = fork();
    ASSERT_GE(ch.pid, 0);
    if (ch.pid == 0) {
      close(fds[0]);
      close(go[1]);
      child(fds[1], go[0], k);
    }
    close(fds[1]);
    close(go[0]);
    ch.go = go[1];
    eciwks_t *w = eci_wks_open(p.c_str());
    ASSERT_NE(w, nullptr) << eci_error_msg();
    int status = 0;
    bool exited = false;
    int reads = 0;
    /* Only a hang ends the loop here; a slow machine merely takes longer. */
    int64_t deadline = now_ms() + 300000;
    while (!exited && now_ms() < deadline) {
      exited = waitpid(ch.pid, &status, WNOHANG) == ch.pid;
      int64_t a, b;
      if (read_both(w, &a, &b)) {
        if (reads++ == 0) (void)send(ch.go, "g", 1, MSG_NOSIGNAL);
        ASSERT_EQ(a, b) << "a reader saw half a commit";
      }
      usleep(200); /* room for the writer's exclusive lock */
    }
    if (!exited) FAIL() << "the child did not finish";
    ch.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child stopped before its commit failed";
    int32_t last = 0, seq;
    while (read(fds[0], &seq, sizeof seq) == (ssize_t)sizeof seq) last = seq;
    close(fds[0]);
    // After the writer is gone: the files are put back into agreement by
    // the next reader, which sees every reported commit and at most the
    // one that failed.
    int64_t a = -1, b = -1;
    bool ok = false;
    for (int i = 0; i < 200 && !ok; i++) ok = read_both(w, &a, &b);
    ASSERT_TRUE(ok) << "the workspace stayed unreadable";
    EXPECT_EQ(a, b);
    EXPECT_GE(a, last);
    EXPECT_LE(a, last + 1);
    EXPECT_EQ(eci_wks_close(w), 0);
    total_reads += reads;
  }
  EXPECT_GT(total_reads, 0) << "the reader never read while the writer ran";
}

INSTANTIATE_TEST_SUITE_P(Journals, WksXprocTest,
                         ::testing::Values(Mode{"TransactionFile", "LOCK_RETRY=400;LOCK_SLEEP=2;"},
                                           Mode{"Wal", "WAL=on;LOCK_RETRY=400;LOCK_SLEEP=2;"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
