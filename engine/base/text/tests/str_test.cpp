// Item grammars, words and numbers, copies, size texts and varints.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "eci_code.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Drains the copying reader by feeding each returned pointer back in as the next text. The null
// that ends the loop comes without an item, so nothing is collected after it.
Items GetparAll(const char *text, int sep, int size = 64)
{
    Items items;
    // Both buffers have exactly the size told to the reader, so a small size lets a test watch the
    // cutting of names and values.
    std::vector<char> name(size), value(size);
    const char *p = text;
    int guard = 0;
    while ((p = eci_str_getpar(p, name.data(), size, value.data(), size,
                               sep)) != nullptr) {
        items.emplace_back(name.data(), value.data());
        // A reader that never moved on would loop forever. Stopping after 101 items turns that
        // into an ordinary mismatch with the expected list.
        if (++guard > 100)
            break;
    }
    return items;
}

// Unlike GetparAll, the item must be taken before the returned pointer is looked at, because the
// in-place reader delivers the last item together with null.
Items Getpar2All(const char *text, int sep)
{
    Items items;
    // The reader writes terminators into the text, and the tables hold literals, so it gets a
    // private copy. Names and values point into that copy and are turned into strings while it
    // still lives.
    std::string copy(text);
    char *p = copy.data();
    int guard = 0;
    while (p != nullptr && ++guard < 100) {
        // Reset on each round, so a call that delivers no item leaves name null and cannot be
        // mistaken for the previous item.
        char *name = nullptr, *value = nullptr;
        p = eci_str_getpar2(p, &name, &value, sep);
        // A null value is spelled "<null>" so that it differs from an empty one. No row of the
        // table expects it, so an item without "=" must yield an empty string, not null.
        if (name != nullptr)
            items.emplace_back(name, value != nullptr ? value : "<null>");
    }
    return items;
}

// ---- Item grammars ----------------------------------------------------------

struct GrammarCase {
    const char *text;
    int sep;
    Items getpar;   // what the copying reader delivers
    Items getpar2;  // what the in-place reader delivers
};

// In the first row, blanks around A and 1 are dropped, the separator inside the quotes does not
// end the item, the z after the closing quote is ignored, and C without "=" gets an empty value.
// Braces protect separators as quotes do, and an unclosed quote runs to the end of the text.
const GrammarCase kGrammar[] = {
    {"  A = 1 ;B='x;y' z;C", ';',
     {{"A", "1"}, {"B", "x;y"}, {"C", ""}},
     {{"A", "1"}, {"B", "x;y"}, {"C", ""}}},
    {"A=1", ';', {{"A", "1"}}, {{"A", "1"}}},
    {"P={x=1;y=2};Q=2", ';',
     {{"P", "x=1;y=2"}, {"Q", "2"}},
     {{"P", "x=1;y=2"}, {"Q", "2"}}},
    {"V='abc", ';', {{"V", "abc"}}, {{"V", "abc"}}},
    {"A=\"q r\" rest ;B=2", ';',
     {{"A", "q r"}, {"B", "2"}},
     {{"A", "q r"}, {"B", "2"}}},
    {"A=1 2 ;B = two words ", ';',
     {{"A", "1 2"}, {"B", "two words"}},
     {{"A", "1 2"}, {"B", "two words"}}},
    {"\tA\t=\n1\r\n;B=2", ';', {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
    {"N= ", ';', {{"N", ""}}, {{"N", ""}}},
    {"N=;M=1", ';', {{"N", ""}, {"M", "1"}}, {{"N", ""}, {"M", "1"}}},
    {"=5;A=1", ';', {{"", "5"}, {"A", "1"}}, {{"", "5"}, {"A", "1"}}},
    {"a=1,b=2", ',', {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
    // The copying reader keeps empty items; the in-place one skips leading
    // separators.
    {";", ';', {{"", ""}}, {}},
    {";;A=1", ';', {{"", ""}, {"", ""}, {"A", "1"}}, {{"A", "1"}}},
    {"A=1;;B=2", ';',
     {{"A", "1"}, {"", ""}, {"B", "2"}},
     {{"A", "1"}, {"B", "2"}}},
    // Items without "=": the in-place reader cuts the name at the separator.
    {"FLAG;B=1", ';', {{"FLAG", ""}, {"B", "1"}}, {{"FLAG", ""}, {"B", "1"}}},
    {"FLAG ", ';', {{"FLAG", ""}}, {{"FLAG", ""}}},
    {"   ", ';', {}, {}},
    {"", ';', {}, {}},
};

TEST(StrGetpar, GrammarTable)
{
    // The bracketed text in the message makes blank or empty rows recognizable when one fails.
    for (const auto &c : kGrammar) {
        EXPECT_EQ(c.getpar, GetparAll(c.text, c.sep)) << "[" << c.text << "]";
        EXPECT_EQ(c.getpar2, Getpar2All(c.text, c.sep)) << "[" << c.text << "]";
    }
}

TEST(StrGetpar, ReturnsTerminatorThenNull)
{
    const char *text = "A=1";
    char name[8], value[8];
    const char *p = eci_str_getpar(text, name, 8, value, 8, ';');
    // After the last item the copying reader returns the address of the terminator, here offset 3,
    // not null. Only the next call, which starts on the terminator, returns null, and it empties
    // both buffers as well.
    EXPECT_EQ(text + 3, p);
    EXPECT_STREQ("A", name);
    EXPECT_STREQ("1", value);
    EXPECT_EQ(nullptr, eci_str_getpar(p, name, 8, value, 8, ';'));
    EXPECT_STREQ("", name);
    EXPECT_STREQ("", value);

    const char *two = "A=1;B=2";
    // When more items follow, the result is just past the separator: that is at offset 3, so B is
    // at offset 4.
    EXPECT_EQ(two + 4, eci_str_getpar(two, name, 8, value, 8, ';'));
}

TEST(StrGetpar, LongNamesAndValuesAreCutButParsingGoesOn)
{
    const std::string long_name(100, 'n');
    const std::string long_value(100, 'v');
    const std::string text = long_name + "=" + long_value + ";B='" +
                             long_value + "';C=3";
    // With 64 bytes, 63 characters and the terminator fit. The reader must still scan the uncut
    // text, or it would miss the closing quote of B and never reach C.
    const Items got = GetparAll(text.c_str(), ';', 64);
    const Items want = {{std::string(63, 'n'), std::string(63, 'v')},
                        {"B", std::string(63, 'v')},
                        {"C", "3"}};
    EXPECT_EQ(want, got);
    // A buffer of one byte holds only the terminator.
    EXPECT_EQ((Items{{"", ""}, {"", ""}}), GetparAll("AB=1;C=2", ';', 1));
}

TEST(StrGetpar, UnusableArguments)
{
    char name[8], value[8];
    EXPECT_EQ(nullptr, eci_str_getpar(nullptr, name, 8, value, 8, ';'));
    EXPECT_EQ(nullptr, eci_str_getpar("A=1", nullptr, 8, value, 8, ';'));
    EXPECT_EQ(nullptr, eci_str_getpar("A=1", name, 0, value, 8, ';'));
    EXPECT_EQ(nullptr, eci_str_getpar("A=1", name, 8, value, -1, ';'));
    char *n = name, *v = value;
    EXPECT_EQ(nullptr, eci_str_getpar2(nullptr, &n, &v, ';'));
    // With a null text the name pointer is cleared, so a caller that checks only the name sees
    // that there is no item.
    EXPECT_EQ(nullptr, n);
}

TEST(StrGetpar2, CutsInPlaceAndTellsWhereTheRestBegins)
{
    // An array, not a pointer to a literal, since the call writes into it. The offsets checked
    // below are those of A (1), its value (5) and the B after the separator (8).
    char text[] = " A = 1 ;B={x;y} tail; C=3";
    char *name = nullptr, *value = nullptr;
    char *p = eci_str_getpar2(text, &name, &value, ';');
    EXPECT_EQ(text + 8, p);
    EXPECT_EQ(text + 1, name);
    EXPECT_STREQ("A", name);
    EXPECT_EQ(text + 5, value);
    EXPECT_STREQ("1", value);

    p = eci_str_getpar2(p, &name, &value, ';');
    EXPECT_STREQ("B", name);
    EXPECT_STREQ("x;y", value);
    ASSERT_NE(nullptr, p);
    // The blank before C is left in the rest; the following call skips it.
    EXPECT_STREQ(" C=3", p);

    // The last item is delivered, but the text ends in it.
    EXPECT_EQ(nullptr, eci_str_getpar2(p, &name, &value, ';'));
    EXPECT_STREQ("C", name);
    EXPECT_STREQ("3", value);

    // Without a closing quote the separator loses its meaning, so the rest of the text, B
    // included, becomes the value of A.
    char unclosed[] = "A='abc;B=1";
    EXPECT_EQ(nullptr, eci_str_getpar2(unclosed, &name, &value, ';'));
    EXPECT_STREQ("abc;B=1", value);
}

// ---- Words and numbers ------------------------------------------------------

TEST(StrWords, GetSepWord)
{
    // The blank first field is skipped, the inner blank of "a b" stays, and the blank and tab
    // before the comma go. That comma is at offset 7, so reading resumes at 8.
    const char *text = " ,a b \t, c,,";
    char w[16];
    const char *p = eci_str_get_sep_word(text, ',', w, sizeof w);
    EXPECT_STREQ("a b", w);
    EXPECT_EQ(text + 8, p);
    p = eci_str_get_sep_word(p, ',', w, sizeof w);
    EXPECT_STREQ("c", w);
    // Only a comma is left here. Empty fields are no words, so the answer is null although the
    // text has not ended.
    EXPECT_EQ(nullptr, eci_str_get_sep_word(p, ',', w, sizeof w));

    const char *last = "word";
    // A word that ends the text returns the terminator's address, not null, so the caller learns
    // of the end one call later.
    EXPECT_EQ(last + 4, eci_str_get_sep_word(last, ',', w, sizeof w));
    EXPECT_STREQ("word", w);

    // The rest of a long word is passed over.
    const char *longw = "abcdefgh,x";
    char small[4];
    p = eci_str_get_sep_word(longw, ',', small, sizeof small);
    EXPECT_STREQ("abc", small);
    // The buffer holds three characters, yet the pointer passes all eight and the comma, so the
    // remainder "defgh" does not come back as a word of its own.
    EXPECT_EQ(longw + 9, p);

    EXPECT_EQ(nullptr, eci_str_get_sep_word("", ',', w, sizeof w));
    EXPECT_EQ(nullptr, eci_str_get_sep_word(nullptr, ',', w, sizeof w));
    EXPECT_EQ(nullptr, eci_str_get_sep_word("a", ',', nullptr, 4));
    EXPECT_EQ(nullptr, eci_str_get_sep_word("a", ',', w, 0));
}

TEST(StrWords, CountSepWord)
{
    // Blank and empty fields do not count, in line with the word reader: "a, ,b,,c" has five
    // fields but three words.
    const struct {
        const char *text;
        int want;
    } cases[] = {{"a, ,b,,c", 3}, {"", 0},   {" \t ", 0},
                 {"a", 1},        {",,,", 0}, {" a , b ", 2}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, eci_str_count_sep_word(c.text, ',')) << c.text;
    EXPECT_EQ(0, eci_str_count_sep_word(nullptr, ','));
}

TEST(StrNumbers, SeparatedFields)
{
    // Fields are numbered from 1, so 0 fails just as a number past the last field does. An empty
    // field between separators is a valid 0, but an empty text has no field at all. An overlong
    // field is refused, while a shorter one that exceeds 32 bits is clamped.
    const struct {
        const char *text;
        int n, rc;
        int32_t want;
    } cases[] = {
        {"10, 20 ,30", 2, 0, 20},
        {"10, 20 ,30", 3, 0, 30},
        {"10, 20 ,30", 4, -1, 0},
        {"10, 20 ,30", 0, -1, 0},
        {"10,,30", 2, 0, 0},                   // empty field converts to 0
        {"12abc,1", 1, 0, 12},                 // stops at a non-number
        {" -7 ", 1, 0, -7},
        {"123456789012345678901", 1, -1, 0},  // 21 characters
        {"  99999999999  ", 1, 0, INT32_MAX},  // clamped, not wrapped
        {"", 1, -1, 0},
    };
    for (const auto &c : cases) {
        int32_t v = 0;
        EXPECT_EQ(c.rc, eci_str_sep_num(c.text, ',', c.n, &v)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.want, v) << c.text;
        }
    }
    // The floating-point reader follows the same field numbering and also drops the blanks around
    // a field.
    double d = 0;
    EXPECT_EQ(0, eci_str_sep_dnum("1.5, 2.25 ", ',', 2, &d));
    EXPECT_DOUBLE_EQ(2.25, d);
    EXPECT_EQ(-1, eci_str_sep_dnum("1.5", ',', 2, &d));
    EXPECT_EQ(-1, eci_str_sep_num("1", ',', 1, nullptr));
}

TEST(StrNumbers, DecimalTexts)
{
    // Signs are refused, unlike in the separated fields above. The two functions differ on two
    // rows: the empty text converts to 0 but is not a number, and 2147483648 is all digits but
    // does not convert. A positive eci_str_is_num thus does not promise a successful eci_str_num.
    const struct {
        const char *text;
        int rc;
        int32_t want;
        int is_num;
    } cases[] = {
        {"123", 0, 123, 1},        {"", 0, 0, 0},
        {"-5", -1, 0, 0},          {"+5", -1, 0, 0},
        {"1a", -1, 0, 0},          {"2147483647", 0, INT32_MAX, 1},
        {"2147483648", -1, 0, 1},  // all digits, but no 32-bit number
    };
    for (const auto &c : cases) {
        // Starts at a value no row expects, so the empty text passes only if 0 is really written.
        int32_t v = 77;
        EXPECT_EQ(c.rc, eci_str_num(c.text, &v)) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(c.want, v) << c.text;
        }
        EXPECT_EQ(c.is_num, eci_str_is_num(c.text)) << c.text;
        // An explicit 0 as second argument must give the same answers as leaving it out.
        EXPECT_EQ(c.is_num, eci_str_is_num(c.text, 0)) << c.text;
    }
    int32_t v;
    EXPECT_EQ(-1, eci_str_num(nullptr, &v));
    EXPECT_EQ(-1, eci_str_num("1", nullptr));
    EXPECT_EQ(0, eci_str_is_num(nullptr));
}

TEST(StrNumbers, HexByte)
{
    // There is no error result: a character that is no hex digit counts as 0, so "G1" gives 0x01.
    // A lone digit fills the high half, so "1" gives 0x10, and characters after the second are
    // ignored.
    const struct {
        const char *text;
        int want;
    } cases[] = {{"7F", 0x7F}, {"ff", 0xFF}, {"0a", 0x0A}, {"G1", 0x01},
                 {"1", 0x10},  {"", 0},      {"abc", 0xAB}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, eci_str_a2b(c.text)) << c.text;
}

TEST(StrTrim, Modes)
{
    // Mode 0 trims the front, 1 the end, and 2 both; -3 shows a value outside that range acting
    // like 2. A result too long for the buffer is cut and still returns 0, as "abc" in 4 bytes
    // shows.
    const struct {
        const char *text;
        int mode, size;
        const char *want;
    } cases[] = {
        {"  ab  ", 0, 16, "ab  "}, {"  ab  ", 1, 16, "  ab"},
        {"  ab  ", 2, 16, "ab"},   {"  ab  ", -3, 16, "ab"},
        {"\tab\t", 2, 16, "\tab\t"},  // only the space counts
        {"   ", 2, 16, ""},        {"  abcdef", 0, 4, "abc"},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_EQ(0, eci_str_trim(c.text, c.mode, buf, c.size));
        EXPECT_STREQ(c.want, buf) << "[" << c.text << "] mode " << c.mode;
    }
    char buf[4];
    EXPECT_EQ(-1, eci_str_trim(nullptr, 0, buf, 4));
    EXPECT_EQ(-1, eci_str_trim("a", 0, nullptr, 4));
    EXPECT_EQ(-1, eci_str_trim("a", 0, buf, 0));
}

// ---- Copies -----------------------------------------------------------------

TEST(StrCopies, SaveAndNdupUseTheEngineAllocator)
{
    char *s = eci_str_save("hello");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("hello", s);
    // The copy belongs to the caller and must go back through the engine's memory driver, not
    // through free().
    eci_g_memdrv.mem_free(s);
    // Null yields an allocated empty string, which has to be released like any other copy.
    s = eci_str_save(nullptr);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("", s);
    eci_g_memdrv.mem_free(s);

    // The count rules, not the inner zero byte, so memcmp is needed to see the bytes behind it.
    // The terminator is added after the fourth byte, and the d is not copied.
    const char bytes[] = {'a', 'b', '\0', 'c', 'd'};
    s = eci_str_ndup(bytes, 4);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, memcmp(s, bytes, 4));
    EXPECT_EQ('\0', s[4]);
    eci_g_memdrv.mem_free(s);
}

TEST(StrCopies, FailedAllocationIsRecorded)
{
    // Cleared first so that an older error cannot satisfy the check, and again at the end so that
    // later tests start without this one.
    eci_error_clear_all();
    // A length of SIZE_MAX leaves no room for the terminator: adding one wraps to 0 in size_t. The
    // call must fail before it reads from the two-byte source.
    EXPECT_EQ(nullptr, eci_str_ndup("x", SIZE_MAX));
    EXPECT_EQ(1, eci_error_code());
    eci_error_clear_all();
}

TEST(StrCopies, BoundedCopyAndAppend)
{
    char buf[8];
    // The result is the length of the source, not of what was stored, so a result equal to or
    // above the buffer size means the text was cut: 11 against 8 here.
    EXPECT_EQ(5u, eci_c_strlcpy(buf, "hello", sizeof buf));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(11u, eci_c_strlcpy(buf, "hello world", sizeof buf));
    EXPECT_STREQ("hello w", buf);
    // A marker that shows that a size of 0 writes nothing, not even a terminator, while the length
    // is still returned.
    buf[0] = 'X';
    EXPECT_EQ(3u, eci_c_strlcpy(buf, "abc", 0));
    EXPECT_EQ('X', buf[0]);

    eci_c_strlcpy(buf, "ab", sizeof buf);
    EXPECT_EQ(5u, eci_c_strlcat(buf, "cde", sizeof buf));
    EXPECT_STREQ("abcde", buf);
    // Appending returns the length the whole text would have had: 5 + 4 = 9, of which 7 characters
    // fit.
    EXPECT_EQ(9u, eci_c_strlcat(buf, "fghi", sizeof buf));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(10u, eci_c_strlcat(buf, "xyz", sizeof buf));  // already full
    EXPECT_STREQ("abcdefg", buf);

    eci_c_strlcpy(buf, "n=", sizeof buf);
    EXPECT_EQ(5u, eci_c_strlcatf(buf, sizeof buf, "%d", 123));
    EXPECT_STREQ("n=123", buf);
    EXPECT_EQ(11u, eci_c_strlcatf(buf, sizeof buf, "%s", "abcdef"));
    EXPECT_STREQ("n=123ab", buf);
    // The formatted append counts alike: 7 characters present plus 3 wanted gives 10, with the
    // buffer left as it was.
    EXPECT_EQ(10u, eci_c_strlcatf(buf, sizeof buf, "%s", "xyz"));
    EXPECT_STREQ("n=123ab", buf);
}

// ---- N-grams ----------------------------------------------------------------

struct NgramCase {
    int lang;
    std::string text;  // raw bytes, terminator of the encoding included
    int unit;          // bytes per character of the case's text
};

// Each text is three characters long. The explicit lengths keep the zero bytes inside the UTF-16
// texts, which a plain literal constructor would stop at, and take in the terminator: one byte, or
// two for UTF-16.
const NgramCase kNgram[] = {
    {ECILANG_UTF8, std::string("abc", 4), 1},
    {ECILANG_UTF8, std::string("\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86", 10), 3},
    {ECILANG_SJIS, std::string("\x82\xA0\x82\xA2\x82\xA4", 7), 2},
    {ECILANG_UTF16LE, std::string("a\0b\0c\0\0\0", 8), 2},
    {ECILANG_UTF16BE, std::string("\0a\0b\0c\0\0", 8), 2},
};

TEST(StrNgram, OverlappingStepsOneCharacter)
{
    for (const auto &c : kNgram) {
        const char *p = c.text.data();
        std::vector<int> counts;
        char buf[32];
        int count = -1;
        // Each call yields the gram at p and moves p on by one character. For "abc" the grams are
        // ab, bc and c, so the last one is short and its count is 1.
        while ((p = eci_str_ngram_inc(c.lang, 2, p, &count, buf)) != nullptr)
            counts.push_back(count);
        EXPECT_EQ((std::vector<int>{2, 2, 1}), counts) << "lang " << c.lang;
        // The call that returns null also sets the count to 0, so the count alone can tell that
        // the text is used up.
        EXPECT_EQ(0, count);
        // The first gram holds the first two characters.
        char first[32];
        const char *start = c.text.data();
        eci_str_ngram_inc(c.lang, 2, start, &count, first);
        EXPECT_EQ(0, memcmp(first, start, 2 * c.unit)) << "lang " << c.lang;
    }
}

TEST(StrNgram, ConsecutiveGramsDoNotOverlap)
{
    for (const auto &c : kNgram) {
        const char *start = c.text.data();
        const char *next = nullptr;
        int count = -1;
        char buf[32];
        const char *p = eci_str_ngram_ninc(c.lang, 2, start, &next, &count, buf);
        // The result points behind the whole gram, while next points one character behind its
        // start, where the overlapping gram would begin. One call thus serves both ways of
        // stepping.
        EXPECT_EQ(start + 2 * c.unit, p) << "lang " << c.lang;
        EXPECT_EQ(start + c.unit, next);
        EXPECT_EQ(2, count);
        p = eci_str_ngram_ninc(c.lang, 2, p, &next, &count, buf);
        // Only the third character is left, so the step is one character and not two, and the
        // pointer stops at the terminator.
        EXPECT_EQ(start + 3 * c.unit, p);
        EXPECT_EQ(1, count);
        EXPECT_EQ(nullptr, eci_str_ngram_ninc(c.lang, 2, p, &next, &count, buf));
        EXPECT_EQ(0, count);

        // A gram size of 0 takes no characters and returns the start unchanged, so a loop that
        // waits for null would not end with it.
        EXPECT_EQ(start, eci_str_ngram_ninc(c.lang, 0, start, &next, &count, buf));
        EXPECT_EQ(0, count);
    }
}

TEST(StrNgram, UnusableArguments)
{
    char buf[8];
    int count = -1;
    const char *next;
    EXPECT_EQ(nullptr, eci_str_ngram_inc(5, 2, "abc", &count, buf));
    // The count was -1 before, so a rejected language must still write 0 to it.
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, eci_str_ngram_inc(-1, 2, "abc", &count, buf));
    EXPECT_EQ(nullptr, eci_str_ngram_inc(ECILANG_UTF8, 2, nullptr, &count, buf));
    EXPECT_EQ(nullptr, eci_str_ngram_ninc(9, 2, "abc", &next, &count, buf));
    EXPECT_EQ(nullptr, eci_str_ngram_ninc(ECILANG_UTF8, 2, "abc", &next, &count, nullptr));
}

// ---- Size texts -------------------------------------------------------------

TEST(StrUnits, SizeTexts)
{
    // Each unit step multiplies by 1024. The number is clamped to 32 bits first, then the byte
    // count keeps only its low 32 bits as a signed value: 4G is 2^32 and gives 0, and the last row
    // is 2^41 - 1024 and gives -1024.
    const struct {
        const char *text;
        int32_t num, unit;
        int64_t bytes;
    } cases[] = {
        {"64K", 64, 1, 65536},
        {"64k", 64, 0, 64},  // lower-case k is no unit
        {"2m", 2, 2, 2097152},
        {"2M", 2, 2, 2097152},
        {"1G", 1, 3, 1073741824},
        {"1g", 1, 3, 1073741824},
        {"10 K", 10, 0, 10},  // no blank allowed before the unit
        {"512B", 512, 0, 512},
        {"16Kbytes", 16, 1, 16384},
        {"K", 0, 1, 0},
        {"", 0, 0, 0},
        {"2048M", 2048, 2, INT32_MIN},  // 2 GiB overflows 32 bits
        {"4G", 4, 3, 0},
        {"2147483647", INT32_MAX, 0, INT32_MAX},
        {"99999999999K", INT32_MAX, 1, -1024},
    };
    for (const auto &c : cases) {
        int32_t num = -1, unit = -1;
        EXPECT_EQ(0, eci_unit_cvt_sz_str(c.text, &num, &unit)) << c.text;
        EXPECT_EQ(c.num, num) << c.text;
        EXPECT_EQ(c.unit, unit) << c.text;
        EXPECT_EQ(c.bytes, eci_unit_cvt_sz_byte(c.text)) << c.text;
    }
    // Many digits never overrun anything; the number is held at 32 bits.
    const std::string digits(200, '9');
    int32_t num, unit;
    EXPECT_EQ(0, eci_unit_cvt_sz_str((digits + "M").c_str(), &num, &unit));
    EXPECT_EQ(INT32_MAX, num);
    // The unit is still found behind 200 digits, so clamping the number does not stop the scan.
    EXPECT_EQ(2, unit);
    EXPECT_EQ(-1, eci_unit_cvt_sz_str(nullptr, &num, &unit));
}

TEST(StrUnits, UnitLetters)
{
    // Only K depends on case. An unknown letter gives -1 here, whereas the text conversion above
    // reports unit 0 for "64k".
    const struct {
        int c, want;
    } cases[] = {{'B', 0}, {'b', 0}, {'K', 1}, {'k', -1}, {'M', 2},
                 {'m', 2}, {'G', 3}, {'g', 3}, {'T', -1}, {0, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, egi_unit_cvt_sz_char(c.c)) << (char)c.c;
}

// ---- Varints ----------------------------------------------------------------

TEST(StrVarint, KnownEncodings)
{
    // Seven bits go into each byte, highest group first, and a set top bit says that more follow:
    // 128 is 1 and 0, hence 81 00. A ninth byte carries eight full bits, since 8 * 7 + 8 = 64, so
    // its top bit is data and not a mark.
    const struct {
        uint64_t v;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {1ull << 56, {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        uint8_t buf[ECI_VARINT_MAX + 1];
        const int n = eci_put_comp_varint(c.v, buf);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(buf, buf + n)) << c.v;
    }
}

TEST(StrVarint, RoundTripsAtEveryLengthBoundary)
{
    // Largest value of k bytes and the smallest of k + 1 bytes.
    std::vector<std::pair<uint64_t, int>> cases;
    for (int k = 1; k <= 8; k++) {
        // k bytes hold 7 * k bits, so for k = 2 the pair is 16383 with two bytes and 16384 with
        // three.
        const uint64_t first_of_next = 1ull << (7 * k);
        cases.emplace_back(first_of_next - 1, k);
        cases.emplace_back(first_of_next, k == 8 ? 9 : k + 1);
    }
    cases.emplace_back(UINT64_MAX, 9);
    cases.emplace_back(0x0123456789ABCDEFull, 9);
    for (const auto &[v, len] : cases) {
        uint8_t buf[ECI_VARINT_MAX + 4];
        // The filler makes a write behind the varint visible at buf[len]. The length is asserted
        // first because it is used as that index.
        memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(len, eci_put_comp_varint(v, buf)) << v;
        EXPECT_EQ(0xEE, buf[len]) << "wrote past the varint of " << v;
        uint64_t back = 0;
        EXPECT_EQ(len, eci_get_comp_varint(buf, &back)) << v;
        EXPECT_EQ(v, back);
    }
}

TEST(StrVarint, ConsecutiveValuesReadBack)
{
    const uint64_t values[] = {3, 300, 1ull << 40, 0, UINT64_MAX, 77};
    // Room for the longest form of every value, so the writes need no bounds check.
    uint8_t buf[sizeof values / sizeof values[0] * ECI_VARINT_MAX];
    int pos = 0;
    for (uint64_t v : values)
        pos += eci_put_comp_varint(v, buf + pos);
    int rpos = 0;
    for (uint64_t v : values) {
        uint64_t got;
        // Each varint tells its own length, so the values can be packed without separators. A
        // wrong length would shift every later read, and the final comparison of both positions
        // catches one at the last value.
        rpos += eci_get_comp_varint(buf + rpos, &got);
        EXPECT_EQ(v, got);
    }
    EXPECT_EQ(pos, rpos);
}

}  // namespace
