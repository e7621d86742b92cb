// Downloads of stored file-type values under "/filetypedata/<name>" from the file-type data
// directory.
//
// The route keeps the HTTP library's rule for files below a mount point (the percent-decoded
// path, nothing above the directory, regular files only) but streams the file from an open
// descriptor: the library's own mount reads a file whole into memory, and into the access
// line with it. The media type comes from the query's "media_type" (the type a file-type
// value recorded) or else from the extension.
#pragma once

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

// The route's handler: a regular file is answered 200 with its content streamed (an empty file
// as an empty body); anything else 404 without a body, which the error handler answers as a
// path without a route.
void serveFileTypeData(const std::filesystem::path& root, const httplib::Request& request,
                       httplib::Response& response);

}  // namespace quor::core::interface
