// The stand-in reading component in a running framework reads the fake 3E server through group
// reads: the values the fake holds arrive in the out-port 1 columns, and the fake saw random
// reads, not batch reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mc_fake_server.h"
#include "reader_fixture.h"

namespace quor::core::fw {
namespace {

using McReader = testing::ReaderInstance;

TEST_F(McReader, ReadsTheFake3eServerThroughAGroupRead) {
    mcfake::McFakeServer fake(mcfake::McFakeServer::Frame::E3);
    fake.setWord(0xA8, 100, 1234);
    fake.setWord(0xA8, 101, 0x0001);
    fake.setWord(0xA8, 102, 0x0002);
    const std::string parameter = R"({"machine_id":1,"host":"127.0.0.1","port":)" + std::to_string(fake.port()) +
                                  R"(,"enable_group_read":true,"keep_connect":true,"registers":[
          {"name":"speed","address":"D100","data_type":"int16","enable":true,"interval":100},
          {"name":"count","address":"D101","data_type":"int32","enable":true,"interval":100}]})";
    const std::map<std::string, std::string> first = readOnce("mcreader", parameter, {"speed", "count"});
    ASSERT_EQ(first.size(), 2u);
    const int16_t s = 1234;
    const int32_t c = 0x00020001;
    EXPECT_EQ(first.at("speed"), std::string(reinterpret_cast<const char*>(&s), sizeof s));
    EXPECT_EQ(first.at("count"), std::string(reinterpret_cast<const char*>(&c), sizeof c));
    const std::vector<mcfake::Bytes> requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    for (const mcfake::Bytes& r : requests) {
        ASSERT_GE(r.size(), 15u);
        EXPECT_EQ(r[11] | (r[12] << 8), 0x0403);
    }
    EXPECT_EQ(fake.connections(), 1u);  // keep_connect: one connection for every cycle
}

}  // namespace
}  // namespace quor::core::fw
