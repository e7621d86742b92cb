// The compute collector's tables, its narrowing of results and its walk over read blocks whose
// lengths lie.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_builder.h"
#include "collector_compute.h"
#include "collector_compute_walk.h"

namespace corvantaquor::component::standard::compute {
namespace {

using compute_testing::bytes;
using compute_testing::record;

TEST(ComputeTables, NamesAndCodes) {
    EXPECT_STREQ(stat_type_list(0), "NONE");
    EXPECT_STREQ(stat_type_list(9), "rng");
    EXPECT_STREQ(stat_type_list(14), "ustdev");
    EXPECT_STREQ(stat_type_list(16), "cv");
    EXPECT_STREQ(stat_type_list(17), "");
    EXPECT_STREQ(stat_type_list(-1), "");
    EXPECT_EQ(quor_data_type_list("int32"), 4);
    EXPECT_EQ(quor_data_type_list("double"), 11);
    EXPECT_EQ(quor_data_type_list("bool"), 0);
    EXPECT_EQ(quor_data_type_list("Int32"), 0);
    EXPECT_EQ(eci_data_type_list(5), 16);
    EXPECT_EQ(eci_data_type_list(9), 17);
    EXPECT_EQ(eci_data_type_list(10), 7);
    EXPECT_EQ(eci_data_type_list(12), 0);
}

// Each output type: the value written from one result of each kind (16 int64, 17 uint64, 8
// double), or its refusal when the type cannot hold it: never the low bytes of another value
// (an int8 of 1000 * c stored 120, a uint8 of c - 70000 stored 75).
TEST(ComputeTables, NarrowingTable) {
    enum Kind { I = 16, U = 17, D = 8 };
    constexpr uint64_t REFUSED = 0xdeadULL;  // want: the result is refused
    struct Case {
        uint8_t code;
        int kind;
        uint64_t result;  // bits of the result
        uint64_t want;    // bits written (unused bytes zero), or REFUSED
    };
    auto dbl = [](double d) {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return u;
    };
    auto flt = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return static_cast<uint64_t>(u);
    };
    auto i64 = [](int64_t i) { return static_cast<uint64_t>(i); };
    const double two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    const Case cases[] = {
        {2, I, 127, 127},
        {2, I, i64(-128), 0x80},
        {2, I, 128, REFUSED},
        {2, I, i64(-129), REFUSED},
        {2, I, 5000, REFUSED},                      // 5000 = 0x1388 kept 0x88 before
        {2, D, dbl(127.9), 127},                    // a fraction cut toward zero
        {2, D, dbl(-128.9), 0x80},
        {2, D, dbl(128.0), REFUSED},
        {2, D, dbl(__builtin_nan("")), REFUSED},
        {2, U, 5, 5},
        {2, U, 1ULL << 63, REFUSED},
        {3, I, 0x12345, REFUSED},
        {3, I, i64(-32768), 0x8000},
        {4, I, (1ULL << 32) + 1, REFUSED},          // kept the low 4 bytes (1) before
        {4, I, 2147483647, 2147483647},
        {5, I, 0x8000000000000001ULL, 0x8000000000000001ULL},
        {5, U, 1ULL << 63, REFUSED},                // read as signed it would be negative
        {5, U, (1ULL << 63) - 1, (1ULL << 63) - 1},
        {5, D, dbl(-two63), 1ULL << 63},
        {5, D, dbl(two63), REFUSED},
        {6, U, 2500, REFUSED},
        {6, I, i64(-1), REFUSED},
        {6, I, 255, 255},
        {6, D, dbl(-69995.0), REFUSED},
        {6, D, dbl(-0.5), 0},
        {7, U, 0x10001, REFUSED},
        {8, U, 0x1ffffffffULL, REFUSED},
        {8, U, 0xffffffffULL, 0xffffffffULL},
        {9, U, ~0ULL, ~0ULL},
        {9, I, i64(-1), REFUSED},                   // would read as 2^64 - 1
        {9, D, dbl(two64), REFUSED},
        {9, D, dbl(-1.0), REFUSED},
        {9, D, dbl(two63), 1ULL << 63},
        {10, D, dbl(0.1), flt(0.1f)},               // the double rounded to the nearest float
        {10, D, dbl(1e300), flt(__builtin_inff())}, // beyond float: infinite, not undefined
        {10, I, i64(-3), flt(-3.0f)},
        {11, D, dbl(-2.25), dbl(-2.25)},
        {11, I, i64(-5), dbl(-5.0)},
        {11, U, ~0ULL, dbl(two64)},
        {2, 3, 1, REFUSED},                         // no number kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << int(c.code) << " kind " << c.kind << " bits " << c.result);
        unsigned char in[8], out[8];
        std::memcpy(in, &c.result, 8);
        const Narrowed narrowed = narrow_result(c.code, c.kind, in, out);
        if (c.want == REFUSED) {
            EXPECT_EQ(narrowed, Narrowed::out_of_range);
            continue;
        }
        ASSERT_EQ(narrowed, Narrowed::stored);
        uint64_t got;
        std::memcpy(&got, out, 8);
        EXPECT_EQ(got, c.want);
    }
    for (uint8_t code : {0, 1, 12, 13, 14}) {
        unsigned char in[8] = {}, out[8];
        EXPECT_EQ(narrow_result(code, D, in, out), Narrowed::unsupported);
        EXPECT_EQ(evaluation_type(code), 0);
        EXPECT_EQ(slot_size(code), 0u);
    }
    unsigned char minus[8];
    const int64_t m = -69995;
    std::memcpy(minus, &m, 8);
    EXPECT_STREQ(result_text(I, minus).text, "-69995");
    const double big = 1e300;
    std::memcpy(minus, &big, 8);
    EXPECT_STREQ(result_text(D, minus).text, "1.0000000000000001e+300");
}

struct Seen {
    int records = 0;
    std::vector<std::pair<int, std::string>> entries;  // position, value
    std::vector<uint64_t> times;
};

class ComputeWalk : public testing::Test {
protected:
    ComputeWalk() {
        for (int i = 0; i < 3; ++i) {
            columns_[i] = QUOR_INCOLUMN{};
            columns_[i].source_component = "press01";
            columns_[i].data_name = "x";
            columns_[i].data_type = QUOR_DATA_TYPE{QUOR_TYPE_DOUBLE, 0};
        }
        columns_[1].stat_type = static_cast<quor_aggregation_stat_type_t>(10);  // mean
        list_ = QUOR_INCOLUMN_LIST{1, 3, columns_};
    }
    bool walk(const std::string& buffer, Seen& seen, const QUOR_RECORD* statistics = nullptr) {
        QUOR_COLUMN_READ_RESULT block{};
        block.incolumn_list = &list_;
        block.buffer = buffer.data();
        block.buffer_size = buffer.size();
        block.statistics_record = statistics;
        bool stopped = false;
        return walk_block(
            block, [&] { seen.records++; },
            [&](const EntryView& e) {
                seen.entries.emplace_back(e.position, std::string(e.data, e.size));
                seen.times.push_back(e.timestamp);
                return true;
            },
            stopped);
    }
    QUOR_INCOLUMN columns_[3];
    QUOR_INCOLUMN_LIST list_{};
};

// Records whose sizes lie end the block; entries whose sizes lie, positions beyond the column
// list and empty values are skipped; a record without entries is passed over.
TEST_F(ComputeWalk, LengthsAreCheckedBeforeUse) {
    const std::string good = record(5, 1, {{0, bytes(1.5)}});
    struct Case {
        const char* what;
        std::string buffer;
        bool whole;        // the walk reached the end of the block
        size_t entries;    // entries delivered
    };
    std::string zero = good;
    const uint32_t z = 0;
    std::memcpy(zero.data() + 4, &z, 4);
    std::string past = good;
    const uint32_t big = static_cast<uint32_t>(good.size() + 1);
    std::memcpy(past.data() + 4, &big, 4);
    std::string offsets = record(5, 2, {});  // header smaller than its offset table claims
    const uint16_t many = 1000;
    std::memcpy(offsets.data() + 2, &many, 2);
    std::string entryPast = good;  // the entry's value runs past its record
    const uint32_t longValue = 9;
    std::memcpy(entryPast.data() + sizeof(QUOR_RECORD) + 4 + 4, &longValue, 4);
    std::string badOffset = good;
    const uint32_t off = static_cast<uint32_t>(good.size() - 4);
    std::memcpy(badOffset.data() + sizeof(QUOR_RECORD), &off, 4);
    const Case cases[] = {
        {"two good records", good + good, true, 2},
        {"size 0 would loop for ever", good + zero, false, 1},
        {"size past the block", past, false, 0},
        {"offset table past the record", offsets, false, 0},
        {"a tail shorter than a header", good + std::string(7, '\0'), false, 1},
        {"entry value past its record", entryPast + good, true, 1},
        {"entry header past its record", badOffset, true, 0},
        {"position beyond the columns", record(5, 4, {{3, bytes(1.0)}, {0, bytes(2.0)}}), true, 1},
        {"empty value", record(5, 1, {{0, ""}}), true, 0},
        {"no entries", record(5, 0, {}) + good, true, 1},
    };
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(walk(c.buffer, seen), c.whole) << c.what;
        EXPECT_EQ(seen.entries.size(), c.entries) << c.what;
    }
}

// A statistic column takes its value and time from the statistics record; the next plain column
// of the same record goes back to the data record.
TEST_F(ComputeWalk, StatisticColumnsReadTheStatisticsRecord) {
    const std::string stats = record(900, 3, {{1, bytes(7.25)}});
    const std::string data = record(5, 3, {{0, bytes(1.0)}, {1, bytes(2.0)}, {2, bytes(3.0)}});
    Seen seen;
    ASSERT_TRUE(walk(data, seen, reinterpret_cast<const QUOR_RECORD*>(stats.data())));
    ASSERT_EQ(seen.entries.size(), 3u);
    EXPECT_EQ(seen.entries[1].second, bytes(7.25));
    EXPECT_EQ(seen.times, (std::vector<uint64_t>{5, 900, 5}));
    Seen without;
    ASSERT_TRUE(walk(data, without));
    EXPECT_EQ(without.entries.size(), 2u) << "no statistics record: the statistic position is skipped";
}


// What one value marks is worked out once: the triggers walked up to the variable, sorted and
// without repeats; equal texts "output name + trigger" share one mark, whichever pair made them;
// a variable an expression does not use has no handle.
TEST(ComputeTriggers, PlansFollowTheTriggerWalk) {
    _Context context;
    for (const char* name : {"x", "y", "bc", "c"}) {
        _Variable v;
        v.name = v.data_name = name;
        v.source_name = "s";
        v.stat_type = "NONE";
        context.variables.push_back(v);
    }
    auto add = [&](const char* out, const char* text, std::vector<std::string> triggers) {
        _Expression x;
        x.output_name = out;
        x.expression = text;
        x.triggers = std::move(triggers);
        x.eciexp = eci_exp_create(text);
        ASSERT_NE(x.eciexp, nullptr) << text;
        context.expressions.push_back(x);
    };
    add("a", "x + y", {"y", "q", "y", "x", "bc"});
    add("ab", "c * 2", {"c"});
    add("a2", "bc", {"bc"});
    prepare_evaluation(context);
    const _Expression& a = context.expressions[0];
    struct Case {
        int variable;
        bool listed;
        int scanned;
        std::vector<std::string> marked;  // in the order the marks are made
    };
    const std::vector<Case> cases = {
        {0, true, 4, {"q", "x", "y"}},        // x: walks y, q, y, x
        {1, true, 1, {"y"}},                  // y: stops at the first y
        {2, true, 5, {"bc", "q", "x", "y"}},  // bc: walks all five
        {3, false, 5, {}},                    // c: not a trigger of "a"
    };
    for (const Case& c : cases) {
        const _TriggerPlan& plan = a.plans[static_cast<size_t>(c.variable)];
        EXPECT_EQ(plan.listed, c.listed) << c.variable;
        EXPECT_EQ(plan.scanned, c.scanned) << c.variable;
        std::vector<std::string> marked;
        for (const auto& [k, id] : plan.marks) marked.push_back(a.triggers[static_cast<size_t>(k)]);
        EXPECT_EQ(marked, c.marked) << c.variable;
    }
    // "ab" + "c" and "a" + "bc" are one text: marked by a's run for bc, it stops ab's run for c.
    const _Expression& ab = context.expressions[1];
    EXPECT_TRUE(ab.plans[3].listed);
    EXPECT_EQ(ab.plans[3].self, a.plans[2].marks[0].second);
    context.executed_trigger_set.clear();
    for (const auto& [k, id] : a.plans[2].marks) context.executed_trigger_set.insert(id);
    EXPECT_EQ(context.executed_trigger_set.size(), 4u);
    EXPECT_TRUE(context.executed_trigger_set.contains(ab.plans[3].self));
    EXPECT_FALSE(context.executed_trigger_set.contains(context.expressions[2].plans[2].self));  // "a2bc"
    context.executed_trigger_set.clear();
    EXPECT_EQ(context.executed_trigger_set.size(), 0u);
    EXPECT_FALSE(context.executed_trigger_set.contains(a.plans[2].self));
    // Handles: "c * 2" uses c alone, "bc" uses bc alone.
    EXPECT_EQ(ab.handles, (std::vector<eci_exp_var_t*>{nullptr, nullptr, nullptr, ab.handles[3]}));
    EXPECT_NE(ab.handles[3], nullptr);
    EXPECT_EQ(context.expressions[2].handles[0], nullptr);
    EXPECT_NE(context.expressions[2].handles[2], nullptr);
    // The expressions a value of each variable can run, in order: x and y only a, bc a and a2, c ab.
    const std::vector<std::vector<size_t>> listed = {{0}, {0}, {0, 2}, {1}};
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(context.variables[i].listed_in, listed[i]) << i;
    // A second preparation (the context prepared again) gives the same lists, not doubled ones.
    prepare_evaluation(context);
    EXPECT_EQ(context.variables[2].listed_in, listed[2]);
}

}  // namespace
}  // namespace corvantaquor::component::standard::compute
