// Prints every component type's parameter table as JSON, for the start check
// (scripts/check_starts.py), which makes its bad parameters from them:
//   {"<type name>": [{"path", "type", "required", "min", "max", "choices", "flags"}, ...], ...}
#include "quorcomp_param_tables.h"

#include <iostream>

int main() {
    using namespace quorcomp::params;
    nlohmann::json out = nlohmann::json::object();
    for (const tables::Registered& r : tables::all_types()) {
        nlohmann::json keys = nlohmann::json::array();
        for (const Key& k : r.table()) {
            nlohmann::json key = {{"path", k.path}, {"type", type_name(k.type)}, {"required", k.required}};
            if (k.min != -NO_LIMIT) key["min"] = k.min;
            if (k.max != NO_LIMIT) key["max"] = k.max;
            if (k.choices != nullptr) key["choices"] = k.choices;
            key["boolean_as_number"] = (k.flags & BOOLEAN_AS_NUMBER) != 0;
            key["out_of_range_taken"] = (k.flags & OUT_OF_RANGE_TAKEN) != 0;
            keys.push_back(key);
        }
        out[r.type_name] = keys;
    }
    std::cout << out.dump(1) << "\n";
}
