// How far a continuous reader delivered each of its columns, saved beside a component's read
// position ("last_search_time") once what it read is durable, so that a restart resumes every
// column where it stood. The one saved time keeps its meaning: every column delivered what it
// holds up to it, but the columns listed here, each of which delivered only what lies before its
// own position (a column read behind the others, one cut at its own end at a stop, one whose late
// values were read apart into output not yet durable).
//
// Running information "read_positions_<in-port>", the last two marks saved (a kill between
// this file and "last_search_time" leaves one of them matching the saved time):
//   OFFSET  SIZE  DESCRIPTION
//   0       4     magic "QRP1"
//   4       4     marks in the file, 1 or 2 (u32 little-endian)
//   then each mark:
//   0       8     through: the read position saved with it (i64 little-endian)
//   8       4     n: columns listed (u32 little-endian)
//   12      ...   n entries: position (i64 little-endian, 8), key length k (u16 little-endian, 2),
//                 k bytes of key (the source instance's id, a NUL, the data name)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "column.h"

namespace quor::core::fw {

struct ReadPositions {
    int64_t through = 0;
    // Columns that have not delivered everything stamped up to through: key and own position.
    std::vector<std::pair<std::string, int64_t>> behind;
};

// Columns listed in one mark at most; a port has at most this many columns.
inline constexpr std::size_t READ_POSITIONS_MAX_COLUMNS = 1u << 20;

// The running information key of an in-port's marks.
std::string readPositionsKey(int port);
// A column's key across restarts (its engine column may be made anew): source id, NUL, data
// name; empty for a column the framework does not know.
std::string readPositionKey(const db::Column& column);
std::string encodeReadPositions(const std::vector<const ReadPositions*>& marks);
// Every mark of a file; false, with nothing in marks, when its bytes are damaged (each length is
// checked against what is left before it is used).
bool decodeReadPositions(const uint8_t* data, std::size_t size, std::vector<ReadPositions>& marks);

}  // namespace quor::core::fw
