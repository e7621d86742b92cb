// The native interface's hot paths beside the layer under them, in one run on one database:
//
//   fillseq_insert_ts      quor_outcolumn_insert_ts into an int64 low column of a native
//                          instance, beside Column::insertSingleValue into a column of the same
//                          kind on the same port (target: at least 0.9 of its rate). The
//                          allocations of operator new per insert are counted on both sides: the
//                          interface must add none of its own.
//   readseq_continuous     quor_continuous_reader_read over three columns behind a flowlink,
//                          beside the bare column window reader over the same columns, window
//                          and block limit (target: at least 0.9).
//
// Figures are the best of several alternating rounds, in operations (samples) per second.
//
//   quorframework_native_api_bench [--tiny]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "component_base_c.h"
#include "component_framework.h"
#include "component_in_port.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"
#include "quorframework.h"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// Every ordinary form is replaced, so that whatever allocates through one frees through its
// pair (the library's temporary buffers use the nothrow form).
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace quor::core;
using time::QuorTime;
using Clock = std::chrono::steady_clock;

const fw::BaseId PLUGIN_BASE(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));
constexpr int64_t STEP = 1'000;        // ns between a column's samples
constexpr int64_t WINDOW = 1'000'000;  // 1 ms windows
constexpr uint64_t READ_BLOCK_LIMIT = 4096;  // the in-port readers' block limit

double secondsSince(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

struct InsertRound {
    double apiSeconds, bareSeconds;
    uint64_t apiAllocations, bareAllocations;
};

InsertRound insertRound(fw::ComponentInstanceC& instance, int round, int64_t count) {
    QUOR_COMPONENT comp = instance.getHandle();
    QUOR_DATA_TYPE type{QUOR_TYPE_INT64, 0};
    QUOR_COLUMN_OPTIONS options{column_type_low, 0, 0, 0, 0};
    std::string tag = std::to_string(round);
    QUOR_OUTCOLUMN api = quor_outport_create_column(comp, 1, ("api" + tag).c_str(), type, options);
    QUOR_OUTCOLUMN bareHandle = quor_outport_create_column(comp, 1, ("bare" + tag).c_str(), type, options);
    if (api == nullptr || bareHandle == nullptr) {
        std::fprintf(stderr, "column creation failed: %08x\n", quor_get_api_error().code);
        std::exit(1);
    }
    db::Column bare = fw::ComponentInstanceC::fromOutColumn(bareHandle)->column;
    const int64_t t0 = QuorTime::now().nanoseconds();
    InsertRound r{};

    uint64_t before = allocations.load();
    auto begin = Clock::now();
    for (int64_t i = 0; i < count; ++i) bare.insertSingleValue(&i, QuorTime(t0 + i * STEP));
    r.bareSeconds = secondsSince(begin);
    r.bareAllocations = allocations.load() - before;

    before = allocations.load();
    begin = Clock::now();
    for (int64_t i = 0; i < count; ++i)
        if (!quor_outcolumn_insert_ts(api, &i, static_cast<quor_time_t>(t0 + i * STEP))) std::exit(1);
    r.apiSeconds = secondsSince(begin);
    r.apiAllocations = allocations.load() - before;
    // Both columns hold every sample: the newest is the last one written.
    for (const db::Column& column : {bare, fw::ComponentInstanceC::fromOutColumn(api)->column}) {
        db::ColumnValueList last = column.getLastValue();
        if (last.values.size() != 1 || *static_cast<const int64_t*>(last.values[0].data) != count - 1) {
            std::fprintf(stderr, "%s lost samples\n", column.name().c_str());
            std::exit(1);
        }
    }
    return r;
}

// Writes the same samples into three columns of a fresh source, confirmed past the end, then
// reads them all either through the destination's continuous reader or the bare window reader.
double readRound(const std::shared_ptr<db::Corvanta>& database, fw::ComponentFramework& framework, int round,
                 int64_t perColumn, bool throughInterface) {
    std::string tag = std::to_string(round);
    auto source = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework.createComponentInstance(PLUGIN_BASE, fw::FrameworkId("src" + tag)));
    auto dest = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework.createComponentInstance(PLUGIN_BASE, fw::FrameworkId("dst" + tag)));
    source->setName("s" + tag);
    fw::ComponentOutPort& out = source->getOutPort(1);
    std::vector<db::Column> columns = {out.createColumn("i", static_cast<uint8_t>(db::DataType::Int32), 0, {}),
                                       out.createColumn("d", static_cast<uint8_t>(db::DataType::Double), 0, {}),
                                       out.createColumn("l", static_cast<uint8_t>(db::DataType::Int64), 0, {})};
    auto flowlink = framework.createFlowlink();
    framework.linkFlowlinkSource(flowlink, source, 1);
    framework.linkFlowlinkDestination(flowlink, dest, 1);
    fw::InPortSetting setting;
    setting.window = db::TumblingWindow{std::chrono::nanoseconds(WINDOW)};
    dest->getInPort(1).setInPortSetting(setting);

    const int64_t t0 = (QuorTime::now().nanoseconds() / WINDOW - 1000) * WINDOW;
    for (int64_t i = 0; i < perColumn; ++i) {
        QuorTime t(t0 + i * STEP);
        int32_t a = static_cast<int32_t>(i);
        double b = static_cast<double>(i) * 0.5;
        int64_t c = -i;
        columns[0].insertSingleValue(&a, t);
        columns[1].insertSingleValue(&b, t);
        columns[2].insertSingleValue(&c, t);
    }
    QuorTime end(t0 + perColumn * STEP + 2 * WINDOW);
    out.registerConfirmedTime(end);

    const uint64_t total = 3 * static_cast<uint64_t>(perColumn);
    uint64_t seen = 0;
    auto begin = Clock::now();
    if (throughInterface) {
        QUOR_CONTINUOUS_READER* reader =
            quor_inport_continuous_reader(dest->getHandle(), 1, static_cast<quor_time_t>(t0));
        while (seen < total) {
            const QUOR_COLUMN_READ_RESULT* result = quor_continuous_reader_read(reader);
            if (result == nullptr) break;
            // What a component does with a result: walk its records and entries.
            QUOR_RECORD_ITERATOR it = QUOR_GET_RECORD_ITERATOR(result);
            while (const QUOR_RECORD* record = QUOR_RECORD_ITERATOR_GET_NEXT(&it))
                for (size_t k = 0; k < record->data_count; ++k)
                    if (const QUOR_RECORD_DATA* e = QUOR_RECORD_GET_DATA(record, k); e && e->data_size) ++seen;
        }
        quor_continuous_reader_release(reader);
    } else {
        auto bare = database->getColumnWindowReader(
            columns, QuorTime(t0), db::ColumnWindowOptions{db::TumblingWindow{std::chrono::nanoseconds(WINDOW)}, {}},
            READ_BLOCK_LIMIT);
        db::MultiColumnData data;
        while (seen < total) {
            if (!bare->read(data, end)) break;
            db::RecordWalker walker(data);
            db::RecordView record;
            while (walker.next(record) == db::RecordWalkStatus::Ok)
                for (uint32_t k = 0; k < record.dataCount; ++k) {
                    db::RecordEntryView e{};
                    if (record.entry(k, e) == db::RecordWalkStatus::Ok && e.data && e.header.dataSize) ++seen;
                }
        }
    }
    double seconds = secondsSince(begin);
    if (seen != total) {
        std::fprintf(stderr, "%s read %llu of %llu samples\n", throughInterface ? "interface" : "bare",
                     static_cast<unsigned long long>(seen), static_cast<unsigned long long>(total));
        std::exit(1);
    }
    framework.deleteComponentInstance(source->getId());
    framework.deleteComponentInstance(dest->getId());
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int64_t inserts = tiny ? 2'000 : 300'000;
    const int64_t perColumn = tiny ? 2'000 : 100'000;
    const int rounds = tiny ? 1 : 7;
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    // A low column keeps memory keep time x 10 samples in memory: room for every sample.
    database->setKeepTimes(std::max(inserts, perColumn) / 10 + 100, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = PLUGIN_BASE;
    info->type = fw::CompType::Native;
    info->target = QUOR_BENCH_PLUGIN;
    framework->addComponentInfo(std::move(info));
    auto writer = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(PLUGIN_BASE, fw::FrameworkId("writer")));

    InsertRound best{1e30, 1e30, 0, 0};
    // Rounds of inserts are short: more of them steady the best figure on a busy machine.
    for (int r = 0; r < 3 * rounds; ++r) {
        InsertRound round = insertRound(*writer, r, inserts);
        best.apiSeconds = std::min(best.apiSeconds, round.apiSeconds);
        best.bareSeconds = std::min(best.bareSeconds, round.bareSeconds);
        best.apiAllocations = std::max(best.apiAllocations, round.apiAllocations);
        best.bareAllocations = std::max(best.bareAllocations, round.bareAllocations);
    }
    double n = static_cast<double>(inserts);
    std::printf("fillseq_insert_single_value  %10.0f ops/s  %8.3f us/op  %.3f allocations/op\n", n / best.bareSeconds,
                1e6 * best.bareSeconds / n, static_cast<double>(best.bareAllocations) / n);
    std::printf("fillseq_quor_insert_ts       %10.0f ops/s  %8.3f us/op  %.3f allocations/op\n", n / best.apiSeconds,
                1e6 * best.apiSeconds / n, static_cast<double>(best.apiAllocations) / n);
    std::printf("ratio interface / column     %10.3f\n", best.bareSeconds / best.apiSeconds);

    double bestBare = 1e30, bestInterface = 1e30;
    for (int r = 0; r < rounds; ++r) {
        bestBare = std::min(bestBare, readRound(database, *framework, 2 * r, perColumn, false));
        bestInterface = std::min(bestInterface, readRound(database, *framework, 2 * r + 1, perColumn, true));
    }
    double samples = 3.0 * static_cast<double>(perColumn);
    std::printf("readseq_window_reader        %10.0f samples/s  %8.3f us/sample\n", samples / bestBare,
                1e6 * bestBare / samples);
    std::printf("readseq_continuous_reader    %10.0f samples/s  %8.3f us/sample\n", samples / bestInterface,
                1e6 * bestInterface / samples);
    std::printf("ratio interface / bare       %10.3f\n", bestBare / bestInterface);
    if (best.apiAllocations > best.bareAllocations) {
        std::printf("the interface allocated on its own while inserting\n");
        return 1;
    }
    return 0;
}
