// The saved read positions of a reader's columns (see read_positions.h).
#include "read_positions.h"

#include <cstring>
#include <memory>

#include "framework_column_info.h"

namespace quor::core::fw {

namespace {

constexpr char MAGIC[4] = {'Q', 'R', 'P', '1'};
constexpr uint32_t MARKS_MAX = 2;

// Shifts out the least significant byte first, whatever the host's byte order: put(out, 258, 4)
// appends 02 01 00 00.
void put(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads bytes little-endian bytes at *at when they fit before end.
bool get(const uint8_t*& at, const uint8_t* end, int bytes, uint64_t& value) {
    // Compares what is left instead of forming at + bytes, which could point past the buffer. On
    // failure neither at nor value has changed.
    if (end - at < bytes) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
    at += bytes;
    return true;
}

}  // namespace

std::string readPositionsKey(int port) { return "read_positions_" + std::to_string(port); }

std::string readPositionKey(const db::Column& column) {
    const ColumnInfo* info = frameworkInfo(column);
    if (info == nullptr) return {};
    const std::shared_ptr<const std::string> source = info->parentName();
    if (source == nullptr) return {};
    std::string key = *source;
    // The NUL keeps pairs apart that would otherwise join to the same key, such as "ab" + "c" and
    // "a" + "bc". It is pushed as a char because appending the literal "\0" would add nothing.
    key.push_back('\0');
    key += info->dataName();
    return key;
}

std::string encodeReadPositions(const std::vector<const ReadPositions*>& marks) {
    std::string out(MAGIC, sizeof MAGIC);
    put(out, marks.size(), 4);
    for (const ReadPositions* mark : marks) {
        // The cast keeps the bit pattern, so a negative time comes back unchanged when
        // decodeReadPositions casts it to int64_t.
        put(out, static_cast<uint64_t>(mark->through), 8);
        put(out, mark->behind.size(), 4);
        for (const auto& [key, position] : mark->behind) {
            put(out, static_cast<uint64_t>(position), 8);
            put(out, key.size(), 2);
            out += key;
        }
    }
    return out;
}

bool decodeReadPositions(const uint8_t* data, std::size_t size, std::vector<ReadPositions>& marks) {
    marks.clear();
    if (data == nullptr || size < sizeof MAGIC || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) return false;
    const uint8_t* at = data + sizeof MAGIC;
    const uint8_t* const end = data + size;
    uint64_t count = 0;
    // Zero marks are refused too, so the encoding of an empty list does not decode. The upper
    // bound holds before the vector below is sized by count.
    if (!get(at, end, 4, count) || count == 0 || count > MARKS_MAX) return false;
    std::vector<ReadPositions> read(count);
    for (ReadPositions& mark : read) {
        uint64_t through = 0, columns = 0;
        if (!get(at, end, 8, through) || !get(at, end, 4, columns)) return false;
        // Each entry takes at least 10 bytes: a count the rest cannot hold is damage, not a
        // reason to reserve memory for it.
        if (columns > READ_POSITIONS_MAX_COLUMNS || columns > static_cast<uint64_t>(end - at) / 10) return false;
        mark.through = static_cast<int64_t>(through);
        mark.behind.reserve(columns);
        for (uint64_t i = 0; i < columns; ++i) {
            uint64_t position = 0, length = 0;
            // The order matters: length is compared with the remaining bytes only after get has
            // filled it and moved at past it to the key.
            if (!get(at, end, 8, position) || !get(at, end, 2, length) || static_cast<uint64_t>(end - at) < length)
                return false;
            mark.behind.emplace_back(std::string(reinterpret_cast<const char*>(at), length),
                                     static_cast<int64_t>(position));
            at += length;
        }
    }
    // Bytes left over after the last mark count as damage as well.
    if (at != end) return false;
    // Only a fully decoded file reaches marks; every earlier return leaves it as cleared at the
    // top.
    marks = std::move(read);
    return true;
}

}  // namespace quor::core::fw
