// The writing stand-in in a running core, driven through the HTTP routes alone: the reading
// stand-in polls pymodbus's server, a flowlink carries its columns to the writer's in-port 1,
// and the writer writes to the same server. What landed is read back with pymodbus's own
// client, and the peer's request log (MODBUS_PEER_LOG) shows every write frame it received.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface_fixture.h"
#include "modbus_peer_process.h"
#include "repeated_line.h"
#include "route_test_support.h"

namespace quor::core::interface {
namespace {

using corvantaquor::component::standard::commons::plc::testing::ModbusPeerProcess;
using nlohmann::json;
using testing::HttpAnswer;

const std::string READER_BASE = "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71";
const std::string WRITER_BASE = "3f9d2a61-7c4e-4b58-a0d2-6e1b8c5f4a93";
const std::string SEQUENCE_BASE = "5e0c1a2b-3d4e-4f50-8a61-000000000001";  // "<count>,<interval us>"
// "<kind>,<values per second>,<offset in seconds>": a negative offset stamps ahead of the clock.
const std::string RATE_BASE = "7d0f8e41-5b2a-4c6d-9e10-000000000087";

// One request the peer logged: function code, address, count.
struct Frame {
    int function;
    int address;
    int count;
    bool operator==(const Frame& o) const { return function == o.function && address == o.address && count == o.count; }
};

// A socket listening on a loopback port the kernel chose (port: that port).
int listenOnLoopback(int backlog, int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, backlog);
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback server that accepts and reads but never answers: a write to it stays in progress.
class SilentServer {
public:
    SilentServer() {
        fd_ = listenOnLoopback(4, port_);
        thread_ = std::thread([this] {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buf[512];
            for (;;) {
                const ssize_t got = recv(client, buf, sizeof(buf), 0);
                if (got <= 0) break;
                received_ += static_cast<int>(got);
            }
            closed_ = true;
            close(client);
        });
    }
    ~SilentServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    int received() const { return received_; }
    bool peerClosed() const { return closed_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> received_{0};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// A loopback server that accepts every connection and never answers on any: a PLC that stays
// silent, whatever its client does after a time-out.
class MuteServer {
public:
    MuteServer() {
        fd_ = listenOnLoopback(16, port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                clients_.push_back(client);  // held open, never read nor answered
            }
        });
    }
    ~MuteServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int client : clients_) close(client);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;  // the accepting thread's until it is joined
    std::thread thread_;
};

// Whether something listens on the loopback port.
bool accepting(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class PlcWriterRoutes : public testing::InterfaceTest {
protected:
    void SetUp() override {
        // The peer is started before the core's threads exist: the environment is not theirs.
        peerLog_ = std::filesystem::temp_directory_path() / ("plc_writer_peer_" + std::to_string(getpid()) + "_" +
                                                             std::to_string(peer_.port()) + ".log");
        std::filesystem::remove(peerLog_);
        setenv("MODBUS_PEER_LOG", peerLog_.c_str(), 1);
        const bool peerStarted = peer_.start();
        unsetenv("MODBUS_PEER_LOG");
        InterfaceTest::SetUp();
        ASSERT_TRUE(peerStarted);
        ASSERT_TRUE(testing::eventually([&] { return accepting(peer_.port()); }));
        const std::filesystem::path folder = tmp_ / "plugins";
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(PLC_READER_PLUGIN, folder / "plc-reader-component.so");
        std::filesystem::create_symlink(PLC_WRITER_PLUGIN, folder / "plc-writer-component.so");
        std::filesystem::create_symlink(QUOR_TEST_SEQUENCE_WRITER, folder / "sequence-writer.so");
        std::filesystem::create_symlink(QUOR_RATE_WRITER_PLUGIN, folder / "rate-writer.so");
        framework_->loadSoComponents(folder, (tmp_ / "quor_config.json").string());
        interface_->start();
    }
    void TearDown() override {
        for (const std::string& id : started_) call("PUT", "/components/" + id + "/stop", "");
        peer_.stop();
        std::filesystem::remove(peerLog_);
        InterfaceTest::TearDown();
    }
    HttpAnswer call(const std::string& method, const std::string& path,
                    const std::optional<std::string>& body = std::nullopt) {
        return testing::call(interface_->port, method, path, body);
    }
    std::string connection(int port) const {
        return R"("machine_id":13,"host":"127.0.0.1","slave_id":1,"port":)" + std::to_string(port);
    }
    // The reader polling the peer every second: temp (100, int16 4660), neg (101, int16 -20303)
    // and aux (102, uint16 45747), or the given registers.
    std::string readerParameter(const std::string& registers = "") const {
        return "{" + connection(peer_.port()) + R"(,"read_timeout":3000,"registers":[)" +
               (registers.empty() ? R"({"name":"temp","address":"100","data_type":"int16","enable":true,"interval":1000},
                   {"name":"neg","address":"101","data_type":"int16","enable":true,"interval":1000},
                   {"name":"aux","address":"102","data_type":"uint16","enable":true,"interval":1000})"
                                  : registers) +
               "]}";
    }
    void create(const std::string& id, const std::string& base, const std::string& parameter,
                const std::string& name = "") {
        const json body = {{"baseid", base}, {"name", name.empty() ? id : name}, {"parameter", parameter}};
        HttpAnswer created = call("PUT", "/components/" + id, body.dump());
        ASSERT_EQ(created.status, 201) << created.body;
    }
    void start(const std::string& id) {
        HttpAnswer started = call("PUT", "/components/" + id + "/start", "");
        ASSERT_EQ(started.status, 204) << started.body;
        started_.push_back(id);
    }
    void link(const std::string& from, const std::string& to) {
        const json body = {{"source", {{"id", from}, {"port", 1}}}, {"destination", {{"id", to}, {"port", 1}}}};
        HttpAnswer linked = call("POST", "/flowlinks/", body.dump());
        ASSERT_EQ(linked.status / 100, 2) << linked.body;
    }
    std::string state(const std::string& id) {
        return json::parse(call("GET", "/components/" + id).body).value("status", "");
    }
    // The errors of the instance's newest stored status record, as (id, parameters).
    std::vector<std::pair<std::string, json>> errors(const std::string& id) {
        std::vector<std::pair<std::string, json>> out;
        json answer = json::parse(call("GET", "/components/" + id + "/status").body, nullptr, false);
        if (!answer.is_object() || !answer.contains("statuses") || answer["statuses"].empty()) return out;
        for (const json& e : answer["statuses"].back()["errors"]) out.emplace_back(e.value("id", ""), e["parameter"]);
        return out;
    }
    // The errors of the last record the instance's run stored: a stopped instance's newest record
    // is the framework's Standby one, which holds none.
    std::vector<std::pair<std::string, json>> errorsAtRunEnd(const std::string& id) {
        std::vector<std::pair<std::string, json>> out;
        const std::string path = "/components/" + id + "/status?begin_time=1&end_time=9000000000000000000";
        json answer = json::parse(call("GET", path).body, nullptr, false);
        if (!answer.is_object() || !answer.contains("statuses")) return out;
        const json& statuses = answer["statuses"];
        for (auto record = statuses.rbegin(); record != statuses.rend(); ++record) {
            if (record->value("state", "") == "Standby") continue;
            for (const json& e : (*record)["errors"]) out.emplace_back(e.value("id", ""), e["parameter"]);
            break;
        }
        return out;
    }
    // How many values the source's out-port 1 holds: its newest, numbered from 0, plus one.
    int64_t stored(const std::string& id) {
        const std::string path = "/components/" + id + "/outport/1/data/value";
        const json answer = json::parse(call("GET", path).body, nullptr, false);
        if (!answer.is_object() || answer["data"].empty() || !answer["data"][0]["value"].is_number()) return 0;
        return answer["data"][0]["value"].get<int64_t>() + 1;
    }
    // The writes of the instance's newest status record.
    uint64_t written(const std::string& id) {
        const std::string path = "/components/" + id + "/outport/0/data/value?pattern=total_emission_count";
        const json answer = json::parse(call("GET", path).body, nullptr, false);
        if (!answer.is_object() || answer["data"].empty() || !answer["data"][0]["value"].is_number()) return 0;
        return answer["data"][0]["value"].get<uint64_t>();
    }
    int logLines(const std::string& text) const {
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    void stop(const std::string& id) {
        ASSERT_EQ(call("PUT", "/components/" + id + "/stop", "").status / 100, 2);
        started_.erase(std::find(started_.begin(), started_.end(), id));
        ASSERT_TRUE(testing::eventually([&] { return state(id) == "Standby"; }));
    }
    // The values the run's end record counts as not written because the instance stopped; any
    // other error fails the test.
    uint64_t countedAtStop(const std::string& id) {
        uint64_t counted = 0;
        for (const auto& [error, parameters] : errorsAtRunEnd(id)) {
            EXPECT_EQ(error, "NOT_WRITTEN") << parameters.dump();
            if (error != "NOT_WRITTEN") continue;
            EXPECT_EQ(parameters[0], "the instance stopped");
            counted += parameters[1].get<uint64_t>();
        }
        return counted;
    }
    int errorCount(const std::string& id, const std::string& error) {
        int n = 0;
        for (const auto& e : errors(id)) n += e.first == error;
        return n;
    }
    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        std::ifstream in(peerLog_);
        Frame f{};
        while (in >> f.function >> f.address >> f.count) out.push_back(f);
        return out;
    }
    std::vector<Frame> writeFrames() const {
        std::vector<Frame> out;
        for (const Frame& f : frames())
            if (f.function == 5 || f.function == 6 || f.function == 15 || f.function == 16) out.push_back(f);
        return out;
    }
    std::vector<int> holding(int address, int count) const {
        std::vector<int> out;
        std::istringstream in(peer_.readBack("holding", address, count));
        for (int v; in >> v;) out.push_back(v);
        return out;
    }

    ModbusPeerProcess peer_;
    std::filesystem::path peerLog_;
    std::vector<std::string> started_;
};

// What a start can find out fails it: 500 with error 155 naming the instance's error, one ERROR
// line from the component (then the framework's, naming the error), the instance in Error with
// that error stored; nothing is written. A refused key names the register by its address, the
// key and the value, as the reader's do.
TEST_F(PlcWriterRoutes, RefusedStartsAnswer500WithTheReason) {
    const std::string trigger = R"("trigger_component":"src","trigger_data":"temp")";
    const auto with = [&](const std::string& top, const std::string& reg) {
        return "{" + connection(peer_.port()) + top + R"(,"registers":[{"address":"10","enable":true,)" + reg + "," +
               trigger + "}]}";
    };
    const std::string fix = R"("data_type":"uint16","write_type":"fix","fix_value":"1")";
    // A connection key of the parameter given another value (a member named twice is refused
    // when the instance is created).
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* id;
        std::string parameter;
        std::string error;
        json parameters;
        std::string line;  // the component's ERROR line holds it
    } cases[] = {
        {"machine-5", replaced(with("", fix), R"("machine_id":13)", R"("machine_id":5)"), "INVALID_PLC_TYPE",
         json::array({5}),
         "Invalid plc type (machine_id:5)"},
        {"write-type-bogus", with("", R"("data_type":"uint16","write_type":"bogus")"), "PARAMETER_ERROR",
         json::array({"10", "write_type", "bogus"}),
         R"(registers[0].write_type: must be one of "fix", "event", "component", not bogus)"},
        {"write-type-absent", with("", R"("data_type":"uint16")"), "PARAMETER_ERROR",
         json::array({"10", "write_type", ""}), "registers[0].write_type: is required"},
        {"modbus-func-5", with("", fix + R"(,"modbus_func":5)"), "PARAMETER_ERROR",
         json::array({"10", "modbus_func", "5"}), "registers[0].modbus_func: must be an integer from 15 to 16, not 5"},
        {"option-glob", with(R"(,"setting_option":"glob")", fix), "PARAMETER_ERROR",
         json::array({"", "setting_option", "glob"}), R"(setting_option: must be one of "regexp", "reception", not glob)"},
        {"port-text", replaced(with("", fix), R"("port":)" + std::to_string(peer_.port()), R"("port":"502")"),
         "PARAMETER_ERROR", json::array({"", "port", "502"}),
         "port: must be an integer from 1 to 65535, not 502"},
        {"int8", with("", R"("data_type":"int8","write_type":"fix","fix_value":"1")"), "REGISTER_DATA_TYPE_ERROR",
         json::array({"10", "10", "write"}), "int8 does not support writing."},
        {"fix-value", with("", R"("data_type":"uint16","write_type":"fix","fix_value":"abc")"), "PARAMETER_ERROR",
         json::array({"10", "fix_value", "abc"}), "registers[0].fix_value: Failed to parse value. [DT_UI16 abc]"},
        {"fix-value-absent", with("", R"("data_type":"uint16","write_type":"fix")"), "PARAMETER_ERROR",
         json::array({"10", "fix_value", ""}), "registers[0].fix_value: Failed to parse value. [DT_UI16 ]"},
        {"address-absent", "{" + connection(peer_.port()) + R"(,"registers":[{"data_type":"uint16",
         "write_type":"event"}]})", "PARAMETER_ERROR", json::array({"", "address", ""}),
         "registers[0].address: is required"},
        {"address", "{" + connection(peer_.port()) + R"(,"registers":[{"address":"12abc","data_type":"uint16",
         "write_type":"event"}]})",
         "REGISTER_RANGE_ERROR", json::array({"12abc", "12abc", "write"}), "Invalid write address [12abc]"},
        // Function 15 wrote coil True for "7".
        {"uint16-coils", with("", fix + R"(,"modbus_func":15)"), "REGISTER_DATA_TYPE_ERROR",
         json::array({"10", "10", "write"}), "Function 15 writes coils: 'BOOL' only, not 'USHORT'. [10]"},
        {"bit-suffix", "{" + connection(peer_.port()) + R"(,"registers":[{"address":"10.1","enable":true,)" + fix +
                           "," + trigger + "}]}",
         "REGISTER_DEVICE_ERROR", json::array({"10.1", "10.1", "write"}),
         "Modbus addresses have no bit: remove the bit suffix. [10.1]"},
        {"past-65535", "{" + connection(peer_.port()) + R"(,"registers":[{"address":"65535","count":2,"enable":true,)" +
                           fix + "," + trigger + "}]}",
         "REGISTER_RANGE_ERROR", json::array({"65535", "65535", "write"}),
         "Register range past 65535 [65535] (2 registers)"},
        {"write-timeout-2p31", with(R"(,"write_timeout":2147483648)", fix), "PARAMETER_ERROR",
         json::array({"", "write_timeout", "2147483648"}),
         "write_timeout: must be an integer of at most 60000, not 2147483648"},
        // Taken as "7" and written.
        {"fix-value-nul", with("", R"("data_type":"uint16","write_type":"fix","fix_value":"7\u0000junk")"),
         "PARAMETER_ERROR", json::array({"10", "fix_value", "7\\u0000junk"}),
         "registers[0].fix_value: must not hold a NUL character (\\u0000), not 7\\u0000junk"},
        // Started, then a WARNING at every trigger.
        {"component-without-source", with("", R"("data_type":"uint16","write_type":"component","write_data":"aux")"),
         "PARAMETER_ERROR", json::array({"10", "write_component", ""}),
         R"(registers[0].write_component: required for write_type "component")"},
        // Started, and no value could ever trigger a write.
        {"no-trigger-names", "{" + connection(peer_.port()) + R"(,"registers":[{"address":"10","enable":true,)" + fix +
                                 "}]}",
         "PARAMETER_ERROR", json::array({"10", "trigger_component", ""}),
         "registers[0].trigger_component: required: an empty source instance name triggers no write"},
        // Started 204 and stayed Running with status [] and no log line: no value has an empty
        // source name, nor an empty data name.
        {"no-trigger-component", "{" + connection(peer_.port()) + R"(,"registers":[{"address":"10","enable":true,)" +
                                     fix + R"(,"trigger_component":"","trigger_data":"temp"}]})",
         "PARAMETER_ERROR", json::array({"10", "trigger_component", ""}),
         "registers[0].trigger_component: required: an empty source instance name triggers no write"},
        {"no-trigger-data", "{" + connection(peer_.port()) + R"(,"setting_option":"regexp","registers":[{"address":"10",
         "enable":true,)" + fix + R"(,"trigger_component":"src"}]})",
         "PARAMETER_ERROR", json::array({"10", "trigger_data", ""}),
         "registers[0].trigger_data: required: an empty data name triggers no write"},
        // Started 204, then a WARNING at every trigger without end.
        {"component-without-data",
         with("", R"("data_type":"uint16","write_type":"component","write_component":"src","write_data":"")"),
         "PARAMETER_ERROR", json::array({"10", "write_data", ""}),
         R"(registers[0].write_data: required for write_type "component")"},
        // Started, then INVALID_PATTERN once for each data name of the source.
        {"pattern", "{" + connection(peer_.port()) + R"(,"setting_option":"regexp","registers":[{"address":"10",
         "enable":true,)" + fix + R"(,"trigger_component":"src","trigger_data":"("}]})",
         "PARAMETER_ERROR", json::array({"10", "trigger_data", "("}), "registers[0].trigger_data: not a regular expression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        create(c.id, WRITER_BASE, c.parameter);
        EXPECT_TRUE(testing::isRefusedStart(call("PUT", "/components/" + std::string(c.id) + "/start", ""), c.error,
                                            c.parameters));
        EXPECT_EQ(state(c.id), "Error");
        const auto reported = errors(c.id);
        ASSERT_EQ(reported.size(), 1u) << call("GET", "/components/" + std::string(c.id) + "/status").body;
        EXPECT_EQ(reported[0].first, c.error);
        EXPECT_EQ(reported[0].second, c.parameters);
        EXPECT_TRUE(loggedOneRefusal(c.id, c.line, c.error));
    }
    EXPECT_TRUE(writeFrames().empty());
    // Texts the library reads without regard to case start in any case.
    create("cases", WRITER_BASE, with(R"(,"setting_option":"REGEXP","endian":"Big")",
                                      R"("data_type":"UINT16","write_type":"Fix","fix_value":"1")"));
    start("cases");
    EXPECT_EQ(state("cases"), "Running");
}

TEST_F(PlcWriterRoutes, FixEventAndComponentWritesLandInExactlyTheirRegisters) {
    create("src", READER_BASE, readerParameter());
    // Register 0 and 2 share the trigger src:temp, so each temp value writes 200 then 220.
    create("dst", WRITER_BASE, "{" + connection(peer_.port()) + R"(,"setting_option":"reception","registers":[
        {"address":"200","data_type":"uint16","count":2,"enable":true,"write_type":"fix","fix_value":"0x10",
         "trigger_component":"src","trigger_data":"temp"},
        {"address":"210","data_type":"int32","enable":true,"write_type":"event",
         "trigger_component":"src","trigger_data":"neg"},
        {"address":"220","data_type":"uint16","enable":true,"write_type":"component",
         "write_component":"src","write_data":"aux","trigger_component":"src","trigger_data":"temp"},
        {"address":"230","data_type":"uint16","write_type":"fix","fix_value":"1",
         "trigger_component":"src","trigger_data":"temp"}]})");
    link("src", "dst");
    start("dst");
    start("src");
    // Untouched holding registers hold 1000 + their address.
    std::vector<int> expected;
    for (int a = 200; a <= 230; ++a) expected.push_back(1000 + a);
    expected[0] = expected[1] = 16;
    expected[10] = 45233;  // int16 -20303 sign-extended, low word first
    expected[11] = 65535;
    expected[20] = 45747;
    ASSERT_TRUE(testing::eventually([&] { return holding(200, 31) == expected; })) << peer_.readBack("holding", 200, 31);
    // Nothing around them was touched.
    EXPECT_EQ(holding(195, 5), (std::vector<int>{1195, 1196, 1197, 1198, 1199}));
    EXPECT_EQ(holding(100, 3), (std::vector<int>{0x1234, 0xB0B1, 0xB2B3}));

    // Two arrivals of src:temp at least, then the log is read: only the configured frames, and
    // every write of 220 right after one of 200.
    ASSERT_TRUE(testing::eventually([&] {
        int n = 0;
        for (const Frame& f : writeFrames()) n += f.address == 220;
        return n >= 2;
    }));
    const std::vector<Frame> writes = writeFrames();
    for (size_t i = 0; i < writes.size(); ++i) {
        const Frame& f = writes[i];
        EXPECT_TRUE(f == (Frame{16, 200, 2}) || f == (Frame{16, 210, 2}) || f == (Frame{16, 220, 1}))
            << f.function << " " << f.address << " " << f.count;
        if (f.address == 220) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(writes[i - 1].address, 200) << i;
        }
    }
    EXPECT_TRUE(errors("dst").empty()) << call("GET", "/components/dst/status").body;
    EXPECT_EQ(state("dst"), "Running");
}

// A refused write is reported in the status once for its key however often it is tried, and
// again after a write of the same key went through; the log hears of it through the repeated-line
// counter. The key is the source's instance name, its data name and the register: the source is
// replaced by one of the same name whose column fits, then by one whose column does not.
TEST_F(PlcWriterRoutes, ARefusedWriteIsReportedOncePerKeyAndAgainAfterASuccess) {
    const std::string scalar = R"({"name":"temp","address":"100","data_type":"uint16","enable":true,"interval":1000})";
    const std::string pair = R"({"name":"temp","address":"100","data_type":"uint16","count":2,"enable":true,"interval":1000})";
    create("dst", WRITER_BASE, "{" + connection(peer_.port()) + R"(,"registers":[
        {"address":"240","data_type":"uint16","count":2,"enable":true,"write_type":"event",
         "trigger_component":"src","trigger_data":"temp"}]})");
    start("dst");
    // Lines of the core log holding text.
    const auto logLines = [&](const std::string& text) {
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    };
    const std::string mismatch = "Value count mismatch. reg[2] != val [1]";
    // Each source (a new instance named "src") runs until done, then goes with its flowlink.
    int seen = 0;
    const auto runSource = [&](const std::string& registers, const std::function<bool()>& done) {
        const std::string id = "src-" + std::to_string(++seen);
        create(id, READER_BASE, readerParameter(registers), "src");
        link(id, "dst");
        start(id);
        ASSERT_TRUE(testing::eventually(done)) << call("GET", "/components/dst/status").body;
        ASSERT_EQ(call("PUT", "/components/" + id + "/stop", "").status / 100, 2);
        ASSERT_EQ(call("DELETE", "/components/" + id).status, 204);
        started_.pop_back();
    };
    // NOT_WRITTEN's "the write failed" count in the status now.
    const auto refusedNow = [&] {
        uint64_t refused = 0;
        for (const auto& e : errors("dst"))
            if (e.first == "NOT_WRITTEN" && e.second[0] == "the write failed") refused = e.second[1].get<uint64_t>();
        return refused;
    };
    // A scalar for a register of count 2: a size error, reported once while values keep coming
    // (a write tried is a DEBUG line: the count of values not written shows the tries).
    runSource(scalar, [&] { return refusedNow() >= 3; });
    EXPECT_EQ(errorCount("dst", "REGISTER_SIZE_ERROR"), 1) << call("GET", "/components/dst/status").body;
    EXPECT_EQ(logLines(mismatch), 1);
    EXPECT_TRUE(writeFrames().empty());
    // Two elements fit: written, and the key's failure is over (the refused values stay counted).
    runSource(pair, [&] {
        return holding(240, 2) == std::vector<int>{0x1234, 0xB0B1} && errorCount("dst", "REGISTER_SIZE_ERROR") == 0;
    });
    const uint64_t refusedFirst = refusedNow();
    EXPECT_GE(refusedFirst, 3u);  // every refused value of the first scalar source, counted
    // The scalar again: reported again in the status, once. The writer reads behind its sources,
    // so the pair's last values may still be written after their source went: the wait is for the
    // scalar's report and two refusals after the first source's. The log's line goes through the
    // repeated-line counter by the failure's kind, which a success does not reset: within its
    // interval (a minute) no line again, or a register failing every other value would write a
    // line per failure.
    runSource(scalar, [&] {
        return errorCount("dst", "REGISTER_SIZE_ERROR") == 1 && refusedNow() >= refusedFirst + 2;
    });
    EXPECT_EQ(logLines(mismatch), 1);
    std::vector<std::pair<std::string, json>> reported;
    for (const auto& e : errors("dst"))
        if (e.first != "NOT_WRITTEN") reported.push_back(e);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].second, json::array({"240", "240", "write"}));
    for (const Frame& f : writeFrames()) EXPECT_TRUE(f == (Frame{16, 240, 2})) << f.address;
}

// Values their register cannot hold never reach the PLC: the reader's int16 -20303 for a uint16
// register and its uint16 45747 for an int16 register are refused at every arrival, counted in
// VALUE_OUT_OF_RANGE [register, last value, count], and logged once an interval through the
// repeated-line counter with a closing line at the stop whose counts add up to the status's;
// the value that fits is written beside them.
TEST_F(PlcWriterRoutes, ValuesTheirRegisterCannotHoldAreRefusedAndCounted) {
    struct Interval {
        Interval() { setRepeatedLineIntervalNs(1'000'000'000); }
        ~Interval() { setRepeatedLineIntervalNs(60'000'000'000); }
    } interval;
    create("src", READER_BASE, readerParameter());
    create("dst", WRITER_BASE, "{" + connection(peer_.port()) + R"(,"registers":[
        {"address":"250","data_type":"uint16","enable":true,"write_type":"event",
         "trigger_component":"src","trigger_data":"neg"},
        {"address":"251","data_type":"int16","enable":true,"write_type":"event",
         "trigger_component":"src","trigger_data":"aux"},
        {"address":"252","data_type":"uint16","enable":true,"write_type":"event",
         "trigger_component":"src","trigger_data":"temp"}]})");
    link("src", "dst");
    start("dst");
    start("src");
    // (register, last value) -> count, from the newest stored status.
    const auto refused = [&] {
        std::map<std::string, uint64_t> out;
        for (const auto& [id, parameters] : errors("dst")) {
            EXPECT_EQ(id, "VALUE_OUT_OF_RANGE");
            if (parameters.size() == 3) out[parameters[0].get<std::string>() + " " + parameters[1].get<std::string>()] =
                                          parameters[2].get<uint64_t>();
        }
        return out;
    };
    ASSERT_TRUE(testing::eventually([&] {
        const auto r = refused();
        return r.size() == 2 && r.begin()->second >= 3 && r.rbegin()->second >= 3;
    })) << call("GET", "/components/dst/status").body;
    EXPECT_EQ(holding(250, 3), (std::vector<int>{1250, 1251, 0x1234}));
    for (const Frame& f : writeFrames()) EXPECT_TRUE(f == (Frame{16, 252, 1})) << f.address;
    EXPECT_EQ(state("dst"), "Running");

    // The source stops first; once the counts hold still, every refusal of the run is in them.
    ASSERT_EQ(call("PUT", "/components/src/stop", "").status / 100, 2);
    started_.erase(std::find(started_.begin(), started_.end(), "src"));
    std::map<std::string, uint64_t> counted = refused();
    for (int tries = 0; tries < 20; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto now = refused();
        if (now == counted) break;
        counted = now;
    }
    ASSERT_EQ(call("PUT", "/components/dst/stop", "").status / 100, 2);
    started_.erase(std::find(started_.begin(), started_.end(), "dst"));
    ASSERT_TRUE(testing::eventually([&] { return state("dst") == "Standby"; }));
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_TRUE(counted.contains("250 -20303")) << counted.begin()->first;
    EXPECT_TRUE(counted.contains("251 45747")) << counted.rbegin()->first;
    // Each register's lines: the first stands for one refusal, the others for their count.
    for (const auto& [register_value, count] : counted) {
        const std::string address = register_value.substr(0, 3);
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        uint64_t logged = 0;
        int closing = 0;
        const std::regex times(R"(\((\d+) times? since the last line)");
        for (std::string line; std::getline(in, line);) {
            const bool refusal = line.find("range of register " + address) != std::string::npos ||
                                 (line.find("is outside the range of") != std::string::npos &&
                                  line.find("not written to register " + address) != std::string::npos);
            if (!refusal) continue;
            std::smatch m;
            logged += std::regex_search(line, m, times) ? std::stoull(m[1]) : 1;
            closing += line.find("until the run ended") != std::string::npos;
        }
        EXPECT_EQ(logged, count) << address;
        EXPECT_LE(closing, 1) << address;
    }
}

// A "component" register whose column is not in the in-port writes nothing at any trigger: the
// status names the register and the column (names cut at 64 bytes) with the triggers since it
// went missing, and the log hears of it once, however often the trigger comes (10 a second
// here). A register whose column comes later through a new flowlink is written from then on and
// leaves the status.
TEST_F(PlcWriterRoutes, AComponentRegisterWithoutItsColumnIsNamedInTheStatus) {
    const std::string longName(256, 'c');
    create("src", READER_BASE,
           readerParameter(R"({"name":"temp","address":"100","data_type":"int16","enable":true,"interval":100})"));
    create("later", READER_BASE,
           readerParameter(R"({"name":"aux","address":"102","data_type":"uint16","enable":true,"interval":100})"));
    create("dst", WRITER_BASE, "{" + connection(peer_.port()) + R"(,"registers":[
        {"address":"260","data_type":"uint16","enable":true,"write_type":"component",
         "write_component":"nosuch","write_data":"nothere","trigger_component":"src","trigger_data":"temp"},
        {"address":"261","data_type":"uint16","enable":true,"write_type":"component",
         "write_component":")" + longName + R"(","write_data":"d","trigger_component":"src","trigger_data":"temp"},
        {"address":"262","data_type":"uint16","enable":true,"write_type":"component",
         "write_component":"later","write_data":"aux","trigger_component":"src","trigger_data":"temp"}]})");
    link("src", "dst");
    start("dst");
    start("src");
    // (register, component, data) -> triggers since the column went missing.
    const auto missing = [&] {
        std::map<std::string, uint64_t> out;
        for (const auto& [id, parameters] : errors("dst")) {
            EXPECT_EQ(id, "WRITE_COLUMN_MISSING") << parameters.dump();
            if (parameters.size() == 4)
                out[parameters[0].get<std::string>() + " " + parameters[1].get<std::string>() + ":" +
                    parameters[2].get<std::string>()] = parameters[3].get<uint64_t>();
        }
        return out;
    };
    const std::string cut = std::string(64, 'c') + "...(192 bytes left out)";
    ASSERT_TRUE(testing::eventually([&] {
        const auto m = missing();
        return m.size() == 3 && m.begin()->second >= 30;
    })) << call("GET", "/components/dst/status").body;
    const auto seen = missing();
    EXPECT_TRUE(seen.contains("260 nosuch:nothere"));
    EXPECT_TRUE(seen.contains("261 " + cut + ":d"));
    EXPECT_TRUE(seen.contains("262 later:aux"));
    EXPECT_EQ(state("dst"), "Running");
    EXPECT_TRUE(writeFrames().empty());
    const auto logLines = [&](const std::string& text) {
        std::vector<std::string> lines;
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line);
        return lines;
    };
    // One line per register (the interval is a minute), each name cut for the log.
    const auto lines = logLines("write value is not exist");
    EXPECT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_LT(line.size(), 700u) << line.size();

    // The column comes: written from then on, and no longer shown.
    link("later", "dst");
    start("later");
    ASSERT_TRUE(testing::eventually([&] { return holding(262, 1) == std::vector<int>{45747}; }));
    ASSERT_TRUE(testing::eventually([&] { return missing().size() == 2; })) << call("GET", "/components/dst/status").body;
    EXPECT_EQ(holding(260, 2), (std::vector<int>{1260, 1261}));
    for (const Frame& f : writeFrames()) EXPECT_TRUE(f == (Frame{16, 262, 1})) << f.address;

    ASSERT_EQ(call("PUT", "/components/dst/stop", "").status / 100, 2);
    started_.erase(std::find(started_.begin(), started_.end(), "dst"));
    ASSERT_TRUE(testing::eventually([&] { return state("dst") == "Standby"; }));
    EXPECT_EQ(logLines("that wrote nothing: column nosuch:nothere not in the in-port").size(), 1u);
}

TEST_F(PlcWriterRoutes, ARefusedConnectionIsReportedOncePerRun) {
    // Two registers on two triggers, each value of both tried: one error for the whole run.
    const int closed = corvantaquor::component::standard::commons::plc::testing::freeLoopbackPort();
    create("src", READER_BASE, readerParameter());
    create("dst", WRITER_BASE, "{" + connection(closed) + R"(,"registers":[
        {"address":"200","data_type":"uint16","enable":true,"write_type":"fix","fix_value":"7",
         "trigger_component":"src","trigger_data":"temp"},
        {"address":"201","data_type":"uint16","enable":true,"write_type":"fix","fix_value":"7",
         "trigger_component":"src","trigger_data":"neg"}]})");
    link("src", "dst");
    start("dst");
    start("src");
    // The values not written so far (a write tried is a DEBUG line).
    const auto attempts = [&] {
        for (const auto& e : errors("dst"))
            if (e.first == "NOT_WRITTEN") return e.second[1].get<uint64_t>();
        return uint64_t{0};
    };
    ASSERT_TRUE(testing::eventually([&] { return attempts() >= 4 && errors("dst").size() == 2; }));
    const auto reported = errors("dst");
    ASSERT_EQ(reported.size(), 2u) << call("GET", "/components/dst/status").body;
    // A refused connect shows as the socket's pending error: a network access failure, errno 111.
    EXPECT_EQ(reported[0].first, "NETWORK_ERROR");
    EXPECT_EQ(reported[0].second, json::array({"127.0.0.1", closed, 111, "connect"}));
    // Every value that was not written is counted all the same.
    EXPECT_EQ(reported[1].first, "NOT_WRITTEN");
    EXPECT_EQ(reported[1].second[0], "the write failed");
    EXPECT_GE(reported[1].second[1].get<uint64_t>(), 4u);
}

// Triggers faster than the PLC answers: the framework's sequence writer stores 0 .. 99 at 20 a
// second, and the writer writes each to a register the peer answers 300 ms late (it falls
// further behind with every value) or at once. Wherever in the sequence the writer is stopped,
// each value stored before the stop is written or counted: the writes (the total emission count
// on the status port) and NOT_WRITTEN's counts add up to the values stored, between those stored
// when the stop was asked and those stored once it was done.
TEST_F(PlcWriterRoutes, EveryTriggerIsWrittenOrCountedWhenTheWriterFallsBehind) {
    ModbusPeerProcess late;
    ASSERT_TRUE(late.startHooked("late=0.3", (tmp_ / "late_peer.log").string()));
    struct Case {
        const char* id;
        int address;     // 99 answered 300 ms late, 120 at once
        int stop_after;  // ms after the source's start; 0: once it stored its last value
    } cases[] = {
        {"late-1s", 99, 1000}, {"late-3s", 99, 3000}, {"late-done", 99, 0},
        {"fast-2s", 120, 2000}, {"fast-done", 120, 0},
    };
    int started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string source = std::string("seq-") + c.id;
        const std::string writer = std::string("dst-") + c.id;
        create(writer, WRITER_BASE,
               "{" + connection(late.port()) + R"(,"write_timeout":3000,"registers":[{"address":")" +
                   std::to_string(c.address) +
                   R"(","data_type":"int64","enable":true,"write_type":"event","trigger_component":")" + source +
                   R"(","trigger_data":"seq"}]})");
        create(source, SEQUENCE_BASE, "100,50000");
        link(source, writer);
        start(writer);
        // Values stored before the writer reads are no triggers: the source starts after that.
        ++started;
        ASSERT_TRUE(testing::eventually([&] { return logLines("search_begin") >= started; }));
        start(source);
        if (c.stop_after == 0)
            ASSERT_TRUE(testing::eventually([&] { return stored(source) == 100; }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after));
        const int64_t before = stored(source);
        stop(writer);
        const int64_t after = stored(source);
        const uint64_t counted = countedAtStop(writer);
        const uint64_t writes = written(writer);
        EXPECT_GE(writes + counted, static_cast<uint64_t>(before))
            << writes << " written, " << counted << " counted";
        EXPECT_LE(writes + counted, static_cast<uint64_t>(after)) << writes << " written, " << counted << " counted";
        if (c.address == 99) {
            EXPECT_LT(writes, static_cast<uint64_t>(before) / 2);  // it was behind
        }
        ASSERT_EQ(call("PUT", "/components/" + source + "/stop", "").status / 100, 2);
        started_.erase(std::find(started_.begin(), started_.end(), source));
    }
}

// A source whose clock runs ahead of the core's: its triggers are written while the writer
// runs (read by the source's own clock, not held until ours reaches their stamps), what a stop
// leaves is counted, and a writer started again writes what is stored from then on, not again
// what the run before wrote or counted because it was stamped past the new start. Before, none
// was written nor counted, and a writer started again wrote a run's triggers twice.
TEST_F(PlcWriterRoutes, TriggersOfASourceAheadOfTheClockAreWrittenWhileTheWriterRuns) {
    struct Case {
        const char* id;
        int ahead_s;
        int rate;
        bool again;  // stopped, started again after a gap, stopped again
    } cases[] = {
        {"ahead-2s", 2, 20, false},
        {"ahead-30s", 30, 20, false},
        {"ahead-30s-fast", 30, 100, false},
        {"ahead-30s-again", 30, 20, true},
    };
    int started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string source = std::string("src-") + c.id;
        const std::string writer = std::string("dst-") + c.id;
        create(writer, WRITER_BASE,
               "{" + connection(peer_.port()) +
                   R"(,"write_timeout":3000,"registers":[{"address":"130","data_type":"int64","enable":true,)"
                   R"("write_type":"event","trigger_component":")" +
                   source + R"(","trigger_data":"v"}]})");
        create(source, RATE_BASE, "l," + std::to_string(c.rate) + ",-" + std::to_string(c.ahead_s));
        link(source, writer);
        // Every value the source stores from the writer's start to its stop is written or
        // counted, none twice: between what it stored from just after the start to the stop's
        // asking, and from just before the start to the stop's answer.
        const auto run = [&](bool again) {
            const int64_t fromBefore = stored(source);
            const std::size_t framesBefore = writeFrames().size();
            start(writer);
            ++started;
            ASSERT_TRUE(testing::eventually([&] { return logLines("search_begin") >= started; }));
            if (!again) start(source);
            // The writer's first read comes right after its start's line.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const int64_t fromAfter = again ? stored(source) : 0;
            // Long enough for the in-port's delay and a look at the columns ahead.
            ASSERT_TRUE(testing::eventually([&] { return writeFrames().size() > framesBefore; }))
                << "nothing written of a source " << c.ahead_s << " s ahead";
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const int64_t before = stored(source) - fromAfter;
            stop(writer);
            const int64_t after = stored(source) - fromBefore;
            const uint64_t counted = countedAtStop(writer);
            const uint64_t writes = written(writer);
            EXPECT_GE(writes + counted, static_cast<uint64_t>(before))
                << writes << " written, " << counted << " counted";
            EXPECT_LE(writes + counted, static_cast<uint64_t>(after))
                << writes << " written, " << counted << " counted";
        };
        run(false);
        if (c.again) {
            // What the source stores while the writer stands was stored before its next start:
            // not written, whatever its stamps.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            run(true);
        }
        ASSERT_EQ(call("PUT", "/components/" + source + "/stop", "").status / 100, 2);
        started_.erase(std::find(started_.begin(), started_.end(), source));
    }
}

TEST_F(PlcWriterRoutes, StoppingTheInstanceInterruptsAWriteInProgress) {
    SilentServer silent;
    create("src", READER_BASE, readerParameter());
    // The longest time-out, a minute to answer: only the stop can end this write.
    create("dst", WRITER_BASE, "{" + connection(silent.port()) + R"(,"write_timeout":60000,"registers":[
        {"address":"200","data_type":"uint16","enable":true,"write_type":"fix","fix_value":"7",
         "trigger_component":"src","trigger_data":"temp"}]})");
    link("src", "dst");
    start("dst");
    start("src");
    ASSERT_TRUE(testing::eventually([&] { return silent.received() > 0; }));
    HttpAnswer stopped = call("PUT", "/components/dst/stop", "");
    EXPECT_EQ(stopped.status / 100, 2) << stopped.body;
    EXPECT_TRUE(testing::eventually([&] { return state("dst") == "Standby"; })) << call("GET", "/components/dst").body;
    EXPECT_TRUE(testing::eventually([&] { return silent.peerClosed(); }));
    // The write that never got its answer, and any value queued behind it, are counted.
    const auto reported = errorsAtRunEnd("dst");
    ASSERT_EQ(reported.size(), 1u) << call("GET", "/components/dst/status").body;
    EXPECT_EQ(reported[0].first, "NOT_WRITTEN");
    EXPECT_EQ(reported[0].second[0], "the instance stopped");
    EXPECT_GE(reported[0].second[1].get<uint64_t>(), 1u);
    started_.erase(std::find(started_.begin(), started_.end(), "dst"));
}

// Failures that come back at every value or cycle. Writers writing twenty times a second, on the
// reader's values: a peer that answers each write with an exception, a refused connection, a peer
// that never answers, and a value of a type the register does not take; and a reader polling a
// peer that never answers (a time-out at every cycle). Once the failure has shown, each instance
// adds almost nothing to the log (the bound asked is 1 KB a second): a failure goes through the
// repeated-line counter (once, then counted) and a write tried is a DEBUG line, not four INFO
// lines per value.
TEST_F(PlcWriterRoutes, AFailureAtEveryValueOrCycleAddsNoLinePerValue) {
    ModbusPeerProcess excepting;
    ASSERT_TRUE(excepting.startHooked("exception", (tmp_ / "exception_peer.log").string()));
    SilentServer silent;
    MuteServer mute;
    const int closed = corvantaquor::component::standard::commons::plc::testing::freeLoopbackPort();
    const std::string fix = R"("data_type":"uint16","write_type":"fix","fix_value":"7","trigger_component":"src",)"
                            R"("trigger_data":"temp")";
    const struct {
        const char* id;
        int port;
        std::string reg;
    } writers[] = {
        {"exception", excepting.port(), R"("address":"99",)" + fix},
        {"refused", closed, R"("address":"200",)" + fix},
        {"silent", silent.port(), R"("address":"200",)" + fix},
        {"type", peer_.port(),
         R"("address":"200","data_type":"uint16","write_type":"event","trigger_component":"src",)"
         R"("trigger_data":"text")"},
    };
    create("src", READER_BASE,
           readerParameter(R"({"name":"temp","address":"100","data_type":"int16","enable":true,"interval":100},)"
                           R"({"name":"text","address":"110","data_type":"string","count":4,"enable":true,)"
                           R"("interval":100})"));
    // Two registers on each trigger: twenty writes a second.
    for (const auto& w : writers) {
        create(w.id, WRITER_BASE,
               "{" + connection(w.port) + R"(,"read_timeout":200,"registers":[{"enable":true,)" + w.reg +
                   R"(},{"enable":true,)" + w.reg + "}]}");
        link("src", w.id);
        start(w.id);
    }
    start("src");
    create("timeouts", READER_BASE,
           "{" + connection(mute.port()) + R"(,"read_timeout":100,"registers":[)" +
               R"({"name":"temp","address":"100","data_type":"int16","enable":true,"interval":100}]})");
    start("timeouts");
    const auto notWritten = [&](const std::string& id) {
        for (const auto& e : errors(id))
            if (e.first == "NOT_WRITTEN") return e.second[1].get<uint64_t>();
        return uint64_t{0};
    };
    std::vector<std::string> ids;
    for (const auto& w : writers) ids.push_back(w.id);
    ids.push_back("timeouts");
    // Bytes of the log's lines of each instance.
    const auto bytesOf = [&] {
        std::map<std::string, size_t> bytes;
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        for (std::string line; std::getline(in, line);)
            for (const std::string& id : ids)
                if (line.find("[" + id + "] ") != std::string::npos) bytes[id] += line.size() + 1;
        return bytes;
    };
    for (const auto& w : writers)
        ASSERT_TRUE(testing::eventually([&] { return notWritten(w.id) >= 3; }))
            << w.id << ": " << call("GET", std::string("/components/") + w.id + "/status").body;
    ASSERT_TRUE(testing::eventually([&] { return !errors("timeouts").empty(); }));
    const std::map<std::string, size_t> first = bytesOf();
    std::map<std::string, uint64_t> failedFirst;
    for (const auto& w : writers) failedFirst[w.id] = notWritten(w.id);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::map<std::string, size_t> later = bytesOf();
    // The writes kept failing meanwhile: the bound is on lines, not on writes.
    for (const auto& w : writers) EXPECT_GE(notWritten(w.id), failedFirst.at(w.id) + 3) << w.id;
    for (const std::string& id : ids) {
        const size_t before = first.count(id) ? first.at(id) : 0;
        const size_t added = later.count(id) ? later.at(id) - before : 0;
        // A line per value or cycle, even one of 50 bytes at a reader's tick, is kilobytes here.
        EXPECT_LT(added, 512u) << id << ": " << added << " bytes in 3 s";
    }
}

}  // namespace
}  // namespace quor::core::interface
