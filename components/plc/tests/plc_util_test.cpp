// The status handlers as a table of exceptions -> status error index and typed parameters; the
// messages, cause and type texts; and the connection-test result text.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.h"
#include "plc_common.h"
#include "quor_status.h"

namespace corvantaquor::component::standard::commons::plc {
namespace {

using quor::core::fw::QuorErrorParameter;
using quor::core::fw::QuorStatusImpl;
using Param = std::variant<int64_t, std::string>;

// Owns one status from quor_status_alloc for the length of a scope and frees it in the destructor,
// so a failed ASSERT that leaves a test early still releases it. The handlers take the raw handle;
// record() casts that same handle to the implementation type, which is how a test reads the errors
// a handler added.
struct StatusRecord {
    StatusRecord() : handle(quor_status_alloc()) {}
    ~StatusRecord() { quor_status_free(handle); }
    QuorStatusImpl& record() { return *static_cast<QuorStatusImpl*>(handle); }
    QUOR_STATUS handle;
};

// Turns the parameters of one error into comparable values, in their order. A variant compares its
// alternative as well as its value, so the number 502 and the text "502" differ, and a handler
// that adds a parameter of the wrong type fails the comparison.
std::vector<Param> paramsOf(const quor::core::fw::QuorError& error) {
    std::vector<Param> out;
    for (const QuorErrorParameter& p : error.parameters) {
        // The tables expect Int and Text. Another type becomes a text with its number, so the case
        // fails with that type in the output.
        if (p.type == QuorErrorParameter::Int) out.emplace_back(p.value.i);
        else if (p.type == QuorErrorParameter::Text) out.emplace_back(p.text);
        else out.emplace_back("unexpected type " + std::to_string(p.type));
    }
    return out;
}

// Builds a register error with the fixed name "temp" and address "D100", so the cases vary in
// type, kind and code alone. In the tables below kind 0 comes out as read, 1 as group and 2 as
// write.
PlcRegisterErrorInfo info(int32_t type, int32_t kind, const char* code = "") {
    return PlcRegisterErrorInfo{type, kind, "temp", "D100", code};
}

// One row of the table: handle builds an exception and passes it with the status to the handler
// under test; errors lists the index and parameters that must then stand in the status, in the
// order they were added.
struct HandlerCase {
    const char* label;
    std::function<void(void*)> handle;
    // An empty inner list, as in {17, {}}, expects an error without parameters, which is not the
    // same as expecting no error.
    std::vector<std::pair<int, std::vector<Param>>> errors;
};

TEST(PlcUtil, HandlersAddTheIndexAndTypedParameters) {
    // As the three numbers differ, a swapped parameter shows: they must come out in this order,
    // with -7 still negative as a 64-bit value. The framework case captures api by reference,
    // which holds because the cases run inside this test.
    const QUOR_API_ERROR api{0x3000010, 13, -7};
    const std::vector<HandlerCase> cases = {
        {"no memory", [](void* s) { PlcException e("x", PLC_ERROR_CAUSE_NO_MEMORY); PlcUtil::handle_plc_exception(e, s); },
         {{0, {}}}},
        {"internal", [](void* s) { PlcException e("x", PLC_ERROR_CAUSE_INTERNAL); PlcUtil::handle_plc_exception(e, s); },
         {{17, {}}}},
        {"framework cause through the plain handler",
         [](void* s) { PlcException e("x", PLC_ERROR_CAUSE_FRAMEWORK); PlcUtil::handle_plc_exception(e, s); },
         {{17, {}}}},
        {"interrupt", [](void* s) { PlcInterruptException e; PlcUtil::handle_plc_exception(e, s); }, {{17, {}}}},
        {"framework",
         [&](void* s) { PlcFrameworkException e("fw", api); PlcUtil::handle_plc_fw_exception(e, s); },
         {{2, {int64_t{0x3000010}, int64_t{13}, int64_t{-7}}}}},
        {"refused",
         [](void* s) {
             PlcNetworkException e("r", PLC_ERROR_CAUSE_CONN_REFUSED, "plc1", 502, PlcNetworkException::SEND);
             PlcUtil::handle_plc_network_exception(e, s);
         },
         {{5, {std::string("plc1"), int64_t{502}, std::string("send")}}}},
        {"time-out keeps its low 16 bits",
         [](void* s) {
             // The time-out reaches the status modulo 65536, so 70000 - 65536 = 4464 is the
             // expected third parameter. Passing the full value on, or capping it at 65535, would
             // fail here.
             PlcNetworkException e("t", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, "plc1", 502, 70000u,
                                   PlcNetworkException::RECEIVE);
             PlcUtil::handle_plc_network_exception(e, s);
         },
         {{6, {std::string("plc1"), int64_t{502}, int64_t{70000 % 65536}, std::string("recieve")}}}},
        {"network access",
         [](void* s) {
             // The constructor takes the errno before the host, while the error lists it after the
             // port: 111 is expected between 5000 and "connect".
             PlcNetworkException e("a", PLC_ERROR_CAUSE_NETWORK_ACCESS, 111, "plc1", 5000,
                                   PlcNetworkException::CONNECT);
             PlcUtil::handle_plc_network_exception(e, s);
         },
         {{7, {std::string("plc1"), int64_t{5000}, int64_t{111}, std::string("connect")}}}},
        {"network exception of another cause",
         [](void* s) {
             // The cause, not the class of the exception, chooses the index: an internal cause
             // gives 17 without host, port or operation, so the out-of-range operation 9 leaves no
             // trace.
             PlcNetworkException e("o", PLC_ERROR_CAUSE_INTERNAL, "h", 1, static_cast<PlcNetworkException::OPERATION>(9));
             PlcUtil::handle_plc_network_exception(e, s);
         },
         {{17, {}}}},
        {"device", [](void* s) { PlcRegisterException e("d", info(1, 0)); PlcUtil::handle_plc_register_exception(e, s); },
         {{8, {std::string("temp"), std::string("D100"), std::string("read")}}}},
        {"range", [](void* s) { PlcRegisterException e("d", info(2, 2)); PlcUtil::handle_plc_register_exception(e, s); },
         {{9, {std::string("temp"), std::string("D100"), std::string("write")}}}},
        {"data type", [](void* s) { PlcRegisterException e("d", info(3, 1)); PlcUtil::handle_plc_register_exception(e, s); },
         {{10, {std::string("temp"), std::string("D100"), std::string("group")}}}},
        {"size with an unknown kind",
         [](void* s) { PlcRegisterException e("d", info(4, 9)); PlcUtil::handle_plc_register_exception(e, s); },
         {{11, {std::string("temp"), std::string("D100"), std::string("")}}}},
        {"unknown type counts as device",
         [](void* s) { PlcRegisterException e("d", info(42, 0)); PlcUtil::handle_plc_register_exception(e, s); },
         {{8, {std::string("temp"), std::string("D100"), std::string("read")}}}},
        {"protocol in a read",
         [](void* s) {
             // For a protocol error the kind picks the index (0 gives 12, 2 gives 13, 1 gives 14),
             // and the third parameter is the error code where device, range, data type and size
             // errors carry the operation text.
             PlcRegisterException e("p", info(5, 0, PLC_REGISTER_ERROR_CODE_FUNC_CODE));
             PlcUtil::handle_plc_register_exception(e, s);
         },
         {{12, {std::string("temp"), std::string("D100"), std::string("PLC-COMP008")}}}},
        {"protocol in a write",
         [](void* s) {
             PlcRegisterException e("p", info(5, 2, PLC_REGISTER_ERROR_CODE_RES_SIZE));
             PlcUtil::handle_plc_register_exception(e, s);
         },
         {{13, {std::string("temp"), std::string("D100"), std::string("PLC-COMP001")}}}},
        {"protocol in a group read, one per register",
         [](void* s) {
             // The second register differs in name and code, so the expected list shows that each
             // entry of the group adds its own error 14 and that the list order is kept.
             PlcRegisterErrorInfo second = info(5, 1, PLC_REGISTER_ERROR_CODE_INVALID_RES);
             second.reg_name = "pressure";
             PlcGroupRegisterException e("Group read error", {info(5, 1, PLC_REGISTER_ERROR_CODE_TRANCACT_ID), second});
             PlcUtil::handle_plc_group_register_exception(e, s);
         },
         {{14, {std::string("temp"), std::string("D100"), std::string("PLC-COMP006")}},
          {14, {std::string("pressure"), std::string("D100"), std::string("PLC-COMP010")}}}},
        {"parse write value",
         [](void* s) { PlcRegisterException e("v", info(6, 2)); PlcUtil::handle_plc_register_exception(e, s); },
         {{15, {std::string("temp"), std::string("D100")}}}},
        {"type 7", [](void* s) { PlcRegisterException e("v", info(7, 0)); PlcUtil::handle_plc_register_exception(e, s); },
         {{16, {std::string("temp"), std::string("D100")}}}},
    };
    for (const HandlerCase& c : cases) {
        StatusRecord status;
        // Drops lines left by earlier work; otherwise lines.front() below could belong to another
        // handler.
        quorcomp::testing::takeLogLines();
        c.handle(status.handle);
        std::vector<std::pair<int, std::vector<Param>>> errors;
        for (const auto& error : status.record().errors) errors.emplace_back(error.index, paramsOf(error));
        // Comparing the whole list also catches an error too many or in the wrong place.
        EXPECT_EQ(errors, c.errors) << c.label;
        // Each handler logs the message at ERROR first.
        const auto lines = quorcomp::testing::takeLogLines();
        // An ASSERT, because front() on an empty vector is undefined. A failure here ends the test
        // and skips the remaining rows.
        ASSERT_FALSE(lines.empty()) << c.label;
        EXPECT_EQ(lines.front().substr(0, 2), "0 ") << c.label;
    }
}

// A peer that stays silent, refuses or drops the connection fails again at every try (each
// time-out of a reader's cycle, each write): every kind goes through the repeated-line counter,
// never a line per failure.
TEST(PlcUtil, EveryNetworkFailureGoesThroughTheRepeatedLineCounter) {
    const std::vector<std::pair<const char*, std::function<void(void*)>>> cases = {
        {"time-out",
         [](void* s) {
             PlcNetworkException e("Socket timeout", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, "plc1", 502, 500u,
                                   PlcNetworkException::RECEIVE);
             PlcUtil::handle_plc_network_exception(e, s);
         }},
        {"refused",
         [](void* s) {
             PlcNetworkException e("refused", PLC_ERROR_CAUSE_CONN_REFUSED, "plc1", 502, PlcNetworkException::CONNECT);
             PlcUtil::handle_plc_network_exception(e, s);
         }},
        {"dropped",
         [](void* s) {
             PlcNetworkException e("access", PLC_ERROR_CAUSE_NETWORK_ACCESS, 104, "plc1", 502,
                                   PlcNetworkException::SEND);
             PlcUtil::handle_plc_network_exception(e, s);
         }},
    };
    for (const auto& [label, handle] : cases) {
        quorcomp::testing::takeLogLines();
        for (int i = 0; i < 3; ++i) {
            StatusRecord status;
            handle(status.handle);
        }
        // Three failures must leave three captured lines. That number alone would not tell the
        // counter from plain logging; the " [repeated]" mark does.
        const auto lines = quorcomp::testing::takeLogLines();
        EXPECT_EQ(lines.size(), 3u) << label;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.substr(0, 2), "0 ") << label << ": " << line;
            EXPECT_NE(line.find(" [repeated]"), std::string::npos) << label << ": " << line;
        }
    }
}

TEST(PlcUtil, ErrorInfoLogsItsTypeAtDebug) {
    StatusRecord status;
    quorcomp::testing::takeLogLines();
    // The leading 3 is the log level and the last 3 the error type of this case. As the whole
    // vector is compared, a second line would fail too.
    PlcUtil::handle_error_info(info(3, 0), status.handle);
    EXPECT_EQ(quorcomp::testing::takeLogLines(), std::vector<std::string>{"3 [handle_error_infos]error type=3"});
}

TEST(PlcException, MessageAddsTheSystemTextOfItsErrno) {
    PlcException with("Can not open socket client", PLC_ERROR_CAUSE_NETWORK_ACCESS, ECONNREFUSED);
    // The number 111 is ECONNREFUSED on Linux, while the text comes from strerror at run time and
    // so follows the system's wording.
    EXPECT_EQ(with.get_message(),
              std::string("Can not open socket client [errno:111 msg:") + strerror(ECONNREFUSED) + "]");
    EXPECT_EQ(&with.get_message(), &with.get_message());  // built once
    // Without an errno the bracketed part must be absent altogether, not shown as errno 0.
    PlcException without("plain", PLC_ERROR_CAUSE_INTERNAL);
    EXPECT_EQ(without.get_message(), "plain");
    PlcInterruptException interrupt;
    EXPECT_STREQ(interrupt.what(), "");
    EXPECT_EQ(interrupt.get_error_cause(), PLC_ERROR_CAUSE_INTERRUPT);
}

TEST(PlcException, CauseOperationAndTypeTexts) {
    // The numbers 2, 8 and -1 have no text of their own and read as "internal", the same as 0, so
    // a cast from an odd number still gives a usable text.
    const std::vector<std::pair<int, std::string>> causes = {
        {0, "internal"}, {1, "no_memory"}, {2, "internal"}, {3, "conn_refused"}, {4, "network_access"},
        {5, "network_timeout"}, {6, "register"}, {7, "interrupt"}, {8, "internal"}, {-1, "internal"}};
    for (const auto& [cause, text] : causes)
        EXPECT_EQ(PlcException("", static_cast<PLC_ERROR_CAUSE>(cause)).get_error_cause_string(), text) << cause;
    const std::vector<std::pair<int, std::string>> operations = {
        {0, "connect"}, {1, "send"}, {2, "recieve"}, {3, "close"}, {4, ""}};
    for (const auto& [operation, text] : operations)
        EXPECT_EQ(PlcNetworkException("", PLC_ERROR_CAUSE_CONN_REFUSED, "h", 1,
                                      static_cast<PlcNetworkException::OPERATION>(operation))
                      .get_operation_string(),
                  text);
    // Types 0 and 7 give an empty text here, although the register handler above has an index of
    // its own, 16, for type 7. The text and the index are separate mappings and must be extended
    // separately.
    const std::vector<std::pair<int, std::string>> types = {{1, "device"}, {2, "range"}, {3, "data_type"},
                                                            {4, "size"}, {5, "protocol"}, {6, "parse_write_value"},
                                                            {7, ""}, {0, ""}};
    for (const auto& [type, text] : types) EXPECT_EQ(info(type, 0).get_error_type(), text) << type;
    // The three network constructors fill errno and time-out as each says.
    PlcNetworkException a("a", PLC_ERROR_CAUSE_NETWORK_ACCESS, 104, "h", 2, PlcNetworkException::RECEIVE);
    // The errno form leaves the time-out at 0, and the time-out form further down leaves the errno
    // at 0.
    EXPECT_EQ(a.get_error_no(), 104);
    EXPECT_EQ(a.get_timeout(), 0u);
    PlcNetworkException t("t", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, "h", 2, 500u, PlcNetworkException::SEND);
    EXPECT_EQ(t.get_error_no(), 0);
    EXPECT_EQ(t.get_timeout(), 500u);
    // The group exception keeps its own copy of the list.
    std::vector<PlcRegisterErrorInfo> list = {info(5, 1)};
    PlcGroupRegisterException g("Group read error", list);
    // Emptying the source after construction would also empty infos if the exception merely
    // referred to it.
    list.clear();
    EXPECT_EQ(g.infos.size(), 1u);
    EXPECT_EQ(g.get_error_cause(), PLC_ERROR_CAUSE_REGISTER);
}

// The result text is always valid JSON carrying the message, cut when it is long.
TEST(PlcUtil, TestConnectionResultIsValidJsonWithTheMessage) {
    // The last three cases exceed the 4095 bytes the result may have. 3000 quotes do so only once
    // escaped, as each becomes two bytes, 6000 in total, so the limit has to be applied to the
    // escaped text.
    const std::vector<std::pair<bool, std::string>> cases = {
        {true, "connected"},
        {false, "Socket open timeout (500 ms) [h:502]"},
        {false, "quote \" backslash \\ newline \n tab \t bell \x07 end"},
        {true, ""},
        {false, "caf\xc3\xa9 \xe2\x82\xac"},
        {false, std::string(5000, 'x')},
        {false, std::string(3000, '"')},
        {false, std::string(4093, 'a') + "\xe2\x82\xac"},
    };
    for (const auto& [success, message] : cases) {
        char* out = nullptr;
        ASSERT_EQ(PlcUtil::create_test_connection_result(success, message.c_str(), &out), 2);
        ASSERT_NE(out, nullptr);
        // The result is a malloc-style buffer that the caller releases with free. Taking ownership
        // at once keeps the ASSERT below from leaking it.
        std::unique_ptr<char, decltype(&free)> owned(out, free);
        const std::string text(out);
        EXPECT_LT(text.size(), 4096u);
        // With exceptions switched off, bad JSON gives a discarded value, so the failure can print
        // the start of the text. The parser also rejects broken UTF-8, which covers a character
        // cut in half.
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text.substr(0, 200);
        EXPECT_EQ(parsed["success"], success);
        const std::string got = parsed["message"];
        // The cases are either far below 1000 bytes, and must come back unchanged, or 3000 and
        // more, and must be cut. More than 1000 bytes is a fair demand even for the quotes: about
        // 2000 escaped pairs fit in 4095 bytes.
        if (message.size() < 1000) {
            EXPECT_EQ(got, message);
        } else {
            EXPECT_EQ(message.compare(0, got.size(), got), 0);  // a prefix of the message
            EXPECT_GT(got.size(), 1000u);
        }
    }
    char* out = nullptr;
    ASSERT_EQ(PlcUtil::create_test_connection_result(false, "m", &out), 2);
    // Pins the exact spacing, a blank after the first colon and none after the second, which the
    // parsed comparison above cannot see.
    EXPECT_STREQ(out, "{\"success\": false, \"message\":\"m\"}");
    free(out);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc
