// PlcUtil: the out-columns of the read registers, the connection-test result text, and the
// handlers that turn PlcException family members into status errors (table in plc_common.h).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "plc_common.h"

namespace corvantaquor::component::standard::commons::plc {

namespace {

// One status error under construction; parameters are borrowed until add() returns, and the
// zeroed entries after the last one are the END marker.
class ErrorBuilder {
public:
    explicit ErrorBuilder(int index) { info._error_type_index = index; }
    ErrorBuilder& text(const std::string& value) {
        QUOR_ERROR_PARAM& param = info._error_parameter[count_++];
        param.type = _QUOR_ERROR_PARAM_TYPE_STR;
        param.str = value.c_str();
        return *this;
    }
    ErrorBuilder& number(int64_t value) {
        QUOR_ERROR_PARAM& param = info._error_parameter[count_++];
        param.type = _QUOR_ERROR_PARAM_TYPE_I64;
        param.i64 = value;
        return *this;
    }
    void add(void* status) { quor_status_add_error(status, info); }

private:
    QUOR_ERROR_INFO info{};
    int count_ = 0;  // at most 4 of the 7 entries are ever used
};

// Appends text escaped for a JSON string while the output stays within room bytes; an escape is
// never cut, and neither is a UTF-8 sequence.
void append_json_escaped(std::string& out, const char* text, size_t room) {
    static const char HEX[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0';) {
        char piece[8];
        size_t length = 0;
        size_t consumed = 1;
        if (*p == '"' || *p == '\\') {
            piece[0] = '\\';
            piece[1] = static_cast<char>(*p);
            length = 2;
        } else if (*p < 0x20) {
            const char* named = *p == '\n' ? "\\n" : *p == '\r' ? "\\r" : *p == '\t' ? "\\t" : nullptr;
            if (named != nullptr) {
                memcpy(piece, named, 2);
                length = 2;
            } else {
                memcpy(piece, "\\u00", 4);
                piece[4] = HEX[*p >> 4];
                piece[5] = HEX[*p & 15];
                length = 6;
            }
        } else {
            // A lead byte and its continuation bytes move together.
            consumed = 1;
            while (consumed < 4 && (p[consumed] & 0xC0) == 0x80) ++consumed;
            memcpy(piece, p, consumed);
            length = consumed;
        }
        if (out.size() + length > room) return;
        out.append(piece, length);
        p += consumed;
    }
}

void add_register_error(const PlcRegisterErrorInfo& given, void* status) {
    // The register's name and its address are texts of the parameter (up to 255 bytes each):
    // cut as every value a status error repeats, so that both fit beside what is wrong.
    PlcRegisterErrorInfo info = given;
    info.reg_name = cfg_shown_text(given.reg_name);
    info.reg_address = cfg_shown_text(given.reg_address);
    switch (info.error_type) {
    case PLC_REGISTER_ERROR_PARSE_WRITE_VALUE:
        ErrorBuilder(PLC_STATUS_PARSE_WRITE_VALUE).text(info.reg_name).text(info.reg_address).add(status);
        return;
    case PLC_REGISTER_ERROR_PROTOCOL: {
        const int index = info.kind == PLC_REGISTER_KIND_GROUP   ? PLC_STATUS_PROTOCOL_GROUP
                          : info.kind == PLC_REGISTER_KIND_WRITE ? PLC_STATUS_PROTOCOL_WRITE
                                                                 : PLC_STATUS_PROTOCOL_READ;
        ErrorBuilder(index).text(info.reg_name).text(info.reg_address).text(info.error_code).add(status);
        return;
    }
    case PLC_REGISTER_ERROR_OTHER:
        ErrorBuilder(PLC_STATUS_REGISTER_OTHER).text(info.reg_name).text(info.reg_address).add(status);
        return;
    default: {
        const int index = info.error_type == PLC_REGISTER_ERROR_RANGE       ? PLC_STATUS_REGISTER_RANGE
                          : info.error_type == PLC_REGISTER_ERROR_DATA_TYPE ? PLC_STATUS_REGISTER_DATA_TYPE
                          : info.error_type == PLC_REGISTER_ERROR_SIZE      ? PLC_STATUS_REGISTER_SIZE
                                                                            : PLC_STATUS_REGISTER_DEVICE;
        const std::string kind = operation_kind_string(info.kind);
        ErrorBuilder(index).text(info.reg_name).text(info.reg_address).text(kind).add(status);
        return;
    }
    }
}

}  // namespace

void PlcUtil::create_quor_column(QUOR_COMPONENT comp, _plc_t* plc) {
    for (int32_t i = 0; i < plc->reg_count; ++i) {
        _reg_t& reg = plc->regs[i];
        if (reg.disabled) continue;
        // The framework hands back the existing column for a name it knows, whatever its type;
        // cfg_init refused two enabled registers of one name, so each name is new here.
        const QUOR_DATA_TYPE type = reg_column_type(reg);
        reg.outcolumn = quor_outport_create_column(comp, 1, reg.name, type, QUOR_COLUMN_OPTIONS{});
        if (reg.outcolumn == nullptr) throw PlcFrameworkException("Can not create column");
    }
}

int PlcUtil::create_test_connection_result(bool success, const char* message, char** out) {
    static constexpr size_t BUFFER_SIZE = 4096;
    const char* head = success ? "{\"success\": true, \"message\":\"" : "{\"success\": false, \"message\":\"";
    std::string text(head);
    // The message is cut before the closing characters, so the whole text stays valid JSON.
    append_json_escaped(text, message != nullptr ? message : "", BUFFER_SIZE - 1 - 2);
    text += "\"}";
    char* copy = strdup(text.c_str());
    if (copy == nullptr) return 0;
    *out = copy;
    return 2;
}

void PlcUtil::handle_error_info(const PlcRegisterErrorInfo& info, void* status) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[handle_error_infos]error type=%d", info.error_type);
    add_register_error(info, status);
}

void PlcUtil::handle_plc_register_exception(PlcRegisterException& e, void* status) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    handle_error_info(e.info, status);
}

void PlcUtil::handle_plc_group_register_exception(PlcGroupRegisterException& e, void* status) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    for (const PlcRegisterErrorInfo& info : e.infos) handle_error_info(info, status);
}

void PlcUtil::handle_plc_network_exception(PlcNetworkException& e, void* status) {
    const std::string operation = e.get_operation_string();
    // A peer that stays silent, refuses or drops fails again at every try (each time-out, each
    // reconnection): logged at once, then once a minute with a count, by the failure's kind.
    const std::string key =
        "network failure " + std::to_string(static_cast<int>(e.get_error_cause())) + " at " + operation;
    quor_log_repeated(key.c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    switch (e.get_error_cause()) {
    case PLC_ERROR_CAUSE_CONN_REFUSED:
        ErrorBuilder(PLC_STATUS_CONN_REFUSED).text(cfg_shown_text(e.get_host())).number(e.get_port()).text(operation).add(status);
        break;
    case PLC_ERROR_CAUSE_NETWORK_TIMEOUT:
        ErrorBuilder(PLC_STATUS_NETWORK_TIMEOUT)
            .text(cfg_shown_text(e.get_host()))
            .number(e.get_port())
            .number(e.get_timeout() & 0xFFFF)
            .text(operation)
            .add(status);
        break;
    case PLC_ERROR_CAUSE_NETWORK_ACCESS:
        ErrorBuilder(PLC_STATUS_NETWORK_ACCESS)
            .text(cfg_shown_text(e.get_host()))
            .number(e.get_port())
            .number(e.get_error_no())
            .text(operation)
            .add(status);
        break;
    default: ErrorBuilder(PLC_STATUS_INTERNAL).add(status); break;
    }
}

void PlcUtil::handle_plc_fw_exception(PlcFrameworkException& e, void* status) {
    // A refused insert fails again at every cycle: logged at once, then once a minute with a count.
    quor_log_repeated(e.get_message().c_str(), QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    const QUOR_API_ERROR& api = e.get_api_error();
    ErrorBuilder(PLC_STATUS_FRAMEWORK).number(api.code).number(api.system_errno).number(api.db_errno).add(status);
}

void PlcUtil::handle_plc_exception(PlcException& e, void* status) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
    ErrorBuilder(e.get_error_cause() == PLC_ERROR_CAUSE_NO_MEMORY ? PLC_STATUS_NO_MEMORY : PLC_STATUS_INTERNAL)
        .add(status);
}

}  // namespace corvantaquor::component::standard::commons::plc
