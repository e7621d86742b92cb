// Byte helpers of the database layer's tests: values as bytes, and the packed records of a
// multi-column read walked as a consumer walks them (fields read without assuming alignment).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "multi_column_reader.h"

namespace quor::core::db::testing {

inline std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

template <typename V>
std::vector<uint8_t> bytesOf(const V& v) {
    return bytesOf(&v, sizeof v);
}

// Element k of a packed array of doubles or int32 values.
inline double doubleAt(const std::vector<uint8_t>& v, size_t k = 0) {
    double d;
    std::memcpy(&d, v.data() + 8 * k, 8);
    return d;
}

inline int32_t int32At(const std::vector<uint8_t>& v, size_t k = 0) {
    int32_t i;
    std::memcpy(&i, v.data() + 4 * k, 4);
    return i;
}

struct RecordEntry {
    uint16_t index;
    uint16_t stat;
    uint64_t ts;
    std::vector<uint8_t> data;
};

struct WalkedRecord {
    uint8_t type;
    uint16_t count;
    uint32_t size;
    uint64_t ts;
    std::vector<RecordEntry> entries;
};

// Every record of the read, checking that entries follow the offset table of slots entries
// back to back and that the slots past data_count are 0.
inline std::vector<WalkedRecord> walkRecords(const MultiColumnData& d, uint32_t slots) {
    std::vector<WalkedRecord> out;
    uint64_t at = 0;
    while (at < d.size) {
        const uint8_t* r = d.buffer.data() + at;
        WalkedRecord w{r[0], readRecordU16(r + 2), readRecordU32(r + 4), readRecordU64(r + 8), {}};
        EXPECT_EQ(r[1], 0);
        uint32_t expected = 16 + 4 * slots;
        for (uint16_t k = 0; k < w.count; k++) {
            uint32_t off = readRecordU32(r + 16 + 4 * k);
            EXPECT_EQ(off, expected);
            const uint8_t* e = r + off;
            uint32_t size = readRecordU32(e + 4);
            w.entries.push_back({readRecordU16(e), readRecordU16(e + 2), readRecordU64(e + 8),
                                 std::vector<uint8_t>(e + 16, e + 16 + size)});
            expected += 16 + size;
        }
        for (uint32_t k = w.count; k < slots; k++) EXPECT_EQ(readRecordU32(r + 16 + 4 * k), 0u);
        EXPECT_EQ(expected, w.size);
        if (w.size == 0) break;
        out.push_back(w);
        at += w.size;
    }
    EXPECT_EQ(at, d.size);
    return out;
}

}  // namespace quor::core::db::testing
