// ComputerLinkClient: the JTEKT computer link protocol over TCP (machine id 3). The machine sub
// id picks the model and with it the table of register areas every address must lie in:
// 1 nano, 2 plus, 3 PC10G, 4 PC3J. Reads of single registers, multi-point group reads (0x98)
// and writes. Every read frame is built once at set-up (reg_init, grp_init); a read sends the
// prepared frame into the one response buffer and allocates nothing.
//
// Every request and reply starts with the same four bytes; 16-bit fields are little-endian:
//
//   OFFSET  SIZE  FIELD
//   0       1     FT: 00 in a request, 80 in a reply
//   1       1     RC: 00 in a request; in a reply 00 is success, anything else the PLC's error
//   2       2     LL: bytes after offset 3 (the command byte and its data)
//   4       1     command (in a reply: the byte messages show as ERR)
//   5       LL-1  data
//
// Read requests:
//
//   OFFSET  plain read 1C   extended read 94   PC10 read C2
//   4       1C              94                 C2
//   5       addr low        program number     addr low (byte address)
//   6       addr high       addr low           addr high
//   7       words low       addr high          n / 0x8000 + area code (U 03, EB 10, FR 40)
//   8       words high      words low          00
//   9                       words high         bytes low (2 x words)
//   10                                         bytes high
//   LL      5               6                  7
//
// Write requests (the data low byte first; bit values the low byte of each slot):
//
//   plain word write     1D  addr(2) data                                     LL 3 + data
//   plain bit write      27  n x (bit address(2), value(1))                   LL 1 + 3n
//   extended word write  95  program(1) addr(2) data                          LL 4 + data
//   extended bit write   99  n(1) 00 00, n x (bit x 16 + program(1),          LL 4 + 4n
//                            byte address(2), value(1))
//   PC10 write           C3  addr(2) n / 0x8000 + area code(1) 00 data        LL 5 + data
//
// A good read reply carries exactly the words asked for (LL = 2 x words + 1); a write reply's
// data is not looked at. Replies are gathered by their own length: the 4-byte head, then LL
// bytes, at most the 1032-byte buffer minus 4. A reply that fails its framing (FT not 80, a
// length that does not fit) drops the connection before the error is thrown, so a late reply
// is never taken for the next one; an RC error is well framed and keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {

// One register area of a model (static, read-only). Addresses are inclusive.
struct reg_area_t {
    const char* name;     // the letters of an address (D, EX), matched without regard to case
    int16_t name_len;
    uint8_t is_bit;       // 1 bit area, 0 word area
    uint16_t word_start, word_end;
    uint16_t byte_start, byte_end;
    uint16_t bit_start, bit_end;
    const char* prg;      // the program (extension) number the area is addressed with, or null
};

inline constexpr int CL_NANO_ROWS = 13;
inline constexpr int CL_PLUS_ROWS = 30;
inline constexpr int CL_PC10G_ROWS = 40;
inline constexpr int CL_PC3J_ROWS = 29;
PLC_API extern const reg_area_t g_regs_nano[CL_NANO_ROWS];
PLC_API extern const reg_area_t g_regs_plus[CL_PLUS_ROWS];
PLC_API extern const reg_area_t g_regs_pc10g[CL_PC10G_ROWS];
PLC_API extern const reg_area_t g_regs_pc3j[CL_PC3J_ROWS];

enum : uint32_t { CL_SUB_NANO = 1, CL_SUB_PLUS = 2, CL_SUB_PC10G = 3, CL_SUB_PC3J = 4 };

inline constexpr int CL_HEAD_SIZE = 4;
inline constexpr int CL_RES_BUF_SIZE = 1032;
inline constexpr int CL_MAX_REPLY_LL = CL_RES_BUF_SIZE - CL_HEAD_SIZE;  // 1028
inline constexpr int CL_READ_PKT_SIZE = 32;
inline constexpr int CL_WRITE_PKT_SIZE = 1032;
inline constexpr int CL_MAX_WORDS = 512;           // words of one read or word write
inline constexpr int CL_MAX_PC10_WRITE_WORDS = 511;  // 9 + 2 x words must fit the request buffer
inline constexpr int CL_MAX_BIT_WRITE = 128;       // points of a plain bit write (27)
inline constexpr int CL_MAX_EX_BIT_WRITE = 176;    // points of an extended bit write (99)

// The request record of one read or write register (reg->proto, wreg->proto).
struct _rreg_cl_t {
    const reg_area_t* area;
    uint32_t addr;         // word address; byte address (extended bit write, PC10); bit address
                           // (plain bit write); only the low 16 bits go on the wire
    uint16_t cnt;          // words; for a bit write the points
    uint8_t cmd;
    unsigned char* pkt;    // read: 32 bytes, the frame built at set-up; write: 1032 bytes
    uint32_t pkt_len;
    uint32_t dtype;        // write registers
    int32_t bit_pos;       // first bit: in the byte (extended bit write), else 0
    uint32_t sub_id;
    int32_t prg_no;        // program number of extended and group requests
    uint32_t number;       // the area number of the address (m), with a bit area's bit digit
};

// One point of a group read. The first four fields say what the point is; the rest is worked
// out at set-up so that a read only copies.
struct grp_addr_t {
    _reg_t* reg;
    uint32_t byte_addr;  // PLC byte address (a word point: twice its word address)
    uint32_t bit_pos;    // bit area: 0-7 in the byte; boolean on a word area: 0-15 in the word
    uint32_t arr_idx;    // element index (bits, booleans) or byte offset in reg->data
};

// A run of consecutive points of one register in one request, taken from the reply in one go.
struct grp_run_t {
    _reg_t* reg;
    unsigned char* out;   // reg->data at the run's first element or byte
    uint16_t kind;        // grp_run_kind
    uint16_t first;       // bits: first bit of the reply data; else the first byte
    uint16_t count;       // elements (bits, booleans) or bytes
    uint8_t bit;          // booleans on a word area: the bit of the first word
    uint8_t first_part;   // the run holds the register's first point (sets valid on success)
};
enum grp_run_kind : uint16_t { GRP_RUN_BITS = 0, GRP_RUN_BYTES = 1, GRP_RUN_WORD_BOOLS = 2 };

inline constexpr int CL_GRP_MAX_POINTS = 176;
inline constexpr int CL_GRP_MAX_DATA = 128;  // reply data bytes of one request
inline constexpr int CL_GRP_PKT_SIZE = 8 + 3 * CL_GRP_MAX_POINTS;

// One multi-point read (0x98) of a group; the group's requests are a list whose head is the
// group's proto.
//
//   OFFSET  SIZE  FIELD
//   0       4     00 00 LL(2)
//   4       1     98
//   5       1     bit points
//   6       1     byte points
//   7       1     word points
//   8       3 x points  per point: bit x 16 + program number, byte address low, high
//
// Reply data: the bit points packed from bit 0 of byte 0; the byte and word points from the
// next whole byte on, in request order; a word low byte first.
struct _grp_req_info {
    grp_addr_t* points[CL_GRP_MAX_POINTS];  // into storage, in request order
    uint8_t point_cnt;
    unsigned char pkt[CL_GRP_PKT_SIZE];
    int32_t pkt_len;
    int32_t req_data_size;
    _grp_req_info* next;
    grp_addr_t storage[CL_GRP_MAX_POINTS];
    grp_run_t runs[CL_GRP_MAX_POINTS];
    int32_t run_cnt;
};

// The group's set-up: the request list, and the registers a 0x98 point cannot address (a PC10
// area's 32-bit byte address, a program number past 15), which are read one by one.
struct cl_grp_t {
    _grp_req_info* reqs;
    _reg_t** singles;
    int32_t single_cnt;
};

class PLC_API ComputerLinkClient : public PlcClient {
public:
    ComputerLinkClient(pctx_t* ctx, int sub_id);
    // Over any byte stream (the tests, the fuzz target and the benchmark feed one).
    ComputerLinkClient(pctx_t* ctx, int sub_id, std::unique_ptr<PlcConnection> connection);
    ~ComputerLinkClient() override;

    void reg_init(_reg_t* reg) override;
    void reg_get(_reg_t* reg) override;
    void reg_free(_reg_t* reg) override;
    bool is_enable_grp_func() override;
    void grp_init(_rgrp_t* grp) override;
    void grp_get(_rgrp_t* grp) override;
    void grp_free(_rgrp_t* grp) override;
    void wreg_init(wreg_t* wreg) override;
    void wreg_put(wreg_t* wreg, wval_t* value) override;
    void wreg_free(wreg_t* wreg) override;
    bool do_open() override;
    void do_close() override;

    // The area row of an address for this client's model, or null.
    const reg_area_t* find_reg(const char* address) const;

    static void mk_read_pkt(_rreg_cl_t* r);
    static void mk_read_ex_pkt(_rreg_cl_t* r, int prg_no);
    static void mk_read_pkt_pc10(_rreg_cl_t* r, int addr_no);
    // Build a write frame for value into buf and store its length.
    static void mk_write_pkt(_rreg_cl_t* r, wval_t* value, unsigned char* buf, unsigned int* len);
    static void mk_write_ex_pkt(_rreg_cl_t* r, int prg_no, wval_t* value, unsigned char* buf, unsigned int* len);
    static void mk_write_pkt_pc10g(_rreg_cl_t* r, int addr_no, wval_t* value, unsigned char* buf,
                                   unsigned int* len);

    uint32_t get_sub_id() const { return sub_id; }

private:
    // Sends len bytes and gathers one reply into res_buf (head, then LL bytes). A reply that
    // fails its framing drops the connection and throws a register error of kind.
    void exchange(unsigned char* frame, uint32_t len, int32_t kind, const char* name, const char* address);
    [[noreturn]] void drop(const std::string& message, const std::string& code, int32_t kind, const char* name,
                           const char* address);
    void get_one_grp(_rgrp_t* grp, _grp_req_info* req);

    unsigned char* res_buf;
    int32_t res_buf_size;
    uint32_t sub_id;
    bool dropped = false;  // a reply failed its framing; cleared by a new connection
};

}  // namespace corvantaquor::component::standard::commons::plc::jtekt
