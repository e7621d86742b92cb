// One configured unit of a component type: its ports, its status record and one worker thread
// per run, which drives the component through premain, main and postmain, then the framework's
// cleanup. ComponentInstanceC (native) and ComponentInstancePy (scripted) derive from it.
//
// A run starts in two steps so that several instances start together: ready() starts the
// worker and waits until premain has ended, go() on the starter it returns lets the worker into
// main.
//
//   thread state (who moves it)                      thread control (who sets it)
//
//          ready [caller]                              Stop --ready--> Wait --go--> Go
//   Idle/Failed -------> InPremain                       ^                |           |
//                          | premain ok [worker]         +------stop------+-----------+
//                          v                           go moves only Wait to Go, so a stop
//                       Prepared                       between ready and go is never undone
//                          | control left Wait [worker]
//                          v
//                        InMain --main true or skipped, postmain, cleanup [worker]--> Idle
//                          +----main false or threw, postmain, cleanup [worker]-----> Failed
//   InPremain --premain false or threw [worker]--> Failed (no postmain, no cleanup)
//
//   join: the next ready, or stop(wait) once the state is Idle or Failed, or the destructor.
//
// The worker holds a shared pointer to its instance for the whole run, so an instance is never
// destroyed while its worker uses it. The destructor joins an ended worker, or detaches when it
// runs on the worker itself (the worker let go of the last pointer).
//
// Locks: mutex_ guards the thread handle and the changes of thread state and control, which
// are atomics so that getStatus and log lines never wait for it (stop holds it while it
// joins). After setting its final state the worker never takes mutex_ again. No lock of the
// framework, of a port or of the database is taken while mutex_ is held, apart from joining.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component_in_port.h"
#include "component_out_port.h"
#include "component_run_status.h"
#include "framework_id.h"
#include "logging.h"
#include "quor_status.h"
#include "repeated_line.h"
#include "shared_text.h"

namespace quor::core::fw {
// The repeated line on which an instance's in-port readers count the values they pass over, the
// amount being the values: its lines add up to the readers' totals.
inline constexpr std::string_view IN_PORT_PASSED_LINE_KEY = "in-port values behind the reader";
}  // namespace quor::core::fw

// A cancelled thread (pthread_cancel, or the interpreter ending its threads) unwinds with an
// exception that carries no object. The "catch (abi::__forced_unwind&)" that lets it pass on is
// how the runtime delivers it, but binds a reference to null, which the undefined-behaviour
// sanitizer reports; every function holding such a catch is marked with this.
#define QUOR_PASSES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace quor::core::db {
class Corvanta;
}

namespace quor::core::fw {

class ComponentBase;
class ComponentInstance;

enum class ThreadState : uint8_t { Idle = 0, InPremain = 1, Prepared = 2, InMain = 3, Failed = 4 };
enum class ThreadControl : uint8_t { Stop = 0, Wait = 1, Go = 2 };
enum class InstanceStatus : int32_t { Standby = 0, Running = 1, Stopping = 2, Error = 3 };

// "Standby", "Running", "Stopping", "Error"; "None" for any other value.
const char* toString(const InstanceStatus& status);

// Lets a prepared worker into main. Empty when ready found the instance running already.
class ComponentStarter {
public:
    ComponentStarter() = default;
    ComponentStarter(ComponentStarter&&) noexcept = default;
    ComponentStarter& operator=(ComponentStarter&&) noexcept = default;

    // Once: control goes from Wait to Go; the starter becomes empty.
    void go();
    bool empty() const { return instance_ == nullptr; }

private:
    friend class ComponentInstance;
    explicit ComponentStarter(std::shared_ptr<ComponentInstance> instance)
        : instance_(std::move(instance)) {}
    std::shared_ptr<ComponentInstance> instance_;
};

// The calling thread's current instance, which tags its log lines. Weak, so that a thread a
// component started may outlive the instance; an expired one logs untagged.
extern thread_local std::weak_ptr<ComponentInstance> CURRENT_COMPONENT;

// Inside a catch-all handler: one ERROR line "<label> catch exception: " and the exception's
// log form ("unknown" for anything not derived from std::exception).
void logAnyExceptions(const char* label);

class ComponentInstance : public std::enable_shared_from_this<ComponentInstance> {
public:
    virtual ~ComponentInstance();
    ComponentInstance(const ComponentInstance&) = delete;
    ComponentInstance& operator=(const ComponentInstance&) = delete;

    // Wakes the component when a stop is asked for.
    virtual void notifyStop() {}
    // Result kind: 0 none, 1 text, 2 JSON.
    virtual int componentMethod(const std::string& method, const std::string& parameter,
                                bool parameterIsJson, std::string* result) = 0;
    virtual bool hasPremain() { return true; }
    virtual bool premain(const std::string& parameter, bool parameterIsJson, QuorError& error) = 0;
    virtual bool main(const std::string& parameter, bool parameterIsJson, QuorError& error) = 0;
    virtual void postmain(const std::string& parameter, bool parameterIsJson) = 0;
    // After postmain on the worker: resets confirmed and read times and deactivates the columns
    // of out-ports 1..n that the run did not list. Never throws.
    virtual void cleanup();

    // Starts a run and waits until premain has ended. Running already: an empty starter; being
    // stopped, stopped while its premain ran, or closed: QuorException 94; premain failed:
    // QuorException 109 (both with the status text).
    ComponentStarter ready();
    // Asks the run to end; with wait, waits up to timeoutSeconds for the worker and joins it.
    // False when the wait timed out (the worker runs on) or was asked for on the worker itself.
    bool stop(bool wait, int timeoutSeconds);
    // The core's shutdown: for good, ready refuses (94), and a run under way, in its premain
    // too, is asked to stop as stop(false) asks it. Nothing of the run is waited for here.
    void close();
    bool isClosed() const { return closed_.load(std::memory_order_acquire); }
    // What leaveRunUnfinished found: the values the run never took, and whether every in-port
    // could be counted (a port whose lock the run's thread held is not).
    struct UnfinishedRun {
        uint64_t valuesNotTaken = 0;
        bool everyPortCounted = true;
    };
    // The core's shutdown gives up on a run whose thread did not end within its stop's time-out:
    // the thread runs on until the process ends and the run never finishes. From here the status
    // is Error and the stored record says so, with the run's counts of what it lost and, as the
    // unspecified error FW_RUN_LEFT_UNFINISHED, the values its in-ports held that it never took
    // (ComponentInPort::countValuesNotTaken); the thread's later registrations do not replace it.
    // Nothing when the run ended meanwhile.
    std::optional<UnfinishedRun> leaveRunUnfinished();
    // Lock-free. Error for a run left unfinished.
    InstanceStatus getStatus() const;
    ThreadState getThreadState() const { return threadState_.load(std::memory_order_acquire); }
    ThreadControl getThreadControl() const { return threadControl_.load(std::memory_order_acquire); }
    // The error the last premain or main reported (index 255: none), once that run has ended
    // (Idle or Failed); none while a run is in progress, since its worker may still write it.
    QuorError getSettledError() const;

    // The name is replaced whole; readers on any thread see one complete name.
    void setName(const std::string& name);
    std::shared_ptr<const std::string> getName() const { return name_.load(); }
    // The worker copies both at the start of each run.
    void setParameter(std::string parameter, bool parameterIsJson);
    std::pair<std::string, bool> getParameter() const;
    // A number no other parameter set on any instance of the process had: what a listing made
    // from the parameter is kept for. Read before getParameter, it never claims a newer text than
    // the one read.
    uint64_t getParameterVersion() const;
    bool hasMethod(const std::string& method) const;

    // "[<name>] " and the text, at the level.
    void log(Level level, const char* format, ...) const QUOR_PRINTF(3, 4);
    void vlog(Level level, const char* format, va_list args) const QUOR_PRINTF(3, 0);
    template <VaList V>
    void log(Level level, const char* format, V&& args) const { vlog(level, format, args); }
    // The current instance's log, or a plain core log line without one.
    static void logCurrentThread(Level level, const char* format, ...) QUOR_PRINTF(2, 3);
    static void vlogCurrentThread(Level level, const char* format, va_list args) QUOR_PRINTF(2, 0);
    template <VaList V>
    static void logCurrentThread(Level level, const char* format, V&& args) {
        vlogCurrentThread(level, format, args);
    }
    // Makes this instance the calling thread's current instance.
    void setCurrentThreadContext();
    // The calling thread's current instance; null on a thread bound to none.
    static std::shared_ptr<ComponentInstance> currentThreadInstance();
    // Hands the values its out-columns hold (insert_hold.h: refused while their synchronisation
    // slots all waited) to the engine again, at most every HELD_RETRY_INTERVAL_NS: asked at every
    // turn of a component's loop, so that a column nobody inserts into any more is written as the
    // synchronisation frees its slots. One load when no column of the process holds any.
    void retryHeldInsertsIfDue();
    // The counter of one repeated failure of this instance, by the component's key, kept for
    // the instance's life.
    RepeatedLine& repeatedLine(std::string_view key) { return repeatedLines_.of(key); }
    // Writes the line that key's counter asked for (turn) and keeps its text for the line that
    // closes the count when the run ends.
    void writeRepeatedLine(std::string_view key, Level level, const std::string& text, const RepeatedLineTurn& turn);
    // For every repeated failure counted since its last line, a closing line "..., until the run
    // ended", so that the lines add up to every occurrence; the next run's first is logged at once.
    void closeRepeatedLines() noexcept;
    // The values this run's in-port readers passed over so far, all of them together: what they
    // counted on their repeated line (IN_PORT_PASSED_LINE_KEY).
    uint64_t valuesPassedThisRun() { return repeatedLine(IN_PORT_PASSED_LINE_KEY).amountSinceClose(); }
    // Values a reader counted after the component last asked its count (as it closed, the
    // values it still had to read apart): no status of the component can hold them, so the
    // record of the run's end adds them to its VALUES_NOT_READ.
    void addValuesPassedUntold(uint64_t count) { passedUntold_.fetch_add(count, std::memory_order_relaxed); }

    const FrameworkId& getId() const { return id_; }
    ComponentBase& getType() const { return type_; }
    const std::shared_ptr<db::Corvanta>& getDatabase() const { return database_; }
    // Port 0 of each list is the framework's: the status port, and an unused in-port.
    std::size_t getOutPortCount() const { return outPorts_.size(); }
    std::size_t getInPortCount() const { return inPorts_.size(); }
    ComponentOutPort& getOutPort(std::size_t number) { return outPorts_.at(number); }
    ComponentInPort& getInPort(std::size_t number) { return inPorts_.at(number); }
    ComponentRunStatus& getRunStatus() { return runStatus_; }

    // Set by the framework before the instance is shared.
    void setOptionalInfoFilePath(std::filesystem::path path) { optionalInfoFilePath_ = std::move(path); }
    const std::filesystem::path& getOptionalInfoFilePath() const { return optionalInfoFilePath_; }

    // Running information (running_info.cpp): the bytes saved under a key, one file per key in
    // the optional information path, which the first save creates. A save replaces the file
    // whole through a temporary file and a rename. Errors are QuorSysException: 90 (directory,
    // or an id that cannot name one), 91 (key refused, file not written), 92 (load).
    void saveRunningInfo(const char* key, const void* data, std::size_t size);
    // The instance's one load buffer, replaced by the next load; one loading thread at a time.
    const std::vector<uint8_t>& loadRunningInfo(const char* key);

    // Workers of all instances whose thread function has not returned yet.
    static int liveWorkerCount();

protected:
    // outPortCount + 1 out-ports and inPortCount + 1 in-ports, prepared; nothing is written to
    // the database.
    ComponentInstance(ComponentBase& type, const std::shared_ptr<db::Corvanta>& database,
                      const FrameworkId& id, int inPortCount, int outPortCount);

    // The worker's status record of the current run: the status handle of native callbacks.
    QuorStatusImpl& getStatusRecord() { return status_; }

    // Store under mutex_ and wake every waiter.
    void setThreadState(ThreadState state);
    void setThreadControl(ThreadControl control);

private:
    friend class ComponentStarter;

    void threadMain(uint64_t run);
    bool executePremain(const std::string& parameter, bool parameterIsJson);
    // Before premain: false with the error when a stored column of an out-port has no
    // synchronisation slot for a new run, whose first insert would be refused.
    bool roomForANewRun(QuorError& error);
    bool executeMain(const std::string& parameter, bool parameterIsJson);
    // The worker leaves InPremain: ready waits for this.
    void endPreparation(uint64_t run, bool prepared);
    // The worker is being cancelled (a forced unwind) before its run ended: the run ends
    // Failed, so that ready and stop do not wait for it.
    void abandonRun(uint64_t run);
    // The status record with the instance status (and the current error when asked), registered.
    void registerRunStatus(bool withError);
    // At the run's end, the windows gone: the values the run's out-columns hold are handed over as
    // the synchronisation frees slots, for at most HELD_SETTLE_WAIT; what is still held then is
    // dropped, and what was dropped is kept for the status (heldDropped_) and logged.
    void settleHeldInserts(const std::vector<db::Column>& columns);
    // ready's test of a run in progress, mutex_ held: true when it is running (not stopping).
    bool runInProgress() const;
    void releaseToMain();

    const std::shared_ptr<db::Corvanta> database_;
    ComponentBase& type_;
    std::atomic<ThreadControl> threadControl_{ThreadControl::Stop};  // written under mutex_
    std::atomic<ThreadState> threadState_{ThreadState::Idle};       // written under mutex_
    // Set by leaveRunUnfinished, cleared by the next ready.
    std::atomic<bool> leftUnfinished_{false};
    // Set by close under mutex_, never cleared: ready looks at it under mutex_.
    std::atomic<bool> closed_{false};
    QuorStatusImpl status_;  // the worker's own while a run lasts
    const FrameworkId id_;
    SharedText name_;
    mutable std::mutex parameterMutex_;
    std::string parameter_;          // guarded by parameterMutex_
    bool parameterIsJson_ = false;   // guarded by parameterMutex_
    uint64_t parameterVersion_ = 0;  // guarded by parameterMutex_
    std::deque<ComponentOutPort> outPorts_;
    std::deque<ComponentInPort> inPorts_;
    std::filesystem::path optionalInfoFilePath_;
    std::vector<uint8_t> loadedRunningInfo_;  // the last load's content
    // The worker's own while a run lasts; written before the state leaves the run under
    // mutex_, so it is read under mutex_ once the state is Idle or Failed.
    QuorError currentError_;
    // Per out-column, the held inserts the run dropped (settleHeldInserts); the worker's own,
    // written by cleanup and read by the registration after it.
    struct HeldInsertsDropped {
        std::string column;
        uint64_t values;
        int32_t engineError;
    };
    std::vector<HeldInsertsDropped> heldDropped_;
    // addValuesPassedUntold's sum in this run; emptied as a run starts.
    std::atomic<uint64_t> passedUntold_{0};
    // Steady-clock nanoseconds of the last retryHeldInsertsIfDue that looked; any thread.
    std::atomic<int64_t> lastHeldRetry_{0};
    ComponentRunStatus runStatus_;
    std::thread thread_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // any change of state or control
    uint64_t runNumber_ = 0;           // guarded by mutex_: the latest run ready started
    uint64_t settledRun_ = 0;          // guarded by mutex_: the latest run whose premain ended
    uint64_t preparedRun_ = 0;         // guarded by mutex_: the latest run whose premain succeeded
    RepeatedLines repeatedLines_;
    // Starts refused for want of a column's synchronisation slots, by column: a client retrying
    // at once is refused as often as it asks. Apart from repeatedLines_, which every run's end
    // closes: a refused start is a run that never began, and the next refusal is no first one.
    RepeatedLines refusedStarts_;
    struct RepeatedText {
        Level level;
        std::string text;
    };
    std::mutex repeatedTextsMutex_;  // a leaf
    std::map<std::string, RepeatedText, std::less<>> repeatedTexts_;  // guarded by repeatedTextsMutex_
};

}  // namespace quor::core::fw
