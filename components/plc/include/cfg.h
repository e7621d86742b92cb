// The PLC component parameter: one JSON text parsed by cfg_init into a _plc_t (connection
// settings, read registers grouped by interval, or write registers) and freed by cfg_term.
//
// Every string and buffer of the records is a heap copy owned by the record; cfg_term frees
// them. Protocol clients own the `proto`, `reqs` and `reg_array` data and free them through
// their reg_free, grp_free and wreg_free before cfg_term runs.
//
// The read groups form one singly linked list, largest interval first (each new interval is
// inserted at the head while the registers are walked in ascending interval):
//
//   _plc_t.groups -> [1000 ms] -> [200 ms] -> [100 ms] -> null
//                       |            |
//                      regs         regs      (ascending index, chained through _reg_t.next)
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "quorcomp_common.h"
#include "quorframework.h"

struct json_object;

#define PLC_API __attribute__((visibility("default")))

namespace corvantaquor::component::standard::commons::plc {

// Data type codes of a register; g_dtname holds their display names, indexed by code.
enum : int8_t {
    DT_BOOL = 1,
    DT_I8 = 2,
    DT_I16 = 3,
    DT_I32 = 4,
    DT_I64 = 5,
    DT_BYTE = 6,
    DT_UI16 = 7,
    DT_UI32 = 8,
    DT_UI64 = 9,
    DT_FLT = 10,
    DT_DBL = 11,
    DT_STR = 12,
};
inline constexpr int DT_COUNT = 13;  // codes 0 (none) to DT_STR

// "" for 0, then "BOOL" .. "STRING".
PLC_API extern const char* const g_dtname[DT_COUNT];

enum PLC_MODE_TAG : int32_t { PLC_MODE_READ = 0, PLC_MODE_WRITE = 1 };

enum : int32_t { PLC_ENDIAN_BIG = 0, PLC_ENDIAN_LITTLE = 1 };
enum : int32_t { WRITE_TYPE_NONE = 0, WRITE_TYPE_FIX = 1, WRITE_TYPE_COMPONENT = 2, WRITE_TYPE_EVENT = 3 };
enum : int32_t { SETTING_OPTION_NONE = 0, SETTING_OPTION_REGEXP = 1, SETTING_OPTION_RECEPTION = 2 };

// The largest `count` of an enabled read register: the out-column's array size is 8 bits and a
// string value goes through a 256-byte insert buffer with its terminating zero.
inline constexpr int PLC_MAX_READ_COUNT = 255;
// The largest value buffer of a read register, enabled or not: no protocol client of this library
// reads more into one register (the most is the computer link's 512 words read as bits, one byte
// per boolean), so every client's set-up would refuse a larger one. cfg_init refuses it before
// allocating the buffer, so that a count in the text cannot make the parse take gigabytes.
inline constexpr int PLC_MAX_VALUE_SIZE = 8192;
// The shortest read interval: the polling thread ticks every 100 ms.
inline constexpr int PLC_MIN_READ_INTERVAL = 100;
// The longest read, write and connect time-out (ms). A PLC answers in milliseconds; a wait of
// hours would leave a silent PLC unreported for as long. The time-out a status error names is
// 16 bits, so every accepted time-out is named whole.
inline constexpr int PLC_MAX_TIMEOUT_MS = 60000;
// The longest register name (bytes). The engine's column name holds the out-column's name with
// the instance id and the column's definition in at most 255 bytes: a longer name never makes a
// column, and is refused before it is echoed into log lines and the status.
inline constexpr int PLC_MAX_NAME_BYTES = 255;
// The longest register address (bytes): a device name and a number in every protocol.
inline constexpr int PLC_MAX_ADDRESS_BYTES = 255;

struct _reg_t;
struct _grp_req;

// Connection settings every protocol client receives (the tail of _plc_t).
struct pctx_t {
    char* host;               // "host", default ""
    uint16_t port;            // "port", 0..65535, default 0
    int32_t timeout;          // ms; "read_timeout" or "write_timeout" by mode; 500 when 0 or below
    int32_t connect_timeout;  // ms; "connect_timeout"; 500 when 0 or below
    char* serial_dev;         // "serial_dev", default ""; non-empty marks a serial-line PLC
    int32_t baud;             // "baud", 9600 when 0
    uint8_t data_bit;         // "data_bit", 8 when 0
    uint8_t stop_bit;         // "stop_bit", 1 when 0
    char parity;              // first character of "parity", default '\0'
    int32_t serial_mode;      // "serial_mode", default 0
    int32_t slave_id;         // "slave_id", 255 when missing
    uint8_t sum_check;        // "sum_check"
    uint8_t fp2_compatible;   // "mewtocol_fp2_compatible"; read by nobody
    int32_t endian;           // plc-level "endian": PLC_ENDIAN_BIG or PLC_ENDIAN_LITTLE (default)
    uint8_t group_read;       // "enable_group_read"
    uint8_t mc_block_read;    // "enable_mc_block_read"
    void* fins_node;          // the FINS client's node address block; never set by cfg_init
    event_t* stop_event;      // made by the thread's start; interrupts every socket wait
    int32_t log_value_print;  // every n-th read cycle logs its values; 100 when 0
    QUOR_COMPONENT component; // set by the component before a thread starts
    QUOR_STATUS status;       // set by the component; every status error goes here
};

// One read register, an element of _plc_t.regs.
struct _reg_t {
    QUOR_OUTCOLUMN outcolumn;  // set by PlcUtil::create_quor_column; null for disabled ones
    int32_t index;             // 1-based position in "registers"
    char* name;                // the out-column name
    char* schema_name;
    char* address;             // without the bit suffix
    int32_t bit;               // from a one-hex-digit ".x" suffix; -1 for none
    int8_t dtype;
    const char* dtype_name;    // points into g_dtname
    int32_t dtype_size;        // bytes per element (1 per character for DT_STR)
    int32_t count;             // elements (characters for DT_STR); 0 configured counts as 1
    int32_t data_size;         // count for DT_BOOL, else count * dtype_size
    void* data;                // max(data_size, 4) bytes, zero-filled; the value read, native form
    uint8_t valid;             // 1 once data holds a fresh value; cleared when a read starts
    int32_t modbus_func;       // default 1 for DT_BOOL, 3 otherwise (also for 0)
    uint8_t disabled;          // 1 unless "enable": true
    int32_t program;
    int32_t interval;          // ms, truncated to a multiple of 100
    int32_t endian;            // the register's "endian", else the plc-level one
    void* proto;               // the protocol client's request record (reg_init / reg_free)
    _reg_t* next;              // next register of the same group
    // "address" as configured, bit suffix included and in its own case: what a refusal of the
    // address names (address_as_sent). Null in a register cfg_init did not make.
    char* address_text;
};

// One protocol group request (made and freed by the protocol client).
struct _grp_req {
    uint16_t rcnt;
    uint16_t wcnt;
    uint16_t bcnt;
    uint16_t point;
    uint16_t roff;      // index in the group's reg_array of the request's first register
    uint16_t req_size;  // bytes of the request message in buf
    void* buf;
    _grp_req* next;
};

// All enabled read registers of one interval. Fields from proto to single_count are zero after
// cfg_init; the protocol client's grp_init fills them and grp_free empties them.
struct _rgrp_t {
    int32_t interval;  // ms
    _reg_t* regs;      // first register; the rest through next, ascending index
    void* proto;
    _grp_req* reqs;
    uint16_t req_count;
    _reg_t** reg_array;
    int32_t reg_array_count;
    uint16_t wgrp_count;
    uint16_t bgrp_count;
    uint16_t grp_count;
    uint16_t single_count;
    _rgrp_t* next;
};

// One write register, an element of _plc_t.wregs.
struct wreg_t {
    char* address_text;  // "address" as configured, bit suffix included
    char* address;       // without the bit suffix
    int32_t bit;
    int32_t dtype;
    int32_t dtype_size;
    int32_t count;
    int32_t data_size;
    uint8_t disabled;
    int32_t endian;
    int32_t modbus_func;  // default 15 for DT_BOOL, 16 otherwise (also for 0)
    int32_t program;
    int32_t reserved;     // 0, read by nobody
    char* trigger_component;
    char* trigger_data;
    int32_t write_type;   // WRITE_TYPE_*
    char* fix_value;
    char* write_component;
    char* write_data;
    void* proto;          // the protocol client's write request (wreg_init / wreg_free)
};

// One value handed to PlcClient::wreg_put.
struct wval_t {
    uint64_t* values;  // count 8-byte slots, each element in its low bytes; null for a string
    char* str;         // the string value of a string register, else null
    int32_t dtype;     // type of the value at its source
    int32_t count;
    uint64_t size;
};

// The parsed parameter. The caller allocates it; cfg_init fills it.
struct _plc_t {
    uint8_t keep_connect;
    int32_t machine_id;
    int32_t machine_sub_id;
    _reg_t* regs;
    int32_t reg_count;
    int32_t reg_disabled;
    _rgrp_t* groups;
    int32_t setting_option;  // write mode: SETTING_OPTION_*
    wreg_t* wregs;
    int32_t wreg_count;
    int32_t wreg_disabled;
    pctx_t pctx;
};

// Key texts of the parameter, shared with the components.
PLC_API extern const char* const KEY_HOST;
PLC_API extern const char* const KEY_PROT;
PLC_API extern const char* const KEY_SERIAL_DEV;
PLC_API extern const char* const KEY_BAUD;
PLC_API extern const char* const KEY_DATA_BIT;
PLC_API extern const char* const KEY_STOP_BIT;
PLC_API extern const char* const KEY_PARITY;
PLC_API extern const char* const KEY_SERIAL_MODE;
PLC_API extern const char* const KEY_SLAVE_ID;
PLC_API extern const char* const KEY_SUM_CHECK;
PLC_API extern const char* const KEY_READ_TIMEOUT;
PLC_API extern const char* const KEY_WRITE_TIMEOUT;
PLC_API extern const char* const KEY_CONN_TIMEOUT;
PLC_API extern const char* const KEY_ENABLE;
PLC_API extern const char* const KEY_KEEP_CONNECT;
PLC_API extern const char* const KEY_MACHINE_ID;
PLC_API extern const char* const KEY_MACHINE_SUB_ID;
PLC_API extern const char* const KEY_DEFAULT_ENDIAN;
PLC_API extern const char* const KEY_MEWTOCOL_FP2;
PLC_API extern const char* const KEY_ENABLE_GROUP_READ;
PLC_API extern const char* const KEY_ENABLE_MC_BLOCK_READ;
PLC_API extern const char* const KEY_LOG_VALUE_PRINT;
PLC_API extern const char* const KEY_REGISTERS;
PLC_API extern const char* const KEY_REG_NAME;
PLC_API extern const char* const KEY_REG_SCHEMA;
PLC_API extern const char* const KEY_REG_ADDRESS;
PLC_API extern const char* const KEY_REG_COUNT;
PLC_API extern const char* const KEY_REG_DATATYPE;
PLC_API extern const char* const KEY_REG_INTERVAL;
PLC_API extern const char* const KEY_REG_MODBUS_FUNC;
PLC_API extern const char* const KEY_REG_ENDIAN;
PLC_API extern const char* const KEY_REG_PROGRAM;
PLC_API extern const char* const KEY_WRITE_SETTING_OPTION;
PLC_API extern const char* const KEY_WRITE_REGISTERS;
PLC_API extern const char* const KEY_WREG_ADDRESS;
PLC_API extern const char* const KEY_WREG_COUNT;
PLC_API extern const char* const KEY_WREG_DATATYPE_ID;
PLC_API extern const char* const KEY_WREG_ENDIAN;
PLC_API extern const char* const KEY_WREG_PROGRAM;
PLC_API extern const char* const KEY_WREG_TRIGGER_COMPONENT;
PLC_API extern const char* const KEY_WREG_TRIGGER_DATA;
PLC_API extern const char* const KEY_WREG_WRITE_TYPE;
PLC_API extern const char* const KEY_WREG_FIX_VALUE;
PLC_API extern const char* const KEY_WREG_WRITE_COMPONENT;
PLC_API extern const char* const KEY_WREG_WRITE_DATA;
PLC_API extern const char* const VAL_ENDIAN_BIG;
PLC_API extern const char* const VAL_ENDIAN_LITTLE;

extern "C" {
// 0 with plc filled; -1 (logged) with plc already emptied by cfg_term for: unparsable JSON,
// "registers" that is neither an array nor null, an unknown data type, a port outside 0..65535,
// a machine id past 32 bits, a time-out above PLC_MAX_TIMEOUT_MS, a text holding a NUL
// character, an address above PLC_MAX_ADDRESS_BYTES or whose one character after "." is no
// hexadecimal digit, in read mode a
// register name longer than PLC_MAX_NAME_BYTES, an enabled register whose count lies outside
// 0..255 or whose interval rounds below 100 ms, in write mode a negative count, a count whose
// data size passes 32 bits, and memory running out, and (as cfg_init_reason says) a name of
// two enabled registers. The record's owned pointers are overwritten, not freed: a record that was
// filled before must go through cfg_term first. fins_node, stop_event, component and status are
// left as they are.
PLC_API int cfg_init(const char* json, _plc_t* plc, PLC_MODE_TAG mode);
// Frees what cfg_init allocated and zeroes those pointers and both counts; null is ignored.
PLC_API void cfg_term(_plc_t* plc);
}

// Why cfg_init_reason refused a text, for the component's status: the register ("name" of a read
// register, the "address" text of a write register, "" for a key of the PLC itself), the key
// and the value as given (a string's text, any other value's JSON text, "" when absent). A text
// that is no JSON has key "" and json-c's reason as value; memory running out has key "" and
// "out of memory".
struct cfg_refusal {
    std::string name;
    std::string key;
    std::string value;
};

// cfg_init, and on -1 the reason in *refusal (when not null). Beside cfg_init's refusals, an
// enabled read register of the same name as an earlier enabled one is refused with key "name":
// the framework hands both one column. The name and the value are cut (cfg_shown_text).
PLC_API int cfg_init_reason(const char* json, _plc_t* plc, PLC_MODE_TAG mode, cfg_refusal* refusal);

// A text of the parameter as a refusal shows it in its line and its status error: a NUL
// character written as "\u0000", then cut as the parameter check cuts what it refuses
// (quorcomp::params::cut_for_status: 64 bytes, never inside a UTF-8 sequence, then how many
// bytes were left out), so that the register's name, the key and the value fit the status.
PLC_API std::string cfg_shown_text(std::string_view text);

// The address as the parameter gave it, bit suffix included and in its own case: what every
// refusal of a register's address names ("D100.A", never "D100.a"). A register without the
// text kept (made by hand, not by cfg_init) gives its address with the bit written back as "."
// and a lower-case hexadecimal digit.
PLC_API std::string address_as_sent(const _reg_t& reg);
PLC_API std::string address_as_sent(const wreg_t& wreg);

// The out-port column type of a read register: the data type's column type (booleans as uint8),
// with the count as array size for a non-string register of 2 or more elements.
PLC_API QUOR_DATA_TYPE reg_column_type(const _reg_t& reg);

// Prints every member of obj as "-- \t<name>: <JSON text>" to standard output (a diagnostic aid).
PLC_API void test_parse_obj_to_string(json_object* obj);

}  // namespace corvantaquor::component::standard::commons::plc
