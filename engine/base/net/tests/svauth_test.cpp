// Service logins: password files written through rename (one line per
// user, order and permission bits kept, bad user names refused), lookups
// in the file and in the accounts of a parameter string, the service's
// home and file paths.
#include "eci_svcfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "eci_digest.h"
#include "error_test_util.h"
#include "scratch_dir.h"

namespace {

constexpr const char *kHomeVar = "CORVANTA_SVAUTH_TEST_HOME";

// Calls the library's own digest function, so the tests below check how entries are laid out,
// replaced and found, and not the digest algorithm. The buffer holds 32 characters and a NUL.
std::string ha1(const char *user, const char *pass) {
  char out[33];
  EXPECT_EQ(eci_digest_generate_passwd(out, sizeof out, user, pass), 0);
  return out;
}

/* A service definition in slot 3 (the database service's id) whose home
 * is the scratch directory; the table is restored afterwards. */
class SvAuth : public ScratchTest<> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The table is indexed by id minus one, so id 3 sits at index 2. The old entry is saved before
    // it is overwritten, for TearDown.
    saved_ = g_psvdefs[2];
    def_.id = ECI_SVID_DBSV;
    def_.name = "dbsv";
    def_.home_env = kHomeVar;
    def_.conf_dir = "conf";
    def_.conf_file = "dbsv.ini";
    def_.passwd_file = "dbsvpasswd";
    def_.port = 33541;
    g_psvdefs[2] = &def_;
    setenv(kHomeVar, dir_.path().c_str(), 1);
    // The password writer creates no missing directories, so without this one a write to the
    // default path would fail with ECI_SV_E_PASS_OPEN.
    ASSERT_TRUE(dir_.mkdir("conf"));
  }
  void TearDown() override {
    g_psvdefs[2] = saved_;
    unsetenv(kHomeVar);
    ScratchTest::TearDown();
  }
  std::string file() const { return dir_.get("conf/dbsvpasswd"); }
  // Gives 0 for a missing file, which no test expects, so a file that was not written fails the
  // comparison.
  mode_t mode() const {
    struct stat st;
    return stat((dir_ / "conf/dbsvpasswd").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  /* A configuration read from a file (so lookups go to the password file). */
  ecisvcfg_t file_cfg() const {
    // A non-null conf_obj is what directs lookups to the file; the object behind it stays empty.
    // Zeroing also leaves the account list null. The result points into the fixture and must not
    // outlive it.
    ecisvcfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.def = &def_;
    snprintf(cfg.home, sizeof cfg.home, "%s", dir_.path().c_str());
    cfg.conf_obj = &dummy_prop_;
    return cfg;
  }

  ecisvdef_t def_{};
  const ecisvdef_t *saved_ = nullptr;
  eciprop_t dummy_prop_{};
};

TEST_F(SvAuth, CreateReplacesInPlaceAndAppends) {
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "one", nullptr), 0) << eci_error_last_msg();
  EXPECT_EQ(file(), "alice:" + ha1("alice", "one") + "\n");
  EXPECT_EQ(mode(), 0600u);

  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "bob", "two", nullptr), 0);
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "carol", "three", nullptr), 0);
  // Bob's second write must change the middle line where it stands, with no second bob line at the
  // end.
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "bob", "changed", nullptr), 0);
  EXPECT_EQ(file(), "alice:" + ha1("alice", "one") + "\nbob:" + ha1("bob", "changed") + "\ncarol:" +
                        ha1("carol", "three") + "\n");
}

TEST_F(SvAuth, RewriteKeepsModeOtherLinesAndDropsDuplicates) {
  // A file edited by hand: a CR LF line, a comment without ":", a user
  // written twice, no LF at the end.
  ASSERT_TRUE(dir_.put("conf/dbsvpasswd", "zed:old\r\n# admins\nbob:first\nyan:y\nbob:second"));
  // 0640 differs from the 0600 a new file gets, so the check below can tell kept bits from default
  // ones.
  ASSERT_EQ(chmod((dir_ / "conf/dbsvpasswd").c_str(), 0640), 0);
  // The first bob line takes the new digest and the second one is dropped; the zed line keeps its
  // CR LF.
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "bob", "pw", nullptr), 0) << eci_error_last_msg();
  EXPECT_EQ(file(), "zed:old\r\n# admins\nbob:" + ha1("bob", "pw") + "\nyan:y\n");
  EXPECT_EQ(mode(), 0640u);
  // A user whose name is a prefix of another's is a different user.
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "ya", "pw", nullptr), 0);
  EXPECT_EQ(file(), "zed:old\r\n# admins\nbob:" + ha1("bob", "pw") + "\nyan:y\nya:" + ha1("ya", "pw") + "\n");
}

TEST_F(SvAuth, CreateRefusals) {
  ASSERT_TRUE(dir_.put("conf/dbsvpasswd", "keep:me\n"));
  // A colon separates the name from the value and a line end closes the entry, so a name holding
  // either could not be read back as itself: al:ice would come out as user al. Empty names and
  // passwords are refused with the digest code, not with ECI_SV_E_USER.
  struct Case {
    const char *name;
    int svid;
    const char *user, *pass;
    int code;
  } cases[] = {
      {"unknown_service", 2, "alice", "pw", ECI_SV_E_ISV},
      {"id_zero", 0, "alice", "pw", ECI_SV_E_ISV},
      {"colon", ECI_SVID_DBSV, "al:ice", "pw", ECI_SV_E_USER},
      {"blank", ECI_SVID_DBSV, "al ice", "pw", ECI_SV_E_USER},
      {"tab", ECI_SVID_DBSV, "al\tice", "pw", ECI_SV_E_USER},
      {"cr", ECI_SVID_DBSV, "al\rice", "pw", ECI_SV_E_USER},
      {"lf", ECI_SVID_DBSV, "alice\nmallory", "pw", ECI_SV_E_USER},
      {"empty_user", ECI_SVID_DBSV, "", "pw", ECI_DIGEST_E_ARGS},
      {"empty_password", ECI_SVID_DBSV, "alice", "", ECI_DIGEST_E_ARGS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eci_sv_auth_create_pass(c.svid, c.user, c.pass, nullptr), -1);
    EXPECT_EQ(last_code(), c.code);
    EXPECT_EQ(file(), "keep:me\n");
  }
}

TEST_F(SvAuth, UnsetHomeVariableWritesNothing) {
  // With no home the joined path would shrink to /conf/dbsvpasswd at the root, so the call has to
  // fail; the stat below checks that nothing appeared there.
  unsetenv(kHomeVar);
  EXPECT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "pw", nullptr), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_PASS_OPEN);
  struct stat st;
  EXPECT_NE(stat("/conf/dbsvpasswd", &st), 0);
}

TEST_F(SvAuth, ExplicitPath) {
  const std::string path = dir_ / "elsewhere";
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "pw", path.c_str()), 0);
  EXPECT_EQ(dir_.get("elsewhere"), "alice:" + ha1("alice", "pw") + "\n");
  EXPECT_FALSE(dir_.exists("conf/dbsvpasswd"));
  EXPECT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "pw", (dir_ / "missing/dir/f").c_str()), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_PASS_OPEN);
  std::string longest(512, 'p');
  EXPECT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "pw", longest.c_str()), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_PASS_OPEN);
}

TEST_F(SvAuth, LookupInPasswordFile) {
  ASSERT_TRUE(dir_.put("conf/dbsvpasswd",
                       "# comment\nalice:" + ha1("alice", "pw") + "\r\nempty:\nempty:second\n"
                       "long:" + std::string(129, 'h') + "\nbob:" + ha1("bob", "x")));
  ecisvcfg_t cfg = file_cfg();
  char out[129];
  struct Case {
    const char *user;
    // 1 means found, 0 no such user, which sets no error code, and -1 a failure; the failures are
    // checked after the loop.
    int rc;
    std::string value;
  } cases[] = {
      {"alice", 1, ha1("alice", "pw")},     // CR before the LF tolerated
      {"bob", 1, ha1("bob", "x")},          // last line without LF
      {"empty", 1, "second"},               // an empty value is skipped
      {"nobody", 0, ""},
      {"alic", 0, ""},
      {"# comment", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(eci_sv_auth_get_pass(&cfg, c.user, out, 128), c.rc);
    if (c.rc == 1) {
      EXPECT_EQ(out, c.value);
    }
    EXPECT_EQ(last_code(), 0);
  }
  // The stored value is 129 characters, one more than the size passed, so the lookup fails instead
  // of handing back a cut digest.
  EXPECT_EQ(eci_sv_auth_get_pass(&cfg, "long", out, 128), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_PASS_LONG);

  ASSERT_EQ(remove((dir_ / "conf/dbsvpasswd").c_str()), 0);
  EXPECT_EQ(eci_sv_auth_get_pass(&cfg, "alice", out, 128), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_PASS_OPEN);
}

TEST_F(SvAuth, WrittenPasswordLogsIn) {
  ASSERT_EQ(eci_sv_auth_create_pass(ECI_SVID_DBSV, "alice", "s3cret", nullptr), 0);
  ecisvcfg_t cfg = file_cfg();
  char stored[129];
  // The lookup yields the stored digest, not the password. Validation needs only that digest, the
  // nonce and the response, which the client side derives from the plain password.
  ASSERT_EQ(eci_sv_auth_get_pass(&cfg, "alice", stored, 128), 1);
  const char *nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  char response[33];
  ASSERT_EQ(eci_digest_generate_response(response, sizeof response, "alice", "s3cret", nonce), 0);
  EXPECT_EQ(eci_digest_validate_auth(stored, nonce, response), 1);
  ASSERT_EQ(eci_digest_generate_response(response, sizeof response, "alice", "wrong", nonce), 0);
  EXPECT_EQ(eci_digest_validate_auth(stored, nonce, response), 0);
}

TEST_F(SvAuth, AccountsOfTheParameterString) {
  ASSERT_TRUE(dir_.put("conf/dbsvpasswd", "carol:" + ha1("carol", "pw") + "\n"));
  ecipkval_t *param = eci_pkval_create(
      "port_no=33541;account=alice: \tsecret;ACCOUNT=bob:pw2;account=empty:;account=nocolon;"
      "account=:nouser;Account=dup:first;account=dup:second");
  ASSERT_NE(param, nullptr);
  ecisvcfg_t cfg;
  // conf_obj stays null here, in contrast to file_cfg, so the loaded account list answers the
  // lookups although a password file exists under the home.
  memset(&cfg, 0, sizeof cfg);
  cfg.def = &def_;
  snprintf(cfg.home, sizeof cfg.home, "%s", dir_.path().c_str());
  // Keys match in any letter case, and of two accounts with one name the first wins. Entries
  // lacking a colon, a name or a password give no match later.
  ASSERT_EQ(eci_sv_auth_load_accounts(param, &cfg.accounts), 0);
  char out[129];
  struct Case {
    const char *user;
    int rc;
    std::string value;
  } cases[] = {
      {"alice", 1, ha1("alice", "secret")},  // blanks and tabs before the password skipped
      {"bob", 1, ha1("bob", "pw2")},
      {"dup", 1, ha1("dup", "first")},
      {"empty", 0, ""},
      {"nocolon", 0, ""},
      {"", 0, ""},
      {"carol", 0, ""},  // only in the password file: not used
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(eci_sv_auth_get_pass(&cfg, c.user, out, 128), c.rc);
    if (c.rc == 1) {
      EXPECT_EQ(out, c.value);
    }
  }
  eci_sv_auth_free_accounts(cfg.accounts);
  eci_pkval_destroy(param);

  // A non-null start value, never dereferenced, shows that loading from a null parameter object
  // clears the output pointer rather than leaving it untouched.
  ecisvacct_t *none = (ecisvacct_t *)&cfg;
  EXPECT_EQ(eci_sv_auth_load_accounts(nullptr, &none), 0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(SvAuth, HomeAndPaths) {
  char home[512];
  EXPECT_EQ(eci_sv_get_home_dir(home, sizeof home, kHomeVar, 0, ECI_SVID_DBSV), 1);
  EXPECT_EQ(home, dir_.path());
  unsetenv(kHomeVar);
  // An unset variable alone is no error: the result is 0 and an empty string. With the fourth
  // argument set to 1 the program's own directory counts too, and failing there gives -1.
  EXPECT_EQ(eci_sv_get_home_dir(home, sizeof home, kHomeVar, 0, ECI_SVID_DBSV), 0);
  EXPECT_STREQ(home, "");
  // The test program does not lie in a "bin" directory.
  EXPECT_EQ(eci_sv_get_home_dir(home, sizeof home, kHomeVar, 1, ECI_SVID_DBSV), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_HOME);
  EXPECT_EQ(eci_sv_get_home_dir(home, sizeof home, nullptr, 0, ECI_SVID_DBSV), -1);
  EXPECT_EQ(last_code(), ECI_SV_E_HOME);

  char path[64];
  ASSERT_EQ(eci_sv_cfg_get_user_conf_path(ECI_SVID_DBSV, "/opt/x", "dbsv.ini", path, sizeof path), 0);
  EXPECT_STREQ(path, "/opt/x/conf/dbsv.ini");
  // The table holds a pointer to def_, so this change reaches the library at once; a null conf_dir
  // drops that path component.
  def_.conf_dir = nullptr;
  ASSERT_EQ(eci_sv_cfg_get_user_conf_path(ECI_SVID_DBSV, "/opt/x", "dbsv.ini", path, sizeof path), 0);
  EXPECT_STREQ(path, "/opt/x/dbsv.ini");
  // 60 characters of home, a slash and the 8 of dbsv.ini make 69, too many for the 64-byte buffer;
  // the call fails rather than return a cut path.
  EXPECT_EQ(eci_sv_cfg_get_user_conf_path(ECI_SVID_DBSV, std::string(60, 'h').c_str(), "dbsv.ini", path,
                                          sizeof path),
            -1);
  EXPECT_EQ(eci_sv_cfg_get_user_conf_path(2, "/opt/x", "f", path, sizeof path), -1);
}

TEST(SvDefs, KeyValueReplicaClientInSlotFour) {
  const ecicldef_t *d = eci_cs_get_cldefs(ECI_SVID_KVS);
  ASSERT_EQ(d, &eci_g_kvs_rep_cldefs);
  EXPECT_STREQ(d->name, "zezizi");
  EXPECT_EQ(d->connect_key, nullptr);
  EXPECT_STREQ(d->kind, "kvs-server");
  EXPECT_EQ(d->major * 10000 + d->minor * 100 + d->patch, 10001);
  EXPECT_EQ(d->port, 33641);
  EXPECT_EQ(d->raw, 0);
  EXPECT_EQ(d->value2, 3);
  EXPECT_EQ(d->start, nullptr);
  EXPECT_EQ(d->loop, nullptr);
  EXPECT_EQ(d->alloc, nullptr);
  EXPECT_EQ(eci_cs_get_cldefs(ECI_SVID_REP), &eci_g_rep_cldefs);
  // Ids without a client definition give null, id 3 included, although the service table has a
  // slot for it.
  for (int id : {2, 3}) EXPECT_EQ(eci_cs_get_cldefs(id), nullptr) << id;
}

}  // namespace
