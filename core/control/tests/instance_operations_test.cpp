// The control service's instance operations on the real framework with the test types: what
// each answers or refuses, what a create leaves behind, starting with its failures and
// extended information, and 202 against 204 on a stop.
#include <gtest/gtest.h>

#include <functional>

#include "component_instance.h"
#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::BARE_TYPE_ID;
using testing::ControlTest;
using testing::FULL_TYPE_ID;
using testing::Refusal;
using testing::refusalOf;

// Well formed as a UUID but belonging to no registered type, so it gets past the format check that
// stops "zz" and fails at the type lookup instead.
const std::string UNKNOWN_TYPE_ID = "00000000-0000-4000-8000-000000000001";

// The defaults go together: "{}" is JSON text, so the flag is true. A caller that passes plain
// text must also pass false, as the rename test does with "plain".
PostComponentRequest request(const std::string& base, const std::string& name,
                             const std::string& parameter = "{}", bool isJson = true) {
    return PostComponentRequest{base, name, parameter, isJson};
}

// Gives each test one idle instance, "existing", made from the full type. The base SetUp has to
// run first because it provides control_ and framework_, and a failed assertion here keeps the
// test body from running.
class InstanceOperations : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        ASSERT_EQ(control_->createComponentId("existing", request(FULL_TYPE_ID, "existing")).status, 201);
    }
    // Asks the framework directly instead of the control service, so a test can check what an
    // operation really left behind. The result is empty for an id that is not there, which the
    // case loop and the create test rely on.
    std::shared_ptr<fw::ComponentInstance> instance(const std::string& id) {
        return framework_->getComponentInstance(fw::FrameworkId(id));
    }
};

// One call and what it must give: a status, or a refusal (HTTP status 0: a plain core error).
struct Case {
    const char* label;
    // Takes the service as an argument and hands back only the HTTP status; payloads are checked
    // in the separate tests below.
    std::function<int32_t(CoreControl&)> call;
    int32_t status;  // answered; 0 when refused
    // Left as {} for a call that is answered, which then also asserts that nothing was thrown.
    Refusal refusal;
    // Counted after the call: 2 means it left one new instance, 1 that it added and removed none,
    // and 0 appears only where "existing" itself is deleted.
    std::size_t instancesAfter;  // "existing" is always there
};

TEST_F(InstanceOperations, AnswersAndRefusals) {
    const std::string builtInId = CORE_INTERNAL_INSTANCE_ID;
    const std::string builtInBase = CORE_INTERNAL_BASE_ID;
    // The longest name accepted, in bytes; the case that appends one more "n" makes 257 and is
    // refused. The id below works the same way with 128 and 129.
    const std::string name256(256, 'n');
    const std::string id128(128, 'i');
    // Arguments default to none and are compared exactly, so a row without them asserts that the
    // error carries none.
    auto bad = [](int32_t status, ErrorId error, std::vector<std::string> args = {}) {
        return Refusal{status, error, std::move(args)};
    };
    // The lambdas capture the locals above by reference, so the table must not outlive this
    // function. Neighbouring rows mark the borders of a rule: bytes c2 85 (U+0085, a control) are
    // refused in a name while c2 a0 (U+00A0) pass. A base of no type is refused differently by the
    // two creates: createComponent answers 400 with API_INSTANCE_NOT_FOUND, createComponentId lets
    // the framework's own error through, hence status 0 there.
    const std::vector<Case> cases = {
        // createComponent
        {"create", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, "a")).status; }, 201, {}, 2},
        {"create, name of 256 bytes", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, name256)).status; }, 201, {}, 2},
        {"create, empty base", [&](CoreControl& c) { return c.createComponent(request("", "a")).status; }, 0,
         bad(400, ErrorId::API_BASE_ID_REQUIRED), 1},
        {"create, built-in base", [&](CoreControl& c) { return c.createComponent(request(builtInBase, "a")).status; }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},
        {"create, base no UUID", [&](CoreControl& c) { return c.createComponent(request("zz", "a")).status; }, 0,
         bad(0, ErrorId::CORE_INVALID_UUID_STRING_FORMAT, {"zz"}), 1},
        {"create, base of no type", [&](CoreControl& c) { return c.createComponent(request(UNKNOWN_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_INSTANCE_NOT_FOUND, {UNKNOWN_TYPE_ID}), 1},
        {"create, name of 257 bytes", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, name256 + "n")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},
        {"create, name with a line feed", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, "a\nb")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},
        {"create, name with a C1 control", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, "a\xc2\x85")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},
        {"create, name of other UTF-8", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, "\xc2\xa0\xc3\xa9\xe6\x97\xa5")).status; }, 201, {}, 2},
        {"create, name with DEL", [&](CoreControl& c) { return c.createComponent(request(FULL_TYPE_ID, "a\x7f")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},

        // createComponentId: a new id
        {"create id", [&](CoreControl& c) { return c.createComponentId("new-id_1", request(FULL_TYPE_ID, "a")).status; }, 201, {}, 2},
        {"create id of 128", [&](CoreControl& c) { return c.createComponentId(id128, request(FULL_TYPE_ID, "a")).status; }, 201, {}, 2},
        {"create id of 129", [&](CoreControl& c) { return c.createComponentId(id128 + "i", request(FULL_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"id"}), 1},
        {"create id with a slash", [&](CoreControl& c) { return c.createComponentId("a/b", request(FULL_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"id"}), 1},
        {"create id with dots", [&](CoreControl& c) { return c.createComponentId("..", request(FULL_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"id"}), 1},
        {"create id, empty id", [&](CoreControl& c) { return c.createComponentId("", request(FULL_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"id"}), 1},
        {"create id, empty base", [&](CoreControl& c) { return c.createComponentId("new", request("", "a")).status; }, 0,
         bad(400, ErrorId::API_BASE_ID_REQUIRED), 1},
        {"create id, built-in base", [&](CoreControl& c) { return c.createComponentId("new", request(builtInBase, "a")).status; }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},
        {"create id, base of no type", [&](CoreControl& c) { return c.createComponentId("new", request(UNKNOWN_TYPE_ID, "a")).status; }, 0,
         bad(0, ErrorId::FW_COMPONENT_BASE_NOT_FOUND, {UNKNOWN_TYPE_ID}), 1},
        {"create id, built-in id", [&](CoreControl& c) { return c.createComponentId(builtInId, request(FULL_TYPE_ID, "a")).status; }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},
        {"create id, bad name", [&](CoreControl& c) { return c.createComponentId("new", request(FULL_TYPE_ID, "\t")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},

        // createComponentId: an existing id changes; the base id is not looked at
        {"rename, empty base", [&](CoreControl& c) { return c.createComponentId("existing", request("", "b")).status; }, 200, {}, 1},
        {"rename, built-in base", [&](CoreControl& c) { return c.createComponentId("existing", request(builtInBase, "b")).status; }, 200, {}, 1},
        {"rename, other type", [&](CoreControl& c) { return c.createComponentId("existing", request(BARE_TYPE_ID, "b")).status; }, 200, {}, 1},
        {"rename, bad name", [&](CoreControl& c) { return c.createComponentId("existing", request("", "b\r")).status; }, 0,
         bad(400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, {"name"}), 1},

        // delete
        {"delete", [&](CoreControl& c) { return c.deleteComponentId("existing"); }, 204, {}, 0},
        {"delete unknown", [&](CoreControl& c) { return c.deleteComponentId("nobody"); }, 204, {}, 1},
        {"delete built-in", [&](CoreControl& c) { return c.deleteComponentId(builtInId); }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},

        // read, start and stop of ids that are refused or unknown
        {"get unknown", [&](CoreControl& c) { return c.getComponentId("nobody").status; }, 0,
         bad(404, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}), 1},
        {"start built-in", [&](CoreControl& c) { return c.startComponentId(builtInId); }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},
        {"start unknown", [&](CoreControl& c) { return c.startComponentId("nobody"); }, 0,
         bad(404, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}), 1},
        {"stop built-in", [&](CoreControl& c) { return c.stopComponentId(builtInId, 10); }, 0,
         bad(400, ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT), 1},
        {"stop unknown", [&](CoreControl& c) { return c.stopComponentId("nobody", 10); }, 0,
         bad(404, ErrorId::API_INSTANCE_NOT_FOUND, {"nobody"}), 1},
        {"stop never started", [&](CoreControl& c) { return c.stopComponentId("existing", 10); }, 204, {}, 1},
    };

    // All rows share one fixture, so the loop restores the starting set itself. Only the set of
    // instances is restored: after a rename row "existing" keeps the name "b", which no row looks
    // at.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh start for every case: only "existing" is there.
        for (const auto& other : framework_->getComponentInstance())
            if (other->getId().text() != "existing") framework_->deleteComponentInstance(other->getId());
        // Needed after the "delete" row, which removes "existing"; without it the rows that follow
        // would count one instance too few.
        if (!instance("existing")) control_->createComponentId("existing", request(FULL_TYPE_ID, "existing"));

        // Stays 0 when the call throws, since the assignment in the lambda is then never reached.
        // That is why each refused row expects status 0.
        int32_t status = 0;
        Refusal refusal = refusalOf([&] { status = c.call(*control_); });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(refusal.status, c.refusal.status);
        EXPECT_EQ(refusal.error, c.refusal.error);
        EXPECT_EQ(refusal.args, c.refusal.args);
        // Shows that a refusal has no side effect: "create, base of no type" must still find 1
        // instance, not a half-made second one.
        EXPECT_EQ(framework_->getComponentInstance().size(), c.instancesAfter);
    }
}

// The request carries no id here, so the service makes one, and the test has to take it from the
// answer to look the instance up.
TEST_F(InstanceOperations, CreateAnswersTheNewInstanceWithItsStatusPortDefaults) {
    auto created = control_->createComponent(request(FULL_TYPE_ID, "first", R"({"a":1})"));
    ASSERT_EQ(created.status, 201);
    const ComponentInstanceInfo& info = created.payload;
    EXPECT_EQ(info.id.size(), 22u);
    EXPECT_EQ(info.baseId, FULL_TYPE_ID);
    EXPECT_EQ(info.name, "first");
    EXPECT_EQ(info.status, "Standby");
    // The parameter travels as the text {"a":1} with its JSON flag set; converting the info to
    // JSON turns it back into an object, not a quoted string.
    EXPECT_EQ(json(info)["parameter"], json({{"a", 1}}));
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_TRUE(instance(info.id));
    EXPECT_EQ(*instance(info.id)->getName(), "first");

    // The status port keeps "errors" long with its index, then everything else long.
    json settings = control_->getOutportSetting(info.id, 0).payload;
    // JSON arrays compare element by element, so the order of the two settings is checked as well
    // as their content.
    EXPECT_EQ(settings, json::parse(R"([
        {"storage_type": "long", "file_index": true, "target": [{"data_name": "errors", "data_types": null}]},
        {"storage_type": "long", "file_index": false, "target": [{"data_name": ".*", "data_types": null}]}])"));
    // So does one created under a chosen id.
    EXPECT_EQ(json(control_->getOutportSetting("existing", 0).payload), settings);
    // Other ports keep their own (empty) lists.
    EXPECT_TRUE(control_->getOutportSetting(info.id, 1).payload.empty());
}

// The request names the bare type on purpose: for an id that exists the base is ignored, so the
// answer must still show the full type.
TEST_F(InstanceOperations, RenameChangesNameAndParameterOnly) {
    auto before = instance("existing");
    auto changed = control_->createComponentId("existing", request(BARE_TYPE_ID, "renamed", "plain", false));
    EXPECT_EQ(changed.status, 200);
    // Same pointer, so the instance was changed in place and not replaced. Anyone already holding
    // it sees the new parameter, as the last check does through the old pointer.
    EXPECT_EQ(instance("existing"), before);
    EXPECT_EQ(changed.payload.baseId, FULL_TYPE_ID);
    EXPECT_EQ(changed.payload.name, "renamed");
    EXPECT_EQ(json(changed.payload)["parameter"], "plain");
    EXPECT_EQ(before->getParameter(), (std::pair<std::string, bool>{"plain", false}));
}

// The built-in instance is listed and counted like the others, although the service refuses to
// create, start, stop or delete it. The fixture's create puts it there, since createComponentId
// would answer 400 for this id.
TEST_F(InstanceOperations, ListsEveryInstanceWithTheBuiltInOne) {
    create(CORE_INTERNAL_INSTANCE_ID);
    auto listed = control_->getComponents();
    EXPECT_EQ(listed.status, 200);
    ASSERT_EQ(listed.payload.size(), 2u);
    EXPECT_EQ(listed.payload.at("existing").name, "existing");
    EXPECT_EQ(listed.payload.at(CORE_INTERNAL_INSTANCE_ID).id, CORE_INTERNAL_INSTANCE_ID);
    EXPECT_EQ(json(listed.payload).size(), 2u);  // one object keyed by id

    auto one = control_->getComponentId("existing");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(json(one.payload), json(listed.payload.at("existing")));
}

// The event record has to be cleared before the first start, or letters left by earlier runs would
// spoil the exact comparison with "PM". A second start that really ran would add to that text,
// while the service answers 204 both times.
TEST_F(InstanceOperations, StartRunsAndAStartOfARunningInstanceChangesNothing) {
    testing::resetPhaseEvents();
    EXPECT_EQ(control_->startComponentId("existing"), 204);
    // The start can answer before main is running, so the test waits for it; checking the status
    // or the events at once would be a race.
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
    EXPECT_EQ(control_->getComponentId("existing").payload.status, "Running");
    EXPECT_EQ(control_->startComponentId("existing"), 204);
    EXPECT_EQ(testing::phaseEvents(), "PM");  // no second premain
    EXPECT_EQ(control_->stopComponentId("existing", 20), 204);
    EXPECT_EQ(control_->getComponentId("existing").payload.status, "Standby");
}

TEST_F(InstanceOperations, AFailedStartCarriesTheComponentsError) {
    struct StartCase {
        const char* type;
        json expectedExtendedInfo;
    };
    // In these braces a list whose elements are all pairs led by a string becomes an object, so
    // the outer one is an object, while {"fail_premain", 1} becomes a two-element array.
    const std::vector<StartCase> cases = {
        // The full type records BAD_PARAMETER("fail_premain", 1) before failing.
        {FULL_TYPE_ID.c_str(), json{{"id", "BAD_PARAMETER"}, {"parameter", {"fail_premain", 1}}}},
        // The bare type fails without an error; the framework records one that says so.
        {BARE_TYPE_ID.c_str(), json{{"id", "$UNSPECIFIED_ERROR"},
                                    {"parameter", {0x0300002f, 0, 0, "premain failed without error"}}}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.type);
        control_->createComponentId("failing", request(c.type, "failing", R"({"fail_premain":1})"));
        try {
            control_->startComponentId("failing");
            // Reached only if the start did not throw. Without it a start that wrongly succeeds
            // would skip every check in the handler.
            ADD_FAILURE() << "started";
        } catch (const CoreInterfaceException& e) {
            EXPECT_EQ(e.getHttpStatus(), 500);
            EXPECT_EQ(e.getErrorId(), ErrorId::API_STARTING_COMPONENT_FAILED);
            EXPECT_EQ(e.getArgs(), std::vector<std::string>{"failing"});
            EXPECT_EQ(e.getExtendedInfo(), c.expectedExtendedInfo);
        }
        // A failed start does not remove the instance; it stays readable in "Error" and can still
        // be deleted.
        EXPECT_EQ(control_->getComponentId("failing").payload.status, "Error");
        // Both rounds use the same id. If the first instance stayed, the next createComponentId
        // would only change its name and parameter, and the bare type would never be tried.
        control_->deleteComponentId("failing");
    }
}

TEST_F(InstanceOperations, StopAnswers202WhileTheRunGoesOnAnd204OnceItEnded) {
    // An earlier test of the process may have let every such run go.
    testing::releaseSlowStops(false);
    // "existing" is already there, so this only sets its parameter and the empty base does not
    // matter. It comes before the start so that the run begins with slow_stop set.
    control_->createComponentId("existing", request("", "existing", R"({"slow_stop":1})"));
    ASSERT_EQ(control_->startComponentId("existing"), 204);
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));

    // The run holds on until it is released, so the short wait of 1 runs out: the answer is 202
    // and the instance stays in "Stopping".
    EXPECT_EQ(control_->stopComponentId("existing", 1), 202);
    EXPECT_EQ(control_->getComponentId("existing").payload.status, "Stopping");
    std::string result;
    // Lets the held run end. Only then can the second stop, sent to an instance already stopping,
    // see it finish and answer 204.
    instance("existing")->componentMethod("release", "", false, &result);
    EXPECT_EQ(control_->stopComponentId("existing", 20), 204);
    EXPECT_EQ(control_->getComponentId("existing").payload.status, "Standby");
}

TEST_F(InstanceOperations, DeleteStopsTheRunAndForgetsTheInstance) {
    ASSERT_EQ(control_->startComponentId("existing"), 204);
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
    EXPECT_EQ(control_->deleteComponentId("existing"), 204);
    // Checked once, without waiting: the delete must not return before the run's main has ended.
    EXPECT_EQ(testing::mainsRunning(), 0);
    EXPECT_EQ(refusalOf([&] { control_->getComponentId("existing"); }).status, 404);
}

}  // namespace
}  // namespace quor::core::interface
