// The component type and instance routes as a client sees them over 127.0.0.1 (curl and
// Python's http.client): each success answer byte for byte, each failure of the routes' table,
// the batch routes reached ahead of the instance route, and instances created, changed,
// started, stopped and deleted through the routes alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "component_instance.h"
#include "core_interface_frame.h"
#include "interface_fixture.h"
#include "route_test_support.h"
#include "socket_clients.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::BARE_TYPE_ID;
using testing::FULL_TYPE_ID;
using testing::HttpAnswer;
using testing::isApiError;
using testing::isJsonError;

const std::string BUILT_IN_ID = CORE_INTERNAL_INSTANCE_ID;
const std::string BUILT_IN_BASE = CORE_INTERNAL_BASE_ID;
const std::string UNKNOWN_BASE = "0badc0de-0000-4000-8000-000000000000";

// What another client's read may wait while a change reads a huge parameter or a premain runs.
// The read is asked from the test process (testing::ask), so the bound holds the server's wait
// alone: a curl process per read, whose own start a busy machine stretches, took 727 ms with
// every core loaded. Even asked from the test process, a read took 1.4 s on 8 cores running
// some 50 threads; a read held by a premain waits for the whole premain, which the test holds
// for PREMAIN_HELD.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds OTHER_READ_BOUND{6000};
#else
constexpr std::chrono::milliseconds OTHER_READ_BOUND{3000};
#endif
constexpr std::chrono::seconds PREMAIN_HELD{30};

class ComponentRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    // The body of a create or change request of the full type.
    static std::string requestBody(const std::string& name, const std::string& parameterJson,
                                   const std::string& base = FULL_TYPE_ID) {
        return R"({"baseid": ")" + base + R"(", "name": ")" + name + R"(", "parameter": )" + parameterJson + "}";
    }
    std::string statusOf(const std::string& id) {
        return json::parse(call("GET", "/components/" + id).body).value("status", "");
    }
    // Every instance's answer as GET "/components/" gives it.
    std::string listing() { return call("GET", "/components/").body; }
    // A JSON array's members, at least `bytes` of them: a parameter that makes the listing large.
    static std::string largeItems(std::size_t bytes) {
        std::string items;
        for (int i = 0; items.size() < bytes; ++i)
            items += (i ? ",\"" : "\"") + std::to_string(i) + std::string(90, 'v') + "\"";
        return items;
    }
    // An instance named "big" under the id whose parameter holds the items.
    bool createLarge(const std::string& id, const std::string& items) {
        // A thread-sanitized server on a busy machine took over 10 s for a PUT of such a parameter.
        return testing::ask(interface_->port, "PUT", "/components/" + id,
                            requestBody("big", "{\"items\":[" + items + "]}"), 0, std::chrono::seconds(120))
                   .status == 201;
    }
};

TEST_F(ComponentRoutes, ComponentTypes) {
    const std::string full =
        "{\n"
        "  \"error_types\": [\n"
        "    {\n"
        "      \"id\": \"NO_MEMORY\",\n"
        "      \"parameter_names\": []\n"
        "    },\n"
        "    {\n"
        "      \"id\": \"BAD_PARAMETER\",\n"
        "      \"parameter_names\": [\n"
        "        \"key\",\n"
        "        \"value\"\n"
        "      ]\n"
        "    }\n"
        "  ],\n"
        "  \"id\": \"5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d\",\n"
        "  \"inports\": 2,\n"
        "  \"name\": \"control test component\",\n"
        "  \"outports\": 2,\n"
        "  \"tag\": \"control-test\"\n"
        "}";
    HttpAnswer one = call("GET", "/componentbases/" + FULL_TYPE_ID);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.header("content-type"), "application/json");
    EXPECT_EQ(one.body, full);

    std::string upper = FULL_TYPE_ID;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(call("GET", "/componentbases/" + upper).body, full);

    HttpAnswer all = call("GET", "/componentbases/");
    EXPECT_EQ(all.status, 200);
    json bases = json::parse(all.body);
    EXPECT_EQ(bases.size(), 2u);
    EXPECT_EQ(dumpAnswer(bases[FULL_TYPE_ID]), full);
    EXPECT_EQ(bases[BARE_TYPE_ID].value("name", ""), "control test bare");
    EXPECT_EQ(all.body, call("GET", "/test/aa").body);

    EXPECT_TRUE(isApiError(call("GET", "/componentbases/" + UNKNOWN_BASE), 404, ErrorId::API_INSTANCE_NOT_FOUND,
                           std::vector<std::string>{UNKNOWN_BASE}));
    EXPECT_TRUE(isApiError(call("GET", "/componentbases/abc-1"), 500, ErrorId::CORE_INVALID_UUID_STRING_FORMAT,
                           std::vector<std::string>{"abc-1"}));
    EXPECT_EQ(call("GET", "/componentbases/xyz").status, 404);  // no route: not hexadecimal
    EXPECT_EQ(call("GET", "/componentbases").status, 404);
}

// An instance's answer as the routes write it: keys sorted, two blanks of indent.
std::string instanceAnswer(const std::string& id, const std::string& name, const std::string& status,
                           const std::string& parameterLines) {
    return "{\n  \"baseid\": \"" + FULL_TYPE_ID + "\",\n  \"id\": \"" + id + "\",\n  \"name\": \"" + name +
           "\",\n  \"parameter\": " + parameterLines + ",\n  \"status\": \"" + status + "\"\n}";
}

TEST_F(ComponentRoutes, CreateChangeAndDelete) {
    // Under a new id: the parameter sent as an object comes back as the object.
    HttpAnswer created = call("POST", "/components/", requestBody("first", R"({"rate": [1, 2], "on": true})"));
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.header("content-type"), "application/json");
    const std::string id = json::parse(created.body).value("id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("[-_0-9A-Za-z]{22}"))) << id;
    const std::string firstAnswer = instanceAnswer(
        id, "first", "Standby", "{\n    \"on\": true,\n    \"rate\": [\n      1,\n      2\n    ]\n  }");
    EXPECT_EQ(created.body, firstAnswer);
    EXPECT_EQ(call("GET", "/components/" + id).body, firstAnswer);

    // A second POST makes a second instance; a text parameter stays a text.
    HttpAnswer text = call("POST", "/components/", requestBody("second", R"("plain {text}")"));
    ASSERT_EQ(text.status, 201);
    const std::string secondId = json::parse(text.body).value("id", "");
    EXPECT_NE(secondId, id);
    EXPECT_EQ(text.body, instanceAnswer(secondId, "second", "Standby", R"("plain {text}")"));

    // Changed in place: name and parameter replaced, the body's base id not looked at.
    HttpAnswer changed = call("PUT", "/components/" + id, requestBody("renamed", "[]", BARE_TYPE_ID));
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, instanceAnswer(id, "renamed", "Standby", "[]"));

    // Under a chosen id: created, then the same request changes it.
    HttpAnswer chosen = call("PUT", "/components/abc", requestBody("chosen", R"("p")"));
    EXPECT_EQ(chosen.status, 201);
    EXPECT_EQ(chosen.body, instanceAnswer("abc", "chosen", "Standby", R"("p")"));
    HttpAnswer again = call("PUT", "/components/abc", requestBody("chosen", R"("p")"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, chosen.body);

    // Deleted: no body, then gone; deleting it again still answers 204.
    for (int round = 0; round < 2; ++round) {
        HttpAnswer deleted = call("DELETE", "/components/abc");
        EXPECT_EQ(deleted.status, 204) << round;
        EXPECT_EQ(deleted.body, "") << round;
    }
    EXPECT_TRUE(isApiError(call("GET", "/components/abc"), 404, ErrorId::API_INSTANCE_NOT_FOUND,
                           std::vector<std::string>{"abc"}));
    EXPECT_EQ(json::parse(listing()).size(), 2u);
}

TEST_F(ComponentRoutes, ListingAllTheBuiltInOneIncluded) {
    create(BUILT_IN_ID, BARE_TYPE_ID);
    json alone = json::parse(listing());
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(alone.contains(BUILT_IN_ID));

    ASSERT_EQ(call("PUT", "/components/b-1", requestBody("B", R"("x")")).status, 201);
    ASSERT_EQ(call("PUT", "/components/a_2", requestBody("A", "{}")).status, 201);
    const std::string expected = "{\n  \"a_2\": {\n    \"baseid\": \"" + FULL_TYPE_ID +
                                 "\",\n    \"id\": \"a_2\",\n    \"name\": \"A\",\n    \"parameter\": {},\n"
                                 "    \"status\": \"Standby\"\n  },\n  \"b-1\": {\n    \"baseid\": \"" +
                                 FULL_TYPE_ID +
                                 "\",\n    \"id\": \"b-1\",\n    \"name\": \"B\",\n    \"parameter\": \"x\",\n"
                                 "    \"status\": \"Standby\"\n  },\n  \"" +
                                 BUILT_IN_ID + "\": {\n    \"baseid\": \"" + BARE_TYPE_ID + "\",\n    \"id\": \"" +
                                 BUILT_IN_ID + "\",\n    \"name\": \"" + BUILT_IN_ID +
                                 "\",\n    \"parameter\": \"\",\n    \"status\": \"Standby\"\n  }\n}";
    HttpAnswer all = call("GET", "/components/");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.header("content-type"), "application/json");
    EXPECT_EQ(all.body, expected);
    EXPECT_EQ(call("GET", "/components/a/b").status, 404);  // no route
}

// The listing is made again only when what it shows changed, and then shows it: after every
// kind of change (create, rename, a new parameter or the same one set again, start, a stop still
// going on, a run ending without a request, a failed start, delete) and a read or two between
// them, it is the same bytes as a listing made from the instances at that moment.
TEST_F(ComponentRoutes, TheListingShowsTheInstancesAsTheyAreAfterEveryKindOfChange) {
    const auto fresh = [&] { return dumpAnswer(json(control_->getComponents().payload)); };
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const std::vector<Step> steps = {
        {"nothing", [] {}},
        {"create", [&] { ASSERT_EQ(call("PUT", "/components/a", requestBody("a", "{}")).status, 201); }},
        {"create another", [&] { ASSERT_EQ(call("POST", "/components/", requestBody("b", R"("x")")).status, 201); }},
        {"rename", [&] { ASSERT_EQ(call("PUT", "/components/a", requestBody("renamed", "{}")).status, 200); }},
        {"a new parameter",
         [&] { ASSERT_EQ(call("PUT", "/components/a", requestBody("renamed", "[1]")).status, 200); }},
        {"the same parameter again",
         [&] { ASSERT_EQ(call("PUT", "/components/a", requestBody("renamed", "[1]")).status, 200); }},
        {"start",
         [&] {
             ASSERT_EQ(call("PUT", "/components/a/start", "").status, 204);
             ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
         }},
        {"stop", [&] { ASSERT_EQ(call("PUT", "/components/a/stop", "").status, 204); }},
        {"a stop going on",
         [&] {
             testing::releaseSlowStops(false);
             ASSERT_EQ(call("PUT", "/components/slow", requestBody("slow", R"({"slow_stop": true})")).status, 201);
             ASSERT_EQ(call("PUT", "/components/slow/start", "").status, 204);
             ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
             ASSERT_EQ(call("PUT", "/components/slow/stop?timeout=1", "").status, 202);
         }},
        {"the run ending without a request",
         [&] {
             testing::releaseSlowStops(true);
             ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; }));
             ASSERT_TRUE(testing::eventually([&] { return statusOf("slow") == "Standby"; }));
         }},
        {"a failed start",
         [&] {
             ASSERT_EQ(call("PUT", "/components/bad", requestBody("bad", R"({"fail_premain": 1})")).status, 201);
             ASSERT_EQ(call("PUT", "/components/bad/start", "").status, 500);
         }},
        {"delete", [&] { ASSERT_EQ(call("DELETE", "/components/slow").status, 204); }},
        {"delete and create under the same id",
         [&] {
             ASSERT_EQ(call("DELETE", "/components/a").status, 204);
             ASSERT_EQ(call("PUT", "/components/a", requestBody("renamed", "[1]")).status, 201);
         }},
    };
    for (const Step& step : steps) {
        step.act();
        for (int read = 0; read < 2; ++read) EXPECT_EQ(listing(), fresh()) << step.what << ", read " << read;
    }
    testing::releaseSlowStops(false);
}

// Slow readers of a large listing (six instances of 256 KiB parameters), from 1 to 16
// addresses of 1 or 3 connections each, cost the server one making of the listing, not one
// each: a making of such a listing takes the processor tens of milliseconds, and a crowd of
// readers asking it again as their answers were cut took the processor from every other client.
// The makings are counted, not timed: the processor time of a crowd's answers grows with the
// crowd as its makings did, so a bound on it stood a few makings from the fault and a busy
// machine crossed it. A crowd asks at once right after a change (one making, whichever reader
// comes first), then again as the answers it reads are begun (none).
TEST_F(ComponentRoutes, SlowReadersOfALargeListingCostOneMakingOfIt) {
    // A thread-sanitized server on a busy machine took over 10 s for a PUT of such a parameter.
    constexpr std::chrono::seconds LARGE_EXCHANGE{120};
    const std::string items = largeItems(256 * 1024);
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(createLarge("big" + std::to_string(k), items));
    struct Crowd {
        uint32_t addresses;
        std::size_t connections;
    };
    const Crowd crowds[] = {{1, 3}, {4, 1}, {4, 3}, {16, 1}, {8, 3}};
    uint32_t from = (127u << 24) + 20;  // 127.0.0.20 on
    int round = 0;
    for (const Crowd& crowd : crowds) {
        const std::string what = std::to_string(crowd.addresses) + " x " + std::to_string(crowd.connections);
        ASSERT_EQ(
            testing::ask(interface_->port, "PUT", "/components/big0",
                         requestBody("big" + std::to_string(++round), "{\"items\":[" + items + "]}"), 0, LARGE_EXCHANGE)
                .status,
            200);
        const uint64_t beforeCrowd = interface_->listingMakings();
        for (int wave = 0; wave < 2; ++wave) {
            std::vector<std::unique_ptr<testing::SlowAnswerReaders>> readers;
            for (std::size_t c = 0; c < crowd.connections; ++c)
                readers.push_back(std::make_unique<testing::SlowAnswerReaders>(
                    interface_->port, crowd.addresses, "GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n",
                    std::chrono::milliseconds(100), from));
            for (auto& reader : readers) ASSERT_TRUE(reader->allAnswersBegin(std::chrono::seconds(30))) << what;
            EXPECT_EQ(interface_->listingMakings() - beforeCrowd, 1u)
                << what << ", wave " << wave << ": " << crowd.addresses * crowd.connections << " asks";
            from += crowd.addresses;
        }
        // The text kept is the listing after the change.
        const HttpAnswer kept = testing::ask(interface_->port, "GET", "/components/", std::nullopt, 0, LARGE_EXCHANGE);
        ASSERT_EQ(kept.status, 200) << what;
        EXPECT_EQ(json::parse(kept.body)["big0"].value("name", ""), "big" + std::to_string(round)) << what;
        EXPECT_EQ(interface_->listingMakings() - beforeCrowd, 1u) << what;
    }
}

// Readers of a large listing asking while another client changes an instance over and over
// cost about one making of it a round of the server's places, not one each: each reader that waited for a making
// found an instance changed meanwhile and made its own, one after the other, while the
// readers queued behind it waited (597 slow readers of a 6.8 MB listing, a change a second,
// held another client's GET and PUT up to 12.9 s). Changes as fast as they go and every 50 ms;
// 24 readers from 8 addresses of 3 connections and from 24 addresses of 1. Every reader gets a
// listing.
TEST_F(ComponentRoutes, ReadersOfAListingChangedOverAndOverShareItsMakings) {
    constexpr std::chrono::seconds LARGE_EXCHANGE{120};
    const std::string items = largeItems(1000 * 1024);
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(createLarge("big" + std::to_string(k), items));
    ASSERT_EQ(call("PUT", "/components/changed", requestBody("c0", "{}")).status, 201);
    struct Case {
        std::chrono::milliseconds changeEvery;
        uint32_t addresses;
        std::size_t connections;
    };
    const Case cases[] = {{std::chrono::milliseconds(0), 8, 3}, {std::chrono::milliseconds(50), 8, 3},
                          {std::chrono::milliseconds(0), 24, 1}};
    uint32_t from = (127u << 24) + 20;  // 127.0.0.20 on
    for (const Case& c : cases) {
        const std::size_t asks = c.addresses * c.connections;
        const std::string what = std::to_string(c.addresses) + " x " + std::to_string(c.connections) +
                                 ", a change every " + std::to_string(c.changeEvery.count()) + " ms";
        std::atomic<bool> done{false};
        std::atomic<int> changes{0};
        std::thread changer([&] {
            for (int n = 1; !done.load(); ++n) {
                EXPECT_EQ(call("PUT", "/components/changed", requestBody("c" + std::to_string(n), "{}")).status, 200);
                ++changes;
                std::this_thread::sleep_for(c.changeEvery);
            }
        });
        const uint64_t before = interface_->listingMakings();
        {
            std::vector<std::unique_ptr<testing::SlowAnswerReaders>> readers;
            for (std::size_t k = 0; k < c.connections; ++k)
                readers.push_back(std::make_unique<testing::SlowAnswerReaders>(
                    interface_->port, c.addresses, "GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n",
                    std::chrono::milliseconds(100), from));
            for (auto& reader : readers) EXPECT_TRUE(reader->allAnswersBegin(std::chrono::seconds(60))) << what;
        }
        const uint64_t makings = interface_->listingMakings() - before;
        done = true;
        changer.join();
        from += c.addresses;
        // The readers in the places (7 at most) wait for one making at a time and take the next:
        // 5 or 6 makings for 24 readers here, 14 to 18 when each made its own.
        EXPECT_LE(makings, asks / 2) << what << ": " << changes.load() << " changes";
    }
}

// A crowd of slow readers of a large listing arriving at once costs the server no copy of it
// each: the processor time of the process (its client threads too) while every reader's answer
// begins stays within 3 ms a reader (and 40 ms; 2.3 ms a reader on a loaded 8-core machine
// beside a sanitized run), whatever the crowd (one address or many, one connection each or
// 3), and another client's listing GET and change PUT are answered beside it. Each answer copied
// the 7.8 MB text into the library's body and compared the copy with the text: here 5 to 20 ms
// a reader (215 ms for 3, 1.2-1.4 s for 199), now about 0.5 ms; from outside, 597 readers took
// the core's processor for 9 s and held other clients as long.
TEST_F(ComponentRoutes, ACrowdReadingALargeListingCostsNoCopyOfItEach) {
    constexpr std::chrono::seconds LARGE_EXCHANGE{120};
    const std::string items = largeItems(1000 * 1024);
    for (int k = 0; k < 7; ++k) ASSERT_TRUE(createLarge("big" + std::to_string(k), items));
    // The sanitizers make the hub's own work on each connection several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int SLOWER = 8;
#else
    constexpr int SLOWER = 1;
#endif
    const auto processorTime = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    struct Crowd {
        uint32_t addresses;
        std::size_t connections;
    };
    const Crowd crowds[] = {{1, 3}, {40, 1}, {40, 3}, {199, 1}};
    uint32_t from = (127u << 24) + (2u << 16);  // 127.2.0.0 on
    int round = 0;
    for (const Crowd& crowd : crowds) {
        const std::size_t readers = crowd.addresses * crowd.connections;
        const std::string what = std::to_string(crowd.addresses) + " x " + std::to_string(crowd.connections);
        ASSERT_EQ(call("PUT", "/components/changed", requestBody("c" + std::to_string(++round), "{}")).status / 100, 2);
        // The making after the change, by the first reader: not the crowd's cost.
        ASSERT_EQ(testing::ask(interface_->port, "GET", "/components/", std::nullopt, 0, LARGE_EXCHANGE).status, 200);
        const auto crowdBegan = processorTime();
        std::vector<std::unique_ptr<testing::SlowAnswerReaders>> crowdReaders;
        for (std::size_t c = 0; c < crowd.connections; ++c)
            crowdReaders.push_back(std::make_unique<testing::SlowAnswerReaders>(
                interface_->port, crowd.addresses, "GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n",
                std::chrono::milliseconds(100), from));
        from += crowd.addresses;
        for (auto& reader : crowdReaders) ASSERT_TRUE(reader->allAnswersBegin(std::chrono::seconds(60))) << what;
        const auto crowdTime = processorTime() - crowdBegan;
        EXPECT_LT(crowdTime, SLOWER * (std::chrono::milliseconds(40) + readers * std::chrono::microseconds(3000)))
            << what << ": " << readers << " readers";
        for (const auto& [method, path] : {std::pair{"GET", "/components/"}, std::pair{"PUT", "/components/changed"}}) {
            const auto began = std::chrono::steady_clock::now();
            const HttpAnswer answer = testing::ask(interface_->port, method, path,
                                                   *method == 'P' ? std::optional(requestBody("p", "{}")) : std::nullopt,
                                                   from++, LARGE_EXCHANGE);
            EXPECT_EQ(answer.status, 200) << what << ": " << method;
            EXPECT_LT(std::chrono::steady_clock::now() - began, OTHER_READ_BOUND) << what << ": " << method;
        }
    }
}

// Every refusal of the create, change, read, delete, start and stop routes; none changes the
// instances.
TEST_F(ComponentRoutes, Refusals) {
    create(BUILT_IN_ID);
    ASSERT_EQ(call("PUT", "/components/a", requestBody("a", "{}")).status, 201);
    const std::string before = listing();
    const std::string longName(CoreControl::MAX_INSTANCE_NAME_BYTES + 1, 'n');
    using Args = std::optional<std::vector<std::string>>;
    const Args jsonMessage = std::nullopt;
    const Args none = std::vector<std::string>{};

    const struct {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        int status;
        ErrorId error;
        Args args;
    } cases[] = {
        // Bodies that do not read.
        {"POST", "/components/", "", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/components/", "{", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/components/", R"({"baseid": ")" + FULL_TYPE_ID + R"(", "name": "n"})", 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/components/", requestBody("n", "5"), 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/components/", "[]", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"POST", "/components/", requestBody("n", std::string(600, '[') + std::string(600, ']')), 400,
         ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        {"PUT", "/components/a", "{}", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        // The body is read before the id is looked at.
        {"PUT", "/components/" + BUILT_IN_ID, "{}", 400, ErrorId::API_JSON_PARSE_ERROR, jsonMessage},
        // Types.
        {"POST", "/components/", requestBody("n", "{}", ""), 400, ErrorId::API_BASE_ID_REQUIRED, none},
        {"POST", "/components/", requestBody("n", "{}", BUILT_IN_BASE), 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        {"POST", "/components/", requestBody("n", "{}", "no-uuid"), 500, ErrorId::CORE_INVALID_UUID_STRING_FORMAT,
         std::vector<std::string>{"no-uuid"}},
        {"POST", "/components/", requestBody("n", "{}", UNKNOWN_BASE), 400, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{UNKNOWN_BASE}},
        {"PUT", "/components/new", requestBody("n", "{}", ""), 400, ErrorId::API_BASE_ID_REQUIRED, none},
        {"PUT", "/components/new", requestBody("n", "{}", BUILT_IN_BASE), 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        {"PUT", "/components/new", requestBody("n", "{}", UNKNOWN_BASE), 500, ErrorId::FW_COMPONENT_BASE_NOT_FOUND,
         std::vector<std::string>{UNKNOWN_BASE}},
        // Names the control service refuses.
        {"POST", "/components/", requestBody(longName, "{}"), 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED,
         std::vector<std::string>{"name"}},
        {"PUT", "/components/a", requestBody("tab\\there", "{}"), 400, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED,
         std::vector<std::string>{"name"}},
        // The built-in instance.
        {"PUT", "/components/" + BUILT_IN_ID, requestBody("n", "{}"), 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        {"DELETE", "/components/" + BUILT_IN_ID, std::nullopt, 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        {"PUT", "/components/" + BUILT_IN_ID + "/start", "", 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        {"PUT", "/components/" + BUILT_IN_ID + "/stop", "", 400,
         ErrorId::API_NOT_PERMITTED_OPERATE_CORE_INTERNAL_COMPONENT, none},
        // Unknown instances.
        {"GET", "/components/nobody", std::nullopt, 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/components/nobody/start", "", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        {"PUT", "/components/nobody/stop", "", 404, ErrorId::API_INSTANCE_NOT_FOUND,
         std::vector<std::string>{"nobody"}},
        // The stop's time-out, read before the id.
        {"PUT", "/components/a/stop?timeout=0", "", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE,
         std::vector<std::string>{"timeout"}},
        {"PUT", "/components/a/stop?timeout=61", "", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE,
         std::vector<std::string>{"timeout"}},
        {"PUT", "/components/a/stop?timeout=-1", "", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE,
         std::vector<std::string>{"timeout"}},
        {"PUT", "/components/a/stop?timeout=99999999999999999999999", "", 400, ErrorId::API_QUERY_PARAMETER_OUT_RANGE,
         std::vector<std::string>{"timeout"}},
        {"PUT", "/components/a/stop?timeout=abc", "", 400, ErrorId::API_INVALID_QUERY_PARAMETER,
         std::vector<std::string>{"timeout"}},
        {"PUT", "/components/nobody/stop?timeout=x", "", 400, ErrorId::API_INVALID_QUERY_PARAMETER,
         std::vector<std::string>{"timeout"}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(isApiError(call(c.method, c.path, c.body), c.status, c.error, c.args)) << c.method << " " << c.path;
    EXPECT_EQ(listing(), before);
}

// The JSON reader keeps the last of two members of one name, so an instance would run on a
// parameter its client did not send (a second, empty "registers" starts a reader of nothing):
// such a body is refused at any level, naming the member and its place, and nothing changes.
// A parameter sent as a text is read by its component with a reader that does the same (a PLC
// writer given "fix_value" twice wrote the second), so a text that is JSON is refused alike,
// with the place it would have had sent as JSON.
TEST_F(ComponentRoutes, AMemberNamedTwiceIsRefusedWithItsPlace) {
    ASSERT_EQ(call("PUT", "/components/a", requestBody("a", R"({"registers": [1]})")).status, 201);
    const std::string before = listing();
    const std::string longName(1000, 'k');
    const std::string prefix = R"(member ")";
    const struct {
        std::string parameter;  // the parameter's JSON text
        std::string refusal;
        bool asText;            // the parameter may also be sent as a text
    } cases[] = {
        {R"({"registers": [{"a": 1}], "registers": []})",
         R"(member "registers" named twice in one object at parameter.registers)", true},
        {R"({"header": true, "header": false})", R"(member "header" named twice in one object at parameter.header)",
         true},
        {R"({"x": {"y": {"z": 1, "z": 2}}})", R"(member "z" named twice in one object at parameter.x.y.z)", true},
        {R"({"r": [{"n": 1}, {"n": 1, "i": 2, "n": 3}]})", R"(member "n" named twice in one object at parameter.r[1].n)",
         true},
        {R"([[1, {"k": 0}], [2, {"k": 0, "k": 0}]])", R"(member "k" named twice in one object at parameter[1][1].k)",
         true},
        {R"({"a\u0000": 1, "a\u0000": 2})", R"(member "a\u0000" named twice in one object at parameter.a\u0000)", true},
        {"{\"" + longName + R"(": 1, ")" + longName + R"(": 2})",
         prefix + std::string(64, 'k') + "...(936 bytes left out)\" named twice in one object at parameter." +
             std::string(54, 'k') + "...(946 bytes left out)",
         true},
        // The parameter's neighbours: the last "parameter" or "name" would be taken silently.
        {R"({}, "parameter": {"registers": []})", R"(member "parameter" named twice in one object at parameter)",
         false},
        {R"({}, "name": "m")", R"(member "name" named twice in one object at name)", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> forms = {c.parameter};
        if (c.asText) forms.push_back(json(c.parameter).dump());
        for (const std::string& parameter : forms) {
            for (const std::string& path : {std::string("/components/"), std::string("/components/a"),
                                            std::string("/components/fresh")}) {
                const HttpAnswer answer = call(path == "/components/" ? "POST" : "PUT", path, requestBody("n", parameter));
                EXPECT_TRUE(isApiError(answer, 400, ErrorId::API_JSON_PARSE_ERROR, std::vector<std::string>{c.refusal}))
                    << path << " " << parameter;
            }
        }
    }
    EXPECT_EQ(listing(), before);

    // One name in two objects is no repetition, nor one in a text that is no JSON (its type
    // reads it, and refuses it when it reads JSON): the search stops at the repetition, the
    // text's end decides.
    for (const std::string& parameter :
         {std::string(R"({"a": {"x": 1}, "b": {"x": 1}, "x": [{"x": 2}, {"x": 3}]})"),
          json(R"({"a": {"x": 1}, "b": {"x": 1}})").dump(), json(R"({"a": 1, "a": 2)").dump(),
          json(R"({"a": 1, "a": 2} {)").dump(), json("5,10000").dump(),
          // Nested past the body's depth: its component refuses the nesting when it starts.
          json(std::string(600, '[') + R"({"a": 1, "a": 2})" + std::string(600, ']')).dump()}) {
        EXPECT_EQ(call("PUT", "/components/a", requestBody("a", parameter)).status, 200) << parameter;
        EXPECT_EQ(json::parse(call("GET", "/components/a").body).at("parameter"), json::parse(parameter));
    }
}

// What a parameter may hold, as its text: PARAMETER_MAX_BYTES, sent as JSON or as a text, on a
// create and a change alike; past it 413 before anything changes (its start would read it under
// the control lock, holding every other client).
TEST_F(ComponentRoutes, AParameterPastItsBoundIsRefused) {
    ASSERT_EQ(call("PUT", "/components/a", requestBody("a", R"({"k": 1})")).status, 201);
    const std::string before = listing();
    const auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
        tmp_.write("body.json", body);
        return testing::curl({"-X", method, "--data-binary", "@" + (tmp_ / "body.json").string(),
                              testing::urlOf(interface_->port, path)});
    };
    // {"k":"xxx..."} of the given length as JSON text.
    const auto ofLength = [](std::size_t bytes) { return R"({"k":")" + std::string(bytes - 8, 'x') + R"("})"; };
    for (std::size_t bytes : {PARAMETER_MAX_BYTES + 1, PARAMETER_MAX_BYTES + 4096}) {
        for (const std::string& parameter : {ofLength(bytes), json(ofLength(bytes)).dump()}) {
            for (const auto& [method, path] : {std::pair<std::string, std::string>{"POST", "/components/"},
                                               {"PUT", "/components/a"}, {"PUT", "/components/fresh"}}) {
                EXPECT_TRUE(isApiError(send(method, path, requestBody("n", parameter)), 413, ErrorId::API_JSON_VALUE_ERROR,
                                       std::vector<std::string>{"parameter", "at most 1048576 bytes"}))
                    << method << " " << path << " " << bytes;
            }
        }
    }
    EXPECT_EQ(listing(), before);
    for (const std::string& parameter : {ofLength(PARAMETER_MAX_BYTES), json(ofLength(PARAMETER_MAX_BYTES)).dump()}) {
        EXPECT_EQ(send("PUT", "/components/a", requestBody("a", parameter)).status, 200);
        EXPECT_EQ(json::parse(call("GET", "/components/a").body).at("parameter"), json::parse(parameter));
    }
}

// A start reads its parameter under the control lock: a client that sends a parameter of
// megabytes must not hold the others while it is read. Another client's GET answers within
// OTHER_READ_BOUND while a 15 MiB parameter is sent, as JSON to a change and as a text to a
// create, and then started; each is refused.
TEST_F(ComponentRoutes, AHugeParameterHoldsNoOtherClient) {
    ASSERT_EQ(call("PUT", "/components/a", requestBody("a", "{}")).status, 201);
    ASSERT_EQ(call("PUT", "/components/other", requestBody("other", "{}")).status, 201);
    const std::string huge = R"({"expression":")" + std::string(15 * 1024 * 1024, 'a') + R"("})";
    tmp_.write("object.json", requestBody("big", huge));
    tmp_.write("text.json", requestBody("big", json(huge).dump()));
    // Two sends of 15 MiB cost a thread-sanitized build on two busy cores half a minute: a
    // change as JSON and a create as a text stand for the four pairs.
    const std::tuple<std::string, std::string, std::string> sends[] = {{"object.json", "PUT", "/components/a"},
                                                                       {"text.json", "POST", "/components/"}};
    for (const auto& [file, method, path] : sends) {
        std::atomic<bool> sent{false};
        std::atomic<int> gets{0};
        std::chrono::steady_clock::duration worst{};
        std::thread other([&] {
            while (!sent.load() || gets.load() == 0) {
                const auto began = std::chrono::steady_clock::now();
                EXPECT_EQ(testing::ask(interface_->port, "GET", "/components/other").status, 200);
                worst = std::max(worst, std::chrono::steady_clock::now() - began);
                ++gets;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const HttpAnswer refused = testing::curl(
            {"-X", method, "--data-binary", "@" + (tmp_ / file).string(), testing::urlOf(interface_->port, path)});
        EXPECT_TRUE(isApiError(refused, 413, ErrorId::API_JSON_VALUE_ERROR,
                               std::vector<std::string>{"parameter", "at most 1048576 bytes"}))
            << file << " " << path;
        const HttpAnswer started = call("PUT", "/components/a/start", "");
        EXPECT_EQ(started.status, 204) << file << " " << path;
        EXPECT_EQ(call("PUT", "/components/a/stop", "").status, 204);
        sent = true;
        other.join();
        EXPECT_LT(worst, OTHER_READ_BOUND) << file << " " << path << " " << gets.load() << " GETs";
    }
    EXPECT_EQ(json::parse(call("GET", "/components/a").body).at("parameter"), json::object());
}

// A start whose premain takes long (thousands of registers make as many columns), a stop or a
// delete whose run does not end hold no other client: a GET, and a PUT and a DELETE of another
// instance, are each answered within OTHER_READ_BOUND while the wait runs (the change leaves
// its place in the server, and the lock, to the others), and the waiting request is answered
// once the wait ends. By a start, a batch start, a stop, a batch stop and a delete.
TEST_F(ComponentRoutes, ALongWaitForAnInstanceHoldsNoOtherClient) {
    struct Release {
        ~Release() {
            testing::releasePremains(true);
            testing::releaseSlowStops(true);
        }
    } release;
    ASSERT_EQ(call("PUT", "/components/other", requestBody("other", "{}")).status, 201);
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        bool premain;  // held in its premain, else in a stop of its run
        int status;
    };
    const Case cases[] = {
        {"PUT", "/components/slow/start", "", true, 204},
        {"PUT", "/components/batchstart", R"({"ids": ["slow"]})", true, 200},
        {"PUT", "/components/slow/stop", "", false, 204},
        {"PUT", "/components/batchstop", R"({"ids": ["slow"]})", false, 200},
        {"DELETE", "/components/slow", "", false, 204},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.method) + " " + c.path;
        ASSERT_EQ(call("PUT", "/components/slow", requestBody("slow", c.premain ? R"({"slow_premain": true})"
                                                                                 : R"({"slow_stop": true})"))
                      .status / 100,
                  2);
        testing::releasePremains(false);
        testing::releaseSlowStops(false);
        if (!c.premain) {
            ASSERT_EQ(call("PUT", "/components/slow/start", "").status, 204) << name;
            ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
        }
        auto waiting = std::async(std::launch::async, [&] {
            return testing::ask(interface_->port, c.method, c.path, std::string(c.body), 0, 4 * PREMAIN_HELD);
        });
        if (c.premain)
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
        else
            ASSERT_TRUE(testing::eventually([&] { return listing().find("Stopping") != std::string::npos ||
                                                         listing().find("\"slow\"") == std::string::npos; }))
                << name;
        const std::tuple<const char*, std::string, std::optional<std::string>, int> probes[] = {
            {"GET", "/components/other", std::nullopt, 200},
            {"PUT", "/components/other2", requestBody("other2", "{}"), 201},
            {"DELETE", "/components/other2", std::nullopt, 204},
        };
        for (const auto& [method, path, body, status] : probes) {
            const auto began = std::chrono::steady_clock::now();
            auto probe = std::async(std::launch::async, [&] {
                return testing::ask(interface_->port, method, path, body, 0, 2 * PREMAIN_HELD);
            });
            const bool answered = probe.wait_for(PREMAIN_HELD) == std::future_status::ready;
            const auto took = std::chrono::steady_clock::now() - began;
            EXPECT_TRUE(answered) << name << ": " << method << " " << path << " waited for the instance";
            EXPECT_LT(took, OTHER_READ_BOUND) << name << ": " << method << " " << path;
            if (!answered) break;  // the others would wait as long
            EXPECT_EQ(probe.get().status, status) << name << ": " << method << " " << path;
        }
        EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << name << " was not held";
        testing::releasePremains(true);
        testing::releaseSlowStops(true);
        EXPECT_EQ(waiting.get().status, c.status) << name;
        if (std::string(c.method) == "DELETE") {
            EXPECT_EQ(call("GET", "/components/slow").status, 404);
        } else {
            EXPECT_EQ(statusOf("slow"), c.premain ? "Running" : "Standby") << name;
            EXPECT_EQ(call("PUT", "/components/slow/stop", "").status, 204);
        }
        EXPECT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; })) << name;
    }
}

// A change of an instance whose client left while it waited for the instance's turn is not
// carried out: while a start is held in its premain, clients from one address to 20 ask a stop,
// a delete, or a change of the same instance by id, and close 200 ms later; once the premain
// ends, the instance runs on as the start left it, under its own name (each of those went on
// once the start had ended: stopped, deleted, renamed). The log says what was not served, and
// why (nothing was written of a start whose client gave up after 120 s).
TEST_F(ComponentRoutes, ChangesWhoseClientsLeftWhileWaitingForTheirTurnAreNotCarriedOut) {
    struct Release {
        ~Release() { testing::releasePremains(true); }
    } release;
    const std::string rename = requestBody("renamed", R"({"slow_premain": true})");
    struct Case {
        const char* method;
        const char* path;
        const std::string& body;
    };
    const std::string none;
    const Case kinds[] = {{"PUT", "/components/slow/stop", none},
                          {"DELETE", "/components/slow", none},
                          {"PUT", "/components/slow", rename}};
    for (const Case& c : kinds)
        for (const uint32_t clients : {1u, 20u}) {
            const std::string name = std::string(c.method) + " " + c.path + " from " + std::to_string(clients);
            ASSERT_EQ(call("PUT", "/components/slow", requestBody("slow", R"({"slow_premain": true})")).status / 100, 2);
            testing::releasePremains(false);
            auto start = std::async(std::launch::async, [&] {
                return testing::ask(interface_->port, "PUT", "/components/slow/start", std::string(), 0, 4 * PREMAIN_HELD);
            });
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
            std::vector<int> sockets;
            for (uint32_t i = 0; i < clients; ++i) {
                const int fd = testing::connectLoopback(interface_->port, 0, 0x7f000a00 + i);  // 127.0.10.0 on
                ASSERT_GE(fd, 0) << name;
                std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
                testing::sendAll(fd, request);
                sockets.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int fd : sockets) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            testing::releasePremains(true);
            EXPECT_EQ(start.get().status, 204) << name;
            std::this_thread::sleep_for(std::chrono::seconds(1));  // what went on would have by now
            const HttpAnswer answer = call("GET", "/components/slow");
            ASSERT_EQ(answer.status, 200) << name << ": deleted";
            EXPECT_EQ(json::parse(answer.body).value("name", ""), "slow") << name;
            EXPECT_EQ(statusOf("slow"), "Running") << name;
            EXPECT_EQ(call("PUT", "/components/slow/stop", "").status, 204) << name;
            EXPECT_EQ(call("DELETE", "/components/slow", "").status, 204) << name;
        }
    // Read without std::regex: under the thread sanitizer its compiling read the C++ library's
    // character tables beside the HTTP library's workers, which it cannot see filling them.
    std::ifstream log(tmp_ / "log" / LOG_FILE_NAME);
    bool logged = false;
    for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find("request not served: client 127.0.10.0:");
        logged = logged || (line.find(" WARNING ") != std::string::npos && at != std::string::npos &&
                            line.find(" ms queued: PUT /components/slow/stop HTTP/1.1 (repeats are counted", at) !=
                                std::string::npos);
    }
    EXPECT_TRUE(logged) << "no line for the first request not served";
}

// Racers, one request out each, starting, changing and stopping an instance over and over: a
// request waiting for its instance's turn is served in the order it came, so no request of that
// instance sent after it is served before it more than once a racer (the hub reads a round of
// requests as it finds them; the order served is the access lines'), no more changes of that
// instance are made for others while its client waits than four a racer and 60 (one answered
// before it came, one ahead of it, one after it before its client reads its answer, and what a
// busy machine's client threads read late: up to 39 for 5 others on one address), and every
// request is answered. Swept over the number of racers,
// the instances they share and one address or an address each. Served by their addresses'
// service, one start waited while 338 changes of its instance were made for 49 others (here 528,
// and 424 for 19).
TEST_F(ComponentRoutes, RacersForAnInstanceAreServedInTheOrderTheyCame) {
    struct Case {
        int racers;
        int instances;
        bool ownAddresses;
    };
    // An instance's requests: how many were sent, and their answers as their clients read them.
    struct Requests {
        std::mutex mutex;
        uint64_t sent = 0;             // guarded by mutex
        std::vector<uint64_t> read;    // guarded by mutex: each by the order it was sent in
    };
    const Case cases[] = {{10, 1, false}, {50, 1, true}, {100, 5, true}, {30, 5, false}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.racers) + " racers on " + std::to_string(c.instances) +
                                 (c.ownAddresses ? " instances, an address each" : " instances, one address");
        for (int k = 0; k < c.instances; ++k) {
            const std::string id = "race" + std::to_string(k);
            ASSERT_EQ(call("PUT", "/components/" + id, requestBody(id, "{}")).status / 100, 2) << name;
        }
        std::vector<Requests> requests(static_cast<std::size_t>(c.instances));
        std::atomic<uint64_t> answered{0}, unanswered{0}, mostMeanwhile{0};
        const std::size_t linesBefore = accessLines().size();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> racers;
        for (int i = 0; i < c.racers; ++i)
            racers.emplace_back([&, i] {
                Requests& of = requests[static_cast<std::size_t>(i % c.instances)];
                const std::string id = "race" + std::to_string(i % c.instances);
                const uint32_t from = c.ownAddresses ? 0x7f001400 + static_cast<uint32_t>(i) : 0;  // 127.0.20.0 on
                for (int step = i; std::chrono::steady_clock::now() < until; ++step) {
                    const int kind = step % 3;
                    const int fd = testing::connectLoopback(interface_->port, 0, from);
                    if (fd < 0) {
                        ++unanswered;
                        return;
                    }
                    uint64_t sent = 0;
                    std::size_t readBefore = 0;
                    {
                        // Sent in the order numbered, the number in the query, where the access line shows it.
                        std::lock_guard lock(of.mutex);
                        sent = of.sent++;
                        const std::string path = "/components/" + id +
                                                 (kind == 0 ? "/start" : kind == 1 ? "" : "/stop") +
                                                 "?n=" + std::to_string(sent);
                        testing::sendAll(fd, testing::requestText("PUT", path, kind == 1 ? requestBody(id, "{}") : ""));
                        readBefore = of.read.size();
                    }
                    const HttpAnswer answer =
                        testing::answerOfText(testing::readUntilClosed(fd, std::chrono::seconds(30)));
                    close(fd);
                    uint64_t meanwhile = 0;
                    {
                        std::lock_guard lock(of.mutex);
                        meanwhile = of.read.size() - readBefore;
                        of.read.push_back(sent);
                    }
                    if (answer.status == 0) {
                        ++unanswered;
                        return;
                    }
                    ++answered;
                    for (uint64_t most = mostMeanwhile.load(); meanwhile > most;)
                        if (mostMeanwhile.compare_exchange_weak(most, meanwhile)) break;
                }
            });
        for (std::thread& racer : racers) racer.join();
        // The order the server served them in, by instance.
        // Read without std::regex, as in the test above.
        constexpr std::string_view SERVED = "PUT[/components/race";
        std::vector<std::vector<uint64_t>> order(static_cast<std::size_t>(c.instances));
        const auto readOrder = [&] {
            for (auto& of : order) of.clear();
            std::size_t count = 0;
            const std::vector<std::string> lines = accessLines();
            for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, lines.size()));
                 line != lines.end(); ++line) {
                const std::size_t at = line->find(SERVED);
                const std::size_t number = line->find("?n=", at);
                if (at == std::string::npos || number == std::string::npos) continue;
                order.at(std::stoul(line->substr(at + SERVED.size()))).push_back(std::stoull(line->substr(number + 3)));
                ++count;
            }
            return count >= answered.load();
        };
        EXPECT_TRUE(testing::eventually(readOrder)) << name;
        uint64_t mostOvertaken = 0;
        for (const auto& of : order)
            for (std::size_t at = 0; at < of.size(); ++at) {
                const auto overtaken = static_cast<uint64_t>(std::count_if(
                    of.begin(), of.begin() + static_cast<std::ptrdiff_t>(at), [&](uint64_t before) { return before > of[at]; }));
                mostOvertaken = std::max(mostOvertaken, overtaken);
            }
        const uint64_t others = static_cast<uint64_t>((c.racers + c.instances - 1) / c.instances - 1);
        std::cout << name << ": " << answered.load() << " answered; at most " << mostOvertaken
                  << " sent later served first, " << mostMeanwhile.load() << " read meanwhile\n";
        EXPECT_EQ(unanswered.load(), 0u) << name;
        EXPECT_GT(answered.load(), static_cast<uint64_t>(c.racers)) << name;
        EXPECT_LE(mostOvertaken, others) << name;
        EXPECT_LE(mostMeanwhile.load(), 4 * others + 60) << name;
        EXPECT_EQ(call("PUT", "/components/batchstop", R"({"ids": []})").status, 200) << name;
        for (int k = 0; k < c.instances; ++k)
            EXPECT_EQ(call("DELETE", "/components/race" + std::to_string(k)).status, 204) << name;
    }
}

TEST_F(ComponentRoutes, StartAndStop) {
    ASSERT_EQ(call("PUT", "/components/a", requestBody("a", "{}")).status, 201);
    HttpAnswer started = call("PUT", "/components/a/start", "");
    EXPECT_EQ(started.status, 204);
    EXPECT_EQ(started.body, "");
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
    EXPECT_EQ(statusOf("a"), "Running");
    HttpAnswer stopped = call("PUT", "/components/a/stop", "");  // the default wait of 10 s
    EXPECT_EQ(stopped.status, 204);
    EXPECT_EQ(stopped.body, "");
    EXPECT_EQ(statusOf("a"), "Standby");

    // Without any body at all ("curl -X PUT" as people type it): answered at once, not after the
    // server gave up waiting for a body the request never announced.
    EXPECT_EQ(call("PUT", "/components/a/start").status, 204);
    EXPECT_EQ(call("PUT", "/components/a/stop").status, 204);

    // The longest wait is accepted; an empty value is the default.
    for (const char* query : {"?timeout=60", "?timeout="}) {
        ASSERT_EQ(call("PUT", "/components/a/start", "").status, 204);
        EXPECT_EQ(call("PUT", std::string("/components/a/stop") + query, "").status, 204) << query;
    }

    // A run that goes on past the wait: 202, still stopping, until it is let go (by its own
    // method: a test run before this one in the same process may have let every such run go).
    testing::releaseSlowStops(false);
    ASSERT_EQ(call("PUT", "/components/slow", requestBody("slow", R"({"slow_stop": true})")).status, 201);
    ASSERT_EQ(call("PUT", "/components/slow/start", "").status, 204);
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; }));
    HttpAnswer stopping = call("PUT", "/components/slow/stop?timeout=1", "");
    EXPECT_EQ(stopping.status, 202);
    EXPECT_EQ(stopping.body, "");
    EXPECT_EQ(statusOf("slow"), "Stopping");
    std::string result;
    framework_->getComponentInstance(fw::FrameworkId("slow"))->componentMethod("release", "", false, &result);
    EXPECT_EQ(call("PUT", "/components/slow/stop", "").status, 204);
    EXPECT_EQ(statusOf("slow"), "Standby");
}

// An instance whose stop ran past its wait (202) is still stopping: a start is a conflict (409,
// error 94, as a batch start reports it per id) and is not carried out, whatever comes before it;
// a parameter change, a second stop and a read are answered as for any instance; once the run
// has ended a start is carried out.
TEST_F(ComponentRoutes, AnInstanceStillStoppingRefusesAStartAsAConflict) {
    struct Release {
        ~Release() { testing::releaseSlowStops(true); }
    } release;
    struct Request {
        const char* method;
        const char* path;
        std::string body;
    };
    const Request start{"PUT", "/components/slow/start", ""};
    const Request change{"PUT", "/components/slow", requestBody("slow", R"({"slow_stop": true})")};
    const Request stopAgain{"PUT", "/components/slow/stop?timeout=1", ""};
    const Request batchStart{"PUT", "/components/batchstart", R"({"ids": ["slow"]})"};
    // The orders of the requests met while the instance stops: the start at once, after the
    // others, and twice.
    const std::vector<std::vector<Request>> orders = {
        {start, change, stopAgain, batchStart},
        {change, batchStart, stopAgain, start},
        {start, start, change},
    };
    ASSERT_EQ(call("PUT", "/components/slow", requestBody("slow", R"({"slow_stop": true})")).status, 201);
    for (size_t round = 0; round < orders.size(); ++round) {
        testing::releaseSlowStops(false);
        ASSERT_EQ(call("PUT", "/components/slow/start", "").status, 204) << round;
        ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << round;
        ASSERT_EQ(call("PUT", "/components/slow/stop?timeout=1", "").status, 202) << round;
        for (const Request& r : orders[round]) {
            const std::string name = std::to_string(round) + " " + r.method + " " + r.path;
            HttpAnswer answer = call(r.method, r.path, r.body);
            if (std::string(r.path) == start.path) {
                EXPECT_TRUE(isApiError(answer, 409, ErrorId::FW_NOT_START_INSTANCE_STOPPING,
                                       std::vector<std::string>{"slow"}))
                    << name << ": " << answer.status << " " << answer.body;
            } else if (std::string(r.path) == batchStart.path) {
                EXPECT_EQ(answer.status, 200) << name;
                EXPECT_EQ(json::parse(answer.body)["slow"]["error"].value("code", 0u),
                          QuorException::getErrorInfo(ErrorId::FW_NOT_START_INSTANCE_STOPPING).code)
                    << name << ": " << answer.body;
            } else if (std::string(r.path) == stopAgain.path) {
                EXPECT_EQ(answer.status, 202) << name;
            } else {
                EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
            }
            EXPECT_EQ(statusOf("slow"), "Stopping") << name;
        }
        // No start was carried out: the run held in its stop is the only one, and it ends.
        EXPECT_EQ(testing::mainsRunning(), 1) << round;
        testing::releaseSlowStops(true);
        ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; })) << round;
        ASSERT_TRUE(testing::eventually([&] { return statusOf("slow") == "Standby"; })) << round;
        EXPECT_EQ(call("PUT", "/components/slow/start", "").status, 204) << round;
        ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << round;
        EXPECT_EQ(call("PUT", "/components/slow/stop", "").status, 204) << round;
    }
}

TEST_F(ComponentRoutes, StartFailingInTheComponent) {
    ASSERT_EQ(call("PUT", "/components/bad", requestBody("bad", R"({"fail_premain": 1})")).status, 201);
    HttpAnswer failed = call("PUT", "/components/bad/start", "");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body,
              "{\n"
              "  \"code\": 67108897,\n"
              "  \"codeHex\": \"0x04000021\",\n"
              "  \"extendedInfo\": {\n"
              "    \"id\": \"BAD_PARAMETER\",\n"
              "    \"parameter\": [\n"
              "      \"fail_premain\",\n"
              "      1\n"
              "    ]\n"
              "  },\n"
              "  \"message\": \"starting component failed\",\n"
              "  \"parameters\": [\n"
              "    \"bad\"\n"
              "  ]\n"
              "}");
    EXPECT_NE(statusOf("bad"), "Running");
}

// The batch routes are reached ahead of the instance route, whose id pattern matches their
// names too.
TEST_F(ComponentRoutes, BatchStartAndStop) {
    create(BUILT_IN_ID);
    for (const char* id : {"a", "b"}) ASSERT_EQ(call("PUT", std::string("/components/") + id, requestBody(id, "{}")).status, 201);
    const std::string allSucceeded =
        "{\n  \"a\": {\n    \"success\": true\n  },\n  \"b\": {\n    \"success\": true\n  }\n}";

    // An object without "ids": every instance but the built-in one.
    HttpAnswer started = call("PUT", "/components/batchstart", "{}");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.header("content-type"), "application/json");
    EXPECT_EQ(started.body, allSucceeded);
    ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 2; }));
    EXPECT_EQ(statusOf(BUILT_IN_ID), "Standby");

    // Listed: the built-in id and an unknown id fail with their catalogue rows, an id listed
    // twice is answered once.
    HttpAnswer stopped = call("PUT", "/components/batchstop", R"({"ids": ["a", "nobody", ")" + BUILT_IN_ID + R"(", "a"]})");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "{\n"
                            "  \"a\": {\n"
                            "    \"success\": true\n"
                            "  },\n"
                            "  \"" + BUILT_IN_ID + "\": {\n"
                            "    \"error\": {\n"
                            "      \"code\": 67108889,\n"
                            "      \"codeHex\": \"0x04000019\",\n"
                            "      \"message\": \"not permitted to operate core internal component\"\n"
                            "    },\n"
                            "    \"success\": false\n"
                            "  },\n"
                            "  \"nobody\": {\n"
                            "    \"error\": {\n"
                            "      \"code\": 67108870,\n"
                            "      \"codeHex\": \"0x04000006\",\n"
                            "      \"message\": \"instance not found\"\n"
                            "    },\n"
                            "    \"success\": false\n"
                            "  }\n"
                            "}");
    EXPECT_EQ(statusOf("a"), "Standby");
    EXPECT_EQ(statusOf("b"), "Running");

    // A body that is JSON but no object also means every instance.
    for (const char* body : {"[]", "5"}) {
        HttpAnswer all = call("PUT", "/components/batchstop", body);
        EXPECT_EQ(all.status, 200) << body;
        EXPECT_EQ(all.body, allSucceeded) << body;
    }
    EXPECT_EQ(statusOf("b"), "Standby");
    HttpAnswer listedStart = call("PUT", "/components/batchstart", R"({"ids": ["b"]})");
    EXPECT_EQ(listedStart.body, "{\n  \"b\": {\n    \"success\": true\n  }\n}");
    EXPECT_EQ(statusOf("a"), "Standby");
    EXPECT_EQ(statusOf("b"), "Running");

    // Bodies that do not read change nothing.
    for (const std::string path : {"/components/batchstart", "/components/batchstop"})
        for (const char* body : {"", "{", R"({"ids": "a"})", R"({"ids": [1]})"})
            EXPECT_TRUE(isJsonError(call("PUT", path, body))) << path << " " << body;
    EXPECT_EQ(statusOf("a"), "Standby");
    EXPECT_EQ(statusOf("b"), "Running");
    EXPECT_EQ(json::parse(listing()).size(), 3u);  // no instance named "batchstart" or "batchstop"
}

// Once the core begins to shut down, the routes that change something answer 503 with the
// catalogue's error while the reading routes go on.
TEST_F(ComponentRoutes, ChangesAnswer503OnceShutdownBegins) {
    ASSERT_EQ(call("PUT", "/components/kept", requestBody("kept", "\"p\"")).status, 201);
    const std::string before = listing();
    control_->refuseChanges();
    const struct {
        const char* method;
        std::string path;
        std::optional<std::string> body;
    } changes[] = {
        {"POST", "/components/", requestBody("n", "\"p\"")},
        {"PUT", "/components/other", requestBody("n", "\"p\"")},
        {"PUT", "/components/kept/start", std::nullopt},
        {"PUT", "/components/batchstart", "{}"},
        {"DELETE", "/components/kept", std::nullopt},
        {"PATCH", "/system/loginfo", "{}"},
    };
    for (const auto& c : changes) {
        EXPECT_TRUE(isApiError(call(c.method, c.path, c.body), 503, ErrorId::API_CORE_SHUTTING_DOWN,
                               std::vector<std::string>{}))
            << c.method << " " << c.path;
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(call("GET", "/components/kept").status, 200);
    EXPECT_EQ(statusOf("kept"), "Standby");
}

}  // namespace
}  // namespace quor::core::interface
