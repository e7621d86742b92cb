/*
 * Carries data and failures between C++ and Python: text and JSON both ways, a pending exception
 * into a log entry or a QuorException, and a script's error object into a QuorError. Nothing here
 * takes the interpreter lock, so callers must hold it. The JSON functions leave their exception
 * pending for the caller to handle, while the text functions clear it. The error converters log a
 * Python exception and answer with an unspecified error, so they leave none pending.
 */
#include "py_object.h"

#include "py_helpers.h"

#include <cstdint>

#include "component_instance.h"
#include "logging.h"

namespace quor::core::fw {

namespace {

constexpr const char* BASE_MODULE = "corvantavelkrin.component.base";

// Stands in for a traceback that could not be produced; the step number tells where formatting
// stopped. May itself return null with an exception pending.
PyObject* fixedText(int step) {
    std::string text = "An error occured during handling exception(" + std::to_string(step) + ")";
    return PyUnicode_FromString(text.c_str());
}

QuorError conversionFailed() {
    return QuorError::makeUnspecifiedError(ErrorId::FW_CONVERTING_COMPONENT_ERROR_OBJECT_FAILED);
}

// One element of an error object's params; false when it cannot be converted (logged).
bool appendParameter(QuorError& error, PyObject* value) {
    // Text is tested first because the fallback at the end converts other objects to text and
    // comes back here.
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (text == nullptr) {
            logPyExceptionAndClear();
            return false;
        }
        QuorErrorParameter parameter("");
        // Assigned with its length, so a NUL character inside the text does not cut it short.
        parameter.text.assign(text, static_cast<std::size_t>(size));
        error.parameters.push_back(std::move(parameter));
        return true;
    }
    // Also takes True and False, which are Python integers, and stores them as 1 and 0.
    if (PyLong_Check(value)) {
        long long signedValue = PyLong_AsLongLong(value);
        // -1 is both a valid value and the failure mark, so only a pending exception tells them
        // apart.
        if (!(signedValue == -1 && PyErr_Occurred())) {
            error.parameters.emplace_back(static_cast<int64_t>(signedValue));
            return true;
        }
        // The overflow must be cleared before the unsigned attempt, whose own check looks for a
        // pending exception. 9223372036854775808 fails as signed and is stored as unsigned;
        // 18446744073709551616 fits neither and fails the conversion.
        PyErr_Clear();
        unsigned long long unsignedValue = PyLong_AsUnsignedLongLong(value);
        if (unsignedValue == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            logPyExceptionAndClear();
            return false;
        }
        error.parameters.emplace_back(static_cast<uint64_t>(unsignedValue));
        return true;
    }
    if (PyFloat_Check(value)) {
        error.parameters.emplace_back(PyFloat_AsDouble(value));
        return true;
    }
    // Any other object goes in as its str(), None as "None" for instance. The recursion ends after
    // one level, since str() gives text or fails.
    QuorPyObject text(PyObject_Str(value));
    if (!text) {
        logPyExceptionAndClear();
        return false;
    }
    return appendParameter(error, text.get());
}

}  // namespace

std::string pyTextForLog(PyObject* text) {
    if (text == nullptr || !PyUnicode_Check(text)) return {};
    // A lone surrogate, which UTF-8 can't encode, is written as a backslash escape, so odd text
    // still reaches the log.
    QuorPyObject bytes(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

bool pyTextToBytes(PyObject* text, std::string& out) {
    if (text == nullptr || !PyUnicode_Check(text)) return false;
    // Surrogates U+DC80 to U+DCFF turn back into the bytes 0x80 to 0xFF they stand for. Another
    // lone surrogate, such as U+D800, can't be encoded: the result is false and out keeps its
    // value.
    QuorPyObject bytes(PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

PyObject* jsonToPyObj(const std::string& text) {
    QuorPyObject json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    // Fails with an exception pending when the text is not valid UTF-8, so the caller sees this
    // just like a JSON syntax error.
    QuorPyObject source(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!source) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "(O)", source.get());
}

bool pyObjToJson(PyObject* object, std::string& out) {
    QuorPyObject json(PyImport_ImportModule("json"));
    if (!json) return false;
    // The parentheses in the format pass the object as one argument. Without them a tuple such as
    // (1, 2) would be spread into dumps(1, 2).
    QuorPyObject text(PyObject_CallMethod(json.get(), "dumps", "(O)", object));
    if (!text) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) return false;
    // The characters belong to the Python text, so they are copied before it is released.
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

PyObject* getPyExceptionMessage() {
    PyObject* rawType = nullptr;
    PyObject* rawValue = nullptr;
    PyObject* rawTraceback = nullptr;
    // Takes the exception out of the interpreter and hands over its references, so the imports and
    // calls below start with none pending.
    PyErr_Fetch(&rawType, &rawValue, &rawTraceback);
    if (rawType == nullptr) {
        Py_XDECREF(rawValue);
        Py_XDECREF(rawTraceback);
        return fixedText(0);
    }
    // The fetched value may be missing or not yet an exception object; normalising makes it an
    // instance of its type, which can carry the traceback.
    PyErr_NormalizeException(&rawType, &rawValue, &rawTraceback);
    QuorPyObject type(rawType), value(rawValue), traceback(rawTraceback);
    if (!traceback) traceback = QuorPyObject::borrow(Py_None);
    if (value && PyExceptionInstance_Check(value.get())) PyException_SetTraceback(value.get(), traceback.get());
    if (!value) value = QuorPyObject::borrow(Py_None);

    QuorPyObject moduleName(PyUnicode_FromString("traceback"));
    if (!moduleName) {
        PyErr_Clear();
        return fixedText(1);
    }
    QuorPyObject module(PyImport_Import(moduleName.get()));
    if (!module) {
        PyErr_Clear();
        return fixedText(2);
    }
    QuorPyObject format(PyObject_GetAttrString(module.get(), "format_exception"));
    if (!format) {
        PyErr_Clear();
        return fixedText(3);
    }
    QuorPyObject lines(PyObject_CallFunctionObjArgs(format.get(), type.get(), value.get(), traceback.get(), nullptr));
    // A failed step leaves the following ones null, so the one check on joined covers the call,
    // the separator and the join.
    QuorPyObject empty(lines ? PyUnicode_FromString("") : nullptr);
    PyObject* joined = empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr;
    if (joined == nullptr) {
        PyErr_Clear();
        return fixedText(4);
    }
    return joined;
}

void logPyExceptionAndClear() {
    QuorPyObject message(getPyExceptionMessage());
    // The fetch already took the original exception; this clears one left by a failure to create
    // even the fallback text.
    PyErr_Clear();
    ComponentInstance::logCurrentThread(Level::ERROR, "%s", pyTextForLog(message.get()).c_str());
}

void throwException(ErrorId id, const std::string& moduleName) {
    QuorPyObject message(getPyExceptionMessage());
    PyErr_Clear();
    // Without a message the exception carries the module name alone; otherwise the traceback is
    // its second parameter.
    if (!message) throw QuorException(id, moduleName);
    throw QuorException(id, moduleName, pyTextForLog(message.get()));
}

QuorError convertPyQuorError(PyObject* component, PyObject* returned) {
    QuorPyObject base(PyImport_ImportModule(BASE_MODULE));
    QuorPyObject errorClass(base ? PyObject_GetAttrString(base.get(), "ErrorInfoBase") : nullptr);
    if (!errorClass) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    // Answers -1 when the check itself raised, which is logged; a plain 0 has no exception behind
    // it and goes straight to the conversion error.
    int isError = PyObject_IsInstance(returned, errorClass.get());
    if (isError < 0) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    if (isError == 0) return conversionFailed();
    QuorPyObject index(PyObject_CallMethod(component, "_get_error_index", "(O)", returned));
    // Read only if the index call succeeded, so the exception logged below is that of the first
    // failure.
    QuorPyObject params(index ? PyObject_GetAttrString(returned, "params") : nullptr);
    if (!params) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    return makeComponentErrorFrom(index.get(), params.get());
}

QuorError makeComponentErrorFrom(PyObject* index, PyObject* params) {
    if (!PyLong_Check(index)) {
        ComponentInstance::logCurrentThread(Level::ERROR, "invalid data returned from _get_error_index");
        return conversionFailed();
    }
    if (!PyList_Check(params)) {
        ComponentInstance::logCurrentThread(Level::ERROR, "invalid parameter of error");
        return conversionFailed();
    }
    long long number = PyLong_AsLongLong(index);
    if (number == -1 && PyErr_Occurred()) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    if (number < 0) {
        ComponentInstance::logCurrentThread(Level::ERROR, "invalid error index");
        return conversionFailed();
    }
    QuorError error;
    error.index = static_cast<uint8_t>(number & 0xff);
    QuorPyObject iterator(PyObject_GetIter(params));
    if (!iterator) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    // appendParameter may run a script's __str__, which could change the list; the iterator copes
    // with a changing length. One element that fails discards the whole error, including
    // parameters already added.
    while (QuorPyObject item{PyIter_Next(iterator.get())}) {
        if (!appendParameter(error, item.get())) return conversionFailed();
    }
    // PyIter_Next returns null at the end and on failure alike, so only a pending exception shows
    // that the loop stopped early.
    if (PyErr_Occurred()) {
        logPyExceptionAndClear();
        return conversionFailed();
    }
    return error;
}

}  // namespace quor::core::fw
