// M3eClient: the device table, set-up of batch reads and writes, and the single exchanges.
// Group reads are in m_3e_group.cpp.
#include "m_3e_client.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

// Order matters: find_reg takes the first row that starts the address (DX before D, ZR before
// Z, STN before S...).
const mc_reg_def_t g_regs[MC3E_REG_COUNT] = {
    {"STS", 3, 1, 10, 0xC7}, {"STC", 3, 1, 10, 0xC6}, {"STN", 3, 0, 10, 0xC8}, {"SM", 2, 1, 10, 0x91},
    {"SD", 2, 0, 10, 0xA9},  {"TS", 2, 1, 10, 0xC1},  {"TC", 2, 1, 10, 0xC0},  {"TN", 2, 0, 10, 0xC2},
    {"CS", 2, 1, 10, 0xC4},  {"CC", 2, 1, 10, 0xC3},  {"CN", 2, 0, 10, 0xC5},  {"SB", 2, 1, 16, 0xA1},
    {"SW", 2, 0, 16, 0xB5},  {"DX", 2, 1, 16, 0xA2},  {"DY", 2, 1, 16, 0xA3},  {"ZR", 2, 0, 10, 0xB0},
    {"X", 1, 1, 16, 0x9C},   {"Y", 1, 1, 16, 0x9D},   {"M", 1, 1, 10, 0x90},   {"L", 1, 1, 10, 0x92},
    {"F", 1, 1, 10, 0x93},   {"V", 1, 1, 10, 0x94},   {"B", 1, 1, 16, 0xA0},   {"D", 1, 0, 10, 0xA8},
    {"W", 1, 0, 16, 0xB4},   {"Z", 1, 0, 10, 0xCC},   {"R", 1, 0, 10, 0xAF},
};

namespace {

// Both batch commands are combined with sub-command 1 for bit devices and 0 for word devices.
constexpr unsigned CMD_BATCH_READ = 0x0401;

McDeviceForm form_of(const mc_reg_def_t& row) { return {row.name, row.name_len, row.is_bit != 0, row.base}; }
constexpr unsigned CMD_BATCH_WRITE = 0x1401;

}  // namespace

// The 15 bytes every request starts with; the request data length is the bytes after offset 9.
void mc3e_put_header(unsigned char* frame, unsigned command, unsigned sub_command, int frame_len) {
    // exchange compares bytes 2 to 6 of the reply with those written here, so a change of route in
    // this function also changes which replies are accepted.
    frame[0] = 0x50;
    frame[1] = 0x00;
    frame[2] = 0x00;
    frame[3] = 0xFF;
    mc_put_le16(frame + 4, 0x03FF);
    frame[6] = 0x00;
    // A read request of 21 bytes gives 21 - 9 = 12 here. The caller must pass the final frame
    // length, including write data, or the PLC would expect a different number of bytes.
    mc_put_le16(frame + 7, static_cast<unsigned>(frame_len - MC3E_HEAD_SIZE));
    mc_put_le16(frame + 9, 4);
    mc_put_le16(frame + 11, command);
    mc_put_le16(frame + 13, sub_command);
}

M3eClient::M3eClient(pctx_t* ctx) : M3eClient(ctx, nullptr) {}

M3eClient::M3eClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection)
    : PlcClient(ctx), res_buf(nullptr), res_buf_size(0) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[M3eClient][constructor]start");
    conn = mc_make_connection(ctx, std::move(connection));
    res_buf = mc_alloc_res_buf(MC3E_RES_BUF_SIZE);
    res_buf_size = MC3E_RES_BUF_SIZE;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][constructor]res_buf_size=%d", res_buf_size);
    quor_log(QUOR_LOG_LEVEL_INFO, "[M3eClient][constructor]end");
}

// res_buf is a raw buffer returned with free(), so its allocation has to stay in the malloc
// family.
M3eClient::~M3eClient() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[M3eClient][desctructor]start");
    free(res_buf);
    res_buf = nullptr;
    res_buf_size = 0;
    quor_log(QUOR_LOG_LEVEL_INFO, "[M3eClient][desctructor]end");
}

bool M3eClient::do_open() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][do_open]");
    const bool opened = conn->connect();
    // The mark left by drop() is cleared only by a successful connect; after a failed attempt it
    // stays set.
    if (opened) dropped = false;
    return opened;
}

// Leaves dropped untouched, which keeps an ordinary close distinct from one forced by a broken
// reply.
void M3eClient::do_close() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][do_close]");
    conn->close();
}

bool M3eClient::is_enable_grp_func() { return true; }

// Compares just the leading letters, ignoring case, and does not look at what follows them. The
// row belongs to the static table, so records may hold the pointer but must not free it.
const mc_reg_def_t* M3eClient::find_reg(const char* address) {
    if (address == nullptr) return nullptr;
    for (const mc_reg_def_t& row : g_regs)
        if (strncasecmp(address, row.name, static_cast<size_t>(row.name_len)) == 0) return &row;
    return nullptr;
}

// Adds six bytes to the header: head in three, device code in one, points in two. For D100 with
// two points they are 64 00 00 A8 02 00, giving 21 bytes in all.
void M3eClient::mk_read_pkt(_rreg_t* r) {
    unsigned char* p = r->pkt;
    mc3e_put_header(p, CMD_BATCH_READ, r->dev->is_bit ? 0x0001 : 0x0000, 21);
    mc_put_le24(p + 15, static_cast<uint32_t>(r->head));
    p[18] = static_cast<unsigned char>(r->dev->code & 0xFF);
    mc_put_le16(p + 19, r->rcnt);
    r->pkt_len = 21;
}

void M3eClient::reg_init(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][reg_init]%s", reg->name);
    // An existing record is kept as it is, so changes made to reg after the first set-up take
    // effect only once reg_free has been called. The 1E client rebuilds its record instead.
    if (reg->proto != nullptr) return;
    // Every refusal names the address as the parameter gave it, bit suffix included.
    const std::string address = address_as_sent(*reg);
    // The checks below rely on fail() not returning: dev, for example, is dereferenced right after
    // its null check.
    auto fail = [&](const std::string& message, int32_t type, const std::string& code = "") {
        mc_throw_register(message, type, PLC_REGISTER_KIND_READ, reg->name, address.c_str(), code);
    };
    const mc_reg_def_t* dev = find_reg(reg->address);
    if (dev == nullptr) fail("Unsupport register. '" + address + "')", PLC_REGISTER_ERROR_RANGE);
    int64_t rcnt = 0;
    if (dev->is_bit) {
        if (reg->dtype != DT_BOOL) fail("Bit register is 'BOOL' only. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        if (reg->bit != -1)
            fail("Bit address is word register only. [" + address + "]",
                 PLC_REGISTER_ERROR_DEVICE);
        // On a bit device one BOOL is one point, so the size is the count.
        rcnt = reg->data_size;
    } else if (reg->bit == -1) {
        if (reg->dtype == DT_BOOL)
            fail("Unsupport 'BOOL' of word register. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        // The count is in 16-bit words. Byte and string data round up, so 5 characters take 3
        // words; the wider types simply halve their size in bytes.
        if (reg->dtype == DT_I8 || reg->dtype == DT_BYTE)
            rcnt = (static_cast<int64_t>(reg->data_size) + 1) / 2;
        else if (reg->dtype == DT_STR)
            rcnt = (static_cast<int64_t>(reg->count) + 1) / 2;
        else
            rcnt = reg->data_size / 2;
    } else {
        if (reg->dtype != DT_BOOL)
            fail(address + " is 'BOOL' only.", PLC_REGISTER_ERROR_DATA_TYPE);
        // Counts the words touched from the first bit to the last: 8 BOOLs from bit 10 give (10 +
        // 8 + 15) / 16 = 2 words, where rounding the 8 bits alone would give 1 and miss the last
        // two.
        rcnt = (static_cast<int64_t>(reg->bit) + reg->data_size + 15) / 16;
    }
    // The reply must fit res_buf: refused here rather than cut or overrun at every read.
    const int64_t reply = dev->is_bit ? (rcnt + 1) / 2 : rcnt * 2;
    // The check on rcnt also catches empty registers, whose reply size of 0 would pass the upper
    // limit. It runs before rcnt is narrowed to 16 bits further down.
    if (rcnt < 1 || reply > MC3E_MAX_READ_DATA)
        fail("Register size is limit over. [" + std::to_string(MC3E_MAX_READ_DATA) + " < " + std::to_string(reply) + "]",
             PLC_REGISTER_ERROR_SIZE);
    // The head field of a 3E request has three bytes, hence a device limit in place of the
    // INT32_MAX used for 1E.
    const int32_t head = mc_head_device(form_of(*dev), reg->address, MC3E_MAX_DEVICE, rcnt, PLC_REGISTER_KIND_READ,
                                        reg->name, address);
    auto* r = static_cast<_rreg_t*>(calloc(1, sizeof(_rreg_t)));
    if (r == nullptr) throw PlcException("Failed to register descriptor. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    r->dev = dev;
    r->head = head;
    r->rcnt = static_cast<uint16_t>(rcnt);
    r->pkt = static_cast<unsigned char*>(calloc(32, 1));
    // Until proto is set at the end, nothing else refers to the record, so this path must release
    // it itself.
    if (r->pkt == nullptr) {
        free(r);
        throw PlcException("Failed to register request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    mk_read_pkt(r);
    reg->proto = r;
}

// For replies after which the position in the stream is unknown. It closes the connection and sets
// dropped before throwing, because nothing after the throw would run.
void M3eClient::drop(const std::string& message, int32_t kind, const char* name, const char* address,
                     const char* code) {
    conn->close();
    dropped = true;
    mc_throw_register(message, PLC_REGISTER_ERROR_PROTOCOL, kind, name, address, code);
}

// Sends a request and reads the complete reply into res_buf, replacing the previous one. The
// result counts the two-byte end code as well as the data; judging that code is left to the
// caller.
int M3eClient::exchange(unsigned char* frame, int len, int32_t kind, const char* name, const char* address) {
    conn->send(frame, static_cast<size_t>(len), ctx->stop_event);
    mc_receive_exact(*conn, res_buf, MC3E_HEAD_SIZE, ctx->stop_event);
    // A request starting 50 00 is answered with D0 00. Without that mark the length field further
    // on cannot be relied on, so the connection is given up.
    if (mc_le16(res_buf) != 0x00D0)
        drop("Failed to recive 3E frame type error.(not 3E binary response)", kind, name, address,
             PLC_REGISTER_ERROR_CODE_FREMETYPE);
    const int dlen = mc_le16(res_buf + 7);
    // At least the end code must be present, which gives the minimum of 2. The upper limit keeps
    // the receive below from writing past res_buf.
    if (dlen < 2 || dlen > res_buf_size - MC3E_HEAD_SIZE)
        drop("Invalid response data length. (dlen:" + std::to_string(dlen) + ")", kind, name, address,
             PLC_REGISTER_ERROR_CODE_RES_SIZE);
    mc_receive_exact(*conn, res_buf + MC3E_HEAD_SIZE, static_cast<size_t>(dlen), ctx->stop_event);
    // The whole reply is in: a mismatch below leaves the stream in step.
    if (res_buf[2] != frame[2] || res_buf[3] != frame[3] || mc_le16(res_buf + 4) != mc_le16(frame + 4) ||
        res_buf[6] != frame[6])
        mc_throw_register("Failed to recive 3E frame route error.(net:" + std::to_string(res_buf[2]) +
                              " pc:" + std::to_string(res_buf[3]) + " io:" + std::to_string(mc_le16(res_buf + 4)) +
                              " st:" + std::to_string(res_buf[6]) + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, kind, name, address, PLC_REGISTER_ERROR_CODE_FREMETYPE);
    return dlen;
}

// Runs the prepared request, checks the reply in layers and then decodes it into reg->data. valid
// is set only at the very end, so a failure at any step leaves the register marked as not valid.
void M3eClient::reg_get(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][reg_get]%s[%s]start", reg->name, reg->address);
    reg->valid = 0;
    auto* r = static_cast<_rreg_t*>(reg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("eg_get spec error.", PLC_ERROR_CAUSE_INTERNAL);
    const int dlen = exchange(r->pkt, r->pkt_len, PLC_REGISTER_KIND_READ, reg->name, reg->address);
    // The signed casts affect just the log: a byte of 0xFF is printed as -1.
    quor_log(QUOR_LOG_LEVEL_DEBUG, "net-num:%d node-num:%d proc-num:%d", static_cast<signed char>(res_buf[2]),
             static_cast<signed char>(res_buf[3]), mc_le16(res_buf + 4));
    const unsigned end = mc_le16(res_buf + 9);
    // The end code is tested before the size, since a refusal does not carry the requested data
    // and would otherwise be reported as a size error. The reply was read in full, so the
    // connection stays open.
    if (end != 0)
        mc_throw_register("Read register response error. [" + std::to_string(end) + "] (rname=" + reg->name +
                              " raddr=" + reg->address + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_READ, reg->name, reg->address,
                          std::to_string(end));
    const int received = dlen - 2;
    // Recomputes the size reg_init allowed for: 7 bit points need 4 bytes, 7 words need 14.
    // Demanding an exact match keeps the decoding below from picking up bytes of an older reply
    // left in res_buf.
    const int expected = r->dev->is_bit ? (r->rcnt + 1) / 2 : r->rcnt * 2;
    if (received != expected)
        mc_throw_register("Invalid receive data size. (rsz:" + std::to_string(received) +
                              " dasz:" + std::to_string(reg->data_size) + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_READ, reg->name, reg->address,
                          PLC_REGISTER_ERROR_CODE_RES_SIZE);
    // Data starts after the nine-byte head and the two-byte end code.
    const unsigned char* data = res_buf + 11;
    auto* out = static_cast<unsigned char*>(reg->data);
    // The copy takes data_size bytes, not all that were received, so the padding byte of an
    // odd-sized DT_BYTE read does not reach reg->data. Bits inside words are taken from reg->bit
    // onwards.
    if (r->dev->is_bit)
        mc_unpack_nibbles(data, r->rcnt, out);
    else if (reg->bit == -1)
        memcpy(out, data, static_cast<size_t>(reg->data_size));
    else
        mc_unpack_bits(data, reg->bit, reg->count, out);
    reg->valid = 1;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][reg_get]%s[%s]end", reg->name, reg->address);
}

// Clearing proto makes a repeated call harmless and is also what allows reg_init to build a new
// record.
void M3eClient::reg_free(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][reg_free]%s", reg->name);
    if (auto* r = static_cast<_rreg_t*>(reg->proto)) {
        free(r->pkt);
        free(r);
    }
    reg->proto = nullptr;
}

// Validates the target and reserves a frame buffer; the values come later with wreg_put. An
// earlier record survives any refusal or failed allocation, because it is replaced only after the
// new one is complete.
void M3eClient::wreg_init(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][wreg_init]%s\n", wreg->address);
    const std::string address = address_as_sent(*wreg);
    auto fail = [&](const std::string& message, int32_t type) {
        mc_throw_register(message, type, PLC_REGISTER_KIND_WRITE, wreg->address_text, address.c_str());
    };
    if (wreg->bit != -1)
        fail("Write bit value to word register(bit address) is not supported.", PLC_REGISTER_ERROR_DEVICE);
    const mc_reg_def_t* dev = find_reg(wreg->address);
    if (dev == nullptr) fail("Unsupport register '" + address + "'.", PLC_REGISTER_ERROR_RANGE);
    int64_t rcnt = 0;
    int64_t bytes = 0;
    if (wreg->dtype == DT_BOOL) {
        // Bit-unit data under word units would be refused by the PLC or land on other words.
        if (!dev->is_bit) fail("Unsupport 'BOOL' of word register. [" + address + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        rcnt = wreg->data_size;
        // Two bit points share a byte, so 5 points need 3 bytes.
        bytes = (rcnt + 1) / 2;
    } else if (wreg->dtype == DT_I8) {
        fail("int8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    } else if (wreg->dtype == DT_BYTE) {
        fail("uint8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    } else if (dev->is_bit) {
        // Reached by the wider types only, as BOOL and the 8-bit types are dealt with above. What
        // is left after it is word data.
        fail("Write not bit value to bit register is not supported.", PLC_REGISTER_ERROR_DEVICE);
    } else {
        // Rounds up to whole words, so 5 bytes become 3 words and 6 bytes on the wire.
        rcnt = (static_cast<int64_t>(wreg->data_size) + 1) / 2;
        bytes = rcnt * 2;
    }
    // bytes is compared with the limit that mk_write_data later hands to the encoder, so an
    // oversized register is refused at set-up and not at its first write.
    if (rcnt < 1 || bytes > MC3E_MAX_WRITE_DATA)
        fail("Register size is limit over. [" + std::to_string(MC3E_MAX_WRITE_DATA) + " < " + std::to_string(bytes) +
                 "]",
             PLC_REGISTER_ERROR_SIZE);
    const int32_t head = mc_head_device(form_of(*dev), wreg->address, MC3E_MAX_DEVICE, rcnt, PLC_REGISTER_KIND_WRITE,
                                        wreg->address_text, address);
    auto* r = static_cast<_rreg_t*>(calloc(1, sizeof(_rreg_t)));
    if (r == nullptr) throw PlcException("Failed to register descriptor. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    r->dev = dev;
    r->head = head;
    r->rcnt = static_cast<uint16_t>(rcnt);
    // Kept for wreg_put, where the encoder has to know how to lay out the values.
    r->dtype = wreg->dtype;
    r->pkt = static_cast<unsigned char*>(calloc(MC3E_WRITE_PKT_SIZE, 1));
    if (r->pkt == nullptr) {
        free(r);
        throw PlcException("Failed to create request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    // A record of an earlier wreg_init is released, not leaked.
    wreg_free(wreg);
    wreg->proto = r;
}

// The data begins at offset 21, behind the header, head, device code and point count that
// mk_write_pkt fills in.
int M3eClient::mk_write_data(wval_t* val, unsigned short rcnt, int dtype, unsigned char* frame) {
    return mc_encode_write_data(val, rcnt, dtype, frame + 21, MC3E_MAX_WRITE_DATA);
}

// Encodes the data first, because the header needs its length. If that fails, size is 0, the
// result is -1 and the fixed part is left unwritten, so the frame must not be sent.
int M3eClient::mk_write_pkt(_rreg_t* r, wval_t* val, unsigned char* frame, int* size) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][mk_write_pkt]rreg->rcnt = %d", r->rcnt);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][mk_write_pkt]wval->cnt = %d", val->count);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][mk_write_pkt]wval->dsz = %d", static_cast<int>(val->size));
    const int n = mk_write_data(val, r->rcnt, r->dtype, frame);
    if (n < 0) {
        *size = 0;
        return -1;
    }
    // With 6 bytes of data the frame is 27 bytes long and its length field becomes 27 - 9 = 18.
    mc3e_put_header(frame, CMD_BATCH_WRITE, r->dev->is_bit ? 0x0001 : 0x0000, 21 + n);
    mc_put_le24(frame + 15, static_cast<uint32_t>(r->head));
    frame[18] = static_cast<unsigned char>(r->dev->code & 0xFF);
    mc_put_le16(frame + 19, r->rcnt);
    *size = 21 + n;
    return *size;
}

// Builds the frame in the record's own buffer, sends it and checks the acknowledgement. Puts on
// one wreg must not overlap, and the reply goes to the same res_buf that reads use.
void M3eClient::wreg_put(wreg_t* wreg, wval_t* val) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][wreg_put]%s", wreg->address);
    auto* r = static_cast<_rreg_t*>(wreg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("eg_get spec error.", PLC_ERROR_CAUSE_INTERNAL);
    int size = 0;
    if (mk_write_pkt(r, val, r->pkt, &size) < 0)
        mc_throw_register("Write value does not fit the register. [points:" + std::to_string(r->rcnt) +
                              " count:" + std::to_string(val->count) + "]",
                          PLC_REGISTER_ERROR_SIZE, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][wreg_put]After mk_write_pkt rsz = %d", size);
    const int dlen = exchange(r->pkt, size, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "net-num:%d node-num:%d proc-num:%d dlen:%d", static_cast<signed char>(res_buf[2]),
             static_cast<signed char>(res_buf[3]), mc_le16(res_buf + 4), dlen);
    // Must come before the length test below: an error reply brings further bytes after its end
    // code, and the PLC's own code is the more useful thing to report.
    const unsigned end = mc_le16(res_buf + 9);
    if (end != 0)
        mc_throw_register("Read register response error. [" + std::to_string(end) + "] (rname=" +
                              wreg->address_text + " raddr=" + wreg->address + ")",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address,
                          std::to_string(end));
    // A successful write is acknowledged by the end code alone, so data beyond those two bytes
    // means the reply does not belong to a write.
    if (dlen != 2)
        mc_throw_register("Invalid receive data size. (rsz:" + std::to_string(dlen - 2) + " dasz:0)",
                          PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address,
                          PLC_REGISTER_ERROR_CODE_RES_SIZE);
}

// Tolerates a wreg without a record, which wreg_init needs on a first set-up.
void M3eClient::wreg_free(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[M3eClient][wreg_free]%s", wreg->address);
    if (auto* r = static_cast<_rreg_t*>(wreg->proto)) {
        free(r->pkt);
        free(r);
    }
    wreg->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
