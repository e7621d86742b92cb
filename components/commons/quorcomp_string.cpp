// Text parsing (name=value items, decimal numbers, separated fields), base64 and hex, and the
// clock-seeded random numbers and strings.
//
// The codecs are the engine's own (eci_strconv.h), which components reach through the
// framework anyway; this file adapts their int-sized interface.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <ctime>

#include "eci_strconv.h"
#include "quorcomp_common.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void trimTrailingBlanks(char* text, int length) {
    while (length > 0 && isBlank(text[length - 1])) text[--length] = '\0';
}

// Past separator when it ends the item; the terminator is never stepped over.
const char* afterSeparator(const char* p, char separator) {
    return (*p != '\0' && *p == separator) ? p + 1 : p;
}

constexpr char RANDOM_ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(sizeof RANDOM_ALPHABET - 1 == 62);

// The widest field quorcomp_str_sep_num converts; anything longer is refused unread.
constexpr int MAX_FIELD = 20;

int clampToInt(int64_t value) { return value > INT_MAX ? -1 : static_cast<int>(value); }

}  // namespace

extern "C" {

const char* quorcomp_str_getpar(const char* src, char* name, int name_len, char* value, int value_len,
                                char separator) {
    if (src == nullptr || *src == '\0' || name == nullptr || value == nullptr || name_len <= 0 || value_len <= 0)
        return nullptr;
    name[0] = '\0';
    value[0] = '\0';
    const char* p = src;
    while (isBlank(*p)) ++p;
    if (*p == '\0') return nullptr;

    int n = 0;
    while (*p != '\0' && *p != '=' && *p != separator) {
        if (n < name_len) name[n++] = *p;
        ++p;
    }
    name[n] = '\0';
    trimTrailingBlanks(name, n);
    if (*p != '=') return afterSeparator(p, separator);

    ++p;
    while (isBlank(*p)) ++p;
    int v = 0;
    if (*p == '"' || *p == '\'' || *p == '{') {
        const char close = *p == '{' ? '}' : *p;
        ++p;
        while (*p != '\0' && *p != close) {
            if (v < value_len) value[v++] = *p;
            ++p;
        }
        value[v] = '\0';
        if (*p == close) ++p;
        while (*p != '\0' && *p != separator) ++p;
    } else {
        while (*p != '\0' && *p != separator) {
            if (v < value_len) value[v++] = *p;
            ++p;
        }
        value[v] = '\0';
        trimTrailingBlanks(value, v);
    }
    return afterSeparator(p, separator);
}

char* quorcomp_str_save(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

int quorcomp_str_num(const char* text, int* out) {
    if (text == nullptr || out == nullptr) return -1;
    int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return -1;
    }
    *out = static_cast<int>(value);
    return 0;
}

int quorcomp_str_sep_num(const char* text, char separator, int index, int* out) {
    if (text == nullptr || *text == '\0' || out == nullptr || index < 1) return -1;
    // Walk to the start of the index-th field; a separator at the very end starts no field.
    const char* field = text;
    for (int i = 1; i < index; ++i) {
        const char* next = separator != '\0' ? strchr(field, separator) : nullptr;
        if (next == nullptr || next[1] == '\0') return -1;
        field = next + 1;
    }
    const char* end = separator != '\0' ? strchr(field, separator) : nullptr;
    if (end == nullptr) end = field + strlen(field);
    while (field < end && (*field == ' ' || *field == '\t')) ++field;
    while (end > field && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (end - field > MAX_FIELD) return -1;
    char digits[MAX_FIELD + 1];
    memcpy(digits, field, static_cast<size_t>(end - field));
    digits[end - field] = '\0';
    return quorcomp_str_num(digits, out);
}

int quorcomp_str_base64_encode_length(int n) {
    return clampToInt(eci_str_base64_encode_length(n > 0 ? n : 0));
}

int quorcomp_str_base64_encode(char* out, const unsigned char* data, int n) {
    return clampToInt(eci_str_base64_encode(out, data, n > 0 ? n : 0));
}

int quorcomp_str_base64_decode_length(const char* text) { return clampToInt(eci_str_base64_decode_length(text)); }

int quorcomp_str_base64_decode(unsigned char* out, const char* text) {
    return clampToInt(eci_str_base64_decode(out, text));
}

char* quorcomp_str_bin_to_hex(char* out, const unsigned char* data, int n, char lower) {
    return eci_str_bin_to_hex(out, data, n, lower != 0 ? 1 : 0);
}

int quorcomp_sys_rand(void) {
    // Seeding twice when two threads come first at once is harmless; the atomic only keeps the
    // flag itself well-defined.
    static std::atomic<bool> seeded{false};
    if (!seeded.load(std::memory_order_relaxed)) {
        srand(static_cast<unsigned int>(time(nullptr)));
        for (int i = 0; i < 5; ++i) rand();
        seeded.store(true, std::memory_order_relaxed);
    }
    return rand() % 2147483647;
}

void quorcomp_str_random(char* buf, int size) {
    if (buf == nullptr || size <= 0) return;
    for (int i = 0; i < size - 1; ++i) buf[i] = RANDOM_ALPHABET[quorcomp_sys_rand() % 62];
    buf[size - 1] = '\0';
}

int quorcomp_str_date_checkmask(const char* text, const char* mask) { return eci_str_date_checkmask(text, mask); }

}  // extern "C"
