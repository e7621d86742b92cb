// The base64url decoder: a table of texts with the bytes they give or their refusal, the bound
// by the caller's buffer, and the encoder read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base64url.h"

namespace quor::core::utils {
namespace {

struct DecodeCase {
    const char* text;
    std::optional<std::string> bytes;  // nullopt: refused
};

const DecodeCase DECODE_CASES[] = {
    {"", std::string()},
    {"QQ", std::string("A")},
    {"QQ==", std::string("A")},
    {"QUI", std::string("AB")},
    {"QUI=", std::string("AB")},
    {"QUJD", std::string("ABC")},
    {"QUJDRA", std::string("ABCD")},
    {"-_8", std::string("\xfb\xff")},
    {"AAA", std::string("\0\0", 2)},
    {"Q", std::nullopt},          // a last group of one symbol
    {"QUJDR", std::nullopt},      // 5 characters
    {"QQ=", std::nullopt},        // padding that does not complete the group
    {"QQ=A", std::nullopt},       // padding in the middle
    {"Q===", std::nullopt},       // three padding symbols
    {"QUJD====", std::nullopt},   // padding after a full group
    {"QUJD=", std::nullopt},
    {"=", std::nullopt},
    {"a+b/", std::nullopt},       // the standard alphabet's symbols
    {"QU I", std::nullopt},
    {"QU\nI", std::nullopt},
};

TEST(Base64urlTest, DecodesTheAlphabetAndRefusesEverythingElse) {
    for (const DecodeCase& c : DECODE_CASES) {
        uint8_t buffer[16];
        std::optional<std::size_t> size = base64urlDecode(c.text, buffer, sizeof buffer);
        if (!c.bytes) {
            EXPECT_FALSE(size) << c.text;
            continue;
        }
        ASSERT_TRUE(size) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *size), *c.bytes) << c.text;
    }
}

TEST(Base64urlTest, NeverWritesBeyondTheBuffer) {
    uint8_t buffer[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_FALSE(base64urlDecode("QUJD", buffer, 2));
    EXPECT_EQ(buffer[0], 0xee);  // refused before a byte is written
    EXPECT_EQ(*base64urlDecode("QUJD", buffer, 3), 3u);
    EXPECT_EQ(buffer[3], 0xee);
}

TEST(Base64urlTest, RoomFollowsTheLengthAlone) {
    EXPECT_EQ(base64urlRoom(342), 256u);
    EXPECT_EQ(base64urlRoom(343), 257u);
    EXPECT_EQ(base64urlRoom(43), 32u);
    EXPECT_EQ(base64urlRoom(44), 33u);
    EXPECT_EQ(base64urlRoom(42), 31u);
}

TEST(Base64urlTest, EncodedBytesDecodeToThemselves) {
    std::vector<uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        std::string text = base64urlEncode(bytes.data(), bytes.size());
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        std::vector<uint8_t> back(bytes.size() + 1);
        std::optional<std::size_t> size = base64urlDecode(text, back.data(), back.size());
        ASSERT_TRUE(size) << text;
        back.resize(*size);
        EXPECT_EQ(back, bytes);
        bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
    }
}

}  // namespace
}  // namespace quor::core::utils
