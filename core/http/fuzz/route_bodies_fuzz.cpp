// Fuzz target of the readers of the route bodies. The input is a request body, handed to the
// reader of every route that takes one. Each reading ends in a record or in a failure that the
// interface's exception handler answers 400 with error 142 "json parse error" (for a component
// body, also a member named twice in one object, at any level); a flowlink end
// may also be refused 400 with error 135 for a port outside 0..255, an in-port setting 400 with
// error 143 for a time or window type it cannot hold, and the keep times and log settings 400
// with error 143 for a number their fields cannot hold. Past a cost bound the refusal is 413:
// error 142 for a body of too many values, error 143 for expressions past their limits. A
// record that reads is written as its answer would be; a setting that reads is built as the
// service builds it, which either succeeds or refuses with 400.
#include <stdint.h>
#include <stddef.h>

#include <httplib.h>

#include <string>
#include <string_view>

#include "core_interface_exception.h"
#include "core_interface_frame.h"
#include "fuzz_check.h"
#include "json_body_reader.h"
#include "json_repeated_member.h"
#include "route_body_readers.h"

namespace {

using nlohmann::json;
using namespace quor::core::interface;

constexpr uint32_t JSON_PARSE_ERROR_CODE = 0x400000e;
constexpr uint32_t INSTANCE_LACKS_PORT_CODE = 0x4000007;
constexpr uint32_t JSON_VALUE_ERROR_CODE = 0x400000f;

// Reads the body; a failure is answered as a route would answer it and must be a 400 with one
// of the allowed codes, or a 413 naming a cost bound.
template <typename Reader>
void readOrRefuse(Reader&& read, uint32_t otherAllowedCode) {
    try {
        read();
    } catch (...) {
        httplib::Request request;
        httplib::Response response;
        answerException(request, response, std::current_exception());
        json body = json::parse(response.body);
        uint32_t code = body.at("code").get<uint32_t>();
        if (response.status == 413) {
            FUZZ_CHECK(code == JSON_PARSE_ERROR_CODE || code == JSON_VALUE_ERROR_CODE);
            return;
        }
        FUZZ_CHECK(response.status == 400);
        FUZZ_CHECK(code == JSON_PARSE_ERROR_CODE || code == otherAllowedCode);
    }
}

// A parameter sent as a text that is JSON, within the body's depth, naming a member twice.
bool textHoldsRepetition(const std::string& parameter, bool parameterIsJson) {
    return !parameterIsJson && json::accept(parameter) &&
           !quor::core::measureJsonText(parameter, JSON_BODY_MAX_DEPTH).tooDeep() &&
           quor::core::findRepeatedMember(parameter).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    readOrRefuse([&] {
        PostComponentRequest request = readPostComponentRequestBody(body);
        // A member named twice anywhere in the body is refused, never resolved; so is one in a
        // parameter text that is JSON, which its component would resolve.
        FUZZ_CHECK(!quor::core::findRepeatedMember(body).has_value());
        FUZZ_CHECK(!textHoldsRepetition(request.parameter, request.parameterIsJson));
        FUZZ_CHECK(request.parameter.size() <= PARAMETER_MAX_BYTES);
        static_cast<void>(dumpAnswer(json(request)));
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        std::vector<std::string> ids = readBatchIdsBody(body);
        // Only an object's "ids" selects; every other body means every instance.
        json value = json::parse(body);
        FUZZ_CHECK(ids.empty() || (value.is_object() && value.contains("ids")));
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        FlowlinkInfo info = readFlowlinkInfoBody(body);
        static_cast<void>(dumpAnswer(json(info)));
    }, INSTANCE_LACKS_PORT_CODE);
    readOrRefuse([&] {
        std::vector<FlowlinkFilterSetting> filters = readFlowlinkFiltersBody(body);
        FUZZ_CHECK(json::parse(body).size() == filters.size());
        static_cast<void>(dumpAnswer(json(filters)));
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        std::vector<OutportSetting> settings = readOutportSettingsBody(body);
        FUZZ_CHECK(json::parse(body).at("pattern_settings").size() == settings.size());
        static_cast<void>(dumpAnswer(json{{"pattern_settings", settings}}));
        for (const OutportSetting& setting : settings) {
            try {
                static_cast<void>(makeTargetColumnSetting(setting));
            } catch (const CoreInterfaceException& e) {
                FUZZ_CHECK(e.getHttpStatus() == 400);
            }
        }
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        InPortSetting setting = readInPortSettingBody(body);
        static_cast<void>(dumpAnswer(json(setting)));
        try {
            static_cast<void>(setting.convert());
        } catch (const CoreInterfaceException& e) {
            FUZZ_CHECK(e.getHttpStatus() == 400);
        }
    }, JSON_VALUE_ERROR_CODE);
    readOrRefuse([&] {
        DataBaseParam param = readDataBaseParamBody(body);
        static_cast<void>(dumpAnswer(json(param)));
    }, JSON_VALUE_ERROR_CODE);
    readOrRefuse([&] {
        LogInfo info = readLogInfoBody(body);
        // Only an object gives settings.
        FUZZ_CHECK(json::parse(body).is_object() || json(info) == json(LogInfo{}));
        static_cast<void>(dumpAnswer(json(info)));
    }, JSON_VALUE_ERROR_CODE);
    readOrRefuse([&] {
        ComponentMethodRequest request = readComponentMethodRequestBody(body);
        // Every JSON body is a request; a parameter marked as JSON is JSON text.
        if (request.parameter && request.parameterIsJson)
            FUZZ_CHECK(json::accept(*request.parameter));
        FUZZ_CHECK(!quor::core::findRepeatedMember(body).has_value());
        if (request.parameter) FUZZ_CHECK(!textHoldsRepetition(*request.parameter, request.parameterIsJson));
        static_cast<void>(dumpAnswer(json(request)));
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        std::string text = readExpressionBody(body);
        FUZZ_CHECK(json::parse(body).at("expression") == text);
    }, JSON_PARSE_ERROR_CODE);
    readOrRefuse([&] {
        std::vector<std::string> texts = readExpressionsBody(body);
        FUZZ_CHECK(json::parse(body).at("expressions").size() == texts.size());
    }, JSON_PARSE_ERROR_CODE);
    return 0;
}
