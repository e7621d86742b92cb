/*
 * Finds where a request ends in the bytes received so far, without changing them. readRequestHead
 * picks the framing out of the header lines; for a chunked body, readChunkedBody then takes the
 * text behind the head, and takes it again when more bytes have arrived. ChunkedBody is the only
 * state carried between those calls, so each must get the same record and a text that begins at
 * the same byte. headStatingLength builds a new head instead, copying the lines it keeps.
 */
#include "request_framing.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quor::core::interface {

namespace {

// A chunk's size line or a trailer line longer than this is refused: an extension has no use here.
constexpr std::size_t MAX_CHUNK_LINE = 4096;
// A size of more digits (2^56 bytes and more) is no size of a body: the framing is broken (400),
// where a smaller size past the body limit is a body too large (413).
constexpr std::size_t MAX_CHUNK_SIZE_DIGITS = 14;

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<RequestHead> readRequestHead(std::string_view text, std::string_view alias) {
    std::size_t blank = text.find("\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    RequestHead facts;
    // blank is the line feed closing the last line before the empty one, so the head runs three
    // bytes on from it: in "GET / HTTP/1.1\r\n\r\n" it is 15 and the length 18.
    facts.length = blank + 3;
    std::optional<std::size_t> contentLength;
    bool lengthReadable = true;
    int transferCodings = 0;
    bool chunked = false;
    std::size_t lineBegin = text.find('\n') + 1;  // past the request line
    while (lineBegin < blank + 1) {
        // A line feed is always found here, since the one at blank lies at or after lineBegin.
        std::size_t lineEnd = text.find('\n', lineBegin) + 1;
        std::string_view line = text.substr(lineBegin, lineEnd - lineBegin);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            // Leaves out the colon and the final line feed; the line always ends in that line
            // feed, so the subtraction cannot go below zero.
            std::string_view value = trim(line.substr(colon + 1, line.size() - colon - 2));
            if (equalsIgnoringCase(name, "Transfer-Encoding")) {
                ++transferCodings;
                chunked = equalsIgnoringCase(value, "chunked");
            } else if (equalsIgnoringCase(name, "Content-Length")) {
                // Digits alone make a length; one too large to hold reads as the largest,
                // which the body limit refuses.
                std::size_t number = 0;
                bool digits = !value.empty() &&
                              std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
                for (char c : value) {
                    const auto digit = static_cast<std::size_t>(c - '0');
                    // Tested before multiplying, so that a long number sticks at SIZE_MAX instead
                    // of wrapping round to a small length.
                    number = number > (SIZE_MAX - digit) / 10 ? SIZE_MAX : number * 10 + digit;
                }
                // Repeated lengths are compared as numbers, so "5" and "05" agree while "5" and
                // "6" make the framing unreadable.
                if (!digits || (contentLength && *contentLength != number)) lengthReadable = false;
                contentLength = number;
            } else if (equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue")) {
                facts.expectBegin = lineBegin;
                facts.expectEnd = lineEnd;
            } else if (!alias.empty() && (equalsIgnoringCase(name, "Range") || equalsIgnoringCase(name, alias))) {
                facts.rangeLines.push_back({lineBegin, lineEnd, equalsIgnoringCase(name, alias)});
            }
        }
        lineBegin = lineEnd;
    }
    // The library reads a chunked body whenever the (first) transfer coding is "chunked", and
    // a length otherwise.
    if (transferCodings == 1 && chunked) {
        facts.framing = RequestHead::Framing::Chunked;
    } else if (transferCodings > 0 || !lengthReadable) {
        facts.framing = RequestHead::Framing::Unreadable;
    } else {
        facts.bodyLength = contentLength.value_or(0);
    }
    return facts;
}

std::string headStatingLength(std::string_view head, std::size_t length) {
    std::string restated;
    restated.reserve(head.size() + 32);
    const std::size_t emptyLine = head.size() - 2;
    for (std::size_t lineBegin = 0; lineBegin < emptyLine;) {
        const std::size_t newline = head.find('\n', lineBegin);
        const std::size_t lineEnd = newline == std::string_view::npos ? emptyLine : newline + 1;
        const std::string_view line = head.substr(lineBegin, lineEnd - lineBegin);
        const std::string_view name = line.substr(0, std::min(line.find(':'), line.size()));
        // The request line, at offset 0, is kept whatever stands before its first colon.
        const bool framing = lineBegin > 0 && (equalsIgnoringCase(name, "Content-Length") ||
                                               equalsIgnoringCase(name, "Transfer-Encoding") ||
                                               equalsIgnoringCase(name, "Expect"));
        if (!framing) restated += line;
        lineBegin = lineEnd;
    }
    // Also puts back the empty line that the loop stopped short of.
    restated += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return restated;
}

void readChunkedBody(std::string_view text, ChunkedBody& body) {
    while (body.state == ChunkedBody::State::Incomplete && body.length <= text.size()) {
        const std::string_view rest = text.substr(body.length);
        const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
        // Checked before waiting for the line's end, so that a line without one is refused once
        // more than 4096 bytes of it are held.
        if (lineEnd > MAX_CHUNK_LINE) {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        if (lineEnd == rest.size()) return;  // the line has not ended
        std::string_view line = rest.substr(0, lineEnd);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (body.trailers) {
            body.length += lineEnd + 1;
            if (line.empty()) body.state = ChunkedBody::State::Complete;
            continue;
        }
        std::size_t digits = 0;
        std::size_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
            // A fifteenth digit is refused before it is added, leading zeros counted too, so size
            // stays below 2^56.
            if (digits == MAX_CHUNK_SIZE_DIGITS) {
                body.state = ChunkedBody::State::Malformed;
                return;
            }
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        if (size == 0) {
            body.length += lineEnd + 1;
            body.trailers = true;
            continue;
        }
        // Set from payload rather than added to, so a repeated call for the same waiting chunk
        // leaves it unchanged.
        body.announced = body.payload + size;
        // Size line, its line feed, data and closing "\r\n": for "5\r\nhello\r\n" lineEnd is 2,
        // which gives 2 + 1 + 5 + 2 = 10 bytes.
        const std::size_t whole = lineEnd + 1 + size + 2;
        // length has not moved, so the next call reads this chunk's size line again.
        if (rest.size() < whole) return;
        if (rest.substr(whole - 2, 2) != "\r\n") {
            body.state = ChunkedBody::State::Malformed;
            return;
        }
        body.length += whole;
        body.payload += size;
    }
}

}  // namespace quor::core::interface
