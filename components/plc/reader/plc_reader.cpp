// "PLC reader": a small reading component over libquorcomp-commons-plc, standing in for the PLC
// reading components that use the library. premain checks the parameter against the type's
// table (plc_params.cpp), reads it (cfg_init, read mode), makes the client, sets up every
// register's request once as the polling thread will (and frees it again) and creates the
// out-columns: whatever of that fails, fails the start. main starts the polling thread with the
// client, waits while the instance runs and stops it; postmain ends the thread before the
// configuration is freed.
//
// Status errors: rows 0, 2 and 4 to 17 are the library's (plc_common.h); 1 and 3 are ours:
//   1  PARAMETER_ERROR   a key the table or cfg_init refused: the register's name ("" for a key
//                        of the PLC itself), the key and the value as given
//   3  INVALID_PLC_TYPE  no client for the machine id (machine_id)
//
// When the polling thread ends by itself while the instance runs (a failure that ends it), main
// ends too and the instance goes to Error with the thread's first status error: an instance
// never stays Running while nothing is read.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "cfg.h"
#include "echo_text.h"
#include "plc_client.h"
#include "plc_common.h"
#include "plc_component_start.h"
#include "plc_thread.h"
#include "quorcomp_param_tables.h"

namespace plc = corvantaquor::component::standard::commons::plc;

namespace {

enum : int { ERROR_PARAMETER = 1, ERROR_INVALID_PLC_TYPE = 3 };

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {nullptr}},
    {"PARAMETER_ERROR", nullptr, {"name", "key", "value", nullptr}},
    {"FRAMEWORK_ERROR", nullptr, {"code", "sys_errno", "db_errno", nullptr}},
    {"INVALID_PLC_TYPE", nullptr, {"machine_id", nullptr}},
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
    {nullptr, nullptr, {nullptr}},
};

struct Reader {
    plc::_plc_t config{};
    std::unique_ptr<plc::PlcClient> client;  // made by premain, taken over by the thread in main
    std::unique_ptr<plc::PlcThread> thread;
};

void add_error(QUOR_STATUS status, int index) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    quor_status_add_error(status, info);
}

bool fail(QUOR_COMPONENT component, QUOR_STATUS status) {
    quor_component_register_status(component, status);
    return false;
}

bool create_columns(QUOR_COMPONENT component, Reader& reader, QUOR_STATUS status) {
    try {
        plc::PlcUtil::create_quor_column(component, &reader.config);
        return true;
    } catch (plc::PlcFrameworkException& e) {
        // The columns are made in array order: the first enabled register without one failed.
        for (int32_t i = 0; i < reader.config.reg_count; ++i) {
            const plc::_reg_t& reg = reader.config.regs[i];
            if (reg.disabled || reg.outcolumn != nullptr) continue;
            quor_log(QUOR_LOG_LEVEL_ERROR,
                     "registers[%d].name: no column could be made for it (%zu bytes; with the instance id and the "
                     "type a column's name holds at most 255): %s",
                     reg.index - 1, strlen(reg.name), plc::cfg_shown_text(reg.name).c_str());
            break;
        }
        plc::PlcUtil::handle_plc_fw_exception(e, status);
    } catch (plc::PlcException& e) {
        plc::PlcUtil::handle_plc_exception(e, status);
    }
    return false;
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(text).c_str());
    auto* reader = new (std::nothrow) Reader();
    if (reader == nullptr) {
        add_error(status, plc::PLC_STATUS_NO_MEMORY);
        return fail(component, status);
    }
    plc::cfg_refusal why;
    if (!plc::parameter_accepted(text, quorcomp::params::tables::plc_reader(), "name", &why) ||
        plc::cfg_init_reason(text, &reader->config, plc::PLC_MODE_READ, &why) != 0) {
        delete reader;
        plc::add_parameter_error(status, ERROR_PARAMETER, why);
        return fail(component, status);
    }
    reader->config.pctx.component = component;
    reader->config.pctx.status = status;
    if (!plc::make_client(&reader->config, &reader->client, status, ERROR_INVALID_PLC_TYPE) ||
        !plc::PlcThread::try_set_up(*reader->client, &reader->config) || !create_columns(component, *reader, status)) {
        reader->client.reset();
        plc::cfg_term(&reader->config);
        delete reader;
        return fail(component, status);
    }
    component->user_data = reader;
    return true;
}

bool main_loop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_status_clear(status);
    auto* reader = static_cast<Reader*>(component->user_data);
    reader->config.pctx.component = component;
    reader->config.pctx.status = status;
    try {
        reader->thread = std::make_unique<plc::PlcThread>();
        reader->thread->start(&reader->config, std::move(reader->client));
    } catch (plc::PlcException& e) {
        plc::PlcUtil::handle_plc_exception(e, status);
        return fail(component, status);
    }
    while (quor_component_runnable(component) && !reader->thread->finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Asked before the stop, which clears it: a worker that ended while the instance still runs
    // ended by itself, and its status (in `status`) holds why.
    const bool ended_by_itself = reader->thread->finished() && quor_component_runnable(component);
    reader->thread->stop();
    return !ended_by_itself;
}

void postmain(QUOR_COMPONENT component, const char*) {
    auto* reader = static_cast<Reader*>(component->user_data);
    if (reader == nullptr) return;
    // The thread and the client it owns use the configuration until they are gone.
    reader->thread.reset();
    reader->client.reset();
    plc::cfg_term(&reader->config);
    delete reader;
    component->user_data = nullptr;
}

const QUOR_COMPONENT_DEFINITION INFO = {
    "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71",
    "PLC reader",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    0,
    1,
    ERROR_TYPES,
    {nullptr, premain, main_loop, postmain, nullptr, nullptr},
    nullptr,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &INFO;
}
