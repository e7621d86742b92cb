// The query server among clients that cost it without asking for anything: connections that
// send nothing (hundreds, reopened as soon as they are closed; over TLS also ones that finished
// their handshake), bodies sent a byte a second, and clients that take a large answer a byte a
// second. With each crowd on the server, GET "/ping" and a query asked in turn from the test
// process are answered within a bound far below the wait a worker held by the crowd would
// cause, over HTTP and HTTPS alike.
#include <gtest/gtest.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application.h"
#include "control_server.h"
#include "database_corvanta.h"
#include "dbquery_core_fixture.h"
#include "event_stream.h"
#include "quor_time.h"
#include "socket_clients.h"

namespace quor::core::component::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using interface::testing::ChurningIdleConnections;
using interface::testing::connectLoopback;
using interface::testing::openFilesRaisedTo;
using interface::testing::SlowAnswerReaders;
using interface::testing::SlowBodySenders;
using interface::testing::HELD_WORKER_BOUND;
using interface::testing::PROBE_LIMIT;
using interface::testing::TIME_OUT_BOUND;
const std::string SMALL_QUERY = R"({"query": "QUOR_SHOW COLUMNLIST"})";
// Another address's costly query beside such a crowd: the next turn freed.
constexpr std::chrono::milliseconds COSTLY_TURN_BOUND{3000};
// Beside a crowd of costly queries taking the turns, measured from the crowd's first moment on a
// machine busy with other tests: a small query. The fault this catches waits 12 s (an address
// with a costly answer held in the costly queue).
constexpr std::chrono::milliseconds TURNS_SMALL_BOUND{4000};
// Beside a crowd of costly queries over TLS: a small query over TLS, its handshake included, and
// the control interface's listing. With the answers made at the core's own priority the query
// waited 2.4-7 s once the crowd was in (20 s, every probe, before their pieces had threads of
// their own), or the crowd was not even taken in; made at a lower one, 0.04-0.9 s on a machine
// busy on every core, and up to 2.2 s while another test's crowd ran on the same two processors.
constexpr std::chrono::milliseconds TLS_CROWD_SMALL_BOUND{3000};

// TLS connections to the port that finish their handshake, then send nothing.
class IdleTlsConnections {
public:
    IdleTlsConnections(int port, std::size_t count) : context_(SSL_CTX_new(TLS_client_method())) {
        for (std::size_t i = 0; i < count && context_ != nullptr; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0) continue;
            timeval limit{5, 0};  // a server that never shakes hands does not hold the test
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                sessions_.emplace_back(fd, ssl);
                continue;
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }
    IdleTlsConnections(const IdleTlsConnections&) = delete;
    IdleTlsConnections& operator=(const IdleTlsConnections&) = delete;
    ~IdleTlsConnections() {
        for (auto& [fd, ssl] : sessions_) {
            SSL_free(ssl);
            ::close(fd);
        }
        SSL_CTX_free(context_);
    }
    std::size_t count() const { return sessions_.size(); }

private:
    SSL_CTX* const context_;
    std::vector<std::pair<int, SSL*>> sessions_;
};

// Clients that each ask the same request over and over on a new connection from their own
// address (`addresses` addresses from 127.0.1.1 on, `each` connections from each, the first
// connections begun evenly over `arriving`), reading every answer to its end at once, until
// destroyed; over TLS with `tls` (the certificate unchecked), a
// handshake for each request, as a client that keeps no session.
class RepeatingClients {
public:
    // The addresses are firstAddress and on (host order).
    RepeatingClients(int port, std::size_t addresses, std::size_t each, std::string request, bool tls = false,
                     std::chrono::milliseconds arriving = std::chrono::milliseconds(0),
                     uint32_t firstAddress = 0x7f000101)
        : request_(std::move(request)),
          context_(tls ? SSL_CTX_new(TLS_client_method()) : nullptr),
          served_(addresses, false) {
        // An answer's end is the server closing: its close alert may not have come first.
        if (context_ != nullptr) SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        const auto begin = std::chrono::steady_clock::now();
        const std::size_t count = addresses * each;
        for (std::size_t a = 0; a < addresses; ++a)
            for (std::size_t c = 0; c < each; ++c) {
                // The connections begin evenly over `arriving`, the addresses' in turn.
                const auto at = begin + arriving * (c * addresses + a) / std::max<std::size_t>(count, 1);
                threads_.emplace_back([this, port, a, at, from = static_cast<uint32_t>(firstAddress + a)] {
                    // Their handshakes hold the clients' processor: the probes, this process's
                    // other clients, go first there, so that what they time is the server's wait.
                    if (context_ != nullptr) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), CROWD_NICENESS);
                    while (!stop_.load() && std::chrono::steady_clock::now() < at)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ask(port, from, a);
                });
            }
    }
    RepeatingClients(const RepeatingClients&) = delete;
    RepeatingClients& operator=(const RepeatingClients&) = delete;
    ~RepeatingClients() {
        stop_.store(true);
        for (std::thread& thread : threads_) thread.join();
        SSL_CTX_free(context_);
    }
    static constexpr int CROWD_NICENESS = 10;
    // Answers of which some bytes came.
    std::size_t begun() const { return begun_.load(); }
    // Clients that sent their first request whole.
    std::size_t asked() const { return asked_.load(); }
    // Answers read to their end (the server closed the connection after them).
    std::size_t completed() const { return completed_.load(); }
    // Addresses of which no answer was read to its end yet.
    std::size_t addressesUnserved() const {
        std::lock_guard lock(servedMutex_);
        return served_.size() - static_cast<std::size_t>(std::count(served_.begin(), served_.end(), true));
    }

private:
    // One connection's bytes, plain or through its TLS session: what recv and send return,
    // with EAGAIN for a wait that the receive time-out ended.
    struct Link {
        int fd;
        SSL* ssl;
        ssize_t receive(char* buffer, std::size_t size) {
            if (ssl == nullptr) return ::recv(fd, buffer, size, 0);
            const int n = SSL_read(ssl, buffer, static_cast<int>(size));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ) errno = EAGAIN;
            else if (errno == 0 || errno == EAGAIN) errno = ECONNRESET;
            return -1;
        }
        bool sendAll(const std::string& text) {
            if (ssl == nullptr) return interface::testing::sendAll(fd, text);
            return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
        }
    };

    // The handshake, its waits ended by the receive time-out looked through until the stop.
    bool shakeHands(SSL* ssl) {
        while (!stop_.load()) {
            const int result = SSL_connect(ssl);
            if (result == 1) return true;
            if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) return false;
        }
        return false;
    }

    void ask(int port, uint32_t from, std::size_t index) {
        bool asked = false;
        while (!stop_.load()) {
            const int fd = connectLoopback(port, 0, from);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            timeval limit{0, 200000};  // the stop is seen within that
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            Link link{fd, context_ != nullptr ? SSL_new(context_) : nullptr};
            if (link.ssl != nullptr) SSL_set_fd(link.ssl, fd);
            std::size_t got = 0;
            if ((link.ssl == nullptr || shakeHands(link.ssl)) && link.sendAll(request_)) {
                if (!std::exchange(asked, true)) asked_.fetch_add(1);
                char buffer[65536];
                while (!stop_.load()) {
                    errno = 0;
                    const ssize_t n = link.receive(buffer, sizeof buffer);
                    if (n > 0 && got == 0) begun_.fetch_add(1);
                    if (n > 0)
                        got += static_cast<std::size_t>(n);
                    else if (n == 0) {
                        if (got == 0) break;  // closed unanswered (over TLS, evicted after its handshake)
                        completed_.fetch_add(1);
                        std::lock_guard lock(servedMutex_);
                        served_[index] = true;
                        break;
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        break;
                }
            }
            if (link.ssl != nullptr) SSL_free(link.ssl);
            ::close(fd);
        }
    }

    const std::string request_;
    SSL_CTX* const context_;  // over TLS; SSL_new is safe from every thread
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> begun_{0};
    std::atomic<std::size_t> asked_{0};
    std::atomic<std::size_t> completed_{0};
    mutable std::mutex servedMutex_;
    std::vector<bool> served_;  // by address, guarded by servedMutex_
    std::vector<std::thread> threads_;
};

// The process's threads (the core's: its workers and the server's) on one processor and the
// calling thread, and the threads it starts from now on, on another, as an operator pins a core
// and its clients; every thread back on the processors it had when destroyed. Where the process
// may use one processor only, both are that one.
class PinnedCore {
public:
    PinnedCore() {
        CPU_ZERO(&before_);
        ::sched_getaffinity(0, sizeof before_, &before_);
        int first = -1, second = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu)
            if (CPU_ISSET(cpu, &before_)) (first < 0 ? first : second) = cpu;
        if (second < 0) second = first;
        cpu_set_t core;
        CPU_ZERO(&core);
        CPU_SET(first, &core);
        setEveryThread(core);
        cpu_set_t clients;
        CPU_ZERO(&clients);
        CPU_SET(second, &clients);
        ::sched_setaffinity(0, sizeof clients, &clients);
    }
    PinnedCore(const PinnedCore&) = delete;
    PinnedCore& operator=(const PinnedCore&) = delete;
    ~PinnedCore() { setEveryThread(before_); }

private:
    static void setEveryThread(const cpu_set_t& set) {
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
            ::sched_setaffinity(thread, sizeof set, &set);
        }
    }
    cpu_set_t before_;
};

class DbQueryServerClientsTest : public DbQueryTest {
protected:
    // How curl reaches one instance's server.
    struct Server {
        std::string scheme;
        int port = 0;
        std::vector<std::string> trust;  // curl's options for the server's certificate
        std::string url(const std::string& path) const {
            return scheme + "://127.0.0.1:" + std::to_string(port) + path;
        }
    };

    // A column of `rows` recent values and the request text of a query asking for all of them,
    // closed after its answer: a reader whose taking the server saw as progress gets its whole
    // answer, and a kept-alive connection would then wait for the idle time-out of each in turn.
    static std::string largeAnswerRequest(const std::string& name, int rows) {
        db::Column column = columnOfRecentRows(name, rows);
        const std::string body = json{{"query", "SELECT \"" + column.name() + "\" FROM cvdb"}}.dump();
        return "POST /dbquery HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    Server startPlain() {
        Server server{"http", 0, {}};
        startOnFreePort(&server.port, [](int port) {
            return json{{"address", "127.0.0.1"}, {"port", port}, {"enable_jws_verification", false}};
        });
        EXPECT_TRUE(answersPing(server.port)) << testLog();
        return server;
    }
    Server startTls() {
        fw::ChildResult made = fw::runChild(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", (files_ / "key.pem").string(), "-out", (files_ / "cert.pem").string(),
                                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        EXPECT_EQ(made.status, 0);
        ::chmod((files_ / "key.pem").c_str(), 0600);
        Server server{"https", 0, {"--cacert", (files_ / "cert.pem").string()}};
        startOnFreePort(&server.port, [&](int port) {
            return json{{"address", "127.0.0.1"},
                        {"port", port},
                        {"enable_jws_verification", false},
                        {"https_certification_path", (files_ / "cert.pem").string()},
                        {"https_secretkey_path", (files_ / "key.pem").string()}};
        });
        EXPECT_TRUE(answersPing(server.port, "https", server.trust)) << testLog();
        return server;
    }

    // A costly query of an address that had none lately, beside a crowd asking the same: counted
    // in the crowd's answers that ended until its answer's first byte, beyond the round of the
    // crowd's addresses that had no answer yet (an address's turn: it comes after those that
    // waited longer at the same service, before every address that had one). Counted, not
    // timed: a busy machine made it 10 s where a quiet one takes 5; to its first byte, as what
    // the other turns finish while its own answer is made a loaded machine stretches (67 of a
    // 1 x 60 crowd counted to its end).
    struct CostlyProbe {
        std::size_t beyondRound = 0;
        std::chrono::milliseconds took{0};
        HttpAnswer answer;
    };
    static CostlyProbe costlyProbe(const Server& server, const RepeatingClients& crowd, const std::string& request,
                                   uint32_t from) {
        CostlyProbe probe;
        const auto begin = std::chrono::steady_clock::now();
        const int fd = connectLoopback(server.port, 0, from);
        EXPECT_GE(fd, 0);
        if (fd < 0) return probe;
        const std::size_t endedBefore = crowd.completed();
        const std::size_t firstRound = crowd.addressesUnserved();
        EXPECT_TRUE(interface::testing::sendAll(fd, request));
        pollfd first{fd, POLLIN, 0};
        EXPECT_GT(::poll(&first, 1, static_cast<int>(std::chrono::milliseconds(PROBE_LIMIT).count())), 0);
        const std::size_t ended = crowd.completed() - endedBefore;
        probe.beyondRound = ended - std::min(ended, firstRound);
        probe.answer = interface::testing::answerOfText(interface::testing::readUntilClosed(fd, PROBE_LIMIT));
        ::close(fd);
        probe.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return probe;
    }

    // One request from this process on a new connection (over TLS for "https", the certificate
    // unchecked), its answer read until the server closes it or PROBE_LIMIT has passed: a probe whose
    // time is the server's wait alone, where a curl process adds its own start, which a busy
    // machine stretches. From: the client's address, as connectLoopback's.
    static HttpAnswer ask(const Server& server, const std::string& request, uint32_t from) {
        if (server.scheme != "https") {
            const int fd = connectLoopback(server.port, 0, from);
            if (fd < 0) return HttpAnswer{};
            HttpAnswer answer;
            if (interface::testing::sendAll(fd, request))
                answer = interface::testing::answerOfText(interface::testing::readUntilClosed(fd, PROBE_LIMIT));
            ::close(fd);
            return answer;
        }
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        const int fd = connectLoopback(server.port, 0, from);
        std::string got;
        bool closed = false;
        if (context != nullptr && fd >= 0) {
            // A server that never answers does not hold the test.
            timeval limit{std::chrono::duration_cast<std::chrono::seconds>(PROBE_LIMIT).count(), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
                const auto end = std::chrono::steady_clock::now() + PROBE_LIMIT;
                char buffer[4096];
                while (!closed && std::chrono::steady_clock::now() < end) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n > 0)
                        got.append(buffer, static_cast<std::size_t>(n));
                    else
                        closed = SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ;  // not the receive time-out
                }
            }
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
        SSL_CTX_free(context);
        return interface::testing::answerOfText(closed ? got : got + "<still open>");
    }

    // One request on a connection kept open, its answer (of a stated length) read within
    // PROBE_LIMIT: the connection was let in before, so the time is the request's alone.
    static HttpAnswer askOnOpen(int fd, const std::string& request) {
        timeval look{0, 200000};  // PROBE_LIMIT is looked at within that
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &look, sizeof look);
        if (fd < 0 || !interface::testing::sendAll(fd, request)) return HttpAnswer{};
        const auto end = std::chrono::steady_clock::now() + PROBE_LIMIT;
        std::string got;
        std::size_t whole = std::string::npos;
        char buffer[4096];
        while (got.size() < whole && std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))) break;
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            const std::size_t head = got.find("\r\n\r\n");
            const std::size_t length = got.find("Content-Length: ");
            if (whole == std::string::npos && head != std::string::npos && length < head)
                whole = head + 4 + std::stoul(got.substr(length + 16));
        }
        return interface::testing::answerOfText(got);
    }

    // Asks GET "/ping" and a small query in turn, each from this process on a new connection,
    // about every 200 ms over `during`: the slowest answer. One that is not the right answer
    // within PROBE_LIMIT counts as PROBE_LIMIT, and is noted in `failures`.
    // from: the probes' own address, when not the crowd's.
    static std::chrono::milliseconds slowestAnswer(const Server& server, std::chrono::milliseconds during,
                                                   std::string& failures, uint32_t from = 0) {
        std::chrono::milliseconds slowest{0};
        const auto started = std::chrono::steady_clock::now();
        for (int asked = 0; std::chrono::steady_clock::now() - started < during; ++asked) {
            const bool ping = asked % 2 == 0;
            const std::string request = ping ? interface::testing::requestText("GET", "/ping")
                                             : interface::testing::requestText("POST", "/dbquery", SMALL_QUERY);
            const auto begin = std::chrono::steady_clock::now();
            const HttpAnswer answer = ask(server, request, from);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            const bool right = answer.status == 200 &&
                               (ping ? answer.body == "alive" : answer.body.find("\"success\": true") != std::string::npos);
            if (!right) {
                took = std::max(took, PROBE_LIMIT);
                failures += (ping ? "ping: " : "query: ") + std::to_string(answer.status) + " " +
                            answer.body.substr(0, 100) + "\n";
            }
            slowest = std::max(slowest, took);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return slowest;
    }
};

// Connections that never send a byte, each reopened as soon as the server closes it, and over
// TLS 32 more that finished their handshake and send nothing: the library held a worker for each
// for its 5 s read time-out, and 8 of them held every worker, taken again as fast as they were
// reopened. 64 of them leave every answer within HELD_WORKER_BOUND; 600 (more than the 512 the
// server watches, so that every new one evicts another) may keep a new connection waiting to be
// let in up to about twice the 1 s a new connection has to speak, while every watched one is
// newer than that.
TEST_F(DbQueryServerClientsTest, IdleConnectionsHoldNoWorker) {
    const rlim_t files = openFilesRaisedTo(2048);
    if (files < 2048) GTEST_SKIP() << "needs 2048 open files, may have " << files;
    const struct {
        std::size_t connections;
        std::chrono::milliseconds bound;
    } crowds[] = {{64, HELD_WORKER_BOUND}, {600, HELD_WORKER_BOUND + 2 * interface::SPEAK_GRACE}};
    for (const Server& server : {startPlain(), startTls()}) {
        for (const auto& crowd : crowds) {
            ChurningIdleConnections idle(server.port, crowd.connections, false);
            IdleTlsConnections shaken(server.port, server.scheme == "https" ? 32 : 0);
            // Among 600 connections a handshake that a busy machine stalls for the second of
            // grace may be evicted rightly: most of them are enough to cost the server.
            if (server.scheme == "https") {
                EXPECT_GE(shaken.count(), 24u);
            }
            std::string failures;
            EXPECT_LT(slowestAnswer(server, std::chrono::milliseconds(2500), failures), crowd.bound)
                << server.scheme << ", " << crowd.connections << " connections\n" << failures;
            if (crowd.connections > 512) {
                EXPECT_TRUE(eventually([&] { return idle.reopened() > 100u; })) << server.scheme << ": " << idle.reopened();
            }
        }
    }
}

// Query bodies sent a byte a second, 50 stating their length and 50 in chunks of a byte: the
// library's worker read each body for as long as its bytes kept coming, far past the probe's limit.
TEST_F(DbQueryServerClientsTest, BodiesSentAByteASecondHoldNoWorker) {
    const Server server = startPlain();
    const std::string head = "POST /dbquery HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    SlowBodySenders stated(server.port, 50, head + "Content-Length: 1000\r\n\r\n", " ", 1000, std::chrono::seconds(1));
    SlowBodySenders chunked(server.port, 50, head + "Transfer-Encoding: chunked\r\n\r\n", "1\r\n \r\n", 6000,
                            std::chrono::seconds(1));
    ASSERT_EQ(stated.sockets().size(), 50u);
    ASSERT_EQ(chunked.sockets().size(), 50u);
    std::string failures;
    EXPECT_LT(slowestAnswer(server, std::chrono::milliseconds(3000), failures), HELD_WORKER_BOUND) << failures;
}

// Clients, twice as many as the workers, that ask for an answer of more than the sockets'
// buffers hold and take it a byte a second: a worker waiting for its client leaves its place to
// the next request and goes on sending beside the workers (cut only once its client takes
// nothing of it for the write time-out). The library's workers waited for them in their places,
// and 8 held every worker for that 5 s time-out: the probes' bound is TIME_OUT_BOUND.
TEST_F(DbQueryServerClientsTest, SlowReadersOfLargeAnswersHoldNoWorker) {
    constexpr int ROWS = 15000;  // an answer of about 5 MB, more than a socket takes at once
    core();
    const std::string request = largeAnswerRequest("crowd/1/value", ROWS);
    const Server server = startPlain();

    SlowAnswerReaders readers(server.port, 16, request);
    // Their queries are run first (a worker's place each while the rows are read, three at a
    // time: the places of one address); the answers then wait for their clients until the write
    // time-out, 5 s after the first piece they took nothing of, which the library's workers did
    // in their places. The probes come once every answer began, from another client address
    // (those of the readers' own would wait for the readers' queries before them).
    ASSERT_TRUE(readers.allAnswersBegin(std::chrono::seconds(60)));
    std::string failures;
    EXPECT_LT(slowestAnswer(server, std::chrono::milliseconds(2500), failures, 0x7f000002), TIME_OUT_BOUND) << failures;
    // Cut or not, each answer is read to its end: a cut one ends where the server closed, a
    // whole one with its last chunk, and its connection closes after it.
    // The sixteen answers are made a few pieces at a time (the server's costly answers'
    // turns): under a sanitizer on a busy machine that takes tens of seconds.
    for (const std::string& got : readers.answersOnceClosed(std::chrono::seconds(90))) {
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.substr(0, 200);
        EXPECT_EQ(got.find("<still open>"), std::string::npos);
    }
}

// Clients from 10, 50 and 199 addresses, three connections each, asking again and again for an
// answer of about 9 MB (made a piece at a time from 30,000 rows), with the core on one processor
// and the clients on another: every costly answer was made in a worker's place, the six places a
// query may take were each held for about six answers' time of the shared processor, and a
// small query of another client waited for one of them to end. Known costly, their queries wait
// for a turn beside the places, and the other client's query takes a free place at once.
// Counted, not timed: the costly answers that ended between a probe's asking and its answer,
// which a busy machine slows as it slows the probe. Held in the places, at most 3 of 16 probes
// were answered before one ended, alone and beside 8 busy loops on a machine already loaded;
// with the turns at least 9 of 16 (5 of 12 once, the 199 x 3 case beside a loaded machine, whose
// ends come in bursts, up to 14 during one probe), where the time of either was 0.2-1.6 s. The probes go on
// connections already let in: among 597 connections coming and going a new one waits to be let
// in, which is not this wait.
TEST_F(DbQueryServerClientsTest, CostlyAnswersLeaveThePlacesToOtherClients) {
    constexpr int ROWS = 30000;
    constexpr int PROBES = 16;
    // With the one that lets the connection in, the five the server answers on one connection.
    constexpr int PROBES_ON_ONE_CONNECTION = 4;
    core();
    const std::string request = largeAnswerRequest("costly/1/value", ROWS);
    const Server server = startPlain();
    const rlim_t files = openFilesRaisedTo(2048);
    ASSERT_GE(files, 1024u);
    PinnedCore pinned;
    // Asked once alone first (from an address of its own: one that had a costly answer waits for
    // a turn with the crowd's).
    const HttpAnswer alone = ask(server, request, 0x7f000003);
    ASSERT_EQ(alone.status, 200);
#if (defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)) && !defined(NDEBUG)
    // Unoptimised as well (the debug sanitizer build), the one processor makes the answers of
    // 50 x 3 so slowly that six have not begun within the wait for them.
    const std::size_t crowds[] = {10};
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The crowd of 199 x 3 coming at once is taken in for seconds there (a thread started for
    // each request that waits for a turn), longer than the probes wait.
    const std::size_t crowds[] = {10, 50};
#else
    const std::size_t crowds[] = {10, 50, 199};
#endif
    const std::string probe =
        "POST /dbquery HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(SMALL_QUERY.size()) + "\r\n\r\n" + SMALL_QUERY;
    for (const std::size_t addresses : crowds) {
        RepeatingClients crowd(server.port, addresses, 3, request);
        // The probes come once the crowd's answers are being made, and its requests coming at
        // once were taken in.
        ASSERT_TRUE(eventually([&] {
            return crowd.begun() >= 6 && crowd.asked() == addresses * 3 &&
                   interface::testing::acceptQueueOf(server.port) == 0;
        })) << addresses << " x 3 clients: " << crowd.asked() << " asked";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int answeredAtOnce = 0;
        std::string counts;
        int kept = -1;
        for (int i = 0; i < PROBES; ++i) {
            if (i % PROBES_ON_ONE_CONNECTION == 0) {
                if (kept >= 0) ::close(kept);
                kept = connectLoopback(server.port, 0, 0x7f000002);
                ASSERT_EQ(askOnOpen(kept, probe).status, 200) << addresses << " x 3 clients";
            }
            const std::size_t endedBefore = crowd.completed();
            const HttpAnswer answer = askOnOpen(kept, probe);
            const std::size_t ended = crowd.completed() - endedBefore;
            EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 100);
            EXPECT_NE(answer.body.find("\"success\": true"), std::string::npos) << answer.body.substr(0, 100);
            if (ended == 0) ++answeredAtOnce;
            counts += " " + std::to_string(ended);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(kept);
        std::printf("%zu x 3 clients asking %zu-byte answers: costly answers ended during each probe:%s\n", addresses,
                    alone.body.size(), counts.c_str());
        EXPECT_GE(answeredAtOnce, PROBES / 3)
            << addresses << " x 3 clients: costly answers ended during each probe:" << counts;
    }
}

// The turns of costly answers go by the address's turn, not the connection's: crowds of 199
// addresses x 3 connections, and of one address x 60, asking again and again an answer just past
// the size made a piece at a time (1.1 MiB), with the core on one processor. The turns went first
// come, first served: another address's costly query waited behind every query of the crowd
// (9-11 s outside), and a small query of an address that had a costly answer within the minute
// waited for a turn behind them too (3.3-4.4 s), though it costs no turn. Now the costly query of
// an address that had fewer turns lately takes the next turn freed, and the small query a place
// as any other client's.
TEST_F(DbQueryServerClientsTest, CostlyTurnsGoByAddressAndHoldNoSmallQuery) {
    constexpr int ROWS = 3500;  // some 1.1 MiB of answer
    core();
    const std::string request = largeAnswerRequest("turns/1/value", ROWS);
    const Server server = startPlain();
    const rlim_t files = openFilesRaisedTo(2048);
    ASSERT_GE(files, 1024u);
    PinnedCore pinned;
    const HttpAnswer alone = ask(server, request, 0x7f000003);
    ASSERT_EQ(alone.status, 200);
    ASSERT_GT(alone.body.size(), 1024u * 1024u);
    struct Shape {
        std::size_t addresses;
        std::size_t each;
    };
#if (defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)) && !defined(NDEBUG)
    const Shape crowds[] = {{10, 3}, {1, 60}};  // as CostlyAnswersLeaveThePlacesToOtherClients there
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The crowd of 199 x 3 is taken in there for longer than the wait for its first answers (a
    // thread for each query that waits for a turn: under the thread sanitizer six had not begun
    // within 30 s). Turns first come, first served would hold another address's costly query
    // behind the 150 queries of 50 x 3, each answer made slower there than outside.
    const Shape crowds[] = {{50, 3}, {1, 60}};
#else
    const Shape crowds[] = {{199, 3}, {1, 60}};
#endif
    for (const auto& shape : crowds) {
        RepeatingClients crowd(server.port, shape.addresses, shape.each, request);
        ASSERT_TRUE(eventually([&] {
            return crowd.begun() >= 6 && crowd.asked() == shape.addresses * shape.each &&
                   interface::testing::acceptQueueOf(server.port) == 0;
        })) << shape.addresses << " x " << shape.each << " clients: " << crowd.asked() << " asked";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string failures;
        // A small query of an address that had a costly answer (0x7f000003), then of a new one.
        const std::chrono::milliseconds knownSmall =
            slowestAnswer(server, std::chrono::milliseconds(2000), failures, 0x7f000003);
        const std::chrono::milliseconds newSmall =
            slowestAnswer(server, std::chrono::milliseconds(2000), failures, 0x7f000002);
        // A costly query of an address that had none lately, twice (costlyProbe): one round of
        // the crowd's addresses still waiting for their first answer comes first (45-68 of 199 x
        // 3 ended meanwhile, 53 and 78 such addresses waiting); beyond it, first come, first
        // served, it waited for every query queued before it (the crowd less the six in turns).
        std::chrono::milliseconds costly{0};
        std::size_t beyondRoundMost = 0;
        for (uint32_t from : {0x7f000004u, 0x7f000005u}) {
            const CostlyProbe probe = costlyProbe(server, crowd, request, from);
            beyondRoundMost = std::max(beyondRoundMost, probe.beyondRound);
            costly = std::max(costly, probe.took);
            EXPECT_EQ(probe.answer.status, 200);
            EXPECT_EQ(probe.answer.body.size(), alone.body.size());
        }
        const std::size_t crowdSize = shape.addresses * shape.each;
        std::printf("%zu x %zu clients asking %zu-byte answers: small query of a known address %lld ms, of a new "
                    "one %lld ms; a new address's costly query %lld ms, %zu of the crowd's answers ended meanwhile beyond "
                    "its addresses' first round\n",
                    shape.addresses, shape.each, alone.body.size(), static_cast<long long>(knownSmall.count()),
                    static_cast<long long>(newSmall.count()), static_cast<long long>(costly.count()), beyondRoundMost);
        EXPECT_LT(knownSmall, TURNS_SMALL_BOUND) << shape.addresses << " x " << shape.each << "\n" << failures;
        EXPECT_LT(newSmall, TURNS_SMALL_BOUND) << shape.addresses << " x " << shape.each << "\n" << failures;
        EXPECT_LT(beyondRoundMost, std::max<std::size_t>(40, crowdSize / 10)) << shape.addresses << " x " << shape.each;
    }
}

// A small query of an address that had many costly answers lately, beside a crowd of 199
// addresses x 3 connections asking one (the core on one processor). Every query was ordered by
// what its address had of the costly turns, though a small one waits for no turn: that address,
// having held the turns more than any of the crowd's, stood behind every costly query of theirs
// let go by a turn freed. Here, where those queries are let go a turn at a time, that order cost
// little (93 and 180 ms before the change), so this guards the order rather than catching a wait;
// outside, beside answers of 18.8 MB, such a query waited 4.5-5.2 s at load 24 and 0.8-1.3 s at
// load 15 before it, 1.0-1.5 s after. Swept over what the address had before: one connection's
// answers and every turn's, for 3 s (and until one answer was whole).
TEST_F(DbQueryServerClientsTest, ASmallQueryOfAnAddressOfManyCostlyAnswersWaitsForNoCrowdsTurn) {
    constexpr int ROWS = 3500;  // some 1.1 MiB of answer
    constexpr uint32_t KNOWN = 0x7f000003;
    core();
    const std::string request = largeAnswerRequest("heavy/1/value", ROWS);
    const Server server = startPlain();
    const rlim_t files = openFilesRaisedTo(2048);
    ASSERT_GE(files, 1024u);
    PinnedCore pinned;
    ASSERT_EQ(ask(server, request, KNOWN).status, 200);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t CROWD_ADDRESSES = 50;  // as CostlyTurnsGoByAddressAndHoldNoSmallQuery there
#else
    constexpr std::size_t CROWD_ADDRESSES = 199;
#endif
    // One connection, and as many as the turns (twice the workers).
    for (const std::size_t held : {std::size_t{1}, 2 * interface::defaultWorkerCount()}) {
        {
            RepeatingClients before(server.port, 1, held, request, false, 0ms, KNOWN);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // Under the sanitizers, one address's 16 connections had no answer whole within 3 s.
            ASSERT_TRUE(eventually([&] { return before.completed() > 0; })) << held;
        }
        RepeatingClients crowd(server.port, CROWD_ADDRESSES, 3, request);
        ASSERT_TRUE(eventually([&] {
            return crowd.begun() >= 6 && crowd.asked() == CROWD_ADDRESSES * 3 &&
                   interface::testing::acceptQueueOf(server.port) == 0;
        })) << held << ": " << crowd.asked() << " asked";
        std::string failures;
        const std::chrono::milliseconds knownSmall = slowestAnswer(server, std::chrono::milliseconds(3000), failures, KNOWN);
        const std::chrono::milliseconds newSmall =
            slowestAnswer(server, std::chrono::milliseconds(2000), failures, 0x7f000002);
        std::printf("after %zu connections' costly answers for 3 s: its small query %lld ms, a new address's %lld ms\n",
                    held, static_cast<long long>(knownSmall.count()), static_cast<long long>(newSmall.count()));
        EXPECT_LT(knownSmall, TURNS_SMALL_BOUND) << held << "\n" << failures;
        EXPECT_LT(newSmall, TURNS_SMALL_BOUND) << held << "\n" << failures;
    }
}

// Crowds asking again and again a 1.1 MiB answer over TLS, a handshake for each request, with
// the core on one processor: another client's small query, of an address that had a costly
// answer and of a new one, over TLS too. A TLS connection needs several rounds of the hub's
// waiting thread (its hello, its Finished, its request) where a plain one needs one, and the
// threads making the costly answers took the processor from that thread: its rounds took
// 0.25-1.3 s for 5-125 ms of its own work, and the small query waited 1.8-7.5 s (plain, with the
// same crowd, 0.5-0.9 s). Swept over one address and 199, 3 connections each and 10, arriving at
// once and over two seconds, TLS and plain.
TEST_F(DbQueryServerClientsTest, CostlyTlsCrowdsHoldNoSmallQuery) {
    constexpr int ROWS = 3500;  // some 1.1 MiB of answer
    core();
    const std::string request = largeAnswerRequest("tlscrowd/1/value", ROWS);
    const Server tls = startTls();
    const Server plain = startPlain();
    const rlim_t files = openFilesRaisedTo(4096);
    ASSERT_GE(files, 4096u);
    PinnedCore pinned;
    for (const Server* server : {&tls, &plain}) {
        const HttpAnswer alone = ask(*server, request, 0x7f000003);
        ASSERT_EQ(alone.status, 200);
        ASSERT_GT(alone.body.size(), 1024u * 1024u);
    }
    struct Shape {
        const Server& server;
        std::size_t addresses;
        std::size_t each;
        std::chrono::milliseconds arriving;  // over which the crowd's connections begin
    };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const Shape crowds[] = {{tls, 50, 3, 0ms}, {tls, 1, 10, 0ms}, {plain, 50, 3, 0ms}};
#else
    const Shape crowds[] = {{tls, 199, 10, 0ms}, {tls, 199, 3, 0ms},   {tls, 1, 10, 0ms},
                            {tls, 199, 3, 2000ms}, {plain, 199, 10, 0ms}};
#endif
    for (const Shape& shape : crowds) {
        const std::string what = shape.server.scheme + " " + std::to_string(shape.addresses) + " x " +
                                 std::to_string(shape.each) + " clients arriving over " +
                                 std::to_string(shape.arriving.count()) + " ms";
        const auto arrived = std::chrono::steady_clock::now() + shape.arriving;
        RepeatingClients crowd(shape.server.port, shape.addresses, shape.each, request, shape.server.scheme == "https",
                               shape.arriving);
        // The crowd is taken in first, as in the tests above: the probes time the crowd's
        // answers being made, not its arrival, whose TLS handshakes (each a millisecond or so of
        // the waiting thread's, on the one processor) a new connection waits among.
        ASSERT_TRUE(eventually([&] {
            return crowd.begun() >= 6 && crowd.asked() == shape.addresses * shape.each &&
                   interface::testing::acceptQueueOf(shape.server.port) == 0;
        })) << what << ": " << crowd.asked() << " asked";
        std::this_thread::sleep_until(std::max(arrived, std::chrono::steady_clock::now()) + 1s);
        std::string failures;
        const std::chrono::milliseconds knownSmall = slowestAnswer(shape.server, 2000ms, failures, 0x7f000003);
        const std::chrono::milliseconds newSmall = slowestAnswer(shape.server, 2000ms, failures, 0x7f000002);
        // The control interface in the same process, on the same processor: its hub's waiting
        // thread had the same share as the query server's.
        std::chrono::milliseconds control{0};
        const Server controlServer{"http", core().corePort(), {}};
        const std::string listing = interface::testing::requestText("GET", "/components/");
        for (int i = 0; i < 5; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            const HttpAnswer answer = ask(controlServer, listing, 0x7f000004);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            EXPECT_EQ(answer.status, 200) << what;
            control = std::max(control, answer.status == 200 ? took : PROBE_LIMIT);
            std::this_thread::sleep_for(200ms);
        }
        std::printf("%s: small query of a known address %lld ms, of a new one %lld ms, the control interface's "
                    "listing %lld ms; %zu costly answers ended\n",
                    what.c_str(), static_cast<long long>(knownSmall.count()), static_cast<long long>(newSmall.count()),
                    static_cast<long long>(control.count()), crowd.completed());
        EXPECT_LT(knownSmall, TLS_CROWD_SMALL_BOUND) << what << "\n" << failures;
        EXPECT_LT(newSmall, TLS_CROWD_SMALL_BOUND) << what << "\n" << failures;
        EXPECT_LT(control, TLS_CROWD_SMALL_BOUND) << what;
    }
}

// Crowds of 1,100 connections, from 10 addresses and from 275, asking again and again a query
// known for a 1.1 MiB answer (16 turns for 1,100 queries: nearly all of the crowd waits for a
// turn): its waits are kept queued in the connection hub, with neither a place nor a thread.
// Each waited with its worker stepped aside, a thread each, and past the hub's 1,024 such waits
// in a place: the server grew by some 1,020 threads. Here it grows by a few dozen (its answers
// being made aside, a few queries begun as a turn was freed), another client's small query is
// answered within TURNS_SMALL_BOUND and a new address's costly query comes within a round of the
// crowd's addresses (costlyProbe).
TEST_F(DbQueryServerClientsTest, CostlyTurnWaitsTakeNoPlaceNorThread) {
    constexpr int ROWS = 3500;  // some 1.1 MiB of answer
    const rlim_t files = openFilesRaisedTo(4096);
    if (files < 4096) GTEST_SKIP() << "needs 4096 open files, may have " << files;
    core();
    const std::string request = largeAnswerRequest("parked/1/value", ROWS);
    const Server server = startPlain();
    const HttpAnswer alone = ask(server, request, 0x7f000003);  // known costly from now on
    ASSERT_EQ(alone.status, 200);
    ASSERT_GT(alone.body.size(), 1024u * 1024u);
    const auto threads = [] {
        std::error_code ignored;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored))
            ++count;
        return count;
    };
    struct Shape {
        std::size_t addresses;
        std::size_t each;
    };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A crowd of 1,100 is taken in there for longer than the probes wait; 300 waits, a thread
    // each, are still far past the bound on the server's threads.
    const Shape crowds[] = {{10, 30}, {100, 3}};
#else
    const Shape crowds[] = {{10, 110}, {275, 4}};
#endif
    uint32_t costlyFrom = 0x7f000004;
    for (const auto& shape : crowds) {
        const std::string what = std::to_string(shape.addresses) + " x " + std::to_string(shape.each) + " clients";
        const std::size_t crowdSize = shape.addresses * shape.each;
        const std::size_t before = threads();
        RepeatingClients crowd(server.port, shape.addresses, shape.each, request);
        ASSERT_TRUE(eventually([&] {
            return crowd.begun() >= 6 && crowd.asked() == crowdSize &&
                   interface::testing::acceptQueueOf(server.port) == 0;
        })) << what << ": " << crowd.asked() << " asked";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // The server's threads beyond those it had, the crowd's own taken out.
        std::size_t most = threads() - crowdSize;
        std::string failures;
        const std::chrono::milliseconds small =
            slowestAnswer(server, std::chrono::milliseconds(2000), failures, 0x7f000002);
        most = std::max(most, threads() - crowdSize);
        const CostlyProbe costly = costlyProbe(server, crowd, request, costlyFrom++);
        most = std::max(most, threads() - crowdSize);
        std::printf("%s asking %zu-byte answers: threads %zu before, at most %zu beside; small query %lld ms, a new "
                    "address's costly query %lld ms, %zu of the crowd's answers ended meanwhile beyond its "
                    "addresses' first round\n",
                    what.c_str(), alone.body.size(), before, most, static_cast<long long>(small.count()),
                    static_cast<long long>(costly.took.count()), costly.beyondRound);
        EXPECT_LT(most, before + 200) << what;
        EXPECT_LT(small, TURNS_SMALL_BOUND) << what << "\n" << failures;
        EXPECT_EQ(costly.answer.status, 200) << what;
        EXPECT_EQ(costly.answer.body.size(), alone.body.size()) << what;
        EXPECT_LT(costly.beyondRound, std::max<std::size_t>(40, crowdSize / 10)) << what;
    }
}


// Costly queries whose clients leave while they wait for a turn: with every turn held by a
// client taking its answer a byte a second, 20 more clients ask for the same answer and close
// their connections half a second later. Once the turns are free, none of their queries runs
// (each would read its rows and make its answer for nobody), as a request whose client left
// while it was queued is not begun.
TEST_F(DbQueryServerClientsTest, CostlyQueriesWhoseClientsLeftAreNotRun) {
    constexpr int ROWS = 15000;  // an answer of about 5 MB, more than a socket takes at once
    const std::size_t TURNS = 2 * interface::defaultWorkerCount();  // the server's costly answers at once
    core();
    const std::string request = largeAnswerRequest("leaving/1/value", ROWS);
    const Server server = startPlain();
    const auto runs = [&] {
        const std::string log = testLog();
        std::size_t count = 0;
        for (std::size_t at = log.find("query elapsed time"); at != std::string::npos;
             at = log.find("query elapsed time", at + 1))
            ++count;
        return count;
    };
    {
        SlowAnswerReaders holding(server.port, TURNS, request, std::chrono::seconds(1), 0x7f000201);
        ASSERT_TRUE(holding.allAnswersBegin(std::chrono::seconds(60)));
        ASSERT_EQ(runs(), TURNS) << testLog();
        std::vector<int> leaving;
        for (uint32_t i = 0; i < 20; ++i) {
            const int fd = connectLoopback(server.port, 0, 0x7f000301 + i);
            if (fd >= 0 && interface::testing::sendAll(fd, request)) leaving.push_back(fd);
            else if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(leaving.size(), 20u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int fd : leaving) ::close(fd);
        // Their waits see them gone within a look (200 ms) of the hub's.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The turns free, whatever was still waiting would run now.
    EXPECT_TRUE(eventually([&] { return answersPing(server.port); }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(runs(), TURNS) << testLog().substr(0, 3000);
    // The server still makes costly answers: the turns were given back.
    const HttpAnswer after = ask(server, request, 0x7f000401);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(runs(), TURNS + 1);
}

}  // namespace
}  // namespace quor::core::component::testing
