// The interface object's in-port reading: column lists as InColumn objects, readers in
// capsules, and every stored value turned into a scripted value.
//
//   code        stored bytes                  scripted value
//   1           1                             bool (byte not 0)
//   2-5         1, 2, 4, 8 (signed)           int
//   6-9, 12     1, 2, 4, 8 (unsigned)         int
//   10, 11      4, 8                          float
//   13          text, NUL-ended               str up to the first NUL (strict UTF-8; an
//                                             incomplete sequence at the end left out)
//   14          any                           bytes
//   16          file reference                QuorFileDataPath with set_metainfo(...)
//   20          status record                 QuorCompStatus, or None without a live source
//   other                                     None
//
// No data (size 0) is None. An array of n elements is a list of n values read from consecutive
// slots of the element size; elements of types without a fixed size are None. A value shorter
// than its type needs fails with 43 before a byte of it is read.
#include "py_object.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "component_api.h"
#include "component_in_port.h"
#include "component_instance_py.h"
#include "file_type_helper.h"
#include "framework_column_info.h"
#include "in_port_reader.h"
#include "logging.h"
#include "quor_exception.h"
#include "quor_py_compo_api_internal.h"
#include "quor_status.h"
#include "read_marks.h"
#include "target_pattern.h"

namespace quor::core::fw {

namespace {

using time::QuorTime;

// What a reader capsule holds.
struct ReaderContext {
    std::unique_ptr<InPortReader> reader;
    InPortReaderData data;  // reused by every read
    // This reference is why a context may only be destroyed with the interpreter lock held.
    QuorPyObject inColumns;  // the list made for the reader's current columns, or null
    uint8_t port = 0;
    QuorTime listTime;  // the reader's column time the cached list was made for
    // The instance the reader reads for: its ports are what the reader points into, so the
    // capsule is refused by any other instance's object and once this one is gone.
    const ComponentInstance* owner = nullptr;
    std::weak_ptr<ComponentInstance> ownerAlive;
    // Tells an empty ownerAlive from an expired one. A reader opened while the instance is still
    // being constructed has no shared owner to watch, and expired() would be true for it from the
    // start.
    bool shared = false;
    uint64_t passedTold = 0;  // of the reader's values passed over, what the instance was told
    ReadMarks marks;          // mark_in_port_reader
};

// A scripted reader has no rest read: each column is owed from its own position in the reader.
ReadMarks::OwnPosition ownPositions(const InPortReader& reader) {
    // The function refers to the reader without owning it, so it may be used only while the reader
    // lives; the callers make a new one for each call on the marks.
    return [&reader](std::size_t place) { return reader.columnPosition(place); };
}

// Raised as QuorApiError; false.
bool raise(const QuorException& e) {
    // Writes no log line, unlike handleQuorApiError. The fixed false lets a check raise and return
    // in one statement.
    setQuorApiError(e);
    return false;
}

// Classes of the base package looked up once per call.
struct BaseClasses {
    QuorPyObject module;
    bool load() {
        module = QuorPyObject(PyImport_ImportModule(BASE_MODULE_NAME));
        return static_cast<bool>(module);
    }
    PyObject* get(const char* name) const { return PyObject_GetAttrString(module.get(), name); }
};

// Copies the bytes out because stored values may lie at addresses not aligned for T, where reading
// through a cast pointer would be undefined. The caller must have checked that sizeof(T) bytes are
// there.
template <typename T>
T load(const uint8_t* data) {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return value;
}

PyObject* textValue(const uint8_t* data, uint32_t size) {
    // The five bytes "ab", NUL, "cd" give length 2 and the text "ab". Without a NUL all size bytes
    // are text.
    const void* nul = std::memchr(data, 0, size);
    auto length = static_cast<Py_ssize_t>(nul != nullptr ? static_cast<const uint8_t*>(nul) - data : size);
    Py_ssize_t consumed = 0;
    // Passing consumed is what makes the decoder leave out an incomplete sequence at the end
    // instead of raising. The bytes 61 C3 give "a" with consumed 1; a bad byte in the middle still
    // raises. The count itself is not needed afterwards.
    return PyUnicode_DecodeUTF8Stateful(reinterpret_cast<const char*>(data), length, "strict", &consumed);
}

PyObject* fsText(std::string_view text) {
    // Uses the interpreter's file system encoding, under which undecodable bytes of a file name
    // become surrogate escapes and can later be turned back into the same bytes. The length is
    // passed along because a string_view need not end in NUL.
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// makePathlibPath: the stored reference (without its final NUL) as a QuorFileDataPath.
PyObject* makePathlibPath(const uint8_t* data, uint32_t size) {
    std::string_view path, mediaType, fileName;
    uint64_t fileSize = 0;
    int64_t begin = 0, end = 0;
    try {
        // The subtraction relies on size being at least 1, which recordValueToPy ensures by
        // answering None for empty data before it comes here.
        db::FileTypeData file = db::FileTypeData::fromSerialized(data, size - 1);
        path = file.path;
        mediaType = file.mediaType;
        fileName = file.fileName;
        fileSize = file.size;
        begin = file.begin.nanoseconds();
        end = file.end.nanoseconds();
    } catch (const QuorException& e) {
        setQuorApiError(e);
        return nullptr;
    }
    QuorPyObject pathText(fsText(path));
    if (!pathText) return nullptr;
    QuorPyObject cls(baseClass("QuorFileDataPath"));
    if (!cls) return nullptr;
    QuorPyObject object(PyObject_CallOneArg(cls.get(), pathText.get()));
    if (!object) return nullptr;
    QuorPyObject media(fsText(mediaType));
    // The second text is only made when the first one succeeded, so no interpreter call runs with
    // an exception pending and the one check below covers both.
    QuorPyObject name(media ? fsText(fileName) : nullptr);
    if (!name) return nullptr;
    // The "O" entries take references of their own, so the holders may drop theirs. "K" is
    // unsigned, so a time below zero would reach the script as a large number: -1 becomes
    // 18446744073709551615.
    QuorPyObject info(Py_BuildValue("{sKsOsOsKsK}", "filesize", static_cast<unsigned long long>(fileSize),
                                    "media_type", media.get(), "filename", name.get(), "begin_timestamp",
                                    static_cast<unsigned long long>(begin), "end_timestamp",
                                    static_cast<unsigned long long>(end)));
    if (!info) return nullptr;
    QuorPyObject done(PyObject_CallMethod(object.get(), "set_metainfo", "(O)", info.get()));
    // Missing details do not cost the script the path: the failure is logged and the object
    // returned without them. The exception has to be cleared, because a result returned with one
    // still pending is itself an error to the interpreter.
    if (!done) {
        ComponentInstance::logCurrentThread(Level::WARNING, "could not set metainfo for file type data");
        PyErr_Clear();
    }
    return object.release();
}

PyObject* errorParameter(const QuorErrorParameter& p) {
    switch (p.type) {
    case QuorErrorParameter::Int: return PyLong_FromLongLong(p.value.i);
    case QuorErrorParameter::UInt: return PyLong_FromUnsignedLongLong(p.value.u);
    case QuorErrorParameter::Double: return PyFloat_FromDouble(p.value.d);
    case QuorErrorParameter::Text:
        // Bytes that are not UTF-8 are written as backslash escapes, so one damaged parameter does
        // not make the whole status record unreadable.
        return PyUnicode_DecodeUTF8(p.text.data(), static_cast<Py_ssize_t>(p.text.size()), "backslashreplace");
    default: Py_RETURN_NONE;
    }
}

// convertCompStatus: the stored record with its errors named by the source instance's type.
PyObject* convertCompStatus(const ValueSource& source, const uint8_t* data, uint32_t size) {
    QuorStatusImpl decoded;
    std::shared_ptr<ComponentInstance> instance;
    try {
        decoded = QuorStatusImpl::deserialize(data, size);
        // Without a port the lookup is skipped and the result is None. The shared pointer keeps
        // the source instance alive until its error names have been read below.
        if (source.port != nullptr) instance = findSourceInstance(*source.port, source.sourceName);
    } catch (const QuorException& e) {
        setQuorApiError(e);
        return nullptr;
    } catch (...) {
        return handleQuorApiError();
    }
    if (!instance) Py_RETURN_NONE;
    QuorPyObject errorClass(baseClass("QuorCompError"));
    // Each step runs only if the one before succeeded, so the single check of the list covers both
    // classes as well, and the first failure is the exception left pending.
    QuorPyObject statusClass(errorClass ? baseClass("QuorCompStatus") : nullptr);
    QuorPyObject errors(statusClass ? PyList_New(0) : nullptr);
    if (!errors) return nullptr;
    for (const QuorError& error : decoded.errors) {
        QuorPyObject params(PyList_New(0));
        if (!params) return nullptr;
        for (const QuorErrorParameter& p : error.parameters) {
            QuorPyObject value(errorParameter(p));
            // PyList_Append takes its own reference and the holder drops the one made here.
            // Leaving early frees the lists built so far.
            if (!value || PyList_Append(params.get(), value.get()) != 0) return nullptr;
        }
        QuorPyObject object(PyObject_CallFunction(errorClass.get(), "sO", errorTypeName(*instance, error.index),
                                                  params.get()));
        if (!object || PyList_Append(errors.get(), object.get()) != 0) return nullptr;
    }
    return PyObject_CallFunction(statusClass.get(), "sO",
                                 toString(static_cast<InstanceStatus>(decoded.instanceStatus)), errors.get());
}

// One element (or scalar) of a fixed-size type, data holding at least its size.
PyObject* fixedValue(db::DataType type, const uint8_t* data) {
    // The caller checks the length; nothing here does. Timestamps are read as unsigned 64-bit
    // numbers like UInt64, and every result is a new reference.
    switch (type) {
    case db::DataType::Bool: return PyBool_FromLong(data[0] != 0);
    case db::DataType::Int8: return PyLong_FromLong(load<int8_t>(data));
    case db::DataType::Int16: return PyLong_FromLong(load<int16_t>(data));
    case db::DataType::Int32: return PyLong_FromLong(load<int32_t>(data));
    case db::DataType::Int64: return PyLong_FromLongLong(load<int64_t>(data));
    case db::DataType::UInt8: return PyLong_FromUnsignedLong(load<uint8_t>(data));
    case db::DataType::UInt16: return PyLong_FromUnsignedLong(load<uint16_t>(data));
    case db::DataType::UInt32: return PyLong_FromUnsignedLong(load<uint32_t>(data));
    case db::DataType::UInt64:
    case db::DataType::Timestamp: return PyLong_FromUnsignedLongLong(load<uint64_t>(data));
    case db::DataType::Float: return PyFloat_FromDouble(load<float>(data));
    case db::DataType::Double: return PyFloat_FromDouble(load<double>(data));
    default: Py_RETURN_NONE;  // complexdouble
    }
}

bool tooShort(uint32_t size, uint64_t needed) {
    // Data longer than needed is accepted and the rest ignored. An Int32 array of 3 needs 12
    // bytes: with 10 this raises and returns true, with 16 the last 4 are not read.
    if (size >= needed) return false;
    raise(QuorException(ErrorId::DB_INVALID_DATA_LENGTH, size, needed));
    return true;
}

// The InColumn of one reader column.
PyObject* makeInColumn(PyObject* cls, const db::Column& column, const db::ColumnDataSpec& wanted,
                       const std::string& outputName) {
    // A column without framework information goes out with an empty source name and its own column
    // name as data name. The same empty source stands for framework information without a parent.
    const ColumnInfo* framework = frameworkInfo(column);
    std::shared_ptr<const std::string> source = framework != nullptr ? framework->parentName() : nullptr;
    const std::string& dataName = framework != nullptr ? framework->dataName() : column.name();
    const db::ColumnInfo& info = column.info();
    // The type the column's bytes are stored as: what the values will be read by.
    auto type = static_cast<int>(static_cast<uint8_t>(db::storedTypeOf(info.dataType, info.options)));
    // The shared pointer above keeps the source text alive through the call. The raw flag can be
    // passed as a plain Py_True or Py_False, since "O" takes its own reference.
    return PyObject_CallFunction(cls, "ssiiOis", source ? source->c_str() : "", dataName.c_str(), type,
                                 static_cast<int>(info.arraySize), wanted.raw ? Py_True : Py_False,
                                 static_cast<int>(wanted.statistics.to_ulong()), outputName.c_str());
}

// The reader context of a capsule; null with the exception pending.
ReaderContext* contextOf(PyObject* capsule) {
    // The name check refuses a status or column capsule, and also a reader already closed, because
    // closing renames its capsule.
    return static_cast<ReaderContext*>(PyCapsule_GetPointer(capsule, READER_CAPSULE_NAME));
}

}  // namespace

// makeInColumnList: one InColumn per column, in order; null with the exception pending.
PyObject* makeInColumnList(const std::vector<db::Column>& columns, const std::vector<db::ColumnDataSpec>& specs,
                           const std::vector<std::string>& names) {
    QuorPyObject cls(baseClass("InColumn"));
    // The list has its full length from the start and must be filled at the same positions as
    // columns: readFromInPortReader finds an entry's InColumn by the column index.
    QuorPyObject list(cls ? PyList_New(static_cast<Py_ssize_t>(columns.size())) : nullptr);
    if (!list) return nullptr;
    static const std::string NO_NAME;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // specs and names may be shorter than columns; a column beyond their end gets the default
        // specification or an empty output name.
        PyObject* item = makeInColumn(cls.get(), columns[i], i < specs.size() ? specs[i] : db::ColumnDataSpec::DEFAULT,
                                      i < names.size() ? names[i] : NO_NAME);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the item's reference, so it is not dropped here. A list given
        // up halfway is freed with its remaining slots empty, which the list type allows.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* recordValueToPy(uint8_t type, uint16_t arraySize, const uint8_t* data, uint32_t size,
                          const ValueSource& source) {
    if (size == 0 || data == nullptr) Py_RETURN_NONE;
    auto code = static_cast<db::DataType>(type);
    // Status records are given element size 0 whatever the size table says, so an array of them
    // ends as None below and a single one goes to convertCompStatus.
    uint32_t element = code == db::DataType::ComponentStatus ? 0 : db::getFixedElementSize(code);
    if (arraySize != 0) {
        // Variable-size elements have no slots to read them from.
        if (element == 0) Py_RETURN_NONE;
        if (tooShort(size, static_cast<uint64_t>(element) * arraySize)) return nullptr;
        QuorPyObject list(PyList_New(arraySize));
        if (!list) return nullptr;
        // Slots follow each other without gaps: an Int16 array of 3 reads at offsets 0, 2 and 4 of
        // its 6 bytes. The length check before the loop covers all of them.
        for (uint16_t i = 0; i < arraySize; ++i) {
            PyObject* item = fixedValue(code, data + static_cast<std::size_t>(i) * element);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), i, item);
        }
        return list.release();
    }
    // These four types take the stored size as it is. All others fall through to the length check,
    // since they are read as one fixed-size value.
    switch (code) {
    case db::DataType::String: return textValue(data, size);
    case db::DataType::Binary:
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    case db::DataType::File: return makePathlibPath(data, size);
    case db::DataType::ComponentStatus: return convertCompStatus(source, data, size);
    default: break;
    }
    // A type code without a fixed size gives None and no error, so one column of an unfamiliar
    // type does not stop the whole window. This comes before the length check, which would mean
    // nothing for such types.
    if (element == 0 || code == db::DataType::ComplexDouble) Py_RETURN_NONE;
    if (tooShort(size, element)) return nullptr;
    return fixedValue(code, data);
}

PyObject* getInportColumns(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    if (!PyArg_ParseTuple(args, "B", &port)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        std::vector<db::ColumnDataSpec> specs;
        std::vector<std::string> names;
        // checkedInPort stands inside the try, so that an exception from it reaches the script as
        // QuorApiError. The call fills specs and names alongside the columns for makeInColumnList.
        std::vector<db::Column> columns = instance->getInPort(checkedInPort(*instance.instance, port))
                                              .getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL), &specs, &names);
        return makeInColumnList(columns, specs, names);
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* getInportColumnsUpdatedAt(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    if (!PyArg_ParseTuple(args, "B", &port)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        ComponentInPort& inPort = instance->getInPort(checkedInPort(*instance.instance, port));
        QuorTime listTime;
        {
            // The list is brought up to date and its time read under one hold of the port's lock,
            // so the time belongs to that list and not to a later one. The scripted number is made
            // after the lock is dropped.
            auto lock = inPort.lock();
            inPort.ensureColumnListUpdated();
            listTime = inPort.getColumnListTime();
        }
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(listTime.nanoseconds()));
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* openInPortReader(PyObject* self, PyObject* args) {
    unsigned char port = 0;
    unsigned long long start = 0;
    if (!PyArg_ParseTuple(args, "BK", &port, &start)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    try {
        instance->log(Level::DEBUG, "openInPortReader");
        uint8_t number = checkedInPort(*instance.instance, port);
        // Declared outside the unlocked block: when opening throws, the interpreter lock is taken
        // back first and the context destroyed afterwards, as its reference holder requires.
        auto context = std::make_unique<ReaderContext>();
        context->data.buffer.reserve(4096);
        context->port = number;
        context->owner = instance.instance;
        // During the instance's construction the holder is empty; shared records that, and later
        // calls then compare only the owner's address.
        context->ownerAlive = instance.holder;
        context->shared = static_cast<bool>(instance.holder);
        {
            GilRelease unlocked;
            context->reader = instance->getInPort(number).getInPortReader(QuorTime(static_cast<int64_t>(start)), 0);
            // The marks are resumed on the reader just opened and from the same start time, so the
            // reader has to be made first.
            context->marks.resume(*context->reader, *instance.instance, number, QuorTime(static_cast<int64_t>(start)));
            context->marks.resumeFromPosition(*instance.instance, QuorTime(static_cast<int64_t>(start)));
        }
        PyObject* capsule = PyCapsule_New(context.get(), READER_CAPSULE_NAME, nullptr);
        // The unique_ptr gives the context up only once the capsule exists; if that failed it
        // still frees it on return. From here on closeInPortReader is what deletes it.
        if (capsule != nullptr) context.release();
        return capsule;
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* closeInPortReader(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O", &capsule)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    instance->log(Level::DEBUG, "closeInPortReader");
    ReaderContext* context = contextOf(capsule);
    if (context == nullptr) return nullptr;
    // The rename comes before the delete, so a failed rename leaves a reader that still works, and
    // no capsule under the reader name points to a deleted context.
    if (PyCapsule_SetName(capsule, RELEASED_CAPSULE_NAME) != 0) return nullptr;
    // A reader closing counts what it still had to read, and the status hears of it too.
    const uint64_t untold =
        context->reader ? context->reader->valuesPassed() - std::min(context->passedTold, context->reader->valuesPassed()) : 0;
    // The instance's count is taken on both sides of the delete to catch what closing the reader
    // adds. With 10 passed and 7 told, 3 are untold; if the count goes from 100 to 104 meanwhile,
    // 3 + 4 = 7 are reported. std::min keeps the unsigned difference at 0 should the count fall.
    const uint64_t before = instance->valuesPassedThisRun();
    delete context;
    const uint64_t after = instance->valuesPassedThisRun();
    instance->addValuesPassed(untold + (after - std::min(before, after)));
    Py_RETURN_NONE;
}

// The reader's context for a call of the instance that opened it; null with the exception
// pending.
ReaderContext* ownContext(PyObject* capsule, const ApiInstance& instance) {
    ReaderContext* context = contextOf(capsule);
    if (context == nullptr) return nullptr;
    // The address alone is not enough, because a new instance may be created where a destroyed one
    // lay. The weak pointer catches that case for readers opened with a shared owner.
    if (context->owner != instance.instance || (context->shared && context->ownerAlive.expired())) {
        raiseUnknownError("reader of another instance");
        return nullptr;
    }
    if (!context->reader) {
        raiseUnknownError("reader closed");
        return nullptr;
    }
    return context;
}

PyObject* markInPortReader(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    unsigned long long through = 0;
    if (!PyArg_ParseTuple(args, "OK", &capsule, &through)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    ReaderContext* context = ownContext(capsule, instance);
    if (context == nullptr) return nullptr;
    try {
        // Kept outside the unlocked block because the scripted number below may only be made once
        // the interpreter lock is back.
        uint64_t mark = 0;
        {
            GilRelease unlocked;
            // The number returned is what the script later passes to save_in_port_reader_mark with
            // the same capsule, since the marks live in this reader's context.
            mark = context->marks.take(*context->reader, QuorTime(static_cast<int64_t>(through)),
                                       ownPositions(*context->reader));
        }
        return PyLong_FromUnsignedLongLong(mark);
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* saveInPortReaderMark(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    unsigned long long mark = 0;
    if (!PyArg_ParseTuple(args, "OK", &capsule, &mark)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    ReaderContext* context = ownContext(capsule, instance);
    if (context == nullptr) return nullptr;
    try {
        {
            GilRelease unlocked;
            // Saved for the port the reader was opened on and under the instance that ownContext
            // has just matched, so a script cannot save a mark for another instance's reader.
            context->marks.save(*context->reader, *instance.instance, context->port, mark,
                                ownPositions(*context->reader));
        }
        Py_RETURN_NONE;
    } catch (...) {
        return handleQuorApiError();
    }
}

PyObject* readFromInPortReader(PyObject* self, PyObject* args) {
    PyObject* capsule = nullptr;
    unsigned long long until = 0;
    if (!PyArg_ParseTuple(args, "OK", &capsule, &until)) return nullptr;
    ApiInstance instance;
    if (!apiInstance(self, instance)) return nullptr;
    ReaderContext* context = contextOf(capsule);
    if (context == nullptr) return nullptr;
    // The same ownership check as in ownContext. It has to come before the reader is used, because
    // the reader points into the ports of its owner.
    if (context->owner != instance.instance || (context->shared && context->ownerAlive.expired()))
        return raiseUnknownError("reader of another instance");
    if (!context->reader) return raiseUnknownError("readerFromInPortReader reader->reader");
    InPortReader& reader = *context->reader;
    try {
        bool read = false;
        {
            GilRelease unlocked;
            // Overwrites the data of the previous read in the context. The interpreter lock is let
            // go for the whole block, so no scripted object may be touched in it.
            read = reader.read(context->data, QuorTime(static_cast<int64_t>(until)));
            context->marks.queuedBehind(reader, *instance.instance, context->port);
            // A read learns what was stored behind the reader: the status hears of it then.
            const uint64_t passed = reader.valuesPassed();
            // Only the increase is reported: after 5 told and 12 passed, 7 are added and 12 is
            // remembered; a next read still at 12 adds nothing. This runs even when the read found
            // no window.
            if (passed > context->passedTold) {
                instance->addValuesPassed(passed - context->passedTold);
                context->passedTold = passed;
            }
        }
        if (!read) Py_RETURN_NONE;
        // Reached only when a window was read; a read that found none has returned None above and
        // marks nothing as delivered.
        context->marks.delivered(reader);
        // The records' indexes refer to the reader's columns: the list must be the one made from them.
        if (!context->inColumns || context->listTime != reader.getColumnsUpdateTime()) {
            QuorPyObject list(makeInColumnList(reader.getColumns(), reader.getColumnSpecs(),
                                               reader.getColumnOutputNames()));
            if (!list) return nullptr;
            context->inColumns = std::move(list);
            context->listTime = reader.getColumnsUpdateTime();
        }
        const InPortReaderData& data = context->data;
        instance->getRunStatus().putRunStatusForInput(static_cast<uint32_t>(data.valueCount), data.valueBytes);

        QuorPyObject recordDataClass(baseClass("QuorRecordData"));
        // As in convertCompStatus, each lookup depends on the one before, so checking the list
        // alone is enough. The classes are fetched once for the window and not for each record.
        QuorPyObject recordClass(recordDataClass ? baseClass("QuorRecord") : nullptr);
        QuorPyObject windowClass(recordClass ? baseClass("QuorWindowData") : nullptr);
        QuorPyObject records(windowClass ? PyList_New(0) : nullptr);
        if (!records) return nullptr;
        const std::vector<db::Column>& columns = reader.getColumns();
        PyObject* inColumns = context->inColumns.get();
        ValueSource source;
        // The port is the same for all records; the source name is filled in below, just before a
        // status value is converted.
        source.port = &instance->getInPort(context->port);

        // The views handed out by the walker point into the context's data. Every conversion
        // copies what it needs into scripted objects, so the next read may reuse that data while
        // the script keeps its window.
        db::RecordWalker walker(data);
        db::RecordView record;
        db::RecordWalkStatus status;
        while ((status = walker.next(record)) == db::RecordWalkStatus::Ok) {
            // Made with all its slots, one for each entry. Each pass of the inner loop fills slot
            // k or leaves the method, so no list with an empty slot reaches the script.
            QuorPyObject entries(PyList_New(record.dataCount));
            if (!entries) return nullptr;
            for (uint32_t k = 0; k < record.dataCount; ++k) {
                db::RecordEntryView entry{};
                db::RecordWalkStatus entryStatus = record.entry(k, entry);
                if (entryStatus != db::RecordWalkStatus::Ok)
                    return raiseUnknownError(db::toString(entryStatus));
                const db::RecordData& header = entry.header;
                // Must come before columns is indexed. With 3 columns, an entry of index 3 that
                // carries data is refused; one without data goes through with None as value and
                // None as column.
                if (header.index >= columns.size() && entry.data != nullptr)
                    return raiseUnknownError("record entry of no column");
                QuorPyObject value;
                if (header.dataSize == 0 || entry.data == nullptr) {
                    value = QuorPyObject::borrow(Py_None);
                } else {
                    const db::Column& column = columns[header.index];
                    // The pair holds type code and array size together, taken apart by dataTypeOf
                    // and arraySizeOf. It depends on the statistic as well as on the column, so an
                    // aggregated value is not simply read by the column's own type.
                    uint32_t pair = getAggregationDataTypeArray(static_cast<db::AggregationStatType>(header.statType),
                                                                column);
                    if (db::dataTypeOf(pair) == db::DataType::ComponentStatus) {
                        const ColumnInfo* framework = frameworkInfo(column);
                        auto name = framework != nullptr ? framework->parentName() : nullptr;
                        // Reset for every status value, so a column without a parent name does not
                        // inherit the source of the entry before it.
                        source.sourceName = name ? *name : std::string();
                    }
                    value = QuorPyObject(recordValueToPy(static_cast<uint8_t>(db::dataTypeOf(pair)),
                                                         db::arraySizeOf(pair), entry.data, header.dataSize, source));
                    if (!value) return nullptr;
                }
                // The column is a borrowed reference, from the cached list or the interpreter's
                // None, and is not dropped here. PyObject_Vectorcall does not take over its
                // arguments either; the holders drop theirs at the end of the pass.
                PyObject* inColumn = header.index < PyList_GET_SIZE(inColumns)
                                         ? PyList_GET_ITEM(inColumns, header.index)
                                         : Py_None;
                QuorPyObject statType(PyLong_FromLong(header.statType));
                QuorPyObject size(statType ? PyLong_FromUnsignedLong(header.dataSize) : nullptr);
                if (!size) return nullptr;
                PyObject* arguments[] = {value.get(), inColumn, statType.get(), size.get()};
                PyObject* item = PyObject_Vectorcall(recordDataClass.get(), arguments, 4, nullptr);
                if (item == nullptr) return nullptr;
                PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(k), item);
            }
            // The record object takes its own reference to the entry list. The count is passed
            // beside it and equals the list's length.
            QuorPyObject made(PyObject_CallFunction(recordClass.get(), "iKOI", static_cast<int>(record.type),
                                                    static_cast<unsigned long long>(record.timestamp), entries.get(),
                                                    static_cast<unsigned int>(record.dataCount)));
            if (!made || PyList_Append(records.get(), made.get()) != 0) return nullptr;
        }
        // The loop also ends at a record that cannot be walked. Only the End status means that all
        // records were seen; anything else refuses the whole window and not just its tail.
        if (status != db::RecordWalkStatus::End) return raiseUnknownError(db::toString(status));
        // A window without records is still returned as an object with an empty list, which the
        // script can tell from the None of a read that found nothing.
        return PyObject_CallFunction(windowClass.get(), "KKKOOK",
                                     static_cast<unsigned long long>(data.timeRangeBegin.nanoseconds()),
                                     static_cast<unsigned long long>(data.timeRangeEnd.nanoseconds()),
                                     static_cast<unsigned long long>(data.windowId), records.get(), inColumns,
                                     static_cast<unsigned long long>(data.eventNumber));
    } catch (...) {
        return handleQuorApiError();
    }
}

}  // namespace quor::core::fw
