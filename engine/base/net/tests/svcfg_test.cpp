/*
 * Tests of a service's configuration: keys and their defaults from each
 * source (parameter string, the configuration file under the home, a
 * configuration object with a section), the sockets a configuration
 * opens, and the parameter strings built from a property section.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string.h>

#include <string>
#include <vector>

#include "echo_service.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "scratch_dir.h"
#include "sv_test_util.h"

namespace {

class SvCfg : public ::testing::Test {
 protected:
  // The entry returned by install goes back into the table in TearDown, at index id minus one, so
  // later tests do not see the echo service there.
  void SetUp() override { saved_ = echosvc::install(); }
  void TearDown() override { g_psvdefs[echosvc::kId - 1] = saved_; }
  const ecisvdef_t *saved_ = nullptr;
};

// Joins the plain ports with commas, giving an empty string for none, so one comparison covers
// count, order and values. SSL ports are not included.
std::string ports(const ecisvcfg_t *c) {
  std::string s;
  for (int i = 0; i < c->port_count; ++i) s += (i ? "," : "") + std::to_string(c->ports[i]);
  return s;
}

TEST_F(SvCfg, ParameterStringKeys) {
  // Session limits out of range fall back to the default instead of being clamped: 0 and 5000 both
  // give 32, while 1000 is kept. Negative timeouts become 0. A port list ends at its first bad
  // field, so 1,x,3 yields only 1, and giving SSL ports alone removes the default plain port. 0689
  // holds digits that are not octal, so the mode stays 0777.
  struct Case {
    const char *name;
    const char *spar;
    int family;
    const char *ports;
    int ssl_ports, session, recv, send, max_session, perm;
  } cases[] = {
      {"defaults", "", 4, "33741", 0, 60, 30, 30, 32, 0777},
      {"two_ports", "port_no=33441,33541", 4, "33441,33541", 0, 60, 30, 30, 32, 0777},
      {"list_stops_at_bad_field", "port_no=1,x,3", 4, "1", 0, 60, 30, 30, 32, 0777},
      {"four_ports_keep_three", "port_no=1,2,3,4", 4, "1,2,3", 0, 60, 30, 30, 32, 0777},
      {"ssl_drops_default", "ssl_port_no=9000,9001", 4, "", 2, 60, 30, 30, 32, 0777},
      {"negative_timeouts_off", "session_timeout=-1;receive_timeout=-9;send_timeout=-2", 4, "33741", 0, 0,
       0, 0, 32, 0777},
      {"max_session_zero", "max_session=0", 4, "33741", 0, 60, 30, 30, 32, 0777},
      {"max_session_5000", "max_session=5000", 4, "33741", 0, 60, 30, 30, 32, 0777},
      {"max_session_kept", "MAX_SESSION=1000", 4, "33741", 0, 60, 30, 30, 1000, 0777},
      {"perm_octal", "unix_soc_permissions=0660", 4, "33741", 0, 60, 30, 30, 32, 0660},
      {"perm_not_octal", "unix_soc_permissions=0689", 4, "33741", 0, 60, 30, 30, 32, 0777},
      {"family_six", "address_family=6;address_v6=::1", 6, "33741", 0, 60, 30, 30, 32, 0777},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ecisvcfg_t *cfg = eci_sv_cfg_get(&echosvc::kDef, c.spar, nullptr, nullptr, nullptr);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->family, c.family);
    EXPECT_EQ(ports(cfg), c.ports);
    EXPECT_EQ(cfg->ssl_port_count, c.ssl_ports);
    EXPECT_EQ(cfg->session_timeout, c.session);
    EXPECT_EQ(cfg->recv_timeout, c.recv);
    EXPECT_EQ(cfg->send_timeout, c.send);
    EXPECT_EQ(cfg->max_session, c.max_session);
    EXPECT_EQ(cfg->unix_perm, c.perm);
    // No case sets these two values, so their defaults must hold throughout; 52428800 is 50 * 1024
    // * 1024.
    EXPECT_STREQ(cfg->unix_dir, "/tmp");
    EXPECT_EQ(cfg->max_data_size, 52428800);
    eci_sv_cfg_free(cfg);
  }
}

/* With a home, the file is the source: the parameter string's keys and
 * accounts no longer decide, and a missing file fails the start. */
TEST_F(SvCfg, FileUnderHomeAndObjectWithSection) {
  ScratchDir home;
  ASSERT_EQ(mkdir((home / "conf").c_str(), 0700), 0);
  ASSERT_TRUE(home.put("conf/echo.ini", "port_no=5001\nmax_session=7\n[other]\nport_no=6001\n"));
  // If the string still decided, the ports below would read 1 and the lookup of alice would
  // succeed.
  std::string spar = "SVR_PATH=" + home.path() + ";port_no=1;account=alice:secret";
  ecisvcfg_t *cfg = eci_sv_cfg_get(&echosvc::kDef, spar.c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(ports(cfg), "5001");
  EXPECT_EQ(cfg->max_session, 7);
  EXPECT_STREQ(cfg->home, home.path().c_str());
  char ha1[129];
  eci_error_clear_all();
  EXPECT_EQ(eci_sv_auth_get_pass(cfg, "alice", ha1, 128), -1); /* no password file yet */
  EXPECT_EQ(eci_error_last_code(), ECI_SV_E_PASS_OPEN);
  eci_sv_cfg_free(cfg);

  eciprop_t *obj = eci_prop_create_str("port_no=1\n[server]\nport_no=7001,7002\nreceive_timeout=5\n");
  ASSERT_NE(obj, nullptr);
  // An object passed in beats the home: neither 5001 from the file nor the top-level port_no=1 is
  // used, only the named section. The caller still owns obj and destroys it after the
  // configuration.
  cfg = eci_sv_cfg_get(&echosvc::kDef, spar.c_str(), nullptr, obj, "server");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(ports(cfg), "7001,7002");
  EXPECT_EQ(cfg->recv_timeout, 5);
  eci_sv_cfg_free(cfg);
  eci_prop_destroy(obj);

  ScratchDir empty_home;
  spar = "SVR_PATH=" + empty_home.path();
  EXPECT_EQ(eci_sv_cfg_get(&echosvc::kDef, spar.c_str(), nullptr, nullptr, nullptr), nullptr);
}

TEST_F(SvCfg, HomeVariableComesFirst) {
  ScratchDir home;
  ASSERT_EQ(mkdir((home / "conf").c_str(), 0700), 0);
  ASSERT_TRUE(home.put("conf/echo.ini", "port_no=5002\n"));
  ecisvdef_t def = echosvc::kDef;
  def.home_env = "ECHO_TEST_HOME";
  setenv("ECHO_TEST_HOME", home.path().c_str(), 1);
  // The string's path leads nowhere, and a missing file makes the call return null, so getting
  // port 5002 proves the variable was used.
  ecisvcfg_t *cfg = eci_sv_cfg_get(&def, "SVR_PATH=/nonexistent", nullptr, nullptr, nullptr);
  // Unset before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("ECHO_TEST_HOME");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(ports(cfg), "5002");
  eci_sv_cfg_free(cfg);
}

TEST_F(SvCfg, TwoPortsOpenFourSocketsWithPermissions) {
  ASSERT_EQ(eci_cs_init(), 1);
  ScratchDir dir;
  int p1 = 0, p2 = 0;
  ecisv_t *sv = porttest::start_on_free_port(&p1, [&](int p) {
    // Chosen anew on each call and captured by reference, so p2 ends up as the port of the last
    // attempt.
    p2 = porttest::free_port();
    std::string spar = "address_v4=127.0.0.1;port_no=" + std::to_string(p) + "," + std::to_string(p2) +
                       ";unix_socket_dir=" + dir.path() + ";unix_soc_permissions=0660";
    return eci_server_start_int(echosvc::kId, spar.c_str(), nullptr, nullptr, nullptr);
  });
  ASSERT_NE(sv, nullptr);
  // Each port opens a TCP and a Unix socket, in that order, so the second port's Unix socket is at
  // index 3.
  ASSERT_EQ(sv->port_count, 4);
  EXPECT_EQ(sv->ports[0]->kind, ECI_SV_KIND_V4);
  EXPECT_EQ(sv->ports[1]->kind, ECI_SV_KIND_UNIX);
  EXPECT_EQ(sv->ports[3]->port, p2);
  struct stat st;
  ASSERT_EQ(stat((dir / (".s.RUZIZ." + std::to_string(p2))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A complete greeting shows that the port is really served. Each client disconnects at the end
  // of its turn, before the server is stopped.
  for (int port : {p1, p2}) {
    svtest::RawClient c("127.0.0.1", port, "");
    EXPECT_TRUE(c.read().ok);
  }
  EXPECT_EQ(eci_server_stop(sv), 0);
  eci_cs_term();
}

TEST(SvSpar, BuiltFromSection) {
  std::string longv(600, 'v');
  std::string text = "[rep]\nhost=db1\nport=33441\nuser=rep_user\npassword=it's\nempty=\nbig1=" + longv +
                     "\nbig2=" + longv + "\nafter=x\n";
  eciprop_t *p = eci_prop_create_str(text.c_str());
  ASSERT_NE(p, nullptr);
  const eciscprop_t *sect = eci_prop_search_sect(p, "rep");
  // Each table row names a key and says whether its value is quoted; a null name ends the table. A
  // value holding a single quote, such as it's, gets double quotes, and an empty value is left
  // out. big1 takes 606 characters and big2 would bring the sum to 1212, so building stops there:
  // after is dropped too, though it would fit.
  struct Case {
    const char *name;
    std::vector<ecisvspar_t> table;
    const char *prefix;
    std::string out;
  } cases[] = {
      {"quoted_and_bare", {{"HOST", 1}, {"PORT", 0}, {"USER", 0}, {"PASSWORD", 1}, {"EMPTY", 0}, {nullptr, 0}},
       "read_timeout=30;", "read_timeout=30;HOST='db1';PORT=33441;USER=rep_user;PASSWORD=\"it's\";"},
      {"over_1024_drops_rest", {{"big1", 0}, {"big2", 0}, {"after", 0}, {nullptr, 0}}, "",
       "big1=" + longv + ";"},
      {"no_prefix", {{"port", 0}, {nullptr, 0}}, nullptr, "port=33441;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char *out = eci_sv_cfg_create_spar(sect, c.table.data(), c.prefix);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.out);
    EXPECT_LT(strlen(out), 1024u);
    // The string has to go back through the engine's memory driver, not through free().
    eci_g_memdrv.mem_free(out);
  }
  eci_prop_destroy(p);
}

}  // namespace
