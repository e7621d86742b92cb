/*
 * The database service's definition and configuration: the keys read from
 * the parameter string or dbsv.ini, the login's client-kind check, the
 * request checks, and the password tool.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dbsv_int.h"
#include "dbsv_test_util.h"
#include "eci_init.h"
#include "eci_pkval.h"
#include "eci_prop.h"

namespace {

using namespace dbsvt;

// Runs the service's own get_icfg on up to two sources and hands back the resulting settings. A
// null string leaves that source out altogether, which is not the same as passing an empty one.
ecidbsvcfg_t icfg_of(const char *spar, const char *ini)
{
    ecisvcfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.param = spar != nullptr ? eci_pkval_create(spar) : nullptr;
    cfg.conf = ini != nullptr ? eci_prop_create_str(ini) : nullptr;
    auto *c = (ecidbsvcfg_t *)eci_g_dbsv_svdefs.get_icfg(&cfg, nullptr);
    // Copied before free_icfg releases the block. The copy is shallow, so read only plain values
    // such as max_cur and max_rec_cnt from it.
    ecidbsvcfg_t out = *c;
    eci_g_dbsv_svdefs.free_icfg(c);
    if (cfg.param != nullptr) eci_pkval_destroy(cfg.param);
    if (cfg.conf != nullptr) eci_prop_destroy(cfg.conf);
    return out;
}

// Each test gets a freshly started engine. If sd_init fails, the ASSERT in SetUp keeps the test
// body from running.
class DbsvConfig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sd_init(nullptr), 0); }
  void TearDown() override { sd_end(); }
};

// MAX_CURSOR counts only from 1 to 8; anything else gives 8. 260 would be 4 if cut to one byte, so
// that row also shows that the whole number is range-checked. In the last row the file lacks
// MAX_CURSOR and the result is 8, not the string's 3: a file replaces the string as a whole, not
// key by key.
TEST_F(DbsvConfig, KeysFromTheParameterStringOrTheFile)
{
    struct Case {
        const char *spar;
        const char *ini;
        int max_cur;
        uint32_t max_rec;
    } cases[] = {
        {nullptr, nullptr, 8, 1000},
        {"MAX_CURSOR=0;", nullptr, 8, 1000},
        {"MAX_CURSOR=9;", nullptr, 8, 1000},
        {"MAX_CURSOR=260;", nullptr, 8, 1000},
        {"MAX_CURSOR=1;", nullptr, 1, 1000},
        {"MAX_CURSOR=8;MAX_REC_CNT=2500;", nullptr, 8, 2500},
        {"MAX_CURSOR=;MAX_REC_CNT=;", nullptr, 8, 1000},
        {"MAX_CURSOR=two;", nullptr, 8, 1000},
        /* a count below 1 would send no record at all: the default */
        {"MAX_REC_CNT=0;", nullptr, 8, 1000},
        {"MAX_REC_CNT=-5;", nullptr, 8, 1000},
        {nullptr, "MAX_CURSOR=2\nMAX_REC_CNT=7\n", 2, 7},
        {nullptr, "MAX_CURSOR=12\n", 8, 1000},
        /* the file wins over the parameter string */
        {"MAX_CURSOR=3;", "MAX_REC_CNT=9\n", 8, 9},
    };
    for (const Case &c : cases) {
        ecidbsvcfg_t got = icfg_of(c.spar, c.ini);
        // The source strings are the only label a failing row has.
        EXPECT_EQ(got.max_cur, c.max_cur) << (c.spar ? c.spar : "") << (c.ini ? c.ini : "");
        EXPECT_EQ(got.max_rec_cnt, c.max_rec) << (c.spar ? c.spar : "") << (c.ini ? c.ini : "");
    }
}

TEST_F(DbsvConfig, DefinitionIsServiceThree)
{
    const ecisvdef_t *d = eci_sv_get_svdefs(ECI_SVID_DBSV);
    // Compares addresses, not contents, and stops here on a null result, before d is dereferenced
    // below.
    ASSERT_EQ(d, &eci_g_dbsv_svdefs);
    EXPECT_STREQ(d->name, "dbsv");
    EXPECT_EQ(d->port, 33541);
    // Adding or removing a command changes this count.
    EXPECT_EQ(d->cmd_count, 13);
    EXPECT_STREQ(d->passwd_file, "dbsvpasswd");
}

TEST_F(DbsvConfig, StartRefusesANullDatabase)
{
    EXPECT_EQ(sdts_dbsv_start(nullptr, ""), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_DBSV_E_START);
}

class DbsvLogin : public Service {};

// The good client comes first, so the refusals that follow can't be blamed on the server or the
// connect string.
TEST_F(DbsvLogin, ClientKindMustBeDbcsExactly)
{
    start();
    dbsvc::Client good(connect());
    EXPECT_TRUE(good.ok());
    for (const char *kind : {"dbcs", "Dbcs", "DBCSX", "Replication"}) {
        // A copy, so the shared kDef keeps its kind for other clients.
        ecicldef_t def = dbsvc::kDef;
        def.kind = kind;
        ecicl_t *cl = eci_cl_connect(&def, connect().c_str(), nullptr);
        EXPECT_EQ(cl, nullptr) << kind;
        // Reached only when a wrong kind was accepted; it keeps that connection from leaking.
        if (cl != nullptr) eci_cl_disconnect(cl);
    }
    dbsvc::Client wrong_password("HOST=127.0.0.1;PORT=" + std::to_string(port_) + ";USER=alice;PASSWORD=nope");
    EXPECT_FALSE(wrong_password.ok());
}

TEST_F(DbsvLogin, RequestChecksEndTheSession)
{
    start("MAX_CURSOR=8;");
    struct Case {
        const char *line;
    } cases[] = {
        {"DMOV\r\n"},          /* token count */
        {"DMOV 1 2\r\n"},
        {"DMOV 9\r\n"},        /* above MAX_CURSOR */
        {"DCLS x\r\n"},
        {"DGDI 12345678901234567\r\n"}, /* type longer than 16 */
    };
    // Each case needs a new client, since the refused request costs it its session. The DGDI type
    // has 17 characters, one over the limit.
    for (const Case &c : cases) {
        dbsvc::Client cl(connect());
        ASSERT_TRUE(cl.ok());
        ASSERT_TRUE(cl.send_raw(c.line));
        dbsvc::Reply r = cl.read();
        EXPECT_TRUE(r.sent) << c.line;
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_EQ(r.code, 400) << c.line;
        // The 400 reply arrives first; only the next request goes unanswered.
        EXPECT_FALSE(cl.call("DGDI idsz").sent) << c.line << ": the session must have ended";
    }
}

// A file that can't be opened gives an empty string, which the callers' searches then fail on.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(DbsvPassword, TwiceForOneUserLeavesOneLine)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir / "dbsvpasswd";
    ASSERT_EQ(eci_sv_tools_mkpass(ECI_SVID_DBSV, "bob", "one", path.c_str()), 0);
    std::string first = slurp(path);
    ASSERT_EQ(eci_sv_tools_mkpass(ECI_SVID_DBSV, "bob", "two", path.c_str()), 0);
    ASSERT_EQ(eci_sv_tools_mkpass(ECI_SVID_DBSV, "carol", "x", path.c_str()), 0);
    std::string all = slurp(path);
    EXPECT_EQ(all.find("bob:"), 0u);
    // Searching from 1 skips the match at 0, so a hit would be a second bob entry.
    EXPECT_EQ(all.find("bob:", 1), std::string::npos);
    EXPECT_NE(all.find("\ncarol:"), std::string::npos);
    // Only the first lines are compared, because carol's entry alone would make the whole files
    // differ.
    EXPECT_NE(first.substr(0, first.find('\n')), all.substr(0, all.find('\n'))) << "the line was not replaced";
    EXPECT_EQ(eci_is_init(), 0) << "the tool leaves the engine as it found it";
}

TEST(DbsvPassword, KeepsARunningEngineRunning)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(sd_init(nullptr), 0);
    // EXPECT rather than ASSERT, so that a failure still reaches sd_end and the engine doesn't
    // stay up for later tests.
    EXPECT_EQ(eci_sv_tools_mkpass(ECI_SVID_DBSV, "bob", "one", (dir / "p").c_str()), 0);
    EXPECT_EQ(eci_is_init(), 1);
    // The directory "no" is never created here, so the password file can't be written and the tool
    // returns 1.
    EXPECT_EQ(eci_sv_tools_mkpass(ECI_SVID_DBSV, "bob", "one", (dir / "no/p").c_str()), 1);
    sd_end();
}

}  // namespace
