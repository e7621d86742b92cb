// Listing and calling the methods a component type offers on its instances.
#include <mutex>

#include "component_base.h"
#include "component_instance.h"
#include "core_control.h"
#include "core_interface_exception.h"
#include "json_instance_records.h"

namespace quor::core::interface {

namespace {

// What ComponentInstance::componentMethod answers about its result.
constexpr int METHOD_RESULT_TEXT = 1;
constexpr int METHOD_RESULT_JSON = 2;

}  // namespace

ApiResult<std::vector<ComponentMethod>> CoreControl::listComponentMethods(const std::string& id) {
    std::shared_lock lock(controlLock_);
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    std::vector<ComponentMethod> methods;
    for (const std::string& name : instance->getType().methodNames) methods.push_back(ComponentMethod{name});
    return {200, std::move(methods)};
}

ApiResult<ComponentMethodExecutionResult> CoreControl::callComponentMethod(const std::string& id,
                                                                           const std::string& method,
                                                                           const ComponentMethodRequest& request) {
    // Before the lock, which the method holds while it reads its parameter.
    if (request.parameter) requireParameterWithinBound(*request.parameter);
    ChangeLock lock = lockForChange();
    std::shared_ptr<fw::ComponentInstance> instance = findInstance(id);
    // The id, not the method name, goes with the error: clients know which method they asked.
    if (!instance->hasMethod(method)) throw CoreInterfaceException(404, ErrorId::API_COMPONENT_METHOD_NOT_FOUND, id);
    std::string text;
    // Runs here, on the caller's thread; the component's own failure passes through as it is.
    int kind = instance->componentMethod(method, request.parameter.value_or(std::string()),
                                         request.parameter.has_value() && request.parameterIsJson, &text);
    ComponentMethodExecutionResult result;
    result.methodName = method;
    if (kind == METHOD_RESULT_TEXT || kind == METHOD_RESULT_JSON) {
        result.result = std::move(text);
        result.resultIsJson = kind == METHOD_RESULT_JSON;
    }
    return {200, std::move(result)};
}

}  // namespace quor::core::interface
