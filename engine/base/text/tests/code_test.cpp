// Character encodings: every case runs through the encoding's table of
// operations, and every input sits directly before an unreadable page, so an
// operation that reads past the terminator crashes the test instead of
// passing by luck (the backward steps put the page before the text instead).
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "eci_code.h"
#include "memdrv_probe.h"

namespace {

// Language value of cases written once for both UTF-16 byte orders.
constexpr int kUtf16 = -1;

// Lets one table row stand for both byte orders: the pseudo language kUtf16 expands to two real
// codes, while a real code comes back as a list of one. Table loops go through here before they
// index an encoding table, because -1 is not a valid index.
std::vector<ecilang_t> Langs(int lang)
{
    if (lang == kUtf16)
        return {ECILANG_UTF16LE, ECILANG_UTF16BE};
    return {lang};
}

bool IsUtf16(ecilang_t lang)
{
    return lang == ECILANG_UTF16LE || lang == ECILANG_UTF16BE;
}

// Offsets in the step and strdec tables are counted in units, so they are multiplied by this to
// get bytes. Offset 3 is byte 3 in SJIS but byte 6 in UTF-16.
int UnitSize(ecilang_t lang) { return IsUtf16(lang) ? 2 : 1; }

// There is no range check, so lang must be a real code from 0 to ECILANG_COUNT - 1. Passing kUtf16
// would read before the start of the table; expand it with Langs first.
const ecicodefn_t &Fn(ecilang_t lang) { return *eci_g_code_fn[lang]; }

// Appends the two bytes in the order they are stored in memory, independent of the byte order of
// the host. 0x3042 becomes 30 42 for UTF-16BE and 42 30 for UTF-16LE.
void PutUnit(ecilang_t lang, unsigned u, std::string &out)
{
    const char hi = (char)(u >> 8), lo = (char)u;
    if (lang == ECILANG_UTF16BE) {
        out += hi;
        out += lo;
    } else {
        out += lo;
        out += hi;
    }
}

// Text notation of the cases: blank-separated hexadecimal tokens, two digits
// for a byte, four for a UTF-16 unit written in the byte order of lang.
std::string T(ecilang_t lang, const char *text)
{
    std::string out;
    for (const char *p = text; *p != 0;) {
        // Leading and repeated blanks are skipped here, so the token found below starts at p and
        // ends before q.
        while (*p == ' ')
            p++;
        const char *q = p;
        while (*q != 0 && *q != ' ')
            q++;
        // Reached when the text ends in blanks: no token is left, and std::stoul would throw on
        // the empty string.
        if (q == p)
            break;
        const unsigned v = (unsigned)std::stoul(std::string(p, q), nullptr, 16);
        // The number of digits, not the language, decides the width of a token: "3042" adds one
        // unit of two bytes, "82" adds a single byte. A UTF-16 case therefore has to write four
        // digits for each unit, as in "0041".
        if (q - p == 4)
            PutUnit(lang, v, out);
        else
            out += (char)v;
        p = q;
    }
    return out;
}

// The count constructor is needed because a literal would stop at its first NUL. The result holds
// one zero byte, or two for UTF-16, and has to be appended to T's output, which carries no
// terminator of its own.
std::string Term(ecilang_t lang) { return std::string((size_t)UnitSize(lang), '\0'); }

// Comparing these texts instead of the raw strings makes a failed expectation print readable
// bytes, including any NUL inside the data.
std::string Hex(const std::string &s)
{
    std::string out;
    char b[4];
    // The loop variable is unsigned so that 0x82 prints as "82". A signed char would be extended
    // to int and come out as FFFFFF82.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// A copy of some bytes that ends exactly where an inaccessible page begins,
// or, with Before, that begins exactly where one ends.
class Guarded {
public:
    // Names the side of the text on which the unreadable page lies: After catches reads past the
    // end, Before catches reads ahead of the start. One object guards one side; overruns on the
    // other side land in ordinary mapped memory.
    enum Side { After, Before };

    // The bytes are taken as they are, so the caller appends Term(lang) when the operation under
    // test needs a terminator. With After, that terminator is the last readable data before the
    // protected page.
    explicit Guarded(const std::string &bytes, Side side = After)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // Rounds the size up to whole pages, because protection works on pages. With a page of
        // 4096, 5 bytes give 4096 and 4097 bytes give 8192.
        size_t room = (bytes.size() + page - 1) / page * page;
        // Empty input would round to zero pages and leave no readable memory at all, so it still
        // gets one.
        if (room == 0)
            room = page;
        // One page more than the data needs; it becomes the inaccessible one, last for After and
        // first for Before.
        len_ = room + page;
        base_ = (char *)mmap(nullptr, len_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        if (side == After) {
            EXPECT_EQ(0, mprotect(base_ + room, page, PROT_NONE));
            // Pushes the text against the guard page: 5 bytes in a 4096 byte room start at offset
            // 4091 and end at 4095, so reading one byte more faults. An even byte count also
            // leaves the start at an even address, which suits UTF-16 units.
            start_ = base_ + room - bytes.size();
        } else {
            EXPECT_EQ(0, mprotect(base_, page, PROT_NONE));
            // Here the protected page comes first and the text starts on the page boundary behind
            // it, so reading even one byte before p() faults.
            start_ = base_ + page;
        }
        memcpy(start_, bytes.data(), bytes.size());
    }
    // Unmaps data and guard page together. Pointers obtained from p() must not be used after this.
    ~Guarded() { munmap(base_, len_); }
    // The object owns its mapping, and a copy would unmap the same range a second time.
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    // Hands out a writable pointer even from a const object, since the in-place conversion test
    // writes through it.
    char *p() const { return start_; }

private:
    // Start of the whole mapping, kept apart from start_ because munmap needs the mapped address
    // and not the address of the text.
    char *base_ = nullptr;
    char *start_ = nullptr;
    size_t len_ = 0;
};

// ---- Registry ---------------------------------------------------------------

TEST(CodeRegistry, NamesAndTablesAreIndexedByLanguageCode)
{
    // The order is the contract: position i must belong to language code i, because callers index
    // both global arrays directly with the code.
    const char *names[] = {"SJIS", "EUC", "UTF-8", "UTF-16LE", "UTF-16BE"};
    const ecicodefn_t *tables[] = {&eci_g_sjis_code_fn, &eci_g_euc_code_fn,
                                   &eci_g_utf8_code_fn, &eci_g_utf16le_code_fn,
                                   &eci_g_utf16be_code_fn};
    for (int i = 0; i < ECILANG_COUNT; i++) {
        EXPECT_STREQ(names[i], eci_g_lang_name[i]);
        EXPECT_EQ(tables[i], eci_g_code_fn[i]);
        EXPECT_STREQ(names[i], eci_g_code_fn[i]->name);
    }
    // Both arrays carry one extra null entry behind the last language, so a loop may also stop at
    // null instead of counting to ECILANG_COUNT.
    EXPECT_EQ(nullptr, eci_g_lang_name[ECILANG_COUNT]);
    EXPECT_EQ(nullptr, eci_g_code_fn[ECILANG_COUNT]);
}

// ---- Stepping and counting -------------------------------------------------

struct StepCase {
    // A plain int, since it may hold kUtf16 as well as a real language code.
    int lang;
    const char *text;         // without the terminator
    // The offset of the terminator is not listed, so the number of entries is also the expected
    // strlen. "41 82 A0 B6 42" has the starts 0, 1, 3 and 4 and thus four characters.
    std::vector<int> starts;  // character starts, in units
    // False where going back cannot retrace the forward steps. In "82 7F 41" strinc trusts the
    // lead byte and takes two bytes, while strdec does not accept 7F as a second byte.
    bool back;                // strdec retraces the same starts
};

// Malformed texts are included on purpose, because stepping must stay within the text for any
// input. A character that is cut short ends at the terminator: "41 8F A1" has starts 0 and 1,
// although 8F begins a three-byte character.
const StepCase kStepCases[] = {
    {ECILANG_SJIS, "", {}, true},
    {ECILANG_SJIS, "41 82 A0 B6 42", {0, 1, 3, 4}, true},
    {ECILANG_SJIS, "E0 40 FC FC", {0, 2}, true},
    {ECILANG_SJIS, "82 7F 41", {0, 2}, false},    // length from the lead alone
    {ECILANG_SJIS, "41 82", {0, 1}, true},        // lead cut by the terminator
    {ECILANG_EUC, "41 A4 A2 8E B6 8F A1 A1 42", {0, 1, 3, 5, 8}, true},
    {ECILANG_EUC, "8F A1 A1 41", {0, 3}, true},
    {ECILANG_EUC, "41 8F A1", {0, 1}, false},     // three-byte lead cut short
    {ECILANG_EUC, "A4", {0}, true},
    {ECILANG_UTF8, "41 C3 A9 E3 81 82 F0 9F 98 80 42", {0, 1, 3, 6, 10}, true},
    {ECILANG_UTF8, "F8 88 80 80 80 FC 84 80 80 80 80 41", {0, 5, 11}, true},
    {ECILANG_UTF8, "80 41", {0, 1}, false},       // stray continuation byte
    {ECILANG_UTF8, "41 E3 81", {0, 1}, true},     // lead cut by the terminator
    {ECILANG_UTF8, "FE 41", {0}, false},
    {kUtf16, "", {}, true},
    {kUtf16, "0041 3042 D83D DE00 0042", {0, 1, 2, 4}, true},
    {kUtf16, "D83D DE00 0041", {0, 2}, true},
    {kUtf16, "0100 4100 0041", {0, 1, 2}, true},  // units with a zero byte
    {kUtf16, "DE00 D83D 0041", {0, 1, 2}, true},  // no pair in reverse order
    {kUtf16, "0041 D83D", {0, 1}, true},          // high surrogate at the end
};

// Walks each text forward, compares the lengths with the starts collected on the way, then walks
// back from the terminator where the case allows it.
TEST(CodeStep, StrincStrlenAndStrdecFollowCharacterBoundaries)
{
    for (const StepCase &c : kStepCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.text);
            const ecicodefn_t &fn = Fn(lang);
            const int us = UnitSize(lang);
            const std::string text = T(lang, c.text);
            Guarded g(text + Term(lang));
            const char *s = g.p();

            std::vector<int> seen;
            const char *p = s;
            // The bound is the byte length of the text and not a zero byte, since UTF-16 units
            // such as 0100 contain one. A null from strinc also ends the loop and then fails the
            // check of the end position.
            for (; p != nullptr && (size_t)(p - s) < text.size(); p = fn.strinc(p))
                seen.push_back((int)(p - s) / us);
            // Stops the test at a wrong forward walk, because the later checks rely on the same
            // boundaries.
            ASSERT_EQ(c.starts, seen);
            ASSERT_EQ(s + text.size(), p) << "the last step must land on the terminator";
            // At the terminator strinc answers null and does not move on, which is what lets
            // callers loop until null.
            EXPECT_EQ(nullptr, fn.strinc(p));
            if (lang == ECILANG_UTF8) {
                // The directly callable UTF-8 step must agree with the entry in the table, also
                // for the empty text, where both give null.
                EXPECT_EQ(fn.strinc(s), eci_utf8_strinc(s));
            }

            EXPECT_EQ((int32_t)c.starts.size(), fn.strlen(s));
            EXPECT_EQ((int32_t)text.size(), fn.strblen(s, 0));
            // With the second argument 1 the terminator is counted too, and that is two bytes for
            // UTF-16: one unit of text gives 2 without it and 4 with it.
            EXPECT_EQ((int32_t)text.size() + us, fn.strblen(s, 1));

            if (c.back) {
                const char *q = s + text.size();
                // The index is tested before it is decremented, so the unsigned counter does not
                // wrap and an empty text makes no backward step.
                for (size_t i = c.starts.size(); i-- > 0;) {
                    q = fn.strdec(s, q);
                    EXPECT_EQ(c.starts[i], (int)(q - s) / us);
                }
            }
        }
    }
}

// Null and the empty string are treated alike: stepping gives null and the length is 0. The
// guarded terminator also proves that looking at an empty string reads one unit and no more.
TEST(CodeStep, NullPositionsAndEmptyStrings)
{
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        SCOPED_TRACE(eci_g_lang_name[lang]);
        EXPECT_EQ(nullptr, Fn(lang).strinc(nullptr));
        EXPECT_EQ(0, Fn(lang).strlen(nullptr));
        Guarded g(Term(lang));
        EXPECT_EQ(nullptr, Fn(lang).strinc(g.p()));
        EXPECT_EQ(0, Fn(lang).strlen(g.p()));
    }
    EXPECT_EQ(nullptr, eci_utf8_strinc(nullptr));
}

struct DecCase {
    int lang;
    const char *text;
    // Position to step back from. It lies behind the last character looked at and may be the
    // position of the terminator.
    int from;      // units
    int expected;  // units
};

// The expected start is the nearest one that forms a valid character ending at from. In "41 8F A1
// A1" from 4 gives 1, as the three bytes belong together. In the long run of 80 bytes, 8 goes to 7
// and then back five more to 2, where the search gives up.
const DecCase kDecCases[] = {
    {ECILANG_EUC, "41 8F A1 A1", 4, 1},
    {ECILANG_EUC, "A4 A2 A4 A2", 4, 2},
    {ECILANG_EUC, "41 8E B1", 3, 1},
    {ECILANG_EUC, "41 A0 A1", 3, 2},     // A0 is no lead byte
    {ECILANG_SJIS, "41 82 7F", 3, 2},    // 7F is no second byte
    {ECILANG_SJIS, "82 A0 82 A0", 4, 2},
    {ECILANG_SJIS, "41 B1 DE", 3, 2},    // B1 is no lead byte
    {ECILANG_UTF8, "41 E3 81 82", 4, 1},
    {ECILANG_UTF8, "41 80 80 80 80 80 80 80", 8, 2},  // at most five back
    {kUtf16, "0041 D83D DE00", 3, 1},
    {kUtf16, "0041 DE00 DE00", 3, 2},
};

// Runs strdec over each case, the text guarded on the given side.
void CheckDec(const DecCase &c, Guarded::Side side)
{
    for (ecilang_t lang : Langs(c.lang)) {
        SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.text);
        const int us = UnitSize(lang);
        Guarded g(T(lang, c.text) + Term(lang), side);
        // Both the start and the position are passed, as the start is the limit for looking back.
        // The unit offset is scaled to bytes here.
        const char *q = Fn(lang).strdec(g.p(), g.p() + c.from * us);
        EXPECT_EQ(c.expected, (int)(q - g.p()) / us);
    }
}

// These texts have enough characters before the position, so the guard stands behind the
// terminator and catches a backward step that peeks forward.
TEST(CodeStep, StrdecLooksBackOverOneCharacter)
{
    for (const DecCase &c : kDecCases)
        CheckDec(c, Guarded::After);
}

// Texts whose first character looks like the tail of a longer one: the step
// back from the second character must stop at the start of the text, and
// the text begins right after an unreadable page, so a look further back
// crashes the test.
const DecCase kDecAtStartCases[] = {
    {ECILANG_SJIS, "41 42", 1, 0},
    {ECILANG_SJIS, "82 A0 41", 2, 0},
    {ECILANG_EUC, "A4 A2 78", 2, 0},
    {ECILANG_EUC, "A1 41", 1, 0},
    {ECILANG_UTF8, "80 41", 1, 0},
    {ECILANG_UTF8, "80 80 80 41", 3, 0},
    {kUtf16, "DC00 0041", 1, 0},
};

TEST(CodeStep, StrdecNeverStepsBeforeTheStartOfTheText)
{
    // The same check as above with the guard moved to the front. For "80 80 80 41" from 3, the
    // step must give 0 although continuation bytes would invite a longer search.
    for (const DecCase &c : kDecAtStartCases)
        CheckDec(c, Guarded::Before);
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        SCOPED_TRACE(eci_g_lang_name[lang]);
        Guarded g(T(lang, "41") + Term(lang), Guarded::Before);
        // Nothing precedes the start, so the answer is null and not the start itself. A loop that
        // goes back until null therefore ends after the first character.
        EXPECT_EQ(nullptr, Fn(lang).strdec(g.p(), g.p()));
        EXPECT_EQ(nullptr, Fn(lang).strdec(g.p(), nullptr));
        EXPECT_EQ(nullptr, Fn(lang).strdec(nullptr, g.p()));
    }
}

// ---- Well-formedness -------------------------------------------------------

struct ChkCase {
    int lang;
    const char *text;
    // Compared exactly, so strchk has to return 1 for well-formed text and 0 otherwise. Empty text
    // counts as well-formed.
    int expected;
};

// For UTF-8 the rows pin a check of structure only: the lead byte must be followed by its full
// number of continuation bytes. Surrogate code points, overlong forms and the five and six byte
// forms therefore pass, while the bytes FE and FF are refused as leads. In UTF-16, surrogates in
// reverse order pass too.
const ChkCase kChkCases[] = {
    {ECILANG_SJIS, "", 1},
    {ECILANG_SJIS, "41 B1 DF A1 82 A0 E0 40 FC FC 7F", 1},
    {ECILANG_SJIS, "80", 0},
    {ECILANG_SJIS, "A0", 0},
    {ECILANG_SJIS, "FD", 0},
    {ECILANG_SJIS, "82 7F", 0},
    {ECILANG_SJIS, "82 3F", 0},
    {ECILANG_SJIS, "82 FD", 0},
    {ECILANG_SJIS, "41 82", 0},
    {ECILANG_EUC, "41 A4 A2 8E B1 8F A1 A1 FE FE", 1},
    {ECILANG_EUC, "80", 0},
    {ECILANG_EUC, "FF", 0},
    {ECILANG_EUC, "A0 A1", 0},
    {ECILANG_EUC, "A4 41", 0},
    {ECILANG_EUC, "8F A1 41", 0},
    {ECILANG_EUC, "8F A1", 0},
    {ECILANG_EUC, "A4", 0},
    {ECILANG_UTF8, "41 C3 A9 E3 81 82 F0 9F 98 80", 1},
    {ECILANG_UTF8, "ED A0 80", 1},            // surrogate code point
    {ECILANG_UTF8, "C0 80", 1},               // overlong form
    {ECILANG_UTF8, "F8 88 80 80 80", 1},
    {ECILANG_UTF8, "FD BF BF BF BF BF", 1},
    {ECILANG_UTF8, "C3", 0},
    {ECILANG_UTF8, "80", 0},
    {ECILANG_UTF8, "FE", 0},
    {ECILANG_UTF8, "FF 80 80 80 80 80", 0},
    {ECILANG_UTF8, "E3 81 41", 0},
    {ECILANG_UTF8, "F0 9F 98", 0},
    {kUtf16, "DE00 D83D 0041", 1},
};

// The guard matters most for texts that are cut short, such as "F0 9F 98": the check must see the
// terminator in place of the fourth byte and stop there.
TEST(CodeCheck, StrchkAcceptsOnlyWellFormedText)
{
    for (const ChkCase &c : kChkCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.text);
            Guarded g(T(lang, c.text) + Term(lang));
            EXPECT_EQ(c.expected, Fn(lang).strchk(g.p()));
        }
    }
}

// ---- Character classes -----------------------------------------------------

// One character and every class it belongs to (bit n for class n); the
// harness asks classes 0 to 10 of each.
struct ClassCase {
    int lang;
    const char *text;
    // The complete set of classes, not a selection: a bit left out means that the operation must
    // answer 0 for it.
    unsigned classes;
};

// C(2) | C(3) is 4 + 8 = 12, and shifting 12 right by the class number gives back the expected
// answer in its lowest bit.
constexpr unsigned C(int n) { return 1u << n; }

// Classes overlap and differ between encodings. Half-width katakana is in class 9 alone in SJIS
// but in 2 and 9 elsewhere, and an ASCII letter in UTF-16 is in both 1 and 2. Rows sit on both
// ends of a range and just behind some of them, as 83 96 and 83 97. No row has bit 10, so class 10
// must always answer 0.
const ClassCase kClassCases[] = {
    {ECILANG_SJIS, "", C(0)},
    {ECILANG_SJIS, "41", C(1)},
    {ECILANG_SJIS, "09", C(1)},
    {ECILANG_SJIS, "81 40", C(2) | C(3)},
    {ECILANG_SJIS, "82 60", C(2) | C(4)},
    {ECILANG_SJIS, "82 79", C(2) | C(4)},
    {ECILANG_SJIS, "82 5F", C(2)},
    {ECILANG_SJIS, "82 81", C(2) | C(5)},
    {ECILANG_SJIS, "82 9A", C(2) | C(5)},
    {ECILANG_SJIS, "82 4F", C(2) | C(6)},
    {ECILANG_SJIS, "82 58", C(2) | C(6)},
    {ECILANG_SJIS, "82 9F", C(2) | C(7)},
    {ECILANG_SJIS, "82 F2", C(2) | C(7)},
    {ECILANG_SJIS, "83 40", C(2) | C(8)},
    {ECILANG_SJIS, "83 96", C(2) | C(8)},
    {ECILANG_SJIS, "83 97", C(2)},
    {ECILANG_SJIS, "A1", C(9)},
    {ECILANG_SJIS, "DF", C(9)},
    {ECILANG_SJIS, "A0", 0},
    {ECILANG_SJIS, "82 7F", 0},
    {ECILANG_SJIS, "82", 0},
    {ECILANG_EUC, "41", C(1)},
    {ECILANG_EUC, "A1 A1", C(2) | C(3)},
    {ECILANG_EUC, "A3 C1", C(2) | C(4)},
    {ECILANG_EUC, "A3 DA", C(2) | C(4)},
    {ECILANG_EUC, "A3 E1", C(2) | C(5)},
    {ECILANG_EUC, "A3 FA", C(2) | C(5)},
    {ECILANG_EUC, "A3 B0", C(2) | C(6)},
    {ECILANG_EUC, "A3 B9", C(2) | C(6)},
    {ECILANG_EUC, "A4 A1", C(2) | C(7)},
    {ECILANG_EUC, "A4 F3", C(2) | C(7)},
    {ECILANG_EUC, "A4 F4", C(2)},
    {ECILANG_EUC, "A5 A1", C(2) | C(8)},
    {ECILANG_EUC, "A5 F6", C(2) | C(8)},
    {ECILANG_EUC, "A5 F7", C(2)},
    {ECILANG_EUC, "8E B1", C(2) | C(9)},
    {ECILANG_EUC, "8E DF", C(2) | C(9)},
    {ECILANG_EUC, "8E E0", C(2)},
    {ECILANG_EUC, "8F A1 A1", C(2)},
    {ECILANG_EUC, "8F A1 41", 0},
    {ECILANG_EUC, "A4 41", 0},
    {ECILANG_EUC, "80", 0},
    {ECILANG_EUC, "8E", 0},
    {ECILANG_EUC, "8F A1", 0},
    {ECILANG_UTF8, "41", C(1)},
    {ECILANG_UTF8, "C3 A9", C(2)},
    {ECILANG_UTF8, "E3 80 80", C(2) | C(3)},
    {ECILANG_UTF8, "EF BC A1", C(2) | C(4)},
    {ECILANG_UTF8, "EF BC BA", C(2) | C(4)},
    {ECILANG_UTF8, "EF BD 81", C(2) | C(5)},
    {ECILANG_UTF8, "EF BD 9A", C(2) | C(5)},
    {ECILANG_UTF8, "EF BC 90", C(2) | C(6)},
    {ECILANG_UTF8, "EF BC 99", C(2) | C(6)},
    {ECILANG_UTF8, "E3 81 81", C(2) | C(7)},
    {ECILANG_UTF8, "E3 81 BF", C(2) | C(7)},
    {ECILANG_UTF8, "E3 82 80", C(2) | C(7)},
    {ECILANG_UTF8, "E3 82 96", C(2) | C(7)},
    {ECILANG_UTF8, "E3 82 97", C(2)},
    {ECILANG_UTF8, "E3 82 A1", C(2) | C(8)},
    {ECILANG_UTF8, "E3 83 80", C(2) | C(8)},
    {ECILANG_UTF8, "E3 83 BE", C(2) | C(8)},
    {ECILANG_UTF8, "E3 83 BF", C(2)},
    {ECILANG_UTF8, "EF BD A1", C(2) | C(9)},
    {ECILANG_UTF8, "EF BE 80", C(2) | C(9)},
    {ECILANG_UTF8, "EF BE 9F", C(2) | C(9)},
    {ECILANG_UTF8, "EF BE A0", C(2)},
    {ECILANG_UTF8, "80", 0},
    {ECILANG_UTF8, "E3 80", C(2)},           // cut short: never class 3
    {kUtf16, "", C(0)},
    {kUtf16, "0041", C(1) | C(2)},
    {kUtf16, "0100", C(2)},
    {kUtf16, "3000", C(2) | C(3)},
    {kUtf16, "FF21", C(2) | C(4)},
    {kUtf16, "FF3A", C(2) | C(4)},
    {kUtf16, "FF41", C(2) | C(5)},
    {kUtf16, "FF5A", C(2) | C(5)},
    {kUtf16, "FF10", C(2) | C(6)},
    {kUtf16, "FF19", C(2) | C(6)},
    {kUtf16, "3041", C(2) | C(7)},
    {kUtf16, "3096", C(2) | C(7)},
    {kUtf16, "3097", C(2)},
    {kUtf16, "30A1", C(2) | C(8)},
    {kUtf16, "30FE", C(2) | C(8)},
    {kUtf16, "30FF", C(2)},
    {kUtf16, "FF61", C(2) | C(9)},
    {kUtf16, "FF9F", C(2) | C(9)},
    {kUtf16, "FFA0", C(2)},
    {kUtf16, "D83D DE00", C(2)},
};

TEST(CodeClass, ChrchkAnswersEveryClassOfEachCharacter)
{
    for (const ClassCase &c : kClassCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.text);
            Guarded g(T(lang, c.text) + Term(lang));
            // The expectation is the bit itself, so chrchk has to return exactly 1 for a member;
            // another nonzero value fails.
            for (int cls = 0; cls <= 10; cls++)
                EXPECT_EQ((c.classes >> cls) & 1, (unsigned)Fn(lang).chrchk(g.p(), cls))
                    << "class " << cls;
        }
    }
}

// Null behaves like a position at the terminator: it is in class 0 and in none of the classes 1 to
// 10.
TEST(CodeClass, NullPositionIsOnlyTheEndClass)
{
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        EXPECT_EQ(1, Fn(lang).chrchk(nullptr, 0)) << eci_g_lang_name[lang];
        for (int cls = 1; cls <= 10; cls++)
            EXPECT_EQ(0, Fn(lang).chrchk(nullptr, cls)) << eci_g_lang_name[lang];
    }
}

// ---- Conversion ------------------------------------------------------------

struct CvtCase {
    int lang;
    const char *in;
    // Conversions to apply, combined by OR. Characters that no given flag covers are copied
    // unchanged.
    uint32_t flags;
    const char *out;
};

// Several flags may match one character, and then one wins. For SJIS 82 60, 0x010 alone gives 82
// 81, but 0x012 gives 41, so 0x002 comes before 0x010. Flags for opposite directions do not undo
// each other: 0x600 turns "61 42" into "41 62", each letter being changed once.
const CvtCase kCvtCases[] = {
    // Half-width to full-width, sound marks merged where the marked form
    // exists and kept as their own character elsewhere.
    {ECILANG_SJIS, "B6 DE", 0x020, "83 4B"},
    {ECILANG_SJIS, "CA DF", 0x020, "83 70"},
    {ECILANG_SJIS, "C0 DE", 0x020, "83 5F"},
    {ECILANG_SJIS, "CE DF", 0x020, "83 7C"},
    {ECILANG_SJIS, "B3 DE", 0x020, "83 94"},
    {ECILANG_SJIS, "DE", 0x020, "81 4A"},
    {ECILANG_SJIS, "DF", 0x020, "81 4B"},
    {ECILANG_SJIS, "B1 DE", 0x020, "83 41 81 4A"},
    {ECILANG_SJIS, "B6 DF", 0x020, "83 4A 81 4B"},
    {ECILANG_SJIS, "DE DE", 0x020, "81 4A 81 4A"},
    {ECILANG_SJIS, "B6 DE", 0x000, "B6 DE"},
    {ECILANG_SJIS, "B1 42", 0x020, "83 41 42"},
    // Full-width letters and digits, with the priority of the flags.
    {ECILANG_SJIS, "82 60", 0x012, "41"},
    {ECILANG_SJIS, "82 60", 0x010, "82 81"},
    {ECILANG_SJIS, "82 79", 0x010, "82 9A"},
    {ECILANG_SJIS, "82 81", 0x00C, "61"},
    {ECILANG_SJIS, "82 9A", 0x008, "82 79"},
    {ECILANG_SJIS, "82 4F 82 58", 0x001, "30 39"},
    {ECILANG_SJIS, "82 4F 82 60 82 81", 0x018, "82 4F 82 81 82 60"},
    // Hiragana to katakana around the skipped 7F.
    {ECILANG_SJIS, "82 9F 82 DD 82 DE 82 F1", 0x040, "83 40 83 7E 83 80 83 93"},
    {ECILANG_SJIS, "81 40 09", 0x180, "20 20"},
    {ECILANG_SJIS, "81 40 09", 0x080, "20 09"},
    {ECILANG_SJIS, "61 42", 0x600, "41 62"},
    {ECILANG_SJIS, "61 42", 0x200, "41 42"},
    {ECILANG_SJIS, "61 42", 0x400, "61 62"},
    {ECILANG_SJIS, "82 7F 41", 0x600, "82 7F 61"},  // lead byte alone
    {ECILANG_SJIS, "41 82", 0x7FF, "61 82"},        // lead cut by the terminator
    {ECILANG_EUC, "8E B6 8E DE", 0x020, "A5 AC"},
    {ECILANG_EUC, "8E CA 8E DF", 0x020, "A5 D1"},
    {ECILANG_EUC, "8E C0 8E DE", 0x020, "A5 C0"},
    {ECILANG_EUC, "8E B3 8E DE", 0x020, "A5 F4"},
    {ECILANG_EUC, "8E DE", 0x020, "A1 AB"},
    {ECILANG_EUC, "8E B1 8E DE", 0x020, "A5 A2 A1 AB"},
    {ECILANG_EUC, "8E B6 8E", 0x020, "A5 AB 8E"},
    {ECILANG_EUC, "A3 C1", 0x012, "41"},
    {ECILANG_EUC, "A3 C1", 0x010, "A3 E1"},
    {ECILANG_EUC, "A3 E1", 0x00C, "61"},
    {ECILANG_EUC, "A3 FA", 0x008, "A3 DA"},
    {ECILANG_EUC, "A3 B0 A3 B9", 0x001, "30 39"},
    {ECILANG_EUC, "A4 A1 A4 F3", 0x040, "A5 A1 A5 F3"},
    {ECILANG_EUC, "A1 A1 09", 0x180, "20 20"},
    {ECILANG_EUC, "8F A1 A1 41", 0x3FF, "8F A1 A1 41"},
    {ECILANG_EUC, "8F A3 C1", 0x7FF, "8F A3 C1"},   // not the A3 row
    {ECILANG_EUC, "A4 41", 0x600, "A4 61"},
    {ECILANG_EUC, "41 8F A1", 0x7FF, "61 8F A1"},
    {ECILANG_UTF8, "EF BE 80 EF BE 9E", 0x020, "E3 83 80"},
    {ECILANG_UTF8, "EF BD B6 EF BE 9E", 0x020, "E3 82 AC"},
    {ECILANG_UTF8, "EF BE 8A EF BE 9F", 0x020, "E3 83 91"},
    {ECILANG_UTF8, "EF BE 8E EF BE 9F", 0x020, "E3 83 9D"},
    {ECILANG_UTF8, "EF BD B3 EF BE 9E", 0x020, "E3 83 B4"},
    {ECILANG_UTF8, "EF BE 9E", 0x020, "E3 82 9B"},
    {ECILANG_UTF8, "EF BD B1 EF BE 9E", 0x020, "E3 82 A2 E3 82 9B"},
    {ECILANG_UTF8, "EF BD A1 EF BD A5", 0x020, "E3 80 82 E3 83 BB"},
    {ECILANG_UTF8, "EF BC A1", 0x012, "41"},
    {ECILANG_UTF8, "EF BC A1", 0x010, "EF BD 81"},
    {ECILANG_UTF8, "EF BD 81", 0x008, "EF BC A1"},
    {ECILANG_UTF8, "EF BD 9A", 0x00C, "7A"},
    {ECILANG_UTF8, "EF BC 90 EF BC 99", 0x001, "30 39"},
    {ECILANG_UTF8, "E3 81 81 E3 81 9F E3 81 A0 E3 82 96", 0x040,
     "E3 82 A1 E3 82 BF E3 83 80 E3 83 B6"},
    {ECILANG_UTF8, "E3 80 80 09", 0x180, "20 20"},
    {ECILANG_UTF8, "C3 A9 61", 0x7FF, "C3 A9 41"},
    {ECILANG_UTF8, "E3 41 42", 0x600, "E3 61 62"},  // malformed lead alone
    {ECILANG_UTF8, "41 E3 81", 0x7FF, "61 E3 81"},
    {kUtf16, "FF80 FF9E", 0x020, "30C0"},
    {kUtf16, "FF76 FF9E", 0x020, "30AC"},
    {kUtf16, "FF8A FF9F", 0x020, "30D1"},
    {kUtf16, "FF73 FF9E", 0x020, "30F4"},
    {kUtf16, "FF9E", 0x020, "309B"},
    {kUtf16, "FF71 FF9E", 0x020, "30A2 309B"},
    {kUtf16, "FF61 FF9D", 0x020, "3002 30F3"},
    {kUtf16, "FF21", 0x012, "0041"},
    {kUtf16, "FF21", 0x010, "FF41"},
    {kUtf16, "FF41", 0x008, "FF21"},
    {kUtf16, "FF41", 0x00C, "0061"},
    {kUtf16, "FF10 FF19", 0x001, "0030 0039"},
    {kUtf16, "3041 3096", 0x040, "30A1 30F6"},
    {kUtf16, "3000 0009", 0x180, "0020 0020"},
    {kUtf16, "0061 0042", 0x600, "0041 0062"},
    {kUtf16, "4100 0061", 0x200, "4100 0041"},   // a letter's byte in a unit
    {kUtf16, "D83D DE00 0041", 0x7FF, "D83D DE00 0061"},
    {kUtf16, "0041 D83D", 0x7FF, "0061 D83D"},
};

TEST(CodeConvert, StrcvtConvertsByTheFlagsInPriorityOrder)
{
    for (const CvtCase &c : kCvtCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.in);
            const ecicodefn_t &fn = Fn(lang);
            const std::string in = T(lang, c.in) + Term(lang);
            const std::string want = T(lang, c.out) + Term(lang);
            Guarded g(in);
            // Twice the input is enough for the worst growth, a one-byte SJIS katakana that
            // becomes two bytes. The filler byte makes anything written behind the expected end
            // visible.
            std::string dst(in.size() * 2 + 8, '\xEE');
            EXPECT_EQ(dst.data(), fn.strcvt(g.p(), dst.data(), c.flags));
            // The terminator is part of the comparison, so an output that is right but not ended,
            // or ended with half a UTF-16 unit, fails.
            EXPECT_EQ(Hex(want), Hex(dst.substr(0, want.size())));
            EXPECT_EQ('\xEE', dst[want.size()]) << "wrote past the terminator";

            // The output never outgrows the input outside SJIS, so the
            // conversion may also run in place there.
            if (lang != ECILANG_SJIS) {
                // Needs a fresh copy, since the conversion overwrites its own input. This text too
                // ends at the guard page, so output that grows by a byte would fault.
                Guarded inplace(in);
                fn.strcvt(inplace.p(), inplace.p(), c.flags);
                EXPECT_EQ(Hex(want), Hex(std::string(inplace.p(), want.size())));
            }
        }
    }
}

// Checks the single-character operation below strcvt: it takes the addresses of both positions and
// moves each by what it read or wrote, so the two can advance by different amounts.
TEST(CodeConvert, ChrcvtAdvancesBothPositionsAndStopsAtTheEnd)
{
    struct Step {
        int lang;
        const char *in;
        uint32_t flags;
        // A sound mark is consumed only if it merges. SJIS "B6 DE" consumes 2 and produces 2,
        // while "B1 DE" consumes 1 and leaves the mark for the next call. At the terminator both
        // are 0, so a caller has to test for the end itself or it would loop forever.
        int consumed, produced;  // units
    };
    const Step steps[] = {
        {ECILANG_SJIS, "B6 DE", 0x020, 2, 2},
        {ECILANG_SJIS, "B1 DE", 0x020, 1, 2},
        {ECILANG_SJIS, "82 60", 0x002, 2, 1},
        {ECILANG_EUC, "8E B6 8E DE", 0x020, 4, 2},
        {ECILANG_EUC, "8F A1 A1", 0x7FF, 3, 3},
        {ECILANG_UTF8, "EF BE 80 EF BE 9E", 0x020, 6, 3},
        {ECILANG_UTF8, "F0 9F 98 80", 0x7FF, 4, 4},
        {kUtf16, "FF80 FF9E", 0x020, 2, 1},
        {kUtf16, "D83D DE00", 0x7FF, 2, 2},
        {ECILANG_SJIS, "", 0x7FF, 0, 0},
        {ECILANG_UTF8, "", 0x7FF, 0, 0},
        {kUtf16, "", 0x7FF, 0, 0},
    };
    for (const Step &c : steps) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.in);
            const int us = UnitSize(lang);
            Guarded g(T(lang, c.in) + Term(lang));
            char out[16];
            const char *s = g.p();
            // A separate variable, because chrcvt changes it; out stays as the base from which the
            // produced units are counted.
            char *d = out;
            Fn(lang).chrcvt(&s, &d, c.flags);
            EXPECT_EQ(c.consumed, (int)(s - g.p()) / us);
            EXPECT_EQ(c.produced, (int)(d - out) / us);
        }
    }
}

// Case conversion must touch a-z and A-Z only: every other single byte, and
// every lead byte standing before the terminator, comes out unchanged.
TEST(CodeConvert, CaseFlagsTouchOnlyAsciiLettersInByteEncodings)
{
    for (ecilang_t lang : {ECILANG_SJIS, ECILANG_EUC, ECILANG_UTF8}) {
        // Starts at 1, as a zero byte would be the terminator and leave nothing to convert.
        for (int b = 1; b <= 0xFF; b++) {
            // A lead byte is directly followed by the terminator and then by the guard page, so
            // converting it as a full character would read or copy too much.
            Guarded g(std::string(1, (char)b) + '\0');
            char out[4] = {};
            // Both case flags together swap the case, which exercises both directions in one pass.
            Fn(lang).strcvt(g.p(), out, 0x600);
            int want = b;
            if (b >= 'a' && b <= 'z')
                want = b - 0x20;
            else if (b >= 'A' && b <= 'Z')
                want = b + 0x20;
            EXPECT_EQ(want, (unsigned char)out[0]) << eci_g_lang_name[lang] << " byte " << b;
            EXPECT_EQ(0, out[1]);
        }
    }
}

// ---- Half-width katakana tables --------------------------------------------

// JIS X 0208 row and cell of an SJIS or EUC two-byte character.
void SjisToJis(unsigned s1, unsigned s2, int &row, int &cell)
{
    // Each lead byte covers two rows, and the leads come in two blocks, which need different
    // offsets to join up: 0x9F gives row 61 and 0xE0 gives row 63. For 83 4B this is (0x83 - 0x81)
    // * 2 + 1 = 5.
    row = (int)((s1 < 0xA0 ? s1 - 0x81 : s1 - 0xC1) * 2 + 1);
    // Second bytes from 0x9F on belong to the even row of the pair, whose cells start again at 1:
    // 0x9F - 0x9E = 1.
    if (s2 >= 0x9F) {
        row++;
        cell = (int)s2 - 0x9E;
    } else {
        // 0x7F is not used as a second byte, so the cells above it move down by one: 0x7E is cell
        // 63 and 0x80 is cell 64. For 83 4B the cell is 0x4B - 0x3F = 12.
        cell = (int)s2 - 0x3F - (s2 > 0x7F ? 1 : 0);
    }
}

// Unicode of the JIS characters the half-width tables produce: katakana run
// in the same order in both sets (row 5), the punctuation of row 1 does not.
unsigned JisToUnicode(int row, int cell)
{
    // Row 5, cell 12 gives 0x30A0 + 12 = 0x30AC.
    if (row == 5)
        return 0x30A0 + (unsigned)cell;
    const struct {
        int cell;
        unsigned cp;
    } row1[] = {{2, 0x3001},  {3, 0x3002},  {6, 0x30FB},  {11, 0x309B},
                {12, 0x309C}, {28, 0x30FC}, {54, 0x300C}, {55, 0x300D}};
    if (row == 1)
        for (const auto &r : row1)
            if (r.cell == cell)
                return r.cp;
    // No expected value is 0, so a character outside these two sources shows up as a mismatch
    // instead of passing unnoticed.
    return 0;
}

// Builds character i of the half-width block, for i from 0 to 62, without using the code under
// test. Index 0x3D is the voiced mark and 0x3E the semi-voiced one.
std::string HalfWidth(ecilang_t lang, int i)
{
    const unsigned cp = 0xFF61 + (unsigned)i;
    std::string s;
    switch (lang) {
    case ECILANG_SJIS: s += (char)(0xA1 + i); break;
    case ECILANG_EUC:
        // In EUC half-width katakana takes two bytes: 8E, then the same byte that SJIS uses on its
        // own.
        s += '\x8E';
        s += (char)(0xA1 + i);
        break;
    case ECILANG_UTF8:
        // The ordinary three-byte form of UTF-8. For i = 0 the code point FF61 gives EF BD A1, and
        // for i = 31 FF80 gives EF BE 80, so the block crosses a change of the middle byte.
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
        break;
    default: PutUnit(lang, cp, s); break;
    }
    return s;
}

// Reads converted output back as code points, so that the five tables can
// be held against one expectation.
std::vector<unsigned> Decode(ecilang_t lang, const std::string &s)
{
    // Understands full-width output only: the SJIS and EUC branches take two bytes at a time and
    // the UTF-8 branch three, without looking at the lead. An unconverted or single-byte character
    // would be misread, so feed it nothing but the result of such a conversion.
    std::vector<unsigned> cps;
    const unsigned char *p = (const unsigned char *)s.data();
    const unsigned char *end = p + s.size();
    while (p < end) {
        int row, cell;
        switch (lang) {
        case ECILANG_SJIS:
            SjisToJis(p[0], p[1], row, cell);
            cps.push_back(JisToUnicode(row, cell));
            p += 2;
            break;
        case ECILANG_EUC:
            // EUC stores row and cell with 0xA0 added to both, so A5 AC is row 5, cell 12, the
            // same character as SJIS 83 4B.
            cps.push_back(JisToUnicode(p[0] - 0xA0, p[1] - 0xA0));
            p += 2;
            break;
        case ECILANG_UTF8:
            // Puts the 4 + 6 + 6 payload bits together again: E3 82 AC gives 3 << 12, 2 << 6 and
            // 0x2C, which is 0x30AC.
            cps.push_back((unsigned)(p[0] & 0x0F) << 12 | (unsigned)(p[1] & 0x3F) << 6 |
                          (p[2] & 0x3F));
            p += 3;
            break;
        case ECILANG_UTF16LE:
            cps.push_back(p[0] | (unsigned)p[1] << 8);
            p += 2;
            break;
        default:
            cps.push_back((unsigned)p[0] << 8 | p[1]);
            p += 2;
            break;
        }
    }
    return cps;
}

// Runs the half-width to full-width conversion alone, on guarded input, and returns the converted
// bytes without their terminator.
std::string Convert(ecilang_t lang, const std::string &in)
{
    Guarded g(in + Term(lang));
    std::string out(in.size() * 2 + 8, '\0');
    Fn(lang).strcvt(g.p(), out.data(), 0x020);
    // Cuts off the unused rest of the buffer. The length is taken in the units of the encoding,
    // because a zero byte inside a UTF-16 unit would end a plain strlen too early.
    out.resize((size_t)Fn(lang).strblen(out.data(), 0));
    return out;
}

// Full-width katakana for U+FF66-U+FF9D, in half-width order.
const char16_t kZenKana[] =
    u"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホ"
    u"マミムメモヤユヨラリルレロワン";

// The expectation that the five encodings share, for i from 0 to 62: five punctuation marks, 56
// entries from kZenKana, then the two sound marks.
unsigned ExpectedZen(int i)
{
    static const unsigned head[] = {0x3002, 0x300C, 0x300D, 0x3001, 0x30FB};
    if (i < 5)
        return head[i];
    // The marks have to be handled before the array access. Index 0x3D - 5 = 56 would read the
    // terminator of kZenKana, and the next one would lie outside it.
    if (i == 0x3D)
        return 0x309B;
    if (i == 0x3E)
        return 0x309C;
    // Index 5 is U+FF66, the first entry of kZenKana, and index 0x3C is U+FF9D, its last.
    return kZenKana[i - 5];
}

TEST(CodeHalfWidth, EveryTableMapsTheBlockToItsFullWidthForms)
{
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        for (int i = 0; i < 63; i++) {
            const std::vector<unsigned> got = Decode(lang, Convert(lang, HalfWidth(lang, i)));
            // Comparing whole vectors also checks the count: a converted character must yield
            // exactly one code point, without a stray second one.
            EXPECT_EQ(std::vector<unsigned>{ExpectedZen(i)}, got)
                << eci_g_lang_name[lang] << " U+" << std::hex << 0xFF61 + i;
        }
    }
}

// Voiced forms exist for KA-TO and HA-HO (one code point on) and for U
// (VU); semi-voiced forms for HA-HO (two on). Other bases keep the mark.
TEST(CodeHalfWidth, SoundMarksMergeOnlyIntoBasesThatHaveTheMarkedForm)
{
    const std::u16string voiced = u"カキクケコサシスセソタチツテトハヒフヘホ";
    const std::u16string semi = u"ハヒフヘホ";
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        for (int i = 0; i < 63; i++) {
            for (int mark : {0x3D, 0x3E}) {
                // Runs over all 63 characters and not only katakana, so punctuation and the marks
                // themselves are tried as bases. A mark after a mark has to stay two characters.
                const unsigned base = ExpectedZen(i);
                const std::u16string &set = mark == 0x3D ? voiced : semi;
                std::vector<unsigned> want;
                // U+30AB with the voiced mark gives 30AB + 1 = 30AC, and U+30CF with the
                // semi-voiced mark gives 30CF + 2 = 30D1.
                if (set.find((char16_t)base) != std::u16string::npos)
                    want = {base + (mark == 0x3D ? 1u : 2u)};
                else if (base == 0x30A6 && mark == 0x3D)
                    want = {0x30F4};
                else
                    want = {base, ExpectedZen(mark)};
                const std::string in = HalfWidth(lang, i) + HalfWidth(lang, mark);
                EXPECT_EQ(want, Decode(lang, Convert(lang, in)))
                    << eci_g_lang_name[lang] << " U+" << std::hex << 0xFF61 + i
                    << " U+" << 0xFF61 + mark;
            }
        }
    }
}

// ---- Comparison ------------------------------------------------------------

struct CmpCase {
    int lang;
    const char *a;
    const char *b;
    // Counts characters and not bytes: "82 A0 41" and "82 A0 42" are equal for 1 and differ for 2.
    int n;         // characters for strncmp; -1 for strcmp
    int expected;  // exact for strncmp and UTF-16; the sign elsewhere
};

// The exact values are the difference of the first units that differ, with the terminator counting
// as 0. "82 A0" against "82" gives A0 - 00 = 0xA0. UTF-16 compares whole units in both byte
// orders: 0100 is greater than 00FF by 1, although the first stored bytes in UTF-16LE are 00 and
// FF.
const CmpCase kCmpCases[] = {
    {ECILANG_SJIS, "82 A0 41", "82 A0 42", 1, 0},
    {ECILANG_SJIS, "82 A0 41", "82 A0 42", 2, -1},
    {ECILANG_SJIS, "82 A0", "82 A1", 1, -1},
    {ECILANG_SJIS, "41", "41", 5, 0},
    {ECILANG_SJIS, "", "41", 1, -0x41},
    {ECILANG_SJIS, "B1", "41", 1, 0x70},
    {ECILANG_SJIS, "82 A0", "82", 1, 0xA0},
    {ECILANG_SJIS, "82", "82", 3, 0},
    {ECILANG_SJIS, "41", "42", 0, 0},
    {ECILANG_SJIS, "B1", "41", -1, 1},
    {ECILANG_EUC, "8F A1 A1 41", "8F A1 A1 42", 1, 0},
    {ECILANG_EUC, "8F A1 A1 41", "8F A1 A1 42", 2, -1},
    {ECILANG_EUC, "8F A1 A2", "8F A1 A1", 1, 1},
    {ECILANG_EUC, "8F A1", "8F A1 A1", 1, -0xA1},
    {ECILANG_UTF8, "C3 A9", "E3 81 82", 1, -0x20},
    {ECILANG_UTF8, "41", "", 1, 0x41},
    {ECILANG_UTF8, "", "", 1, 0},
    {ECILANG_UTF8, "E3 81 82 41", "E3 81 82 42", 1, 0},
    {ECILANG_UTF8, "E3 81 82 41", "E3 81 82 42", 2, -1},
    {ECILANG_UTF8, "E3 81", "E3 81 82", 1, -0x82},
    {ECILANG_UTF8, "E3 81 82", "41", -1, 1},
    {kUtf16, "0100", "00FF", 1, 1},
    {kUtf16, "0100", "00FF", -1, 1},
    {kUtf16, "FF21", "0041", -1, 0xFF21 - 0x41},
    {kUtf16, "D83D DE00 0041", "D83D DE00 0042", 1, 0},
    {kUtf16, "D83D DE00 0041", "D83D DE00 0042", 2, -1},
    {kUtf16, "0041", "", 1, 0x41},
    {kUtf16, "", "", 1, 0},
    {kUtf16, "", "", -1, 0},
    {kUtf16, "3042", "3042 0041", 2, -0x41},
    {kUtf16, "3042", "3042 0041", 1, 0},
};

// Reduces a difference to -1, 0 or 1, so that results of unlike size can be compared by direction.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CodeCompare, StrcmpAndStrncmpReturnTheFirstDifference)
{
    for (const CmpCase &c : kCmpCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": [" + c.a + "] [" + c.b +
                         "] n=" + std::to_string(c.n));
            Guarded a(T(lang, c.a) + Term(lang));
            Guarded b(T(lang, c.b) + Term(lang));
            if (c.n >= 0) {
                EXPECT_EQ(c.expected, Fn(lang).strncmp(a.p(), b.p(), c.n));
                // Swapping the arguments must give exactly the negated value, so each row also
                // tests the opposite order.
                EXPECT_EQ(-c.expected, Fn(lang).strncmp(b.p(), a.p(), c.n));
            } else if (IsUtf16(lang)) {
                EXPECT_EQ(c.expected, Fn(lang).strcmp(a.p(), b.p()));
            } else {
                // The C library's strcmp promises only the sign of its result, so the byte
                // encodings are held to no more than that.
                EXPECT_EQ(Sign(c.expected), Sign(Fn(lang).strcmp(a.p(), b.p())));
            }
        }
    }
}

// ---- Copying ---------------------------------------------------------------

struct CopyCase {
    int lang;
    const char *src;
    // Upper limit in characters. Zero and negative values copy nothing but still write the
    // terminator.
    int n;
    const char *out;
};

// A character cut short by the terminator is copied as far as it goes, so "41 82" with n = 5 comes
// out unchanged. A surrogate pair counts as one character: with n = 1 both of its units are
// copied.
const CopyCase kCopyCases[] = {
    {ECILANG_SJIS, "41 82 A0 42", 2, "41 82 A0"},
    {ECILANG_SJIS, "41 82 A0 42", 0, ""},
    {ECILANG_SJIS, "41 82 A0 42", -3, ""},
    {ECILANG_SJIS, "41 82 A0 42", 9, "41 82 A0 42"},
    {ECILANG_SJIS, "41 82", 5, "41 82"},
    {ECILANG_EUC, "8F A1 A1 41", 1, "8F A1 A1"},
    {ECILANG_EUC, "41 8F A1", 5, "41 8F A1"},
    {ECILANG_UTF8, "E3 81 82 41", 1, "E3 81 82"},
    {ECILANG_UTF8, "41 F0 9F 98", 5, "41 F0 9F 98"},
    {kUtf16, "D83D DE00 0041", 1, "D83D DE00"},
    {kUtf16, "0100 4100 0041", 2, "0100 4100"},
};

TEST(CodeCopy, StrncpyCopiesWholeCharactersAndTerminates)
{
    for (const CopyCase &c : kCopyCases) {
        for (ecilang_t lang : Langs(c.lang)) {
            SCOPED_TRACE(std::string(eci_g_lang_name[lang]) + ": " + c.src);
            Guarded g(T(lang, c.src) + Term(lang));
            const std::string want = T(lang, c.out) + Term(lang);
            std::string dst(want.size() + 8, '\xEE');
            EXPECT_EQ(dst.data(), Fn(lang).strncpy(dst.data(), g.p(), c.n));
            EXPECT_EQ(Hex(want), Hex(dst.substr(0, want.size())));
            // The byte behind the terminator must keep the filler. This also rules out padding
            // with zeros up to n, as the C library's strncpy does when the source is shorter.
            EXPECT_EQ('\xEE', dst[want.size()]);
        }
    }
}

TEST(CodeCopy, StrcpyStrcatAndSetnullWorkInUnitsOfTheEncoding)
{
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        SCOPED_TRACE(eci_g_lang_name[lang]);
        const ecicodefn_t &fn = Fn(lang);
        // UTF-16 units with a zero byte must not end the string.
        const char *a = IsUtf16(lang) ? "0100 0041" : "41 82";
        // For the byte encodings the two parts split 82 A0 between them. After strcpy the text
        // ends in a lone lead byte, and strcat must find the terminator right behind it instead of
        // taking it for a second byte.
        const char *b = IsUtf16(lang) ? "4100" : "A0 42";
        const char *ab = IsUtf16(lang) ? "0100 0041 4100" : "41 82 A0 42";
        Guarded ga(T(lang, a) + Term(lang));
        Guarded gb(T(lang, b) + Term(lang));
        std::string dst(32, '\xEE');

        EXPECT_EQ(dst.data(), fn.strcpy(dst.data(), ga.p()));
        EXPECT_EQ(Hex(T(lang, a) + Term(lang)), Hex(dst.substr(0, T(lang, a).size() + Term(lang).size())));
        // Continues on the buffer that strcpy has just filled, so the order of these two calls
        // matters.
        EXPECT_EQ(dst.data(), fn.strcat(dst.data(), gb.p()));
        const std::string want = T(lang, ab) + Term(lang);
        EXPECT_EQ(Hex(want), Hex(dst.substr(0, want.size())));
        EXPECT_EQ('\xEE', dst[want.size()]);

        std::string empty(4, '\xEE');
        EXPECT_EQ(empty.data(), fn.setnull(empty.data()));
        EXPECT_EQ(Hex(Term(lang)), Hex(empty.substr(0, Term(lang).size())));
        // setnull writes one terminator of the encoding's width and no more: one byte, or two for
        // UTF-16.
        EXPECT_EQ('\xEE', empty[Term(lang).size()]);
        EXPECT_EQ(0, fn.strlen(empty.data()));
    }
}

TEST(CodeCopy, StrblenCountsBytesAndTheTerminatorOnRequest)
{
    EXPECT_EQ(3, eci_g_sjis_code_fn.strblen("abc", 0));
    EXPECT_EQ(4, eci_g_utf8_code_fn.strblen("abc", 1));
    for (ecilang_t lang : Langs(kUtf16)) {
        // Three units make 6 bytes, and the terminator adds 2 to give 8. The unit 0100 contains a
        // zero byte that must not end the count.
        const std::string s = T(lang, "0041 0100 3042") + Term(lang);
        EXPECT_EQ(6, Fn(lang).strblen(s.data(), 0));
        EXPECT_EQ(8, Fn(lang).strblen(s.data(), 1));
    }
}

// ---- Next code of a prefix bound -------------------------------------------

TEST(CodeNext, Utf16NextCodeFollowsTheStoredUnitOrder)
{
    // For UTF-16BE the low 16 bits hold the unit with its bytes swapped, so the increment has to
    // act on the swapped value. 0x00FF stands for unit FF00, the next is FF01, and that is written
    // back as 0x01FF. A carry out of the unit goes into the upper bits: 0xFFFF becomes 0x10000.
    // The other encodings simply add 1.
    const struct {
        ecilang_t lang;
        uint32_t code, next;
    } cases[] = {
        {ECILANG_UTF16BE, 0x00FF, 0x01FF},
        {ECILANG_UTF16BE, 0xFFFF, 0x10000},
        {ECILANG_UTF16BE, 0x0041, 0x0141},
        {ECILANG_UTF16BE, 0x1FF00, 0x10001},
        {ECILANG_UTF16BE, 0x1FFFF, 0x20000},
        {ECILANG_UTF8, 0x00FF, 0x0100},
        {ECILANG_UTF16LE, 0xFFFF, 0x10000},
        {ECILANG_SJIS, 0x41, 0x42},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.next, utf16_next_code(c.lang, c.code))
            << eci_g_lang_name[c.lang] << " " << std::hex << c.code;
}

// ---- Per-character cost ----------------------------------------------------

TEST(CodeCost, OperationsNeverAllocate)
{
    // Set up before the loop, so the count checked at the end covers the operations on all
    // encodings.
    MemdrvProbe probe;
    for (int lang = 0; lang < ECILANG_COUNT; lang++) {
        const ecicodefn_t &fn = Fn(lang);
        // The UTF-16 text writes its terminator as a unit of its own, because std::string adds
        // just one zero byte. In the other literal the blank after \xA0 is needed too: without it
        // the letter a would be read as part of the hexadecimal escape.
        const std::string s = IsUtf16(lang) ? T(lang, "FF76 FF9E 3041 FF21 0061 0000")
                                            : std::string("\x82\xA0 aB\t", 6);
        char out[64];
        // Runs first because it fills out, which strncmp reads below before strncpy overwrites it.
        fn.strcvt(s.data(), out, 0x7FF);
        fn.strlen(s.data());
        fn.strncmp(s.data(), out, 4);
        fn.strncpy(out, s.data(), 3);
        fn.strchk(s.data());
        fn.chrchk(s.data(), ECICHR_HIRAGANA);
    }
    EXPECT_EQ(0, probe.calls());
}

}  // namespace
