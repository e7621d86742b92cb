#include "core_interface.h"

#include <sys/socket.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "control_server.h"
#include "core_control.h"
#include "core_interface_frame.h"
#include "event_stream.h"
#include "filetype_data_route.h"
#include "logging.h"
#include "quor_exception.h"

namespace quor::core::interface {

// The control API in registration order. Paths are ECMAScript expressions matched against the
// whole decoded path; within a method the first match wins, so "/components/batchstart" must
// stay ahead of "/components/([-_0-9A-Za-z]+)". Rows without a handler hold the place of
// routes still to be built; until then those paths answer 404 "invalid url".
const CoreInterface::Route CoreInterface::ROUTES[] = {
    {Method::Get, "/test", &CoreInterface::getTest},
    {Method::Get, "/ping", &CoreInterface::getPing},
    {Method::Get, "/test/([0-9]+)", &CoreInterface::getTestNumber},
    {Method::Get, "/test/*/aa", &CoreInterface::getComponentbases},
    {Method::Get, "/system/database/parameters", &CoreInterface::getDataBaseParameters},
    {Method::Put, "/system/database/parameters", &CoreInterface::putDataBaseParameters},
    {Method::Get, "/system/runinfo", &CoreInterface::getRunInfo},
    {Method::Get, "/system/loginfo", &CoreInterface::getLogInfo},
    {Method::Patch, "/system/loginfo", &CoreInterface::patchLogInfo},
    {Method::Get, "/componentbases/", &CoreInterface::getComponentbases},
    {Method::Get, "/componentbases/([-0-9a-fA-F]+)", &CoreInterface::getComponentbaseId},
    {Method::Post, "/components/", &CoreInterface::postComponents},
    {Method::Put, "/components/batchstart", &CoreInterface::putBatchStart},
    {Method::Put, "/components/batchstop", &CoreInterface::putBatchStop},
    {Method::Get, "/components/([-_0-9A-Za-z]*)", &CoreInterface::getComponents},
    {Method::Put, "/components/([-_0-9A-Za-z]+)", &CoreInterface::putComponent},
    {Method::Delete, "/components/([-_0-9A-Za-z]+)", &CoreInterface::deleteComponent},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/status", &CoreInterface::getComponentStatus},
    {Method::Put, "/components/([-_0-9A-Za-z]+)/start", &CoreInterface::putComponentStart},
    {Method::Put, "/components/([-_0-9A-Za-z]+)/stop", &CoreInterface::putComponentStop},
    {Method::Put, "/components/([-_0-9A-Za-z]+)/outport/(\\d+)", &CoreInterface::putOutportSetting},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/outport/(\\d+)", &CoreInterface::getOutportSetting},
    {Method::Put, "/components/([-_0-9A-Za-z]+)/inport/(\\d+)", &CoreInterface::putInportSetting},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/inport/(\\d+)", &CoreInterface::getInportSetting},
    {Method::Post, "/component-inportstatus", &CoreInterface::postComponentInportStatus},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/outport/(\\d+)/data", &CoreInterface::getOutportData},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/inport/(\\d+)/data", &CoreInterface::getInportData},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/outport/(\\d+)/data/value", &CoreInterface::getOutportValue},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/inport/(\\d+)/data/value", &CoreInterface::getInportValue},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/outport/(\\d+)/data/stream", &CoreInterface::getOutportDataStream},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/inport/(\\d+)/data/stream", &CoreInterface::getInportDataStream},
    {Method::Get, "/components/([-_0-9A-Za-z]+)/methods", &CoreInterface::getComponentMethods},
    {Method::Post, "/components/([-_0-9A-Za-z]+)/methods/([^/]+)", &CoreInterface::postComponentMethod},
    {Method::Post, "/flowlinks/", &CoreInterface::postFlowlinks},
    {Method::Put, "/flowlinks/([-_0-9a-zA-Z]+)", &CoreInterface::putFlowlink},
    {Method::Get, "/flowlinks/", &CoreInterface::getFlowlinks},
    {Method::Get, "/flowlinks/([-_0-9a-zA-Z]+)", &CoreInterface::getFlowlink},
    {Method::Delete, "/flowlinks/([-_0-9a-zA-Z]+)", &CoreInterface::deleteFlowlink},
    {Method::Put, "/flowlinks/([-_0-9a-zA-Z]+)/filter", &CoreInterface::putFlowlinkFilter},
    {Method::Get, "/flowlinks/([-_0-9a-zA-Z]+)/filter", &CoreInterface::getFlowlinkFilter},
    {Method::Get, "/flowlinks/([-_0-9a-zA-Z]+)/data", &CoreInterface::getFlowlinkData},
    {Method::Get, "/flowlinks/([-_0-9a-zA-Z]+)/data/value", &CoreInterface::getFlowlinkValue},
    {Method::Get, "/flowlinks/([-_0-9a-zA-Z]+)/data/stream", &CoreInterface::getFlowlinkDataStream},
    {Method::Put, "/misc/expression", &CoreInterface::putExpression},
    {Method::Put, "/misc/expressions", &CoreInterface::putExpressions},
};

namespace {

// The library's default sets SO_REUSEPORT, under which a second core on the same port would
// bind as well and share its connections; SO_REUSEADDR alone still allows a restart while old
// connections linger in TIME_WAIT.
void reuseAddressOnly(int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

CoreInterface::CoreInterface(std::string address, int32_t port, CoreControl& control)
    : port(port), address_(std::move(address)), control_(control), workerCount_(defaultWorkerCount()),
      streamSlots_(StreamSlots::create(workerCount_ - MIN_FREE_WORKERS)),
      turnBell_(std::make_shared<QueueBell>()) {
    // A start, stop or delete waiting for an instance holds no place another request needs.
    control_.setWaitNotice(ConnectionHub::stepAsideWhileWaiting);
    control_.setReturnNotice(ConnectionHub::returnAfterWaiting);
    // A change that let go of the control lock holds the changes' place no more while it
    // writes its answer (an instance's parameter, a method's result).
    control_.setChangeDoneNotice(ConnectionHub::leaveExclusivePlace);
    control_.setTurnFreeNotice([bell = turnBell_] { bell->ring(); });
}

std::size_t CoreInterface::eventStreamLimit() const { return streamSlots_->limit(); }

std::size_t CoreInterface::openEventStreams() const { return streamSlots_->open(); }

CoreInterface::~CoreInterface() {
    try {
        stop();
    } catch (const std::exception& e) {
        writeLog(Level::ERROR, e);
    } catch (...) {
    }
}

std::unique_ptr<httplib::Server> CoreInterface::createServer() {
    // A start, stop or delete of an instance whose turn is another's waits for it queued, with
    // neither a place nor a thread.
    auto server = std::make_unique<ControlServer>(
        workerCount_,
        [&control = control_](std::string_view id) { return control.turnTaken(std::string(id)); },
        turnBell_);
    server->set_payload_max_length(REQUEST_BODY_MAX_LENGTH);
    server->set_socket_options(reuseAddressOnly);
    // The library writes an answer's head and body in separate sends; with Nagle's algorithm
    // the body then waits for the client's delayed acknowledgement, up to 40 ms per request on
    // a kept-alive connection.
    server->set_tcp_nodelay(true);

    for (const Route& route : ROUTES) {
        if (route.handler == nullptr) continue;
        Handler member = route.handler;
        httplib::Server::Handler handler = [this, member](const httplib::Request& request,
                                                          httplib::Response& response) {
            runGuarded(request, response, [&] { (this->*member)(request, response); });
        };
        switch (route.method) {
        case Method::Get: server->Get(route.pattern, std::move(handler)); break;
        case Method::Put: server->Put(route.pattern, std::move(handler)); break;
        case Method::Post: server->Post(route.pattern, std::move(handler)); break;
        case Method::Patch: server->Patch(route.pattern, std::move(handler)); break;
        case Method::Delete: server->Delete(route.pattern, std::move(handler)); break;
        }
    }

    std::error_code error;
    if (!fileTypeDataDirectory.empty() && std::filesystem::is_directory(fileTypeDataDirectory, error)) {
        std::filesystem::path root = fileTypeDataDirectory;
        server->Get(FILE_TYPE_DATA_ROUTE, [root](const httplib::Request& request, httplib::Response& response) {
            runGuarded(request, response, [&] { serveFileTypeData(root, request, response); });
        });
    }

    installFrameHandlers(*server);
    return server;
}

void CoreInterface::start() {
    if (listener_.joinable()) return;
    server_ = createServer();
    httplib::Server* server = server_.get();

    int bound = port == 0 ? server->bind_to_any_port(address_) : (server->bind_to_port(address_, port) ? port : -1);
    if (bound <= 0) throw QuorException(ErrorId::API_NOT_START_HTTP_SERVER, address_, port);
    port = bound;

    listenReturned_.store(false);
    listener_ = std::thread([this, server] {
        writeLog(Level::INFO, "http server start listening. (address:%s port:%d)", address_.c_str(), port);
        server->listen_after_bind();
        writeLog(Level::INFO, "http server stop listening.");
        listenReturned_.store(true);
    });
    // The library has no readiness signal: its running flag rises when its accept loop begins.
    while (!server->is_running() && !listenReturned_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server->is_running()) throw QuorException(ErrorId::API_NOT_START_HTTP_SERVER, address_, port);
}

void CoreInterface::stop() {
    if (!listener_.joinable()) return;
    server_->stop();
    listener_.join();
}

}  // namespace quor::core::interface
