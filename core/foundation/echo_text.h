// Text a client sent, cut for an answer or a log line: a bad 16 MiB body must cost its sender
// one short refusal, not a 16 MiB answer and a log line that pushes every earlier line out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::core {

// The most of a client's text an answer or a log line repeats.
inline constexpr std::size_t ECHO_LIMIT = 256;

// The text whole when it has at most `limit` bytes; otherwise its first bytes up to `limit`,
// cut before a UTF-8 sequence that would not fit, then "...(<n> bytes left out)".
std::string cutForEcho(std::string_view text, std::size_t limit = ECHO_LIMIT);

}  // namespace quor::core
