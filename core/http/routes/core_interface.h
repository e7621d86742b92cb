// The core's HTTP control server: one HTTP library server with every route of the control
// API, the file-type data downloads, the access log and the API error answers, listening on a
// thread of its own.
//
// Lifecycle (one owner thread calls start, stop and the destructor):
//
//   idle --start()--> bound --listener thread in listen--> listening --stop()--> idle
//
//   start()  [idle -> listening]  builds a fresh server (createServer), binds it on the calling
//            thread (a failure throws error 163 with the address and the port and stays idle),
//            starts the listener thread and returns once the server runs its accept loop. The
//            library forgets a stop that comes before its listen, so start() must not return
//            earlier.
//   stop()   [listening -> idle]  stops the server (workers finish their current requests) and
//            joins the listener thread; does nothing when idle.
//   A start() while listening does nothing. The server object stays until the next start() or
//   the destructor, which stops first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "json_instance_records.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace quor::core::interface {

class CoreControl;
class DataStream;
class StreamSlots;
class QueueBell;

// Request bodies above this size are refused by the library with 413 (and the "invalid url"
// body) before any handler sees them.
inline constexpr std::size_t REQUEST_BODY_MAX_LENGTH = 16 * 1024 * 1024;

class CoreInterface {
public:
    // Stores the values; no server, no thread, no I/O. control must outlive this object.
    CoreInterface(std::string address, int32_t port, CoreControl& control);
    CoreInterface(const CoreInterface&) = delete;
    CoreInterface& operator=(const CoreInterface&) = delete;
    ~CoreInterface();

    void start();
    void stop();

    // A new server with every route and handler registered; called by start().
    std::unique_ptr<httplib::Server> createServer();

    // The listen port; read by the database query component, which refuses to serve on it. A
    // port of 0 binds any free port and start() writes the port bound here.
    int32_t port;
    // Served under "/filetypedata"; set before start(), which reads it once. The route is
    // registered only when it names an existing directory at that moment.
    std::string fileTypeDataDirectory;

    // The server's worker threads (defaultWorkerCount()), and how many event streams may be
    // open at once: every stream holds a worker, and MIN_FREE_WORKERS stay for other requests.
    std::size_t workerCount() const { return workerCount_; }
    std::size_t eventStreamLimit() const;
    std::size_t openEventStreams() const;
    // How many times the text of GET "/components/" was made: once for each change of what it
    // shows, however many clients read it.
    uint64_t listingMakings() const { return listingMakings_.load(); }

private:
    using Handler = void (CoreInterface::*)(const httplib::Request&, httplib::Response&);
    enum class Method { Get, Put, Post, Patch, Delete };
    struct Route {
        Method method;
        const char* pattern;
        Handler handler;  // null: the route's handler is not built yet, it is not registered
    };
    static const Route ROUTES[];

    // Liveness and diagnostics (core_interface_system_routes.cpp).
    void getTest(const httplib::Request& request, httplib::Response& response);
    void getPing(const httplib::Request& request, httplib::Response& response);
    void getTestNumber(const httplib::Request& request, httplib::Response& response);
    void getComponentbases(const httplib::Request& request, httplib::Response& response);

    // Keep times, run information and log settings (core_interface_system_routes.cpp).
    void getDataBaseParameters(const httplib::Request& request, httplib::Response& response);
    void putDataBaseParameters(const httplib::Request& request, httplib::Response& response);
    void getRunInfo(const httplib::Request& request, httplib::Response& response);
    void getLogInfo(const httplib::Request& request, httplib::Response& response);
    void patchLogInfo(const httplib::Request& request, httplib::Response& response);

    // Component types and instances (core_interface_component_routes.cpp).
    void getComponentbaseId(const httplib::Request& request, httplib::Response& response);
    void postComponents(const httplib::Request& request, httplib::Response& response);
    void putBatchStart(const httplib::Request& request, httplib::Response& response);
    void putBatchStop(const httplib::Request& request, httplib::Response& response);
    void getComponents(const httplib::Request& request, httplib::Response& response);
    void putComponent(const httplib::Request& request, httplib::Response& response);
    void deleteComponent(const httplib::Request& request, httplib::Response& response);
    void putComponentStart(const httplib::Request& request, httplib::Response& response);
    void putComponentStop(const httplib::Request& request, httplib::Response& response);

    // Stored status records and in-port progress (core_interface_status_routes.cpp).
    void getComponentStatus(const httplib::Request& request, httplib::Response& response);
    void postComponentInportStatus(const httplib::Request& request, httplib::Response& response);

    // Flowlinks and their filters (core_interface_flowlink_routes.cpp).
    void postFlowlinks(const httplib::Request& request, httplib::Response& response);
    void putFlowlink(const httplib::Request& request, httplib::Response& response);
    void getFlowlinks(const httplib::Request& request, httplib::Response& response);
    void getFlowlink(const httplib::Request& request, httplib::Response& response);
    void deleteFlowlink(const httplib::Request& request, httplib::Response& response);
    void putFlowlinkFilter(const httplib::Request& request, httplib::Response& response);
    void getFlowlinkFilter(const httplib::Request& request, httplib::Response& response);

    // Port settings (core_interface_port_routes.cpp).
    void putOutportSetting(const httplib::Request& request, httplib::Response& response);
    void getOutportSetting(const httplib::Request& request, httplib::Response& response);
    void putInportSetting(const httplib::Request& request, httplib::Response& response);
    void getInportSetting(const httplib::Request& request, httplib::Response& response);

    // Column lists and newest values of ports and flowlinks (core_interface_value_routes.cpp).
    void getOutportData(const httplib::Request& request, httplib::Response& response);
    void getInportData(const httplib::Request& request, httplib::Response& response);
    void getOutportValue(const httplib::Request& request, httplib::Response& response);
    void getInportValue(const httplib::Request& request, httplib::Response& response);
    void getFlowlinkData(const httplib::Request& request, httplib::Response& response);
    void getFlowlinkValue(const httplib::Request& request, httplib::Response& response);

    // Component methods and expression checks (core_interface_method_routes.cpp).
    void getComponentMethods(const httplib::Request& request, httplib::Response& response);
    void postComponentMethod(const httplib::Request& request, httplib::Response& response);
    void putExpression(const httplib::Request& request, httplib::Response& response);
    void putExpressions(const httplib::Request& request, httplib::Response& response);

    // Live value streams (core_interface_stream_routes.cpp).
    void getOutportDataStream(const httplib::Request& request, httplib::Response& response);
    void getInportDataStream(const httplib::Request& request, httplib::Response& response);
    void getFlowlinkDataStream(const httplib::Request& request, httplib::Response& response);
    // Takes a stream slot (none left: 503, error 141) and makes the answer the stream.
    void startEventStream(httplib::Response& response, std::unique_ptr<DataStream> stream);
    // The text of GET "/components/": the one made last while no instance was added, removed,
    // renamed, given a parameter or changed its status since, else made anew. Readers asking at
    // once wait for one making, and readers that came while one was made take the next: each
    // making of a listing of large parameters costs the processor tens of milliseconds, and
    // slow readers cut and asking again, or each finding an instance changed while it waited,
    // made it over and over, taking the processor from every other client.
    std::shared_ptr<const std::string> instanceListing();

    std::string address_;
    CoreControl& control_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    std::atomic<bool> listenReturned_{false};  // written by the listener thread when listen ends
    std::size_t workerCount_;
    std::shared_ptr<StreamSlots> streamSlots_;  // shared with the tickets of open streams
    // Rung as an instance's turn is given back: the starts, stops and deletes of it kept queued
    // are looked at again.
    const std::shared_ptr<QueueBell> turnBell_;
    // Held while the listing is looked at and made: the lock order is listingMutex_, then the
    // control lock.
    std::mutex listingMutex_;
    InstanceListingKey listingKey_;               // guarded by listingMutex_: what listing_ shows
    std::shared_ptr<const std::string> listing_;  // guarded by listingMutex_: null until made
    // Looks at the instances for the listing begun: raised under listingMutex_, read before it.
    std::atomic<uint64_t> listingLooks_{0};
    std::atomic<uint64_t> listingMakings_{0};
};

}  // namespace quor::core::interface
