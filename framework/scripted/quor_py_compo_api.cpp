// The interface object's type, its method table, the error reporting shared by every method, and
// the methods for run state, logging, running information and status records.
#include "py_object.h"

#include "quor_py_compo_api.h"

#include <structmember.h>

#include <exception>
#include <new>
#include <optional>
#include <vector>
#include <string>

#include "component_instance_py.h"
#include "insert_failure_log.h"
#include "insert_hold.h"
#include "logging.h"
#include "py_helpers.h"
#include "quor_py_compo_api_internal.h"
#include "quor_status.h"
#include "quor_time.h"

namespace quor::core::fw {

// In the documented order; scripts see the names and documentation texts.
PyMethodDef quorPyCompoApiMethods[] = {
    {"is_runnable", isRunnable, METH_NOARGS, "check running status of the component."},
    {"get_timestamp", getTimestamp, METH_NOARGS, "get current time of the system."},
    {"get_current_log_level", getCurrentLogLevel, METH_NOARGS, "get current log level"},
    {"put_log", putLog, METH_VARARGS, "put log"},
    {"save_running_info", saveRunningInfo, METH_VARARGS, "save running info"},
    {"load_running_info", loadRunningInfo, METH_VARARGS, "load running info"},
    {"get_instance_id", getInstanceId, METH_NOARGS, "get instance id"},
    {"create_column", createColumn, METH_VARARGS, "create new column"},
    {"begin_column_setup", beginColumnSetup, METH_NOARGS,
     "begin a set-up pass: the columns created until its end share the dictionary's transactions"},
    {"end_column_setup", endColumnSetup, METH_NOARGS, "end a set-up pass, committing its columns"},
    {"register_confirmed_time", registerConfirmedTime, METH_VARARGS, "register confirmed time for out port"},
    {"insert_single_value", insertSingleValue, METH_VARARGS, "insert single value into column"},
    {"insert_multiple_values", insertMultipleValues, METH_VARARGS, "insert multiple values into column"},
    {"insert_file", insertFile, METH_VARARGS, "insert file into column"},
    {"make_temp_file_name", makeTempFileName, METH_NOARGS, "make temp file name"},
    {"register_file_by_move", registerFileByMove, METH_VARARGS, "register file by move"},
    {"get_inport_columns", getInportColumns, METH_VARARGS, "get columns in a specified inport"},
    {"get_inport_columns_updated_at", getInportColumnsUpdatedAt, METH_VARARGS, "get timestamp of the columns updated"},
    {"open_in_port_reader", openInPortReader, METH_VARARGS, "open time range reader reading"},
    {"close_in_port_reader", closeInPortReader, METH_VARARGS, "close time range reader reading"},
    {"read_from_in_port_reader", readFromInPortReader, METH_VARARGS, "read from column data from time range reader"},
    {"mark_in_port_reader", markInPortReader, METH_VARARGS, "mark how far the reader delivered each column"},
    {"save_in_port_reader_mark", saveInPortReaderMark, METH_VARARGS,
     "save a mark beside the read position the component saves"},
    {"status_alloc", statusAlloc, METH_NOARGS, "status alloc"},
    {"status_free", statusFree, METH_VARARGS, "status free"},
    {"status_add_error", statusAddError, METH_VARARGS, "status add error"},
    {"status_add_emission_received", statusAddEmissionReceived, METH_VARARGS, "status add emission and received"},
    {"status_register", statusRegister, METH_VARARGS, "register status"},
    {nullptr, nullptr, 0, nullptr},
};

// The list holds only its terminator, so scripts find no data attributes on the object and the
// pointer back to the instance stays out of their reach.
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
    // When tp_alloc fails it leaves MemoryError pending and the null is passed on. Until the
    // instance's constructor fills in the pointer, apiInstance refuses every call on the object
    // with "instance released".
    if (self != nullptr) self->instance = nullptr;
    return reinterpret_cast<PyObject*>(self);
}

void deallocQuorPyCompoApi(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// PyType_Ready fills in inherited slots and the method lookup, so it has to succeed before the
// first object of the type is made. On failure the interpreter's exception stays pending.
bool readyPyCompoCore() { return PyType_Ready(&QuorPyCompoApi) == 0; }

// Gives a new reference that the caller must drop, or null with the import or attribute exception
// pending. A module that is already imported is found in the interpreter's module table, so
// repeated calls do not run it again.
PyObject* baseClass(const char* name) {
    QuorPyObject base(PyImport_ImportModule(BASE_MODULE_NAME));
    if (!base) return nullptr;
    return PyObject_GetAttrString(base.get(), name);
}

// Builds the exception object first and raises it last; PyErr_SetObject takes references of its
// own, so both holders may drop theirs. Each early return leaves an exception pending too, so a
// caller can return null whichever way this went.
void setQuorApiError(const QuorException& e) {
    QuorPyObject type(baseClass("QuorApiError"));
    if (!type) return;
    // The format passes the code as unsigned, the two errnos as signed integers and the message as
    // text. "s" decodes UTF-8, so a message with other bytes leaves the decoding exception pending
    // in place of QuorApiError.
    QuorPyObject value(PyObject_CallFunction(type.get(), "Iiis", static_cast<unsigned int>(e.getCode()),
                                             static_cast<int>(e.getSysErrno()), static_cast<int>(e.getDbErrno()),
                                             e.what()));
    if (!value) return;
    PyErr_SetObject(type.get(), value.get());
}

namespace {

// Raises the exception in flight as QuorApiError; logs it first when asked. Each branch logs
// first and raises second; a failure to log (no memory) must not keep the script from seeing
// the error.
PyObject* raiseInFlight(bool log) {
    try {
        // Rethrowing lets one function sort the exception by type for all methods. It works only
        // while a catch block is active; elsewhere a bare throw ends the process. The first
        // matching branch is taken, so std::bad_alloc has to stand before std::exception.
        throw;
    } catch (const QuorException& e) {
        // The exception to raise already exists here, so a failed log line is dropped and the same
        // error still raised. The branches below must first build a QuorException, which can fail
        // as well; they then fall back to the interpreter's MemoryError.
        try {
            if (log) writeLog(Level::ERROR, e);
        } catch (...) {
        }
        setQuorApiError(e);
    } catch (const std::bad_alloc& e) {
        try {
            if (log) writeLog(Level::ERROR, e);
            setQuorApiError(QuorException(ErrorId::CORE_NO_MEMORY, e.what()));
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (const std::exception& e) {
        try {
            if (log) writeLog(Level::ERROR, e);
            setQuorApiError(QuorException(ErrorId::FW_UNKNOWN_API_ERROR, e.what()));
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (...) {
        try {
            if (log) writeLog(Level::ERROR, "scripted interface: unknown exception (not a std::exception)");
            setQuorApiError(QuorException(ErrorId::FW_UNKNOWN_API_ERROR_NON_STD_EXCEPTION));
        } catch (...) {
            PyErr_NoMemory();
        }
    }
    return nullptr;
}

}  // namespace

PyObject* handleQuorApiError() { return raiseInFlight(true); }

PyObject* handleQuorInsertError(const db::Column* column) {
    if (column == nullptr) return raiseInFlight(true);
    // This call does the logging, so raiseInFlight is told not to write a second line. It still
    // rethrows, which is why this function too may only be called from a catch block.
    logInsertFailure(*column);
    return raiseInFlight(false);
}

// Unlike handleQuorApiError this needs no C++ exception in flight and writes no log line. The null
// result lets a method raise and return in one statement.
PyObject* raiseUnknownError(const char* text) {
    try {
        setQuorApiError(QuorException(ErrorId::CORE_UNKNOWN, text));
    } catch (...) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Methods call this after parsing their arguments and before touching the instance. The holder in
// out keeps the instance alive while the interpreter lock is let go, so the ApiInstance must
// outlive any GilRelease in the method.
bool apiInstance(PyObject* self, ApiInstance& out) {
    ComponentInstancePy* instance = reinterpret_cast<QuorPyCompoApiObject*>(self)->instance;
    // The destructor clears the pointer under the interpreter lock, which is held here: a
    // non-null pointer is a live object. Once constructed it is shared; a failed lock means its
    // destructor is waiting for the interpreter lock.
    if (instance != nullptr) {
        // The lock comes back empty in two cases: the constructor is still running and no shared
        // owner exists yet, or the last owner is gone. isConstructed tells them apart: the first
        // is accepted without a holder, the second is refused.
        out.holder = instance->weak_from_this().lock();
        if (out.holder || !instance->isConstructed()) {
            out.instance = instance;
            return true;
        }
    }
    raiseUnknownError("instance released");
    return false;
}

namespace {

QuorStatusImpl* statusOf(PyObject* capsule) {
    // A null name matches only a capsule without a name. A column or reader capsule, or a status
    // already released, therefore gives null with the capsule type's exception pending.
    return static_cast<QuorStatusImpl*>(PyCapsule_GetPointer(capsule, nullptr));
}

// One counter of status_add_emission_received: an integer sets it, anything else leaves it.
bool setCounter(PyObject* value, std::optional<uint64_t>& counter) {
    // None leaves the counter as it was. A bool counts as an integer for this check, so True sets
    // 1.
    if (!PyLong_Check(value)) return true;
    unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The error mark is also the valid value 18446744073709551615, so only a pending exception
    // tells a failure. Negative numbers and numbers beyond 64 bits fail this way.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    counter = number;
    return true;
}

}  // namespace

PyObject* isRunnable(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    // With no status held and no inserts held, the interpreter lock is not let go at all. anyHeld
    // is asked of the class, not of this instance, so inserts held elsewhere also lead into the
    // block.
    const bool holdsStatus = instance->getRunStatus().holdsStatus();
    if (holdsStatus || db::InsertHold::anyHeld()) {
        // A held status registration written once its interval has passed, and the inserts its
        // out-columns hold handed over (as for a native component); unlocked, as an insert is.
        GilRelease unlocked;
        if (holdsStatus) instance->getRunStatus().flushHeldStatusIfDue();
        instance->retryHeldInsertsIfDue();
    }
    // The status is read last, with the lock taken back, so a change made while the held work was
    // being written already shows in this answer.
    return PyBool_FromLong(instance->getStatus() == InstanceStatus::Running);
}

PyObject* getTimestamp(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(time::QuorTime::now().nanoseconds()));
}

PyObject* getCurrentLogLevel(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    // The level does not come from the instance, which is looked up only so that a released object
    // raises here as it does in the other methods.
    return PyLong_FromLong(static_cast<long>(getLogLevel()));
}

PyObject* putLog(PyObject* self, PyObject* args) {
    unsigned int level = 0;
    const char* text = nullptr;
    // The text pointer lies inside the str object, which the argument tuple keeps alive while the
    // interpreter lock is let go. "s" refuses a text with NUL characters.
    if (!PyArg_ParseTuple(args, "Is", &level, &text)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        // Checked before the cast to Level, and before the lock is let go because raising needs
        // it. "I" does not refuse negative numbers: -1 arrives as 4294967295 and is turned away
        // here.
        if (level > static_cast<unsigned int>(Level::TRACE)) {
            setQuorApiError(QuorException(ErrorId::FW_INVALID_LOG_LEVEL_SPECIFIED, level));
            return nullptr;
        }
        // If the log call throws, unwinding destroys this object before the catch block is
        // entered, so handleQuorApiError runs with the interpreter lock held again. The other
        // methods rely on the same order.
        GilRelease unlocked;
        // The text goes in as an argument and not as the format, so percent signs in it are
        // printed as they stand.
        instance->log(static_cast<Level>(level), "%s", text);
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* saveRunningInfo(PyObject* self, PyObject* args) {
    const char* key = nullptr;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    // "y#" takes the data with its length, so it may contain NUL bytes; the key may not. The
    // length is a Py_ssize_t because PY_SSIZE_T_CLEAN is defined before Python.h.
    if (!PyArg_ParseTuple(args, "sy#", &key, &data, &size)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        GilRelease unlocked;
        instance->saveRunningInfo(key, data, static_cast<std::size_t>(size));
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* loadRunningInfo(PyObject* self, PyObject* args) {
    const char* key = nullptr;
    if (!PyArg_ParseTuple(args, "s", &key)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    const std::vector<uint8_t>* content = nullptr;
    try {
        GilRelease unlocked;
        // Only the address is taken while unlocked. The bytes object, which copies the content,
        // needs the interpreter lock and is made after the block.
        content = &instance->loadRunningInfo(key);
    } catch (const QuorException&) {
        Py_RETURN_NONE;  // nothing stored under the key, or unreadable
    } catch (...) {
        return handleQuorApiError();
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(content->data()),
                                     static_cast<Py_ssize_t>(content->size()));
}

PyObject* getInstanceId(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        const std::string& id = instance->getId().text();
        // An id that is not valid UTF-8 gives null with the decoding exception pending. That is no
        // C++ exception, so the catch blocks below do not see it.
        return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "strict");
    } catch (const QuorException&) {
        Py_RETURN_NONE;
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* statusAlloc(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    QuorStatusImpl* status = nullptr;
    try {
        status = new QuorStatusImpl();
    } catch (...) {
        return handleQuorApiError();
    }
    // The capsule has no destructor, so dropping it in the script does not free the record;
    // status_free has to be called. If the capsule cannot be made, nobody else knows the record's
    // address and it is deleted here.
    PyObject* capsule = PyCapsule_New(status, nullptr, nullptr);
    if (capsule == nullptr) delete status;
    return capsule;
}

PyObject* statusFree(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    QuorStatusImpl* status = statusOf(capsule);
    if (status == nullptr) return nullptr;
    // Renamed before the delete, so that a failed rename leaves both record and capsule usable.
    // The capsule keeps the address of the name and no copy, so the name must outlive it.
    if (PyCapsule_SetName(capsule, RELEASED_CAPSULE_NAME) != 0) return nullptr;
    delete static_cast<QuorStatus*>(status);
    Py_RETURN_NONE;
}

PyObject* statusAddError(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    PyObject* error = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &capsule, &error)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    QuorStatusImpl* status = statusOf(capsule);
    if (status == nullptr) return nullptr;
    try {
        // The conversion works on scripted objects, so the interpreter lock stays held. An error
        // with index ERROR_INDEX_NONE is not recorded, and the method still returns None.
        QuorError converted = convertPyQuorError(instance->getComponentObject(), error);
        if (converted.index != ERROR_INDEX_NONE) status->addOrCountError(std::move(converted));
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* statusAddEmissionReceived(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    PyObject* values[4] = {};
    if (!PyArg_ParseTuple(args, "OOOOO", &capsule, &values[0], &values[1], &values[2], &values[3])) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    QuorStatusImpl* status = statusOf(capsule);
    if (status == nullptr) return nullptr;
    std::optional<uint64_t>* counters[4] = {&status->totalEmissionCount, &status->totalEmissionBytes,
                                            &status->totalReceivedCount, &status->totalReceivedBytes};
    // The counters are set in order and the first failure stops the loop. With 5, None, -1, 7 the
    // emission count becomes 5, the emission bytes stay, -1 raises, and 7 is not looked at.
    for (int i = 0; i < 4; ++i)
        if (!setCounter(values[i], *counters[i])) return nullptr;
    Py_RETURN_NONE;
}

PyObject* statusRegister(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    QuorStatusImpl* status = statusOf(capsule);
    if (status == nullptr) return nullptr;
    try {
        // Registering may create counter columns, which takes the database's maintenance lock
        // that a worker holds through premain while it waits for the interpreter lock: it runs
        // unlocked, on a copy, so that a free on another thread cannot pull the record away.
        status->instanceStatus = static_cast<int32_t>(instance->getStatus());
        // The copy must be made before the lock is let go in the next line, since from then on
        // other threads may change or free the script's record.
        QuorStatusImpl record = *status;
        GilRelease unlocked;
        instance->registerWithValuesNotRead(std::move(record));
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

}  // namespace quor::core::fw
