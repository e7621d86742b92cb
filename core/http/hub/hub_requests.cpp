// A waiting connection's request, judged each time bytes of it arrive: its head and the framing
// of its body (stated, chunked, unreadable), "Expect: 100-continue" answered here, "Range" lines
// renamed, requests too long handed on cut short; once whole, handed to the queue.
#include <sys/epoll.h>

#include <algorithm>
#include <mutex>

#include "hub_waiter.h"

namespace quor::core::interface {

// Hands the request at data[used..used + requestLength) to a worker; cut: it was cut short,
// and the connection closes after its answer; withBody: a body goes with it to its handler.
void ConnectionHub::Waiter::dispatch(int fd, std::size_t requestLength, bool cut, bool withBody) {
    std::unique_ptr<Connection> connection = std::move(waiting_[fd]);
    waiting_.erase(fd);
    // While it is queued, only its client's leaving is watched: a request whose client
    // closed before a worker took it is dropped unrun (dropIfGone).
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(hub_.epoll_, EPOLL_CTL_MOD, fd, &event);
    connection->requestEnd = std::min(connection->used + requestLength, connection->data.size());
    connection->closeAfter = cut;
    // Its client may still be sending what the hub did not take (the rest of a body, of a
    // head): drained after the answer, so that the client reads the refusal, not a reset.
    connection->lingerAfterAnswer = cut;
    connection->withBody = withBody;
    const std::string_view request =
        std::string_view(connection->data).substr(connection->used, connection->requestEnd - connection->used);
    connection->isShort = !cut && !withBody && hub_.settings_.isShort && hub_.settings_.isShort(request);
    connection->exclusive = !connection->isShort && hub_.settings_.isExclusive && hub_.settings_.isExclusive(request);
    connection->call = connection->exclusive && hub_.settings_.isExclusiveCall && hub_.settings_.isExclusiveCall(request);
    // Read once here: a query's text lies in its body, which each look at the queue would
    // otherwise parse again for every request parked.
    connection->waitsFor.clear();
    const ConnectionHubSettings& settings = hub_.settings_;
    if (!connection->isShort && !cut && settings.waitsFor && settings.wouldWait && settings.parkedBell)
        connection->waitsFor = settings.waitsFor(request);
    connection->parked = false;
    connection->headStarted.reset();
    connection->bodyStarted.reset();
    connection->chunks = ChunkedBody{};
    connection->answerBytes = connection->answerSent = 0;
    connection->answerWhole = SIZE_MAX;
    std::lock_guard lock(hub_.mutex_);
    // Read under the lock, as every time the queue's accounts are reckoned at: a time read
    // before it could be older than a place a worker took meanwhile, whose running time then
    // counted below none, and this address, levelled with that one, stood below the address
    // whose standing both had come from. The crowd's addresses levelled with it in turn, and
    // that address's next request waited for every one of them (a round of 150 changes, 15 s).
    connection->queuedAt = Clock::now();
    hub_.noteArrival(*connection, connection->queuedAt);
    hub_.queue_.push_back(std::move(connection));
    hub_.queued_.notify_one();
}

// The head's "Range" lines renamed to the alias, lines of that name taken out; the head's
// new length. Done once, as the request is handed on.
std::size_t ConnectionHub::Waiter::renameRangeLines(Connection& connection, const RequestHead& head) {
    std::size_t length = head.length;
    for (auto line = head.rangeLines.rbegin(); line != head.rangeLines.rend(); ++line) {
        const std::size_t at = connection.used + line->begin;
        if (line->alias) {
            connection.data.erase(at, line->end - line->begin);
            length -= line->end - line->begin;
        } else {
            connection.data.replace(at, 5, hub_.settings_.rangeHeaderAlias);
            length = length - 5 + hub_.settings_.rangeHeaderAlias.size();
        }
    }
    return length;
}

// The head without its "Expect: 100-continue" line: the hub answers (or ignores) the
// expectation, so the worker must not answer it again.
RequestHead ConnectionHub::Waiter::takeOutExpectation(Connection& connection, const RequestHead& head) {
    if (head.expectEnd == head.expectBegin) return head;
    connection.data.erase(connection.used + head.expectBegin, head.expectEnd - head.expectBegin);
    std::string_view pending(connection.data);
    pending.remove_prefix(connection.used);
    return *readRequestHead(pending, hub_.settings_.rangeHeaderAlias);
}

Clock::time_point ConnectionHub::Waiter::bodyDeadline(const Connection& connection) const {
    const Clock::time_point whole = *connection.bodyStarted + hub_.settings_.bodyDeadline;
    return connection.paused ? whole : std::min(whole, connection.lastProgress + hub_.settings_.idleTimeout);
}

// A body stating more than the hub holds: its head alone goes to a worker at once, whose
// library answers 413, whatever the length (a client stating 2^63 bytes and sending at full
// speed was read for as long as the body's deadline let it). What the client goes on sending
// is drained for a bounded time after the answer (see lingerAfterAnswer). A client waiting
// for "100 Continue" is not asked for the body.
bool ConnectionHub::Waiter::refuseLongBody(Connection& connection, const RequestHead& head) {
    RequestHead left = takeOutExpectation(connection, head);
    connection.data.resize(connection.used + left.length);  // the body's first bytes go
    dispatch(connection.fd, renameRangeLines(connection, left), true);
    return true;
}

// A chunked body past the limit: its head alone is handed on, stating a length past the
// limit instead of its chunks, so that the library refuses it as a stated one (413).
void ConnectionHub::Waiter::restateTooLong(Connection& connection, const RequestHead& head) {
    const std::string_view whole = std::string_view(connection.data).substr(connection.used, head.length);
    connection.data.replace(connection.used, head.length, headStatingLength(whole, hub_.settings_.bodyLimit + 1));
    std::string_view pending(connection.data);
    pending.remove_prefix(connection.used);
    dispatch(connection.fd, renameRangeLines(connection, *readRequestHead(pending, hub_.settings_.rangeHeaderAlias)),
             true);
}

// Decides on a waiting connection after something arrived: true when it was handed on (it
// belongs to a worker from then on).
bool ConnectionHub::Waiter::examine(Connection& connection) {
    const Clock::time_point now = Clock::now();
    std::string_view pending(connection.data);
    pending.remove_prefix(connection.used);
    if (pending.empty()) {
        connection.deadline = connection.since + hub_.settings_.idleTimeout;
        return false;
    }
    if (!connection.headStarted) connection.headStarted = now;
    std::optional<RequestHead> head = readRequestHead(pending, hub_.settings_.rangeHeaderAlias);
    if (!head || head->length > hub_.settings_.headLimit) {
        if (pending.size() > hub_.settings_.headLimit) {
            dispatch(connection.fd, hub_.settings_.headLimit, true);
            return true;
        }
        connection.deadline = *connection.headStarted + hub_.settings_.headDeadline;
        return false;
    }
    const std::string_view body = pending.substr(head->length);
    switch (head->framing) {
    case RequestHead::Framing::Unreadable:
        // Without its empty line the head never ends for the library, which answers 400
        // (it would read a length of "-1" as too long, and a transfer coding it does not
        // know as a body that ends with the connection).
        dispatch(connection.fd, renameRangeLines(connection, *head) - 2, true);
        return true;
    case RequestHead::Framing::Length:
        if (head->bodyLength > hub_.settings_.bodyLimit) return refuseLongBody(connection, *head);
        if (body.size() >= head->bodyLength) {
            dispatch(connection.fd, renameRangeLines(connection, *head) + head->bodyLength, false,
                     head->bodyLength > 0);
            return true;
        }
        break;
    case RequestHead::Framing::Chunked:
        readChunkedBody(body, connection.chunks);
        // Broken framing is handed on as it is: the library refuses it (400) when it reads
        // as far.
        if (connection.chunks.state == ChunkedBody::State::Malformed) {
            const std::size_t bodyLength = body.size();
            dispatch(connection.fd, renameRangeLines(connection, *head) + bodyLength, true);
            return true;
        }
        // A whole body is checked too: the library takes chunks of any length.
        const bool whole = connection.chunks.state == ChunkedBody::State::Complete;
        if (connection.chunks.announced > hub_.settings_.bodyLimit ||
            (whole ? connection.chunks.length : body.size()) > hub_.chunkedLimit()) {
            restateTooLong(connection, *head);
            return true;
        }
        if (whole) {
            dispatch(connection.fd, renameRangeLines(connection, *head) + connection.chunks.length, false, true);
            return true;
        }
        break;
    }
    if (!connection.bodyStarted) {
        connection.bodyStarted = now;
        if (head->expectEnd > head->expectBegin) {
            takeOutExpectation(connection, *head);
            connection.sendBestEffort(CONTINUE_ANSWER);
        }
    }
    connection.deadline = bodyDeadline(connection);
    return false;
}

}  // namespace quor::core::interface
