/*
 * Creates the columns of one instance output and keeps them as a list with an index by data name.
 * prepare has to run before createColumn, which needs the database and the name prefix set there.
 * Changes to the list are pushed to the attached flowlinks while the port's lock is held, so the
 * port's lock comes before whatever a flowlink takes. Settings and parent name are read when a
 * column is made, so changing them here leaves existing columns as they are.
 */
#include "component_out_port.h"

#include <algorithm>
#include <exception>

#include "column_setup_pass.h"
#include "flowlink.h"
#include "framework_column_info.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::fw {

namespace {
// Characters that would break the column's engine name, its alias or a file name made from it.
constexpr char REFUSED_NAME_CHARACTERS[] = "\\/*?\"<>|' ";

// Only single values (array size 0) with a type code from Bool to Double, both included, qualify;
// a Double with array size 4 does not.
bool takesConversion(db::DataType type, uint16_t arraySize) {
    auto code = static_cast<int>(type);
    return arraySize == 0 && code >= static_cast<int>(db::DataType::Bool) &&
           code <= static_cast<int>(db::DataType::Double);
}
}  // namespace

bool isValidColumnName(const std::string& dataName) {
    // The explicit length leaves out the literal's terminating zero, so that only the listed
    // characters are searched for.
    return dataName.find_first_of(REFUSED_NAME_CHARACTERS, 0, sizeof REFUSED_NAME_CHARACTERS - 1) ==
           std::string::npos;
}

void ComponentOutPort::prepare(const std::shared_ptr<db::Corvanta>& database,
                               const std::string& instanceId, uint8_t portNumber) {
    std::lock_guard lock(mutex_);
    database_ = database;
    portNumber_ = portNumber;
    columnPrefix_ = instanceId + "/" + std::to_string(portNumber) + "/";
}

void ComponentOutPort::setParentName(const std::string& name) {
    std::lock_guard lock(mutex_);
    parentName_ = name;
}

// Lock held by the caller: the result points into settings_ and dies when setColumnSettings
// replaces them. The first covering setting wins, so their order matters.
const TargetColumnSetting* ComponentOutPort::searchColumnSetting(const std::string& dataName,
                                                                 db::DataType type) const {
    for (const TargetColumnSetting& setting : settings_)
        if (setting.covers(dataName, type)) return &setting;
    return nullptr;
}

db::Column ComponentOutPort::createColumn(const std::string& dataName, uint8_t dataType,
                                          uint16_t arraySize, db::ColumnOptions options) {
    if (!isValidColumnName(dataName))
        throw QuorException(ErrorId::FW_INVALID_COLUMN_NAME, dataName);
    auto type = static_cast<db::DataType>(dataType);

    // The database pointer is copied under a short lock, because the maintenance lock has to be
    // taken before mutex_. The port stays usable while beforeColumnMade runs and while maintenance
    // is waited for.
    std::shared_ptr<db::Corvanta> database;
    {
        std::lock_guard lock(mutex_);
        database = database_;
    }
    beforeColumnMade();
    auto maintenance = database->lockMaintenance();
    std::lock_guard lock(mutex_);

    // A covering setting overrides the caller's storage group and index choice, even turning an
    // index off; conversion and filter are replaced only where the type takes them. The status
    // column's index is forced afterwards so that no setting can undo it.
    if (const TargetColumnSetting* covering = searchColumnSetting(dataName, type)) {
        const ColumnSetting& setting = covering->setting;
        options.storageGroup = setting.storageType;
        if (takesConversion(type, arraySize)) {
            options.conversion = setting.conversion;
            options.condition = setting.valueFilter;
        }
        options.useIndex = setting.fileIndex;
    }
    // The status record column is always indexed: status queries search it by time.
    if (portNumber_ == 0 && dataName == "errors") options.useIndex = true;

    // Instance "a", port 1 and data name "x" give the engine name "a/1/x".
    db::Column column = database_->createColumn(columnPrefix_ + dataName, type, arraySize, options);

    db::ColumnInfo& entry = column.info();
    // An entry that already carries a ColumnInfo only gets the current parent name; an empty one,
    // or one of another type, is replaced.
    if (auto* info = dynamic_cast<ColumnInfo*>(entry.additionalInfo.get()))
        info->setParentName(parentName_);
    else
        entry.additionalInfo = std::make_unique<ColumnInfo>(parentName_, dataName);

    // A QuorException over the alias is only logged: the column exists by now and is still listed
    // and returned.
    try {
        database_->setColumnAlias(parentName_ + ":" + dataName, column, false);
    } catch (const QuorException& e) {
        writeLog(Level::ERROR, e);
    }

    // The index is the list size before the append: with two columns listed, a new name gets place
    // 2. A known name keeps its place and its column is swapped there, so other indexes stay
    // valid.
    auto [place, added] = places_.try_emplace(dataName, columns_.size());
    db::Column previous(nullptr);
    if (added) {
        try {
            columns_.push_back(column);
        } catch (...) {
            // Without this, the name would point past the end of columns_ after a failed append.
            places_.erase(place);
            throw;
        }
    } else {
        previous = columns_[place->second];
        columns_[place->second] = column;
    }

    // For a new name, previous is the null column.
    notifyFlowlinksOfColumn(place->second, previous);
    return column;
}

// An unknown name gives a null column.
db::Column ComponentOutPort::getColumn(const std::string& dataName) const {
    std::lock_guard lock(mutex_);
    auto place = places_.find(dataName);
    return place != places_.end() ? columns_[place->second] : db::Column(nullptr);
}

std::vector<db::Column> ComponentOutPort::getColumns(const TargetPattern& pattern) const {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> out;
    for (const db::Column& column : columns_)
        if (pattern.match(column)) out.push_back(column);
    return out;
}

std::vector<db::Column> ComponentOutPort::columnsHoldingInserts() const {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> out;
    for (const db::Column& column : columns_)
        if (column.holdsValues()) out.push_back(column);
    return out;
}

std::vector<db::Column> ComponentOutPort::clearColumns() {
    std::lock_guard lock(mutex_);
    std::vector<db::Column> kept;
    // The list is emptied before the flowlinks are told, so they receive an empty one, while the
    // caller gets the old columns.
    kept.swap(columns_);
    places_.clear();
    notifyAllFlowlinks();
    return kept;
}

void ComponentOutPort::registerConfirmedTime(time::QuorTime time) {
    std::lock_guard lock(mutex_);
    for (const auto& flowlink : flowlinks_) flowlink->setConfirmedTime(time);
}

void ComponentOutPort::resetConfirmedTime() {
    std::lock_guard lock(mutex_);
    for (const auto& flowlink : flowlinks_) flowlink->resetConfirmedTime();
}

void ComponentOutPort::addFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    // Adding a flowlink twice changes nothing; a new one gets the current columns at once, without
    // waiting for the next change.
    if (std::find(flowlinks_.begin(), flowlinks_.end(), flowlink) != flowlinks_.end()) return;
    flowlinks_.push_back(flowlink);
    flowlink->setSourceColumns(columns_, time::QuorTime::now());
}

void ComponentOutPort::removeFlowlink(const std::shared_ptr<Flowlink>& flowlink) {
    std::lock_guard lock(mutex_);
    auto it = std::find(flowlinks_.begin(), flowlinks_.end(), flowlink);
    if (it != flowlinks_.end()) flowlinks_.erase(it);
}

std::vector<std::shared_ptr<Flowlink>> ComponentOutPort::getFlowlinks() const {
    std::lock_guard lock(mutex_);
    return flowlinks_;
}

void ComponentOutPort::setColumnSettings(std::vector<TargetColumnSetting> settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
}

std::vector<TargetColumnSetting> ComponentOutPort::getColumnSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::string ComponentOutPort::getColumnPrefix() const {
    std::lock_guard lock(mutex_);
    return columnPrefix_;
}

uint8_t ComponentOutPort::getPortNumber() const {
    std::lock_guard lock(mutex_);
    return portNumber_;
}

// Lock held by the caller. All flowlinks get the same time stamp, and a standard exception ends in
// the log instead of failing createColumn.
void ComponentOutPort::notifyFlowlinksOfColumn(std::size_t place, const db::Column& previous) {
    time::QuorTime now = time::QuorTime::now();
    try {
        for (const auto& flowlink : flowlinks_) flowlink->setSourceColumn(columns_, place, previous, now);
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    }
}

void ComponentOutPort::notifyAllFlowlinks() {
    time::QuorTime now = time::QuorTime::now();
    try {
        for (const auto& flowlink : flowlinks_) flowlink->setSourceColumns(columns_, now);
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    }
}

}  // namespace quor::core::fw
