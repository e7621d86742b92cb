// The HTTP control server's cost per request beside the HTTP library alone, in one run:
//
//   ping        GET /ping through CoreInterface (no access line), beside a bare httplib::Server
//               of the same library answering "alive" with the same socket settings
//               (TCP_NODELAY; the library's default, with Nagle's algorithm, is shown too).
//   json_bases  GET /test//aa through CoreInterface: the control service's component type list
//               (shared lock, records, JSON written with indent 2) and one access line at INFO
//               into the log file; beside the bare server answering the same text.
//
// Each side is driven by one keep-alive client of the library; every answer is checked. The
// sides alternate over several rounds and each keeps its best round. Figures are microseconds
// per request and ours over the bare server's (target: at most 2).
//
//   quorcore_interface_bench [--tiny]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../../foundation/tests/test_dir.h"
#include "component_framework.h"
#include "core_control.h"
#include "core_interface.h"
#include "database.h"
#include "database_corvanta.h"
#include "logging.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

// Types with the fields a described component type has, so the list is a realistic answer.
void describeTypes(fw::ComponentFramework& framework, int count) {
    for (int i = 0; i < count; ++i) {
        auto info = std::make_unique<fw::ComponentInfo>();
        char id[40];
        std::snprintf(id, sizeof id, "5c0e1a2b-3d4f-4a6b-8c9d-%012d", i);
        info->id = fw::BaseId(std::string(id));
        info->name = "Bench component " + std::to_string(i);
        info->tag = "bench,collector";
        info->inPortCount = 2;
        info->outPortCount = 3;
        for (int e = 0; e < 4; ++e)
            info->errorTypes.push_back({e, "ERROR_KIND_" + std::to_string(e), {"parameter", "value"}});
        info->target = "/usr/local/lib/bench" + std::to_string(i) + ".so";
        framework.addComponentInfo(std::move(info));
    }
}

// A bare server of the library on a free port, answering fixed texts.
class BareServer {
public:
    BareServer(const std::string& jsonBody, bool nodelay) {
        server_.set_tcp_nodelay(nodelay);
        server_.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("alive", "text/plain");
        });
        server_.Get("/test/*/aa", [jsonBody](const httplib::Request&, httplib::Response& response) {
            response.set_content(jsonBody, "application/json");
        });
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BareServer() {
        server_.stop();
        thread_.join();
    }
    int port = 0;

private:
    httplib::Server server_;
    std::thread thread_;
};

// Microseconds per request of count GETs of the path on one keep-alive client; every answer
// must be 200 with the expected body.
double run(int port, const char* path, const std::string& expected, int count) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto result = client.Get(path);
        if (!result || result->status != 200 || result->body != expected) {
            std::fprintf(stderr, "GET %s on port %d: unexpected answer\n", path, port);
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int requests = tiny ? 50 : 20000;
    const int rounds = tiny ? 1 : 5;

    testing::TempDir tmp;
    LogWriter::init(tmp / "log", 0, Level::INFO, 100.0f, 0, true);
    {
        db::Database engine = db::init("");
        auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
        auto framework = fw::ComponentFramework::getFramework();
        framework->setDatabase(database);
        describeTypes(*framework, 8);
        interface::CoreControl control(framework, database);
        interface::CoreInterface ours("127.0.0.1", 0, control);
        ours.start();

        std::string bases;
        {
            httplib::Client client("127.0.0.1", ours.port);
            auto result = client.Get("/test//aa");
            if (!result || result->status != 200) return 1;
            bases = result->body;
        }
        BareServer bare(bases, true);
        BareServer nagle(bases, false);

        const struct {
            const char* name;
            const char* path;
            std::string body;
        } workloads[] = {{"ping", "/ping", "alive"}, {"json_bases", "/test//aa", bases}};

        std::printf("%d requests per round, best of %d rounds, one keep-alive client; %zu-byte JSON answer\n",
                    requests, rounds, bases.size());
        std::printf("%-12s %12s %12s %8s  %-12s %s\n", "workload", "ours us/req", "bare us/req", "ratio",
                    "target <= 2", "bare with Nagle us/req");
        for (const auto& w : workloads) {
            double bestOurs = 1e300, bestBare = 1e300;
            for (int r = 0; r < rounds; ++r) {
                bestOurs = std::min(bestOurs, run(ours.port, w.path, w.body, requests));
                bestBare = std::min(bestBare, run(bare.port, w.path, w.body, requests));
            }
            // Each request may wait out a delayed acknowledgement here: a few hundred are enough.
            double withNagle = run(nagle.port, w.path, w.body, std::min(requests, 200));
            double ratio = bestOurs / bestBare;
            std::printf("%-12s %12.2f %12.2f %8.2f  %-12s %.2f\n", w.name, bestOurs, bestBare, ratio,
                        ratio <= 2 ? "met" : "missed", withNagle);
        }
        ours.stop();
    }
    logger.reset();
    return 0;
}
