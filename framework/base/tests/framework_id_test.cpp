// Identifiers: base64url instance ids and the UUID-based type id with its hash.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "framework_id.h"
#include "quor_exception.h"

namespace quor::core::fw {
namespace {

// In the last case the bytes fb ff bf split into 62, 63, 62, 63, which gives "-_-_" and covers
// both characters that differ from plain base64. The final ff leaves 2 bits over, padded to
// 110000, which is 48 or "w".
TEST(FrameworkIdentifiers, Base64UrlOfKnownBytes) {
    struct Case {
        utils::QuorUuid::Bytes bytes;
        const char* text;
    } cases[] = {
        {{}, "AAAAAAAAAAAAAAAAAAAAAA"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "AAECAwQFBgcICQoLDA0ODw"},
        {{0xfb, 0xff, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, "-_-_AAAAAAAAAAAAAAAA_w"},
    };
    for (const Case& c : cases) EXPECT_EQ(encodeBase64Url(c.bytes), c.text);
}

TEST(FrameworkIdentifiers, NewIdsAre22UrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = FrameworkId::newId().text();
        ASSERT_EQ(id.size(), 22u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        // The last character carries only 2 bits of the UUID above four zero bits, so its index is
        // 0, 16, 32 or 48: A, Q, g or w.
        EXPECT_NE(std::string("AQgw").find(id.back()), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(FrameworkIdentifiers, BaseIdTextEqualityAndHash) {
    BaseId a(std::string("7D3C0F5E-2B8A-4C1E-9F00-1A2B3C4D5E6F"));
    // Upper-case input comes back in lower case, and the next check shows that case does not
    // affect equality.
    EXPECT_EQ(a.toString(), "7d3c0f5e-2b8a-4c1e-9f00-1a2b3c4d5e6f");
    EXPECT_EQ(a, BaseId(std::string("7d3c0f5e-2b8a-4c1e-9f00-1a2b3c4d5e6f")));
    uint64_t first, second;
    std::memcpy(&first, a.uuid().bytes().data(), 8);
    std::memcpy(&second, a.uuid().bytes().data() + 8, 8);
    // Repeats the hash's own steps, so the expected value holds in either byte order.
    EXPECT_EQ(std::hash<BaseId>()(a), static_cast<std::size_t>(first ^ second));
    EXPECT_THROW(BaseId(std::string("not-a-uuid")), QuorException);
    QuorException e(ErrorId::FW_COMPONENT_BASE_NOT_FOUND, a);
    // The exception keeps the identifier as its text.
    EXPECT_EQ(e.getArgs(), std::vector<std::string>{"7d3c0f5e-2b8a-4c1e-9f00-1a2b3c4d5e6f"});
    EXPECT_EQ(std::hash<FrameworkId>()(FrameworkId("x")), std::hash<std::string>()("x"));
}

}  // namespace
}  // namespace quor::core::fw
