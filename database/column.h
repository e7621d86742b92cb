// A handle of one column catalogue entry; valid as long as its database object.
#pragma once

#include <cstdint>
#include <string>

#include "column_info.h"

namespace quor::core::db {

class Column {
public:
    explicit Column(ColumnInfo* info) : info_(info) {}

    const std::string& name() const { return info_->name; }
    int32_t columnId() const { return info_->columnId; }
    ColumnInfo& info() const { return *info_; }

    // Makes the engine column active or inactive; the engine's result (0 on success).
    int setActivity(bool active) const;

    bool operator==(const Column& other) const { return info_ == other.info_; }

private:
    ColumnInfo* info_;
};

}  // namespace quor::core::db
