// ModbusBaseClient set-up: the client object, one request record per read and write register,
// the group's registers merged into group requests, and their release. Requests are complete
// after set-up (reads) or keep their head (writes), so an exchange allocates nothing.
//
// PDU quantity by data type (writes alike, 1-byte types refused):
//   DT_BOOL, DT_I8, DT_BYTE, DT_I16, DT_UI16   count
//   DT_I32, DT_UI32, DT_FLT                    2 x count
//   DT_I64, DT_UI64, DT_DBL                    4 x count
//   DT_STR                                     count / 2 rounded up
// except that a read of 1-byte elements from registers (functions 3 and 4: DT_BOOL, DT_I8,
// DT_BYTE) asks count / 2 rounded up, as for a string: each register holds two elements, low
// byte first, so one register per element would ask for registers whose bytes are never placed,
// and past the last register of the PLC for an array that ends in it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "modbus_client.h"

namespace corvantaquor::component::standard::commons::plc::modbus {

namespace {

constexpr int MAX_READ_REGISTERS = 125;
constexpr int MAX_READ_BITS = 2000;
constexpr int MAX_WRITE_REGISTERS = 123;
constexpr int MAX_WRITE_BITS = 1968;
constexpr int MAX_GROUP_REQUESTS = 1023;
constexpr uint32_t MAX_RTU_SLAVE = 247;

bool is_one_byte(int dtype) { return dtype == DT_BOOL || dtype == DT_I8 || dtype == DT_BYTE; }

const char* data_type_name(int dtype) { return dtype >= 0 && dtype < DT_COUNT ? g_dtname[dtype] : ""; }

long quantity_of(int dtype, int count) {
    switch (dtype) {
        case DT_I32:
        case DT_UI32:
        case DT_FLT:
            return 2L * count;
        case DT_I64:
        case DT_UI64:
        case DT_DBL:
            return 4L * count;
        case DT_STR:
            return (count + 1L) / 2;
        default:
            return count;
    }
}

[[noreturn]] void register_error(PlcRegisterErrorInfo info, int32_t type, const char* code, const std::string& text) {
    info.error_type = type;
    info.error_code = code;
    throw PlcRegisterException(text, info);
}

// Base and digits of an address text: "0x"/"0X" then hexadecimal, else decimal.
struct AddressText {
    int base;
    const char* digits;
};
AddressText split_address(const char* text) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return {16, text + 2};
    return {10, text};
}
bool is_digit_of(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

enum class AddressForm { Number, NotANumber, PastRegisters };

// Addresses, read and write alike, are wholly a number: decimal digits, or "0x"/"0X" and
// hexadecimal digits. Anything else ("-1", " 5", "", "+7", "12abc", "1e2", "5 6") read up to its
// first other character would address a register nobody configured; a number past 16 bits would
// wrap onto another one.
AddressForm parse_address(const char* text, uint16_t* out) {
    AddressText a = split_address(text != nullptr ? text : "");
    if (!is_digit_of(*a.digits, a.base)) return AddressForm::NotANumber;
    unsigned long value = 0;
    bool past = false;
    const char* p = a.digits;
    for (; is_digit_of(*p, a.base); ++p) {
        value = value * a.base + (*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
        if (value > 0xFFFF) {
            past = true;
            value = 0xFFFF + 1;
        }
    }
    if (*p != '\0') return AddressForm::NotANumber;
    if (past) return AddressForm::PastRegisters;
    *out = static_cast<uint16_t>(value);
    return AddressForm::Number;
}

// What a request covers ends at register (or coil) 65535: the PDU addresses no further.
constexpr long ADDRESS_SPACE = 0x10000;

// A zero-filled record with its zero-filled 260-byte buffer; nothing is left allocated on failure.
_rreg_t* new_record() {
    auto* rreg = static_cast<_rreg_t*>(calloc(1, sizeof(_rreg_t)));
    if (rreg == nullptr) throw PlcException("Failed to register descriptor. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    rreg->buf = static_cast<unsigned char*>(calloc(1, MODBUS_BUF_SIZE));
    if (rreg->buf == nullptr) {
        free(rreg);
        throw PlcException("Failed to create request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    return rreg;
}

void free_record(void*& proto) {
    auto* rreg = static_cast<_rreg_t*>(proto);
    if (rreg == nullptr) return;
    free(rreg->buf);
    free(rreg);
    proto = nullptr;
}

}  // namespace

ModbusBaseClient::ModbusBaseClient(pctx_t* ctx) : PlcClient(ctx), res_buf(nullptr), res_buf_size(0) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][constructor]start");
    res_buf = static_cast<unsigned char*>(calloc(1, MODBUS_BUF_SIZE));
    if (res_buf == nullptr) throw PlcException("Allocation error in constructor", PLC_ERROR_CAUSE_NO_MEMORY);
    res_buf_size = MODBUS_BUF_SIZE;
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient]res_buf_size=%d", res_buf_size);
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][constructor]end");
}

ModbusBaseClient::~ModbusBaseClient() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][desctructor]start");
    free(res_buf);
    res_buf = nullptr;
    res_buf_size = 0;
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][desctructor]end");
    conn.reset();
}

bool ModbusBaseClient::is_enable_grp_func() { return true; }

bool ModbusBaseClient::do_open() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][do_open]");
    return conn->connect();
}

void ModbusBaseClient::do_close() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][do_close]start");
    conn->close();
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][do_close]end");
}

void ModbusBaseClient::reg_init(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient]reg_init");
    do_reg_init(ctx, reg);
}

void ModbusBaseClient::reg_init_cm(pctx_t* ctx, _reg_t* reg, int tcp) {
    PlcRegisterErrorInfo info{0, PLC_REGISTER_KIND_READ, reg->name != nullptr ? reg->name : "",
                              reg->address != nullptr ? reg->address : "", ""};
    const int func = reg->modbus_func;
    const long q = (func == 3 || func == 4) && is_one_byte(reg->dtype) ? (reg->count + 1L) / 2
                                                                      : quantity_of(reg->dtype, reg->count);
    // Only the four read functions: a write function here would write on every poll.
    if (func < 1 || func > 4)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_FUNC_CODE,
                       "Unsupported modbus_func [" + std::to_string(func) + "] (a read takes 1 to 4)");
    // A Modbus register or coil is read whole: there is no bit of it to address.
    if (reg->bit >= 0) {
        info.reg_address = address_as_sent(*reg);
        register_error(info, PLC_REGISTER_ERROR_DEVICE, "",
                       "Modbus addresses have no bit: remove the bit suffix. [" + info.reg_address + "]");
    }
    // Functions 1 and 2 give one bit per element, a 0 or 1 only a 1-byte element holds; a wider
    // type would be made of several bits (a float of coils reads 1.4e-45).
    if ((func == 1 || func == 2) && !is_one_byte(reg->dtype))
        register_error(info, PLC_REGISTER_ERROR_DATA_TYPE, "",
                       std::string("Functions 1 and 2 read bits: '") + data_type_name(reg->dtype) +
                           "' is read from registers (function 3 or 4). [" + info.reg_address + "]");
    if ((func == 3 || func == 4) && q > MAX_READ_REGISTERS)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT,
                       "Too many registers requested (" + std::to_string(q) + " > 125)");
    if ((func == 1 || func == 2) && q > MAX_READ_BITS)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT,
                       "Too many bits requested (" + std::to_string(q) + " > 2000)");
    if (tcp == MODBUS_FRAME_RTU && static_cast<uint32_t>(ctx->slave_id) > MAX_RTU_SLAVE)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_SLAVE_ID,
                       "Invalid slave Id (" + std::to_string(ctx->slave_id) + ")");
    uint16_t addr = 0;
    const AddressForm form = parse_address(reg->address, &addr);
    if (form == AddressForm::NotANumber)
        register_error(info, PLC_REGISTER_ERROR_RANGE, "",
                       "Invalid read address [" + info.reg_address + "] (a number: decimal, or hexadecimal after 0x)");
    if (form == AddressForm::PastRegisters)
        register_error(info, PLC_REGISTER_ERROR_RANGE, "", "Address out of range [" + info.reg_address + "]");
    if (addr + q > ADDRESS_SPACE)
        register_error(info, PLC_REGISTER_ERROR_RANGE, "",
                       "Register range past 65535 [" + info.reg_address + "] (" + std::to_string(q) +
                           (func == 1 || func == 2 ? " bits)" : " registers)"));
    _rreg_t* rreg = new_record();
    rreg->func = static_cast<uint8_t>(func);
    rreg->slave = static_cast<uint8_t>(ctx->slave_id);
    rreg->tcp = static_cast<uint8_t>(tcp);
    rreg->addr = addr;
    rreg->rcnt = static_cast<uint16_t>(q);
    mk_read_pkt(ctx, rreg);
    quor_log(start_list_level(set_up_lines_++), "[ModbusBaseClient][reg_init_cm]slave=%d addr=%d rcnt=%d", rreg->slave,
             rreg->addr, rreg->rcnt);
    reg->proto = rreg;
}

int ModbusBaseClient::grp_reg_cmp_addr(const void* a, const void* b) {
    const auto* ra = static_cast<const _rreg_t*>((*static_cast<_reg_t* const*>(a))->proto);
    const auto* rb = static_cast<const _rreg_t*>((*static_cast<_reg_t* const*>(b))->proto);
    if (ra->func != rb->func) return ra->func > rb->func ? 1 : -1;
    if (ra->addr != rb->addr) return ra->addr > rb->addr ? 1 : -1;
    return 0;
}

void ModbusBaseClient::grp_init(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][grp_init]");
    do_grp_init(ctx, grp);
}

void ModbusBaseClient::grp_init_cm(pctx_t* ctx, _rgrp_t* grp, int tcp) {
    (void)tcp;  // the records carry the flag; the group requests take it from their first register
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][grp_init_cm]start");
    grp->reg_array_count = 0;
    int count = 0;
    for (_reg_t* r = grp->regs; r != nullptr; r = r->next) {
        if (r->proto == nullptr) throw PlcException("rreg is null.", PLC_ERROR_CAUSE_INTERNAL);
        ++count;
    }
    if (count == 0) {
        quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][grp_init_cm]end");
        return;
    }
    grp->reg_array = static_cast<_reg_t**>(malloc(sizeof(_reg_t*) * count));
    if (grp->reg_array == nullptr)
        throw PlcException("Failed to alloc group register pointer list. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    int k = 0;
    for (_reg_t* r = grp->regs; r != nullptr; r = r->next) grp->reg_array[k++] = r;
    grp->reg_array_count = count;
    qsort(grp->reg_array, count, sizeof(_reg_t*), grp_reg_cmp_addr);

    if (count >= 2) {
        int start = 0;
        int n = 1;
        auto* first = static_cast<_rreg_t*>(grp->reg_array[0]->proto);
        for (int i = 1; i < count; ++i) {
            auto* cur = static_cast<_rreg_t*>(grp->reg_array[i]->proto);
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][grp_init_cm]check grp reg f[%d][%d]a[%d][%d]r[%d][%d]\n",
                     first->func, cur->func, first->addr, cur->addr, first->rcnt, cur->rcnt);
            const long span = (first->func == 1 || first->func == 2) ? MAX_READ_BITS : MAX_READ_REGISTERS;
            if (cur->func != first->func || long(cur->addr) + cur->rcnt > long(first->addr) + span) {
                if (i - start > 1) set_grp_req(ctx, grp, start, i - start, first, n++);
                start = i;
                first = cur;
            }
        }
        if (count - start > 1) set_grp_req(ctx, grp, start, count - start, first, n);
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "[ModbusBaseClient][grp_init_cm]end");
}

void ModbusBaseClient::set_grp_req(pctx_t* ctx, _rgrp_t* grp, int start, int num, _rreg_t* first, int n) {
    if (grp->req_count >= MAX_GROUP_REQUESTS) {
        PlcRegisterErrorInfo info{PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_GROUP, grp->regs->name,
                                  grp->regs->address, PLC_REGISTER_ERROR_CODE_CNT_LIMIT};
        throw PlcRegisterException("Group request count is limit over.(modbus) " + std::to_string(grp->req_count + 1),
                                   info);
    }
    auto* req = static_cast<_grp_req*>(calloc(1, sizeof(_grp_req)));
    if (req == nullptr)
        throw PlcException("Failed to alloc group register pointer list. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    req->buf = calloc(1, MODBUS_BUF_SIZE);
    if (req->buf == nullptr) {
        free(req);
        throw PlcException("Failed to create group request. [malloc]", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    ++grp->req_count;
    req->roff = static_cast<uint16_t>(start);
    req->wcnt = static_cast<uint16_t>(num);
    long end = 0;
    for (int k = start; k < start + num; ++k) {
        auto* r = static_cast<_rreg_t*>(grp->reg_array[k]->proto);
        r->grp_no = static_cast<uint16_t>(n);
        if (long(r->addr) + r->rcnt > end) end = long(r->addr) + r->rcnt;
    }
    req->rcnt = static_cast<uint16_t>(end - first->addr);
    _grp_req** tail = &grp->reqs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = req;
    mk_grp_read_pkt(ctx, grp, req, first);
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][set_grp_req]set grp req mod wc[%d]ro[%d]rc[%d]gi[%d]rcnt[%d]\n",
             req->wcnt, req->roff, req->rcnt, n, num);
}

void ModbusBaseClient::wreg_init(wreg_t* wreg) { do_wreg_init(ctx, wreg); }

void ModbusBaseClient::wreg_init_cm(pctx_t* ctx, wreg_t* wreg, int tcp) {
    PlcRegisterErrorInfo info{0, PLC_REGISTER_KIND_WRITE, wreg->address_text != nullptr ? wreg->address_text : "",
                              wreg->address != nullptr ? wreg->address : "", ""};
    // One-byte types have no register layout for a write: their quantity would be 0.
    if (wreg->dtype == DT_I8) register_error(info, PLC_REGISTER_ERROR_DATA_TYPE, "", "int8 does not support writing.");
    if (wreg->dtype == DT_BYTE)
        register_error(info, PLC_REGISTER_ERROR_DATA_TYPE, "", "uint8 does not support writing.");
    const long q = quantity_of(wreg->dtype, wreg->count);
    const int func = wreg->modbus_func;
    if (func != 15 && func != 16)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_FUNC_CODE,
                       "Unsupported modbus_func [" + std::to_string(func) + "] (a write takes 15 or 16)");
    if (wreg->bit >= 0) {
        info.reg_address = address_as_sent(*wreg);
        register_error(info, PLC_REGISTER_ERROR_DEVICE, "",
                       "Modbus addresses have no bit: remove the bit suffix. [" + info.reg_address + "]");
    }
    // Function 15 sends one bit per element: the low bit of any wider value ("7" would set the
    // coil, 1.5 clear two).
    if (func == 15 && wreg->dtype != DT_BOOL)
        register_error(info, PLC_REGISTER_ERROR_DATA_TYPE, "",
                       std::string("Function 15 writes coils: 'BOOL' only, not '") + data_type_name(wreg->dtype) +
                           "'. [" + info.reg_name + "]");
    if (func == 16 && q > MAX_WRITE_REGISTERS)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT,
                       "Writing too many bits (" + std::to_string(q) + " > 123");
    if (func == 15 && q > MAX_WRITE_BITS)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT,
                       "Writing too many bits (" + std::to_string(q) + " > 1968");
    if (tcp == MODBUS_FRAME_RTU && static_cast<uint32_t>(ctx->slave_id) > MAX_RTU_SLAVE)
        register_error(info, PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_SLAVE_ID,
                       "Invalid slave Id (" + std::to_string(ctx->slave_id) + ")");
    uint16_t addr = 0;
    if (parse_address(wreg->address, &addr) != AddressForm::Number)
        register_error(info, PLC_REGISTER_ERROR_RANGE, "", "Invalid write address [" + info.reg_address + "]");
    if (addr + q > ADDRESS_SPACE)
        register_error(info, PLC_REGISTER_ERROR_RANGE, "",
                       "Register range past 65535 [" + info.reg_address + "] (" + std::to_string(q) +
                           (func == 15 ? " bits)" : " registers)"));
    _rreg_t* rreg = new_record();
    rreg->func = static_cast<uint8_t>(func);
    rreg->slave = static_cast<uint8_t>(ctx->slave_id);
    rreg->tcp = static_cast<uint8_t>(tcp);
    rreg->addr = addr;
    rreg->rcnt = static_cast<uint16_t>(q);
    mk_write_pkt(ctx, rreg);
    quor_log(start_list_level(set_up_lines_++), "[ModbusBaseClient][wreg_init_cm]slave=%d addr=%d rcnt=%d\n",
             rreg->slave, rreg->addr, rreg->rcnt);
    wreg->proto = rreg;
}

void ModbusBaseClient::reg_free(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient][reg_free]%s", reg->name != nullptr ? reg->name : "");
    free_record(reg->proto);
}

void ModbusBaseClient::wreg_free(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ModbusBaseClient]wreg_free %s",
             wreg->address_text != nullptr ? wreg->address_text : "");
    free_record(wreg->proto);
}

void ModbusBaseClient::grp_free(_rgrp_t* grp) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[[ModbusBaseClient][grp_free]");
    for (_grp_req* req = grp->reqs; req != nullptr;) {
        _grp_req* next = req->next;
        free(req->buf);
        free(req);
        req = next;
    }
    grp->reqs = nullptr;
    grp->req_count = 0;
    free(grp->reg_array);
    grp->reg_array = nullptr;
    grp->reg_array_count = 0;
}

}  // namespace corvantaquor::component::standard::commons::plc::modbus
