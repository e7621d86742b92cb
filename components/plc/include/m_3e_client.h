// M3eClient: MC protocol, 3E frame in binary code, over TCP (machine id 1). Batch reads and
// writes of one register, random or block reads of a whole group. Every frame is built once at
// set-up (reg_init, wreg_init, grp_init); a read sends a prepared frame into the one response
// buffer and allocates nothing.
//
// Request frame (all multi-byte fields little-endian):
//
//   OFFSET  SIZE  FIELD                              VALUE
//   0       2     subheader                          50 00
//   2       1     network number                     00
//   3       1     PC number                          FF
//   4       2     request destination I/O number     03FF
//   6       1     request destination station        00
//   7       2     request data length                bytes from offset 9 to the end
//   9       2     monitoring timer                   4 (x 250 ms)
//   11      2     command                            0401 batch read, 1401 batch write,
//                                                    0403 random read, 0406 block read
//   13      2     sub-command                        batch: 0001 bit units (bit device),
//                                                    0000 word units; random, block: 0000
//   batch read and write:
//   15      3     head device number                 low 24 bits of head
//   18      1     device code                        g_regs row code
//   19      2     number of device points            rcnt
//   21      n     write data (batch write only)      mc_encode_write_data
//
// Response frame:
//
//   OFFSET  SIZE  FIELD                              CHECK
//   0       2     subheader                          D0 00, else PLC-COMP002 and the connection dropped
//   2       5     network, PC, I/O, station          the request's route, else PLC-COMP002
//   7       2     response data length (dlen)        2..1015 (fits res_buf), else PLC-COMP001 and dropped
//   9       2     end code                           0, else the end code as error code
//   11      dlen-2 data                              exactly the bytes the request asked for
//
// Replies are gathered by their own length: the 9-byte head, then dlen bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "mc_common.h"
#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

// One device an address may name; find_reg takes the first row whose name starts the address.
struct mc_reg_def_t {
    const char* name;
    int16_t name_len;
    int16_t is_bit;  // 1 bit device, 0 word device
    int16_t base;    // radix of the device number: 10 or 16
    int16_t code;    // low byte: the 3E device code
};

inline constexpr int MC3E_REG_COUNT = 27;
PLC_API extern const mc_reg_def_t g_regs[MC3E_REG_COUNT];

// The request record of one read or write register (reg->proto, wreg->proto).
struct _rreg_t {
    const mc_reg_def_t* dev;
    int32_t head;
    uint16_t rcnt;        // points: bits (bit device) or words
    unsigned char* pkt;   // read: 32 bytes; write: 1024 bytes
    int32_t pkt_len;      // 21 for a read, 0 for a write
    int32_t dtype;        // write registers only
    uint8_t single;       // group read: read by itself
    uint16_t blk_points;  // group read: words the register takes in a request
    int32_t blk_head;     // block read of a bit device: head rounded down to 16
};

inline constexpr int MC3E_HEAD_SIZE = 9;      // response bytes before the end code
inline constexpr int MC3E_RES_BUF_SIZE = 1024;
inline constexpr int MC3E_MAX_READ_DATA = MC3E_RES_BUF_SIZE - 11;   // 1013
inline constexpr int MC3E_WRITE_PKT_SIZE = 1024;
inline constexpr int MC3E_MAX_WRITE_DATA = MC3E_WRITE_PKT_SIZE - 21;  // 1003
inline constexpr int32_t MC3E_MAX_DEVICE = 0xFFFFFF;
inline constexpr int MC3E_RANDOM_POINTS = 192;  // word points of one random read
inline constexpr int MC3E_BLOCK_WORDS = 120;    // words of one block read
inline constexpr int MC3E_MAX_REQUESTS = 63;    // requests of one group

// The 15 bytes every request starts with (frame_len: the whole frame's length).
void mc3e_put_header(unsigned char* frame, unsigned command, unsigned sub_command, int frame_len);

class PLC_API M3eClient : public PlcClient {
public:
    explicit M3eClient(pctx_t* ctx);
    // Over any byte stream (the tests, the fuzz target and the benchmark feed one).
    M3eClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection);
    ~M3eClient() override;

    void reg_init(_reg_t* reg) override;
    void reg_get(_reg_t* reg) override;
    void reg_free(_reg_t* reg) override;
    bool is_enable_grp_func() override;
    void grp_init(_rgrp_t* grp) override;
    void grp_get(_rgrp_t* grp) override;
    void grp_free(_rgrp_t* grp) override;
    void wreg_init(wreg_t* wreg) override;
    void wreg_put(wreg_t* wreg, wval_t* val) override;
    void wreg_free(wreg_t* wreg) override;
    bool do_open() override;
    void do_close() override;

    static const mc_reg_def_t* find_reg(const char* address);
    static void mk_read_pkt(_rreg_t* r);
    // Writes at offset 21 of frame (1024 bytes); the length, or -1/-2 (mc_encode_write_data).
    static int mk_write_data(wval_t* val, unsigned short rcnt, int dtype, unsigned char* frame);
    // The whole batch write into frame; *size and the result are its length, -1 when the value
    // does not encode (nothing to send).
    int mk_write_pkt(_rreg_t* r, wval_t* val, unsigned char* frame, int* size);

    void set_grp_req(pctx_t* ctx, _rgrp_t* grp, _grp_req* req);
    void mk_grp_read_pkt(pctx_t* ctx, _rgrp_t* grp, _grp_req* req);
    void get_one_grp(pctx_t* ctx, _rgrp_t* grp, _grp_req* req);
    static void debug_grp_dump(const char* title, unsigned char* data, int size);

private:
    // Sends len bytes of frame and gathers the reply into res_buf; checks the subheader, the
    // length and the route (each failure a register error of kind, naming name and address).
    // Returns the response data length.
    int exchange(unsigned char* frame, int len, int32_t kind, const char* name, const char* address);
    // The connection is out of step with the reply stream: close it and throw.
    [[noreturn]] void drop(const std::string& message, int32_t kind, const char* name, const char* address,
                           const char* code);
    // The DEBUG lines of what each register of a group request takes from the reply.
    static void debug_shares(const _rgrp_t* grp, const _grp_req* req, bool block);

    unsigned char* res_buf;
    int32_t res_buf_size;
    bool dropped = false;  // set when a reply failed its framing; cleared by a new connection
};

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
