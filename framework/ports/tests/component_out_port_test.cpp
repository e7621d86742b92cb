// Out-ports on a real database: refused names, one list entry per data name, column settings
// applied by name and type, the status record column's index flag, aliases of instance names
// that need quoting, column creation beside a worker that holds the maintenance lock, and what
// making a port of thousands of columns costs.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <thread>

#include "framework_column_info.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::errorOf;
using testing::FrameworkTest;
using db::DataType;

uint8_t code(DataType type) { return static_cast<uint8_t>(type); }

using OutPort = FrameworkTest;

TEST_F(OutPort, RefusedNamesCreateNothing) {
    auto instance = create("i1");
    ComponentOutPort& port = instance->getOutPort(1);
    for (const char* name : {"a b", "a/b", "a\\b", "a*", "a?", "a\"b", "a<", "a>", "a|b", "a'b"}) {
        std::vector<std::string> args;
        EXPECT_EQ(errorOf([&] { port.createColumn(name, code(DataType::Double), 0, {}); }, &args),
                  ErrorId::FW_INVALID_COLUMN_NAME)
            << name;
        EXPECT_EQ(args, std::vector<std::string>{name});
    }
    EXPECT_TRUE(database_->listColumns("i1/").empty());
    for (const char* name : {"a.b", "a-b", "x_1"})
        EXPECT_EQ(errorOf([&] { port.createColumn(name, code(DataType::Double), 0, {}); }), ErrorId::CORE_NONE)
            << name;
}

TEST_F(OutPort, SameDataNameIsListedOnceAndFlowlinksFollow) {
    auto instance = create("i1", "src");
    ComponentOutPort& port = instance->getOutPort(2);
    auto flowlink = std::make_shared<Flowlink>(FrameworkId("f"));
    port.addFlowlink(flowlink);
    port.addFlowlink(flowlink);
    EXPECT_EQ(port.getFlowlinks().size(), 1u);
    TargetPattern all(".*", db::DataTypeBitSet::FULL);

    db::Column first = port.createColumn("temp", code(DataType::Double), 0, {});
    EXPECT_EQ(first.name().rfind("i1/2/temp:", 0), 0u) << first.name();
    EXPECT_EQ(frameworkInfo(first)->dataName(), "temp");
    EXPECT_EQ(*frameworkInfo(first)->parentName(), "src");
    EXPECT_EQ(flowlink->getSourceColumns(all).size(), 1u);
    port.createColumn("load", code(DataType::Int32), 0, {});
    instance->setName("renamed");
    db::Column again = port.createColumn("temp", code(DataType::Double), 0, {});
    EXPECT_EQ(again, first);
    EXPECT_EQ(*frameworkInfo(first)->parentName(), "renamed");  // the same data, renamed
    EXPECT_EQ(port.getColumns(all).size(), 2u);
    EXPECT_EQ(flowlink->getSourceColumns(all).size(), 2u);
    EXPECT_EQ(port.getColumn("load").name().rfind("i1/2/load:", 0), 0u);
    EXPECT_EQ(port.getColumn("nothing"), db::Column(nullptr));
    EXPECT_EQ(port.getColumns(TargetPattern("t.*", db::DataTypeBitSet::FULL)).size(), 1u);

    time::QuorTime before = flowlink->getUpdateTime();
    EXPECT_EQ(port.clearColumns().size(), 2u);
    EXPECT_TRUE(port.getColumns(all).empty());
    EXPECT_TRUE(flowlink->getSourceColumns(all).empty());
    EXPECT_GE(flowlink->getUpdateTime(), before);
}

TEST_F(OutPort, ColumnSettingsByNameAndType) {
    auto instance = create("i1");
    ComponentOutPort& port = instance->getOutPort(1);
    ColumnSetting longConverted;
    longConverted.storageType = db::StorageGroup::Long;
    longConverted.conversion = db::ColumnValueConversion{DataType::Float, "x*2"};
    longConverted.valueFilter = "x > 0";
    ColumnSetting shortPlain;
    shortPlain.storageType = db::StorageGroup::Short;
    std::vector<TargetColumnSetting> settings;
    settings.emplace_back(longConverted, TargetPattern("temp.*", db::DataTypeBitSet(DataType::Int32)));
    settings.emplace_back(shortPlain, TargetPattern(".*", db::DataTypeBitSet::FULL));
    settings.emplace_back(longConverted, TargetPattern("s.*", db::DataTypeBitSet::FULL));
    port.setColumnSettings(settings);
    EXPECT_EQ(port.getColumnSettings().size(), 3u);

    struct Case {
        const char* name;
        DataType type;
        uint16_t arraySize;
        db::StorageGroup storage;
        bool converted;
    } cases[] = {
        {"temp1", DataType::Int32, 0, db::StorageGroup::Long, true},
        {"xtemp", DataType::Int32, 0, db::StorageGroup::Short, false},   // the whole name must match
        {"temp2", DataType::Double, 0, db::StorageGroup::Short, false},  // type not selected
        {"temp3", DataType::Int32, 4, db::StorageGroup::Long, false},    // array: storage only
    };
    for (const Case& c : cases) {
        db::ColumnOptions options;
        db::Column column = port.createColumn(c.name, code(c.type), c.arraySize, options);
        EXPECT_EQ(column.info().options.storageGroup, c.storage) << c.name;
        EXPECT_EQ(column.info().options.conversion.has_value(), c.converted) << c.name;
        EXPECT_EQ(column.info().options.condition.has_value(), c.converted) << c.name;
    }
    // A string column covered by the first matching setting gets its storage but no conversion;
    // here the catch-all comes before "s.*", so the first setting in the list wins.
    db::Column text = port.createColumn("s1", code(DataType::String), 0, {});
    EXPECT_EQ(text.info().options.storageGroup, db::StorageGroup::Short);
    EXPECT_FALSE(text.info().options.conversion);

    // Without a covering setting the caller's options stand.
    port.setColumnSettings({});
    db::ColumnOptions own;
    own.storageGroup = db::StorageGroup::Middle;
    EXPECT_EQ(port.createColumn("free", code(DataType::Double), 0, own).info().options.storageGroup,
              db::StorageGroup::Middle);
}

TEST_F(OutPort, StatusRecordColumnIsIndexed) {
    auto instance = create("i1");
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Long;
    for (uint8_t number : {0, 1}) {
        ComponentOutPort& port = instance->getOutPort(number);
        port.setColumnSettings({TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
        db::ColumnOptions options;
        options.maxLength = 4096;
        db::Column column = port.createColumn("errors", code(DataType::ComponentStatus), 0, options);
        EXPECT_EQ(column.info().options.useIndex, number == 0) << int(number);
    }
}

// The alias is the instance name, ":" and the data name, whatever characters the name holds.
TEST_F(OutPort, AliasOfNameNeedingQuotes) {
    const std::string name = "in\"st\\1 x";
    auto instance = create("i1", name);
    instance->getOutPort(1).createColumn("temp", code(DataType::Double), 0, {});
    db::QueryExecuter query = database_->makeQueryExecuter("SHOW ALIAS", "nanosecond", 0);
    std::vector<std::string> aliases = query.executeGetColumnList();
    EXPECT_EQ(aliases, std::vector<std::string>{name + ":temp"});
}

TEST_F(OutPort, UnknownDataTypeChangesNothing) {
    auto instance = create("i1");
    ComponentOutPort& port = instance->getOutPort(1);
    port.setColumnSettings({TargetColumnSetting(ColumnSetting{}, TargetPattern(".*", db::DataTypeBitSet::FULL))});
    EXPECT_THROW(port.createColumn("x", 21, 0, {}), std::out_of_range);
    port.setColumnSettings({});
    EXPECT_NE(errorOf([&] { port.createColumn("x", 21, 0, {}); }), ErrorId::CORE_NONE);
    EXPECT_TRUE(port.getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)).empty());
}

// A worker in premain holds the maintenance lock while a second thread of the instance creates
// a column on the same port. The port takes the maintenance lock before its own, so the second
// thread waits outside the port and both creations finish.
TEST_F(OutPort, CreationBesideATransactionOfAnotherThread) {
    auto instance = create("i1");
    ComponentOutPort& port = instance->getOutPort(1);
    testing::Gate inTransaction, otherStarted;
    std::thread worker([&] {
        db::SysdicTransaction transaction = database_->openSysdicTransaction();
        inTransaction.open();
        otherStarted.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other get going
        port.createColumn("mine", code(DataType::Double), 0, {});
        transaction.commit();
    });
    inTransaction.wait();
    std::thread other([&] {
        otherStarted.open();
        port.createColumn("theirs", code(DataType::Double), 0, {});
    });
    worker.join();
    other.join();
    EXPECT_EQ(port.getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)).size(), 2u);
}

// A port made one column at a time, as a PLC reader's premain makes one a register (in one
// catalogue transaction, a flowlink listening), costs the same for each column however many the
// port already holds: its last quarter of columns costs about what its first did, in the same
// port and the same process (a port made after another of as many columns is not: the process
// then holds more). Before, the engine's ALIAS walked every alias ever set twice and the port
// searched its list for the data name, and then each column made still copied the port's whole
// list to its flowlink: the last quarter of 32,000 columns cost 3 to 4 times the first, where
// a port without a flowlink costs the same in each. Each quarter is timed in the thread's
// processor time; the least ratio of three ports counts.
TEST_F(OutPort, EachColumnOfAPortCostsTheSameHoweverManyItHolds) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks of every allocation and access outweigh and vary the costs compared.
    GTEST_SKIP() << "a cost ratio is measured in builds without sanitizers";
#endif
    constexpr int QUARTER = 8'000, ROUNDS = 3;
    // The processor time of this thread: what other processes take meanwhile is not counted.
    const auto threadMicroseconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    };
    double leastRatio = 1e18;
    std::string figures;
    for (int round = 0; round < ROUNDS; ++round) {
        auto instance = create("many" + std::to_string(round));
        ComponentOutPort& port = instance->getOutPort(1);
        port.addFlowlink(std::make_shared<Flowlink>(FrameworkId("f" + std::to_string(round))));
        db::SysdicTransaction transaction = database_->openSysdicTransaction();
        double quarters[4] = {};
        for (int quarter = 0, made = 0; quarter < 4; ++quarter) {
            const double start = threadMicroseconds();
            for (int i = 0; i < QUARTER; ++i, ++made)
                port.createColumn("r" + std::to_string(made), code(DataType::UInt16), 0, {});
            quarters[quarter] = threadMicroseconds() - start;
        }
        transaction.commit();
        EXPECT_EQ(port.getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL)).size(), 4u * QUARTER);
        EXPECT_EQ(frameworkInfo(port.getColumn("r" + std::to_string(4 * QUARTER - 1)))->dataName(),
                  "r" + std::to_string(4 * QUARTER - 1));
        leastRatio = std::min(leastRatio, quarters[3] / quarters[0]);
        figures += " " + std::to_string(static_cast<int>(quarters[0] / 1e3)) + "/" +
                   std::to_string(static_cast<int>(quarters[3] / 1e3));
    }
    EXPECT_LT(leastRatio, 2.0) << "first/last quarter of " << QUARTER << " columns, ms:" << figures;
    RecordProperty("least_ratio", std::to_string(leastRatio));
    RecordProperty("quarters_ms", figures);
}

}  // namespace
}  // namespace quor::core::fw
