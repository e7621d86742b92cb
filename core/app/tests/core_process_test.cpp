// The core executable as a child process on a temporary configuration written by the run
// command's generator: the status file through start and stop, the exit statuses and the
// standard-error line of failed start-ups, and its signal handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "core_process.h"
#include "event_stream.h"
#include "http_client.h"
#include "socket_clients.h"
#include "test_dir.h"

namespace quor::core {
namespace {

using interface::testing::curl;
using interface::testing::urlOf;
using testing::CoreProcess;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string PLC_READER_BASE = "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71";

class CoreProcessTest : public ::testing::Test {
protected:
    // The run command's default configuration, on a port the system picks.
    void writeDefaultConfiguration(int port = 0) {
        fs::path script = fs::path(QUOR_SOURCE_DIR) / "scripts/default_config.sh";
        fw::ChildResult result = fw::runChild("/bin/sh", {script.string(), dir.path().string(), std::to_string(port)});
        ASSERT_EQ(result.status, 0);
    }
    // The same with the PLC reader as the one component type besides the built-in one.
    void writeConfigurationWithPlcReader() {
        const fs::path plugins = dir / "plugins";
        fs::create_directories(plugins);
        fs::copy_file(QUOR_PLC_READER_PLUGIN, plugins / fs::path(QUOR_PLC_READER_PLUGIN).filename());
        fs::path script = fs::path(QUOR_SOURCE_DIR) / "scripts/default_config.sh";
        fw::ChildResult result =
            fw::runChild("/bin/sh", {script.string(), dir.path().string(), "0", plugins.string()});
        ASSERT_EQ(result.status, 0);
    }

    // Sends the file as the body of eight requests at once (as a form, what "curl -d" sends);
    // their statuses in ascending order on one line.
    static std::string sendEightAtOnce(const std::string& port, const char* method, const char* path, const fs::path& file) {
        const char* script = R"(
import http.client, sys, threading
port, method, path, file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
body = open(file, "rb").read()
statuses = []
def send():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request(method, path, body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    statuses.append(r.status)
    c.close()
threads = [threading.Thread(target=send) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(str(s) for s in sorted(statuses)))
)";
        return interface::testing::python(script, {port, method, path, file.string()});
    }

    TempDir dir;
    fs::path program = QUOR_TEST_CORE;
};

const std::regex STATUS_FILE(
    "\\{\n  \"start_timestamp\": [0-9]+,\n  \"status\": \"(Initializing|Running|Finalizing|Finished|Error)\",\n"
    "  \"status_timestamp\": [0-9]+\n\\}\n");

TEST_F(CoreProcessTest, DefaultConfigurationServesPingAndStopsCleanlyOnSigterm) {
    writeDefaultConfiguration();
    for (int run = 0; run < 2; ++run) {  // the second run reuses the data folder
        CoreProcess core(program, dir.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.out() << core.err();
        std::string running = core.statusText();
        EXPECT_TRUE(std::regex_match(running, STATUS_FILE)) << running;

        interface::testing::HttpAnswer ping = curl({urlOf(core.port(), "/ping")});
        EXPECT_EQ(ping.status, 200);
        EXPECT_EQ(ping.body, "alive");

        core.signal(SIGTERM);
        EXPECT_EQ(core.wait(), 0) << core.err();
        std::string finished = core.statusText();
        EXPECT_TRUE(std::regex_match(finished, STATUS_FILE)) << finished;
        nlohmann::json before = nlohmann::json::parse(running);
        nlohmann::json after = nlohmann::json::parse(finished);
        EXPECT_EQ(after["status"], "Finished");
        EXPECT_EQ(after["start_timestamp"], before["start_timestamp"]);
        EXPECT_GE(after["status_timestamp"].get<uint64_t>(), before["status_timestamp"].get<uint64_t>());

        std::string out = core.log();
        std::size_t at = 0;
        for (const char* line : {"start logging.", "initialize database.", "open database.",
                                 "setting component framework.", "component 'coreinternal' started.",
                                 "core initialization finished and begins running loop",
                                 "received stop signal.  core running loop exited.", "try to stop all components.",
                                 "all components stopped.", "core interface stopped.", "core main finished."}) {
            std::size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found;
        }
    }
    EXPECT_TRUE(fs::exists(dir / "db"));
    EXPECT_TRUE(fs::is_directory(dir / "log"));
    // The engine's log folder is where the data-loss report looks: a start that made its columns
    // and a start that found them again, each with its stop, leave no error line there.
    ASSERT_TRUE(fs::is_directory(dir / "detection"));
    for (const fs::directory_entry& file : fs::directory_iterator(dir / "detection")) {
        std::string text = readFile(file.path());
        EXPECT_EQ(text.find("[error]"), std::string::npos) << file.path() << ":\n" << text;
    }
}

TEST_F(CoreProcessTest, SigtermDuringStartUpStillStartsThenStopsCleanly) {
    writeDefaultConfiguration();
    CoreProcess core(program, dir.path());
    // The handler is in place before the status file is first written.
    ASSERT_TRUE(core.waitForStatus("Initializing") || core.statusText().find("Running") != std::string::npos)
        << core.err();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos);
    EXPECT_NE(core.log().find("component 'coreinternal' started."), std::string::npos);
}

TEST_F(CoreProcessTest, SigpipeAndASecondSigintChangeNothing) {
    writeDefaultConfiguration();
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    core.signal(SIGPIPE);
    EXPECT_EQ(curl({urlOf(core.port(), "/ping")}).status, 200);
    core.signal(SIGINT);
    core.signal(SIGINT);
    EXPECT_EQ(core.wait(), 0) << core.err();
    EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos);
}

TEST_F(CoreProcessTest, MalformedConfigurationExits78WithoutStatusFile) {
    dir.write("quor_config.json", "{ not json");
    CoreProcess core(program, dir.path());
    EXPECT_EQ(core.wait(), 78);
    EXPECT_TRUE(std::regex_match(core.err(), std::regex("\\[0x[0-9a-f]{8},-?[0-9]+,-?[0-9]+\\] [^\n]*\n"))) << core.err();
    EXPECT_FALSE(fs::exists(dir / "app_exec_status.json"));
}

TEST_F(CoreProcessTest, PortInUseExits78WithError) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    writeDefaultConfiguration(ntohs(address.sin_port));

    CoreProcess core(program, dir.path());
    EXPECT_EQ(core.wait(), 78);
    close(holder);
    EXPECT_TRUE(std::regex_match(core.err(), std::regex("\\[0x[0-9a-f]{8},-?[0-9]+,-?[0-9]+\\] [^\n]*\n"))) << core.err();
    EXPECT_NE(core.statusText().find("\"Error\""), std::string::npos) << core.statusText();
}

TEST_F(CoreProcessTest, MissingBuiltInTypeExits78WithError65) {
    // A copy of the program under a root without the built-in component type.
    fs::create_directories(dir / "root/bin");
    fs::copy_file(program, dir / "root/bin/core");
    writeDefaultConfiguration();
    CoreProcess core(dir / "root/bin/core", dir.path());
    EXPECT_EQ(core.wait(), 78);
    EXPECT_TRUE(std::regex_match(core.err(), std::regex("\\[0x[0-9a-f]{8},0,0\\] component base not found:"
                                                        "696a0176-c8ae-43a7-a015-8f424296d8b5\n")))
        << core.err();
    EXPECT_NE(core.statusText().find("\"Error\""), std::string::npos);
    EXPECT_NE(core.log().find("ERROR [0x"), std::string::npos) << core.log();
    EXPECT_NE(core.log().find("component base not found:696a0176-c8ae-43a7-a015-8f424296d8b5"), std::string::npos);
}

TEST_F(CoreProcessTest, InstanceIgnoringStopIsLoggedAndTheCoreStillEndsWithZero) {
    // The built-in type of this root never leaves main: shutdown waits its 10 seconds for it.
    fs::create_directories(fs::path(QUOR_STUBBORN_ROOT) / "bin");
    fs::path copy = fs::path(QUOR_STUBBORN_ROOT) / "bin" / "core";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    writeDefaultConfiguration();
    CoreProcess core(copy, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
    // The run left behind ended unclean.
    EXPECT_NE(core.statusText().find("\"Error\""), std::string::npos);
    std::string log = core.log();
    EXPECT_NE(log.find("ERROR could not stop coreinternal"), std::string::npos) << log;
    EXPECT_NE(log.find("core main finished."), std::string::npos);
    EXPECT_EQ(core.err(), "");
}

// SIGTERM while a start's premain runs (one that looks at its stop, as a set-up pass does) is
// answered within the shutdown's bound: the premain is asked to stop, the start is refused and
// its main never runs, and the core records "Finished". Swept over the moment of the signal
// within the premain.
TEST_F(CoreProcessTest, SigtermDuringAStartsPremainEndsItWithinTheBoundAndCarriesNoStartOut) {
    for (const int afterMs : {0, 300, 1500}) {
        const std::string name = std::to_string(afterMs) + " ms into the premain";
        TempDir own;
        const fs::path plugins = own / "plugins";
        fs::create_directories(plugins);
        const fs::path plugin = fs::path(QUOR_CORE_TEST_PLUGIN_DIR) / "libquor_control_test_full.so";
        fs::copy_file(plugin, plugins / plugin.filename());
        fs::path script = fs::path(QUOR_SOURCE_DIR) / "scripts/default_config.sh";
        ASSERT_EQ(fw::runChild("/bin/sh", {script.string(), own.path().string(), "0", plugins.string()}).status, 0);
        CoreProcess core(program, own.path());
        ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
        const int port = core.port();
        ASSERT_EQ(interface::testing::ask(port, "PUT", "/components/slow",
                                          R"({"baseid": "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d", "name": "slow",
                                              "parameter": {"slow_premain": true}})",
                                          0, std::chrono::seconds(20))
                      .status,
                  201)
            << name;
        auto start = std::async(std::launch::async, [&] {
            return interface::testing::ask(port, "PUT", "/components/slow/start", std::nullopt, 0,
                                           std::chrono::seconds(30));
        });
        // The premain began: the start waits.
        ASSERT_NE(start.wait_for(std::chrono::milliseconds(200)), std::future_status::ready) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        core.signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(20)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended = core.statusText().find("\"Finished\"") != std::string::npos ||
                    core.statusText().find("\"Error\"") != std::string::npos;
        }
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_TRUE(ended) << name << ": the core waited for the premain";
        EXPECT_LT(took, std::chrono::seconds(8)) << name;
        if (!ended) core.killNow();
        EXPECT_NE(core.statusText().find("\"Finished\""), std::string::npos) << name << core.statusText();
        const interface::testing::HttpAnswer answer = start.get();
        EXPECT_NE(answer.status, 204) << name << ": the start was carried out after the stop signal";
        if (ended) {
            EXPECT_EQ(core.wait(), 0) << name << core.err();
        }
        EXPECT_EQ(core.log().find("[slow] main"), std::string::npos) << name;
    }
}

// Clients inside requests do not hold the stop: with as many slow large bodies as the server
// has workers (stated and chunked, a byte every 3 s) and a large answer taken slowly, /ping is
// still answered, and after SIGTERM the core records "Finished" within 15 s.
TEST_F(CoreProcessTest, SigtermUnderSlowClientsFinishesWithinFifteenSeconds) {
    writeConfigurationWithPlcReader();
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    const int port = core.port();
    // Six instances whose parameters, each nearly as long as a parameter may be, make the
    // listing an answer of about 6 MB.
    dir.write("large.json", nlohmann::json{{"baseid", PLC_READER_BASE},
                                           {"name", "large"},
                                           {"parameter", {{"host", std::string((1 << 20) - 16, 'h')}}}}
                                .dump());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(curl({"-X", "PUT", "-d", "@" + (dir / "large.json").string(),
                        urlOf(port, "/components/large" + std::to_string(i))})
                      .status,
                  201);
    const std::string head = "PUT /misc/expression HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::size_t clients = interface::defaultWorkerCount();
    interface::testing::SlowBodySenders stated(port, clients, head + "Content-Length: 1048576\r\n\r\n", "x", 1 << 20,
                                               std::chrono::seconds(3));
    interface::testing::SlowBodySenders chunked(port, clients, head + "Transfer-Encoding: chunked\r\n\r\n",
                                                "1\r\nx\r\n", 6 << 20, std::chrono::seconds(3));
    int reader = interface::testing::connectLoopback(port);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(interface::testing::sendAll(reader, "GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    pollfd answering{reader, POLLIN, 0};
    EXPECT_EQ(poll(&answering, 1, 30000), 1);
    // Asked from the test process, so that the bound holds the core's wait alone; a worker held
    // by a body that comes a byte every 3 s would keep it waiting past the probe's limit.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(interface::testing::ask(port, "GET", "/ping", std::nullopt, 0, interface::testing::PROBE_LIMIT).body,
              "alive");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, interface::testing::HELD_WORKER_BOUND);

    core.signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(15)) {
        char buffer[16 * 1024];
        recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);  // slowly: the answer goes on
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = core.statusText().find("\"Finished\"") != std::string::npos;
    }
    EXPECT_TRUE(finished) << core.statusText();
    stated.stop();
    chunked.stop();
    close(reader);
    EXPECT_EQ(core.wait(), 0) << core.err();
}

// A PLC reader of 100 registers made as the docs make every instance, with "curl -d": a form
// body of 12 KiB, which the HTTP library had refused (413) past 8 KiB.
TEST_F(CoreProcessTest, APlcReaderOfAHundredRegistersIsMadeWithCurlData) {
    writeConfigurationWithPlcReader();
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    nlohmann::json registers = nlohmann::json::array();
    for (int i = 0; i < 100; ++i)
        registers.push_back({{"name", "register_" + std::to_string(i)}, {"address", std::to_string(i)},
                             {"data_type", "uint16"}, {"interval", 1000}, {"enable", true}, {"schema_name", "line"}});
    nlohmann::json body = {{"baseid", PLC_READER_BASE}, {"name", "plc"},
                           {"parameter", {{"machine_id", 13}, {"host", "127.0.0.1"}, {"port", 5020},
                                          {"slave_id", 1}, {"keep_connect", true}, {"registers", registers}}}};
    dir.write("plc.json", body.dump());
    ASSERT_GT(body.dump().size(), 8192u);
    interface::testing::HttpAnswer made = curl({"-d", "@" + (dir / "plc.json").string(), urlOf(core.port(), "/components/")});
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(nlohmann::json::parse(made.body, nullptr, false)["parameter"]["registers"].size(), 100u) << made.body;
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
}

// What one expression check may cost is bounded and given back: eight checks at once of 130,000
// texts (once answered, each serving worker then keeping some 100 MB), then eight of the largest
// that are taken, leave the core within 200 MB of where it started.
TEST_F(CoreProcessTest, CostlyExpressionChecksLeaveResidentMemoryWithinABound) {
    writeDefaultConfiguration();
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    const long start = core.residentKiB();
    ASSERT_GT(start, 0);

    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 130000; ++i) many.push_back("x" + std::to_string(i) + " > 10");
    dir.write("many.json", nlohmann::json{{"expressions", many}}.dump());
    // Sixteen texts of 16 KiB naming as many variables as fit: the longest compile and answer.
    nlohmann::json largest = nlohmann::json::array();
    for (int t = 0; t < 16; ++t) {
        std::string text = "v0";
        for (int v = 1; text.size() + 8 < 16 * 1024; ++v) text += "+v" + std::to_string(v);
        largest.push_back(text);
    }
    dir.write("largest.json", nlohmann::json{{"expressions", largest}}.dump());

    const std::string port = std::to_string(core.port());
    const std::pair<const char*, const char*> bursts[] = {
        {"many.json", "413 413 413 413 413 413 413 413"},
        {"largest.json", "200 200 200 200 200 200 200 200"},
    };
    for (const auto& [file, statuses] : bursts) {
        EXPECT_EQ(sendEightAtOnce(port, "PUT", "/misc/expressions", dir / file), std::string(statuses) + "\n") << file;
        // Under a sanitizer its own allocator keeps freed memory in quarantine and caches of its
        // own, so the figure says nothing about ours; the answers are still checked.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(core.residentKiB() - start, 200 * 1024) << file << ": from " << start << " KiB";
#endif
    }
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
}

// Large malformed bodies are answered and logged with a few hundred bytes of them, and the log
// keeps rotating: twelve of 16 MiB once left ten files of 16.8 MB each, and bodies of 1 MiB
// within one second found the rotated name taken and grew the file past the rotation size.
TEST_F(CoreProcessTest, LargeMalformedBodiesLeaveASmallLog) {
    writeDefaultConfiguration();
    CoreProcess core(program, dir.path());
    ASSERT_TRUE(core.waitForStatus("Running")) << core.err();
    dir.write("bad.json", "{\"baseid\":\"" + std::string(4 << 20, 'a'));
    EXPECT_EQ(sendEightAtOnce(std::to_string(core.port()), "POST", "/components/", dir / "bad.json"),
              "400 400 400 400 400 400 400 400\n");
    std::uintmax_t logged = 0;
    for (const fs::directory_entry& file : fs::directory_iterator(dir / "log")) {
        logged += file.file_size();
        EXPECT_EQ(readFile(file.path()).find("rotation failed"), std::string::npos) << file.path();
    }
    EXPECT_LT(logged, 1u << 20);
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0) << core.err();
}

// The core ignores SIGPIPE; the programs it starts must not inherit that, nor a blocked mask.
TEST(ChildProcessSignalsTest, ChildrenGetDefaultSignalHandling) {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    fw::ChildResult result = fw::runChild("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
    ::signal(SIGPIPE, previous);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::smatch ign;
    std::smatch blk;
    ASSERT_TRUE(std::regex_search(result.output, ign, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << result.output;
    ASSERT_TRUE(std::regex_search(result.output, blk, std::regex("SigBlk:\\s*([0-9a-f]+)"))) << result.output;
    EXPECT_EQ(std::stoull(ign[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(std::stoull(blk[1], nullptr, 16), 0u);
}

}  // namespace
}  // namespace quor::core
