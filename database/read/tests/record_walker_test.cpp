// The record walker over damaged buffers: each damaged size or offset ends the walk with its
// error (sticky), never a loop or a read past the buffer; offset 0 gives the shared empty entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "multi_column_reader.h"

namespace quor::core::db {
namespace {

// Writes v little-endian whatever the host's byte order. The four bytes at `at` must already
// exist, as nothing here grows the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One record at time 7 with two slots: entry 0 of 3 data bytes, slot 1 empty (offset 0).
std::vector<uint8_t> goodRecord() {
    // Header of 16 bytes, two 4-byte offsets, an entry header of 16 and 3 data bytes make 43. The
    // zero fill also leaves the second offset at 0.
    std::vector<uint8_t> b(16 + 8 + 16 + 3, 0);
    b[2] = 2;                       // data_count
    put32(b, 4, static_cast<uint32_t>(b.size()));
    b[8] = 7;                       // timestamp
    // The first entry starts right behind the offset table: 16 + 2 * 4 = 24, so its data starts at
    // 24 + 16 = 40.
    put32(b, 16, 24);               // offset[0]
    b[24] = 5;                      // entry index
    put32(b, 28, 3);                // entry data_size
    b[40] = 'a', b[41] = 'b', b[42] = 'c';
    return b;
}

TEST(RecordWalker, GoodRecordsAndTheEmptyEntry) {
    std::vector<uint8_t> two = goodRecord();
    std::vector<uint8_t> second = goodRecord();
    two.insert(two.end(), second.begin(), second.end());
    // The second record starts at byte 43, so the walk also has to cope with records off any
    // alignment.
    RecordWalker walker(two.data(), two.size());
    RecordView r;
    for (int n = 0; n < 2; n++) {
        ASSERT_EQ(walker.next(r), RecordWalkStatus::Ok);
        EXPECT_EQ(r.timestamp, 7u);
        EXPECT_EQ(r.dataCount, 2u);
        RecordEntryView e{};
        ASSERT_EQ(r.entry(0, e), RecordWalkStatus::Ok);
        EXPECT_EQ(e.header.index, 5u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.header.dataSize), "abc");
        ASSERT_EQ(r.entry(1, e), RecordWalkStatus::Ok);
        EXPECT_EQ(e.data, nullptr);
        EXPECT_EQ(e.header.dataSize, RecordData::NoData.dataSize);
        // Only slots 0 and 1 exist; a slot number equal to the count is already refused.
        EXPECT_EQ(r.entry(2, e), RecordWalkStatus::OffsetOutsideRecord);
    }
    EXPECT_EQ(walker.next(r), RecordWalkStatus::End);
    EXPECT_EQ(walker.next(r), RecordWalkStatus::End);
    EXPECT_EQ(RecordWalker(nullptr, 0).next(r), RecordWalkStatus::End);
}

TEST(RecordWalker, DamagedRecordsStopTheWalk) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        RecordWalkStatus record;  // what next() says
        RecordWalkStatus entry;   // what entry(0) says when next() was Ok
    };
    // Each case breaks one field of the 43-byte record. An entry header at 30 would end at 46, and
    // 4 data bytes from 40 would end at 44. The values near 2^32 catch sums done in 32 bits: 40 +
    // 0xFFFFFFFF wraps to 39, which would seem to fit. Where next() fails, the last field is {}
    // and is not compared.
    const Case cases[] = {
        {"size 0 would never advance", [](auto& b) { put32(b, 4, 0); }, RecordWalkStatus::RecordTooShort, {}},
        {"size 15", [](auto& b) { put32(b, 4, 15); }, RecordWalkStatus::RecordTooShort, {}},
        {"size past the buffer", [](auto& b) { put32(b, 4, 1000); }, RecordWalkStatus::RecordPastBuffer, {}},
        {"header cut", [](auto& b) { b.resize(10); }, RecordWalkStatus::RecordPastBuffer, {}},
        {"table past the record", [](auto& b) { b[2] = 0xFF, b[3] = 0xFF; }, RecordWalkStatus::TablePastRecord, {}},
        {"offset into the header", [](auto& b) { put32(b, 16, 4); }, RecordWalkStatus::Ok,
         RecordWalkStatus::OffsetOutsideRecord},
        {"offset past the record", [](auto& b) { put32(b, 16, 0xFFFFFFF0u); }, RecordWalkStatus::Ok,
         RecordWalkStatus::OffsetOutsideRecord},
        {"entry header cut by the record", [](auto& b) { put32(b, 16, 30); }, RecordWalkStatus::Ok,
         RecordWalkStatus::EntryPastRecord},
        {"entry data past the record", [](auto& b) { put32(b, 28, 4); }, RecordWalkStatus::Ok,
         RecordWalkStatus::EntryPastRecord},
        {"entry data size near 2^32", [](auto& b) { put32(b, 28, 0xFFFFFFFFu); }, RecordWalkStatus::Ok,
         RecordWalkStatus::EntryPastRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = goodRecord();
        // The damage comes before the walker is built, because the cut header case shrinks the
        // vector and the walker takes its size at construction.
        c.damage(b);
        RecordWalker walker(b.data(), b.size());
        RecordView r;
        RecordWalkStatus status = walker.next(r);
        EXPECT_EQ(status, c.record) << toString(status);
        if (status == RecordWalkStatus::Ok) {
            RecordEntryView e{};
            EXPECT_EQ(r.entry(0, e), c.entry);
            // A bad entry does not stop the walker: the record's own size is intact, so the walk
            // steps over it to the regular end.
            EXPECT_EQ(walker.next(r), RecordWalkStatus::End);
        } else {
            EXPECT_EQ(walker.next(r), c.record);  // sticky
            // The position stays at the start of the record that failed, here the first.
            EXPECT_EQ(walker.position(), 0u);
        }
    }
}

}  // namespace
}  // namespace quor::core::db
