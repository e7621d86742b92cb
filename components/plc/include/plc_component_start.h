// What the PLC reading and writing stand-ins share at start: the check of the parameter against
// the type's table (plc_params.cpp) before cfg_init reads it, whose first broken key becomes the
// component's PARAMETER_ERROR (register, key, value) with one ERROR line saying what the key
// allows; and the client for the machine id, made at start so that an id without a protocol
// fails the start. Not part of the installed library.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cfg.h"
#include "plc_client.h"
#include "plc_common.h"
#include "quorcomp_json_text.h"
#include "quorcomp_params.h"

namespace corvantaquor::component::standard::commons::plc {

namespace detail {

// cfg_init compares these texts without regard to case ("BIG", "Float"): a value that is one of
// its key's texts in another case is written in the table's case before the check, so that only
// texts the library would not recognise are refused.
inline void lower_known_text(nlohmann::json& node, std::string_view path, const char* choices) {
    if (!node.is_object()) return;
    const size_t dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    const bool each = segment.ends_with("[]");
    if (each) segment.remove_suffix(2);
    auto member = node.find(std::string(segment));
    if (member == node.end()) return;
    if (dot != std::string_view::npos) {
        const std::string_view rest = path.substr(dot + 1);
        if (!each)
            lower_known_text(*member, rest, choices);
        else if (member->is_array())
            for (nlohmann::json& element : *member) lower_known_text(element, rest, choices);
        return;
    }
    if (!member->is_string()) return;
    std::string lower = member->get<std::string>();
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    quorcomp::params::detail::for_each_choice(choices, [&](std::string_view choice) {
        if (choice == lower) *member = lower;
    });
}

}  // namespace detail

// Whether the parameter text passes the table. A refusal fills *why: the register (the member
// `register_name` of the register holding the key, "name" for read registers and "address" for
// write registers; "" for a key of the PLC itself), the key's own name ("interval") and the
// value as given (a string's text, any other value's JSON text, "" when absent), the name and
// the value cut as cfg_shown_text cuts them.
inline bool parameter_accepted(const char* text, quorcomp::params::Table table, const char* register_name,
                               cfg_refusal* why) {
    const std::string_view given = text != nullptr ? text : "";
    nlohmann::json parameter = quorcomp::parse_json_or_discarded(given);
    std::optional<quorcomp::params::Fault> fault;
    if (parameter.is_discarded() || !parameter.is_object()) {
        fault = quorcomp::params::check_text(given, table);
    } else {
        for (const quorcomp::params::Key& key : table)
            if (key.choices != nullptr) detail::lower_known_text(parameter, key.path, key.choices);
        fault = quorcomp::params::check(parameter, table);
    }
    if (!fault) return true;
    // The check cut the value already: a megabyte text is echoed into the log and the status cut.
    quor_log(QUOR_LOG_LEVEL_ERROR, "%s", fault->text().c_str());
    const std::string_view path = fault->key->path;
    const size_t dot = path.rfind('.');
    std::string key(dot == std::string_view::npos ? path : path.substr(dot + 1));
    why->name.clear();
    if (dot != std::string_view::npos && fault->element.is_object()) {
        auto name = fault->element.find(register_name);
        if (name != fault->element.end()) why->name = cfg_shown_text(quorcomp::params::detail::value_text(*name));
    }
    why->key = key;
    why->value = fault->value;
    return false;
}

// The refusal as the status error at index: register, key and value, three texts.
inline void add_parameter_error(QUOR_STATUS status, int index, const cfg_refusal& why) {
    QUOR_ERROR_INFO info{};
    info._error_type_index = index;
    const std::string* texts[] = {&why.name, &why.key, &why.value};
    for (int k = 0; k < 3; ++k) {
        info._error_parameter[k].type = _QUOR_ERROR_PARAM_TYPE_STR;
        info._error_parameter[k].str = texts[k]->c_str();
    }
    quor_status_add_error(status, info);
}

// The client for plc->machine_id into *client; false when there is none, reported into status:
// the status error at invalid_type_index with the id when no protocol has it, the library's
// error when the client cannot be made.
inline bool make_client(_plc_t* plc, std::unique_ptr<PlcClient>* client, QUOR_STATUS status,
                        int invalid_type_index) {
    try {
        *client = PlcClient::create_client(plc);
        return true;
    } catch (PlcNetworkException& e) {
        PlcUtil::handle_plc_network_exception(e, status);
    } catch (PlcException& e) {
        PlcUtil::handle_plc_exception(e, status);
    } catch (const std::runtime_error& e) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "%s (machine_id:%d)", e.what(), plc->machine_id);
        QUOR_ERROR_INFO info{};
        info._error_type_index = invalid_type_index;
        info._error_parameter[0].type = _QUOR_ERROR_PARAM_TYPE_I64;
        info._error_parameter[0].i64 = plc->machine_id;
        quor_status_add_error(status, info);
    }
    return false;
}

}  // namespace corvantaquor::component::standard::commons::plc
