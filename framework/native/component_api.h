// The framework side of the native component interface: translations between the C records of
// quorframework.h and the database layer's types, and the per-thread last API error that every
// interface function reports its failure through.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "aggregation_stat_type.h"
#include "column.h"
#include "column_info.h"
#include "data_type.h"
#include "quor_exception.h"
#include "quorframework.h"

namespace quor::core::fw {

class ComponentInPort;
class ComponentInstance;

// Port numbers as both interfaces take them, checked against the instance's port lists (port 0
// of each is the framework's). Out of range: 74 or 71, with the number and the port count.
uint8_t checkedOutPort(const ComponentInstance& instance, long long port);
uint8_t checkedInPort(const ComponentInstance& instance, long long port);

// The instance at the source end of the in-port's flowlink from the named source, if it still
// exists; read under the flowlink's lock.
std::shared_ptr<ComponentInstance> findSourceInstance(const ComponentInPort& port, std::string_view sourceName);
// The id of the source type's error type of that index, or "None"; the loaded type lives as
// long as the process.
const char* errorTypeName(const ComponentInstance& source, uint8_t index);

// The in-column fields of one source column. Low: column_type_low and the rate its writer
// declared (0 when none); Middle and Hight: their kind and the column's sampling rate; another
// kind leaves both untouched. The type is the one the column stores (a conversion's stored type
// when it has one), so that components decode the bytes they are handed by the right type.
void getQuorDataType(const db::Column& column, QUOR_DATA_TYPE& dataType,
                     quor_column_type_t& columnType, double& samplingRate);

// The pair (type, array size in bits 16-31) of a statistic's values over the column: the
// statistic's own type, or for older, newer and raw values the column's stored type and size.
uint32_t getAggregationDataTypeArray(db::AggregationStatType statType, const db::Column& column);
// The type of a statistic's values over the column. Older, newer and raw values carry the
// column's own stored type and array size.
void getAggregationDataType(db::AggregationStatType statType, const db::Column& column,
                            QUOR_DATA_TYPE& dataType);

// Type in bits 0-7, array count in bits 16-31.
uint32_t getDbDataTypeArrayFrom(QUOR_DATA_TYPE dataType);
// The low bytes of each.
QUOR_DATA_TYPE getQuorDataTypeFrom(db::DataType type, uint16_t arraySize);

// A component's column options. A non-zero fixed_size_binary makes max_binary_size the fixed
// byte size of every value, else the largest length; no storage group, conversion, condition
// or index.
db::ColumnOptions getDbOptionsFrom(const QUOR_COLUMN_OPTIONS& options);

// Inside a catch-all block of an interface function: logs the exception in flight and keeps it
// as the calling thread's last API error. Never throws, and an out-of-memory failure is kept
// without allocating.
void handleApiException(const char* functionName) noexcept;
// The same for a failed insert into a column (null: the handle itself was bad): kept as the last
// API error, and logged through the column's counter of failures, so that a column refusing
// value after value writes one line a minute, not one per value.
void handleInsertException(const char* functionName, const db::Column* column) noexcept;
// Inside a catch-all block: logs "<name>: " and the exception in flight at ERROR; the last API
// error is left as it was. Never throws.
void logApiException(const char* functionName) noexcept;

// Keeps the exception as the calling thread's last API error without a log line, for failures
// that are a normal outcome (a running information key never saved).
void keepApiError(const QuorException& e) noexcept;
// The calling thread's last API error; {0, 0, 0} before the first failure in the thread.
QUOR_API_ERROR getLastApiError() noexcept;

}  // namespace quor::core::fw
