#include "dbquery.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "application.h"
#include "core_interface.h"
#include "quor_exception.h"

namespace quor::core::component {

namespace fs = std::filesystem;

namespace {

enum ErrorIndex : int {
    PARAMETER_ERROR_IPADDRESS = 0,
    PARAMETER_ERROR_PORT_NUMBER = 1,
    PARAMETER_ERROR_HTTPS_CERTIFICATION = 2,
    PARAMETER_ERROR_HTTPS_SECRETKEY = 3,
    PARAMETER_ERROR_JWS_SETTING = 4,
    PARAMETER_ERROR_JWS_VERIFICATION = 5,
};
static_assert(DB_QUERY_HTTP_SERVER_START_ERROR == 6);

const QUOR_ERROR_TYPE ERROR_TYPES[] = {
    {"PARAMETER_ERROR_IPADDRESS", nullptr, {nullptr}},
    {"PARAMETER_ERROR_PORT_NUMBER", nullptr, {nullptr}},
    {"PARAMETER_ERROR_HTTPS_CERTIFICATION", nullptr, {"certification_file_path", nullptr}},
    {"PARAMETER_ERROR_HTTPS_SECRETKEY", nullptr, {"secretKey_file_path", nullptr}},
    {"PARAMETER_ERROR_JWS_SETTING", nullptr, {nullptr}},
    {"PARAMETER_ERROR_JWS_VERIFICATION", nullptr, {"error_detail", "verification_file_path", nullptr}},
    {"DB_QUERY_HTTP_SERVER_START_ERROR", nullptr, {"error_detail", nullptr}},
    {nullptr, nullptr, {nullptr}},
};

constexpr useconds_t POLL_INTERVAL_US = 1000000;
constexpr int64_t PORT_MIN = 1;
constexpr int64_t PORT_MAX = 65535;

// Adds one error with string parameters and registers the status.
void reportError(QUOR_COMPONENT component, QUOR_STATUS status, int index, const std::vector<std::string>& parameters) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    std::size_t n = 0;
    for (; n < parameters.size() && n < 6; ++n) {
        info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[n].str = parameters[n].c_str();
    }
    info._error_parameter[n].type = _QUOR_ERROR_PARAM_TYPE_END;
    quor_status_add_error(status, info);
    quor_component_register_status(component, status);
}

// The ERROR line, the error, and main's false.
bool parameterError(QUOR_COMPONENT component, QUOR_STATUS status, int index, const std::string& line,
                    const std::vector<std::string>& parameters = {}) {
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", line.c_str());
    reportError(component, status, index, parameters);
    return false;
}

// "port" as the number it holds: a boolean as 0 or 1, a fraction dropped; any other type raises
// the JSON library's type error. Wide enough that a value beyond 32 bits stays out of range
// instead of wrapping into it.
int64_t readPort(const nlohmann::json& port) {
    if (port.is_boolean()) return port.get<bool>() ? 1 : 0;
    if (port.is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(port.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    if (port.is_number_integer()) return port.get<int64_t>();
    if (port.is_number_float()) {
        const double value = std::trunc(port.get<double>());
        return value > PORT_MAX ? PORT_MAX + 1 : (value < PORT_MIN ? PORT_MIN - 1 : static_cast<int64_t>(value));
    }
    return port.get<int32_t>();  // raises the type error
}

// A WARNING when a secret-bearing file is open to the group or others.
void warnIfShared(const std::string& path, const char* what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        quor_log(QUOR_LOG_LEVEL_WARNING, "%s %s is accessible to group or others (mode %03o)", what,
                 escapeControlCharacters(path).c_str(), static_cast<unsigned>(info.st_mode & 0777));
}

// True when the path names a regular file (links followed); false for anything else and for
// every failure to look.
bool isRegularFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error);
}

const std::string* optionalString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &it->get_ref<const std::string&>();  // raises the type error for another type
}

}  // namespace

DbQueryServers dbQuery;

std::string getTokenSecretKey(const fs::path& path) {
    if (path.empty()) throw QuorException(ErrorId::CORE_PATH_JWS_VERIFICATION_FILE_EMPTY);
    // Throws for failures other than a missing file or a non-directory on the way.
    if (!fs::is_regular_file(fs::status(path))) throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST);
    std::string secret;
    try {
        std::ifstream in(path, std::ios::binary);
        const nlohmann::json document = nlohmann::json::parse(in);
        const nlohmann::json& member = document.at("token_secret_key");
        secret = member.get<std::string>();
    } catch (const nlohmann::json::exception&) {
        // Its text may quote the file, which holds the secret.
        throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR);
    } catch (const std::exception&) {
        throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_IO_ERROR);
    }
    // An empty key would let anyone sign.
    if (secret.empty()) throw QuorException(ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR);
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

std::size_t DbQueryServers::size() const {
    std::lock_guard lock(mutex_);
    return servers_.size();
}

bool mainloop(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status) {
    quor_status_clear(status);
    const nlohmann::json p = nlohmann::json::parse(parameter != nullptr ? parameter : "");

    if (!p.is_object() || !p.contains("address"))
        return parameterError(component, status, PARAMETER_ERROR_IPADDRESS, "parameter error: no IP address setting");
    const std::string address = p.at("address").get<std::string>();

    if (!p.contains("port"))
        return parameterError(component, status, PARAMETER_ERROR_PORT_NUMBER, "parameter error: no Port Number setting");
    const int64_t port = readPort(p.at("port"));

    std::string certificatePath;
    if (const std::string* value = optionalString(p, "https_certification_path")) certificatePath = *value;
    if (!certificatePath.empty() && !isRegularFile(certificatePath))
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_CERTIFICATION,
                              "parameter error: https certification file does not exist: " +
                                  escapeControlCharacters(certificatePath),
                              {certificatePath});
    std::string privateKeyPath;
    if (const std::string* value = optionalString(p, "https_secretkey_path")) privateKeyPath = *value;
    if (!privateKeyPath.empty() && !isRegularFile(privateKeyPath))
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_SECRETKEY,
                              "parameter error: https secret key file does not exist: " +
                                  escapeControlCharacters(privateKeyPath),
                              {privateKeyPath});
    // One path without the other asked for TLS: serving plain HTTP instead would be a surprise.
    if (!certificatePath.empty() && privateKeyPath.empty())
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_SECRETKEY,
                              "parameter error: https secret key file does not exist: ", {""});
    if (certificatePath.empty() && !privateKeyPath.empty())
        return parameterError(component, status, PARAMETER_ERROR_HTTPS_CERTIFICATION,
                              "parameter error: https certification file does not exist: ", {""});
    if (!privateKeyPath.empty()) warnIfShared(privateKeyPath, "HTTPS private key file");

    if (!p.contains("enable_jws_verification"))
        return parameterError(component, status, PARAMETER_ERROR_JWS_SETTING,
                              "parameter error: JWS verification Enable/Disable setting");
    const bool verification = p.at("enable_jws_verification").get<bool>();

    std::vector<std::string> tokenNames;
    if (auto it = p.find("token_names"); it != p.end()) tokenNames = it->get<std::vector<std::string>>();

    std::string secret;
    if (verification) {
        std::string path;
        if (const std::string* value = optionalString(p, "jws_verification_path")) path = *value;
        try {
            secret = getTokenSecretKey(path);
        } catch (const QuorException& e) {
            return parameterError(component, status, PARAMETER_ERROR_JWS_VERIFICATION,
                                  std::string("parameter error: JWS verification File: ") + e.what() + ": " +
                                      escapeControlCharacters(path),
                                  {e.what(), path});
        }
        warnIfShared(path, "JWS verification file");
    }

    std::shared_ptr<Application>& application = Application::getInstance();
    if (!application) throw QuorException(ErrorId::CORE_UNKNOWN);
    const bool clash = port == application->getCoreInterface().port;
    if (clash || port < PORT_MIN || port > PORT_MAX) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "databasse query server start error! (Address:%s Port:%lld)",
                 escapeControlCharacters(address).c_str(), static_cast<long long>(port));
        const std::string detail = std::string(clash ? "Network port already in use" : "Invalid port number") +
                                   ": Address=" + address + ", Port=" + std::to_string(port);
        reportError(component, status, DB_QUERY_HTTP_SERVER_START_ERROR, {detail});
    } else {
        if (!isLoopbackAddress(address)) {
            if (!verification)
                quor_log(QUOR_LOG_LEVEL_WARNING,
                         "database query server on %s answers queries without token verification",
                         escapeControlCharacters(address).c_str());
            if (certificatePath.empty())
                quor_log(QUOR_LOG_LEVEL_WARNING,
                         "database query server on %s serves plain HTTP: queries, answers and tokens travel "
                         "unencrypted",
                         escapeControlCharacters(address).c_str());
        }
        auto server = std::make_unique<DbQueryInterface>(
            component, status, address, static_cast<int32_t>(port), application->getCoreControl(), certificatePath,
            privateKeyPath, verification, std::move(tokenNames), std::move(secret));
        DbQueryInterface* started = server.get();
        dbQuery.replace(component, std::move(server));
        started->start();
    }

    while (quor_component_runnable(component)) ::usleep(POLL_INTERVAL_US);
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
    {nullptr, nullptr, mainloop, postmain, nullptr, nullptr},
    nullptr,
};

}  // namespace

}  // namespace quor::core::component

extern "C" {
__attribute__((visibility("default"))) extern const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1;
const QUOR_COMPONENT_DEFINITION* const __quor_component_info_v1 = &quor::core::component::INFO;
}
