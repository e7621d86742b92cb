// One copy into the dated tree: the bytes arrive whole, nothing is written outside the tree,
// nothing already there is replaced, and every failure leaves no partial file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../../../../core/foundation/tests/test_dir.h"
#include "../../../../core/foundation/tests/unseen_descriptors.h"
#include "emitter_file.h"
#include "emitter_file_copy.h"

namespace corvantaquor::component::standard::emitters::file {
namespace {

namespace fs = std::filesystem;
using quor::core::testing::readFile;

// Every regular file and link below root, as paths relative to it.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) found.push_back(fs::relative(it->path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = tmp_ / "out";
        outside_ = tmp_ / "outside";
        fs::create_directories(out_);
        fs::create_directories(outside_);
        tmp_.write("outside/keep.txt", "outside bytes");
        tmp_.write("source.csv", content_);
        moment_.tm_year = 2024 - 1900;
        moment_.tm_mon = 0;
        moment_.tm_mday = 2;
        moment_.tm_hour = 3;
        moment_.tm_min = 4;
    }
    CopyResult copy(const char* filename = "a.csv") {
        return copy_into_tree(out_.c_str(), moment_, make_output_name("S1", "c1", filename, "csv", moment_, nullptr, nullptr),
                              (tmp_ / "source.csv").c_str());
    }
    // The errno of the copy's FileEmitterIoException, 0 when it succeeds.
    int failure(const std::function<void()>& fn, std::string* filename = nullptr) {
        try {
            fn();
        } catch (const FileEmitterIoException& e) {
            if (filename != nullptr) *filename = e.get_filename();
            return e.get_error();
        }
        return 0;
    }
    void expectOutsideUntouched() {
        EXPECT_EQ(files_below(outside_), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(readFile(outside_ / "keep.txt"), "outside bytes");
    }

    quor::core::testing::TempDir tmp_;
    fs::path out_, outside_;
    std::string content_ = std::string(10000, 'x').append("end\n");
    struct tm moment_ {};
};

TEST_F(Copy, WritesTheTreeAndTheBytes) {
    const CopyResult result = copy();
    EXPECT_EQ(result.path, (out_ / "202401/02/03/04/S1_c1_a.csv").string());
    EXPECT_EQ(result.bytes, content_.size());
    EXPECT_EQ(readFile(result.path), content_);
    EXPECT_EQ(files_below(out_), std::vector<std::string>{"202401/02/03/04/S1_c1_a.csv"});
}

TEST_F(Copy, CreatesAMissingOutputDirectoryButNotItsParents) {
    out_ = tmp_ / "new";
    copy();
    EXPECT_TRUE(fs::exists(out_ / "202401/02/03/04/S1_c1_a.csv"));
    out_ = tmp_ / "missing/parent";
    EXPECT_EQ(failure([&] { copy(); }), ENOENT);
}

// Equal names (count-mode serializers, the fall-back moment) never replace an earlier copy.
TEST_F(Copy, ATakenNameGetsTheNextNumber) {
    copy();
    tmp_.write("source.csv", "second");
    EXPECT_EQ(copy().path, (out_ / "202401/02/03/04/S1_c1_a_1.csv").string());
    tmp_.write("source.csv", "third");
    EXPECT_EQ(copy().path, (out_ / "202401/02/03/04/S1_c1_a_2.csv").string());
    const fs::path minute = out_ / "202401/02/03/04";
    EXPECT_EQ(readFile(minute / "S1_c1_a.csv"), content_);
    EXPECT_EQ(readFile(minute / "S1_c1_a_1.csv"), "second");
    EXPECT_EQ(readFile(minute / "S1_c1_a_2.csv"), "third");
}

// A link planted at any level of the tree, or under the final or temporary name, is never
// followed: the copy fails or takes another name, and the link's target stays as it was.
TEST_F(Copy, PlantedLinksAreNeverFollowed) {
    struct Case {
        const char* link;  // below out_
        bool refused;      // else the copy succeeds under expected
        const char* expected;
    } cases[] = {
        {"202401", true, nullptr},
        {"202401/02", true, nullptr},
        {"202401/02/03", true, nullptr},
        {"202401/02/03/04", true, nullptr},
        {"202401/02/03/04/S1_c1_a.csv", false, "202401/02/03/04/S1_c1_a_1.csv"},
        {"202401/02/03/04/S1_c1_a.csv.tmp", false, "202401/02/03/04/S1_c1_a_1.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(out_);
        fs::create_directories((out_ / c.link).parent_path());
        fs::create_directory_symlink(c.refused ? outside_ : outside_ / "keep.txt", out_ / c.link);
        std::string path;
        CopyResult result;
        const int error = failure([&] { result = copy(); }, &path);
        if (c.refused) {
            // Opening a link as a directory without following it: ENOTDIR (or ELOOP).
            EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
            EXPECT_EQ(path, (out_ / c.link).string());
        } else {
            EXPECT_EQ(result.path, (out_ / c.expected).string());
            EXPECT_EQ(readFile(result.path), content_);
            EXPECT_TRUE(fs::is_symlink(out_ / c.link));
        }
        expectOutsideUntouched();
    }
}

TEST_F(Copy, ALevelThatIsAFileFails) {
    tmp_.write("out/202401/02", "not a directory");
    std::string path;
    EXPECT_EQ(failure([&] { copy(); }, &path), ENOTDIR);
    EXPECT_EQ(path, (out_ / "202401/02").string());
    EXPECT_EQ(readFile(out_ / "202401/02"), "not a directory");
}

TEST_F(Copy, AnUnreadableSourceLeavesNothing) {
    std::string path;
    fs::remove(tmp_ / "source.csv");
    EXPECT_EQ(failure([&] { copy(); }, &path), ENOENT);
    EXPECT_EQ(path, (tmp_ / "source.csv").string());
    // A FIFO under the stored name is refused at once instead of blocking the loop.
    ASSERT_EQ(mkfifo((tmp_ / "source.csv").c_str(), 0600), 0);
    EXPECT_EQ(failure([&] { copy(); }), EINVAL);
    fs::remove(tmp_ / "source.csv");
    fs::create_directory(tmp_ / "source.csv");
    EXPECT_NE(failure([&] { copy(); }), 0);
    for (const std::string& name : files_below(out_)) ADD_FAILURE() << name;
}

// A full file system: DISK_FULL's errno, and the partial temporary file is gone. Needs the right
// to mount a small tmpfs; skipped without it.
TEST_F(Copy, AFullDiskLeavesNoPartialFile) {
    if (std::system(("mount -t tmpfs -o size=16k tmpfs '" + out_.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no right to mount a tmpfs";
    content_ = std::string(64 * 1024, 'z');
    tmp_.write("source.csv", content_);
    std::string path;
    const int error = failure([&] { copy(); }, &path);
    const std::vector<std::string> left = files_below(out_);
    std::system(("umount -l '" + out_.string() + "'").c_str());
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(path, (out_ / "202401/02/03/04/S1_c1_a.csv.tmp").string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// The output folder's calls as a test refuses them: the step g_refused fails with g_errno (a
// write or read having put part of the file into the temporary one first), and the removal of a
// failed copy's temporary file fails with it too while g_removalRefused.
enum class Step { None, Create, Write, Read, Close, Rename, FolderRemoved };
Step g_refused = Step::None;
int g_errno = 0;
bool g_removalRefused = false;
fs::path g_minute;  // removed with all it holds at the rename, for FolderRemoved

CopyFailure partly(int target, CopyFailure failure) {
    EXPECT_EQ(::write(target, "part", 4), 4);
    errno = g_errno;
    return failure;
}
const OutputFolderCalls REFUSING_CALLS = {
    [](int dir, const char* name, int flags, mode_t mode) {
        if (g_refused != Step::Create) return SYSTEM_OUTPUT_FOLDER_CALLS.create(dir, name, flags, mode);
        errno = g_errno;
        return -1;
    },
    [](int source, int target, uint64_t* bytes) {
        if (g_refused == Step::Write) return partly(target, CopyFailure::Write);
        if (g_refused == Step::Read) return partly(target, CopyFailure::Read);
        return SYSTEM_OUTPUT_FOLDER_CALLS.copy(source, target, bytes);
    },
    [](int fd) {
        const int closed = SYSTEM_OUTPUT_FOLDER_CALLS.close(fd);
        if (g_refused != Step::Close) return closed;
        errno = g_errno;
        return -1;
    },
    [](int dir, const char* from, const char* to) {
        if (g_refused == Step::FolderRemoved) fs::remove_all(g_minute);
        if (g_refused != Step::Rename) return SYSTEM_OUTPUT_FOLDER_CALLS.rename(dir, from, to);
        errno = g_errno;
        return -1;
    },
    [](int dir, const char* name) {
        if (!g_removalRefused) return SYSTEM_OUTPUT_FOLDER_CALLS.unlink(dir, name);
        errno = g_errno;
        return -1;
    },
};

// A copy the output folder refuses at each of its steps, with each refusal a folder may give (a
// read-only remount, no right, not permitted, full, over quota, a device fault) or the minute
// folder removed under it, and a read of the source failing: no partial file stays, or, when
// the folder refuses its removal as well, the temporary file is kept and removed at the next try
// once the folder lets it, and the copy made then is the one file in the tree.
TEST_F(Copy, ARefusedCopyLeavesNoTemporaryFileOnceTheFolderLetsItGo) {
    struct Case {
        Step step;
        int error;
    };
    std::vector<Case> cases;
    for (const Step step : {Step::Create, Step::Write, Step::Close, Step::Rename})
        for (const int error : {EROFS, EACCES, EPERM, ENOSPC, EDQUOT, EIO}) cases.push_back({step, error});
    cases.push_back({Step::Read, EIO});
    cases.push_back({Step::FolderRemoved, ENOENT});
    const std::string minute = "202401/02/03/04";
    const std::string temporary = minute + "/S1_c1_a.csv.tmp";
    g_minute = out_ / minute;
    for (const Case& c : cases)
        for (const bool removalRefused : {false, true}) {
            SCOPED_TRACE("step " + std::to_string(static_cast<int>(c.step)) + ", errno " + std::to_string(c.error) +
                         (removalRefused ? ", removal refused" : ""));
            fs::remove_all(out_);
            fs::create_directories(out_);
            LeftTemporaries left;
            const auto attempt = [&] {
                return copy_into_tree(out_.c_str(), moment_,
                                      make_output_name("S1", "c1", "a.csv", "csv", moment_, nullptr, nullptr),
                                      (tmp_ / "source.csv").c_str(), open_local_source, &left, REFUSING_CALLS);
            };
            g_refused = c.step;
            g_errno = c.error;
            g_removalRefused = removalRefused;
            bool sourceRefused = false;
            int error = 0;
            try {
                attempt();
            } catch (const FileEmitterOutputException& e) {
                error = e.get_error();
            } catch (const FileEmitterSourceRefusedException& e) {
                error = e.get_error();
                sourceRefused = true;
            }
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(sourceRefused, c.step == Step::Read);
            const bool stays = removalRefused && c.step != Step::Create && c.step != Step::FolderRemoved;
            EXPECT_EQ(files_below(out_), stays ? std::vector<std::string>{temporary} : std::vector<std::string>{});
            ASSERT_EQ(left.size(), stays ? 1u : 0u);
            if (stays) {
                EXPECT_EQ(left.first(), temporary);
                // The next try while the folder still refuses: it stays for the one after.
                EXPECT_EQ(left.remove(out_.c_str(), REFUSING_CALLS), 0u);
                EXPECT_EQ(files_below(out_), std::vector<std::string>{temporary});
            }
            g_refused = Step::None;
            g_removalRefused = false;
            EXPECT_EQ(left.remove(out_.c_str(), REFUSING_CALLS), stays ? 1u : 0u);
            EXPECT_TRUE(left.empty());
            const CopyResult result = attempt();
            EXPECT_EQ(files_below(out_), std::vector<std::string>{minute + "/S1_c1_a.csv"});
            EXPECT_EQ(readFile(result.path), content_);
        }
}

// A temporary file left behind is reached again through no link: a level of its path replaced
// by a link since is not followed, and the file of that name outside the tree stays.
TEST_F(Copy, ALeftTemporaryFileIsRemovedThroughNoLink) {
    LeftTemporaries left;
    ASSERT_TRUE(left.keep("202401/02/03/04/S1_c1_a.csv.tmp"));
    tmp_.write("outside/03/04/S1_c1_a.csv.tmp", "outside bytes");
    fs::create_directories(out_ / "202401");
    fs::create_directory_symlink(outside_, out_ / "202401/02");
    EXPECT_EQ(left.remove(out_.c_str()), 1u);  // gone from the tree: no longer to be tried
    EXPECT_EQ(readFile(outside_ / "03/04/S1_c1_a.csv.tmp"), "outside bytes");
}

// The kernel's copy and the read/write loop leave the same bytes, from wherever the source's
// offset stands; a source the kernel refuses (a pipe) still arrives whole through the loop.
TEST(CopyBytes, TheKernelCopyMatchesTheLoop) {
    quor::core::testing::TempDir tmp;
    struct Case {
        size_t size;
        off_t start;  // the source's offset when the copy begins
    } cases[] = {{0, 0}, {1, 0}, {4095, 0}, {4096, 0}, {16384, 0}, {100001, 0}, {16384, 5000}};
    for (const Case& c : cases) {
        std::string content(c.size, '\0');
        for (size_t k = 0; k < c.size; ++k) content[k] = static_cast<char>('a' + k * 7 % 26);
        tmp.write("source", content);
        for (const bool in_kernel : {true, false}) {
            SCOPED_TRACE(std::to_string(c.size) + (in_kernel ? " kernel" : " loop"));
            const int in = ::open((tmp / "source").c_str(), O_RDONLY | O_CLOEXEC);
            const int out = ::open((tmp / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(in, 0);
            ASSERT_GE(out, 0);
            ASSERT_EQ(::lseek(in, c.start, SEEK_SET), c.start);
            uint64_t bytes = 0;
            EXPECT_EQ(copy_bytes(in, out, in_kernel, &bytes), CopyFailure::None);
            ::close(in);
            ::close(out);
            const std::string expected = content.substr(std::min<size_t>(c.size, c.start));
            EXPECT_EQ(bytes, expected.size());
            EXPECT_EQ(readFile(tmp / "copy"), expected);
        }
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "piped bytes", 11), 11);
    ::close(pipe_fds[1]);
    const int out = ::open((tmp / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint64_t bytes = 0;
    EXPECT_EQ(copy_bytes(pipe_fds[0], out, true, &bytes), CopyFailure::None);
    ::close(pipe_fds[0]);
    ::close(out);
    EXPECT_EQ(bytes, 11u);
    EXPECT_EQ(readFile(tmp / "copy"), "piped bytes");
}

// Every descriptor a copy makes (source, levels, temporary file) is one the thread sanitizer sees
// made, into a new tree (levels made one by one) and into an existing one (all levels at once).
TEST_F(Copy, EveryDescriptorIsOneTheThreadSanitizerSeesMade) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only the thread sanitizer keeps a record per descriptor";
#endif
    for (const char* filename : {"new-tree.csv", "existing-tree.csv"}) {
        SCOPED_TRACE(filename);
        CopyResult result;
        {
            quor::core::testing::UnseenDescriptors unseen(16);
            ASSERT_EQ(unseen.made(), 16);
            result = copy(filename);
        }
        EXPECT_EQ(readFile(result.path), content_);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::emitters::file
