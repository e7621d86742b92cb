// The interface object every scripted component gets at creation: an object of the static
// extension type QuorPyCompoApi that points back to its instance. Its 24 methods (run state,
// log, running information and status here; columns in quor_py_compo_api_output.cpp; in-ports
// in quor_py_compo_api_inport.cpp) work on numbers, texts, bytes and capsules. The type is made
// ready when the interpreter starts and is in no module, so scripts only ever hold objects the
// framework made.
//
// Every method: a failed argument parse returns null with the interpreter's exception; framework
// errors become the base package's QuorApiError (handleQuorApiError, setQuorApiError); the
// interpreter lock is let go around database, file and log work and taken back on every way
// out (GilRelease), so that no framework lock is ever waited for while it is held.
//
// Capsules handed to scripts:
//
//   name                                           holds                  released by
//   (none)                                         a QuorStatusImpl       status_free
//   corvantavelkrin.component.column_internal      a db::Column copy      its destructor
//   corvantavelkrin.component.column_window_reader a reader context       close_in_port_reader
//
// A released capsule is renamed RELEASED_CAPSULE_NAME, so that a second release or any later use
// fails with the capsule type's own exception instead of touching freed memory.
#pragma once

#include "py_object.h"

#include <memory>

#include "quor_exception.h"

namespace quor::core::db {
class Column;
}

namespace quor::core::fw {

class ComponentInstancePy;

struct QuorPyCompoApiObject {
    PyObject_HEAD
    // Set by the instance's constructor right after creation; cleared (under the interpreter
    // lock) by its destructor, after which every method raises QuorApiError 3.
    ComponentInstancePy* instance;
};

extern PyTypeObject QuorPyCompoApi;
extern PyMethodDef quorPyCompoApiMethods[];
extern PyMemberDef quorPyCompoApiMembers[];

// Creation slot: a new object with a null instance pointer; the arguments are ignored.
PyObject* newQuorPyCompoApi(PyTypeObject* type, PyObject* args, PyObject* keywords);
// Destruction slot: frees the object; the instance is not touched.
void deallocQuorPyCompoApi(PyObject* self);

// PyType_Ready on the type, with the interpreter lock held; true when it succeeded.
bool readyPyCompoCore();

// Inside a catch block, interpreter lock held: logs the exception in flight at ERROR and raises
// it as QuorApiError (std::bad_alloc: error 1, another standard exception: 99, anything else:
// 100). Returns null, which the method returns.
PyObject* handleQuorApiError();
// The same for a failed insert into a column (null: none was reached): logged through the
// column's counter of failures, one line a minute for a column refusing value after value.
PyObject* handleQuorInsertError(const db::Column* column);
// Raises QuorApiError(code, system errno, database errno, message) of the core error. When the
// base package, its class or the construction fails, that failure is left pending instead.
void setQuorApiError(const QuorException& e);

}  // namespace quor::core::fw
