// Conversions between the framework and scripted code, each called with the interpreter lock
// held: JSON texts to and from objects, scripted exceptions to log lines and core exceptions,
// and scripted error objects to component errors (QuorError).
#pragma once

#include "py_object.h"

#include <string>

#include "quor_exception.h"
#include "quor_status.h"

namespace quor::core::fw {

// json.loads of the text: a new object, or null with the scripted exception pending.
PyObject* jsonToPyObj(const std::string& text);
// json.dumps of the object (its default settings) as UTF-8 into out; false with the scripted
// exception pending.
bool pyObjToJson(PyObject* object, std::string& out);

// Takes the pending scripted exception and returns its formatted traceback as a new text
// object; with none pending, or when formatting fails, a fixed text "An error occured during
// handling exception(n)". Null only when not even that text can be made.
PyObject* getPyExceptionMessage();
// The pending exception's traceback as one ERROR line (of the thread's current instance, if
// any); nothing is left pending.
void logPyExceptionAndClear();
// Takes the pending exception and throws QuorException id with the module name and the
// traceback text (the module name alone when no text could be made).
[[noreturn]] void throwException(ErrorId id, const std::string& moduleName);

// The component error of an object a scripted phase returned: an ErrorInfoBase gives the
// component's own index (component._get_error_index) and its params; anything else, or a
// failure, the unspecified error made from error 120. Nothing is left pending.
QuorError convertPyQuorError(PyObject* component, PyObject* returned);
// index: an integer whose low 8 bits become the error's index; params: a list mapped by type
// (text, signed or else unsigned 64-bit integer, float, str() of anything else). A failure
// gives the unspecified error made from error 120.
QuorError makeComponentErrorFrom(PyObject* index, PyObject* params);

}  // namespace quor::core::fw
