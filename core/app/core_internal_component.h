// The built-in instance every core runs: created and started once at start-up under
// identifiers that never change, so the control service can refuse to change or delete it
// and the shutdown can stop it last.
#pragma once

#include <memory>

#include "quor_time.h"

namespace quor::core {

namespace fw {
class ComponentFramework;
}

inline constexpr const char* CORE_INTERNAL_BASE_ID = "696a0176-c8ae-43a7-a015-8f424296d8b5";
inline constexpr const char* CORE_INTERNAL_INSTANCE_ID = "j2dm989c915jka6zatphtkt6rr";
inline constexpr const char* CORE_INTERNAL_INSTANCE_NAME = "coreinternal";

// Creates, names and parameterises the instance ("60,60,1,120,<t0 in ns>"), sets its status
// port's two column settings and starts it in two phases. Throws what the framework throws
// (65 when the type was not discovered, 109 when its preparation fails).
void startCoreInternalComponent(const std::shared_ptr<fw::ComponentFramework>& framework, time::QuorTime t0);

}  // namespace quor::core
