// A browser as the stream's client: Debian's headless chromium opens a page the core serves
// itself (a file of the file-type data directory, so the stream is same-origin), whose
// EventSource listens for the event name "data" and parses each value as JSON. The values come
// from the sequence writer plug-in running in an instance; the page closes its EventSource
// after three of them and reports them to a small server of the test. The stream must then end
// on the core while the browser still runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flowing_data_fixture.h"
#include "interface_fixture.h"

extern char** environ;

namespace quor::core::interface {
namespace {

using nlohmann::json;

const char* const CHROMIUM = "/usr/bin/chromium";

// The page; REPORT is replaced by the report server's port.
const char* const PAGE = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>stream</title></head><body><script>
const received = [];
const source = new EventSource('/components/writer/outport/1/data/stream?pattern=seq&thinning_interval=100&delay=1000');
source.addEventListener('data', (event) => {
  const value = JSON.parse(event.data);
  if (value.value === null || received.length === 3) return;
  received.push(value);
  if (received.length === 3) {
    source.close();
    fetch('http://127.0.0.1:REPORT/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(received)});
  }
});
</script></body></html>
)HTML";

// The browser, in a process group of its own so that its helpers go with it.
class Browser {
public:
    // tmpDir: the browser's TMPDIR, where it keeps its singleton socket (a folder in /tmp that
    // a terminated browser would leave behind).
    Browser(const std::vector<std::string>& arguments, const std::string& logPath, const std::string& tmpDir) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CHROMIUM));
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> variables = {"TMPDIR=" + tmpDir};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) variables.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawn(&pid_, CHROMIUM, &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
    }
    ~Browser() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        kill(-pid_, SIGKILL);  // helpers that outlived the browser
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

class BrowserStream : public testing::InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        testing::describeNative(*framework_, testing::SEQUENCE_WRITER_TYPE_ID, QUOR_CORE_TEST_SEQUENCE_WRITER);
        create("writer", testing::SEQUENCE_WRITER_TYPE_ID)->setParameter("100000000,20000", false);
        interface_->start();

        report_.Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            reported_ = request.body;
            arrived_.notify_all();
            response.set_header("Access-Control-Allow-Origin", "*");
        });
        reportPort_ = report_.bind_to_any_port("127.0.0.1");
        reportThread_ = std::thread([this] { report_.listen_after_bind(); });
    }
    void TearDown() override {
        report_.stop();
        if (reportThread_.joinable()) reportThread_.join();
        InterfaceTest::TearDown();
    }
    // The page's report, or an empty text when none came within the time a hung browser gets.
    std::string awaitReport() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(90), [this] { return !reported_.empty(); });
        return reported_;
    }

    httplib::Server report_;
    int reportPort_ = -1;
    std::thread reportThread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string reported_;  // guarded by mutex_
};

TEST_F(BrowserStream, AnEventSourceReceivesTheValuesAndItsCloseEndsTheStream) {
    ASSERT_EQ(access(CHROMIUM, X_OK), 0) << "chromium is installed by scripts/deps.sh";
    ASSERT_GT(reportPort_, 0);
    std::string page = PAGE;
    page.replace(page.find("REPORT"), 6, std::to_string(reportPort_));
    std::ofstream(tmp_ / "files" / "stream_page.html") << page;
    ASSERT_EQ(control_->startComponentId("writer"), 204);

    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                                          "--no-default-browser-check",
                                          "--user-data-dir=" + (tmp_ / "chromium").string()};
    if (geteuid() == 0) arguments.push_back("--no-sandbox");  // the sandbox refuses to run as root
    arguments.push_back(testing::urlOf(interface_->port, "/filetypedata/stream_page.html?media_type=text/html"));
    std::filesystem::create_directories(tmp_ / "browser-tmp");
    Browser browser(arguments, (tmp_ / "chromium.log").string(), (tmp_ / "browser-tmp").string());

    std::string reported = awaitReport();
    ASSERT_FALSE(reported.empty()) << quor::core::testing::readFile(tmp_ / "chromium.log");
    json values = json::parse(reported);
    ASSERT_EQ(values.size(), 3u) << reported;
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].at("name"), "seq");
        EXPECT_EQ(values[i].at("data_type"), "int64");
        ASSERT_TRUE(values[i].at("value").is_number_integer()) << reported;
        if (i > 0) {
            EXPECT_GT(values[i].at("value").get<int64_t>(), values[i - 1].at("value").get<int64_t>());
        }
    }

    // The page closed its EventSource: the core ends the stream while the browser still runs.
    EXPECT_TRUE(testing::eventually([&] { return interface_->openEventStreams() == 0; }));
    EXPECT_TRUE(browser.running());
    EXPECT_EQ(control_->stopComponentId("writer", 20), 204);
}

}  // namespace
}  // namespace quor::core::interface
