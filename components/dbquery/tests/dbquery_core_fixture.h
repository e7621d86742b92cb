// A core run in the test's process, as the core executable runs it (Application::mainInternal
// on a thread of its own), on a configuration in a temporary folder whose only native component
// folder holds the database query plug-in. Its HTTP control interface binds a free port of
// 127.0.0.1; its log is written at DEBUG into the folder, where the tests read it.
//
// One core per process: it is started by the first test that asks for it and stopped when the
// program ends (DbQueryCoreEnvironment). CTest runs every case in a process of its own, but a
// program run with --gtest_repeat or several filters shares the core, and so its log, between
// tests: a test reads only what was logged since it began (DbQueryTest::testLog), or a line an
// earlier test caused would pass or fail it.
//
// Instances of the plug-in are made and started through the framework, and their status
// errors read back from their status port; the servers are driven by real clients started and
// waited for by process id (curl, openssl s_client, python3 with python3-jwt).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "child_process.h"
#include "component_framework.h"
#include "component_instance.h"
#include "core_interface.h"
#include "database_corvanta.h"
#include "free_port.h"
#include "http_client.h"
#include "logging.h"
#include "quor_status.h"
#include "quor_time.h"
#include "test_dir.h"

namespace quor::core::component::testing {

namespace fs = std::filesystem;
using interface::testing::HttpAnswer;

inline const std::string DBQUERY_TYPE_ID = "30c22103-c3bd-17a1-8a0f-47e9fbec61e8";

// Polls until the condition holds; false after 30 s (only a hung server gets there).
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The first line of the log holding the text, or "".
inline std::string lineWith(const std::string& log, const std::string& text) {
    std::size_t at = log.find(text);
    if (at == std::string::npos) return "";
    std::size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// One status error as the tests compare it: its index and its text parameters.
struct StatusError {
    int index = -1;
    std::vector<std::string> parameters;
    bool operator==(const StatusError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const StatusError& e) {
    out << e.index << " [";
    for (const std::string& p : e.parameters) out << '"' << p << "\" ";
    return out << "]";
}

inline StatusError toStatusError(const fw::QuorError& error) {
    StatusError out{error.index, {}};
    for (const fw::QuorErrorParameter& p : error.parameters) out.parameters.push_back(p.text);
    return out;
}

// A column of the running core holding `rows` values 10 us apart, ending now, in a ring that
// holds every one in memory: every query must find all of them.
inline db::Column columnOfRecentRows(const std::string& name, int rows) {
    std::shared_ptr<db::Corvanta>& database = Application::getInstance()->getCorvanta();
    db::ColumnOptions options;
    options.samplingRate = 1000;
    db::Column column = database->createColumn(name, db::DataType::Double, 0, options);
    const int64_t first = time::QuorTime::now().nanoseconds() - int64_t{rows} * 10000;
    for (int i = 0; i < rows; ++i) {
        const double value = i * 0.5;
        column.insertSingleValue(&value, time::QuorTime(first + int64_t{i} * 10000));
    }
    return column;
}

class DbQueryCore {
public:
    static DbQueryCore& get() {
        if (current() == nullptr) current() = new DbQueryCore();
        return *current();
    }
    // Stops the core, if one was started, and removes its folder.
    static void end() {
        if (current() == nullptr) return;
        current()->shutDown();
        delete current();
        current() = nullptr;
    }

    // Ends the core's running loop (which stops every instance) and waits for its thread.
    void shutDown() {
        if (!thread_.joinable()) return;
        Application::getInstance()->goFinish();
        thread_.join();
    }

    const fs::path& folder() const { return dir_.path(); }
    int corePort() { return Application::getInstance()->getCoreInterface().port; }
    std::string log() const { return quor::core::testing::readFile(dir_ / "log" / LOG_FILE_NAME); }
    // The log's length now: where the lines of whatever happens next begin.
    std::uintmax_t logLength() const {
        std::error_code ignored;
        const std::uintmax_t length = fs::file_size(dir_ / "log" / LOG_FILE_NAME, ignored);
        return ignored ? 0 : length;
    }

    // A new instance with the parameter, started (main runs on its worker from here on).
    std::shared_ptr<fw::ComponentInstance> start(const std::string& parameter) {
        auto instance = create(parameter);
        instance->ready().go();
        return instance;
    }
    std::shared_ptr<fw::ComponentInstance> create(const std::string& parameter) {
        std::shared_ptr<fw::ComponentFramework>& framework = Application::getInstance()->getFramework();
        const std::string id = "dbq" + std::to_string(next_++);
        auto instance = framework->createComponentInstance(fw::BaseId(DBQUERY_TYPE_ID), fw::FrameworkId(id));
        EXPECT_NE(instance, nullptr);
        instance->setName(id);
        instance->setParameter(parameter, true);
        return instance;
    }

    // The errors of the record the instance registered last.
    static std::vector<StatusError> registeredErrors(fw::ComponentInstance& instance) {
        std::vector<StatusError> out;
        instance.getRunStatus().flushHeldStatus();  // one held within its write interval
        db::ColumnValueList last = instance.getRunStatus().getErrorsColumn().getLastValue();
        if (last.values.empty()) return out;
        fw::QuorStatusImpl record = fw::QuorStatusImpl::deserialize(last.values.back().data, last.values.back().size);
        for (const fw::QuorError& e : record.errors) out.push_back(toStatusError(e));
        return out;
    }

private:
    static DbQueryCore*& current() {
        static DbQueryCore* core = nullptr;
        return core;
    }

    DbQueryCore() {
        dir_.write("quor_config.json", R"({
  "database_path": "db", "file_type_database_path": "filetypedata", "database_additional_parameter": "",
  "component_so_dirs": [")" + std::string(DBQUERY_PLUGIN_DIR) + R"("], "component_python_paths": [],
  "optional_info_file_path": "runinfo", "app_exec_status_file_path": "app_exec_status.json",
  "log": {"dir": "log", "level": "DEBUG", "max_log_keep_days": 7, "rotation_size": 100, "max_log_files": 10},
  "database_failure_detection": {"log_path": "detection"},
  "api": {"address": "127.0.0.1", "port": 0}
})");
        std::shared_ptr<Application>& application = Application::createInstance();
        application->configFilePath = dir_ / "quor_config.json";
        application->programPath = fs::path(QUOR_TEST_ROOT) / "bin" / "quorcore";
        application->console = false;
        application->loaderPathForTesting = QUOR_CORE_LOADER_PATH;
        thread_ = std::thread([this, application] {
            try {
                application->mainInternal();
            } catch (...) {
            }
            ended_.store(true);
        });
        bool running = eventually([&] {
            return ended_.load() ||
                   quor::core::testing::readFile(dir_ / "app_exec_status.json").find("\"Running\"") != std::string::npos;
        });
        if (!running || ended_.load()) {
            ADD_FAILURE() << "the core did not start:\n" << log();
            return;
        }
    }

    quor::core::testing::TempDir dir_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    int next_ = 0;
};

class DbQueryCoreEnvironment : public ::testing::Environment {
public:
    void TearDown() override { DbQueryCore::end(); }
};

// The fixture of the component tests: the process's core, files the test writes, and the
// instances it started, stopped at the end.
class DbQueryTest : public ::testing::Test {
protected:
    DbQueryCore& core() { return DbQueryCore::get(); }

    void SetUp() override { logStart_ = static_cast<std::size_t>(core().logLength()); }
    // What the core logged since this test began. The core writes each line before the call
    // that logs it returns, and the instances of earlier tests were stopped (waited for) in
    // their TearDown, so none of their lines lands here. A log rotated meanwhile (a new file
    // shorter than the mark) is read whole.
    std::string testLog() {
        std::string all = core().log();
        return logStart_ <= all.size() ? all.substr(logStart_) : all;
    }

    std::shared_ptr<fw::ComponentInstance> start(const std::string& parameter) {
        instances_.push_back(core().start(parameter));
        return instances_.back();
    }
    // An instance started with parameterOf(*port), *port a port free a moment before: started
    // again on another while its bind finds the port taken meanwhile (by another test command on
    // the machine), up to 20 times. Any other refusal is thrown as start's.
    template <class ParameterOf>
    std::shared_ptr<fw::ComponentInstance> startOnFreePort(int* port, ParameterOf parameterOf) {
        for (int tried = 1;; ++tried) {
            *port = freePort();
            auto instance = core().create(parameterOf(*port).dump());
            instances_.push_back(instance);
            try {
                instance->ready().go();
                return instance;
            } catch (const QuorException&) {
                const StatusError error = toStatusError(instance->getSettledError());
                const bool taken = error.index == 6 && !error.parameters.empty() &&
                                   error.parameters[0].rfind("bind or listen error", 0) == 0;
                if (!taken || tried == 20) throw;
            }
        }
    }
    // A start the instance refuses: ready() fails as the start route's 500 with error 155
    // does, with error 109 (premain failed), and the instance ends in Error.
    std::shared_ptr<fw::ComponentInstance> refusedStart(const std::string& parameter) {
        auto instance = core().create(parameter);
        instances_.push_back(instance);
        try {
            instance->ready().go();
            ADD_FAILURE() << "started: " << parameter;
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::FW_COMPONENT_PREMAIN_FAILED) << parameter;
        }
        EXPECT_EQ(instance->getThreadState(), fw::ThreadState::Failed) << parameter;
        return instance;
    }
    void TearDown() override {
        for (const auto& instance : instances_) instance->stop(true, 30);
    }

    // Waits until main has ended (it returned or threw).
    static bool ended(fw::ComponentInstance& instance) {
        return eventually([&] {
            fw::ThreadState state = instance.getThreadState();
            return state == fw::ThreadState::Idle || state == fw::ThreadState::Failed;
        });
    }

    // Waits for GET /ping to answer on the port.
    static bool answersPing(int port, const std::string& scheme = "http", const std::vector<std::string>& extra = {}) {
        return eventually([&] {
            std::vector<std::string> arguments = extra;
            arguments.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + "/ping");
            HttpAnswer answer = interface::testing::curl(arguments);
            return answer.status == 200 && answer.body == "alive";
        });
    }

    // curl POST /dbquery with the body and, when given, the token header.
    static HttpAnswer query(int port, const std::string& body, const std::string* token = nullptr,
                            const std::string& headerName = "X-quor-api-key") {
        std::vector<std::string> arguments = {"-X", "POST", "-H", "Content-Type: application/json",
                                              "--data-binary", body};
        if (token != nullptr) arguments.insert(arguments.end(), {"-H", headerName + ": " + *token});
        arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/dbquery");
        return interface::testing::curl(arguments);
    }

    quor::core::testing::TempDir files_;
    std::vector<std::shared_ptr<fw::ComponentInstance>> instances_;
    std::size_t logStart_ = 0;
};

}  // namespace quor::core::component::testing
