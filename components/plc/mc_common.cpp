// Device numbers, write data and reply gathering shared by the MC protocol clients.
#include "mc_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

namespace {

// Returns 99 for anything that is no digit, which is above both 10 and 16, so the caller's one
// test against the base rejects foreign characters and digits too large for the base alike, such
// as A in decimal.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

// Writes out only when the result is Number. A sign, a space or a 0x prefix makes the text
// NotANumber. In base 16, "1F" gives 1 * 16 + 15 = 31. The result is narrowed to 32 bits, so max
// must fit in an int32_t.
McNumber mc_parse_device_number(const char* text, int base, int64_t max, int32_t* out) {
    if (text == nullptr || *text == '\0') return McNumber::NotANumber;
    int64_t value = 0;
    bool past = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const int d = digit_value(*p);
        if (d >= base) return McNumber::NotANumber;
        // Saturated past max, so that a long number is still read to its end for other characters.
        if (!past) value = value * base + d;
        past = past || value > max;
    }
    if (past) return McNumber::PastDevices;
    *out = static_cast<int32_t>(value);
    return McNumber::Number;
}

namespace {

std::string device_number_text(const McDeviceForm& form, int64_t number) {
    char digits[32];
    snprintf(digits, sizeof digits, form.base == 16 ? "%llX" : "%lld", static_cast<long long>(number));
    return std::string(form.name) + digits;
}

}  // namespace

// The address must begin with the device name, since name_len characters are skipped unchecked.
// Both parse failures leave by exception, so head holds a parsed number from there on.
int32_t mc_head_device(const McDeviceForm& form, const char* address, int64_t max, int64_t points, int32_t kind,
                       const char* name, const std::string& text) {
    int32_t head = 0;
    const McNumber number = mc_parse_device_number(address + form.name_len, form.base, max, &head);
    if (number == McNumber::NotANumber)
        mc_throw_register("Invalid device number. [" + text + "] (" + form.name + " takes " +
                              (form.base == 16 ? "hexadecimal" : "decimal") + " digits only)",
                          PLC_REGISTER_ERROR_RANGE, kind, name, text.c_str());
    if (number == McNumber::PastDevices)
        mc_throw_register("Device number out of range. [" + text + "] (" + device_number_text(form, 0) + " to " +
                              device_number_text(form, max) + ")",
                          PLC_REGISTER_ERROR_RANGE, kind, name, text.c_str());
    // Tests the last device touched, in 64-bit arithmetic because points is int64_t. With max 7999
    // and head 7990, 10 points end at 7999 and pass, while 11 are refused.
    if (head + points - 1 > max)
        mc_throw_register("Register range past " + device_number_text(form, max) + ". [" + text + "] (" +
                              std::to_string(points) + (form.is_bit ? " bits)" : " words)"),
                          PLC_REGISTER_ERROR_RANGE, kind, name, text.c_str());
    return head;
}

// Returns the bytes written, -1 for an unknown dtype or -2 when the value is unusable or does not
// fit; out is untouched on both failures. For DT_BOOL rcnt counts points, otherwise words.
int mc_encode_write_data(const wval_t* val, unsigned rcnt, int dtype, unsigned char* out, size_t capacity) {
    if (dtype == DT_BOOL) {
        // Two points share a byte, the first in the high nibble: values 1, 0, 1 with rcnt 3 take 2
        // bytes, 10 10.
        const size_t length = (rcnt + 1) / 2;
        if (length > capacity || val->values == nullptr || val->count < 0 ||
            static_cast<unsigned>(val->count) > rcnt)
            return -2;
        std::memset(out, 0, length);
        for (int i = 0; i < val->count; ++i)
            if (val->values[i] != 0) out[i / 2] |= static_cast<unsigned char>(i % 2 == 0 ? 0x10 : 0x01);
        return static_cast<int>(length);
    }
    size_t width;
    switch (dtype) {
    case DT_I16:
    case DT_UI16: width = 2; break;
    case DT_I32:
    case DT_UI32:
    case DT_FLT: width = 4; break;
    case DT_I64:
    case DT_UI64:
    case DT_DBL: width = 8; break;
    case DT_STR: width = 1; break;
    default: return -1;
    }
    const size_t length = 2 * static_cast<size_t>(rcnt);
    if (length > capacity) return -2;
    if (dtype == DT_STR) {
        // The search stops at val->size, so the text needs no terminator. A null string writes
        // only zeros.
        const size_t n = val->str == nullptr ? 0 : strnlen(val->str, static_cast<size_t>(val->size));
        if (n > length) return -2;
        std::memset(out, 0, length);
        if (n > 0) std::memcpy(out, val->str, n);
        return static_cast<int>(length);
    }
    // A negative count must be caught before the cast to size_t turns it into a huge number. Three
    // DT_I32 values need 12 bytes, so rcnt 5 (10 bytes) is refused.
    if (val->count < 0 || (val->count > 0 && val->values == nullptr) ||
        static_cast<size_t>(val->count) * width > length)
        return -2;
    std::memset(out, 0, length);
    for (int i = 0; i < val->count; ++i) {
        const uint64_t slot = val->values[i];
        // Shifting puts the low byte first whatever the host's byte order: 0x1234 as DT_UI16
        // becomes 34 12.
        for (size_t b = 0; b < width; ++b) out[i * width + b] = static_cast<unsigned char>(slot >> (8 * b));
    }
    return static_cast<int>(length);
}

void mc_receive_exact(PlcConnection& conn, unsigned char* buf, size_t len, event_t* stop_event) {
    size_t have = 0;
    while (have < len) {
        // Asks for no more than is still missing, so bytes of a following reply stay in the
        // stream.
        const int n = conn.receive(buf + have, len - have, stop_event);
        if (n < 0)
            throw PlcNetworkException("Receive error. [ret:" + std::to_string(n) + "]", PLC_ERROR_CAUSE_NETWORK_ACCESS,
                                      conn.get_host(), conn.get_port(), PlcNetworkException::RECEIVE);
        if (n == 0) {
            conn.close();
            throw PlcNetworkException("Receive error. [ret:0]", PLC_ERROR_CAUSE_CONN_REFUSED, conn.get_host(),
                                      conn.get_port(), PlcNetworkException::RECEIVE);
        }
        have += static_cast<size_t>(n);
    }
}

// Writes one byte, 0 or 1, per bit, lowest bit first. With first 6 and count 3 it takes bits 6 and
// 7 of data[0], then bit 0 of data[1].
void mc_unpack_bits(const unsigned char* data, int first, int count, unsigned char* out) {
    for (int i = 0; i < count; ++i) {
        const int k = first + i;
        out[i] = static_cast<unsigned char>((data[k / 8] >> (k % 8)) & 1);
    }
}

void mc_unpack_nibbles(const unsigned char* data, int count, unsigned char* out) {
    for (int i = 0; i < count; ++i) {
        const unsigned char byte = data[i / 2];
        // Even points sit in the high nibble, so 0x10 gives 1, 0; any nonzero nibble counts as 1.
        out[i] = ((i % 2 == 0 ? byte >> 4 : byte & 0x0F) != 0) ? 1 : 0;
    }
}

std::unique_ptr<PlcConnection> mc_make_connection(pctx_t* ctx, std::unique_ptr<PlcConnection> given) {
    if (given) return given;
    return std::make_unique<TcpPlcConnection>(ctx->host != nullptr ? ctx->host : "", ctx->port,
                                              static_cast<unsigned>(ctx->connect_timeout),
                                              static_cast<unsigned>(ctx->timeout));
}

// The buffer comes from calloc, so its owner must release it with free, not delete.
unsigned char* mc_alloc_res_buf(int size) {
    auto* buf = static_cast<unsigned char*>(calloc(static_cast<size_t>(size), 1));
    if (buf == nullptr) throw PlcException("Allocation error in constructor", PLC_ERROR_CAUSE_NO_MEMORY);
    return buf;
}

// Never returns, which callers such as mc_head_device rely on. Null name and address become empty
// text, because a std::string cannot be built from a null pointer.
void mc_throw_register(const std::string& message, int32_t type, int32_t kind, const char* name, const char* address,
                       const std::string& code) {
    throw PlcRegisterException(message, PlcRegisterErrorInfo{type, kind, name != nullptr ? name : "",
                                                             address != nullptr ? address : "", code});
}

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
