#include "echo_text.h"

namespace quor::core {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length a UTF-8 lead byte announces; 1 for any other byte.
std::size_t announcedLength(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xF0 && byte <= 0xF7) return 4;
    if (byte >= 0xE0) return byte <= 0xEF ? 3 : 1;
    if (byte >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string cutForEcho(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t kept = limit;
    // Back to the start of the sequence that straddles the cut (at most 3 continuation bytes),
    // so the echo stays valid UTF-8 where the text was.
    for (int back = 0; back < 3 && kept > 0 && isContinuationByte(text[kept]); ++back) --kept;
    if (kept + announcedLength(text[kept]) <= limit) kept = limit;  // no sequence straddles: not UTF-8 there
    std::string out(text.substr(0, kept));
    out += "...(" + std::to_string(text.size() - kept) + " bytes left out)";
    return out;
}

}  // namespace quor::core
