// How a request's bytes are framed, read as the HTTP library reads them: where its head ends,
// what the head says of the body, and where a chunked body ends. The connection hub reads every
// request through these before a worker sees it; each is bounded by the text it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::core::interface {

// What the head at the front of a connection's bytes says, once it has ended: the library ends
// a head at its first empty line (a line of "\r\n" after any line feed). Offsets are from the
// front of the text.
struct RequestHead {
    enum class Framing {
        Length,      // bodyLength bytes follow (none without a "Content-Length")
        Chunked,     // "Transfer-Encoding: chunked": readChunkedBody finds the end
        Unreadable,  // lengths that differ or are no number, another transfer coding
    };
    std::size_t length = 0;  // the whole head, its empty line included
    Framing framing = Framing::Length;
    std::size_t bodyLength = 0;  // Length only
    std::size_t expectBegin = 0, expectEnd = 0;  // the "Expect: 100-continue" line, if any
    struct Line {
        std::size_t begin, end;
        bool alias;  // named as the alias (taken out) or "Range" (renamed)
    };
    std::vector<Line> rangeLines;  // in the order of the head; only when an alias is given
};
// Nothing while the head has not ended. Bounded by the text: every offset lies within it.
std::optional<RequestHead> readRequestHead(std::string_view text, std::string_view rangeAlias);

// The head (whole, as readRequestHead found it) with its "Content-Length", "Transfer-Encoding"
// and "Expect" lines replaced by one line stating the length: how a chunked body too long to
// hold is handed on, so that the library refuses it as it refuses a stated one.
std::string headStatingLength(std::string_view head, std::size_t length);

// How far a chunked body at the front of the text reaches. Chunks are read as the library
// reads them: a line of hexadecimal size (an extension after ';' allowed), the data, "\r\n";
// after the chunk of size 0, trailer lines up to an empty one. Resumable: the text may have
// grown since the last call, which goes on where that one stopped.
struct ChunkedBody {
    enum class State { Incomplete, Complete, Malformed };
    State state = State::Incomplete;
    std::size_t length = 0;     // bytes read: whole chunks, and when Complete the whole body
    std::size_t payload = 0;    // data bytes in those chunks
    std::size_t announced = 0;  // payload with the chunk being waited for
    bool trailers = false;      // past the chunk of size 0
};
void readChunkedBody(std::string_view text, ChunkedBody& body);

}  // namespace quor::core::interface
