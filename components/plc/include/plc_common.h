// Failures of the PLC library and how they reach the component's status record.
//
// Every failure travels as an exception of the PlcException family; the threads catch them and
// hand them to PlcUtil, which logs the message and adds one status error per failure as an
// index into the PLC component's error-type table (the table itself belongs to the component):
//
//   index  added for                                        parameters
//   0      PlcException with cause no_memory                none
//   2      PlcFrameworkException                            code, system errno, db errno (I64)
//   4      polling thread: reads skipped (delayed)          delay ms (I64)
//   5      network, cause conn_refused                      host, port, operation
//   6      network, cause network_timeout                   host, port, time-out ms (low 16 bits), operation
//   7      network, cause network_access                    host, port, errno, operation
//   8      register error type device (and unknown types)   name, address, operation kind
//   9..11  register error type range, data_type, size        name, address, operation kind
//   12     register error type protocol in a read           name, address, error code
//   13     register error type protocol in a write          name, address, error code
//   14     register error type protocol in a group read     name, address, error code
//   15     register error type parse_write_value            name, address
//   16     register error type 7                            name, address
//   17     any other cause                                  none
// Indexes 1 and 3 are the components' own.
//
// The exception classes keep default visibility: the write action library catches them by type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cfg.h"
#include "quorframework.h"

namespace corvantaquor::component::standard::commons::plc {

enum PLC_ERROR_CAUSE : int32_t {
    PLC_ERROR_CAUSE_INTERNAL = 0,  // bad argument, select failure, unsupported operation
    PLC_ERROR_CAUSE_NO_MEMORY = 1,  // also a resource that could not be created
    PLC_ERROR_CAUSE_FRAMEWORK = 2,
    PLC_ERROR_CAUSE_CONN_REFUSED = 3,  // refused or lost
    PLC_ERROR_CAUSE_NETWORK_ACCESS = 4,
    PLC_ERROR_CAUSE_NETWORK_TIMEOUT = 5,
    PLC_ERROR_CAUSE_REGISTER = 6,
    PLC_ERROR_CAUSE_INTERRUPT = 7,  // the stop event was set
};

// Status error indexes (the table above).
enum PLC_STATUS_ERROR : int {
    PLC_STATUS_NO_MEMORY = 0,
    PLC_STATUS_FRAMEWORK = 2,
    PLC_STATUS_READ_DELAYED = 4,
    PLC_STATUS_CONN_REFUSED = 5,
    PLC_STATUS_NETWORK_TIMEOUT = 6,
    PLC_STATUS_NETWORK_ACCESS = 7,
    PLC_STATUS_REGISTER_DEVICE = 8,
    PLC_STATUS_REGISTER_RANGE = 9,
    PLC_STATUS_REGISTER_DATA_TYPE = 10,
    PLC_STATUS_REGISTER_SIZE = 11,
    PLC_STATUS_PROTOCOL_READ = 12,
    PLC_STATUS_PROTOCOL_WRITE = 13,
    PLC_STATUS_PROTOCOL_GROUP = 14,
    PLC_STATUS_PARSE_WRITE_VALUE = 15,
    PLC_STATUS_REGISTER_OTHER = 16,
    PLC_STATUS_INTERNAL = 17,
};

// A start lists what its parameter holds one line per item (registers, their requests, in-port
// columns): the first START_LIST_AT_INFO items at INFO, the others at DEBUG, so that a start of
// ten thousand registers writes kilobytes at the default level, not megabytes. position counts
// from 0.
inline constexpr int64_t START_LIST_AT_INFO = 16;
inline int start_list_level(int64_t position) {
    return position < START_LIST_AT_INFO ? QUOR_LOG_LEVEL_INFO : QUOR_LOG_LEVEL_DEBUG;
}

// Register error types and operation kinds of a PlcRegisterErrorInfo.
enum : int32_t {
    PLC_REGISTER_ERROR_DEVICE = 1,
    PLC_REGISTER_ERROR_RANGE = 2,
    PLC_REGISTER_ERROR_DATA_TYPE = 3,
    PLC_REGISTER_ERROR_SIZE = 4,
    PLC_REGISTER_ERROR_PROTOCOL = 5,
    PLC_REGISTER_ERROR_PARSE_WRITE_VALUE = 6,
    PLC_REGISTER_ERROR_OTHER = 7,
};
enum : int32_t { PLC_REGISTER_KIND_READ = 0, PLC_REGISTER_KIND_GROUP = 1, PLC_REGISTER_KIND_WRITE = 2 };

// The check of a PLC reply that failed, shared by the protocol clients.
inline constexpr const char* PLC_REGISTER_ERROR_CODE_RES_SIZE = "PLC-COMP001";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_FREMETYPE = "PLC-COMP002";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_CNT_LIMIT = "PLC-COMP003";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_SLAVE_ID = "PLC-COMP004";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_INVALID_CRC = "PLC-COMP005";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_TRANCACT_ID = "PLC-COMP006";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_PROTOCOL_ID = "PLC-COMP007";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_FUNC_CODE = "PLC-COMP008";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_ADDR_CNT = "PLC-COMP009";
inline constexpr const char* PLC_REGISTER_ERROR_CODE_INVALID_RES = "PLC-COMP010";

struct PLC_API PlcRegisterErrorInfo {
    int32_t error_type;
    int32_t kind;
    std::string reg_name;
    std::string reg_address;
    std::string error_code;  // a PLC_REGISTER_ERROR_CODE_* text or empty

    // "device", "range", "data_type", "size", "protocol", "parse_write_value"; "" otherwise.
    std::string get_error_type() const;
};

class PLC_API PlcException : public std::runtime_error {
public:
    PlcException(const std::string& what, PLC_ERROR_CAUSE cause, int error_no = 0);
    ~PlcException() override;

    PLC_ERROR_CAUSE get_error_cause() const { return cause; }
    int get_error_no() const { return error_no; }
    // what(), then " [errno:<n> msg:<strerror>]" when error_no is above 0; built once.
    const std::string& get_message() const;
    // "internal", "no_memory", "conn_refused", "network_access", "network_timeout", "register",
    // "interrupt"; "internal" for the framework cause and any unknown one.
    std::string get_error_cause_string() const;

private:
    PLC_ERROR_CAUSE cause;
    int32_t error_no;
    mutable std::string message;  // cache of get_message
};

class PLC_API PlcFrameworkException : public PlcException {
public:
    // The calling thread's last API error, read at once: throw right after the failed call.
    explicit PlcFrameworkException(const std::string& what);
    PlcFrameworkException(const std::string& what, const QUOR_API_ERROR& api_error);
    ~PlcFrameworkException() override;

    const QUOR_API_ERROR& get_api_error() const { return api_error; }

private:
    QUOR_API_ERROR api_error;
};

class PLC_API PlcInterruptException : public PlcException {
public:
    PlcInterruptException();
    ~PlcInterruptException() override;
};

class PLC_API PlcNetworkException : public PlcException {
public:
    enum OPERATION : int32_t { CONNECT = 0, SEND = 1, RECEIVE = 2, CLOSE = 3 };

    PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, const std::string& host, uint16_t port,
                        OPERATION operation);
    PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, int error_no, const std::string& host,
                        uint16_t port, OPERATION operation);
    PlcNetworkException(const std::string& what, PLC_ERROR_CAUSE cause, const std::string& host, uint16_t port,
                        uint32_t timeout, OPERATION operation);
    ~PlcNetworkException() override;

    const std::string& get_host() const { return host; }
    uint16_t get_port() const { return port; }
    uint32_t get_timeout() const { return timeout; }
    OPERATION get_operation() const { return operation; }
    // "connect", "send", "recieve", "close"; "" for any other value.
    std::string get_operation_string() const;

private:
    std::string host;
    uint16_t port;
    uint32_t timeout;  // ms; 0 when the failure is no time-out
    OPERATION operation;
};

class PLC_API PlcRegisterException : public PlcException {
public:
    PlcRegisterException(const std::string& what, PlcRegisterErrorInfo info);
    ~PlcRegisterException() override;

    PlcRegisterErrorInfo info;
};

class PLC_API PlcGroupRegisterException : public PlcException {
public:
    PlcGroupRegisterException(const std::string& what, const std::vector<PlcRegisterErrorInfo>& infos);
    ~PlcGroupRegisterException() override;

    std::vector<PlcRegisterErrorInfo> infos;  // one per failed register, in the order found
};

// "read", "group", "write"; "" for any other kind.
PLC_API std::string operation_kind_string(int32_t kind);

class PLC_API PlcUtil {
public:
    // Out-port 1 column `name` for every enabled read register, in array order: the register's
    // column type, array size `count` unless it is a string or a single element. Throws
    // PlcFrameworkException "Can not create column" when the framework refuses, and PlcException
    // (internal) when a register would share a column of another type or array size with an
    // earlier one of the same name; registers before keep their columns.
    static void create_quor_column(QUOR_COMPONENT comp, _plc_t* plc);
    // *out = {"success": <true|false>, "message":"<message>"} (malloc'ed; the caller frees it)
    // and 2; 0 with *out untouched when memory runs out. The message is escaped for JSON and cut
    // so that the text stays below 4096 bytes.
    static int create_test_connection_result(bool success, const char* message, char** out);

    static void handle_error_info(const PlcRegisterErrorInfo& info, void* status);
    static void handle_plc_register_exception(PlcRegisterException& e, void* status);
    static void handle_plc_group_register_exception(PlcGroupRegisterException& e, void* status);
    static void handle_plc_network_exception(PlcNetworkException& e, void* status);
    static void handle_plc_fw_exception(PlcFrameworkException& e, void* status);
    static void handle_plc_exception(PlcException& e, void* status);
};

}  // namespace corvantaquor::component::standard::commons::plc
