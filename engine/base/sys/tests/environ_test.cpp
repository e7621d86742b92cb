// Engine settings: the table's rows and defaults, the three sources of
// values, run-time changes, sizes and the listing.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "eci_environ.h"
#include "eci_mem.h"

namespace {

// The reference points into the live global table, so a check made after eci_env_init, eci_env_set
// or eci_env_end sees the new state. The index is not checked and must lie in 0..ECIENV_COUNT - 1.
const ecienv_t &Row(int i) { return eci_g_envtbl[i]; }

// Hides every ECI_ variable of the process environment during a test and
// leaves the table at its built-in defaults afterwards, as it was loaded.
class EnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variables must be gone before eci_env_init runs below, since it takes start values
        // from the environment and the tests expect the built-in defaults.
        for (int i = 0; i < ECIENV_COUNT; ++i) {
            const char *v = getenv(Row(i).name);
            if (v != nullptr) {
                // The pair copies the value into a std::string before unsetenv, because the
                // pointer from getenv may not outlive the change to the environment.
                hidden_.emplace_back(Row(i).name, v);
                unsetenv(Row(i).name);
            }
        }
        eci_env_init(nullptr);
    }
    void TearDown() override
    {
        // This drops what the test itself put into the environment, so that the eci_env_init that
        // follows finds no start values there.
        for (int i = 0; i < ECIENV_COUNT; ++i) unsetenv(Row(i).name);
        eci_env_init(nullptr);
        eci_env_end();
        // The caller's variables come back last; restored before eci_env_init, they would end up
        // in the table.
        for (auto &h : hidden_) setenv(h.first.c_str(), h.second.c_str(), 1);
    }
    // googletest builds a new fixture object for each test, so the list starts empty and holds
    // just the variables hidden for the current test.
    std::vector<std::pair<std::string, std::string>> hidden_;
};

// Runs eci_env_show and returns a std::string copy, so a later call that reuses the static buffer
// does not change an earlier result. A null return becomes the text "(null)", which can be
// compared like a listing; any other return must point at the terminating NUL.
std::string Listing(const char *name = nullptr, const char *title = nullptr)
{
    static char buf[16384];
    char *end = eci_env_show(name, title, buf, sizeof buf);
    if (end == nullptr) return "(null)";
    EXPECT_EQ(buf + strlen(buf), end);
    return buf;
}

// An array and not a pointer, so that sizeof kHeader - 1 is the length of the text and hence the
// offset of the first row.
const char kHeader[] =
    "name                        value                   type / unit   status \n"
    "--------------------------  ----------------------  ------------  -------\n";

// Every row in table order with its default, type text and status marks.
const char kDefaultListing[] =
    "name                        value                   type / unit   status \n"
    "--------------------------  ----------------------  ------------  -------\n"
    "ECI_BLOCK_SIZE              4096                    NUM  BYTE     P \n"
    "ECI_CACHE_SIZE_DAT          64                      NUM  BLOCK    P \n"
    "ECI_CACHE_SIZE_TMP          64                      NUM  BLOCK    P \n"
    "ECI_CACHE_SIZE_TRN          64                      NUM  BLOCK    P \n"
    "ECI_DL_LIB_DIR              \"\"                      STR           \n"
    "ECI_ERROR_ABORT             \"OFF\"                   STR  ON|OFF   \n"
    "ECI_ERROR_CLEAR_SELF        \"OFF\"                   STR  ON|OFF   \n"
    "ECI_FILE_MODE               0644                    NUM  MODE     P \n"
    "ECI_FILE_SFX_DAT            \"\"                      STR           \n"
    "ECI_FILE_SFX_MAP            \"\"                      STR           \n"
    "ECI_FILE_SFX_TMP            \"\"                      STR           \n"
    "ECI_FILE_SFX_TRN            \"\"                      STR           \n"
    "ECI_FILE_SFX_WAL            \"\"                      STR           \n"
    "ECI_FTIO_MASTER             8                       NUM  COUNT    \n"
    "ECI_FTIO_NGRAM              2                       NUM  COUNT    \n"
    "ECI_FTIO_OVFL               32                      NUM  COUNT    \n"
    "ECI_GMT_TIME                \"OFF\"                   STR  ON|OFF   \n"
    "ECI_HASH_SIZE_DAT           128                     NUM  COUNT    P \n"
    "ECI_HASH_SIZE_TMP           128                     NUM  COUNT    P \n"
    "ECI_HASH_SIZE_TRN           128                     NUM  COUNT    P \n"
    "ECI_LANG                    \"UTF-8\"                 STR  LANG     P DB\n"
    "ECI_LOCK_DISABLE            \"OFF\"                   STR  TRUE|FALSE  \n"
    "ECI_LOCK_FILE_DIR           \"\"                      STR           \n"
    "ECI_LOCK_RETRY              100                     NUM  COUNT    \n"
    "ECI_LOCK_SLEEP              10                      NUM  MSEC     \n"
    "ECI_LOG_FILE                \"\"                      STR           \n"
    "ECI_LOG_LEVEL               \"warn\"                  STR           \n"
    "ECI_LOG_SAVE_ERR_PERIOD     2                       NUM DAYS      \n"
    "ECI_LOG_SAVE_PERIOD         2                       NUM DAYS      \n"
    "ECI_MEM_LIMIT_SIZE          -1                      NUM  MB       \n"
    "ECI_ORL_CBLK_CNT            4                       NUM  BLOCK    \n"
    "ECI_QUERY_PLAN              \"OFF\"                   STR  ON|OFF   \n"
    "ECI_SIZE_DAT                \"\"                      STR  SIZE     P DB\n"
    "ECI_SIZE_TMP                \"\"                      STR  SIZE     P DB\n"
    "ECI_SIZE_TRN                \"\"                      STR  SIZE     P DB\n"
    "ECI_SQL_BUF_SIZE            102400                  NUM  BYTE     P \n"
    "ECI_SQL_DEBUG_PRINT         \"OFF\"                   STR  ON|OFF   \n"
    "ECI_SQL_SEL_HDR             \"ON\"                    STR  ON|OFF   \n"
    "ECI_SQL_SEL_NUL_STR         \"\"                      STR           \n"
    "ECI_SQL_SEL_SEP             \"  \"                    STR           \n"
    "ECI_SQL_TIME_WATCH          \"OFF\"                   STR  ON|OFF   \n"
    "ECI_TEST_DEBUG              0                       NUM  LEVEL    \n"
    "ECI_TEST_WAL                \"OFF\"                   STR  ON|OFF   \n"
    "ECI_TMP_BUF_SIZE            1048576                 NUM  BYTE     P \n"
    "ECI_TMP_DIR                 \"/tmp\"                  STR DIR       \n"
    "ECI_TRAN_DIR                \"\"                      STR DIR       \n"
    "ECI_TRAN_HASH               128                     NUM  COUNT    \n"
    "ECI_TRAN_SYNC               \"ON\"                    STR  ON|OFF   \n"
    "ECI_ZORDER_MASTER           2                       NUM  COUNT    \n"
    "ECI_ZORDER_OVFL             32                      NUM  COUNT    \n";

// The whole text is compared, so a changed default, type text, status mark, column width or row
// order has to be repeated in kDefaultListing.
TEST_F(EnvTest, DefaultsListing)
{
    EXPECT_EQ(kDefaultListing, Listing());
    // An empty name selects the full table just as a null one does, and the title takes a line of
    // its own above the header.
    EXPECT_EQ(std::string("Settings\n") + kDefaultListing, Listing("", "Settings"));
}

TEST_F(EnvTest, RowsSortedAndFoundByExactName)
{
    // A bisecting search such as eci_tbl_find needs the rows in strcmp order. The strict
    // comparison also rules out two rows of the same name.
    for (int i = 1; i < ECIENV_COUNT; ++i) EXPECT_LT(strcmp(Row(i - 1).name, Row(i).name), 0) << Row(i).name;
    for (int i = 0; i < ECIENV_COUNT; ++i) {
        std::string one = Listing(Row(i).name);
        EXPECT_EQ(0u, one.find(kHeader)) << Row(i).name;
        EXPECT_EQ(0u, one.compare(sizeof kHeader - 1, strlen(Row(i).name), Row(i).name));
        // Two header lines and one row make three line ends. The prefix comparison above would not
        // notice further rows; this count does.
        EXPECT_EQ(3, std::count(one.begin(), one.end(), '\n'));
    }
    EXPECT_EQ("(null)", Listing("ECI_NO_SUCH"));
    // The name differs from an existing row in case alone, so the lookup has to be case-sensitive.
    EXPECT_EQ("(null)", Listing("eci_lang"));
}

TEST_F(EnvTest, TitleComesFirstEvenForAnUnknownName)
{
    char buf[256];
    // The title is written before the lookup fails, so a null return does not mean that the buffer
    // is untouched.
    EXPECT_EQ(nullptr, eci_env_show("ECI_NO_SUCH", "T", buf, sizeof buf));
    EXPECT_STREQ("T\n", buf);
}

TEST_F(EnvTest, ListingIsCutToTheBuffer)
{
    char buf[200];
    memset(buf, '#', sizeof buf);
    // The call is told of 100 of the 200 bytes. Byte 99 must then hold the NUL and byte 100 keep
    // its fill character. The header alone is longer than 99 characters, so the cut falls inside
    // it and the text can be compared with kHeader.
    char *end = eci_env_show(nullptr, nullptr, buf, 100);
    EXPECT_LE(end, buf + 100);
    EXPECT_EQ('\0', buf[99]);
    EXPECT_EQ('#', buf[100]);
    EXPECT_EQ(0, strncmp(kHeader, buf, 99));
}

TEST_F(EnvTest, InitialisationStringValues)
{
    // Each case is one initialisation string and the value it must leave in one row. 384 and 0x180
    // both equal octal 0600 (6 * 64), while 010 for the block size is read as decimal 10. Unknown
    // words such as latin1 or yes, and an empty value, leave the default. Quotes and braces
    // protect blanks and semicolons, and the last of two equal keys wins.
    struct Case {
        const char *initstr;
        int row;
        // Expected number for rows without ECIENV_F_STR; switches count as 0 or 1 and the language
        // as its code. In text rows the 0 is a filler that is not compared.
        int32_t num;
        const char *str;  // expected text for text rows
    } cases[] = {
        {"", ECIENV_LANG, 2, nullptr},
        {"ECI_LANG=utf-16le", ECIENV_LANG, 3, nullptr},
        {"ECI_LANG=SJIS;", ECIENV_LANG, 0, nullptr},
        {"ECI_LANG=latin1", ECIENV_LANG, 2, nullptr},
        {"eci_lang=EUC", ECIENV_LANG, 2, nullptr},
        {"ECI_FILE_MODE=0600", ECIENV_FILE_MODE, 0600, nullptr},
        {"ECI_FILE_MODE=384", ECIENV_FILE_MODE, 0600, nullptr},
        {"ECI_FILE_MODE=0x180", ECIENV_FILE_MODE, 0600, nullptr},
        {"ECI_BLOCK_SIZE=8192", ECIENV_BLOCK_SIZE, 8192, nullptr},
        {"ECI_BLOCK_SIZE=010", ECIENV_BLOCK_SIZE, 10, nullptr},
        {"ECI_MEM_LIMIT_SIZE=256", ECIENV_MEM_LIMIT_SIZE, 256, nullptr},
        {"ECI_TEST_DEBUG = 1 ", ECIENV_TEST_DEBUG, 1, nullptr},
        {"ECI_TRAN_SYNC=off", ECIENV_TRAN_SYNC, 0, nullptr},
        {"ECI_GMT_TIME=on", ECIENV_GMT_TIME, 1, nullptr},
        {"ECI_LOCK_DISABLE=True", ECIENV_LOCK_DISABLE, 1, nullptr},
        {"ECI_QUERY_PLAN=yes", ECIENV_QUERY_PLAN, 0, nullptr},
        {"ECI_TMP_DIR=/var/tmp", ECIENV_TMP_DIR, 0, "/var/tmp"},
        {"ECI_TMP_DIR=", ECIENV_TMP_DIR, 0, "/tmp"},
        {"A=1;ECI_SQL_SEL_SEP=' | ';B=2", ECIENV_SQL_SEL_SEP, 0, " | "},
        {"ECI_LOG_FILE={/a;b}", ECIENV_LOG_FILE, 0, "/a;b"},
        {"ECI_SIZE_DAT=16M", ECIENV_SIZE_DAT, 0, "16M"},
        {"ECI_LOG_LEVEL=info;ECI_LOG_LEVEL=debug", ECIENV_LOG_LEVEL, 0, "debug"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initstr);
        errno = 0;  // earlier tests in the same process may leave it set
        eci_env_init(c.initstr);
        // The row's own flag decides which member of value is compared, so a case needs just the
        // matching column filled in.
        if (Row(c.row).flags & ECIENV_F_STR)
            EXPECT_STREQ(c.str, Row(c.row).value.str);
        else
            EXPECT_EQ(c.num, Row(c.row).value.num);
        // Refused values must not leave an error code behind either.
        EXPECT_EQ(0, errno);
        eci_env_end();
    }
}

TEST_F(EnvTest, OctalModeListing)
{
    // The listing shows the mode in octal whatever base it was given in (384 becomes 0600) and the
    // language under its upper-case name, but a size text as it was typed.
    eci_env_init("ECI_FILE_MODE=384;ECI_LANG=utf-16be;ECI_SIZE_TMP=64k");
    EXPECT_EQ(std::string(kHeader) + "ECI_FILE_MODE               0600                    NUM  MODE     P \n",
              Listing("ECI_FILE_MODE"));
    EXPECT_EQ(std::string(kHeader) + "ECI_LANG                    \"UTF-16BE\"              STR  LANG     P DB\n",
              Listing("ECI_LANG"));
    EXPECT_EQ(std::string(kHeader) + "ECI_SIZE_TMP                \"64k\"                   STR  SIZE     P DB\n",
              Listing("ECI_SIZE_TMP"));
}

TEST_F(EnvTest, LongTextValueIsNotPadded)
{
    // With its quotes the value takes 29 characters, more than the 24 from the start of the value
    // column to the type column, so the type text follows with no blank between.
    eci_env_set("ECI_TRAN_DIR", "/a/very/long/directory/name");
    EXPECT_EQ(std::string(kHeader) + "ECI_TRAN_DIR                \"/a/very/long/directory/name\"STR DIR       \n",
              Listing("ECI_TRAN_DIR"));
}

TEST_F(EnvTest, EnvironmentThenInitialisationString)
{
    setenv("ECI_LOG_LEVEL", "info", 1);
    setenv("ECI_LOCK_RETRY", "7", 1);
    setenv("ECI_BLOCK_SIZE", "16384", 1);  // fixed rows still take start values
    eci_env_init("ECI_LOG_LEVEL=debug");
    EXPECT_STREQ("debug", Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_EQ(7, Row(ECIENV_LOCK_RETRY).value.num);
    EXPECT_EQ(16384, Row(ECIENV_BLOCK_SIZE).value.num);

    // A second start reads the environment afresh: the level falls back from debug to info,
    // because the string that overrode it is no longer given.
    eci_env_init("");
    EXPECT_STREQ("info", Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_EQ(7, Row(ECIENV_LOCK_RETRY).value.num);
    eci_env_end();
}

TEST_F(EnvTest, RunTimeChanges)
{
    // Block size and language carry the P mark in the listing, and a run-time change to either is
    // ignored without any report to the caller.
    eci_env_set("ECI_BLOCK_SIZE", "8192");
    EXPECT_EQ(4096, Row(ECIENV_BLOCK_SIZE).value.num);
    eci_env_set("ECI_LANG", "EUC");
    EXPECT_EQ(2, Row(ECIENV_LANG).value.num);

    // The row still points at its built-in text here. The change must make it point at a copy of
    // its own and set ECIENV_F_OWNED, which is why the addresses are compared as well as the
    // texts.
    const char *before = Row(ECIENV_LOG_LEVEL).value.str;
    EXPECT_FALSE(Row(ECIENV_LOG_LEVEL).flags & ECIENV_F_OWNED);
    eci_env_set("ECI_LOG_LEVEL", "debug");
    EXPECT_STREQ("debug", Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_NE(before, Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_TRUE(Row(ECIENV_LOG_LEVEL).flags & ECIENV_F_OWNED);
    eci_env_set("ECI_LOG_LEVEL", "info");  // replaces the owned copy
    EXPECT_STREQ("info", Row(ECIENV_LOG_LEVEL).value.str);

    eci_env_set("ECI_ERROR_CLEAR_SELF", "ON");
    EXPECT_EQ(1, Row(ECIENV_ERROR_CLEAR_SELF).value.num);
    // Empty, null and wrongly cased names must change nothing; the level set above has to survive
    // all three calls.
    eci_env_set("", "x");
    eci_env_set(nullptr, "x");
    eci_env_set("ECI_log_level", "x");
    EXPECT_STREQ("info", Row(ECIENV_LOG_LEVEL).value.str);

    // Ending clears an owned row to null together with its flag, while unowned defaults stay in
    // place. Text that was changed at run time is therefore readable again only after another
    // eci_env_init.
    eci_env_end();
    EXPECT_EQ(nullptr, Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_FALSE(Row(ECIENV_LOG_LEVEL).flags & ECIENV_F_OWNED);
    EXPECT_STREQ("/tmp", Row(ECIENV_TMP_DIR).value.str);  // defaults are not owned
    eci_env_init(nullptr);
    EXPECT_STREQ("warn", Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_EQ(0, Row(ECIENV_ERROR_CLEAR_SELF).value.num);
}

void *FailingMalloc(uint64_t) { return nullptr; }

TEST_F(EnvTest, TextCopyWithoutMemoryLeavesNoValue)
{
    ecimemdrv_t saved = eci_g_memdrv;
    eci_g_memdrv.mem_malloc = FailingMalloc;
    // Set beforehand so that the 0 expected below proves that eci_env_set clears errno, and not
    // merely that nothing had set it.
    errno = ENOMEM;
    eci_env_set("ECI_LOG_LEVEL", "debug");
    // The real driver goes back in before the checks, so that TearDown and later tests allocate
    // normally.
    eci_g_memdrv = saved;
    // The old text is not kept when the copy fails, so code reading a text row must be prepared
    // for null.
    EXPECT_EQ(nullptr, Row(ECIENV_LOG_LEVEL).value.str);
    EXPECT_FALSE(Row(ECIENV_LOG_LEVEL).flags & ECIENV_F_OWNED);
    EXPECT_EQ(0, errno);
}

TEST_F(EnvTest, SizeTexts)
{
    // K and M multiply by 1024 and 1048576 in either case: 16M is 16 * 1048576 = 16777216. Another
    // letter or a blank ends the number, so 1g gives 1 and 10 K gives 10. 2047M is the largest
    // whole number of megabytes that fits in 32 signed bits.
    struct Case {
        const char *text;
        int32_t bytes;
    } cases[] = {
        {"16M", 16777216}, {"16m", 16777216}, {"64k", 65536}, {"64K", 65536},
        {"100", 100},      {"1g", 1},         {"10 K", 10},   {"M", 0},
        {"2047M", 2146435072},
    };
    for (const Case &c : cases) {
        // The value goes in through the initialisation string because the size rows are marked P
        // and would ignore eci_env_set.
        eci_env_init((std::string("ECI_SIZE_TRN=") + c.text).c_str());
        EXPECT_EQ(c.bytes, eci_env_getsize(ECIENV_SIZE_TRN)) << c.text;
    }
    eci_env_init(nullptr);
    EXPECT_EQ(0, eci_env_getsize(ECIENV_SIZE_TRN));   // no value
    EXPECT_EQ(0, eci_env_getsize(ECIENV_BLOCK_SIZE));  // not a text row
    // These two indexes lie just outside the table at either end and must give 0.
    EXPECT_EQ(0, eci_env_getsize(-1));
    EXPECT_EQ(0, eci_env_getsize(ECIENV_COUNT));
    std::string many(100, '1');
    eci_env_set("ECI_TMP_DIR", many.c_str());  // longer than the 64 digits read
    // The result is not compared; the call just has to return from a text this long.
    eci_env_getsize(ECIENV_TMP_DIR);
}

TEST_F(EnvTest, MemoryLimitFromTheInitialisationStringOnly)
{
    // The key stands between two others, so it must be found anywhere in the string. The answer is
    // 0 when it is absent, not the table's default of -1.
    EXPECT_EQ(256, eci_env_get_limit_msize("ECI_LANG=EUC;ECI_MEM_LIMIT_SIZE=256;ECI_TMP_DIR=/x"));
    EXPECT_EQ(0, eci_env_get_limit_msize("ECI_LANG=EUC"));
    EXPECT_EQ(0, eci_env_get_limit_msize("eci_mem_limit_size=256"));
    EXPECT_EQ(0, eci_env_get_limit_msize(""));
    EXPECT_EQ(0, eci_env_get_limit_msize(nullptr));
    // With the variable set, the answer must still be 0, which shows that the environment is not
    // consulted. TearDown removes the variable again.
    setenv("ECI_MEM_LIMIT_SIZE", "64", 1);
    EXPECT_EQ(0, eci_env_get_limit_msize("ECI_LANG=EUC"));
}

}  // namespace
