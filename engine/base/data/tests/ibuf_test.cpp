// Item buffers: rounding, the exact-fit rule in fixed and growable areas,
// growth that moves the area while offsets stay valid, and the errors.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "eci_error.h"
#include "eci_ibuf.h"

namespace {

// Checks the item buffer by asking for space and then reading the buffer's own fields (size, used,
// count, area, magic), so layout changes show up here as well as wrong results. The error code is
// state shared between calls: the fixture clears it around each test, and loops clear it again
// before a request whose code they read. Each test creates its own buffers and destroys them at
// the end.
constexpr int kGrowable = 0;

class IbufTest : public ::testing::Test {
protected:
    void SetUp() override { eci_error_clear_all(); }
    void TearDown() override { eci_error_clear_all(); }
};

// Each case asks for items in turn; a refused item must fail with 110002
// and leave the area as it was.
TEST_F(IbufTest, ExactFitRule)
{
    struct Step {
        int n;
        bool ok;
        // For a refused item this repeats the previous step's size, and used_after its used count,
        // which is how an unchanged area is checked.
        uint32_t size_after; // area size once the item was asked for
        uint32_t used_after;
    };
    struct Case {
        const char *what;
        int step;
        int mode;
        std::vector<Step> steps;
    };
    // A rounded item must leave at least one byte over: with 16 bytes and 12 used, asking for 1
    // rounds to 4 and would reach exactly 16, so it is refused. A growable area instead goes to
    // the next multiple of the step above the total: 30 rounds to 32, giving 40 with step 10,
    // while 96 + 4 = 100 gives 200 with step 100.
    const Case cases[] = {
        {"fixed refuses an exact fit", 16, ECI_IBUF_FIXED, {{16, false, 16, 0}}},
        {"fixed takes one byte less", 16, ECI_IBUF_FIXED,
         {{12, true, 16, 12}, {4, false, 16, 12}, {1, false, 16, 12}}},
        {"fixed rounds up before the test", 16, ECI_IBUF_FIXED, {{13, false, 16, 0}}},
        {"fixed fits with a byte over", 17, ECI_IBUF_FIXED, {{16, true, 17, 16}}},
        {"growable starts without an area", 100, kGrowable, {{10, true, 100, 12}}},
        {"growable grows on an exact fit", 12, kGrowable, {{12, true, 24, 12}}},
        {"growable past one step", 10, kGrowable, {{30, true, 40, 32}}},
        {"growable grows to cover used plus item", 100, kGrowable,
         {{96, true, 100, 96}, {4, true, 200, 100}, {96, true, 200, 196}, {4, true, 300, 200}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One buffer serves all steps of a case, so used_after accumulates and the order of the
        // steps matters.
        eciibuf_t *buf = eci_ibuf_create(c.step, c.mode);
        ASSERT_NE(buf, nullptr);
        for (const Step &s : c.steps) {
            eci_error_clear_all();
            void *item = eci_ibuf_get(buf, s.n);
            EXPECT_EQ(item != nullptr, s.ok) << "item of " << s.n;
            if (!s.ok) {
                EXPECT_EQ(eci_error_last_code(), 110002);
            }
            EXPECT_EQ(buf->size, s.size_after);
            EXPECT_EQ(buf->used, s.used_after);
        }
        eci_ibuf_destroy(buf);
    }
}

TEST_F(IbufTest, RoundsToFourBytes)
{
    eciibuf_t *buf = eci_ibuf_create(1000, kGrowable);
    ASSERT_NE(buf, nullptr);
    const int sizes[] = {1, 4, 5, 8, 10};
    const uint32_t used[] = {4, 8, 16, 24, 36};
    for (size_t i = 0; i < 5; i++) {
        char *item = (char *)eci_ibuf_get(buf, sizes[i]);
        ASSERT_NE(item, nullptr);
        // The item's start plus its rounded size must be the new end of used space: the 5-byte
        // item starts at 8, takes 8 and ends at 16.
        EXPECT_EQ(item + ((sizes[i] + 3) & ~3), buf->area + used[i]);
        EXPECT_EQ(buf->used, used[i]);
        EXPECT_EQ(buf->count, (uint32_t)i + 1);
    }
    eci_ibuf_destroy(buf);
}

// Nine 10-byte items in a buffer of step 100: eight fill 96 bytes, the
// ninth moves everything to a 200-byte area. Offsets survive the move.
TEST_F(IbufTest, OffsetsSurviveGrowth)
{
    eciibuf_t *buf = eci_ibuf_create(100, kGrowable);
    ASSERT_NE(buf, nullptr);
    std::vector<uint32_t> offsets;
    char *area = nullptr;
    for (int i = 0; i < 9; i++) {
        char bytes[10];
        memset(bytes, 'a' + i, sizeof bytes);
        uint32_t off = 0;
        // The area pointer is fetched again on every call because growth may move it; only the
        // offsets are kept.
        ASSERT_EQ(eci_ibuf_set(buf, bytes, 10, &area, &off), 0);
        EXPECT_EQ(off, (uint32_t)i * 12);
        EXPECT_EQ(area, buf->area);
        offsets.push_back(off);
        EXPECT_EQ(buf->size, i < 8 ? 100u : 200u);
    }
    EXPECT_EQ(buf->used, 108u);
    EXPECT_EQ(buf->count, 9u);
    // Reads go through the last area returned, so this also proves that growth copied the earlier
    // items.
    for (int i = 0; i < 9; i++)
        for (int k = 0; k < 10; k++)
            ASSERT_EQ(area[offsets[i] + k], 'a' + i) << "item " << i;
    eci_ibuf_destroy(buf);
}

TEST_F(IbufTest, StrsaveAndClear)
{
    eciibuf_t *buf = eci_ibuf_create(64, ECI_IBUF_FIXED);
    ASSERT_NE(buf, nullptr);
    char *a = eci_ibuf_strsave(buf, "abc");
    char *b = eci_ibuf_strsave(buf, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "");
    // "abc" takes four bytes with its terminator, so no padding separates the two strings.
    EXPECT_EQ(b, a + 4);

    char *area = buf->area;
    eci_ibuf_clear(buf);
    EXPECT_EQ(buf->used, 0u);
    EXPECT_EQ(buf->count, 0u);
    EXPECT_EQ(buf->area, area);
    EXPECT_EQ(buf->size, 64u);
    // After a clear the area is reused from its start, overwriting the old strings.
    EXPECT_EQ(eci_ibuf_strsave(buf, "x"), area);
    eci_ibuf_destroy(buf);
}

TEST_F(IbufTest, Errors)
{
    EXPECT_EQ(eci_ibuf_create(0, kGrowable), nullptr);
    EXPECT_EQ(eci_error_last_code(), 10001);

    eciibuf_t *buf = eci_ibuf_create(32, kGrowable);
    ASSERT_NE(buf, nullptr);
    struct Case {
        const char *what;
        eciibuf_t *buf;
        int n;
    };
    const Case cases[] = {{"null buffer", nullptr, 4}, {"zero size", buf, 0}, {"negative size", buf, -4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        eci_error_clear_all();
        EXPECT_EQ(eci_ibuf_get(c.buf, c.n), nullptr);
        EXPECT_EQ(eci_error_last_code(), 10001);
    }
    eci_error_clear_all();
    EXPECT_EQ(eci_ibuf_set(buf, nullptr, 4, nullptr, nullptr), -1);
    EXPECT_EQ(eci_error_last_code(), 10001);

    buf->magic = 0x1234;
    eci_error_clear_all();
    EXPECT_EQ(eci_ibuf_get(buf, 4), nullptr);
    EXPECT_EQ(eci_error_last_code(), 10003);
    eci_ibuf_clear(buf); // ignored with a bad magic
    eci_ibuf_destroy(buf); // ignored with a bad magic
    // Destroy ignores a buffer with a bad magic, so the value is restored to let the next call
    // release it.
    buf->magic = ECI_IBUF_MAGIC;
    eci_ibuf_destroy(buf);
    eci_ibuf_destroy(nullptr);
}

} // namespace
