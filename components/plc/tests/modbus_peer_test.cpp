// The Modbus TCP client against pymodbus's server (a peer no one here wrote), started and
// stopped by the test by its process id: every read function and the main data types, a group
// read, FC16 and FC15 writes read back with pymodbus's own client, and a stopped peer seen as
// a network error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg.h"
#include "modbus_client.h"
#include "modbus_peer_process.h"

namespace corvantaquor::component::standard::commons::plc::modbus {
namespace {

using Bytes = std::vector<unsigned char>;

class ModbusPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.start()); }
    void startPeer() { ASSERT_TRUE(peer_.start()); }
    void stopPeer() { peer_.stop(); }
    std::string param(const std::string& registers) const {
        return R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"read_timeout":3000,"port":)" +
               std::to_string(peer_.port()) + R"(,"registers":[)" + registers + "]}";
    }
    // Opens the client, retrying while the peer is still starting (an interpreter starting on a
    // loaded machine may take seconds).
    static void openWhenUp(PlcClient& client) {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            try {
                client.open();
                return;
            } catch (const PlcNetworkException&) {
                usleep(20000);
            }
        }
        FAIL() << "peer never listened";
    }
    std::string readBack(const char* kind, int address, int count) const { return peer_.readBack(kind, address, count); }

    testing::ModbusPeerProcess peer_;
};

Bytes dataOf(const _reg_t& r, int n) {
    auto* p = static_cast<unsigned char*>(r.data);
    return Bytes(p, p + n);
}

TEST_F(ModbusPeer, ReadsEveryFunctionSingleAndGrouped) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(param(R"(
        {"name":"i16","address":"100","data_type":"int16","enable":true,"interval":100},
        {"name":"i32","address":"101","data_type":"int32","endian":"big","enable":true,"interval":100},
        {"name":"str","address":"110","data_type":"string","count":3,"enable":true,"interval":100},
        {"name":"coils","address":"0","data_type":"bool","count":10,"enable":true,"interval":100},
        {"name":"inputs","address":"0","data_type":"bool","count":6,"modbus_func":2,"enable":true,"interval":100},
        {"name":"ir","address":"5","data_type":"uint16","count":2,"modbus_func":4,"enable":true,"interval":100},
        {"name":"far","address":"250","data_type":"uint16","enable":true,"interval":100})").c_str(),
                       &plc, PLC_MODE_READ),
              0);
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_init(&plc.regs[i]);
    ASSERT_TRUE(client->is_enable_grp_func());

    auto check = [&](const char* label) {
        SCOPED_TRACE(label);
        auto byName = [&](const char* n) -> _reg_t& {
            for (int i = 0; i < plc.reg_count; ++i)
                if (strcmp(plc.regs[i].name, n) == 0) return plc.regs[i];
            return plc.regs[0];
        };
        for (int i = 0; i < plc.reg_count; ++i) EXPECT_EQ(plc.regs[i].valid, 1) << plc.regs[i].name;
        EXPECT_EQ(dataOf(byName("i16"), 2), (Bytes{0x34, 0x12}));
        EXPECT_EQ(dataOf(byName("i32"), 4), (Bytes{0xB3, 0xB2, 0xB1, 0xB0}));
        EXPECT_EQ(dataOf(byName("str"), 3), (Bytes{0x42, 0x41, 0x00}));
        EXPECT_EQ(dataOf(byName("coils"), 10), (Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
        EXPECT_EQ(dataOf(byName("inputs"), 6), (Bytes{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(dataOf(byName("ir"), 4), (Bytes{2005 & 0xFF, 2005 >> 8, 2006 & 0xFF, 2006 >> 8}));
        EXPECT_EQ(dataOf(byName("far"), 2), (Bytes{1250 & 0xFF, 1250 >> 8}));
    };
    for (int i = 0; i < plc.reg_count; ++i) client->reg_get(&plc.regs[i]);
    check("single");

    for (int i = 0; i < plc.reg_count; ++i) {
        plc.regs[i].valid = 0;
        memset(plc.regs[i].data, 0, plc.regs[i].data_size);
    }
    _rgrp_t* grp = plc.groups;
    ASSERT_NE(grp, nullptr);
    client->grp_init(grp);
    EXPECT_EQ(grp->req_count, 1);  // the three holding registers near 100 share one request
    client->grp_get(grp);
    check("group");

    client->grp_free(grp);
    for (int i = 0; i < plc.reg_count; ++i) client->reg_free(&plc.regs[i]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

TEST_F(ModbusPeer, WritesReadBackByThePeersClient) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(param(R"(
        {"address":"200","data_type":"int32","endian":"big"},
        {"address":"210","data_type":"string","count":5},
        {"address":"50","data_type":"bool","count":10})").c_str(),
                       &plc, PLC_MODE_WRITE),
              0);
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    for (int i = 0; i < plc.wreg_count; ++i) client->wreg_init(&plc.wregs[i]);

    uint64_t v32 = 0x00010002;
    wval_t word{&v32, nullptr, DT_I32, 1, 8};
    client->wreg_put(&plc.wregs[0], &word);
    char text[] = "ABC";
    wval_t str{nullptr, text, DT_STR, 5, 4};
    client->wreg_put(&plc.wregs[1], &str);
    uint64_t bits[10] = {1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
    wval_t coils{bits, nullptr, DT_BOOL, 10, 80};
    client->wreg_put(&plc.wregs[2], &coils);

    EXPECT_EQ(readBack("holding", 200, 2), "1 2");
    EXPECT_EQ(readBack("holding", 210, 3), std::to_string(0x4241) + " " + std::to_string(0x0043) + " 0");
    EXPECT_EQ(readBack("holding", 212, 1), "0");
    EXPECT_EQ(readBack("coils", 50, 10), "1 1 0 0 1 0 1 0 0 1");

    for (int i = 0; i < plc.wreg_count; ++i) client->wreg_free(&plc.wregs[i]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

// A stopped peer: the read fails as a network error; once it is back a new connection reads.
TEST_F(ModbusPeer, StoppedPeerIsANetworkErrorThenReadingResumes) {
    _plc_t plc{};
    ASSERT_EQ(cfg_init(param(R"({"name":"i16","address":"100","data_type":"int16","enable":true,"interval":100})")
                           .c_str(),
                       &plc, PLC_MODE_READ),
              0);
    auto client = PlcClient::create_client(&plc);
    openWhenUp(*client);
    client->reg_init(&plc.regs[0]);
    client->reg_get(&plc.regs[0]);
    EXPECT_EQ(plc.regs[0].valid, 1);

    stopPeer();
    EXPECT_THROW(client->reg_get(&plc.regs[0]), PlcNetworkException);
    EXPECT_EQ(plc.regs[0].valid, 0);
    client->close();

    startPeer();
    openWhenUp(*client);
    client->reg_get(&plc.regs[0]);
    EXPECT_EQ(plc.regs[0].valid, 1);
    EXPECT_EQ(dataOf(plc.regs[0], 2), (Bytes{0x34, 0x12}));

    client->reg_free(&plc.regs[0]);
    client->close();
    client.reset();
    cfg_term(&plc);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc::modbus
