// quorcoreloader: loads one component type, a native library or a scripted module, in a
// process of its own and prints its description as one JSON document on standard output, for
// the framework's discovery (framework/registry/component_discovery.h reads it).
//
//   quorcoreloader [-c <configuration file>] so|python <library path or module name>
//
// Exit status 0 after a success document, 255 after a failure document. The document's members
// are in ascending key order, indented by two blanks, followed by one line feed:
//
//   {                                          {
//     "base_info": {                             "reason": {
//       "error_types": [                           "details": [],
//         {                                        "id": 169,
//           "id": "BAD_INPUT",                     "message": "wrong component type"
//           "no": 0,                             },
//           "parameter_names": [                 "success": false
//             "field"                          }
//           ]
//         }
//       ],
//       "id": "7d3f0c2e-4b1a-4c8e-9f00-0123456789ab",
//       "inports": 2,
//       "name": "test plugin",
//       "outports": 3,
//       "tag": "tag-1"
//     },
//     "success": true
//   }
//
// Bytes of a text that are not UTF-8 are written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "component_base.h"
#include "quor_exception.h"

namespace quor::coreloader {

inline constexpr const char* DEFAULT_CONFIGURATION_PATH = "/var/corvantavelkrin/config/quor_config.json";
inline constexpr const char* INSTALLED_BASE_PACKAGE = "/usr/local/corvantavelkrin/share/pycomponent_base.zip";

struct ComponentErrorType {
    int32_t index = 0;
    std::string id;
    std::vector<std::string> parameterNames;
};
void to_json(nlohmann::json& j, const ComponentErrorType& type);

// The loaded type's description.
struct ComponentInfo {
    std::string id;  // QuorUuid text
    std::string name;
    std::string tag;
    uint8_t inPortCount = 0;
    uint8_t outPortCount = 0;
    std::vector<ComponentErrorType> errorTypes;

    static ComponentInfo from(const core::fw::ComponentBase& type);
};
// The members of "base_info".
void to_json(nlohmann::json& j, const ComponentInfo& info);

// Why loading failed: an error id of the core catalogue, its message and the details.
struct ComponentLoadError {
    int32_t id = 0;
    std::string message;
    std::vector<std::string> details;

    template <typename... Details>
    static ComponentLoadError of(core::ErrorId id, Details&&... details) {
        return {static_cast<int32_t>(id), core::QuorException::getErrorInfo(id).message,
                {std::forward<Details>(details)...}};
    }
};
// The members of "reason".
void to_json(nlohmann::json& j, const ComponentLoadError& error);

// The whole document as printed.
std::string successDocument(const ComponentInfo& info);
std::string failureDocument(const ComponentLoadError& error);

// The program: parses the command line, loads the type, prints the document; 0 or -1.
int run(int argc, char** argv);

}  // namespace quor::coreloader
