// The common C callbacks of the analysis components (realtime_component_main.h).
#include "realtime_component_main.h"

#include <exception>
#include <new>

namespace corvantaquor::component::standard::realtime {

namespace {

// Gives null once postmain has cleared user_data; callers have to allow for that.
RealTimeWindowManager* manager_of(QUOR_COMPONENT comp) { return static_cast<RealTimeWindowManager*>(comp->user_data); }

// A check that threw: the message is logged, the interval call ends and main reports false.
bool proc(QUOR_COMPONENT comp, void* arg, quor_time_t, int, QUOR_STATUS) {
    // Returning true keeps the interval call going, also when there is no manager. The argument is
    // the failed flag of realtime_mainloop, set only when the check threw.
    try {
        RealTimeWindowManager* manager = manager_of(comp);
        if (manager != nullptr) manager->monitor_columns_change();
        return true;
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "column check failed: %s", e.what());
    } catch (...) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "column check failed");
    }
    *static_cast<bool*>(arg) = true;
    return false;
}

}  // namespace

bool realtime_constructor(QUOR_COMPONENT, const RealTimeComponentTexts& texts) {
    quor_log(QUOR_LOG_LEVEL_INFO, "%s constructor", texts.log_name);
    return true;
}

// Makes the component, lets a new manager prepare its windows from the parameter, and stores the
// manager in user_data only when that succeeded. No exception leaves this function; each failure
// becomes false.
bool realtime_premain(QUOR_COMPONENT comp, const char* parameter, QUOR_STATUS status,
                      const RealTimeComponentTexts& texts, RealTimeComponentFactory make) {
    try {
        std::unique_ptr<IRealTimeWindowComponent> component = make(comp, status);
        auto manager = std::make_unique<RealTimeWindowManager>(comp, status);
        // On false the manager goes here, and its destructor removes any window it set.
        if (!manager->prepare_window_settings(component, parameter)) return false;
        // From here the instance owns the manager through a raw pointer, until realtime_postmain
        // deletes it.
        comp->user_data = manager.release();
        return true;
    } catch (const std::bad_alloc& e) {
        // bad_alloc derives from std::exception, so its handler has to stand first. It alone adds
        // a status error here; the handlers below only log.
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s %s", texts.memory_error, e.what());
        QUOR_ERROR_INFO info{};
        info._error_type_index = NO_MEMORY;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = "parameter";
        quor_status_add_error(status, info);
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s premain: %s", texts.log_name, e.what());
    } catch (...) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s premain failed", texts.log_name);
    }
    return false;
}

bool realtime_mainloop(QUOR_COMPONENT comp, const RealTimeComponentTexts& texts) {
    bool failed = false;
    quor_log(QUOR_LOG_LEVEL_INFO, "%s mainloop begin.", texts.log_name);
    // proc gets the address of the local flag, which is read after the interval call has returned.
    quor_component_interval_call(comp, proc, &failed, 0, 1000000);
    quor_log(QUOR_LOG_LEVEL_INFO, "%s mainloop end.", texts.log_name);
    return !failed;
}

void realtime_postmain(QUOR_COMPONENT comp) {
    try {
        // Runs before the delete because it needs the manager, whose destructor removes the
        // windows. It has its own try block so that an error in these last computations does not
        // keep the manager from being released.
        if (RealTimeWindowManager* manager = manager_of(comp)) manager->compute_at_end();
    } catch (const std::exception& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "postmain: the columns of the run's end were not computed: %s", e.what());
    }
    try {
        delete manager_of(comp);
    } catch (...) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "postmain: window release failed");
    }
    // Cleared so that a later manager_of finds null and not a deleted manager.
    comp->user_data = nullptr;
}

void realtime_destructor(QUOR_COMPONENT, const RealTimeComponentTexts& texts) {
    quor_log(QUOR_LOG_LEVEL_INFO, "%s destructor", texts.log_name);
}

}  // namespace corvantaquor::component::standard::realtime
