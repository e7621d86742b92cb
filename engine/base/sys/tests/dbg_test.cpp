#include "eci_dbg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

constexpr char kFill = '#';

/* One write into a buffer of `space` bytes followed by guard bytes. */
struct WriteCase {
  int space;
  const char *text;
  bool writes;         /* false: the buffer is left untouched */
  const char *written; /* what precedes the NUL when it writes */
  int advance;         /* returned position minus the start */
};

void check_write(char *(*writer)(char *, int, const char *, ...),
                 const WriteCase &c) {
  SCOPED_TRACE(testing::Message() << "space " << c.space << " text \"" << c.text << "\"");
  char buf[64];
  memset(buf, kFill, sizeof buf);
  char *end = writer(buf, c.space, "%s", c.text);
  EXPECT_EQ(end - buf, c.advance);
  std::string expect;
  if (c.writes) expect = std::string(c.written) + '\0';
  expect.resize(sizeof buf, kFill);
  EXPECT_EQ(std::string(buf, sizeof buf), expect);
}

TEST(DbgPrint, TruncationRules) {
  const WriteCase cases[] = {
      {10, "abc", true, "abc", 3},
      {4, "abc", true, "abc", 3},  /* fits exactly with its NUL */
      {3, "abc", true, "ab", 2},   /* cut to space - 1, ends on the last byte */
      {1, "abc", true, "", 0},     /* only the NUL fits */
      {0, "abc", false, "", 0},
      {-5, "abc", false, "", 0},
      {10, "", false, "", 0},      /* an empty text writes nothing */
  };
  for (const auto &c : cases) check_write(eci_dbg_print, c);
}

TEST(DbgPrintln, TruncationRules) {
  const WriteCase cases[] = {
      {10, "abc", true, "abc\n", 4},
      {5, "ab", true, "ab\n", 3},
      {5, "abc", true, "abc\n", 4},  /* fits exactly */
      {5, "abcd", true, "abcd", 4},   /* line end does not fit: cut without it */
      {5, "abcdef", true, "abcd", 4},
      {2, "", true, "\n", 1},        /* an empty text still ends the line */
      {2, "abc", true, "a", 1},
      {1, "abc", false, "", 0},      /* a space of 1 or less writes nothing */
      {0, "", false, "", 0},
  };
  for (const auto &c : cases) check_write(eci_dbg_println, c);
}

TEST(DbgPrint, NoFormatLeavesThePosition) {
  char buf[8] = "xyz";
  const char *none = nullptr;
  EXPECT_EQ(eci_dbg_print(buf, 8, none), buf);
  EXPECT_EQ(eci_dbg_println(buf, 8, none), buf);
  EXPECT_STREQ(buf, "xyz");
}

TEST(DbgPrint, ChainedCallsStopAtTheEnd) {
  char buf[16];
  memset(buf, kFill, sizeof buf);
  char *end = buf + 12;
  char *p = buf;
  p = eci_dbg_println(p, (int)(end - p), "row %d", 1);
  p = eci_dbg_print(p, (int)(end - p), "[%s]", "ab");
  p = eci_dbg_println(p, (int)(end - p), "%s", "overflow");
  p = eci_dbg_println(p, (int)(end - p), "%s", "more");
  EXPECT_EQ(p, end - 1);
  EXPECT_STREQ(buf, "row 1\n[ab]o");
  EXPECT_EQ(buf[12], kFill);
}

TEST(DbgPrint, TextIsLimitedTo1023Characters) {
  std::string big(2000, 'z');
  std::string buf(4096, kFill);
  char *p = eci_dbg_print(buf.data(), (int)buf.size(), "%s", big.c_str());
  EXPECT_EQ(p - buf.data(), 1023);
  p = eci_dbg_println(buf.data(), (int)buf.size(), "%s", big.c_str());
  EXPECT_EQ(p - buf.data(), 1024);
  EXPECT_EQ(buf[1023], '\n');
}

TEST(DbgPrint, WithoutBufferPrintsToStandardOutput) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(eci_dbg_print(nullptr, 0, "a=%d;", 1), nullptr);
  EXPECT_EQ(eci_dbg_println(nullptr, 0, "b=%s", "two"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a=1;b=two\n");
}

/* The stream is opened once per process, so the lines are written by a
 * child of its own: a test run again in this process would find it open in
 * the directory of the first run. */
TEST(DbgOutfile, AppendsStampedLinesToIo2Log) {
  char tmpl[] = "/tmp/eci_dbg_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(tmpl) != 0) _exit(1);
    dbg_outfile("first");
    if (chdir(cwd) != 0) _exit(1);
    dbg_outfile("second"); /* the file stays open where it was first made */
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(std::string(tmpl) + "/io2.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::regex line("\\[p:" + std::to_string(child) +
                  " s:[0-5][0-9]\\.[0-9]{6}\\] (first|second)\n");
  std::string all = ss.str();
  auto cut = all.find('\n');
  ASSERT_NE(cut, std::string::npos);
  EXPECT_TRUE(std::regex_match(all.substr(0, cut + 1), line)) << all;
  EXPECT_TRUE(std::regex_match(all.substr(cut + 1), line)) << all;
  EXPECT_NE(all.find("] second\n"), std::string::npos);
  std::string rm = std::string("rm -rf ") + tmpl;
  ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
