// Pattern matching: SQL LIKE, the wildcard language with its failure rules,
// multi-byte characters, the LIKE head helpers, and matching time on
// patterns built to make backtracking explode.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "eci_code.h"
#include "eci_mch.h"
#include "eci_mem.h"
#include "mch_int.h"

namespace {

constexpr int kSjis = ECILANG_SJIS;
constexpr int kMchUtf8 = ECILANG_UTF8;
constexpr int kUtf16le = ECILANG_UTF16LE;
constexpr int W = ECIMCH_WILD;
constexpr int K = ECIMCH_WILD_CI;
constexpr int Q = ECIMCH_NWILD_CI;
constexpr int R = ECIMCH_NWILD;
constexpr int S = ECIMCH_LIKE;

struct Case {
    int lang;
    int op;
    const char *pattern;
    const char *text;
    int expect;
};

void run(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(c.expect, eci_mch_op(c.lang, c.text, c.pattern, c.op))
            << "op " << (char)c.op << " pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
    }
}

TEST(MchLike, Table)
{
    const Case cases[] = {
        {kMchUtf8, S, "a%c", "abc", 1},
        {kMchUtf8, S, "a%c", "ac", 1},
        {kMchUtf8, S, "a%c", "ab", 0},
        {kMchUtf8, S, "a%c", "abcbc", 1},
        {kMchUtf8, S, "a\\%c", "a%c", 1},
        {kMchUtf8, S, "a\\%c", "abc", 0},
        {kMchUtf8, S, "a\\_", "a_", 1},
        {kMchUtf8, S, "a\\_", "ab", 0},
        {kMchUtf8, S, "%_", "x", 1},
        {kMchUtf8, S, "%_", "", 0},
        {kMchUtf8, S, "_", "\xE6\x97\xA5", 1}, // one three-byte character
        {kMchUtf8, S, "__", "\xE6\x97\xA5", 0},
        {kMchUtf8, S, "", "", 1},
        {kMchUtf8, S, "", "a", 0},
        {kMchUtf8, S, "%", "", 1},
        {kMchUtf8, S, "%%%", "", 1},
        {kMchUtf8, S, "%%", "abc", 1},
        {kMchUtf8, S, "_", "", 0},
        {kMchUtf8, S, "a%", "a", 1},
        {kMchUtf8, S, "%aab", "aaab", 1},
        {kMchUtf8, S, "%a%b%c", "xaybzc", 1},
        {kMchUtf8, S, "%a%b%c", "xaybz", 0},
        {kMchUtf8, S, "ABC", "abc", 0},
        {kMchUtf8, S, "a*?", "a*?", 1}, // wildcard characters are plain in LIKE
        {kMchUtf8, S, "a*", "ab", 0},
        {kMchUtf8, S, "[a]", "a", 0},
        {kMchUtf8, S, "a|b", "a|b", 1},
        {kMchUtf8, S, "a\\", "a", 0}, // a trailing escape fails the match
        {kMchUtf8, S, "a\\", "a\\", 0},
        {kMchUtf8, S, "%\\", "x\\", 0},
        {kMchUtf8, S, "\xE6\x97\xA5%", "\xE6\x97\xA5\xE6\x9C\xAC", 1},
        {kMchUtf8, S, "\xE6\x97\xA5%", "\xE6\x9C\xAC\xE6\x97\xA5", 0},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST(MchWild, CharactersStarsAndClasses)
{
    const Case cases[] = {
        {kMchUtf8, W, "abc", "abc", 1},
        {kMchUtf8, W, "abc", "abd", 0},
        {kMchUtf8, W, "", "", 1},
        {kMchUtf8, W, "", "a", 0},
        {kMchUtf8, W, "a*c", "abc", 1},
        {kMchUtf8, W, "a*c", "ac", 1},
        {kMchUtf8, W, "a**c", "abbc", 1},
        {kMchUtf8, W, "a*c", "ab", 0},
        {kMchUtf8, W, "*", "", 1},
        {kMchUtf8, W, "?", "", 0},
        {kMchUtf8, W, "?", "\xE3\x81\x82", 1}, // one three-byte character
        {kMchUtf8, W, "??", "\xE3\x81\x82", 0},
        {kMchUtf8, W, "\\*", "*", 1},
        {kMchUtf8, W, "\\*", "a", 0},
        {kMchUtf8, W, "a\\", "a", 0},
        {kMchUtf8, W, "\\}", "}", 1},
        {kMchUtf8, W, "}", "}", 0},
        {kMchUtf8, W, "a}", "a}", 0},
        {kMchUtf8, W, "[abc]", "b", 1},
        {kMchUtf8, W, "[abc]", "d", 0},
        {kMchUtf8, W, "[abc]", "", 0},
        {kMchUtf8, W, "[^a]b", "cb", 1},
        {kMchUtf8, W, "[^a]b", "ab", 0},
        {kMchUtf8, W, "[a-c]x", "bx", 1},
        {kMchUtf8, W, "[a-c]x", "dx", 0},
        {kMchUtf8, W, "[a-]", "a", 0},
        {kMchUtf8, W, "[a-]", "-", 0},
        {kMchUtf8, W, "[ab-]", "a", 1}, // matched before the bad range is read
        {kMchUtf8, W, "[ab-]", "b", 0},
        {kMchUtf8, W, "[c-a]", "b", 0},
        {kMchUtf8, W, "[^c-a]", "x", 0},
        {kMchUtf8, W, "[x-", "x", 0},
        {kMchUtf8, W, "[abc", "a", 0},
        {kMchUtf8, W, "[]", "a", 0},
        {kMchUtf8, W, "[]", "]", 0},
        {kMchUtf8, W, "[^]", "x", 1},
        {kMchUtf8, W, "[\\]]", "]", 1},
        {kMchUtf8, W, "[a\\-z]", "-", 1},
        {kMchUtf8, W, "[a\\-z]", "m", 0},
        {kMchUtf8, W, "[-a]", "-", 1},
        {kMchUtf8, W, "[!-\\]]", "]", 1}, // an escaped "]" can end a range
        {kMchUtf8, W, "[!-\\]]", "^", 0},
        {kMchUtf8, W, "[&|]", "|", 1},
        {kMchUtf8, W, "[\xE3\x81\x81-\xE3\x82\x93]", "\xE3\x81\x81", 1},
        {kMchUtf8, W, "[\xE3\x81\x81-\xE3\x82\x93]", "\xE3\x82\x93", 1},
        {kMchUtf8, W, "[\xE3\x81\x81-\xE3\x82\x93]", "-", 1},
        {kMchUtf8, W, "[\xE3\x81\x81-\xE3\x82\x93]", "\xE3\x81\x82", 0}, // between, not a member
        {kMchUtf8, W, "[a-z]", "\xE3\x81\x82", 0},
        {kMchUtf8, W, "ABC", "abc", 0},
        {kMchUtf8, K, "ABC", "abc", 1},
        {kMchUtf8, K, "[A-C]x", "bX", 1},
        {kMchUtf8, W, "[A-C]x", "bX", 0},
        {kMchUtf8, K, "[a-c]", "B", 1},
        {kMchUtf8, K, "[^A]", "a", 0},
        {kMchUtf8, K, "[xA]", "a", 1},
        {kMchUtf8, K, "1", "1", 1},
        {kMchUtf8, K, "@", "`", 0},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST(MchWild, Groups)
{
    const Case cases[] = {
        {kMchUtf8, W, "a{bc}d", "ad", 1},
        {kMchUtf8, W, "a{bc}d", "abcd", 1},
        {kMchUtf8, W, "a{bc}d", "abcbcd", 1},
        {kMchUtf8, W, "a{bc}d", "abd", 0},
        {kMchUtf8, W, "a{bc}", "a", 0}, // no text left for zero repetitions
        {kMchUtf8, W, "a{bc}", "abc", 1},
        {kMchUtf8, W, "a{bc}", "abcbc", 1},
        {kMchUtf8, W, "a{bc}", "abcb", 0},
        {kMchUtf8, W, "{a}a", "aa", 1},
        {kMchUtf8, W, "{a}a", "a", 0}, // the group repeats before the rest is tried
        {kMchUtf8, W, "{?}x", "abx", 1},
        {kMchUtf8, W, "{[ab]}c", "abbac", 1},
        {kMchUtf8, W, "{[ab]}c", "abxc", 0},
        {kMchUtf8, W, "{\\}}x", "}}x", 1},
        {kMchUtf8, W, "a{b*}c", "ac", 1}, // "*" in a group: zero repetitions only
        {kMchUtf8, W, "a{b*}c", "abc", 0},
        {kMchUtf8, W, "a{b{c}d", "ad", 1},
        {kMchUtf8, W, "a{b{c}d", "abcd", 0},
        {kMchUtf8, W, "a{b", "ab", 0}, // unclosed: passed over to the pattern end
        {kMchUtf8, W, "a{b", "a", 0},
        {kMchUtf8, W, "x{}", "x", 0},
        {kMchUtf8, W, "x{}y", "xy", 1}, // an empty body must not spin forever
        {kMchUtf8, W, "x{}y", "xzy", 0},
        {kMchUtf8, W, "{ab}*", "ababx", 1},
        {kMchUtf8, W, "*{ab}", "xab", 1},
        {kMchUtf8, W, "*{ab}", "x", 0},
        {kMchUtf8, W, "{a|b}c", "a|ba|bc", 1}, // "|" inside a group is a character
        {kMchUtf8, K, "{AB}c", "abABC", 1},
        {kMchUtf8, W, "{\xE3\x81\x82}x", "\xE3\x81\x82\xE3\x81\x82x", 1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST(MchWild, AlternativesConjunctionsAndTheirFailureRules)
{
    const Case cases[] = {
        {kMchUtf8, W, "a*c|x", "abc", 1},
        {kMchUtf8, W, "a*c|x", "x", 1},
        {kMchUtf8, W, "a*c|x", "ab", 0},
        {kMchUtf8, W, "ab|x", "abc", 0},
        {kMchUtf8, W, "*a*&*b*", "bca", 1},
        {kMchUtf8, W, "*a*&*b*", "bcd", 0},
        {kMchUtf8, W, "*a*&*b*&*c*", "cab", 1},
        {kMchUtf8, W, "a*&*b|zz", "zz", 1},
        {kMchUtf8, W, "a*&*b|zz", "ab", 1},
        {kMchUtf8, W, "a*&*b|zz", "ac", 0},
        {kMchUtf8, W, "|a", "a", 0}, // empty parts end the evaluation
        {kMchUtf8, W, "&a", "a", 0},
        {kMchUtf8, W, "a||b", "b", 0},
        {kMchUtf8, W, "a|&b", "b", 0},
        {kMchUtf8, W, "a&&a", "a", 0},
        {kMchUtf8, W, "a&|a", "a", 0},
        {kMchUtf8, W, "a|", "", 1},
        {kMchUtf8, W, "a\\|b", "a|b", 1},
        {kMchUtf8, W, "a\\|b|c", "a|b", 1},
        {kMchUtf8, W, "a\\|b|c", "c", 0}, // "\|" met while skipping gives up
        {kMchUtf8, W, "a\\&b", "a&b", 1},
        // Skipping to the next alternative is a plain scan: a "|" inside the
        // failed part's class starts the next alternative.
        {kMchUtf8, W, "a[|]b|c", "a|b", 1},
        {kMchUtf8, W, "a[|]b|c", "c", 1},
        {kMchUtf8, W, "a[|]b|c", "]b", 1},
        {kMchUtf8, R, "abc", "abc", 0},
        {kMchUtf8, R, "abc", "abd", 1},
        {kMchUtf8, R, "|a", "a", 1},
        {kMchUtf8, Q, "ABC", "abc", 0},
        {kMchUtf8, Q, "ABC", "abd", 1},
        {kMchUtf8, 0, "a?c", "abc", 1}, // any other operator code: case-sensitive wildcard
        {kMchUtf8, 'x', "A?C", "abc", 0},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST(MchWild, TrailingBytesOfMultiByteCharactersAreNeverSpecial)
{
    // SJIS "po" is 83 7C and "so" 83 5C: their second bytes are "|" and "\".
    const Case cases[] = {
        {kSjis, W, "\x83\x7C", "\x83\x7C", 1},
        {kSjis, W, "\x83\x7C", "x", 0},
        {kSjis, W, "\x83\x5C*", "\x83\x5Cx", 1},
        {kSjis, W, "a|\x83\x7C", "\x83\x7C", 1},
        {kSjis, W, "[\x83\x5C]x", "\x83\x5Cx", 1},
        {kSjis, W, "x\x83\x5C|y", "y", 1},
        {kSjis, S, "\x83\x5C%", "\x83\x5C" "abc", 1},
        {kSjis, S, "_", "\x83\x5C", 1},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST(MchWild, Utf16CharactersAreAllMultiByte)
{
    // Every UTF-16 character is two bytes or more, so none is special.
    const char *star = reinterpret_cast<const char *>(u"a*");
    EXPECT_EQ(1, eci_mch_op(kUtf16le, reinterpret_cast<const char *>(u"a*"), star, W));
    EXPECT_EQ(0, eci_mch_op(kUtf16le, reinterpret_cast<const char *>(u"ab"), star, W));
    EXPECT_EQ(1, eci_mch_op(kUtf16le, reinterpret_cast<const char *>(u"x\U0001F600"),
                            reinterpret_cast<const char *>(u"x\U0001F600"), S));
}

TEST(MchOp, NullArgumentsNeverMatch)
{
    for (int op : {S, W, K, Q, R}) {
        EXPECT_EQ(0, eci_mch_op(kMchUtf8, nullptr, "*", op));
        EXPECT_EQ(0, eci_mch_op(kMchUtf8, "a", nullptr, op));
    }
    EXPECT_EQ(0, eci_mch_op(-1, "a", "a", W));
    EXPECT_EQ(0, eci_mch_op(ECILANG_COUNT, "a", "a", W));
}

struct Head {
    const char *pattern;
    int ptype;
    const char *head;
};

TEST(MchLikeHead, TypeAndHead)
{
    const Head cases[] = {
        {"abc", 0, "abc"},      {"%abc", 2, ""},   {"_bc", 2, ""},        {"ab%c", 1, "ab"},
        {"ab_c%", 1, "ab"},     {"ab\\%c", 0, "ab\\%c"}, {"a\\%b%c", 1, "a\\%b"}, {"ab\\", 0, "ab\\"},
        {"", 0, ""},            {"\xE6\x97\xA5%", 1, "\xE6\x97\xA5"},
    };
    for (const Head &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(c.ptype, eci_mch_like_ptype(kMchUtf8, c.pattern));
        char dst[32];
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(dst, eci_mch_like_hstr(kMchUtf8, dst, c.pattern));
        EXPECT_STREQ(c.head, dst);
    }
    // SJIS: the trailing "%"-free byte 0x5C of "so" escapes nothing.
    EXPECT_EQ(1, eci_mch_like_ptype(kSjis, "\x83\x5C%"));
    EXPECT_EQ(0, eci_mch_like_ptype(kMchUtf8, nullptr));
}

// Patterns that make plain backtracking take exponential time: each case
// must finish quickly and give the right answer.
TEST(MchWild, AdversarialPatternsStayFast)
{
    const std::string as(3000, 'a');
    std::string stars;
    for (int i = 0; i < 30; i++) stars += "*a";
    std::string groups;
    for (int i = 0; i < 12; i++) groups += "*{a}";
    std::string like;
    for (int i = 0; i < 30; i++) like += "%a";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, eci_mch_op(kMchUtf8, as.c_str(), (stars + "b").c_str(), W));
    EXPECT_EQ(1, eci_mch_op(kMchUtf8, (as + "b").c_str(), (stars + "b").c_str(), W));
    EXPECT_EQ(0, eci_mch_op(kMchUtf8, as.c_str(), (like + "b").c_str(), S));
    EXPECT_EQ(0, eci_mch_op(kMchUtf8, as.substr(0, 400).c_str(), (groups + "b").c_str(), W));
    EXPECT_EQ(1, eci_mch_op(kMchUtf8, (as.substr(0, 400) + "b").c_str(), (groups + "*b").c_str(), W));
    std::string chain;
    for (int i = 0; i < 20; i++) chain += "{a}";
    EXPECT_EQ(0, eci_mch_op(kMchUtf8, as.substr(0, 300).c_str(), (chain + "b").c_str(), W));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 5.0);
}

// Every star and every group of a part is memoised, however many there are
// and however long the text: a part past the stack tables' room (32 stars,
// 32 groups, 4096 bytes of group bits) used to leave the rest unmemoised and
// backtrack for hours. Each case finishes at once only with full memos.
TEST(MchWild, PartsBeyondTheStackTablesStayPolynomial)
{
    const auto repeat = [](const std::string &s, int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += s;
        return r;
    };
    const std::string as(200, 'a');
    const std::string bs(33000, 'b'); // group bits of over 4096 bytes each
    const std::string many_stars = "{a}" + repeat("*a", 40);
    const std::string many_groups = repeat("{*}", 32) + repeat("{a}", 25);
    const std::string long_text = "*" + repeat("{a}", 20);
    struct Big {
        std::string pattern;
        std::string text;
        int expect;
    };
    const Big cases[] = {
        {many_stars + "b", as, 0},
        {many_stars + "b", as + "b", 1},
        {many_groups + "b", as.substr(0, 60), 0},
        {many_groups + "b", as.substr(0, 60) + "b", 1},
        {long_text + "x", bs + as.substr(0, 40) + "c", 0},
        {long_text + "c", bs + as.substr(0, 40) + "c", 1},
    };
    for (const Big &c : cases) {
        EXPECT_EQ(c.expect, eci_mch_op(kMchUtf8, c.text.c_str(), c.pattern.c_str(), W))
            << "pattern \"" << c.pattern << "\" text of " << c.text.size() << " bytes";
    }
}

// When the memory driver refuses the memo's tables the points go
// unmemoised: slower, with the same answers. The arena is used up first, so
// the 8 KB of group bits this text asks for are refused.
TEST(MchWild, RefusedMemoKeepsTheAnswers)
{
    const std::string text = std::string(33000, 'b') + "ac";
    ASSERT_EQ(0, eci_g_memdrv.mem_init(1));
    std::vector<void *> taken;
    for (void *p; (p = eci_g_memdrv.mem_malloc(1024)) != nullptr;) taken.push_back(p);
    ecimemstat_t before, after;
    eci_g_memdrv.mem_stat(&before);
    EXPECT_EQ(1, eci_mch_op(kMchUtf8, text.c_str(), "*{a}{a}c", W));
    EXPECT_EQ(0, eci_mch_op(kMchUtf8, text.c_str(), "*{a}{a}x", W));
    eci_g_memdrv.mem_stat(&after);
    for (void *p : taken) eci_g_memdrv.mem_free(p);
    eci_g_memdrv.mem_end();
    EXPECT_GT(after.alloc_cnt, before.alloc_cnt); // the bits were asked for
}

// Both matchers must agree wherever both apply: the backtracking matcher
// for parts with groups is checked against the two-pointer scan on random
// patterns without groups.
TEST(MchWild, BacktrackingAndScanAgreeWithoutGroups)
{
    std::mt19937 rng(12345);
    const char *atoms[] = {"a", "b", "*", "?", "[ab]", "[^a]", "\\*", "**"};
    const mch::Ctx ctx{eci_g_code_fn[kMchUtf8], false, false};
    for (int iter = 0; iter < 20000; iter++) {
        std::string pattern, text;
        const int np = (int)(rng() % 7), nt = (int)(rng() % 8);
        for (int i = 0; i < np; i++) pattern += atoms[rng() % 8];
        for (int i = 0; i < nt; i++) text += "ab*"[rng() % 3];
        const bool scan = mch::scan(ctx, pattern.c_str(), text.c_str()) != nullptr;
        const bool rec = mch::match_groups(ctx, pattern.c_str(), text.c_str()) != nullptr;
        ASSERT_EQ(scan, rec) << "pattern \"" << pattern << "\" text \"" << text << "\"";
    }
}

}  // namespace
