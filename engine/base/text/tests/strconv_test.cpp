// Date texts (ISO-8601, local layout, masks) and text codecs (base64,
// hexadecimal, random texts, 6-bit integers).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>

#include "eci_ctime.h"
#include "eci_strconv.h"
#include "time_test_util.h"

namespace {

// ---- ISO-8601 ---------------------------------------------------------------

struct IsoCase {
    const char *text;
    // With 1 a date without a time is read as midnight UTC, with 0 as local midnight. Rows that
    // carry a time leave it at 0.
    int date_utc;
    // 1 asks for nanoseconds and 0 for seconds, so the same text gives 1000000000 or 1.
    int nano;
    bool ok;
    // Compared only when ok is set; a refused row has to leave 0 behind whatever stands here.
    uint64_t want;
};

// Reads the zone set by the running test, so Zone() has to be called before Check.
class IsoToEpoch : public ZoneTest {
protected:
    static void Check(const IsoCase &c)
    {
        // One row has a null text, and the trace needs something printable in its place.
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        SCOPED_TRACE(c.nano);
        // The start value is neither 0 nor an expected result, so a refused text passes only if
        // the function itself stores 0.
        uint64_t out = 12345;
        const int rc = eci_str_iso_to_epoch(c.text, &out, c.date_utc, c.nano);
        if (c.ok) {
            // A failed ASSERT returns from Check alone, so the loop in the test still goes on to
            // the next row.
            ASSERT_EQ(0, rc);
            EXPECT_EQ(c.want, out);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(0u, out);
        }
    }
};

TEST_F(IsoToEpoch, AcceptedAndRejectedForms)
{
    // Tokyo is nine hours ahead of UTC, which keeps the two readings of a date apart: 1970-01-02
    // is 86400 in UTC but 54000 as local midnight.
    Zone(kTokyo);
    // An offset is subtracted from the written time: 02:00:01.123456+0100 is 3601 seconds after
    // the epoch, plus 123456000 ns, so 3601123456000. In nanosecond mode the fraction must have 3,
    // 6 or 9 digits among the rows accepted here. The year 3000 fits as 32503680000 seconds, but
    // times 1000000000 it exceeds the 64-bit range of about 1.8e19, so only the nanosecond row is
    // refused.
    const IsoCase cases[] = {
        // The forms, seconds.
        {"1970-01-01T00:00:01Z", 0, 0, true, 1},
        {"1970-01-01T00:00:01Z", 0, 1, true, 1000000000ULL},
        {"1970-01-01T09:00:00+0900", 0, 0, true, 0},
        {"1970-01-01T00:00:00-0130", 0, 0, true, 5400},
        {"1970-01-01T00:00:00-01", 0, 0, true, 3600},
        {"1970-01-01T00:00:01", 0, 0, true, 1},           // no zone: UTC
        {"1970-01-01 000001", 0, 0, true, 1},
        {"19700101T00:00:01", 0, 0, true, 1},
        {"19700101 000001Z", 0, 0, true, 1},
        {"2000-01-01T00:00:00Z", 0, 0, true, 946684800ULL},
        {"2024-02-29T12:00:00Z", 0, 0, true, 1709208000ULL},
        {"1970-01-01T00:00:00Zanything", 0, 0, true, 0},  // after Z ignored
        // Dates alone: UTC or local midnight by the flag.
        {"1970-01-02", 1, 0, true, 86400},
        {"19700102", 1, 0, true, 86400},
        {"1970-01-02", 0, 0, true, 86400 - 9 * 3600},
        {"2024-03-10", 0, 0, true, 1710028800ULL - 9 * 3600},
        // Fractions.
        {"1970-01-01T00:00:00.5", 0, 0, true, 0},         // ignored
        {"1970-01-01T00:00:00.5", 0, 1, false, 0},
        {"1970-01-01T00:00:00.500", 0, 1, true, 500000000ULL},
        {"19700101T00:00:01.123Z", 0, 1, true, 1123000000ULL},
        {"1970-01-01T02:00:01.123456+0100", 0, 1, true, 3601123456000ULL},
        {"1970-01-01T00:00:01.123456789-01", 0, 1, true, 3601123456789ULL},
        {"1970-01-01T00:00:00.1234", 0, 0, true, 0},
        {"1970-01-01T00:00:00.1234", 0, 1, false, 0},
        {"1970-01-01T00:00:00.12a", 0, 1, false, 0},
        {"1970-01-01T00:00:00.12a", 0, 0, true, 0},       // not even checked
        {"1970-01-01T00:00:00.1234567890123456789012", 0, 1, false, 0},
        {"1970-01-01T00:00:00.", 0, 1, false, 0},
        // Zones.
        {"1970-01-01T00:00:00+09:00", 0, 0, false, 0},
        {"1970-01-01T09:00:00+9", 0, 0, false, 0},
        {"1970-01-01T09:00:00+090", 0, 0, false, 0},
        {"1970-01-01T09:00:00+09000", 0, 0, false, 0},
        {"1970-01-01T09:00:00+0a00", 0, 0, false, 0},
        {"1970-01-01T09:00:00+", 0, 0, false, 0},
        {"+09:00", 0, 0, false, 0},
        // Broken dates and times.
        {nullptr, 0, 0, false, 0},
        {"", 0, 0, false, 0},
        {"1970-01", 0, 0, false, 0},
        {"1970-1-01", 0, 0, false, 0},
        {"197a-01-01", 0, 0, false, 0},
        {"1970-01-0x", 0, 0, false, 0},
        {"1970-01-01X10:20:30", 0, 0, false, 0},
        {"1970-01-01T10:20", 0, 0, false, 0},
        {"1970-01-01T10:20:", 0, 0, false, 0},
        {"1970-01-01T10:20:3", 0, 0, false, 0},
        {"1970-01-01T1020", 0, 0, false, 0},
        {"1970-01-01T10:20:30X", 0, 0, false, 0},
        {"1970-01-01T102030 ", 0, 0, false, 0},
        // Results an unsigned count cannot hold.
        {"1969-12-31T23:59:59Z", 0, 0, false, 0},
        {"1970-01-01T00:00:00+0100", 0, 0, false, 0},
        {"1970-01-01", 0, 0, false, 0},                   // local midnight in JST
        {"3000-01-01T00:00:00Z", 0, 0, true, 32503680000ULL},
        {"3000-01-01T00:00:00Z", 0, 1, false, 0},
    };
    for (const IsoCase &c : cases)
        Check(c);
    // Check passes a valid result pointer each time, so the null one needs its own call.
    EXPECT_EQ(-1, eci_str_iso_to_epoch("1970-01-01T00:00:01Z", nullptr, 0, 0));
}

// Fields out of their range name no date: they are refused, never rolled into another one.
TEST_F(IsoToEpoch, DatesAndTimesThatDoNotExistAreRefused)
{
    // 2020-02-30 is tried with both flag values, so the reading as local time needs a known zone
    // as well.
    Zone(kTokyo);
    // Offsets are accepted up to 14 hours either way: +1401 and -15 are refused, and -1400 adds
    // 50400 seconds. Second 60 is accepted and counts as the first second of the next day,
    // 1483228800, while 61 is refused. 2000 is a leap year because 400 divides it; 2100 is not.
    const IsoCase cases[] = {
        {"2020-13-45T00:00:00Z", 0, 0, false, 0},
        {"2020-00-10T00:00:00Z", 0, 0, false, 0},
        {"2020-02-30", 1, 0, false, 0},
        {"2020-02-30", 0, 0, false, 0},
        {"20210229", 1, 0, false, 0},
        {"2100-02-29T00:00:00Z", 0, 0, false, 0},
        {"2020-04-31T00:00:00Z", 0, 0, false, 0},
        {"2020-01-00T00:00:00Z", 0, 0, false, 0},
        {"2020-01-01T25:61:61Z", 0, 0, false, 0},
        {"2020-01-01T24:00:00Z", 0, 0, false, 0},
        {"2020-01-01T00:60:00Z", 0, 0, false, 0},
        {"2020-01-01T00:00:61Z", 0, 1, false, 0},
        {"20200101T235961", 0, 0, false, 0},
        {"2020-01-01T00:00:00+9999", 0, 0, false, 0},
        {"2020-01-01T00:00:00+1401", 0, 0, false, 0},
        {"2020-01-01T00:00:00-15", 0, 0, false, 0},
        {"2020-01-01T00:00:00+0060", 0, 0, false, 0},
        // The edges of each field.
        {"2020-02-29T23:59:59Z", 0, 0, true, 1583020799ULL},
        {"2000-02-29", 1, 0, true, 951782400ULL},
        {"2020-12-31T23:59:59Z", 0, 0, true, 1609459199ULL},
        {"2016-12-31T23:59:60Z", 0, 0, true, 1483228800ULL},  // a leap second
        {"2020-01-01T14:00:00+1400", 0, 0, true, 1577836800ULL},
        {"2020-01-01T00:00:00-1400", 0, 0, true, 1577836800ULL + 14 * 3600},
        {"2020-01-01T05:30:00+0530", 0, 0, true, 1577836800ULL},
    };
    for (const IsoCase &c : cases)
        Check(c);
}

// ---- Local date-time texts --------------------------------------------------

class LocalToTs : public ZoneTest {};

TEST_F(LocalToTs, ReadsLocalTimeAndRejectsDatesThatDoNotExist)
{
    // Berlin changes its clocks, so the same table can cover two offsets and a local hour that
    // does not exist.
    Zone(kBerlin);
    struct Case {
        const char *text;
        // Added to the whole seconds once they are scaled to microseconds: 1705316400 s with 123
        // gives 1705316400000123.
        int64_t usec;
        bool ok;
        uint64_t want;
    };
    // Only one layout is accepted here, unlike the ISO reader: a one-digit month, a T between date
    // and time and a trailing blank are each refused. 1960 lies before the epoch, which an
    // unsigned count cannot express.
    const Case cases[] = {
        // 2024-01-15 11:00:00 UTC in winter time.
        {"2024-01-15 12:00:00", 123, true, 1705316400ULL * 1000000 + 123},
        // 2024-07-01 10:00:00 UTC in summer time.
        {"2024-07-01 12:00:00", 0, true, 1719828000ULL * 1000000},
        {"2023-02-30 00:00:00", 0, false, 0},
        {"2023-04-31 00:00:00", 0, false, 0},
        {"2023-13-01 00:00:00", 0, false, 0},
        {"2024-03-31 02:30:00", 0, false, 0},  // the hour daylight saving skips
        {"2024-01-15 24:00:00", 0, false, 0},
        {"2024-1-15 12:00:00", 0, false, 0},
        {"2024-01-15 12:00:00 ", 0, false, 0},
        {"2024-01-15T12:00:00", 0, false, 0},
        {"1960-01-01 00:00:00", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Looked at only after success; for a refused text this test fixes the return code and not
        // what is left in out.
        uint64_t out = 0;
        const int rc = eci_str_local_to_ts(&out, c.text, c.usec);
        if (c.ok) {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(c.want, out);
        } else {
            EXPECT_EQ(-1, rc);
        }
    }
}

TEST_F(LocalToTs, NullTextGivesTheCurrentTime)
{
    // The clock may move during the call, so the result is bracketed by one reading before and one
    // after. This also ties it to the unit of eci_time_epoch.
    uint64_t out = 0;
    const int64_t before = eci_time_epoch();
    ASSERT_EQ(0, eci_str_local_to_ts(&out, nullptr, 999));
    const int64_t after = eci_time_epoch();
    EXPECT_GE((int64_t)out, before);
    EXPECT_LE((int64_t)out, after);
    // A missing result pointer is an error even when the text is null.
    EXPECT_EQ(-1, eci_str_local_to_ts(nullptr, nullptr, 0));
}

// ---- Masks ------------------------------------------------------------------

TEST(DateCheckmask, Table)
{
    // These fill positions 0 to 254, the last ones at which a digit or a literal can match. One
    // character more fails either way, yet a '*' at position 255 still accepts the rest.
    const std::string digits255(255, '7');
    const std::string hashes255(255, '#');
    struct Case {
        std::string text;
        std::string mask;
        int want;
    };
    // '#' takes one digit, '*' takes whatever is left, even nothing, and other characters stand
    // for themselves. Without a '*' text and mask must end together, so "2024-1" fails although
    // its characters fit so far.
    const Case cases[] = {
        {"2024-1", "####-##-## ##:##:##", 0},
        {"2024-01-02 03:04:05", "####-##-## ##:##:##", 1},
        {"2024-01-02 03:04:0a", "####-##-## ##:##:##", 0},
        {"2024-01-02", "####-##-##", 1},
        {"2024-01-02x", "####-##-##", 0},
        {"2024/01/02", "####-##-##", 0},
        {"anything at all", "*", 1},
        {"", "*", 1},
        {"12ab", "##*", 1},
        {"1xab", "##*", 0},
        {"", "", 1},
        {"a", "", 0},
        {"", "#", 0},
        {digits255, hashes255, 1},
        {digits255 + "7", hashes255 + "#", 0},    // position 255 never matches
        {digits255 + "-", hashes255 + "-", 0},
        {digits255 + "789", hashes255 + "*", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " / " + c.mask);
        EXPECT_EQ(c.want, eci_str_date_checkmask(c.text.c_str(), c.mask.c_str()));
    }
    // Null is no match even for "*", which accepts the empty text.
    EXPECT_EQ(0, eci_str_date_checkmask(nullptr, "*"));
    EXPECT_EQ(0, eci_str_date_checkmask("x", nullptr));
}

// ---- Base64 -----------------------------------------------------------------

TEST(Base64, DecodeTable)
{
    struct Case {
        const char *text;
        std::string bytes;
        // Buffer size with the terminator: characters before the first one outside the alphabet,
        // rounded up to groups of four, three bytes per group, plus one. QUJDR has five, so 2 * 3
        // + 1 = 7, although only three bytes come out.
        int64_t room;
    };
    // Padding merely ends the decoding, so QUJDRA works without it and a leading '=' yields
    // nothing. The row with a zero byte gives its length, since the string would otherwise end at
    // that byte.
    const Case cases[] = {
        {"QQ==", "A", 4},
        {"QUI=", "AB", 4},
        {"QUJD", "ABC", 4},
        {"QUJDR", "ABC", 7},      // a lone trailing character is ignored
        {"QUJDRA", "ABCD", 7},
        {"QUJDREU", "ABCDE", 7},
        {"QUJDREVG", "ABCDEF", 7},
        {"QU JD", "A", 4},        // stops at the blank
        {"QUJD\nQUJD", "ABC", 4},
        {"/wD+", std::string("\xff\x00\xfe", 3), 4},
        {"", "", 1},
        {"=QUJD", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.room, eci_str_base64_decode_length(c.text));
        char buf[32];
        // The filler keeps the terminator check below from passing on a byte that happened to be
        // zero.
        memset(buf, 'z', sizeof buf);
        const int64_t n = eci_str_base64_decode(buf, c.text);
        // The count serves as a length and an index next, so a wrong one has to stop the test
        // here.
        ASSERT_EQ((int64_t)c.bytes.size(), n);
        EXPECT_EQ(c.bytes, std::string(buf, (size_t)n));
        EXPECT_EQ('\0', buf[n]);
    }
}

TEST(Base64, EncodeTable)
{
    struct Case {
        std::string bytes;
        const char *text;
    };
    const Case cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\xff\x00\xfe", 3), "/wD+"},
        {"\xfb\xff", "+/8="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The length includes the terminator: one byte needs four characters and so room for 5.
        const int64_t room = eci_str_base64_encode_length((int64_t)c.bytes.size());
        EXPECT_EQ((int64_t)strlen(c.text) + 1, room);
        // Filler and spare bytes make a missing terminator show up as extra 'z' characters in the
        // comparison.
        std::string buf((size_t)room + 4, 'z');
        // The encoder returns the size with its terminator, whereas the decoder returns the byte
        // count without it.
        EXPECT_EQ(room, eci_str_base64_encode(buf.data(), c.bytes.data(),
                                              (int64_t)c.bytes.size()));
        EXPECT_STREQ(c.text, buf.c_str());
    }
}

TEST(Base64, EveryByteRoundTrips)
{
    // Lengths 0 to 256 pass through each remainder of three, and so each form of padding. The
    // bytes run down from 255, so the longest input holds all 256 values.
    for (int len = 0; len <= 256; len++) {
        std::string bytes;
        for (int i = 0; i < len; i++)
            bytes.push_back((char)(255 - i));
        std::string text((size_t)eci_str_base64_encode_length(len), '\0');
        eci_str_base64_encode(text.data(), bytes.data(), len);
        // The room is rounded up to whole groups plus a terminator, so back is longer than the
        // data: one byte gets 4. Hence the substr before comparing.
        std::string back((size_t)eci_str_base64_decode_length(text.c_str()), '\0');
        ASSERT_EQ(len, eci_str_base64_decode(back.data(), text.c_str()));
        ASSERT_EQ(bytes, back.substr(0, (size_t)len));
    }
}

// ---- Other codecs -----------------------------------------------------------

TEST(BinToHex, CaseAndEmptyInput)
{
    const unsigned char data[] = {0x00, 0xAB, 0x7F, 0x10};
    char buf[16];
    // The zeroed buffer supplies the end of the string for the comparisons below, because the
    // function writes just the eight digits.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(buf, eci_str_bin_to_hex(buf, data, 4, 1));
    EXPECT_STREQ("00ab7f10", buf);
    EXPECT_EQ(buf, eci_str_bin_to_hex(buf, data, 4, 0));
    EXPECT_STREQ("00AB7F10", buf);
    eci_str_bin_to_hex(buf, data, 4, 2);      // only 1 means lower case
    EXPECT_STREQ("00AB7F10", buf);

    memset(buf, 'z', sizeof buf);
    eci_str_bin_to_hex(buf, data, 1, 1);      // no terminator written
    EXPECT_EQ(std::string("00zz"), std::string(buf, 4));
    memset(buf, 'z', sizeof buf);
    // A count of zero or less must leave the buffer untouched.
    eci_str_bin_to_hex(buf, data, 0, 1);
    eci_str_bin_to_hex(buf, data, -3, 1);
    EXPECT_EQ('z', buf[0]);
}

TEST(StrRandom, AlphabetLengthAndSpread)
{
    const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The size passed counts the terminator, so 33 bytes hold 32 characters.
    char nonce[33];
    ASSERT_EQ(0, eci_str_random(nonce, sizeof nonce));
    ASSERT_EQ(32u, strlen(nonce));
    char other[33];
    ASSERT_EQ(0, eci_str_random(other, sizeof other));
    EXPECT_STRNE(nonce, other);

    // 200 texts of 32 characters are 6400 draws, about 103 for each of the 62 characters if they
    // are evenly spread. One that never appears therefore points to a fault in the choice and not
    // to chance.
    std::set<char> seen;
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(0, eci_str_random(nonce, sizeof nonce));
        for (const char *p = nonce; *p != '\0'; p++) {
            ASSERT_NE(std::string::npos, alphabet.find(*p));
            seen.insert(*p);
        }
    }
    EXPECT_EQ(alphabet.size(), seen.size());

    char small[2] = {'x', 'x'};
    ASSERT_EQ(0, eci_str_random(small, 1));
    EXPECT_EQ('\0', small[0]);
    // Put back so that the next check cannot pass on the terminator left by the call before.
    small[0] = 'x';
    // Even size 0 writes a terminator, so the buffer must have at least one byte.
    ASSERT_EQ(0, eci_str_random(small, 0));
    EXPECT_EQ('\0', small[0]);
    ASSERT_EQ(0, eci_str_random(small, 2));
    EXPECT_EQ(1u, strlen(small));
}

TEST(StrTo64, Table)
{
    struct Case {
        uint64_t value;
        int n;
        const char *text;
    };
    // Six bits make one character, lowest bits first: 64 is 0 and then 1, hence "./", and 63 | 12
    // << 6 gives 'z' and then 'A'. Short values are filled up with '.', the digit for 0, and a
    // count of 0 or less gives an empty text.
    const Case cases[] = {
        {0, 2, ".."}, {63, 1, "z"}, {64, 2, "./"}, {1, 3, "/.."},
        {0x3F | (12 << 6), 2, "zA"}, {5, 0, ""}, {5, -1, ""},
    };
    for (const Case &c : cases) {
        char buf[16];
        // With the filler in place, the text ends correctly only if the function writes the
        // terminator itself.
        memset(buf, 'q', sizeof buf);
        EXPECT_EQ(buf, eci_str_to64(buf, c.value, c.n));
        EXPECT_STREQ(c.text, buf);
    }
}

} // namespace
