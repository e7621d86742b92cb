/*
 * Tests of the service server and its sessions, through the echo test
 * service and a plain socket client: greeting, login, request lines and
 * data split anyhow, hostile sizes and lines, time-outs and the session
 * limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "echo_service.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_mem.h"
#include "scratch_dir.h"
#include "sv_test_util.h"

namespace {

using svtest::RawClient;
using svtest::Reply;

const char kUser[] = "alice";
const char kPass[] = "secret";

/* One server shared by the fixture's tests. */
class SvEcho : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_ = echosvc::install();
    ASSERT_EQ(eci_cs_init(), 1);
    dir_ = new ScratchDir();
    sv_ = porttest::start_on_free_port(&port_, [](int port) {
      std::string spar = "port_no=" + std::to_string(port) + ";unix_socket_dir=" + dir_->path() +
                         ";account=alice:secret;account=bob: pw2;receive_timeout=2;max_data_size=4096";
      return eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_NE(sv_, nullptr) << eci_error_msg();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(eci_server_stop(sv_), 0);
    eci_cs_term();
    delete dir_;
    g_psvdefs[echosvc::kId - 1] = saved_;
  }

  static RawClient *unix_client() { return new RawClient(nullptr, port_, dir_->path()); }
  static RawClient *tcp_client() { return new RawClient("127.0.0.1", port_, ""); }

  static const ecisvdef_t *saved_;
  static ScratchDir *dir_;
  static int port_;
  static ecisv_t *sv_;
};

const ecisvdef_t *SvEcho::saved_;
ScratchDir *SvEcho::dir_;
int SvEcho::port_;
ecisv_t *SvEcho::sv_;

TEST_F(SvEcho, GreetingOverTcpAndUnix) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    std::unique_ptr<RawClient> c(tcp ? tcp_client() : unix_client());
    Reply g = c->read();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.line, "*OK 200 0 41 echo 1.2.3 (7.3.1)");
    ASSERT_EQ(g.data.size(), 41u);
    EXPECT_EQ(g.data[0], ECI_CS_MARK_SERVER);
    EXPECT_EQ(g.data[1], ECI_CS_TYPE_NONCE);
    EXPECT_EQ(g.data.substr(4, 4), std::string("\0\0\0\x21", 4));
    EXPECT_EQ(g.data[40], '\0');
  }
}

/* Requests sent ahead of their replies, arriving in one read or split
 * anywhere (inside a line, inside a frame), are answered one by one in
 * order; a bad one among them ends the session after the ones before it
 * were answered. */
TEST_F(SvEcho, RequestsSentAheadAnsweredInOrder) {
  const std::string batch = svtest::echo_request("one") + svtest::echo_request("second") +
                            svtest::echo_request(std::string(3000, 'x')) + "QUIT\r\n";
  struct Case {
    const char *name;
    std::vector<size_t> cuts;  /* where the bytes are split into writes */
  } cases[] = {
      {"one_write", {}},
      {"cut_in_a_line", {3}},
      {"cut_in_a_frame", {20}},
      {"cut_after_a_request", {svtest::echo_request("one").size()}},
      {"cut_everywhere", {1, 5, 13, 14, 30, 31, 2000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> cl(unix_client());
    ASSERT_EQ(cl->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
    size_t at = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(cl->send(batch.substr(at, cut - at)));
      usleep(2000); /* lets the server read each piece on its own */
      at = cut;
    }
    ASSERT_TRUE(cl->send(batch.substr(at)));
    Reply r = cl->read();
    EXPECT_EQ(r.line, "*OK 200 0 11 echo");
    EXPECT_EQ(r.data.substr(8), "one");
    r = cl->read();
    EXPECT_EQ(r.line, "*OK 200 0 14 echo");
    EXPECT_EQ(r.data.substr(8), "second");
    r = cl->read();
    EXPECT_EQ(r.line, "*OK 200 0 3008 echo");
    EXPECT_EQ(r.data.substr(8), std::string(3000, 'x'));
    EXPECT_EQ(cl->read().line, "*OK 200 0 0 Accepted QUIT request. Disconnect.");
    EXPECT_TRUE(cl->closed());
  }
  /* Bytes past a frame are the next request, here not a command. */
  std::unique_ptr<RawClient> cl(unix_client());
  ASSERT_EQ(cl->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
  ASSERT_TRUE(cl->send(svtest::echo_request("abc") + "XYZW\r\n" + svtest::echo_request("never")));
  EXPECT_EQ(cl->read().line, "*OK 200 0 11 echo");
  EXPECT_EQ(cl->read().line, "-NG 400 0 0 Bad request. Unknown command 'XYZW'.");
  EXPECT_TRUE(cl->closed());
}

/* Runs of requests written at once, the client waiting for the replies
 * of all complete ones before it writes again: replies kept back between
 * reads that find more must still leave before the session waits, also
 * when a full read ends inside a request and the next read finds
 * nothing. */
TEST_F(SvEcho, RunsAnsweredBeforeTheClientWritesAgain) {
  /* Requests of 3019 bytes (3000 of payload), then one making the run
   * total bytes long. */
  auto run_of = [](size_t total, std::vector<std::string> *payloads) {
    std::string run;
    while (total - run.size() > 4096 + 19) {
      payloads->push_back(std::string(3000, 'r'));
      run += svtest::echo_request(payloads->back());
    }
    payloads->push_back(std::string(total - run.size() - 19, 's')); /* line of 11, header of 8 */
    run += svtest::echo_request(payloads->back());
    return run;
  };
  struct Case {
    const char *name;
    size_t total;     /* bytes of the run */
    size_t held_off;  /* its last bytes, written after the other replies came */
  } cases[] = {
      {"fills_one_read_exactly", ECI_SV_RECV_SIZE, 0},
      /* The first read is full and ends inside the last request: the
       * replies before it stay held while the session reads on. */
      {"full_read_ends_inside_a_request", ECI_SV_RECV_SIZE + 2, 2},
      {"ends_inside_a_request", 36000, 2},
  };
  for (const Case &c : cases) {
    for (bool tcp : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (tcp ? " tcp" : " unix"));
      std::vector<std::string> payloads;
      const std::string run = run_of(c.total, &payloads);
      ASSERT_EQ(run.size(), c.total);
      std::unique_ptr<RawClient> cl(tcp ? tcp_client() : unix_client());
      ASSERT_EQ(cl->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
      ASSERT_TRUE(cl->send(run.substr(0, run.size() - c.held_off)));
      const size_t answered = payloads.size() - (c.held_off > 0 ? 1 : 0);
      for (size_t i = 0; i < payloads.size(); i++) {
        SCOPED_TRACE(i);
        if (i == answered) {
          ASSERT_TRUE(cl->send(run.substr(run.size() - c.held_off)));
        }
        Reply r = cl->read();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.line, "*OK 200 0 " + std::to_string(payloads[i].size() + 8) + " echo");
        EXPECT_EQ(r.data.substr(8), payloads[i]);
      }
      ASSERT_TRUE(cl->send("QUIT\r\n"));
      EXPECT_EQ(cl->read().line, "*OK 200 0 0 Accepted QUIT request. Disconnect.");
      EXPECT_TRUE(cl->closed());
    }
  }
}

TEST_F(SvEcho, LoginEchoThenQuit) {
  std::unique_ptr<RawClient> c(unix_client());
  EXPECT_EQ(c->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
  ASSERT_TRUE(c->send(svtest::echo_request("hello")));
  Reply r = c->read();
  EXPECT_EQ(r.line, "*OK 200 0 13 echo");
  EXPECT_EQ(r.data.substr(8), "hello");
  c->send("QUIT\r\n");
  EXPECT_EQ(c->read().line, "*OK 200 0 0 Accepted QUIT request. Disconnect.");
  EXPECT_TRUE(c->closed());
}

/* Every refusal is answered, then the session ends. */
TEST_F(SvEcho, RefusalsAnsweredThenClosed) {
  struct Case {
    const char *name;
    std::string user, pass, kind;
    std::string after;  /* sent after a successful login, or "" */
    const char *reply;
  } cases[] = {
      {"wrong_password", kUser, "wrong", "echo-client", "", "-NG 401 0 0 Unauthorized."},
      {"unknown_user", "mallory", kPass, "echo-client", "", "-NG 401 0 0 Unauthorized."},
      {"blank_before_password", "bob", "pw2", "echo-client", "ECHO x\r\n",
       "-NG 400 0 0 Bad request. Not number data size (ECHO)."},
      {"wrong_kind", kUser, kPass, "other", "", "-NG 401 0 0 Unauthorized."},
      {"short_user", "al", kPass, "echo-client", "", "-NG 400 0 0 Bad request. user name (AUTH) too small."},
      {"second_auth", kUser, kPass, "echo-client", "AUTH alice abcdef echo-client\r\n",
       "-NG 412 0 0 Protocol error. Already authenticated."},
      {"service_refusal", kUser, kPass, "echo-client", "REFU\r\n", "-NG 400 0 0 Bad request. refused here"},
      {"oversized_data", kUser, kPass, "echo-client", "ECHO 4097\r\n",
       "-NG 400 0 0 Bad request. data size (ECHO) too maxmam.[size:4097][max:4096]"},
      {"huge_data", kUser, kPass, "echo-client", "ECHO 99999999999999\r\n",
       "-NG 400 0 0 Bad request. data size (ECHO) too maxmam.[size:2147483647][max:4096]"},
      {"negative_data", kUser, kPass, "echo-client", "ECHO -1\r\n",
       "-NG 400 0 0 Bad request. Not number data size (ECHO)."},
      {"arg_count", kUser, kPass, "echo-client", "ECHO 1 2\r\n",
       "-NG 400 0 0 Bad request. command arguments count error[2]. (ECHO)"},
      {"eleven_args", kUser, kPass, "echo-client", "ECHO 1 2 3 4 5 6 7 8 9 10 11\r\n",
       "-NG 400 0 0 Bad request. command arguments count error[11]. (ECHO)"},
      {"bare_lf", kUser, kPass, "echo-client", "QUIT\n",
       "-NG 400 0 0 Bad request. Command format error (CR+LF not found)."},
      {"line_too_long_no_end", kUser, kPass, "echo-client", "ECHO " + std::string(1100, '1'),
       "-NG 400 0 0 Bad request. Command format error(too long length:[1025])."},
      {"unknown_command", kUser, kPass, "echo-client", "XYZW\r\n",
       "-NG 400 0 0 Bad request. Unknown command 'XYZW'."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawClient> cl(unix_client());
    std::string auth = cl->login(c.user, c.pass, c.kind);
    if (!c.after.empty()) {
      ASSERT_EQ(auth, "*OK 200 0 0 Authenticated.");
      cl->send(c.after);
      EXPECT_EQ(cl->read().line, c.reply);
    } else {
      EXPECT_EQ(auth, c.reply);
    }
    EXPECT_TRUE(cl->closed());
  }
}

TEST_F(SvEcho, CommandsBeforeLoginAreUnauthorized) {
  for (const char *req : {"QUIT\r\n", "ECHO 0\r\n"}) {
    SCOPED_TRACE(req);
    std::unique_ptr<RawClient> c(unix_client());
    ASSERT_TRUE(c->read().ok);
    c->send(req);
    EXPECT_EQ(c->read().line, "-NG 401 0 0 Unauthorized.");
    EXPECT_TRUE(c->closed());
  }
}

TEST_F(SvEcho, RequestsSplitByteByByte) {
  std::unique_ptr<RawClient> c(tcp_client());
  Reply g = c->read();
  ASSERT_TRUE(g.ok);
  char resp[ECI_DIGEST_HEX_SIZE];
  ASSERT_EQ(eci_digest_generate_response(resp, sizeof resp, kUser, kPass, g.data.substr(8, 32).c_str()), 0);
  ASSERT_TRUE(c->trickle(std::string("AUTH alice ") + resp + " echo-client\r\n"));
  EXPECT_EQ(c->read().line, "*OK 200 0 0 Authenticated.");
  std::string payload(300, 'z');
  ASSERT_TRUE(c->trickle(svtest::echo_request(payload)));
  Reply r = c->read();
  EXPECT_EQ(r.line, "*OK 200 0 308 echo");
  EXPECT_EQ(r.data.substr(8), payload);
  /* The session goes on after a split request. */
  ASSERT_TRUE(c->send(svtest::echo_request("again")));
  EXPECT_EQ(c->read().data.substr(8), "again");
}

/* Request data arriving in pieces, fed to the request reader directly so
 * the pieces stay apart. */
TEST(SvRequest, DataInPieces) {
  ecisvcfg_t cfg{};
  cfg.def = &echosvc::kDef;
  cfg.max_data_size = 4096;
  ecisv_t sv{};
  sv.cfg = &cfg;
  ecisvses_t ses{};
  ses.fd = -1;
  ses.server = &sv;
  ses.authenticated = 1;
  auto req = std::make_unique<ecisvreq_t>();
  req->cfg = &cfg;
  req->dbuf = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  auto feed = [&](const std::string &bytes, bool first) {
    memcpy(req->recv, bytes.data(), bytes.size());
    req->fill = (int)bytes.size();
    return first ? eci_sv_ccs_recv_request(&ses, req.get()) : eci_sv_ccs_recv_data(&ses, req.get());
  };
  EXPECT_EQ(feed("ECHO 100\r\n" + std::string(40, 'a'), true), ECI_SVRES_PENDING);
  EXPECT_EQ(req->dbuf->len, 100);
  EXPECT_EQ(feed(std::string(40, 'b'), false), ECI_SVRES_PENDING);
  EXPECT_EQ(req->received, 80);
  /* A byte past the announced size begins the next request. */
  feed(std::string(20, 'c') + "Q", false);
  EXPECT_EQ(req->received, 100);
  EXPECT_EQ(std::string(req->dbuf->data + 80, 20), std::string(20, 'c'));
  EXPECT_EQ(req->next, 1);
  EXPECT_EQ(req->recv[0], 'Q');
  EXPECT_EQ(ses.hold, 1) << "its reply waits for the request behind it";
  eci_g_memdrv.mem_free(ses.held);
  eci_cs_dbuf_free(req->dbuf);
}

TEST_F(SvEcho, SilentOrUnendedClientsDoNotBlockTheNext) {
  std::unique_ptr<RawClient> silent(unix_client());
  std::unique_ptr<RawClient> unended(tcp_client());
  ASSERT_TRUE(unended->send("ECHO 12"));
  std::unique_ptr<RawClient> next(unix_client());
  EXPECT_EQ(next->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
}

TEST_F(SvEcho, ReceiveTimeoutEndsSilentSession) {
  std::unique_ptr<RawClient> c(unix_client());
  ASSERT_EQ(c->login(kUser, kPass), "*OK 200 0 0 Authenticated.");
  EXPECT_EQ(c->read().line, "-NG 601 0 0 Recive timeout.");
  EXPECT_TRUE(c->closed());
}

TEST(SvLimit, SessionLimitAnswers503) {
  const ecisvdef_t *saved = echosvc::install();
  ASSERT_EQ(eci_cs_init(), 1);
  ScratchDir dir;
  int port = svtest::free_port();
  std::string spar = "address_family=1;port_no=" + std::to_string(port) + ";unix_socket_dir=" + dir.path() +
                     ";max_session=1;account=alice:secret";
  ecisv_t *sv = eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(sv, nullptr);
  {
    RawClient first(nullptr, port, dir.path());
    ASSERT_TRUE(first.read().ok);
    RawClient second(nullptr, port, dir.path());
    EXPECT_EQ(second.read().line, "-NG 503 0 0 Server too busy.");
    EXPECT_TRUE(second.closed());
  }
  EXPECT_EQ(eci_server_stop(sv), 0);
  eci_cs_term();
  g_psvdefs[echosvc::kId - 1] = saved;
}

/* A server of its own, so that its time-outs and limit shape no other
 * test. */
struct OwnServer {
  const ecisvdef_t *saved = echosvc::install();
  ScratchDir dir;
  int port = svtest::free_port();
  ecisv_t *sv = nullptr;
  explicit OwnServer(const std::string &keys) {
    if (eci_cs_init() != 1) return;
    std::string spar = "address_family=1;port_no=" + std::to_string(port) + ";unix_socket_dir=" + dir.path() +
                       ";account=alice:secret;" + keys;
    sv = eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
  }
  ~OwnServer() {
    if (sv != nullptr) eci_server_stop(sv);
    eci_cs_term();
    g_psvdefs[echosvc::kId - 1] = saved;
  }
};

TEST(SvTimeout, SessionTimeoutAfterLastReceipt) {
  OwnServer own("session_timeout=1;receive_timeout=0");
  ASSERT_NE(own.sv, nullptr);
  RawClient c(nullptr, own.port, own.dir.path());
  ASSERT_EQ(c.login(kUser, kPass), "*OK 200 0 0 Authenticated.");
  EXPECT_EQ(c.read().line, "-NG 408 0 0 Request timeout.");
  EXPECT_TRUE(c.closed());
}

/* A port another process binds between the test's look and the server's
 * bind (a second test command on the machine) costs the test only another
 * try: the tests start their servers through start_on_free_port. Here the
 * first tries are given ports a listener of the test holds. */
TEST(SvStart, APortTakenMeanwhileIsLeftForAnother) {
  const ecisvdef_t *saved = echosvc::install();
  ASSERT_EQ(eci_cs_init(), 1);
  ScratchDir dir;
  for (int taken : {1, 3}) {
    SCOPED_TRACE(taken);
    std::vector<int> holders;
    for (int i = 0; i < taken; ++i) holders.push_back(eci_socket_open_v4("127.0.0.1", 0));
    int tries = 0, port = 0;
    ecisv_t *sv = porttest::start_on_free_port(&port, [&](int p) {
      const int given = tries < taken ? nettest::bound_port(holders[tries]) : p;
      ++tries;
      std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(given) +
                         ";unix_socket_dir=" + dir.path();
      return eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_NE(sv, nullptr) << eci_error_msg();
    EXPECT_EQ(tries, taken + 1);
    RawClient c("127.0.0.1", port, "");
    EXPECT_TRUE(c.read().ok);
    EXPECT_EQ(eci_server_stop(sv), 0);
    for (int fd : holders) eci_socket_close(fd);
  }
  eci_cs_term();
  g_psvdefs[echosvc::kId - 1] = saved;
}

/* A server of a child process cannot be started again by the test on
 * another port: the test holds its port with a Reservation, bound and not
 * listening, beside which the server binds and listens, and which no bind
 * to port 0 is handed meanwhile. */
TEST(SvStart, ListensOnTheTestsReservedPort) {
  const ecisvdef_t *saved = echosvc::install();
  ASSERT_EQ(eci_cs_init(), 1);
  ScratchDir dir;
  porttest::Reservation reserved;
  ASSERT_GT(reserved.port(), 0);
  for (int other = 0; other < 50; ++other) EXPECT_NE(porttest::free_port(), reserved.port());
  std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(reserved.port()) +
                     ";unix_socket_dir=" + dir.path();
  ecisv_t *sv = eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(sv, nullptr) << eci_error_msg();
  RawClient c("127.0.0.1", reserved.port(), "");
  EXPECT_TRUE(c.read().ok);
  EXPECT_EQ(eci_server_stop(sv), 0);
  eci_cs_term();
  g_psvdefs[echosvc::kId - 1] = saved;
}

/* Starts that must fail leave nothing listening. */
TEST(SvStart, RefusedConfigurations) {
  const ecisvdef_t *saved = echosvc::install();
  ASSERT_EQ(eci_cs_init(), 1);
  ScratchDir dir;
  int port = svtest::free_port();
  std::string base = ";unix_socket_dir=" + dir.path();
  struct Case {
    const char *name;
    std::string spar;
    int code;
  } cases[] = {
      {"v6_without_address", "address_family=6;port_no=" + std::to_string(port), ECI_SV_E_NO_V6},
      {"all_v6_three_ports", "address_family=0;port_no=1,2,3", ECI_SV_E_PORT_COUNT},
      {"ssl_only", "ssl_port_no=" + std::to_string(port), ECI_SV_E_CONFIG},
      {"no_port", "port_no=x", ECI_SV_E_PORT_COUNT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    eci_error_clear_all();
    EXPECT_EQ(eci_server_start_int(echosvc::kId, (c.spar + base).c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(eci_error_code(), c.code);
    struct stat st;
    EXPECT_NE(stat((dir / (".s.RUZIZ." + std::to_string(port))).c_str(), &st), 0);
  }
  /* Five servers at most. */
  std::vector<ecisv_t *> running;
  for (int i = 0; i < ECI_SV_MAX_SERVERS; ++i) {
    std::string spar = "address_family=1;port_no=" + std::to_string(40000 + i) + base;
    running.push_back(eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr));
    ASSERT_NE(running.back(), nullptr);
  }
  eci_error_clear_all();
  std::string sixth = "address_family=1;port_no=40009" + base;
  EXPECT_EQ(eci_server_start_int(echosvc::kId, sixth.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_SV_E_MAX_SERVER);
  /* eci_cs_term stops what is still registered. */
  eci_cs_term();
  eci_error_clear_all();
  EXPECT_EQ(eci_server_start_int(echosvc::kId, sixth.c_str(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(eci_error_code(), ECI_SV_E_NOT_INIT);
  g_psvdefs[echosvc::kId - 1] = saved;
}

TEST(SvLayer, HookAndVersions) {
  EXPECT_EQ(eci_g_cshook.cs_init, &eci_cs_init);
  EXPECT_EQ(eci_g_cshook.cs_term, &eci_cs_term);
  const ecisvdef_t *saved = echosvc::install();
  const char *name = "x";
  int major = 0, minor = 0, patch = 0;
  EXPECT_EQ(eci_sv_get_version(echosvc::kId, &name, &major, &minor, &patch), 3);
  EXPECT_STREQ(name, "echo");
  EXPECT_EQ(major * 100 + minor * 10 + patch, 123);
  EXPECT_EQ(eci_sv_get_version(5, &name, &major, &minor, &patch), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(major, -1);
  g_psvdefs[echosvc::kId - 1] = saved;
}

}  // namespace
