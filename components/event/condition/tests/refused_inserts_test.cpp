// The refused inserts of the event components' callbacks between two ticks: each distinct
// framework error reaches the status once with its count, whatever the count and however many
// errors, the ones past the kept bound counted with the last kept one.
#include "refused_inserts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quor_status.h"

namespace corvantaquor::component::standard::event {
namespace {

using quor::core::fw::QuorError;
using quor::core::fw::QuorErrorParameter;
using quor::core::fw::QuorStatusImpl;

struct StatusRecord {
    StatusRecord() : handle(quor_status_alloc()) {}
    ~StatusRecord() { quor_status_free(handle); }
    StatusRecord(const StatusRecord&) = delete;
    StatusRecord& operator=(const StatusRecord&) = delete;
    const QuorStatusImpl& record() const { return *static_cast<const QuorStatusImpl*>(handle); }
    QUOR_STATUS handle;
};

// An error of a refused insert, told apart by its database error number.
QUOR_API_ERROR refusal(int db_errno) { return QUOR_API_ERROR{0x2000040, 0, db_errno}; }

struct Held {
    int db_errno;
    uint64_t count;
    bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& h) { return out << "{" << h.db_errno << "," << h.count << "}"; }

// The status's FRAMEWORK_ERROR entries (index 5), each with its three numbers checked and its
// count (the status counts identical errors).
std::vector<Held> held(const QuorStatusImpl& status) {
    std::vector<Held> out;
    for (const QuorError& e : status.errors) {
        EXPECT_EQ(e.index, 5);
        EXPECT_EQ(e.parameters.size(), 3u);
        if (e.parameters.size() != 3) continue;
        EXPECT_EQ(e.parameters[0].value.i, 0x2000040);
        EXPECT_EQ(e.parameters[1].value.i, 0);
        out.push_back({static_cast<int>(e.parameters[2].value.i), e.repeats});
    }
    return out;
}

TEST(RefusedInserts, EachErrorReachesTheStatusOnceWithItsCount) {
    const struct Case {
        const char* what;
        std::vector<Held> refused;  // in the order of the refusals: count refusals of each in a row
        std::vector<Held> expected;
    } cases[] = {
        {"none", {}, {}},
        {"one", {{182273, 1}}, {{182273, 1}}},
        {"fewer than 16", {{182273, 5}}, {{182273, 5}}},
        {"16", {{182273, 16}}, {{182273, 16}}},
        {"17", {{182273, 17}}, {{182273, 17}}},
        {"5,000", {{182273, 5000}}, {{182273, 5000}}},
        {"two errors taking turns",
         {{182273, 3}, {182222, 16}, {182273, 4997}, {182222, 1}},
         {{182273, 5000}, {182222, 17}}},
        {"as many errors as are kept", {{1, 1}, {2, 16}, {3, 17}, {4, 5000}}, {{1, 1}, {2, 16}, {3, 17}, {4, 5000}}},
        {"errors past the bound count with the last kept one",
         {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7000}, {1, 10}, {4, 1}},
         {{1, 12}, {2, 3}, {3, 4}, {4, 7012}}},
    };
    static_assert(RefusedInserts::MAX_KINDS == 4, "the cases past the bound name four kept errors");
    for (const Case& c : cases) {
        RefusedInserts refusals;
        for (const Held& h : c.refused)
            for (uint64_t n = 0; n < h.count; ++n) refusals.count(refusal(h.db_errno));
        StatusRecord status;
        refusals.take().add_to(status.handle);
        EXPECT_EQ(held(status.record()), c.expected) << c.what;
        // Taken: the next take starts from none.
        StatusRecord next;
        refusals.take().add_to(next.handle);
        EXPECT_TRUE(next.record().errors.empty()) << c.what;
    }
}

// Counts of two ticks add up in a status that keeps its errors between them.
TEST(RefusedInserts, TicksAddUpInTheStatus) {
    RefusedInserts refusals;
    StatusRecord status;
    for (const uint64_t tick : {uint64_t{16}, uint64_t{1}, uint64_t{4983}}) {
        for (uint64_t n = 0; n < tick; ++n) refusals.count(refusal(182273));
        refusals.take().add_to(status.handle);
    }
    EXPECT_EQ(held(status.record()), (std::vector<Held>{{182273, 5000}}));
}

}  // namespace
}  // namespace corvantaquor::component::standard::event
