// One write decision into one wreg_put: the value (fixed text, arriving entry or newest value of
// another column) checked against the write register, converted into wval_t and written.
//
// What a register takes, and how each element lands in its 8-byte slot (low bytes):
//
//   register           value types taken                conversion
//   DT_BOOL            DT_BOOL                          1 when the byte is not 0, else 0
//   DT_I8, DT_BYTE     none: "Write 1 byte value is not supported."
//   DT_I16, DT_UI16    DT_I16, DT_UI16                  16 bits copied                  *
//   DT_I32, DT_UI32    16- and 32-bit                   signed sign-, unsigned zero-    *
//                                                       extended
//   DT_I64, DT_UI64    16-, 32- and 64-bit              signed sign-, unsigned zero-    *
//                                                       extended
//   DT_FLT             DT_FLT                           copied
//   DT_DBL             DT_FLT, DT_DBL                   float widened
//   DT_STR             DT_STR                           characters, zero-filled to      *
//                                                       count
//   other              none: "Unknown data type."
//
// (*) An integer value is written only when the register's type holds it: int16 -1 into DT_UI16,
// uint16 65120 into DT_I16, any negative value into an unsigned register and an unsigned value
// past a signed register's top are refused (WriteRangeRefusal), never written with their bits
// reinterpreted. A text longer than a string register's count is refused likewise, not cut.
// No value type reaches an integer register with a fraction (floats are a type mismatch there).
// Other refusals are PlcRegisterException of kind write naming the register's address texts.
#include <errno.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <utility>

#include "echo_text.h"
#include "plc_write_action_thread.h"

namespace corvantaquor::component::standard::action::commons::plc {

namespace base = corvantaquor::component::standard::commons::plc;
using base::PlcException;
using base::PlcFrameworkException;
using base::PlcInterruptException;
using base::PlcRegisterErrorInfo;
using base::PlcRegisterException;

namespace {

constexpr size_t MESSAGE_BYTES = 1024;

const char* const DTYPE_TEXT[] = {"",       "DT_BOOL", "DT_I8",  "DT_I16", "DT_I32", "DT_I64", "DT_BYTE",
                                  "DT_UI16", "DT_UI32", "DT_UI64", "DT_FLT", "DT_DBL", "DT_STR"};

PlcRegisterErrorInfo write_info(const wreg_t* wreg, int32_t error_type) {
    return PlcRegisterErrorInfo{error_type, base::PLC_REGISTER_KIND_WRITE,
                                wreg->address_text != nullptr ? wreg->address_text : "",
                                wreg->address != nullptr ? wreg->address : "", ""};
}

[[noreturn]] void refuse(const wreg_t* wreg, int32_t error_type, const std::string& text) {
    throw PlcRegisterException(text, write_info(wreg, error_type));
}

// "Failed to parse value. [<type> <text>]" or its out-of-range form, cut at 1024 bytes.
[[noreturn]] void refuse_parse(const wreg_t* wreg, bool range, const char* text) {
    char message[MESSAGE_BYTES];
    quorcomp_sprintf_s(message, sizeof(message), range ? "Failed to parse value. [out of range %s %s]"
                                                       : "Failed to parse value. [%s %s]",
                       PlcWriteActionThread::dtype_text(wreg->dtype), text);
    refuse(wreg, base::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE, message);
}


// Whether a register of type reg takes a value of type value (the table above).
bool accepts(int reg, int value) {
    const int size = PlcWriteActionThread::dtype_element_size(value);
    switch (reg) {
    case base::DT_BOOL: return value == base::DT_BOOL;
    case base::DT_I16:
    case base::DT_UI16: return value == base::DT_I16 || value == base::DT_UI16;
    case base::DT_I32:
    case base::DT_UI32:
    case base::DT_I64:
    case base::DT_UI64:
        if (value == base::DT_FLT || value == base::DT_DBL || value == base::DT_BOOL || size < 2) return false;
        return size <= PlcWriteActionThread::dtype_element_size(reg);
    case base::DT_FLT: return value == base::DT_FLT;
    case base::DT_DBL: return value == base::DT_FLT || value == base::DT_DBL;
    case base::DT_STR: return value == base::DT_STR;
    default: return false;
    }
}

// Element i of data (type dtype) widened to 64 bits: signed types sign-extended.
uint64_t widened(const void* data, int dtype, int i) {
    const char* at = static_cast<const char*>(data) + static_cast<size_t>(i) * PlcWriteActionThread::dtype_element_size(dtype);
    switch (dtype) {
    case base::DT_I8: { int8_t v; memcpy(&v, at, 1); return static_cast<uint64_t>(static_cast<int64_t>(v)); }
    case base::DT_BYTE: { uint8_t v; memcpy(&v, at, 1); return v; }
    case base::DT_I16: { int16_t v; memcpy(&v, at, 2); return static_cast<uint64_t>(static_cast<int64_t>(v)); }
    case base::DT_UI16: { uint16_t v; memcpy(&v, at, 2); return v; }
    case base::DT_I32: { int32_t v; memcpy(&v, at, 4); return static_cast<uint64_t>(static_cast<int64_t>(v)); }
    case base::DT_UI32: { uint32_t v; memcpy(&v, at, 4); return v; }
    case base::DT_I64:
    case base::DT_UI64: { uint64_t v; memcpy(&v, at, 8); return v; }
    default: return 0;  // no integer: never read past its element (register_holds does not ask)
    }
}

bool is_signed_value(int dtype) { return dtype == base::DT_I8 || dtype == base::DT_I16 || dtype == base::DT_I32 || dtype == base::DT_I64; }

template <typename T>
bool holds(int dtype, uint64_t bits) {
    return is_signed_value(dtype) ? std::in_range<T>(static_cast<int64_t>(bits)) : std::in_range<T>(bits);
}

// Whether the register's type holds element i of data (an integer type dtype, already accepted
// for the register); every other register type holds what it accepts.
bool register_holds(int reg, const void* data, int dtype, int i) {
    const bool integer = dtype == base::DT_I8 || dtype == base::DT_BYTE || dtype == base::DT_I16 || dtype == base::DT_UI16 || dtype == base::DT_I32 ||
                         dtype == base::DT_UI32 || dtype == base::DT_I64 || dtype == base::DT_UI64;
    if (!integer) return true;  // a bool, float or text: its acceptance was its check
    const uint64_t bits = widened(data, dtype, i);
    switch (reg) {
    case base::DT_I16: return holds<int16_t>(dtype, bits);
    case base::DT_UI16: return holds<uint16_t>(dtype, bits);
    case base::DT_I32: return holds<int32_t>(dtype, bits);
    case base::DT_UI32: return holds<uint32_t>(dtype, bits);
    case base::DT_I64: return holds<int64_t>(dtype, bits);
    case base::DT_UI64: return holds<uint64_t>(dtype, bits);
    default: return true;
    }
}

// "Value out of range. val[<i>]=<value> does not fit <register type>"; value is the element as
// it arrived, cut for the log and the status by whoever shows it.
[[noreturn]] void refuse_range(const wreg_t* wreg, int i, std::string value) {
    const std::string message = "Value out of range. val[" + std::to_string(i) + "]=" + value + " does not fit " +
                                PlcWriteActionThread::dtype_text(wreg->dtype);
    throw WriteRangeRefusal(message, std::move(value));
}

// The DEBUG line of one converted element; the value's format follows by the register's type.
#define VALUE_LINE "[PlcWriteActionThread][write_register] val[%d] (wreg dtype=%s)="

// The converted element in the register's type, in the slot's low bytes; logs it.
uint64_t convert(const wreg_t* wreg, const void* data, int dtype, int i) {
    const char* at = static_cast<const char*>(data) + static_cast<size_t>(i) * PlcWriteActionThread::dtype_element_size(dtype);
    const char* name = PlcWriteActionThread::dtype_text(wreg->dtype);
    uint64_t slot = 0;
    switch (wreg->dtype) {
    case base::DT_BOOL: {
        slot = at[0] != 0 ? 1 : 0;
        quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%d", i, name, static_cast<int>(slot));
        break;
    }
    case base::DT_I16:
    case base::DT_UI16: {
        uint16_t v;
        memcpy(&v, at, 2);
        slot = v;
        if (wreg->dtype == base::DT_I16)
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%d", i, name, static_cast<int>(static_cast<int16_t>(v)));
        else
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%u", i, name, static_cast<unsigned>(v));
        break;
    }
    case base::DT_I32:
    case base::DT_UI32: {
        const uint32_t v = static_cast<uint32_t>(widened(data, dtype, i));
        slot = v;
        if (wreg->dtype == base::DT_I32)
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%d", i, name, static_cast<int>(static_cast<int32_t>(v)));
        else
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%u", i, name, static_cast<unsigned>(v));
        break;
    }
    case base::DT_I64:
    case base::DT_UI64: {
        slot = widened(data, dtype, i);
        if (wreg->dtype == base::DT_I64)
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%lld", i, name,
                     static_cast<long long>(static_cast<int64_t>(slot)));
        else
            quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%llu", i, name, static_cast<unsigned long long>(slot));
        break;
    }
    case base::DT_FLT: {
        float v;
        memcpy(&v, at, 4);
        uint32_t bits;
        memcpy(&bits, &v, 4);
        slot = bits;
        quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%f", i, name, static_cast<double>(v));
        break;
    }
    case base::DT_DBL: {
        double v;
        if (dtype == base::DT_FLT) {
            float f;
            memcpy(&f, at, 4);
            v = f;
        } else {
            memcpy(&v, at, 8);
        }
        memcpy(&slot, &v, 8);
        quor_log(QUOR_LOG_LEVEL_DEBUG, VALUE_LINE "%lf", i, name, v);
        break;
    }
    default: break;
    }
    return slot;
}

// The element's bytes at offset i of buf.
void store(void* buf, int size, int i, const void* value) {
    memcpy(static_cast<char*>(buf) + static_cast<size_t>(i) * static_cast<size_t>(size), value, static_cast<size_t>(size));
}

}  // namespace

int PlcWriteActionThread::conv_dtype_to_plc_dtype(QUOR_DATA_TYPE type) {
    if (type.type >= QUOR_TYPE_BOOLEAN && type.type <= QUOR_TYPE_DOUBLE) return type.type;
    if (type.type == QUOR_TYPE_STRING) return base::DT_STR;
    return 0;
}

const char* PlcWriteActionThread::dtype_text(int dtype) {
    return dtype >= 0 && dtype < base::DT_COUNT ? DTYPE_TEXT[dtype] : "";
}

int PlcWriteActionThread::dtype_element_size(int dtype) {
    switch (dtype) {
    case base::DT_BOOL:
    case base::DT_I8:
    case base::DT_BYTE:
    case base::DT_STR: return 1;
    case base::DT_I16:
    case base::DT_UI16: return 2;
    case base::DT_I32:
    case base::DT_UI32:
    case base::DT_FLT: return 4;
    case base::DT_I64:
    case base::DT_UI64:
    case base::DT_DBL: return 8;
    default: return 0;
    }
}

void PlcWriteActionThread::make_write_value(const wreg_t* wreg, const void* data, size_t size, int dtype, int count,
                                            WriteValue& out) {
    if (wreg->dtype == base::DT_I8 || wreg->dtype == base::DT_BYTE)
        refuse(wreg, base::PLC_REGISTER_ERROR_DATA_TYPE, "Write 1 byte value is not supported.");
    if (wreg->dtype < base::DT_BOOL || wreg->dtype > base::DT_STR)
        refuse(wreg, base::PLC_REGISTER_ERROR_DATA_TYPE, "Unknown data type.");
    if (!accepts(wreg->dtype, dtype)) refuse(wreg, base::PLC_REGISTER_ERROR_DATA_TYPE, "Data type mismatch.");

    const bool is_str = wreg->dtype == base::DT_STR;
    if (count < 0) refuse(wreg, base::PLC_REGISTER_ERROR_SIZE, "Value count mismatch. reg[" +
                                                                   std::to_string(wreg->count) + "] != val [" +
                                                                   std::to_string(count) + "]");
    if (is_str && wreg->count < count)
        refuse(wreg, base::PLC_REGISTER_ERROR_SIZE, "String size over than register size. reg[" +
                                                        std::to_string(wreg->count) + "] < val [" +
                                                        std::to_string(count) + "]");
    if (!is_str && wreg->count != count)
        refuse(wreg, base::PLC_REGISTER_ERROR_SIZE, "Value count mismatch. reg[" + std::to_string(wreg->count) +
                                                        "] != val [" + std::to_string(count) + "]");
    const int element = dtype_element_size(dtype);
    const uint64_t needed = static_cast<uint64_t>(count < 0 ? 0 : count) * static_cast<uint64_t>(element);
    // An entry or last value shorter than its declared elements is never read past.
    if (!is_str && (data == nullptr || size < needed))
        refuse(wreg, base::PLC_REGISTER_ERROR_SIZE, "Value size is short. need[" + std::to_string(needed) +
                                                        "] > val [" + std::to_string(size) + "]");

    if (is_str) {
        // A string entry ends at its terminator or its size, whichever comes first.
        const size_t length = data != nullptr ? strnlen(static_cast<const char*>(data), size) : 0;
        if (length > static_cast<size_t>(count < 0 ? 0 : count))
            refuse_range(wreg, 0, std::string(static_cast<const char*>(data), length));
    } else {
        for (int i = 0; i < count; ++i) {
            if (register_holds(wreg->dtype, data, dtype, i)) continue;
            const uint64_t bits = widened(data, dtype, i);
            refuse_range(wreg, i, is_signed_value(dtype) ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits));
        }
    }

    out.slots.clear();
    out.text.clear();
    out.val = wval_t{};
    try {
        if (is_str) {
            // Zero-filled to count: a longer text is cut there and the bytes after it are zeros.
            out.text.assign(static_cast<size_t>(count < 0 ? 0 : count) + 1, '\0');
            const size_t limit = static_cast<size_t>(count < 0 ? 0 : count) < size ? static_cast<size_t>(count) : size;
            if (data != nullptr) {
                const char* text = static_cast<const char*>(data);
                const size_t length = strnlen(text, limit);
                memcpy(out.text.data(), text, length);
            }
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[PlcWriteActionThread][write_register] val (wreg dtype=%s)=%s",
                     dtype_text(wreg->dtype), out.text.data());
            out.val.str = out.text.data();
        } else {
            out.slots.resize(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) out.slots[static_cast<size_t>(i)] = convert(wreg, data, dtype, i);
            out.val.values = out.slots.data();
        }
    } catch (const std::bad_alloc&) {
        throw PlcException("Allocation error in write_register", base::PLC_ERROR_CAUSE_NO_MEMORY);
    }
    out.val.dtype = dtype;
    out.val.count = count;
    out.val.size = needed;
}

void PlcWriteActionThread::parse_fix_value(const wreg_t* wreg, void* buf) {
    const char* text = wreg->fix_value != nullptr ? wreg->fix_value : "";
    if (wreg->dtype == base::DT_STR) {
        memcpy(buf, text, strlen(text) + 1);
        return;
    }
    if (wreg->dtype < base::DT_BOOL || wreg->dtype > base::DT_STR)
        refuse(wreg, base::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE, "Failed to parse value.");
    const int base_of = wreg->dtype != base::DT_BOOL && strncasecmp(text, "0x", 2) == 0 ? 16 : 10;
    const int size = wreg->dtype_size;
    const int count = wreg->count;
    // Every element holds the same value: the text is parsed once and stored count times.
    char* end = nullptr;
    errno = 0;
    switch (wreg->dtype) {
    case base::DT_BOOL: {
        uint8_t v;
        if (strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) v = 1;
        else if (strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) v = 0;
        else refuse_parse(wreg, false, text);
        for (int i = 0; i < count; ++i) store(buf, 1, i, &v);
        return;
    }
    case base::DT_I8:
    case base::DT_I16:
    case base::DT_I32:
    case base::DT_I64: {
        const long long v = strtoll(text, &end, base_of);
        const int error = errno;
        if (end == text || *end != '\0') refuse_parse(wreg, false, text);
        if (wreg->dtype == base::DT_I64) {
            if ((v == LLONG_MAX || v == LLONG_MIN) && error == ERANGE) refuse_parse(wreg, true, text);
            const int64_t out = v;
            for (int i = 0; i < count; ++i) store(buf, 8, i, &out);
            return;
        }
        const long long low = wreg->dtype == base::DT_I8 ? -128 : wreg->dtype == base::DT_I16 ? -32768 : -2147483648LL;
        const long long high = wreg->dtype == base::DT_I8 ? 127 : wreg->dtype == base::DT_I16 ? 32767 : 2147483647LL;
        if (v == LLONG_MAX || v == LLONG_MIN || v < low || v > high) refuse_parse(wreg, true, text);
        const int8_t v8 = static_cast<int8_t>(v);
        const int16_t v16 = static_cast<int16_t>(v);
        const int32_t v32 = static_cast<int32_t>(v);
        const void* value = size == 1 ? static_cast<const void*>(&v8) : size == 2 ? static_cast<const void*>(&v16) : &v32;
        for (int i = 0; i < count; ++i) store(buf, size, i, value);
        return;
    }
    case base::DT_BYTE:
    case base::DT_UI16:
    case base::DT_UI32:
    case base::DT_UI64: {
        const unsigned long long v = strtoull(text, &end, base_of);
        const int error = errno;
        // Text without digits, or with more after them, is no number: never written as 0.
        if (end == text || *end != '\0') refuse_parse(wreg, false, text);
        if (wreg->dtype == base::DT_UI64) {
            if (v == ULLONG_MAX && error == ERANGE) refuse_parse(wreg, true, text);
            errno = 0;
            if (strtoll(text, nullptr, base_of) < 0) refuse_parse(wreg, true, text);
            const uint64_t out = v;
            for (int i = 0; i < count; ++i) store(buf, 8, i, &out);
            return;
        }
        const unsigned long long high = wreg->dtype == base::DT_BYTE ? 255ULL : wreg->dtype == base::DT_UI16 ? 65535ULL : 4294967295ULL;
        if (v == ULLONG_MAX || v > high) refuse_parse(wreg, true, text);
        const uint8_t v8 = static_cast<uint8_t>(v);
        const uint16_t v16 = static_cast<uint16_t>(v);
        const uint32_t v32 = static_cast<uint32_t>(v);
        const void* value = size == 1 ? static_cast<const void*>(&v8) : size == 2 ? static_cast<const void*>(&v16) : &v32;
        for (int i = 0; i < count; ++i) store(buf, size, i, value);
        return;
    }
    case base::DT_FLT: {
        const float v = strtof(text, &end);
        const int error = errno;
        if (end == text || *end != '\0') refuse_parse(wreg, false, text);
        if (v > FLT_MAX || v < -FLT_MAX || (v == 0.0f && error == ERANGE)) refuse_parse(wreg, true, text);
        for (int i = 0; i < count; ++i) store(buf, 4, i, &v);
        return;
    }
    case base::DT_DBL: {
        const double v = strtod(text, &end);
        const int error = errno;
        if (end == text || *end != '\0') refuse_parse(wreg, false, text);
        if ((v == 0.0 || isinf(v)) && error == ERANGE) refuse_parse(wreg, true, text);
        for (int i = 0; i < count; ++i) store(buf, 8, i, &v);
        return;
    }
    default: refuse(wreg, base::PLC_REGISTER_ERROR_PARSE_WRITE_VALUE, "Failed to parse value.");
    }
}

void PlcWriteActionThread::write_register(wreg_t* wreg, const void* data, size_t size, int dtype, int count) {
    WriteValue value;
    make_write_value(wreg, data, size, dtype, count, value);
    const bool network = plc->pctx.serial_dev == nullptr || plc->pctx.serial_dev[0] == '\0';
    try {
        if (plc->pctx.stop_event != nullptr && quorcomp_sys_event_wait(plc->pctx.stop_event, 0) == 0)
            throw PlcInterruptException();
        plc_open();
        client->wreg_put(wreg, &value.val);
        if (network) plc_close(false);
    } catch (PlcException&) {
        // Whatever state the exchange left the connection in, the next write starts afresh.
        if (network) {
            try {
                plc_close(true);
            } catch (...) {
            }
        }
        throw;
    }
}

namespace {

// A register's fixed value parsed: count elements (for a string, its characters) in a
// zero-filled buffer of `bytes` (a string's with its terminator).
struct FixValue {
    explicit FixValue(const wreg_t* wreg) {
        const bool is_str = wreg->dtype == base::DT_STR;
        const size_t length = wreg->fix_value != nullptr ? strlen(wreg->fix_value) : 0;
        count = is_str ? static_cast<int>(length) : wreg->count;
        bytes = is_str ? length + 1 : static_cast<size_t>(count < 0 ? 0 : count) * static_cast<size_t>(wreg->dtype_size);
        buf = calloc(bytes == 0 ? 1 : bytes, 1);
        if (buf == nullptr) throw PlcException("Failed to parse value. [malloc]", base::PLC_ERROR_CAUSE_NO_MEMORY);
    }
    ~FixValue() { free(buf); }
    FixValue(const FixValue&) = delete;
    FixValue& operator=(const FixValue&) = delete;

    int count;
    size_t bytes;
    void* buf;
};

}  // namespace

void PlcWriteActionThread::write_fix_value(wreg_t* wreg) {
    FixValue value(wreg);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[PlcWriteActionThread][write_fix_value] dtype=%d dsz=%d cnt=%d", wreg->dtype,
             static_cast<int>(value.bytes), value.count);
    parse_fix_value(wreg, value.buf);
    write_register(wreg, value.buf, value.bytes, wreg->dtype, value.count);
}

void PlcWriteActionThread::check_fix_value(const wreg_t* wreg) {
    FixValue value(wreg);
    parse_fix_value(wreg, value.buf);
    WriteValue converted;
    make_write_value(wreg, value.buf, value.bytes, wreg->dtype, value.count, converted);
}

const QUOR_INCOLUMN* PlcWriteActionThread::find_write_column(const wreg_t* wreg, const QUOR_INCOLUMN_LIST* columns) {
    const char* component = wreg->write_component != nullptr ? wreg->write_component : "";
    const char* data_name = wreg->write_data != nullptr ? wreg->write_data : "";
    const QUOR_INCOLUMN* found = nullptr;
    for (int i = 0; columns != nullptr && i < columns->column_count; ++i) {
        const QUOR_INCOLUMN& c = columns->incolumns[i];
        if (c.source_component != nullptr && c.data_name != nullptr && strcmp(c.source_component, component) == 0 &&
            strcmp(c.data_name, data_name) == 0)
            found = &c;  // the last one in list order
    }
    return found;
}

void PlcWriteActionThread::write_component_value(wreg_t* wreg, const QUOR_INCOLUMN* found) {
    static const char* const PREFIX = "[PlcWriteActionThread][write_component_value]";
    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s value_incolumn=%s:%s (array=%u)", PREFIX,
             quor::core::cutForEcho(found->source_component).c_str(), quor::core::cutForEcho(found->data_name).c_str(),
             static_cast<unsigned>(found->data_type.array));
    quor_time_t ts = 0;
    void* data = nullptr;
    size_t size = 0;
    // The framework keeps the copy in the in-column; the list entry is the framework's own.
    if (!quor_incolumn_get_last_value(const_cast<QUOR_INCOLUMN*>(found), &ts, &data, &size))
        throw PlcFrameworkException("quor_incolumn_get_last_value error");
    quor_log(QUOR_LOG_LEVEL_DEBUG, "%s last value size=%d", PREFIX, static_cast<int>(size));
    if (ts == 0 && size == 0)
        refuse(wreg, base::PLC_REGISTER_ERROR_OTHER,
               std::string("Latest value is not exist (rname=") + (wreg->address_text != nullptr ? wreg->address_text : "") +
                   " raddr=" + (wreg->address != nullptr ? wreg->address : "") + ")");
    const int dtype = conv_dtype_to_plc_dtype(found->data_type);
    const int count = dtype == base::DT_STR ? wreg->count : (found->data_type.array == 0 ? 1 : found->data_type.array);
    write_register(wreg, data, size, dtype, count);
}

}  // namespace corvantaquor::component::standard::action::commons::plc
