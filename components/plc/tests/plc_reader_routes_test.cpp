// The stand-in reading component in a running core, driven through the HTTP routes alone: an
// instance is created and started over 127.0.0.1, and a refused parameter or a machine id
// without a client shows as the instance's "Error" state over GET "/components/<id>" and as the
// stored status error of the right index. Against pymodbus's server (started and stopped by
// its process id) the values read appear on out-port 1, stamped with their read time; a stopped
// peer shows the network status error and reading resumes once it is back. The status route has no handler yet, so the stored
// status is read through the control operation that route answers with (the same JSON it
// will send), in the same core.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "interface_fixture.h"
#include "modbus_peer_process.h"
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
         "PARAMETER_ERROR", json::array({"a", "interval", "50"})},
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

// The newest value of a column of out-port 1 as GET ".../outport/1/data/value" answers it
// (null before the first).
json newestValue(const json& answer, const std::string& column) {
    if (answer.contains("data") && answer["data"].is_array())
        for (const json& entry : answer["data"])
            if (entry.value("name", "") == column && entry.contains("timestamp")) return entry;
    return nullptr;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both ways of holding the connection: made and dropped each cycle, or kept open, where the
// stopped peer leaves the reader a connection that only its next read finds closed, and which
// it must drop before it can connect again.
TEST_F(PlcReaderRoutes, ReadsThePeerOntoOutportOneAndRidesOutAStoppedPeer) {
    using corvantaquor::component::standard::commons::plc::testing::ModbusPeerProcess;
    struct Case {
        const char* id;
        bool keepConnect;
    } cases[] = {{"modbus", false}, {"modbus-kept", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        ModbusPeerProcess peer;
        ASSERT_TRUE(peer.start());
        const std::string parameter =
            R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"read_timeout":3000,"keep_connect":)" +
            std::string(c.keepConnect ? "true" : "false") + R"(,"port":)" + std::to_string(peer.port()) +
            R"(,"registers":[
            {"name":"word","address":"100","data_type":"int16","enable":true,"interval":100},
            {"name":"coils","address":"0","data_type":"bool","count":4,"enable":true,"interval":100}]})";
        const json body = {{"baseid", READER_BASE}, {"name", id}, {"parameter", parameter}};
        ASSERT_EQ(call("PUT", "/components/" + id, body.dump()).status, 201);
        const int64_t started = nowNs();
        ASSERT_EQ(call("PUT", "/components/" + id + "/start", "").status / 100, 2);
        // A value newer than `after` in both columns; the answer's entries, or nulls on time-out.
        auto readAfter = [&](int64_t after) {
            std::pair<json, json> found{nullptr, nullptr};
            testing::eventually([&] {
                const json answer =
                    json::parse(call("GET", "/components/" + id + "/outport/1/data/value").body, nullptr, false);
                found = {newestValue(answer, "word"), newestValue(answer, "coils")};
                if (!found.first.is_null() && !found.second.is_null() &&
                    found.first["timestamp"].get<int64_t>() > after && found.second["timestamp"].get<int64_t>() > after)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            });
            return found;
        };
        auto [word, coils] = readAfter(0);
        ASSERT_FALSE(word.is_null()) << call("GET", "/components/" + id + "/outport/1/data/value").body;
        EXPECT_EQ(word["value"], 0x1234);
        EXPECT_EQ(coils["value"], json::array({0, 1, 0, 1}));  // a bool register's column holds bytes
        // Stamped with the read's time: after the start, not later than its arrival, and one stamp
        // for the registers read together.
        const int64_t stamp = word["timestamp"].get<int64_t>();
        EXPECT_GE(stamp, started);
        EXPECT_LE(stamp, nowNs());
        EXPECT_EQ(coils["timestamp"].get<int64_t>(), stamp);

        // The peer goes: the instance records the network error and keeps running.
        peer.stop();
        ASSERT_TRUE(testing::eventually([&] {
            const json status = newestStatus(id);
            for (const json& record : status.value("statuses", json::array()))
                for (const json& error : record.value("errors", json::array()))
                    if (error.value("id", "") == "NETWORK_ERROR") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        })) << newestStatus(id).dump();
        EXPECT_NE(json::parse(call("GET", "/components/" + id).body).value("status", ""), "Error");

        // It comes back on the same port: reading resumes with values read after its return.
        const int64_t back = nowNs();
        ASSERT_TRUE(peer.start());
        auto [again, againCoils] = readAfter(back);
        ASSERT_FALSE(again.is_null()) << call("GET", "/components/" + id + "/outport/1/data/value").body;
        EXPECT_EQ(again["value"], 0x1234);
        EXPECT_GT(again["timestamp"].get<int64_t>(), back);

        EXPECT_EQ(call("PUT", "/components/" + id + "/stop", "").status / 100, 2);
    }
}

}  // namespace
}  // namespace quor::core::interface
