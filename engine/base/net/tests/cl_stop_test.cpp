/*
 * Stopping a client thread while it waits: in its loop's interval wait on
 * the connection, in a request whose reply the server holds back, in the
 * greeting of a reconnect to a server that never greets, and in the sleep
 * between reconnects. The stop returns promptly, and by then the thread
 * has ended and closed its connection (the definition's free has run), so
 * the caller may free what the client works on.
 *
 * The test service "clstop" (id 2, like the echo service) answers "PING"
 * at once and "HOLD" only after a gate the test opens.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "eci_cl.h"
#include "eci_error.h"
#include "eci_socket.h"
#include "eci_sv.h"
#include "scratch_dir.h"
#include "sv_test_util.h"

namespace clstop {

using Clock = std::chrono::steady_clock;

constexpr int kId = 2;
constexpr int kPingCode = 921;
constexpr int kHoldCode = 922;

enum class Loop { kInterval, kHeldRequest, kPing };

/* What the callbacks of both sides saw; one per case. */
struct Probe {
  Loop loop = Loop::kPing;
  std::atomic<int> in_loop{0}; /* loop calls that have not returned */
  std::atomic<int> pings{0};   /* answered pings */
  std::atomic<int> objects{0}; /* service objects made and not yet freed: open connections */
  std::mutex m;
  std::condition_variable cv;
  bool held = false; /* guarded by m: a HOLD request is in the service */
  bool open = false; /* guarded by m: HOLD may answer */
};
Probe *g_probe = nullptr;

/* ---- server side ---------------------------------------------------------- */

const ecicscmd_t kCmds[] = {
    {"PING", kPingCode, 1, 0},
    {"HOLD", kHoldCode, 1, 0},
};

int auth(ecisvreq_t *, void *, const char *) { return 0; }

int reply(ecisvses_t *ses, ecisvreq_t *req) {
  if (req->code == kHoldCode) {
    std::unique_lock<std::mutex> lock(g_probe->m);
    g_probe->held = true;
    g_probe->cv.notify_all();
    /* The limit only ends a test that hangs. */
    g_probe->cv.wait_for(lock, std::chrono::seconds(30), [] { return g_probe->open; });
  } else if (req->code != kPingCode) {
    return 0;
  }
  return eci_sv_ccs_reply_message(ses, 1, 200, "done");
}

void *alloc_req(ecisvses_t *ses) { return ses; }

const ecisvdef_t kSvDef = {
    kId, "clstop", 0, 1, 0, 0, nullptr, "conf", "clstop.ini", "clstoppasswd", 33743, kCmds, 2,
    nullptr, nullptr, nullptr, nullptr, alloc_req, nullptr, auth, nullptr, reply,
};

/* ---- client side ---------------------------------------------------------- */

int request(ecicl_t *cl, const char *line) {
  if (eci_cl_send_data(cl, line, (int)strlen(line)) != 0 || eci_cl_res_read(cl, cl->res) != 0) return -1;
  return cl->res->ok ? 0 : -1;
}

int cl_start(ecicl_t *) { return 0; }

int cl_loop(ecicl_t *cl) {
  auto *p = (Probe *)cl->obj;
  p->in_loop.fetch_add(1);
  int rc = 0;
  switch (p->loop) {
    case Loop::kInterval:
      /* As the replication client waits between its batches. */
      (void)eci_event_wait(cl->stop, 60000);
      break;
    case Loop::kHeldRequest:
      rc = request(cl, "HOLD\r\n");
      break;
    case Loop::kPing:
      rc = request(cl, "PING\r\n");
      if (rc == 0) p->pings.fetch_add(1);
      (void)eci_event_wait(cl->stop, 20);
      break;
  }
  p->in_loop.fetch_sub(1);
  return rc;
}

void cl_stop(ecicl_t *) {}
void *cl_alloc(ecicl_t *, void *arg) {
  ((Probe *)arg)->objects.fetch_add(1);
  return arg;
}
void cl_free(void *obj) { ((Probe *)obj)->objects.fetch_sub(1); }

const ecicldef_t kClDef = {
    "clstop", nullptr, "clstop-client", 0, 1, 0, 33743, cl_start, cl_loop, cl_stop, cl_alloc, cl_free,
    0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool wait_until(const std::function<bool()> &pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) usleep(10 * 1000);
  return pred();
}

TEST(ClStop, EndsTheThreadWhereverItWaits) {
  /* The stop pauses 500 ms after the thread ended; a wait notices the
   * stop within a 100 ms slice. The rest is room for a loaded machine,
   * well below the 4.5 s after which a stop used to give up. */
  constexpr int kStopLimitMs = 2500;
  const struct Case {
    const char *name;
    Loop loop;
    /* After the first ping the server goes away; silent: a listener that
     * never greets takes its port, else nothing does. */
    bool server_goes = false;
    bool silent = false;
    const char *keys = "";
  } cases[] = {
      {"interval wait on the connection", Loop::kInterval},
      {"request whose reply is held", Loop::kHeldRequest},
      {"reconnect whose greeting never comes", Loop::kPing, true, true, "LOOP_SLEEP=50"},
      {"sleep between reconnects", Loop::kPing, true, false, "LOOP_SLEEP=60000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.loop = c.loop;
    g_probe = &probe;
    const ecisvdef_t *saved = g_psvdefs[kId - 1];
    g_psvdefs[kId - 1] = &kSvDef;
    ASSERT_EQ(eci_cs_init(), 1);
    ScratchDir dir;
    int port = 0;
    ecisv_t *sv = porttest::start_on_free_port(&port, [&](int p) {
      std::string spar = "address_family=4;address_v4=127.0.0.1;port_no=" + std::to_string(p) +
                         ";unix_socket_dir=" + dir.path() + ";account=alice:secret";
      return eci_server_start_int(kId, spar.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_NE(sv, nullptr) << eci_error_msg();
    /* No read time-out: only the stop may end a wait for a reply. */
    std::string connect = "HOST=127.0.0.1;PORT=" + std::to_string(port) +
                          ";USER=alice;PASSWORD=secret;READ_TIMEOUT=0;" + c.keys;
    eciclthr_t *t = eci_cl_create(&kClDef, connect.c_str(), &probe);
    ASSERT_NE(t, nullptr) << eci_error_msg();

    int silent = -1;
    if (c.loop == Loop::kHeldRequest) {
      std::unique_lock<std::mutex> lock(probe.m);
      ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.held; }));
    } else if (c.loop == Loop::kPing) {
      ASSERT_TRUE(wait_until([&] { return probe.pings.load() > 0; }));
    }
    if (c.server_goes) {
      ASSERT_EQ(eci_server_stop(sv), 0);
      sv = nullptr;
      if (c.silent) {
        silent = eci_socket_open_v4("127.0.0.1", port);
        ASSERT_GE(silent, 0);
        /* A connection waits in its backlog: the client is in the greeting. */
        ASSERT_TRUE(nettest::wait_ready(silent));
      }
    }
    usleep(200 * 1000); /* well inside the wait */
    ASSERT_EQ(eci_cl_is_alive(t, nullptr), 1);

    Clock::time_point t0 = Clock::now();
    eci_cl_stop(t);
    int64_t took = ms_since(t0);
    /* Read before anything else could let the thread go on. */
    EXPECT_EQ(eci_thread_is_alive(t->thread), 0) << "the thread was still running when the stop returned";
    EXPECT_EQ(probe.in_loop.load(), 0);
    EXPECT_EQ(probe.objects.load(), 0) << "the connection must be closed before the stop returns";
    EXPECT_LT(took, kStopLimitMs);
    int err = -1;
    EXPECT_EQ(eci_cl_is_alive(t, &err), 0);
    if (c.server_goes) {
      /* Stopped while reconnecting: the failure it reconnected for. */
      EXPECT_TRUE((err >= 400101 && err <= 400199) || err == 1012 || err == 1013) << err;
    } else {
      EXPECT_EQ(err, 0) << "a loop call cut short by the stop is no failure";
    }
    eci_cl_dispose(t);

    {
      std::lock_guard<std::mutex> lock(probe.m);
      probe.open = true;
      probe.cv.notify_all();
    }
    if (silent >= 0) eci_socket_close(silent);
    if (sv != nullptr) {
      EXPECT_EQ(eci_server_stop(sv), 0);
    }
    eci_cs_term();
    g_psvdefs[kId - 1] = saved;
    g_probe = nullptr;
  }
}

}  // namespace clstop
