// The framework with the basic statistics plug-in and the column source plug-in described: the
// source instance "src" (named plc1) and analysis instances linked to it, values read back from
// the analysis out-columns, the engine windows set on the source columns, the log text; a feeder
// thread inserting into source columns. The other analysis plug-ins' tests use it too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "component_instance_c.h"
#include "flowlink.h"
#include "logging.h"
#include "native_fixture.h"
#include "test_component.h"

namespace quor::core::fw {

inline const BaseId BS_BASE(std::string("31c0734d-57e3-47c6-852a-0dda0fbb3847"));
inline const BaseId SOURCE_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000a1"));
inline constexpr quor_time_t MS = 1000000;

struct StoredValue {
    quor_time_t time;
    std::string bytes;
};

inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Inserts into every given column in turn, each value one millisecond after the last, until
// stopped; counts refused inserts.
class Feeder {
public:
    Feeder(std::vector<QUOR_OUTCOLUMN> columns, quor_time_t start)
        : columns_(std::move(columns)), thread_([this, start] { run(start); }) {}
    ~Feeder() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t inserted() const { return inserted_.load(); }
    uint64_t refused() const { return refused_.load(); }

private:
    void run(quor_time_t t) {
        for (double v = 0; !stop_.load(); v += 1.25) {
            t += MS;
            for (QUOR_OUTCOLUMN column : columns_) {
                if (quor_outcolumn_insert_ts(column, &v, t))
                    inserted_++;
                else
                    refused_++;
            }
        }
    }
    std::vector<QUOR_OUTCOLUMN> columns_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> inserted_{0}, refused_{0};
    std::thread thread_;
};

class BasicStatisticsTest : public testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        describe(BS_BASE, BASIC_STATISTICS_PLUGIN);
        describe(SOURCE_BASE, QUOR_TEST_COLUMN_SOURCE);
        LogWriter::init(logs_.path(), 1, logLevel_, 10, 5, true);
        // The library was opened by the descriptions' first instance in an earlier test, or is
        // opened here: its column table starts empty for every test.
        ComponentBaseC warmUp(QUOR_TEST_COLUMN_SOURCE);
        *static_cast<int*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_count")) = 0;
        // Whole seconds a while ago: time windows start at the first sample.
        T0 = (quor_timestamp() / 1000000000ULL - 100) * 1000000000ULL;
    }
    void TearDown() override {
        NativeInstance::TearDown();
        // The writer goes last: an instance thread started late may still be logging until the
        // stop above, and would write through the deleted writer.
        logger.reset();
    }

    // "src", named plc1, with columns "name:type[:array],...", running; its columns come first in
    // sourceColumn's numbering.
    std::shared_ptr<ComponentInstanceC> startSource(const std::string& columns, const std::string& id = "src",
                                                    const std::string& name = "plc1") {
        auto started = createNative(id, SOURCE_BASE);
        EXPECT_NE(started, nullptr);
        if (!source_) source_ = started;
        started->setName(name);
        started->setParameter(columns, false);
        started->ready().go();
        sources_.push_back(started);
        return started;
    }
    QUOR_OUTCOLUMN sourceColumn(int i) {
        auto* columns = static_cast<QUOR_OUTCOLUMN*>(testing::loadedSymbol(QUOR_TEST_COLUMN_SOURCE, "column_source_columns"));
        return columns[i];
    }
    // An analysis instance linked to every source with the parameter; not started.
    std::shared_ptr<ComponentInstanceC> createStats(const std::string& id, const std::string& parameter) {
        auto bs = createNative(id, analysisBase_);
        EXPECT_NE(bs, nullptr);
        bs->setName(id);
        bs->setParameter(parameter, true);
        for (const auto& source : sources_) {
            auto link = framework_->createFlowlink();
            framework_->linkFlowlinkSource(link, source, 1);
            framework_->linkFlowlinkDestination(link, bs, 1);
            links_.push_back(link);
        }
        return bs;
    }
    std::shared_ptr<ComponentInstanceC> startStats(const std::string& id, const std::string& parameter) {
        auto bs = createStats(id, parameter);
        bs->ready().go();
        return bs;
    }
    db::Column outColumn(const std::string& id, const std::string& name) {
        std::vector<db::Column> found = database_->listColumns(id + "/1/" + name + ":");
        return found.size() == 1 ? found[0] : db::Column(nullptr);
    }
    // The values of an out-column of the analysis instance id, oldest first.
    std::vector<StoredValue> stored(const std::string& id, const std::string& name) {
        db::Column column = outColumn(id, name);
        if (column == db::Column(nullptr)) return {};
        db::ColumnValueList list = column.getValuesInTimeRange(time::QuorTime(static_cast<int64_t>(T0 - 10000 * MS)),
                                                               time::QuorTime(static_cast<int64_t>(T0 + 100000 * MS)),
                                                               false, 1 << 20);
        std::vector<StoredValue> values;
        for (const db::ColumnValue& v : list.values)
            values.push_back({static_cast<quor_time_t>(v.time.nanoseconds()),
                              std::string(static_cast<const char*>(v.data), v.size)});
        return values;
    }
    size_t outColumnCount(const std::string& id) { return database_->listColumns(id + "/1/").size(); }
    // Engine windows of instance id on the source's columns, without the id, sorted.
    std::vector<std::string> windowsOf(const std::string& id) {
        std::vector<std::string> names;
        for (const db::Column& column : database_->listColumns("src/1/"))
            for (const std::string& name : column.windowNames())
                if (name.compare(0, id.size(), id) == 0) names.push_back(name.substr(id.size()));
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string log() const {
        std::ifstream in(logs_.path() / LOG_FILE_NAME);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    quor::core::testing::TempDir logs_;
    BaseId analysisBase_ = BS_BASE;  // the analysis plug-in createStats makes instances of
    // A feeder at full speed makes a result every few microseconds: its tests log at INFO, so
    // that the log is not rotated under their counts.
    Level logLevel_ = Level::DEBUG;
    std::shared_ptr<ComponentInstanceC> source_;
    std::vector<std::shared_ptr<ComponentInstanceC>> sources_;
    std::vector<std::shared_ptr<Flowlink>> links_;
    quor_time_t T0 = 0;
};

class BasicStatisticsLoadTest : public BasicStatisticsTest {
protected:
    BasicStatisticsLoadTest() { logLevel_ = Level::INFO; }
};

}  // namespace quor::core::fw
