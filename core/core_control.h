// The control service: every operation the HTTP control interface (and the database query
// component) performs on component types, instances, ports and settings is one member of
// CoreControl. An operation answers with a record led by the HTTP status, or throws
// CoreInterfaceException with the status and a catalogue error; any other core exception of
// the framework or the database passes through (the HTTP interface answers it with 500).
//
// Locks, in the order they are taken:
//   controlLock_ (here) -> the framework's registry mutex -> a port's or a flowlink's mutex
// Every operation holds controlLock_ from its start to its end, waits on component threads
// included: shared when it only reads, exclusive when it changes anything, so changes are
// serialised against each other and against all readers. The lock is not recursive and no
// operation calls another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_serialize_deserialize.h"

namespace quor::core::db {
class Corvanta;
}
namespace quor::core::fw {
class ComponentFramework;
class ComponentInstance;
class ComponentOutPort;
}  // namespace quor::core::fw

namespace quor::core::interface {

// The built-in instance "coreinternal" the application creates at start-up, and its type.
inline constexpr const char* CORE_INTERNAL_INSTANCE_ID = "j2dm989c915jka6zatphtkt6rr";
inline constexpr const char* CORE_INTERNAL_BASE_ID = "696a0176-c8ae-43a7-a015-8f424296d8b5";

// What an operation answers: the HTTP status (200, 201, 202 or 204) and the payload.
template <typename Payload>
struct ApiResult {
    int32_t status;
    Payload payload;
};

using ComponentBaseMap = std::unordered_map<std::string, ComponentBaseInfo>;

class CoreControl {
public:
    CoreControl(std::shared_ptr<fw::ComponentFramework> framework, std::shared_ptr<db::Corvanta> database);
    CoreControl(const CoreControl&) = delete;
    CoreControl& operator=(const CoreControl&) = delete;

    // Shared. Every described type by its id text.
    ApiResult<ComponentBaseMap> getComponentbases();
    // Shared. A text that is no UUID throws QuorException 12 (the text), unconverted; an id no
    // type has: 404, error 134 (the text).
    ApiResult<ComponentBaseInfo> getComponentbaseId(const std::string& id);

    // Shared. The out-port's column settings. No instance with the id: 404, error 134 (the id);
    // a port outside the instance's out-port list (status port 0 included in it): 404, error
    // 135 (the id, the port).
    ApiResult<std::vector<OutportSetting>> getOutportSetting(const std::string& id, int64_t port);
    // Exclusive. The same checks, then every setting is built (makeTargetColumnSetting, whose
    // 400s it passes on) before the port's list is replaced as a whole, so a refused request
    // changes nothing. Answers the list read back from the port.
    ApiResult<std::vector<OutportSetting>> setOutportSetting(const std::string& id, int64_t port,
                                                            std::vector<OutportSetting> settings);

    // Diagnostics, always 200 and "hello". 1 and 2 (no lock): every column named "c0/..." set
    // inactive or active. 3: holds the lock shared for 5 s; 4: exclusive for 10 s; each logs at
    // INFO when it begins, when it has the lock and when it ends, with the thread's id.
    ApiResult<std::string> test(int32_t selector);

    // The pause of test 3 and 4 (by default a sleep resumed after signals); tests put a latch
    // in its place to hold the lock for as long as they need.
    void setTestPauseForTesting(std::function<void(std::chrono::seconds)> pause);

private:
    // 404, error 134 (the id) when there is none.
    std::shared_ptr<fw::ComponentInstance> findInstance(const std::string& id) const;
    // 404, error 135 (the id, the port) unless 0 <= port < the instance's out-port count.
    static fw::ComponentOutPort& findOutPort(fw::ComponentInstance& instance, const std::string& id,
                                             int64_t port);
    static std::vector<OutportSetting> readSettings(const fw::ComponentOutPort& port);

    std::shared_ptr<fw::ComponentFramework> framework_;
    std::shared_ptr<db::Corvanta> database_;
    std::shared_mutex controlLock_;
    std::function<void(std::chrono::seconds)> testPause_;  // set before operations run
};

}  // namespace quor::core::interface
