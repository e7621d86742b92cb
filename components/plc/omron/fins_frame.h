// FINS message building shared by the FinsClient files: the FINS/TCP head, the FINS frame of a
// command (layouts in omron_fins_client.h) and the elements of a register in a 01 04 request.
#pragma once

#include <cstdint>

#include "omron_fins_client.h"

namespace corvantaquor::component::standard::commons::plc::omron {

inline constexpr int FINS_FRAME_AT = 16;  // the FINS frame starts after the FINS/TCP head

inline uint16_t fins_be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t fins_be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void fins_put_be16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void fins_put_be32(unsigned char* p, uint32_t v) {
    fins_put_be16(p, v >> 16);
    fins_put_be16(p + 2, v & 0xFFFF);
}

// Bool registers on areas other than timer/counter flags (0x09) and task flags (0x06) step from
// bit to bit; every other register steps from word to word with the same bit byte.
inline bool fins_steps_bits(const fins_rreg_t* r) {
    return r->dtype == DT_BOOL && r->area->code != 0x09 && r->area->code != 0x06;
}
// Data bytes of one element in a 01 04 reply entry (after its area code byte).
inline int fins_entry_data(const fins_rreg_t* r) { return (r->dtype == DT_BOOL || r->area->code == 0x46) ? 1 : 2; }

// "FINS", the length field (8 + frame_len), FINS frame send and error code 0.
void fins_put_tcp_head(unsigned char* message, int frame_len);

// The FINS frame of par at dst (FINS_FRAME_AT bytes into the message), with the node addresses
// of ctx->fins_node; returns its length, 0 when there is nothing to write (an empty write).
// dst must hold FINS_BUF_SIZE - FINS_FRAME_AT bytes; wreg_init and grp_init keep every command
// within that.
int mk_frame_fins_cmd(pctx_t* ctx, cmd_par_t* par, unsigned char* dst);

}  // namespace corvantaquor::component::standard::commons::plc::omron
