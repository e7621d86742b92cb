// The first member named twice in one object of a JSON text. The JSON readers of the process
// keep the last of such members and drop the others without a word, so a client's text that
// says one thing twice would be stored as something it did not say; readers that must not
// guess refuse it instead, naming the member and its place.
// Header only, beside json_text_scan.h, so that the plug-ins can find a repetition by the same
// rule without linking the core.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::core {

struct RepeatedMember {
    // Both with a NUL shown as \u0000, so that they can go into a log line whole.
    std::string name;   // the member's name
    std::string place;  // "parameter.registers[2].name": every level down to the member
};

namespace repeated_member_detail {

inline std::string shownName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\0')
            out += "\\u0000";
        else
            out += c;
    }
    return out;
}

// Reads the text without building it. Each open object keeps the names it has seen and the
// member being read, each open array the index of the element being read; the place is written
// only for the repetition found, since a 16 MiB text may hold a megabyte name above hundreds of
// thousands of objects.
class Finder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<RepeatedMember> found;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        Level& top = levels_.back();
        const auto [at, fresh] = top.names.insert(name);
        if (fresh) {
            top.member = &*at;
            return true;
        }
        top.member = nullptr;
        std::string place = path();
        if (!place.empty()) place += '.';
        std::string shown = shownName(name);
        place += shown;
        found = RepeatedMember{std::move(shown), std::move(place)};
        return false;  // the first repetition is all the reader reports
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        bool object;
        std::set<std::string> names;
        const std::string* member = nullptr;  // the member being read, held in `names`
        std::size_t index = 0;                // the element being read
    };

    std::string path() const {
        std::string out;
        for (const Level& level : levels_) {
            if (!level.object) {
                out += "[" + std::to_string(level.index) + "]";
            } else if (level.member != nullptr) {
                if (!out.empty()) out += '.';
                out += shownName(*level.member);
            }
        }
        return out;
    }
    // A value has been read whole: an array moves on to its next element.
    bool scalar() {
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().index;
        return true;
    }
    bool open(bool object) {
        levels_.push_back(Level{object, {}, nullptr, 0});
        return true;
    }
    bool close() {
        levels_.pop_back();
        return scalar();
    }

    std::vector<Level> levels_;
};

}  // namespace repeated_member_detail

// The first member named twice in one object of the text, or nothing; nothing too for a text
// that is no JSON (its parser refuses that). The same name in two objects is no repetition.
// Reads the text once, without recursion; measure a client's text (json_text_scan.h) first.
inline std::optional<RepeatedMember> findRepeatedMember(std::string_view text) {
    repeated_member_detail::Finder finder;
    nlohmann::json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true, false);
    return std::move(finder.found);
}

}  // namespace quor::core
