// The SQL dialect's scanner and grammar: tokens, the trees of accepted
// statements, refused statements with their codes and messages, literal
// values of SET, nesting limits, and statements too long for any stack.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "eci_exp.h"
#include "eci_sql.h"
#include "error_test_util.h"
#include "scan_test_util.h"
#include "sql_test_util.h"

namespace {

// Tokens of one text, with the texts or numbers they carry.
std::string scan(const char *text)
{
    // Each token is written as a short tag plus its text or number, so one string comparison
    // covers both the order of the tokens and what they carry. The lambda adds no separators; the
    // spaces in the expected strings come from scan_tokens.
    return scan_tokens(text, eci_sql_yylex, [](int t, const ecitokval_t &v, const eciexpr_t &st, std::string &out) {
        switch (t) {
        // Returning false ends the scan, as the next case does after an error. A refused text
        // therefore shows the tokens before the bad byte and then the code, with no END: "a & b"
        // gives "ID:a ERR170004".
        case ECI_SQL_TK_END: out += "END"; return false;
        case ECI_SQL_TK_ERROR: out += "ERR" + std::to_string(st.lex_err); return false;
        // Bare and double-quoted names share this tag and arrive without their quotes. That is how
        // "select" in double quotes can be told from the keyword: the first prints ID:select, the
        // second K:select.
        case ECI_SQL_TK_IDENT: out += "ID:" + std::string(v.text); break;
        case ECI_SQL_TK_STRING: out += "S:" + std::string(v.text); break;
        case ECI_SQL_TK_INT: out += "I:" + std::string(v.text); break;
        case ECI_SQL_TK_REAL: out += "R:" + std::string(v.text); break;
        case ECI_SQL_TK_GVAR: out += "G:" + std::string(v.text); break;
        // Functions, constants, units and pseudo-columns carry a number instead of text. The same
        // numbers return in the parsed trees: avg scans as F4 and its call node prints 40#4, sec
        // scans as U2 and TUMBLING(10, sec) prints 243#260/2.
        case ECI_SQL_TK_FUNC: out += "F" + std::to_string(v.num); break;
        case ECI_SQL_TK_MCONST: out += "M" + std::to_string(v.num); break;
        case ECI_SQL_TK_UNIT: out += "U" + std::to_string(v.num); break;
        case ECI_SQL_TK_PSEUDO: out += "P" + std::to_string(v.num); break;
        case ECI_SQL_TK_TS: out += "_ts"; break;
        case ECI_SQL_TK_LE: out += "<="; break;
        case ECI_SQL_TK_GE: out += ">="; break;
        case ECI_SQL_TK_NE: out += "<>"; break;
        default:
            // Token values below 256 are the character itself, so single-character operators and
            // punctuation need no case of their own. Values from 256 up that no case names are
            // taken to be keywords, whose v.text must be set.
            if (t < 256) out += std::string(1, (char)t);
            else out += "K:" + std::string(v.text); // a keyword: its text as written
            break;
        }
        return true;
    });
}

// Checks the scanner without the grammar, so texts that no statement could hold, such as a lone
// "%" or "!", still have defined tokens here.
TEST(SqlLex, Tokens)
{
    struct Case {
        const char *text, *tokens;
    };
    // Both kinds of quotes take a doubled quote or a backslash escape for a quote inside, and the
    // token holds the decoded bytes. A real number needs its point: 1.e5 is one token, 1e5 is
    // refused with 170006, and .5 splits into a point and the integer 5.
    const Case cases[] = {
        {"", "END"},
        {" \t\r\n\v\f", "END"},
        {"%()*+,-./;=[]^", "% ( ) * + , - . / ; = [ ] ^ END"},
        {"a!=b a<>b a<=b a>=b a<b a>b !x", "ID:a <> ID:b ID:a <> ID:b ID:a <= ID:b ID:a >= ID:b ID:a < ID:b ID:a > ID:b ! ID:x END"},
        {"15 1.5 1.e5 1.0e5 1.5E-3", "I:15 R:1.5 R:1.e5 R:1.0e5 R:1.5E-3 END"},
        {".5", ". I:5 END"},
        // Keywords in any case; their sub-values.
        {"select SELECT Select", "K:select K:SELECT K:Select END"},
        {"_ts _wid _RFLG", "_ts P1 P2 END"},
        {"hour minutes sec msec usec NSEC", "U0 U1 U2 U3 U4 U5 END"},
        {"m_pi M_E m_sqrt1_2 m_2_sqrtpi", "M5 M0 M12 M10 END"},
        // Functions with the SQL key: aggregates too.
        {"abs avg Sum varp", "F0 F4 F29 F34 END"},
        // if and count are keywords of their own.
        {"if count", "K:if K:count END"},
        {"$GVAR1 $pvar0 $gvar", "G:$GVAR1 G:$pvar0 G:$gvar END"},
        {"a$GVAR1", "ID:a G:$GVAR1 END"},
        // Double quotes make a name of any characters, single quotes a text.
        {"\"a b\" 'a b'", "ID:a b S:a b END"},
        {"\"select\" \"it\"\"s\" 'it''s' 'a\\tb'", "ID:select ID:it\"s S:it's S:a\tb END"},
        {"\"\\\\x\\\"\"", "ID:\\x\" END"},
        {"'abc", "S:abc END"},
        {"/* c */ a /* d\n*/ b /**/", "ID:a ID:b END"},
        {"a/b", "ID:a / ID:b END"},
        {"\xC3\xA9t\xC3\xA9 + 1", "ID:\xC3\xA9t\xC3\xA9 + I:1 END"},
        {"'\xF0\x9F\x98\x80'", "S:\xF0\x9F\x98\x80 END"},
        // Scanning errors.
        {"a /* open", "ID:a ERR170001"},
        {"\x01", "ERR170002"},
        {"a\x7F", "ID:a ERR170002"},
        {"a : b", "ID:a ERR170003"},
        {"a | b", "ID:a ERR170003"},
        {"~", "ERR170003"},
        {"#", "ERR170004"},
        {"a & b", "ID:a ERR170004"},
        {"? @ \\ ` { }", "ERR170004"},
        {"\x80", "ERR170005"},
        {"\xC3", "ERR170005"},
        {"'a\xC3'", "ERR170005"},
        {"\"\xE6\xB8", "ERR170005"},
        {"1a", "ERR170006"},
        {"1e5", "ERR170006"},
        {"20240101T", "ERR170006"},
        {"$XVAR1", "ERR170008"},
        {"$", "ERR170008"},
    };
    // The expected side is a plain C string and scan returns a std::string, so this compares
    // contents, not addresses.
    for (const Case &c : cases) EXPECT_EQ(c.tokens, scan(c.text)) << c.text;
}

// The lookup depends on the order of the table, so a keyword added in the wrong place could become
// unreachable without any compile error. The first loop checks the order, the second that the
// search really reaches each row.
TEST(SqlLex, KeywordTableSortedForItsSearch)
{
    // Neighbours must be strictly ascending when case is ignored, which also rules out two rows
    // that differ only in case. Starting at 1 keeps the index i - 1 inside the table.
    for (int i = 1; i < ECI_SQL_KW_ROWS; i++)
        EXPECT_LT(strcasecmp(eci_sql_keywords[i - 1].name, eci_sql_keywords[i].name), 0) << eci_sql_keywords[i].name;
    // The loop runs over the whole array while the search is given ECI_SQL_KW_ROWS. If the
    // constant fell behind the array, the rows past it would not be found and the test would fail.
    // The reference matters too: a copy of the row would have another address than the hit.
    for (const ecikw_t &k : eci_sql_keywords) {
        const ecikw_t *hit = eci_exp_lex_kw(k.name, eci_sql_keywords, ECI_SQL_KW_ROWS);
        ASSERT_NE(nullptr, hit) << k.name;
        EXPECT_EQ(&k, hit);
    }
}

// Compares the whole tree of each accepted text, so a change in precedence, in the order of
// children or in a node's numbers shows up even when the statement still compiles.
TEST(SqlParse, AcceptedStatements)
{
    // A tree prints as the node's op, then # and its index, / and a second number, : and its text,
    // and its children in parentheses. Zero numbers are left out and "-" marks an absent left
    // child before a right one. So a[5] prints 221#6:a, the element number plus one, which keeps
    // a[0] apart from a node with no index.
    struct Case {
        const char *text, *tree;
    };
    // The clauses hang in a chain: the first child of 200 holds the items and the source, the
    // second the first clause present, and each later clause sits to the right of the one before.
    // Different spellings must meet in one tree: LIMIT 20 OFFSET 10 and LIMIT 10, 20 both give
    // 245(100:20(100:10)). BETWEEN becomes two comparisons under an AND, 25 and 24 by default, 23
    // and 22 for EXCLUSIVE bounds.
    const Case cases[] = {
        // Statement forms and sources.
        {"select * from CVDB", "200(240(-, 230))"},
        {"SELECT * FROM cvdb;", "200(240(-, 230))"},
        {";", ""},
        {" ; ", ""},
        {"SELECT FROM cvdb.mem", "200(240(-, 230#1))"},
        {"SELECT a, \"b c\", 'b c' FROM cvdb.file", "200(240(250(220:a, 250(220:b c, 250(102:b c))), 230#2))"},
        {"SeLeCt a FrOm CvDb WhErE a > 1 aNd b < 2",
         "200(240(250(220:a), 230), 241(11(23(220:a, 100:1), 22(220:b, 100:2))))"},
        {"/* lead */ SELECT a\nFROM cvdb /* note */ WHERE a > 1 /**/",
         "200(240(250(220:a), 230), 241(23(220:a, 100:1)))"},
        // Select items.
        {"SELECT a[0], b[5], _ts, _wid, _rflg FROM cvdb",
         "200(240(250(221#1:a, 250(221#6:b, 250(222, 250(222#1, 250(222#2))))), 230))"},
        {"SELECT avg(v), abs, sum, ABS(), pow(a, 2) FROM cvdb",
         "200(240(250(40#4/1:AVG(250(220:v)), 250(40:ABS, 250(40#29:SUM, 250(40:ABS, "
         "250(40#20/2:POW(250(220:a, 250(100:2)))))))), 230))"},
        {"SELECT abs(_ts) FROM cvdb", "200(240(250(40/1:ABS(250(222))), 230))"},
        {"SELECT COUNT(*), count(a), TOP(a), LAST(\"b\") FROM cvdb",
         "200(240(250(226, 250(226:a, 250(223:a, 250(224:b)))), 230))"},
        {"SELECT IF(a > 1 AND b IS NULL, a, -a) FROM cvdb",
         "200(240(250(40#15/3:IF(250(11(23(220:a, 100:1), 26(220:b)), 250(220:a, 250(35(220:a)))))), 230))"},
        {"SELECT 1 + 2 * 3 - -4 % 2, (1 + 2) * 3 FROM cvdb",
         "200(240(250(31(30(100:1, 32(100:2, 100:3)), 34(35(100:4), 100:2)), "
         "250(32(30(100:1, 100:2), 100:3))), 230))"},
        {"SELECT 1.5, 2.5e3, 'x', M_PI, $GVAR1 FROM cvdb",
         "200(240(250(101:1.5, 250(101:2.5e3, 250(102:x, 250(106#5:M_PI, 250(105:$GVAR1))))), 230))"},
        {"SELECT \"count\", \"sum\" FROM cvdb", "200(240(250(220:count, 250(220:sum)), 230))"},
        // Conditions.
        {"SELECT a FROM cvdb WHERE a = 1 OR b <> 2 AND NOT c <= 3",
         "200(240(250(220:a), 230), 241(12(20(220:a, 100:1), 11(21(220:b, 100:2), 10(24(220:c, 100:3))))))"},
        {"SELECT a FROM cvdb WHERE a != 1", "200(240(250(220:a), 230), 241(21(220:a, 100:1)))"},
        {"SELECT a FROM cvdb WHERE NOT a = 1 AND b >= 2",
         "200(240(250(220:a), 230), 241(11(10(20(220:a, 100:1)), 25(220:b, 100:2))))"},
        {"SELECT a FROM cvdb WHERE (a = 1 OR b = 2) AND (c) = 3",
         "200(240(250(220:a), 230), 241(11(12(20(220:a, 100:1), 20(220:b, 100:2)), 20(220:c, 100:3))))"},
        {"SELECT a FROM cvdb WHERE x IS NOT NULL", "200(240(250(220:a), 230), 241(27(220:x)))"},
        {"SELECT a FROM cvdb WHERE s LIKE 'a%' AND s NOT LIKE '_b'",
         "200(240(250(220:a), 230), 241(11(28:a%(220:s), 29:_b(220:s))))"},
        {"SELECT a FROM cvdb WHERE a BETWEEN 1 AND 2 AND b = 3",
         "200(240(250(220:a), 230), 241(11(11(25(220:a, 100:1), 24(220:a, 100:2)), 20(220:b, 100:3))))"},
        {"SELECT a FROM cvdb WHERE a NOT BETWEEN 1 EXCLUSIVE AND 2 + 1 EXCLUSIVE",
         "200(240(250(220:a), 230), 241(10(11(23(220:a, 100:1), 22(220:a, 30(100:2, 100:1))))))"},
        {"SELECT a FROM cvdb WHERE a BETWEEN 1 INCLUSIVE AND 2 INCLUSIVE OR a IS NULL",
         "200(240(250(220:a), 230), 241(12(11(25(220:a, 100:1), 24(220:a, 100:2)), 26(220:a))))"},
        {"SELECT a FROM cvdb WHERE a IN (1, 'x', _ts)",
         "200(240(250(220:a), 230), 241(50#3(220:a, 250(100:1, 250(102:x, 250(222))))))"},
        {"SELECT a FROM cvdb WHERE a + 1 NOT IN (1)", "200(240(250(220:a), 230), 241(51#1(30(220:a, 100:1), 250(100:1))))"},
        {"SELECT a FROM cvdb WHERE a > ANY (b) OR a <= ALL(c[2])",
         "200(240(250(220:a), 230), 241(12(52#23(220:a, 220:b), 53#24(220:a, 221#3:c))))"},
        {"SELECT a FROM cvdb WHERE a = ARRAY(1, 2)", "200(240(250(220:a), 230), 241(54#20/2(220:a, 250(100:1, 250(100:2)))))"},
        // Time conditions.
        {"SELECT a FROM cvdb WHERE _ts >= NOW - 10 minutes AND value > 0",
         "200(240(250(220:a), 230), 241(11(251#25(233/1:10(232#2)), 23(220:value, 100:0))))"},
        {"SELECT a FROM cvdb WHERE value > 0 AND _ts < 100",
         "200(240(250(220:a), 230), 241(11(23(220:value, 100:0), 251#22(232:100))))"},
        {"SELECT * FROM cvdb WHERE _ts BETWEEN '2024-06-01T00:00:00Z' AND '2024-06-01T01:00:00Z' EXCLUSIVE",
         "200(240(-, 230), 241(11(251#25(232#1:2024-06-01T00:00:00Z), 251#22(232#1:2024-06-01T01:00:00Z))))"},
        {"SELECT * FROM cvdb WHERE _ts BETWEEN 5 EXCLUSIVE AND NOW + 1 hour",
         "200(240(-, 230), 241(11(251#23(232:5), 251#24(233#1:1(232#2)))))"},
        {"SELECT * FROM cvdb WHERE _ts = 5", "200(240(-, 230), 241(251#20(232:5)))"},
        {"SELECT * FROM cvdb WHERE _ts <> 5", "200(240(-, 230), 241(251#21(232:5)))"},
        {"SELECT * FROM cvdb WHERE a > 1 AND _ts > 5 AND b > 2",
         "200(240(-, 230), 241(11(11(23(220:a, 100:1), 251#23(232:5)), 23(220:b, 100:2))))"},
        // GROUP BY, HAVING, ORDER BY, LIMIT.
        {"SELECT AVG(a) FROM cvdb GROUP BY TUMBLING(10, sec) HAVING COUNT(*) > 3",
         "200(240(250(40#4/1:AVG(250(220:a))), 230), 243#260/2(100:10, 244(23(226, 100:3))))"},
        {"SELECT a FROM cvdb GROUP BY VCHG(a)", "200(240(250(220:a), 230), 243#261(220:a))"},
        {"SELECT a FROM cvdb GROUP BY vchg(b[1], 5, msec)", "200(240(250(220:a), 230), 243#261/3(221#2:b(100:5)))"},
        {"SELECT a FROM cvdb ORDER BY _ts DESC", "200(240(250(220:a), 230), 242#1)"},
        {"SELECT a FROM cvdb ORDER BY _ts ASC", "200(240(250(220:a), 230), 242)"},
        {"SELECT a FROM cvdb LIMIT 10", "200(240(250(220:a), 230), 245(100:10))"},
        {"SELECT a FROM cvdb LIMIT 20 OFFSET 10", "200(240(250(220:a), 230), 245(100:20(100:10)))"},
        {"SELECT a FROM cvdb LIMIT 10, 20", "200(240(250(220:a), 230), 245(100:20(100:10)))"},
        {"SELECT a FROM cvdb WHERE a > 1 GROUP BY TUMBLING(1, minutes) HAVING COUNT(*) > 3 ORDER BY _ts LIMIT 5;",
         "200(240(250(220:a), 230), 241(23(220:a, 100:1), 243#260/1(100:1, 244(23(226, 100:3), 242(-, 245(100:5))))))"},
        {"SELECT a FROM cvdb WHERE a > 1 ORDER BY _ts LIMIT 5",
         "200(240(250(220:a), 230), 241(23(220:a, 100:1), 242(-, 245(100:5))))"},
        // ALIAS, UNALIAS, SET, SHOW.
        {"ALIAS \"c1\" AS \"x\" INTO cvdb", "210#1(220:c1, 220:x)"},
        {"alias c1 x cvdb", "210#1(220:c1, 220:x)"},
        {"ALIAS c1 AS x;", "210(220:c1, 220:x)"},
        {"ALIAS a[1] AS b", "210(221#2:a, 220:b)"},
        {"UNALIAS x FROM cvdb", "211#1(220:x)"},
        {"unalias \"x\";", "211(220:x)"},
        {"SET $GVAR1 TO 5", "212(105:$GVAR1, 100:5)"},
        {"SET $gvar1 5", "212(105:$gvar1, 100:5)"},
        {"SET $GVAR1 TO -2.5", "212(105:$GVAR1, 101:-2.5)"},
        {"SET $PVAR0 TO 'on'", "212(105:$PVAR0, 102:on)"},
        {"SHOW ALIAS", "213"},
        {"show alias order by alias_name desc;", "213(242#1:alias_name)"},
        {"SHOW ALIAS ORDER BY column_name", "213(242:column_name)"},
    };
    // A lone ";" is an accepted statement with an empty tree, unlike a text of blanks, which
    // RefusedStatements expects to fail with 171001.
    for (const Case &c : cases) {
        Statement s(c.text);
        // This must stop the test, since the next line walks the tree. It also means the rows
        // after a failing one are not checked in that run.
        ASSERT_NE(nullptr, s.e) << c.text << ": " << last_code();
        EXPECT_EQ(c.tree, statement_tree(s.e)) << c.text;
    }
}

// Checks code and message together, because a caller sees both. Three groups are told apart:
// scanning errors keep their own 170xxx code, a time condition under OR has 172040, and all else
// the grammar refuses is 171001 with a byte position.
TEST(SqlParse, RefusedStatements)
{
    // The shared start of the syntax messages; each row adds its count of bytes read. The count
    // includes the token that could not be taken: in "SELECT a b FROM cvdb" the parser stops at b,
    // the tenth byte.
    const std::string syntax = "Failed to parse SQL. (SQL syntax error : Around ";
    struct Case {
        const char *text;
        int code;
        std::string msg;
    };
    // Messages are compared whole, so even the spacing counts: some codes write "SQL.(" and others
    // "SQL. (". In the 172040 rows AND binds tighter than OR, so _ts > 1 AND a > 1 OR b > 2 puts
    // the time condition inside one side of the OR. Two time conditions joined by AND are an
    // ordinary syntax error instead.
    const Case cases[] = {
        // Scanning errors, recorded in place of the syntax error.
        {"SELECT a FROM cvdb /* note", 170001, "Failed to parse SQL.(Can't find end of comment.)"},
        {"SELECT \x01 FROM cvdb", 170002, "Failed to parse SQL.(Ignore char '\x01')"},
        {"SELECT a FROM cvdb WHERE a > 1 | 2", 170003, "Failed to parse SQL.(Undefined compararison operator char '|')"},
        {"SELECT a FROM cvdb WHERE a := 1", 170003, "Failed to parse SQL.(Undefined compararison operator char ':')"},
        {"SELECT a # b FROM cvdb", 170004, "Failed to parse SQL.(Undefined char '#')"},
        {"SELECT \"a\x80\" FROM cvdb", 170005, "Failed to parse SQL.(Unknown char '\x80')"},
        {"SELECT 1a FROM cvdb", 170006, "Failed to parse SQL. (Invalid numeric string char 'a')."},
        {"SET $XVAR1 TO 5", 170008, "Failed to parse SQL. (Invalid global variable name '$XVAR1')."},
        // The time condition under OR.
        {"SELECT a FROM cvdb WHERE value > 0 OR _ts >= NOW", 172040,
         "Timestamp conditions cannot be OR conjunction with other conditions."},
        {"SELECT a FROM cvdb WHERE _ts >= NOW OR value > 0", 172040,
         "Timestamp conditions cannot be OR conjunction with other conditions."},
        {"SELECT a FROM cvdb WHERE _ts > 1 AND a > 1 OR b > 2", 172040,
         "Timestamp conditions cannot be OR conjunction with other conditions."},
        {"SELECT a FROM cvdb WHERE a > 1 OR b > 2 AND _ts > 1", 172040,
         "Timestamp conditions cannot be OR conjunction with other conditions."},
        // Syntax errors, with the bytes read so far.
        {"SELECT a FROM", 171001, syntax + "13 bytes from the SQL beginning)."},
        {"SELECT a b FROM cvdb", 171001, syntax + "10 bytes from the SQL beginning)."},
        {"   ", 171001, syntax + "3 bytes from the SQL beginning)."},
        {";;", 171001, syntax + "2 bytes from the SQL beginning)."},
        {"DELETE FROM cvdb", 171001, syntax + "6 bytes from the SQL beginning)."},
        {"SELECT a FROM cvdb WHERE _ts >= 1 AND _ts < 5", 171001, syntax + "45 bytes from the SQL beginning)."},
    };
    for (const Case &c : cases) {
        Statement s(c.text);
        EXPECT_EQ(nullptr, s.e) << c.text;
        std::string msg = eci_error_last_msg();
        // The recorded message may begin with a prefix that ends in "] ". The text after those two
        // characters is compared, or the whole message when there is no such mark, so the table
        // need not know the prefix.
        size_t at = msg.find("] ");
        EXPECT_EQ(c.msg, at == std::string::npos ? msg : msg.substr(at + 2)) << c.text;
        EXPECT_EQ(c.code, last_code()) << c.text;
    }
}

// Texts the grammar does not take, each a syntax error.
TEST(SqlParse, SyntaxErrors)
{
    // The large numbers are chosen to catch overflow that wraps. 18446744073709551617 is 2^64 + 1
    // and would wrap to 1, -18446744073709551616 would become 0, and 20111111111111111111 would
    // wrap to a positive 64-bit value, so looking for a negative result would miss it. Each must
    // be refused from its digits.
    const char *cases[] = {
        "SELECT a > 1 FROM cvdb",                          // a condition is no value
        "SELECT (a > 1) + 1 FROM cvdb",
        "SELECT a FROM cvdb WHERE a < b < c",              // comparisons do not chain
        "SELECT a FROM cvdb WHERE a = b = c",
        "SELECT a FROM cvdb WHERE a = null",
        "SELECT a FROM cvdb WHERE a",                      // a value is no condition
        "SELECT a FROM cvdb WHERE _wid > 3",               // pseudo-columns are list items only
        "SELECT a FROM cvdb WHERE a IN (_ts + 1)",
        "SELECT _ts + 1 FROM cvdb",
        "SELECT a FROM cvdb WHERE NOT _ts > 3",            // the time condition stands beside AND only
        "SELECT a FROM cvdb WHERE (_ts > 3)",
        "SELECT a FROM cvdb WHERE (_ts > 3) AND a > 1",
        "SELECT a FROM cvdb WHERE IF(_ts > 3, 1, 0) = 1",
        "SELECT a FROM cvdb GROUP BY TUMBLING(1, sec) HAVING _ts > 3",
        "SELECT a FROM cvdb WHERE _ts > 3 + 1",            // an offset needs its unit
        "SELECT a FROM cvdb WHERE _ts > a",
        "SELECT a FROM cvdb WHERE _ts > NOW - 1 hour - 2 sec",
        "SELECT a FROM cvdb WHERE _ts BETWEEN 1 AND 2 AND _ts > 3",
        "SELECT a FROM cvdb HAVING a > 1",                 // HAVING only after GROUP BY
        "SELECT a FROM cvdb GROUP BY TUMBLING(10)",
        "SELECT a FROM cvdb GROUP BY TUMBLING(10, days)",
        "SELECT a FROM cvdb GROUP BY VCHG(a, 5)",
        "SELECT a FROM cvdb GROUP BY a",
        "SELECT a FROM cvdb ORDER BY a",
        "SELECT a FROM cvdb LIMIT",
        "SELECT a FROM cvdb LIMIT 1.5",
        "SELECT a FROM cvdb LIMIT 10 OFFSET",
        "SELECT a FROM cvdb LIMIT 5 ORDER BY _ts",         // clauses in their order only
        "SELECT a FROM cvdb WHERE a > 1 WHERE b > 1",
        "SELECT a FROM cvdb WHERE a IN ()",
        "SELECT a FROM cvdb WHERE a IN 1, 2",
        "SELECT a FROM cvdb WHERE a NOT b",
        "SELECT a FROM cvdb WHERE a LIKE b",               // the pattern is a text literal
        "SELECT a FROM cvdb WHERE a BETWEEN 1 OR 2",
        "SELECT a FROM cvdb WHERE a BETWEEN 1 AND 2 = 3",
        "SELECT a FROM cvdb WHERE a = ANY(1)",
        "SELECT a FROM cvdb WHERE ANY(a) = 1",
        "SELECT a FROM cvdb WHERE a + ARRAY(1) = 1",
        "SELECT IF(a, 1, 2) FROM cvdb",                    // IF's first argument is a condition
        "SELECT IF(a > 1, 1) FROM cvdb",
        "SELECT IF(a > 1, 1, 2, 3) FROM cvdb",
        "SELECT IF(a > 1, b > 1, 2) FROM cvdb",
        "SELECT COUNT FROM cvdb",
        "SELECT COUNT(a + 1) FROM cvdb",
        "SELECT TOP(*) FROM cvdb",
        "SELECT 9223372036854775808 FROM cvdb",            // beyond the signed 64-bit range
        "SELECT 99999999999999999999 FROM cvdb",
        "SELECT a FROM cvdb LIMIT 20111111111111111111",
        "SELECT a FROM cvdb GROUP BY TUMBLING(18446744073709551617, sec)",
        "SELECT a[99999999999999999999] FROM cvdb",
        "SELECT a[32767] FROM cvdb",                       // element + 1 beyond the 16-bit index
        "SELECT a[1.5] FROM cvdb",
        "SELECT sec FROM cvdb",                            // keywords need double quotes
        "SELECT ! a FROM cvdb",
        "SELECT a, FROM cvdb",
        "SELECT a FROM cvdb.disk",
        "SELECT a FROM other",
        "SELECT * a FROM cvdb",
        "SELECT a FROM cvdb; SELECT b FROM cvdb",
        "SELECT abs(a FROM cvdb",
        "SELECT abs(a)) FROM cvdb",
        "SELECT (a FROM cvdb",
        "SELECT 1 + FROM cvdb",
        "ALIAS a",
        "ALIAS a AS b INTO",
        "ALIAS 'a' AS b",
        "UNALIAS x FROM",
        "SET $GVAR1 TO a",
        "SET $GVAR1 TO - 'a'",
        "SET GVAR1 TO 1",
        "SET $GVAR1 TO 9223372036854775808",
        "SET $GVAR1 TO -9223372036854775809",
        "SET $GVAR1 TO -18446744073709551616",
        "SHOW",
        "SHOW ALIAS ORDER BY _ts",
    };
    for (const char *text : cases) {
        Statement s(text);
        EXPECT_EQ(nullptr, s.e) << text;
        // The exact code matters: a scanning error would also leave no tree, but with a 170xxx
        // code. "SELECT ! a" shows the difference, since "!" is a valid token and only the grammar
        // turns it down.
        EXPECT_EQ(171001, last_code()) << text;
    }
    // An element number whose index still fits is taken.
    Statement edge("SELECT a[32766] FROM cvdb");
    ASSERT_NE(nullptr, edge.e);
    // 32766 + 1 is 32767, the largest signed 16-bit value; the row with a[32767] above would need
    // 32768.
    EXPECT_EQ("200(240(250(221#32767:a), 230))", statement_tree(edge.e));
}

// These texts are well formed or empty, so the failure comes from outside the grammar and must not
// be reported as 171001 where a precise code is expected. Each code is read directly after its own
// statement, before another one can replace the last error.
TEST(SqlParse, FailuresOfTheCodeGenerator)
{
    // A global variable needs the table; its number must be in range.
    Statement no_table("SET $GVAR1 TO 5", false);
    EXPECT_EQ(nullptr, no_table.e);
    EXPECT_EQ(149023, last_code());
    Statement out_of_range("SET $GVAR99999 TO 5");
    EXPECT_EQ(nullptr, out_of_range.e);
    EXPECT_NE(0, last_code());
    // An empty text is refused before parsing.
    EXPECT_EQ(nullptr, eci_exp_expr_create("", sql_test_gvt(), 1, nullptr));
    // A text of no bytes has its own code, while "   " reaches the parser and ends as a syntax
    // error.
    EXPECT_EQ(149018, last_code());
}

// The trees show only the text of a literal; this test reads the converted value. SET takes the
// sign into the literal, whereas a SELECT item keeps it as an operator node, 35(100:4) for -4.
// That lets -9223372036854775808 through, although its digits without the sign exceed the signed
// range.
TEST(SqlParse, SetLiteralValues)
{
    // The type picks which of i, d and s is compared; the other two are filled with zero or null
    // and ignored.
    struct Case {
        const char *text;
        int type;
        int64_t i;
        double d;
        const char *s;
    };
    const Case cases[] = {
        {"SET $GVAR1 TO 5", ECI_EXP_T_INT, 5, 0, nullptr},
        {"SET $GVAR1 TO -5", ECI_EXP_T_INT, -5, 0, nullptr},
        {"SET $GVAR1 9223372036854775807", ECI_EXP_T_INT, INT64_MAX, 0, nullptr},
        {"SET $GVAR1 -9223372036854775808", ECI_EXP_T_INT, INT64_MIN, 0, nullptr},
        {"SET $GVAR1 TO -2.5", ECI_EXP_T_DOUBLE, 0, -2.5, nullptr},
        {"SET $GVAR1 TO 1.5e2", ECI_EXP_T_DOUBLE, 0, 150.0, nullptr},
        {"SET $PVAR0 TO 'o''n'", ECI_EXP_T_TEXT, 0, 0, "o'n"},
    };
    for (const Case &c : cases) {
        Statement s(c.text);
        ASSERT_NE(nullptr, s.e) << c.text;
        const ecival_t &v = s.e->last->right->var->val;
        EXPECT_EQ(c.type, v.type) << c.text;
        if (c.type == ECI_EXP_T_INT) {
            EXPECT_EQ(c.i, v.w.i) << c.text;
        } else if (c.type == ECI_EXP_T_DOUBLE) {
            // Exact equality is fine here because -2.5 and 150.0 have exact binary
            // representations. A value such as 0.1 would depend on how the conversion rounds.
            EXPECT_EQ(c.d, v.w.d) << c.text;
        } else {
            EXPECT_STREQ(c.s, v.w.s) << c.text;
        }
    }
    // $GVAR1 and $gvar1 are one variable of the table.
    Statement upper("SET $GVAR1 TO 5"), lower("SET $gvar1 5");
    ASSERT_TRUE(upper.e != nullptr && lower.e != nullptr);
    // The pointers are compared, not the values: both spellings must lead to the same variable
    // object, or a value set through one would not be seen through the other. The lookup below
    // takes the name without its dollar sign and must find that object too.
    EXPECT_EQ(upper.e->last->left->var, lower.e->last->left->var);
    EXPECT_EQ(eci_exp_gvar_get_int(sql_test_gvt(), "GVAR1"), upper.e->last->left->var);
}

// Nesting is bounded by the parser's own stack, never by the C stack: a
// deep text is refused as a syntax error with result 2.
TEST(SqlParse, DeepNesting)
{
    // Each opener makes the parser nest in a different way: parentheses, a unary operator,
    // function calls and a condition operator. The limit has to hold for all four.
    for (const char *open : {"(", "-", "abs(", "NOT "}) {
        std::string deep = "SELECT a FROM cvdb WHERE ";
        // NOT applies to a condition, so its comparison stands innermost: NOT NOT ... a > 1. The
        // other three build a value, and the comparison follows after the last closing
        // parenthesis. Otherwise the text would be refused for its form and say nothing about
        // depth.
        bool cond = strcmp(open, "NOT ") == 0;
        // Only the openers that end in a parenthesis need closing. For "-" and "NOT " this is
        // empty and the second loop appends nothing.
        std::string close = strcmp(open, "(") == 0 || strcmp(open, "abs(") == 0 ? ")" : "";
        for (int i = 0; i < 20000; i++) deep += open;
        deep += cond ? "a > 1" : "a";
        for (int i = 0; i < 20000; i++) deep += close;
        if (!cond) deep += " > 1";
        Statement s(deep.c_str());
        EXPECT_EQ(nullptr, s.e) << open;
        EXPECT_EQ(171001, last_code()) << open;
    }
    // Within the limit the same shapes compile.
    std::string ok = "SELECT a FROM cvdb WHERE ";
    // 2000 levels must still compile, so the limit lies somewhere between this and the 20000
    // above. Without this half a parser that refused all nesting would pass.
    for (int i = 0; i < 2000; i++) ok += "(";
    ok += "a";
    for (int i = 0; i < 2000; i++) ok += ")";
    ok += " > 1";
    Statement s(ok.c_str());
    EXPECT_NE(nullptr, s.e);
}

// BETWEEN evaluates its operand twice; nesting it inside its own operand
// doubles that each time, so it may nest only four deep.
TEST(SqlParse, BetweenNestedInItsOperand)
{
    // Runs over both sides of the limit. At depth 4 the innermost a is evaluated 2^4 = 16 times
    // and the text is accepted; depth 5 would make it 32 and is refused.
    for (int depth = 1; depth <= 6; depth++) {
        std::string cond = "a";
        // BETWEEN yields a condition and cannot be an operand itself, so IF turns it back into a
        // value. Depth 2 reads IF(IF(a BETWEEN 1 AND 2, 1, 0) BETWEEN 1 AND 2, 1, 0).
        for (int i = 0; i < depth; i++) cond = "IF(" + cond + " BETWEEN 1 AND 2, 1, 0)";
        Statement s(("SELECT a FROM cvdb WHERE " + cond + " = 1").c_str());
        if (depth <= 4) {
            EXPECT_NE(nullptr, s.e) << depth;
        } else {
            EXPECT_EQ(nullptr, s.e) << depth;
            EXPECT_EQ(171001, last_code()) << depth;
        }
    }
    // Bounds and separate BETWEENs do not count.
    std::string wide = "SELECT a FROM cvdb WHERE a BETWEEN 1 AND 2";
    // The inner BETWEEN sits in a lower bound, which is evaluated once, so nothing doubles. The
    // finished text holds 21 BETWEENs, one at the start and two for each of the ten rounds, and
    // must still compile: a counter that is not restored after each operand would refuse it.
    for (int i = 0; i < 10; i++) wide += " AND a BETWEEN IF(b BETWEEN 1 AND 2, 1, 0) AND 3";
    Statement s(wide.c_str());
    EXPECT_NE(nullptr, s.e);
}

} // namespace
