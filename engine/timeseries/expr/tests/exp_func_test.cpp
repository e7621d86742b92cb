// Functions outside the evaluation tables: local-time formatting in a
// zone set by the test, the aggregate fields of a statistics record, and
// time formatting through the calls outside an expression.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "eci_exp.h"
#include "error_test_util.h"
#include "exp_test_util.h"
#include "tsf_rts.h"

namespace {

/* Sets TZ for the scope and restores the old value. */
class Zone {
  public:
    explicit Zone(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

std::string text_of(const char *expr)
{
    Compiled x(expr);
    if (x.e == nullptr) return "compile " + std::to_string(last_code());
    ecival_t *v;
    if (eci_exp_code_run_expr(x.e, &v) != 0) return "e:" + std::to_string(last_code());
    if (v->type != ECI_EXP_T_TEXT) return "type " + std::to_string(v->type);
    return std::string(v->w.s, (size_t)v->len);
}

TEST(ExpFunc, LocalTimeFormatting)
{
    struct Case {
        const char *tz, *text, *want;
    };
    const Case cases[] = {
        // 2024-06-01 12:00:00.000250 UTC.
        {"JST-9", "fmt_iso_tms(1717243200000250)", "2024-06-01T21:00:00+09:00+000250"},
        {"UTC0", "fmt_iso_tms(1717243200000250)", "2024-06-01T12:00:00Z+000250"},
        {"IST-5:30", "fmt_iso_tms(1717243200000000)", "2024-06-01T17:30:00+05:30+000000"},
        {"EST5", "fmt_iso_tms(1717243200000000)", "2024-06-01T07:00:00-05:00+000000"},
        // The offset in force at the time, daylight saving included.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "fmt_iso_tms(1717243200000000)", "2024-06-01T14:00:00+02:00+000000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "fmt_iso_tms(1704110400000000)", "2024-01-01T13:00:00+01:00+000000"},
        {"JST-9", "fmt_tms(1717243200000250, 'yyyy-mm-dd HH:MM')", "2024-06-01 21:00"},
        {"JST-9", "fmt_tms(1717243200000250, 'yyyy-mm-dd HH:MM', 'UTC')", "2024-06-01 12:00"},
    };
    for (const Case &c : cases) {
        Zone z(c.tz);
        EXPECT_EQ(c.want, text_of(c.text)) << c.tz << " " << c.text;
    }
}

TEST(ExpFunc, FormattedTextStaysUntilTheNextRun)
{
    // The text lives in the expression: a second expression's run does not
    // touch it, and evaluating allocates nothing (checked elsewhere).
    Compiled a("fmt_tms(1717243200000000, 'yyyy', 'UTC')"), b("fmt_tms(0, 'yyyy', 'UTC')");
    ecival_t *va, *vb;
    ASSERT_EQ(0, eci_exp_code_run_expr(a.e, &va));
    ASSERT_EQ(0, eci_exp_code_run_expr(b.e, &vb));
    EXPECT_STREQ("2024", va->w.s);
    EXPECT_STREQ("1970", vb->w.s);
}

TEST(ExpFunc, CallOutsideAnExpression)
{
    const ecifunc_t *f = eci_exp_func_lookup("fmt_tms", 1);
    ASSERT_NE(nullptr, f);
    ecival_t t{}, fmt{}, utc{}, res{};
    t.type = ECI_EXP_T_INT;
    t.w.i = 1717243200000250;
    fmt.type = utc.type = ECI_EXP_T_TEXT;
    fmt.w.s = (char *)"HH:MM:SS.nnn";
    fmt.len = 12;
    utc.w.s = (char *)"UTC";
    utc.len = 3;
    ecival_t *args[] = {&t, &fmt, &utc};
    ASSERT_EQ(0, eci_exp_func_exec(f, 3, args, &res));
    EXPECT_EQ(ECI_EXP_T_TEXT, res.type);
    EXPECT_EQ(ECI_EXP_F_CALC, res.flags);
    EXPECT_EQ(std::string("12:00:00.000"), std::string(res.w.s, (size_t)res.len));
    // Aggregates are refused without an error of their own.
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_exp_func_exec(eci_exp_func_lookup("avg", 2), 1, args, &res));
    EXPECT_EQ(0, eci_error_last_code());
}

TEST(ExpFunc, AggregatesReadTheBasicRecord)
{
    tsf_rts_basic_t b{};
    for (double v : {1.0, 2.0, 3.0, 6.0}) tsf_rts_basic_acc(&b, nullptr, v);
    tsf_rts_basic_calc(&b);
    struct Case {
        const char *name;
        double want;
    };
    const Case cases[] = {
        {"AVG", 3.0},        {"SUM", 12.0},          {"SUMSQ", 50.0},         {"MIN", 1.0},
        {"MAX", 6.0},        {"RNG", 5.0},           {"VARP", 3.5},           {"VAR", 14.0 / 3.0},
        {"STDEVP", sqrt(3.5)}, {"STDEV", sqrt(14.0 / 3.0)}, {"SE", sqrt(14.0 / 3.0) / 2.0}, {"CV", sqrt(14.0 / 3.0) / 3.0},
    };
    for (const Case &c : cases) {
        const ecifunc_t *f = eci_exp_func_lookup(c.name, 2);
        ASSERT_NE(nullptr, f) << c.name;
        ecival_t res;
        ASSERT_EQ(0, eci_exp_stat_basic_func(f, &b, &res));
        EXPECT_EQ(ECI_EXP_T_DOUBLE, res.type) << c.name;
        EXPECT_EQ(ECI_EXP_F_CALC, res.flags) << c.name;
        EXPECT_DOUBLE_EQ(c.want, res.w.d) << c.name;
    }
    // Any other function gives a null.
    ecival_t res;
    ASSERT_EQ(0, eci_exp_stat_basic_func(eci_exp_func_lookup("sqrt", 1), &b, &res));
    EXPECT_EQ(ECI_EXP_T_NULL, res.type);
    EXPECT_EQ(ECI_EXP_F_CALC, res.flags);
}

} // namespace
