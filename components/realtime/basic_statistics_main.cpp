// The plug-in basic-statistics-component ("Analysis basic statistics2"): its description record
// around BasicStatisticsComponent, with the common callbacks of realtime_component_main.h.
#include "basic_statistics.h"
#include "realtime_component_main.h"

namespace rt = corvantaquor::component::standard::realtime;

namespace {

const rt::RealTimeComponentTexts TEXTS{"analysis_basic_statistics", "out of memory.(make basic statistics component)"};
using Callbacks = rt::RealTimeComponentCallbacks<rt::BasicStatisticsComponent, TEXTS>;

const QUOR_COMPONENT_DEFINITION INFO = {
    "31c0734d-57e3-47c6-852a-0dda0fbb3847",
    "Analysis basic statistics2",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    1,
    rt::REALTIME_ERROR_TYPES,
    Callbacks::functions,
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
