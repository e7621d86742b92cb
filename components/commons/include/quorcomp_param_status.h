// A refused parameter as a status error of a component type that names the key's place and the
// value as its two text parameters (the serializers' and the file emitter's
// PARAMETER_PARSE_ERROR), with the one log line that goes with it.
#pragma once

#include "quorcomp_params.h"
#include "quorframework.h"

namespace quorcomp::params {

// Adds error `error_type` [place, value] to `status` and logs the fault at ERROR; the fault
// must outlive the call (the status copies the texts when it is registered).
inline void add_fault_error(QUOR_STATUS status, int error_type, const Fault& fault) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "Configuration is invalid: %s", fault.text().c_str());
    QUOR_ERROR_INFO info{};
    info._error_type_index = error_type;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[0].str = fault.path.c_str();
    info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[1].str = fault.value.c_str();
    quor_status_add_error(status, info);
}

}  // namespace quorcomp::params
