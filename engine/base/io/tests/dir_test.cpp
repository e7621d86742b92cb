// Directory checks, working and program paths, and directory listings.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "eci_dir.h"
#include "eci_error.h"
#include "memdrv_probe.h"
#include "scratch_dir.h"

namespace {

class DirTest : public ScratchTest<> {};

// A null list gives an empty vector, so a listing without matches can be compared like the others.
std::vector<std::string> Names(const ecidflst_t *l)
{
    std::vector<std::string> v;
    for (; l != nullptr; l = l->next) v.push_back(l->name);
    return v;
}

// This form reads through the pointer at once, so a test must assert that the listing is not null
// before calling it.
std::vector<std::string> Names(const ecidirslst_t *l)
{
    return std::vector<std::string>(l->names, l->names + l->cnt);
}

TEST_F(DirTest, Check)
{
    ASSERT_TRUE(dir_.put("plain"));
    ASSERT_TRUE(dir_.mkdir("sub"));
    // Each row pairs the return value with the recorded code. The regular file is checked with
    // create set, to show that an existing file is refused and not replaced. For a/b the parent is
    // absent, and creation makes just one level.
    const struct {
        const char *what;
        std::string path;
        int create;
        int rc, code;
    } cases[] = {
        {"directory", dir_ / "sub", 0, 0, 0},
        {"regular file", dir_ / "plain", 1, -1, 110402},
        {"missing", dir_ / "none", 0, -1, 110401},
        {"missing, created", dir_ / "made", 1, 0, 0},
        {"parent missing", dir_ / "a/b", 1, -1, 605},
    };
    for (const auto &c : cases) {
        // Errors stay recorded until cleared, so without this a successful row would see the code
        // of the row before.
        eci_error_clear_all();
        EXPECT_EQ(c.rc, eci_dir_check(c.path.c_str(), c.create)) << c.what;
        EXPECT_EQ(c.code, eci_error_code()) << c.what;
    }
    EXPECT_TRUE(dir_.exists("made"));
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_dir_check(nullptr, 1));
    EXPECT_EQ(10471, eci_error_code());
}

// The result has three values: 1 for a path found, 0 for an unset variable or no name, and -1 for
// a path that does not fit. "/opt/home" needs 10 bytes with its terminator, so it fits in 16 and
// not in 5.
TEST_F(DirTest, EnvironmentHome)
{
    char buf[16];
    setenv("ECI_DIR_TEST_HOME", "/opt/home", 1);
    EXPECT_EQ(1, eci_dir_getenv_home(buf, sizeof buf, "ECI_DIR_TEST_HOME"));
    EXPECT_STREQ("/opt/home", buf);
    EXPECT_EQ(-1, eci_dir_getenv_home(buf, 5, "ECI_DIR_TEST_HOME")) << "a cut path names another directory";
    unsetenv("ECI_DIR_TEST_HOME");
    EXPECT_EQ(0, eci_dir_getenv_home(buf, sizeof buf, "ECI_DIR_TEST_HOME"));
    // The buffer must be emptied too, so that a caller who ignores the result does not go on with
    // an older path.
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0, eci_dir_getenv_home(buf, sizeof buf, ""));
    EXPECT_EQ(0, eci_dir_getenv_home(buf, sizeof buf, nullptr));
}

TEST_F(DirTest, WorkingDirectoryAndProgram)
{
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    char old[PATH_MAX];
    ASSERT_EQ(0, eci_dir_pwd(old, sizeof old));
    ASSERT_EQ(0, eci_dir_change(dir_.path().c_str()));
    char now[PATH_MAX], real[PATH_MAX];
    EXPECT_EQ(0, eci_dir_pwd(now, sizeof now));
    // The scratch path may lead through a symbolic link while the system reports the resolved
    // directory, so the comparison uses the resolved form.
    ASSERT_NE(nullptr, realpath(dir_.path().c_str(), real));
    EXPECT_STREQ(real, now);
    char tiny[2];
    EXPECT_EQ(-1, eci_dir_pwd(tiny, sizeof tiny));
    EXPECT_EQ(0, eci_error_code()) << "pwd records no error";
    ASSERT_EQ(0, eci_dir_change(old));

    EXPECT_EQ(-1, eci_dir_change((dir_ / "none").c_str()));
    EXPECT_EQ(606, eci_error_code());

    char self[PATH_MAX], want[PATH_MAX];
    ASSERT_EQ(0, eci_dir_self(self, sizeof self));
    // readlink writes no terminator; one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", want, sizeof want - 1);
    ASSERT_GT(n, 0);
    want[n] = '\0';
    EXPECT_STREQ(want, self);
    // The failed change of directory left 606 recorded, which would hide what the next call
    // records.
    eci_error_clear_all();
    EXPECT_EQ(-1, eci_dir_self(tiny, sizeof tiny)) << "a cut path must not pass as the program";
    EXPECT_EQ(604, eci_error_code());
}

// The example of a log directory: only regular files longer than the
// suffix and ending with it, in any case.
class DflstTest : public DirTest {
protected:
    void SetUp() override
    {
        DirTest::SetUp();
        // Three of these qualify: b.log, a.log and C.LOG. In x.log.bak the suffix is not at the
        // end, .log has nothing before it, notes.txt ends differently, and d.log below is a
        // directory.
        for (const char *f : {"b.log", "a.log", "C.LOG", "x.log.bak", ".log", "notes.txt"}) ASSERT_TRUE(dir_.put(f));
        ASSERT_TRUE(dir_.mkdir("d.log"));
    }
};

TEST_F(DflstTest, Orders)
{
    // Reading order as the system gives it, to check "reverse reading order".
    std::vector<std::string> read;
    // The order of readdir is not specified, so the expected order is taken from the directory
    // itself, which stays unchanged during the test.
    DIR *d = opendir(dir_.path().c_str());
    ASSERT_NE(nullptr, d);
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        std::string n = e->d_name;
        if (n == "a.log" || n == "b.log" || n == "C.LOG") read.push_back(n);
    }
    closedir(d);
    std::reverse(read.begin(), read.end());

    // Sorting goes by byte value, which puts C.LOG before a.log although the suffix match ignores
    // case. An order other than A or D, in either case, gives the reverse of the reading order.
    const struct {
        int order;
        std::vector<std::string> want;
    } cases[] = {
        {'A', {"C.LOG", "a.log", "b.log"}},
        {'a', {"C.LOG", "a.log", "b.log"}},
        {'D', {"b.log", "a.log", "C.LOG"}},
        {'d', {"b.log", "a.log", "C.LOG"}},
        {0, read},
        {'x', read},
    };
    for (const auto &c : cases) {
        ecidflst_t *l = eci_dflst_get(0, dir_.path().c_str(), ".log", c.order);
        EXPECT_EQ(c.want, Names(l)) << "order " << c.order;
        eci_dflst_free(l);
    }
}

// With a suffix of length zero, .log is longer than the suffix and is listed as well, while the
// directory d.log still stays out.
TEST_F(DflstTest, EmptySuffixTakesEveryFile)
{
    ecidflst_t *l = eci_dflst_get(0, dir_.path().c_str(), "", 'A');
    EXPECT_EQ((std::vector<std::string>{".log", "C.LOG", "a.log", "b.log", "notes.txt", "x.log.bak"}), Names(l));
    eci_dflst_free(l);
}

TEST_F(DflstTest, NothingOrFailure)
{
    // Null stands for both no match and failure, so a caller has to look at the error code to tell
    // them apart.
    EXPECT_EQ(nullptr, eci_dflst_get(0, dir_.path().c_str(), ".err", 'A'));
    EXPECT_EQ(0, eci_error_code()) << "no match is not an error";
    EXPECT_EQ(nullptr, eci_dflst_get(0, nullptr, ".log", 'A'));
    EXPECT_EQ(11101, eci_error_code());
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_dflst_get(0, (dir_ / "none").c_str(), ".log", 'A'));
    EXPECT_NE(0, eci_error_code()) << "the I/O layer reports the unreadable directory";

    // Each allocation in turn fails until the listing gets through.
    for (int n = 1; n < 20; ++n) {
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(n);
        ecidflst_t *l = eci_dflst_get(0, dir_.path().c_str(), ".log", 'A');
        if (l != nullptr) {
            EXPECT_EQ(3u, Names(l).size());
            eci_dflst_free(l);
            EXPECT_GT(n, 4) << "path buffer and three nodes with names";
            break;
        }
        EXPECT_EQ(1, eci_error_code()) << "allocation " << n;
    }
}

TEST_F(DirTest, ListingOfSeventyEntries)
{
    std::vector<std::string> want;
    for (int i = 0; i < 70; ++i) {
        char name[16];
        // 37 and 70 share no factor, so i * 37 % 70 takes each value from 0 to 69 once, out of
        // order: 0, 37, 4, 41 and so on. The listing therefore has to sort.
        snprintf(name, sizeof name, "e%02d", (i * 37) % 70);
        want.push_back(name);
        // Every fifth entry is a directory, because this listing takes directories as well as
        // files.
        ASSERT_TRUE(i % 5 == 0 ? dir_.mkdir(name) : dir_.put(name));
    }
    std::sort(want.begin(), want.end());

    ecidirslst_t *l = eci_get_dirslst(0, dir_.path().c_str(), 0);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->pos);
    EXPECT_EQ(70, l->cnt);
    EXPECT_GE(l->capa, 70);
    EXPECT_EQ(want, Names(l));
    eci_free_dirslst(l);

    l = eci_get_dirslst(0, dir_.path().c_str(), 1);
    ASSERT_NE(nullptr, l);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(want, Names(l));
    eci_free_dirslst(l);
}

TEST_F(DirTest, ListingFailures)
{
    // Unlike eci_dflst_get, which returns null when nothing matches, this call returns a record
    // with a count of zero that must be freed.
    ecidirslst_t *l = eci_get_dirslst(0, dir_.path().c_str(), 0);
    ASSERT_NE(nullptr, l) << "an empty directory is an empty listing";
    EXPECT_EQ(0, l->cnt);
    eci_free_dirslst(l);

    ASSERT_TRUE(dir_.put("plain"));
    EXPECT_EQ(nullptr, eci_get_dirslst(0, (dir_ / "plain").c_str(), 0));
    EXPECT_EQ(111223, eci_error_code());
    eci_error_clear_all();
    EXPECT_EQ(nullptr, eci_get_dirslst(0, (dir_ / "none").c_str(), 0));
    EXPECT_EQ(111223, eci_error_code());

    ASSERT_TRUE(dir_.put("second"));
    // The record and two names take three allocations, so success can come at n = 4 at the
    // earliest; a failure on the way must not return a shorter listing.
    for (int n = 1; n < 20; ++n) {
        eci_error_clear_all();
        MemdrvProbe probe;
        probe.fail_call(n);
        l = eci_get_dirslst(0, dir_.path().c_str(), 0);
        if (l != nullptr) {
            EXPECT_EQ(2, l->cnt);
            eci_free_dirslst(l);
            EXPECT_GT(n, 3) << "record and two names";
            break;
        }
        EXPECT_EQ(1, eci_error_code()) << "allocation " << n;
    }
}

}  // namespace
