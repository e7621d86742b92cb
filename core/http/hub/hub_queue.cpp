// The hub's queue and its places: which queued request a free place goes to, and the accounts
// of service per address that order them (see "Places" in connection_hub.h).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hub_connection.h"

namespace quor::core::interface {

namespace {

// The kind of request whose new and known addresses go by turns where they tie.
std::size_t turnsOf(const ConnectionHub::Connection& connection) {
    return connection.call ? 0 : connection.exclusive ? 1 : 2;
}

}  // namespace

std::deque<std::unique_ptr<ConnectionHub::Connection>>::iterator ConnectionHub::nextToServe() {
    tieOfKinds_ = false;
    if (busy_ >= settings_.workers) return queue_.end();
    const bool otherPlace = busyNotShort_ < settings_.workers - std::min(settings_.placesForShort, settings_.workers - 1);
    const bool bodyPlace = busyWithBody_ < bodyPlaces();
    const bool exclusivePlace = settings_.placesForExclusive == 0 || busyExclusive_ < settings_.placesForExclusive;
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if ((*it)->isShort) return it;
    markParked();
    const std::unordered_map<std::string_view, Standing> byAddress = standings(Clock::now());
    const auto [callsWait, changesWait] = exclusiveTurns();
    // A queued exclusive request goes before those back from their waits only with less
    // service (see comeBack).
    const std::optional<Key> returner = exclusivePlace ? bestReturning(byAddress, callsWait, changesWait) : std::nullopt;
    auto best = queue_.end();
    Key bestKey;
    // The least service and requests among those a place may take, and whether new and known
    // addresses are both among them.
    std::optional<std::pair<double, std::size_t>> least;
    bool leastNew = false, leastKnown = false;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        const Connection& queued = **it;
        if (!otherPlace || (queued.withBody && !bodyPlace) || queued.parked) continue;
        if (queued.exclusive && (!exclusivePlace || (queued.call ? callsWait : changesWait))) continue;
        const auto account = accounts_.find(queued.address);
        const std::size_t places = account == accounts_.end() ? 0 : account->second.places;
        if (settings_.placesPerAddress > 0 && places >= settings_.placesPerAddress) continue;
        const Standing& of = byAddress.at(queued.address);
        const Key key = keyOf(queued, byAddress);
        if (queued.exclusive && returner && !(key < *returner)) continue;
        const std::pair<double, std::size_t> prefix{std::get<0>(key), of.requests};
        if (!least || prefix < *least) {
            least = prefix;
            leastNew = leastKnown = false;
        }
        if (prefix == *least) (of.isNew ? leastNew : leastKnown) = true;
        if (best == queue_.end() || key < bestKey) {
            best = it;
            bestKey = key;
        }
    }
    tieOfKinds_ = leastNew && leastKnown;
    // The hub's own standing, whatever ordered the choice: an address's first place goes on from it.
    chosenService_ = best == queue_.end() ? 0 : byAddress.at((*best)->address).service;
    return best;
}

void ConnectionHub::markParked() {
    // Asked once a look for each thing waited for: a crowd waits for one (a query's turn, an
    // instance's), and a look at a queue of 600 queries asking one answer, each asked in turn
    // under this lock, slowed every worker's next request on a busy processor.
    std::unordered_map<std::string_view, bool> taken;
    // In order: what a request being served waits for is its own until it ends, and of those
    // queued for one thing only the first may go. Those woken as an instance's turn was given
    // back went by their addresses' service, and one start waited 111 s while 338 changes of its
    // instance were made for others; one request begun just after another for the same thing
    // could take the turn before it.
    if (settings_.waitsInOrder)
        for (const Connection* served : serving_)
            if (!served->waitsFor.empty()) taken.insert_or_assign(served->waitsFor, true);
    for (const auto& queued : queue_) {
        if (queued->waitsFor.empty()) continue;
        const auto [known, added] = taken.try_emplace(queued->waitsFor, false);
        if (added) known->second = settings_.wouldWait(queued->waitsFor);
        queued->parked = known->second;
        if (settings_.waitsInOrder) known->second = true;
    }
}

std::pair<bool, bool> ConnectionHub::exclusiveTurns() const {
    bool calls = false, changes = false;  // exclusive requests of either kind waiting
    const auto note = [&](const Connection& waiting) {
        if (waiting.parked) return;
        if (waiting.call) calls = true;
        else if (waiting.exclusive) changes = true;
    };
    for (const auto& queued : queue_) note(*queued);
    for (const Connection* back : returning_) note(*back);
    // The kind whose turn it is not waits while the other waits too.
    return {calls && changes && lastExclusiveCall_, calls && changes && !lastExclusiveCall_};
}

ConnectionHub::Key ConnectionHub::keyOf(const Connection& connection,
                                        const std::unordered_map<std::string_view, Standing>& byAddress) const {
    const Standing& of = byAddress.at(connection.address);
    // A request that parks for what it waits for goes by what its address had of that (the
    // costly turns' service). The hub's accounts of places hardly see such requests (their work
    // is done aside, their waits parked): a new address's standing, given as it came, stood above
    // a parked crowd's addresses for good, and it waited behind hundreds of their answers.
    std::optional<double> waited;
    if (!connection.waitsFor.empty() && settings_.waitStanding)
        waited = settings_.waitStanding(connection.waitsFor, connection.address);
    const double service = waited.value_or(of.service);
    // A new address ties with the known one whose service it took: the two kinds go by turns
    // where they tie, lest a new address behind a crowd of known ones, each served in turn, tie
    // with the next of them for ever.
    return {service, of.requests, of.isNew == lastPlaceToNew_[turnsOf(connection)], of.known};
}

std::optional<ConnectionHub::Key> ConnectionHub::bestReturning(
    const std::unordered_map<std::string_view, Standing>& byAddress, bool callsWait, bool changesWait) const {
    std::optional<Key> best;
    for (const Connection* back : returning_) {
        if (back->call ? callsWait : changesWait) continue;
        const Key key = keyOf(*back, byAddress);
        if (!best || key < *best) best = key;
    }
    return best;
}

bool ConnectionHub::mayReturn(const Connection& connection) {
    if (settings_.placesForExclusive > 0 && busyExclusive_ >= settings_.placesForExclusive) return false;
    markParked();
    const auto [callsWait, changesWait] = exclusiveTurns();
    if (connection.call ? callsWait : changesWait) return false;
    const std::unordered_map<std::string_view, Standing> byAddress = standings(Clock::now());
    const Key own = keyOf(connection, byAddress);
    // Of those returning, the least goes first, the one back first among equals.
    bool before = true;
    for (const Connection* back : returning_) {
        if (back == &connection) {
            before = false;
            continue;
        }
        if (back->call ? callsWait : changesWait) continue;
        const Key other = keyOf(*back, byAddress);
        if (other < own || (before && !(own < other))) return false;
    }
    // The queued request a free place would go to goes first only with less service.
    const auto next = nextToServe();
    if (next == queue_.end() || !(*next)->exclusive || !(keyOf(**next, byAddress) < own)) return true;
    // It goes first: a worker is woken to take it. The order turns with time alone (a request
    // waiting aside counts its wait as its address's service, what a queued address had fades),
    // so the workers may all have last looked while this one still stood first; then none took
    // the place, and with every other request of a crowd waiting for the turn this one holds,
    // nothing else woke one: a new address's change waited out its client's 20 s.
    queued_.notify_one();
    return false;
}

std::unordered_map<std::string_view, ConnectionHub::Standing> ConnectionHub::standings(Clock::time_point now) const {
    // What orders the queued addresses: the least service first; among equals, the one with
    // fewer requests queued (a client's one request before another's many); then a new address
    // and a known one by turns; then the one known to the hub longest (a new address: since it
    // came). An address not served yet stands where it was put as it came (noteArrival), aging
    // as every account does.
    std::unordered_map<std::string_view, Standing> byAddress;
    const auto count = [&](const Connection& waiting) {
        auto [entry, first] = byAddress.try_emplace(waiting.address);
        Standing& of = entry->second;
        ++of.requests;
        if (!first) return;
        if (const auto account = accounts_.find(waiting.address); account != accounts_.end())
            of = {serviceOf(waiting.address, now), account->second.known, 1, !account->second.served};
        else
            of.known = waiting.queuedAt;
    };
    for (const auto& queued : queue_) count(*queued);
    for (const Connection* back : returning_) count(*back);
    return byAddress;
}

void ConnectionHub::noteArrival(const Connection& connection, Clock::time_point now) {
    if (connection.isShort) return;
    const auto [entry, isNew] = accounts_.try_emplace(connection.address);
    Account& account = entry->second;
    if (!isNew && account.served) return;
    // An address that already waits keeps the standing it came with.
    if (!isNew && std::any_of(queue_.begin(), queue_.end(), [&](const auto& queued) {
            return !queued->isShort && queued->address == connection.address;
        }))
        return;
    // It starts where the hub stands as it comes, as start-time fair queueing starts a new flow
    // at the current virtual time, and keeps that standing until served, then goes on from it:
    // level with the least served of the addresses queued, or, none queued, of those being
    // served; at an idle hub, with the most served address it knows, so that a crowd coming at
    // once does not go before the addresses served before it came. (Taken afresh at each place,
    // from the queued addresses known before it came, it rose with theirs as they were served,
    // and an address of a crowd's first moment waited behind the crowd's second, third and later
    // rounds.)
    const Account* level = nullptr;
    double levelService = 0;
    const auto consider = [&](const std::string& address, const Account& other, bool least) {
        const double service = serviceOf(address, now);
        if (level == nullptr || (least ? service < levelService : service > levelService)) {
            level = &other;
            levelService = service;
        }
    };
    for (const auto& queued : queue_) {
        if (queued->isShort || queued->address == connection.address) continue;
        if (const auto other = accounts_.find(queued->address); other != accounts_.end())
            consider(other->first, other->second, true);
    }
    if (level == nullptr)
        for (const auto& [address, other] : accounts_)
            if (address != connection.address && other.running > 0) consider(address, other, true);
    if (level == nullptr)
        for (const auto& [address, other] : accounts_)
            if (address != connection.address) consider(address, other, false);
    // Its very standing, so that the two tie, and go by turns, as long as that one waits.
    if (level != nullptr && level->running == 0) {
        account.service = level->service;
        account.at = level->at;
    } else {
        account.service = levelService;
        account.at = now;
    }
    account.known = now;
}

double ConnectionHub::runningTime(const Account& account, Clock::time_point now) {
    return static_cast<double>(static_cast<int64_t>(account.running) * now.time_since_epoch().count() -
                               account.startedSum) /
           1e6;
}

double ConnectionHub::serviceOf(const std::string& address, Clock::time_point now) const {
    const auto found = accounts_.find(address);
    if (found == accounts_.end()) return 0;
    const Account& account = found->second;
    const double age = std::chrono::duration<double, std::milli>(now - account.at).count();
    return account.service * std::exp2(-age / halfLifeAt(now)) + runningTime(account, now);
}

double ConnectionHub::halfLifeAt(Clock::time_point now) const {
    // What an address had is forgotten no faster than a round of the queue goes: with a half-life
    // shorter than the wait of the oldest request queued, a crowd whose round is long (199
    // readers of a large listing, each building it a second or more on a busy processor) had
    // forgotten what it had by the time each of its requests came to the queue's head, stood
    // below the moment of service of another client asking now and then, and that client waited
    // for most of a round (several seconds) each time. queue_ is in the order requests came, and
    // a short one never waits for a place, nor does a parked one wait for one.
    const double halfLife = static_cast<double>(std::max<long long>(settings_.serviceHalfLife.count(), 1));
    const auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                     [](const auto& queued) { return !queued->isShort && !queued->parked; });
    if (oldest == queue_.end()) return halfLife;
    return std::max(halfLife, std::chrono::duration<double, std::milli>(now - (*oldest)->queuedAt).count());
}

void ConnectionHub::takePlace(Connection& connection) {
    ++busy_;
    if (connection.withBody) ++busyWithBody_;
    if (connection.exclusive) {
        ++busyExclusive_;
        connection.holdsExclusive = true;
        lastExclusiveCall_ = connection.call;
    }
    if (connection.isShort) return;
    ++busyNotShort_;
    const Clock::time_point now = Clock::now();
    connection.placeTaken = now;
    Account& account = accounts_[connection.address];
    // An address's first place: its service goes on from the standing it was chosen at, as the
    // others' do from theirs. Were it to go on from none, the addresses of a crowd served first
    // would stand below those still waiting and go before them again and again.
    const bool isNew = !account.served;
    if (isNew) {
        account.known = account.at = now;
        account.service = chosenService_;
        account.served = true;
    }
    if (tieOfKinds_) lastPlaceToNew_[turnsOf(connection)] = isNew;
    ++account.places;
    ++account.running;
    account.startedSum += std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (++placesTaken_ % SWEEP_EVERY != 0) return;
    std::unordered_set<std::string_view> queued;
    for (const auto& waiting : queue_) queued.insert(waiting->address);
    std::erase_if(accounts_, [&](const auto& entry) {
        return entry.second.running == 0 && serviceOf(entry.first, now) < FADED_MS && !queued.contains(entry.first);
    });
}

void ConnectionHub::leavePlace(Connection& connection) {
    freePlace(connection);
    if (!connection.isShort) endService(connection, Clock::now());
}

void ConnectionHub::freePlace(Connection& connection) {
    --busy_;
    if (connection.withBody) --busyWithBody_;
    freeExclusive(connection);
    if (connection.isShort) return;
    --busyNotShort_;
    --accounts_.at(connection.address).places;
}

bool ConnectionHub::freeExclusive(Connection& connection) {
    if (!connection.holdsExclusive) return false;
    --busyExclusive_;
    connection.holdsExclusive = false;
    if (!returning_.empty()) returned_.notify_all();
    // A worker takes the change queued for it: the thread freeing it may not look at the queue
    // again (one that waited aside ends with its request).
    queued_.notify_one();
    return true;
}

void ConnectionHub::endService(const Connection& connection, Clock::time_point now) {
    Account& account = accounts_.at(connection.address);
    // Its time moves from the running part to what the address had.
    const double aged = serviceOf(connection.address, now) - runningTime(account, now);
    --account.running;
    account.startedSum -= std::chrono::duration_cast<std::chrono::nanoseconds>(connection.placeTaken.time_since_epoch()).count();
    account.service = aged + std::chrono::duration<double, std::milli>(now - connection.placeTaken).count() +
                      REQUEST_SERVICE_MS;
    account.at = now;
}

}  // namespace quor::core::interface
