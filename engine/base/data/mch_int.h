/*
 * mch_int.h - the pattern reader shared by the matchers.
 *
 * A pattern is read one element at a time. Every element but "*" (LIKE
 * "%") and "{...}" takes exactly one text character, which is what lets
 * patterns without groups run in the linear-space two-pointer scan
 * (mch_scan.cpp); only parts that hold a group need the backtracking
 * matcher (mch_group.cpp).
 *
 * Only single-byte characters are special; the length of every character
 * comes from the encoding's strinc, so a trailing byte of a multi-byte
 * character is never taken for "*", "|" or "\".
 */
#ifndef ECI_MCH_INT_H
#define ECI_MCH_INT_H

#include "eci_code.h"

namespace mch {

/* How one match reads its pattern. */
struct Ctx {
    const ecicodefn_t *code;
    bool fold; /* ASCII letters compared without regard to case */
    bool like; /* SQL LIKE syntax instead of the wildcard language */
};

enum class Kind {
    End,   /* end of the pattern, or of a wildcard part at "&" or "|" */
    Lit,   /* one character, compared whole */
    Any,   /* "?" or "_" */
    Class, /* "[...]" */
    Star,  /* "*" or "%" */
    Group, /* "{...}" */
    Fail,  /* never matches: "}" outside a group, "\" at the pattern end */
};

struct Elem {
    Kind kind;
    const char *p;    /* Lit: the character; Class: after "["; Group: after "{" */
    int len;          /* Lit: bytes of the character */
    const char *next; /* after the element; Class: not known until matched */
    /* Group only. */
    const char *body_end; /* the closing "}" */
    bool closed;          /* a "}" was found before the pattern end */
    bool zero_only;       /* the body holds "*" or "{": never repeats */
    int body_len;         /* characters one repetition takes */
};

/* Bytes of the character at p; 0 at the terminator. */
inline int chlen(const Ctx &c, const char *p)
{
    const char *n = c.code->strinc(p);
    return n == nullptr ? 0 : (int)(n - p);
}

inline bool is_byte(const Ctx &c, const char *p, char ch) { return *p == ch && chlen(c, p) == 1; }

/* Reads the element at p. in_group reads a group body: "&" and "|" are
 * ordinary there and "}" ends the body (returned as End with next at the
 * "}"). */
void decode(const Ctx &c, const char *p, bool in_group, Elem *e);

/* Matches the one-character element e against the text character at t of
 * tlen bytes (tlen 0: the text has ended). Returns the pattern position
 * after the element, or null. */
const char *match_char(const Ctx &c, const Elem &e, const char *t, int tlen);

/* Position after the "]" of a class whose members start at p (after "["),
 * or null when the pattern ends first. */
const char *class_end(const Ctx &c, const char *p);

/* Matches one body repetition of group g at t: the text position after it,
 * or null. */
const char *match_body(const Ctx &c, const Elem &g, const char *t);

/* Matches a pattern without groups (a whole LIKE pattern, or one wildcard
 * part) against the whole text. Returns the End position that closed the
 * match, or null. */
const char *scan(const Ctx &c, const char *p, const char *text);

/* 1 when the wildcard part at p holds a group outside classes. */
bool has_group(const Ctx &c, const char *p);

/* Matches a wildcard part that holds groups against the whole text; same
 * result as scan. */
const char *match_groups(const Ctx &c, const char *p, const char *text);

}  // namespace mch

#endif /* ECI_MCH_INT_H */
