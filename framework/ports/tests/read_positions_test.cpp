// The saved read positions' file: marks round-trip, and every damaged field is refused with no
// mark left rather than read past what the file holds.
#include "read_positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quor::core::fw {
namespace {

// The first mark has no columns, so it is only a 12-byte header and the second mark starts at byte
// 20; the offset patched in the damaged-file test relies on this.
std::string twoMarks() {
    ReadPositions earlier{5, {}};
    // The lengths 11 and 5 count the NUL inside each key; without them the literal would end at
    // "plc" or "csv".
    ReadPositions later{9, {{std::string("plc\0counter", 11), 7}, {std::string("csv\0t", 5), -3}}};
    return encodeReadPositions({&earlier, &later});
}

bool decodes(const std::string& bytes, std::vector<ReadPositions>& marks) {
    return decodeReadPositions(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), marks);
}

TEST(ReadPositions, MarksRoundTrip) {
    std::vector<ReadPositions> marks;
    // Asserted, as is each size below, because the indexing that follows would be undefined on a
    // shorter vector.
    ASSERT_TRUE(decodes(twoMarks(), marks));
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].through, 5);
    EXPECT_TRUE(marks[0].behind.empty());
    EXPECT_EQ(marks[1].through, 9);
    ASSERT_EQ(marks[1].behind.size(), 2u);
    EXPECT_EQ(marks[1].behind[0].first, std::string("plc\0counter", 11));
    EXPECT_EQ(marks[1].behind[0].second, 7);
    EXPECT_EQ(marks[1].behind[1].second, -3);
}

TEST(ReadPositions, DamagedFilesAreRefused) {
    const std::string whole = twoMarks();
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"magic", "QRP2" + whole.substr(4)},
        {"no marks", whole.substr(0, 4) + std::string("\0\0\0\0", 4) + whole.substr(8)},
        {"three marks", whole.substr(0, 4) + std::string("\3\0\0\0", 4) + whole.substr(8)},
        {"cut in a key", whole.substr(0, whole.size() - 2)},
        {"cut in a header", whole.substr(0, 10)},
        {"trailing bytes", whole + "x"},
        {"a column count the rest cannot hold",
         whole.substr(0, 8) + std::string("\5\0\0\0\0\0\0\0", 8) + std::string("\xff\xff\xff\x00", 4)},
        {"a key length past the end",
         [&] {
             std::string bytes = whole;
             // Byte 40 follows the 8-byte file header, the first mark's 12, the second mark's 12
             // and the first column's 8-byte position; 255 there claims more than the bytes left.
             bytes[8 + 12 + 12 + 8] = '\xff';  // the first key's length in the second mark
             return bytes;
         }()},
    };
    for (const Case& c : cases) {
        // Starts with one mark, so the emptiness check fails if a refusal merely leaves the vector
        // untouched.
        std::vector<ReadPositions> marks(1);
        EXPECT_FALSE(decodes(c.bytes, marks)) << c.name;
        EXPECT_TRUE(marks.empty()) << c.name;
    }
}

}  // namespace
}  // namespace quor::core::fw
