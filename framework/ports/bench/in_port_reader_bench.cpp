// The road of a sample between two components, read two ways over the same columns and the
// same writes: through a destination in-port's normal reader behind a flowlink (column list,
// data specs and confirmed time taken from the port at every read), and through a bare column
// window reader up to the flowlink's confirmed time, the floor the in-port cannot beat. One
// writer thread inserts into three columns of the source's out-port and registers a confirmed
// time every 256 samples; the figure is samples per second from the first insert until the
// reader has seen the last, and the ratio in-port / bare (target: at least 0.9).
//
// A third side takes the framework out of the road altogether: the same samples inserted with
// sdts_insert into three engine columns made the same way, read by an extendable table cursor
// that follows a confirmed time kept in an atomic (the floor of any out-port to in-port road);
// printed as the ratio in-port / bare engine (target: at least 0.8).
//
// A last case reads with nothing new: a source of 1,000 and one of 10,000 columns confirming no
// time (read up to now minus the delay, where values stored late are looked for), each column
// holding values the reader has read; microseconds a read that finds nothing, and the ratio
// 10,000 / 1,000 (target: at most 2, a read costing what changed, not its port's size).
//
//   quorframework_in_port_reader_bench [--tiny] [--only=bare|in_port|engine|idle] [--samples=N] [--reader-ahead]
//
// --reader-ahead keeps one more in-port reader open through the rounds, over a source of its own
// stamping the host's clock (years ahead of the rounds' stamps): a reader the rounds' columns
// have nothing to do with, whose limit lies ahead of every value the rounds store.
// --only runs one side alone (no ratios), for profiling that side by itself. --samples sets the
// samples a column per round (default 500,000): rounds of 100,000 take a few milliseconds, in
// which each side's first use (opening its cursor, first touches of its buffers and of the
// columns' memory) weighs more than the flow a running core sees.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_base.h"
#include "component_framework.h"
#include "component_in_port.h"
#include "database.h"
#include "database_corvanta.h"
#include "in_port_reader.h"
#include "sdts_cur.h"
#include "sdts_ins.h"

namespace {

using namespace quor::core;
using time::QuorTime;

constexpr int64_t T0 = 1'700'000'000'000'000'000;
constexpr int64_t STEP = 1'000;        // ns between a column's samples
constexpr int64_t WINDOW = 1'000'000;  // 1 ms windows: 1000 samples per column each
constexpr int64_t CONFIRM_EVERY = 256;

class Idle : public fw::ComponentInstance {
public:
    Idle(fw::ComponentBase& type, const std::shared_ptr<db::Corvanta>& database, const fw::FrameworkId& id)
        : ComponentInstance(type, database, id, 1, 1) {}
    int componentMethod(const std::string&, const std::string&, bool, std::string*) override { return 0; }
    bool premain(const std::string&, bool, fw::QuorError&) override { return true; }
    bool main(const std::string&, bool, fw::QuorError&) override { return true; }
    void postmain(const std::string&, bool) override {}
};

class IdleType : public fw::ComponentBase {
public:
    std::unique_ptr<fw::ComponentInstance> createInstance(const std::shared_ptr<db::Corvanta>& database,
                                                          const fw::FrameworkId& id) override {
        return std::make_unique<Idle>(*this, database, id);
    }
};

const fw::BaseId BENCH_BASE(std::string("5b1e2c3d-4f50-4a61-8b72-93a4b5c6d7e8"));

// One run: a fresh source, destination and flowlink; the seconds from the first insert until
// the reader saw every sample.
double run(const std::shared_ptr<db::Corvanta>& database, fw::ComponentFramework& framework, int number,
           int64_t perColumn, bool throughInPort) {
    std::string tag = std::to_string(number);
    auto source = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("src" + tag));
    auto dest = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("dst" + tag));
    source->setName("s" + tag);
    fw::ComponentOutPort& out = source->getOutPort(1);
    std::vector<db::Column> columns = {out.createColumn("i", static_cast<uint8_t>(db::DataType::Int32), 0, {}),
                                       out.createColumn("d", static_cast<uint8_t>(db::DataType::Double), 0, {}),
                                       out.createColumn("l", static_cast<uint8_t>(db::DataType::Int64), 0, {})};
    auto flowlink = framework.createFlowlink();
    framework.linkFlowlinkSource(flowlink, source, 1);
    framework.linkFlowlinkDestination(flowlink, dest, 1);
    out.registerConfirmedTime(QuorTime(T0));
    fw::ComponentInPort& in = dest->getInPort(1);
    fw::InPortSetting setting;
    setting.window = db::TumblingWindow{std::chrono::nanoseconds(WINDOW)};
    in.setInPortSetting(setting);

    std::unique_ptr<fw::InPortReader> inPortReader;
    std::unique_ptr<db::MultiColumnReader> bare;
    if (throughInPort)
        inPortReader = in.getInPortReader(QuorTime(T0), 1 << 20);
    else
        bare = database->getColumnWindowReader(
            columns, QuorTime(T0), db::ColumnWindowOptions{db::TumblingWindow{std::chrono::nanoseconds(WINDOW)}, {}},
            1 << 20);

    const uint64_t total = 3 * static_cast<uint64_t>(perColumn);
    auto begin = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int64_t i = 0; i < perColumn; i++) {
            QuorTime t(T0 + i * STEP);
            int32_t a = static_cast<int32_t>(i);
            double b = static_cast<double>(i) * 0.5;
            int64_t c = -i;
            columns[0].insertSingleValue(&a, t);
            columns[1].insertSingleValue(&b, t);
            columns[2].insertSingleValue(&c, t);
            if (i % CONFIRM_EVERY == 0) out.registerConfirmedTime(t);
        }
        // Past the last window's end, so that it is complete.
        out.registerConfirmedTime(QuorTime(T0 + perColumn * STEP + 2 * WINDOW));
    });
    uint64_t seen = 0;
    fw::InPortReaderData data;
    while (seen < total) {
        bool got = throughInPort ? inPortReader->read(data, QuorTime(0))
                                 : bare->read(data, flowlink->getConfirmedTime());
        if (got)
            seen += data.valueCount;
        else
            std::this_thread::yield();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    writer.join();
    return seconds;
}

// The bare engine side: sdts_insert and an extendable table cursor over columns made the same
// way, the reader extending its cursor to each newly confirmed time.
double runBareEngine(const std::shared_ptr<db::Corvanta>& database, int number, int64_t perColumn) {
    std::string tag = "bare/" + std::to_string(number) + "/";
    std::vector<db::Column> columns = {database->createColumn(tag + "i", db::DataType::Int32, 0, {}),
                                       database->createColumn(tag + "d", db::DataType::Double, 0, {}),
                                       database->createColumn(tag + "l", db::DataType::Int64, 0, {})};
    sdtsdb_t* db = database->engineHandle();
    const int32_t ids[3] = {columns[0].columnId(), columns[1].columnId(), columns[2].columnId()};
    std::atomic<int64_t> confirmed{T0 - 1};  // nothing yet
    const uint64_t total = 3 * static_cast<uint64_t>(perColumn);
    auto begin = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int64_t i = 0; i < perColumn; i++) {
            const uint64_t t = static_cast<uint64_t>(T0 + i * STEP);
            int32_t a = static_cast<int32_t>(i);
            double b = static_cast<double>(i) * 0.5;
            int64_t c = -i;
            if (sdts_insert(db, ids[0], t, &a, 4) != 1 || sdts_insert(db, ids[1], t, &b, 8) != 1 ||
                sdts_insert(db, ids[2], t, &c, 8) != 1)
                std::abort();
            if (i % CONFIRM_EVERY == 0) confirmed.store(static_cast<int64_t>(t), std::memory_order_release);
        }
        confirmed.store(T0 + perColumn * STEP + 2 * WINDOW, std::memory_order_release);
    });
    uint64_t seen = 0;
    int64_t upTo = T0;
    // Opened over nothing yet (the end is exclusive): a range a cursor has covered is not read
    // again, so it must not cover T0 before the first sample is there.
    sdtscur_t* cur = sdts_open_cur(db, ids, 3, T0, T0, 0, SDTS_CUR_VTBL | SDTS_CUR_EXTEND);
    upTo = T0 - 1;
    if (cur == nullptr) std::abort();
    sdtscurval_t v[3];
    int64_t sum = 0;
    while (seen < total) {
        int r = sdts_fetch_cur(cur);
        if (r < 0) std::abort();
        if (r == 1) {
            if (sdts_get_cur_val(cur, v, 3) != 0) std::abort();
            for (const sdtscurval_t& x : v) {
                if (x.value == nullptr) continue;
                int32_t k;
                std::memcpy(&k, x.value, 4);
                sum += k;
                seen++;
            }
            continue;
        }
        int64_t now = confirmed.load(std::memory_order_acquire);
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(60)) {
            std::fprintf(stderr, "bare engine side stuck: %llu of %llu samples, confirmed %lld\n",
                         (unsigned long long)seen, (unsigned long long)total, (long long)(now - T0));
            std::abort();
        }
        if (now == upTo) {
            std::this_thread::yield();
            continue;
        }
        upTo = now;
        if (sdts_extend_cur(cur, static_cast<uint64_t>(upTo) + 1) != 0) std::abort();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    writer.join();
    sdts_close_cur(cur);
    if (sum == 42) std::printf(" ");
    return seconds;
}

// The idle read: a fresh source of the given columns, each with values a second apart over the
// last 20 s, read to the end once; then the median microseconds of a read that finds nothing.
double idleRead(db::Corvanta& database, fw::ComponentFramework& framework, int number, int columnCount, int reads) {
    std::string tag = "idle" + std::to_string(number);
    auto source = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("src" + tag));
    auto dest = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("dst" + tag));
    source->setName("s" + tag);
    fw::ComponentOutPort& out = source->getOutPort(1);
    const QuorTime now = QuorTime::now();
    constexpr int64_t SECOND = 1'000'000'000;
    std::vector<db::Column> columns;
    // One catalogue transaction, as a PLC reader's start makes its port.
    db::SysdicTransaction transaction = database.openSysdicTransaction();
    for (int i = 0; i < columnCount; i++) {
        columns.push_back(out.createColumn("c" + std::to_string(i), static_cast<uint8_t>(db::DataType::Double), 0, {}));
        for (int64_t k = 20; k > 0; k--) {
            double v = static_cast<double>(k);
            columns.back().insertSingleValue(&v, now - k * SECOND);
        }
    }
    transaction.commit();
    auto flowlink = framework.createFlowlink();
    framework.linkFlowlinkSource(flowlink, source, 1);
    framework.linkFlowlinkDestination(flowlink, dest, 1);
    fw::ComponentInPort& in = dest->getInPort(1);
    auto reader = in.getInPortReader(now - 30 * SECOND, 1 << 24);
    fw::InPortReaderData data;
    while (reader->read(data, QuorTime(0))) {
    }
    std::vector<double> times;
    for (int r = 0; r < reads; r++) {
        auto begin = std::chrono::steady_clock::now();
        bool got = reader->read(data, QuorTime(0));
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        if (got) r--;  // a window completed meanwhile: not a read with nothing new
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A reader of a source of one column stamped now, read to its end; it reads nothing more while
// it lives and its limit stays where that read left it, now minus the in-port's delay.
std::unique_ptr<fw::InPortReader> readerAhead(fw::ComponentFramework& framework) {
    auto source = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("srcAhead"));
    auto dest = framework.createComponentInstance(BENCH_BASE, fw::FrameworkId("dstAhead"));
    source->setName("sAhead");
    fw::ComponentOutPort& out = source->getOutPort(1);
    db::Column column = out.createColumn("c", static_cast<uint8_t>(db::DataType::Double), 0, {});
    const QuorTime now = QuorTime::now();
    constexpr int64_t SECOND = 1'000'000'000;
    const double v = 1;
    column.insertSingleValue(&v, now - 10 * SECOND);
    auto flowlink = framework.createFlowlink();
    framework.linkFlowlinkSource(flowlink, source, 1);
    framework.linkFlowlinkDestination(flowlink, dest, 1);
    auto reader = dest->getInPort(1).getInPortReader(now - 30 * SECOND, 1 << 20);
    fw::InPortReaderData data;
    while (reader->read(data, QuorTime(0))) {
    }
    return reader;
}

void idleReads(db::Corvanta& database, fw::ComponentFramework& framework, bool tiny) {
    // Rings of a minute at the default rate: the rounds' keep time would give each column
    // hundreds of thousands of slots.
    database.setKeepTimes(60, 100000, 100000, 100000);
    const int small = tiny ? 100 : 1'000, large = tiny ? 1'000 : 10'000;
    const double a = idleRead(database, framework, 0, small, 200);
    const double b = idleRead(database, framework, 1, large, 200);
    std::printf("read_nothing_new %6d columns  %8.2f us/read\n", small, a);
    std::printf("read_nothing_new %6d columns  %8.2f us/read\n", large, b);
    std::printf("ratio %d / %d columns  %10.3f  (target at most 2)\n", large, small, b / a);
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = false;
    bool ahead = false;
    std::string only;
    int64_t perRound = 500'000;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--tiny") == 0)
            tiny = true;
        else if (std::strncmp(argv[i], "--only=", 7) == 0 &&
                 (std::strcmp(argv[i] + 7, "bare") == 0 || std::strcmp(argv[i] + 7, "in_port") == 0 ||
                  std::strcmp(argv[i] + 7, "engine") == 0 || std::strcmp(argv[i] + 7, "idle") == 0))
            only = argv[i] + 7;
        else if (std::strncmp(argv[i], "--samples=", 10) == 0 && std::atoll(argv[i] + 10) > 0)
            perRound = std::atoll(argv[i] + 10);
        else if (std::strcmp(argv[i], "--reader-ahead") == 0)
            ahead = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--tiny] [--only=bare|in_port|engine|idle] [--samples=N] [--reader-ahead]\n",
                         argv[0]);
            return 2;
        }
    }
    const int64_t perColumn = tiny ? 2'000 : perRound;
    const int rounds = tiny ? 1 : 15;
    // Cursor blocks of megabytes come from malloc. With glibc's sliding mmap threshold, whether
    // a side gets fresh pages from mmap (a page fault per 4 KiB touched) or warm heap memory
    // depends on what the sides before it freed; fixed thresholds give every side and every
    // round the same allocator.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(perColumn / 10 + 100, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    framework->registerComponentBaseForTesting(BENCH_BASE, std::make_unique<IdleType>());
    std::unique_ptr<fw::InPortReader> besideAhead = ahead ? readerAhead(*framework) : nullptr;

    // Alternating, so that every side sees the same state of the machine, and the side that runs
    // first changes from round to round: a side finds the memory the side before it freed (warm
    // pages, or fresh ones that fault), and with one fixed order the same side always came after
    // the same other. A round's time swings by a third either way on a shared machine (a reader
    // that falls far behind its writer reads columns no longer in the caches): the ratio that
    // counts is of the medians, the one of the best rounds is printed beside it.
    if (only == "idle") {
        idleReads(*database, *framework, tiny);
        return 0;
    }
    std::vector<double> bare, inPort, engineSide;
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 3; k++) {
            switch ((r + k) % 3) {
                case 0:
                    if (only.empty() || only == "bare") bare.push_back(run(database, *framework, 2 * r, perColumn, false));
                    break;
                case 1:
                    if (only.empty() || only == "in_port")
                        inPort.push_back(run(database, *framework, 2 * r + 1, perColumn, true));
                    break;
                default:
                    if (only.empty() || only == "engine") engineSide.push_back(runBareEngine(database, r, perColumn));
                    break;
            }
        }
    }
    const double samples = 3.0 * static_cast<double>(perColumn);
    auto line = [&](const char* name, std::vector<double>& times) {
        std::sort(times.begin(), times.end());
        double median = times[times.size() / 2];
        std::printf("%-22s %10.0f samples/s  %8.3f us/sample  (best %.3f)\n", name, samples / median,
                    1e6 * median / samples, 1e6 * times.front() / samples);
        return std::pair<double, double>{median, times.front()};
    };
    if (!only.empty()) {
        line(only.c_str(), only == "bare" ? bare : only == "in_port" ? inPort : engineSide);
        return 0;
    }
    auto [bareMedian, bareBest] = line("readseq_window_reader", bare);
    auto [inPortMedian, inPortBest] = line("readseq_in_port", inPort);
    auto [engineMedian, engineBest] = line("insert_cursor_engine", engineSide);
    std::printf("ratio in-port / bare   %10.3f  (best rounds %.3f)\n", bareMedian / inPortMedian, bareBest / inPortBest);
    std::printf("ratio in-port / engine %10.3f  (best rounds %.3f; target at least 0.8)\n", engineMedian / inPortMedian,
                engineBest / inPortBest);
    idleReads(*database, *framework, tiny);
    return 0;
}
