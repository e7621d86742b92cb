// Flowlink filter lists through the control service: their JSON, the replacement of a list
// (one swap, also when an entry is refused) and what a flowlink then passes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component_instance.h"
#include "component_out_port.h"
#include "control_fixture.h"
#include "flowlink.h"
#include "flowlink_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// Sends filter lists written as JSON to one flowlink, reads them back and looks at which source
// columns then pass. The fixture links out-port 1 of "src" to in-port 1 of "dst" through the
// flowlink "fl"; tests add columns to that out-port, replace the list through the control service
// and ask the flowlink itself for its columns. Texts are parsed before the service is called, so a
// wrong JSON type throws without reaching it. The last test replaces lists while a second thread
// reads the same flowlink.
std::vector<FlowlinkFilterSetting> filtersOf(const std::string& text) {
    return json::parse(text).get<std::vector<FlowlinkFilterSetting>>();
}

class FlowlinkFilters : public ControlTest {
protected:
    // The base SetUp comes first, as create() and framework_ are inherited from ControlTest. Both
    // instances are created before the links are made, because the destination is looked up by its
    // id.
    void SetUp() override {
        ControlTest::SetUp();
        source_ = create("src");
        create("dst");
        flowlink_ = framework_->createFlowlink(fw::FrameworkId("fl"));
        framework_->linkFlowlinkSource(flowlink_, source_, 1);
        framework_->linkFlowlinkDestination(flowlink_, framework_->getComponentInstance(fw::FrameworkId("dst")), 1);
    }
    // Adds to the out-port that "fl" is linked to. The order of the calls matters, since passed()
    // lists the names in source order.
    void column(const std::string& name, db::DataType type) {
        source_->getOutPort(1).createColumn(name, static_cast<uint8_t>(type), 0, {});
    }
    // Returns the list as the service answers it, so that a test can compare the answer with what
    // get() reads later.
    std::string set(const std::string& filters) {
        auto answer = control_->setFlowlinkFilter("fl", filtersOf(filters));
        EXPECT_EQ(answer.status, 200);
        return json(answer.payload).dump();
    }
    std::string get() { return json(control_->getFlowlinkFilter("fl").payload).dump(); }
    // The names of the source columns the flowlink passes, in source order.
    std::string passed() {
        std::string out;
        // The pattern takes every name and every data type, so what is missing from the result was
        // held back by the flowlink's own filters.
        for (const db::Column& c : flowlink_->getSourceColumns(fw::TargetPattern(".*", db::DataTypeBitSet::FULL)))
            out += (out.empty() ? "" : ",") + ColumnInfo(c).name;
        return out;
    }

    std::shared_ptr<fw::ComponentInstance> source_;
    std::shared_ptr<fw::Flowlink> flowlink_;
};

TEST_F(FlowlinkFilters, ListsAreStoredAndReadBackNormalised) {
    // A list that names all the types reads back as null, just like a list that was left out. A
    // list without a known name stays an empty list, which is not the same thing. Names are taken
    // in any case and come back in lower case and in a fixed order: "DOUBLE", "int8", "x" becomes
    // "int8", "double".
    const std::string all20 =
        R"(["COMPONENTSTATUS","messagepack","bson","json","file","complexdouble","binary","string",)"
        R"("timestamp","double","float","uint64","uint32","uint16","uint8","int64","int32","int16","int8","bool"])";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"[]", "[]"},
        {R"([{"pass": true}])", R"([{"pass":true,"target":{"data_name":".*","data_types":null}}])"},
        // Without "pass" an entry holds its columns back.
        {R"([{"target": {"data_name": "t.*"}}])", R"([{"pass":false,"target":{"data_name":"t.*","data_types":null}}])"},
        {R"([{"pass": true, "target": {"data_types": )" + all20 + "}}]",
         R"([{"pass":true,"target":{"data_name":".*","data_types":null}}])"},
        {R"([{"pass": true, "target": {"data_types": ["nosuch"]}}])",
         R"([{"pass":true,"target":{"data_name":".*","data_types":[]}}])"},
        {R"([{"pass": false, "target": {"data_name": "a", "data_types": ["DOUBLE", "int8", "x"]}},
             {"pass": true, "target": null}])",
         R"([{"pass":false,"target":{"data_name":"a","data_types":["int8","double"]}},)"
         R"({"pass":true,"target":{"data_name":".*","data_types":null}}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(set(c.in), c.out);
        // The second read shows that the list was stored and not merely echoed in the answer.
        EXPECT_EQ(get(), c.out);
    }
}

TEST_F(FlowlinkFilters, WrongJsonTypesAreTheLibrarysErrors) {
    for (const char* body : {R"([{"pass": 1}])", R"([{"target": {"data_types": "double"}}])",
                             R"([{"target": {"data_name": 5}}])"}) {
        SCOPED_TRACE(body);
        // The parsing alone has to throw. The number 1 is not taken for true, and a single type
        // name is not taken for a list of one.
        EXPECT_THROW(filtersOf(body), json::exception);
    }
}

TEST_F(FlowlinkFilters, UnknownFlowlinkIsRefusedByBoth) {
    // The list handed to the second operation is empty, so the unknown id is the one thing left to
    // refuse. The error id is the one for instances, although the name is a flowlink's.
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { control_->getFlowlinkFilter("nofl"); }, [&] { control_->setFlowlinkFilter("nofl", {}); }}) {
        Refusal r = refusalOf(operation);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error, ErrorId::API_INSTANCE_NOT_FOUND);
        EXPECT_EQ(r.args, std::vector<std::string>{"nofl"});
    }
}

// The refused call still takes effect in part. Of the three entries sent, the first, for "a", is
// stored; the one after the bad pattern is not, and the two old entries are gone. A caller who
// gets status 400 here cannot count on the old list being in force.
TEST_F(FlowlinkFilters, AnInvalidEntryLeavesTheEntriesBeforeIt) {
    set(R"([{"pass": true, "target": {"data_name": "x"}}, {"pass": true}])");
    Refusal r = refusalOf([&] {
        control_->setFlowlinkFilter("fl", filtersOf(R"([{"pass": false, "target": {"data_name": "a"}},
                                                       {"pass": true, "target": {"data_name": "["}},
                                                       {"pass": true}])"));
    });
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN);
    // Asserted, not just expected, because the lines below index into the arguments.
    ASSERT_EQ(r.args.size(), 3u);
    EXPECT_EQ(r.args[0], "[");
    // An unclosed "[" gives error_brack. Its number is up to the standard library, so it is
    // computed here instead of being written out.
    EXPECT_EQ(r.args[1], std::to_string(static_cast<int>(std::regex_constants::error_brack)));
    EXPECT_EQ(get(), R"([{"pass":false,"target":{"data_name":"a","data_types":null}}])");
}

// The second and third case hold the same two entries in opposite order: "temp1" is held back when
// its own entry comes first and passes when "temp.*" does. A column that no entry matches passes,
// as "other" does there. An entry without a target matches every column, so a closing {"pass":
// false} holds back the rest.
TEST_F(FlowlinkFilters, TheFirstMatchingEntryDecides) {
    column("temp1", db::DataType::Double);
    column("temp2", db::DataType::Int32);
    column("other", db::DataType::Double);
    struct Case {
        const char* filters;
        const char* passed;
    } cases[] = {
        {"[]", "temp1,temp2,other"},
        {R"([{"pass": false, "target": {"data_name": "temp1"}}, {"pass": true, "target": {"data_name": "temp.*"}}])",
         "temp2,other"},
        {R"([{"pass": true, "target": {"data_name": "temp.*"}}, {"pass": false, "target": {"data_name": "temp1"}}])",
         "temp1,temp2,other"},
        {R"([{"pass": true, "target": {"data_types": ["int32"]}}, {"pass": false}])", "temp2"},
        {R"([{"target": {"data_name": "other"}}])", "temp1,temp2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filters);
        set(c.filters);
        EXPECT_EQ(passed(), c.passed);
    }
}

// A reader of the flowlink never sees a moment without the filters: a column both lists hold
// back must never pass while the lists are replaced over and over.
TEST_F(FlowlinkFilters, ReplacementIsOneSwapForConcurrentReaders) {
    column("hold", db::DataType::Double);
    column("free", db::DataType::Double);
    // Both lists hold back "hold", but they differ in length. An empty or half-filled list would
    // let it through, because a column that matches no entry passes, so a gap during the swap
    // shows up as a leak. In the longer list the last entry would pass "hold" too, but the second
    // one decides before it.
    const std::string lists[] = {
        R"([{"pass": false, "target": {"data_name": "hold"}}])",
        R"([{"pass": true, "target": {"data_name": "free"}}, {"pass": false, "target": {"data_name": "hold"}},
            {"pass": true}])",
    };
    set(lists[0]);
    std::atomic<bool> done{false};
    std::atomic<int> leaks{0};
    std::atomic<int> reads{0};
    // The first list is already in force when the reader starts. Started earlier, it would see
    // "hold" pass and count a leak.
    std::thread reader([&] {
        const fw::TargetPattern all(".*", db::DataTypeBitSet::FULL);
        do {
            for (const db::Column& c : flowlink_->getSourceColumns(all))
                if (ColumnInfo(c).name == "hold") leaks.fetch_add(1);
            // Counted after a full look at the columns, so the loop below waits for finished
            // reads.
            reads.fetch_add(1);
        } while (!done.load());
    });
    // Replaced until the reader has looked many times while replacements were going on.
    const std::vector<FlowlinkFilterSetting> parsed[] = {filtersOf(lists[0]), filtersOf(lists[1])};
    // Ends once there have been at least 2000 replacements and at least 20000 reads. If the reader
    // is slow, the replacements go on past round 2000, so the reads it still owes also fall among
    // them. The remainder by 2 makes the two lists take turns.
    for (int round = 0; round < 2000 || reads.load() < 20000; ++round)
        control_->setFlowlinkFilter("fl", parsed[round % 2]);
    done.store(true);
    // The thread uses the three atomics by reference, so it must have ended before they go out of
    // scope and before the leaks are judged.
    reader.join();
    EXPECT_EQ(leaks.load(), 0);
    EXPECT_EQ(passed(), "free");
}

}  // namespace
}  // namespace quor::core::interface
