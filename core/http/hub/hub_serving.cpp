// The hub's serving threads: each takes the queue's next request, has the library answer it on
// the request the waiting thread gathered, and hands the connection back (parked, to drain, or
// with the rest of its answer); one whose client is slow steps aside from its place.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "hub_answer_stream.h"
#include "hub_connection.h"
#include "echo_text.h"
#include "logging.h"
#include "trim_memory.h"

namespace quor::core::interface {

namespace {

// The hub and the connection whose request the calling thread serves, while it serves one.
struct ServedHere {
    ConnectionHub* hub = nullptr;
    ConnectionHub::Connection* connection = nullptr;
};
thread_local ServedHere servedHere;

}  // namespace

void ConnectionHub::stepAsideWhileWaiting() {
    if (servedHere.hub != nullptr) servedHere.hub->stepAside(*servedHere.connection, true);
}

bool ConnectionHub::returnAfterWaiting() {
    return servedHere.hub == nullptr || servedHere.hub->comeBack(*servedHere.connection);
}

void ConnectionHub::leaveExclusivePlace() {
    if (servedHere.hub != nullptr) servedHere.hub->leaveExclusive(*servedHere.connection);
}

void ConnectionHub::answerIsSharedText(std::shared_ptr<const std::string> text) {
    if (servedHere.hub != nullptr) servedHere.connection->shareable = std::move(text);
}

void ConnectionHub::leaveExclusive(Connection& connection) {
    try {
        std::lock_guard lock(mutex_);
        freeExclusive(connection);
    } catch (const std::system_error& e) {
        writeLog(Level::ERROR, e);  // the place is freed as the request ends
    }
}

bool ConnectionHub::comeBack(Connection& connection) {
    // Its client left while it waited: the request is not begun (what it waited for may have
    // been begun for it, and is the core's to finish).
    if (clientGone(connection.fd)) return false;
    try {
        std::unique_lock lock(mutex_);
        if (!connection.exclusive || connection.holdsExclusive || stopping_) return true;
        connection.returning = true;
        returning_.push_back(&connection);
        const auto leave = [&] {
            connection.returning = false;
            returning_.erase(std::find(returning_.begin(), returning_.end(), &connection));
            // The requests behind it may go now.
            queued_.notify_one();
            returned_.notify_all();
        };
        for (;;) {
            if (stopping_) {
                leave();
                return true;  // what it goes on to refuses changes by itself at a stop
            }
            if (mayReturn(connection)) {
                leave();
                ++busyExclusive_;
                connection.holdsExclusive = true;
                lastExclusiveCall_ = connection.call;
                return true;
            }
            // Its client is looked at between waits, outside the lock.
            returned_.wait_for(lock, PROGRESS_LOOK);
            lock.unlock();
            const bool gone = clientGone(connection.fd);
            lock.lock();
            if (gone) {
                leave();
                return false;
            }
        }
    } catch (const std::system_error& e) {
        writeLog(Level::ERROR, e);  // it goes on as it would have without the hub's order
        return true;
    }
}

void ConnectionHub::addWorker() {
    std::thread thread([this] { serveLoop(); });
    const std::thread::id id = thread.get_id();
    workers_.emplace(id, std::move(thread));  // before the thread can look for itself: it waits for mutex_
}

void ConnectionHub::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();  // each is past its last use of the hub
}
void ConnectionHub::stepAside(Connection& connection, bool waiting) {
    // Asked at every send that would block: a worker already aside has nothing to decide. Only
    // the connection's own worker writes aside, so it reads its own value here without the lock.
    if (connection.aside && !waiting) return;
    try {
        std::lock_guard lock(mutex_);
        // A request waits for the core with no lock of the core held: its exclusive place is
        // another's meanwhile, whether it waits aside or in its place (were it kept, a crowd of
        // starts waiting for their instances' turns in their places, every thread aside taken,
        // held every other change behind each of those turns).
        if (waiting) freeExclusive(connection);
        if (connection.aside) return;  // back from a wait, and waiting again
        const bool room =
            waiting ? waitsAside_ < settings_.maxWaitsAside : aside_ - waitsAside_ < settings_.maxSlowAnswers;
        if (stopping_ || !room) return;
        // Every worker aside leaves a thread of its own to take the queue's next request.
        if (workers_.size() < settings_.workers + aside_ + 1) addWorker();
        connection.aside = true;
        ++aside_;
        if (waiting) {
            connection.waitSlot = true;
            ++waitsAside_;
        }
        // A request waiting for the core costs it as much aside as in its place: the wait
        // counts as its address's service, lest an address whose every request waits (a start
        // of a large instance, again and again) count as barely served and go before others.
        connection.waitingAside = waiting && !connection.isShort;
        if (connection.waitingAside) freePlace(connection);
        else leavePlace(connection);
        queued_.notify_one();
    } catch (const std::system_error& e) {
        writeLog(Level::ERROR, e);  // no thread to be had: the worker waits in its place
    }
}

void ConnectionHub::noteCutAnswer(const Connection& connection) {
    const RepeatedLineTurn turn = cutAnswers_.occur();
    if (!turn.write) return;  // counted only: the client's address is looked up for a line alone
    std::string ip;
    int port = 0;
    socketAddress(connection.fd, true, ip, port);
    const std::size_t taken = connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
    writeLog(Level::WARNING, "answer cut: client %s:%d took %zu of %zu bytes, none for %lld ms%s", ip.c_str(), port,
             taken, connection.answerBytes, static_cast<long long>(settings_.writeTimeout.count()),
             RepeatedLine::suffix(turn).c_str());
}

void ConnectionHub::noteLeftQueued(const Connection& connection) {
    const RepeatedLineTurn turn = leftQueued_.occur();
    if (!turn.write) return;
    std::string ip = connection.address;
    int port = 0;
    socketAddress(connection.fd, true, ip, port);
    const std::string_view request(connection.data.data() + connection.used,
                                   connection.requestEnd - std::min(connection.requestEnd, connection.used));
    const long long waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.queuedAt).count();
    writeLog(Level::WARNING, "request not served: client %s:%d left after %lld ms queued: %s%s", ip.c_str(), port,
             waited, cutForEcho(request.substr(0, request.find("\r\n"))).c_str(), RepeatedLine::suffix(turn).c_str());
}

void ConnectionHub::noteBudgetCut(const Connection& connection) {
    const RepeatedLineTurn turn = budgetCuts_.occur();
    if (!turn.write) return;
    std::string ip;
    int port = 0;
    socketAddress(connection.fd, true, ip, port);
    const std::size_t taken = connection.answerSent - std::min(connection.answerSent, unacknowledged(connection.fd));
    writeLog(Level::WARNING,
             "answer cut: client %s:%d took %zu of %zu bytes, the slowest while answers waiting for their clients "
             "held more than %zu bytes%s",
             ip.c_str(), port, taken, connection.answerBytes, settings_.answerBudget, RepeatedLine::suffix(turn).c_str());
}
void ConnectionHub::serveLoop() {
    for (;;) {
        joinEnded();
        std::unique_ptr<Connection> connection;
        std::vector<std::unique_ptr<Connection>> gone;  // closed outside the lock
        {
            std::unique_lock lock(mutex_);
            auto next = queue_.end();
            queued_.wait(lock, [&] {
                if (stopping_) return true;
                // A request whose client left is dropped unrun, should the waiting thread not
                // have seen it leave yet.
                for (next = nextToServe(); next != queue_.end() && clientGone((*next)->fd); next = nextToServe()) {
                    noteLeftQueued(**next);
                    gone.push_back(std::move(*next));
                    queue_.erase(next);
                }
                return next != queue_.end() || !gone.empty();
            });
            if (stopping_) return;  // stop() refuses what is left queued
            if (next == queue_.end()) continue;  // those gone are closed, then the wait goes on
            connection = std::move(*next);
            queue_.erase(next);
            serving_.push_back(connection.get());
            takePlace(*connection);
        }
        gone.clear();
        // The waiting thread watched it for its client's leaving while it was queued.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
        if (!serve(std::move(connection))) return;
    }
}

bool ConnectionHub::serve(std::unique_ptr<Connection> connection) {
    const bool closeConnection = connection->closeAfter || connection->served + 1 >= settings_.keepAliveMaxCount;
    bool connectionClosed = false;
    bool kept = false;
    servedHere = {this, connection.get()};
    try {
        AnswerStream stream(*this, *connection);
        kept = serve_(stream, closeConnection, connectionClosed);
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
    }
    servedHere = {};
    // An answer written from a shared text left nothing of its size to give back.
    const bool sharedAnswer = connection->shareable != nullptr;
    connection->shareable.reset();  // what is held of it was taken as it was written
    ++connection->served;
    release(*connection);
    // The library's request and answer are freed by now; what they took stays with the
    // allocator until it is given back.
    const bool large = settings_.giveBackAfterBytes > 0 &&
                       (connection->requestEnd >= settings_.giveBackAfterBytes ||
                        (!sharedAnswer && connection->answerBytes >= settings_.giveBackAfterBytes));
    const bool park = kept && !connectionClosed && !closeConnection && !connection->answerFailed;
    const bool linger = !park && connection->lingerAfterAnswer && !connection->answerFailed;
    if (connection->answerFailed) connection->dropHeld();
    if (!connection->held().empty()) {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        // A stopping hub's waiting thread takes no more: the worker sends the rest itself,
        // within the stop's grace.
        if (stopping) AnswerStream(*this, *connection).flushHeld();
    }
    const bool handOver = !connection->held().empty() && !connection->answerFailed;
    connection->afterOutput = park ? Connection::After::Park
                              : linger ? Connection::After::Linger
                                       : Connection::After::Close;
    if (linger && !handOver) ::shutdown(connection->fd, SHUT_WR);  // the answer is all the client gets
    if (park) {
        connection->used = std::max(connection->used, connection->requestEnd);
        connection->data.erase(0, connection->used);
        connection->used = 0;
        connection->requestEnd = 0;
        // A large body's buffer would be kept for as long as the connection idles.
        if (connection->data.capacity() > settings_.connectionAllowance) connection->data.shrink_to_fit();
    }
    bool keepThread = true;
    {
        std::lock_guard lock(mutex_);
        serving_.erase(std::find(serving_.begin(), serving_.end(), connection.get()));
        // The next request for what it waited for may go now (markParked).
        if (settings_.waitsInOrder && !connection->waitsFor.empty()) queued_.notify_all();
        if (connection->aside) {
            --aside_;
            if (connection->waitSlot) --waitsAside_;
            freeExclusive(*connection);  // taken again on its return from a wait
            if (connection->waitingAside) endService(*connection, Clock::now());
            // Its place was taken over by a thread of its own: with `workers` others there, this
            // one ends (stop() joins every thread itself).
            keepThread = stopping_ || workers_.size() - aside_ <= settings_.workers;
            if (!keepThread) ended_.push_back(std::move(workers_.extract(std::this_thread::get_id()).mapped()));
        } else {
            leavePlace(*connection);
        }
        connection->aside = false;
        connection->waitingAside = false;
        connection->waitSlot = false;
        served_.notify_all();
        if (!stopping_ && handOver) handed_.push_back(std::move(connection));
        else if (!stopping_ && !connection->answerFailed && (park || linger))
            (park ? incoming_ : lingering_).push_back(std::move(connection));
    }
    if (connection) {
        connection.reset();  // closed outside the lock
    } else {
        wakeWaiter();
    }
    if (large) trimFreeMemory();
    return keepThread;
}

}  // namespace quor::core::interface
