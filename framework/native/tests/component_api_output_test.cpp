// The native interface's output side on a real database, called the way a component calls it:
// out-columns and inserts, files of file-type columns and their failures, status records, the
// interval loop (states and scheduled ticks, never durations) and the instance services.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "component_api.h"
#include "database_corvanta.h"
#include "file_type_helper.h"
#include "fullable_directory.h"
#include "logging.h"
#include "native_fixture.h"
#include "quor_exception.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;
using time::QuorTime;

constexpr int64_t MS = 1'000'000;

QUOR_COLUMN_OPTIONS lowOptions() { return QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 0}; }

uint32_t codeOf(ErrorId id) { return QuorException::getErrorInfo(id).code; }

class NativeOutput : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        instance_ = createNative("out");
        comp_ = instance_->getHandle();
    }
    QUOR_OUTCOLUMN column(const char* name, uint8_t type, int port = 1) {
        QUOR_OUTCOLUMN col = quor_outport_create_column(comp_, port, name, QUOR_DATA_TYPE{type, 0}, lowOptions());
        EXPECT_NE(col, nullptr) << name;
        return col;
    }
    static db::Column dbColumn(QUOR_OUTCOLUMN col) { return ComponentInstanceC::fromOutColumn(col)->column; }
    static db::ColumnValue lastOf(QUOR_OUTCOLUMN col, db::ColumnValueList& keep) {
        keep = dbColumn(col).getLastValue();
        EXPECT_EQ(keep.values.size(), 1u);
        return keep.values.empty() ? db::ColumnValue{} : keep.values[0];
    }
    std::vector<std::filesystem::path> temporaryFiles() {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(database_->fileStore().directory()))
            if (entry.path().filename().string().size() == 36) found.push_back(entry.path());
        return found;
    }

    std::shared_ptr<ComponentInstanceC> instance_;
    QUOR_COMPONENT comp_ = nullptr;
};

TEST_F(NativeOutput, CreateColumnPortRange) {
    // The plug-in declares three out-ports: 0 (status) to 3 exist.
    struct Case {
        int port;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {3, true}, {4, false}, {-1, false}};
    for (const Case& c : cases) {
        QUOR_OUTCOLUMN col = quor_outport_create_column(comp_, c.port, "v", QUOR_DATA_TYPE{QUOR_TYPE_INT32, 0},
                                                        lowOptions());
        EXPECT_EQ(col != nullptr, c.ok) << c.port;
        if (!c.ok) {
            EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_OUT_PORT_NO_OUT_RANGE)) << c.port;
        }
    }
    // The same name again: a new handle on the same column.
    QUOR_OUTCOLUMN a = column("same", QUOR_TYPE_INT32);
    QUOR_OUTCOLUMN b = column("same", QUOR_TYPE_INT32);
    EXPECT_NE(a, b);
    EXPECT_EQ(dbColumn(a), dbColumn(b));
    EXPECT_EQ(dbColumn(a).name().rfind("out/1/same:", 0), 0u);

    EXPECT_EQ(quor_outport_create_column(comp_, 1, "bad name", QUOR_DATA_TYPE{QUOR_TYPE_INT32, 0}, lowOptions()),
              nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_INVALID_COLUMN_NAME));
}

TEST_F(NativeOutput, InsertsOfEachForm) {
    db::ColumnValueList keep;
    QUOR_OUTCOLUMN i32 = column("i32", QUOR_TYPE_INT32);
    const int32_t v = -7;
    ASSERT_TRUE(quor_outcolumn_insert_ts(i32, &v, 1'700'000'000'000'000'000ULL));
    db::ColumnValue last = lastOf(i32, keep);
    EXPECT_EQ(last.time.nanoseconds(), 1'700'000'000'000'000'000LL);
    EXPECT_EQ(*static_cast<const int32_t*>(last.data), -7);

    // Time 0: the engine's clock.
    QuorTime before = QuorTime::now();
    ASSERT_TRUE(quor_outcolumn_insert(i32, &v));
    EXPECT_GE(lastOf(i32, keep).time, before);

    QUOR_OUTCOLUMN text = column("text", QUOR_TYPE_STRING);
    ASSERT_TRUE(quor_outcolumn_insert(text, "hello"));
    last = lastOf(text, keep);
    EXPECT_STREQ(static_cast<const char*>(last.data), "hello");

    QUOR_OUTCOLUMN bin = column("bin", QUOR_TYPE_BINARY);
    const char blob[] = {1, 0, 2};
    ASSERT_TRUE(quor_outcolumn_insert_binary(bin, blob, sizeof blob));
    last = lastOf(bin, keep);
    ASSERT_EQ(last.size, 3u);
    EXPECT_EQ(std::memcmp(last.data, blob, 3), 0);
    // A size that does not fit the type.
    EXPECT_FALSE(quor_outcolumn_insert_binary_ts(i32, blob, 3, 0));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::DB_INVALID_DATA_LENGTH));

    // Count 0 never reaches the column (not even a handle is needed); a low column refuses more.
    EXPECT_TRUE(quor_outcolumn_insert_multisamples(nullptr, nullptr, 0, 0));
    const int32_t several[] = {1, 2, 3};
    EXPECT_FALSE(quor_outcolumn_insert_multisamples(i32, several, 0, 3));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::DB_NOT_INSERT_MULTI_SAMPLE_DATA_LOW));
    QUOR_OUTCOLUMN middle = quor_outport_create_column(comp_, 1, "m", QUOR_DATA_TYPE{QUOR_TYPE_INT32, 0},
                                                       QUOR_COLUMN_OPTIONS{column_type_middle, 100, 0, 0, 0});
    ASSERT_NE(middle, nullptr);
    ASSERT_TRUE(quor_outcolumn_insert_multisamples(middle, several, 1'700'000'000'000'000'000ULL, 3));
    last = lastOf(middle, keep);
    EXPECT_EQ(*static_cast<const int32_t*>(last.data), 3);
    EXPECT_EQ(last.time.nanoseconds(), 1'700'000'000'000'000'000LL + 2 * 10 * MS);
}

TEST_F(NativeOutput, InsertsReportToTheRunTotals) {
    instance_->getRunStatus().prepareSpecialColumns();
    QUOR_OUTCOLUMN i32 = column("i32", QUOR_TYPE_INT32);
    const int32_t values[] = {1, 2, 3};
    ASSERT_TRUE(quor_outcolumn_insert(i32, &values[0]));
    ASSERT_TRUE(quor_outcolumn_insert_binary(i32, &values[1], 4));
    instance_->getRunStatus().applyInputOutputStatus();
    auto total = [&](const char* name) {
        db::ColumnValueList last = instance_->getOutPort(0).getColumn(name).getLastValue();
        return last.values.empty() ? uint64_t{0} : *static_cast<const uint64_t*>(last.values[0].data);
    };
    EXPECT_EQ(total("total_output_data_count"), 2u);
    EXPECT_EQ(total("total_output_data_bytes"), 8u);

    // Two threads, each through its own handle, while the totals are written meanwhile.
    QUOR_OUTCOLUMN x = column("x", QUOR_TYPE_INT32);
    QUOR_OUTCOLUMN y = column("y", QUOR_TYPE_INT32);
    std::atomic<bool> done{false};
    std::thread applier([&] {
        while (!done) instance_->getRunStatus().applyInputOutputStatus();
    });
    auto writeMany = [](QUOR_OUTCOLUMN col) {
        for (int32_t i = 0; i < 1000; ++i) quor_outcolumn_insert_ts(col, &i, 1'700'000'000'000'000'000ULL + i);
    };
    std::thread a(writeMany, x), b(writeMany, y);
    a.join();
    b.join();
    done = true;
    applier.join();
    instance_->getRunStatus().applyInputOutputStatus();
    EXPECT_EQ(total("total_output_data_count"), 2002u);
    EXPECT_EQ(total("total_output_data_bytes"), 8008u);
}

// Handles end with their run; what was inserted through them stays counted.
TEST_F(NativeOutput, TotalsOutliveTheRunsHandles) {
    hooks_->main = [](QUOR_COMPONENT c, const char*, QUOR_STATUS) {
        QUOR_OUTCOLUMN col = quor_outport_create_column(c, 1, "v", QUOR_DATA_TYPE{QUOR_TYPE_INT64, 0},
                                                        QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 0});
        for (int64_t i = 0; i < 3; ++i) quor_outcolumn_insert(col, &i);
        return true;
    };
    for (int run = 1; run <= 2; ++run) {
        instance_->ready().go();
        ASSERT_TRUE(eventually([&] { return instance_->getThreadState() == ThreadState::Idle; }));
        instance_->stop(true, 20);
        instance_->getRunStatus().applyInputOutputStatus();
        db::ColumnValueList last = instance_->getOutPort(0).getColumn("total_output_data_count").getLastValue();
        ASSERT_EQ(last.values.size(), 1u);
        EXPECT_EQ(*static_cast<const uint64_t*>(last.values[0].data), 3u * run);
    }
}

TEST_F(NativeOutput, ConfirmedTimes) {
    auto reader = create("reader");
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, instance_, 2);
    framework_->linkFlowlinkDestination(flowlink, reader, 1);
    quor_outport_register_confirmed_time(comp_, 2, 1'700'000'000'000'000'000ULL);
    EXPECT_EQ(flowlink->getConfirmedTime().nanoseconds(), 1'700'000'000'000'000'000LL);
    QuorTime before = QuorTime::now();
    quor_outport_register_confirmed_time(comp_, 2, 0);  // now
    EXPECT_GE(flowlink->getConfirmedTime(), before);
    quor_outport_register_confirmed_time(comp_, 4, 0);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_OUT_PORT_NO_OUT_RANGE));
}

TEST_F(NativeOutput, FilesStoredWithAndWithoutMeta) {
    QUOR_OUTCOLUMN files = column("files", QUOR_TYPE_FILE);
    db::ColumnValueList keep;
    struct Case {
        const char* label;
        const QUOR_FILE_METAINFO* meta;
        const char* media;
        const char* name;
        quor_time_t begin, end;
    };
    const QUOR_FILE_METAINFO meta{"text/csv", "out.csv", 11, 22};
    const QUOR_FILE_METAINFO nullTexts{nullptr, nullptr, 5, 6};
    const Case cases[] = {
        {"meta", &meta, "text/csv", "out.csv", 11, 22},
        {"null meta", nullptr, "", "", 0, 0},
        {"null texts", &nullTexts, "", "", 5, 6},
    };
    quor_time_t ts = 1'700'000'000'000'000'000ULL;
    for (const Case& c : cases) {
        QUOR_FILE* file = quor_outcolumn_open_file(files);
        ASSERT_NE(file, nullptr) << c.label;
        std::fputs("a,b\n1,2\n", file->fp);
        ASSERT_TRUE(quor_outcolumn_insert_file(file, ++ts, c.meta)) << c.label;
        db::ColumnValue last = lastOf(files, keep);
        QUOR_FILE_INFO info = QUOR_RECORD_GET_FILE_INFO(static_cast<const char*>(last.data), last.size);
        ASSERT_NE(info.file_path, nullptr) << c.label;
        EXPECT_EQ(info.file_size, 8u) << c.label;
        EXPECT_STREQ(info.media_type, c.media) << c.label;
        EXPECT_STREQ(info.filename, c.name) << c.label;
        EXPECT_EQ(info.begin_timestamp, c.begin) << c.label;
        EXPECT_EQ(info.end_timestamp, c.end) << c.label;
        EXPECT_EQ(info.content, nullptr);
        EXPECT_EQ(std::filesystem::path(info.file_path).parent_path(), database_->fileStore().directory());
        std::ifstream stored(info.file_path);
        std::stringstream content;
        content << stored.rdbuf();
        EXPECT_EQ(content.str(), "a,b\n1,2\n") << c.label;
    }
    EXPECT_TRUE(temporaryFiles().empty());

    // Disposed: the temporary file is gone.
    QUOR_FILE* file = quor_outcolumn_open_file(files);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(temporaryFiles().size(), 1u);
    quor_outcolumn_dispose_file(file);
    EXPECT_TRUE(temporaryFiles().empty());
    quor_outcolumn_dispose_file(nullptr);

    // Not a file column.
    EXPECT_EQ(quor_outcolumn_open_file(column("i32", QUOR_TYPE_INT32)), nullptr);
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_NOT_INSERT_FILE_NON_FILE_TYPE));
}

// A file whose size or content cannot be made certain never reaches the store: the insert
// fails with 101 and the errno, the temporary file is removed and the handle freed.
TEST_F(NativeOutput, FileInsertFailuresRemoveTheTemporaryFile) {
    QUOR_OUTCOLUMN files = column("files", QUOR_TYPE_FILE);
    struct Case {
        const char* label;
        void (*spoil)(QUOR_FILE*);
        int errnoExpected;
    } cases[] = {
        {"flush at close fails",
         [](QUOR_FILE* f) {
             std::fputs("lost", f->fp);
             ::close(::fileno(f->fp));  // the buffered bytes can no longer be written
         },
         EBADF},
        {"not seekable",
         [](QUOR_FILE* f) {
             int fds[2];
             ASSERT_EQ(::pipe(fds), 0);
             std::fclose(f->fp);
             ::close(fds[0]);
             f->fp = ::fdopen(fds[1], "w");
         },
         ESPIPE},
    };
    for (const Case& c : cases) {
        QUOR_FILE* file = quor_outcolumn_open_file(files);
        ASSERT_NE(file, nullptr) << c.label;
        c.spoil(file);
        EXPECT_FALSE(quor_outcolumn_insert_file(file, 0, nullptr)) << c.label;
        QUOR_API_ERROR error = quor_get_api_error();
        EXPECT_EQ(error.code, codeOf(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN)) << c.label;
        EXPECT_EQ(error.system_errno, c.errnoExpected) << c.label;
        EXPECT_TRUE(temporaryFiles().empty()) << c.label;
        EXPECT_TRUE(ComponentInstanceC::fromOutColumn(files)->column.getLastValue().values.empty()) << c.label;
    }
}

// A file the column refuses (here a time before the column's newest) leaves nothing in the
// store: left there under its value's name, it would refuse every retry of that value with 103
// (the store's move never replaces a file) until its expiry. Each refusal is the column's, as
// the database refused it (40), and counted with the column's other failed inserts.
TEST_F(NativeOutput, ARefusedFileLeavesNothingThatBlocksItsRetry) {
    QUOR_OUTCOLUMN files = column("files", QUOR_TYPE_FILE);
    const db::Column stored = dbColumn(files);
    const quor_time_t newest = 1'700'000'000'000'000'000ULL;
    auto insertAt = [&](quor_time_t ts) {
        QUOR_FILE* file = quor_outcolumn_open_file(files);
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return false;
        std::fputs("x", file->fp);
        return quor_outcolumn_insert_file(file, ts, nullptr);
    };
    ASSERT_TRUE(insertAt(newest));
    const std::filesystem::path refusedName =
        database_->fileStore().directory() /
        database_->fileStore().makeStoredName(stored.columnId(), stored.info().options.storageGroup,
                                              QuorTime(static_cast<int64_t>(newest - 1)));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_FALSE(insertAt(newest - 1)) << attempt;
        EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::DB_DATABASE_INSERT_ERROR)) << attempt;
        EXPECT_FALSE(std::filesystem::exists(refusedName)) << attempt;
        EXPECT_TRUE(temporaryFiles().empty()) << attempt;
    }
    // The first logged at once, the others counted for the column's next line.
    EXPECT_EQ(stored.info().insertFailures.pending(), 2u);
    std::size_t inStore = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(database_->fileStore().directory()))
        ++inStore;
    EXPECT_EQ(inStore, 1u);
    EXPECT_TRUE(insertAt(newest + 1));
}

// How far an out-column is in the data files: a stored file's value lies after the answer until
// the database is written, then before it; a column kept in memory only is never written.
TEST_F(NativeOutput, WrittenUntilTellsWhatACrashWouldKeep) {
    QUOR_OUTCOLUMN memory = column("memory", QUOR_TYPE_FILE);
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Short;
    instance_->getOutPort(1).setColumnSettings({TargetColumnSetting(stored, TargetPattern("kept", db::DataTypeBitSet::FULL))});
    QUOR_OUTCOLUMN kept = column("kept", QUOR_TYPE_FILE);
    ASSERT_EQ(dbColumn(kept).info().options.storageGroup, db::StorageGroup::Short);

    QUOR_FILE* file = quor_outcolumn_open_file(kept);
    ASSERT_NE(file, nullptr);
    std::fputs("x", file->fp);
    const quor_time_t at = quor_timestamp();
    ASSERT_TRUE(quor_outcolumn_insert_file(file, at, nullptr));
    EXPECT_LE(quor_outcolumn_written_until(kept), at);
    EXPECT_NE(quor_outcolumn_written_until(kept), 0u) << "a failure";
    EXPECT_EQ(quor_outcolumn_written_until(memory), UINT64_MAX);
    database_->syncForShutdown();
    EXPECT_GT(quor_outcolumn_written_until(kept), at);
}

// A file store whose folder refuses files (here swapped with a file: ENOTDIR) refuses each step
// of a file's way in with its errno: the opening of a file (101), and the storing of one opened
// before (103); nothing is stored. The opening's refusals count with the column's failed inserts,
// so that a writer opening a file for every value costs the log a line an interval.
TEST_F(NativeOutput, ARefusingFileStoreFailsEachStepWithItsErrno) {
    QUOR_OUTCOLUMN files = column("files", QUOR_TYPE_FILE);
    const db::Column stored = dbColumn(files);
    QUOR_FILE* opened = quor_outcolumn_open_file(files);
    ASSERT_NE(opened, nullptr);
    std::fputs("x", opened->fp);
    testing::DisplacedDirectory folder(database_->fileStore().directory());
    folder.displace();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(quor_outcolumn_open_file(files), nullptr) << attempt;
        EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN)) << attempt;
        EXPECT_EQ(quor_get_api_error().system_errno, ENOTDIR) << attempt;
    }
    EXPECT_EQ(stored.info().insertFailures.pending(), 2u);
    EXPECT_FALSE(quor_outcolumn_insert_file(opened, 0, nullptr));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN));
    EXPECT_EQ(quor_get_api_error().system_errno, ENOTDIR);
    EXPECT_EQ(stored.info().insertFailures.pending(), 3u);
    folder.restore();
    EXPECT_TRUE(dbColumn(files).getLastValue().values.empty());
}

// A file store that refuses a file opened before (its folder swapped with a file, or its move and
// unlink refused with each errno): the insert fails, and the framework cannot remove the file it
// gave up then. Once the store takes files again, the writer's next try removes it: no file of a
// given-up insert stays in the store.
int storeRefusal = 0;  // the errno of the refused move and unlink, 0: none refused
int refusingRename(const char* from, const char* to) {
    if (storeRefusal == 0) return db::SYSTEM_FILE_STORE_CALLS.renameNoReplace(from, to);
    errno = storeRefusal;
    return -1;
}
int refusingUnlink(const char* path) {
    if (storeRefusal == 0) return db::SYSTEM_FILE_STORE_CALLS.unlink(path);
    errno = storeRefusal;
    return -1;
}
const db::FileStoreCalls REFUSING_STORE = {db::SYSTEM_FILE_STORE_CALLS.open, refusingRename,
                                           db::SYSTEM_FILE_STORE_CALLS.link, refusingUnlink,
                                           db::SYSTEM_FILE_STORE_CALLS.openRead};

TEST_F(NativeOutput, AFileARefusingStoreKeptIsRemovedAtTheNextTry) {
    QUOR_OUTCOLUMN files = column("files", QUOR_TYPE_FILE);
    testing::DisplacedDirectory folder(database_->fileStore().directory());
    struct Refusal {
        std::string name;
        std::function<void()> refuse, restore;
    };
    std::vector<Refusal> refusals = {{"swapped with a file", [&] { folder.displace(); }, [&] { folder.restore(); }}};
    for (const int error : {EACCES, EPERM, EROFS, EIO, EBUSY})
        refusals.push_back({"errno " + std::to_string(error), [error] { storeRefusal = error; },
                            [] { storeRefusal = 0; }});
    database_->fileStore().setCalls(&REFUSING_STORE);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        QUOR_FILE* opened = quor_outcolumn_open_file(files);
        ASSERT_NE(opened, nullptr);
        std::fputs("x", opened->fp);
        r.refuse();
        EXPECT_FALSE(quor_outcolumn_insert_file(opened, 0, nullptr));
        r.restore();
        const std::vector<std::filesystem::path> left = temporaryFiles();
        ASSERT_EQ(left.size(), 1u) << "the refusal let the file go: nothing to show";
        QUOR_FILE* next = quor_outcolumn_open_file(files);
        ASSERT_NE(next, nullptr);
        EXPECT_FALSE(std::filesystem::exists(left[0])) << "left in the store";
        std::fputs("y", next->fp);
        EXPECT_TRUE(quor_outcolumn_insert_file(next, 0, nullptr));
        EXPECT_TRUE(temporaryFiles().empty());
    }
    database_->fileStore().setCalls(&db::SYSTEM_FILE_STORE_CALLS);
}

TEST(NativeStatus, AddErrorReadsParametersUpToEnd) {
    QUOR_STATUS status = quor_status_alloc();
    ASSERT_NE(status, nullptr);
    auto& record = *static_cast<QuorStatusImpl*>(status);

    QUOR_ERROR_INFO info{};
    info._error_type_index = 3;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
    info._error_parameter[0].i64 = 5;
    info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[1].str = "ab";
    info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_END;
    info._error_parameter[3].type = _QUOR_ERROR_PARAM_TYPE_U64;  // after END: never read
    quor_status_add_error(status, info);
    ASSERT_EQ(record.errors.size(), 1u);
    std::vector<uint8_t> bytes;
    record.errors[0].serialize(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 14, 1, 5, 0, 0, 0, 0, 0, 0, 0, 4, 3, 'a', 'b', 0}));

    // Seven parameters without END, one of an unknown type; the index's low byte.
    QUOR_ERROR_INFO full{};
    full._error_type_index = 0x102;
    for (int i = 0; i < 7; ++i) {
        full._error_parameter[i].type = _QUOR_ERROR_PARAM_TYPE_DBL;
        full._error_parameter[i].dbl = i;
    }
    const int unknownType = 9;  // what C code may store in the enum's bytes
    std::memcpy(&full._error_parameter[4].type, &unknownType, sizeof unknownType);
    quor_status_add_error(status, full);
    ASSERT_EQ(record.errors.size(), 2u);
    EXPECT_EQ(record.errors[1].index, 2);
    EXPECT_EQ(record.errors[1].parameters.size(), 6u);
    EXPECT_EQ(record.errors[1].parameters[5].value.d, 6.0);

    quor_status_set_total_emission_count(status, 1);
    quor_status_set_total_emission_bytes(status, 2);
    quor_status_set_total_received_count(status, 3);
    quor_status_set_total_received_bytes(status, 4);
    EXPECT_EQ(record.totalReceivedBytes, 4u);
    quor_status_clear(status);
    EXPECT_TRUE(record.errors.empty());
    EXPECT_FALSE(record.totalEmissionCount.has_value());
    quor_status_free(status);
    quor_status_free(nullptr);
    quor_status_clear(nullptr);
    quor_status_add_error(nullptr, info);
}

// An error the component counts itself is replaced by type; the record's other errors stay.
TEST_F(NativeOutput, StatusErrorsOfOneTypeAreRemoved) {
    QUOR_STATUS status = quor_status_alloc();
    QuorStatusImpl& record = *static_cast<QuorStatusImpl*>(status);
    int64_t distinct = 0;  // a parameter that keeps any two errors from being counted as one
    for (int index : {5, 19, 7, 19, 0x113}) {
        QUOR_ERROR_INFO info{};
        info._error_type_index = index;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[0].i64 = ++distinct;
        quor_status_add_error(status, info);
    }
    ASSERT_EQ(record.errors.size(), 5u);
    quor_status_remove_errors(status, 19);  // 0x113 is stored as 19 too
    ASSERT_EQ(record.errors.size(), 2u);
    EXPECT_EQ(record.errors[0].index, 5);
    EXPECT_EQ(record.errors[1].index, 7);
    quor_status_remove_errors(status, 3);
    EXPECT_EQ(record.errors.size(), 2u);
    quor_status_remove_errors(nullptr, 5);
    quor_status_free(status);
}

TEST_F(NativeOutput, RegisteredStatusIsStored) {
    instance_->getRunStatus().prepareSpecialColumns();
    QUOR_STATUS status = quor_status_alloc();
    QUOR_ERROR_INFO info{};
    info._error_type_index = 1;
    quor_status_add_error(status, info);
    quor_component_register_status(comp_, status);
    QuorStatusImpl stored = testing::lastStoredStatus(*instance_);
    EXPECT_EQ(stored.instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
    ASSERT_EQ(stored.errors.size(), 1u);
    EXPECT_EQ(stored.errors[0].index, 1);
    quor_status_free(status);
}

TEST_F(NativeOutput, InstanceServices) {
    EXPECT_EQ(quor_component_get_db(comp_), database_->engineHandle());
    EXPECT_EQ(quor_current_loglevel(), QUOR_LOG_LEVEL_INFO);  // no writer: lines at INFO pass
    {
        // The writer's level, also after it is changed while running.
        LogWriter::init({}, 0, Level::ERROR, 1.0f, 0, true);
        EXPECT_EQ(quor_current_loglevel(), QUOR_LOG_LEVEL_ERROR);
        setLogLevel(Level::DEBUG);
        EXPECT_EQ(quor_current_loglevel(), QUOR_LOG_LEVEL_DEBUG);
        setLogLevel(Level::TRACE);
        EXPECT_EQ(quor_current_loglevel(), QUOR_LOG_LEVEL_TRACE);
        logger.reset();
    }
    EXPECT_FALSE(quor_component_runnable(comp_));  // not started
    QuorTime before = QuorTime::now();
    EXPECT_GE(static_cast<int64_t>(quor_timestamp()), before.nanoseconds());
    quor_log(QUOR_LOG_LEVEL_INFO, "a line from %s", "no instance");
    quor_log_component(comp_, QUOR_LOG_LEVEL_DEBUG, "%d", 1);

    std::shared_ptr<ComponentInstance> seen;
    std::thread([&] {
        quor_set_current_thread_context(comp_);
        seen = CURRENT_COMPONENT.lock();
    }).join();
    EXPECT_EQ(seen, instance_);

    _quor_test_api(2);
    try {
        _quor_test_api(0);
        ADD_FAILURE() << "kind 0 throws";
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::CORE_NONE);
        EXPECT_EQ(e.getArgs(), std::vector<std::string>{"foo"});
    }
    try {
        _quor_test_api(1);
        ADD_FAILURE() << "kind 1 throws";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bar");
    }
}

// The interval loop run from the plug-in's main. Each call of proc is recorded; proc may hold
// a call until the clock has passed a point, and ends the loop after a number of calls.
struct Tick {
    int64_t scheduled;
    int skipped;
    int64_t entered;
    int64_t returned;
};
struct IntervalRun {
    std::mutex mutex;
    std::vector<Tick> ticks;  // guarded by mutex
    quor_time_t start = 0;
    int64_t startAhead = 0;  // not 0: start is this far after the moment of the call
    uint64_t intervalUs = 0;
    int callsBeforeFalse = 1 << 30;
    int holdCall = -1;        // this call returns only once the clock passed holdUntil
    int64_t holdUntil = 0;    // with startAhead: relative to start
    std::atomic<int> result{-1};  // what interval_call returned: 0, 1
    std::atomic<bool> started{false};
};
IntervalRun* intervalRun = nullptr;

bool recordTick(QUOR_COMPONENT, void* arg, quor_time_t scheduled, int skipped, QUOR_STATUS status) {
    auto* run = static_cast<IntervalRun*>(arg);
    EXPECT_NE(status, nullptr);
    Tick tick{static_cast<int64_t>(scheduled), skipped, QuorTime::now().nanoseconds(), 0};
    std::size_t n;
    {
        std::lock_guard lock(run->mutex);
        n = run->ticks.size();
    }
    if (static_cast<int>(n) == run->holdCall)
        while (QuorTime::now().nanoseconds() <= run->holdUntil) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tick.returned = QuorTime::now().nanoseconds();
    std::lock_guard lock(run->mutex);
    run->ticks.push_back(tick);
    return static_cast<int>(run->ticks.size()) < run->callsBeforeFalse;
}

bool intervalMain(QUOR_COMPONENT c, const char*, QUOR_STATUS) {
    if (intervalRun->startAhead != 0) {
        intervalRun->start = static_cast<quor_time_t>((QuorTime::now() + intervalRun->startAhead).nanoseconds());
        intervalRun->holdUntil += static_cast<int64_t>(intervalRun->start);
    }
    intervalRun->started = true;
    intervalRun->result =
        quor_component_interval_call(c, recordTick, intervalRun, intervalRun->start, intervalRun->intervalUs) ? 1 : 0;
    return true;
}

class IntervalCall : public NativeOutput {
protected:
    void SetUp() override {
        NativeOutput::SetUp();
        intervalRun = &run_;
        hooks_->main = intervalMain;
    }
    void runToEnd() {
        instance_->ready().go();
        ASSERT_TRUE(eventually([&] { return run_.result != -1; }));
        instance_->stop(true, 20);
    }
    IntervalRun run_;
};

TEST_F(IntervalCall, ZeroIntervalIsRefused) {
    EXPECT_FALSE(quor_component_interval_call(comp_, recordTick, &run_, 0, 0));
    EXPECT_EQ(quor_get_api_error().code, codeOf(ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED));
    EXPECT_TRUE(run_.ticks.empty());
}

// A stop asked for before the sleep begins (an instance that is not running has its control at
// Stop) is seen by the sleep itself: it returns at once instead of sleeping for an hour.
TEST_F(IntervalCall, StopAskedBeforeTheSleepIsNotSleptThrough) {
    quor_time_t hourAhead = static_cast<quor_time_t>((QuorTime::now() + 3'600'000 * MS).nanoseconds());
    EXPECT_TRUE(quor_component_interval_call(comp_, recordTick, &run_, hourAhead, 1000));
    EXPECT_FALSE(instance_->sleepUntil(QuorTime::now() + 3'600'000 * MS));
    EXPECT_TRUE(run_.ticks.empty());
}

TEST_F(IntervalCall, DistantStartIsTheFirstTick) {
    run_.intervalUs = 20'000;
    run_.startAhead = 300 * MS;
    run_.callsBeforeFalse = 3;
    runToEnd();
    EXPECT_EQ(run_.result, 0);  // proc's false ends the loop with false
    ASSERT_EQ(run_.ticks.size(), 3u);
    for (std::size_t k = 0; k < run_.ticks.size(); ++k) {
        const Tick& t = run_.ticks[k];
        EXPECT_EQ(t.scheduled, static_cast<int64_t>(run_.start) + static_cast<int64_t>(k) * 20 * MS) << k;
        EXPECT_GE(t.entered, t.scheduled) << k;  // never called before its tick
    }
    EXPECT_EQ(run_.ticks[0].skipped, 0);
}

TEST_F(IntervalCall, StartNowGivesTheNextTick) {
    run_.intervalUs = 30'000;
    run_.callsBeforeFalse = 1;
    int64_t before = QuorTime::now().nanoseconds();
    runToEnd();
    ASSERT_EQ(run_.ticks.size(), 1u);
    // Start 0 is the time of the call: the first tick lies one interval after it.
    EXPECT_GT(run_.ticks[0].scheduled, before + 30 * MS - 1);
    EXPECT_EQ(run_.ticks[0].skipped, 0);
}

// A call that runs past more than one further tick: the late ticks are skipped, never run in a
// burst, and the next call tells how many. Checked as invariants of the scheduled ticks and the
// clock readings around each call, which hold however the threads are scheduled.
TEST_F(IntervalCall, LateTicksAreSkippedAndCounted) {
    const int64_t interval = 100 * MS;
    run_.intervalUs = 100'000;
    run_.startAhead = 200 * MS;
    run_.holdCall = 0;
    run_.holdUntil = 25 * interval / 10;  // 2.5 intervals after start
    run_.callsBeforeFalse = 3;
    runToEnd();
    ASSERT_EQ(run_.ticks.size(), 3u);
    const std::vector<Tick>& t = run_.ticks;
    EXPECT_EQ(t[0].scheduled, static_cast<int64_t>(run_.start));
    for (std::size_t k = 1; k < t.size(); ++k) {
        // Each tick follows the last called one by the skipped ones and one more.
        EXPECT_EQ(t[k].scheduled, t[k - 1].scheduled + (t[k].skipped + 1) * interval) << k;
        // A tick is called only when it is late by at most one interval.
        EXPECT_GE(t[k].scheduled + interval, t[k - 1].returned) << k;
        EXPECT_GE(t[k].entered, t[k].scheduled) << k;
    }
    // start + interval was late by more than one interval when the held call returned.
    EXPECT_GE(t[1].skipped, 1);
}

TEST_F(IntervalCall, StopDuringTheSleepEndsWithTrue) {
    run_.intervalUs = 3'600'000'000ULL;  // the first tick is an hour away
    instance_->ready().go();
    ASSERT_TRUE(eventually([&] { return run_.started.load(); }));
    EXPECT_TRUE(quor_component_runnable(comp_));
    ASSERT_TRUE(instance_->stop(true, 20));
    EXPECT_EQ(run_.result, 1);
    EXPECT_TRUE(run_.ticks.empty());
    EXPECT_FALSE(quor_component_runnable(comp_));
}

}  // namespace
}  // namespace quor::core::fw
