// The interpreter's C interface as the framework uses it: Python.h with sizes as Py_ssize_t,
// a holder of one strong reference, and the interpreter lock held for a scope.
//
// Include this first in a source file: Python.h sets feature macros that must come before the
// system headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace quor::core::fw {

// One strong reference, dropped when the holder goes. Holders are only made, moved and
// destroyed while the interpreter lock is held.
class QuorPyObject {
public:
    QuorPyObject() = default;
    // Takes over the reference (a new reference, as the interpreter's calls return them).
    explicit QuorPyObject(PyObject* object) : object_(object) {}
    QuorPyObject(QuorPyObject&& other) noexcept : object_(other.release()) {}
    QuorPyObject& operator=(QuorPyObject&& other) noexcept {
        reset(other.release());
        return *this;
    }
    QuorPyObject(const QuorPyObject&) = delete;
    QuorPyObject& operator=(const QuorPyObject&) = delete;
    ~QuorPyObject() { Py_XDECREF(object_); }

    // A borrowed reference made strong.
    static QuorPyObject borrow(PyObject* object) {
        Py_XINCREF(object);
        return QuorPyObject(object);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* object = nullptr) {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    PyObject* object_ = nullptr;
};

// The interpreter lock for the scope, from any thread (PyGILState_Ensure / Release).
class PyLock {
public:
    PyLock() : state_(PyGILState_Ensure()) {}
    ~PyLock() { PyGILState_Release(state_); }
    PyLock(const PyLock&) = delete;
    PyLock& operator=(const PyLock&) = delete;

private:
    PyGILState_STATE state_;
};

// A text object's characters as UTF-8; characters UTF-8 cannot carry (lone surrogates) are
// written as backslash escapes, so that any text can be logged. Empty when it is no text.
std::string pyTextForLog(PyObject* text);
// A text object back to the bytes it was made from: UTF-8, with the surrogate escapes that
// stand for undecodable bytes (file names, for example) turned back into those bytes. False,
// with nothing pending, when it is no text or holds other lone surrogates.
bool pyTextToBytes(PyObject* text, std::string& out);

}  // namespace quor::core::fw
