/*
 * Runs one instance of a native component by calling the C callbacks of its definition and turning
 * their results and exceptions into log lines and QuorError values. The constructor callback comes
 * first, premain and main share runPhase, and cleanup drops port windows and out-columns before
 * the destructor callback has its turn. Besides the phases, the instance builds the C column lists
 * of its in-ports and owns the memory behind them, so pointers given to the component last only
 * until the list is refilled. A sleeping component thread is woken through a mutex and condition
 * shared by sleepUntil and notifyStop.
 */
#include "component_instance_c.h"

#include <cxxabi.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "component_api.h"
#include "component_base_c.h"
#include "component_in_port.h"
#include "framework_column_info.h"
#include "logging.h"
#include "quor_exception.h"
#include "target_pattern.h"

namespace quor::core::fw {

// Ends the life of every pointer taken from this list: the entries point into the name containers
// emptied here. last_data is released with free, so whoever sets it must allocate it with malloc
// or a relative.
void InColumnListInternal::clear() {
    for (QUOR_INCOLUMN& entry : entries) std::free(entry.last_data);
    entries.clear();
    outputNames.clear();
    sourceNames.clear();
    dataNames.clear();
    header.column_count = 0;
    header.incolumns = nullptr;
}

// falseWithErrors and threwStdException are used as format strings and need exactly one %s; the
// other texts are printed as plain arguments.
struct ComponentInstanceC::PhaseTexts {
    const char* falseWithoutError;
    const char* falseWithErrors;
    const char* threwQuorException;
    const char* threwStdException;
    const char* threwUnknown;
    ErrorId withoutErrorId;
    ErrorId stdExceptionId;
    ErrorId unknownId;
};

namespace {

// Log lines are lost rather than thrown out of a destructor or a catch block.
template <typename F>
void quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

ComponentInstanceC::ComponentInstanceC(const std::shared_ptr<db::Corvanta>& database,
                                       const FrameworkId& id, ComponentBaseC& type)
    : ComponentInstance(type, database, id, type.getDefinition().in_ports,
                        type.getDefinition().out_ports),
      definition_(type.getDefinition()),
      inColumnLists_(static_cast<std::size_t>(type.getDefinition().in_ports) + 1),
      departedLists_(static_cast<std::size_t>(type.getDefinition().in_ports) + 1),
      handle_{QUOR_COMPONENT_IMPL{nullptr}, this} {
    // A missing constructor callback counts as success. When the callback returns false, the throw
    // leaves this constructor, so ~ComponentInstanceC and with it the destructor callback do not
    // run for this instance.
    if (definition_.functions.constructor != nullptr &&
        !definition_.functions.constructor(getHandle(), &getStatusRecord()))
        throw QuorException(ErrorId::FW_COMPONENT_CONSTRUCTION_FAILED);
    // Zero is older than any real list time, so the next getInPortColumnList builds the list, even
    // if the constructor callback had already asked for one.
    for (InColumnListInternal& list : inColumnLists_) list.header.updated_at = 0;
}

ComponentInstanceC::~ComponentInstanceC() {
    // The component's own code runs inside a destructor here: nothing may escape it.
    if (definition_.functions.destructor != nullptr) {
        try {
            definition_.functions.destructor(getHandle());
        } catch (...) {
            logApiException("destructor()");
        }
    }
    // Comes after the callback, which may still use its out-column handles. If cleanup() has
    // already emptied the chain, this does nothing.
    releaseOutColumns();
}

ComponentInstanceC* ComponentInstanceC::fromHandle(QUOR_COMPONENT component) {
    // The cast is valid only while impl is the first member: the address of impl is then also the
    // address of the Handle, whose instance field leads back here. The argument must be the handle
    // of a living instance.
    static_assert(offsetof(Handle, impl) == 0, "QUOR_COMPONENT points at the whole handle");
    return reinterpret_cast<Handle*>(component)->instance;
}

QUOR_PASSES_FORCED_UNWIND void ComponentInstanceC::notifyStop() {
    if (definition_.functions.stop != nullptr) {
        try {
            definition_.functions.stop(getHandle());
        } catch (abi::__forced_unwind&) {
            // glibc ends a cancelled thread by a forced unwind and aborts the process if a handler
            // swallows it. This clause therefore has to stand before catch (...) and rethrow, here
            // and in the other callback wrappers.
            throw;
        } catch (...) {
            quietly([&] { log(Level::ERROR, "stop() throws exception"); });
        }
    }
    // Under the mutex, so that a sleeper between its time test and its wait cannot miss it.
    std::lock_guard lock(sleepMutex_);
    sleepWake_.notify_all();
}

int ComponentInstanceC::componentMethod(const std::string& method, const std::string& parameter,
                                        bool, std::string* result) {
    // The table ends at an entry with a null name, and the first entry that matches wins. An entry
    // that has a name but no function is reported as not found, just like an unknown name.
    const QUOR_COMPONENT_METHOD* found = nullptr;
    if (definition_.methods != nullptr)
        for (const QUOR_COMPONENT_METHOD* m = definition_.methods; m->name != nullptr; ++m)
            if (method == m->name) {
                found = m;
                break;
            }
    if (found == nullptr || found->method == nullptr)
        throw QuorException(ErrorId::FW_COMPONENT_METHOD_NOT_FOUND, method, getType().id);

    char* text = nullptr;
    QUOR_COMPONENT_METHOD_RESULT kind = found->method(getHandle(), parameter.c_str(), &text);
    // The component allocated it with malloc; it is freed even when the copy fails.
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    // Without a text from the component, the caller's string keeps its old value.
    if (owned && result != nullptr) *result = owned.get();
    return static_cast<int>(kind);
}

bool ComponentInstanceC::hasPremain() { return definition_.functions.premain != nullptr; }

// Shared by premain and main. Returns true with error untouched; each path that returns false has
// filled error first. A forced unwind is the one thing that passes through to the caller.
QUOR_PASSES_FORCED_UNWIND bool ComponentInstanceC::runPhase(const PhaseTexts& texts,
                                  bool (*callback)(QUOR_COMPONENT, const char*, QUOR_STATUS),
                                  const std::string& parameter, QuorError& error) {
    QuorStatusImpl& status = getStatusRecord();
    try {
        // The return value decides: after true, errors in the status record are not looked at.
        // After false, only the first of them is handed on.
        if (callback(getHandle(), parameter.c_str(), &status)) return true;
        if (status.errors.empty()) {
            log(Level::ERROR, "%s", texts.falseWithoutError);
            error = QuorError::makeUnspecifiedError(texts.withoutErrorId);
        } else {
            // The component's own ERROR line said why; this one names the error it reported.
            log(Level::ERROR, texts.falseWithErrors,  // NOLINT: a fixed text
                status.errors.front().getErrorName(getType().errorTypes).c_str());
            error = status.errors.front();
        }
        return false;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const QuorException& e) {
        // The logging is wrapped so that a failure in it cannot skip the assignment to error
        // below.
        quietly([&] {
            log(Level::ERROR, "%s", texts.threwQuorException);
            writeLog(Level::ERROR, e);
        });
        error = QuorError::makeUnspecifiedError(e);
    } catch (const std::exception& e) {
        quietly([&] {
            log(Level::ERROR, texts.threwStdException, e.what());  // NOLINT: a fixed text
            writeLog(Level::ERROR, e);
        });
        error = QuorError::makeUnspecifiedError(texts.stdExceptionId, e.what());
    } catch (...) {
        quietly([&] { log(Level::ERROR, "%s", texts.threwUnknown); });
        error = QuorError::makeUnspecifiedError(texts.unknownId);
    }
    return false;
}

bool ComponentInstanceC::premain(const std::string& parameter, bool, QuorError& error) {
    // Filled by position in the field order of PhaseTexts: a swap would go unnoticed by the
    // compiler but could put a text without %s where a format is expected.
    static const PhaseTexts texts{"premain() returned false without an error.",
                                  "premain() returned false: %s",
                                  "Core internal error: premain() throws QuorException.",
                                  "premain() throws exception: %s",
                                  "premain() throws unknown exception",
                                  ErrorId::FW_PREMAIN_FAILED_WITHOUT_ERROR,
                                  ErrorId::FW_PREMAIN_THREW_STD_EXCEPTION,
                                  ErrorId::FW_PREMAIN_THREW_UNKNOWN_EXCEPTION};
    // premain is optional, so its absence is a success; main() treats a missing callback as a
    // failure.
    if (definition_.functions.premain == nullptr) return true;
    return runPhase(texts, definition_.functions.premain, parameter, error);
}

bool ComponentInstanceC::main(const std::string& parameter, bool, QuorError& error) {
    static const PhaseTexts texts{"main() returned false without an error.",
                                  "main() returned false: %s",
                                  "Core internal error: main() throws QuorException.",
                                  "main() throws exception: %s",
                                  "main() throws unknown exception",
                                  ErrorId::FW_MAIN_FAILED_WITHOUT_ERROR,
                                  ErrorId::FW_MAIN_THREW_STD_EXCEPTION,
                                  ErrorId::FW_MAIN_THREW_UNKNOWN_EXCEPTION};
    if (definition_.functions.main == nullptr) {
        log(Level::ERROR, "main() function not defined.");
        return false;
    }
    return runPhase(texts, definition_.functions.main, parameter, error);
}

// The callback has neither a result nor a status record, so a failure ends in the log and the
// caller does not learn of it.
QUOR_PASSES_FORCED_UNWIND void ComponentInstanceC::postmain(const std::string& parameter, bool) {
    if (definition_.functions.postmain == nullptr) return;
    try {
        definition_.functions.postmain(getHandle(), parameter.c_str());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const QuorException& e) {
        quietly([&] {
            log(Level::ERROR, "Core internal error: postmain() throws QuorException.");
            writeLog(Level::ERROR, e);
        });
    } catch (const std::exception& e) {
        quietly([&] {
            log(Level::ERROR, "postmain() throws exception: %s", e.what());
            writeLog(Level::ERROR, e);
        });
    } catch (...) {
        quietly([&] { log(Level::ERROR, "postmain() throws unknown exception"); });
    }
}

QUOR_PASSES_FORCED_UNWIND void ComponentInstanceC::cleanup() {
    try {
        // An exception here ends the work on the remaining ports but is only logged, so the base
        // cleanup and the release of the out-columns below still run.
        unsetAllDbWindows();
        for (std::size_t n = 0; n < getInPortCount(); ++n) getInPort(n).endDepartureWatch();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        logAnyExceptions("cleanup");
    }
    ComponentInstance::cleanup();
    releaseOutColumns();
}

// Returns true once t is reached and false when a stop ends the sleep. t has to count from the
// epoch of system_clock, as its nanoseconds become a time point of that clock.
bool ComponentInstanceC::sleepUntil(time::QuorTime t) {
    using namespace std::chrono;
    const system_clock::time_point until{duration_cast<system_clock::duration>(nanoseconds(t.nanoseconds()))};
    std::unique_lock lock(sleepMutex_);
    // A time already past returns true even if a stop is pending; after a real wait, the stop
    // takes precedence.
    if (time::QuorTime::now() >= t) return true;
    for (;;) {
        // Tested under sleepMutex_: stop sets the control before notifyStop takes the mutex to
        // wake sleepers, so a stop asked for just before the wait is seen, not slept through.
        if (getThreadControl() == ThreadControl::Stop) return false;
        // The wait gives up sleepMutex_ while it sleeps, which lets notifyStop take it, and holds
        // it again on return for the next test.
        sleepWake_.wait_until(lock, until);
        // A spurious wake-up before t sleeps on.
        if (time::QuorTime::now() >= t) return getThreadControl() != ThreadControl::Stop;
    }
}

void ComponentInstanceC::unsetAllDbWindows() {
    for (std::size_t n = 0; n < getInPortCount(); ++n) getInPort(n).clearDbWindows();
}

// Returns the cached list of the port and rebuilds it only when the port has a newer one. The
// header address stays the same over calls, but a rebuild replaces the entries behind it.
QUOR_INCOLUMN_LIST* ComponentInstanceC::getInPortColumnList(uint8_t inPort) {
    if (inPort >= getInPortCount())
        throw QuorException(ErrorId::FW_PORT_NO_OUT_RANGE, inPort, getInPortCount());
    ComponentInPort& port = getInPort(inPort);
    time::QuorTime listTime;
    {
        // The time is read under the lock, before the columns are fetched. A change in between
        // thus gets the older stamp, and the next call sees a newer port time and rebuilds.
        auto lock = port.lock();
        port.ensureColumnListUpdated();
        listTime = port.getColumnListTime();
    }
    InColumnListInternal& list = inColumnLists_[inPort];
    // With updated_at 100, a port time of 100 returns the cached list and 101 rebuilds it.
    if (!(time::QuorTime(static_cast<int64_t>(list.header.updated_at)) < listTime))
        return &list.header;
    std::vector<db::ColumnDataSpec> specs;
    std::vector<std::string> names;
    std::vector<db::Column> columns =
        port.getColumns(TargetPattern(".*", db::DataTypeBitSet::FULL), &specs, &names);
    return makeInColumnList(inPort, listTime, columns, specs, names);
}

QUOR_INCOLUMN_LIST* ComponentInstanceC::makeInColumnList(uint8_t inPort, time::QuorTime listTime,
                                                         const std::vector<db::Column>& columns,
                                                         const std::vector<db::ColumnDataSpec>& specs,
                                                         const std::vector<std::string>& names) {
    if (inPort >= getInPortCount())
        throw QuorException(ErrorId::FW_PORT_NO_OUT_RANGE, inPort, getInPortCount());
    // This is the slot getInPortColumnList uses, so a list made here is also what that method
    // returns until the port's list time passes listTime.
    InColumnListInternal& list = inColumnLists_[inPort];
    fillInColumnList(list, inPort, listTime, columns, specs, names);
    return &list.header;
}

QUOR_INCOLUMN_LIST* ComponentInstanceC::takeInPortDepartedColumns(uint8_t inPort) {
    if (inPort >= getInPortCount())
        throw QuorException(ErrorId::FW_PORT_NO_OUT_RANGE, inPort, getInPortCount());
    std::vector<db::ColumnDataSpec> specs;
    std::vector<std::string> names;
    bool missed = false;
    std::vector<db::Column> columns = getInPort(inPort).takeDepartedColumns(specs, names, &missed);
    if (missed)
        log(Level::ERROR, "in-port %u: columns that left were dropped before their windows took them",
            static_cast<unsigned>(inPort));
    // A separate slot keeps the port's current list intact while the component works through the
    // departed columns. The next call for the same port overwrites this one.
    InColumnListInternal& list = departedLists_[inPort];
    fillInColumnList(list, inPort, time::QuorTime::now(), columns, specs, names);
    return &list.header;
}

// One column can give several entries: a raw one and one for each statistic asked for. A spec with
// raw set and statistics bits 0 and 2 gives three, with stat types none, 1 and 3.
void ComponentInstanceC::fillInColumnList(InColumnListInternal& list, uint8_t inPort, time::QuorTime listTime,
                                          const std::vector<db::Column>& columns,
                                          const std::vector<db::ColumnDataSpec>& specs,
                                          const std::vector<std::string>& names) {
    list.clear();
    // Copied first, because output_name points into this copy and must outlive the caller's
    // vector.
    list.outputNames = names;
    ComponentInPort* port = &getInPort(inPort);
    for (std::size_t i = 0; i < columns.size() && i < specs.size(); ++i) {
        const db::Column& column = columns[i];
        // The cast gives null when the column has no additional info or one of another type; the
        // source is then an empty string and the data name is the column's own name.
        const auto* frameworkInfo = dynamic_cast<const ColumnInfo*>(column.info().additionalInfo.get());
        std::string source;
        if (frameworkInfo != nullptr) source = *frameworkInfo->parentName();
        // Inserting a source already present returns the stored string, so columns of one
        // component share the same pointer.
        const char* sourceName = list.sourceNames.insert(std::move(source)).first->c_str();
        // The pointer is kept while dataNames goes on growing, so that container must not move its
        // elements: the characters of a short string can lie inside the string object.
        const char* dataName =
            list.dataNames.emplace_back(frameworkInfo != nullptr ? frameworkInfo->dataName() : column.name())
                .c_str();
        const char* outputName =
            i < list.outputNames.size() && !list.outputNames[i].empty() ? list.outputNames[i].c_str() : nullptr;

        QUOR_INCOLUMN base{};
        base.source_component = sourceName;
        base.data_name = dataName;
        base.output_name = outputName;
        base.component = this;
        base.inport = port;
        base.column = &column.info();
        base.last_data = nullptr;

        if (specs[i].raw) {
            QUOR_INCOLUMN entry = base;
            getQuorDataType(column, entry.data_type, entry.column_type, entry.sampling_rate);
            entry.stat_type = QUOR_AGGREGATION_STAT_TYPE_NONE;
            list.entries.push_back(entry);
        }
        // Stat type k is held in bit k - 1, since 0 stands for no statistic. The casts below need
        // both enums to number the types alike.
        for (uint32_t k = 1; k < QUOR_AGGREGATION_STAT_TYPE_END; ++k) {
            if (!specs[i].statistics.test(k - 1)) continue;
            QUOR_INCOLUMN entry = base;
            entry.column_type = column_type_low;
            entry.sampling_rate = 0;
            getAggregationDataType(static_cast<db::AggregationStatType>(k), column, entry.data_type);
            entry.stat_type = static_cast<quor_aggregation_stat_type_t>(k);
            list.entries.push_back(entry);
        }
    }
    // The header is set only now because push_back may move the entries while the list grows. An
    // empty list gets a null pointer with count 0.
    list.header.updated_at = static_cast<quor_time_t>(listTime.nanoseconds());
    list.header.column_count = static_cast<int>(list.entries.size());
    list.header.incolumns = list.entries.empty() ? nullptr : list.entries.data();
}

// Puts the new node at the head of the chain. The returned pointer lies inside the node and is
// valid until releaseOutColumns deletes it.
QUOR_OUTCOLUMN ComponentInstanceC::addOutColumn(uint8_t port, const db::Column& column) {
    auto* node = new OutColumnHandle{outColumns_, this, port, column, {}};
    getRunStatus().attachOutputTally(node->tally);
    outColumns_ = node;
    return &node->instance;
}

void ComponentInstanceC::releaseOutColumns() {
    while (outColumns_ != nullptr) {
        // next is read before the node is deleted, and the tally is detached first so that the run
        // status keeps no link to freed memory. The chain ends up null, which makes a second call
        // harmless.
        OutColumnHandle* next = outColumns_->next;
        getRunStatus().detachOutputTally(outColumns_->tally);
        delete outColumns_;
        outColumns_ = next;
    }
}

}  // namespace quor::core::fw
