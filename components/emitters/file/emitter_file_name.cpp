// Names of the copies (see emitter_file_name.h) and the media-type table.
#include "emitter_file_name.h"

#include "echo_text.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace corvantaquor::component::standard::emitters::file {

namespace {

// Built when the plug-in is loaded, read-only afterwards. "application/javascript" and
// "application/xhtml+xml" have two customary extensions each; the copies take the one other
// programs most often expect.
const std::map<std::string_view, const char*> MEDIA_TYPES = {
    {"text/css", "css"},
    {"text/csv", "csv"},
    {"text/plain", "txt"},
    {"text/vtt", "vtt"},
    {"text/html", "html"},
    {"image/apng", "apng"},
    {"image/avif", "avif"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/png", "png"},
    {"image/svg+xml", "svg"},
    {"image/webp", "webp"},
    {"image/x-icon", "ico"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg"},
    {"video/webm", "webm"},
    {"audio/mp3", "mp3"},
    {"audio/mpeg", "mpga"},
    {"audio/webm", "weba"},
    {"audio/wave", "wav"},
    {"font/otf", "otf"},
    {"font/ttf", "ttf"},
    {"font/woff", "woff"},
    {"font/woff2", "woff2"},
    {"image/tiff", "tif"},
    {"image/jpeg", "jpeg"},
    {"application/x-7z-compressed", "7z"},
    {"application/atom+xml", "atom"},
    {"application/pdf", "pdf"},
    {"application/javascript", "js"},
    {"application/json", "json"},
    {"application/rss+xml", "rss"},
    {"application/x-tar", "tar"},
    {"application/xhtml+xml", "xhtml"},
    {"application/xslt+xml", "xslt"},
    {"application/xml", "xml"},
    {"application/gzip", "gz"},
    {"application/zip", "zip"},
    {"application/wasm", "wasm"},
};

std::string stamp(const struct tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return text;
}

// The longest prefix of text of at most limit bytes that does not end inside a UTF-8 sequence;
// text that is no UTF-8 there is cut at the limit, so the stem never shrinks to nothing.
std::string cut(const std::string& text, size_t limit) { return text.substr(0, quor::core::cutLength(text, limit)); }

}  // namespace

const char* media_type_extension(const char* media_type) {
    if (media_type == nullptr) return "";
    auto found = MEDIA_TYPES.find(media_type);
    return found != MEDIA_TYPES.end() ? found->second : "";
}

std::string path_component(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out)
        if (c == '/') c = '_';
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

std::string OutputName::final_name(unsigned n) const {
    const size_t room = NAME_MAX_BYTES - std::strlen(TMP_SUFFIX) - extension.size();
    if (n == 0) return cut(stem, room) + extension;
    const std::string number = "_" + std::to_string(n);
    std::string kept = cut(stem, room - number.size());
    // A long stem that holds "_<n>" just where the cut for the number falls would give back the
    // unnumbered name ("..._1" cut to "..." plus "_1"), so the copy the number was meant to keep
    // apart would be sent to a name already taken. One character less makes the numbered name
    // shorter than the unnumbered one; numbered names differ among themselves by their endings.
    if (!kept.empty() && kept.size() + number.size() == cut(stem, room).size() &&
        stem.compare(kept.size(), number.size(), number) == 0)
        kept = cut(stem, kept.size() - 1);
    return kept + number + extension;
}

OutputName make_output_name(const char* section, const char* source, const char* filename, const char* extension,
                            const struct tm& moment, const struct tm* begin, const struct tm* end) {
    OutputName name;
    name.stem = path_component(section) + "_" + path_component(source) + "_";
    if (filename != nullptr && filename[0] != '\0') {
        const std::string f = path_component(filename);
        const size_t dot = f.rfind('.');
        if (dot != std::string::npos && dot > 0 && f.size() - dot <= EXTENSION_MAX) {
            name.stem += f.substr(0, dot);
            name.extension = f.substr(dot);
        } else {
            name.stem += f;
        }
        return name;
    }
    name.stem += begin != nullptr && end != nullptr ? stamp(*begin) + "_" + stamp(*end) : stamp(moment);
    name.extension = cut(std::string(".") + (extension != nullptr ? extension : ""), EXTENSION_MAX);
    return name;
}

}  // namespace corvantaquor::component::standard::emitters::file
