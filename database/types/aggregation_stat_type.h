// The statistic kinds that the engine computes over a column's values, and sets of them.
//
// Codes and names travel as text in JSON and component parameters, so neither may change.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "data_type.h"

namespace quor::core::db {

enum class AggregationStatType : uint16_t {
    None = 0,
    Older = 1,
    Newer = 2,
    Count = 3,
    Sum = 4,
    SumSq = 5,
    SumSqd = 6,
    Min = 7,
    Max = 8,
    Range = 9,
    Mean = 10,
    Var = 11,
    Stdev = 12,
    UVar = 13,
    UStdev = 14,
    Stder = 15,
    Cv = 16,
    Median = 17,
    QuartMin = 18,
    Quart1 = 19,
    Quart2 = 20,
    Quart3 = 21,
    QuartMax = 22,
    Mode = 23,
    Mcnt = 24,
    Mdev = 25,
    HMean = 26,
    GMean = 27,
    Kurt = 28,
    Skew = 29,
};

inline constexpr int32_t AGGREGATION_STAT_TYPE_COUNT = 29;
inline constexpr int32_t STAT_NAMES_COUNT = 31;

// The engine's statistic families (typical: first and last value).
enum AggregationStatGroup : int32_t {
    STAT_GROUP_NONE = 0,
    STAT_GROUP_TYPICAL = 1,
    STAT_GROUP_BASIC = 2,
    STAT_GROUP_EX1 = 3,
    STAT_GROUP_EX2 = 4,
};

// One row of STAT_NAMES, indexed by the code; rows 0 and 30 are empty (null texts, group 0).
struct StatInfo {
    int32_t group;
    const char* name;
    const char* description;
};

extern const StatInfo STAT_NAMES[STAT_NAMES_COUNT];

// The name of codes 1 to 29; null for 0 and above.
const char* toString(AggregationStatType type);

// The kind whose name equals the text without regard to ASCII case; None when nothing matches.
AggregationStatType getAggregationStatTypeFrom(const std::string& text);

// The (type, array size) pair of a statistic's value over a column with that array size: int32
// for count and mcnt, double for the other computed kinds, (None, 0) for older, newer and none,
// whose values take the column's own type.
uint32_t getAggregationStatDataType(AggregationStatType type, uint16_t arraySize);

// A set of the 29 kinds, bit (code - 1).
class AggregationStatTypeBitSet : public std::bitset<AGGREGATION_STAT_TYPE_COUNT> {
public:
    AggregationStatTypeBitSet() = default;
    explicit AggregationStatTypeBitSet(const std::bitset<AGGREGATION_STAT_TYPE_COUNT>& bits)
        : std::bitset<AGGREGATION_STAT_TYPE_COUNT>(bits) {}
    // Codes outside 1..29 throw std::out_of_range.
    explicit AggregationStatTypeBitSet(AggregationStatType type);
    AggregationStatTypeBitSet(std::initializer_list<AggregationStatType> types);
    // Unknown names are skipped.
    explicit AggregationStatTypeBitSet(const std::vector<std::string>& names);

    bool contains(AggregationStatType type) const;

    static const AggregationStatTypeBitSet FULL;
    static const AggregationStatTypeBitSet EMPTY;
    static const AggregationStatTypeBitSet TYPICAL_ALL;  // older, newer
    static const AggregationStatTypeBitSet EXTRACT_ALL;  // sum, min, max, range, mean
    static const AggregationStatTypeBitSet BASIC_ALL;    // count to cv
    static const AggregationStatTypeBitSet EX1_ALL;      // median to mcnt
    static const AggregationStatTypeBitSet EX2_ALL;      // mdev to skew
};

}  // namespace quor::core::db
