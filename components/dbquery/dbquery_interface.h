// The query server of one database query instance: an HTTP or HTTPS server of its own that
// answers GET "/ping" and POST "/dbquery" (an SQL query run by the core's control service),
// with an optional token check of every query.
//
// Lifecycle (the instance thread calls bind, start, stop and the destructor):
//
//   built --bind()--> bound --start(): server thread in listen--> listening --stop()--> stopped
//     |                 |                                            |
//     |                 +--stop() before start(): listens, then ----+   (listen failed later:
//     |                    stops, so that the socket is closed           error 6 registered,
//     +--bind failed: error 6 registered ---------------------------> stopped    listenFailed())
//
//   bind()   [built -> bound]  makes the server (TLS when both paths are given) and binds its
//            port on the calling thread (the instance's premain), so that a port that cannot be
//            bound fails the start.
//   start()  [bound -> listening]  starts the server thread in serverMain and returns once the
//            library's accept loop runs: the library forgets a stop that comes before its
//            listen, so start() must not return earlier.
//   stop()   [-> stopped]  ends listen (requests being answered finish) and joins. The library
//            closes a bound socket only when its listen loop ends, so a server bound and never
//            started is started first.
//   ~DbQueryInterface  stops first, so a running thread is never left behind.
//
// Every field but the server and its thread is set by the constructor and only read afterwards,
// by the worker threads too: no lock is needed (the costly answers' turns guard themselves).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quorframework.h>

#include "core_interface_exception.h"
#include "dbquery_costly.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace quor::core::interface {
class CoreControl;
class QueueBell;
}

namespace quor::core::component {

// Requests above this size are answered 413 by the library before a handler sees them.
inline constexpr std::size_t QUERY_BODY_MAX_LENGTH = 1024 * 1024;
// The time-out of a query whose body names none.
inline constexpr int32_t DEFAULT_QUERY_TIMEOUT_SECONDS = 30;
// Rows of the component's error table this file reports: a TLS file that cannot be used, a
// server that cannot start.
inline constexpr int PARAMETER_ERROR_HTTPS_CERTIFICATION = 2;
inline constexpr int PARAMETER_ERROR_HTTPS_SECRETKEY = 3;
inline constexpr int DB_QUERY_HTTP_SERVER_START_ERROR = 6;

// Why TLS could not be set up: the file at fault (None while nothing failed), the key naming
// it and its path, what the key must name, and the TLS library's reason.
struct TlsRefusal {
    enum File { None, Certificate, PrivateKey, Setup } file = None;
    std::string key;
    std::string path;
    std::string requirement;
    std::string reason;
};

// A refused query request; answered with its HTTP status by the core's exception handler.
class DbQueryInterfaceException : public interface::CoreInterfaceException {
public:
    using CoreInterfaceException::CoreInterfaceException;
    ~DbQueryInterfaceException() override;
};

// "0x" and the code in 8 lower-case hexadecimal digits.
std::string toHex(uint32_t value);

// The text with control characters (and DEL) written as \n, \r, \t or \xHH, so that a query
// cannot forge or break log lines.
std::string escapeControlCharacters(const std::string& text);

// Adds the error of the component's table at index, with these texts as its parameters (six at
// most), to the status and registers the status: every start error of the component goes this way.
void reportError(QUOR_COMPONENT component, QUOR_STATUS status, int index, const std::vector<std::string>& parameters);

class DbQueryInterface {
public:
    DbQueryInterface(QUOR_COMPONENT component, QUOR_STATUS status, std::string address, int32_t port,
                     interface::CoreControl& control, std::string certificatePath, std::string privateKeyPath,
                     bool tokenVerification, std::vector<std::string> tokenNames, std::string tokenSecret);
    DbQueryInterface(const DbQueryInterface&) = delete;
    DbQueryInterface& operator=(const DbQueryInterface&) = delete;
    ~DbQueryInterface();

    // Makes the server and binds its port; false (error 6 added and registered) when it cannot.
    bool bind();
    void start();
    void stop();
    // The server thread's body: listens until stop().
    void serverMain();

    // True while the server thread runs (for the tests).
    bool listening() const;
    // True when the listen loop of a started server ended without a stop.
    bool listenFailed() const;

    // What POST "/dbquery" does, apart from the library (the benchmark and tests call it too).
    void handleQuery(const httplib::Request& request, httplib::Response& response) const;

private:
    // Makes the server; a TLS file that cannot be used is noted in tlsRefusal_.
    std::unique_ptr<httplib::Server> makeServer();
    // Logs the failure and adds error 6 to the instance's status.
    void reportStartFailure() const;
    // Logs the refusal and adds the error of the file at fault (2 or 3, else 6).
    void reportTlsRefusal() const;
    void checkToken(const httplib::Request& request) const;

    struct StreamedAnswer;
    // Steps aside from the worker's place and waits for a turn to make a costly answer, in the
    // order of the client's address; throws 503 when the client left meanwhile or the server
    // stops.
    std::unique_ptr<CostlyAnswers::Turn> waitForTurn(const std::string& address) const;
    // The answer's rest made and sent a piece at a time, in its turn.
    static void streamAnswer(std::shared_ptr<StreamedAnswer> streamed, httplib::Response& response);

    const QUOR_COMPONENT component_;
    const QUOR_STATUS status_;
    const std::string address_;
    const int32_t port_;
    interface::CoreControl& control_;
    const std::string certificatePath_;
    const std::string privateKeyPath_;
    const bool tokenVerification_;
    const std::vector<std::string> tokenNames_;
    const std::string tokenSecret_;
    // Rung when a turn of costly answers is left free: the server's hub looks again at the
    // queries it keeps queued for one.
    const std::shared_ptr<interface::QueueBell> turnBell_;
    // The turns of costly answers and what is known to ask them; guarded by its own mutex.
    const std::unique_ptr<CostlyAnswers> costly_;

    // Written by bind() before the thread exists; the thread and the workers only use it.
    std::unique_ptr<httplib::Server> server_;
    TlsRefusal tlsRefusal_;  // written while bind() makes the server; instance thread only
    bool bound_ = false;  // bind() succeeded; instance thread only
    std::thread thread_;  // started by start(), joined by stop()
    std::atomic<bool> listenReturned_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace quor::core::component
