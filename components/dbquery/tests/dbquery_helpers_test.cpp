// The component's helpers outside a running core: the token secret file, the loopback test,
// the escaping of logged texts and toHex.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "dbquery.h"
#include "quor_exception.h"
#include "test_dir.h"

namespace quor::core::component {
namespace {

namespace fs = std::filesystem;
using quor::core::testing::TempDir;

// Runs getTokenSecretKey over a table of files and paths. A row either names the secret to be
// returned or the error to be thrown, and the single loop at the end checks both kinds.
TEST(TokenSecretFileTest, ReadsTheMemberOrNamesWhatIsWrong) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    // The link's target is not created, so following it ends at nothing; making a symlink does not
    // need its target to exist.
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        const char* what;
        // Because an empty string means that nothing is written, the "empty file" row holds a
        // single space instead.
        std::string file;               // written as "secret.json" unless empty
        std::string path;               // relative to the folder; "" = the empty path
        // A value means the call must return it; nullopt means the call must throw.
        std::optional<std::string> secret;
        ErrorId error = ErrorId::CORE_NONE;
        // Left empty, it demands an exception without arguments, not merely one whose text goes
        // unchecked.
        std::string reason = "";  // the exception's one argument: what is wrong with the file
    };
    const std::string key = "token_secret_key of the JWS verification file: ";
    const Case cases[] = {
        {"plain", R"({"token_secret_key": "abc", "other": 1})", "secret.json", "abc"},
        {"NUL inside", R"({"token_secret_key": "ab\u0000cd"})", "secret.json", std::string("ab\0cd", 5)},
        {"UTF-8", R"({"token_secret_key": "ä€"})", "secret.json", "ä€"},
        {"empty path", "", "", std::nullopt, ErrorId::CORE_PATH_JWS_VERIFICATION_FILE_EMPTY},
        {"missing", "", "nothing.json", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST},
        {"directory", "", "folder", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST},
        {"dangling link", "", "dangling", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST},
        {"below a file", R"({"token_secret_key": "abc"})", "secret.json/x", std::nullopt,
         ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST},
        {"device", "", "/dev/null", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_NOT_EXIST},
        // A regular file whose read fails (at offset 0 nothing is mapped): not an empty secret.
        {"unreadable", "", "/proc/self/mem", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_IO_ERROR},
        {"no JSON", "token_secret_key=abc", "secret.json", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR,
         "JWS verification file: must hold a JSON text, which it does not"},
        {"empty file", " ", "secret.json", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR,
         "JWS verification file: must hold a JSON text, which it does not"},
        {"array", R"(["abc"])", "secret.json", std::nullopt, ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR,
         "JWS verification file: must hold a JSON object, not a JSON array"},
        {"no member", R"({"secret": "abc"})", "secret.json", std::nullopt,
         ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR, key + "is required"},
        {"number", R"({"token_secret_key": 12345})", "secret.json", std::nullopt,
         ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR, key + "must be a string, not a JSON number"},
        // An empty key would let anyone sign: said so, not "json parse error" alone.
        {"empty secret", R"({"token_secret_key": ""})", "secret.json", std::nullopt,
         ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR,
         key + "must not be empty, not \"\" (anyone could sign tokens with it)"},
        {"trailing text", R"({"token_secret_key": "abc"} x)", "secret.json", std::nullopt,
         ErrorId::CORE_JWS_VERIFICATION_FILE_JSON_PARSE_ERROR,
         "JWS verification file: must hold a JSON text, which it does not"},
    };
    for (const Case& c : cases) {
        // Takes away the previous row's content, so that rows do not depend on their order.
        // Removing a file that is not there is no error.
        fs::remove(dir / "secret.json");
        if (!c.file.empty()) dir.write("secret.json", c.file);
        // The empty path must reach the function as it is, and absolute ones such as /dev/null are
        // not joined to the folder.
        fs::path path = c.path.empty() ? fs::path() : (c.path[0] == '/' ? fs::path(c.path) : dir / c.path);
        try {
            std::string secret = getTokenSecretKey(path);
            // A return where an exception was due ends the test here, before the empty optional
            // would be dereferenced.
            ASSERT_TRUE(c.secret) << c.what;
            EXPECT_EQ(secret, *c.secret) << c.what;
        } catch (const QuorException& e) {
            // A row that expects a secret has CORE_NONE here, so an exception with another id
            // fails it too.
            EXPECT_EQ(e.getErrorId(), c.error) << c.what;
            // The message is the catalogue's, the argument what is wrong: nothing of the file's
            // content.
            EXPECT_STREQ(e.what(), QuorException::getErrorInfo(c.error).message) << c.what;
            if (c.reason.empty())
                EXPECT_TRUE(e.getArgs().empty()) << c.what;
            else
                EXPECT_EQ(e.getArgs(), std::vector<std::string>{c.reason}) << c.what;
        }
    }
}

TEST(DbQueryHelpersTest, LoopbackAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const Case cases[] = {{"127.0.0.1", true},  {"127.255.0.9", true}, {"localhost", true},  {"::1", true},
                          {"::ffff:127.0.0.1", true}, {"0.0.0.0", false}, {"192.0.2.1", false}, {"::", false},
                          {"example.org", false}, {"", false},      {"128.0.0.1", false}};
    for (const Case& c : cases) EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
}

// Newline, carriage return and tab get their short escapes, other control bytes \x and two hex
// digits, 0x7f included. The bytes of "ä" are above 0x7f and must stay, though they are negative
// where char is signed; percent signs stay as well.
TEST(DbQueryHelpersTest, LoggedTextsCarryNoControlCharacters) {
    struct Case {
        // A std::string, since a NUL inside would end a plain C string: "x\0y" is built with its
        // length of 3 and comes out as the six characters x\x00y.
        std::string text;
        const char* logged;
    };
    const Case cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("x\0y", 3), "x\\x00y"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"ä%s%n", "ä%s%n"},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.logged);
}

TEST(DbQueryHelpersTest, ToHexWritesEightDigits) {
    EXPECT_EQ(toHex(0), "0x00000000");
    // 67108898 is 4 * 16^6 + 34, and 34 is 0x22: the leading zero has to be padded in.
    EXPECT_EQ(toHex(67108898), "0x04000022");
    // The largest 32-bit value fills all eight digits, in lower case and without a sign.
    EXPECT_EQ(toHex(0xffffffffu), "0xffffffff");
}

}  // namespace
}  // namespace quor::core::component
