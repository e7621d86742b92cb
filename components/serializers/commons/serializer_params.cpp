// The parameter tables of the two serializers: their own keys first, then the keys both share.
// Each key's range is what its reading can keep without losing data: float_digits is kept in 8
// bits (256 wrapped to 0 digits), the counts and the time in 32 bits (-1 wrapped to a count no
// file ever reaches), max_size in KiB whose byte limit must stay within 32 bits. The text keys
// whose documented behaviour takes another text as their default, with an ERROR line, keep it:
// only their JSON type is checked.
#include <array>

#include "quorcomp_params.h"

namespace quorcomp::params::tables {

namespace {

constexpr double U32_MAX = 4294967295.0;

constexpr Key COMMON[] = {
    {"timezone", Type::Text, false, "`\"utc\"`", -NO_LIMIT, NO_LIMIT, "utc|local", OUT_OF_RANGE_TAKEN},
    {"file_change", Type::Text, false, "`\"time\"`", -NO_LIMIT, NO_LIMIT, "time|count|window", OUT_OF_RANGE_TAKEN},
    {"change_time", Type::Integer, false, "1", 0, U32_MAX},
    {"change_count", Type::Integer, false, "1", 0, U32_MAX},
    {"change_window_count", Type::Integer, false, "1", 0, U32_MAX},
    {"max_size", Type::Integer, false, "96", 0, 4194303},
    {"output_time_nano", Type::Boolean, false, "false"},
    {"use_history_on_restart", Type::Boolean, false, "false"},
    {"float_digits", Type::Integer, false, "3", 0, 255},
    {"fix_columns", Type::Array, false, "none"},
    {"fix_columns[].name", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"fix_columns[].value", Type::Text, false, "`\"\"`"},
};

constexpr Key CSV_OWN[] = {
    {"delimiter", Type::Text, false, "`\"comma\"`", -NO_LIMIT, NO_LIMIT, "comma|tab", OUT_OF_RANGE_TAKEN},
    {"newline_code", Type::Text, false, "`\"lf\"`", -NO_LIMIT, NO_LIMIT, "lf|crlf", OUT_OF_RANGE_TAKEN},
    {"bom", Type::Boolean, false, "false"},
    {"header", Type::Boolean, false, "false"},
    {"fix_column_position", Type::Text, false, "`\"first\"`", -NO_LIMIT, NO_LIMIT, "first|last", OUT_OF_RANGE_TAKEN},
};

constexpr Key JSON_OWN[] = {
    {"do_format", Type::Boolean, false, "false"},
    {"indent", Type::Integer, false, "0", 0, 255},
};

template <std::size_t N>
constexpr std::array<Key, N + std::size(COMMON)> with_common(const Key (&own)[N]) {
    std::array<Key, N + std::size(COMMON)> all{};
    std::size_t at = 0;
    for (const Key& k : own) all[at++] = k;
    for (const Key& k : COMMON) all[at++] = k;
    return all;
}

constexpr auto CSV = with_common(CSV_OWN);
constexpr auto JSON = with_common(JSON_OWN);

}  // namespace

Table csv_serializer() { return CSV; }
Table json_serializer() { return JSON; }

}  // namespace quorcomp::params::tables
