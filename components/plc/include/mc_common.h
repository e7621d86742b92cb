// Pieces shared by the MC protocol clients (3E and 1E frames): the device number of an address,
// the batch write data encodings and the gathering of a reply whose length is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cfg.h"
#include "plc_common.h"
#include "plc_connection.h"

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

enum class McNumber { Number, NotANumber, PastDevices };

// The device number written after the device letters into *out: wholly digits of radix base (10
// or 16), at least one, at most max. Nothing else is a device number: read up to its first other
// character, "D100abc", "D100.10", "D100.", "D 5" and "D+5" named D100, D100, D100, D5 and D5,
// "D" named D0 and "X1G" X1. A number past max is never cut or wrapped onto another device.
McNumber mc_parse_device_number(const char* text, int base, int64_t max, int32_t* out);

// One row of a device table as an address reads it (the 3E and 1E rows alike).
struct McDeviceForm {
    const char* name;  // the letters as the table writes them
    int name_len;
    bool is_bit;
    int base;          // radix of the number: 10 or 16
};

// The head device number of a register's address (its device letters matched as form) whose
// request covers points bits of a bit device or words of a word device; otherwise the
// register's range error, naming the register and its address text as sent (text):
//   "Invalid device number. [D100abc] (D takes decimal digits only)"
//   "Device number out of range. [D99999999] (D0 to D16777215)"
//   "Register range past D16777215. [D16777215] (2 words)"
// Reads and writes, 3E and 1E, take their device numbers by this one rule.
int32_t mc_head_device(const McDeviceForm& form, const char* address, int64_t max, int64_t points, int32_t kind,
                       const char* name, const std::string& text);

// Batch write data (both frames encode it alike), written at out (capacity bytes):
//
//   type                      bytes                      content
//   DT_BOOL                   (rcnt + 1) / 2             two points a byte, the first in the high
//                                                        nibble; points past the value's count 0
//   DT_I16, DT_UI16           2 x rcnt                   low 2 bytes of each slot, little-endian
//   DT_I32, DT_UI32, DT_FLT   2 x rcnt                   low 4 bytes of each slot
//   DT_I64, DT_UI64, DT_DBL   2 x rcnt                   all 8 bytes of each slot
//   DT_STR                    2 x rcnt                   the string's bytes, then zeros
//
// Word data past the value's elements is zero: every byte comes from this value alone.
// Returns the length; -1 for a type without encoding; -2 when the value holds more than the
// register's points or words (nothing the configuration did not ask for is written).
int mc_encode_write_data(const wval_t* val, unsigned rcnt, int dtype, unsigned char* out, size_t capacity);

// Receives exactly len bytes (at most TcpPlcConnection::MAX_TRANSFER) into buf, one receive
// after the other. A negative result: PlcNetworkException "Receive error. [ret:n]"; the peer
// closing before the last byte: the connection is closed and "Receive error. [ret:0]" thrown
// with cause conn_refused (a lost connection).
void mc_receive_exact(PlcConnection& conn, unsigned char* buf, size_t len, event_t* stop_event);

inline uint16_t mc_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void mc_put_le16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void mc_put_le24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
}

// Bit k of data (bit k mod 8 of byte k / 8) into out[i] as 0 or 1, for i in 0..count-1 and
// k = first + i.
void mc_unpack_bits(const unsigned char* data, int first, int count, unsigned char* out);
// Two points a byte, the first in the high nibble; a non-zero nibble is on.
void mc_unpack_nibbles(const unsigned char* data, int count, unsigned char* out);

// The client's connection: the one given (tests, fuzzing, benchmarks) or a TcpPlcConnection of
// the context's host, port, connect time-out and I/O time-out.
std::unique_ptr<PlcConnection> mc_make_connection(pctx_t* ctx, std::unique_ptr<PlcConnection> given);
// The 1024-byte zero-filled response buffer; "Allocation error in constructor" when it cannot be had.
unsigned char* mc_alloc_res_buf(int size);

// A register error of the given type and kind naming the register.
[[noreturn]] void mc_throw_register(const std::string& message, int32_t type, int32_t kind, const char* name,
                                    const char* address, const std::string& code = "");

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
