// The hub's waiting thread: it holds every connection that is not being served, from the moment
// it is let in until its request has arrived whole (or it closes), and the connections whose
// answers' rest it sends or whose clients it drains. Its loop only dispatches; each phase of a
// connection has its functions in a file of its own:
//
//   hub_waiter.cpp        the loop: when to wake, what the workers and add() handed over, the
//                         events to the phase each connection is in, deadlines, stop
//   hub_admission.cpp     letting connections in, and evicting the one that costs least to lose
//   hub_reading.cpp       the transport's handshake, reading bytes, the budget's reservations
//   hub_requests.cpp      a waiting connection's request judged as it arrives (head, stated or
//                         chunked body, Expect, Range aliases, too long), handed to the queue
//   hub_held_answers.cpp  the rest of answers whose clients did not take them at once
//   hub_lingering.cpp     what a client refused for a body too long still sends, dropped
//
// A round of the loop, in order: wait (epoll, or at once for bytes the transport holds) ->
// take over what was handed in (new and parked connections, answers to send, connections to
// drain; at a stop, close the rest) -> each event to its connection's phase -> room freed to
// the paused -> look at the answers being sent -> close the waiting past their deadlines ->
// let in those waiting to be let in. Everything here belongs to the waiting thread alone; what
// it shares with the workers and add() is the hub's, under its mutex.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub_connection.h"

namespace quor::core::interface {

class ConnectionHub::Waiter {
public:
    explicit Waiter(ConnectionHub& hub);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Until the hub stops and the answers being sent are done or their grace ended.
    void run();

private:
    // Answered connections draining what their clients still send, until lingerBytes() or
    // LINGER_TIME, a pause of LINGER_PAUSE, or the client closes.
    struct Lingering {
        std::unique_ptr<Connection> connection;
        Clock::time_point until;     // LINGER_TIME after the answer
        Clock::time_point lastByte;  // or the answer
        std::size_t left;
        Clock::time_point end() const { return std::min(until, lastByte + LINGER_PAUSE); }
    };
    // What losing a waiting connection costs, lowest first: idle, kept alive after an answer or
    // done with its TLS handshake, with nothing of a request; silent past its grace since it was
    // let in (a TLS one still shaking hands among them); inside a request without a byte for the
    // grace; inside a request with a byte within the grace, or waiting for room in the budget
    // (its pause is not the client's). Within a rank the one whose last byte (or arrival, or
    // end of handshake) is oldest goes first. A new connection that has not spoken yet, or is
    // still shaking hands, is never evicted within its grace (graceOf: a moment without a byte,
    // the whole grace once its handshake began): connections that finish their handshake and
    // go silent, however many, take no other client's handshake. One just done with its
    // handshake is not evicted within requestAfterHandshake_, the time its client has to begin
    // the request it sends at once.
    enum Loss { IDLE, SILENT, STALLED_REQUEST, PROGRESSING_REQUEST, NEVER };

    // The loop's phases (hub_waiter.cpp).
    // When the loop must wake at the latest: the nearest deadline, grace or look.
    Clock::time_point nextWake(Clock::time_point now) const;
    // The events ready (at most MAX_EVENTS, in events_), those of the connections whose
    // transport holds bytes among them.
    int waitForEvents(Clock::time_point wake);
    // Takes what the workers and add() handed over; at a stop, closes every connection but those
    // taking their answers. False once stopped and those are done, or their grace ended.
    bool takeHandedOver();
    void onEvent(const epoll_event& event);
    void onWaitingEvent(Connection& connection, uint32_t events);
    // Room freed goes to the connections waiting for it in turn.
    void resumePaused();
    // Closes the waiting connections past their deadlines (a 408 to those with part of a request).
    void closeExpired(Clock::time_point now);
    // Watches the connection for what its phase waits for; false when it cannot be watched.
    bool watch(Connection& connection, int operation);
    void drop(int fd) { waiting_.erase(fd); }  // epoll forgets a closed descriptor
    // A queued request whose client left is dropped unrun, its place in the queue freed.
    void dropIfGone(int fd);

    // Letting in and eviction (hub_admission.cpp).
    // The grace of a new connection that sent no byte, shortened while the listening backlog is
    // longer than maxWaiting.
    void shortenFirstByteGrace(Clock::time_point now);
    std::chrono::milliseconds graceOf(const Connection& connection) const;
    bool idle(const Connection& connection) const;
    std::pair<Loss, Clock::time_point> lossOf(const Connection& connection, Clock::time_point now) const;
    bool makeRoom(Clock::time_point now);
    std::optional<Clock::time_point> protectedUntil(const Connection& connection) const;
    void admit(std::unique_ptr<Connection> connection);
    void admitDeferred();

    // The transport and the budget (hub_reading.cpp).
    void readBufferedLater(Connection& connection);
    bool setTransportWait(Connection& connection, short wait);
    bool shake(Connection& connection);
    bool receive(Connection& connection);
    std::size_t need(const Connection& connection) const;
    bool reserve(Connection& connection);
    void setPaused(Connection& connection, bool pause);

    // The request as it arrives (hub_requests.cpp).
    bool examine(Connection& connection);
    Clock::time_point bodyDeadline(const Connection& connection) const;
    void dispatch(int fd, std::size_t requestLength, bool cut, bool withBody = false);
    std::size_t renameRangeLines(Connection& connection, const RequestHead& head);
    RequestHead takeOutExpectation(Connection& connection, const RequestHead& head);
    bool refuseLongBody(Connection& connection, const RequestHead& head);
    void restateTooLong(Connection& connection, const RequestHead& head);

    // Answers' rest (hub_held_answers.cpp).
    // The bytes of the connection's rest still to send.
    static std::size_t heldOf(const Connection& connection) { return connection.held().size() - connection.outputSent; }
    // What the connection's rest adds to the answers held, as it is handed over, and takes off
    // as it leaves (sent, cut, closed): its copy's bytes not yet sent, or a shared text's whole
    // size, for the first connection that holds it alone.
    void countHeld(const Connection& connection);
    void uncountHeld(const Connection& connection);
    // The bytes the answers held would lose were the connection's cut.
    std::size_t freedByCut(const Connection& connection) const;
    static std::size_t takenOf(const Connection& connection);
    void startSending(std::unique_ptr<Connection> connection);
    void sendHeld(int fd);
    void stopSending(int fd);
    void watchSending(Clock::time_point now);

    // Lingering after a refusal (hub_lingering.cpp).
    void startLingering(std::unique_ptr<Connection> connection);
    bool drain(Lingering& drained);

    ConnectionHub& hub_;
    std::unordered_map<int, std::unique_ptr<Connection>> waiting_;
    std::deque<int> paused_;  // in the order they began to wait for room; some may be gone
    // Connections whose transport holds bytes already taken off the socket, which epoll does not
    // see: read at the next round as if it had. Some may be gone.
    std::deque<int> buffered_;
    std::unordered_map<int, Lingering> draining_;
    // Accepted (or parked) connections not yet watched, first come first: while every waiting
    // connection is new they wait here unread, and add() holds the next ones in the kernel's
    // backlog. A client that already sent its request is answered once it is let in.
    std::deque<std::unique_ptr<Connection>> unadmitted_;
    // Answered connections whose answers' rest this thread sends (their workers are free):
    // each until its client took it all (then parked, drained or closed as its worker decided),
    // took no byte of it for writeTimeout, left, or is the slowest while the answers held pass
    // answerBudget.
    std::unordered_map<int, std::unique_ptr<Connection>> sending_;
    // The shared texts those hold parts of, with how many hold each.
    std::unordered_map<const std::string*, std::size_t> sharedHolders_;
    const std::chrono::milliseconds requestAfterHandshake_;
    // A silent connection's time to speak: the whole grace once some of its handshake came;
    // before its first byte (which a client sends as soon as it is connected), the grace
    // shortened to let the listening backlog in within about speakGrace (firstByteGrace_).
    std::chrono::milliseconds firstByteGrace_;
    Clock::time_point shortenedUntil_;
    std::optional<Clock::time_point> stopAt_;  // once stopping: the end of the answers' grace
    epoll_event events_[MAX_EVENTS];
};

}  // namespace quor::core::interface
