// The native component "Json serializer": its definition, the parameter reading of premain, and
// main running one JsonSerializer from start to stop.
#include "serializer_json.h"
#include "serializer_plugin.h"

namespace commons = corvantaquor::component::standard::serializer::commons;
using corvantaquor::component::standard::serializer::json::CONFIG;
using corvantaquor::component::standard::serializer::json::ConfigTexts;
using corvantaquor::component::standard::serializer::json::JsonSerializer;
using corvantaquor::component::standard::serializer::json::read_config;

namespace {

// Ties the JSON writer to the life cycle of a component. premain has the parameter checked and
// read into a CONTEXT, mainloop finds it in user_data and runs one JsonSerializer on it, and
// postmain deletes it, so postmain may only follow a finished mainloop.
struct CONTEXT {
    commons::BASE_CONFIG base_config;
    CONFIG config;
};

bool constructor(QUOR_COMPONENT, QUOR_STATUS) { return true; }

void read_context(json_object* root, CONTEXT& context) {
    CONFIG& config = context.config;
    commons::BASE_CONFIG& base = context.base_config;
    // Needed only for the two texts logged further down, so it ends with this method while the
    // settings stay in context.
    ConfigTexts texts;
    read_config(root, base, config, texts);
    quor_log(QUOR_LOG_LEVEL_INFO, "Configuration ==========");
    quor_log(QUOR_LOG_LEVEL_INFO, "  do_format=%d", config.do_format);
    quor_log(QUOR_LOG_LEVEL_INFO, "  indent=%u", static_cast<unsigned>(config.indent));
    commons::log_common_config(base, texts.timezone, texts.file_change);
    commons::log_fix_columns(base);
    quor_log(QUOR_LOG_LEVEL_INFO, "========================");
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    return commons::run_premain<CONTEXT>(component, parameter, status, quorcomp::params::tables::json_serializer(),
                                         read_context);
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    auto* context = static_cast<CONTEXT*>(component->user_data);
    commons::run_main(component, status, [&] {
        // The writer lives inside the lambda, so its buffers are freed when the run ends, before
        // postmain takes the settings away.
        JsonSerializer serializer(context->base_config, component, status, context->config);
        serializer.mainloop();
    });
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    delete static_cast<CONTEXT*>(component->user_data);
    // Cleared so that nothing can follow a pointer to the deleted context.
    component->user_data = nullptr;
}

void destructor(QUOR_COMPONENT) {}

const QUOR_COMPONENT_DEFINITION INFO = {
    "dd551254-a467-4009-bbb9-476bbb4a1f0b",
    "Json serializer",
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
// A const at namespace scope is local to its file in C++. This extern declaration gives the
// pointer external linkage, and the attribute exports it from the library.
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
