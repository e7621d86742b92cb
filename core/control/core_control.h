// The control service: every operation the HTTP control interface (and the database query
// component) performs on component types, instances, ports and settings is one member of
// CoreControl. An operation answers with a record led by the HTTP status, or throws
// CoreInterfaceException with the status and a catalogue error; any other core exception of
// the framework or the database passes through (the HTTP interface answers it with 500).
//
// Locks, in the order they are taken:
//   controlLock_ (here) -> the framework's registry mutex -> a port's or a flowlink's mutex
// Every operation holds controlLock_ for its checks and its changes: shared when it only reads,
// exclusive when it changes anything, so changes are serialised against each other and against
// all readers. A change that waits goes before reads that come after it, so a stream of costly
// reads holds it up by the reads already in (a query's rows are read without it, see
// core_control_query.cpp). The lock is not recursive and no operation calls another.
//
// Waits on component threads are made with no control lock held, so that no other client's
// read or change waits for them: a premain reads the whole parameter and may make thousands of
// columns (a PLC reader of 10,000 registers took 4 s), a run may take up to the stop's
// time-out to end. Instead, the operations that wait for an instance's threads (start, stop,
// delete, and their batches) and a change of the instance by id hold the instance's turn
// (Turn) from before they take the lock until they end: the operations on one instance follow
// each other as they did under the lock, those on others go on beside them. A batch holds the
// turns of the instances it selected.
//
//   start   turn; lock: checks, find               no lock: ready (premain), go
//   stop    turn; lock: checks, find               no lock: stop, wait for the run
//   delete  turn; lock: checks, out of the registry  no lock: stop, wait; lock: its flowlinks
//
// A deleted instance is out of the registry before its run is asked to end, so no start, link
// or setting reaches it; its flowlinks are deleted once its run has ended (its in-port's last
// read still sees them), under the exclusive lock as every change of flowlinks. The id is
// taken again only after that: a create under it waits for the delete's turn.
//
// Locks and holds, in the order they are taken:
//   an instance's turn (or every turn) -> controlLock_ -> the framework's registry mutex -> a
//   port's or a flowlink's mutex. turnsMutex_ is a leaf, held only to take, give back or look at
//   turns (a server looks under its own mutex: turnTaken).
//
// Shutdown: refuseChanges() waits for the change holding the lock, not for the turns held (a
// start's premain may take minutes: the application's close of each instance asks it to stop
// and refuses its start, 503, error 170), and from then on every changing operation answers
// 503, error 170, without touching anything, so that no instance is created, started or
// reconfigured while the application stops them; reads go on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "column_value_records.h"
#include "component_method_records.h"
#include "data_stream.h"
#include "database_query_records.h"
#include "flowlink_records.h"
#include "inport_setting_records.h"
#include "json_instance_records.h"
#include "json_serialize_deserialize.h"
#include "quor_time.h"
#include "status_records.h"
#include "system_info_records.h"
#include "writer_first_mutex.h"

namespace quor::core::db {
class Corvanta;
}
namespace quor::core::fw {
class ComponentFramework;
class ComponentInstance;
class ComponentInPort;
class ComponentOutPort;
class Flowlink;
class FrameworkId;
}  // namespace quor::core::fw

namespace quor::core::interface {

// The built-in instance "coreinternal" the application creates at start-up, and its type.
inline constexpr const char* CORE_INTERNAL_INSTANCE_ID = "j2dm989c915jka6zatphtkt6rr";
inline constexpr const char* CORE_INTERNAL_BASE_ID = "696a0176-c8ae-43a7-a015-8f424296d8b5";

// What an operation answers: the HTTP status (200, 201, 202 or 204) and the payload.
template <typename Payload>
struct ApiResult {
    int32_t status;
    Payload payload;
};

using ComponentBaseMap = std::unordered_map<std::string, ComponentBaseInfo>;

class CoreControl {
public:
    CoreControl(std::shared_ptr<fw::ComponentFramework> framework, std::shared_ptr<db::Corvanta> database);
    CoreControl(const CoreControl&) = delete;
    CoreControl& operator=(const CoreControl&) = delete;

    // Shared. Every described type by its id text.
    ApiResult<ComponentBaseMap> getComponentbases();
    // Shared. A text that is no UUID throws QuorException 12 (the text), unconverted; an id no
    // type has: 404, error 134 (the text).
    ApiResult<ComponentBaseInfo> getComponentbaseId(const std::string& id);

    // Shared. The out-port's column settings. No instance with the id: 404, error 134 (the id);
    // a port outside the instance's out-port list (status port 0 included in it): 404, error
    // 135 (the id, the port).
    ApiResult<std::vector<OutportSetting>> getOutportSetting(const std::string& id, int64_t port);
    // Exclusive. The same checks, then every setting is built (makeTargetColumnSetting, whose
    // 400s it passes on) before the port's list is replaced as a whole, so a refused request
    // changes nothing. Answers the list read back from the port.
    ApiResult<std::vector<OutportSetting>> setOutportSetting(const std::string& id, int64_t port,
                                                            std::vector<OutportSetting> settings);

    // Component instances (core_control_instances.cpp). The built-in instance's id (and, on a
    // create, its type's id) is refused with 400, error 153, before any lookup. Names longer
    // than MAX_INSTANCE_NAME_BYTES or holding control characters are refused with 400, error
    // 140 ("name"); ids a client chooses must be 1 to MAX_CLIENT_ID_BYTES of [-_0-9A-Za-z], else
    // 400, error 140 ("id").
    //
    // Shared. Every instance, the built-in one included, by id.
    ApiResult<ComponentInstanceMap> getComponents();
    // Shared. What a listing of every instance shows of each but its parameter's text, and,
    // unless it equals `known`, the listing itself, made from that key (each parameter's text
    // read after its version) under the same hold of the lock: a listing made before may be
    // answered again for as long as the key it came with stays equal.
    std::pair<InstanceListingKey, std::optional<ComponentInstanceMap>> getComponentsUnless(
        const InstanceListingKey* known);
    // Shared. 404, error 134 (the id) when there is none.
    ApiResult<ComponentInstanceInfo> getComponentId(const std::string& id);
    // A parameter past PARAMETER_MAX_BYTES (json_instance_records.h) is refused before the lock
    // is taken, 413, error 143 ("parameter", the limit), by create, change and method call alike.
    //
    // Exclusive. 201 with a new instance under a new id. Empty base id: 400, error 133; a text
    // that is no UUID: QuorException 12 unconverted; a type nobody described: 400, error 134
    // (the base id); the framework's own errors pass through. The status port starts with
    // the default settings ("errors" long with file index, ".*" long without).
    ApiResult<ComponentInstanceInfo> createComponent(const PostComponentRequest& request);
    // The instance's turn (an id being deleted: after the delete), exclusive. An existing
    // instance gets the request's name and parameter (200; the base id is not looked at);
    // otherwise created under the id as createComponent does (201), a type not loaded failing
    // in the framework (65).
    ApiResult<ComponentInstanceInfo> createComponentId(const std::string& id, const PostComponentRequest& request);
    // The instance's turn. Exclusive to take the instance out of the registry; no lock while
    // its run is asked to end and waited for (up to the framework's delete time-out); exclusive
    // again to delete the flowlinks at its ports. 204, also for an id no instance has.
    int32_t deleteComponentId(const std::string& id);
    // The instance's turn. Exclusive for its checks, no lock while premain runs. 204; running
    // already changes nothing. A core error while preparing: 500, error 155 (the id), with the
    // error the component recorded as extended information (ComponentsError) when it recorded
    // one.
    int32_t startComponentId(const std::string& id);
    // The instance's turn. Exclusive for its checks, no lock while it stops the instance and
    // waits. 204 when the run ended within the time-out, 202 when it is still stopping.
    int32_t stopComponentId(const std::string& id, int32_t timeoutSeconds);
    // The selected instances' turns. Exclusive while it selects, no lock while the premains run. Every
    // selected instance is prepared before any is let into main; outcomes by id (the first one
    // of an id listed twice stays). An empty list selects every instance but
    // the built-in one; listed, the built-in id fails with 153 and an unknown id with 134. A
    // preparation's core error becomes that id's failure; any other error leaves after every
    // instance prepared so far has been let go.
    ApiResult<BatchStartStopResultMap> batchStart(const std::vector<std::string>& ids);
    // The selected instances' turns. Exclusive while every selected instance is asked to stop
    // at once, no lock while each is waited for up to BATCH_STOP_TIMEOUT_SECONDS in turn; each succeeds
    // whatever its wait gave.
    ApiResult<BatchStartStopResultMap> batchStop(const std::vector<std::string>& ids);

    // Flowlinks (core_control_flowlinks.cpp). Both ends of a create or an update are checked
    // (source first) before anything changes: an end naming no instance: 400, error 134 (its
    // id); a port outside the instance's out-port (source) or in-port (destination) list: 400,
    // error 135 (its id, the port).
    //
    // Shared. Every flowlink by id ({} when there is none).
    ApiResult<GetFlowlinksResponse> getFlowlinks();
    // Shared. 404, error 137 (the id) when there is none.
    ApiResult<FlowlinkInfo> getFlowlinkId(const std::string& id);
    // Exclusive. 201 with a new flowlink under a new id (the request's id is ignored), linked
    // at the ends given.
    ApiResult<FlowlinkInfo> createFlowlink(const FlowlinkInfo& info);
    // Exclusive. A request id that is not empty and differs from the path id: 400, error 136
    // (request id, path id), before any other check. An existing flowlink is relinked at the
    // given ends and unlinked at the others (200); otherwise one is made under the path id
    // (201).
    ApiResult<FlowlinkInfo> updateFlowlink(const FlowlinkInfo& info, const std::string& id);
    // Exclusive. 204, also for an id no flowlink has.
    int32_t deleteFlowlinkId(const std::string& id);
    // Shared. The filter list in order; no flowlink: 404, error 134 (the id).
    ApiResult<std::vector<FlowlinkFilterSetting>> getFlowlinkFilter(const std::string& id);
    // Exclusive. Every entry is compiled before the flowlink's list is replaced in one swap.
    // An entry whose data name does not compile: the entries before it become the list and
    // the request fails with 400, error 164. No flowlink: 404, error 134 (the id).
    ApiResult<std::vector<FlowlinkFilterSetting>> setFlowlinkFilter(const std::string& id,
                                                                    const std::vector<FlowlinkFilterSetting>& filters);

    // Columns and newest values (core_control_port_data.cpp), all shared. No instance: 404,
    // error 134 (the id); a port outside the port list: 404, error 135 (the id, the port); no
    // flowlink: 404, error 134 (the id). A value query's pattern (empty: ".*") must match whole
    // column names (a pattern that does not compile throws std::regex_error); its types text
    // (empty: every type) names types separated by ",", "|" or " ", unknown names skipped.
    // media is accepted and not used.
    ApiResult<OutPortColumnInfo> getOutportData(const std::string& id, int64_t port);
    ApiResult<InPortColumnInfo> getInportData(const std::string& id, int64_t port);
    ApiResult<FlowlinkColumnInfo> getFlowlinkData(const std::string& id);
    ApiResult<ValueInfo> getOutportValue(const std::string& id, int64_t port, const std::string& media,
                                         const std::string& pattern, const std::string& types);
    ApiResult<ValueInfo> getInportValue(const std::string& id, int64_t port, const std::string& media,
                                        const std::string& pattern, const std::string& types);
    ApiResult<ValueInfo> getFlowlinkValue(const std::string& id, const std::string& media,
                                          const std::string& pattern, const std::string& types);

    // An in-port's setting (core_control_inport_setting.cpp): the answer is always what the
    // in-port holds afterwards. No instance: 404, error 134; a port outside the in-port list
    // (port 0 included in it): 404, error 135. The record is converted before the in-port is
    // touched, so a pattern that does not compile (400, error 165) changes nothing. Set is
    // exclusive, get shared; a running instance keeps running and its next reads follow.
    ApiResult<InPortSetting> setInportSetting(const std::string& id, int64_t port, InPortSetting setting);
    ApiResult<InPortSetting> getInportSetting(const std::string& id, int64_t port);

    // Component methods (core_control_methods.cpp). No instance: 404, error 134 (the id).
    //
    // Shared. The method names of the instance's type, in the type's order.
    ApiResult<std::vector<ComponentMethod>> listComponentMethods(const std::string& id);
    // Exclusive, held while the method runs on the calling thread. A method the type does not
    // offer: 404, error 152 (the instance id); the method's own failure passes through. A
    // parameter past PARAMETER_MAX_BYTES: 413, error 143, before the lock.
    ApiResult<ComponentMethodExecutionResult> callComponentMethod(const std::string& id, const std::string& method,
                                                                  const ComponentMethodRequest& request);

    // System information (core_control_system.cpp). Reads are shared, changes exclusive; a
    // change checks the whole record before it sets anything.
    ApiResult<DataBaseParam> getDataBaseParam();
    // A negative keep time: 400, error 143 ("memoryKeepTime", "short", "middle" or "long", the
    // value). Answers the keep times read back.
    ApiResult<DataBaseParam> updateDataBaseParam(const DataBaseParam& param);
    ApiResult<LogInfo> getLogInfo();
    // Zero and the empty text leave a setting; an unknown level label sets INFO. A rotation
    // size that is not finite, is negative, or (when not 0) comes to less than one byte or
    // 2^64 bytes or more: 400, error 143 ("rotationsize", the value). Answers level, keep
    // days, rotation size and file count as the log writer now holds them.
    ApiResult<LogInfo> updateLogInfo(const LogInfo& info);
    // A directory stat cannot read throws std::filesystem::filesystem_error.
    ApiResult<RunInfo> getRunInfo();

    // A database query (core_control_query.cpp), shared for the whole query. Failures answer
    // inside the response: QUERY_TIMEOUT, SYNTAX_ERROR, DB_ERROR (200) and INTERNAL_ERROR
    // (500); other exceptions pass through. timeout (nanoseconds, a negative one counting as 0)
    // bounds a SELECT.
    ApiResult<DatabaseQueryResponse> execDatabaseQuery(const DatabaseQueryRequest& request, time::QuorTime timeout);

    static constexpr std::size_t MAX_INSTANCE_NAME_BYTES = 256;
    static constexpr std::size_t MAX_CLIENT_ID_BYTES = 128;
    static constexpr int BATCH_STOP_TIMEOUT_SECONDS = 10;

    // Live value streams (core_control_streams.cpp), opened under the shared lock, which the
    // stream does not keep; the caller owns it and calls readData on one thread (data_stream.h).
    // A period of 0 or less: 400, error 140 ("period", the value); a negative delay: 400, error
    // 140 ("delay", the value); both before any lookup. No instance: 404, error 134 (the id); a
    // port outside the instance's out-port or in-port list (256 included): 404, error 135 (the
    // id, the port); no flowlink: 404, error 134 (the id).
    std::unique_ptr<DataStream> openOutPortValueStream(const std::string& id, int64_t port,
                                                       const fw::TargetPattern& pattern, time::QuorTime start,
                                                       std::chrono::nanoseconds period,
                                                       std::chrono::nanoseconds delay);
    std::unique_ptr<DataStream> openInPortValueStream(const std::string& id, int64_t port,
                                                      const fw::TargetPattern& pattern, time::QuorTime start,
                                                      std::chrono::nanoseconds period,
                                                      std::chrono::nanoseconds delay);
    std::unique_ptr<DataStream> openFlowlinkValueStream(const std::string& id, const fw::TargetPattern& pattern,
                                                        time::QuorTime start, std::chrono::nanoseconds period,
                                                        std::chrono::nanoseconds delay);

    // Stored status records and in-port progress (core_control_status.cpp), both shared.
    //
    // The records of the instance's status port column "errors": with begin and end both not 0
    // those of [begin, end), at most STATUS_READ_LIMIT_BYTES of them (cut: "continue" and the
    // time of the last one read as the search end); otherwise the newest alone. A record that
    // does not decode is logged at ERROR and left out. No instance: 404, error 134 (the id);
    // no out-port at all: 500, error 141 (the id, 0); end before begin: 400, error 140 (the
    // id). No column yet (never started): no records.
    ApiResult<StatusSearchInfo> getComponentStatus(const std::string& id, time::QuorTime begin, time::QuorTime end,
                                                   bool onStorage);
    // Per listed instance (every instance for an empty list; unknown ids skipped), the in-ports
    // 1..n that have been read, keyed by their number in decimal.
    ApiResult<InPortStatusMap> getInportStatus(const std::vector<std::string>& ids);

    static constexpr uint64_t STATUS_READ_LIMIT_BYTES = 4194304;

    // Diagnostics, always 200 and "hello". 1 and 2 (no lock): every column named "c0/..." set
    // inactive or active. 3: holds the lock shared for 5 s; 4: exclusive for 10 s; each logs at
    // INFO when it begins, when it has the lock and when it ends, with the thread's id.
    ApiResult<std::string> test(int32_t selector);

    // The pause of test 3 and 4 (by default a sleep resumed after signals); tests put a latch
    // in its place to hold the lock for as long as they need.
    void setTestPauseForTesting(std::function<void(std::chrono::seconds)> pause);

    // Takes the lock exclusively once, so that the change holding it ends first, and makes every
    // later changing operation throw 503, error 170; the turns held are not waited for. For
    // good: a core does not go back from its shutdown.
    void refuseChanges();
    bool refusingChanges() const { return refusingChanges_.load(); }

    // Called on an operation's thread, with no lock held, before it waits for an instance's
    // threads or for an instance's turn: a server lets the request's place go to another.
    // Set before operations run.
    void setWaitNotice(std::function<void()> notice);
    // Called on an operation's thread, with no lock held, once it has waited for an instance's
    // turn and taken it, before its checks: false when the request's client has left, and the
    // operation is not begun (503, error 141, for no one to read); a server may also have it
    // wait there for its place again. Set before operations run.
    void setReturnNotice(std::function<bool()> notice);
    // Called on an operation's thread as it lets go of the exclusive lock of a change: a server
    // gives the change's place to the next change while this one answers. Set before
    // operations run.
    void setChangeDoneNotice(std::function<void()> notice);
    // Called on an operation's thread, with no lock held, once it gave back an instance's turn:
    // a server looks again at the requests it kept queued for that turn (turnTaken). Set before
    // operations run.
    void setTurnFreeNotice(std::function<void()> notice);
    // True while the instance's turn is held, or waited for: a start, stop or delete of it begun
    // now would wait. Takes turnsMutex_ alone.
    bool turnTaken(const std::string& id);

private:
    // Held from construction to destruction: the turns of the instances by id, one, or a
    // batch's all at once (so two batches never hold parts of each other's). Taken before the
    // control lock; 503, error 170 once changes are refused. Those waiting for a turn take it in
    // the order they came (turnQueues_), a batch waiting as one of them for each of its ids, so
    // none waits behind more than one turn of each other waiter.
    class Turn {
    public:
        Turn(CoreControl& control, std::vector<std::string> ids);
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        CoreControl& control_;
        std::vector<std::string> ids_;
    };

    // The exclusive lock of a changing operation, held until destruction, which then calls the
    // change-done notice.
    class ChangeLock {
    public:
        ChangeLock(const CoreControl& control, std::unique_lock<WriterFirstMutex> lock)
            : control_(control), lock_(std::move(lock)) {}
        ChangeLock(const ChangeLock&) = delete;
        ChangeLock& operator=(const ChangeLock&) = delete;
        ~ChangeLock();

    private:
        const CoreControl& control_;
        std::unique_lock<WriterFirstMutex> lock_;
    };

    // The exclusive lock of a changing operation; 503, error 170 once changes are refused.
    ChangeLock lockForChange();
    void noticeWait() const;
    // 404, error 134 (the id) when there is none.
    std::shared_ptr<fw::ComponentInstance> findInstance(const std::string& id) const;
    // The instance a start or a stop runs or stops, checked and found under the exclusive lock,
    // which it lets go: 503 once changes are refused, 400 for the built-in id, 404 for none.
    std::shared_ptr<fw::ComponentInstance> findToRun(const std::string& id);
    // 404, error 135 (the id, the port) unless 0 <= port < the instance's out-port count.
    static fw::ComponentOutPort& findOutPort(fw::ComponentInstance& instance, const std::string& id,
                                             int64_t port);
    static std::vector<OutportSetting> readSettings(const fw::ComponentOutPort& port);
    // 404, error 135 (the id, the port) unless 0 <= port < the instance's in-port count.
    static fw::ComponentInPort& findInPort(fw::ComponentInstance& instance, const std::string& id, int64_t port);
    // 404, error 134 (the id) when there is none.
    std::shared_ptr<fw::Flowlink> findFlowlink(const std::string& id) const;
    // A flowlink end's instance, checked against its out-ports (source) or in-ports.
    std::shared_ptr<fw::ComponentInstance> checkEnd(const FlowlinkConnectionInfo& end, bool source) const;
    // Links the flowlink at the given ends and unlinks it at the absent ones.
    void relink(const std::shared_ptr<fw::Flowlink>& flowlink, const std::shared_ptr<fw::ComponentInstance>& source,
                const FlowlinkInfo& info, const std::shared_ptr<fw::ComponentInstance>& destination);
    // The newest value of each column, in order.
    ValueInfo readValues(std::string id, std::string name, const std::vector<db::Column>& columns) const;
    // A checked request made into a new instance under the id, named and configured, with the
    // status port's default settings.
    std::shared_ptr<fw::ComponentInstance> createInstance(const fw::FrameworkId& id,
                                                          const PostComponentRequest& request);
    // The keep times as the database holds them.
    DataBaseParam readDataBaseParam() const;
    // "<instance name>:<data name>" of every column of out-ports 1..n of every instance but
    // the built-in and query ones.
    std::vector<std::string> listCoreColumns(const std::string& normalisedQuery) const;
    // Every instance but the built-in one, in the framework's order.
    std::vector<std::shared_ptr<fw::ComponentInstance>> instancesButBuiltIn() const;
    // A batch's instances: selected under the exclusive lock, their turns taken, and those
    // still registered then given to select under the lock (see core_control_instances.cpp).
    std::vector<std::shared_ptr<fw::ComponentInstance>> selectForBatch(
        const std::vector<std::string>& ids, BatchStartStopResultMap& outcomes, std::optional<Turn>& turn,
        const std::function<void(fw::ComponentInstance&)>& select);

    std::shared_ptr<fw::ComponentFramework> framework_;
    std::shared_ptr<db::Corvanta> database_;
    WriterFirstMutex controlLock_;
    std::atomic<bool> refusingChanges_{false};  // set under controlLock_ held exclusively
    std::function<void(std::chrono::seconds)> testPause_;  // set before operations run
    std::function<void()> changeDoneNotice_;               // set before operations run
    std::function<void()> waitNotice_;                     // set before operations run
    std::function<bool()> returnNotice_;                   // set before operations run
    std::function<void()> turnFreeNotice_;                 // set before operations run
    std::mutex turnsMutex_;
    std::condition_variable turnGiven_;             // a turn given back, or changes refused
    std::unordered_set<std::string> turnsHeld_;            // guarded by turnsMutex_: ids whose turn is held
    // Guarded by turnsMutex_: per id, the tickets of those waiting for its turn in the order they
    // came (no empty queue kept); tickets are numbered from nextTicket_ in one order for all ids.
    std::unordered_map<std::string, std::deque<uint64_t>> turnQueues_;
    uint64_t nextTicket_ = 0;  // guarded by turnsMutex_
};

}  // namespace quor::core::interface
