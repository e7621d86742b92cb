// eci_c_qsort: the exact order of equal elements for small inputs (traced
// through the algorithm by hand), every code path (insertion sort, median
// of three, median of medians, the no-swap fallback, word and byte swaps),
// and sortedness plus permutation for large random inputs.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "eci_mch.h"

namespace {

// An element ordered by key only; the tag tells equal keys apart.
struct Item {
    int32_t key;
    int32_t tag;
};

int g_calls = 0;
void *g_seen_user = nullptr;
bool g_user_ok = true;

int by_key(const void *a, const void *b, void *user)
{
    g_calls++;
    if (user != g_seen_user) g_user_ok = false;
    const int32_t x = static_cast<const Item *>(a)->key;
    const int32_t y = static_cast<const Item *>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<Item> from(const std::vector<int> &keys, const std::string &tags)
{
    std::vector<Item> v;
    for (size_t i = 0; i < keys.size(); i++) v.push_back({keys[i], tags[i]});
    return v;
}

std::string tags_of(const std::vector<Item> &v)
{
    std::string s;
    for (const Item &i : v) s += (char)i.tag;
    return s;
}

void sort_items(std::vector<Item> &v)
{
    int user_token = 0;
    g_seen_user = &user_token;
    g_user_ok = true;
    eci_c_qsort(v.data(), v.size(), sizeof(Item), by_key, &user_token);
    EXPECT_TRUE(g_user_ok);
}

struct OrderCase {
    const char *name;
    std::vector<int> keys;
    std::string tags;
    std::string expect; // tags in the order the algorithm leaves them
};

// Expected orders, traced by hand. For example "seven": the pivot is the
// middle element (1,d), swapped to the front: d b c a e f g. The left scan
// parks b (equal) and stops at c; the right scan parks g and stops at f; c
// and f are exchanged: d b f a e c g. The scans meet with one smaller
// element (f); the equal run d b moves in by the shorter length, so d and f
// change places, and the parked g changes places with a: f b d g e c a. The
// three 2s (e c a) are then insertion-sorted, which keeps them as they are.
TEST(CQsort, EqualElementsComeOutInTheAlgorithmsOrder)
{
    const OrderCase cases[] = {
        {"insertion sort keeps equal order", {2, 1, 2, 1, 0, 1}, "abcdef", "ebdfac"},
        {"seven", {2, 1, 2, 1, 2, 0, 1}, "abcdefg", "fbdgeca"},
        {"nine, no swaps: insertion fallback", {1, 1, 2, 2, 3, 4, 4, 5, 5}, "abcdefghi", "bacdefghi"},
        {"twelve", {3, 1, 2, 3, 1, 2, 3, 1, 2, 0, 3, 1}, "abcdefghijkl", "jblehfcigdak"},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> v = from(c.keys, c.tags);
        sort_items(v);
        EXPECT_EQ(c.expect, tags_of(v));
    }
}

// More than 40 elements: pivot from the median of three medians.
TEST(CQsort, FiftyElementsWithFiveKeys)
{
    std::vector<Item> v;
    for (int i = 0; i < 50; i++) v.push_back({(i * 7) % 5, i});
    sort_items(v);
    const int expect[50] = {30, 45, 25, 5,  0,  40, 10, 35, 15, 20, 18, 48, 28, 23, 38, 13, 33,
                            43, 8,  3,  6,  1,  11, 16, 21, 26, 31, 36, 41, 46, 29, 49, 34, 14,
                            39, 9,  44, 24, 4,  19, 22, 2,  32, 17, 42, 7,  47, 37, 12, 27};
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(expect[i], v[(size_t)i].tag) << "position " << i;
        EXPECT_EQ(i / 10, v[(size_t)i].key) << "position " << i;
    }
}

TEST(CQsort, TrivialInputsAreLeftAlone)
{
    g_calls = 0;
    eci_c_qsort(nullptr, 0, sizeof(Item), by_key, nullptr);
    Item one = {5, 'x'};
    g_seen_user = nullptr;
    eci_c_qsort(&one, 1, sizeof one, by_key, nullptr);
    EXPECT_EQ(0, g_calls);
    EXPECT_EQ(5, one.key);

    std::vector<Item> same(100, Item{7, 3});
    sort_items(same);
    for (const Item &i : same) EXPECT_EQ(3, i.tag);
}

// Equal keys that can be told apart still move: the pivot goes to the
// front first. For 100 equal keys the median of medians picks the last
// element (every median of three of equal keys is its third), which trades
// places with the first; the partition then only parks equal elements in
// place. For 7 the pivot is the middle element.
TEST(CQsort, AllEqualKeysMoveOnlyThePivot)
{
    std::vector<Item> v;
    for (int i = 0; i < 100; i++) v.push_back({7, i});
    sort_items(v);
    EXPECT_EQ(99, v[0].tag);
    EXPECT_EQ(0, v[99].tag);
    for (int i = 1; i < 99; i++) EXPECT_EQ(i, v[(size_t)i].tag);

    std::vector<Item> seven = from({7, 7, 7, 7, 7, 7, 7}, "abcdefg");
    sort_items(seven);
    EXPECT_EQ("dbcaefg", tags_of(seven));
}

TEST(CQsort, ReverseSortedInputEndsSorted)
{
    for (int n : {41, 100, 1000}) {
        std::vector<Item> v;
        for (int i = 0; i < n; i++) v.push_back({n - i, i});
        sort_items(v);
        for (int i = 0; i < n; i++) ASSERT_EQ(i + 1, v[(size_t)i].key) << "n " << n;
    }
}

int by_first_byte(const void *a, const void *b, void *)
{
    return *static_cast<const unsigned char *>(a) - *static_cast<const unsigned char *>(b);
}

// Word swaps (4-byte elements, longer aligned elements) and byte swaps (odd
// sizes, unaligned arrays) must give the same order.
TEST(CQsort, SwapUnitDoesNotChangeTheOrder)
{
    std::mt19937 rng(7);
    const int n = 500;
    std::vector<uint8_t> keys(n);
    for (auto &k : keys) k = (uint8_t)(rng() % 16);

    std::string reference;
    for (size_t size : {4u, 8u, 5u, 3u, 12u}) {
        for (size_t offset : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
            alignas(8) static uint8_t buf[n * 12 + 8];
            uint8_t *a = buf + offset;
            for (int i = 0; i < n; i++) {
                memset(a + i * size, 0, size);
                a[i * size] = keys[(size_t)i];
                // Element index in the next bytes, to identify equal keys.
                a[i * size + 1] = (uint8_t)(i & 0xFF);
                a[i * size + 2] = (uint8_t)(i >> 8);
            }
            eci_c_qsort(a, n, size, by_first_byte, nullptr);
            std::string order;
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(i == 0 || a[(i - 1) * size] <= a[i * size]);
                order += std::to_string(a[i * size + 1] | (a[i * size + 2] << 8)) + ",";
            }
            if (reference.empty()) reference = order;
            EXPECT_EQ(reference, order);
        }
    }
}

TEST(CQsort, LargeRandomInputsSortToAPermutation)
{
    std::mt19937 rng(99);
    for (int n : {7, 8, 40, 41, 1000, 100000}) {
        for (int range : {3, 1000000}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " range " << range);
            std::vector<Item> v;
            for (int i = 0; i < n; i++) v.push_back({(int32_t)(rng() % (unsigned)range), i});
            sort_items(v);
            std::vector<bool> seen((size_t)n, false);
            for (int i = 0; i < n; i++) {
                if (i > 0) {
                    ASSERT_LE(v[(size_t)i - 1].key, v[(size_t)i].key);
                }
                ASSERT_FALSE(seen[(size_t)v[(size_t)i].tag]);
                seen[(size_t)v[(size_t)i].tag] = true;
            }
        }
    }
}

}  // namespace
