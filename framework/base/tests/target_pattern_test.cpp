// Column selectors: whole-name matching, the data type set, refused expressions, and matching
// a column by its framework data name rather than its engine name.
#include <gtest/gtest.h>

#include <regex>

#include "framework_column_info.h"
#include "test_component.h"

namespace quor::core::fw {
namespace {

using db::DataType;

TEST(TargetPatternMatch, WholeNameAndTypeBit) {
    TargetPattern pattern("temp.*", db::DataTypeBitSet{DataType::Int32, DataType::Double});
    struct Case {
        const char* name;
        DataType type;
        bool match;
    } cases[] = {
        {"temp1", DataType::Int32, true}, {"temp", DataType::Double, true},
        {"xtemp", DataType::Int32, false}, {"temp1", DataType::Float, false},
        {"te", DataType::Int32, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pattern.match(c.name, c.type), c.match) << c.name;
    EXPECT_THROW(pattern.match("temp1", DataType::None), std::out_of_range);
    EXPECT_THROW(pattern.match("temp1", static_cast<DataType>(21)), std::out_of_range);
    EXPECT_EQ(pattern.text(), "temp.*");
}

// ".*" is told without its expression; it matches what the expression matches: every name
// holding one byte of each value, between other bytes and alone, and the empty name.
TEST(TargetPatternMatch, AnyNameAsTheExpressionSaysIt) {
    const TargetPattern all(".*", db::DataTypeBitSet::FULL);
    const std::regex expression(".*", std::regex_constants::ECMAScript | std::regex_constants::__polynomial);
    for (int byte = 0; byte < 256; ++byte)
        for (const std::string& name : {std::string(1, static_cast<char>(byte)), "a" + std::string(1, static_cast<char>(byte)) + "b"})
            EXPECT_EQ(all.match(name, DataType::Double), std::regex_match(name, expression)) << byte;
    EXPECT_TRUE(all.match("", DataType::Double));
    EXPECT_FALSE(TargetPattern(".*", db::DataTypeBitSet(DataType::Int32)).match("x", DataType::Double));
}

TEST(TargetPatternMatch, RefusedExpressions) {
    struct Case {
        std::string text;
        std::regex_constants::error_type code;
    } cases[] = {
        {"(", std::regex_constants::error_paren},
        {"(a)\\1", std::regex_constants::error_complexity},
        {std::string(1025, 'a'), std::regex_constants::error_complexity},
    };
    for (const Case& c : cases) {
        try {
            TargetPattern(c.text, db::DataTypeBitSet::FULL);
            ADD_FAILURE() << c.text.substr(0, 20);
        } catch (const std::regex_error& e) {
            EXPECT_EQ(e.code(), c.code) << c.text.substr(0, 20);
        }
    }
}

using TargetPatternColumns = testing::FrameworkTest;

TEST_F(TargetPatternColumns, ColumnsMatchByDataName) {
    auto instance = create("i1");
    db::Column column = instance->getOutPort(1).createColumn("speed", static_cast<uint8_t>(DataType::Double), 0, {});
    EXPECT_TRUE(TargetPattern("speed", db::DataTypeBitSet::FULL).match(column));
    EXPECT_FALSE(TargetPattern("i1/1/speed.*", db::DataTypeBitSet::FULL).match(column));
    EXPECT_FALSE(TargetPattern("speed", db::DataTypeBitSet(DataType::Int32)).match(column));
    // A column no out-port made has no data name and matches nothing.
    db::Column bare = database_->createColumn("bare", DataType::Double, 0, {});
    EXPECT_FALSE(TargetPattern(".*", db::DataTypeBitSet::FULL).match(bare));
}

}  // namespace
}  // namespace quor::core::fw
