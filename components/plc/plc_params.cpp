// The parameter tables of the PLC reading and writing components ("PLC reader", "PLC writer"):
// the keys cfg_init reads, with what a start accepts. The connection keys are one list that both
// tables begin with; each type then adds its own. Compiled into both plug-ins and, alone, into
// the test that holds docs/components.md against them.
#include <array>
#include <cstddef>
#include <cstdint>

#include "quorcomp_param_tables.h"

namespace quorcomp::params::tables {

namespace {

constexpr double INT32_LIMIT = INT32_MAX;

// The longest time-out (ms), PLC_MAX_TIMEOUT_MS of the library: a wait without bound would
// leave a silent PLC unreported.
constexpr double MAX_TIMEOUT_MS = 60000;

// What cfg_init turns into the connection context, shared by both types. machine_id, host and
// port have no default a client could work with: 0, "" and port 0 never reach a PLC (nor does a
// register address "", below); a machine id past 32 bits would be cut to another one. A
// time-out of 0 or below counts as 500 ms (the library's rule), so it has only an upper bound.
constexpr Key CONNECTION[] = {
    {"machine_id", Type::Integer, true, "required", -INT32_LIMIT - 1, INT32_LIMIT},
    {"machine_sub_id", Type::Integer, false, "0", 0, 4},
    {"host", Type::Text, true, "required", 0, HOST_MAX_BYTES},
    {"port", Type::Integer, true, "required", 1, 65535},
    {"slave_id", Type::Integer, false, "255", 0, 255},
    {"connect_timeout", Type::Integer, false, "500", -NO_LIMIT, MAX_TIMEOUT_MS},
    {"keep_connect", Type::Boolean, false, "false"},
    {"endian", Type::Text, false, "`\"little\"`", -NO_LIMIT, NO_LIMIT, "big|little"},
};

// Read by cfg_init for a serial-line PLC; no transport of the library uses them yet.
constexpr Key SERIAL[] = {
    {"serial_dev", Type::Text, false, "`\"\"`", 0, PATH_MAX_BYTES},
    {"baud", Type::Integer, false, "9600", 0, INT32_LIMIT},
    {"data_bit", Type::Integer, false, "8", 0, 8},
    {"stop_bit", Type::Integer, false, "1", 0, 2},
    {"parity", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"serial_mode", Type::Integer, false, "0", 0, INT32_LIMIT},
    {"sum_check", Type::Boolean, false, "false"},
    {"mewtocol_fp2_compatible", Type::Boolean, false, "false"},
};

constexpr const char* DATA_TYPES = "bool|int8|int16|int32|int64|uint8|uint16|uint32|uint64|float|double|string";

// Register names and addresses are bounded by cfg_init (PLC_MAX_NAME_BYTES, PLC_MAX_ADDRESS_BYTES),
// whose refusal names the register; the other texts here.
constexpr Key READER_OWN[] = {
    {"read_timeout", Type::Integer, false, "500", -NO_LIMIT, MAX_TIMEOUT_MS},
    {"enable_group_read", Type::Boolean, false, "false"},
    {"enable_mc_block_read", Type::Boolean, false, "false"},
    {"log_value_print", Type::Integer, false, "100", 0, INT32_LIMIT},
    {"registers", Type::Array, false, "none (a WARNING)"},
    {"registers[].name", Type::Text, false, "`\"\"`"},
    {"registers[].address", Type::Text, true, "required"},
    {"registers[].data_type", Type::Text, true, "required", -NO_LIMIT, NO_LIMIT, DATA_TYPES},
    {"registers[].count", Type::Integer, false, "1", 0, 255},
    {"registers[].interval", Type::Integer, true, "required", 100, INT32_LIMIT},
    {"registers[].enable", Type::Boolean, false, "false"},
    {"registers[].modbus_func", Type::Integer, false, "1 for bool, else 3", 1, 4},
    {"registers[].endian", Type::Text, false, "the top-level one", -NO_LIMIT, NO_LIMIT, "big|little"},
    {"registers[].program", Type::Integer, false, "0", 0, 255},
    {"registers[].schema_name", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
};

constexpr Key WRITER_OWN[] = {
    {"write_timeout", Type::Integer, false, "500", -NO_LIMIT, MAX_TIMEOUT_MS},
    {"setting_option", Type::Text, false, "`\"reception\"`", -NO_LIMIT, NO_LIMIT, "regexp|reception"},
    {"registers", Type::Array, false, "none (a WARNING)"},
    {"registers[].address", Type::Text, true, "required"},
    {"registers[].data_type", Type::Text, true, "required", -NO_LIMIT, NO_LIMIT, DATA_TYPES},
    // Far above what any protocol's frame carries (which its set-up refuses), and low enough
    // that count times an 8-byte element stays a 32-bit size.
    {"registers[].count", Type::Integer, false, "1", 0, 65535},
    {"registers[].enable", Type::Boolean, false, "false"},
    {"registers[].write_type", Type::Text, true, "required", -NO_LIMIT, NO_LIMIT, "fix|event|component"},
    {"registers[].trigger_component", Type::Text, false, "`\"\"`", 0, PATTERN_MAX_BYTES},
    {"registers[].trigger_data", Type::Text, false, "`\"\"`", 0, PATTERN_MAX_BYTES},
    {"registers[].fix_value", Type::Text, false, "`\"\"`"},
    // Exact names of an in-port column: an instance name and a data name, which no column
    // holds longer (a longer one could never be found).
    {"registers[].write_component", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"registers[].write_data", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"registers[].modbus_func", Type::Integer, false, "15 for bool, else 16", 15, 16},
    {"registers[].endian", Type::Text, false, "the top-level one", -NO_LIMIT, NO_LIMIT, "big|little"},
    {"registers[].program", Type::Integer, false, "0", 0, 255},
};

template <std::size_t A, std::size_t B, std::size_t C>
constexpr std::array<Key, A + B + C> join(const Key (&a)[A], const Key (&b)[B], const Key (&c)[C]) {
    std::array<Key, A + B + C> out{};
    std::size_t n = 0;
    for (const Key& k : a) out[n++] = k;
    for (const Key& k : b) out[n++] = k;
    for (const Key& k : c) out[n++] = k;
    return out;
}

constexpr auto READER = join(CONNECTION, READER_OWN, SERIAL);
constexpr auto WRITER = join(CONNECTION, WRITER_OWN, SERIAL);

}  // namespace

Table plc_reader() { return READER; }
Table plc_writer() { return WRITER; }

}  // namespace quorcomp::params::tables
