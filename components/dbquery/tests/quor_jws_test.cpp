// The token check: malformed tokens and their exceptions, each check's result over hand-made
// tokens, and tokens signed by python3-jwt.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>
#include <vector>

#include "quor_exception.h"
#include "quor_jws.h"
#include "token_maker.h"

namespace quor::core::utils {
namespace {

using testing::b64;
using testing::handToken;
using testing::hmacSha256;
using testing::payload;

const std::string SECRET = "the shared secret";
// Two names, the second with a capital: "Writer" must be found past the first entry, and the
// lookup is exact, as "READER" is refused where "reader" passes.
const std::vector<std::string> NAMES = {"reader", "Writer"};
const std::string HS256 = R"({"alg":"HS256","typ":"JWT"})";

// What a token gives: the result of validate, or the id of the exception on the way.
struct Outcome {
    // Stays -1 only when an exception cut the check short, since validate's own results in these
    // tests run from 0 to 4.
    int result = -1;
    ErrorId error = ErrorId::CORE_NONE;
    std::vector<std::string> args;
};

// Construction and validate share one try block, so an exception from splitting and decoding the
// token and one from parsing its JSON are recorded the same way. Anything other than a
// QuorException is not caught and fails the test.
Outcome outcomeOf(const std::string& token, const std::string& secret = SECRET,
                  const std::vector<std::string>& names = NAMES) {
    Outcome out;
    try {
        out.result = QuorJws(token).validate(secret, names);
    } catch (const QuorException& e) {
        out.error = e.getErrorId();
        out.args = e.getArgs();
    }
    return out;
}

TEST(QuorJwsTest, MalformedTokensThrowWithTheTokenAsArgument) {
    // 343 characters are well-formed base64url (85 groups of four and three more, 257 bytes), so
    // only their length can get them refused. One character less, 342, gives 256 bytes and is
    // accepted at the end of this test. Those parts decode to zero bytes, which are no JSON, so
    // construction decodes the parts but does not parse them.
    const std::string longPart(343, 'A');
    // 32 bytes take 43 characters without padding, the length of an HMAC-SHA256 signature; one
    // more character of any kind makes 44 and is refused.
    const std::string fullSignature = b64(std::string(32, 'x'));
    struct Case {
        std::string token;
        ErrorId error;
    };
    // The format error covers whatever is not exactly three non-empty parts between dots; the
    // decoding error needs three such parts, one of which is malformed or too long. Five
    // characters cannot be base64, as the fifth alone carries 6 bits, less than a byte.
    const Case cases[] = {
        {"abc", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"QQ.QQ", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"QQ..QQ", ErrorId::CORE_JWS_FORMAT_INVALID},
        {".QQ.QQ", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"QQ.QQ.", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"QQ.QQ.QQ.QQ", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"", ErrorId::CORE_JWS_FORMAT_INVALID},
        {"Q+Q.QQ.QQ", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},      // outside the alphabet
        {"QUJDR.QQ.QQ", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},    // 5 characters
        {"QQ.QQ=A.QQ", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},     // misplaced padding
        {longPart + ".QQ.QQ", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},
        {"QQ." + longPart + ".QQ", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},
        {"QQ.QQ." + fullSignature + "A", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},  // 44 characters
        {"QQ.QQ." + fullSignature + "=", ErrorId::CORE_ERROR_DECODING_JWS_BASE64},  // padded to 44
    };
    for (const Case& c : cases) {
        Outcome out = outcomeOf(c.token);
        EXPECT_EQ(out.error, c.error) << c.token;
        // The argument is the whole token, not just the part that was refused.
        EXPECT_EQ(out.args, std::vector<std::string>{c.token}) << c.token;
    }
    // The longest parts that fit are decoded.
    EXPECT_NO_THROW(QuorJws(std::string(342, 'A') + "." + std::string(342, 'A') + "." + fullSignature));
}

// The results are 0 for a valid token, 1 for the algorithm, 2 for the signature, 3 for the expiry
// and 4 for the name. Rows with two faults pin the order: a header that is no JSON throws although
// its signature is wrong too, and a payload that is no JSON gives 2 under a bad signature and
// throws only under a good one. An unverified payload is thus never parsed.
TEST(QuorJwsTest, ChecksAnswerInOrder) {
    const std::string good = payload(600, "reader");
    struct Case {
        const char* what;
        std::string token;
        int result;                         // -1: an exception
        ErrorId error = ErrorId::CORE_NONE;
    };
    // The tokens naming another algorithm carry a correct HMAC-SHA256, so the header alone refuses
    // them. For "exp", a missing or boolean value counts as expired while text throws, and there
    // is no leeway: one second past is already 3. Values such as 1e300 exceed 64 bits and must
    // still read as the far future.
    const Case cases[] = {
        {"valid", handToken(HS256, good, SECRET), 0},
        {"second name", handToken(HS256, payload(600, "Writer"), SECRET), 0},
        {"HS512", handToken(R"({"alg":"HS512"})", good, SECRET), 1},
        {"letter case", handToken(R"({"alg":"hs256"})", good, SECRET), 1},
        {"none", handToken(R"({"alg":"none"})", good, SECRET), 1},
        {"no alg", handToken(R"({"typ":"JWT"})", good, SECRET), 1},
        {"header array", handToken(R"(["HS256"])", good, SECRET), 1},
        {"alg number", handToken(R"({"alg":256})", good, SECRET), -1, ErrorId::CORE_ERROR_HEADER_JSON_PARSER},
        {"header no JSON", "bm90IGpzb24." + b64(good) + "." + b64(std::string(32, '\0')), -1,
         ErrorId::CORE_ERROR_HEADER_JSON_PARSER},
        {"header trailing text", handToken(R"({"alg":"HS256"} x)", good, SECRET), -1,
         ErrorId::CORE_ERROR_HEADER_JSON_PARSER},
        {"wrong secret", handToken(HS256, good, "another secret"), 2},
        {"payload no JSON, signed", handToken(HS256, "not json", SECRET), -1, ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER},
        {"payload no JSON, bad signature", handToken(HS256, "not json", "x"), 2},
        {"expired a second ago", handToken(HS256, payload(-1, "reader"), SECRET), 3},
        {"no exp", handToken(HS256, R"({"token_name":"reader"})", SECRET), 3},
        {"exp negative", handToken(HS256, R"({"exp":-1,"token_name":"reader"})", SECRET), 3},
        {"exp beyond 64 bits negative", handToken(HS256, R"({"exp":-9223372036854775808,"token_name":"reader"})", SECRET), 3},
        {"exp true", handToken(HS256, R"({"exp":true,"token_name":"reader"})", SECRET), 3},
        {"exp float future", handToken(HS256, R"({"exp":4000000000.9,"token_name":"reader"})", SECRET), 0},
        {"exp float huge", handToken(HS256, R"({"exp":1e300,"token_name":"reader"})", SECRET), 0},
        {"exp integer huge", handToken(HS256, R"({"exp":99999999999999,"token_name":"reader"})", SECRET), 0},
        {"exp text", handToken(HS256, R"({"exp":"4000000000","token_name":"reader"})", SECRET), -1,
         ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER},
        {"name not listed", handToken(HS256, payload(600, "READER"), SECRET), 4},
        {"no name", handToken(HS256, R"({"exp":4000000000})", SECRET), 4},
        {"name number", handToken(HS256, R"({"exp":4000000000,"token_name":5})", SECRET), -1,
         ErrorId::CORE_ERROR_PAYLOAD_JSON_PARSER},
    };
    for (const Case& c : cases) {
        Outcome out = outcomeOf(c.token);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.error, c.error) << c.what;
        EXPECT_TRUE(out.args.empty()) << c.what;  // the JSON errors carry nothing of the token
    }
    // An empty list of names admits nobody; it does not switch the name check off.
    EXPECT_EQ(outcomeOf(handToken(HS256, payload(600, "reader"), SECRET), SECRET, {}).result, 4);
}

TEST(QuorJwsTest, PaddedPartsAreSignedAsSent) {
    // A header of 16 bytes takes two "=" when padded; the MAC covers the texts with them.
    const std::string header = R"({"alg":"HS256"} )";
    const std::string padded = b64(header) + "==." + b64(payload(600, "reader"));
    // Guards the premise: 16 bytes are five groups of three and one byte over, so 20 + 2 = 22
    // characters, and only a remainder of 2 takes exactly two "=".
    ASSERT_EQ(b64(header).size() % 4, 2u);
    // Signed here step by step, because handToken encodes without padding.
    const std::string token = padded + "." + b64(hmacSha256(SECRET, padded));
    EXPECT_EQ(outcomeOf(token).result, 0);
    // The same parts signed without their padding do not match.
    const std::string unpadded = b64(header) + "." + b64(payload(600, "reader"));
    EXPECT_EQ(outcomeOf(padded + "." + b64(hmacSha256(SECRET, unpadded))).result, 2);
}

TEST(QuorJwsTest, EverySecretByteCounts) {
    // The explicit length keeps the bytes after the NUL; without it the string would end at "ab".
    // The "cd" matters as well: HMAC fills short keys with zeros, so "ab" and "ab" plus a NUL
    // would be the same key.
    const std::string withNul("ab\0cd", 5);
    const std::string token = handToken(HS256, payload(600, "reader"), withNul);
    EXPECT_EQ(outcomeOf(token, withNul).result, 0);
    EXPECT_EQ(outcomeOf(token, "ab").result, 2);

    // A key longer than SHA-256's block is replaced by its digest.
    const std::string longSecret(100, 's');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(longSecret.data()), longSecret.size(), digest);
    const std::string digestKey(reinterpret_cast<char*>(digest), sizeof digest);
    const std::string longToken = handToken(HS256, payload(600, "reader"), longSecret);
    EXPECT_EQ(outcomeOf(longToken, longSecret).result, 0);
    EXPECT_EQ(outcomeOf(longToken, digestKey).result, 0);
    // 99 bytes are still above the 64-byte block, so this key is hashed too, to a different
    // digest.
    EXPECT_EQ(outcomeOf(longToken, longSecret.substr(1)).result, 2);
}

// Calls checkSignature directly, so neither the algorithm nor the payload can decide the answer,
// and a short signature shows as false, not as an exception.
TEST(QuorJwsTest, OnlyAFullSignatureCanMatch) {
    const std::string signingInput = b64(HS256) + "." + b64(payload(600, "reader"));
    const std::string mac = hmacSha256(SECRET, signingInput);
    EXPECT_TRUE(QuorJws(signingInput + "." + b64(mac)).checkSignature(SECRET));
    // 42 characters carry 31 bytes: refused even where the missing byte would be zero.
    EXPECT_FALSE(QuorJws(signingInput + "." + b64(mac.substr(0, 31))).checkSignature(SECRET));
    // 32 bytes encode to 43 characters; the cut to 42 leaves ten groups of four (30 bytes) and two
    // characters for one more byte.
    EXPECT_FALSE(QuorJws(signingInput + "." + b64(mac.substr(0, 31) + '\0').substr(0, 42)).checkSignature(SECRET));
    std::string flipped = mac;
    // Flips the lowest bit of the last byte, so a comparison that stopped early would wrongly
    // match.
    flipped[31] = static_cast<char>(flipped[31] ^ 1);
    EXPECT_FALSE(QuorJws(signingInput + "." + b64(flipped)).checkSignature(SECRET));
}

TEST(QuorJwsTest, TokensOfPyJwt) {
    const int64_t future = testing::nowSeconds() + 600;
    const std::string longSecret(200, 'k');
    // The checks below pick tokens by position, so a new request belongs at the end.
    nlohmann::json requests = nlohmann::json::array({
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", "wrong"}, {"alg", "HS256"}},
        {{"payload", {{"exp", testing::nowSeconds() - 10}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS384"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", SECRET}, {"alg", "HS512"}},
        {{"payload", {{"exp", future}, {"token_name", "nobody"}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}}}, {"key", SECRET}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", longSecret}, {"alg", "HS256"}},
        {{"payload", {{"exp", future}, {"token_name", "reader"}}}, {"key", nullptr}, {"alg", "none"}},
    });
    std::vector<std::string> tokens = testing::pyjwtTokens(requests);
    // Must stop the test, not just record a failure: the lines below index up to tokens[8].
    ASSERT_EQ(tokens.size(), requests.size()) << "python3-jwt (Debian's python3-jwt) did not answer";
    EXPECT_EQ(outcomeOf(tokens[0]).result, 0);
    EXPECT_EQ(outcomeOf(tokens[1]).result, 2);
    EXPECT_EQ(outcomeOf(tokens[2]).result, 3);
    // HS384's and HS512's signatures (64 and 86 characters) do not fit: refused before decoding.
    EXPECT_EQ(outcomeOf(tokens[3]).error, ErrorId::CORE_ERROR_DECODING_JWS_BASE64);
    EXPECT_EQ(outcomeOf(tokens[4]).error, ErrorId::CORE_ERROR_DECODING_JWS_BASE64);
    EXPECT_EQ(outcomeOf(tokens[5]).result, 4);
    EXPECT_EQ(outcomeOf(tokens[6]).result, 4);
    EXPECT_EQ(outcomeOf(tokens[7], longSecret).result, 0);
    // "none" leaves the signature empty: not three parts.
    EXPECT_EQ(outcomeOf(tokens[8]).error, ErrorId::CORE_JWS_FORMAT_INVALID);
}

}  // namespace
}  // namespace quor::core::utils
