// A C++ component type for the tests, registered in place of a loaded library, and a fixture
// with a framework over a real database in a temporary folder.
//
// Each phase of a TestInstance runs the function the test set before ready; gates let a test
// hold a phase where it wants it. Waits are for states, with a generous bound that only a
// hung thread reaches.
#pragma once

#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_col.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../core/foundation/tests/test_dir.h"
#include "component_base.h"
#include "component_framework.h"
#include "component_instance.h"
#include "database.h"
#include "database_corvanta.h"
#include "query_executer.h"

namespace quor::core::fw::testing {

// Polls until the condition holds; false after 20 s (only a hung thread gets there).
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class TestInstance : public ComponentInstance {
public:
    using Phase = std::function<bool(TestInstance&, QuorError&)>;

    TestInstance(ComponentBase& type, const std::shared_ptr<db::Corvanta>& database,
                 const FrameworkId& id)
        : ComponentInstance(type, database, id, 1, 2) {}

    void notifyStop() override { stopAsked.open(); }
    int componentMethod(const std::string&, const std::string&, bool, std::string*) override { return 0; }
    bool premain(const std::string& parameter, bool, QuorError& error) override {
        premainCalls++;
        lastParameter = parameter;
        premainEntered.open();
        return onPremain ? onPremain(*this, error) : true;
    }
    // By default main runs until a stop is asked for.
    bool main(const std::string&, bool, QuorError& error) override {
        mainCalls++;
        mainEntered.open();
        if (onMain) return onMain(*this, error);
        stopAsked.wait();
        return true;
    }
    void postmain(const std::string&, bool) override {
        statusInPostmain = getStatus();
        postmainCalls++;
    }

    Phase onPremain;
    Phase onMain;
    Gate stopAsked;
    Gate premainEntered;
    Gate mainEntered;
    std::atomic<int> premainCalls{0}, mainCalls{0}, postmainCalls{0};
    std::atomic<InstanceStatus> statusInPostmain{InstanceStatus::Standby};
    std::string lastParameter;  // written by the worker, read after it was joined
};

class TestType : public ComponentBase {
public:
    std::unique_ptr<ComponentInstance> createInstance(const std::shared_ptr<db::Corvanta>& database,
                                                      const FrameworkId& id) override {
        if (failConstruction) throw QuorException(ErrorId::FW_COMPONENT_CONSTRUCTION_FAILED);
        return std::make_unique<TestInstance>(*this, database, id);
    }
    bool failConstruction = false;
};

// Starts a run whose main ignores the stop request until release opens; returns once main runs.
inline void startIgnoringStop(TestInstance& instance, Gate& release) {
    instance.onMain = [&release](TestInstance&, QuorError&) {
        release.wait();
        return true;
    };
    instance.ready().go();
    instance.mainEntered.wait();
}

inline const BaseId TEST_BASE(std::string("7d3c0f5e-2b8a-4c1e-9f00-1a2b3c4d5e6f"));

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = db::openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        database_->setKeepTimes(3600, 100000, 100000, 100000);
        framework_ = ComponentFramework::getFramework();
        framework_->setDatabase(database_);
        auto type = std::make_unique<TestType>();
        type->methodNames = {"reset", "Calibrate"};
        type_ = type.get();
        framework_->registerComponentBaseForTesting(TEST_BASE, std::move(type));
    }
    void TearDown() override {
        // Every run a test started must have ended before the database goes.
        for (const auto& instance : framework_->getComponentInstance()) instance->stop(true, 20);
        framework_.reset();
        EXPECT_TRUE(eventually([] { return ComponentInstance::liveWorkerCount() == 0; }));
    }

    std::shared_ptr<TestInstance> create(const std::string& id, const std::string& name = "inst") {
        auto instance = std::dynamic_pointer_cast<TestInstance>(
            framework_->createComponentInstance(TEST_BASE, FrameworkId(id)));
        instance->setName(name);
        return instance;
    }
    // The engine's activity flag of a column.
    bool isActive(const db::Column& column) {
        sdtscolinfo_t info{};
        EXPECT_EQ(sdts_get_col_simp_info(database_->engineHandle(), column.columnId(), &info), 0)
            << sd_get_err();
        return info.act != 0;
    }

    // The time and the bytes of each row of SELECT "name" FROM cvdb that has a value, as the
    // query component reads them: name is an engine column name or an alias.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> selected(const std::string& name) {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
        db::QueryExecuter query = database_->makeQueryExecuter("SELECT \"" + name + "\" FROM cvdb", "nanosecond", 0);
        query.execute();
        db::QueryRecord record;
        while (query.read(record))
            if (!record.data.empty() && !record.data[0].null) rows.emplace_back(record.timestamp, record.data[0].bytes);
        return rows;
    }

    quor::core::testing::TempDir tmp_;
    db::Database engine_ = db::init("");
    std::shared_ptr<db::Corvanta> database_;
    std::shared_ptr<ComponentFramework> framework_;
    TestType* type_ = nullptr;
};

// The newest record stored in the instance's "errors" column, decoded.
// A component's registration still held within its write interval is written first, as the
// control interface's status read does.
inline QuorStatusImpl lastStoredStatus(ComponentInstance& instance) {
    instance.getRunStatus().flushHeldStatus();
    db::ColumnValueList last = instance.getRunStatus().getErrorsColumn().getLastValue();
    EXPECT_EQ(last.values.size(), 1u);
    if (last.values.empty()) return {};
    return QuorStatusImpl::deserialize(last.values[0].data, last.values[0].size);
}

// Every status record stored in the instance's "errors" column within the last hour, oldest
// first. A status may be stored anywhere between a test's steps (a run's tick), so a test looks
// for a record among those stored since a step rather than at the newest one alone.
inline std::vector<QuorStatusImpl> storedStatuses(ComponentInstance& instance) {
    instance.getRunStatus().flushHeldStatus();
    db::Column column = instance.getRunStatus().getErrorsColumn();
    if (column == db::Column(nullptr)) return {};
    const time::QuorTime now = time::QuorTime::now();
    db::ColumnValueList list =
        column.getValuesInTimeRange(now - 3'600'000'000'000, now + 3'600'000'000'000, false, 1 << 20);
    std::vector<QuorStatusImpl> statuses;
    for (const db::ColumnValue& v : list.values) statuses.push_back(QuorStatusImpl::deserialize(v.data, v.size));
    return statuses;
}

// A refused start's record: the instance's newest stored status names `index` first, with these
// texts as its parameters; `label` says which case failed.
inline void expectFirstStoredError(ComponentInstance& instance, int index, const std::vector<std::string>& texts,
                                   const std::string& label) {
    QuorStatusImpl stored = lastStoredStatus(instance);
    ASSERT_FALSE(stored.errors.empty()) << label;
    EXPECT_EQ(stored.errors.front().index, index) << label;
    std::vector<std::string> seen;
    for (const QuorErrorParameter& p : stored.errors.front().parameters) seen.push_back(p.text);
    EXPECT_EQ(seen, texts) << label;
}

// Every summary code stored in the instance's "errors_run_status" column, oldest first.
inline std::vector<uint8_t> storedRunStatusCodes(ComponentInstance& instance) {
    instance.getRunStatus().flushHeldStatus();
    db::Column column = instance.getRunStatus().getRunStatusColumn();
    if (column == db::Column(nullptr)) return {};
    db::ColumnValueList list =
        column.getValuesInTimeRange(time::QuorTime::now() - 3'600'000'000'000, time::QuorTime::now() + 3'600'000'000'000, false, 1 << 20);
    std::vector<uint8_t> codes;
    for (const db::ColumnValue& v : list.values) codes.push_back(*static_cast<const uint8_t*>(v.data));
    return codes;
}

// The error id of what fn throws, CORE_NONE when it throws nothing; the arguments into args.
inline ErrorId errorOf(const std::function<void()>& fn, std::vector<std::string>* args = nullptr) {
    try {
        fn();
    } catch (const QuorException& e) {
        if (args) *args = e.getArgs();
        return e.getErrorId();
    }
    return ErrorId::CORE_NONE;
}

}  // namespace quor::core::fw::testing
