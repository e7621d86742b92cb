// ComputerLinkClient: the area tables of the four models, the set-up of single reads, their
// exchange and the gathering of every reply. Writes are in jtekt_cl_write.cpp, group reads in
// jtekt_cl_group.cpp.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jtekt_cl_client.h"
#include "jtekt_cl_internal.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {

using mitsubishi::mc_le16;
using mitsubishi::mc_put_le16;

namespace {

// The rows, once each; a table lists them in its own order. Upper ranges (from area number
// 0x1000 on) exist on the PC10G only.
//                       name  len bit  word            byte            bit             prg
constexpr reg_area_t K_{"K", 1, 1, 0x0020, 0x004F, 0x0040, 0x009F, 0x0200, 0x04FF, nullptr};
constexpr reg_area_t V_{"V", 1, 1, 0x0050, 0x005F, 0x00A0, 0x00BF, 0x0500, 0x05FF, nullptr};
constexpr reg_area_t T_{"T", 1, 1, 0x0060, 0x007F, 0x00C0, 0x00FF, 0x0600, 0x07FF, nullptr};
// T and C rows hold the same ranges, so equal numbers reach the same word: T10 and C10 both split
// into word 1, bit 0 and are sent as address 0x61. X with Y, ET with EC and EX with EY are paired
// the same way.
constexpr reg_area_t C_{"C", 1, 1, 0x0060, 0x007F, 0x00C0, 0x00FF, 0x0600, 0x07FF, nullptr};
constexpr reg_area_t L_{"L", 1, 1, 0x0080, 0x00FF, 0x0100, 0x01FF, 0x0800, 0x0FFF, nullptr};
constexpr reg_area_t X_{"X", 1, 1, 0x0100, 0x017F, 0x0200, 0x02FF, 0x1000, 0x17FF, nullptr};
constexpr reg_area_t Y_{"Y", 1, 1, 0x0100, 0x017F, 0x0200, 0x02FF, 0x1000, 0x17FF, nullptr};
constexpr reg_area_t M_{"M", 1, 1, 0x0180, 0x01FF, 0x0300, 0x03FF, 0x1800, 0x1FFF, nullptr};
constexpr reg_area_t S_{"S", 1, 0, 0x0200, 0x05FF, 0x0400, 0x0BFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t N_{"N", 1, 0, 0x0600, 0x07FF, 0x0C00, 0x0FFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t R_{"R", 1, 0, 0x0800, 0x0FFF, 0x1000, 0x1FFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t D_NANO{"D", 1, 0, 0x1000, 0x3FFF, 0x2000, 0x3FFF, 0x0000, 0x0000, nullptr};
// The D rows differ in where the area ends. D1000 becomes word 0x2000, which lies past 0x1FFF here
// and is refused, while D_PC takes it.
constexpr reg_area_t D_PLUS{"D", 1, 0, 0x1000, 0x1FFF, 0x2000, 0x3FFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t D_PC{"D", 1, 0, 0x1000, 0x3FFF, 0x2000, 0x7FFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t B_{"B", 1, 0, 0x6000, 0x7FFF, 0xC000, 0xFFFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t P_{"P", 1, 1, 0x0000, 0x001F, 0x0000, 0x003F, 0x0000, 0x01FF, nullptr};
// A program text in the last column overrides the register's own program number and selects the
// frame with a program byte. That byte is what tells EP0 from P0, since both start at word 0.
constexpr reg_area_t EP{"EP", 2, 1, 0x0000, 0x00FF, 0x0000, 0x01FF, 0x0000, 0x0FFF, "00"};
constexpr reg_area_t EK{"EK", 2, 1, 0x0100, 0x01FF, 0x0200, 0x03FF, 0x1000, 0x1FFF, "00"};
constexpr reg_area_t EV{"EV", 2, 1, 0x0200, 0x02FF, 0x0400, 0x05FF, 0x2000, 0x2FFF, "00"};
constexpr reg_area_t ET{"ET", 2, 1, 0x0300, 0x037F, 0x0600, 0x06FF, 0x3000, 0x37FF, "00"};
constexpr reg_area_t EC{"EC", 2, 1, 0x0300, 0x037F, 0x0600, 0x06FF, 0x3000, 0x37FF, "00"};
constexpr reg_area_t EL{"EL", 2, 1, 0x0380, 0x057F, 0x0700, 0x0AFF, 0x3800, 0x57FF, "00"};
constexpr reg_area_t EX{"EX", 2, 1, 0x0580, 0x05FF, 0x0B00, 0x0BFF, 0x5800, 0x5FFF, "00"};
constexpr reg_area_t EY{"EY", 2, 1, 0x0580, 0x05FF, 0x0B00, 0x0BFF, 0x5800, 0x5FFF, "00"};
constexpr reg_area_t EM{"EM", 2, 1, 0x0600, 0x07FF, 0x0C00, 0x0FFF, 0x6000, 0x7FFF, "00"};
constexpr reg_area_t ES{"ES", 2, 0, 0x0800, 0x0FFF, 0x1000, 0x1FFF, 0x0000, 0x0000, "00"};
constexpr reg_area_t EN{"EN", 2, 0, 0x1000, 0x17FF, 0x2000, 0x2FFF, 0x0000, 0x0000, "00"};
constexpr reg_area_t H_{"H", 1, 0, 0x1800, 0x1FFF, 0x3000, 0x3FFF, 0x0000, 0x0000, "00"};
constexpr reg_area_t U_08{"U", 1, 0, 0x0000, 0x7FFF, 0x0000, 0xFFFF, 0x0000, 0x0000, "08"};
// The bit columns are zero although this is a bit area. reg_init checks the word columns only, so
// GXFFFF still passes as word 0x0FFF, bit 15.
constexpr reg_area_t GX{"GX", 2, 1, 0x0000, 0x0FFF, 0x0000, 0x1FFF, 0x0000, 0x0000, "07"};
constexpr reg_area_t GY{"GY", 2, 1, 0x0000, 0x0FFF, 0x0000, 0x1FFF, 0x0000, 0x0000, "07"};
constexpr reg_area_t GM{"GM", 2, 1, 0x1000, 0x1FFF, 0x2000, 0x3FFF, 0x0000, 0x0000, "07"};
// The _UP rows start where number 0x1000 of their area lands, so reg_init has to subtract that
// offset: P1000 is sent as word 0x6000, not 0x6100.
constexpr reg_area_t P_UP{"P", 1, 1, 0x6000, 0x607F, 0xC000, 0xC0FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t V_UP{"V", 1, 1, 0x6080, 0x60FF, 0xC100, 0xC1FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t T_UP{"T", 1, 1, 0x6100, 0x617F, 0xC200, 0xC2FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t C_UP{"C", 1, 1, 0x6100, 0x617F, 0xC200, 0xC2FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t L_UP{"L", 1, 1, 0x6200, 0x63FF, 0xC400, 0xC7FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t M_UP{"M", 1, 1, 0x6180, 0x61FF, 0xC300, 0xC3FF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t S_UP{"S", 1, 0, 0x6400, 0x67FF, 0xC800, 0xCFFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t N_UP{"N", 1, 0, 0x6800, 0x6FFF, 0xD000, 0xDFFF, 0x0000, 0x0000, nullptr};
constexpr reg_area_t U_03{"U", 1, 0, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000, 0x0000, "03"};
constexpr reg_area_t EB_10{"EB", 2, 0, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000, 0x0000, "10"};
constexpr reg_area_t FR_40{"FR", 2, 0, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000, 0x0000, "40"};
constexpr reg_area_t EB_PC3J{"EB", 2, 0, 0x0000, 0x7FFF, 0x0000, 0xFFFF, 0x0000, 0x0000, nullptr};

// A read or write register error naming the register.
[[noreturn]] void fail(const std::string& message, int32_t type, int32_t kind, const char* name, const char* address,
                       const std::string& code = "") {
    mitsubishi::mc_throw_register(message, type, kind, name, address, code);
}

}  // namespace

// Row order decides which row an address matches first.
const reg_area_t g_regs_nano[CL_NANO_ROWS] = {K_, V_, T_, C_, L_, X_, Y_, M_, S_, N_, R_, D_NANO, B_};
// The row constant has to match the number of rows listed. A larger one would leave zeroed rows at
// the end, whose null names find_reg would hand to strncasecmp.
const reg_area_t g_regs_plus[CL_PLUS_ROWS] = {P_, K_, V_, T_, C_, L_, X_, Y_, M_, S_, N_, R_, D_PLUS, B_, EP,
                                              EK, EV, ET, EC, EL, EX, EY, EM, ES, EN, H_, U_08, GX, GY, GM};
// Each _UP row has to come after the plain row of the same letter, because find_reg passes over
// the first match and takes the next one when the number is above 0x0FFF.
const reg_area_t g_regs_pc10g[CL_PC10G_ROWS] = {P_, P_UP, K_, V_, V_UP, T_, T_UP, C_, C_UP, L_, L_UP, X_, Y_, M_,
                                                M_UP, S_, S_UP, N_, N_UP, R_, D_PC, B_, EP, EK, EV, ET, EC, EL,
                                                EX, EY, EM, ES, EN, H_, GX, GY, GM, U_03, EB_10, FR_40};
// This model has no P and no EP row, so such addresses find nothing and reg_init refuses them as
// unsupported.
const reg_area_t g_regs_pc3j[CL_PC3J_ROWS] = {K_, V_, T_, C_, L_, X_, Y_, M_, S_, N_, R_, D_PC, B_, EK, EV,
                                              ET, EC, EL, EX, EY, EM, ES, EN, H_, U_08, GX, GY, GM, EB_PC3J};

// Reads the whole text as hexadecimal, so "1F" gives 31. Empty or too long text, a character that
// is no hex digit, such as a sign or a space, and a value above 32 bits give false and leave
// *value untouched. The text must not be null.
bool cl_area_number(const char* text, uint32_t* value) {
    const size_t len = strlen(text);
    if (len < 1 || len > CL_MAX_NUMBER_DIGITS) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        const int d = cl_hex_digit(text[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
        // Testing after every digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit sum cannot wrap however many digits are allowed.
        if (v > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Looks at the first letter only. The two-letter areas begin with E, G or F, none of which is in
// the list, so EP is not taken for P. The model is not considered here; callers test for the PC10G
// themselves.
bool cl_has_upper_range(const reg_area_t* area) { return strchr("CLMNPSTV", toupper(area->name[0])) != nullptr; }

// These areas are reached through the PC10 frame, and only on that model. On the Plus and PC3J a U
// address goes out in the program-number frame with program 8.
bool cl_is_pc10_address(uint32_t sub_id, const char* address) {
    return sub_id == CL_SUB_PC10G && (strncasecmp(address, "U", 1) == 0 || strncasecmp(address, "EB", 2) == 0 ||
                                      strncasecmp(address, "FR", 2) == 0);
}

// Needs the first five bytes of the reply buffer. ERR is the byte after the head, which exchange
// clears beforehand so that a reply without data shows 0 and not a leftover of the previous one.
std::string cl_response_error(const char* head, const unsigned char* res) {
    char text[96];
    snprintf(text, sizeof text, "%s[FT:%x RC:%x DSZ:%x ERR:%x]", head, res[0], res[1], mc_le16(res + 2), res[4]);
    return text;
}

ComputerLinkClient::ComputerLinkClient(pctx_t* ctx, int sub_id) : ComputerLinkClient(ctx, sub_id, nullptr) {}

ComputerLinkClient::ComputerLinkClient(pctx_t* ctx, int sub_id, std::unique_ptr<PlcConnection> connection)
    : PlcClient(ctx), res_buf(nullptr), res_buf_size(0), sub_id(static_cast<uint32_t>(sub_id)) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[ComputerLinkClient][constructor]start");
    conn = mitsubishi::mc_make_connection(ctx, std::move(connection));
    res_buf = mitsubishi::mc_alloc_res_buf(CL_RES_BUF_SIZE);
    res_buf_size = CL_RES_BUF_SIZE;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][constructor]res_buf_size=%d", res_buf_size);
    quor_log(QUOR_LOG_LEVEL_INFO, "[ComputerLinkClient][constructor]end");
}

ComputerLinkClient::~ComputerLinkClient() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[ComputerLinkClient][desctructor]start");
    // The destructor releases the buffer with free, so its allocation has to stay one that free
    // accepts; new[] would not do.
    free(res_buf);
    res_buf = nullptr;
    res_buf_size = 0;
    quor_log(QUOR_LOG_LEVEL_INFO, "[CoputerLinkClient][desctructor]end");
}

bool ComputerLinkClient::do_open() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][do_open]");
    const bool opened = conn->connect();
    // connect answers false when the connection was already open. The mark left by drop is cleared
    // only once a new connection really exists.
    if (opened) dropped = false;
    return opened;
}

void ComputerLinkClient::do_close() {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][do_close]");
    conn->close();
}

bool ComputerLinkClient::is_enable_grp_func() { return true; }

// Compares the name as a prefix without regard to case and returns a row of the constant tables,
// which the caller must not free. A null address, an unknown model or no matching name gives
// nullptr. On the PC10G "m1000" yields M_UP, while "M0FFF" yields M_.
const reg_area_t* ComputerLinkClient::find_reg(const char* address) const {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][find_reg]type=%d", static_cast<int>(sub_id));
    if (address == nullptr) return nullptr;
    const reg_area_t* table = nullptr;
    int rows = 0;
    switch (sub_id) {
    case CL_SUB_NANO: table = g_regs_nano, rows = CL_NANO_ROWS; break;
    case CL_SUB_PLUS: table = g_regs_plus, rows = CL_PLUS_ROWS; break;
    case CL_SUB_PC10G: table = g_regs_pc10g, rows = CL_PC10G_ROWS; break;
    case CL_SUB_PC3J: table = g_regs_pc3j, rows = CL_PC3J_ROWS; break;
    default: return nullptr;
    }
    bool skipped = false;
    for (int i = 0; i < rows; ++i) {
        const reg_area_t* row = &table[i];
        if (strncasecmp(address, row->name, static_cast<size_t>(row->name_len)) != 0) continue;
        // On the PC10G the area numbers from 0x1000 on of these areas are the upper range, the
        // row after the first match.
        if (sub_id == CL_SUB_PC10G && !skipped && cl_has_upper_range(row)) {
            const char* text = address + row->name_len;
            uint32_t number = 0;
            // A number that does not parse keeps the plain row. reg_init parses the same text
            // again and raises the error about the number.
            if (cl_area_number(text, &number) && number > 0x0FFF) {
                // Without this flag the upper row would meet the same condition and be passed over
                // as well, and the address would find no row.
                skipped = true;
                continue;
            }
        }
        return row;
    }
    return nullptr;
}

// Builds the plain frame: two zero bytes, the length, the command, the word address and the word
// count. reg_init must have filled addr, cnt and pkt first.
void ComputerLinkClient::mk_read_pkt(_rreg_cl_t* r) {
    unsigned char* p = r->pkt;
    p[0] = 0x00;
    p[1] = 0x00;
    // The length counts what follows the first four bytes: 1 for the command, 2 for the address
    // and 2 for the count. The program byte makes it 6 in the next frame, and the PC10 frame needs
    // 7.
    mc_put_le16(p + 2, 5);
    p[4] = r->cmd = CL_CMD_READ;
    mc_put_le16(p + 5, r->addr);
    mc_put_le16(p + 7, r->cnt);
    r->pkt_len = 9;
}

void ComputerLinkClient::mk_read_ex_pkt(_rreg_cl_t* r, int prg_no) {
    unsigned char* p = r->pkt;
    p[0] = 0x00;
    p[1] = 0x00;
    mc_put_le16(p + 2, 6);
    p[4] = r->cmd = CL_CMD_READ_EX;
    // Only the low eight bits are sent, which is why reg_init refuses a program number outside 0
    // to 255.
    p[5] = static_cast<unsigned char>(prg_no);
    mc_put_le16(p + 6, r->addr);
    mc_put_le16(p + 8, r->cnt);
    r->pkt_len = 10;
}

// Here the address is a byte offset inside a block of 0x8000 words, and the block number is added
// to the area code in byte 7. For U9000 reg_init sets addr to 0x1000 * 2 = 0x2000, and byte 7 is
// the area code plus 1.
void ComputerLinkClient::mk_read_pkt_pc10(_rreg_cl_t* r, int addr_no) {
    unsigned char* p = r->pkt;
    p[0] = 0x00;
    p[1] = 0x00;
    mc_put_le16(p + 2, 7);
    p[4] = r->cmd = CL_CMD_READ_PC10;
    mc_put_le16(p + 5, r->addr);
    p[7] = static_cast<unsigned char>(static_cast<unsigned>(addr_no) / 0x8000 + cl_area_code(r->area));
    p[8] = 0x00;
    // This frame counts bytes, whereas cnt holds words. reg_get still checks the reply against cnt
    // * 2 + 1.
    mc_put_le16(p + 9, static_cast<unsigned>(r->cnt) * 2);
    r->pkt_len = 11;
}

// Turns address, type and size into a ready request frame, so that reg_get only has to send it. A
// register that already has one is left alone. Everything is checked and allocated before reg is
// written, so a refusal or a failed allocation leaves bit and proto as they were.
void ComputerLinkClient::reg_init(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][reg_init]%s", reg->name);
    if (reg->proto != nullptr) return;
    const char* address = reg->address != nullptr ? reg->address : "";
    // Every refusal names the address as the parameter gave it, bit suffix included.
    const std::string a = address_as_sent(*reg);
    // fail always throws, so refuse does not come back. The lines after each call rely on that,
    // for instance on area being non-null.
    auto refuse = [&](const std::string& message, int32_t type, const std::string& code = "") {
        fail(message, type, PLC_REGISTER_KIND_READ, reg->name, a.c_str(), code);
    };
    const reg_area_t* area = find_reg(address);
    if (area == nullptr) refuse("Unsupport register. ['" + a + "']", PLC_REGISTER_ERROR_RANGE);
    const char* text = address + area->name_len;
    uint32_t m = 0;
    if (!cl_area_number(text, &m)) refuse("Invalid register number. ['" + a + "']", PLC_REGISTER_ERROR_RANGE);
    uint32_t n = m;
    int32_t bit = reg->bit;
    if (area->is_bit) {
        if (reg->dtype != DT_BOOL) refuse("Bit register is 'BOOL' only. ['" + a + "']", PLC_REGISTER_ERROR_DATA_TYPE);
        // The last digit of a bit area's number already names the bit, so a separate bit suffix
        // would give a second one.
        if (reg->bit != -1) refuse("Bit address is work register only. ['" + a + "']", PLC_REGISTER_ERROR_DATA_TYPE);
        // The last digit is the bit in the 16-bit word the rest of the number names.
        bit = static_cast<int32_t>(m % 16);
        // M12F gives bit 15 of word 0x12, which the M row then moves to word address 0x192.
        n = m / 16;
    } else if (reg->bit == -1 && reg->dtype == DT_BOOL) {
        refuse("Unsupport 'BOOL' of word register. ['" + a + "']", PLC_REGISTER_ERROR_DATA_TYPE);
    } else if (reg->bit != -1 && reg->dtype != DT_BOOL) {
        refuse("'" + a + "' is 'BOOL' only.", PLC_REGISTER_ERROR_DATA_TYPE);
    }
    // The program number goes on the wire as one byte: a larger one would address another program.
    if (reg->program < 0 || reg->program > 0xFF)
        refuse("Invalid program number. ['" + a + "' " + std::to_string(reg->program) + "]", PLC_REGISTER_ERROR_RANGE);
    // The count is in 16-bit words and held in 64 bits, so that a huge size reaches the limit
    // check below instead of overflowing first.
    int64_t cnt;
    switch (reg->dtype) {
    // Counts from bit 0 of the first word, because the words before and after the wanted bits are
    // read whole: bit 14 with 4 values gives (14 + 4 + 15) / 16 = 2 words.
    case DT_BOOL: cnt = (static_cast<int64_t>(bit) + reg->data_size + 15) / 16; break;
    case DT_I8:
    // An odd number of bytes is rounded up to a full word: 3 bytes need 2 words. reg_get later
    // copies only the bytes wanted.
    case DT_BYTE: cnt = (static_cast<int64_t>(reg->data_size) + 1) / 2; break;
    case DT_STR: cnt = (static_cast<int64_t>(reg->count) + 1) / 2; break;
    default: cnt = reg->data_size / 2; break;
    }
    // This has to precede the narrowing of cnt to 16 bits further down, where a larger count would
    // silently become a smaller one.
    if (cnt > CL_MAX_WORDS)
        refuse("Register count is limit over . [ " + std::to_string(CL_MAX_WORDS) + " < " + std::to_string(cnt) + " ]",
               PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_ERROR_CODE_CNT_LIMIT);
    if (cnt < 1)
        refuse("Invalid register count. ['" + a + "' " + std::to_string(reg->count) + "]", PLC_REGISTER_ERROR_SIZE);
    const bool pc10 = cl_is_pc10_address(sub_id, address);
    int64_t start;
    int64_t last;  // the last word the read covers, in the row's numbering
    if (pc10) {
        // start is a byte offset within its block here, while last stays a word number. The two
        // are not comparable, so the range check below leaves start out for these addresses. For
        // U8010 start is 0x20 and the block is 1.
        start = (n % 0x8000) * 2;
        last = static_cast<int64_t>(n) + cnt - 1;
    } else {
        start = static_cast<int64_t>(n) + area->word_start;
        // Takes out the 0x1000 numbers that belong to the plain row. In a bit area these are 0x100
        // words: M1000 gives 0x100 + 0x6180 - 0x100 = 0x6180, and S1000 gives 0x1000 + 0x6400 -
        // 0x1000 = 0x6400. The condition matches the one in find_reg, so area is the upper row
        // here.
        if (sub_id == CL_SUB_PC10G && cl_has_upper_range(area) && m > 0x0FFF) start -= area->is_bit ? 0x100 : 0x1000;
        // With D_PC, D2FFF starts at 0x3FFF, the last word of the row. One word passes, but two
        // make last 0x4000 and are refused.
        last = start + cnt - 1;
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][reg_init]addr=%04x", static_cast<unsigned>(start));
    // The whole read lies in the row, not only its start.
    if ((!pc10 && start < area->word_start) || last > area->word_end)
        refuse("Out of register address. [" + a + "+" + std::to_string(reg->count - 1) + "]",
               PLC_REGISTER_ERROR_RANGE);
    auto* r = static_cast<_rreg_cl_t*>(calloc(1, sizeof(_rreg_cl_t)));
    unsigned char* pkt = static_cast<unsigned char*>(calloc(CL_READ_PKT_SIZE, 1));
    // Either allocation may have failed alone. free accepts a null pointer, so both can be
    // released without asking which.
    if (r == nullptr || pkt == nullptr) {
        free(r);
        free(pkt);
        throw PlcException("Allocation error in reg_init", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    r->area = area;
    r->addr = static_cast<uint32_t>(start);
    r->cnt = static_cast<uint16_t>(cnt);
    r->pkt = pkt;
    r->sub_id = sub_id;
    r->number = m;
    r->dtype = static_cast<uint32_t>(reg->dtype);
    // atoi reads decimal, so "08" gives 8 and the leading zero does not make it octal.
    r->prg_no = area->prg != nullptr ? atoi(area->prg) : reg->program;
    // The PC10 test has to come first: the U, EB and FR rows of that model carry a program text
    // too and would otherwise get the program-number frame.
    if (pc10)
        mk_read_pkt_pc10(r, static_cast<int>(n));
    else if (area->prg != nullptr || reg->program != 0)
        mk_read_ex_pkt(r, r->prg_no);
    else
        mk_read_pkt(r);
    reg->bit = bit;  // a bit area's bit digit, which reads and group points start from
    // From here on the register owns the request and its frame, until reg_free releases them.
    reg->proto = r;
}

// For replies after which the stream cannot be trusted to start at a reply again. Closing discards
// whatever is still unread, which the next request would otherwise take for its answer. It always
// throws, so callers need no return after it.
void ComputerLinkClient::drop(const std::string& message, const std::string& code, int32_t kind, const char* name,
                              const char* address) {
    conn->close();
    dropped = true;
    fail(message, PLC_REGISTER_ERROR_PROTOCOL, kind, name, address, code);
}

// Sends one frame and gathers the complete reply into res_buf, overwriting the previous one. On
// return the frame type and the length have been checked, but the result code in res_buf[1] has
// not: that is left to the caller, as reg_get does.
void ComputerLinkClient::exchange(unsigned char* frame, uint32_t len, int32_t kind, const char* name,
                                  const char* address) {
    const char* head = kind == PLC_REGISTER_KIND_WRITE ? CL_WRITE_RESPONSE_ERROR : CL_RESPONSE_ERROR;
    res_buf[4] = 0;  // ERR of a reply that carries no command byte
    conn->send(frame, len, ctx->stop_event);
    const int n = conn->receive(res_buf, CL_HEAD_SIZE, ctx->stop_event);
    if (n < 0)
        throw PlcNetworkException("Receive error. [ret:" + std::to_string(n) + "]", PLC_ERROR_CAUSE_NETWORK_ACCESS,
                                  conn->get_host(), conn->get_port(), PlcNetworkException::RECEIVE);
    // Zero bytes mean that the peer has closed. A group request reports this as a protocol error
    // through drop, which throws, so the lines after it serve single reads and writes and raise a
    // network error instead.
    if (n == 0) {
        if (kind == PLC_REGISTER_KIND_GROUP) drop("Group request response is empty.", "0", kind, name, address);
        conn->close();
        dropped = true;
        throw PlcNetworkException("Receive error. [ret:0]", PLC_ERROR_CAUSE_CONN_REFUSED, conn->get_host(),
                                  conn->get_port(), PlcNetworkException::RECEIVE);
    }
    // One receive may yield only part of the head, so the missing bytes are fetched before any
    // field is read.
    if (n < CL_HEAD_SIZE)
        mitsubishi::mc_receive_exact(*conn, res_buf + n, static_cast<size_t>(CL_HEAD_SIZE - n), ctx->stop_event);
    // Not a reply, or one longer than the buffer: the stream is out of step with the requests.
    if (res_buf[0] != CL_FT_REPLY) drop(cl_response_error(head, res_buf), std::to_string(res_buf[1]), kind, name, address);
    const int ll = mc_le16(res_buf + 2);
    // The length comes from the peer and can be as high as 65535, so it is checked before that
    // many bytes are written behind the head.
    if (ll > res_buf_size - CL_HEAD_SIZE)
        drop("Invalid response data length. [LL:" + std::to_string(ll) + "]", PLC_REGISTER_ERROR_CODE_RES_SIZE, kind,
             name, address);
    if (ll > 0) mitsubishi::mc_receive_exact(*conn, res_buf + CL_HEAD_SIZE, static_cast<size_t>(ll), ctx->stop_event);
}

// valid is cleared first and set again only after the data is in place, so any exception on the
// way leaves the register marked as not read. reg_init must have succeeded before.
void ComputerLinkClient::reg_get(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][reg_get]%s[%s]start", reg->name, reg->address);
    reg->valid = 0;
    auto* r = static_cast<_rreg_cl_t*>(reg->proto);
    if (r == nullptr || r->pkt == nullptr) throw PlcException("reg_get spec error.", PLC_ERROR_CAUSE_INTERNAL);
    exchange(r->pkt, r->pkt_len, PLC_REGISTER_KIND_READ, reg->name, reg->address);
    const int ll = mc_le16(res_buf + 2);
    // The data part is one command byte plus two bytes per word, so 3 words must give a length of
    // 7. The reply has been read completely by now, so this error keeps the connection open,
    // unlike those that go through drop.
    if (res_buf[1] != 0x00 || ll != r->cnt * 2 + 1)
        fail(cl_response_error(CL_RESPONSE_ERROR, res_buf), PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_READ,
             reg->name, reg->address, std::to_string(res_buf[1]));
    const unsigned char* data = res_buf + 5;
    auto* out = static_cast<unsigned char*>(reg->data);
    if (reg->bit == -1) {
        // ll includes the command byte, so ll - 1 bytes of values are there. Fewer may be wanted,
        // as with 3 bytes out of 2 words, but never more than arrived.
        if (reg->data_size >= ll)
            fail("Invalid receive data size. [rsz:" + std::to_string(ll - 1) + "dasz:" + std::to_string(reg->data_size) +
                     "]",
                 PLC_REGISTER_ERROR_PROTOCOL, PLC_REGISTER_KIND_READ, reg->name, reg->address,
                 PLC_REGISTER_ERROR_CODE_RES_SIZE);
        memcpy(out, data, static_cast<size_t>(reg->data_size));
    } else {
        // Unpacking begins at the same bit that reg_init counted the words from, so the words
        // received cover all count values.
        mitsubishi::mc_unpack_bits(data, reg->bit, reg->count, out);
    }
    reg->valid = 1;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][reg_get]%s[%s]end", reg->name, reg->address);
}

// Does nothing for a register that was never set up. Clearing proto makes a second call harmless
// and lets reg_init build a new request.
void ComputerLinkClient::reg_free(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[ComputerLinkClient][reg_free]%s", reg->name);
    if (auto* r = static_cast<_rreg_cl_t*>(reg->proto)) {
        free(r->pkt);
        free(r);
    }
    reg->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::jtekt
