// The instance lifecycle with real worker threads on a real database: two-phase start, stop at
// every point of a run, restart, deletion (also of an instance whose main ignores the stop),
// cleanup of unused columns, status and log lines.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <sstream>
#include <vector>

#include "component_in_port.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "in_port_reader.h"
#include "logging.h"
#include "repeated_line.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;
using testing::eventually;
using testing::FrameworkTest;
using testing::Gate;
using testing::TestInstance;

using InstanceLifecycle = FrameworkTest;

TEST_F(InstanceLifecycle, StartStopRestartDelete) {
    auto instance = create("i1");
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
    EXPECT_TRUE(testing::storedRunStatusCodes(*instance).empty());
    instance->setParameter("{\"a\":1}", true);

    for (int run = 1; run <= 2; ++run) {
        ComponentStarter starter = instance->ready();
        ASSERT_FALSE(starter.empty());
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Running);  // from ready on
        starter.go();
        EXPECT_TRUE(starter.empty());
        instance->mainEntered.wait();
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Running);
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
        EXPECT_EQ(instance->premainCalls, run);
        EXPECT_EQ(instance->mainCalls, run);
        EXPECT_EQ(instance->postmainCalls, run);
        EXPECT_EQ(instance->statusInPostmain, InstanceStatus::Stopping);
        EXPECT_EQ(testing::lastStoredStatus(*instance).instanceStatus,
                  static_cast<int32_t>(InstanceStatus::Standby));
        EXPECT_EQ(instance->lastParameter, "{\"a\":1}");
        instance->stopAsked.close();
        instance->mainEntered.close();
    }
    // Preparation, main and the end of each run registered a status.
    // Running (premain), Running (main), Standby (end) per run.
    EXPECT_EQ(testing::storedRunStatusCodes(*instance), (std::vector<uint8_t>{1, 1, 0, 1, 1, 0}));
    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("i1")), instance);
    EXPECT_FALSE(framework_->hasComponentInstance(FrameworkId("i1")));
}

TEST_F(InstanceLifecycle, ReadyOnRunningInstanceGivesEmptyStarter) {
    auto instance = create("i1");
    ComponentStarter first = instance->ready();
    first.go();
    instance->mainEntered.wait();
    ComponentStarter second = instance->ready();
    EXPECT_TRUE(second.empty());
    second.go();
    first.go();  // a second go of the same starter does nothing either
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Running);
    EXPECT_EQ(instance->premainCalls, 1);
    EXPECT_TRUE(instance->stop(true, 20));
}

TEST_F(InstanceLifecycle, MainEndingByItselfRunsPostmainWhileRunning) {
    auto instance = create("i1");
    instance->onMain = [](TestInstance&, QuorError&) { return true; };
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Idle; }));
    EXPECT_EQ(instance->statusInPostmain, InstanceStatus::Running);
    // The ended worker is joined at once.
    EXPECT_TRUE(instance->stop(true, 20));
}

// Preparation and main failing in each way: the run ends Failed with the Error status, and
// the component's error reaches the status record.
TEST_F(InstanceLifecycle, FailedPhases) {
    struct Case {
        const char* what;
        bool inPremain;
        bool throws;
    } cases[] = {
        {"premain false", true, false},
        {"premain throws", true, true},
        {"main false", false, false},
        {"main throws", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = create("f" + std::to_string(n++));
        TestInstance::Phase fail = [throws = c.throws](TestInstance&, QuorError& error) -> bool {
            if (throws) throw std::runtime_error("boom");
            error.index = 3;
            return false;
        };
        (c.inPremain ? instance->onPremain : instance->onMain) = fail;
        if (c.inPremain) {
            std::vector<std::string> args;
            EXPECT_EQ(errorOf([&] { instance->ready(); }, &args), ErrorId::FW_COMPONENT_PREMAIN_FAILED);
            EXPECT_EQ(args, std::vector<std::string>{"Error"});
            EXPECT_EQ(instance->postmainCalls, 0);  // neither postmain nor cleanup after premain
        } else {
            instance->ready().go();
            ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Failed; }));
            EXPECT_EQ(instance->postmainCalls, 1);
        }
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error);
        // The worker registers the final status after setting its state; once joined it has.
        EXPECT_TRUE(instance->stop(true, 20));
        QuorStatusImpl stored = testing::lastStoredStatus(*instance);
        EXPECT_EQ(stored.instanceStatus, static_cast<int32_t>(InstanceStatus::Error));
        EXPECT_EQ(stored.errors.size(), c.throws ? 0u : 1u);

        // A failed instance starts again.
        (c.inPremain ? instance->onPremain : instance->onMain) = nullptr;
        instance->stopAsked.close();
        ComponentStarter again = instance->ready();
        EXPECT_FALSE(again.empty());
        again.go();
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
    }
}

// What a run lost (values passed over, records, files or writes dropped) stays in the status
// record stored when the run ends, whether main ended well or failed, until the next start: the
// record of the ended run said Standby without errors, a success hiding the loss. Other errors
// of the run go with it, as before.
TEST_F(InstanceLifecycle, TheCountOfWhatARunLostStaysInTheStatusUntilTheNextStart) {
    type_->errorTypes = {{0, "OTHER", {"n"}},
                         {1, "VALUES_NOT_READ", {"count"}},
                         {2, "RECORDS_DROPPED", {"count"}},
                         {3, "FILES_DROPPED", {"count"}},
                         {4, "NOT_WRITTEN", {"reason", "count"}}};
    struct Case {
        const char* what;
        int lossIndex;  // -1: the run lost nothing
        bool mainOk;
    } cases[] = {
        {"nothing lost", -1, true},
        {"values not read", 1, true},
        {"values not read, main failed", 1, false},
        {"records dropped", 2, true},
        {"files dropped", 3, true},
        {"not written", 4, true},
        {"not written, main failed", 4, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = create("loss" + std::to_string(n++));
        instance->onMain = [&c](TestInstance& self, QuorError& error) -> bool {
            // A record of the component's own, registered twice: the last one counts.
            for (uint64_t count : {3u, 41u}) {
                QuorStatusImpl record;
                record.instanceStatus = static_cast<int32_t>(self.getStatus());
                QuorError other;
                other.index = 0;
                other.parameters.emplace_back(count);
                record.addError(other);
                if (c.lossIndex >= 0) {
                    QuorError loss;
                    loss.index = static_cast<uint8_t>(c.lossIndex);
                    if (c.lossIndex == 4) loss.parameters.emplace_back("stored behind the reader");
                    loss.parameters.emplace_back(count);
                    record.addError(loss);
                }
                self.getRunStatus().registerStatus(record);
            }
            if (c.mainOk) return true;
            error.index = 0;
            error.parameters.emplace_back(uint64_t{7});
            return false;
        };
        instance->ready().go();
        instance->mainEntered.wait();
        ASSERT_TRUE(eventually([&] { return instance->getThreadState() != ThreadState::InMain; }));
        EXPECT_TRUE(instance->stop(true, 20));
        QuorStatusImpl stored = testing::lastStoredStatus(*instance);
        EXPECT_EQ(stored.instanceStatus,
                  static_cast<int32_t>(c.mainOk ? InstanceStatus::Standby : InstanceStatus::Error));
        std::vector<std::string> names;
        for (const QuorError& e : stored.errors) names.push_back(e.getErrorName(type_->errorTypes));
        std::vector<std::string> expected;
        if (!c.mainOk) expected.push_back("OTHER");
        if (c.lossIndex >= 0) expected.push_back(type_->errorTypes[static_cast<std::size_t>(c.lossIndex)].id);
        EXPECT_EQ(names, expected);
        if (c.lossIndex >= 0 && !stored.errors.empty()) {
            const QuorError& loss = stored.errors.back();
            ASSERT_FALSE(loss.parameters.empty());
            EXPECT_EQ(loss.parameters.back().value.u, 41u);
        }

        // The next start empties it.
        instance->onMain = nullptr;
        instance->stopAsked.close();
        instance->ready().go();
        instance->mainEntered.wait();
        EXPECT_TRUE(testing::lastStoredStatus(*instance).errors.empty());
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_TRUE(testing::lastStoredStatus(*instance).errors.empty());
    }
}

// Values an in-port reader counts after the component last asked its count (as the reader closes:
// what it still had to read apart) reach the record of the run's end, added to the component's
// own VALUES_NOT_READ, or as one when it registered none; the log's closing line said them and no
// status did, and the run ended in a bare Standby. The counts the run's records carried (records
// over max_size, results the database refused) stay beside them.
TEST_F(InstanceLifecycle, ValuesCountedAsAReaderClosesReachTheRecordOfTheRunsEnd) {
    type_->errorTypes = {{0, "OTHER", {"n"}},
                         {1, "VALUES_NOT_READ", {"count"}},
                         {2, "MAX_SIZE_ERROR", {"maxsize"}},
                         {3, "OUTCOLUMN_INSERT_ERROR", {"property_name"}}};
    struct Case {
        uint64_t registered;  // VALUES_NOT_READ of the component's last record (0: none)
        uint64_t atClose;     // counted after it
        bool mainOk;
    } cases[] = {{0, 0, true}, {0, 5, true}, {41, 0, true}, {41, 2300, true}, {41, 2300, false}, {0, 519197, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.registered) + " registered, " + std::to_string(c.atClose) + " at the close" +
                     (c.mainOk ? "" : ", main failed"));
        auto instance = create("close" + std::to_string(n++));
        instance->onMain = [&c](TestInstance& self, QuorError& error) -> bool {
            QuorStatusImpl record;
            record.instanceStatus = static_cast<int32_t>(self.getStatus());
            QuorError maxSize;
            maxSize.index = 2;
            maxSize.parameters.emplace_back(int64_t{96});
            maxSize.parameters.emplace_back(uint64_t{200});
            record.addError(maxSize);
            QuorError refused;
            refused.index = 3;
            refused.parameters.emplace_back("i8");
            refused.parameters.emplace_back(uint64_t{11413});
            record.addError(refused);
            if (c.registered != 0) {
                QuorError passed;
                passed.index = 1;
                passed.parameters.emplace_back(c.registered);
                record.addError(passed);
            }
            self.getRunStatus().registerStatus(record);
            self.addValuesPassedUntold(c.atClose);
            if (c.mainOk) return true;
            error.index = 0;
            error.parameters.emplace_back(uint64_t{7});
            return false;
        };
        instance->ready().go();
        instance->mainEntered.wait();
        ASSERT_TRUE(eventually([&] { return instance->getThreadState() != ThreadState::InMain; }));
        EXPECT_TRUE(instance->stop(true, 20));
        const QuorStatusImpl stored = testing::lastStoredStatus(*instance);
        uint64_t notRead = 0, maxSize = 0, refused = 0;
        for (const QuorError& e : stored.errors) {
            const std::string name = e.getErrorName(type_->errorTypes);
            if (name == "VALUES_NOT_READ") notRead = e.parameters.at(0).value.u;
            if (name == "MAX_SIZE_ERROR") maxSize = e.parameters.at(1).value.u;
            if (name == "OUTCOLUMN_INSERT_ERROR") refused = e.parameters.at(1).value.u;
        }
        EXPECT_EQ(notRead, c.registered + c.atClose);
        EXPECT_EQ(maxSize, 200u);
        EXPECT_EQ(refused, 11413u);
        // The next start begins from nothing.
        instance->onMain = nullptr;
        instance->stopAsked.close();
        instance->ready().go();
        instance->mainEntered.wait();
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_TRUE(testing::lastStoredStatus(*instance).errors.empty());
    }
}

// A worker that is cancelled (pthread_exit unwinds it, as the interpreter does with a thread
// that asks for its lock while it shuts down): the forced unwind passes every handler, and the
// run still ends Failed instead of leaving ready or stop waiting for it.
TEST_F(InstanceLifecycle, CancelledWorkerEndsTheRunFailed) {
    TestInstance::Phase cancel = [](TestInstance&, QuorError&) -> bool { pthread_exit(nullptr); };
    for (bool inPremain : {true, false}) {
        SCOPED_TRACE(inPremain ? "premain" : "main");
        auto instance = create(inPremain ? "p" : "m");
        (inPremain ? instance->onPremain : instance->onMain) = cancel;
        if (inPremain) {
            EXPECT_EQ(errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED);
        } else {
            instance->ready().go();
            instance->mainEntered.wait();
        }
        EXPECT_TRUE(instance->stop(true, 20));
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Error);
        EXPECT_EQ(instance->postmainCalls, 0);
        EXPECT_TRUE(eventually([] { return ComponentInstance::liveWorkerCount() == 0; }));
        // The maintenance lock the cancelled premain held was given back.
        database_->openSysdicTransaction().commit();
    }
}

TEST_F(InstanceLifecycle, StopBeforeGoSkipsMain) {
    auto instance = create("i1");
    ComponentStarter starter = instance->ready();
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->mainCalls, 0);
    EXPECT_EQ(instance->postmainCalls, 1);
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
    // A go that comes after the stop changes nothing.
    starter.go();
    EXPECT_EQ(instance->getThreadControl(), ThreadControl::Stop);
}

// A stop between ready and go is not undone by the go: control moves only from Wait to Go.
TEST_F(InstanceLifecycle, GoAfterStopDoesNotReleaseMain) {
    auto instance = create("i1");
    ComponentStarter starter = instance->ready();
    instance->stop(false, 0);
    starter.go();
    EXPECT_EQ(instance->getThreadControl(), ThreadControl::Stop);
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->mainCalls, 0);
}

// A stop while premain runs does not interrupt it; ready still hands out a starter, although
// the worker may have run through to Idle before ready woke.
TEST_F(InstanceLifecycle, StopDuringPremain) {
    auto instance = create("i1");
    Gate release;
    instance->onPremain = [&](TestInstance&, QuorError&) {
        release.wait();
        return true;
    };
    auto ready = std::async(std::launch::async, [&] { return instance->ready(); });
    instance->premainEntered.wait();
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Running);
    EXPECT_TRUE(instance->stop(false, 0));
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Stopping);
    // Being stopped, it cannot be started again meanwhile.
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { instance->ready(); }, &args), ErrorId::FW_NOT_START_INSTANCE_STOPPING);
    EXPECT_EQ(args, std::vector<std::string>{"Stopping"});
    release.open();
    // The start is not carried out: its premain succeeded, but the stop came first.
    EXPECT_EQ(errorOf([&] { ready.get(); }, &args), ErrorId::FW_NOT_START_INSTANCE_STOPPING);
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->mainCalls, 0);
    EXPECT_EQ(instance->postmainCalls, 1);
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
}

// The core's shutdown closes an instance: a premain under way is asked to stop (it looks at its
// stop), the start is refused, and no later start begins a run; swept over the instance's phase.
TEST_F(InstanceLifecycle, CloseStopsAPremainAndRefusesEveryLaterStart) {
    enum class Phase { Idle, InPremain, InMain };
    for (Phase phase : {Phase::Idle, Phase::InPremain, Phase::InMain}) {
        const std::string id = "c" + std::to_string(static_cast<int>(phase));
        auto instance = create(id);
        instance->onPremain = [](TestInstance& self, QuorError&) {
            self.stopAsked.wait();
            return true;
        };
        std::future<void> start;
        if (phase == Phase::InPremain) {
            start = std::async(std::launch::async, [&] {
                EXPECT_EQ(errorOf([&] { instance->ready(); }), ErrorId::FW_NOT_START_INSTANCE_STOPPING) << id;
            });
            instance->premainEntered.wait();
        } else if (phase == Phase::InMain) {
            instance->onPremain = nullptr;
            instance->ready().go();
            instance->mainEntered.wait();
        }
        instance->close();
        EXPECT_TRUE(instance->isClosed());
        if (start.valid()) start.get();
        EXPECT_TRUE(instance->stop(true, 20)) << id;
        EXPECT_EQ(instance->mainCalls, phase == Phase::InMain ? 1 : 0) << id;
        EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby) << id;
        const int premains = instance->premainCalls;
        EXPECT_EQ(errorOf([&] { instance->ready(); }), ErrorId::FW_NOT_START_INSTANCE_STOPPING) << id;
        EXPECT_EQ(instance->premainCalls, premains) << id;
    }
}

// main ignores the stop request until the test lets it end.
TEST_F(InstanceLifecycle, StopTimesOutWhileMainIgnoresIt) {
    auto instance = create("i1");
    Gate release;
    testing::startIgnoringStop(*instance, release);
    EXPECT_TRUE(instance->stop(false, 0));
    std::vector<std::string> args;
    EXPECT_EQ(errorOf([&] { instance->ready(); }, &args), ErrorId::FW_NOT_START_INSTANCE_STOPPING);
    EXPECT_FALSE(instance->stop(true, 1));
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Stopping);
    release.open();
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
}

TEST_F(InstanceLifecycle, StopWithoutRunAndRepeatedStops) {
    auto instance = create("i1");
    EXPECT_TRUE(instance->stop(true, 20));  // never ran: nothing to wait for
    instance->ready().go();
    instance->mainEntered.wait();
    // Two callers stopping at once: one joins, the other finds nothing left to join.
    auto other = std::async(std::launch::async, [&] { return instance->stop(true, 20); });
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_TRUE(other.get());
    // Stop, then delete: the deletion's stop finds the worker joined.
    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("i1")), instance);
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
}

// An instance deleted while its main ignores the stop outlives the deletion on its own worker,
// which destroys it at the end of the run and detaches itself.
TEST_F(InstanceLifecycle, DeletedWhileMainIgnoresStop) {
    framework_->stopTimeoutOnDelete = 1;
    auto instance = create("i1");
    Gate release;
    testing::startIgnoringStop(*instance, release);
    std::weak_ptr<TestInstance> watch = instance;
    EXPECT_EQ(framework_->deleteComponentInstance(FrameworkId("i1")), instance);
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Stopping);
    instance.reset();
    EXPECT_FALSE(watch.expired());  // the worker still holds it
    EXPECT_EQ(ComponentInstance::liveWorkerCount(), 1);
    release.open();
    EXPECT_TRUE(eventually([&] { return watch.expired() && ComponentInstance::liveWorkerCount() == 0; }));
}

// A run that ended by itself and was never joined: the last pointer, let go of on another
// thread, joins the worker.
TEST_F(InstanceLifecycle, DestroyedAfterUnjoinedRun) {
    auto instance = create("i1");
    instance->onMain = [](TestInstance&, QuorError&) { return true; };
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Idle; }));
    ASSERT_TRUE(eventually([] { return ComponentInstance::liveWorkerCount() == 0; }));
    std::weak_ptr<TestInstance> watch = instance;
    framework_->deleteComponentInstance(FrameworkId("i1"));
    instance.reset();
    EXPECT_TRUE(watch.expired());
}

// After a run, only the columns the run listed on a port stay active; the status port is left
// alone.
TEST_F(InstanceLifecycle, CleanupDeactivatesColumnsTheRunDidNotList) {
    auto instance = create("i1");
    std::vector<std::string> names = {"a", "b"};
    instance->onMain = [&](TestInstance& self, QuorError&) {
        for (const std::string& name : names)
            self.getOutPort(1).createColumn(name, static_cast<uint8_t>(db::DataType::Double), 0, {});
        self.getOutPort(2).createColumn("c", static_cast<uint8_t>(db::DataType::Int32), 0, {});
        return true;
    };
    auto flowlink = framework_->createFlowlink(FrameworkId("f"));
    framework_->linkFlowlinkSource(flowlink, instance, 1);
    flowlink->setConfirmedTime(time::QuorTime(5));
    instance->getInPort(1).setPreviousReadTime(time::QuorTime(7));

    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Idle; }));
    EXPECT_EQ(flowlink->getConfirmedTime(), time::QuorTime(0));
    EXPECT_EQ(instance->getInPort(1).getPreviousReadTime(), time::QuorTime(0));
    EXPECT_TRUE(flowlink->getSourceColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)).empty());
    auto columns = database_->listColumns("i1/1/");
    ASSERT_EQ(columns.size(), 2u);
    for (const auto& column : columns) EXPECT_TRUE(isActive(column)) << column.name();

    names = {"a"};
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Idle; }));
    for (const auto& column : database_->listColumns("i1/1/"))
        EXPECT_EQ(isActive(column), frameworkInfo(column)->dataName() == "a") << column.name();
    EXPECT_TRUE(isActive(database_->listColumns("i1/2/").at(0)));
}

// A column made again for another rate is another engine column; its earlier ones stay active
// after the run, so that a query by the column's alias reads their values. One made again as
// another type, which such a query does not read with it, is deactivated as a column not listed.
TEST_F(InstanceLifecycle, CleanupKeepsTheEarlierColumnsOfAColumnMadeAgain) {
    auto instance = create("i1");
    instance->onMain = [&](TestInstance& self, QuorError&) {
        db::ColumnOptions slow, fast;
        slow.samplingRate = 10;
        fast.samplingRate = 1000;
        const auto dbl = static_cast<uint8_t>(db::DataType::Double);
        self.getOutPort(1).createColumn("a", dbl, 0, slow);
        self.getOutPort(1).createColumn("a", dbl, 0, fast);
        self.getOutPort(1).createColumn("b", static_cast<uint8_t>(db::DataType::Int32), 0, slow);
        self.getOutPort(1).createColumn("b", dbl, 0, fast);
        return true;
    };
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return instance->getThreadState() == ThreadState::Idle; }));
    const auto columns = database_->listColumns("i1/1/");
    ASSERT_EQ(columns.size(), 4u);
    for (const auto& column : columns)
        EXPECT_EQ(isActive(column), column.info().dataType == db::DataType::Double) << column.name();
}

int ignoreWindowResult(int, const uint64_t*, int32_t, const void*, int32_t, const sdstat_t*, int32_t, void*, int32_t,
                       const void*) {
    return 1;
}

// A run the core's shutdown gives up on (its main ignores the stop past the time-out) ended
// unclean: its status says Error from then on, its stored record names FW_RUN_LEFT_UNFINISHED
// with the values its in-port held that it never took, and the thread's later registrations do
// not replace that record. Before, the shutdown said nothing of the run and its values. The
// moment of the give-up is swept over what the consumer had taken: nothing, part of its values
// read, a window computing each value; with its source still running or already stopped (as a
// shutdown stops sources first); values stored before its start are never its own.
TEST_F(InstanceLifecycle, ARunLeftUnfinishedSaysErrorAndCountsWhatItNeverTook) {
    enum class Took { Nothing, ReadPart, Window };
    constexpr int64_t MS = 1'000'000;
    constexpr int BEFORE = 5, AFTER = 20;
    const struct {
        const char* label;
        Took took;
        bool sourceStopped;
    } cases[] = {
        {"nothing taken, source running", Took::Nothing, false},
        {"nothing taken, source stopped", Took::Nothing, true},
        {"part read, source running", Took::ReadPart, false},
        {"part read, source stopped", Took::ReadPart, true},
        {"a window on the column", Took::Window, false},
        {"a window on the column, source stopped", Took::Window, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "u" + std::to_string(n++);
        auto source = create(id, "s" + id);
        auto consumer = create(id + "c", "c" + id);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, consumer, 1);

        // BEFORE values stored before the consumer's run, AFTER once it runs, 200 ms apart: the
        // reader reads whole windows of a second.
        const time::QuorTime first = time::QuorTime::now() - 5'000 * MS;
        time::QuorTime afterStart;
        Gate consumerStarted, sourceDone;
        source->onMain = [&](TestInstance& self, QuorError&) {
            db::Column x = self.getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Int64), 0, {});
            for (int64_t i = 0; i < BEFORE; ++i) x.insertSingleValue(&i, first + i * 200 * MS);
            consumerStarted.wait();
            for (int64_t i = 0; i < AFTER; ++i) x.insertSingleValue(&i, afterStart + i * 200 * MS);
            sourceDone.open();
            if (!c.sourceStopped) self.stopAsked.wait();
            return true;
        };
        source->ready().go();
        ASSERT_TRUE(eventually([&] { return !database_->listColumns(id + "/1/").empty(); }));

        Gate release, took;
        uint64_t taken = 0;
        consumer->onMain = [&](TestInstance& self, QuorError&) {
            sourceDone.wait();
            ComponentInPort& port = self.getInPort(1);
            if (c.took == Took::ReadPart) {
                std::unique_ptr<InPortReader> reader = port.getInPortReader(afterStart, 0);
                InPortReaderData data;
                // Up to the middle of the values stored since the start.
                const time::QuorTime until = afterStart + (AFTER / 2) * 200 * MS;
                while (reader->read(data, until)) taken += data.valueCount;
            } else if (c.took == Took::Window) {
                const db::Column x = database_->listColumns(id + "/1/").at(0);
                port.setDbWindow(x, "w", 2, "WIN_COUNT=2;", ignoreWindowResult, nullptr);
            }
            took.open();
            release.wait();  // the stop is ignored
            return true;
        };
        consumer->ready().go();
        afterStart = time::QuorTime::now();
        consumerStarted.open();
        ASSERT_TRUE(eventually([&] { return took.isOpen(); }));
        if (c.sourceStopped) {
            ASSERT_TRUE(source->stop(true, 20));
        }

        EXPECT_FALSE(consumer->stop(true, 0));
        const std::optional<ComponentInstance::UnfinishedRun> left = consumer->leaveRunUnfinished();
        ASSERT_TRUE(left.has_value());
        EXPECT_TRUE(left->everyPortCounted);
        const uint64_t owed = c.took == Took::Window ? 0 : AFTER - taken;
        if (c.took == Took::ReadPart) {
            EXPECT_GT(taken, 0u);
        }
        EXPECT_EQ(left->valuesNotTaken, owed);
        EXPECT_EQ(consumer->getStatus(), InstanceStatus::Error);

        // The thread registers on: the record of the run left unfinished stays the newest.
        QuorStatusImpl running;
        running.instanceStatus = static_cast<int32_t>(InstanceStatus::Running);
        consumer->getRunStatus().registerComponentStatus(running);
        consumer->getRunStatus().registerStatus(running);
        QuorStatusImpl stored = testing::lastStoredStatus(*consumer);
        EXPECT_EQ(stored.instanceStatus, static_cast<int32_t>(InstanceStatus::Error));
        ASSERT_EQ(stored.errors.size(), 1u);
        const QuorError& error = stored.errors[0];
        EXPECT_EQ(error.index, ERROR_INDEX_UNSPECIFIED);
        ASSERT_EQ(error.parameters.size(), 5u);
        EXPECT_EQ(error.parameters[0].value.u,
                  QuorException::getErrorInfo(ErrorId::FW_RUN_LEFT_UNFINISHED).code);
        EXPECT_EQ(error.parameters[4].value.u, owed);
        EXPECT_EQ(testing::storedRunStatusCodes(*consumer).back(), 3);

        release.open();
        ASSERT_TRUE(consumer->stop(true, 20));
        ASSERT_TRUE(source->stop(true, 20));
        // A run that ended is not left unfinished; the next run is its own again.
        EXPECT_FALSE(consumer->leaveRunUnfinished().has_value());
        consumer->onMain = nullptr;
        consumer->ready().go();
        EXPECT_EQ(consumer->getStatus(), InstanceStatus::Running);
        EXPECT_EQ(testing::lastStoredStatus(*consumer).instanceStatus, static_cast<int32_t>(InstanceStatus::Running));
        ASSERT_TRUE(consumer->stop(true, 20));
    }
}

// A column of an earlier run stays active at a later run's cleanup while a consumer still reads
// it after it left (consumers read seconds behind; the engine refuses to read an inactive column,
// and the read failed with "database search error" and lost the rest) and while its newest
// values may not be in the data files yet (deactivating frees the memory ring, and a moving
// average restarted within seconds lost its last 2.6 s of results that way). A consumer whose
// reader has not looked since the column left (it polls slower than the source's runs) still
// reads it: its flowlink keeps it held for that reader, whatever the age of its values. Before,
// a reader more than 10 s behind found it deactivated and its read failed. Once read and written
// it goes at the next cleanup, as any other.
TEST_F(InstanceLifecycle, CleanupKeepsAnEarlierRunsColumnStillReadOrUnwritten) {
    enum class Consumer { None, Looked, NotLooked };
    constexpr int64_t SECOND = 1'000'000'000;
    const struct {
        const char* label;
        bool stored;     // a stored column
        int64_t age;     // of its newest value at the end of its run
        Consumer consumer;
        bool keptActive;
    } cases[] = {
        {"neither", false, SECOND, Consumer::None, false},
        {"read behind", false, SECOND, Consumer::Looked, true},
        {"values not yet written", true, SECOND, Consumer::None, true},
        {"values written", true, 20 * SECOND, Consumer::None, false},
        {"not looked yet", false, SECOND, Consumer::NotLooked, true},
        {"stored, not looked yet", true, SECOND, Consumer::NotLooked, true},
        {"stored, written, not looked yet", true, 20 * SECOND, Consumer::NotLooked, true},
        {"stored, written, read behind", true, 20 * SECOND, Consumer::Looked, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "k" + std::to_string(n++);
        auto source = create(id, "s" + id);
        auto consumer = create(id + "c", "c" + id);
        auto flowlink = framework_->createFlowlink();
        framework_->linkFlowlinkSource(flowlink, source, 1);
        framework_->linkFlowlinkDestination(flowlink, consumer, 1);
        if (c.stored) {
            ColumnSetting setting;
            setting.storageType = db::StorageGroup::Short;
            source->getOutPort(1).setColumnSettings({TargetColumnSetting(setting, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        }
        const time::QuorTime start = time::QuorTime::now() - c.age;
        bool withColumn = true;
        Gate listed;
        source->onMain = [&](TestInstance& self, QuorError&) {
            if (!withColumn) return true;
            db::Column x = self.getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Double), 0, {});
            for (int i = 0; i < 10; ++i) {
                double v = i;
                x.insertSingleValue(&v, start + i * 10'000'000);
            }
            listed.wait();
            return true;
        };
        std::unique_ptr<InPortReader> reader;
        if (c.consumer != Consumer::None) reader = consumer->getInPort(1).getInPortReader(start, 0);
        const bool looks = c.consumer == Consumer::Looked;
        InPortReaderData data;
        source->ready().go();
        ASSERT_TRUE(eventually([&] { return !database_->listColumns(id + "/1/").empty(); }));
        db::Column x = database_->listColumns(id + "/1/").at(0);
        // The consumer takes the column into its list; it has read none of it when the run ends.
        if (looks) {
            EXPECT_FALSE(reader->read(data, start));
            EXPECT_EQ(reader->getColumns().size(), 1u);
        }
        listed.open();
        ASSERT_TRUE(eventually([&] { return source->getThreadState() == ThreadState::Idle; }));
        if (looks) {
            EXPECT_FALSE(reader->read(data, start));  // it sees the column leave
        }
        withColumn = false;
        source->ready().go();
        ASSERT_TRUE(eventually([&] { return source->getThreadState() == ThreadState::Idle; }));
        EXPECT_EQ(isActive(x), c.keptActive);
        if (reader) {
            int values = 0;
            while (reader->read(data, time::QuorTime::now() + 2 * SECOND)) values += static_cast<int>(data.valueCount);
            EXPECT_EQ(values, 10);
            while (reader->read(data, time::QuorTime::now() + 2 * SECOND)) {
            }
            EXPECT_TRUE(reader->getColumns().empty());
            source->ready().go();
            ASSERT_TRUE(eventually([&] { return source->getThreadState() == ThreadState::Idle; }));
            // Still unwritten values when they are seconds old.
            EXPECT_EQ(isActive(x), c.stored && c.age < 10 * SECOND);
        }
    }
}

// A source started again and again before the synchronisation wrote its earlier runs (each run
// of a fixed-rate column a new rate-history entry and a synchronisation slot): every start either
// runs and stores its values, or is refused with the reason naming the column, before premain;
// no run ends with its inserts refused. Swept over the time between starts; the history's
// entries (a hundred) run out within each sweep, as nothing here writes the data files.
TEST_F(InstanceLifecycle, ASourceRestartedFasterThanItsRunsAreWrittenStoresThemOrIsRefusedWithTheReason) {
    const int runs = 130;
    int n = 0;
    for (const int gapMs : {0, 15, 33}) {
        SCOPED_TRACE(std::to_string(gapMs) + " ms between starts");
        auto source = create("rr" + std::to_string(n++), "restarted");
        ColumnSetting setting;
        setting.storageType = db::StorageGroup::Short;
        source->getOutPort(1).setColumnSettings({TargetColumnSetting(setting, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        int insertsRefused = 0;
        int stored = 0;
        // Each run stamped from its start, after the previous run's last value.
        time::QuorTime next(0);
        source->onMain = [&](TestInstance& self, QuorError&) {
            db::ColumnOptions options;
            options.columnType = db::ColumnType::Middle;
            options.samplingRate = 1000;
            db::Column x = self.getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Double), 0, options);
            const double values[5] = {1, 2, 3, 4, 5};
            const time::QuorTime at = std::max(time::QuorTime::now(), next);
            next = at + 10'000'000;
            try {
                x.insertMultipleValues(values, 5, at);
                stored += 5;
            } catch (const QuorException&) {
                insertsRefused++;
                return false;
            }
            return true;
        };
        int started = 0, refused = 0;
        for (int i = 0; i < runs; ++i) {
            std::vector<std::string> args;
            const int mains = source->mainCalls;
            const ErrorId id = errorOf([&] { source->ready().go(); }, &args);
            if (id == ErrorId::CORE_NONE) {
                started++;
                ASSERT_TRUE(eventually([&] {
                    const ThreadState state = source->getThreadState();
                    return source->mainCalls > mains && (state == ThreadState::Idle || state == ThreadState::Failed);
                }));
                ASSERT_TRUE(source->stop(true, 20));
            } else {
                EXPECT_EQ(id, ErrorId::FW_COMPONENT_PREMAIN_FAILED);
                const QuorError reason = source->getSettledError();
                ASSERT_EQ(reason.parameters.size(), 5u);
                EXPECT_EQ(reason.parameters[0].value.u,
                          QuorException::getErrorInfo(ErrorId::FW_NOT_START_SYNCHRONISATION_SLOTS_WAITING).code);
                EXPECT_NE(reason.parameters[3].text.find("synchronisation slot"), std::string::npos);
                EXPECT_EQ(reason.parameters[4].text.rfind(source->getOutPort(1).getColumnPrefix() + "x:", 0), 0u)
                    << reason.parameters[4].text;
                EXPECT_EQ(source->premainCalls, started);
                refused++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
        EXPECT_EQ(insertsRefused, 0);
        EXPECT_GT(started, 0);
        EXPECT_GT(refused, 0) << "the history's entries outlast " << runs << " runs";
        db::Column x = database_->listColumns(source->getOutPort(1).getColumnPrefix()).at(0);
        const time::QuorTime now = time::QuorTime::now();
        EXPECT_EQ(x.getValuesInTimeRange(now - 3'600'000'000'000, now + 1'000'000'000, false, 1 << 20).values.size(),
                  static_cast<size_t>(stored));
        EXPECT_EQ(stored, started * 5);
    }
}

// Identifiers are any text: instance "x/1" names its port-1 columns "x/1/1/...", which lie
// under the prefix "x/1/" of instance x's port 1. x's cleanup leaves them alone.
TEST_F(InstanceLifecycle, CleanupLeavesColumnsOfAnInstanceWhoseIdExtendsThePrefix) {
    auto x = create("x");
    auto x1 = create("x/1");
    db::Column other = x1->getOutPort(1).createColumn("temp", static_cast<uint8_t>(db::DataType::Double), 0, {});
    x->onMain = [](TestInstance&, QuorError&) { return true; };
    x->ready().go();
    ASSERT_TRUE(eventually([&] { return x->getThreadState() == ThreadState::Idle; }));
    EXPECT_TRUE(x->stop(true, 20));
    EXPECT_TRUE(isActive(other));
}

TEST_F(InstanceLifecycle, HasMethodIsExact) {
    auto instance = create("i1");
    EXPECT_TRUE(instance->hasMethod("reset"));
    EXPECT_TRUE(instance->hasMethod("Calibrate"));
    EXPECT_FALSE(instance->hasMethod("calibrate"));
    EXPECT_FALSE(instance->hasMethod("rese"));
}

TEST(InstanceStatusText, Names) {
    EXPECT_STREQ(toString(InstanceStatus::Standby), "Standby");
    EXPECT_STREQ(toString(InstanceStatus::Running), "Running");
    EXPECT_STREQ(toString(InstanceStatus::Stopping), "Stopping");
    EXPECT_STREQ(toString(InstanceStatus::Error), "Error");
    EXPECT_STREQ(toString(static_cast<InstanceStatus>(4)), "None");
}

// Renaming and changing the parameter while the worker logs and copies them: the name is one
// shared text replaced whole and the parameter pair has its own lock (run under the thread
// sanitizer).
TEST_F(InstanceLifecycle, NameAndParameterChangeDuringRun) {
    auto instance = create("i1", "first");
    instance->onMain = [](TestInstance& self, QuorError&) {
        while (!self.stopAsked.isOpen()) {
            self.log(Level::TRACE, "tick");
            self.getParameter();
        }
        return true;
    };
    instance->ready().go();
    instance->mainEntered.wait();
    for (int i = 0; i < 200; ++i) {
        instance->setName("name" + std::to_string(i));
        instance->setParameter(std::string(i, 'p'), false);
    }
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(*instance->getName(), "name199");
}

class InstanceLog : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        LogWriter::init(logDir_.path(), 1, Level::INFO, 10, 5, true);
    }
    void TearDown() override {
        FrameworkTest::TearDown();
        logger.reset();
    }
    std::string logText() { return quor::core::testing::readFile(logDir_ / LOG_FILE_NAME); }
    quor::core::testing::TempDir logDir_;
};

TEST_F(InstanceLog, LinesCarryTheCurrentInstanceName) {
    ComponentInstance::logCurrentThread(Level::INFO, "plain %d", 1);
    auto instance = create("i1", "coll1");
    instance->setCurrentThreadContext();
    ComponentInstance::logCurrentThread(Level::INFO, "tagged %d", 2);
    instance->log(Level::INFO, "direct %s", "x");
    // The context holds the instance weakly: once it is gone, lines go out untagged.
    framework_->deleteComponentInstance(FrameworkId("i1"));
    instance.reset();
    ComponentInstance::logCurrentThread(Level::INFO, "after %d", 3);
    std::string text = logText();
    EXPECT_NE(text.find(" plain 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [coll1] tagged 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [coll1] direct x\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" after 3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("] after 3"), std::string::npos) << text;
}

TEST_F(InstanceLog, WorkerLinesAndExceptionLabels) {
    auto instance = create("i1", "coll1");
    instance->onPremain = [](TestInstance&, QuorError&) -> bool {
        ComponentInstance::logCurrentThread(Level::INFO, "in premain");
        throw QuorException(ErrorId::FW_INVALID_COLUMN_NAME, "x y");
    };
    EXPECT_EQ(errorOf([&] { instance->ready(); }), ErrorId::FW_COMPONENT_PREMAIN_FAILED);
    EXPECT_TRUE(instance->stop(true, 20));
    std::string text = logText();
    EXPECT_NE(text.find(" [coll1] in premain\n"), std::string::npos) << text;
    EXPECT_NE(text.find("execurePremain catch exception: [0x0300001f,0,0] invalid column name:x y\n"),
              std::string::npos)
        << text;
}

// Starts refused for want of synchronisation slots, asked for in a burst (a client retrying at
// once): 1 to 300 refusals, one every 0 to 2 ms, cost the log one line and then a count a period
// (100 ms here); the start that passes once the slots are written writes the count still owed,
// so the lines add up to every refusal. The fault: a WARNING line per refused request.
TEST_F(InstanceLog, RefusedStartsWriteOneLineAndThenACount) {
    constexpr int64_t INTERVAL_NS = 100'000'000;
    setRepeatedLineIntervalNs(INTERVAL_NS);
    const struct {
        int burst;
        int gapMs;
    } cases[] = {{1, 0}, {50, 0}, {300, 0}, {300, 2}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "refused" + std::to_string(n++);
        SCOPED_TRACE(name + ": " + std::to_string(c.burst) + " refusals " + std::to_string(c.gapMs) + " ms apart");
        auto source = create(name, name);
        ColumnSetting setting;
        setting.storageType = db::StorageGroup::Short;
        source->getOutPort(1).setColumnSettings({TargetColumnSetting(setting, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        time::QuorTime next(0);
        // Each run a fixed-rate column's new rate-history entry and slot, stamped after the last.
        source->onMain = [&](TestInstance& self, QuorError&) {
            db::ColumnOptions options;
            options.columnType = db::ColumnType::Middle;
            options.samplingRate = 1000;
            db::Column x = self.getOutPort(1).createColumn("x", static_cast<uint8_t>(db::DataType::Double), 0, options);
            const double value = 1;
            const time::QuorTime at = std::max(time::QuorTime::now(), next);
            next = at + 10'000'000;
            x.insertSingleValue(&value, at);
            return true;
        };
        auto start = [&] {
            const ErrorId id = errorOf([&] { source->ready().go(); });
            if (id != ErrorId::CORE_NONE) return false;
            EXPECT_TRUE(eventually([&] { return source->getThreadState() == ThreadState::Idle; }));
            EXPECT_TRUE(source->stop(true, 20));
            return true;
        };
        int runs = 0;
        while (runs < 300 && start()) ++runs;
        ASSERT_LT(runs, 300) << "no start refused";
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < c.burst; ++i) {
            EXPECT_FALSE(start());
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        database_->syncForShutdown();
        EXPECT_TRUE(start()) << "the slots written, a start passes";

        // The refusal lines of this instance, and the refusals each stands for.
        std::vector<std::string> lines;
        int64_t counted = 0;
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);) {
            if (line.find("[" + name + "] ") == std::string::npos ||
                line.find("every synchronisation slot waiting") == std::string::npos)
                continue;
            lines.push_back(line);
            const size_t since = line.find(" since the last line)");
            if (since == std::string::npos) {
                counted += 1;
                continue;
            }
            const size_t open = line.rfind('(', since);
            counted += std::stoll(line.substr(open + 1));
        }
        EXPECT_EQ(counted, 1 + c.burst) << "the lines add up to every refusal";
        EXPECT_LE(lines.size(), 2 + static_cast<size_t>(seconds * 1e9 / INTERVAL_NS) + 1)
            << lines.size() << " lines for " << 1 + c.burst << " refusals in " << seconds << " s";
    }
    setRepeatedLineIntervalNs(60'000'000'000);
}

}  // namespace
}  // namespace quor::core::fw
