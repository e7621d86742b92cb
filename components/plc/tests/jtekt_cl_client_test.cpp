// ComputerLinkClient reads against the fake computer-link PLC on loopback: the area tables of the
// four models, the request bytes of the documented examples, every area kind and data type read
// back, the reply checks (and which of them drop the connection), replies split over several
// writes, and set-up refusals that never reach the wire.
#include <gtest/gtest.h>

#include <algorithm>

#include "jtekt_test_util.h"
#include "log_capture.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {
namespace {

using clfake::Bytes;
using clfake::ClFakeServer;
using clfake::Reply;
using testing::bytes;
using testing::ClConfig;
using testing::entry;
using testing::registerError;

// Runs ComputerLinkClient over loopback and compares the bytes it sends and the data it stores
// with tables of known answers. A ClConfig builds the client and its registers from text entries;
// initReads sets the registers up, open connects, and reg_get sends the request and fills the
// register. The order matters, because a register whose set-up failed has a null proto and reg_get
// throws on it. The fake records requests, holds words per memory space, and lets a test replace
// its proper reply through answer. Tables walked against the fake build a new fake and client per
// case, so memory, requests and connection counts start afresh.
constexpr int PLAIN = clfake::PLAIN, PC10 = clfake::PC10;

// The row depends on the model and, on model 3, also on the number: P0FFF finds the row starting
// at word 0x0000 while P1000 finds the one at 0x6000, yet X1000 still finds the row at 0x0100.
// Lower case matches too (ex0000 finds EX). EB0000 exists on models 3 and 4, but only the row of
// model 3 carries a program, so a row taken from the wrong table shows up in prg.
TEST(ClFindReg, FirstMatchingRowOfTheModelAndThePc10gUpperRange) {
    struct Case {
        // A plain int rather than the fake's model type, so that 0 and 5, for which no address is
        // found, fit in the table.
        int sub;
        const char* address;
        const char* name;  // null: no row
        uint16_t wordStart;
        const char* prg;
    };
    const std::vector<Case> cases = {
        {2, "D0100", "D", 0x1000, nullptr}, {2, "ex0000", "EX", 0x0580, "00"}, {1, "P0000", nullptr, 0, nullptr},
        {2, "P0000", "P", 0x0000, nullptr}, {3, "P1000", "P", 0x6000, nullptr}, {3, "P0FFF", "P", 0x0000, nullptr},
        {3, "s1000", "S", 0x6400, nullptr}, {3, "S0FFF", "S", 0x0200, nullptr}, {3, "X1000", "X", 0x0100, nullptr},
        {3, "U08000", "U", 0x0000, "03"},   {4, "U0000", "U", 0x0000, "08"},    {4, "EB0000", "EB", 0x0000, nullptr},
        {3, "EB0000", "EB", 0x0000, "10"},  {3, "FR0000", "FR", 0x0000, "40"},  {2, "GM0000", "GM", 0x1000, "07"},
        {1, "EX0000", nullptr, 0, nullptr}, {3, "EP0000", "EP", 0x0000, "00"},  {2, "Q0", nullptr, 0, nullptr},
        {5, "D0100", nullptr, 0, nullptr},  {0, "D0100", nullptr, 0, nullptr},  {1, "D3FFF", "D", 0x1000, nullptr},
    };
    // Zeroed and never connected: find_reg works from the model number and the address text alone,
    // so one context serves all the clients.
    _plc_t plc{};
    for (const Case& c : cases) {
        ComputerLinkClient client(&plc.pctx, c.sub);
        const reg_area_t* row = client.find_reg(c.address);
        // The expected misses leave here, before the row is dereferenced below. A row that is
        // missing unexpectedly ends the test at the ASSERT instead of crashing it.
        if (c.name == nullptr) {
            EXPECT_EQ(row, nullptr) << c.sub << " " << c.address;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.sub << " " << c.address;
        EXPECT_STREQ(row->name, c.name) << c.sub << " " << c.address;
        EXPECT_EQ(row->word_start, c.wordStart) << c.sub << " " << c.address;
        // EXPECT_STREQ takes two null pointers as equal and null against text as different, so a
        // row without a program is told apart from one with program "00".
        EXPECT_STREQ(row->prg, c.prg) << c.sub << " " << c.address;
    }
}

TEST(ClClient, FactoryLogsAndTableSizes) {
    ClFakeServer fake(clfake::PLUS);
    // The result is dropped on purpose: lines logged before this point must not satisfy the search
    // further down.
    quorcomp::testing::takeLogLines();
    {
        // No registers are needed. The block ends the client's life before the log is taken again,
        // otherwise the destructor lines would not be there yet.
        testing::ClConfig config(fake, clfake::PLUS, "", PLC_MODE_READ);
        EXPECT_EQ(config.cl().get_sub_id(), 2u);
        EXPECT_TRUE(config.client->is_enable_grp_func());
    }
    const std::vector<std::string> lines = quorcomp::testing::takeLogLines();
    // Each text is searched as a substring, letter for letter, so a prefix added by the logger
    // does no harm but a change in the client's wording does. The 1032 is also the limit behind
    // the "LL past the buffer" reply check below.
    for (const char* expected :
         {"[ComputerLinkClient][constructor]start", "[ComputerLinkClient][constructor]res_buf_size=1032",
          "[ComputerLinkClient][constructor]end", "[ComputerLinkClient][desctructor]start",
          "[CoputerLinkClient][desctructor]end"}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(expected) != std::string::npos; }))
            << expected;
    }
    // Row counts of the four tables, taken from the arrays themselves. Adding or removing a row
    // means changing the number here, and a new row placed before another of the same name can
    // change which one find_reg returns first.
    EXPECT_EQ(sizeof g_regs_nano / sizeof g_regs_nano[0], 13u);
    EXPECT_EQ(sizeof g_regs_plus / sizeof g_regs_plus[0], 30u);
    EXPECT_EQ(sizeof g_regs_pc10g / sizeof g_regs_pc10g[0], 40u);
    EXPECT_EQ(sizeof g_regs_pc3j / sizeof g_regs_pc3j[0], 29u);
}

// The request bytes of the documented examples, as the fake received them, and what came back.
TEST(ClClient, GoldenReadFrames) {
    // A case is one register entry and the whole frame it must produce. The length in the third
    // and fourth byte, low byte first, counts from the command byte on: command, two address bytes
    // and two count bytes give 5.
    struct Case {
        clfake::Model sub;
        std::string registerEntry;
        Bytes frame;
    };
    // The address is the row's first word plus the number: D0100 gives 0x1000 + 0x100 = 0x1100,
    // sent as 00 11. Bit areas are read in whole words, so X001A with 3 bits becomes word 0x0100 +
    // 1 and a count of 1. A program adds a byte before the address and changes the command from 1C
    // to 94. U08000 uses a four-byte byte address, 0x00040000, and a count in bytes, 2 for one
    // int16.
    const std::vector<Case> cases = {
        {clfake::PLUS, entry("a", "D0100", "int16", 2), bytes({0, 0, 5, 0, 0x1C, 0x00, 0x11, 0x02, 0x00})},
        {clfake::PC10G, entry("a", "U08000", "int16", 1), bytes({0, 0, 7, 0, 0xC2, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00})},
        {clfake::PLUS, entry("a", "EX0000", "bool", 16), bytes({0, 0, 6, 0, 0x94, 0x00, 0x80, 0x05, 0x01, 0x00})},
        {clfake::PLUS, entry("a", "ES0000", "int16", 1), bytes({0, 0, 6, 0, 0x94, 0x00, 0x00, 0x08, 0x01, 0x00})},
        {clfake::PLUS, entry("a", "D0100", "int16", 1, R"(,"program":3)"),
         bytes({0, 0, 6, 0, 0x94, 0x03, 0x00, 0x11, 0x01, 0x00})},
        {clfake::PLUS, entry("a", "X001A", "bool", 3), bytes({0, 0, 5, 0, 0x1C, 0x01, 0x01, 0x01, 0x00})},
        {clfake::PC10G, entry("a", "P1000", "bool", 1), bytes({0, 0, 5, 0, 0x1C, 0x00, 0x60, 0x01, 0x00})},
        {clfake::PC10G, entry("a", "P001F", "bool", 1), bytes({0, 0, 5, 0, 0x1C, 0x01, 0x00, 0x01, 0x00})},
        // All 32 characters of the number count: never cut to 31 (which would read D0010).
        {clfake::PLUS, entry("a", "D" + std::string(29, '0') + "100", "int16", 1),
         bytes({0, 0, 5, 0, 0x1C, 0x00, 0x11, 0x01, 0x00})},
    };
    for (const Case& c : cases) {
        ClFakeServer fake(c.sub);
        ClConfig config(fake, c.sub, c.registerEntry, PLC_MODE_READ);
        config.initReads();
        config.client->open();
        config.client->reg_get(&config.plc.regs[0]);
        EXPECT_EQ(config.plc.regs[0].valid, 1) << c.registerEntry;
        // Exactly one request per read; the ASSERT also guards the indexing on the next line.
        ASSERT_EQ(fake.requests().size(), 1u) << c.registerEntry;
        EXPECT_EQ(fake.requests()[0], c.frame) << c.registerEntry;
    }
}

// The documented reply: 80 00 05 00 1C and four data bytes fill the register as they are.
TEST(ClClient, GoldenReplyFillsTheRegisterUnchanged) {
    ClFakeServer fake(clfake::PLUS);
    // The proper reply is ignored, so the bytes come from the test and not from the fake's memory.
    // LL is 5 because it counts the echoed command as well as the four data bytes.
    fake.answer([](size_t, const Bytes&, const Bytes&) {
        return Reply{{bytes({0x80, 0x00, 0x05, 0x00, 0x1C, 0x11, 0x22, 0x33, 0x44})}};
    });
    // The entry asks for big endian, yet the data must stay 11 22 33 44 in the order received:
    // reg_get does no swapping of its own.
    ClConfig config(fake, clfake::PLUS, entry("a", "D0100", "int16", 2), PLC_MODE_READ, R"(,"endian":"big")");
    config.initReads();
    config.client->open();
    config.client->reg_get(&config.plc.regs[0]);
    EXPECT_EQ(config.data("a"), bytes({0x11, 0x22, 0x33, 0x44}));
}

// Every area kind (plain and extended, bit and word, upper range, PC10, booleans on a word) and
// every data type of each model, read back from what the fake holds.
TEST(ClClient, ReadsEveryAreaKindAndTypeOfEachModel) {
    // One value to place in the fake and the bytes the register must hold after the read. Booleans
    // take one byte per element; the other types keep the byte order of the wire.
    struct Case {
        clfake::Model sub;
        std::string address, type;
        int count;
        // The fake's memory space: PLAIN, PC10, or the program number for areas addressed through
        // a program, such as 8 for U0000 of the plus.
        int space;
        uint32_t word;  // first word the fake holds the value at (PC10: byte address / 2)
        std::vector<uint16_t> words;
        Bytes expected;
        std::string extra;
    };
    // Several cases sit on a boundary. M00FF with 2 bits starts at word 0x0180 + 0xF = 0x018F, bit
    // 15, and goes on in bit 0 of the next word. X0012 takes bits 2 to 4 of 0x0014, which are 1,
    // 0, 1. Three int8 or string bytes need two words, and the unused fourth byte must not appear.
    // L1010 of the PC10G lands in word 0x6201, one past the start of its upper range.
    const std::vector<Case> cases = {
        {clfake::NANO, "D0000", "int16", 2, PLAIN, 0x1000, {0x1234, 0xABCD}, bytes({0x34, 0x12, 0xCD, 0xAB}), ""},
        {clfake::NANO, "R0010", "uint32", 1, PLAIN, 0x0810, {0x5678, 0x1234}, bytes({0x78, 0x56, 0x34, 0x12}), ""},
        {clfake::NANO, "S0000", "int8", 3, PLAIN, 0x0200, {0x2211, 0x4433}, bytes({0x11, 0x22, 0x33}), ""},
        {clfake::NANO, "B0000", "string", 3, PLAIN, 0x6000, {0x4241, 0x0043}, bytes({'A', 'B', 'C'}), ""},
        {clfake::NANO, "X0012", "bool", 3, PLAIN, 0x0101, {0x0014}, bytes({1, 0, 1}), ""},
        {clfake::NANO, "M00FF", "bool", 2, PLAIN, 0x018F, {0x8000, 0x0000}, bytes({1, 0}), ""},
        {clfake::NANO, "D0100.3", "bool", 2, PLAIN, 0x1100, {0x0008}, bytes({1, 0}), ""},
        {clfake::NANO, "K0000", "bool", 1, PLAIN, 0x0020, {0x0001}, bytes({1}), ""},
        {clfake::PLUS, "D0100", "double", 1, PLAIN, 0x1100, {1, 2, 3, 4}, bytes({1, 0, 2, 0, 3, 0, 4, 0}), ""},
        {clfake::PLUS, "EX0000", "bool", 16, 0, 0x0580, {0x8001},
         bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ""},
        {clfake::PLUS, "ES0010", "float", 1, 0, 0x0810, {0x0000, 0x3F80}, bytes({0, 0, 0x80, 0x3F}), ""},
        {clfake::PLUS, "U0000", "int64", 1, 8, 0x0000, {1, 0, 0, 0x8000}, bytes({1, 0, 0, 0, 0, 0, 0, 0x80}), ""},
        {clfake::PLUS, "GM0000", "bool", 4, 7, 0x1000, {0x0005}, bytes({1, 0, 1, 0}), ""},
        {clfake::PLUS, "P0005", "bool", 1, PLAIN, 0x0000, {0x0020}, bytes({1}), ""},
        {clfake::PLUS, "D0100", "uint16", 1, 3, 0x1100, {0xBEEF}, bytes({0xEF, 0xBE}), R"(,"program":3)"},
        {clfake::PC10G, "U08000", "int16", 2, PC10, 0x20000, {0x0102, 0x0304}, bytes({2, 1, 4, 3}), ""},
        {clfake::PC10G, "EB0010", "uint16", 1, PC10, 0x80010, {0x0A0B}, bytes({0x0B, 0x0A}), ""},
        {clfake::PC10G, "FR0000", "int32", 1, PC10, 0x200000, {0x0001, 0x0002}, bytes({1, 0, 2, 0}), ""},
        {clfake::PC10G, "P1000", "bool", 3, PLAIN, 0x6000, {0x0006}, bytes({0, 1, 1}), ""},
        {clfake::PC10G, "S1000", "int16", 1, PLAIN, 0x6400, {0x7FFF}, bytes({0xFF, 0x7F}), ""},
        {clfake::PC10G, "N0000", "uint64", 1, PLAIN, 0x0600, {1, 2, 3, 4}, bytes({1, 0, 2, 0, 3, 0, 4, 0}), ""},
        {clfake::PC10G, "L1010", "bool", 1, PLAIN, 0x6201, {0x0001}, bytes({1}), ""},
        {clfake::PC3J, "EB0000", "int16", 1, PLAIN, 0x0000, {0x1111}, bytes({0x11, 0x11}), ""},
        {clfake::PC3J, "U0010", "uint8", 2, 8, 0x0010, {0x2233}, bytes({0x33, 0x22}), ""},
        {clfake::PC3J, "D2FFF", "int16", 1, PLAIN, 0x3FFF, {0x0102}, bytes({2, 1}), ""},
        {clfake::PC3J, "EM0000", "bool", 2, 0, 0x0600, {0x0002}, bytes({0, 1}), ""},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.sub) + " " + c.address + " " + c.type;
        ClFakeServer fake(c.sub);
        // Wider values are laid out low word first: R0010 as uint32 puts 0x5678 at 0x0810 and
        // 0x1234 at 0x0811, which reads back as 78 56 34 12.
        for (size_t i = 0; i < c.words.size(); ++i) fake.setWord(c.space, c.word + static_cast<uint32_t>(i), c.words[i]);
        ClConfig config(fake, c.sub, entry("r", c.address, c.type, c.count, c.extra), PLC_MODE_READ);
        config.initReads();
        config.client->open();
        config.client->reg_get(&config.plc.regs[0]);
        EXPECT_EQ(config.plc.regs[0].valid, 1) << label;
        // The comparison covers the length too, so a register buffer larger or smaller than the
        // value fails.
        EXPECT_EQ(config.data("r"), c.expected) << label;
    }
}

// Each reply check: the error it throws and whether the stream was out of step (connection
// dropped, a new one for the next read) or not (the same connection reads on).
TEST(ClClient, ReplyChecksAndWhichOfThemDropTheConnection) {
    // Only the first reply is bad. The flag dropped says whether the client must give up the
    // connection because it can no longer tell where the next reply starts.
    struct Case {
        const char* label;
        Reply reply;
        std::string message;
        std::string code;
        bool dropped;
    };
    // RC is printed in hex in the message but in decimal in the code: 11 becomes "17". "LL short"
    // is well framed but carries 2 data bytes where two int16 need 4. With FT 00 the message says
    // ERR:0 although 1C was sent, so the command byte is not taken from such a reply. The last LL
    // is 0x0405 = 1029; with the 4 head bytes that makes 1033, one more than the 1032 of the
    // buffer.
    const std::vector<Case> cases = {
        {"RC 11", {{bytes({0x80, 0x11, 0x01, 0x00, 0x1C})}}, "Register response error. [FT:80 RC:11 DSZ:1 ERR:1c]", "17",
         false},
        {"LL short", {{bytes({0x80, 0x00, 0x03, 0x00, 0x1C, 0x00, 0x00})}},
         "Register response error. [FT:80 RC:0 DSZ:3 ERR:1c]", "0", false},
        {"LL 0", {{bytes({0x80, 0x00, 0x00, 0x00})}}, "Register response error. [FT:80 RC:0 DSZ:0 ERR:0]", "0", false},
        {"FT 00", {{bytes({0x00, 0x00, 0x05, 0x00, 0x1C, 0, 0, 0, 0})}},
         "Register response error. [FT:0 RC:0 DSZ:5 ERR:0]", "0", true},
        {"LL past the buffer", {{bytes({0x80, 0x00, 0x05, 0x04})}}, "Invalid response data length. [LL:1029]",
         "PLC-COMP001", true},
    };
    for (const Case& c : cases) {
        ClFakeServer fake(clfake::PLUS);
        fake.setWord(PLAIN, 0x1100, 0x0102);
        fake.setWord(PLAIN, 0x1101, 0x0304);
        // The counter n numbers the requests from 0, so the second read gets the proper reply and
        // shows that the client has recovered.
        fake.answer([&](size_t n, const Bytes&, const Bytes& proper) { return n == 0 ? c.reply : Reply{{proper}}; });
        ClConfig config(fake, clfake::PLUS, entry("a", "D0100", "int16", 2), PLC_MODE_READ);
        config.initReads();
        _reg_t* reg = &config.plc.regs[0];
        config.client->open();
        std::string message;
        // registerError runs the call and hands back the details of the error it threw, with the
        // text in message.
        const PlcRegisterErrorInfo info = registerError([&] { config.client->reg_get(reg); }, &message);
        EXPECT_EQ(message, c.message) << c.label;
        EXPECT_EQ(info.error_type, PLC_REGISTER_ERROR_PROTOCOL) << c.label;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_READ) << c.label;
        EXPECT_EQ(info.error_code, c.code) << c.label;
        EXPECT_EQ(reg->valid, 0) << c.label;
        // open returns true when it had to make a new connection and false when the old one still
        // stands. It must come before the next read, as a dropped connection has to be made again.
        EXPECT_EQ(config.client->open(), c.dropped) << c.label;
        config.client->reg_get(reg);
        EXPECT_EQ(reg->valid, 1) << c.label;
        EXPECT_EQ(config.data("a"), bytes({2, 1, 4, 3})) << c.label;
        // Counted on the fake's side, this confirms what open reported: one connection if the
        // stream was still in step, two if not.
        EXPECT_EQ(fake.connections(), c.dropped ? 2u : 1u) << c.label;
    }
}

// A reply in pieces (one byte each, then head and data apart) is gathered whole; a peer that
// hangs up mid-reply is a lost connection, never a reply made of what the buffer held before.
TEST(ClClient, SplitRepliesAndAPeerHangingUp) {
    ClFakeServer fake(clfake::PLUS);
    fake.setWord(PLAIN, 0x1100, 0x0102);
    fake.setWord(PLAIN, 0x1101, 0x0304);
    // The proper reply has 9 bytes: 4 of head, the command and 4 of data. The third answer stops
    // after 6 and hangs up. Memory has not changed since the earlier reads, so the 3 missing bytes
    // would look right if the client took them from its old buffer.
    fake.answer([](size_t n, const Bytes&, const Bytes& proper) {
        Reply reply;
        if (n == 0)
            for (uint8_t b : proper) reply.pieces.push_back({b});
        else if (n == 1)
            reply.pieces = {Bytes(proper.begin(), proper.begin() + 4), Bytes(proper.begin() + 4, proper.end())};
        else
            reply = Reply{{Bytes(proper.begin(), proper.begin() + 6)}, true};
        return reply;
    });
    ClConfig config(fake, clfake::PLUS, entry("a", "D0100", "int16", 2), PLC_MODE_READ);
    config.initReads();
    _reg_t* reg = &config.plc.regs[0];
    config.client->open();
    // Two rounds, one for each way of splitting the reply.
    for (int i = 0; i < 2; ++i) {
        config.client->reg_get(reg);
        EXPECT_EQ(config.data("a"), bytes({2, 1, 4, 3}));
    }
    // A try block instead of EXPECT_THROW, because the text and the cause are checked as well.
    // ADD_FAILURE catches the case where nothing is thrown.
    try {
        config.client->reg_get(reg);
        ADD_FAILURE() << "a cut reply was taken";
    } catch (const PlcNetworkException& e) {
        // A socket receive returns 0 when the peer has closed its side, and that value ends up in
        // the text. The error is a network one, not a register error as in the reply checks.
        EXPECT_STREQ(e.what(), "Receive error. [ret:0]");
        EXPECT_EQ(e.get_error_cause(), PLC_ERROR_CAUSE_CONN_REFUSED);
    }
    // The failed read clears valid even though the register still has data from the reads before.
    EXPECT_EQ(reg->valid, 0);
    EXPECT_TRUE(config.client->open());  // the lost connection was closed
}

// Registers the client cannot serve are refused at set-up with their classification and text;
// none of them reaches the fake.
TEST(ClClient, ReadSetUpRefusalsNeverReachTheWire) {
    // The classification is checked along with the text: RANGE for addresses, DATA_TYPE for types
    // that do not suit the area, PROTOCOL for counts too large for one request.
    struct Case {
        clfake::Model sub;
        std::string registerEntry;
        int32_t type;
        std::string message;
        std::string code;
    };
    // One digit more than the 32 that GoldenReadFrames accepts.
    const std::string longNumber(33, '0');
    // Limits are counted in words: 257 int32 make 514 and 255 doubles make 1020, both over 512
    // although the addresses would fit. In the address errors the figure after the plus is the
    // offset of the first element outside: X07F8 + 8 is 0x0800, so the ninth bit fails. Program
    // 256 no longer fits the single program byte of the frame.
    const std::vector<Case> cases = {
        {clfake::NANO, entry("r", "P0000", "bool", 1), PLC_REGISTER_ERROR_RANGE, "Unsupport register. ['P0000']", ""},
        {static_cast<clfake::Model>(5), entry("r", "D0100", "int16", 1), PLC_REGISTER_ERROR_RANGE,
         "Unsupport register. ['D0100']", ""},
        {clfake::PLUS, entry("r", "D", "int16", 1), PLC_REGISTER_ERROR_RANGE, "Invalid register number. ['D']", ""},
        {clfake::PLUS, entry("r", "D" + longNumber, "int16", 1), PLC_REGISTER_ERROR_RANGE,
         "Invalid register number. ['D" + longNumber + "']", ""},
        {clfake::PLUS, entry("r", "D100000000", "int16", 1), PLC_REGISTER_ERROR_RANGE,
         "Invalid register number. ['D100000000']", ""},
        {clfake::PLUS, entry("r", "X001Z", "bool", 1), PLC_REGISTER_ERROR_RANGE, "Invalid register number. ['X001Z']",
         ""},
        {clfake::PLUS, entry("r", "X0010", "int16", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit register is 'BOOL' only. ['X0010']", ""},
        {clfake::PLUS, entry("r", "X0010.B", "bool", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Bit address is work register only. ['X0010.B']", ""},
        {clfake::PLUS, entry("r", "D0100", "bool", 1), PLC_REGISTER_ERROR_DATA_TYPE,
         "Unsupport 'BOOL' of word register. ['D0100']", ""},
        {clfake::PLUS, entry("r", "D0100.A", "int16", 1), PLC_REGISTER_ERROR_DATA_TYPE, "'D0100.A' is 'BOOL' only.",
         ""},
        {clfake::PLUS, entry("r", "D0000", "int32", 257, "", false), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over . [ 512 < 514 ]", "PLC-COMP003"},
        {clfake::PLUS, entry("r", "D0000", "double", 255), PLC_REGISTER_ERROR_PROTOCOL,
         "Register count is limit over . [ 512 < 1020 ]", "PLC-COMP003"},
        {clfake::PLUS, entry("r", "D1000", "int16", 1), PLC_REGISTER_ERROR_RANGE, "Out of register address. [D1000+0]",
         ""},
        {clfake::PLUS, entry("r", "D0FFF", "int16", 2), PLC_REGISTER_ERROR_RANGE, "Out of register address. [D0FFF+1]",
         ""},
        {clfake::PLUS, entry("r", "X07F8", "bool", 9), PLC_REGISTER_ERROR_RANGE, "Out of register address. [X07F8+8]",
         ""},
        {clfake::PC10G, entry("r", "U0FFFF", "int16", 2), PLC_REGISTER_ERROR_RANGE,
         "Out of register address. [U0FFFF+1]", ""},
        {clfake::PC10G, entry("r", "P1800", "bool", 1), PLC_REGISTER_ERROR_RANGE, "Out of register address. [P1800+0]",
         ""},
        {clfake::PLUS, entry("r", "D0100", "int16", 1, R"(,"program":256)"), PLC_REGISTER_ERROR_RANGE,
         "Invalid program number. ['D0100' 256]", ""},
    };
    for (const Case& c : cases) {
        // The model of the fake does not matter here, since no request may arrive.
        ClFakeServer fake(clfake::PLUS);
        ClConfig config(fake, c.sub, c.registerEntry, PLC_MODE_READ);
        std::string message;
        // reg_init is called directly so that the error of this one register is caught with its
        // details.
        const PlcRegisterErrorInfo info =
            registerError([&] { config.client->reg_init(&config.plc.regs[0]); }, &message);
        EXPECT_EQ(message, c.message) << c.registerEntry;
        EXPECT_EQ(info.error_type, c.type) << c.registerEntry;
        EXPECT_EQ(info.kind, PLC_REGISTER_KIND_READ) << c.registerEntry;
        EXPECT_EQ(info.error_code, c.code) << c.registerEntry;
        EXPECT_EQ(info.reg_name, "r") << c.registerEntry;
        // A null proto is the mark of a register that was not set up; the read below must be
        // refused because of it.
        EXPECT_EQ(config.plc.regs[0].proto, nullptr) << c.registerEntry;
        // A reg_get of the refused register is refused too, before any byte is sent.
        config.client->open();
        // The connection is open by now, so an empty request list proves that the client held
        // back, not that it had nowhere to send.
        EXPECT_THROW(config.client->reg_get(&config.plc.regs[0]), PlcException);
        EXPECT_TRUE(fake.requests().empty()) << c.registerEntry;
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::jtekt
