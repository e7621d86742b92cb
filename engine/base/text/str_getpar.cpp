/*
 * str_getpar.cpp - the NAME=VALUE item grammar of parameter strings.
 *
 * Two readers share one grammar: eci_str_getpar copies each item into
 * fixed caller buffers (the settings and key=value lists), eci_str_getpar2
 * cuts the items in place so that the array form of parameter strings needs
 * no copies at all.
 *
 *   text   := blanks item (sep item)*
 *   item   := name? ("=" blanks value)?
 *   value  := '"' chars '"' | "'" chars "'" | "{" chars "}" | bare
 *
 * Quoted values have no escapes and no nesting; what stands between the
 * closing character and the next separator is ignored. Blanks around names
 * and bare values are dropped, blanks inside them stay.
 */
#include <stddef.h>

#include "eci_str.h"

namespace {

/* Blanks of the item grammar; the word operations use a narrower set. */
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* The end of the text is tested first so that a separator of NUL behaves. */
bool at_sep(const char *p, int sep) { return *p != '\0' && *p == (char)sep; }

char quote_close(char c)
{
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '{': return '}';
    default: return '\0';
    }
}

/* Value of an item without "=" in the in-place reader. */
char g_empty_text[1] = "";

/* Overwrites trailing blanks of [start, end) with terminators, never the
 * first character. */
void cut_trailing_blanks(char *start, char *end)
{
    while (end > start + 1 && is_blank(end[-1]))
        *--end = '\0';
}

} // namespace

extern "C" {

char *eci_str_getpar(const char *text, char *name, int name_size, char *value,
                     int value_size, int sep)
{
    if (name == nullptr || value == nullptr || name_size <= 0 ||
        value_size <= 0)
        return nullptr;
    name[0] = '\0';
    value[0] = '\0';
    if (text == nullptr || *text == '\0')
        return nullptr;

    const char *p = text;
    while (is_blank(*p))
        p++;
    if (*p == '\0')
        return nullptr;

    int n = 0;
    while (*p != '\0' && *p != '=' && !at_sep(p, sep)) {
        if (n < name_size - 1)
            name[n++] = *p;
        p++;
    }
    while (n > 0 && is_blank(name[n - 1]))
        n--;
    name[n] = '\0';
    if (*p == '\0')
        return const_cast<char *>(p);
    if (at_sep(p, sep))
        return const_cast<char *>(p + 1);

    p++; /* the "=" */
    while (is_blank(*p))
        p++;
    if (*p == '\0')
        return const_cast<char *>(p);

    n = 0;
    const char close = quote_close(*p);
    if (close != '\0') {
        for (p++; *p != '\0' && *p != close; p++) {
            if (n < value_size - 1)
                value[n++] = *p;
        }
        value[n] = '\0';
        while (*p != '\0' && !at_sep(p, sep))
            p++;
    } else {
        for (; *p != '\0' && !at_sep(p, sep); p++) {
            if (n < value_size - 1)
                value[n++] = *p;
        }
        while (n > 0 && is_blank(value[n - 1]))
            n--;
        value[n] = '\0';
    }
    return const_cast<char *>(*p != '\0' ? p + 1 : p);
}

char *eci_str_getpar2(char *text, char **name, char **value, int sep)
{
    if (name != nullptr)
        *name = nullptr;
    if (value != nullptr)
        *value = nullptr;
    if (text == nullptr || name == nullptr || value == nullptr)
        return nullptr;

    char *p = text;
    while (is_blank(*p) || at_sep(p, sep))
        p++;
    if (*p == '\0')
        return nullptr;

    char *nm = p;
    while (*p != '\0' && *p != '=' && !at_sep(p, sep))
        p++;
    *name = nm;
    if (*p != '=') {
        /* An item without "=": the name is cut at its separator so that it
         * does not run on into the following items. */
        *value = g_empty_text;
        const bool ended = *p == '\0';
        *p = '\0';
        cut_trailing_blanks(nm, p);
        return ended ? nullptr : p + 1;
    }
    *p = '\0';
    cut_trailing_blanks(nm, p);

    p++;
    while (is_blank(*p))
        p++;
    *value = p;
    if (*p == '\0')
        return nullptr;

    const char close = quote_close(*p);
    if (close != '\0') {
        char *v = ++p;
        *value = v;
        while (*p != '\0' && *p != close)
            p++;
        if (*p == '\0')
            return nullptr; /* unclosed: the rest of the text is the value */
        *p++ = '\0';
        while (*p != '\0' && !at_sep(p, sep))
            p++;
        return *p != '\0' ? p + 1 : nullptr;
    }

    char *v = p;
    while (*p != '\0' && !at_sep(p, sep))
        p++;
    const bool ended = *p == '\0';
    *p = '\0';
    cut_trailing_blanks(v, p);
    return ended ? nullptr : p + 1;
}

} // extern "C"
