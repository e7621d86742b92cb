// cfg_init and cfg_term: the PLC component parameter (JSON) read with json-c into a _plc_t.
//
// Values of the wrong JSON type are converted as json-c's getters convert them (a string read as
// an integer, a number read as a string gives its JSON text); missing keys take their defaults.
#include "cfg.h"
#include "plc_common.h"

#include "quorcomp_json_c.h"
#include "quorcomp_params.h"

#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvantaquor::component::standard::commons::plc {

const char* const g_dtname[DT_COUNT] = {"",     "BOOL",  "BYTE",   "SHORT",     "LONG",  "LONGLONG", "UBYTE",
                                        "USHORT", "ULONG", "ULONGLONG", "FLOAT", "DOUBLE",   "STRING"};

const char* const KEY_HOST = "host";
const char* const KEY_PROT = "port";
const char* const KEY_SERIAL_DEV = "serial_dev";
const char* const KEY_BAUD = "baud";
const char* const KEY_DATA_BIT = "data_bit";
const char* const KEY_STOP_BIT = "stop_bit";
const char* const KEY_PARITY = "parity";
const char* const KEY_SERIAL_MODE = "serial_mode";
const char* const KEY_SLAVE_ID = "slave_id";
const char* const KEY_SUM_CHECK = "sum_check";
const char* const KEY_READ_TIMEOUT = "read_timeout";
const char* const KEY_WRITE_TIMEOUT = "write_timeout";
const char* const KEY_CONN_TIMEOUT = "connect_timeout";
const char* const KEY_ENABLE = "enable";
const char* const KEY_KEEP_CONNECT = "keep_connect";
const char* const KEY_MACHINE_ID = "machine_id";
const char* const KEY_MACHINE_SUB_ID = "machine_sub_id";
const char* const KEY_DEFAULT_ENDIAN = "endian";
const char* const KEY_MEWTOCOL_FP2 = "mewtocol_fp2_compatible";
const char* const KEY_ENABLE_GROUP_READ = "enable_group_read";
const char* const KEY_ENABLE_MC_BLOCK_READ = "enable_mc_block_read";
const char* const KEY_LOG_VALUE_PRINT = "log_value_print";
const char* const KEY_REGISTERS = "registers";
const char* const KEY_REG_NAME = "name";
const char* const KEY_REG_SCHEMA = "schema_name";
const char* const KEY_REG_ADDRESS = "address";
const char* const KEY_REG_COUNT = "count";
const char* const KEY_REG_DATATYPE = "data_type";
const char* const KEY_REG_INTERVAL = "interval";
const char* const KEY_REG_MODBUS_FUNC = "modbus_func";
const char* const KEY_REG_ENDIAN = "endian";
const char* const KEY_REG_PROGRAM = "program";
const char* const KEY_WRITE_SETTING_OPTION = "setting_option";
const char* const KEY_WRITE_REGISTERS = "registers";
const char* const KEY_WREG_ADDRESS = "address";
const char* const KEY_WREG_COUNT = "count";
const char* const KEY_WREG_DATATYPE_ID = "data_type";
const char* const KEY_WREG_ENDIAN = "endian";
const char* const KEY_WREG_PROGRAM = "program";
const char* const KEY_WREG_TRIGGER_COMPONENT = "trigger_component";
const char* const KEY_WREG_TRIGGER_DATA = "trigger_data";
const char* const KEY_WREG_WRITE_TYPE = "write_type";
const char* const KEY_WREG_FIX_VALUE = "fix_value";
const char* const KEY_WREG_WRITE_COMPONENT = "write_component";
const char* const KEY_WREG_WRITE_DATA = "write_data";
const char* const VAL_ENDIAN_BIG = "big";
const char* const VAL_ENDIAN_LITTLE = "little";

namespace {

constexpr int32_t DEFAULT_TIMEOUT_MS = 500;
constexpr int32_t DEFAULT_LOG_VALUE_PRINT = 100;

// Configuration names of the data types, their codes and element sizes.
struct DataTypeName {
    const char* name;
    int8_t code;
    int size;
};
constexpr DataTypeName DATA_TYPES[] = {
    {"bool", DT_BOOL, 1},    {"int8", DT_I8, 1},     {"int16", DT_I16, 2},   {"int32", DT_I32, 4},
    {"int64", DT_I64, 8},    {"uint8", DT_BYTE, 1},  {"uint16", DT_UI16, 2}, {"uint32", DT_UI32, 4},
    {"uint64", DT_UI64, 8},  {"float", DT_FLT, 4},   {"double", DT_DBL, 8},  {"string", DT_STR, 1},
};

// Code of a configuration name (any case) with its element size; -1 (logged) when unknown.
int get_dtype(const char* name, int* size) {
    for (const DataTypeName& type : DATA_TYPES) {
        if (strcasecmp(type.name, name) == 0) {
            *size = type.size;
            return type.code;
        }
    }
    quor_log(QUOR_LOG_LEVEL_ERROR, "Not support data type '%s'", name);
    return -1;
}

// Column type of each data type code; booleans are stored as one byte 0 or 1 per element.
uint8_t column_type_of(int dtype) {
    static constexpr uint8_t TYPES[DT_COUNT] = {
        QUOR_TYPE_NONE,   QUOR_TYPE_UINT8,  QUOR_TYPE_INT8,   QUOR_TYPE_INT16, QUOR_TYPE_INT32,
        QUOR_TYPE_INT64,  QUOR_TYPE_UINT8,  QUOR_TYPE_UINT16, QUOR_TYPE_UINT32, QUOR_TYPE_UINT64,
        QUOR_TYPE_FLOAT,  QUOR_TYPE_DOUBLE, QUOR_TYPE_STRING,
    };
    return dtype >= 0 && dtype < DT_COUNT ? TYPES[dtype] : static_cast<uint8_t>(QUOR_TYPE_NONE);
}

// qsort order of read registers: ascending interval, then ascending index.
int reg_comp(const void* a, const void* b) {
    const auto* x = static_cast<const _reg_t*>(a);
    const auto* y = static_cast<const _reg_t*>(b);
    if (x->interval != y->interval) return x->interval < y->interval ? -1 : 1;
    return x->index < y->index ? -1 : (x->index > y->index ? 1 : 0);
}

// The member's value, or null when obj is no object or lacks the key.
json_object* member(json_object* obj, const char* key, bool* present) {
    json_object* value = nullptr;
    *present = json_object_object_get_ex(obj, key, &value) != 0;
    return value;
}

int32_t get_int(json_object* obj, const char* key, int32_t fallback) {
    bool present;
    json_object* value = member(obj, key, &present);
    return present ? json_object_get_int(value) : fallback;
}

bool get_bool(json_object* obj, const char* key) {
    bool present;
    json_object* value = member(obj, key, &present);
    return present && json_object_get_boolean(value) != 0;
}

// The member as text ("" when missing or null); json-c writes any other type as its JSON text.
const char* get_text(json_object* obj, const char* key) {
    bool present;
    json_object* value = member(obj, key, &present);
    const char* text = present ? json_object_get_string(value) : nullptr;
    return text != nullptr ? text : "";
}

// A heap copy of the member's text, or null with errno set when memory runs out.
char* copy_text(json_object* obj, const char* key) { return strdup(get_text(obj, key)); }

bool equals_nocase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Notes why the text is refused; the first reason wins (later failures follow from it). The
// name and the value go into a status record: each is cut (cfg_shown_text).
bool refuse(cfg_refusal& why, const char* name, const char* key, const std::string& value) {
    if (why.key.empty() && why.value.empty()) {
        why.name = cfg_shown_text(name != nullptr ? name : "");
        why.key = key;
        why.value = cfg_shown_text(value);
    }
    return false;
}

bool refuse_no_memory(cfg_refusal& why) { return refuse(why, "", "", "out of memory"); }

void log_no_memory(const char* what) {
    const int error = errno;
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s [malloc][errno:%d msg:%s]", what, error, strerror(error));
}

constexpr int32_t NO_BIT = -1;
constexpr int32_t BAD_BIT = -2;

// Cuts a one-hex-digit bit suffix ("D100.F" -> "D100", 15) off address in place; NO_BIT for
// none. Only a single digit counts: "D100.10" keeps its text and has no bit. A single character
// after the "." that is no hexadecimal digit ("D100.G") is BAD_BIT, the address left as it is:
// read as bit 0 it would read another bit than the one written.
int32_t cut_bit_suffix(char* address) {
    const size_t length = strlen(address);
    if (length < 3 || address[length - 2] != '.') return NO_BIT;
    const char digit = address[length - 1];
    int32_t bit = BAD_BIT;
    if (digit >= '0' && digit <= '9') bit = digit - '0';
    if (digit >= 'a' && digit <= 'f') bit = digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') bit = digit - 'A' + 10;
    if (bit != BAD_BIT) address[length - 2] = '\0';
    return bit;
}

// An address is a device name and a number: one past PLC_MAX_ADDRESS_BYTES is no address of any
// protocol, and would be echoed whole by every refusal of it.
bool address_fits(cfg_refusal& why, const char* name, const char* address) {
    const size_t length = strlen(address);
    if (length <= PLC_MAX_ADDRESS_BYTES) return true;
    quor_log(QUOR_LOG_LEVEL_ERROR, "Register address too long. (%s address:%s, %zu bytes, at most %d)",
             cfg_shown_text(name).c_str(), cfg_shown_text(address).c_str(), length, PLC_MAX_ADDRESS_BYTES);
    return refuse(why, name, KEY_REG_ADDRESS, address);
}

bool refuse_bad_bit(cfg_refusal& why, const char* name, const char* address) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid bit suffix: one hexadecimal digit after '.'. (%s address:%s)",
             cfg_shown_text(name).c_str(), cfg_shown_text(address).c_str());
    return refuse(why, name, KEY_REG_ADDRESS, address);
}

// json-c keeps a string's NUL characters, but every reader of the copies stops at the first: a
// text holding one would be taken cut ("7\u0000junk" as "7"). The first such member of obj is
// refused, naming it; register_key names the register holding it ("" for the top level).
bool texts_whole(json_object* obj, const char* register_key, cfg_refusal& why) {
    if (!json_object_is_type(obj, json_type_object)) return true;
    json_object_object_foreach(obj, key, value) {
        if (!json_object_is_type(value, json_type_string)) continue;
        const char* text = json_object_get_string(value);
        const size_t length = static_cast<size_t>(json_object_get_string_len(value));
        if (strlen(text) == length) continue;
        const std::string given(text, length);
        quor_log(QUOR_LOG_LEVEL_ERROR, "A text holding a NUL character is refused. (%s: %s)", key,
                 cfg_shown_text(given).c_str());
        return refuse(why, register_key[0] != '\0' ? get_text(obj, register_key) : "", key, given);
    }
    return true;
}

// A time-out from 1 to PLC_MAX_TIMEOUT_MS into *ms; missing, 0 or below: the default. Above the
// bound (however large: json-c would cut it to 32 bits) it is refused.
bool read_timeout_key(json_object* root, const char* key, int32_t* ms, cfg_refusal& why) {
    bool present;
    json_object* value = member(root, key, &present);
    const int64_t given = present ? json_object_get_int64(value) : 0;
    if (given > PLC_MAX_TIMEOUT_MS) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid time-out. (%s:%s, at most %d msec)", key,
                 cfg_shown_text(get_text(root, key)).c_str(), PLC_MAX_TIMEOUT_MS);
        return refuse(why, "", key, get_text(root, key));
    }
    *ms = given <= 0 ? DEFAULT_TIMEOUT_MS : static_cast<int32_t>(given);
    return true;
}

// "big" 0, "little" 1 (any case); anything else, missing or empty: fallback.
int32_t endian_of(const char* text, int32_t fallback) {
    if (equals_nocase(text, VAL_ENDIAN_BIG)) return PLC_ENDIAN_BIG;
    if (equals_nocase(text, VAL_ENDIAN_LITTLE)) return PLC_ENDIAN_LITTLE;
    return fallback;
}

int32_t write_type_of(const char* text) {
    if (equals_nocase(text, "fix")) return WRITE_TYPE_FIX;
    if (equals_nocase(text, "component")) return WRITE_TYPE_COMPONENT;
    if (equals_nocase(text, "event")) return WRITE_TYPE_EVENT;
    return WRITE_TYPE_NONE;
}

int32_t setting_option_of(const char* text) {
    if (equals_nocase(text, "regexp")) return SETTING_OPTION_REGEXP;
    if (equals_nocase(text, "reception")) return SETTING_OPTION_RECEPTION;
    return SETTING_OPTION_NONE;
}

// The "registers" array's length into *count. Missing: 0 with a WARNING; null: 0; any other
// non-array: false (json-c's array getters only take arrays).
bool register_array(json_object* root, json_object** array, int32_t* count, cfg_refusal& why) {
    bool present;
    *array = member(root, KEY_REGISTERS, &present);
    *count = 0;
    if (!present) {
        quor_log(QUOR_LOG_LEVEL_WARNING, "Not found '%s'", KEY_REGISTERS);
        return true;
    }
    if (*array == nullptr) return true;
    if (!json_object_is_type(*array, json_type_array)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "'%s' is not an array", KEY_REGISTERS);
        return refuse(why, "", KEY_REGISTERS, get_text(root, KEY_REGISTERS));
    }
    // An array length beyond 32 bits cannot come from a parsed text that fits in memory twice.
    *count = static_cast<int32_t>(json_object_array_length(*array));
    return true;
}

// count (0 counts as 1) and the data size it gives; false (logged) when the size passes limit,
// or falls below 32 bits (a negative count times the element size would wrap to a large size).
bool sizes_of(int32_t configured, int8_t dtype, int size, int64_t limit, const char* label, int32_t* count,
              int32_t* data_size, cfg_refusal& why) {
    *count = configured == 0 ? 1 : configured;
    const int64_t bytes = dtype == DT_BOOL ? *count : static_cast<int64_t>(*count) * size;
    if (bytes > limit || bytes < INT32_MIN) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid register count. (%s count:%d)", label, configured);
        return refuse(why, label, KEY_REG_COUNT, std::to_string(configured));
    }
    *data_size = static_cast<int32_t>(bytes);
    return true;
}

bool read_common(json_object* root, _plc_t* plc, PLC_MODE_TAG mode, cfg_refusal& why) {
    pctx_t& ctx = plc->pctx;
    ctx.log_value_print = get_int(root, KEY_LOG_VALUE_PRINT, DEFAULT_LOG_VALUE_PRINT);
    if (ctx.log_value_print == 0) ctx.log_value_print = DEFAULT_LOG_VALUE_PRINT;
    if (!texts_whole(root, "", why)) return false;
    // A time-out of 0 or below would make every wait end at once (or never): the default.
    if (!read_timeout_key(root, mode == PLC_MODE_WRITE ? KEY_WRITE_TIMEOUT : KEY_READ_TIMEOUT, &ctx.timeout, why) ||
        !read_timeout_key(root, KEY_CONN_TIMEOUT, &ctx.connect_timeout, why))
        return false;
    ctx.host = copy_text(root, KEY_HOST);
    if (ctx.host == nullptr) {
        log_no_memory("Failed to copy setting.");
        return refuse_no_memory(why);
    }
    // A port cut to 16 bits would connect somewhere else than configured.
    const int32_t port = get_int(root, KEY_PROT, 0);
    if (port < 0 || port > 65535) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid port. (port:%d, 0 to 65535)", port);
        return refuse(why, "", KEY_PROT, get_text(root, KEY_PROT));
    }
    ctx.port = static_cast<uint16_t>(port);
    ctx.serial_dev = copy_text(root, KEY_SERIAL_DEV);
    if (ctx.serial_dev == nullptr) {
        log_no_memory("Failed to copy setting.");
        return refuse_no_memory(why);
    }
    ctx.baud = get_int(root, KEY_BAUD, 9600);
    if (ctx.baud == 0) ctx.baud = 9600;
    ctx.data_bit = static_cast<uint8_t>(get_int(root, KEY_DATA_BIT, 8));
    if (ctx.data_bit == 0) ctx.data_bit = 8;
    ctx.stop_bit = static_cast<uint8_t>(get_int(root, KEY_STOP_BIT, 1));
    if (ctx.stop_bit == 0) ctx.stop_bit = 1;
    ctx.parity = get_text(root, KEY_PARITY)[0];
    ctx.serial_mode = get_int(root, KEY_SERIAL_MODE, 0);
    ctx.slave_id = get_int(root, KEY_SLAVE_ID, 255);
    ctx.sum_check = get_bool(root, KEY_SUM_CHECK);
    ctx.fp2_compatible = get_bool(root, KEY_MEWTOCOL_FP2);
    plc->keep_connect = get_bool(root, KEY_KEEP_CONNECT);
    // Cut to 32 bits, 2^64 + 13 would be refused as another machine id than the one given.
    bool present;
    json_object* machine = member(root, KEY_MACHINE_ID, &present);
    const int64_t machine_id = present ? json_object_get_int64(machine) : 0;
    if (machine_id < INT32_MIN || machine_id > INT32_MAX) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid machine id. (machine_id:%s)",
                 cfg_shown_text(get_text(root, KEY_MACHINE_ID)).c_str());
        return refuse(why, "", KEY_MACHINE_ID, get_text(root, KEY_MACHINE_ID));
    }
    plc->machine_id = static_cast<int32_t>(machine_id);
    plc->machine_sub_id = get_int(root, KEY_MACHINE_SUB_ID, 0);
    // Missing, null or empty: little; "big": big; any other text: big.
    const char* endian = get_text(root, KEY_DEFAULT_ENDIAN);
    ctx.endian = endian[0] == '\0' ? PLC_ENDIAN_LITTLE : endian_of(endian, PLC_ENDIAN_BIG);
    ctx.group_read = get_bool(root, KEY_ENABLE_GROUP_READ);
    ctx.mc_block_read = get_bool(root, KEY_ENABLE_MC_BLOCK_READ);
    return true;
}

bool read_register(json_object* entry, int32_t i, const pctx_t& ctx, _reg_t* reg, cfg_refusal& why) {
    reg->index = i + 1;
    if (!texts_whole(entry, KEY_REG_NAME, why)) return false;
    reg->name = copy_text(entry, KEY_REG_NAME);
    reg->schema_name = copy_text(entry, KEY_REG_SCHEMA);
    reg->address = copy_text(entry, KEY_REG_ADDRESS);
    reg->address_text = copy_text(entry, KEY_REG_ADDRESS);
    if (reg->name == nullptr || reg->schema_name == nullptr || reg->address == nullptr ||
        reg->address_text == nullptr) {
        log_no_memory("Failed to create register.");
        return refuse_no_memory(why);
    }
    if (strlen(reg->name) > PLC_MAX_NAME_BYTES) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Register name too long. (%s: %zu bytes, at most %d)",
                 cfg_shown_text(reg->name).c_str(), strlen(reg->name), PLC_MAX_NAME_BYTES);
        return refuse(why, reg->name, KEY_REG_NAME, reg->name);
    }
    if (!address_fits(why, reg->name, reg->address)) return false;
    reg->bit = cut_bit_suffix(reg->address);
    if (reg->bit == BAD_BIT) return refuse_bad_bit(why, reg->name, reg->address);
    int size = 0;
    const int code = get_dtype(get_text(entry, KEY_REG_DATATYPE), &size);
    if (code < 0) return refuse(why, reg->name, KEY_REG_DATATYPE, get_text(entry, KEY_REG_DATATYPE));
    reg->dtype = static_cast<int8_t>(code);
    reg->dtype_name = g_dtname[code];
    reg->dtype_size = size;
    reg->endian = endian_of(get_text(entry, KEY_REG_ENDIAN), ctx.endian);
    const int32_t configured = get_int(entry, KEY_REG_COUNT, 1);
    // Disabled registers get their value buffer too, so its size is bounded whether or not the
    // register is enabled.
    if (!sizes_of(configured, reg->dtype, size, PLC_MAX_VALUE_SIZE, reg->name, &reg->count, &reg->data_size, why))
        return false;
    reg->data = calloc(static_cast<size_t>(reg->data_size > 4 ? reg->data_size : 4), 1);
    if (reg->data == nullptr) {
        log_no_memory("Failed to create register.");
        return refuse_no_memory(why);
    }
    const int32_t interval = get_int(entry, KEY_REG_INTERVAL, 0);
    reg->interval = interval / 100 * 100;
    reg->disabled = get_bool(entry, KEY_ENABLE) ? 0 : 1;
    reg->modbus_func = get_int(entry, KEY_REG_MODBUS_FUNC, 0);
    if (reg->modbus_func == 0) reg->modbus_func = reg->dtype == DT_BOOL ? 1 : 3;
    reg->program = get_int(entry, KEY_REG_PROGRAM, 0);
    if (reg->disabled) return true;
    // An enabled register's values go into a column whose array size is 8 bits, strings through
    // a 256-byte buffer; a group of 0 ms would divide the polling thread's timing by zero.
    if (configured < 0 || configured > PLC_MAX_READ_COUNT) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid register count. (%s count:%d, 0 to %d)", reg->name, configured,
                 PLC_MAX_READ_COUNT);
        return refuse(why, reg->name, KEY_REG_COUNT, get_text(entry, KEY_REG_COUNT));
    }
    if (reg->interval < PLC_MIN_READ_INTERVAL) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid register interval. (%s interval:%d msec, %d msec or more)", reg->name,
                 interval, PLC_MIN_READ_INTERVAL);
        return refuse(why, reg->name, KEY_REG_INTERVAL, get_text(entry, KEY_REG_INTERVAL));
    }
    return true;
}

// Groups the enabled registers of the sorted array by interval, each new group at the head.
bool build_groups(_plc_t* plc, cfg_refusal& why) {
    _reg_t* tail = nullptr;  // last register of the head group
    for (int32_t i = 0; i < plc->reg_count; ++i) {
        _reg_t* reg = &plc->regs[i];
        if (reg->disabled) continue;
        // The array is sorted by interval, so a group's registers are consecutive and the group
        // of this register, if it exists, is the one made last: the head.
        _rgrp_t* group = plc->groups;
        if (group == nullptr || group->interval != reg->interval) {
            group = static_cast<_rgrp_t*>(calloc(1, sizeof(_rgrp_t)));
            if (group == nullptr) {
                log_no_memory("Failed to request group.");
                return refuse_no_memory(why);
            }
            group->interval = reg->interval;
            group->next = plc->groups;
            plc->groups = group;
            group->regs = reg;
        } else {
            tail->next = reg;
        }
        tail = reg;
    }
    return true;
}

// The framework hands a second column of a name the first one's column: two enabled registers
// of one name would write their values into one column, interleaved (or, of another type, be
// refused by the framework). Disabled registers make no column.
bool check_column_names(const _plc_t* plc, cfg_refusal& why) {
    std::unordered_map<std::string_view, const _reg_t*> seen;
    for (int32_t i = 0; i < plc->reg_count; ++i) {
        const _reg_t& reg = plc->regs[i];
        if (reg.disabled) continue;
        auto [earlier, fresh] = seen.emplace(reg.name, &reg);
        if (fresh) continue;
        quor_log(QUOR_LOG_LEVEL_ERROR,
                 "Register name used twice: each enabled register has a column of its own. (%s: registers %d and %d)",
                 cfg_shown_text(reg.name).c_str(), earlier->second->index, reg.index);
        return refuse(why, reg.name, KEY_REG_NAME, reg.name);
    }
    return true;
}

// A register entry must be an object: of a string or a number (or null) every key would read
// as missing, and the refusal would name a data type that was never given.
bool entry_is_object(json_object* entry, int32_t i, cfg_refusal& why) {
    if (json_object_is_type(entry, json_type_object)) return true;
    const std::string place = std::string(KEY_REGISTERS) + "[" + std::to_string(i) + "]";
    const char* text = entry != nullptr ? json_object_get_string(entry) : "null";
    quor_log(QUOR_LOG_LEVEL_ERROR, "A register must be an object. (%s: %s)", place.c_str(),
             cfg_shown_text(text != nullptr ? text : "").c_str());
    return refuse(why, "", place.c_str(), text != nullptr ? text : "");
}

bool read_registers(json_object* root, _plc_t* plc, cfg_refusal& why) {
    json_object* array = nullptr;
    if (!register_array(root, &array, &plc->reg_count, why)) return false;
    if (plc->reg_count > 0) {
        plc->regs = static_cast<_reg_t*>(calloc(static_cast<size_t>(plc->reg_count), sizeof(_reg_t)));
        if (plc->regs == nullptr) {
            plc->reg_count = 0;
            log_no_memory("Failed to create register.");
            return refuse_no_memory(why);
        }
    }
    for (int32_t i = 0; i < plc->reg_count; ++i) {
        _reg_t* reg = &plc->regs[i];
        json_object* entry = json_object_array_get_idx(array, static_cast<size_t>(i));
        if (!entry_is_object(entry, i, why) || !read_register(entry, i, plc->pctx, reg, why)) return false;
        if (reg->disabled) ++plc->reg_disabled;
    }
    if (!check_column_names(plc, why)) return false;
    if (plc->reg_count > 1) qsort(plc->regs, static_cast<size_t>(plc->reg_count), sizeof(_reg_t), reg_comp);
    if (!build_groups(plc, why)) return false;
    if (plc->reg_disabled >= plc->reg_count) quor_log(QUOR_LOG_LEVEL_WARNING, "Enable device is 0");
    return true;
}

bool read_write_register(json_object* entry, const pctx_t& ctx, wreg_t* wreg, cfg_refusal& why) {
    if (!texts_whole(entry, KEY_WREG_ADDRESS, why)) return false;
    wreg->address_text = copy_text(entry, KEY_WREG_ADDRESS);
    wreg->address = copy_text(entry, KEY_WREG_ADDRESS);
    wreg->trigger_component = copy_text(entry, KEY_WREG_TRIGGER_COMPONENT);
    wreg->trigger_data = copy_text(entry, KEY_WREG_TRIGGER_DATA);
    wreg->fix_value = copy_text(entry, KEY_WREG_FIX_VALUE);
    wreg->write_component = copy_text(entry, KEY_WREG_WRITE_COMPONENT);
    wreg->write_data = copy_text(entry, KEY_WREG_WRITE_DATA);
    if (wreg->address_text == nullptr || wreg->address == nullptr || wreg->trigger_component == nullptr ||
        wreg->trigger_data == nullptr || wreg->fix_value == nullptr || wreg->write_component == nullptr ||
        wreg->write_data == nullptr) {
        log_no_memory("Failed to create write register.");
        return refuse_no_memory(why);
    }
    if (!address_fits(why, wreg->address_text, wreg->address_text)) return false;
    wreg->bit = cut_bit_suffix(wreg->address);
    if (wreg->bit == BAD_BIT) return refuse_bad_bit(why, wreg->address_text, wreg->address_text);
    int size = 0;
    const int code = get_dtype(get_text(entry, KEY_REG_DATATYPE), &size);
    if (code < 0) return refuse(why, wreg->address_text, KEY_REG_DATATYPE, get_text(entry, KEY_REG_DATATYPE));
    wreg->dtype = code;
    wreg->dtype_size = size;
    wreg->endian = endian_of(get_text(entry, KEY_WREG_ENDIAN), ctx.endian);
    const int32_t configured = get_int(entry, KEY_WREG_COUNT, 1);
    if (configured < 0) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Invalid register count. (%s count:%d)", wreg->address_text, configured);
        return refuse(why, wreg->address_text, KEY_WREG_COUNT, get_text(entry, KEY_WREG_COUNT));
    }
    // No buffer is allocated for a write register: its size only has to fit the 32-bit field, and
    // the protocol client's set-up refuses what its frames cannot carry.
    if (!sizes_of(configured, static_cast<int8_t>(code), size, INT32_MAX, wreg->address_text, &wreg->count,
                  &wreg->data_size, why))
        return false;
    wreg->disabled = get_bool(entry, KEY_ENABLE) ? 0 : 1;
    wreg->modbus_func = get_int(entry, KEY_REG_MODBUS_FUNC, 0);
    if (wreg->modbus_func == 0) wreg->modbus_func = wreg->dtype == DT_BOOL ? 15 : 16;
    wreg->program = get_int(entry, KEY_WREG_PROGRAM, 0);
    wreg->reserved = 0;
    wreg->write_type = write_type_of(get_text(entry, KEY_WREG_WRITE_TYPE));
    return true;
}

bool read_write_registers(json_object* root, _plc_t* plc, cfg_refusal& why) {
    plc->setting_option = setting_option_of(get_text(root, KEY_WRITE_SETTING_OPTION));
    json_object* array = nullptr;
    if (!register_array(root, &array, &plc->wreg_count, why)) return false;
    if (plc->wreg_count > 0) {
        plc->wregs = static_cast<wreg_t*>(calloc(static_cast<size_t>(plc->wreg_count), sizeof(wreg_t)));
        if (plc->wregs == nullptr) {
            plc->wreg_count = 0;
            log_no_memory("Failed to create write register.");
            return refuse_no_memory(why);
        }
    }
    for (int32_t i = 0; i < plc->wreg_count; ++i) {
        wreg_t* wreg = &plc->wregs[i];
        json_object* entry = json_object_array_get_idx(array, static_cast<size_t>(i));
        if (!entry_is_object(entry, i, why) || !read_write_register(entry, plc->pctx, wreg, why)) return false;
        if (wreg->disabled) ++plc->wreg_disabled;
    }
    if (plc->wreg_count - plc->wreg_disabled < 1) quor_log(QUOR_LOG_LEVEL_WARNING, "Enable device is 0");
    return true;
}

void log_settings(const _plc_t* plc) {
    const pctx_t& ctx = plc->pctx;
    quor_log(QUOR_LOG_LEVEL_INFO, "[PLC Setting]");
    // The texts are the parameter's, cut as every echo of a client's text is.
    using quor::core::cutForEcho;
    quor_log(QUOR_LOG_LEVEL_INFO, "- PLC IP:%s PORT:%d SLAVE:%d KP:%d", cutForEcho(ctx.host).c_str(), ctx.port,
             ctx.slave_id, plc->keep_connect ? 1 : 0);
    if (ctx.serial_dev[0] != '\0')
        quor_log(QUOR_LOG_LEVEL_INFO, "-        DEVICE:%s BAUD:%d DB:%u SB:%u PARITY:%c MODE:%d",
                 cutForEcho(ctx.serial_dev).c_str(), ctx.baud, ctx.data_bit, ctx.stop_bit, ctx.parity, ctx.serial_mode);
    // The first registers and their groups at INFO, the rest at DEBUG with one line saying so.
    int number = 0;
    int64_t listed = 0;
    for (const _rgrp_t* group = plc->groups; group != nullptr; group = group->next) {
        int registers = 0;
        for (const _reg_t* reg = group->regs; reg != nullptr; reg = reg->next) ++registers;
        const int level = start_list_level(listed);
        quor_log(level, "  - REQ %d INT:%d REG-CNT:%d", ++number, group->interval, registers);
        quor_log(level, "    [REGS]");
        for (const _reg_t* reg = group->regs; reg != nullptr; reg = reg->next) {
            char bit[16] = "";
            if (reg->bit >= 0) snprintf(bit, sizeof bit, ".%x", static_cast<unsigned>(reg->bit));
            quor_log(start_list_level(listed++), "    %2d %s%s[%d] %s dtsz:%d dasz:%d %s(%s)", reg->index,
                     cutForEcho(reg->address).c_str(), bit, reg->count, reg->dtype_name, reg->dtype_size,
                     reg->data_size, cutForEcho(reg->name).c_str(), cutForEcho(reg->schema_name).c_str());
        }
    }
    if (listed > START_LIST_AT_INFO)
        quor_log(QUOR_LOG_LEVEL_INFO, "    ... %lld more registers in %d groups in all (listed at DEBUG)",
                 static_cast<long long>(listed - START_LIST_AT_INFO), number);
    quor_log(QUOR_LOG_LEVEL_INFO, "==========================");
}

}  // namespace

extern "C" int cfg_init(const char* json, _plc_t* plc, PLC_MODE_TAG mode) {
    return cfg_init_reason(json, plc, mode, nullptr);
}

QUOR_DATA_TYPE reg_column_type(const _reg_t& reg) {
    QUOR_DATA_TYPE type{};
    type.type = column_type_of(reg.dtype);
    // Enabled registers have at most 255 elements (cfg_init), so the array size fits its byte.
    if (reg.dtype != DT_STR && reg.count >= 2) type.array = static_cast<uint8_t>(reg.count);
    return type;
}

namespace {

std::string address_with_bit(const char* text, const char* address, int32_t bit) {
    if (text != nullptr) return text;
    std::string out = address != nullptr ? address : "";
    if (bit < 0) return out;
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%x", static_cast<unsigned>(bit));
    return out + suffix;
}

}  // namespace

std::string address_as_sent(const _reg_t& reg) { return address_with_bit(reg.address_text, reg.address, reg.bit); }

std::string address_as_sent(const wreg_t& wreg) {
    return address_with_bit(wreg.address_text, wreg.address, wreg.bit);
}

std::string cfg_shown_text(std::string_view text) {
    return quorcomp::params::cut_for_status(quorcomp::params::detail::shown_text(text));
}

int cfg_init_reason(const char* json, _plc_t* plc, PLC_MODE_TAG mode, cfg_refusal* refusal) {
    cfg_refusal local;
    cfg_refusal& why = refusal != nullptr ? *refusal : local;
    why = cfg_refusal{};
    if (plc == nullptr) return -1;
    // Everything cfg_term frees starts null, so a failure part way frees exactly what was made
    // (and a record fresh from the caller's allocation is never freed as if it were filled).
    plc->pctx.host = nullptr;
    plc->pctx.serial_dev = nullptr;
    plc->regs = nullptr;
    plc->reg_count = 0;
    plc->reg_disabled = 0;
    plc->groups = nullptr;
    plc->wregs = nullptr;
    plc->wreg_count = 0;
    plc->wreg_disabled = 0;
    json_tokener_error parse_error = json_tokener_success;
    json_object* root = json != nullptr ? quorcomp::parse_json_c(json, &parse_error) : nullptr;
    if (root == nullptr) {
        // json-c reads the text "null" as no object without an error of its own.
        refuse(why, "", "", json == nullptr                         ? "no parameter"
                            : parse_error == json_tokener_success ? "null"
                                                                  : json_tokener_error_desc(parse_error));
        cfg_term(plc);
        return -1;
    }
    bool ok = read_common(root, plc, mode, why);
    if (ok && mode == PLC_MODE_READ) ok = read_registers(root, plc, why);
    if (ok && mode == PLC_MODE_WRITE) ok = read_write_registers(root, plc, why);
    json_object_put(root);
    if (!ok) {
        cfg_term(plc);
        return -1;
    }
    log_settings(plc);
    return 0;
}

extern "C" void cfg_term(_plc_t* plc) {
    if (plc == nullptr) return;
    for (_rgrp_t* group = plc->groups; group != nullptr;) {
        _rgrp_t* next = group->next;
        free(group);
        group = next;
    }
    plc->groups = nullptr;
    for (int32_t i = 0; plc->regs != nullptr && i < plc->reg_count; ++i) {
        _reg_t& reg = plc->regs[i];
        free(reg.name);
        free(reg.schema_name);
        free(reg.address);
        free(reg.address_text);
        free(reg.data);
    }
    free(plc->regs);
    plc->regs = nullptr;
    plc->reg_count = 0;
    for (int32_t i = 0; plc->wregs != nullptr && i < plc->wreg_count; ++i) {
        wreg_t& wreg = plc->wregs[i];
        free(wreg.address_text);
        free(wreg.address);
        free(wreg.trigger_component);
        free(wreg.trigger_data);
        free(wreg.fix_value);
        free(wreg.write_component);
        free(wreg.write_data);
    }
    free(plc->wregs);
    plc->wregs = nullptr;
    plc->wreg_count = 0;
    free(plc->pctx.host);
    plc->pctx.host = nullptr;
    free(plc->pctx.serial_dev);
    plc->pctx.serial_dev = nullptr;
}

void test_parse_obj_to_string(json_object* obj) {
    if (!json_object_is_type(obj, json_type_object)) return;
    json_object_object_foreach(obj, key, value) {
        printf("-- \t%s: %s\n", key, json_object_to_json_string(value));
    }
}

}  // namespace corvantaquor::component::standard::commons::plc
