/*
 * mch_elem.cpp - reading pattern elements and matching the ones that take
 * one text character: literals, "?"/"_" and classes.
 */
#include <ctype.h>
#include <string.h>

#include "mch_int.h"

namespace mch {

namespace {

// The element points into the pattern instead of copying it, so the pattern must outlive the Elem.
// The group fields stay unset here; only decode_group fills them.
void set_lit(Elem *e, const char *p, int len)
{
    e->kind = Kind::Lit;
    e->p = p;
    e->len = len;
    e->next = p + len;
}

void set_simple(Elem *e, Kind kind, const char *p, const char *next)
{
    e->kind = kind;
    e->p = p;
    e->len = 0;
    e->next = next;
}

/* "\" makes the next character literal; with nothing after it the element
 * can never match. */
void decode_escape(const Ctx &c, const char *p, Elem *e)
{
    const int n = chlen(c, p + 1);
    if (n == 0)
        set_simple(e, Kind::Fail, p, p + 1);
    else
        set_lit(e, p + 1, n);
}

/* Reads the body of the group opened at p (the "{") into e. */
void decode_group(const Ctx &c, const char *p, Elem *e)
{
    // The body ends at the first unescaped "}" outside a class, nested or not. In "{a{b}c}" it
    // ends after "b" with zero_only set, leaving "c}" as the pattern that follows.
    e->kind = Kind::Group;
    e->p = p + 1;
    e->zero_only = false;
    e->body_len = 0;
    const char *q = p + 1;
    for (;;) {
        Elem b;
        decode(c, q, true, &b);
        if (b.kind == Kind::End) {
            // Inside a group End means either "}" or the pattern's end; only a character still
            // present at q tells them apart.
            e->closed = chlen(c, q) != 0;
            e->body_end = q;
            e->next = e->closed ? q + 1 : q;
            return;
        }
        if (b.kind == Kind::Star || b.kind == Kind::Group) {
            e->zero_only = true;
            q++;
            continue;
        }
        // decode leaves next null for a class, so its end is looked up here, which also keeps a
        // "}" inside the brackets from closing the group.
        if (b.kind == Kind::Class) {
            const char *end = class_end(c, b.p);
            if (end == nullptr) {
                // The class runs to the pattern end and takes the "}" with it.
                while (chlen(c, q) != 0) q += chlen(c, q);
                continue;
            }
            b.next = end;
        }
        // Counts elements, not bytes: "{a?[0-9]}" gives 3. match_group relies on 0 to stop "{}"
        // after one pass.
        e->body_len++;
        q = b.next;
    }
}

// The parameters are unsigned because isalpha and tolower are undefined for negative values other
// than EOF.
bool same_byte(const Ctx &c, unsigned char x, unsigned char y)
{
    if (x == y) return true;
    return c.fold && isalpha(x) && isalpha(y) && tolower(x) == tolower(y);
}

// Characters of several bytes must be identical byte for byte; case folding reaches single bytes
// only.
bool same_char(const Ctx &c, const char *m, int mlen, const char *t, int tlen)
{
    if (mlen != tlen) return false;
    if (mlen == 1) return same_byte(c, (unsigned char)*m, (unsigned char)*t);
    return memcmp(m, t, (size_t)mlen) == 0;
}

bool in_range(const Ctx &c, unsigned char lo, unsigned char hi, unsigned char ch)
{
    // Folding needs both the text byte and the lower end to be letters, otherwise raw byte values
    // decide. With fold on, [a-f] accepts "D" as "d".
    if (c.fold && isalpha(ch) && isalpha(lo)) {
        const int l = tolower(lo), h = tolower(hi), x = tolower(ch);
        return l <= x && x <= h;
    }
    return lo <= ch && ch <= hi;
}

/* A class against the text character at t. Returns the position after its
 * "]" when the class (negation applied) accepts the character, else null.
 * Failure rules: a class without "]" fails; while no member has matched, a
 * range whose end is "]", missing or below its start fails the whole class,
 * "^" or not. Once a member matched, the rest is only skipped. */
const char *match_class(const Ctx &c, const char *p, const char *t, int tlen)
{
    const char *q = p;
    bool negate = false;
    if (is_byte(c, q, '^')) {
        negate = true;
        q++;
    }
    bool matched = false;
    for (;;) {
        int n = chlen(c, q);
        if (n == 0) return nullptr;
        // A "]" closes the class even as its first member, so "[]" accepts nothing and "[^]"
        // accepts any one character.
        if (n == 1 && *q == ']') {
            q++;
            break;
        }
        const char *m = q;
        int mlen = n;
        if (n == 1 && *q == '\\') {
            m = q + 1;
            mlen = chlen(c, m);
            if (mlen == 0) return nullptr;
        }
        q = m + mlen;
        // Skipping also bypasses the range checks: "[az-b]" accepts "a", but for "x" it reaches
        // the reversed range z-b and fails.
        if (matched) continue;
        if (mlen == 1 && is_byte(c, q, '-')) {
            const char *r = q + 1;
            int rlen = chlen(c, r);
            if (rlen == 0 || (rlen == 1 && *r == ']')) return nullptr;
            // An escape lets "]" be the upper end, as in "[+-\]]".
            if (rlen == 1 && *r == '\\') {
                r++;
                rlen = chlen(c, r);
                if (rlen == 0) return nullptr;
            }
            const unsigned char lo = (unsigned char)*m;
            const unsigned char hi = (unsigned char)*r;
            if (hi < lo) return nullptr;
            matched = tlen == 1 && in_range(c, lo, hi, (unsigned char)*t);
            q = r + rlen;
        } else {
            matched = same_char(c, m, mlen, t, tlen);
        }
    }
    return matched != negate ? q : nullptr;
}

}  // namespace

// For End, next stays on the terminator itself, so match_wild can see whether "&" or "|" stopped
// the part. A class gets a null next, and callers must find its end through class_end or
// match_class.
void decode(const Ctx &c, const char *p, bool in_group, Elem *e)
{
    const int n = chlen(c, p);
    if (n == 0) {
        set_simple(e, Kind::End, p, p);
        return;
    }
    // Tested before any special character, so a multibyte character is a literal whatever its
    // first byte.
    if (n > 1) {
        set_lit(e, p, n);
        return;
    }
    if (c.like) {
        switch (*p) {
        case '%': set_simple(e, Kind::Star, p, p + 1); return;
        case '_': set_simple(e, Kind::Any, p, p + 1); return;
        case '\\': decode_escape(c, p, e); return;
        default: set_lit(e, p, 1); return;
        }
    }
    switch (*p) {
    case '&':
    case '|':
        if (in_group)
            set_lit(e, p, 1);
        else
            set_simple(e, Kind::End, p, p);
        return;
    case '}':
        set_simple(e, in_group ? Kind::End : Kind::Fail, p, in_group ? p : p + 1);
        return;
    case '*': set_simple(e, Kind::Star, p, p + 1); return;
    case '?': set_simple(e, Kind::Any, p, p + 1); return;
    case '[': set_simple(e, Kind::Class, p + 1, nullptr); return;
    case '{':
        // A nested "{" is only flagged, not read as a group, so decode and decode_group do not
        // recurse deeper with each brace.
        if (in_group)
            set_simple(e, Kind::Group, p + 1, p + 1);
        else
            decode_group(c, p, e);
        return;
    case '\\': decode_escape(c, p, e); return;
    default: set_lit(e, p, 1); return;
    }
}

// Takes the position after "[" and must step over escapes as match_class does, or the two would
// disagree on where the pattern continues.
const char *class_end(const Ctx &c, const char *p)
{
    const char *q = p;
    if (is_byte(c, q, '^')) q++;
    for (;;) {
        const int n = chlen(c, q);
        if (n == 0) return nullptr;
        if (n == 1 && *q == ']') return q + 1;
        if (n == 1 && *q == '\\') {
            q++;
            const int m = chlen(c, q);
            if (m == 0) return nullptr;
            q += m;
        } else {
            q += n;
        }
    }
}

// Returns the next pattern position; the caller advances the text by tlen. Fail, End, Star and
// Group end in the default case and match nothing.
const char *match_char(const Ctx &c, const Elem &e, const char *t, int tlen)
{
    if (tlen == 0) return nullptr;
    switch (e.kind) {
    case Kind::Lit: return same_char(c, e.p, e.len, t, tlen) ? e.next : nullptr;
    case Kind::Any: return e.next;
    case Kind::Class: return match_class(c, e.p, t, tlen);
    default: return nullptr;
    }
}

// Matches the body once and returns a text position, unlike match_char: "{ab}" on "abc" yields the
// position of "c". An empty body returns t unchanged.
const char *match_body(const Ctx &c, const Elem &g, const char *t)
{
    const char *q = g.p;
    while (q < g.body_end) {
        Elem b;
        decode(c, q, true, &b);
        const int tlen = chlen(c, t);
        q = match_char(c, b, t, tlen);
        if (q == nullptr) return nullptr;
        t += tlen;
    }
    return t;
}

bool has_group(const Ctx &c, const char *p)
{
    for (;;) {
        Elem e;
        decode(c, p, false, &e);
        switch (e.kind) {
        case Kind::End: return false;
        case Kind::Group: return true;
        case Kind::Class:
            p = class_end(c, e.p);
            // An unclosed class swallows the remaining pattern, so no group can follow it.
            if (p == nullptr) return false;
            break;
        default: p = e.next; break;
        }
    }
}

}  // namespace mch
