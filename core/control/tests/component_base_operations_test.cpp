// Listing and reading component types through the control service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "control_fixture.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::BARE_TYPE_ID;
using testing::ControlTest;
using testing::FULL_TYPE_ID;
using testing::Refusal;
using testing::refusalOf;

// The tests compare dumped text, not parsed objects, so key order and spacing count. The library
// writes object keys in sorted order, which is why "error_types" stands before "id"; the parameter
// names are an array and keep their own order.
const char* FULL_TYPE_JSON =
    R"({"error_types":[{"id":"NO_MEMORY","parameter_names":[]},{"id":"BAD_PARAMETER","parameter_names":["key","value"]}],)"
    R"("id":"5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d","inports":2,"name":"control test component","outports":2,)"
    R"("tag":"control-test"})";
const char* BARE_TYPE_JSON =
    R"({"error_types":[],"id":"5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5e","inports":0,"name":"control test bare",)"
    R"("outports":1,"tag":"control-test-bare"})";

using ComponentBases = ControlTest;

TEST_F(ComponentBases, ListedWithTheirErrorTypes) {
    auto answer = control_->getComponentbases();
    EXPECT_EQ(answer.status, 200);
    // The outer keys are sorted as well. The two ids differ only in their last character, d before
    // e, so the full type comes first.
    EXPECT_EQ(json(answer.payload).dump(), std::string("{\"") + FULL_TYPE_ID + "\":" + FULL_TYPE_JSON + ",\"" +
                                               BARE_TYPE_ID + "\":" + BARE_TYPE_JSON + "}");
}

TEST_F(ComponentBases, EmptyRegistryListsNothing) {
    // A separate service over a framework of its own that has had no types added, sharing just the
    // fixture's database. The answer must be an empty object with status 200, not null and not an
    // error.
    CoreControl empty(fw::ComponentFramework::getFramework(), database_);
    auto answer = empty.getComponentbases();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json(answer.payload).dump(), "{}");
}

TEST_F(ComponentBases, OneReadByItsId) {
    std::string upper = FULL_TYPE_ID;
    // The parameter is an unsigned char because toupper is undefined for negative values of plain
    // char.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // Both spellings must find the same type, so the lookup can't depend on the case of the
    // letters.
    for (const std::string& id : {FULL_TYPE_ID, upper}) {
        auto answer = control_->getComponentbaseId(id);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(json(answer.payload).dump(), FULL_TYPE_JSON) << id;  // the lower-case id
    }
    EXPECT_EQ(json(control_->getComponentbaseId(BARE_TYPE_ID).payload).dump(), BARE_TYPE_JSON);
}

// Two stages refuse an id: a malformed one fails on its form, and a well-formed one that no type
// carries gives 404. The fourth id differs from the registered ones only in its last character, so
// it passes the first stage and fails the second.
TEST_F(ComponentBases, UnknownAndMalformedIds) {
    struct Case {
        const char* id;
        int32_t status;  // 0: the core exception passed through unconverted
        ErrorId error;
    } cases[] = {
        {"696a0176", 0, ErrorId::CORE_INVALID_UUID_STRING_FORMAT},  // right characters, too short
        {"", 0, ErrorId::CORE_INVALID_UUID_STRING_FORMAT},
        {"5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5z", 0, ErrorId::CORE_INVALID_UUID_STRING_FORMAT},
        {"5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5f", 404, ErrorId::API_INSTANCE_NOT_FOUND},
        {"696A0176-C8AE-43A7-A015-8F424296D8B5", 404, ErrorId::API_INSTANCE_NOT_FOUND},  // as given
    };
    for (const Case& c : cases) {
        Refusal refused = refusalOf([&] { control_->getComponentbaseId(c.id); });
        EXPECT_EQ(refused.status, c.status) << c.id;
        EXPECT_EQ(refused.error, c.error) << c.id;
        // The sole argument is the text the caller sent, with its case kept; the lookup's own
        // normalised form must not show up here.
        EXPECT_EQ(refused.args, std::vector<std::string>{c.id}) << c.id;
    }
}

}  // namespace
}  // namespace quor::core::interface
