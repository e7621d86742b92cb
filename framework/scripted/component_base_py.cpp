/*
 * Loads a component type from a Python module and makes instances of it. The constructor imports
 * the module, finds its QuorComponent class and copies the class's _quor_ attributes into C++
 * fields, using the helpers above it to check and convert each one. Whatever is missing or
 * malformed ends the load with an exception, apart from a few tolerated cases noted below. The
 * class reference is the one Python object kept, from the end of the constructor to the
 * destructor, and both hold the Python lock while they work.
 */
#include "py_object.h"

#include "component_base_py.h"

#include <optional>

#include "component_instance_py.h"
#include "py_helpers.h"
#include "quor_uuid.h"

namespace quor::core::fw {

namespace {

// Also called when the attribute exists but is no text. The Python error is cleared first, so that
// it does not surface in a later, unrelated Python call.
[[noreturn]] void attributeMissing(const std::string& moduleName, const char* attribute) {
    PyErr_Clear();
    throw QuorException(ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, moduleName, attribute);
}

// A class attribute that must be there; 77 (module, label) without it.
QuorPyObject requiredAttribute(PyObject* cls, const std::string& moduleName, const char* attribute,
                               const char* label) {
    QuorPyObject value(PyObject_GetAttrString(cls, attribute));
    if (!value) attributeMissing(moduleName, label);
    return value;
}

// A text attribute's bytes, or nothing when it is no text.
std::optional<std::string> textOf(PyObject* value) {
    std::string text;
    if (!pyTextToBytes(value, text)) return std::nullopt;
    return text;
}

// Accepts 0 to 255. PyLong_AsLong returns -1 both for a real -1 and on overflow: the error check
// catches the overflow and the range check the real -1. A Python True passes as 1, because bool is
// a kind of int.
uint8_t portCount(PyObject* value, ErrorId outOfRange, const std::string& moduleName) {
    if (PyLong_Check(value)) {
        long count = PyLong_AsLong(value);
        if (!(count == -1 && PyErr_Occurred()) && count >= 0 && count <= 255) return static_cast<uint8_t>(count);
    }
    PyErr_Clear();
    throw QuorException(outOfRange, moduleName);
}

// One element of _quor_error_types; any failure ends the load with 128.
ComponentErrorType errorTypeOf(PyObject* element, int32_t index, const std::string& moduleName) {
    // This has to throw, because the code after each call uses the value that was just found
    // empty.
    auto invalid = [&]() { throwException(ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, moduleName); };
    ComponentErrorType type;
    type.index = index;
    QuorPyObject id(PyObject_CallMethod(element, "get_error_id", nullptr));
    if (!id) invalid();
    std::optional<std::string> idText = textOf(id.get());
    if (!idText) invalid();
    type.id = *idText;
    QuorPyObject names(PyObject_CallMethod(element, "get_param_names", nullptr));
    // A null names list gives a null iterator, so one check covers a failed call and a result that
    // cannot be iterated.
    QuorPyObject iterator(names ? PyObject_GetIter(names.get()) : nullptr);
    if (!iterator) invalid();
    while (QuorPyObject name{PyIter_Next(iterator.get())}) {
        std::optional<std::string> nameText = textOf(name.get());
        if (!nameText) invalid();
        type.parameterNames.push_back(std::move(*nameText));
    }
    // PyIter_Next returns null at the end and on an error alike; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) invalid();
    return type;
}

}  // namespace

ComponentBasePy::ComponentBasePy(const std::string& moduleName) : moduleName_(moduleName) {
    // Taken before any Python object is made, so on a throw the locals drop their references under
    // the lock.
    PyLock lock;
    QuorPyObject module(PyImport_ImportModule(moduleName.c_str()));
    if (!module) throwException(ErrorId::FW_PYTHON_MODULE_IMPORT_ERROR, moduleName);

    QuorPyObject file(PyObject_GetAttrString(module.get(), "__file__"));
    // A module without a file is accepted and gets a placeholder; only a __file__ of another type
    // ends the load.
    if (!file || file.get() == Py_None) {
        PyErr_Clear();
        moduleFile_ = "(no module name)";
    } else if (std::optional<std::string> fileText = textOf(file.get())) {
        moduleFile_ = *fileText;
    } else {
        throw QuorException(ErrorId::FW_PYTHON_MODULE_IMPORT_ERROR, moduleName, "__file__ is not a text");
    }

    QuorPyObject cls(PyObject_GetAttrString(module.get(), "QuorComponent"));
    if (!cls) throwException(ErrorId::FW_QUORCOMPONENT_CLASS_NOT_DEFINED, moduleName);

    QuorPyObject value = requiredAttribute(cls.get(), moduleName, "_quor_name", "name");
    std::optional<std::string> text = textOf(value.get());
    if (!text) attributeMissing(moduleName, "name");
    name = *text;

    value = requiredAttribute(cls.get(), moduleName, "_quor_tag", "tag");
    // The tag must exist, but one that is no text is passed over and leaves the field as it was,
    // unlike name and uuid.
    if ((text = textOf(value.get()))) tag = *text;

    value = requiredAttribute(cls.get(), moduleName, "_quor_uuid", "uuid");
    text = textOf(value.get());
    if (!text) attributeMissing(moduleName, "uuid");
    id = BaseId(utils::QuorUuid(*text));  // 12 on a malformed text

    value = requiredAttribute(cls.get(), moduleName, "_quor_inports", "inports");
    inPortCount = portCount(value.get(), ErrorId::FW_DECORATION_PARAMETER_INPORTS_OUT_RANGE, moduleName);
    value = requiredAttribute(cls.get(), moduleName, "_quor_outports", "outports");
    outPortCount = portCount(value.get(), ErrorId::FW_DECORATION_PARAMETER_OUTPORTS_OUT_RANGE, moduleName);

    value.reset(PyObject_GetAttrString(cls.get(), "_quor_error_types"));
    // None stands for no error types; anything else has to be a list.
    if (!value || (value.get() != Py_None && !PyList_Check(value.get())))
        throwException(ErrorId::FW_DECORATION_PARAMETER_ERROR_TYPE_INVALID, moduleName);
    if (value.get() != Py_None) {
        // The size is read again on each turn, since script code called for an element may shorten
        // the list. An error type's index is its position here.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); i++) {
            // The element is held: a get_error_id of the script could change the list.
            QuorPyObject element = QuorPyObject::borrow(PyList_GET_ITEM(value.get(), i));
            errorTypes.push_back(errorTypeOf(element.get(), static_cast<int32_t>(i), moduleName));
        }
    }

    value.reset(PyObject_GetAttrString(cls.get(), "_quor_methods"));
    if (!value) {
        PyErr_Clear();
        throw QuorException(ErrorId::FW_QUORCOMPONENT_CLASS_DECORATED_QUORCOMPONENTINFO, moduleName);
    }
    // The attribute must exist, but a value that is no list gives no methods, and elements that
    // are no text are skipped.
    if (PyList_Check(value.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); i++)
            if (std::optional<std::string> method = textOf(PyList_GET_ITEM(value.get(), i)))
                methodNames.push_back(std::move(*method));
    }
    // Ownership moves to the field as the last step. A throw before this leaves the reference with
    // cls, which drops it.
    componentClass_ = cls.release();
}

ComponentBasePy::~ComponentBasePy() {
    // A type outliving the interpreter (its framework kept it for a worker) keeps its class.
    if (componentClass_ == nullptr || !Py_IsInitialized()) return;
    // The lock is taken only after the check above, as it needs a running interpreter.
    PyLock lock;
    Py_DECREF(componentClass_);
}

// Each instance is handed this same loaded type, so the module is not imported again here.
std::unique_ptr<ComponentInstance> ComponentBasePy::createInstance(
    const std::shared_ptr<db::Corvanta>& database, const FrameworkId& id) {
    return std::make_unique<ComponentInstancePy>(database, id, *this);
}

}  // namespace quor::core::fw
