// ComputerLinkClient writes against the fake computer-link PLC: the write frames of the
// documented examples and of each command, values landing in the fake's memory, the write
// set-up refusals (none reaches the wire), reply errors, and a reply cut short that must never
// pass for a good one.
#include <gtest/gtest.h>

#include "jtekt_test_util.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {
namespace {

using clfake::Bytes;
using clfake::ClFakeServer;
using clfake::Reply;
using testing::bytes;
using testing::ClConfig;
using testing::registerError;
using testing::Value;
using testing::writeEntry;

// Sends values through wreg_put and checks both the frame the fake received and, for good writes,
// the bytes that landed in its memory. initWrites checks each register's area, type, count and
// address range and leaves proto null on refusal; wreg_put then checks the value against the
// register, builds the frame and reads the reply. Range checks happen at set-up, which is why a
// value larger than its register has to be refused later on. The connection is opened separately,
// and must be opened again after a reply that made the client drop it.
constexpr int PLAIN = clfake::PLAIN, PC10 = clfake::PC10;

// Each write command: its frame byte for byte and where the value lands in the fake.
TEST(ClWrite, GoldenFramesAndTheValuesTheyWrite) {
    // One register, the value to write, the frame expected on the wire and the memory expected
    // after it.
    struct Case {
        clfake::Model sub;
        std::string registerEntry;
        Value value;
        Bytes frame;
        // PLAIN, PC10 or a program number, as in the read tests, but here memory is addressed in
        // bytes: D0000 is word 0x1000 and so byte 0x2000.
        int space;
        uint32_t byte;  // where the fake holds the value afterwards
        Bytes stored;
    };
    // Plain bits (command 27) carry a bit address and a value each: X0010 is word 0x0101, bit 0,
    // so 0x1010. Bits with a program (99) carry a byte address, with the bit number in the upper
    // half of the first byte and the program in the lower: EX0003 gives 30 and byte 0x0B00. Its
    // sixth bit is already bit 0 of 0x0B01, hence F8 01 in memory and a length of 1 + 3 + 6 * 4 =
    // 28. The string "abc" is filled up with a zero to whole words.
    const std::vector<Case> cases = {
        {clfake::PLUS, writeEntry("D0000", "int16", 2), Value(DT_I16, {0x1234, 0x0001}),
         bytes({0, 0, 7, 0, 0x1D, 0x00, 0x10, 0x34, 0x12, 0x01, 0x00}), PLAIN, 0x2000, bytes({0x34, 0x12, 0x01, 0x00})},
        {clfake::PLUS, writeEntry("D0010", "string", 3), Value("abc"),
         bytes({0, 0, 7, 0, 0x1D, 0x10, 0x10, 0x61, 0x62, 0x63, 0x00}), PLAIN, 0x2020, bytes({0x61, 0x62, 0x63, 0x00})},
        {clfake::NANO, writeEntry("R0000", "double", 1), Value(DT_DBL, {0x0102030405060708ULL}),
         bytes({0, 0, 11, 0, 0x1D, 0x00, 0x08, 8, 7, 6, 5, 4, 3, 2, 1}), PLAIN, 0x1000, bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {clfake::NANO, writeEntry("D0000", "uint32", 1), Value(DT_UI32, {0xA1B2C3D4}),
         bytes({0, 0, 7, 0, 0x1D, 0x00, 0x10, 0xD4, 0xC3, 0xB2, 0xA1}), PLAIN, 0x2000, bytes({0xD4, 0xC3, 0xB2, 0xA1})},
        {clfake::PC3J, writeEntry("D0000", "int64", 1), Value(DT_I64, {0x8000000000000001ULL}),
         bytes({0, 0, 11, 0, 0x1D, 0x00, 0x10, 1, 0, 0, 0, 0, 0, 0, 0x80}), PLAIN, 0x2000,
         bytes({1, 0, 0, 0, 0, 0, 0, 0x80})},
        {clfake::PLUS, writeEntry("B0000", "uint64", 1), Value(DT_UI64, {0x1122334455667788ULL}),
         bytes({0, 0, 11, 0, 0x1D, 0x00, 0x60, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), PLAIN, 0xC000,
         bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11})},
        {clfake::NANO, writeEntry("X0010", "bool", 2), Value(DT_BOOL, {1, 1}),
         bytes({0, 0, 7, 0, 0x27, 0x10, 0x10, 0x01, 0x11, 0x10, 0x01}), PLAIN, 0x0202, bytes({0x03})},
        {clfake::PC3J, writeEntry("EM0010", "bool", 1), Value(DT_BOOL, {1}),
         bytes({0, 0, 8, 0, 0x99, 1, 0, 0, 0x00, 0x02, 0x0C, 1}), 0, 0x0C02, bytes({0x01})},
        {clfake::PLUS, writeEntry("M0000", "bool", 2), Value(DT_BOOL, {1, 0}),
         bytes({0, 0, 7, 0, 0x27, 0x00, 0x18, 0x01, 0x01, 0x18, 0x00}), PLAIN, 0x0300, bytes({0x01})},
        {clfake::PLUS, writeEntry("EX0003", "bool", 6), Value(DT_BOOL, {1, 1, 1, 1, 1, 1}),
         bytes({0, 0, 28, 0, 0x99, 6, 0, 0, 0x30, 0x00, 0x0B, 1, 0x40, 0x00, 0x0B, 1, 0x50, 0x00, 0x0B, 1, 0x60, 0x00,
                0x0B, 1, 0x70, 0x00, 0x0B, 1, 0x00, 0x01, 0x0B, 1}),
         0, 0x0B00, bytes({0xF8, 0x01})},
        {clfake::PLUS, writeEntry("X0000", "bool", 1, R"(,"program":2)"), Value(DT_BOOL, {1}),
         bytes({0, 0, 8, 0, 0x99, 1, 0, 0, 0x02, 0x00, 0x02, 1}), 2, 0x0200, bytes({0x01})},
        {clfake::PLUS, writeEntry("ES0000", "int32", 1), Value(DT_I32, {0x12345678}),
         bytes({0, 0, 8, 0, 0x95, 0x00, 0x00, 0x08, 0x78, 0x56, 0x34, 0x12}), 0, 0x1000, bytes({0x78, 0x56, 0x34, 0x12})},
        {clfake::PC3J, writeEntry("U0010", "float", 1), Value(DT_FLT, {0x3F800000}),
         bytes({0, 0, 8, 0, 0x95, 0x08, 0x10, 0x00, 0x00, 0x00, 0x80, 0x3F}), 8, 0x0020, bytes({0, 0, 0x80, 0x3F})},
        {clfake::PC10G, writeEntry("U08000", "int16", 1), Value(DT_I16, {0x0102}),
         bytes({0, 0, 7, 0, 0xC3, 0x00, 0x00, 0x04, 0x00, 0x02, 0x01}), PC10, 0x040000, bytes({0x02, 0x01})},
        {clfake::PC10G, writeEntry("FR0010", "uint16", 1), Value(DT_UI16, {0xA0B0}),
         bytes({0, 0, 7, 0, 0xC3, 0x20, 0x00, 0x40, 0x00, 0xB0, 0xA0}), PC10, 0x400020, bytes({0xB0, 0xA0})},
        {clfake::PC10G, writeEntry("S1000", "uint16", 1), Value(DT_UI16, {0x0001}),
         bytes({0, 0, 5, 0, 0x1D, 0x00, 0x64, 0x01, 0x00}), PLAIN, 0xC800, bytes({0x01, 0x00})},
    };
    for (const Case& c : cases) {
        ClFakeServer fake(c.sub);
        ClConfig config(fake, c.sub, c.registerEntry, PLC_MODE_WRITE);
        std::string message;
        // Set-up runs inside registerError so that an unexpected refusal is reported with its
        // text. An error_type of -1 means that nothing was thrown.
        const PlcRegisterErrorInfo info = registerError([&] { config.initWrites(); }, &message);
        ASSERT_EQ(info.error_type, -1) << c.registerEntry << " " << message;
        config.client->open();
        // The case's value was copied into the table: its element pointers are made its own.
        Value value = c.value;
        // A copied pointer would still lead to the slots of the Value it was copied from, and the
        // elements of the initializer list are gone once the table is built. The pointers
        // therefore have to be set before wreg_put reads through them; a value without slots gets
        // null.
        value.val.values = value.slots.empty() ? nullptr : value.slots.data();
        if (value.val.str != nullptr) value.val.str = value.text.data();
        config.client->wreg_put(&config.plc.wregs[0], &value.val);
        // One write makes one frame, also for the six bits of EX0003.
        ASSERT_EQ(fake.requests().size(), 1u) << c.registerEntry;
        EXPECT_EQ(fake.requests()[0], c.frame) << c.registerEntry;
        // Byte by byte, so a failure names the offset. This catches a frame that looks right but
        // addresses another place than the read tests use.
        for (size_t i = 0; i < c.stored.size(); ++i)
            EXPECT_EQ(fake.byte(c.space, c.byte + static_cast<uint32_t>(i)), c.stored[i]) << c.registerEntry << " " << i;
    }
}

// Each refusal must come from set-up with its own text and classification, and a later write to
// the same register must be refused as well.
TEST(ClWrite, SetUpRefusalsNeverReachTheWire) {
    struct Case {
        clfake::Model sub;
        std::string registerEntry;
        int32_t type;
        std::string message;
        std::string code;
    };
    // The count limit depends on the command: 128 bits for a plain bit area, 176 with a program,
    // 512 words, and 511 for a PC10 area. Word errors give the first word in decimal: D0FFF is
    // 0x1000 + 0xFFF = 8191. Bit errors give the register and the offset of the bit outside
    // instead. Program 16 is refused because a bit point has half a byte for it, 0 to 15. X001.A
    // is a bit address and so a type error, while X001.AB is no valid number at all.
    const std::vector<Case> cases = {
        {clfake::PLUS, writeEntry("M0000", "bool", 200), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [M0000 128 < 200 ]", "PLC-COMP003"},
        {clfake::PLUS, writeEntry("EX0000", "bool", 177), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [EX0000 176 < 177 ]", "PLC-COMP003"},
        {clfake::PLUS, writeEntry("D0000", "int16", 513), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [D0000 512 < 513 ]", ""},
        {clfake::PC10G, writeEntry("U00000", "int16", 512), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over. [U00000 511 < 512 ]", ""},
        {clfake::NANO, writeEntry("P0000", "bool", 1), PLC_REGISTER_ERROR_RANGE, "Unsupport register. ['P0000']", ""},
        {clfake::PLUS, writeEntry("X001.A", "bool", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit address write is not supported. ['X001.A']", ""},
        {clfake::PLUS, writeEntry("D0100.3", "int16", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit address write is not supported. ['D0100.3']", ""},
        {clfake::PLUS, writeEntry("D0100.3", "bool", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit address write is not supported. ['D0100.3']", ""},
        {clfake::PLUS, writeEntry("X001.AB", "bool", 1), PLC_REGISTER_ERROR_RANGE,
         "Invalid register number. ['X001.AB']", ""},
        {clfake::PLUS, writeEntry("D01G0", "int16", 1), PLC_REGISTER_ERROR_RANGE, "Invalid register number. ['D01G0']",
         ""},
        {clfake::PLUS, writeEntry("D100000000", "int16", 1), PLC_REGISTER_ERROR_RANGE,
         "Invalid register number. ['D100000000']", ""},
        {clfake::PLUS, writeEntry("D0100", "int8", 2), PLC_REGISTER_ERROR_DATA_TYPE, "int8 does not support writing.", ""},
        {clfake::PLUS, writeEntry("D0100", "uint8", 2), PLC_REGISTER_ERROR_DATA_TYPE, "uint8 does not support writing.",
         ""},
        {clfake::PLUS, writeEntry("D0100", "bool", 1), PLC_REGISTER_ERROR_DATA_TYPE, "'D0100' is 'BOOL' only.", ""},
        {clfake::PLUS, writeEntry("X0000", "int16", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit register is 'BOOL' only. ['X0000']", ""},
        {clfake::PLUS, writeEntry("D0FFF", "int16", 2), PLC_REGISTER_ERROR_RANGE, "Out of register address. [8191]", ""},
        {clfake::PLUS, writeEntry("D1000", "int16", 1), PLC_REGISTER_ERROR_RANGE, "Out of register address. [8192]", ""},
        {clfake::PLUS, writeEntry("M07FF", "bool", 2), PLC_REGISTER_ERROR_RANGE,
         "Out of register address.(bit register) [M07FF+1]", ""},
        {clfake::PLUS, writeEntry("EX07FF", "bool", 2), PLC_REGISTER_ERROR_RANGE,
         "Out of register address.(word register) [EX07FF+1]", ""},
        {clfake::PC10G, writeEntry("U0FFFF", "int16", 2), PLC_REGISTER_ERROR_RANGE, "Out of register address. [65535]",
         ""},
        // The upper range of a bit area has no bit addresses: a plain bit write there is refused.
        {clfake::PC10G, writeEntry("M1001", "bool", 1), PLC_REGISTER_ERROR_RANGE,
         "Out of register address.(bit register) [M1001+0]", ""},
        {clfake::PLUS, writeEntry("X0000", "bool", 1, R"(,"program":16)"), PLC_REGISTER_ERROR_RANGE,
         "Invalid program number. ['X0000' 16]", ""},
    };
    for (const Case& c : cases) {
        ClFakeServer fake(c.sub);
        ClConfig config(fake, c.sub, c.registerEntry, PLC_MODE_WRITE);
        std::string message;
        // Nothing is asserted about the throw itself: if set-up accepted the register, error_type
        // would be -1 and the comparisons below would fail.
        const PlcRegisterErrorInfo info = registerError([&] { config.initWrites(); }, &message);
        EXPECT_EQ(message, c.message) << c.registerEntry;
        EXPECT_EQ(info.error_type, c.type) << c.registerEntry;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE) << c.registerEntry;
        EXPECT_EQ(info.error_code, c.code) << c.registerEntry;
        // Without proto the register cannot be written, which the wreg_put below relies on.
        EXPECT_EQ(config.plc.wregs[0].proto, nullptr) << c.registerEntry;
        config.client->open();
        // The same small int16 value serves all the cases, whatever the register's type: a
        // register that was not set up must be refused with any value.
        Value value(DT_I16, {1});
        EXPECT_THROW(config.client->wreg_put(&config.plc.wregs[0], &value.val), PlcException);
        EXPECT_TRUE(fake.requests().empty()) << c.registerEntry;
    }
}

// A value with more elements or characters than its register, or none, is refused before a
// frame is built: those addresses were never checked against the area.
TEST(ClWrite, ValuesThatDoNotFitTheRegisterAreRefused) {
    // One client with three registers, written by index in the order of their entries: two words,
    // two bits and a text of three characters.
    ClFakeServer fake(clfake::PLUS);
    ClConfig config(fake, clfake::PLUS,
                    writeEntry("D0000", "int16", 2) + "," + writeEntry("M0000", "bool", 2) + "," +
                        writeEntry("D0010", "string", 3),
                    PLC_MODE_WRITE);
    config.initWrites();
    config.client->open();
    // Each value is one element or character too long for its register, and the last has none at
    // all.
    Value words(DT_I16, {1, 2, 3}), bits(DT_BOOL, {1, 1, 1}), text("abcd"), none(DT_I16, {});
    struct Case {
        int reg;
        // A pointer rather than a copy, so the element pointers inside the Value stay good and
        // need no repair as in the frame test.
        Value* value;
    } cases[] = {{0, &words}, {1, &bits}, {2, &text}, {0, &none}};
    for (const Case& c : cases) {
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->wreg_put(&config.plc.wregs[c.reg], &c.value->val); });
        // SIZE sets these apart from the set-up errors: the register is fine and can still be
        // written with a value that fits.
        EXPECT_EQ(info.error_type, PLC_REGISTER_ERROR_SIZE) << c.reg;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE) << c.reg;
    }
    // Checked before the good write below, which does send a frame.
    EXPECT_TRUE(fake.requests().empty());
    // Fewer elements write only those.
    Value one(DT_I16, {7});
    // One element for a register of two: the length shrinks to 1 + 2 + 2 = 5, and the word after
    // D0000 is left out of the frame.
    config.client->wreg_put(&config.plc.wregs[0], &one.val);
    EXPECT_EQ(fake.requests().back(), bytes({0, 0, 5, 0, 0x1D, 0x00, 0x10, 0x07, 0x00}));
}

// The reply of a write: an RC error keeps the connection, a wrong FT drops it; a reply cut
// short by the peer hanging up fails the write (a good head left in the buffer by the write
// before never passes for it); a reply in pieces is gathered.
TEST(ClWrite, ReplyErrorsAndCutReplies) {
    ClFakeServer fake(clfake::PLUS);
    // The counter goes on over reconnects, so each write in the test gets the next answer. The
    // order matters: write 0 leaves a complete good head in the client's buffer. The cut reply of
    // write 3 has only the first 2 bytes, so the rest of the head must not be made up from what is
    // there. The last answer is split inside the head, after 3 bytes.
    fake.answer([](size_t n, const Bytes& request, const Bytes& proper) {
        switch (n) {
        case 0: return Reply{{proper}};
        case 1: return Reply{{clfake::ClFakeServer::error(0x40, request[4])}};
        case 2: return Reply{{bytes({0x00, 0x00, 0x01, 0x00, 0x1D})}};
        case 3: return Reply{{Bytes(proper.begin(), proper.begin() + 2)}, true};
        default: return Reply{{Bytes(proper.begin(), proper.begin() + 3), Bytes(proper.begin() + 3, proper.end())}};
        }
    });
    ClConfig config(fake, clfake::PLUS, writeEntry("D0000", "int16", 1), PLC_MODE_WRITE);
    config.initWrites();
    wreg_t* wreg = &config.plc.wregs[0];
    Value value(DT_I16, {5});
    config.client->open();
    config.client->wreg_put(wreg, &value.val);

    std::string message;
    // Set-up is done once; the same register is written again after errors and on new connections.
    PlcRegisterErrorInfo info = registerError([&] { config.client->wreg_put(wreg, &value.val); }, &message);
    EXPECT_EQ(message, "Write register response error. [FT:80 RC:40 DSZ:1 ERR:1d]");
    // The code is the RC in decimal, 0x40 = 64, while the message shows it in hex.
    EXPECT_EQ(info.error_code, "64");
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_WRITE);
    // For a write the address stands in as the name.
    EXPECT_EQ(info.reg_name, "D0000");
    // False means that the old connection is still in use: the error reply was complete, so the
    // next one starts where it should.
    EXPECT_FALSE(config.client->open());

    info = registerError([&] { config.client->wreg_put(wreg, &value.val); }, &message);
    // ERR:0 although the fake sent 1D, as for a read: after a wrong FT the command byte is not
    // taken from the reply.
    EXPECT_EQ(message, "Write register response error. [FT:0 RC:0 DSZ:1 ERR:0]");
    EXPECT_EQ(info.error_code, "0");
    // True, because the client closed the connection itself; without this call the next write
    // would have none.
    EXPECT_TRUE(config.client->open());

    // A lost connection is reported as a network error, not as a register error, so registerError
    // is not used here.
    EXPECT_THROW(config.client->wreg_put(wreg, &value.val), PlcNetworkException);
    EXPECT_TRUE(config.client->open());
    config.client->wreg_put(wreg, &value.val);
    // Five writes, five requests: a failed write is not sent again by the client.
    EXPECT_EQ(fake.requests().size(), 5u);
    // The first connection, one after the wrong FT and one after the cut reply.
    EXPECT_EQ(fake.connections(), 3u);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::jtekt
