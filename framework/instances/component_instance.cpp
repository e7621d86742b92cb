#include "component_instance.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "column_setup_pass.h"
#include "component_base.h"
#include "database_corvanta.h"
#include "framework_column_info.h"
#include "insert_failure_log.h"
#include "quor_exception.h"

namespace quor::core::fw {

thread_local std::weak_ptr<ComponentInstance> CURRENT_COMPONENT;

namespace {
std::atomic<int> liveWorkers{0};

// The catalogue columns this port made: those listed under its prefix whose own data name
// follows the prefix. Identifiers are any text, so instance "x/1" lists its port-1 columns as
// "x/1/1/<name>", under the prefix "x/1/" of instance x's port 1; they are not x's to
// deactivate.
std::vector<db::Column> portColumns(db::Corvanta& database, const std::string& prefix) {
    std::vector<db::Column> own;
    for (const db::Column& column : database.listColumns(prefix)) {
        const ColumnInfo* info = frameworkInfo(column);
        // The engine name is the column's name followed by ":" and its definition.
        if (info != nullptr && column.name().compare(prefix.size(), info->dataName().size() + 1,
                                                      info->dataName() + ":") == 0)
            own.push_back(column);
    }
    return own;
}

bool isRunningState(ThreadState state) {
    return state == ThreadState::InPremain || state == ThreadState::Prepared ||
           state == ThreadState::InMain;
}

// The counted errors that say what a run lost: values passed over (VALUES_NOT_READ), records,
// files and writes dropped (RECORDS_DROPPED, FILES_DROPPED, NOT_WRITTEN). A record of the ended
// run without them would say Standby, all well, for a run that lost data.
bool countsWhatTheRunLost(const std::string& errorName) {
    return errorName == "VALUES_NOT_READ" || errorName == "RECORDS_DROPPED" || errorName == "FILES_DROPPED" ||
           errorName == "NOT_WRITTEN" || errorName == "MAX_SIZE_ERROR" || errorName == "OUTCOLUMN_INSERT_ERROR";
}

// Adds count to the record's VALUES_NOT_READ (made when it has none) of a type that declares it.
void addValuesNotRead(QuorStatusImpl& record, const std::vector<ComponentErrorType>& types, uint64_t count) {
    if (count == 0) return;
    for (const ComponentErrorType& type : types) {
        if (type.id != "VALUES_NOT_READ" || type.index < 0 || type.index >= ERROR_INDEX_UNSPECIFIED) continue;
        const auto index = static_cast<uint8_t>(type.index);
        for (QuorError& error : record.errors) {
            if (error.index != index || error.parameters.empty() ||
                error.parameters[0].type != QuorErrorParameter::UInt)
                continue;
            error.parameters[0].value.u += count;
            return;
        }
        QuorError error;
        error.index = index;
        error.parameters.emplace_back(count);
        record.addError(std::move(error));
        return;
    }
}
}  // namespace

const char* toString(const InstanceStatus& status) {
    switch (status) {
    case InstanceStatus::Standby: return "Standby";
    case InstanceStatus::Running: return "Running";
    case InstanceStatus::Stopping: return "Stopping";
    case InstanceStatus::Error: return "Error";
    }
    return "None";
}

QUOR_PASSES_FORCED_UNWIND void logAnyExceptions(const char* label) {
    Log record = writeLog(Level::ERROR, "%s catch exception: ", label);
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must finish unwinding
    } catch (const QuorException& e) {
        record.log(e);
    } catch (const std::exception& e) {
        record << e.what();
    } catch (...) {
        record << "unknown";
    }
}

void ComponentStarter::go() {
    if (!instance_) return;
    instance_->releaseToMain();
    instance_.reset();
}

int ComponentInstance::liveWorkerCount() { return liveWorkers.load(std::memory_order_acquire); }

ComponentInstance::ComponentInstance(ComponentBase& type, const std::shared_ptr<db::Corvanta>& database,
                                     const FrameworkId& id, int inPortCount, int outPortCount)
    : database_(database),
      type_(type),
      id_(id),
      outPorts_(static_cast<std::size_t>(std::max(outPortCount, 0)) + 1),
      inPorts_(static_cast<std::size_t>(std::max(inPortCount, 0)) + 1),
      runStatus_(outPorts_[0]) {
    for (std::size_t i = 0; i < outPorts_.size(); ++i)
        outPorts_[i].prepare(database, id.text(), static_cast<uint8_t>(i));
    for (ComponentInPort& port : inPorts_) port.prepare(database, id.text());
}

ComponentInstance::~ComponentInstance() {
    // A worker still holds a pointer while it runs, so a joinable handle here belongs to a
    // worker that has ended, or is this very thread letting go of the last pointer.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

InstanceStatus ComponentInstance::getStatus() const {
    ThreadState state = threadState_.load(std::memory_order_acquire);
    if (state == ThreadState::Idle) return InstanceStatus::Standby;
    if (state == ThreadState::Failed) return InstanceStatus::Error;
    if (leftUnfinished_.load(std::memory_order_acquire)) return InstanceStatus::Error;
    if (threadControl_.load(std::memory_order_acquire) == ThreadControl::Stop)
        return InstanceStatus::Stopping;
    return InstanceStatus::Running;
}

void ComponentInstance::setThreadState(ThreadState state) {
    std::lock_guard lock(mutex_);
    threadState_.store(state, std::memory_order_release);
    changed_.notify_all();
}

void ComponentInstance::setThreadControl(ThreadControl control) {
    std::lock_guard lock(mutex_);
    threadControl_.store(control, std::memory_order_release);
    changed_.notify_all();
}

void ComponentInstance::releaseToMain() {
    std::lock_guard lock(mutex_);
    if (threadControl_.load(std::memory_order_acquire) != ThreadControl::Wait) return;
    threadControl_.store(ThreadControl::Go, std::memory_order_release);
    changed_.notify_all();
}

void ComponentInstance::setName(const std::string& name) {
    name_.store(name);
    for (ComponentOutPort& port : outPorts_) port.setParentName(name);
}

void ComponentInstance::setParameter(std::string parameter, bool parameterIsJson) {
    static std::atomic<uint64_t> lastVersion{0};
    std::lock_guard lock(parameterMutex_);
    parameter_ = std::move(parameter);
    parameterIsJson_ = parameterIsJson;
    parameterVersion_ = lastVersion.fetch_add(1) + 1;
}

uint64_t ComponentInstance::getParameterVersion() const {
    std::lock_guard lock(parameterMutex_);
    return parameterVersion_;
}

std::pair<std::string, bool> ComponentInstance::getParameter() const {
    std::lock_guard lock(parameterMutex_);
    return {parameter_, parameterIsJson_};
}

bool ComponentInstance::hasMethod(const std::string& method) const {
    const auto& names = type_.methodNames;
    return std::find(names.begin(), names.end(), method) != names.end();
}

void ComponentInstance::log(Level level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

void ComponentInstance::vlog(Level level, const char* format, va_list args) const {
    // A line the writer would drop is not formatted (workers log in their loops).
    if (static_cast<int32_t>(level) > static_cast<int32_t>(getLogLevel())) return;
    std::shared_ptr<const std::string> name = name_.load();
    Log record = writeLog(level);
    record << "[" << *name << "] ";
    record.vlog(format, args);
}

void ComponentInstance::logCurrentThread(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogCurrentThread(level, format, args);
    va_end(args);
}

void ComponentInstance::vlogCurrentThread(Level level, const char* format, va_list args) {
    // Tested before anything else: components trace in their per-value loops, and a dropped
    // line must cost a load and a compare, not the reference count of finding its instance or
    // a record (a string stream) built for nothing.
    if (static_cast<int32_t>(level) > static_cast<int32_t>(getLogLevel())) return;
    if (std::shared_ptr<ComponentInstance> current = CURRENT_COMPONENT.lock())
        current->vlog(level, format, args);
    else
        vwriteLog(level, format, args);
}

void ComponentInstance::setCurrentThreadContext() { CURRENT_COMPONENT = weak_from_this(); }

std::shared_ptr<ComponentInstance> ComponentInstance::currentThreadInstance() { return CURRENT_COMPONENT.lock(); }

bool ComponentInstance::runInProgress() const {
    if (closed_.load(std::memory_order_acquire))
        throw QuorException(ErrorId::FW_NOT_START_INSTANCE_STOPPING, toString(getStatus()));
    if (!isRunningState(threadState_.load(std::memory_order_acquire))) return false;
    if (threadControl_.load(std::memory_order_acquire) == ThreadControl::Stop)
        throw QuorException(ErrorId::FW_NOT_START_INSTANCE_STOPPING, toString(getStatus()));
    return true;
}

ComponentStarter ComponentInstance::ready() {
    std::shared_ptr<ComponentInstance> self = shared_from_this();
    {
        std::unique_lock lock(mutex_);
        if (runInProgress()) return {};
        if (thread_.joinable()) thread_.join();
    }
    // Outside mutex_: it creates columns, which takes the database's and the port's locks.
    runStatus_.prepareSpecialColumns();
    // What sources ahead of the clock stored before the run, for its live readers: taken before
    // the start is answered, so that what such a source stores after the answer is the run's
    // however long the component takes to make its reader. Outside mutex_ too (the database).
    std::vector<std::unordered_map<int32_t, int64_t>> storedAhead;
    for (ComponentInPort& port : inPorts_) storedAhead.push_back(port.storedAheadNow());

    std::unique_lock lock(mutex_);
    // Asked again: another caller may have started a run meanwhile.
    if (runInProgress()) return {};
    if (thread_.joinable()) thread_.join();
    uint64_t run = ++runNumber_;
    leftUnfinished_.store(false, std::memory_order_release);
    runStatus_.beginRun();
    const time::QuorTime runStart = time::QuorTime::now();
    for (std::size_t i = 0; i < inPorts_.size(); ++i) inPorts_[i].setRunStart(runStart, std::move(storedAhead[i]));
    threadControl_.store(ThreadControl::Wait, std::memory_order_release);
    threadState_.store(ThreadState::InPremain, std::memory_order_release);
    changed_.notify_all();
    liveWorkers.fetch_add(1, std::memory_order_acq_rel);
    try {
        thread_ = std::thread([worker = self, run]() mutable {
            // Also on a forced unwind: the instance is let go of first (it may be destroyed
            // here, and then detaches this thread), and only then is the worker no longer
            // counted, so a framework that sees no live worker knows none runs a type's code.
            struct Exit {
                std::shared_ptr<ComponentInstance>& worker;
                uint64_t run;
                ~Exit() {
                    // Only a thread that is being cancelled leaves a run unfinished.
                    if (isRunningState(worker->getThreadState())) worker->abandonRun(run);
                    worker.reset();
                    liveWorkers.fetch_sub(1, std::memory_order_acq_rel);
                }
            } exit{worker, run};
            worker->threadMain(run);
        });
    } catch (...) {
        liveWorkers.fetch_sub(1, std::memory_order_acq_rel);
        threadControl_.store(ThreadControl::Stop, std::memory_order_release);
        threadState_.store(ThreadState::Failed, std::memory_order_release);
        changed_.notify_all();
        throw;
    }
    log(Level::DEBUG, "wait ready.");
    // Waiting for this run's premain to end, not for a state: after a stop the worker may pass
    // Prepared and reach Idle before this thread wakes.
    // A run the shutdown gave up on (a premain that does not return) is not waited for: this
    // thread is a request's, which the interface's stop waits for.
    changed_.wait(lock, [&] { return settledRun_ == run || leftUnfinished_.load(std::memory_order_acquire); });
    if (settledRun_ != run)
        throw QuorException(ErrorId::FW_NOT_START_INSTANCE_STOPPING, toString(getStatus()));
    if (preparedRun_ != run) throw QuorException(ErrorId::FW_COMPONENT_PREMAIN_FAILED, toString(getStatus()));
    // A stop asked while premain ran: main is skipped, and the start was not carried out.
    if (threadControl_.load(std::memory_order_acquire) == ThreadControl::Stop)
        throw QuorException(ErrorId::FW_NOT_START_INSTANCE_STOPPING, toString(getStatus()));
    return ComponentStarter(std::move(self));
}

QuorError ComponentInstance::getSettledError() const {
    std::lock_guard lock(mutex_);
    ThreadState state = threadState_.load(std::memory_order_acquire);
    if (state != ThreadState::Idle && state != ThreadState::Failed) return QuorError{};
    return currentError_;
}

void ComponentInstance::abandonRun(uint64_t run) {
    std::lock_guard lock(mutex_);
    threadState_.store(ThreadState::Failed, std::memory_order_release);
    settledRun_ = run;
    changed_.notify_all();
}

void ComponentInstance::endPreparation(uint64_t run, bool prepared) {
    std::lock_guard lock(mutex_);
    threadState_.store(prepared ? ThreadState::Prepared : ThreadState::Failed,
                       std::memory_order_release);
    if (prepared) preparedRun_ = run;
    settledRun_ = run;
    changed_.notify_all();
}

bool ComponentInstance::stop(bool wait, int timeoutSeconds) {
    setThreadControl(ThreadControl::Stop);
    notifyStop();
    if (!wait) return true;

    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return true;  // never ran, or an earlier stop joined it
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool ended = changed_.wait_until(lock, deadline, [&] {
        ThreadState state = threadState_.load(std::memory_order_acquire);
        return state == ThreadState::Idle || state == ThreadState::Failed;
    });
    if (!ended) return false;
    // Another stop may have joined while this one waited.
    if (thread_.joinable()) thread_.join();
    writeLog(Level::DEBUG, "component [%s] joined ", getName()->c_str());
    return true;
}

void ComponentInstance::close() {
    {
        std::lock_guard lock(mutex_);
        closed_.store(true, std::memory_order_release);
    }
    stop(false, 0);
}

namespace {
// How long a port's count waits for its lock, which the run's thread may hold for good.
constexpr std::chrono::milliseconds PORT_COUNT_WAIT{500};
}  // namespace

std::optional<ComponentInstance::UnfinishedRun> ComponentInstance::leaveRunUnfinished() {
    {
        std::lock_guard lock(mutex_);
        if (!isRunningState(threadState_.load(std::memory_order_acquire))) return std::nullopt;
        leftUnfinished_.store(true, std::memory_order_release);
        changed_.notify_all();  // a start waiting for the premain gives up with it
    }
    UnfinishedRun unfinished;
    for (std::size_t number = 1; number < inPorts_.size(); ++number) {
        std::optional<uint64_t> owed = inPorts_[number].countValuesNotTaken(PORT_COUNT_WAIT);
        if (owed)
            unfinished.valuesNotTaken += *owed;
        else
            unfinished.everyPortCounted = false;
    }
    // Built here, not in status_: that record is the run's thread's, which still runs.
    QuorStatusImpl record;
    record.instanceStatus = static_cast<int32_t>(InstanceStatus::Error);
    QuorError left = QuorError::makeUnspecifiedError(ErrorId::FW_RUN_LEFT_UNFINISHED);
    left.parameters.emplace_back(unfinished.valuesNotTaken);
    record.addError(std::move(left));
    for (QuorError& error : runStatus_.lastRecord().errors)
        if (countsWhatTheRunLost(error.getErrorName(type_.errorTypes))) record.addError(std::move(error));
    runStatus_.registerFinalStatus(record);
    log(Level::ERROR, "run left unfinished: %llu values of its in-ports never taken%s",
        static_cast<unsigned long long>(unfinished.valuesNotTaken),
        unfinished.everyPortCounted ? "" : " (at least: an in-port its thread holds was not counted)");
    return unfinished;
}

void ComponentInstance::registerRunStatus(bool withError) {
    // The run's last record, whichever status object the component registered it with.
    QuorStatusImpl last = runStatus_.lastRecord();
    status_.clear();
    if (withError && currentError_.index != ERROR_INDEX_NONE) status_.addError(currentError_);
    // Values the run's inserts were answered success for and that were never stored.
    for (const HeldInsertsDropped& dropped : heldDropped_) {
        QuorError error = QuorError::makeUnspecifiedError(
            QuorDbException(ErrorId::FW_HELD_INSERTS_DROPPED, dropped.engineError));
        error.parameters.emplace_back(dropped.column.c_str());
        error.parameters.emplace_back(dropped.values);
        status_.addError(std::move(error));
    }
    heldDropped_.clear();
    // The counts of what the run lost stay until the next start empties the status.
    for (QuorError& error : last.errors) {
        if (!countsWhatTheRunLost(error.getErrorName(type_.errorTypes))) continue;
        // The error that ended the run may be among them: once.
        if (std::none_of(status_.errors.begin(), status_.errors.end(),
                         [&](const QuorError& held) { return held.sameAs(error); }))
            status_.addError(std::move(error));
    }
    addValuesNotRead(status_, type_.errorTypes, passedUntold_.exchange(0, std::memory_order_relaxed));
    status_.instanceStatus = static_cast<int32_t>(getStatus());
    runStatus_.registerStatus(status_);
    status_.clear();
}

QUOR_PASSES_FORCED_UNWIND void ComponentInstance::threadMain(uint64_t run) {
    CURRENT_COMPONENT = weak_from_this();
    enum { Preparing, Prepared, Ended } phase = Preparing;
    try {
        status_.clear();
        passedUntold_.store(0, std::memory_order_relaxed);
        auto [parameter, parameterIsJson] = getParameter();

        if (!executePremain(parameter, parameterIsJson)) {
            phase = Ended;
            closeRepeatedLines();
            endPreparation(run, false);
            registerRunStatus(true);
            return;
        }
        endPreparation(run, true);
        phase = Prepared;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return threadControl_.load(std::memory_order_acquire) != ThreadControl::Wait;
            });
        }
        setThreadState(ThreadState::InMain);
        bool ok = executeMain(parameter, parameterIsJson);
        postmain(parameter, parameterIsJson);
        // A set-up pass the component left open would hold the maintenance lock past its run.
        endAllColumnSetups();
        cleanup();
        // The last use of mutex_ by this thread: stop may be holding it to join from here on.
        phase = Ended;
        setThreadState(ok ? ThreadState::Idle : ThreadState::Failed);
        registerRunStatus(!ok);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        logAnyExceptions("threadMain");
        endAllColumnSetups();
        if (phase == Preparing)
            endPreparation(run, false);
        else if (phase == Prepared)
            setThreadState(ThreadState::Failed);
        try {
            registerRunStatus(false);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            logAnyExceptions("threadMain");
        }
    }
}

namespace {

// Slots a run may open before its first insert is stored: one for its new rate-history entry and
// one for the next interval, which its first values may reach.
constexpr int32_t RUN_START_SLOTS = 2;

}  // namespace

bool ComponentInstance::roomForANewRun(QuorError& error) {
    for (std::size_t number = 1; number < outPorts_.size(); ++number) {
        for (const db::Column& column : portColumns(*database_, outPorts_[number].getColumnPrefix())) {
            if (column.info().options.storageGroup == db::StorageGroup::None) continue;
            std::optional<int32_t> room = column.synchronisationRoom();
            if (!room || *room >= RUN_START_SLOTS) continue;
            QuorException refusal(ErrorId::FW_NOT_START_SYNCHRONISATION_SLOTS_WAITING, column.name());
            const RepeatedLineTurn turn = refusedStarts_.of(column.name()).occur();
            if (turn.write)
                log(Level::WARNING, "%s%s", refusal.getMessage().c_str(), RepeatedLine::suffix(turn).c_str());
            error = QuorError::makeUnspecifiedError(refusal);
            // The message of an unspecified error goes without its arguments: the column follows it.
            error.parameters.emplace_back(column.name().c_str());
            return false;
        }
    }
    // The refusals end with a start that has room: the count still owed, so that the lines add
    // up to every refusal; the next refusal is logged at once.
    for (auto& [name, line] : refusedStarts_.entries()) {
        const RepeatedLineTurn turn = line->close();
        if (!turn.write) continue;
        const QuorException refusal(ErrorId::FW_NOT_START_SYNCHRONISATION_SLOTS_WAITING, name);
        log(Level::WARNING, "%s%s", refusal.getMessage().c_str(), RepeatedLine::suffix(turn).c_str());
    }
    return true;
}

QUOR_PASSES_FORCED_UNWIND bool ComponentInstance::executePremain(const std::string& parameter, bool parameterIsJson) {
    try {
        status_.instanceStatus = static_cast<int32_t>(getStatus());
        runStatus_.registerStatus(status_);
        currentError_ = QuorError{};
        // A source started again faster than the synchronisation writes its earlier runs: the
        // start is refused with the reason, not a run whose every insert is refused.
        if (!roomForANewRun(currentError_)) return false;
        if (!hasPremain()) return true;
        db::SysdicTransaction transaction = database_->openSysdicTransaction();
        ColumnSetupJoin join;
        bool ok = premain(parameter, parameterIsJson, currentError_);
        transaction.commit();
        return ok;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        logAnyExceptions("execurePremain");
        return false;
    }
}

QUOR_PASSES_FORCED_UNWIND bool ComponentInstance::executeMain(const std::string& parameter, bool parameterIsJson) {
    try {
        if (threadControl_.load(std::memory_order_acquire) != ThreadControl::Go) return true;
        status_.instanceStatus = static_cast<int32_t>(getStatus());
        runStatus_.registerStatus(status_);
        currentError_ = QuorError{};
        return main(parameter, parameterIsJson, currentError_);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        logAnyExceptions("executeMain");
        return false;
    }
}

namespace {

// Values reach the data files at most this long after their time under the database's settings
// (synchronisation every second, a lag of 3 s, intervals of 1 s), with a margin.
constexpr int64_t UNWRITTEN_SPAN_NS = 10'000'000'000;

// A stored column whose newest value is younger than UNWRITTEN_SPAN_NS (or stamped ahead).
bool holdsUnwrittenValues(const db::Column& column) {
    if (column.info().options.storageGroup == db::StorageGroup::None) return false;
    try {
        db::ColumnValueList last = column.getLastValue();
        return !last.values.empty() && last.values.front().time > time::QuorTime::now() - UNWRITTEN_SPAN_NS;
    } catch (const QuorException&) {
        return false;  // nothing readable in memory (an inactive column): nothing to lose
    }
}

}  // namespace

namespace {

// How often a component's loop hands its out-columns' held values over: the synchronisation
// frees slots once a second.
constexpr int64_t HELD_RETRY_INTERVAL_NS = 100'000'000;
// How long the end of a run waits for the synchronisation to free the slots its held values
// need, within the core's 10 s stop; and how often it looks meanwhile.
constexpr std::chrono::milliseconds HELD_SETTLE_WAIT{5000};
constexpr std::chrono::milliseconds HELD_SETTLE_STEP{50};

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ComponentInstance::retryHeldInsertsIfDue() {
    if (!db::InsertHold::anyHeld()) return;
    const int64_t now = steadyNanoseconds();
    int64_t last = lastHeldRetry_.load(std::memory_order_relaxed);
    if (now - last < HELD_RETRY_INTERVAL_NS ||
        !lastHeldRetry_.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    try {
        for (const ComponentOutPort& port : outPorts_)
            for (const db::Column& column : port.columnsHoldingInserts()) column.retryHeld();
    } catch (...) {
        // A retry throws nothing the engine says; only memory for the list can fail, and the next
        // turn of the loop tries again.
    }
}

void ComponentInstance::settleHeldInserts(const std::vector<db::Column>& columns) {
    const auto deadline = std::chrono::steady_clock::now() + HELD_SETTLE_WAIT;
    for (;;) {
        std::size_t held = 0;
        for (const db::Column& column : columns) held += column.retryHeld();
        if (held == 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(HELD_SETTLE_STEP);
    }
    for (const db::Column& column : columns) {
        const db::HeldDrop dropped = column.dropHeld();
        if (dropped.values == 0) continue;
        heldDropped_.push_back({column.name(), dropped.values, dropped.engineError});
        const std::string key = "held inserts dropped: " + column.name();
        RepeatedLine& line = repeatedLine(key);
        const RepeatedLineTurn turn = line.occur(dropped.values);
        if (turn.write)
            writeRepeatedLine(key, Level::ERROR,
                              column.name() + ": " + std::to_string(dropped.values) +
                                  " values held while its synchronisation slots all waited were dropped at the "
                                  "run's end (engine error " + std::to_string(dropped.engineError) + ")",
                              turn);
    }
}

QUOR_PASSES_FORCED_UNWIND void ComponentInstance::cleanup() {
    try {
        for (ComponentOutPort& port : outPorts_) port.resetConfirmedTime();
        for (ComponentInPort& port : inPorts_) port.setPreviousReadTime(time::QuorTime(0));
        // Every out-column's held values first, for all ports at once: the wait is the run's,
        // not each column's.
        std::vector<std::vector<db::Column>> keptByPort(outPorts_.size());
        std::vector<db::Column> written;
        for (std::size_t number = 1; number < outPorts_.size(); ++number) {
            keptByPort[number] = outPorts_[number].clearColumns();
            for (const db::Column& column : keptByPort[number])
                if (column.holdsValues()) written.push_back(column);
        }
        heldDropped_.clear();
        if (!written.empty()) settleHeldInserts(written);
        for (std::size_t number = 1; number < outPorts_.size(); ++number) {
            ComponentOutPort& port = outPorts_[number];
            std::vector<db::Column> kept = std::move(keptByPort[number]);
            for (const db::Column& column : kept) logPendingInsertFailures(column);
            std::string prefix = port.getColumnPrefix();
            std::vector<db::Column> existing = portColumns(*database_, prefix);
            log(Level::DEBUG, "%d columns with prefix: %s", static_cast<int>(existing.size()),
                prefix.c_str());
            log(Level::DEBUG, "%d columns created just before component execution",
                static_cast<int>(kept.size()));
            // An out-column made again (for a higher rate) left its earlier engine columns behind
            // with the values stored before; a query by the out-column's alias reads them with
            // the kept one while they are active.
            const auto madeAgainOfAKeptOne = [&kept](const db::Column& column) {
                const ColumnInfo* own = frameworkInfo(column);
                return own != nullptr && std::any_of(kept.begin(), kept.end(), [&](const db::Column& k) {
                           const ColumnInfo* info = frameworkInfo(k);
                           return info != nullptr && info->dataName() == own->dataName() &&
                                  k.info().dataType == column.info().dataType &&
                                  k.info().arraySize == column.info().arraySize;
                       });
            };
            Log record = writeLog(Level::DEBUG);
            db::SysdicTransaction transaction = database_->openSysdicTransaction();
            std::vector<db::Column> left;
            for (const db::Column& column : existing) {
                if (std::find(kept.begin(), kept.end(), column) == kept.end()) left.push_back(column);
            }
            for (const db::Column& column : left) {
                if (madeAgainOfAKeptOne(column)) {
                    record.log("Column of an out-column made again: %s", column.name().c_str());
                    continue;
                }
                // A column of an earlier run stays active until a later clean-up while a
                // consumer still reads it (it reads seconds behind: the engine refuses to read
                // an inactive column), or while its newest values may not be in the data files
                // yet: deactivating frees its memory ring, unwritten values with it.
                if (const ColumnInfo* info = frameworkInfo(column); info != nullptr && info->departedReaders() > 0) {
                    record.log("Column still read after it left: %s", column.name().c_str());
                    continue;
                }
                if (holdsUnwrittenValues(column)) {
                    record.log("Column with values not yet written: %s", column.name().c_str());
                    continue;
                }
                record.log("Deactivate column: %s", column.name().c_str());
                if (!column.setActivity(false))
                    writeLog(Level::ERROR, "deactivating column failed: cname=%s", column.name().c_str());
            }
            transaction.commit();
        }
        closeRepeatedLines();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    } catch (const std::runtime_error& e) {
        writeLog(Level::ERROR, "unknown exception occured in ComponentInstance::cleanup(): %s", e.what());
    } catch (...) {
        writeLog(Level::ERROR, "unknown exception occured in ComponentInstance::cleanup()");
    }
}

void ComponentInstance::writeRepeatedLine(std::string_view key, Level level, const std::string& text,
                                          const RepeatedLineTurn& turn) {
    {
        std::lock_guard lock(repeatedTextsMutex_);
        auto found = repeatedTexts_.find(key);
        if (found != repeatedTexts_.end())
            found->second = RepeatedText{level, text};
        // As many texts as counters: past that the keys share one counter, listed under "", which
        // closes with the last text any of them wrote.
        else if (repeatedTexts_.size() < REPEATED_LINE_KEYS_MAX)
            repeatedTexts_.emplace(std::string(key), RepeatedText{level, text});
        else
            repeatedTexts_.insert_or_assign(std::string(), RepeatedText{level, text});
    }
    log(level, "%s%s", text.c_str(), RepeatedLine::suffix(turn).c_str());
}

void ComponentInstance::closeRepeatedLines() noexcept {
    try {
        for (auto& [key, line] : repeatedLines_.entries()) {
            const RepeatedLineTurn turn = line->close();
            if (!turn.write) continue;
            RepeatedText said{Level::ERROR, key};
            {
                std::lock_guard lock(repeatedTextsMutex_);
                auto found = repeatedTexts_.find(key);
                if (found != repeatedTexts_.end()) said = found->second;
            }
            log(said.level, "%s%s", said.text.c_str(), RepeatedLine::closingSuffix(turn).c_str());
        }
    } catch (...) {
        // Logging needs memory; without it the closing lines are lost, never the run's end.
    }
}

}  // namespace quor::core::fw
