// The HTTP control server as a client sees it over 127.0.0.1: its routes and the answers of
// paths and methods without one, the body limit, uncompressed answers, the access log, the
// listener's start and stop, and a liveness answer while the control lock is held; bad and
// costly bodies, answered with a bounded echo.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "control_server.h"
#include "hub_connection.h"
#include "interface_fixture.h"
#include "json_body_reader.h"
#include "route_test_support.h"
#include "socket_clients.h"
#include "quor_exception.h"

namespace quor::core::interface {
namespace {

using nlohmann::json;
using testing::curl;
using testing::HttpAnswer;
using testing::InterfaceTest;
using testing::connectLoopback;
using testing::invalidUrlBody;
using testing::readUntilClosed;
using testing::sendAll;
using testing::ChurningIdleConnections;
using testing::openFilesRaisedTo;
using testing::SlowBodySenders;

using testing::HELD_WORKER_BOUND;
using testing::PROBE_LIMIT;

TEST_F(InterfaceTest, RoutesAndPathsWithoutOne) {
    interface_->start();
    const std::string bases = dumpAnswer(json(control_->getComponentbases().payload));
    ASSERT_NE(bases.find(testing::FULL_TYPE_ID), std::string::npos);
    const std::string unknown =
        dumpAnswer(makeApiErrorBody(QuorException(ErrorId::API_UNKNOWN_ERROR, std::string("stoi"))));

    const struct {
        std::string method;
        std::string path;
        int status;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"GET", "/test", 200, "text/plain", "Hello World!"},
        {"GET", "/ping", 200, "text/plain", "alive"},
        {"GET", "/test/7", 200, "text/plain", "hello"},
        {"GET", "/test/0007", 200, "text/plain", "hello"},
        {"GET", "/test/99999999999", 500, "application/json", unknown},
        {"GET", "/test/aa", 200, "application/json", bases},
        {"GET", "/test//aa", 200, "application/json", bases},
        {"GET", "/test///aa", 200, "application/json", bases},
        {"GET", "/test/x/aa", 404, "application/json", invalidUrlBody()},
        {"GET", "/test/", 404, "application/json", invalidUrlBody()},
        {"GET", "/test/-1", 404, "application/json", invalidUrlBody()},
        {"GET", "/nothing", 404, "application/json", invalidUrlBody()},
        {"GET", "/componentbases", 404, "application/json", invalidUrlBody()},
        {"GET", "/components/a/b", 404, "application/json", invalidUrlBody()},
        {"GET", "/ping/", 404, "application/json", invalidUrlBody()},
        {"POST", "/test", 404, "application/json", invalidUrlBody()},
        {"PUT", "/ping", 404, "application/json", invalidUrlBody()},
        {"DELETE", "/test/7", 404, "application/json", invalidUrlBody()},
        {"PATCH", "/test/aa", 404, "application/json", invalidUrlBody()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"-X", c.method, "--path-as-is", url(c.path)};
        // A body (empty) with its length: without one the library waits for the body to end.
        if (c.method != "GET" && c.method != "DELETE") arguments.insert(arguments.end(), {"--data-binary", ""});
        HttpAnswer answer = curl(arguments);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(answer.header("content-type"), c.contentType) << c.method << " " << c.path;
        EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    }
}

// Requests the library refuses by itself keep its status and get the "invalid url" body; several
// requests share one connection.
TEST_F(InterfaceTest, RequestsTheLibraryRefusesOverOneConnection) {
    interface_->start();
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
for method, path in (("GET", "/ping"), ("BREW", "/test"), ("GET", "/test"), ("GET", "/test/99")):
    c.request(method, path)
    r = c.getresponse()
    print(r.status, r.getheader("Content-Type"), repr(r.read().decode()))
)";
    std::string out = testing::python(script, {std::to_string(interface_->port)});
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "200 text/plain 'alive'");
    std::getline(lines, line);
    EXPECT_EQ(line.substr(0, 4), "400 ") << out;  // an unknown method is the library's to refuse
    EXPECT_NE(line.find("invalid url"), std::string::npos) << out;
    std::getline(lines, line);
    EXPECT_EQ(line, "200 text/plain 'Hello World!'");
    std::getline(lines, line);
    EXPECT_EQ(line, "200 text/plain 'hello'");
}

TEST_F(InterfaceTest, BodiesAboveTheLimitAreRefused) {
    interface_->start();
    tmp_.write("limit.bin", std::string(REQUEST_BODY_MAX_LENGTH, 'x'));
    tmp_.write("over.bin", std::string(REQUEST_BODY_MAX_LENGTH + 1, 'x'));

    // Whatever the content type says, the body is read the same way: as a form (curl's default
    // type, which the library limited to 8 KiB), as JSON, as multipart (which the library kept
    // out of the body); stated or chunked, a body past the limit is 413.
    for (const char* type : {"", "Content-Type: application/json", "Content-Type: multipart/form-data; boundary=b"}) {
        std::vector<std::string> header;
        if (*type != '\0') header = {"-H", type};
        auto post = [&](const char* file, bool chunked) {
            std::vector<std::string> arguments = header;
            if (chunked) arguments.insert(arguments.end(), {"-H", "Transfer-Encoding: chunked"});
            arguments.insert(arguments.end(), {"--data-binary", "@" + (tmp_ / file).string(), url("/test")});
            return curl(arguments);
        };
        HttpAnswer atLimit = post("limit.bin", false);
        EXPECT_EQ(atLimit.status, 404) << type;  // read, then no route for POST
        for (bool chunked : {false, true}) {
            HttpAnswer over = post("over.bin", chunked);
            EXPECT_EQ(over.status, 413) << type << (chunked ? " chunked" : " stated");
            EXPECT_EQ(over.body, invalidUrlBody()) << type << (chunked ? " chunked" : " stated");
        }
    }
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
}

// A malformed body is answered and logged with a few hundred bytes of it, not all of it (the
// JSON library's text carries the token it stopped in, here the whole body).
TEST_F(InterfaceTest, BadBodiesAreEchoedCutInTheAnswerAndTheLog) {
    interface_->start();
    const std::size_t size = 1024 * 1024;
    tmp_.write("bad.json", "{\"baseid\":\"" + std::string(size, 'a'));
    HttpAnswer bad = curl({"--data-binary", "@" + (tmp_ / "bad.json").string(), url("/components/")});
    EXPECT_EQ(bad.status, 400);
    EXPECT_LT(bad.body.size(), 1024u);
    const json parameters = json::parse(bad.body).at("parameters");
    ASSERT_EQ(parameters.size(), 1u) << bad.body;
    EXPECT_NE(parameters[0].get<std::string>().find("aaaa...("), std::string::npos) << bad.body;
    EXPECT_NE(parameters[0].get<std::string>().find(" bytes left out)"), std::string::npos) << bad.body;
    ASSERT_TRUE(testing::eventually([&] { return accessLines().size() == 1; }));
    std::ifstream log(tmp_ / "log" / LOG_FILE_NAME);
    for (std::string line; std::getline(log, line);) EXPECT_LT(line.size(), 4 * ACCESS_LINE_BODY_LIMIT) << line.substr(0, 200);
}

// A body's parsed values cost far more than its bytes; their number is bounded before parsing.
TEST_F(InterfaceTest, BodiesOfTooManyValuesAreRefused) {
    interface_->start();
    auto arrayOf = [](std::size_t values) {
        std::string text = "[";
        for (std::size_t i = 1; i < values; ++i) text += "0,";
        return text + "0]";
    };
    tmp_.write("most.json", "{\"ids\": " + arrayOf(JSON_BODY_MAX_VALUES - 2) + "}");
    tmp_.write("over.json", "{\"ids\": " + arrayOf(JSON_BODY_MAX_VALUES) + "}");
    // Read: the ids are numbers, which the route refuses as such.
    HttpAnswer most = curl({"-X", "PUT", "--data-binary", "@" + (tmp_ / "most.json").string(), url("/components/batchstart")});
    EXPECT_EQ(most.status, 400);
    EXPECT_EQ(most.body.find("values in a body"), std::string::npos);
    HttpAnswer over = curl({"-X", "PUT", "--data-binary", "@" + (tmp_ / "over.json").string(), url("/components/batchstart")});
    EXPECT_TRUE(testing::isApiError(over, 413, ErrorId::API_JSON_PARSE_ERROR,
                                    std::vector<std::string>{"more than 100000 values in a body"}));
}

// A body whose framing cannot be read is refused with 400, one that announces more than the
// limit with 413, each with the frame's body.
TEST_F(InterfaceTest, BodyFramingRefusals) {
    interface_->start();
    const std::string head = "PUT /misc/expression HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"a negative length", head + "Content-Length: -1\r\n\r\n{}", 400},
        {"a length that is no number", head + "Content-Length: 2x\r\n\r\n{}", 400},
        {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400},
        {"another transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
        {"a chunk size of 2^56", chunked + "100000000000000\r\nabc", 400},
        {"a chunk size of 2^56 with data behind it", chunked + "100000000000000\r\n" + std::string(100000, 'a'), 400},
        {"a chunk past the limit", chunked + "1000001\r\nabc", 413},
        {"chunks passing the limit", chunked + "800000\r\n" + std::string(0x800000, 'a') + "\r\n800000\r\n" +
                                         std::string(0x800000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        int fd = connectLoopback(interface_->port);
        ASSERT_GE(fd, 0);
        sendAll(fd, c.request);
        std::string got = readUntilClosed(fd);
        close(fd);
        HttpAnswer answer = testing::parseCurlOutput(got);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(answer.body, invalidUrlBody()) << c.name;
    }
}

// A stated length past the limit is answered 413 at once, however large it states, while the
// client goes on sending at full speed; the connection closes soon after (the server read such
// bodies for as long as their deadline let it and answered 408 after 120 s).
TEST_F(InterfaceTest, LengthsPastTheLimitAreRefusedAtOnceWhateverTheirSize) {
    interface_->start();
    for (const char* length : {"9223372036854775808", "9223372036854775807", "18446744073709551615",
                               "18446744073709551616", "100000000000000000000000", "16777217"}) {
        int fd = connectLoopback(interface_->port);
        ASSERT_GE(fd, 0);
        sendAll(fd, std::string("PUT /components/batchstart HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length +
                        "\r\n\r\n");
        std::atomic<bool> done{false};
        std::atomic<std::size_t> sent{0};
        std::thread sender([&] {
            const std::string piece(64 * 1024, 'x');
            while (!done.load()) {
                ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        std::string answer;
        char buffer[4096];
        while (answer.find("\r\n\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        const auto answered = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << length << ": " << answer.substr(0, 100);
        EXPECT_LT(answered, std::chrono::seconds(1)) << length;
        // The server stops reading within its bound and closes: the sender's writes block, then fail.
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - begin < std::chrono::seconds(4)) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
        }
        EXPECT_TRUE(closed) << length;
        done = true;
        sender.join();
        close(fd);
        EXPECT_LT(sent.load(), std::size_t{64} * 1024 * 1024) << length;
    }
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
}

// A client that writes its whole body before it reads (Python's http.client, as most clients)
// reads the 413 of a body past the limit, stated or chunked, of up to about twice the limit: the
// server drops what it goes on sending (it dropped 4 MiB or 1 s of it and closed, and the client
// failed with a broken pipe before it read a byte). The server drops for LINGER_TIME at most,
// and stops at a pause of LINGER_PAUSE: a client whose sending a busy machine stretched past
// either may have been closed rightly, and is not counted. Each line: size, chunked, status or
// failure, the seconds the sending took, and its longest pause.
TEST_F(InterfaceTest, BodiesPastTheLimitSentWholeReadTheirRefusal) {
    interface_->start();
    const char* script = R"(
import http.client, sys, time
port, limit = int(sys.argv[1]), int(sys.argv[2])
piece = b"x" * 65536
for size in (limit + 1, limit + limit // 4, limit + limit // 2, 2 * limit - 65536):
    for chunked in (False, True):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        began = last = time.monotonic()
        pause = 0.0
        try:
            c.putrequest("PUT", "/components/batchstart")
            c.putheader("Transfer-Encoding", "chunked") if chunked else c.putheader("Content-Length", str(size))
            c.endheaders()
            left = size
            while left > 0:
                n = min(left, len(piece))
                c.send(b"%x\r\n" % n + piece[:n] + b"\r\n" if chunked else piece[:n])
                now = time.monotonic()
                pause, last, left = max(pause, now - last), now, left - n
            if chunked:
                c.send(b"0\r\n\r\n")
            sent = time.monotonic() - began
            r = c.getresponse()
            print(size, chunked, r.status, len(r.read()), "%.3f %.3f" % (sent, pause))
        except Exception as e:
            now = time.monotonic()
            print(size, chunked, type(e).__name__, "%.3f %.3f" % (now - began, max(pause, now - last)))
        c.close()
)";
    std::string out = testing::python(script, {std::to_string(interface_->port), std::to_string(REQUEST_BODY_MAX_LENGTH)});
    std::istringstream lines(out);
    std::size_t answered = 0, counted = 0;
    for (std::string line; std::getline(lines, line); ++answered) {
        std::istringstream fields(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
        double sending = 0, pause = 0;
        fields >> sending >> pause;
        if (sending * 1000 >= LINGER_TIME.count() || pause * 1000 >= LINGER_PAUSE.count()) continue;
        ++counted;
        EXPECT_NE(line.find(" 413 "), std::string::npos) << line;
    }
    EXPECT_EQ(answered, 8u) << out;
    EXPECT_GE(counted, 2u) << "clients that sent without a long pause\n" << out;
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
}

// A large upload leaves a line of bounded size that still says how large it was, and bytes a
// terminal or a log reader would act on arrive escaped.
TEST_F(InterfaceTest, AccessLinesShowBoundedEscapedBodies) {
    interface_->start();
    tmp_.write("big.json", "[\"\x1b[2J" + std::string(4 * 1024 * 1024, 'x') + "\"]");
    HttpAnswer big = curl({"-H", "Content-Type: application/json", "--data-binary", "@" + (tmp_ / "big.json").string(),
                           url("/components/")});
    EXPECT_EQ(big.status, 400);
    ASSERT_TRUE(testing::eventually([&] { return accessLines().size() == 1; }));
    const std::string line = accessLines()[0];
    EXPECT_LT(line.size(), 3 * ACCESS_LINE_BODY_LIMIT);
    EXPECT_NE(line.find(" POST[/components/] [\"\\x1b[2Jxxx"), std::string::npos) << line.substr(0, 200);
    EXPECT_NE(line.find("...(4194312 bytes) ==> 400 "), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(InterfaceTest, AnswersStayUncompressedWhateverTheClientAccepts) {
    interface_->start();
    for (const char* path : {"/test", "/test//aa", "/nothing"}) {
        HttpAnswer answer = curl({"-H", "Accept-Encoding: gzip, deflate, br", url(path)});
        EXPECT_EQ(answer.headerCount("content-encoding"), 0u) << path;
        EXPECT_TRUE(path == std::string("/test") ? answer.body == "Hello World!" : json::accept(answer.body)) << path;
    }
    ASSERT_TRUE(testing::eventually([&] { return accessLines().size() == 3; }));
    const std::string squeezedBases = squeezeLineBreaks(dumpAnswer(json(control_->getComponentbases().payload)));
    EXPECT_NE(accessLines()[1].find(squeezedBases), std::string::npos);
}

TEST_F(InterfaceTest, OneAccessLinePerRequestAfterItsAnswerNoneForPing) {
    interface_->start();
    const std::string port = std::to_string(interface_->port);
    const char* script = R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
for method, path, body in (("GET", "/ping", None), ("GET", "/test?a=1&b=%20", None),
                           ("POST", "/nothing", '{\n  "a": 1,\n\t"b": [\n 2\n ]\n}'), ("GET", "/ping", None)):
    c.request(method, path, body)
    r = c.getresponse()
    r.read()
    print(c.sock.getsockname()[1])
)";
    // The client's port of each request (the connection may have been opened anew).
    std::istringstream printed(testing::python(script, {port}));
    std::vector<std::string> clientPorts;
    for (std::string line; std::getline(printed, line);) clientPorts.push_back(line);
    ASSERT_EQ(clientPorts.size(), 4u);
    EXPECT_EQ(curl({url("/test/7?x")}).body, "hello");

    ASSERT_TRUE(testing::eventually([&] { return accessLines().size() >= 3; }));
    std::vector<std::string> lines = accessLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "127.0.0.1:" + clientPorts[1] + " GET[/test?a=1&b=%20]  ==> 200 Hello World! ");
    EXPECT_EQ(lines[1], "127.0.0.1:" + clientPorts[2] + " POST[/nothing] {\"a\": 1,\"b\": [2]} ==> 404 " +
                            squeezeLineBreaks(invalidUrlBody()) + " ");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("127\\.0\\.0\\.1:[0-9]+ GET\\[/test/7\\?x\\]  ==> 200 hello ")))
        << lines[2];
}

// TCP_NODELAY of every connection the server on the port accepted in this process: the
// sockets whose own port is the server's and that have a peer (the listening socket has none).
std::vector<int> acceptedNoDelay(int port) {
    std::vector<int> values;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        int value = -1;
        length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) values.push_back(value);
    }
    return values;
}

// The library sends an answer's head and body apart; with Nagle's algorithm on, a kept-alive
// client would wait for its own delayed acknowledgement before the body arrives.
TEST_F(InterfaceTest, AcceptedConnectionsSendWithoutDelay) {
    interface_->start();
    httplib::Client client("127.0.0.1", interface_->port);
    client.set_keep_alive(true);
    auto answer = client.Get("/ping");
    ASSERT_TRUE(answer);
    std::vector<int> values = acceptedNoDelay(interface_->port);
    ASSERT_FALSE(values.empty());
    for (int value : values) EXPECT_NE(value, 0);
}

TEST_F(InterfaceTest, PingAnswersWhileTheControlLockIsHeldExclusively) {
    std::promise<void> entered, release;
    std::atomic<bool> left{false};
    std::shared_future<void> released = release.get_future().share();
    control_->setTestPauseForTesting([&](std::chrono::seconds) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(60));
        // The worker is done with the promises only once it says so here: the answer that
        // reaches the client is no ordering the thread sanitizer can see.
        left.store(true, std::memory_order_release);
    });
    interface_->start();
    auto holder = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", interface_->port);
        client.set_read_timeout(std::chrono::seconds(60));
        auto result = client.Get("/test/4");
        return result ? result->body : std::string("no answer");
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
    EXPECT_EQ(curl({url("/test")}).body, "Hello World!");
    release.set_value();
    EXPECT_EQ(holder.get(), "hello");
    while (!left.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Clients that trickle their request head or send nothing hold no worker: with 64 of them on
// the server every request is answered within HELD_WORKER_BOUND (the library held a worker for
// each of the 32 idle ones for its 5 s read time-out, 8 at a time, and for each trickling one for
// as long as it trickled), and each of them is closed once its time is up (a head begun and not
// ended is answered 408).
TEST_F(InterfaceTest, SlowAndIdleClientsHoldNoWorker) {
    interface_->start();
    std::vector<int> idle, slow;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(connectLoopback(interface_->port));
        slow.push_back(connectLoopback(interface_->port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_GE(slow.back(), 0);
    }
    std::atomic<bool> done{false};
    std::thread trickle;
    struct Cleanup {
        std::atomic<bool>& done;
        std::thread& trickle;
        std::vector<int>& idle;
        std::vector<int>& slow;
        ~Cleanup() {
            done.store(true);
            if (trickle.joinable()) trickle.join();
            for (int fd : idle) close(fd);
            for (int fd : slow) close(fd);
        }
    } cleanup{done, trickle, idle, slow};
    trickle = std::thread([&] {
        const std::string head = "GET /ping HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
        for (std::size_t at = 0; !done.load() && at < head.size(); ++at) {
            for (int fd : slow) send(fd, &head[at], 1, MSG_NOSIGNAL);
            for (int i = 0; i < 20 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    httplib::Client client("127.0.0.1", interface_->port);
    client.set_connection_timeout(PROBE_LIMIT);
    client.set_read_timeout(PROBE_LIMIT);
    const auto started = std::chrono::steady_clock::now();
    std::chrono::milliseconds slowest{0};
    int answered = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(4500)) {
        const auto begin = std::chrono::steady_clock::now();
        auto answer = client.Get(answered % 2 == 0 ? "/ping" : "/components/");
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        ASSERT_TRUE(answer) << "no answer after " << took.count() << " ms";
        EXPECT_EQ(answer->status, 200);
        slowest = std::max(slowest, took);
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LT(slowest, HELD_WORKER_BOUND);
    EXPECT_GE(answered, 3);
    done.store(true);  // no byte after the server's answer, which would make it reset
    trickle.join();

    for (int fd : idle) EXPECT_EQ(readUntilClosed(fd), "");
    for (int fd : slow) {
        std::string got = readUntilClosed(fd);
        EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 408 ") << got;
        EXPECT_EQ(got.find("<still open>"), std::string::npos);
    }
}

// Requests whose bodies arrive after a "100 Continue", in chunks, or behind another request on
// the same connection are answered as any other.
TEST_F(InterfaceTest, BodiesAfterContinueInChunksAndPipelined) {
    interface_->start();
    const std::string body = R"({"baseid": ")" + std::string(testing::FULL_TYPE_ID) + R"(", "name": "n", "parameter": ""})";
    for (const char* header : {"Expect: 100-continue", "Transfer-Encoding: chunked"}) {
        HttpAnswer answer = curl({"-H", "Content-Type: application/json", "-H", header, "--data-binary", body,
                                  url("/components/")});
        EXPECT_EQ(answer.status, 201) << header << ": " << answer.body;
    }

    int fd = connectLoopback(interface_->port);
    ASSERT_GE(fd, 0);
    const std::string two = "GET /test HTTP/1.1\r\nHost: x\r\n\r\nPUT /misc/expression HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
                            "{\"expression\":1}";
    ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    std::string got = readUntilClosed(fd);
    close(fd);
    EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
    EXPECT_NE(got.find("Hello World!HTTP/1.1 "), std::string::npos) << got;
    EXPECT_EQ(got.find("<still open>"), std::string::npos);
}

// The slowest answer over `during` to GET /ping and to a small body (an expression to check),
// asked in turn, each on a new connection; one without its answer within PROBE_LIMIT counts as
// PROBE_LIMIT. /ping has a place kept for it, and so have requests without a body: only the
// small body waits for a place that requests with bodies hold.
std::chrono::milliseconds slowestAnswer(int port, std::chrono::milliseconds during) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(PROBE_LIMIT);
    client.set_read_timeout(PROBE_LIMIT);
    std::chrono::milliseconds slowest{0};
    const auto started = std::chrono::steady_clock::now();
    for (int asked = 0; std::chrono::steady_clock::now() - started < during; ++asked) {
        const auto begin = std::chrono::steady_clock::now();
        const bool ping = asked % 2 == 0;
        auto answer = ping ? client.Get("/ping")
                           : client.Put("/misc/expression", R"({"expression": "1 + 2"})", "application/json");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        const bool right = answer && answer->status == 200 &&
                           (ping ? answer->body == "alive" : answer->body.find("\"valid\": true") != std::string::npos);
        if (!right) took = std::max(took, PROBE_LIMIT);
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return slowest;
}

// Bodies larger than a small one, stated or chunked, sent a byte a second, hold no worker: with
// as many such clients of each kind as the server has workers, then 64, /ping and a small body
// are answered within HELD_WORKER_BOUND (a worker reading such a body waits as long as it comes).
TEST_F(InterfaceTest, SlowLargeBodiesHoldNoWorker) {
    interface_->start();
    const std::string head = "PUT /misc/expression HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    for (std::size_t clients : {interface_->workerCount(), std::size_t{64}}) {
        SlowBodySenders stated(interface_->port, clients, head + "Content-Length: 1048576\r\n\r\n", "x", 1 << 20,
                               std::chrono::seconds(1));
        SlowBodySenders chunked(interface_->port, clients, head + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
                                6 << 20, std::chrono::seconds(1));
        ASSERT_EQ(stated.sockets().size(), clients);
        ASSERT_EQ(chunked.sockets().size(), clients);
        EXPECT_LT(slowestAnswer(interface_->port, std::chrono::milliseconds(2500)), HELD_WORKER_BOUND)
            << clients << " clients of each kind";
    }
}

// The place kept for short requests goes to GET "/ping" alone, with or without a query.
TEST(ShortRequests, OnlyPingIsShort) {
    const struct {
        const char* head;
        bool isShort;
    } cases[] = {
        {"GET /ping HTTP/1.1\r\n\r\n", true},
        {"GET /ping?x=1 HTTP/1.1\r\n\r\n", true},
        {"GET /pings HTTP/1.1\r\n\r\n", false},
        {"GET /ping/x HTTP/1.1\r\n\r\n", false},
        {"PUT /ping HTTP/1.1\r\n\r\n", false},
        {"GET /components/x HTTP/1.1\r\n\r\n", false},
        {"GET /ping", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isShortRequest(c.head), c.isShort) << c.head;
}

// The requests that wait for the control lock's exclusive side, which take at most their places
// together: changes and method calls, not reads, nor the checks that change nothing.
TEST(ExclusiveRequests, ChangesAndMethodCallsAreExclusive) {
    const struct {
        const char* head;
        bool exclusive;
    } cases[] = {
        {"PUT /components/x HTTP/1.1\r\n\r\n", true},
        {"POST /components/x/methods/m HTTP/1.1\r\n\r\n", true},
        {"POST /components/ HTTP/1.1\r\n\r\n", true},
        {"DELETE /flowlinks/f HTTP/1.1\r\n\r\n", true},
        {"PATCH /system/loginfo HTTP/1.1\r\n\r\n", true},
        {"GET /test/4 HTTP/1.1\r\n\r\n", true},
        {"GET /test/40 HTTP/1.1\r\n\r\n", false},
        {"GET /components/x HTTP/1.1\r\n\r\n", false},
        {"PUT /misc/expression HTTP/1.1\r\n\r\n", false},
        {"PUT /misc/expressions?x=1 HTTP/1.1\r\n\r\n", false},
        {"POST /component-inportstatus HTTP/1.1\r\n\r\n", false},
        {"PUT /misc/expressionsx HTTP/1.1\r\n\r\n", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isExclusiveRequest(c.head), c.exclusive) << c.head;
}

// Of the exclusive requests, method calls take the exclusive place in turns with the other
// changes: a call of an instance's method alone, whatever the id and the method's name.
TEST(ExclusiveRequests, MethodCallsAreCalls) {
    const struct {
        const char* head;
        bool call;
    } cases[] = {
        {"POST /components/x/methods/m HTTP/1.1\r\n\r\n", true},
        {"POST /components/big-1/methods/do_it?x=1 HTTP/1.1\r\n\r\n", true},
        {"POST /components/x/methods/ HTTP/1.1\r\n\r\n", false},
        {"POST /components/x/methods HTTP/1.1\r\n\r\n", false},
        {"POST /components/x/methods/m/n HTTP/1.1\r\n\r\n", false},
        {"POST /components//methods/m HTTP/1.1\r\n\r\n", false},
        {"POST /components/x/y/methods/m HTTP/1.1\r\n\r\n", false},
        {"GET /components/x/methods HTTP/1.1\r\n\r\n", false},
        {"PUT /components/x/methods/m HTTP/1.1\r\n\r\n", false},
        {"POST /components/ HTTP/1.1\r\n\r\n", false},
        {"PUT /components/x HTTP/1.1\r\n\r\n", false},
        {"POST /components/x/methods/m", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isMethodCallRequest(c.head), c.call) << c.head;
}

// The instance whose turn a request waits for, which a request kept queued while that turn is
// another's is told by: the starts, stops, puts and deletes of one instance, and nothing else.
TEST(ExclusiveRequests, StartsStopsPutsAndDeletesNameTheirInstancesTurn) {
    const struct {
        const char* head;
        const char* id;
    } cases[] = {
        {"PUT /components/r1/start HTTP/1.1\r\n\r\n", "r1"},
        {"PUT /components/r_1-x/stop?timeout=3 HTTP/1.1\r\n\r\n", "r_1-x"},
        {"PUT /components/r1 HTTP/1.1\r\n\r\n", "r1"},
        {"DELETE /components/r1 HTTP/1.1\r\n\r\n", "r1"},
        {"DELETE /components/r1/start HTTP/1.1\r\n\r\n", ""},
        {"PUT /components/r1/outport/0 HTTP/1.1\r\n\r\n", ""},
        {"PUT /components/r1/starts HTTP/1.1\r\n\r\n", ""},
        {"GET /components/r1 HTTP/1.1\r\n\r\n", ""},
        {"POST /components/r1/methods/m HTTP/1.1\r\n\r\n", ""},
        {"PUT /flowlinks/r1 HTTP/1.1\r\n\r\n", ""},
        {"PUT /components/r1/start", "r1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(instanceTurnOf(c.head), c.id) << c.head;
}

// Clients that take their answers a byte a second hold no worker: with 32 of them on a large
// download, /ping and a small body are answered within HELD_WORKER_BOUND (the library's workers waited for them in
// turn, 8 at a time, each for its 5 s write time-out). Each answer is cut once its client took nothing
// of it for the write time-out, its connection closed with fewer bytes sent than announced; the
// log says so once. The readers read on at full speed only once the server closed its end of
// every connection: on a slow machine an answer that began late is cut late.
TEST_F(InterfaceTest, SlowReadersOfLargeAnswersHoldNoWorker) {
    const std::size_t size = 16 << 20;
    tmp_.write("files/large.bin", std::string(size, 'L'));
    interface_->start();
    testing::SlowAnswerReaders readers(interface_->port, 32, "GET /filetypedata/large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_LT(slowestAnswer(interface_->port, std::chrono::milliseconds(2500)), HELD_WORKER_BOUND);
    EXPECT_TRUE(readers.allClosedByServer(std::chrono::seconds(60)));  // still a byte a second
    // What the server's kernel still holds of each answer it closed comes through the window of
    // 4 KiB the reader offered at its connect: at a few hundred KiB a second on a busy machine.
    for (const std::string& got : readers.answersOnceClosed(std::chrono::seconds(90))) {
        HttpAnswer answer = testing::parseCurlOutput(got);
        EXPECT_EQ(answer.status, 200) << got.substr(0, 200);
        EXPECT_EQ(answer.header("content-length"), std::to_string(size));
        EXPECT_LT(answer.body.size(), size);
        EXPECT_EQ(got.find("<still open>"), std::string::npos);
    }
    auto cutLines = [&] {
        std::ifstream in(tmp_ / "log" / LOG_FILE_NAME);
        std::size_t count = 0;
        // What the client took, of what the answer had handed on.
        const std::regex cut(" answer cut: client 127\\.0\\.0\\.1:[0-9]+ took [0-9]+ of [0-9]+ bytes, none for 5000 ms");
        for (std::string line; std::getline(in, line);) count += std::regex_search(line, cut);
        return count;
    };
    EXPECT_TRUE(testing::eventually([&] { return cutLines() == 1; })) << cutLines();
}

// A head is read up to 64 KiB: a longer one is refused with the library's 400 and the frame's
// body, and its connection closed, whether it came at once or in pieces; one just under the
// limit is served.
TEST_F(InterfaceTest, HeadsOverTheLimitAreRefused) {
    interface_->start();
    auto headOf = [](int lines) {
        std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        for (int i = 0; i < lines; ++i) head += "X-Line-" + std::to_string(1000 + i) + ": " + std::string(88, 'a') + "\r\n";
        return head + "\r\n";
    };
    ASSERT_LT(headOf(600).size(), HEAD_LIMIT);
    ASSERT_GT(headOf(1000).size(), 100u * 1024);
    const struct {
        int lines;
        std::size_t piece;  // sent in pieces of this size, 20 ms apart
        std::size_t end;    // of what is sent
        int status;
    } cases[] = {{600, 1 << 20, 1 << 20, 200}, {1000, 1 << 20, 1 << 20, 400}, {1000, 1000, HEAD_LIMIT + 1000, 400}};
    for (const auto& c : cases) {
        const std::string head = headOf(c.lines);
        const std::size_t end = std::min(head.size(), c.end);
        int fd = connectLoopback(interface_->port);
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < end; at += c.piece) {
            sendAll(fd, head.substr(at, std::min(c.piece, end - at)));
            if (c.piece < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string got = readUntilClosed(fd);
        close(fd);
        HttpAnswer answer = testing::parseCurlOutput(got);
        EXPECT_EQ(answer.status, c.status) << c.lines << " lines: " << got.substr(0, 200);
        EXPECT_EQ(got.find("<still open>"), std::string::npos) << c.lines << " lines";
        if (c.status == 400) {
            EXPECT_EQ(answer.body, invalidUrlBody());
        }
    }
}

// With 600 idle connections (more than the 512 the server watches, so that every new one evicts
// another) a client that sends its request 0.3 s after connecting is answered: connections idle
// after an answer go first, and new ones that have not spoken are never evicted, however fast
// the evicted ones come back. A probe's pause is timed from before its connect to the end of its
// request: one that a busy machine stretched past the server's second of grace may have been
// evicted rightly, and is not counted.
TEST_F(InterfaceTest, ClientsAboutToSpeakAreAnsweredAmongChurningIdleConnections) {
    const rlim_t files = openFilesRaisedTo(2048);
    if (files < 2048) GTEST_SKIP() << "needs 2048 open files, may have " << files;
    interface_->start();
    struct Probe {
        std::chrono::steady_clock::duration pause{};
        std::string got;
    };
    for (bool answeredFirst : {true, false}) {
        ChurningIdleConnections idle(interface_->port, 600, answeredFirst);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        std::vector<std::future<Probe>> probes;
        for (int i = 0; i < 20; ++i) {
            probes.push_back(std::async(std::launch::async, [&] {
                Probe probe;
                const auto begin = std::chrono::steady_clock::now();
                int fd = connectLoopback(interface_->port);
                if (fd < 0) return Probe{{}, "no connection"};
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                sendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                probe.pause = std::chrono::steady_clock::now() - begin;
                probe.got = readUntilClosed(fd, PROBE_LIMIT);
                close(fd);
                return probe;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        int answered = 0, inGrace = 0;
        for (auto& future : probes) {
            const Probe probe = future.get();
            if (probe.pause >= SPEAK_GRACE) continue;
            ++inGrace;
            if (probe.got.rfind("HTTP/1.1 200 OK", 0) == 0 && probe.got.find("alive") != std::string::npos) ++answered;
        }
        EXPECT_GE(inGrace, 10) << "probes that spoke within the grace";
        EXPECT_EQ(answered, inGrace) << (answeredFirst ? "idle after an answer" : "never spoke");
        // The connections really churned (slower under a sanitizer on a loaded machine).
        EXPECT_TRUE(testing::eventually([&] { return idle.reopened() > 100u; }))
            << idle.reopened();
    }
}

// Requests that arrive in pieces are answered among idle connections churning beyond the
// slots: a request that keeps sending is not evicted while connections that sent nothing are
// there, however fast the evicted ones come back. An upload whose head a busy machine held back
// past the server's second of grace may have been evicted rightly, and is not counted.
TEST_F(InterfaceTest, RequestsInPiecesAreAnsweredAmongChurningIdleConnections) {
    const rlim_t files = openFilesRaisedTo(2048);
    if (files < 2048) GTEST_SKIP() << "needs 2048 open files, may have " << files;
    interface_->start();
    ChurningIdleConnections idle(interface_->port, 600, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string piece(128 * 1024, 'x');
    const std::string head = "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8 * piece.size()) +
                             "\r\nConnection: close\r\n\r\n";
    struct Upload {
        std::chrono::steady_clock::duration untilHead{};  // from before the connect
        std::string got;
    };
    std::vector<std::future<Upload>> uploads;
    for (int i = 0; i < 40; ++i) {
        uploads.push_back(std::async(std::launch::async, [&] {
            Upload upload;
            const auto begin = std::chrono::steady_clock::now();
            int fd = connectLoopback(interface_->port);
            if (fd < 0) return Upload{{}, "no connection"};
            bool sent = sendAll(fd, head);
            upload.untilHead = std::chrono::steady_clock::now() - begin;
            for (int p = 0; p < 8 && sent; ++p) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                sent = sendAll(fd, piece);
            }
            upload.got = readUntilClosed(fd, PROBE_LIMIT);
            close(fd);
            return upload;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int answered = 0, inGrace = 0;
    for (auto& future : uploads) {
        const Upload upload = future.get();
        if (upload.untilHead >= SPEAK_GRACE) continue;
        ++inGrace;
        const bool right = testing::parseCurlOutput(upload.got).status == 404;
        answered += right;
        EXPECT_TRUE(right) << upload.got.substr(0, 200);
    }
    EXPECT_GE(inGrace, 20) << "uploads whose head came within the grace";
    EXPECT_EQ(answered, inGrace);
    // The connections really churned (slower under a sanitizer on a loaded machine).
    EXPECT_TRUE(testing::eventually([&] { return idle.reopened() > 100u; })) << idle.reopened();
}

// A stop waits a few seconds for the requests being served, then closes their connections: a
// client taking a large answer slowly does not hold it.
TEST_F(InterfaceTest, StopClosesRequestsStillServedAfterAFewSeconds) {
    interface_->start();
    // Six instances whose parameter texts, each as long as a parameter may be, make the listing
    // an answer of about 6 MB.
    tmp_.write("large.json", json{{"baseid", testing::BARE_TYPE_ID}, {"name", "large"},
                                  {"parameter", std::string(PARAMETER_MAX_BYTES, 'p')}}.dump());
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(curl({"-X", "PUT", "--data-binary", "@" + (tmp_ / "large.json").string(),
                        url("/components/large" + std::to_string(i))})
                      .status,
                  201);
    // A small receive buffer, so that the kernel's buffers on loopback (which may grow to take
    // the whole 6 MB) leave the answer being served when the stop comes.
    int fd = connectLoopback(interface_->port, 64 * 1024);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::atomic<bool> answering{false}, stopped{false};
    std::thread reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<char> buffer(16 * 1024);
        while (!stopped.load() && std::chrono::steady_clock::now() < end) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            if (recv(fd, buffer.data(), buffer.size(), 0) <= 0) break;
            answering.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int i = 0; i < 600 && !answering.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(answering.load());
    const auto begin = std::chrono::steady_clock::now();
    interface_->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    stopped.store(true);
    reader.join();
    close(fd);
    EXPECT_GE(took, STOP_GRACE - std::chrono::milliseconds(100));
    EXPECT_LT(took, STOP_GRACE + std::chrono::milliseconds(1500));
}

TEST_F(InterfaceTest, ASecondServerOnTheSamePortFailsToStart) {
    interface_->start();
    CoreInterface second("127.0.0.1", interface_->port, *control_);
    try {
        second.start();
        FAIL() << "a second server started on port " << interface_->port;
    } catch (const QuorException& e) {
        EXPECT_EQ(e.getErrorId(), ErrorId::API_NOT_START_HTTP_SERVER);
        EXPECT_EQ(e.getCode(), 0x4000029u);
        EXPECT_EQ(e.getArgs(), (std::vector<std::string>{"127.0.0.1", std::to_string(interface_->port)}));
    }
    second.stop();
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
}

// Every start returns with the server listening, so a stop right after it is never lost.
TEST_F(InterfaceTest, StopRightAfterStartReturns) {
    auto cycles = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {
            CoreInterface server("127.0.0.1", 0, *control_);
            server.start();
            server.stop();
        }
        CoreInterface neverStarted("127.0.0.1", 0, *control_);
        neverStarted.stop();
    });
    ASSERT_EQ(cycles.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    cycles.get();
}

TEST_F(InterfaceTest, StartTwiceKeepsOneServerAndStartAfterStopServesAgain) {
    interface_->start();
    const int32_t port = interface_->port;
    interface_->start();
    EXPECT_EQ(interface_->port, port);
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
    interface_->stop();
    interface_->stop();
    EXPECT_EQ(curl({url("/ping")}).status, 0);
    interface_->start();  // the same port again, although the last connection may linger
    EXPECT_EQ(interface_->port, port);
    EXPECT_EQ(curl({url("/ping")}).body, "alive");
}

}  // namespace
}  // namespace quor::core::interface
