// The connections of the HTTP control server between their requests.
//
// The HTTP library serves a connection on one worker from accept to close: the worker waits
// there for every request head (each byte within the read time-out, so a client that trickles
// a byte every two seconds holds it for as long as it likes) and for the next request of a
// kept-alive connection. Eight slow or idle clients held every worker, and /ping waited. Here a
// worker is only ever handed a request that has arrived: its head whole and, when it states a
// length, its body. Until then one thread watches the connection:
//
//   accepted ---------------> WAITING --request arrived [dispatch]--> QUEUED --> SERVING
//   SERVING --kept alive, served < keep-alive maximum [park]--> WAITING
//   WAITING --nothing sent for idleTimeout, head not whole within headDeadline, body idle for
//             idleTimeout, peer gone, evicted by a newer one beyond maxWaiting [drop]--> closed
//   SERVING --closing, failed, or the server stops--> closed
//   stop() [any state but SERVING] --> closed; SERVING ends its request first
//
// A request not whole by its deadline is answered 408 when some of it came, then closed.
// A body announced with "Expect: 100-continue" is asked for here ("100 Continue" is sent and
// the expectation taken out of the head, so that the worker does not send it again). Bodies
// without a stated length (chunked) and bodies stating more than bodyLimit go to a worker with
// the head, which reads (or refuses) them itself: a client trickling such a body still holds
// that worker, up to the read time-out per byte.
//
// A head handed to a worker may be rewritten first: see rangeHeaderAlias.
//
// Threads: one waiting thread (epoll), `workers` serving threads; start() starts them, stop()
// joins them; both are called by the owner only (the server's task queue).
// Lock: mutex_ guards queue_, incoming_ and stopping_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Stream;
}

namespace quor::core::interface {

// One request on the stream: closeConnection asks the answer to close it; connectionClosed is
// set when the request or the answer closed it. False when the connection must not be kept.
using ServeRequest = std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

struct ConnectionHubSettings {
    std::size_t workers = 8;
    std::size_t keepAliveMaxCount = 5;  // requests per connection
    std::chrono::milliseconds idleTimeout{5000};    // kept-alive connection without a byte
    std::chrono::milliseconds headDeadline{5000};   // first byte of a head to its end
    std::chrono::milliseconds bodyDeadline{120000};  // end of the head to the end of the body
    std::chrono::milliseconds readTimeout{5000};    // a worker's read of a body it reads itself
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t bodyLimit = 0;  // bodies stating more are left to the worker
    std::size_t headLimit = 64 * 1024;  // a longer head goes to the worker, which refuses it
    std::size_t maxWaiting = 512;
    // When not empty: the "Range" lines of a head are renamed to this before a worker sees the
    // request, and lines already named so are taken out.
    std::string rangeHeaderAlias;
};

// What the head at the front of a connection's bytes says, once it has ended: the library ends
// a head at its first empty line (a line of "\r\n" after any line feed). Offsets are from the
// front of the text.
struct RequestHead {
    std::size_t length = 0;   // the whole head, its empty line included
    bool lengthKnown = true;  // false: chunked, or a length only the library can judge
    std::size_t bodyLength = 0;
    std::size_t expectBegin = 0, expectEnd = 0;  // the "Expect: 100-continue" line, if any
    struct Line {
        std::size_t begin, end;
        bool alias;  // named as the alias (taken out) or "Range" (renamed)
    };
    std::vector<Line> rangeLines;  // in the order of the head; only when an alias is given
};
// Nothing while the head has not ended. Bounded by the text: every offset lies within it.
std::optional<RequestHead> readRequestHead(std::string_view text, std::string_view rangeAlias);

class ConnectionHub {
public:
    ConnectionHub(ConnectionHubSettings settings, ServeRequest serve);
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;
    ~ConnectionHub();  // stops

    void start();
    // Takes over an accepted socket (closes it when stopped or not started).
    void add(int socket);
    // Closes every connection not being served, lets the requests being served end, joins.
    void stop();

    struct Connection;

private:
    void waitLoop();
    void serveLoop();
    void serve(std::unique_ptr<Connection> connection);
    void wakeWaiter();

    const ConnectionHubSettings settings_;
    const ServeRequest serve_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: new or parked connections, stop

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::unique_ptr<Connection>> queue_;     // guarded by mutex_: arrived requests
    std::vector<std::unique_ptr<Connection>> incoming_;  // guarded by mutex_: for the waiter
    bool stopping_ = false;                              // guarded by mutex_
    bool started_ = false;                               // owner thread only

    std::thread waiter_;
    std::vector<std::thread> workers_;
};

}  // namespace quor::core::interface
