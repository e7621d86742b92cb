// Library entry: start and end with the global variables, the error
// pattern every public function follows (clear, call the twin, save), the
// error accessors, calendar conversions and sample records.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_exp.h"
#include "eci_init.h"
#include "sd.h"
#include "sdts_db.h"

namespace {

// Starting and ending the library replaces the process-wide variable table
// that other tests of this program hold on to, so each start runs in a
// child process; the child's exit status carries the check.
int count_after_start(const char *init)
{
    eci_exp_gvar_end();
    eci_end();
    if (sd_init(init) != 0) return 1;
    ecigvartbl_t *t = eci_exp_gvar_desc();
    int g = t != nullptr ? t->gcount : -1;
    int p = t != nullptr ? t->pcount : -1;
    // A second start changes nothing.
    if (sd_init("GVAR_MAX_COUNT=100;") != 0 || eci_exp_gvar_desc() != t || t->gcount != g) return 2;
    if (sd_end() != 0 || eci_exp_gvar_desc() != nullptr || eci_is_init()) return 3;
    return g * 1000 + p == 0 ? 4 : (g == 32 ? 10 : g == 64 ? 20 : 5) + (p == 32 ? 0 : 1);
}

TEST(SdInitDeathTest, VariableCountsFromTheStartString)
{
    struct Case {
        const char *init;
        int status; // 10: 32 global variables, 20: 64; +1 when PVAR is not 32
    } const cases[] = {
        {nullptr, 10},
        {"GVAR_MAX_COUNT=10;", 10},
        {"GVAR_MAX_COUNT=;PVAR_MAX_COUNT=;", 10},
        {"GVAR_MAX_COUNT=64;", 20},
        {"ECI_LOG_LEVEL=1;GVAR_MAX_COUNT=64;PVAR_MAX_COUNT=40;", 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.init != nullptr ? c.init : "(null)");
        EXPECT_EXIT(exit(count_after_start(c.init)), testing::ExitedWithCode(c.status), "");
    }
}

class ErrorPattern : public testing::Test {
protected:
    void SetUp() override { sd_clear_err(); }
    void TearDown() override
    {
        eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num = 0;
        sd_clear_err();
    }
    static void record(int code) { eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0); }
    static int stacked()
    {
        ecieinf_t *first = eci_error_get_stack(), *last = eci_error_get_last_einf();
        return first != nullptr && last != nullptr ? (int)(last - first) + 1 : 0;
    }
};

TEST_F(ErrorPattern, FailedPublicCallIsSavedAndReadBack)
{
    EXPECT_EQ(sdts_get_db_info(nullptr), nullptr);
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);
    EXPECT_EQ(sd_get_cause_err(), SDTS_E_HANDLE);
    EXPECT_EQ(std::string(sd_get_err_msg()).rfind("Error:[USR-182003] ", 0), 0u) << sd_get_err_msg();
    EXPECT_EQ(std::string(sd_get_cause_err_msg()).rfind("Error:[USR-182003] ", 0), 0u);

    // A following successful public call empties the stack; the last code stays.
    uint64_t us = 0;
    ecictime_t ct;
    ASSERT_EQ(sd_etime_to_ctime(&us, &ct, 1), 0);
    EXPECT_STREQ(sd_get_err_msg(), "");
    EXPECT_EQ(sd_get_err(), SDTS_E_HANDLE);

    sd_clear_err();
    EXPECT_EQ(sd_get_err(), 0);
    EXPECT_EQ(sd_get_cause_err(), 0);
    char buf[128];
    char *end = sd_get_err_dmsg("", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, (size_t)(end - buf)), "No error.(code:0)\n");
}

TEST_F(ErrorPattern, PublicFormClearsFirstTwinDoesNot)
{
    record(11111);
    eci_error_save();
    ASSERT_EQ(stacked(), 1);

    // The twin adds to the stack and leaves the saved cause alone.
    EXPECT_EQ(sdts_get_db_info_int(nullptr), nullptr);
    EXPECT_EQ(stacked(), 2);
    EXPECT_EQ(sd_get_cause_err(), 11111);

    // The public form starts from an empty stack and saves its own failure.
    EXPECT_EQ(sdts_change_db_par(nullptr, "A=1;"), -1);
    EXPECT_EQ(stacked(), 1);
    EXPECT_EQ(eci_error_get_last_einf()->code, SDTS_E_HANDLE);
    EXPECT_EQ(sd_get_cause_err(), SDTS_E_HANDLE);
}

TEST_F(ErrorPattern, ClearSelfKeepsEarlierErrors)
{
    eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num = 1;
    record(11111);
    EXPECT_EQ(sdts_drop_db(""), -1);
    EXPECT_EQ(stacked(), 2);
    EXPECT_EQ(eci_error_get_last_einf()->code, SDTS_E_NOPAR);
}

TEST_F(ErrorPattern, FunctionsWithoutTwinNeitherClearNorSave)
{
    record(11111);
    eci_error_save();
    char buf[64];
    EXPECT_EQ(sdts_get_db_par(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(sdts_get_db_name(nullptr), nullptr);
    EXPECT_EQ(stacked(), 3);
    EXPECT_EQ(sd_get_cause_err(), 11111);

    // Nor do the record's own accessors and sample records.
    sddat_t *d = sd_alloc_sdat(0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(stacked(), 4);
    EXPECT_EQ(sd_get_cause_err(), 11111);
}

TEST(SdTime, ConversionArgumentsAndZones)
{
    ecictime_t ct{};
    uint64_t us = 0;
    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
    } const cases[] = {
        {"to epoch, no output", [&] { return sd_ctime_to_etime(&ct, nullptr, 1); }, SD_E_ETIME_ARG},
        {"to epoch, no calendar", [&] { return sd_ctime_to_etime(nullptr, &us, 1); }, SD_E_CTIME_ARG},
        {"to calendar, no output", [&] { return sd_etime_to_ctime(&us, nullptr, 1); }, SD_E_CTIME_ARG},
        {"to calendar, no input", [&] { return sd_etime_to_ctime(nullptr, &ct, 1); }, SD_E_ETIME_ARG},
        {"to calendar, zone 2", [&] { return sd_etime_to_ctime(&us, &ct, 2); }, SD_E_ZONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sd_clear_err();
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(sd_get_cause_err(), c.code);
    }

    // 2024-02-29 12:34:56.789012 UTC both ways; zone 2 reads as UTC.
    us = 1709210096789012ull;
    ASSERT_EQ(sd_etime_to_ctime(&us, &ct, 1), 0);
    EXPECT_EQ(ct.year, 2024);
    EXPECT_EQ(ct.month, 2);
    EXPECT_EQ(ct.day, 29);
    EXPECT_EQ(ct.hour, 12);
    EXPECT_EQ(ct.minute, 34);
    EXPECT_EQ(ct.second, 56);
    EXPECT_EQ(ct.usec, 789012);
    uint64_t back = 0;
    ASSERT_EQ(sd_ctime_to_etime(&ct, &back, 2), 0);
    EXPECT_EQ(back, us);
    sd_clear_err();
}

TEST(SdSample, AllocatedZeroedWithSpareCapacity)
{
    sddat_t *d = sd_alloc_sdat(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->len, 0);
    EXPECT_EQ(d->cap, 33);
    static const uint8_t zero[33] = {};
    EXPECT_EQ(memcmp(d->val, zero, 33), 0);
    EXPECT_EQ(memcmp(d->key, zero, sizeof d->key), 0);
    sd_free_sdat(d);
    sd_free_sdat(nullptr);

    for (int32_t len : {0, -1, INT32_MAX}) {
        SCOPED_TRACE(len);
        sd_clear_err();
        EXPECT_EQ(sd_alloc_sdat(len), nullptr);
        EXPECT_EQ(sd_get_err(), len == INT32_MAX ? SD_E_MEMORY : SD_E_SDAT_LEN);
    }
    sd_clear_err();
}

} // namespace
