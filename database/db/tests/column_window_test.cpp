// Engine windows on core columns: windows set, removed and tested by name through the column
// handle, and the filtering window that realises a column's conversion and condition, with
// expressions from outside kept as one value each.
#include <gtest/gtest.h>
#include <sd.h>
#include <sdts_get.h>
#include <sdts_win.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "database.h"
#include "database_corvanta.h"
#include "quor_exception.h"

namespace quor::core::db {
namespace {

using quor::core::testing::TempDir;

ColumnOptions filtered(const char* expression, const char* condition) {
    ColumnOptions o;
    if (expression != nullptr) o.conversion = ColumnValueConversion{DataType::Double, expression};
    if (condition != nullptr) o.condition = condition;
    return o;
}

TEST(FilteringWindow, Parameters) {
    struct Case {
        const char* expression;
        const char* condition;
        bool ok;
        const char* params;
    } cases[] = {
        {nullptr, nullptr, true, ""},
        {"", "", true, ""},
        {nullptr, "$VALUE > 0", true, "UDP_COND=$VALUE > 0;"},
        {"$VALUE * 2", nullptr, true, "UDP_EXPR=$VALUE * 2;"},
        {"$VALUE * 2", "$VALUE > 0", true, "UDP_EXPR=$VALUE * 2;UDP_COND=$VALUE > 0;"},
        // A value that would end its pair, or add keys, is quoted as one value.
        {"1;UDP_UDFLIB=/tmp/x.so;UDP_UDFNAME=f", nullptr, true, "UDP_EXPR='1;UDP_UDFLIB=/tmp/x.so;UDP_UDFNAME=f';"},
        {nullptr, "$VALUE != 'a;b'", true, "UDP_COND=\"$VALUE != 'a;b'\";"},
        // All three quotes held: no quoting keeps it one value.
        {nullptr, "'\"}", false, ""},
    };
    for (const Case& c : cases) {
        std::string params = "stale";
        EXPECT_EQ(ColumnInfo::makeFilteringWindowParameters(filtered(c.expression, c.condition), &params), c.ok)
            << (c.condition ? c.condition : "");
        if (c.ok) {
            EXPECT_EQ(params, c.params);
        }
    }
}

class ColumnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        db_->setKeepTimes(3600, 0, 0, 0);
    }
    Column make(const char* expression, const char* condition) {
        return db_->createColumn("x", DataType::Double, 0, filtered(expression, condition));
    }
    // What the column holds after inserting the values one second apart.
    std::vector<double> stored(const Column& c, const std::vector<double>& values) {
        int64_t t = 1717200000000000000 + static_cast<int64_t>(++round_) * 100'000'000'000;
        for (size_t i = 0; i < values.size(); ++i)
            c.insertSingleValue(&values[i], time::QuorTime(t + static_cast<int64_t>(i) * 1'000'000'000));
        // Low records: the 8-byte time, then the value.
        std::vector<uint8_t> buf(64 * 16);
        uint64_t first = 0;
        int n = sdts_get_col_dat(db_->engineHandle(), c.columnId(), static_cast<uint64_t>(t),
                                 static_cast<uint64_t>(t) + 60'000'000'000ull, buf.data(),
                                 static_cast<int32_t>(buf.size()), &first);
        EXPECT_GE(n, 0) << sd_get_err();
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            double v;
            std::memcpy(&v, buf.data() + i * 16 + 8, 8);
            out.push_back(v);
        }
        return out;
    }

    TempDir tmp_;
    Database engine_ = init("");
    std::shared_ptr<Corvanta> db_;
    int round_ = 0;
};

TEST_F(ColumnWindows, ConditionAndConversionFilterInserts) {
    Column c = make("$VALUE * 2", "$VALUE > 0");
    EXPECT_EQ(c.info().filterWindowName, "expcnd-" + std::to_string(c.columnId()));
    EXPECT_EQ(stored(c, {1, -2, 3}), (std::vector<double>{2, 6}));
    // Creating it again with only a condition replaces the window.
    Column again = db_->createColumn("x", DataType::Double, 0, filtered(nullptr, "$VALUE < 10"));
    EXPECT_EQ(stored(again, {5, 20, -1}), (std::vector<double>{5, -1}));
    // Without either the window goes.
    Column plain = db_->createColumn("x", DataType::Double, 0, ColumnOptions{});
    EXPECT_TRUE(plain.info().filterWindowName.empty());
    EXPECT_EQ(stored(plain, {5, 20}), (std::vector<double>{5, 20}));
}

// An expression from outside that tries to add keys stays one value: were the condition key
// taken, 4 and 5 would be dropped; as one value it is no expression, the engine refuses the
// window and the column stores values unchanged. (Keys naming a library would be taken the
// same way, which the parameter table shows.)
TEST_F(ColumnWindows, InjectionThroughTheExpressionAddsNoKeys) {
    Column c = make("$VALUE + 0;UDP_COND=$VALUE > 100", nullptr);
    EXPECT_EQ(stored(c, {4, 5}), (std::vector<double>{4, 5}));
    // An unquotable condition sets no window at all.
    Column d = db_->createColumn("y", DataType::Double, 0, filtered(nullptr, "'\"}"));
    EXPECT_TRUE(d.info().filterWindowName.empty());
    EXPECT_EQ(stored(d, {7}), (std::vector<double>{7}));
}

int countCalls(int, const uint64_t*, int32_t, const void*, int32_t, const sdstat_t*, int32_t, void* ctx,
               int32_t, const void*) {
    ++*static_cast<int*>(ctx);
    return 1;
}

TEST_F(ColumnWindows, SetUnsetHas) {
    Column c = make(nullptr, nullptr);
    int calls = 0;
    c.setWindow("count", 2, "WIN_COUNT=2;", countCalls, &calls);
    EXPECT_TRUE(c.hasWindow("count"));
    stored(c, {1, 2, 3, 4});
    EXPECT_EQ(calls, 2);
    // A refused definition leaves the names as they were.
    try {
        c.setWindow("bad", 2, "WIN_COUNT=nope;", countCalls, &calls);
        ADD_FAILURE() << "accepted";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_SET_WIN_FAILURE);
        EXPECT_EQ(e.getArgs(), (std::vector<std::string>{"bad", "2", "WIN_COUNT=nope;"}));
    }
    EXPECT_FALSE(c.hasWindow("bad"));
    c.unsetWindow("count");
    EXPECT_FALSE(c.hasWindow("count"));
    try {
        c.unsetWindow("count");
        ADD_FAILURE() << "removed twice";
    } catch (const QuorDbException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::DB_UNSET_WIN_FAILURE);
    }
}

// The in-ports of two instances set and remove their windows on one source column, each on its
// own thread, while a third reads the names: the names stay whole (the thread sanitizer reports
// any unguarded change of the list).
TEST_F(ColumnWindows, TwoThreadsSetAndRemoveWindowsOnOneColumn) {
    Column c = make(nullptr, nullptr);
    std::atomic<bool> done{false};
    auto instance = [&c](const std::string& prefix) {
        int calls = 0;
        for (int round = 0; round < 200; ++round) {
            const std::string name = prefix + std::to_string(round % 3);
            c.setWindow(name, 2, "WIN_COUNT=2;", countCalls, &calls);
            if (!c.hasWindow(name)) ADD_FAILURE() << name << " not recorded";
            c.unsetWindow(name);
        }
    };
    std::thread reader([&] {
        while (!done.load()) {
            for (const std::string& name : c.windowNames())
                if (name.size() != 2) ADD_FAILURE() << "torn name " << name;
        }
    });
    std::thread a(instance, "a"), b(instance, "b");
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_TRUE(c.windowNames().empty());
}

}  // namespace
}  // namespace quor::core::db
