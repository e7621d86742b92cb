// How the connection hub moves a connection's bytes: on the socket as they are (plain), or
// through TLS. Each kind is one const table of functions; the hub calls nothing else to read,
// write, wait for or close a connection, so that the deadlines, eviction, the shared budget and
// slow readers stepping aside hold for both alike.
//
// A connection's session is what its kind keeps for it: nothing for plain, the TLS state for
// TLS. Every call is non-blocking; one that cannot go on says in *wait what the socket must
// become first (POLLIN or POLLOUT: a TLS read may have to write, and a write to read). A session
// is used by one thread at a time: the waiting thread while a request gathers, then the worker
// that serves it (handed over under the hub's mutex).
//
// TLS session:
//
//   open [open] --> HANDSHAKE --client's hello, keys agreed [handshake: Done]--> ESTABLISHED
//   HANDSHAKE --broken, refused, or not done by the head deadline (hub)--> closed [close]
//   ESTABLISHED --[receive]/[send]--> ESTABLISHED; --closed, failed--> closed [close]
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quor::core::interface {

struct SocketTransport {
    enum class Step { Done, Wait, Failed };

    // Makes the connection's session; context is what the hub was given with the kind (the
    // SSL_CTX for TLS). False when it cannot: the connection is closed.
    bool (*open)(void* context, int fd, void** session);
    // Goes on with the handshake: Done once the connection carries requests (at once for plain).
    Step (*handshake)(void* session, int fd, short* wait);
    // Up to size bytes of the request: their count; 0 once the client closed; -1 with errno
    // EAGAIN when none are there yet (*wait says for what), any other errno when it failed.
    ssize_t (*receive)(void* session, int fd, char* buffer, std::size_t size, short* wait);
    // Bytes the session already took off the socket and has not handed on: epoll cannot see
    // them, so the hub reads them without waiting for an event.
    std::size_t (*buffered)(void* session);
    // Up to size bytes of an answer, as receive: the count sent, or -1 with errno.
    ssize_t (*send)(void* session, int fd, const char* data, std::size_t size, short* wait);
    // Ends the session (TLS: its close alert, when the socket takes it at once) and frees it.
    // The hub shuts down and closes the socket itself.
    void (*close)(void* session, int fd);
    // Its handshake takes the client's answers: a connection done with it can send a request at
    // once, and one that sends nothing is idle (false for plain, done at once).
    bool shakesHands;
};

// Bytes on the socket as they are; no session.
extern const SocketTransport PLAIN_TRANSPORT;
// TLS on OpenSSL; its context is the server's SSL_CTX, which must outlive the hub.
extern const SocketTransport TLS_TRANSPORT;

}  // namespace quor::core::interface
