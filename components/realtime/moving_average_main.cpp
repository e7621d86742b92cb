// The plug-in moving-average-component ("Analysis moving average"): its description record around
// MovingAverageComponent, with the common callbacks of realtime_component_main.h.
#include "moving_average.h"
#include "realtime_component_main.h"

namespace rt = corvantaquor::component::standard::realtime;

namespace {

const rt::RealTimeComponentTexts TEXTS{"analysis_moving_average", "out of memory.(make moving average component)"};
using Callbacks = rt::RealTimeComponentCallbacks<rt::MovingAverageComponent, TEXTS>;

const QUOR_COMPONENT_DEFINITION INFO = {
    "dbb76b38-7d59-4c16-ab43-4e63185673c6",
    "Analysis moving average",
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
