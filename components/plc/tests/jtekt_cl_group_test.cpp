// ComputerLinkClient group reads against the fake computer-link PLC: how grp_init turns
// registers into points and cuts requests, the 0x98 bytes of the documented points, values
// spread from one reply over bit, byte and word points, and what failing requests leave behind.
#include <gtest/gtest.h>

#include "jtekt_test_util.h"

namespace corvantaquor::component::standard::commons::plc::jtekt {
namespace {

using clfake::Bytes;
using clfake::ClFakeServer;
using clfake::Reply;
using testing::bytes;
using testing::ClConfig;
using testing::entry;
using testing::registerError;

const std::string GROUP = R"(,"enable_group_read":true)";

struct Shape {
    std::vector<int> points;
    std::vector<int> dataSizes;
    bool operator==(const Shape&) const = default;
};

Shape shapeOf(const _rgrp_t* g) {
    Shape s;
    for (auto* q = static_cast<const _grp_req_info*>(g->proto); q != nullptr; q = q->next) {
        s.points.push_back(q->point_cnt);
        s.dataSizes.push_back(q->req_data_size);
    }
    return s;
}

std::string registers(int n, const std::string& type, int count, int step) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        char address[16];
        snprintf(address, sizeof address, "D%04X", i * step);
        out += (i ? "," : "") + entry("r" + std::to_string(i), address, type, count);
    }
    return out;
}

// Requests close at 176 points or 128 reply data bytes, whichever comes first.
TEST(ClGroup, RequestsSplitAt176PointsOr128Bytes) {
    struct Case {
        const char* label;
        std::string registers;
        Shape shape;
    };
    const std::vector<Case> cases = {
        {"200 bits", entry("x", "X0000", "bool", 200), {{176, 24}, {22, 3}}},
        {"72 words", registers(9, "int16", 8, 0x10), {{64, 8}, {128, 16}}},
        {"one bit and 128 bytes", entry("x", "X0000", "bool", 1) + "," + entry("b", "D0000", "int8", 128),
         {{128, 1}, {128, 1}}},
        {"bits, bytes and words", entry("x", "X0000", "bool", 100) + "," + entry("b", "D0000", "uint8", 60) +
                                      "," + entry("w", "D0100", "int16", 20),
         {{176, 4}, {105, 8}}},
    };
    ClFakeServer fake(clfake::PLUS);
    for (const Case& c : cases) {
        ClConfig config(fake, clfake::PLUS, c.registers, PLC_MODE_READ, GROUP);
        config.initGroups();
        EXPECT_EQ(shapeOf(config.plc.groups), c.shape) << c.label;
        EXPECT_EQ(config.plc.groups->req_count, c.shape.points.size()) << c.label;
    }
    EXPECT_TRUE(fake.requests().empty());
}

// The documented points: X0012 x3 (program 0 of X becomes 1), D0100 int32 of the plus.
TEST(ClGroup, GoldenPointBytes) {
    ClFakeServer fake(clfake::PLUS);
    ClConfig config(fake, clfake::PLUS, entry("x", "X0012", "bool", 3) + "," + entry("d", "D0100", "int32", 1),
                    PLC_MODE_READ, GROUP);
    config.initGroups();
    EXPECT_EQ(config.reg("x")->program, 1);
    config.client->open();
    config.client->grp_get(config.plc.groups);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0], bytes({0x00, 0x00, 19, 0x00, 0x98, 3, 0, 2, 0x21, 0x02, 0x02, 0x31, 0x02, 0x02, 0x41,
                                         0x02, 0x02, 0x00, 0x00, 0x22, 0x00, 0x02, 0x22}));
}

// One reply spread over bit points, a byte point and word points (a boolean on a word area
// reads its word per element): the bits' partly used byte is left, the rest follows in order.
TEST(ClGroup, OneReplySpreadOverBitByteAndWordPoints) {
    ClFakeServer fake(clfake::PLUS);
    fake.setByte(1, 0x0202, 0x14);  // X0012.. X0014: 1 0 1 (program 1)
    fake.setByte(0, 0x2200, 0x34);  // D0100
    fake.setByte(0, 0x2201, 0x12);
    fake.setByte(0, 0x2400, 0x7F);  // D0200
    fake.setByte(0, 0x2600, 0x20);  // D0300 bit 5
    Bytes reply;
    fake.answer([&](size_t, const Bytes&, const Bytes& proper) {
        reply = proper;
        return Reply{{proper}};
    });
    ClConfig config(fake, clfake::PLUS,
                    entry("x", "X0012", "bool", 3) + "," + entry("w", "D0100", "int16", 1) + "," +
                        entry("b", "D0200", "int8", 1) + "," + entry("t", "D0300.5", "bool", 2),
                    PLC_MODE_READ, GROUP);
    config.initGroups();
    config.client->open();
    config.client->grp_get(config.plc.groups);
    // bits | byte | D0100 | D0300 twice
    EXPECT_EQ(reply, bytes({0x80, 0x00, 9, 0x00, 0x98, 0x05, 0x7F, 0x34, 0x12, 0x20, 0x00, 0x20, 0x00}));
    EXPECT_EQ(config.data("x"), bytes({1, 0, 1}));
    EXPECT_EQ(config.data("w"), bytes({0x34, 0x12}));
    EXPECT_EQ(config.data("b"), bytes({0x7F}));
    EXPECT_EQ(config.data("t"), bytes({1, 0}));
    for (const char* name : {"x", "w", "b", "t"}) EXPECT_EQ(config.reg(name)->valid, 1) << name;
}

// Bit registers packed one after the other: a run starting inside a reply byte and crossing
// several whole bytes is taken bit for bit.
TEST(ClGroup, BitRunsOffByteBoundaries) {
    ClFakeServer fake(clfake::PLUS);
    // M0003 x3 (bits 3..5 of M word 0x180), M0025 x21 (from bit 5 of word 0x182): a pattern per bit.
    auto on = [](uint32_t bit) { return bit % 3 == 0 || bit % 7 == 0; };
    for (uint32_t bit = 0x1800; bit < 0x1840; ++bit) fake.setBit(0, bit, on(bit));
    ClConfig config(fake, clfake::PLUS, entry("a", "M0003", "bool", 3) + "," + entry("b", "M0025", "bool", 21),
                    PLC_MODE_READ, GROUP);
    config.initGroups();
    config.client->open();
    config.client->grp_get(config.plc.groups);
    Bytes a, b;
    for (uint32_t i = 0; i < 3; ++i) a.push_back(on(0x1803 + i) ? 1 : 0);
    for (uint32_t i = 0; i < 21; ++i) b.push_back(on(0x1825 + i) ? 1 : 0);
    EXPECT_EQ(config.data("a"), a);
    EXPECT_EQ(config.data("b"), b);
}

// A failing request: its registers stay invalid and keep their data, the other requests are
// still performed, and the group read ends with every error at once.
TEST(ClGroup, AFailingRequestLeavesTheOthersRead) {
    ClFakeServer fake(clfake::PLUS);
    for (uint32_t w = 0; w < 0x90; ++w) fake.setWord(0, 0x1000 + w, static_cast<uint16_t>(w + 1));
    fake.answer([](size_t n, const Bytes& request, const Bytes& proper) {
        return n == 0 ? Reply{{ClFakeServer::error(0x40, request[4])}} : Reply{{proper}};
    });
    ClConfig config(fake, clfake::PLUS, registers(9, "int16", 8, 0x10), PLC_MODE_READ, GROUP);
    config.initGroups();
    config.client->open();
    try {
        config.client->grp_get(config.plc.groups);
        ADD_FAILURE() << "no group error";
    } catch (const PlcGroupRegisterException& e) {
        EXPECT_STREQ(e.what(), "Group read error");
        ASSERT_EQ(e.infos.size(), 1u);
        EXPECT_EQ(e.infos[0].error_code, "64");
        EXPECT_EQ(e.infos[0].kind, PLC_REGISTER_KIND_GROUP);
        EXPECT_EQ(e.infos[0].error_type, PLC_REGISTER_ERROR_PROTOCOL);
        EXPECT_EQ(e.infos[0].reg_name, "r0");
        EXPECT_EQ(e.infos[0].reg_address, "D0000");
    }
    EXPECT_EQ(fake.requests().size(), 2u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(config.plc.regs[i].valid, 0) << i;
        EXPECT_EQ(config.data("r" + std::to_string(i)), Bytes(16, 0)) << i;
    }
    EXPECT_EQ(config.reg("r8")->valid, 1);
    EXPECT_EQ(config.data("r8"), bytes({0x81, 0, 0x82, 0, 0x83, 0, 0x84, 0, 0x85, 0, 0x86, 0, 0x87, 0, 0x88, 0}));
    EXPECT_FALSE(config.client->open());  // an RC error is well framed
}

// A register whose points span two requests is valid only when both succeeded.
TEST(ClGroup, ARegisterAcrossTwoRequestsNeedsBoth) {
    for (size_t failing : {0u, 1u, 2u}) {
        ClFakeServer fake(clfake::PLUS);
        fake.setBit(1, 0x0200 * 8 + 199, true);
        fake.answer([&](size_t n, const Bytes& request, const Bytes& proper) {
            return n == failing ? Reply{{ClFakeServer::error(0x40, request[4])}} : Reply{{proper}};
        });
        ClConfig config(fake, clfake::PLUS, entry("x", "X0000", "bool", 200), PLC_MODE_READ, GROUP);
        config.initGroups();
        config.client->open();
        if (failing < 2)
            EXPECT_THROW(config.client->grp_get(config.plc.groups), PlcGroupRegisterException) << failing;
        else
            config.client->grp_get(config.plc.groups);
        EXPECT_EQ(config.reg("x")->valid, failing == 2 ? 1 : 0) << failing;
        EXPECT_EQ(static_cast<const uint8_t*>(config.reg("x")->data)[199], failing == 1 ? 0 : 1) << failing;
        EXPECT_EQ(fake.requests().size(), 2u) << failing;
    }
}

// A reply the stream cannot be trusted after (the peer hung up without a byte, a wrong FT)
// drops the connection; the requests after it wait for the next cycle.
TEST(ClGroup, ADroppedConnectionEndsTheRead) {
    struct Case {
        const char* label;
        Reply reply;
        std::string message;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"empty", Reply{{}, true}, "Group request response is empty.", "0"},
        {"FT 00", Reply{{bytes({0x00, 0x00, 0x01, 0x00, 0x98})}}, "Register response error. [FT:0 RC:0 DSZ:1 ERR:0]",
         "0"},
    };
    for (const Case& c : cases) {
        ClFakeServer fake(clfake::PLUS);
        fake.answer([&](size_t n, const Bytes&, const Bytes& proper) { return n == 0 ? c.reply : Reply{{proper}}; });
        ClConfig config(fake, clfake::PLUS, registers(9, "int16", 8, 0x10), PLC_MODE_READ, GROUP);
        config.initGroups();
        config.client->open();
        try {
            config.client->grp_get(config.plc.groups);
            ADD_FAILURE() << c.label;
        } catch (const PlcGroupRegisterException& e) {
            ASSERT_EQ(e.infos.size(), 1u) << c.label;
            EXPECT_EQ(e.infos[0].error_code, c.code) << c.label;
        }
        EXPECT_EQ(fake.requests().size(), 1u) << c.label;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(config.plc.regs[i].valid, 0) << c.label << i;
        EXPECT_TRUE(config.client->open()) << c.label;
        config.client->grp_get(config.plc.groups);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(config.plc.regs[i].valid, 1) << c.label << i;
    }
}

// Registers without a point: a group whose registers all failed set-up builds no request and
// is read as nothing; a PC10 area (a 32-bit byte address no point can carry) is read by itself.
TEST(ClGroup, GroupsWithoutPointsAndPc10Registers) {
    {
        ClFakeServer fake(clfake::PLUS);
        ClConfig config(fake, clfake::PLUS, entry("a", "D0100", "bool", 1) + "," + entry("b", "Q0", "int16", 1),
                        PLC_MODE_READ, GROUP);
        for (int i = 0; i < config.plc.reg_count; ++i)
            EXPECT_THROW(config.client->reg_init(&config.plc.regs[i]), PlcRegisterException);
        config.client->grp_init(config.plc.groups);
        EXPECT_EQ(config.plc.groups->proto, nullptr);
        EXPECT_EQ(config.plc.groups->req_count, 0);
        config.client->open();
        config.client->grp_get(config.plc.groups);
        EXPECT_TRUE(fake.requests().empty());
    }
    {
        ClFakeServer fake(clfake::PC10G);
        fake.setWord(0, 0x1100, 0x1111);
        fake.setWord(clfake::PC10, 0x20000, 0x2222);
        ClConfig config(fake, clfake::PC10G, entry("d", "D0100", "int16", 1) + "," + entry("u", "U08000", "int16", 1),
                        PLC_MODE_READ, GROUP);
        config.initGroups();
        EXPECT_EQ(config.plc.groups->single_count, 1);
        config.client->open();
        config.client->grp_get(config.plc.groups);
        ASSERT_EQ(fake.requests().size(), 2u);
        EXPECT_EQ(fake.requests()[0][4], 0x98);
        EXPECT_EQ(fake.requests()[1][4], 0xC2);
        EXPECT_EQ(config.data("d"), bytes({0x11, 0x11}));
        EXPECT_EQ(config.data("u"), bytes({0x22, 0x22}));
        EXPECT_EQ(config.reg("u")->valid, 1);
    }
}

// A point past its row's bytes is refused at set-up (the nano's D words reach further than its
// bytes); the points made so far are released.
TEST(ClGroup, PointsPastTheRowAreRefusedAtSetUp) {
    ClFakeServer fake(clfake::NANO);
    ClConfig config(fake, clfake::NANO, entry("a", "D0000", "int16", 1) + "," + entry("b", "D2000", "int16", 1),
                    PLC_MODE_READ, GROUP);
    config.initReads();
    std::string message;
    const PlcRegisterErrorInfo info = registerError([&] { config.client->grp_init(config.plc.groups); }, &message);
    EXPECT_EQ(message, "Out of register address.(word register) [D2000+0]");
    EXPECT_EQ(info.error_type, PLC_REGISTER_ERROR_RANGE);
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_GROUP);
    EXPECT_EQ(info.reg_name, "b");
    EXPECT_EQ(config.plc.groups->proto, nullptr);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::jtekt
