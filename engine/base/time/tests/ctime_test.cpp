// Calendar arithmetic, conversions and the platform time operations.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ctime_jd.h"
#include "eci_ctime.h"
#include "eci_error.h"
#include "time_test_util.h"

namespace {

// Renders a record as text with date, time and microseconds, 26 characters that fit well inside
// the buffer. The tests compare two records by comparing their texts, so a failed check prints
// dates rather than bytes. The reserved field does not appear in the text and has to be checked
// separately, by value or with memcmp.
std::string Str(const ecictime_t &t)
{
    char buf[64];
    eci_ctime_str(buf, sizeof buf, &t, 1);
    return buf;
}

// Seconds since 1970 of UTC fields, computed without the system library.
int64_t UtcSeconds(const ecictime_t &t)
{
    // 2440588 is the day number of 1 January 1970, so 2 January 1970 at 00:00:01 gives 1 * 86400 +
    // 1 = 86401. Microseconds are left out, and the process time zone plays no part, which makes
    // this an independent reference for the conversions below.
    return (ctime_jd_of(&t) - 2440588) * 86400 + t.hour * 3600 +
           t.minute * 60 + t.second;
}

class CtimeTzTest : public ZoneTest {
  protected:
    // Errors recorded by an earlier test are dropped here; otherwise a check for code 302 could
    // pass on a failure that did not happen in the running test.
    void SetUp() override { eci_error_clear_all(); }
};

// ---- Julian day numbers ---------------------------------------------------

TEST(CtimeJulianDay, KnownDays)
{
    // The two October 1582 rows carry consecutive day numbers although their dates lie eleven
    // apart: 5 to 14 October do not exist in this calendar. Years count with a year 0, so -4712 is
    // 4713 BC.
    struct Case {
        int y, m, d;
        int64_t jd;
    } cases[] = {
        {-4712, 1, 1, 0},         // the epoch, Julian calendar
        {1582, 10, 4, 2299160},   // last Julian day
        {1582, 10, 15, 2299161},  // first Gregorian day
        {1858, 11, 17, 2400001},  // modified Julian day 0 (its noon)
        {1970, 1, 1, 2440588},
        {2000, 1, 1, 2451545},
        {2026, 12, 10, 2461385},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.jd, ctime_jd_from_date(c.y, c.m, c.d))
            << c.y << "-" << c.m << "-" << c.d;
        // The same row is run backwards, so both directions are held to fixed numbers and not
        // merely to each other.
        int64_t y, m, d;
        ctime_jd_to_date(c.jd, &y, &m, &d);
        EXPECT_EQ(c.y, y);
        EXPECT_EQ(c.m, m);
        EXPECT_EQ(c.d, d);
    }
}

TEST(CtimeJulianDay, RoundTripsEveryDayAcrossTheSwitch)
{
    // From 1200 to 2400: every day number maps to a date and back, and
    // consecutive days give consecutive dates.
    int64_t py = 0, pm = 0, pd = 0;
    // The range crosses day 2299161, so both the Julian and the Gregorian leap year rules are
    // exercised. ASSERT stops at the first bad day instead of reporting every day after it.
    for (int64_t j = 2159351; j < 2597641; j++) {
        int64_t y, m, d;
        ctime_jd_to_date(j, &y, &m, &d);
        ASSERT_EQ(j, ctime_jd_from_date(y, m, d)) << y << "-" << m << "-" << d;
        // The first pass has no previous day to compare with. Day 2299161 is left out because 4
        // October is followed by 15 October there, which fits none of the three forms below.
        if (py != 0 && j != 2299161) {
            const bool next_day = y == py && m == pm && d == pd + 1;
            const bool next_month = y == py && m == pm + 1 && d == 1;
            const bool next_year = y == py + 1 && m == 1 && d == 1 && pm == 12;
            ASSERT_TRUE(next_day || next_month || next_year) << j;
        }
        // The date just read becomes the predecessor for the next day number; this must come after
        // the comparison.
        py = y;
        pm = m;
        pd = d;
    }
}

// ---- Arithmetic -------------------------------------------------------------

TEST(CtimeCalc2, TableOfMoves)
{
    // Direction 515 adds. The units are 507 years, 508 months, 510 days, 511 hours, 512 minutes,
    // 513 seconds and 514 microseconds. A year or month move keeps the day and lets it run over:
    // 31 January 2026 plus a month is 31 February, three days past the 28th, hence 3 March. In the
    // same way 31 May minus a month is 31 April, which lands on 1 May.
    struct Case {
        ecictime_t in;
        int dir, unit;
        int64_t amount;
        ecictime_t want;
    } cases[] = {
        // years: 29 February falls to 1 March in a common year
        {Ctime(2024, 2, 29), 515, 507, 1, Ctime(2025, 3, 1)},
        {Ctime(2024, 2, 29), 515, 507, 4, Ctime(2028, 2, 29)},
        {Ctime(2024, 2, 28, 5), 516, 507, 2, Ctime(2022, 2, 28, 5)},
        // months: the day overflows instead of being clamped
        {Ctime(2026, 1, 31), 515, 508, 1, Ctime(2026, 3, 3)},
        {Ctime(2024, 1, 31), 515, 508, 1, Ctime(2024, 3, 2)},
        {Ctime(2026, 1, 29), 515, 508, 1, Ctime(2026, 3, 1)},
        {Ctime(2024, 1, 29), 515, 508, 1, Ctime(2024, 2, 29)},
        {Ctime(2026, 3, 31), 515, 508, 1, Ctime(2026, 5, 1)},
        {Ctime(2026, 5, 31), 516, 508, 1, Ctime(2026, 5, 1)},
        {Ctime(2026, 1, 15), 516, 508, 1, Ctime(2025, 12, 15)},
        {Ctime(2026, 1, 15), 516, 508, 12, Ctime(2025, 1, 15)},
        {Ctime(2026, 1, 15), 516, 508, 13, Ctime(2024, 12, 15)},
        {Ctime(2026, 12, 15), 515, 508, 1, Ctime(2027, 1, 15)},
        {Ctime(2026, 11, 15), 515, 508, 25, Ctime(2028, 12, 15)},
        // days through the Julian day number
        {Ctime(1582, 10, 4, 12), 515, 510, 1, Ctime(1582, 10, 15, 12)},
        {Ctime(1582, 10, 15), 516, 510, 1, Ctime(1582, 10, 4)},
        {Ctime(2024, 2, 28), 515, 510, 2, Ctime(2024, 3, 1)},
        {Ctime(2026, 1, 1), 516, 510, 1, Ctime(2025, 12, 31)},
        // smaller units carry and borrow
        {Ctime(2026, 3, 10, 0, 0, 10), 516, 513, 20, Ctime(2026, 3, 9, 23, 59, 50)},
        {Ctime(2025, 12, 31, 23, 59, 59, 999999), 515, 514, 1, Ctime(2026, 1, 1)},
        {Ctime(2026, 1, 1), 516, 514, 1, Ctime(2025, 12, 31, 23, 59, 59, 999999)},
        {Ctime(2024, 3, 1, 0, 30), 516, 511, 1, Ctime(2024, 2, 29, 23, 30)},
        {Ctime(2026, 6, 1, 10, 15), 516, 512, 90, Ctime(2026, 6, 1, 8, 45)},
        {Ctime(2026, 6, 1, 10), 515, 511, 48, Ctime(2026, 6, 3, 10)},
        {Ctime(2026, 6, 1), 515, 513, 86400 * 3 + 61, Ctime(2026, 6, 4, 0, 1, 1)},
        // any direction other than 515 subtracts
        {Ctime(2026, 6, 10), 0, 510, 3, Ctime(2026, 6, 7)},
        // unlisted units copy the record unchanged
        {Ctime(2026, 6, 10, 1, 2, 3, 4), 515, 509, 3, Ctime(2026, 6, 10, 1, 2, 3, 4)},
        {Ctime(2026, 6, 10, 1, 2, 3, 4), 515, 502, 3, Ctime(2026, 6, 10, 1, 2, 3, 4)},
    };
    for (const auto &c : cases) {
        // Starting from zeros makes a call that wrote nothing visible, also for the unlisted
        // units, where the whole input has to turn up in the output.
        ecictime_t out = {};
        eci_ctime_calc2(&c.in, c.dir, c.unit, c.amount, &out);
        EXPECT_EQ(Str(c.want), Str(out))
            << Str(c.in) << " dir " << c.dir << " unit " << c.unit
            << " amount " << c.amount;
    }
}

TEST(CtimeCalc2, InPlaceAndNullArguments)
{
    ecictime_t t = Ctime(2026, 1, 31);
    // Source and target are the same record here. The move changes both month and day, so a result
    // written before the input was fully read would come out wrong.
    eci_ctime_calc2(&t, 515, 508, 1, &t);
    EXPECT_EQ(Str(Ctime(2026, 3, 3)), Str(t));
    // With either pointer null the call must do nothing; t is the valid argument in both calls and
    // has to stay at 3 March.
    eci_ctime_calc2(nullptr, 515, 510, 1, &t);
    eci_ctime_calc2(&t, 515, 510, 1, nullptr);
    EXPECT_EQ(Str(Ctime(2026, 3, 3)), Str(t));
}

TEST(CtimeCalc2, ExtremeAmountsStayDefined)
{
    ecictime_t t = Ctime(2026, 1, 1);
    ecictime_t out;
    // INT64_MIN has no positive counterpart, so subtracting it by negation would overflow, which
    // is undefined for signed integers; INT64_MIN + 1 is the lowest value that can be negated. The
    // quotients sit at the edge where multiplying back by 24, 60 or 1000000 still fits in 64 bits.
    const int64_t amounts[] = {INT64_MAX, INT64_MIN, INT64_MIN / 24, INT64_MIN / 1000000,
                               INT64_MIN + 1, INT64_MAX / 60};
    // The range takes in 509, a unit that only copies the record, so its time of day passes
    // unchanged.
    for (int unit = 507; unit <= 514; unit++) {
        for (int direction : {515, 516}) {
            for (int64_t amount : amounts) {
                SCOPED_TRACE(testing::Message() << unit << " " << direction << " " << amount);
                // The date of such a result lies beyond any 16-bit year; the time of day
                // must still be normalised.
                eci_ctime_calc2(&t, direction, unit, amount, &out);
                // The casts make a failure print a number; a one-byte field would be streamed as a
                // character.
                EXPECT_TRUE(out.hour >= 0 && out.hour <= 23) << (int)out.hour;
                EXPECT_TRUE(out.minute >= 0 && out.minute <= 59) << (int)out.minute;
                EXPECT_TRUE(out.second >= 0 && out.second <= 59) << (int)out.second;
                EXPECT_TRUE(out.usec >= 0 && out.usec <= 999999) << out.usec;
            }
        }
    }
}

TEST(CtimeCalc, ReadsEachField)
{
    const ecictime_t t = Ctime(2026, 12, 10, 8, 15, 2, 41000);
    // Selectors 500 to 506 read year down to microseconds. 499 and 507 lie just outside that range
    // and must yield 0, although 507 is a valid unit for eci_ctime_calc2.
    const struct {
        int unit;
        int32_t want;
    } cases[] = {{500, 2026}, {501, 12}, {502, 10}, {503, 8}, {504, 15},
                 {505, 2},    {506, 41000}, {507, 0}, {499, 0}};
    for (const auto &c : cases) {
        // -1 is not an expected value in the table, so the rows that want 0 prove that the call
        // stored it.
        int32_t v = -1;
        eci_ctime_calc(&t, c.unit, &v);
        EXPECT_EQ(c.want, v) << c.unit;
    }
}

TEST(CtimeCalendar, WeekdaysWeeksAndDaysOfYear)
{
    // Weekdays count from Sunday as 0. Weeks start on Sundays and days before the first Sunday are
    // week 0, which equals (day of year + 6 - weekday) / 7 rounded down: for 10 December 2026,
    // (344 + 6 - 4) / 7 = 49. Across the 1582 switch the weekday and the day of the year both
    // advance by one, from Thursday 277 to Friday 278.
    const struct {
        ecictime_t t;
        int dow, doy, woy;
    } cases[] = {
        {Ctime(2026, 12, 10), 4, 344, 49},
        {Ctime(2026, 1, 1), 4, 1, 0},   // Thursday before the first Sunday
        {Ctime(2026, 1, 3), 6, 3, 0},
        {Ctime(2026, 1, 4), 0, 4, 1},   // first Sunday
        {Ctime(2026, 12, 31), 4, 365, 52},
        {Ctime(2024, 12, 31), 2, 366, 52},
        {Ctime(2023, 1, 1), 0, 1, 1},   // year starting on a Sunday
        {Ctime(2024, 3, 1), 5, 61, 8},
        {Ctime(1582, 10, 4), 4, 277, 39},   // the switch takes ten days away
        {Ctime(1582, 10, 15), 5, 278, 39},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.dow, eci_ctime_dayofweek(&c.t)) << Str(c.t);
        EXPECT_EQ(c.doy, eci_ctime_dayofyear(&c.t)) << Str(c.t);
        EXPECT_EQ(c.woy, eci_ctime_weekofyear(&c.t)) << Str(c.t);
    }
}

TEST(CtimeCalendar, DateNext)
{
    const ecictime_t thu = Ctime(2026, 12, 10, 7, 30, 1, 5);
    // The result is strictly later than the start, by 1 to 7 days, and keeps the time of day. From
    // a Thursday (4), Sunday (0) is three days on and Wednesday (3) six.
    const struct {
        int weekday;
        ecictime_t want;
    } cases[] = {
        {4, Ctime(2026, 12, 17, 7, 30, 1, 5)},  // its own weekday: a week on
        {5, Ctime(2026, 12, 11, 7, 30, 1, 5)},
        {0, Ctime(2026, 12, 13, 7, 30, 1, 5)},
        {3, Ctime(2026, 12, 16, 7, 30, 1, 5)},
        {7, thu},                            // no weekday: unchanged
        {-1, thu},
    };
    for (const auto &c : cases) {
        ecictime_t out = {};
        eci_ctime_datenext(&thu, c.weekday, &out);
        EXPECT_EQ(Str(c.want), Str(out)) << c.weekday;
    }
    // 28 December 2026 is a Monday, so the next Friday is four days on, in the following year; the
    // record is updated in place.
    ecictime_t t = Ctime(2026, 12, 28);
    eci_ctime_datenext(&t, 5, &t);
    EXPECT_EQ(Str(Ctime(2027, 1, 1)), Str(t));
}

TEST(CtimeCalendar, LastDay)
{
    // 2000 is a leap year because 400 divides it, while 2100 is divisible by 100 only and keeps 28
    // days.
    const struct {
        int y, m, want;
    } cases[] = {{2024, 2, 29}, {2026, 2, 28}, {2000, 2, 29}, {2100, 2, 28},
                 {2026, 4, 30}, {2026, 6, 30}, {2026, 9, 30}, {2026, 11, 30},
                 {2026, 1, 31}, {2026, 12, 31}, {2026, 7, 31}};
    for (const auto &c : cases) {
        // The call also writes the last day into the record, so the day must change from 3 while
        // the hour stays 4. Callers that need the original day have to keep a copy.
        ecictime_t t = Ctime(c.y, c.m, 3, 4);
        EXPECT_EQ(c.want, eci_ctime_lastday(&t)) << c.y << "-" << c.m;
        EXPECT_EQ(c.want, t.day);
        EXPECT_EQ(4, t.hour);
    }
    EXPECT_EQ(-1, eci_ctime_lastday(nullptr));
}

TEST(CtimeCalendar, DayNames)
{
    const char *names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                           "Thursday", "Friday", "Saturday"};
    for (int i = 0; i < 7; i++) {
        EXPECT_STREQ(names[i], eci_ctime_dayname(i));
        // The name lookup has to invert the number lookup for each of the seven days.
        EXPECT_EQ(i, eci_ctime_weekno(names[i]));
    }
    // Case is ignored, but the full name is required: an abbreviation gives -1, as null does. In
    // the other direction a number outside 0 to 6 gives an empty string and not null, so the
    // result can be printed without a check.
    EXPECT_EQ(3, eci_ctime_weekno("wEDNESDAY"));
    EXPECT_EQ(-1, eci_ctime_weekno("Wed"));
    EXPECT_EQ(-1, eci_ctime_weekno(nullptr));
    EXPECT_STREQ("", eci_ctime_dayname(7));
    EXPECT_STREQ("", eci_ctime_dayname(-1));
}

TEST(CtimeRecord, CompareOrdersEveryField)
{
    const ecictime_t base = Ctime(2026, 6, 15, 12, 30, 30, 500);
    // Each record is larger than base in one field and smaller in the fields after it where there
    // are any: 1 January 2027 has a lower month, day and hour than 15 June 2026. A comparison that
    // weighed a later field first would give the wrong sign.
    const ecictime_t later[] = {
        Ctime(2027, 1, 1),
        Ctime(2026, 7, 1),
        Ctime(2026, 6, 16),
        Ctime(2026, 6, 15, 13),
        Ctime(2026, 6, 15, 12, 31),
        Ctime(2026, 6, 15, 12, 30, 31),
        Ctime(2026, 6, 15, 12, 30, 30, 501),
    };
    for (const auto &l : later) {
        EXPECT_EQ(-1, eci_ctime_cmp(&base, &l)) << Str(l);
        EXPECT_EQ(1, eci_ctime_cmp(&l, &base)) << Str(l);
    }
    EXPECT_EQ(0, eci_ctime_cmp(&base, &base));
}

TEST(CtimeRecord, TextForms)
{
    const ecictime_t t = Ctime(2026, 12, 10, 8, 15, 2, 41000);
    // 27 bytes are exactly the 26 characters of the long form and the terminator, so a buffer one
    // byte shorter would cut the text.
    char buf[27];
    EXPECT_EQ(buf, eci_ctime_str(buf, sizeof buf, &t, 1));
    EXPECT_STREQ("2026/12/10 08:15:02.041000", buf);
    // Form 0 drops the separators and the microseconds.
    EXPECT_EQ(buf, eci_ctime_str(buf, sizeof buf, &t, 0));
    EXPECT_STREQ("20261210081502", buf);
    // A buffer that is too small truncates and still terminates: 8 bytes hold the 7 characters of
    // 2026/12, and the call returns the buffer as it does on success.
    char small[8];
    EXPECT_EQ(small, eci_ctime_str(small, sizeof small, &t, 1));
    EXPECT_STREQ("2026/12", small);
    EXPECT_EQ(nullptr, eci_ctime_str(nullptr, 27, &t, 1));
    EXPECT_EQ(nullptr, eci_ctime_str(buf, 0, &t, 1));
    EXPECT_EQ(nullptr, eci_ctime_str(buf, 27, nullptr, 1));
}

// ---- Conversions ------------------------------------------------------------

TEST_F(CtimeTzTest, EpochOfUtcAndLocalRecords)
{
    Zone(kTokyo);
    int64_t us = 0;
    const ecictime_t t = Ctime(1970, 1, 1, 0, 0, 1, 500000);
    ASSERT_EQ(0, eci_ctime_cvt_etime(&t, &us, 1));
    EXPECT_EQ(1500000, us);
    // Tokyo is nine hours ahead of UTC, so 09:00:01.5 there is 00:00:01.5 UTC, the same 1500000
    // microseconds as the record above. The last argument selects UTC fields (1) or local fields
    // (0).
    const ecictime_t tokyo = Ctime(1970, 1, 1, 9, 0, 1, 500000);
    ASSERT_EQ(0, eci_ctime_cvt_etime(&tokyo, &us, 0));
    EXPECT_EQ(1500000, us);

    const uint64_t back = 1767225600ull * 1000000 + 123456;  // 2026-01-01Z
    ecictime_t out = {};
    ASSERT_EQ(0, eci_etime_cvt_ctime(&back, &out, 1));
    EXPECT_EQ(Str(Ctime(2026, 1, 1, 0, 0, 0, 123456)), Str(out));
    ASSERT_EQ(0, eci_etime_cvt_ctime(&back, &out, 0));
    EXPECT_EQ(Str(Ctime(2026, 1, 1, 9, 0, 0, 123456)), Str(out));
    // The text compared above does not show this field.
    EXPECT_EQ(0, out.reserved);
}

TEST_F(CtimeTzTest, UtcFieldsConvertExactlyAroundDaylightSaving)
{
    Zone(kBerlin);
    // Berlin changes its clocks at 01:00 UTC on both days. Read as local times, 02:30 on 29 March
    // would not exist and 02:30 on 25 October would occur twice, so a conversion that went through
    // local time would miss by an hour on some of these rows.
    const ecictime_t utc[] = {
        Ctime(2026, 3, 29, 0, 30), Ctime(2026, 3, 29, 1, 0), Ctime(2026, 3, 29, 1, 30),
        Ctime(2026, 3, 29, 2, 30), Ctime(2026, 10, 25, 0, 30), Ctime(2026, 10, 25, 1, 30),
        Ctime(2026, 10, 25, 2, 30), Ctime(2026, 1, 15, 12), Ctime(2026, 7, 15, 12),
    };
    for (const auto &t : utc) {
        int64_t s = 0;
        ASSERT_EQ(0, eci_sys_gmt_to_etime(&s, &t)) << Str(t);
        EXPECT_EQ(UtcSeconds(t), s) << Str(t);
        ecictime_t back = {};
        ASSERT_EQ(0, eci_sys_etime_to_gmt(&back, s));
        EXPECT_EQ(Str(t), Str(back));
    }
}

TEST_F(CtimeTzTest, LocalTimeFollowsTheSeason)
{
    Zone(kBerlin);
    // Each pair must convert both ways, so the table stays out of the skipped and the repeated
    // hour, where local and UTC times do not match one to one. 01:59 and 03:00 on 29 March are
    // only a minute apart in UTC: 00:59 at one hour ahead, 01:00 at two.
    const struct {
        ecictime_t local, utc;
    } cases[] = {
        {Ctime(2026, 1, 15, 12, 0, 0, 7), Ctime(2026, 1, 15, 11, 0, 0, 7)},
        {Ctime(2026, 7, 15, 12, 0, 0, 7), Ctime(2026, 7, 15, 10, 0, 0, 7)},
        {Ctime(2026, 3, 29, 1, 59), Ctime(2026, 3, 29, 0, 59)},
        {Ctime(2026, 3, 29, 3, 0), Ctime(2026, 3, 29, 1, 0)},
        {Ctime(2026, 12, 31, 23, 30), Ctime(2026, 12, 31, 22, 30)},
    };
    for (const auto &c : cases) {
        ecictime_t out = {};
        ASSERT_EQ(0, eci_ctime_cvt(&out, &c.local, ECI_CTIME_LOCAL_TO_GMT));
        EXPECT_EQ(Str(c.utc), Str(out));
        ASSERT_EQ(0, eci_ctime_cvt(&out, &c.utc, ECI_CTIME_GMT_TO_LOCAL));
        EXPECT_EQ(Str(c.local), Str(out));

        int64_t s = 0;
        ASSERT_EQ(0, eci_sys_local_to_etime(&s, &c.local));
        EXPECT_EQ(UtcSeconds(c.utc), s);
        ASSERT_EQ(0, eci_sys_etime_to_local(&out, s));
        // Whole seconds cannot carry the 7 microseconds, so the way back through them yields 0
        // there, whereas eci_ctime_cvt above keeps them.
        ecictime_t want = c.local;
        want.usec = 0;
        EXPECT_EQ(Str(want), Str(out));
    }
}

TEST_F(CtimeTzTest, DateTimeValuesOfEightBytesKeepTheirNeighbours)
{
    Zone(kTokyo);
    // The first 8 bytes of a record reach down to the seconds and the last 4 hold the
    // microseconds. A value of 8 bytes may therefore be followed by other data, which the
    // conversion must not touch.
    unsigned char in[12], out[12];
    ecictime_t t = Ctime(2026, 6, 1, 9, 0, 0, 999);
    memcpy(in, &t, sizeof in);
    // The filler makes a write past the eighth byte show up in the loop below.
    memset(out, 0xAA, sizeof out);
    ASSERT_EQ(0, eci_ctime_cvt_dtm(out, in, ECI_CTIME_LOCAL_TO_GMT, 8));
    for (int i = 8; i < 12; i++)
        EXPECT_EQ(0xAA, out[i]) << i;
    // Only 8 bytes are copied in, so the microseconds compared here are the zeros set on this
    // line.
    ecictime_t got = {};
    memcpy(&got, out, 8);
    EXPECT_EQ(Str(Ctime(2026, 6, 1)), Str(got));

    ASSERT_EQ(0, eci_ctime_cvt_dtm(out, in, ECI_CTIME_LOCAL_TO_GMT, 12));
    memcpy(&got, out, 12);
    EXPECT_EQ(Str(Ctime(2026, 6, 1, 0, 0, 0, 999)), Str(got));

    // 10 is neither of the two record lengths used above; it is refused and recorded as error 302.
    EXPECT_EQ(-1, eci_ctime_cvt_dtm(out, in, ECI_CTIME_LOCAL_TO_GMT, 10));
    EXPECT_EQ(302, eci_error_code());
}

TEST_F(CtimeTzTest, FailedConversionRecordsError302)
{
    Zone(kTokyo);
    ecictime_t out;
    // Far beyond a 16-bit year.
    const uint64_t huge = UINT64_MAX;
    EXPECT_EQ(-1, eci_etime_cvt_ctime(&huge, &out, 1));
    EXPECT_EQ(302, eci_error_code());
    // So many seconds give a year that does not fit the int of struct tm, so the C library cannot
    // break them down either.
    EXPECT_EQ(-1, eci_sys_etime_to_local(&out, INT64_MAX));
    EXPECT_EQ(-1, eci_ctime_cvt(nullptr, &out, 1));
}

// ---- UTC to local against the C library -----------------------------------

// The conversion answers as timegm then localtime_r would, in place too, for
// every instant swept through every zone, leap-second zones included.
TEST_F(CtimeTzTest, UtcToLocalAgreesWithTheLibraryAroundEveryChange)
{
    const int years[] = {1916, 1945, 1970, 1972, 1996, 2016, 2026, 2038, 2100};
    for (const char *zone : kSweepZones) {
        SCOPED_TRACE(zone);
        Zone(zone);
        for (int year : years) {
            int i = 0;
            for (time_t t : SweepInstants(year)) {
                // The running index serves as the microseconds, so successive instants carry
                // different values and a lost or stale fraction is noticed.
                const ecictime_t utc = UtcFields(t, i++ % 1000000);
                ecictime_t want = {};
                // The library decides whether the conversion should succeed; failing where it
                // succeeds is as wrong as the reverse.
                const int want_rc = LibcGmtToLocal(utc, &want) ? 0 : -1;
                ecictime_t got;
                // The filler makes memcmp catch any byte the conversion leaves unset, the reserved
                // one included, which Str would not show.
                memset(&got, 0x5A, sizeof got);
                ASSERT_EQ(want_rc, eci_sys_gmt_to_local(&got, &utc)) << Str(utc);
                if (want_rc == 0) {
                    ASSERT_EQ(0, memcmp(&want, &got, sizeof got)) << Str(utc) << " -> " << Str(got);
                }
                // Input and output share one record here, so the fields must all be read before
                // the first is overwritten.
                ecictime_t same = utc;
                ASSERT_EQ(want_rc, eci_sys_gmt_to_local(&same, &same)) << Str(utc);
                if (want_rc == 0) {
                    ASSERT_EQ(0, memcmp(&want, &same, sizeof same)) << Str(utc);
                }
            }
        }
    }
}

// Nothing of one zone survives into the next: each conversion follows the
// zone that tzset last read, switched between every two of them.
TEST_F(CtimeTzTest, UtcToLocalFollowsEveryZoneSwitch)
{
    const ecictime_t utc[] = {
        Ctime(2026, 3, 29, 0, 59, 59), Ctime(2026, 3, 29, 1, 0, 0),  Ctime(2026, 10, 25, 0, 30, 0),
        Ctime(2026, 10, 25, 1, 0, 0),  Ctime(2026, 11, 1, 5, 59, 59), Ctime(2026, 11, 1, 6, 0, 0),
        Ctime(2026, 4, 4, 14, 59, 59), Ctime(2026, 4, 4, 15, 0, 0),  Ctime(2026, 10, 3, 15, 30, 0),
        Ctime(2016, 12, 31, 23, 59, 59), Ctime(2017, 1, 1, 0, 0, 0), Ctime(1969, 12, 31, 23, 59, 59),
    };
    // The three rounds walk the zones in strides of 1, 3 and 5, wrapping at n.
    const int n = (int)(sizeof kSweepZones / sizeof kSweepZones[0]);
    for (int round = 0; round < 3; round++)
        for (int z = 0; z < n; z++) {
            // A different order each round, so each zone follows several others.
            const char *zone = kSweepZones[(z * (2 * round + 1)) % n];
            // The zone changes when z moves on, so the first instant of this loop is the one that
            // would meet anything kept from the previous zone.
            for (const ecictime_t &u : utc) {
                Zone(zone);
                ecictime_t want = {}, got = {};
                ASSERT_TRUE(LibcGmtToLocal(u, &want)) << zone << " " << Str(u);
                ASSERT_EQ(0, eci_sys_gmt_to_local(&got, &u)) << zone << " " << Str(u);
                EXPECT_EQ(Str(want), Str(got)) << zone << " " << Str(u);
            }
        }
}

// Fields that timegm carries over or cannot take, and years at the edges of
// the record and of 1..9999, convert as the library converts them or fail
// where it fails.
TEST_F(CtimeTzTest, UtcToLocalOfUnusualFieldsAgreesWithTheLibrary)
{
    // In these POSIX rules the sign is reversed: -5:30 lies east of Greenwich. The fourth zone
    // moves its clocks by only half an hour, and its summer runs from October to April, across the
    // new year. right/UTC counts leap seconds.
    const char *const zones[] = {kBerlin, kTokyo, "EST5EDT,M3.2.0,M11.1.0",
                                 "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", "IST-5:30", "UTC0",
                                 "right/UTC"};
    int failures = 0;
    for (const char *zone : zones) {
        Zone(zone);
        for (const auto &c : kUnusualUtc) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            ecictime_t want = {};
            const int want_rc = LibcGmtToLocal(c.utc, &want) ? 0 : -1;
            // Counts the cases the library itself refuses, over all zones, for the check after the
            // loops.
            failures += want_rc != 0;
            ecictime_t got = {};
            ASSERT_EQ(want_rc, eci_sys_gmt_to_local(&got, &c.utc));
            if (want_rc == 0) {
                EXPECT_EQ(Str(want), Str(got));
            }
        }
    }
    // The edge years fail somewhere; a table that never failed would not
    // test the failure.
    EXPECT_GT(failures, 0);
}

TEST_F(CtimeTzTest, StandardOffsetIgnoresDaylightSaving)
{
    // Offsets are seconds to add to UTC, positive to the east: Tokyo is 9 * 3600 = 32400 and the
    // New York rule -5 * 3600 = -18000. Berlin has to give 3600 in summer too, so the result does
    // not depend on the date of the run.
    const struct {
        const char *tz;
        int32_t want;
    } cases[] = {{"UTC0", 0}, {kTokyo, 32400}, {kBerlin, 3600},
                 {"EST5EDT,M3.2.0,M11.1.0", -18000}};
    for (const auto &c : cases) {
        Zone(c.tz);
        // The filler matches no expected offset, so the 0 for UTC has to be written by the call.
        int32_t off = 12345;
        ASSERT_EQ(0, eci_sys_dtime_from_gmt(&off)) << c.tz;
        EXPECT_EQ(c.want, off) << c.tz;
    }
    EXPECT_EQ(-1, eci_sys_dtime_from_gmt(nullptr));
}

TEST_F(CtimeTzTest, DateNumbers)
{
    Zone(kTokyo);
    const int64_t jan1 = 1767225600;  // 2026-01-01 00:00 UTC, 09:00 in Tokyo
    EXPECT_EQ(20260101, eci_time_get_datei(jan1, 0));
    // Steps are calendar days in the local zone. From 1 January 2026, 365 days back is 1 January
    // 2025 and 366 is 31 December 2024. A negative count is ignored rather than stepping forward.
    EXPECT_EQ(20251231, eci_time_get_datei(jan1, 1));
    EXPECT_EQ(20241231, eci_time_get_datei(jan1, 366));
    EXPECT_EQ(20260101, eci_time_get_datei(jan1, -5));
    // Nine hours and one second before 09:00 is 23:59:59 of the previous day in Tokyo, although it
    // is still mid-afternoon in UTC.
    EXPECT_EQ(20251231, eci_time_get_datei(jan1 - 9 * 3600 - 1, 0));
}

TEST_F(CtimeTzTest, CurrentTimeAgreesAcrossClocks)
{
    Zone(kTokyo);
    // This must be read before the other clocks, as it is the lower bound for them; two seconds
    // are allowed for the calls in between.
    const time_t before = time(nullptr);
    const int64_t us = eci_time_epoch();
    ecictime_t now = {};
    eci_sys_get_ctime(&now);
    struct timeval tv;
    ASSERT_EQ(0, eci_sys_get_tmval(&tv));
    EXPECT_GE(us / 1000000, before);
    EXPECT_LE(us / 1000000, before + 2);
    int64_t s = 0;
    // The current record holds local time, so it is converted as local; read as UTC it would be
    // nine hours off.
    ASSERT_EQ(0, eci_sys_local_to_etime(&s, &now));
    EXPECT_LE(llabs(s - before), 2);
    EXPECT_GE(now.usec, 0);
    EXPECT_LT(now.usec, 1000000);
    // 0 seconds stands for the current time and not for 1970.
    EXPECT_EQ(eci_time_get_datei(0, 0),
              now.year * 10000 + now.month * 100 + now.day);
    eci_sys_get_ctime(nullptr);
}

// ---- Stopwatch and platform operations -------------------------------------

TEST(CtimeStopwatch, ElapsedBorrowsMicroseconds)
{
    struct timeval start;
    eci_ctime_sw_start(&start);
    // Move the start back so the microseconds must borrow from the seconds:
    // 0.2 s earlier written as one second less plus 0.8 s.
    start.tv_sec -= 1;
    start.tv_usec += 800000;
    // Keeps the microseconds below a million. A start at 500000 becomes 1300000, then 300000 with
    // the second given back; a start at 100000 stays at 900000 in the second before. Either way
    // the start moves back by 0.2 s.
    if (start.tv_usec >= 1000000) {
        start.tv_usec -= 1000000;
        start.tv_sec += 1;
    }
    const double elapsed = eci_ctime_sw_stop(&start);
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 0.7);  // a failed borrow would be a whole second off: 1.2 s
}

TEST(SysPlatform, FseekOrigins)
{
    FILE *f = tmpfile();
    ASSERT_NE(nullptr, f);
    char data[100] = {};
    ASSERT_EQ(sizeof data, fwrite(data, 1, sizeof data, f));
    // The call returns the new position, where fseek would return 0. Origins are 0 for the start,
    // 1 for the current position and 2 for the end.
    EXPECT_EQ(100, eci_sys_fseek(f, 0, 2));
    EXPECT_EQ(10, eci_sys_fseek(f, 10, 0));
    // Relative to the position 10 left by the call above, so the order of these two matters.
    EXPECT_EQ(15, eci_sys_fseek(f, 5, 1));
    EXPECT_EQ(90, eci_sys_fseek(f, -10, 2));
    // An unknown origin counts from the start.
    EXPECT_EQ(7, eci_sys_fseek(f, 7, 9));
    // A target before the start of the file fails.
    EXPECT_EQ(-1, eci_sys_fseek(f, -200, 0));
    EXPECT_EQ(-1, eci_sys_fseek(nullptr, 0, 0));
    fclose(f);
}

TEST(SysPlatform, LocksAndHooks)
{
    EXPECT_EQ(0, eci_sys_init());
    // The caller owns the mutex from here until it hands it back to eci_sys_lock_end. It has to be
    // unlocked by then, since destroying a locked mutex is undefined in POSIX.
    pthread_mutex_t *m = eci_sys_lock_init();
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(0, pthread_mutex_lock(m));
    ASSERT_EQ(0, pthread_mutex_unlock(m));
    EXPECT_EQ(0, eci_sys_lock_end(m));
    EXPECT_EQ(-1, eci_sys_lock_end(nullptr));
    EXPECT_EQ(0, eci_sys_end());
}

}  // namespace
