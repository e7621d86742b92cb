#include "dbquery_interface.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "control_server.h"
#include "core_control.h"
#include "dbquery_answer.h"
#include "dbquery_costly.h"
#include "core_interface_frame.h"
#include "database_query_records.h"
#include "echo_text.h"
#include "event_stream.h"
#include "hub_server.h"
#include "json_body_reader.h"
#include "json_repeated_member.h"
#include "quor_exception.h"
#include "quor_jws.h"
#include "quor_time.h"
#include "quorcomp_params.h"
#include "trim_memory.h"

namespace quor::core::component {

namespace {

constexpr const char* TOKEN_HEADER = "X-quor-api-key";
constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000ULL;
// An answer longer than this is sent a piece at a time and gives its worker's freed memory back
// (see handleQuery); a shorter one is sent whole, as any answer, and leaves too little behind to
// be worth the walk over the allocator's arenas.
constexpr std::size_t STREAM_FROM_BYTES = 1024 * 1024;
constexpr std::size_t ANSWER_PIECE_BYTES = 64 * 1024;
// The member's name and its place in a refusal, each cut to this, as the control interface cuts
// them.
constexpr std::size_t MEMBER_ECHO_LIMIT = 64;
const std::string JSON_CONTENT_TYPE = "application/json";

// Result codes of QuorJws::validate and the errors they are answered with.
constexpr ErrorId TOKEN_REFUSALS[] = {
    ErrorId::CORE_NONE,
    ErrorId::API_INVALID_JWS_SIGNATURE_ALGORITHM,
    ErrorId::API_JWS_SIGNATURE_INVALID,
    ErrorId::API_JWS_EXPIRATION_TIME_INVALID,
    ErrorId::API_JWS_TOKEN_REVOKED,
};

// The query server's connections are held as the control server's are (hub_server.h): the same
// deadlines, eviction, places, head limit, budget and slow readers stepping aside; the body
// limit and the keep-alive and read time-outs are the library's settings of this server. A
// query known costly that would wait for a turn stays queued there, parked, until the bell rings.
interface::ConnectionHubSettings queryHubSettings(CostlyAnswers& costly, std::shared_ptr<interface::QueueBell> bell) {
    interface::ConnectionHubSettings settings = interface::serverHubSettings(interface::defaultWorkerCount());
    settings.waitsFor = costlyKeyOf;
    settings.wouldWait = [&costly](std::string_view key) { return costly.wouldWait(std::string(key)); };
    settings.waitStanding = [&costly](std::string_view key, std::string_view address) {
        return costly.standingOf(std::string(key), std::string(address));
    };
    settings.parkedBell = std::move(bell);
    return settings;
}

// Costly answers under way at once (their turns): what they hold together (their rows) is
// bounded by it, and a client that takes its answer slowly keeps its turn until it took it all,
// so the count is twice the workers' places: a few clients on slow links do not keep the
// others' costly queries waiting. Of them, half the workers make a piece at once, so that the
// processors they take leave as many to the others (on one processor, a small query shares it
// with four, not with every answer under way).
std::size_t costlyAnswersAtOnce() { return 2 * interface::defaultWorkerCount(); }
std::size_t costlyPiecesAtOnce() { return std::max<std::size_t>(interface::defaultWorkerCount() / 2, 1); }

using PlainQueryServer = interface::HubServer<httplib::Server>;
using TlsQueryServer = interface::HubServer<httplib::SSLServer>;

// An encrypted private key would make OpenSSL prompt on the terminal; there is no one to
// answer, so the key is refused instead.
int refusePassword(char*, int, int, void*) { return 0; }

// The library's default adds SO_REUSEPORT, under which a second server would bind the same
// port and share its connections.
void reuseAddressOnly(int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The first telling OpenSSL error of this thread as text (it names a file or a reason, never a
// key), and the queue emptied. A key's decoders that do not apply each leave "unsupported";
// whether one of those comes before the reason of the one that applied ("bad decrypt") varies,
// so they are passed over while another error is there.
std::string takeTlsError() {
    char text[256] = "unknown TLS error";
    unsigned long first = 0, telling = 0;
    while (unsigned long code = ERR_get_error()) {
        if (first == 0) first = code;
        const bool decoderNoise =
            ERR_GET_LIB(code) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(code) == ERR_R_UNSUPPORTED;
        if (telling == 0 && !decoderNoise) telling = code;
    }
    if (const unsigned long code = telling != 0 ? telling : first; code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return text;
}

// TLS 1.2 at least, the certificate chain and the private key; false when one cannot be used,
// which leaves the server invalid, with *refusal saying which file and why.
bool setupTls(SSL_CTX& context, const std::string& certificatePath, const std::string& privateKeyPath,
              TlsRefusal* refusal) {
    // The refusal names the first error of these calls: one another call left on this thread
    // would stand in its place (an "unsupported" decoder error once stood for "bad decrypt").
    ERR_clear_error();
    SSL_CTX_set_options(&context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_default_passwd_cb(&context, refusePassword);
    if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1)
        *refusal = {TlsRefusal::Setup, "", "", "TLS 1.2 could not be made the lowest version", takeTlsError()};
    else if (SSL_CTX_use_certificate_chain_file(&context, certificatePath.c_str()) != 1)
        *refusal = {TlsRefusal::Certificate, "https_certification_path", certificatePath,
                    "must name a PEM certificate chain", takeTlsError()};
    else if (SSL_CTX_use_PrivateKey_file(&context, privateKeyPath.c_str(), SSL_FILETYPE_PEM) != 1)
        // A key that reads well but belongs to another certificate is refused here already.
        *refusal = {TlsRefusal::PrivateKey, "https_secretkey_path", privateKeyPath,
                    ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH
                        ? "must name the private key of the certificate"
                        : "must name an unencrypted PEM private key",
                    takeTlsError()};
    else if (SSL_CTX_check_private_key(&context) != 1)
        *refusal = {TlsRefusal::PrivateKey, "https_secretkey_path", privateKeyPath,
                    "must name the private key of the certificate", takeTlsError()};
    else
        return true;
    return false;
}

}  // namespace

// A large answer while it is sent: the text still to be made from its rows, the piece made and
// not yet written, and the turn it is made in.
struct DbQueryInterface::StreamedAnswer {
    StreamedAnswer(interface::DatabaseQueryResponse response, CostlyAnswers& costly)
        : text(std::move(response)), costly(costly) {}
    QueryAnswerText text;
    std::string pending;
    CostlyAnswers& costly;  // the server's, which ends its answers before it goes
    std::unique_ptr<CostlyAnswers::Turn> turn;
};

DbQueryInterfaceException::~DbQueryInterfaceException() = default;

std::string toHex(uint32_t value) { return interface::toHex(value); }

std::string escapeControlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

DbQueryInterface::DbQueryInterface(QUOR_COMPONENT component, QUOR_STATUS status, std::string address, int32_t port,
                                   interface::CoreControl& control, std::string certificatePath,
                                   std::string privateKeyPath, bool tokenVerification,
                                   std::vector<std::string> tokenNames, std::string tokenSecret)
    : component_(component),
      status_(status),
      address_(std::move(address)),
      port_(port),
      control_(control),
      certificatePath_(std::move(certificatePath)),
      privateKeyPath_(std::move(privateKeyPath)),
      tokenVerification_(tokenVerification),
      tokenNames_(std::move(tokenNames)),
      tokenSecret_(std::move(tokenSecret)),
      turnBell_(std::make_shared<interface::QueueBell>()),
      costly_(std::make_unique<CostlyAnswers>(costlyAnswersAtOnce(), costlyPiecesAtOnce(), std::chrono::seconds(60),
                                              4096, std::chrono::seconds(10),
                                              [bell = turnBell_] { bell->ring(); })) {}

DbQueryInterface::~DbQueryInterface() {
    // A joinable thread left to std::thread's destructor would end the process.
    stop();
}

std::unique_ptr<httplib::Server> DbQueryInterface::makeServer() {
    std::unique_ptr<httplib::Server> server;
    if (!certificatePath_.empty() && !privateKeyPath_.empty()) {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "DB query component is running on HTTPS");
        // Called inside the constructor, on this thread.
        server = std::make_unique<TlsQueryServer>(
            queryHubSettings(*costly_, turnBell_), std::function<bool(SSL_CTX&)>([this](SSL_CTX& context) {
                return setupTls(context, certificatePath_, privateKeyPath_, &tlsRefusal_);
            }));
    } else {
        quor_log(QUOR_LOG_LEVEL_DEBUG, "DB query component is running on HTTP");
        server = std::make_unique<PlainQueryServer>(queryHubSettings(*costly_, turnBell_));
    }
    server->set_payload_max_length(QUERY_BODY_MAX_LENGTH);
    server->set_socket_options(reuseAddressOnly);
    server->set_tcp_nodelay(true);

    // A query body is read as the control server reads its bodies, and its answer is sent whole
    // whatever "Range" asks. The request is the library's own non-const object, seen through a
    // const reference. Unlike the control server's, answers here may be compressed: they are
    // written to no access line.
    server->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
        try {
            interface::prepareRequestBody(const_cast<httplib::Request&>(request));
        } catch (...) {
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get("/ping", [](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content("alive", "text/plain");
    });
    server->Post("/dbquery", [this](const httplib::Request& request, httplib::Response& response) {
        interface::runGuarded(request, response, [&] { handleQuery(request, response); });
    });
    // No request logger: a request's headers carry the token.
    server->set_exception_handler(interface::answerException);
    return server;
}

void DbQueryInterface::reportStartFailure() const {
    quor_log(QUOR_LOG_LEVEL_ERROR, "databasse query server start error! (Address:%s Port:%d)",
             escapeControlCharacters(quor::core::cutForEcho(address_)).c_str(), port_);
    reportError(component_, status_, DB_QUERY_HTTP_SERVER_START_ERROR,
                {"bind or listen error: Address=" + quorcomp::params::cut_for_status(address_) + ", Port=" +
                     std::to_string(port_)});
}

void reportError(QUOR_COMPONENT component, QUOR_STATUS status, int index, const std::vector<std::string>& parameters) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    // The last slot is kept for the END entry.
    constexpr std::size_t maxParameters = std::size(info._error_parameter) - 1;
    std::size_t n = 0;
    for (; n < parameters.size() && n < maxParameters; ++n) {
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[n].str = parameters[n].c_str();
    }
    info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_END;
    quor_status_add_error(status, info);
    quor_component_register_status(component, status);
}

bool DbQueryInterface::bind() {
    if (server_) return bound_;
    server_ = makeServer();
    if (tlsRefusal_.file != TlsRefusal::None) {
        reportTlsRefusal();
        return false;
    }
    bound_ = server_->bind_to_port(address_, port_);
    if (!bound_) reportStartFailure();
    return bound_;
}

void DbQueryInterface::reportTlsRefusal() const {
    const TlsRefusal& r = tlsRefusal_;
    if (r.file == TlsRefusal::Setup) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "database query server TLS set-up failed: %s (%s)", r.requirement.c_str(),
                 r.reason.c_str());
        reportError(component_, status_, DB_QUERY_HTTP_SERVER_START_ERROR, {r.requirement + " (" + r.reason + ")"});
        return;
    }
    // The value shown is cut as every echo of a client's text is.
    const std::string shown = escapeControlCharacters(quor::core::cutForEcho(r.path));
    quor_log(QUOR_LOG_LEVEL_ERROR, "parameter error: %s: %s, not %s (%s)", r.key.c_str(), r.requirement.c_str(),
             shown.c_str(), r.reason.c_str());
    // The file's own error, as for a path that names no file: the path, then what is wrong. The
    // parameters share 255 bytes in the status, so the path is cut as a parameter's value is:
    // whole, a long one would leave no room for what is wrong.
    reportError(component_, status_,
                r.file == TlsRefusal::Certificate ? PARAMETER_ERROR_HTTPS_CERTIFICATION : PARAMETER_ERROR_HTTPS_SECRETKEY,
                {quorcomp::params::cut_for_status(r.path), r.key + ": " + r.requirement + " (" + r.reason + ")"});
}

void DbQueryInterface::start() {
    if (thread_.joinable() || !bound_ || listenReturned_.load()) return;
    quor_log(QUOR_LOG_LEVEL_INFO, "databasse query server start listening. (Address:%s Port:%d)",
             escapeControlCharacters(quor::core::cutForEcho(address_)).c_str(), port_);
    thread_ = std::thread([this] { serverMain(); });
    // The library has no readiness signal: its running flag rises when its accept loop begins.
    while (!server_->is_running() && !listenReturned_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DbQueryInterface::serverMain() {
    const bool listened = server_->listen_after_bind();
    if (!listened && !stopping_.load()) reportStartFailure();
    quor_log(QUOR_LOG_LEVEL_INFO, "databasse query server stop listening.");
    listenReturned_.store(true);
}

void DbQueryInterface::stop() {
    stopping_.store(true);
    // Queries waiting for a turn are answered 503 at once: the hub's stop waits for its workers.
    costly_->close();
    if (!thread_.joinable()) start();  // bound and never started: its socket goes with its listen loop
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

bool DbQueryInterface::listening() const { return thread_.joinable() && !listenReturned_.load(); }

bool DbQueryInterface::listenFailed() const { return listenReturned_.load() && !stopping_.load(); }

void DbQueryInterface::checkToken(const httplib::Request& request) const {
    if (!request.has_header(TOKEN_HEADER))
        throw DbQueryInterfaceException(401, ErrorId::API_X_QUOR_API_KEY_MISSING);
    int result = utils::QuorJws::VALID;
    try {
        utils::QuorJws token(request.get_header_value(TOKEN_HEADER));
        result = token.validate(tokenSecret_, tokenNames_);
    } catch (const QuorException& e) {
        if (e.getArgs().empty()) throw DbQueryInterfaceException(401, ErrorId::API_JWS_TOKEN_INVALID, e.what());
        throw DbQueryInterfaceException(401, ErrorId::API_JWS_TOKEN_INVALID, e.what(), e.getArgs().front());
    }
    if (result != utils::QuorJws::VALID) throw DbQueryInterfaceException(401, TOKEN_REFUSALS[result]);
}

void DbQueryInterface::handleQuery(const httplib::Request& request, httplib::Response& response) const {
    // The body first: a malformed request is answered 400 whatever its token. A member named
    // twice would be read as the last one given (a second "query" or "timeout"), so it is refused
    // as the control interface refuses it, the nesting measured first, since the search keeps a
    // level per open bracket.
    const std::size_t tooDeep = quor::core::findExcessNesting(request.body, interface::JSON_BODY_MAX_DEPTH);
    if (tooDeep != std::string_view::npos)
        throw DbQueryInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR,
                                        quor::core::nestingRefusal(interface::JSON_BODY_MAX_DEPTH, tooDeep));
    if (std::optional<quor::core::RepeatedMember> twice = quor::core::findRepeatedMember(request.body))
        throw DbQueryInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR,
                                        "member \"" + quor::core::cutForEcho(twice->name, MEMBER_ECHO_LIMIT) +
                                            "\" named twice in one object at " +
                                            quor::core::cutForEcho(twice->place, MEMBER_ECHO_LIMIT));
    const nlohmann::json body = nlohmann::json::parse(request.body);
    interface::DatabaseQueryRequest query = body.get<interface::DatabaseQueryRequest>();
    if (!body.contains("timeout")) query.timeout = DEFAULT_QUERY_TIMEOUT_SECONDS;
    // A negative time-out would read as some 136 years.
    if (query.timeout < 0)
        throw DbQueryInterfaceException(400, ErrorId::API_JSON_PARSE_ERROR, "\"timeout\" must not be negative");

    if (tokenVerification_) checkToken(request);

    // Only a verified request is logged, its texts with their control characters escaped.
    quor_log(QUOR_LOG_LEVEL_INFO, "db query: %s", escapeControlCharacters(query.query).c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "timeout : %u sec", static_cast<unsigned>(query.timeout));
    quor_log(QUOR_LOG_LEVEL_INFO, "timestampUnit : %s", escapeControlCharacters(query.timestampUnit).c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "omitOption : %d", query.omitOption);

    const uint64_t timeout = static_cast<uint64_t>(static_cast<uint32_t>(query.timeout)) * NANOSECONDS_PER_SECOND;
    // A query known for costly answers waits for a turn aside before it reads a row; one found
    // costly only now takes a free turn, or lets its rows go and runs again in its turn (see
    // dbquery_costly.h). Either way the rest of the answer is made aside, in the turn.
    std::unique_ptr<CostlyAnswers::Turn> turn;
    bool costly = costly_->known(query.query);
    for (;;) {
        if (costly && !turn) turn = waitForTurn(request.remote_addr);
        interface::ApiResult<interface::DatabaseQueryResponse> result =
            control_.execDatabaseQuery(query, time::QuorTime(static_cast<int64_t>(timeout)));
        response.status = result.status;
        auto streamed = std::make_shared<StreamedAnswer>(std::move(result.payload), *costly_);
        std::string& first = streamed->pending;
        const auto makeFirst = [&] {
            while (!streamed->text.done() && first.size() < STREAM_FROM_BYTES)
                streamed->text.next(first, ANSWER_PIECE_BYTES);
        };
        // Made in a place, it is bounded by the places; in a turn, as the turns' pieces are, on
        // the makers' threads.
        if (turn) costly_->make(makeFirst);
        else makeFirst();
        if (streamed->text.done()) {
            response.set_content(first, JSON_CONTENT_TYPE);
            return;
        }
        costly_->note(query.query);
        if (!turn && (turn = costly_->tryTake(request.remote_addr))) interface::ConnectionHub::stepAsideWhileWaiting();
        if (turn) {
            streamed->turn = std::move(turn);
            streamAnswer(std::move(streamed), response);
            return;
        }
        costly = true;
    }
}

std::unique_ptr<CostlyAnswers::Turn> DbQueryInterface::waitForTurn(const std::string& address) const {
    // A free turn is taken before the place is left: the thread that takes the place would
    // otherwise find the turn still free and begin the next query kept queued for one, and so
    // on, each then waiting for a turn with a thread of its own (a crowd's turn freed began
    // some 200 of its queries at once).
    std::unique_ptr<CostlyAnswers::Turn> turn = costly_->tryTake(address);
    interface::ConnectionHub::stepAsideWhileWaiting();
    if (turn) return turn;
    // The hub's look at the client: false once it has left.
    turn = costly_->take(address, [] { return interface::ConnectionHub::returnAfterWaiting(); });
    if (!turn)
        throw DbQueryInterfaceException(503, ErrorId::API_ERROR_OCCURRED_ON_SERVER_SIDE, "no turn for a costly answer");
    return turn;
}

void DbQueryInterface::streamAnswer(std::shared_ptr<StreamedAnswer> streamed, httplib::Response& response) {
    // A large answer goes out a piece at a time (chunked, compressed as before when the client
    // asks for it), its rows let go as they are written.
    response.set_chunked_content_provider(
        JSON_CONTENT_TYPE,
        [streamed](std::size_t, httplib::DataSink& sink) {
            try {
                std::string& pending = streamed->pending;
                if (pending.empty())
                    streamed->costly.make([&] { streamed->text.next(pending, ANSWER_PIECE_BYTES); });
                if (pending.empty()) {
                    sink.done();
                    return true;
                }
                const bool written = sink.write(pending.data(), pending.size());
                pending.clear();
                return written;
            } catch (const std::exception& e) {  // the answer is cut off: the client sees a broken chunked body
                quor_log(QUOR_LOG_LEVEL_ERROR, "database query answer could not be written: %s", e.what());
                return false;
            }
        },
        [streamed](bool) {
            streamed->text.release();
            std::string().swap(streamed->pending);
            streamed->turn.reset();
            // The rows were many small blocks of this worker's allocator arena, which keeps
            // freed pages for the thread unless they lie at the top of its heap: every worker
            // held its largest answer's worth (100 MB for 60,000 rows) until the instance
            // stopped. The pages go back to the system here, in the trim the core's workers
            // share (trim_memory.h).
            trimFreeMemory();
        });
}

}  // namespace quor::core::component
