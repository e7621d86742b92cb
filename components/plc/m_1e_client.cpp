// M1eClient: the 1E device table, set-up of batch reads and writes, and the exchanges.
#include "m_1e_client.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

// L and S have no code of their own in the 1E frame: they are sent as M.
const mc_reg_def_1e_t g_regs_m_1e[MC1E_REG_COUNT] = {
    {"TN", 2, 0, 10, 0x544E}, {"TS", 2, 1, 10, 0x5453}, {"TC", 2, 1, 10, 0x5443}, {"CN", 2, 0, 10, 0x434E},
    {"CS", 2, 1, 10, 0x4353}, {"CC", 2, 1, 10, 0x4343}, {"X", 1, 1, 16, 0x5820},  {"Y", 1, 1, 16, 0x5920},
    {"M", 1, 1, 10, 0x4D20},  {"L", 1, 1, 10, 0x4D20},  {"S", 1, 1, 10, 0x4D20},  {"F", 1, 1, 10, 0x4620},
    {"B", 1, 1, 16, 0x4220},  {"D", 1, 0, 10, 0x4420},  {"W", 1, 0, 16, 0x5720},  {"R", 1, 0, 10, 0x5220},
};

namespace {

// Length of the fixed part of a request. A read is exactly this long; a write has its data
// appended from this offset, so the two mk_write functions depend on it as well as put_request.
constexpr int REQUEST_SIZE = 12;
constexpr unsigned char CMD_WRITE_BITS = 0x02;
constexpr unsigned char CMD_WRITE_WORDS = 0x03;

McDeviceForm form_of(const mc_reg_def_1e_t& row) { return {row.name, row.name_len, row.is_bit != 0, row.base}; }

// Turns the count byte back into a number of points. 256 does not fit in one byte and is stored as
// 0, so code that sizes a reply or write data must go through here and not use rcnt directly.
int points_of(uint8_t rcnt) { return rcnt == 0 ? MC1E_MAX_POINTS : rcnt; }

// Fills all twelve bytes for reads and writes alike. For D100 with two points the head goes out as
// 64 00 00 00, the code 0x4420 as 20 44 and the count as 02.
void put_request(unsigned char* p, unsigned char command, int32_t head, uint16_t code, uint8_t rcnt) {
    p[0] = command;
    p[1] = 0xFF;
    mc_put_le16(p + 2, 0x0000);
    // The four-byte head is written as two halves, low half first: 70000 is 0x11170, so 0x1170
    // goes to offset 4 and 0x0001 to offset 6. Unsigned arithmetic keeps the shift free of sign
    // bits.
    const auto h = static_cast<uint32_t>(head);
    mc_put_le16(p + 4, h & 0xFFFF);
    mc_put_le16(p + 6, h >> 16);
    mc_put_le16(p + 8, code);
    p[10] = rcnt;
    p[11] = 0x00;
}

}  // namespace

M1eClient::M1eClient(pctx_t* ctx) : M1eClient(ctx, nullptr) {}

M1eClient::M1eClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection)
    : PlcClient(ctx), res_buf(nullptr), res_buf_size(0) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[M1eClient][constructor]start");
    conn = mc_make_connection(ctx, std::move(connection));
    res_buf = mc_alloc_res_buf(MC1E_RES_BUF_SIZE);
    res_buf_size = MC1E_RES_BUF_SIZE;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][constructor]res_buf_size=%d", res_buf_size);
    quor_log(QUOR_LOG_LEVEL_INFO, "[M1eClient][constructor]end");
}

// res_buf is a raw buffer returned with free(), so its allocation has to stay in the malloc
// family.
M1eClient::~M1eClient() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[M1eClient][desctructor]start");
    free(res_buf);
    res_buf = nullptr;
    res_buf_size = 0;
    quor_log(QUOR_LOG_LEVEL_INFO, "[M1eClient][desctructor]end");
}

bool M1eClient::do_open() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][do_open]");
    return conn->connect();
}

void M1eClient::do_close() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][do_close]");
    conn->close();
}

// Compares just the leading letters, ignoring case, so "d100" finds the D row; the digits are left
// to mc_head_device. The result points into the static table, which lets a record keep it without
// owning it.
const mc_reg_def_1e_t* M1eClient::find_reg(const char* address) {
    if (address == nullptr) return nullptr;
    for (const mc_reg_def_1e_t& row : g_regs_m_1e)
        if (strncasecmp(address, row.name, static_cast<size_t>(row.name_len)) == 0) return &row;
    return nullptr;
}

void M1eClient::mk_read_pkt(_rreg_m_1e_t* r) {
    put_request(r->pkt, r->cmd, r->head, r->dev->code, r->rcnt);
    r->pkt_len = REQUEST_SIZE;
}

// Turns a parameter into a ready request: check type against device, work out the points, parse
// the head, then build the packet once for reuse by every reg_get. As the old record is released
// first, a refusal leaves proto null and a later reg_get throws instead of sending a stale
// request.
void M1eClient::reg_init(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][reg_init]%s", reg->name);
    // A record of an earlier set-up is released, not leaked.
    reg_free(reg);
    // Every refusal names the address as the parameter gave it, bit suffix included.
    const std::string address = address_as_sent(*reg);
    // The checks below rely on fail() not returning: dev, for example, is dereferenced right after
    // its null check.
    auto fail = [&](const std::string& message, int32_t type, const std::string& code = "") {
        mc_throw_register(message, type, PLC_REGISTER_KIND_READ, reg->name, address.c_str(), code);
    };
    const mc_reg_def_1e_t* dev = find_reg(reg->address);
    if (dev == nullptr) fail("Unsupport register. '" + address + "')", PLC_REGISTER_ERROR_RANGE);
    int64_t rcnt = 0;
    if (dev->is_bit) {
        if (reg->dtype != DT_BOOL) fail("Bit register is 'BOOL' only. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        // Bit devices use one point per BOOL. Reads of them stop at 255 points, so the count byte
        // 0, standing for 256, comes up only with word reads.
        if (reg->data_size > 255)
            fail("Register count is limit over. [255 < " + std::to_string(reg->data_size) + "]",
                 PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
        if (reg->bit != -1)
            fail("Bit address is word register only. [" + address + "]",
                 PLC_REGISTER_ERROR_DEVICE);
        rcnt = reg->data_size;
    } else {
        if (reg->bit == -1 && reg->dtype == DT_BOOL)
            fail("Unsupport 'BOOL' of word register. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        if (reg->bit != -1 && reg->dtype != DT_BOOL)
            fail(address + " is 'BOOL' only.", PLC_REGISTER_ERROR_DATA_TYPE);
        // This limit is in bytes. 511 bytes of DT_BYTE still round up to 256 words, and 510 bytes
        // of a two-byte type make 255.
        if (reg->data_size > 511)
            fail("Register count is limit over. [255 < " + std::to_string(reg->data_size / 2) + "]",
                 PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
        // Converts the size to whole 16-bit words, rounding up so that the last bit or byte is
        // covered. Four BOOLs from bit 14 need (14 + 4 + 15) / 16 = 2 words, and three DT_BYTE
        // values need (3 + 1) / 2 = 2. The 64-bit casts keep the additions from overflowing.
        if (reg->bit != -1)
            rcnt = (static_cast<int64_t>(reg->bit) + reg->data_size + 15) / 16;
        else if (reg->dtype == DT_I8 || reg->dtype == DT_BYTE)
            rcnt = (static_cast<int64_t>(reg->data_size) + 1) / 2;
        else if (reg->dtype == DT_STR)
            rcnt = (static_cast<int64_t>(reg->count) + 1) / 2;
        else
            rcnt = reg->data_size / 2;
    }
    // Zero has to be refused here: as a count byte it would mean 256 points, and reg_get would
    // wait for that much data.
    if (rcnt < 1 || rcnt > MC1E_MAX_POINTS)
        fail("Register size is limit over. [" + std::to_string(MC1E_MAX_POINTS) + " < " + std::to_string(rcnt) + "]",
             PLC_REGISTER_ERROR_SIZE);
    // The 1E head field is four bytes wide, so the limit passed is INT32_MAX rather than the
    // smaller device limit the 3E client uses.
    const int32_t head =
        mc_head_device(form_of(*dev), reg->address, INT32_MAX, rcnt, PLC_REGISTER_KIND_READ, reg->name, address);
    auto* r = static_cast<_rreg_m_1e_t*>(calloc(1, sizeof(_rreg_m_1e_t)));
    if (r == nullptr) throw PlcException("Failed to register descriptor. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    r->dev = dev;
    r->head = head;
    // 256 & 0xFF gives 0, which points_of reads back as 256.
    r->rcnt = static_cast<uint8_t>(rcnt & 0xFF);
    // The command fixes the unit of the reply: bit units return two points per byte, word units
    // two bytes per point. reg_get makes the same choice from dev->is_bit, so the two must agree.
    r->cmd = dev->is_bit ? 0x00 : 0x01;
    r->pkt = static_cast<unsigned char*>(calloc(32, 1));
    // The record is not yet attached to reg, so reg_free could not reach it; it must be released
    // here before throwing.
    if (r->pkt == nullptr) {
        free(r);
        throw PlcException("Failed to create request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    mk_read_pkt(r);
    reg->proto = r;
}

// Sends one request and reads just the two-byte reply head. A write is finished at that point,
// while reg_get still has to fetch the data that follows, before anything else uses the
// connection.
void M1eClient::exchange(unsigned char* frame, int len, int32_t kind, const char* name, const char* address) {
    conn->send(frame, static_cast<size_t>(len), ctx->stop_event);
    mc_receive_exact(*conn, res_buf, 2, ctx->stop_event);
    // A reply answers with the command plus 0x80, so a word read 0x01 expects 0x81. The command is
    // taken from the frame, not from the record, because writes never set r->cmd.
    const unsigned expected = static_cast<unsigned>(frame[0]) + 0x80;
    if (res_buf[0] != expected || res_buf[1] != 0) {
        // Bytes belonging to the failed reply may still follow, and the next exchange would take
        // them for its own head. Closing the connection discards them.
        conn->close();
        mc_throw_register("Register response error. [rescd:" + std::to_string(res_buf[0]) +
                              " code:" + std::to_string(res_buf[1]) + "]",
                          PLC_REGISTER_ERROR_PROTOCOL, kind, name, address, std::to_string(res_buf[1]));
    }
}

// Runs the prepared request and stores the decoded values in reg->data. valid is cleared first and
// set again last, so an exception anywhere between leaves the register marked as not valid.
void M1eClient::reg_get(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][reg_get]%s[%s]start", reg->name, reg->address);
    reg->valid = 0;
    auto* r = static_cast<_rreg_m_1e_t*>(reg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("eg_get spec error.", PLC_ERROR_CAUSE_INTERNAL);
    exchange(r->pkt, r->pkt_len, PLC_REGISTER_KIND_READ, reg->name, reg->address);
    const int points = points_of(r->rcnt);
    // The reply head carries no length, so the size is derived from the request: 5 bit points fill
    // 3 bytes, and a count byte of 0 on a word device means 256 * 2 = 512 bytes. A wrong figure
    // would put later exchanges out of step.
    const int bytes = r->dev->is_bit ? (points + 1) / 2 : points * 2;
    mc_receive_exact(*conn, res_buf + 2, static_cast<size_t>(bytes), ctx->stop_event);
    const unsigned char* data = res_buf + 2;
    auto* out = static_cast<unsigned char*>(reg->data);
    // Bit points are expanded from half bytes, plain word values are copied, and bits inside words
    // are picked out from reg->bit onwards. The copy uses data_size, so the padding byte of an
    // odd-sized DT_BYTE read is left behind.
    if (r->dev->is_bit)
        mc_unpack_nibbles(data, points, out);
    else if (reg->bit == -1)
        memcpy(out, data, static_cast<size_t>(reg->data_size));
    else
        mc_unpack_bits(data, reg->bit, reg->count, out);
    reg->valid = 1;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][reg_get]%s[%s]end", reg->name, reg->address);
}

// Accepts a register without a record, and clearing proto makes a second call harmless. reg_init
// counts on both.
void M1eClient::reg_free(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][reg_free]%s", reg->name);
    if (auto* r = static_cast<_rreg_m_1e_t*>(reg->proto)) {
        free(r->pkt);
        free(r);
    }
    reg->proto = nullptr;
}

// Group reads are refused for 1E with an exception, not silently ignored. That includes grp_free,
// so cleanup code must not call it for this client either.
void M1eClient::grp_init(_rgrp_t*) { throw PlcException("Unsupported operation", PLC_ERROR_CAUSE_INTERNAL); }
void M1eClient::grp_get(_rgrp_t*) { throw PlcException("Unsupported operation", PLC_ERROR_CAUSE_INTERNAL); }
void M1eClient::grp_free(_rgrp_t*) { throw PlcException("Unsupported operation", PLC_ERROR_CAUSE_INTERNAL); }

// Unlike reg_init, this keeps the old record until the new one is complete, so a refused or failed
// set-up leaves an earlier proto in place.
void M1eClient::wreg_init(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][wreg_init]%s\n", wreg->address);
    const std::string address = address_as_sent(*wreg);
    auto fail = [&](const std::string& message, int32_t type) {
        mc_throw_register(message, type, PLC_REGISTER_KIND_WRITE, wreg->address_text, address.c_str());
    };
    if (wreg->bit != -1)
        fail("Write bit value to word register(bit address) is not supported.", PLC_REGISTER_ERROR_DEVICE);
    const mc_reg_def_1e_t* dev = find_reg(wreg->address);
    if (dev == nullptr) fail("Unsupport register. '" + address + "')", PLC_REGISTER_ERROR_RANGE);
    int64_t rcnt = 0;
    // The order of the cases decides which error is reported: the two 8-bit types are refused
    // before the device kind is looked at, and what remains after the bit device check is word
    // data.
    if (wreg->dtype == DT_BOOL) {
        if (!dev->is_bit) fail("Unsupport 'BOOL' of word register. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        rcnt = wreg->data_size;
    } else if (wreg->dtype == DT_I8) {
        fail("int8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    } else if (wreg->dtype == DT_BYTE) {
        fail("uint8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    } else if (dev->is_bit) {
        fail("Write not bit value to bit register is not supported.", PLC_REGISTER_ERROR_DEVICE);
    } else {
        // Data is sent as whole words, so an odd byte count is rounded up: 5 bytes take 3 words.
        rcnt = (static_cast<int64_t>(wreg->data_size) + 1) / 2;
    }
    // The point count is one byte (0 for 256): more would be cut to another count.
    if (rcnt < 1 || rcnt > MC1E_MAX_POINTS)
        fail("Register count is limit over. [" + std::to_string(MC1E_MAX_POINTS) + " < " + std::to_string(rcnt) + "]",
             PLC_REGISTER_ERROR_SIZE);
    const int32_t head = mc_head_device(form_of(*dev), wreg->address, INT32_MAX, rcnt, PLC_REGISTER_KIND_WRITE,
                                        wreg->address_text, address);
    auto* r = static_cast<_rreg_m_1e_t*>(calloc(1, sizeof(_rreg_m_1e_t)));
    if (r == nullptr) throw PlcException("Failed to register descriptor. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    r->dev = dev;
    r->head = head;
    r->rcnt = static_cast<uint8_t>(rcnt & 0xFF);
    // The type is kept because the values arrive only with wreg_put, where the encoder needs it.
    r->dtype = wreg->dtype;
    // Sized for the largest write, since each wreg_put builds its whole frame in this buffer
    // instead of allocating one.
    r->pkt = static_cast<unsigned char*>(calloc(MC1E_WRITE_PKT_SIZE, 1));
    if (r->pkt == nullptr) {
        free(r);
        throw PlcException("Failed to create request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    wreg_free(wreg);
    wreg->proto = r;
}

// Writes the values behind the fixed part and passes the room left there as the limit. A negative
// result means they could not be encoded.
int M1eClient::mk_write_data(wval_t* val, unsigned short rcnt, int dtype, unsigned char* frame) {
    return mc_encode_write_data(val, rcnt, dtype, frame + REQUEST_SIZE, MC1E_WRITE_PKT_SIZE - REQUEST_SIZE);
}

// Encodes the data first and writes the fixed part only if that worked. On failure size is 0 and
// the result -1, and the frame must not be sent.
int M1eClient::mk_write_pkt(_rreg_m_1e_t* r, wval_t* val, unsigned char* frame, int* size) {
    const int n = mk_write_data(val, static_cast<unsigned short>(points_of(r->rcnt)), r->dtype, frame);
    if (n < 0) {
        *size = 0;
        return -1;
    }
    put_request(frame, r->dev->is_bit ? CMD_WRITE_BITS : CMD_WRITE_WORDS, r->head, r->dev->code, r->rcnt);
    *size = REQUEST_SIZE + n;
    return *size;
}

// Builds the frame in the record's own buffer and sends it, so puts on one wreg must not overlap.
// The reply also lands in res_buf, which reads share.
void M1eClient::wreg_put(wreg_t* wreg, wval_t* val) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][wreg_put]%s", wreg->address);
    auto* r = static_cast<_rreg_m_1e_t*>(wreg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("eg_get spec error.", PLC_ERROR_CAUSE_INTERNAL);
    int size = 0;
    if (mk_write_pkt(r, val, r->pkt, &size) < 0)
        mc_throw_register("Write value does not fit the register. [points:" + std::to_string(points_of(r->rcnt)) +
                              " count:" + std::to_string(val->count) + "]",
                          PLC_REGISTER_ERROR_SIZE, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][wreg_put]After mk_write_pkt rsz = %d", size);
    exchange(r->pkt, size, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
}

void M1eClient::wreg_free(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M1eClient][wreg_free]%s", wreg->address);
    if (auto* r = static_cast<_rreg_m_1e_t*>(wreg->proto)) {
        free(r->pkt);
        free(r);
    }
    wreg->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
