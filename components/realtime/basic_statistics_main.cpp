// The plug-in basic-statistics-component ("Analysis basic statistics2"): its description record
// and C callbacks, the common shape of realtime_component_main.h around BasicStatisticsComponent.
#include "basic_statistics.h"
#include "realtime_component_main.h"

namespace rt = corvantaquor::component::standard::realtime;

namespace {

const rt::RealTimeComponentTexts TEXTS{"analysis_basic_statistics", "out of memory.(make basic statistics component)"};

std::unique_ptr<rt::IRealTimeWindowComponent> make_component(QUOR_COMPONENT comp, QUOR_STATUS status) {
    return std::make_unique<rt::BasicStatisticsComponent>(comp, status);
}

bool constructor(QUOR_COMPONENT comp, QUOR_STATUS) { return rt::realtime_constructor(comp, TEXTS); }
bool premain(QUOR_COMPONENT comp, const char* parameter, QUOR_STATUS status) {
    return rt::realtime_premain(comp, parameter, status, TEXTS, make_component);
}
bool mainloop(QUOR_COMPONENT comp, const char*, QUOR_STATUS) { return rt::realtime_mainloop(comp, TEXTS); }
void postmain(QUOR_COMPONENT comp, const char*) { rt::realtime_postmain(comp); }
void destructor(QUOR_COMPONENT comp) { rt::realtime_destructor(comp, TEXTS); }

const QUOR_COMPONENT_DEFINITION INFO = {
    "31c0734d-57e3-47c6-852a-0dda0fbb3847",
    "Analysis basic statistics2",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    rt::REALTIME_ERROR_TYPES,
    {constructor, premain, mainloop, postmain, destructor, nullptr},
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
