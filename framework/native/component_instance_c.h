// One instance of a native component type: drives the library's callbacks from the instance
// lifecycle and holds what the native interface works on (the component handle, the in-column
// lists, the out-column handles and the sleep wake-up).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "column.h"
#include "column_window_reader.h"
#include "component_instance.h"
#include "quor_time.h"
#include "quorframework.h"

namespace quor::core::fw {

class ComponentBaseC;
class ComponentInstanceC;

// The framework side of one in-port's QUOR_INCOLUMN_LIST. An entry's column field holds the
// source's db::ColumnInfo*, from which a db::Column is made. The header keeps its address for the
// instance's life; entries and the texts they point to live until the next rebuild.
struct InColumnListInternal {
    QUOR_INCOLUMN_LIST header{};
    std::vector<QUOR_INCOLUMN> entries;
    std::vector<std::string> outputNames;  // assigned whole, never grown: entries point in
    std::set<std::string> sourceNames;     // one copy per source instance
    std::deque<std::string> dataNames;     // copies, so an entry outlives a dropped column's info

    InColumnListInternal() = default;
    InColumnListInternal(const InColumnListInternal&) = delete;
    InColumnListInternal& operator=(const InColumnListInternal&) = delete;
    ~InColumnListInternal() { clear(); }
    // Drops the entries (freeing their last_data copies) and every text.
    void clear();
};

// One node of the out-column list. A QUOR_OUTCOLUMN points at its instance field. The tally
// counts what was inserted through the handle (one thread at a time inserts through a handle);
// it is attached to the instance's run status while the node lives.
struct OutColumnHandle {
    OutColumnHandle* next;
    ComponentInstanceC* instance;
    uint8_t port;
    db::Column column;
    OutputTally tally;
};

class ComponentInstanceC : public ComponentInstance {
public:
    // Runs the constructor callback when the library has one; false from it throws 68, and the
    // destructor callback is then never called for this instance.
    ComponentInstanceC(const std::shared_ptr<db::Corvanta>& database, const FrameworkId& id,
                       ComponentBaseC& type);
    ~ComponentInstanceC() override;

    void notifyStop() override;
    // Unknown method: 97 (method name, type UUID). Exceptions of the method are not caught.
    int componentMethod(const std::string& method, const std::string& parameter,
                        bool parameterIsJson, std::string* result) override;
    bool hasPremain() override;
    bool premain(const std::string& parameter, bool parameterIsJson, QuorError& error) override;
    bool main(const std::string& parameter, bool parameterIsJson, QuorError& error) override;
    void postmain(const std::string& parameter, bool parameterIsJson) override;
    void cleanup() override;

    // True once t has passed, and, when it had to wait, no stop was asked for; false when woken
    // early (a stop) or when a stop was asked for before or during the wait.
    bool sleepUntil(time::QuorTime t);
    // Removes the engine windows the component set through its in-ports.
    void unsetAllDbWindows();
    // The in-port's list, rebuilt when its column list changed since the last build. An
    // in-port number outside 0..n throws 71.
    QUOR_INCOLUMN_LIST* getInPortColumnList(uint8_t inPort);
    QUOR_INCOLUMN_LIST* makeInColumnList(uint8_t inPort, time::QuorTime listTime,
                                         const std::vector<db::Column>& columns,
                                         const std::vector<db::ColumnDataSpec>& specs,
                                         const std::vector<std::string>& names);
    // The columns that left the in-port's flowlinks since the previous call of this run
    // (ComponentInPort::takeDepartedColumns), as a list like the column list; entries live until
    // the next call.
    QUOR_INCOLUMN_LIST* takeInPortDepartedColumns(uint8_t inPort);

    // A new out-column handle at the head of the list, valid until the run ends.
    QUOR_OUTCOLUMN addOutColumn(uint8_t port, const db::Column& column);
    // Inline: every insert goes through it.
    static OutColumnHandle* fromOutColumn(QUOR_OUTCOLUMN handle) {
        return reinterpret_cast<OutColumnHandle*>(static_cast<char*>(handle) - offsetof(OutColumnHandle, instance));
    }

    QUOR_COMPONENT getHandle() { return &handle_.impl; }
    // The instance's own status record: the status handle of callbacks and interval calls.
    QUOR_STATUS getStatusHandle() { return &getStatusRecord(); }
    static ComponentInstanceC* fromHandle(QUOR_COMPONENT component);
    const QUOR_COMPONENT_DEFINITION& getDefinition() const { return definition_; }

private:
    // What a QUOR_COMPONENT points at: the component's user_data, then the way back.
    struct Handle {
        QUOR_COMPONENT_IMPL impl;
        ComponentInstanceC* instance;
    };

    // premain and main alike: the callback, its texts and its error ids.
    struct PhaseTexts;
    bool runPhase(const PhaseTexts& texts,
                  bool (*callback)(QUOR_COMPONENT, const char*, QUOR_STATUS),
                  const std::string& parameter, QuorError& error);
    void releaseOutColumns();
    void fillInColumnList(InColumnListInternal& list, uint8_t inPort, time::QuorTime listTime,
                          const std::vector<db::Column>& columns, const std::vector<db::ColumnDataSpec>& specs,
                          const std::vector<std::string>& names);

    const QUOR_COMPONENT_DEFINITION& definition_;
    std::deque<InColumnListInternal> inColumnLists_;  // one per in-port number
    std::deque<InColumnListInternal> departedLists_;  // one per in-port number
    Handle handle_;
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;  // notified by notifyStop under sleepMutex_
    OutColumnHandle* outColumns_ = nullptr;
};

}  // namespace quor::core::fw
