/*
 * Stopping a server with busy sessions: the stop returns only once every
 * session has ended and freed its per-session data, and the service's
 * stop_server has run on the stopping thread; a session in a long service
 * call is waited for, a client that stops reading holds nothing up.
 *
 * The test service "stop" (id 2, like the echo service) answers
 * "WAIT" after a gate the test opens, and "ECHO <size>" with the data it
 * received, so a large echo that its client never reads leaves the
 * session blocked in its send.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eci_cl.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_sv.h"
#include "scratch_dir.h"
#include "sv_test_util.h"

namespace svstop {

using Clock = std::chrono::steady_clock;
using svtest::RawClient;

constexpr int kId = 2;
constexpr int kWaitCode = 911;
constexpr int kEchoCode = 912;

/* What the service's callbacks saw; reset by each test. */
struct Probe {
  std::atomic<int> live_sessions{0}; /* per-session data made and not yet freed */
  std::atomic<int> stopped{0};       /* stop_server calls */
  std::mutex m;
  std::condition_variable cv;
  bool entered = false; /* guarded by m: a WAIT request is in the service */
  bool open = false;    /* guarded by m: WAIT may answer */
};
Probe *g_probe = nullptr;

const ecicscmd_t kCmds[] = {
    {"WAIT", kWaitCode, 1, 0},
    {"ECHO", kEchoCode, 2, 1},
};

int auth(ecisvreq_t *, void *, const char *) { return 0; }

int reply(ecisvses_t *ses, ecisvreq_t *req) {
  if (req->code == kEchoCode) return eci_sv_ccs_reply_data(ses, 1, 200, "echo", req->dbuf->data, req->dbuf->len);
  if (req->code != kWaitCode) return 0;
  {
    std::unique_lock<std::mutex> lock(g_probe->m);
    g_probe->entered = true;
    g_probe->cv.notify_all();
    /* The limit only ends a test that hangs. */
    g_probe->cv.wait_for(lock, std::chrono::seconds(30), [] { return g_probe->open; });
  }
  return eci_sv_ccs_reply_message(ses, 1, 200, "waited");
}

void *alloc_req(ecisvses_t *ses) {
  g_probe->live_sessions.fetch_add(1);
  return ses;
}
void free_req(void *) { g_probe->live_sessions.fetch_sub(1); }

int svobj;
void *start_server(ecisv_t *, void *) { return &svobj; }
void stop_server(void *) { g_probe->stopped.fetch_add(1); }

const ecisvdef_t kDef = {
    kId, "stop", 0, 1, 0, 0, nullptr, "conf", "stop.ini", "stoppasswd", 33742, kCmds, 2,
    nullptr, nullptr, start_server, stop_server, alloc_req, free_req, auth, nullptr, reply,
};

std::string frame_of(size_t n) {
  std::string frame(8, '\0');
  frame[0] = (char)ECI_CS_MARK_CLIENT;
  frame[1] = 1;
  for (int i = 0; i < 4; i++) frame[4 + i] = (char)(n >> (24 - 8 * i));
  frame.append(n, 'x');
  return frame;
}

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(SvStop, WaitsForEverySessionThenFreesTheServer) {
  /* The gate stays shut well past the 3.2 s after which a stop used to
   * leave a session running; the stop must still wait for it. */
  constexpr int kGateMs = 4000;
  /* Generous: a stop notices the end of a session within a slice or two,
   * the rest is room for a loaded machine. */
  constexpr int kSlackMs = 2500;
  const struct Case {
    const char *name;
    bool long_request;
  } cases[] = {
      {"a client that stops reading and an idle one", false},
      {"the same and a session in a long service call", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    g_probe = &probe;
    const ecisvdef_t *saved = g_psvdefs[kId - 1];
    g_psvdefs[kId - 1] = &kDef;
    ASSERT_EQ(eci_cs_init(), 1);
    ScratchDir dir;
    int port = 0;
    /* No send time-out: only the stop may end the session whose client
     * does not read. */
    ecisv_t *sv = porttest::start_on_free_port(&port, [&](int p) {
      std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(p) +
                         ";unix_socket_dir=" + dir.path() +
                         ";account=alice:secret;send_timeout=0;max_data_size=33554432";
      return eci_server_start_int(kId, spar.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_NE(sv, nullptr) << eci_error_msg();

    std::vector<std::unique_ptr<RawClient>> clients;
    auto logged_in = [&]() {
      clients.push_back(std::make_unique<RawClient>("127.0.0.1", port, ""));
      EXPECT_EQ(clients.back()->login("alice", "secret"), "*OK 200 0 0 Authenticated.");
      return clients.back().get();
    };
    /* The long call's session is the first the stop comes to. */
    if (c.long_request) {
      ASSERT_TRUE(logged_in()->send("WAIT\r\n"));
      std::unique_lock<std::mutex> lock(probe.m);
      ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.entered; }));
    }
    logged_in(); /* idle */
    /* An echo far above what the socket buffers hold, never read: the
     * session blocks in its send once the reply starts to arrive. */
    RawClient *deaf = logged_in();
    std::string big = frame_of(24u << 20);
    ASSERT_TRUE(deaf->send("ECHO " + std::to_string(big.size()) + "\r\n" + big));
    ASSERT_TRUE(nettest::wait_ready(deaf->fd()));
    std::thread opener;
    if (c.long_request) {
      opener = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kGateMs));
        std::lock_guard<std::mutex> lk(probe.m);
        probe.open = true;
        probe.cv.notify_all();
      });
    }
    EXPECT_EQ(probe.live_sessions.load(), c.long_request ? 3 : 2);

    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(eci_server_stop(sv), 0);
    int64_t took = ms_since(t0);
    /* Read before anything else can end a session. */
    EXPECT_EQ(probe.live_sessions.load(), 0) << "a session was still running when the stop returned";
    EXPECT_EQ(probe.stopped.load(), 1) << "stop_server must have run before the stop returned";
    if (c.long_request) {
      {
        /* Whether the gate was open, not the time taken: a busy machine may start the
         * opener's 4 s well before the stop. */
        std::lock_guard<std::mutex> lk(probe.m);
        EXPECT_TRUE(probe.open) << "the stop returned while a service call was in progress";
      }
      EXPECT_LT(took, kGateMs + kSlackMs);
      opener.join();
    } else {
      EXPECT_LT(took, kSlackMs) << "a client that does not read held the stop up";
    }
    clients.clear();
    eci_cs_term();
    g_psvdefs[kId - 1] = saved;
    g_probe = nullptr;
  }
}

}  // namespace svstop
