// M3eClient against the fake MC server on loopback: the request bytes of the documented
// examples, every device kind and data type read and written, set-up refusals that never reach
// the wire, and replies that are malformed, short, oversized, split or out of step.
#include <gtest/gtest.h>

#include "m_3e_client.h"
#include "mc_fake_server.h"
#include "mc_test_util.h"

namespace corvantaquor::component::standard::commons::plc::mitsubishi {
namespace {

using mcfake::Bytes;
using mcfake::McFakeServer;
using mcfake::Reply;
using testing::bytes;
using testing::Config;
using testing::readReg;
using testing::registerError;
using testing::Value;
using testing::writeReg;

// Device codes of this frame, one byte each, found at offset 18 of the requests below. They differ
// from the two-byte codes used with the 1E frame.
constexpr unsigned D = 0xA8, M = 0x90, Y = 0x9D, X = 0x9C, W = 0xB4;

// The lookup is static and needs no client. It ignores case (d100, sts1), and a longer name must
// win over a shorter one that it starts with: DX10 is DX and not D, ZR200 is ZR and not Z. S100
// has no row although STN, STS and SM do, and an empty address finds nothing.
TEST(M3eFindReg, FirstPrefixInTableOrderAndTheRadixOfTheRow) {
    struct Case {
        const char* address;
        const char* row;
    };
    const std::vector<Case> cases = {{"d100", "D"},  {"DX10", "DX"}, {"ZR200", "ZR"}, {"Z3", "Z"},  {"STN5", "STN"},
                                     {"sts1", "STS"}, {"SM0", "SM"},  {"X1F", "X"},     {"W1A", "W"}, {"S100", nullptr},
                                     {"Q1", nullptr}, {"", nullptr}};
    for (const Case& c : cases) {
        const mc_reg_def_t* row = M3eClient::find_reg(c.address);
        if (c.row == nullptr) {
            EXPECT_EQ(row, nullptr) << c.address;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences row.
            ASSERT_NE(row, nullptr) << c.address;
            EXPECT_STREQ(row->name, c.row) << c.address;
        }
    }
}

// The request bytes of the examples, as the fake received them.
TEST(M3eClient, GoldenRequestBytes) {
    // One fake serves a reading and then a writing client and keeps all their requests in one
    // list, so the expected frames below follow the order of the reg_get and wreg_put calls.
    McFakeServer fake(McFakeServer::Frame::E3);
    {
        Config read(1, fake.port(), readReg("a", "d100", "int32", 2) + "," + readReg("m", "M10", "bool", 3),
                    PLC_MODE_READ);
        for (int i = 0; i < read.plc.reg_count; ++i) read.client->reg_init(&read.plc.regs[i]);
        read.client->open();
        read.client->reg_get(read.reg("a"));
        read.client->reg_get(read.reg("m"));
    }
    {
        Config write(1, fake.port(), writeReg("D10", "int16", 2) + "," + writeReg("Y20", "bool", 3) + "," +
                                         writeReg("D20", "string", 4),
                     PLC_MODE_WRITE);
        for (int i = 0; i < write.plc.wreg_count; ++i) write.client->wreg_init(&write.plc.wregs[i]);
        write.client->open();
        // -2 as a 16-bit word is 0xFFFE, sent as 0xFE, 0xFF and found again in D11 at the end.
        Value d10(DT_I16, {1, static_cast<uint16_t>(-2)});
        Value y20(DT_BOOL, {1, 0, 1}), y20off(DT_BOOL, {0, 0, 0});
        // The shorter text goes to the same register after the longer one. It must be filled up
        // with zeros to the register's four characters, or "CD" would stay behind in the device.
        Value abcd("ABCD"), ab("AB");
        write.client->wreg_put(&write.plc.wregs[0], &d10.val);
        write.client->wreg_put(&write.plc.wregs[1], &y20.val);
        write.client->wreg_put(&write.plc.wregs[1], &y20off.val);
        write.client->wreg_put(&write.plc.wregs[2], &abcd.val);
        write.client->wreg_put(&write.plc.wregs[2], &ab.val);
    }
    // Bytes 7 and 8 hold the length of what follows them: 12 for a read, plus the data for a
    // write, so two words give 16 (0x10) and three bits in two bytes give 14 (0x0E). Byte 12 tells
    // read (0x04) from write (0x14), and byte 13 is 1 for bits. The device number takes bytes 15
    // to 17, its code 18 and the point count 19 and 20; two int32 values count as 4 points.
    const std::vector<Bytes> expected = {
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x0C, 0, 4, 0, 0x01, 0x04, 0, 0, 0x64, 0, 0, 0xA8, 4, 0}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x0C, 0, 4, 0, 0x01, 0x04, 1, 0, 0x0A, 0, 0, 0x90, 3, 0}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x10, 0, 4, 0, 0x01, 0x14, 0, 0, 0x0A, 0, 0, 0xA8, 2, 0, 1, 0, 0xFE,
               0xFF}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x0E, 0, 4, 0, 0x01, 0x14, 1, 0, 0x20, 0, 0, 0x9D, 3, 0, 0x10, 0x10}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x0E, 0, 4, 0, 0x01, 0x14, 1, 0, 0x20, 0, 0, 0x9D, 3, 0, 0x00, 0x00}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x10, 0, 4, 0, 0x01, 0x14, 0, 0, 0x14, 0, 0, 0xA8, 2, 0, 'A', 'B', 'C',
               'D'}),
        bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 0x10, 0, 4, 0, 0x01, 0x14, 0, 0, 0x14, 0, 0, 0xA8, 2, 0, 'A', 'B', 0,
               0}),
    };
    EXPECT_EQ(fake.requests(), expected);
    EXPECT_EQ(fake.word(D, 10), 1);
    EXPECT_EQ(fake.word(D, 11), 0xFFFE);
}

// Each device kind and data type read back from what the fake holds.
TEST(M3eClient, ReadsEveryDeviceKindAndType) {
    McFakeServer fake(McFakeServer::Frame::E3);
    // Four words whose bytes tell word and byte order apart. The D100 cases below read them at
    // different widths.
    fake.setWord(D, 100, 0x1234);
    fake.setWord(D, 101, 0xABCD);
    fake.setWord(D, 102, 0x0001);
    fake.setWord(D, 103, 0x8000);
    fake.setWord(W, 0x1A, 0x4241);  // "AB"
    fake.setWord(W, 0x1B, 0x0043);  // "C"
    fake.setWord(D, 200, 0x3C00);   // bits 10..13 on
    // X numbers are hexadecimal, so X1F with three points covers 0x1F, 0x20 and 0x21, and the
    // unset 0x20 gives the 0 in the middle.
    fake.setBit(X, 0x1F, true);
    fake.setBit(X, 0x21, true);
    fake.setBit(M, 10, true);
    fake.setBit(M, 12, true);
    struct Case {
        std::string address, type;
        int count;
        Bytes data;
    };
    // Data is expected low word first and low byte first, as it lies in the device: int32 at D100
    // is 34 12 CD AB. An odd count of int8 or string characters ends inside a word, and only the
    // asked bytes are compared. D200.9 starts one bit below the run of set bits, hence 0, 1, 1.
    const std::vector<Case> cases = {
        {"D100", "int16", 2, bytes({0x34, 0x12, 0xCD, 0xAB})},
        {"D100", "uint16", 1, bytes({0x34, 0x12})},
        {"D100", "int32", 1, bytes({0x34, 0x12, 0xCD, 0xAB})},
        {"D100", "uint32", 2, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "float", 1, bytes({0x34, 0x12, 0xCD, 0xAB})},
        {"D100", "int64", 1, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "double", 1, bytes({0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x80})},
        {"D100", "int8", 3, bytes({0x34, 0x12, 0xCD})},
        {"D100", "uint8", 1, bytes({0x34})},
        {"W1A", "string", 3, bytes({'A', 'B', 'C'})},
        {"D200.A", "bool", 4, bytes({1, 1, 1, 1})},
        {"D200.9", "bool", 3, bytes({0, 1, 1})},
        {"X1F", "bool", 3, bytes({1, 0, 1})},
        {"M10", "bool", 3, bytes({1, 0, 1})},
    };
    int n = 0;
    std::string registers;
    for (const Case& c : cases) {
        // Several cases share an address, so each register gets its own name, r0, r1 and so on, by
        // which it is looked up later. The comma goes in front of each entry but the first.
        registers += (n ? "," : "") + readReg("r" + std::to_string(n), c.address, c.type, c.count);
        ++n;
    }
    Config config(1, fake.port(), registers, PLC_MODE_READ);
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    config.client->open();
    // All registers are read over one opened client, so a read that left bytes behind would upset
    // the one after it.
    for (size_t i = 0; i < cases.size(); ++i) {
        _reg_t* reg = config.reg("r" + std::to_string(i));
        config.client->reg_get(reg);
        EXPECT_EQ(reg->valid, 1) << cases[i].address << " " << cases[i].type;
        EXPECT_EQ(config.data("r" + std::to_string(i)), cases[i].data) << cases[i].address << " " << cases[i].type;
    }
}

// Writes of each type land in the fake's memory as the frame tables say.
TEST(M3eClient, WritesEveryTypeIntoTheDevice) {
    // The writes are checked through the fake's memory and not through frames, so this test covers
    // how values are laid out over words, while the golden test covers the bytes on the wire.
    McFakeServer fake(McFakeServer::Frame::E3);
    Config config(1, fake.port(),
                  writeReg("D0", "int32") + "," + writeReg("D10", "uint64") + "," + writeReg("D20", "float") + "," +
                      writeReg("M5", "bool", 2) + "," + writeReg("D30", "string", 3),
                  PLC_MODE_WRITE);
    for (int i = 0; i < config.plc.wreg_count; ++i) config.client->wreg_init(&config.plc.wregs[i]);
    config.client->open();
    // The float is given as its raw bit pattern; 0x3F800000 is 1.0.
    Value i32(DT_I32, {0x12345678}), u64(DT_UI64, {0x0102030405060708ULL}), flt(DT_FLT, {0x3F800000}),
        bits(DT_BOOL, {1, 1}), text("xyz");
    config.client->wreg_put(&config.plc.wregs[0], &i32.val);
    config.client->wreg_put(&config.plc.wregs[1], &u64.val);
    config.client->wreg_put(&config.plc.wregs[2], &flt.val);
    config.client->wreg_put(&config.plc.wregs[3], &bits.val);
    config.client->wreg_put(&config.plc.wregs[4], &text.val);
    // The low word goes to the lower address: 0x12345678 leaves 0x5678 in D0 and 0x1234 in D1. In
    // the same way the uint64 ends with its top word 0x0102 in D13, and the float has its upper
    // half in D21.
    EXPECT_EQ(fake.word(D, 0), 0x5678);
    EXPECT_EQ(fake.word(D, 1), 0x1234);
    EXPECT_EQ(fake.word(D, 10), 0x0708);
    EXPECT_EQ(fake.word(D, 13), 0x0102);
    EXPECT_EQ(fake.word(D, 21), 0x3F80);
    EXPECT_TRUE(fake.bit(M, 5));
    EXPECT_TRUE(fake.bit(M, 6));
    // M7 lies just past the two bits written and must stay off.
    EXPECT_FALSE(fake.bit(M, 7));
    // 'x' is 0x78 and 'y' is 0x79, with the first character in the low byte. The odd 'z' (0x7A)
    // has a zero above it in D31.
    EXPECT_EQ(fake.word(D, 30), 0x7978);
    EXPECT_EQ(fake.word(D, 31), 0x007A);
}

// Registers the client cannot serve are refused at set-up with their classification; a write
// value that does not fit its register is refused before a frame is built. None reaches the fake.
TEST(M3eClient, RefusedRegistersNeverReachTheWire) {
    // Up to the last block only set-up is called and each case gets a new Config, so one refusal
    // cannot affect the next. The last block opens a client, so there an oversized value could
    // reach the fake if it were not refused.
    McFakeServer fake(McFakeServer::Frame::E3);
    struct ReadCase {
        std::string address, type;
        int count;
        int32_t errorType;
        std::string message;
    };
    // The device number has three bytes in the frame, so D16777215 (2^24 - 1) is the highest. Two
    // words starting there run past it, although the start itself is valid. The size limit is in
    // bytes: 127 int64 values make 1016, over the 1013 allowed.
    const std::vector<ReadCase> reads = {
        {"S100", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Unsupport register. 'S100')"},
        {"X10", "int16", 1, PLC_REGISTER_ERROR_DATA_TYPE, "Bit register is 'BOOL' only. [X10]"},
        {"M10.1", "bool", 1, PLC_REGISTER_ERROR_DEVICE, "Bit address is word register only. [M10.1]"},
        {"D100", "bool", 1, PLC_REGISTER_ERROR_DATA_TYPE, "Unsupport 'BOOL' of word register. [D100]"},
        {"D100.A", "int16", 1, PLC_REGISTER_ERROR_DATA_TYPE, "D100.A is 'BOOL' only."},
        {"D-5", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D-5] (D takes decimal digits only)"},
        {"D16777216", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Device number out of range. [D16777216] (D0 to D16777215)"},
        {"D16777215", "int16", 2, PLC_REGISTER_ERROR_RANGE, "Register range past D16777215. [D16777215] (2 words)"},
        {"D0", "int64", 127, PLC_REGISTER_ERROR_SIZE, "Register size is limit over. [1013 < 1016]"},
    };
    for (const ReadCase& c : reads) {
        Config config(1, fake.port(), readReg("r", c.address, c.type, c.count), PLC_MODE_READ);
        std::string message;
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->reg_init(&config.plc.regs[0]); }, &message);
        EXPECT_EQ(info.error_type, c.errorType) << c.address;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_READ) << c.address;
        EXPECT_EQ(message, c.message) << c.address;
        // A refused register must be left without protocol data attached.
        EXPECT_EQ(config.plc.regs[0].proto, nullptr) << c.address;
    }
    struct WriteCase {
        std::string address, type;
        int count;
        int32_t errorType;
        std::string message;
    };
    // D16777316 is 2^24 + 100 and would turn into D100 if cut to three bytes. X10 as int8 is
    // refused for its type but as int16 for its device, so types that cannot be written are ruled
    // out before type and device are matched. The write limit is 1003 bytes: 501 words (1002
    // bytes) stay under it, 502 words (1004 bytes) do not.
    const std::vector<WriteCase> writes = {
        {"DD100", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [DD100] (D takes decimal digits only)"},
        {"D16777316", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Device number out of range. [D16777316] (D0 to D16777215)"},
        {"D+5", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D+5] (D takes decimal digits only)"},
        {"D 5", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D 5] (D takes decimal digits only)"},
        {"D", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D] (D takes decimal digits only)"},
        {"Q1", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Unsupport register 'Q1'."},
        {"D10.1", "bool", 1, PLC_REGISTER_ERROR_DEVICE,
         "Write bit value to word register(bit address) is not supported."},
        {"X10", "int8", 1, PLC_REGISTER_ERROR_DATA_TYPE, "int8 does not support writing."},
        {"D10", "uint8", 1, PLC_REGISTER_ERROR_DATA_TYPE, "uint8 does not support writing."},
        {"X10", "int16", 1, PLC_REGISTER_ERROR_DEVICE, "Write not bit value to bit register is not supported."},
        {"D10", "bool", 1, PLC_REGISTER_ERROR_DATA_TYPE, "Unsupport 'BOOL' of word register. [D10]"},
        {"D0", "int16", 70000, PLC_REGISTER_ERROR_SIZE, "Register size is limit over. [1003 < 140000]"},
        {"D0", "int16", 502, PLC_REGISTER_ERROR_SIZE, "Register size is limit over. [1003 < 1004]"},
    };
    for (const WriteCase& c : writes) {
        Config config(1, fake.port(), writeReg(c.address, c.type, c.count), PLC_MODE_WRITE);
        std::string message;
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->wreg_init(&config.plc.wregs[0]); }, &message);
        EXPECT_EQ(info.error_type, c.errorType) << c.address;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE) << c.address;
        EXPECT_EQ(message, c.message) << c.address;
        EXPECT_EQ(config.plc.wregs[0].proto, nullptr) << c.address;
    }
    // A value with more elements than the register holds.
    Config config(1, fake.port(), writeReg("D0", "int16", 2) + "," + writeReg("M0", "bool", 2), PLC_MODE_WRITE);
    config.client->wreg_init(&config.plc.wregs[0]);
    config.client->wreg_init(&config.plc.wregs[1]);
    config.client->open();
    // Each value is just too long for its register: three int16 values for two words, and three
    // bits for two.
    Value three(DT_I16, {1, 2, 3}), bits(DT_BOOL, {1, 1, 1});
    // Five characters against the four bytes of the two-word register D0.
    Value longText("abcde");
    for (wval_t* v : {&three.val, &longText.val})
        EXPECT_EQ(registerError([&] { config.client->wreg_put(&config.plc.wregs[0], v); }).error_type,
                  PLC_REGISTER_ERROR_SIZE);
    EXPECT_EQ(registerError([&] { config.client->wreg_put(&config.plc.wregs[1], &bits.val); }).error_type,
              PLC_REGISTER_ERROR_SIZE);
    EXPECT_TRUE(fake.requests().empty());
}

// Replies checked field by field: the error, its code, whether the register got a value, and
// whether the connection was dropped (the next read then needs a new connection).
TEST(M3eClient, MalformedRepliesAreRegisterErrors) {
    // reply builds the first answer from the request and the fake's proper answer. dropped tells
    // whether the client must give up the connection afterwards: it is true for a wrong subheader
    // or an unusable length, and false where the frame could still be read to its end.
    struct Case {
        const char* label;
        std::function<Reply(const Bytes& request, const Bytes& proper)> reply;
        std::string message;
        std::string code;
        bool dropped;
    };
    // One piece, with the connection left open by the fake. The case lambdas refer to it by
    // reference, so it has to outlive cases.
    const auto with = [](Bytes b) { return Reply{{std::move(b)}, false}; };
    const std::vector<Case> cases = {
        {"end code", [](const Bytes& rq, const Bytes&) { return Reply{{McFakeServer::error3e(rq, 0xC051)}, false}; },
         "Read register response error. [49233] (rname=a raddr=D100)", "49233", false},
        {"subheader",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             // Only the first byte changes; length and data stay valid, so the subheader alone
             // must cause the refusal and the drop.
             b[0] = 0xD4;
             return with(b);
         },
         "Failed to recive 3E frame type error.(not 3E binary response)", "PLC-COMP002", true},
        {"route of another station",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             // Byte 3 shows up as pc:1 in the message; the rest of the route is left as it was.
             b[3] = 0x01;
             return with(b);
         },
         "Failed to recive 3E frame route error.(net:0 pc:1 io:1023 st:0)", "PLC-COMP002", false},
        {"fewer data bytes than asked",
         [&](const Bytes&, const Bytes& p) {
             Bytes b(p.begin(), p.end() - 1);
             // The length is lowered along with the data, so the frame stays complete and the
             // client sees 3 bytes where two int16 values need 4. With the old length it would
             // wait for a byte that never comes.
             b[7] = static_cast<uint8_t>(b[7] - 1);
             return with(b);
         },
         "Invalid receive data size. (rsz:3 dasz:4)", "PLC-COMP001", false},
        {"more data bytes than asked",
         [&](const Bytes&, const Bytes& p) {
             Bytes b = p;
             b.push_back(0x77);
             // Here the length counts the extra byte, so the client has to take it off the stream;
             // otherwise 0x77 would be read as the start of the next reply.
             b[7] = static_cast<uint8_t>(b[7] + 1);
             return with(b);
         },
         "Invalid receive data size. (rsz:5 dasz:4)", "PLC-COMP001", false},
        {"length beyond the buffer",
         [&](const Bytes&, const Bytes& p) {
             // Nothing follows the nine header bytes, so the client must refuse the length as soon
             // as it has them and not wait for data.
             Bytes b(p.begin(), p.begin() + 9);
             b[7] = 0x00;
             b[8] = 0x04;  // 1024
             return with(b);
         },
         "Invalid response data length. (dlen:1024)", "PLC-COMP001", true},
        {"length without an end code",
         [&](const Bytes&, const Bytes& p) {
             Bytes b(p.begin(), p.begin() + 9);
             // An end code takes two bytes, so a length of 1 cannot hold one.
             b[7] = 1;
             b[8] = 0;
             return with(b);
         },
         "Invalid response data length. (dlen:1)", "PLC-COMP001", true},
    };
    for (const Case& c : cases) {
        McFakeServer fake(McFakeServer::Frame::E3);
        fake.setWord(D, 100, 0x1111);
        fake.setWord(D, 101, 0x2222);
        // Only the first request gets the bad reply. The second read then shows that the client
        // recovered, whether on the old connection or on a new one.
        fake.answer([&](size_t n, const Bytes& rq, const Bytes& proper) {
            return n == 0 ? c.reply(rq, proper) : Reply{{proper}, false};
        });
        Config config(1, fake.port(), readReg("a", "D100", "int16", 2), PLC_MODE_READ);
        _reg_t* reg = config.reg("a");
        config.client->reg_init(reg);
        // A known pattern in place of the data, so that a failed read which wrote even part of its
        // reply into the register is noticed.
        memset(reg->data, 0x5A, 4);
        EXPECT_TRUE(config.client->open());
        std::string message;
        const PlcRegisterErrorInfo info = registerError([&] { config.client->reg_get(reg); }, &message);
        EXPECT_EQ(info.error_type, PLC_REGISTER_ERROR_PROTOCOL) << c.label;
        EXPECT_EQ(message, c.message) << c.label;
        EXPECT_EQ(info.error_code, c.code) << c.label;
        EXPECT_EQ(reg->valid, 0) << c.label;
        EXPECT_EQ(config.data("a"), bytes({0x5A, 0x5A, 0x5A, 0x5A})) << c.label;
        // A dropped connection is made anew by the next open; a kept one is still in step.
        EXPECT_EQ(config.client->open(), c.dropped) << c.label;
        config.client->reg_get(reg);
        EXPECT_EQ(config.data("a"), bytes({0x11, 0x11, 0x22, 0x22})) << c.label;
        EXPECT_EQ(fake.connections(), c.dropped ? 2u : 1u) << c.label;
    }
}

// A reply trickled in pieces with pauses is gathered whole; a peer that hangs up mid-reply is a
// lost connection, not a value.
TEST(M3eClient, SplitRepliesAreGatheredAndAHangUpIsANetworkError) {
    McFakeServer fake(McFakeServer::Frame::E3);
    fake.setWord(D, 0, 0x0102);
    fake.setWord(D, 1, 0x0304);
    // The first reply comes byte by byte, the second is cut after 5 bytes, inside the nine-byte
    // header. The third stops after 12 of its 15 bytes (header, end code and one of four data
    // bytes), and then the fake hangs up.
    fake.answer([](size_t n, const Bytes&, const Bytes& p) {
        if (n == 0) {
            Reply r;
            for (uint8_t b : p) r.pieces.push_back({b});
            return r;
        }
        if (n == 1) return Reply{{Bytes(p.begin(), p.begin() + 5), Bytes(p.begin() + 5, p.end())}, false};
        return Reply{{Bytes(p.begin(), p.begin() + 12)}, true};
    });
    Config config(1, fake.port(), readReg("a", "D0", "int16", 2), PLC_MODE_READ);
    _reg_t* reg = config.reg("a");
    config.client->reg_init(reg);
    config.client->open();
    // Both split replies must give the same whole value over one connection.
    for (int i = 0; i < 2; ++i) {
        config.client->reg_get(reg);
        EXPECT_EQ(config.data("a"), bytes({0x02, 0x01, 0x04, 0x03}));
    }
    try {
        config.client->reg_get(reg);
        ADD_FAILURE() << "a value from a cut reply";
    } catch (const PlcNetworkException& n) {
        EXPECT_EQ(n.get_error_cause(), PLC_ERROR_CAUSE_CONN_REFUSED);
        // The 0 is what recv returns once the peer has closed, so the client must treat it as a
        // lost connection and not as an empty piece.
        EXPECT_STREQ(n.what(), "Receive error. [ret:0]");
    } catch (...) {
        ADD_FAILURE() << "not a network exception";
    }
    // The two good reads came first, so the failed one has to take the register's validity away
    // again.
    EXPECT_EQ(reg->valid, 0);
}

// A write answered with an end code or a success carrying data is not reported as done.
TEST(M3eClient, WriteRepliesAreChecked) {
    McFakeServer fake(McFakeServer::Frame::E3);
    // The first write gets an end code, the second a success with one byte too many, and the third
    // a proper reply.
    fake.answer([](size_t n, const Bytes& rq, const Bytes& p) {
        if (n == 0) return Reply{{McFakeServer::error3e(rq, 0xC056)}, false};
        if (n == 1) {
            Bytes b = p;
            b.push_back(0);
            // A write reply carries just the two-byte end code; the added byte makes the length 3.
            b[7] = 3;
            return Reply{{b}, false};
        }
        return Reply{{p}, false};
    });
    Config config(1, fake.port(), writeReg("D0", "int16"), PLC_MODE_WRITE);
    config.client->wreg_init(&config.plc.wregs[0]);
    config.client->open();
    Value v(DT_I16, {7});
    std::string message;
    PlcRegisterErrorInfo info = registerError([&] { config.client->wreg_put(&config.plc.wregs[0], &v.val); }, &message);
    // 0xC056 is 49238 in decimal. The write entry was made without a name, and its address D0
    // stands in both places of the message.
    EXPECT_EQ(message, "Read register response error. [49238] (rname=D0 raddr=D0)");
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE);
    EXPECT_EQ(info.error_code, "49238");
    info = registerError([&] { config.client->wreg_put(&config.plc.wregs[0], &v.val); });
    EXPECT_EQ(info.error_code, "PLC-COMP001");
    // Not guarded, so an exception fails the test: after two refused replies the client must still
    // be in step and able to write.
    config.client->wreg_put(&config.plc.wregs[0], &v.val);
}

// The clients are made but never opened, so nothing has to listen on port 1.
TEST(M3eClient, CreateClientMakesTheMcClientsByMachineId) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(R"({"machine_id":1,"host":"127.0.0.1","port":1})", &plc, PLC_MODE_READ), 0);
    auto client = PlcClient::create_client(&plc);
    EXPECT_NE(dynamic_cast<M3eClient*>(client.get()), nullptr);
    EXPECT_TRUE(client->is_enable_grp_func());
    // The same plc is used again with another machine id, so the choice is seen to depend on that
    // id alone.
    plc.machine_id = 2;
    auto one = PlcClient::create_client(&plc);
    EXPECT_NE(one.get(), nullptr);
    // Agrees with the 1E client's test, where the group functions are refused.
    EXPECT_FALSE(one->is_enable_grp_func());
    EXPECT_EQ(dynamic_cast<M3eClient*>(one.get()), nullptr);
    // Both clients were made from a pointer to plc, so they go before cfg_term releases it.
    client.reset();
    one.reset();
    cfg_term(&plc);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
