// The control service's status records and their JSON:
//
//   ComponentStatus    {"errors": [ComponentsError...], "state", "timestamp" (unsigned ns)}
//   StatusSearchInfo   {"continue", "exec_search_end_time" (when not 0),
//                       "exec_search_start_time" (when not 0), "statuses": [ComponentStatus...]}
//   InPortStatus       {"latest_readable_timestamp", "previous_read_timestamp" (unsigned ns),
//                       "window": InportSettingWindow}
//
// ComponentStatus is one stored status record of an instance (a value of its status port's
// "errors" column) decoded; StatusSearchInfo answers a search over them. InPortStatus tells how
// far an in-port has read and how far it could.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "column.h"
#include "component_instance.h"
#include "inport_setting_records.h"
#include "json_serialize_deserialize.h"
#include "quor_status.h"
#include "quor_time.h"

namespace quor::core::interface {

struct ComponentStatus {
    // The state named as the instance status is ("None" for a value that names none), no errors.
    ComponentStatus(time::QuorTime time, fw::InstanceStatus status);

    // The record's status and its errors in stored order, each named by the type's error list
    // (an undeclared index as its decimal number, 240 "$UNSPECIFIED_ERROR", 255 "$INVALID_ERROR").
    static ComponentStatus fromQuorStatus(time::QuorTime time, const fw::QuorStatusImpl& record,
                                          const std::vector<fw::ComponentErrorType>& types);

    time::QuorTime timestamp;
    std::string state;
    std::vector<ComponentsError> errors;
};
void to_json(nlohmann::json& j, const ComponentStatus& status);

// The stored status records of a read (values of an "errors" column), oldest first, each
// decoded and named by the type's error list. A value that does not decode is logged at ERROR
// and left out: one damaged record must not hide the others.
std::vector<ComponentStatus> decodeStatusRecords(const db::ColumnValueList& stored,
                                                 const std::vector<fw::ComponentErrorType>& types);

struct StatusSearchInfo {
    StatusSearchInfo(time::QuorTime searchStart, time::QuorTime searchEnd, bool isContinue,
                     std::vector<ComponentStatus> statuses)
        : searchStart(searchStart), searchEnd(searchEnd), isContinue(isContinue), statuses(std::move(statuses)) {}

    time::QuorTime searchStart;  // 0: none given
    time::QuorTime searchEnd;    // the end asked for, or where a cut search stopped; 0: none given
    bool isContinue;             // the search was cut: more records may follow searchEnd
    std::vector<ComponentStatus> statuses;
};
void to_json(nlohmann::json& j, const StatusSearchInfo& info);

struct InPortStatus {
    InPortStatus(time::QuorTime previousRead, time::QuorTime latestReadable, const InportSettingWindow& window)
        : previousReadTimestamp(previousRead), latestReadableTimestamp(latestReadable), window(window) {}

    time::QuorTime previousReadTimestamp;    // end of the in-port's last read; 0: never read
    time::QuorTime latestReadableTimestamp;  // how far its data is complete now
    InportSettingWindow window;
};
void to_json(nlohmann::json& j, const InPortStatus& status);

// In-port number ("%d") to its status, per instance id.
using InPortStatusMap = std::map<std::string, std::map<std::string, InPortStatus>>;

}  // namespace quor::core::interface
