// Read blocks built byte by byte, as the framework lays them out (quorframework.h), for the
// walk's tests, its fuzz target and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorframework.h"

namespace compute_testing {

// One record: entries (position, value bytes) at one time stamp; slots positions without one
// get offset 0.
inline std::string record(uint64_t ts, uint16_t count, const std::vector<std::pair<int, std::string>>& entries) {
    std::string out(sizeof(QUOR_RECORD) + 4u * count, '\0');
    std::vector<uint32_t> offsets(count, 0);
    for (const auto& [position, value] : entries) {
        offsets[static_cast<size_t>(position)] = static_cast<uint32_t>(out.size());
        QUOR_RECORD_DATA head{};
        head.index = static_cast<uint16_t>(position);
        head.data_size = static_cast<uint32_t>(value.size());
        head.timestamp = ts;
        out.append(reinterpret_cast<const char*>(&head), sizeof head);
        out += value;
    }
    QUOR_RECORD head{};
    head.data_count = count;
    head.data_size = static_cast<uint32_t>(out.size());
    head.timestamp = ts;
    std::memcpy(out.data(), &head, sizeof head);
    // A record of no slots has no offset table: an empty vector's data() may be null, which
    // memcpy must not be given even for no bytes.
    if (count != 0) std::memcpy(out.data() + sizeof head, offsets.data(), 4u * count);
    return out;
}

template <typename T>
std::string bytes(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace compute_testing
