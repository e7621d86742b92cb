/*
 * Drives a component written in Python through the native instance lifecycle. The constructor
 * makes an interface object that points back at this instance and builds the script's component
 * object around it. Later calls turn their parameter text into a Python object, call a method by
 * name and translate the outcome into an error, a result code or a log entry, all under the
 * interpreter lock. The count of passed-over values works apart from that: an atomic counter and a
 * mutex merge it into status records as they are registered.
 */
#include "py_object.h"

#include "component_instance_py.h"

#include "component_base_py.h"
#include "py_helpers.h"
#include "quor_py_compo_api.h"
#include "quor_uuid.h"
#include "quorframework.h"

namespace quor::core::fw {

namespace {

// The object's method called with one argument.
PyObject* callWith(PyObject* object, const char* method, PyObject* argument) {
    // A missing method and a method that raises look the same to the caller: null with the Python
    // exception pending.
    QuorPyObject function(PyObject_GetAttrString(object, method));
    if (!function) return nullptr;
    return PyObject_CallOneArg(function.get(), argument);
}

}  // namespace

ComponentInstancePy::ComponentInstancePy(const std::shared_ptr<db::Corvanta>& database,
                                         const FrameworkId& id, ComponentBasePy& type)
    : ComponentInstance(type, database, id, type.inPortCount, type.outPortCount), pyType_(type) {
    // Declared before the Python references below, so it is destroyed after them: they are
    // released with the lock still held, also when fail throws.
    PyLock lock;
    std::string instanceName = *getName();
    auto fail = [&](bool withId) {
        logPyExceptionAndClear();
        if (withId)
            throw QuorException(ErrorId::FW_CONSTRUCTING_QUORCOMPONENT_INSTANCE_ERROR, id, instanceName,
                                type.getModuleName());
        throw QuorException(ErrorId::FW_CONSTRUCTING_QUORCOMPONENT_INSTANCE_ERROR, instanceName,
                            type.getModuleName());
    };

    QuorPyObject noArguments(PyTuple_New(0));
    // One null check covers both steps, since a failed tuple leaves api null as well.
    QuorPyObject api(noArguments ? QuorPyCompoApi.tp_new(&QuorPyCompoApi, noArguments.get(), nullptr) : nullptr);
    if (!api) fail(false);
    // Linked before any script code runs, because __new__ receives the interface object and may
    // already use it.
    reinterpret_cast<QuorPyCompoApiObject*>(api.get())->instance = this;
    // From here every way out of the constructor clears the pointer again: a failed instance
    // is never destroyed as such, but the script may hold the object.
    struct Unlink {
        // Borrowed. Unlink is declared after api and so runs before that reference is dropped,
        // while the object is still valid.
        PyObject* api;
        ~Unlink() {
            if (api != nullptr) reinterpret_cast<QuorPyCompoApiObject*>(api)->instance = nullptr;
        }
    } unlink{api.get()};

    PyObject* cls = type.getComponentClass();
    // The two steps are called by hand so that only __new__ receives the interface object; calling
    // the class would pass it to __init__ too.
    QuorPyObject component(PyObject_CallMethod(cls, "__new__", "(OO)", cls, api.get()));
    if (!component) fail(true);
    QuorPyObject initialised(PyObject_CallMethod(component.get(), "__init__", nullptr));
    if (!initialised) fail(false);
    // Ownership moves to the members only after the last step that can fail. Until then the local
    // references clean up, as the destructor does not run for a constructor that throws.
    component_ = component.release();
    api_ = api.release();
    // Disarms Unlink; otherwise returning from here would cut the link of an instance that was
    // built successfully.
    unlink.api = nullptr;
    constructed_ = true;
}

ComponentInstancePy::~ComponentInstancePy() {
    // Once the interpreter has ended, the lock can't be taken nor a reference dropped, so the
    // objects are left alone.
    if (component_ == nullptr || !Py_IsInitialized()) return;
    PyLock lock;
    // Cleared before the references go: a script finaliser run by the release then finds null
    // instead of an instance that is being destroyed.
    reinterpret_cast<QuorPyCompoApiObject*>(api_)->instance = nullptr;
    Py_DECREF(api_);
    Py_DECREF(component_);
}

PyObject* ComponentInstancePy::makeParameterObject(const std::string& parameter, bool parameterIsJson) {
    if (parameterIsJson) return jsonToPyObj(parameter);
    return PyUnicode_FromStringAndSize(parameter.data(), static_cast<Py_ssize_t>(parameter.size()));
}

// Only None counts as success. A method returning False or 0 has failed: the value is no error
// object, so convertPyQuorError yields its conversion error and the phase returns false.
bool ComponentInstancePy::runPhase(const char* method, ErrorId parameterError, ErrorId callError,
                                   const std::string& parameter, bool parameterIsJson, QuorError& error) {
    PyLock lock;
    QuorPyObject argument(makeParameterObject(parameter, parameterIsJson));
    if (!argument) {
        logPyExceptionAndClear();
        error = QuorError::makeUnspecifiedError(parameterError);
        return false;
    }
    QuorPyObject result(callWith(component_, method, argument.get()));
    if (!result) {
        logPyExceptionAndClear();
        error = QuorError::makeUnspecifiedError(callError);
        return false;
    }
    if (result.get() == Py_None) return true;
    error = convertPyQuorError(component_, result.get());
    return false;
}

bool ComponentInstancePy::premain(const std::string& parameter, bool parameterIsJson, QuorError& error) {
    // Reset before the script runs, so values passed over during premain already count for the new
    // run. main does not reset and continues the same count.
    valuesPassed_.store(0, std::memory_order_relaxed);
    return runPhase("premain", ErrorId::FW_PARAMETER_MAKE_ERROR, ErrorId::FW_PREMAIN_THREW_EXCEPTION,
                    parameter, parameterIsJson, error);
}

bool ComponentInstancePy::main(const std::string& parameter, bool parameterIsJson, QuorError& error) {
    return runPhase("main", ErrorId::FW_PARAMETER_MAKE_ERROR_2, ErrorId::FW_MAIN_THREW_EXCEPTION,
                    parameter, parameterIsJson, error);
}

void ComponentInstancePy::postmain(const std::string& parameter, bool parameterIsJson) {
    PyLock lock;
    QuorPyObject argument(makeParameterObject(parameter, parameterIsJson));
    // A parameter that could not be made leaves its exception pending and result null, so the
    // single check below logs either failure. The value the script returns is ignored.
    QuorPyObject result(argument ? callWith(component_, "postmain", argument.get()) : nullptr);
    if (!result) logPyExceptionAndClear();
}

void ComponentInstancePy::addValuesPassed(uint64_t count) {
    if (count == 0) return;
    // Added before the mutex is taken, so whoever registers later sees both additions: with 3 and
    // 4 from two threads, the second registration carries 7.
    valuesPassed_.fetch_add(count, std::memory_order_relaxed);
    std::lock_guard lock(valuesNotReadMutex_);
    // The record the script registered last, with the count: a script that registers no status
    // of its own still shows what its readers passed over, and one that does keeps its errors.
    QuorStatusImpl record = getRunStatus().lastRecord();
    // The copied record holds the status of the time it was registered, so the present one
    // replaces it.
    record.instanceStatus = static_cast<int32_t>(getStatus());
    putValuesNotRead(record);
    getRunStatus().registerComponentStatus(record);
}

void ComponentInstancePy::registerWithValuesNotRead(QuorStatusImpl record) {
    std::lock_guard lock(valuesNotReadMutex_);
    putValuesNotRead(record);
    getRunStatus().registerComponentStatus(record);
}

// Both callers hold valuesNotReadMutex_, which keeps reading the count and registering the record
// one step.
void ComponentInstancePy::putValuesNotRead(QuorStatusImpl& record) const {
    const uint64_t count = valuesPassed_.load(std::memory_order_relaxed);
    if (count == 0) return;
    for (const ComponentErrorType& type : pyType_.errorTypes) {
        // The index is range-checked before it is narrowed to a byte; a negative one would
        // otherwise turn into some other error's index.
        if (type.id != "VALUES_NOT_READ" || type.index < 0 || type.index >= ERROR_INDEX_UNSPECIFIED) continue;
        const auto index = static_cast<uint8_t>(type.index);
        // Removing the earlier entry keeps one per record: a record that held count 3 leaves with
        // 7 alone, not with both.
        std::erase_if(record.errors, [&](const QuorError& error) { return error.index == index; });
        QuorError error;
        error.index = index;
        error.parameters.emplace_back(count);
        record.addError(std::move(error));
        return;
    }
}

void ComponentInstancePy::notifyStop() {
    PyLock lock;
    QuorPyObject result(PyObject_CallMethod(component_, "_quor_notify_stop", nullptr));
    if (!result) logPyExceptionAndClear();
}

int ComponentInstancePy::componentMethod(const std::string& method, const std::string& parameter,
                                         bool parameterIsJson, std::string* result) {
    PyLock lock;
    // Throws on every path, so the code after a call to it can rely on the checked pointer.
    auto fail = [&]() {
        logPyExceptionAndClear();
        throw QuorException(ErrorId::FW_COMPONENT_METHOD_FAILED, method, pyType_.id);
    };
    QuorPyObject argument(makeParameterObject(parameter, parameterIsJson));
    if (!argument) fail();
    QuorPyObject returned(callWith(component_, method.c_str(), argument.get()));
    if (!returned) fail();
    // The caller's result string is left untouched here; only the text and JSON outcomes write it.
    if (returned.get() == Py_None) return QUOR_COMPONENT_METHOD_RESULT_NONE;
    // The return code tells apart results whose text is equal: the string "5" and the number 5
    // both store 5, the first as text, the second as JSON.
    if (PyUnicode_Check(returned.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(returned.get(), &size);
        if (text == nullptr) fail();
        result->assign(text, static_cast<std::size_t>(size));
        return QUOR_COMPONENT_METHOD_RESULT_TEXT;
    }
    std::string json;
    if (!pyObjToJson(returned.get(), json)) fail();
    *result = std::move(json);
    return QUOR_COMPONENT_METHOD_RESULT_JSON;
}

}  // namespace quor::core::fw
