// "PLC writer": a small writing component over libquorcomp-commons-plc and
// libquorcomp-action-commons-plc, standing in for the PLC writing components that use them. One
// in-port, no out-port. premain checks the parameter against the type's table (plc_params.cpp),
// reads it (cfg_init, write mode), checks that every enabled register can be triggered (trigger
// names, patterns that compile, write_component for "component"), makes the client, sets up
// every write register's request once as the write thread will (and frees it again) and parses
// every enabled "fix" register's value as its write will: whatever of that fails, fails the
// start. main starts the write thread with the client, waits while the
// instance runs and stops it; postmain ends the thread before the configuration is freed.
// When the write thread ends by itself while the instance runs (a failure that ends the loop),
// main ends too and the instance goes to Error with the thread's status, as the reader's does:
// an instance never stays Running while nothing is written.
//
// It is linked against the PLC library first, so that the names the write action library leaves
// undefined are found in this plug-in's own dependencies when the framework opens it.
//
// Status errors: rows 0, 2 and 4 to 17 are the PLC library's (plc_common.h), 3, 19, 20 and 21
// the write loop's (invalid trigger pattern; values outside their register's range: the
// register's address text, the last refused value and the count in the run; a "component"
// register's column missing from the in-port: the address text, the column's names and the
// triggers since it went missing; the other triggers that wrote nothing in the run, by reason:
// "the write failed", "the instance stopped"); 1 and 18 are ours:
//   1  PARAMETER_ERROR   a key the table or cfg_init refused: the write register's address text
//                        ("" for a key of the PLC itself), the key and the value as given
//   18 INVALID_PLC_TYPE  no client for the machine id (machine_id)
#include <chrono>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "cfg.h"
#include "component_utils.h"
#include "echo_text.h"
#include "plc_client.h"
#include "plc_common.h"
#include "plc_component_start.h"
#include "plc_write_action_thread.h"
#include "quorcomp_param_tables.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace action = corvantaquor::component::standard::action::commons::plc;

namespace {

enum : int { ERROR_PARAMETER = 1, ERROR_INVALID_PLC_TYPE = 18 };

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {nullptr}},
    {"PARAMETER_ERROR", nullptr, {"name", "key", "value", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"code", "sys_errno", "db_errno", nullptr}},
    {"INVALID_PATTERN", nullptr, {"pattern", nullptr}},
    {"READ_DELAYED", nullptr, {"delay_msec", nullptr}},
    {"CONNECTION_REFUSED", nullptr, {"host", "port", "operation", nullptr}},
    {"NETWORK_TIMEOUT", nullptr, {"host", "port", "timeout_msec", "operation", nullptr}},
    {"NETWORK_ERROR", nullptr, {"host", "port", "errno", "operation", nullptr}},
    {"REGISTER_DEVICE_ERROR", nullptr, {"name", "address", "operation", nullptr}},
    {"REGISTER_RANGE_ERROR", nullptr, {"name", "address", "operation", nullptr}},
    {"REGISTER_DATA_TYPE_ERROR", nullptr, {"name", "address", "operation", nullptr}},
    {"REGISTER_SIZE_ERROR", nullptr, {"name", "address", "operation", nullptr}},
    {"PROTOCOL_READ_ERROR", nullptr, {"name", "address", "code", nullptr}},
    {"PROTOCOL_WRITE_ERROR", nullptr, {"name", "address", "code", nullptr}},
    {"PROTOCOL_GROUP_ERROR", nullptr, {"name", "address", "code", nullptr}},
    {"WRITE_VALUE_ERROR", nullptr, {"name", "address", nullptr}},
    {"REGISTER_ERROR", nullptr, {"name", "address", nullptr}},
    {"INTERNAL_ERROR", nullptr, {nullptr}},
    {"INVALID_PLC_TYPE", nullptr, {"machine_id", nullptr}},
    {"VALUE_OUT_OF_RANGE", nullptr, {"name", "value", "count", nullptr}},
    {"WRITE_COLUMN_MISSING", nullptr, {"name", "component", "data", "count", nullptr}},
    {"NOT_WRITTEN", nullptr, {"reason", "count", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

struct Writer {
    plc::_plc_t config{};
    std::unique_ptr<plc::PlcClient> client;  // made by premain, taken over by the thread in main
    std::unique_ptr<action::PlcWriteActionThread> thread;
};

bool fail(QUOR_COMPONENT component, QUOR_STATUS status) {
    quor_component_register_status(component, status);
    return false;
}

void add_error(QUOR_STATUS status, int index) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    quor_status_add_error(status, info);
}

// The value of every enabled "fix" register of the set-up registers, parsed and converted as
// its write would be: a text its register does not take is a PARAMETER_ERROR on "fix_value";
// a register that takes no fixed value at all is that register's error.
bool fix_values_taken(const plc::_plc_t& config, QUOR_STATUS status) {
    for (int32_t i = 0; i < config.wreg_count; ++i) {
        const plc::wreg_t& wreg = config.wregs[i];
        if (wreg.disabled || wreg.write_type != plc::WRITE_TYPE_FIX) continue;
        const auto refuseValue = [&](const std::exception& e) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "registers[%d].fix_value: %s", i, e.what());
            plc::add_parameter_error(status, ERROR_PARAMETER, plc::cfg_refusal{wreg.address_text, "fix_value", wreg.fix_value});
            return false;
        };
        try {
            action::PlcWriteActionThread::check_fix_value(&wreg);
        } catch (plc::PlcRegisterException& e) {
            if (e.info.error_type != plc::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE &&
                e.info.error_type != plc::PLC_REGISTER_ERROR_SIZE) {
                plc::PlcUtil::handle_plc_register_exception(e, status);
                return false;
            }
            return refuseValue(e);
        } catch (const action::WriteRangeRefusal& e) {
            return refuseValue(e);
        } catch (plc::PlcException& e) {
            plc::PlcUtil::handle_plc_exception(e, status);
            return false;
        }
    }
    return true;
}

bool refuse_key(QUOR_STATUS status, int32_t i, const plc::wreg_t& wreg, const char* key, const char* value,
                const std::string& why) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "registers[%d].%s: %s, not \"%s\"", i, key, why.c_str(),
             plc::cfg_shown_text(value).c_str());
    plc::add_parameter_error(status, ERROR_PARAMETER,
                             plc::cfg_refusal{plc::cfg_shown_text(wreg.address_text), key, plc::cfg_shown_text(value)});
    return false;
}

// Whether every enabled register can ever be written: a register with an empty trigger name is
// matched by no arriving value (no source instance and no data name is empty; as a pattern, ""
// matches only ""), a "component" register without write_component or write_data finds no value
// (it would log a WARNING at every trigger), and a trigger pattern that does not compile
// matches nothing while the instance runs on. Each is refused at start, naming its key.
bool triggers_taken(const plc::_plc_t& config, QUOR_STATUS status) {
    using corvantaquor::component::standard::commons::util::ComponentUtils;
    for (int32_t i = 0; i < config.wreg_count; ++i) {
        const plc::wreg_t& wreg = config.wregs[i];
        if (wreg.disabled) continue;
        if (wreg.trigger_component[0] == '\0')
            return refuse_key(status, i, wreg, plc::KEY_WREG_TRIGGER_COMPONENT, "",
                              "required: an empty source instance name triggers no write");
        if (wreg.trigger_data[0] == '\0')
            return refuse_key(status, i, wreg, plc::KEY_WREG_TRIGGER_DATA, "",
                              "required: an empty data name triggers no write");
        if (wreg.write_type == plc::WRITE_TYPE_COMPONENT && wreg.write_component[0] == '\0')
            return refuse_key(status, i, wreg, plc::KEY_WREG_WRITE_COMPONENT, "",
                              "required for write_type \"component\": the instance whose value is written");
        if (wreg.write_type == plc::WRITE_TYPE_COMPONENT && wreg.write_data[0] == '\0')
            return refuse_key(status, i, wreg, plc::KEY_WREG_WRITE_DATA, "",
                              "required for write_type \"component\": the data name of the value written");
        if (config.setting_option != plc::SETTING_OPTION_REGEXP) continue;
        const std::pair<const char*, const char*> patterns[] = {
            {plc::KEY_WREG_TRIGGER_COMPONENT, wreg.trigger_component}, {plc::KEY_WREG_TRIGGER_DATA, wreg.trigger_data}};
        for (const auto& [key, pattern] : patterns) {
            try {
                ComponentUtils::check_pattern(pattern);
            } catch (const std::regex_error& e) {
                return refuse_key(status, i, wreg, key, pattern,
                                  std::string("not a regular expression (") + e.what() + ")");
            }
        }
    }
    return true;
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(text).c_str());
    auto* writer = new (std::nothrow) Writer();
    if (writer == nullptr) {
        add_error(status, plc::PLC_STATUS_NO_MEMORY);
        return fail(component, status);
    }
    plc::cfg_refusal why;
    if (!plc::parameter_accepted(text, quorcomp::params::tables::plc_writer(), "address", &why) ||
        plc::cfg_init_reason(text, &writer->config, plc::PLC_MODE_WRITE, &why) != 0) {
        delete writer;
        plc::add_parameter_error(status, ERROR_PARAMETER, why);
        return fail(component, status);
    }
    writer->config.pctx.component = component;
    writer->config.pctx.status = status;
    if (!plc::make_client(&writer->config, &writer->client, status, ERROR_INVALID_PLC_TYPE) ||
        !triggers_taken(writer->config, status) ||
        !action::PlcWriteActionThread::try_set_up(*writer->client, &writer->config) ||
        !fix_values_taken(writer->config, status)) {
        writer->client.reset();
        plc::cfg_term(&writer->config);
        delete writer;
        return fail(component, status);
    }
    component->user_data = writer;
    return true;
}

bool main_loop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_status_clear(status);
    auto* writer = static_cast<Writer*>(component->user_data);
    writer->config.pctx.component = component;
    writer->config.pctx.status = status;
    try {
        writer->thread = std::make_unique<action::PlcWriteActionThread>();
        writer->thread->start(&writer->config, std::move(writer->client));
    } catch (plc::PlcException& e) {
        plc::PlcUtil::handle_plc_exception(e, status);
        return fail(component, status);
    }
    while (quor_component_runnable(component) && !writer->thread->finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked before the stop: a worker that ended while the instance still runs ended by a
    // failure, and its status (in `status`) holds which.
    const bool ended_by_itself = writer->thread->finished() && quor_component_runnable(component);
    writer->thread->stop();
    return !ended_by_itself;
}

void postmain(QUOR_COMPONENT component, const char*) {
    auto* writer = static_cast<Writer*>(component->user_data);
    if (writer == nullptr) return;
    // The thread and the client it owns use the configuration until they are gone.
    writer->thread.reset();
    writer->client.reset();
    plc::cfg_term(&writer->config);
    delete writer;
    component->user_data = nullptr;
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "3f9d2a61-7c4e-4b58-a0d2-6e1b8c5f4a93",
    "PLC writer",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    1,
    0,
    ERROR_TYPES,
    {nullptr, premain, main_loop, postmain, nullptr, nullptr},
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
