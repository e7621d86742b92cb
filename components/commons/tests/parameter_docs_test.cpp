// docs/components.md against the parameter tables in the components' code: every key a table
// checks is documented with the same type, default and allowed values, and every key the
// reference documents is checked. A drift on either side fails here.
#include "quorcomp_param_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorcomp::params::Key;
using quorcomp::params::Table;
using quorcomp::params::Type;

// Where a type's keys stand in the reference: a section (its heading without the '#'s) and the
// path its key names are relative to.
struct Place {
    std::string heading;
    std::string type;  // for messages
    Table table;
    // Put in front of a documented name to form the key's path: "inner." and `width` give
    // "inner.width". Empty for keys at the top level.
    std::string prefix;
};

std::string trim(std::string s) {
    const char* space = " \t";
    // A string of blanks is emptied here. The next search then finds nothing and returns npos, and
    // npos + 1 wraps to 0, so the second erase is harmless.
    s.erase(0, s.find_first_not_of(space));
    s.erase(s.find_last_not_of(space) + 1);
    return s;
}

// Splits a table row at the bars, except those between backticks, so a code span such as `a|b`
// stays in one cell. A cell is stored when its closing bar is met, so text after the last bar is
// dropped.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    bool code = false;
    for (size_t i = 1; i < row.size(); ++i) {  // after the leading '|'
        char c = row[i];
        if (c == '`') code = !code;
        if (c == '|' && !code) {
            out.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    return out;
}

// One cell may document several keys: "`a`, `b`" gives a and b, and words outside the backticks
// are ignored.
std::vector<std::string> code_names(const std::string& cell) {
    std::vector<std::string> out;
    static const std::regex name("`([^`]+)`");
    for (auto it = std::sregex_iterator(cell.begin(), cell.end(), name); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Returns the address of the key, or null if the path is unknown. The table comes by value and the
// address is used after the call, so Table has to be a view of the keys, not a copy of them.
const Key* find(Table table, const std::string& path) {
    for (const Key& k : table)
        if (path == k.path) return &k;
    return nullptr;
}

// Whether `text` holds `phrase` not as part of a longer number or word ("0 to 255" is not in
// "0 to 2550").
bool holds_phrase(const std::string& text, const std::string& phrase) {
    // A rejected hit does not end the search: in "0 to 2550, 0 to 255" the first hit is followed
    // by a digit, and the second one counts.
    for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
        size_t end = at + phrase.size();
        // The cast is needed because isalnum is undefined for negative values, which the bytes of
        // non-ASCII text can have as plain char.
        if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]))) return true;
    }
    return false;
}

// Every disagreement between the reference text and the places' tables, one line each.
std::vector<std::string> compare(const std::string& reference, const std::vector<Place>& places) {
    std::vector<std::string> problems;
    std::set<std::pair<const Key*, std::string>> documented;  // key, type
    std::istringstream in(reference);
    std::string line, heading;
    std::vector<std::string> header;
    while (std::getline(in, line)) {
        // Headings of all levels are treated alike, so a subsection replaces the section above it.
        // The heading then holds until the next one, while header lasts for one table.
        if (line.rfind("#", 0) == 0) {
            heading = trim(line.substr(line.find_first_not_of('#')));
            header.clear();
            continue;
        }
        // A line that is not a table row ends the table, so the next row with a bar is read as a
        // header again.
        if (line.rfind("|", 0) != 0) {
            header.clear();
            continue;
        }
        std::vector<std::string> row = cells(line);
        if (header.empty()) {
            header = row;
            continue;
        }
        if (row.empty() || row[0].find_first_not_of("-") == std::string::npos) continue;  // the rule
        // Other tables in the reference are passed over; columns after the fourth, such as a
        // meaning, do no harm.
        if (header.size() < 4 || header[0] != "key" || header[1] != "type" || header[2] != "default" ||
            header[3] != "allowed")
            continue;
        // No stop at the first match: several places can share a heading, and a key in such a
        // section must then be in the table of each of them.
        for (const Place& p : places) {
            if (p.heading != heading) continue;
            for (const std::string& name : code_names(row[0])) {
                const std::string path = p.prefix + name;
                const Key* k = find(p.table, path);
                const std::string where = p.type + " `" + path + "`: ";
                if (k == nullptr) {
                    problems.push_back(where + "documented but not in the type's parameter table");
                    continue;
                }
                // Recorded before the cells are compared, so a row with a wrong type is not also
                // reported as missing, and a row that refers to another one still counts.
                documented.insert({k, p.type});
                if (row.size() < 4 || row[1].empty()) continue;  // "as for ...": stated in another row
                if (row[1] != quorcomp::params::type_name(k->type))
                    problems.push_back(where + "type \"" + row[1] + "\", the table checks " +
                                       quorcomp::params::type_name(k->type));
                // The texts are compared as written in the reference, so a fallback has to include
                // its backticks and quotes.
                if (row[2] != k->fallback)
                    problems.push_back(where + "default \"" + row[2] + "\", the table says \"" + k->fallback + "\"");
                // Checked apart from the default: a default of 5 for a required key gives two
                // lines, one for the text and one for this.
                if ((row[2].rfind("required", 0) == 0) != k->required)
                    problems.push_back(where + "the reference and the table disagree on whether it is required");
                // Empty when the table has nothing to state about the allowed values; the cell is
                // then free text.
                const std::string allowed = quorcomp::params::allowed_text(*k);
                if (!allowed.empty() && !holds_phrase(row[3], allowed))
                    problems.push_back(where + "allowed \"" + row[3] + "\" does not state \"" + allowed + "\"");
            }
        }
    }
    // The opposite direction, from the tables to the reference. An undocumented inner.width would
    // be met twice in the fixture below, under the empty prefix and under "inner."; the repeat is
    // dropped further down.
    for (const Place& p : places)
        for (const Key& k : p.table)
            if (!documented.count({&k, p.type}) && std::string(k.path).rfind(p.prefix, 0) == 0) {
                // A key is owed to the reference once, under any of its type's places.
                bool elsewhere = false;
                for (const Place& q : places)
                    elsewhere = elsewhere || (q.type == p.type && documented.count({&k, q.type}));
                if (!elsewhere) problems.push_back(p.type + " `" + k.path + "`: checked but not documented");
            }
    // unique removes only neighbours that are equal, so the sort must come first. It also gives
    // the messages an order that does not depend on the places.
    std::sort(problems.begin(), problems.end());
    problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
    return problems;
}

// Paired with the text in the next test so that the kinds of drift are spread over the keys:
// digits has a wrong range, zone a wrong type, inner.width a wrong default, and hidden no row at
// all.
const Key FIXTURE[] = {
    {"digits", Type::Integer, false, "3", 0, 255},
    {"zone", Type::Text, false, "`\"utc\"`", -quorcomp::params::NO_LIMIT, quorcomp::params::NO_LIMIT, "utc|local"},
    {"inner.width", Type::Number, true, "required", 1, 10},
    {"hidden", Type::Boolean, false, "false"},
};

TEST(ParameterReference, ReportsEveryKindOfDrift) {
    const std::string reference =
        "## `Thing`\n\n"
        "| key | type | default | allowed | meaning |\n"
        "|---|---|---|---|---|\n"
        "| `digits` | integer | 3 | 0 to 2550 | |\n"
        "| `zone` | number | `\"utc\"` | `\"utc\"`, `\"local\"` | |\n"
        "| `extra` | boolean | false | | |\n\n"
        "### Own object `inner`\n\n"
        "| key | type | default | allowed |\n"
        "|---|---|---|---|\n"
        "| `width` | number | 5 | 1 to 10 |\n";
    // Both places use the same array, so a key documented under one is recognised by its address
    // under the other.
    const std::vector<Place> places = {{"`Thing`", "Thing", FIXTURE, ""},
                                       {"Own object `inner`", "Thing", FIXTURE, "inner."}};
    // Listed in sorted order, as compare returns them.
    const std::vector<std::string> expected = {
        "Thing `digits`: allowed \"0 to 2550\" does not state \"0 to 255\"",
        "Thing `extra`: documented but not in the type's parameter table",
        "Thing `hidden`: checked but not documented",
        "Thing `inner.width`: default \"5\", the table says \"required\"",
        "Thing `inner.width`: the reference and the table disagree on whether it is required",
        "Thing `zone`: type \"number\", the table checks string",
    };
    EXPECT_EQ(compare(reference, places), expected);
}

// The sections of docs/components.md and the tables they document.
std::vector<Place> reference_places() {
    namespace t = quorcomp::params::tables;
    // Must equal the heading in the reference to the letter, without the '#'s; a changed heading
    // makes the rows below it go unread and their keys appear undocumented.
    const std::string conditions = "Conditions (`Event Trigger`, `Event Data`)";
    const std::string analysis = "The analysis components: `Analysis basic statistics2`, `Analysis moving average`, `FFT`";
    // A type has several places when keys of its nested objects are documented in sections of
    // their own.
    return {
        // One line per section: {heading, type, tables::<type>(), prefix}
        {"`Csv serializer`", "Csv serializer", quorcomp::params::tables::csv_serializer(), ""},
        {"`Json serializer`", "Json serializer", quorcomp::params::tables::json_serializer(), ""},
        {"`File emitter`", "File emitter", quorcomp::params::tables::file_emitter(), ""},
        {"`DBクエリ処理` (database query)", "DBクエリ処理", quorcomp::params::tables::dbquery(), ""},
        {"`PLC reader`", "PLC reader", quorcomp::params::tables::plc_reader(), ""},
        {"`PLC writer`", "PLC writer", quorcomp::params::tables::plc_writer(), ""},
        {"`Event Trigger`", "Event Trigger", t::event_trigger(), ""},
        {conditions, "Event Trigger", t::event_trigger(), "start_event.pattern_settings[]."},
        {conditions, "Event Trigger", t::event_trigger(), "end_event.pattern_settings[]."},
        {"`Event Data`", "Event Data", t::event_data(), ""},
        {conditions, "Event Data", t::event_data(), "event_data.pattern_settings[]."},
        {"`compute collector`", "compute collector", t::compute_collector(), ""},
        {analysis, "Analysis basic statistics2", t::basic_statistics(), ""},
        {"`Analysis basic statistics2`", "Analysis basic statistics2", t::basic_statistics(), "pattern_settings[]."},
        {"Statistics of `basic_stats`", "Analysis basic statistics2", t::basic_statistics(),
         "pattern_settings[].basic_stats.statistics."},
        {analysis, "Analysis moving average", t::moving_average(), ""},
        {"`Analysis moving average`", "Analysis moving average", t::moving_average(), "pattern_settings[]."},
        {analysis, "FFT", t::fft(), ""},
        {"`FFT`", "FFT", t::fft(), "pattern_settings[]."},
    };
}

TEST(ParameterReference, ComponentsReferenceMatchesTheTables) {
    std::ifstream file(QUOR_COMPONENTS_REFERENCE);
    // Stops here if the file cannot be opened; an empty text would otherwise report the tables'
    // keys as undocumented and hide the real cause.
    ASSERT_TRUE(file) << QUOR_COMPONENTS_REFERENCE;
    std::stringstream text;
    text << file.rdbuf();
    // One failure per problem, so a single run lists the whole drift.
    for (const std::string& problem : compare(text.str(), reference_places())) ADD_FAILURE() << problem;
}

}  // namespace
