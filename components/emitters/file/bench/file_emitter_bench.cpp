// Files per second copied by the emitter's copy (tree levels opened without following links, an
// exclusive temporary file, a rename that never replaces) beside a plain read/write loop that
// copies the same files with the same 4096-byte buffer into the same minute directory, made
// once: the loop is the limit. Target: ratio (emitter time / plain time) at most 1.3. Best of
// alternating rounds; every copy must equal its source. The emitter pays per file for what keeps
// the tree safe (the levels checked, the exclusive create, the rename), so small files show the
// largest ratio.
//
//   file_emitter_bench [--tiny] [--size BYTES]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../../core/foundation/tests/test_dir.h"
#include "emitter_file_copy.h"

namespace {

namespace fs = std::filesystem;
namespace file = corvantaquor::component::standard::emitters::file;
using Clock = std::chrono::steady_clock;

double emitterRound(const fs::path& out, const std::vector<fs::path>& sources, const struct tm& moment) {
    fs::remove_all(out);
    fs::create_directories(out);
    auto begin = Clock::now();
    for (const fs::path& source : sources) {
        const file::OutputName name = file::make_output_name("S1", "c1", source.filename().c_str(), "csv", moment,
                                                             nullptr, nullptr);
        file::copy_into_tree(out.c_str(), moment, name, source.c_str());
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double plainRound(const fs::path& out, const std::vector<fs::path>& sources) {
    fs::remove_all(out);
    const fs::path minute = out / "202401/02/03/04";
    auto begin = Clock::now();
    fs::create_directories(minute);
    char buffer[4096];
    for (const fs::path& source : sources) {
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string target = (minute / ("S1_c1_" + source.filename().string())).string();
        int dst = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || dst < 0) std::abort();
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
            if (::write(dst, buffer, static_cast<size_t>(n)) != n) std::abort();
        ::close(in);
        if (::close(dst) != 0) std::abort();
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

bool sameContents(const fs::path& out, const std::vector<fs::path>& sources) {
    const fs::path minute = out / "202401/02/03/04";
    for (const fs::path& source : sources) {
        std::ifstream a(source, std::ios::binary), b(minute / ("S1_c1_" + source.filename().string()), std::ios::binary);
        std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
        if (x != y || x.empty()) return false;
    }
    return true;
}

// One workload: count files of size bytes; false when a copy differs from its source.
bool run(const fs::path& dir, int count, size_t size, int rounds) {
    std::vector<fs::path> sources;
    fs::create_directories(dir / "store");
    for (int k = 0; k < count; ++k) {
        sources.push_back(dir / "store" / ("f" + std::to_string(k) + ".csv"));
        std::ofstream(sources.back(), std::ios::binary) << std::string(size, static_cast<char>('a' + k % 26));
    }
    struct tm moment {};
    moment.tm_year = 124;
    moment.tm_mon = 0;
    moment.tm_mday = 2;
    moment.tm_hour = 3;
    moment.tm_min = 4;
    double bestEmitter = 1e30, bestPlain = 1e30;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        bestEmitter = std::min(bestEmitter, emitterRound(dir / "emitter", sources, moment));
        same = same && sameContents(dir / "emitter", sources);
        bestPlain = std::min(bestPlain, plainRound(dir / "plain", sources));
        same = same && sameContents(dir / "plain", sources);
    }
    std::printf("%d files of %zu bytes, best of %d rounds\n", count, size, rounds);
    std::printf("  emitter copy    %10.0f files/s  %7.1f us/file\n", count / bestEmitter, 1e6 * bestEmitter / count);
    std::printf("  plain loop      %10.0f files/s  %7.1f us/file\n", count / bestPlain, 1e6 * bestPlain / count);
    std::printf("  ratio (emitter time / plain time) %.2f (target: at most 1.3)\n", bestEmitter / bestPlain);
    fs::remove_all(dir);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    bool tiny = false;
    size_t size = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) tiny = true;
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) size = std::strtoul(argv[++i], nullptr, 10);
    }
    quor::core::testing::TempDir tmp;
    // Small files, where the per-file work weighs most, and files of the serializers' default
    // size limit (96 KB).
    std::vector<std::pair<int, size_t>> workloads = {{5000, 16 * 1024}, {2000, 96 * 1024}};
    if (size != 0) workloads = {{5000, size}};
    if (tiny) workloads = {{50, 16 * 1024}};
    bool same = true;
    for (const auto& [count, bytes] : workloads) same = run(tmp / std::to_string(bytes), count, bytes, tiny ? 1 : 5) && same;
    if (!same) {
        std::printf("a copy differs from its source\n");
        return 1;
    }
    return 0;
}
