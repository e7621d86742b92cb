/*
 * Shares out turns for making large query answers among client addresses, and keeps, by hash and
 * expiry, which query texts had one. A turn granted by take or tryTake is entered in its address's
 * account; destroying the Turn runs giveBack, which moves the time held into the decaying service,
 * lets grantWaiting pass the turn on and calls turnFree_ if it stays free. costlyKeyOf derives the
 * same keys from a raw request. A waiting thread and the one granting to it meet in a Wait on the
 * waiter's stack, reached under mutex_.
 */
#include "dbquery_costly.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

namespace quor::core::component {

namespace {

constexpr std::chrono::milliseconds STILL_WANTED_EVERY{500};

// Whole nanoseconds, so that what grant adds to takenSum and giveBackLocked later subtracts cancel
// exactly, with no rounding left behind.
int64_t nanosecondsOf(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string costlyKeyOf(std::string_view request) {
    constexpr std::string_view QUERY = "POST /dbquery";
    // The character after the path must end it: "POST /dbquery?x" passes, "POST /dbqueryx" does
    // not.
    if (request.substr(0, QUERY.size()) != QUERY || request.size() <= QUERY.size() ||
        (request[QUERY.size()] != ' ' && request[QUERY.size()] != '?'))
        return {};
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return {};
    const std::string_view body = request.substr(headEnd + 4);
    if (body.size() > PARKED_BODY_MAX_LENGTH) return {};
    // Parsing without exceptions yields a discarded value for bad or empty text, which is no
    // object and so ends in "".
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto query = parsed.find("query");
    if (query == parsed.end() || !query->is_string()) return {};
    return CostlyAnswers::keyOf(query->get_ref<const std::string&>());
}

// The lower bounds matter: with zero turns a take would wait until close, and a zero half-life
// would be a division by zero in serviceOf.
CostlyAnswers::CostlyAnswers(std::size_t atOnce, std::size_t makingAtOnce, std::chrono::milliseconds remembered,
                             std::size_t rememberedMost, std::chrono::milliseconds serviceHalfLife,
                             std::function<void()> turnFree)
    : atOnce_(std::max<std::size_t>(atOnce, 1)),
      remembered_(remembered),
      rememberedMost_(std::max<std::size_t>(rememberedMost, 1)),
      serviceHalfLife_(std::max(serviceHalfLife, std::chrono::milliseconds(1))),
      turnFree_(std::move(turnFree)),
      makers_(std::max<std::size_t>(makingAtOnce, 1)) {}

// A query is remembered by its hash: the texts may be up to a body's length each.
std::string CostlyAnswers::keyOf(const std::string& query) { return std::to_string(std::hash<std::string>{}(query)); }

// An entry whose time has come is erased by the lookup itself, so asking again needs no separate
// cleaning.
bool CostlyAnswers::knownLocked(const std::string& key, Clock::time_point now) {
    const auto found = queries_.find(key);
    if (found == queries_.end()) return false;
    if (found->second > now) return true;
    queries_.erase(found);
    return false;
}

bool CostlyAnswers::known(const std::string& query) {
    const std::string key = keyOf(query);
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    return knownLocked(key, now);
}

bool CostlyAnswers::wouldWait(const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    // A free turn is handed to a wait at once (grantWaiting): while one is free nobody waits.
    return !closed_ && taken_ >= atOnce_ && knownLocked(key, now);
}

std::optional<double> CostlyAnswers::standingOf(const std::string& key, const std::string& address) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!knownLocked(key, now)) return std::nullopt;
    return serviceOf(address, now);
}

// Noting a known query again only moves its end: with 60 s, noted at 0 s and at 50 s, it is
// forgotten at 110 s. When full, expired entries go first; if none had expired, the one ending
// soonest goes, which is the one noted longest ago since all get the same span.
void CostlyAnswers::note(const std::string& query) {
    const Clock::time_point now = Clock::now();
    const std::string key = keyOf(query);
    std::lock_guard lock(mutex_);
    const Clock::time_point until = now + remembered_;
    if (const auto found = queries_.find(key); found != queries_.end()) {
        found->second = until;
        return;
    }
    if (queries_.size() >= rememberedMost_) {
        std::erase_if(queries_, [&](const auto& entry) { return entry.second <= now; });
        if (queries_.size() >= rememberedMost_)
            queries_.erase(std::min_element(queries_.begin(), queries_.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    queries_.emplace(key, until);
}

// Example with a half-life of 10 s: 4000 ms as of 10 s ago count 2000 now; two turns held, taken 1
// s and 3 s ago, add 4000, giving 6000.
double CostlyAnswers::serviceOf(const std::string& address, Clock::time_point now) const {
    const auto found = accounts_.find(address);
    if (found == accounts_.end()) return 0;
    const Account& account = found->second;
    const double aged = std::chrono::duration<double, std::milli>(now - account.at).count();
    const double running =
        static_cast<double>(static_cast<int64_t>(account.held) * nanosecondsOf(now) - account.takenSum) / 1e6;
    return account.service * std::exp2(-aged / static_cast<double>(serviceHalfLife_.count())) + running;
}

void CostlyAnswers::grant(const std::string& address, Clock::time_point now) {
    Account& account = accounts_[address];
    if (account.held == 0 && account.service == 0) account.at = now;
    ++account.held;
    account.takenSum += nanosecondsOf(now);
    ++taken_;
}

// The choice is made anew for each free turn because a grant raises the address's held count. With
// two turns free and no service yet, waits A, A, B get A first (oldest), then B, as A now holds
// one.
void CostlyAnswers::grantWaiting() {
    if (taken_ >= atOnce_ || closed_) return;
    const Clock::time_point now = Clock::now();
    while (taken_ < atOnce_) {
        // The least (service, turns held, order) of the waits not yet granted; each address's
        // service is reckoned once for all its waits.
        std::unordered_map<std::string_view, double> services;
        Wait* chosen = nullptr;
        std::tuple<double, std::size_t, uint64_t> least{std::numeric_limits<double>::infinity(), 0, 0};
        for (Wait* wait : waiting_) {
            // A granted wait stays listed until its own thread wakes and leaves.
            if (wait->granted) continue;
            auto [service, added] = services.try_emplace(wait->address, 0.0);
            if (added) service->second = serviceOf(wait->address, now);
            const auto account = accounts_.find(wait->address);
            const std::tuple<double, std::size_t, uint64_t> key{
                service->second, account == accounts_.end() ? 0 : account->second.held, wait->order};
            if (chosen == nullptr || key < least) {
                chosen = wait;
                least = key;
            }
        }
        if (chosen == nullptr) return;
        grant(chosen->address, now);
        chosen->granted = true;
        chosen->grantedAt = now;
        chosen->woken.notify_one();
    }
}

// The Wait lives on this thread's stack while waiting_ points to it, so it must be taken out under
// the lock before returning. A newcomer takes a free turn directly only when the list is empty, so
// it cannot pass those waiting.
std::unique_ptr<CostlyAnswers::Turn> CostlyAnswers::take(const std::string& address,
                                                         const std::function<bool()>& stillWanted) {
    std::unique_lock lock(mutex_);
    if (closed_) return nullptr;
    if (waiting_.empty() && taken_ < atOnce_) {
        const Clock::time_point now = Clock::now();
        grant(address, now);
        return std::make_unique<Turn>(*this, address, now);
    }
    Wait own{address, waits_++};
    waiting_.push_back(&own);
    const auto leave = [&] { waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &own)); };
    // A turn may be free (one given back while no query waited was taken by none since).
    grantWaiting();
    Clock::time_point asked = Clock::now();
    for (;;) {
        if (own.granted) {
            leave();
            // The turn counts from the grant, not from the wake-up: the same instant went into
            // takenSum and must come out again.
            return std::make_unique<Turn>(*this, address, own.grantedAt);
        }
        if (closed_) {
            leave();
            return nullptr;
        }
        own.woken.wait_for(lock, STILL_WANTED_EVERY);
        // Asked by the clock, not at each wake-up.
        if (own.granted || closed_ || Clock::now() - asked < STILL_WANTED_EVERY) continue;
        lock.unlock();
        const bool wanted = stillWanted();
        lock.lock();
        // Taken after the answer, so a slow stillWanted is not asked again at once. A grant made
        // while the lock was open is seen at the top of the loop.
        asked = Clock::now();
        if (!wanted) {
            leave();
            // Handed a turn meanwhile: it goes on to the next.
            if (own.granted && giveBackLocked(address, own.grantedAt) && turnFree_) {
                lock.unlock();
                turnFree_();
            }
            return nullptr;
        }
    }
}

std::unique_ptr<CostlyAnswers::Turn> CostlyAnswers::tryTake(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (closed_ || !waiting_.empty() || taken_ >= atOnce_) return nullptr;
    const Clock::time_point now = Clock::now();
    grant(address, now);
    return std::make_unique<Turn>(*this, address, now);
}

void CostlyAnswers::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Notified under the lock, as a waiter could otherwise return and destroy its Wait first.
        for (Wait* wait : waiting_) wait->woken.notify_one();
    }
    makers_.close();
}

std::size_t CostlyAnswers::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t CostlyAnswers::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// The result is only a hint by the time the notice runs: another thread may have taken the turn
// since.
void CostlyAnswers::giveBack(const std::string& address, Clock::time_point taken) {
    bool free = false;
    {
        std::lock_guard lock(mutex_);
        free = giveBackLocked(address, taken);
    }
    if (free && turnFree_) turnFree_();
}

// The old service is aged to now before the new time is added: 4000 ms from one half-life ago and
// a turn held 3 s make 5000. The same 3 s leave the running part, so the address's standing does
// not jump. The account is still there, since sweepAccounts spares those holding turns.
bool CostlyAnswers::giveBackLocked(const std::string& address, Clock::time_point taken) {
    const Clock::time_point now = Clock::now();
    --taken_;
    if (const auto found = accounts_.find(address); found != accounts_.end()) {
        Account& account = found->second;
        const double aged = std::chrono::duration<double, std::milli>(now - account.at).count();
        account.service = account.service * std::exp2(-aged / static_cast<double>(serviceHalfLife_.count())) +
                          std::chrono::duration<double, std::milli>(now - taken).count();
        account.at = now;
        --account.held;
        account.takenSum -= nanosecondsOf(taken);
    }
    // Before the result is worked out, so that true means no wait took the turn.
    grantWaiting();
    sweepAccounts(now);
    return taken_ < atOnce_ && !closed_;
}

// With a half-life of 10 s, 4000 ms fade below 1 ms after 120 s. Accounts holding turns stay even
// past the bound, as giving back needs them.
void CostlyAnswers::sweepAccounts(Clock::time_point now) {
    if (accounts_.size() <= rememberedMost_) return;
    // Faded below a millisecond, an account orders its address as a new one would.
    std::erase_if(accounts_, [&](const auto& entry) { return entry.second.held == 0 && serviceOf(entry.first, now) < 1; });
    if (accounts_.size() <= rememberedMost_) return;
    // Still too many: those holding no turn go, the least served first, down to the bound.
    std::vector<std::pair<double, std::string>> idle;
    // Addresses are copied, because the erasing below destroys the map's own keys.
    for (const auto& [address, account] : accounts_)
        if (account.held == 0) idle.emplace_back(serviceOf(address, now), address);
    std::sort(idle.begin(), idle.end());
    for (const auto& [service, address] : idle) {
        if (accounts_.size() <= rememberedMost_) break;
        accounts_.erase(address);
    }
}

}  // namespace quor::core::component
