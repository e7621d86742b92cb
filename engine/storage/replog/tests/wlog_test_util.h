/*
 * Test helpers of the change log: replicated memory workspaces with a
 * multi-value index of text keys, writes and reads through them, and a
 * replication definition built from a property text.
 */
#ifndef CORVANTA_TESTS_WLOG_TEST_UTIL_H
#define CORVANTA_TESTS_WLOG_TEST_UTIL_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "eci_pkval.h"
#include "eci_wlog.h"
#include "egi.h"
#include "wks_test_util.h"

namespace wlogtest {

constexpr const char *kIdx = "kv";

/* A multi-value index of text keys (up to 32 bytes) with values in rows. */
inline eciwidxcre_t kv_record() {
  eciwidxcre_t r;
  memset(&r, 0, sizeof r);
  r.wr_kind = ECIIDX_KIND_MT;
  r.wr_subkind = 1;
  r.wr_keytype = ECIDT_VARCHAR;
  r.wr_keysize = 32;
  return r;
}

inline std::string mem_params(const std::string &name) {
  return "TYPE=MEMORY;NAME=" + name + ";REP=mem;BLOCK_SIZE=4096;LOCK_RETRY=3;LOCK_SLEEP=5;BEGIN_RETRY=3;BEGIN_SLEEP=5;";
}

/* A replication definition owning its property list. */
struct Def {
  explicit Def(const std::string &props = "", uint8_t role = ECI_REPDEF_ROLE_0, const char *name = "kvdb") {
    memset(&def, 0, sizeof def);
    def.rd_name = name;
    def.rd_role = role;
    if (!props.empty()) list = eci_pkval_create(props.c_str());
    def.rd_rep_prop = list;
    def.rd_sync_retry = 3;
    def.rd_sync_sleep = 1;
  }
  ~Def() { eci_pkval_destroy(list); }
  Def(const Def &) = delete;
  Def &operator=(const Def &) = delete;
  ecirepdef_t def;
  ecipkval_t *list = nullptr;
  std::string peer;
};

inline int put(eciwks_t *w, const char *key, const std::string &v, const char *idx = kIdx) {
  const void *keys[] = {key, nullptr};
  return eci_widx_insert_ext(w, idx, keys, v.data(), (int32_t)v.size(), 0);
}
inline int upd(eciwks_t *w, const char *key, const std::string &v) {
  const void *keys[] = {key, nullptr};
  return eci_widx_update_ext(w, kIdx, keys, v.data(), (int32_t)v.size(), 0);
}
inline int del(eciwks_t *w, const char *key) {
  const void *keys[] = {key, nullptr};
  return eci_widx_delete_ext(w, kIdx, keys, nullptr, 0);
}
/* The value under key, or "<none>". */
inline std::string get(eciwks_t *w, const char *key) {
  char buf[256];
  int n = egi_get_mtd(w, kIdx, key, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, (size_t)n);
}

/* The committed entries' commands by key, in the log's own order. */
inline std::string entries(const eciwlog_t *log) {
  std::string out;
  for (const eciwlogent_t *e = log->wl_all; e != nullptr; e = e->le_anext) {
    uint16_t cmd, namelen;
    memcpy(&cmd, e->le_img + 2, 2);
    memcpy(&namelen, e->le_img + 4, 2);
    out += (char)cmd;
    out += (const char *)e->le_img + ECI_WLOG_IMG_HDR + namelen;
    out += ' ';
  }
  return out;
}

/* 1 when code is on the calling thread's error stack. */
inline bool wlog_has_code_for_test(int code) {
  const ecieinf_t *first = eci_error_get_stack(), *last = eci_error_get_last_einf();
  for (const ecieinf_t *e = first; first != nullptr && last != nullptr && e <= last; ++e)
    if (e->code == code) return true;
  return false;
}

/* The calling thread's error stack as text, for failure messages. */
inline std::string errs() {
  char buf[4096] = "";
  eci_error_get_stack_message("errors", buf, sizeof buf);
  return buf;
}

/* Started engine, the change log installed for the test's length. */
class WlogTest : public WksTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WksTest::SetUp());
    saved_ = eci_g_wlog_hook;
    eci_wlog_install();
  }
  void TearDown() override {
    WksTest::TearDown();
    eci_g_wlog_hook = saved_;
  }
  /* Opens a replicated memory workspace with the index kv. */
  eciwks_t *open_rep(const std::string &name, const Def &d) {
    eciwks_t *w = eci_wks_open_int(mem_params(name).c_str(), &d.def);
    EXPECT_NE(w, nullptr) << eci_error_msg();
    if (w == nullptr) return nullptr;
    eciwidxcre_t r = kv_record();
    EXPECT_EQ(eci_widx_ddl(w, ECI_WIDX_DDL_CREATE, kIdx, &r, nullptr, 0), 0) << eci_error_msg();
    return w;
  }
  const eciwloghook_t *saved_ = nullptr;
};

}  // namespace wlogtest

#endif
