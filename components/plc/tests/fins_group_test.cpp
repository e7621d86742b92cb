// FinsClient group reads against the fake FINS/TCP server: how grp_init sorts registers and cuts
// 01 04 requests, the request bytes, values placed into each register, and what a failing
// request (end code, wrong area code echo, short reply, dropped stream) leaves behind.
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

constexpr int FINS = 4;
constexpr unsigned DM = 0x82, CIO = 0xB0;
const std::string GROUP = R"(,"enable_group_read":true)";

void setUp(Config& config) {
    for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
    for (_rgrp_t* g = config.plc.groups; g != nullptr; g = g->next) config.client->grp_init(g);
}

struct Shape {
    uint16_t roff, rcnt, wcnt, req_size;
    bool operator==(const Shape& o) const {
        return roff == o.roff && rcnt == o.rcnt && wcnt == o.wcnt && req_size == o.req_size;
    }
};
std::ostream& operator<<(std::ostream& out, const Shape& s) {
    return out << "{roff " << s.roff << " rcnt " << s.rcnt << " wcnt " << s.wcnt << " size " << s.req_size << "}";
}

std::vector<Shape> shapes(const _rgrp_t* g) {
    std::vector<Shape> out;
    for (const _grp_req* q = g->reqs; q != nullptr; q = q->next) out.push_back({q->roff, q->rcnt, q->wcnt, q->req_size});
    return out;
}

std::string registers(int n, int count, int step) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + readReg("r" + std::to_string(i), "D" + std::to_string(step * i), "int16", count);
    return out;
}

// Members and singles, the split at 167 elements and the member limit of 100 elements.
TEST(FinsGroup, SortsRegistersAndCutsRequests) {
    struct Case {
        const char* label;
        std::string registers;
        std::vector<Shape> requests;
        int members, singles;
        std::vector<std::string> order;  // names in reg_array
    };
    const std::vector<Case> cases = {
        {"the example", readReg("a", "D100", "int16") + "," + readReg("b", "D200", "int32") + "," +
                            readReg("c", "CIO0.00", "bool", 3),
         {{0, 3, 6, 52}}, 3, 0, {"a", "b", "c"}},
        {"90 and 80 split", readReg("a", "D0", "int16", 90) + "," + readReg("b", "D200", "int16", 80),
         {{0, 1, 90, 388}, {1, 1, 80, 348}}, 2, 0, {"a", "b"}},
        {"150 elements read alone, after the members",
         readReg("big", "D0", "int16", 150) + "," + readReg("a", "D500", "int16"), {{0, 1, 1, 32}}, 1, 1, {"a", "big"}},
        {"100 elements are a member", readReg("a", "D0", "int16", 100) + "," + readReg("b", "D200", "int16", 67),
         {{0, 2, 167, 696}}, 2, 0, {"a", "b"}},
        {"101 elements are read alone", readReg("a", "D0", "int16", 101), {}, 0, 1, {"a"}},
        {"all above the limit", readReg("a", "D0", "int32", 60) + "," + readReg("b", "D500", "double", 30), {}, 0, 2,
         {"a", "b"}},
    };
    FinsFakeServer fake;
    for (const Case& c : cases) {
        Config config(FINS, fake.port(), c.registers, PLC_MODE_READ, GROUP);
        setUp(config);
        const _rgrp_t* g = config.plc.groups;
        EXPECT_EQ(shapes(g), c.requests) << c.label;
        EXPECT_EQ(g->grp_count, c.members) << c.label;
        EXPECT_EQ(g->single_count, c.singles) << c.label;
        EXPECT_EQ(g->req_count, c.requests.size()) << c.label;
        ASSERT_EQ(g->reg_array_count, static_cast<int>(c.order.size())) << c.label;
        for (size_t i = 0; i < c.order.size(); ++i) EXPECT_STREQ(g->reg_array[i]->name, c.order[i].c_str()) << c.label;
    }
    EXPECT_TRUE(fake.messages().empty());
}

// The documented three-register request, byte for byte, and each register's share of the 15
// data bytes.
TEST(FinsGroup, ExampleRequestBytesAndPlacement) {
    FinsFakeServer fake;
    fake.setWord(DM, 100, 0x1234);
    fake.setWord(DM, 200, 0xA0A1);
    fake.setWord(DM, 201, 0xB0B1);
    fake.setWord(CIO, 0, 0x0005);  // bits 0 and 2
    Config config(FINS, fake.port(), readReg("a", "D100", "int16") + "," + readReg("b", "D200", "int32") + "," +
                                         readReg("c", "CIO0.00", "bool", 3),
                  PLC_MODE_READ, GROUP);
    setUp(config);
    const Bytes expected = bytes({'F',  'I',  'N',  'S',  0,    0,    0,    0x2C, 0,    0,    0,    2,    0,
                                  0,    0,    0,    0x80, 0,    2,    0,    0,    0,    0,    0,    0,    0x50,
                                  1,    4,    0x82, 0x00, 0x64, 0x00, 0x82, 0x00, 0xC8, 0x00, 0x82, 0x00, 0xC9,
                                  0x00, 0x30, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x02});
    const _grp_req* q = config.plc.groups->reqs;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(q->buf), static_cast<uint8_t*>(q->buf) + q->req_size), expected);
    size_t dataBytes = 0;
    fake.answer([&](size_t, const Bytes&, const Bytes& proper) {
        if (proper.size() > 30) dataBytes = proper.size() - 30;
        return Reply{{proper}, false};
    });
    config.client->open();
    config.client->grp_get(config.plc.groups);
    EXPECT_EQ(dataBytes, 15u);
    EXPECT_EQ(fake.messages().back(), expected);
    EXPECT_EQ(config.data("a"), bytes({0x34, 0x12}));
    EXPECT_EQ(config.data("b"), bytes({0xA1, 0xA0, 0xB1, 0xB0}));
    EXPECT_EQ(config.data("c"), bytes({1, 0, 1}));
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(config.reg(name)->valid, 1) << name;
}

// The elements of bit registers across a word, timer flags, counters, task status and strings
// (an odd count holds one byte less than its two elements bring).
TEST(FinsGroup, ElementsOfEachRegisterKind) {
    FinsFakeServer fake;
    fake.setWord(0xB1, 10, 0x8000);  // W10.15
    fake.setWord(0xB1, 11, 0x0002);  // W11.01
    fake.setByte(0x09, 6, 1);        // T6 done
    fake.setWord(0x89, 0x8005, 0x0304);
    fake.setByte(0x46, 2, 0x7F);
    fake.setWord(DM, 50, 0x4142);
    fake.setWord(DM, 51, 0x4344);
    fake.setWord(DM, 52, 0x4546);
    Config config(FINS, fake.port(),
                  readReg("w", "W10.14", "bool", 4) + "," + readReg("t", "T5", "bool", 3) + "," +
                      readReg("c", "C5", "int16") + "," + readReg("k", "TK2", "uint16") + "," +
                      readReg("s", "D50", "string", 5),
                  PLC_MODE_READ, GROUP);
    setUp(config);
    const auto* q = static_cast<const uint8_t*>(config.plc.groups->reqs->buf);
    const Bytes elements(q + 28, q + config.plc.groups->reqs->req_size);
    EXPECT_EQ(elements, bytes({0x31, 0x00, 0x0A, 0x0E, 0x31, 0x00, 0x0A, 0x0F, 0x31, 0x00, 0x0B, 0x00, 0x31, 0x00,
                               0x0B, 0x01, 0x09, 0x00, 0x05, 0x00, 0x09, 0x00, 0x06, 0x00, 0x09, 0x00, 0x07, 0x00,
                               0x89, 0x80, 0x05, 0x00, 0x46, 0x00, 0x02, 0x00, 0x82, 0x00, 0x32, 0x00, 0x82, 0x00,
                               0x33, 0x00, 0x82, 0x00, 0x34, 0x00}));
    config.client->open();
    config.client->grp_get(config.plc.groups);
    EXPECT_EQ(config.data("w"), bytes({0, 1, 0, 1}));
    EXPECT_EQ(config.data("t"), bytes({0, 1, 0}));
    EXPECT_EQ(config.data("c"), bytes({0x04, 0x03}));
    EXPECT_EQ(config.data("k"), bytes({0x7F, 0x00}));
    EXPECT_EQ(config.data("s"), bytes({'A', 'B', 'C', 'D', 'E'}));
}

// A request that fails does not stop the others; the cycle ends with one group error per
// failed request, each naming the group's first register.
TEST(FinsGroup, FailedRequestsAreCollected) {
    struct Case {
        const char* label;
        std::function<Bytes(const Bytes& request, const Bytes& proper)> reply;  // for the first request
        std::string message;
        int type;
        bool firstPlaced;  // the first register of the failing request kept its new value
    };
    const std::vector<Case> cases = {
        {"end code 11 03",
         [](const Bytes& rq, const Bytes&) { return FinsFakeServer::commandReply(rq, 0x11, 0x03, {}); },
         "Failed to execute FINS command. [ cmd=0104 mec=0x11 sec=0x03 rcmd=0104 m1=grp_read m2= ]",
         PLC_REGISTER_ERROR_PROTOCOL, false},
        {"area code B0 where 82 was asked",
         [](const Bytes&, const Bytes& p) {
             Bytes b = p;
             b[30 + 3 * 90] = 0xB0;  // the second register's first entry
             return b;
         },
         "Invalid data type from group read [82][B0]", PLC_REGISTER_ERROR_DATA_TYPE, true},
        {"a short reply",
         [](const Bytes&, const Bytes& p) {
             Bytes b(p.begin(), p.end() - 3);
             b[6] = static_cast<uint8_t>((p.size() - 11) >> 8);
             b[7] = static_cast<uint8_t>(p.size() - 11);
             return b;
         },
         "Failed to execute FINS command, invalid data length. [ rname=a raddr=D0 dlen=447 dlen2=450 ]",
         PLC_REGISTER_ERROR_PROTOCOL, false},
    };
    for (const Case& c : cases) {
        FinsFakeServer fake;
        fake.setWord(DM, 0, 0x0102);
        fake.setWord(DM, 1000, 0x0304);
        fake.setWord(DM, 2000, 0x0506);
        fake.answer([&](size_t n, const Bytes& rq, const Bytes& proper) {
            return Reply{{n == 1 ? c.reply(rq, proper) : proper}, false};
        });
        // a (90) and b (60) share the first request; z (80) has the second.
        Config config(FINS, fake.port(),
                      readReg("a", "D0", "int16", 90) + "," + readReg("b", "D1000", "int16", 60) + "," +
                          readReg("z", "D2000", "int16", 80),
                      PLC_MODE_READ, GROUP);
        setUp(config);
        ASSERT_EQ(config.plc.groups->req_count, 2) << c.label;
        for (const char* name : {"a", "b", "z"}) memset(config.reg(name)->data, 0x5A, 2);
        config.client->open();
        try {
            config.client->grp_get(config.plc.groups);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const PlcGroupRegisterException& e) {
            EXPECT_STREQ(e.what(), "Group read error") << c.label;
            ASSERT_EQ(e.infos.size(), 1u) << c.label;
            EXPECT_EQ(e.infos[0].error_type, c.type) << c.label;
            EXPECT_EQ(e.infos[0].kind, PLC_REGISTER_KIND_GROUP) << c.label;
            EXPECT_EQ(e.infos[0].reg_name, "a") << c.label;
            EXPECT_EQ(e.infos[0].reg_address, "D0") << c.label;
            EXPECT_EQ(e.infos[0].error_code, c.type == PLC_REGISTER_ERROR_PROTOCOL ? "PLC-COMP010" : "") << c.label;
        }
        EXPECT_EQ(config.reg("a")->valid, c.firstPlaced ? 1 : 0) << c.label;
        EXPECT_EQ(config.data("a")[0], c.firstPlaced ? 0x02 : 0x5A) << c.label;
        EXPECT_EQ(config.reg("b")->valid, 0) << c.label;
        EXPECT_EQ(config.data("b")[0], 0x5A) << c.label;
        EXPECT_EQ(config.reg("z")->valid, 1) << c.label;  // the next request was still performed
        EXPECT_EQ(config.data("z")[0], 0x06) << c.label;
        EXPECT_EQ(fake.opened(), 1u) << c.label;
    }
}

// A reply that fails its framing drops the connection: the cycle stops there with the error it
// found, and the next open connects and exchanges nodes again. Replies trickled in pieces are
// gathered whole.
TEST(FinsGroup, DroppedStreamStopsTheCycleAndSplitRepliesAreGathered) {
    FinsFakeServer fake;
    fake.setWord(DM, 2000, 0x0506);
    fake.answer([](size_t n, const Bytes&, const Bytes& p) {
        if (n == 1) {
            Bytes b = p;
            b[0] = 'G';
            return Reply{{b}, false};
        }
        if (n >= 4) {  // every later command reply in pieces of 7 bytes
            Reply r;
            for (size_t at = 0; at < p.size(); at += 7)
                r.pieces.push_back(Bytes(p.begin() + at, p.begin() + std::min(p.size(), at + 7)));
            return r;
        }
        return Reply{{p}, false};
    });
    Config config(FINS, fake.port(),
                  readReg("a", "D0", "int16", 90) + "," + readReg("z", "D2000", "int16", 80) + "," +
                      readReg("big", "D3000", "int16", 120),
                  PLC_MODE_READ, GROUP);
    setUp(config);
    config.client->open();
    try {
        config.client->grp_get(config.plc.groups);
        ADD_FAILURE() << "no exception";
    } catch (const PlcGroupRegisterException& e) {
        ASSERT_EQ(e.infos.size(), 1u);
        EXPECT_EQ(e.infos[0].error_code, "PLC-COMP010");
    }
    EXPECT_EQ(fake.messages().size(), 2u);  // neither the second request nor the single read
    EXPECT_TRUE(config.client->open());
    config.client->grp_get(config.plc.groups);
    EXPECT_EQ(config.data("z")[0], 0x06);
    for (const char* name : {"a", "z", "big"}) EXPECT_EQ(config.reg(name)->valid, 1) << name;
    EXPECT_EQ(fake.opened(), 2u);
}

// 64 requests are one too many: set-up fails naming the register that no longer fitted into the
// request being closed (the group's first register for the last request); the requests built so
// far stay until grp_free.
TEST(FinsGroup, The64thRequestIsRefused) {
    struct Case {
        int registers;
        const char* named;
    };
    FinsFakeServer fake;
    for (const Case c : {Case{64, "r0"}, Case{65, "r64"}}) {
        Config config(FINS, fake.port(), registers(c.registers, 100, 100), PLC_MODE_READ, GROUP);
        for (int i = 0; i < config.plc.reg_count; ++i) config.client->reg_init(&config.plc.regs[i]);
        _rgrp_t* g = config.plc.groups;
        try {
            config.client->grp_init(g);
            ADD_FAILURE() << "no exception";
        } catch (const PlcRegisterException& e) {
            EXPECT_STREQ(e.what(), "Gropu request count is limit over. 64");
            EXPECT_EQ(e.info.error_code, "PLC-COMP003");
            EXPECT_EQ(e.info.error_type, PLC_REGISTER_ERROR_PROTOCOL);
            EXPECT_EQ(e.info.kind, PLC_REGISTER_KIND_GROUP);
            EXPECT_EQ(e.info.reg_name, c.named);
        }
        EXPECT_EQ(g->req_count, 63);
    }
    // 63 registers of 100 elements fit: one request each.
    Config fits(FINS, fake.port(), registers(63, 100, 100), PLC_MODE_READ, GROUP);
    setUp(fits);
    EXPECT_EQ(fits.plc.groups->req_count, 63);
    EXPECT_TRUE(fake.messages().empty());
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::omron
