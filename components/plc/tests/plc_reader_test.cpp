// The stand-in reading component run by the framework: every refusal a start can find out (a
// key its table or cfg_init refuses, a machine id without a client, a register the protocol
// refuses) fails the start, and the instance's stored status names it with its index and
// parameters; a column clash between registers of one name is refused before anything is read.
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
    int n_ = 0;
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

// A parameter that starts, with the given members of the PLC and of its one register replaced
// or added (a later duplicate key wins in the JSON reading of both checks; "registers" comes
// last, so it cannot be replaced this way).
std::string parameterWith(const std::string& plcMembers, const std::string& registerMembers = "") {
    return R"({"machine_id":13,"host":"127.0.0.1","port":1,)" + plcMembers + (plcMembers.empty() ? "" : ",") +
           R"("registers":[{"name":"a","address":"0","data_type":"int16","enable":true,"interval":100)" +
           (registerMembers.empty() ? "" : "," + registerMembers) + "}]}";
}

// premain refuses: the start fails and the stored status names the parameter.
TEST_F(PlcReader, RefusedParametersAreStatusErrorsNamingTheParameter) {
    const std::vector<RefusedCase> cases = {
        {"not JSON", "{machine_id:", {"", "", "{machine_id:"}},
        {"machine id as text", parameterWith(R"("machine_id":"13")"), {"", "machine_id", "13"}},
        {"machine id absent", R"({"host":"h","port":1})", {"", "machine_id", ""}},
        {"port 0", parameterWith(R"("port":0)"), {"", "port", "0"}},
        {"port past 16 bits", parameterWith(R"("port":70000)"), {"", "port", "70000"}},
        {"slave id past a byte", parameterWith(R"("slave_id":256)"), {"", "slave_id", "256"}},
        {"endian middle", parameterWith(R"("endian":"middle")"), {"", "endian", "middle"}},
        {"keep_connect as a number", parameterWith(R"("keep_connect":1)"), {"", "keep_connect", "1"}},
        {"time-out as text", parameterWith(R"("read_timeout":"500")"), {"", "read_timeout", "500"}},
        {"registers not an array", R"({"machine_id":13,"host":"h","port":1,"registers":{"name":"a"}})",
         {"", "registers", R"({"name":"a"})"}},
        {"unknown data type", parameterWith("", R"("data_type":"real")"), {"a", "data_type", "real"}},
        {"data type absent", R"({"machine_id":13,"host":"h","port":1,"registers":[{"name":"a","address":"0",
         "interval":100}]})", {"a", "data_type", ""}},
        {"address absent", R"({"machine_id":13,"host":"h","port":1,"registers":[{"name":"a","data_type":"int16",
         "interval":100}]})", {"a", "address", ""}},
        {"interval as text", parameterWith("", R"("interval":"200")"), {"a", "interval", "200"}},
        {"interval below 100 ms", parameterWith("", R"("interval":50)"), {"a", "interval", "50"}},
        {"count above 255", parameterWith("", R"("count":300)"), {"a", "count", "300"}},
        {"negative count", parameterWith("", R"("count":-5)"), {"a", "count", "-5"}},
        {"modbus_func 0", parameterWith("", R"("modbus_func":0)"), {"a", "modbus_func", "0"}},
        {"modbus_func 5", parameterWith("", R"("modbus_func":5)"), {"a", "modbus_func", "5"}},
        {"register endian middle", parameterWith("", R"("endian":"Middle")"), {"a", "endian", "Middle"}},
        {"one name, two column types",
         R"({"machine_id":13,"host":"h","port":1,"registers":[
             {"name":"a","address":"0","data_type":"int16","enable":true,"interval":100},
             {"name":"a","address":"1","data_type":"int16","count":2,"enable":true,"interval":200}]})",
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

// Texts the library reads without regard to case pass in any case; time-outs of 0 or below
// count as 500 ms, as they always have.
TEST_F(PlcReader, LenienciesTheLibraryDefinesStart) {
    const std::string accepted[] = {
        parameterWith(R"("endian":"BIG")", R"("data_type":"Int16","endian":"Little")"),
        parameterWith(R"("connect_timeout":0,"read_timeout":-1)"),
        parameterWith(R"("machine_sub_id":4,"slave_id":0,"log_value_print":0)"),
    };
    int n = 0;
    for (const std::string& parameter : accepted) {
        auto instance = reader("ok" + std::to_string(n++), parameter);
        ComponentStarter starter = instance->ready();
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Running) << parameter;
        EXPECT_TRUE(instance->stop(true, 20)) << parameter;
    }
}

// A register the protocol refuses (a Modbus address past 16 bits, a JTEKT address without a
// model to look it up in) fails the start with that register's error, not Running with nothing
// read nor an internal error of the group set-up that never got its request.
TEST_F(PlcReader, ARefusedRegisterFailsTheStartWithItsError) {
    const struct {
        const char* label;
        std::string parameter;
        int index;
        std::vector<std::string> texts;
    } cases[] = {
        {"modbus address", R"({"machine_id":13,"host":"127.0.0.1","port":1,"registers":[
            {"name":"good","address":"100","data_type":"int16","enable":true,"interval":100},
            {"name":"bad","address":"70000","data_type":"int16","enable":true,"interval":100}]})",
         9, {"bad", "70000", "read"}},  // REGISTER_RANGE_ERROR
        {"disabled too", R"({"machine_id":13,"host":"127.0.0.1","port":1,"registers":[
            {"name":"bad","address":"70000","data_type":"int16","interval":100}]})",
         9, {"bad", "70000", "read"}},
        {"jtekt without a model", R"({"machine_id":3,"host":"127.0.0.1","port":1,"registers":[
            {"name":"d","address":"D0100","data_type":"int16","enable":true,"interval":100}]})",
         9, {"d", "D0100", "read"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto instance = reader("refused" + std::to_string(n++), c.parameter);
        EXPECT_EQ(testing::errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED) << c.label;
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error) << c.label;
        EXPECT_TRUE(instance->stop(true, 20));
        const QuorError error = firstStored(*instance);
        EXPECT_EQ(error.index, c.index) << c.label;
        EXPECT_EQ(textsOf(error), c.texts) << c.label;
    }
}

// No client for the machine id: the start fails with error 3 and the id.
TEST_F(PlcReader, UnknownMachineIdFailsTheStartWithError3) {
    for (int id : {0, 5, 12, 99, -1}) {
        auto instance = reader("m" + std::to_string(n_++), parameterWith(R"("machine_id":)" + std::to_string(id)));
        EXPECT_EQ(testing::errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED) << id;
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
