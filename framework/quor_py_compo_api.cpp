#include "quor_py_compo_api.h"

#include <structmember.h>

namespace quor::core::fw {

PyMethodDef quorPyCompoApiMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef quorPyCompoApiMembers[] = {
    {nullptr, 0, 0, 0, nullptr},
};

// The interpreter's type record has dozens of slots; those not named here stay empty, which is
// what the interpreter expects of slots a type does not fill.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject QuorPyCompoApi = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "QuorPyCompoApi",
    .tp_basicsize = sizeof(QuorPyCompoApiObject),
    .tp_itemsize = 0,
    .tp_dealloc = deallocQuorPyCompoApi,
    .tp_flags = Py_TPFLAGS_BASETYPE,
    .tp_doc = "Core class of Corvanta Quor component",
    .tp_methods = quorPyCompoApiMethods,
    .tp_members = quorPyCompoApiMembers,
    .tp_new = newQuorPyCompoApi,
};
#pragma GCC diagnostic pop

PyObject* newQuorPyCompoApi(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<QuorPyCompoApiObject*>(type->tp_alloc(type, 0));
    if (self != nullptr) self->instance = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

void deallocQuorPyCompoApi(PyObject* self) { Py_TYPE(self)->tp_free(self); }

bool readyPyCompoCore() { return PyType_Ready(&QuorPyCompoApi) == 0; }

}  // namespace quor::core::fw
