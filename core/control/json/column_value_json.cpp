/*
 * Turns stored database values into JSON. The overload with a count decides between scalar and
 * array and hands each array element to the scalar overload, which picks the conversion by type.
 * Fixed-size elements that do not fit in the value become null instead of being read past its end.
 * Stored text is made valid UTF-8 or percent-encoded on the way, because the JSON library throws
 * when it writes invalid UTF-8.
 */
#include "column_value_json.h"

#include <cstring>
#include <filesystem>

#include "eci_strconv.h"
#include "file_type_helper.h"
#include "logging.h"
#include "utf8_sequence.h"

namespace quor::core::interface {

using nlohmann::json;

namespace {

template <typename T>
T load(const void* data) {
    T value;
    // Copied, not read through a cast pointer, because the bytes may not be aligned for T.
    std::memcpy(&value, data, sizeof value);
    return value;
}

std::string base64(const void* data, uint64_t size) {
    auto n = static_cast<int64_t>(size);
    std::string text(static_cast<size_t>(eci_str_base64_encode_length(n)), '\0');
    int64_t written = eci_str_base64_encode(text.data(), data, n);
    // A result of 0 or less gives an empty text.
    text.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);  // without the terminator
    return text;
}

json fileReference(const void* data, uint64_t size) {
    db::FileTypeData file = db::FileTypeData::fromSerialized(data, static_cast<size_t>(size));
    const std::string_view mediaType = file.mediaType.empty() ? "application/octet-stream" : file.mediaType;
    // Only the last path component goes into the URL: a stored dir/a.png gives
    // /filetypedata/a.png.
    std::filesystem::path url = std::filesystem::path("/filetypedata") /
                                std::filesystem::path(std::string(file.path)).filename();
    json out = json::object();
    out["url"] = validUtf8(url.string()) + "?media_type=" + percentEncodeQueryValue(mediaType);
    if (!file.mediaType.empty()) out["media_type"] = validUtf8(file.mediaType);
    out["file_size"] = file.size;
    if (!file.fileName.empty()) out["filename"] = validUtf8(file.fileName);
    // Time 0 counts as not set, so the key is left out.
    if (file.begin.nanoseconds() != 0) out["begin"] = static_cast<uint64_t>(file.begin.nanoseconds());
    if (file.end.nanoseconds() != 0) out["end"] = static_cast<uint64_t>(file.end.nanoseconds());
    return out;
}

}  // namespace

json convertColumnValueToJson(db::DataType type, const void* data, uint64_t size) {
    // The element of a fixed-size type must lie wholly inside the value.
    const uint32_t element = db::getFixedElementSize(type);
    // The loads below check nothing themselves and rely on this test.
    if (element != 0 && (data == nullptr || size < element)) return nullptr;
    switch (type) {
    case db::DataType::Bool: return load<uint8_t>(data) != 0;
    case db::DataType::Int8: return load<int8_t>(data);
    case db::DataType::Int16: return load<int16_t>(data);
    case db::DataType::Int32: return load<int32_t>(data);
    case db::DataType::Int64: return load<int64_t>(data);
    case db::DataType::UInt8: return load<uint8_t>(data);
    case db::DataType::UInt16: return load<uint16_t>(data);
    case db::DataType::UInt32: return load<uint32_t>(data);
    case db::DataType::UInt64: return load<uint64_t>(data);
    case db::DataType::Float: return static_cast<double>(load<float>(data));
    case db::DataType::Double: return load<double>(data);
    case db::DataType::String: {
        if (data == nullptr) return "";
        const auto* text = static_cast<const char*>(data);
        // The text ends at the first NUL, or at size when there is none.
        const void* nul = std::memchr(text, '\0', static_cast<size_t>(size));
        return validUtf8(std::string_view(text, nul ? static_cast<const char*>(nul) - text : static_cast<size_t>(size)));
    }
    case db::DataType::Binary: return base64(data, data == nullptr ? 0 : size);
    case db::DataType::File: return fileReference(data, data == nullptr ? 0 : size);
    default: return json::object();
    }
}

json convertColumnValueToJson(db::DataType type, int32_t count, const void* data, uint64_t size) {
    // Only the low 16 bits decide: 65536 is a scalar, 65539 an array of 65539 elements. A negative
    // count with low bits set, such as -1, gives [].
    if ((count & 0xFFFF) == 0) return convertColumnValueToJson(type, data, size);
    json out = json::array();
    if (count <= 0) return out;
    const uint64_t element = db::getFixedElementSize(type);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t missing = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t offset = static_cast<uint64_t>(i) * element;
        // With 4-byte elements, count 3 and size 10, the first two fit; the third would end at 12
        // and becomes null, so the array still has count elements.
        if (element != 0 && (bytes == nullptr || offset + element > size)) {
            out.push_back(nullptr);
            ++missing;
            continue;
        }
        // The subtraction cannot wrap: the offset stays 0 for types without a fixed size, and
        // otherwise the check above has passed.
        out.push_back(convertColumnValueToJson(type, bytes == nullptr ? nullptr : bytes + offset, size - offset));
    }
    if (missing != 0)
        writeLog(Level::WARNING, "array value of %llu bytes holds no room for %llu of its %d %s elements",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(missing), count,
                 db::toString(type) ? db::toString(type) : "unknown");
    return out;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD in place of the byte that starts nothing
            // Skips just the one bad byte, so the loop always advances and valid text after it is
            // kept.
            length = 1;
        } else {
            out.append(text.data(), length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string percentEncodeQueryValue(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Characters such as &, =, +, # and % are left out because they would change how the query is
    // read: "a/b; c=d" becomes "a/b;%20c%3Dd".
    static constexpr std::string_view KEPT = "-._~/:@!$'()*,;?";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, since a negative char would give a negative index into HEX.
        auto byte = static_cast<unsigned char>(c);
        bool alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
        if (alphanumeric || KEPT.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace quor::core::interface
