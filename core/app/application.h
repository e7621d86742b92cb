// The core process: one object per process that the core executable creates, fills in and runs.
//
//   created --main--> starting --start-up done--> running --SIGINT/SIGTERM--> stopping --> ended
//                        |                                                        (exit 0)
//                        +--failure--> ended (exit 78, one line on standard error)
//
// While the core runs, the running context gives other threads (HTTP handlers, component
// instances) the database, the framework, the status manager, the control service and the HTTP
// interface. It is published with release and read with acquire, without a lock; the getters
// throw QuorException 3 while none is published.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quor::core {

namespace db {
class Corvanta;
}
namespace fw {
class ComponentFramework;
class ComponentInstance;
}  // namespace fw
namespace interface {
class CoreControl;
class CoreInterface;
}  // namespace interface
class AppExecStatusManager;

class Application {
public:
    static std::shared_ptr<Application>& createInstance();
    static std::shared_ptr<Application>& getInstance();

    // Runs mainInternal and ends the process: 0 after the shutdown, 78 after a start-up failure.
    [[noreturn]] void main();
    void mainInternal();

    // handleSignal for SIGINT and SIGTERM, SIGPIPE ignored.
    static void listenSignal();
    // Clears the running flag; safe in a signal handler.
    void goFinish() { running_.store(false); }

    std::shared_ptr<db::Corvanta>& getCorvanta();
    std::shared_ptr<fw::ComponentFramework>& getFramework();
    std::shared_ptr<AppExecStatusManager>& getAppExecStatusManager();
    interface::CoreControl& getCoreControl();
    interface::CoreInterface& getCoreInterface();

    std::filesystem::path configFilePath;
    std::filesystem::path programPath;  // <root>/bin/<name>
    bool console = true;
    // Empty in the core: discovery starts the installed loader. The tests' build of the core
    // executable names the loader of the build tree here.
    std::string loaderPathForTesting;

    ~Application();

private:
    struct RunningContext {
        std::shared_ptr<db::Corvanta> database;
        std::shared_ptr<fw::ComponentFramework> framework;
        std::shared_ptr<AppExecStatusManager> status;
        interface::CoreControl& control;
        interface::CoreInterface& coreInterface;
    };

    Application() = default;
    RunningContext& context();
    void publish(std::unique_ptr<RunningContext> context);
    void withdraw();
    // Stops the instances not yet in stopped (all but the built-in one first, in parallel, then
    // the built-in one), logging each that does not end; false when one still runs.
    bool stopInstances(fw::ComponentFramework& framework,
                       std::vector<std::shared_ptr<fw::ComponentInstance>>& stopped);
    // Once the instances are stopped: a run still counted outside them is given up on as an
    // unfinished one is (the process ends by _exit).
    void abandonRunsOutsideTheRegistry();

    static std::shared_ptr<Application> app;

    // Owned here; a withdrawn record is kept while an instance thread may still hold it.
    std::atomic<RunningContext*> context_{nullptr};
    static_assert(std::atomic<bool>::is_always_lock_free, "the running flag is written by a signal handler");
    std::atomic<bool> running_{false};
    // An instance thread outlived its stop: nothing it uses may be destroyed, so the process
    // ends with _exit.
    bool abandoned_ = false;
};

void handleSignal(int signal);

}  // namespace quor::core
