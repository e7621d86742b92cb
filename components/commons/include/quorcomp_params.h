// Parameter tables of component types: every key a type documents, with its JSON type, its
// documented default and what it allows, held once in the type's code. A start checks the
// parameter against the table before anything else reads it, so a wrong value fails the start
// naming the key and the value, instead of being cut, wrapped or replaced by a default; the
// reference (docs/components.md) is held against the same tables by a test, so the two cannot
// drift apart.
//
// A key's path names where it sits in the parameter object:
//   "float_digits"                       a member of the top-level object
//   "start_event.setting_option"         a member of a member
//   "registers[].interval"               a member of every element of an array
//   "variables.<name>.source_name"       a member of every member of an object (any name)
// A key whose parent is absent is not looked at (the parent's own entry says whether it may be
// absent). Keys the table does not name are left alone: components ignore them.
//
// Header only: the components that use it parse their parameters with different JSON libraries
// and link different support libraries; the check runs once per start.
#pragma once

#include <nlohmann/json.hpp>

#include "client_regex.h"
#include "echo_text.h"
#include "json_repeated_member.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorcomp_json_text.h"

namespace quorcomp::params {

enum class Type {
    Boolean,
    Integer,       // a JSON number without a fraction
    Number,        // any JSON number
    Text,          // a JSON string
    Array,
    TextArray,     // an array of JSON strings
    Object,
};

// Extra leniencies a type's documentation promises for a key.
enum Flags : unsigned {
    NONE = 0,
    BOOLEAN_AS_NUMBER = 1u << 0,  // true and false count as 1 and 0 (Integer and Number)
    // A value of the right JSON type outside the range or the allowed texts is not refused: the
    // type's documented behaviour takes it (its default with a WARNING, a cut to the bound).
    // The range still stands in the reference. Never for a value that would lose data or spin.
    OUT_OF_RANGE_TAKEN = 1u << 1,
};

inline constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

// One documented key. `fallback` is the default exactly as the reference writes it in its
// "default" column ("3", "`\"utc\"`", "false", "none", "required", ...); `required` keys fail
// the start when absent. `choices` lists a text key's allowed texts separated by '|'.
struct Key {
    const char* path;
    Type type;
    bool required;
    const char* fallback;
    double min = -NO_LIMIT;  // a number's least; not used for texts
    // A number's greatest; for a text (each text of a TextArray) the most bytes it may hold.
    double max = NO_LIMIT;
    const char* choices = nullptr;
    unsigned flags = NONE;
};

using Table = std::span<const Key>;

// The most bytes of the texts the tables bound, each by what the text is used for. A text far
// longer has no use, yet its start would spend seconds reading and compiling it while the core's
// control lock holds every other client's request, and would carry it into the log.
inline constexpr double HOST_MAX_BYTES = 253;  // a DNS name's most; any address literal is shorter
// A name: the longest instance name the control interface takes (MAX_INSTANCE_NAME_BYTES); the
// engine holds its column and register names in 255.
inline constexpr double NAME_MAX_BYTES = 256;
inline constexpr double PATH_MAX_BYTES = 4095;         // PATH_MAX (4096) less its NUL
// A regular expression over names: what the one compiler of client patterns takes
// (CLIENT_REGEX_MAX_LENGTH, client_regex.h), so that every pattern within the bound compiles
// unless its automaton is too large.
inline constexpr double PATTERN_MAX_BYTES = 1024;
static_assert(PATTERN_MAX_BYTES == quor::core::utils::CLIENT_REGEX_MAX_LENGTH);
inline constexpr double EXPRESSION_MAX_BYTES = 16384;  // as the control interface's expression check
// An event condition's expression travels in an engine window's option string, whose reader
// keeps values of at most 1023 bytes (WINDOW_EXPRESSION_MAX, trigger_condition.h).
inline constexpr double WINDOW_EXPRESSION_MAX_BYTES = 1023;

// A refusal echoes texts of the parameter, which comes from a request body (up to 16 MiB), into
// a log line and into a status error, whose parameters share 255 bytes (a register's name, the
// key and the value among them). Each such text is cut to this many bytes, then how many were
// left out (cutForEcho), so that all of them fit the status whole, the count included.
inline constexpr std::size_t STATUS_ECHO_LIMIT = 64;

inline std::string cut_for_status(std::string_view text) { return quor::core::cutForEcho(text, STATUS_ECHO_LIMIT); }

// What the check found wrong with one key; the place and the value are cut (cut_for_status).
struct Fault {
    const Key* key;
    std::string path;      // the concrete place: "registers[1].interval"
    std::string value;     // the value as text (a string without its quotes); "" when absent
    std::string reason;    // "must be an integer from 0 to 255"
    nlohmann::json element;  // a copy of the object holding the key (a register, a setting)

    // One line for the log and the status: "float_digits: must be an integer from 0 to 255, not 256".
    std::string text() const {
        if (value.empty() && reason == "is required") return path + ": " + reason;
        return path + ": " + reason + ", not " + (value.empty() ? "\"\"" : value);
    }
};

inline const char* type_name(Type t) {
    switch (t) {
        case Type::Boolean: return "boolean";
        case Type::Integer: return "integer";
        case Type::Number: return "number";
        case Type::Text: return "string";
        case Type::Array: return "array";
        case Type::TextArray: return "array of strings";
        case Type::Object: return "object";
    }
    return "?";
}

namespace detail {

inline std::string number_text(double v) {
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A text with every NUL written as \u0000: log lines and status texts are C strings, which a
// NUL would cut where it stands.
inline std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\\u0000";
        else
            out += c;
    }
    return out;
}

inline std::string value_text(const nlohmann::json& v) {
    if (v.is_string()) return shown_text(v.get_ref<const std::string&>());
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether a text, or a text of an array of texts, holds a NUL.
inline bool text_holds_nul(const nlohmann::json& v) {
    if (v.is_string()) return holds_nul(v.get_ref<const std::string&>());
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string() && holds_nul(e.get_ref<const std::string&>())) return true;
    return false;
}

template <typename F>
inline void for_each_choice(const char* choices, F&& f) {
    std::string_view rest = choices;
    while (!rest.empty()) {
        size_t bar = rest.find('|');
        f(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
}

}  // namespace detail

// The allowed values as the reference must state them in its "allowed" column: "0 to 255",
// "1 and up", "up to 10", or "`\"utc\"`, `\"local\"`"; empty where the table sets no bound.
inline std::string allowed_text(const Key& k) {
    if (k.choices != nullptr) {
        std::string out;
        detail::for_each_choice(k.choices, [&](std::string_view c) {
            if (!out.empty()) out += ", ";
            out += "`\"";
            out += c;
            out += "\"`";
        });
        return out;
    }
    const bool lo = k.min != -NO_LIMIT, hi = k.max != NO_LIMIT;
    if (k.type == Type::Text || k.type == Type::TextArray)
        return hi ? "at most " + detail::number_text(k.max) + " bytes" : "";
    if (lo && hi) return detail::number_text(k.min) + " to " + detail::number_text(k.max);
    if (lo) return detail::number_text(k.min) + " and up";
    if (hi) return "up to " + detail::number_text(k.max);
    return "";
}

namespace detail {

inline std::string expectation(const Key& k) {
    std::string what;
    switch (k.type) {
        case Type::Boolean: return "must be a boolean (true or false)";
        case Type::Integer: what = "an integer"; break;
        case Type::Number: what = "a number"; break;
        case Type::Text: what = "a string"; break;
        case Type::Array: return "must be an array";
        case Type::TextArray:
            if (k.max != NO_LIMIT) return "must be an array of strings of at most " + number_text(k.max) + " bytes each";
            return "must be an array of strings";
        case Type::Object: return "must be an object";
    }
    if (k.choices != nullptr) {
        std::string list;
        for_each_choice(k.choices, [&](std::string_view c) {
            if (!list.empty()) list += ", ";
            list += '"';
            list += c;
            list += '"';
        });
        return "must be one of " + list;
    }
    if (k.type == Type::Text) return k.max != NO_LIMIT ? "must be a string of at most " + number_text(k.max) + " bytes" : "must be a string";
    const bool lo = k.min != -NO_LIMIT, hi = k.max != NO_LIMIT;
    if (lo && hi) return "must be " + what + " from " + number_text(k.min) + " to " + number_text(k.max);
    if (lo) return "must be " + what + " of at least " + number_text(k.min);
    if (hi) return "must be " + what + " of at most " + number_text(k.max);
    return "must be " + what;
}

// Whether a text is within the key's bound of bytes.
inline bool fits(const Key& k, const nlohmann::json& text) {
    return k.max == NO_LIMIT || static_cast<double>(text.get_ref<const std::string&>().size()) <= k.max;
}

// Whether a present value has the key's type and lies within its range.
inline bool acceptable(const Key& k, const nlohmann::json& v) {
    double number = 0;
    switch (k.type) {
        case Type::Boolean: return v.is_boolean();
        case Type::Array: return v.is_array();
        case Type::Object: return v.is_object();
        case Type::TextArray:
            if (!v.is_array()) return false;
            for (const auto& e : v)
                if (!e.is_string() || !fits(k, e)) return false;
            return true;
        case Type::Text: {
            if (!v.is_string()) return false;
            if (k.choices == nullptr) return fits(k, v);
            if (k.flags & OUT_OF_RANGE_TAKEN) return true;
            const std::string& s = v.get_ref<const std::string&>();
            bool found = false;
            for_each_choice(k.choices, [&](std::string_view c) { found = found || c == s; });
            return found;
        }
        case Type::Integer:
        case Type::Number:
            if (v.is_boolean() && (k.flags & BOOLEAN_AS_NUMBER)) {
                number = v.get<bool>() ? 1 : 0;
            } else if (v.is_number()) {
                number = v.get<double>();
                if (k.type == Type::Integer && !v.is_number_integer() && number != std::floor(number)) return false;
            } else {
                return false;
            }
            if (!std::isfinite(number)) return false;
            return (k.flags & OUT_OF_RANGE_TAKEN) || (number >= k.min && number <= k.max);
    }
    return false;
}

// Walks `path` from `node`, calling `found(value or nullptr, parent, concrete path)` for every
// place the key can sit; a place whose parent is absent is not visited.
template <typename F>
inline void visit(const nlohmann::json& node, std::string_view path, const std::string& where, F&& found) {
    if (!node.is_object()) return;  // a wrong parent is the parent's own fault
    const size_t dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    const std::string_view rest = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    const std::string prefix = where.empty() ? "" : where + ".";

    if (segment.size() > 2 && segment.front() == '<' && segment.back() == '>') {
        for (auto it = node.begin(); it != node.end(); ++it) {
            const std::string here = prefix + it.key();
            if (rest.empty())
                found(&it.value(), &node, here);
            else
                visit(it.value(), rest, here, found);
        }
        return;
    }
    const bool each = segment.size() > 2 && segment.substr(segment.size() - 2) == "[]";
    if (each) segment.remove_suffix(2);
    const std::string name(segment);
    auto member = node.find(name);
    const nlohmann::json* value = member != node.end() ? &*member : nullptr;
    if (!each) {
        if (rest.empty())
            found(value, &node, prefix + name);
        else if (value != nullptr)
            visit(*value, rest, prefix + name, found);
        return;
    }
    if (value == nullptr || !value->is_array()) return;  // the array's own entry judges it
    for (size_t i = 0; i < value->size(); ++i) {
        const std::string here = prefix + name + "[" + std::to_string(i) + "]";
        if (rest.empty())
            found(&(*value)[i], value, here);
        else
            visit((*value)[i], rest, here, found);
    }
}

}  // namespace detail

// Why a text holding a NUL is refused wherever it stands: the components hand their texts on as
// C strings, which end at the NUL, so "ab\u0000cd" would silently be taken as "ab".
inline constexpr const char* NUL_REASON = "must not hold a NUL character (\\u0000)";

namespace detail {

// The first text or member name anywhere in the parameter that holds a NUL, keys of no table
// included (a component reads some of those too, and none of them may be cut), in the order
// the parameter's iterators give (an object's members by name). Walked with a stack of its own, one place per open level (a
// deeply nested parameter must not exhaust the thread's stack); the path is written only for
// the place reported, since a parameter of 16 MiB may hold a megabyte member name above tens
// of thousands of members.
inline std::optional<Fault> find_nul(const nlohmann::json& parameter) {
    static const Key any_text{"", Type::Text, false, ""};
    struct Level {
        const nlohmann::json* container;
        nlohmann::json::const_iterator at;  // the member or element being walked
        std::size_t index = 0;              // its index, in an array
    };
    std::vector<Level> levels;
    // "a.b[2].c", up to and including the member or element the deepest level stands at.
    const auto path = [&levels] {
        std::string out;
        for (const Level& level : levels) {
            if (level.container->is_array()) {
                out += "[" + std::to_string(level.index) + "]";
            } else {
                if (!out.empty()) out += '.';
                out += shown_text(level.at.key());
            }
        }
        return out;
    };
    const auto opens = [](const nlohmann::json& v) { return (v.is_object() || v.is_array()) && !v.empty(); };
    if (parameter.is_string() && holds_nul(parameter.get_ref<const std::string&>()))
        return Fault{&any_text, "", value_text(parameter), NUL_REASON, parameter};
    if (opens(parameter)) levels.push_back({&parameter, parameter.cbegin()});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.at == level.container->cend()) {
            levels.pop_back();
            if (!levels.empty()) {
                ++levels.back().at;
                ++levels.back().index;
            }
            continue;
        }
        const nlohmann::json& container = *level.container;
        if (container.is_object() && holds_nul(level.at.key()))
            return Fault{&any_text, path(), shown_text(level.at.key()), NUL_REASON, container};
        const nlohmann::json& v = *level.at;
        if (v.is_string() && holds_nul(v.get_ref<const std::string&>()))
            return Fault{&any_text, path(), value_text(v), NUL_REASON, container};
        if (opens(v)) {
            levels.push_back({&v, v.cbegin()});  // the parent moves on when this level ends
            continue;
        }
        ++level.at;
        ++level.index;
    }
    return std::nullopt;
}

}  // namespace detail

// The first key of `table` (in table order) that the parameter breaks, or nothing; then the
// first text anywhere in it that holds a NUL.
inline std::optional<Fault> check(const nlohmann::json& parameter, Table table) {
    std::optional<Fault> fault;
    for (const Key& k : table) {
        detail::visit(parameter, k.path, "", [&](const nlohmann::json* v, const nlohmann::json* parent,
                                                  const std::string& where) {
            if (fault) return;
            if (v == nullptr) {
                if (k.required) fault = Fault{&k, where, "", "is required", *parent};
                return;
            }
            if ((k.type == Type::Text || k.type == Type::TextArray) && detail::text_holds_nul(*v))
                fault = Fault{&k, where, detail::value_text(*v), NUL_REASON, *parent};
            else if (!detail::acceptable(k, *v))
                fault = Fault{&k, where, detail::value_text(*v), detail::expectation(k), *parent};
        });
        if (fault) break;
    }
    if (!fault) fault = detail::find_nul(parameter);
    if (fault) {
        fault->path = cut_for_status(fault->path);
        fault->value = cut_for_status(fault->value);
    }
    return fault;
}

// The same over a parameter text; a text that is no JSON object, or one nested deeper than
// quorcomp::JSON_MAX_DEPTH levels, is reported as the fault of the whole parameter (path "").
inline std::optional<Fault> check_text(std::string_view text, Table table) {
    static const Key whole{"", Type::Object, true, "required"};
    const std::size_t too_deep = json_excess_nesting(text);
    if (too_deep != std::string_view::npos)
        return Fault{&whole, "", cut_for_status(text), "must not have " + json_nesting_refusal(too_deep), {}};
    nlohmann::json parameter = nlohmann::json::parse(text, nullptr, false);
    if (parameter.is_discarded() || !parameter.is_object())
        return Fault{&whole, "", cut_for_status(text), "must be a JSON object", {}};
    return check(parameter, table);
}

// The place of the first member named twice in one object of a JSON text ("variables.x"), cut
// as a check's fault is (cut_for_status), or nothing. Both JSON readers the components use keep
// the last of such members and drop the others without a word; a parameter that says one thing
// twice is refused instead.
inline std::optional<std::string> first_duplicate_key(std::string_view text) {
    if (std::optional<quor::core::RepeatedMember> twice = quor::core::findRepeatedMember(text))
        return cut_for_status(twice->place);
    return std::nullopt;
}

}  // namespace quorcomp::params
