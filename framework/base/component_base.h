// Component types: the description discovery finds (ComponentInfo) and the type whose code is
// loaded into the process (ComponentBase), which makes the instances.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework_id.h"

namespace quor::core::db {
class Corvanta;
}

namespace quor::core::fw {

class ComponentInstance;

// 0: a native component library; 1: a scripted component module.
enum class CompType : int32_t { Native = 0, Python = 1 };

struct ComponentErrorType {
    int32_t index = 0;
    std::string id;
    std::vector<std::string> parameterNames;
};

// What a type's description and the loaded type both say of it.
struct ComponentTypeFields {
    BaseId id;
    std::string name;
    std::string tag;
    uint8_t inPortCount = 0;
    uint8_t outPortCount = 0;
    std::vector<ComponentErrorType> errorTypes;
};

struct ComponentInfo : ComponentTypeFields {
    CompType type = CompType::Native;
    std::string target;  // library path (native) or module name (scripted)
};

class ComponentBase : public ComponentTypeFields {
public:
    virtual ~ComponentBase() = default;
    // A new instance with its ports; a type's own construction failure throws.
    virtual std::unique_ptr<ComponentInstance> createInstance(
        const std::shared_ptr<db::Corvanta>& database, const FrameworkId& id) = 0;

    std::vector<std::string> methodNames;
};

}  // namespace quor::core::fw
