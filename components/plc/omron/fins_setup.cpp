// FinsClient set-up: the memory area tables, construction, and the address parser that turns a
// configured register into its request record (create_rreg) with the prepared read message.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fins_frame.h"
#include "mc_common.h"

namespace corvantaquor::component::standard::commons::plc::omron {

namespace {

// Turns a configured register address into a request record on the heap. reg_init and wreg_init
// call create_rreg, which has parse_address pick a row of the area tables and split off the number
// and the bit, then checks type, range and size before it allocates. A read record gets its whole
// message here, so it can be sent as it stands; a write record gets a zeroed packet. The record
// hangs on the register's proto pointer until reg_free or wreg_free releases it. The constructor
// also allocates the node block that the client shares with its context.
constexpr uint32_t EM_MAX = 32767;

}  // namespace

// Order matters: create_rreg takes the first row of a name whose access fits the data type.
const iomem_t g_iomem[FINS_IOMEM_COUNT] = {
    {"CIO", 1, 0x30, 1, 6143},   {"W", 1, 0x31, 1, 511},      {"H", 1, 0x32, 1, 511},      {"A", 1, 0x33, 1, 959},
    {"CIO", 0, 0xB0, 2, 6143},   {"W", 0, 0xB1, 2, 511},      {"H", 0, 0xB2, 2, 511},      {"A", 0, 0xB3, 2, 959},
    {"T", 1, 0x09, 1, 4095},     {"C", 1, 0x09, 1, 4095},     {"T", 0, 0x89, 2, 4095},     {"C", 0, 0x89, 2, 4095},
    {"D", 1, 0x02, 1, 32767},    {"D", 0, 0x82, 2, 32767},
    // EM banks 0-F, bit access
    {"E0_", 1, 0x20, 1, EM_MAX}, {"E1_", 1, 0x21, 1, EM_MAX}, {"E2_", 1, 0x22, 1, EM_MAX}, {"E3_", 1, 0x23, 1, EM_MAX},
    {"E4_", 1, 0x24, 1, EM_MAX}, {"E5_", 1, 0x25, 1, EM_MAX}, {"E6_", 1, 0x26, 1, EM_MAX}, {"E7_", 1, 0x27, 1, EM_MAX},
    {"E8_", 1, 0x28, 1, EM_MAX}, {"E9_", 1, 0x29, 1, EM_MAX}, {"EA_", 1, 0x2A, 1, EM_MAX}, {"EB_", 1, 0x2B, 1, EM_MAX},
    {"EC_", 1, 0x2C, 1, EM_MAX}, {"ED_", 1, 0x2D, 1, EM_MAX}, {"EE_", 1, 0x2E, 1, EM_MAX}, {"EF_", 1, 0x2F, 1, EM_MAX},
    // EM banks 10-18, bit access
    {"E10_", 1, 0xE0, 1, EM_MAX}, {"E11_", 1, 0xE1, 1, EM_MAX}, {"E12_", 1, 0xE2, 1, EM_MAX},
    {"E13_", 1, 0xE3, 1, EM_MAX}, {"E14_", 1, 0xE4, 1, EM_MAX}, {"E15_", 1, 0xE5, 1, EM_MAX},
    {"E16_", 1, 0xE6, 1, EM_MAX}, {"E17_", 1, 0xE7, 1, EM_MAX}, {"E18_", 1, 0xE8, 1, EM_MAX},
    // EM banks 0-F, word access
    {"E0_", 0, 0xA0, 2, EM_MAX}, {"E1_", 0, 0xA1, 2, EM_MAX}, {"E2_", 0, 0xA2, 2, EM_MAX}, {"E3_", 0, 0xA3, 2, EM_MAX},
    {"E4_", 0, 0xA4, 2, EM_MAX}, {"E5_", 0, 0xA5, 2, EM_MAX}, {"E6_", 0, 0xA6, 2, EM_MAX}, {"E7_", 0, 0xA7, 2, EM_MAX},
    {"E8_", 0, 0xA8, 2, EM_MAX}, {"E9_", 0, 0xA9, 2, EM_MAX}, {"EA_", 0, 0xAA, 2, EM_MAX}, {"EB_", 0, 0xAB, 2, EM_MAX},
    {"EC_", 0, 0xAC, 2, EM_MAX}, {"ED_", 0, 0xAD, 2, EM_MAX}, {"EE_", 0, 0xAE, 2, EM_MAX}, {"EF_", 0, 0xAF, 2, EM_MAX},
    // EM banks 10-18, word access
    {"E10_", 0, 0x60, 2, EM_MAX}, {"E11_", 0, 0x61, 2, EM_MAX}, {"E12_", 0, 0x62, 2, EM_MAX},
    {"E13_", 0, 0x63, 2, EM_MAX}, {"E14_", 0, 0x64, 2, EM_MAX}, {"E15_", 0, 0x65, 2, EM_MAX},
    {"E16_", 0, 0x66, 2, EM_MAX}, {"E17_", 0, 0x67, 2, EM_MAX}, {"E18_", 0, 0x68, 2, EM_MAX},
    // the current EM bank
    {"E", 1, 0x0A, 1, EM_MAX},   {"E", 0, 0x98, 2, EM_MAX},
};

// Kept apart from g_iomem because parse_address picks the row by index, 0 for BOOL and 1 for other
// types, and recognises TK in a write by comparing pointers with these two rows.
const iomem_t g_task_iomem[2] = {
    {"TK", 1, 0x06, 1, 31},  // task flags
    {"TK", 0, 0x46, 1, 31},  // task status: one byte per element, widened to 16 bits when read
};

FinsClient::FinsClient(pctx_t* ctx) : FinsClient(ctx, nullptr) {}

FinsClient::FinsClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection)
    : PlcClient(ctx), res_buf(nullptr), res_buf_size(0), node(nullptr) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[FinsClient][constructor]start");
    conn = mitsubishi::mc_make_connection(ctx, std::move(connection));
    res_buf = mitsubishi::mc_alloc_res_buf(FINS_BUF_SIZE);
    node = static_cast<unsigned char*>(calloc(FINS_NODE_SIZE, 1));
    // The destructor does not run when a constructor throws, so the response buffer has to be
    // released here by hand.
    if (node == nullptr) {
        free(res_buf);
        throw PlcException("Allocation error in constructor", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    res_buf_size = FINS_BUF_SIZE;
    // Published after both allocations have succeeded, so a constructor that throws leaves the
    // context without a pointer to a lost block.
    ctx->fins_node = node;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][constructor]res_buf_size=%d", res_buf_size);
    quor_log(QUOR_LOG_LEVEL_INFO, "[FinsClient][constructor]end");
}

// The context pointer is cleared just when it still names this client's block; a block that
// another client has since stored in the same context stays in place.
FinsClient::~FinsClient() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[FinsClient][desctructor]start");
    free(res_buf);
    res_buf = nullptr;
    // The context outlives the client: it must not keep pointing at the freed block.
    if (ctx->fins_node == node) ctx->fins_node = nullptr;
    free(node);
    node = nullptr;
    quor_log(QUOR_LOG_LEVEL_INFO, "[FinsClient][desctructor]end");
}

bool FinsClient::is_enable_grp_func() { return true; }

namespace {

// The reason an address does not parse, or empty.
struct Parsed {
    // Null means refused, and create_rreg tests this pointer, not the reason. An error found after
    // the table lookup must therefore set it back to null.
    const iomem_t* area = nullptr;
    uint64_t number = 0;  // saturates instead of wrapping: a huge number stays out of range
    // -1 stands for no bit given, since 0 is a valid bit number.
    int bit = -1;
    std::string reason;
};

// The pattern must hold exactly one %s and no other conversion. Results longer than 159 characters
// are cut off.
std::string format(const char* pattern, const std::string& value) {
    char text[160];
    snprintf(text, sizeof text, pattern, value.c_str());
    return text;
}

// sent: the address as the parameter gave it, for the reasons that quote it.
Parsed parse_address(int mode, const char* address, const std::string& sent, int dtype, int* bit) {
    Parsed out;
    const size_t length = strlen(address);
    // At most 63 characters pass, terminator not counted, which also bounds the digits handled
    // below.
    if (length >= 64) {
        char text[64];
        snprintf(text, sizeof text, "address strings too long[%d]", static_cast<int>(length));
        out.reason = text;
        return out;
    }
    const char* p = address;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
    const char* dot = strchr(p, '.');
    if (dot != nullptr && dtype != DT_BOOL) {
        out.reason = " bit address is specified, must be of type BOOL";
        return out;
    }
    std::string name;
    const char* underscore = strchr(p, '_');
    const char* number_at;
    // Tested first because bank names mix letters and digits, so the letter scan below would stop
    // too early. The underscore stays in the name, as in the table rows: "E10_5" gives the name
    // "E10_" and the number 5.
    if (underscore != nullptr) {
        name.assign(p, underscore + 1);
        number_at = underscore + 1;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
        // A bare number means the CIO area: "100" is read as CIO 100.
        name = "CIO";
        number_at = p;
    } else {
        // The leading letters are the name and the rest the number: "D100" gives "D" and "100". An
        // address without letters here yields an empty name, which matches no row.
        number_at = p;
        while (isalpha(static_cast<unsigned char>(*number_at))) ++number_at;
        name.assign(p, number_at);
    }
    if (strcasecmp(name.c_str(), "TK") == 0) {
        out.area = &g_task_iomem[dtype == DT_BOOL ? 0 : 1];
    } else {
        // Tells a name that is missing from the table from one that has no row for the wanted
        // access, so that each gets its own reason.
        bool known = false;
        for (const iomem_t& row : g_iomem) {
            if (strcasecmp(row.name, name.c_str()) != 0) continue;
            known = true;
            // BOOL needs a bit row and other types a word row: "D100" takes code 0x02 as BOOL and
            // 0x82 as a 16-bit integer.
            if ((row.is_bit == 1) == (dtype == DT_BOOL)) {
                out.area = &row;
                break;
            }
        }
        if (!known) {
            out.reason = format("register type unknown[%s]", name);
            return out;
        }
        if (out.area == nullptr) {
            out.reason = format(dtype == DT_BOOL ? "register '%s' bit is not valid." : "register '%s' word is not valid.",
                                name);
            return out;
        }
    }
    // The number ends at the dot, so "D100.05" gives "100". A dot ahead of number_at is ignored,
    // because it would make the range run backwards.
    const char* number_end = dot != nullptr && dot >= number_at ? dot : number_at + strlen(number_at);
    const std::string digits(number_at, number_end);
    // An area name alone, such as "D", has no digits and is refused.
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && isdigit(static_cast<unsigned char>(c));
    if (!ok) {
        out.area = nullptr;
        out.reason = format("invalid format register address strings '%s'", digits);
        return out;
    }
    for (char c : digits) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // The test runs before the multiplication. For 18446744073709551616 the first 19 digits
        // exceed (UINT64_MAX - 6) / 10, so the result sticks at UINT64_MAX, and further digits
        // keep it there.
        out.number = out.number > (UINT64_MAX - d) / 10 ? UINT64_MAX : out.number * 10 + d;
    }
    // Timer and counter completion flags and task flags are bits of their own: a bit address
    // beside one would be sent on the wire as another flag's.
    const bool own_bits = out.area->code == 0x09 || out.area->code == 0x06;
    if (own_bits && (*bit >= 0 || dot != nullptr)) {
        out.area = nullptr;
        out.reason = format("register '%s' has no bit address", name);
        return out;
    }
    if (*bit >= 0) {
        // One bit only: "D100.5.1" came with ".1" cut off and would read bit 1 of D100.
        if (dot != nullptr) {
            out.area = nullptr;
            const size_t first = sent.find('.');
            out.reason = format("invalid format register bit address strings '%s'",
                                first == std::string::npos ? sent : sent.substr(first));
            return out;
        }
        out.bit = *bit;
    } else if (dot != nullptr) {
        const std::string text(dot);
        // The text includes the dot, so exactly two digits are required: ".05" passes, while ".5"
        // and ".005" are refused.
        if (text.size() != 3 || !isdigit(static_cast<unsigned char>(text[1])) ||
            !isdigit(static_cast<unsigned char>(text[2]))) {
            out.area = nullptr;
            out.reason = format("invalid format register bit address strings '%s'", text);
            return out;
        }
        const int value = (text[1] - '0') * 10 + (text[2] - '0');
        // A word has bits 0 to 15, so ".15" is the last one accepted.
        if (value > 15) {
            out.area = nullptr;
            out.reason = format("invalid format register bit address range [%s]", text);
            return out;
        }
        out.bit = value;
        *bit = value;
    }
    if (mode == FINS_MODE_WRITE) {
        char text[64];
        if (out.area->code == 0x33 || out.area->code == 0xB3) {  // the A rows
            // A447 is refused and A448 passes. Testing the start is enough, because a longer write
            // runs upward from it.
            if (out.number <= 447) {
                snprintf(text, sizeof text, "read only 'A' register address [A%04d]", static_cast<int>(out.number));
                out.area = nullptr;
                out.reason = text;
            }
        } else if (out.area == &g_task_iomem[0] || out.area == &g_task_iomem[1]) {
            // The number has not been range checked yet and may be UINT64_MAX, hence the 64-bit
            // format.
            snprintf(text, sizeof text, "read only 'TK' register address [TK%04llu]",
                     static_cast<unsigned long long>(out.number));
            out.area = nullptr;
            out.reason = text;
        }
    }
    return out;
}

}  // namespace

// Every check comes before the first allocation, so a refusal has no record to release. The caller
// owns the returned record and its packet and must free both. The address is what gets parsed,
// while text serves the error messages; bit must not be null, since the parser reads it and may
// write it.
fins_rreg_t* FinsClient::create_rreg(pctx_t*, int mode, char* name, char* address, char dtype, int count,
                                     int data_size, int* bit, const char* text) {
    const int32_t kind = mode == FINS_MODE_WRITE ? PLC_REGISTER_KIND_WRITE : PLC_REGISTER_KIND_READ;
    const std::string parsed_text = address != nullptr ? address : "";
    // Every refusal names the register and its address as given, never the area it lies in
    // ("D") or the address with its bit cut off.
    const std::string addr = text != nullptr ? text : "";
    const std::string reg_name = name != nullptr ? name : "";
    const std::string dt = std::to_string(static_cast<int>(dtype));
    auto fail = [&](const std::string& message, int32_t type) {
        mitsubishi::mc_throw_register(message, type, kind, reg_name.c_str(), addr.c_str());
    };

    // The number of elements to transfer: bits for BOOL, 16-bit words otherwise. It is 64 bits
    // wide so that a count near the int limit does not overflow when 1 is added.
    int64_t ecnt;
    switch (dtype) {
    case DT_BOOL: ecnt = count; break;
    // Two characters share a word and an odd one takes a whole word: 5 characters need 3 words.
    case DT_STR: ecnt = (static_cast<int64_t>(count) + 1) / 2; break;
    case DT_I8:
    case DT_BYTE:
        fail("Data type INT8/UINT8 not support. [addr=" + addr + " dtype=" + dt + " dasz=" + std::to_string(data_size) +
                 " ]",
             PLC_REGISTER_ERROR_DATA_TYPE);
        return nullptr;
    // data_size is in bytes, so a 4-byte value takes 2 words.
    default: ecnt = data_size / 2; break;
    }
    const std::string ec = std::to_string(ecnt);

    const Parsed parsed = parse_address(mode, parsed_text.c_str(), addr, dtype, bit);
    const iomem_t* area = parsed.area;
    if (area == nullptr) {
        fail("Unsupport register. (" + parsed.reason + ") ['" + addr + "' dt=" + dt + " ec=" + ec + " ]",
             PLC_REGISTER_ERROR_RANGE);
        return nullptr;
    }
    const uint64_t ch = parsed.number;
    const std::string where = " addr=" + addr + " dt=" + dt + " ec=" + ec + " maddr=" + std::to_string(ch) +
                              " dsz=" + std::to_string(data_size);
    // Signed, because max + 1 - ecnt turns negative for a large count; beyond then refuses every
    // start address.
    const int64_t max = area->max_addr;
    // A number past the area's last word is out of range whatever the count; below it, the
    // signed sums of the checks cannot overflow.
    auto beyond = [&](int64_t last_word) { return ch > static_cast<uint64_t>(max) || static_cast<int64_t>(ch) > last_word; };
    if (dtype == DT_BOOL) {
        if (area->code == 0x09 || area->code == 0x06) {
            // Each flag has an address of its own, so the count moves the limit one for one: with
            // 2 flags the last valid start in T is 4094.
            if (beyond(max + 1 - ecnt))
                fail("Out of " + std::string(area->name) + " register bit address. [" + where + " ]",
                     PLC_REGISTER_ERROR_RANGE);
        } else {
            if (parsed.bit < 0) fail("Data type 'BOOL' require a bit address.", PLC_REGISTER_ERROR_DATA_TYPE);
            // Bits run on into the following words, 16 to a word. Two bits from bit 15 give (2 +
            // 15 - 1) / 16 = 1, so D32766 is the last start; 16 bits from bit 0 give 0 and may
            // start at D32767.
            if (beyond(max - (ecnt + parsed.bit - 1) / 16))
                fail("Out of register address. [" + where + " baddr=" + std::to_string(parsed.bit) + " ]",
                     PLC_REGISTER_ERROR_RANGE);
        }
    } else {
        // An address with a dot has already been refused for these types, so this catches a bit
        // that came in through the bit argument.
        if (parsed.bit >= 0)
            fail("Bit address is required only for 'BOOL' Data Type. [" + addr + "]", PLC_REGISTER_ERROR_DATA_TYPE);
        // The word rows of T, C and TK accept just the two 16-bit integer types; strings and wider
        // values are refused.
        if ((area->code == 0x89 || area->code == 0x46) && dtype != DT_I16 && dtype != DT_UI16)
            fail(std::string(area->name) + " register is required dataype'BOOL' or'UNIT_16'.",
                 PLC_REGISTER_ERROR_DATA_TYPE);
        // Strings are exempt because their word count comes from count and is rounded up, so one
        // character still transfers a whole word.
        if (area->rsz > data_size && dtype != DT_STR)
            fail("Invalid data type size too short. [ addr=" + addr + " dt=" + dt + " ec=" + ec +
                     " rsz=" + std::to_string(area->rsz) + " dsz=" + std::to_string(data_size) + " ]",
                 PLC_REGISTER_ERROR_DATA_TYPE);
        // A 4-byte value at D32767 has ecnt 2, which puts the last start at 32766, so it is
        // refused.
        if (beyond(max + 1 - ecnt)) fail("Out of register address. [" + where + " ]", PLC_REGISTER_ERROR_RANGE);
    }
    // The whole exchange must fit the 1400-byte buffers: a read's reply, a write's message.
    const bool write = mode == FINS_MODE_WRITE;
    // A written bit takes one byte and a written word two. A read counts the row's own element
    // size, which is 1 for TK status although its values are 16 bits wide.
    const int64_t bytes = write ? (dtype == DT_BOOL ? ecnt : 2 * ecnt) : area->rsz * ecnt;
    const int64_t limit = write ? FINS_MAX_WRITE_DATA : FINS_MAX_READ_DATA;
    // A zero or negative count is refused here as well.
    if (ecnt < 1 || bytes > limit)
        fail("Register size is limit over. [" + std::to_string(limit) + " < " + std::to_string(bytes) + "]",
             PLC_REGISTER_ERROR_SIZE);

    auto* r = static_cast<fins_rreg_t*>(calloc(1, sizeof(fins_rreg_t)));
    if (r == nullptr) throw PlcException("Allocation error in create_reg", PLC_ERROR_CAUSE_NO_MEMORY);
    r->area = area;
    // T and C share their area codes, so the top bit of the address tells them apart: T5 is sent
    // as 0x0005 and C5 as 0x8005. The range check keeps the sum within 16 bits.
    r->ch_addr = static_cast<uint16_t>(ch + (strcmp(area->name, "C") == 0 ? 0x8000 : 0));
    r->bit_addr = static_cast<uint8_t>(parsed.bit < 0 ? 0 : parsed.bit);
    r->ecnt = static_cast<uint16_t>(ecnt);
    r->dtype = static_cast<uint8_t>(dtype);
    r->count = count;
    r->dasz = data_size;
    r->mode = mode;
    // A write carries its data inside the message and so gets the full buffer size; a read message
    // has a fixed, smaller size.
    r->pkt_size = write ? FINS_BUF_SIZE : FINS_READ_PKT_SIZE;
    r->pkt = static_cast<unsigned char*>(calloc(static_cast<size_t>(r->pkt_size), 1));
    if (r->pkt == nullptr) {
        free(r);
        throw PlcException("Allocation error in create_reg", PLC_ERROR_CAUSE_NO_MEMORY);
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG,
             "rreg addr=%s(%s bit=%d type=0x%02X ch_addr=0x%04X bit_addr=0x%02X ecnt=%d dtype=%d dasz=%d)", addr.c_str(),
             area->name, area->is_bit, area->code, r->ch_addr, r->bit_addr, r->ecnt, r->dtype, r->dasz);
    return r;
}

void FinsClient::reg_init(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][reg_init]%s", reg->name);
    // Dropping the old record first lets a register be set up again without a leak, and leaves
    // proto null if create_rreg throws. On the first call proto must already be null.
    reg_free(reg);
    fins_rreg_t* r =
        create_rreg(ctx, FINS_MODE_READ, reg->name, reg->address, reg->dtype, reg->count, reg->data_size, &reg->bit,
                    address_as_sent(*reg).c_str());
    cmd_par_t par{FINS_CMD_READ, r, nullptr, nullptr, 0};
    // The frame goes in behind the space kept for the TCP head, which is filled in afterwards
    // because it needs the frame's length.
    const int frame = mk_frame_fins_cmd(ctx, &par, r->pkt + FINS_FRAME_AT);
    fins_put_tcp_head(r->pkt, frame);
    r->pkt_len = FINS_FRAME_AT + frame;
    reg->proto = r;
}

// Frees the packet before the record that points to it. Null proto is accepted, and clearing it
// makes a second call do nothing.
void FinsClient::reg_free(_reg_t* reg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][reg_free]");
    if (auto* r = static_cast<fins_rreg_t*>(reg->proto)) {
        free(r->pkt);
        free(r);
    }
    reg->proto = nullptr;
}

// No message is built here, unlike in reg_init: the packet stays zeroed and pkt_len stays 0. The
// address text doubles as the register name in error messages.
void FinsClient::wreg_init(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][wreg_init]%s", wreg->address_text);
    wreg_free(wreg);
    wreg->proto = create_rreg(ctx, FINS_MODE_WRITE, wreg->address_text, wreg->address,
                              static_cast<char>(wreg->dtype), wreg->count, wreg->data_size, &wreg->bit,
                              address_as_sent(*wreg).c_str());
}

// Works like reg_free: the packet goes first, and proto is cleared so that a repeated call or a
// new wreg_init finds nothing to free.
void FinsClient::wreg_free(wreg_t* wreg) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[FinsClient][wreg_free]");
    if (auto* r = static_cast<fins_rreg_t*>(wreg->proto)) {
        free(r->pkt);
        free(r);
    }
    wreg->proto = nullptr;
}

}  // namespace corvantaquor::component::standard::commons::plc::omron
