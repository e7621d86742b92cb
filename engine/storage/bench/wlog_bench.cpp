// The change log's cost to writers and one synchronisation over loopback.
//
// Commits on a replicated memory workspace (REP=mem, its change log
// recording every write) beside a second one of the same kind whose change
// log is detached (the limit: the writes alone): single-insert commits and
// 10,000-insert commits into a multi-value index of text keys, in
// microseconds per commit, with the ratio with/without (target 1.3 or
// less). Then one synchronisation of 100,000 entries from a client
// workspace to a replication server over loopback (the test-only server
// of storage/testing/krc_server.h on the service framework), in
// milliseconds and entries per second.
//
//   wlog_bench [--tiny]      --tiny: a fiftieth of the work (the CTest smoke run)
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "bench_util.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_pkval.h"
#include "eci_tm.h"
#include "egi.h"
#include "krc_server.h"

namespace {

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void die(const char *what) {
  fprintf(stderr, "%s failed: %d %s\n", what, eci_error_code(), eci_error_msg());
  exit(1);
}

const char kIdx[] = "kv";

eciwks_t *open_ws(const char *name, const ecirepdef_t *def) {
  std::string p = std::string("TYPE=MEMORY;NAME=") + name + ";BLOCK_SIZE=4096;REP=mem;";
  eciwks_t *w = eci_wks_open_int(p.c_str(), def);
  if (w == nullptr) die("open");
  eciwidxcre_t r;
  memset(&r, 0, sizeof r);
  r.wr_kind = ECIIDX_KIND_MT;
  r.wr_subkind = 1;
  r.wr_keytype = ECIDT_VARCHAR;
  r.wr_keysize = 32;
  if (eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, kIdx, &r, nullptr, 0) != 0) die("index");
  return w;
}

void insert(eciwks_t *w, int64_t i) {
  char key[32];
  snprintf(key, sizeof key, "key-%09lld", (long long)i);
  const void *keys[] = {key, nullptr};
  static const char value[64] = "a value of sixty-four bytes, as a small record carries";
  if (eci_widx_insert_ext(w, kIdx, keys, value, sizeof value, 0) != 0) die("insert");
}

/* The log is emptied past this many entries, as a sync would. */
int64_t g_clear_at = 100000;

/* Microseconds per commit of `per` inserts, `commits` times. */
double commits(eciwks_t *w, int64_t &next, int commits, int per) {
  int32_t me = eci_tm_thread_self();
  double t0 = now_us();
  for (int c = 0; c < commits; ++c) {
    if (per > 1 && eci_wtrn_begin(w, me, 0) != 0) die("begin");
    for (int i = 0; i < per; ++i) insert(w, next++);
    if (per > 1 && eci_wtrn_commit(w, me, 0) != 0) die("commit");
    // The log is emptied as a sync would, so that it never reaches its limit.
    if (w->wk_wlog != nullptr && w->wk_wlog->wl_hash_cnt > g_clear_at) eci_wlog_log_clear(w->wk_wlog);
  }
  return (now_us() - t0) / commits;
}

}  // namespace

int main(int argc, char **argv) {
  bool tiny = argc > 1 && strcmp(argv[1], "--tiny") == 0;
  int singles = tiny ? 200 : 10000, bigs = tiny ? 1 : 5, per = tiny ? 200 : 10000;
  int64_t sync_n = tiny ? 2000 : 100000;
  if (tiny) g_clear_at = 2000;
  if (eci_init(nullptr, 0) != 0) die("init");
  eci_wlog_install();
  BenchDir dir("wlog_bench");

  ecipkval_t *props = eci_pkval_create("log_max_cnt=1000000;hash_size=65536;");
  ecirepdef_t def;
  memset(&def, 0, sizeof def);
  def.rd_name = "kvdb";
  def.rd_role = ECI_REPDEF_ROLE_0;
  def.rd_rep_prop = props;

  eciwks_t *rep = open_ws("bench_rep", &def);
  eciwks_t *plain = open_ws("bench_plain", &def);
  eciwlog_t *detached = plain->wk_wlog;
  plain->wk_wlog = nullptr;
  int64_t nr = 0, np = 0;
  // Warm both (first pages, caches) before measuring, the log through one
  // fill up to its clear, as a log that has run for a while and been
  // synchronised: a long-running log reuses its memory, while the first
  // fill after start touches it fresh. Both get the same records, so that
  // their indexes stay of one size.
  for (int64_t n = 0; n <= g_clear_at; n += per) {
    commits(rep, nr, 1, per);
    commits(plain, np, 1, per);
  }
  if (rep->wk_wlog->wl_hash_cnt > 0) eci_wlog_log_clear(rep->wk_wlog);
  // Alternating rounds, so that neither side gets the warmer machine.
  double s_rep = 0, s_plain = 0, b_rep = 0, b_plain = 0;
  for (int round = 0; round < 2; ++round) {
    s_plain += commits(plain, np, singles / 2, 1) / 2;
    s_rep += commits(rep, nr, singles / 2, 1) / 2;
    b_plain += commits(plain, np, bigs, per) / 2;
    b_rep += commits(rep, nr, bigs, per) / 2;
  }
  eci_wks_close(rep);
  plain->wk_wlog = detached;
  eci_wks_close(plain);

  // One synchronisation of sync_n entries to the server.
  krcsrv::ServerState st;
  ecirepdef_t sdef = def;
  sdef.rd_role = ECI_REPDEF_ROLE_1;
  st.wks = open_ws("bench_server", &sdef);
  int port = 0;
  const ecisvdef_t *saved = nullptr;
  ecisv_t *sv = krcsrv::start_on_free_port(&st, dir.path(), &saved, &port);
  if (sv == nullptr) die("server start");
  std::string peer = krcsrv::peer(port, dir.path());
  ecirepdef_t cdef = def;
  cdef.rd_peer = peer.c_str();
  eciwks_t *cl = open_ws("bench_client", &cdef);
  int64_t nc = 0;
  commits(cl, nc, 1, (int)sync_n);
  int answer = 0;
  double t0 = now_us();
  if (eci_kvssv_repcl_sync(cl->wk_wlog, 0, &answer) != 0) die("sync");
  double sync_us = now_us() - t0;
  eci_wks_close(cl);
  eci_server_stop(sv);
  g_psvdefs[3] = saved;
  eci_wks_close(st.wks);
  eci_pkval_destroy(props);

  printf("commits on a memory workspace, with the change log (REP=mem) and without\n");
  printf("  %6d single-insert commits   with %8.2f us   without %8.2f us   ratio %5.2f (target 1.3 or less)\n",
         singles, s_rep, s_plain, s_rep / s_plain);
  printf("  %6d-insert commits (x%d)    with %8.0f us   without %8.0f us   ratio %5.2f (target 1.3 or less)\n",
         per, bigs, b_rep, b_plain, b_rep / b_plain);
  printf("one synchronisation of %lld entries over loopback: %.1f ms (%.0f entries/s)\n", (long long)sync_n,
         sync_us / 1e3, sync_n / (sync_us / 1e6));
  eci_end();
  return 0;
}
