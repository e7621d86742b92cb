// The connection hub alone, on a listening socket of 127.0.0.1, with a worker that reads what
// it is handed up to its end and answers how many bytes that was: which requests a worker gets
// and when (whole, or cut short with the connection to close), the 408 of requests not whole in
// time, the budget that large bodies share, which waiting connection is evicted for a new one,
// and a stop that does not wait for clients. Deadlines and sizes are shortened for speed; the
// server's own are tested through CoreInterface (core_interface_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_hub.h"
#include "socket_clients.h"

namespace quor::core::interface {
namespace {

using namespace std::chrono_literals;
using testing::connectLoopback;
using testing::readUntilClosed;
using testing::sendAll;

constexpr std::size_t BIG_ANSWER = 1 << 20;

// How long a request may wait for a place it is owed while others hold theirs for long: answers
// asked from this process took up to 1.4 s on a machine busy on every core. What it would wait
// behind is made far longer: "/slow" requests held until the request was answered, streams
// without end, a time-out of 5 s.
constexpr auto OWED_PLACE_BOUND = 3s;
// Long enough that a request waiting behind a "/slow" one shows as a failed exchange.
constexpr auto SLOW_HELD = 60s;
constexpr std::size_t BUILT_ANSWER = 2 << 20;
// The text every "/shared" answer is: bytes that differ along it, so that a misplaced piece shows.
const std::shared_ptr<const std::string> SHARED_TEXT = [] {
    std::string text(BIG_ANSWER, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return std::make_shared<const std::string>(std::move(text));
}();

// What a "/burn" request costs of the processor.
constexpr auto BURN_TIME = 3ms;

// The thread sanitizer, and the address sanitizer unoptimised (the debug mode), make the hub's
// work on each connection several times slower: crowds are smaller and bounds longer there (a
// crowd of 199 x 3 in the debug mode: another client's read 3.9 s, a change 2.7 s).
#if defined(__SANITIZE_THREAD__) || (defined(__SANITIZE_ADDRESS__) && !defined(NDEBUG))
constexpr bool SLOW_HUB = true;
#else
constexpr bool SLOW_HUB = false;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Keeps the calling thread on the processor for that much of its own processor time.
void burnProcessor(std::chrono::nanoseconds time) {
    const auto used = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto end = used() + time;
    while (used() < end) {
    }
}

// Polls until the condition holds; false after 20 s, or 60 s where the hub is slow: a crowd set
// up under the thread sanitizer on a machine busy on every core took more than 20 s to be
// served a round, which is a set-up's wait, not what a test bounds.
bool eventually(const std::function<bool()>& condition) {
    // Only a guard against a hang: an optimised address-sanitized hub beside a loaded machine
    // took more than 20 s to begin two starts of a crowd of 199 x 3 once.
    const auto deadline = std::chrono::steady_clock::now() + (SANITIZED ? 60s : 20s);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What a worker was handed.
struct Served {
    std::string request;
    bool closeConnection;
};

class HubTest : public ::testing::Test {
protected:
    // A hub with these settings behind a listener on a free port.
    void start(ConnectionHubSettings settings, const SocketTransport& transport = PLAIN_TRANSPORT,
               void* transportContext = nullptr) {
        listener_ = testing::listenLoopback(port_);
        ASSERT_GE(listener_, 0);
        hub_ = std::make_unique<ConnectionHub>(
            settings, [this](httplib::Stream& stream, bool close, bool& closed) { return serve(stream, close, closed); },
            transport, transportContext);
        if (watchBacklog_) hub_->watchBacklog(listener_);
        hub_->start();
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;  // the listener was shut down
                // As over a slow link: the kernel holds little of an answer the client does not take.
                if (sendBuffer_ > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
                hub_->add(fd);
            }
        });
    }
    void TearDown() override {
        if (listener_ >= 0) {
            shutdown(listener_, SHUT_RDWR);
            acceptor_.join();
            close(listener_);
        }
        releaseSlow();  // a test that failed before releasing them does not wait for them here
        hub_.reset();
        std::lock_guard lock(slowMutex_);
        slowDone_ = false;
    }

    // Reads the request to its end; a request for "/large" is answered with pieces until the
    // client stops taking them, one for "/stream" with a byte each 50 ms while the stream says
    // it is writable (as an event stream), one for "/big" with BIG_ANSWER bytes in one write (as
    // the library sends a body it holds), one for "/bytes/<n>" likewise with n bytes, any other
    // with the count of bytes read ("PUT /slow" and "GET /slow" once slowFor_ has passed or
    // releaseSlow() was called).
    bool serve(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
        std::string request;
        char buffer[4096];
        for (ssize_t n; (n = stream.read(buffer, sizeof buffer)) > 0;) request.append(buffer, static_cast<size_t>(n));
        {
            std::lock_guard lock(mutex_);
            served_.push_back({request, closeConnection});
        }
        if (request.rfind("GET /large ", 0) == 0) {
            const std::string piece(1 << 20, 'x');
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
            if (stream.write(head.data(), head.size()) < 0) return false;
            while (stream.write(piece.data(), piece.size()) > 0) {
            }
            connectionClosed = true;
            return false;
        }
        if (request.rfind("GET /stream ", 0) == 0) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
            if (stream.write(head.data(), head.size()) < 0) return false;
            while (stream.is_writable() && stream.write("x", 1) == 1) std::this_thread::sleep_for(50ms);
            connectionClosed = true;
            return false;
        }
        // As a costly handler:
        if (request.rfind("PUT /slow ", 0) == 0 || request.rfind("GET /slow ", 0) == 0) {
            std::unique_lock lock(slowMutex_);
            slowReleased_.wait_for(lock, slowFor_, [this] { return slowDone_; });
        }
        if (request.rfind("GET /costly ", 0) == 0) std::this_thread::sleep_for(100ms);
        // As an answer whose cost is the processor's (a listing copied for its reader).
        if (request.rfind("GET /burn ", 0) == 0) burnProcessor(BURN_TIME);
        // As a change under an exclusive lock:
        if (request.rfind("PUT /locked ", 0) == 0) {
            std::lock_guard exclusive(locked_);
            std::this_thread::sleep_for(100ms);
        }
        // As a change whose answer is long to write (a method's large result) once it has let
        // go of the lock:
        if (request.rfind("PUT /answers ", 0) == 0) {
            {
                std::lock_guard exclusive(locked_);
                std::this_thread::sleep_for(50ms);
            }
            ConnectionHub::leaveExclusivePlace();
            std::this_thread::sleep_for(2s);
        }
        // As a start of a large instance: a moment under the lock, then a wait for the core
        // (its premains) out of its place.
        if (request.rfind("PUT /waits ", 0) == 0) {
            {
                std::lock_guard exclusive(locked_);
                std::this_thread::sleep_for(150ms);
            }
            ConnectionHub::stepAsideWhileWaiting();
            std::this_thread::sleep_for(1500ms);
        }
        // As a start of an instance whose turn another start may hold: it waits for the turn out
        // of its place and is not begun when its client left meanwhile; begun, it checks a moment
        // under the lock, then waits for its premain (premain_, or until releaseSlow()) out of
        // its place, the turn held.
        // The turn held is said to the hub (turnHeld_, for wouldWait), and its release rung on
        // bell_.
        if (request.rfind("PUT /turn ", 0) == 0) {
            std::unique_lock turn(turn_, std::try_to_lock);
            bool begin = true;
            if (!turn.owns_lock()) {
                ConnectionHub::stepAsideWhileWaiting();
                turn.lock();
                begin = ConnectionHub::returnAfterWaiting();
            }
            turnHeld_.store(true);
            const std::shared_ptr<void> given(nullptr, [&](void*) {
                turnHeld_.store(false);
                turn.unlock();
                bell_->ring();
            });
            if (begin) {
                {
                    std::lock_guard exclusive(locked_);
                    {
                        std::lock_guard lock(mutex_);
                        startsBegun_.push_back(std::chrono::steady_clock::now());
                    }
                    std::this_thread::sleep_for(20ms);
                }
                ConnectionHub::leaveExclusivePlace();
                ConnectionHub::stepAsideWhileWaiting();
                std::unique_lock lock(slowMutex_);
                slowReleased_.wait_for(lock, premain_, [this] { return slowDone_; });
            }
        }
        // As a start whose check fails once it has its instance's turn: it waits for the turn out
        // of its place, comes back, checks 200 ms under the lock and answers at once, its
        // exclusive place left as the request ends.
        if (request.rfind("PUT /refused ", 0) == 0) {
            ConnectionHub::stepAsideWhileWaiting();
            std::lock_guard turn(turn_);
            if (ConnectionHub::returnAfterWaiting()) {
                std::lock_guard exclusive(locked_);
                std::this_thread::sleep_for(200ms);
            }
        }
        // As a large listing: long to build, then written in one piece.
        if (request.rfind("GET /built ", 0) == 0) {
            std::this_thread::sleep_for(builtFor_);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BUILT_ANSWER) +
                                       "\r\n\r\n" + std::string(BUILT_ANSWER, 'x');
            stream.write(answer.data(), answer.size());
            connectionClosed = closeConnection;
            return true;
        }
        // As a listing made once for its readers: a text shared by every answer, said so to the
        // hub ("/unlike": said so, but the body is another text's of the same size).
        const bool unlike = request.rfind("GET /unlike ", 0) == 0;
        if (request.rfind("GET /shared ", 0) == 0 || unlike) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SHARED_TEXT->size()) + "\r\n\r\n";
            const std::string body = unlike ? std::string(SHARED_TEXT->size(), 'y') : *SHARED_TEXT;
            ConnectionHub::answerIsSharedText(SHARED_TEXT);
            stream.write(head.data(), head.size());  // as the library writes them: the head, then the body
            stream.write(body.data(), body.size());
            connectionClosed = closeConnection;
            return true;
        }
        const bool sized = request.rfind("GET /bytes/", 0) == 0;
        if (request.rfind("GET /big ", 0) == 0 || sized) {
            const std::size_t size = sized ? std::stoul(request.substr(11)) : BIG_ANSWER;
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
            stream.write(answer.data(), answer.size());  // a short count would pass unseen
            connectionClosed = closeConnection;
            return true;
        }
        const std::string count = std::to_string(request.size());
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count;
        stream.write(answer.data(), answer.size());
        connectionClosed = closeConnection;
        return true;
    }

    // How many starts ("PUT /turn") were begun after the moment.
    std::size_t startsBegunAfter(std::chrono::steady_clock::time_point moment) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(startsBegun_.begin(), startsBegun_.end(), [&](const auto& begun) { return begun > moment; }));
    }

    std::vector<Served> served() {
        std::lock_guard lock(mutex_);
        return served_;
    }

    // Ends the "/slow" requests being served and those to come at once.
    void releaseSlow() {
        {
            std::lock_guard lock(slowMutex_);
            slowDone_ = true;
        }
        slowReleased_.notify_all();
    }

    ConnectionHubSettings quick() const {
        ConnectionHubSettings settings;
        settings.workers = 2;
        settings.keepAliveMaxCount = 1;  // every answer closes: a client reads until then
        settings.headLimit = 1024;
        settings.bodyLimit = 4096;
        settings.connectionAllowance = 8192;
        return settings;
    }

    // Four workers, one place kept for /ping, two places an address; with `locking`, PUTs wait
    // for the exclusive lock in one place.
    ConnectionHubSettings crowded(bool locking) const {
        ConnectionHubSettings settings = quick();
        settings.workers = 4;
        settings.placesForShort = 1;
        settings.isShort = [](std::string_view head) { return head.rfind("GET /ping ", 0) == 0; };
        settings.placesPerAddress = 2;
        if (locking) {
            settings.isExclusive = [](std::string_view head) { return head.rfind("PUT ", 0) == 0; };
            settings.placesForExclusive = 1;
        }
        return settings;
    }

    // crowded(true), where a PUT with "X-Call: 1" is a call (isExclusiveCall).
    ConnectionHubSettings crowdedWithCalls() const {
        ConnectionHubSettings settings = crowded(true);
        settings.isExclusiveCall = [](std::string_view head) { return head.find("\r\nX-Call: 1\r\n") != head.npos; };
        return settings;
    }

    int port_ = 0;
    int listener_ = -1;
    int sendBuffer_ = 0;  // of accepted sockets, when set before start()
    bool watchBacklog_ = false;  // the hub sees the listener's backlog, when set before start()
    std::unique_ptr<ConnectionHub> hub_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<Served> served_;  // guarded by mutex_
    std::mutex locked_;
    std::mutex turn_;  // an instance's turn
    std::atomic<bool> turnHeld_{false};
    const std::shared_ptr<QueueBell> bell_ = std::make_shared<QueueBell>();
    std::chrono::milliseconds premain_{300};
    std::vector<std::chrono::steady_clock::time_point> startsBegun_;  // guarded by mutex_
    // A test that bounds a wait which a "/slow" request would cause holds such requests far
    // longer than the bound and releases them once it has timed the wait.
    std::chrono::milliseconds slowFor_{1000};  // set before start()
    std::chrono::milliseconds builtFor_{100};  // what a "/built" answer takes to build
    std::mutex slowMutex_;
    std::condition_variable slowReleased_;
    bool slowDone_ = false;  // guarded by slowMutex_
};

// Sends the pieces 20 ms apart and reads until the hub closes, or `within` has passed; from: the
// client's own address.
std::string exchange(int port, const std::vector<std::string>& pieces, uint32_t from = 0,
                     std::chrono::milliseconds within = 5s) {
    int fd = connectLoopback(port, 0, from);
    if (fd < 0) return "no connection";
    for (const std::string& piece : pieces) {
        sendAll(fd, piece);
        std::this_thread::sleep_for(20ms);
    }
    std::string got = readUntilClosed(fd, within);
    close(fd);
    return got;
}

std::string answerOf(std::size_t count) {
    const std::string text = std::to_string(count);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A worker gets a request once it is whole, however slowly it came, and reads nothing past it.
TEST_F(HubTest, WorkersGetWholeRequestsAndNothingPastThem) {
    ConnectionHubSettings settings = quick();
    settings.bodyLimit = 1 << 20;
    settings.sharedBudget = 4 << 20;
    start(settings);
    const std::string body(1 << 20, 'b');
    const std::string stated = "PUT /a HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
    const std::string chunked = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunks = "5;name=value\r\nhello\r\n80000\r\n" + body.substr(0, 0x80000) + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string request;  // as the worker reads it
    } cases[] = {
        {"head alone", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"head a line at a time", {"GET /a HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"large stated body in pieces",
         {stated, body.substr(0, 300000), body.substr(300000, 700000), body.substr(1000000)},
         stated + body},
        {"chunked body in pieces", {chunked, chunks.substr(0, 9), chunks.substr(9, 30), chunks.substr(39)}, chunked + chunks},
        {"a second request behind the first",
         {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
         "GET /a HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(port_, c.pieces), answerOf(c.request.size())) << c.name;
        ASSERT_FALSE(served().empty()) << c.name;
        EXPECT_EQ(served().back().request, c.request) << c.name;
    }
    EXPECT_EQ(hub_->reservedBytes(), 0u);
}

// A client that announces its body with "Expect: 100-continue" is asked for it by the hub, and
// the worker gets the request without the expectation.
TEST_F(HubTest, ExpectedBodiesAreAskedFor) {
    start(quick());
    int fd = connectLoopback(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    char buffer[64];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "abc");
    const std::string request = "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(readUntilClosed(fd), answerOf(request.size()));
    close(fd);
    EXPECT_EQ(served().back().request, request);
}

// What the hub cannot hold goes to a worker cut short, with its connection to close after the
// answer, so that the library refuses it from what it has (the worker here answers anything).
TEST_F(HubTest, RequestsTheHubCannotHoldAreCutShortAndClosed) {
    ConnectionHubSettings settings = quick();
    settings.keepAliveMaxCount = 5;  // the closing comes from the cut alone
    start(settings);
    const std::string longHead = "GET /a HTTP/1.1\r\n" + std::string(2000, 'h') + "\r\n\r\n";
    const std::string over = "PUT /a HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
    const std::string chunked = "PUT /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string request;    // as the worker reads it
        bool askedFor = false;  // "100 Continue" came before the answer
    } cases[] = {
        {"head over the limit at once", {longHead}, longHead.substr(0, 1024)},
        {"head over the limit in pieces", {longHead.substr(0, 600), longHead.substr(600, 600)}, longHead.substr(0, 1024)},
        {"body over the limit, answered at once", {over, std::string(2500, 'b'), std::string(2500, 'b')}, over},
        {"body over the limit, never asked for",
         {"PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"},
         over},
        {"chunk size that is no number", {chunked + "zz\r\n"}, chunked + "zz\r\n"},
        {"chunk without its line end", {chunked + "2\r\nabX\r\n"}, chunked + "2\r\nabX\r\n"},
        {"chunk size of 2^56", {chunked + "100000000000000\r\nabc"}, chunked + "100000000000000\r\nabc"},
        // Past the limit, chunked bodies are handed on as stated ones, for the same refusal.
        {"chunks announcing more than the limit",
         {"PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-After: y\r\n\r\n800\r\n" +
          std::string(0x800, 'c') + "\r\n1000\r\n"},
         "PUT /a HTTP/1.1\r\nHost: x\r\nX-After: y\r\nContent-Length: 4097\r\n\r\n"},
        {"a whole chunked body past the limit", {chunked + "1001\r\n" + std::string(0x1001, 'c') + "\r\n0\r\n\r\n"},
         "PUT /a HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"},
        {"chunks passing the limit once asked for",
         {"PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", "800\r\n" +
          std::string(0x800, 'c') + "\r\n", "800\r\n" + std::string(0x800, 'c') + "\r\n1\r\n"},
         "PUT /a HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", true},
        {"a stated length too long to hold",
         {"PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999999999999999999\r\n\r\n"},
         "PUT /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        // Heads whose body the library would misread lose their empty line: the library's
        // refusal of a head that does not end.
        {"two lengths", {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
         "PUT /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n"},
        {"a negative length", {"PUT /a HTTP/1.1\r\nContent-Length: -1\r\n\r\nabcd"},
         "PUT /a HTTP/1.1\r\nContent-Length: -1\r\n"},
        {"a transfer coding other than chunked", {"PUT /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabcd"},
         "PUT /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"},
    };
    for (const auto& c : cases) {
        const std::size_t before = served().size();
        std::string got = exchange(port_, c.pieces);
        const std::string continued = c.askedFor ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
        EXPECT_EQ(got, continued + answerOf(c.request.size())) << c.name;  // closed after
        ASSERT_EQ(served().size(), before + 1) << c.name;
        EXPECT_EQ(served().back().request, c.request) << c.name;
        EXPECT_TRUE(served().back().closeConnection) << c.name;
    }
}

// A request not whole in time is answered 408 and closed, and no worker sees it: a body that
// comes too slowly in all, one that pauses too long, a head that never ends.
TEST_F(HubTest, RequestsNotWholeInTimeAre408) {
    ConnectionHubSettings settings = quick();
    settings.idleTimeout = 300ms;
    settings.headDeadline = 400ms;
    settings.bodyDeadline = 600ms;
    start(settings);
    const std::string head = "PUT /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    const struct {
        const char* name;
        std::string first;
        std::chrono::milliseconds period;  // then a byte each period
    } cases[] = {
        {"body too slow in all", head, 100ms},
        {"body pausing past the idle time", head + "a", 2000ms},
        {"head never ending", "GET /a HTTP/1.1\r\n", 100ms},
    };
    std::vector<int> sockets;
    std::vector<std::future<std::string>> answers;
    for (const auto& c : cases) {
        int fd = connectLoopback(port_);
        ASSERT_GE(fd, 0);
        sendAll(fd, c.first);
        answers.push_back(std::async(std::launch::async, [fd, period = c.period] {
            std::atomic<bool> done{false};
            std::thread trickle([&] {
                for (auto next = std::chrono::steady_clock::now() + period; !done.load();
                     std::this_thread::sleep_for(5ms)) {
                    if (std::chrono::steady_clock::now() < next) continue;
                    send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    next += period;
                }
            });
            std::string got = readUntilClosed(fd, 3s);
            done.store(true);
            trickle.join();
            return got;
        }));
        sockets.push_back(fd);
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        std::string got = answers[i].get();
        EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ") << cases[i].name << ": " << got;
        EXPECT_EQ(got.find("<still open>"), std::string::npos) << cases[i].name;
    }
    for (int fd : sockets) close(fd);
    EXPECT_TRUE(served().empty());
}

// Large bodies share the budget: more of them at once than it holds are all served, each once
// the one before freed its room, and the bytes reserved never pass the budget.
TEST_F(HubTest, LargeBodiesShareTheBudget) {
    ConnectionHubSettings settings = quick();
    settings.bodyLimit = 1 << 20;
    settings.connectionAllowance = 64 * 1024;
    settings.sharedBudget = 2 << 20;  // two bodies at a time
    start(settings);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), hub_->reservedBytes()));
            std::this_thread::sleep_for(100us);
        }
    });
    const std::string request = "PUT /a HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b');
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 6; ++i)
        // Each waits for two before it at most; a body never let in waits for ever. (Six 1 MiB
        // bodies through a thread-sanitized hub on a busy machine took more than 5 s.)
        clients.push_back(std::async(std::launch::async, [&] { return exchange(port_, {request}, 0, 20s); }));
    for (auto& client : clients) EXPECT_EQ(client.get(), answerOf(request.size()));
    done.store(true);
    watch.join();
    EXPECT_GT(most.load(), 1u << 20);
    EXPECT_LE(most.load(), settings.sharedBudget);
    EXPECT_EQ(hub_->reservedBytes(), 0u);
}

bool isOpen(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

bool closes(int fd) { return readUntilClosed(fd, 2s).empty(); }

// The peer ended the connection (a TLS one may send its close alert first) within the time.
bool ends(int fd, std::chrono::milliseconds within) {
    pollfd entry{fd, POLLRDHUP, 0};
    return poll(&entry, 1, static_cast<int>(within.count())) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A new connection beyond the limit makes room by evicting the waiting one that costs least
// to lose: idle after an answer (the longest idle first), then silent past its grace, then
// inside a request without a byte for the grace. Neither a new silent one nor a request still
// progressing is evicted while new silent ones are there: the next connection waits, and is
// answered once one of the new ones is past its grace.
TEST_F(HubTest, EvictionTakesWhatCostsLeastToLose) {
    ConnectionHubSettings settings = quick();
    settings.keepAliveMaxCount = 5;
    settings.maxWaiting = 6;
    settings.speakGrace = 1500ms;
    settings.idleTimeout = 20s;
    settings.headDeadline = 20s;
    settings.bodyDeadline = 20s;
    start(settings);
    auto open = [&] {
        int fd = connectLoopback(port_);
        std::this_thread::sleep_for(30ms);  // the hub has taken it in
        return fd;
    };
    std::vector<int> answered;
    for (int i = 0; i < 2; ++i) {
        answered.push_back(open());
        sendAll(answered.back(), "GET /a HTTP/1.1\r\n\r\n");
        char buffer[256];
        ASSERT_GT(recv(answered.back(), buffer, sizeof buffer, 0), 0);
        std::this_thread::sleep_for(30ms);
    }
    const int stalled = open();
    sendAll(stalled, "PUT /a HTTP/1.1\r\nContent-Length: 100\r\n\r\nab");  // inside a body from now on
    const int oldSilent = open();
    // A request in progress: a byte of its body every 100 ms until the test ends.
    testing::SlowBodySenders trickle(port_, 1, "PUT /a HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "b", 1000, 100ms);
    const int progressing = trickle.sockets().at(0);
    std::this_thread::sleep_for(1600ms);  // all past their grace
    const auto freshOpened = std::chrono::steady_clock::now();
    const int fresh = open();  // six waiting now

    std::vector<int> newcomers;
    for (int expected : {answered[0], answered[1], oldSilent, stalled}) {
        newcomers.push_back(open());
        EXPECT_TRUE(closes(expected));
        EXPECT_TRUE(isOpen(progressing));
    }

    // Left: the progressing request and new silent ones. The next one waits, its request
    // unread, until the oldest of them (fresh) is past its grace and makes room. Timed from
    // fresh's opening, which the grace counts from: the evictions before the next one may take
    // a busy machine long enough to leave less than a second of the grace.
    const int last = connectLoopback(port_);
    sendAll(last, "GET /a HTTP/1.1\r\n\r\n");
    char buffer[256];
    EXPECT_GT(recv(last, buffer, sizeof buffer, 0), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - freshOpened, 1s);
    EXPECT_TRUE(closes(fresh));
    EXPECT_TRUE(isOpen(progressing));
    for (int fd : newcomers) EXPECT_TRUE(isOpen(fd));
    for (int fd : newcomers) close(fd);
    for (int fd : {answered[0], answered[1], stalled, oldSilent, fresh, last}) close(fd);  // progressing: trickle's
}

// Behind a wave of connections that send nothing, many times what the hub watches, waiting in
// the listening backlog, a client is let in and answered within about twice the speak grace:
// silent ones make room the sooner the longer the backlog. With the whole grace each, the hub
// let in maxWaiting of them a grace, and the client waited wave / maxWaiting graces (10 s for
// the largest wave here). Without a backlog, a new silent connection keeps its whole grace.
TEST_F(HubTest, WavesOfSilentConnectionsLetNewcomersInSoon) {
    ConnectionHubSettings settings = quick();
    settings.maxWaiting = 8;
    settings.speakGrace = 1s;
    settings.idleTimeout = 20s;
    settings.headDeadline = 20s;
    watchBacklog_ = true;
    start(settings);
    const std::string request = "GET /a HTTP/1.1\r\n\r\n";
    // No backlog: a new connection that is silent is not evicted for the next within its grace,
    // however long that waits.
    std::vector<int> full;
    for (std::size_t i = 0; i < settings.maxWaiting; ++i) full.push_back(connectLoopback(port_));
    const int quiet = full.front();
    std::this_thread::sleep_for(300ms);  // longer than the shortest grace, within the whole
    const int next = connectLoopback(port_);
    EXPECT_FALSE(ends(quiet, 300ms));
    sendAll(quiet, request);
    EXPECT_EQ(readUntilClosed(quiet), answerOf(request.size()));
    for (int fd : full) close(fd);
    close(next);
    // Up to ten times the hub: beyond, the shortest grace (0.1 s) bounds how fast they go.
    for (std::size_t wave : {8, 40, 80}) {
        std::vector<int> silent;
        for (std::size_t i = 0; i < wave; ++i) silent.push_back(connectLoopback(port_));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(port_, {request}), answerOf(request.size())) << wave;
        // The whole grace for each would take wave / maxWaiting graces: 5 s and 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * settings.speakGrace + 1500ms) << wave;
        for (int fd : silent) close(fd);
    }
}

// A server's TLS context with a key and a certificate of its own, and a client's that trusts
// anything.
class TlsContexts {
public:
    TlsContexts() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
        SSL_CTX_use_certificate(server, certificate);
        SSL_CTX_use_PrivateKey(server, key);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;
    ~TlsContexts() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
    SSL_CTX* const server = SSL_CTX_new(TLS_server_method());
    SSL_CTX* const client = SSL_CTX_new(TLS_client_method());
};

// A TLS client of the hub on a blocking socket (a handshake may be begun without it).
struct TlsClient {
    TlsClient(SSL_CTX* context, int port) : fd(connectLoopback(port)), ssl(SSL_new(context)) { SSL_set_fd(ssl, fd); }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient() {
        SSL_free(ssl);
        close(fd);
    }
    // Sends its hello, and returns once the server answered it: the rest of the handshake is
    // the client's to send. The hello is made into memory and sent from there: made on the
    // socket, a server quick to answer (a busy machine's scheduling) had the client read the
    // answer at once and end the handshake before this returned.
    bool beginHandshake() {
        BIO* const hello = BIO_new(BIO_s_mem());
        BIO* const none = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(none, -1);  // nothing to read yet, not the end
        SSL_set_bio(ssl, none, hello);
        ERR_clear_error();  // SSL_get_error reads the thread's queue
        const int result = SSL_connect(ssl);
        bool waits = result == -1 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ;
        char* bytes = nullptr;
        const long length = BIO_get_mem_data(hello, &bytes);
        waits = waits && length > 0 && send(fd, bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length;
        BIO* const socket = BIO_new_socket(fd, BIO_NOCLOSE);
        SSL_set_bio(ssl, socket, socket);  // frees the two in memory
        return waits && waitFor(POLLIN);
    }
    // The whole handshake, and the server done with it too: its session tickets came.
    bool handshake() { return SSL_connect(ssl) == 1 && waitFor(POLLIN); }
    bool waitFor(short events) {
        pollfd entry{fd, events, 0};
        return poll(&entry, 1, 5000) == 1;
    }
    // The answer to a request, sent once the handshake is done; empty when it could not be.
    std::string ask(const std::string& request) {
        if (SSL_connect(ssl) != 1 || SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return "";
        std::string got;
        char buffer[256];
        for (int n; waitFor(POLLIN) && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
        return got;
    }
    const int fd;
    SSL* const ssl;
};

// TLS connections that finish their handshake and send nothing are idle, as connections kept
// alive after an answer, once past the short time a client has to begin its request: newcomers
// evict them, the longest idle first, and not another client still shaking hands, even past its
// first grace. (A connection let in anew at the end of its handshake was protected for the whole
// grace, and a crowd of them had newcomers evict the clients whose handshakes took longer.)
TEST_F(HubTest, SilentTlsConnectionsGoBeforeHandshakes) {
    TlsContexts tls;
    ConnectionHubSettings settings = quick();
    settings.maxWaiting = 4;
    settings.speakGrace = 1s;
    settings.idleTimeout = 20s;
    settings.headDeadline = 20s;
    start(settings, TLS_TRANSPORT, tls.server);
    TlsClient shaking(tls.client, port_);
    ASSERT_TRUE(shaking.beginHandshake());
    std::vector<std::unique_ptr<TlsClient>> silent;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 3) std::this_thread::sleep_for(settings.speakGrace + 100ms);  // all past their grace
        silent.push_back(std::make_unique<TlsClient>(tls.client, port_));
        ASSERT_TRUE(silent.back()->handshake()) << i;
        if (i < 3) continue;
        EXPECT_TRUE(ends(silent[i - 3]->fd, 2s)) << i;  // the longest idle
        EXPECT_FALSE(ends(shaking.fd, 0ms)) << i;
        std::this_thread::sleep_for(300ms);  // the newest past the time to begin a request
    }
    const std::string request = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_EQ(shaking.ask(request), answerOf(request.size()));
}

// A client done with its TLS handshake has a moment to begin its request: among connections
// that never began their handshakes, past their grace, a newcomer evicts one of those, not it.
TEST_F(HubTest, ClientsJustDoneWithTheirHandshakeBeginTheirRequest) {
    TlsContexts tls;
    ConnectionHubSettings settings = quick();
    settings.maxWaiting = 4;
    settings.idleTimeout = 20s;
    settings.headDeadline = 20s;
    start(settings, TLS_TRANSPORT, tls.server);
    std::vector<int> mute;
    for (int i = 0; i < 3; ++i) mute.push_back(connectLoopback(port_));
    std::this_thread::sleep_for(settings.speakGrace + 100ms);  // past their grace
    TlsClient client(tls.client, port_);
    ASSERT_TRUE(client.handshake());
    const int newcomer = connectLoopback(port_);
    EXPECT_TRUE(ends(mute[0], 2s));
    const std::string request = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_EQ(client.ask(request), answerOf(request.size()));
    for (int fd : mute) close(fd);
    close(newcomer);
}

// When every waiting connection is a request still progressing, a new one evicts the one whose
// last byte is oldest: requests that trickle cannot keep every newcomer out.
TEST_F(HubTest, RequestsAllProgressingMakeRoomOldestByteFirst) {
    ConnectionHubSettings settings = quick();
    settings.maxWaiting = 3;
    start(settings);
    std::vector<int> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(connectLoopback(port_));
        sendAll(requests.back(), "PUT /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
        std::this_thread::sleep_for(100ms);
    }
    const auto asked = std::chrono::steady_clock::now();
    const int newcomer = connectLoopback(port_);
    sendAll(newcomer, "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readUntilClosed(newcomer), answerOf(std::string("GET /a HTTP/1.1\r\n\r\n").size()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, OWED_PLACE_BOUND);  // not the 5 s idle time-out
    EXPECT_TRUE(closes(requests[0]));
    EXPECT_TRUE(isOpen(requests[1]));
    EXPECT_TRUE(isOpen(requests[2]));
    for (int fd : requests) close(fd);
    close(newcomer);
}

// Workers do not wait for clients that take their answers slowly: with more of them than
// workers, each taking a byte a second of a large answer, a short request is answered at once.
// An answer whose client took nothing of it for the write time-out is cut, and its connection
// closed although it was to be kept: the client sees fewer bytes than announced.
TEST_F(HubTest, SlowReadersOfLargeAnswersHoldNoWorker) {
    ConnectionHubSettings settings = quick();
    settings.keepAliveMaxCount = 5;
    settings.writeTimeout = 10s;  // what a worker waiting for its reader would hold up a request
    sendBuffer_ = 64 * 1024;
    start(settings);
    testing::SlowAnswerReaders readers(port_, 16, "GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(readers.allAnswersBegin(30s));
    const std::string shortRequest = "GET /a HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        int fd = connectLoopback(port_);
        ASSERT_GE(fd, 0);
        sendAll(fd, shortRequest);
        std::string got;
        char buffer[256];
        pollfd entry{fd, POLLIN, 0};
        while (got.size() < answerOf(shortRequest.size()).size() && poll(&entry, 1, 20000) > 0) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        EXPECT_EQ(got, answerOf(shortRequest.size()));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, OWED_PLACE_BOUND);
    }
    EXPECT_TRUE(readers.allClosedByServer(30s));  // still taking a byte a second
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BIG_ANSWER) + "\r\n\r\n";
    for (const std::string& answer : readers.answersOnceClosed(5s)) {
        EXPECT_EQ(answer.substr(0, head.size()), head);
        EXPECT_LT(answer.size(), head.size() + BIG_ANSWER);
        EXPECT_EQ(answer.find("<still open>"), std::string::npos);
    }
}

// A client that takes its answer steadily, but too slowly for its socket to turn writable within
// the write time-out (the kernel says so only once a third of its buffer is free), gets it whole.
TEST_F(HubTest, SteadySlowReadersGetWholeAnswers) {
    ConnectionHubSettings settings = quick();
    settings.writeTimeout = 250ms;
    sendBuffer_ = 128 * 1024;
    start(settings);
    const std::size_t size = 512 * 1024;
    int fd = connectLoopback(port_, 16 * 1024);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\n\r\n");
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {  // 6 KiB each 30 ms, about 200 KiB/s, until the hub closes
        char buffer[6 * 1024];
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 30) > 0) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(30ms);
    }
    close(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    EXPECT_EQ(got.size(), head.size() + size);
}

// Requests with a body leave places to those without: with more costly ones queued than
// there are workers, a request without a body is served at once, and the costly ones in turn.
TEST_F(HubTest, RequestsWithoutBodiesDoNotQueueBehindOnesWithBodies) {
    ConnectionHubSettings settings = quick();
    settings.workers = 3;
    settings.placesWithoutBodies = 1;
    slowFor_ = SLOW_HELD;
    start(settings);
    const std::string costly = "PUT /slow HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 6; ++i)
        queued.push_back(std::async(std::launch::async, [&] { return exchange(port_, {costly}, 0, 30s); }));
    ASSERT_TRUE(eventually([&] { return served().size() == 2; }));  // two served, four queued
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    const std::string request = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_EQ(exchange(port_, {request}), answerOf(request.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, OWED_PLACE_BOUND);
    releaseSlow();
    for (auto& answer : queued) EXPECT_EQ(answer.get(), answerOf(costly.size()));
}

// The answer's time as a client sees it, sent from the address given. It waits up to
// PROBE_LIMIT, far past any bound, so that a failure shows the whole wait, not the 5 s after
// which an exchange gives up.
std::chrono::milliseconds timeToAnswer(int port, const std::string& request, const std::string& expected,
                                       uint32_t from = 0) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(port, {request}, from, testing::PROBE_LIMIT), expected);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

constexpr uint32_t OTHER_CLIENT = 0x7f000002;  // 127.0.0.2

// One client's many costly requests take at most its places: with more of them queued than
// there are workers, a short request and another client's request are served at once, and the
// costly ones all in turn.
TEST_F(HubTest, OneClientsQueueHoldsUpNeitherShortRequestsNorOtherClients) {
    ConnectionHubSettings settings = crowded(false);
    slowFor_ = SLOW_HELD;
    start(settings);
    const std::string costly = "GET /slow HTTP/1.1\r\n\r\n";
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 5; ++i)
        queued.push_back(std::async(std::launch::async, [&] { return exchange(port_, {costly}, 0, 30s); }));
    ASSERT_TRUE(eventually([&] { return served().size() == 2; }));  // two served, three queued
    std::this_thread::sleep_for(200ms);
    const std::string ping = "GET /ping HTTP/1.1\r\n\r\n";
    EXPECT_LT(timeToAnswer(port_, ping, answerOf(ping.size())), OWED_PLACE_BOUND);
    const std::string other = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_LT(timeToAnswer(port_, other, answerOf(other.size()), OTHER_CLIENT), OWED_PLACE_BOUND);
    releaseSlow();
    for (auto& answer : queued) EXPECT_EQ(answer.get(), answerOf(costly.size()));
}

// Connections that each repeat a request, a new connection for each (the hub closes after an
// answer), from `addresses` addresses (`first`, by default 127.0.0.10, on), a thread each,
// until destroyed.
class RepeatingClients {
public:
    RepeatingClients(int port, std::size_t connections, uint32_t addresses, const std::string& request,
                     uint32_t first = FIRST) {
        for (std::size_t i = 0; i < connections; ++i)
            threads_.emplace_back([this, port, request, from = first + static_cast<uint32_t>(i) % addresses] {
                while (!done_.load()) {
                    int fd = connectLoopback(port, 0, from);
                    if (fd < 0) continue;
                    sendAll(fd, request);
                    // A look at done_ every 250 ms: hundreds of clients waking every 20 ms took
                    // the processor from the hub they load on a machine busy on every core.
                    for (char buffer[4096]; !done_.load();) {
                        pollfd entry{fd, POLLIN, 0};
                        if (poll(&entry, 1, 250) <= 0) continue;
                        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                    }
                    close(fd);
                }
            });
    }
    RepeatingClients(const RepeatingClients&) = delete;
    RepeatingClients& operator=(const RepeatingClients&) = delete;
    ~RepeatingClients() {
        done_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }

    static constexpr uint32_t FIRST = 0x7f00000a;  // 127.0.0.10

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A crowd of addresses (127.0.1.0 on) that each send the request once, over a connection of
// its own, and wait up to 60 s for the answer; destroyed once every one was answered.
class OneShotCrowd {
public:
    OneShotCrowd(int port, uint32_t addresses, const std::string& request) {
        for (uint32_t i = 0; i < addresses; ++i)
            threads_.emplace_back([port, request, from = FIRST + i] { exchange(port, {request}, from, 60s); });
    }
    OneShotCrowd(const OneShotCrowd&) = delete;
    OneShotCrowd& operator=(const OneShotCrowd&) = delete;
    ~OneShotCrowd() {
        for (std::thread& thread : threads_) thread.join();
    }

    static constexpr uint32_t FIRST = 0x7f000100;  // 127.0.1.0

private:
    std::vector<std::thread> threads_;
};

// Changes from three addresses new to the hub (127.0.0.240 on), each answered within the bound.
void expectNewAddressesAnswered(int port, const std::string& change, std::chrono::milliseconds bound) {
    for (uint32_t fresh = 0x7f0000f0; fresh < 0x7f0000f3; ++fresh)
        EXPECT_LT(timeToAnswer(port, change, answerOf(change.size()), fresh), bound) << "new address " << fresh;
}

// A client spread over many addresses takes no place from another. With 120 connections from
// one address to 40, each repeating a request that holds its place for long, or one that waits
// for the exclusive lock, a request of a new address (one without a body, or itself a change)
// waits for the next place its kind may take, not behind the queued requests of the addresses
// that have had service, nor, as the crowd begins, behind those of addresses as new as it with
// more requests queued; changes hold at most their place, so a request without one never waits
// for them. A probe's second request stands level with the least served of the crowd's
// addresses, so beside requests holding their places a second each ("/slow") it may wait for
// one of them to end (about 1.2 s, and what a machine busy on every core adds, up to 3 s: 3.1 s
// was seen; the fault: some 10 s), beside the others for 0.1-0.3 s. The "/slow" crowd comes
// from the addresses the "/costly" case before served: had it never had service, the probe's
// second request would wait, as it should, for the crowd's first round (some 10 s, see
// ACrowdsFirstMomentServesEveryAddressOnceBeforeAnyTwice).
TEST_F(HubTest, ClientsOverManyAddressesTakeNoPlaceFromAnother) {
    start(crowded(true));
    const struct {
        const char* load;
        uint32_t addresses;
        bool settled;  // the probe waits for every address of the load to be served twice; else for 8 served
        std::chrono::milliseconds bound;
    } cases[] = {
        {"GET /costly HTTP/1.1\r\n\r\n", 1, true, 1500ms},  {"GET /costly HTTP/1.1\r\n\r\n", 8, true, 1500ms},
        {"GET /costly HTTP/1.1\r\n\r\n", 40, true, 1500ms}, {"GET /slow HTTP/1.1\r\n\r\n", 40, false, 4s},
        {"PUT /locked HTTP/1.1\r\n\r\n", 1, true, 1500ms},  {"PUT /locked HTTP/1.1\r\n\r\n", 20, true, 1500ms},
        {"PUT /locked HTTP/1.1\r\n\r\n", 20, false, 1500ms},
    };
    uint32_t probeAddress = 0x7f0000c8;  // 127.0.0.200 on: a new client for each case
    for (const auto& c : cases) {
        const std::size_t before = served().size();
        RepeatingClients load(port_, 120, c.addresses, c.load);
        ASSERT_TRUE(eventually([&] { return served().size() >= before + (c.settled ? 2 * c.addresses : 0) + 8; }))
            << c.load << c.addresses;
        ++probeAddress;
        for (const std::string probe : {"GET /a HTTP/1.1\r\n\r\n", "PUT /locked HTTP/1.1\r\n\r\n"})
            EXPECT_LT(timeToAnswer(port_, probe, answerOf(probe.size()), probeAddress), c.bound)
                << probe.substr(0, 11) << " beside " << c.load << " from " << c.addresses << " addresses";
    }
}

// A change of another address waits for about one request of a crowd of addresses, whatever
// they repeat: calls (changes of their own kind, holding the exclusive lock 100 ms each) or
// other changes, from one address to 150, one connection each or three. The calls and the
// other changes take the exclusive place in turns, so a change waits behind at most one call,
// even when its address had more service than theirs (a change of a second, once each of
// theirs had its own: "heavy"); and an address new to the hub starts level with the hub as it
// comes (at an idle hub, with the most served address it knows), so a crowd of new ones does
// not go before an address served before it came (a small request: "light"). An address served again while a crowd of calls
// waits ("again") still waits for one call; served again while a crowd of changes waits, it
// has had more than each of them and waits for their first round (see
// ACrowdsFirstMomentServesEveryAddressOnceBeforeAnyTwice). Each case has a hub of its own,
// where no address had service.
TEST_F(HubTest, ChangesWaitForAboutOneRequestOfACrowdOfAddresses) {
    const std::string call = "PUT /locked HTTP/1.1\r\nX-Call: 1\r\n\r\n";
    const std::string change = "PUT /locked HTTP/1.1\r\n\r\n";
    const struct {
        const std::string& load;
        uint32_t addresses;
        std::size_t perAddress;
        std::string probe;  // what the probe's address had of the hub
    } cases[] = {
        {call, 1, 3, "heavy"},    {call, 20, 1, "heavy"},    {call, 20, 3, "heavy"},
        {call, 150, 1, "light"},  {call, 150, 3, "light"},   {call, 150, 1, "again"},
        {change, 1, 3, "light"},  {change, 150, 1, "light"}, {change, 150, 3, "light"},
    };
    // About one request of 100 ms, and what a machine busy on every core adds to an answer among
    // a crowd (up to 3 s, see PROBE_LIMIT); the faults wait for a round of the crowd: 15 s and
    // more behind 150 addresses, and behind 20 "heavy" ones until each has had the probe's second
    // of service, some 16 s. (At 1.5 s, the probe beside 150 x 3 changes, a second test command
    // running beside this one, gave up after 5 s.)
    constexpr auto bound = 4s;
    for (const auto& c : cases) {
        const std::string what = std::string(&c.load == &call ? "calls" : "changes") + " from " +
                                 std::to_string(c.addresses) + " addresses, " + std::to_string(c.perAddress) +
                                 " connections each, the probe's address " + c.probe;
        TearDown();
        start(crowdedWithCalls());
        const std::string light = "GET /a HTTP/1.1\r\n\r\n";
        if (c.probe != "heavy") {
            ASSERT_EQ(exchange(port_, {light}, OTHER_CLIENT), answerOf(light.size())) << what;
        }
        const std::size_t before = served().size();
        RepeatingClients load(port_, c.addresses * c.perAddress, c.addresses, c.load);
        // Heavy: every address of the crowd served twice; else the crowd's first ones served,
        // the rest of its new addresses queued.
        const bool heavy = c.probe == "heavy";
        ASSERT_TRUE(eventually([&] { return served().size() >= before + (heavy ? 2 * c.addresses : 8); })) << what;
        const std::string slow = "PUT /slow HTTP/1.1\r\n\r\n";
        if (heavy) {
            ASSERT_EQ(exchange(port_, {slow}, OTHER_CLIENT), answerOf(slow.size())) << what;
        }
        if (c.probe == "again") {
            EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT), bound) << what;
        }
        EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT), bound) << what;
    }
}

// An address new to the hub goes by turns with the known address it ties with, whoever else
// takes places between their ties: beside a crowd of calls (100 ms each, every one from an
// address new to the hub), a known address that repeats small changes back to back, and so has
// the least service of the known, does not keep a new address's change out. (The new change
// took the known one's service and lost every tie to it when the kinds went by turns at every
// place, the place before each tie having gone to a new address's call.)
TEST_F(HubTest, ANewAddressGoesByTurnsWithTheKnownOneItTiesWith) {
    start(crowdedWithCalls());
    const std::string change = "PUT /a HTTP/1.1\r\n\r\n";  // waits for the lock, holds it for no time
    ASSERT_EQ(exchange(port_, {change}, OTHER_CLIENT), answerOf(change.size()));
    // Calls of 100 ms, each from an address of its own, every one new to the hub.
    const std::string call = "PUT /locked HTTP/1.1\r\nX-Call: 1\r\n\r\n";
    OneShotCrowd calls(port_, 60, call);
    std::optional<RepeatingClients> known;
    known.emplace(port_, 1, 1, change, OTHER_CLIENT);
    std::this_thread::sleep_for(500ms);
    expectNewAddressesAnswered(port_, change, 1500ms);
    known.reset();
}

// An address new to the hub comes level with the least served of the addresses queued, not
// with those of a crowd that came before it: beside three addresses repeating calls (100 ms
// each) from before a crowd of 30 new addresses came with a call each, and an address first
// served after that crowd came that repeats small changes back to back, and so has less service
// than the three, a change of an address new to the hub does not wait behind each of that
// address's changes until the crowd is served (some 6 s).
TEST_F(HubTest, ANewAddressComesLevelWithTheLeastServedQueued) {
    start(crowdedWithCalls());
    const std::string call = "PUT /locked HTTP/1.1\r\nX-Call: 1\r\n\r\n";
    RepeatingClients early(port_, 3, 3, call);
    ASSERT_TRUE(eventually([&] { return served().size() >= 6; }));
    OneShotCrowd crowd(port_, 30, call);
    std::this_thread::sleep_for(300ms);
    const std::string change = "PUT /a HTTP/1.1\r\n\r\n";  // waits for the lock, holds it for no time
    std::optional<RepeatingClients> known;
    known.emplace(port_, 1, 1, change, OTHER_CLIENT);
    std::this_thread::sleep_for(300ms);
    expectNewAddressesAnswered(port_, change, 1000ms);
    known.reset();
}

// A crowd's first moment: 40 addresses new to the hub come one after another, 15 ms apart, while
// the first of them are served, each repeating a change; an address's standing is what it had
// when it came, so every one of them is served once before any is served a third time, and an
// address that comes while the crowd still waits goes before the crowd's second round. (An
// address new to the hub took the least service of the queued addresses known before it came,
// again at each place: it rose with theirs as they were served, so the first ones of the crowd
// kept the last ones out while the ones served after them had less service.)
TEST_F(HubTest, ACrowdsFirstMomentServesEveryAddressOnceBeforeAnyTwice) {
    start(crowded(true));
    constexpr uint32_t CROWD = 40;
    std::atomic<bool> done{false};
    std::vector<std::thread> crowd;
    for (uint32_t i = 0; i < CROWD; ++i) {
        crowd.emplace_back([&, i] {
            const std::string change = "PUT /locked HTTP/1.1\r\nX-From: " + std::to_string(i) + "\r\n\r\n";
            while (!done.load()) exchange(port_, {change}, 0x7f000100 + i, 60s);
        });
        std::this_thread::sleep_for(15ms);
    }
    const std::string change = "PUT /locked HTTP/1.1\r\nX-From: probe\r\n\r\n";
    std::thread probe([&] { exchange(port_, {change}, OTHER_CLIENT, 60s); });
    const auto servedOf = [&] {
        std::vector<std::string> from;
        for (const Served& one : served()) {
            const std::size_t at = one.request.find("X-From: ");
            if (at != std::string::npos) from.push_back(one.request.substr(at + 8, one.request.find('\r', at) - at - 8));
        }
        return from;
    };
    // Until each of them was served once, or a crowd's address three times (the fault).
    const auto roundOf = [](const std::vector<std::string>& order) {
        std::map<std::string, std::size_t> times;
        std::size_t most = 0;
        for (const std::string& from : order) {
            most = std::max(most, ++times[from]);
            if (times.size() == CROWD + 1 || most == 3) break;
        }
        return std::pair{times.size(), most};
    };
    ASSERT_TRUE(eventually([&] {
        const auto [addresses, most] = roundOf(servedOf());
        return addresses == CROWD + 1 || most == 3;
    }));
    done = true;
    const std::vector<std::string> order = servedOf();
    const auto [addresses, most] = roundOf(order);
    EXPECT_EQ(addresses, CROWD + 1) << "an address of the crowd was served three times before every one had been once";
    EXPECT_LE(most, 2u);
    const auto probeAt = std::find(order.begin(), order.end(), "probe") - order.begin();
    EXPECT_LE(probeAt, static_cast<std::ptrdiff_t>(CROWD + 4)) << "the probe came after " << probeAt << " requests";
    for (std::thread& t : crowd) t.join();
    probe.join();
}

// The threads started while it lives (a hub's, its acceptor) run on one processor of those the
// process may use, as a core started under taskset; the calling thread, and the clients it
// starts then, on the others (on all, when there is one). Given back as it ends.
class ServerOnOneProcessor {
public:
    ServerOnOneProcessor() {
        pthread_getaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed_)) {
                CPU_SET(cpu, &one);
                break;
            }
        others_ = allowed_;
        if (CPU_COUNT(&allowed_) > 1) CPU_XOR(&others_, &allowed_, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ServerOnOneProcessor(const ServerOnOneProcessor&) = delete;
    ServerOnOneProcessor& operator=(const ServerOnOneProcessor&) = delete;
    ~ServerOnOneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_); }
    // Called once the server's threads are started.
    void clientsElsewhere() { pthread_setaffinity_np(pthread_self(), sizeof others_, &others_); }

private:
    cpu_set_t allowed_;
    cpu_set_t others_;
};

// A crowd arriving in a burst, each connection with its request costly to the processor: a
// request of another client, connected just after the crowd, is served as soon as its address's
// turn comes, not once the hub has taken in and read every connection of the crowd before it.
// The hub's threads on one processor, the clients on the others, as the core under taskset.
// Counted in the crowd's requests served between the probe's connecting and its being served,
// which the processor's speed and a busy machine's share of it change alike: up to 17 of 300
// and 24 of 600, against an eighth of the crowd. Before, 18-41%: the listening backlog went one
// connection a round of the waiting thread, and each first read grew the connection's buffer by
// 64 KiB written over, so the probe, last in, waited for the crowd's next 171-236 of 600 (and
// in the core beside 597 slow readers of a listing, a change 3.6-4.9 s). (A crowd of as many
// addresses as connections is not among the cases: there the probe's turn comes after one
// request of each, the first round of a crowd as new to the hub as it.)
TEST_F(HubTest, AnotherClientsRequestWaitsForItsTurnNotForACrowdArrivingInABurst) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer slows the hub's taking in of each connection, not a burn's processor time: under
    // the address sanitizer beside a loaded machine, 49 of 300.
    constexpr std::size_t SHARE = 4;
#else
    constexpr std::size_t SHARE = 8;
#endif
    const std::string burn = "GET /burn HTTP/1.1\r\n\r\n";
    const std::string probe = "GET /burn HTTP/1.1\r\nX-Probe: 1\r\n\r\n";
    for (const auto& [addresses, perAddress] : {std::pair{200u, 3u}, {100u, 6u}, {100u, 3u}, {1u, 300u}}) {
        const std::string what =
            std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
        TearDown();
        {
            std::lock_guard lock(mutex_);
            served_.clear();
        }
        ConnectionHubSettings settings = quick();
        settings.workers = 8;
        ServerOnOneProcessor processor;
        start(settings);
        processor.clientsElsewhere();
        std::vector<int> crowd;
        for (uint32_t i = 0; i < addresses * perAddress; ++i) {
            const int fd = connectLoopback(port_, 0, OneShotCrowd::FIRST + i % addresses);
            ASSERT_GE(fd, 0) << what;
            sendAll(fd, burn);
            crowd.push_back(fd);
        }
        // Those the hub served while the clients still connected (a busy machine may hold the
        // crowd's thread for long) are not the probe's wait.
        const std::size_t servedBefore = served().size();
        EXPECT_EQ(exchange(port_, {probe}, OTHER_CLIENT, testing::PROBE_LIMIT), answerOf(probe.size())) << what;
        const std::vector<Served> order = served();
        const auto probeAt = std::find_if(order.begin(), order.end(), [](const Served& one) {
                                 return one.request.find("X-Probe") != std::string::npos;
                             }) - order.begin();
        const std::size_t waitedFor =
            static_cast<std::size_t>(probeAt) - std::min(servedBefore, static_cast<std::size_t>(probeAt));
        EXPECT_LE(waitedFor, crowd.size() / SHARE)
            << what << ": the probe served after " << waitedFor << " more of the crowd (" << servedBefore
            << " served as it connected)";
        for (int fd : crowd) close(fd);
    }
}

// A request that waits for the core out of its place (a start of a large instance) counts its
// wait as its address's service: with 60 addresses each repeating such a request (150 ms in the
// exclusive place, then 1.5 s aside), another address that repeats changes of 100 ms waits for
// about one of theirs each time, not behind every one of them (9 s), as it would were their
// addresses served 150 ms a request. Its first change comes from an address new to the hub,
// which ties with the least served of them: the new and the known go by turns there, or it
// would tie with the next of them, each served in turn, for ever.
TEST_F(HubTest, WaitsForTheCoreCountAsService) {
    // Up to 3 s on a machine busy on every core (2.3 s once, a second test command beside this
    // one), against the fault's 9 s; a thread-sanitized hub on a busy machine took 3.9 s once.
    constexpr auto BOUND = SLOW_HUB ? 5s : 4s;
    start(crowded(true));
    const std::string waits = "PUT /waits HTTP/1.1\r\n\r\n";
    RepeatingClients load(port_, 60, 60, waits);
    ASSERT_TRUE(eventually([&] { return served().size() >= 60; }));  // every address served
    const std::string change = "PUT /locked HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 10; ++i)
        EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT), BOUND) << "change " << i;
}

// A crowd of starts holds no other client's change, from 10 addresses to 199, one connection
// each or three: each start of the crowd's instance waits for the instance's turn out of its
// place (more than answers may wait aside for their clients), and comes back to the queue for the
// exclusive place before its check under the lock, so another address's change (and a new
// address's first) waits for about one check, not for the turns of the starts waiting in their
// places with the exclusive place held, some 300 ms each (5 s, the probe's own time-out), nor
// for every start back from its wait at once.
TEST_F(HubTest, ACrowdOfStartsHoldsNoOtherClientsChange) {
    // In a slow hub the 597 client threads of 199 x 3 coming at once are taken in for seconds:
    // on a busy machine the first change, behind them, took 3.3-6.7 s under the thread sanitizer
    // (the later ones and 50 x 3 within the bound; alone, within it too). The starts' turns the
    // fault waits for are sleeps, as long with 50 x 3.
    constexpr auto BOUND = SLOW_HUB ? 3000ms : 1500ms;
    const std::vector<uint32_t> crowds = SLOW_HUB ? std::vector<uint32_t>{10, 50} : std::vector<uint32_t>{10, 50, 199};
    const std::string start = "PUT /turn HTTP/1.1\r\n\r\n";
    const std::string change = "PUT /locked HTTP/1.1\r\n\r\n";
    for (const uint32_t addresses : crowds)
        for (const std::size_t perAddress : {1u, 3u}) {
            const std::string what =
                std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
            SCOPED_TRACE(what);
            TearDown();
            ConnectionHubSettings settings = crowded(true);
            settings.maxSlowAnswers = 4;
            this->start(settings);
            const std::size_t before = startsBegunAfter({});
            RepeatingClients load(port_, addresses * perAddress, addresses, start);
            ASSERT_TRUE(eventually([&] { return startsBegunAfter({}) >= before + 2; })) << what;
            std::this_thread::sleep_for(300ms);  // the crowd waiting for the turn
            for (int i = 0; i < 3; ++i)
                EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT), BOUND)
                    << what << ", change " << i;
            expectNewAddressesAnswered(port_, change, BOUND);
            releaseSlow();
        }
}

// An exclusive place left by a request back from its wait as it ends (a start refused by its
// check, which never let go of the lock's place itself) goes to the change queued for it: the
// thread that waited aside ends with its request, and the change waited for a worker that no
// one woke, for as long as no other request came (here, until its client gave up).
TEST_F(HubTest, AnExclusivePlaceLeftAsARequestBackFromItsWaitEndsGoesToTheChangeQueued) {
    start(crowded(true));
    std::unique_lock turn(turn_);  // the instance's turn, held by another start
    const std::string refused = "PUT /refused HTTP/1.1\r\n\r\n";
    auto back = std::async(std::launch::async, [&] { return exchange(port_, {refused}, OTHER_CLIENT, 10s); });
    ASSERT_TRUE(eventually([&] { return served().size() == 1; }));
    std::this_thread::sleep_for(100ms);  // waiting for the turn, aside
    turn.unlock();
    std::this_thread::sleep_for(50ms);  // back, checking under the lock
    const std::string change = "PUT /locked HTTP/1.1\r\n\r\n";
    EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT + 1), 2s);
    EXPECT_EQ(back.get(), answerOf(refused.size()));
}

// A start whose client left while it waited for its instance's turn is not begun: from 10
// addresses to 199, one connection each or three, clients send a start of one instance (whose
// premain takes 300 ms) and close after 200 ms; once they are gone, no start begins (they
// would go on one after another for minutes).
TEST_F(HubTest, StartsOfClientsThatLeftAreNotBegun) {
    const std::string start = "PUT /turn HTTP/1.1\r\n\r\n";
    for (const uint32_t addresses : {10u, 50u, 199u})
        for (const std::size_t perAddress : {1u, 3u}) {
            const std::string what =
                std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
            TearDown();
            this->start(crowded(true));
            std::vector<int> clients;
            for (std::size_t i = 0; i < addresses * perAddress; ++i) {
                clients.push_back(
                    connectLoopback(port_, 0, RepeatingClients::FIRST + static_cast<uint32_t>(i % addresses)));
                ASSERT_GE(clients.back(), 0) << what;
                sendAll(clients.back(), start);
            }
            std::this_thread::sleep_for(200ms);
            for (int fd : clients) close(fd);
            // A start whose turn came as its client was leaving may begin a moment after.
            const auto gone = std::chrono::steady_clock::now() + 150ms;
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(startsBegunAfter(gone), 0u) << what;
            releaseSlow();
        }
}

// A crowd of starts waiting for their instance's turn, larger than the waits aside: past them
// each waited in a place (every place held for as long as the turns of those before it took,
// another client's GET and change with it), and up to them a thread each. Parked in the queue
// while the turn is another's, they hold neither: from 10 addresses to 199, one connection each
// or three, the other clients' requests are answered within the bound, and the hub's threads
// stay about its workers, whatever the crowd. Each start's premain takes a second, so that what
// the fault makes another client wait, a turn or more, stands far above a loaded machine's
// noise: waiting in places, a read or a change of another client waited 6-7 s beside 10 x 3
// and its whole 20 s beside 199 x 1 and x 3, where parked it waits 20-120 ms, and up to 1.9 s
// in the whole suite on two busy processors (the bound was 1.5 s then, with premains of 0.3 s,
// beside which the fault made 1.6-2.4 s of the 10 x 3 crowd).
TEST_F(HubTest, StartsWaitingForATurnTakeNoPlaceNorThread) {
    const std::string start = "PUT /turn HTTP/1.1\r\n\r\n";
    const std::string change = "PUT /locked HTTP/1.1\r\n\r\n";
    const std::string read = "GET /read HTTP/1.1\r\n\r\n";
    const auto threads = [] {
        std::error_code ignored;
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) ++count;
        return count;
    };
    // A slow hub takes in a crowd of 199 x 3 for seconds (as ACrowdOfStartsHoldsNoOtherClientsChange).
    const uint32_t most = SLOW_HUB ? 50u : 199u;
    const auto BOUND = SLOW_HUB ? 6000ms : 4000ms;
    premain_ = 1000ms;
    for (const uint32_t addresses : {10u, most})
        for (const std::size_t perAddress : {1u, 3u}) {
            const std::string what =
                std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
            SCOPED_TRACE(what);
            TearDown();
            ConnectionHubSettings settings = crowded(true);
            settings.maxWaitsAside = 8;
            settings.waitsFor = [](std::string_view request) {
                return request.rfind("PUT /turn ", 0) == 0 ? std::string("turn") : std::string();
            };
            settings.wouldWait = [this](std::string_view) { return turnHeld_.load(); };
            settings.parkedBell = bell_;
            this->start(settings);
            const std::size_t threadsBefore = threads();
            const std::size_t before = startsBegunAfter({});
            RepeatingClients load(port_, addresses * perAddress, addresses, start);
            ASSERT_TRUE(eventually([&] { return startsBegunAfter({}) >= before + 2; })) << what;
            std::this_thread::sleep_for(300ms);  // the crowd waiting for the turn
            for (int i = 0; i < 3; ++i) {
                EXPECT_LT(timeToAnswer(port_, read, answerOf(read.size()), OTHER_CLIENT), BOUND) << "read " << i;
                EXPECT_LT(timeToAnswer(port_, change, answerOf(change.size()), OTHER_CLIENT), BOUND) << "change " << i;
            }
            expectNewAddressesAnswered(port_, change, BOUND);
            // The hub's threads: its workers, one aside for the start holding the turn, a few
            // more begun before they saw the turn taken; not one for each of the crowd's.
            EXPECT_LT(threads() - addresses * perAddress, threadsBefore + 16) << what;
            releaseSlow();
        }
}

// The descriptors this process holds open: the hub's sockets among them.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Requests whose clients closed their connections before a worker took them are dropped unrun,
// their sockets closed: with 60 clients (of one address, or of 20) that sent a request of a
// second, or a change that waits for the exclusive lock (which leaves workers idle), and closed
// at once or a moment later, the hub soon holds none of their connections, another address's
// request is answered once those being served end, and none of the others runs.
TEST_F(HubTest, RequestsOfClientsThatLeftAreDroppedUnrun) {
    ConnectionHubSettings settings = quick();
    settings.workers = 3;
    settings.isExclusive = [](std::string_view head) { return head.rfind("PUT ", 0) == 0; };
    settings.placesForExclusive = 1;
    start(settings);
    const struct {
        const char* request;
        std::size_t places;               // it may take at once
        std::chrono::milliseconds takes;  // to serve
        uint32_t addresses;
        std::chrono::milliseconds leaving;  // after sending
    } cases[] = {
        {"GET /slow HTTP/1.1\r\n\r\n", 3, 1000ms, 1, 0ms},    {"GET /slow HTTP/1.1\r\n\r\n", 3, 1000ms, 20, 0ms},
        {"GET /slow HTTP/1.1\r\n\r\n", 3, 1000ms, 20, 300ms}, {"GET /slow HTTP/1.1\r\n\r\n", 3, 1000ms, 20, 1500ms},
        {"PUT /locked HTTP/1.1\r\n\r\n", 1, 100ms, 1, 0ms},   {"PUT /locked HTTP/1.1\r\n\r\n", 1, 100ms, 20, 0ms},
        {"PUT /locked HTTP/1.1\r\n\r\n", 1, 100ms, 20, 250ms},
    };
    uint32_t probeAddress = 0x7f0000c8;
    for (const auto& c : cases) {
        const std::string what = std::string(c.request).substr(0, 10) + " from " + std::to_string(c.addresses) +
                                 " addresses, leaving after " + std::to_string(c.leaving.count()) + " ms";
        ASSERT_TRUE(eventually([&] {  // the last case's requests served
            const std::size_t before = served().size();
            std::this_thread::sleep_for(50ms);
            return served().size() == before;
        }));
        const std::size_t before = served().size();
        const std::size_t descriptors = openDescriptors();
        std::vector<int> clients;
        for (uint32_t i = 0; i < 60; ++i) {
            clients.push_back(connectLoopback(port_, 0, RepeatingClients::FIRST + i % c.addresses));
            ASSERT_GE(clients.back(), 0);
            sendAll(clients.back(), c.request);
        }
        std::this_thread::sleep_for(c.leaving);
        for (int fd : clients) close(fd);
        EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
            << what << ": " << openDescriptors() - descriptors << " sockets still held";
        const std::string probe = "GET /a HTTP/1.1\r\n\r\n";
        EXPECT_LT(timeToAnswer(port_, probe, answerOf(probe.size()), ++probeAddress), 3s) << what;
        // Those begun before their clients left, one more a place, and the probe.
        const std::size_t begun = c.places * (2 + static_cast<std::size_t>(c.leaving / c.takes)) + 1;
        std::this_thread::sleep_for(1200ms);  // a worker that took another would be serving it now
        EXPECT_LE(served().size() - before, begun) << what;
    }
}

// Slow readers from many addresses hold no worker, however many there are: with 100 clients
// from 100 addresses taking a byte every 90 ms of a large answer (more than may be served
// aside), another address's request is answered at once. The answers held for them stay within
// the budget: past it, those of the slowest readers are cut.
TEST_F(HubTest, SlowReadersFromManyAddressesHoldNoWorker) {
    ConnectionHubSettings settings = quick();
    settings.writeTimeout = 30s;  // only the budget cuts here
    settings.answerBudget = 48 << 20;  // about half of what the readers leave untaken
    sendBuffer_ = 64 * 1024;
    start(settings);
    testing::SlowAnswerReaders readers(port_, 100, "GET /big HTTP/1.1\r\n\r\n", 90ms, RepeatingClients::FIRST);
    ASSERT_TRUE(eventually([&] { return served().size() >= 100; })) << served().size();
    const std::string probe = "GET /a HTTP/1.1\r\n\r\n";
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_LT(timeToAnswer(port_, probe, answerOf(probe.size()), OTHER_CLIENT + 200 + i), OWED_PLACE_BOUND);
    EXPECT_TRUE(eventually([&] { return hub_->handedAnswerBytes() <= settings.answerBudget; }))
        << hub_->handedAnswerBytes();
    EXPECT_GT(hub_->handedAnswerBytes(), settings.answerBudget / 2);  // the faster ones are not cut
}

// Slow readers of answers that are one text shared by the handler (a listing made once) hold
// that text once: however many there are, from 4 or 16 addresses of 1 or 3 connections each,
// the answers held count one text, and none is cut for a budget of eight texts; each reader
// gets the text byte for byte. When the body is not the text said (the hint is wrong), its rest
// is held as a copy, whole. Before, each reader held a copy of its rest, and past eight of them
// the slowest were cut.
TEST_F(HubTest, SlowReadersOfOneSharedTextHoldItOnce) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SHARED_TEXT->size()) + "\r\n\r\n";
    uint32_t from = RepeatingClients::FIRST;
    for (const auto& [addresses, perAddress] : {std::pair{4u, 1u}, {4u, 3u}, {16u, 1u}, {16u, 3u}}) {
        const std::string what =
            std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
        TearDown();
        ConnectionHubSettings settings = quick();
        settings.writeTimeout = 30s;  // only the budget cuts here
        // Room for eight copies, each within its share.
        settings.answerBudget = HANDED_ANSWER_SHARE * SHARED_TEXT->size();
        sendBuffer_ = 64 * 1024;
        start(settings);
        std::vector<std::unique_ptr<testing::SlowAnswerReaders>> readers;
        for (uint32_t c = 0; c < perAddress; ++c)
            readers.push_back(std::make_unique<testing::SlowAnswerReaders>(port_, addresses,
                                                                           "GET /shared HTTP/1.1\r\n\r\n", 1s, from));
        from += addresses;
        for (auto& reader : readers) ASSERT_TRUE(reader->allAnswersBegin(30s)) << what;
        EXPECT_TRUE(eventually([&] { return hub_->handedAnswerBytes() == SHARED_TEXT->size(); }))
            << what << ": " << hub_->handedAnswerBytes() << " bytes held";
        // Past the moment the hub judges readers slow (JUDGED_AFTER) and looks at them again.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(hub_->handedAnswerBytes(), SHARED_TEXT->size()) << what;
        for (auto& reader : readers)
            for (const std::string& answer : reader->answersOnceClosed(20s))
                EXPECT_TRUE(answer == head + *SHARED_TEXT)
                    << what << ": " << answer.size() << " bytes, " << answer.substr(0, 40);
    }
    int fd = connectLoopback(port_, 4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /unlike HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // its rest held, the client having taken none
    int large = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    EXPECT_TRUE(readUntilClosed(fd, 20s) == head + std::string(SHARED_TEXT->size(), 'y'));
    close(fd);
}

// Slow readers of a large answer built whole each have little of it written into the kernel:
// the rest waits in the hub (held once for a shared text). On loopback the kernel let each
// such socket take some 4 MB of an answer at once, and copying that for each of 597 slow
// readers of a 6.8 MB listing held another client's requests for seconds. Answers shared and
// copied, of 1 to 8 MiB, to readers whose receive buffers are 4 to 64 KiB, 8 at once; the
// kernel's own send buffers, as the control server has them.
TEST_F(HubTest, SlowReadersHaveLittleOfTheirAnswersInTheKernel) {
    // What the hub writes before it sees the client not keeping up, and what the kernel then holds.
    constexpr std::size_t BOUND = 1 << 20;
    struct Case {
        std::string path;
        int receiveBuffer;
    };
    const Case cases[] = {{"/shared", 4096},         {"/bytes/2097152", 4096},  {"/bytes/8388608", 4096},
                          {"/bytes/8388608", 16384}, {"/bytes/8388608", 65536}, {"/shared", 65536}};
    for (const Case& c : cases) {
        const std::string what = c.path + ", receive buffer " + std::to_string(c.receiveBuffer);
        TearDown();
        ConnectionHubSettings settings = quick();
        settings.writeTimeout = 30s;  // no reader is cut while it is looked at
        start(settings);
        testing::SlowAnswerReaders readers(port_, 8, "GET " + c.path + " HTTP/1.1\r\n\r\n", 1s, 0, c.receiveBuffer);
        ASSERT_TRUE(readers.allAnswersBegin(30s)) << what;
        // Each answer written as far as it goes at once, and handed over.
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(testing::largestSendQueue(port_, readers.ports()), BOUND) << what;
    }
}

// Connections that each ask for a request's answer and take it slowly (1 KiB each 50 ms), and
// ask again over a new connection once the hub cut it, from `addresses` addresses (127.0.0.10
// on), a thread each, until destroyed.
class RepeatingSlowReaders {
public:
    RepeatingSlowReaders(int port, std::size_t connections, uint32_t addresses, const std::string& request) {
        for (std::size_t i = 0; i < connections; ++i) {
            const uint32_t from = RepeatingClients::FIRST + static_cast<uint32_t>(i) % addresses;
            threads_.emplace_back([this, port, request, from] {
                while (!done_.load()) {
                    int fd = connectLoopback(port, 4096, from);
                    if (fd < 0) continue;
                    sendAll(fd, request);
                    for (char buffer[1024]; !done_.load();) {
                        pollfd entry{fd, POLLIN, 0};
                        if (poll(&entry, 1, 50) <= 0) continue;
                        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                        std::this_thread::sleep_for(50ms);
                    }
                    close(fd);
                }
            });
        }
    }
    RepeatingSlowReaders(const RepeatingSlowReaders&) = delete;
    RepeatingSlowReaders& operator=(const RepeatingSlowReaders&) = delete;
    ~RepeatingSlowReaders() {
        done_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// Slow readers of an answer long to build (a large listing) take no other client's turn: from
// 50 addresses x 3 connections, 199 x 1 and 199 x 3, cut past the answers' budget and asking
// again, they keep every place building; a round of theirs (each address served once) takes
// some 8 s, eighty half-lives of service here, as 199 readers of a 6 MB list make with the
// default half-life on a busy processor. Another address's GET, PUT and /ping wait for about
// the next free place (a busy machine's noise reached 1 s). Were what the crowd's addresses had
// forgotten over a half-life while they waited, each would stand below the probe's moment of
// service once it had waited a few, and each probe after the first would wait for most of a
// round, far past the bound of a place owed.
TEST_F(HubTest, SlowReadersOfCostlyAnswersTakeNoOtherClientsTurn) {
    constexpr auto BOUND = OWED_PLACE_BOUND;
    constexpr auto ROUND = 8000ms;
    const std::string built = "GET /built HTTP/1.1\r\n\r\n";
    // A slow hub took more than 20 s to serve a round of 199 x 3 slow readers before the probes.
    std::vector<std::pair<uint32_t, uint32_t>> shapes{{50u, 3u}, {199u, 1u}};
    if (!SLOW_HUB) shapes.emplace_back(199u, 3u);
    for (const auto& [addresses, perAddress] : shapes) {
        const std::string what =
            std::to_string(addresses) + " addresses, " + std::to_string(perAddress) + " connections each";
        TearDown();
        ConnectionHubSettings settings = crowded(false);
        settings.workers = 8;
        settings.serviceHalfLife = 100ms;
        settings.answerBudget = 16 * BUILT_ANSWER;
        settings.writeTimeout = 30s;  // only the budget cuts here
        sendBuffer_ = 64 * 1024;
        builtFor_ = ROUND * (settings.workers - settings.placesForShort) / addresses;
        start(settings);
        const std::size_t before = served().size();
        RepeatingSlowReaders crowd(port_, addresses * perAddress, addresses, built);
        ASSERT_TRUE(eventually([&] { return served().size() >= before + addresses + 20; }))
            << what << ": " << served().size() - before << " served";
        for (int i = 0; i < 3; ++i)
            for (const std::string probe : {"GET /a HTTP/1.1\r\n\r\n", "PUT /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                                            "GET /ping HTTP/1.1\r\n\r\n"})
                EXPECT_LT(timeToAnswer(port_, probe, answerOf(probe.size()), OTHER_CLIENT), BOUND)
                    << probe.substr(0, 9) << " beside " << what << ", round " << i;
    }
}

// The threads serving in place of answers made piece by piece: an event stream leaves its place
// once its answer begins, so that streams hold no worker; the threads that took their places
// end once the streams have.
TEST_F(HubTest, StreamsLeaveTheirPlacesAndTheThreadsEndAfterThem) {
    auto threads = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
        return 0ul;
    };
    start(quick());
    const std::size_t before = threads();
    std::vector<int> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(connectLoopback(port_));
        ASSERT_GE(streams.back(), 0);
        sendAll(streams.back(), "GET /stream HTTP/1.1\r\n\r\n");
    }
    for (int i = 0; i < 200 && served().size() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(served().size(), 4u);
    const std::string request = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_LT(timeToAnswer(port_, request, answerOf(request.size())), OWED_PLACE_BOUND);
    for (int fd : streams) close(fd);
    std::size_t after = threads();
    for (int i = 0; i < 200 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = threads();
    }
    EXPECT_LE(after, before);
}

// A stop refuses the requests no worker began at once (503, closed), while the one being served
// ends with its answer.
TEST_F(HubTest, StopRefusesQueuedRequestsAtOnce) {
    ConnectionHubSettings settings = quick();
    settings.workers = 1;
    settings.stopGrace = SLOW_HELD;  // the request being served ends once released
    slowFor_ = SLOW_HELD;
    start(settings);
    const std::string costly = "GET /slow HTTP/1.1\r\n\r\n";
    auto served = std::async(std::launch::async, [&] { return exchange(port_, {costly}, 0, 30s); });
    ASSERT_TRUE(eventually([&] { return this->served().size() == 1; }));
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 4; ++i)
        queued.push_back(std::async(std::launch::async, [&] { return exchange(port_, {"GET /a HTTP/1.1\r\n\r\n"}); }));
    std::this_thread::sleep_for(200ms);
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    listener_ = -1;
    auto stopped = std::async(std::launch::async, [&] { hub_->stop(); });
    for (auto& answer : queued) {
        ASSERT_EQ(answer.wait_for(OWED_PLACE_BOUND), std::future_status::ready);
        EXPECT_EQ(answer.get(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    releaseSlow();
    stopped.get();
    EXPECT_EQ(served.get(), answerOf(costly.size()));
}

// A stop lets a request being served end, but shuts the connection of one still served after
// the grace: a client that takes no more of its answer does not hold the stop.
TEST_F(HubTest, StopShutsRequestsStillServedAfterItsGrace) {
    ConnectionHubSettings settings = quick();
    settings.writeTimeout = 60s;
    settings.stopGrace = 300ms;
    start(settings);
    int fd = connectLoopback(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /large HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 500 && served().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(served().empty());
    std::this_thread::sleep_for(200ms);  // the worker waits to send
    const auto begin = std::chrono::steady_clock::now();
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    listener_ = -1;
    hub_->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    close(fd);
}

}  // namespace
}  // namespace quor::core::interface

