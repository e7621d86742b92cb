// Ports of 127.0.0.1 for the servers the tests and the benchmark start. A port found free is
// free only until another process (a second test command on the machine) binds it: a test
// starts its server through a helper that tries another port when the bind finds it taken, or
// holds the port with a PortReservation for as long as it uses it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "../../../engine/base/testing/port_reservation.h"

namespace quor::core::component::testing {

// A port of 127.0.0.1 that was free a moment ago.
inline int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// True when nothing listens on the port of 127.0.0.1 (it can be bound).
inline bool portIsFree(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return free;
}

// A port of 127.0.0.1 held for as long as this object lives. Its socket is bound with
// SO_REUSEADDR and never listens: the kernel hands the port to no other bind to port 0 and no
// outgoing connection, while the query server, which binds with SO_REUSEADDR too, listens on it
// beside it, and portIsFree still says whether anything listens. Closed on exec.
using PortReservation = porttest::Reservation;

}  // namespace quor::core::component::testing
