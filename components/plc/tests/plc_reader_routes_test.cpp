// The stand-in reading component in a running core, driven through the HTTP routes alone: an
// instance is created and started over 127.0.0.1. A refused parameter or a machine id without a
// client fails the start (500, error 155, the instance's first error in the answer) with one
// ERROR line from the component, and shows as the instance's "Error" state and its stored
// status error. Against pymodbus's server (started and stopped by its process id) an instance
// whose parameter leaves every defaulted key out starts without an ERROR line, and the values
// read appear on out-port 1, stamped with their read time; a stopped peer shows the network
// status error and reading resumes once it is back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interface_fixture.h"
#include "modbus_peer_process.h"
#include "route_test_support.h"
#include "socket_clients.h"
#include "status_records.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::HttpAnswer;

const std::string READER_BASE = "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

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

// The cases of the outside run that started and then sat in Error or took the value, and a
// register the protocol refuses: each start answers 500 with error 155 naming the instance's
// error, the component writes one ERROR line (then the framework its own, naming the error),
// and the instance is in Error with that error stored.
TEST_F(PlcReaderRoutes, RefusedStartsAnswer500WithTheReason) {
    ASSERT_EQ(errorTypeAt(1), "PARAMETER_ERROR");
    ASSERT_EQ(errorTypeAt(3), "INVALID_PLC_TYPE");
    const std::string plc = R"("host":"127.0.0.1","port":502,)";
    const std::string good = R"("name":"a","data_type":"int16","enable":true,"interval":100)";
    // The same without its interval, for the cases that give their own (a member named twice is
    // refused before any start).
    const std::string goodBut = R"("name":"a","data_type":"int16","enable":true)";
    const std::string at0 = R"(,"address":"0")";
    // As long as a parameter may be (1 MiB) leaves room for: the rest of its parameter.
    const std::size_t longName = (1 << 20) - 512;
    const std::string cutName = std::string(64, 'n') + "...(" + std::to_string(longName - 64) + " bytes left out)";
    struct Case {
        const char* id;
        std::string parameter;
        std::string error;
        json parameters;
        std::string line;  // the component's ERROR line holds it
    } cases[] = {
        {"machine-5", R"({"machine_id":5,)" + plc + R"("registers":[{)" + good + at0 + "}]}", "INVALID_PLC_TYPE",
         json::array({5}), "Invalid plc type (machine_id:5)"},
        {"machine-text", R"({"machine_id":"13",)" + plc + R"("registers":[{)" + good + at0 + "}]}", "PARAMETER_ERROR",
         json::array({"", "machine_id", "13"}), "machine_id: must be an integer from -2147483648 to 2147483647, not 13"},
        // Cut to 32 bits by json-c it was refused as INVALID_PLC_TYPE [2147483647].
        {"machine-2p64", R"({"machine_id":18446744073709551629,)" + plc + R"("registers":[{)" + good + at0 + "}]}",
         "PARAMETER_ERROR", json::array({"", "machine_id", "1.8446744073709552e+19"}),
         "machine_id: must be an integer from -2147483648 to 2147483647, not 1.8446744073709552e+19"},
        // Without an upper bound a silent PLC was asked once in 20 s and nothing was reported.
        {"read-timeout-1e300", R"({"machine_id":13,"read_timeout":1e300,)" + plc + R"("registers":[{)" + good + at0 +
                                   "}]}",
         "PARAMETER_ERROR", json::array({"", "read_timeout", "1e+300"}),
         "read_timeout: must be an integer of at most 60000, not 1e+300"},
        {"connect-timeout-2p32", R"({"machine_id":13,"connect_timeout":4294967796,)" + plc + R"("registers":[{)" + good +
                                     at0 + "}]}",
         "PARAMETER_ERROR", json::array({"", "connect_timeout", "4294967796"}),
         "connect_timeout: must be an integer of at most 60000, not 4294967796"},
        // A register that is no object was refused as a data type nobody gave (["", "data_type", ""]).
        {"register-text", R"({"machine_id":13,)" + plc + R"("registers":["abc"]})", "PARAMETER_ERROR",
         json::array({"", "registers[0]", "abc"}), "A register must be an object. (registers[0]: abc)"},
        // A megabyte name failed the column's creation with framework codes alone; named and cut.
        {"name-1mb", R"({"machine_id":13,)" + plc + R"("registers":[{"name":")" + std::string(longName, 'n') +
                         R"(","address":"0","data_type":"int16","enable":true,"interval":100}]})",
         "PARAMETER_ERROR", json::array({cutName, "name", cutName}),
         "Register name too long. (" + cutName + ": " + std::to_string(longName) + " bytes, at most 255)"},
        // Two registers of one name wrote their values interleaved into one column.
        {"name-twice", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + at0 + "},{" + good +
                           R"(,"address":"7"}]})",
         "PARAMETER_ERROR", json::array({"a", "name", "a"}),
         "Register name used twice: each enabled register has a column of its own. (a: registers 1 and 2)"},
        // A bool at "100.1" read the register's low byte; every suffix started alike.
        {"bit-suffix", R"({"machine_id":13,)" + plc + R"("registers":[{"name":"a","data_type":"bool","modbus_func":3,
         "enable":true,"interval":100,"address":"100.1"}]})",
         "REGISTER_DEVICE_ERROR", json::array({"a", "100.1", "read"}),
         "Modbus addresses have no bit: remove the bit suffix. [100.1]"},
        {"bit-suffix-10", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + R"(,"address":"100.10"}]})",
         "REGISTER_RANGE_ERROR", json::array({"a", "100.10", "read"}),
         "Invalid read address [100.10] (a number: decimal, or hexadecimal after 0x)"},
        // Read up to its first other character, " 5" read register 0 and "12abc" register 12.
        {"address-space", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + R"(,"address":" 5"}]})",
         "REGISTER_RANGE_ERROR", json::array({"a", " 5", "read"}),
         "Invalid read address [ 5] (a number: decimal, or hexadecimal after 0x)"},
        {"address-tail", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + R"(,"address":"12abc"}]})",
         "REGISTER_RANGE_ERROR", json::array({"a", "12abc", "read"}),
         "Invalid read address [12abc] (a number: decimal, or hexadecimal after 0x)"},
        // A float of coils read 1.4e-45.
        {"float-coils", R"({"machine_id":13,)" + plc + R"("registers":[{"name":"a","data_type":"float","modbus_func":1,
         "enable":true,"interval":100,"address":"0"}]})",
         "REGISTER_DATA_TYPE_ERROR", json::array({"a", "0", "read"}),
         "Functions 1 and 2 read bits: 'FLOAT' is read from registers (function 3 or 4). [0]"},
        // Started, then every read failed with exception 2.
        {"past-65535", R"({"machine_id":13,)" + plc + R"("registers":[{"name":"a","data_type":"uint32",
         "enable":true,"interval":100,"address":"65535"}]})",
         "REGISTER_RANGE_ERROR", json::array({"a", "65535", "read"}), "Register range past 65535 [65535] (2 registers)"},
        {"interval-text", R"({"machine_id":13,)" + plc + R"("registers":[{)" + goodBut + at0 + R"(,"interval":"200"}]})",
         "PARAMETER_ERROR", json::array({"a", "interval", "200"}),
         "registers[0].interval: must be an integer from 100 to 2147483647, not 200"},
        {"interval-50", R"({"machine_id":13,)" + plc + R"("registers":[{)" + goodBut + at0 + R"(,"interval":50}]})",
         "PARAMETER_ERROR", json::array({"a", "interval", "50"}),
         "registers[0].interval: must be an integer from 100 to 2147483647, not 50"},
        {"modbus-func-0", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + at0 + R"(,"modbus_func":0}]})",
         "PARAMETER_ERROR", json::array({"a", "modbus_func", "0"}),
         "registers[0].modbus_func: must be an integer from 1 to 4, not 0"},
        {"modbus-func-5", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + at0 + R"(,"modbus_func":5}]})",
         "PARAMETER_ERROR", json::array({"a", "modbus_func", "5"}),
         "registers[0].modbus_func: must be an integer from 1 to 4, not 5"},
        {"endian-middle", R"({"machine_id":13,"endian":"middle",)" + plc + R"("registers":[{)" + good + at0 + "}]}",
         "PARAMETER_ERROR", json::array({"", "endian", "middle"}), R"(endian: must be one of "big", "little", not middle)"},
        {"address", R"({"machine_id":13,)" + plc + R"("registers":[{)" + good + R"(,"address":"70000"}]})",
         "REGISTER_RANGE_ERROR", json::array({"a", "70000", "read"}), "Address out of range [70000]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const json body = {{"baseid", READER_BASE}, {"name", c.id}, {"parameter", c.parameter}};
        // From a file: a megabyte body passes no argument list.
        const std::filesystem::path file = tmp_ / "body.json";
        std::ofstream(file, std::ios::trunc) << body.dump();
        ASSERT_EQ(testing::curl({"-X", "PUT", "--path-as-is", testing::urlOf(interface_->port, "/components/" + std::string(c.id)),
                                 "-H", "Content-Type: application/json", "--data-binary", "@" + file.string()})
                      .status,
                  201);
        EXPECT_TRUE(testing::isRefusedStart(call("PUT", "/components/" + std::string(c.id) + "/start", ""), c.error,
                                            c.parameters));
        EXPECT_EQ(json::parse(call("GET", "/components/" + std::string(c.id)).body).value("status", ""), "Error");
        json status = newestStatus(c.id);
        ASSERT_EQ(status["statuses"].size(), 1u) << status.dump();
        const json& record = status["statuses"][0];
        ASSERT_EQ(record["errors"].size(), 1u) << status.dump();
        EXPECT_EQ(record["errors"][0].value("id", ""), c.error) << status.dump();
        EXPECT_EQ(record["errors"][0]["parameter"], c.parameters) << status.dump();
        EXPECT_TRUE(loggedOneRefusal(c.id, c.line, c.error));
    }
}

// A parameter may hold 1 MiB. A start echoes it into its "param=" line (cut after 256 bytes),
// and a refusal its value into the ERROR line and the status (after 64), each saying how many
// bytes were left out: a megabyte text costs a few short lines.
TEST_F(PlcReaderRoutes, MegabyteTextsAreEchoedCut) {
    // As long as the parameter's bound leaves room for beside the other keys.
    const std::string mb((1 << 20) - 512, 'e');
    const std::string cut = std::string(64, 'e') + "...(" + std::to_string(mb.size() - 64) + " bytes left out)";
    const std::string registers =
        R"("registers":[{"name":"a","address":"0","data_type":"int16","enable":true,"interval":100}])";
    const struct {
        const char* id;
        std::string parameter;
        bool refused;
    } cases[] = {
        {"long-refused", R"({"machine_id":13,"host":"127.0.0.1","port":1,"endian":")" + mb + R"(",)" + registers + "}",
         true},
        {"long-taken", R"({"machine_id":13,"host":"127.0.0.1","port":1,"note":")" + mb + R"(",)" + registers + "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = c.id;
        const json body = {{"baseid", READER_BASE}, {"name", id}, {"parameter", c.parameter}};
        // From a file: a megabyte body passes no argument list.
        const std::filesystem::path file = tmp_ / "body.json";
        std::ofstream(file, std::ios::trunc) << body.dump();
        ASSERT_EQ(testing::curl({"-X", "PUT", testing::urlOf(interface_->port, "/components/" + id), "-H",
                                 "Content-Type: application/json", "--data-binary", "@" + file.string()})
                      .status,
                  201);
        const HttpAnswer start = call("PUT", "/components/" + id + "/start", "");
        if (c.refused) {
            EXPECT_TRUE(testing::isRefusedStart(start, "PARAMETER_ERROR", json::array({"", "endian", cut})));
            EXPECT_TRUE(loggedOneRefusal(c.id, R"(endian: must be one of "big", "little", not )" + cut,
                                         "PARAMETER_ERROR"));
        } else {
            EXPECT_EQ(start.status / 100, 2) << start.body;
            EXPECT_EQ(call("PUT", "/components/" + id + "/stop", "").status / 100, 2);
        }
        // The access line shows up to 1 KiB of the body, escaped; nothing else comes near.
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        bool paramLine = false;
        for (std::string line; std::getline(in, line);) {
            EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
            if (line.find("[" + id + "]") != std::string::npos && line.find("param=") != std::string::npos)
                paramLine = line.find(R"(param={"machine_id":13,)") != std::string::npos &&
                            line.find(" bytes left out)") != std::string::npos;
        }
        EXPECT_TRUE(paramLine);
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

// Only the keys without a default: the start succeeds, values arrive, and nothing is logged at
// ERROR (the defaults of the keys left out are no fault).
TEST_F(PlcReaderRoutes, KeysWithDefaultsLeftOutStartWithoutAnErrorLine) {
    using corvantaquor::component::standard::commons::plc::testing::ModbusPeerProcess;
    ModbusPeerProcess peer;
    ASSERT_TRUE(peer.start());
    const std::string parameter = R"({"machine_id":13,"host":"127.0.0.1","port":)" + std::to_string(peer.port()) +
                                  R"(,"registers":[{"name":"word","address":"100","data_type":"int16","interval":100,
                                  "enable":true}]})";
    const json body = {{"baseid", READER_BASE}, {"name", "quiet"}, {"parameter", parameter}};
    ASSERT_EQ(call("PUT", "/components/quiet", body.dump()).status, 201);
    ASSERT_EQ(call("PUT", "/components/quiet/start", "").status, 204);
    json word;
    ASSERT_TRUE(testing::eventually([&] {
        word = newestValue(json::parse(call("GET", "/components/quiet/outport/1/data/value").body, nullptr, false),
                           "word");
        if (!word.is_null() && word["timestamp"].get<int64_t>() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }));
    EXPECT_EQ(word["value"], 0x1234) << word.dump();
    EXPECT_EQ(call("PUT", "/components/quiet/stop", "").status / 100, 2);
    EXPECT_TRUE(errorLinesOf("quiet").empty()) << joined(errorLinesOf("quiet"));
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

// A loopback server that accepts each connection and closes it at once: a PLC that drops every
// connection it is given.
class DroppingServer {
public:
    DroppingServer() : fd_(testing::listenLoopback(port_)) {
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                close(client);
            }
        });
    }
    ~DroppingServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
    std::thread thread_;
};

// A start of thousands of registers lists the first of them, not all (ten thousand wrote 2.6 MB,
// three lines a register), and a PLC that refuses it costs the log lines a minute, not lines per
// register and cycle: a refused connection, a connection dropped at once, and a PLC that answers
// every register past its 300th with an exception reply (a line per register and cycle).
TEST_F(PlcReaderRoutes, AStartOfTenThousandRegistersWritesABoundedLog) {
    using corvantaquor::component::standard::commons::plc::testing::freeLoopbackPort;
    using corvantaquor::component::standard::commons::plc::testing::ModbusPeerProcess;
    ModbusPeerProcess peer;
    ASSERT_TRUE(peer.start(true));
    DroppingServer dropping;
    const auto logBytes = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(tmp_ / "log" / LOG_FILE_NAME, error);
        return error ? uintmax_t{0} : size;
    };
    // The framework takes seconds to make ten thousand columns: the other PLCs get fewer
    // registers, still hundreds of kilobytes of lines at a start without the bound.
    struct Case {
        const char* id;
        int port;
        int registers;
    } cases[] = {{"refused", freeLoopbackPort(), 10000}, {"dropped", dropping.port(), 2000},
                 {"exceptions", peer.port(), 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string registers;
        for (int i = 0; i < c.registers; ++i)
            registers += std::string(i == 0 ? "" : ",") + R"({"name":"r)" + std::to_string(i) + R"(","address":")" +
                         std::to_string(i) + R"(","data_type":"int16","enable":true,"interval":1000})";
        const std::string parameter = R"({"machine_id":13,"host":"127.0.0.1","slave_id":1,"port":)" +
                                      std::to_string(c.port) + R"(,"registers":[)" + registers + "]}";
        // A megabyte body goes from a file: a command line holds less.
        const std::filesystem::path bodyFile = tmp_ / (std::string(c.id) + ".json");
        std::ofstream(bodyFile) << json{{"baseid", READER_BASE}, {"name", c.id}, {"parameter", parameter}}.dump();
        ASSERT_EQ(testing::curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                                 "@" + bodyFile.string(), testing::urlOf(interface_->port, std::string("/components/") + c.id)})
                      .status,
                  201);
        const uintmax_t before = logBytes();
        ASSERT_EQ(call("PUT", std::string("/components/") + c.id + "/start", "").status, 204);
        // The set-up of the trial and of the worker, and the first reads.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uintmax_t started = logBytes();
        EXPECT_LT(started - before, 64u * 1024) << started - before << " bytes";
        std::this_thread::sleep_for(std::chrono::seconds(4));
        EXPECT_LT(logBytes() - started, 4u * 1024) << logBytes() - started << " bytes in 4 s";
        EXPECT_EQ(json::parse(call("GET", std::string("/components/") + c.id).body).value("status", ""), "Running");
        EXPECT_EQ(call("PUT", std::string("/components/") + c.id + "/stop", "").status / 100, 2);
    }
}

}  // namespace
}  // namespace quor::core::interface
