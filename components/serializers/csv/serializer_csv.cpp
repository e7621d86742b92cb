// CsvSerializer: fields are formatted into one reusable buffer, which grows until a field fits
// whole (never cut), and the finished line is written with one fwrite and one flush, so a stored
// file never holds a partial line.
#include "serializer_csv.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "quorcomp_common.h"
#include "serializer_plugin.h"

extern "C" {
// Turns the JSON settings into a CONFIG and each record into one line of text. The header and the
// data line take the same path: pos is set to 0, append adds fields to write_buf, append_line_end
// closes the line and write_line hands the first pos bytes on. A result of 1 from an appender ends
// the line early, before any of it is written. Both methods walk output_fields and test the same
// options in the same order, which keeps names above their values; a column added to one must be
// added to the other.
const char* const CONFIG_KEY_DELIMITER = "delimiter";
const char* const CONFIG_KEY_NEWLINE = "newline_code";
const char* const CONFIG_KEY_BOM = "bom";
const char* const CONFIG_KEY_HEADER = "header";
const char* const CONFIG_KEY_FIX_COLUMNS_POS = "fix_column_position";
}

namespace corvantaquor::component::standard::serializer::csv {

using commons::SerializerException;

// Each text setting goes through the same steps: fetch the text, compare it exactly with the known
// words, else use the default and report what was given. With "newline_code" set to "cr", the line
// end becomes LF and "cr" is logged as invalid.
void read_config(json_object* root, commons::BASE_CONFIG& base, CONFIG& config, ConfigTexts& texts) {
    // Both keys are optional: absent (or null) they take their default quietly; only a value
    // given and not understood is reported.
    bool given = false;
    texts.delimiter = commons::config_text(root, CONFIG_KEY_DELIMITER, &given);
    if (commons::config_is_text(root, CONFIG_KEY_DELIMITER) && texts.delimiter == "tab") {
        std::strcpy(config.delimiter, "\t");
    } else {
        std::strcpy(config.delimiter, ",");
        // "comma" names the default itself, so it ends up in this branch but is not reported.
        if (given && !(commons::config_is_text(root, CONFIG_KEY_DELIMITER) && texts.delimiter == "comma"))
            commons::log_invalid_config(CONFIG_KEY_DELIMITER, texts.delimiter);
    }
    texts.newline = commons::config_text(root, CONFIG_KEY_NEWLINE, &given);
    if (commons::config_is_text(root, CONFIG_KEY_NEWLINE) && texts.newline == "crlf") {
        // CR, LF and the terminator fill the three bytes of config.newline exactly; a longer line
        // end needs a larger array.
        std::strcpy(config.newline, "\r\n");
    } else {
        std::strcpy(config.newline, "\n");
        if (given && !(commons::config_is_text(root, CONFIG_KEY_NEWLINE) && texts.newline == "lf"))
            commons::log_invalid_config(CONFIG_KEY_NEWLINE, texts.newline);
    }
    config.output_bom = commons::config_bool(root, CONFIG_KEY_BOM);
    config.output_header = commons::config_bool(root, CONFIG_KEY_HEADER);
    commons::read_base_config(root, base, texts.timezone, texts.file_change);
    const std::string position = commons::config_text(root, CONFIG_KEY_FIX_COLUMNS_POS, &given);
    // The default is set first, so "first" needs no branch of its own: it only has to escape the
    // report below.
    config.fix_columns_pos = FIRST;
    if (commons::config_is_text(root, CONFIG_KEY_FIX_COLUMNS_POS) && position == "last")
        config.fix_columns_pos = LAST;
    else if (given && !(commons::config_is_text(root, CONFIG_KEY_FIX_COLUMNS_POS) && position == "first"))
        commons::log_invalid_config(CONFIG_KEY_FIX_COLUMNS_POS, position);
}

namespace {
constexpr uint32_t BUF_STEP = 16384;

// Bytes of one element of a fixed-size type; 0 for the variable and unsupported ones.
uint32_t element_size(uint8_t type) {
    // The result 0 has two uses: write_data takes it, for a type that is neither string nor
    // binary, as unsupported, and append_value multiplies by it to find an element.
    switch (type) {
        case QUOR_TYPE_BOOLEAN: case QUOR_TYPE_INT8: case QUOR_TYPE_UINT8: return 1;
        case QUOR_TYPE_INT16: case QUOR_TYPE_UINT16: return 2;
        case QUOR_TYPE_INT32: case QUOR_TYPE_UINT32: case QUOR_TYPE_FLOAT: return 4;
        case QUOR_TYPE_INT64: case QUOR_TYPE_UINT64: case QUOR_TYPE_DOUBLE: return 8;
        default: return 0;
    }
}

// The answer depends on the delimiter in use: a,b is quoted in a comma file but not in a tab file.
// The delimiter must not be empty, since strstr finds an empty string in every text.
bool needs_quotes(const char* text, const char* delimiter) {
    return std::strpbrk(text, "\"\r\n") != nullptr || std::strstr(text, delimiter) != nullptr;
}

// Values lie at arbitrary byte positions within a record, so they are copied out; reading through
// a cast pointer could be a misaligned access.
template <typename T>
T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}
}  // namespace

// The size is stored only once the buffer exists. If the allocation fails, the destructor of this
// class does not run, and there is nothing for it to free.
CsvSerializer::CsvSerializer(commons::BASE_CONFIG& base, QUOR_COMPONENT c, QUOR_STATUS s, CONFIG& cfg)
    : BaseSerializer(base, c, s), config(cfg) {
    media_type = "text/csv";
    extension = "csv";
    write_buf = static_cast<char*>(std::calloc(BUF_STEP, 1));
    if (write_buf == nullptr) throw SerializerException("Allocation error", commons::NO_MEMORY);
    write_buf_size = BUF_STEP;
}

// The buffer starts out from calloc and is released with free, so any code that regrows it must
// stay with the malloc family.
CsvSerializer::~CsvSerializer() { std::free(write_buf); }

// Twice the length covers a text made up of quotes alone, and the zeroed memory supplies the
// terminator. For a"b the buffer has 7 bytes, of which a""b and its terminator use 5.
char* CsvSerializer::csv_str_escape(const char* text) {
    const size_t length = std::strlen(text);
    char* out = static_cast<char*>(std::calloc(2 * length + 1, 1));
    if (out == nullptr) return nullptr;
    char* p = out;
    for (const char* q = text; *q != '\0'; ++q) {
        if (*q == '"') *p++ = '"';
        *p++ = *q;
    }
    return out;
}

int CsvSerializer::check_and_extend_write_buf_size(uint32_t remain, uint32_t ext) {
    return extend_write_buf("[CsvSerializer]", remain, ext);
}

// The text is formatted before the size check, so on a result of 1 it is already in write_buf and
// pos has moved. That is harmless because callers stop there and the next line starts again at pos
// 0.
int CsvSerializer::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_write_buf("[CsvSerializer]", pos, format, args);
    va_end(args);
    // The line end still to come is counted, so a line that fits always fits with it.
    return check_file_size(write_buf_size - pos, std::strlen(config.newline));
}

// No size check is needed here, since the append before it has already counted the line end.
void CsvSerializer::append_line_end(const char* format, ...) {
    va_list args;
    va_start(args, format);
    format_write_buf("[CsvSerializer]", pos, format, args);
    va_end(args);
}

// Serves header names and fixed columns, which are quoted only when needed; string values from
// records are quoted in every case by append_value. The text is passed as an argument, so a
// percent sign in it is not read as a format.
int CsvSerializer::append_text_field(const char* text) {
    if (!needs_quotes(text, config.delimiter)) return append("%s%s", config.delimiter, text);
    char* escaped = csv_str_escape(text);
    if (escaped == nullptr) throw std::bad_alloc();
    // The copy lets the C buffer be freed before append runs, so an exception from there cannot
    // leak it.
    std::string quoted(escaped);
    std::free(escaped);
    return append("%s\"%s\"", config.delimiter, quoted.c_str());
}

int CsvSerializer::append_empty_fields(int count) {
    for (int i = 0; i < count; ++i)
        if (append("%s", config.delimiter) == 1) return 1;
    return 0;
}

// One loop serves both the header (names) and the records (values), so the two cannot differ in
// order or count.
int CsvSerializer::append_fixed(bool names) {
    for (const commons::FIX_COLUMN& column : base_config.fix_columns)
        if (append_text_field(names ? column.name.c_str() : column.value.c_str()) == 1) return 1;
    return 0;
}

// These three bytes are the UTF-8 byte order mark. They bypass write_buf and pos, and sizeof gives
// 3 because the array has no terminator.
void CsvSerializer::write_bom() {
    static const char BOM[3] = {'\xEF', '\xBB', '\xBF'};
    write_bytes(BOM, sizeof BOM, "Can not write BOM");
}

void CsvSerializer::write_line(const char* failure) { write_buf_out(pos, failure); }

int CsvSerializer::write_header(const QUOR_INCOLUMN_LIST* list) {
    // The mark has to be the first bytes of the file, so it goes out before any header text. It
    // does not depend on the header option: a file may have the mark and no header line.
    if (config.output_bom) write_bom();
    if (!config.output_header) return 0;
    pos = 0;
    const char* d = config.delimiter;
    // The first field has no delimiter before it: format it directly.
    if (append("%s", "timestamp") == 1) return 1;
    if (base_config.output_ts_nano && append("%s%s", d, "timestamp_nano") == 1) return 1;
    if (is_stat_cols && (append("%s%s", d, "window_id") == 1 || append("%s%s", d, "record_type") == 1)) return 1;
    if (config.fix_columns_pos == FIRST && append_fixed(true) == 1) return 1;
    for (const OutputField& out : output_fields(list)) {
        // A field declared as an array keeps its index even with a single element, so its name is
        // then v[0] and not v.
        const bool array = list->incolumns[out.columns.front()].data_type.array != 0 || out.elements > 1;
        std::string stat;
        if (out.stat_kind != 0) {
            // A statistic kind missing from the map is shown by its number, so the column still
            // has a distinct name.
            auto found = commons::stat_type_text_map.find(out.stat_kind);
            stat = found != commons::stat_type_text_map.end() ? found->second : std::to_string(out.stat_kind);
        }
        for (int e = 0; e < out.elements; ++e) {
            // For a field v with two array elements and the statistic text avg, this yields
            // v[0].avg and v[1].avg.
            std::string field = out.name;
            if (array) field += "[" + std::to_string(e) + "]";
            if (!stat.empty()) field += "." + stat;
            if (append_text_field(field.c_str()) == 1) return 1;
        }
    }
    if (config.fix_columns_pos == LAST && append_fixed(true) == 1) return 1;
    if (check_file_size(write_buf_size - pos, std::strlen(config.newline)) == 1) return 1;
    append_line_end("%s", config.newline);
    write_line("Can not write header");
    return 0;
}

// One field of element e of an item (the delimiter included). item_size is the item's whole
// length within the record, so a value is never read past it.
int CsvSerializer::append_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* item, uint32_t item_size,
                                int element) {
    const char* d = config.delimiter;
    const uint8_t type = column.data_type.type;
    // An absent or empty item still writes its delimiter, which keeps later values under their own
    // header names.
    if (item == nullptr || item->data_size == 0) return append("%s", d);
    const uint32_t value_size = item->data_size;
    // item_size counts the item's header as well, so it is taken off before comparing: an item
    // with 4 bytes after its header that claims 8 is logged and left empty. The subtraction is
    // unsigned, so item_size must not be smaller than that header.
    if (value_size > item_size - sizeof(QUOR_RECORD_DATA)) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "value of %s:%s claims %u bytes beyond its record",
                 column.source_component ? column.source_component : "", column.data_name ? column.data_name : "",
                 value_size);
        return append("%s", d);
    }
    if (type == QUOR_TYPE_STRING || type == QUOR_TYPE_BINARY) {
        if (element > 0) return append("%s", d);  // the value goes once, into element 0
        if (type == QUOR_TYPE_STRING) {
            // The value need not be terminated: strnlen stops at value_size, or earlier at a zero
            // byte, and whatever follows that byte is dropped.
            std::string text(item->data, strnlen(item->data, value_size));
            char* escaped = csv_str_escape(text.c_str());
            // Running out of memory here costs one field, not the line: the field stays empty and
            // the record is still written.
            if (escaped == nullptr) {
                quor_log(QUOR_LOG_LEVEL_ERROR, "Can not escape string (%s:%s, %s)", column.source_component,
                         column.data_name, text.c_str());
                return append("%s", d);
            }
            int r = append("%s\"%s\"", d, escaped);
            std::free(escaped);
            return r;
        }
        const int length = quorcomp_str_base64_encode_length(static_cast<int>(value_size));
        // A length of 0 or less is treated like a failed allocation, and the field is left empty.
        char* encoded = length > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(length))) : nullptr;
        if (encoded == nullptr) {
            quor_log(QUOR_LOG_LEVEL_ERROR, "Can not encode base64 (%s:%s)", column.source_component,
                     column.data_name);
            return append("%s", d);
        }
        quorcomp_str_base64_encode(encoded, reinterpret_cast<const unsigned char*>(item->data),
                                   static_cast<int>(value_size));
        // The base64 alphabet contains no double quote, so the text needs no escaping inside its
        // quotes.
        int r = append("%s\"%s\"", d, encoded);
        std::free(encoded);
        return r;
    }
    const uint32_t size = element_size(type);
    // An element beyond the value's end becomes an empty field. With 8 bytes of INT32, element 1
    // ends at byte 8 and is read, while element 2 would end at 12 and is not. The product is taken
    // in 64 bits so that it cannot wrap. An unsupported type has size 0, passes this test and
    // reaches the throw below.
    if (static_cast<uint64_t>(element + 1) * size > value_size) return append("%s", d);
    const char* p = item->data + static_cast<size_t>(element) * size;
    switch (type) {
        case QUOR_TYPE_BOOLEAN: return append("%s%s", d, *p != 0 ? "true" : "false");
        case QUOR_TYPE_INT8: return append("%s%i", d, static_cast<int>(load<int8_t>(p)));
        case QUOR_TYPE_INT16: return append("%s%i", d, static_cast<int>(load<int16_t>(p)));
        case QUOR_TYPE_INT32: return append("%s%i", d, load<int32_t>(p));
        // PRId64 and PRIu64 supply the right conversion for 64-bit integers whether the platform
        // defines them as long or long long.
        case QUOR_TYPE_INT64: return append("%s%" PRId64, d, load<int64_t>(p));
        case QUOR_TYPE_UINT8: return append("%s%u", d, static_cast<unsigned>(load<uint8_t>(p)));
        case QUOR_TYPE_UINT16: return append("%s%u", d, static_cast<unsigned>(load<uint16_t>(p)));
        case QUOR_TYPE_UINT32: return append("%s%u", d, load<uint32_t>(p));
        case QUOR_TYPE_UINT64: return append("%s%" PRIu64, d, load<uint64_t>(p));
        case QUOR_TYPE_FLOAT:
        case QUOR_TYPE_DOUBLE: {
            const double value = type == QUOR_TYPE_FLOAT ? static_cast<double>(load<float>(p)) : load<double>(p);
            // NaN and the infinities have no decimal digits to print, so they become an empty
            // field.
            if (!std::isfinite(value)) return append("%s", d);
            // The precision goes in as an argument: no format text is built from outside values.
            if (append("%s", d) == 1) return 1;
            // float_digits counts the digits after the decimal point: with 3, the value 1.5 is
            // written as 1.500.
            return append("%.*f", static_cast<int>(base_config.float_digits), value);
        }
        // write_data rejects such columns before it formats anything, so this only guards against
        // a type added there but not in this switch.
        default: throw SerializerException("Unsupported data type", commons::INTERNAL);
    }
}

// Returns 0 once the line has been handed on, or 1 when it would pass the size limit; in that case
// nothing is written and record_written is not called, so the record is not counted as done. rr
// must not be null, but its column list may be: the line then has no item fields.
int CsvSerializer::write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) {
    const QUOR_INCOLUMN_LIST* list = rr->incolumn_list;
    const int columns = list != nullptr ? list->column_count : 0;
    // Unsupported types stop the component before anything of the line is formatted.
    for (int i = 0; i < columns; ++i) {
        // The types are checked for the whole list, so an unsupported column stops the write even
        // when this record has no item for it.
        const uint8_t type = list->incolumns[i].data_type.type;
        if (element_size(type) == 0 && type != QUOR_TYPE_STRING && type != QUOR_TYPE_BINARY)
            throw SerializerException("Unsupported data type", commons::INTERNAL);
    }
    // The address of the read result is remembered, so a run of such records from one read logs a
    // single warning. With 5 items and 3 columns, the last 2 items are skipped.
    if (record->data_count > columns && warned_read != rr) {
        warned_read = rr;
        quor_log(QUOR_LOG_LEVEL_WARNING, "record holds %u items, the column list %d: the rest are skipped",
                 static_cast<unsigned>(record->data_count), columns);
    }
    // Starting at 0 also discards a line that an earlier call gave up halfway.
    pos = 0;
    // The buffer starts as an empty string, so append has a terminated text even if the conversion
    // stores nothing.
    char iso[64] = "";
    if (base_config.tz == commons::LOCAL)
        quorcomp_ts2str_iso_local(iso, sizeof iso, record->timestamp);
    else
        quorcomp_ts2str_iso_utc(iso, sizeof iso, record->timestamp);
    const char* d = config.delimiter;
    if (append("%s", iso) == 1) return 1;
    if (base_config.output_ts_nano && append("%s%" PRIu64, d, record->timestamp) == 1) return 1;
    // window_id belongs to the read result, so records of one read share it; the letter S or D
    // tells statistics records from data records.
    if (is_stat_cols && (append("%s%" PRIu64, d, rr->window_id) == 1 ||
                         append("%s%c", d, is_statistics_record(record) ? 'S' : 'D') == 1))
        return 1;
    if (config.fix_columns_pos == FIRST && append_fixed(false) == 1) return 1;
    if (columns > 0) {
        for (const OutputField& out : output_fields(list)) {
            const QUOR_INCOLUMN* column = nullptr;
            uint32_t item_size = 0;
            // The item is looked up once per output field, then each of its elements is formatted.
            // field_item must set column even when it returns no item, because column is
            // dereferenced either way.
            const QUOR_RECORD_DATA* item = field_item(record, out, list, item_size, column);
            for (int e = 0; e < out.elements; ++e)
                if (append_value(*column, item, item_size, e) == 1) return 1;
        }
    }
    if (config.fix_columns_pos == LAST && append_fixed(false) == 1) return 1;
    append_line_end("%s", config.newline);
    write_line("Can not write csv data");
    // Comes after the write, so an exception from write_line leaves the record unmarked.
    record_written(record, rr);
    return 0;
}

// A CSV file is complete after any whole line, so there is nothing to add and no way to fail.
int CsvSerializer::write_footer() { return 0; }

}  // namespace corvantaquor::component::standard::serializer::csv
