// The stand-in reading component in a running core, driven through the HTTP routes alone: an
// instance is created and started over 127.0.0.1, and a refused parameter or a machine id
// without a client shows as the instance's "Error" state over GET "/components/<id>" and as the
// stored status error of the right index. The status route has no handler yet, so the stored
// status is read through the control operation that route answers with (the same JSON it
// will send), in the same core.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interface_fixture.h"
#include "route_test_support.h"
#include "status_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;

const std::string READER_BASE = "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71";

class PlcReaderRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        // Discovery reads a folder: the stand-in gets one of its own beside the test types.
        const std::filesystem::path folder = tmp_ / "plugins";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(PLC_READER_PLUGIN, folder / "plc-reader-component.so");
        framework_->loadSoComponents(folder, (tmp_ / "quor_config.json").string());
        interface_->start();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    // Creates the instance under a chosen id with the parameter as a JSON text, starts it and
    // waits until its state says "Error" over the routes.
    void createStartAndFail(const std::string& id, const std::string& parameter) {
        const json body = {{"baseid", READER_BASE}, {"name", id}, {"parameter", parameter}};
        HttpAnswer created = call("PUT", "/components/" + id, body.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        HttpAnswer started = call("PUT", "/components/" + id + "/start", "");
        EXPECT_NE(started.status, 404) << started.body;
        ASSERT_TRUE(testing::eventually([&] {
            return json::parse(call("GET", "/components/" + id).body).value("status", "") == "Error";
        })) << call("GET", "/components/" + id).body;
    }
    // The newest stored status record as the status route answers it.
    json newestStatus(const std::string& id) {
        auto result = control_->getComponentStatus(id, time::QuorTime(0), time::QuorTime(0), false);
        EXPECT_EQ(result.status, 200);
        json out;
        to_json(out, result.payload);
        return out;
    }
    // The error type at an index as GET "/componentbases/<id>" lists it.
    std::string errorTypeAt(std::size_t index) {
        json base = json::parse(call("GET", "/componentbases/" + READER_BASE).body);
        return base["error_types"].at(index).value("id", "");
    }
};

TEST_F(PlcReaderRoutes, RefusedParameterAndUnknownMachineIdAreStatusErrors) {
    ASSERT_EQ(errorTypeAt(1), "PARAMETER_ERROR");
    ASSERT_EQ(errorTypeAt(3), "INVALID_PLC_TYPE");
    struct Case {
        const char* id;
        std::string parameter;
        std::string error;
        json parameters;
    } cases[] = {
        {"refused", R"({"registers":[{"name":"a","data_type":"int16","enable":true,"interval":50}]})",
         "PARAMETER_ERROR", json::array()},
        {"unknown-machine",
         R"({"machine_id":5,"host":"127.0.0.1","port":502,
             "registers":[{"name":"a","data_type":"int16","enable":true,"interval":100}]})",
         "INVALID_PLC_TYPE", json::array({5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        createStartAndFail(c.id, c.parameter);
        json status = newestStatus(c.id);
        ASSERT_EQ(status["statuses"].size(), 1u) << status.dump();
        const json& record = status["statuses"][0];
        ASSERT_EQ(record["errors"].size(), 1u) << status.dump();
        EXPECT_EQ(record["errors"][0].value("id", ""), c.error) << status.dump();
        EXPECT_EQ(record["errors"][0]["parameter"], c.parameters) << status.dump();
        EXPECT_EQ(call("PUT", "/components/" + std::string(c.id) + "/stop", "").status / 100, 2);
    }
}

}  // namespace
}  // namespace quor::core::interface
