// FinsClient: Omron PLCs over FINS/TCP (machine id 4). After every new connection the client
// asks the PLC for node addresses (open_after); reads use the memory area read (01 01), writes the
// memory area write (01 02) and group reads the multiple memory area read (01 04). Addresses are
// Omron texts (D100, CIO0010.05, W20.00, E0_100, T5, A448, TK3) looked up in g_iomem and the task
// area g_task_iomem. Every read message is built once at set-up; a read sends it and receives into
// the one 1400-byte response buffer, allocating nothing.
//
// Every multi-byte field is big-endian. A command message:
//
//   OFFSET  SIZE  FIELD                  VALUE
//   0       4     magic                  "FINS"
//   4       4     length                 bytes after offset 7 (8 + FINS frame length)
//   8       4     FINS/TCP command       00 00 00 02 (FINS frame send)
//   12      4     error code             0
//   --- FINS frame (mk_frame_fins_cmd) ---
//   16      1     ICF                    0x80
//   17      1     RSV                    0x00
//   18      1     GCT                    0x02
//   19      6     DNA DA1 DA2 SNA SA1 SA2  the node address block's first six bytes
//   25      1     SID                    0x50
//   26      2     MRC SRC                01 01 read, 01 02 write, 01 04 multiple read
//   01 01 and 01 02:
//   28      1     memory area code       the row's code
//   29      2     word address           ch_addr (C rows: + 0x8000)
//   31      1     bit                    bit_addr
//   32      2     number of elements     ecnt (read), by data type (write)
//   34      n     write data             01 02 only
//   01 04: from 28, 4 bytes per element: area code, word address (2), bit
//
// A reply:
//
//   OFFSET  SIZE  FIELD                  CHECK
//   0       4     magic                  "FINS", else PLC-COMP010 and the connection dropped
//   4       4     length                 22..1392 (the end codes are in, the reply fits the
//                                        buffer), else PLC-COMP010 and dropped
//   8       18    FINS/TCP command and error, FINS response header
//   26      2     MRC SRC                the request's, else PLC-COMP010
//   28      1     main end code          0, else PLC-COMP010
//   29      1     sub end code           0, else PLC-COMP010
//   30      n     data                   01 01: rsz x ecnt bytes; 01 04: per element the
//                                        area code, then 1 byte (bool, 0x46) or 2
//
// Node address exchange (20 bytes out, exactly 24 back):
//
//   request  "FINS", 00 00 00 0C, 00 00 00 00 (node address data send), 00 00 00 00, 00 00 00 SA1
//   reply    "FINS", 00 00 00 10, command (4), error code (4, 0), client node (4, low byte at 19),
//            server node (4, low byte at 23)
//
// Replies are gathered by their own length (8 bytes, then the length field), never taken from
// one receive. Connection states as the client sees them:
//
//   closed --do_open [connect]--> open, no node --open_after [node exchange]--> open, node known
//   open, no node --open_after fails--> closed (PlcClient::open closes it; the next open exchanges)
//   open, node known --reply fails its framing [drop]--> closed, the node forgotten by do_open
//   open, node known --close_before [SA1 239-254 forgotten]--> closed (do_close)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plc_client.h"

namespace corvantaquor::component::standard::commons::plc::omron {

// One memory area row: an area name as written in addresses with its bit or word access.
struct iomem_t {
    const char* name;   // matched without regard to case
    uint8_t is_bit;     // 1 bit access (bool registers), 0 word access
    uint8_t code;       // FINS memory area code
    uint16_t rsz;       // bytes per element on the wire
    uint32_t max_addr;  // highest word (channel, timer, counter) number
};

inline constexpr int FINS_IOMEM_COUNT = 66;
PLC_API extern const iomem_t g_iomem[FINS_IOMEM_COUNT];
// TK: row 0 task flags (bool), row 1 task status (every other type).
PLC_API extern const iomem_t g_task_iomem[2];

enum : int32_t { FINS_MODE_READ = 1, FINS_MODE_WRITE = 2 };
enum : int32_t { FINS_CMD_READ = 1, FINS_CMD_WRITE = 2, FINS_CMD_MULTI_READ = 4 };

// The request record of one read or write register (reg->proto, wreg->proto).
struct fins_rreg_t {
    const iomem_t* area;
    uint16_t ch_addr;      // word address on the wire; C rows carry + 0x8000
    uint8_t bit_addr;      // 0..15, 0 when none
    uint16_t ecnt;         // FINS elements: bits for bool, else words
    uint8_t dtype;
    int32_t count;
    int32_t dasz;          // the register's data_size
    unsigned char* pkt;    // read: 64 bytes, the prepared message; write: 1400 bytes
    int32_t pkt_size;
    int32_t pkt_len;       // read: 34
    int32_t mode;          // FINS_MODE_*
};

// One FINS command for the frame builder.
struct cmd_par_t {
    int32_t type;          // FINS_CMD_*
    fins_rreg_t* rreg;     // FINS_CMD_READ, FINS_CMD_WRITE
    wval_t* value;         // FINS_CMD_WRITE
    _reg_t** regs;         // FINS_CMD_MULTI_READ: the reg_array entry of the first register
    int32_t reg_cnt;
};

// The node address block (ctx->fins_node points at it).
enum : int {
    FINS_NODE_DNA = 0,
    FINS_NODE_DA1 = 1,  // the PLC's node, learned in the first exchange, never set back
    FINS_NODE_DA2 = 2,
    FINS_NODE_SNA = 3,
    FINS_NODE_SA1 = 4,  // this client's node; 239..254 are forgotten at every close
    FINS_NODE_SA2 = 5,
    FINS_NODE_CONNECTED = 6,  // 1 after a node exchange on the open connection
    FINS_NODE_SIZE = 7,
};

inline constexpr int FINS_BUF_SIZE = 1400;         // the response buffer and a write message
inline constexpr int FINS_READ_PKT_SIZE = 64;
inline constexpr int FINS_TCP_HEAD = 8;             // magic and length
inline constexpr int FINS_DATA_AT = 30;             // first reply data byte
inline constexpr int FINS_MIN_LENGTH = FINS_DATA_AT - FINS_TCP_HEAD;   // 22
inline constexpr int FINS_MAX_LENGTH = FINS_BUF_SIZE - FINS_TCP_HEAD;  // 1392
inline constexpr int FINS_MAX_READ_DATA = FINS_BUF_SIZE - FINS_DATA_AT;  // 1370 reply data bytes
inline constexpr int FINS_MAX_WRITE_DATA = FINS_BUF_SIZE - 34;           // 1366 data bytes
inline constexpr int FINS_NODE_REPLY = 24;
inline constexpr int FINS_GROUP_ELEMENTS = 167;     // elements of one 01 04 request
inline constexpr int FINS_GROUP_MEMBER_LIMIT = 100; // a register of more elements is read alone
inline constexpr int FINS_MAX_REQUESTS = 63;        // requests of one group

// The byte as two upper-case hexadecimal digits.
PLC_API std::string hex2str(unsigned char byte);

class PLC_API FinsClient : public PlcClient {
public:
    explicit FinsClient(pctx_t* ctx);
    // Over any byte stream (the tests, the fuzz target and the benchmark feed one).
    FinsClient(pctx_t* ctx, std::unique_ptr<PlcConnection> connection);
    ~FinsClient() override;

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
    void open_after() override;
    void close_before() override;

    // Parses and checks an address (mode FINS_MODE_READ or FINS_MODE_WRITE) and makes its record;
    // *bit is the register's bit field, set when the address carries a two-digit bit. text is the
    // address as the parameter gave it, which every refusal names with the register's name.
    fins_rreg_t* create_rreg(pctx_t* ctx, int mode, char* name, char* address, char dtype, int count, int data_size,
                             int* bit, const char* text);
    // One 01 04 request of a group into the registers' data.
    void exec_grp_read(pctx_t* ctx, _rgrp_t* grp, _grp_req* req);

    const unsigned char* node_block() const { return node; }

private:
    // Sends a message and gathers its reply into res_buf; returns the data bytes after the end
    // codes. Failures are register errors of kind naming name and address (the error record is
    // made only then: a good exchange allocates nothing).
    int exec_fins_cmd(unsigned char* request, int length, const char* m1, const char* m2, int32_t kind,
                      const char* name, const char* address);
    // The reply stream is out of step: close the connection and throw the protocol error.
    [[noreturn]] void drop(const std::string& message, int32_t kind, const char* name, const char* address);

    unsigned char* res_buf;
    int32_t res_buf_size;
    unsigned char* node;    // FINS_NODE_SIZE bytes
    bool dropped = false;   // set when a reply failed its framing; a group cycle stops there
};

}  // namespace corvantaquor::component::standard::commons::plc::omron
