#include "dbquery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "application.h"
#include "core_interface.h"
#include "quor_exception.h"
#include "quorcomp_param_tables.h"

namespace quor::core::component {

namespace fs = std::filesystem;

namespace {

enum ErrorIndex : int {
    PARAMETER_ERROR_IPADDRESS = 0,
    PARAMETER_ERROR_PORT_NUMBER = 1,
    PARAMETER_ERROR_JWS_SETTING = 4,
    PARAMETER_ERROR_JWS_VERIFICATION = 5,
};
static_assert(PARAMETER_ERROR_HTTPS_CERTIFICATION == 2 && PARAMETER_ERROR_HTTPS_SECRETKEY == 3);
static_assert(DB_QUERY_HTTP_SERVER_START_ERROR == 6);

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"PARAMETER_ERROR_IPADDRESS", nullptr, {"key", "value", nullptr}},
    {"PARAMETER_ERROR_PORT_NUMBER", nullptr, {"key", "value", nullptr}},
    {"PARAMETER_ERROR_HTTPS_CERTIFICATION", nullptr, {"certification_file_path", "error_detail", nullptr}},
    {"PARAMETER_ERROR_HTTPS_SECRETKEY", nullptr, {"secretKey_file_path", "error_detail", nullptr}},
    {"PARAMETER_ERROR_JWS_SETTING", nullptr, {"key", "value", nullptr}},
    {"PARAMETER_ERROR_JWS_VERIFICATION", nullptr, {"error_detail", "verification_file_path", nullptr}},
    {"DB_QUERY_HTTP_SERVER_START_ERROR", nullptr, {"error_detail", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

constexpr useconds_t POLL_INTERVAL_US = 1000000;

// The ERROR line, the error, and main's false.
bool parameterError(QUOR_COMPONENT component, QUOR_STATUS status, int index, const std::string& line,
                    const std::vector<std::string>& parameters = {}) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", line.c_str());
    reportError(component, status, index, parameters);
    return false;
}

// "port" as the number it holds, once the check took it: a boolean as 0 or 1, a fraction
// dropped.
int32_t readPort(const nlohmann::json& port) {
    if (port.is_boolean()) return port.get<bool>() ? 1 : 0;
    return static_cast<int32_t>(std::trunc(port.get<double>()));
}

// The error type that reports a fault of the key, and the ERROR line for it. The component's
// long-standing lines stay for a parameter that is no object and for the three required keys
// when absent.
struct Refusal {
    int index;
    std::string line;
    std::vector<std::string> parameters;
};

Refusal refusalOf(const quorcomp::params::Fault& fault) {
    const std::string& key = fault.path;
    const bool absent = fault.reason == "is required";
    const std::string line = "parameter error: " + escapeControlCharacters(fault.text());
    if (key.empty())
        return {PARAMETER_ERROR_IPADDRESS, "parameter error: no IP address setting (the parameter " + fault.reason + ")",
                {"", fault.value}};
    if (key == "address")
        return {PARAMETER_ERROR_IPADDRESS, absent ? "parameter error: no IP address setting" : line, {key, fault.value}};
    if (key == "port")
        return {PARAMETER_ERROR_PORT_NUMBER, absent ? "parameter error: no Port Number setting" : line,
                {key, fault.value}};
    // The path's own errors carry the path; what is wrong with it here is said beside it.
    if (key == "https_certification_path")
        return {PARAMETER_ERROR_HTTPS_CERTIFICATION, line, {fault.value, fault.text()}};
    if (key == "https_secretkey_path") return {PARAMETER_ERROR_HTTPS_SECRETKEY, line, {fault.value, fault.text()}};
    if (key == "jws_verification_path") return {PARAMETER_ERROR_JWS_VERIFICATION, line, {fault.text(), fault.value}};
    // "enable_jws_verification" and "token_names"
    return {PARAMETER_ERROR_JWS_SETTING, absent ? "parameter error: JWS verification Enable/Disable setting" : line,
            {key, fault.value}};
}

// A text of the parameter as a log line repeats it: cut, then its control characters written out.
std::string shownInLog(const std::string& text) { return escapeControlCharacters(quor::core::cutForEcho(text)); }

// A WARNING when a secret-bearing file is open to the group or others.
void warnIfShared(const std::string& path, const char* what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        quor_log(QUOR_LOG_LEVEL_WARNING, "%s %s is accessible to group or others (mode %03o)", what,
                 shownInLog(path).c_str(), static_cast<unsigned>(info.st_mode & 0777));
}

// The file's bytes; false when it cannot be opened or a read fails (a stream would take a
// failed read for the end of the file, and the secret for an empty one).
bool readWholeFile(const fs::path& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return n == 0;
}

// True when the path names a regular file (links followed); false for anything else and for
// every failure to look.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error);
}

}  // namespace

DbQueryServers dbQuery;

std::string getTokenSecretKey(const fs::path& path) {
    if (path.empty()) throw QuorException(ErrorId::CORE_PATH_JWS_VERIFICATION_FILE_EMPTY);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A missing file, or a file on the way where a folder should be, is "no file"; any other
    // failure to look (a folder that cannot be searched) is a failure to read.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
        throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_IO_ERROR);
    if (!fs::is_regular_file(status)) throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST);
    std::string content;
    if (!readWholeFile(path, content)) throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_IO_ERROR);
    // What is wrong with the file is said in the exception's one argument, never with the JSON
    // library's own text, which may quote the file and so the secret.
    auto refused = [](const std::string& reason) {
        return QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR, reason);
    };
    const std::string key = "token_secret_key of the JWS verification file: ";
    const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
    if (document.is_discarded()) throw refused("JWS verification file: must hold a JSON text, which it does not");
    if (!document.is_object())
        throw refused("JWS verification file: must hold a JSON object, not a JSON " + std::string(document.type_name()));
    const auto member = document.find("token_secret_key");
    if (member == document.end()) throw refused(key + "is required");
    if (!member->is_string()) throw refused(key + "must be a string, not a JSON " + std::string(member->type_name()));
    const std::string& secret = member->get_ref<const std::string&>();
    // An empty key would let anyone sign.
    if (secret.empty()) throw refused(key + "must not be empty, not \"\" (anyone could sign tokens with it)");
    return secret;
}

bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

void DbQueryServers::replace(QUOR_COMPONENT component, std::unique_ptr<DbQueryInterface> server) {
    std::unique_ptr<DbQueryInterface> old;
    {
        std::lock_guard lock(mutex_);
        std::unique_ptr<DbQueryInterface>& slot = servers_[component];
        old = std::move(slot);
        slot = std::move(server);
    }
    // Its destructor stops and joins whatever still runs.
}

std::unique_ptr<DbQueryInterface> DbQueryServers::take(QUOR_COMPONENT component) {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(component);
    if (it == servers_.end()) return nullptr;
    std::unique_ptr<DbQueryInterface> server = std::move(it->second);
    servers_.erase(it);
    return server;
}

DbQueryInterface* DbQueryServers::find(QUOR_COMPONENT component) const {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(component);
    return it != servers_.end() ? it->second.get() : nullptr;
}

std::size_t DbQueryServers::size() const {
    std::lock_guard lock(mutex_);
    return servers_.size();
}

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    const std::string text = parameter != nullptr ? parameter : "";
    if (std::optional<quorcomp::params::Fault> fault = quorcomp::params::check_text(text, quorcomp::params::tables::dbquery())) {
        Refusal refusal = refusalOf(*fault);
        return parameterError(component, status, refusal.index, refusal.line, refusal.parameters);
    }
    const nlohmann::json p = nlohmann::json::parse(text);

    const std::string address = p.at("address").get<std::string>();
    // The library would listen on some address of its own choice and log an empty one.
    if (address.empty())
        return parameterError(component, status, PARAMETER_ERROR_IPADDRESS,
                              "parameter error: address: must name a host or an address, not \"\"", {"address", ""});
    const int32_t port = readPort(p.at("port"));

    const std::string certificatePath = p.value("https_certification_path", "");
    if (!certificatePath.empty() && !isRegularFile(certificatePath))
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_CERTIFICATION,
                              "parameter error: https certification file does not exist: " +
                                  shownInLog(certificatePath),
                              {quorcomp::params::cut_for_status(certificatePath)});
    const std::string privateKeyPath = p.value("https_secretkey_path", "");
    if (!privateKeyPath.empty() && !isRegularFile(privateKeyPath))
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_SECRETKEY,
                              "parameter error: https secret key file does not exist: " +
                                  shownInLog(privateKeyPath),
                              {quorcomp::params::cut_for_status(privateKeyPath)});
    // One path without the other asked for TLS: serving plain HTTP instead would be a surprise.
    if (!certificatePath.empty() && privateKeyPath.empty())
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_SECRETKEY,
                              "parameter error: https secret key file does not exist: ", {""});
    if (certificatePath.empty() && !privateKeyPath.empty())
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_CERTIFICATION,
                              "parameter error: https certification file does not exist: ", {""});
    if (!privateKeyPath.empty()) warnIfShared(privateKeyPath, "HTTPS private key file");

    const bool verification = p.at("enable_jws_verification").get<bool>();
    std::vector<std::string> tokenNames = p.value("token_names", std::vector<std::string>{});

    std::string secret;
    if (verification) {
        const std::string path = p.value("jws_verification_path", "");
        try {
            secret = getTokenSecretKey(path);
        } catch (const QuorException& e) {
            // What exactly is wrong, where the file was read; else the catalogue's text.
            const std::string detail = e.getArgs().empty() ? e.what() : e.getArgs().front();
            return parameterError(component, status, PARAMETER_ERROR_JWS_VERIFICATION,
                                  "parameter error: JWS verification File: " + detail + ": " + shownInLog(path),
                                  {detail, quorcomp::params::cut_for_status(path)});
        }
        warnIfShared(path, "JWS verification file");
    }

    std::shared_ptr<Application>& application = Application::getInstance();
    if (!application) throw QuorException(ErrorId::CORE_UNKNOWN);
    if (port == application->getCoreInterface().port) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "databasse query server start error! (Address:%s Port:%d)",
                 shownInLog(address).c_str(), port);
        reportError(component, status, DB_QUERY_HTTP_SERVER_START_ERROR,
                    {"Network port already in use: Address=" + quorcomp::params::cut_for_status(address) +
                     ", Port=" + std::to_string(port)});
        return false;
    }
    if (!isLoopbackAddress(address)) {
        if (!verification)
            quor_log(QUOR_LOG_LEVEL_WARNING, "database query server on %s answers queries without token verification",
                     shownInLog(address).c_str());
        if (certificatePath.empty())
            quor_log(QUOR_LOG_LEVEL_WARNING,
                     "database query server on %s serves plain HTTP: queries, answers and tokens travel unencrypted",
                     shownInLog(address).c_str());
    }
    auto server = std::make_unique<DbQueryInterface>(component, status, address, port, application->getCoreControl(),
                                                     certificatePath, privateKeyPath, verification,
                                                     std::move(tokenNames), std::move(secret));
    // Bound here, so that a port in use or an unusable TLS file fails the start.
    if (!server->bind()) return false;
    dbQuery.replace(component, std::move(server));
    return true;
}

bool mainloop(QUOR_COMPONENT component, const char*, QUOR_STATUS status) {
    quor_status_clear(status);
    DbQueryInterface* server = dbQuery.find(component);
    if (server == nullptr) {  // premain kept none: it failed, and main is not called then
        quor_log(QUOR_LOG_LEVEL_ERROR, "database query server was not prepared");
        return false;
    }
    server->start();
    while (quor_component_runnable(component)) {
        // A server that stopped listening on its own serves nothing: the instance ends in Error
        // with error 6, which the server thread added.
        if (server->listenFailed()) return false;
        ::usleep(POLL_INTERVAL_US);
    }
    return true;
}

void postmain(QUOR_COMPONENT component, const char*) {
    quor_log(QUOR_LOG_LEVEL_INFO, "dbquery postmain");
    // Stopped and destroyed here: nothing of a stopped instance stays behind.
    if (std::unique_ptr<DbQueryInterface> server = dbQuery.take(component)) server->stop();
}

namespace {

const QUOR_COMPONENT_DEFINITION INFO = {
    "30c22103-c3bd-17a1-8a0f-47e9fbec61e8",
    "DBクエリ処理",
    nullptr,
    QUOR_COMPONENT_PARAMETER_JSON,
    0,
    0,
    ERROR_TYPES,
    {nullptr, premain, mainloop, postmain, nullptr, nullptr},
    nullptr,
};

}  // namespace

}  // namespace quor::core::component

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &quor::core::component::INFO;
}
