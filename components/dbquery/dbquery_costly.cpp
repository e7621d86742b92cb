#include "dbquery_costly.h"

#include <algorithm>

namespace quor::core::component {

namespace {

constexpr std::chrono::milliseconds STILL_WANTED_EVERY{500};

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
    std::condition_variable own;
    waiting_.push_back(&own);
    const auto leave = [&] {
        const bool wasFirst = waiting_.front() == &own;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &own));
        // The one behind it may be first now.
        if (wasFirst) wakeFirst();
    };
    Clock::time_point asked = Clock::now();
    for (;;) {
        if (closed_) {
            leave();
            return nullptr;
        }
        if (waiting_.front() == &own && taken_ < atOnce_) {
            ++taken_;
            leave();
            return std::make_unique<Turn>(*this);
        }
        own.wait_for(lock, STILL_WANTED_EVERY);
        // Asked by the clock: a wait woken often would otherwise never ask.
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

void CostlyAnswers::wakeFirst() {
    if (!waiting_.empty() && taken_ < atOnce_) waiting_.front()->notify_one();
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
    for (std::condition_variable* wait : waiting_) wait->notify_one();
    pieceMade_.notify_all();
}

std::size_t CostlyAnswers::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

void CostlyAnswers::giveBack() {
    std::lock_guard lock(mutex_);
    --taken_;
    wakeFirst();
}

}  // namespace quor::core::component
