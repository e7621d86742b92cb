// The polling thread inside native instances of the framework's test plug-in, driven by a
// test-only PlcClient: the timing rule as a table, ticks with chosen missed-tick counts, the
// reconnect countdown, status error 4, inserts stamped with the read start, string values, and
// whole runs through start, the framework's interval call and stop. Also the client's open and
// close sequence and its factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfg.h"
#include "log_capture.h"
#include "native_fixture.h"
#include "jtekt_cl_client.h"
#include "modbus_client.h"
#include "plc_client.h"
#include "plc_common.h"
#include "plc_thread.h"
#include "quor_status.h"
#include "target_pattern.h"

namespace corvantaquor::component::standard::commons::plc {
namespace {

namespace fw = quor::core::fw;
using fw::testing::eventually;
using quorcomp::testing::takeLogLines;

// What the test client saw and how it behaves; the worker writes, the test reads after a join
// (the counters also while the worker runs).
struct Script {
    std::mutex mutex;
    std::vector<std::string> calls;                   // guarded by mutex
    std::vector<quor_time_t> readTimes;               // guarded by mutex: when each reg_get ran
    std::atomic<int> reads{0}, opens{0}, closes{0};
    bool open = false;                                // the worker's only
    bool groups = false;
    std::set<std::string> refuseInit;                 // register names reg_init refuses
    std::set<std::string> dropOnGet;                  // names whose reply fails its framing: the
                                                      // connection is dropped, then the error thrown
    std::function<void()> onOpen;                     // may throw
    std::function<void()> onOpenAfter;                // may throw
    std::function<void()> onCloseBefore;              // may throw
    std::function<void(_reg_t*)> onGet;               // may throw; else the value is the read count

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

class ScriptedClient : public PlcClient {
public:
    ScriptedClient(pctx_t* ctx, Script& script) : PlcClient(ctx), script(script) {}

    void reg_init(_reg_t* reg) override {
        script.record(std::string("init ") + reg->name);
        if (script.refuseInit.count(reg->name))
            throw PlcRegisterException("Register refused",
                                       PlcRegisterErrorInfo{PLC_REGISTER_ERROR_DEVICE, PLC_REGISTER_KIND_READ, reg->name,
                                                            reg->address, ""});
        reg->proto = reg;  // a request record, as the protocol clients make
    }
    void reg_get(_reg_t* reg) override {
        reg->valid = 0;
        // As a connection does: nothing goes out on a dropped one.
        if (!script.open)
            throw PlcNetworkException("Connection is disconnected", PLC_ERROR_CAUSE_CONN_REFUSED, "plc", 502,
                                      PlcNetworkException::SEND);
        {
            std::lock_guard lock(script.mutex);
            script.calls.push_back(std::string("get ") + reg->name);
            script.readTimes.push_back(quor_timestamp());
        }
        const int n = ++script.reads;
        if (script.dropOnGet.count(reg->name)) {
            do_close();
            throw PlcRegisterException("Invalid transaction id", PlcRegisterErrorInfo{PLC_REGISTER_ERROR_PROTOCOL,
                                                                                      PLC_REGISTER_KIND_READ, reg->name,
                                                                                      reg->address,
                                                                                      PLC_REGISTER_ERROR_CODE_TRANCACT_ID});
        }
        if (script.onGet) {
            script.onGet(reg);
        } else if (reg->dtype != DT_STR) {
            memset(reg->data, 0, static_cast<size_t>(reg->data_size));
            memcpy(reg->data, &n, std::min<size_t>(sizeof n, static_cast<size_t>(reg->data_size)));
        }
        reg->valid = 1;
    }
    void reg_free(_reg_t* reg) override {
        script.record(std::string("free ") + reg->name);
        reg->proto = nullptr;
    }
    bool is_enable_grp_func() override { return script.groups; }
    // As the protocol clients' group set-up: it needs every register's request record.
    void grp_init(_rgrp_t* grp) override {
        script.record("grp_init " + std::to_string(grp->interval));
        for (const _reg_t* reg = grp->regs; reg != nullptr; reg = reg->next)
            if (reg->proto == nullptr) throw PlcException("rreg is null.", PLC_ERROR_CAUSE_INTERNAL);
    }
    void grp_get(_rgrp_t* grp) override {
        script.record("grp_get " + std::to_string(grp->interval));
        for (_reg_t* reg = grp->regs; reg != nullptr; reg = reg->next) reg_get(reg);
    }
    void grp_free(_rgrp_t* grp) override { script.record("grp_free " + std::to_string(grp->interval)); }
    void wreg_init(wreg_t*) override { throw PlcException("unsupported", PLC_ERROR_CAUSE_INTERNAL); }
    void wreg_put(wreg_t*, wval_t*) override { throw PlcException("unsupported", PLC_ERROR_CAUSE_INTERNAL); }
    void wreg_free(wreg_t*) override {}
    bool do_open() override {
        if (script.onOpen) script.onOpen();
        if (script.open) return false;
        script.open = true;
        ++script.opens;
        script.record("open");
        return true;
    }
    void do_close() override {
        if (!script.open) return;
        script.open = false;
        ++script.closes;
        script.record("close");
    }
    void open_after() override {
        if (script.onOpenAfter) script.onOpenAfter();
    }
    void close_before() override {
        if (script.onCloseBefore) script.onCloseBefore();
    }

private:
    Script& script;
};

// The thread's pieces, called directly on the instance thread with chosen missed-tick counts.
class DrivenThread : public PlcThread {
public:
    DrivenThread(_plc_t* config, std::unique_ptr<PlcClient> owned) {
        plc = config;
        client = std::move(owned);
        base = static_cast<uint64_t>(quor_timestamp() / 1000000);
    }
    using PlcThread::cb_free;
    using PlcThread::cb_init;
    bool tick(QUOR_COMPONENT component, int skipped, QUOR_STATUS status) {
        return read_plc_thread_proc(component, skipped, status);
    }
    int32_t reconnectLeft() const { return reconnect; }
};

// The test body run as the plug-in's main, and what it leaves for the test.
std::function<bool(QUOR_COMPONENT, QUOR_STATUS)> g_main;
bool runMain(QUOR_COMPONENT component, const char*, QUOR_STATUS status) { return g_main(component, status); }
std::map<std::string, quor::core::db::Column> g_columns;

std::vector<std::pair<int, std::vector<std::string>>> errorsOf(QUOR_STATUS status) {
    std::vector<std::pair<int, std::vector<std::string>>> out;
    for (const fw::QuorError& e : static_cast<fw::QuorStatusImpl*>(status)->errors) {
        std::vector<std::string> params;
        for (const fw::QuorErrorParameter& p : e.parameters)
            params.push_back(p.type == fw::QuorErrorParameter::Int ? std::to_string(p.value.i) : p.text);
        out.emplace_back(e.index, params);
    }
    return out;
}

std::string registers(const std::vector<std::pair<std::string, int>>& named, const std::string& type = "int32") {
    std::string json = R"("registers":[)";
    for (size_t i = 0; i < named.size(); ++i)
        json += (i ? "," : "") + std::string(R"({"name":")") + named[i].first + R"(","address":"D)" +
                std::to_string(i) + R"(","data_type":")" + type + R"(","enable":true,"interval":)" +
                std::to_string(named[i].second) + "}";
    return json + "]";
}

class PlcThreadTest : public fw::testing::NativeInstance {
protected:
    void SetUp() override {
        NativeInstance::SetUp();
        hooks_->main = runMain;
        takeLogLines();
    }
    void TearDown() override {
        NativeInstance::TearDown();
        g_main = nullptr;
    }
    // Runs body as main of a fresh instance until it returns.
    std::shared_ptr<fw::ComponentInstanceC> runOnce(const std::function<bool(QUOR_COMPONENT, QUOR_STATUS)>& body) {
        g_main = body;
        auto instance = createNative("plc" + std::to_string(runs_++));
        instance->ready().go();
        EXPECT_TRUE(eventually([&] { return instance->getThreadState() == fw::ThreadState::Idle; }));
        instance->stop(true, 20);
        return instance;
    }
    // Values stored in an out-port 1 column of the run, oldest first.
    std::vector<std::pair<quor_time_t, std::string>> stored(fw::ComponentInstanceC&, const std::string& name) {
        const auto now = quor::core::time::QuorTime::now();
        const auto found = g_columns.find(name);
        if (found == g_columns.end()) {
            ADD_FAILURE() << "no column " << name;
            return {};
        }
        auto list = found->second.getValuesInTimeRange(now - 3'600'000'000'000LL, now + 3'600'000'000'000LL, false,
                                                       1 << 20);
        std::vector<std::pair<quor_time_t, std::string>> out;
        for (const auto& v : list.values)
            out.emplace_back(static_cast<quor_time_t>(v.time.nanoseconds()),
                             std::string(static_cast<const char*>(v.data), v.size));
        return out;
    }
    static bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    int runs_ = 0;
};

// Parses, creates the columns and fills the context as the reading component does; keeps the
// columns' handles for the test (the out-port forgets them when the run ends).
bool prepare(_plc_t& config, const std::string& json, QUOR_COMPONENT component, QUOR_STATUS status) {
    if (cfg_init(json.c_str(), &config, PLC_MODE_READ) != 0) return false;
    PlcUtil::create_quor_column(component, &config);
    g_columns.clear();
    for (int32_t i = 0; i < config.reg_count; ++i)
        if (!config.regs[i].disabled)
            g_columns.emplace(config.regs[i].name,
                              fw::ComponentInstanceC::fromHandle(component)->getOutPort(1).getColumn(config.regs[i].name));
    config.pctx.component = component;
    config.pctx.status = status;
    return true;
}

// The timing rule: (previous count, missed ticks, interval) -> due, and how late into the window
// its due point lies.
TEST(PlcThreadTiming, GroupDueWhenAMultipleOfItsIntervalLiesInTheWindow) {
    struct Case {
        uint64_t old;
        int skipped;
        int32_t interval;
        bool due;
        uint64_t allowance;
    };
    const std::vector<Case> cases = {
        {0, 0, 1000, true, 0},      {0, 0, 200, true, 0},      {100, 0, 200, false, 100},
        {200, 0, 200, true, 0},     {900, 0, 1000, false, 100}, {1000, 0, 1000, true, 0},
        {100, 1, 200, true, 100},   {100, 3, 200, true, 100},   {100, 3, 1000, false, 900},
        {700, 3, 1000, true, 300},  {600, 3, 1000, false, 400}, {100, 3, 100, true, 0},
        {300, 9, 1000, true, 700},  {1, 0, 100, false, 99},     {100, 0, 0, false, 0},
        {100, 0, -100, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t allowance = 12345;
        EXPECT_EQ(PlcThread::group_due(c.old, 100, c.skipped, c.interval, &allowance), c.due)
            << c.old << " " << c.skipped << " " << c.interval;
        EXPECT_EQ(allowance, c.allowance) << c.old << " " << c.skipped << " " << c.interval;
    }
}

// Ticks with chosen missed-tick counts over groups of 1000, 200 and 100 ms: which registers each
// tick reads (largest interval first) and the warnings of a missed interval.
TEST_F(PlcThreadTest, TicksReadTheDueGroupsLargestFirst) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, int>> regs;
        std::vector<int> skipped;                      // per tick
        std::vector<std::vector<std::string>> reads;   // per tick
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"1000 and 200 ms in step",
         {{"slow", 1000}, {"fast", 200}},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {{"slow", "fast"}, {}, {"fast"}, {}, {"fast"}, {}, {"fast"}, {}, {"fast"}, {}, {"slow", "fast"}},
         {}},
        {"three missed ticks",
         {{"fast", 200}, {"quick", 100}},
         {0, 3},
         {{"fast", "quick"}, {"fast", "quick"}},
         {"Reading registers with an interval of 200 msec was skipped once or more",
          "Reading registers with an interval of 100 msec was skipped once or more"}},
        {"missed ticks without a due point",
         {{"slow", 1000}},
         {0, 2, 0},
         {{"slow"}, {}, {}},
         {}},
    };
    for (const Case& c : cases) {
        Script script;
        std::vector<std::vector<std::string>> reads;
        std::vector<std::string> lines;
        runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
            _plc_t config{};
            if (!prepare(config, "{" + registers(c.regs) + "}", component, status)) return false;
            {
                DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
                EXPECT_TRUE(thread.cb_init());
                script.taken();
                takeLogLines();
                for (int skipped : c.skipped) {
                    EXPECT_TRUE(thread.tick(component, skipped, status));
                    std::vector<std::string> tickReads;
                    for (const std::string& call : script.taken())
                        if (call.rfind("get ", 0) == 0) tickReads.push_back(call.substr(4));
                    reads.push_back(tickReads);
                }
                lines = takeLogLines();
                thread.cb_free();
            }
            cfg_term(&config);
            return true;
        });
        EXPECT_EQ(reads, c.reads) << c.label;
        // Through the repeated-line counter: a late machine is late tick after tick.
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(hasLine(lines, "1 " + warning + " [repeated]")) << c.label;
        if (c.warnings.empty()) {
            EXPECT_EQ(countLines(lines, "1 "), 0u) << c.label;
        }
    }
}

// What a failure in a tick does: the status error, whether the connection is closed, whether
// the next register is still read and whether the thread goes on.
TEST_F(PlcThreadTest, TickFailuresAsTheirClassSays) {
    struct Case {
        const char* label;
        std::function<void()> getFails;   // the first register's read
        std::function<void()> openFails;
        bool goesOn;
        std::vector<int> errors;
        int closes;                       // without keep_connect every cycle ends closed
        int reads;                        // registers read, of two
        bool drops = false;               // the first register's reply fails its framing
        int opens = 1;
    };
    const auto network = [] {
        throw PlcNetworkException("Socket timeout", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, "plc", 502, 500u,
                                  PlcNetworkException::RECEIVE);
    };
    const std::vector<Case> cases = {
        {"register error: next register", [] {
             throw PlcRegisterException("bad reply", PlcRegisterErrorInfo{PLC_REGISTER_ERROR_PROTOCOL,
                                                                          PLC_REGISTER_KIND_READ, "a", "D0",
                                                                          PLC_REGISTER_ERROR_CODE_FUNC_CODE});
         }, nullptr, true, {12}, 1, 2},
        {"network error ends the cycle", network, nullptr, true, {6}, 1, 1},
        {"framework error", [] { throw PlcFrameworkException("fw", QUOR_API_ERROR{5, 0, 0}); }, nullptr, true, {2}, 1, 1},
        {"interrupt", [] { throw PlcInterruptException(); }, nullptr, true, {}, 1, 1},
        {"other failure ends the thread", [] { throw PlcException("odd", PLC_ERROR_CAUSE_INTERNAL); }, nullptr, false,
         {17}, 1, 1},
        {"network error while opening", nullptr, network, true, {6}, 0, 0, false, 0},
        {"other failure while opening", nullptr, [] { throw PlcException("odd", PLC_ERROR_CAUSE_NO_MEMORY); }, false,
         {0}, 0, 0, false, 0},
        // The client dropped the connection on purpose: the next register is read on a new one,
        // and the cycle reports the reply error alone, never a send on the dropped connection.
        {"framing fault: the reply error, next register on a new connection", nullptr, nullptr, true, {12}, 2, 2,
         true, 2},
    };
    for (const Case& c : cases) {
        Script script;
        script.onOpen = c.openFails;
        if (c.drops) script.dropOnGet = {"a"};
        script.onGet = [&](_reg_t* reg) {
            if (std::string(reg->name) == "a" && c.getFails) c.getFails();
        };
        bool result = false;
        std::vector<int> errors;
        runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
            _plc_t config{};
            if (!prepare(config, "{" + registers({{"a", 100}, {"b", 100}}) + "}", component, status)) return false;
            {
                DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
                thread.cb_init();
                result = thread.tick(component, 0, status);
                for (const auto& error : errorsOf(status)) errors.push_back(error.first);
                EXPECT_EQ(thread.reconnectLeft(), c.openFails ? 49 : 0) << c.label;
                thread.cb_free();
            }
            cfg_term(&config);
            return true;
        });
        EXPECT_EQ(result, c.goesOn) << c.label;
        EXPECT_EQ(errors, c.errors) << c.label;
        EXPECT_EQ(script.closes, c.closes) << c.label;
        EXPECT_EQ(script.reads, c.reads) << c.label;
        EXPECT_EQ(script.opens, c.opens) << c.label;
    }
}

// A failed insert is a framework error that ends the cycle and closes the connection.
TEST_F(PlcThreadTest, FailedInsertIsFrameworkError2) {
    Script script;
    std::vector<int> errors;
    runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        if (!prepare(config, "{" + registers({{"a", 100}}) + "}", component, status)) return false;
        // The framework refuses a fixed-size insert into a binary column.
        QUOR_DATA_TYPE binary{};
        binary.type = QUOR_TYPE_BINARY;
        config.regs[0].outcolumn = quor_outport_create_column(component, 1, "bin", binary, QUOR_COLUMN_OPTIONS{});
        EXPECT_NE(config.regs[0].outcolumn, nullptr);
        {
            DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.cb_init();
            EXPECT_TRUE(thread.tick(component, 0, status));
            for (const auto& error : errorsOf(status)) errors.push_back(error.first);
            thread.cb_free();
        }
        cfg_term(&config);
        return true;
    });
    EXPECT_EQ(errors, std::vector<int>{2});
    EXPECT_EQ(script.closes, 1);
}

// Inserts the framework refuses, one a cycle (the first ends it), from one to hundreds in a run,
// with one error or two (a fixed-size value into a binary column; a stored column's memory ring
// of 10 values, kept 1 s and never written): every record a read tick stores holds error 2 once
// with the latest refusal's numbers and the run's count (past one, as one more parameter, as the
// status shows an error added again and again), also after a cycle whose insert is taken again;
// each refusal is logged through the repeated-line counter.
TEST_F(PlcThreadTest, RefusedInsertsAreCountedInTheStatus) {
    const struct Case {
        const char* label;
        uint64_t binary;  // refusals of the binary column, then
        uint64_t ring;    // refusals of the ring, after the 10 values it takes
    } cases[] = {
        {"one", 1, 0},         {"five", 5, 0},
        {"16", 16, 0},         {"17", 17, 0},
        {"500", 500, 0},       {"the ring's alone", 0, 20},
        {"two errors", 3, 13}, {"two errors, past 16 each", 40, 300},
    };
    database_->setKeepTimes(1, 100000, 100000, 100000);
    // The error 2 entries of a record: their numbers and count.
    struct Entry {
        int64_t code, sys_errno, db_errno;
        uint64_t count;
        size_t parameters;
    };
    const auto entries = [](QUOR_STATUS status) {
        std::vector<Entry> out;
        for (const fw::QuorError& e : static_cast<fw::QuorStatusImpl*>(status)->errors) {
            EXPECT_EQ(e.index, 2);
            if (e.index != 2 || e.parameters.size() < 3) continue;
            const bool counted = e.parameters.size() == 4 && e.parameters[3].type == fw::QuorErrorParameter::UInt;
            out.push_back({e.parameters[0].value.i, e.parameters[1].value.i, e.parameters[2].value.i,
                           counted ? e.parameters[3].value.u : 1, e.parameters.size()});
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Script script;
        std::vector<std::string> lines;
        runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
            _plc_t config{};
            if (!prepare(config, "{" + registers({{"a", 100}}) + "}", component, status)) return false;
            QUOR_OUTCOLUMN taking = config.regs[0].outcolumn;
            QUOR_DATA_TYPE binary{};
            binary.type = QUOR_TYPE_BINARY;
            QUOR_OUTCOLUMN refusing = quor_outport_create_column(component, 1, "bin", binary, QUOR_COLUMN_OPTIONS{});
            fw::ColumnSetting stored;
            stored.storageType = quor::core::db::StorageGroup::Short;
            fw::ComponentInstanceC::fromHandle(component)->getOutPort(1).setColumnSettings(
                {fw::TargetColumnSetting(stored, fw::TargetPattern("ring", quor::core::db::DataTypeBitSet::FULL))});
            QUOR_DATA_TYPE int32{};
            int32.type = QUOR_TYPE_INT32;
            QUOR_OUTCOLUMN ring = quor_outport_create_column(component, 1, "ring", int32, QUOR_COLUMN_OPTIONS{});
            EXPECT_NE(refusing, nullptr);
            EXPECT_NE(ring, nullptr);
            {
                DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
                thread.cb_init();
                takeLogLines();
                uint64_t refused = 0;
                int64_t db_errno = -1;
                // One tick into column, expecting a refusal or not; the record checked after it.
                auto tick = [&](QUOR_OUTCOLUMN column, bool refuses) {
                    config.regs[0].outcolumn = column;
                    EXPECT_TRUE(thread.tick(component, 0, status));
                    if (refuses) ++refused;
                    const std::vector<Entry> found = entries(status);
                    if (refused == 0) {
                        EXPECT_TRUE(found.empty());
                        return;
                    }
                    ASSERT_EQ(found.size(), 1u) << refused << " refused";
                    EXPECT_EQ(found[0].count, refused);
                    EXPECT_EQ(found[0].parameters, refused > 1 ? 4u : 3u);
                    EXPECT_EQ(found[0].sys_errno, 0);
                    if (refuses) db_errno = found[0].db_errno;
                    EXPECT_EQ(found[0].db_errno, db_errno) << "the latest refusal's numbers";
                };
                for (uint64_t i = 0; i < c.binary; ++i) tick(refusing, true);
                EXPECT_EQ(db_errno, c.binary > 0 ? 0 : -1);
                if (c.ring > 0) {
                    for (int i = 0; i < 10; ++i) tick(ring, false);
                    for (uint64_t i = 0; i < c.ring; ++i) tick(ring, true);
                    EXPECT_EQ(db_errno, 182273);
                }
                tick(taking, false);
                EXPECT_EQ(refused, c.binary + c.ring);
                lines = takeLogLines();
                thread.cb_free();
            }
            cfg_term(&config);
            return true;
        });
        EXPECT_EQ(countLines(lines, "0 DB Data insert error (rname=a) [repeated]"), c.binary + c.ring);
    }
}

// Ten missed ticks or more: no read, status error 4 with the delay.
TEST_F(PlcThreadTest, ASecondBehindSkipsTheReadWithError4) {
    Script script;
    std::vector<std::pair<int, std::vector<std::string>>> errors;
    std::vector<std::string> lines;
    runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        if (!prepare(config, "{" + registers({{"quick", 100}}) + "}", component, status)) return false;
        {
            DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.cb_init();
            quor_status_clear(status);
            takeLogLines();
            EXPECT_TRUE(thread.tick(component, 12, status));
            errors = errorsOf(status);
            lines = takeLogLines();
            thread.cb_free();
        }
        cfg_term(&config);
        return true;
    });
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(errors, (std::vector<std::pair<int, std::vector<std::string>>>{{4, {"1200"}}}));
    EXPECT_TRUE(hasLine(lines, "1 Since the timing of reading registers delayed about 1200 msec, reading them skipped "
                               "[repeated]"));
}

// A failed connect is reported, then 49 ticks pass without an attempt (lines at 40, 30, 20, 10)
// and the 50th tick tries again.
TEST_F(PlcThreadTest, FailedConnectWaits49TicksBeforeTheNextAttempt) {
    Script script;
    int attempts = 0;
    script.onOpen = [&] {
        ++attempts;
        throw PlcNetworkException("Socket open timeout (500 ms) [plc:502]", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, "plc", 502,
                                  500u, PlcNetworkException::CONNECT);
    };
    std::vector<int> attemptsAfterTick;
    std::vector<std::pair<int, std::vector<std::string>>> errors;
    std::vector<std::string> lines;
    runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        if (!prepare(config, "{" + registers({{"quick", 100}}) + "}", component, status)) return false;
        {
            DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.cb_init();
            takeLogLines();
            EXPECT_TRUE(thread.tick(component, 0, status));
            errors = errorsOf(status);
            EXPECT_EQ(thread.reconnectLeft(), 49);
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(thread.tick(component, 0, status));
                attemptsAfterTick.push_back(attempts);
            }
            lines = takeLogLines();
            thread.cb_free();
        }
        cfg_term(&config);
        return true;
    });
    ASSERT_EQ(attemptsAfterTick.size(), 50u);
    EXPECT_EQ(attemptsAfterTick[48], 1);  // ticks 2 to 50 wait
    EXPECT_EQ(attemptsAfterTick[49], 2);  // tick 51 tries again
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(errors, (std::vector<std::pair<int, std::vector<std::string>>>{{6, {"plc", "502", "500", "connect"}}}));
    std::vector<std::string> waits;
    for (const std::string& line : lines)
        if (line.find("Reconnect to PLC waiting.") != std::string::npos) waits.push_back(line);
    EXPECT_EQ(waits, (std::vector<std::string>{"2 Reconnect to PLC waiting. [wait: 40]",
                                               "2 Reconnect to PLC waiting. [wait: 30]",
                                               "2 Reconnect to PLC waiting. [wait: 20]",
                                               "2 Reconnect to PLC waiting. [wait: 10]"}));
}

// The reconnect wait is 49 ticks of time, not 49 calls: on a loaded machine the calls come late
// with missed ticks, and counting only the calls would stretch the wait by that lateness.
TEST_F(PlcThreadTest, MissedTicksCountTowardTheReconnectWait) {
    struct Case {
        int skipped;    // missed ticks before each call after the failed connect
        int retryCall;  // the call, counted from 1 after the failed one, that connects again
    } cases[] = {
        {0, 50},  // 49 calls of one tick wait
        {1, 26},  // 25 calls of two ticks cover the 49
        {4, 11},
        {9, 6},   // a second per call (more is no read at all): five calls
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skipped);
        Script script;
        int attempts = 0;
        script.onOpen = [&] {
            ++attempts;
            throw PlcNetworkException("Connection refused [plc:502]", PLC_ERROR_CAUSE_CONN_REFUSED, ECONNREFUSED, "plc",
                                      502, PlcNetworkException::CONNECT);
        };
        int retryCall = 0;
        runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
            _plc_t config{};
            if (!prepare(config, "{" + registers({{"quick", 100}}) + "}", component, status)) return false;
            {
                DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
                thread.cb_init();
                EXPECT_TRUE(thread.tick(component, 0, status));
                for (int call = 1; call <= 60 && retryCall == 0; ++call) {
                    EXPECT_TRUE(thread.tick(component, c.skipped, status));
                    if (attempts == 2) retryCall = call;
                }
                thread.cb_free();
            }
            cfg_term(&config);
            return true;
        });
        EXPECT_EQ(retryCall, c.retryCall);
    }
}

// Each value is stored with the time its group's read began: after the tick started, no later
// than the client's read.
TEST_F(PlcThreadTest, InsertsAreStampedWithTheReadStart) {
    Script script;
    quor_time_t before = 0;
    auto instance = runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        if (!prepare(config, "{" + registers({{"a", 200}, {"b", 200}}) + "}", component, status)) return false;
        {
            DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.cb_init();
            before = quor_timestamp();
            EXPECT_TRUE(thread.tick(component, 0, status));
            thread.cb_free();
        }
        cfg_term(&config);
        return true;
    });
    const auto a = stored(*instance, "a");
    const auto b = stored(*instance, "b");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(script.readTimes.size(), 2u);
    EXPECT_GE(a[0].first, before);
    EXPECT_LE(a[0].first, script.readTimes[0]);
    EXPECT_EQ(b[0].first, a[0].first);  // one group, one read start
    int32_t value;
    memcpy(&value, a[0].second.data(), sizeof value);
    EXPECT_EQ(value, 1);
    memcpy(&value, b[0].second.data(), sizeof value);
    EXPECT_EQ(value, 2);
}

// A 10-character string register: its value is inserted as the text, and with "log_value_print"
// of 1 every character is one value line ("?" for what is not printable).
TEST_F(PlcThreadTest, StringValuesAreInsertedAsTextAndPrintedPerCharacter) {
    Script script;
    script.onGet = [](_reg_t* reg) { memcpy(reg->data, "AB CDEFGH\x01", 10); };
    std::vector<std::string> lines;
    auto instance = runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        const std::string json =
            R"({"log_value_print":1,"registers":[{"name":"s","data_type":"string","count":10,"enable":true,"interval":100}]})";
        if (!prepare(config, json, component, status)) return false;
        {
            DrivenThread thread(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.cb_init();
            takeLogLines();
            EXPECT_TRUE(thread.tick(component, 0, status));
            lines = takeLogLines();
            thread.cb_free();
        }
        cfg_term(&config);
        return true;
    });
    const auto s = stored(*instance, "s");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(std::string(s[0].second.c_str()), "AB CDEFGH\x01");
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        if (line.find(" INS TM=") == std::string::npos) continue;
        EXPECT_EQ(line.rfind("2 # 1) INS TM=", 0), 0u) << line;
        values.push_back(line.substr(line.find(" name=")));
    }
    EXPECT_EQ(values, (std::vector<std::string>{" name=s Val[0]:A", " name=s Val[1]:B", " name=s Val[2]:?",
                                                " name=s Val[3]:C", " name=s Val[4]:D", " name=s Val[5]:E",
                                                " name=s Val[6]:F", " name=s Val[7]:G", " name=s Val[8]:H",
                                                " name=s Val[9]:?"}));
}

TEST(PlcThreadFormat, ValuesAndTimesAsText) {
    _reg_t reg{};
    struct Case {
        int8_t dtype;
        int size;
        std::vector<unsigned char> bytes;
        int index;
        std::string text;
    };
    auto bytesOf = [](auto value) {
        std::vector<unsigned char> b(sizeof value);
        memcpy(b.data(), &value, sizeof value);
        return b;
    };
    const std::vector<Case> cases = {
        {DT_BOOL, 1, {0, 2}, 0, "0"},
        {DT_BOOL, 1, {0, 2}, 1, "1"},
        {DT_I8, 1, {0xFF}, 0, "-1"},
        {DT_I16, 2, bytesOf(int16_t{-300}), 0, "-300"},
        {DT_I32, 4, bytesOf(int32_t{-70000}), 0, "-70000"},
        {DT_I64, 8, bytesOf(int64_t{-5000000000}), 0, "-5000000000"},
        {DT_BYTE, 1, {200}, 0, "200"},
        {DT_UI16, 2, bytesOf(uint16_t{65535}), 0, "65535"},
        {DT_UI32, 4, bytesOf(uint32_t{4000000000u}), 0, "4000000000"},
        {DT_UI64, 8, bytesOf(uint64_t{18000000000000000000ull}), 0, "18000000000000000000"},
        {DT_FLT, 4, bytesOf(1.5f), 0, "1.500000"},
        {DT_DBL, 8, bytesOf(0.25), 0, "0.250000000"},
        {DT_STR, 1, {'a'}, 0, ""},
        {0, 1, {1}, 0, ""},
    };
    for (const Case& c : cases) {
        reg.dtype = c.dtype;
        reg.dtype_size = c.size;
        char out[64] = "junk";
        PlcThread::dat2str(&reg, c.bytes.data(), c.index, out, sizeof out);
        EXPECT_EQ(std::string(out), c.text) << int(c.dtype);
    }
    // Rounded to the nearest tenth, halves up; 950 ms and more count up the second.
    const quor_time_t second = 1'700'000'000'000'000'000ULL;
    const std::vector<std::pair<quor_time_t, char>> tenths = {
        {second + 0, '0'}, {second + 49'000'000, '0'}, {second + 50'000'000, '1'}, {second + 949'000'000, '9'},
        {second + 950'000'000, '0'}};
    char text[32];
    PlcThread::ts_to_local(text, sizeof text, second);
    const std::string whole(text);
    for (const auto& [ts, tenth] : tenths) {
        PlcThread::ts_to_local(text, sizeof text, ts);
        EXPECT_EQ(std::string(text).size(), 10u);
        EXPECT_EQ(text[9], tenth) << ts;
    }
    PlcThread::ts_to_local(text, sizeof text, second + 950'000'000);
    const std::string counted(text);
    PlcThread::ts_to_local(text, sizeof text, second + 1'000'000'000);
    EXPECT_EQ(counted, std::string(text));  // 950 ms rounds to the next second's tenth 0
    EXPECT_NE(counted, whole);
}

// A whole run: start, ticks through the framework's interval call, stop. With "keep_connect" on
// a serial-line PLC the connection stays open across cycles and is still closed when the
// thread ends; every register and group is freed.
TEST_F(PlcThreadTest, WholeRunOpensOnceKeepsTheConnectionAndClosesItAtTheEnd) {
    Script script;
    script.groups = true;
    std::vector<std::string> lines;
    auto instance = createNative("whole");
    g_main = [&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        const std::string json = R"({"keep_connect":true,"serial_dev":"/dev/null","enable_group_read":true,)" +
                                 registers({{"a", 100}, {"b", 200}}) + "}";
        if (!prepare(config, json, component, status)) return false;
        {
            PlcThread thread;
            thread.start(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            thread.start(&config, std::make_unique<ScriptedClient>(&config.pctx, script));  // only a warning
            while (quor_component_runnable(component)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            thread.stop();
            thread.stop();  // only a warning
            EXPECT_EQ(config.pctx.stop_event, nullptr);
        }
        cfg_term(&config);
        return true;
    };
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return script.reads >= 6; }));
    ASSERT_TRUE(instance->stop(true, 20));
    lines = takeLogLines();
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.closes, 1);
    const std::vector<std::string> calls = script.taken();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              (std::vector<std::string>{"init a", "init b", "grp_init 200", "grp_init 100"}));
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"close", "grp_free 200", "grp_free 100", "free a", "free b"}));
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "grp_get 100") != calls.end());
    for (const char* line : {"2 [PlcThread][start]start", "1 PlcThread is already running", "2 [PlcThread][start]end",
                             "2 [PlcThread][thread_main]start", "2 [PlcThread]PLC opened.", "2 [PlcThread]PLC closed",
                             "2 [PlcThread][thread_main]end", "2 [PlcThread][stop]join thread",
                             "2 [PlcThread][stop]join thread complete", "2 [PlcThread][stop]end",
                             "1 PlcThread is not running"})
        EXPECT_TRUE(hasLine(lines, line)) << line;
    EXPECT_GE(stored(*instance, "a").size(), 2u);
}

// A register the protocol refuses fails the set-up, enabled or disabled: nothing is read, the
// status holds its error alone (no group is set up without its registers' requests, which
// would add an internal error), the requests made are freed and the thread ends by itself.
TEST_F(PlcThreadTest, RefusedRegisterStopsTheThreadBeforeAnyRead) {
  for (const auto& [groups, enabled] : {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(std::string(groups ? "with" : "without") + " group functions, refused register " +
                 (enabled ? "enabled" : "disabled"));
    Script script;
    script.groups = groups;
    script.refuseInit = {"off"};
    std::vector<std::pair<int, std::vector<std::string>>> errors;
    bool finished = false;
    auto instance = runOnce([&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        const std::string json = R"({"registers":[{"name":"on","address":"D1","data_type":"int16","enable":true,
            "interval":100},{"name":"off","address":"X9","data_type":"int16","interval":100,"enable":)" +
                                 std::string(enabled ? "true" : "false") + "}]}";
        if (!prepare(config, json, component, status)) return false;
        {
            PlcThread thread;
            thread.start(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            // The worker ends at once; the frees are its last calls.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(script.mutex);
                return std::count(script.calls.begin(), script.calls.end(), "free off") == 1;
            }));
            EXPECT_TRUE(eventually([&] { return thread.finished(); }));
            finished = thread.finished();
            thread.stop();
            EXPECT_FALSE(thread.finished());
            errors = errorsOf(status);
        }
        cfg_term(&config);
        return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(script.opens, 0);
    EXPECT_EQ(errors, (std::vector<std::pair<int, std::vector<std::string>>>{{8, {"off", "X9", "read"}}}));
  }
}

// A stop while a read waits: the cycle logs the interrupt, closes the connection and the thread
// ends with the instance.
TEST_F(PlcThreadTest, StopDuringAReadInterruptsItAndClosesTheConnection) {
    Script script;
    std::atomic<event_t*> stopEvent{nullptr};
    script.onGet = [&](_reg_t*) {
        // As a connection does: wait in slices until the stop event is set.
        for (;;) {
            event_t* event = stopEvent.load();
            if (event == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else if (quorcomp_sys_event_wait(event, 50) == 0) break;
        }
        throw PlcInterruptException();
    };
    auto instance = createNative("interrupted");
    g_main = [&](QUOR_COMPONENT component, QUOR_STATUS status) {
        _plc_t config{};
        if (!prepare(config, "{" + registers({{"a", 100}}) + "}", component, status)) return false;
        {
            PlcThread thread;
            thread.start(&config, std::make_unique<ScriptedClient>(&config.pctx, script));
            stopEvent = config.pctx.stop_event;
            while (quor_component_runnable(component)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            thread.stop();
        }
        cfg_term(&config);
        return true;
    };
    instance->ready().go();
    ASSERT_TRUE(eventually([&] { return script.reads >= 1; }));
    ASSERT_TRUE(instance->stop(true, 20));
    EXPECT_EQ(script.reads, 1);
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.closes, 1);
    EXPECT_TRUE(stored(*instance, "a").empty());
}

TEST(PlcClient, FailedGreetingClosesTheNewConnection) {
    _plc_t config{};
    Script script;
    script.onOpenAfter = [] { throw PlcException("greeting refused", PLC_ERROR_CAUSE_INTERNAL); };
    ScriptedClient client(&config.pctx, script);
    EXPECT_THROW(client.open(), PlcException);
    EXPECT_EQ(script.opens, 1);
    EXPECT_EQ(script.closes, 1);
    script.onOpenAfter = nullptr;
    EXPECT_TRUE(client.open());  // a new connection and a new greeting
    EXPECT_FALSE(client.open());  // open already: no greeting
    // A failed farewell still closes the socket.
    script.onCloseBefore = [] { throw PlcException("farewell refused", PLC_ERROR_CAUSE_INTERNAL); };
    EXPECT_THROW(client.close(), PlcException);
    EXPECT_EQ(script.closes, 2);
    script.onCloseBefore = nullptr;
    client.close();  // closed already: nothing
    EXPECT_EQ(script.closes, 2);
}

TEST(PlcClient, MachineIdsWithoutAClientAreInvalidPlcTypes) {
    for (int id : {0, 5, 12, 14, -1}) {
        _plc_t config{};
        config.machine_id = id;
        try {
            PlcClient::create_client(&config);
            ADD_FAILURE() << id;
        } catch (const PlcException&) {
            ADD_FAILURE() << "a PlcException for " << id;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid plc type") << id;
        }
    }
    // Modbus TCP has joined: its client is made without touching the network.
    _plc_t modbus{};
    modbus.machine_id = 13;
    auto client = PlcClient::create_client(&modbus);
    EXPECT_NE(dynamic_cast<modbus::ModbusTcpClient*>(client.get()), nullptr);
    // So has the computer link, with its model.
    _plc_t jtekt{};
    jtekt.machine_id = 3;
    jtekt.machine_sub_id = 4;
    auto link = PlcClient::create_client(&jtekt);
    auto* cl = dynamic_cast<jtekt::ComputerLinkClient*>(link.get());
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->get_sub_id(), 4u);
}

}  // namespace
}  // namespace corvantaquor::component::standard::commons::plc
