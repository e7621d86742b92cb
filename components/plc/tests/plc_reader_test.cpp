// The stand-in reading component run by the framework: a refused parameter (with the register,
// key and value), a machine id without a client and a register the protocol refuses reach the
// instance's status as errors with their indexes and parameters, and the instance ends in Error;
// a column clash between registers of one name is refused before anything is read.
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

std::vector<std::string> textsOf(const QuorError& error) {
    std::vector<std::string> texts;
    for (const QuorErrorParameter& p : error.parameters)
        texts.push_back(p.type == QuorErrorParameter::Text ? p.text : std::to_string(p.value.i));
    return texts;
}

struct RefusedCase {
    const char* label;
    std::string parameter;
    std::vector<std::string> why;  // PARAMETER_ERROR's register name, key and value
};

std::string oneRegister(const std::string& members) {
    return R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":100,)" + members + "}]}";
}

// premain refuses: the instance does not start and its stored status names the parameter.
TEST_F(PlcReader, RefusedParametersAreStatusErrorsNamingTheParameter) {
    const std::vector<RefusedCase> cases = {
        {"not JSON", "{machine_id:", {"", "", "quoted object property name expected"}},
        {"unknown data type", oneRegister(R"("data_type":"real")"), {"a", "data_type", "real"}},
        {"interval below 100 ms", oneRegister(R"("interval":50)"), {"a", "interval", "50"}},
        {"count above 255", oneRegister(R"("count":300)"), {"a", "count", "300"}},
        {"negative count", oneRegister(R"("count":-5)"), {"a", "count", "-5"}},
        {"port out of range", R"({"port":70000})", {"", "port", "70000"}},
        {"registers not an array", R"({"registers":{"name":"a"}})", {"", "registers", R"({ "name": "a" })"}},
        {"one name, two column types",
         R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":100},
                          {"name":"a","data_type":"int16","count":2,"enable":true,"interval":200}]})",
         {"a", "name", "a"}},
    };
    int n = 0;
    for (const RefusedCase& c : cases) {
        auto instance = reader("r" + std::to_string(n++), c.parameter);
        EXPECT_EQ(testing::errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED) << c.label;
        EXPECT_TRUE(instance->stop(true, 20));
        const QuorError error = firstStored(*instance);
        EXPECT_EQ(error.index, 1) << c.label;
        EXPECT_EQ(textsOf(error), c.why) << c.label;
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error) << c.label;
    }
}

// A register the protocol refuses (a Modbus address past 16 bits) keeps the polling thread from
// reading: the instance ends in Error with that register's error, not Running with nothing read
// nor an internal error of the group set-up that never got its request.
TEST_F(PlcReader, ARefusedRegisterEndsTheInstanceWithItsError) {
    auto instance = reader("refused", R"({"machine_id":13,"host":"127.0.0.1","port":1,"registers":[
        {"name":"good","address":"100","data_type":"int16","enable":true,"interval":100},
        {"name":"bad","address":"70000","data_type":"int16","enable":true,"interval":100}]})");
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Failed; }))
        << toString(instance->getStatus());
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Error);
    EXPECT_TRUE(instance->stop(true, 20));
    const QuorError error = firstStored(*instance);
    EXPECT_EQ(error.index, 9);  // REGISTER_RANGE_ERROR
    EXPECT_EQ(textsOf(error), (std::vector<std::string>{"bad", "70000", "read"}));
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
