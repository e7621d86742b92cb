// A port made column by column, a reader taking the in-port's list after each column (a reader
// polling while its source starts): the time a pickup takes beside the flowlink's own update of
// its source columns at the same column, per band of the port's size. Both should grow with the
// list's length alone (microseconds per column flat from band to band); a search per column
// grows the pickup with its square. Each new column's name sorts before the others' (every
// column out of its place in the in-port's list), the harder case. Catalogue entries of no
// database: nothing is read, what is timed is the column list's road.
//
//   quorframework_column_list_bench [--columns=N]     # default 10,000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "component_in_port.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "in_port_reader.h"

namespace {

using namespace quor::core;

struct Band {
    std::size_t from, to;
    double flowlinkUs = 0, pickupUs = 0;
    std::size_t count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = 10'000;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--columns=", 10) == 0) total = std::strtoul(argv[i] + 10, nullptr, 10);

    std::vector<std::unique_ptr<db::ColumnInfo>> entries;
    std::vector<db::Column> columns;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string name = "c" + std::to_string(10'000'000 - i);
        entries.push_back(std::make_unique<db::ColumnInfo>(nullptr, name, db::DataType::Double, 0, db::ColumnOptions{}, -1));
        entries.back()->additionalInfo = std::make_unique<fw::ColumnInfo>("src", name);
        columns.emplace_back(entries.back().get());
    }
    auto flowlink = std::make_shared<fw::Flowlink>(fw::FrameworkId("f"));
    fw::ComponentInPort port;
    port.addFlowlink(flowlink);
    fw::InPortNormalReader reader(port, nullptr, time::QuorTime(0), true, 0);

    std::vector<Band> bands = {{0, 1'000}, {1'000, 2'500}, {2'500, 5'000}, {5'000, 10'000}, {10'000, SIZE_MAX}};
    std::vector<db::Column> made;
    using Clock = std::chrono::steady_clock;
    for (std::size_t n = 0; n < total; ++n) {
        made.push_back(columns[n]);
        const auto a = Clock::now();
        flowlink->setSourceColumns(made, time::QuorTime::now());
        const auto b = Clock::now();
        reader.updateInPortColumns();
        const auto c = Clock::now();
        if (reader.getColumns().size() != n + 1) {
            std::fprintf(stderr, "pickup at %zu columns took %zu\n", n + 1, reader.getColumns().size());
            return 1;
        }
        for (Band& band : bands)
            if (n + 1 > band.from && n + 1 <= band.to) {
                band.flowlinkUs += std::chrono::duration<double, std::micro>(b - a).count();
                band.pickupUs += std::chrono::duration<double, std::micro>(c - b).count();
                ++band.count;
            }
    }
    std::printf("%-16s %14s %14s %16s %10s\n", "columns", "flowlink us", "pickup us", "pickup us/col", "ratio");
    for (const Band& band : bands) {
        if (band.count == 0) continue;
        const double flowlinkUs = band.flowlinkUs / band.count, pickupUs = band.pickupUs / band.count;
        const double middle = (static_cast<double>(band.from) + static_cast<double>(std::min(band.to, total))) / 2;
        std::printf("%6zu-%-9zu %14.1f %14.1f %16.3f %10.1f\n", band.from, std::min(band.to, total), flowlinkUs, pickupUs,
                    pickupUs / middle, pickupUs / flowlinkUs);
    }
    return 0;
}
