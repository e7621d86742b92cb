// The compute collector's parameter, a JSON text an HTTP client sent. Its keys, their types and
// allowed texts are first held against the type's table (collector_compute_params.cpp); then:
//
//   key            where              JSON type                  required    default  rule
//   variables      top level          object: name -> variable   yes, >= 1   -        members in order, each once
//   source_name    variable object    string                     yes, not "" -        exact source component
//   data_name      variable object    string                     yes, not "" -        exact data name
//   stat_type      variable object    string                     no          "NONE"   exact statistic name
//   expressions    top level          array of expressions       yes, 1..999 -
//   output_name    expression object  string                     no          ""       out-column on out-port 1
//   expression     expression object  string                     yes         -        expression language
//   data_type      expression object  string                     yes         -        "int8".."double"
//   triggers       expression object  array                      yes, >= 1   -        variable names, '"' removed
//
// Text values: a string gives its text, null gives "", anything else its JSON text. The first
// failure ends the reading; every failure names one error row (ConfigFailure).
#include <json-c/json.h>

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>

#include <sdts_col.h>

#include "client_regex.h"
#include "collector_compute.h"
#include "echo_text.h"
#include "quorcomp_json_c.h"
#include "quorcomp_param_tables.h"

namespace corvantaquor::component::standard::compute {

namespace {

struct JsonRelease {
    void operator()(json_object* o) const { json_object_put(o); }
};

// A text of the parameter as a log line and a status error repeat it: cut, as every echo of a
// client's text is.
std::string forLog(const std::string& text) { return quor::core::cutForEcho(text); }
std::string forStatus(const std::string& text) { return quorcomp::params::cut_for_status(text); }

ConfigFailure failWith(int index, std::vector<std::string> texts = {}) {
    ConfigFailure f;
    f.index = index;
    f.texts = std::move(texts);
    return f;
}

// A text value. Names are handed to the framework as C texts, so they are taken up to a NUL as
// the framework would see them; an expression is taken whole (whole), so that one holding a NUL
// is refused rather than compiled as its prefix.
std::string textOf(json_object* value, bool whole = false) {
    if (value == nullptr) return "";
    if (json_object_is_type(value, json_type_string)) {
        const char* text = json_object_get_string(value);
        return whole ? std::string(text, static_cast<size_t>(json_object_get_string_len(value))) : std::string(text);
    }
    return json_object_to_json_string(value);
}

// A member's text value, or fallback when the key is absent.
std::string getStr(json_object* object, const char* key, const char* fallback, bool whole = false) {
    quor_log(QUOR_LOG_LEVEL_TRACE, "### get_str_json start ###");
    json_object* value = nullptr;
    if (!json_object_is_type(object, json_type_object) || !json_object_object_get_ex(object, key, &value)) {
        quor_log(QUOR_LOG_LEVEL_TRACE, "### get_str_json end ###");
        return fallback;
    }
    return textOf(value, whole);
}

int countSame(const std::vector<_Variable>& variables, const _Variable& v) {
    quor_log(QUOR_LOG_LEVEL_TRACE, "=== check_duplicate_variable_name start ===");
    int count = 0;
    for (const _Variable& other : variables)
        if (other.source_name == v.source_name && other.data_name == v.data_name && other.stat_type == v.stat_type)
            ++count;
    quor_log(QUOR_LOG_LEVEL_TRACE, "=== check_duplicate_variable_name end === (rtn=%s)", count < 2 ? "true" : "false");
    return count;
}

bool readVariables(json_object* root, _Context& context, ConfigFailure& failure) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== get_variables start ===");
    json_object* variables = nullptr;
    if (json_object_is_type(root, json_type_object) && json_object_object_get_ex(root, "variables", &variables) &&
        json_object_is_type(variables, json_type_object)) {
        json_object_object_foreach(variables, name, member) {
            // A variable that is no object would take the defaults and never be fed.
            if (!json_object_is_type(member, json_type_object)) {
                const std::string place = quorcomp::params::cut_for_status(std::string("variables.") + name);
                const std::string value = quorcomp::params::cut_for_status(textOf(member));
                quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):must be an object, not %s",
                         place.c_str(), value.c_str());
                failure = failWith(CC_PARAMETER_FORMAT_ERROR, {place, value});
                return false;
            }
            _Variable v;
            v.name = name;
            v.source_name = getStr(member, "source_name", "");
            v.data_name = getStr(member, "data_name", "");
            v.stat_type = getStr(member, "stat_type", STAT_TYPE_NONE_MARK);
            // No column has an empty source or data name: such a variable would never be fed.
            for (const auto& [key, text] : {std::pair{"source_name", &v.source_name}, {"data_name", &v.data_name}}) {
                if (!text->empty()) continue;
                const std::string place =
                    quorcomp::params::cut_for_status(std::string("variables.") + name + "." + key);
                quor_log(QUOR_LOG_LEVEL_ERROR,
                         "configuration is invalid(attribute='%s'):must name the column feeding the variable, not \"\"",
                         place.c_str());
                failure = failWith(CC_PARAMETER_FORMAT_ERROR, {place, ""});
                return false;
            }
            context.variables.push_back(v);
            const int same = countSame(context.variables, context.variables.back());
            if (same >= 2) {
                quor_log(QUOR_LOG_LEVEL_DEBUG, "variable settings are not unique. (count = %d)", same);
                quor_log(QUOR_LOG_LEVEL_ERROR, "variable settings are not unique.");
                failure = failWith(CC_VARIABLE_NOT_UNIQUE_ERROR,
                                   {forStatus(v.source_name), forStatus(v.data_name), forStatus(v.stat_type)});
                quor_log(QUOR_LOG_LEVEL_ERROR, "get variables error.");
                return false;
            }
            quor_log(QUOR_LOG_LEVEL_DEBUG, "[variables] name=%s / source_name=%s / data_name=%s / stat_type=%s",
                     forLog(v.name).c_str(), forLog(v.source_name).c_str(), forLog(v.data_name).c_str(),
                     forLog(v.stat_type).c_str());
        }
    }
    if (context.variables.empty()) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "variables not found.");
        failure = failWith(CC_PARAMETER_FORMAT_ERROR, {"variables"});
        quor_log(QUOR_LOG_LEVEL_ERROR, "get variables error.");
        return false;
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== get_variables end === (variable_count=%d)",
             static_cast<int>(context.variables.size()));
    return true;
}

// A trigger element's name: its text (its JSON text for other values) without any '"'.
std::string triggerName(json_object* element) {
    std::string text = json_object_is_type(element, json_type_string) ? std::string(json_object_get_string(element))
                                                                        : textOf(element);
    std::string out;
    for (char c : text)
        if (c != '"') out += c;
    return out;
}

bool isVariable(const _Context& context, const std::string& name) {
    quor_log(QUOR_LOG_LEVEL_TRACE, "=== check_variable_name start ===");
    bool found = false;
    for (const _Variable& v : context.variables) found = found || v.name == name;
    quor_log(QUOR_LOG_LEVEL_TRACE, "=== check_variable_name end === (return=%s)", found ? "true" : "false");
    return found;
}

bool sameType(const QUOR_DATA_TYPE& a, const QUOR_DATA_TYPE& b) { return a.type == b.type && a.array == b.array; }

bool readExpressions(json_object* root, _Context& context, const ColumnCreator& create, ConfigFailure& failure) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== get_expression_count_json start ===");
    json_object* expressions = nullptr;
    int count = 0;
    if (json_object_is_type(root, json_type_object) && json_object_object_get_ex(root, "expressions", &expressions) &&
        json_object_is_type(expressions, json_type_array))
        count = static_cast<int>(json_object_array_length(expressions));
    quor_log(QUOR_LOG_LEVEL_DEBUG, "### get_expression_count_json end ###");
    context.expression_count = count;
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== get_expressions start ===");
    if (count == 0 || count > EXPRESSION_COUNT_MAX) {
        quor_log(QUOR_LOG_LEVEL_ERROR, count == 0 ? " expressions not found." : "too many expressions.");
        failure = failWith(CC_PARAMETER_FORMAT_ERROR, {"expressions"});
        quor_log(QUOR_LOG_LEVEL_ERROR, "get expressions error.");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        json_object* item = json_object_array_get_idx(expressions, static_cast<size_t>(i));
        _Expression x;
        x.output_name = getStr(item, "output_name", "");
        x.expression = getStr(item, "expression", "", true);
        const std::string typeName = getStr(item, "data_type", "");
        x.data_type = QUOR_DATA_TYPE{quor_data_type_list(typeName), 0};
        json_object* triggers = nullptr;
        if (json_object_is_type(item, json_type_object) && json_object_object_get_ex(item, "triggers", &triggers) &&
            json_object_is_type(triggers, json_type_array)) {
            const size_t n = json_object_array_length(triggers);
            for (size_t k = 0; k < n; ++k) x.triggers.push_back(triggerName(json_object_array_get_idx(triggers, k)));
        }
        if (x.triggers.empty()) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "No trigger specified.");
            failure = failWith(CC_NO_TRIGGER_SPECIFIED, {forStatus(x.output_name)});
            quor_log(QUOR_LOG_LEVEL_ERROR, "get expressions error.");
            return false;
        }
        // A trigger naming no variable never fires: an expression with only such triggers
        // would never run.
        for (const std::string& t : x.triggers) {
            if (isVariable(context, t)) continue;
            quor_log(QUOR_LOG_LEVEL_ERROR, "Unknown variable(%s) in triggers of \"%s\"", forLog(t).c_str(),
                     forLog(x.output_name).c_str());
            failure = failWith(CC_SOME_VARIABLE_NOT_SPECIFIED, {forStatus(x.output_name), forStatus(t)});
            quor_log(QUOR_LOG_LEVEL_ERROR, "get expressions error.");
            return false;
        }
        context.expressions.push_back(x);
        // One column cannot hold results narrowed to two types.
        const auto known = context.outcolumn_types.find(x.output_name);
        QUOR_OUTCOLUMN column = nullptr;
        if (known == context.outcolumn_types.end() || sameType(known->second, x.data_type))
            column = create(x.output_name, x.data_type);
        else
            quor_log(QUOR_LOG_LEVEL_ERROR, "output '%s' is declared with two data types", forLog(x.output_name).c_str());
        if (column == nullptr && quor_get_api_error().db_errno == SDTS_E_LONGNAME) {
            // The out-column's name in the database holds the instance id, the port, the name
            // and the column's settings in 255 bytes: the part the parameter can shorten is the
            // name, so the refusal names its key.
            const std::string place = "expressions[" + std::to_string(i) + "].output_name";
            quor_log(QUOR_LOG_LEVEL_ERROR,
                     "%s: must be shorter: the out-column's name in the database (the instance id, the port, "
                     "output_name and the column's settings) holds at most 255 bytes, not %s (%zu bytes)",
                     place.c_str(), forLog(x.output_name).c_str(), x.output_name.size());
            failure = failWith(CC_PARAMETER_FORMAT_ERROR, {place, forStatus(x.output_name)});
            return false;
        }
        if (column == nullptr) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "quor_outport_create_column = null");
            failure = failWith(CC_OUTCOLUMN_CREATE_ERROR, {forStatus(x.output_name)});
            quor_log(QUOR_LOG_LEVEL_ERROR, "get expressions error.");
            return false;
        }
        context.outcolumns.emplace(x.output_name, column);
        context.outcolumn_types.emplace(x.output_name, x.data_type);
        std::string list;
        for (const std::string& t : x.triggers) list += t + ",";
        quor_log(QUOR_LOG_LEVEL_DEBUG, "[expressions] output_name=%s / expression=%s / data_type=%s / triggers=%s",
                 forLog(x.output_name).c_str(), forLog(x.expression).c_str(), typeName.c_str(), forLog(list).c_str());
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== get_expressions end === (count=%d / return=%s)", count, "true");
    return true;
}

bool validateExpression(const _Context& context, const _Expression& x, ConfigFailure& failure) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== validate_expression start ===");
    static const std::regex globals = [] {
        quor::core::utils::fillNarrowCache();
        return std::regex(GV_REGEX, std::regex::ECMAScript);
    }();
    int count = 0;
    eci_exp_var_iter_t it = eci_exp_var_iterator(x.eciexp);
    for (eci_exp_var_t* v; (v = eci_exp_var_iter_next(&it)) != nullptr;) {
        ++count;
        const char* raw = eci_exp_var_name(v);
        const std::string name = raw != nullptr ? raw : "";
        if (std::regex_match(name, globals)) {
            quor_log(QUOR_LOG_LEVEL_DEBUG, "Match Global Parameter (%s)", forLog(name).c_str());
            continue;
        }
        if (!isVariable(context, name)) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Unknown variable(%s) in expression \"%s\"\n", forLog(name).c_str(),
                     forLog(x.expression).c_str());
            failure = failWith(CC_SOME_VARIABLE_NOT_SPECIFIED, {forStatus(x.output_name), forStatus(name)});
            quor_log(QUOR_LOG_LEVEL_ERROR, "Varidate expression error.");
            return false;
        }
    }
    if (count == 0) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "No variable specified.");
        failure = failWith(CC_NO_VARIABLE_SPECIFIED, {forStatus(x.output_name)});
        quor_log(QUOR_LOG_LEVEL_ERROR, "Varidate expression error.");
        return false;
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== validate_expression end === (return %s)", "true");
    return true;
}

bool compileOne(_Context& context, _Expression& x, ConfigFailure& failure) {
    // The engine reads the text up to a NUL: a text holding one would compute only its prefix.
    if (x.expression.find('\0') == std::string::npos) x.eciexp = eci_exp_create(x.expression.c_str());
    quor_log(QUOR_LOG_LEVEL_DEBUG, "eciexp address: %p", static_cast<void*>(x.eciexp));
    if (x.eciexp == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to create expression object.");
        failure = failWith(CC_EXPRESSION_FORMAT_ERROR, {forStatus(x.output_name)});
        return false;
    }
    const int check = eci_exp_check(x.expression.c_str());
    if (check < 1) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to expression check");
        failure = failWith(CC_ERROR_EVALUATION_ERROR, {forStatus(x.output_name)});
        failure.has_number = true;
        failure.number = check;
        return false;
    }
    return validateExpression(context, x, failure);
}

bool compileAll(_Context& context, ConfigFailure& failure) {
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== make_eciexp start ===");
    for (_Expression& x : context.expressions) {
        if (!compileOne(context, x, failure)) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "make eciexp error.");
            return false;
        }
    }
    quor_log(QUOR_LOG_LEVEL_DEBUG, "=== make_eciexp end === (return=%s)", "true");
    return true;
}

}  // namespace

_Context::~_Context() {
    for (_Expression& x : expressions) {
        eci_exp_destroy(x.eciexp);
        x.eciexp = nullptr;
    }
}

bool read_configuration(const char* text, _Context& context, const ColumnCreator& create, ConfigFailure& failure) {
    const char* param = text != nullptr ? text : "";
    quor_log(QUOR_LOG_LEVEL_INFO, "param=%s", quor::core::cutForEcho(param).c_str());
    // json-c would refuse it too, without saying why.
    if (const std::size_t at = quorcomp::json_excess_nesting(param); at != std::string_view::npos) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter: %s", quorcomp::json_nesting_refusal(at).c_str());
        failure = failWith(CC_PARAMETER_PARSE_ERROR);
        return false;
    }
    std::unique_ptr<json_object, JsonRelease> root(quorcomp::parse_json_c(param));
    // The table is held against the same text as read by the check's own parser: a text that
    // only the lenient one takes (trailing text, comments) is no parameter either.
    const nlohmann::json checked = nlohmann::json::parse(param, nullptr, false);
    if (!root || checked.is_discarded()) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not parse parameter [%s]", quor::core::cutForEcho(param).c_str());
        failure = failWith(CC_PARAMETER_PARSE_ERROR);
        return false;
    }
    // Both readers keep the last of two members of one name: a variable given twice would lose
    // one of its settings without a word.
    if (std::optional<std::string> twice = quorcomp::params::first_duplicate_key(param)) {
        quor_log(QUOR_LOG_LEVEL_ERROR,
                 "configuration is invalid(attribute='%s'):is given twice in one object, and one would silently "
                 "replace the other",
                 twice->c_str());
        failure = failWith(CC_PARAMETER_FORMAT_ERROR, {*twice});
        return false;
    }
    if (auto fault = quorcomp::params::check(checked, quorcomp::params::tables::compute_collector())) {
        const std::string line = fault->text();
        quor_log(QUOR_LOG_LEVEL_ERROR, "configuration is invalid(attribute='%s'):%s", fault->path.c_str(),
                 line.c_str() + fault->path.size() + 2);  // after "<path>: "
        failure = failWith(CC_PARAMETER_FORMAT_ERROR, {fault->path, fault->value});
        return false;
    }
    if (!readVariables(root.get(), context, failure) || !readExpressions(root.get(), context, create, failure) ||
        !compileAll(context, failure))
        return false;
    prepare_evaluation(context);
    return true;
}

bool check_statistics_carried(const _Context& context, const QUOR_INCOLUMN_LIST* list, ConfigFailure& failure) {
    const int columns = list != nullptr && list->incolumns != nullptr ? list->column_count : 0;
    // With nothing connected yet the in-port may still bring statistics.
    if (columns == 0) return true;
    for (int i = 0; i < columns; ++i)
        if (list->incolumns[i].stat_type != QUOR_AGGREGATION_STAT_TYPE_NONE) return true;
    for (const _Variable& v : context.variables) {
        if (v.stat_type == STAT_TYPE_NONE_MARK) continue;
        const std::string place = quorcomp::params::cut_for_status("variables." + v.name + ".stat_type");
        quor_log(QUOR_LOG_LEVEL_ERROR,
                 "configuration is invalid(attribute='%s'):needs an in-port that carries statistics (its in-port "
                 "setting asks for them), and this one carries none, not %s",
                 place.c_str(), v.stat_type.c_str());
        failure = failWith(CC_PARAMETER_FORMAT_ERROR, {place, v.stat_type});
        return false;
    }
    return true;
}

}  // namespace corvantaquor::component::standard::compute
