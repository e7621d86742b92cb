// The interface object's column output: out-port columns, inserts of single values, sample
// blocks and files, confirmed times, and the conversion of scripted values to stored bytes.
//
//   code  type     bytes  scripted value                       out of range
//   1     bool     1      truth value, 1 or 0
//   2-5   int8-64  1-8    int (PyLong_AsLongLongAndOverflow)   saturated; beyond 64 bits: 105
//   6-9   uint8-64 1-8    int (PyLong_AsUnsignedLongLong)      saturated at the maximum;
//                                                              negative or beyond 64 bits:
//                                                              OverflowError
//   10    float    4      number, narrowed
//   11    double   8      number
//   13    string   text   single values: str (str() of others), stored with its NUL
//   14    binary   bytes  single values: bytes (PyObject_Bytes of others)
//   16    file     text   single values: as string
//   other                 none: 36, nothing written
//
// An array column (array size n > 0) takes a list of exactly n elements (106, 107), packed back
// to back in the machine's byte order.
#include "py_object.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>

#include "column_setup_pass.h"
#include "component_api.h"
#include "component_instance_py.h"
#include "database_corvanta.h"
#include "file_type_helper.h"
#include "insert_failure_log.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_py_compo_api_internal.h"
#include "quor_time.h"

namespace quor::core::fw {

namespace {

using time::QuorTime;

// Files register_file_by_move stored whose reference no insert_file has put into a column yet:
// only such a file may go when its insert is refused; another path given to insert_file may be
// the reference of a value already stored. Bounded: a script that registers files and never
// inserts them makes the set forget, and a refused insert of a forgotten file leaves it to the
// store's expiry.
class UnreferencedFiles {
public:
    void add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (paths_.size() >= MAX_PATHS) paths_.clear();
        paths_.insert(path);
    }
    // Whether the path was there; it is not any more.
    bool take(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.erase(path) != 0;
    }

private:
    static constexpr std::size_t MAX_PATHS = 65536;
    std::mutex mutex_;
    std::unordered_set<std::string> paths_;  // guarded by mutex_
};

// Never destroyed: an interpreter thread may still insert while the process exits.
UnreferencedFiles& unreferencedFiles = *new UnreferencedFiles();

template <typename T>
void append(std::string& buffer, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    buffer.append(bytes, sizeof(T));
}

template <typename T>
T saturated(long long value) {
    if (value < static_cast<long long>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (value > static_cast<long long>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

template <typename T>
T saturatedUnsigned(unsigned long long value) {
    return value > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(value);
}

bool raise(const QuorException& e) {
    setQuorApiError(e);
    return false;
}

bool appendSigned(db::DataType type, PyObject* value, std::string& buffer) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return raise(QuorException(ErrorId::FW_INTEGER_OBJECT_OVERFLOW));
    if (number == -1 && PyErr_Occurred()) return false;
    switch (type) {
    case db::DataType::Int8: append(buffer, saturated<int8_t>(number)); break;
    case db::DataType::Int16: append(buffer, saturated<int16_t>(number)); break;
    case db::DataType::Int32: append(buffer, saturated<int32_t>(number)); break;
    default: append(buffer, static_cast<int64_t>(number)); break;
    }
    return true;
}

bool appendUnsigned(db::DataType type, PyObject* value, std::string& buffer) {
    unsigned long long number = PyLong_AsUnsignedLongLong(value);
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    switch (type) {
    case db::DataType::UInt8: append(buffer, saturatedUnsigned<uint8_t>(number)); break;
    case db::DataType::UInt16: append(buffer, saturatedUnsigned<uint16_t>(number)); break;
    case db::DataType::UInt32: append(buffer, saturatedUnsigned<uint32_t>(number)); break;
    default: append(buffer, static_cast<uint64_t>(number)); break;
    }
    return true;
}

bool appendScalar(db::DataType type, PyObject* value, std::string& buffer) {
    switch (type) {
    case db::DataType::Bool: {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
        append(buffer, static_cast<uint8_t>(truth != 0 ? 1 : 0));
        return true;
    }
    case db::DataType::Int8:
    case db::DataType::Int16:
    case db::DataType::Int32:
    case db::DataType::Int64: return appendSigned(type, value, buffer);
    case db::DataType::UInt8:
    case db::DataType::UInt16:
    case db::DataType::UInt32:
    case db::DataType::UInt64: return appendUnsigned(type, value, buffer);
    case db::DataType::Float:
    case db::DataType::Double: {
        double number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return false;
        if (type == db::DataType::Float)
            append(buffer, static_cast<float>(number));
        else
            append(buffer, number);
        return true;
    }
    default:
        // Timestamp, complexdouble and the encoded types have no rule for scripted values.
        return raise(QuorException(ErrorId::DB_UNSUPPORTED_DATA_TYPE_ARRAY_OR_OPTIONS, db::toString(type)));
    }
}

// The column of a column capsule; null with the capsule type's exception pending.
const db::Column* columnOf(PyObject* capsule) {
    return static_cast<const db::Column*>(PyCapsule_GetPointer(capsule, COLUMN_CAPSULE_NAME));
}

void deleteColumnCapsule(PyObject* capsule) {
    delete static_cast<db::Column*>(PyCapsule_GetPointer(capsule, COLUMN_CAPSULE_NAME));
}

// One attribute of create_column's options: absent (or None) is 0, as for options of None.
bool optionNumber(PyObject* options, const char* name, double& out) {
    out = 0;
    QuorPyObject value(PyObject_GetAttrString(options, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    out = PyFloat_AsDouble(value.get());
    return !(out == -1.0 && PyErr_Occurred());
}

bool optionInteger(PyObject* options, const char* name, int& out) {
    out = 0;
    QuorPyObject value(PyObject_GetAttrString(options, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    long number = PyLong_AsLong(value.get());
    if (number == -1 && PyErr_Occurred()) return false;
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        PyErr_Format(PyExc_OverflowError, "%s out of range", name);
        return false;
    }
    out = static_cast<int>(number);
    return true;
}

bool readOptions(PyObject* options, QUOR_COLUMN_OPTIONS& out) {
    out = QUOR_COLUMN_OPTIONS{};
    if (options == Py_None) return true;
    int columnType = 0;
    if (!optionInteger(options, "column_type", columnType) || !optionNumber(options, "samplingrate", out.sampling_rate) ||
        !optionInteger(options, "compression_unit", out.compression_unit) ||
        !optionInteger(options, "fixedsize_binary", out.fixed_size_binary) ||
        !optionInteger(options, "max_binarysize", out.max_binary_size))
        return false;
    out.type = static_cast<quor_column_type_t>(columnType);
    return true;
}

// A time of 0 given to a confirmed time or a stored file means now (inserts leave it to the engine).
QuorTime nowIfZero(unsigned long long ts) {
    return ts == 0 ? QuorTime::now() : QuorTime(static_cast<int64_t>(ts));
}

}  // namespace

bool makePrimitiveBuffer(uint8_t type, uint16_t arraySize, PyObject* value, std::string& buffer) {
    auto code = static_cast<db::DataType>(type);
    if (arraySize == 0) return appendScalar(code, value, buffer);
    if (!PyList_Check(value)) return raise(QuorException(ErrorId::FW_INSERT_NON_LIST_VALUE_ARRAY_TYPE));
    if (PyList_GET_SIZE(value) != static_cast<Py_ssize_t>(arraySize))
        return raise(QuorException(ErrorId::FW_INSERTED_LIST_SIZE_AND_ARRAY_SIZE, PyList_GET_SIZE(value), arraySize));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        // A strong reference: converting an element may run code that changes the list.
        QuorPyObject element = QuorPyObject::borrow(PyList_GetItem(value, i));
        if (!element) return false;
        if (!appendScalar(code, element.get(), buffer)) return false;
    }
    return true;
}

PyObject* createColumn(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    const char* name = nullptr;
    unsigned char type = 0;
    unsigned char arraySize = 0;
    PyObject* options = nullptr;
    if (!PyArg_ParseTuple(args, "BsBBO", &port, &name, &type, &arraySize, &options)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        checkedOutPort(*instance.instance, port);
        QUOR_COLUMN_OPTIONS scripted{};
        if (!readOptions(options, scripted)) return nullptr;
        db::ColumnOptions dbOptions = getDbOptionsFrom(scripted);
        auto column = std::make_unique<db::Column>(nullptr);
        {
            GilRelease unlocked;
            *column = instance->getOutPort(port).createColumn(name, type, arraySize, dbOptions);
        }
        PyObject* capsule = PyCapsule_New(column.get(), COLUMN_CAPSULE_NAME, deleteColumnCapsule);
        if (capsule != nullptr) column.release();
        return capsule;
    } catch (...) {
        return handleQuorApiError();
    }
}

// A script's set-up pass (column_setup_pass.h). The interpreter lock is let go around both: the
// begin waits for the maintenance lock, the end commits.
PyObject* beginColumnSetup(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        GilRelease unlocked;
        fw::beginColumnSetup(instance->getDatabase());
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* endColumnSetup(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        GilRelease unlocked;
        fw::endColumnSetup();
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* registerConfirmedTime(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    unsigned long long ts = 0;
    if (!PyArg_ParseTuple(args, "BK", &port, &ts)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        instance->getOutPort(checkedOutPort(*instance.instance, port)).registerConfirmedTime(nowIfZero(ts));
    } catch (...) {
        return handleQuorApiError();
    }
    Py_RETURN_NONE;
}

PyObject* insertSingleValue(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    PyObject* value = nullptr;
    unsigned long long ts = 0;
    if (!PyArg_ParseTuple(args, "OO|K", &capsule, &value, &ts)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    const db::Column* column = columnOf(capsule);
    if (column == nullptr) return nullptr;
    try {
        const db::ColumnInfo& info = column->info();
        QuorTime time(static_cast<int64_t>(ts));
        uint64_t written = 0;
        if (info.dataType == db::DataType::String || info.dataType == db::DataType::File) {
            QuorPyObject text = PyUnicode_Check(value) ? QuorPyObject::borrow(value) : QuorPyObject(PyObject_Str(value));
            if (!text) return nullptr;
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
            if (utf8 == nullptr) return nullptr;
            // The object is immutable and held: its bytes stay while the lock is let go. A file
            // column has no fixed-size form; it is given the text with its NUL, as a string
            // column stores it.
            GilRelease unlocked;
            written = info.dataType == db::DataType::String
                          ? column->insertSingleValue(utf8, time)
                          : column->insertSingleValue(utf8, std::strlen(utf8) + 1, time);
        } else if (info.dataType == db::DataType::Binary) {
            QuorPyObject bytes(PyObject_Bytes(value));
            if (!bytes) return nullptr;
            const char* data = PyBytes_AS_STRING(bytes.get());
            auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(bytes.get()));
            GilRelease unlocked;
            written = column->insertSingleValue(data, size, time);
        } else {
            std::string buffer;
            if (!makePrimitiveBuffer(static_cast<uint8_t>(info.dataType), info.arraySize, value, buffer))
                return nullptr;
            GilRelease unlocked;
            written = column->insertSingleValue(buffer.data(), time);
        }
        if (written != 0) instance->getRunStatus().putRunStatusForOutput(1, written);
        noteInsertAccepted(*column);
        return PyLong_FromUnsignedLongLong(written);
    } catch (...) {
        return handleQuorInsertError(column);
    }
}

PyObject* insertMultipleValues(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    PyObject* values = nullptr;
    unsigned long long ts = 0;
    if (!PyArg_ParseTuple(args, "OO|K", &capsule, &values, &ts)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    const db::Column* column = nullptr;
    try {
        if (!PySequence_Check(values)) {
            setQuorApiError(QuorException(ErrorId::FW_VALUES_SEQUENCE));
            return nullptr;
        }
        Py_ssize_t count = PySequence_Size(values);
        if (count < 0) return nullptr;
        if (count == 0) return PyLong_FromLong(0);
        column = columnOf(capsule);
        if (column == nullptr) return nullptr;
        const db::ColumnInfo& info = column->info();
        if (info.dataType == db::DataType::String || info.dataType == db::DataType::Binary ||
            info.dataType == db::DataType::File) {
            setQuorApiError(QuorException(ErrorId::FW_NON_PRIMITIVE_TYPES_NOT_USED_INSERTING));
            return nullptr;
        }
        std::string buffer;
        buffer.reserve(static_cast<std::size_t>(count) * column->fixedValueSize());
        for (Py_ssize_t i = 0; i < count; ++i) {
            QuorPyObject element(PySequence_GetItem(values, i));
            if (!element) return nullptr;
            if (!makePrimitiveBuffer(static_cast<uint8_t>(info.dataType), info.arraySize, element.get(), buffer))
                return nullptr;
        }
        uint64_t written = 0;
        {
            GilRelease unlocked;
            written = column->insertMultipleValues(buffer.data(), static_cast<uint64_t>(count),
                                                   QuorTime(static_cast<int64_t>(ts)));
        }
        if (written != 0) instance->getRunStatus().putRunStatusForOutput(1, written);
        noteInsertAccepted(*column);
        return PyLong_FromUnsignedLongLong(written);
    } catch (...) {
        return handleQuorInsertError(column);
    }
}

PyObject* insertFile(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* path = nullptr;
    unsigned long long size = 0;
    const char* mediaType = nullptr;
    const char* fileName = nullptr;
    unsigned long long begin = 0;
    unsigned long long end = 0;
    unsigned long long ts = 0;
    if (!PyArg_ParseTuple(args, "OsKssKK|K", &capsule, &path, &size, &mediaType, &fileName, &begin, &end, &ts))
        return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    const db::Column* column = columnOf(capsule);
    if (column == nullptr) return nullptr;
    // The file register_file_by_move stored for this very value, if that is what path names.
    std::string storedForValue;
    try {
        if (column->info().dataType != db::DataType::File)
            throw QuorException(ErrorId::FW_NOT_INSERT_FILE_NON_FILE_TYPE);
        if (ts != 0) {
            const db::FileTypeHelper& store = instance->getDatabase()->fileStore();
            std::string named = (store.directory() / store.makeStoredName(column->columnId(),
                                                                          column->info().options.storageGroup,
                                                                          QuorTime(static_cast<int64_t>(ts))))
                                    .string();
            if (named == path) storedForValue = std::move(named);
        }
        // A refused insert took that file with it (below): a reference inserted now would
        // point at nothing.
        if (!storedForValue.empty() && ::access(storedForValue.c_str(), F_OK) != 0)
            throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, errno, storedForValue);
        db::FileTypeData reference(path, size, mediaType, fileName, QuorTime(static_cast<int64_t>(begin)),
                                   QuorTime(static_cast<int64_t>(end)));
        uint64_t written = 0;
        {
            GilRelease unlocked;
            written = column->insertSingleValue(reference, QuorTime(static_cast<int64_t>(ts)));
        }
        if (!storedForValue.empty()) unreferencedFiles.take(storedForValue);
        // The file's size counts, not the reference's.
        if (written != 0) instance->getRunStatus().putRunStatusForOutput(1, size);
        noteInsertAccepted(*column);
        return PyLong_FromUnsignedLongLong(size);
    } catch (...) {
        // A file stored under the value's name but refused by the column would refuse the
        // script's next register_file_by_move of the same value (the move never replaces)
        // until its expiry; it goes, as the native interface's file does, unless a value
        // already references it (a refusing store removes it once it takes files again).
        if (!storedForValue.empty() && unreferencedFiles.take(storedForValue))
            instance->getDatabase()->fileStore().removeAbandoned(storedForValue);
        return handleQuorInsertError(column);
    }
}

PyObject* makeTempFileName(PyObject* self, PyObject*) {
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        std::string path;
        try {
            path = instance->getDatabase()->fileStore().makeTempfileName().string();
        } catch (const std::filesystem::filesystem_error& e) {
            throw QuorSysException(ErrorId::FW_NOT_OPEN_FILE_FILE_TYPE_COLUMN, e.code().value(), e.path1());
        }
        return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* registerFileByMove(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    const char* name = nullptr;
    const char* path = nullptr;
    unsigned long long ts = 0;
    if (!PyArg_ParseTuple(args, "BssK", &port, &name, &path, &ts)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    db::Column column(nullptr);
    try {
        column = instance->getOutPort(checkedOutPort(*instance.instance, port)).getColumn(name);
        // Without the column there is no name to store the file under: it stays where it is.
        if (column == db::Column(nullptr)) throw QuorException(ErrorId::FW_INVALID_COLUMN_NAME, name);
        QuorTime time = nowIfZero(ts);
        std::string stored;
        {
            GilRelease unlocked;
            stored = instance->getDatabase()
                         ->fileStore()
                         .registerFileByMove(column, path, column.info().options.storageGroup, time)
                         .string();
        }
        unreferencedFiles.add(stored);
        return PyUnicode_DecodeFSDefaultAndSize(stored.data(), static_cast<Py_ssize_t>(stored.size()));
    } catch (...) {
        // A move that fails is the first step of an insert into the column that fails: counted
        // with the column's other failures.
        return handleQuorInsertError(column == db::Column(nullptr) ? nullptr : &column);
    }
}

}  // namespace quor::core::fw
