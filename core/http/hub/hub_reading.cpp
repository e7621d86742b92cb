// The waiting thread reading a connection: the transport's handshake (TLS) a step per event,
// the bytes of its request up to its allowance, and beyond it a reservation of the shared budget,
// without which the connection waits unread (paused) for room.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "hub_waiter.h"

namespace quor::core::interface {

// Bytes the transport holds are read at the next round: no event would come for them.
void ConnectionHub::Waiter::readBufferedLater(Connection& connection) {
    if (connection.established && hub_.transport_.buffered(connection.session) > 0) buffered_.push_back(connection.fd);
}

// What the transport waits for before it reads on; false when the watch cannot be changed.
bool ConnectionHub::Waiter::setTransportWait(Connection& connection, short wait) {
    if (connection.transportWait == wait) return true;
    connection.transportWait = wait;
    return watch(connection, EPOLL_CTL_MOD);
}

// A step of the transport's handshake: false when the connection was closed (failed) or
// still shakes hands, which it must be done with by headDeadline from when it was let in.
bool ConnectionHub::Waiter::shake(Connection& connection) {
    short wait = POLLIN;
    switch (hub_.transport_.handshake(connection.session, connection.fd, &wait)) {
    case SocketTransport::Step::Failed:
        drop(connection.fd);
        return false;
    case SocketTransport::Step::Wait:
        connection.deadline = connection.since + hub_.settings_.headDeadline;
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
}

// Reads what the connection sent: false when the client closed or failed. Beyond its
// allowance it reads no more than it reserved.
bool ConnectionHub::Waiter::receive(Connection& connection) {
    const std::size_t before = connection.data.size();
    const std::size_t limit = hub_.settings_.connectionAllowance + connection.reserved;
    // Never 0 here: a request ends within its reservation, and is handed on when it does.
    // Level-triggered: what is left for now is read at the next round.
    const std::size_t take = std::min(limit - std::min(limit, before), RECEIVE_CHUNK);
    if (take == 0) return false;
    // Read here, and what came appended: grown to a chunk for each read, a connection's
    // request of a few dozen bytes held 64 KiB, written over and faulted in, until it was
    // served, and a crowd of 600 connections arriving at once took the waiting thread 0.1 ms
    // each on one processor, another client's request read after all of theirs.
    static thread_local char scratch[RECEIVE_CHUNK];
    short wait = POLLIN;
    const ssize_t got = hub_.transport_.receive(connection.session, connection.fd, scratch, take, &wait);
    const int error = errno;
    if (got > 0) connection.data.append(scratch, static_cast<std::size_t>(got));
    if (got == 0) return false;  // the client closed
    if (got < 0) return (error == EAGAIN || error == EWOULDBLOCK) && setTransportWait(connection, wait);
    connection.lastProgress = Clock::now();
    readBufferedLater(connection);
    return setTransportWait(connection, POLLIN);
}

// What the pending request may take beyond the allowance: all of a stated body, as much as
// a chunked body may grow before it is cut.
std::size_t ConnectionHub::Waiter::need(const Connection& connection) const {
    std::string_view pending(connection.data);
    pending.remove_prefix(connection.used);
    std::optional<RequestHead> head = readRequestHead(pending, hub_.settings_.rangeHeaderAlias);
    std::size_t whole = connection.used + (head ? head->length : pending.size());
    if (head && head->framing == RequestHead::Framing::Length)
        whole = head->bodyLength > SIZE_MAX - whole ? SIZE_MAX : whole + head->bodyLength;
    if (head && head->framing == RequestHead::Framing::Chunked) whole += hub_.chunkedLimit() + 1;
    return whole > hub_.settings_.connectionAllowance ? whole - hub_.settings_.connectionAllowance : 0;
}

// Reserves the connection's need when the budget has room for it.
bool ConnectionHub::Waiter::reserve(Connection& connection) {
    const std::size_t bytes = need(connection);
    if (bytes > hub_.settings_.sharedBudget - hub_.reserved_.load()) return false;
    hub_.reserved_.fetch_add(bytes);  // only this thread adds: the room seen is there
    connection.reserved = bytes;
    return true;
}

void ConnectionHub::Waiter::setPaused(Connection& connection, bool pause) {
    connection.paused = pause;
    if (pause) paused_.push_back(connection.fd);
    else connection.lastProgress = Clock::now();  // its wait is not the client's idleness
    if (!connection.bodyStarted) connection.bodyStarted = Clock::now();
    connection.deadline = bodyDeadline(connection);
    if (!watch(connection, EPOLL_CTL_MOD)) connection.deadline = Clock::now();  // closed this round
    else if (!pause) readBufferedLater(connection);
}

}  // namespace quor::core::interface
