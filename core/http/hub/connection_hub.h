// The connections of an HTTP server outside their requests: the control server's and the
// database query component's (plain or TLS, by its transport).
//
// The HTTP library serves a connection on one worker from accept to close: the worker waits
// there for every request head and body (each byte within the read time-out, so a client that
// trickles a byte every two seconds holds it for as long as it likes) and for the next request
// of a kept-alive connection. Eight slow or idle clients held every worker, and /ping waited.
// Here a worker is only ever handed a request that has arrived whole: its head and its body,
// whether the head states the body's length or sends it chunked. Until then one thread watches
// the connection:
//
//   accepted [add] --> LETTING IN --room made [admit]--> WAITING --request arrived [dispatch]-->
//             QUEUED --a place it may take free, its turn [serveLoop, nextToServe]--> SERVING
//   SERVING --the client does not take the answer at once, or the answer is made piece by piece
//             [stepAside]--> SERVING ASIDE
//   SERVING, SERVING ASIDE --kept alive, served < keep-alive maximum, answer whole [park]-->
//             LETTING IN
//   SERVING --the answer's rest held, the client did not take it at once [serve: handed_]-->
//             SENDING --all taken [sendHeld]--> LETTING IN (kept alive), DRAINING or closed
//   SENDING --no byte taken for writeTimeout, the client's side closed, the slowest while the
//             answers held pass answerBudget [watchSending, stopSending]--> closed
//   QUEUED --the client closed its side [Waiter::dropIfGone; serveLoop]--> closed, unrun
//   WAITING --nothing sent for idleTimeout, head not whole within headDeadline, body not whole
//             within bodyDeadline or idle for idleTimeout, peer gone, evicted to make room
//             beyond maxWaiting [drop]--> closed
//   SERVING, SERVING ASIDE --closing, failed, answer cut--> closed
//   SERVING --answered a body stated too long [serve]--> DRAINING --what the client still sends
//             read and dropped up to twice bodyLimit (4 MiB at least) or 5 s, or until it pauses
//             for 1 s or closes [Waiter::drain]--> closed
//   stop() [QUEUED] --stopAnswer sent at once--> closed
//   stop() [any other state but SERVING, SERVING ASIDE, SENDING] --> closed; those end their
//             request first, or their connection is shut down when they have not within stopGrace
//
// A request not whole by its deadline is answered 408 when some of it came, then closed.
// A body announced with "Expect: 100-continue" is asked for here ("100 Continue" is sent and
// the expectation taken out of the head, so that the worker does not send it again).
//
// What a worker reads ends where the request ends: it never waits for a client's bytes. A
// request the hub cannot hold is handed on cut short, with the connection to close after the
// answer, so that the library refuses it from what it has: a head longer than headLimit (cut
// there: 400), a body stating more than bodyLimit (the head alone, at once whatever the length:
// 413; a client waiting for "100 Continue" never gets it, and what a client sends on is read and
// dropped after the answer while it goes on sending, within bounds, before the connection
// closes, so that a client that sends its whole body before it reads gets the answer), a
// chunked body whose framing is broken (as it came: 400) or whose data pass bodyLimit (the head
// alone, restated with a length past the limit: 413, as for a stated one), and a head whose
// body framing the hub does not read (several lengths, a length that is no number, a transfer
// coding other than chunked: the head without its empty line, which the library refuses with
// 400 as a head that never ends).
//
// Answers: a worker sends its answer itself, all of it or none of the rest: a client that takes
// no byte of it for writeTimeout has it cut, and its connection is closed after the request,
// kept alive or not, so that the client sees fewer bytes than announced (or a chunked answer
// without its last chunk); such cuts are logged with what the client took, the first at once,
// then one line a minute with their count. What the client took is read from the kernel (the
// bytes sent and not yet acknowledged) every PROGRESS_LOOK: the socket turns writable only once
// a third of its buffer is free, which a client reading steadily but slowly may take longer
// than writeTimeout to free. A worker whose client does not take the answer at once (its
// socket is full), or whose answer is made piece by piece (a download, an event stream: the
// library asks is_writable before each piece), steps aside: it leaves its place to a thread
// that serves the queue's next request, and goes on sending beside the `workers` places, so
// that open streams hold no place that short requests need. At most maxSlowAnswers requests
// are served aside at once (a thread each); beyond them a worker waits for its client in its
// place. An answer built whole (its head states its length, and the library writes its body
// in one piece) is not waited for: what the write that completes it could not send at once is
// held (copied), and once the worker is done the
// connection goes to the waiting thread, SENDING, which sends the rest as the client takes it
// and then parks, drains or closes it as the worker decided; the worker takes the next request.
// So slow readers of such answers hold no thread, however many. Such an answer is written
// SEND_PIECE at a time, and once the kernel holds that much of it unsent the rest is held
// likewise, the socket's buffer then kept small (SLOW_CLIENT_SEND_BUFFER): the kernel would
// take megabytes of it at once for each slow client. The held answers take at most
// answerBudget together: past it, the waiting thread cuts those of the slowest readers (bytes
// taken a second since handed over), among those handed over at least JUDGED_AFTER ago; one
// answer that would hold more than its share (answerBudget / HANDED_ANSWER_SHARE) is waited for
// by its worker, aside. An answer whose body is a text the handler shares with other answers
// (answerIsSharedText) holds a part of that text instead of a copy, and the text counts once
// against answerBudget however many answers hold it: a crowd of slow readers of one listing
// holds one listing. A thread whose answer aside ended while `workers`
// others are there ends, so the threads fall back to `workers` once the answers are done.
// What waits aside is the answer the library already built (or a stream between its steps),
// and what costs CPU still runs in at most `workers` places.
//
// Places: a free place goes to a queued request that may take it: a short one (isShort) first,
// in any place; others in all places but placesForShort; requests with a body for their handler
// (the costly ones) in at most all but placesWithoutBodies; requests that wait for an exclusive
// lock (isExclusive) in at most placesForExclusive, whatever their addresses, so that they wait
// here in the order below and not on the lock, calls (isExclusiveCall) and the others taking
// those places in turns while both are queued; and a request whose peer address holds
// placesPerAddress places already waits. Among those, the one whose address has had the least
// service goes first, then among equals the one with fewer requests queued, then a new
// address and a known one by turns, then the one known to the hub longest (a new address
// since it came), then the oldest: each address has an account of the time its
// requests held places or waited for the core out of them (stepAsideWhileWaiting), and
// REQUEST_SERVICE_MS a request, halved every serviceHalfLife (or, while the oldest queued
// request has waited longer, every such wait: a crowd whose round is longer than the half-life
// would otherwise forget what it had before its next turn), to which the time so far of its
// running requests is added; an address not served yet stands where the hub stood as it came
// (start-time fair queueing): level with the least served of the addresses queued (none
// queued: of those being served; an idle hub: with the most served address it knows), and
// goes on from there once served, so that a crowd of new addresses goes by turns with those
// queued, not before them, and every address of a crowd coming at once is served before any
// of it is served again (new and known addresses keep their turns for each kind of request:
// calls, other exclusive requests, the rest). A client spread over many
// addresses gets the places as often as each of them has had them, a request of an address
// that had little service waits for the next free place, not behind the queue, and /ping never
// waits for a place. A queued request whose client closed its side is dropped unrun: the
// waiting thread watches queued connections for a hang-up alone, and a worker looks once more
// as it takes one (then takes it off the waiting thread's watch).
//
// Waits for the core: a request about to wait for something other than its client
// (stepAsideWhileWaiting: an instance's turn, a premain, a run's end) leaves its place to a
// thread of its own, up to maxWaitsAside at once, and leaves its exclusive place in any case
// (it holds no lock while it waits). Back from the wait (returnAfterWaiting), it is not begun
// when its client has left, and waits for an exclusive place again in the order above, level
// with the requests queued, so that a crowd of starts waiting for their instances' turns holds
// another client's change for about one check, and none runs for a client gone.
// A request that would wait for the core if begun now (settings.wouldWait of what it waits for,
// settings.waitsFor: the turn of the instance it names is another's, every turn of costly
// answers is taken) is not begun: it stays queued, parked, with neither a place nor a thread,
// and waits for no one's turn between the kinds, until parkedBell rings and the workers look
// at the queue again (QUEUED --parked while wouldWait [nextToServe, markParked]--> QUEUED).
// With settings.waitsInOrder, those waiting for one thing are begun one at a time in the order
// they came.
//
// Memory: each connection holds up to connectionAllowance bytes (a head and a small body) on
// its own. A request that needs more (a large body, up to bodyLimit; a chunked one, up to
// chunkedLimit() with its framing) reserves all it may need of sharedBudget when its bytes
// reach the allowance, and keeps it until its worker is done with it, so a request once
// reserved can always end. While the budget has no room for it, no more of it is read (its
// deadline keeps running; the kernel's buffers fill and the client waits); room freed goes to
// the waiting requests in the order they began to wait.
//
// Eviction: a connection beyond maxWaiting makes room by closing the waiting one that costs
// least to lose, in this order: one idle, kept alive after an answer or done with its TLS
// handshake (for REQUEST_AFTER_HANDSHAKE), with nothing of a request (the longest idle first);
// one silent since it was let in, past its grace (speakGrace, shortened for one that sent no
// byte while the backlog is long: see below) (the oldest first); one inside a request whose
// last byte is more than speakGrace old (the oldest byte first); last, one inside a request
// still progressing (a byte within speakGrace, or waiting for room in the budget), the oldest
// byte first, and only when no new silent connection is within its grace. Such a new silent
// connection is never evicted. While nothing may be evicted, newcomers wait unread to be let
// in (first come first), and add() holds the accepting thread, so that the next ones wait in
// the kernel's backlog; each new silent connection speaks or falls idle within its grace.
// Clients evicted and connecting again at once thus push out neither one about to speak nor a
// request arriving in pieces; requests that all trickle cannot keep newcomers out either.
// While more connections wait in the listening backlog than the hub watches (watchBacklog), a
// new connection that sent no byte has a grace shortened in proportion (speakGrace *
// maxWaiting / backlog, at least MIN_FIRST_BYTE_GRACE): silent ones then make room as fast as
// the backlog needs to be let in within about speakGrace, so that a client behind a wave of
// thousands is let in, and its request read, within about twice speakGrace, where the whole
// grace let in maxWaiting a speakGrace (a client behind 4,096 waited 8 s).
//
// A head handed to a worker may be rewritten first: see rangeHeaderAlias.
//
// Transport: every byte is read, written and waited for through the hub's SocketTransport
// (socket_transport.h), plain or TLS. A TLS connection is let in as any other and shakes hands
// on the waiting thread, a step per event: until that is done it counts as silent (for its
// eviction and its grace), and it is closed when the handshake is not done within headDeadline.
// Once done it is idle until it sends a request, as one kept alive after an answer, but for a
// moment (REQUEST_AFTER_HANDSHAKE) to begin it: a client that finished its handshake sends at
// once, so connections that shake hands and go silent are evicted before any other client's
// handshake. The waiting thread reads what arrived before it evicts, so a request that came is
// never taken for silence. Bytes the transport
// took off the socket and holds (TLS records read whole) are read without waiting for epoll.
//
// Memory: after a request or an answer of giveBackAfterBytes or more, the allocator's free
// memory is given back (trimFreeMemory) once the library freed both; a parked connection keeps
// no buffer larger than connectionAllowance.
//
// Threads: one waiting thread (epoll), `workers` serving threads and up to maxSlowAnswers more
// (started by workers stepping aside, ended as said above); start() starts the first ones, a
// serving thread joins those that ended, stop() joins all; start() and stop() are called by
// the owner only (the server's task queue), add() by the server's accepting thread.
// Lock: mutex_ guards queue_, incoming_, lingering_, handed_, serving_, deferred_, stopping_,
// stopBy_, the counts of places taken, accounts_, returning_, workers_ and ended_; reserved_ and
// handedBytes_ are atomic. The logger is never called under it. Connections SENDING belong to
// the waiting thread alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "repeated_line.h"
#include "request_framing.h"
#include "socket_transport.h"

namespace httplib {
class Stream;
}

namespace quor::core::interface {

// An answer handed to the waiting thread holds at most this share of ConnectionHubSettings::
// answerBudget.
inline constexpr std::size_t HANDED_ANSWER_SHARE = 8;

// One request on the stream: closeConnection asks the answer to close it; connectionClosed is
// set when the request or the answer closed it. False when the connection must not be kept.
using ServeRequest = std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

class ConnectionHub;

// Rung by the core when what requests parked in the hubs' queues wait for may be free (an
// instance's turn, a costly answer's, given back): every hub it was given to looks at its queue
// again. Its mutex is taken before a hub's, and it is rung with no lock of the core held.
class QueueBell {
public:
    void ring();

private:
    friend class ConnectionHub;
    void attach(ConnectionHub* hub);
    void detach(ConnectionHub* hub);

    std::mutex mutex_;
    std::vector<ConnectionHub*> hubs_;  // guarded by mutex_
};

struct ConnectionHubSettings {
    std::size_t workers = 8;
    std::size_t keepAliveMaxCount = 5;  // requests per connection
    std::chrono::milliseconds idleTimeout{5000};     // kept-alive connection or body without a byte
    std::chrono::milliseconds headDeadline{5000};    // first byte of a head to its end
    std::chrono::milliseconds bodyDeadline{120000};  // end of the head to the end of the body
    std::chrono::milliseconds writeTimeout{5000};    // an answer's client taking no byte of it: cut
    std::chrono::milliseconds speakGrace{1000};      // a new connection's time to begin its request
    std::chrono::milliseconds stopGrace{3000};       // requests being served when stop() begins
    std::size_t bodyLimit = 16 * 1024 * 1024;  // longer bodies are refused by the worker
    std::size_t headLimit = 64 * 1024;         // longer heads are cut there and refused
    std::size_t connectionAllowance = 320 * 1024;
    std::size_t sharedBudget = 64 * 1024 * 1024;
    std::size_t maxWaiting = 512;
    std::size_t maxSlowAnswers = 64;  // answers waiting for their clients beside the workers
    // Requests waiting for the core beside the workers (stepAsideWhileWaiting): a thread each,
    // blocked; beyond them a request waits in its place, leaving its exclusive place.
    std::size_t maxWaitsAside = 1024;
    // Of the workers' places, kept for requests without a body (one place is always left for
    // those with one).
    std::size_t placesWithoutBodies = 0;
    // Of the workers' places, kept for short requests (those isShort says so of), which any
    // place may take; the others take at most workers - placesForShort at once.
    std::size_t placesForShort = 0;
    std::function<bool(std::string_view head)> isShort;  // given the head as it arrived
    // Places one peer address may hold at once (0: any number), short requests not counted: a
    // client of many connections waits behind its own requests, not another's.
    std::size_t placesPerAddress = 0;
    // Requests that wait for a lock taken exclusively (isExclusive says so of their heads): at
    // most placesForExclusive of them hold places at once, whatever their addresses (0: any
    // number), so that they queue here, in the order below, and not on the lock, where a
    // writer that waits keeps every later reader out.
    std::function<bool(std::string_view head)> isExclusive;
    std::size_t placesForExclusive = 0;
    // Of the exclusive requests, the calls (isExclusiveCall says so of their heads), whose cost
    // is what they run, not what they send: while both calls and other exclusive requests are
    // queued, the two kinds take the exclusive places in turns, so that a change waits behind
    // at most placesForExclusive calls running, however many addresses repeat them.
    std::function<bool(std::string_view head)> isExclusiveCall;
    // The service an address had (the time its requests held places) counts for less by half
    // each serviceHalfLife: the queued request of the address with the least goes first. An
    // address new to the hub starts level with the least served of the addresses queued as it
    // comes, not from none, so that a crowd of new addresses does not go before every address
    // served.
    std::chrono::milliseconds serviceHalfLife{10000};
    // Answers whose clients do not take them at once are handed to the waiting thread, which
    // sends the rest: together they hold at most answerBudget bytes (past it, those of the
    // slowest readers are cut), each at most answerBudget / HANDED_ANSWER_SHARE (a larger one
    // is sent by its worker, aside). 0: no answer is handed over.
    std::size_t answerBudget = 256 * 1024 * 1024;
    // After a request or an answer of at least this many bytes, the allocator's free memory goes
    // back to the system once the worker is done with it (0: never).
    std::size_t giveBackAfterBytes = 0;
    // Sent whole to each request not yet begun when stop() begins, before its connection closes
    // (a 503 without a body when empty).
    std::string stopAnswer;
    // When not empty: the "Range" lines of a head are renamed to this before a worker sees the
    // request, and lines already named so are taken out.
    std::string rangeHeaderAlias;
    // The requests that, begun now, would wait for the core stay queued, holding neither a place
    // nor a thread, until parkedBell is rung (what they wait for may be free) and wouldWait says
    // otherwise. waitsFor reads once, as a request is queued (given the request, its body with
    // it), what it would wait for: an instance's turn, a costly answer's ("" for nothing: it
    // never parks, nor does a short one); wouldWait says at each look whether that is taken now.
    // Past maxWaitsAside such waits held a place each (a crowd of 1,100 starts and stops of 10
    // instances held every place for seconds), and up to it a thread each (1,042 threads).
    // Without parkedBell, none stays queued.
    std::function<std::string(std::string_view request)> waitsFor;
    std::function<bool(std::string_view what)> wouldWait;
    // When set: what an address had of what such a request waits for (in milliseconds, as the
    // hub's service), by which those requests are ordered in place of the hub's service; none
    // when the request would not wait for it now whatever was taken (it is ordered by the hub's
    // service, as any request).
    std::function<std::optional<double>(std::string_view what, std::string_view address)> waitStanding;
    // Requests that wait for the same thing go one at a time, in the order they came: of those
    // queued for it only the first may take a place, and none while another is served (an
    // instance's turn: none waits behind more than one turn of each other client).
    bool waitsInOrder = false;
    std::shared_ptr<QueueBell> parkedBell;
};

class ConnectionHub {
public:
    // transportContext is handed to the transport's open (the SSL_CTX for TLS); it must
    // outlive the hub.
    ConnectionHub(ConnectionHubSettings settings, ServeRequest serve,
                  const SocketTransport& transport = PLAIN_TRANSPORT, void* transportContext = nullptr);
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;
    ~ConnectionHub();  // stops

    // The listening socket whose accepted connections are added (a duplicate is kept until
    // stop): the count of connections waiting in its backlog shortens the grace of silent new
    // ones. Called before start(); without it the grace is never shortened.
    void watchBacklog(int listeningSocket);
    void start();
    // Takes over an accepted socket (closes it when stopped or not started). Waits up to
    // speakGrace while connections added before, not yet let in, fill the room there is.
    void add(int socket);
    // Closes every connection not being served, lets the requests being served end (shutting
    // down the connections of those not ended within stopGrace), joins.
    void stop();

    // Called by a request's handler on its serving thread before it waits for something other
    // than its client or the CPU (a component's premain, a run's end, another request's turn on
    // an instance): the request leaves its place, the exclusive one included, to a thread that
    // takes the next request, as an answer waiting for a slow client does (at most
    // maxSlowAnswers aside at once; beyond them it waits in its place). Does nothing on a thread
    // serving no request of a hub.
    static void stepAsideWhileWaiting();
    // Called by a request's handler on its serving thread once such a wait has ended, before it
    // goes on to what needs the exclusive lock (a start's checks once it has its instance's
    // turn): false when its client has left, and the request is not to be begun; else it has
    // waited for an exclusive place again, in the order of the queue, as a request queued then
    // would (the wait counted as its address's service), so that the requests coming back from
    // their waits take the lock one at a time and in turn with the others queued, not all at
    // once before them. True at once on a thread serving no request of a hub, for a request
    // that waits for no exclusive place, or one that holds its place still.
    static bool returnAfterWaiting();
    // Called by a request's handler on its serving thread once it has let go of the exclusive
    // lock its place was kept for: the place goes to the next request that waits for the lock
    // while this one writes its answer (a method call's large result, an instance's parameter).
    // Does nothing on a thread serving no request of a hub, or for a request holding no such place.
    static void leaveExclusivePlace();
    // Called by a request's handler on its serving thread with a text its answer's body is a
    // copy of, which other answers share and nobody changes (a listing made once for its
    // readers): should the client not take the answer at once, the rest held for it is that
    // text's, not a copy, and it counts once in answerBudget however many answers hold it. The
    // rest is held so only when it is the text's end byte for byte. Does nothing on a thread
    // serving no request of a hub.
    static void answerIsSharedText(std::shared_ptr<const std::string> text);

    // What requests parked in the queue wait for may be free: the workers look at it again.
    void lookAgain();

    // Bytes of the shared budget reserved by requests not yet served.
    std::size_t reservedBytes() const { return reserved_.load(); }
    // Bytes of answers handed to the waiting thread and not yet taken by their clients.
    std::size_t handedAnswerBytes() const { return handedBytes_.load(); }

    struct Connection;

private:
    class AnswerStream;
    class Waiter;  // the waiting thread's state and phases (hub_waiter.h)

    void waitLoop();
    void serveLoop();
    // False when the thread is to end: its answer waited aside, and `workers` others are there.
    bool serve(std::unique_ptr<Connection> connection);
    void wakeWaiter();
    // Gives the connection's reservation back to the budget.
    void release(Connection& connection);
    // The connection's worker is about to wait for its client to take the answer, or (waiting)
    // for the core: unless as many wait so already, it gives its place to a thread that takes
    // the next request. The time a request waits for the core counts as its address's service
    // until it is served; the time an answer waits for its client does not.
    void stepAside(Connection& connection, bool waiting = false);
    // The connection's request holds the exclusive lock no more: its exclusive place is free.
    void leaveExclusive(Connection& connection);
    // See returnAfterWaiting.
    bool comeBack(Connection& connection);
    // Under mutex_: the returning connection goes before every other request waiting for an
    // exclusive place (those returning, and the one queued that a free place would go to; when
    // that one goes first, a worker is woken to take it).
    bool mayReturn(const Connection& connection);
    // Logs an answer cut for its client's slowness, naming the socket's peer and how many bytes of
    // the answer it took: the first at once, then at most one line a minute, with the count of
    // those not logged.
    void noteCutAnswer(const Connection& connection);
    // Logs a queued request dropped unrun for its client's leaving, with its request line and its
    // wait, as noteCutAnswer: a client that gave up is not left without a trace.
    void noteLeftQueued(const Connection& connection);
    // Under mutex_: the queued request a free place goes to, or queue_.end(). Short requests
    // first; then, of those a place may take (an exclusive one of the kind whose turn it is,
    // when both kinds wait), the one whose address had the least service (a new address: its
    // standing, see standings()), then the one with fewer
    // requests queued, then a new address and a known one by turns, then the one known to the hub
    // longest, the oldest among equals.
    std::deque<std::unique_ptr<Connection>>::iterator nextToServe();
    // Under mutex_: what orders each queued request's address (see standings()).
    struct Standing {
        double service = 0;
        std::chrono::steady_clock::time_point known;
        std::size_t requests = 0;  // queued
        bool isNew = true;         // not served yet: its service is the standing it came with
    };
    std::unordered_map<std::string_view, Standing> standings(std::chrono::steady_clock::time_point now) const;
    // What orders the requests waiting for a place (the least first): service, requests
    // waiting, not its turn between a new address and a known one, known since.
    using Key = std::tuple<double, std::size_t, bool, std::chrono::steady_clock::time_point>;
    Key keyOf(const Connection& connection, const std::unordered_map<std::string_view, Standing>& byAddress) const;
    // Under mutex_: each queued request that may park marked parked when what it waits for is
    // taken now (settings_.wouldWait).
    void markParked();
    // Under mutex_: whether calls, and whether other exclusive requests, wait for the other
    // kind's turn (both kinds waiting, queued or returning; parked ones wait for neither).
    std::pair<bool, bool> exclusiveTurns() const;
    // Under mutex_: the least key of the requests returning whose kind's turn it is.
    std::optional<Key> bestReturning(const std::unordered_map<std::string_view, Standing>& byAddress, bool callsWait,
                                     bool changesWait) const;
    // Under mutex_, as a request is queued: an address the hub has not served, and which has no
    // request queued, is given its standing, where the hub stands (see hub_queue.cpp).
    void noteArrival(const Connection& connection, std::chrono::steady_clock::time_point now);
    // Under mutex_: the service the address had, halved each serviceHalfLife, with the time its
    // requests in places have held them so far.
    double serviceOf(const std::string& address, std::chrono::steady_clock::time_point now) const;
    // Under mutex_: serviceHalfLife, or, when longer, the time the oldest request queued for a
    // place has waited (in milliseconds).
    double halfLifeAt(std::chrono::steady_clock::time_point now) const;
    struct Account;
    // Milliseconds the account's running requests have counted so far.
    static double runningTime(const Account& account, std::chrono::steady_clock::time_point now);
    // Under mutex_: the counts of places taken, as the connection takes or leaves one, and its
    // address's service, which ends with the place (leavePlace) or, for a request that left
    // its place to wait for the core (freePlace), once it is served (endService).
    void takePlace(Connection& connection);
    void leavePlace(Connection& connection);
    void freePlace(Connection& connection);
    void endService(const Connection& connection, std::chrono::steady_clock::time_point now);
    // Under mutex_: the connection's exclusive place, if it holds one, freed, and a worker and
    // the requests returning woken to take it; whether it did.
    bool freeExclusive(Connection& connection);
    // Logs an answer cut to keep the answers handed over within answerBudget, as noteCutAnswer.
    void noteBudgetCut(const Connection& connection);
    // Under mutex_: a serving thread more (workers_ may not be joined meanwhile).
    void addWorker();
    // Joins the serving threads that ended since the last call.
    void joinEnded();
    // The bytes a chunked body may take, its framing included, before it is cut.
    std::size_t chunkedLimit() const { return settings_.bodyLimit + settings_.bodyLimit / 4; }
    // What a client refused for a body too long may send after its answer, dropped, before its
    // connection closes (see LINGER_TIME).
    std::size_t lingerBytes() const;
    // The places requests with a body may take at once.
    std::size_t bodyPlaces() const {
        return settings_.workers - std::min(settings_.placesWithoutBodies, settings_.workers - 1);
    }

    const ConnectionHubSettings settings_;
    const ServeRequest serve_;
    const SocketTransport& transport_;
    void* const transportContext_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: new or parked connections, budget freed, stop
    // A duplicate of the listening socket, for its backlog: set before start(), read by the
    // waiting thread, closed by stop() once that thread ended.
    int listening_ = -1;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable served_;                     // serving_ shrank
    std::condition_variable room_;                       // deferred_ fell to 0 or below freeSlots_, or stopping_
    std::condition_variable returned_;                   // an exclusive place freed, or stopping_
    // Guarded by mutex_: requests back from a wait for the core, waiting for an exclusive place
    // (their threads wait in comeBack), oldest first.
    std::vector<Connection*> returning_;
    std::deque<std::unique_ptr<Connection>> queue_;     // guarded by mutex_: arrived requests
    std::vector<std::unique_ptr<Connection>> incoming_;  // guarded by mutex_: for the waiter
    // Guarded by mutex_: answered connections refused for a body too long, for the waiter to
    // drain before they close.
    std::vector<std::unique_ptr<Connection>> lingering_;
    // Guarded by mutex_: the connections being served, so that stop() can shut them down; a
    // worker takes its connection out before it closes or parks it.
    std::vector<Connection*> serving_;
    // Guarded by mutex_: connections added and not yet watched by the waiter (incoming, or
    // waiting for room).
    std::size_t deferred_ = 0;
    // Guarded by mutex_: the connections the waiting thread could let in without evicting one,
    // as of its last round (maxWaiting less those waiting): add() waits only once deferred_
    // fills them.
    std::size_t freeSlots_ = 0;
    bool stopping_ = false;  // guarded by mutex_
    // Guarded by mutex_: workers serving a request in a place of their own (at most `workers`),
    // and serving one aside (at most maxSlowAnswers); workers_ holds a thread for each, and one
    // for each place left free: a thread whose answer aside ended while that many others are
    // there ends.
    std::size_t busy_ = 0;
    std::size_t busyWithBody_ = 0;  // of busy_: requests with a body
    std::size_t busyNotShort_ = 0;  // of busy_: requests not short
    std::size_t busyExclusive_ = 0;  // of busy_: requests that wait for the exclusive lock
    // Guarded by mutex_: the last exclusive request to take a place was a call; while both kinds
    // are queued, the other kind goes next.
    bool lastExclusiveCall_ = false;
    // Guarded by mutex_: for each kind of request (calls, other exclusive requests, the rest),
    // the last place decided between a new address and a known one that tied went to the new
    // one; at their next tie of that kind the other goes. A kind keeps its own turns, lest the
    // ties of a crowd's calls, one at each calls' turn, hand the turn back to the known address
    // before each of the changes' turns. tieOfKinds_: the request nextToServe found was chosen
    // over such a tie.
    bool lastPlaceToNew_[3] = {false, false, false};
    bool tieOfKinds_ = false;
    // Guarded by mutex_: the service the request nextToServe found stood at.
    double chosenService_ = 0;
    std::size_t aside_ = 0;
    std::size_t waitsAside_ = 0;  // guarded by mutex_: of aside_, within maxWaitsAside
    // What each peer address had of the places: their service, by which the queue is ordered.
    struct Account {
        std::size_t places = 0;  // held now, short requests not counted
        // Requests whose time counts now: those in places, and those that left theirs to wait
        // for the core (a start's premains, a run's end), which cost the core as much.
        std::size_t running = 0;
        double service = 0;      // milliseconds of requests served, as of `at`, halving as it ages
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::time_point known;  // since it came, or since it was first served
        // It took a place: until then its service is the standing it came with (noteArrival).
        bool served = false;
        // The sum of when the running requests took their places (nanoseconds of the clock):
        // their time so far is running * now - startedSum.
        int64_t startedSum = 0;
    };
    // Guarded by mutex_: an account for each address that holds places, had service lately or
    // has requests queued.
    std::unordered_map<std::string, Account> accounts_;
    std::size_t placesTaken_ = 0;  // guarded by mutex_: accounts_ is swept every so many
    // Guarded by mutex_: answered connections whose answers' rest the waiting thread sends.
    std::vector<std::unique_ptr<Connection>> handed_;
    // Guarded by mutex_: when a stop shuts the connections still being served or sent to.
    std::chrono::steady_clock::time_point stopBy_;
    RepeatedLine cutAnswers_;  // answers cut for their clients' slowness, logged once an interval
    RepeatedLine leftQueued_;  // queued requests dropped unrun, their clients gone
    RepeatedLine budgetCuts_;  // answers cut to keep those handed over within the budget
    std::atomic<std::size_t> handedBytes_{0};  // written by the waiting thread alone
    bool started_ = false;   // owner thread only
    // Of the shared budget: raised by the waiting thread alone, lowered by whoever releases.
    std::atomic<std::size_t> reserved_{0};

    std::thread waiter_;
    // Added to under mutex_ (by start(), and by a worker stepping aside until stopping_), joined
    // by stop(). A thread that ends while the hub runs moves itself to ended_ under mutex_, for
    // the next serving thread (or stop()) to join.
    std::unordered_map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> ended_;  // guarded by mutex_
};

}  // namespace quor::core::interface
