// Text a client sent, cut for an answer or a log line: a bad 16 MiB body must cost its sender
// one short refusal, not a 16 MiB answer and a log line that pushes every earlier line out.
// Header only, so that the plug-ins, whose parameters come from request bodies too, cut their
// echoes by the same rule without linking the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::core {

// The most of a client's text an answer or a log line repeats.
inline constexpr std::size_t ECHO_LIMIT = 256;

namespace echo_detail {

inline bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length a UTF-8 lead byte announces; 1 for any other byte.
inline std::size_t announcedLength(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xF0 && byte <= 0xF7) return 4;
    if (byte >= 0xE0) return byte <= 0xEF ? 3 : 1;
    if (byte >= 0xC0) return 2;
    return 1;
}

}  // namespace echo_detail

// The bytes of text kept when it is cut to at most limit bytes: all of them when they fit;
// otherwise up to the start of the UTF-8 sequence that would not fit whole, so that the kept
// part stays valid UTF-8 where the text was (a name, an echo), and exactly limit where no
// sequence straddles the cut (the text is no UTF-8 there).
inline std::size_t cutLength(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t kept = limit;
    // Back to the start of the sequence that straddles the cut (at most 3 continuation bytes).
    for (int back = 0; back < 3 && kept > 0 && echo_detail::isContinuationByte(text[kept]); ++back) --kept;
    if (kept + echo_detail::announcedLength(text[kept]) <= limit) kept = limit;
    return kept;
}

// The text whole when it has at most `limit` bytes; otherwise its first cutLength bytes, then
// "...(<n> bytes left out)".
inline std::string cutForEcho(std::string_view text, std::size_t limit = ECHO_LIMIT) {
    if (text.size() <= limit) return std::string(text);
    const std::size_t kept = cutLength(text, limit);
    std::string out(text.substr(0, kept));
    out += "...(" + std::to_string(text.size() - kept) + " bytes left out)";
    return out;
}

}  // namespace quor::core
