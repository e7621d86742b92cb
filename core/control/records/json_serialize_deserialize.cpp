/*
 * Maps component types, their errors and the column settings of out-ports between the framework's
 * objects and plain records, and those records to and from JSON. An incoming setting takes two
 * steps: from_json checks only JSON types and fills in defaults, then makeTargetColumnSetting
 * checks the expressions, compiles the name patterns and builds the framework's object. The other
 * way, the OutportSetting constructor flattens a framework setting into texts that to_json writes.
 * Empty texts and absent lists carry meaning throughout: they stand for a part that was not given.
 */
#include "json_serialize_deserialize.h"

#include <regex>

#include "column_info.h"
#include "core_interface_exception.h"
#include "data_type.h"
#include "json_property.h"

namespace quor::core::interface {

using nlohmann::json;

ComponentsError ComponentsError::fromQuorError(const fw::QuorError& error,
                                               const std::vector<fw::ComponentErrorType>& types) {
    ComponentsError out;
    out.id = error.getErrorName(types);
    for (const fw::QuorErrorParameter& p : error.parameters) {
        // The type selects which member is read. A skipped kind leaves no placeholder, so the
        // parameters after it move up one position.
        switch (p.type) {
        case fw::QuorErrorParameter::Int: out.parameters.push_back(p.value.i); break;
        case fw::QuorErrorParameter::UInt: out.parameters.push_back(p.value.u); break;
        case fw::QuorErrorParameter::Double: out.parameters.push_back(p.value.d); break;
        case fw::QuorErrorParameter::Text: out.parameters.push_back(p.text); break;
        default: break;
        }
    }
    return out;
}

void to_json(json& j, const ComponentsError& error) {
    j = json{{"id", error.id}, {"parameter", error.parameters}};
}

void to_json(json& j, const ComponentErrorType& type) {
    j = json{{"id", type.id}, {"parameter_names", type.parameterNames}};
}

ComponentBaseInfo::ComponentBaseInfo(const fw::ComponentInfo& info)
    : id(info.id.toString()),
      name(info.name),
      tag(info.tag),
      inPorts(info.inPortCount),
      outPorts(info.outPortCount) {
    for (const fw::ComponentErrorType& type : info.errorTypes)
        errorTypes.push_back(ComponentErrorType{type.id, type.parameterNames});
}

void to_json(json& j, const ComponentBaseInfo& info) {
    j = json{{"id", info.id},           {"name", info.name},         {"tag", info.tag},
             {"inports", info.inPorts}, {"outports", info.outPorts}, {"error_types", info.errorTypes}};
}

OutportTarget::OutportTarget(const fw::TargetPattern& pattern) : dataName(pattern.text()) {
    // Leaving early keeps dataTypes absent, which to_json writes as null and makeTargetPattern
    // takes as all types. Any smaller set gets a list, even one with no entries.
    if (pattern.dataTypes() == db::DataTypeBitSet::FULL) return;
    dataTypes.emplace();
    // Type codes start at 1 and bits at 0, so code 1 is tested at bit 0. The labels come out in
    // ascending order of their codes.
    for (int32_t code = 1; code <= db::DATA_TYPE_NAMED_COUNT; ++code)
        if (pattern.dataTypes().test(static_cast<std::size_t>(code - 1)))
            dataTypes->emplace_back(db::getMetaDataTypeLabel(static_cast<db::DataType>(code)));
}

void to_json(json& j, const OutportTarget& target) {
    // Both arms are wrapped in json because a vector and a null share no common type.
    j = json{{"data_name", target.dataName},
             {"data_types", target.dataTypes ? json(*target.dataTypes) : json(nullptr)}};
}

void from_json(const json& j, OutportTarget& target) {
    // Resetting first keeps a reused target from carrying over values for members that are absent
    // in j.
    target = OutportTarget{};
    convertJsonOptionalProperty(j, "data_name", target.dataName, ".*");
    convertJsonOptionalProperty(j, "data_types", target.dataTypes);
}

namespace {

const char* storageTypeName(db::StorageGroup group) {
    switch (group) {
    case db::StorageGroup::Short: return "short";
    case db::StorageGroup::Middle: return "middle";
    case db::StorageGroup::Long: return "long";
    case db::StorageGroup::None: break;
    }
    return "none";
}

// Exact names only: "Long" or "" is none, as clients have always been answered.
db::StorageGroup storageGroupOf(const std::string& name) {
    if (name == "short") return db::StorageGroup::Short;
    if (name == "middle") return db::StorageGroup::Middle;
    if (name == "long") return db::StorageGroup::Long;
    return db::StorageGroup::None;
}

// An object member that is itself an object; null otherwise.
const json* objectMember(const json& j, const char* key) {
    auto it = j.find(key);
    // The pointer refers into j, so it may be used only while j lives and is not modified.
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

// The engine takes conversions and filters as values of its window options; a text it cannot
// quote as one value would set no window, and the column would store unconverted, unfiltered
// values while the setting claimed otherwise.
void requireQuotable(const std::string& expression, bool isFilter) {
    // Tries the expression out on options that hold nothing else. The parameters built from them
    // are dropped; only whether building succeeded counts. A conversion is tried with the type
    // None, as the check concerns its text and not the stored type.
    db::ColumnOptions options;
    if (isFilter)
        options.condition = expression;
    else
        options.conversion = db::ColumnValueConversion{db::DataType::None, expression};
    std::string parameters;
    if (!db::ColumnInfo::makeFilteringWindowParameters(options, &parameters))
        throw CoreInterfaceException(400, ErrorId::API_JSON_VALUE_ERROR, "expression", expression);
}

}  // namespace

OutportSetting::OutportSetting(const fw::TargetColumnSetting& source)
    : storageType(storageTypeName(source.setting.storageType)), fileIndex(source.setting.fileIndex) {
    if (source.setting.conversion) {
        // A stored type of None, or one without a label, leaves conversionDataType empty while the
        // expression is still copied. The null check is needed because a std::string must not be
        // assigned a null pointer.
        db::DataType type = source.setting.conversion->storedType;
        const char* label = type == db::DataType::None ? nullptr : db::getMetaDataTypeLabel(type);
        if (label != nullptr) conversionDataType = label;
        conversionExpression = source.setting.conversion->expression;
    }
    if (source.setting.valueFilter) valueFilterExpression = *source.setting.valueFilter;
    for (const fw::TargetPattern& pattern : source.targets) target.emplace_back(pattern);
}

void to_json(json& j, const OutportSetting& setting) {
    j = json::object();
    j["storage_type"] = setting.storageType;
    // Either text alone is enough for a "conversion" object, which then holds just that key.
    // makeTargetColumnSetting uses the same condition, so a setting with neither text has no
    // conversion in both directions.
    if (!setting.conversionDataType.empty() || !setting.conversionExpression.empty()) {
        json conversion = json::object();
        if (!setting.conversionDataType.empty()) conversion["data_type"] = setting.conversionDataType;
        if (!setting.conversionExpression.empty()) conversion["expression"] = setting.conversionExpression;
        j["conversion"] = std::move(conversion);
    }
    if (!setting.valueFilterExpression.empty())
        j["value_filter"] = json{{"expression", setting.valueFilterExpression}};
    // The first push_back turns the null into an array, so one target gives an array of one
    // element.
    json targets = nullptr;  // an empty list stays null
    for (const OutportTarget& target : setting.target) targets.push_back(target);
    j["target"] = std::move(targets);
    j["file_index"] = setting.fileIndex;
}

void from_json(const json& j, OutportSetting& setting) {
    setting = OutportSetting{};
    if (!j.is_object()) return;
    convertJsonOptionalProperty(j, "storage_type", setting.storageType);
    // objectMember gives null for a missing key as well as for a member of another type, so
    // "conversion": 5 is passed over without an error.
    if (const json* conversion = objectMember(j, "conversion")) {
        convertJsonOptionalProperty(*conversion, "data_type", setting.conversionDataType);
        convertJsonOptionalProperty(*conversion, "expression", setting.conversionExpression);
    }
    if (const json* filter = objectMember(j, "value_filter"))
        convertJsonOptionalProperty(*filter, "expression", setting.valueFilterExpression);
    // An empty list is written as null, so null reads back as one: a list read from the service
    // can be sent back to it unchanged.
    if (auto it = j.find("target"); it != j.end() && !it->is_null())
        setting.target = it->get<std::vector<OutportTarget>>();
    // Unlike "target", a null is not passed over here: get<bool> throws for anything but a JSON
    // boolean.
    if (auto it = j.find("file_index"); it != j.end()) setting.fileIndex = it->get<bool>();
}

fw::TargetColumnSetting makeTargetColumnSetting(const OutportSetting& setting) {
    fw::ColumnSetting column;
    column.storageType = storageGroupOf(setting.storageType);
    if (!setting.conversionDataType.empty() || !setting.conversionExpression.empty()) {
        // The check comes before the expression is stored, so a refused text ends the call with an
        // exception and no setting is returned. The filter below follows the same order.
        requireQuotable(setting.conversionExpression, false);
        column.conversion = db::ColumnValueConversion{db::getDataTypeFromString(setting.conversionDataType),
                                                      setting.conversionExpression};
    }
    if (!setting.valueFilterExpression.empty()) {
        requireQuotable(setting.valueFilterExpression, true);
        column.valueFilter = setting.valueFilterExpression;
    }
    column.fileIndex = setting.fileIndex;

    std::vector<fw::TargetPattern> patterns;
    patterns.reserve(setting.target.size());
    // Targets keep their order. The first data name that does not compile ends the whole call, so
    // no setting with only some of its targets comes out.
    for (const OutportTarget& target : setting.target) patterns.push_back(makeTargetPattern(target));
    return fw::TargetColumnSetting(std::move(column), std::move(patterns));
}

fw::TargetPattern makeTargetPattern(const OutportTarget& target) {
    // An empty list is not the same as an absent one: it goes to the bit set's constructor and
    // does not become FULL.
    db::DataTypeBitSet types = target.dataTypes ? db::DataTypeBitSet(*target.dataTypes) : db::DataTypeBitSet::FULL;
    try {
        return fw::TargetPattern(target.dataName, types);
    } catch (const std::regex_error& e) {
        // Translated here, where the data name is still at hand, so that the client learns which
        // of several targets was refused.
        throw CoreInterfaceException(400, ErrorId::API_INVALID_REGEX_SPECIFIED_TARGET_PATTERN, target.dataName,
                                     e.code(), e.what());
    }
}

}  // namespace quor::core::interface
