// The control server: the HTTP library's server with its accepted connections handed to a
// ConnectionHub (hub_server.h, connection_hub.h), and the limits of the hubs of both servers
// (this one and the database query component's).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "connection_hub.h"
#include "hub_server.h"

namespace quor::core::interface {

// The name a request's "Range" header is given (by the hub, in the head's bytes) before the
// library parses it: the library's range handling refuses with 416 forms that are to be ignored
// (a malformed value, "BYTES=", blanks) and cuts any answer, a JSON one under 200 included, to
// what it parsed. Only the file route reads ranges, from this header; lines a client sent
// under this name are taken out.
inline constexpr const char* REQUESTED_RANGE_HEADER = "X-Quor-Requested-Range";

// A request head longer than this is refused (the library takes any number of lines of up to
// 8 KiB each).
inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// What the hub may hold of requests not yet whole: each connection its first 320 KiB (a head of
// up to 64 KiB and a small body), all connections together 64 MiB beyond that (large bodies, up
// to the server's body limit each). Past the budget no more of large bodies is read until room
// frees; the clients wait.
inline constexpr std::size_t CONNECTION_ALLOWANCE = 320 * 1024;
inline constexpr std::size_t HELD_BODY_BUDGET = 64 * 1024 * 1024;

// A body must arrive whole within 120 s of the end of its head, without a pause of the
// keep-alive time (5 s); a new connection sends nothing for 1 s before it can be evicted for a
// newer one; a stop waits 3 s for the requests being served, then shuts their connections.
inline constexpr std::chrono::seconds BODY_DEADLINE{120};
inline constexpr std::chrono::seconds SPEAK_GRACE{1};
inline constexpr std::chrono::seconds STOP_GRACE{3};

// An answer whose client takes no byte of it for 5 s is cut (the library's write time-out, which
// the hub keeps). While a worker waits for its client to take an answer, a thread of its own
// serves the queue in its place, for up to 64 such answers at once.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{5};
inline constexpr std::size_t SLOW_ANSWER_LIMIT = 64;

// Requests with a body (the costly ones: lists of expressions, batches) take all places but 2 at
// once, so that /ping and other requests without a body never queue behind them.
inline constexpr std::size_t PLACES_WITHOUT_BODIES = 2;

// One place is kept for short requests (GET "/ping"), whatever the others ask; a client (a peer
// address, however many connections it opens) holds at most 3 places at once, so that its
// requests queued on the control lock hold another client's up by at most 3 of its own.
inline constexpr std::size_t PLACES_FOR_SHORT = 1;
inline constexpr std::size_t PLACES_PER_ADDRESS = 3;
// A request head the place kept for short requests may take: GET "/ping", with or without a query.
bool isShortRequest(std::string_view head);

// Of the control server's places, those requests that wait for the control lock's exclusive
// side (changes, method calls) may hold together, whatever their addresses: they queue in the
// hub, where the address with the least service goes first, not on the lock, whose waiting
// writer keeps every later reader out and whose writers take turns in the order they came.
inline constexpr std::size_t PLACES_FOR_EXCLUSIVE = 1;
// A request head that waits for the control lock's exclusive side: PUT, POST, PATCH and DELETE
// but the checks that change nothing (PUT "/misc/expression", "/misc/expressions", POST
// "/component-inportstatus"), and GET "/test/4".
bool isExclusiveRequest(std::string_view head);
// Of those, a method call (POST "/components/<id>/methods/<name>"), whose cost is its
// component's: method calls and the other changes take the exclusive place in turns while both
// wait, so that a change waits behind at most one method call running.
bool isMethodCallRequest(std::string_view head);
// The instance whose turn the request takes (PUT "/components/<id>", its "/start" and
// "/stop", DELETE "/components/<id>"), else "": such a request, were it begun while that turn is
// another's, would wait for it, and is kept queued meanwhile (ConnectionHubSettings::waitsFor).
std::string instanceTurnOf(std::string_view head);

// What a client may expect of the queue: the service an address had (the time its requests
// held places or waited aside for the core) halves every 10 s, and the request of the address with the least goes first.
inline constexpr std::chrono::seconds SERVICE_HALF_LIFE{10};

// Answers whose clients do not take them at once are sent by the hub's waiting thread, not a
// worker: 256 MiB of them at most together (past it those of the slowest readers are cut),
// 32 MiB each (a larger one is sent by its worker, aside).
inline constexpr std::size_t HANDED_ANSWER_BUDGET = 256 * 1024 * 1024;

// The hub settings of both servers: the limits above, with the given count of workers. Each
// server's library gives the rest when listening begins (hub_server.h).
ConnectionHubSettings serverHubSettings(std::size_t workers);

// The control server; a stop answers its queued requests 503, error 170.
class ControlServer final : public HubServer<httplib::Server> {
public:
    // workers: the threads that serve requests (the stream limit counts against them).
    // wouldWait (given an instance's id, of instanceTurnOf), parkedBell: see ConnectionHubSettings
    // (none given, no request is kept queued).
    explicit ControlServer(std::size_t workers, std::function<bool(std::string_view id)> wouldWait = {},
                           std::shared_ptr<QueueBell> parkedBell = {});
};

}  // namespace quor::core::interface
