// Statistic kind names, result types and sets.
#include "aggregation_stat_type.h"

#include "database_util.h"

namespace quor::core::db {

// Keeps the table of statistic kinds and answers from it: code to name, name to code, the value
// type of a statistic, and sets of kinds. A code doubles as its row number, so the row order must
// stay in step with the enum. Name lookups stay within rows 1 to 29, because the rows at both ends
// have null names. In a set, a kind sits one bit below its code, hence the code minus 1 in the
// constructors and in contains.
const StatInfo STAT_NAMES[STAT_NAMES_COUNT] = {
    {STAT_GROUP_NONE, nullptr, nullptr},
    {STAT_GROUP_TYPICAL, "older", "最古値"},
    {STAT_GROUP_TYPICAL, "newer", "最新値"},
    {STAT_GROUP_BASIC, "count", "個数"},
    {STAT_GROUP_BASIC, "sum", "総和"},
    {STAT_GROUP_BASIC, "sumsq", "2乗和"},
    {STAT_GROUP_BASIC, "sumsqd", "偏差平方和"},
    {STAT_GROUP_BASIC, "min", "最小"},
    {STAT_GROUP_BASIC, "max", "最大"},
    {STAT_GROUP_BASIC, "range", "範囲"},
    {STAT_GROUP_BASIC, "mean", "算術平均値"},
    {STAT_GROUP_BASIC, "var", "分散"},
    {STAT_GROUP_BASIC, "stdev", "標準偏差"},
    {STAT_GROUP_BASIC, "uvar", "不偏分散"},
    {STAT_GROUP_BASIC, "ustdev", "標本不偏標準偏差"},
    {STAT_GROUP_BASIC, "stder", "標準誤差"},
    {STAT_GROUP_BASIC, "cv", "変動係数"},
    {STAT_GROUP_EX1, "median", "中央値"},
    {STAT_GROUP_EX1, "quart_min", "四分位数（最小）"},
    {STAT_GROUP_EX1, "quart_1", "第１四分位数 "},
    {STAT_GROUP_EX1, "quart_2", "第２四分位数"},
    {STAT_GROUP_EX1, "quart_3", "第３四分位数"},
    {STAT_GROUP_EX1, "quart_max", "四分位数（最大）"},
    {STAT_GROUP_EX1, "mode", "最頻値"},
    {STAT_GROUP_EX1, "mcnt", "最頻値個数"},
    {STAT_GROUP_EX2, "mdev", "平均偏差"},
    {STAT_GROUP_EX2, "hmean", "調和平均"},
    {STAT_GROUP_EX2, "gmean", "幾何平均"},
    {STAT_GROUP_EX2, "kurt", "尖度"},
    {STAT_GROUP_EX2, "skew", "歪度"},
    {STAT_GROUP_NONE, nullptr, nullptr},
};

using StatBits = std::bitset<AGGREGATION_STAT_TYPE_COUNT>;

// Bit strings are written most significant bit (skew) first.
const AggregationStatTypeBitSet AggregationStatTypeBitSet::FULL{StatBits(0x1FFFFFFF)};
const AggregationStatTypeBitSet AggregationStatTypeBitSet::EMPTY{};
// This set and BASIC_ALL, EX1_ALL and EX2_ALL hold 2, 14, 8 and 5 bits without overlap, together
// the 29 bits of FULL.
const AggregationStatTypeBitSet AggregationStatTypeBitSet::TYPICAL_ALL{
    StatBits("00000000000000000000000000011")};
// Bit 3 is sum (code 4) and bits 6 to 9 are min to mean (codes 7 to 10), so this is a subset of
// BASIC_ALL, not a further family.
const AggregationStatTypeBitSet AggregationStatTypeBitSet::EXTRACT_ALL{
    StatBits("00000000000000000001111001000")};
const AggregationStatTypeBitSet AggregationStatTypeBitSet::BASIC_ALL{
    StatBits("00000000000001111111111111100")};
const AggregationStatTypeBitSet AggregationStatTypeBitSet::EX1_ALL{
    StatBits("00000111111110000000000000000")};
const AggregationStatTypeBitSet AggregationStatTypeBitSet::EX2_ALL{
    StatBits("11111000000000000000000000000")};

const char* toString(AggregationStatType type) {
    auto code = static_cast<int32_t>(type);
    return code >= 1 && code <= AGGREGATION_STAT_TYPE_COUNT ? STAT_NAMES[code].name : nullptr;
}

AggregationStatType getAggregationStatTypeFrom(const std::string& text) {
    // Starts at 1 because equalsLowerName takes the length of the table name, which is null in row
    // 0.
    for (int32_t code = 1; code <= AGGREGATION_STAT_TYPE_COUNT; ++code) {
        if (equalsLowerName(text, STAT_NAMES[code].name))
            return static_cast<AggregationStatType>(code);
    }
    return AggregationStatType::None;
}

uint32_t getAggregationStatDataType(AggregationStatType type, uint16_t arraySize) {
    switch (type) {
    case AggregationStatType::None:
    case AggregationStatType::Older:
    case AggregationStatType::Newer:
        return makeDataTypeArray(DataType::None, 0);
    case AggregationStatType::Count:
    case AggregationStatType::Mcnt:
        // An array size of 3 gives 0x00030004: size 3 in the high half, Int32 (4) in the low byte.
        return makeDataTypeArray(DataType::Int32, arraySize);
    default:
        return makeDataTypeArray(DataType::Double, arraySize);
    }
}

// None would wrap to the largest size_t after the subtraction, which is how it ends up in the
// out_of_range of set.
AggregationStatTypeBitSet::AggregationStatTypeBitSet(AggregationStatType type) {
    set(static_cast<size_t>(type) - 1);
}

AggregationStatTypeBitSet::AggregationStatTypeBitSet(
    std::initializer_list<AggregationStatType> types) {
    for (AggregationStatType type : types) set(static_cast<size_t>(type) - 1);
}

AggregationStatTypeBitSet::AggregationStatTypeBitSet(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        AggregationStatType type = getAggregationStatTypeFrom(name);
        // None has no bit, so without this test one unknown name would make the whole construction
        // throw.
        if (type != AggregationStatType::None) set(static_cast<size_t>(type) - 1);
    }
}

bool AggregationStatTypeBitSet::contains(AggregationStatType type) const {
    auto code = static_cast<size_t>(type);
    // The range is checked first because test throws on a position outside the set; None and
    // unknown codes just yield false.
    return code >= 1 && code <= AGGREGATION_STAT_TYPE_COUNT && test(code - 1);
}

}  // namespace quor::core::db
