// The stand-in reading component in a running framework reads the fake computer-link PLC (model
// plus) through group reads: the values the fake holds arrive in the out-port 1 columns, and the
// fake saw multi-point reads (98), not single ones.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "jtekt_fake_server.h"
#include "reader_fixture.h"

namespace quor::core::fw {
namespace {

using ClReader = testing::ReaderInstance;

TEST_F(ClReader, ReadsTheFakeComputerLinkThroughAGroupRead) {
    clfake::ClFakeServer fake(clfake::PLUS);
    fake.setWord(0, 0x1100, 1234);    // D0100, program 0 in a multi-point read
    fake.setWord(0, 0x1101, 0x0001);  // D0101..D0102
    fake.setWord(0, 0x1102, 0x0002);
    fake.setByte(1, 0x0202, 0x14);    // X0012..X0014: X is program 1 there
    const std::string parameter = R"({"machine_id":3,"machine_sub_id":2,"host":"127.0.0.1","port":)" +
                                  std::to_string(fake.port()) +
                                  R"(,"enable_group_read":true,"keep_connect":true,"registers":[
          {"name":"speed","address":"D0100","data_type":"int16","enable":true,"interval":100},
          {"name":"count","address":"D0101","data_type":"int32","enable":true,"interval":100},
          {"name":"lamps","address":"X0012","data_type":"bool","count":3,"enable":true,"interval":100}]})";
    const std::map<std::string, std::string> first = readOnce("clreader", parameter, {"speed", "count", "lamps"});
    ASSERT_EQ(first.size(), 3u);
    const int16_t s = 1234;
    const int32_t c = 0x00020001;
    EXPECT_EQ(first.at("speed"), std::string(reinterpret_cast<const char*>(&s), sizeof s));
    EXPECT_EQ(first.at("count"), std::string(reinterpret_cast<const char*>(&c), sizeof c));
    EXPECT_EQ(first.at("lamps"), std::string("\x01\x00\x01", 3));
    const std::vector<clfake::Bytes> requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    for (const clfake::Bytes& r : requests) {
        ASSERT_GE(r.size(), 5u);
        EXPECT_EQ(r[4], 0x98);
    }
    EXPECT_EQ(fake.connections(), 1u);  // keep_connect: one connection for every cycle
}

}  // namespace
}  // namespace quor::core::fw
