#include "connection_hub.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "logging.h"
#include "trim_memory.h"

namespace quor::core::interface {

using Clock = std::chrono::steady_clock;

struct ConnectionHub::Connection {
    Connection(ConnectionHub& owner, int socket) : hub(owner), fd(socket) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        hub.release(*this);
        if (opened) hub.transport_.close(session, fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // A short text the client may or may not take (100 Continue, 408): never waited for.
    void sendBestEffort(std::string_view text) {
        short wait = POLLOUT;
        ssize_t sent = hub.transport_.send(session, fd, text.data(), text.size(), &wait);
        (void)sent;
    }

    ConnectionHub& hub;
    const int fd;
    // The transport's state for it, made when it is first let in (socket_transport.h).
    void* session = nullptr;
    bool opened = false;
    bool established = false;  // its handshake is done: it carries requests
    bool heard = false;  // bytes of its handshake came (those of a request show in data)
    // What the transport waits for before it reads on (POLLOUT while a TLS read must write).
    short transportWait = POLLIN;
    std::string address;  // the peer's, numeric: the client whose places are counted
    std::string data;  // received; a worker reads data[used..requestEnd)
    std::size_t used = 0;
    // Where the request handed to a worker ends in data: the worker's reads end there. What the
    // library left of it unread (a head it refused after its first line, say) is dropped, as the
    // library's own streams drop what they read ahead.
    std::size_t requestEnd = 0;
    std::size_t served = 0;   // requests answered on it
    std::size_t reserved = 0;  // of the shared budget, for the request beyond the allowance
    bool closeAfter = false;  // the request handed on was cut short
    bool withBody = false;    // the request handed on has a body for its handler
    bool isShort = false;     // the request handed on may take the place kept for short ones
    bool exclusive = false;   // the request handed on waits for the lock taken exclusively
    bool call = false;        // of those, a call (isExclusiveCall)
    Clock::time_point placeTaken;  // when its request took its place (not a short one's)
    Clock::time_point queuedAt;    // when its request was queued
    // While served:
    bool answerFailed = false;  // its answer was cut: the connection closes
    std::size_t answerBytes = 0;  // handed to the stream by the worker, the write going on included
    std::size_t answerSent = 0;   // of those, taken by the kernel
    // The whole answer's length as its head states it (SIZE_MAX: chunked, or not yet known): only
    // the write that completes it may be held for the waiting thread, as a download's pieces
    // come one by one for as long as its client takes them.
    std::size_t answerWhole = SIZE_MAX;
    // Waits for its client beside the workers. Written by the worker serving the connection
    // alone, under the hub's mutex (with the counts it moves); that worker reads it without.
    bool aside = false;
    bool streamed = false;  // the answer is made piece by piece (the library asked is_writable)
    // The rest of the answer its client did not take at once, for the waiting thread to send
    // once the worker is done (then what becomes of the connection), and how much of it went.
    std::string output;
    std::size_t outputSent = 0;
    enum class After { Close, Park, Linger } afterOutput = After::Close;
    // While the waiting thread sends the rest: when it took the connection over, what the
    // client had taken then, its last byte taken, and when and what was seen at the last look.
    Clock::time_point handedAt, lastTaken, nextLook;
    std::size_t takenAtHandoff = 0, sentAtLook = 0, heldAtLook = 0;
    // While waiting:
    Clock::time_point since;         // when it began to wait (connected, or parked after an answer)
    Clock::time_point lastProgress;  // its last byte, or since
    Clock::time_point deadline;      // idle, head or body deadline, whichever applies
    std::optional<Clock::time_point> headStarted;  // first byte of the pending request
    std::optional<Clock::time_point> bodyStarted;  // its head complete, its body not yet
    ChunkedBody chunks;           // the pending request's chunked body, as far as read
    // Handed on cut short (a body too long to hold, say): after its answer, what the client
    // still sends is read and dropped for a while (lingerBytes, LINGER_TIME) before the socket
    // closes, as a close with unread bytes resets the connection, and the client may lose the
    // answer with it.
    bool lingerAfterAnswer = false;
    bool paused = false;          // waits, unread, for its reservation
};

namespace {

constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
// A chunk's size line or a trailer line longer than this is refused: an extension has no use here.
constexpr std::size_t MAX_CHUNK_LINE = 4096;
// A size of more digits (2^56 bytes and more) is no size of a body: the framing is broken (400),
// where a smaller size past the body limit is a body too large (413).
constexpr std::size_t MAX_CHUNK_SIZE_DIGITS = 14;
constexpr int MAX_EVENTS = 64;
// What a client refused for a body too long may still send after its answer before its
// connection closes: a client that writes its whole body before it reads (as most do) reads the
// answer only once it is done sending, so the hub drops what it sends for as long as it goes on
// sending, up to twice the body limit (what such a client sends in one go at the limit's size),
// at least LINGER_MIN_BYTES, and LINGER_TIME in all; a pause of LINGER_PAUSE ends it sooner. A
// client that sends without end is closed at the first bound it reaches.
constexpr std::size_t LINGER_MIN_BYTES = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds LINGER_PAUSE{1000};
constexpr std::chrono::milliseconds LINGER_TIME{5000};
constexpr const char CONTINUE_ANSWER[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char TIMEOUT_ANSWER[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char UNAVAILABLE_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// How often a worker waiting for its client looks whether the client took bytes: the kernel
// tells a sender that it may write (POLLOUT) only once a third of its buffer is free, which a
// client reading steadily but slowly may take longer than the write time-out to free.
constexpr std::chrono::milliseconds PROGRESS_LOOK{100};
// An answer handed to the waiting thread this recently is not yet judged slow: its reader has
// had no time to show its pace.
constexpr std::chrono::milliseconds JUDGED_AFTER{1000};
// What a request costs its address beyond the time it held its place: many tiny requests are
// service too.
constexpr double REQUEST_SERVICE_MS = 1.0;
// Every so many places taken, the accounts of addresses without places whose service has
// all but faded are forgotten.
constexpr std::size_t SWEEP_EVERY = 256;
constexpr double FADED_MS = 0.01;
// The time a client done with its TLS handshake has to begin its request before it counts as
// idle (at most the speak grace): a client sends it at once, short of being held up by a loaded
// machine; one that does not is evicted before any other that still shakes hands.
constexpr std::chrono::milliseconds REQUEST_AFTER_HANDSHAKE{250};
// The shortest grace of a new connection that sent no byte, however long the backlog.
constexpr std::chrono::milliseconds MIN_FIRST_BYTE_GRACE{100};

// Connections waiting in the listening socket's backlog (0 when the kernel does not say).
std::size_t backlogOf(int listening) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (listening < 0 || ::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;  // for a listening socket: its accept queue's length
}

int millisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits for the events on the socket; false on time-out or error.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        pollfd entry{fd, events, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The client closed its side of the connection, or it failed: it will not read an answer.
bool clientGone(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Bytes sent on the socket that its peer has not yet acknowledged (0 when the kernel does not
// say): what the client took shows as this falling.
std::size_t unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

// Waits until the socket may take more, or its client took some of what it holds, or it failed:
// true then; false when none of these came within the time. Looks at what the client took
// between polls, as a slow client frees too little at a time for POLLOUT.
bool waitForRoomOrProgress(int fd, std::chrono::milliseconds timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    std::size_t held = unacknowledged(fd);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        if (waitFor(fd, POLLOUT, std::min(left, PROGRESS_LOOK))) return true;
        const std::size_t now = unacknowledged(fd);
        if (now < held) return true;
        held = now;
    }
}

// The numeric address and port of the socket's peer (or its own end); unchanged when the socket
// has none.
void socketAddress(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length)) != 0) return;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (::getnameinfo(any, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// A connection seen by the library: the request the waiter gathered, then its end; the socket
// only for the answer. An answer is sent whole or the connection is given up: the library reads
// a short count of a body's one write as success, and would keep the connection with the rest
// of the answer missing.
class ConnectionHub::AnswerStream final : public httplib::Stream {
public:
    AnswerStream(ConnectionHub& hub, Connection& connection) : hub_(hub), connection_(connection) {}

    bool is_readable() const override { return buffered() > 0; }

    // Writable, and the client still there: an event stream that has nothing to send asks this
    // to learn that its client left; a content provider asks it before each piece. Only answers
    // made piece by piece ask (downloads, event streams), and those may last as long as their
    // client likes: they leave their place at once.
    bool is_writable() const override {
        if (connection_.answerFailed) return false;
        // Pieces are made while the client takes them: none is held for the waiting thread.
        connection_.streamed = true;
        if (!flushHeld()) return false;
        hub_.stepAside(connection_);
        if (!waitFor(connection_.fd, POLLOUT, std::chrono::milliseconds(0)) &&
            !waitForRoomOrProgress(connection_.fd, hub_.settings_.writeTimeout)) {
            giveUp(true);
            return false;
        }
        if (peerStillThere()) return true;
        giveUp(false);
        return false;
    }

    // 0 past the end of the request: the library takes it for a client that stopped sending.
    ssize_t read(char* ptr, size_t size) override {
        std::size_t take = std::min(size, buffered());
        std::memcpy(ptr, connection_.data.data() + connection_.used, take);
        connection_.used += take;
        return static_cast<ssize_t>(take);
    }

    // All of it, or -1 once the client took no byte for the write time-out (or is gone): a
    // client that goes on taking bytes, however slowly, gets the whole answer. What the client
    // does not take at once is held for the waiting thread to send when the worker is done,
    // within its share of the budget; past it, or for an answer made piece by piece, the
    // worker waits for its client itself, aside.
    ssize_t write(const char* ptr, size_t size) override {
        if (connection_.answerFailed) return -1;
        if (connection_.answerBytes == 0) {  // the library writes an answer's head in one piece
            const std::optional<RequestHead> head = readRequestHead(std::string_view(ptr, size), "");
            if (head && head->framing == RequestHead::Framing::Length)
                connection_.answerWhole = head->length + head->bodyLength;
        }
        connection_.answerBytes += size;
        if (!connection_.output.empty()) {  // behind what is held, in order
            if (hold(ptr, size)) return static_cast<ssize_t>(size);
            if (!flushHeld()) return -1;
        }
        return send(ptr, size, true) ? static_cast<ssize_t>(size) : -1;
    }

    // Sends what is held for the waiting thread, waiting for the client: false when it was cut.
    bool flushHeld() const {
        if (connection_.output.empty()) return true;
        const bool sent = send(connection_.output.data() + connection_.outputSent,
                               connection_.output.size() - connection_.outputSent, false);
        connection_.output = std::string();
        connection_.outputSent = 0;
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(connection_.fd, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        socketAddress(connection_.fd, false, ip, port);
    }
    socket_t socket() const override { return connection_.fd; }

private:
    std::size_t buffered() const { return connection_.requestEnd - connection_.used; }

    // The bytes to the client; what it does not take at once is held when mayHold and there is
    // room, else waited for (aside). False once the answer was cut.
    bool send(const char* ptr, std::size_t size, bool mayHold) const {
        std::size_t sent = 0;
        while (sent < size) {
            short wait = POLLOUT;
            ssize_t n = hub_.transport_.send(connection_.session, connection_.fd, ptr + sent, size - sent, &wait);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                connection_.answerSent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (mayHold && hold(ptr + sent, size - sent)) return true;
                hub_.stepAside(connection_);
                // A TLS session may have to read before it writes on: that wait is bounded alone.
                if (wait == POLLOUT ? waitForRoomOrProgress(connection_.fd, hub_.settings_.writeTimeout)
                                    : waitFor(connection_.fd, wait, hub_.settings_.writeTimeout))
                    continue;
                giveUp(true);
                return false;
            }
            giveUp(false);
            return false;
        }
        return true;
    }

    // Keeps the bytes for the waiting thread: false unless they complete an answer built whole
    // (a download's or a stream's pieces are waited for by their worker), or when the answer's
    // held bytes would pass its share of the budget.
    bool hold(const char* ptr, std::size_t size) const {
        const std::size_t share = hub_.settings_.answerBudget / HANDED_ANSWER_SHARE;
        if (connection_.streamed || connection_.answerBytes != connection_.answerWhole ||
            connection_.output.size() + size > share)
            return false;
        connection_.output.append(ptr, size);
        return true;
    }

    bool peerStillThere() const {
        char byte;
        ssize_t got = ::recv(connection_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    // The answer ends here, cut: the connection closes after the request, so that its client
    // sees fewer bytes than announced, or a chunked answer without its last chunk.
    void giveUp(bool timedOut) const {
        connection_.answerFailed = true;
        if (timedOut) hub_.noteCutAnswer(connection_);
    }

    ConnectionHub& hub_;
    Connection& connection_;
};

std::optional<RequestHead> readRequestHead(std::string_view text, std::string_view alias) {
    std::size_t blank = text.find("\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    RequestHead facts;
    facts.length = blank + 3;
    std::optional<std::size_t> contentLength;
    bool lengthReadable = true;
    int transferCodings = 0;
    bool chunked = false;
    std::size_t lineBegin = text.find('\n') + 1;  // past the request line
    while (lineBegin < blank + 1) {
        std::size_t lineEnd = text.find('\n', lineBegin) + 1;
        std::string_view line = text.substr(lineBegin, lineEnd - lineBegin);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 2));
            if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                ++transferCodings;
                chunked = equalsIgnoringCase(value, "chunked");
            } else if (equalsIgnoringCase(name, "Content-Length")) {
                // Digits alone make a length; one too large to hold reads as the largest,
                // which the body limit refuses.
                std::size_t number = 0;
                bool digits = !value.empty() &&
                              std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                for (char c : value) {
                    const auto digit = static_cast<std::size_t>(c - '0');
                    number = number > (SIZE_MAX - digit) / 10 ? SIZE_MAX : number * 10 + digit;
                }
                if (!digits || (contentLength && *contentLength != number)) lengthReadable = false;
                contentLength = number;
            } else if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
                facts.expectBegin = lineBegin;
                facts.expectEnd = lineEnd;
            } else if (!alias.empty() && (equalsIgnoringCase(name, "Range") || equalsIgnoringCase(name, alias))) {
                facts.rangeLines.push_back({lineBegin, lineEnd, equalsIgnoringCase(name, alias)});
            }
        }
        lineBegin = lineEnd;
    }
    // The library reads a chunked body whenever the (first) transfer coding is "chunked", and
    // a length otherwise.
    if (transferCodings == 1 && chunked) {
        facts.framing = RequestHead::Framing::Chunked;
    } else if (transferCodings > 0 || !lengthReadable) {
        facts.framing = RequestHead::Framing::Unreadable;
    } else {
        facts.bodyLength = contentLength.value_or(0);
    }
    return facts;
}

std::string headStatingLength(std::string_view head, std::size_t length) {
    std::string restated;
    restated.reserve(head.size() + 32);
    const std::size_t emptyLine = head.size() - 2;
    for (std::size_t lineBegin = 0; lineBegin < emptyLine;) {
        const std::size_t newline = head.find('\n', lineBegin);
        const std::size_t lineEnd = newline == std::string_view::npos ? emptyLine : newline + 1;
        const std::string_view line = head.substr(lineBegin, lineEnd - lineBegin);
        const std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
        const bool framing = lineBegin > 0 && (equalsIgnoringCase(name, "Content-Length") ||
                                               equalsIgnoringCase(name, "Transfer-Encoding") ||
                                               equalsIgnoringCase(name, "Expect"));
        if (!framing) restated += line;
        lineBegin = lineEnd;
    }
    restated += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return restated;
}

void readChunkedBody(std::string_view text, ChunkedBody& body) {
    while (body.state == ChunkedBody::State::Incomplete && body.length <= text.size()) {
        const std::string_view rest = text.substr(body.length);
        const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
        if (lineEnd > MAX_CHUNK_LINE) {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        if (lineEnd == rest.size()) return;  // the line has not ended
        std::string_view line = rest.substr(0, lineEnd);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (body.trailers) {
            body.length += lineEnd + 1;
            if (line.empty()) body.state = ChunkedBody::State::Complete;
            continue;
        }
        std::size_t digits = 0;
        std::size_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
            if (digits == MAX_CHUNK_SIZE_DIGITS) {
                body.state = ChunkedBody::State::Malformed;
                return;
            }
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        if (size == 0) {
            body.length += lineEnd + 1;
            body.trailers = true;
            continue;
        }
        body.announced = body.payload + size;
        const std::size_t whole = lineEnd + 1 + size + 2;
        if (rest.size() < whole) return;
        if (rest.substr(whole - 2, 2) != "\r\n") {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        body.length += whole;
        body.payload += size;
    }
}

ConnectionHub::ConnectionHub(ConnectionHubSettings settings, ServeRequest serve, const SocketTransport& transport,
                             void* transportContext)
    : settings_(settings), serve_(std::move(serve)), transport_(transport), transportContext_(transportContext) {}

ConnectionHub::~ConnectionHub() { stop(); }

void ConnectionHub::start() {
    if (started_) return;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::system_error(errno, std::generic_category(), "connection hub");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    started_ = true;
    waiter_ = std::thread([this] { waitLoop(); });
    std::lock_guard lock(mutex_);  // a worker stepping aside may add one
    for (std::size_t i = 0; i < settings_.workers; ++i) addWorker();
}

void ConnectionHub::watchBacklog(int listeningSocket) {
    if (started_ || listening_ >= 0) return;
    listening_ = ::fcntl(listeningSocket, F_DUPFD_CLOEXEC, 0);
}

void ConnectionHub::addWorker() {
    std::thread thread([this] { serveLoop(); });
    const std::thread::id id = thread.get_id();
    workers_.emplace(id, std::move(thread));  // before the thread can look for itself: it waits for mutex_
}

void ConnectionHub::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();  // each is past its last use of the hub
}

void ConnectionHub::add(int socket) {
    auto connection = std::make_unique<Connection>(*this, socket);
    int port = 0;
    socketAddress(socket, true, connection->address, port);
    {
        std::unique_lock lock(mutex_);
        // While connections wait to be let in, the next ones wait in the kernel's backlog, not
        // here. Bounded, so that a server stopping gets its listening thread back.
        room_.wait_for(lock, settings_.speakGrace, [&] { return deferred_ == 0 || stopping_; });
        if (!started_ || stopping_) return;  // closed by its destructor
        incoming_.push_back(std::move(connection));
        ++deferred_;
    }
    wakeWaiter();
}

void ConnectionHub::stop() {
    if (!started_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Answers being served or sent by the waiting thread have until then.
        stopBy_ = Clock::now() + settings_.stopGrace;
    }
    wakeWaiter();
    queued_.notify_all();
    room_.notify_all();
    // The requests no worker began are refused at once: however many queued, the stop does not
    // wait for them, and their clients learn why the connection ends. Once more after the
    // waiting thread ended, for those it handed on meanwhile.
    const std::string_view refusal = settings_.stopAnswer.empty() ? std::string_view(UNAVAILABLE_ANSWER)
                                                                  : std::string_view(settings_.stopAnswer);
    auto refuseQueued = [&] {
        std::deque<std::unique_ptr<Connection>> unserved;
        {
            std::lock_guard lock(mutex_);
            unserved.swap(queue_);
        }
        for (const auto& connection : unserved) connection->sendBestEffort(refusal);
    };
    refuseQueued();
    waiter_.join();
    refuseQueued();
    {
        // A worker still sending to a client that takes its answer slowly, or not at all,
        // learns of the stop when its writes fail. (The library itself ends content providers,
        // downloads and event streams, at their next piece once the server stops.)
        std::unique_lock lock(mutex_);
        if (!served_.wait_until(lock, stopBy_, [&] { return serving_.empty(); }))
            for (Connection* connection : serving_) ::shutdown(connection->fd, SHUT_RDWR);
    }
    // No worker is added, and none moves itself to ended_, once stopping_ is set.
    for (auto& [id, worker] : workers_) worker.join();
    workers_.clear();
    joinEnded();
    busy_ = busyWithBody_ = busyNotShort_ = busyExclusive_ = aside_ = 0;
    accounts_.clear();
    incoming_.clear();
    lingering_.clear();
    handed_.clear();
    handedBytes_.store(0);
    ::close(epoll_);
    ::close(wake_);
    if (listening_ >= 0) ::close(listening_);
    epoll_ = wake_ = listening_ = -1;
    started_ = false;
}

void ConnectionHub::wakeWaiter() {
    uint64_t one = 1;
    ssize_t written = ::write(wake_, &one, sizeof one);
    (void)written;  // a full counter still wakes the waiter
}

void ConnectionHub::stepAside(Connection& connection) {
    // Asked at every send that would block: a worker already aside has nothing to decide. Only
    // the connection's own worker writes aside, so it reads its own value here without the lock.
    if (connection.aside) return;
    try {
        std::lock_guard lock(mutex_);
        if (stopping_ || aside_ >= settings_.maxSlowAnswers) return;
        // Every worker aside leaves a thread of its own to take the queue's next request.
        if (workers_.size() < settings_.workers + aside_ + 1) addWorker();
        connection.aside = true;
        ++aside_;
        leavePlace(connection);
        queued_.notify_one();
    } catch (const std::system_error& e) {
        writeLog(Level::ERROR, e);  // no thread to be had: the worker waits in its place
    }
}

void ConnectionHub::noteCutAnswer(const Connection& connection) {
    const RepeatedLineTurn turn = cutAnswers_.occur();
    if (!turn.write) return;  // counted only: the client's address is looked up for a line alone
    std::string ip;
    int port = 0;
    socketAddress(connection.fd, true, ip, port);
    const std::size_t taken = connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
    writeLog(Level::WARNING, "answer cut: client %s:%d took %zu of %zu bytes, none for %lld ms%s", ip.c_str(), port,
             taken, connection.answerBytes, static_cast<long long>(settings_.writeTimeout.count()),
             RepeatedLine::suffix(turn).c_str());
}

void ConnectionHub::noteBudgetCut(const Connection& connection) {
    const RepeatedLineTurn turn = budgetCuts_.occur();
    if (!turn.write) return;
    std::string ip;
    int port = 0;
    socketAddress(connection.fd, true, ip, port);
    const std::size_t taken = connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
    writeLog(Level::WARNING,
             "answer cut: client %s:%d took %zu of %zu bytes, the slowest while answers waiting for their clients "
             "held more than %zu bytes%s",
             ip.c_str(), port, taken, connection.answerBytes, settings_.answerBudget, RepeatedLine::suffix(turn).c_str());
}

std::size_t ConnectionHub::lingerBytes() const {
    return std::max(LINGER_MIN_BYTES, settings_.bodyLimit > SIZE_MAX / 2 ? SIZE_MAX : 2 * settings_.bodyLimit);
}

void ConnectionHub::release(Connection& connection) {
    if (connection.reserved == 0) return;
    reserved_.fetch_sub(connection.reserved);
    connection.reserved = 0;
    wakeWaiter();  // connections waiting for room may go on
}

void ConnectionHub::waitLoop() {
    std::unordered_map<int, std::unique_ptr<Connection>> waiting;
    std::deque<int> paused;  // in the order they began to wait for room; some may be gone
    // Connections whose transport holds bytes already taken off the socket, which epoll does not
    // see: read at the next round as if it had. Some may be gone.
    std::deque<int> buffered;
    auto watch = [&](Connection& connection, int operation) {
        epoll_event event{};
        const uint32_t readable = connection.transportWait == POLLOUT ? EPOLLOUT : EPOLLIN;
        event.events = EPOLLRDHUP | (connection.paused ? 0u : readable);
        event.data.fd = connection.fd;
        return ::epoll_ctl(epoll_, operation, connection.fd, &event) == 0;
    };
    auto drop = [&](int fd) { waiting.erase(fd); };  // epoll forgets a closed descriptor
    // Answered connections draining what their clients still send, until lingerBytes() or
    // LINGER_TIME, a pause of LINGER_PAUSE, or the client closes.
    struct Lingering {
        std::unique_ptr<Connection> connection;
        Clock::time_point until;     // LINGER_TIME after the answer
        Clock::time_point lastByte;  // or the answer
        std::size_t left;
        Clock::time_point end() const { return std::min(until, lastByte + LINGER_PAUSE); }
    };
    std::unordered_map<int, Lingering> lingering;
    auto startLingering = [&](std::unique_ptr<Connection> connection) {
        const int fd = connection->fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return;  // closed as it goes
        const Clock::time_point now = Clock::now();
        lingering.emplace(fd, Lingering{std::move(connection), now + LINGER_TIME, now, lingerBytes()});
    };
    // False once the connection is done with: its client closed or failed, or sent its bound.
    auto drain = [&](Lingering& drained) {
        static thread_local char scratch[RECEIVE_CHUNK];
        while (drained.left > 0) {
            ssize_t got = ::recv(drained.connection->fd, scratch, std::min(drained.left, sizeof scratch), MSG_DONTWAIT);
            if (got > 0) {
                drained.left -= static_cast<std::size_t>(got);
                drained.lastByte = Clock::now();
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return false;
    };
    // Hands the request at data[used..used + requestLength) to a worker; cut: it was cut short,
    // and the connection closes after its answer; withBody: a body goes with it to its handler.
    auto dispatch = [&](int fd, std::size_t requestLength, bool cut, bool withBody = false) {
        std::unique_ptr<Connection> connection = std::move(waiting[fd]);
        waiting.erase(fd);
        // While it is queued, only its client's leaving is watched: a request whose client
        // closed before a worker took it is dropped unrun (dropIfGone).
        epoll_event event{};
        event.events = EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
        connection->requestEnd = std::min(connection->used + requestLength, connection->data.size());
        connection->closeAfter = cut;
        // Its client may still be sending what the hub did not take (the rest of a body, of a
        // head): drained after the answer, so that the client reads the refusal, not a reset.
        connection->lingerAfterAnswer = cut;
        connection->withBody = withBody;
        const std::string_view request =
            std::string_view(connection->data).substr(connection->used, connection->requestEnd - connection->used);
        connection->isShort = !cut && !withBody && settings_.isShort && settings_.isShort(request);
        connection->exclusive = !connection->isShort && settings_.isExclusive && settings_.isExclusive(request);
        connection->call = connection->exclusive && settings_.isExclusiveCall && settings_.isExclusiveCall(request);
        connection->headStarted.reset();
        connection->bodyStarted.reset();
        connection->chunks = ChunkedBody{};
        connection->answerBytes = connection->answerSent = 0;
        connection->answerWhole = SIZE_MAX;
        connection->queuedAt = Clock::now();
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(connection));
        queued_.notify_one();
    };
    // The head's "Range" lines renamed to the alias, lines of that name taken out; the head's
    // new length. Done once, as the request is handed on.
    auto renameRangeLines = [&](Connection& connection, const RequestHead& head) {
        std::size_t length = head.length;
        for (auto line = head.rangeLines.rbegin(); line != head.rangeLines.rend(); ++line) {
            const std::size_t at = connection.used + line->begin;
            if (line->alias) {
                connection.data.erase(at, line->end - line->begin);
                length -= line->end - line->begin;
            } else {
                connection.data.replace(at, 5, settings_.rangeHeaderAlias);
                length = length - 5 + settings_.rangeHeaderAlias.size();
            }
        }
        return length;
    };
    // The head without its "Expect: 100-continue" line: the hub answers (or ignores) the
    // expectation, so the worker must not answer it again.
    auto takeOutExpectation = [&](Connection& connection, const RequestHead& head) {
        if (head.expectEnd == head.expectBegin) return head;
        connection.data.erase(connection.used + head.expectBegin, head.expectEnd - head.expectBegin);
        std::string_view pending(connection.data);
        pending.remove_prefix(connection.used);
        return *readRequestHead(pending, settings_.rangeHeaderAlias);
    };
    auto bodyDeadline = [&](Connection& connection) {
        const Clock::time_point whole = *connection.bodyStarted + settings_.bodyDeadline;
        return connection.paused ? whole : std::min(whole, connection.lastProgress + settings_.idleTimeout);
    };
    // A body stating more than the hub holds: its head alone goes to a worker at once, whose
    // library answers 413, whatever the length (a client stating 2^63 bytes and sending at full
    // speed was read for as long as the body's deadline let it). What the client goes on sending
    // is drained for a bounded time after the answer (see lingerAfterAnswer). A client waiting
    // for "100 Continue" is not asked for the body.
    auto refuseLongBody = [&](Connection& connection, const RequestHead& head) {
        RequestHead left = takeOutExpectation(connection, head);
        connection.data.resize(connection.used + left.length);  // the body's first bytes go
        dispatch(connection.fd, renameRangeLines(connection, left), true);
        return true;
    };
    // A chunked body past the limit: its head alone is handed on, stating a length past the
    // limit instead of its chunks, so that the library refuses it as a stated one (413).
    auto restateTooLong = [&](Connection& connection, const RequestHead& head) {
        const std::string_view whole = std::string_view(connection.data).substr(connection.used, head.length);
        connection.data.replace(connection.used, head.length, headStatingLength(whole, settings_.bodyLimit + 1));
        std::string_view pending(connection.data);
        pending.remove_prefix(connection.used);
        dispatch(connection.fd, renameRangeLines(connection, *readRequestHead(pending, settings_.rangeHeaderAlias)),
                 true);
    };
    // Decides on a waiting connection after something arrived: true when it was handed on (it
    // belongs to a worker from then on).
    auto examine = [&](Connection& connection) {
        const Clock::time_point now = Clock::now();
        std::string_view pending(connection.data);
        pending.remove_prefix(connection.used);
        if (pending.empty()) {
            connection.deadline = connection.since + settings_.idleTimeout;
            return false;
        }
        if (!connection.headStarted) connection.headStarted = now;
        std::optional<RequestHead> head = readRequestHead(pending, settings_.rangeHeaderAlias);
        if (!head || head->length > settings_.headLimit) {
            if (pending.size() > settings_.headLimit) {
                dispatch(connection.fd, settings_.headLimit, true);
                return true;
            }
            connection.deadline = *connection.headStarted + settings_.headDeadline;
            return false;
        }
        const std::string_view body = pending.substr(head->length);
        switch (head->framing) {
        case RequestHead::Framing::Unreadable:
            // Without its empty line the head never ends for the library, which answers 400
            // (it would read a length of "-1" as too long, and a transfer coding it does not
            // know as a body that ends with the connection).
            dispatch(connection.fd, renameRangeLines(connection, *head) - 2, true);
            return true;
        case RequestHead::Framing::Length:
            if (head->bodyLength > settings_.bodyLimit) return refuseLongBody(connection, *head);
            if (body.size() >= head->bodyLength) {
                dispatch(connection.fd, renameRangeLines(connection, *head) + head->bodyLength, false,
                         head->bodyLength > 0);
                return true;
            }
            break;
        case RequestHead::Framing::Chunked:
            readChunkedBody(body, connection.chunks);
            // Broken framing is handed on as it is: the library refuses it (400) when it reads
            // as far.
            if (connection.chunks.state == ChunkedBody::State::Malformed) {
                const std::size_t bodyLength = body.size();
                dispatch(connection.fd, renameRangeLines(connection, *head) + bodyLength, true);
                return true;
            }
            // A whole body is checked too: the library takes chunks of any length.
            const bool whole = connection.chunks.state == ChunkedBody::State::Complete;
            if (connection.chunks.announced > settings_.bodyLimit ||
                (whole ? connection.chunks.length : body.size()) > chunkedLimit()) {
                restateTooLong(connection, *head);
                return true;
            }
            if (whole) {
                dispatch(connection.fd, renameRangeLines(connection, *head) + connection.chunks.length, false, true);
                return true;
            }
            break;
        }
        if (!connection.bodyStarted) {
            connection.bodyStarted = now;
            if (head->expectEnd > head->expectBegin) {
                takeOutExpectation(connection, *head);
                connection.sendBestEffort(CONTINUE_ANSWER);
            }
        }
        connection.deadline = bodyDeadline(connection);
        return false;
    };
    // What losing a waiting connection costs, lowest first: idle, kept alive after an answer or
    // done with its TLS handshake, with nothing of a request; silent past its grace since it was
    // let in (a TLS one still shaking hands among them); inside a request without a byte for the
    // grace; inside a request with a byte within the grace, or waiting for room in the budget
    // (its pause is not the client's). Within a rank the one whose last byte (or arrival, or
    // end of handshake) is oldest goes first. A new connection that has not spoken yet, or is
    // still shaking hands, is never evicted within its grace (graceOf: a moment without a byte,
    // the whole grace once its handshake began): connections that finish their handshake and
    // go silent, however many, take no other client's handshake. One just done with its
    // handshake is not evicted within requestAfterHandshake, the time its client has to begin
    // the request it sends at once.
    enum Loss { IDLE, SILENT, STALLED_REQUEST, PROGRESSING_REQUEST, NEVER };
    const auto requestAfterHandshake = std::min(settings_.speakGrace, REQUEST_AFTER_HANDSHAKE);
    // A silent connection's time to speak: the whole grace once some of its handshake came;
    // before its first byte (which a client sends as soon as it is connected), the grace
    // shortened to let the listening backlog in within about speakGrace (firstByteGrace).
    std::chrono::milliseconds firstByteGrace = settings_.speakGrace;
    Clock::time_point shortenedUntil;
    auto graceOf = [&](const Connection& connection) {
        return connection.heard ? settings_.speakGrace : firstByteGrace;
    };
    auto idle = [&](const Connection& connection) {
        return connection.used == connection.data.size() &&
               (connection.served > 0 || (connection.established && transport_.shakesHands));
    };
    auto lossOf = [&](const Connection& connection, Clock::time_point now) {
        const bool silent = connection.used == connection.data.size();
        if (idle(connection))
            return std::make_pair(connection.served == 0 && now - connection.since < requestAfterHandshake ? NEVER : IDLE,
                                  connection.since);
        if (silent) return std::make_pair(now - connection.since < graceOf(connection) ? NEVER : SILENT, connection.since);
        const bool progressing = connection.paused || now - connection.lastProgress < settings_.speakGrace;
        return std::make_pair(progressing ? PROGRESSING_REQUEST : STALLED_REQUEST, connection.lastProgress);
    };
    // Room for one more: false when nothing may be evicted. A request still progressing goes
    // only when no new connection is left silent, as each of those speaks or falls idle within
    // its grace: newcomers evicted and coming back at once then cannot push such requests out.
    auto makeRoom = [&](Clock::time_point now) {
        if (waiting.size() < settings_.maxWaiting) return true;
        auto cheapest = waiting.end();
        std::pair<Loss, Clock::time_point> least{NEVER, {}};
        bool newSilent = false;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            const auto loss = lossOf(*it->second, now);
            newSilent = newSilent || loss.first == NEVER;
            if (loss.first != NEVER && (cheapest == waiting.end() || loss < least)) {
                cheapest = it;
                least = loss;
            }
        }
        if (cheapest == waiting.end() || (least.first == PROGRESSING_REQUEST && newSilent)) return false;
        drop(cheapest->first);
        return true;
    };
    // When the connection may lose its protection from eviction, if it has any.
    auto protectedUntil = [&](const Connection& connection) -> std::optional<Clock::time_point> {
        if (idle(connection))
            return connection.served == 0 ? std::optional(connection.since + requestAfterHandshake) : std::nullopt;
        if (connection.used == connection.data.size()) return std::optional(connection.since + graceOf(connection));
        if (connection.paused) return std::nullopt;
        return connection.lastProgress + settings_.speakGrace;
    };
    // Bytes the transport holds are read at the next round: no event would come for them.
    auto readBufferedLater = [&](Connection& connection) {
        if (connection.established && transport_.buffered(connection.session) > 0) buffered.push_back(connection.fd);
    };
    // What the transport waits for before it reads on; false when the watch cannot be changed.
    auto setTransportWait = [&](Connection& connection, short wait) {
        if (connection.transportWait == wait) return true;
        connection.transportWait = wait;
        return watch(connection, EPOLL_CTL_MOD);
    };
    // A step of the transport's handshake: false when the connection was closed (failed) or
    // still shakes hands, which it must be done with by headDeadline from when it was let in.
    auto shake = [&](Connection& connection) {
        short wait = POLLIN;
        switch (transport_.handshake(connection.session, connection.fd, &wait)) {
        case SocketTransport::Step::Failed:
            drop(connection.fd);
            return false;
        case SocketTransport::Step::Wait:
            connection.deadline = connection.since + settings_.headDeadline;
            if (!setTransportWait(connection, wait)) drop(connection.fd);
            return false;
        case SocketTransport::Step::Done:
            break;
        }
        connection.established = true;
        // Idle from now on until it sends a request (the longest idle goes first).
        connection.since = connection.lastProgress = Clock::now();
        if (!setTransportWait(connection, POLLIN)) {
            drop(connection.fd);
            return false;
        }
        return true;
    };
    auto admit = [&](std::unique_ptr<Connection> connection) {
        const int fd = connection->fd;
        const Clock::time_point now = Clock::now();
        connection->since = now;
        connection->lastProgress = now;
        Connection& held = *connection;
        waiting.emplace(fd, std::move(connection));
        if (!held.opened) held.opened = transport_.open(transportContext_, fd, &held.session);
        if (!held.opened || !watch(held, EPOLL_CTL_ADD)) {
            drop(fd);
            return;
        }
        if (!held.established) {
            char byte;
            held.heard = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;  // its hello came already
            if (!shake(held)) return;
        }
        readBufferedLater(held);
        examine(held);  // a kept-alive client may have sent its next request already
    };
    // Reads what the connection sent: false when the client closed or failed. Beyond its
    // allowance it reads no more than it reserved.
    auto receive = [&](Connection& connection) {
        const std::size_t before = connection.data.size();
        const std::size_t limit = settings_.connectionAllowance + connection.reserved;
        // Never 0 here: a request ends within its reservation, and is handed on when it does.
        // Level-triggered: what is left for now is read at the next round.
        const std::size_t take = std::min(limit - std::min(limit, before), RECEIVE_CHUNK);
        if (take == 0) return false;
        connection.data.resize(before + take);
        short wait = POLLIN;
        const ssize_t got =
            transport_.receive(connection.session, connection.fd, connection.data.data() + before, take, &wait);
        const int error = errno;
        connection.data.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) return false;  // the client closed
        if (got < 0) return (error == EAGAIN || error == EWOULDBLOCK) && setTransportWait(connection, wait);
        connection.lastProgress = Clock::now();
        readBufferedLater(connection);
        return setTransportWait(connection, POLLIN);
    };
    // What the pending request may take beyond the allowance: all of a stated body, as much as
    // a chunked body may grow before it is cut.
    auto need = [&](const Connection& connection) {
        std::string_view pending(connection.data);
        pending.remove_prefix(connection.used);
        std::optional<RequestHead> head = readRequestHead(pending, settings_.rangeHeaderAlias);
        std::size_t whole = connection.used + (head ? head->length : pending.size());
        if (head && head->framing == RequestHead::Framing::Length)
            whole = head->bodyLength > SIZE_MAX - whole ? SIZE_MAX : whole + head->bodyLength;
        if (head && head->framing == RequestHead::Framing::Chunked) whole += chunkedLimit() + 1;
        return whole > settings_.connectionAllowance ? whole - settings_.connectionAllowance : 0;
    };
    // Reserves the connection's need when the budget has room for it.
    auto reserve = [&](Connection& connection) {
        const std::size_t bytes = need(connection);
        if (bytes > settings_.sharedBudget - reserved_.load()) return false;
        reserved_.fetch_add(bytes);  // only this thread adds: the room seen is there
        connection.reserved = bytes;
        return true;
    };
    auto setPaused = [&](Connection& connection, bool pause) {
        connection.paused = pause;
        if (pause) paused.push_back(connection.fd);
        else connection.lastProgress = Clock::now();  // its wait is not the client's idleness
        if (!connection.bodyStarted) connection.bodyStarted = Clock::now();
        connection.deadline = bodyDeadline(connection);
        if (!watch(connection, EPOLL_CTL_MOD)) connection.deadline = Clock::now();  // closed this round
        else if (!pause) readBufferedLater(connection);
    };

    // Accepted (or parked) connections not yet watched, first come first: while every waiting
    // connection is new they wait here unread, and add() holds the next ones in the kernel's
    // backlog. A client that already sent its request is answered once it is let in.
    std::deque<std::unique_ptr<Connection>> deferred;
    auto admitDeferred = [&] {
        const Clock::time_point now = Clock::now();
        while (!deferred.empty() && makeRoom(now)) {
            admit(std::move(deferred.front()));
            deferred.pop_front();
        }
        std::lock_guard lock(mutex_);
        deferred_ = deferred.size() + incoming_.size();
        if (deferred_ == 0) room_.notify_all();
    };

    // Answered connections whose answers' rest this thread sends (their workers are free):
    // each until its client took it all (then parked, drained or closed as its worker decided),
    // took no byte of it for writeTimeout, left, or is the slowest while the answers held pass
    // answerBudget.
    std::unordered_map<int, std::unique_ptr<Connection>> sending;
    auto heldOf = [](const Connection& connection) { return connection.output.size() - connection.outputSent; };
    auto takenOf = [](const Connection& connection) {
        return connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
    };
    auto stopSending = [&](int fd) {
        auto it = sending.find(fd);
        handedBytes_.fetch_sub(heldOf(*it->second));
        sending.erase(it);  // closed: its client sees fewer bytes than announced
    };
    auto startSending = [&](std::unique_ptr<Connection> connection) {
        const Clock::time_point now = Clock::now();
        connection->handedAt = connection->lastTaken = now;
        connection->nextLook = now + PROGRESS_LOOK;
        connection->heldAtLook = unacknowledged(connection->fd);
        connection->sentAtLook = connection->answerSent;
        connection->takenAtHandoff = connection->answerSent - std::min(connection->answerSent, connection->heldAtLook);
        connection->transportWait = POLLOUT;
        connection->paused = false;
        if (!watch(*connection, EPOLL_CTL_ADD)) return;  // closed as it goes
        handedBytes_.fetch_add(heldOf(*connection));
        const int fd = connection->fd;
        sending.emplace(fd, std::move(connection));
    };
    // Sends what the socket takes; once all went, the connection goes on as its worker decided.
    auto sendHeld = [&](int fd) {
        Connection& connection = *sending.at(fd);
        while (connection.outputSent < connection.output.size()) {
            short wait = POLLOUT;
            const ssize_t n = transport_.send(connection.session, fd, connection.output.data() + connection.outputSent,
                                              heldOf(connection), &wait);
            if (n > 0) {
                connection.outputSent += static_cast<std::size_t>(n);
                connection.answerSent += static_cast<std::size_t>(n);
                handedBytes_.fetch_sub(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && setTransportWait(connection, wait)) return;
            stopSending(fd);
            return;
        }
        std::unique_ptr<Connection> done = std::move(sending.at(fd));
        sending.erase(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        const bool large = settings_.giveBackAfterBytes > 0 && done->output.size() >= settings_.giveBackAfterBytes;
        done->output = std::string();
        done->outputSent = 0;
        done->transportWait = POLLIN;
        switch (done->afterOutput) {
        case Connection::After::Park: deferred.push_back(std::move(done)); break;
        case Connection::After::Linger:
            ::shutdown(fd, SHUT_WR);  // the answer is all the client gets
            startLingering(std::move(done));
            break;
        case Connection::After::Close: done.reset(); break;
        }
        if (large) trimFreeMemory();
    };
    // Looks at what each client took; cuts the answers of those that took nothing for
    // writeTimeout, then, while the answers held pass the budget, those of the slowest readers
    // (bytes taken a second since handed over) among those handed over JUDGED_AFTER ago.
    auto watchSending = [&](Clock::time_point now) {
        for (auto it = sending.begin(); it != sending.end();) {
            Connection& connection = *it->second;
            if (connection.nextLook > now) {
                ++it;
                continue;
            }
            const std::size_t held = unacknowledged(connection.fd);
            if (connection.answerSent > connection.sentAtLook || held < connection.heldAtLook) connection.lastTaken = now;
            connection.sentAtLook = connection.answerSent;
            connection.heldAtLook = held;
            connection.nextLook = now + PROGRESS_LOOK;
            if (now - connection.lastTaken < settings_.writeTimeout) {
                ++it;
                continue;
            }
            connection.answerFailed = true;
            noteCutAnswer(connection);
            handedBytes_.fetch_sub(heldOf(connection));
            it = sending.erase(it);
        }
        if (handedBytes_.load() <= settings_.answerBudget) return;
        std::vector<std::pair<double, int>> judged;  // bytes a second, descriptor
        for (const auto& [fd, connection] : sending) {
            const auto since = now - connection->handedAt;
            if (since < JUDGED_AFTER) continue;
            const double taken = static_cast<double>(takenOf(*connection) - std::min(takenOf(*connection), connection->takenAtHandoff));
            judged.emplace_back(taken / std::chrono::duration<double>(since).count(), fd);
        }
        std::sort(judged.begin(), judged.end());
        for (const auto& [rate, fd] : judged) {
            if (handedBytes_.load() <= settings_.answerBudget) break;
            noteBudgetCut(*sending.at(fd));
            stopSending(fd);
        }
    };
    // A queued request whose client left is dropped unrun, its place in the queue freed.
    auto dropIfGone = [&](int fd) {
        std::unique_ptr<Connection> gone;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& queued) { return queued->fd == fd; });
            if (it != queue_.end() && clientGone(fd)) {
                gone = std::move(*it);
                queue_.erase(it);
            }
        }
    };

    std::vector<std::unique_ptr<Connection>> toLinger, toSend;
    std::optional<Clock::time_point> stopBy;  // once stopping: the end of the answers' grace
    epoll_event events[MAX_EVENTS];
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point nearest = now + std::chrono::seconds(1);
        if (!deferred.empty()) {
            const std::size_t backlog = backlogOf(listening_);
            const auto grace = backlog <= settings_.maxWaiting
                                   ? settings_.speakGrace
                                   : std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    settings_.speakGrace * settings_.maxWaiting / backlog),
                                                std::min(MIN_FIRST_BYTE_GRACE, settings_.speakGrace), settings_.speakGrace);
            // The shortest kept while the backlog is long and for a grace after: lengthened as the
            // backlog shrinks, the grace would let in fewer the fewer are left, and the last of a
            // wave would wait several graces.
            if (grace < firstByteGrace || now >= shortenedUntil) firstByteGrace = grace;
            if (backlog > settings_.maxWaiting) shortenedUntil = now + settings_.speakGrace;
        }
        for (const auto& [fd, drained] : lingering) nearest = std::min(nearest, drained.end());
        for (const auto& [fd, connection] : sending) nearest = std::min(nearest, connection->nextLook);
        if (stopBy) nearest = std::min(nearest, *stopBy);
        for (const auto& [fd, connection] : waiting) {
            nearest = std::min(nearest, connection->deadline);
            if (deferred.empty()) continue;
            if (std::optional<Clock::time_point> until = protectedUntil(*connection); until && *until > now)
                nearest = std::min(nearest, *until);
        }
        // Room is kept for the connections whose transport holds bytes, read as if epoll said so
        // (an event of no kind marks them).
        const int held = static_cast<int>(std::min<std::size_t>(buffered.size(), MAX_EVENTS / 2));
        int ready = ::epoll_wait(epoll_, events, MAX_EVENTS - held, held > 0 ? 0 : millisecondsUntil(nearest));
        ready = std::max(ready, 0);
        for (int i = 0; i < held; ++i, buffered.pop_front()) {
            events[ready].events = 0;
            events[ready++].data.fd = buffered.front();
        }
        // Before incoming_ is taken: a wake for what is added later must stay for the next wait.
        uint64_t wakes;
        ssize_t drained = ::read(wake_, &wakes, sizeof wakes);
        (void)drained;

        {
            std::lock_guard lock(mutex_);
            if (stopping_ && !stopBy) stopBy = stopBy_;
            if (!stopping_) {
                for (auto& connection : incoming_) deferred.push_back(std::move(connection));
                incoming_.clear();
                toLinger.swap(lingering_);
            }
            toSend.swap(handed_);
        }
        if (stopBy) {
            // Every connection but those taking their answers closes now; those have until
            // the stop's grace ends.
            waiting.clear();
            lingering.clear();
            deferred.clear();
            paused.clear();
            buffered.clear();
            toLinger.clear();
            if (toSend.empty() && (sending.empty() || Clock::now() >= *stopBy)) return;
        }
        for (auto& connection : toLinger) startLingering(std::move(connection));
        toLinger.clear();
        for (auto& connection : toSend) startSending(std::move(connection));
        toSend.clear();

        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_) continue;
            if (auto drained = lingering.find(fd); drained != lingering.end()) {
                if (!drain(drained->second)) lingering.erase(drained);
                continue;
            }
            if (sending.count(fd) > 0) {
                // A client that closed its side reads no more of its answer.
                if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) stopSending(fd);
                else sendHeld(fd);
                continue;
            }
            auto it = waiting.find(fd);
            if (it == waiting.end()) {
                if (events[i].events != 0) dropIfGone(fd);
                continue;
            }
            Connection& connection = *it->second;
            if (connection.paused) {
                // Only a hang-up is watched for: the request can no longer end.
                if (events[i].events != 0) drop(fd);
                continue;
            }
            if (!connection.established) {
                connection.heard = connection.heard || (events[i].events & EPOLLIN) != 0;
                if (shake(connection)) {
                    readBufferedLater(connection);
                    examine(connection);
                }
                continue;
            }
            if (connection.data.size() >= settings_.connectionAllowance && connection.reserved == 0 &&
                !reserve(connection)) {
                setPaused(connection, true);
                continue;
            }
            if (!receive(connection)) {
                drop(fd);
                continue;
            }
            examine(connection);
        }

        // Room freed goes to the connections waiting for it in turn.
        while (!paused.empty()) {
            auto it = waiting.find(paused.front());
            if (it != waiting.end() && it->second->paused) {
                if (!reserve(*it->second)) break;
                setPaused(*it->second, false);
            }
            paused.pop_front();
        }

        now = Clock::now();
        watchSending(now);
        std::erase_if(lingering, [&](const auto& entry) { return entry.second.end() <= now; });
        for (auto it = waiting.begin(); it != waiting.end();) {
            Connection& connection = *it->second;
            if (connection.deadline > now) {
                ++it;
                continue;
            }
            // Part of a request came: the client learns why the connection ends.
            if (connection.used < connection.data.size() || connection.bodyStarted)
                connection.sendBestEffort(TIMEOUT_ANSWER);
            it = waiting.erase(it);
        }
        // Once what arrived was read: a connection whose request came is not evicted as silent,
        // and requests handed on and connections closed made room.
        admitDeferred();
    }
}

std::deque<std::unique_ptr<ConnectionHub::Connection>>::iterator ConnectionHub::nextToServe() {
    if (busy_ >= settings_.workers) return queue_.end();
    const bool otherPlace = busyNotShort_ < settings_.workers - std::min(settings_.placesForShort, settings_.workers - 1);
    const bool bodyPlace = busyWithBody_ < bodyPlaces();
    const bool exclusivePlace = settings_.placesForExclusive == 0 || busyExclusive_ < settings_.placesForExclusive;
    const Clock::time_point now = Clock::now();
    // What orders the queued addresses: the least service first; among equals, the one with
    // fewer requests queued (a client's one request before another's many); then the one waiting
    // since longest (an address served before: since its last request left its place; every new
    // one: since the first request of a new address was queued). An address new to the hub
    // counts as having had the least service of the addresses queued that were served before
    // the new ones came: a crowd of new addresses goes by turns with those, not before them, and
    // before those served since it came.
    struct Queued {
        double service = 0;
        Clock::time_point waitingSince;
        std::size_t requests = 0;
        bool isNew = true;
    };
    std::unordered_map<std::string_view, Queued> byAddress;
    bool calls = false, changes = false;  // exclusive requests of either kind queued
    std::optional<Clock::time_point> firstNew;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const Connection& queued = **it;
        if (queued.isShort) return it;
        if (queued.call) calls = true;
        else if (queued.exclusive) changes = true;
        auto [entry, first] = byAddress.try_emplace(queued.address);
        Queued& of = entry->second;
        ++of.requests;
        if (!first) continue;
        if (const auto account = accounts_.find(queued.address); account != accounts_.end())
            of = {serviceOf(queued.address, now), account->second.at, 1, false};
        else if (!firstNew)
            firstNew = queued.queuedAt;  // the queue is in the order requests came
    }
    double newStart = 0;
    if (firstNew) {
        bool any = false;
        for (const auto& [address, of] : byAddress)
            if (!of.isNew && of.waitingSince < *firstNew) {
                newStart = any ? std::min(newStart, of.service) : of.service;
                any = true;
            }
        for (auto& [address, of] : byAddress)
            if (of.isNew) {
                of.service = newStart;
                of.waitingSince = *firstNew;
            }
    }
    // The kind whose turn it is not waits while the other is queued.
    const bool callsWait = calls && changes && lastExclusiveCall_;
    const bool changesWait = calls && changes && !lastExclusiveCall_;
    auto best = queue_.end();
    std::tuple<double, std::size_t, Clock::time_point> bestKey;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const Connection& queued = **it;
        if (!otherPlace || (queued.withBody && !bodyPlace)) continue;
        if (queued.exclusive && (!exclusivePlace || (queued.call ? callsWait : changesWait))) continue;
        const auto account = accounts_.find(queued.address);
        const std::size_t places = account == accounts_.end() ? 0 : account->second.places;
        if (settings_.placesPerAddress > 0 && places >= settings_.placesPerAddress) continue;
        const Queued& of = byAddress.at(queued.address);
        const std::tuple<double, std::size_t, Clock::time_point> key{of.service, of.requests, of.waitingSince};
        if (best == queue_.end() || key < bestKey) {
            best = it;
            bestKey = key;
        }
    }
    return best;
}

double ConnectionHub::serviceOf(const std::string& address, Clock::time_point now) const {
    const auto found = accounts_.find(address);
    if (found == accounts_.end()) return 0;
    const Account& account = found->second;
    const double age = std::chrono::duration<double, std::milli>(now - account.at).count();
    const double halfLife = static_cast<double>(std::max<long long>(settings_.serviceHalfLife.count(), 1));
    const double running =
        static_cast<double>(static_cast<int64_t>(account.places) * now.time_since_epoch().count() - account.startedSum) /
        1e6;
    return account.service * std::exp2(-age / halfLife) + running;
}

void ConnectionHub::takePlace(Connection& connection) {
    ++busy_;
    if (connection.withBody) ++busyWithBody_;
    if (connection.exclusive) {
        ++busyExclusive_;
        lastExclusiveCall_ = connection.call;
    }
    if (connection.isShort) return;
    ++busyNotShort_;
    const Clock::time_point now = Clock::now();
    connection.placeTaken = now;
    Account& account = accounts_[connection.address];
    if (account.places == 0 && account.service == 0) account.at = now;
    ++account.places;
    account.startedSum += std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (++placesTaken_ % SWEEP_EVERY != 0) return;
    std::erase_if(accounts_, [&](const auto& entry) {
        return entry.second.places == 0 && serviceOf(entry.first, now) < FADED_MS;
    });
}

void ConnectionHub::leavePlace(const Connection& connection) {
    --busy_;
    if (connection.withBody) --busyWithBody_;
    if (connection.exclusive) --busyExclusive_;
    if (connection.isShort) return;
    --busyNotShort_;
    const Clock::time_point now = Clock::now();
    Account& account = accounts_.at(connection.address);
    // Its time in the place moves from the running part to what the address had.
    const double aged = serviceOf(connection.address, now) -
                        static_cast<double>(static_cast<int64_t>(account.places) * now.time_since_epoch().count() -
                                            account.startedSum) /
                            1e6;
    --account.places;
    account.startedSum -= std::chrono::duration_cast<std::chrono::nanoseconds>(connection.placeTaken.time_since_epoch()).count();
    account.service = aged + std::chrono::duration<double, std::milli>(now - connection.placeTaken).count() +
                      REQUEST_SERVICE_MS;
    account.at = now;
}

void ConnectionHub::serveLoop() {
    for (;;) {
        joinEnded();
        std::unique_ptr<Connection> connection;
        std::vector<std::unique_ptr<Connection>> gone;  // closed outside the lock
        {
            std::unique_lock lock(mutex_);
            auto next = queue_.end();
            queued_.wait(lock, [&] {
                if (stopping_) return true;
                // A request whose client left is dropped unrun, should the waiting thread not
                // have seen it leave yet.
                for (next = nextToServe(); next != queue_.end() && clientGone((*next)->fd); next = nextToServe()) {
                    gone.push_back(std::move(*next));
                    queue_.erase(next);
                }
                return next != queue_.end() || !gone.empty();
            });
            if (stopping_) return;  // stop() refuses what is left queued
            if (next == queue_.end()) continue;  // those gone are closed, then the wait goes on
            connection = std::move(*next);
            queue_.erase(next);
            serving_.push_back(connection.get());
            takePlace(*connection);
        }
        gone.clear();
        // The waiting thread watched it for its client's leaving while it was queued.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
        if (!serve(std::move(connection))) return;
    }
}

bool ConnectionHub::serve(std::unique_ptr<Connection> connection) {
    const bool closeConnection = connection->closeAfter || connection->served + 1 >= settings_.keepAliveMaxCount;
    bool connectionClosed = false;
    bool kept = false;
    try {
        AnswerStream stream(*this, *connection);
        kept = serve_(stream, closeConnection, connectionClosed);
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
    }
    ++connection->served;
    release(*connection);
    // The library's request and answer are freed by now; what they took stays with the
    // allocator until it is given back.
    const bool large = settings_.giveBackAfterBytes > 0 && (connection->requestEnd >= settings_.giveBackAfterBytes ||
                                                            connection->answerBytes >= settings_.giveBackAfterBytes);
    const bool park = kept && !connectionClosed && !closeConnection && !connection->answerFailed;
    const bool linger = !park && connection->lingerAfterAnswer && !connection->answerFailed;
    if (connection->answerFailed) connection->output = std::string();
    if (!connection->output.empty()) {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        // A stopping hub's waiting thread takes no more: the worker sends the rest itself,
        // within the stop's grace.
        if (stopping) AnswerStream(*this, *connection).flushHeld();
    }
    const bool handOver = !connection->output.empty() && !connection->answerFailed;
    connection->afterOutput = park ? Connection::After::Park
                              : linger ? Connection::After::Linger
                                       : Connection::After::Close;
    if (linger && !handOver) ::shutdown(connection->fd, SHUT_WR);  // the answer is all the client gets
    if (park) {
        connection->used = std::max(connection->used, connection->requestEnd);
        connection->data.erase(0, connection->used);
        connection->used = 0;
        connection->requestEnd = 0;
        // A large body's buffer would be kept for as long as the connection idles.
        if (connection->data.capacity() > settings_.connectionAllowance) connection->data.shrink_to_fit();
    }
    bool keepThread = true;
    {
        std::lock_guard lock(mutex_);
        serving_.erase(std::find(serving_.begin(), serving_.end(), connection.get()));
        if (connection->aside) {
            --aside_;
            // Its place was taken over by a thread of its own: with `workers` others there, this
            // one ends (stop() joins every thread itself).
            keepThread = stopping_ || workers_.size() - aside_ <= settings_.workers;
            if (!keepThread) ended_.push_back(std::move(workers_.extract(std::this_thread::get_id()).mapped()));
        } else {
            leavePlace(*connection);
        }
        connection->aside = false;
        served_.notify_all();
        if (!stopping_ && handOver) handed_.push_back(std::move(connection));
        else if (!stopping_ && !connection->answerFailed && (park || linger))
            (park ? incoming_ : lingering_).push_back(std::move(connection));
    }
    if (connection) {
        connection.reset();  // closed outside the lock
    } else {
        wakeWaiter();
    }
    if (large) trimFreeMemory();
    return keepThread;
}

}  // namespace quor::core::interface
