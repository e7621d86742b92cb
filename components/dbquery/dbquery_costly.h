// The query server's costly answers: those too large to be sent whole (made a piece at a time
// from their rows while their clients take them), which hold their rows and cost the processor
// for as long as they are made and sent. At most `atOnce` are made at once, each in a turn of its
// own, and of those at most `makingAtOnce` make a piece at once (on the makers' threads, of a
// lower priority: dbquery_makers.h); the query texts that had such an
// answer lately are remembered, so that their next asking waits for a turn before it reads a row.
//
// Why turns and not the server's places: a place is held from a request's start to its end, and
// a query's cost is known only once its rows were read. Six places making 18 MB answers on one
// processor held every place a query could take for seconds, and a small query of another client
// waited for one of them to end. A costly answer made in a turn is made beside the places (its
// worker steps aside, as for a wait), so that the places stay free for the other clients, and
// the turns bound what the answers being made hold together: `atOnce` answers' rows. A turn is
// held until the client took the whole answer; the processor the answers take is bounded apart,
// a piece at a time, so that clients taking theirs slowly may hold more turns than the processor
// makes answers at once.
//
// Whose turn: a turn freed goes to the waiting query of the client address that had the least of
// the turns lately (the time its turns were held, halved every serviceHalfLife, with the time so
// far of those it holds), then of the one holding fewer now, then to the oldest wait: an
// address's turn, not a connection's, as the connection hub gives its places. First come, first
// served, one address's crowd of connections waiting held every turn, and another address's
// costly query waited behind all of them (9-11 s beside 199 x 3 clients).
//
// Waits past the bound: a query known costly whose turn would be waited for is kept queued in
// the server's connection hub, parked (wouldWait, of its key), with neither a place nor a thread,
// and looked at again when a turn is given back (the notice given to the constructor); queued
// there, it goes in the hub's order of addresses. Waiting for a turn with its worker stepped
// aside, each took a thread, and past the hub's bound for such waits a place (1,100 connections
// asking held every place). Those waits remain for what parking does not see coming: a query
// found costly once its rows were read, and those begun as a turn was freed beside others that
// took it first, which go first at the turns given back.
//
// Threads: the server's workers call every member, the hub's under its own mutex (wouldWait);
// one mutex guards all (a leaf: nothing is called under it; the notice is given outside it).
#pragma once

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
#include <unordered_map>
#include <utility>

#include "dbquery_makers.h"

namespace quor::core::component {

// The key (CostlyAnswers::keyOf) of the query text a request to the server asks, given the
// request as the connection hub gathered it (head and body), "" when it asks none that can be
// read there: not a POST "/dbquery", a body not JSON as sent (chunked) or longer than
// PARKED_BODY_MAX_LENGTH. What the request would wait a turn for (the hub's waitsFor). Runs on
// the hub's one waiting thread, for any client's text.
inline constexpr std::size_t PARKED_BODY_MAX_LENGTH = 64 * 1024;
std::string costlyKeyOf(std::string_view request);

class CostlyAnswers {
public:
    // A turn to make a costly answer; let go when destroyed.
    class Turn {
    public:
        Turn(CostlyAnswers& owner, std::string address, std::chrono::steady_clock::time_point taken)
            : owner_(owner), address_(std::move(address)), taken_(taken) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { owner_.giveBack(address_, taken_); }

    private:
        CostlyAnswers& owner_;
        const std::string address_;
        const std::chrono::steady_clock::time_point taken_;
    };

    // atOnce: turns; makingAtOnce: pieces made at once by those holding them (the makers'
    // threads, AnswerMakers);
    // remembered: how long a query counts as costly after its last costly answer;
    // rememberedMost: how many queries are remembered (the oldest forgotten first), and about how
    // many addresses' accounts of turns are kept; serviceHalfLife: see "Whose turn" above.
    // turnFree: called (outside the lock) when a turn given back is left free, no wait taking it.
    CostlyAnswers(std::size_t atOnce, std::size_t makingAtOnce,
                  std::chrono::milliseconds remembered = std::chrono::seconds(60), std::size_t rememberedMost = 4096,
                  std::chrono::milliseconds serviceHalfLife = std::chrono::seconds(10),
                  std::function<void()> turnFree = {});

    // What a query text is remembered by: a key that known and wouldWait take as the text.
    static std::string keyOf(const std::string& query);
    // True when a query of the key (keyOf) begun now would wait for a turn: it had a costly
    // answer lately, and every turn is taken.
    bool wouldWait(const std::string& key);
    // What the address had of the turns (see "Whose turn"), in milliseconds (0 for one that had
    // none lately), for a query of the key (keyOf) that had a costly answer lately; none for
    // another, which waits for no turn and takes a place as any other request does: ordered by
    // its address's turns, a small query of an address that had costly answers stood behind
    // every costly query of a crowd's address that had fewer.
    std::optional<double> standingOf(const std::string& key, const std::string& address);

    // True when the query text had a costly answer lately. Only the text: another query of a
    // client address that asked a costly one may well be small, and waits for no turn (it is
    // found costly, if it is, as any query is, and then waits for a turn in its address's order).
    bool known(const std::string& query);
    // The query text had a costly answer now.
    void note(const std::string& query);

    // A turn for a query of the client address, once a turn is free and it is the address's
    // turn (see "Whose turn" above). While it waits, stillWanted is asked about every 500 ms
    // (outside the lock): false, or the server closing, gives up the wait (nullptr).
    std::unique_ptr<Turn> take(const std::string& address, const std::function<bool()>& stillWanted);
    // A turn if one is free and nobody waits for one, else nullptr at once.
    std::unique_ptr<Turn> tryTake(const std::string& address);
    // Makes a piece of an answer (the work) on a maker's thread once one is free, and waits for
    // it; after close, on the calling thread.
    void make(const std::function<void()>& work) { makers_.run(work); }
    // Wakes every wait (each gives up) and refuses turns from now on; the makers end.
    void close();

    // Turns held now, and queries waiting for one (for the tests).
    std::size_t taken() const;
    std::size_t waiting() const;

private:
    using Clock = std::chrono::steady_clock;
    // A query waiting for a turn; granted (under mutex_, at grantedAt) when a turn was handed
    // to it.
    struct Wait {
        Wait(const std::string& address, uint64_t order) : address(address), order(order) {}
        const std::string& address;
        uint64_t order;
        std::condition_variable woken;
        bool granted = false;
        Clock::time_point grantedAt;
    };
    // What an address had of the turns.
    struct Account {
        double service = 0;  // milliseconds of turns given back, as of `at`, halving as it ages
        Clock::time_point at;
        std::size_t held = 0;
        // The sum of when the turns held were taken (nanoseconds of the clock): their time so
        // far is held * now - takenSum.
        int64_t takenSum = 0;
    };

    void giveBack(const std::string& address, Clock::time_point taken);
    // Under mutex_: the turn the address took at `taken` given back, counted in its account,
    // and handed on; whether it was left free (turnFree_ is then to be called outside the lock).
    bool giveBackLocked(const std::string& address, Clock::time_point taken);
    // Under mutex_: the query's key remembered as costly and not yet forgotten.
    bool knownLocked(const std::string& key, Clock::time_point now);
    // Under mutex_: a turn to the address, counted in its account.
    void grant(const std::string& address, Clock::time_point now);
    // Under mutex_: the free turns handed to the waits whose turn it is, each woken alone:
    // hundreds of waits woken at every turn given back took the processor from the answers.
    void grantWaiting();
    // Under mutex_: the address's service now, in milliseconds (see "Whose turn").
    double serviceOf(const std::string& address, Clock::time_point now) const;
    // Under mutex_: the accounts that hold no turn and whose service has faded dropped, once
    // there are more than rememberedMost_.
    void sweepAccounts(Clock::time_point now);

    const std::size_t atOnce_;
    const std::chrono::milliseconds remembered_;
    const std::size_t rememberedMost_;
    const std::chrono::milliseconds serviceHalfLife_;
    const std::function<void()> turnFree_;

    mutable std::mutex mutex_;
    std::size_t taken_ = 0;  // guarded by mutex_, as every field below but makers_
    // The waits, in the order they began; each leaves it itself.
    std::deque<Wait*> waiting_;
    uint64_t waits_ = 0;  // waits begun, for their order
    bool closed_ = false;
    // Query texts, by hash, and when each stops counting as costly.
    std::unordered_map<std::string, Clock::time_point> queries_;
    std::unordered_map<std::string, Account> accounts_;
    AnswerMakers makers_;  // its own lock
};

}  // namespace quor::core::component
