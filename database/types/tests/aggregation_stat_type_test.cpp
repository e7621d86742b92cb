/*
 * Holds the vocabulary of aggregation statistics to a second copy of its table, written out by
 * hand. A name becomes a code through getAggregationStatTypeFrom, toString and STAT_NAMES lead
 * from the code back to the name, and AggregationStatTypeBitSet keeps code c at bit c - 1, because
 * code 0 stands for no statistic. Names that are not known are passed over silently, while unnamed
 * codes given to a set throw. The tests share no state, so their order does not matter.
 */
#include "aggregation_stat_type.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quor::core::db {
namespace {

TEST(AggregationStatType, TableRowsAndRoundTrip) {
    struct Row {
        AggregationStatType type;
        const char* name;
        int32_t group;
        uint32_t resultPair;  // over a column with array size 5
    };
    // Older and Newer have no result type here. Their pair is 0 as a whole: the column's array
    // size 5 is dropped too.
    const uint32_t none = makeDataTypeArray(DataType::None, 0);
    const uint32_t i32 = makeDataTypeArray(DataType::Int32, 5);
    const uint32_t dbl = makeDataTypeArray(DataType::Double, 5);
    const Row rows[] = {
        {AggregationStatType::Older, "older", 1, none},
        {AggregationStatType::Newer, "newer", 1, none},
        {AggregationStatType::Count, "count", 2, i32},
        {AggregationStatType::Sum, "sum", 2, dbl},
        {AggregationStatType::SumSq, "sumsq", 2, dbl},
        {AggregationStatType::SumSqd, "sumsqd", 2, dbl},
        {AggregationStatType::Min, "min", 2, dbl},
        {AggregationStatType::Max, "max", 2, dbl},
        {AggregationStatType::Range, "range", 2, dbl},
        {AggregationStatType::Mean, "mean", 2, dbl},
        {AggregationStatType::Var, "var", 2, dbl},
        {AggregationStatType::Stdev, "stdev", 2, dbl},
        {AggregationStatType::UVar, "uvar", 2, dbl},
        {AggregationStatType::UStdev, "ustdev", 2, dbl},
        {AggregationStatType::Stder, "stder", 2, dbl},
        {AggregationStatType::Cv, "cv", 2, dbl},
        {AggregationStatType::Median, "median", 3, dbl},
        {AggregationStatType::QuartMin, "quart_min", 3, dbl},
        {AggregationStatType::Quart1, "quart_1", 3, dbl},
        {AggregationStatType::Quart2, "quart_2", 3, dbl},
        {AggregationStatType::Quart3, "quart_3", 3, dbl},
        {AggregationStatType::QuartMax, "quart_max", 3, dbl},
        {AggregationStatType::Mode, "mode", 3, dbl},
        {AggregationStatType::Mcnt, "mcnt", 3, i32},
        {AggregationStatType::Mdev, "mdev", 4, dbl},
        {AggregationStatType::HMean, "hmean", 4, dbl},
        {AggregationStatType::GMean, "gmean", 4, dbl},
        {AggregationStatType::Kurt, "kurt", 4, dbl},
        {AggregationStatType::Skew, "skew", 4, dbl},
    };
    // An enumerator added without a row here stops the test at this point, before the loop can
    // pass on an incomplete list.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(AGGREGATION_STAT_TYPE_COUNT));
    // Groups are numbered from 1, so the null entry only fills index 0 and lets r.group index the
    // array directly. The loop over g starts at 1 and never dereferences it.
    const AggregationStatTypeBitSet* groupSets[] = {
        nullptr, &AggregationStatTypeBitSet::TYPICAL_ALL, &AggregationStatTypeBitSet::BASIC_ALL,
        &AggregationStatTypeBitSet::EX1_ALL, &AggregationStatTypeBitSet::EX2_ALL};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The code is the index into STAT_NAMES, so the rows of that table must stay in the order
        // of the codes.
        int code = static_cast<int>(r.type);
        EXPECT_STREQ(toString(r.type), r.name);
        EXPECT_STREQ(STAT_NAMES[code].name, r.name);
        EXPECT_NE(STAT_NAMES[code].description, nullptr);
        EXPECT_EQ(STAT_NAMES[code].group, r.group);
        EXPECT_EQ(getAggregationStatTypeFrom(r.name), r.type);
        // Lookup ignores case: "QUART_1" must find the same code as "quart_1".
        std::string upper(r.name);
        for (char& c : upper) c = static_cast<char>(toupper(c));
        EXPECT_EQ(getAggregationStatTypeFrom(upper), r.type);
        EXPECT_EQ(getAggregationStatDataType(r.type, 5), r.resultPair);
        // Each kind lies in the named set of its group and in no other group's set.
        for (int g = 1; g <= 4; ++g)
            EXPECT_EQ(groupSets[g]->contains(r.type), g == r.group) << "group set " << g;
        EXPECT_TRUE(AggregationStatTypeBitSet::FULL.contains(r.type));
        EXPECT_EQ(AggregationStatTypeBitSet(r.type).to_ulong(), 1ul << (code - 1));
    }
    // The text is compared byte for byte, so the full-width digit and the trailing space are part
    // of what is expected.
    EXPECT_STREQ(STAT_NAMES[19].description, "第１四分位数 ");
}

TEST(AggregationStatType, RefusedCodesAndNames) {
    // 29 is the last named code, so 30 is the first that toString must refuse. It answers null,
    // and callers have to check before they print.
    for (int code : {0, 30, 31, 65535}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(toString(static_cast<AggregationStatType>(code)), nullptr);
    }
    // The whole text must match. "quart" is only the start of a name, the blank in "mean " is not
    // trimmed, and "-" does not stand for "_".
    for (const char* text : {"", "nosuch", "quart", "mean ", "quart-1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(getAggregationStatTypeFrom(text), AggregationStatType::None);
    }
    EXPECT_EQ(getAggregationStatTypeFrom("MEDIAN"), AggregationStatType::Median);
    // Without a statistic the size 3 is not carried into the pair.
    EXPECT_EQ(getAggregationStatDataType(AggregationStatType::None, 3),
              makeDataTypeArray(DataType::None, 0));
    EXPECT_EQ(getAggregationStatDataType(AggregationStatType::Count, 0),
              makeDataTypeArray(DataType::Int32, 0));
}

TEST(AggregationStatTypeBitSet, NamedSets) {
    using S = AggregationStatType;
    // 29 low bits set, one for each named code.
    EXPECT_EQ(AggregationStatTypeBitSet::FULL.to_ulong(), 0x1FFFFFFFul);
    EXPECT_TRUE(AggregationStatTypeBitSet::EMPTY.none());
    EXPECT_EQ(AggregationStatTypeBitSet::EXTRACT_ALL,
              AggregationStatTypeBitSet({S::Sum, S::Min, S::Max, S::Range, S::Mean}));
    // The four group sets split the full set.
    auto all = AggregationStatTypeBitSet::TYPICAL_ALL | AggregationStatTypeBitSet::BASIC_ALL |
               AggregationStatTypeBitSet::EX1_ALL | AggregationStatTypeBitSet::EX2_ALL;
    EXPECT_EQ(all, AggregationStatTypeBitSet::FULL);
    // The union alone would not show a statistic that sits in two groups. The counts do: 2 + 14 +
    // 8 + 5 = 29 leaves no room for an overlap.
    EXPECT_EQ(AggregationStatTypeBitSet::TYPICAL_ALL.count() +
                  AggregationStatTypeBitSet::BASIC_ALL.count() +
                  AggregationStatTypeBitSet::EX1_ALL.count() +
                  AggregationStatTypeBitSet::EX2_ALL.count(),
              29u);
}

TEST(AggregationStatTypeBitSet, Construction) {
    using S = AggregationStatType;
    EXPECT_EQ(AggregationStatTypeBitSet(std::vector<std::string>{"count", "nosuch"}),
              AggregationStatTypeBitSet(S::Count));
    // Skew is code 29 and so bit 28, Older is code 1 and so bit 0. The empty text adds nothing.
    EXPECT_EQ(AggregationStatTypeBitSet(std::vector<std::string>{"SKEW", "older", ""}).to_ulong(),
              (1ul << 28) | 1ul);
    for (int code : {0, 30, 1000}) {
        SCOPED_TRACE(code);
        // Code 0 would need bit -1 and code 30 bit 29, just past the last one. A valid code
        // earlier in the list does not prevent the throw.
        EXPECT_THROW(AggregationStatTypeBitSet(static_cast<S>(code)), std::out_of_range);
        EXPECT_THROW(AggregationStatTypeBitSet({S::Count, static_cast<S>(code)}),
                     std::out_of_range);
    }
}

}  // namespace
}  // namespace quor::core::db
