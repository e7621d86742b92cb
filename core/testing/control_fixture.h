// The control service's test fixture: a real framework over a real database in a temporary
// folder, with the native test components of plugins/ found by discovery, and a
// CoreControl on both.
//
// registerTestComponents is the one place that makes the test components known: it runs the
// framework's own discovery over the plug-in folder with the loader program this build made,
// so every test type is described in a child process exactly as the core finds installed
// ones. Each CTest case runs in a process of its own, so a process holds one framework (and
// the interpreter it owns) at a time.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component_framework.h"
#include "core_control.h"
#include "core_interface_exception.h"
#include "database.h"
#include "database_corvanta.h"
#include "../foundation/tests/test_dir.h"
#include "../../framework/testing/test_component.h"

namespace quor::core::interface::testing {

// Ids of the two test types (plugins/control_test_plugin.c).
inline const std::string FULL_TYPE_ID = "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d";  // 2 in, 2 out
inline const std::string BARE_TYPE_ID = "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5e";  // 0 in, 1 out

// The loader reads its configuration file (-c) before it describes anything; configPath names
// one written for the test.
inline void registerTestComponents(fw::ComponentFramework& framework, const std::filesystem::path& folder,
                                   const std::filesystem::path& configPath) {
    framework.addComponentPathForSo({folder});
    framework.setLoaderPathForTesting(QUOR_CORE_LOADER_PATH);
    framework.loadComponents(configPath.string());
}

// The smallest configuration the loader accepts.
inline void writeLoaderConfiguration(const std::filesystem::path& path) {
    std::ofstream(path) << R"({"api": {"address": "127.0.0.1", "port": 1}})";
}

// A symbol of the full test type's library as the framework loaded it; null when it is not
// loaded.
template <typename T>
T* fullTypeSymbol(const char* name) {
    const std::string path = std::string(QUOR_CORE_TEST_PLUGIN_DIR) + "/libquor_control_test_full.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    auto* symbol = static_cast<T*>(dlsym(library, name));
    dlclose(library);  // the framework's own handle keeps it loaded
    return symbol;
}

// Mains running in instances of the full test type, as the library counts them; -1 when it is
// not loaded.
inline int mainsRunning() {
    int* count = fullTypeSymbol<int>("control_test_mains_running");
    return count == nullptr ? -1 : __atomic_load_n(count, __ATOMIC_SEQ_CST);
}

// Premains of "slow_premain" instances waiting to be let go, and letting them go (or not).
inline int premainsWaiting() {
    int* count = fullTypeSymbol<int>("control_test_premains_waiting");
    return count == nullptr ? -1 : __atomic_load_n(count, __ATOMIC_SEQ_CST);
}
inline void releasePremains(bool release) {
    if (int* flag = fullTypeSymbol<int>("control_test_premain_release")) __atomic_store_n(flag, release ? 1 : 0, __ATOMIC_SEQ_CST);
}

// Lets the mains of "slow_stop" instances end at a stop (or not).
inline void releaseSlowStops(bool release) {
    if (int* flag = fullTypeSymbol<int>("control_test_stop_release")) __atomic_store_n(flag, release ? 1 : 0, __ATOMIC_SEQ_CST);
}

// The full type's phase letters so far ('P' premain succeeded, 'F' failed, 'M' main began).
inline std::string phaseEvents() {
    int* count = fullTypeSymbol<int>("control_test_event_count");
    char* events = fullTypeSymbol<char>("control_test_events");
    if (count == nullptr || events == nullptr) return {};
    std::string out;
    int n = std::min(__atomic_load_n(count, __ATOMIC_SEQ_CST), 256);
    for (int i = 0; i < n; ++i) out.push_back(__atomic_load_n(&events[i], __ATOMIC_SEQ_CST));
    return out;
}
inline void resetPhaseEvents() {
    if (int* count = fullTypeSymbol<int>("control_test_event_count")) __atomic_store_n(count, 0, __ATOMIC_SEQ_CST);
}

using fw::testing::eventually;

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = db::openCorvanta((tmp_ / "db").string(), tmp_ / "files", "");
        database_->setKeepTimes(3600, 100000, 100000, 100000);
        framework_ = fw::ComponentFramework::getFramework();
        framework_->setDatabase(database_);
        writeLoaderConfiguration(tmp_ / "quor_config.json");
        registerTestComponents(*framework_, QUOR_CORE_TEST_PLUGIN_DIR, tmp_ / "quor_config.json");
        control_ = std::make_unique<CoreControl>(framework_, database_);
    }
    void TearDown() override {
        control_.reset();
        // Every run a test started must have ended before the database goes.
        for (const auto& instance : framework_->getComponentInstance()) instance->stop(true, 20);
        framework_.reset();
    }

    // An instance of a test type, named after its id.
    std::shared_ptr<fw::ComponentInstance> create(const std::string& id, const std::string& type = FULL_TYPE_ID) {
        auto instance = framework_->createComponentInstance(fw::BaseId(type), fw::FrameworkId(id));
        instance->setName(id);
        return instance;
    }

    quor::core::testing::TempDir tmp_;
    db::Database engine_ = db::init("");
    std::shared_ptr<db::Corvanta> database_;
    std::shared_ptr<fw::ComponentFramework> framework_;
    std::unique_ptr<CoreControl> control_;
};

// What an operation threw: its HTTP status, error id and arguments.
struct Refusal {
    int32_t status = 0;  // 0: no CoreInterfaceException
    ErrorId error = ErrorId::CORE_NONE;
    std::vector<std::string> args;
};

inline Refusal refusalOf(const std::function<void()>& operation) {
    Refusal out;
    try {
        operation();
    } catch (const CoreInterfaceException& e) {
        out = {e.getHttpStatus(), e.getErrorId(), e.getArgs()};
    } catch (const QuorException& e) {
        out = {0, e.getErrorId(), e.getArgs()};
    }
    return out;
}

}  // namespace quor::core::interface::testing
