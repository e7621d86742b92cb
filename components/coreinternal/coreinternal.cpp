// The built-in component type that every core starts once as the instance "coreinternal". It
// has only the framework's status port. While it runs it keeps the core's database: see
// maintenance_plan.h for what the five fields of its parameter mean and maintenance.h for the
// loop.
//
// It reaches the database through the core's running context, which is published before the
// instance starts and withdrawn only after it stopped; the database is held only while main
// runs. premain refuses any parameter but five unsigned decimal fields, so a core started with a
// broken parameter fails its start-up instead of running without upkeep.
//
// No exception leaves a callback: this is a plug-in behind the C interface.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "application.h"
#include "database_corvanta.h"
#include "logging.h"
#include "maintenance.h"
#include "quor_exception.h"
#include "quorframework.h"

namespace {

using quor::core::coreinternal::Maintenance;
using quor::core::coreinternal::MaintenancePlan;
using quor::core::coreinternal::StopSignal;

struct CoreInternalState {
    StopSignal stop;
    MaintenancePlan plan;  // written by premain, read by main on the same worker
};

CoreInternalState* stateOf(QUOR_COMPONENT c) { return static_cast<CoreInternalState*>(c->user_data); }

// The parameters of the failure errors: error code, system error, engine error, message.
#define FAILURE_PARAMETERS {"code", "sys_errno", "db_errno", "message", nullptr}

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"OLD_DATA_DELETION_FAILED", nullptr, FAILURE_PARAMETERS},
    {"EXPIRED_FILE_DELETION_FAILED", nullptr, FAILURE_PARAMETERS},
    {"SYNCHRONISATION_FAILED", nullptr, FAILURE_PARAMETERS},
    {"DATA_LOSS_REPORT_FAILED", nullptr, FAILURE_PARAMETERS},
    {"WINDOW_TIMER_FAILED", nullptr, FAILURE_PARAMETERS},
    {"EXPIRED_FILE_NOT_REMOVED", nullptr, {"path", nullptr}},
    {"MAINTENANCE_NOT_STARTED", nullptr, FAILURE_PARAMETERS},
    {nullptr, nullptr, {nullptr}},
};
constexpr int NOT_STARTED_ERROR = 6;

bool onConstructor(QUOR_COMPONENT c, QUOR_STATUS) {
    try {
        c->user_data = new CoreInternalState();
        return true;
    } catch (...) {
        return false;
    }
}

void onDestructor(QUOR_COMPONENT c) {
    delete stateOf(c);
    c->user_data = nullptr;
}

bool onPremain(QUOR_COMPONENT c, const char* parameter, QUOR_STATUS) {
    CoreInternalState* state = stateOf(c);
    state->stop.reset();
    std::optional<MaintenancePlan> plan = quor::core::coreinternal::parseMaintenancePlan(parameter);
    if (!plan) return false;
    state->plan = *plan;
    return true;
}

bool onMain(QUOR_COMPONENT c, const char*, QUOR_STATUS s) {
    CoreInternalState* state = stateOf(c);
#ifdef COREINTERNAL_IGNORE_STOP
    // The core's tests build this variant to see a shutdown outlive an instance that never
    // ends, with nothing written by anyone but the shutdown itself.
    (void)state;
    (void)s;
    StopSignal never;
    for (;;) never.waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
#else
    StopSignal& stop = state->stop;
    try {
        std::shared_ptr<quor::core::Application>& application = quor::core::Application::getInstance();
        if (!application) throw quor::core::QuorException(quor::core::ErrorId::CORE_UNKNOWN);
        Maintenance maintenance(c, application->getCorvanta(), state->plan);
        maintenance.run(stop);
        return true;
    } catch (...) {
        std::string message = "unknown exception";
        uint64_t code = 0;
        int64_t sysErrno = 0;
        int64_t dbErrno = 0;
        try {
            throw;
        } catch (const quor::core::QuorException& e) {
            message = e.what();
            code = e.getCode();
            sysErrno = e.getSysErrno();
            dbErrno = e.getDbErrno();
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        QUOR_ERROR_INFO info{};
        info._error_type_index = NOT_STARTED_ERROR;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[0].u64 = code;
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[1].i64 = sysErrno;
        info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[2].i64 = dbErrno;
        info._error_parameter[3].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[3].str = message.c_str();
        quor_status_add_error(s, info);
        quor_log_component(c, QUOR_LOG_LEVEL_ERROR, "database maintenance could not run: %s", message.c_str());
        return false;
    }
#endif
}

void onStop(QUOR_COMPONENT c) { stateOf(c)->stop.ask(); }

const QUOR_COMPONENT_DEFINITION DEFINITION = {
    "696a0176-c8ae-43a7-a015-8f424296d8b5",
    "coreinternal",
    "coreinternal",
    QUOR_COMPONENT_PARAMETER_CSV,
    0,
    0,
    ERROR_TYPES,
    {onConstructor, onPremain, onMain, nullptr, onDestructor, onStop},
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const QUOR_COMPONENT_DEFINITION* __quor_component_info_v1 = &DEFINITION;
}
