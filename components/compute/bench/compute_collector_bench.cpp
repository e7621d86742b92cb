// Values per second through the compute collector's evaluation: the same read block (records of
// two variables x and y) is walked by the collector, which runs three expressions per value of y
// and inserts each result into its out-column, and by compiled C++, which computes the same
// three results and inserts them through the same framework call into columns of its own. The
// framework's reader is the same for both and is left out; the collector's side is main's own
// per-entry step (process_entry). Target: ratio (collector time /
// compiled time) at most 3. The two sides alternate over many short rounds; the machine is
// shared, so both the ratio of the best rounds and the median of the per-round ratios are shown.
//
//   compute_collector_bench [--tiny]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../core/foundation/tests/test_dir.h"
#include "block_builder.h"
#include "collector_compute.h"
#include "collector_compute_walk.h"
#include "component_framework.h"
#include "component_instance_c.h"
#include "database.h"
#include "database_corvanta.h"

namespace {

using namespace quor::core;
using namespace corvantaquor::component::standard::compute;
using Clock = std::chrono::steady_clock;

const fw::BaseId FEEDER_BASE(std::string("5e0c1a2b-3d4e-4f50-8a61-0000000000e7"));

const char* PARAMETER = R"({"variables":{"x":{"source_name":"press01","data_name":"x"},
    "y":{"source_name":"press01","data_name":"y"}},
    "expressions":[{"output_name":"sum","expression":"x + y","data_type":"double","triggers":["y"]},
                   {"output_name":"product","expression":"x * y - 1","data_type":"double","triggers":["y"]},
                   {"output_name":"half","expression":"(x - y) / 2","data_type":"double","triggers":["y"]}]})";

void describe(fw::ComponentFramework& framework, const fw::BaseId& base, const char* path) {
    auto info = std::make_unique<fw::ComponentInfo>();
    info->id = base;
    info->type = fw::CompType::Native;
    info->target = path;
    framework.addComponentInfo(std::move(info));
}

// count records from first on, 1 us apart: x at position 0, y at position 1.
std::string block(int count, uint64_t first) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        std::string one = compute_testing::record(first + static_cast<uint64_t>(k) * 1000, 2,
                                       {{0, compute_testing::bytes(static_cast<double>(k & 255))},
                                        {1, compute_testing::bytes(1.5 + (k & 7))}});
        if (k == 0) out.reserve(one.size() * static_cast<size_t>(count));
        out += one;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int count = tiny ? 2'000 : 20'000;
    const int rounds = tiny ? 1 : 41;
    quor::core::testing::TempDir tmp;
    db::Database engine = db::init("");
    auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
    database->setKeepTimes(3600, 100000, 100000, 100000);
    auto framework = fw::ComponentFramework::getFramework();
    framework->setDatabase(database);
    describe(*framework, FEEDER_BASE, EVENT_TEST_FEEDER);
    // The feeder only lends its out-port: both sides insert through its handle.
    auto feeder = std::dynamic_pointer_cast<fw::ComponentInstanceC>(
        framework->createComponentInstance(FEEDER_BASE, fw::FrameworkId("feeder")));
    feeder->setName("press01");
    feeder->setParameter("unused:double", false);
    feeder->ready().go();
    QUOR_COMPONENT handle = feeder->getHandle();
    // The collector's log lines are then tagged and dropped as on the instance thread main runs on.
    quor_set_current_thread_context(handle);

    _Context context;
    ConfigFailure failure;
    const ColumnCreator create = [&](const std::string& name, QUOR_DATA_TYPE type) {
        return quor_outport_create_column(handle, 1, ("cc-" + name).c_str(), type, QUOR_COLUMN_OPTIONS{});
    };
    if (!read_configuration(PARAMETER, context, create, failure)) {
        std::printf("the parameter was refused (error %d)\n", failure.index);
        return 1;
    }
    QUOR_OUTCOLUMN plain[3];
    for (int i = 0; i < 3; ++i)
        plain[i] = quor_outport_create_column(handle, 1, ("cpp-" + std::to_string(i)).c_str(),
                                              QUOR_DATA_TYPE{QUOR_TYPE_DOUBLE, 0}, QUOR_COLUMN_OPTIONS{});

    QUOR_INCOLUMN columns[2] = {};
    columns[0].source_component = "press01";
    columns[0].data_name = "x";
    columns[0].data_type = QUOR_DATA_TYPE{QUOR_TYPE_DOUBLE, 0};
    columns[1] = columns[0];
    columns[1].data_name = "y";
    const QUOR_INCOLUMN_LIST list{1, 2, columns};

    // Every round's blocks are laid out before any timing: each side inserts later times than
    // the round before, as a running collector would.
    uint64_t next = static_cast<uint64_t>(time::QuorTime::now().nanoseconds()) - 3'000'000'000'000ULL;
    std::vector<std::string> collectorBlocks, compiledBlocks;
    for (int r = 0; r < rounds; ++r) {
        for (auto* blocks : {&collectorBlocks, &compiledBlocks}) {
            blocks->push_back(block(count, next));
            next += static_cast<uint64_t>(count) * 1000;
        }
    }
    bool failed = false;
    // The walk and the per-entry step of main, with its status.
    QUOR_STATUS status = quor_status_alloc();
    auto collector = [&](const std::string& buffer) {
        QUOR_COLUMN_READ_RESULT result{};
        result.incolumn_list = &list;
        result.buffer = buffer.data();
        result.buffer_size = buffer.size();
        auto begin = Clock::now();
        bool stopped = false;
        begin_block(&context, result);
        walk_block(
            result, [&] { context.executed_trigger_set.clear(); },
            [&](const EntryView& e) { return process_entry(&context, handle, status, e); }, stopped);
        failed = failed || stopped;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    auto compiled = [&](const std::string& buffer) {
        auto begin = Clock::now();
        for (size_t at = 0; at < buffer.size();) {
            const auto* r = reinterpret_cast<const QUOR_RECORD*>(buffer.data() + at);
            double x, y;
            std::memcpy(&x, buffer.data() + at + r->offset[0] + sizeof(QUOR_RECORD_DATA), 8);
            std::memcpy(&y, buffer.data() + at + r->offset[1] + sizeof(QUOR_RECORD_DATA), 8);
            const double results[3] = {x + y, x * y - 1, (x - y) / 2};
            for (int i = 0; i < 3; ++i) failed = !quor_outcolumn_insert_ts(plain[i], &results[i], r->timestamp) || failed;
            at += r->data_size;
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    double bestCollector = 1e30, bestCompiled = 1e30;
    std::vector<double> ratios;
    for (int r = 0; r < rounds && !failed; ++r) {
        const double one = collector(collectorBlocks[static_cast<size_t>(r)]);
        const double other = compiled(compiledBlocks[static_cast<size_t>(r)]);
        bestCollector = std::min(bestCollector, one);
        bestCompiled = std::min(bestCompiled, other);
        ratios.push_back(one / other);
    }
    quor_status_free(status);
    feeder->stop(true, 20);
    if (failed) {
        std::printf("an evaluation or insert failed\n");
        return 1;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d records of x and y, three expressions per y, %d alternating rounds\n", count, rounds);
    std::printf("  compute collector   %12.0f values/s (best round)\n", count / bestCollector);
    std::printf("  compiled C++        %12.0f values/s (best round)\n", count / bestCompiled);
    std::printf("  ratio (collector time / compiled time) %.2f of the best rounds, %.2f median of the rounds "
                "(target: at most 3)\n",
                bestCollector / bestCompiled, ratios[ratios.size() / 2]);
    return 0;
}
