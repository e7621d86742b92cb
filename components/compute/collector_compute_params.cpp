// The compute collector's parameter table: its variables and expressions with the keys of each.
// docs/components.md states the same keys (held by quorcomp_parameter_tests).
//
// What one key cannot say is checked by the reader: at least one variable, each an object naming
// its column (no empty name), no member given twice, a statistic only from an in-port that
// carries statistics, 1 to 999 expressions, at least one trigger, each trigger and each name an
// expression uses naming a variable, an expression that compiles.
#include "quorcomp_params.h"

namespace quorcomp::params::tables {

namespace {

const Key COMPUTE_COLLECTOR[] = {
    {"variables", Type::Object, true, "required"},
    {"variables.<name>.source_name", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    {"variables.<name>.data_name", Type::Text, true, "required", 0, NAME_MAX_BYTES},
    // The engine's short names of the statistics an aggregating in-port delivers.
    {"variables.<name>.stat_type", Type::Text, false, "`\"NONE\"`", -NO_LIMIT, NO_LIMIT,
     "NONE|older|newer|count|sum|sumsq|sumsqd|min|max|rng|mean|var|stdev|uvar|ustdev|stder|cv"},
    {"expressions", Type::Array, true, "required"},
    {"expressions[]", Type::Object, false, ""},
    {"expressions[].output_name", Type::Text, false, "`\"\"`", 0, NAME_MAX_BYTES},
    {"expressions[].expression", Type::Text, true, "required", 0, EXPRESSION_MAX_BYTES},
    {"expressions[].data_type", Type::Text, true, "required", -NO_LIMIT, NO_LIMIT,
     "int8|int16|int32|int64|uint8|uint16|uint32|uint64|float|double"},
    // Elements other than strings name a variable by their JSON text.
    {"expressions[].triggers", Type::Array, true, "required"},
};

}  // namespace

Table compute_collector() { return COMPUTE_COLLECTOR; }

}  // namespace quorcomp::params::tables
