// The framework's data attached to every column an out-port creates, owned by the column's
// catalogue entry. A column's engine name carries its whole definition, so its data name is
// taken from here, never parsed out of the engine name.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "column.h"
#include "column_info.h"
#include "shared_text.h"

namespace quor::core::fw {

class ColumnInfo : public db::ColumnAdditionalInfo {
public:
    ColumnInfo(std::string parentName, std::string dataName)
        : parentName_(std::move(parentName)), dataName_(std::move(dataName)) {}

    // The instance that last created the column. Replaced whole, so a reader on another thread
    // always sees one complete name.
    std::shared_ptr<const std::string> parentName() const { return parentName_.load(); }
    void setParentName(std::string name) { parentName_.store(std::move(name)); }
    // The name the component gave, without the port's prefix; never changes.
    const std::string& dataName() const { return dataName_; }

    // In-port readers that still read the column after it left their list (its source stopped),
    // and flowlinks that keep it for readers that have not looked since it left: while any
    // does, the source's next clean-up leaves it active, since the engine refuses to read an
    // inactive column and the reader would lose what it had not read of it.
    void holdDeparted() const { departedReaders_.fetch_add(1, std::memory_order_acq_rel); }
    void releaseDeparted() const { departedReaders_.fetch_sub(1, std::memory_order_acq_rel); }
    int departedReaders() const { return departedReaders_.load(std::memory_order_acquire); }

private:
    SharedText parentName_;
    const std::string dataName_;
    mutable std::atomic<int> departedReaders_{0};
};

// The framework data of a column, null when it has none (an empty handle, or a column that no
// out-port created). It is attached once, under the database's maintenance lock and the
// out-port's lock, before the handle is handed to anybody else.
const ColumnInfo* frameworkInfo(const db::Column& column);

}  // namespace quor::core::fw
