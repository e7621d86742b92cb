// Small queries per second through POST "/dbquery" with the token check beside the same server
// without it, in one run:
//
//   show_columns  {"query": "QUOR_SHOW COLUMNLIST"} answered by the control service over a real
//                 database, its four query lines written at INFO into a log file; one side
//                 sends a fresh HS256 token in "X-quor-api-key" and checks it (base64url,
//                 header and payload JSON, HMAC-SHA256 under the secret, expiry, token name),
//                 the other serves with verification off.
//
// Each side is driven by one keep-alive client of the HTTP library; every answer must be 200.
// The sides alternate over several rounds and each keeps its best round. Figures are
// microseconds per query, queries per second, and verified over plain (target: at most 1.2).
//
//   dbquery_bench [--tiny]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "component_framework.h"
#include "core_control.h"
#include "database.h"
#include "database_corvanta.h"
#include "dbquery_interface.h"
#include "logging.h"
#include "test_dir.h"
#include "tests/free_port.h"
#include "tests/token_maker.h"

namespace {

using namespace quor::core;
using Clock = std::chrono::steady_clock;

const std::string BODY = R"({"query": "QUOR_SHOW COLUMNLIST"})";
const std::string SECRET = "a secret of the benchmark, 32 by";


// Microseconds per query of count POSTs on one keep-alive client.
double run(int port, const std::string* token, int count) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // The library sends a request's head and body apart: without this each would wait for a
    // delayed acknowledgement.
    client.set_tcp_nodelay(true);
    httplib::Headers headers;
    if (token != nullptr) headers.emplace("X-quor-api-key", *token);
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto result = client.Post("/dbquery", headers, BODY, "application/json");
        if (!result || result->status != 200 || result->body.find("\"success\": true") == std::string::npos) {
            std::fprintf(stderr, "POST /dbquery on port %d: unexpected answer %s\n", port,
                         result ? result->body.c_str() : "(none)");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int requests = tiny ? 50 : 5000;
    const int rounds = tiny ? 1 : 5;

    testing::TempDir tmp;
    LogWriter::init(tmp / "log", 0, Level::INFO, 100.0f, 0, true);
    {
        db::Database engine = db::init("");
        auto database = db::openCorvanta((tmp / "db").string(), tmp / "files", "");
        auto framework = fw::ComponentFramework::getFramework();
        framework->setDatabase(database);
        interface::CoreControl control(framework, database);
        QUOR_STATUS status = quor_status_alloc();

        const std::string token =
            utils::testing::handToken(R"({"alg":"HS256","typ":"JWT"})", utils::testing::payload(3600, "bench"), SECRET);
        // Held while the servers run: no other process's bind to port 0 takes them meanwhile.
        const component::testing::PortReservation verifyingReserved, plainReserved;
        const int verifyingPort = verifyingReserved.port();
        component::DbQueryInterface verifying(nullptr, status, "127.0.0.1", verifyingPort, control, "", "", true,
                                              {"other", "bench"}, SECRET);
        verifying.bind();
        verifying.start();
        const int plainPort = plainReserved.port();
        component::DbQueryInterface plain(nullptr, status, "127.0.0.1", plainPort, control, "", "", false, {}, "");
        plain.bind();
        plain.start();
        if (!verifying.listening() || !plain.listening()) {
            std::fprintf(stderr, "a server did not start\n");
            return 1;
        }

        double bestVerified = 1e300, bestPlain = 1e300;
        for (int r = 0; r < rounds; ++r) {
            bestVerified = std::min(bestVerified, run(verifyingPort, &token, requests));
            bestPlain = std::min(bestPlain, run(plainPort, nullptr, requests));
        }
        const double ratio = bestVerified / bestPlain;
        std::printf("%d queries per round, best of %d rounds, one keep-alive client\n", requests, rounds);
        std::printf("%-13s %14s %14s %12s %12s %8s  %s\n", "workload", "verified us/q", "plain us/q", "verified q/s",
                    "plain q/s", "ratio", "target <= 1.2");
        std::printf("%-13s %14.2f %14.2f %12.0f %12.0f %8.3f  %s\n", "show_columns", bestVerified, bestPlain,
                    1e6 / bestVerified, 1e6 / bestPlain, ratio, ratio <= 1.2 ? "met" : "missed");
        verifying.stop();
        plain.stop();
        quor_status_free(status);
    }
    logger.reset();
    return 0;
}
