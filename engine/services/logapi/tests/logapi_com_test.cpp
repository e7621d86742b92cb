// The shared part: init texts and their suffixes, the engine start with
// the whole text, the error record, and workspace texts that do not fit.
#include <gtest/gtest.h>
#include <dirent.h>

#include <set>

#include "eci_environ.h"
#include "egi.h"
#include "logapi_test_util.h"

namespace {

// Names that begin with a dot are left out, which also drops "." and "..". A directory that cannot
// be opened gives an empty set, the same answer as an empty directory.
std::set<std::string> files_in(const std::string &dir)
{
  std::set<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  closedir(d);
  return out;
}

// Each test calls logapi_init itself with its own text. TearDown ends the library and then empties
// the error record, so an error one test provoked is not read by the next.
class LogInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logapi_fixed_zone(); }
  void TearDown() override
  {
    logapi_end();
    logapi_clrerr();
  }
  ScratchDir dir_;
};

TEST_F(LogInitTest, SuffixesGoToTheirWorkspacesAndTheTextToTheEngine)
{
  ASSERT_EQ(0, logapi_init("ECI_BLOCK_SIZE=8192;LOG_SFX_DAT=.ldat;PROP_SFX_TRN=.ptrn;"))
      << logapi_geterr();
  EXPECT_EQ(8192, eci_g_envtbl[ECIENV_BLOCK_SIZE].value.num) << "the whole text reached the engine";
  ASSERT_EQ(0, logws_create((dir_ / "lg").c_str(), nullptr)) << logapi_geterr();
  ASSERT_EQ(0, propws_create((dir_ / "pr").c_str())) << logapi_geterr();
  std::set<std::string> files = files_in(dir_.path());
  EXPECT_EQ(1u, files.count("lg.ldat")) << "log data file suffix";
  EXPECT_EQ(0u, files.count("pr.ldat")) << "property workspaces keep the default";
  // The workspaces open again under the same texts.
  eciwks_t *ws = logws_open((dir_ / "lg").c_str(), nullptr);
  ASSERT_NE(nullptr, ws) << logapi_geterr();
  EXPECT_EQ(0, logws_close(ws));
  EXPECT_EQ(0, propws_put_i32((dir_ / "pr").c_str(), "s", "k", 1, 0)) << logapi_geterr();
  // The first set is a snapshot, so the directory is listed again after the put. The suffix is
  // looked for anywhere in a name, not just at its end.
  files = files_in(dir_.path());
  bool ptrn = false;
  for (const std::string &f : files) ptrn = ptrn || f.find(".ptrn") != std::string::npos;
  EXPECT_TRUE(ptrn) << "property transaction file suffix";
}

TEST_F(LogInitTest, InitTexts)
{
  struct Case {
    const char *what;
    std::string text;
    int rc, code;
  } cases[] = {
      {"none", "", 0, 0},
      {"engine settings only", "ECI_BLOCK_SIZE=4096;", 0, 0},
      {"empty value skipped", "LOG_SFX_DAT=;", 0, 0},
      {"keys compared exactly", "log_sfx_dat=.x;", 0, 0},
      {"1023 characters", "X=" + std::string(1020, 'a') + ";", 0, 0},
      {"1024 characters", "X=" + std::string(1021, 'a') + ";", -1, LOGAPI_E_INITLEN},
      // Many short pairs make a suffix text longer than the init text.
      {"suffix text over 1024", [] {
         std::string s;
         while (s.size() < 1000) s += "LOG_SFX_DAT=a;";
         return s;
       }(), -1, LOGAPI_E_TEXTLEN},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, logapi_init(c.text.c_str())) << c.what;
    // The code is read before logapi_end, and the library is ended after a failed init too, so
    // each case begins with a new init.
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
    logapi_end();
  }
  EXPECT_EQ(0, logapi_init(nullptr));
}

TEST_F(LogInitTest, EmptyAndMiscasedSuffixPairsAreSkipped)
{
  // The first pair has no value and the second has the wrong case, so the last pair names the data
  // file.
  ASSERT_EQ(0, logapi_init("LOG_SFX_DAT=;log_sfx_dat=.x;LOG_SFX_TRN=.t1;LOG_SFX_DAT=.d1;"));
  ASSERT_EQ(0, logws_create((dir_ / "lg").c_str(), nullptr)) << logapi_geterr();
  std::set<std::string> files = files_in(dir_.path());
  EXPECT_EQ(1u, files.count("lg.d1"));
  EXPECT_EQ(0u, files.count("lg.x"));
}

TEST_F(LogInitTest, QuotedSuffixStaysOneValue)
{
  // The ";" of a quoted value must not start a pair of the workspace text.
  ASSERT_EQ(0, logapi_init("LOG_SFX_DAT=\"d;BLOCK_SIZE=8192\";"));
  ASSERT_EQ(0, logws_create((dir_ / "lg").c_str(), nullptr)) << logapi_geterr();
  // The quotes are gone and a dot joins the parts: "lg" and "d;BLOCK_SIZE=8192" give
  // "lg.d;BLOCK_SIZE=8192".
  EXPECT_EQ(1u, files_in(dir_.path()).count("lg.d;BLOCK_SIZE=8192"));
  eciwks_t *ws = logws_open((dir_ / "lg").c_str(), nullptr);
  ASSERT_NE(nullptr, ws);
  int32_t bs = 0;
  EXPECT_EQ(0, egi_get_wii(ws, "BLOCK_SIZE", &bs));
  // 8192 here would mean that the text inside the quotes had been taken as a parameter.
  EXPECT_EQ(4096, bs);
  EXPECT_EQ(0, logws_close(ws));
}

TEST_F(LogInitTest, ErrorRecord)
{
  ASSERT_EQ(0, logapi_init(nullptr));
  EXPECT_EQ(0, logapi_geterr());
  EXPECT_EQ(nullptr, logws_open(nullptr, nullptr));
  EXPECT_EQ(LOGAPI_E_NAME, logapi_geterr());
  // The next call clears the previous error first.
  EXPECT_EQ(-1, logws_commit(nullptr));
  EXPECT_EQ(LOGAPI_E_HANDLE, logapi_geterr());
  logapi_clrerr();
  EXPECT_EQ(0, logapi_geterr());
}

TEST_F(LogInitTest, WorkspaceTextsThatDoNotFitAreRefused)
{
  ASSERT_EQ(0, logapi_init(nullptr));
  const std::string name = dir_ / "lg";
  // 4 + 1010 = 1014 characters: an init text of this length passes, but as workspace parameters it
  // is refused.
  const std::string long_params = "PAD=" + std::string(1010, 'p');
  EXPECT_EQ(-1, logws_create(name.c_str(), long_params.c_str()));
  EXPECT_EQ(LOGAPI_E_TEXTLEN, logapi_geterr());
  EXPECT_TRUE(files_in(dir_.path()).empty()) << "nothing made from a cut text";
  // The workspace has to exist before the open, so that the long text is the reason for the
  // refusal.
  ASSERT_EQ(0, logws_create(name.c_str(), nullptr));
  EXPECT_EQ(nullptr, logws_open(name.c_str(), long_params.c_str()));
  EXPECT_EQ(LOGAPI_E_TEXTLEN, logapi_geterr());
  const std::string long_name = dir_ / std::string(1020, 'n');
  EXPECT_EQ(-1, logws_drop(long_name.c_str()));
  EXPECT_EQ(LOGAPI_E_TEXTLEN, logapi_geterr());
}

}  // namespace
