// The PlcException family and the texts of causes, operations and register error types.
#include "plc_common.h"

#include <string.h>

#include <utility>

namespace corvantaquor::component::standard::commons::plc {

// Describes PLC failures as exceptions that carry a cause, and turns causes, operations and
// register error types into fixed words. PlcException adds the cause and an error number to
// std::runtime_error; its subclasses set or pass on the cause and add details such as host and
// port or the registers concerned. Callers can thus catch the base type and branch on the cause,
// or catch a subclass for its details. An unlisted value gives an empty text, except for a cause,
// which gives "internal".
std::string PlcRegisterErrorInfo::get_error_type() const {
    switch (error_type) {
    case PLC_REGISTER_ERROR_DEVICE: return "device";
    case PLC_REGISTER_ERROR_RANGE: return "range";
    case PLC_REGISTER_ERROR_DATA_TYPE: return "data_type";
    case PLC_REGISTER_ERROR_SIZE: return "size";
    case PLC_REGISTER_ERROR_PROTOCOL: return "protocol";
    case PLC_REGISTER_ERROR_PARSE_WRITE_VALUE: return "parse_write_value";
    default: return "";
    }
}

std::string operation_kind_string(int32_t kind) {
    switch (kind) {
    case PLC_REGISTER_KIND_READ: return "read";
    case PLC_REGISTER_KIND_GROUP: return "group";
    case PLC_REGISTER_KIND_WRITE: return "write";
    default: return "";
    }
}

PlcException::PlcException(const std::string& what, PLC_ERROR_CAUSE cause, int error_no)
    : std::runtime_error(what), cause(cause), error_no(error_no) {}

PlcException::~PlcException() = default;

const std::string& PlcException::get_message() const {
    // The text is put together on the first call and kept, so the returned reference stays valid
    // as long as the exception does.
    if (message.empty()) {
        message = what();
        // An error number of 0 means none was recorded and adds nothing. On Linux, 111 turns "Can
        // not send" into "Can not send [errno:111 msg:Connection refused]".
        if (error_no > 0) {
            char text[256];
            // The GNU strerror_r returns the text, which may or may not be in the buffer.
            const char* reason = strerror_r(error_no, text, sizeof text);
            message += " [errno:" + std::to_string(error_no) + " msg:" + reason + "]";
        }
    }
    return message;
}

std::string PlcException::get_error_cause_string() const {
    switch (cause) {
    case PLC_ERROR_CAUSE_NO_MEMORY: return "no_memory";
    case PLC_ERROR_CAUSE_CONN_REFUSED: return "conn_refused";
    case PLC_ERROR_CAUSE_NETWORK_ACCESS: return "network_access";
    case PLC_ERROR_CAUSE_NETWORK_TIMEOUT: return "network_timeout";
    case PLC_ERROR_CAUSE_REGISTER: return "register";
    case PLC_ERROR_CAUSE_INTERRUPT: return "interrupt";
    // PLC_ERROR_CAUSE_FRAMEWORK has no case of its own, so a PlcFrameworkException also reports
    // "internal".
    default: return "internal";
    }
}

// Fetches the API error at the moment of construction; code that already holds the error passes it
// to the other constructor.
PlcFrameworkException::PlcFrameworkException(const std::string& what)
    : PlcFrameworkException(what, quor_get_api_error()) {}

PlcFrameworkException::PlcFrameworkException(const std::string& what, const QUOR_API_ERROR& api_error)
    : PlcException(what, PLC_ERROR_CAUSE_FRAMEWORK), api_error(api_error) {}

PlcFrameworkException::~PlcFrameworkException() = default;

// Carries no text, so handlers have to recognise a stop request by its type or cause.
PlcInterruptException::PlcInterruptException() : PlcException("", PLC_ERROR_CAUSE_INTERRUPT) {}

PlcInterruptException::~PlcInterruptException() = default;

PlcNetworkException::PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, const std::string& host,
                                         uint16_t port, OPERATION operation)
    : PlcException(what, cause), host(host), port(port), timeout(0), operation(operation) {}

PlcNetworkException::PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, int error_no,
                                         const std::string& host, uint16_t port, OPERATION operation)
    : PlcException(what, cause, error_no), host(host), port(port), timeout(0), operation(operation) {}

// The one constructor that records a time limit, in milliseconds; the other two leave timeout at
// 0.
PlcNetworkException::PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, const std::string& host,
                                         uint16_t port, uint32_t timeout, OPERATION operation)
    : PlcException(what, cause), host(host), port(port), timeout(timeout), operation(operation) {}

PlcNetworkException::~PlcNetworkException() = default;

std::string PlcNetworkException::get_operation_string() const {
    switch (operation) {
    case CONNECT: return "connect";
    case SEND: return "send";
    case RECEIVE: return "recieve";  // the text the components' error tables were written for
    case CLOSE: return "close";
    default: return "";
    }
}

PlcRegisterException::PlcRegisterException(const std::string& what, PlcRegisterErrorInfo info)
    : PlcException(what, PLC_ERROR_CAUSE_REGISTER), info(std::move(info)) {}

PlcRegisterException::~PlcRegisterException() = default;

// Shares its cause with PlcRegisterException, so the exception type, not the cause, tells whether
// there is one info or a list.
PlcGroupRegisterException::PlcGroupRegisterException(const std::string& what,
                                                     const std::vector<PlcRegisterErrorInfo>& infos)
    : PlcException(what, PLC_ERROR_CAUSE_REGISTER), infos(infos) {}

PlcGroupRegisterException::~PlcGroupRegisterException() = default;

}  // namespace corvantaquor::component::standard::commons::plc
