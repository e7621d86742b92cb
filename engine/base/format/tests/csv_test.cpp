// CSV reader: cells of quoted and bare values, byte-order marks, comment
// lines, line ends, each format error with its message, argument errors
// and memory failures.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "eci_csv.h"
#include "eci_error.h"
#include "memdrv_probe.h"
#include "scratch_dir.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The newest error's own text, without the record's "Error:[USR-111201] "
// decoration.
std::string LastText()
{
    const std::string msg = eci_error_last_msg();
    // The first "] " closes the record's own prefix. Searching from the front keeps the "[CSV] "
    // that begins the message; searching from the back would cut it off as well.
    const size_t p = msg.find("] ");
    return p == std::string::npos ? msg : msg.substr(p + 2);
}

class CsvTest : public ScratchTest<> {
protected:
    // Each call writes the same t.csv, so a later Put replaces the text that an earlier returned
    // path refers to. A failed write is reported but does not stop the test.
    std::string Put(const std::string &text)
    {
        EXPECT_TRUE(dir_.put("t.csv", text));
        return dir_ / "t.csv";
    }

    // The cells lie row after row in one flat array: with 3 columns, row 1 column 2 is at 1 * 3 +
    // 2 = 5. Only the rows actually read are copied, not the spare cells behind them.
    static Rows Cells(const ecicsv_t *csv)
    {
        Rows rows;
        for (int r = 0; r < csv->rows; r++) {
            std::vector<std::string> row;
            for (int c = 0; c < csv->cols; c++)
                row.emplace_back(csv->cells[r * csv->cols + c]);
            rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(CsvTest, ReadsCells)
{
    struct Case {
        const char *what;
        std::string text;
        int cols;
        char comment;
        Rows rows;
    };
    // The byte-order marks are split from the letters after them because a hexadecimal escape
    // takes in every hex digit that follows, so "\xBFa" would be read as one escape. The zero-byte
    // case passes its length of 6, as a std::string made from the bare literal would stop after
    // "a".
    const Case cases[] = {
        {"plain", "a,b,c\nd,e,f\n", 3, 0, {{"a", "b", "c"}, {"d", "e", "f"}}},
        {"last line without line feed", "a,b\nc,d", 2, 0, {{"a", "b"}, {"c", "d"}}},
        {"CR LF line ends", "a,b\r\nc,d\r\n", 2, 0, {{"a", "b"}, {"c", "d"}}},
        {"blanks around bare cells", " a\t, b c ,\tc \n", 3, 0, {{"a", "b c", "c"}}},
        {"blanks before CR LF", "a,b \r\n", 2, 0, {{"a", "b"}}},
        {"double quotes keep commas", "a, \"b,c\" ,d\n", 3, 0, {{"a", "b,c", "d"}}},
        {"single quotes keep blanks", "' a ','b'\n", 2, 0, {{" a ", "b"}}},
        {"quoted cell spans lines", "\"x\ny\",z\nq,r\n", 2, 0, {{"x\ny", "z"}, {"q", "r"}}},
        {"text after closing quote ignored", "\"a\"xx,b\n", 2, 0, {{"a", "b"}}},
        {"other quote inside a cell", "\"it's\",'say \"hi\"'\n", 2, 0, {{"it's", "say \"hi\""}}},
        {"empty cells", ",,\n", 3, 0, {{"", "", ""}}},
        {"empty line in one column", "a\n\nb\n", 1, 0, {{"a"}, {""}, {"b"}}},
        {"UTF-8 mark", "\xEF\xBB\xBF" "a,b\n", 2, 0, {{"a", "b"}}},
        {"UTF-16LE mark", "\xFF\xFE" "a,b\n", 2, 0, {{"a", "b"}}},
        {"UTF-16BE mark", "\xFE\xFF" "a,b\n", 2, 0, {{"a", "b"}}},
        {"mark only at the start", "a\n\xEF\xBB\xBF" "b\n", 1, 0, {{"a"}, {"\xEF\xBB\xBF" "b"}}},
        {"comment lines skipped", "#h1,h2\na,b\n#x\nc,d\n", 2, '#', {{"a", "b"}, {"c", "d"}}},
        {"comment char 0 reads the line", "#h1,h2\na,b\n", 2, 0, {{"#h1", "h2"}, {"a", "b"}}},
        {"comment only in the first column", " #a,b\n", 2, '#', {{"#a", "b"}}},
        {"zero byte does not end the table", std::string("a\0b\nc\n", 6), 1, 0, {{"a"}, {"c"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ecicsv_t *csv = eci_csv_get(Put(c.text).c_str(), c.cols, c.comment);
        // A null result must end the test here, since the checks below read through csv. This also
        // skips the remaining cases of the table.
        ASSERT_NE(csv, nullptr) << eci_error_last_msg();
        EXPECT_EQ(Cells(csv), c.rows);
        EXPECT_EQ(csv->cols, c.cols);
        eci_csv_free(csv);
    }
}

// One comment line among three tells lines and rows apart: lines counts all 3, rows only the 2
// that hold data. The cell array is sized by lines, with one row more, so there are (3 + 1) * 2 =
// 8 cells; indices 0 to 3 are filled and the loop checks that 4 to 7 are empty strings.
TEST_F(CsvTest, RecordFields)
{
    const std::string path = Put("a,b\n#c\nd,e\n");
    ecicsv_t *csv = eci_csv_get(path.c_str(), 2, '#');
    ASSERT_NE(csv, nullptr);
    EXPECT_STREQ(csv->path, path.c_str());
    EXPECT_EQ(csv->lines, 3);
    EXPECT_EQ(csv->rows, 2);
    EXPECT_EQ(csv->comment, '#');
    // Cells past the rows read are present and empty.
    for (int i = csv->rows * csv->cols; i < (csv->lines + 1) * csv->cols; i++)
        EXPECT_STREQ(csv->cells[i], "");
    eci_csv_free(csv);
}

TEST_F(CsvTest, FormatErrors)
{
    struct Case {
        const char *what;
        std::string text;
        int cols;
        char comment;
        int code;
        const char *detail; // message after the path, %s-free
    };
    // The line number in a message counts data rows, not lines of the file. In the last case the
    // surplus cell stands on the fourth line, but two comment lines come before it, so line:2 is
    // expected.
    const Case cases[] = {
        {"cell missing at the end", "a,b\nc,  ", 2, 0, 111201,
         ".(column data not found. line:2 cols:2)"},
        {"quote not closed", "a,b\nc,\"d\n", 2, 0, 111202,
         ".(column data quote end not found. line:2 cols:2)"},
        {"line too short", "a,b\n", 3, 0, 111203, ".(csv columns too short. line:1)"},
        {"empty line too short", "a,b\n\n", 2, 0, 111203, ".(csv columns too short. line:2)"},
        {"line too long", "a,b,c,d\n", 3, 0, 111204, ".(csv columns too many. line:1)"},
        {"comma after quoted last cell", "a,\"b\" ,c\n", 2, 0, 111204,
         ".(csv columns too many. line:1)"},
        {"row numbers skip comments", "#x\na\n#y\na,b\n", 1, '#', 111204,
         ".(csv columns too many. line:2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without clearing, an error left by the previous case could satisfy the checks when this
        // call records nothing.
        eci_error_clear_all();
        const std::string path = Put(c.text);
        EXPECT_EQ(eci_csv_get(path.c_str(), c.cols, c.comment), nullptr);
        EXPECT_EQ(eci_error_last_code(), c.code);
        EXPECT_EQ(LastText(),
                  "[CSV] Failed to read csv file '" + path + "'" + c.detail);
    }
}

// A file of comments alone and an empty file must end alike: both are errors, not tables of zero
// rows. The expected text has no blank between "file" and the quote, unlike the messages in
// FormatErrors, and the comparison is exact.
TEST_F(CsvTest, NoRows)
{
    for (const char *text : {"#only\n#comments\n", ""}) {
        SCOPED_TRACE(text);
        eci_error_clear_all();
        const std::string path = Put(text);
        EXPECT_EQ(eci_csv_get(path.c_str(), 1, '#'), nullptr);
        EXPECT_EQ(eci_error_last_code(), 111206);
        EXPECT_EQ(LastText(),
                  "[CSV] Failed to read csv file'" + path + "'.(data not found)");
    }
}

// Column counts of 0 and 65 are refused and 64 is accepted, which pins both the error and the
// upper limit.
TEST_F(CsvTest, ArgumentErrors)
{
    const std::string path = Put("a\n");
    struct Case {
        const char *path;
        int cols;
        int code;
        const char *msg;
    };
    const Case cases[] = {
        {nullptr, 1, 11211, "[CSV] Failed to read csv file.(arguments path error)"},
        {"", 1, 11211, "[CSV] Failed to read csv file.(arguments path error)"},
        {path.c_str(), 0, 111207, "[CSV] Failed to read csv file.(invalid col count)"},
        {path.c_str(), 65, 111207, "[CSV] Failed to read csv file.(invalid col count)"},
    };
    for (const Case &c : cases) {
        eci_error_clear_all();
        EXPECT_EQ(eci_csv_get(c.path, c.cols, 0), nullptr);
        EXPECT_EQ(eci_error_last_code(), c.code);
        EXPECT_EQ(LastText(), c.msg);
    }
    // 63 commas separate 64 empty cells, the widest row allowed. This Put overwrites the file that
    // path names, so it has to come after the loop.
    ecicsv_t *csv = eci_csv_get(Put(std::string(63, ',') + "\n").c_str(), 64, 0);
    ASSERT_NE(csv, nullptr);
    eci_csv_free(csv);
}

TEST_F(CsvTest, MissingFile)
{
    EXPECT_EQ(eci_csv_get((dir_ / "none.csv").c_str(), 1, 0), nullptr);
    // Only the presence of some error is checked; its code and text are left open.
    EXPECT_NE(eci_error_code(), 0);
}

// Fails allocation 1, then 2, and so on, until n lies beyond the last one the reader makes and the
// call succeeds. Each earlier round must return null with the memory error, code 1, so every
// allocation has its failure path run once.
TEST_F(CsvTest, MemoryFailureAtEachAllocation)
{
    const std::string path = Put("a,b\nc,d\n");
    int failed = 0;
    for (int n = 1;; n++) {
        eci_error_clear_all();
        // A fresh probe per round, declared inside the loop, is gone before the next n is tried.
        // On the last round it is still in place while eci_csv_free runs.
        MemdrvProbe probe;
        probe.fail_call(n);
        ecicsv_t *csv = eci_csv_get(path.c_str(), 2, 0);
        if (csv != nullptr) {
            eci_csv_free(csv);
            break;
        }
        failed++;
        EXPECT_EQ(eci_error_code(), 1) << "allocation " << n;
        // Bounds the loop: a reader that never succeeded would otherwise keep it running for ever.
        ASSERT_LT(n, 20);
    }
    // Guards against an empty pass: if the probe failed nothing, the first call would succeed and
    // the loop would end without having tested any failure.
    EXPECT_GE(failed, 3); // record, path, file text, cells
}

} // namespace
