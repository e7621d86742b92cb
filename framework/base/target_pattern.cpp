/*
 * Decides whether a column is selected by its data type, its data name and, for source patterns,
 * the name of its source instance. The column overloads fetch the names from the framework data
 * attached to the column and pass them to the text overloads, which do the matching. A column
 * setting asks its targets in turn.
 */
#include "target_pattern.h"

#include <stdexcept>

#include "client_regex.h"
#include "framework_column_info.h"

namespace quor::core::fw {

const ColumnInfo* frameworkInfo(const db::Column& column) {
    // An empty handle is sorted out before info() is called on it.
    if (column == db::Column(nullptr)) return nullptr;
    return dynamic_cast<const ColumnInfo*>(column.info().additionalInfo.get());
}

TargetPattern::TargetPattern(const std::string& text, const db::DataTypeBitSet& dataTypes)
    : expression_(utils::compileClientRegex(text)), dataTypes_(dataTypes), text_(text), anyLine_(text == ".*") {}

bool TargetPattern::match(const std::string& dataName, db::DataType type) const {
    auto code = static_cast<std::size_t>(type);
    // Checked first, so a bad type throws whatever the name is, and code - 1 below cannot wrap for
    // type 0.
    if (code < 1 || code > static_cast<std::size_t>(db::DATA_TYPE_NAMED_COUNT))
        throw std::out_of_range("data type out of range: " + std::to_string(code));
    // Int32 has code 4 and so tests bit 3; this also spares excluded types the name match.
    if (!dataTypes_.test(code - 1)) return false;
    // The expression's "." takes any character but a line feed or a carriage return.
    if (anyLine_) return dataName.find_first_of("\n\r") == std::string::npos;
    return std::regex_match(dataName, expression_);
}

bool TargetPattern::match(const db::Column& column) const {
    const ColumnInfo* info = frameworkInfo(column);
    if (info == nullptr) return false;
    return match(info->dataName(), column.info().dataType);
}

TargetSourcePattern::TargetSourcePattern(const std::string& sourceText, const std::string& nameText,
                                         const db::DataTypeBitSet& dataTypes)
    : TargetPattern(nameText, dataTypes),
      sourceExpression_(utils::compileClientRegex(sourceText)),
      sourceText_(sourceText) {}

bool TargetSourcePattern::match(const std::string& sourceName, const std::string& dataName,
                                db::DataType type) const {
    // The base match runs first, so a type out of range throws even when the source name would not
    // match.
    return TargetPattern::match(dataName, type) && std::regex_match(sourceName, sourceExpression_);
}

bool TargetSourcePattern::match(const db::Column& column) const {
    const ColumnInfo* info = frameworkInfo(column);
    if (info == nullptr) return false;
    // The pointer parentName() returns lives until the call ends, so the name stays valid if
    // another thread replaces it meanwhile.
    return match(*info->parentName(), info->dataName(), column.info().dataType);
}

bool TargetColumnSetting::covers(const std::string& dataName, db::DataType type) const {
    // Without targets nothing is covered, and no type is checked.
    for (const TargetPattern& target : targets)
        if (target.match(dataName, type)) return true;
    return false;
}

}  // namespace quor::core::fw
