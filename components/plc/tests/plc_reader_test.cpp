// The stand-in reading component run by the framework: a refused parameter and a machine id
// without a client reach the instance's status as errors with their indexes; a column clash
// between registers of one name is refused before anything is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_fixture.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId READER_BASE(std::string("b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71"));

class PlcReader : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(READER_BASE, PLC_READER_PLUGIN);
    }
    std::shared_ptr<ComponentInstanceC> reader(const std::string& id, const std::string& parameter) {
        auto instance = createNative(id, READER_BASE);
        EXPECT_NE(instance, nullptr);
        instance->setParameter(parameter, true);
        return instance;
    }
    static QuorError firstStored(ComponentInstanceC& instance) {
        QuorStatusImpl stored = testing::lastStoredStatus(instance);
        return stored.errors.empty() ? QuorError{} : stored.errors.front();
    }
};

struct RefusedCase {
    const char* label;
    std::string parameter;
    uint8_t index;
};

// premain refuses: the instance does not start and its stored status names the error.
TEST_F(PlcReader, RefusedParametersAreStatusErrors) {
    const std::vector<RefusedCase> cases = {
        {"not JSON", "{machine_id:", 1},
        {"unknown data type", R"({"registers":[{"name":"a","data_type":"real","enable":true,"interval":100}]})", 1},
        {"interval below 100 ms", R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":50}]})", 1},
        {"port out of range", R"({"port":65536})", 1},
        {"one name, two column types",
         R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":100},
                          {"name":"a","data_type":"int16","count":2,"enable":true,"interval":200}]})",
         17},
    };
    int n = 0;
    for (const RefusedCase& c : cases) {
        auto instance = reader("r" + std::to_string(n++), c.parameter);
        EXPECT_EQ(testing::errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED) << c.label;
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_EQ(firstStored(*instance).index, c.index) << c.label;
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error) << c.label;
    }
}

// main finds no client for the machine id: error 3 with the id, the instance ends in error.
TEST_F(PlcReader, UnknownMachineIdIsError3WithTheId) {
    for (int id : {5, 99}) {
        auto instance = reader("m" + std::to_string(id),
                               R"({"machine_id":)" + std::to_string(id) +
                                   R"(,"host":"127.0.0.1","port":502,"registers":[{"name":"a","data_type":"int16",
                                   "enable":true,"interval":100}]})");
        instance->ready().go();
        ASSERT_TRUE(eventually([&] {
            ThreadState s = instance->getThreadState();
            return s == ThreadState::Idle || s == ThreadState::Failed;
        }));
        EXPECT_TRUE(instance->stop(true, 20));
        const QuorError error = firstStored(*instance);
        EXPECT_EQ(error.index, 3) << id;
        ASSERT_EQ(error.parameters.size(), 1u) << id;
        EXPECT_EQ(error.parameters[0].value.i, id);
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error) << id;
    }
}

}  // namespace
}  // namespace quor::core::fw
