// ModbusBaseClient exchanges: one request, one reply received into res_buf in three stages,
// checked field by field against the request, then placed into the registers' data.
//
// Reply positions (byte offsets):
//   item                                   TCP   RTU
//   transaction id (2)                      0     -
//   protocol id (2)                         2     -
//   unit id / slave address                 6     0
//   function code                           7     1
//   byte count (1-4) / exception code       8     2
//   first data byte (1-4)                   9     3
//   echoed address (15, 16)                 8     2
//   echoed quantity (15, 16)               10     4
//   CRC (2)                                 -     last two
//
// Expected reply length from the request (function f, quantity q):
//   f 1, 2: 9 + ceil(q/8) (RTU 5 + ...); f 3, 4: 9 + 2q (RTU 5 + 2q); else 12 (RTU 8);
//   an exception reply 9 (RTU 5).
//
// The function code decides how much of a reply follows it (a byte count, or a write's echo of
// four bytes). A reply to another function is therefore judged on its head alone, before its
// length: gathering it by its own shape would wait out the read time-out for bytes that never
// come (a read answered as a write), or take the next reply's bytes as its own.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logging.h"
#include "modbus_client.h"
#include "modbus_placement.h"

// The DEBUG lines of every exchange: the level is tested in place, so that a line the log drops
// costs a load and a compare, not a call.
#define MB_DEBUG(...)                                                  \
    do {                                                               \
        if (::quor::core::logLevelKeeps(QUOR_LOG_LEVEL_DEBUG))         \
            quor_log(QUOR_LOG_LEVEL_DEBUG, __VA_ARGS__);                \
    } while (0)

namespace corvantaquor::component::standard::commons::plc::modbus {

namespace {

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The length of the reply a request asks for (see the table above).
inline int response_length(const unsigned char* request, int tcp) {
    const int base = tcp ? 9 : 5;
    const int func = tcp ? request[7] : request[1];
    const int q = tcp ? be16(request + 10) : be16(request + 4);
    if (func == 1 || func == 2) return base + (q + 7) / 8;
    if (func == 3 || func == 4) return base + 2 * q;
    return tcp ? 12 : 8;
}

std::string hex(unsigned value, int digits) {
    char text[16];
    snprintf(text, sizeof(text), "%0*x", digits, value);
    return text;
}

[[noreturn]] void fail(PlcRegisterErrorInfo& info, const char* code, const std::string& text) {
    info.error_type = PLC_REGISTER_ERROR_PROTOCOL;
    info.error_code = code;
    throw PlcRegisterException(text, info);
}

// The placement forms this machine runs best, chosen once.
const placement::Vectors VECTORS = placement::best();

void place_words(_reg_t* reg, const unsigned char* wire, int nregs) { placement::words_in(VECTORS, reg, wire, nregs); }

void place_bits(_reg_t* reg, const unsigned char* field, int first_bit, int nbits) {
    placement::bits_in(VECTORS, reg, field, first_bit, nbits);
}
}  // namespace

int ModbusBaseClient::compute_meta_len_after_func(int func) {
    if (func >= 0 && func <= 4) return 1;
    if (func == 5 || func == 6 || func == 15 || func == 16) return 4;
    return 1;
}

int ModbusBaseClient::compute_data_len_after_meta(const unsigned char* frame, int tcp) {
    if (tcp) return frame[7] > 4 ? 0 : frame[8];
    return frame[1] > 4 ? 2 : frame[2] + 2;
}

int ModbusBaseClient::calc_res_len_from_request(pctx_t*, const unsigned char* request, int tcp) {
    return response_length(request, tcp);
}

// A dump line's format for 0 to 16 bytes of " %02x": the bytes go to the logger as arguments,
// so they are formatted only when DEBUG lines are kept (the dump runs on every group exchange).
namespace {

#define HEX1 " %02x"
#define HEX2 HEX1 HEX1
#define HEX4 HEX2 HEX2
#define HEX8 HEX4 HEX4
const char* const DUMP_FORMATS[17] = {
    "",          HEX1,        HEX2,        HEX2 HEX1,        HEX4,        HEX4 HEX1,
    HEX4 HEX2,   HEX4 HEX2 HEX1,           HEX8,             HEX8 HEX1,   HEX8 HEX2,
    HEX8 HEX2 HEX1,          HEX8 HEX4,    HEX8 HEX4 HEX1,   HEX8 HEX4 HEX2,
    HEX8 HEX4 HEX2 HEX1,     HEX8 HEX8,
};
#undef HEX1
#undef HEX2
#undef HEX4
#undef HEX8

}  // namespace

void ModbusBaseClient::debug_grp_dump(const char* label, const unsigned char* bytes, int length) {
    if (!::quor::core::logLevelKeeps(QUOR_LOG_LEVEL_DEBUG)) return;
    MB_DEBUG("%s sz:[%d]", label, length);
    for (int at = 0; at < length; at += 16) {
        const int n = length - at < 16 ? length - at : 16;
        unsigned b[16] = {};
        for (int i = 0; i < n; ++i) b[i] = bytes[at + i];
        MB_DEBUG(DUMP_FORMATS[n], b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                 b[10], b[11], b[12], b[13], b[14], b[15]);
    }
}

int ModbusBaseClient::recv_res(pctx_t* ctx, unsigned char* buf, int tcp) { return receive_reply(ctx, buf, tcp); }

// recv_res, compiled into each exchange.
[[gnu::always_inline]] inline int ModbusBaseClient::receive_reply(pctx_t* ctx, unsigned char* buf, int tcp,
                                                                  int request_func) {
    int have = 0;
    const bool debug = ::quor::core::logLevelKeeps(QUOR_LOG_LEVEL_DEBUG);  // asked once per reply
    // Receives until the reply holds `end` bytes; false when a receive ends or fails.
    auto fill = [&](int step, int end) {
        while (have < end) {
            if (debug)
                quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][recv_res]recv step=%d msg_len=%d len_to_read=%d",
                         step, have, end - have);
            const int rc = conn->receive(buf + have, static_cast<size_t>(end - have), ctx->stop_event);
            if (debug) quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][recv_res]recv rc=%d", rc);
            if (rc <= 0) return false;
            have += rc;
        }
        return true;
    };
    // The header up to the function code, what follows the function code, then the rest.
    if (!fill(0, tcp ? 8 : 2)) return -2;
    const int func = buf[tcp ? 7 : 1];
    if (request_func >= 0 && func != request_func && func < 0x80) return have;
    if (!fill(1, have + compute_meta_len_after_func(func))) return -2;
    const int size = compute_data_len_after_meta(buf, tcp);
    if (have + size > MODBUS_BUF_SIZE) return -3;
    if (!fill(2, have + size)) return -2;
    return check_crc(ctx, buf, have);
}

namespace {

// What the reply checks found: the first check that failed (in check_res's order) and the two
// values its text names. Judging allocates nothing; the error text is made only for a failure.
enum class Fault : uint8_t { NONE, TID, PID, SLAVE, EXCEPTION, BAD_EXCEPTION, LENGTH, FUNCTION, ADDRESS, COUNT };
struct Verdict {
    Fault fault;
    int result;  // the count (Fault::NONE)
    int got, want;
};

[[gnu::always_inline]] inline Verdict judge(const unsigned char* request, const unsigned char* response, int length,
                                             int tcp) {
    if (tcp) {
        if (be16(response) != be16(request)) return {Fault::TID, 0, be16(response), be16(request)};
        if (be16(response + 2) != 0) return {Fault::PID, 0, be16(response + 2), 0};
    } else if (request[0] != 0 && response[0] != request[0]) {
        return {Fault::SLAVE, 0, response[0], request[0]};
    }
    const int o = tcp ? 7 : 1;  // function code
    const int func = response[o], want_func = request[o];
    if (func > 127) {
        if (length == (tcp ? 9 : 5) && func == want_func + 128) return {Fault::EXCEPTION, 0, response[o + 1], 0};
        return {Fault::BAD_EXCEPTION, 0, 0, 0};
    }
    if (func != want_func) return {Fault::FUNCTION, 0, func, want_func};
    const int expected = response_length(request, tcp);
    if (length != expected) return {Fault::LENGTH, 0, length, expected};
    const int q = be16(request + o + 3);
    int got = 0, want = 0;
    switch (func) {
        case 1:
        case 2:
            got = response[o + 1], want = (q + 7) / 8;
            break;
        case 3:
        case 4:
            got = response[o + 1] / 2, want = q;
            break;
        case 15:
        case 16:
            // The echo names the registers written: a different address is a different write.
            if (be16(response + o + 1) != be16(request + o + 1))
                return {Fault::ADDRESS, 0, be16(response + o + 1), be16(request + o + 1)};
            got = be16(response + o + 3), want = q;
            break;
        default:
            return {Fault::NONE, 1, 0, 0};
    }
    if (got != want) return {Fault::COUNT, 0, got, want};
    return {Fault::NONE, got, 0, 0};
}

// Replies that cannot be trusted to end where the next begins: the connection goes.
bool is_framing_fault(Fault fault) {
    return fault == Fault::TID || fault == Fault::PID || fault == Fault::BAD_EXCEPTION || fault == Fault::LENGTH ||
           fault == Fault::FUNCTION;
}

[[noreturn]] void reject(const Verdict& v, PlcRegisterErrorInfo info) {
    const std::string got = std::to_string(v.got), want = std::to_string(v.want);
    switch (v.fault) {
        case Fault::TID:
            fail(info, PLC_REGISTER_ERROR_CODE_TRANCACT_ID,
                 "Invalid transaction ID received 0x" + hex(v.got, 2) + " (not 0x" + hex(v.want, 4) + ")");
        case Fault::PID:
            fail(info, PLC_REGISTER_ERROR_CODE_PROTOCOL_ID, "Invalid protocol ID received 0x" + hex(v.got, 2) + " (not 0x0)");
        case Fault::SLAVE:
            fail(info, PLC_REGISTER_ERROR_CODE_SLAVE_ID, "Response slave " + got + " isn't the requested slave " + want);
        case Fault::EXCEPTION:
            fail(info, got.c_str(), "Exception response (code=" + got + ")");
        case Fault::BAD_EXCEPTION:
            fail(info, PLC_REGISTER_ERROR_CODE_INVALID_RES, "Exception response (invalid exception code)");
        case Fault::LENGTH:
            fail(info, PLC_REGISTER_ERROR_CODE_RES_SIZE,
                 "Response length not corresponding to the computed length (" + got + " != " + want + ")");
        case Fault::FUNCTION:
            fail(info, PLC_REGISTER_ERROR_CODE_FUNC_CODE,
                 "Response function not corresponding to the request (0x" + hex(v.got, 1) + " != 0x" + hex(v.want, 1) +
                     ")");
        case Fault::ADDRESS:
        case Fault::COUNT:
        case Fault::NONE:
            break;
    }
    fail(info, PLC_REGISTER_ERROR_CODE_ADDR_CNT, "Address count not corresponding to the request (" + got + " != " + want + ")");
}

PlcRegisterErrorInfo info_of(int32_t kind, const char* name, const char* address) {
    return PlcRegisterErrorInfo{0, kind, name != nullptr ? name : "", address != nullptr ? address : "", ""};
}

}  // namespace

int ModbusBaseClient::check_res(pctx_t*, const unsigned char* request, const unsigned char* response, int length,
                                int tcp, PlcRegisterErrorInfo info) {
    const Verdict v = judge(request, response, length, tcp);
    if (v.fault != Fault::NONE) reject(v, std::move(info));
    return v.result;
}

// res_buf holds the reply and zeros after it, as if zero-filled before the receive: after a
// reply of `received` bytes only what an earlier, longer reply left past it is cleared (the
// receive overwrote the rest), so a poll of the same registers clears nothing. After a failed
// receive (0) the whole buffer is cleared.
void ModbusBaseClient::clear_reply_tail(int received) {
    if (received == 0) {
        memset(res_buf, 0, static_cast<size_t>(res_buf_size));
    } else if (res_dirty_ > received) [[unlikely]] {
        memset(res_buf + received, 0, static_cast<size_t>(res_dirty_ - received));
    }
    res_dirty_ = received;
}

namespace {

// A receive that failed (rc below 1): where the stream stands is unknown, so the connection
// goes before the error is thrown (a late rest would be read as the next reply).
[[noreturn, gnu::cold, gnu::noinline]] void receive_failed(PlcConnection& conn, int rc, int32_t kind,
                                                           const char* name, const char* address) {
    conn.close();
    const std::string text = "Receive response error (rc=" + std::to_string(rc) + ")";
    if (rc == -1) {
        PlcRegisterErrorInfo info = info_of(kind, name, address);
        fail(info, PLC_REGISTER_ERROR_CODE_INVALID_CRC, text);
    }
    throw PlcNetworkException(text, PLC_ERROR_CAUSE_NETWORK_ACCESS, conn.get_host(), conn.get_port(),
                              PlcNetworkException::RECEIVE);
}

// A reply that failed its checks; one that cannot be trusted to end where the next begins
// takes the connection with it.
[[noreturn, gnu::cold, gnu::noinline]] void refuse(PlcConnection& conn, const Verdict& v, int32_t kind,
                                                   const char* name, const char* address) {
    if (is_framing_fault(v.fault)) conn.close();
    reject(v, info_of(kind, name, address));
}

}  // namespace

// The error information of a failure is made only when one happens: the success path of an
// exchange copies no text, and is compiled into each of its callers.
[[gnu::always_inline]] inline int ModbusBaseClient::exchange(const unsigned char* request, uint32_t length, int tcp,
                                                             int32_t kind, const char* name, const char* address) {
    int rc;
    try {
        conn->send(const_cast<unsigned char*>(request), length, ctx->stop_event);
        rc = receive_reply(ctx, res_buf, tcp, request[tcp ? 7 : 1]);
    } catch (...) {
        // A time-out, the stop event or a reset leaves the stream at an unknown point: a reply
        // arriving late would be taken for the next request's. The exception passes unchanged.
        clear_reply_tail(0);
        conn->close();
        throw;
    }
    if (kind == PLC_REGISTER_KIND_GROUP) MB_DEBUG("[ModbusBaseClient][get_one_grp]recive rc[%d]", rc);
    // A received reply's length is the count of its bytes; after a failure what arrived is unknown.
    if (rc < 1) [[unlikely]] {
        clear_reply_tail(0);
        receive_failed(*conn, rc, kind, name, address);
    }
    clear_reply_tail(rc);
    const Verdict v = judge(request, res_buf, rc, tcp);
    if (v.fault != Fault::NONE) [[unlikely]]
        refuse(*conn, v, kind, name, address);
    return v.result;
}

void ModbusBaseClient::reg_get(_reg_t* reg) {
    MB_DEBUG("[ModbusBaseClient][reg_get]start %s", reg->name);
    auto* rreg = static_cast<_rreg_t*>(reg->proto);
    reg->valid = 0;
    const int n = exchange(rreg->buf, rreg->len, rreg->tcp, PLC_REGISTER_KIND_READ, reg->name, reg->address);
    const int o = rreg->tcp ? 7 : 1;
    const unsigned char* data = res_buf + o + 2;
    if (res_buf[o] == 1 || res_buf[o] == 2)
        place_bits(reg, data, 0, rreg->rcnt);
    else
        place_words(reg, data, n);
    reg->valid = 1;
    MB_DEBUG("[ModbusBaseClient][reg_get]end %s", reg->name);
}

void ModbusBaseClient::grp_set_dat(_reg_t* reg, const unsigned char* data, int func, int start) {
    auto* rreg = static_cast<_rreg_t*>(reg->proto);
    const int o = rreg->addr - start;
    if (func == 1 || func == 2)
        place_bits(reg, data, o, rreg->rcnt);
    else
        place_words(reg, data + 2 * o, rreg->rcnt);
}

void ModbusBaseClient::get_one_grp(pctx_t*, _rgrp_t* grp, _grp_req* req) {
    auto* first = static_cast<_rreg_t*>(grp->reg_array[req->roff]->proto);
    for (int k = 0; k < req->wcnt; ++k) grp->reg_array[req->roff + k]->valid = 0;
    auto* buf = static_cast<unsigned char*>(req->buf);
    debug_grp_dump("[ModbusBaseClient][get_one_grp] pkt:", buf, req->req_size);
    const int n = exchange(buf, req->req_size, first->tcp, PLC_REGISTER_KIND_GROUP, grp->regs->name, grp->regs->address);
    MB_DEBUG("[ModbusBaseClient][get_one_grp]check response OK!!rcnt[%d]", n);
    const int o = first->tcp ? 7 : 1;
    for (int k = 0; k < req->wcnt; ++k) grp_set_dat(grp->reg_array[req->roff + k], res_buf + o + 2, res_buf[o], first->addr);
    for (int k = 0; k < req->wcnt; ++k) grp->reg_array[req->roff + k]->valid = 1;
}

void ModbusBaseClient::grp_get(_rgrp_t* grp) {
    MB_DEBUG("[ModbusBaseClient][grp_get]start");
    std::vector<PlcRegisterErrorInfo> failures;  // allocated only when a request fails
    for (_grp_req* req = grp->reqs; req != nullptr; req = req->next) {
        try {
            get_one_grp(ctx, grp, req);
        } catch (PlcRegisterException& e) {
            // Fails again at every cycle: once, then counted, by the failure's type.
            quor_log_repeated(("group request failure: " + e.info.get_error_type()).c_str(), QUOR_LOG_LEVEL_ERROR,
                              "%s", e.get_message().c_str());
            failures.push_back(e.info);
        }
    }
    for (int k = 0; k < grp->reg_array_count; ++k) {
        _reg_t* reg = grp->reg_array[k];
        if (static_cast<_rreg_t*>(reg->proto)->grp_no != 0) continue;
        try {
            reg_get(reg);
        } catch (PlcRegisterException& e) {
            quor_log_repeated(("register failure in a group: " + e.info.get_error_type()).c_str(),
                              QUOR_LOG_LEVEL_ERROR, "%s", e.get_message().c_str());
            failures.push_back(e.info);
        }
    }
    if (!failures.empty()) throw PlcGroupRegisterException("Group read error", failures);
    MB_DEBUG("[ModbusBaseClient][grp_get]end");
}

void ModbusBaseClient::wreg_put(wreg_t* wreg, wval_t* val) {
    auto* rreg = static_cast<_rreg_t*>(wreg->proto);
    const int head = rreg->tcp ? 12 : 6;
    const int q = rreg->rcnt;
    unsigned char* data = rreg->buf + head + 1;
    const bool is_str = wreg->dtype == DT_STR;
    if ((is_str && val->str == nullptr) || (!is_str && val->values == nullptr)) {
        PlcRegisterErrorInfo info = info_of(PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
        info.error_type = PLC_REGISTER_ERROR_PARSE_WRITE_VALUE;
        throw PlcRegisterException("Write value missing [" + info.reg_address + "]", info);
    }
    // Elements past those given are written as 0: the quantity is fixed by the configuration.
    const int elements = val->count < wreg->count ? (val->count < 0 ? 0 : val->count) : wreg->count;
    int bytes;
    if (rreg->func == 15) {
        bytes = (q + 7) / 8;
        memset(data, 0, bytes);
        for (int i = 0; i < q && i < elements; ++i)
            if ((val->values[i] & 0xFF) != 0) data[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
    } else {
        bytes = 2 * q;
        memset(data, 0, bytes);
        if (is_str) {
            const size_t len = strnlen(val->str, static_cast<size_t>(bytes));
            for (size_t i = 0; i < len; ++i) data[i ^ 1] = static_cast<unsigned char>(val->str[i]);
        } else {
            const int size = wreg->dtype == DT_BOOL ? 2 : wreg->dtype_size;
            const int words = size / 2 > 0 ? size / 2 : 1;
            for (int e = 0; e < elements && (e + 1) * words <= q; ++e) {
                uint64_t v = val->values[e];
                if (wreg->dtype == DT_BOOL) v = (v & 0xFF) != 0;
                for (int w = 0; w < words; ++w) {
                    // word w counted from the most significant (big) or least significant (little)
                    const int shift = wreg->endian == PLC_ENDIAN_BIG ? 16 * (words - 1 - w) : 16 * w;
                    unsigned char* out = data + 2 * (e * words + w);
                    out[0] = static_cast<unsigned char>(v >> (shift + 8));
                    out[1] = static_cast<unsigned char>(v >> shift);
                }
            }
        }
    }
    rreg->buf[head] = static_cast<unsigned char>(bytes);
    rreg->len = static_cast<uint32_t>(head + 1 + bytes);
    send_msg_pre(rreg);
    exchange(rreg->buf, rreg->len, rreg->tcp, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
}

}  // namespace corvantaquor::component::standard::commons::plc::modbus
