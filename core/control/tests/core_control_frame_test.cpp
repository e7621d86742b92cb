// The control service's frame: which operations share the control lock and which take it
// alone, observed by holding test 3 (shared) and test 4 (exclusive) inside the lock with a
// latch in place of their sleep; and the diagnostic operation itself.
#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_col.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "control_fixture.h"
#include "core_interface_exception.h"
#include "json_instance_records.h"
#include "logging.h"

namespace quor::core::interface {
namespace {

using testing::ControlTest;

// Stands in for the pause of test 3 and 4: every caller checks in and waits until released.
// Waits are bounded by 20 s, which only a hung lock reaches.
class HeldPause {
public:
    void operator()(std::chrono::seconds) {
        std::unique_lock lock(mutex_);
        ++inside_;
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --inside_;
    }
    bool waitUntilInside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ == count; });
    }
    int inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;   // guarded by mutex_
    int entered_ = 0;  // guarded by mutex_
    bool released_ = false;  // guarded by mutex_
};

// Events in the order they happened.
class Journal {
public:
    void add(const std::string& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // Position of the event, -1 when it is not there.
    int at(const std::string& event) {
        std::lock_guard lock(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : static_cast<int>(it - events_.begin());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Lets every held premain and stop go on the way out, so that a failed assertion leaves no run
// waiting for the fixture's tear-down.
struct ReleaseHeldRuns {
    ~ReleaseHeldRuns() {
        testing::releasePremains(true);
        testing::releaseSlowStops(true);
    }
};

class ControlLock : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        create("inst");
        control_->setTestPauseForTesting(std::ref(pause_));
    }
    void TearDown() override {
        pause_.release();
        for (auto& t : threads_) t.join();
        ControlTest::TearDown();
    }
    // Runs the operation on a thread of its own, journaled as "<name> called" and "<name> done".
    void launch(const std::string& name, std::function<void()> operation) {
        std::promise<void> calling;
        std::future<void> called = calling.get_future();
        threads_.emplace_back([this, name, operation = std::move(operation), calling = std::move(calling)]() mutable {
            journal_.add(name + " called");
            calling.set_value();
            operation();
            journal_.add(name + " done");
        });
        called.wait();
    }
    // Runs the operation here; false when it does not return within the bound.
    static bool completes(const std::function<void()>& operation) {
        auto done = std::async(std::launch::async, operation);
        return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    // Whether the journal holds the event within 20 s (only an operation held by the lock misses).
    bool within(const std::string& event) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (journal_.at(event) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return journal_.at(event) >= 0;
    }
    std::vector<std::function<void()>> readingOperations() {
        return {[&] { EXPECT_EQ(control_->getComponentbases().status, 200); },
                [&] { EXPECT_EQ(control_->getComponentbaseId(testing::FULL_TYPE_ID).status, 200); },
                [&] { EXPECT_EQ(control_->getOutportSetting("inst", 1).status, 200); },
                [&] { EXPECT_EQ(control_->getComponents().status, 200); },
                [&] { EXPECT_EQ(control_->getComponentId("inst").status, 200); }};
    }
    void setSettings() { EXPECT_EQ(control_->setOutportSetting("inst", 1, {}).status, 200); }

    HeldPause pause_;
    Journal journal_;
    std::vector<std::thread> threads_;
};

TEST_F(ControlLock, ReadersOverlapAndWritersWaitForThem) {
    launch("reader 1", [&] { control_->test(3); });
    launch("reader 2", [&] { control_->test(3); });
    // Both hold the shared side at once.
    ASSERT_TRUE(pause_.waitUntilInside(2));

    // Reading operations share it with them and return while they hold it.
    for (const auto& operation : readingOperations()) EXPECT_TRUE(completes(operation));

    // Changing operations wait until both readers have let go.
    launch("set", [&] { setSettings(); });
    launch("writer", [&] { control_->test(4); });
    EXPECT_EQ(journal_.at("set done"), -1);
    EXPECT_EQ(pause_.entered(), 2);
    journal_.add("readers released");
    pause_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    EXPECT_GT(journal_.at("set done"), journal_.at("readers released"));
    EXPECT_GT(journal_.at("writer done"), journal_.at("readers released"));
}

// Reads that overlap without a pause would keep a change out for as long as they come: a read
// that arrives while a change waits waits behind it, and sees what the change did.
TEST_F(ControlLock, AWaitingChangeGoesBeforeLaterReads) {
    launch("reader", [&] { control_->test(3); });
    ASSERT_TRUE(pause_.waitUntilInside(1));
    launch("rename", [&] { EXPECT_EQ(control_->createComponentId("inst", {"", "renamed", "", false}).status, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the change waits for the reader
    std::string seen;
    launch("late read", [&] { seen = control_->getComponentId("inst").payload.name; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(journal_.at("late read done"), -1) << "a read went past the waiting change";
    journal_.add("reader released");
    pause_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    EXPECT_GT(journal_.at("rename done"), journal_.at("reader released"));
    EXPECT_EQ(seen, "renamed") << "the late read ran before the change";
}

TEST_F(ControlLock, AWriterExcludesEveryOtherOperation) {
    launch("writer", [&] { control_->test(4); });
    ASSERT_TRUE(pause_.waitUntilInside(1));

    auto reading = readingOperations();
    for (std::size_t i = 0; i < reading.size(); ++i) launch("read " + std::to_string(i), reading[i]);
    launch("set", [&] { setSettings(); });
    launch("rename", [&] { EXPECT_EQ(control_->createComponentId("inst", {"", "renamed", "", false}).status, 200); });
    launch("shared test", [&] { control_->test(3); });
    // Nobody else got in: the shared test has not reached its pause.
    EXPECT_EQ(pause_.entered(), 1);
    journal_.add("writer released");
    pause_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (const char* name : {"read 0 done", "read 1 done", "read 2 done", "read 3 done", "read 4 done", "set done",
                             "rename done", "shared test done"})
        EXPECT_GT(journal_.at(name), journal_.at("writer released")) << name;
}

TEST_F(ControlLock, OtherSelectorsAnswerAtOnceWithoutTheLock) {
    launch("writer", [&] { control_->test(4); });
    ASSERT_TRUE(pause_.waitUntilInside(1));
    // 1, 2 and unknown selectors take no lock: they return while the writer holds it.
    for (int32_t selector : {7, 0, -1, 1, 2}) {
        EXPECT_TRUE(completes([&] {
            auto answer = control_->test(selector);
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.payload, "hello");
        })) << selector;
    }
    EXPECT_EQ(pause_.entered(), 1);
}

// A parameter too long to be read in a start is refused before the lock is taken: a client that
// sends one is answered while another change holds the lock, and holds nobody itself.
TEST_F(ControlLock, AParameterPastItsBoundIsRefusedWithoutTheLock) {
    launch("writer", [&] { control_->test(4); });
    ASSERT_TRUE(pause_.waitUntilInside(1));
    const std::string tooLong(PARAMETER_MAX_BYTES + 1, 'x');
    const std::vector<std::function<void()>> changes = {
        [&] { control_->createComponent({testing::FULL_TYPE_ID, "big", tooLong, false}); },
        [&] { control_->createComponentId("inst", {"", "big", tooLong, true}); },
        [&] { control_->createComponentId("fresh", {testing::FULL_TYPE_ID, "big", tooLong, false}); },
        [&] { control_->callComponentMethod("inst", "release", {tooLong, false}); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        launch("change " + std::to_string(i), [&, i] {
            try {
                changes[i]();
                ADD_FAILURE() << "change " << i << " taken";
            } catch (const CoreInterfaceException& e) {
                EXPECT_EQ(e.getHttpStatus(), 413) << i;
                EXPECT_EQ(e.getErrorId(), ErrorId::API_JSON_VALUE_ERROR) << i;
            }
        });
    }
    // Each is answered while the writer holds the lock (20 s: only one that waits for it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        while (journal_.at("change " + std::to_string(i) + " done") < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(journal_.at("change " + std::to_string(i) + " done"), 0) << "change " << i << " waited for the lock";
    }
    EXPECT_EQ(pause_.entered(), 1);
    pause_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    EXPECT_EQ(control_->getComponentId("inst").payload.name, "inst");
    EXPECT_EQ(control_->getComponents().payload.size(), 1u);  // "inst" alone
}

// A start holds the lock alone for its checks only: while the premains run (a PLC reader of
// 10,000 registers took 4 s making its columns), every read goes on, and so does a change of
// another instance. Once by a start, once by a batch start of two.
TEST_F(ControlLock, ReadsGoOnWhileAStartsPremainRuns) {
    struct Release {
        ~Release() { testing::releasePremains(true); }
    } release;
    for (const char* id : {"slow", "slow2"}) create(id)->setParameter(R"({"slow_premain": true})", true);
    const std::vector<std::pair<std::string, std::function<void()>>> starts = {
        {"start", [&] { EXPECT_EQ(control_->startComponentId("slow"), 204); }},
        {"batch start", [&] { EXPECT_EQ(control_->batchStart({"slow", "slow2"}).payload.size(), 2u); }},
    };
    for (const auto& [name, start] : starts) {
        testing::releasePremains(false);
        launch(name, start);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (testing::premainsWaiting() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(testing::premainsWaiting(), 1) << name;
        auto reading = readingOperations();
        reading.push_back([&] { EXPECT_EQ(control_->getComponentId("slow").payload.status, "Running"); });
        for (std::size_t i = 0; i < reading.size(); ++i) {
            const std::string read = name + " read " + std::to_string(i);
            launch(read, reading[i]);
            if (!within(read + " done")) {
                ADD_FAILURE() << read << " waited for the premain";
                break;  // the others would wait as long
            }
        }
        launch(name + " set", [&] { setSettings(); });
        EXPECT_TRUE(within(name + " set done")) << "the change waited for the premain";
        EXPECT_EQ(journal_.at(name + " done"), -1) << "the premain was not held";
        testing::releasePremains(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        EXPECT_EQ(control_->batchStop({}).status, 200);
    }
}

// A stop holds the lock alone for its checks only: while it waits for a run that does not end
// (up to its time-out), reads go on, and so does a change of another instance. Once by a stop,
// once by a batch stop.
TEST_F(ControlLock, ReadsGoOnWhileAStopWaits) {
    struct Release {
        ~Release() { testing::releaseSlowStops(true); }
    } release;
    create("slow")->setParameter(R"({"slow_stop": true})", true);
    const std::vector<std::pair<std::string, std::function<void()>>> stops = {
        {"stop", [&] { EXPECT_EQ(control_->stopComponentId("slow", 30), 204); }},
        {"batch stop", [&] { EXPECT_EQ(control_->batchStop({"slow"}).status, 200); }},
    };
    for (const auto& [name, stop] : stops) {
        testing::releaseSlowStops(false);
        ASSERT_EQ(control_->startComponentId("slow"), 204);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (testing::mainsRunning() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(testing::mainsRunning(), 1) << name;
        launch(name, stop);
        while (control_->getComponentId("slow").payload.status != "Stopping" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto reading = readingOperations();
        for (std::size_t i = 0; i < reading.size(); ++i) {
            const std::string read = name + " read " + std::to_string(i);
            launch(read, reading[i]);
            if (!within(read + " done")) {
                ADD_FAILURE() << read << " waited for the stop";
                break;  // the others would wait as long
            }
            EXPECT_EQ(journal_.at(name + " done"), -1) << read << " was answered after the stop ended";
        }
        launch(name + " set", [&] { setSettings(); });
        EXPECT_TRUE(within(name + " set done")) << "the change waited for the stop";
        EXPECT_EQ(journal_.at(name + " done"), -1) << "the run was not held";
        testing::releaseSlowStops(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        EXPECT_EQ(control_->getComponentId("slow").payload.status, "Standby") << name;
    }
}

// Every wait for an instance's threads is made outside the lock: a start's premain, a stop's
// wait for the run, a delete's wait for it (the instance starting or running), and the
// batches'. While the test holds it, changes of another instance and of flowlinks are answered,
// and the waiting operation ends as it would alone.
TEST_F(ControlLock, ChangesGoOnWhileAnInstanceIsWaitedFor) {
    ReleaseHeldRuns release;
    enum class Held { Premain, Stop };
    struct Case {
        const char* name;
        Held held;
        std::function<void()> operation;
        const char* status;  // of "slow" afterwards; "" when it is gone
    };
    const std::vector<Case> cases = {
        {"start", Held::Premain, [&] { EXPECT_EQ(control_->startComponentId("slow"), 204); }, "Running"},
        {"batch start", Held::Premain, [&] { EXPECT_TRUE(control_->batchStart({"slow"}).payload.at("slow").success); },
         "Running"},
        {"stop", Held::Stop, [&] { EXPECT_EQ(control_->stopComponentId("slow", 30), 204); }, "Standby"},
        {"batch stop", Held::Stop, [&] { EXPECT_TRUE(control_->batchStop({"slow"}).payload.at("slow").success); },
         "Standby"},
        {"delete while running", Held::Stop, [&] { EXPECT_EQ(control_->deleteComponentId("slow"), 204); }, ""},
        {"delete while starting", Held::Premain,
         [&] {
             std::thread start([&] { EXPECT_EQ(control_->startComponentId("slow"), 204); });
             ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; }));
             EXPECT_EQ(control_->deleteComponentId("slow"), 204);
             start.join();
         },
         ""},
    };
    const PostComponentRequest other{testing::FULL_TYPE_ID, "other", "{}", true};
    for (const Case& c : cases) {
        const std::string name = c.name;
        create("slow")->setParameter(c.held == Held::Premain ? R"({"slow_premain": true})" : R"({"slow_stop": true})",
                                     true);
        testing::releasePremains(false);
        testing::releaseSlowStops(false);
        if (c.held == Held::Stop) {
            ASSERT_EQ(control_->startComponentId("slow"), 204) << name;
            ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
        }
        launch(name, c.operation);
        if (c.held == Held::Premain)
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
        else
            ASSERT_TRUE(testing::eventually([&] {
                std::shared_ptr<fw::ComponentInstance> slow = framework_->getComponentInstance(fw::FrameworkId("slow"));
                return !slow || slow->getStatus() == fw::InstanceStatus::Stopping;
            })) << name;
        const std::vector<std::pair<std::string, std::function<void()>>> changes = {
            {"set", [&] { setSettings(); }},
            {"create", [&] { EXPECT_EQ(control_->createComponentId("other", other).status, 201); }},
            {"link", [&] {
                 FlowlinkInfo link = nlohmann::json::parse(R"({"source": {"id": "inst", "port": 1},
                                                     "destination": {"id": "other", "port": 1}})")
                                         .get<FlowlinkInfo>();
                 EXPECT_EQ(control_->updateFlowlink(link, "f").status, 201);
             }},
            {"unlink", [&] { EXPECT_EQ(control_->deleteFlowlinkId("f"), 204); }},
            {"delete", [&] { EXPECT_EQ(control_->deleteComponentId("other"), 204); }},
        };
        for (const auto& [change, operation] : changes) {
            launch(name + " " + change, operation);
            EXPECT_TRUE(within(name + " " + change + " done")) << name << ": " << change << " waited";
        }
        EXPECT_EQ(journal_.at(name + " done"), -1) << name << " was not held";
        testing::releasePremains(true);
        testing::releaseSlowStops(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (*c.status == '\0') {
            EXPECT_FALSE(framework_->hasComponentInstance(fw::FrameworkId("slow"))) << name;
        } else {
            EXPECT_EQ(control_->getComponentId("slow").payload.status, c.status) << name;
            EXPECT_EQ(control_->batchStop({}).status, 200);
            EXPECT_EQ(control_->deleteComponentId("slow"), 204);
        }
        EXPECT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; })) << name;
        EXPECT_EQ(control_->getFlowlinks().payload.size(), 0u) << name;
    }
}

// Every change tells the server once it has let go of the exclusive lock, so that its place
// goes to the next change while it answers: the notice comes once a change, with the lock
// free (a read taken inside it is answered), and never for a read.
TEST_F(ControlLock, AChangeNoticesTheLockLetGo) {
    int notices = 0;
    bool readWithin = true;
    control_->setChangeDoneNotice([&] {
        ++notices;
        auto read = std::async(std::launch::async, [&] { return control_->getComponents().status; });
        readWithin = readWithin && read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    const PostComponentRequest other{testing::FULL_TYPE_ID, "other", "{}", true};
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"create", [&] { EXPECT_EQ(control_->createComponentId("other", other).status, 201); }},
        {"set", [&] { setSettings(); }},
        {"start", [&] { EXPECT_EQ(control_->startComponentId("other"), 204); }},
        {"stop", [&] { EXPECT_EQ(control_->stopComponentId("other", 30), 204); }},
        {"delete", [&] { EXPECT_EQ(control_->deleteComponentId("other"), 204); }},
    };
    for (const auto& [change, operation] : changes) {
        notices = 0;
        operation();
        EXPECT_EQ(notices, 1) << change;
    }
    notices = 0;
    for (const auto& read : readingOperations()) read();
    EXPECT_EQ(notices, 0);
    EXPECT_TRUE(readWithin);
    control_->setChangeDoneNotice(nullptr);
}

// Operations on one instance follow each other as they did under the lock: the second waits
// for the first's premain, or for the first's stop of a run, and then answers as it would
// after it, whatever the pair.
TEST_F(ControlLock, OperationsOnOneInstanceFollowEachOther) {
    ReleaseHeldRuns release;
    const PostComponentRequest renamed{"", "renamed", R"({"slow_premain": true})", true};
    const PostComponentRequest fresh{testing::FULL_TYPE_ID, "fresh", "{}", true};
    auto start = [&] { return control_->startComponentId("slow"); };
    auto stop = [&] { return control_->stopComponentId("slow", 30); };
    auto remove = [&] { return control_->deleteComponentId("slow"); };
    auto rename = [&] { return control_->createComponentId("slow", renamed).status; };
    auto recreate = [&] { return control_->createComponentId("slow", fresh).status; };
    auto status = [&](const std::function<int32_t()>& operation) {
        try {
            return operation();
        } catch (const CoreInterfaceException& e) {
            return e.getHttpStatus();
        }
    };
    struct Case {
        const char* name;
        bool firstIsStart;  // else a delete of a running instance whose run does not end
        std::function<int32_t()> second;
        int32_t secondStatus;
        const char* after;  // "slow"'s status, "" when it is gone
        const char* instanceName = "slow";
    };
    const std::vector<Case> cases = {
        {"start, start", true, start, 204, "Running"},
        {"start, stop", true, stop, 204, "Standby"},
        {"start, delete", true, remove, 204, ""},
        {"start, change", true, rename, 200, "Running", "renamed"},
        {"delete, delete", false, remove, 204, ""},
        {"delete, start", false, start, 404, ""},
        {"delete, stop", false, stop, 404, ""},
        {"delete, create under its id", false, recreate, 201, "Standby", "fresh"},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        testing::releasePremains(false);
        testing::releaseSlowStops(false);
        create("slow")->setParameter(c.firstIsStart ? R"({"slow_premain": true})" : R"({"slow_stop": true})", true);
        if (c.firstIsStart) {
            launch(name + " first", [&] { EXPECT_EQ(start(), 204); });
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
        } else {
            ASSERT_EQ(start(), 204) << name;
            ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
            launch(name + " first", [&] { EXPECT_EQ(remove(), 204); });
            // Kept while its run ends: stopping.
            ASSERT_TRUE(testing::eventually([&] {
                std::shared_ptr<fw::ComponentInstance> slow = framework_->getComponentInstance(fw::FrameworkId("slow"));
                return slow && slow->getStatus() == fw::InstanceStatus::Stopping;
            })) << name;
        }
        launch(name + " second", [&] { EXPECT_EQ(status(c.second), c.secondStatus) << name; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(journal_.at(name + " second done"), -1) << name << ": the second went in beside the first";
        // Against the release, not the first's "done": its thread journals that after giving
        // the turn back, so the second may journal first.
        journal_.add(name + " released");
        testing::releasePremains(true);
        testing::releaseSlowStops(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        EXPECT_GT(journal_.at(name + " second done"), journal_.at(name + " released")) << name;
        if (*c.after == '\0') {
            EXPECT_FALSE(framework_->hasComponentInstance(fw::FrameworkId("slow"))) << name;
        } else {
            const ComponentInstanceInfo info = control_->getComponentId("slow").payload;
            EXPECT_EQ(info.status, c.after) << name;
            EXPECT_EQ(info.name, c.instanceName) << name;
            EXPECT_EQ(control_->deleteComponentId("slow"), 204) << name;
        }
        EXPECT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; })) << name;
    }
}

// Those waiting for an instance's turn take it in the order they came, however many wait and
// whatever each asks (a change by id, a stop, a start, a batch holding that instance and
// another): while a start holds the turn in its premain, waiters line up one by one, and once
// the premain ends each takes the turn (the return notice) in that order. Woken all at once,
// they went in any order.
TEST_F(ControlLock, WaitersForAnInstancesTurnTakeItInTheOrderTheyCame) {
    ReleaseHeldRuns release;
    std::mutex mutex;
    int waits = 0;                // guarded by mutex
    std::vector<int> order;       // guarded by mutex: the waiters, as they took the turn
    thread_local int waiter = -1;
    control_->setWaitNotice([&] {
        std::lock_guard lock(mutex);
        ++waits;
    });
    control_->setReturnNotice([&] {
        std::lock_guard lock(mutex);
        order.push_back(waiter);
        return true;
    });
    const auto waitsNoticed = [&] {
        std::lock_guard lock(mutex);
        return waits;
    };
    const PostComponentRequest renamed{"", "renamed", R"({"slow_premain": true})", true};
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"change", [&] { testing::refusalOf([&] { control_->createComponentId("slow", renamed); }); }},
        {"stop", [&] { testing::refusalOf([&] { control_->stopComponentId("slow", 30); }); }},
        {"start", [&] { testing::refusalOf([&] { control_->startComponentId("slow"); }); }},
        {"batch", [&] { testing::refusalOf([&] { control_->batchStop({"slow", "inst"}); }); }},
    };
    for (const int count : {2, 10, 60}) {
        const std::string name = std::to_string(count) + " waiters";
        testing::releasePremains(false);
        create("slow")->setParameter(R"({"slow_premain": true})", true);
        {
            std::lock_guard lock(mutex);
            waits = 0;
            order.clear();
        }
        launch(name + " start", [&] { EXPECT_EQ(control_->startComponentId("slow"), 204); });
        ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
        ASSERT_TRUE(testing::eventually([&] { return waitsNoticed() == 1; })) << name;
        for (int i = 0; i < count; ++i) {
            const auto& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
            launch(name + " " + std::to_string(i), [&, i] {
                waiter = i;
                kind.second();
            });
            ASSERT_TRUE(testing::eventually([&] { return waitsNoticed() == i + 2; })) << name << ": " << i;
        }
        testing::releasePremains(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::vector<int> expected(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = i;
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(order, expected) << name;
        }
        testing::releasePremains(true);
        EXPECT_EQ(control_->batchStop({}).status, 200) << name;
        EXPECT_TRUE(testing::eventually([] { return testing::mainsRunning() == 0; })) << name;
        EXPECT_EQ(control_->deleteComponentId("slow"), 204) << name;
    }
    control_->setWaitNotice(nullptr);
    control_->setReturnNotice(nullptr);
}

// A delete answers 204 only once the instance's run has ended, and otherwise refuses, 409 174,
// keeping the instance (listed as Stopping, its flowlinks in place), so that no run goes on
// without its instance. Swept over the run's phase when the delete comes: none, running and
// ending at the stop, running past the delete's wait, already stopping after a stop's 202, and
// starting (the delete waits for the start). After each answer the id is made again at once and
// started: one main runs, never two.
TEST_F(ControlLock, ADeleteAnswersOnlyForARunThatEnded) {
    ReleaseHeldRuns release;
    framework_->stopTimeoutOnDelete = 1;
    enum class Phase { None, Running, RunningPastTheWait, StoppingAfter202, Starting };
    const struct {
        const char* name;
        Phase phase;
        int32_t status;
    } cases[] = {
        {"never run", Phase::None, 204},
        {"running", Phase::Running, 204},
        {"running past the wait", Phase::RunningPastTheWait, 409},
        {"stopping after a 202", Phase::StoppingAfter202, 409},
        {"starting", Phase::Starting, 204},
    };
    const PostComponentRequest fresh{testing::FULL_TYPE_ID, "fresh", "{}", true};
    auto statusOf = [&](const std::function<int32_t()>& operation) {
        try {
            return operation();
        } catch (const CoreInterfaceException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::FW_NOT_DELETE_INSTANCE_STOPPING);
            return e.getHttpStatus();
        }
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        testing::releasePremains(false);
        testing::releaseSlowStops(c.phase == Phase::Running || c.phase == Phase::Starting);
        const bool slowStop = c.phase == Phase::RunningPastTheWait || c.phase == Phase::StoppingAfter202;
        create("slow")->setParameter(c.phase == Phase::Starting ? R"({"slow_premain": true})"
                                     : slowStop                 ? R"({"slow_stop": true})"
                                                                : "{}",
                                     true);
        FlowlinkInfo link = nlohmann::json::parse(R"({"source": {"id": "slow", "port": 1},
                                                      "destination": {"id": "inst", "port": 1}})")
                                .get<FlowlinkInfo>();
        ASSERT_EQ(control_->updateFlowlink(link, "f").status, 201) << name;
        if (c.phase == Phase::Starting) {
            launch(name + " start", [&] { EXPECT_EQ(control_->startComponentId("slow"), 204); });
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
            launch(name + " release", [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                testing::releasePremains(true);
            });
        } else if (c.phase != Phase::None) {
            ASSERT_EQ(control_->startComponentId("slow"), 204) << name;
            ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
        }
        if (c.phase == Phase::StoppingAfter202) {
            ASSERT_EQ(control_->stopComponentId("slow", 1), 202) << name;
        }

        const int32_t status = statusOf([&] { return control_->deleteComponentId("slow"); });
        EXPECT_EQ(status, c.status) << name;
        if (status == 204) {
            EXPECT_EQ(testing::mainsRunning(), 0) << name << ": the run went on after the delete";
            EXPECT_FALSE(framework_->hasComponentInstance(fw::FrameworkId("slow"))) << name;
            EXPECT_EQ(control_->getFlowlinks().payload.size(), 0u) << name;
        } else {
            EXPECT_EQ(control_->getComponentId("slow").payload.status, "Stopping") << name;
            EXPECT_EQ(control_->getFlowlinks().payload.size(), 1u) << name;
            EXPECT_EQ(testing::mainsRunning(), 1) << name;
        }
        // Made again at once under its id: a new instance where the old one went, the old one
        // renamed where it stays; either way one run, never two.
        EXPECT_EQ(control_->createComponentId("slow", fresh).status, status == 204 ? 201 : 200) << name;
        if (status == 204) {
            EXPECT_EQ(control_->startComponentId("slow"), 204) << name;
            EXPECT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(testing::mainsRunning(), 1) << name;
        }
        testing::releaseSlowStops(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
        EXPECT_EQ(statusOf([&] { return control_->deleteComponentId("slow"); }), 204) << name;
        EXPECT_EQ(testing::mainsRunning(), 0) << name;
        EXPECT_EQ(control_->getFlowlinks().payload.size(), 0u) << name;
    }
}

// Shutdown does not wait for a start whose premain runs: refusing changes returns while the
// premain is held, and the close of the instance (the application's stop) asks the premain to
// stop, so that the start is refused, 503 170, and no main runs. The moment of the shutdown is
// swept: before the start took its turn, while its premain runs, and once it ran.
TEST_F(ControlLock, ShutdownAsksAStartInProgressToStopAndCarriesNoneOut) {
    ReleaseHeldRuns release;
    enum class Moment { BeforeTheStart, InPremain, AfterTheStart };
    const struct {
        const char* name;
        Moment moment;
        int32_t startStatus;
        const char* after;
    } cases[] = {
        {"before the start", Moment::BeforeTheStart, 503, "Standby"},
        {"in premain", Moment::InPremain, 503, "Standby"},
        {"after the start", Moment::AfterTheStart, 204, "Standby"},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        const std::string id = "slow" + std::to_string(&c - cases);
        // A control and an instance of their own for each case: refusing changes and closing are
        // for good.
        control_ = std::make_unique<CoreControl>(framework_, database_);
        control_->setTestPauseForTesting(std::ref(pause_));
        testing::releasePremains(false);
        std::shared_ptr<fw::ComponentInstance> slow = create(id);
        slow->setParameter(R"({"slow_premain": true})", true);
        testing::resetPhaseEvents();
        std::atomic<int32_t> startStatus{0};
        auto start = [&] {
            try {
                startStatus = control_->startComponentId(id);
            } catch (const CoreInterfaceException& e) {
                startStatus = e.getHttpStatus();
            }
        };
        auto shutDown = [&] {
            const auto began = std::chrono::steady_clock::now();
            control_->refuseChanges();
            slow->close();
            EXPECT_TRUE(slow->stop(true, 20)) << name;
            return std::chrono::steady_clock::now() - began;
        };
        std::chrono::steady_clock::duration took{};
        if (c.moment == Moment::BeforeTheStart) {
            took = shutDown();
            start();
        } else if (c.moment == Moment::InPremain) {
            launch(name + " start", start);
            ASSERT_TRUE(testing::eventually([] { return testing::premainsWaiting() == 1; })) << name;
            // The premain is let go after 5 s whatever happens, so that a shutdown that waits for
            // it ends and is measured.
            std::atomic<bool> shutDownEnded{false};
            std::thread releaser([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!shutDownEnded && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                testing::releasePremains(true);
            });
            took = shutDown();
            shutDownEnded = true;
            releaser.join();
            for (auto& t : threads_) t.join();
            threads_.clear();
        } else {
            testing::releasePremains(true);
            start();
            ASSERT_TRUE(testing::eventually([] { return testing::mainsRunning() == 1; })) << name;
            took = shutDown();
        }
        EXPECT_LT(took, std::chrono::seconds(3)) << name << ": the shutdown waited for the premain";
        EXPECT_EQ(startStatus.load(), c.startStatus) << name;
        if (c.startStatus != 204) {
            EXPECT_EQ(testing::phaseEvents().find('M'), std::string::npos) << name << ": a main ran after the stop";
        }
        EXPECT_EQ(slow->getStatus(), fw::InstanceStatus::Standby) << name;
        EXPECT_EQ(control_->getComponentId(id).payload.status, c.after) << name;
        // A closed instance starts no more, also through the framework (a premain let go, so
        // that a start carried out shows as one, not as a hang).
        testing::releasePremains(true);
        EXPECT_THROW(slow->ready(), QuorException) << name;
        EXPECT_EQ(testing::mainsRunning(), 0) << name;
    }
}

// Shutdown: the change that holds the lock ends first, then every change is refused with 503
// while reads go on, and nothing of what the refused requests asked for happens.
TEST_F(ControlLock, ChangesAreRefusedOnceShutdownBegins) {
    launch("writer", [&] { control_->test(4); });
    ASSERT_TRUE(pause_.waitUntilInside(1));
    launch("refuse", [&] { control_->refuseChanges(); });
    EXPECT_FALSE(control_->refusingChanges());  // waits for the change in progress
    journal_.add("writer released");
    pause_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    EXPECT_GT(journal_.at("refuse done"), journal_.at("writer released"));
    ASSERT_TRUE(control_->refusingChanges());

    const std::size_t instanceCount = control_->getComponents().payload.size();
    const PostComponentRequest request{testing::FULL_TYPE_ID, "n", "", false};
    FlowlinkInfo link;
    link.id = "f";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"createComponent", [&] { control_->createComponent(request); }},
        {"createComponentId new", [&] { control_->createComponentId("fresh", request); }},
        {"createComponentId rename", [&] { control_->createComponentId("inst", {"", "renamed", "", false}); }},
        {"deleteComponentId", [&] { control_->deleteComponentId("inst"); }},
        {"startComponentId", [&] { control_->startComponentId("inst"); }},
        {"stopComponentId", [&] { control_->stopComponentId("inst", 1); }},
        {"batchStart", [&] { control_->batchStart({}); }},
        {"batchStop", [&] { control_->batchStop({}); }},
        {"setOutportSetting", [&] { control_->setOutportSetting("inst", 1, {}); }},
        {"setInportSetting", [&] { control_->setInportSetting("inst", 1, {}); }},
        {"createFlowlink", [&] { control_->createFlowlink(link); }},
        {"updateFlowlink", [&] { control_->updateFlowlink(link, "f"); }},
        {"deleteFlowlinkId", [&] { control_->deleteFlowlinkId("f"); }},
        {"setFlowlinkFilter", [&] { control_->setFlowlinkFilter("f", {}); }},
        {"callComponentMethod", [&] { control_->callComponentMethod("inst", "release", {}); }},
        {"updateDataBaseParam", [&] { control_->updateDataBaseParam(control_->getDataBaseParam().payload); }},
        {"updateLogInfo", [&] { control_->updateLogInfo({}); }},
    };
    for (const auto& [name, change] : changes) {
        testing::Refusal refusal = testing::refusalOf(change);
        EXPECT_EQ(refusal.status, 503) << name;
        EXPECT_EQ(refusal.error, ErrorId::API_CORE_SHUTTING_DOWN) << name;
        EXPECT_TRUE(refusal.args.empty()) << name;
    }
    EXPECT_EQ(QuorException::getErrorInfo(ErrorId::API_CORE_SHUTTING_DOWN).code, 0x400002du);

    // Nothing changed, and reads still answer.
    for (const auto& operation : readingOperations()) EXPECT_TRUE(completes(operation));
    const ComponentInstanceMap instances = control_->getComponents().payload;
    EXPECT_EQ(instances.size(), instanceCount);
    EXPECT_EQ(instances.at("inst").status, "Standby");
    EXPECT_NE(instances.at("inst").name, "renamed");
    EXPECT_EQ(control_->getFlowlinks().payload.size(), 0u);
}

using Diagnostics = ControlTest;

TEST_F(Diagnostics, OneAndTwoSwitchTheC0Columns) {
    auto isActive = [&](const db::Column& column) {
        sdtscolinfo_t info{};
        EXPECT_EQ(sdts_get_col_simp_info(database_->engineHandle(), column.columnId(), &info), 0) << sd_get_err();
        return info.act != 0;
    };
    db::Column a = database_->createColumn("c0/1/a", db::DataType::Double, 0, {});
    db::Column b = database_->createColumn("c0/2/b", db::DataType::Int32, 0, {});
    db::Column other = database_->createColumn("c01/1/a", db::DataType::Double, 0, {});
    bool otherBefore = isActive(other);

    EXPECT_EQ(control_->test(1).payload, "hello");
    EXPECT_FALSE(isActive(a));
    EXPECT_FALSE(isActive(b));
    EXPECT_EQ(isActive(other), otherBefore);

    EXPECT_EQ(control_->test(2).payload, "hello");
    EXPECT_TRUE(isActive(a));
    EXPECT_TRUE(isActive(b));
    EXPECT_EQ(isActive(other), otherBefore);
}

TEST_F(Diagnostics, ThreeAndFourLogEachStepWithTheThreadId) {
    LogWriter::init(tmp_ / "log", 0, Level::INFO, 10.0f, 0, true);
    std::vector<std::chrono::seconds> pauses;
    control_->setTestPauseForTesting([&](std::chrono::seconds s) { pauses.push_back(s); });
    control_->test(3);
    control_->test(4);
    logger.reset();
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(10)}));

    std::ostringstream id;
    id << std::this_thread::get_id();
    std::string log = quor::core::testing::readFile(tmp_ / "log" / LOG_FILE_NAME);
    std::size_t at = 0;
    for (const char* step : {"test/3 begin [", "test/3 shared lock acquired [", "test/3 end [", "test/4 begin [",
                             "test/4 exclusive lock acquired [", "test/4 end ["}) {
        std::string line = std::string("INFO ") + step + id.str() + "]\n";
        std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
}

}  // namespace
}  // namespace quor::core::interface
