/*
 * Feeds raw bytes to the component description reader; a JSON library exception counts as a normal
 * refusal, others escape.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "component_discovery.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        quor::core::fw::readCompInfo(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
