// Flowlink operations through the control service on instances of the native test types: the
// JSON form of flowlinks, create, relink and delete with their end checks, and what a flowlink
// shows once an end's instance is gone.
#include <gtest/gtest.h>

#include "control_fixture.h"
#include "flowlink.h"
#include "flowlink_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::Refusal;
using testing::refusalOf;

// Turns JSON texts into FlowlinkInfo records, hands them to the control service and compares the
// answer, the record read back and the number of flowlinks in the framework. The first test needs
// no service: it shows that a port number which cannot be a port is refused while the JSON is
// being read. The later tests use ends that read well but may name an instance or a port that does
// not exist. A refused call must leave the stored flowlinks as they were.
FlowlinkInfo infoOf(const char* text) { return json::parse(text).get<FlowlinkInfo>(); }

// A body that is not an object, such as [1, 2], reads like {}. Port numbers are judged by value:
// 255.0 is taken as 255 and true as 1, while 256, -1 and 1.5 are refused with the instance id and
// the number as it was written. A port given as text, or an end that lacks its id or its port, is
// an error of the JSON library instead.
TEST(FlowlinkRecords, EndsAreReadStrictlyAndWrittenWithNulls) {
    struct Case {
        const char* body;
        const char* written;  // "" when reading fails
        int32_t status;       // of the refusal: 0 for a JSON type error, else the HTTP status
        ErrorId error;
        std::vector<std::string> args;
    } cases[] = {
        {R"({})", R"({"destination":null,"source":null})", 0, ErrorId::CORE_NONE, {}},
        {R"([1, 2])", R"({"destination":null,"source":null})", 0, ErrorId::CORE_NONE, {}},
        {R"({"id": "f", "source": null, "destination": {"id": "b", "port": 2}})",
         R"({"destination":{"id":"b","port":2},"id":"f","source":null})", 0, ErrorId::CORE_NONE, {}},
        {R"({"source": {"id": "a", "port": true}})", R"({"destination":null,"source":{"id":"a","port":1}})", 0, ErrorId::CORE_NONE, {}},
        {R"({"source": {"id": "a", "port": 255.0}})", R"({"destination":null,"source":{"id":"a","port":255}})", 0, ErrorId::CORE_NONE, {}},
        {R"({"source": {"id": "a", "port": 256}})", "", 400, ErrorId::API_INSTANCE_LACKS_PORT, {"a", "256"}},
        {R"({"source": {"id": "a", "port": -1}})", "", 400, ErrorId::API_INSTANCE_LACKS_PORT, {"a", "-1"}},
        {R"({"destination": {"id": "b", "port": 1.5}})", "", 400, ErrorId::API_INSTANCE_LACKS_PORT, {"b", "1.5"}},
        {R"({"source": {"id": "a", "port": "1"}})", "", 0, ErrorId::CORE_NONE, {}},
        {R"({"source": {"id": "a"}})", "", 0, ErrorId::CORE_NONE, {}},
        {R"({"source": {"port": 1}})", "", 0, ErrorId::CORE_NONE, {}},
        {R"({"id": 5})", "", 0, ErrorId::CORE_NONE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        if (*c.written != '\0') {
            // An absent end is written as null, but an absent id is left out altogether.
            EXPECT_EQ(json(infoOf(c.body)).dump(), c.written);
        } else if (c.status == 0) {
            EXPECT_THROW(infoOf(c.body), json::exception);
        } else {
            Refusal r = refusalOf([&] { infoOf(c.body); });
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.args, c.args);
        }
    }
    // The table has already made sure that this body throws. Here the message is checked too: it
    // has to be the library's own wording for a text where a number was needed.
    try {
        infoOf(R"({"source": {"id": "a", "port": "1"}})");
    } catch (const json::exception& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos);
    }
}

class FlowlinkOperations : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        create("a");                       // 2 in, 2 out: out-ports 0..2, in-ports 0..2
        create("bare", testing::BARE_TYPE_ID);  // no in-port but 0, out-ports 0..1
    }
    // Reads through the service, which throws for an unknown id, so this is for flowlinks that
    // should exist.
    std::string flowlinkText(const std::string& id) { return json(control_->getFlowlinkId(id).payload).dump(); }
    // Asks the framework and not the service, so the count does not depend on the operations under
    // test.
    std::size_t flowlinkCount() { return framework_->getFlowlink().size(); }
};

// An instance may be linked to itself, and port 0 is a valid end. Port 3 is the first past the
// out-ports of "a", and port 1 the first past the in-ports of "bare". When both ends are wrong, as
// with source "nobody" and port 9 of "a", it is the unknown instance that is reported.
TEST_F(FlowlinkOperations, CreateChecksBothEndsBeforeAnything) {
    struct Case {
        const char* body;
        int32_t status;
        ErrorId error;
        std::vector<std::string> args;
        const char* ends;  // the new flowlink's record without its id
    } cases[] = {
        {R"({})", 201, ErrorId::CORE_NONE, {}, R"({"destination":null,"source":null})"},
        {R"({"id": "ignored", "source": {"id": "a", "port": 0}, "destination": {"id": "a", "port": 2}})", 201,
         ErrorId::CORE_NONE, {}, R"({"destination":{"id":"a","port":2},"source":{"id":"a","port":0}})"},
        {R"({"source": {"id": "a", "port": 1}, "destination": {"id": "nobody", "port": 1}})", 400,
         ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}, ""},
        {R"({"source": {"id": "nobody", "port": 1}, "destination": {"id": "a", "port": 9}})", 400,
         ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}, ""},
        {R"({"source": {"id": "a", "port": 3}, "destination": {"id": "a", "port": 1}})", 400,
         ErrorId::API_INSTANCE_LACKS_PORT, {"a", "3"}, ""},
        {R"({"source": {"id": "bare", "port": 1}, "destination": {"id": "bare", "port": 1}})", 400,
         ErrorId::API_INSTANCE_LACKS_PORT, {"bare", "1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Taken anew for each case, because the flowlinks made by earlier cases stay.
        std::size_t before = flowlinkCount();
        if (c.status == 201) {
            auto answer = control_->createFlowlink(infoOf(c.body));
            EXPECT_EQ(answer.status, 201);
            // The id is made on the service's side and has 22 characters. An id in the body is not
            // taken over, which the case with "ignored" shows.
            EXPECT_EQ(answer.payload.id.size(), 22u);
            EXPECT_NE(answer.payload.id, "ignored");
            json written = answer.payload;
            // The new id cannot be known ahead, so it is removed before the rest is compared as
            // text.
            written.erase("id");
            EXPECT_EQ(written.dump(), c.ends);
            // The answer must be the same record that a later read by the new id gives.
            EXPECT_EQ(flowlinkText(answer.payload.id), json(answer.payload).dump());
            EXPECT_EQ(flowlinkCount(), before + 1);
        } else {
            Refusal r = refusalOf([&] { control_->createFlowlink(infoOf(c.body)); });
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.args, c.args);
            // A refused create may not leave a half-linked flowlink behind, even when the source
            // was fine and just the destination was wrong.
            EXPECT_EQ(flowlinkCount(), before);
        }
    }
}

// An update replaces the whole record: an end that the body does not name is unlinked, so a body
// with a source alone leaves the destination null. The path id decides which flowlink is meant,
// and the body may leave its id out. An existing flowlink answers 200; an unknown path id creates
// one under that id and answers 201.
TEST_F(FlowlinkOperations, UpdateRelinksCreatesOrRefusesWithoutChange) {
    // The record "fl" has at the start of each case, and the one it must still have after a
    // refusal.
    const std::string linked = R"({"destination":{"id":"a","port":1},"id":"fl","source":{"id":"a","port":2}})";
    struct Case {
        const char* body;
        const char* pathId;
        int32_t status;
        ErrorId error;
        std::vector<std::string> args;
        std::string after;  // the path id's record afterwards ("" when there is none)
    } cases[] = {
        {R"({"id": "fl", "destination": {"id": "a", "port": 1}})", "fl", 200, ErrorId::CORE_NONE, {},
         R"({"destination":{"id":"a","port":1},"id":"fl","source":null})"},
        {R"({"source": {"id": "bare", "port": 1}})", "fl", 200, ErrorId::CORE_NONE, {},
         R"({"destination":null,"id":"fl","source":{"id":"bare","port":1}})"},
        {R"({})", "fl", 200, ErrorId::CORE_NONE, {}, R"({"destination":null,"id":"fl","source":null})"},
        // A differing body id is refused before the ends are looked at.
        {R"({"id": "other", "source": {"id": "nobody", "port": 1}})", "fl", 400, ErrorId::API_ID_UNMATCH,
         {"other", "fl"}, linked},
        {R"({"source": {"id": "a", "port": 1}, "destination": {"id": "nobody", "port": 1}})", "fl", 400,
         ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}, linked},
        {R"({"source": {"id": "a", "port": 1}, "destination": {"id": "bare", "port": 1}})", "fl", 400,
         ErrorId::API_INSTANCE_LACKS_PORT, {"bare", "1"}, linked},
        {R"({"source": {"id": "a", "port": 1}, "destination": {"id": "a", "port": 2}})", "new", 201,
         ErrorId::CORE_NONE, {}, R"({"destination":{"id":"a","port":2},"id":"new","source":{"id":"a","port":1}})"},
        {R"({"source": {"id": "a", "port": 7}})", "new", 400, ErrorId::API_INSTANCE_LACKS_PORT, {"a", "7"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Brings each case to the same start, whatever the one before did. "new" is removed, which
        // is also fine when there is none, and "fl" is linked from port 2 to port 1 of "a"; the
        // first round creates it and later rounds relink it.
        control_->deleteFlowlinkId("new");
        control_->updateFlowlink(infoOf(R"({"source": {"id": "a", "port": 2}, "destination": {"id": "a", "port": 1}})"),
                                 "fl");
        // Stops the test if the start is not as assumed, since "unchanged" would mean nothing
        // after that.
        ASSERT_EQ(flowlinkText("fl"), linked);
        if (c.status >= 400) {
            Refusal r = refusalOf([&] { control_->updateFlowlink(infoOf(c.body), c.pathId); });
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.args, c.args);
        } else {
            auto answer = control_->updateFlowlink(infoOf(c.body), c.pathId);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(json(answer.payload).dump(), c.after);
        }
        // An empty text means the path id must still be unknown. Out-port 7 does not exist on "a",
        // so the refused update of "new" must not have created it first.
        if (c.after.empty())
            EXPECT_EQ(refusalOf([&] { control_->getFlowlinkId(c.pathId); }).error, ErrorId::API_FLOWLINK_NOT_FOUND);
        else
            EXPECT_EQ(flowlinkText(c.pathId), c.after);
    }
}

TEST_F(FlowlinkOperations, ListReadAndDelete) {
    // The list is an object keyed by flowlink id, so without flowlinks it is {} and not an empty
    // array.
    EXPECT_EQ(json(control_->getFlowlinks().payload).dump(), "{}");
    control_->updateFlowlink(infoOf(R"({"source": {"id": "a", "port": 1}})"), "one");
    control_->updateFlowlink(infoOf(R"({"destination": {"id": "a", "port": 1}})"), "two");
    auto all = control_->getFlowlinks();
    EXPECT_EQ(all.status, 200);
    // Compared as parsed JSON, which makes the spacing of the expected text irrelevant.
    EXPECT_EQ(json(all.payload), json::parse(R"({
        "one": {"destination": null, "id": "one", "source": {"id": "a", "port": 1}},
        "two": {"destination": {"id": "a", "port": 1}, "id": "two", "source": null}})"));

    // Reading an unknown id is refused with 404, unlike deleting it further down.
    Refusal missing = refusalOf([&] { control_->getFlowlinkId("three"); });
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, ErrorId::API_FLOWLINK_NOT_FOUND);
    EXPECT_EQ(missing.args, std::vector<std::string>{"three"});

    // Deleting an unknown id answers 204 like a real deletion and removes nothing, so a client may
    // repeat a delete.
    EXPECT_EQ(control_->deleteFlowlinkId("three"), 204);
    EXPECT_EQ(flowlinkCount(), 2u);
    EXPECT_EQ(control_->deleteFlowlinkId("one"), 204);
    EXPECT_EQ(json(control_->getFlowlinks().payload).dump(),
              R"({"two":{"destination":{"id":"a","port":1},"id":"two","source":null}})");
}

TEST_F(FlowlinkOperations, AnEndWhoseInstanceIsGoneIsWrittenAsNull) {
    create("gone");
    control_->updateFlowlink(infoOf(R"({"source": {"id": "a", "port": 1}, "destination": {"id": "gone", "port": 1}})"),
                             "fl");
    // The shared pointer keeps the flowlink object alive for the second check, and the records are
    // built straight from it without going through the service.
    std::shared_ptr<fw::Flowlink> flowlink = framework_->getFlowlink(fw::FrameworkId("fl"));
    ASSERT_TRUE(flowlink);
    EXPECT_EQ(json(FlowlinkInfo(*flowlink)).dump(),
              R"({"destination":{"id":"gone","port":1},"id":"fl","source":{"id":"a","port":1}})");
    // The framework unlinks the source when the destination goes, but leaves the destination's
    // reference to expire: the record must not reach through it.
    framework_->deleteComponentInstance(fw::FrameworkId("gone"));
    // The source is null as well, although the instance "a" still exists.
    EXPECT_EQ(json(FlowlinkInfo(*flowlink)).dump(), R"({"destination":null,"id":"fl","source":null})");
}

}  // namespace
}  // namespace quor::core::interface
