// Stored status records through the control service: refusals, the newest record against a
// range, error names for every kind of index, a damaged record skipped, and a range cut at the
// read limit that tells where to go on.
#include <gtest/gtest.h>

#include "component_instance.h"
#include "component_out_port.h"
#include "component_run_status.h"
#include "control_fixture.h"
#include "logging.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// Nanoseconds in one millisecond, as QuorTime counts in nanoseconds: t0_ + 2 * MS lies 2,000,000
// ns after t0_.
constexpr int64_t MS = 1'000'000;

// The status goes in as its plain number, so a value cast to the enum, such as the 9 used below,
// reaches the record unchanged.
fw::QuorStatusImpl recordOf(fw::InstanceStatus status, std::vector<fw::QuorError> errors = {}) {
    fw::QuorStatusImpl record;
    record.instanceStatus = static_cast<int32_t>(status);
    record.errors = std::move(errors);
    return record;
}

// The tests write records straight into the instance's column at times of their own choosing and
// read them back through the control service, so no run is needed and the expected timestamps are
// exact.
class ComponentStatusQueries : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        instance_ = create("inst");
        // Half an hour back leaves room for 1,800,000 records one millisecond apart before the
        // present is reached.
        t0_ = time::QuorTime(time::QuorTime::now().nanoseconds() - 1800 * 1'000'000'000LL);
    }
    // The "errors" column as a first run makes it.
    db::Column errorsColumn() {
        instance_->getRunStatus().prepareSpecialColumns();
        db::Column errors = instance_->getOutPort(0).getColumn("errors");
        // EXPECT rather than ASSERT, which can only return from a void function; a null column is
        // reported and still handed to the caller.
        EXPECT_NE(errors, db::Column(nullptr));
        return errors;
    }
    // Takes raw bytes so that a test can also store a record that does not deserialize. A failed
    // ASSERT leaves only this helper, not the calling test.
    static void store(const db::Column& column, const std::vector<uint8_t>& bytes, time::QuorTime at) {
        ASSERT_GT(column.insertSingleValue(bytes.data(), bytes.size(), at), 0u);
    }
    static void store(const db::Column& column, const fw::QuorStatusImpl& record, time::QuorTime at) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(record.serialize(bytes, 0));
        store(column, bytes, at);
    }
    // For accepted ranges only: a refusal arrives as an exception, not as a status, and is caught
    // with refusalOf instead.
    json query(time::QuorTime begin, time::QuorTime end) {
        auto result = control_->getComponentStatus("inst", begin, end, false);
        EXPECT_EQ(result.status, 200);
        return result.payload;
    }

    std::shared_ptr<fw::ComponentInstance> instance_;
    time::QuorTime t0_;
};

TEST_F(ComponentStatusQueries, RefusalsAndAnInstanceNeverStarted) {
    // A begin of 5 with an end of 0 is refused just as 100 with 50 is, so a 0 end does not leave
    // the range open once a begin is set.
    struct Case {
        const char* label;
        std::string id;
        int64_t begin, end;
        int32_t status;
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {"no instance", "none", 0, 0, 404, ErrorId::API_INSTANCE_NOT_FOUND, {"none"}},
        {"end before begin", "inst", 100, 50, 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"inst"}},
        {"end 0 after a begin", "inst", 5, 0, 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"inst"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Refusal r = refusalOf(
            [&] { control_->getComponentStatus(c.id, time::QuorTime(c.begin), time::QuorTime(c.end), false); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.args, c.args);
    }
    // Without any stored status the answer is an empty list, not a refusal. Times of 0 are not
    // echoed, while the 10 and 20 of the next query are.
    EXPECT_EQ(query(time::QuorTime(0), time::QuorTime(0)), json::parse(R"({"continue": false, "statuses": []})"));
    EXPECT_EQ(query(time::QuorTime(10), time::QuorTime(20)),
              json::parse(R"({"continue": false, "statuses": [], "exec_search_start_time": 10,
                              "exec_search_end_time": 20})"));
}

TEST_F(ComponentStatusQueries, TheNewestRecordUnlessBothTimesAreGiven) {
    db::Column errors = errorsColumn();
    // Each record has a different state, so the state in an answer tells which record was read.
    store(errors, recordOf(fw::InstanceStatus::Standby), t0_);
    store(errors, recordOf(fw::InstanceStatus::Running), t0_ + MS);
    store(errors, recordOf(fw::InstanceStatus::Stopping), t0_ + 2 * MS);
    const uint64_t newest = static_cast<uint64_t>((t0_ + 2 * MS).nanoseconds());

    json only = query(time::QuorTime(0), time::QuorTime(0));
    // In the nested braces the outer pair makes the array and the inner one its single object;
    // json::array() is spelled out because empty braces would give null.
    EXPECT_EQ(only, json({{"continue", false},
                          {"statuses", {{{"errors", json::array()}, {"state", "Stopping"}, {"timestamp", newest}}}}}));
    // An end of 100 ns lies long before all three records, yet one is still returned: an end alone
    // is echoed but does not limit the search.
    json endOnly = query(time::QuorTime(0), time::QuorTime(100));
    EXPECT_EQ(endOnly.at("statuses").size(), 1u);
    EXPECT_EQ(endOnly.at("exec_search_end_time"), 100);
    EXPECT_FALSE(endOnly.contains("exec_search_start_time"));

    // [t0 + 1 ms, t0 + 2 ms): the end is not in the range.
    json range = query(t0_ + MS, t0_ + 2 * MS);
    ASSERT_EQ(range.at("statuses").size(), 1u);
    EXPECT_EQ(range.at("statuses")[0].at("state"), "Running");
    EXPECT_EQ(range.at("continue"), false);
}

// The full test type declares error types 0 "NO_MEMORY" and 1 "BAD_PARAMETER".
TEST_F(ComponentStatusQueries, ErrorsAreNamedByTheTypesDeclarationsAndADamagedRecordIsSkipped) {
    LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
    db::Column errors = errorsColumn();
    fw::QuorError declared{1, {}};
    declared.parameters.emplace_back(int64_t{5});
    declared.parameters.emplace_back("ab");
    // No declaration has index 7, so the number itself becomes the id, "7".
    fw::QuorError undeclared{7, {}};
    fw::QuorError unspecified = fw::QuorError::makeUnspecifiedError(ErrorId::API_UNKNOWN_ERROR);
    fw::QuorError none{fw::ERROR_INDEX_NONE, {}};

    store(errors, recordOf(fw::InstanceStatus::Running, {declared}), t0_);
    // Stored between sound records, so that the answer shows reading goes on past it: four stored,
    // three returned.
    store(errors, std::vector<uint8_t>{0x01, 0x02, 0x03}, t0_ + MS);  // two errors announced, one cut short
    store(errors, recordOf(fw::InstanceStatus::Error, {undeclared, unspecified, none}), t0_ + 2 * MS);
    store(errors, recordOf(static_cast<fw::InstanceStatus>(9)), t0_ + 3 * MS);

    // The end is exclusive, so 4 ms is needed to include the record at 3 ms.
    json statuses = query(t0_, t0_ + 4 * MS).at("statuses");
    // Lets go of the log writer before its file is read below.
    logger.reset();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], json::parse(R"({"errors": [{"id": "BAD_PARAMETER", "parameter": [5, "ab"]}],
                                           "state": "Running", "timestamp": )" +
                                       std::to_string(t0_.nanoseconds()) + "}"));
    const json& errorList = statuses[1].at("errors");
    EXPECT_EQ(statuses[1].at("state"), "Error");
    ASSERT_EQ(errorList.size(), 3u);
    EXPECT_EQ(errorList[0], json::parse(R"({"id": "7", "parameter": []})"));
    EXPECT_EQ(errorList[1].at("id"), "$UNSPECIFIED_ERROR");
    EXPECT_EQ(errorList[1].at("parameter").size(), 4u);
    EXPECT_EQ(errorList[2], json::parse(R"({"id": "$INVALID_ERROR", "parameter": []})"));
    EXPECT_EQ(statuses[2].at("state"), "None");

    // One ERROR line, for the damaged record.
    std::string log = quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME);
    // The second search starts one character past the first hit, so finding nothing proves there
    // is exactly one ERROR.
    std::size_t at = log.find("ERROR");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("deserializing status binary fialed", at), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << log;
}

// Records of some 130 bytes, far more than one answer may hold: the answer stops at the limit,
// says so, and names the time of its last record; a search from just after it brings the rest,
// so nothing is lost between the two.
TEST_F(ComponentStatusQueries, ARangeIsCutAtTheReadLimitWithTheTimeToGoOnFrom) {
    db::Column errors = errorsColumn();
    fw::QuorError error{0, {}};
    error.parameters.emplace_back(std::string(120, 'x').c_str());
    std::vector<uint8_t> bytes;
    // Serialized once and stored repeatedly, so all records have the same size and the count below
    // can be worked out from it. With a limit of 13,000 bytes and records of 130, that would be
    // 100 + 100 = 200 records.
    ASSERT_TRUE(recordOf(fw::InstanceStatus::Running, {error}).serialize(bytes, 0));
    // Each stored record takes at least its own bytes of the read's buffer.
    const std::size_t total = CoreControl::STATUS_READ_LIMIT_BYTES / bytes.size() + 100;
    // The times must differ: going on from 1 ns after the last one returned would lose any other
    // record with that same time.
    for (std::size_t i = 0; i < total; ++i) store(errors, bytes, t0_ + static_cast<int64_t>(i) * MS);
    // One millisecond past the last record, which sits at total - 1, so the exclusive end still
    // takes it in.
    const time::QuorTime end = t0_ + static_cast<int64_t>(total) * MS;

    json first = query(t0_, end);
    const json& statuses = first.at("statuses");
    ASSERT_EQ(first.at("continue"), true);
    ASSERT_GT(statuses.size(), 0u);
    ASSERT_LT(statuses.size(), total);
    // In a cut answer this field holds the last returned record's time instead of the end asked
    // for.
    EXPECT_EQ(first.at("exec_search_end_time"), statuses.back().at("timestamp"));
    EXPECT_EQ(first.at("exec_search_start_time"), t0_.nanoseconds());

    // The begin is inclusive, so 1 ns more leaves out the record already returned, while the next
    // one is still 999,999 ns ahead.
    time::QuorTime goOn(first.at("exec_search_end_time").get<int64_t>() + 1);
    json rest = query(goOn, end);
    EXPECT_EQ(rest.at("continue"), false);
    // A lost record would make the sum smaller than total, and one returned twice would make it
    // larger.
    EXPECT_EQ(statuses.size() + rest.at("statuses").size(), total);
}

}  // namespace
}  // namespace quor::core::interface
