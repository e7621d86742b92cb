// The parameter table of every component type, each defined beside its component's code. The
// components read their own; the reference test reads them all and holds docs/components.md
// against them.
#pragma once

#include "quorcomp_params.h"

namespace quorcomp::params::tables {

// One line per component type: Table <type>();
// (The component helpers add theirs here, in the order of docs/components.md.)
Table event_trigger();
Table event_data();
Table compute_collector();
Table basic_statistics();
Table moving_average();
Table fft();

}  // namespace quorcomp::params::tables
