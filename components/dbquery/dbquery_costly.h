// The query server's costly answers: those too large to be sent whole (made a piece at a time
// from their rows while their clients take them), which hold their rows and cost the processor
// for as long as they are made and sent. At most `atOnce` are made at once, each in a turn of its
// own, and of those at most `makingAtOnce` make a piece at once; the queries and client addresses that had such an
// answer lately are remembered, so that their next queries wait for a turn before they read any row.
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
// Threads: the server's workers call every member; one mutex guards all (a leaf: nothing is
// called under it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quor::core::component {

class CostlyAnswers {
public:
    // A turn to make a costly answer; let go when destroyed.
    class Turn {
    public:
        explicit Turn(CostlyAnswers& owner) : owner_(owner) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { owner_.giveBack(); }

    private:
        CostlyAnswers& owner_;
    };

    // remembered: how long a query or an address counts as costly after its last costly answer;
    // A piece of a costly answer being made; let go when destroyed.
    class Making {
    public:
        explicit Making(CostlyAnswers& owner) : owner_(owner) {}
        Making(const Making&) = delete;
        Making& operator=(const Making&) = delete;
        ~Making() { owner_.madePiece(); }

    private:
        CostlyAnswers& owner_;
    };

    // atOnce: turns; makingAtOnce: pieces made at once by those holding them;
    // remembered: how long a query or an address counts as costly after its last costly answer;
    // rememberedMost: how many of each are remembered (the oldest forgotten first).
    CostlyAnswers(std::size_t atOnce, std::size_t makingAtOnce,
                  std::chrono::milliseconds remembered = std::chrono::seconds(60), std::size_t rememberedMost = 4096);

    // True when the query text, or the client address, had a costly answer lately.
    bool known(const std::string& query, const std::string& address);
    // The query text and the client address had a costly answer now.
    void note(const std::string& query, const std::string& address);

    // A turn, once those taken before are fewer than `atOnce` and every request that began to
    // wait earlier has its turn (first come, first served). While it waits, stillWanted is asked
    // about every 200 ms (outside the lock): false, or the server closing, gives up the wait
    // (nullptr).
    std::unique_ptr<Turn> take(const std::function<bool()>& stillWanted);
    // A turn if one is free and nobody waits for one, else nullptr at once.
    std::unique_ptr<Turn> tryTake();
    // Leave to make a piece, once fewer than makingAtOnce are being made (at once after close).
    Making makePiece();
    // Wakes every wait (each gives up) and refuses turns from now on.
    void close();

    // Turns held now (for the tests).
    std::size_t taken() const;

private:
    // Remembered keys (a query's hash or an address) and when each stops counting.
    using Clock = std::chrono::steady_clock;
    using Remembered = std::unordered_map<std::string, Clock::time_point>;

    void giveBack();
    // Under mutex_: wakes the first wait, which may take a turn now.
    void wakeFirst();
    void madePiece();
    bool knownIn(Remembered& remembered, const std::string& key, Clock::time_point now) const;
    void rememberIn(Remembered& remembered, const std::string& key, Clock::time_point now) const;

    const std::size_t atOnce_;
    const std::size_t makingAtOnce_;
    const std::chrono::milliseconds remembered_;
    const std::size_t rememberedMost_;

    mutable std::mutex mutex_;
    std::condition_variable pieceMade_;
    std::size_t taken_ = 0;
    std::size_t making_ = 0;
    // The waits, in the order they began, each woken alone when it may be first: hundreds of
    // waits woken at every turn given back took the processor from the answers and the others.
    std::deque<std::condition_variable*> waiting_;
    bool closed_ = false;
    Remembered queries_;
    Remembered addresses_;
};

}  // namespace quor::core::component
