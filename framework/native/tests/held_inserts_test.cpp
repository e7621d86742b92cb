// A native component writing a burst of old values into a stored out-column, a second apart and
// spanning more intervals than the column's synchronisation slot ring holds at its most (1,024),
// as a consumer writing its backlog does: every insert answers success and the run goes on; the
// values the ring refused are held and stored in order as the synchronisation frees slots (a
// thread of the test stands for the core's once-a-second synchronisation), whether they are handed
// over while the run lasts (its loop asking quor_component_runnable) or at the run's end; when the
// synchronisation never frees a slot, the run's end drops them after its wait and counts them in
// the status and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "insert_hold.h"
#include "logging.h"
#include "native_fixture.h"
#include "quor_exception.h"
#include "quor_status.h"

namespace quor::core::fw::held_inserts {
namespace {

using testing::eventually;

constexpr int64_t S = 1'000'000'000;
constexpr int BURST = 1100;

enum class Kind { Number, Binary, Rated };

// What the plug-in's hooks read and report (they are plain functions).
struct BurstRun {
    Kind kind = Kind::Number;
    bool waitForHeld = false;  // main loops on quor_component_runnable until nothing is held
    int64_t first = 0;
    int refused = 0;
    bool heldWhenMainEnded = false;
};
BurstRun run;
// The burst is in: a synchronisation that is to hand the held values over at the run's end begins
// only then, or on a busy machine it keeps pace with a slow burst and nothing is held.
std::atomic<bool> burstWritten{false};

QUOR_OUTCOLUMN createColumn(QUOR_COMPONENT comp) {
    switch (run.kind) {
    case Kind::Number:
        return quor_outport_create_column(comp, 1, "x", QUOR_DATA_TYPE{QUOR_TYPE_INT64, 0},
                                          QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 0});
    case Kind::Binary:
        return quor_outport_create_column(comp, 1, "x", QUOR_DATA_TYPE{QUOR_TYPE_BINARY, 0},
                                          QUOR_COLUMN_OPTIONS{column_type_low, 0, 0, 0, 64});
    case Kind::Rated:
        return quor_outport_create_column(comp, 1, "x", QUOR_DATA_TYPE{QUOR_TYPE_INT64, 0},
                                          QUOR_COLUMN_OPTIONS{column_type_middle, 1, 0, 0, 0});
    }
    return nullptr;
}

bool insert(QUOR_OUTCOLUMN col, int64_t k) {
    const quor_time_t at = static_cast<quor_time_t>(run.first + k * S);
    switch (run.kind) {
    case Kind::Number: return quor_outcolumn_insert_ts(col, &k, at);
    case Kind::Binary: return quor_outcolumn_insert_binary_ts(col, &k, sizeof k, at);
    case Kind::Rated: return quor_outcolumn_insert_multisamples(col, &k, at, 1);
    }
    return false;
}

// As the compute collector does: a refused insert ends the run in Error.
bool writeBurst(QUOR_COMPONENT comp, const char*, QUOR_STATUS) {
    QUOR_OUTCOLUMN col = createColumn(comp);
    if (col == nullptr) return false;
    for (int64_t k = 0; k < BURST; ++k) {
        if (insert(col, k)) continue;
        ++run.refused;
        return false;
    }
    burstWritten = true;
    const db::Column& column = ComponentInstanceC::fromOutColumn(col)->column;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.waitForHeld && column.holdsValues() && quor_component_runnable(comp) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.heldWhenMainEnded = column.holdsValues();
    return true;
}

class HeldInserts : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        // Each pass writes its data files without a flush: the test writes thousands of intervals,
        // and what a power cut loses is not its subject.
        database_ = db::openCorvanta((tmp_ / "unflushed").string(), tmp_ / "unflushed-files", "FILE_SYNC=no;");
        database_->setKeepTimes(3600, 100000, 100000, 100000);
        framework_->setDatabase(database_);
        LogWriter::init(logs_.path(), 0, Level::INFO, 10.0f, 0, true);
        hooks_->main = writeBurst;
    }
    void TearDown() override {
        stopSynchronisation();
        logger.reset();
        NativeInstance::TearDown();
    }
    void startSynchronisation(bool afterBurst) {
        synchronising_ = true;
        synchronisation_ = std::thread([this, afterBurst] {
            while (afterBurst && !burstWritten.load() && synchronising_.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (synchronising_.load()) {
                database_->syncColumnDataToStorage();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stopSynchronisation() {
        synchronising_ = false;
        if (synchronisation_.joinable()) synchronisation_.join();
    }
    std::shared_ptr<ComponentInstanceC> storedInstance(const std::string& id) {
        auto instance = createNative(id);
        ColumnSetting stored;
        stored.storageType = db::StorageGroup::Short;
        instance->getOutPort(1).setColumnSettings(
            {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        return instance;
    }
    // The burst's values the column holds, in the order read (its memory ring holds them all).
    std::vector<int64_t> storedValues(ComponentInstanceC& instance) {
        std::vector<db::Column> columns = database_->listColumns(instance.getOutPort(1).getColumnPrefix());
        EXPECT_EQ(columns.size(), 1u);
        if (columns.empty()) return {};
        db::ColumnValueList read = columns[0].getValuesInTimeRange(
            time::QuorTime(run.first), time::QuorTime(run.first + (BURST + 1) * S), false, 1 << 26);
        std::vector<int64_t> values;
        for (const db::ColumnValue& v : read.values) {
            int64_t k = -1;
            std::memcpy(&k, v.data, sizeof k);
            EXPECT_EQ(v.time.nanoseconds(), run.first + k * S) << k;
            values.push_back(k);
        }
        return values;
    }
    std::string log() {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    quor::core::testing::TempDir logs_;
    std::atomic<bool> synchronising_{false};
    std::thread synchronisation_;
};

// Swept over the kinds of insert (a number, a binary value, a fixed-rate value) and where the held
// values are handed over: while the run lasts, at its end, or never (the synchronisation stalled).
TEST_F(HeldInserts, ABurstPastTheSlotRingIsStoredInOrderOrCountedAndTheRunGoesOn) {
    enum class Sync { DuringRun, AtRunEnd, Never };
    struct Case {
        const char* name;
        Kind kind;
        Sync sync;
    } const cases[] = {
        {"number, during the run", Kind::Number, Sync::DuringRun},
        {"number, at the run's end", Kind::Number, Sync::AtRunEnd},
        {"binary, at the run's end", Kind::Binary, Sync::AtRunEnd},
        {"fixed rate, during the run", Kind::Rated, Sync::DuringRun},
        {"number, never", Kind::Number, Sync::Never},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run = BurstRun{};
        run.kind = c.kind;
        run.waitForHeld = c.sync == Sync::DuringRun;
        // Old enough that the synchronisation writes each interval at its next pass.
        run.first = (time::QuorTime::now().nanoseconds() / S - 3 * 3600) * S;
        burstWritten = false;
        if (c.sync != Sync::Never) startSynchronisation(c.sync == Sync::AtRunEnd);
        auto instance = storedInstance("h" + std::to_string(n++));
        instance->ready().go();
        ASSERT_TRUE(eventually([&] {
            const ThreadState s = instance->getThreadState();
            return s == ThreadState::Idle || s == ThreadState::Failed;
        }));
        ASSERT_TRUE(instance->stop(true, 20));
        stopSynchronisation();
        EXPECT_EQ(run.refused, 0);
        EXPECT_EQ(instance->getThreadState(), ThreadState::Idle);
        EXPECT_NE(instance->getStatus(), InstanceStatus::Error);
        EXPECT_EQ(run.heldWhenMainEnded, c.sync != Sync::DuringRun);

        const std::vector<int64_t> stored = storedValues(*instance);
        const QuorStatusImpl status = testing::lastStoredStatus(*instance);
        if (c.sync != Sync::Never) {
            std::vector<int64_t> all(BURST);
            for (int k = 0; k < BURST; ++k) all[k] = k;
            EXPECT_EQ(stored, all);
            EXPECT_TRUE(status.errors.empty());
            continue;
        }
        // The ring took the first ones; the rest were dropped at the run's end and counted.
        ASSERT_EQ(status.errors.size(), 1u);
        const std::vector<QuorErrorParameter>& p = status.errors[0].parameters;
        ASSERT_EQ(p.size(), 6u);
        EXPECT_EQ(p[0].value.u, QuorException::getErrorInfo(ErrorId::FW_HELD_INSERTS_DROPPED).code);
        EXPECT_EQ(p[2].value.i, db::InsertHold::SYNC_SLOTS_FULL);
        EXPECT_EQ(p[4].text.rfind(instance->getOutPort(1).getColumnPrefix() + "x:", 0), 0u) << p[4].text;
        const uint64_t dropped = p[5].value.u;
        EXPECT_GT(dropped, 0u);
        ASSERT_EQ(stored.size() + dropped, static_cast<std::size_t>(BURST));
        for (std::size_t k = 0; k < stored.size(); ++k) ASSERT_EQ(stored[k], static_cast<int64_t>(k));
        const std::string text = log();
        EXPECT_NE(text.find(": " + std::to_string(dropped) +
                            " values held while its synchronisation slots all waited were dropped at the run's end"),
                  std::string::npos)
            << text.substr(0, 4000);
    }
}

}  // namespace
}  // namespace quor::core::fw::held_inserts
