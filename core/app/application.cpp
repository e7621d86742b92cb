#include "application.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_exec_status_manager.h"
#include "component_framework.h"
#include "component_instance.h"
#include "configuration.h"
#include "core_control.h"
#include "core_interface.h"
#include "core_internal_component.h"
#include "database.h"
#include "database_corvanta.h"
#include "flowlink.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_time.h"
#include "repeated_line.h"

namespace quor::core {

namespace fs = std::filesystem;

namespace {

constexpr int64_t MEMORY_KEEP_SECONDS = 3600;
constexpr int64_t STORAGE_KEEP_MINUTES = 100000;
constexpr int STOP_TIMEOUT_SECONDS = 10;
constexpr int INTERNAL_STOP_AFTER_GIVE_UP_SECONDS = 2;
// How long the writing of the database on the way out through _exit waits for its maintenance
// lock, which a run given up on may hold for good.
constexpr std::chrono::seconds SHUTDOWN_SYNC_LOCK_WAIT{1};
// How long the shutdown waits for workers that are still counted once every registered instance
// was stopped: those ending their last steps after their join was given up.
constexpr std::chrono::seconds OUTSIDE_RUN_WAIT{2};
constexpr int FAILURE_EXIT_STATUS = 78;
// The allocator's arenas: each keeps up to 32 MiB free at its top for its next use (the engine's
// setting, M_TRIM_THRESHOLD, which malloc_trim does not undo for an arena of its own), and the C
// library makes one for each thread that runs at once, up to 8 a processor: after 100 readers of
// 6 MB answers, 20 arenas kept 295 MB. Four keep at most 128 MiB free; 53 and 82 MB were kept then.
constexpr int MALLOC_ARENAS = 4;
constexpr const char* SECOND_COMPONENT_DIR = "/usr/local/corvantavelkrin/quorcomponent";
constexpr const char* SECOND_PYTHON_PACKAGE = "/usr/local/corvantavelkrin/share/pycomponent_base.zip";

// A core exception with its code, error numbers and arguments; any other by its text.
void logFailure(const std::exception& e) {
    if (const auto* core = dynamic_cast<const QuorException*>(&e)) {
        writeLog(Level::ERROR, *core);
    } else {
        writeLog(Level::ERROR, e);
    }
}

// The instances in the order their stop is asked: every source before the instances it feeds.
// A consumer's last read waits only for sources already stopping, so a consumer told first
// could end while its source still stores values. A loop of flowlinks keeps an order among its
// members.
std::vector<std::shared_ptr<fw::ComponentInstance>> sourcesFirst(
    std::vector<std::shared_ptr<fw::ComponentInstance>> instances) {
    const std::size_t count = instances.size();
    std::vector<std::vector<std::size_t>> sources(count);
    for (std::size_t i = 0; i < count; ++i) {
        fw::ComponentInstance& instance = *instances[i];
        for (std::size_t port = 0; port < instance.getInPortCount(); ++port)
            for (const auto& flowlink : instance.getInPort(port).getFlowlinks()) {
                std::shared_ptr<fw::ComponentInstance> source = flowlink->getSource().instance.lock();
                auto found = std::find(instances.begin(), instances.end(), source);
                if (found != instances.end()) sources[i].push_back(static_cast<std::size_t>(found - instances.begin()));
            }
    }
    // depth: the longest chain of sources in front, bounded by the count where flowlinks loop.
    std::vector<std::size_t> depth(count, 0);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t source : sources[i])
                if (depth[source] + 1 > depth[i] && depth[source] < count) {
                    depth[i] = depth[source] + 1;
                    changed = true;
                }
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    std::vector<std::shared_ptr<fw::ComponentInstance>> sorted;
    sorted.reserve(count);
    for (std::size_t i : order) sorted.push_back(std::move(instances[i]));
    return sorted;
}

// Local time as the log lines write it.
std::string localTimeText(time::QuorTime t) {
    std::time_t seconds = static_cast<std::time_t>(t.seconds());
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>((t.nanoseconds() / 1'000'000) % 1000));
    return text;
}

// A previous run that left one of these in the status file ended without its shutdown: killed,
// crashed or powered off. Its data newer than the durability window may be lost.
void warnAboutUnfinishedRun(const AppExecStatusManager& status) {
    std::optional<AppExecStatus> previous = status.getPrevExecStatus();
    if (!previous) return;
    using Status = AppExecStatus::Status;
    if (previous->status != Status::Initializing && previous->status != Status::Running &&
        previous->status != Status::Finalizing)
        return;
    writeLog(Level::WARNING, "previous run did not finish: %s since %s",
             AppExecStatus::toString(previous->status).c_str(), localTimeText(previous->statusTime).c_str());
}

// The database is never closed on the way out through _exit: what it holds in memory is written
// now, the intervals still open included. A thread that still inserts may see its inserts
// refused afterwards; nothing already in memory is dropped.
void syncBeforeExit(db::Corvanta* database) {
    if (database == nullptr) return;
    try {
        if (!database->syncForShutdown(SHUTDOWN_SYNC_LOCK_WAIT))
            writeLog(Level::ERROR,
                     "database not written at shutdown: a run left unfinished holds its maintenance lock (a premain "
                     "or a column set-up); values not yet in the data files are lost");
    } catch (const std::exception& e) {
        logFailure(e);
    }
}

// Releases the start-up routine's objects in reverse order, so that the database is closed (its
// last synchronisation written, its files closed) and the engine ended before the caller records
// Finished. A holder left somewhere would keep the database open: it is then written in shutdown
// mode and the engine left running, since ending it under an open database would lose more.
template <typename Interface, typename Control, typename Framework, typename Engine>
void closeDatabase(Interface& coreInterface, Control& control, Framework& framework,
                   std::shared_ptr<db::Corvanta>& database, Engine& engine) {
    std::weak_ptr<db::Corvanta> watch = database;
    coreInterface.reset();
    control.reset();
    framework.reset();
    database.reset();
    if (std::shared_ptr<db::Corvanta> held = watch.lock()) {
        writeLog(Level::WARNING, "database still held at shutdown: written in shutdown mode, left open");
        syncBeforeExit(held.get());
        new std::shared_ptr<db::Corvanta>(std::move(held));
        engine.release();
        return;
    }
    engine.reset();
}

// 100 ms, resumed for the rest when a signal interrupts it.
void sleepStep() {
    timespec rest{0, 100'000'000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::shared_ptr<Application> Application::app;

Application::~Application() {
    delete context_.exchange(nullptr, std::memory_order_acq_rel);
}

std::shared_ptr<Application>& Application::createInstance() {
    if (!app) app.reset(new Application());
    return app;
}

std::shared_ptr<Application>& Application::getInstance() { return app; }

void handleSignal(int) {
    if (const std::shared_ptr<Application>& application = Application::getInstance()) application->goFinish();
}

void Application::listenSignal() {
    signal(SIGINT, handleSignal);
    signal(SIGTERM, handleSignal);
    signal(SIGPIPE, SIG_IGN);
}

Application::RunningContext& Application::context() {
    RunningContext* context = context_.load(std::memory_order_acquire);
    if (context == nullptr) throw QuorException(ErrorId::CORE_UNKNOWN);
    return *context;
}

std::shared_ptr<db::Corvanta>& Application::getCorvanta() { return context().database; }
std::shared_ptr<fw::ComponentFramework>& Application::getFramework() { return context().framework; }
std::shared_ptr<AppExecStatusManager>& Application::getAppExecStatusManager() { return context().status; }
interface::CoreControl& Application::getCoreControl() { return context().control; }
interface::CoreInterface& Application::getCoreInterface() { return context().coreInterface; }

void Application::publish(std::unique_ptr<RunningContext> context) {
    delete context_.exchange(context.release(), std::memory_order_acq_rel);
}

void Application::withdraw() {
    RunningContext* old = context_.exchange(nullptr, std::memory_order_acq_rel);
    // A thread that still runs may be reading the record it loaded before the exchange.
    if (!abandoned_) delete old;
}

bool Application::stopInstances(fw::ComponentFramework& framework,
                                 std::vector<std::shared_ptr<fw::ComponentInstance>>& stopped) {
    const fw::FrameworkId internalId{CORE_INTERNAL_INSTANCE_ID};
    std::vector<std::shared_ptr<fw::ComponentInstance>> snapshot;
    for (std::shared_ptr<fw::ComponentInstance>& instance : framework.getComponentInstance())
        if (instance->getId() != internalId && std::find(stopped.begin(), stopped.end(), instance) == stopped.end())
            snapshot.push_back(std::move(instance));
    snapshot = sourcesFirst(std::move(snapshot));
    bool allEnded = true;
    // Closed, not only stopped: a start under way (its premain running) is asked to stop as a
    // run is, and refused; none begins after this.
    for (const auto& instance : snapshot) instance->close();
    // One bound for all of them, since they wind down side by side: two runs that would not end
    // cost the shutdown 10 s, not 20.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(STOP_TIMEOUT_SECONDS);
    for (const auto& instance : snapshot) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (!instance->stop(true, static_cast<int>(std::max<int64_t>(0, left.count())))) {
            writeLog(Level::ERROR, "could not stop component [%s]", instance->getName()->c_str());
            allEnded = !instance->leaveRunUnfinished() && allEnded;
        }
        stopped.push_back(instance);
    }
    std::shared_ptr<fw::ComponentInstance> internal = framework.getComponentInstance(internalId);
    if (internal && std::find(stopped.begin(), stopped.end(), internal) == stopped.end()) {
        internal->close();
        // After a run was given up on (which may hold the database's maintenance lock for good)
        // the built-in instance's own wait is short, so that the shutdown keeps its bound.
        if (!internal->stop(true, allEnded ? STOP_TIMEOUT_SECONDS : INTERNAL_STOP_AFTER_GIVE_UP_SECONDS)) {
            writeLog(Level::ERROR, "could not stop coreinternal");
            allEnded = !internal->leaveRunUnfinished() && allEnded;
        }
        stopped.push_back(std::move(internal));
    }
    if (!allEnded) abandoned_ = true;
    return allEnded;
}

void Application::abandonRunsOutsideTheRegistry() {
    // Every run of a registered instance has ended or was given up on by now; a worker still
    // counted belongs to an instance taken out of the registry while its run went on, which
    // the destructors of the process would free under it.
    if (abandoned_) return;
    const auto deadline = std::chrono::steady_clock::now() + OUTSIDE_RUN_WAIT;
    while (fw::ComponentInstance::liveWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int live = fw::ComponentInstance::liveWorkerCount();
    if (live == 0) return;
    writeLog(Level::ERROR, "%d component runs outlive their instances at shutdown", live);
    abandoned_ = true;
}

void Application::mainInternal() {
    ::mallopt(M_ARENA_MAX, MALLOC_ARENAS);  // before any thread of the core takes an arena
    running_.store(true);
    listenSignal();
    if (console) std::printf("load configuration from %s\n", configFilePath.c_str());
    Configuration config = Configuration::load(configFilePath.string());
    LogWriter::init(config.logDir, config.logMaxKeepDays, config.logLevel, config.logRotationSize,
                    config.logMaxLogFiles, !console);
    // Below a nanosecond, an interval above 0 is the shortest there is, not none.
    setRepeatedLineIntervalNs(std::max<int64_t>(1, static_cast<int64_t>(config.logRepeatedLineInterval * 1e9)));
    writeLog(Level::INFO, "start logging.");
    auto status = std::make_shared<AppExecStatusManager>(config.appExecStatusFilePath);
    warnAboutUnfinishedRun(*status);
    status->setInitializing();
    fs::path root = programPath.parent_path().parent_path();
    writeLog(Level::INFO, "initialize database.");
    // On the heap so that it can be left alive for an instance thread that would not stop.
    auto engine = std::make_unique<db::Database>(db::init(config.failureDetectionLogPath));

    std::shared_ptr<db::Corvanta> database;
    std::shared_ptr<fw::ComponentFramework> framework;
    std::unique_ptr<interface::CoreControl> control;
    std::unique_ptr<interface::CoreInterface> coreInterface;
    // Instances already stopped, so that a second pass stops only the ones created since.
    std::vector<std::shared_ptr<fw::ComponentInstance>> stopped;

    // Ends what start-up or shutdown left running, before the objects go in reverse order. An
    // instance thread that outlives its stop keeps the framework, the database and the engine
    // alive: they are left to the process's end.
    auto cleanUp = [&] {
        if (framework) stopInstances(*framework, stopped);
        if (coreInterface) coreInterface->stop();
        withdraw();
        stopped.clear();
        if (abandoned_) {
            syncBeforeExit(database.get());
            new std::shared_ptr<fw::ComponentFramework>(framework);
            new std::shared_ptr<db::Corvanta>(database);
            engine.release();
        }
    };

    try {
        writeLog(Level::INFO, "open database.");
        time::QuorTime t0 = time::QuorTime::now();
        database = db::openCorvanta(config.databasePath.string(), config.fileTypeDatabasePath,
                                    config.databaseAdditionalParameter);
        database->setKeepTimes(MEMORY_KEEP_SECONDS, STORAGE_KEEP_MINUTES, STORAGE_KEEP_MINUTES, STORAGE_KEEP_MINUTES);

        writeLog(Level::INFO, "setting component framework.");
        framework = fw::ComponentFramework::getFramework();
        framework->startTime = time::QuorTime::now();
        framework->setDatabase(database);
        if (!loaderPathForTesting.empty()) framework->setLoaderPathForTesting(loaderPathForTesting);
        framework->addComponentPathForSo({root / "quorcomponent", SECOND_COMPONENT_DIR});
        framework->addComponentPathForSo(config.componentSoDirs);
        framework->addComponentPathForPython(config.componentPythonPaths);
        framework->addComponentPathForPython({root / "share/pycomponent_base.zip", SECOND_PYTHON_PACKAGE});
        framework->optionalInfoFilePath = config.optionalInfoFilePath.string();
        framework->loadComponents(configFilePath.string());

        control = std::make_unique<interface::CoreControl>(framework, database);
        coreInterface = std::make_unique<interface::CoreInterface>(config.apiAddress, config.apiPort, *control);
        coreInterface->fileTypeDataDirectory = config.fileTypeDatabasePath.string();

        publish(std::unique_ptr<RunningContext>(
            new RunningContext{database, framework, status, *control, *coreInterface}));

        startCoreInternalComponent(framework, t0);
        writeLog(Level::INFO, "component '%s' started.", CORE_INTERNAL_INSTANCE_NAME);

        coreInterface->start();
        status->setRunning();
        writeLog(Level::INFO, "core initialization finished and begins running loop");
    } catch (const std::exception& e) {
        logFailure(e);
        status->setError();
        cleanUp();
        throw;
    }

    try {
        while (running_.load()) sleepStep();

        writeLog(Level::INFO, "received stop signal.  core running loop exited.");
        status->setFinalizing();
        // From here clients may still read, but nothing they send creates or starts an instance.
        control->refuseChanges();
        writeLog(Level::INFO, "try to stop all components.");
        stopInstances(*framework, stopped);
        writeLog(Level::INFO, "all components stopped.");
        coreInterface->stop();
        writeLog(Level::INFO, "core interface stopped.");
        // Until the interface stopped, clients could create and start more instances.
        stopInstances(*framework, stopped);
        abandonRunsOutsideTheRegistry();
        withdraw();
        stopped.clear();
        if (abandoned_) {
            // An instance thread still runs: nothing it uses may be destroyed under it, so the
            // database is written whole and left open, and the process ends without running a
            // destructor. The run that thread belongs to never ended: the shutdown did not
            // finish what it was asked, and the status file says Error, not Finished.
            syncBeforeExit(database.get());
            writeLog(Level::ERROR, "shutdown left component runs unfinished: the database was left open");
            writeLog(Level::INFO, "core main finished.");
            status->setError();
            std::fflush(stdout);
            std::fflush(stderr);
            _exit(0);
        }
        closeDatabase(coreInterface, control, framework, database, engine);
        writeLog(Level::INFO, "core main finished.");
        // Only now: a kill before this point leaves "Finalizing", and the next run says so.
        status->setFinished();
    } catch (const std::exception& e) {
        logFailure(e);
        status->setError();
        cleanUp();
    }
}

void Application::main() {
    int exitStatus = 0;
    try {
        mainInternal();
    } catch (const QuorException& e) {
        std::fprintf(stderr, "[0x%08x,%d,%d] %s", e.getCode(), e.getSysErrno(), e.getDbErrno(), e.what());
        for (const std::string& arg : e.getArgs()) std::fprintf(stderr, ":%s", arg.c_str());
        std::fprintf(stderr, "\n");
        exitStatus = FAILURE_EXIT_STATUS;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        exitStatus = FAILURE_EXIT_STATUS;
    } catch (...) {
        std::fprintf(stderr, "Unexpected error\n");
        exitStatus = FAILURE_EXIT_STATUS;
    }
    if (abandoned_) {
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(exitStatus);
    }
    std::exit(exitStatus);
}

}  // namespace quor::core
