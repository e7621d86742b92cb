// Records and in-columns for the serializer tests, built byte by byte in the framework's record
// layout: a record header, one offset per item (0 for an absent item), then the items.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "quorframework.h"

namespace serializer_records {

// 2024-03-05T06:07:08Z
inline constexpr quor_time_t T0 = 1709618828ULL * 1000000000ULL;
inline constexpr quor_time_t S = 1000000000ULL;

// One item of a record: absent (offset 0), or a value of the given bytes (may be empty).
struct Item {
    bool present = true;
    std::string bytes;
};
template <typename T>
Item val(std::initializer_list<T> values) {
    Item item;
    for (T v : values) item.bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    return item;
}
inline Item text(const std::string& s) { return Item{true, s}; }
inline const Item ABSENT{false, ""};
inline const Item EMPTY{true, ""};

struct Rec {
    quor_time_t ts;
    std::vector<Item> items;
    uint8_t type = 0;
};

inline std::string build(const Rec& rec) {
    const size_t head = sizeof(QUOR_RECORD) + 4 * rec.items.size();
    std::string body;
    std::vector<uint32_t> offsets;
    for (size_t i = 0; i < rec.items.size(); ++i) {
        const Item& it = rec.items[i];
        if (!it.present) {
            offsets.push_back(0);
            continue;
        }
        offsets.push_back(static_cast<uint32_t>(head + body.size()));
        QUOR_RECORD_DATA d{};
        d.index = static_cast<uint16_t>(i);
        d.data_size = static_cast<uint32_t>(it.bytes.size());
        d.timestamp = rec.ts;
        body.append(reinterpret_cast<const char*>(&d), sizeof d);
        body += it.bytes;
    }
    QUOR_RECORD r{};
    r.record_type = rec.type;
    r.data_count = static_cast<uint16_t>(rec.items.size());
    r.data_size = static_cast<uint32_t>(head + body.size());
    r.timestamp = rec.ts;
    std::string out(reinterpret_cast<const char*>(&r), sizeof r);
    out.append(reinterpret_cast<const char*>(offsets.data()), 4 * offsets.size());
    return out + body;
}

inline QUOR_INCOLUMN col(const char* source, const char* name, uint8_t type, uint8_t array = 0, int stat = 0,
                         const char* output = nullptr) {
    QUOR_INCOLUMN c{};
    c.source_component = source;
    c.data_name = name;
    c.output_name = output;
    c.data_type = QUOR_DATA_TYPE{type, array};
    c.stat_type = static_cast<quor_aggregation_stat_type_t>(stat);
    return c;
}

}  // namespace serializer_records
