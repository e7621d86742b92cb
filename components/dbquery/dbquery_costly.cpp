#include "dbquery_costly.h"

#include <algorithm>

namespace quor::core::component {

namespace {

constexpr std::chrono::milliseconds STILL_WANTED_EVERY{200};

// A query is remembered by its hash: the texts may be up to a body's length each.
std::string queryKey(const std::string& query) { return std::to_string(std::hash<std::string>{}(query)); }

}  // namespace

CostlyAnswers::CostlyAnswers(std::size_t atOnce, std::size_t makingAtOnce, std::chrono::milliseconds remembered,
                             std::size_t rememberedMost)
    : atOnce_(std::max<std::size_t>(atOnce, 1)),
      makingAtOnce_(std::max<std::size_t>(makingAtOnce, 1)),
      remembered_(remembered),
      rememberedMost_(std::max<std::size_t>(rememberedMost, 1)) {}

bool CostlyAnswers::known(const std::string& query, const std::string& address) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    const bool byQuery = knownIn(queries_, queryKey(query), now);
    const bool byAddress = knownIn(addresses_, address, now);
    return byQuery || byAddress;
}

void CostlyAnswers::note(const std::string& query, const std::string& address) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    rememberIn(queries_, queryKey(query), now);
    rememberIn(addresses_, address, now);
}

bool CostlyAnswers::knownIn(Remembered& remembered, const std::string& key, Clock::time_point now) const {
    const auto found = remembered.find(key);
    if (found == remembered.end()) return false;
    if (found->second > now) return true;
    remembered.erase(found);
    return false;
}

void CostlyAnswers::rememberIn(Remembered& remembered, const std::string& key, Clock::time_point now) const {
    const Clock::time_point until = now + remembered_;
    if (const auto found = remembered.find(key); found != remembered.end()) {
        found->second = until;
        return;
    }
    if (remembered.size() >= rememberedMost_) {
        std::erase_if(remembered, [&](const auto& entry) { return entry.second <= now; });
        if (remembered.size() >= rememberedMost_)
            remembered.erase(std::min_element(remembered.begin(), remembered.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    remembered.emplace(key, until);
}

std::unique_ptr<CostlyAnswers::Turn> CostlyAnswers::take(const std::function<bool()>& stillWanted) {
    std::unique_lock lock(mutex_);
    if (closed_) return nullptr;
    const uint64_t own = nextWait_++;
    waiting_.push_back(own);
    const auto leave = [&] {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), own));
        // The one behind it may be first now.
        turnFreed_.notify_all();
    };
    Clock::time_point asked = Clock::now();
    for (;;) {
        if (closed_) {
            leave();
            return nullptr;
        }
        if (waiting_.front() == own && taken_ < atOnce_) {
            leave();
            ++taken_;
            return std::make_unique<Turn>(*this);
        }
        turnFreed_.wait_for(lock, STILL_WANTED_EVERY);
        // Asked by the clock: turns freed often would otherwise keep a wait from ever asking.
        if (Clock::now() - asked >= STILL_WANTED_EVERY) {
            lock.unlock();
            const bool wanted = stillWanted();
            lock.lock();
            asked = Clock::now();
            if (!wanted) {
                leave();
                return nullptr;
            }
        }
    }
}

std::unique_ptr<CostlyAnswers::Turn> CostlyAnswers::tryTake() {
    std::lock_guard lock(mutex_);
    if (closed_ || !waiting_.empty() || taken_ >= atOnce_) return nullptr;
    ++taken_;
    return std::make_unique<Turn>(*this);
}

CostlyAnswers::Making CostlyAnswers::makePiece() {
    std::unique_lock lock(mutex_);
    pieceMade_.wait(lock, [&] { return closed_ || making_ < makingAtOnce_; });
    ++making_;
    return Making(*this);
}

void CostlyAnswers::madePiece() {
    std::lock_guard lock(mutex_);
    --making_;
    pieceMade_.notify_one();
}

void CostlyAnswers::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    turnFreed_.notify_all();
    pieceMade_.notify_all();
}

std::size_t CostlyAnswers::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

void CostlyAnswers::giveBack() {
    std::lock_guard lock(mutex_);
    --taken_;
    turnFreed_.notify_all();
}

}  // namespace quor::core::component
