// The framework object: the registry of component type descriptions, loaded types, instances
// and flowlinks, and the factory of instances and flowlinks.
//
// Locks: registryMutex_ guards the loaded types, the instances and the flowlinks. Order: the
// registry mutex, then a port's or a flowlink's lock (never both of those at once here); it is
// never taken while an instance's own mutex is held. The type descriptions, the native
// directories and the database pointer are written during start-up only, before other threads
// use the framework, and read without a lock afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "component_base.h"
#include "component_discovery.h"
#include "component_instance.h"
#include "flowlink.h"
#include "framework_id.h"
#include "lib_python_context.h"
#include "quor_time.h"

namespace quor::core::db {
class Corvanta;
}

namespace quor::core::fw {

using ComponentInfoMap = std::unordered_map<BaseId, std::unique_ptr<ComponentInfo>>;

// What getComponentInfo returns for a type nobody described.
extern const std::unique_ptr<ComponentInfo> NULL_COMPONENT_INFO;

class ComponentFramework {
public:
    // A new framework on every call.
    static std::shared_ptr<ComponentFramework> getFramework();
    // While workers live (an instance whose stop timed out), the loaded types are left in
    // place, since those workers still run their code.
    ~ComponentFramework();
    ComponentFramework(const ComponentFramework&) = delete;
    ComponentFramework& operator=(const ComponentFramework&) = delete;

    void setDatabase(const std::shared_ptr<db::Corvanta>& database) { database_ = database; }
    void addComponentPathForSo(const std::vector<std::filesystem::path>& paths);
    const std::vector<std::filesystem::path>& getComponentPathsForSo() const { return soDirectories_; }
    // Module search paths of scripted components: put at the front of the interpreter's list,
    // in their order.
    void addComponentPathForPython(const std::vector<std::filesystem::path>& paths);

    // Discovery (component_discovery.h): the native directories in order, then the scripted
    // packages; each candidate is described by the loader program reading configPath. Failures
    // are logged per candidate, directory or package; discovery itself never fails.
    void loadComponents(const std::string& configPath);
    void loadSoComponents(const std::filesystem::path& directory, const std::string& configPath);
    void loadPythonComponents(const std::string& package, const std::string& configPath);
    void loadComponentInfo(CompType type, const std::string& target, const std::string& configPath);
    // The core always starts the installed loader (CORE_LOADER_PATH); tests start the one built.
    void setLoaderPathForTesting(std::string path) { loaderPath_ = std::move(path); }

    // Discovery's registration of a type description; one under the same id is replaced.
    void addComponentInfo(std::unique_ptr<ComponentInfo> info);
    const ComponentInfoMap& getComponentInfo() const { return componentInfo_; }
    const std::unique_ptr<ComponentInfo>& getComponentInfo(const BaseId& id) const;

    bool hasComponentInstance(const FrameworkId& id) const;
    bool hasFlowlink(const FrameworkId& id) const;
    std::shared_ptr<ComponentInstance> getComponentInstance(const FrameworkId& id) const;
    std::vector<std::shared_ptr<ComponentInstance>> getComponentInstance() const;
    std::shared_ptr<Flowlink> getFlowlink(const FrameworkId& id) const;
    std::vector<std::shared_ptr<Flowlink>> getFlowlink() const;

    // QuorException 69 (id taken, tested first), 65 (type neither loaded nor described), 95
    // (a kind this build cannot load); a type's loading error is logged and passed on; the
    // instance's own construction errors are passed on. A failure registers nothing.
    std::shared_ptr<ComponentInstance> createComponentInstance(const BaseId& base, const FrameworkId& id);
    std::shared_ptr<ComponentInstance> createComponentInstance(const BaseId& base);
    // Unregisters, stops (waiting up to stopTimeoutOnDelete seconds, then going on regardless)
    // and deletes the flowlinks at both ends. Empty for an unknown id.
    std::shared_ptr<ComponentInstance> deleteComponentInstance(const FrameworkId& id);
    // The two ends of deleteComponentInstance, for a caller that waits for the stop between
    // them on its own: the instance taken out of the registry (empty for an unknown id), then,
    // once its run has ended, every flowlink still at its ports deleted. Its in-port's
    // flowlinks stay for the run's last read; a caller serialises the second with every other
    // change of flowlinks.
    std::shared_ptr<ComponentInstance> unregisterComponentInstance(const FrameworkId& id);
    void deleteFlowlinksAt(ComponentInstance& instance);

    // QuorException 66 when the id is taken.
    std::shared_ptr<Flowlink> createFlowlink(const FrameworkId& id);
    std::shared_ptr<Flowlink> createFlowlink();
    // Takes the flowlink off both ports and out of the registry; empty for an unknown id.
    std::shared_ptr<Flowlink> deleteFlowlink(const FrameworkId& id);

    // Port numbers are checked by the callers, which also serialise all changes of one flowlink.
    void linkFlowlinkSource(const std::shared_ptr<Flowlink>& flowlink,
                            const std::shared_ptr<ComponentInstance>& instance, uint8_t port);
    void unlinkFlowlinkSource(const std::shared_ptr<Flowlink>& flowlink);
    void linkFlowlinkDestination(const std::shared_ptr<Flowlink>& flowlink,
                                 const std::shared_ptr<ComponentInstance>& instance, uint8_t port);
    void unlinkFlowlinkDestination(const std::shared_ptr<Flowlink>& flowlink);

    // optionalInfoFilePath / id; the id alone when the directory is empty.
    std::filesystem::path makeOptionalInfoFilePath(const FrameworkId& id) const;

    // Tests put a C++ type in place of a loaded one here.
    void registerComponentBaseForTesting(const BaseId& id, std::unique_ptr<ComponentBase> base);

    std::string optionalInfoFilePath;
    time::QuorTime startTime;
    // How long deleteComponentInstance waits for a worker; tests shorten it.
    int stopTimeoutOnDelete = 10;

private:
    ComponentFramework() = default;
    // Loads the described type: a native library (kind 0) or a scripted module (kind 1);
    // QuorException 95 for any other kind.
    std::unique_ptr<ComponentBase> loadComponentBase(const BaseId& base, const ComponentInfo& info);

    // First: the interpreter starts before and ends after everything that uses it.
    LibPythonContext python_;
    std::string loaderPath_ = CORE_LOADER_PATH;
    bool loaderFailureReported_ = false;  // a loader that cannot run is named once, not per candidate
    std::vector<std::filesystem::path> soDirectories_;
    std::unordered_map<BaseId, std::unique_ptr<ComponentBase>> loadedTypes_;             // guarded by registryMutex_
    std::unordered_map<FrameworkId, std::shared_ptr<ComponentInstance>> instances_;   // guarded by registryMutex_
    std::unordered_map<FrameworkId, std::shared_ptr<Flowlink>> flowlinks_;            // guarded by registryMutex_
    std::shared_ptr<db::Corvanta> database_;
    ComponentInfoMap componentInfo_;
    mutable std::mutex registryMutex_;
};

}  // namespace quor::core::fw
