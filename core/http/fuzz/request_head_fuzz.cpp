// Fuzz target of the connection hub's reading of request heads and chunked bodies (the bytes a
// client sent before a worker sees them) and of the file route's byte ranges.
//
// Input: the bytes a connection received. A head, when found, lies within them and ends in an
// empty line; its Expect and Range lines lie within it, in order, and without its Expect line
// it is still a head, and restated with a length it is a head of that length alone. The same
// bytes read as a chunked body, whole and in two pieces, reach
// as far either way, within them. The same bytes read as a "Range" value against a size taken
// from their length: a part lies within the file.
#include <stdint.h>
#include <stddef.h>

#include <string>
#include <string_view>

#include "connection_hub.h"
#include "filetype_data_route.h"
#include "fuzz_check.h"

using namespace quor::core::interface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view alias : {std::string_view(), std::string_view("X-Quor-Requested-Range")}) {
        std::optional<RequestHead> head = readRequestHead(text, alias);
        if (!head) {
            FUZZ_CHECK(text.find("\n\r\n") == std::string_view::npos);
            continue;
        }
        FUZZ_CHECK(head->length >= 3 && head->length <= text.size());
        FUZZ_CHECK(text.substr(head->length - 3, 3) == "\n\r\n");
        FUZZ_CHECK(head->framing == RequestHead::Framing::Length || head->bodyLength == 0);
        FUZZ_CHECK(head->expectBegin <= head->expectEnd && head->expectEnd <= head->length);
        if (head->expectEnd > head->expectBegin) {
            std::string without(text);
            without.erase(head->expectBegin, head->expectEnd - head->expectBegin);
            std::optional<RequestHead> left = readRequestHead(without, alias);
            FUZZ_CHECK(left && left->length == head->length - (head->expectEnd - head->expectBegin));
        }
        const std::string restated = headStatingLength(text.substr(0, head->length), size);
        std::optional<RequestHead> stated = readRequestHead(restated, alias);
        FUZZ_CHECK(stated && stated->length == restated.size());
        FUZZ_CHECK(stated->framing == RequestHead::Framing::Length && stated->bodyLength == size);
        FUZZ_CHECK(stated->expectEnd == stated->expectBegin && stated->rangeLines.size() == head->rangeLines.size());
        std::size_t previous = 0;
        for (const RequestHead::Line& line : head->rangeLines) {
            FUZZ_CHECK(!alias.empty());
            FUZZ_CHECK(previous <= line.begin && line.begin < line.end && line.end <= head->length);
            FUZZ_CHECK(text[line.end - 1] == '\n');
            previous = line.end;
        }
    }

    ChunkedBody whole;
    readChunkedBody(text, whole);
    FUZZ_CHECK(whole.length <= text.size() && whole.payload <= whole.length);
    FUZZ_CHECK(whole.state != ChunkedBody::State::Incomplete || whole.announced >= whole.payload);
    ChunkedBody pieces;
    readChunkedBody(text.substr(0, size / 2), pieces);
    readChunkedBody(text, pieces);
    FUZZ_CHECK(pieces.state == whole.state && pieces.length == whole.length && pieces.payload == whole.payload);

    const uint64_t fileSize = size % 64;
    ByteRangeRequest range = parseByteRange(text, fileSize);
    if (range.kind == ByteRangeRequest::Part) {
        FUZZ_CHECK(range.length >= 1);
        FUZZ_CHECK(range.first < fileSize && range.length <= fileSize - range.first);
    }
    return 0;
}
