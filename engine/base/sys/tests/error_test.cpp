// Per-thread engine error records: classes, message composition, stacking
// past 16 entries, the text pool, the cause and the saved error.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <thread>

#include "eci_environ.h"
#include "eci_error.h"

namespace {

void Set(int code, const char *fmt = nullptr) { eci_error_set(nullptr, 0, code, 0, fmt, nullptr, 0); }

int Count()
{
    ecieinf_t *first = eci_error_get_stack();
    ecieinf_t *last = eci_error_get_last_einf();
    return last == nullptr ? 0 : (int)(last - first) + 1;
}

const ecieinf_t &Entry(int i) { return eci_error_get_stack()[i]; }

// Leaves the calling thread's record, and the switches the error layer
// reads, as a new thread would have them.
class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override
    {
        eci_g_envtbl[ECIENV_TEST_DEBUG].value.num = saved_debug_;
        Reset();
    }
    static void Reset()
    {
        Set(1);  // the clears do nothing without a cause
        eci_error_clear_all();
        errno = 0;
    }
    int32_t saved_debug_ = eci_g_envtbl[ECIENV_TEST_DEBUG].value.num;
};

TEST_F(ErrorTest, ClassAndHeaderByCodeRange)
{
    struct Case {
        int code;
        int type;
        const char *header;
    } cases[] = {
        {-3, ECI_ETYPE_DRV, "Error:[DRV--00003] "},     {-1234567, ECI_ETYPE_DRV, "Error:[DRV--1234567] "},
        {1, ECI_ETYPE_SYS, "Error:[SYS-000001] "},      {9999, ECI_ETYPE_SYS, "Error:[SYS-009999] "},
        {10000, ECI_ETYPE_INT, "Error:[INT-010000] "},  {99999, ECI_ETYPE_INT, "Error:[INT-099999] "},
        {100000, ECI_ETYPE_USR, "Error:[USR-100000] "}, {199999, ECI_ETYPE_USR, "Error:[USR-199999] "},
        {200000, ECI_ETYPE_API, "Error:[API-200000] "}, {300000, ECI_ETYPE_APL, "Error:[APL-300000] "},
        {400000, ECI_ETYPE_NWC, "Error:[NWC-400000] "}, {500000, ECI_ETYPE_DBI, "Error:[DBI-500000] "},
        {599999, ECI_ETYPE_DBI, "Error:[DBI-599999] "}, {600000, ECI_ETYPE_UNK, "Error:[UNK-600000] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        Set(c.code);
        ASSERT_EQ(1, Count());
        EXPECT_EQ(c.type, Entry(0).type);
        EXPECT_EQ(c.code, Entry(0).code);
        EXPECT_STREQ(c.header, eci_error_msg());
        EXPECT_EQ(c.code, eci_error_code());
        EXPECT_EQ(c.code, eci_error_last_code());
    }
}

TEST_F(ErrorTest, CodeZeroChangesNothing)
{
    Set(10001, "first");
    Set(0, "ignored");
    EXPECT_EQ(10001, eci_error_last_code());
    EXPECT_EQ(1, Count());
}

TEST_F(ErrorTest, SystemErrorTextOnlyForSysAndDrvCodes)
{
    errno = 2;
    Set(5, "open failed: ");
    EXPECT_EQ(0, errno);  // consumed by the record
    std::string want = std::string("Error:[SYS-000005] open failed: ") + strerror(2) + " (errno:2)";
    EXPECT_EQ(want, eci_error_last_msg());
    EXPECT_EQ(2, eci_error_get_last_einf()->err_no);

    errno = 2;
    Set(-7, "x");
    EXPECT_EQ(std::string("Error:[DRV--00007] x") + strerror(2) + " (errno:2)", eci_error_last_msg());

    Set(5, "open failed: ");  // errno is 0 now
    EXPECT_STREQ("Error:[SYS-000005] open failed: ", eci_error_last_msg());

    errno = 2;
    Set(10001, "int");
    EXPECT_STREQ("Error:[INT-010001] int", eci_error_last_msg());
    EXPECT_EQ(2, eci_error_get_last_einf()->err_no);
}

TEST_F(ErrorTest, MessageTableFillsMissingFormat)
{
    eci_error_set(nullptr, 0, 172006, 0, nullptr, nullptr, 0, "a");
    EXPECT_STREQ("Error:[USR-172006] Column not found 'a'.", eci_error_last_msg());
    eci_error_set(nullptr, 0, 171001, 0, nullptr, nullptr, 0, 42);
    EXPECT_STREQ("Error:[USR-171001] Failed to parse SQL. (SQL syntax error : Around 42 bytes from the SQL beginning).",
                 eci_error_last_msg());
    Set(100001);
    EXPECT_STREQ("Error:[USR-100001] ", eci_error_last_msg());
    eci_error_set(nullptr, 0, 172006, 0, "own %d", nullptr, 0, 7);
    EXPECT_STREQ("Error:[USR-172006] own 7", eci_error_last_msg());
}

TEST(ErrorMessageTable, LookupByCode)
{
    EXPECT_STREQ("Comparison data is an invalid data type '%d' '%d'.", eci_errmsg_get(149003));
    EXPECT_STREQ("Invalid fuction arguments count, too short '%s'.", eci_errmsg_get(149004));
    EXPECT_STREQ("Unsupport ARRAY compare operaror'%d'.", eci_errmsg_get(172038));
    EXPECT_STREQ("Value change window not support array elements.", eci_errmsg_get(182262));
    EXPECT_EQ(nullptr, eci_errmsg_get(0));
    EXPECT_EQ(nullptr, eci_errmsg_get(149006));
    EXPECT_EQ(nullptr, eci_errmsg_get(999999));
}

TEST_F(ErrorTest, SourceFileAndLineOnlyWithTestDebug)
{
    struct Case {
        int debug;
        const char *file;
        const char *want;
    } cases[] = {
        {1, "f.c", "Error:[INT-010001] m \"f.c\" line:12 "},
        {0, "f.c", "Error:[INT-010001] m"},
        {1, nullptr, "Error:[INT-010001] m"},
        {1, "", "Error:[INT-010001] m"},
    };
    for (const Case &c : cases) {
        eci_g_envtbl[ECIENV_TEST_DEBUG].value.num = c.debug;
        eci_error_set(c.file, 12, 10001, 0, "m", nullptr, 0);
        EXPECT_STREQ(c.want, eci_error_last_msg()) << c.debug << " " << (c.file ? c.file : "(null)");
    }
}

TEST_F(ErrorTest, CauseIsFirstUnlessFlagged)
{
    int data = 0;
    eci_error_set(nullptr, 0, 10001, 0, "one", &data, 4);
    eci_error_set(nullptr, 0, 10002, 0, "two", nullptr, 0);
    EXPECT_EQ(10001, eci_error_code());
    EXPECT_EQ(10002, eci_error_last_code());
    EXPECT_STREQ("Error:[INT-010001] one", eci_error_msg());
    EXPECT_STREQ("Error:[INT-010002] two", eci_error_last_msg());
    EXPECT_EQ(&data, eci_error_get_user_info());
    EXPECT_EQ(4, eci_error_get_user_info_size());

    eci_error_set(nullptr, 0, 10003, 1, "three", nullptr, 0);
    EXPECT_EQ(10003, eci_error_code());
    EXPECT_EQ(nullptr, eci_error_get_user_info());
    EXPECT_EQ(0, eci_error_get_user_info_size());
    EXPECT_EQ(3, Count());
}

TEST_F(ErrorTest, SeventeenthErrorReplacesTheNewestEntry)
{
    for (int i = 1; i <= 20; ++i) Set(10000 + i, ("e" + std::to_string(i)).c_str());
    EXPECT_EQ(16, Count());
    EXPECT_EQ(10001, eci_error_code());
    EXPECT_EQ(10020, eci_error_get_last_einf()->code);
    EXPECT_STREQ("Error:[INT-010020] e20", eci_error_last_msg());
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(10001 + i, Entry(i).code);
        EXPECT_EQ("Error:[INT-0" + std::to_string(10001 + i) + "] e" + std::to_string(i + 1), Entry(i).msg);
    }
}

TEST_F(ErrorTest, PoolOverflowLeavesEntriesWithoutText)
{
    // 19 + 181 characters: five texts (1005 bytes) fit in the pool, the
    // sixth does not.
    std::string body(181, 'x');
    for (int i = 0; i < 6; ++i) Set(10001 + i, body.c_str());
    ASSERT_EQ(6, Count());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(200u, strlen(Entry(i).msg)) << i;
    EXPECT_STREQ("", Entry(5).msg);
    EXPECT_EQ(10006, Entry(5).code);

    // Even a bare header (19 characters and its NUL) misses the 19 bytes left.
    Set(10007, "");
    EXPECT_STREQ("", eci_error_last_msg());
}

TEST_F(ErrorTest, MessageLongerThanWorkBufferHasNoText)
{
    std::string body(1100, 'y');
    Set(10001, body.c_str());
    EXPECT_STREQ("", eci_error_msg());
    EXPECT_EQ(10001, eci_error_code());
    std::string fits(1022 - 19, 'z');  // header plus this leaves exactly 2 bytes free
    Reset();
    Set(10001, fits.c_str());
    EXPECT_EQ(1022u, strlen(eci_error_msg()));
    Reset();
    fits.push_back('z');
    Set(10001, fits.c_str());
    EXPECT_STREQ("", eci_error_msg());
}

// A full stack whose newest entry had no room in the pool: reusing its slot
// must not give back pool space it never held, or the next text would be
// written over the end of the previous entry's text.
TEST_F(ErrorTest, ReplacingAnEntryWithoutPoolTextKeepsEarlierTexts)
{
    // 15 texts of 60 bytes (59 + NUL) take 900 bytes; 124 stay free.
    std::string body(40, 'p');
    for (int i = 0; i < 15; ++i) Set(10001 + i, body.c_str());
    std::string fifteenth = Entry(14).msg;
    ASSERT_EQ(59u, fifteenth.size());

    std::string too_long(200, 'q');
    Set(10016, too_long.c_str());  // 16th: does not fit, shared empty text
    ASSERT_STREQ("", Entry(15).msg);

    Set(10017, "r");  // 17th reuses slot 15
    EXPECT_EQ(16, Count());
    EXPECT_STREQ("Error:[INT-010017] r", eci_error_last_msg());
    EXPECT_EQ(fifteenth, Entry(14).msg);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(body, std::string(Entry(i).msg).substr(19)) << i;
}

TEST_F(ErrorTest, ReplacedEntryGivesItsPoolSpaceBack)
{
    // Without the space given back, the pool would run dry after a few
    // dozen replacements.
    for (int i = 0; i < 16; ++i) Set(10001 + i, "fill");
    for (int i = 0; i < 200; ++i) {
        Set(20000 + i, "again");
        ASSERT_STREQ((std::string("Error:[INT-0") + std::to_string(20000 + i) + "] again").c_str(),
                     eci_error_last_msg());
    }
    EXPECT_STREQ("Error:[INT-010015] fill", Entry(14).msg);
}

TEST_F(ErrorTest, StackDump)
{
    char buf[512];
    Reset();
    eci_error_clear_all();
    char *end = eci_error_get_stack_message("", buf, sizeof buf);
    EXPECT_STREQ("No error.(code:0)\n", buf);
    EXPECT_EQ(buf + strlen(buf), end);

    Set(10001, "a");
    std::string long_body(2000, 'x');
    Set(10002, long_body.c_str());  // no text
    end = eci_error_get_stack_message("Errors", buf, sizeof buf);
    EXPECT_STREQ("Errors\n[1]:10001(0) Error:[INT-010001] a\n[2]:10002(0)\n", buf);
    EXPECT_EQ(buf + strlen(buf), end);

    // After a public call's reset the stack is empty but the last code stays.
    eci_error_save_clear_int();
    eci_error_get_stack_message(nullptr, buf, sizeof buf);
    EXPECT_STREQ("No error.(code:10002)\n", buf);
}

TEST_F(ErrorTest, StackDumpStaysInsideTheBuffer)
{
    for (int i = 0; i < 16; ++i) Set(10001 + i, "0123456789");
    char buf[64];
    memset(buf, '#', sizeof buf);
    char *end = eci_error_get_stack_message("T", buf, 40);
    EXPECT_LE(end, buf + 40);
    EXPECT_EQ('\0', buf[39]);
    EXPECT_EQ('#', buf[40]);
}

TEST_F(ErrorTest, SavedErrorAcrossPublicCalls)
{
    // A failing public call.
    eci_error_save_clear_int();
    Set(145001, "failed");
    Set(10001, "inner");
    eci_error_save();
    EXPECT_EQ(145001, eci_error_save_code());

    // A second, successful one drops the saved error but not the last code.
    eci_error_save_clear_int();
    EXPECT_EQ(0, eci_error_save_code());
    EXPECT_EQ(10001, eci_error_last_code());

    // The next failure refills the stack from its first slot, which is
    // still the cause.
    Set(145002, "again");
    EXPECT_EQ(145002, eci_error_code());
    eci_error_save();
    ecictime_t t = {};
    eci_error_last_time(&t);
    EXPECT_GT(t.year, 1970);
    eci_error_last_time(nullptr);

    // The internal clear keeps the saved error; the full clear drops it.
    eci_error_clear_int();
    EXPECT_EQ(145002, eci_error_save_code());
    EXPECT_EQ(0, eci_error_code());
    EXPECT_EQ(0, eci_error_last_code());
    EXPECT_EQ(nullptr, eci_error_get_stack());
    EXPECT_STREQ("", eci_error_msg());
    EXPECT_STREQ("", eci_error_last_msg());
    Set(1);
    eci_error_clear_all();
    EXPECT_EQ(0, eci_error_save_code());
}

TEST_F(ErrorTest, RecordsArePerThread)
{
    Set(10001, "main");
    int other_code = -1, other_count = -1;
    std::thread t([&] {
        other_code = eci_error_code();
        other_count = Count();
        Set(10002, "other");
    });
    t.join();
    EXPECT_EQ(0, other_code);
    EXPECT_EQ(0, other_count);
    EXPECT_EQ(10001, eci_error_last_code());
    EXPECT_EQ(1, Count());
}

TEST_F(ErrorTest, AbortSwitchEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            eci_g_envtbl[ECIENV_ERROR_ABORT].value.num = 1;
            Set(10001, "fatal");
        },
        "");
    EXPECT_EQ(0, eci_g_envtbl[ECIENV_ERROR_ABORT].value.num);
}

TEST(ErrorLayer, InitAndEnd)
{
    EXPECT_EQ(0, eci_error_init());
    eci_error_end();
    errno = 5;
    EXPECT_EQ(5, eci_error_sys_errno());
    eci_error_sys_errno_clear();
    EXPECT_EQ(0, errno);
}

}  // namespace
