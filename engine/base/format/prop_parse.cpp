/*
 * Property text parser: ini-style sections of name=value entries, where a
 * value "{...}" opens a child section whose items may span lines.
 *
 *   line    := comment | blanks | header | entry | other (ignored)
 *   comment := ("#" | ":" | ";") ...     only in the first column
 *   header  := blanks "[" name "]" ...
 *   entry   := blanks name "=" blanks value ...
 *   value   := quoted | "{" items | ("#"|":"|";") ... (empty) | bare
 *   items   := item (("," | line end) item)* "}"
 *   item    := name "=" value ignored     in a block, "#", ":" and ";"
 *                                          outside quotes end the line
 *
 * Lines end at LF, CR or CR LF. Names and values are cut in place in the
 * image's text. The number of sections and entries is bounded by the "[",
 * "{" and "=" characters of the text, so one block holds all of them and
 * building an image costs one allocation beyond the text.
 */
#include "prop_int.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrDupSection = 111221;
constexpr int kErrSyntax = 111222;

char g_unnamed[1] = "";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_comment(char c) { return c == '#' || c == ':' || c == ';'; }

char *skip_blanks(char *s)
{
    while (is_blank(*s))
        s++;
    return s;
}

/* Cuts the blanks before end off the text that starts at start. */
void cut_trailing(char *start, char *end)
{
    while (end > start && is_blank(end[-1]))
        end--;
    *end = '\0';
}

/* Hands out the text's lines one at a time, each cut at its end. */
struct Lines {
    char *p;
    char *end;

    char *next()
    {
        if (p >= end)
            return nullptr;
        char *line = p;
        char *e = p;
        while (e < end && *e != '\n' && *e != '\r')
            e++;
        if (e < end) {
            const bool crlf = *e == '\r' && e + 1 < end && e[1] == '\n';
            *e = '\0';
            p = e + (crlf ? 2 : 1);
        } else {
            p = end;
        }
        return line;
    }
};

struct Builder {
    eciprop_t *img;
    const char *label;
    Lines lines;
    eciscprop_t *secs;
    size_t nsec, capsec;
    ecipropent_t *ents;
    size_t nent, capent;
    eciscprop_t *top_tail;
    eciscprop_t *cur;          /* current top-level section */
    ecipropent_t *cur_tail;    /* its last entry */
    eciscprop_t *cur_child;    /* its last child */

    eciscprop_t *new_section(char *name)
    {
        if (nsec >= capsec) {
            eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to read '%s'. [malloc]", nullptr, 0,
                          label);
            return nullptr;
        }
        eciscprop_t *s = &secs[nsec++];
        s->name = name;
        s->first = nullptr;
        s->child = nullptr;
        s->next = nullptr;
        return s;
    }

    ecipropent_t *new_entry(char *name, char *value)
    {
        if (nent >= capent) {
            eci_error_set(nullptr, 0, kErrMemory, 0, "[PROP] Failed to read '%s'. [malloc]",
                          nullptr, 0, label);
            return nullptr;
        }
        ecipropent_t *e = &ents[nent++];
        e->name = name;
        e->value = value;
        e->next = nullptr;
        return e;
    }

    void append_top(eciscprop_t *s)
    {
        if (top_tail == nullptr)
            img->first = s;
        else
            top_tail->next = s;
        top_tail = s;
    }

    /* Starts a top-level section that the following entries go to. */
    int open_section(char *name)
    {
        eciscprop_t *sect = new_section(name);
        if (sect == nullptr)
            return -1;
        append_top(sect);
        cur = sect;
        cur_tail = nullptr;
        cur_child = nullptr;
        return 0;
    }

    int header(char *s);
    int entry(char *name, char *value);
    int block(char *name, char *rest);
    int block_line(eciscprop_t *sect, ecipropent_t **tail, char *s, bool continued,
                   const char *bname);
    int line(char *s);
    int syntax_error(const char *bname)
    {
        eci_error_set(nullptr, 0, kErrSyntax, 0,
                      "[PROP] Failed to read '%s'.(syntax error:not found end bracket[%s][%s])",
                      nullptr, 0, label, cur != nullptr ? cur->name : "", bname);
        return -1;
    }
};

/* s is just after "[". A line without "]" is no header and is ignored. */
int Builder::header(char *s)
{
    char *close = strchr(s, ']');
    if (close == nullptr)
        return 0;
    char *name = skip_blanks(s);
    cut_trailing(name, close);
    for (eciscprop_t *t = img->first; t != nullptr; t = t->next) {
        if (strcasecmp(t->name, name) == 0) {
            eci_error_set(nullptr, 0, kErrDupSection, 0,
                          "[PROP] Failed to read '%s'. (duplicate seciton name error '[%s]')",
                          nullptr, 0, label, name);
            return -1;
        }
    }
    if (strpbrk(name, "/\\") != nullptr) {
        eci_error_set(nullptr, 0, kErrSyntax, 0,
                      "[PROP] Failed to read '%s'. (forbidden character error '[%s]')", nullptr, 0,
                      label, name);
        return -1;
    }
    return open_section(name);
}

int Builder::entry(char *name, char *value)
{
    if (cur == nullptr && open_section(g_unnamed) != 0)
        return -1;
    ecipropent_t *e = new_entry(name, value);
    if (e == nullptr)
        return -1;
    if (cur_tail == nullptr)
        cur->first = e;
    else
        cur_tail->next = e;
    cur_tail = e;
    return 0;
}

/* One line's part of a block, from s. Returns 1 when "}" ended the block,
 * 0 when the line is done, -1 on error. */
int Builder::block_line(eciscprop_t *sect, ecipropent_t **tail, char *s, bool continued,
                        const char *bname)
{
    if (continued && *skip_blanks(s) == '[')
        return syntax_error(bname);
    for (;;) {
        while (is_blank(*s) || *s == ',')
            s++;
        char *name = s;
        while (*s != '\0' && *s != '=' && *s != ',' && *s != '{' && *s != '}' &&
               !is_comment(*s))
            s++;
        if (*s == '{')
            return syntax_error(bname);
        if (*s == '}')
            return 1;
        if (*s == '\0' || is_comment(*s))
            return 0;
        if (*s == ',')
            continue; /* an item without "=" names nothing */

        cut_trailing(name, s);
        s = skip_blanks(s + 1);
        char *value;
        char stop;
        if (*s == '"' || *s == '\'') {
            const char q = *s;
            value = s + 1;
            char *close = strchr(value, q);
            if (close == nullptr) {
                s = value + strlen(value);
            } else {
                *close = '\0';
                s = close + 1;
            }
            stop = *s;
        } else {
            value = s;
            while (*s != '\0' && !is_blank(*s) && *s != ',' && *s != '{' && *s != '}' &&
                   !is_comment(*s))
                s++;
            stop = *s;
            *s = '\0';
        }
        /* Whatever stands between the value and the next "," is ignored,
         * but it may still close the block or end the line. */
        for (;;) {
            if (stop == '{')
                return syntax_error(bname);
            if (stop == '\0' || stop == ',' || stop == '}' || is_comment(stop))
                break;
            stop = *++s;
        }
        ecipropent_t *e = new_entry(name, value);
        if (e == nullptr)
            return -1;
        if (*tail == nullptr)
            sect->first = e;
        else
            (*tail)->next = e;
        *tail = e;
        if (stop == '}')
            return 1;
        if (stop == '\0' || is_comment(stop))
            return 0;
        s++; /* the "," */
    }
}

/* A "{" value: a child of the current section (of the top level when none
 * is current yet) named by the entry; the current section stays. A block
 * that meets the end of the text ends there. */
int Builder::block(char *name, char *rest)
{
    eciscprop_t *sect = new_section(name);
    if (sect == nullptr)
        return -1;
    if (cur == nullptr) {
        append_top(sect);
    } else {
        if (cur_child == nullptr)
            cur->child = sect;
        else
            cur_child->next = sect;
        cur_child = sect;
    }
    ecipropent_t *tail = nullptr;
    int rc = block_line(sect, &tail, rest, false, name);
    while (rc == 0) {
        char *s = lines.next();
        if (s == nullptr)
            return 0;
        rc = block_line(sect, &tail, s, true, name);
    }
    return rc < 0 ? -1 : 0;
}

int Builder::line(char *s)
{
    if (*s == '\0' || is_comment(*s))
        return 0;
    s = skip_blanks(s);
    if (*s == '\0')
        return 0;
    if (*s == '[')
        return header(s + 1);
    char *eq = strchr(s, '=');
    if (eq == nullptr)
        return 0;
    cut_trailing(s, eq);
    char *name = s;
    char *v = skip_blanks(eq + 1);
    if (*v == '{')
        return block(name, v + 1);
    if (*v == '"' || *v == '\'') {
        char *close = strchr(v + 1, *v);
        if (close != nullptr)
            *close = '\0';
        v++;
    } else if (is_comment(*v)) {
        *v = '\0';
    } else {
        char *e = v;
        while (*e != '\0' && !is_blank(*e))
            e++;
        *e = '\0';
    }
    return entry(name, v);
}

size_t count_char(const char *s, size_t len, char c)
{
    size_t n = 0;
    const char *end = s + len;
    while ((s = (const char *)memchr(s, c, (size_t)(end - s))) != nullptr) {
        n++;
        s++;
    }
    return n;
}

} // namespace

extern "C" {

int eci_prop_parse(eciprop_t *img, size_t len, const char *label)
{
    /* Every section starts at a "[" or a "{" except the one unnamed
     * section; every entry holds an "=". */
    const size_t capsec = count_char(img->text, len, '[') + count_char(img->text, len, '{') + 1;
    const size_t capent = count_char(img->text, len, '=');
    const size_t bytes = capsec * sizeof(eciscprop_t) + capent * sizeof(ecipropent_t);
    void *block = eci_g_memdrv.mem_malloc(bytes);
    if (block == nullptr) {
        eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to read '%s'. [malloc]", nullptr, 0, label);
        return -1;
    }
    static_assert(alignof(eciscprop_t) >= alignof(ecipropent_t), "entries follow sections");

    Builder b{};
    b.img = img;
    b.label = label;
    b.lines = Lines{img->text, img->text + len};
    b.secs = (eciscprop_t *)block;
    b.capsec = capsec;
    b.ents = (ecipropent_t *)((char *)block + capsec * sizeof(eciscprop_t));
    b.capent = capent;

    img->first = nullptr;
    for (char *s = b.lines.next(); s != nullptr; s = b.lines.next()) {
        if (b.line(s) != 0) {
            img->first = nullptr;
            eci_g_memdrv.mem_free(block);
            return -1;
        }
    }
    /* The first section made is always at the top level, so the block
     * begins with the image's first section. */
    if (b.nsec == 0)
        eci_g_memdrv.mem_free(block);
    return 0;
}

} // extern "C"
