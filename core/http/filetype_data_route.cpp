#include "filetype_data_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <vector>

#include "control_server.h"
#include "core_interface_exception.h"

namespace quor::core::interface {

namespace {

struct MediaTypeRow {
    const char* extension;  // lower case, without the dot
    const char* mediaType;
};

const MediaTypeRow MEDIA_TYPES[] = {
    {"txt", "text/plain"},        {"csv", "text/csv"},          {"tsv", "text/tab-separated-values"},
    {"log", "text/plain"},        {"html", "text/html"},        {"htm", "text/html"},
    {"css", "text/css"},          {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"json", "application/json"}, {"xml", "application/xml"},   {"pdf", "application/pdf"},
    {"zip", "application/zip"},   {"gz", "application/gzip"},   {"tar", "application/x-tar"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"bmp", "image/bmp"},         {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},      {"tif", "image/tiff"},        {"tiff", "image/tiff"},
    {"webp", "image/webp"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
    {"mp4", "video/mp4"},         {"mpeg", "video/mpeg"},       {"webm", "video/webm"},
};

constexpr const char* DEFAULT_MEDIA_TYPE = "application/octet-stream";
constexpr std::size_t READ_CHUNK = 64 * 1024;

// An open file and the buffer its chunks pass through; the descriptor closes with the last
// holder, which is the response's content provider.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { ::close(fd); }

    int fd;
    std::vector<char> buffer;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A run of decimal digits at the front of text, taken off it; a value past 64 bits saturates,
// which any file size is below. False when there is no digit.
bool takeNumber(std::string_view& text, uint64_t& value) {
    std::size_t digits = 0;
    value = 0;
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
        value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
        ++digits;
    }
    text.remove_prefix(digits);
    return digits > 0;
}

}  // namespace

ByteRangeRequest parseByteRange(std::string_view header, uint64_t size) {
    ByteRangeRequest whole;
    std::string_view text = trimBlanks(header);
    constexpr std::string_view UNIT = "bytes=";
    if (text.size() < UNIT.size()) return whole;
    for (std::size_t i = 0; i < UNIT.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != UNIT[i]) return whole;
    text = trimBlanks(text.substr(UNIT.size()));
    // Several ranges would need a multipart answer; the whole file serves them as well.
    if (text.find(',') != std::string_view::npos) return whole;

    uint64_t first = 0, last = 0;
    const bool hasFirst = takeNumber(text, first);
    if (text.empty() || text.front() != '-') return whole;
    text.remove_prefix(1);
    const bool hasLast = takeNumber(text, last);
    if (!text.empty() || (!hasFirst && !hasLast)) return whole;

    if (!hasFirst) {
        // "-n": the last n bytes, the whole file when it is shorter.
        if (last == 0 || size == 0) return {ByteRangeRequest::Unsatisfiable, 0, 0};
        const uint64_t length = std::min(last, size);
        return {ByteRangeRequest::Part, size - length, length};
    }
    if (hasLast && last < first) return whole;  // malformed: ignored, not refused
    if (first >= size) return {ByteRangeRequest::Unsatisfiable, 0, 0};
    if (!hasLast || last >= size) last = size - 1;
    return {ByteRangeRequest::Part, first, last - first + 1};
}

std::optional<std::filesystem::path> resolveFileTypePath(const std::filesystem::path& root,
                                                         std::string_view subPath) {
    if (subPath.find('\0') != std::string_view::npos) return std::nullopt;
    std::filesystem::path relative;
    int level = 0;
    std::size_t begin = 0;
    while (begin <= subPath.size()) {
        std::size_t end = std::min(subPath.find('/', begin), subPath.size());
        std::string_view segment = subPath.substr(begin, end - begin);
        begin = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (level == 0) return std::nullopt;
            --level;
            relative = relative.parent_path();
            continue;
        }
        ++level;
        relative /= std::string(segment);
    }
    return root / relative;
}

std::string mediaTypeOfFileName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    std::size_t slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return DEFAULT_MEDIA_TYPE;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const MediaTypeRow& row : MEDIA_TYPES)
        if (extension == row.extension) return row.mediaType;
    return DEFAULT_MEDIA_TYPE;
}

bool isUsableMediaType(std::string_view mediaType) {
    if (mediaType.empty()) return false;
    return std::none_of(mediaType.begin(), mediaType.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

void serveFileTypeData(const std::filesystem::path& root, const httplib::Request& request,
                       httplib::Response& response) {
    response.status = 404;
    const std::string subPath = request.matches.size() > 1 ? request.matches[1].str() : std::string();
    std::optional<std::filesystem::path> file = resolveFileTypePath(root, subPath);
    if (!file) return;

    // Non-blocking, so that a FIFO placed in the directory cannot hold the worker in open();
    // the descriptor's own type is checked afterwards, which no rename in between can dodge.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    auto open = std::make_shared<OpenFile>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;

    std::string mediaType = request.get_param_value("media_type");
    if (!isUsableMediaType(mediaType)) mediaType = mediaTypeOfFileName(file->filename().string());

    const auto size = static_cast<uint64_t>(info.st_size);
    response.set_header("Accept-Ranges", "bytes");
    ByteRangeRequest range;
    // No validator is sent, so a conditional range cannot be checked: the whole file answers it.
    if (request.has_header(REQUESTED_RANGE_HEADER) && !request.has_header("If-Range"))
        range = parseByteRange(request.get_header_value(REQUESTED_RANGE_HEADER), size);
    if (range.kind == ByteRangeRequest::Unsatisfiable) {
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        throw CoreInterfaceException(416, ErrorId::API_WRONG_PARAMETER_VALUE_SPECIFIED, "Range");
    }
    uint64_t first = 0;
    uint64_t length = size;
    response.status = 200;
    if (range.kind == ByteRangeRequest::Part) {
        first = range.first;
        length = range.length;
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(first + length - 1) + "/" + std::to_string(size));
    }
    if (length == 0) {
        response.set_content("", mediaType);
        return;
    }
    open->buffer.resize(READ_CHUNK);
    response.set_content_provider(
        static_cast<std::size_t>(length), mediaType,
        [open, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            want = std::min(want, open->buffer.size());
            ssize_t got = ::pread(open->fd, open->buffer.data(), want, static_cast<off_t>(first + offset));
            // A file cut short while it is sent ends the answer; the client sees fewer bytes
            // than announced rather than bytes that were never there.
            if (got <= 0) return false;
            return sink.write(open->buffer.data(), static_cast<std::size_t>(got));
        });
}

}  // namespace quor::core::interface
