// Whole-file read and write.
#include <gtest/gtest.h>

#include <string>

#include "eci_error.h"
#include "eci_file.h"
#include "eci_mem.h"
#include "memdrv_probe.h"
#include "scratch_dir.h"

namespace {

// Files live in the scratch directory of the fixture, and P turns a bare name into a path there.
class FileTest : public ScratchTest<> {
protected:
    std::string P(const char *name) const { return dir_ / name; }
};

TEST_F(FileTest, ReadWholeFileWithTerminator)
{
    ASSERT_TRUE(dir_.put("ten", "0123456789"));
    char *buf = nullptr;
    ASSERT_EQ(10, eci_file_read(P("ten").c_str(), &buf));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(std::string("0123456789"), std::string(buf, 10));
    // The result counts only the file's bytes; the terminator lies one past them, so the buffer
    // holds at least 11 bytes here.
    EXPECT_EQ('\0', buf[10]);
    // The buffer comes from the memory driver and passes to the caller, who has to release it
    // through the same driver.
    eci_g_memdrv.mem_free(buf);
}

TEST_F(FileTest, ReadEmptyFileGivesNoBuffer)
{
    ASSERT_TRUE(dir_.put("empty"));
    // A start value that is not null proves that the call itself sets the pointer to null; the
    // value is never dereferenced.
    char *buf = reinterpret_cast<char *>(1);
    EXPECT_EQ(0, eci_file_read(P("empty").c_str(), &buf));
    EXPECT_EQ(nullptr, buf);
}

TEST_F(FileTest, ReadFailures)
{
    char *buf = nullptr;
    EXPECT_EQ(-1, eci_file_read(nullptr, &buf));
    EXPECT_EQ(10461, eci_error_code());
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_file_read(P("missing").c_str(), &buf));
    EXPECT_EQ(603, eci_error_code());
    EXPECT_NE(nullptr, strstr(eci_error_msg(), "missing"));

    // The file needs content, because an empty one gets no buffer and the forced allocation
    // failure might never be reached.
    ASSERT_TRUE(dir_.put("data", "abc"));
    eci_error_clear_all();
    MemdrvProbe probe;
    probe.fail_call(1);
    EXPECT_EQ(-1, eci_file_read(P("data").c_str(), &buf));
    EXPECT_EQ(1, eci_error_code());
    EXPECT_EQ(nullptr, buf);
}

TEST_F(FileTest, WriteReplacesContents)
{
    ASSERT_TRUE(dir_.put("out", "a much longer old content"));
    // The new text is shorter than the old on purpose: without truncation the file would read
    // "helloh longer old content".
    EXPECT_EQ(5, eci_write_file(P("out").c_str(), "hello", 5));
    EXPECT_EQ("hello", dir_.get("out"));
}

TEST_F(FileTest, WriteContentsJoinsPieces)
{
    const void *pieces[] = {"ab", "", "cde", "f"};
    // A piece of length zero is allowed among others and adds nothing, so the total is 2 + 0 + 3 +
    // 1 = 6.
    const int64_t lengths[] = {2, 0, 3, 1};
    EXPECT_EQ(6, eci_file_write_contents(P("joined").c_str(), pieces, lengths, 4));
    EXPECT_EQ("abcdef", dir_.get("joined"));
}

TEST_F(FileTest, WriteArgumentErrors)
{
    // The second piece is null. With lengths 2 and 1 that makes it a missing piece; with a length
    // of zero it is not what the row is about, and the negative or zero total is.
    const void *pieces[] = {"ab", nullptr};
    const struct {
        const char *what;
        // Lambdas without captures convert to a plain function pointer, which is why the path and
        // the pieces are handed in as arguments.
        int64_t (*call)(const std::string &, const void *const *);
    } cases[] = {
        {"null path", [](const std::string &, const void *const *) { return eci_write_file(nullptr, "x", 1); }},
        {"zero length", [](const std::string &p, const void *const *) { return eci_write_file(p.c_str(), "x", 0); }},
        {"negative length",
         [](const std::string &p, const void *const *) { return eci_write_file(p.c_str(), "x", -4); }},
        {"null data", [](const std::string &p, const void *const *) { return eci_write_file(p.c_str(), nullptr, 3); }},
        {"missing piece",
         [](const std::string &p, const void *const *pc) {
             const int64_t l[] = {2, 1};
             return eci_file_write_contents(p.c_str(), pc, l, 2);
         }},
        {"negative piece",
         [](const std::string &p, const void *const *pc) {
             const int64_t l[] = {-1, 0};
             return eci_file_write_contents(p.c_str(), pc, l, 2);
         }},
        {"nothing to write",
         [](const std::string &p, const void *const *pc) {
             const int64_t l[] = {0, 0};
             return eci_file_write_contents(p.c_str(), pc, l, 2);
         }},
        {"no pieces", [](const std::string &p, const void *const *pc) {
             const int64_t l[] = {1};
             return eci_file_write_contents(p.c_str(), pc, l, 0);
         }},
    };
    for (const auto &c : cases) {
        eci_error_clear_all();
        EXPECT_EQ(-1, c.call(P("never"), pieces)) << c.what;
        EXPECT_EQ(10461, eci_error_code()) << c.what;
    }
    // No refused call may leave a file behind, so the arguments have to be checked before the file
    // is opened for writing.
    EXPECT_FALSE(dir_.exists("never"));
}

TEST_F(FileTest, WriteSystemFailures)
{
    // The parent directories do not exist, so this fails at the open, whereas the case below opens
    // and fails later.
    EXPECT_EQ(-1, eci_write_file(P("no/such/dir").c_str(), "x", 1));
    EXPECT_EQ(201, eci_error_code());
    // /dev/full takes the buffered bytes and refuses them when they are
    // flushed at close: the write must not be reported as done.
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_write_file("/dev/full", "0123456789", 10));
    EXPECT_EQ(204, eci_error_code());
}

}  // namespace
