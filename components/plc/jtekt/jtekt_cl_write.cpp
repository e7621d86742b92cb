// ComputerLinkClient writes: the set-up that checks a write register against its area, and the
// write frames (layouts in jtekt_cl_client.h) built for every value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jtekt_cl_client.h"
#include "jtekt_cl_internal.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {

using mitsubishi::mc_put_le16;

namespace {

// Bytes per element of a word write; 0 for the types that carry no data.
size_t element_width(uint32_t dtype) {
    switch (dtype) {
    case DT_I16:
    case DT_UI16: return 2;
    case DT_I32:
    case DT_UI32:
    case DT_FLT: return 4;
    case DT_I64:
    case DT_UI64:
    case DT_DBL: return 8;
    // A width of 0 makes the size test in value_fits pass for any count of at least 1, so
    // wreg_init has to refuse bool, int8 and uint8 on word areas.
    default: return 0;
    }
}

// The data bytes of a word write, low byte first:
//
//   type                          bytes per element   taken from
//   int16, uint16                 2                   the low two bytes of each slot
//   int32, uint32, float          4                   the low four bytes of each slot
//   int64, uint64, double         8                   the whole slot
//   string                        1 per character     the characters, then one zero byte
//                                                     when their number is odd
//   bool, int8, uint8             0                   nothing
size_t wval_copy(int dtype, wval_t* value, char* dst) {
    if (dtype == DT_STR) {
        // value->size bounds the scan, so text without a terminator is not read past it. The
        // result counts the padding: 5 characters give 6 bytes, the same 3 words wreg_init worked
        // out.
        const size_t n = value->str == nullptr ? 0 : strnlen(value->str, static_cast<size_t>(value->size));
        memcpy(dst, value->str, n);
        if (n % 2 == 1) dst[n] = 0;
        return n + n % 2;
    }
    const size_t width = element_width(static_cast<uint32_t>(dtype));
    // Shifting rather than copying memory fixes the byte order whatever the host's is: 0x12345678
    // as int32 becomes 78 56 34 12.
    for (int i = 0; i < value->count; ++i)
        for (size_t b = 0; b < width; ++b) dst[i * width + b] = static_cast<char>(value->values[i] >> (8 * b));
    return width * static_cast<size_t>(value->count);
}

// Whether value fits what wreg_init checked: never more points, words or characters than the
// register has (those addresses were not checked against the area), and at least one.
bool value_fits(const _rreg_cl_t* r, const wreg_t* wreg, const wval_t* value) {
    if (r->area->is_bit) return value->values != nullptr && value->count >= 1 && value->count <= r->cnt;
    if (r->dtype == DT_STR) {
        const size_t n = value->str == nullptr ? 0 : strnlen(value->str, static_cast<size_t>(value->size));
        // The limit is the characters asked for, not the words they round up to: a register of 5
        // characters takes 3 words, yet a text of 6 is refused.
        return n >= 1 && n <= static_cast<size_t>(wreg->count);
    }
    // Testing count >= 1 first keeps a negative count out of the unsigned product. With r->cnt at
    // 4 words, two int32 values (8 bytes) pass and three (12) do not; fewer values write only the
    // start of the register.
    return value->values != nullptr && value->count >= 1 &&
           static_cast<uint64_t>(value->count) * element_width(r->dtype) <= 2u * r->cnt;
}

// Callers lean on this not returning: wreg_init, for one, uses area straight after its null check.
[[noreturn]] void throw_write(const wreg_t* wreg, const std::string& message, int32_t type,
                               const std::string& code = "") {
    // The address as the parameter gave it: a refusal never names it cut or changed.
    mitsubishi::mc_throw_register(message, type, PLC_REGISTER_KIND_WRITE, wreg->address_text,
                                  address_as_sent(*wreg).c_str(), code);
}

}  // namespace

// Turns the address into a command, a wire address and a count, and keeps them with a frame buffer
// in wreg->proto for wreg_put. Every check and both allocations come before the old record is
// released, so a failed set-up leaves the earlier one in place.
void ComputerLinkClient::wreg_init(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][wreg_init]%s", wreg->address_text);
    const char* address = wreg->address != nullptr ? wreg->address : "";
    const std::string a = address;
    // A bit suffix has no write of its own: X001.A would write X0001, D0100.3 the whole word.
    if (wreg->bit != -1)
        throw_write(wreg,
                     "Bit address write is not supported. ['" +
                         std::string(wreg->address_text != nullptr ? wreg->address_text : "") + "']",
                     PLC_REGISTER_ERROR_DATA_TYPE);
    const reg_area_t* area = find_reg(address);
    if (area == nullptr) throw_write(wreg, "Unsupport register. ['" + a + "']", PLC_REGISTER_ERROR_RANGE);
    const char* text = address + area->name_len;
    uint32_t m = 0;
    if (!cl_area_number(text, &m))
        throw_write(wreg, "Invalid register number. ['" + a + "']", PLC_REGISTER_ERROR_RANGE);
    if (area->is_bit && wreg->dtype != DT_BOOL)
        throw_write(wreg, "Bit register is 'BOOL' only. ['" + a + "']", PLC_REGISTER_ERROR_DATA_TYPE);
    if (!area->is_bit && wreg->dtype == DT_BOOL)
        throw_write(wreg, "'" + a + "' is 'BOOL' only.", PLC_REGISTER_ERROR_DATA_TYPE);
    // A word write carries no bytes for these types: the frame would write nothing.
    if (!area->is_bit && wreg->dtype == DT_I8) throw_write(wreg, "int8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    if (!area->is_bit && wreg->dtype == DT_BYTE)
        throw_write(wreg, "uint8 does not support writing.", PLC_REGISTER_ERROR_DATA_TYPE);
    // Program text in the area wins over wreg->program, and either one selects the extended
    // commands. A PC10 write does not send prg_no: mk_write_pkt_pc10g reads the area's text as
    // hexadecimal through cl_area_code instead.
    const bool extended = area->prg != nullptr || wreg->program != 0;
    const int prg_no = area->prg != nullptr ? atoi(area->prg) : wreg->program;
    // One byte on the wire; in an extended bit write its low four bits beside the bit position.
    if (prg_no < 0 || prg_no > (area->is_bit && extended ? 0x0F : 0xFF))
        throw_write(wreg, "Invalid program number. ['" + a + "' " + std::to_string(prg_no) + "]",
                     PLC_REGISTER_ERROR_RANGE);
    const bool upper = sub_id == CL_SUB_PC10G && cl_has_upper_range(area) && m > 0x0FFF;
    const std::string last_text = a + "+" + std::to_string(wreg->count - 1);
    // cnt is in points for a bit area and in words otherwise. The unit of addr depends on the
    // command: bytes for extended bit and PC10 writes, single bits for a plain bit write, words
    // for the rest. Both are 64 bits wide so that the range sums below cannot wrap.
    int64_t cnt;
    int64_t addr;
    uint8_t cmd;
    int32_t bit_pos = 0;
    if (area->is_bit) {
        cnt = wreg->data_size;
        if (extended) {
            if (cnt > CL_MAX_EX_BIT_WRITE)
                throw_write(wreg,
                             "Register count is limit over. [" + a + " " + std::to_string(CL_MAX_EX_BIT_WRITE) + " < " +
                                 std::to_string(cnt) + " ]",
                             PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
            cmd = CL_CMD_WRITE_EX_BITS;
            // Eight points share a byte: number 0x1A is 26, so byte 3, bit 2, counted from
            // byte_start. The remainder can be taken from m itself, since 0x1000 is a multiple of
            // 8.
            addr = (upper ? m - 0x1000 : m) / 8 + area->byte_start;
            bit_pos = static_cast<int32_t>(m % 8);
            // The last point may lie in a later byte than the first: from bit 6, 4 points reach (6
            // + 3) / 8 = 1 byte further. A count below 1 is left to the size check after the
            // branches.
            if (cnt >= 1 && addr + (bit_pos + cnt - 1) / 8 > area->byte_end)
                throw_write(wreg, "Out of register address.(word register) [" + last_text + "]",
                             PLC_REGISTER_ERROR_RANGE);
        } else {
            if (cnt > CL_MAX_BIT_WRITE)
                throw_write(wreg,
                             "Register count is limit over. [" + a + " " + std::to_string(CL_MAX_BIT_WRITE) + " < " +
                                 std::to_string(cnt) + " ]",
                             PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
            cmd = CL_CMD_WRITE_BITS;
            // This command addresses each point by its own bit number, so there is no byte and bit
            // split and bit_pos stays 0.
            addr = static_cast<int64_t>(m) + area->bit_start;
            if (addr + cnt - 1 > area->bit_end)
                throw_write(wreg, "Out of register address.(bit register) [" + last_text + "]",
                             PLC_REGISTER_ERROR_RANGE);
        }
    } else {
        // Strings round up to whole words, 5 characters to 3, to leave room for the zero byte
        // wval_copy adds.
        cnt = wreg->dtype == DT_STR ? (static_cast<int64_t>(wreg->count) + 1) / 2 : wreg->data_size / 2;
        if (cl_is_pc10_address(sub_id, address)) {
            if (cnt > CL_MAX_PC10_WRITE_WORDS)
                throw_write(wreg, "Register count is limit over. [" + a + " " +
                                       std::to_string(CL_MAX_PC10_WRITE_WORDS) + " < " + std::to_string(cnt) + " ]",
                             PLC_REGISTER_ERROR_PROTOCOL);
            cmd = CL_CMD_WRITE_PC10;
            // Only the low 16 bits of the byte address are kept here: 0x8005 gives 0x000A. The
            // part lost is a multiple of 0x8000, so the range check uses m, and mk_write_pkt_pc10g
            // gets the full number from r->number.
            addr = (m % 0x8000) * 2;
            if (static_cast<int64_t>(m) + cnt - 1 > area->word_end)
                throw_write(wreg, "Out of register address. [" + std::to_string(m) + "]", PLC_REGISTER_ERROR_RANGE);
        } else {
            if (cnt > CL_MAX_WORDS)
                throw_write(wreg, "Register count is limit over. [" + a + " " + std::to_string(CL_MAX_WORDS) + " < " +
                                       std::to_string(cnt) + " ]",
                             PLC_REGISTER_ERROR_PROTOCOL);
            cmd = extended ? CL_CMD_WRITE_EX : CL_CMD_WRITE;
            // Numbers of the upper range count from 0x1000, so 0x1234 becomes word_start + 0x234.
            addr = static_cast<int64_t>(m) + area->word_start - (upper ? 0x1000 : 0);
            if (addr + cnt - 1 > area->word_end)
                throw_write(wreg, "Out of register address. [" + std::to_string(addr) + "]", PLC_REGISTER_ERROR_RANGE);
        }
    }
    // Zero and negative counts pass the upper limits above and are stopped here. So is a word
    // register of less than 2 bytes, whose count was divided down to 0.
    if (cnt < 1)
        throw_write(wreg, "Invalid register count. ['" + a + "' " + std::to_string(wreg->count) + "]",
                     PLC_REGISTER_ERROR_SIZE);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][wreg_init]addr=%04x", static_cast<unsigned>(addr));
    auto* r = static_cast<_rreg_cl_t*>(calloc(1, sizeof(_rreg_cl_t)));
    // The buffer has one fixed size and the frame builders check no bounds. What limits their
    // writes is the count limits above together with value_fits, so a higher limit has to be
    // matched by the buffer.
    unsigned char* pkt = static_cast<unsigned char*>(calloc(CL_WRITE_PKT_SIZE, 1));
    if (r == nullptr || pkt == nullptr) {
        free(r);
        free(pkt);
        throw PlcException("Allocation error in grp_init", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    r->area = area;
    r->addr = static_cast<uint32_t>(addr);
    r->cnt = static_cast<uint16_t>(cnt);
    r->cmd = cmd;
    r->pkt = pkt;
    r->dtype = static_cast<uint32_t>(wreg->dtype);
    r->bit_pos = bit_pos;
    r->sub_id = sub_id;
    r->prg_no = prg_no;
    r->number = m;
    // A record of an earlier set-up is released, not leaked.
    wreg_free(wreg);
    // Attached only after wreg_free, which releases whatever proto points to. From here wreg owns
    // the record and its buffer.
    wreg->proto = r;
}

// Builds the plain bit or word write. The length field ll counts from the command byte on, so the
// frame is 4 bytes longer: 3 bit points give ll = 1 + 9 = 10 and 14 bytes in all, two int16 values
// ll = 3 + 4 = 7 and 11 bytes.
void ComputerLinkClient::mk_write_pkt(_rreg_cl_t* r, wval_t* value, unsigned char* buf, unsigned int* len) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][mk_write_pct]cmd=%02x", r->cmd);
    buf[0] = 0x00;
    buf[1] = 0x00;
    buf[4] = r->cmd;
    unsigned ll;
    if (r->cmd == CL_CMD_WRITE_BITS) {
        // Each point carries its own 16-bit address before its value byte, which makes 3 bytes per
        // point.
        for (int i = 0; i < value->count; ++i) {
            mc_put_le16(buf + 5 + 3 * i, r->addr + static_cast<unsigned>(i));
            buf[7 + 3 * i] = static_cast<unsigned char>(value->values[i]);
        }
        ll = 1 + 3 * static_cast<unsigned>(value->count);
    } else {
        mc_put_le16(buf + 5, r->addr);
        ll = 3 + static_cast<unsigned>(wval_copy(static_cast<int>(r->dtype), value, reinterpret_cast<char*>(buf + 7)));
    }
    mc_put_le16(buf + 2, ll);
    *len = ll + 4;
}

// Builds the writes that name a program. Bit points carry it one by one beside their bit position;
// a word write carries it once, as a whole byte before the address.
void ComputerLinkClient::mk_write_ex_pkt(_rreg_cl_t* r, int prg_no, wval_t* value, unsigned char* buf,
                                         unsigned int* len) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][mk_write_pct]cmd=%02x prg_no=%d", r->cmd, prg_no);
    buf[0] = 0x00;
    buf[1] = 0x00;
    buf[4] = r->cmd;
    unsigned ll;
    if (r->cmd == CL_CMD_WRITE_EX_BITS) {
        buf[5] = static_cast<unsigned char>(value->count);
        buf[6] = 0x00;
        buf[7] = 0x00;
        // The position advances in local copies, because the record has to keep the starting point
        // for the next wreg_put.
        int bit_pos = r->bit_pos;
        unsigned addr = r->addr;
        for (int i = 0; i < value->count; ++i) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][mk_write_ex_pkt]bit_pos=%d addr=%04x", bit_pos, addr);
            unsigned char* point = buf + 8 + 4 * i;
            // Bit 2 of program 1 gives 0x21. A program above 15 would spill into the bit position,
            // which is why wreg_init limits it to 0x0F for this command.
            point[0] = static_cast<unsigned char>(bit_pos * 16 + prg_no);
            mc_put_le16(point + 1, addr);
            point[3] = static_cast<unsigned char>(value->values[i]);
            // Past bit 7 the run goes on at bit 0 of the next byte: three points from bit 6 of
            // 0x0100 are 0x0100 bits 6 and 7, then 0x0101 bit 0. The range check in wreg_init
            // counts the same way.
            if (++bit_pos > 7) {
                bit_pos = 0;
                ++addr;
            }
        }
        ll = 4 + 4 * static_cast<unsigned>(value->count);
    } else {
        buf[5] = static_cast<unsigned char>(prg_no);
        mc_put_le16(buf + 6, r->addr);
        ll = 4 + static_cast<unsigned>(wval_copy(static_cast<int>(r->dtype), value, reinterpret_cast<char*>(buf + 8)));
    }
    mc_put_le16(buf + 2, ll);
    *len = ll + 4;
}

// Builds the PC10 write, whose 32-bit byte address goes out low byte first in bytes 5 to 8.
// addr_no is the register number in words, before wreg_init reduced it.
void ComputerLinkClient::mk_write_pkt_pc10g(_rreg_cl_t* r, int addr_no, wval_t* value, unsigned char* buf,
                                            unsigned int* len) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][mk_write_pkt_pc10g]prg=%s addr_no=%06x", r->area->prg,
             static_cast<unsigned>(addr_no));
    buf[0] = 0x00;
    buf[1] = 0x00;
    buf[4] = r->cmd;
    mc_put_le16(buf + 5, r->addr);
    // 0x8000 words are 0x10000 bytes, so each such block raises the third address byte by one.
    // Number 0x8005 with an area code of 0x40 gives 0x41 here, above the 0x000A already in
    // r->addr.
    buf[7] = static_cast<unsigned char>(static_cast<unsigned>(addr_no) / 0x8000 + cl_area_code(r->area));
    buf[8] = 0x00;
    const unsigned ll =
        5 + static_cast<unsigned>(wval_copy(static_cast<int>(r->dtype), value, reinterpret_cast<char*>(buf + 9)));
    mc_put_le16(buf + 2, ll);
    *len = ll + 4;
}

// Needs a successful wreg_init. The frame is rebuilt in the register's one buffer at each call, so
// two writes of the same register must not overlap.
void ComputerLinkClient::wreg_put(wreg_t* wreg, wval_t* value) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][wreg_put]%s", wreg->address_text);
    auto* r = static_cast<_rreg_cl_t*>(wreg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("wreg_put has no request buffer.", PLC_ERROR_CAUSE_INTERNAL);
    // This has to come before the frame is built, since the builders loop over value->count or
    // copy the text unchecked.
    if (value == nullptr || !value_fits(r, wreg, value))
        throw_write(wreg,
                     "Write value does not fit the register. [points:" + std::to_string(r->cnt) +
                         " count:" + std::to_string(value != nullptr ? value->count : 0) + "]",
                     PLC_REGISTER_ERROR_SIZE);
    unsigned int len = 0;
    // The command chosen in wreg_init decides the layout, so a new command needs a branch here as
    // well; otherwise it falls through to the plain frame.
    if (r->cmd == CL_CMD_WRITE_PC10)
        mk_write_pkt_pc10g(r, static_cast<int>(r->number), value, r->pkt, &len);
    else if (r->cmd == CL_CMD_WRITE_EX || r->cmd == CL_CMD_WRITE_EX_BITS)
        mk_write_ex_pkt(r, r->prg_no, value, r->pkt, &len);
    else
        mk_write_pkt(r, value, r->pkt, &len);
    r->pkt_len = len;
    exchange(r->pkt, len, PLC_REGISTER_KIND_WRITE, wreg->address_text, wreg->address);
    // A non-zero second reply byte means the write was refused. The code is passed on in decimal,
    // while the message text shows it in hexadecimal: 0x10 appears as 16 and as 10.
    if (res_buf[1] != 0x00)
        throw_write(wreg, cl_response_error(CL_WRITE_RESPONSE_ERROR, res_buf), PLC_REGISTER_ERROR_PROTOCOL,
                     std::to_string(res_buf[1]));
}

// The buffer goes first because its pointer lives in the record. Clearing proto makes a second
// call harmless and lets wreg_put refuse a register that has been released.
void ComputerLinkClient::wreg_free(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][wreg_free]%s", wreg->address_text);
    if (auto* r = static_cast<_rreg_cl_t*>(wreg->proto)) {
        free(r->pkt);
        free(r);
    }
    wreg->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::jtekt
