#include "maintenance.h"

#include <sd.h>
#include <sdts_win.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "data_loss_reporter.h"
#include "database_corvanta.h"
#include "quor_exception.h"
#include "quor_time.h"

namespace quor::core::coreinternal {

namespace {

using Clock = std::chrono::steady_clock;

// Enough to name the trouble; a longer list would only repeat it in the status record.
constexpr std::size_t MAX_UNREMOVABLE_IN_STATUS = 16;
// A reporter read delivers at most ten lines; a pass stops after this many reads so that a
// flood of old lines cannot hold up the synchronisation.
constexpr int MAX_DATA_LOSS_READS = 100;

// The engine's text of the cause of the call that just failed on this thread: it names the
// column or file concerned. Read before any other engine call, which would clear it.
std::string engineCauseText() {
    const char* text = sd_get_cause_err_msg();
    return text != nullptr ? text : "";
}

// An engine call outside the database object failed; its error number is the cause.
struct EngineFailure : std::runtime_error {
    EngineFailure(const char* call, int32_t dbErrno, const std::string& cause)
        : std::runtime_error(std::string(call) + " failed" + (cause.empty() ? "" : ": " + cause)), dbErrno(dbErrno) {}
    int32_t dbErrno;
};

// Runs a maintenance call of the database object, whose exception names an engine failure by
// its number alone (these calls give no extra argument): the engine's text is added to it.
template <typename Call>
void withEngineCause(Call call) {
    try {
        call();
    } catch (const QuorDbException& e) {
        const std::string cause = engineCauseText();
        if (e.getDbErrno() == 0 || cause.empty() || !e.getArgs().empty()) throw;
        throw QuorDbException(e.getErrorId(), e.getDbErrno(), cause);
    }
}

// The exception being handled, as the numbers and text of a failure.
Failure currentFailure() {
    try {
        throw;
    } catch (const EngineFailure& e) {
        return Failure{0, 0, e.dbErrno, e.what()};
    } catch (const QuorException& e) {
        Failure f{e.getCode(), e.getSysErrno(), e.getDbErrno(), e.what()};
        for (const std::string& arg : e.getArgs()) f.message += ":" + arg;
        return f;
    } catch (const std::exception& e) {
        return Failure{0, 0, 0, e.what()};
    } catch (...) {
        return Failure{0, 0, 0, "unknown exception"};
    }
}

// UTC, as the data files name their times.
std::string utcText(time::QuorTime t) {
    std::time_t seconds = static_cast<std::time_t>(t.seconds());
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

const char* lossClassText(int32_t failureClass) {
    switch (failureClass) {
    case db::DATA_LOSS_ACCESS: return "a data file could not be accessed";
    case db::DATA_LOSS_CORRUPTION: return "a data file is damaged";
    case db::DATA_LOSS_INTERRUPTED: return "a data file was left half-written";
    }
    return "data file trouble";
}

const char* kindText(char kind) {
    switch (kind) {
    case 'H': return "high-rate";
    case 'M': return "fixed-rate";
    case 'L': return "low-rate";
    }
    return "unknown-kind";
}

}  // namespace

void StopSignal::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_ = false;
}

void StopSignal::ask() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return asked_; });
    return asked_;
}

struct Maintenance::Reporter {
    db::DataLossReporter reader;
};

Maintenance::Maintenance(QUOR_COMPONENT component, std::shared_ptr<db::Corvanta> database,
                         const MaintenancePlan& plan)
    : component_(component), database_(std::move(database)), plan_(plan), status_(quor_status_alloc()) {
    reporter_ = std::make_unique<Reporter>(
        Reporter{database_->getDataLossReporter(time::QuorTime(plan_.startNanoseconds))});
}

Maintenance::~Maintenance() { quor_status_free(status_); }

void Maintenance::run(StopSignal& stop) {
    struct Slot {
        Task task;
        std::chrono::seconds interval;
        Clock::time_point next;
    };
    const Clock::time_point start = Clock::now();
    // Deletions and the data-loss report run once at start (a core restarted often still gets
    // them, and a crash's half-written files are reported at once); synchronisation first after
    // one interval, when there is something to write.
    std::array<Slot, 4> slots{{
        {Task::Synchronise, plan_.synchronise, start + plan_.synchronise},
        {Task::DeleteOldData, plan_.deleteOldData, start},
        {Task::DeleteExpiredFiles, plan_.deleteExpiredFiles, start},
        {Task::ReportDataLoss, plan_.reportDataLoss, start},
    }};
    registerStatus();
    for (;;) {
        // With every task off the loop only waits for its stop.
        Clock::time_point wake = Clock::now() + std::chrono::hours(1);
        for (const Slot& s : slots)
            if (s.interval.count() > 0) wake = std::min(wake, s.next);
        if (stop.waitUntil(wake)) {
            database_->fileStore().closeRemoveFailureLines();
            return;
        }
        Clock::time_point now = Clock::now();
        bool ran = false;
        for (Slot& s : slots) {
            if (s.interval.count() == 0 || s.next > now) continue;
            runTask(s.task);
            if (s.task == Task::Synchronise) runTask(Task::WindowTimer);
            ran = true;
            // A pass that overran its interval is not made up in a burst.
            s.next += s.interval;
            if (s.next <= Clock::now()) s.next = Clock::now() + s.interval;
        }
        if (ran) registerStatus();
    }
}

void Maintenance::runTask(Task task) {
    FailureTracker::Change change;
    try {
        switch (task) {
        case Task::Synchronise: synchronise(); break;
        case Task::WindowTimer: stepWindowTimer(); break;
        case Task::DeleteOldData: deleteOldData(); break;
        case Task::DeleteExpiredFiles: deleteExpiredFiles(); break;
        case Task::ReportDataLoss: reportDataLoss(); break;
        }
        change = failures_.succeeded(task);
    } catch (...) {
        change = failures_.failed(task, currentFailure());
    }
    if (change == FailureTracker::Change::NewCause) {
        const Failure& f = *failures_.current(task);
        quor_log_component(component_, QUOR_LOG_LEVEL_ERROR, "%s failed: [0x%08x,%d,%d] %s", taskName(task), f.code,
                           f.sysErrno, f.dbErrno, f.message.c_str());
    } else if (change == FailureTracker::Change::Recovered) {
        quor_log_component(component_, QUOR_LOG_LEVEL_INFO, "%s works again", taskName(task));
    }
}

void Maintenance::synchronise() {
#ifdef COREINTERNAL_HOLD_SYNC_ENV
    // The core's tests build this variant to hold the synchronisation back, as a stalled disk
    // would, for as long as the file the environment variable names exists: a stored column's
    // ring then fills with unwritten values and refuses inserts, whatever the machine's speed.
    if (const char* hold = std::getenv(COREINTERNAL_HOLD_SYNC_ENV); hold != nullptr && ::access(hold, F_OK) == 0)
        return;
#endif
    withEngineCause([this] { database_->syncColumnDataToStorage(); });
}

void Maintenance::stepWindowTimer() {
    if (sdts_rtwin_timer(database_->engineHandle(), time::QuorTime::now().seconds(), 0) < 0)
        throw EngineFailure("sdts_rtwin_timer()", sd_get_err(), engineCauseText());
}

void Maintenance::deleteOldData() {
    withEngineCause([this] { database_->deleteOldColumnDataFromStorage(); });
}

void Maintenance::deleteExpiredFiles() {
    std::vector<std::filesystem::path> left = database_->deleteOldFileTypeColumnData();
    std::set<std::string> now;
    for (const std::filesystem::path& path : left) {
        const std::string& text = path.string();
        // A store refusing removals refuses every file alike: the first is named, the rest are
        // counted on the instance's repeated line; every one stays listed in the status.
        if (unremovable_.count(text) == 0)
            quor_log_component_repeated(component_, "expired file could not be removed", QUOR_LOG_LEVEL_WARNING,
                                        "expired file could not be removed (tried again every pass): %s",
                                        text.c_str());
        now.insert(text);
    }
    unremovable_ = std::move(now);
}

void Maintenance::reportDataLoss() {
    for (int read = 0; read < MAX_DATA_LOSS_READS; ++read) {
        std::vector<db::DataLossInfo> lines = reporter_->reader.read();
        for (const db::DataLossInfo& loss : lines) {
            time::QuorTime end = loss.fileTime + loss.filePeriod.count();
            quor_log_component(component_, QUOR_LOG_LEVEL_WARNING,
                               "data loss: %s (%s %s) in %s: %s columns, samples from %s to %s; engine error %d, "
                               "system error %d",
                               lossClassText(loss.failureClass), loss.operation.c_str(), loss.item.c_str(),
                               loss.file.c_str(), kindText(loss.fileKind), utcText(loss.fileTime).c_str(),
                               utcText(end).c_str(), loss.dbErrno, loss.systemErrno);
        }
        // A full read means more lines may wait.
        if (lines.size() < 10) return;
    }
}

void Maintenance::registerStatus() {
    if (status_ == nullptr) return;
    quor_status_clear(status_);
    for (std::size_t i = 0; i < TASK_COUNT; ++i) {
        const std::optional<Failure>& f = failures_.current(static_cast<Task>(i));
        if (!f) continue;
        QUOR_ERROR_INFO info{};
        info._error_type_index = static_cast<int>(i);
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_U64;
        info._error_parameter[0].u64 = f->code;
        info._error_parameter[1].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[1].i64 = f->sysErrno;
        info._error_parameter[2].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[2].i64 = f->dbErrno;
        info._error_parameter[3].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[3].str = f->message.c_str();
        quor_status_add_error(status_, info);
    }
    std::size_t listed = 0;
    for (const std::string& path : unremovable_) {
        if (listed++ == MAX_UNREMOVABLE_IN_STATUS) break;
        QUOR_ERROR_INFO info{};
        info._error_type_index = FILE_NOT_REMOVED_ERROR;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[0].str = path.c_str();
        quor_status_add_error(status_, info);
    }
    quor_component_register_status(component_, status_);
}

}  // namespace quor::core::coreinternal
