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

// Every record of the read through the record walker, checking that entries follow the offset
// table of slots entries back to back and that the slots past data_count are 0.
inline std::vector<WalkedRecord> walkRecords(const MultiColumnData& d, uint32_t slots) {
    std::vector<WalkedRecord> out;
    RecordWalker walker(d);
    RecordView r;
    RecordWalkStatus status;
    while ((status = walker.next(r)) == RecordWalkStatus::Ok) {
        WalkedRecord w{r.type, r.dataCount, r.dataSize, r.timestamp, {}};
        EXPECT_EQ(r.start[1], 0);
        uint32_t expected = 16 + 4 * slots;
        for (uint16_t k = 0; k < w.count; k++) {
            EXPECT_EQ(readRecordU32(r.start + 16 + 4 * k), expected);
            RecordEntryView e{};
            EXPECT_EQ(r.entry(k, e), RecordWalkStatus::Ok);
            if (e.data == nullptr) break;
            w.entries.push_back({e.header.index, e.header.statType, e.header.timestamp,
                                 std::vector<uint8_t>(e.data, e.data + e.header.dataSize)});
            expected += 16 + e.header.dataSize;
        }
        for (uint32_t k = w.count; k < slots; k++) EXPECT_EQ(readRecordU32(r.start + 16 + 4 * k), 0u);
        EXPECT_EQ(expected, w.size);
        out.push_back(w);
    }
    EXPECT_EQ(status, RecordWalkStatus::End) << toString(status);
    EXPECT_EQ(walker.position(), d.size);
    return out;
}

}  // namespace quor::core::db::testing
