#include "connection_hub.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "logging.h"

namespace quor::core::interface {

using Clock = std::chrono::steady_clock;

struct ConnectionHub::Connection {
    explicit Connection(int socket) : fd(socket) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    const int fd;
    std::string data;      // received; data[used..] not yet read by the library
    std::size_t used = 0;
    std::size_t served = 0;  // requests answered on it
    // Where the request handed to a worker ends in data (its head, and its body when the head
    // states its length): what the library left of it unread (a head it refused after its
    // first line, say) is dropped, as the library's own streams drop what they read ahead.
    std::size_t requestEnd = 0;
    // While waiting:
    Clock::time_point since;     // when it began to wait (the oldest is evicted first)
    Clock::time_point deadline;  // idle, head or body deadline, whichever applies
    std::optional<Clock::time_point> headStarted;  // first byte of the pending request
    std::optional<Clock::time_point> bodyStarted;  // its head complete, its body not yet
    Clock::time_point lastProgress;
};

namespace {

constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
constexpr std::size_t STREAM_READ_CHUNK = 4096;
constexpr int MAX_EVENTS = 64;
constexpr const char CONTINUE_ANSWER[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char TIMEOUT_ANSWER[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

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

void sendBestEffort(int fd, std::string_view text) {
    ssize_t sent;
    do sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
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

// A connection seen by the library: what the waiter received first, then the socket.
class HubStream final : public httplib::Stream {
public:
    HubStream(ConnectionHub::Connection& connection, const ConnectionHubSettings& settings)
        : connection_(connection), settings_(settings) {}

    bool is_readable() const override {
        return buffered() > 0 || waitFor(connection_.fd, POLLIN, settings_.readTimeout);
    }

    // Writable, and the client still there: an event stream that has nothing to send asks this
    // to learn that its client left.
    bool is_writable() const override {
        return waitFor(connection_.fd, POLLOUT, settings_.writeTimeout) && peerStillThere();
    }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            connection_.requestEnd -= std::min(connection_.requestEnd, connection_.data.size());
            connection_.data.clear();
            connection_.used = 0;
            if (!waitFor(connection_.fd, POLLIN, settings_.readTimeout)) return -1;
            char chunk[STREAM_READ_CHUNK];
            ssize_t got;
            do got = ::recv(connection_.fd, chunk, sizeof chunk, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) return got;
            connection_.data.assign(chunk, static_cast<std::size_t>(got));
        }
        std::size_t take = std::min(size, buffered());
        std::memcpy(ptr, connection_.data.data() + connection_.used, take);
        connection_.used += take;
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(connection_.fd, POLLOUT, settings_.writeTimeout)) return -1;
        ssize_t sent;
        do sent = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return connection_.fd; }

private:
    std::size_t buffered() const { return connection_.data.size() - connection_.used; }

    bool peerStillThere() const {
        if (buffered() > 0) return true;
        char byte;
        ssize_t got = ::recv(connection_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        auto* any = reinterpret_cast<sockaddr*>(&storage);
        if ((peer ? ::getpeername(connection_.fd, any, &length) : ::getsockname(connection_.fd, any, &length)) != 0)
            return;
        char host[NI_MAXHOST], service[NI_MAXSERV];
        if (::getnameinfo(any, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return;
        ip = host;
        port = std::atoi(service);
    }

    ConnectionHub::Connection& connection_;
    const ConnectionHubSettings& settings_;
};

}  // namespace

std::optional<RequestHead> readRequestHead(std::string_view text, std::string_view alias) {
    std::size_t blank = text.find("\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    RequestHead facts;
    facts.length = blank + 3;
    std::optional<std::size_t> contentLength;
    std::size_t lineBegin = text.find('\n') + 1;  // past the request line
    while (lineBegin < blank + 1) {
        std::size_t lineEnd = text.find('\n', lineBegin) + 1;
        std::string_view line = text.substr(lineBegin, lineEnd - lineBegin);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 2));
            if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                facts.lengthKnown = false;
            } else if (equalsIgnoringCase(name, "Content-Length")) {
                std::size_t number = 0;
                bool digits = !value.empty() && value.size() <= 15 &&
                              std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                for (char c : value) number = number * 10 + static_cast<std::size_t>(c - '0');
                if (!digits || (contentLength && *contentLength != number)) facts.lengthKnown = false;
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
    if (facts.lengthKnown && contentLength) facts.bodyLength = *contentLength;
    return facts;
}

ConnectionHub::ConnectionHub(ConnectionHubSettings settings, ServeRequest serve)
    : settings_(settings), serve_(std::move(serve)) {}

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
    for (std::size_t i = 0; i < settings_.workers; ++i) workers_.emplace_back([this] { serveLoop(); });
}

void ConnectionHub::add(int socket) {
    auto connection = std::make_unique<Connection>(socket);
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_) return;  // closed by its destructor
        incoming_.push_back(std::move(connection));
    }
    wakeWaiter();
}

void ConnectionHub::stop() {
    if (!started_) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeWaiter();
    queued_.notify_all();
    waiter_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    queue_.clear();
    incoming_.clear();
    ::close(epoll_);
    ::close(wake_);
    started_ = false;
}

void ConnectionHub::wakeWaiter() {
    uint64_t one = 1;
    ssize_t written = ::write(wake_, &one, sizeof one);
    (void)written;  // a full counter still wakes the waiter
}

void ConnectionHub::waitLoop() {
    std::unordered_map<int, std::unique_ptr<Connection>> waiting;

    auto drop = [&](int fd) { waiting.erase(fd); };  // epoll forgets a closed descriptor
    auto dispatch = [&](int fd, std::size_t requestLength) {
        std::unique_ptr<Connection> connection = std::move(waiting[fd]);
        connection->requestEnd = connection->used + requestLength;
        waiting.erase(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        connection->headStarted.reset();
        connection->bodyStarted.reset();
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
    // Decides on a waiting connection after something arrived: true when it was handed on or
    // dropped.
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
        if (!head) {
            if (pending.size() > settings_.headLimit) {
                dispatch(connection.fd, pending.size());
                return true;
            }
            connection.deadline = *connection.headStarted + settings_.headDeadline;
            return false;
        }
        if (!head->lengthKnown || head->bodyLength > settings_.bodyLimit) {
            dispatch(connection.fd, renameRangeLines(connection, *head));
            return true;
        }
        if (pending.size() >= head->length + head->bodyLength) {
            dispatch(connection.fd, renameRangeLines(connection, *head) + head->bodyLength);
            return true;
        }
        if (!connection.bodyStarted) {
            connection.bodyStarted = now;
            connection.lastProgress = now;
            if (head->expectEnd > head->expectBegin) {
                // Asked for here, so the worker must not answer the expectation again.
                connection.data.erase(connection.used + head->expectBegin, head->expectEnd - head->expectBegin);
                sendBestEffort(connection.fd, CONTINUE_ANSWER);
            }
        }
        connection.deadline = std::min(*connection.bodyStarted + settings_.bodyDeadline,
                                       connection.lastProgress + settings_.idleTimeout);
        return false;
    };
    auto admit = [&](std::unique_ptr<Connection> connection) {
        const int fd = connection->fd;
        connection->since = Clock::now();
        if (waiting.size() >= settings_.maxWaiting) {
            // The one waiting longest makes room: a flood of idle connections cannot lock out
            // the clients that come after it.
            auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                return a.second->since < b.second->since;
            });
            drop(oldest->first);
        }
        Connection& held = *connection;
        waiting.emplace(fd, std::move(connection));
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            drop(fd);
            return;
        }
        examine(held);  // a kept-alive client may have sent its next request already
    };
    auto receive = [&](Connection& connection) {
        // Level-triggered: what is left for now is read at the next round.
        const std::size_t before = connection.data.size();
        connection.data.resize(before + RECEIVE_CHUNK);
        ssize_t got;
        do got = ::recv(connection.fd, connection.data.data() + before, RECEIVE_CHUNK, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        connection.data.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) return false;  // the client closed
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        connection.lastProgress = Clock::now();
        return true;
    };

    epoll_event events[MAX_EVENTS];
    for (;;) {
        Clock::time_point nearest = Clock::now() + std::chrono::seconds(1);
        for (const auto& [fd, connection] : waiting) nearest = std::min(nearest, connection->deadline);
        int ready = ::epoll_wait(epoll_, events, MAX_EVENTS, millisecondsUntil(nearest));

        std::vector<std::unique_ptr<Connection>> arrived;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;  // every waiting connection closes with the map
            arrived.swap(incoming_);
        }
        for (auto& connection : arrived) admit(std::move(connection));

        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_) {
                uint64_t count;
                ssize_t got = ::read(wake_, &count, sizeof count);
                (void)got;
                continue;
            }
            auto it = waiting.find(fd);
            if (it == waiting.end()) continue;
            if (!receive(*it->second)) {
                drop(fd);
                continue;
            }
            examine(*it->second);
        }

        const Clock::time_point now = Clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            Connection& connection = *it->second;
            if (connection.deadline > now) {
                ++it;
                continue;
            }
            // Part of a request came: the client learns why the connection ends.
            if (connection.used < connection.data.size()) sendBestEffort(connection.fd, TIMEOUT_ANSWER);
            it = waiting.erase(it);
        }
    }
}

void ConnectionHub::serveLoop() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;  // queued connections close with the queue
            connection = std::move(queue_.front());
            queue_.pop_front();
        }
        serve(std::move(connection));
    }
}

void ConnectionHub::serve(std::unique_ptr<Connection> connection) {
    const bool closeConnection = connection->served + 1 >= settings_.keepAliveMaxCount;
    bool connectionClosed = false;
    bool kept = false;
    try {
        HubStream stream(*connection, settings_);
        kept = serve_(stream, closeConnection, connectionClosed);
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
    }
    ++connection->served;
    if (!kept || connectionClosed || closeConnection) return;
    connection->used = std::max(connection->used, std::min(connection->requestEnd, connection->data.size()));
    connection->data.erase(0, connection->used);
    connection->used = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        incoming_.push_back(std::move(connection));
    }
    wakeWaiter();
}

}  // namespace quor::core::interface
