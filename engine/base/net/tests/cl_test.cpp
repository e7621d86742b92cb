/*
 * Tests of client connections and client threads: connect strings, login
 * against the echo test service, replies whose size field or data is
 * hostile (from a fake server), and client threads that reconnect after
 * the server program restarts but not after a refusal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "eci_error.h"
#include "scratch_dir.h"
#include "sv_test_util.h"

namespace {

/* The echo server program, started and stopped by process id. */
class ServerProcess {
 public:
  explicit ServerProcess(const std::string &spar) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(CORVANTA_ECHO_SERVER, CORVANTA_ECHO_SERVER, spar.c_str(), (char *)nullptr);
      _exit(127);
    }
    close(out[1]);
    char buf[16] = {0};
    ready_ = pid_ > 0 && read(out[0], buf, 6) == 6 && std::string(buf, 6) == "ready\n";
    close(out[0]);
  }
  ~ServerProcess() { stop(); }
  bool ready() const { return ready_; }
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class ClEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = echosvc::install();
    saved_cl_ = g_pcldefs[echosvc::kId - 1];
    g_pcldefs[echosvc::kId - 1] = &echosvc::kClDef;
    ASSERT_EQ(eci_cs_init(), 1);
    port_ = svtest::free_port();
    spar_ = "address_family=1;port_no=" + std::to_string(port_) + ";unix_socket_dir=" + dir_.path() +
            ";account=alice:secret";
    connect_ = "PORT=" + std::to_string(port_) + ";DOMAIN_DIR=" + dir_.path() +
               ";USER=alice;PASSWORD=secret;READ_TIMEOUT=5;LOOP_SLEEP=50";
  }
  void TearDown() override {
    eci_cs_term();
    g_psvdefs[echosvc::kId - 1] = saved_;
    g_pcldefs[echosvc::kId - 1] = saved_cl_;
  }

  /* Waits (bounded only against a hang) until the probe's echo count
   * passes from. */
  static bool echoed_past(const echosvc::Probe &p, int from) {
    for (int i = 0; i < 2000; ++i) {
      if (__atomic_load_n(&p.echoes, __ATOMIC_RELAXED) > from) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  const ecisvdef_t *saved_ = nullptr;
  const ecicldef_t *saved_cl_ = nullptr;
  ScratchDir dir_;
  int port_ = 0;
  std::string spar_, connect_;
};

TEST_F(ClEcho, ConnectStringErrorsBeforeAnySocket) {
  struct Case {
    const char *name;
    const char *connect;
    int code;
  } cases[] = {
      {"no_user", "PASSWORD=x", ECI_CL_E_USER},
      {"empty_user", "USER=;PASSWORD=x", ECI_CL_E_USER},
      {"no_password", "USER=alice", ECI_CL_E_PASSWORD},
      {"port_not_number", "PORT=12a;USER=a;PASSWORD=b", ECI_CL_E_PORT},
      {"negative_timeout", "USER=a;PASSWORD=b;READ_TIMEOUT=-5", ECI_CL_E_TIMEOUT},
      {"write_timeout_text", "USER=a;PASSWORD=b;WRITE_TIMEOUT=ten", ECI_CL_E_TIMEOUT},
      {"use_ssl_word", "USER=a;PASSWORD=b;USE_SSL=yes", ECI_CL_E_SSL_VALUE},
      {"ssl_without_host", "USER=a;PASSWORD=b;USE_SSL=TRUE", ECI_CL_E_HOST},
      {"verify_word", "USER=a;PASSWORD=b;VERIFY=some", ECI_CL_E_SSL_VALUE},
      {"ssl_version_word", "USER=a;PASSWORD=b;SSL_VERSION=SSLv3", ECI_CL_E_SSL_VALUE},
      {"ssl_refused", "HOST=127.0.0.1;USER=a;PASSWORD=b;USE_SSL=true;VERIFY=CA;SSL_VERSION=TLSv1.2",
       ECI_CL_E_SSL},
      {"no_string", nullptr, ECI_CL_E_USER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eci_cl_connect(&echosvc::kClDef, c.connect, nullptr), nullptr);
    EXPECT_EQ(eci_error_code(), c.code);
  }
}

TEST_F(ClEcho, ConnectEchoDisconnect) {
  ServerProcess server(spar_);
  ASSERT_TRUE(server.ready());
  ecicl_t *cl = eci_cl_connect(&echosvc::kClDef, (connect_ + ";WRITE_TIMEOUT=3000000").c_str(), nullptr);
  ASSERT_NE(cl, nullptr) << eci_error_msg();
  EXPECT_EQ(cl->read_timeout, 5000);
  EXPECT_EQ(cl->write_timeout, 30000); /* overflowing product: the default */
  std::string big(40000, 'q'); /* more than one receive area */
  EXPECT_EQ(echosvc::echo(cl, big.data(), (int)big.size()), 0) << eci_error_msg();
  EXPECT_EQ(echosvc::echo(cl, "", 0), 0) << eci_error_msg();
  eci_cl_disconnect(cl);
  EXPECT_EQ(eci_error_code(), 0);
}

TEST_F(ClEcho, LoginRefusals) {
  ServerProcess server(spar_);
  ASSERT_TRUE(server.ready());
  ecicldef_t other = echosvc::kClDef;
  other.name = "dbsv";
  struct Case {
    const char *name;
    const ecicldef_t *def;
    std::string connect;
    int code;
  } cases[] = {
      {"wrong_password", &echosvc::kClDef, connect_ + ";PASSWORD=nope", ECI_CL_E_UNAUTHORIZED},
      {"unknown_user", &echosvc::kClDef, connect_ + ";USER=mallory", ECI_CL_E_UNAUTHORIZED},
      {"other_service", &other, connect_, ECI_CL_E_SERVER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    /* pkval keeps the first of duplicate keys: put overrides first. */
    std::string s = c.connect;
    size_t cut = s.rfind(';');
    std::string conn = c.connect == connect_ ? s : s.substr(cut + 1) + ";" + s.substr(0, cut);
    EXPECT_EQ(eci_cl_connect(c.def, conn.c_str(), nullptr), nullptr);
    EXPECT_EQ(eci_error_code(), c.code);
  }
}

/* A client record over one end of a connected pair, built by hand so
 * that a fake server on the other end can answer anything. The thread's
 * error record starts and ends empty: the checks read its cause, the
 * first error recorded, which a failure earlier on the same thread (the
 * test before, in one process) would otherwise still be. */
struct FakeServed {
  nettest::TcpPair pair;
  ecicldef_t def = echosvc::kClDef;
  ecicl_t rec{};
  ecicsres_t res{};
  FakeServed() {
    eci_error_clear_all();
    rec.mark = ECI_CL_MARK;
    rec.def = &def;
    rec.fd = pair.client;
    rec.sel = eci_select_create();
    eci_select_entry(rec.sel, rec.fd);
    rec.stop = eci_event_create();
    rec.read_timeout = 5000; /* only ends a test that hangs */
    res.dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
  }
  ~FakeServed() {
    eci_cs_dbuf_free(res.dbuf);
    eci_event_dispose(rec.stop);
    eci_select_dispose(rec.sel);
    eci_error_clear_all();
  }
  FakeServed(const FakeServed &) = delete;
  FakeServed &operator=(const FakeServed &) = delete;
  bool ok() const { return pair.ok() && rec.sel != nullptr && rec.stop != nullptr && res.dbuf != nullptr; }
  /* The fake server ends the connection. */
  void hang_up() {
    eci_socket_close(pair.server);
    pair.server = -1;
  }
};

/* A fake server answers the client's read with hostile replies. */
TEST(ClReply, HostileReplies) {
  struct Case {
    const char *name;
    std::string bytes;
    int code;  /* 0: read succeeds */
    int data;  /* bytes of data then */
    const char *msg = nullptr;  /* the message read then, when given */
  } cases[] = {
      {"size_not_number", "*OK 200 0 1x\r\n", ECI_CL_E_FORMAT, 0},
      {"size_negative", "*OK 200 0 -4\r\n", ECI_CL_E_FORMAT, 0},
      {"size_huge", "*OK 200 0 2147483000\r\n", ECI_CL_E_FORMAT, 0},
      {"three_fields", "*OK 200 0\r\n", ECI_CL_E_FORMAT, 0},
      {"more_than_announced_with_line", "*OK 200 0 2\r\nabc", ECI_CL_E_DATA_SIZE, 0},
      {"exact_data", "*OK 200 0 5\r\nabcde", 0, 5},
      {"no_line_end_fills_area", std::string(ECI_CL_RECV_SIZE, 'x'), ECI_CL_E_FORMAT, 0},
      {"closed_early", "*OK 200 0 5\r\nab", ECI_CL_E_CLOSED, 0},
      /* A session-ending failure: the operation's answer and the final
       * line in one read; the first is the reply. */
      {"no_data_then_final_line",
       "-NG 581 182 0 [DBCS][DGCO]do not find column\r\n"
       "-NG 581 0 0 Database operation error.\r\n",
       0, 0, "[DBCS][DGCO]do not find column"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServed f;
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(nettest::send_all(f.pair.server, c.bytes));
    if (c.code == ECI_CL_E_CLOSED) f.hang_up();
    int rc = eci_cl_res_read(&f.rec, &f.res);
    EXPECT_EQ(rc, c.code == 0 ? 0 : -1);
    if (c.code != 0) {
      EXPECT_EQ(eci_error_code(), c.code) << eci_error_msg();
    } else {
      EXPECT_EQ(f.res.dbuf->len, c.data);
      if (c.msg != nullptr) {
        EXPECT_STREQ(f.res.msg, c.msg);
      }
    }
  }
}

TEST(ClReply, DataOneByteTooMany) {
  FakeServed f;
  ASSERT_TRUE(f.ok());
  /* The line arrives alone, then the data with one byte more. */
  ASSERT_TRUE(nettest::send_all(f.pair.server, "*OK 200 0 4\r\n"));
  std::thread late([&] {
    usleep(50 * 1000);
    nettest::send_all(f.pair.server, "abcde");
  });
  EXPECT_EQ(eci_cl_res_read(&f.rec, &f.res), -1);
  late.join();
  /* Either the line and data were read together (400204) or apart (400205). */
  EXPECT_TRUE(eci_error_code() == ECI_CL_E_DATA_LONG || eci_error_code() == ECI_CL_E_DATA_SIZE)
      << eci_error_msg();
}

/* Requests sent ahead of their replies: a fake server answers them all
 * in one stream, then ends the connection; each read returns the reply of
 * the oldest request still owed, a failure reaches exactly the request it
 * belongs to, and the replies the stream cut short are reported failed. */
TEST(ClReply, RepliesOfRequestsSentAhead) {
  struct Want {
    int rc;   /* 0, or the error code of the read */
    int ok, code, count;
    std::string data;
  };
  const std::string big(20000, 'b'); /* longer than a read's area */
  struct Case {
    const char *name;
    int requests;
    std::string stream;
    std::vector<Want> want;
  } cases[] = {
      {"data_nodata_failure_data", 4,
       "*OK 200 0 3\r\nabc*OK 200 5 0 two\r\n-NG 581 182 0 [DBCS][DINS]do not insert data\r\n*OK 200 0 2\r\nde",
       {{0, 1, 200, 0, "abc"}, {0, 1, 200, 5, ""}, {0, 0, 581, 182, ""}, {0, 1, 200, 0, "de"}}},
      {"large_then_small", 2, "*OK 200 0 20000\r\n" + big + "*OK 200 0 1\r\nz",
       {{0, 1, 200, 0, big}, {0, 1, 200, 0, "z"}}},
      /* The server dies after one reply and part of the next. */
      {"cut_in_the_second", 3, "*OK 200 1 0 stored\r\n*OK 200 0 9\r\nabc",
       {{0, 1, 200, 1, ""}, {ECI_CL_E_CLOSED, 0, 0, 0, ""}, {ECI_CL_E_CLOSED, 0, 0, 0, ""}}},
      {"cut_in_a_line", 2, "*OK 200 1 0 stored\r\n*OK 2", {{0, 1, 200, 1, ""}, {ECI_CL_E_CLOSED, 0, 0, 0, ""}}},
      /* Past the last reply owed, bytes are the peer's fault again. */
      {"surplus_after_the_last", 2, "*OK 200 0 0\r\n*OK 200 0 1\r\nxy",
       {{0, 1, 200, 0, ""}, {ECI_CL_E_DATA_SIZE, 0, 0, 0, ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServed f;
    ASSERT_TRUE(f.ok());
    ecicl_t &rec = f.rec;
    ecicsres_t &res = f.res;
    for (int i = 0; i < c.requests; i++) ASSERT_EQ(eci_cl_send_request(&rec, "ECHO\r\n", nullptr), 0);
    EXPECT_EQ(rec.unread, c.requests);
    /* The requests are read first: closing on unread bytes would reset
     * the connection instead of ending it. */
    std::string got;
    char piece[64];
    while (got.size() < (size_t)c.requests * 6) {
      ASSERT_TRUE(nettest::wait_ready(f.pair.server));
      int n = eci_socket_recv(f.pair.server, piece, (int)sizeof piece);
      if (n == ECI_SOCKET_WOULD_BLOCK) continue;
      ASSERT_GT(n, 0);
      got.append(piece, (size_t)n);
    }
    ASSERT_TRUE(nettest::send_all(f.pair.server, c.stream));
    f.hang_up();
    for (size_t i = 0; i < c.want.size(); i++) {
      SCOPED_TRACE(i);
      const Want &w = c.want[i];
      int rc = eci_cl_res_read(&rec, &res);
      if (w.rc != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(eci_error_code(), w.rc) << eci_error_msg();
        eci_error_clear_all();
        continue;
      }
      ASSERT_EQ(rc, 0) << eci_error_code();
      EXPECT_EQ(res.ok, w.ok);
      EXPECT_EQ(res.code, w.code);
      EXPECT_EQ(res.count, w.count);
      EXPECT_EQ(std::string(res.dbuf->data == nullptr ? "" : res.dbuf->data, (size_t)res.dbuf->len), w.data);
    }
    EXPECT_EQ(rec.unread, 0);
  }
}

TEST_F(ClEcho, ThreadReconnectsAfterServerRestart) {
  auto server = std::make_unique<ServerProcess>(spar_);
  ASSERT_TRUE(server->ready());
  echosvc::Probe probe;
  eciclthr_t *t = eci_client_start(echosvc::kId, connect_.c_str(), &probe);
  ASSERT_NE(t, nullptr) << eci_error_msg();
  ASSERT_TRUE(echoed_past(probe, 0));
  EXPECT_EQ(server->stop(), 0);
  int before = __atomic_load_n(&probe.echoes, __ATOMIC_RELAXED);
  server = std::make_unique<ServerProcess>(spar_);
  ASSERT_TRUE(server->ready());
  /* Echoes again: it reconnected to the new server process. */
  EXPECT_TRUE(echoed_past(probe, before));
  int err = -1;
  EXPECT_EQ(eci_cl_is_alive(t, &err), 1);
  EXPECT_EQ(eci_client_stop(t), 0);
  EXPECT_EQ(eci_cl_is_alive(t, &err), 0);
  EXPECT_EQ(err, 0);
  eci_cl_dispose(t);
}

TEST_F(ClEcho, ThreadEndsWithoutReconnectAfterRefusal) {
  ServerProcess server(spar_);
  ASSERT_TRUE(server.ready());
  echosvc::Probe probe;
  probe.refuse = 1;
  eciclthr_t *t = eci_cl_create(&echosvc::kClDef, connect_.c_str(), &probe);
  ASSERT_NE(t, nullptr) << eci_error_msg();
  int err = 0;
  for (int i = 0; i < 1000 && eci_cl_is_alive(t, &err) == 1; ++i) usleep(10 * 1000);
  EXPECT_EQ(eci_cl_is_alive(t, &err), 0);
  EXPECT_EQ(err, 500400); /* the refusal's reply code, never retried */
  eci_cl_dispose(t);
}

TEST_F(ClEcho, ThreadGivesUpAfterLoopRetry) {
  auto server = std::make_unique<ServerProcess>(spar_);
  ASSERT_TRUE(server->ready());
  eciclthr_t *t = eci_cl_create(&echosvc::kClDef, (connect_ + ";LOOP_RETRY=2").c_str(), nullptr);
  ASSERT_NE(t, nullptr);
  server->stop();
  int err = 0;
  for (int i = 0; i < 1000 && eci_cl_is_alive(t, &err) == 1; ++i) usleep(10 * 1000);
  EXPECT_EQ(eci_cl_is_alive(t, &err), 0);
  /* A failure it would have reconnected for, had retries remained. */
  EXPECT_TRUE((err >= 400101 && err <= 400199) || err == 1012 || err == 1013) << err;
  eci_cl_dispose(t);
}

TEST(ClLayer, RegistryAndDefinitions) {
  eci_error_clear_all();
  EXPECT_EQ(eci_client_start(echosvc::kId, "USER=a", nullptr), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_CL_E_ARGS); /* no client definition for id 2 */
  const ecicldef_t *saved = g_pcldefs[echosvc::kId - 1];
  g_pcldefs[echosvc::kId - 1] = &echosvc::kClDef;
  eci_error_clear_all();
  EXPECT_EQ(eci_client_start(echosvc::kId, "USER=a", nullptr), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_CL_E_NOT_INIT);
  const char *name = nullptr;
  int major, minor, patch;
  EXPECT_EQ(eci_cs_cl_get_version(echosvc::kId, &name, &major, &minor, &patch), 3);
  EXPECT_STREQ(name, "echo");
  g_pcldefs[echosvc::kId - 1] = saved;
  ecicldef_t no_loop = echosvc::kClDef;
  no_loop.loop = nullptr;
  eci_error_clear_all();
  EXPECT_EQ(eci_cl_create(&no_loop, "USER=a", nullptr), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_CL_E_NO_THREAD);
}

}  // namespace
