// The deletion of old minute directories: a tree prepared with set modification times, foreign
// directories and links at every level, of which only the old minute directories go; the
// pending errors; the thread's passes and its stop during a long pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "../../../../core/foundation/tests/test_dir.h"
#include "../../../../core/foundation/tests/unseen_descriptors.h"
#include "emitter_file.h"
#include "logging.h"
#include "native_fixture.h"

namespace corvantaquor::component::standard::emitters::file {
namespace {

namespace fs = std::filesystem;
using quor::core::testing::readFile;

std::set<std::string> everything(const fs::path& root) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        found.insert(it->path().lexically_relative(root).string());
    return found;
}

void age(const fs::path& path, long seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Deletion : public quor::core::fw::testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        out_ = tmp_ / "out";
        outside_ = tmp_ / "outside";
        fs::create_directories(out_);
        tmp_.write("outside/keep.txt", "outside bytes");
        fs::create_directories(outside_ / "01/02/03");
        tmp_.write("outside/01/02/03/f.csv", "deep outside");
        age(outside_ / "01/02/03", 7200);
        age(outside_, 7200);
        context_ = std::make_shared<CONTEXT>();
        context_->owner = context_;
        std::snprintf(context_->output_dir, sizeof context_->output_dir, "%s", out_.c_str());
        status_ = quor_status_alloc();
        context_->status = status_;
    }
    void TearDown() override {
        if (context_) context_->owner.reset();
        context_.reset();
        quor_status_free(status_);
        NativeInstance::TearDown();
    }
    // A minute directory holding one file, last changed seconds ago.
    void minute(const std::string& path, long seconds) {
        tmp_.write("out/" + path + "/data.csv", "data");
        age(out_ / path, seconds);
    }
    std::set<std::string> outsideNow() { return everything(outside_); }
    std::vector<std::pair<int, std::string>> pending() {
        std::vector<std::pair<int, std::string>> list;
        for (const PendingError& e : context_->pending_errors)
            list.emplace_back(static_cast<int>(e.error), fs::path(e.path).lexically_relative(out_).string());
        return list;
    }
    long now() const { return static_cast<long>(time(nullptr)); }

    fs::path out_, outside_;
    std::shared_ptr<CONTEXT> context_;
    QUOR_STATUS status_ = nullptr;
};

// keep_hour 1: the 61-minute-old minute directory goes with its emptied parents; one changed 59
// minutes ago stays, and so does everything that is not the tree's or that is a link, wherever
// it lies; old minute directories are emptied of files and links (never their targets).
TEST_F(Deletion, OnlyOldMinuteDirectoriesGo) {
    minute("202401/02/03/04", 61 * 60);           // old, alone up to the month: all of it goes
    minute("202402/05/06/07", 59 * 60);           // young: stays
    minute("202402/05/06/08", 2 * 3600);          // old beside a young one: goes, parents stay
    minute("202402/05/06/x9", 2 * 3600);          // foreign name at the minute level: stays
    minute("notes/05/06/07", 2 * 3600);           // foreign directory at the top: untouched
    tmp_.write("out/README", "plain file in the output directory");
    fs::create_directories(out_ / "202403");      // an empty month directory goes whatever its age
    // Links at every level, each to a directory outside with an old tree of its own.
    fs::create_directory_symlink(outside_, out_ / "202404");
    fs::create_directories(out_ / "202405/01/02");
    fs::create_directory_symlink(outside_, out_ / "202405/09");
    fs::create_directory_symlink(outside_ / "01", out_ / "202405/01/03");
    fs::create_directory_symlink(outside_ / "01/02", out_ / "202405/01/02/05");
    age(out_ / "202405/01/02/05", 7200);
    // An old minute directory with a link to a file outside, a file and a foreign subdirectory:
    // the link and the file go, the subdirectory keeps the minute directory.
    fs::create_directories(out_ / "202406/01/02/03/sub");
    tmp_.write("out/202406/01/02/03/sub/kept.csv", "kept");
    tmp_.write("out/202406/01/02/03/gone.csv", "gone");
    fs::create_symlink(outside_ / "keep.txt", out_ / "202406/01/02/03/link");
    age(out_ / "202406/01/02/03", 7200);

    const std::set<std::string> outside = outsideNow();
    search_and_remove_dir(context_.get(), context_->output_dir, now() - 3600, 0, context_->abort_event = quorcomp_sys_event_create());

    const std::set<std::string> left = everything(out_);
    const std::set<std::string> expected = {
        "202402", "202402/05", "202402/05/06", "202402/05/06/07", "202402/05/06/07/data.csv",
        "202402/05/06/x9", "202402/05/06/x9/data.csv",
        "notes", "notes/05", "notes/05/06", "notes/05/06/07", "notes/05/06/07/data.csv",
        "README", "202404",
        "202405", "202405/01", "202405/01/02", "202405/01/02/05", "202405/01/03", "202405/09",
        "202406", "202406/01", "202406/01/02", "202406/01/02/03", "202406/01/02/03/sub",
        "202406/01/02/03/sub/kept.csv",
    };
    EXPECT_EQ(left, expected);
    EXPECT_EQ(outsideNow(), outside);
    EXPECT_EQ(readFile(outside_ / "keep.txt"), "outside bytes");

    // Each problem is reported with its full path: links and the plain file as ENOTDIR (they are
    // not directories of the tree), the minute directory the subdirectory kept as ENOTEMPTY.
    std::set<std::pair<int, std::string>> reported;
    for (const auto& e : pending()) reported.insert(e);
    const std::set<std::pair<int, std::string>> problems = {
        {ENOTDIR, "README"},       {ENOTDIR, "202404"},          {ENOTDIR, "202405/09"},
        {ENOTDIR, "202405/01/03"}, {ENOTDIR, "202405/01/02/05"}, {ENOTEMPTY, "202406/01/02/03"},
    };
    EXPECT_EQ(reported, problems);
    for (const PendingError& e : context_->pending_errors) EXPECT_EQ(e.error_type, ERROR_IO_ERROR);
}

// Ages are judged in 64-bit seconds against the threshold; an empty day directory goes at once.
TEST_F(Deletion, ThresholdAndEmptyLevels) {
    minute("202401/02/03/04", 100);
    fs::create_directories(out_ / "202401/09");  // empty day directory: goes at any age
    context_->abort_event = quorcomp_sys_event_create();
    search_and_remove_dir(context_.get(), context_->output_dir, now() - 100 - 60, 0, context_->abort_event);
    EXPECT_EQ(everything(out_), (std::set<std::string>{"202401", "202401/02", "202401/02/03", "202401/02/03/04",
                                                        "202401/02/03/04/data.csv"}));
    search_and_remove_dir(context_.get(), context_->output_dir, now() + 1, 0, context_->abort_event);
    EXPECT_TRUE(everything(out_).empty());
    EXPECT_TRUE(fs::is_directory(out_));  // the output directory itself is never removed
    EXPECT_TRUE(pending().empty());
}

// Every level a pass opens is one the thread sanitizer sees made (see unseen_descriptors.h).
TEST_F(Deletion, EveryLevelIsOneTheThreadSanitizerSeesMade) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only the thread sanitizer keeps a record per descriptor";
#endif
    minute("202401/02/03/04", 7200);
    context_->abort_event = quorcomp_sys_event_create();
    {
        quor::core::testing::UnseenDescriptors unseen(16);
        ASSERT_EQ(unseen.made(), 16);
        EXPECT_EQ(search_and_remove_dir(context_.get(), context_->output_dir, now() - 3600, 0, context_->abort_event), 0);
    }
    EXPECT_TRUE(everything(out_).empty());
    EXPECT_TRUE(pending().empty());
}

// A pass whose abort event is set stops before its next entry and removes nothing more.
TEST_F(Deletion, AnAbortedPassStopsAtTheNextEntry) {
    minute("202401/02/03/04", 7200);
    context_->abort_event = quorcomp_sys_event_create();
    quorcomp_sys_event_set(context_->abort_event);
    EXPECT_EQ(search_and_remove_dir(context_.get(), context_->output_dir, now(), 0, context_->abort_event), -1);
    EXPECT_EQ(everything(out_).size(), 5u);
    EXPECT_TRUE(pending().empty());
}

TEST_F(Deletion, MissingOutputDirectoryAndErrorKinds) {
    fs::remove_all(out_);
    context_->abort_event = quorcomp_sys_event_create();
    EXPECT_EQ(search_and_remove_dir(context_.get(), context_->output_dir, now(), 0, context_->abort_event), -1);
    ASSERT_EQ(context_->pending_errors.size(), 1u);
    EXPECT_EQ(context_->pending_errors[0].error, ENOENT);
    EXPECT_EQ(context_->pending_errors[0].path, out_.string());
    add_io_error(context_.get(), "/x/full", ENOSPC);
    add_io_error(context_.get(), "/x/denied", EACCES);
    ASSERT_EQ(context_->pending_errors.size(), 3u);
    EXPECT_EQ(context_->pending_errors[1].error_type, ERROR_DISK_FULL);
    EXPECT_EQ(context_->pending_errors[2].error_type, ERROR_IO_ERROR);
}

class DeletionThread : public Deletion {
protected:
    void SetUp() override {
        Deletion::SetUp();
        quor::core::LogWriter::init(logs_.path(), 1, quor::core::Level::DEBUG, 10, 5, true);
        instance_ = createNative("emitter-thread");
        ASSERT_NE(instance_, nullptr);
        context_->component = instance_->getHandle();
    }
    void TearDown() override {
        Deletion::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        quor::core::logger.reset();
    }
    // Lines that hold what, or with whole set, that end with it.
    size_t logged(const std::string& what, bool whole = false) {
        std::ifstream in(logs_.path() / quor::core::LOG_FILE_NAME);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) {
            const size_t at = line.rfind(what);
            n += at != std::string::npos && (!whole || at + what.size() == line.size());
        }
        return n;
    }
    quor::core::testing::TempDir logs_;
    std::shared_ptr<quor::core::fw::ComponentInstanceC> instance_;
};

// The first pass runs when the thread starts, later ones after each interval; the pending list is
// emptied at the start of each periodic pass; terminate stops the thread and frees its events.
TEST_F(DeletionThread, PassesUntilStopped) {
    minute("202401/02/03/04", 7200);
    tmp_.write("out/README", "x");
    context_->keep_hour = 1;
    context_->file_delete_interval = 20;
    ASSERT_TRUE(emitter_file_create_delete_thread(context_.get()));
    EXPECT_TRUE(quor::core::fw::testing::eventually([&] { return !fs::exists(out_ / "202401"); }));
    EXPECT_TRUE(quor::core::fw::testing::eventually([&] { return logged("File delete thread start") == 1 &&
                                                                 logged("search_and_remove_dir start (target dir=" +
                                                                        out_.string() + " mode=0)") >= 3; }));
    emitter_file_terminate_delete_thread(context_.get());
    EXPECT_TRUE(context_->delete_stopped.load());
    EXPECT_EQ(context_->stop_event, nullptr);
    EXPECT_EQ(context_->abort_event, nullptr);
    EXPECT_EQ(context_->delete_thread, nullptr);
    // Whatever pass ran last reported the plain file at most once: the list does not grow pass by
    // pass.
    EXPECT_LE(context_->pending_errors.size(), 1u);
    EXPECT_EQ(logged("File delete thread stop", true), 1u);
    EXPECT_EQ(logged("File delete thread terminated", true), 1u);
}

// A negative keep_hour deletes nothing, not even an empty level.
TEST_F(DeletionThread, NegativeKeepHourDeletesNothing) {
    minute("202401/02/03/04", 10 * 365 * 24 * 3600L);
    fs::create_directories(out_ / "202401/09");
    context_->keep_hour = -1;
    context_->file_delete_interval = 20;
    ASSERT_TRUE(emitter_file_create_delete_thread(context_.get()));
    EXPECT_TRUE(quor::core::fw::testing::eventually([&] { return logged("keep_hour -1: nothing is deleted") >= 3; }));
    emitter_file_terminate_delete_thread(context_.get());
    EXPECT_EQ(everything(out_).size(), 6u);
}

// "file_delete_interval" 0 turns the deletion off: no pass at all, where passes without pause
// used to spin a core and write some 134,000 log lines a second until the instance stopped.
TEST_F(DeletionThread, IntervalZeroNeitherSpinsNorFloods) {
    minute("202401/02/03/04", 7200);
    context_->keep_hour = 1;
    context_->file_delete_interval = 0;
    timespec cpuBefore{}, cpuAfter{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
    ASSERT_TRUE(emitter_file_create_delete_thread(context_.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
    const size_t passes = logged("search_and_remove_dir start");
    emitter_file_terminate_delete_thread(context_.get());
    const double cpu = (cpuAfter.tv_sec - cpuBefore.tv_sec) + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e9;
    EXPECT_LT(cpu, 0.15) << "seconds of CPU in 0.3 s";
    EXPECT_EQ(passes, 0u);
    EXPECT_EQ(logged("File deletion off (file_delete_interval 0)"), 1u);
    EXPECT_TRUE(fs::exists(out_ / "202401/02/03/04"));
    EXPECT_TRUE(context_->delete_stopped.load());
    EXPECT_EQ(logged("File delete thread stop", true), 1u);
}

// A stop during a long pass ends it at its next entry: terminate returns with the thread ended,
// within its bounded wait.
TEST_F(DeletionThread, StopDuringALongPass) {
    for (int hour = 0; hour < 12; ++hour)
        for (int m = 0; m < 60; ++m) {
            char path[64];
            std::snprintf(path, sizeof path, "202401/02/%02d/%02d", hour, m);
            fs::create_directories(out_ / path);
            for (int f = 0; f < 2; ++f) std::ofstream(out_ / path / std::to_string(f)) << f;
            age(out_ / path, 7200);
        }
    context_->keep_hour = 1;
    context_->file_delete_interval = 600000;
    ASSERT_TRUE(emitter_file_create_delete_thread(context_.get()));
    ASSERT_TRUE(quor::core::fw::testing::eventually([&] { return logged("Directory remove success") > 0; }));
    emitter_file_terminate_delete_thread(context_.get());
    EXPECT_TRUE(context_->delete_stopped.load());
    EXPECT_EQ(logged("File delete thread stop", true), 1u);
}

// A thread that is still busy when terminate's bounded wait ends keeps the context (and its
// events) alive with its own reference and frees them itself when it ends. Held here by the
// pending-error mutex, which the first pass needs to report the missing output directory.
TEST_F(DeletionThread, AThreadThatOutlivesTheWaitKeepsTheContext) {
    fs::remove_all(out_);
    context_->keep_hour = 1;
    std::weak_ptr<CONTEXT> watch = context_;
    std::unique_lock<std::mutex> hold(context_->pending_mutex);
    ASSERT_TRUE(emitter_file_create_delete_thread(context_.get()));
    ASSERT_TRUE(quor::core::fw::testing::eventually([&] { return logged("search_and_remove_dir start") > 0; }));
    emitter_file_terminate_delete_thread(context_.get());
    EXPECT_FALSE(context_->delete_stopped.load());
    EXPECT_EQ(logged("File delete thread still running; it ends on its own", true), 1u);
    // What postmain does: the instance lets go of its reference.
    context_->owner.reset();
    context_.reset();
    EXPECT_FALSE(watch.expired());
    hold.unlock();
    EXPECT_TRUE(quor::core::fw::testing::eventually([&] { return watch.expired(); }));
    EXPECT_EQ(logged("File delete thread stop", true), 1u);
}

}  // namespace
}  // namespace corvantaquor::component::standard::emitters::file
