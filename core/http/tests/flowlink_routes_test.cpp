// The flowlink routes as a client sees them over 127.0.0.1 (curl): flowlinks created,
// relinked, listed, read and deleted, their filters replaced and read, each success answer
// byte for byte, every refusal of the routes' table, and no refused request changing anything.
#include <gtest/gtest.h>

#include <regex>

#include "interface_fixture.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;
using testing::isApiError;
using testing::isJsonError;

// Sends requests to a running server through curl and compares the answers with literal JSON text.
// SetUp creates the instances "a" and "b" before the server starts, so each test begins with ports
// to link and no flowlinks. Requests go through call(), which fills in the port of the fixture's
// server, and listing() fetches all flowlinks as one text to compare before and after. The
// flowlinks live in the server between requests, so steps within a test build on each other: a
// flowlink has to be created before its filter can be set or read.
class FlowlinkRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        create("a");  // the full type: out-ports and in-ports 1 and 2 beside port 0
        create("b");
        interface_->start();
    }
    // A body of nullopt stands for a request without one and is kept apart from "", the empty body
    // that Refusals expects to fail as JSON.
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    std::string listing() { return call("GET", "/flowlinks/").body; }
};

// Answers are indented by two spaces with their members in alphabetical order. The "%" holds the
// place of the id, which is not known until the service has made it.
const std::string NULL_ENDS = "{\n  \"destination\": null,\n  \"id\": \"%\",\n  \"source\": null\n}";

// The text with its "%" replaced by the id.
std::string withId(std::string text, const std::string& id) { return text.replace(text.find('%'), 1, id); }

// The steps depend on each other: the list further down expects exactly the flowlink made by the
// second POST and "f-1_x", and the last check expects the first of these to be left.
TEST_F(FlowlinkRoutes, CreateRelinkListAndDelete) {
    // Neither end, and a body id that is not taken: the service makes the id.
    for (const char* body : {"{}", "[]", "3", R"({"id": "mine"})"}) {
        // "[]" and "3" are JSON but no objects; they name no ends and are taken like "{}".
        HttpAnswer created = call("POST", "/flowlinks/", body);
        ASSERT_EQ(created.status, 201) << body;
        EXPECT_EQ(created.header("content-type"), "application/json");
        // A missing id becomes "", which fails the pattern below with a message instead of
        // throwing.
        const std::string id = json::parse(created.body).value("id", "");
        // Four characters cannot match, so this also shows that "mine" was not taken. The
        // characters allowed can all stand in a URL path unescaped, as the DELETE below needs.
        EXPECT_TRUE(std::regex_match(id, std::regex("[-_0-9A-Za-z]{22}"))) << id;
        EXPECT_EQ(created.body, withId(NULL_ENDS, id)) << body;
        // Leaves nothing behind, which the empty listing after the loop confirms.
        EXPECT_EQ(call("DELETE", "/flowlinks/" + id).status, 204);
    }
    EXPECT_EQ(listing(), "[]");

    const std::string bothEnds =
        "{\n  \"destination\": {\n    \"id\": \"b\",\n    \"port\": 2\n  },\n  \"id\": \"%\",\n"
        "  \"source\": {\n    \"id\": \"a\",\n    \"port\": 1\n  }\n}";
    HttpAnswer linked = call("POST", "/flowlinks/", R"({"source": {"id": "a", "port": 1}, "destination": {"id": "b", "port": 2}})");
    ASSERT_EQ(linked.status, 201);
    const std::string id = json::parse(linked.body).value("id", "");
    EXPECT_EQ(linked.body, withId(bothEnds, id));
    HttpAnswer read = call("GET", "/flowlinks/" + id);
    EXPECT_EQ(read.status, 200);
    // Reading gives the same bytes as creating did, so a client may keep either answer.
    EXPECT_EQ(read.body, linked.body);

    // Relinked with the source alone: the destination is unlinked.
    const std::string sourceOnly =
        "{\n  \"destination\": null,\n  \"id\": \"%\",\n  \"source\": {\n    \"id\": \"b\",\n    \"port\": 0\n  }\n}";
    // PUT replaces both ends and does not merge: the end left out becomes null. The body may
    // repeat the id of the path; a different one is refused with API_ID_UNMATCH, as Refusals
    // shows.
    HttpAnswer relinked = call("PUT", "/flowlinks/" + id, R"({"id": ")" + id + R"(", "source": {"id": "b", "port": 0}})");
    EXPECT_EQ(relinked.status, 200);
    EXPECT_EQ(relinked.body, withId(sourceOnly, id));
    EXPECT_EQ(call("GET", "/flowlinks/" + id).body, relinked.body);

    // Under a chosen id: created, then the same request relinks it.
    const std::string chosenBody = R"({"destination": {"id": "a", "port": 1}})";
    // The bodies of the two requests are equal, so the status alone tells a creation (201) from a
    // relink (200).
    HttpAnswer chosen = call("PUT", "/flowlinks/f-1_x", chosenBody);
    EXPECT_EQ(chosen.status, 201);
    const std::string destinationOnly =
        "{\n  \"destination\": {\n    \"id\": \"a\",\n    \"port\": 1\n  },\n  \"id\": \"%\",\n  \"source\": null\n}";
    EXPECT_EQ(chosen.body, withId(destinationOnly, "f-1_x"));
    HttpAnswer again = call("PUT", "/flowlinks/f-1_x", chosenBody);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, chosen.body);

    // The list: an array, by id.
    std::string first = withId(sourceOnly, id), second = withId(destinationOnly, "f-1_x");
    // The made id differs from run to run and may fall on either side of "f-1_x". Strings compare
    // by byte: an id starting with "Q" comes before "f", one starting with "q" after it.
    if (id > "f-1_x") std::swap(first, second);
    // Inside the array an object stands one level deeper. Its first line gets the two spaces from
    // the literal below, every further line from this replacement.
    auto indent = [](const std::string& text) { return std::regex_replace(text, std::regex("\n"), "\n  "); };
    HttpAnswer all = call("GET", "/flowlinks/");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header("content-type"), "application/json");
    EXPECT_EQ(all.body, "[\n  " + indent(first) + ",\n  " + indent(second) + "\n]");

    // Deleted: no body, then gone; deleting it again still answers 204.
    for (int round = 0; round < 2; ++round) {
        HttpAnswer deleted = call("DELETE", "/flowlinks/f-1_x");
        EXPECT_EQ(deleted.status, 204) << round;
        EXPECT_EQ(deleted.body, "") << round;
    }
    EXPECT_TRUE(isApiError(call("GET", "/flowlinks/f-1_x"), 404, ErrorId::API_FLOWLINK_NOT_FOUND,
                           std::vector<std::string>{"f-1_x"}));
    // The delete took its own target alone; the flowlink with the made id is still listed.
    EXPECT_EQ(json::parse(listing()).size(), 1u);
}

TEST_F(FlowlinkRoutes, FiltersReplacedAndRead) {
    // No ends are needed: a filter belongs to the flowlink itself, and a new flowlink starts with
    // an empty one.
    ASSERT_EQ(call("PUT", "/flowlinks/f", "{}").status, 201);
    const std::string empty = "[]";
    EXPECT_EQ(call("GET", "/flowlinks/f/filter").body, empty);

    // The second entry is sent as {"pass": false} alone and comes back with its target filled in:
    // ".*" as the name and null for the types. The entries, and the types within the first one,
    // keep the order in which they were sent.
    const std::string filters =
        "[\n"
        "  {\n"
        "    \"pass\": true,\n"
        "    \"target\": {\n"
        "      \"data_name\": \"temp.*\",\n"
        "      \"data_types\": [\n"
        "        \"int32\",\n"
        "        \"double\"\n"
        "      ]\n"
        "    }\n"
        "  },\n"
        "  {\n"
        "    \"pass\": false,\n"
        "    \"target\": {\n"
        "      \"data_name\": \".*\",\n"
        "      \"data_types\": null\n"
        "    }\n"
        "  }\n"
        "]";
    HttpAnswer set = call("PUT", "/flowlinks/f/filter",
                          R"([{"pass": true, "target": {"data_name": "temp.*", "data_types": ["int32", "double"]}},
                              {"pass": false}])");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.header("content-type"), "application/json");
    EXPECT_EQ(set.body, filters);
    HttpAnswer read = call("GET", "/flowlinks/f/filter");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, filters);

    // A pattern that does not compile: the entries before it stay.
    EXPECT_TRUE(isApiError(call("PUT", "/flowlinks/f/filter",
                                R"([{"pass": true, "target": {"data_name": "keep"}}, {"target": {"data_name": "("}}])"),
                           400, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN,
                           std::vector<std::string>{"(", "5", "Mismatched '(' and ')' in regular expression"}));
    // The two entries set earlier are gone although the request failed: of the old and the new
    // list just "keep" is left. A bad pattern therefore cannot be a row of Refusals, where each
    // refusal must leave the filter as it was.
    json kept = json::parse(call("GET", "/flowlinks/f/filter").body);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["target"]["data_name"], "keep");

    // An empty array is a valid list and removes all entries.
    HttpAnswer cleared = call("PUT", "/flowlinks/f/filter", "[]");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, empty);
    EXPECT_EQ(call("GET", "/flowlinks/f/filter").body, empty);
}

// Every refusal of the flowlink routes; none changes a flowlink or its filter.
TEST_F(FlowlinkRoutes, Refusals) {
    // Both ends and a filter are set from the start, so that a refused request which unlinked an
    // end or emptied the filter would show in the comparison.
    ASSERT_EQ(call("PUT", "/flowlinks/f", R"({"source": {"id": "a", "port": 1}, "destination": {"id": "b", "port": 1}})").status, 201);
    ASSERT_EQ(call("PUT", "/flowlinks/f/filter", R"([{"pass": true}])").status, 200);
    const std::string before = listing();
    const std::string filterBefore = call("GET", "/flowlinks/f/filter").body;
    using Args = std::optional<std::vector<std::string>>;
    // Rows with this value name no expected arguments, since what goes with a parse error is a
    // message text.
    const Args jsonMessage = std::nullopt;

    // An unknown instance named in a body gives 400, an unknown flowlink or filter named in the
    // path 404. The row of 600 brackets is balanced, so it is refused for its depth and not for
    // its syntax.
    const struct {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        int status;
        ErrorId error;
        // A port is reported as it was sent. Instance "a" has ports 0 to 2, and cut to eight bits
        // 256 would become 0, a port that exists, so the number must be checked before it is
        // narrowed; 300 would become 44.
        Args args;
    } cases[] = {
        // Bodies that do not read.
        {"POST", "/flowlinks/", "", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/flowlinks/", R"({"source": 5})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/flowlinks/", R"({"source": {"id": "a"}})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/flowlinks/", R"({"source": {"id": "a", "port": "1"}})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f", "{", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f", R"({"destination": "b"})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f/filter", R"({"pass": true})", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f/filter", "[5]", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f/filter", R"([{"pass": "yes"}])", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/flowlinks/f/filter", std::string(600, '[') + std::string(600, ']'), 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        // Ends the service refuses before anything changes.
        {"POST", "/flowlinks/", R"({"source": {"id": "nobody", "port": 1}})", 400, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"POST", "/flowlinks/", R"({"source": {"id": "a", "port": 1}, "destination": {"id": "b", "port": 3}})", 400,
         ErrorId::API_INSTANCE_LACKS_PORT, std::vector<std::string>{"b", "3"}},
        {"POST", "/flowlinks/", R"({"source": {"id": "a", "port": 256}})", 400, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "256"}},
        {"PUT", "/flowlinks/f", R"({"source": {"id": "a", "port": 3}})", 400, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "3"}},
        {"PUT", "/flowlinks/f", R"({"destination": {"id": "nobody", "port": 1}})", 400, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/flowlinks/new", R"({"source": {"id": "a", "port": 300}})", 400, ErrorId::API_INSTANCE_LACKS_PORT,
         std::vector<std::string>{"a", "300"}},
        {"PUT", "/flowlinks/f", R"({"id": "other"})", 400, ErrorId::API_ID_UNMATCH, std::vector<std::string>{"other", "f"}},
        // Unknown flowlinks: 137 for the flowlink itself, 134 for its filter.
        {"GET", "/flowlinks/nobody", std::nullopt, 404, ErrorId::API_FLOWLINK_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"GET", "/flowlinks/nobody/filter", std::nullopt, 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/flowlinks/nobody/filter", "[]", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(isApiError(call(c.method, c.path, c.body), c.status, c.error, c.args)) << c.method << " " << c.path;
    // Covers the rows that would create something, too: the refused POSTs and the PUT to "new"
    // leave no flowlink behind, not even where the source was good and only the destination was
    // not.
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(call("GET", "/flowlinks/f/filter").body, filterBefore);
    EXPECT_EQ(call("GET", "/flowlinks/flowlinks").status, 404);  // an id no flowlink has, no route beyond
    // Below an id the path goes on with "filter"; another segment is answered with 404.
    EXPECT_EQ(call("GET", "/flowlinks/a/b").status, 404);
}

// An instance deleted through its route takes the flowlinks at its ports with it.
TEST_F(FlowlinkRoutes, DeletingAnInstanceDeletesItsFlowlinks) {
    ASSERT_EQ(call("PUT", "/flowlinks/f", R"({"source": {"id": "a", "port": 1}, "destination": {"id": "b", "port": 1}})").status, 201);
    // Linked to "a" alone, so deleting "b" must not touch it.
    ASSERT_EQ(call("PUT", "/flowlinks/g", R"({"source": {"id": "a", "port": 2}})").status, 201);
    EXPECT_EQ(call("DELETE", "/components/b").status, 204);
    // The flowlink is gone altogether, not kept with a null destination, although its source "a"
    // still exists.
    EXPECT_TRUE(isApiError(call("GET", "/flowlinks/f"), 404, ErrorId::API_FLOWLINK_NOT_FOUND,
                           std::vector<std::string>{"f"}));
    json left = json::parse(listing());
    ASSERT_EQ(left.size(), 1u);
    // Checked by id, since a count of one would also hold if the wrong flowlink had been deleted.
    EXPECT_EQ(left[0]["id"], "g");
}

}  // namespace
}  // namespace quor::core::interface
