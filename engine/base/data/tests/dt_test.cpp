// Data types: comparison order, sizes, copy between memory and stored form
// (time zone conversion, log key packing) and the user type table.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "eci_code.h"
#include "eci_ctime.h"
#include "eci_dt.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "time_test_util.h"

namespace {

// Checks how typed values are compared, sized, copied and registered, mostly from tables of raw
// bytes. Small builders turn numbers, strings and calendar fields into byte vectors, which the
// tests hand over together with the form, memory or stored, that each side is in. The fixture
// fixes the zone and clears the error record, because stored times are converted through the zone
// and failures are judged by the recorded code. Two sweeps take their expected order from the C
// library's conversion instead of a table. The user type tests share a process-wide table and two
// globals that their callbacks use.
constexpr int D = ECIDT_FORM_DISK;
constexpr int I = ECIDT_FORM_MEM;
constexpr int kUtf8 = ECILANG_UTF8;

// A value as raw bytes, the way index pages hold it.
struct Val {
    // The pointer from p() is valid only while the Val lives. A temporary such as
    // num<int32_t>(1).p() lasts until the end of the full call expression, which is long enough
    // for an argument but not for keeping the pointer.
    std::vector<uint8_t> b;
    const void *p() const { return b.data(); }
};

// Copies the value's own representation, so the bytes are in the machine's order. Rows that need a
// fixed byte order spell it out with bytes() instead.
template <typename T>
Val num(T x)
{
    Val v;
    v.b.resize(sizeof x);
    memcpy(v.b.data(), &x, sizeof x);
    return v;
}

// Includes the terminator, and the copy test counts it: "h\xC3\xA9llo" is six bytes of text and an
// expected result of 7.
Val str(const char *s) { return Val{std::vector<uint8_t>(s, s + strlen(s) + 1)}; }

Val bytes(std::initializer_list<uint8_t> l) { return Val{std::vector<uint8_t>(l)}; }

// Keeps only the first size bytes of a full calendar record: 4 for a date, 8 for a time, 12 for a
// timestamp. This relies on the record holding the date first, then the time of day, then the
// microseconds.
Val ctime_val(int y, int mo, int d, int h, int mi, int s, int usec, int size)
{
    const ecictime_t t = Ctime(y, mo, d, h, mi, s, usec);
    Val v;
    v.b.resize((size_t)size);
    memcpy(v.b.data(), &t, (size_t)size);
    return v;
}

Val date(int y, int mo, int d) { return ctime_val(y, mo, d, 0, 0, 0, 0, 4); }
Val tm8(int y, int mo, int d, int h, int mi, int s) { return ctime_val(y, mo, d, h, mi, s, 0, 8); }
Val ts(int y, int mo, int d, int h, int mi, int s, int usec) { return ctime_val(y, mo, d, h, mi, s, usec, 12); }

// Lays two halves side by side without padding. In the comparison rows the first half decides, and
// the second counts only when the first halves are equal.
template <typename T>
Val pair(T a, T b)
{
    const T v[2] = {a, b};
    Val r;
    r.b.resize(sizeof v);
    memcpy(r.b.data(), v, sizeof v);
    return r;
}

Val pair64(uint64_t a, uint64_t b) { return pair(a, b); }
Val pair32(uint32_t a, uint32_t b) { return pair(a, b); }

// Here form is the packing variant of a log key, which is part of the type. It is separate from D
// and I, which say whether a given value is in stored or memory form.
ecidt_t log_type(int form) { return ECIDT_MAKE(ECIDT_LOG, form); }
const ecidt_t kUser1 = ECIDT_MAKE(ECIDT_USER, 1);

// Runs a test in a fixed zone (UTC+9, no daylight saving) with ECI_GMT_TIME
// OFF, and restores both afterwards.
class DtTest : public ZoneTest {
  protected:
    void SetUp() override
    {
        Zone(kTokyo);
        old_gmt_ = eci_g_envtbl[ECIENV_GMT_TIME].value.num;
        // With 0, times are converted between UTC and local on their way to and from stored form;
        // GmtTimeStoresTimesUnchanged sets 1 to turn that off.
        eci_g_envtbl[ECIENV_GMT_TIME].value.num = 0;
        eci_error_clear_all();
    }
    // Puts the setting back even when a test has changed it, since the environment table is shared
    // by the whole process.
    void TearDown() override
    {
        eci_g_envtbl[ECIENV_GMT_TIME].value.num = old_gmt_;
        eci_error_clear_all();
    }

  private:
    int32_t old_gmt_ = 0;
};

struct CmpCase {
    const char *name;
    ecidt_t type;
    Val a;
    int aform;
    Val b;
    int bform;
    int expect;
};

TEST_F(DtTest, CompareOrdersEveryKind)
{
    // In the stored time rows side a is UTC and is read nine hours later: 23:00 on 9 December
    // becomes 08:00 on the 10th, which is after 07:00. Log form 3 keeps its first half as six
    // big-endian bytes in units of 1000, so 0x04D2 = 1234 stands for 1234000 and equals the memory
    // key.
    const CmpCase cases[] = {
        {"int8 signed", ECIDT_INT8, num<int8_t>(-1), I, num<int8_t>(1), I, -1},
        {"int8 extremes", ECIDT_INT8, num<int8_t>(127), I, num<int8_t>(-128), I, 1},
        {"int16 signed", ECIDT_INT16, num<int16_t>(-300), I, num<int16_t>(200), I, -1},
        {"int32 equal", ECIDT_INT32, num<int32_t>(-7), I, num<int32_t>(-7), I, 0},
        {"int32 signed", ECIDT_INT32, num<int32_t>(-1), I, num<int32_t>(0), I, -1},
        {"uint8 unsigned", ECIDT_UINT8, num<uint8_t>(255), I, num<uint8_t>(1), I, 1},
        {"uint16 unsigned", ECIDT_UINT16, num<uint16_t>(65535), I, num<uint16_t>(1), I, 1},
        {"uint32 unsigned", ECIDT_UINT32, num<uint32_t>(0xFFFFFFFFu), I, num<uint32_t>(0), I, 1},
        {"float tolerance", ECIDT_FLOAT, num<float>(1.0f), I, num<float>(1.0f + 1e-8f), I, 0},
        {"float order", ECIDT_FLOAT, num<float>(1.0f), I, num<float>(2.0f), I, -1},
        {"double tolerance", ECIDT_DOUBLE, num<double>(1.0), I, num<double>(1.0 + 1e-17), I, 0},
        {"double order", ECIDT_DOUBLE, num<double>(1.0), I, num<double>(1.001), I, -1},
        {"varchar", ECIDT_VARCHAR, str("abc"), I, str("abd"), I, -1},
        {"varchar prefix", ECIDT_VARCHAR, str("b"), I, str("abc"), I, 1},
        {"varchar bytes unsigned", ECIDT_VARCHAR, str("\xC3\xA9"), I, str("z"), I, 1},
        {"varchar equal", ECIDT_VARCHAR, str("same"), I, str("same"), D, 0},
        {"text", ECIDT_TEXT, str("abc"), I, str("abb"), I, 1},
        {"date day", ECIDT_DATE, date(2026, 12, 10), I, date(2026, 12, 9), I, 1},
        {"date year", ECIDT_DATE, date(2025, 12, 31), I, date(2026, 1, 1), I, -1},
        {"time second", ECIDT_TIME, tm8(2026, 12, 10, 9, 30, 0), I, tm8(2026, 12, 10, 9, 30, 1), I, -1},
        {"time date first", ECIDT_TIME, tm8(2026, 12, 11, 0, 0, 0), I, tm8(2026, 12, 10, 23, 59, 59), I, 1},
        {"time stored UTC", ECIDT_TIME, tm8(2026, 12, 10, 0, 30, 0), D, tm8(2026, 12, 10, 9, 30, 0), I, 0},
        {"time stored crosses midnight", ECIDT_TIME, tm8(2026, 12, 9, 23, 0, 0), D, tm8(2026, 12, 10, 7, 0, 0), I,
         1},
        {"timestamp usec", ECIDT_TIMESTAMP, ts(2026, 1, 1, 0, 0, 0, 5), I, ts(2026, 1, 1, 0, 0, 0, 6), I, -1},
        {"timestamp usec signed", ECIDT_TIMESTAMP, ts(2026, 1, 1, 0, 0, 0, -1), I, ts(2026, 1, 1, 0, 0, 0, 0), I, -1},
        {"timestamp stored", ECIDT_TIMESTAMP, ts(2026, 12, 31, 20, 0, 0, 7), D, ts(2027, 1, 1, 5, 0, 0, 7), I, 0},
        {"u32 pair first", ECIDT_U32PAIR, pair32(1, 9), I, pair32(2, 0), I, -1},
        {"u32 pair second", ECIDT_U32PAIR, pair32(1, 0xFFFFFFFFu), I, pair32(1, 0), I, 1},
        {"u32", ECIDT_U32, num<uint32_t>(0x80000000u), I, num<uint32_t>(1), I, 1},
        {"int64 signed", ECIDT_INT64, num<int64_t>(-1), I, num<int64_t>(1), I, -1},
        {"uint64 unsigned", ECIDT_UINT64, num<uint64_t>(~0ULL), I, num<uint64_t>(1), I, 1},
        {"u64 unsigned", ECIDT_U64, num<uint64_t>(1ULL << 63), I, num<uint64_t>(5), I, 1},
        {"user 1 second half", kUser1, pair64(1, 2), I, pair64(1, 3), I, -1},
        {"user 1 first half", kUser1, pair64(2, 0), I, pair64(1, ~0ULL), I, 1},
        {"log memory", log_type(0), pair64(5, 1), I, pair64(5, 2), I, -1},
        {"log form 3 stored", log_type(3), bytes({0, 0, 0, 0, 0x04, 0xD2, 7, 0, 0, 0, 0, 0, 0, 0}), D,
         pair64(1234000, 7), I, 0},
        {"log form 5 stored second", log_type(5), bytes({0, 0, 0, 0, 0, 1, 0xFF, 0xFF}), D, pair64(1000, 65534), I,
         1},
        {"none", ECIDT_NONE, num<int32_t>(1), I, num<int32_t>(2), I, 0},
    };
    for (const CmpCase &c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no possible order, so a comparison that succeeds without writing its result is
        // caught.
        int r = 99;
        ASSERT_EQ(0, eci_dt_cmp(kUtf8, c.type, c.a.p(), c.aform, c.b.p(), c.bform, &r));
        EXPECT_EQ(c.expect, r);
        // The same pair with sides and forms exchanged must give the opposite sign, which also
        // puts the stored operand in second place.
        ASSERT_EQ(0, eci_dt_cmp(kUtf8, c.type, c.b.p(), c.bform, c.a.p(), c.aform, &r));
        EXPECT_EQ(-c.expect, r);
    }
}

TEST_F(DtTest, CompareReadsUnalignedValues)
{
    // The buffer itself is aligned to 8, which guarantees that offsets 1 and 17 are misaligned for
    // a 64-bit value.
    alignas(8) uint8_t buf[40] = {};
    const uint64_t a = 10, b = 11;
    memcpy(buf + 1, &a, 8);
    memcpy(buf + 17, &b, 8);
    int r = 0;
    ASSERT_EQ(0, eci_dt_cmp(kUtf8, ECIDT_UINT64, buf + 1, I, buf + 17, I, &r));
    EXPECT_EQ(-1, r);
}

struct CompareError {
    const char *name;
    ecidt_t type;
    bool null_a;
    bool null_result;
    int code;
};

TEST_F(DtTest, CompareErrorsLeaveTheResultUnwritten)
{
    const CompareError cases[] = {
        {"null value", ECIDT_INT32, true, false, ECIDT_ERR_ARG},
        {"null result", ECIDT_INT32, false, true, ECIDT_ERR_ARG},
        {"kind 0", 0, false, false, ECIDT_ERR_KIND},
        {"kind 22", 22, false, false, ECIDT_ERR_KIND},
        {"kind 255", 255, false, false, ECIDT_ERR_KIND},
        {"log form 6", log_type(6), false, false, ECIDT_ERR_LOGFORM},
        {"user type 9 unregistered", ECIDT_MAKE(ECIDT_USER, 9), false, false, ECIDT_ERR_NOUSER},
        {"user type 0", ECIDT_MAKE(ECIDT_USER, 0), false, false, ECIDT_ERR_NOUSER},
        {"user type 17", ECIDT_MAKE(ECIDT_USER, 17), false, false, ECIDT_ERR_NOUSER},
    };
    // Sixteen bytes, enough for whichever type a row names, so that only the fault under test can
    // make the call fail.
    const Val v = pair64(1, 1);
    for (const CompareError &c : cases) {
        SCOPED_TRACE(c.name);
        eci_error_clear_all();
        int r = 42;
        EXPECT_EQ(-1, eci_dt_cmp(kUtf8, c.type, c.null_a ? nullptr : v.p(), I, v.p(), I, c.null_result ? nullptr : &r));
        EXPECT_EQ(c.code, eci_error_code());
        EXPECT_EQ(42, r);
    }
}

TEST_F(DtTest, FailedTimeConversionFailsTheComparison)
{
    // Nine hours east of the last UTC hour of year 32767 lies a year that
    // the calendar record cannot hold.
    const Val bad = tm8(32767, 12, 31, 23, 0, 0);
    const Val good = tm8(2026, 1, 1, 0, 0, 0);
    int r = 42;
    // Adding nine hours gives 08:00 on 1 January 32768. The failed conversion has to surface as
    // the comparison's own error, with r still 42.
    EXPECT_EQ(-1, eci_dt_cmp(kUtf8, ECIDT_TIME, bad.p(), D, good.p(), I, &r));
    EXPECT_EQ(ECI_CTIME_ERR_CONVERT, eci_error_code());
    EXPECT_EQ(42, r);
}

// Order of two calendar records by their fields, microseconds optional.
int FieldOrder(const ecictime_t &a, const ecictime_t &b, bool usec)
{
    // Fields are listed from most to least significant, so the first difference decides. All are
    // widened to a signed 64-bit type, which keeps a negative value below zero, and an ignored
    // microsecond counts as 0 on both sides.
    const int64_t fa[7] = {a.year, a.month, a.day, a.hour, a.minute, a.second, usec ? a.usec : 0};
    const int64_t fb[7] = {b.year, b.month, b.day, b.hour, b.minute, b.second, usec ? b.usec : 0};
    for (int i = 0; i < 7; i++)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

// Stored (UTC) times order as their local fields, which the C library
// computes here, against probes in memory form and against each other.
// Instants 3598 and 3605 s apart straddle each other in local time where
// the clocks go back an hour.
TEST_F(DtTest, StoredTimesOrderAsTheirLocalFieldsInEveryZone)
{
    // Distances in list positions, not seconds: 0 sets an instant against itself and 1 against its
    // neighbour. Pairs that would run past the end of the list are skipped below.
    const int steps[] = {0, 1, 514, 515};
    const struct {
        ecidt_t type;
        bool usec;
    } kinds[] = {{ECIDT_TIMESTAMP, true}, {ECIDT_TIME, false}};
    for (const char *zone : kSweepZones) {
        SCOPED_TRACE(zone);
        Zone(zone);
        for (int year : {1945, 2016, 2026}) {
            const std::vector<time_t> at = SweepInstants(year);
            const size_t n = at.size();
            std::vector<ecictime_t> utc(n), local(n);
            std::vector<char> ok(n);
            for (size_t i = 0; i < n; i++) {
                // Spreads the microseconds over their valid range without random numbers: position
                // 1 gets 7919, and position 127 wraps from 1005713 to 5713.
                utc[i] = UtcFields(at[i], (int)(i * 7919 % 1000000));
                // Remembers whether the C library could convert the instant. Where it could not,
                // the comparison is expected to fail as well.
                ok[i] = LibcGmtToLocal(utc[i], &local[i]);
            }
            for (size_t i = 0; i < n; i++)
                for (int step : steps) {
                    const size_t j = i + (size_t)step;
                    // An instant j that did not convert has no local fields to serve as a probe.
                    // Skipping it also means that a failure below can only come from i.
                    if (j >= n || !ok[j]) continue;
                    for (const auto &k : kinds) {
                        // When i cannot be converted, the expected value is the 99 that r starts
                        // with, so the same assertion also checks that a failed call leaves the
                        // result unwritten.
                        const int want = ok[i] ? FieldOrder(local[i], local[j], k.usec) : 99;
                        int r = 99;
                        // First the stored instant meets a probe that is already local, then both
                        // sides are stored. Both must give the same order, as each stored side is
                        // converted before its fields are compared.
                        ASSERT_EQ(ok[i] ? 0 : -1, eci_dt_cmp(kUtf8, k.type, &utc[i], D, &local[j], I, &r))
                            << at[i];
                        ASSERT_EQ(want, r) << at[i] << " against " << at[j];
                        r = 99;
                        ASSERT_EQ(ok[i] ? 0 : -1, eci_dt_cmp(kUtf8, k.type, &utc[i], D, &utc[j], D, &r)) << at[i];
                        ASSERT_EQ(want, r) << at[i] << " against " << at[j];
                    }
                }
        }
    }
}

// Stored fields out of range order as the library normalises them, or fail
// the comparison with the error the conversion records, result unwritten.
TEST_F(DtTest, UnusualStoredTimesOrderOrFailAsTheLibraryConverts)
{
    // In these POSIX zone strings the sign counts hours west of UTC, so IST-5:30 is east of it.
    // The third zone moves its clocks by only half an hour, from +10:30 to +11. Zones under right/
    // count leap seconds.
    const char *const zones[] = {kBerlin, "EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                                 "IST-5:30", "UTC0", "right/UTC"};
    const ecictime_t probe = Ctime(2026, 6, 15, 12);
    int failures = 0;
    for (const char *zone : zones) {
        Zone(zone);
        for (const auto &c : kUnusualUtc) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            ecictime_t local = {};
            const bool ok = LibcGmtToLocal(c.utc, &local);
            // The error a failed conversion records, for the comparison to
            // match. The record quotes errno, so both start from the same.
            eci_error_clear_all();
            errno = 0;
            ecictime_t scratch;
            // A direct conversion supplies the exact code and message the comparison must record.
            // It is first held against the C library's verdict, so the reference is itself
            // checked.
            const int code = eci_ctime_cvt(&scratch, &c.utc, ECI_CTIME_GMT_TO_LOCAL) == 0 ? 0 : eci_error_code();
            const std::string msg = eci_error_msg();
            ASSERT_EQ(ok ? 0 : ECI_CTIME_ERR_CONVERT, code);
            failures += !ok;
            // The fixed probe tests ordinary ordering. The second probe is the converted value
            // itself, which must compare equal with its stored form.
            for (const ecictime_t &p : {probe, local}) {
                eci_error_clear_all();
                errno = 0;
                int r = 42;
                const int rc = eci_dt_cmp(kUtf8, ECIDT_TIMESTAMP, &c.utc, D, &p, I, &r);
                if (!ok) {
                    EXPECT_EQ(-1, rc);
                    EXPECT_EQ(code, eci_error_code());
                    EXPECT_EQ(msg, eci_error_msg());
                    EXPECT_EQ(42, r);
                    // After a failed conversion local holds no usable time, so the second probe is
                    // not tried.
                    break;
                }
                ASSERT_EQ(0, rc);
                EXPECT_EQ(FieldOrder(local, p, true), r);
                EXPECT_EQ(0, eci_error_code());
            }
        }
    }
    // Guards against a table whose entries all convert, which would leave the failure branch above
    // untested.
    EXPECT_GT(failures, 0);
}

struct SizeCase {
    ecidt_t type;
    uint16_t length;
    int form;
    int expect;
    int code;
};

TEST_F(DtTest, SizesByKindAndForm)
{
    // Length counts only for VARCHAR and TEXT; NONE with length 9 still has size 0. A log key
    // takes 16 bytes in memory, while its stored size depends on the packing: form 3 takes 6 + 8 =
    // 14 bytes, form 4 takes 6 + 4 = 10 and form 5 takes 6 + 2 = 8.
    const SizeCase cases[] = {
        {ECIDT_INT8, 0, I, 1, 0},       {ECIDT_INT16, 0, I, 2, 0},      {ECIDT_INT32, 0, D, 4, 0},
        {ECIDT_UINT8, 0, I, 1, 0},      {ECIDT_UINT16, 0, I, 2, 0},     {ECIDT_UINT32, 0, I, 4, 0},
        {ECIDT_FLOAT, 0, I, 4, 0},      {ECIDT_DOUBLE, 0, I, 8, 0},     {ECIDT_VARCHAR, 40, I, 40, 0},
        {ECIDT_TEXT, 513, D, 513, 0},   {ECIDT_DATE, 0, I, 4, 0},       {ECIDT_TIME, 0, D, 8, 0},
        {ECIDT_TIMESTAMP, 0, D, 12, 0}, {ECIDT_U32PAIR, 0, I, 8, 0},    {ECIDT_U32, 0, I, 4, 0},
        {ECIDT_INT64, 0, I, 8, 0},      {ECIDT_UINT64, 0, I, 8, 0},     {ECIDT_U64, 0, I, 8, 0},
        {kUser1, 0, D, 16, 0},          {ECIDT_NONE, 9, I, 0, 0},       {log_type(0), 0, D, 16, 0},
        {log_type(1), 0, D, 12, 0},     {log_type(2), 0, D, 10, 0},     {log_type(3), 0, D, 14, 0},
        {log_type(4), 0, D, 10, 0},     {log_type(4), 0, I, 16, 0},     {log_type(5), 0, D, 8, 0},
        {log_type(5), 0, I, 16, 0},     {log_type(6), 0, I, -1, ECIDT_ERR_LOGFORM},
        {0, 0, I, -1, ECIDT_ERR_KIND},  {30, 0, I, -1, ECIDT_ERR_KIND},
        {ECIDT_MAKE(ECIDT_USER, 12), 0, I, -1, ECIDT_ERR_NOUSER},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " form " << c.form);
        // Rows that succeed expect code 0, so an error left by an earlier row has to be cleared
        // first.
        eci_error_clear_all();
        EXPECT_EQ(c.expect, eci_dt_size(c.type, c.length, c.form));
        EXPECT_EQ(c.code, eci_error_code());
    }
}

struct CopyCase {
    const char *name;
    ecidt_t type;
    Val in;
    // An upper limit for VARCHAR, which ends at its terminator, but an exact count for TEXT: 5
    // copies five of the six input bytes, including the zero among them.
    int length;
    // 1 converts from memory to stored form, 0 from stored to memory form.
    int direction;
    Val out; // expected bytes written; their count is the expected result
};

TEST_F(DtTest, CopyWritesExactlyTheValue)
{
    // Packing log form 4 divides the first half by 1000 and writes it as six big-endian bytes,
    // 1234567 becoming 1234 = 0x04D2. The second half, 70000 = 0x00011170, follows with its low
    // byte first. Unpacking multiplies by 1000 again, so the dropped 567 comes back as 000. Kinds
    // that do not exist copy nothing and return 0 here, whereas eci_dt_size and eci_dt_copy_int
    // return -1 for them.
    const CopyCase cases[] = {
        {"int8", ECIDT_INT8, num<int8_t>(-5), 0, 1, num<int8_t>(-5)},
        {"int16", ECIDT_INT16, num<int16_t>(-300), 0, 0, num<int16_t>(-300)},
        {"int32", ECIDT_INT32, num<int32_t>(-70000), 0, 1, num<int32_t>(-70000)},
        {"uint8", ECIDT_UINT8, num<uint8_t>(200), 0, 1, num<uint8_t>(200)},
        {"uint16", ECIDT_UINT16, num<uint16_t>(60000), 0, 1, num<uint16_t>(60000)},
        {"uint32", ECIDT_UINT32, num<uint32_t>(4000000000u), 0, 0, num<uint32_t>(4000000000u)},
        {"float", ECIDT_FLOAT, num<float>(1.5f), 0, 1, num<float>(1.5f)},
        {"double", ECIDT_DOUBLE, num<double>(-2.25), 0, 1, num<double>(-2.25)},
        {"varchar", ECIDT_VARCHAR, str("h\xC3\xA9llo"), 32, 1, str("h\xC3\xA9llo")},
        {"varchar empty", ECIDT_VARCHAR, str(""), 32, 0, str("")},
        {"text keeps inner zero", ECIDT_TEXT, bytes({'a', 'b', 0, 'c', 'd', 'e'}), 5, 1,
         bytes({'a', 'b', 0, 'c', 'd'})},
        {"date", ECIDT_DATE, date(2026, 12, 10), 0, 1, date(2026, 12, 10)},
        {"time to stored", ECIDT_TIME, tm8(2026, 12, 10, 9, 30, 0), 0, 1, tm8(2026, 12, 10, 0, 30, 0)},
        {"time to memory", ECIDT_TIME, tm8(2026, 12, 31, 20, 0, 0), 0, 0, tm8(2027, 1, 1, 5, 0, 0)},
        {"timestamp to stored", ECIDT_TIMESTAMP, ts(2026, 3, 1, 8, 59, 59, 999999), 0, 1,
         ts(2026, 2, 28, 23, 59, 59, 999999)},
        {"timestamp to memory", ECIDT_TIMESTAMP, ts(2026, 12, 31, 20, 0, 0, 123456), 0, 0,
         ts(2027, 1, 1, 5, 0, 0, 123456)},
        {"u32 pair", ECIDT_U32PAIR, pair32(7, 8), 0, 1, pair32(7, 8)},
        {"u32", ECIDT_U32, num<uint32_t>(9), 0, 1, num<uint32_t>(9)},
        {"int64", ECIDT_INT64, num<int64_t>(-9), 0, 1, num<int64_t>(-9)},
        {"uint64", ECIDT_UINT64, num<uint64_t>(~0ULL), 0, 0, num<uint64_t>(~0ULL)},
        {"u64", ECIDT_U64, num<uint64_t>(1ULL << 40), 0, 1, num<uint64_t>(1ULL << 40)},
        {"user 1", kUser1, pair64(1, 2), 0, 1, pair64(1, 2)},
        {"log form 0", log_type(0), pair64(1234567, ~0ULL), 0, 1, pair64(1234567, ~0ULL)},
        {"log form 1 pack", log_type(1), pair64(0x0102030405060708ULL, 0xFFFFFFFFu), 0, 1,
         bytes({8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"log form 2 pack", log_type(2), pair64(1, 65535), 0, 1, bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
        {"log form 3 pack", log_type(3), pair64(1234567, 7), 0, 1,
         bytes({0, 0, 0, 0, 0x04, 0xD2, 7, 0, 0, 0, 0, 0, 0, 0})},
        {"log form 4 pack", log_type(4), pair64(1234567, 70000), 0, 1,
         bytes({0, 0, 0, 0, 0x04, 0xD2, 0x70, 0x11, 0x01, 0x00})},
        {"log form 5 pack big-endian time", log_type(5), pair64(0x010203040506ULL * 1000 + 999, 2), 0, 1,
         bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 2, 0})},
        {"log form 4 unpack", log_type(4), bytes({0, 0, 0, 0, 0x04, 0xD2, 0x70, 0x11, 0x01, 0x00}), 0, 0,
         pair64(1234000, 70000)},
        {"log form 5 unpack widens", log_type(5), bytes({0xFF, 0, 0, 0, 0, 1, 0xFF, 0xFF}), 0, 0,
         pair64(0xFF0000000001ULL * 1000, 65535)},
        {"none", ECIDT_NONE, num<int32_t>(5), 0, 1, Val{}},
        {"kind 0", 0, num<int32_t>(5), 0, 1, Val{}},
        {"kind 30", 30, num<int32_t>(5), 0, 1, Val{}},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[40];
        memset(out, 0xEE, sizeof out);
        const int n = eci_dt_copy(kUtf8, c.type, out, c.in.p(), c.length, c.direction);
        ASSERT_EQ((int)c.out.b.size(), n);
        // An empty expectation has no data pointer, which memcmp must not be given.
        if (!c.out.b.empty()) {
            EXPECT_EQ(0, memcmp(out, c.out.b.data(), c.out.b.size()));
        }
        // Every byte after the value must still hold the filler, so a copy that writes too much is
        // caught even if its returned count is right.
        for (size_t i = c.out.b.size(); i < sizeof out; i++) ASSERT_EQ(0xEE, out[i]) << "byte " << i;
    }
}

TEST_F(DtTest, LogKeysRoundTripThroughEveryForm)
{
    // The last value is 2^48 * 1000 - 1, the largest whose quotient by 1000 still fits six bytes.
    // The second halves stop at 65535 because forms 2 and 5 keep only two bytes of them.
    const uint64_t firsts[] = {0, 999, 1000, 1234567, 281474976710655999ULL};
    const uint64_t seconds[] = {0, 1, 65535};
    for (int form = 0; form < ECIDT_LOG_FORMS; form++) {
        for (uint64_t f : firsts) {
            for (uint64_t s : seconds) {
                SCOPED_TRACE(testing::Message() << "form " << form << " first " << f << " second " << s);
                const Val mem = pair64(f, s);
                uint8_t disk[16], back[16];
                const int n = eci_dt_copy(kUtf8, log_type(form), disk, mem.p(), 0, 1);
                ASSERT_EQ(eci_dt_size(log_type(form), 0, D), n);
                ASSERT_EQ(16, eci_dt_copy(kUtf8, log_type(form), back, disk, 0, 0));
                uint64_t k[2];
                memcpy(k, back, 16);
                // Forms 3 to 5 store the first half in units of 1000, so 1234567 returns as
                // 1234000 and 999 as 0; the lower forms return it unchanged.
                EXPECT_EQ(form >= 3 ? f / 1000 * 1000 : f, k[0]);
                EXPECT_EQ(s, k[1]);
                int r = 9;
                // The packed key must equal its own unpacked copy. The original would not do here,
                // since it may still hold the part below 1000 that packing drops.
                ASSERT_EQ(0, eci_dt_cmp(kUtf8, log_type(form), disk, D, back, I, &r));
                EXPECT_EQ(0, r);
            }
        }
    }
}

struct LogRange {
    int form;
    uint64_t first;
    uint64_t second;
    int code; // 0: packs
};

TEST_F(DtTest, LogKeyPackingRangeErrors)
{
    // Each limit appears with the last value that fits and the first that does not, such as 65535
    // and 65536 for form 2. The form 4 row with both halves too large expects the error for the
    // first half, which fixes the order of the checks.
    const LogRange cases[] = {
        {0, ~0ULL, ~0ULL, 0},
        {1, ~0ULL, 0xFFFFFFFFULL, 0},
        {1, 0, 0x100000000ULL, ECIDT_ERR_LOGSECOND},
        {2, 0, 65535, 0},
        {2, 0, 65536, ECIDT_ERR_LOGSECOND},
        {3, 281474976710655999ULL, ~0ULL, 0},
        {3, 281474976710656000ULL, 0, ECIDT_ERR_LOGFIRST},
        {4, 0, 0x100000000ULL, ECIDT_ERR_LOGSECOND},
        {4, 281474976710656000ULL, 0x100000000ULL, ECIDT_ERR_LOGFIRST},
        {5, 0, 65536, ECIDT_ERR_LOGSECOND},
        {5, ~0ULL, 0, ECIDT_ERR_LOGFIRST},
    };
    for (const LogRange &c : cases) {
        SCOPED_TRACE(testing::Message() << "form " << c.form << " first " << c.first << " second " << c.second);
        eci_error_clear_all();
        const Val mem = pair64(c.first, c.second);
        uint8_t disk[16];
        const int n = eci_dt_copy(kUtf8, log_type(c.form), disk, mem.p(), 0, 1);
        if (c.code == 0) {
            EXPECT_EQ(eci_dt_size(log_type(c.form), 0, D), n);
        } else {
            EXPECT_EQ(-1, n);
            EXPECT_EQ(c.code, eci_error_code());
        }
    }
    // The last row leaves an error behind, and the check for the unknown form should see only its
    // own.
    eci_error_clear_all();
    uint8_t out[16];
    EXPECT_EQ(-1, eci_dt_copy(kUtf8, log_type(6), out, pair64(1, 1).p(), 0, 1));
    EXPECT_EQ(ECIDT_ERR_LOGFORM, eci_error_code());
}

TEST_F(DtTest, GmtTimeStoresTimesUnchanged)
{
    // With the setting on, stored and memory forms are identical. The same bytes therefore copy
    // unchanged in both directions and compare equal as D against I, where the fixture's default
    // would put them nine hours apart.
    eci_g_envtbl[ECIENV_GMT_TIME].value.num = 1;
    const Val t = ts(2026, 12, 10, 9, 30, 0, 42);
    for (int direction : {0, 1}) {
        uint8_t out[12];
        ASSERT_EQ(12, eci_dt_copy(kUtf8, ECIDT_TIMESTAMP, out, t.p(), 0, direction));
        EXPECT_EQ(0, memcmp(out, t.p(), 12));
    }
    int r = 9;
    ASSERT_EQ(0, eci_dt_cmp(kUtf8, ECIDT_TIMESTAMP, t.p(), D, t.p(), I, &r));
    EXPECT_EQ(0, r);
}

TEST_F(DtTest, CopyIntCopiesTheMemorySize)
{
    const Val k = pair64(1234567, 99);
    uint8_t out[20];
    memset(out, 0xEE, sizeof out);
    // Form 5 takes 8 bytes when stored, but this copy keeps the 16-byte memory form and does not
    // round the first half. The byte after it must still be filler.
    EXPECT_EQ(16, eci_dt_copy_int(log_type(5), out, k.p(), 0));
    EXPECT_EQ(0, memcmp(out, k.p(), 16));
    EXPECT_EQ(0xEE, out[16]);
    EXPECT_EQ(3, eci_dt_copy_int(ECIDT_TEXT, out, "xyz", 3));
    EXPECT_EQ(0, eci_dt_copy_int(ECIDT_NONE, out, k.p(), 0));
    EXPECT_EQ(-1, eci_dt_copy_int(31, out, k.p(), 0));
    EXPECT_EQ(ECIDT_ERR_KIND, eci_error_code());
}

TEST_F(DtTest, CopyRefusesNullValues)
{
    uint8_t out[8];
    EXPECT_EQ(-1, eci_dt_copy(kUtf8, ECIDT_INT32, out, nullptr, 0, 1));
    EXPECT_EQ(ECIDT_ERR_ARG, eci_error_code());
    // Both refusals record the same code, so the first is cleared to make the second prove itself.
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_dt_copy(kUtf8, ECIDT_INT32, nullptr, out, 0, 1));
    EXPECT_EQ(ECIDT_ERR_ARG, eci_error_code());
}

// A user type that records the swap flag it was called with and orders
// 4-byte values in reverse.
int g_seen_swap = -1;
// What plain_copy returns: 0 for success, or -1 to see whether eci_dt_copy passes a callback's
// failure on.
int g_copy_result = 0;

// Reads both values with memcpy, so they need not be aligned. The reversed order shows that the
// registered callback decided the result: 1 against 2 gives 1, where a plain integer comparison
// would give -1.
int reverse_cmp(int, ecidt_t, const void *a, int, const void *b, int, int swap)
{
    g_seen_swap = swap;
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x > y ? -1 : (x < y ? 1 : 0);
}

int plain_copy(int, ecidt_t, void *out, const void *in, int, int swap)
{
    g_seen_swap = swap;
    memcpy(out, in, 4);
    return g_copy_result;
}

// The table hands back this very address, so the object has to outlive its registration.
const eciuserdt_t kReverse = {4, reverse_cmp, plain_copy};

TEST_F(DtTest, UserTypesAreRegisteredByNumber)
{
    // Number 1 is refused although it is a valid type, because it belongs to the built-in one that
    // other tests use without registering it.
    for (int bad : {0, 1, 17, -3}) {
        eci_error_clear_all();
        EXPECT_EQ(-1, eci_dt_set_userdt(&kReverse, bad)) << bad;
        EXPECT_EQ(ECIDT_ERR_USERNO, eci_error_code()) << bad;
    }
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_dt_get_userdt(ECIDT_MAKE(ECIDT_USER, 2)));
    EXPECT_EQ(ECIDT_ERR_NOUSER, eci_error_code());

    const ecidt_t t2 = ECIDT_MAKE(ECIDT_USER, 2);
    ASSERT_EQ(0, eci_dt_set_userdt(&kReverse, 2));
    EXPECT_EQ(&kReverse, eci_dt_get_userdt(t2));
    EXPECT_EQ(4, eci_dt_size(t2, 0, D));

    int r = 0;
    g_seen_swap = -1;
    ASSERT_EQ(0, eci_dt_cmp(kUtf8, t2, num<int32_t>(1).p(), I, num<int32_t>(2).p(), D, &r));
    EXPECT_EQ(1, r);
    EXPECT_EQ(0, g_seen_swap);

    uint8_t out[4];
    g_seen_swap = -1;
    g_copy_result = 0;
    // The callback reports 0 for success, yet the caller gets 4, the size given at registration.
    EXPECT_EQ(4, eci_dt_copy(kUtf8, t2, out, num<int32_t>(77).p(), 0, 1));
    EXPECT_EQ(0, g_seen_swap);
    g_copy_result = -1;
    EXPECT_EQ(-1, eci_dt_copy(kUtf8, t2, out, num<int32_t>(77).p(), 0, 1));
    g_copy_result = 0;

    // The table outlives the test, and the check above expects number 2 to be free, so the entry
    // is withdrawn for the sake of a repeated run.
    ASSERT_EQ(0, eci_dt_set_userdt(nullptr, 2));
}

TEST_F(DtTest, BuiltInUserTypeSwapsHalvesOfNonZeroForms)
{
    const eciuserdt_t *u = eci_dt_get_userdt(kUser1);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(16, u->size);
    // 2 and 1 byte-reversed read as 2<<56 and 1<<56.
    const Val plain = pair64(2, 1);
    const Val reversed = pair64(2ULL << 56, 1ULL << 56);
    // With swap set, only the second side is byte-reversed, because the first has form 0; both
    // then read as (2, 1). Without swap the raw halves are compared, and 2 is less than 2<<56.
    EXPECT_EQ(0, u->cmp(kUtf8, kUser1, plain.p(), 0, reversed.p(), I, 1));
    EXPECT_EQ(-1, u->cmp(kUtf8, kUser1, plain.p(), 0, reversed.p(), I, 0));

    uint8_t out[16];
    ASSERT_EQ(0, u->copy(kUtf8, kUser1, out, plain.p(), 1, 1));
    EXPECT_EQ(0, memcmp(out, reversed.p(), 16));
    // Covers direction 0 with swap 1 and direction 1 with swap 0. Either one alone copies the
    // bytes unchanged; the halves are reversed only when both are 1, as in the call above.
    for (int dir_swap : {0, 1}) {
        ASSERT_EQ(0, u->copy(kUtf8, kUser1, out, plain.p(), dir_swap, 1 - dir_swap));
        EXPECT_EQ(0, memcmp(out, plain.p(), 16));
    }
}

}  // namespace
