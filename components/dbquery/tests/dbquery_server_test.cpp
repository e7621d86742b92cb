// The query server's routes in a running core: every answer of POST "/dbquery" to tokens made by
// hand and by python3-jwt, the body checks, and what reaches the log (never a secret or a token,
// the query only once verified, its control characters escaped).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core_interface_frame.h"
#include "dbquery_core_fixture.h"
#include "dbquery_interface.h"
#include "echo_text.h"
#include "token_maker.h"

namespace quor::core::component::testing {
namespace {

using nlohmann::json;
using utils::testing::b64;
using utils::testing::handToken;
using utils::testing::payload;

const std::string SECRET = "s3cr3t-Kw9f-the-shared-key";
const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";
const std::string SHOW = R"({"query": "QUOR_SHOW COLUMNLIST"})";

class DbQueryServerTest : public DbQueryTest {
protected:
    // An instance with the token check on (names "reader" and "Writer"), serving on port_.
    void startVerifying() {
        files_.write("secret.json", json{{"token_secret_key", SECRET}}.dump());
        startOnFreePort(&port_, [&](int port) {
            return json{{"address", "127.0.0.1"},
                        {"port", port},
                        {"enable_jws_verification", true},
                        {"token_names", {"reader", "Writer"}},
                        {"jws_verification_path", (files_ / "secret.json").string()}};
        });
        ASSERT_TRUE(answersPing(port_)) << testLog();
    }
    void startOpen() {
        startOnFreePort(&port_, [](int port) {
            return json{{"address", "127.0.0.1"}, {"port", port}, {"enable_jws_verification", false}};
        });
        ASSERT_TRUE(answersPing(port_)) << testLog();
    }

    int port_ = 0;
};

// An error answer as the tests compare it.
struct ErrorAnswer {
    int status;
    uint32_t code;
    std::vector<std::string> parameters;
    bool libraryText = false;  // one parameter instead, the JSON library's own text
};

const char* messageOfCode(uint32_t code) {
    for (const ErrorInfo& row : ERROR_INFO_LIST)
        if (row.code == code) return row.message;
    return "";
}

void expectErrorAnswer(const HttpAnswer& answer, const ErrorAnswer& expected, const std::string& what) {
    EXPECT_EQ(answer.status, expected.status) << what << "\n" << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json") << what;
    json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << what << "\n" << answer.body;
    EXPECT_EQ(body.value("code", 0u), expected.code) << what;
    EXPECT_EQ(body.value("codeHex", ""), interface::toHex(expected.code)) << what;
    EXPECT_EQ(body.value("message", ""), messageOfCode(expected.code)) << what;
    const auto parameters = body.value("parameters", std::vector<std::string>{"missing", "member"});
    if (expected.libraryText) {
        EXPECT_EQ(parameters.size(), 1u) << what;
    } else {
        EXPECT_EQ(parameters, expected.parameters) << what;
    }
    EXPECT_FALSE(body.contains("extendedInfo")) << what;
}

TEST_F(DbQueryServerTest, PingNeedsNoToken) {
    startVerifying();
    HttpAnswer ping = interface::testing::curl({interface::testing::urlOf(port_, "/ping")});
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "alive");
    EXPECT_EQ(ping.header("content-type"), "text/plain");
}

TEST_F(DbQueryServerTest, EveryTokenGetsItsAnswer) {
    startVerifying();
    const int64_t future = utils::testing::nowSeconds() + 600;
    std::vector<std::string> py = utils::testing::pyjwtTokens(json::array({
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", "not the secret"}, {"alg", "HS256"}},
        {{"payload", {{"exp", future - 1200}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "intruder"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", nullptr}, {"alg", "none"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS384"}},
    }));
    ASSERT_EQ(py.size(), 7u) << "python3-jwt did not answer";

    const std::string overLong = b64(std::string(257, '{')) + ".QQ.QQ";
    const std::string headerNoJson = "bm90IGpzb24." + b64(payload(600, "reader")) + "." + b64(std::string(32, 'x'));
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> token;
        ErrorAnswer answer;  // status 200: a query answer
    };
    const Case cases[] = {
        {"pyjwt valid", SHOW, py[0], {200, 0, {}}},
        {"hand valid, second name", SHOW, handToken(HS256, payload(600, "Writer"), SECRET), {200, 0, {}}},
        {"empty body", "", py[0], {400, 67108878, {}, true}},
        {"no query, no token", R"({"timeout": 1})", std::nullopt, {400, 67108878, {}, true}},
        {"negative timeout", R"({"query": "QUOR_SHOW COLUMNLIST", "timeout": -1})", py[0],
         {400, 67108878, {"\"timeout\" must not be negative"}}},
        // A member named twice would be read as the last one: refused with its place, as the
        // control interface refuses it, in the body and in a token's header or payload.
        {"query twice", R"({"query": "QUOR_SHOW COLUMNLIST", "timeout": 1, "query": "QUOR_SHOW TABLES"})", py[0],
         {400, 67108878, {R"(member "query" named twice in one object at query)"}}},
        {"nested too deep", std::string(600, '[') + std::string(600, ']'), py[0],
         {400, 67108878, {"nesting deeper than 512 levels at byte 512"}}},
        {"payload exp twice", SHOW,
         handToken(HS256, R"({"exp":)" + std::to_string(future - 1200) + R"(,"token_name":"reader","exp":)" +
                              std::to_string(future) + "}",
                   SECRET),
         {401, 67108904, {"error in payload json parser"}}},
        {"header alg twice", SHOW, handToken(R"({"alg":"none","alg":"HS256"})", payload(600, "reader"), SECRET),
         {401, 67108904, {"error in header json parser"}}},
        {"no header", SHOW, std::nullopt, {401, 67108902, {}}},
        {"no dot", SHOW, std::string("abc"), {401, 67108904, {"JWS format is invalid", "abc"}}},
        {"none algorithm", SHOW, py[5], {401, 67108904, {"JWS format is invalid", py[5]}}},
        {"plus sign", SHOW, std::string("Q+Q.QQ.QQ"), {401, 67108904, {"error decoding JWS from base64", "Q+Q.QQ.QQ"}}},
        // A token is repeated in the answer up to 256 bytes, then how many were left out.
        {"over-long header", SHOW, overLong, {401, 67108904, {"error decoding JWS from base64", cutForEcho(overLong)}}},
        {"HS384 signature too long", SHOW, py[6], {401, 67108904, {"error decoding JWS from base64", py[6]}}},
        {"header no JSON", SHOW, headerNoJson, {401, 67108904, {"error in header json parser"}}},
        {"payload no JSON", SHOW, handToken(HS256, "[1,", SECRET), {401, 67108904, {"error in payload json parser"}}},
        {"HS512 header", SHOW, handToken(R"({"alg":"HS512"})", payload(600, "reader"), SECRET), {401, 67108898, {}}},
        {"wrong secret", SHOW, py[1], {401, 67108899, {}}},
        {"expired", SHOW, py[2], {401, 67108900, {}}},
        {"unlisted name", SHOW, py[3], {401, 67108901, {}}},
        {"no name", SHOW, py[4], {401, 67108901, {}}},
    };
    for (const Case& c : cases) {
        HttpAnswer answer = query(port_, c.body, c.token ? &*c.token : nullptr);
        if (c.answer.status != 200) {
            expectErrorAnswer(answer, c.answer, c.what);
            continue;
        }
        EXPECT_EQ(answer.status, 200) << c.what << "\n" << answer.body;
        json body = json::parse(answer.body);
        EXPECT_EQ(body["success"], true) << c.what;
        EXPECT_EQ(body["timestamp_unit"], "nanosecond") << c.what;
    }
    // The header's name in any letter case.
    EXPECT_EQ(query(port_, SHOW, &py[0], "x-QUOR-API-KEY").status, 200);

    // Neither the secret nor any token reaches the log.
    const std::string log = testLog();
    EXPECT_EQ(log.find(SECRET), std::string::npos);
    for (const Case& c : cases) {
        if (c.token && c.token->size() > 3) {
            EXPECT_EQ(log.find(*c.token), std::string::npos) << c.what;
        }
    }
}

TEST_F(DbQueryServerTest, QueriesAreLoggedOnlyOnceVerifiedAndEscaped) {
    startVerifying();
    const std::string token = handToken(HS256, payload(600, "reader"), SECRET);
    // Refused: none of its lines is written.
    EXPECT_EQ(query(port_, R"({"query": "SELECT refused_marker FROM cvdb"})").status, 401);
    // Verified, with a line break that would forge a log line.
    HttpAnswer answer = query(port_, R"({"query": "QUOR_SHOW COLUMNLIST\nERROR forged line", "timeout": 0})", &token);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body)["query"], "QUOR_SHOW COLUMNLIST\nERROR forged line");
    EXPECT_EQ(query(port_, SHOW, &token).status, 200);

    const std::string log = testLog();
    EXPECT_EQ(log.find("refused_marker"), std::string::npos);
    EXPECT_NE(log.find("db query: QUOR_SHOW COLUMNLIST\\nERROR forged line"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nERROR forged line"), std::string::npos);
    EXPECT_NE(log.find("timeout : 0 sec"), std::string::npos);
    // A body without "timeout" runs with 30 seconds.
    EXPECT_NE(log.find("timeout : 30 sec"), std::string::npos);
    EXPECT_NE(log.find("timestampUnit : nanosecond"), std::string::npos);
    EXPECT_NE(log.find("omitOption : 0"), std::string::npos);
}

TEST_F(DbQueryServerTest, WithoutVerificationQueriesNeedNoToken) {
    startOpen();
    HttpAnswer shown = query(port_, R"({"query": "QUOR_SHOW COLUMNLIST", "timestamp_unit": "second"})");
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(json::parse(shown.body)["timestamp_unit"], "second");
    // A failing query is an answer of its own, not an error answer.
    HttpAnswer syntax = query(port_, R"({"query": "SELECT FROM WHERE"})");
    EXPECT_EQ(syntax.status, 200);
    json body = json::parse(syntax.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"]["code"], "SYNTAX_ERROR");
    // Wrong member types are the JSON library's errors.
    expectErrorAnswer(query(port_, R"({"query": 5})"),
                      {400, 67108878, {"[json.exception.type_error.302] type must be string, but is number"}},
                      "query number");
    HttpAnswer notJson = query(port_, "{");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(json::parse(notJson.body)["code"], 67108878);
}

// A query sent as curl sends it by default, as a form, is read like any other body: the library
// refused form bodies over 8 KiB by itself.
TEST_F(DbQueryServerTest, FormBodiesAreReadUpToTheLimit) {
    startOpen();
    files_.write("form.json", R"({"query": "QUOR_SHOW COLUMNLIST", "pad": ")" + std::string(64 * 1024, 'x') + R"("})");
    HttpAnswer answer = interface::testing::curl({"-d", "@" + (files_ / "form.json").string(),
                                                  interface::testing::urlOf(port_, "/dbquery")});
    EXPECT_EQ(answer.status, 200) << answer.body;
}

// A "Range" header is no reason to cut a JSON answer: the library would send the bytes asked for
// under the handler's 200, and the client would keep them as the whole answer.
TEST_F(DbQueryServerTest, RangeHeadersGetTheWholeAnswer) {
    startOpen();
    for (const char* range : {"Range: bytes=0-3", "Range: bytes=-2"}) {
        HttpAnswer answer = interface::testing::curl({"-X", "POST", "-H", range, "--data-binary", SHOW,
                                                      interface::testing::urlOf(port_, "/dbquery")});
        EXPECT_EQ(answer.status, 200) << range;
        EXPECT_EQ(answer.header("content-range"), "") << range;
        json body = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << range << "\n" << answer.body;
        EXPECT_EQ(body["success"], true) << range;
    }
}

// A POST that states no length and is not chunked has no body. The library would read one until
// the client closed, which a kept-alive client never does, and answer only after its 5 s read
// time-out: the client here gives up after 3 s.
TEST_F(DbQueryServerTest, PostsWithoutALengthAreAnsweredAtOnce) {
    startOpen();
    HttpAnswer answer = interface::testing::curl(
        {"--max-time", "3", "-X", "POST", interface::testing::urlOf(port_, "/dbquery")});
    expectErrorAnswer(answer, {400, 67108878, {}, true}, "no length");
}

TEST_F(DbQueryServerTest, BodiesAboveOneMebibyteAreRefused) {
    startOpen();
    std::string big = R"({"query": ")" + std::string(QUERY_BODY_MAX_LENGTH, 'x') + R"("})";
    files_.write("big.json", big);
    HttpAnswer answer = interface::testing::curl({"-X", "POST", "--data-binary", "@" + (files_ / "big.json").string(),
                                                  interface::testing::urlOf(port_, "/dbquery")});
    EXPECT_EQ(answer.status, 413);
    // A client that sends its whole body before it reads (Python's http.client) reads the 413
    // too, for bodies up to about twice the limit and more: the server drops what it goes on
    // sending before it closes.
    const char* script = R"(
import http.client, sys
port, limit = int(sys.argv[1]), int(sys.argv[2])
for size in (limit + 1, 2 * limit, 3 * limit):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("POST", "/dbquery", body=b" " * size)
        r = c.getresponse()
        print(size, r.status)
    except Exception as e:
        print(size, type(e).__name__, e)
    c.close()
)";
    const std::string limit = std::to_string(QUERY_BODY_MAX_LENGTH);
    EXPECT_EQ(interface::testing::python(script, {std::to_string(port_), limit}),
              std::to_string(QUERY_BODY_MAX_LENGTH + 1) + " 413\n" + std::to_string(2 * QUERY_BODY_MAX_LENGTH) +
                  " 413\n" + std::to_string(3 * QUERY_BODY_MAX_LENGTH) + " 413\n");
    EXPECT_TRUE(answersPing(port_));
}

}  // namespace
}  // namespace quor::core::component::testing
