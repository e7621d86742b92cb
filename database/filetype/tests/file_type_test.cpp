// File-type columns: the stored reference text, and the file store's temporary files,
// registration, references back to stored files, and the deletion of expired files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "../../../core/foundation/tests/unseen_descriptors.h"
#include "database.h"
#include "database_corvanta.h"
#include "engine_ring.h"
#include "file_type_helper.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

namespace fs = std::filesystem;
using quor::core::testing::readFile;
using quor::core::testing::TempDir;
using time::QuorTime;

constexpr int64_t T = 1700000000000000000;
constexpr int64_t MINUTE = 60'000'000'000;

std::string bytes(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        out.append(p);
        out.push_back('\0');
    }
    return out;
}

template <typename Fn>
QuorException caught(Fn fn) {
    try {
        fn();
    } catch (const QuorException& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return QuorException(ErrorId::CORE_NONE);
}

TEST(FileReference, SerialisesToNulSeparatedFields) {
    FileTypeData ref("/d/f", 10, "text/csv", "a.csv", QuorTime(1), QuorTime(2));
    EXPECT_EQ(ref.serialize(), bytes({"FILE", "/d/f", "10", "text/csv", "a.csv", "1", "2"}));
    FileTypeData bare("/d/g", 0, "", "", QuorTime(0), QuorTime(-1));
    EXPECT_EQ(bare.serialize(), bytes({"FILE", "/d/g", "0", "", "", "0", "18446744073709551615"}));
    std::string back = bare.serialize();
    EXPECT_EQ(FileTypeData::fromSerialized(back.data(), back.size()).end, QuorTime(-1));
}

TEST(FileReference, TextHoldingNulIsRefused) {
    using namespace std::string_view_literals;
    for (auto bad : {FileTypeData("/d\0x"sv, 1, "", "", QuorTime(0), QuorTime(0)),
                     FileTypeData("/d", 1, "a\0b"sv, "", QuorTime(0), QuorTime(0)),
                     FileTypeData("/d", 1, "", "\0"sv, QuorTime(0), QuorTime(0))})
        EXPECT_EQ(caught([&] { bad.serialize(); }).getErrorId(), ErrorId::DB_INVALID_FILE_TYPE_DATA);
}

TEST(FileReference, ReadsOnlyWithinTheGivenLength) {
    struct Case {
        const char* what;
        std::string data;
        size_t length;  // npos: the whole data
        std::vector<std::string> texts;  // path, media type, file name
        uint64_t size, begin, end;
    } cases[] = {
        {"stored value", bytes({"FILE", "/d/f", "10", "text/csv", "a.csv", "1", "2", ""}),
         std::string::npos, {"/d/f", "text/csv", "a.csv"}, 10, 1, 2},
        {"any marker", bytes({"X", "p", "3", "m", "n", "4", "5"}), std::string::npos,
         {"p", "m", "n"}, 3, 4, 5},
        // The end time starts at byte 9; the length cuts it after two digits.
        {"end ended by the length", bytes({"", "p", "1", "", "", "2"}) + "34567", 11,
         {"p", "", ""}, 1, 2, 34},
        {"number rules", bytes({"F", "p", "  12x9", "", "", "", "99999999999999999999"}),
         std::string::npos, {"p", "", ""}, 12, 0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the readable bytes, so that a read past them is caught by the
        // address sanitizer.
        size_t length = c.length == std::string::npos ? c.data.size() : c.length;
        std::vector<char> copy(c.data.begin(), c.data.begin() + length);
        FileTypeData f = FileTypeData::fromSerialized(copy.data(), copy.size());
        EXPECT_EQ(std::vector<std::string>({std::string(f.path), std::string(f.mediaType),
                                            std::string(f.fileName)}),
                  c.texts);
        EXPECT_EQ(f.size, c.size);
        EXPECT_EQ(static_cast<uint64_t>(f.begin.nanoseconds()), c.begin);
        EXPECT_EQ(static_cast<uint64_t>(f.end.nanoseconds()), c.end);
    }
}

TEST(FileReference, FewerThanSixSeparatorsWithinTheLengthIsRefused) {
    // Separators at bytes 4, 9, 12, 13, 14, 16 and 18.
    std::string six = bytes({"FILE", "/d/f", "10", "", "", "1", "2"});
    for (size_t length : {0, 10, 16}) {
        std::vector<char> copy(six.begin(), six.begin() + length);
        EXPECT_EQ(caught([&] { FileTypeData::fromSerialized(copy.data(), copy.size()); })
                      .getErrorId(),
                  ErrorId::DB_INVALID_FILE_TYPE_DATA)
            << length;
    }
    EXPECT_EQ(caught([] { FileTypeData::fromSerialized(nullptr, 4); }).getErrorId(),
              ErrorId::DB_INVALID_FILE_TYPE_DATA);
}

class FileTypeDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        LogWriter::init(tmp_ / "log", 0, Level::DEBUG, 10.0f, 0, true);
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 100000, 100000, 100000);
    }
    void TearDown() override { logger.reset(); }

    FileTypeHelper& store() { return db_->fileStore(); }
    fs::path dir() const { return tmp_ / "files"; }
    std::string log() const { return readFile(tmp_ / "log" / LOG_FILE_NAME); }

    fs::path writeTemp(const std::string& text) {
        fs::path p = store().makeTempfileName();
        std::ofstream(p) << text;
        return p;
    }
    Column fileColumn() { return db_->createColumn("c/1/f", DataType::File, 0, ColumnOptions{}); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
};

TEST_F(FileTypeDirectory, StoredNames) {
    struct Case {
        int32_t columnId;
        StorageGroup group;
        int64_t time;
        const char* name;
    } cases[] = {
        {7, StorageGroup::Short, T, "1706000000_S_1700000000000000000_7"},
        {7, StorageGroup::None, T, "1700003600_N_1700000000000000000_7"},
        {-3, StorageGroup::Long, 5 * MINUTE, "6000300_L_300000000000_-3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(store().makeStoredName(c.columnId, c.group, QuorTime(c.time)), c.name);
}

TEST_F(FileTypeDirectory, TemporaryFilesAreCreatedExclusivelyUnderRandomNames) {
    fs::path a = store().makeTempfileName();
    fs::path b = store().makeTempfileName();
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        EXPECT_EQ(p.parent_path(), dir());
        EXPECT_TRUE(std::regex_match(p.filename().string(),
                                     std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        EXPECT_EQ(fs::file_size(p), 0u);
    }
    // The deletion never takes a file that is still being written.
    EXPECT_TRUE(store().periodicDeletionFile(QuorTime(INT64_MAX)).empty());
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));

    FileTypeHelper missing(tmp_ / "nowhere");
    try {
        missing.makeTempfileName();
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.path1().parent_path(), tmp_ / "nowhere");
    }
}

TEST_F(FileTypeDirectory, WrittenRegisteredInsertedAndReadBack) {
    Column column = fileColumn();
    fs::path temp = writeTemp("a,b\n1,2\n");
    fs::path stored = store().registerFileByMove(column, temp, StorageGroup::Short, QuorTime(T));
    EXPECT_EQ(stored, dir() / store().makeStoredName(column.columnId(), StorageGroup::Short,
                                                     QuorTime(T)));
    EXPECT_FALSE(fs::exists(temp));

    std::string path = stored.string();
    FileTypeData ref(path, fs::file_size(stored), "text/csv", "out.csv", QuorTime(T - 10),
                     QuorTime(T));
    ASSERT_GT(column.insertSingleValue(ref, QuorTime(T)), 0u);

    auto sample = testing::newestSample(db_->engineHandle(), column.columnId());
    ASSERT_TRUE(sample);
    FileTypeData back = FileTypeData::fromSerialized(sample->bytes.data(), sample->bytes.size());
    EXPECT_EQ(back.path, path);
    EXPECT_EQ(back.size, 8u);
    EXPECT_EQ(back.mediaType, "text/csv");
    EXPECT_EQ(back.fileName, "out.csv");
    EXPECT_EQ(back.begin, QuorTime(T - 10));

    EXPECT_EQ(store().resolveStoredFile(back.path), fs::canonical(stored));
    int fd = store().openStoredFile(back.path);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(read(fd, text, sizeof text), 8);
    close(fd);
    EXPECT_STREQ(text, "a,b\n1,2\n");

    // Registering a file under the path it already has moves nothing.
    EXPECT_EQ(store().registerFileByMove(column, stored, StorageGroup::Short, QuorTime(T)), stored);
    EXPECT_TRUE(fs::exists(stored));

    EXPECT_TRUE(store().registerFileByCopy(column, stored, StorageGroup::Short, QuorTime(T)).empty());
    EXPECT_TRUE(store().registerFileFromMemory(column, "x", 1, StorageGroup::Short, QuorTime(T)).empty());
}

TEST_F(FileTypeDirectory, RegistrationNeverReplacesAStoredFile) {
    Column column = fileColumn();
    fs::path first = store().registerFileByMove(column, writeTemp("first"), StorageGroup::Middle,
                                                QuorTime(T));
    fs::path second = writeTemp("second");
    QuorException e = caught([&] {
        store().registerFileByMove(column, second, StorageGroup::Middle, QuorTime(T));
    });
    EXPECT_EQ(e.getErrorId(), ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN);
    EXPECT_EQ(e.getSysErrno(), EEXIST);
    EXPECT_TRUE(e.getArgs().empty());
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "second");  // the source stays where it was
}

TEST_F(FileTypeDirectory, FailedMovesLeaveTheSource) {
    Column column = fileColumn();
    QuorException missing = caught([&] {
        store().registerFileByMove(column, tmp_ / "absent", StorageGroup::Short, QuorTime(T));
    });
    EXPECT_EQ(missing.getErrorId(), ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN);
    EXPECT_EQ(missing.getSysErrno(), ENOENT);

    // Across file systems a rename cannot work; the test needs a second one to show it.
    struct stat here, shm;
    if (stat(dir().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char name[] = "/dev/shm/quordb-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    QuorException across = caught([&] {
        store().registerFileByMove(column, name, StorageGroup::Short, QuorTime(T));
    });
    EXPECT_EQ(across.getSysErrno(), EXDEV);
    EXPECT_TRUE(fs::exists(name));
    fs::remove(name);
}

// A store whose system call of one slot refuses its first call in a case with an errno; every
// other call is the real one. noRenameNoReplace answers the no-replace rename with EINVAL every
// time, as a file system without it, so the move takes its link and unlink.
enum class Call { Open, RenameNoReplace, Link, Unlink, Count };
struct CallRefusal {
    Call call = Call::Open;
    int error = 0;
    bool noRenameNoReplace = false;
    int seen[static_cast<int>(Call::Count)] = {};
    bool refuses(Call c) { return ++seen[static_cast<int>(c)] == 1 && call == c; }
} callRefusal;

int refusingOpen(const char* path, int flags, mode_t mode) {
    if (!callRefusal.refuses(Call::Open)) return SYSTEM_FILE_STORE_CALLS.open(path, flags, mode);
    errno = callRefusal.error;
    return -1;
}
int refusingRename(const char* from, const char* to) {
    if (callRefusal.noRenameNoReplace) {
        errno = EINVAL;
        return -1;
    }
    if (!callRefusal.refuses(Call::RenameNoReplace)) return SYSTEM_FILE_STORE_CALLS.renameNoReplace(from, to);
    errno = callRefusal.error;
    return -1;
}
int refusingLink(const char* from, const char* to) {
    if (!callRefusal.refuses(Call::Link)) return SYSTEM_FILE_STORE_CALLS.link(from, to);
    errno = callRefusal.error;
    return -1;
}
int refusingUnlink(const char* path) {
    if (!callRefusal.refuses(Call::Unlink)) return SYSTEM_FILE_STORE_CALLS.unlink(path);
    errno = callRefusal.error;
    return -1;
}
const FileStoreCalls REFUSING_CALLS = {refusingOpen, refusingRename, refusingLink, refusingUnlink,
                                       SYSTEM_FILE_STORE_CALLS.openRead};

// Every call of the store refused with every errno a store answers with: the making of a
// temporary file, the no-replace rename of the move, and where the file system has none, its
// link and its unlink. Each refusal is reported with its errno, and loses nothing the caller cannot
// try again: no file is left under a stored name, the written temporary file stays whole where it
// was, and the same move with the store taking files again stores it.
TEST_F(FileTypeDirectory, EveryRefusedCallIsReportedWithItsErrnoAndCanBeRetried) {
    Column column = fileColumn();
    struct Case {
        Call call;
        bool noRenameNoReplace;
        const char* name;
    } const cases[] = {
        {Call::Open, false, "open"},
        {Call::RenameNoReplace, false, "rename"},
        {Call::Link, true, "link"},
        {Call::Unlink, true, "unlink"},
    };
    int64_t time = T;
    for (const Case& c : cases)
        for (const int error : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENOENT}) {
            SCOPED_TRACE(std::string(c.name) + " errno " + std::to_string(error));
            const std::vector<std::string> before = names();
            callRefusal = CallRefusal{c.call, error, c.noRenameNoReplace, {}};
            store().setCalls(&REFUSING_CALLS);
            if (c.call == Call::Open) {
                try {
                    store().makeTempfileName();
                    ADD_FAILURE() << "no exception";
                } catch (const fs::filesystem_error& e) {
                    EXPECT_EQ(e.code().value(), error);
                }
                EXPECT_EQ(names(), before) << "a file was left";
                store().setCalls(&SYSTEM_FILE_STORE_CALLS);
                continue;
            }
            store().setCalls(&SYSTEM_FILE_STORE_CALLS);
            const fs::path temp = writeTemp("record " + std::to_string(time) + "\n");
            store().setCalls(&REFUSING_CALLS);
            time += 1000;
            const fs::path stored = dir() / store().makeStoredName(column.columnId(), StorageGroup::Short, QuorTime(time));
            QuorException e = caught([&] { store().registerFileByMove(column, temp, StorageGroup::Short, QuorTime(time)); });
            EXPECT_EQ(e.getErrorId(), ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN);
            EXPECT_EQ(e.getSysErrno(), error);
            EXPECT_FALSE(fs::exists(stored)) << "a stored name without its value";
            EXPECT_EQ(readFile(temp), "record " + std::to_string(time - 1000) + "\n");
            store().setCalls(&SYSTEM_FILE_STORE_CALLS);
            EXPECT_EQ(store().registerFileByMove(column, temp, StorageGroup::Short, QuorTime(time)), stored);
            EXPECT_EQ(readFile(stored), "record " + std::to_string(time - 1000) + "\n");
            EXPECT_FALSE(fs::exists(temp));
            if (::testing::Test::HasFailure()) return;
        }
}

TEST_F(FileTypeDirectory, ReferencesOutsideTheDirectoryAreRefused) {
    tmp_.write("secret", "s");
    tmp_.write("files/kept", "k");
    fs::create_symlink(tmp_ / "secret", dir() / "1_S_1_link");
    fs::create_directories(dir() / "sub");
    ASSERT_EQ(mkfifo((dir() / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path reference;
        ErrorId id;
        int error;
    } cases[] = {
        {tmp_ / "secret", ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES},
        {dir() / ".." / "secret", ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES},
        {dir() / "1_S_1_link", ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES},
        {dir(), ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, EACCES},
        {dir() / "absent", ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN, ENOENT},
        {dir() / "sub", ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, EINVAL},
        {dir() / "fifo", ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, EINVAL},  // never blocks
    };
    for (const Case& c : cases) {
        QuorException e = caught([&] { store().openStoredFile(c.reference.string()); });
        EXPECT_EQ(e.getErrorId(), c.id) << c.reference;
        EXPECT_EQ(e.getSysErrno(), c.error) << c.reference;
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{c.reference.string()});
    }
    int fd = store().openStoredFile((dir() / "sub" / ".." / "kept").string());
    EXPECT_GE(fd, 0);
    close(fd);
}

// What a stored file's reader is told when it cannot be opened: a refusal of the whole store
// (its directory moved away, replaced by a file, or refused to every opener with any errno) is
// error 54 with the directory's errno, a store that would hand the file once it is back; a file
// gone from a store that is there, or one the store refuses alone, keeps its own error (104,
// 101). With the store back, the same reference opens.
int readRefusal = 0;          // the errno of the refused opens, 0: none refused
bool readRefusesDirectory = false;  // the look at the directory is refused too
int refusingOpenRead(const char* path, int flags, mode_t mode) {
    if (readRefusal == 0 || ((flags & O_DIRECTORY) != 0 && !readRefusesDirectory))
        return SYSTEM_FILE_STORE_CALLS.openRead(path, flags, mode);
    errno = readRefusal;
    return -1;
}
const FileStoreCalls REFUSING_READS = {SYSTEM_FILE_STORE_CALLS.open, SYSTEM_FILE_STORE_CALLS.renameNoReplace,
                                       SYSTEM_FILE_STORE_CALLS.link, SYSTEM_FILE_STORE_CALLS.unlink, refusingOpenRead};

TEST_F(FileTypeDirectory, AStoreThatIsAwayIsToldFromAFileThatIsGone) {
    Column column = fileColumn();
    const fs::path stored = store().registerFileByMove(column, writeTemp("kept"), StorageGroup::Short, QuorTime(T));
    const fs::path away = tmp_ / "away";
    struct Case {
        const char* name;
        std::function<void()> refuse, restore;
        ErrorId id;
        int error;
    };
    const Case cases[] = {
        {"moved away", [&] { fs::rename(dir(), away); }, [&] { fs::rename(away, dir()); },
         ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS, ENOENT},
        {"replaced by a file",
         [&] {
             fs::rename(dir(), away);
             std::ofstream(dir()) << "x";
         },
         [&] {
             fs::remove(dir());
             fs::rename(away, dir());
         },
         ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS, ENOTDIR},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const int error : {EACCES, EPERM, EIO, EMFILE}) {
        all.push_back({"store refuses", [error] { readRefusal = error, readRefusesDirectory = true; },
                       [] { readRefusal = 0; }, ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS, error});
        all.push_back({"file refused", [error] { readRefusal = error, readRefusesDirectory = false; },
                       [] { readRefusal = 0; }, ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, error});
    }
    store().setCalls(&REFUSING_READS);
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(c.name) + " errno " + std::to_string(c.error));
        c.refuse();
        QuorException e = caught([&] { store().openStoredFile(stored.string()); });
        c.restore();
        EXPECT_EQ(e.getErrorId(), c.id);
        EXPECT_EQ(e.getSysErrno(), c.error);
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{stored.string()});
        int fd = store().openStoredFile(stored.string());
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
    QuorException gone = caught([&] { store().openStoredFile((dir() / "1_S_1_gone").string()); });
    EXPECT_EQ(gone.getErrorId(), ErrorId::FW_NOT_LOAD_FILE_FILE_TYPE_COLUMN);
    EXPECT_EQ(gone.getSysErrno(), ENOENT);
    store().setCalls(&SYSTEM_FILE_STORE_CALLS);
}

// A file its writer gave up (a temporary file, or one stored under a name its column refused)
// that a refusing store would not let go, by each refusal (the unlink refused with each errno, the
// directory moved away with the file in it): it stays listed while the store refuses, and is
// removed at the next temporary file or the next deletion pass once the store takes files again,
// with one line counting them. A file already gone is not listed.
int unlinkRefusal = 0;
int refusingUnlinkAlways(const char* path) {
    if (unlinkRefusal == 0) return SYSTEM_FILE_STORE_CALLS.unlink(path);
    errno = unlinkRefusal;
    return -1;
}
const FileStoreCalls REFUSING_UNLINKS = {SYSTEM_FILE_STORE_CALLS.open, SYSTEM_FILE_STORE_CALLS.renameNoReplace,
                                         SYSTEM_FILE_STORE_CALLS.link, refusingUnlinkAlways,
                                         SYSTEM_FILE_STORE_CALLS.openRead};

TEST_F(FileTypeDirectory, AFileAWriterGaveUpIsRemovedOnceTheStoreTakesFilesAgain) {
    const fs::path away = tmp_ / "away";
    struct Refusal {
        std::string name;
        std::function<void()> refuse, restore;
    };
    std::vector<Refusal> refusals = {
        {"moved away", [&] { fs::rename(dir(), away); }, [&] { fs::rename(away, dir()); }}};
    for (const int error : {EACCES, EPERM, EROFS, EIO, EBUSY})
        refusals.push_back({"unlink errno " + std::to_string(error), [error] { unlinkRefusal = error; },
                            [] { unlinkRefusal = 0; }});
    store().setCalls(&REFUSING_UNLINKS);
    size_t lines = 0;
    for (const Refusal& r : refusals)
        for (const bool byDeletionPass : {false, true}) {
            SCOPED_TRACE(r.name + (byDeletionPass ? ", deletion pass" : ", next temporary file"));
            const fs::path given = writeTemp("given up");
            const std::string name = given.filename();
            r.refuse();
            store().removeAbandoned(given);
            // Tried again while the store still refuses: kept.
            if (fs::exists(dir())) {
                store().periodicDeletionFile();
                EXPECT_TRUE(fs::exists(given));
            }
            r.restore();
            EXPECT_TRUE(fs::exists(given)) << "the store let it go";
            EXPECT_EQ(store().abandonedListed(), 1u);
            fs::path next;
            if (byDeletionPass)
                store().periodicDeletionFile();
            else
                next = store().makeTempfileName();
            EXPECT_FALSE(fs::exists(given)) << "left in the store";
            EXPECT_EQ(store().abandonedListed(), 0u);
            if (!next.empty()) fs::remove(next);
            ++lines;
            std::string text = log();
            size_t found = 0;
            for (size_t at = text.find("1 files writers gave up"); at != std::string::npos;
                 at = text.find("1 files writers gave up", at + 1))
                ++found;
            EXPECT_EQ(found, lines);
        }
    // Gone already, with the store there: nothing to list.
    store().removeAbandoned(dir() / "0b6e4c1e-0000-4000-8000-000000000000");
    EXPECT_EQ(store().abandonedListed(), 0u);
    store().setCalls(&SYSTEM_FILE_STORE_CALLS);
}

// A core that stopped while its store refused files (or was killed while writers wrote) left
// temporary files in the store: as the database opens again they are removed, with one line;
// stored files, foreign names and the temporaries of the running store stay.
TEST_F(FileTypeDirectory, TheTemporaryFilesOfAnEarlierRunAreRemovedAsTheDatabaseOpens) {
    const fs::path files = tmp_ / "earlier";
    fs::create_directories(files);
    const std::vector<std::string> left = {"0b6e4c1e-1d2e-4f3a-8b4c-5d6e7f8a9b0c",
                                           "00000000-0000-4000-8000-000000000000"};
    const std::vector<std::string> kept = {"1700000000_S_1_7", "0B6E4C1E-1D2E-4F3A-8B4C-5D6E7F8A9B0C",
                                           "0b6e4c1e-1d2e-4f3a-8b4c-5d6e7f8a9b0", "foreign.csv",
                                           "0b6e4c1e_1d2e-4f3a-8b4c-5d6e7f8a9b0c"};
    for (const std::string& name : left) std::ofstream(files / name) << "partial";
    for (const std::string& name : kept) std::ofstream(files / name) << "kept";
    std::shared_ptr<Corvanta> again = openCorvanta((tmp_ / "db2").string(), files, "");
    for (const std::string& name : left) EXPECT_FALSE(fs::exists(files / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(files / name)) << name;
    EXPECT_NE(log().find("2 temporary files an earlier run left in the file store are removed"), std::string::npos);
}

TEST_F(FileTypeDirectory, DeletionTakesExpiredStoredFilesOnly) {
    const int64_t now = 1700000000;
    const std::vector<std::string> kept = {
        "1700000000_S_1_7",      // expires at now: kept until the next second
        "1700000001_L_1_a",
        "123_X_1_a",             // unknown group letter
        "123_S_1_",              // empty last field
        "123_S_x_7",
        "x123_S_1_7",
        "99999999999999999999999_S_1_7",  // no 64-bit expiry: not a name of this store
        "0123_M_1_notempty",     // a directory that cannot be removed
    };
    for (const std::string& n : kept) tmp_.write("files/" + n, "x");
    fs::remove(dir() / "0123_M_1_notempty");
    tmp_.write("files/0123_M_1_notempty/inside", "x");
    const std::vector<std::string> expired = {"1699999999_S_1_7", "0_N_0_-1", "5_M_9_emptydir"};
    for (const std::string& n : expired) tmp_.write("files/" + n, "x");
    fs::remove(dir() / "5_M_9_emptydir");
    fs::create_directory(dir() / "5_M_9_emptydir");

    std::vector<fs::path> failed = store().periodicDeletionFile(QuorTime(now * 1'000'000'000));
    EXPECT_EQ(failed, std::vector<fs::path>{dir() / "0123_M_1_notempty"});
    std::vector<std::string> left = kept;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(), left);

    std::string text = log();
    EXPECT_NE(text.find("skipped 99999999999999999999999_S_1_7"), std::string::npos);
    EXPECT_NE(text.find("remove file data: 1699999999_S_1_7"), std::string::npos);
    EXPECT_NE(text.find("remove : 0123_M_1_notempty -> "), std::string::npos);

    // One second later the file that expired at now goes too.
    store().periodicDeletionFile(QuorTime((now + 1) * 1'000'000'000));
    EXPECT_FALSE(fs::exists(dir() / "1700000000_S_1_7"));
}

// The pass's directory stream is one the thread sanitizer sees made (see unseen_descriptors.h):
// the pass runs on the core's maintenance thread beside servers whose sockets it cannot see.
TEST_F(FileTypeDirectory, ThePassOpensItsDirectoryWhereTheThreadSanitizerSeesIt) {
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "only the thread sanitizer keeps a record per descriptor";
#endif
    tmp_.write("files/1_S_1_7", "x");
    {
        quor::core::testing::UnseenDescriptors unseen(16);
        ASSERT_EQ(unseen.made(), 16);
        EXPECT_TRUE(store().periodicDeletionFile(QuorTime(2'000'000'000)).empty());
    }
    EXPECT_FALSE(fs::exists(dir() / "1_S_1_7"));
}

// A file that cannot be removed is tried again every pass but counted once while it stays, and
// once more after it was gone and came back. The files a refusing store leaves cost the log a
// line per cause and interval, however many there are: the first is named at once, the others
// are counted and their count is logged once the interval has passed (it was two lines a file:
// 1,000 of them wrote 2,000 lines in one pass). The counts of the lines add up to the files.
TEST_F(FileTypeDirectory, UnremovableFilesCostALinePerIntervalWithTheirCount) {
    const int64_t now = 1700000000;
    auto pass = [&] { return store().periodicDeletionFile(QuorTime(now * 1'000'000'000)); };
    // The lines about the files and the number of files they stand for.
    auto counted = [&] {
        const std::string text = log();
        std::pair<std::size_t, uint64_t> lines{0, 0};
        for (std::size_t at = 0; (at = text.find("remove : ", at)) != std::string::npos; ++at) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            ++lines.first;
            static const std::regex since(R"(\((\d+) times? since the last line)");
            std::smatch m;
            lines.second += std::regex_search(line, m, since) ? std::stoull(m[1]) : 1;
        }
        return lines;
    };
    struct Interval {
        Interval() { setRepeatedLineIntervalNs(60'000'000'000); }
        ~Interval() { setRepeatedLineIntervalNs(60'000'000'000); }
    } restore;
    uint64_t files = 0;
    for (int stuck : {1, 10, 1000}) {
        SCOPED_TRACE(stuck);
        setRepeatedLineIntervalNs(60'000'000'000);
        const std::size_t linesBefore = counted().first;
        for (int i = 0; i < stuck; ++i)
            tmp_.write("files/5_M_9_stuck" + std::to_string(stuck) + "_" + std::to_string(i) + "/inside", "x");
        files += static_cast<uint64_t>(stuck);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pass().size(), static_cast<std::size_t>(stuck));
        // The first file of the sweep gets its line; within the interval the others are counted.
        EXPECT_EQ(counted().first, linesBefore + (stuck == 1 ? 1u : 0u)) << log();
        // Past the interval the next pass tells the count, and none of the files again.
        setRepeatedLineIntervalNs(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pass();
        pass();
        EXPECT_LE(counted().first, linesBefore + 2u);
        EXPECT_EQ(counted().second, files) << log();
        for (int i = 0; i < stuck; ++i)
            fs::remove_all(dir() / ("5_M_9_stuck" + std::to_string(stuck) + "_" + std::to_string(i)));
        EXPECT_TRUE(pass().empty());
    }
    // Gone and back, a file counts again.
    setRepeatedLineIntervalNs(1);
    tmp_.write("files/5_M_9_stuck/inside", "x");
    pass();
    pass();
    EXPECT_EQ(counted().second, files + 1) << log();
    // Files counted within the interval when the passes end get a last line: the lines add up.
    setRepeatedLineIntervalNs(60'000'000'000);
    for (int i = 0; i < 5; ++i) tmp_.write("files/5_M_9_last" + std::to_string(i) + "/inside", "x");
    pass();
    store().closeRemoveFailureLines();
    EXPECT_EQ(counted().second, files + 6) << log();
    EXPECT_NE(log().find("(5 times since the last line, until the run ended)"), std::string::npos) << log();
}

TEST_F(FileTypeDirectory, UnreadableDirectoryIsReportedWithItsErrno) {
    FileTypeHelper missing(tmp_ / "nowhere");
    QuorException e = caught([&] { missing.periodicDeletionFile(); });
    EXPECT_EQ(e.getErrorId(), ErrorId::DB_NOT_ACCESS_DIRECTORY_FILE_TYPE_COLUMNS);
    EXPECT_EQ(e.getArgs(), std::vector<std::string>{std::to_string(ENOENT)});
    EXPECT_NE(log().find("periodicDeletionFile() directory_iterator : " +
                         (tmp_ / "nowhere").string() + " -> "),
              std::string::npos);
}

}  // namespace
}  // namespace quor::core::db
