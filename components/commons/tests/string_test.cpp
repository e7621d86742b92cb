// Type labels, name=value items, numbers and fields, base64 and hex, random strings.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorcomp_common.h"

namespace {

// Tables of inputs go through the string helpers, and the results are compared with fixed
// expectations. Output buffers are filled with 'Z' beforehand, so a byte written past the promised
// length shows up, and number outputs start at -77 to tell an untouched value from a written 0.
// Item parsing is driven as a loop in which each call returns where the next one starts. Base64
// buffers are sized by the library's own length functions, which tests those functions together
// with the conversions.
TEST(TypeLabels, EveryCodeAndTheEnds) {
    EXPECT_STREQ(quorcomp_quortype_to_label(0), "QUOR_TYPE_NONE");
    EXPECT_STREQ(quorcomp_quortype_to_label(QUOR_TYPE_TIMESTAMP), "QUOR_TYPE_TIMESTAMP");
    EXPECT_STREQ(quorcomp_quortype_to_label(20), "QUOR_TYPE_COMPONENT_STATUS");
    EXPECT_EQ(quorcomp_quortype_to_label(21), nullptr);
    EXPECT_EQ(quorcomp_quortype_to_label(QUOR_TYPE_USERDEFINED), nullptr);
    EXPECT_EQ(quorcomp_quortype_to_label(UINT_MAX), nullptr);
}

// The defaulted comparison is what lets whole item lists be compared with EXPECT_EQ.
struct Item {
    std::string name, value;
    bool operator==(const Item&) const = default;
};

// Every item of src, read with the given buffer lengths; canaries behind both buffers checked.
std::vector<Item> items(const char* src, int nameLen = 16, int valueLen = 16, char separator = ';') {
    std::vector<Item> out;
    // Both arrays must stay larger than the longest length passed plus 2, or the canary checks
    // would read outside them.
    char name[40], value[40];
    for (const char* p = src;;) {
        memset(name, 'Z', sizeof name);
        memset(value, 'Z', sizeof value);
        // The returned pointer is the start of the next item, and null means no item was found.
        p = quorcomp_str_getpar(p, name, nameLen, value, valueLen, separator);
        if (p == nullptr) break;
        // A length excludes the terminator: with 4, the text fills indexes 0 to 3, the NUL may
        // take 4, and 5 must still be 'Z'.
        EXPECT_EQ(name[nameLen + 1], 'Z') << src;
        EXPECT_EQ(value[valueLen + 1], 'Z') << src;
        out.push_back({name, value});
        // Ends the loop if a call ever stops advancing; the overlong list then fails the
        // comparison.
        if (out.size() > 20) break;
    }
    return out;
}

TEST(Getpar, ItemsOfALine) {
    // Quotes and braces protect separators and are stripped from the value, and text between a
    // closing brace and the next separator is dropped. An empty item between two separators
    // counts, but a trailing separator adds none: "=v;;x" gives three items and "a=1;" gives one.
    struct Case {
        const char* src;
        std::vector<Item> expected;
    } cases[] = {
        {"  a = 1 ; b='x;y' ;c", {{"a", "1"}, {"b", "x;y"}, {"c", ""}}},
        {"k=\" spaced ; \"", {{"k", " spaced ; "}}},
        {"j={\"a\":1;\"b\":2}junk;n=2", {{"j", "\"a\":1;\"b\":2"}, {"n", "2"}}},
        {"open='no close", {{"open", "no close"}}},
        {"=v;;x", {{"", "v"}, {"", ""}, {"x", ""}}},
        {"a=1;", {{"a", "1"}}},
        {"a=", {{"a", ""}}},
        {"\t\r\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(items(c.src), c.expected) << c.src;
}

TEST(Getpar, LongNamesAndValuesAreCutAtTheirLengths) {
    // The excess is skipped, not left for the next call: after "abcd" and "012345" parsing resumes
    // at x=1.
    EXPECT_EQ(items("abcdefgh=0123456789;x=1", 4, 6), (std::vector<Item>{{"abcd", "012345"}, {"x", "1"}}));
    EXPECT_EQ(items("n='0123456789';y=2", 4, 3), (std::vector<Item>{{"n", "012"}, {"y", "2"}}));
    // Exactly the length: all of it, terminated in the extra byte.
    EXPECT_EQ(items("abcd=wxyz", 4, 4), (std::vector<Item>{{"abcd", "wxyz"}}));
}

TEST(Getpar, RefusedArguments) {
    char name[8], value[8];
    EXPECT_EQ(quorcomp_str_getpar(nullptr, name, 4, value, 4, ';'), nullptr);
    EXPECT_EQ(quorcomp_str_getpar("a=1", nullptr, 4, value, 4, ';'), nullptr);
    EXPECT_EQ(quorcomp_str_getpar("a=1", name, 0, value, 4, ';'), nullptr);
    EXPECT_EQ(quorcomp_str_getpar("a=1", name, 4, value, -1, ';'), nullptr);
    // A NUL separator never steps past the end.
    const char* text = "a=1";
    // text + 3 is the terminating NUL itself, so a following call would start at an empty string.
    EXPECT_EQ(quorcomp_str_getpar(text, name, 4, value, 4, '\0'), text + 3);
}

TEST(Numbers, StrNum) {
    // Only digits are accepted, without sign or blanks. An empty text counts as 0, and anything
    // above INT_MAX is refused, not wrapped.
    struct Case {
        const char* text;
        int result;
        int value;
    } cases[] = {
        {"0", 0, 0},           {"42", 0, 42},       {"007", 0, 7},          {"", 0, 0},
        {"2147483647", 0, INT_MAX},                 {"2147483648", -1, 0},  {"99999999999999999999", -1, 0},
        {"-5", -1, 0},         {"+5", -1, 0},       {" 5", -1, 0},          {"5 ", -1, 0},
        {"1a", -1, 0},
    };
    for (const Case& c : cases) {
        int v = -77;
        EXPECT_EQ(quorcomp_str_num(c.text, &v), c.result) << c.text;
        // On failure the output must keep its old value, here -77.
        EXPECT_EQ(v, c.result == 0 ? c.value : -77) << c.text;
    }
    int v;
    EXPECT_EQ(quorcomp_str_num(nullptr, &v), -1);
    EXPECT_EQ(quorcomp_str_num("1", nullptr), -1);
}

TEST(Numbers, SepNum) {
    // Twenty digits with leading zeros must still parse, to 12, while 21 digits are refused.
    // Blanks around a field do not count towards its length, as the padded variants show.
    const std::string digits21(21, '1');
    const std::string digits20 = "00000000000000000012";
    const std::string long21 = "5," + digits21;
    const std::string long21Blanks = "5, " + digits21 + " ";
    const std::string exact20 = "5,  " + digits20 + "\t";
    // Fields are numbered from 1. An empty field between separators reads as 0, but an empty one
    // at the end of the text is refused: "10,,30" gives 0 for field 2, while "10,20," fails for
    // field 3.
    struct Case {
        const char* text;
        char separator;
        int index;
        int result;
        int value;
    } cases[] = {
        {"10, 20 ,30", ',', 1, 0, 10},
        {"10, 20 ,30", ',', 2, 0, 20},
        {"10, 20 ,30", ',', 3, 0, 30},
        {"10, 20 ,30", ',', 4, -1, 0},
        {"10, 20 ,30", ',', 0, -1, 0},
        {"10,,30", ',', 2, 0, 0},
        {"10,20,", ',', 3, -1, 0},
        {"10,20,", ',', 2, 0, 20},
        {"\t7\t", ',', 1, 0, 7},
        {"1 2", ',', 1, -1, 0},
        {"1;2", ';', 2, 0, 2},
        {long21.c_str(), ',', 2, -1, 0},
        {long21Blanks.c_str(), ',', 2, -1, 0},
        {exact20.c_str(), ',', 2, 0, 12},
        {"", ',', 1, -1, 0},
    };
    for (const Case& c : cases) {
        int v = -77;
        EXPECT_EQ(quorcomp_str_sep_num(c.text, c.separator, c.index, &v), c.result) << c.text << " #" << c.index;
        // Unlike the whole-number test above, this does not pin what v holds after a failure.
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.text << " #" << c.index;
        }
    }
    EXPECT_EQ(quorcomp_str_sep_num(nullptr, ',', 1, nullptr), -1);
    EXPECT_EQ(quorcomp_str_sep_num("1", ',', 1, nullptr), -1);
}

TEST(Text, StrSave) {
    char* copy = quorcomp_str_save("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_EQ(quorcomp_str_save(nullptr), nullptr);
}

TEST(Base64, RoundTripsOfLengthsZeroToEight) {
    // Includes a zero byte and bytes with the high bit set, so treating the data as a C string or
    // as signed characters would show. texts[n] encodes the first n bytes.
    const unsigned char data[] = {0x00, 0xff, 0x10, 0x80, 0x7f, 0x01, 0xfe, 0x3c};
    const char* texts[] = {"", "AA==", "AP8=", "AP8Q", "AP8QgA==", "AP8QgH8=", "AP8QgH8B", "AP8QgH8B/g==",
                           "AP8QgH8B/jw="};
    for (int n = 0; n <= 8; ++n) {
        std::vector<char> text(static_cast<size_t>(quorcomp_str_base64_encode_length(n)) + 4, 'Z');
        int written = quorcomp_str_base64_encode(text.data(), data, n);
        // The encoded length counts the NUL: 4 bytes make two groups of four characters, so 9.
        EXPECT_EQ(written, quorcomp_str_base64_encode_length(n)) << n;
        EXPECT_STREQ(text.data(), texts[n]) << n;
        EXPECT_EQ(text[static_cast<size_t>(written)], 'Z') << n;

        // The decode length is an upper bound that includes a terminator, so it can exceed the
        // decoded count plus 1.
        std::vector<unsigned char> back(static_cast<size_t>(quorcomp_str_base64_decode_length(text.data())) + 4, 'Z');
        int decoded = quorcomp_str_base64_decode(back.data(), text.data());
        EXPECT_EQ(decoded, n) << n;
        EXPECT_LE(decoded + 1, quorcomp_str_base64_decode_length(text.data())) << n;
        EXPECT_EQ(memcmp(back.data(), data, static_cast<size_t>(n)), 0) << n;
        // The terminator is not part of the returned count; data may hold zeros itself, so callers
        // need the count.
        EXPECT_EQ(back[static_cast<size_t>(n)], 0) << n;
    }
    char abc[8];
    EXPECT_EQ(quorcomp_str_base64_encode(abc, reinterpret_cast<const unsigned char*>("abc"), 3), 5);
    EXPECT_STREQ(abc, "YWJj");
    EXPECT_EQ(quorcomp_str_base64_encode(abc, reinterpret_cast<const unsigned char*>("ab"), 2), 5);
    EXPECT_STREQ(abc, "YWI=");
    // A negative length is treated as 0, leaving just the terminator.
    EXPECT_EQ(quorcomp_str_base64_encode_length(-3), 1);
}

TEST(Base64, DecodeStopsAtTheFirstByteOutsideTheAlphabet) {
    // (c / 4) * 3 plus 0, 0, 1 or 2 for c mod 4 = 0..3, for any c.
    struct Case {
        const char* text;
        int result;
        const char* bytes;
    } cases[] = {
        {"YWI=", 2, "ab"},
        {"YWJjZA", 4, "abcd"},
        {"YWJjZGVmZ2", 7, "abcdefg"},
        {"YWJjZGVmZ", 6, "abcdef"},  // a single leftover character yields nothing
        {"YW Jj", 1, "a"},
        {"YWJj\xffYWJj", 3, "abc"},
        {"=YWJj", 0, ""},
        {"!", 0, ""},
        {"", 0, ""},
    };
    // Here c counts the characters before the first foreign byte. "YWJjZGVmZ2" has 10, so 2 * 3 +
    // 1 = 7 bytes; "YW Jj" stops after 2, which gives 1.
    for (const Case& c : cases) {
        // No slack is added, so even an empty text must be given room for the terminator.
        std::vector<unsigned char> out(static_cast<size_t>(quorcomp_str_base64_decode_length(c.text)), 'Z');
        EXPECT_EQ(quorcomp_str_base64_decode(out.data(), c.text), c.result) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), c.bytes) << c.text;
    }
}

TEST(Hex, UpperAndLowerWithoutTerminator) {
    const unsigned char data[] = {0x00, 0xab, 0x9f};
    char out[8];
    memset(out, 'Z', sizeof out);
    // The last argument picks the letter case: 0 gives upper case and 7 gives lower case.
    EXPECT_EQ(quorcomp_str_bin_to_hex(out, data, 3, 0), out);
    // Three bytes give six characters, and the 'Z' in seventh place shows that no NUL follows.
    EXPECT_EQ(std::string(out, 7), "00AB9FZ");
    quorcomp_str_bin_to_hex(out, data, 3, 7);
    EXPECT_EQ(std::string(out, 7), "00ab9fZ");
    memset(out, 'Z', sizeof out);
    // Counts of 0 and -1 must write nothing.
    quorcomp_str_bin_to_hex(out, data, 0, 0);
    quorcomp_str_bin_to_hex(out, data, -1, 0);
    EXPECT_EQ(out[0], 'Z');
}

TEST(Random, StringsOfTheAlphabet) {
    char buf[34];
    memset(buf, 'Z', sizeof buf);
    // The size includes the terminator: 33 gives 32 characters and a NUL at index 32, leaving
    // index 33 untouched.
    quorcomp_str_random(buf, 33);
    EXPECT_EQ(strlen(buf), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_NE(isalnum(static_cast<unsigned char>(buf[i])), 0) << buf;
    EXPECT_EQ(buf[33], 'Z');

    memset(buf, 'Z', sizeof buf);
    // A size of 1 has room for the terminator alone.
    quorcomp_str_random(buf, 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Z');
    memset(buf, 'Z', sizeof buf);
    quorcomp_str_random(buf, 0);  // a zero-sized buffer gets nothing
    EXPECT_EQ(buf[0], 'Z');
    for (int i = 0; i < 100; ++i) {
        int r = quorcomp_sys_rand();
        EXPECT_GE(r, 0);
        // The largest int is excluded, so results run from 0 to 2147483646.
        EXPECT_LT(r, 2147483647);
    }
}

}  // namespace
