// The serializer base on a native instance of the framework's test plug-in, with a writer of
// fixed lines: files opened, stored (names, meta, read position) and discarded, the size test
// in 64 bits with the footer and line end counted, and the mapping of failures to status errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include <unistd.h>

#include "base_serializer.h"
#include "native/component_api.h"
#include "native_fixture.h"
#include "quor_exception.h"
#include "quor_status.h"
#include "quorcomp_common.h"

namespace quor::core::fw {
namespace {

using namespace corvantaquor::component::standard::serializer::commons;

// Header "H\n", one "D<n>\n" per record, footer "F\n" (its two bytes reserved by the size test).
class LineWriter : public BaseSerializer {
public:
    LineWriter(BASE_CONFIG& config, QUOR_COMPONENT comp, QUOR_STATUS status) : BaseSerializer(config, comp, status) {
        media_type = "text/plain";
        extension = "txt";
        write_buf_size = 1024;
        write_buf = new char[write_buf_size];
    }
    ~LineWriter() override { delete[] write_buf; }

    int put(const std::string& line) {
        if (check_file_size(write_buf_size - static_cast<uint32_t>(line.size()), 0) == 1) return 1;
        write_bytes(line.data(), line.size(), "Can not write");
        return 0;
    }
    int write_header(const QUOR_INCOLUMN_LIST*) override { return put(header); }
    int write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) override {
        if (put("D" + std::to_string(record->timestamp) + "\n") == 1) return 1;
        total_write_cnt += 1;
        data_last_ts = rr->timerange_end;
        return 0;
    }
    int write_footer() override { return put("F\n"); }
    uint64_t footer_reserve() const override { return 2; }

    using BaseSerializer::check_file_size;
    using BaseSerializer::clm_file;
    using BaseSerializer::close_file;
    using BaseSerializer::convert_data_name;
    using BaseSerializer::curr_event_id;
    using BaseSerializer::file_open;
    using BaseSerializer::file_ops;
    using BaseSerializer::dropped_records;
    using BaseSerializer::held;
    using BaseSerializer::hold_limit;
    using BaseSerializer::position_wait_ns;
    using BaseSerializer::save_durable_positions;
    using BaseSerializer::settle_positions;
    using BaseSerializer::waiting_positions;
    using BaseSerializer::stray_files;
    using BaseSerializer::report_hold;
    using BaseSerializer::retry_held;
    using BaseSerializer::get_file_tm;
    using BaseSerializer::handle_exception;
    using BaseSerializer::handle_fw_exception;
    using BaseSerializer::handle_std_exception;
    using BaseSerializer::hf;
    using BaseSerializer::is_stat_cols;
    using BaseSerializer::is_stat_cols_map;
    using BaseSerializer::open_file;
    using BaseSerializer::save_file;
    using BaseSerializer::save_file_with_handle_exception;
    using BaseSerializer::setup_statistics_columns;
    using BaseSerializer::total_write_size;
    using BaseSerializer::write_record;

    std::string header = "H\n";
};

// 2024-03-05T06:07:08Z
constexpr quor_time_t T0 = 1709618828ULL * 1000000000ULL;

class Serializer : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        framework_->optionalInfoFilePath = (tmp_ / "info").string();
        instance_ = createNative("ser1");
        ASSERT_NE(instance_, nullptr);
        comp_ = instance_->getHandle();
        status_ = quor_status_alloc();
    }
    void TearDown() override {
        quor_status_free(status_);
        NativeInstance::TearDown();
    }
    QuorStatusImpl& status() { return *static_cast<QuorStatusImpl*>(status_); }
    std::vector<std::filesystem::path> temporaryFiles() {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(database_->fileStore().directory()))
            // A UUID; a stored name may have 36 characters too, once column ids reach three digits.
            if (const std::string name = entry.path().filename().string(); name.size() == 36 && name[8] == '-')
                found.push_back(entry.path());
        return found;
    }
    // The newest stored file of "output_file": its info and its bytes.
    std::string lastFile(LineWriter& w, QUOR_FILE_INFO* out) {
        keep_ = ComponentInstanceC::fromOutColumn(w.clm_file)->column.getLastValue();
        EXPECT_EQ(keep_.values.size(), 1u);
        if (keep_.values.empty()) return "";
        *out = QUOR_RECORD_GET_FILE_INFO(static_cast<const char*>(keep_.values[0].data), keep_.values[0].size);
        std::ifstream in(out->file_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static QUOR_COLUMN_READ_RESULT result(quor_time_t end) {
        QUOR_COLUMN_READ_RESULT rr{};
        rr.timerange_end = end;
        return rr;
    }
    static QUOR_RECORD record(quor_time_t ts) {
        QUOR_RECORD r{};
        r.data_count = 1;
        r.data_size = sizeof(QUOR_RECORD);
        r.timestamp = ts;
        return r;
    }

    // Record ts of a run of files of three records: its file opened first when none is, and saved
    // after every third record.
    void writeInFilesOfThree(LineWriter& w, quor_time_t ts) {
        QUOR_COLUMN_READ_RESULT rr = result(ts);
        QUOR_RECORD r = record(ts);
        if (!w.file_open()) w.open_file(&list_, ts, &rr);
        ASSERT_EQ(w.write_data(&r, &rr), 0);
        if (ts % 3 == 0) w.save_file();
    }

    // The bytes of every file stored in "output_file" (since a time), oldest first.
    std::vector<std::string> storedFiles(LineWriter& w, time::QuorTime since = time::QuorTime(0)) {
        const time::QuorTime now = time::QuorTime::now();
        const time::QuorTime from = since.nanoseconds() != 0 ? since : now - 3'600'000'000'000;
        keep_ = ComponentInstanceC::fromOutColumn(w.clm_file)
                    ->column.getValuesInTimeRange(from, now + 3'600'000'000'000, false, 1 << 20);
        std::vector<std::string> files;
        for (const db::ColumnValue& v : keep_.values) {
            const QUOR_FILE_INFO info = QUOR_RECORD_GET_FILE_INFO(static_cast<const char*>(v.data), v.size);
            std::ifstream in(info.file_path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            files.push_back(text.str());
        }
        return files;
    }

    std::shared_ptr<ComponentInstanceC> instance_;
    QUOR_COMPONENT comp_ = nullptr;
    QUOR_STATUS status_ = nullptr;
    BASE_CONFIG config_;
    QUOR_INCOLUMN_LIST list_{};
    db::ColumnValueList keep_;
};

TEST(SerializerExceptionText, MessageAddsTheErrnoOnlyWhenKnown) {
    struct Case {
        int no;
        std::string expected;
    } cases[] = {{0, "Can not write"},
                 {-3, "Can not write"},
                 {ENOSPC, std::string("Can not write [errno:28 msg:") + std::strerror(ENOSPC) + "]"}};
    for (const Case& c : cases) {
        SerializerException e("Can not write", IO, c.no);
        EXPECT_EQ(e.get_message(), c.expected);
        EXPECT_EQ(&e.get_message(), &e.get_message());  // built once
        EXPECT_STREQ(e.what(), "Can not write");
    }
    SerializerFrameworkException f("Can not open file", 0x3000009, 5, 7);
    EXPECT_EQ(f.get_error_cause(), FRAMEWORK);
    EXPECT_EQ(f.get_error_no(), 0);
    EXPECT_EQ(f.get_code(), 0x3000009u);
    EXPECT_EQ(f.get_system_errno(), 5);
    EXPECT_EQ(f.get_db_error(), 7);
}

TEST(SerializerTables, ErrorTypesAndStatisticNames) {
    const char* names[] = {"NO_MEMORY", "PARAMETER_PARSE_ERROR", "FRAMEWORK_ERROR", "DISK_FULL",      "IO_ERROR",
                           "MAX_SIZE_ERROR", "INTERNAL_ERROR", "RECORDS_DROPPED", "VALUES_NOT_READ"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(ERROR_TYPES[i].name, names[i]);
    EXPECT_EQ(ERROR_TYPES[9].name, nullptr);
    EXPECT_STREQ(ERROR_TYPES[QUOR_ERROR_VALUES_NOT_READ].parameter_names[0], "count");
    EXPECT_STREQ(ERROR_TYPES[QUOR_ERROR_RECORDS_DROPPED].parameter_names[0], "count");
    EXPECT_STREQ(ERROR_TYPES[QUOR_ERROR_DISK_FULL].parameter_names[0], "filename");
    EXPECT_STREQ(ERROR_TYPES[QUOR_MAX_SIZE_ERROR].parameter_names[0], "maxsize");
    EXPECT_EQ(stat_type_text_map.size(), 29u);
    EXPECT_EQ(stat_type_text_map.at(1), "older");
    EXPECT_EQ(stat_type_text_map.at(10), "mean");
    EXPECT_EQ(stat_type_text_map.at(29), "skew");
}

TEST_F(Serializer, NamesStatisticsAndCalendar) {
    LineWriter w(config_, comp_, status_);
    QUOR_INCOLUMN a{}, b{};
    a.source_component = "plc1";
    a.data_name = "temp";
    b.source_component = "s";
    b.data_name = "d";
    b.output_name = "";
    b.stat_type = QUOR_AGGREGATION_STAT_TYPE_BASICMEAN;
    EXPECT_EQ(LineWriter::convert_data_name(a), "plc1:temp");
    EXPECT_EQ(LineWriter::convert_data_name(b), "");  // an empty output name still wins

    QUOR_INCOLUMN cols[] = {a, b};
    QUOR_INCOLUMN_LIST list{1, 2, cols};
    w.setup_statistics_columns(&list);
    EXPECT_TRUE(w.is_stat_cols);
    EXPECT_EQ(w.is_stat_cols_map, (std::map<int, bool>{{0, false}, {1, true}}));
    list.column_count = 1;
    w.setup_statistics_columns(&list);
    EXPECT_FALSE(w.is_stat_cols);
    EXPECT_EQ(w.is_stat_cols_map.size(), 1u);

    // A kind the list may hold but no statistic has is refused, not named by its number; it is
    // read as an integer (the enumeration has no value for it).
    for (uint32_t kind : {30u, 77u, 0xffffffffu}) {
        std::memcpy(&cols[1].stat_type, &kind, sizeof kind);
        list.column_count = 2;
        try {
            w.setup_statistics_columns(&list);
            ADD_FAILURE() << kind << " accepted";
        } catch (const SerializerException& e) {
            EXPECT_EQ(e.get_error_cause(), INTERNAL) << kind;
            EXPECT_EQ(std::string(e.what()).rfind("Unsupported statistic type (", 0), 0u) << e.what();
        }
    }

    struct tm tm {};
    w.get_file_tm(T0 + 999999999, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2024);
    EXPECT_EQ(tm.tm_mon + 1, 3);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_hour, 6);
    EXPECT_EQ(tm.tm_sec, 8);
}

// The limit is 64-bit and counts what is formatted, what the file holds, the line end still to
// come and the footer: a file closed for size always takes its footer within the limit.
TEST_F(Serializer, SizeTestIn64BitsWithFooterAndLineEnd) {
    LineWriter w(config_, comp_, status_);
    struct Case {
        uint32_t max_kb;
        uint64_t file;
        uint32_t formatted;
        uint64_t extra;
        int expected;
    } cases[] = {
        {0, UINT64_MAX / 2, 1000, 0, 0},        // no limit
        {1, 0, 1021, 0, 0},                     // 1021 + footer 2 = 1023
        {1, 0, 1022, 0, 1},                     // reaching the limit counts as over
        {1, 0, 1021, 1, 1},                     // the line end is counted
        {1, 1000, 20, 1, 0},                    // 1023
        {4194304, 5ULL << 30, 10, 0, 1},        // 4 GiB limit, 5 GiB file: no 32-bit wrap
        {4194304, (4ULL << 30) - 100, 10, 0, 0},
    };
    for (const Case& c : cases) {
        config_.max_size_kb = c.max_kb;
        w.total_write_size = c.file;
        EXPECT_EQ(w.check_file_size(1024 - c.formatted, c.extra), c.expected)
            << c.max_kb << " " << c.file << " " << c.formatted << " " << c.extra;
    }
}

TEST_F(Serializer, SavedFilesCarryMetaAndMoveTheReadPositionOutsideEvents) {
    LineWriter w(config_, comp_, status_);
    QUOR_COLUMN_READ_RESULT rr = result(T0 + 5);
    QUOR_RECORD r = record(T0);

    w.open_file(&list_, T0, &rr);
    ASSERT_EQ(w.write_data(&r, &rr), 0);
    w.save_file();
    EXPECT_EQ(w.hf, nullptr);
    QUOR_FILE_INFO info{};
    EXPECT_EQ(lastFile(w, &info), "H\nD" + std::to_string(T0) + "\nF\n");
    EXPECT_STREQ(info.media_type, "text/plain");
    EXPECT_STREQ(info.filename, "");
    EXPECT_EQ(info.begin_timestamp, T0);
    EXPECT_EQ(info.end_timestamp, 0u);
    EXPECT_EQ(quorcomp_get_last_search_time(comp_), T0 + 5);

    // Inside event 7 the file is named after the event and its first record; the position stays.
    w.curr_event_id = 7;
    rr = result(T0 + 50);
    w.open_file(&list_, T0, &rr);
    ASSERT_EQ(w.write_data(&r, &rr), 0);
    w.save_file();
    EXPECT_EQ(lastFile(w, &info).substr(0, 2), "H\n");
    EXPECT_STREQ(info.filename, "7_20240305060708.txt");
    EXPECT_EQ(quorcomp_get_last_search_time(comp_), T0 + 5);
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(Serializer, DiscardedAndAbandonedFilesLeaveNothingBehind) {
    QUOR_COLUMN_READ_RESULT rr = result(T0);
    {
        LineWriter w(config_, comp_, status_);
        w.open_file(&list_, T0, &rr);
        EXPECT_EQ(temporaryFiles().size(), 1u);
        w.close_file();
        EXPECT_TRUE(temporaryFiles().empty());
        w.open_file(&list_, T0, &rr);
    }  // destroyed with a file open
    EXPECT_TRUE(temporaryFiles().empty());

    // A header over the limit: the open throws MAX_SIZE.
    LineWriter w(config_, comp_, status_);
    config_.max_size_kb = 1;
    w.header = std::string(1023, 'h');
    try {
        w.open_file(&list_, T0, &rr);
        FAIL() << "no exception";
    } catch (SerializerException& e) {
        EXPECT_EQ(e.get_error_cause(), MAX_SIZE);
        EXPECT_STREQ(e.what(), "File size is over limit (write header)");
    }
    w.close_file();

    // A footer that no longer fits discards the file through the handled save.
    w.header = std::string(1020, 'h');
    w.open_file(&list_, T0, &rr);
    w.total_write_size = 1023;
    EXPECT_FALSE(w.save_file_with_handle_exception());
    EXPECT_EQ(w.hf, nullptr);
    ASSERT_EQ(status().errors.size(), 1u);
    EXPECT_EQ(status().errors[0].index, QUOR_MAX_SIZE_ERROR);
    EXPECT_TRUE(temporaryFiles().empty());
}

// A device with room for a number of bytes more: the write that crosses it is cut there and
// fails with ENOSPC, as on a full file system; unlimited room again when space returns.
size_t device_room = SIZE_MAX;
size_t filling_write(const void* data, size_t size, FILE* fp) {
    const size_t take = std::min(size, device_room);
    const size_t done = std::fwrite(data, 1, take, fp);
    device_room -= done;
    if (done < size) errno = ENOSPC;
    return done;
}
int filling_flush(FILE* fp) { return std::fflush(fp); }
const FileStoreOps FILLING_DEVICE = {quor_outcolumn_open_file, filling_write, filling_flush, quor_outcolumn_insert_file,
                                     quor_outcolumn_written_until, FRAMEWORK_STORE_OPS.dispose,
                                     FRAMEWORK_STORE_OPS.remove};

// The store fills at every byte of a run of four files of three records, stays full for the
// next records and the save of a file, and takes files again before the last ones: every file
// is stored whole, once, in order, a record cut by the failure is in none of them, and no
// temporary file is left. The read position moves only with a stored file.
TEST_F(Serializer, AFullStoreAtAnyByteCostsNoRecord) {
    const std::vector<std::string> expected = {"H\nD1\nD2\nD3\nF\n", "H\nD4\nD5\nD6\nF\n", "H\nD7\nD8\nD9\nF\n",
                                               "H\nD10\nD11\nD12\nF\n"};
    size_t total = 0;
    for (const std::string& file : expected) total += file.size();
    for (size_t room = 0; room <= total; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        instance_ = createNative("ser-room" + std::to_string(room));
        ASSERT_NE(instance_, nullptr);
        comp_ = instance_->getHandle();
        LineWriter w(config_, comp_, status_);
        w.file_ops = &FILLING_DEVICE;
        device_room = room;
        quor_time_t position_while_full = 0;
        for (quor_time_t ts = 1; ts <= 12; ++ts) {
            if (ts == 10) {
                position_while_full = quorcomp_get_last_search_time(comp_);
                device_room = SIZE_MAX;  // space returns
                w.retry_held(true);
                EXPECT_TRUE(w.held.empty());
            }
            ASSERT_NO_FATAL_FAILURE(writeInFilesOfThree(w, ts));
        }
        EXPECT_TRUE(w.held.empty());
        EXPECT_EQ(storedFiles(w), expected);
        EXPECT_TRUE(temporaryFiles().empty());
        EXPECT_EQ(quorcomp_get_last_search_time(comp_), 12u);
        // Nothing held was reported stored before space returned.
        const size_t files_before = room / expected[0].size();
        if (room < total) {
            EXPECT_LE(position_while_full, files_before * 3);
        }
    }
}

// "output_file" stored in a storage group: the database writes its values to the data files only
// when it synchronises (here when the test says), and a crash loses what it has not written.
// Whenever the database is written, after any of four files of three records, the saved read
// position never lies past the records of the files written, the only ones a crash would leave;
// it reaches them at the next look after the write. A run whose last files are not written within
// its wait at the end leaves the position where it was.
TEST_F(Serializer, TheReadPositionNeverPassesWhatTheDatabaseMadeDurable) {
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Short;
    for (quor_time_t written_after = 0; written_after <= 4; ++written_after) {
        SCOPED_TRACE("the database written after file " + std::to_string(written_after));
        instance_ = createNative("ser-durable" + std::to_string(written_after));
        ASSERT_NE(instance_, nullptr);
        comp_ = instance_->getHandle();
        instance_->getOutPort(1).setColumnSettings(
            {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        LineWriter w(config_, comp_, status_);
        w.position_wait_ns = 300000000;
        quor_time_t durable = 0;  // the last record of the files the database wrote
        for (quor_time_t ts = 1; ts <= 12; ++ts) {
            ASSERT_NO_FATAL_FAILURE(writeInFilesOfThree(w, ts));
            if (ts % 3 != 0) continue;
            if (ts / 3 == written_after) {
                database_->syncForShutdown();
                durable = ts;
                w.save_durable_positions();
                EXPECT_EQ(quorcomp_get_last_search_time(comp_), durable) << "after record " << ts;
            }
            EXPECT_LE(quorcomp_get_last_search_time(comp_), durable) << "after record " << ts;
        }
        w.settle_positions();
        EXPECT_TRUE(w.waiting_positions.empty());
        EXPECT_EQ(quorcomp_get_last_search_time(comp_), durable);
    }
}

// A store that refuses one of its calls with one errno, from the from-th call of that slot on,
// while refusing holds; the other slots and the calls before pass through. A refused write
// writes half its bytes first, as a device that fills part way; a refused insert frees the
// handle and removes the temporary file, as the framework's does.
enum StoreCall { OPEN, WRITE, FLUSH, INSERT, STORE_CALLS };
struct StoreRefusal {
    StoreCall call = OPEN;
    int error = 0;
    int from = 1;
    bool refusing = false;
    int calls[STORE_CALLS] = {};
    int refused = 0;
    int dbError = 0;  // an insert refused by the database with this error number (error 0)
    bool refuses(StoreCall c) {
        const bool now = ++calls[c] >= from && call == c && refusing;
        refused += now ? 1 : 0;
        return now;
    }
} store_refusal;

QUOR_FILE* refusing_open(QUOR_OUTCOLUMN column) {
    if (!store_refusal.refuses(OPEN)) return quor_outcolumn_open_file(column);
    keepApiError(QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, store_refusal.error, "refused"));
    return nullptr;
}
size_t refusing_write(const void* data, size_t size, FILE* fp) {
    if (!store_refusal.refuses(WRITE)) return std::fwrite(data, 1, size, fp);
    const size_t done = std::fwrite(data, 1, size / 2, fp);
    std::fflush(fp);
    errno = store_refusal.error;
    return done;
}
int refusing_flush(FILE* fp) {
    if (!store_refusal.refuses(FLUSH)) return std::fflush(fp);
    errno = store_refusal.error;
    return EOF;
}
bool refusing_insert(QUOR_FILE* file, quor_time_t ts, const QUOR_FILE_METAINFO* meta) {
    if (!store_refusal.refuses(INSERT)) return quor_outcolumn_insert_file(file, ts, meta);
    quor_outcolumn_dispose_file(file);
    if (store_refusal.dbError != 0)
        keepApiError(QuorDbException(ErrorId::DB_DATABASE_INSERT_ERROR, store_refusal.dbError, "output_file"));
    else
        keepApiError(QuorSysException(ErrorId::FW_NOT_MOVE_FILE_FILE_TYPE_COLUMN, store_refusal.error));
    return false;
}
const FileStoreOps REFUSING_STORE = {refusing_open, refusing_write, refusing_flush, refusing_insert,
                                     quor_outcolumn_written_until, FRAMEWORK_STORE_OPS.dispose,
                                     FRAMEWORK_STORE_OPS.remove};

// Every call of the store (open, write, flush, insert) refused with every errno a store answers
// with, from each of its calls in a run of four files of three records on; the serializer tries
// again while still refused (after the seventh record) and once the store takes files again
// (before the tenth). A refusal from a call the run makes only later is never met. Whatever the refusal, every file is stored whole, once, in order, no
// record is dropped, the status names the refusal and its errno while files are held, and no
// temporary file is left.
TEST_F(Serializer, EveryRefusalOfTheStoreAtEveryCallCostsNoRecord) {
    const std::vector<std::string> expected = {"H\nD1\nD2\nD3\nF\n", "H\nD4\nD5\nD6\nF\n", "H\nD7\nD8\nD9\nF\n",
                                               "H\nD10\nD11\nD12\nF\n"};
    // Calls of each slot in a run the store never refuses: a write and a flush for each header,
    // record and footer, an open and an insert for each file.
    const int calls[STORE_CALLS] = {4, 20, 20, 4};
    const char* const names[STORE_CALLS] = {"open", "write", "flush", "insert"};
    for (int call = OPEN; call < STORE_CALLS; ++call)
        for (const int error : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENOENT})
            for (int from = 1; from <= calls[call]; ++from) {
                SCOPED_TRACE(std::string(names[call]) + " errno " + std::to_string(error) + " from call " +
                             std::to_string(from));
                quor_status_clear(status_);
                const quor_time_t none = 0;
                quorcomp_set_last_search_time(comp_, &none);
                LineWriter w(config_, comp_, status_);
                const time::QuorTime run_start = time::QuorTime::now();
                w.file_ops = &REFUSING_STORE;
                store_refusal = StoreRefusal{static_cast<StoreCall>(call), error, from, true, {}};
                bool refusal_shown = false;
                for (quor_time_t ts = 1; ts <= 12; ++ts) {
                    if (ts == 8) w.retry_held(true);
                    if (ts == 10) {
                        store_refusal.refusing = false;
                        w.retry_held(true);
                        EXPECT_TRUE(w.held.empty());
                    }
                    ASSERT_NO_FATAL_FAILURE(writeInFilesOfThree(w, ts));
                    if (!w.held.empty()) {
                        quor_status_clear(status_);
                        w.report_hold();
                        ASSERT_EQ(status().errors.size(), 1u);
                        const QuorError& shown = status().errors[0];
                        EXPECT_EQ(shown.index, error == ENOSPC ? QUOR_ERROR_DISK_FULL : QUOR_ERROR_IO_ERROR);
                        ASSERT_EQ(shown.parameters.size(), 3u);
                        EXPECT_EQ(shown.parameters[1].value.i, error);
                        refusal_shown = true;
                    }
                }
                EXPECT_TRUE(w.held.empty());
                EXPECT_EQ(w.dropped_records, 0u);
                EXPECT_EQ(storedFiles(w, run_start), expected);
                EXPECT_TRUE(temporaryFiles().empty());
                EXPECT_EQ(quorcomp_get_last_search_time(comp_), 12u);
                EXPECT_EQ(refusal_shown, store_refusal.refused > 0);
                if (::testing::Test::HasFailure()) return;
            }
}

// A store whose folder, while it refuses files, refuses to delete them too: the temporary file of
// a refused file stays (deleted and made again under its name, as the folder would have kept it),
// and a later deletion is refused with the refusal's errno (EACCES for a folder gone, whose
// files went along) until the store takes files again.
std::string pathOf(QUOR_FILE* file) {
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(file->fp));
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}
int kept_temporaries = 0;
bool keeping_dispose(QUOR_FILE* file, std::string* left) {
    const std::string path = pathOf(file);
    if (!FRAMEWORK_STORE_OPS.dispose(file, left)) return false;
    if (!store_refusal.refusing) return true;
    std::ofstream(path) << "kept";
    ++kept_temporaries;
    *left = path;
    return false;
}
int keeping_remove(const char* path) {
    if (!store_refusal.refusing) return ::unlink(path);
    // A file that is not there (ENOENT) is no longer in the way: a folder removed took it along.
    errno = store_refusal.error == ENOENT ? EACCES : store_refusal.error;
    return -1;
}
const FileStoreOps KEEPING_STORE = {refusing_open, refusing_write, refusing_flush, refusing_insert,
                                    quor_outcolumn_written_until, keeping_dispose, keeping_remove};

// Writes refused from the fourth on, in a run of four files of three records: the open file goes
// to memory and its temporary file stays in the store, and so does the one of the try while the
// store still refuses (after the seventh record). Once the store takes files again (before the
// tenth) the files are stored and every temporary file it kept is deleted; none is left, whatever
// the errno of the refusal.
TEST_F(Serializer, TemporaryFilesTheStoreKeepsAreDeletedOnceItTakesFilesAgain) {
    const std::vector<std::string> expected = {"H\nD1\nD2\nD3\nF\n", "H\nD4\nD5\nD6\nF\n", "H\nD7\nD8\nD9\nF\n",
                                               "H\nD10\nD11\nD12\nF\n"};
    for (const int error : {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENOENT}) {
        SCOPED_TRACE("errno " + std::to_string(error));
        LineWriter w(config_, comp_, status_);
        const time::QuorTime run_start = time::QuorTime::now();
        w.file_ops = &KEEPING_STORE;
        store_refusal = StoreRefusal{WRITE, error, 4, true, {}};
        kept_temporaries = 0;
        for (quor_time_t ts = 1; ts <= 12; ++ts) {
            if (ts == 8) {
                w.retry_held(true);
                EXPECT_EQ(w.stray_files.size(), 2u) << "the try while refused keeps a second";
            }
            if (ts == 10) {
                store_refusal.refusing = false;
                w.retry_held(true);
                EXPECT_TRUE(w.held.empty());
            }
            ASSERT_NO_FATAL_FAILURE(writeInFilesOfThree(w, ts));
        }
        EXPECT_EQ(kept_temporaries, 2);
        EXPECT_TRUE(w.stray_files.empty());
        EXPECT_TRUE(temporaryFiles().empty()) << temporaryFiles().size() << " temporary files left";
        EXPECT_EQ(storedFiles(w, run_start), expected);
        if (::testing::Test::HasFailure()) return;
    }
}

// The database refusing a file's insert while its storage catches up ("output_file"'s memory ring
// would overwrite files not written yet; its synchronisation slots wait and its held inserts fill
// their bound) is a refusal of the store like a full disk's: the files wait in memory and are
// stored whole, once, in order, when it takes them again; no record is dropped, and the status
// names the refusal (FRAMEWORK_ERROR with its code and the database's error number) while files
// are held. Before, each such file was dropped with its records, as a refusal that would last.
// Any other refusal of the database stays one: dropped and counted (the test below).
TEST_F(Serializer, AFileTheDatabaseRefusesWhileItsStorageCatchesUpIsHeldAndStored) {
    const std::vector<std::string> expected = {"H\nD1\nD2\nD3\nF\n", "H\nD4\nD5\nD6\nF\n", "H\nD7\nD8\nD9\nF\n",
                                               "H\nD10\nD11\nD12\nF\n"};
    for (const int dbError : {182273, 182222})
        for (int from = 1; from <= 3; ++from) {
            SCOPED_TRACE("database error " + std::to_string(dbError) + " from insert " + std::to_string(from));
            quor_status_clear(status_);
            LineWriter w(config_, comp_, status_);
            const time::QuorTime run_start = time::QuorTime::now();
            w.file_ops = &REFUSING_STORE;
            store_refusal = StoreRefusal{INSERT, 0, from, true, {}};
            store_refusal.dbError = dbError;
            bool refusal_shown = false;
            for (quor_time_t ts = 1; ts <= 12; ++ts) {
                if (ts == 8) w.retry_held(true);
                if (ts == 10) {
                    store_refusal.refusing = false;
                    w.retry_held(true);
                    EXPECT_TRUE(w.held.empty());
                }
                ASSERT_NO_FATAL_FAILURE(writeInFilesOfThree(w, ts));
                if (!w.held.empty()) {
                    quor_status_clear(status_);
                    w.report_hold();
                    ASSERT_EQ(status().errors.size(), 1u);
                    const QuorError& shown = status().errors[0];
                    EXPECT_EQ(shown.index, QUOR_ERROR_FRAMEWORK_ERROR);
                    ASSERT_EQ(shown.parameters.size(), 3u);
                    EXPECT_EQ(shown.parameters[2].value.i, dbError);
                    refusal_shown = true;
                }
            }
            EXPECT_TRUE(w.held.empty());
            EXPECT_EQ(w.dropped_records, 0u);
            EXPECT_EQ(storedFiles(w, run_start), expected);
            EXPECT_TRUE(temporaryFiles().empty());
            EXPECT_TRUE(refusal_shown);
            if (::testing::Test::HasFailure()) return;
        }
}

// Records stamped before the open file's first (a late column's, read apart between blocks read
// on) join the open file under "file_change" "time": the files follow the data time of what is
// read on. Before, the unsigned difference of such a record made a new file at every change
// between late and on-time blocks: 100 late columns read apart made files faster than
// "output_file" took them. A record a change_time or more past the file's first saves it, as
// before, and change_time 0 still makes a file per record.
TEST_F(Serializer, LateRecordsJoinTheOpenFileUnderTheTimeRule) {
    constexpr quor_time_t S = 1'000'000'000;
    struct Case {
        const char* name;
        uint32_t changeSeconds;
        std::vector<quor_time_t> stamps;  // in the order read
        std::vector<std::string> files;
    } const cases[] = {
        {"late blocks between on-time ones, 1 s", 1,
         {100 * S, 70 * S, 70 * S + 1, 100 * S + 1, 71 * S, 100 * S + 2, 101 * S},
         {"H\nD100000000000\nD70000000000\nD70000000001\nD100000000001\nD71000000000\nD100000000002\nF\n",
          "H\nD101000000000\nF\n"}},
        {"late blocks 0.1 s behind, 1 s", 1,
         {10 * S, 10 * S - S / 10, 10 * S + S / 2, 11 * S},
         {"H\nD10000000000\nD9900000000\nD10500000000\nF\n", "H\nD11000000000\nF\n"}},
        {"a late block first, then on time 30 s on", 1,
         {70 * S, 70 * S + 1, 100 * S, 70 * S + 2, 100 * S + 1},
         {"H\nD70000000000\nD70000000001\nF\n", "H\nD100000000000\nD70000000002\nD100000000001\nF\n"}},
        {"change_time 0: a file per record, after one of header and footer", 0, {100 * S, 70 * S},
         {"H\nF\n", "H\nD100000000000\nF\n", "H\nD70000000000\nF\n"}},
    };
    config_.change_mode = TIME;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.change_time_sec = c.changeSeconds;
        LineWriter w(config_, comp_, status_);
        const time::QuorTime run_start = time::QuorTime::now();
        QUOR_COLUMN_READ_RESULT rr = result(0);
        for (const quor_time_t ts : c.stamps) {
            QUOR_RECORD r = record(ts);
            rr.timerange_end = ts;
            EXPECT_FALSE(w.write_record(&list_, &r, &rr, static_cast<uint64_t>(c.changeSeconds) * S));
        }
        // The open file, saved as a stop saves it.
        if (w.file_open()) w.save_file();
        EXPECT_EQ(storedFiles(w, run_start), c.files);
    }
}

// A failure without an errno is the framework refusing the file, not the store: the file and
// the record that opened it are not held but dropped and counted, and the next file is stored.
TEST_F(Serializer, AFileTheFrameworkRefusesIsDroppedAndCounted) {
    config_.change_mode = COUNT;
    config_.change_cnt = 3;
    for (const StoreCall call : {OPEN, INSERT}) {
        SCOPED_TRACE(call);
        LineWriter w(config_, comp_, status_);
        w.file_ops = &REFUSING_STORE;
        store_refusal = StoreRefusal{call, 0, 1, true, {}};
        QUOR_COLUMN_READ_RESULT rr = result(0);
        for (quor_time_t ts = 1; ts <= 6; ++ts) {
            if (ts == 4) store_refusal.refusing = false;
            QUOR_RECORD r = record(ts);
            rr.timerange_end = ts;
            EXPECT_FALSE(w.write_record(&list_, &r, &rr, 1));
        }
        EXPECT_TRUE(w.held.empty());
        EXPECT_EQ(w.dropped_records, 3u);
        EXPECT_FALSE(w.file_open());
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

// An open file larger than the memory left for holding is not kept: the store full under it
// drops its records, counted, and the failure is thrown as the IO error it is; nothing is left
// behind. A file within the bound is kept.
TEST_F(Serializer, AnOpenFilePastTheHoldLimitIsDroppedAndCounted) {
    struct Case {
        uint64_t limit;
        bool held;
    } cases[] = {{8, false}, {64, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        LineWriter w(config_, comp_, status_);
        w.file_ops = &FILLING_DEVICE;
        w.hold_limit = c.limit;
        device_room = SIZE_MAX;
        QUOR_COLUMN_READ_RESULT rr = result(0);
        w.open_file(&list_, 1, &rr);
        for (quor_time_t ts = 1; ts <= 4; ++ts) {  // "H\nD1\nD2\nD3\nD4\n": 14 bytes
            QUOR_RECORD r = record(ts);
            ASSERT_EQ(w.write_data(&r, &rr), 0);
        }
        device_room = 0;
        QUOR_RECORD r = record(5);
        try {
            EXPECT_EQ(w.write_data(&r, &rr), 0);
            EXPECT_TRUE(c.held);
            ASSERT_EQ(w.held.size(), 1u);
            EXPECT_EQ(w.held.back().bytes, "H\nD1\nD2\nD3\nD4\nD5\n");
            EXPECT_EQ(w.dropped_records, 0u);
        } catch (SerializerException& e) {
            EXPECT_FALSE(c.held);
            EXPECT_EQ(e.get_error_cause(), IO);
            EXPECT_EQ(e.get_error_no(), ENOSPC);
            EXPECT_EQ(w.dropped_records, 4u);
            EXPECT_TRUE(w.held.empty());
        }
        w.close_file();
        device_room = SIZE_MAX;
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

TEST_F(Serializer, FailuresBecomeStatusErrors) {
    LineWriter w(config_, comp_, status_);
    config_.max_size_kb = 64;
    struct Case {
        const char* label;
        std::function<bool()> raise;
        int index;
        std::vector<int64_t> ints;  // integer parameters in order
        bool text_first;            // the first parameter is the empty file name
        bool stop;
    };
    const Case cases[] = {
        {"framework", [&] { SerializerFrameworkException e("x", 101, 2, 3); return w.handle_fw_exception(e); },
         QUOR_ERROR_FRAMEWORK_ERROR, {101, 2, 3}, false, false},
        {"disk full", [&] { SerializerException e("x", IO, ENOSPC); return w.handle_exception(e); },
         QUOR_ERROR_DISK_FULL, {28, 0}, true, false},
        {"io", [&] { SerializerException e("x", IO, EIO); return w.handle_exception(e); }, QUOR_ERROR_IO_ERROR,
         {EIO, 0}, true, false},
        {"size", [&] { SerializerException e("x", MAX_SIZE); return w.handle_exception(e); }, QUOR_MAX_SIZE_ERROR,
         {64}, false, false},
        {"memory", [&] { SerializerException e("x", NO_MEMORY); return w.handle_exception(e); },
         QUOR_ERROR_NO_MEMORY, {}, false, true},
        {"internal", [&] { SerializerException e("x", INTERNAL); return w.handle_exception(e); },
         QUOR_ERROR_INTERNAL_ERROR, {}, false, true},
        {"plain framework cause", [&] { SerializerException e("x", FRAMEWORK); return w.handle_exception(e); },
         QUOR_ERROR_INTERNAL_ERROR, {}, false, true},
        {"bad_alloc", [&] { std::bad_alloc e; return w.handle_std_exception(&e); }, QUOR_ERROR_NO_MEMORY, {},
         false, true},
        {"other", [&] { std::runtime_error e("y"); return w.handle_std_exception(&e); },
         QUOR_ERROR_INTERNAL_ERROR, {}, false, true},
    };
    for (const Case& c : cases) {
        quor_status_clear(status_);
        EXPECT_EQ(c.raise(), c.stop) << c.label;
        ASSERT_EQ(status().errors.size(), 1u) << c.label;
        const QuorError& e = status().errors[0];
        EXPECT_EQ(e.index, c.index) << c.label;
        size_t first = 0;
        if (c.text_first) {
            ASSERT_GE(e.parameters.size(), 1u);
            EXPECT_EQ(e.parameters[0].type, QuorErrorParameter::Text) << c.label;
            EXPECT_EQ(e.parameters[0].text, "") << c.label;
            first = 1;
        }
        ASSERT_EQ(e.parameters.size(), first + c.ints.size()) << c.label;
        for (size_t i = 0; i < c.ints.size(); ++i) EXPECT_EQ(e.parameters[first + i].value.i, c.ints[i]) << c.label;
    }
}

}  // namespace
}  // namespace quor::core::fw
