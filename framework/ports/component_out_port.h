// One output of an instance. It creates the database columns the instance writes for that
// output, names them (instance id/port/data name) and gives them their alias (instance
// name:data name), applies the port's column settings, hands its column list to the flowlinks
// that start here and passes confirmed times on to them. No value passes through it.
//
// Locks: the database's maintenance lock, then the port's lock, then a flowlink's lock; never
// another order. createColumn takes the maintenance lock itself before the port's, because the
// database layer takes it inside and an instance's worker holds it through premain: a second
// thread of the instance that took the port's lock first could wait for the worker while the
// worker waits for the port.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database_corvanta.h"
#include "quor_time.h"
#include "target_pattern.h"

namespace quor::core::fw {

class Flowlink;

class ComponentOutPort {
public:
    ComponentOutPort() = default;
    ComponentOutPort(const ComponentOutPort&) = delete;
    ComponentOutPort& operator=(const ComponentOutPort&) = delete;

    // Called once by the instance's constructor.
    void prepare(const std::shared_ptr<db::Corvanta>& database, const std::string& instanceId,
                 uint8_t portNumber);
    // Columns created from now on get this name in their alias and framework data.
    void setParentName(const std::string& name);

    // Creates (or finds) the column named by the port's prefix and dataName. A name holding
    // one of \ / * ? " < > | ' or a space throws QuorException 96 before anything changes;
    // database failures pass through and leave the port unchanged; a refused alias is logged.
    db::Column createColumn(const std::string& dataName, uint8_t dataType, uint16_t arraySize,
                            db::ColumnOptions options);
    // The column of that data name, or an empty handle.
    db::Column getColumn(const std::string& dataName) const;
    std::vector<db::Column> getColumns(const TargetPattern& pattern) const;
    // Empties the list and returns what it held; the flowlinks get the empty list.
    std::vector<db::Column> clearColumns();
    // The port's columns that hold refused inserts (insert_hold.h), to hand them over again.
    std::vector<db::Column> columnsHoldingInserts() const;

    void registerConfirmedTime(time::QuorTime time);
    void resetConfirmedTime();

    // A flowlink already listed is left alone; a new one gets the column list at once.
    void addFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    void removeFlowlink(const std::shared_ptr<Flowlink>& flowlink);
    std::vector<std::shared_ptr<Flowlink>> getFlowlinks() const;

    // Replaced and copied as a whole; they apply to columns created afterwards.
    void setColumnSettings(std::vector<TargetColumnSetting> settings);
    std::vector<TargetColumnSetting> getColumnSettings() const;

    std::string getColumnPrefix() const;
    uint8_t getPortNumber() const;

private:
    // The first setting (in list order) with a target matching the name and type. Lock held.
    const TargetColumnSetting* searchColumnSetting(const std::string& dataName,
                                                   db::DataType type) const;
    // Hands every flowlink the column list; failures are logged. Lock held.
    void notifyAllFlowlinks();
    // The same after the column at place was made, in place of previous (none when appended):
    // each flowlink takes that entry alone. Lock held.
    void notifyFlowlinksOfColumn(std::size_t place, const db::Column& previous);

    mutable std::mutex mutex_;
    std::shared_ptr<db::Corvanta> database_;            // guarded by mutex_
    std::string parentName_;                            // guarded by mutex_
    std::string columnPrefix_;                          // guarded by mutex_
    uint8_t portNumber_ = 0;                            // guarded by mutex_
    std::vector<db::Column> columns_;                   // guarded by mutex_; unique data names
    // Each data name's place in columns_, so that making a port of thousands of columns does not
    // search the list for every one.
    std::unordered_map<std::string, std::size_t> places_;  // guarded by mutex_
    std::vector<std::shared_ptr<Flowlink>> flowlinks_;  // guarded by mutex_; each once
    std::vector<TargetColumnSetting> settings_;         // guarded by mutex_
};

// True when the data name holds none of the characters createColumn refuses.
bool isValidColumnName(const std::string& dataName);

}  // namespace quor::core::fw
