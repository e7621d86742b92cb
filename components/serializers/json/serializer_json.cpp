// JsonSerializer: the parts of one header, record or footer are formatted into one reusable
// buffer, which grows until a part fits whole, and the finished text is written with one fwrite
// and one flush, so a stored file never holds a partial record.
#include "serializer_json.h"

#include <json-c/json.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "echo_text.h"
#include "quorcomp_common.h"
#include "serializer_plugin.h"
#include "utf8_sequence.h"

extern "C" {
// Builds each file as one JSON object. write_header opens it with the fixed columns and the
// records array, write_data adds one object per record, and write_footer closes both. All three
// set pos to 0, collect their text through append and hand it to write_buf_out at the very end.
// append returns 1 when the size limit is reached; the callers pass that on at once, so a part
// that does not fit leaves nothing in the file. Texts are escaped into the single escape_buf,
// which has to be appended before the next text is escaped.
const char* const CONFIG_KEY_DO_FORMAT = "do_format";
const char* const CONFIG_KEY_INDENT = "indent";
}

namespace corvantaquor::component::standard::serializer::json {

using commons::SerializerException;

void read_config(json_object* root, commons::BASE_CONFIG& base, CONFIG& config, ConfigTexts& texts) {
    config.do_format = commons::config_bool(root, CONFIG_KEY_DO_FORMAT);
    json_object* value = nullptr;
    // json-c reports a key with the value null as found but with a null pointer, so both tests are
    // needed. A key that is not there and a null both give an indent of 0.
    config.indent = json_object_object_get_ex(root, CONFIG_KEY_INDENT, &value) && value != nullptr
                        ? static_cast<uint8_t>(json_object_get_int(value))
                        : 0;
    commons::read_base_config(root, base, texts.timezone, texts.file_change);
}

namespace {
// Each step is the first size of its buffer; ESCAPE_BUF_STEP is also the unit in which the escape
// buffer grows.
constexpr uint32_t WRITE_BUF_STEP = 16384;
constexpr uint32_t ESCAPE_BUF_STEP = 4096;
constexpr const char* TAG = "[JsonSerializer]";

// Bytes of one element of a fixed-size type; 0 for the variable and unsupported ones.
uint32_t element_size(uint8_t type) {
    switch (type) {
        case QUOR_TYPE_BOOLEAN: case QUOR_TYPE_INT8: case QUOR_TYPE_UINT8: return 1;
        case QUOR_TYPE_INT16: case QUOR_TYPE_UINT16: return 2;
        case QUOR_TYPE_INT32: case QUOR_TYPE_UINT32: case QUOR_TYPE_FLOAT: return 4;
        case QUOR_TYPE_INT64: case QUOR_TYPE_UINT64: case QUOR_TYPE_DOUBLE: return 8;
        // The 0 makes write_data refuse a type unless it is a string or binary, so a new
        // fixed-size type has to be added here as well as in append_value.
        default: return 0;
    }
}

// Copies the bytes instead of casting the pointer, because a value inside a record need not be
// aligned for its type.
template <typename T>
T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Source and data names may be null, and a null pointer must not reach a %s of the log.
const char* name_of(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

char* json_escape(const char* text, size_t length, char* out) {
    static const char HEX[] = "0123456789ABCDEF";
    const std::string_view in(text, length);
    for (size_t i = 0; i < length;) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x80) {
            const size_t n = quor::core::utf8SequenceLength(in.substr(i));
            if (n == 0) {
                // A byte that starts no character: strict readers refuse it, so it is replaced.
                std::memcpy(out, "\\uFFFD", 6);
                out += 6;
                // Steps over this one byte only. The next byte is looked at afresh, so a whole
                // character right after a broken one is kept.
                ++i;
            } else {
                std::memcpy(out, in.data() + i, n);
                out += n;
                i += n;
            }
            continue;
        }
        // The loop header does not advance i, and the cases below leave with continue, so the step
        // has to come before the switch.
        ++i;
        switch (c) {
            case '\b': *out++ = '\\'; *out++ = 'b'; continue;
            case '\t': *out++ = '\\'; *out++ = 't'; continue;
            case '\n': *out++ = '\\'; *out++ = 'n'; continue;
            case '\f': *out++ = '\\'; *out++ = 'f'; continue;
            case '\r': *out++ = '\\'; *out++ = 'r'; continue;
            case '"': *out++ = '\\'; *out++ = '"'; continue;
            case '\\': *out++ = '\\'; *out++ = '\\'; continue;
            default: break;
        }
        if (c < 0x20) {
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = HEX[c >> 4];
            *out++ = HEX[c & 0x0F];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
    return out;
}

JsonSerializer::JsonSerializer(commons::BASE_CONFIG& base, QUOR_COMPONENT c, QUOR_STATUS s, CONFIG& cfg)
    : BaseSerializer(base, c, s), config(cfg) {
    media_type = "application/json";
    extension = "json";
    // Taken from the C heap because the escape buffer is resized with realloc and both are
    // released with free.
    write_buf = static_cast<char*>(std::calloc(WRITE_BUF_STEP, 1));
    escape_buf = static_cast<char*>(std::calloc(ESCAPE_BUF_STEP, 1));
    // If one allocation fails, the other may have succeeded. The destructor does not run for an
    // object whose constructor throws, so both are released here.
    if (write_buf == nullptr || escape_buf == nullptr) {
        std::free(write_buf);
        std::free(escape_buf);
        write_buf = escape_buf = nullptr;
        throw SerializerException("Allocation error", commons::NO_MEMORY);
    }
    write_buf_size = WRITE_BUF_STEP;
    escape_buf_size = ESCAPE_BUF_STEP;
    // Each level adds one indent. With an indent of 2, the members of the file get 2 spaces, a
    // record 4, its members 6 and array elements 8. Without do_format, the same format strings
    // give compact text because these parts keep their initial values.
    if (config.do_format) {
        newline_str = "\n";
        sep_str = ": ";
        indent_str.assign(config.indent, ' ');
        indent2_str = indent_str + indent_str;
        indent3_str = indent2_str + indent_str;
        indent4_str = indent3_str + indent_str;
    }
    quor_log(QUOR_LOG_LEVEL_INFO, "[JsonSerializer]newline_str=%s", newline_str.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "[JsonSerializer]indent_str=[%s]", indent_str.c_str());
    quor_log(QUOR_LOG_LEVEL_INFO, "[JsonSerializer]sep_str=[%s]", sep_str.c_str());
}

JsonSerializer::~JsonSerializer() {
    std::free(write_buf);
    std::free(escape_buf);
}

int JsonSerializer::check_and_extend_write_buf_size(uint32_t remain, uint32_t ext) {
    return extend_write_buf(TAG, remain, ext);
}

bool JsonSerializer::json_str_escape(const char* text, size_t length) {
    // Six bytes per input byte at most (\u00XX), and the terminating zero.
    const uint64_t needed = 6 * static_cast<uint64_t>(length) + 1;
    // The size is computed in 64 bits, so a long text cannot wrap it. A text of 1000 bytes needs
    // 6001; a buffer of 4096 lacks 1905, which rounds up to one step and gives 8192.
    if (escape_buf_size < needed) {
        // Whole steps, as many as the text needs: the buffer always holds the whole escaped text.
        const uint64_t grown = escape_buf_size + (needed - escape_buf_size + ESCAPE_BUF_STEP - 1) /
                                                     ESCAPE_BUF_STEP * ESCAPE_BUF_STEP;
        char* bigger = grown <= UINT32_MAX ? static_cast<char*>(std::realloc(escape_buf, grown)) : nullptr;
        if (grown <= UINT32_MAX)
            quor_log(QUOR_LOG_LEVEL_INFO, "Escape buffer extend (%u -> %u)", escape_buf_size,
                     static_cast<uint32_t>(grown));
        // A failed realloc leaves the old block allocated, so it is freed here. With a null
        // pointer and size 0 the next call allocates from scratch, so one text that is too large
        // does not spoil the later ones.
        if (bigger == nullptr) {
            std::free(escape_buf);
            escape_buf = nullptr;
            escape_buf_size = 0;
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not reallocate escape buffer");
            return false;
        }
        escape_buf = bigger;
        escape_buf_size = static_cast<uint32_t>(grown);
    }
    json_escape(text, length, escape_buf);
    return true;
}

// Room that must stay free for the closing text: two line breaks, one indent and the two brackets.
// With an indent of 2 that is 2 + 2 + 2 = 6 bytes, in compact form 2. While the footer itself is
// written its bytes are already in the buffer, so nothing more is reserved.
uint64_t JsonSerializer::footer_reserve() const {
    if (writing_footer) return 0;
    return 2 * newline_str.size() + indent_str.size() + 2;
}

// Adds one formatted piece at pos and then tests the file size. A result of 1 means the limit is
// reached, and the caller must return without writing out the buffer. The remaining room is
// computed after formatting, since the buffer may have grown by then.
int JsonSerializer::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_write_buf(TAG, pos, format, args);
    va_end(args);
    return check_file_size(write_buf_size - pos);
}

// Every fixed column can end with a comma because the records member follows in any case. In
// compact form, a column line with the value A gives {"line":"A","records":[ as the header.
int JsonSerializer::write_header(const QUOR_INCOLUMN_LIST*) {
    const char* NL = newline_str.c_str();
    pos = 0;
    if (append("{%s", NL) == 1) return 1;
    for (const commons::FIX_COLUMN& column : base_config.fix_columns) {
        int r;
        if (json_str_escape(column.name.data(), column.name.size())) {
            r = append("%s\"%s\"%s", indent_str.c_str(), escape_buf, sep_str.c_str());
        } else {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not escape fix column name (%s)",
                     quor::core::cutForEcho(column.name).c_str());
            // A name that cannot be escaped is replaced by a fixed text, and a value below by
            // null, so the header stays valid JSON.
            r = append("%s\"-- out of memory --\"%s", indent_str.c_str(), sep_str.c_str());
        }
        if (r == 1) return 1;
        if (json_str_escape(column.value.data(), column.value.size())) {
            r = append("\"%s\",%s", escape_buf, NL);
        } else {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not escape fix column value (%s)",
                     quor::core::cutForEcho(column.value).c_str());
            r = append("null,%s", NL);
        }
        if (r == 1) return 1;
    }
    if (append("%s\"records\"%s[%s", indent_str.c_str(), sep_str.c_str(), NL) == 1) return 1;
    write_buf_out(pos, "Can not write header");
    return 0;
}

// Text that cannot be escaped is logged and becomes null, which keeps the member and its record
// readable.
int JsonSerializer::append_text(const char* text, size_t length, const QUOR_INCOLUMN& column) {
    if (!json_str_escape(text, length)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not escape string (%s:%s, %s)", name_of(column.source_component),
                 name_of(column.data_name), std::string(text, length).c_str());
        return append("null");
    }
    return append("\"%s\"", escape_buf);
}

// A column declared as an array keeps its brackets even with one element. The second test covers a
// field that joins several columns of one name: the first may be a scalar while a later one gives
// the field more elements. out.columns must not be empty.
bool JsonSerializer::is_array_field(const OutputField& out, const QUOR_INCOLUMN_LIST* list) {
    return list->incolumns[out.columns.front()].data_type.array != 0 || out.elements > 1;
}

// Builds what stands before the value, with the opening bracket for an array, so that write_data
// can reuse it for each record. A statistic gets its kind after a dot, and a kind without a known
// text gets its number. This overwrites escape_buf.
std::string JsonSerializer::member_name(const OutputField& out, const QUOR_INCOLUMN_LIST* list) {
    std::string name = out.name;
    if (out.stat_kind != 0) {
        auto found = commons::stat_type_text_map.find(out.stat_kind);
        name += ".";
        name += found != commons::stat_type_text_map.end() ? found->second : std::to_string(out.stat_kind);
    }
    std::string text = indent3_str;
    if (json_str_escape(name.data(), name.size())) {
        text += "\"" + std::string(escape_buf) + "\"";
    } else {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Can not escape string (%s)", name.c_str());
        text += "\"-- out of memory --\"";
    }
    text += sep_str;
    if (is_array_field(out, list)) text += "[" + newline_str;
    return text;
}

// The value text of element e of an item. item_size is the item's whole length within the
// record, so a value is never read past it; whatever cannot be written is null.
int JsonSerializer::append_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* item, uint32_t item_size,
                                 int element) {
    const uint8_t type = column.data_type.type;
    if (item == nullptr || item->data_size == 0) return append("null");
    const uint32_t value_size = item->data_size;
    // The claimed length is held against the room behind the item header. The subtraction is
    // unsigned, so item_size must cover at least that header.
    if (value_size > item_size - sizeof(QUOR_RECORD_DATA)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "value of %s:%s claims %u bytes beyond its record",
                 name_of(column.source_component), name_of(column.data_name), value_size);
        return append("null");
    }
    if (type == QUOR_TYPE_STRING) {
        if (element > 0) return append("null");  // the value goes once, into element 0
        // The text ends at its first zero byte or at value_size, whichever comes first, so a value
        // without a terminating zero is not read past its end.
        return append_text(item->data, strnlen(item->data, value_size), column);
    }
    if (type == QUOR_TYPE_BINARY) {
        if (element > 0) return append("null");
        const int length = quorcomp_str_base64_encode_length(static_cast<int>(value_size));
        char* encoded = length > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(length))) : nullptr;
        if (encoded == nullptr) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not encode base64 (%s:%s)", name_of(column.source_component),
                     name_of(column.data_name));
            return append("null");
        }
        quorcomp_str_base64_encode(encoded, reinterpret_cast<const unsigned char*>(item->data),
                                   static_cast<int>(value_size));
        // The result is kept so that the encoded text can be freed before the method returns, also
        // when the limit is reached.
        const int r = append("\"%s\"", encoded);
        std::free(encoded);
        return r;
    }
    const uint32_t size = element_size(type);
    // Elements that the value is too short for become null. An int16 value of 4 bytes holds
    // elements 0 and 1; element 2 would need 6 bytes.
    if (static_cast<uint64_t>(element + 1) * size > value_size) return append("null");
    const char* p = item->data + static_cast<size_t>(element) * size;
    switch (type) {
        case QUOR_TYPE_BOOLEAN: return append("%s", *p != 0 ? "true" : "false");
        case QUOR_TYPE_INT8: return append("%i", static_cast<int>(load<int8_t>(p)));
        case QUOR_TYPE_INT16: return append("%i", static_cast<int>(load<int16_t>(p)));
        case QUOR_TYPE_INT32: return append("%i", load<int32_t>(p));
        case QUOR_TYPE_INT64: return append("%" PRId64, load<int64_t>(p));
        case QUOR_TYPE_UINT8: return append("%u", static_cast<unsigned>(load<uint8_t>(p)));
        case QUOR_TYPE_UINT16: return append("%u", static_cast<unsigned>(load<uint16_t>(p)));
        case QUOR_TYPE_UINT32: return append("%u", load<uint32_t>(p));
        case QUOR_TYPE_UINT64: return append("%" PRIu64, load<uint64_t>(p));
        case QUOR_TYPE_FLOAT:
        case QUOR_TYPE_DOUBLE: {
            const double value = type == QUOR_TYPE_FLOAT ? static_cast<double>(load<float>(p)) : load<double>(p);
            // JSON has no notation for NaN or infinity, so they are written as null.
            if (!std::isfinite(value)) return append("null");
            // The precision goes in as an argument: no format text is built from settings.
            return append("%.*f", static_cast<int>(base_config.float_digits), value);
        }
        default: throw SerializerException("Unsupported data type", commons::INTERNAL);
    }
}

// Returns 0 when the record was written or holds no items, and 1 when it does not fit. In the
// latter case the file has not been touched, because the text goes out only after the last append
// succeeded.
int JsonSerializer::write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) {
    if (record->data_count == 0) return 0;
    const QUOR_INCOLUMN_LIST* list = rr->incolumn_list;
    const int columns = list != nullptr ? list->column_count : 0;
    // Unsupported types stop the component before anything of the record is formatted.
    for (int i = 0; i < columns; ++i) {
        const uint8_t type = list->incolumns[i].data_type.type;
        if (element_size(type) == 0 && type != QUOR_TYPE_STRING && type != QUOR_TYPE_BINARY)
            throw SerializerException("Unsupported data type", commons::INTERNAL);
    }
    // The warning comes once per read result, not once per record: warned_read remembers the
    // result it was given for.
    if (record->data_count > columns && warned_read != rr) {
        warned_read = rr;
        quor_log(QUOR_LOG_LEVEL_WARNING, "record holds %u items, the column list %d: the rest are skipped",
                 static_cast<unsigned>(record->data_count), columns);
    }
    // The reference keeps the result of the conditional alive until the method ends, also the
    // empty vector used when there are no columns.
    const std::vector<OutputField>& outs = columns > 0 ? output_fields(list) : std::vector<OutputField>{};
    // The names are rebuilt when the list is another one, was updated in place or yields a
    // different number of fields. They must stay in the order of outs, because the loop below
    // pairs them by index.
    if (list != names_list || (list != nullptr && list->updated_at != names_updated_at) ||
        member_names.size() != outs.size()) {
        member_names.clear();
        for (const OutputField& out : outs) member_names.push_back(member_name(out, list));
        names_list = list;
        names_updated_at = list != nullptr ? list->updated_at : 0;
    }
    const char* NL = newline_str.c_str();
    const char* SEP = sep_str.c_str();
    const char* I3 = indent3_str.c_str();
    pos = 0;
    // The comma goes before a record, not after it, since nobody knows yet whether another will
    // follow. So the last record leaves none before the closing bracket.
    if (total_write_cnt > 0 && append(",%s", NL) == 1) return 1;
    char iso[64] = "";
    if (base_config.tz == commons::LOCAL)
        quorcomp_ts2str_iso_local(iso, sizeof iso, record->timestamp);
    else
        quorcomp_ts2str_iso_utc(iso, sizeof iso, record->timestamp);
    // Each member after the first is introduced by ",NL", so the last one never leaves a comma
    // before the closing brace.
    if (append("%s{%s%s\"%s\"%s\"%s\"", indent2_str.c_str(), NL, I3, "timestamp", SEP, iso) == 1) return 1;
    if (base_config.output_ts_nano &&
        append(",%s%s\"%s\"%s%" PRIu64, NL, I3, "timestamp_nano", SEP, record->timestamp) == 1)
        return 1;
    const bool stat_record = is_statistics_record(record);
    if (is_stat_cols && (append(",%s%s\"%s\"%s%" PRIu64, NL, I3, "window_id", SEP, rr->window_id) == 1 ||
                         append(",%s%s\"%s\"%s\"%c\"", NL, I3, "record_type", SEP, stat_record ? 'S' : 'D') == 1))
        return 1;
    for (std::size_t f = 0; f < outs.size(); ++f) {
        const OutputField& out = outs[f];
        // A statistics record gets only the statistics members and a data record only the others;
        // members of the wrong kind are left out, not written as null.
        if ((out.stat_kind != 0) != stat_record) continue;
        const bool is_array = is_array_field(out, list);
        if (append(",%s%s", NL, member_names[f].c_str()) == 1) return 1;
        const QUOR_INCOLUMN* column = nullptr;
        uint32_t item_size = 0;
        // Several columns may feed one field, so field_item also reports which column the value
        // belongs to. column has to be set even when no item is found, because append_value takes
        // it by reference.
        const QUOR_RECORD_DATA* item = field_item(record, out, list, item_size, column);
        // The number of elements comes from the field, not from the value, so an array has the
        // same length in each record and is filled up with null.
        for (int e = 0; e < out.elements; ++e) {
            if (e > 0 && append(",%s", NL) == 1) return 1;
            if (is_array && append("%s", indent4_str.c_str()) == 1) return 1;
            if (append_value(*column, item, item_size, e) == 1) return 1;
        }
        if (is_array && append("%s%s]", NL, I3) == 1) return 1;
    }
    if (append("%s%s}", NL, indent2_str.c_str()) == 1) return 1;
    write_buf_out(pos, "Can not write json data");
    // Comes after the write, so the record is counted only once its text has been handed over.
    record_written(record, rr);
    return 0;
}

int JsonSerializer::write_footer() {
    // The footer was reserved by every earlier size test; its own test counts it once.
    struct FooterScope {
        bool& flag;
        explicit FooterScope(bool& f) : flag(f) { flag = true; }
        // Resets the flag on every way out, also when append or the write throws; otherwise later
        // files would reserve no room for their footer.
        ~FooterScope() { flag = false; }
    } scope(writing_footer);
    pos = 0;
    // With an indent of 2 this is a line break, two spaces and ], then a line break and }. In
    // compact form it is just ]}.
    if (append("%s%s]%s}", newline_str.c_str(), indent_str.c_str(), newline_str.c_str()) == 1) return 1;
    write_buf_out(pos, "Can not write footer");
    return 0;
}

}  // namespace corvantaquor::component::standard::serializer::json
