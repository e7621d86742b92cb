// M1eClient: MC protocol, 1E frame in binary code, over TCP (machine id 2). Batch reads and
// writes of one register; no group reads. Frames are built once by reg_init and wreg_init.
//
// Request frame (multi-byte fields little-endian):
//
//   OFFSET  SIZE  FIELD                     VALUE
//   0       1     subheader (command)       00 read bits, 01 read words, 02 write bits,
//                                           03 write words
//   1       1     PC number                 FF
//   2       2     monitoring timer          0000
//   4       4     head device number        head
//   8       2     device code               g_regs_m_1e row code
//   10      1     number of device points   1..255, 0 for 256
//   11      1     fixed                     00
//   12      n     write data (writes only)  mc_encode_write_data
//
// Response frame (no length field: its size follows from the request):
//
//   OFFSET  SIZE  FIELD             CHECK
//   0       1     subheader         the command sent + 80, else the connection is dropped
//   1       1     completion code   00; anything else: the connection is dropped (the bytes
//                                   that may follow an abnormal code are not known)
//   2       n     data (reads)      bits: (points + 1) / 2 bytes; words: 2 x points bytes
//
// The reply is gathered by these sizes: the 2-byte head, then the data.
#pragma once

#include <cstdint>
#include <memory>

#include "mc_common.h"
#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc::mitsubishi {

struct mc_reg_def_1e_t {
    const char* name;
    int16_t name_len;
    int16_t is_bit;
    int16_t base;
    uint16_t code;  // 1E device code, sent little-endian
};

inline constexpr int MC1E_REG_COUNT = 16;
PLC_API extern const mc_reg_def_1e_t g_regs_m_1e[MC1E_REG_COUNT];

struct _rreg_m_1e_t {
    const mc_reg_def_1e_t* dev;
    int32_t head;
    uint8_t rcnt;         // points; 0 stands for 256
    uint8_t cmd;          // read command: 00 bits, 01 words
    unsigned char* pkt;   // read: 32 bytes; write: 1024 bytes
    int32_t pkt_len;      // 12 for a read
    int32_t dtype;        // write registers only
};

inline constexpr int MC1E_RES_BUF_SIZE = 1024;
inline constexpr int MC1E_WRITE_PKT_SIZE = 1024;
inline constexpr int MC1E_MAX_POINTS = 256;

class PLC_API M1eClient : public PlcClient {
public:
    explicit M1eClient(pctx_t* ctx);
    M1eClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection);
    ~M1eClient() override;

    void reg_init(_reg_t* reg) override;
    void reg_get(_reg_t* reg) override;
    void reg_free(_reg_t* reg) override;
    void grp_init(_rgrp_t* grp) override;
    void grp_get(_rgrp_t* grp) override;
    void grp_free(_rgrp_t* grp) override;
    void wreg_init(wreg_t* wreg) override;
    void wreg_put(wreg_t* wreg, wval_t* val) override;
    void wreg_free(wreg_t* wreg) override;
    bool do_open() override;
    void do_close() override;

    static const mc_reg_def_1e_t* find_reg(const char* address);
    static void mk_read_pkt(_rreg_m_1e_t* r);
    static int mk_write_data(wval_t* val, unsigned short rcnt, int dtype, unsigned char* frame);
    int mk_write_pkt(_rreg_m_1e_t* r, wval_t* val, unsigned char* frame, int* size);

private:
    // Sends the frame, gathers the 2-byte head into res_buf and checks it against the command
    // sent; a bad head drops the connection and throws (kind, name, address).
    void exchange(unsigned char* frame, int len, int32_t kind, const char* name, const char* address);

    unsigned char* res_buf;
    int32_t res_buf_size;
};

}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
