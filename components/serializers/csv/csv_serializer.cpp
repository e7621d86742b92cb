// The native component "Csv serializer": its definition, the parameter reading of premain, and
// main running one CsvSerializer from start to stop.
#include "serializer_csv.h"
#include "serializer_plugin.h"

namespace commons = corvantaquor::component::standard::serializer::commons;
using corvantaquor::component::standard::serializer::csv::CONFIG;
using corvantaquor::component::standard::serializer::csv::ConfigTexts;
using corvantaquor::component::standard::serializer::csv::read_config;
using corvantaquor::component::standard::serializer::csv::CsvSerializer;

namespace {

// Connects the framework's component callbacks to the CSV writer. premain passes read_context to
// commons::run_premain, which is instantiated for CONTEXT and gets the settings filled in.
// mainloop and postmain take the CONTEXT back from component->user_data, so the settings stay
// alive between the callbacks. The serializer keeps a reference to the config member, so the
// CONTEXT must outlive it, and postmain may delete it only once mainloop has returned.
struct CONTEXT {
    commons::BASE_CONFIG base_config;
    CONFIG config;
};

bool constructor(QUOR_COMPONENT, QUOR_STATUS) { return true; }

// The log shows the texts as given, not the values in effect: an unknown delimiter "semicolon" is
// logged by that word while config.delimiter holds a comma.
void read_context(json_object* root, CONTEXT& context) {
    CONFIG& config = context.config;
    commons::BASE_CONFIG& base = context.base_config;
    ConfigTexts texts;
    read_config(root, base, config, texts);
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  delimiter=%s", texts.delimiter.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "  newline_code=%s", texts.newline.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "  bom=%d", config.output_bom);
    quor_log(QUOR_LOG_LEVEL_INFO, "  header=%d", config.output_header);
    commons::log_common_config(base, texts.timezone, texts.file_change);
    commons::log_fix_columns(base);
    // Without fixed columns the position changes nothing in the output, so it is left out of the
    // log.
    if (!base.fix_columns.empty())
        quor_log(QUOR_LOG_LEVEL_INFO, "  fix_columns_pos=%d", static_cast<int>(config.fix_columns_pos));
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    return commons::run_premain<CONTEXT>(component, parameter, status, quorcomp::params::tables::csv_serializer(),
                                         read_context);
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    // The serializer lives inside the lambda, so an exception from its constructor arises within
    // run_main, just like one from the loop.
    commons::run_main(component, status, [&] {
        CsvSerializer serializer(context->base_config, component, status, context->config);
        serializer.mainloop();
    });
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[postmain]start");
    // The cast matters: deleting a void pointer would not run the destructors of the two
    // configurations. Clearing user_data afterwards makes a repeated call delete null, which does
    // nothing.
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
// A const object at namespace scope has internal linkage by default in C++; this extern
// declaration ahead of the definition makes the symbol visible outside.
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
