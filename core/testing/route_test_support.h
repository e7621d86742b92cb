// Requests of the route tests and the checks of their answers: one request through curl with
// the raw path (--path-as-is) and, when given, a JSON body; an API error body compared member by
// member with the catalogue row.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_interface_frame.h"
#include "http_client.h"
#include "quor_exception.h"

namespace quor::core::interface::testing {

// A body, even an empty one, goes with its length: without one the server would wait for the
// body to end. JSON content type, since the library caps form-encoded bodies at 8 KiB.
inline HttpAnswer call(int port, const std::string& method, const std::string& path,
                       const std::optional<std::string>& body = std::nullopt) {
    std::vector<std::string> arguments = {"-X", method, "--path-as-is", urlOf(port, path)};
    if (body) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    return curl(arguments);
}

// The answer is the API error body of the catalogue row with the status; the parameters are
// compared when given (a JSON error's parameter is the library's text, checked only to be one).
inline ::testing::AssertionResult isApiError(const HttpAnswer& answer, int status, ErrorId id,
                                             const std::optional<std::vector<std::string>>& parameters) {
    const ErrorInfo& row = QuorException::getErrorInfo(id);
    nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    std::string what;
    if (answer.status != status) what += " status " + std::to_string(answer.status);
    if (answer.header("content-type") != "application/json") what += " content type " + answer.header("content-type");
    if (body.is_discarded() || !body.is_object()) {
        what += " body not an object";
    } else {
        if (body.value("code", 0u) != row.code) what += " code";
        if (body.value("codeHex", "") != toHex(row.code)) what += " codeHex";
        if (body.value("message", "") != row.message) what += " message";
        nlohmann::json given = body.value("parameters", nlohmann::json());
        if (parameters ? given != nlohmann::json(*parameters) : !(given.is_array() && given.size() == 1))
            what += " parameters";
    }
    if (what.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << status << " with error " << static_cast<int>(id) << ";"
                                         << what << ": " << answer.body;
}

inline ::testing::AssertionResult isJsonError(const HttpAnswer& answer) {
    return isApiError(answer, 400, ErrorId::API_JSON_PARSE_ERROR, std::nullopt);
}

// A start the component refused: 500 with error 155, the instance's first error (its type's id
// and parameters) in "extendedInfo".
inline ::testing::AssertionResult isRefusedStart(const HttpAnswer& answer, const std::string& error,
                                                 const nlohmann::json& parameters) {
    const ::testing::AssertionResult api = isApiError(answer, 500, ErrorId::API_STARTING_COMPONENT_FAILED, std::nullopt);
    if (!api) return api;
    const nlohmann::json info = nlohmann::json::parse(answer.body).value("extendedInfo", nlohmann::json());
    if (info.is_object() && info.value("id", "") == error && info.value("parameter", nlohmann::json()) == parameters)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << error << " " << parameters.dump() << ": " << answer.body;
}

}  // namespace quor::core::interface::testing
