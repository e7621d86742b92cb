// The rest of answers their clients did not take at once, which the waiting thread sends once
// their workers are done (see "Answers" in connection_hub.h): each until its client took it all,
// took nothing for writeTimeout or left, or is the slowest while those held pass answerBudget.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "hub_waiter.h"
#include "trim_memory.h"

namespace quor::core::interface {

std::size_t ConnectionHub::Waiter::takenOf(const Connection& connection) {
    return connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
}

void ConnectionHub::Waiter::countHeld(const Connection& connection) {
    if (!connection.sharedOutput) {
        hub_.handedBytes_.fetch_add(heldOf(connection));
    } else if (++sharedHolders_[connection.sharedOutput.get()] == 1) {
        hub_.handedBytes_.fetch_add(connection.sharedOutput->size());
    }
}

void ConnectionHub::Waiter::uncountHeld(const Connection& connection) {
    if (!connection.sharedOutput) {
        hub_.handedBytes_.fetch_sub(heldOf(connection));
        return;
    }
    auto it = sharedHolders_.find(connection.sharedOutput.get());
    if (--it->second > 0) return;
    sharedHolders_.erase(it);
    hub_.handedBytes_.fetch_sub(connection.sharedOutput->size());
}

std::size_t ConnectionHub::Waiter::freedByCut(const Connection& connection) const {
    if (!connection.sharedOutput) return heldOf(connection);
    return sharedHolders_.at(connection.sharedOutput.get()) == 1 ? connection.sharedOutput->size() : 0;
}

void ConnectionHub::Waiter::stopSending(int fd) {
    auto it = sending_.find(fd);
    uncountHeld(*it->second);
    sending_.erase(it);  // closed: its client sees fewer bytes than announced
}

void ConnectionHub::Waiter::startSending(std::unique_ptr<Connection> connection) {
    const Clock::time_point now = Clock::now();
    connection->handedAt = connection->lastTaken = now;
    connection->nextLook = now + PROGRESS_LOOK;
    connection->heldAtLook = unacknowledged(connection->fd);
    connection->sentAtLook = connection->answerSent;
    connection->takenAtHandoff = connection->answerSent - std::min(connection->answerSent, connection->heldAtLook);
    connection->transportWait = POLLOUT;
    connection->paused = false;
    if (!watch(*connection, EPOLL_CTL_ADD)) return;  // closed as it goes
    countHeld(*connection);
    const int fd = connection->fd;
    sending_.emplace(fd, std::move(connection));
}

// Sends what the socket takes; once all went, the connection goes on as its worker decided.
void ConnectionHub::Waiter::sendHeld(int fd) {
    Connection& connection = *sending_.at(fd);
    const std::string_view held = connection.held();
    while (connection.outputSent < held.size()) {
        short wait = POLLOUT;
        const ssize_t n = hub_.transport_.send(connection.session, fd, held.data() + connection.outputSent,
                                               heldOf(connection), &wait);
        if (n > 0) {
            connection.outputSent += static_cast<std::size_t>(n);
            connection.answerSent += static_cast<std::size_t>(n);
            // A shared text counts whole until its last holder is done with it.
            if (!connection.sharedOutput) hub_.handedBytes_.fetch_sub(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && setTransportWait(connection, wait)) return;
        stopSending(fd);
        return;
    }
    std::unique_ptr<Connection> done = std::move(sending_.at(fd));
    sending_.erase(fd);
    ::epoll_ctl(hub_.epoll_, EPOLL_CTL_DEL, fd, nullptr);
    uncountHeld(*done);
    const bool large = hub_.settings_.giveBackAfterBytes > 0 && done->output.size() >= hub_.settings_.giveBackAfterBytes;
    done->dropHeld();
    done->transportWait = POLLIN;
    switch (done->afterOutput) {
    case Connection::After::Park: unadmitted_.push_back(std::move(done)); break;
    case Connection::After::Linger:
        ::shutdown(fd, SHUT_WR);  // the answer is all the client gets
        startLingering(std::move(done));
        break;
    case Connection::After::Close: done.reset(); break;
    }
    if (large) trimFreeMemory();
}

// Looks at what each client took; cuts the answers of those that took nothing for
// writeTimeout, then, while the answers held pass the budget, those of the slowest readers
// (bytes taken a second since handed over) among those handed over JUDGED_AFTER ago.
void ConnectionHub::Waiter::watchSending(Clock::time_point now) {
    for (auto it = sending_.begin(); it != sending_.end();) {
        Connection& connection = *it->second;
        if (connection.nextLook > now) {
            ++it;
            continue;
        }
        const std::size_t held = unacknowledged(connection.fd);
        if (connection.answerSent > connection.sentAtLook || held < connection.heldAtLook) connection.lastTaken = now;
        connection.sentAtLook = connection.answerSent;
        connection.heldAtLook = held;
        connection.nextLook = now + PROGRESS_LOOK;
        if (now - connection.lastTaken < hub_.settings_.writeTimeout) {
            ++it;
            continue;
        }
        connection.answerFailed = true;
        hub_.noteCutAnswer(connection);
        uncountHeld(connection);
        it = sending_.erase(it);
    }
    if (hub_.handedBytes_.load() <= hub_.settings_.answerBudget) return;
    std::vector<std::pair<double, int>> judged;  // bytes a second, descriptor
    for (const auto& [fd, connection] : sending_) {
        const auto since = now - connection->handedAt;
        // Cutting one of many holders of a shared text frees nothing.
        if (since < JUDGED_AFTER || freedByCut(*connection) == 0) continue;
        const double taken = static_cast<double>(takenOf(*connection) - std::min(takenOf(*connection), connection->takenAtHandoff));
        judged.emplace_back(taken / std::chrono::duration<double>(since).count(), fd);
    }
    std::sort(judged.begin(), judged.end());
    for (const auto& [rate, fd] : judged) {
        if (hub_.handedBytes_.load() <= hub_.settings_.answerBudget) break;
        hub_.noteBudgetCut(*sending_.at(fd));
        stopSending(fd);
    }
}

}  // namespace quor::core::interface
