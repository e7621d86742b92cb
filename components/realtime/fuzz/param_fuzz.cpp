// The basic statistics component's parameter reader: any text premain may be given is parsed
// and read as the manager reads it. Only the kinds of failure the manager turns into status
// errors may come out; anything else (or a crash) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "basic_statistics.h"
#include "quorcomp_json_text.h"

namespace rt = corvantaquor::component::standard::realtime;
using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rt::BasicStatisticsComponent component(nullptr, nullptr);
    std::string attribute;
    try {
        json parsed = quorcomp::parse_json(text);
        std::unique_ptr<rt::RealTimeWindowSettings> settings(component.make_window_settings(parsed, attribute));
        for (const auto& p : settings->parameters) {
            int kind = 0;
            rt::window_options(static_cast<const rt::BasicStatisticsParameter&>(*p), &kind);
            if (kind != 2 && kind != 3) std::abort();
        }
    } catch (const json::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const rt::RealTimeWindowException& e) {
        if (e.error_index != 2) std::abort();
    }
    return 0;
}
