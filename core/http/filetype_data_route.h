// Downloads of stored file-type values under "/filetypedata/<name>" from the file-type data
// directory.
//
// The route keeps the HTTP library's rule for files below a mount point (the percent-decoded
// path, nothing above the directory, regular files only) but streams the file from an open
// descriptor: the library's own mount reads a file whole into memory, and into the access
// line with it. The media type comes from the query's "media_type" (the type a file-type
// value recorded) or else from the extension.
//
// A "Range" header of one byte range is answered 206 with that part of the file (its
// "Content-Range" beside it), one that lies wholly past the end 416; a header the route does
// not serve (another unit, several ranges, a malformed value, or an "If-Range" it cannot check,
// since it sends no validators) is ignored and the whole file answered 200, as a server may.
// The HTTP library's own range handling is kept away from every answer (the server sets the
// header aside before the library parses it, see control_server.h): it refused forms to be
// ignored, cut JSON bodies under a 200 and ran file reads past the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quor::core::interface {

inline constexpr const char* FILE_TYPE_DATA_ROUTE = "/filetypedata/(.*)";

// The file a decoded sub-path names below root, or nothing when the path is refused: a ".."
// that would climb above root, or a NUL byte. Empty and "." segments are skipped.
std::optional<std::filesystem::path> resolveFileTypePath(const std::filesystem::path& root,
                                                         std::string_view subPath);

// The media type of a file name by its extension (in any case); "application/octet-stream"
// for any other.
std::string mediaTypeOfFileName(std::string_view name);

// Whether a client's media type can stand in a header: not empty, no control characters.
bool isUsableMediaType(std::string_view mediaType);

// What a "Range" header asks of a file of `size` bytes.
struct ByteRangeRequest {
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t first = 0;   // Part: the first byte
    uint64_t length = 0;  // Part: at least 1, first + length <= size
};
ByteRangeRequest parseByteRange(std::string_view header, uint64_t size);

// The route's handler: a regular file is answered 200 with its content streamed (an empty file
// as an empty body), or 206 with the part a "Range" header asks for, or 416 (error 140,
// "Range") with "Content-Range: bytes */<size>" when that part lies past the end; anything
// else 404 without a body, which the error handler answers as a path without a route.
void serveFileTypeData(const std::filesystem::path& root, const httplib::Request& request,
                       httplib::Response& response);

}  // namespace quor::core::interface
