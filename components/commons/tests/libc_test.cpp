// The bounded string functions: every write stays inside the size given (checked with canary
// bytes behind the buffer), results that fit are exact, cut results are terminated and say so.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "quorcomp_common.h"
#include "time_test_util.h"

namespace {

// Checks bounded copies, appends, fills, formatters and time texts on buffers whose surplus bytes
// are known. A test hands a function the first size bytes of a Guarded and then looks for changes
// in the bytes behind them. Two ways of reporting a cut meet here: the copies ending in _s return
// 0 or -1, while the formatters, strlcpy and strlcat return the length the full result would have
// had, so the caller must compare it with the size.
constexpr char CANARY = '\x5a';

// A destination of size bytes followed by canary bytes; all of it starts as canaries, or as a
// given text for the appends.
struct Guarded {
    // size has to stay below 64, or no canaries are left to check. start is copied with its
    // terminator and must fit within size, otherwise the setup itself would overwrite canaries.
    explicit Guarded(size_t size, const char* start = nullptr) : size(size) {
        memset(bytes, CANARY, sizeof bytes);
        if (start != nullptr) memcpy(bytes, start, strlen(start) + 1);
    }
    bool canariesIntact() const {
        for (size_t i = size; i < sizeof bytes; ++i)
            if (bytes[i] != CANARY) return false;
        return true;
    }
    // strnlen stops at size, so a buffer without a terminator can be read as well.
    std::string text() const { return std::string(bytes, strnlen(bytes, size)); }
    char bytes[64];
    size_t size;
};

struct CopyCase {
    const char* src;
    size_t size;
    int result;
    const char* expected;
};

TEST(BoundedCopy, StrcpyS) {
    // "abc" needs exactly 4 bytes with its terminator. "abcd" is one too long for 4 and is cut to
    // "abc"; size 1 leaves room for the terminator alone.
    const CopyCase cases[] = {
        {"abc", 4, 0, "abc"},    {"abc", 8, 0, "abc"},  {"", 1, 0, ""},
        {"abcdef", 4, -1, "abc"}, {"abcd", 4, -1, "abc"}, {"abc", 1, -1, ""},
    };
    for (const CopyCase& c : cases) {
        Guarded dst(c.size);
        EXPECT_EQ(quorcomp_strcpy_s(dst.bytes, c.size, c.src), c.result) << c.src << " into " << c.size;
        EXPECT_STREQ(dst.bytes, c.expected);
        EXPECT_TRUE(dst.canariesIntact()) << c.src << " into " << c.size;
    }
    // Without even a byte for the terminator the call must fail and write nothing.
    Guarded empty(0);
    EXPECT_EQ(quorcomp_strcpy_s(empty.bytes, 0, "a"), -1);
    EXPECT_TRUE(empty.canariesIntact());
    EXPECT_EQ(quorcomp_strcpy_s(nullptr, 4, "a"), -1);
}

TEST(BoundedCopy, StrcatS) {
    struct Case {
        const char* start;
        const char* src;
        size_t size;
        int result;
        const char* expected;
    } cases[] = {
        {"ab", "cd", 5, 0, "abcd"},
        {"ab", "cd", 8, 0, "abcd"},
        {"ab", "cdef", 5, -1, "abcd"},
        {"abcd", "e", 5, -1, "abcd"},
        {"", "xyz", 3, -1, "xy"},
    };
    // size is the whole buffer, not the room left: "ab" plus "cd" needs 2 + 2 + 1 = 5. With "cdef"
    // the same 5 bytes take just two more letters, and the call returns -1.
    for (const Case& c : cases) {
        Guarded dst(c.size, c.start);
        EXPECT_EQ(quorcomp_strcat_s(dst.bytes, c.size, c.src), c.result) << c.start << "+" << c.src;
        EXPECT_STREQ(dst.bytes, c.expected);
        EXPECT_TRUE(dst.canariesIntact()) << c.start << "+" << c.src;
    }
    // No terminator within size: nothing is appended anywhere.
    Guarded full(4);
    // Four letters and no terminator; the byte behind them is a canary, so a search for the end
    // that ran past size would go on into the canaries.
    memcpy(full.bytes, "abcd", 4);
    EXPECT_EQ(quorcomp_strcat_s(full.bytes, 4, "x"), -1);
    EXPECT_EQ(std::string(full.bytes, 4), "abcd");
    EXPECT_TRUE(full.canariesIntact());
}

TEST(BoundedCopy, StrncpyS) {
    // count <= size behaves as strncpy with count: zero fill, no terminator when src is longer.
    {
        Guarded dst(8);
        // Two letters and three zeros make up the count of 5.
        EXPECT_EQ(quorcomp_strncpy_s(dst.bytes, 8, "ab", 5), 0);
        EXPECT_EQ(std::string(dst.bytes, 5), std::string("ab\0\0\0", 5));
        EXPECT_EQ(dst.bytes[5], CANARY);  // strncpy writes exactly count bytes
    }
    {
        Guarded dst(8);
        // Success although the result has no terminator: three bytes were asked for and three were
        // written. The canary at index 3 shows that none was added.
        EXPECT_EQ(quorcomp_strncpy_s(dst.bytes, 8, "abcdef", 3), 0);
        EXPECT_EQ(std::string(dst.bytes, 3), "abc");
        EXPECT_EQ(dst.bytes[3], CANARY);
    }
    // count > size: bounded by size; fitting texts are zero filled to size, others cut.
    {
        Guarded dst(4);
        EXPECT_EQ(quorcomp_strncpy_s(dst.bytes, 4, "ab", 10), 0);
        EXPECT_EQ(std::string(dst.bytes, 4), std::string("ab\0\0", 4));
        EXPECT_TRUE(dst.canariesIntact());
    }
    {
        Guarded dst(4);
        // Here size is the bound that cuts, so one of the 4 bytes goes to the terminator and the
        // cut is reported.
        EXPECT_EQ(quorcomp_strncpy_s(dst.bytes, 4, "abcdef", 10), -1);
        EXPECT_STREQ(dst.bytes, "abc");
        EXPECT_TRUE(dst.canariesIntact());
    }
    Guarded empty(0);
    // Copying nothing into nothing succeeds; asking for two bytes does not.
    EXPECT_EQ(quorcomp_strncpy_s(empty.bytes, 0, "ab", 0), 0);
    EXPECT_EQ(quorcomp_strncpy_s(empty.bytes, 0, "ab", 2), -1);
    EXPECT_TRUE(empty.canariesIntact());
}

TEST(BoundedCopy, MemcpyAndMemsetS) {
    Guarded dst(4);
    EXPECT_EQ(quorcomp_memcpy_s(dst.bytes, 4, "wxyz", 4), 0);
    EXPECT_EQ(std::string(dst.bytes, 4), "wxyz");
    Guarded untouched(4);
    // Too large a copy is refused whole, unlike the string copies, which keep what fits.
    EXPECT_EQ(quorcomp_memcpy_s(untouched.bytes, 4, "abcdefgh", 5), -1);
    EXPECT_EQ(untouched.bytes[0], CANARY);  // nothing copied at all
    EXPECT_TRUE(untouched.canariesIntact());
    EXPECT_EQ(quorcomp_memcpy_s(untouched.bytes, 0, "a", 1), -1);
    EXPECT_EQ(quorcomp_memcpy_s(untouched.bytes, 0, "a", 0), 0);

    Guarded set(4);
    // A fill is clamped instead of refused: 10 becomes 4. The return value is the destination, as
    // with memset, so it does not reveal the clamping.
    EXPECT_EQ(quorcomp_memset_s(set.bytes, 4, 'q', 10), set.bytes);
    EXPECT_EQ(std::string(set.bytes, 4), "qqqq");
    EXPECT_TRUE(set.canariesIntact());
    Guarded part(4);
    quorcomp_memset_s(part.bytes, 4, 'q', 2);
    EXPECT_EQ(part.bytes[2], CANARY);
}

// The function under test takes a va_list, which only a variadic function can build from plain
// arguments.
int vsnprintfThrough(char* buf, size_t size, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = quorcomp_vsnprintf_s(buf, size, count, format, args);
    va_end(args);
    return n;
}

int vsprintfThrough(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = quorcomp_vsprintf_s(buf, size, format, args);
    va_end(args);
    return n;
}

TEST(BoundedFormat, EveryFormatterIsBoundedAndReturnsTheFullLength) {
    struct Case {
        const char* name;
        size_t size;
        size_t count;  // the bound the forms with a count get
        int result;
        const char* expected;
    } cases[] = {
        {"fits", 8, 8, 6, "abcdef"},
        {"cut by size", 4, 10, 6, "abc"},
        {"cut by count", 10, 3, 6, "ab"},
        {"size 1", 1, 1, 6, ""},
    };
    for (const Case& c : cases) {
        // The forms without a count run on rows where both bounds agree. For the others the
        // smaller bound counts: size 4 with count 10 leaves three letters, size 10 with count 3
        // leaves two.
        bool withCount = c.count != c.size;
        Guarded a(c.size), b(c.size), d(c.size), e(c.size);
        if (!withCount) {
            EXPECT_EQ(quorcomp_sprintf_s(a.bytes, c.size, "%s", "abcdef"), c.result) << c.name;
            EXPECT_EQ(vsprintfThrough(b.bytes, c.size, "%s", "abcdef"), c.result) << c.name;
            EXPECT_STREQ(a.bytes, c.expected) << c.name;
            EXPECT_STREQ(b.bytes, c.expected) << c.name;
        }
        EXPECT_EQ(quorcomp_snprintf_s(d.bytes, c.size, c.count, "%s", "abcdef"), c.result) << c.name;
        EXPECT_EQ(vsnprintfThrough(e.bytes, c.size, c.count, "%s", "abcdef"), c.result) << c.name;
        EXPECT_STREQ(d.bytes, c.expected) << c.name;
        EXPECT_STREQ(e.bytes, c.expected) << c.name;
        for (const Guarded* g : {&a, &b, &d, &e}) EXPECT_TRUE(g->canariesIntact()) << c.name;
    }
    Guarded none(0);
    // A bound of 0 still yields the length of "12345", so a caller can measure first. The third
    // call gets its 0 through count, although it is told a size of 8.
    EXPECT_EQ(quorcomp_sprintf_s(none.bytes, 0, "%d", 12345), 5);
    EXPECT_EQ(vsprintfThrough(none.bytes, 0, "%d", 12345), 5);
    EXPECT_EQ(quorcomp_snprintf_s(none.bytes, 8, 0, "%d", 12345), 5);
    EXPECT_EQ(none.bytes[0], CANARY);
}

TEST(BsdCopies, StrlcpyStrlcatStrlcatf) {
    {
        Guarded dst(4);
        // 6 is the length of the source; being no smaller than the size of 4, it signals the cut.
        EXPECT_EQ(strlcpy(dst.bytes, "abcdef", 4), 6u);
        EXPECT_STREQ(dst.bytes, "abc");
        EXPECT_TRUE(dst.canariesIntact());
        Guarded zero(0);
        EXPECT_EQ(strlcpy(zero.bytes, "abc", 0), 3u);
        EXPECT_TRUE(zero.canariesIntact());
    }
    struct Case {
        const char* start;
        size_t size;
        size_t result;
        const char* expected;
    } cats[] = {
        {"ab", 8, 5, "abcde"},
        {"ab", 4, 5, "abc"},
        {"abc", 4, 6, "abc"},  // already fills size: nothing written
        {"", 1, 3, ""},
    };
    for (const Case& c : cats) {
        Guarded dst(c.size, c.start);
        // The result is the length of start plus 3 for "cde": 2 + 3 = 5 whether or not it fits,
        // and 3 + 3 = 6 for the full buffer.
        EXPECT_EQ(strlcat(dst.bytes, "cde", c.size), c.result) << c.start << "/" << c.size;
        EXPECT_STREQ(dst.bytes, c.expected);
        EXPECT_TRUE(dst.canariesIntact());
    }
    // The format produces the same "cde", so strlcatf has to agree with strlcat on the whole
    // table.
    for (const Case& c : cats) {
        Guarded dst(c.size, c.start);
        EXPECT_EQ(strlcatf(dst.bytes, c.size, "%c%s", 'c', "de"), static_cast<long>(c.result)) << c.start;
        EXPECT_STREQ(dst.bytes, c.expected);
        EXPECT_TRUE(dst.canariesIntact());
    }
}

TEST(TimeTexts, CtimeSAndLocaltimeS) {
    const time_t t = 0;
    // The text has 25 characters including the newline, so with the terminator 25 bytes are one
    // too few.
    Guarded small(25);
    EXPECT_EQ(ctime_s(small.bytes, 25, &t), ERANGE);
    EXPECT_EQ(small.bytes[0], CANARY);  // nothing written
    Guarded exact(26);
    TzGuard restore;
    // The text is in local time; a fixed zone makes it predictable.
    TzGuard::Set("UTC0");
    EXPECT_EQ(ctime_s(exact.bytes, 26, &t), 0);
    EXPECT_STREQ(exact.bytes, "Thu Jan  1 00:00:00 1970\n");
    EXPECT_TRUE(exact.canariesIntact());
    EXPECT_EQ(ctime_s(nullptr, 26, &t), EINVAL);
    EXPECT_EQ(ctime_s(exact.bytes, 26, nullptr), EINVAL);
    // A year the 26-byte text cannot hold.
    const time_t far = static_cast<time_t>(1) << 50;
    EXPECT_NE(ctime_s(exact.bytes, 26, &far), 0);

    struct tm tm{};
    EXPECT_EQ(localtime_s(&tm, &t), 0);
    // tm_year counts from 1900, so 70 means 1970.
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(localtime_s(nullptr, &t), EINVAL);
    // The year of this time is far beyond what the int in tm_year can hold.
    const time_t huge = static_cast<time_t>(INT64_MAX);
    EXPECT_NE(localtime_s(&tm, &huge), 0);
}

}  // namespace
