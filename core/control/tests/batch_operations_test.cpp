// Batch start and stop: which ids are selected, the outcome each gets, and that every prepared
// instance enters main only after the last preparation has ended.
#include <gtest/gtest.h>

#include <algorithm>

#include "component_instance.h"
#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::FULL_TYPE_ID;

// The tests share one pattern: make instances through the service, run a batch call on them, then
// check its per-id answer, the status texts and the number of mains that are running.
class BatchOperations : public ControlTest {
protected:
    // An instance of the full type through the service, with its parameter text.
    void make(const std::string& id, const std::string& parameter = "{}") {
        // The fatal assertion leaves only this helper, not the test that called it. A refused
        // creation is therefore reported here while the test goes on and shows the follow-up
        // failures too.
        ASSERT_EQ(control_->createComponentId(id, PostComponentRequest{FULL_TYPE_ID, id, parameter, true}).status, 201);
    }
    std::string status(const std::string& id) { return control_->getComponentId(id).payload.status; }
    // Polls for equality rather than for a minimum, so one main too many fails just as one too few
    // does. The result is meant for ASSERT_TRUE, since the status checks after it have no meaning
    // until the count is settled.
    static bool mainsReach(int count) {
        return testing::eventually([&] { return testing::mainsRunning() == count; });
    }
};

// An id missing from the answer becomes the string "absent", which equals none of the outcome
// objects below. The comparison then fails with a readable difference instead of dereferencing the
// end iterator.
json outcome(const BatchStartStopResultMap& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? json("absent") : json(it->second);
}

const json SUCCESS = {{"success", true}};
// The error objects are compared whole, so code, hexadecimal form and message must all match. The
// two number forms agree: 67108889 is 0x04000000 (67108864) plus 25, and 25 is 0x19.
const json BUILT_IN_REFUSED = json::parse(R"({"success": false, "error": {"code": 67108889, "codeHex": "0x04000019",
    "message": "not permitted to operate core internal component"}})");
const json NOT_FOUND = json::parse(R"({"success": false, "error": {"code": 67108870, "codeHex": "0x04000006",
    "message": "instance not found"}})");
const json PREMAIN_FAILED = json::parse(R"({"success": false, "error": {"code": 50331692, "codeHex": "0x0300002c",
    "message": "component premain failed"}})");

// The rows run one after the other on the same four instances, so each row has to leave them
// stopped for the next. The failing instance is started in two rows and has to be refused with the
// same error both times.
TEST_F(BatchOperations, StartOutcomesById) {
    create(CORE_INTERNAL_INSTANCE_ID);
    make("a");
    make("b");
    make("failing", R"({"fail_premain":1})");

    struct StartCase {
        const char* label;
        std::vector<std::string> ids;
        std::vector<std::pair<std::string, json>> outcomes;  // every id of the answer
        // The ids expected in main after the start. Their number is also the main count waited
        // for, so a row lists all of them, and an instance whose premain fails does not belong
        // here.
        std::vector<std::string> running;
    };
    const std::vector<StartCase> cases = {
        {"the built-in id and an unknown id",
         {CORE_INTERNAL_INSTANCE_ID, "nobody"},
         {{CORE_INTERNAL_INSTANCE_ID, BUILT_IN_REFUSED}, {"nobody", NOT_FOUND}},
         {}},
        {"a failing premain beside a good one",
         {"failing", "a"},
         {{"failing", PREMAIN_FAILED}, {"a", SUCCESS}},
         {"a"}},
        {"an id given twice",
         {"b", "b"},
         {{"b", SUCCESS}},
         {"b"}},
        {"empty: all but the built-in one",
         {},
         {{"a", SUCCESS}, {"b", SUCCESS}, {"failing", PREMAIN_FAILED}},
         {"a", "b"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = control_->batchStart(c.ids);
        EXPECT_EQ(answer.status, 200);
        // The size check catches ids the row doesn't name, which the lookups alone would miss. For
        // {"b", "b"} it demands one entry, because the answer is a map keyed by id.
        EXPECT_EQ(answer.payload.size(), c.outcomes.size());
        for (const auto& [id, expected] : c.outcomes) EXPECT_EQ(outcome(answer.payload, id), expected) << id;
        // Waiting comes before the status checks, because the answer to the start doesn't by
        // itself tell that the mains have been entered.
        ASSERT_TRUE(mainsReach(static_cast<int>(c.running.size())));
        for (const std::string& id : c.running) EXPECT_EQ(status(id), "Running") << id;
        // The built-in instance is never touched.
        EXPECT_EQ(status(CORE_INTERNAL_INSTANCE_ID), "Standby");

        // Both ids are stopped whichever of them the row started, and the answer is ignored.
        // Waiting for zero keeps a main of this row from being counted in the next one.
        control_->batchStop({"a", "b"});
        ASSERT_TRUE(mainsReach(0));
    }
}

// The phase log holds one letter per event: P for a good preparation, F for a failed one and M for
// an entered main. The order of letters in that one string is what proves the rule.
TEST_F(BatchOperations, MainsBeginOnlyAfterTheLastPreparation) {
    for (const char* id : {"p1", "p2", "p3", "p4"}) make(id);
    make("failing", R"({"fail_premain":1})");
    // Clears the log so that the positions counted below start with this batch.
    testing::resetPhaseEvents();
    auto answer = control_->batchStart({"p1", "failing", "p2", "p3", "p4"});
    ASSERT_EQ(answer.status, 200);
    // The log is read only once four mains are counted; read earlier it could still lack some of
    // its M letters.
    ASSERT_TRUE(mainsReach(4));
    // Four good preparations and a failed one, in any order, then the four mains.
    std::string events = testing::phaseEvents();
    // Five preparations and four mains make nine letters. The check is fatal because the two
    // halves are cut at position 5, and substr throws if the string is shorter than that.
    ASSERT_EQ(events.size(), 9u) << events;
    std::string preparations = events.substr(0, 5);
    // Sorting makes the order among the preparations irrelevant: "PFPPP" and "PPPPF" both become
    // "FPPPP". A main that starts too early still shows, since "PPFPM" sorts to "FMPPP".
    std::sort(preparations.begin(), preparations.end());
    EXPECT_EQ(preparations, "FPPPP") << events;
    EXPECT_EQ(events.substr(5), "MMMM") << events;
}

TEST_F(BatchOperations, StartOfARunningInstanceSucceedsWithoutASecondRun) {
    make("a");
    testing::resetPhaseEvents();
    ASSERT_EQ(control_->startComponentId("a"), 204);
    // The instance must be in main before the batch call, or the test would not meet a running
    // one.
    ASSERT_TRUE(mainsReach(1));
    auto answer = control_->batchStart({"a"});
    EXPECT_EQ(outcome(answer.payload, "a"), SUCCESS);
    // One P and one M are the trace of the first start alone; a second run would have added
    // letters.
    EXPECT_EQ(testing::phaseEvents(), "PM");
}

TEST_F(BatchOperations, StopOutcomesById) {
    create(CORE_INTERNAL_INSTANCE_ID);
    for (const char* id : {"a", "b", "c"}) make(id);
    // Started through the framework itself, because the service's batch start passes over this id
    // when the list is empty and refuses it when named.
    framework_->getComponentInstance(fw::FrameworkId(CORE_INTERNAL_INSTANCE_ID))->ready().go();
    ASSERT_EQ(control_->batchStart({}).status, 200);
    ASSERT_TRUE(mainsReach(4));  // a, b, c and the built-in one started directly

    // Four ids go in and three outcomes come out, because "a" is named twice and has one entry.
    auto listed = control_->batchStop({CORE_INTERNAL_INSTANCE_ID, "nobody", "a", "a"});
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.payload.size(), 3u);
    EXPECT_EQ(outcome(listed.payload, CORE_INTERNAL_INSTANCE_ID), BUILT_IN_REFUSED);
    EXPECT_EQ(outcome(listed.payload, "nobody"), NOT_FOUND);
    EXPECT_EQ(outcome(listed.payload, "a"), SUCCESS);
    // Read without polling: the test demands that the instance is already back in Standby when the
    // stop has answered.
    EXPECT_EQ(status("a"), "Standby");
    EXPECT_EQ(status("b"), "Running");

    // Here "a" is already stopped while "b" and "c" still run, yet all three must report success.
    // The size of 3 also shows that an empty list leaves the built-in id out of the answer, where
    // naming it gives a refusal entry.
    auto all = control_->batchStop({});
    EXPECT_EQ(all.payload.size(), 3u);
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(outcome(all.payload, id), SUCCESS) << id;
        EXPECT_EQ(status(id), "Standby") << id;
    }
    EXPECT_EQ(status(CORE_INTERNAL_INSTANCE_ID), "Running");
}

}  // namespace
}  // namespace quor::core::interface
