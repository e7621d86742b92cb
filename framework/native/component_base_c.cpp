/*
 * Loads a component type from a shared library. The constructor follows the exported symbol to the
 * library's record, checks it and copies id, name, tag, port counts, error types and method names
 * into the type, while the callbacks stay in the record. createInstance passes the new instance a
 * reference to this type, so the type has to outlive its instances.
 */
#include "component_base_c.h"

#include <dlfcn.h>

#include "component_instance_c.h"
#include "quor_exception.h"
#include "quor_uuid.h"

namespace quor::core::fw {

namespace {

constexpr const char* DEFINITION_SYMBOL = "__quor_component_info_v1";
constexpr std::size_t MAX_PARAMETER_NAMES = 8;

// dlerror gives null when nothing is pending and clears the text it returns, so a failure can be
// read only once. A null must not reach std::string.
std::string loaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "";
}

}  // namespace

ComponentBaseC::ComponentBaseC(const std::string& path) : libraryPath_(path) {
    library_ = dlopen(path.c_str(), RTLD_NOW);
    if (library_ == nullptr)
        throw QuorException(ErrorId::FW_SHARED_LIBRARY_OPEN_ERROR, path, loaderError());

    // Every failure from here closes the library again: nothing of it is kept.
    try {
        // Drops an older pending error, so that the text read after a failed dlsym is about this
        // lookup.
        dlerror();
        void* symbol = dlsym(library_, DEFINITION_SYMBOL);
        if (symbol == nullptr)
            throw QuorException(ErrorId::FW_SHARED_LIBRARY_MISSING_SYMBOLS, loaderError());
        // The symbol is itself a pointer variable: dlsym gives its address, and one read through
        // it gives the record.
        definition_ = *static_cast<const QUOR_COMPONENT_DEFINITION* const*>(symbol);
        if (definition_ == nullptr)
            throw QuorException(ErrorId::FW_SHARED_LIBRARY_MISSING_SYMBOLS, DEFINITION_SYMBOL);

        if (definition_->uuid == nullptr) throw QuorException(ErrorId::FW_SHARED_LIBRARY_NOT_VALID_UUID);
        id = BaseId(utils::QuorUuid(definition_->uuid));  // 12 on a malformed text
        if (definition_->name == nullptr) throw QuorException(ErrorId::FW_SHARED_LIBRARY_NOT_VALID_NAME);
        name = definition_->name;
        if (definition_->tag != nullptr) tag = definition_->tag;
        inPortCount = definition_->in_ports;
        outPortCount = definition_->out_ports;
        if (definition_->functions.main == nullptr)
            throw QuorException(ErrorId::FW_SHARED_LIBRARY_NOT_VALID_NAME_2);

        if (definition_->error_types != nullptr) {
            for (int32_t i = 0; definition_->error_types[i].name != nullptr; ++i) {
                const QUOR_ERROR_TYPE& entry = definition_->error_types[i];
                ComponentErrorType type;
                type.index = i;
                type.id = entry.name;
                // The names end at the first null or after eight, so a full array needs no
                // terminator.
                for (std::size_t k = 0; k < MAX_PARAMETER_NAMES && entry.parameter_names[k] != nullptr; ++k)
                    type.parameterNames.emplace_back(entry.parameter_names[k]);
                errorTypes.push_back(std::move(type));
            }
        }
        if (definition_->methods != nullptr) {
            for (const QUOR_COMPONENT_METHOD* m = definition_->methods; m->name != nullptr; ++m)
                methodNames.emplace_back(m->name);
        }
    } catch (...) {
        dlclose(library_);
        library_ = nullptr;
        definition_ = nullptr;
        throw;
    }
}

std::unique_ptr<ComponentInstance> ComponentBaseC::createInstance(
    const std::shared_ptr<db::Corvanta>& database, const FrameworkId& id) {
    return std::make_unique<ComponentInstanceC>(database, id, *this);
}

}  // namespace quor::core::fw
