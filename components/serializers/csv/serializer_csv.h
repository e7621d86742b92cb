// The CSV output format: optional byte order mark, optional header line, one line per record,
// nothing at the end. Every line carries the header's field count, whatever a record holds.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "base_serializer.h"

// The key texts of the CSV settings, exported by the plug-in.
extern "C" {
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_DELIMITER;
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_NEWLINE;
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_BOM;
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_HEADER;
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_FIX_COLUMNS_POS;
}

namespace corvantaquor::component::standard::serializer::csv {

namespace commons = corvantaquor::component::standard::serializer::commons;

enum FIX_COLUMNS_POS : int32_t { FIRST = 0, LAST = 1 };

struct CONFIG {
    char delimiter[3] = ",";
    char newline[3] = "\n";
    bool output_bom = false;
    bool output_header = false;
    FIX_COLUMNS_POS fix_columns_pos = FIRST;
};

// The given texts of the four text-valued keys, for the configuration lines of the log.
struct ConfigTexts {
    std::string delimiter, newline, timezone, file_change;
};

// Reads every key premain reads, in its order: "delimiter", "newline_code", "bom", "header",
// the common keys, "fix_column_position". Invalid texts are logged and take their defaults.
void read_config(json_object* root, commons::BASE_CONFIG& base, CONFIG& config, ConfigTexts& texts);

class CsvSerializer : public commons::BaseSerializer {
public:
    CsvSerializer(commons::BASE_CONFIG& base_config, QUOR_COMPONENT comp, QUOR_STATUS status, CONFIG& config);
    ~CsvSerializer() override;

    // A copy of text with every double quote doubled; the caller frees it; null without memory.
    static char* csv_str_escape(const char* text);

protected:
    int write_header(const QUOR_INCOLUMN_LIST* list) override;
    int write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) override;
    int write_footer() override;

    void write_bom();
    // Grows write_buf by ext when at most 4095 bytes are free (2), else 0.
    int check_and_extend_write_buf_size(uint32_t remain, uint32_t ext);

    CONFIG& config;

private:
    // Results of the field appenders: 0 appended, 1 the line would pass the size limit.
    int append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void append_line_end(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The delimiter, then text, quoted when it holds the delimiter, a quote, CR or LF.
    int append_text_field(const char* text);
    int append_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* item, uint32_t item_size, int element);
    int append_empty_fields(int count);
    int append_fixed(bool names);
    void write_line(const char* failure);

    uint32_t pos = 0;               // bytes formatted in write_buf for the current line
    const void* warned_read = nullptr;  // the read result already warned about surplus items
};

}  // namespace corvantaquor::component::standard::serializer::csv
