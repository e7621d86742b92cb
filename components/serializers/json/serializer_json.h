// The JSON output format: one object per file, the fixed columns as its first members, then
// "records" holding one object per record; optionally laid out with line breaks and indentation.
//
//   {NL                                              header
//   I1"<fixed name>"SEP"<fixed value>",NL            (per fixed column)
//   I1"records"SEP[NL
//   I2{NL I3"timestamp"SEP"<iso>"                    record (",NL" before every later one)
//     ,NL I3"timestamp_nano"SEP<ns>                  (output_time_nano)
//     ,NL I3"window_id"SEP<id>,NL I3"record_type"SEP"S|D"   (statistic columns)
//     ,NL I3"<name>"SEP<value>                       (per taken column; arrays: [NL I4<v>,NL ... NL I3])
//   NL I2}
//   NL I1]NL}                                        footer (no line end after it)
//
// Every file is strict JSON: each member separator stands before the member it introduces, a
// value that cannot be written is null, and bytes that are not UTF-8 are written as \uFFFD.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "base_serializer.h"

// The key texts of the JSON settings, exported by the plug-in.
extern "C" {
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_DO_FORMAT;
__attribute__((visibility("default"))) extern const char* const CONFIG_KEY_INDENT;
}

namespace corvantaquor::component::standard::serializer::json {

namespace commons = corvantaquor::component::standard::serializer::commons;

struct CONFIG {
    bool do_format = false;  // line breaks and a blank after the colon
    uint8_t indent = 0;      // blanks per level, only with do_format
};

// The given texts of the two text-valued common keys, for the configuration lines of the log.
struct ConfigTexts {
    std::string timezone, file_change;
};

// The JSON string body of text (no quotes) into out, which must hold 6 x length + 1 bytes:
// b t n f r escapes, \" and \\, \u00XX (upper-case) for the other bytes below 0x20, \uFFFD for
// each byte that starts no well-formed UTF-8 sequence, everything else unchanged. Returns the
// end of the text written (where its terminating zero stands).
char* json_escape(const char* text, size_t length, char* out);

// Reads every key premain reads, in its order: "do_format", "indent", then the common keys.
void read_config(json_object* root, commons::BASE_CONFIG& base, CONFIG& config, ConfigTexts& texts);

class JsonSerializer : public commons::BaseSerializer {
public:
    JsonSerializer(commons::BASE_CONFIG& base_config, QUOR_COMPONENT comp, QUOR_STATUS status, CONFIG& config);
    ~JsonSerializer() override;

    // Escapes text into escape_buf (JSON string body, no quotes); false without memory.
    bool json_str_escape(const char* text) { return json_str_escape(text, std::char_traits<char>::length(text)); }
    bool json_str_escape(const char* text, size_t length);
    const char* escaped() const { return escape_buf; }

protected:
    int write_header(const QUOR_INCOLUMN_LIST* list) override;
    int write_data(const QUOR_RECORD* record, const QUOR_COLUMN_READ_RESULT* rr) override;
    int write_footer() override;
    uint64_t footer_reserve() const override;

    // Grows write_buf by ext when at most 4095 bytes are free (2), else 0.
    int check_and_extend_write_buf_size(uint32_t remain, uint32_t ext);

    CONFIG& config;
    // The layout strings NL, I1 to I4 and SEP; empty (":" for SEP) without do_format. Strings,
    // so that every indent up to 255 is exact.
    std::string newline_str;
    std::string indent_str, indent2_str, indent3_str, indent4_str;
    std::string sep_str = ":";
    char* escape_buf = nullptr;
    uint32_t escape_buf_size = 0;

private:
    // Formats at the end of the pending text; 1 when the file would reach the size limit.
    int append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // I3, the field's name (with its statistic) in quotes, SEP and, for an array, "[" NL.
    std::string member_name(const OutputField& out, const QUOR_INCOLUMN_LIST* list);
    static bool is_array_field(const OutputField& out, const QUOR_INCOLUMN_LIST* list);
    // One element's value text.
    int append_value(const QUOR_INCOLUMN& column, const QUOR_RECORD_DATA* item, uint32_t item_size, int element);
    int append_text(const char* text, size_t length, const QUOR_INCOLUMN& column);

    uint32_t pos = 0;                    // bytes formatted in write_buf for the pending part
    // The member names of the fields, escaped once per column list rather than per record;
    // rebuilt when the list or its update time changes.
    std::vector<std::string> member_names;
    const QUOR_INCOLUMN_LIST* names_list = nullptr;
    quor_time_t names_updated_at = 0;
    bool writing_footer = false;         // the footer's own size test reserves no second footer
    const void* warned_read = nullptr;   // the read result already warned about surplus items
};

}  // namespace corvantaquor::component::standard::serializer::json
