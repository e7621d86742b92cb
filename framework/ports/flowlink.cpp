#include "flowlink.h"

#include "component_instance.h"

namespace quor::core::fw {

time::QuorTime newestValueTime(const db::Column& column) {
    time::QuorTime oldest(0), newest(0);
    try {
        if (column.getMemoryTimeRange(oldest, newest)) return newest;
    } catch (const QuorException&) {
    }
    return time::QuorTime(0);
}

Flowlink::Flowlink(FrameworkId id) : id_(std::move(id)), updateTime_(nextChangeStamp(time::QuorTime::now()).nanoseconds()) {}

void Flowlink::setSource(const std::shared_ptr<ComponentInstance>& instance, uint8_t port) {
    std::string name = instance ? *instance->getName() : std::string();
    std::lock_guard lock(mutex_);
    source_ = instance;
    sourcePort_ = port;
    sourceName_ = std::move(name);
    sourceColumns_.clear();
    touch(time::QuorTime::now());
}

void Flowlink::setDestination(const std::shared_ptr<ComponentInstance>& instance, uint8_t port) {
    std::lock_guard lock(mutex_);
    destination_ = instance;
    destinationPort_ = port;
    touch(time::QuorTime::now());
}

void Flowlink::clearSource() {
    std::lock_guard lock(mutex_);
    source_.reset();
    sourcePort_ = NO_PORT;
    sourceName_.clear();
    sourceColumns_.clear();
    touch(time::QuorTime::now());
}

void Flowlink::clearDestination() {
    std::lock_guard lock(mutex_);
    destination_.reset();
    destinationPort_ = NO_PORT;
    touch(time::QuorTime::now());
}

FlowlinkEnd Flowlink::getSource() const {
    std::lock_guard lock(mutex_);
    return {source_, sourcePort_};
}

FlowlinkEnd Flowlink::getDestination() const {
    std::lock_guard lock(mutex_);
    return {destination_, destinationPort_};
}

std::string Flowlink::getSourceName() const {
    std::lock_guard lock(mutex_);
    return sourceName_;
}

void Flowlink::setSourceColumns(const std::vector<db::Column>& columns, time::QuorTime updated) {
    std::lock_guard lock(mutex_);
    touch(updated);
    const time::QuorTime stamp = getUpdateTime();
    for (std::size_t i = 0; i < sourceColumns_.size(); ++i) {
        const db::Column& old = sourceColumns_[i];
        // An out-port hands its whole list at each column it makes, the new one at the end: a
        // column still in its place has not left, and only one whose place changed is looked
        // for in the whole list (a search for each would cost a port of 10,000 columns made
        // one by one the cube of that).
        if (i < columns.size() && columns[i] == old) continue;
        if (std::find(columns.begin(), columns.end(), old) != columns.end()) continue;
        if (departedColumns_.size() == DEPARTED_COLUMNS_KEPT) departedColumns_.erase(departedColumns_.begin());
        departedColumns_.push_back({old, stamp, newestValueTime(old)});
    }
    sourceColumns_ = columns;
}

bool Flowlink::filterOut(const db::Column& column) const {
    for (const FlowlinkFilter& filter : filters_)
        if (filter.pattern.match(column)) return !filter.pass;
    return false;
}

std::vector<Flowlink::DepartedColumn> Flowlink::getDepartedColumns(const TargetPattern& pattern,
                                                                   time::QuorTime after) const {
    std::lock_guard lock(mutex_);
    std::vector<DepartedColumn> out;
    for (const DepartedColumn& departed : departedColumns_)
        if (departed.at > after && !filterOut(departed.column) && pattern.match(departed.column))
            out.push_back(departed);
    return out;
}

time::QuorTime Flowlink::lastDeparture(const db::Column& column) const {
    std::lock_guard lock(mutex_);
    // By the engine's column: a source's next run hands the same column through another handle.
    for (auto it = departedColumns_.rbegin(); it != departedColumns_.rend(); ++it)
        if (it->column.columnId() == column.columnId())
            return it->newest.nanoseconds() > 0 ? std::max(it->at, it->newest + 1) : it->at;
    return time::QuorTime(0);
}

std::vector<db::Column> Flowlink::getSourceColumns(const TargetPattern& pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> out;
    for (const db::Column& column : sourceColumns_)
        if (!filterOut(column) && pattern.match(column)) out.push_back(column);
    return out;
}

void Flowlink::setFilters(std::vector<FlowlinkFilter> filters) {
    std::lock_guard lock(mutex_);
    filters_ = std::move(filters);
    touch(time::QuorTime::now());
}

std::vector<FlowlinkFilter> Flowlink::getFilters() const {
    std::lock_guard lock(mutex_);
    return filters_;
}

void Flowlink::setConfirmedTime(time::QuorTime time) {
    auto wanted = static_cast<uint64_t>(time.nanoseconds());
    int64_t seen = confirmedTime_.load(std::memory_order_acquire);
    while (wanted > static_cast<uint64_t>(seen)) {
        if (confirmedTime_.compare_exchange_weak(seen, time.nanoseconds(), std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
            return;
    }
}

}  // namespace quor::core::fw
