// Date-time conversions under time zones the tests set themselves: UTC, a zone east of UTC
// without summer time, and a zone with summer time on winter and summer dates. The zones are
// POSIX TZ rules, so no zone database is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quorcomp_common.h"
#include "time_test_util.h"

namespace {

const char* const UTC_ZONE = "UTC0";
const char* const EAST_ZONE = kTokyo;  // UTC+9 all year
const char* const DST_ZONE = kBerlin;  // UTC+1, summer UTC+2

// Switches the zone for one scope and puts the caller's back.
class Zone {
public:
    // The member restore_ is constructed before this body runs, so it exists before Set changes
    // the zone, and its destruction at scope end brings the old zone back. Setting the zone in a
    // member initialiser placed ahead of restore_ would break that order.
    explicit Zone(const char* tz) { TzGuard::Set(tz); }

private:
    TzGuard restore_;
};

// A marker for rows whose text must be rejected. It cannot be -1, because 1969-12-31 23:59:59 UTC
// legitimately gives -1.
constexpr int64_t REFUSED = INT64_MIN;

// Epoch seconds of a UTC date-time.
int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
    return EpochOf(year, month, day, hour, minute, second, true);
}

TEST(LocalTexts, ReadInEveryZone) {
    struct Case {
        const char* zone;
        const char* text;
        // Whole seconds since the epoch; the loop adds the microseconds it passes to the call.
        int64_t expectedSeconds;
    } cases[] = {
        {UTC_ZONE, "2024-01-02 03:04:05", utcSeconds(2024, 1, 2, 3, 4, 5)},
        {EAST_ZONE, "2024-01-02 03:04:05", utcSeconds(2024, 1, 1, 18, 4, 5)},
        {DST_ZONE, "2024-01-02 03:04:05", utcSeconds(2024, 1, 2, 2, 4, 5)},   // winter: UTC+1
        {DST_ZONE, "2024-07-02 03:04:05", utcSeconds(2024, 7, 2, 1, 4, 5)},   // summer: UTC+2
        {DST_ZONE, "2024-03-31 02:30:00", REFUSED},                           // skipped hour
        {UTC_ZONE, "1970-01-01 00:00:00", 0},
        {UTC_ZONE, "1969-12-31 23:59:59", -1},  // epoch -1 is a real second, not a failure
        {UTC_ZONE, "2024-02-30 00:00:00", REFUSED},
        {UTC_ZONE, "2024-02-29 00:00:00", utcSeconds(2024, 2, 29, 0, 0, 0)},
        {UTC_ZONE, "2023-02-29 00:00:00", REFUSED},
        {UTC_ZONE, "2024-01-02 25:00:00", REFUSED},
        {UTC_ZONE, "2024-13-02 00:00:00", REFUSED},
        {UTC_ZONE, "2024-00-02 00:00:00", REFUSED},
        {UTC_ZONE, "2024-1-02 03:04:05", REFUSED},
        {UTC_ZONE, "2024-01-02 03:04:05Z", REFUSED},
        {UTC_ZONE, "2024-01-02T03:04:05", REFUSED},
        {UTC_ZONE, "", REFUSED},
    };
    for (const Case& c : cases) {
        Zone zone(c.zone);
        // A value no row expects, so a rejected text can be shown to leave the output as it was.
        int64_t t = 12345;
        int result = quorcomp_str_local_to_ts(&t, c.text, 7);
        // The marker has to be branched on before the arithmetic below, since INT64_MIN * 1000000
        // would overflow.
        if (c.expectedSeconds == REFUSED) {
            EXPECT_EQ(result, -1) << c.zone << " " << c.text;
            EXPECT_EQ(t, 12345) << c.text;
        } else {
            EXPECT_EQ(result, 0) << c.zone << " " << c.text;
            // The third argument is added as microseconds, also before the epoch: second -1 with 7
            // gives -1000000 + 7 = -999993.
            EXPECT_EQ(t, c.expectedSeconds * 1000000 + 7) << c.zone << " " << c.text;
        }
    }
    // A null text means the current time. Readings taken before and after bracket the result, so
    // no exact value is needed.
    int64_t before = quorcomp_sys_gettime(), now = 0;
    EXPECT_EQ(quorcomp_str_local_to_ts(&now, nullptr, 0), 0);
    EXPECT_LE(before, now);
    EXPECT_LE(now, quorcomp_sys_gettime());
    EXPECT_EQ(quorcomp_str_local_to_ts(nullptr, "2024-01-02 03:04:05", 0), -1);
}

// A # stands for one digit and a closing * accepts whatever follows, as in 12abc against ##*.
// Otherwise text and mask must end together: a trailing space or a missing day gives 0, and an
// empty mask matches only an empty text.
TEST(LocalTexts, Checkmask) {
    struct Case {
        const char* text;
        const char* mask;
        int result;
    } cases[] = {
        {"2024-01-02", "####-##-##", 1}, {"2024-01-0x", "####-##-##", 0}, {"2024-01-02 ", "####-##-##", 0},
        {"2024-01", "####-##-##", 0},    {"12abc", "##*", 1},             {"", "", 1},
        {"a", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(quorcomp_str_date_checkmask(c.text, c.mask), c.result) << c.text;
}

TEST(IsoTexts, UtcAndLocal) {
    char buf[40];
    // 19 characters of date and time, a dot with nine digits and the Z make 30. The local form
    // ends in a five-character offset instead and returns 34, which still fits buf with its
    // terminator.
    EXPECT_EQ(quorcomp_ts2str_iso_utc(buf, sizeof buf, 1000000001), 30);
    EXPECT_STREQ(buf, "1970-01-01T00:00:01.000000001Z");

    struct Case {
        const char* zone;
        uint64_t ns;
        const char* text;
    } cases[] = {
        {UTC_ZONE, 1000000001, "1970-01-01T00:00:01.000000001+0000"},
        {EAST_ZONE, 1000000001, "1970-01-01T09:00:01.000000001+0900"},
        {DST_ZONE, static_cast<uint64_t>(utcSeconds(2024, 1, 2, 2, 4, 5)) * 1000000000 + 999999999,
         "2024-01-02T03:04:05.999999999+0100"},
        {DST_ZONE, static_cast<uint64_t>(utcSeconds(2024, 7, 2, 1, 4, 5)) * 1000000000,
         "2024-07-02T03:04:05.000000000+0200"},
    };
    for (const Case& c : cases) {
        Zone zone(c.zone);
        EXPECT_EQ(quorcomp_ts2str_iso_local(buf, sizeof buf, c.ns), static_cast<int>(strlen(c.text))) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
    // Bounded: cut and terminated, the full length returned.
    char small[12];
    // The filler makes a write past the given size visible. With size 10, nine characters and the
    // terminator take indexes 0 to 9, so index 10 must still hold the filler.
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(quorcomp_ts2str_iso_utc(small, 10, 1000000001), 30);
    EXPECT_STREQ(small, "1970-01-0");
    EXPECT_EQ(small[10], 'Z');
}

TEST(Conversions, EpochToBrokenDownAndBack) {
    struct Case {
        const char* zone;
        time_t t;
        // The last two fields are zero because a time_t carries no fraction of a second.
        quorcomp_datetime local;
    } cases[] = {
        {UTC_ZONE, 0, {1970, 1, 1, 0, 0, 0, 0, 0}},
        {EAST_ZONE, 0, {1970, 1, 1, 9, 0, 0, 0, 0}},
        {DST_ZONE, static_cast<time_t>(utcSeconds(2024, 1, 2, 2, 4, 5)), {2024, 1, 2, 3, 4, 5, 0, 0}},
        {DST_ZONE, static_cast<time_t>(utcSeconds(2024, 7, 2, 1, 4, 5)), {2024, 7, 2, 3, 4, 5, 0, 0}},
    };
    for (const Case& c : cases) {
        Zone zone(c.zone);
        quorcomp_datetime out;
        // Filling with 0xff first means a field the conversion forgets to write fails the
        // whole-struct memcmp below, including those that should be 0.
        memset(&out, 0xff, sizeof out);
        ASSERT_EQ(quorcomp_etime_to_local(&out, &c.t), 0);
        EXPECT_EQ(memcmp(&out, &c.local, sizeof out), 0) << c.zone << " " << c.t;
        // No row has epoch 1, so an output left unwritten is noticed, even in the rows that expect
        // 0.
        time_t back = 1;
        // The way back needs the same zone still in force: 03:04:05 in July must be read as UTC+2
        // to return to 01:04:05 UTC.
        EXPECT_EQ(quorcomp_local_to_etime(&back, &c.local), 0) << c.zone;
        EXPECT_EQ(back, c.t) << c.zone;

        struct tm tm{};
        EXPECT_EQ(quorcomp_localtime(&c.t, &tm), 0);
        EXPECT_EQ(tm.tm_hour, c.local.hour);
    }
    // An eastern zone is set on purpose: a UTC conversion that used local time would give hour 9
    // instead of 0.
    Zone zone(EAST_ZONE);
    const time_t t = 0;
    quorcomp_datetime utc;
    memset(&utc, 0xff, sizeof utc);
    ASSERT_EQ(quorcomp_etime_to_utc(&utc, &t), 0);
    const quorcomp_datetime epoch = {1970, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&utc, &epoch, sizeof utc), 0);

    // Years a 16-bit year cannot hold, and null arguments.
    const time_t far = static_cast<time_t>(1) << 42;
    // 2^42 seconds lie around the year 141,000, which struct tm can hold but a 16-bit year cannot.
    EXPECT_EQ(quorcomp_etime_to_utc(&utc, &far), -1);
    EXPECT_EQ(quorcomp_etime_to_local(nullptr, &t), -1);
    EXPECT_EQ(quorcomp_etime_to_local(&utc, nullptr), -1);
    EXPECT_EQ(quorcomp_local_to_etime(nullptr, &epoch), -1);
    struct tm tm{};
    EXPECT_EQ(quorcomp_gmtime(nullptr, &tm), -1);
    EXPECT_EQ(quorcomp_localtime(&t, nullptr), -1);
    // Here the year exceeds even the int in struct tm, so the system conversion itself fails and
    // that must come back as -1.
    const time_t huge = static_cast<time_t>(INT64_MAX);
    EXPECT_EQ(quorcomp_gmtime(&huge, &tm), -1);
}

TEST(Conversions, OffsetFromUtc) {
    struct Case {
        const char* zone;
        int offset;
    } cases[] = {{UTC_ZONE, 0}, {EAST_ZONE, 9 * 3600}, {DST_ZONE, 3600}, {"EST5EDT,M3.2.0,M11.1.0", -5 * 3600}};
    // Offsets count seconds east of UTC, the opposite sign to the TZ text, so EST5 gives -18000.
    // For zones with summer time the standard offset is expected, whatever the season in which the
    // test runs.
    for (const Case& c : cases) {
        Zone zone(c.zone);
        // Starts at a value no zone here yields, so the UTC row cannot pass on an untouched 0.
        int seconds = 1;
        EXPECT_EQ(quorcomp_sys_get_offset_from_utc(&seconds), 0);
        EXPECT_EQ(seconds, c.offset) << c.zone;
    }
    EXPECT_EQ(quorcomp_sys_get_offset_from_utc(nullptr), -1);
}

TEST(Conversions, CurrentTimeFromOneReading) {
    Zone zone(EAST_ZONE);
    int64_t before = quorcomp_sys_gettime();
    quorcomp_datetime now;
    memset(&now, 0xff, sizeof now);
    quorcomp_sys_get_ctime(&now);
    int64_t after = quorcomp_sys_gettime();
    EXPECT_EQ(now.reserved, 0);
    EXPECT_LT(now.microsecond, 1000000u);
    time_t seconds = 0;
    ASSERT_EQ(quorcomp_local_to_etime(&seconds, &now), 0);
    // Rebuilding the instant shows that seconds and microseconds belong together. If the seconds
    // came from 10.999999 and the microseconds from 11.000003, the result would be 10.000003,
    // earlier than the first reading.
    int64_t shown = static_cast<int64_t>(seconds) * 1000000 + now.microsecond;
    EXPECT_LE(before, shown);
    EXPECT_LE(shown, after);
    // A null output must simply be tolerated; there is no result to check.
    quorcomp_sys_get_ctime(nullptr);
}

}  // namespace
