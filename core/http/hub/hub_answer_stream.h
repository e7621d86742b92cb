// What a worker's HTTP library reads a request from and writes its answer to: the request the
// hub's waiting thread gathered, then the connection's socket (see "Answers" in
// connection_hub.h). Private to the hub's files.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "hub_connection.h"

namespace quor::core::interface {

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
        // A shared text of a stated length is provided in one piece, written as an answer built
        // whole: its rest is held for the waiting thread like any other such answer's.
        if (connection_.shareable && connection_.answerWhole != SIZE_MAX) return true;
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
        if (!connection_.held().empty()) {  // behind what is held, in order
            if (hold(ptr, size)) return static_cast<ssize_t>(size);
            if (!flushHeld()) return -1;
        }
        return send(ptr, size, true) ? static_cast<ssize_t>(size) : -1;
    }

    // Sends what is held for the waiting thread, waiting for the client: false when it was cut.
    bool flushHeld() const {
        const std::string_view held = connection_.held();
        if (held.empty()) return true;
        const bool sent = send(held.data() + connection_.outputSent, held.size() - connection_.outputSent, false);
        connection_.dropHeld();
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
            const std::size_t piece = mayHold ? std::min(size - sent, SEND_PIECE) : size - sent;
            ssize_t n = hub_.transport_.send(connection_.session, connection_.fd, ptr + sent, piece, &wait);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                connection_.answerSent += static_cast<std::size_t>(n);
                // The client does not keep up: the rest waits here, not in the kernel.
                if (mayHold && sent < size && unsent(connection_.fd) >= SEND_PIECE && holdForSlowClient(ptr + sent, size - sent))
                    return true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (mayHold && holdForSlowClient(ptr + sent, size - sent)) return true;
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

    // Holds the bytes (hold) and keeps the socket's buffer small for the waiting thread's sends.
    bool holdForSlowClient(const char* ptr, std::size_t size) const {
        if (!hold(ptr, size)) return false;
        ::setsockopt(connection_.fd, SOL_SOCKET, SO_SNDBUF, &SLOW_CLIENT_SEND_BUFFER, sizeof SLOW_CLIENT_SEND_BUFFER);
        return true;
    }

    // Keeps the bytes for the waiting thread: false unless they complete an answer built whole
    // (a download's or a stream's pieces are waited for by their worker), or when the answer's
    // held bytes would pass its share of the budget.
    bool hold(const char* ptr, std::size_t size) const {
        if (connection_.streamed || connection_.answerBytes != connection_.answerWhole) return false;
        if (holdShared(ptr, size)) return true;
        const std::size_t share = hub_.settings_.answerBudget / HANDED_ANSWER_SHARE;
        if (!connection_.sharedOutput && connection_.output.size() + size <= share) {
            connection_.output.append(ptr, size);
            return true;
        }
        return false;
    }

    // The bytes, which complete the answer, held as the end of the text the handler said its
    // body is a copy of, when they are that end (a shared text counts once in the budget,
    // whatever its size).
    bool holdShared(const char* ptr, std::size_t size) const {
        const std::shared_ptr<const std::string>& text = connection_.shareable;
        if (!text || !connection_.held().empty() || size > text->size()) return false;
        const std::size_t from = text->size() - size;
        if (ptr != text->data() + from && std::memcmp(ptr, text->data() + from, size) != 0) return false;
        connection_.sharedOutput = text;
        connection_.sharedFrom = from;
        connection_.outputSent = 0;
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

}  // namespace quor::core::interface
