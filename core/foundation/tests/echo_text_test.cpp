#include "echo_text.h"

#include <gtest/gtest.h>

namespace quor::core {
namespace {

TEST(EchoText, LongTextsAreCutAndSayHowMuchWasLeftOut) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    const struct {
        std::string text;
        std::size_t limit;
        std::string echo;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd...(1 bytes left out)"},
        {std::string(1 << 20, 'a'), 3, "aaa...(1048573 bytes left out)"},
        // A character that would not fit whole is left out whole.
        {"ab" + euro + "z", 3, "ab...(4 bytes left out)"},
        {"ab" + euro + "z", 4, "ab...(4 bytes left out)"},
        {"ab" + euro + "z", 5, "ab" + euro + "...(1 bytes left out)"},
        // Bytes that are no UTF-8 are cut where the limit falls.
        {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80...(3 bytes left out)"},
    };
    for (const auto& c : cases) EXPECT_EQ(cutForEcho(c.text, c.limit), c.echo) << c.text.substr(0, 16) << " " << c.limit;
    EXPECT_EQ(cutForEcho(std::string(ECHO_LIMIT + 10, 'x')).size(), ECHO_LIMIT + std::string("...(10 bytes left out)").size());
}

}  // namespace
}  // namespace quor::core
