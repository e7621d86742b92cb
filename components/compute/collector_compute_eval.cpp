// The compute collector's running side: the walk over a read block, the storing of each value
// of a variable in its 8-byte slot, and the expressions that value triggers.
//
// An expression X runs for a value of variable V when V is among X's triggers and the record
// has not run X for V yet. Running it marks X with every trigger listed up to V, so that
//   triggers [x, y], x then y in one record: X runs for x and again for y;
//   triggers [y, x], x then y in one record: X runs once (y was marked when x came).
#include <cstring>
#include <set>

#include "collector_compute.h"

namespace corvantaquor::component::standard::compute {

namespace {

void addNamedError(QUOR_STATUS status, int index, const std::string& name) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_STR;
    info._error_parameter[0].str = name.c_str();
    quor_status_add_error(status, info);
}

_Variable* findVariable(_Context* context, const std::string& name) {
    for (_Variable& v : context->variables)
        if (v.name == name) return &v;
    return nullptr;
}

// Stores the value in the variable's slot; false when the value is too short for its type (it
// is then not used at all).
bool setLastData(_Context* context, const std::string& name, const QUOR_DATA_TYPE& type, const EntryView& entry) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== set_last_data start === (variable_name=%s / data_type.type=%d / data_type.array=%d)",
             name.c_str(), type.type, type.array);
    _Variable* v = findVariable(context, name);
    if (v == nullptr) return false;
    const uint32_t bytes = slot_size(type.type);
    if (bytes == 0) {
        v->data_type = type;
        CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "Unsupported data type : %d", type.type);
    } else if (entry.size < bytes) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "value of %u bytes is too short for data type %d", entry.size, type.type);
        return false;
    } else {
        v->data_type = type;
        std::memcpy(v->last_data, entry.data, bytes);  // the first element of an array
        v->last_data_size = bytes;
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== set_last_data end === (return=%s)", "true");
    return true;
}

bool checkExpressionTrigger(_Context* context, const _Expression& x, const std::string& variable) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== check_expression_trigger start ===");
    std::set<std::string> scanned;
    bool listed = false;
    for (const std::string& trigger : x.triggers) {
        scanned.insert(trigger);
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[trigger] check_trigger_set insert (trigger=%s)", trigger.c_str());
        if (trigger == variable) {
            listed = true;
            break;
        }
    }
    bool run = false;
    if (listed) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[trigger] executed_trigger_set (count=%d)",
                 static_cast<int>(context->executed_trigger_set.size()));
        if (context->executed_trigger_set.count(x.output_name + variable) != 0) {
            CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE,
                     "[trigger] Matches trigger, but has already executed on the same time axis (trigger=%s)",
                     variable.c_str());
        } else {
            for (const std::string& trigger : scanned) {
                context->executed_trigger_set.insert(x.output_name + trigger);
                CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[trigger] executed_trigger_set insert (trigger=%s)", trigger.c_str());
            }
            run = true;
        }
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== check_expression_trigger end === (%s=%s)", variable.c_str(),
             run ? "true" : "false");
    return run;
}

// The last value of the variable named name, or null when there is none to use.
const _Variable* getLastData(_Context* context, const std::string& name) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== get_last_data start === (variable_name=%s)", name.c_str());
    const _Variable* v = findVariable(context, name);
    const _Variable* usable = nullptr;
    if (v != nullptr) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[%s] data_type=%d stat_type=%s", name.c_str(), v->data_type.type,
                 v->stat_type.c_str());
        if (v->data_type.type == 0)
            CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[%s] data not registerd.", name.c_str());
        else if (slot_size(v->data_type.type) == 0)
            CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "Unsupported data type : %d", v->data_type.type);
        else
            usable = v;
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== get_last_data end === (return=%s)", usable != nullptr ? "true" : "false");
    return usable;
}

enum class Computed { done, skipped, failed };

Computed compute(_Context* context, const _Expression& x, unsigned char out[8]) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== compute start ===");
    for (const _Variable& w : context->variables) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> variables loop start (variable.name=%s)", w.name.c_str());
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> eci_exp_search_var");
        eci_exp_var_t* handle = eci_exp_search_var(x.eciexp, w.name.c_str());
        if (handle == nullptr) {
            CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> variable is not used. (expression=%s) / (variable.name=%s)",
                     x.expression.c_str(), w.name.c_str());
            continue;
        }
        const _Variable* last = getLastData(context, w.name);
        if (last == nullptr) {
            CC_LOG(context->component, QUOR_LOG_LEVEL_DEBUG, "---> Last data is null. (variable.name=%s)", w.name.c_str());
            return Computed::skipped;
        }
        const int rc = eci_exp_dset_var(handle, eci_data_type_list(last->data_type.type), last->last_data,
                                        static_cast<int32_t>(last->last_data_size));
        if (rc != 0) {
            CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "eci_exp_dset_var is error. (%d)", rc);
            return Computed::failed;
        }
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> variables loop end");
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> eci_exp_run_expr start");
    unsigned char result[8] = {};
    const int rc = eci_exp_run_expr(x.eciexp, evaluation_type(x.data_type.type), result);
    if (rc != 0) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "eci_exp_run_expr is error. (%d)", rc);
        return Computed::failed;
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "---> eci_exp_run_expr end (%d)", 0);
    narrow_result(x.data_type.type, result, out);
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== compute end === (rtn=%s)", "true");
    return Computed::done;
}

bool insertOutcolumnData(_Context* context, const _Expression& x, const unsigned char value[8], quor_time_t t) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "[target expression] outout_name=%s / expression=%s / expression_data_type=%d",
             x.output_name.c_str(), x.expression.c_str(), x.data_type.type);
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== insert_outcolumn_data start === (data_type=%d)", x.data_type.type);
    if (slot_size(x.data_type.type) == 0) {
        CC_LOG(context->component, QUOR_LOG_LEVEL_ERROR, "Unsupported data type");
        return false;
    }
    const auto column = context->outcolumns.find(x.output_name);
    if (column == context->outcolumns.end() || !quor_outcolumn_insert_ts(column->second, value, t)) return false;
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== insert_outcolumn_data end ===");
    return true;
}

bool fail(QUOR_COMPONENT component, QUOR_STATUS status, int index, const _Expression& x, const char* what) {
    CC_LOG(component, QUOR_LOG_LEVEL_DEBUG, "%s", what);
    addNamedError(status, index, x.output_name);
    quor_component_register_status(component, status);
    return false;
}

}  // namespace

std::string get_variable_name(const _Context* context, const std::string& source, const std::string& data,
                              const std::string& stat) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== get_variable_name start ===");
    std::string name;
    for (const _Variable& v : context->variables) {
        if (v.source_name == source && v.data_name == data && v.stat_type == stat) {
            name = v.name;
            break;
        }
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== get_variable_name end === (rtn=%s)", name.c_str());
    return name;
}

bool execute_target_data_process(_Context* context, QUOR_COMPONENT component, QUOR_STATUS status,
                                 const EntryView& entry, const std::string& variable_name,
                                 const QUOR_DATA_TYPE& type, quor_time_t timestamp) {
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== execute_target_data_process start ===");
    if (!setLastData(context, variable_name, type, entry)) return true;
    for (const _Expression& x : context->expressions) {
        const bool run = checkExpressionTrigger(context, x, variable_name);
        CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "target expression outout_name=%s (is_trigger=%s)", x.output_name.c_str(),
                 run ? "true" : "false");
        if (!run) continue;
        unsigned char value[8];
        const Computed computed = compute(context, x, value);
        if (computed == Computed::skipped) continue;
        if (computed == Computed::failed) return fail(component, status, CC_COMPUTE_ERROR, x, "compute = false");
        if (!insertOutcolumnData(context, x, value, timestamp))
            return fail(component, status, CC_OUTCOLUMN_INSERT_ERROR, x, "insert_outcolumn_data = false");
    }
    CC_LOG(context->component, QUOR_LOG_LEVEL_TRACE, "=== execute_target_data_process end === (rtn=%s)", "true");
    return true;
}

}  // namespace corvantaquor::component::standard::compute
