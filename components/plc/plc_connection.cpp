// TcpPlcConnection: a non-blocking TCP client socket of the components' utility library whose
// connect, send and receive turn every failure into a PlcException family member.
#include "plc_connection.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "plc_common.h"

namespace corvantaquor::component::standard::commons::plc {

namespace {

// Wait modes of the slices: the utility library's write (4) or read (2) flag plus 0x10.
constexpr int WAIT_WRITABLE = 0x14;
constexpr int WAIT_READABLE = 0x12;

// The zero wait makes this a test that does not block. A null event counts as not set, so a
// transfer without one cannot be interrupted.
bool is_set(event_t* event) { return event != nullptr && quorcomp_sys_event_wait(event, 0) == 0; }

}  // namespace

PlcConnection::~PlcConnection() = default;

// Opens no connection yet: it starts the socket library, which the destructor ends again, and
// leaves the socket to connect.
TcpPlcConnection::TcpPlcConnection(const std::string& host, uint16_t port, unsigned conn_timeout, unsigned timeout)
    : host(host), port(port), conn_timeout(conn_timeout), timeout(timeout), sock(-1), connected(false),
      select_set(nullptr) {
    quor_log(QUOR_LOG_LEVEL_INFO, "[TcpPlcConnection]constructor");
    if (quorcomp_socket_init() < 0)
        throw PlcNetworkException("Can not initialize socket", PLC_ERROR_CAUSE_NETWORK_ACCESS, errno, host, port,
                                  PlcNetworkException::CONNECT);
}

TcpPlcConnection::~TcpPlcConnection() {
    quor_log(QUOR_LOG_LEVEL_INFO, "[TcpPlcConnection]destructor");
    // An owner that failed before its close must not leave the socket to the process.
    close();
    // Must follow close, which still uses the library to close the socket.
    quorcomp_socket_term();
}

// Returns true for a new connection and false when one is already open, which is left untouched.
// Failures are thrown, not returned.
bool TcpPlcConnection::connect() {
    if (connected) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[TcpPlcConnection][connect]Allready connected");
        return false;
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[TcpPlcConnection][connect]open client start");
    sock = quorcomp_socket_open_client(host.c_str(), port);
    if (sock < 0) {
        // Any negative result is stored as -1, the value that marks no socket for close and
        // transfer.
        sock = -1;
        throw PlcNetworkException("Can not open socket client", PLC_ERROR_CAUSE_NETWORK_ACCESS, errno, host, port,
                                  PlcNetworkException::CONNECT);
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "[TcpPlcConnection][connect]open client end");
    // Set before the connection is known to work, because close does nothing while this is false
    // and the failure paths below would leave the socket open.
    connected = true;
    check_opened_socket();
    select_set = quorcomp_sys_select_create();
    if (select_set == nullptr) {
        // Saved first, since closing the socket can overwrite errno.
        const int error = errno;
        close();
        throw PlcException("Can not create select", PLC_ERROR_CAUSE_INTERNAL, error);
    }
    if (!quorcomp_sys_select_entry(select_set, sock)) {
        const int error = errno;
        close();
        throw PlcException("Failed select FD_SET entry error", PLC_ERROR_CAUSE_INTERNAL, error);
    }
    return true;
}

// The connection attempt was started by the non-blocking open; it has completed once the socket
// turns writable, and its outcome is the socket's pending error. (poll rather than select: an
// fd_set cannot hold a descriptor above 1023.)
void TcpPlcConnection::check_opened_socket() {
    try {
        pollfd polled{sock, POLLOUT, 0};
        // poll takes a signed int and waits without limit when it is negative. A limit of
        // 3000000000 ms would turn negative in a plain cast, so it is capped at INT_MAX.
        const int wait = conn_timeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(conn_timeout);
        // The final test below also looks at errno, so a value left from an earlier call would
        // make a good connection look failed.
        errno = 0;
        const int ready = poll(&polled, 1, wait);
        if (ready < 0) throw PlcException("Socket select error", PLC_ERROR_CAUSE_INTERNAL, errno);
        if (ready == 0)
            throw PlcNetworkException("Socket open timeout (" + std::to_string(conn_timeout) + " ms) [" + host + ":" +
                                          std::to_string(port) + "]",
                                      PLC_ERROR_CAUSE_NETWORK_TIMEOUT, host, port, conn_timeout,
                                      PlcNetworkException::CONNECT);
        // POLLERR and POLLHUP are let through so that the socket's pending error can give the
        // actual reason for the failure.
        if ((polled.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            throw PlcException("Socket isn't writeble", PLC_ERROR_CAUSE_INTERNAL, errno);
        int pending = 0;
        socklen_t length = sizeof pending;
        const int result = getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &length);
        const int error = errno;
        // The pending error takes precedence over errno in the exception, as it is the outcome of
        // the connection attempt itself; a refused connection shows up here as ECONNREFUSED.
        if (result != 0 || pending != 0 || error != 0)
            throw PlcNetworkException("getsockopt error. (ret:" + std::to_string(result) +
                                          " err:" + std::to_string(pending) + ")",
                                      PLC_ERROR_CAUSE_NETWORK_ACCESS, pending != 0 ? pending : error, host, port,
                                      PlcNetworkException::CONNECT);
    } catch (...) {
        close();
        throw;
    }
}

// Can be called repeatedly: after the first call connected is false and the next returns at once.
// connect relies on it to undo a half-finished set-up, and the destructor calls it too.
void TcpPlcConnection::close() {
    if (!connected) return;
    if (sock >= 0) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[TcpPlcConnection][close]close socket start");
        quorcomp_socket_close(sock);
        sock = -1;
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[TcpPlcConnection][close]close socket end");
    }
    quorcomp_sys_select_dispose(select_set);
    select_set = nullptr;
    connected = false;
}

int TcpPlcConnection::send(unsigned char* buf, size_t len, event_t* event) {
    return transfer(Direction::Send, buf, len, event);
}

// Returns after the first successful read, possibly with fewer than len bytes, so the caller has
// to collect the rest. send, by contrast, returns len or throws.
int TcpPlcConnection::receive(unsigned char* buf, size_t len, event_t* event) {
    return transfer(Direction::Receive, buf, len, event);
}

// Slices of 50 ms: the stop event is tested before each; only empty slices count toward the
// time-out, so the limit passes at the first empty slice that takes the count above it.
int TcpPlcConnection::transfer(Direction direction, unsigned char* buf, size_t len, event_t* event) {
    const bool sending = direction == Direction::Send;
    const auto operation = sending ? PlcNetworkException::SEND : PlcNetworkException::RECEIVE;
    // Reached when transfer is called before connect or after close.
    if (sock < 0)
        throw PlcNetworkException("Connection is disconnected", PLC_ERROR_CAUSE_CONN_REFUSED, host, port, operation);
    // The limit applies in both directions, so a receive must not pass a larger buffer size
    // either.
    if (len > MAX_TRANSFER) throw PlcException("Spec error. (buf size < 1400)", PLC_ERROR_CAUSE_INTERNAL);
    uint64_t elapsed = 0;
    for (;;) {
        if (is_set(event)) throw PlcInterruptException();
        select_result_t result;
        const int waited = quorcomp_sys_select_wait(select_set, sending ? WAIT_WRITABLE : WAIT_READABLE, SLICE_MS,
                                                    &result);
        if (waited == -1) throw PlcException("Can not select wait", PLC_ERROR_CAUSE_INTERNAL, errno);
        if (waited == 1) {
            elapsed += SLICE_MS;
            // With a limit of 100 ms and 50 ms slices, the counts 50 and 100 pass and the third
            // empty slice, at 150, throws. A limit of 0 waits until the socket is ready, an error
            // occurs or the stop event is set.
            if (timeout != 0 && elapsed > timeout)
                throw PlcNetworkException("Socket timeout", PLC_ERROR_CAUSE_NETWORK_TIMEOUT, host, port, timeout,
                                          operation);
            continue;
        }
        if (waited != 0) continue;  // a signal cut the wait short
        if (sending) {
            const ssize_t sent = quorcomp_socket_send(sock, buf, len);
            if (sent == -1)
                throw PlcNetworkException("Can not send", PLC_ERROR_CAUSE_NETWORK_ACCESS, errno, host, port, operation);
            // -2 is not treated as an error: the loop goes back to the stop test and waits again,
            // without adding to the elapsed time.
            if (sent == -2) continue;
            if (static_cast<size_t>(sent) == len) return static_cast<int>(len);
            // A partial send is not resumed. The rest of the message is dropped and the caller
            // gets an exception with both sizes.
            throw PlcNetworkException("Send size error. (sent size:" + std::to_string(sent) +
                                          " data size: " + std::to_string(len) + ")",
                                      PLC_ERROR_CAUSE_NETWORK_ACCESS, host, port, operation);
        }
        const ssize_t received = quorcomp_socket_recv(sock, buf, len);
        if (received == -1)
            throw PlcNetworkException("Can not receive", PLC_ERROR_CAUSE_NETWORK_ACCESS, errno, host, port, operation);
        if (received == -2) continue;
        return static_cast<int>(received);
    }
}

}  // namespace corvantaquor::component::standard::commons::plc
