// The plug-in in a running core: parameter failures and their status errors (each refuses the
// start), the port checks, starts and stops, two instances side by side, HTTPS with a
// certificate made by openssl and the TLS versions it accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbquery_core_fixture.h"
#include "quorcomp_params.h"

namespace quor::core::component::testing {
namespace {

using nlohmann::json;

[[maybe_unused]] ::testing::Environment* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new DbQueryCoreEnvironment);

json plainParameter(int port) {
    return {{"address", "127.0.0.1"}, {"port", port}, {"enable_jws_verification", false}};
}

class DbQueryComponentTest : public DbQueryTest {
protected:
    // openssl's own certificate for 127.0.0.1 with an EC key, in the test's folder.
    void makeCertificate() {
        fw::ChildResult made = fw::runChild(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                 "-keyout", (files_ / "key.pem").string(), "-out", (files_ / "cert.pem").string(),
                                 "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        ASSERT_EQ(made.status, 0);
        ::chmod((files_ / "key.pem").c_str(), 0600);
    }
    json tlsParameter(int port) {
        json p = plainParameter(port);
        p["https_certification_path"] = (files_ / "cert.pem").string();
        p["https_secretkey_path"] = (files_ / "key.pem").string();
        return p;
    }
    // openssl s_client against the port with one protocol option; its exit status and output.
    static fw::ChildResult tlsHandshake(int port, const std::vector<std::string>& options) {
        std::string command = "exec /usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -brief";
        for (const std::string& option : options) command += " " + option;
        return fw::runChild("/bin/sh", {"-c", command + " </dev/null 2>&1"});
    }
};

TEST_F(DbQueryComponentTest, ParameterFailuresRefuseTheStartWithTheirError) {
    const PortReservation reserved;  // the port stays ours between the starts and the checks
    const int port = reserved.port();
    files_.write("number.json", R"({"token_secret_key": 12345})");
    files_.write("empty.json", R"({"token_secret_key": ""})");
    fs::create_directories(files_ / "folder");
    files_.write("present.pem", "not used");
    const std::string folder = (files_ / "folder").string();
    const std::string missing = (files_ / "missing.pem").string();
    const std::string present = (files_ / "present.pem").string();
    auto with = [&](json p, const char* key, json value) {
        p[key] = std::move(value);
        return p;
    };
    auto without = [&](json p, const char* key) {
        p.erase(key);
        return p.dump();
    };
    const json plain = plainParameter(port);
    const json verified = with(plain, "enable_jws_verification", true);
    auto secretFile = [&](const std::string& path) { return with(verified, "jws_verification_path", path).dump(); };
    auto withPort = [&](json value) { return with(plain, "port", std::move(value)).dump(); };
    struct Case {
        const char* what;
        std::string parameter;
        StatusError error;
        const char* logLine;
    };
    const Case cases[] = {
        {"array", "[]", {0, {"", "[]"}}, "parameter error: no IP address setting"},
        {"number", "5", {0, {"", "5"}}, "parameter error: no IP address setting"},
        {"no JSON", "{", {0, {"", "{"}}, "parameter error: no IP address setting"},
        {"no address", without(plain, "address"), {0, {"address", ""}}, "parameter error: no IP address setting"},
        {"address a number", with(plain, "address", 1).dump(), {0, {"address", "1"}},
         "parameter error: address: must be a string of at most 253 bytes, not 1"},
        // The library would listen somewhere of its own choosing.
        {"address empty", with(plain, "address", "").dump(), {0, {"address", ""}},
         "parameter error: address: must name a host or an address, not \"\""},
        {"no port", R"({"address": "127.0.0.1", "https_certification_path": 5})", {1, {"port", ""}},
         "parameter error: no Port Number setting"},
        {"port as text", withPort("80"), {1, {"port", "80"}},
         "parameter error: port: must be a number from 1 to 65535, not 80"},
        {"port 0", withPort(0), {1, {"port", "0"}}, "parameter error: port: must be a number from 1 to 65535, not 0"},
        {"port false", withPort(false), {1, {"port", "false"}}, "parameter error: port: must be a number"},
        {"port 65536", withPort(65536), {1, {"port", "65536"}}, "parameter error: port: must be a number"},
        {"port -1", withPort(-1), {1, {"port", "-1"}}, "parameter error: port: must be a number"},
        {"port beyond 32 bits", withPort(4294967297LL), {1, {"port", "4294967297"}}, "parameter error: port:"},
        {"certificate a number", with(plain, "https_certification_path", 5).dump(),
         {2, {"5", "https_certification_path: must be a string of at most 4095 bytes, not 5"}},
         "parameter error: https_certification_path: must be a string of at most 4095 bytes, not 5"},
        {"certificate is a folder", with(plain, "https_certification_path", folder).dump(), {2, {folder}},
         "parameter error: https certification file does not exist: "},
        {"key missing", with(plain, "https_secretkey_path", missing).dump(), {3, {missing}},
         "parameter error: https secret key file does not exist: "},
        // One path without the other asks for TLS: refused instead of serving plain HTTP.
        {"certificate without key", with(plain, "https_certification_path", present).dump(), {3, {""}},
         "parameter error: https secret key file does not exist: "},
        {"key without certificate", with(plain, "https_secretkey_path", present).dump(), {2, {""}},
         "parameter error: https certification file does not exist: "},
        {"no verification setting", without(plain, "enable_jws_verification"), {4, {"enable_jws_verification", ""}},
         "parameter error: JWS verification Enable/Disable setting"},
        {"verification as text", with(plain, "enable_jws_verification", "true").dump(),
         {4, {"enable_jws_verification", "true"}},
         "parameter error: enable_jws_verification: must be a boolean (true or false), not true"},
        {"token names of numbers", with(plain, "token_names", json::array({1})).dump(), {4, {"token_names", "[1]"}},
         "parameter error: token_names: must be an array of strings of at most 256 bytes each, not [1]"},
        {"verification without file", verified.dump(),
         {5, {"path to JWS verification file is empty", ""}}, "parameter error: JWS verification File: "},
        {"secret path a number", with(verified, "jws_verification_path", 7).dump(),
         {5, {"jws_verification_path: must be a string of at most 4095 bytes, not 7", "7"}},
         "parameter error: jws_verification_path: must be a string of at most 4095 bytes, not 7"},
        // What is wrong with the secret file is named, never by quoting the file.
        {"secret is a number", secretFile((files_ / "number.json").string()),
         {5, {"token_secret_key of the JWS verification file: must be a string, not a JSON number",
              (files_ / "number.json").string()}},
         "parameter error: JWS verification File: token_secret_key of the JWS verification file: must be a string, "
         "not a JSON number: "},
        {"secret is empty", secretFile((files_ / "empty.json").string()),
         {5, {"token_secret_key of the JWS verification file: must not be empty, not \"\" (anyone could sign tokens "
              "with it)",
              (files_ / "empty.json").string()}},
         "parameter error: JWS verification File: token_secret_key of the JWS verification file: must not be empty"},
        // A NUL cut the address: "127.0.0.1\u0000junk" served on 127.0.0.1.
        {"address with a NUL", with(plain, "address", std::string("127.0.0.1\0junk", 14)).dump(),
         {0, {"address", "127.0.0.1\\u0000junk"}},
         "parameter error: address: must not hold a NUL character (\\u0000), not 127.0.0.1\\u0000junk"},
        {"secret file missing", secretFile(missing),
         {5, {"JWS verification file does not exist", missing}}, "parameter error: JWS verification File: "},
        {"secret file unreadable", secretFile("/proc/self/mem"),
         {5, {"JWS verification file I/O error", "/proc/self/mem"}},
         "parameter error: JWS verification File: JWS verification file I/O error: /proc/self/mem"},
    };
    for (const Case& c : cases) {
        logStart_ = static_cast<std::size_t>(core().logLength());  // the log of this case alone
        auto instance = refusedStart(c.parameter);
        EXPECT_EQ(toStatusError(instance->getSettledError()), c.error) << c.what;
        const std::string log = testLog();
        EXPECT_NE(log.find(c.logLine), std::string::npos) << c.what << "\n" << log;
        // One ERROR line of the component's own, beside the framework's "premain() ... false".
        std::size_t errors = 0;
        // (the level's label alone: the framework's line names the error type, which says ERROR too)
        for (std::size_t at = log.find(" ERROR "); at != std::string::npos; at = log.find(" ERROR ", at + 1))
            ++errors;
        EXPECT_EQ(errors, 2u) << c.what << "\n" << log;
    }
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(DbQueryComponentTest, AcceptedValuesTheReferenceLetsThrough) {
    // A fraction of a port is dropped and true counts as 1, as the reference says; the token
    // names are read with verification off as well.
    const PortReservation reserved;  // the port stays ours between the starts and the checks
    const int port = reserved.port();
    json p = plainParameter(0);
    p["port"] = port + 0.75;
    p["token_names"] = {"a"};
    p["jws_verification_path"] = (files_ / "nothing.json").string();  // not read: verification is off
    auto instance = start(p.dump());
    ASSERT_TRUE(answersPing(port));
    EXPECT_TRUE(instance->stop(true, 30));
    EXPECT_EQ(instance->getThreadState(), fw::ThreadState::Idle);
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(DbQueryComponentTest, PortsThatCannotServeRefuseTheStart) {
    const int clash = core().corePort();
    // A listener of the test's own holds a port the system picks.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int taken = ntohs(address.sin_port);

    struct Case {
        int port;
        std::string detail;
    };
    const Case cases[] = {
        {clash, "Network port already in use: Address=127.0.0.1, Port=" + std::to_string(clash)},
        {taken, "bind or listen error: Address=127.0.0.1, Port=" + std::to_string(taken)},
    };
    for (const Case& c : cases) {
        auto instance = refusedStart(plainParameter(c.port).dump());
        EXPECT_EQ(toStatusError(instance->getSettledError()), (StatusError{6, {c.detail}})) << c.port;
        EXPECT_EQ(instance->getStatus(), fw::InstanceStatus::Error);
    }
    ::close(holder);
    EXPECT_NE(testLog().find("databasse query server start error! (Address:127.0.0.1 Port:" + std::to_string(clash) + ")"),
              std::string::npos);
    EXPECT_NE(testLog().find("databasse query server start error! (Address:127.0.0.1 Port:" + std::to_string(taken) + ")"),
              std::string::npos);
    // The core's own interface still answers.
    EXPECT_EQ(interface::testing::curl({interface::testing::urlOf(clash, "/ping")}).body, "alive");
}

TEST_F(DbQueryComponentTest, TwoInstancesKeepTheirOwnServers) {
    int first = 0, second = 0;
    auto a = startOnFreePort(&first, plainParameter);
    ASSERT_TRUE(answersPing(first));
    auto b = startOnFreePort(&second, plainParameter);
    ASSERT_TRUE(answersPing(second));

    // A third on the first one's port cannot bind: its start fails; the first one keeps serving.
    auto c = refusedStart(plainParameter(first).dump());
    EXPECT_EQ(c->getSettledError().index, 6);
    EXPECT_TRUE(answersPing(first));

    // Stopping one ends its server alone.
    EXPECT_TRUE(a->stop(true, 30));
    EXPECT_TRUE(portIsFree(first));
    EXPECT_TRUE(answersPing(second));
    // Started again, it serves again.
    a->ready().go();
    EXPECT_TRUE(answersPing(first));
    EXPECT_TRUE(b->stop(true, 30));
    EXPECT_TRUE(answersPing(first));
}

TEST_F(DbQueryComponentTest, StopRightAfterStartIsNeverLost) {
    const PortReservation reserved;  // the port stays ours between the starts and the checks
    const int port = reserved.port();
    auto instance = core().create(plainParameter(port).dump());
    instances_.push_back(instance);
    for (int round = 0; round < 5; ++round) {
        instance->ready().go();
        EXPECT_TRUE(instance->stop(true, 30)) << round;
        EXPECT_EQ(instance->getThreadState(), fw::ThreadState::Idle) << round;
        EXPECT_TRUE(portIsFree(port)) << round;
    }
    instance->ready().go();
    EXPECT_TRUE(answersPing(port));
}

TEST_F(DbQueryComponentTest, StopBeforeGoLetsTheBoundPortGo) {
    // Prepared (the port bound) and stopped before main ever ran.
    const PortReservation reserved;  // the port stays ours between the starts and the checks
    const int port = reserved.port();
    auto instance = core().create(plainParameter(port).dump());
    instances_.push_back(instance);
    for (int round = 0; round < 3; ++round) {
        fw::ComponentStarter starter = instance->ready();
        EXPECT_FALSE(portIsFree(port)) << round;
        EXPECT_TRUE(instance->stop(true, 30)) << round;
        EXPECT_EQ(instance->getThreadState(), fw::ThreadState::Idle) << round;
        EXPECT_TRUE(portIsFree(port)) << round;
    }
}

TEST_F(DbQueryComponentTest, ServesHttpsWithTls12AtLeast) {
    makeCertificate();
    int port = 0;
    auto instance = startOnFreePort(&port, [&](int p) { return tlsParameter(p); });
    const std::vector<std::string> trust = {"--cacert", (files_ / "cert.pem").string()};
    ASSERT_TRUE(answersPing(port, "https", trust)) << testLog();

    HttpAnswer answer = interface::testing::curl({"--cacert", (files_ / "cert.pem").string(), "-X", "POST",
                                                  "--data-binary", R"({"query": "QUOR_SHOW COLUMNLIST"})",
                                                  "https://127.0.0.1:" + std::to_string(port) + "/dbquery"});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::parse(answer.body).value("success", false), true) << answer.body;
    // Plain HTTP on the TLS port gets no answer.
    EXPECT_EQ(interface::testing::curl({interface::testing::urlOf(port, "/ping")}).status, 0);

    fw::ChildResult tls12 = tlsHandshake(port, {"-tls1_2"});
    EXPECT_EQ(tls12.status, 0) << tls12.output;
    EXPECT_NE(tls12.output.find("Protocol version: TLSv1.2"), std::string::npos) << tls12.output;
    fw::ChildResult tls13 = tlsHandshake(port, {"-tls1_3"});
    EXPECT_EQ(tls13.status, 0) << tls13.output;
    EXPECT_NE(tls13.output.find("Protocol version: TLSv1.3"), std::string::npos) << tls13.output;
    // The client is let down to TLS 1.1 (its security level would refuse it on its own).
    fw::ChildResult tls11 = tlsHandshake(port, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_NE(tls11.status, 0) << tls11.output;
    EXPECT_EQ(tls11.output.find("Protocol version: TLSv1.1"), std::string::npos) << tls11.output;
    EXPECT_NE(tls11.output.find("protocol version"), std::string::npos) << tls11.output;

    EXPECT_NE(testLog().find("DB query component is running on HTTPS"), std::string::npos);
    EXPECT_EQ(testLog().find("accessible to group or others"), std::string::npos);
}

TEST_F(DbQueryComponentTest, UnusableTlsFilesRefuseTheStart) {
    makeCertificate();
    // The key encrypted: the password callback refuses, so no prompt waits for a terminal.
    ASSERT_EQ(fw::runChild("/usr/bin/openssl", {"pkey", "-in", (files_ / "key.pem").string(), "-aes256", "-passout",
                                                "pass:secret", "-out", (files_ / "encrypted.pem").string()})
                  .status,
              0);
    files_.write("garbage.pem", "not a certificate\n");
    // A path whole in the status would leave no room for the detail after it.
    const std::string deep = std::string(180, 'd') + "/garbage.pem";
    files_.write(deep, "not a certificate\n");
    // A second key, which is not the certificate's.
    ASSERT_EQ(fw::runChild("/usr/bin/openssl", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                                "-out", (files_ / "other.pem").string()})
                  .status,
              0);
    // Each names the key at fault, its path and the library's reason (it used to say "bind or
    // listen error" for them all).
    struct Case {
        const char* what;
        std::string certificate;
        std::string key;
        int error;
        std::string file;    // the path at fault
        std::string detail;  // the start of the error's detail: the key and what it must name
        const char* reason;  // a part of the library's reason
    };
    const Case cases[] = {
        {"encrypted key", "cert.pem", "encrypted.pem", 3, "encrypted.pem",
         "https_secretkey_path: must name an unencrypted PEM private key", "bad decrypt"},
        {"no certificate", "garbage.pem", "key.pem", 2, "garbage.pem",
         "https_certification_path: must name a PEM certificate chain", "no start line"},
        {"certificate as key", "cert.pem", "cert.pem", 3, "cert.pem",
         "https_secretkey_path: must name an unencrypted PEM private key", "("},
        {"key of another certificate", "cert.pem", "other.pem", 3, "other.pem",
         "https_secretkey_path: must name the private key of the certificate", "mismatch"},
        {"long path", deep, "key.pem", 2, deep, "https_certification_path: must name a PEM certificate chain",
         "no start line"},
    };
    for (const Case& c : cases) {
        const PortReservation reserved;
        const int port = reserved.port();
        json p = plainParameter(port);
        p["https_certification_path"] = (files_ / c.certificate).string();
        p["https_secretkey_path"] = (files_ / c.key).string();
        logStart_ = static_cast<std::size_t>(core().logLength());
        auto instance = refusedStart(p.dump());
        const StatusError error = toStatusError(instance->getSettledError());
        EXPECT_EQ(error.index, c.error) << c.what;
        ASSERT_EQ(error.parameters.size(), 2u) << c.what;
        const std::string path = (files_ / c.file).string();
        EXPECT_EQ(error.parameters[0], quorcomp::params::cut_for_status(path)) << c.what;
        EXPECT_EQ(error.parameters[1].rfind(c.detail + " (", 0), 0u) << c.what << ": " << error.parameters[1];
        EXPECT_NE(error.parameters[1].find(c.reason), std::string::npos) << c.what << ": " << error.parameters[1];
        // The record clients read: its parameters share 255 bytes, so an error that does not fit
        // loses the text that says what is wrong.
        EXPECT_EQ(DbQueryCore::registeredErrors(*instance), std::vector<StatusError>{error}) << c.what;
        const std::string log = testLog();
        const std::string line = lineWith(log, "parameter error: " + c.detail + ", not " + path + " (");
        EXPECT_NE(line.find("ERROR"), std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(line.find(c.reason), std::string::npos) << c.what << "\n" << line;
        EXPECT_EQ(log.find("bind or listen error"), std::string::npos) << c.what;
        EXPECT_TRUE(portIsFree(port)) << c.what;
    }
}

TEST_F(DbQueryComponentTest, WarnsOfSharedKeysAndUnprotectedServersOffLoopback) {
    makeCertificate();
    ::chmod((files_ / "key.pem").c_str(), 0644);
    files_.write("secret.json", R"({"token_secret_key": "s3cr3t-value"})");
    ::chmod((files_ / "secret.json").c_str(), 0640);
    int port = 0;
    auto instance = startOnFreePort(&port, [&](int free) {
        json p = tlsParameter(free);
        p["enable_jws_verification"] = true;
        p["jws_verification_path"] = (files_ / "secret.json").string();
        return p;
    });
    ASSERT_TRUE(answersPing(port, "https", {"--cacert", (files_ / "cert.pem").string()}));
    const std::string log = testLog();
    EXPECT_NE(lineWith(log, "HTTPS private key file " + (files_ / "key.pem").string() +
                                " is accessible to group or others (mode 644)")
                  .find("WARNING"),
              std::string::npos)
        << log;
    EXPECT_NE(lineWith(log, "JWS verification file " + (files_ / "secret.json").string() +
                                " is accessible to group or others (mode 640)")
                  .find("WARNING"),
              std::string::npos);
    EXPECT_EQ(log.find("without token verification"), std::string::npos);

    // An address of the documentation range, which no interface here has: the warnings come
    // before the bind fails the start.
    json open = plainParameter(freePort());
    open["address"] = "192.0.2.1";
    auto exposed = refusedStart(open.dump());
    EXPECT_EQ(exposed->getSettledError().index, 6);
    const std::string later = testLog();
    EXPECT_NE(later.find("database query server on 192.0.2.1 answers queries without token verification"),
              std::string::npos);
    EXPECT_NE(later.find("database query server on 192.0.2.1 serves plain HTTP"), std::string::npos);
    EXPECT_EQ(later.find("s3cr3t-value"), std::string::npos);
}

}  // namespace
}  // namespace quor::core::component::testing
