#include "core_control.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <thread>

#include "component_framework.h"
#include "component_instance.h"
#include "component_out_port.h"
#include "core_interface_exception.h"
#include "database_corvanta.h"
#include "logging.h"

namespace quor::core::interface {

namespace {

// A sleep that a signal handler interrupts is taken up again for the time left.
void sleepResumingAfterSignals(std::chrono::seconds duration) {
    timespec left{static_cast<time_t>(duration.count()), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string currentThreadText() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

}  // namespace

CoreControl::CoreControl(std::shared_ptr<fw::ComponentFramework> framework, std::shared_ptr<db::Corvanta> database)
    : framework_(std::move(framework)), database_(std::move(database)), testPause_(sleepResumingAfterSignals) {}

void CoreControl::setTestPauseForTesting(std::function<void(std::chrono::seconds)> pause) {
    testPause_ = std::move(pause);
}

void CoreControl::setWaitNotice(std::function<void()> notice) { waitNotice_ = std::move(notice); }

void CoreControl::setReturnNotice(std::function<bool()> notice) { returnNotice_ = std::move(notice); }

void CoreControl::setChangeDoneNotice(std::function<void()> notice) { changeDoneNotice_ = std::move(notice); }

void CoreControl::setTurnFreeNotice(std::function<void()> notice) { turnFreeNotice_ = std::move(notice); }

bool CoreControl::turnTaken(const std::string& id) {
    std::lock_guard lock(turnsMutex_);
    return turnsHeld_.count(id) != 0 || turnQueues_.count(id) != 0;
}

void CoreControl::noticeWait() const {
    if (waitNotice_) waitNotice_();
}

void CoreControl::refuseChanges() {
    {
        std::unique_lock lock(controlLock_);
        refusingChanges_.store(true);
    }
    // Those waiting for a turn wake to be refused. Those holding one are not waited for: a
    // premain may take minutes, and the application's stop of the instances, which comes next,
    // asks it to stop and refuses the start (ComponentInstance::close); a stop's or a delete's
    // wait ends with that instance's run.
    std::lock_guard turns(turnsMutex_);
    turnGiven_.notify_all();
}

CoreControl::Turn::Turn(CoreControl& control, std::vector<std::string> ids) : control_(control), ids_(std::move(ids)) {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    std::unique_lock lock(control_.turnsMutex_);
    auto& queues = control_.turnQueues_;
    const auto free = [&](std::optional<uint64_t> ticket) {
        for (const std::string& id : ids_) {
            if (control_.turnsHeld_.count(id) != 0) return false;
            const auto queue = queues.find(id);
            if (queue != queues.end() && queue->second.front() != ticket) return false;
        }
        return true;
    };
    const bool waited = !control_.refusingChanges_.load() && !free(std::nullopt);
    if (waited) {
        // Those waiting for one of these turns are served in the order they came, a batch among
        // them as one: woken all at once as a turn was given back, they went in any order, and
        // one start waited 111 s while 338 changes of its instance were made for others.
        // Tickets are taken in one order for every id, so the least ticket waiting is first in
        // each of its queues and no two waiters wait for each other.
        const uint64_t ticket = control_.nextTicket_++;
        for (const std::string& id : ids_) queues[id].push_back(ticket);
        const auto leave = [&] {
            for (const std::string& id : ids_) {
                const auto queue = queues.find(id);
                std::erase(queue->second, ticket);
                if (queue->second.empty()) queues.erase(queue);
            }
            control_.turnGiven_.notify_all();  // the next in each queue may go
        };
        try {
            lock.unlock();
            control_.noticeWait();
            lock.lock();
            control_.turnGiven_.wait(lock, [&] { return control_.refusingChanges_.load() || free(ticket); });
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            leave();
            throw;
        }
        leave();
    }
    // Read under turnsMutex_, which refuseChanges() takes after setting it: none is taken after
    // refuseChanges() found none held.
    if (control_.refusingChanges_.load()) throw CoreInterfaceException(503, ErrorId::API_CORE_SHUTTING_DOWN);
    control_.turnsHeld_.insert(ids_.begin(), ids_.end());
    if (!waited || !control_.returnNotice_) return;
    lock.unlock();
    // A client that left while its request waited for the turn reads no answer: the operation
    // is not begun, and the turn goes to the next at once (a crowd's starts went on one after
    // another for seconds after their clients had gone).
    if (control_.returnNotice_()) return;
    lock.lock();
    for (const std::string& id : ids_) control_.turnsHeld_.erase(id);
    control_.turnGiven_.notify_all();
    lock.unlock();
    if (control_.turnFreeNotice_) control_.turnFreeNotice_();
    throw CoreInterfaceException(503, ErrorId::API_ERROR_OCCURRED_ON_SERVER_SIDE, "client left");
}

CoreControl::Turn::~Turn() {
    {
        std::lock_guard lock(control_.turnsMutex_);
        for (const std::string& id : ids_) control_.turnsHeld_.erase(id);
        control_.turnGiven_.notify_all();
    }
    // The server's mutex is taken by the notice: never under turnsMutex_, which it takes too.
    if (control_.turnFreeNotice_) control_.turnFreeNotice_();
}

CoreControl::ChangeLock CoreControl::lockForChange() {
    std::unique_lock lock(controlLock_);
    // Read under the exclusive lock: a change that waited for it behind refuseChanges() sees
    // the flag, so none slips in after the application began to stop the instances.
    if (refusingChanges_.load()) throw CoreInterfaceException(503, ErrorId::API_CORE_SHUTTING_DOWN);
    return ChangeLock(*this, std::move(lock));
}

CoreControl::ChangeLock::~ChangeLock() {
    if (lock_.owns_lock()) lock_.unlock();  // the notice takes the server's own lock, which no lock of ours is held under
    if (control_.changeDoneNotice_) control_.changeDoneNotice_();
}

std::shared_ptr<fw::ComponentInstance> CoreControl::findInstance(const std::string& id) const {
    std::shared_ptr<fw::ComponentInstance> instance = framework_->getComponentInstance(fw::FrameworkId(id));
    if (!instance) throw CoreInterfaceException(404, ErrorId::API_INSTANCE_NOT_FOUND, id);
    return instance;
}

fw::ComponentOutPort& CoreControl::findOutPort(fw::ComponentInstance& instance, const std::string& id,
                                                int64_t port) {
    // The whole number is compared: a port of 256 must not wrap round to the status port.
    if (port < 0 || static_cast<uint64_t>(port) >= instance.getOutPortCount())
        throw CoreInterfaceException(404, ErrorId::API_INSTANCE_LACKS_PORT, id, port);
    return instance.getOutPort(static_cast<std::size_t>(port));
}

std::vector<OutportSetting> CoreControl::readSettings(const fw::ComponentOutPort& port) {
    std::vector<OutportSetting> out;
    for (const fw::TargetColumnSetting& setting : port.getColumnSettings()) out.emplace_back(setting);
    return out;
}

ApiResult<ComponentBaseMap> CoreControl::getComponentbases() {
    std::shared_lock lock(controlLock_);
    ComponentBaseMap bases;
    for (const auto& [id, info] : framework_->getComponentInfo())
        if (info) bases.emplace(id.toString(), ComponentBaseInfo(*info));
    return {200, std::move(bases)};
}

ApiResult<ComponentBaseInfo> CoreControl::getComponentbaseId(const std::string& id) {
    std::shared_lock lock(controlLock_);
    fw::BaseId base(id);
    const std::unique_ptr<fw::ComponentInfo>& info = framework_->getComponentInfo(base);
    if (!info) throw CoreInterfaceException(404, ErrorId::API_INSTANCE_NOT_FOUND, id);
    return {200, ComponentBaseInfo(*info)};
}

ApiResult<std::vector<OutportSetting>> CoreControl::getOutportSetting(const std::string& id, int64_t port) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    return {200, readSettings(findOutPort(*instance, id, port))};
}

ApiResult<std::vector<OutportSetting>> CoreControl::setOutportSetting(const std::string& id, int64_t port,
                                                                      std::vector<OutportSetting> settings) {
    ChangeLock lock = lockForChange();
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    fw::ComponentOutPort& outPort = findOutPort(*instance, id, port);
    std::vector<fw::TargetColumnSetting> built;
    built.reserve(settings.size());
    for (const OutportSetting& setting : settings) built.push_back(makeTargetColumnSetting(setting));
    outPort.setColumnSettings(std::move(built));
    return {200, readSettings(outPort)};
}

ApiResult<std::string> CoreControl::test(int32_t selector) {
    switch (selector) {
    case 1:
    case 2:
        for (const db::Column& column : database_->listColumns("c0/")) column.setActivity(selector == 2);
        break;
    case 3: {
        std::string thread = currentThreadText();
        writeLog(Level::INFO, "test/3 begin [%s]", thread.c_str());
        std::shared_lock lock(controlLock_);
        writeLog(Level::INFO, "test/3 shared lock acquired [%s]", thread.c_str());
        testPause_(std::chrono::seconds(5));
        writeLog(Level::INFO, "test/3 end [%s]", thread.c_str());
        break;
    }
    case 4: {
        std::string thread = currentThreadText();
        writeLog(Level::INFO, "test/4 begin [%s]", thread.c_str());
        std::unique_lock lock(controlLock_);
        writeLog(Level::INFO, "test/4 exclusive lock acquired [%s]", thread.c_str());
        testPause_(std::chrono::seconds(10));
        writeLog(Level::INFO, "test/4 end [%s]", thread.c_str());
        break;
    }
    default: break;
    }
    return {200, "hello"};
}

}  // namespace quor::core::interface
