// The plug-in fft-component ("FFT"): its description record around FFTComponent, with the common
// callbacks of realtime_component_main.h.
#include "fft.h"
#include "realtime_component_main.h"

namespace rt = corvantaquor::component::standard::realtime;

namespace {

const rt::RealTimeComponentTexts TEXTS{"analysis_fft", "out of memory.(make fft component)"};
using Callbacks = rt::RealTimeComponentCallbacks<rt::FFTComponent, TEXTS>;

const QUOR_COMPONENT_DEFINITION INFO = {
    "9b38ac82-0dc6-4070-87aa-a1694785707f",
    "FFT",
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
