// Column selectors and the column settings of out-ports.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "column.h"
#include "column_info.h"
#include "data_type.h"

namespace quor::core::fw {

// A name expression that must match a whole data name, and a set of data types (bit n - 1 for
// type n).
class TargetPattern {
public:
    // A text that is not a valid expression (or is refused as too costly) throws
    // std::regex_error; callers turn it into their own error.
    TargetPattern(const std::string& text, const db::DataTypeBitSet& dataTypes);

    // A type outside 1 to 20 throws std::out_of_range.
    bool match(const std::string& dataName, db::DataType type) const;
    // The column's framework data name and the type it was created with; a column without
    // framework data matches nothing.
    bool match(const db::Column& column) const;

    const std::string& text() const { return text_; }
    const db::DataTypeBitSet& dataTypes() const { return dataTypes_; }

private:
    std::regex expression_;
    db::DataTypeBitSet dataTypes_;
    std::string text_;
    // ".*", the pattern of every column that in-ports and most settings use: it matches a name
    // without a line break, told without the expression (which costs microseconds a name, and
    // an in-port matches every column of its list at each change).
    bool anyLine_;
};

// A TargetPattern for the data name, and an expression that must match the whole name of the
// source instance (the name its flowlink recorded, or the column's framework parent name).
class TargetSourcePattern : public TargetPattern {
public:
    // Either text not a valid expression throws std::regex_error.
    TargetSourcePattern(const std::string& sourceText, const std::string& nameText,
                        const db::DataTypeBitSet& dataTypes);

    // A type outside 1 to 20 throws std::out_of_range.
    bool match(const std::string& sourceName, const std::string& dataName, db::DataType type) const;
    // The column's framework parent name, data name and created type; a column without
    // framework data matches nothing.
    bool match(const db::Column& column) const;

    const std::string& sourceText() const { return sourceText_; }

private:
    std::regex sourceExpression_;
    std::string sourceText_;
};

// How covered columns are stored. storageType becomes the column's storage group; conversion
// and value filter apply only to scalar columns of bool to double.
struct ColumnSetting {
    db::StorageGroup storageType = db::StorageGroup::None;
    std::optional<db::ColumnValueConversion> conversion;
    std::optional<std::string> valueFilter;
    bool fileIndex = false;
};

// A setting with its targets: it covers a column when any target matches.
struct TargetColumnSetting {
    TargetColumnSetting(ColumnSetting setting, TargetPattern target)
        : setting(std::move(setting)), targets{std::move(target)} {}
    TargetColumnSetting(ColumnSetting setting, std::vector<TargetPattern> targets)
        : setting(std::move(setting)), targets(std::move(targets)) {}

    bool covers(const std::string& dataName, db::DataType type) const;

    ColumnSetting setting;
    std::vector<TargetPattern> targets;
};

}  // namespace quor::core::fw
