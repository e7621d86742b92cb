// The FFT component's parameter reader: any text premain may be given is parsed and
// read as the manager reads it, and every setting's option text composed. Only the kinds of
// failure the manager turns into status errors may come out; anything else (or a crash, or a
// block size or overlap outside the accepted ones) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "fft.h"
#include "quorcomp_json_text.h"

namespace rt = corvantaquor::component::standard::realtime;
using json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rt::FFTComponent component(nullptr, nullptr);
    std::string attribute;
    try {
        json parsed = quorcomp::parse_json(text);
        std::unique_ptr<rt::RealTimeWindowSettings> settings(component.make_window_settings(parsed, attribute));
        for (const auto& setting : settings->parameters) {
            const auto& p = static_cast<const rt::FFTParameter&>(*setting);
            if (p.count != 0 && (p.count < 256 || p.count > 16384 || (p.count & (p.count - 1)) != 0)) std::abort();
            if (p.overlap > 100) std::abort();
            const std::string options = rt::fft_options(p, 1000);
            if (options.size() < 15 || options.compare(options.size() - 15, 15, "FFT_DTIN=float;") != 0) std::abort();
        }
    } catch (const json::exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const rt::RealTimeWindowException& e) {
        if (e.error_index != 2) std::abort();
    }
    return 0;
}
