// Component discovery: every native library of the component directories and every module of
// the three scripted packages is described by the loader program (quorcoreloader), one child
// process each, so that no candidate's code runs in the core. The framework keeps what the
// loader prints (ComponentFramework::loadComponents and its three steps, defined in
// component_discovery.cpp); a later description under the same type id replaces an earlier
// one, so the order decides: directories in order, then the packages standard, extension and
// custom.
//
// The loader's document (its writer is tools/coreloader), all members required:
//   success form:  {"base_info": {"error_types": [{"id": text, "no": int32,
//                                                 "parameter_names": [text, ...]}, ...],
//                                 "id": uuid text, "inports": 0..255, "name": text,
//                                 "outports": 0..255, "tag": text},
//                   "success": true}
//   failure form:  {"reason": {"details": [text, ...], "id": int32, "message": text},
//                   "success": false}
// One JSON value, white space around it allowed; texts must be valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::core::fw {

// Where the core starts the loader; tests point a framework elsewhere.
inline constexpr const char* CORE_LOADER_PATH = "/usr/local/corvantavelkrin/bin/quorcoreloader";

// The packages whose modules discovery probes, in this order.
inline constexpr const char* SCRIPTED_COMPONENT_PACKAGES[] = {
    "corvantavelkrin.component.standard",
    "corvantavelkrin.component.extension",
    "corvantavelkrin.component.custom",
};

struct ErrorType {
    int32_t index = 0;
    std::string id;
    std::vector<std::string> parameterNames;
};

// One loader document as read.
struct CompInfo {
    bool success = false;
    // Success form.
    std::string id;
    std::string name;
    std::string tag;
    uint8_t inPortCount = 0;
    uint8_t outPortCount = 0;
    std::vector<ErrorType> errorTypes;
    // Failure form.
    int32_t errorId = 0;
    std::string message;
    std::vector<std::string> details;
};

// Reads a loader document. Throws the JSON library's exceptions for anything that is not one
// JSON value of the layout above: a member missing or of another type, and (as out_of_range)
// a count outside 0..255 or a number outside the signed 32-bit range, which are never taken
// modulo.
CompInfo readCompInfo(std::string_view document);

}  // namespace quor::core::fw
