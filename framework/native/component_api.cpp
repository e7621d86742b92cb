// Translations between the native interface's records and the database layer's types, the
// per-thread last API error, and the exported name functions.
#include "component_api.h"

#include <exception>
#include <new>

#include "component_in_port.h"
#include "component_instance.h"
#include "flowlink.h"
#include "insert_failure_log.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::fw {

namespace {

// The thread's last API error. Kept as the three numbers a component can ask for, in a plain
// thread-local record: storing a failure, out-of-memory included, never allocates.
thread_local QUOR_API_ERROR lastApiError{};

void keep(uint32_t code, int32_t sysErrno, int32_t dbErrno) noexcept {
    lastApiError.code = code;
    lastApiError.system_errno = sysErrno;
    lastApiError.db_errno = dbErrno;
}

void keep(ErrorId id) noexcept { keep(QuorException::getErrorInfo(id).code, 0, 0); }

// Logging allocates; when it cannot, the line is lost but the interface function still returns
// its failure value instead of throwing through C code.
template <typename F>
void logGuarded(F&& write) noexcept {
    try {
        write();
    } catch (...) {
    }
}

}  // namespace

uint8_t checkedOutPort(const ComponentInstance& instance, long long port) {
    if (port < 0 || static_cast<unsigned long long>(port) >= instance.getOutPortCount())
        throw QuorException(ErrorId::FW_OUT_PORT_NO_OUT_RANGE, port, instance.getOutPortCount());
    return static_cast<uint8_t>(port);
}

uint8_t checkedInPort(const ComponentInstance& instance, long long port) {
    if (port < 0 || static_cast<unsigned long long>(port) >= instance.getInPortCount())
        throw QuorException(ErrorId::FW_PORT_NO_OUT_RANGE, port, instance.getInPortCount());
    return static_cast<uint8_t>(port);
}

std::shared_ptr<ComponentInstance> findSourceInstance(const ComponentInPort& port, std::string_view sourceName) {
    for (const auto& flowlink : port.getFlowlinks()) {
        if (flowlink->getSourceName() != sourceName) continue;
        if (auto source = flowlink->getSource().instance.lock()) return source;
    }
    return nullptr;
}

const char* errorTypeName(const ComponentInstance& source, uint8_t index) {
    for (const ComponentErrorType& type : source.getType().errorTypes)
        if (type.index == index) return type.id.c_str();
    return "None";
}

void getQuorDataType(const db::Column& column, QUOR_DATA_TYPE& dataType,
                     quor_column_type_t& columnType, double& samplingRate) {
    const db::ColumnInfo& info = column.info();
    switch (info.options.columnType) {
    case db::ColumnType::Low:
        // Not a fixed rate, but the one its writer declared: readers that size their own
        // columns by their source's rate take it as they take a fixed one.
        columnType = column_type_low;
        samplingRate = info.declaredRate.load(std::memory_order_relaxed);
        break;
    case db::ColumnType::Middle:
        columnType = column_type_middle;
        samplingRate = info.options.samplingRate;
        break;
    case db::ColumnType::Hight:
        columnType = column_type_high;
        samplingRate = info.options.samplingRate;
        break;
    }
    dataType = getQuorDataTypeFrom(db::storedTypeOf(info.dataType, info.options), info.arraySize);
}

uint32_t getAggregationDataTypeArray(db::AggregationStatType statType, const db::Column& column) {
    const db::ColumnInfo& info = column.info();
    uint32_t pair = db::getAggregationStatDataType(statType, info.arraySize);
    if (db::dataTypeOf(pair) == db::DataType::None)
        pair = db::makeDataTypeArray(db::storedTypeOf(info.dataType, info.options), info.arraySize);
    return pair;
}

void getAggregationDataType(db::AggregationStatType statType, const db::Column& column,
                            QUOR_DATA_TYPE& dataType) {
    uint32_t pair = getAggregationDataTypeArray(statType, column);
    dataType = getQuorDataTypeFrom(db::dataTypeOf(pair), db::arraySizeOf(pair));
}

uint32_t getDbDataTypeArrayFrom(QUOR_DATA_TYPE dataType) {
    return db::makeDataTypeArray(static_cast<db::DataType>(dataType.type), dataType.array);
}

QUOR_DATA_TYPE getQuorDataTypeFrom(db::DataType type, uint16_t arraySize) {
    return QUOR_DATA_TYPE{static_cast<uint8_t>(static_cast<uint32_t>(type) & 0xFF),
                          static_cast<uint8_t>(arraySize & 0xFF)};
}

db::ColumnOptions getDbOptionsFrom(const QUOR_COLUMN_OPTIONS& options) {
    db::ColumnOptions out;
    out.columnType = static_cast<db::ColumnType>(options.type);
    out.samplingRate = options.sampling_rate;
    out.compressionUnit = options.compression_unit;
    if (options.fixed_size_binary != 0)
        out.dataSize = options.max_binary_size;
    else
        out.maxLength = options.max_binary_size;
    return out;
}

namespace {

// Keeps the exception in flight as the last API error; false for one that is not a standard
// exception.
bool keepInFlight() noexcept {
    try {
        throw;
    } catch (const QuorException& e) {
        keep(e.getCode(), e.getSysErrno(), e.getDbErrno());
    } catch (const std::bad_alloc&) {
        keep(ErrorId::CORE_NO_MEMORY);
    } catch (const std::exception&) {
        keep(ErrorId::FW_UNKNOWN_API_ERROR);
    } catch (...) {
        keep(ErrorId::FW_UNKNOWN_API_ERROR_NON_STD_EXCEPTION);
        return false;
    }
    return true;
}

}  // namespace

void handleApiException(const char* functionName) noexcept {
    // The number is kept before the line is written: the writer may fail for want of memory.
    if (!keepInFlight()) {
        logGuarded([&] { writeLog(Level::ERROR, "%s: unknown exception", functionName); });
        return;
    }
    try {
        throw;
    } catch (const QuorException& e) {
        logGuarded([&] { writeLog(Level::ERROR, e); });
    } catch (const std::exception& e) {
        logGuarded([&] { writeLog(Level::ERROR, e); });
    }
}

void handleInsertException(const char* functionName, const db::Column* column) noexcept {
    if (column == nullptr) {
        handleApiException(functionName);
        return;
    }
    keepInFlight();
    logInsertFailure(*column);
}

void logApiException(const char* functionName) noexcept {
    try {
        throw;
    } catch (const QuorException& e) {
        logGuarded([&] { writeLog(Level::ERROR, "%s: ", functionName).log(e); });
    } catch (const std::exception& e) {
        logGuarded([&] { writeLog(Level::ERROR, "%s: ", functionName).log(e); });
    } catch (...) {
        logGuarded([&] { writeLog(Level::ERROR, "%s: unknown exception", functionName); });
    }
}

void keepApiError(const QuorException& e) noexcept { keep(e.getCode(), e.getSysErrno(), e.getDbErrno()); }

QUOR_API_ERROR getLastApiError() noexcept { return lastApiError; }

}  // namespace quor::core::fw

using namespace quor::core;

extern "C" {

const char* QUOR_DATA_TYPE_NAME(QUOR_DATA_TYPE type) {
    return db::toString(static_cast<db::DataType>(type.type));
}

QUOR_DATA_TYPE QUOR_DATA_TYPE_FROM_NAME(const char* name) {
    if (name == nullptr) return QUOR_DATA_TYPE{0, 0};
    try {
        uint32_t pair = db::getDataTypeArrayFromString(name);
        if (db::dataTypeOf(pair) == db::DataType::None) return QUOR_DATA_TYPE{0, 0};
        return fw::getQuorDataTypeFrom(db::dataTypeOf(pair), db::arraySizeOf(pair));
    } catch (...) {
        fw::handleApiException("QUOR_DATA_TYPE_FROM_NAME");
        return QUOR_DATA_TYPE{0, 0};
    }
}

const char* QUOR_AGGREGATION_STAT_TYPE_NAME(quor_aggregation_stat_type_t type) {
    // Checked before the cast to the 16-bit kind, which would wrap large values onto names.
    auto value = static_cast<uint32_t>(type);
    if (value == 0 || value >= QUOR_AGGREGATION_STAT_TYPE_END) return nullptr;
    return db::toString(static_cast<db::AggregationStatType>(value));
}

QUOR_API_ERROR quor_get_api_error(void) { return fw::getLastApiError(); }

}  // extern "C"
