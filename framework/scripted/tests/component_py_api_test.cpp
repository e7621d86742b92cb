// The scripted component interface object, driven from Python statements run on the test thread
// against instances of framework/testing/python/quor_test_components/probe.py (and doubler.py
// end to end):
// run state, logging, running information, status records, capsules after release, every data
// type written and read back, files, and the road from a native writer through a scripted
// component.
#include <gtest/gtest.h>

#include <cstring>

#include <chrono>

#include <atomic>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "column_setup_pass.h"
#include "component_base_py.h"
#include "component_instance_c.h"
#include "component_instance_py.h"
#include "database_corvanta.h"
#include "file_type_helper.h"
#include "flowlink.h"
#include "py_helpers.h"
#include "py_test_support.h"
#include "quor_py_compo_api.h"
#include "quor_py_compo_api_internal.h"
#include "target_pattern.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using testing::eventually;

const BaseId PROBE_BASE(std::string("3a7b5c1d-2e4f-4a60-8b71-c2d3e4f50617"));
const BaseId DOUBLER_BASE(std::string("4b8c6d2e-3f50-4b71-9c82-d3e4f5061728"));
const BaseId WRITER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-000000000001"));

class ScriptedApi : public testing::FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        LogWriter::init(logs_.path(), 1, Level::TRACE, 10, 5, true);
        testing::forgetScriptedModules();
        framework_->addComponentPathForPython({QUOR_TEST_PYTHON_DIR, QUOR_PYCOMPONENT_BASE_ZIP});
        describe(PROBE_BASE, "quor_test_components.probe", CompType::Python);
        describe(DOUBLER_BASE, "quor_test_components.doubler", CompType::Python);
        ASSERT_TRUE(testing::runPy(
            "from corvantavelkrin.component.base import QuorApiError\n"
            "def outcome(f):\n"
            "    try:\n"
            "        return repr(f())\n"
            "    except QuorApiError as e:\n"
            "        return 'QuorApiError 0x%08x' % e.code\n"
            "    except Exception as e:\n"
            "        return type(e).__name__\n"
            "def execute(code):\n"
            "    try:\n"
            "        exec(code, globals())\n"
            "        return ''\n"
            "    except BaseException:\n"
            "        return __import__('traceback').format_exc()\n"));
    }
    void TearDown() override {
        testing::runPy("import __main__\nfor _n in [n for n in vars(__main__) if n.startswith('t_')]:\n"
                       "    delattr(__main__, _n)\n");
        FrameworkTest::TearDown();
        testing::forgetScriptedModules();
        logger.reset();
    }

    void describe(const BaseId& id, const std::string& target, CompType type) {
        auto info = std::make_unique<ComponentInfo>();
        info->id = id;
        info->type = type;
        info->target = target;
        framework_->addComponentInfo(std::move(info));
    }
    std::shared_ptr<ComponentInstancePy> createPy(const std::string& id, const BaseId& base = PROBE_BASE) {
        auto instance = std::dynamic_pointer_cast<ComponentInstancePy>(
            framework_->createComponentInstance(base, FrameworkId(id)));
        instance->setName(id);
        return instance;
    }
    // __main__.<name> = the instance's interface object (names start with t_, dropped after each test).
    void bind(const std::string& name, ComponentInstancePy& instance) {
        PyLock lock;
        QuorPyObject api(PyObject_GetAttrString(instance.getComponentObject(), "_api"));
        ASSERT_TRUE(api);
        ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), name.c_str(), api.get()), 0);
    }
    // outcome(lambda: <call>): the repr of the result, "QuorApiError 0x........" or the
    // exception's type name.
    std::string outcome(const std::string& call) { return testing::evalText("outcome(lambda: " + call + ")"); }
    // Runs the statements in __main__; a failure shows its traceback.
    void run(const std::string& code) {
        {
            PyLock lock;
            QuorPyObject text(PyUnicode_FromString(code.c_str()));
            ASSERT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "t_code", text.get()), 0);
        }
        EXPECT_EQ(testing::evalText("execute(t_code)"), "") << code;
    }
    std::string log() { return quor::core::testing::readFile(logs_ / LOG_FILE_NAME); }
    // The column a column capsule in __main__ holds.
    db::Column columnOf(const std::string& name) {
        PyLock lock;
        QuorPyObject capsule = testing::evalPy(name);
        auto* column = static_cast<db::Column*>(PyCapsule_GetPointer(capsule.get(), COLUMN_CAPSULE_NAME));
        if (column == nullptr) {
            PyErr_Clear();
            ADD_FAILURE() << name << " is no column capsule";
            return db::Column(nullptr);
        }
        return *column;
    }

    quor::core::testing::TempDir logs_;
};

std::string hexOf(const void* data, uint64_t size) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < size; ++i) {
        uint8_t b = static_cast<const uint8_t*>(data)[i];
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST_F(ScriptedApi, RunStateLogAndRunningInfo) {
    auto instance = createPy("t1");
    bind("t_api", *instance);
    EXPECT_EQ(outcome("t_api.is_runnable()"), "False");
    EXPECT_EQ(outcome("t_api.get_instance_id()"), "'t1'");
    EXPECT_EQ(outcome("t_api.get_current_log_level()"), "4");
    EXPECT_EQ(outcome("abs(t_api.get_timestamp() - __import__('time').time_ns()) < 10**10"), "True");

    struct Case {
        const char* level;
        const char* outcome;
    } levels[] = {{"0", "None"}, {"3", "None"}, {"4", "None"}, {"5", "QuorApiError 0x0300002b"},
                  {"-1", "QuorApiError 0x0300002b"}};
    for (const Case& c : levels)
        EXPECT_EQ(outcome(std::string("t_api.put_log(") + c.level + ", 'line at " + c.level + "')"), c.outcome)
            << c.level;
    std::string text = log();
    EXPECT_NE(text.find("[t1] line at 4"), std::string::npos) << text;
    EXPECT_NE(text.find("[t1] line at 0"), std::string::npos) << text;
    EXPECT_EQ(text.find("line at 5"), std::string::npos);
    EXPECT_EQ(outcome("t_api.put_log('x', 'y')"), "TypeError");

    EXPECT_EQ(outcome("t_api.save_running_info('k', b'\\x00\\x01')"), "None");
    EXPECT_EQ(outcome("t_api.load_running_info('k')"), "b'\\x00\\x01'");
    EXPECT_EQ(outcome("t_api.load_running_info('never')"), "None");
    EXPECT_EQ(outcome("t_api.save_running_info('../k', b'')"), "QuorApiError 0x0300001a");
}

TEST_F(ScriptedApi, MethodTableInItsOrder) {
    const char* names[] = {"is_runnable", "get_timestamp", "get_current_log_level", "put_log", "save_running_info",
                           "load_running_info", "get_instance_id", "create_column", "begin_column_setup",
                           "end_column_setup", "register_confirmed_time",
                           "insert_single_value", "insert_multiple_values", "insert_file", "make_temp_file_name",
                           "register_file_by_move", "get_inport_columns", "get_inport_columns_updated_at",
                           "open_in_port_reader", "close_in_port_reader", "read_from_in_port_reader",
                           "mark_in_port_reader", "save_in_port_reader_mark", "status_alloc", "status_free", "status_add_error", "status_add_emission_received",
                           "status_register"};
    std::size_t i = 0;
    for (; quorPyCompoApiMethods[i].ml_name != nullptr; ++i) {
        ASSERT_LT(i, std::size(names));
        EXPECT_STREQ(quorPyCompoApiMethods[i].ml_name, names[i]);
    }
    EXPECT_EQ(i, std::size(names));
    auto instance = createPy("t0");
    bind("t_api", *instance);
    EXPECT_EQ(testing::evalText("t_api.read_from_in_port_reader.__doc__"), "read from column data from time range reader");
    EXPECT_EQ(outcome("t_api.is_runnable(1)"), "TypeError");
}

// A script's columns made between begin_column_setup and end_column_setup (as a script making
// columns at a look at its in-port would) cost what they cost inside premain's transaction,
// within three times, both measured in this run; they are there once the pass ends, and a pass
// nests. Each column made outside a transaction commits the dictionary alone (two keys, each
// with its flushes): a hundred times more.
TEST_F(ScriptedApi, ColumnsMadeInASetUpPassCostWhatPremainsCost) {
    auto instance = createPy("t10");
    bind("t_api", *instance);
    const int n = 500;
    const auto timed = [&](const std::function<void()>& make) {
        const auto from = std::chrono::steady_clock::now();
        make();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    const auto columns = [&](const char* prefix, int count) {
        return "for t_i in range(" + std::to_string(count) + "):\n    t_api.create_column(1, '" + prefix +
               "%d' % t_i, 5, 0, None)\n";
    };
    const double inPremain = timed([&] {
        // As the worker holds premain: its transaction, which a pass of the component joins.
        db::SysdicTransaction transaction = database_->openSysdicTransaction();
        ColumnSetupJoin join;
        run(columns("p", n));
        transaction.commit();
    });
    const double inPass = timed([&] {
        run("t_api.begin_column_setup()\nt_api.begin_column_setup()\n" + columns("s", n / 2) +
            "t_api.end_column_setup()\n" + columns("t", n / 2) + "t_api.end_column_setup()\n");
    });
    EXPECT_EQ(columnSetupDepth(), 0);
    // A bound far from a busy machine's noise (0.3 s) and from the fault (a commit a column).
    EXPECT_LE(inPass, 3 * inPremain + 0.3) << "premain " << inPremain << " s";
    std::printf("%d columns in premain %.3f s, in a pass %.3f s\n", n, inPremain, inPass);
    const std::string prefix = instance->getOutPort(1).getColumnPrefix();
    EXPECT_EQ(database_->listColumns(prefix + "p").size(), static_cast<size_t>(n));
    EXPECT_EQ(database_->listColumns(prefix + "s").size(), static_cast<size_t>(n / 2));
    EXPECT_EQ(database_->listColumns(prefix + "t").size(), static_cast<size_t>(n / 2));
    EXPECT_EQ(outcome("t_api.end_column_setup()"), "None") << "an end without a pass ends nothing";
    EXPECT_EQ(outcome("t_api.begin_column_setup(1)"), "TypeError");
}

// is_runnable while a run lasts, and False once the stop is asked for (doubler.py loops on it).
TEST_F(ScriptedApi, RunnableUntilAskedToStop) {
    auto instance = createPy("t9", DOUBLER_BASE);
    bind("t_api", *instance);
    instance->ready().go();
    EXPECT_EQ(outcome("t_api.is_runnable()"), "True");
    EXPECT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(outcome("t_api.is_runnable()"), "False");
    EXPECT_EQ(instance->getStatus(), InstanceStatus::Standby);
}

TEST_F(ScriptedApi, StatusCountersAndErrors) {
    auto instance = createPy("t2");
    bind("t_api", *instance);
    instance->ready().go();  // a run prepares the status port's columns
    ASSERT_TRUE(instance->stop(true, 20));
    run("t_s = t_api.status_alloc()");
    EXPECT_EQ(outcome("t_api.status_add_emission_received(t_s, 10, None, None, None)"), "None");
    EXPECT_EQ(outcome("t_api.status_add_emission_received(t_s, None, 20, None, None)"), "None");
    EXPECT_EQ(outcome("t_api.status_add_emission_received(t_s, None, None, 3, -1)"), "OverflowError");
    EXPECT_EQ(outcome("t_api.status_add_error(t_s, __import__('quor_test_components.probe').probe.FAULT('here', 3))"),
              "None");
    EXPECT_EQ(outcome("t_api.status_add_error(t_s, object())"), "None");
    EXPECT_EQ(outcome("t_api.status_register(t_s)"), "None");
    // The counters set go to their own columns of the status port; an unset one makes none.
    auto counter = [&](const char* name) -> std::string {
        db::Column column = instance->getOutPort(0).getColumn(name);
        if (column == db::Column(nullptr)) return "none";
        db::ColumnValueList last = column.getLastValue();
        return last.values.empty() ? "empty" : std::to_string(*static_cast<const uint64_t*>(last.values[0].data));
    };
    EXPECT_EQ(counter("total_emission_count"), "10");
    EXPECT_EQ(counter("total_emission_bytes"), "20");
    EXPECT_EQ(counter("total_received_count"), "3");  // set before -1 failed
    EXPECT_EQ(counter("total_received_bytes"), "none");
    QuorStatusImpl stored = testing::lastStoredStatus(*instance);
    EXPECT_EQ(stored.instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
    ASSERT_EQ(stored.errors.size(), 2u);
    EXPECT_EQ(stored.errors[0].index, 0);
    ASSERT_EQ(stored.errors[0].parameters.size(), 2u);
    EXPECT_EQ(stored.errors[0].parameters[0].text, "here");
    EXPECT_EQ(stored.errors[0].parameters[1].value.i, 3);
    EXPECT_EQ(stored.errors[1].index, ERROR_INDEX_UNSPECIFIED);
    EXPECT_EQ(outcome("t_api.status_free(t_s)"), "None");
}

TEST_F(ScriptedApi, ReleasedCapsulesAndReleasedInstancesRaise) {
    auto instance = createPy("t3");
    auto other = createPy("t3b");
    bind("t_api", *instance);
    bind("t_other", *other);
    run("t_s = t_api.status_alloc()\n"
        "t_c = t_api.create_column(1, 'v', 5, 0, None)\n"
        "t_r = t_api.open_in_port_reader(1, 0)\n");
    struct Case {
        const char* call;
        const char* outcome;
    } cases[] = {
        {"t_api.status_free(t_s)", "None"},
        {"t_api.status_free(t_s)", "ValueError"},
        {"t_api.status_register(t_s)", "ValueError"},
        {"t_api.status_free(t_c)", "ValueError"},
        {"t_api.status_free(5)", "ValueError"},
        {"t_api.insert_single_value(t_r, 1)", "ValueError"},
        {"t_api.close_in_port_reader(t_c)", "ValueError"},
        {"t_other.read_from_in_port_reader(t_r, 0)", "QuorApiError 0x01000004"},
        {"t_api.close_in_port_reader(t_r)", "None"},
        {"t_api.close_in_port_reader(t_r)", "ValueError"},
        {"t_api.read_from_in_port_reader(t_r, 0)", "ValueError"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.outcome) << c.call;

    run("t_r = t_api.open_in_port_reader(1, 0)\nt_s = t_api.status_alloc()");
    framework_->deleteComponentInstance(FrameworkId("t3"));
    instance.reset();
    for (const char* call : {"t_api.is_runnable()", "t_api.get_instance_id()", "t_api.put_log(2, 'x')",
                             "t_api.insert_single_value(t_c, 1)", "t_api.read_from_in_port_reader(t_r, 0)",
                             "t_api.close_in_port_reader(t_r)", "t_api.status_free(t_s)",
                             "t_api.create_column(1, 'w', 5, 0, None)"})
        EXPECT_EQ(outcome(call), "QuorApiError 0x01000004") << call;
    // The live instance's object still works, and refuses the dead instance's reader.
    EXPECT_EQ(outcome("t_other.read_from_in_port_reader(t_r, 0)"), "QuorApiError 0x01000004");
    EXPECT_EQ(outcome("t_other.get_instance_id()"), "'t3b'");
}

// A column refusing value after value (stored, kept one second in memory, nothing written to the
// data files): every refusal reaches the script as QuorApiError with the engine's error, the log
// hears of the column's refusals once, and a later status error added for each is held once.
TEST_F(ScriptedApi, RefusedInsertsReachTheScriptEachAndTheLogOnce) {
    database_->setKeepTimes(1, 100000, 100000, 100000);
    auto writer = createPy("w9");
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Short;
    writer->getOutPort(1).setColumnSettings(
        {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
    bind("t_w", *writer);
    run("t_c = t_w.create_column(1, 'v', 5, 0, None)\n"
        "t_single = t_multiple = 0\n"
        "t_dbs = set()\n"
        "for t_k in range(500):\n"
        "    try:\n"
        "        t_w.insert_single_value(t_c, t_k, 1000000000000000000 + t_k * 1000000)\n"
        "    except QuorApiError as e:\n"
        "        t_single += 1\n"
        "        t_dbs.add(e.db_errno)\n");
    EXPECT_EQ(testing::evalText("repr(t_single >= 400)"), "True");
    EXPECT_EQ(testing::evalText("repr(t_dbs)"), "{182273}");
    const std::string text = log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("database insert error", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text.substr(0, 2000);
    EXPECT_NE(text.find("repeats are counted"), std::string::npos);
}

// A script writing a burst of old values a second apart into a stored column, spanning more
// intervals than its synchronisation slot ring holds at its most (1,024): no insert raises; what
// the ring refused is held and, with the synchronisation running (a thread of the test), handed
// over as the script's loop asks is_runnable, though it inserts nothing more: every value stored
// in order.
TEST_F(ScriptedApi, ABurstPastTheSlotRingIsHeldAndStoredInOrder) {
    constexpr int64_t S = 1'000'000'000;
    constexpr int BURST = 1100;
    auto writer = createPy("w10");
    ColumnSetting stored;
    stored.storageType = db::StorageGroup::Short;
    writer->getOutPort(1).setColumnSettings(
        {TargetColumnSetting(stored, TargetPattern(".*", db::DataTypeBitSet::FULL))});
    bind("t_w", *writer);
    const int64_t first = (time::QuorTime::now().nanoseconds() / S - 3 * 3600) * S;
    run("t_c = t_w.create_column(1, 'v', 5, 0, None)\n"
        "t_raised = 0\n"
        "for t_k in range(" + std::to_string(BURST) + "):\n"
        "    try:\n"
        "        t_w.insert_single_value(t_c, t_k, " + std::to_string(first) + " + t_k * 1000000000)\n"
        "    except QuorApiError:\n"
        "        t_raised += 1\n");
    EXPECT_EQ(testing::evalText("repr(t_raised)"), "0");
    std::vector<db::Column> columns = database_->listColumns(writer->getOutPort(1).getColumnPrefix());
    ASSERT_EQ(columns.size(), 1u);
    const db::Column column = columns[0];
    ASSERT_TRUE(column.holdsValues());
    std::atomic<bool> synchronising{true};
    std::thread synchronisation([&] {
        while (synchronising.load()) {
            database_->syncColumnDataToStorage();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const bool handedOver = testing::eventually([&] {
        run("t_w.is_runnable()");
        return !column.holdsValues();
    });
    synchronising = false;
    synchronisation.join();
    EXPECT_TRUE(handedOver);
    db::ColumnValueList read = column.getValuesInTimeRange(time::QuorTime(first), time::QuorTime(first + BURST * S),
                                                           false, 1 << 22);
    ASSERT_EQ(read.values.size(), static_cast<std::size_t>(BURST));
    for (int k = 0; k < BURST; ++k) {
        int64_t v = -1;
        std::memcpy(&v, read.values[k].data, sizeof v);
        ASSERT_EQ(v, k);
        ASSERT_EQ(read.values[k].time.nanoseconds(), first + k * S);
    }
}

// Every data type written through insert_single_value and read back through an in-port reader.
TEST_F(ScriptedApi, DataTypesBothWays) {
    auto writer = createPy("w4");
    auto reader = createPy("r4");
    bind("t_w", *writer);
    bind("t_r", *reader);
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, writer, 1);
    framework_->linkFlowlinkDestination(flowlink, reader, 1);

    struct Case {
        int type;
        int array;
        const char* value;   // Python expression inserted
        const char* stored;  // hex of the stored bytes, or the outcome of a failed insert
        const char* read;    // repr of the value read back
    } cases[] = {
        {1, 0, "'x'", "01", "True"},
        {1, 0, "0", "00", "False"},
        {2, 0, "300", "7f", "127"},
        {2, 0, "-300", "80", "-128"},
        {2, 0, "1.5", "TypeError", nullptr},
        {3, 0, "-2", "feff", "-2"},
        {4, 0, "2**40", "ffffff7f", "2147483647"},
        {5, 0, "-2**63", "0000000000000080", "-9223372036854775808"},
        {5, 0, "2**63", "QuorApiError 0x03000028", nullptr},
        {6, 0, "1000", "ff", "255"},
        {6, 0, "-1", "OverflowError", nullptr},
        {7, 0, "65536", "ffff", "65535"},
        {8, 0, "7", "07000000", "7"},
        {9, 0, "2**64 - 1", "ffffffffffffffff", "18446744073709551615"},
        {9, 0, "2**64", "OverflowError", nullptr},
        {10, 0, "1", "0000803f", "1.0"},
        {11, 0, "0.5", "000000000000e03f", "0.5"},
        {11, 0, "'x'", "TypeError", nullptr},
        {3, 3, "[1, -1, 70000]", "0100ffffff7f", "[1, -1, 32767]"},
        {3, 3, "[1, 2]", "QuorApiError 0x0300002a", nullptr},
        {3, 3, "(1, 2, 3)", "QuorApiError 0x03000029", nullptr},
        {10, 2, "[0.5, 2]", "0000003f00000040", "[0.5, 2.0]"},
        {9, 2, "[2**64 - 1, 0]", "ffffffffffffffff0000000000000000", "[18446744073709551615, 0]"},
        {13, 0, "12", "313200", "'12'"},
        {13, 0, "'h\\u00e9'", "68c3a900", "'h\xc3\xa9'"},
        {14, 0, "b'\\x00\\x01'", "0001", "b'\\x00\\x01'"},
        {12, 0, "5", "QuorApiError 0x02000007", nullptr},
    };
    const int64_t t0 = time::QuorTime::now().nanoseconds() - 60'000'000'000;
    int index = 0;
    for (const Case& c : cases) {
        std::string name = "c" + std::to_string(index);
        std::string create = "t_" + name + " = t_w.create_column(1, '" + name + "', " + std::to_string(c.type) + ", " +
                             std::to_string(c.array) + ", None)";
        run(create);
        std::string insert = "t_w.insert_single_value(t_" + name + ", " + c.value + ", " +
                             std::to_string(t0 + 1000 * index) + ")";
        std::string result = outcome(insert);
        db::Column column = columnOf("t_" + name);
        ASSERT_NE(column, db::Column(nullptr));
        if (c.read == nullptr) {
            EXPECT_EQ(result, c.stored) << insert;
            EXPECT_TRUE(column.getLastValue().values.empty()) << insert;
        } else {
            db::ColumnValueList last = column.getLastValue();
            ASSERT_EQ(last.values.size(), 1u) << insert << ": " << result;
            EXPECT_EQ(hexOf(last.values[0].data, last.values[0].size), c.stored) << insert;
            EXPECT_EQ(result, std::to_string(last.values[0].size)) << insert;
        }
        ++index;
    }

    // Everything back through one reader, by data name.
    run("t_values = {}\n"
        "t_reader = t_r.open_in_port_reader(1, " + std::to_string(t0 - 1'000'000'000) + ")\n"
        "t_windows = []\n"
        "while True:\n"
        "    t_window = t_r.read_from_in_port_reader(t_reader, " + std::to_string(t0 + 10'000'000'000) + ")\n"
        "    if t_window is None: break\n"
        "    t_windows.append(t_window)\n"
        "    for t_record in t_window.records:\n"
        "        for t_entry in t_record.data:\n"
        "            if t_entry.value is not None:\n"
        "                t_values.setdefault(t_entry.in_column.data_name, []).append(t_entry.value)\n"
        "            else:\n"
        "                assert t_entry.size == 0 and t_entry.stat_type == 0, vars(t_entry)\n");
    // A later value comes in a later window that shares the in-column list: no column changed.
    run("t_w.insert_single_value(t_c0, 1, " + std::to_string(t0 + 20'000'000'000) + ")\n"
        "t_later = t_r.read_from_in_port_reader(t_reader, " + std::to_string(t0 + 30'000'000'000) + ")\n"
        "assert t_later is not None and t_later.start >= t_windows[-1].end\n"
        "assert t_later.in_columns is t_windows[0].in_columns\n"
        "assert [e.value for r in t_later.records for e in r.data if e.value is not None] == [True]\n"
        "t_r.close_in_port_reader(t_reader)\n");
    index = 0;
    for (const Case& c : cases) {
        std::string name = "c" + std::to_string(index++);
        std::string read = testing::evalText("repr(t_values.get('" + name + "'))");
        EXPECT_EQ(read, c.read ? std::string("[") + c.read + "]" : std::string("None")) << name << " " << c.value;
    }
    EXPECT_EQ(testing::evalText("repr([(c.data_name, c.data_type, c.array_size, c.raw, c.stat_types) "
                                "for c in t_r.get_inport_columns(1) if c.data_name in ('c18', 'c0')])"),
              "[('c0', 1, 0, True, 0), ('c18', 3, 3, True, 0)]");
    EXPECT_EQ(testing::evalText("repr(t_r.get_inport_columns(1)[0].source_name)"), "'w4'");
    EXPECT_EQ(outcome("t_r.get_inport_columns(0)"), "[]");
    EXPECT_EQ(outcome("t_r.get_inport_columns(2)"), "QuorApiError 0x03000006");
    EXPECT_EQ(outcome("t_r.get_inport_columns_updated_at(1) > 0"), "True");
}

TEST_F(ScriptedApi, ColumnsAndMultipleValues) {
    auto instance = createPy("t5");
    bind("t_api", *instance);
    run("class t_Options:\n"
        "    column_type = 1\n"
        "    samplingrate = 1000.0\n"
        "class t_Partial:\n"
        "    samplingrate = 5.0\n");
    struct Case {
        const char* call;
        const char* outcome;
    } cases[] = {
        {"t_api.insert_multiple_values(None, [])", "0"},
        {"t_api.insert_multiple_values(None, 5)", "QuorApiError 0x0300003b"},
        {"t_api.create_column(2, 'x', 5, 0, None)", "QuorApiError 0x03000009"},
        {"t_api.create_column(1, 'bad name', 5, 0, None) and None", "QuorApiError 0x0300001f"},
        {"t_api.create_column(0, 'on_status_port', 5, 0, None) and None", "None"},
        {"t_api.create_column(1, 'partial', 11, 0, t_Partial()) and None", "None"},
        {"t_api.register_confirmed_time(1, 0)", "None"},
        {"t_api.register_confirmed_time(3, 0)", "QuorApiError 0x03000009"},
        {"t_api.insert_multiple_values(t_api.create_column(1, 's', 13, 0, None), ['a'])", "QuorApiError 0x0300003c"},
        {"t_api.insert_multiple_values(t_api.create_column(1, 'low', 5, 0, None), [1, 2])", "QuorApiError 0x0200000f"},
        {"t_api.insert_multiple_values(t_api.create_column(1, 'mid', 11, 0, t_Options()), [1.0, 2, 3.5], 1000)",
         "24"},
        {"t_api.insert_multiple_values(t_api.create_column(1, 'mid', 11, 0, t_Options()), [1.0, 'x'], 1000)",
         "TypeError"},
        {"t_api.insert_file(t_api.create_column(1, 'low', 5, 0, None), 'p', 1, 'm', 'n', 0, 0)",
         "QuorApiError 0x03000025"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.outcome) << c.call;
    db::Column middle = instance->getOutPort(1).getColumn("mid");
    EXPECT_EQ(middle.info().options.columnType, db::ColumnType::Middle);
    EXPECT_EQ(middle.info().options.samplingRate, 1000.0);
}

TEST_F(ScriptedApi, FilesThroughTheStore) {
    auto writer = createPy("w6");
    auto reader = createPy("r6");
    bind("t_w", *writer);
    bind("t_r", *reader);
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, writer, 1);
    framework_->linkFlowlinkDestination(flowlink, reader, 1);
    const int64_t t0 = time::QuorTime::now().nanoseconds() - 60'000'000'000;
    run("t_f = t_w.create_column(1, 'f', 16, 0, None)\n"
        "t_tmp = t_w.make_temp_file_name()\n"
        "with open(t_tmp, 'w') as t_file: t_file.write('hello')\n");
    // A column the port does not have: the file stays where it is.
    EXPECT_EQ(outcome("t_w.register_file_by_move(1, 'nope', t_tmp, 0)"), "QuorApiError 0x0300001f");
    EXPECT_EQ(outcome("__import__('os').path.exists(t_tmp)"), "True");
    run("t_stored = t_w.register_file_by_move(1, 'f', t_tmp, " + std::to_string(t0) + ")");
    EXPECT_EQ(outcome("open(t_stored).read()"), "'hello'");
    EXPECT_EQ(outcome("t_w.insert_file(t_f, t_stored, 5, 'text/plain', 'a.txt', 1, 2, " + std::to_string(t0) + ")"),
              "5");
    run("t_reader = t_r.open_in_port_reader(1, " + std::to_string(t0 - 1'000'000'000) + ")\n"
        "t_got = []\n"
        "while True:\n"
        "    t_window = t_r.read_from_in_port_reader(t_reader, " + std::to_string(t0 + 10'000'000'000) + ")\n"
        "    if t_window is None: break\n"
        "    t_got += [e.value for r in t_window.records for e in r.data if e.value is not None]\n");
    EXPECT_EQ(testing::evalText("repr([(v.path == t_stored, v.metainfo) for v in t_got])"),
              "[(True, {'filesize': 5, 'media_type': 'text/plain', 'filename': 'a.txt', 'begin_timestamp': 1, "
              "'end_timestamp': 2})]");
}

// A file the column refuses (here a time before the column's newest) goes with its insert: left
// in the store under its value's name, it would refuse the script's next register_file_by_move
// of that value with 103 (the move never replaces) until its expiry. A file a stored value
// already references stays, whatever insert of it is refused later. A script that retries the
// insert alone with the stored path is refused (101, the file is gone) instead of inserting a
// reference to nothing. Every failure is counted as the column's.
TEST_F(ScriptedApi, ARefusedFileLeavesNothingThatBlocksItsRetry) {
    auto writer = createPy("w7");
    bind("t_w", *writer);
    const int64_t t0 = time::QuorTime::now().nanoseconds() - 60'000'000'000;
    const std::string first = std::to_string(t0), newest = std::to_string(t0 + 1000),
                      refused = std::to_string(t0 + 500);
    auto hexOf = [](ErrorId id) {
        char text[32];
        std::snprintf(text, sizeof text, "QuorApiError 0x%08x", QuorException::getErrorInfo(id).code);
        return std::string(text);
    };
    run("t_f = t_w.create_column(1, 'f', 16, 0, None)\n"
        "def t_store(ts):\n"
        "    tmp = t_w.make_temp_file_name()\n"
        "    with open(tmp, 'w') as f: f.write('hello')\n"
        "    return t_w.register_file_by_move(1, 'f', tmp, ts)\n"
        "t_first = t_store(" + first + ")\n"
        "t_w.insert_file(t_f, t_first, 5, '', '', 0, 0, " + first + ")\n"
        "t_w.insert_file(t_f, t_store(" + newest + "), 5, '', '', 0, 0, " + newest + ")\n");
    EXPECT_EQ(outcome("t_w.insert_file(t_f, t_first, 5, '', '', 0, 0, " + first + ")"),
              hexOf(ErrorId::DB_DATABASE_INSERT_ERROR));
    EXPECT_EQ(outcome("open(t_first).read()"), "'hello'") << "a referenced file went";

    const std::string insertAgain = "t_w.insert_file(t_f, t_store(" + refused + "), 5, '', '', 0, 0, " + refused + ")";
    for (int attempt = 1; attempt <= 2; ++attempt)
        EXPECT_EQ(outcome(insertAgain), hexOf(ErrorId::DB_DATABASE_INSERT_ERROR)) << attempt;
    run("t_kept = t_store(" + refused + ")");
    const std::string insertKept = "t_w.insert_file(t_f, t_kept, 5, '', '', 0, 0, " + refused + ")";
    EXPECT_EQ(outcome(insertKept), hexOf(ErrorId::DB_DATABASE_INSERT_ERROR));
    EXPECT_EQ(outcome(insertKept), hexOf(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN));
    std::size_t inStore = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(database_->fileStore().directory()))
        ++inStore;
    EXPECT_EQ(inStore, 2u) << "the accepted files alone";
    // The first logged at once, the other four counted for the column's next line.
    EXPECT_EQ(columnOf("t_f").info().insertFailures.pending(), 4u);
}

// The outcome of one conversion of stored bytes: the value's repr, "QuorApiError 0x........" or
// the exception's type name.
std::string convertedOutcome(uint8_t type, uint16_t arraySize, const std::string& bytes, const ValueSource& source) {
    PyLock lock;
    QuorPyObject value(recordValueToPy(type, arraySize, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), source));
    std::string text;
    if (value) {
        QuorPyObject repr(PyObject_Repr(value.get()));
        pyTextToBytes(repr.get(), text);
        return text;
    }
    PyObject *rawType, *rawValue, *rawTraceback;
    PyErr_Fetch(&rawType, &rawValue, &rawTraceback);
    PyErr_NormalizeException(&rawType, &rawValue, &rawTraceback);
    QuorPyObject kind(rawType), error(rawValue), traceback(rawTraceback);
    QuorPyObject code(PyObject_GetAttrString(error.get(), "code"));
    if (code) return "QuorApiError 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08lx", PyLong_AsUnsignedLong(code.get()));
        return std::string(hex);
    }();
    PyErr_Clear();
    return reinterpret_cast<PyTypeObject*>(kind.get())->tp_name;
}

// Stored bytes that do not fit their type, and the types without a conversion.
TEST_F(ScriptedApi, StoredValuesAreCheckedBeforeTheyAreRead) {
    using namespace std::string_literals;
    struct Case {
        int type;
        int array;
        std::string bytes;
        const char* outcome;
    } cases[] = {
        {1, 0, "", "None"},
        {5, 0, "\x01\x02\x03\x04"s, "QuorApiError 0x0200000e"},
        {5, 2, std::string(8, '\x01'), "QuorApiError 0x0200000e"},
        {12, 0, std::string(8, '\xff'), "18446744073709551615"},
        {13, 0, "ab\xc3"s, "'ab'"},
        {13, 0, "a\0b"s, "'a'"},
        {13, 0, "a\xff b"s, "UnicodeDecodeError"},
        {13, 2, "ab"s, "None"},
        {15, 0, std::string(16, '\0'), "None"},
        {15, 2, std::string(32, '\0'), "[None, None]"},
        {17, 0, "{}"s, "None"},
        {16, 0, "FILE\0x\0"s, "QuorApiError 0x02000011"},
        {20, 0, "\x01"s, "QuorApiError 0x0300001c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertedOutcome(static_cast<uint8_t>(c.type), static_cast<uint16_t>(c.array), c.bytes, {}), c.outcome)
            << c.type << "[" << c.array << "] " << c.bytes.size() << " bytes";
}

// The interpreter's allocated blocks (sys.getallocatedblocks) once garbage in cycles is
// collected.
long allocatedBlocks() {
    PyLock lock;
    PyGC_Collect();
    QuorPyObject sys(PyImport_ImportModule("sys"));
    QuorPyObject count(sys ? PyObject_CallMethod(sys.get(), "getallocatedblocks", nullptr) : nullptr);
    return count ? PyLong_AsLong(count.get()) : -1;
}

// Blocks still allocated after ROUNDS more conversions of the same bytes than before them. The
// first conversions may import, intern and fill the interpreter's caches and free lists for
// good (that settles within a thousand); a reference a conversion forgets keeps at least one
// block per round from then on.
long blocksKeptByConversions(uint8_t type, uint16_t arraySize, const std::string& bytes, const ValueSource& source) {
    constexpr int ROUNDS = 1000;
    for (int i = 0; i < ROUNDS; i++) convertedOutcome(type, arraySize, bytes, source);
    long before = allocatedBlocks();
    for (int i = 0; i < ROUNDS; i++) convertedOutcome(type, arraySize, bytes, source);
    long kept = allocatedBlocks() - before;
    // Half a block per round: room for a cache that settles late, none for a forgotten object.
    return kept < ROUNDS / 2 ? 0 : kept;
}

// Every way through the conversion, results and failures, gives back all it took.
TEST_F(ScriptedApi, ConversionsKeepNoBlocks) {
    using namespace std::string_literals;
    struct Case {
        int type;
        int array;
        std::string bytes;
    } cases[] = {
        {1, 0, "\x01"s},
        {4, 0, "\x01\x02\x03\x04"s},
        {9, 0, std::string(8, '\xff')},
        {11, 0, std::string(8, '\x01')},
        {5, 2, std::string(16, '\x01')},
        {5, 2, std::string(8, '\x01')},
        {13, 0, std::string(600, 'a')},
        {13, 0, "a\xff b"s},
        {14, 0, std::string(600, '\x02')},
        {16, 0, "FILE\0/tmp/x\0005\0text/plain\0a.txt\0001\0002\0\0"s},
        {16, 0, "FILE\0x\0"s},
        {20, 0, "\x01\x00"s},
        {20, 0, "\x01"s},
        {15, 0, std::string(16, '\0')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(blocksKeptByConversions(static_cast<uint8_t>(c.type), static_cast<uint16_t>(c.array), c.bytes, {}), 0)
            << c.type << "[" << c.array << "] " << c.bytes.size() << " bytes";
}

// Status values read from another instance's status port name their errors by its type.
TEST_F(ScriptedApi, StatusValuesThroughAFlowlink) {
    auto source = createPy("a7");
    auto reader = createPy("r7");
    bind("t_a", *source);
    bind("t_r", *reader);
    source->ready().go();  // prepares the status port's columns
    ASSERT_TRUE(source->stop(true, 20));
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, source, 0);
    framework_->linkFlowlinkDestination(flowlink, reader, 1);
    const int64_t start = time::QuorTime::now().nanoseconds();
    run("t_s = t_a.status_alloc()\n"
        "t_a.status_add_error(t_s, __import__('quor_test_components.probe').probe.FAULT('here', 3))\n"
        "t_a.status_add_error(t_s, object())\n"
        "t_a.status_register(t_s)\n"
        "t_a.status_free(t_s)\n"
        "t_reader = t_r.open_in_port_reader(1, " + std::to_string(start) + ")\n"
        "t_got = []\n"
        "while True:\n"
        "    t_window = t_r.read_from_in_port_reader(t_reader, __import__('time').time_ns() + 10**9)\n"
        "    if t_window is None: break\n"
        "    t_got += [e.value for r in t_window.records for e in r.data\n"
        "              if e.value is not None and e.in_column.data_name == 'errors']\n"
        "t_r.close_in_port_reader(t_reader)\n");
    EXPECT_EQ(testing::evalText("repr([(v.status, [(e.name, e.params[:2]) for e in v.errors]) for v in t_got][-1:])"),
              "[('Standby', [('FAULT', ['here', 3]), ('None', [50331703, 0])])]");

    QuorStatusImpl record;
    record.errors.push_back(QuorError{0, {}});
    std::vector<uint8_t> bytes;
    record.serialize(bytes, 0);
    std::string stored(bytes.begin(), bytes.end());
    ValueSource from{&reader->getInPort(1), "a7"};
    EXPECT_NE(convertedOutcome(20, 0, stored, from).find("QuorCompStatus object"), std::string::npos);
    EXPECT_EQ(blocksKeptByConversions(20, 0, stored, from), 0);
    framework_->deleteComponentInstance(FrameworkId("a7"));
    source.reset();
    EXPECT_EQ(convertedOutcome(20, 0, stored, from), "None");
}

// A script that saves its read position marks its reader too: a column whose values were stored
// behind the reader after it read past their time (a source that stalled, then wrote what it
// held) is listed in the mark from its own position, and a reader opened just past the saved
// position (the next run, after a kill before it read them) reads them then, each value once.
// Swept over whether the late values came before the mark was taken or between taking and saving
// it. Without the mark they lay behind the next run's start, never read.
TEST_F(ScriptedApi, AMarkedReaderResumesEachColumnFromItsOwnPosition) {
    const bool lateBeforeMark[] = {true, false};
    int n = 0;
    for (const bool early : lateBeforeMark) {
        SCOPED_TRACE(early ? "late values before the mark" : "late values between the mark and its save");
        const std::string label = std::to_string(n++);
        auto onTime = createPy("m-on" + label);
        auto stalled = createPy("m-late" + label);
        auto reader = createPy("m-reader" + label);
        bind("t_w", *onTime);
        bind("t_v", *stalled);
        bind("t_r", *reader);
        for (const auto& from : {onTime, stalled}) {
            auto flowlink = framework_->createFlowlink();
            framework_->linkFlowlinkSource(flowlink, from, 1);
            framework_->linkFlowlinkDestination(flowlink, reader, 1);
        }
        const int64_t t0 = time::QuorTime::now().nanoseconds() - 60'000'000'000;
        const std::string late = "for k in range(20, 50): t_v.insert_single_value(t_b, k, t0 + k * 10**8)\n";
        run("t0 = " + std::to_string(t0) + "\n"
            "t_a = t_w.create_column(1, 'a', 4, 0, None)\n"
            "t_b = t_v.create_column(1, 'b', 4, 0, None)\n"
            "for k in range(50): t_w.insert_single_value(t_a, k, t0 + k * 10**8)\n"
            "for k in range(20): t_v.insert_single_value(t_b, k, t0 + k * 10**8)\n"
            "t_got = []\n"
            "t_end = 0\n"
            "def t_drain(reader, limit):\n"
            "    global t_end\n"
            "    while True:\n"
            "        w = t_r.read_from_in_port_reader(reader, limit)\n"
            "        if w is None: break\n"
            "        t_end = w.end\n"
            "        t_got.extend((e.in_column.data_name, e.value) for r in w.records for e in r.data\n"
            "                     if e.value is not None)\n"
            "t_reader = t_r.open_in_port_reader(1, t0)\n"
            "t_drain(t_reader, t0 + 6 * 10**9)\n" +
            (early ? late : "") +
            "t_m = t_r.mark_in_port_reader(t_reader, t_end)\n" +
            (early ? "" : late) +
            "t_r.save_in_port_reader_mark(t_reader, t_m)\n"
            "t_r.close_in_port_reader(t_reader)\n"
            "t_reader = t_r.open_in_port_reader(1, t_end + 1)\n"
            "t_drain(t_reader, t0 + 10 * 10**9)\n"
            "t_r.close_in_port_reader(t_reader)\n");
        EXPECT_EQ(testing::evalText("repr(sorted(v for n, v in t_got if n == 'a') == list(range(50)))"), "True");
        EXPECT_EQ(testing::evalText("repr(sorted(v for n, v in t_got if n == 'b'))"),
                  testing::evalText("repr(list(range(50)))"));
    }
}

// A column whose values a conversion stores as double reads as double, and says so.
TEST_F(ScriptedApi, ConvertedColumnsReadByTheStoredType) {
    auto writer = createPy("w8");
    auto reader = createPy("r8");
    bind("t_w", *writer);
    bind("t_r", *reader);
    ColumnSetting setting;
    setting.conversion = db::ColumnValueConversion{db::DataType::Double, "$VALUE * 2"};
    writer->getOutPort(1).setColumnSettings({TargetColumnSetting(setting, TargetPattern("conv", db::DataTypeBitSet::FULL))});
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, writer, 1);
    framework_->linkFlowlinkDestination(flowlink, reader, 1);
    const int64_t t0 = time::QuorTime::now().nanoseconds() - 60'000'000'000;
    run("t_c = t_w.create_column(1, 'conv', 4, 0, None)\n"
        "t_w.insert_single_value(t_c, 3, " + std::to_string(t0) + ")\n"
        "t_reader = t_r.open_in_port_reader(1, " + std::to_string(t0 - 1'000'000'000) + ")\n"
        "t_got = []\n"
        "while True:\n"
        "    t_window = t_r.read_from_in_port_reader(t_reader, " + std::to_string(t0 + 10'000'000'000) + ")\n"
        "    if t_window is None: break\n"
        "    t_got += [e.value for r in t_window.records for e in r.data if e.value is not None]\n"
        "t_r.close_in_port_reader(t_reader)\n");
    EXPECT_EQ(testing::evalText("repr((t_got, t_r.get_inport_columns(1)[0].data_type))"), "([6.0], 11)");
}

// A native writer's sequence through a flowlink into doubler.py, whose doubled values land in its
// own column in order.
TEST_F(ScriptedApi, EndToEndFromANativeWriterThroughAScript) {
    constexpr int COUNT = 100;
    describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER, CompType::Native);
    auto writer = std::dynamic_pointer_cast<ComponentInstanceC>(
        framework_->createComponentInstance(WRITER_BASE, FrameworkId("writer")));
    auto doubler = createPy("doubler", DOUBLER_BASE);
    ASSERT_NE(writer, nullptr);
    writer->setName("w");
    writer->setParameter(std::to_string(COUNT) + ",5000", false);
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, writer, 1);
    framework_->linkFlowlinkDestination(flowlink, doubler, 1);

    doubler->ready().go();
    writer->ready().go();
    auto stored = [&] {
        db::Column column = doubler->getOutPort(1).getColumn("doubled");
        if (column == db::Column(nullptr)) return db::ColumnValueList{};
        time::QuorTime now = time::QuorTime::now();
        return column.getValuesInTimeRange(now - 3'600'000'000'000, now + 3'600'000'000'000, false, 1 << 20);
    };
    // Read before the stop: the run's end deactivates the column.
    db::ColumnValueList values;
    ASSERT_TRUE(eventually([&] {
        values = stored();
        return values.values.size() >= COUNT;
    }));
    EXPECT_TRUE(doubler->stop(true, 20));
    EXPECT_TRUE(writer->stop(true, 20));
    EXPECT_EQ(doubler->getStatus(), InstanceStatus::Standby);
    ASSERT_EQ(values.values.size(), static_cast<std::size_t>(COUNT));  // none twice
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(values.values[i].size, 8u);
        EXPECT_EQ(*static_cast<const int64_t*>(values.values[i].data), 2 * i) << i;
    }
    // The script's reads and writes reached its totals.
    EXPECT_NE(log().find("closeInPortReader"), std::string::npos);
}

// Values stored behind the in-port reader of doubler.py (its source stamping them before where
// the reader had read) in a column read with its windows' statistics, which cannot be read apart,
// in one batch or several within a run, over two runs: the instance's
// status says VALUES_NOT_READ with the run's count while it runs, without the script
// registering any status, the record of the ended run keeps it, and the next start begins at 0.
// A scripted reader's count was in the log alone. Where the reader has read is learnt from the
// script's confirmed time, not guessed from a pause: a busy machine may start the script late.
TEST_F(ScriptedApi, WhatAScriptsReaderPassedOverIsCountedInTheStatus) {
    constexpr int64_t MS = 1'000'000;
    auto source = create("src", "s");
    auto doubler = createPy("doubler", DOUBLER_BASE);
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, source, 1);
    framework_->linkFlowlinkDestination(flowlink, doubler, 1);
    // The script confirms each window's end on its out-port; a flowlink from it shows how far.
    auto confirmed = framework_->createFlowlink();
    framework_->linkFlowlinkSource(confirmed, doubler, 1);
    InPortSetting setting;
    setting.delayTime = std::chrono::nanoseconds(50 * MS);
    setting.window = db::TumblingWindow{std::chrono::milliseconds(10)};
    // A plain reader reads apart what is stored behind it; a column whose windows' statistics
    // are read cannot be: what it stores behind the reader is passed over and counted.
    setting.columnDataSpecs.push_back({{TargetSourcePattern(".*", "seq", db::DataTypeBitSet::FULL)},
                                       db::ColumnDataSpec{true, db::AggregationStatTypeBitSet{db::AggregationStatType::Count}}});
    doubler->getInPort(1).setInPortSetting(setting);
    db::Column seq = source->getOutPort(1).createColumn("seq", static_cast<uint8_t>(db::DataType::Int64), 0, {});
    db::Column tick = source->getOutPort(1).createColumn("tick", static_cast<uint8_t>(db::DataType::Int64), 0, {});
    time::QuorTime lastTick(0);
    const auto notRead = [&]() -> std::optional<uint64_t> {
        for (const QuorError& e : testing::lastStoredStatus(*doubler).errors)
            if (e.getErrorName(doubler->getType().errorTypes) == "VALUES_NOT_READ" && !e.parameters.empty())
                return e.parameters.front().value.u;
        return std::nullopt;
    };
    const std::vector<uint64_t> runs[] = {{7}, {5, 40, 1}};
    time::QuorTime stamp(0);
    for (const std::vector<uint64_t>& batches : runs) {
        SCOPED_TRACE(batches.size());
        confirmed->resetConfirmedTime();
        doubler->ready().go();
        EXPECT_EQ(notRead(), std::nullopt);
        // The reader starts a second before the script's main, and confirms only windows that
        // hold values: ticks stamped now make them. A window it confirmed lies after its start,
        // and so do the late values, stamped after the column's newest.
        const auto confirmedAfterTicks = [&](auto reached) {
            return eventually([&] {
                const int64_t zero = 0;
                lastTick = std::max(time::QuorTime::now(), lastTick + 1);
                tick.insertSingleValue(&zero, lastTick);
                return reached(confirmed->getConfirmedTime());
            });
        };
        ASSERT_TRUE(confirmedAfterTicks([](time::QuorTime c) { return c != time::QuorTime(0); }));
        stamp = std::max(stamp, confirmed->getConfirmedTime());
        const time::QuorTime passed = stamp + 200 * MS;
        ASSERT_TRUE(confirmedAfterTicks([&](time::QuorTime c) { return c >= passed; }));
        uint64_t owed = 0;
        for (uint64_t batch : batches) {
            for (uint64_t k = 0; k < batch; ++k) {
                const int64_t value = static_cast<int64_t>(k);
                stamp = stamp + 10'000;
                seq.insertSingleValue(&value, stamp);
            }
            owed += batch;
            EXPECT_TRUE(eventually([&] { return notRead() == owed; })) << notRead().value_or(0) << " of " << owed;
        }
        EXPECT_TRUE(doubler->stop(true, 20));
        EXPECT_EQ(testing::lastStoredStatus(*doubler).instanceStatus, static_cast<int32_t>(InstanceStatus::Standby));
        EXPECT_EQ(notRead(), owed);
    }
}

// A script whose main loops on wait_stop, as the base package's example does, runs again after a
// stop and a start: the first run's stop request does not end the second main at once, and new
// values flow into its column.
TEST_F(ScriptedApi, AStoppedScriptRunsAgainAfterAStart) {
    describe(WRITER_BASE, QUOR_TEST_SEQUENCE_WRITER, CompType::Native);
    auto writer = std::dynamic_pointer_cast<ComponentInstanceC>(
        framework_->createComponentInstance(WRITER_BASE, FrameworkId("writer")));
    auto doubler = createPy("doubler", DOUBLER_BASE);
    ASSERT_NE(writer, nullptr);
    writer->setName("w");
    writer->setParameter("1000000,5000", false);
    auto flowlink = framework_->createFlowlink();
    framework_->linkFlowlinkSource(flowlink, writer, 1);
    framework_->linkFlowlinkDestination(flowlink, doubler, 1);
    // Values the run stored after a moment.
    auto storedSince = [&](time::QuorTime since) {
        db::Column column = doubler->getOutPort(1).getColumn("doubled");
        if (column == db::Column(nullptr)) return std::size_t{0};
        return column.getValuesInTimeRange(since, since + 3'600'000'000'000, false, 1 << 20).values.size();
    };

    writer->ready().go();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const time::QuorTime started = time::QuorTime::now();
        doubler->ready().go();
        EXPECT_TRUE(eventually([&] { return storedSince(started) >= 20; }));
        EXPECT_EQ(doubler->getStatus(), InstanceStatus::Running);
        EXPECT_TRUE(doubler->stop(true, 20));
        EXPECT_EQ(doubler->getStatus(), InstanceStatus::Standby);
    }
    EXPECT_TRUE(writer->stop(true, 20));
}

}  // namespace
}  // namespace quor::core::fw
