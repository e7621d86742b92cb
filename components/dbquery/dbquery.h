// The database query component (plug-in "dbquery-component", "DBクエリ処理"): its description
// record, the parameter checks, the token secret file and the query servers of the running
// instances.
//
// Parameter (one JSON object; the table is dbquery_params.cpp):
//
//   key                         type      required  meaning
//   "address"                   string    yes       listen address (host name or IP address), not ""
//   "port"                      number    yes       TCP port 1 .. 65535 (not the core's own)
//   "https_certification_path"  string    no        certificate chain (PEM); "" = none
//   "https_secretkey_path"      string    no        private key (PEM); "" = none
//   "enable_jws_verification"   boolean   yes       every query must carry a valid token
//   "token_names"               [string]  no        accepted "token_name" values
//   "jws_verification_path"     string    when on   JSON file {"token_secret_key": "..."}
//
// HTTPS needs both paths; one without the other is refused (error 2 or 3 naming the empty one)
// instead of serving plain HTTP where TLS was asked for.
//
// Error types (status error index: name [parameters]); each refuses the start:
//
//   0 PARAMETER_ERROR_IPADDRESS              [key, value] no JSON object; "address" missing,
//                                            empty or no string
//   1 PARAMETER_ERROR_PORT_NUMBER            [key, value] "port" missing, no number, not 1..65535
//   2 PARAMETER_ERROR_HTTPS_CERTIFICATION    [certification_file_path] no regular file;
//                                            [value, error_detail] no string
//   3 PARAMETER_ERROR_HTTPS_SECRETKEY        [secretKey_file_path] the same for the key
//   4 PARAMETER_ERROR_JWS_SETTING            [key, value] "enable_jws_verification" missing or no
//                                            boolean, "token_names" no array of strings
//   5 PARAMETER_ERROR_JWS_VERIFICATION       [error_detail, verification_file_path]
//   6 DB_QUERY_HTTP_SERVER_START_ERROR       [error_detail] port clash, bind, TLS; also added by
//                                            the server thread when its listen loop fails later
//
// Instance lifecycle as the component sees it:
//
//   premain: checks --fail--> error 0..6, false (the start answers the error)
//               +--server built and bound (bind failure: error 6, false)--> kept in dbQuery
//   mainloop: server started --> poll runnable every second --> true
//                                  \--listen ended on its own (error 6)--> false
//   postmain: the instance's server stopped (listen ended, thread joined) and destroyed.
//
// Each instance has a server of its own in dbQuery, keyed by its component handle: two
// instances never touch each other's server.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <quorframework.h>

#include "dbquery_interface.h"

namespace quor::core::component {

// The secret of the file's "token_secret_key", all its bytes. QuorException 26 (empty path),
// 27 (no regular file), 28 (no JSON object with a non-empty string member; the JSON library's
// text, which may quote the file, is dropped) or 29 (the file cannot be looked at, opened or
// read).
std::string getTokenSecretKey(const std::filesystem::path& path);

// True for an address that only this machine reaches ("localhost", 127.0.0.0/8, "::1").
bool isLoopbackAddress(const std::string& address);

// The running instances' servers.
class DbQueryServers {
public:
    // Puts the instance's new server in place; the one it replaces is destroyed (after being
    // stopped) outside the lock.
    void replace(QUOR_COMPONENT component, std::unique_ptr<DbQueryInterface> server);
    // Takes the instance's server out; null when it has none.
    std::unique_ptr<DbQueryInterface> take(QUOR_COMPONENT component);
    // The instance's server, left in place (only the instance's own thread takes it out); null
    // when it has none.
    DbQueryInterface* find(QUOR_COMPONENT component) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<QUOR_COMPONENT, std::unique_ptr<DbQueryInterface>> servers_;  // guarded by mutex_
};

extern DbQueryServers dbQuery;

bool premain(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status);
bool mainloop(QUOR_COMPONENT component, const char* parameter, QUOR_STATUS status);
void postmain(QUOR_COMPONENT component, const char* parameter);

}  // namespace quor::core::component
