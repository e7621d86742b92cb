/*
 * Decodes stored status values into records that clients can read, and writes these, search
 * answers and in-port progress as JSON. Each stored value is deserialized, then fromQuorStatus
 * names its state and hands its errors to ComponentsError with the type's error list. The list has
 * to belong to the component type that stored the records, since the names are looked up in it.
 */
#include "status_records.h"

#include "logging.h"
#include "quor_time_json.h"

namespace quor::core::interface {

using nlohmann::json;

ComponentStatus::ComponentStatus(time::QuorTime time, fw::InstanceStatus status)
    : timestamp(time), state(fw::toString(status)) {}

ComponentStatus ComponentStatus::fromQuorStatus(time::QuorTime time, const fw::QuorStatusImpl& record,
                                                const std::vector<fw::ComponentErrorType>& types) {
    ComponentStatus status(time, static_cast<fw::InstanceStatus>(record.instanceStatus));
    status.errors.reserve(record.errors.size());
    for (const fw::QuorError& error : record.errors) status.errors.push_back(ComponentsError::fromQuorError(error, types));
    return status;
}

std::vector<ComponentStatus> decodeStatusRecords(const db::ColumnValueList& stored,
                                                 const std::vector<fw::ComponentErrorType>& types) {
    std::vector<ComponentStatus> statuses;
    statuses.reserve(stored.values.size());
    for (const db::ColumnValue& value : stored.values) {
        // The try sits inside the loop so that a failure costs one record. The result can
        // therefore be shorter than the stored list, and positions in the two need not match. Only
        // QuorException is caught; any other exception ends the whole decoding.
        try {
            fw::QuorStatusImpl record = fw::QuorStatusImpl::deserialize(value.data, value.size);
            statuses.push_back(ComponentStatus::fromQuorStatus(value.time, record, types));
        } catch (const QuorException& e) {
            writeLog(Level::ERROR, e);
        }
    }
    return statuses;
}

void to_json(json& j, const ComponentStatus& status) {
    j = json{{"timestamp", status.timestamp}, {"state", status.state}, {"errors", status.errors}};
}

void to_json(json& j, const StatusSearchInfo& info) {
    j = json{{"continue", info.isContinue}, {"statuses", info.statuses}};
    // A time of 0 means none was given, so its key is left out and clients do not take it for a
    // real bound.
    if (info.searchStart.nanoseconds() != 0) j["exec_search_start_time"] = info.searchStart;
    if (info.searchEnd.nanoseconds() != 0) j["exec_search_end_time"] = info.searchEnd;
}

void to_json(json& j, const InPortStatus& status) {
    // Times of 0 are written here, so a port that was never read shows a previous_read_timestamp
    // of 0.
    j = json{{"previous_read_timestamp", status.previousReadTimestamp},
             {"latest_readable_timestamp", status.latestReadableTimestamp},
             {"window", status.window}};
}

}  // namespace quor::core::interface
