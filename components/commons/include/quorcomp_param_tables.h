// The parameter table of every component type, each defined beside its component's code. The
// components read their own; the tests read them all: the reference test holds
// docs/components.md against them, and the start check (scripts/check_starts.py, through
// quorcomp_parameter_tables_dump) makes its bad parameters from them.
#pragma once

#include <vector>

#include "quorcomp_params.h"

namespace quorcomp::params::tables {

// One declaration per component type: Table <type>();
Table csv_serializer();
Table json_serializer();
Table file_emitter();
Table dbquery();
Table plc_reader();
Table plc_writer();
Table event_trigger();
Table event_data();
Table compute_collector();
Table basic_statistics();
Table moving_average();
Table fft();

// A type as GET /componentbases/ names it, and its table.
struct Registered {
    const char* type_name;
    Table (*table)();
};

inline std::vector<Registered> all_types() {
    return {
        // {"<type name>", <type>},
        {"Csv serializer", csv_serializer},
        {"Json serializer", json_serializer},
        {"File emitter", file_emitter},
        {"DBクエリ処理", dbquery},
        {"PLC reader", plc_reader},
        {"PLC writer", plc_writer},
        {"Event Trigger", event_trigger},
        {"Event Data", event_data},
        {"compute collector", compute_collector},
        {"Analysis basic statistics2", basic_statistics},
        {"Analysis moving average", moving_average},
        {"FFT", fft},
    };
}

}  // namespace quorcomp::params::tables
