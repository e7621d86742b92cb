// The TLS transport: a connection's bytes through an OpenSSL session of the server's context.
//
// The session reads and writes its socket through a BIO of its own that never blocks and never
// raises SIGPIPE (the library's socket BIO writes with write(2), and a client gone in the middle
// of an answer would end the process): every call says what it waits for instead, and the
// hub's threads wait for that, bounded by their own deadlines. The handshake runs on the hub's
// waiting thread, a step per event, so a client that never finishes it holds no worker.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "socket_transport.h"

namespace quor::core::interface {

namespace {

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    ssize_t sent;
    do sent = ::send(socketOf(bio), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        *written = static_cast<std::size_t>(sent);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
}

int bioRead(BIO* bio, char* buffer, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    ssize_t got;
    do got = ::recv(socketOf(bio), buffer, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        *read = static_cast<std::size_t>(got);
        return 1;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return 0;  // the client closed, or the socket failed
}

// Nothing is held back to flush; no other control applies to a bare socket.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor non-blocking socket");
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, bioWrite);
            BIO_meth_set_read_ex(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
        }
        return m;
    }();
    return method;
}

// What a call that did not complete means: Wait (with *wait set) or Failed. The thread's error
// queue is left empty for the next call, whatever thread that is.
SocketTransport::Step stepAfter(SSL* ssl, int result, short* wait) {
    const int error = SSL_get_error(ssl, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
        *wait = POLLIN;
        return SocketTransport::Step::Wait;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        *wait = POLLOUT;
        return SocketTransport::Step::Wait;
    }
    return SocketTransport::Step::Failed;
}

bool tlsOpen(void* context, int fd, void** session) {
    const BIO_METHOD* method = socketMethod();
    if (method == nullptr) return false;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    BIO* bio = BIO_new(method);
    if (ssl == nullptr || bio == nullptr) {
        SSL_free(ssl);
        BIO_free(bio);
        ERR_clear_error();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // one reference for both directions
    SSL_set_accept_state(ssl);
    // An answer goes out in whatever pieces the socket takes; a piece not taken is offered
    // again from where it stands.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    *session = ssl;
    return true;
}

SocketTransport::Step tlsHandshake(void* session, int, short* wait) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result == 1) return SocketTransport::Step::Done;
    return stepAfter(ssl, result, wait);
}

ssize_t tlsReceive(void* session, int, char* buffer, std::size_t size, short* wait) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl, buffer, size, &got);
    if (result == 1) return static_cast<ssize_t>(got);
    if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) {  // the client's close alert
        ERR_clear_error();
        return 0;
    }
    const SocketTransport::Step step = stepAfter(ssl, result, wait);
    errno = step == SocketTransport::Step::Wait ? EAGAIN : ECONNRESET;
    return -1;
}

std::size_t tlsBuffered(void* session) {
    const int pending = SSL_pending(static_cast<SSL*>(session));
    return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

ssize_t tlsSend(void* session, int, const char* data, std::size_t size, short* wait) {
    SSL* ssl = static_cast<SSL*>(session);
    ERR_clear_error();
    std::size_t sent = 0;
    const int result = SSL_write_ex(ssl, data, size, &sent);
    if (result == 1) return static_cast<ssize_t>(sent);
    const SocketTransport::Step step = stepAfter(ssl, result, wait);
    errno = step == SocketTransport::Step::Wait ? EAGAIN : EPIPE;
    return -1;
}

void tlsClose(void* session, int) {
    SSL* ssl = static_cast<SSL*>(session);
    if (ssl == nullptr) return;
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);  // the close alert if the socket takes it now
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace

const SocketTransport TLS_TRANSPORT = {
    tlsOpen, tlsHandshake, tlsReceive, tlsBuffered, tlsSend, tlsClose, true,
};

}  // namespace quor::core::interface
