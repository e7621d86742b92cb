// The moving average component's parameter reader: any text premain may be given is parsed and
// read as the manager reads it, and every setting's option text composed. Only the kinds of
// failure the manager turns into status errors may come out; anything else (or a crash, or a
// period list that is not strictly ascending) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "moving_average.h"
#include "quorcomp_json_text.h"

namespace rt = corvantaquor::component::standard::realtime;
using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rt::MovingAverageComponent component(nullptr, nullptr);
    std::string attribute;
    try {
        json parsed = quorcomp::parse_json(text);
        std::unique_ptr<rt::RealTimeWindowSettings> settings(component.make_window_settings(parsed, attribute));
        for (const auto& setting : settings->parameters) {
            const auto& p = static_cast<const rt::MovingAverageParameter&>(*setting);
            if (p.periods.empty() || p.periods.size() > 3) std::abort();
            for (size_t i = 1; i < p.periods.size(); ++i)
                if (p.periods[i] <= p.periods[i - 1]) std::abort();
            if (rt::moving_average_options(p).compare(0, 13, "WIN_STAT=sma;") != 0) std::abort();
            if (rt::moving_average_results(p).size() > 12) std::abort();
        }
    } catch (const json::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const rt::RealTimeWindowException& e) {
        if (e.error_index != 2) std::abort();
    }
    return 0;
}
