// The file emitter's parameter table. "output_dir" has no default: without it the copies would
// go nowhere while the instance ran. "keep_hour" below 0 used to delete nothing, silently;
// "file_delete_interval" is kept in 32 bits, and 0 turns the deletion off (a pass without pause
// would spin and flood the log).
#include "quorcomp_params.h"

namespace quorcomp::params::tables {

namespace {

constexpr Key FILE_EMITTER[] = {
    {"output_dir", Type::Text, true, "required"},
    {"section", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"keep_hour", Type::Integer, false, "1", 0, 2147483647},
    {"timezone", Type::Text, false, "`\"local\"`", -NO_LIMIT, NO_LIMIT, "utc|local", OUT_OF_RANGE_TAKEN},
    {"use_history_on_restart", Type::Boolean, false, "false"},
    {"file_delete_interval", Type::Integer, false, "600000", 0, 4294967295.0},
};

}  // namespace

Table file_emitter() { return FILE_EMITTER; }

}  // namespace quorcomp::params::tables
