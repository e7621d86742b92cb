// The stand-in reading component in a running framework reads the fake computer-link PLC (model
// plus) through group reads: the values the fake holds arrive in the out-port 1 columns, and the
// fake saw multi-point reads (98), not single ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jtekt_fake_server.h"
#include "reader_fixture.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

using testing::READER_BASE;
using testing::storedValues;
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
    auto instance = std::dynamic_pointer_cast<ComponentInstanceC>(
        framework_->createComponentInstance(READER_BASE, FrameworkId("clreader")));
    ASSERT_NE(instance, nullptr);
    instance->setName("reader");
    instance->setParameter(parameter, true);
    // The columns exist once premain is over, that is when ready returns; the handles stay
    // usable after the run (the port forgets them then).
    instance->ready().go();
    const db::Column speedColumn = instance->getOutPort(1).getColumn("speed");
    const db::Column countColumn = instance->getOutPort(1).getColumn("count");
    const db::Column lampsColumn = instance->getOutPort(1).getColumn("lamps");
    ASSERT_TRUE(eventually([&] { return !storedValues(countColumn).empty(); }));
    EXPECT_TRUE(instance->stop(true, 20));
    const std::vector<std::string> speed = storedValues(speedColumn);
    const std::vector<std::string> count = storedValues(countColumn);
    ASSERT_FALSE(speed.empty());
    ASSERT_FALSE(count.empty());
    const int16_t s = 1234;
    const int32_t c = 0x00020001;
    EXPECT_EQ(speed.front(), std::string(reinterpret_cast<const char*>(&s), sizeof s));
    EXPECT_EQ(count.front(), std::string(reinterpret_cast<const char*>(&c), sizeof c));
    const std::vector<std::string> lamps = storedValues(lampsColumn);
    ASSERT_FALSE(lamps.empty());
    EXPECT_EQ(lamps.front(), std::string("\x01\x00\x01", 3));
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
