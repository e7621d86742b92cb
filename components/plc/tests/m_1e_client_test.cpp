// M1eClient against the fake MC server in 1E mode: the request bytes of the documented
// examples, reads and writes of each device kind, completion codes, limits, and replies that are
// split, short or out of step.
#include <gtest/gtest.h>

#include "m_1e_client.h"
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

// Device codes that select the fake's memory. On the wire they go low byte first: 0x4420 shows up
// as 0x20, 0x44 at offsets 8 and 9 of the requests below.
constexpr unsigned D = 0x4420, X = 0x5820, Y = 0x5920, M = 0x4D20, W = 0x5720;

// Reads and writes run through two clients in separate scopes against one fake, which collects the
// requests of both in order. The final comparison covers the whole list, so an extra or reordered
// request fails it too.
TEST(M1eClient, GoldenRequestBytesAndValues) {
    McFakeServer fake(McFakeServer::Frame::E1);
    fake.setWord(D, 100, 0x0102);
    fake.setWord(D, 101, 0x0304);
    fake.setBit(X, 0x10, true);
    fake.setBit(X, 0x12, true);
    {
        Config read(2, fake.port(), readReg("d", "D100", "int16", 2) + "," + readReg("x", "X10", "bool", 3),
                    PLC_MODE_READ);
        for (int i = 0; i < read.plc.reg_count; ++i) read.client->reg_init(&read.plc.regs[i]);
        read.client->open();
        read.client->reg_get(read.reg("d"));
        read.client->reg_get(read.reg("x"));
        EXPECT_EQ(read.data("d"), bytes({0x02, 0x01, 0x04, 0x03}));
        // X numbers are hexadecimal: X10 with three points covers bits 0x10, 0x11 and 0x12, of
        // which the middle one was never set.
        EXPECT_EQ(read.data("x"), bytes({1, 0, 1}));
    }
    {
        Config write(2, fake.port(), writeReg("D10", "int16") + "," + writeReg("Y0", "bool", 2), PLC_MODE_WRITE);
        for (int i = 0; i < write.plc.wreg_count; ++i) write.client->wreg_init(&write.plc.wregs[i]);
        write.client->open();
        Value five(DT_I16, {5}), on(DT_BOOL, {1, 1});
        write.client->wreg_put(&write.plc.wregs[0], &five.val);
        write.client->wreg_put(&write.plc.wregs[1], &on.val);
    }
    // Byte 0 is the command: 1 reads words, 0 reads bits, 3 writes words and 2 writes bits. Bytes
    // 4 to 7 hold the device number low byte first (D100 is 0x64), 8 and 9 the device code, 10 the
    // number of points, and write data starts at 12. The two Y bits share one byte, a nibble each,
    // hence 0x11.
    const std::vector<Bytes> expected = {
        bytes({0x01, 0xFF, 0, 0, 0x64, 0, 0, 0, 0x20, 0x44, 2, 0}),
        bytes({0x00, 0xFF, 0, 0, 0x10, 0, 0, 0, 0x20, 0x58, 3, 0}),
        bytes({0x03, 0xFF, 0, 0, 0x0A, 0, 0, 0, 0x20, 0x44, 1, 0, 5, 0}),
        bytes({0x02, 0xFF, 0, 0, 0x00, 0, 0, 0, 0x20, 0x59, 2, 0, 0x11}),
    };
    EXPECT_EQ(fake.requests(), expected);
    EXPECT_EQ(fake.word(D, 10), 5);
    EXPECT_TRUE(fake.bit(Y, 0));
    EXPECT_TRUE(fake.bit(Y, 1));
}

// Only M100 is set in the fake, so L100 and S100 can read 1 only if the client maps both to the M
// device. The lower-case m100 must work as well.
TEST(M1eClient, ReadsEachKindAndLAndSAreM) {
    McFakeServer fake(McFakeServer::Frame::E1);
    fake.setWord(W, 0x1A, 0x4241);
    // Bit 4 is the only one on (0x0010 is 1 << 4), which is the bit D7.4 addresses.
    fake.setWord(D, 7, 0x0010);
    fake.setBit(M, 100, true);
    Config config(2, fake.port(),
                  readReg("w", "W1A", "string", 2) + "," + readReg("l", "L100", "bool") + "," +
                      readReg("m", "m100", "bool") + "," + readReg("s", "S100", "bool") + "," +
                      readReg("b", "D7.4", "bool"),
                  PLC_MODE_READ);
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    config.client->open();
    for (const char* name : {"w", "l", "m", "s", "b"}) config.client->reg_get(config.reg(name));
    // Two string characters fit one word. W1A is word 0x1A, and its value 0x4241 gives 0x41 'A'
    // first, because the low byte comes first.
    EXPECT_EQ(config.data("w"), bytes({'A', 'B'}));
    for (const char* name : {"l", "m", "s", "b"}) EXPECT_EQ(config.data(name), bytes({1})) << name;
    const std::vector<Bytes> requests = fake.requests();
    // Requests are indexed in the order of the reg_get calls: 0 is w, then l, m and s. Equal bytes
    // prove that the three names are one device on the wire, not just that they return equal
    // values.
    EXPECT_EQ(requests[1], requests[2]);
    EXPECT_EQ(requests[1], requests[3]);
}

// A word register of 256 words is requested with the point byte 0 and gathers 512 bytes.
TEST(M1eClient, TwoHundredFiftySixWords) {
    McFakeServer fake(McFakeServer::Frame::E1);
    // The last word of the block. int8 elements lie two to a word, so 511 of them need (511 + 1) /
    // 2 = 256 words, and element 510 is the low byte of word 255.
    fake.setWord(D, 255, 0xA5A5);
    // Enabled registers stop at 255 elements; a disabled one is set up all the same.
    Config config(2, fake.port(), R"({"name":"big","address":"D0","data_type":"int8","count":511})", PLC_MODE_READ);
    _reg_t* reg = &config.plc.regs[0];
    config.client->reg_init(reg);
    config.client->open();
    config.client->reg_get(reg);
    // The point count has one byte at offset 10, and 256 does not fit: its low byte is 0.
    EXPECT_EQ(fake.requests()[0][10], 0);
    EXPECT_EQ(config.data("big")[510], 0xA5);
    EXPECT_EQ(reg->valid, 1);
}

// Only reg_init and wreg_init are called, so each refusal has to come from set-up, before any open
// or transfer. Every case checks the error type as well as the full message text.
TEST(M1eClient, RefusedRegistersNeverReachTheWire) {
    McFakeServer fake(McFakeServer::Frame::E1);
    struct ReadCase {
        std::string entry;
        int32_t errorType;
        std::string message;
    };
    // Reads of 256 bool or int16 elements are refused against a limit of 255, while the write
    // cases further down report 256 as their limit.
    const std::vector<ReadCase> reads = {
        {R"({"name":"r","address":"M0","data_type":"bool","count":256})", PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [255 < 256]"},
        {R"({"name":"r","address":"D0","data_type":"int16","count":256})", PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [255 < 256]"},
        {readReg("r", "Q0", "int16"), PLC_REGISTER_ERROR_RANGE, "Unsupport register. 'Q0')"},
        {readReg("r", "D-1", "int16"), PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D-1] (D takes decimal digits only)"},
        {readReg("r", "D0", "bool"), PLC_REGISTER_ERROR_DATA_TYPE, "Unsupport 'BOOL' of word register. [D0]"},
        {readReg("r", "X0", "int16"), PLC_REGISTER_ERROR_DATA_TYPE, "Bit register is 'BOOL' only. [X0]"},
    };
    for (const ReadCase& c : reads) {
        Config config(2, fake.port(), c.entry, PLC_MODE_READ);
        std::string message;
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->reg_init(&config.plc.regs[0]); }, &message);
        EXPECT_EQ(info.error_type, c.errorType) << c.entry;
        EXPECT_EQ(message, c.message) << c.entry;
    }
    struct WriteCase {
        std::string address, type;
        int count;
        int32_t errorType;
        std::string message;
    };
    // The size is counted in device points, not elements: 129 int32 values take 258 words. DD100
    // matches the prefix D, which leaves "D100", and that is not a number. D4294967296 is 2^32,
    // which would wrap to D0 in 32 bits, so it must be refused and not truncated.
    const std::vector<WriteCase> writes = {
        {"M0", "bool", 257, PLC_REGISTER_ERROR_SIZE, "Register count is limit over. [256 < 257]"},
        {"D0", "int32", 129, PLC_REGISTER_ERROR_SIZE, "Register count is limit over. [256 < 258]"},
        {"D10", "bool", 2, PLC_REGISTER_ERROR_DATA_TYPE, "Unsupport 'BOOL' of word register. [D10]"},
        {"DD100", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [DD100] (D takes decimal digits only)"},
        {"D1x", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Invalid device number. [D1x] (D takes decimal digits only)"},
        {"D4294967296", "int16", 1, PLC_REGISTER_ERROR_RANGE, "Device number out of range. [D4294967296] (D0 to D2147483647)"},
    };
    for (const WriteCase& c : writes) {
        Config config(2, fake.port(), writeReg(c.address, c.type, c.count), PLC_MODE_WRITE);
        std::string message;
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->wreg_init(&config.plc.wregs[0]); }, &message);
        EXPECT_EQ(info.error_type, c.errorType) << c.address;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE) << c.address;
        EXPECT_EQ(message, c.message) << c.address;
    }
    EXPECT_TRUE(fake.requests().empty());
}

// Completion codes and subheaders: a register error with byte 1 as its code, and the connection
// dropped (the bytes after an abnormal code are not known); the next read reconnects.
TEST(M1eClient, BadHeadsDropTheConnection) {
    // head is sent in place of the first reply. Its first byte is the command with the top bit
    // set, so a word read (1) expects 0x81, and 0x80 answers a bit read. The message shows bytes 0
    // and 1 in decimal: 0x81 is 129 and 0x5B is 91.
    struct Case {
        const char* label;
        Bytes head;
        std::string message, code;
    };
    const std::vector<Case> cases = {
        {"abnormal completion", bytes({0x81, 0x5B, 0x10}), "Register response error. [rescd:129 code:91]", "91"},
        {"another command's reply", bytes({0x80, 0x00, 0, 0, 0, 0}), "Register response error. [rescd:128 code:0]",
         "0"},
    };
    for (const Case& c : cases) {
        McFakeServer fake(McFakeServer::Frame::E1);
        fake.setWord(D, 100, 9);
        // n counts the requests from 0 and p is the reply the fake would have sent. The second
        // field stays false, so the fake keeps the connection open and any drop is the client's
        // own doing.
        fake.answer([&](size_t n, const Bytes&, const Bytes& p) { return Reply{{n == 0 ? c.head : p}, false}; });
        Config config(2, fake.port(), readReg("d", "D100", "int16", 2), PLC_MODE_READ);
        _reg_t* reg = config.reg("d");
        config.client->reg_init(reg);
        config.client->open();
        std::string message;
        const PlcRegisterErrorInfo info = registerError([&] { config.client->reg_get(reg); }, &message);
        EXPECT_EQ(message, c.message) << c.label;
        EXPECT_EQ(info.error_code, c.code) << c.label;
        EXPECT_EQ(reg->valid, 0) << c.label;
        // open returns true when it had to make a new connection, which shows that the client gave
        // up the old one after the bad head.
        EXPECT_TRUE(config.client->open()) << c.label;
        config.client->reg_get(reg);
        // D100 holds 9 and D101 was never set, so the second element reads as zero.
        EXPECT_EQ(config.data("d"), bytes({9, 0, 0, 0})) << c.label;
    }
}

// The write reply must answer the command actually sent: 0x83 for a word write of a value whose
// source type was bool.
TEST(M1eClient, WriteCheckFollowsTheCommandSent) {
    McFakeServer fake(McFakeServer::Frame::E1);
    // The first write gets its proper reply and must pass unguarded; that fails if the client
    // expects the reply to a bit write because the value is bool. The second gets 0x83 (131) with
    // code 0x51 (81), which must be taken as an error of this word write.
    fake.answer([](size_t n, const Bytes&, const Bytes& p) {
        return Reply{{n == 1 ? bytes({0x83, 0x51}) : p}, false};
    });
    Config config(2, fake.port(), writeReg("D0", "int16"), PLC_MODE_WRITE);
    config.client->wreg_init(&config.plc.wregs[0]);
    config.client->open();
    Value fromBool(DT_BOOL, {1});
    config.client->wreg_put(&config.plc.wregs[0], &fromBool.val);
    std::string message;
    const PlcRegisterErrorInfo info =
        registerError([&] { config.client->wreg_put(&config.plc.wregs[0], &fromBool.val); }, &message);
    EXPECT_EQ(message, "Register response error. [rescd:131 code:81]");
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE);
    // The bool value 1 has been stored as the whole word 1.
    EXPECT_EQ(fake.word(D, 0), 1);
}

TEST(M1eClient, SplitRepliesAreGathered) {
    McFakeServer fake(McFakeServer::Frame::E1);
    fake.setWord(D, 0, 0x0201);
    fake.answer([](size_t, const Bytes&, const Bytes& p) {
        Reply r;
        // One byte per piece, so the client has to keep receiving until head and data are
        // complete. The two data bytes differ, which also shows a swapped order.
        for (uint8_t b : p) r.pieces.push_back({b});
        return r;
    });
    Config config(2, fake.port(), readReg("d", "D0", "int16"), PLC_MODE_READ);
    config.client->reg_init(config.reg("d"));
    config.client->open();
    config.client->reg_get(config.reg("d"));
    EXPECT_EQ(config.data("d"), bytes({1, 2}));
}

TEST(M1eClient, GroupSlotsAreUnsupported) {
    McFakeServer fake(McFakeServer::Frame::E1);
    Config config(2, fake.port(), readReg("d", "D0", "int16"), PLC_MODE_READ);
    // The three functions share one signature, so a single loop covers them. Neither reg_init nor
    // open is called first: the refusal must not depend on a connection. An exception of another
    // type is not caught here and fails the test.
    for (auto call : {&PlcClient::grp_init, &PlcClient::grp_get, &PlcClient::grp_free}) {
        try {
            (config.client.get()->*call)(config.plc.groups);
            ADD_FAILURE() << "accepted";
        } catch (const PlcException& e) {
            EXPECT_STREQ(e.what(), "Unsupported operation");
        }
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
