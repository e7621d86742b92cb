// The connection hub's own parts share these: a connection as the hub holds it, the bounds its
// parts keep, and the socket calls they make. Private to the hub's files (connection_hub.h is
// the interface); core/http/README.md maps the parts.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection_hub.h"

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
    // Holds one of the exclusive places: from its place taken until it leaves the place, or
    // leaves the exclusive lock (leaveExclusivePlace). Under the hub's mutex.
    bool holdsExclusive = false;
    bool call = false;        // of those, a call (isExclusiveCall)
    // What the request queued would wait for (ConnectionHubSettings::waitsFor; empty: it never
    // parks), and whether it is parked: that is taken now (under the hub's mutex, as of the last
    // look at the queue).
    std::string waitsFor;
    bool parked = false;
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
    // Aside while its request waits for the core (stepAsideWhileWaiting): that time still counts
    // as its address's service. Under the hub's mutex, as `aside`.
    bool waitingAside = false;
    // Aside within maxWaitsAside, as a request waiting for the core, not for its client. Under
    // the hub's mutex, as `aside`.
    bool waitSlot = false;
    // Its wait for the core over, it waits for an exclusive place again (returnAfterWaiting).
    // Under the hub's mutex.
    bool returning = false;
    bool streamed = false;  // the answer is made piece by piece (the library asked is_writable)
    // The rest of the answer its client did not take at once, for the waiting thread to send
    // once the worker is done (then what becomes of the connection), and how much of it went:
    // a copy in output, or the end of a shared text from sharedFrom on (answerIsSharedText).
    std::string output;
    std::shared_ptr<const std::string> sharedOutput;
    std::size_t sharedFrom = 0;
    std::size_t outputSent = 0;
    // While served: the text its answer's body was said to be a copy of.
    std::shared_ptr<const std::string> shareable;
    std::string_view held() const {
        return sharedOutput ? std::string_view(*sharedOutput).substr(sharedFrom) : std::string_view(output);
    }
    void dropHeld() {
        output = std::string();
        sharedOutput.reset();
        sharedFrom = 0;
        outputSent = 0;
    }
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

inline constexpr std::size_t RECEIVE_CHUNK = 64 * 1024;
inline constexpr int MAX_EVENTS = 64;
// What a client refused for a body too long may still send after its answer before its
// connection closes: a client that writes its whole body before it reads (as most do) reads the
// answer only once it is done sending, so the hub drops what it sends for as long as it goes on
// sending, up to twice the body limit (what such a client sends in one go at the limit's size),
// at least LINGER_MIN_BYTES, and LINGER_TIME in all; a pause of LINGER_PAUSE ends it sooner. A
// client that sends without end is closed at the first bound it reaches.
inline constexpr std::size_t LINGER_MIN_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds LINGER_PAUSE{1000};
inline constexpr std::chrono::milliseconds LINGER_TIME{5000};
inline constexpr const char CONTINUE_ANSWER[] = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr const char TIMEOUT_ANSWER[] =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr const char UNAVAILABLE_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// How often a worker waiting for its client looks whether the client took bytes: the kernel
// tells a sender that it may write (POLLOUT) only once a third of its buffer is free, which a
// client reading steadily but slowly may take longer than the write time-out to free.
inline constexpr std::chrono::milliseconds PROGRESS_LOOK{100};
// An answer that may be held for the waiting thread is written this much at a time, and once
// the kernel holds this much of it unsent (its client's window is shut) the rest is held. Its
// socket's buffer is then held to SLOW_CLIENT_SEND_BUFFER: on loopback, where a segment is 64
// KiB, the kernel let each slow reader's socket take some 4 MB at once, and copying that into
// the kernel for each of hundreds of slow readers took the processor from every other client.
inline constexpr std::size_t SEND_PIECE = 256 * 1024;
inline constexpr int SLOW_CLIENT_SEND_BUFFER = 64 * 1024;  // the kernel keeps twice it
// An answer handed to the waiting thread this recently is not yet judged slow: its reader has
// had no time to show its pace.
inline constexpr std::chrono::milliseconds JUDGED_AFTER{1000};
// What a request costs its address beyond the time it held its place: many tiny requests are
// service too.
inline constexpr double REQUEST_SERVICE_MS = 1.0;
// Every so many places taken, the accounts of addresses without places whose service has
// all but faded are forgotten.
inline constexpr std::size_t SWEEP_EVERY = 256;
inline constexpr double FADED_MS = 0.01;
// The time a client done with its TLS handshake has to begin its request before it counts as
// idle (at most the speak grace): a client sends it at once, short of being held up by a loaded
// machine; one that does not is evicted before any other that still shakes hands.
inline constexpr std::chrono::milliseconds REQUEST_AFTER_HANDSHAKE{250};
// The shortest grace of a new connection that sent no byte, however long the backlog.
inline constexpr std::chrono::milliseconds MIN_FIRST_BYTE_GRACE{100};


// Connections waiting in the listening socket's backlog (0 when the kernel does not say).
std::size_t backlogOf(int listening);
// The time left until then, within 0 .. 1000 ms: an epoll time-out.
int millisecondsUntil(Clock::time_point when);
// Waits for the events on the socket; false on time-out or error.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout);
// The client closed its side of the connection, or it failed: it will not read an answer.
bool clientGone(int fd);
// Bytes sent on the socket that its peer has not yet acknowledged (0 when the kernel does not
// say): what the client took shows as this falling.
std::size_t unacknowledged(int fd);
// Bytes written to the socket that the kernel has not yet sent (0 when it does not say): they
// wait for the peer's window.
std::size_t unsent(int fd);
// Waits until the socket may take more, or its client took some of what it holds, or it failed:
// true then; false when none of these came within the time. Looks at what the client took
// between polls, as a slow client frees too little at a time for POLLOUT.
bool waitForRoomOrProgress(int fd, std::chrono::milliseconds timeout);
// The numeric address and port of the socket's peer (or its own end); unchanged when the socket
// has none.
void socketAddress(int fd, bool peer, std::string& ip, int& port);

}  // namespace quor::core::interface
