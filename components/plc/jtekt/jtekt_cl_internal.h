// Pieces shared by the computer link client's files: command codes, the area number, and the
// texts of reply errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jtekt_cl_client.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {

enum : uint8_t {
    CL_CMD_READ = 0x1C,
    CL_CMD_WRITE = 0x1D,
    CL_CMD_WRITE_BITS = 0x27,
    CL_CMD_READ_EX = 0x94,
    CL_CMD_WRITE_EX = 0x95,
    CL_CMD_READ_POINTS = 0x98,
    CL_CMD_WRITE_EX_BITS = 0x99,
    CL_CMD_READ_PC10 = 0xC2,
    CL_CMD_WRITE_PC10 = 0xC3,
};
inline constexpr uint8_t CL_FT_REPLY = 0x80;

inline constexpr const char* CL_RESPONSE_ERROR = "Register response error. ";
inline constexpr const char* CL_WRITE_RESPONSE_ERROR = "Write register response error. ";

inline int cl_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The area number written after the area letters into *value: wholly hexadecimal digits, 1 to
// CL_MAX_NUMBER_DIGITS of them, within 32 bits; false for anything else. Read up to its first
// other character, "D 0100", "D-1" and "D+0100" named D0000 and "D0100.10" D0100; a number past
// 32 bits would wrap onto another. Reads and writes take the one rule.
inline constexpr size_t CL_MAX_NUMBER_DIGITS = 32;
bool cl_area_number(const char* text, uint32_t* value);
// Areas whose numbers from 0x1000 on are the PC10G's upper range.
bool cl_has_upper_range(const reg_area_t* area);
// A PC10 area of the PC10G (U, EB, FR), addressed by 32-bit byte address with C2 and C3.
bool cl_is_pc10_address(uint32_t sub_id, const char* address);
// The area code a PC10 area puts beside its byte address (its program text as hexadecimal).
inline unsigned cl_area_code(const reg_area_t* area) {
    return area->prg != nullptr ? static_cast<unsigned>(strtoul(area->prg, nullptr, 16)) : 0;
}
// head + "[FT:ft RC:rc DSZ:ll ERR:byte 4]", the numbers in lower-case hexadecimal.
std::string cl_response_error(const char* head, const unsigned char* res);

}  // namespace corvantaquor::component::standard::commons::plc::jtekt
