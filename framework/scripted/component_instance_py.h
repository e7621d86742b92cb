// One instance of a scripted component type: the component object (QuorComponent made with
// the instance's interface object) and the instance lifecycle forwarded to its methods, each
// call under the interpreter lock:
//
//   lifecycle       scripted call                      failure
//   construction    QuorComponent.__new__(cls, api),   75, logged
//                   then __init__()
//   premain / main  premain(p) / main(p): None is      parameter 116 / 118, call 117 / 119:
//                   success, anything else an error    the unspecified error; a returned
//                   object (convertPyQuorError)        object that does not convert: 120
//   postmain        postmain(p)                        logged
//   notifyStop      _quor_notify_stop()                logged
//   method          <name>(p): None 0, text 1,         98 (method, type uuid), logged
//                   anything else json.dumps 2
//
// p is made anew for each call: json.loads of the parameter text with the JSON flag, else the
// text itself. No scripted exception is left pending when any of these returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "component_instance.h"
#include "quor_status.h"

struct _object;

namespace quor::core::fw {

class ComponentBasePy;

class ComponentInstancePy : public ComponentInstance {
public:
    ComponentInstancePy(const std::shared_ptr<db::Corvanta>& database, const FrameworkId& id,
                        ComponentBasePy& type);
    ~ComponentInstancePy() override;

    void notifyStop() override;
    int componentMethod(const std::string& method, const std::string& parameter,
                        bool parameterIsJson, std::string* result) override;
    bool premain(const std::string& parameter, bool parameterIsJson, QuorError& error) override;
    bool main(const std::string& parameter, bool parameterIsJson, QuorError& error) override;
    void postmain(const std::string& parameter, bool parameterIsJson) override;

    // A new parameter object, or null with the scripted exception pending; the interpreter
    // lock must be held.
    static _object* makeParameterObject(const std::string& parameter, bool parameterIsJson);
    // The component object (borrowed).
    _object* getComponentObject() const { return component_; }
    // True once the constructor has finished: from then on only a shared pointer keeps the
    // instance alive for a method that lets the interpreter lock go.
    bool isConstructed() const { return constructed_; }

    // Values the scripted code's in-port readers passed over in this run (stamped from their
    // start on, stored behind them, never read): the status counts them as the native readers'
    // components do, VALUES_NOT_READ {"count"} (the base package gives a type with in-ports that
    // error type). Registers the run's last record with the new count, written at most ten a
    // second as the script's own registrations are (a lagging reader passes values at every read).
    void addValuesPassed(uint64_t count);
    // Registers a record of the script's (registerComponentStatus) with VALUES_NOT_READ and the
    // run's count in place of one it held; the count is left alone while none was passed over
    // or when the type has no such error type. Called without the interpreter lock: registering
    // may make counter columns.
    void registerWithValuesNotRead(QuorStatusImpl record);

private:
    // Puts VALUES_NOT_READ with the run's count into the record, in place of one it held;
    // nothing while none was passed over or when the type has no such error type.
    void putValuesNotRead(QuorStatusImpl& record) const;
    // premain and main: the scripted method and the errors of its two failures.
    bool runPhase(const char* method, ErrorId parameterError, ErrorId callError,
                  const std::string& parameter, bool parameterIsJson, QuorError& error);

    ComponentBasePy& pyType_;
    _object* component_ = nullptr;  // strong reference, set once by the constructor
    // Strong reference to the interface object, whose instance pointer the destructor clears:
    // a script may keep the object beyond the instance.
    _object* api_ = nullptr;
    bool constructed_ = false;  // written under the interpreter lock, read under it
    std::atomic<uint64_t> valuesPassed_{0};  // this run's; emptied by premain
    // Orders the registrations carrying the count (two readers' threads, the script's own): the
    // count read and registered under it, a stored count never goes back. Taken before the run
    // status's locks.
    std::mutex valuesNotReadMutex_;
};

}  // namespace quor::core::fw
