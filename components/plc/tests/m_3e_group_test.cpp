// M3eClient group reads against the fake MC server: how grp_init sorts registers and cuts
// requests, the random and block read bytes, values distributed to each register, and what a
// failing request leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.h"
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

constexpr unsigned D = 0xA8, M = 0x90;
const std::string RANDOM = R"(,"enable_group_read":true)";
const std::string BLOCK = R"(,"enable_group_read":true,"enable_mc_block_read":true)";

void setUp(Config& config) {
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    for (_rgrp_t* g = config.plc.groups; g != nullptr; g = g->next) config.client->grp_init(g);
}

std::vector<uint16_t> requestShape(const _rgrp_t* g) {
    std::vector<uint16_t> out;
    for (const _grp_req* q = g->reqs; q != nullptr; q = q->next) out.push_back(q->point);
    return out;
}

// Sorting and cutting: the parts, the requests' points, and which registers are single.
TEST(M3eGroup, SortsRegistersAndCutsRequests) {
    struct Case {
        const char* label;
        std::string registers;
        std::string mode;
        std::vector<uint16_t> points;  // per request
        int words, bits, singles;
    };
    std::string many;
    for (int i = 0; i < 200; ++i) many += (i ? "," : "") + readReg("r" + std::to_string(i), "D" + std::to_string(i), "int16");
    const std::vector<Case> cases = {
        {"random D0 and D10", readReg("a", "D0", "int16") + "," + readReg("b", "D10", "int32"), RANDOM, {3}, 2, 0, 0},
        {"random: 200 registers", many, RANDOM, {192, 8}, 200, 0, 0},
        {"random: 200 words single, a bit register read alone",
         readReg("a", "D0", "int16", 200) + "," + readReg("m", "M0", "bool"), RANDOM, {}, 0, 1, 1},
        {"block: 100 and 30 words", readReg("a", "D0", "int64", 25) + "," + readReg("b", "D200", "int16", 30), BLOCK,
         {100, 30}, 2, 0, 0},
        {"block: 121 words single", readReg("a", "D0", "int16", 121), BLOCK, {}, 0, 0, 1},
        {"block: bits rounded to 16", readReg("m", "M5", "bool", 20), BLOCK, {2}, 0, 1, 0},
    };
    McFakeServer fake(McFakeServer::Frame::E3);
    for (const Case& c : cases) {
        Config config(1, fake.port(), c.registers, PLC_MODE_READ, c.mode);
        setUp(config);
        const _rgrp_t* g = config.plc.groups;
        EXPECT_EQ(requestShape(g), c.points) << c.label;
        EXPECT_EQ(g->wgrp_count, c.words) << c.label;
        EXPECT_EQ(g->bgrp_count, c.bits) << c.label;
        EXPECT_EQ(g->single_count, c.singles) << c.label;
        EXPECT_EQ(g->req_count, c.points.size()) << c.label;
    }
    EXPECT_TRUE(fake.requests().empty());
}

// The random read of D0 (int16) and D10 (int32): one request, entries D0 D10 D11, and each
// register's share of the 6 data bytes.
TEST(M3eGroup, RandomReadBytesAndDistribution) {
    McFakeServer fake(McFakeServer::Frame::E3);
    fake.setWord(D, 0, 0x1111);
    fake.setWord(D, 10, 0x2222);
    fake.setWord(D, 11, 0x3333);
    fake.setBit(M, 1, true);
    Config config(1, fake.port(), readReg("a", "D0", "int16") + "," + readReg("b", "D10", "int32") + "," +
                                      readReg("m", "M0", "bool", 2),
                  PLC_MODE_READ, RANDOM);
    setUp(config);
    config.client->open();
    config.client->grp_get(config.plc.groups);
    const std::vector<Bytes> requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);  // the random read, then the bit register by itself
    EXPECT_EQ(requests[0], bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 20, 0, 4, 0, 0x03, 0x04, 0, 0, 3, 0, 0, 0, 0, 0xA8,
                                  10, 0, 0, 0xA8, 11, 0, 0, 0xA8}));
    EXPECT_EQ(requests[1][11], 0x01);
    EXPECT_EQ(config.data("a"), bytes({0x11, 0x11}));
    EXPECT_EQ(config.data("b"), bytes({0x22, 0x22, 0x33, 0x33}));
    EXPECT_EQ(config.data("m"), bytes({0, 1}));
    for (const char* name : {"a", "b", "m"}) EXPECT_EQ(config.reg(name)->valid, 1) << name;
}

// Block read: a bool register on M5 (20 points) asks for M0 with 2 words and gets bits 5..24;
// word registers with and without a bit number share the request.
TEST(M3eGroup, BlockReadBytesAndDistribution) {
    McFakeServer fake(McFakeServer::Frame::E3);
    for (int p : {5, 7, 24, 25}) fake.setBit(M, p, true);
    fake.setWord(D, 100, 0xBEEF);
    fake.setWord(D, 200, 0x0006);
    Config config(1, fake.port(), readReg("m", "M5", "bool", 20) + "," + readReg("d", "D100", "uint16") + "," +
                                      readReg("f", "D200.1", "bool", 2),
                  PLC_MODE_READ, BLOCK);
    setUp(config);
    config.client->open();
    config.client->grp_get(config.plc.groups);
    const std::vector<Bytes> requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], bytes({0x50, 0, 0, 0xFF, 0xFF, 3, 0, 26, 0, 4, 0, 0x06, 0x04, 0, 0, 2, 1, 100, 0, 0, 0xA8,
                                  1, 0, 200, 0, 0, 0xA8, 1, 0, 0, 0, 0, 0x90, 2, 0}));
    Bytes expected(20, 0);
    expected[0] = expected[2] = expected[19] = 1;
    EXPECT_EQ(config.data("m"), expected);
    EXPECT_EQ(config.data("d"), bytes({0xEF, 0xBE}));
    EXPECT_EQ(config.data("f"), bytes({1, 1}));
}

// What each register takes from a group reply, at DEBUG: a bit device's block in a block read
// (20 points from M5: bits 5 to 24 of two words), a word device's bits in a random read (two bits
// from D10.1: one word); nothing of either kind in the other read.
TEST(M3eGroup, ShareLinesAtDebug) {
    struct Case {
        const char* label;
        std::string mode;
        std::vector<std::string> present, absent;
    };
    const std::string bits = "[M3eClient][get_one_grp]DBG_GRP bit rcnt:";
    const std::string words = "[M3eClient][get_one_grp]DBG_GRP get: word";
    const Case cases[] = {
        {"block", BLOCK, {bits + "20 dsz:20 bsz:4 ad:5"}, {words}},
        {"random", RANDOM, {words + " bit[1] baddr[1] dasz[2] btow[2]arr[2]"}, {bits}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        McFakeServer fake(McFakeServer::Frame::E3);
        Config config(1, fake.port(), readReg("m", "M5", "bool", 20) + "," + readReg("d", "D100", "uint16") + "," +
                                          readReg("f", "D10.1", "bool", 2),
                      PLC_MODE_READ, c.mode);
        setUp(config);
        config.client->open();
        quorcomp::testing::takeLogLines();
        config.client->grp_get(config.plc.groups);
        const std::vector<std::string> lines = quorcomp::testing::takeLogLines();
        auto holds = [&](const std::string& text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        for (const std::string& text : c.present) EXPECT_TRUE(holds(text)) << text;
        for (const std::string& text : c.absent) EXPECT_FALSE(holds(text)) << text;
        for (const char* name : {"m", "d", "f"}) EXPECT_EQ(config.reg(name)->valid, 1) << name;
    }
}

// An end code in the second of three requests: the first and third requests' registers get
// values, the second's stay invalid, one error naming the group's first register.
TEST(M3eGroup, AFailedRequestLeavesOnlyItsRegistersInvalid) {
    struct Case {
        const char* label;
        std::function<Bytes(const Bytes& rq, const Bytes& proper)> second;
        std::string code;
        bool third;  // the third request still sent
    };
    const std::vector<Case> cases = {
        {"end code", [](const Bytes& rq, const Bytes&) { return McFakeServer::error3e(rq, 0xC050); }, "49232", true},
        {"data short of 2 x point",
         [](const Bytes&, const Bytes& p) {
             Bytes b(p.begin(), p.end() - 2);
             b[7] = static_cast<uint8_t>(b[7] - 2);
             return b;
         },
         "PLC-COMP001", true},
        {"subheader: the connection is dropped, the rest waits",
         [](const Bytes&, const Bytes& p) {
             Bytes b = p;
             b[1] = 0x01;
             return b;
         },
         "PLC-COMP002", false},
    };
    for (const Case& c : cases) {
        McFakeServer fake(McFakeServer::Frame::E3);
        fake.answer([&](size_t n, const Bytes& rq, const Bytes& p) {
            return Reply{{n == 1 ? c.second(rq, p) : p}, false};
        });
        for (int i = 0; i < 3 * 120; ++i) fake.setWord(D, i, static_cast<uint16_t>(i + 1));
        Config config(1, fake.port(),
                      readReg("a", "D0", "int16", 120) + "," + readReg("b", "D120", "int16", 120) + "," +
                          readReg("c", "D240", "int16", 120),
                      PLC_MODE_READ, BLOCK);
        setUp(config);
        ASSERT_EQ(config.plc.groups->req_count, 3) << c.label;
        config.client->open();
        try {
            config.client->grp_get(config.plc.groups);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const PlcGroupRegisterException& e) {
            EXPECT_STREQ(e.what(), "Group read error");
            ASSERT_EQ(e.infos.size(), 1u) << c.label;
            EXPECT_EQ(e.infos[0].reg_name, "a") << c.label;
            EXPECT_EQ(e.infos[0].kind, PLC_REGISTER_KIND_GROUP) << c.label;
            EXPECT_EQ(e.infos[0].error_code, c.code) << c.label;
        }
        EXPECT_EQ(config.reg("a")->valid, 1) << c.label;
        EXPECT_EQ(config.reg("b")->valid, 0) << c.label;
        EXPECT_EQ(config.reg("c")->valid, c.third ? 1 : 0) << c.label;
        EXPECT_EQ(fake.requests().size(), c.third ? 3u : 2u) << c.label;
        if (c.third) {
            EXPECT_EQ(config.data("c")[0], 241) << c.label;
        }
    }
}

// 64 requests are refused in grp_init with the group's first register; the 63 built stay
// listed until grp_free.
TEST(M3eGroup, TheSixtyFourthRequestIsRefused) {
    std::string registers;
    for (int i = 0; i < 64; ++i)
        registers += (i ? "," : "") + readReg("r" + std::to_string(i), "D" + std::to_string(i * 200), "int16", 100);
    McFakeServer fake(McFakeServer::Frame::E3);
    Config config(1, fake.port(), registers, PLC_MODE_READ, BLOCK);
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    std::string message;
    const PlcRegisterErrorInfo info =
        testing::registerError([&] { config.client->grp_init(config.plc.groups); }, &message);
    EXPECT_EQ(message, "Gropu request count is limit over. (64)");
    EXPECT_EQ(info.reg_name, "r0");
    EXPECT_EQ(info.kind, PLC_REGISTER_KIND_GROUP);
    EXPECT_EQ(info.error_code, "PLC-COMP003");
    EXPECT_EQ(config.plc.groups->req_count, 63);
}

// A group of a register without a request record is refused.
TEST(M3eGroup, ARegisterWithoutRecordStopsSetUp) {
    McFakeServer fake(McFakeServer::Frame::E3);
    Config config(1, fake.port(), readReg("a", "D0", "int16"), PLC_MODE_READ, RANDOM);
    try {
        config.client->grp_init(config.plc.groups);
        ADD_FAILURE() << "accepted";
    } catch (const PlcRegisterException&) {
        ADD_FAILURE() << "a register error";
    } catch (const PlcException& e) {
        EXPECT_STREQ(e.what(), "rreg is null.");
        EXPECT_EQ(e.get_error_cause(), PLC_ERROR_CAUSE_INTERNAL);
    }
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::mitsubishi
