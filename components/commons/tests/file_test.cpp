// The file and directory wrappers keep the C library's results and errno.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "quorcomp_common.h"

namespace {

// Takes one temporary directory through create, write, rename, read and delete, checking results
// and, for several failures, errno. The steps build on each other: removing the subdirectory has
// to fail while b is inside and succeed once b is unlinked, and the last remove needs the outer
// directory empty.
TEST(Files, WrappersKeepResultsAndErrno) {
    char pattern[] = "/tmp/quorcomp_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string sub = dir + "/d";
    const std::string a = sub + "/a", b = sub + "/b";
    quorcomp::testing::takeLogLines();

    ASSERT_EQ(quorcomp_mkdir(sub.c_str()), 0);
    // The umask may take away group and other permissions, so just the owner's bits are compared.
    EXPECT_EQ(std::filesystem::status(sub).permissions() & std::filesystem::perms::owner_all,
              std::filesystem::perms::owner_all);
    // Cleared so that EEXIST below must come from the second mkdir.
    errno = 0;
    EXPECT_EQ(quorcomp_mkdir(sub.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(quorcomp_mkdir(nullptr), -1);

    FILE* f = quorcomp_sys_fopen(a.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The result counts items, not bytes: three items of two bytes.
    EXPECT_EQ(quorcomp_sys_fwrite("abcdef", 2, 3, f), 3u);
    EXPECT_EQ(quorcomp_sys_fclose(f), 0);
    ASSERT_EQ(quorcomp_sys_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(quorcomp_sys_fopen(a.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    f = quorcomp_sys_fopen(b.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Zeroed, so the six bytes read are followed by a terminator for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(quorcomp_sys_fread(buf, 4, 2, f), 1u);  // one whole item of 4 and a part
    EXPECT_STREQ(buf, "abcdef");
    quorcomp_sys_fclose(f);

    EXPECT_EQ(quorcomp_sys_rmdir(sub.c_str()), -1);  // not empty
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(quorcomp_sys_unlink(b.c_str()), 0);
    EXPECT_EQ(quorcomp_sys_unlink(b.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(quorcomp_sys_rmdir(sub.c_str()), 0);
    EXPECT_EQ(quorcomp_sys_remove(dir.c_str()), 0);
    EXPECT_TRUE(quorcomp::testing::takeLogLines().empty());  // the wrappers never log
}

}  // namespace
