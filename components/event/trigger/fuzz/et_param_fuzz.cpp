// The Event Trigger component's parameter, a JSON text an HTTP client sent.
//
// Input: the parameter text (expressions compiled against the engine's global variables).
// Reading must either succeed, with limits within 86400 seconds and every condition's window
// option string buildable, or fail with one of the exceptions premain
// reports (and then name the attribute it was reading, except for a syntax error); anything
// else escaping, or a crash, is a fault.
#include <eci_exp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "et_context.h"
#include "fuzz_check.h"

using namespace corvantaquor::component::standard::event;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The global variables an expression may name, as the core's engine has them.
    static const bool globals = eci_exp_gvar_desc() != nullptr || eci_exp_gvar_init(nullptr) == 0;
    FUZZ_CHECK(globals);
    const std::string text(reinterpret_cast<const char*>(data), size);
    EventTrigger event;
    std::string attribute;
    try {
        read_parameter(text.c_str(), event, attribute);
    } catch (const nlohmann::json::parse_error&) {
        return 0;
    } catch (const nlohmann::json::out_of_range& e) {
        // A number past a double's range fails the parsing itself (premain reports a parse
        // error); any other is a member that is missing, named by the attribute.
        FUZZ_CHECK(e.id == 406 || !attribute.empty());
        return 0;
    } catch (const nlohmann::json::exception&) {
        FUZZ_CHECK(!attribute.empty());
        return 0;
    } catch (const ParameterValueError& e) {
        // A key of the type's table by its place, or a value a reader refuses by its attribute.
        FUZZ_CHECK(!e.attribute.empty());
        return 0;
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!attribute.empty());
        return 0;
    } catch (const std::range_error&) {
        FUZZ_CHECK(attribute == "event_ignore_time" || attribute == "basic_record_time");
        return 0;
    } catch (const ParameterArrayError&) {
        FUZZ_CHECK(attribute == "start_event.pattern_settings");
        return 0;
    } catch (const ExpressionQuoteError&) {
        FUZZ_CHECK(attribute == "trigger.expression");
        return 0;
    }
    FUZZ_CHECK(event.ignore_event_sec() <= EVENT_LIMIT_MAX_SECONDS);
    FUZZ_CHECK(event.basic_recording_sec() <= EVENT_LIMIT_MAX_SECONDS && event.basic_recording_sec() % 60 == 0);
    for (auto c = event.begin_start_condition(); c != event.end_start_condition(); ++c)
        (void)trigger_window_options(*c);
    for (auto c = event.begin_stop_condition(); c != event.end_stop_condition(); ++c)
        (void)trigger_window_options(*c);
    return 0;
}
