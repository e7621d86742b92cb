// "PLC writer": a small writing component over libquorcomp-commons-plc and
// libquorcomp-action-commons-plc, standing in for the PLC writing components that use them. One
// in-port, no out-port. premain reads the parameter (cfg_init, write mode); main makes the
// client, starts the write thread, waits while the instance runs and stops it; postmain ends the
// thread before the configuration is freed.
//
// It is linked against the PLC library first, so that the names the write action library leaves
// undefined are found in this plug-in's own dependencies when the framework opens it.
//
// Status errors: rows 0, 2 and 4 to 17 are the PLC library's (plc_common.h), 3 the write loop's
// invalid trigger pattern; 1 is ours:
//   1  PARAMETER_ERROR   cfg_init refused the parameter, or no client for the machine id (logged)
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "cfg.h"
#include "plc_client.h"
#include "plc_common.h"
#include "plc_write_action_thread.h"

namespace plc = corvantaquor::component::standard::commons::plc;
namespace action = corvantaquor::component::standard::action::commons::plc;

namespace {

enum : int { ERROR_PARAMETER = 1 };

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"NO_MEMORY", nullptr, {nullptr}},
    {"PARAMETER_ERROR", nullptr, {nullptr}},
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
    {nullptr, nullptr, {nullptr}},
};

struct Writer {
    plc::_plc_t config{};
    std::unique_ptr<action::PlcWriteActionThread> thread;
};

bool fail(QUOR_COMPONENT component, QUOR_STATUS status, int index) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    quor_status_add_error(status, info);
    quor_component_register_status(component, status);
    return false;
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    const char* text = parameter != nullptr ? parameter : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", text);
    auto* writer = new (std::nothrow) Writer();
    if (writer == nullptr) return fail(component, status, plc::PLC_STATUS_NO_MEMORY);
    if (plc::cfg_init(text, &writer->config, plc::PLC_MODE_WRITE) != 0) {
        delete writer;
        return fail(component, status, ERROR_PARAMETER);
    }
    component->user_data = writer;
    return true;
}

bool main_loop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_status_clear(status);
    auto* writer = static_cast<Writer*>(component->user_data);
    std::unique_ptr<plc::PlcClient> client;
    try {
        client = plc::PlcClient::create_client(&writer->config);
    } catch (const std::runtime_error& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s (machine_id:%d)", e.what(), writer->config.machine_id);
        return fail(component, status, ERROR_PARAMETER);
    }
    writer->config.pctx.component = component;
    writer->config.pctx.status = status;
    try {
        writer->thread = std::make_unique<action::PlcWriteActionThread>();
        writer->thread->start(&writer->config, std::move(client));
    } catch (plc::PlcException& e) {
        plc::PlcUtil::handle_plc_exception(e, status);
        quor_component_register_status(component, status);
        return false;
    }
    while (quor_component_runnable(component)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writer->thread->stop();
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    auto* writer = static_cast<Writer*>(component->user_data);
    if (writer == nullptr) return;
    // The thread and the client it owns use the configuration until they are gone.
    writer->thread.reset();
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
