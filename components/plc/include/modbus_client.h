// Modbus clients: ModbusBaseClient holds every PlcClient operation once; the two framings (TCP
// with the MBAP header, serial RTU with slave address and CRC) differ only in a frame flag kept
// in each request record (1 TCP, 0 RTU) and in the eight hooks, slots 15 to 22 after the
// PlcClient slots:
//
//   15 do_reg_init      reg_init_cm with the framing's flag
//   16 mk_read_pkt      the complete read request into the record's buf, len set
//   17 send_msg_pre     TCP: the MBAP length field; RTU: appends the CRC (writes only)
//   18 do_grp_init      grp_init_cm with the framing's flag
//   19 mk_grp_read_pkt  a group read request into the group request's buf, req_size set
//   20 do_wreg_init     wreg_init_cm with the framing's flag
//   21 mk_write_pkt     the write request head (everything before the byte count)
//   22 check_crc        TCP: the length; RTU: the length or -1 for a wrong CRC
//
// Every reply is received into the one 260-byte res_buf and checked field by field
// (check_res) before a byte of it is placed; a reply whose framing fails closes the
// connection before the exception leaves, so a late reply is never taken for the next one.
#pragma once

#include <cstdint>

#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc::modbus {

inline constexpr int MODBUS_FRAME_RTU = 0;
inline constexpr int MODBUS_FRAME_TCP = 1;
inline constexpr int MODBUS_BUF_SIZE = 260;

// One read or write register's request (reg->proto, wreg->proto).
struct _rreg_t {
    uint8_t tcp;       // frame flag
    uint8_t slave;     // unit identifier (TCP) or slave address (RTU): low 8 bits of slave_id
    uint16_t addr;     // PDU start address
    uint16_t rcnt;     // PDU quantity: bits for functions 1, 2, 15, else 16-bit registers
    uint8_t func;      // Modbus function code
    unsigned char* buf;  // 260 bytes: the request
    uint32_t len;      // bytes of buf sent
    uint16_t tid;      // MBAP transaction identifier, always 0
    uint16_t grp_no;   // read registers: 1-based group request covering it, 0 for none
};

// CRC-16/MODBUS; the high byte of the result is the first CRC byte on the wire.
PLC_API unsigned short crc16(const unsigned char* data, unsigned short length);

class PLC_API ModbusBaseClient : public PlcClient {
public:
    ~ModbusBaseClient() override;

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

    virtual void do_reg_init(pctx_t* ctx, _reg_t* reg) = 0;
    virtual void mk_read_pkt(pctx_t* ctx, _rreg_t* rreg) = 0;
    virtual void send_msg_pre(_rreg_t* rreg) = 0;
    virtual void do_grp_init(pctx_t* ctx, _rgrp_t* grp) = 0;
    virtual void mk_grp_read_pkt(pctx_t* ctx, _rgrp_t* grp, _grp_req* req, _rreg_t* first) = 0;
    virtual void do_wreg_init(pctx_t* ctx, wreg_t* wreg) = 0;
    virtual void mk_write_pkt(pctx_t* ctx, _rreg_t* rreg) = 0;
    virtual int check_crc(pctx_t* ctx, unsigned char* frame, int length) = 0;

    // The receive stages: what follows the function code, then what follows that.
    static int compute_meta_len_after_func(int func);
    static int compute_data_len_after_meta(const unsigned char* frame, int tcp);
    static int calc_res_len_from_request(pctx_t* ctx, const unsigned char* request, int tcp);
    static int grp_reg_cmp_addr(const void* a, const void* b);
    static void debug_grp_dump(const char* label, const unsigned char* bytes, int length);
    // Checks a reply against its request in a fixed order; the count it carries, or throws.
    int check_res(pctx_t* ctx, const unsigned char* request, const unsigned char* response, int length, int tcp,
                  PlcRegisterErrorInfo info);
    // Receives one reply into buf: its length, -1 wrong CRC, -2 receive failed, -3 past 260 bytes.
    int recv_res(pctx_t* ctx, unsigned char* buf, int tcp);
    // One register's part of a group reply.
    static void grp_set_dat(_reg_t* reg, const unsigned char* data, int func, int start);

    unsigned char* res_buf;
    int32_t res_buf_size;

protected:
    explicit ModbusBaseClient(pctx_t* ctx);

    void reg_init_cm(pctx_t* ctx, _reg_t* reg, int tcp);
    void grp_init_cm(pctx_t* ctx, _rgrp_t* grp, int tcp);
    void set_grp_req(pctx_t* ctx, _rgrp_t* grp, int start, int num, _rreg_t* first, int n);
    void wreg_init_cm(pctx_t* ctx, wreg_t* wreg, int tcp);
    void get_one_grp(pctx_t* ctx, _rgrp_t* grp, _grp_req* req);

private:
    // Sends a request and receives, checks its reply; the count check_res returns. The error
    // information of a failure names kind, name and address.
    int exchange(const unsigned char* request, uint32_t length, int tcp, int32_t kind, const char* name,
                 const char* address);
    // recv_res's body, compiled into each exchange. With the request's function code (0 to
    // 127; -1 takes any), a reply with another function that is no exception reply is received
    // only up to its function code: its own shape says nothing about where it ends.
    int receive_reply(pctx_t* ctx, unsigned char* buf, int tcp, int request_func = -1);
    // Zeros res_buf past the first `received` bytes (see exchange).
    void clear_reply_tail(int received);

    int res_dirty_ = 0;  // res_buf holds zeros from here on
    // Requests set up so far (reads and writes), for start_list_level: a start lists the first
    // ones at INFO.
    int64_t set_up_lines_ = 0;
};

class PLC_API ModbusTcpClient : public ModbusBaseClient {
public:
    explicit ModbusTcpClient(pctx_t* ctx);
    void do_reg_init(pctx_t* ctx, _reg_t* reg) override;
    void mk_read_pkt(pctx_t* ctx, _rreg_t* rreg) override;
    void send_msg_pre(_rreg_t* rreg) override;
    void do_grp_init(pctx_t* ctx, _rgrp_t* grp) override;
    void mk_grp_read_pkt(pctx_t* ctx, _rgrp_t* grp, _grp_req* req, _rreg_t* first) override;
    void do_wreg_init(pctx_t* ctx, wreg_t* wreg) override;
    void mk_write_pkt(pctx_t* ctx, _rreg_t* rreg) override;
    int check_crc(pctx_t* ctx, unsigned char* frame, int length) override;
};

// No transport of its own: the owner places a PlcConnection with set_connection before use.
class PLC_API ModbusRtuClient : public ModbusBaseClient {
public:
    explicit ModbusRtuClient(pctx_t* ctx);
    void set_connection(std::unique_ptr<PlcConnection> connection) { conn = std::move(connection); }
    void do_reg_init(pctx_t* ctx, _reg_t* reg) override;
    void mk_read_pkt(pctx_t* ctx, _rreg_t* rreg) override;
    void send_msg_pre(_rreg_t* rreg) override;
    void do_grp_init(pctx_t* ctx, _rgrp_t* grp) override;
    void mk_grp_read_pkt(pctx_t* ctx, _rgrp_t* grp, _grp_req* req, _rreg_t* first) override;
    void do_wreg_init(pctx_t* ctx, wreg_t* wreg) override;
    void mk_write_pkt(pctx_t* ctx, _rreg_t* rreg) override;
    int check_crc(pctx_t* ctx, unsigned char* frame, int length) override;
};

}  // namespace corvantaquor::component::standard::commons::plc::modbus
