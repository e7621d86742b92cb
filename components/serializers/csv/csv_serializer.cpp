// The native component "Csv serializer": its definition, the parameter reading of premain, and
// main running one CsvSerializer from start to stop.
#include <json-c/json.h>

#include <new>
#include <string>

#include "serializer_csv.h"

namespace commons = corvantaquor::component::standard::serializer::commons;
using corvantaquor::component::standard::serializer::csv::CONFIG;
using corvantaquor::component::standard::serializer::csv::ConfigTexts;
using corvantaquor::component::standard::serializer::csv::read_config;
using corvantaquor::component::standard::serializer::csv::CsvSerializer;


namespace {

struct CONTEXT {
    commons::BASE_CONFIG base_config;
    CONFIG config;
};

void add_error(QUOR_STATUS status, int index, const char* text = nullptr) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    if (text != nullptr) {
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = text;
    }
    quor_status_add_error(status, info);
}

bool constructor(QUOR_COMPONENT, QUOR_STATUS) { return true; }

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    CONTEXT* context = new (std::nothrow) CONTEXT();
    if (context == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Allocation error");
        add_error(status, commons::QUOR_ERROR_NO_MEMORY);
        quor_component_register_status(component, status);
        return false;
    }
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", text);
    json_object* root = json_tokener_parse(text);
    if (root == nullptr) {
        delete context;
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]", text);
        add_error(status, commons::QUOR_ERROR_PARAMETER_PASER_ERROR);
        quor_component_register_status(component, status);
        return false;
    }
    try {
        CONFIG& config = context->config;
        commons::BASE_CONFIG& base = context->base_config;
        ConfigTexts texts;
        read_config(root, base, config, texts);
        const std::string& delimiter = texts.delimiter;
        const std::string& newline = texts.newline;
        const std::string& timezone = texts.timezone;
        const std::string& file_change = texts.file_change;
        quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
        quor_log(QUOR_LOG_LEVEL_INFO, "  delimiter=%s", delimiter.c_str());
        quor_log(QUOR_LOG_LEVEL_INFO, "  newline_code=%s", newline.c_str());
        quor_log(QUOR_LOG_LEVEL_INFO, "  bom=%d", config.output_bom);
        quor_log(QUOR_LOG_LEVEL_INFO, "  header=%d", config.output_header);
        quor_log(QUOR_LOG_LEVEL_INFO, "  timezone=%s", timezone.c_str());
        quor_log(QUOR_LOG_LEVEL_INFO, "  file_change=%s", file_change.c_str());
        quor_log(QUOR_LOG_LEVEL_INFO, "  change_time=%u", base.change_time_sec);
        quor_log(QUOR_LOG_LEVEL_INFO, "  change_count=%u", base.change_cnt);
        quor_log(QUOR_LOG_LEVEL_INFO, "  change_window_cnt=%u", static_cast<unsigned>(base.change_window_cnt));
        quor_log(QUOR_LOG_LEVEL_INFO, "  max_size_kb=%u", base.max_size_kb);
        quor_log(QUOR_LOG_LEVEL_INFO, "  float_digits=%u", static_cast<unsigned>(base.float_digits));
        quor_log(QUOR_LOG_LEVEL_INFO, "  output_time_nano=%d", base.output_ts_nano);
        quor_log(QUOR_LOG_LEVEL_INFO, "  use_history_on_restart=%d", base.use_history_on_restart);
        if (!base.fix_columns.empty()) {
            quor_log(QUOR_LOG_LEVEL_INFO, "  fix columns");
            for (const commons::FIX_COLUMN& column : base.fix_columns) {
                quor_log(QUOR_LOG_LEVEL_INFO, "    name =%s", column.name.c_str());
                quor_log(QUOR_LOG_LEVEL_INFO, "    value=%s", column.value.c_str());
            }
            quor_log(QUOR_LOG_LEVEL_INFO, "  fix_columns_pos=%d", static_cast<int>(config.fix_columns_pos));
        }
        quor_log(QUOR_LOG_LEVEL_INFO, "========================");
    } catch (const std::bad_alloc&) {
        json_object_put(root);
        delete context;
        quor_log(QUOR_LOG_LEVEL_ERROR, "Allocation error");
        add_error(status, commons::QUOR_ERROR_NO_MEMORY);
        quor_component_register_status(component, status);
        return false;
    }
    component->user_data = context;
    json_object_put(root);
    return true;
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[mainloop]start");
    quor_status_clear(status);
    auto* context = static_cast<CONTEXT*>(component->user_data);
    try {
        CsvSerializer serializer(context->base_config, component, status, context->config);
        serializer.mainloop();
    } catch (commons::SerializerException& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
        add_error(status, commons::QUOR_ERROR_INTERNAL_ERROR, e.get_message().c_str());
        quor_component_register_status(component, status);
    } catch (const std::bad_alloc&) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", "Allocation error");
        add_error(status, commons::QUOR_ERROR_NO_MEMORY);
        quor_component_register_status(component, status);
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.what());
        add_error(status, commons::QUOR_ERROR_INTERNAL_ERROR, e.what());
        quor_component_register_status(component, status);
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "[mainloop]end");
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[postmain]start");
    delete static_cast<CONTEXT*>(component->user_data);
    component->user_data = nullptr;
    quor_log(QUOR_LOG_LEVEL_INFO, "[postmain]end");
}

void destructor(QUOR_COMPONENT) {}

const QUOR_COMPONENT_DEFINITION INFO = {
    "60d9439a-0762-43c9-81f6-c896e59a176f",
    "Csv serializer",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    commons::ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
