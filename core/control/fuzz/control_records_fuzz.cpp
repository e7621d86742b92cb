// Fuzz target of the control service's readers of request records. The input is a request body
// as the HTTP interface hands it over: JSON text, read into the records an operation takes.
// Reading may fail only with the JSON library's errors or a CoreInterfaceException; a record
// that reads is written again and read back to the same JSON, and out-port settings are turned
// into the framework's settings the way setOutportSetting does, whose records are a fixed
// point: built, read back, built again, they come out the same; flowlink bodies and filter
// lists likewise, and in-port settings. An instance request is read, answered back as the
// instance record would show its parameter, and its JSON written as text. Keep times, log
// settings, method calls and query requests are read and written back too.
#include <stdint.h>
#include <stddef.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_interface_exception.h"
#include "flowlink_records.h"
#include "inport_setting_records.h"
#include "fuzz_check.h"
#include "json_property.h"
#include "json_instance_records.h"
#include "json_serialize_deserialize.h"
#include "quor_time_json.h"
#include "component_method_records.h"
#include "database_query_records.h"
#include "system_info_records.h"

namespace {

using nlohmann::json;
using namespace quor::core::interface;

// The list an out-port PUT carries: the body's "pattern_settings", or the body itself.
void outportSettings(const json& body) {
    const json& list = body.is_object() && body.contains("pattern_settings") ? body["pattern_settings"] : body;
    std::vector<OutportSetting> settings;
    try {
        settings = list.get<std::vector<OutportSetting>>();
    } catch (const json::exception&) {
        return;
    }
    json written = settings;
    FUZZ_CHECK(json(written.get<std::vector<OutportSetting>>()) == written);

    for (const OutportSetting& setting : settings) {
        try {
            OutportSetting stored(makeTargetColumnSetting(setting));
            OutportSetting again(makeTargetColumnSetting(stored));
            FUZZ_CHECK(json(stored) == json(again));
        } catch (const CoreInterfaceException& e) {
            FUZZ_CHECK(e.getHttpStatus() == 400);
        }
    }
}

// The body of an instance create or rename: its parameter travels as text and comes back as
// the value it was given.
void postComponentRequest(const json& body) {
    PostComponentRequest request;
    try {
        request = body.get<PostComponentRequest>();
    } catch (const json::exception&) {
        return;
    }
    FUZZ_CHECK(request.parameterIsJson == (body["parameter"].is_object() || body["parameter"].is_array()));
    json written = request;
    FUZZ_CHECK(written["parameter"] == body["parameter"]);
    PostComponentRequest again = written.get<PostComponentRequest>();
    FUZZ_CHECK(again.baseId == request.baseId && again.name == request.name &&
               again.parameter == request.parameter && again.parameterIsJson == request.parameterIsJson);

    ComponentInstanceInfo info;
    info.parameter = request.parameter;
    info.parameterIsJson = request.parameterIsJson;
    FUZZ_CHECK(json(info)["parameter"] == body["parameter"]);
    // Marked as JSON whatever it holds: a text that does not parse is answered as the text.
    info.parameterIsJson = true;
    json shown = json(info)["parameter"];
    FUZZ_CHECK(!shown.is_discarded());
    static_cast<void>(json(info).dump());
}

// A flowlink's body: it reads (ports within 0..255, or a 400 with error 135) and writes back
// to a record that reads the same.
void flowlinkInfo(const json& body) {
    FlowlinkInfo info;
    try {
        info = body.get<FlowlinkInfo>();
    } catch (const json::exception&) {
        return;
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(e.getHttpStatus() == 400 && e.getErrorId() == quor::core::ErrorId::API_INSTANCE_LACKS_PORT);
        return;
    }
    json written = info;
    FUZZ_CHECK(json(written.get<FlowlinkInfo>()) == written);
}

// A filter list: it reads, writes back to the same list, and compiles into the framework's
// filters (or a 400) whose entries read back as a fixed point.
void flowlinkFilters(const json& body) {
    std::vector<FlowlinkFilterSetting> filters;
    try {
        filters = body.get<std::vector<FlowlinkFilterSetting>>();
    } catch (const json::exception&) {
        return;
    }
    json written = filters;
    FUZZ_CHECK(json(written.get<std::vector<FlowlinkFilterSetting>>()) == written);
    for (const FlowlinkFilterSetting& setting : filters) {
        try {
            FlowlinkFilterSetting stored(makeFlowlinkFilter(setting));
            FlowlinkFilterSetting again(makeFlowlinkFilter(stored));
            FUZZ_CHECK(json(stored) == json(again));
        } catch (const CoreInterfaceException& e) {
            FUZZ_CHECK(e.getHttpStatus() == 400);
        }
    }
}

// Every member through each optional reader and each checked number reader.
void members(const json& body) {
    if (!body.is_object()) return;
    for (auto member = body.begin(); member != body.end(); ++member) {
        const std::string key = member.key();
        std::string text;
        std::vector<std::string> list;
        std::optional<std::vector<std::string>> optionalList;
        int64_t i64 = 0;
        uint8_t u8 = 0;
        uint64_t u64 = 0;
        double d = 0;
        float f = 0;
        const auto attempt = [](auto&& read) {
            try {
                read();
            } catch (const json::exception&) {
            } catch (const CoreInterfaceException& e) {
                FUZZ_CHECK(e.getHttpStatus() == 400);
            }
        };
        attempt([&] { convertJsonOptionalProperty(body, key.c_str(), text); });
        attempt([&] { convertJsonOptionalProperty(body, key.c_str(), text, ".*"); });
        attempt([&] { convertJsonOptionalProperty(body, key.c_str(), list); });
        attempt([&] { convertJsonOptionalProperty(body, key.c_str(), optionalList); });
        attempt([&] { convertJsonOptionalNumber(body, key.c_str(), i64); });
        attempt([&] { convertJsonOptionalNumber(body, key.c_str(), u8); });
        attempt([&] { convertJsonOptionalNumber(body, key.c_str(), u64); });
        attempt([&] { convertJsonOptionalNumber(body, key.c_str(), d); });
        attempt([&] {
            convertJsonOptionalNumber(body, key.c_str(), f);
            FUZZ_CHECK(f == f);  // never NaN
        });
        attempt([&] {
            // Any number is a time; the written form reads back as the same time.
            auto time = member->get<quor::core::time::QuorTime>();
            FUZZ_CHECK(json(time).get<quor::core::time::QuorTime>() == time);
        });
    }
}

}  // namespace

// An in-port PUT body: read, written and read back to the same JSON; converted as
// setInportSetting does, the framework's setting gives a record that converts to itself.
void inportSetting(const json& body) {
    InPortSetting setting;
    try {
        setting = body.get<InPortSetting>();
    } catch (const json::exception&) {
        return;
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(e.getHttpStatus() == 400);
        return;
    }
    json written = setting;
    FUZZ_CHECK(json(written.get<InPortSetting>()) == written);
    try {
        InPortSetting stored(setting.convert());
        InPortSetting again(stored.convert());
        FUZZ_CHECK(json(stored) == json(again));
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(e.getHttpStatus() == 400);
    }
}

// Keep times and log settings: read, written, and read back to the same JSON.
template <typename Record>
void writtenReadsBack(const json& body) {
    Record record;
    try {
        record = body.get<Record>();
    } catch (const json::exception&) {
        return;
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(e.getHttpStatus() == 400);
        return;
    }
    json written = record;
    FUZZ_CHECK(json(written.get<Record>()) == written);
}

// A method call's body: every body is a request, with a parameter exactly when it is an object
// that has one; written, it reads back as the same request.
void componentMethodRequest(const json& body) {
    ComponentMethodRequest request = body.get<ComponentMethodRequest>();
    FUZZ_CHECK(request.parameter.has_value() == (body.is_object() && body.contains("parameter")));
    if (request.parameter) FUZZ_CHECK(request.parameterIsJson == !body["parameter"].is_string());
    ComponentMethodRequest again = json(request).get<ComponentMethodRequest>();
    FUZZ_CHECK(again.parameter == request.parameter && again.parameterIsJson == request.parameterIsJson);
}

// A query request: reads or fails cleanly; its text goes back in a response that can always be
// written as JSON text.
void databaseQueryRequest(const json& body) {
    DatabaseQueryRequest request;
    try {
        request = body.get<DatabaseQueryRequest>();
    } catch (const json::exception&) {
        return;
    } catch (const CoreInterfaceException& e) {
        FUZZ_CHECK(e.getHttpStatus() == 400);
        return;
    }
    DatabaseQueryResponse response;
    response.query = request.query;
    response.timestampUnit = request.timestampUnit;
    response.errorMessage = request.query;
    static_cast<void>(json(response).dump());
    response.success = true;
    response.result.columnNames.push_back(request.timestampUnit);
    static_cast<void>(json(response).dump());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json body = json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) return 0;
    outportSettings(body);
    postComponentRequest(body);
    flowlinkInfo(body);
    flowlinkFilters(body);
    members(body);
    inportSetting(body);
    writtenReadsBack<DataBaseParam>(body);
    writtenReadsBack<LogInfo>(body);
    componentMethodRequest(body);
    databaseQueryRequest(body);
    return 0;
}
