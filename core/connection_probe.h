// Whether the client of an answer still being written is there, for HTTP library versions whose
// data sink does not probe the peer in is_writable: an event stream that writes nothing while
// it waits for data would never see its client leave, and would hold its worker for good.
//
// The library hands a handler no socket, so the probe finds it once, while the handler runs,
// by the connection's two endpoints the request carries (local and remote address and port,
// unique to one TCP connection) among the process's open descriptors. The library closes that
// socket only after the answer has been finished, so for the answer's whole life the
// descriptor stays this connection's own.
#pragma once

#include <string_view>

namespace httplib {
struct Request;
}

namespace quor::core::interface {

// Whether the HTTP library's DataSink::is_writable itself sees a peer that closed the
// connection: from version 0.14.0 on it peeks at the socket; before, it only waits until a
// write would not block, which a closed connection also satisfies.
constexpr bool httpLibraryProbesPeer(std::string_view version) {
    int parts[3] = {0, 0, 0};
    int part = 0;
    for (char c : version) {
        if (c == '.') {
            if (++part == 3) break;
        } else if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + (c - '0');
        } else {
            break;
        }
    }
    return parts[0] > 0 || parts[1] >= 14;
}

class ConnectionProbe {
public:
    // Probes nothing: the peer never counts as gone.
    ConnectionProbe() = default;

    // The probe of the request's connection; one that probes nothing when no open socket has
    // its endpoints (a request not read from a socket, or addresses that do not parse).
    static ConnectionProbe of(const httplib::Request& request);

    // True once the peer has closed or reset the connection. Never blocks and never consumes
    // a byte the peer sent.
    bool peerLeft() const;

    int socket() const { return socket_; }

private:
    explicit ConnectionProbe(int socket) : socket_(socket) {}

    int socket_ = -1;
};

}  // namespace quor::core::interface
