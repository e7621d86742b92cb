// Saved read positions, as a reader made at a component's start reads them from its running
// information (a file another version, a damaged disk or a hand may have written).
//
// Input: the file's bytes. Decoding either refuses them, leaving no mark, or gives marks that
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "read_positions.h"

using quor::core::fw::ReadPositions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<ReadPositions> marks;
    if (!quor::core::fw::decodeReadPositions(data, size, marks)) {
        FUZZ_CHECK(marks.empty());
        return 0;
    }
    std::vector<const ReadPositions*> pointers;
    for (const ReadPositions& mark : marks) pointers.push_back(&mark);
    const std::string again = quor::core::fw::encodeReadPositions(pointers);
    FUZZ_CHECK(again == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
