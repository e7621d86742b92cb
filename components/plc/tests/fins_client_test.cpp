// FinsClient against the fake FINS/TCP server on loopback: the documented message bytes, the
// address parser's rows and reasons, the node address exchange across reconnects, every area kind
// and data type read and written, end codes, malformed and split replies, and refusals that never
// reach the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "fins_fake_server.h"
#include "mc_test_util.h"
#include "omron_fins_client.h"

namespace corvantaquor::component::standard::commons::plc::omron {
namespace {

using finsfake::Bytes;
using finsfake::FinsFakeServer;
using finsfake::Reply;
using testing::bytes;
using testing::Config;
using testing::readReg;
using testing::registerError;
using testing::Value;
using testing::writeReg;

// The machine id these configurations carry; the last test sets machine_id to the same 4 and gets
// a FinsClient for it.
constexpr int FINS = 4;
// Memory area codes as they stand in the messages, used here to address the fake's memory. EM0 and
// EM10 are the codes of the first bank of a run, and the bank digits in an address are
// hexadecimal: E3 is EM0 + 3 = 0xA3, EF is 0xAF, E12 is EM10 + 2 = 0x62. Bit access has a code of
// its own on the wire (0x82 becomes 0x02, 0xB0 becomes 0x30), yet the fake answers it from the
// words stored under the word code.
constexpr unsigned DM = 0x82, CIO = 0xB0, WR = 0xB1, HR = 0xB2, AR = 0xB3, PV = 0x89, FLAG = 0x09, EM0 = 0xA0,
                   EM10 = 0x60, EMC = 0x98, TK_STATUS = 0x46, TK_FLAG = 0x06;

// Runs both loops whatever the mode, so one helper serves read and write configurations. It is
// called before open(), so a refused register shows up before there is a connection.
void initAll(Config& config) {
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    for (int i = 0; i < config.plc.wreg_count; ++i) config.client->wreg_init(&config.plc.wregs[i]);
}

// The 20-byte request for a node address. The length 0x0C counts what follows the first 8 bytes:
// command, error code and client node, 4 bytes each. Client 0 asks the server to assign a node;
// another value asks for that one.
Bytes nodeRequest(uint8_t client) { return bytes({'F', 'I', 'N', 'S', 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, client}); }

// The messages of the examples, as the fake received them.
TEST(FinsClient, GoldenMessageBytes) {
    // The fake hands out 239 as the client's node and gives 1 as the PLC's own, the two values
    // looked for in the write messages below.
    FinsFakeServer fake;
    fake.nodes(239, 1);
    {
        // Each configuration lives in its own block, so the first client is gone before the second
        // one connects and the fake receives the two sessions one after the other.
        Config read(FINS, fake.port(), readReg("d", "D100", "int16", 2) + "," + readReg("c", "CIO0010.05", "bool", 3),
                    PLC_MODE_READ);
        initAll(read);  // before the first exchange: DA1 and SA1 are still 0
        read.client->open();
        // The read message was built by reg_init and goes out as it was then, which is why the
        // expected bytes show nodes 0 and 0 although the exchange has already delivered 1 and 239.
        read.client->reg_get(read.reg("d"));
        read.client->reg_get(read.reg("c"));
    }
    {
        Config write(FINS, fake.port(), writeReg("D200", "float") + "," + writeReg("D300", "string", 3), PLC_MODE_WRITE);
        initAll(write);
        write.client->open();
        // The raw bits of 1.0f. The low word goes first and each word has its high byte first, so
        // the message ends in 00 00 3F 80.
        Value one(DT_FLT, {0x3F800000});
        Value abc("abc");
        write.client->wreg_put(&write.plc.wregs[0], &one.val);
        write.client->wreg_put(&write.plc.wregs[1], &abc.val);
    }
    // A read message is 34 bytes: 8 up to and including the length, then 0x1A = 26 more. They end
    // in the area code, the word address, the bit and the element count, so D100 gives 82 00 64 00
    // and a count of 2. A write of two words adds its 4 data bytes, which makes the length 0x1E =
    // 30. The string of 3 characters is filled up with a zero byte to two whole words.
    const std::vector<Bytes> expected = {
        nodeRequest(0),
        bytes({0x46, 0x49, 0x4E, 0x53, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80,
               0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x01, 0x01, 0x82, 0x00, 0x64, 0x00, 0x00, 0x02}),
        bytes({'F', 'I', 'N', 'S', 0, 0, 0, 0x1A, 0, 0, 0, 2, 0, 0, 0, 0, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0x50, 1, 1,
               0x30, 0x00, 0x0A, 0x05, 0x00, 0x03}),
        nodeRequest(0),
        // Write messages carry the nodes of the exchange: DA1 1 at byte 20, SA1 239 at byte 23.
        bytes({'F', 'I', 'N', 'S', 0, 0, 0, 0x1E, 0, 0, 0, 2, 0, 0, 0, 0, 0x80, 0, 2, 0, 1, 0, 0, 239, 0, 0x50, 1, 2,
               0x82, 0x00, 0xC8, 0x00, 0x00, 0x02, 0x00, 0x00, 0x3F, 0x80}),
        bytes({'F', 'I', 'N', 'S', 0, 0, 0, 0x1E, 0, 0, 0, 2, 0, 0, 0, 0, 0x80, 0, 2, 0, 1, 0, 0, 239, 0, 0x50, 1, 2,
               0x82, 0x01, 0x2C, 0x00, 0x00, 0x02, 'a', 'b', 'c', 0x00}),
    };
    // Comparing the complete list also catches a message too many, one missing or a changed order,
    // not just wrong bytes.
    EXPECT_EQ(fake.messages(), expected);
    EXPECT_EQ(fake.word(DM, 200), 0x0000);
    EXPECT_EQ(fake.word(DM, 201), 0x3F80);
}

// The rows, word and bit addresses and element counts create_rreg derives, and the reason of
// every refusal (with the error type and the name it reports).
TEST(FinsClient, CreateRregRowsAndRefusals) {
    // One row is one call of create_rreg. An empty message marks a row that must be accepted and
    // compares the derived fields; otherwise the error fields are compared. ecnt counts what the
    // PLC counts: bits or flags for BOOL, words for the other types.
    struct Case {
        int mode;
        std::string address;
        int dtype, count, bit;  // bit: what the configuration cut off, -1 for none
        // accepted:
        int code, ch_addr, bit_addr, ecnt;
        // refused (empty: accepted):
        std::string message = "";
        int type = 0;
        const char* name = "";  // the register's name, never the area ("D") it lies in
    };
    const int R = FINS_MODE_READ, W = FINS_MODE_WRITE;
    // The byte size of the register's data, which create_rreg takes as an argument and repeats in
    // its messages. A BOOL element takes one byte here although it is one bit in the PLC. The
    // default branch covers the 64-bit types.
    auto size = [](int dtype, int count) {
        switch (dtype) {
        case DT_BOOL:
        case DT_STR:
        case DT_I8:
        case DT_BYTE: return count;
        case DT_I16:
        case DT_UI16: return 2 * count;
        case DT_I32:
        case DT_UI32:
        case DT_FLT: return 4 * count;
        default: return 8 * count;
        }
    };
    // Some rows worked out: C5 becomes 0x8005 because counters share the timers' code from 0x8000
    // up. E0_100 names bank 0, while E100 without an underscore is word 100 of the area with code
    // 0x98. A string of 5 needs (5 + 1) / 2 = 3 words. The largest write is 683 words, 34 + 1366 =
    // 1400 bytes; a read reply has 30 bytes before its data, so 685 words fit, 30 + 1370 = 1400.
    // D32767 as int32 would need word 32768 and W511.15 with two bits a word 512, so both are
    // refused.
    const std::vector<Case> cases = {
        {R, "D100", DT_I16, 2, -1, 0x82, 100, 0, 2},
        {R, "CIO0010.05", DT_BOOL, 3, -1, 0x30, 10, 5, 3},
        {R, "0010.05", DT_BOOL, 3, -1, 0x30, 10, 5, 3},
        {R, "  w20.00", DT_BOOL, 1, -1, 0x31, 20, 0, 1},
        {R, "C5", DT_I16, 1, -1, 0x89, 0x8005, 0, 1},
        {R, "C5", DT_BOOL, 3, -1, 0x09, 0x8005, 0, 3},
        {R, "T5", DT_UI16, 1, -1, 0x89, 5, 0, 1},
        {R, "E0_100", DT_I32, 1, -1, 0xA0, 100, 0, 2},
        {R, "EF_7", DT_I16, 1, -1, 0xAF, 7, 0, 1},
        {R, "e18_7", DT_BOOL, 1, 3, 0xE8, 7, 3, 1},
        {R, "E12_7", DT_DBL, 1, -1, 0x62, 7, 0, 4},
        {R, "E100", DT_I64, 1, -1, 0x98, 100, 0, 4},
        {R, "D100", DT_BOOL, 1, 5, 0x02, 100, 5, 1},
        {R, "H5", DT_STR, 5, -1, 0xB2, 5, 0, 3},
        {R, "A100", DT_I16, 1, -1, 0xB3, 100, 0, 1},
        {R, "TK3", DT_I16, 2, -1, 0x46, 3, 0, 2},
        {R, "TK3", DT_BOOL, 2, -1, 0x06, 3, 0, 2},
        {R, "D32767", DT_I16, 1, -1, 0x82, 32767, 0, 1},
        {W, "A448", DT_I16, 1, -1, 0xB3, 448, 0, 1},
        {W, "D0", DT_I16, 683, -1, 0x82, 0, 0, 683},
        {R, "D0", DT_I16, 685, -1, 0x82, 0, 0, 685},
        {R, "D100", DT_I8, 1, -1, 0, 0, 0, 0, "Data type INT8/UINT8 not support. [addr=D100 dtype=2 dasz=1 ]",
         PLC_REGISTER_ERROR_DATA_TYPE, "r"},
        {R, "D100", DT_I16, 1, 5, 0, 0, 0, 0, "Bit address is required only for 'BOOL' Data Type. [D100.5]",
         PLC_REGISTER_ERROR_DATA_TYPE, "r"},
        // "D100.5.1" comes with ".1" cut off: it read bit 1 of D100. One bit, written once.
        {R, "D100.5", DT_BOOL, 1, 1, 0, 0, 0, 0,
         "Unsupport register. (invalid format register bit address strings '.5.1') ['D100.5.1' dt=1 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "D100.05", DT_BOOL, 1, 10, 0, 0, 0, 0,
         "Unsupport register. (invalid format register bit address strings '.05.a') ['D100.05.a' dt=1 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        // Completion and task flags are bits of their own: a bit beside one went on the wire.
        {R, "T5.03", DT_BOOL, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (register 'T' has no bit address) ['T5.03' dt=1 ec=1 ]", PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "TK3", DT_BOOL, 1, 2, 0, 0, 0, 0,
         "Unsupport register. (register 'TK' has no bit address) ['TK3.2' dt=1 ec=1 ]", PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "W20.123", DT_BOOL, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (invalid format register bit address strings '.123') ['W20.123' dt=1 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "W20.16", DT_BOOL, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (invalid format register bit address range [.16]) ['W20.16' dt=1 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "DM100", DT_I16, 1, -1, 0, 0, 0, 0, "Unsupport register. (register type unknown[DM]) ['DM100' dt=3 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "D10x", DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (invalid format register address strings '10x') ['D10x' dt=3 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "D", DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (invalid format register address strings '') ['D' dt=3 ec=1 ]", PLC_REGISTER_ERROR_RANGE,
         "r"},
        {R, "D100.01", DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. ( bit address is specified, must be of type BOOL) ['D100.01' dt=3 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "D" + std::string(64, '0'), DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (address strings too long[65]) ['D" + std::string(64, '0') + "' dt=3 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {W, "A100", DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (read only 'A' register address [A0100]) ['A100' dt=3 ec=1 ]", PLC_REGISTER_ERROR_RANGE,
         "r"},
        {W, "TK3", DT_I16, 1, -1, 0, 0, 0, 0,
         "Unsupport register. (read only 'TK' register address [TK0003]) ['TK3' dt=3 ec=1 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "C5", DT_FLT, 1, -1, 0, 0, 0, 0, "C register is required dataype'BOOL' or'UNIT_16'.",
         PLC_REGISTER_ERROR_DATA_TYPE, "r"},
        {R, "TK3", DT_I32, 1, -1, 0, 0, 0, 0, "TK register is required dataype'BOOL' or'UNIT_16'.",
         PLC_REGISTER_ERROR_DATA_TYPE, "r"},
        {R, "W20", DT_BOOL, 1, -1, 0, 0, 0, 0, "Data type 'BOOL' require a bit address.", PLC_REGISTER_ERROR_DATA_TYPE,
         "r"},
        {R, "D32767", DT_I32, 1, -1, 0, 0, 0, 0,
         "Out of register address. [ addr=D32767 dt=4 ec=2 maddr=32767 dsz=4 ]", PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "W511.15", DT_BOOL, 2, -1, 0, 0, 0, 0,
         "Out of register address. [ addr=W511.15 dt=1 ec=2 maddr=511 dsz=2 baddr=15 ]", PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "T4094", DT_BOOL, 3, -1, 0, 0, 0, 0,
         "Out of T register bit address. [ addr=T4094 dt=1 ec=3 maddr=4094 dsz=3 ]", PLC_REGISTER_ERROR_RANGE, "r"},
        // Never wrapped into range: 4294967396 is 100 beyond 32 bits, 65636 beyond 16.
        {R, "D4294967396", DT_I16, 1, -1, 0, 0, 0, 0,
         "Out of register address. [ addr=D4294967396 dt=3 ec=1 maddr=4294967396 dsz=2 ]", PLC_REGISTER_ERROR_RANGE,
         "r"},
        {R, "D65636", DT_I16, 1, -1, 0, 0, 0, 0, "Out of register address. [ addr=D65636 dt=3 ec=1 maddr=65636 dsz=2 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        {R, "D99999999999999999999999", DT_I16, 1, -1, 0, 0, 0, 0,
         "Out of register address. [ addr=D99999999999999999999999 dt=3 ec=1 maddr=18446744073709551615 dsz=2 ]",
         PLC_REGISTER_ERROR_RANGE, "r"},
        // Whole messages must fit the 1400-byte buffers.
        {W, "D0", DT_I16, 684, -1, 0, 0, 0, 0, "Register size is limit over. [1366 < 1368]", PLC_REGISTER_ERROR_SIZE,
         "r"},
        {R, "D0", DT_I16, 686, -1, 0, 0, 0, 0, "Register size is limit over. [1370 < 1372]", PLC_REGISTER_ERROR_SIZE,
         "r"},
    };
    // No server and no open() here: create_rreg works from its arguments and the client's context
    // alone. One client serves all rows, so a refused row must not disturb the ones after it.
    _plc_t plc{};
    FinsClient client(&plc.pctx);
    for (const Case& c : cases) {
        char name[] = "r";
        // create_rreg takes non-const pointers for name, address and bit, and the bit may be
        // written back, so each row passes fresh copies and the table stays untouched.
        std::string address = c.address;
        int bit = c.bit;
        const std::string label = c.address + " dtype " + std::to_string(c.dtype);
        std::string sent = c.address;  // as the parameter gave it: the cut bit written back
        // The cut bit is written as one hexadecimal digit: D100 with bit 5 becomes "D100.5", and
        // D100.05 with bit 10 becomes "D100.05.a". This full form is what the error has to report.
        // It indexes the digit string, so a row's bit must lie between 0 and 15.
        if (c.bit >= 0) sent += "." + std::string(1, "0123456789abcdef"[c.bit]);
        std::string message;
        // Stays null when create_rreg throws, since the assignment inside the lambda is then not
        // reached; the refusal branch checks exactly that.
        fins_rreg_t* r = nullptr;
        const PlcRegisterErrorInfo info = registerError(
            [&] {
                r = client.create_rreg(&plc.pctx, c.mode, name, address.data(), static_cast<char>(c.dtype), c.count,
                                       size(c.dtype, c.count), &bit, sent.c_str());
            },
            &message);
        if (c.message.empty()) {
            // An ASSERT rather than an EXPECT, because the following lines dereference r.
            ASSERT_NE(r, nullptr) << label << ": " << message;
            EXPECT_EQ(r->area->code, c.code) << label;
            EXPECT_EQ(r->ch_addr, c.ch_addr) << label;
            EXPECT_EQ(r->bit_addr, c.bit_addr) << label;
            EXPECT_EQ(r->ecnt, c.ecnt) << label;
            // A read request has a fixed 34 bytes and gets by with a 64-byte buffer; a write
            // carries its data in the message and gets the full 1400.
            EXPECT_EQ(r->pkt_size, c.mode == W ? 1400 : 64) << label;
            // The caller owns what create_rreg returns: two separate malloc-style blocks, and pkt
            // has to go first because its pointer is stored in r.
            free(r->pkt);
            free(r);
        } else {
            EXPECT_EQ(r, nullptr) << label;
            EXPECT_EQ(message, c.message) << label;
            EXPECT_EQ(info.error_type, c.type) << label;
            EXPECT_EQ(info.reg_name, c.name) << label;
            // The address is reported with the cut bit put back, so the user sees what was
            // configured and not the shortened address handed to the parser.
            EXPECT_EQ(info.reg_address, sent) << label;
            EXPECT_EQ(info.kind, c.mode == W ? PLC_REGISTER_KIND_WRITE : PLC_REGISTER_KIND_READ) << label;
        }
    }
}

// A two-digit bit is stored into the register's bit field; a bit the configuration cut is kept.
TEST(FinsClient, RegInitThroughTheConfiguration) {
    FinsFakeServer fake;
    // The two spellings of a bit take different ways. The configuration leaves "CIO0010.05" whole
    // and the parser finds bit 5 in it; from "D100.5" it cuts the single digit, so the parser gets
    // D100 with the bit beside it.
    Config config(FINS, fake.port(), readReg("a", "CIO0010.05", "bool", 3) + "," + readReg("b", "D100.5", "bool") + "," +
                                         readReg("c", "D100.5", "int16"),
                  PLC_MODE_READ);
    config.client->reg_init(config.reg("a"));
    config.client->reg_init(config.reg("b"));
    // Register a came in without a separate bit, so the 5 was written back by reg_init through the
    // pointer to the register's field.
    EXPECT_EQ(config.reg("a")->bit, 5);
    EXPECT_EQ(static_cast<fins_rreg_t*>(config.reg("b")->proto)->bit_addr, 5);
    std::string message;
    registerError([&] { config.client->reg_init(config.reg("c")); }, &message);
    EXPECT_EQ(message, "Bit address is required only for 'BOOL' Data Type. [D100.5]");
    // A refused register keeps a null proto, so there is no half-built message left that a later
    // read could send.
    EXPECT_EQ(config.reg("c")->proto, nullptr);
    // The built message length: 8 bytes up to the length field plus the 26 it counts, as in the
    // golden read messages.
    EXPECT_EQ(static_cast<fins_rreg_t*>(config.reg("a")->proto)->pkt_len, 34);
}

// Node 239 is handed out for one connection and asked for anew after a close; node 10 stays.
// The PLC's node of the first exchange stays for the client's life.
TEST(FinsClient, NodeExchangeAcrossReconnects) {
    // The node given out by the fake and the node the client must ask for once it has been closed.
    struct Case {
        uint8_t assigned;
        uint8_t asked_after_close;
    };
    for (const Case c : {Case{239, 0}, Case{10, 10}}) {
        FinsFakeServer fake;
        fake.nodes(c.assigned, 7);
        Config config(FINS, fake.port(), readReg("d", "D0", "int16"), PLC_MODE_READ);
        initAll(config);
        // A view into the client's own node block, not a copy, so each check below sees its state
        // at that moment. It is valid only as long as the client exists.
        const unsigned char* node = static_cast<const unsigned char*>(config.plc.pctx.fins_node);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(config.client->open());
        EXPECT_FALSE(config.client->open());  // already open: no second exchange
        EXPECT_EQ(node[FINS_NODE_SA1], c.assigned);
        EXPECT_EQ(node[FINS_NODE_DA1], 7);
        EXPECT_EQ(node[FINS_NODE_CONNECTED], 1);
        config.client->reg_get(config.reg("d"));
        config.client->close();
        // close() sets SA1 back to 0 for 239, so the next request asks for a new assignment, but
        // keeps 10 and asks for it again. DA1 is kept in both cases; only the connected mark is
        // cleared.
        EXPECT_EQ(node[FINS_NODE_SA1], c.asked_after_close);
        EXPECT_EQ(node[FINS_NODE_DA1], 7);
        EXPECT_EQ(node[FINS_NODE_CONNECTED], 0);
        // The fake is now set to other values than before, so a node that stays the same below was
        // really kept by the client and not just handed out again.
        fake.nodes(c.assigned == 239 ? 240 : 11, 8);
        EXPECT_TRUE(config.client->open());
        // The client that asked with 0 takes the new 240; the one that asked for 10 still has 10
        // although the fake is set to 11. DA1 also stays 7 while the fake now gives 8.
        EXPECT_EQ(node[FINS_NODE_SA1], c.assigned == 239 ? 240 : 10);
        EXPECT_EQ(node[FINS_NODE_DA1], 7);
        const std::vector<Bytes> messages = fake.messages();
        // Exchange, read, exchange. The second open() while connected added nothing, or there
        // would be a fourth message.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0], nodeRequest(0));
        EXPECT_EQ(messages[2], nodeRequest(c.asked_after_close));
        EXPECT_EQ(fake.opened(), 2u);
    }
}

// A refused exchange fails the open with a network error, leaves the connection closed, and the
// next open exchanges afresh.
TEST(FinsClient, RefusedNodeExchangeIsRepeatedOnTheNextOpen) {
    struct Case {
        const char* label;
        // Builds the bad answer from the correct one, so each case differs from it in the single
        // point under test.
        std::function<Bytes(const Bytes& proper)> reply;
        std::string message;
    };
    // The messages show how far the reply was evaluated. With an error code, command 1 and error 3
    // are reported from the reply. With a wrong first letter or a length of 20 instead of 16,
    // command and error stay 0 and only the length is reported. The last case also appends 4
    // bytes, so that the announced length matches what is sent and the length itself is what gets
    // refused.
    const std::vector<Case> cases = {
        {"error code",
         [](const Bytes&) { return bytes({'F', 'I', 'N', 'S', 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 3}); },
         "Failed to get FINS node address information. [ err=3 cmd=1 len=8]"},
        {"not FINS",
         [](const Bytes& p) {
             Bytes b = p;
             b[0] = 'X';
             return b;
         },
         "Failed to get FINS node address information. [ err=0 cmd=0 len=16]"},
        {"too long",
         [](const Bytes& p) {
             Bytes b = p;
             b[7] = 20;
             b.insert(b.end(), 4, 0);
             return b;
         },
         "Failed to get FINS node address information. [ err=0 cmd=0 len=20]"},
    };
    for (const Case& c : cases) {
        FinsFakeServer fake;
        fake.nodes(12, 3);
        fake.answer([&](size_t n, const Bytes&, const Bytes& proper) {
            // n counts messages from 0 over all connections of this fake, so just the first
            // exchange is spoiled and the one of the second open() is answered properly.
            return n == 0 ? Reply{{c.reply(proper)}, false} : Reply{{proper}, false};
        });
        Config config(FINS, fake.port(), readReg("d", "D0", "int16"), PLC_MODE_READ);
        initAll(config);
        try {
            config.client->open();
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const PlcNetworkException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
            EXPECT_EQ(e.get_error_cause(), PLC_ERROR_CAUSE_NETWORK_ACCESS) << c.label;
            EXPECT_EQ(e.get_operation(), PlcNetworkException::RECEIVE) << c.label;
        }
        const auto* node = static_cast<const unsigned char*>(config.plc.pctx.fins_node);
        EXPECT_EQ(node[FINS_NODE_CONNECTED], 0) << c.label;
        // true means that open() made a new connection; false would show that the failed attempt
        // had been left standing as open.
        EXPECT_TRUE(config.client->open()) << c.label;
        EXPECT_EQ(node[FINS_NODE_SA1], 12) << c.label;
        config.client->reg_get(config.reg("d"));
        EXPECT_EQ(config.reg("d")->valid, 1) << c.label;
        EXPECT_EQ(fake.opened(), 2u) << c.label;
        const std::vector<Bytes> messages = fake.messages();
        // Refused exchange, repeated exchange, read. The repeated request carries 0 again because
        // no node was taken over from the refused reply.
        ASSERT_EQ(messages.size(), 3u) << c.label;
        EXPECT_EQ(messages[1], nodeRequest(0)) << c.label;
    }
}

// Every kind of area row and every data type read back from what the fake holds.
TEST(FinsClient, ReadsEveryAreaKindAndType) {
    FinsFakeServer fake;
    fake.setWord(DM, 100, 0x1234);
    fake.setWord(DM, 101, 0xABCD);
    fake.setWord(DM, 102, 0x0001);
    fake.setWord(DM, 103, 0x8000);
    fake.setWord(DM, 0, 0xA0A1);  // the word a0 a1, most significant first
    fake.setWord(DM, 1, 0xB0B1);
    // 0x00A0 in all: a read of three bits from bit 5 gives 1, 0, 1, so a wrong start bit or a
    // reversed order would show.
    fake.setWord(CIO, 10, 0x0020 | 0x0080);  // bits 5 and 7
    fake.setWord(WR, 10, 0xC000);            // bits 14 and 15
    fake.setWord(WR, 11, 0x0002);            // bit 1
    fake.setWord(HR, 5, 0x6162);             // "ab"
    fake.setWord(HR, 6, 0x6364);             // "cd"
    fake.setWord(HR, 7, 0x6566);             // "e" and a byte the register does not hold
    fake.setWord(AR, 448, 0x0102);
    fake.setWord(PV, 5, 0x0102);
    fake.setWord(PV, 0x8005, 0x0304);
    // Flags are stored one byte per timer or counter and follow the same numbering as the present
    // values: T5 to T7 are 5 to 7, C5 and C6 are 0x8005 and 0x8006.
    fake.setByte(FLAG, 5, 1);
    fake.setByte(FLAG, 7, 1);
    fake.setByte(FLAG, 0x8006, 1);
    fake.setWord(EM0, 100, 0x1122);
    fake.setWord(EM0, 101, 0x3344);
    fake.setWord(EM10 + 2, 7, 0x5566);
    // Read back as "E9", which is word 9 of the bankless EM area and not bank 9.
    fake.setWord(EMC, 9, 0x7788);
    fake.setWord(0xA8, 3, 0x0008);  // E8_3.03
    fake.setByte(TK_STATUS, 3, 0x81);
    fake.setByte(TK_STATUS, 4, 0x02);
    fake.setByte(TK_FLAG, 4, 1);
    fake.setWord(EM10 + 5, 4, 0x0001);  // E15_4.00
    struct Case {
        std::string address, type;
        int count;
        Bytes data;
    };
    // The expected bytes are in host order, low byte and low word first. D100 as int64 joins the
    // words 1234, ABCD, 0001, 8000 into 0x80000001ABCD1234. W10.14 with 4 bits runs on into the
    // next word: bits 14 and 15 of W10, then 0 and 1 of W11, giving 1, 1, 0, 1. The string of 5
    // reads three words and drops the sixth byte. The TK status is one byte per task and is
    // widened to 16 bits, so 0x81 becomes 81 00.
    const std::vector<Case> cases = {
        {"D100", "int16", 2, bytes({0x34, 0x12, 0xCD, 0xAB})},
        {"D100", "uint16", 1, bytes({0x34, 0x12})},
        {"D0", "int32", 1, bytes({0xA1, 0xA0, 0xB1, 0xB0})},
        {"D100", "uint32", 2, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "float", 1, bytes({0x34, 0x12, 0xCD, 0xAB})},
        {"D100", "int64", 1, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "uint64", 1, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "double", 1, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"H5", "string", 5, bytes({'a', 'b', 'c', 'd', 'e'})},
        {"H5", "string", 4, bytes({'a', 'b', 'c', 'd'})},
        {"CIO0010.05", "bool", 3, bytes({1, 0, 1})},
        {"W10.14", "bool", 4, bytes({1, 1, 0, 1})},
        {"A448", "int16", 1, bytes({0x02, 0x01})},
        {"T5", "int16", 1, bytes({0x02, 0x01})},
        {"C5", "uint16", 1, bytes({0x04, 0x03})},
        {"T5", "bool", 3, bytes({1, 0, 1})},
        {"C5", "bool", 2, bytes({0, 1})},
        {"E0_100", "int32", 1, bytes({0x22, 0x11, 0x44, 0x33})},
        {"E12_7", "int16", 1, bytes({0x66, 0x55})},
        {"E9", "int16", 1, bytes({0x88, 0x77})},
        {"E8_3.03", "bool", 1, bytes({1})},
        {"E15_4.00", "bool", 2, bytes({1, 0})},
        {"E9.03", "bool", 1, bytes({1})},
        {"H7.00", "bool", 1, bytes({0})},
        {"A448.01", "bool", 1, bytes({1})},
        {"D100.2", "bool", 2, bytes({1, 0})},  // the configuration cuts the one-digit bit
        {"TK3", "int16", 2, bytes({0x81, 0x00, 0x02, 0x00})},
        {"TK3", "bool", 2, bytes({0, 1})},
    };
    std::string registers;
    // All cases go into one configuration under the names r0, r1 and so on, so they are read over
    // a single connection and a reply mixed up between registers would be noticed.
    for (size_t i = 0; i < cases.size(); ++i)
        registers += (i ? "," : "") + readReg("r" + std::to_string(i), cases[i].address, cases[i].type, cases[i].count);
    Config config(FINS, fake.port(), registers, PLC_MODE_READ);
    initAll(config);
    config.client->open();
    for (size_t i = 0; i < cases.size(); ++i) {
        _reg_t* reg = config.reg("r" + std::to_string(i));
        config.client->reg_get(reg);
        EXPECT_EQ(reg->valid, 1) << cases[i].address << " " << cases[i].type;
        EXPECT_EQ(config.data("r" + std::to_string(i)), cases[i].data) << cases[i].address << " " << cases[i].type;
    }
}

// Writes of each type land in the fake's memory as the byte order table says.
TEST(FinsClient, WritesEveryTypeIntoTheArea) {
    FinsFakeServer fake;
    // The position in this list is the index into plc.wregs that the put loop below uses, so an
    // added register has to go at the end or the pairs there must be renumbered.
    Config config(FINS, fake.port(),
                  writeReg("D10", "int16", 2) + "," + writeReg("D20", "int32") + "," + writeReg("D30", "double") + "," +
                      writeReg("W5.14", "bool", 3) + "," + writeReg("H1", "string", 3) + "," +
                      writeReg("E3_40", "uint64") + "," + writeReg("C7", "uint16") + "," + writeReg("A448", "int16") + "," +
                      writeReg("D40", "uint32") + "," + writeReg("D50", "int64") + "," + writeReg("D60", "float"),
                  PLC_MODE_WRITE);
    initAll(config);
    config.client->open();
    Value d10(DT_I16, {0x1234, 0xFFFE});
    Value d20(DT_I32, {0x11223344});
    double pi = 3.5;
    uint64_t bits;
    // Copies the bit pattern of the double, since values are handed over as raw 64-bit slots. 3.5
    // is 0x400C000000000000, so D33, the last of the four words, gets 0x400C.
    memcpy(&bits, &pi, 8);
    Value d30(DT_DBL, {bits});
    // Starts at bit 14, so the three bits cross a word border: two land in W5 as 0xC000 and the
    // third is bit 0 of W6.
    Value w5(DT_BOOL, {1, 1, 1});
    Value h1("xyz");
    Value e3(DT_UI64, {0x0102030405060708ull});
    Value c7(DT_UI16, {0xBEEF});
    Value a448(DT_I16, {7});
    Value d40(DT_UI32, {0xA1A2B1B2});
    Value d50(DT_I64, {0xFFFFFFFFFFFFFFFEull});  // -2
    Value d60(DT_FLT, {0xC0490FDB});              // -3.1415927f
    wreg_t* w = config.plc.wregs;
    // Pairs hold pointers to the values, not copies, so the data each one refers to stays in the
    // local variables above for the whole loop.
    for (auto [index, value] : std::vector<std::pair<int, Value*>>{
             {0, &d10}, {1, &d20}, {2, &d30}, {3, &w5}, {4, &h1}, {5, &e3}, {6, &c7}, {7, &a448}, {8, &d40}, {9, &d50}, {10, &d60}})
        config.client->wreg_put(&w[index], &value->val);
    EXPECT_EQ(fake.word(DM, 10), 0x1234);
    EXPECT_EQ(fake.word(DM, 11), 0xFFFE);
    EXPECT_EQ(fake.word(DM, 20), 0x3344);  // the low word first
    EXPECT_EQ(fake.word(DM, 21), 0x1122);
    EXPECT_EQ(fake.word(DM, 30), static_cast<uint16_t>(bits));
    EXPECT_EQ(fake.word(DM, 33), static_cast<uint16_t>(bits >> 48));
    EXPECT_EQ(fake.word(WR, 5), 0xC000);
    EXPECT_EQ(fake.word(WR, 6), 0x0001);
    // The first character goes into the high byte: "xy" is 0x7879, and the lone "z" is padded with
    // a zero byte to 0x7A00.
    EXPECT_EQ(fake.word(HR, 1), 0x7879);
    EXPECT_EQ(fake.word(HR, 2), 0x7A00);
    // Four words with the lowest first: 0x0708 in word 40 up to 0x0102 in word 43 of bank 3.
    EXPECT_EQ(fake.word(EM0 + 3, 40), 0x0708);
    EXPECT_EQ(fake.word(EM0 + 3, 43), 0x0102);
    EXPECT_EQ(fake.word(PV, 0x8007), 0xBEEF);
    EXPECT_EQ(fake.word(AR, 448), 7);
    EXPECT_EQ(fake.word(DM, 40), 0xB1B2);
    EXPECT_EQ(fake.word(DM, 41), 0xA1A2);
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(fake.word(DM, 50 + k), k == 0 ? 0xFFFE : 0xFFFF) << k;
    EXPECT_EQ(fake.word(DM, 60), 0x0FDB);
    EXPECT_EQ(fake.word(DM, 61), 0xC049);
    // Turning bits off again writes zeros.
    Value off(DT_BOOL, {0, 0, 0});
    // Uses the same register as before, whose words now hold 0xC000 and 0x0001, so the zeros
    // checked next must come from this second write.
    config.client->wreg_put(&w[3], &off.val);
    EXPECT_EQ(fake.word(WR, 5), 0x0000);
    EXPECT_EQ(fake.word(WR, 6), 0x0000);
}

// Registers and values that cannot be served are refused before anything is sent.
TEST(FinsClient, RefusalsNeverReachTheWire) {
    FinsFakeServer fake;
    // Three reasons for refusal: an unknown area name, a data type that is not supported, and a
    // BOOL in a word area without a bit.
    Config reads(FINS, fake.port(),
                 readReg("a", "DM1", "int16") + "," + readReg("b", "D100", "int8") + "," + readReg("c", "W1", "bool"),
                 PLC_MODE_READ);
    for (int i = 0; i < reads.plc.reg_count; ++i) {
        const PlcRegisterErrorInfo info = registerError([&] { reads.client->reg_init(&reads.plc.regs[i]); });
        // An error type of -1 stands for no register error raised, so this demands that reg_init
        // refused the register.
        EXPECT_NE(info.error_type, -1) << reads.plc.regs[i].address;
        EXPECT_EQ(reads.plc.regs[i].proto, nullptr);
    }
    // The first three cannot be written: A10 and TK1 are read only, and 700 words need 34 + 1400
    // bytes where 1400 is the limit. The last two are valid, 4 data bytes each, and serve for the
    // refusals that depend on the value.
    Config writes(FINS, fake.port(),
                  writeReg("A10", "int16") + "," + writeReg("TK1", "int16") + "," + writeReg("D0", "int16", 700) + "," +
                      writeReg("D0", "int16", 2) + "," + writeReg("D0", "string", 4),
                  PLC_MODE_WRITE);
    wreg_t* w = writes.plc.wregs;
    for (int i = 0; i < 3; ++i) EXPECT_NE(registerError([&] { writes.client->wreg_init(&w[i]); }).error_type, -1);
    writes.client->wreg_init(&w[3]);
    writes.client->wreg_init(&w[4]);
    // The connection is opened on purpose before the bad values are put, so a message that slipped
    // through would actually arrive at the fake.
    writes.client->open();
    struct Case {
        int index;
        Value value;
        std::string message;
        int type;
        std::string code;
    };
    std::vector<Case> cases;
    // A value larger than its register is refused as a whole instead of being cut to fit, and an
    // empty one has an error of its own. The first is a size error without a code; the second is a
    // protocol error with the code PLC-COMP002.
    cases.push_back({3, Value(DT_I16, {1, 2, 3}), "Write value does not fit the register. [count:2 value:3]",
                     PLC_REGISTER_ERROR_SIZE, ""});
    cases.push_back({3, Value(DT_I16, {}), "Failed to write register, data nothing. [ addr=D0 dt=3 dsz=4 ]",
                     PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP002"});
    cases.push_back({4, Value(std::string("abcde")), "Write value does not fit the register. [count:4 value:5]",
                     PLC_REGISTER_ERROR_SIZE, ""});
    cases.push_back({4, Value(std::string("")), "Failed to write register, data nothing. [ addr=D0 dt=12 dsz=4 ]",
                     PLC_REGISTER_ERROR_PROTOCOL, "PLC-COMP002"});
    for (Case& c : cases) {
        // The value was moved into the vector with its case, so its pointers are set again to the
        // slots and text it holds now. No slots become a null pointer, while an empty string still
        // gets a valid pointer to "", so both forms of nothing are tried.
        c.value.val.values = c.value.slots.empty() ? nullptr : c.value.slots.data();
        if (!c.value.text.empty() || c.value.val.dtype == DT_STR) c.value.val.str = c.value.text.data();
        std::string message;
        const PlcRegisterErrorInfo info = registerError([&] { writes.client->wreg_put(&w[c.index], &c.value.val); },
                                                        &message);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(info.error_type, c.type) << c.message;
        EXPECT_EQ(info.error_code, c.code) << c.message;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE) << c.message;
    }
    // Only the node exchange of open() has arrived. The read client was never opened, and none of
    // the four puts produced a message.
    const std::vector<Bytes> messages = fake.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], nodeRequest(0));
}

// Replies checked before a byte is used: the error, its code, whether the register got a value,
// and whether the connection was dropped (the next open then connects and exchanges anew).
TEST(FinsClient, MalformedRepliesAreRegisterErrors) {
    struct Case {
        const char* label;
        std::function<Reply(const Bytes& request, const Bytes& proper)> reply;
        std::string message;
        bool dropped;
    };
    // Sends the bytes in one piece and leaves the connection standing; a true would make the fake
    // hang up afterwards.
    const auto with = [](Bytes b) { return Reply{{std::move(b)}, false}; };
    // What decides about the connection is whether the message could still be delimited. An end
    // code, a foreign command or a wrong amount of data comes in a well-formed message, so the
    // next reply can be read and the connection stays. A wrong start or an impossible length
    // leaves no known place where the next message begins, so the connection is dropped.
    const std::vector<Case> cases = {
        {"end code 11 03",
         [&](const Bytes& rq, const Bytes&) { return with(FinsFakeServer::commandReply(rq, 0x11, 0x03, {})); },
         "Failed to execute FINS command. [ cmd=0101 mec=0x11 sec=0x03 rcmd=0101 m1=a m2=D100 ]", false},
        {"another command echoed",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             // The low byte of the echoed command. Bytes 26 and 27 hold the command, 28 and 29 the
             // end codes, and the data starts at 30.
             b[27] = 0x02;
             return with(b);
         },
         "Failed to execute FINS command. [ cmd=0101 mec=0x00 sec=0x00 rcmd=0102 m1=a m2=D100 ]", false},
        {"fewer data bytes",
         [&](const Bytes&, const Bytes& p) {
             Bytes b(p.begin(), p.end() - 1);
             // The length field is lowered along with the data, so the message is complete in
             // itself and only disagrees with the request: 3 data bytes where two words need 4.
             // The next case does the same with 5.
             b[7] = static_cast<uint8_t>(b[7] - 1);
             return with(b);
         },
         "Failed to execute FINS command, invalid data length. [ rname=a raddr=D100 dlen=3 dlen2=4 ]", false},
        {"more data bytes",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             b.push_back(0x77);
             b[7] = static_cast<uint8_t>(b[7] + 1);
             return with(b);
         },
         "Failed to execute FINS command, invalid data length. [ rname=a raddr=D100 dlen=5 dlen2=4 ]", false},
        {"not FINS",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             b[1] = 'X';
             return with(b);
         },
         "Failed to execute FINS command. [ cmd=0101 mec=0x00 sec=0x00 rcmd=0000 m1=a m2=D100 ]", true},
        {"length beyond the buffer",
         [&](const Bytes&, const Bytes& p) {
             // 0x0571 is 1393, and with the 8 bytes before it 1401, one more than the 1400-byte
             // buffer. Only these 8 bytes are sent, so the length has to be checked before the
             // rest is awaited; otherwise the client would sit waiting for a body that does not
             // come.
             Bytes b(p.begin(), p.begin() + 8);
             b[6] = 0x05;
             b[7] = 0x71;  // 1393
             return with(b);
         },
         "Failed to execute FINS command, invalid FINS/TCP length. [ cmd=0101 len=1393 m1=a m2=D100 ]", true},
        {"length without end codes",
         [&](const Bytes&, const Bytes& p) {
             // A length of 8 covers just command and error code and ends the message at byte 16,
             // short of the end codes at 28 and 29, which therefore must not be looked at.
             Bytes b(p.begin(), p.begin() + 16);
             b[7] = 8;
             return with(b);
         },
         "Failed to execute FINS command, invalid FINS/TCP length. [ cmd=0101 len=8 m1=a m2=D100 ]", true},
    };
    for (const Case& c : cases) {
        FinsFakeServer fake;
        fake.setWord(DM, 100, 0x1111);
        fake.setWord(DM, 101, 0x2222);
        fake.answer([&](size_t n, const Bytes& rq, const Bytes& proper) {
            // Message 0 is the node exchange, so 1 is the first read. The read after it gets the
            // proper reply again.
            return n == 1 ? c.reply(rq, proper) : Reply{{proper}, false};
        });
        Config config(FINS, fake.port(), readReg("a", "D100", "int16", 2), PLC_MODE_READ);
        _reg_t* reg = config.reg("a");
        config.client->reg_init(reg);
        // A pattern that differs from the 0x1111 and 0x2222 in the fake, so any byte of a refused
        // reply copied into the register would be seen.
        memset(reg->data, 0x5A, 4);
        EXPECT_TRUE(config.client->open());
        std::string message;
        const PlcRegisterErrorInfo info = registerError([&] { config.client->reg_get(reg); }, &message);
        EXPECT_EQ(info.error_type, PLC_REGISTER_ERROR_PROTOCOL) << c.label;
        EXPECT_EQ(message, c.message) << c.label;
        EXPECT_EQ(info.error_code, "PLC-COMP010") << c.label;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_READ) << c.label;
        EXPECT_EQ(reg->valid, 0) << c.label;
        EXPECT_EQ(config.data("a"), bytes({0x5A, 0x5A, 0x5A, 0x5A})) << c.label;
        // open() returns true only when it had to connect, so its result tells whether the bad
        // reply cost the connection.
        EXPECT_EQ(config.client->open(), c.dropped) << c.label;
        config.client->reg_get(reg);
        EXPECT_EQ(config.data("a"), bytes({0x11, 0x11, 0x22, 0x22})) << c.label;
        EXPECT_EQ(fake.opened(), c.dropped ? 2u : 1u) << c.label;
        // A new connection exchanges nodes again before its first command.
        const std::vector<Bytes> messages = fake.messages();
        // With the connection kept: exchange, read, read. With it dropped: exchange, read,
        // exchange, read, so the second exchange is message 2.
        ASSERT_EQ(messages.size(), c.dropped ? 4u : 3u) << c.label;
        if (c.dropped) {
            EXPECT_EQ(messages[2], nodeRequest(0)) << c.label;
        }
    }
}

// A write answered with an end code is not reported as done.
TEST(FinsClient, WriteEndCodesAreProtocolErrors) {
    FinsFakeServer fake;
    fake.answer([](size_t n, const Bytes& rq, const Bytes& p) {
        // Message 1 is the first write after the exchange and is refused with end code 21 01; the
        // repeated write is message 2 and gets the proper answer.
        return n == 1 ? Reply{{FinsFakeServer::commandReply(rq, 0x21, 0x01, {})}, false} : Reply{{p}, false};
    });
    Config config(FINS, fake.port(), writeReg("D5", "int16"), PLC_MODE_WRITE);
    initAll(config);
    config.client->open();
    Value v(DT_I16, {9});
    std::string message;
    const PlcRegisterErrorInfo info = registerError([&] { config.client->wreg_put(config.plc.wregs, &v.val); }, &message);
    // A write register reports its address in both places, where a read register gives its name in
    // m1 and its address in m2.
    EXPECT_EQ(message, "Failed to execute FINS command. [ cmd=0102 mec=0x21 sec=0x01 rcmd=0102 m1=D5 m2=D5 ]");
    EXPECT_EQ(info.error_code, "PLC-COMP010");
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE);
    // Works without another open(): an end code fails this one write but neither closes the
    // connection nor spoils the register for the next value.
    config.client->wreg_put(config.plc.wregs, &v.val);
    EXPECT_EQ(fake.word(DM, 5), 9);
}

// Replies trickled over several writes are gathered by their length; a peer that hangs up
// mid-reply is a lost connection, and the next open exchanges again.
TEST(FinsClient, SplitRepliesAndAHangUp) {
    FinsFakeServer fake;
    fake.setWord(DM, 7, 0x0102);
    fake.answer([](size_t n, const Bytes&, const Bytes& p) {
        if (n == 0) {  // the node reply byte by byte
            Reply r;
            for (uint8_t b : p) r.pieces.push_back({b});
            return r;
        }
        // The cuts fall at awkward places: after 5 bytes, inside the length field, and after byte
        // 28, between the two end codes. Neither the header nor the body can therefore be taken
        // from a single receive.
        if (n == 1) return Reply{{Bytes(p.begin(), p.begin() + 5), Bytes(p.begin() + 5, p.begin() + 29),
                                  Bytes(p.begin() + 29, p.end())},
                                 false};
        // 12 bytes and then a hang-up: the start and the length have arrived, but the message is
        // not complete.
        if (n == 2) return Reply{{Bytes(p.begin(), p.begin() + 12)}, true};
        return Reply{{p}, false};
    });
    Config config(FINS, fake.port(), readReg("a", "D7", "int16"), PLC_MODE_READ);
    initAll(config);
    config.client->open();
    _reg_t* reg = config.reg("a");
    config.client->reg_get(reg);
    EXPECT_EQ(config.data("a"), bytes({0x02, 0x01}));
    try {
        // The second read hits the hang-up. It is a network exception and not a register error,
        // since the fault lies with the connection and not with this register.
        config.client->reg_get(reg);
        ADD_FAILURE() << "no exception";
    } catch (const PlcNetworkException& e) {
        // ret:0 is the result of recv when the peer has closed in an orderly way; a failed call
        // would give a negative value.
        EXPECT_EQ(std::string(e.what()), "Receive error. [ret:0]");
        EXPECT_EQ(e.get_error_cause(), PLC_ERROR_CAUSE_CONN_REFUSED);
    }
    // The earlier good read does not count any longer: a failed read leaves the register marked as
    // not valid.
    EXPECT_EQ(reg->valid, 0);
    // true shows that the lost connection had been closed on the client's side too, so open()
    // connects again instead of taking it for still open.
    EXPECT_TRUE(config.client->open());
    config.client->reg_get(reg);
    EXPECT_EQ(reg->valid, 1);
    const std::vector<Bytes> messages = fake.messages();
    // Exchange, good read, broken read, exchange, read, which puts the second exchange at index 3.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[3], nodeRequest(0));
}

// Checks the factory and the lifetime of the node block: it exists once the client does and goes
// with it. plc outlives the client here, so its pointer has to be cleared by the destruction.
TEST(FinsClient, CreateClientMakesTheFinsClientForMachineId4) {
    _plc_t plc{};
    plc.machine_id = 4;
    std::unique_ptr<PlcClient> client = PlcClient::create_client(&plc);
    EXPECT_NE(dynamic_cast<FinsClient*>(client.get()), nullptr);
    EXPECT_TRUE(client->is_enable_grp_func());
    EXPECT_NE(plc.pctx.fins_node, nullptr);
    client.reset();
    EXPECT_EQ(plc.pctx.fins_node, nullptr);  // never left pointing at the freed block
    // Two digits and upper case, with a leading zero kept, as the end codes in the error messages
    // are written.
    EXPECT_EQ(hex2str(0x0B), "0B");
    EXPECT_EQ(hex2str(0xF0), "F0");
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::omron
