// The loader's document as discovery reads it (component_discovery.h).
//
// Input: the loader's whole standard output. Reading either fails with an exception of the
// JSON library (anything else escapes and is a finding) or gives a record; a record read again
// from the same document written compactly is the same record, so nothing depends on layout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "component_discovery.h"
#include "fuzz_check.h"

using quor::core::fw::CompInfo;
using quor::core::fw::readCompInfo;

namespace {

bool sameRecord(const CompInfo& a, const CompInfo& b) {
    if (a.success != b.success || a.id != b.id || a.name != b.name || a.tag != b.tag ||
        a.inPortCount != b.inPortCount || a.outPortCount != b.outPortCount || a.errorId != b.errorId ||
        a.message != b.message || a.details != b.details || a.errorTypes.size() != b.errorTypes.size())
        return false;
    for (std::size_t i = 0; i < a.errorTypes.size(); i++) {
        const auto& x = a.errorTypes[i];
        const auto& y = b.errorTypes[i];
        if (x.index != y.index || x.id != y.id || x.parameterNames != y.parameterNames) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view document(reinterpret_cast<const char*>(data), size);
    CompInfo info;
    try {
        info = readCompInfo(document);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    CompInfo again = readCompInfo(nlohmann::json::parse(document).dump());
    FUZZ_CHECK(sameRecord(info, again));
    return 0;
}
