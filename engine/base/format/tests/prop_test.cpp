// Property files and texts: comments, headers, entries and their value
// forms, "{...}" blocks as child sections, line ends, the errors with their
// messages, the lookups, and memory failures.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>

#include "eci_error.h"
#include "eci_prop.h"
#include "memdrv_probe.h"
#include "scratch_dir.h"

namespace {

// "[name] key=<value> ... {child}" for every top-level section, blank
// separated; children nest in braces.
std::string DumpSection(const eciscprop_t *s)
{
    // Names and values must not be null, as they go straight into strings. The unnamed section has
    // an empty name and prints as "[]".
    std::string out = "[" + std::string(s->name) + "]";
    // Entries print before children wherever they stood in the text, so an entry written after a
    // block still comes ahead of it in the dump.
    for (const ecipropent_t *e = s->first; e != nullptr; e = e->next)
        out += " " + std::string(e->name) + "=<" + e->value + ">";
    // Children of one section are chained through next, like the top-level sections, and the
    // recursion prints blocks at any depth.
    for (const eciscprop_t *c = s->child; c != nullptr; c = c->next)
        out += " {" + DumpSection(c) + "}";
    return out;
}

std::string Dump(const eciprop_t *img)
{
    std::string out;
    // The blank goes in front of each section but the first. An image without sections gives an
    // empty string.
    for (const eciscprop_t *s = img->first; s != nullptr; s = s->next)
        out += (out.empty() ? "" : " ") + DumpSection(s);
    return out;
}

std::string DumpText(const std::string &text)
{
    // A failed parse becomes a text with its code, so a table row that fails shows the reason in
    // the comparison and no null image is dumped.
    eciprop_t *img = eci_prop_create_str(text.c_str());
    if (img == nullptr)
        return "<error " + std::to_string(eci_error_last_code()) + ">";
    std::string out = Dump(img);
    eci_prop_destroy(img);
    return out;
}

std::string LastText()
{
    const std::string msg = eci_error_last_msg();
    // The text up to the first "] " is cut off. Expected messages begin with "[PROP] ", which
    // holds the same two characters, so this relies on another bracketed prefix standing before
    // it.
    const size_t p = msg.find("] ");
    return p == std::string::npos ? msg : msg.substr(p + 2);
}

std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text. Replacing "\n" by "\r\n" puts a new "\n" in,
    // and a search from the same place would find it again without end. In "a\nb" the match is at
    // 1 and the next search starts at 3, on "b". The searched text must not be empty.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

class PropTest : public ::testing::Test {
protected:
    // Stale codes would mislead DumpText and the error checks, which read the last error.
    void SetUp() override { eci_error_clear_all(); }
    void TearDown() override { eci_error_clear_all(); }
};

struct Case {
    const char *what;
    const char *text;
    const char *dump;
};

// Both table tests use these rows, so lines end in "\n" only and LineEnds derives the other forms.
// Inside a block, a comma or a line end separates items: "{ p=1, q=\"a,b\"" and "r=2 }" give p, q
// and r, the quoted comma staying in q. A comment character empties a value only at its start: "z
// = #c" is empty, "u=a#b" keeps all three characters.
const Case kTexts[] = {
    // Entries and values.
    {"bare value ends at a blank", "[a]\nx = 1 2\n", "[a] x=<1>"},
    {"quoted values keep blanks", "[a]\ny = \"1 2\"\nq='a b' rest\n", "[a] y=<1 2> q=<a b>"},
    {"unclosed quote runs to the line end", "[a]\nq='a b\nr=1\n", "[a] q=<a b> r=<1>"},
    {"comment character starts an empty value", "[a]\nz = #c\nw=;x\n", "[a] z=<> w=<>"},
    {"# inside a bare value belongs to it", "[a]\nu=a#b\n", "[a] u=<a#b>"},
    {"empty value", "[a]\ne =\n", "[a] e=<>"},
    {"name trimmed, first = splits", "[a]\n  n m  = a=b\n", "[a] n m=<a=b>"},
    {"duplicates stay", "[a]\nd=1\nd=2\n", "[a] d=<1> d=<2>"},
    // Comments and ignored lines.
    {"comments in the first column", "# c\n: c\n; c\n\n \t \n[s]\nk=v\n", "[s] k=<v>"},
    {"comment character after blanks is text", "[s]\n  # k = v\n", "[s] # k=<v>"},
    {"line without = ignored", "[s]\njunk\nk=v\n", "[s] k=<v>"},
    // Sections.
    {"entries before any header", "k=v\n[a]\nx=1\n", "[] k=<v> [a] x=<1>"},
    {"header name trimmed, rest ignored", "[ a b ] x\nk=v\n", "[a b] k=<v>"},
    {"header without ] ignored", "[a]\n[broken\nk=v\n", "[a] k=<v>"},
    {"empty header names the unnamed section", "[]\nk=v\n", "[] k=<v>"},
    // Blocks.
    {"block over two lines", "[s]\nn = { p=1, q=\"a,b\"\nr=2 }\nafter=1\n",
     "[s] after=<1> {[n] p=<1> q=<a,b> r=<2>}"},
    {"block on one line, rest ignored", "[s]\nn={a=1,b=2} c=3\n", "[s] {[n] a=<1> b=<2>}"},
    {"blocks keep their order", "[s]\nn={a=1}\nm={b=2}\n", "[s] {[n] a=<1>} {[m] b=<2>}"},
    {"block before any section is top level", "n={a=1}\nk=v\n", "[n] a=<1> [] k=<v>"},
    {"block without } ends with the text", "[s]\nn={a=1,\nb=2", "[s] {[n] a=<1> b=<2>}"},
    {"comment characters end a block line", "[s]\nn={a=1 # x=2\n b=3 ; c=4\n: d=5\n}\n",
     "[s] {[n] a=<1> b=<3>}"},
    {"text after a value up to , ignored", "[s]\nn={a=1 junk, b=2}\n", "[s] {[n] a=<1> b=<2>}"},
    {"item without = ignored", "[s]\nn={a, b=2}\n", "[s] {[n] b=<2>}"},
    {"empty values in a block", "[s]\nn={a=,b=}\n", "[s] {[n] a=<> b=<>}"},
    {"quoted value keeps } and blanks", "[s]\nn={a=' x} ' }\n", "[s] {[n] a=< x} >}"},
};

TEST_F(PropTest, Texts)
{
    for (const Case &c : kTexts) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DumpText(c.text), c.dump);
    }
}

// Carriage returns end lines as line feeds do, alone or before a line feed.
TEST_F(PropTest, LineEnds)
{
    for (const Case &c : kTexts) {
        SCOPED_TRACE(c.what);
        // The expected dump is the same as for line feeds, so a carriage return left in a value
        // would show up between the angle brackets.
        EXPECT_EQ(DumpText(Replace(c.text, "\n", "\r\n")), c.dump);
        // No line feed is left in this text. If a lone carriage return did not end a line, the
        // first comment would swallow everything after it.
        EXPECT_EQ(DumpText(Replace(c.text, "\n", "\r")), c.dump);
    }
}

TEST_F(PropTest, Errors)
{
    struct Err {
        const char *what;
        const char *text;
        int code;
        const char *msg;
    };
    // Messages are compared letter by letter, spelling included, so parser and table have to
    // change together. A duplicate is reported as written the second time, '[A]' after "[a]". The
    // bracket errors list the sections from the outside in: "[s][n]" for block n in s, and "[][n]"
    // when no section was open.
    const Err cases[] = {
        {"duplicate section", "[a]\n[A]\n", 111221,
         "[PROP] Failed to read '(string)'. (duplicate seciton name error '[A]')"},
        {"duplicate of the unnamed section", "k=v\n[ ]\n", 111221,
         "[PROP] Failed to read '(string)'. (duplicate seciton name error '[]')"},
        {"duplicate of a top-level block", "n={a=1}\n[N]\n", 111221,
         "[PROP] Failed to read '(string)'. (duplicate seciton name error '[N]')"},
        {"slash in a name", "[a/b]\n", 111222,
         "[PROP] Failed to read '(string)'. (forbidden character error '[a/b]')"},
        {"backslash in a name", "[a\\b]\n", 111222,
         "[PROP] Failed to read '(string)'. (forbidden character error '[a\\b]')"},
        {"header inside a block", "[s]\nn={a=1\n  [t]\n", 111222,
         "[PROP] Failed to read '(string)'.(syntax error:not found end bracket[s][n])"},
        {"brace inside a block", "[s]\nn={a={b=1}}\n", 111222,
         "[PROP] Failed to read '(string)'.(syntax error:not found end bracket[s][n])"},
        {"brace after a value in a block", "n={a=1 {\n", 111222,
         "[PROP] Failed to read '(string)'.(syntax error:not found end bracket[][n])"},
        {"null text", nullptr, 11241, "[PROP] Failed to propertiy string.(arguments path error)"},
        {"empty text", "", 11241, "[PROP] Failed to propertiy string.(arguments path error)"},
    };
    for (const Err &c : cases) {
        SCOPED_TRACE(c.what);
        eci_error_clear_all();
        EXPECT_EQ(eci_prop_create_str(c.text), nullptr);
        EXPECT_EQ(eci_error_last_code(), c.code);
        EXPECT_EQ(LastText(), c.msg);
    }
}

TEST_F(PropTest, Lookups)
{
    // This one text covers the lookup cases: an entry before any header, a name repeated in other
    // case, values that are empty, not numeric or too large, a block, and a section without
    // entries.
    eciprop_t *img = eci_prop_create_str("top=0\n"
                                         "[Server]\n"
                                         "port = 33541\n"
                                         "name = dbsv\n"
                                         "Name = second\n"
                                         "empty =\n"
                                         "bad = x12\n"
                                         "huge = 99999999999\n"
                                         "tls = { cert=/c.pem, key=/k.pem }\n"
                                         "[other]\n");
    ASSERT_NE(img, nullptr);
    // Only an image read from a file has a path.
    EXPECT_EQ(img->path, nullptr);
    EXPECT_EQ(img->reserved, 0);

    // Section and entry names ignore case, and the first of the two entries wins.
    EXPECT_STREQ(eci_prop_search(img, "server", "NAME"), "dbsv");
    EXPECT_STREQ(eci_prop_search(img, "", "top"), "0");
    EXPECT_EQ(eci_prop_search(img, "server", "cert"), nullptr); // children are not searched
    EXPECT_EQ(eci_prop_search(img, "nosuch", "port"), nullptr);
    EXPECT_EQ(eci_prop_search(img, "server", "nosuch"), nullptr);
    EXPECT_EQ(eci_prop_search(img, nullptr, "port"), nullptr);
    EXPECT_EQ(eci_prop_search(img, "server", nullptr), nullptr);
    EXPECT_EQ(eci_prop_search(nullptr, "server", "port"), nullptr);

    // The default stands in for a missing entry only. "x12" and an empty value count as 0, and
    // 99999999999 is held at INT_MAX.
    EXPECT_EQ(eci_prop_search_i(img, "Server", "port", -1), 33541);
    EXPECT_EQ(eci_prop_search_i(img, "Server", "missing", -1), -1);
    EXPECT_EQ(eci_prop_search_i(img, "Server", "bad", -1), 0);
    EXPECT_EQ(eci_prop_search_i(img, "Server", "empty", -1), 0);
    EXPECT_EQ(eci_prop_search_i(img, "Server", "huge", -1), INT_MAX);

    EXPECT_STREQ(eci_prop_search_s(img, "server", "name", "d"), "dbsv");
    // Unlike the integer lookup, the string lookup also returns the default for an empty value.
    EXPECT_STREQ(eci_prop_search_s(img, "server", "empty", "d"), "d");
    EXPECT_STREQ(eci_prop_search_s(img, "server", "missing", "d"), "d");

    eciscprop_t *server = eci_prop_search_sect(img, "SERVER");
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->name, "Server");
    EXPECT_EQ(eci_prop_search_sect(img, "nosuch"), nullptr);
    EXPECT_EQ(eci_prop_search_sect(img, "tls"), nullptr); // a child, not top level
    ASSERT_NE(server->child, nullptr);
    // Values of a block are reached by taking the child from its section and searching that
    // directly.
    EXPECT_STREQ(eci_prop_search_sect_val(server->child, "KEY"), "/k.pem");
    EXPECT_EQ(eci_prop_search_sect_val(server->child, "port"), nullptr);
    EXPECT_EQ(eci_prop_search_sect_val(nullptr, "port"), nullptr);

    // The six are port, name, Name, empty, bad and huge. Duplicates count, but the tls block is a
    // child and does not.
    EXPECT_EQ(eci_prop_get_val_count(img, "server"), 6);
    EXPECT_EQ(eci_prop_get_val_count(img, ""), 1);
    EXPECT_EQ(eci_prop_get_val_count(img, "other"), 0);
    // A missing section gives 0 like an empty one, so the count cannot tell whether a section
    // exists.
    EXPECT_EQ(eci_prop_get_val_count(img, "nosuch"), 0);
    eci_prop_destroy(img);
    eci_prop_destroy(nullptr);
}

TEST_F(PropTest, Files)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // The closing brace stands on a line of its own, so the block has to stay open across a
    // "\r\n".
    ASSERT_TRUE(dir.put("svc.ini", "[server]\r\nport=1\r\nn={a=1\r\n}\r\n"));
    const std::string path = dir / "svc.ini";
    eciprop_t *img = eci_prop_create(path.c_str());
    ASSERT_NE(img, nullptr) << eci_error_last_msg();
    EXPECT_STREQ(img->path, path.c_str());
    EXPECT_EQ(Dump(img), "[server] port=<1> {[n] a=<1>}");
    eci_prop_destroy(img);

    ASSERT_TRUE(dir.put("dup.ini", "[a]\n[a]\n"));
    EXPECT_EQ(eci_prop_create((dir / "dup.ini").c_str()), nullptr);
    EXPECT_EQ(eci_error_last_code(), 111221);
    // The message names the file's path where a parse from memory says "(string)".
    EXPECT_EQ(LastText(), "[PROP] Failed to read '" + (dir / "dup.ini") +
                              "'. (duplicate seciton name error '[a]')");

    ASSERT_TRUE(dir.put("empty.ini", ""));
    // An empty file yields no image, whereas a text of comments alone does.
    EXPECT_EQ(eci_prop_create((dir / "empty.ini").c_str()), nullptr);
    EXPECT_EQ(eci_prop_create((dir / "missing.ini").c_str()), nullptr);

    for (const char *p : {(const char *)nullptr, ""}) {
        eci_error_clear_all();
        EXPECT_EQ(eci_prop_create(p), nullptr);
        EXPECT_EQ(eci_error_last_code(), 11241);
        // The code is the same as for a null or empty text, so only the message tells the two
        // calls apart.
        EXPECT_EQ(LastText(), "[PROP] Failed to read propertiy file.(arguments path error)");
    }
}

// A text of comments alone makes an image without sections.
TEST_F(PropTest, NoSections)
{
    eciprop_t *img = eci_prop_create_str("# nothing\n\n");
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->first, nullptr);
    // The unnamed section exists only if the text gives cause for it, so even this lookup finds
    // nothing.
    EXPECT_EQ(eci_prop_search(img, "", "k"), nullptr);
    eci_prop_destroy(img);
}

// The failing call moves one further each round until a creation succeeds, which means the n-th
// call was never reached. Here rounds 1 to 3 fail and round 4 ends the loop.
TEST_F(PropTest, MemoryFailureAtEachAllocation)
{
    const char *text = "[a]\nk=v\nn={p=1}\n";
    int failed = 0;
    for (int n = 1;; n++) {
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(n);
        eciprop_t *img = eci_prop_create_str(text);
        if (img != nullptr) {
            eci_prop_destroy(img);
            break;
        }
        failed++;
        EXPECT_EQ(eci_error_code(), 1) << "allocation " << n;
        // The loop has no bound of its own; this ends the test if creation keeps failing.
        ASSERT_LT(n, 10);
    }
    // The exact count fixes the number of allocations for this text, so a change in how the parser
    // allocates must be matched here.
    EXPECT_EQ(failed, 3); // record, text, sections and entries
}

} // namespace
