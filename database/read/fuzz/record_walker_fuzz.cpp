// The record walker over arbitrary buffers, as the component interfaces and the live value
// streams walk read results.
//
// Input: the buffer. The walk ends (End or an error) within one step per 16 bytes, every
// record and every entry it hands out lies inside the buffer, and the entries of a record lie
// inside that record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "multi_column_reader.h"

using namespace quor::core::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so that the sanitizers see any read past it.
    std::vector<uint8_t> buffer(data, data + size);
    const uint8_t* begin = buffer.data();
    const uint8_t* end = begin + size;
    RecordWalker walker(begin, size);
    RecordView r;
    size_t steps = 0;
    RecordWalkStatus status;
    while ((status = walker.next(r)) == RecordWalkStatus::Ok) {
        FUZZ_CHECK(++steps <= size / RECORD_HEADER_SIZE);
        FUZZ_CHECK(r.start >= begin && r.start + r.dataSize <= end);
        FUZZ_CHECK(r.dataSize >= RECORD_HEADER_SIZE);
        uint64_t sum = 0;
        for (uint32_t k = 0; k <= r.dataCount; k++) {
            RecordEntryView e{};
            if (r.entry(k, e) != RecordWalkStatus::Ok || e.data == nullptr) continue;
            FUZZ_CHECK(e.data - RECORD_ENTRY_HEADER_SIZE >= r.start + RECORD_HEADER_SIZE);
            FUZZ_CHECK(e.data + e.header.dataSize <= r.start + r.dataSize);
            for (uint32_t i = 0; i < e.header.dataSize; i++) sum += e.data[i];
        }
        (void)sum;
    }
    FUZZ_CHECK(walker.next(r) == status);
    return 0;
}
