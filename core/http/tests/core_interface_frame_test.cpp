// The frame shared by every route: answer texts, the API error body, the access line's squeeze,
// and the exception and error handlers on a real server of the library that carries only the
// frame and routes failing in each way, driven by curl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core_interface_exception.h"
#include "core_interface_frame.h"
#include "http_client.h"
#include "json_body_reader.h"
#include "test_dir.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::curl;
using testing::urlOf;

// Eight digits are a minimum, not a fixed width: 67108865 is padded to 0x04000001, while the
// 64-bit 0x123456789a keeps its ten digits.
TEST(CoreInterfaceFrame, HexIsAtLeastEightLowerCaseDigits) {
    EXPECT_EQ(toHex(uint32_t{67108865}), "0x04000001");
    EXPECT_EQ(toHex(uint32_t{0}), "0x00000000");
    EXPECT_EQ(toHex(uint32_t{0xABCDEF12}), "0xabcdef12");
    EXPECT_EQ(toHex(uint64_t{0x123456789a}), "0x123456789a");
}

TEST(CoreInterfaceFrame, AnswersAreIndentedSortedAndValidUtf8) {
    // The lone byte 0xff is no UTF-8, and the JSON library's default dump would throw on it. The
    // answer has U+FFFD (ef bf bd) in its place, while the two bytes of the valid é pass through
    // unchanged.
    json value = {{"b", "caf\xc3\xa9"}, {"a", {1, 2}}, {"c", "bad\xff"}};
    EXPECT_EQ(dumpAnswer(value),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"caf\xc3\xa9\",\n  \"c\": \"bad\xef\xbf\xbd\"\n}");
}

TEST(CoreInterfaceFrame, ErrorBodyCarriesOnlyWhatIsSet) {
    // Both sides are compared as JSON values, so key order and blanks in the literals do not
    // matter. An error without arguments still has "parameters", as an empty array.
    EXPECT_EQ(makeApiErrorBody(QuorException(ErrorId::API_INVALID_URL)),
              json::parse(R"({"code":67108865,"codeHex":"0x04000001","message":"invalid url","parameters":[]})"));
    // The system's error number gets a key of its own, beside the path in "parameters"; 33554435
    // and 0x02000003 are the same code.
    EXPECT_EQ(makeApiErrorBody(QuorSysException(ErrorId::DB_CREATING_DATABASE_LOG_DIRECTORY_FAILED, 13, "/x")),
              json::parse(R"({"code":33554435,"codeHex":"0x02000003","message":"creating database log directory failed",
                              "parameters":["/x"],"sys_error_no":13})"));
    // The database's error number keeps its sign.
    EXPECT_EQ(makeApiErrorBody(QuorDbException(ErrorId::DB_DATABASE_INITIALIZE_ERROR, -7)),
              json::parse(R"({"code":33554434,"codeHex":"0x02000002","message":"database initialize error",
                              "parameters":[],"db_error_no":-7})"));
    CoreInterfaceException api(404, ErrorId::API_INSTANCE_NOT_FOUND, "abc");
    api.setExtendedInfo(json{{"why", 1}});
    EXPECT_EQ(makeApiErrorBody(api),
              json::parse(R"({"code":67108870,"codeHex":"0x04000006","message":"instance not found",
                              "parameters":["abc"],"extendedInfo":{"why":1}})"));
}

TEST(CoreInterfaceFrame, SqueezeRemovesLineBreaksWithTheBlanksAfterThem) {
    // The pattern states the rule squeezeLineBreaks must match: a newline goes together with the
    // whitespace behind it, but what stands before it stays. "a \nb\n" becomes "a b", "a\r\nb"
    // keeps its carriage return, and the \v\f between x and y survive because no newline precedes
    // them.
    const std::regex reference("\n\\s*");
    for (const std::string text : {"", "a", "\n", "{\n  \"a\": 1\n}", "a\r\nb", "a\n\t \n  b", "a \nb\n", "\n\n\nx\v\fy"}) {
        EXPECT_EQ(squeezeLineBreaks(text), std::regex_replace(text, reference, "")) << text;
    }
}

TEST(CoreInterfaceFrame, AccessLineBodiesAreEscapedAndCut) {
    const std::string limit(ACCESS_LINE_BODY_LIMIT, 'a');
    // Control bytes, C1 controls and bytes that form no valid UTF-8 are shown as \xNN, byte by
    // byte. That includes surrogates (ed a0 80) and overlong forms (c0 af). In "\xc3(" the stray
    // lead byte is escaped and the bracket kept.
    const struct {
        // A std::string built with a length can hold the NUL of the fourth case, where a plain
        // literal would end.
        std::string body;
        // The limit counts the escaped text, the number in brackets the bytes before escaping.
        // With a limit of 1024, 1022 letters and \x01 would show as 1022 + 4 = 1026 characters, so
        // the escape is dropped whole and the note says 1023 bytes.
        std::string shown;
    } cases[] = {
        {"", ""},
        {"{\n  \"a\": 1\n}", "{\"a\": 1}"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("a\0b\x1b[31m\x7f\r\tc", 12), "a\\x00b\\x1b[31m\\x7f\\x0d\\x09c"},
        {"bad\xff\xfe \xc3( \xe2\x82 \xed\xa0\x80 \xc0\xaf", "bad\\xff\\xfe \\xc3( \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf"},
        {"\xc2\x9b" "2J \xc2\xa0", "\\xc2\\x9b" "2J \xc2\xa0"},  // a C1 control, then a no-break space
        {limit, limit},
        {limit + "b", limit + "...(1025 bytes)"},
        {limit + "\n   ", limit},  // what is squeezed away is not cut
        // Cut at a character: neither an escape nor a UTF-8 sequence is split.
        {std::string(ACCESS_LINE_BODY_LIMIT - 2, 'a') + "\x01", std::string(ACCESS_LINE_BODY_LIMIT - 2, 'a') + "...(1023 bytes)"},
        {std::string(ACCESS_LINE_BODY_LIMIT - 1, 'a') + "\xc3\xa9", std::string(ACCESS_LINE_BODY_LIMIT - 1, 'a') + "...(1025 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(accessLineBody(c.body), c.shown) << c.body;

    const std::string large(15 * 1024 * 1024, 'x');
    // 15 * 1024 * 1024 is 15728640: the note gives the size of the whole body, not of the part
    // shown.
    EXPECT_EQ(accessLineBody(large), std::string(ACCESS_LINE_BODY_LIMIT, 'x') + "...(15728640 bytes)");
    // Unlike a body's, a newline here is escaped rather than squeezed out, and the percent
    // sequence %0a stays as text because nothing decodes it.
    EXPECT_EQ(escapeForLogLine("/a?b=\x1b\n%0a\xc3\xa9"), "/a?b=\\x1b\\x0a%0a\xc3\xa9");
}

// A bare server of the library with the frame installed and the given routes, on a free port
// of 127.0.0.1.
class FrameServer {
public:
    // Returns once the server is running, so a test can use url() at once and the destructor's
    // stop() finds a running server to end.
    explicit FrameServer(const std::function<void(httplib::Server&)>& routes) {
        routes(server_);
        installFrameHandlers(server_);
        // Binding before the thread starts sets port_ while no other thread uses the object.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FrameServer() {
        // The thread stays in listen_after_bind() until stop(), so joining first would wait
        // forever; destroying the thread unjoined would end the process.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return urlOf(port_, path); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

template <typename Throw>
httplib::Server::Handler guarded(Throw fail) {
    // The handler outlives this call, so it keeps its own copy of the callable. What that throws
    // is turned into the answer by runGuarded, not by the server's exception handler.
    return [fail](const httplib::Request& request, httplib::Response& response) {
        runGuarded(request, response, [&] { fail(request); });
    };
}

TEST(CoreInterfaceFrame, EveryFailureKindGetsItsStatusAndBody) {
    FrameServer server([](httplib::Server& s) {
        s.Get("/api", guarded([](auto&) {
            CoreInterfaceException e(404, ErrorId::API_INSTANCE_NOT_FOUND, "abc");
            // The key "code" is also one of the error body's own: were the extended info merged in
            // rather than nested, 5 would clash with 67108870.
            e.setExtendedInfo(json{{"code", 5}});
            throw e;
        }));
        s.Get("/api-400", guarded([](auto&) { throw CoreInterfaceException(400, ErrorId::API_ID_UNMATCH, "a", "b"); }));
        s.Get("/core", guarded([](auto&) { throw QuorSysException(ErrorId::DB_CREATING_DATABASE_LOG_DIRECTORY_FAILED, 2, "/p"); }));
        s.Get("/json-parse", guarded([](auto&) { json parsed = json::parse("{"); }));
        s.Get("/json-type", guarded([](auto&) { (void)json(1).get<std::string>(); }));
        s.Get("/std", guarded([](auto&) { throw std::out_of_range("stoi"); }));
        // An int has no what(), so this answer is an unknown error with empty parameters, where
        // /std carries "stoi".
        s.Get("/other", guarded([](auto&) { throw 7; }));
        // Not guarded: the library hands the exception to the installed exception handler.
        s.Get("/library", [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("raw"); });
    });
    // The expected texts come from the JSON library itself, failing on the same inputs as the
    // routes, so the test does not depend on its wording.
    std::string parseText, typeText;
    try {
        json parsed = json::parse("{");
    } catch (const json::exception& e) {
        parseText = e.what();
    }
    try {
        (void)json(1).get<std::string>();
    } catch (const json::exception& e) {
        typeText = e.what();
    }

    const struct {
        std::string path;
        int status;
        json body;
    } cases[] = {
        {"/api", 404,
         {{"code", 67108870}, {"codeHex", "0x04000006"}, {"message", "instance not found"},
          {"parameters", {"abc"}}, {"extendedInfo", {{"code", 5}}}}},
        {"/api-400", 400,
         {{"code", 67108872}, {"codeHex", "0x04000008"}, {"message", "id unmatch"}, {"parameters", {"a", "b"}}}},
        {"/core", 500,
         {{"code", 33554435}, {"codeHex", "0x02000003"}, {"message", "creating database log directory failed"},
          {"parameters", {"/p"}}, {"sys_error_no", 2}}},
        {"/json-parse", 400,
         {{"code", 67108878}, {"codeHex", "0x0400000e"}, {"message", "json parse error"}, {"parameters", {parseText}}}},
        {"/json-type", 400,
         {{"code", 67108878}, {"codeHex", "0x0400000e"}, {"message", "json parse error"}, {"parameters", {typeText}}}},
        {"/std", 500,
         {{"code", 67108867}, {"codeHex", "0x04000003"}, {"message", "unknown error"}, {"parameters", {"stoi"}}}},
        {"/other", 500,
         {{"code", 67108867}, {"codeHex", "0x04000003"}, {"message", "unknown error"}, {"parameters", json::array()}}},
        {"/library", 500,
         {{"code", 67108867}, {"codeHex", "0x04000003"}, {"message", "unknown error"}, {"parameters", {"raw"}}}},
        {"/nothing", 404,
         {{"code", 67108865}, {"codeHex", "0x04000001"}, {"message", "invalid url"}, {"parameters", json::array()}}},
    };
    for (const auto& c : cases) {
        testing::HttpAnswer answer = curl({server.url(c.path)});
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.header("content-type"), "application/json") << c.path;
        // The body is compared as text, which also checks indentation; dumpAnswer sorts the keys,
        // so their order in the table is free.
        EXPECT_EQ(answer.body, dumpAnswer(c.body)) << c.path;
    }
}

TEST(CoreInterfaceFrame, DeeplyNestedBodiesAreRefusedAtParseTime) {
    FrameServer server([](httplib::Server& s) {
        s.Post("/body", guarded([](const httplib::Request& request) { (void)parseJsonBody(request.body); }));
    });
    quor::core::testing::TempDir tmp;
    // 513 is the smallest depth refused, one past the 512 levels allowed.
    const std::size_t depths[] = {513, 100'000};
    for (std::size_t depth : depths) {
        // As a command line argument the 200,000 bytes of the deeper body would exceed Linux's 128
        // KiB for a single one.
        tmp.write("deep.json", std::string(depth, '[') + std::string(depth, ']'));
        testing::HttpAnswer answer = curl({"-H", "Content-Type: application/json", "--data-binary", "@" + (tmp / "deep.json").string(),
                                     server.url("/body")});
        EXPECT_EQ(answer.status, 400);
        json body = json::parse(answer.body);
        EXPECT_EQ(body["code"], 67108878);
        // Counted from 0, byte 512 is the 513th bracket. Both depths name it, so the refusal comes
        // at the first bracket too deep, however many follow.
        EXPECT_EQ(body["parameters"], json({"nesting deeper than 512 levels at byte 512"}));
    }
}

}  // namespace
}  // namespace quor::core::interface
