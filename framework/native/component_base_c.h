// Native component types: a shared library exporting __quor_component_info_v1, a pointer to its
// QUOR_COMPONENT_DEFINITION. The type copies the description at loading and reads the callbacks
// and the method table from the library's record on every use.
#pragma once

#include <memory>
#include <string>

#include "component_base.h"
#include "quorframework.h"

namespace quor::core::fw {

class ComponentBaseC : public ComponentBase {
public:
    // Opens the library (RTLD_NOW) and checks its record. Errors, each with the library closed
    // again when it was opened: 86 (path, loader text) when it cannot be opened, 83 (loader
    // text) without the symbol, 84 for a null uuid, 12 (the text) for a malformed one, 82 for a
    // null name, 85 without a main callback.
    explicit ComponentBaseC(const std::string& path);
    // The library stays loaded: code of it may still run on threads the component started.
    ~ComponentBaseC() override = default;

    std::unique_ptr<ComponentInstance> createInstance(const std::shared_ptr<db::Corvanta>& database,
                                                      const FrameworkId& id) override;

    const std::string& getLibraryPath() const { return libraryPath_; }
    const QUOR_COMPONENT_DEFINITION& getDefinition() const { return *definition_; }

private:
    std::string libraryPath_;
    const QUOR_COMPONENT_DEFINITION* definition_ = nullptr;
    void* library_ = nullptr;
};

}  // namespace quor::core::fw
