// The status query routes as a client sees them over 127.0.0.1 (curl): an instance's stored
// status records, the newest or a range, with their query parameters and refusals; and the
// in-port read positions of chosen instances, with every body shape the route accepts.
#include <gtest/gtest.h>

#include "component_in_port.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "component_run_status.h"
#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;
using testing::isJsonError;

// Nanoseconds in a millisecond, the unit QuorTime counts in; the tests use it to space records and
// range ends.
constexpr int64_t MS = 1'000'000;

// Records are written straight into the instance by store() and read back over the network by
// call(), so no component has to run for a status to exist.
class StatusRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        instance_ = create("inst");
        // Half an hour ago, which leaves t0_ and the range ends a few milliseconds after it in the
        // past. The LL suffix makes the product 64-bit; 1.8e12 would overflow an int.
        t0_ = time::QuorTime(time::QuorTime::now().nanoseconds() - 1800 * 1'000'000'000LL);
        interface_->start();
    }
    // No body and an empty body are different requests: leaving the argument out gives nullopt,
    // while passing "" gives a body of length zero.
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    // A status record stored in the instance's "errors" column as a run stores it.
    void store(fw::InstanceStatus status, std::vector<fw::QuorError> errors, time::QuorTime at) {
        // The column looked up next does not exist on an instance that never ran, so it has to be
        // prepared first. A test may store several records, which repeats this call on columns
        // that are already there.
        instance_->getRunStatus().prepareSpecialColumns();
        db::Column column = instance_->getOutPort(0).getColumn("errors");
        // A failed ASSERT returns from store() only, not from the calling test, and compiles only
        // because store() returns void.
        ASSERT_NE(column, db::Column(nullptr));
        fw::QuorStatusImpl record;
        record.instanceStatus = static_cast<int32_t>(status);
        record.errors = std::move(errors);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(record.serialize(bytes, 0));
        ASSERT_GT(column.insertSingleValue(bytes.data(), bytes.size(), at), 0u);
    }
    std::string ns(time::QuorTime t) const { return std::to_string(t.nanoseconds()); }

    std::shared_ptr<fw::ComponentInstance> instance_;
    time::QuorTime t0_;
};

TEST_F(StatusRoutes, TheNewestRecordOrARange) {
    // Never run: no column, no record.
    HttpAnswer none = call("GET", "/components/inst/status");
    // This request has to come before the first store(), which creates the column whose absence is
    // being tested. An instance without records still answers 200 with an empty list, not an
    // error.
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.header("content-type"), "application/json");
    EXPECT_EQ(none.body, "{\n  \"continue\": false,\n  \"statuses\": []\n}");

    fw::QuorError bad{1, {}};  // BAD_PARAMETER of the full test type
    // One text and one number, to show that parameters keep their type in the answer: "rate" is
    // quoted and -3 is not.
    bad.parameters.emplace_back("rate");
    bad.parameters.emplace_back(int64_t{-3});
    store(fw::InstanceStatus::Running, {}, t0_);
    store(fw::InstanceStatus::Error, {bad}, t0_ + MS);

    // The expected answers are spelled out as text because the comparison covers indentation and
    // key order too. This piece ends without a comma and the older record's with one, so the two
    // joined in time order form a valid list.
    const std::string newest = "    {\n"
                               "      \"errors\": [\n"
                               "        {\n"
                               "          \"id\": \"BAD_PARAMETER\",\n"
                               "          \"parameter\": [\n"
                               "            \"rate\",\n"
                               "            -3\n"
                               "          ]\n"
                               "        }\n"
                               "      ],\n"
                               "      \"state\": \"Error\",\n"
                               "      \"timestamp\": " + ns(t0_ + MS) + "\n"
                               "    }\n";
    const std::string oldest = "    {\n"
                               "      \"errors\": [],\n"
                               "      \"state\": \"Running\",\n"
                               "      \"timestamp\": " + ns(t0_) + "\n"
                               "    },\n";
    // Without time parameters only the latest record is returned, and the answer has no search
    // time members.
    EXPECT_EQ(call("GET", "/components/inst/status").body,
              "{\n  \"continue\": false,\n  \"statuses\": [\n" + newest + "  ]\n}");

    // "begin_time" first, "start_time" when it gives 0; the end is not in the range.
    const std::string range = "{\n  \"continue\": false,\n  \"exec_search_end_time\": " + ns(t0_ + 2 * MS) +
                              ",\n  \"exec_search_start_time\": " + ns(t0_) + ",\n  \"statuses\": [\n" + oldest +
                              newest + "  ]\n}";
    // Four ways to ask for the same range. In the last, start_time=1 has to lose to begin_time, or
    // the echoed start would be 1. The storage flag, whether false or given alone, changes nothing
    // in the answer.
    for (const std::string& query :
         {"begin_time=" + ns(t0_) + "&end_time=" + ns(t0_ + 2 * MS),
          "start_time=" + ns(t0_) + "&end_time=" + ns(t0_ + 2 * MS) + "&on_storage=false",
          "begin_time=0&start_time=" + ns(t0_) + "&end_time=" + ns(t0_ + 2 * MS),
          "begin_time=" + ns(t0_) + "&start_time=1&end_time=" + ns(t0_ + 2 * MS) + "&on_storage"}) {
        HttpAnswer answer = call("GET", "/components/inst/status?" + query);
        EXPECT_EQ(answer.status, 200) << query;
        EXPECT_EQ(answer.body, range) << query;
    }
    // The end equals the second record's time, t0_ plus 1 ms, so only the first record, at t0_, is
    // left.
    HttpAnswer first = call("GET", "/components/inst/status?begin_time=" + ns(t0_) + "&end_time=" + ns(t0_ + MS));
    ASSERT_EQ(json::parse(first.body).at("statuses").size(), 1u);
    EXPECT_EQ(json::parse(first.body).at("statuses")[0].at("state"), "Running");

    // An end alone still answers the newest record.
    json endOnly = json::parse(call("GET", "/components/inst/status?end_time=5").body);
    // Time 5 lies far before both records, yet the newest one comes back: without a begin the end
    // is echoed but filters nothing.
    EXPECT_EQ(endOnly.at("exec_search_end_time"), 5);
    ASSERT_EQ(endOnly.at("statuses").size(), 1u);
    EXPECT_EQ(endOnly.at("statuses")[0].at("state"), "Error");
}

TEST_F(StatusRoutes, Refusals) {
    using Args = std::vector<std::string>;
    // The time rows answer 500 because the parser lets the standard library's exception through,
    // and its text becomes the only argument. 99999999999999999999 is too large for 64 bits, while
    // "abc" holds no number.
    const struct {
        std::string path;
        int status;
        ErrorId error;
        Args args;
    } cases[] = {
        {"/components/nobody/status", 404, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}},
        // A begin without an end, or an end before the begin.
        {"/components/inst/status?begin_time=100", 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"inst"}},
        {"/components/inst/status?start_time=100", 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"inst"}},
        {"/components/inst/status?begin_time=100&end_time=99", 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED,
         {"inst"}},
        // The storage flag is read before the instance is looked at.
        {"/components/inst/status?on_storage=yes", 400, ErrorId::API_INVALID_QUERY_PARAMETER, {"on_storage"}},
        {"/components/nobody/status?on_storage=1", 400, ErrorId::API_INVALID_QUERY_PARAMETER, {"on_storage"}},
        // Times the standard conversion refuses.
        {"/components/inst/status?begin_time=abc&end_time=1", 500, ErrorId::API_UNKNOWN_ERROR, {"stoull"}},
        {"/components/inst/status?end_time=99999999999999999999", 500, ErrorId::API_UNKNOWN_ERROR, {"stoull"}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(isApiError(call("GET", c.path), c.status, c.error, c.args)) << c.path;
}

TEST_F(StatusRoutes, InPortReadPositions) {
    create("other");
    create("bare", testing::BARE_TYPE_ID);
    // A read stood in for by the read time the readers set.
    instance_->getInPort(2).setPreviousReadTime(time::QuorTime(42));
    // The two ports get different times, 7 and 42, so that a mix-up between them would show in the
    // answer.
    instance_->getInPort(1).setPreviousReadTime(time::QuorTime(7));

    HttpAnswer listed = call("POST", "/component-inportstatus", R"({"ids": ["inst", "nobody", "bare"]})");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("content-type"), "application/json");
    json body = json::parse(listed.body);
    EXPECT_EQ(listed.body, dumpAnswer(body));  // pretty, keys in text order
    // Three ids were asked for and two come back: the unknown one is left out without an error.
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.at("bare"), json::object());
    const json& ports = body.at("inst");
    // Only the two ports given a read time are listed, under their numbers as text keys.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports.at("1").at("previous_read_timestamp"), 7);
    EXPECT_EQ(ports.at("2").at("previous_read_timestamp"), 42);
    EXPECT_EQ(ports.at("2").at("window"), json::parse(R"({"time_span": 1000000000, "window_type": "tumbling"})"));
    EXPECT_GT(ports.at("2").at("latest_readable_timestamp").get<uint64_t>(), 0u);

    // Every body that names no list asks for every instance.
    for (const char* all : {"{}", R"({"ids": []})", "[]", R"("inst")", "5", "null", R"({"other": ["inst"]})"}) {
        json every = json::parse(call("POST", "/component-inportstatus", all).body);
        // All three instances: "inst", "other" and "bare". "other" is created the same way as
        // "inst" but has no read time set on any port, so its entry is an empty object.
        EXPECT_EQ(every.size(), 3u) << all;
        EXPECT_EQ(every.at("other"), json::object()) << all;
        EXPECT_EQ(every.at("inst").size(), 2u) << all;
    }
    // A list holding only unknown ids selects nothing; it must not fall back to every instance as
    // an empty list does.
    HttpAnswer unknown = call("POST", "/component-inportstatus", R"({"ids": ["nobody", "none"]})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "{}");

    // An "ids" that is present but not a list of strings is refused, so a lone "inst" is neither
    // taken as one id nor ignored, which would have asked for every instance.
    for (const char* bad : {"", "{", R"({"ids": "inst"})", R"({"ids": [1]})"})
        EXPECT_TRUE(isJsonError(call("POST", "/component-inportstatus", bad))) << bad;
}

}  // namespace
}  // namespace quor::core::interface
