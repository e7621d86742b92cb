// FINS frames of the three commands: memory area read (01 01), memory area write (01 02) and
// multiple memory area read (01 04).
//
// Write data by the register's data type (n values of the wval_t):
//
//   type                      bytes per value   elements sent    order on the wire
//   DT_BOOL                   1                 n                the slot's low byte
//   DT_I16, DT_UI16           2                 n                high byte, low byte
//   DT_I32, DT_UI32, DT_FLT   4                 2n               slot bytes 1 0 3 2
//   DT_I64, DT_UI64, DT_DBL   8                 4n               slot bytes 1 0 3 2 5 4 7 6
//   DT_STR                    1 per character   ceil(size / 2)   the characters, a 0 when odd
//
// (The low PLC word first, each word high byte first: the reverse of how a read places them.)
#include <cstdio>
#include <cstring>

#include "fins_frame.h"

namespace corvantaquor::component::standard::commons::plc::omron {

std::string hex2str(unsigned char byte) {
    char text[3];
    snprintf(text, sizeof text, "%02X", byte);
    return text;
}

void fins_put_tcp_head(unsigned char* message, int frame_len) {
    memcpy(message, "FINS", 4);
    fins_put_be32(message + 4, static_cast<uint32_t>(8 + frame_len));
    fins_put_be32(message + 8, 2);
    fins_put_be32(message + 12, 0);
}

namespace {

constexpr int FRAME_CAPACITY = FINS_BUF_SIZE - FINS_FRAME_AT;

// ICF .. SRC: the 12 bytes every command frame starts with.
void put_frame_head(pctx_t* ctx, unsigned char* dst, unsigned char src) {
    const auto* node = static_cast<const unsigned char*>(ctx->fins_node);
    dst[0] = 0x80;
    dst[1] = 0x00;
    dst[2] = 0x02;
    if (node != nullptr)
        memcpy(dst + 3, node, 6);
    else
        memset(dst + 3, 0, 6);
    dst[9] = 0x50;
    dst[10] = 0x01;
    dst[11] = src;
}

void put_address(unsigned char* dst, const fins_rreg_t* r, unsigned elements) {
    dst[0] = r->area->code;
    fins_put_be16(dst + 1, r->ch_addr);
    dst[3] = r->bit_addr;
    fins_put_be16(dst + 4, elements);
}

// Write data at out; the elements to send into *elements. 0 bytes for an empty value.
int put_write_data(const fins_rreg_t* r, const wval_t* v, unsigned char* out, unsigned* elements) {
    *elements = 0;
    if (r->dtype == DT_STR) {
        const size_t n = v->str == nullptr ? 0 : strnlen(v->str, static_cast<size_t>(v->size));
        const size_t padded = n + (n % 2);
        if (padded > static_cast<size_t>(FINS_MAX_WRITE_DATA)) return 0;
        memcpy(out, v->str, n);
        if (n % 2) out[n] = 0;
        *elements = static_cast<unsigned>(padded / 2);
        return static_cast<int>(padded);
    }
    int width;
    unsigned words;
    switch (r->dtype) {
    case DT_BOOL: width = 1, words = 1; break;
    case DT_I16:
    case DT_UI16: width = 2, words = 1; break;
    case DT_I32:
    case DT_UI32:
    case DT_FLT: width = 4, words = 2; break;
    case DT_I64:
    case DT_UI64:
    case DT_DBL: width = 8, words = 4; break;
    default: return 0;
    }
    if (v->values == nullptr || v->count <= 0 || v->count * width > FINS_MAX_WRITE_DATA) return 0;
    unsigned char* p = out;
    for (int i = 0; i < v->count; ++i) {
        const uint64_t slot = v->values[i];
        if (width == 1) {
            *p++ = static_cast<unsigned char>(slot);
            continue;
        }
        for (int b = 0; b < width; b += 2) {
            *p++ = static_cast<unsigned char>(slot >> (8 * (b + 1)));
            *p++ = static_cast<unsigned char>(slot >> (8 * b));
        }
    }
    *elements = static_cast<unsigned>(v->count) * words;
    return v->count * width;
}

// The ecnt elements of one register of a 01 04 request, 4 bytes each.
unsigned char* put_elements(const fins_rreg_t* r, unsigned char* at) {
    unsigned word = r->ch_addr;
    unsigned bit = r->bit_addr;
    const bool bits = fins_steps_bits(r);
    for (unsigned k = 0; k < r->ecnt; ++k, at += 4) {
        at[0] = r->area->code;
        fins_put_be16(at + 1, word);
        at[3] = static_cast<unsigned char>(bit);
        if (bits && bit == 15) {
            bit = 0;
            ++word;
        } else if (bits) {
            ++bit;
        } else {
            ++word;
        }
    }
    return at;
}

}  // namespace

int mk_frame_fins_cmd(pctx_t* ctx, cmd_par_t* par, unsigned char* dst) {
    switch (par->type) {
    case FINS_CMD_READ:
        put_frame_head(ctx, dst, 0x01);
        put_address(dst + 12, par->rreg, par->rreg->ecnt);
        return 18;
    case FINS_CMD_WRITE: {
        unsigned elements = 0;
        const int n = put_write_data(par->rreg, par->value, dst + 18, &elements);
        if (n <= 0) return 0;
        put_frame_head(ctx, dst, 0x02);
        put_address(dst + 12, par->rreg, elements);
        return 18 + n;
    }
    case FINS_CMD_MULTI_READ: {
        put_frame_head(ctx, dst, 0x04);
        unsigned char* at = dst + 12;
        for (int i = 0; i < par->reg_cnt; ++i) {
            const auto* r = static_cast<const fins_rreg_t*>(par->regs[i]->proto);
            if (at + 4 * r->ecnt > dst + FRAME_CAPACITY) return 0;
            at = put_elements(r, at);
        }
        return static_cast<int>(at - dst);
    }
    default: return 0;
    }
}

}  // namespace corvantaquor::component::standard::commons::plc::omron
