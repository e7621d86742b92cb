// The interface object every scripted component gets at creation: an object of the static
// extension type QuorPyCompoApi that points back to its instance. Its methods (run state, log,
// running information, columns, in-ports, status) are added to quorPyCompoApiMethods as the
// interface grows; the type is made ready when the interpreter starts and is in no module, so
// scripts only ever hold objects the framework made.
#pragma once

#include "py_object.h"

namespace quor::core::fw {

class ComponentInstancePy;

struct QuorPyCompoApiObject {
    PyObject_HEAD
    // Set by the instance's constructor right after creation, never cleared; null before.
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

}  // namespace quor::core::fw
