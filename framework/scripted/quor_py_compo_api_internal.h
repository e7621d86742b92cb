// What the three files of the interface object's methods share: the instance a method works on,
// the interpreter lock let go for a scope, the capsule names, and the methods themselves (the
// method table in quor_py_compo_api.cpp lists them in their documented order).
#pragma once

#include "py_object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "column.h"
#include "column_window_reader.h"
#include "quor_py_compo_api.h"

namespace quor::core::fw {

class ComponentInPort;
class ComponentInstance;

inline constexpr const char* COLUMN_CAPSULE_NAME = "corvantavelkrin.component.column_internal";
inline constexpr const char* READER_CAPSULE_NAME = "corvantavelkrin.component.column_window_reader";
// The name a freed status or closed reader capsule gets: no getter asks for it, so every later
// use fails in PyCapsule_GetPointer.
inline constexpr const char* RELEASED_CAPSULE_NAME = "corvantavelkrin.component.released";
inline constexpr const char* BASE_MODULE_NAME = "corvantavelkrin.component.base";

// The instance a method works on. While the method runs without the interpreter lock the
// instance must not go: holder keeps it alive when it is shared (always, once the framework
// made it); during its own construction nothing else can reach it.
struct ApiInstance {
    ComponentInstancePy* instance = nullptr;
    std::shared_ptr<ComponentInstance> holder;
    ComponentInstancePy* operator->() const { return instance; }
};
// False with QuorApiError 3 ("instance released") pending when the object's instance is gone or
// being destroyed.
bool apiInstance(PyObject* self, ApiInstance& out);
// Raises the QuorApiError of error 3 (code 0x01000004, empty message) with that text, no log
// line; returns null.
PyObject* raiseUnknownError(const char* text);

// The interpreter lock let go for the scope and taken back when it ends, also when an exception
// leaves it (PyEval_SaveThread / PyEval_RestoreThread).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// A class of the base package (a new reference), or null with the import's exception pending.
PyObject* baseClass(const char* name);

// Part of the interface's value conversion, exposed for the tests and the fuzz target: appends
// the bytes of one value (or, for an array type, a list of arraySize values) of the type code
// to buffer. False with the exception pending: the interpreter's, or QuorApiError 105 (signed
// integer outside 64 bits), 106 (array column, not a list), 107 (list length), 36 (a type
// without a conversion).
bool makePrimitiveBuffer(uint8_t type, uint16_t arraySize, PyObject* value, std::string& buffer);

// What a stored value is decoded against: the in-port and the entry column's source name, which
// a componentstatus value needs to name its errors (null port: its errors stay unnamed, the
// value is None as for a source that is gone).
struct ValueSource {
    const ComponentInPort* port = nullptr;
    std::string sourceName;
};
// One stored value as a scripted value by its type code and array size: numbers, texts, bytes,
// QuorFileDataPath, QuorCompStatus, lists for arrays, None for no data and for types without a
// conversion. Sizes are checked before a byte is read: a value shorter than its type needs is
// QuorApiError 43, a malformed status record 93, a malformed file reference 46. Null with the
// exception pending on failure.
PyObject* recordValueToPy(uint8_t type, uint16_t arraySize, const uint8_t* data, uint32_t size,
                          const ValueSource& source);

// One InColumn per column, in order (source instance name, data name, stored type code, array
// size, raw flag, statistics bits, output name); null with the exception pending.
PyObject* makeInColumnList(const std::vector<db::Column>& columns, const std::vector<db::ColumnDataSpec>& specs,
                           const std::vector<std::string>& names);

// The methods, by file.
PyObject* isRunnable(PyObject* self, PyObject*);
PyObject* getTimestamp(PyObject* self, PyObject*);
PyObject* getCurrentLogLevel(PyObject* self, PyObject*);
PyObject* putLog(PyObject* self, PyObject* args);
PyObject* saveRunningInfo(PyObject* self, PyObject* args);
PyObject* loadRunningInfo(PyObject* self, PyObject* args);
PyObject* getInstanceId(PyObject* self, PyObject*);
PyObject* statusAlloc(PyObject* self, PyObject*);
PyObject* statusFree(PyObject* self, PyObject* args);
PyObject* statusAddError(PyObject* self, PyObject* args);
PyObject* statusAddEmissionReceived(PyObject* self, PyObject* args);
PyObject* statusRegister(PyObject* self, PyObject* args);

PyObject* createColumn(PyObject* self, PyObject* args);
PyObject* beginColumnSetup(PyObject* self, PyObject* args);
PyObject* endColumnSetup(PyObject* self, PyObject* args);
PyObject* registerConfirmedTime(PyObject* self, PyObject* args);
PyObject* insertSingleValue(PyObject* self, PyObject* args);
PyObject* insertMultipleValues(PyObject* self, PyObject* args);
PyObject* insertFile(PyObject* self, PyObject* args);
PyObject* makeTempFileName(PyObject* self, PyObject*);
PyObject* registerFileByMove(PyObject* self, PyObject* args);

PyObject* getInportColumns(PyObject* self, PyObject* args);
PyObject* getInportColumnsUpdatedAt(PyObject* self, PyObject* args);
PyObject* openInPortReader(PyObject* self, PyObject* args);
PyObject* closeInPortReader(PyObject* self, PyObject* args);
PyObject* readFromInPortReader(PyObject* self, PyObject* args);
PyObject* markInPortReader(PyObject* self, PyObject* args);
PyObject* saveInPortReaderMark(PyObject* self, PyObject* args);

}  // namespace quor::core::fw
