// A fixture over the test plug-in (plugins/test_plugin.c): the framework of FrameworkTest with the
// plug-in described, its hook table reachable, and native instances made through the framework.
// The hooks are plain functions, so tests report through globals they reset themselves.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "component_base_c.h"
#include "component_instance_c.h"
#include "test_component.h"

namespace quor::core::fw::testing {

// The plug-in's hook table (same layout as in test_plugin.c).
struct PluginHooks {
    bool (*constructor)(QUOR_COMPONENT, QUOR_STATUS);
    bool (*premain)(QUOR_COMPONENT, const char*, QUOR_STATUS);
    bool (*main)(QUOR_COMPONENT, const char*, QUOR_STATUS);
    void (*postmain)(QUOR_COMPONENT, const char*);
    void (*destructor)(QUOR_COMPONENT);
    void (*stop)(QUOR_COMPONENT);
};

inline const BaseId PLUGIN_BASE(std::string("7d3f0c2e-4b1a-4c8e-9f00-0123456789ab"));

// The address of a symbol of a library the process has loaded already.
inline void* loadedSymbol(const char* path, const char* symbol) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << path;
    if (handle == nullptr) return nullptr;
    void* address = dlsym(handle, symbol);
    dlclose(handle);  // the type keeps its own reference
    return address;
}

inline PluginHooks& hooksOf(const char* path) {
    return *static_cast<PluginHooks*>(loadedSymbol(path, "test_plugin_hooks"));
}

class NativeInstance : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        describe(PLUGIN_BASE, QUOR_TEST_PLUGIN_OK);
        // The library is opened by the first creation; open it here to reach its hooks.
        ComponentBaseC warmUp(QUOR_TEST_PLUGIN_OK);
        hooks_ = &hooksOf(QUOR_TEST_PLUGIN_OK);
        *hooks_ = PluginHooks{};
    }
    void TearDown() override {
        FrameworkTest::TearDown();
        *hooks_ = PluginHooks{};
    }
    void describe(const BaseId& base, const char* path) {
        auto info = std::make_unique<ComponentInfo>();
        info->id = base;
        info->type = CompType::Native;
        info->target = path;
        framework_->addComponentInfo(std::move(info));
    }
    std::shared_ptr<ComponentInstanceC> createNative(const std::string& id, const BaseId& base = PLUGIN_BASE) {
        auto instance = std::dynamic_pointer_cast<ComponentInstanceC>(
            framework_->createComponentInstance(base, FrameworkId(id)));
        if (instance) instance->setName("native");
        return instance;
    }

    PluginHooks* hooks_ = nullptr;
};

}  // namespace quor::core::fw::testing
