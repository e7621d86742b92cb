/*
 * Checks the UUID value type: zero by default, parsed from text in either case, printed in lower
 * case, compared with text, and filled at random. Bad text makes the constructor throw, while a
 * comparison with it is merely false.
 */
#include "quor_uuid.h"

#include <gtest/gtest.h>

#include "quor_exception.h"

namespace quor::core::utils {
namespace {

TEST(QuorUuid, DefaultIsAllZero) {
    EXPECT_EQ(QuorUuid().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(QuorUuid, ParsesEitherCaseAndPrintsLowerCase) {
    QuorUuid u("696A0176-C8AE-43A7-A015-8F424296D8B5");
    EXPECT_EQ(u.toString(), "696a0176-c8ae-43a7-a015-8f424296d8b5");
    // Bytes follow the printed order, so the first two digits are byte 0 and the last two byte 15.
    EXPECT_EQ(u.bytes()[0], 0x69);
    EXPECT_EQ(u.bytes()[15], 0xb5);
    EXPECT_TRUE(u == "696a0176-c8ae-43a7-a015-8f424296d8b5");
    EXPECT_TRUE(u == std::string("696A0176-c8ae-43a7-a015-8f424296d8b5"));
    EXPECT_TRUE(u == QuorUuid(u.toString()));
    EXPECT_FALSE(u == QuorUuid());
}

TEST(QuorUuid, FromBytes) {
    QuorUuid u(QuorUuid::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(u.toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(QuorUuid, BadTextsAreRefused) {
    const char* cases[] = {
        "696a0176-c8ae-43a7-a015-8f424296d8b",    // 35
        "696a0176-c8ae-43a7-a015-8f424296d8b50",  // 37
        "696a0176c-8ae-43a7-a015-8f424296d8b5",   // hyphen moved
        "696a0176-c8ae-43a7-a015-8f424296d8bg",   // not hex
        "",
    };
    QuorUuid any("696a0176-c8ae-43a7-a015-8f424296d8b5");
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            QuorUuid u(text);
            ADD_FAILURE();
        } catch (const QuorException& e) {
            EXPECT_EQ(e.getErrorId(), ErrorId::CORE_INVALID_UUID_STRING_FORMAT);
            // The refused text travels as the exception's only argument.
            EXPECT_EQ(e.getArgs(), std::vector<std::string>{text});
        }
        EXPECT_FALSE(any == text);
        // A refused text must not pass for the all-zero value either.
        EXPECT_FALSE(QuorUuid() == text);
    }
}

TEST(QuorUuid, RandomValuesAreVersion4AndDiffer) {
    QuorUuid a, b;
    a.makeRandom();
    b.makeRandom();
    EXPECT_FALSE(a == b);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    EXPECT_EQ(a.toString()[14], '4');
    EXPECT_EQ(b.toString()[14], '4');
}

}  // namespace
}  // namespace quor::core::utils
