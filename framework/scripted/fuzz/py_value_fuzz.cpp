// Stored values as the scripted interface hands them to scripts: arbitrary bytes under an
// arbitrary type code and array size, converted in an embedded interpreter.
//
// Input:
//   OFFSET  SIZE  DESCRIPTION
//   0       1     type code (any byte, also codes without a type)
//   1       2     array size, little-endian
//   3       ...   the entry's data
//
// The conversion either gives an object or fails with a Python exception pending (QuorApiError
// for a value shorter than its type, a malformed file reference or status record); it never
// reads past the data, and leaves nothing pending after a success.
//
// The leak report at exit is told to pass over libpython's blocks (scripts/lsan.supp): the
// interpreter keeps the same few of its own past Py_Finalize whether it converted one value or
// millions. References a conversion forgets are counted in the interpreter's own blocks by
// ScriptedApi.ConversionsKeepNoBlocks instead; per input here that count is not steady, as the
// interpreter's caches fill over the first thousand conversions of a kind.
#include "py_object.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "lib_python_context.h"
#include "quor_py_compo_api_internal.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The interpreter lives for the whole run and ends at exit, on the thread that started it;
    // the base package gives the result classes.
    static quor::core::fw::LibPythonContext context;
    context.insertModulePath(0, {QUOR_PYCOMPONENT_BASE_ZIP});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint8_t type = data[0];
    auto arraySize = static_cast<uint16_t>(data[1] | (data[2] << 8));
    // A copy of exactly the entry's bytes, so that a read past them is caught by the sanitizer.
    std::vector<uint8_t> entry(data + 3, data + size);
    quor::core::fw::PyLock lock;
    PyObject* value = quor::core::fw::recordValueToPy(type, arraySize, entry.data(),
                                                      static_cast<uint32_t>(entry.size()),
                                                      quor::core::fw::ValueSource{});
    if (value == nullptr) {
        FUZZ_CHECK(PyErr_Occurred() != nullptr);
        PyErr_Clear();
        return 0;
    }
    FUZZ_CHECK(PyErr_Occurred() == nullptr);
    Py_DECREF(value);
    return 0;
}
