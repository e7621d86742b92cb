// Bounds read off a JSON text before it is parsed: how deep it nests and how many values it
// holds. Parsing costs memory per value and printing or copying a value costs stack per level,
// so a client's text is measured first. The text need not be valid JSON: the parser refuses
// what is malformed, these only count.
// Header only, so that the plug-ins, whose parameters come from request bodies, measure their
// texts by the same rule without linking the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::core {

// Calls step(offset, byte) for each byte outside a string and for the quote that opens one,
// stopping at the first step that answers false; npos when none did, else that byte's offset.
template <typename Step>
std::size_t scanJsonStructure(std::string_view text, Step step) {
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (!step(i, c)) return i;
    }
    return std::string_view::npos;
}

// What one pass over a text finds: how deep it nests, against a bound, and how many values it
// holds. Both are read in the same pass, since a text to measure may be 16 MiB.
struct JsonTextMeasure {
    // The offset of the bracket that opens level maxDepth + 1; npos when the text stays within
    // maxDepth levels.
    std::size_t excessNestingAt = std::string_view::npos;
    // The values the text holds at most below its top one: the elements of its arrays and the
    // members of its objects, each counted where it begins (the first of an array or object,
    // then one for each comma). When the text nests too deep, only those before
    // excessNestingAt: the pass stops there.
    std::size_t values = 0;

    bool tooDeep() const { return excessNestingAt != std::string_view::npos; }
};

inline JsonTextMeasure measureJsonText(std::string_view text, std::size_t maxDepth) {
    JsonTextMeasure measure;
    std::size_t depth = 0;
    // An array or object was just opened: the next byte that is no blank begins its first
    // element or member, unless it closes it empty.
    bool opened = false;
    measure.excessNestingAt = scanJsonStructure(text, [&](std::size_t, char c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
        const bool first = opened && c != ']' && c != '}';
        opened = false;
        if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
            opened = true;
        }
        if (first) ++measure.values;
        if (c == ',') {
            ++measure.values;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // An unbalanced closer is the parser's to refuse; it must not let a later opener in
            // below the limit.
            --depth;
        }
        return true;
    });
    return measure;
}

// The offset of the bracket that opens level maxDepth + 1, or npos when the text stays within
// maxDepth levels.
inline std::size_t findExcessNesting(std::string_view text, std::size_t maxDepth) {
    return measureJsonText(text, maxDepth).excessNestingAt;
}

// The refusal of a text nested past the bound, as every reader words it: "nesting deeper than
// 32 levels at byte 33" (the offset from 0, as findExcessNesting gives it).
inline std::string nestingRefusal(std::size_t maxDepth, std::size_t at) {
    return "nesting deeper than " + std::to_string(maxDepth) + " levels at byte " + std::to_string(at);
}

}  // namespace quor::core
