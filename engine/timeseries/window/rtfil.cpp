/*
 * rtfil.cpp - the filter chain of input windows (UDP_FILTER) and the text
 * dump of a column's windows.
 *
 * A filter text is stages separated by ".", each a name with optional
 * parameters in parentheses: "dif(2).log". Each stage replaces the value
 * in turn; the chain rewrites the stored double in place.
 *
 *   type name   parameters            state
 *   1    log    -                     -
 *   2    dif    n 1..100 (1)          ring of n values
 *   3    sma    n 1..1000 (10)        moving average of one period
 *   4    wma    n 1..1000 (10)        weighted moving average
 *   5    ema    n 1..1000 (10), a 0..1 exponential moving average
 *   6    std    mean, deviation       fixed, or running mean and variance
 *   7    nor    minimum, maximum      fixed, or running range
 *   8    log10  -                     -
 */
#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_flt.h"
#include "eci_mem.h"
#include "rtwin_int.h"
#include "tsf_sma.h"

using namespace rtw;

namespace {

constexpr int kMaxStages = 10;
constexpr int kErrName = 154018;
constexpr int kErrParen = 154021;
constexpr int kErrParam = 154022;
constexpr int kErrStages = 154023;

enum { kLog = 1, kDif, kSma, kWma, kEma, kStd, kNor, kLog10 };

const struct {
    const char *name;
    int type;
} kStages[] = {{"log", kLog}, {"dif", kDif}, {"sma", kSma}, {"wma", kWma},
               {"ema", kEma}, {"std", kStd}, {"nor", kNor}, {"log10", kLog10}};

struct Stage {
    int type;
    int32_t n;
    double a, b;       /* std: mean, variance / deviation; nor: minimum, maximum */
    bool fixed;
    double *ring;      /* dif */
    tsf_sma_t *ma;     /* sma, wma, ema */
    Stage *next;
};

/* Reads up to two comma-separated numbers; their count. */
int numbers(const char *s, double out[2])
{
    int k = 0;
    while (k < 2 && *s != '\0') {
        char *e;
        double v = strtod(s, &e);
        if (e == s) break;
        out[k++] = v;
        s = e;
        while (isspace((unsigned char)*s)) s++;
        if (*s != ',') break;
        s++;
    }
    return k;
}

void destroy(Stage *s)
{
    while (s != nullptr) {
        Stage *n = s->next;
        mfree(s->ring);
        if (s->ma != nullptr) tsf_sma_end(s->ma);
        mfree(s);
        s = n;
    }
}

/* Builds one stage from name (trimmed) and its parameter text or null. */
Stage *stage(const char *name, const char *params)
{
    int type = 0;
    for (const auto &k : kStages)
        if (strcasecmp(name, k.name) == 0) type = k.type;
    if (type == 0) return fail(kErrName), nullptr;
    double p[2] = {0, 0};
    int np = params != nullptr ? numbers(params, p) : 0;
    Stage *s = (Stage *)zalloc(sizeof(Stage));
    if (s == nullptr) return nullptr;
    s->type = type;
    switch (type) {
    case kDif:
        // Checked before it is made an integer: the text may hold any real.
        if (np > 0 && !(p[0] >= 1 && p[0] <= 100)) goto bad_param;
        s->n = np > 0 ? (int32_t)p[0] : 1;
        if ((s->ring = (double *)zalloc((uint64_t)s->n * sizeof(double))) == nullptr) goto bad;
        break;
    case kSma:
    case kWma:
    case kEma: {
        if (np > 0 && !(p[0] >= 1 && p[0] <= 1000)) goto bad_param;
        s->n = np > 0 ? (int32_t)p[0] : 10;
        double alpha = np > 1 ? p[1] : 0;
        if (type == kEma && !(alpha >= 0 && alpha <= 1)) goto bad_param;
        tsf_sma_param_t mp;
        tsf_sma_set_defpar(&mp);
        mp.flags = type == kWma ? TSF_SMA_WEIGHTED : type == kEma ? TSF_SMA_EXPONENTIAL : 0;
        mp.k = 1;
        mp.period[0] = s->n;
        mp.factor[0] = type == kEma ? alpha : 0;
        if ((s->ma = tsf_sma_init(&mp)) == nullptr) goto bad;
        break;
    }
    case kStd:
    case kNor:
        if (np == 2) {
            s->fixed = true;
            s->a = p[0];
            s->b = p[1];
        }
        break;
    default: break;
    }
    return s;
bad_param:
    fail(kErrParam);
bad:
    destroy(s);
    return nullptr;
}

double run_stage(Stage *s, double x, uint64_t a)
{
    switch (s->type) {
    case kLog: return log(x);
    case kLog10: return log10(x);
    case kDif: {
        double *slot = &s->ring[a % (uint64_t)s->n];
        double old = *slot;
        *slot = x;
        return a < (uint64_t)s->n ? NAN : x - old;
    }
    case kSma:
    case kWma:
    case kEma:
        tsf_sma_add(s->ma, x);
        return s->type == kSma ? s->ma->res.sma[0] : s->type == kWma ? s->ma->res.wma[0] : s->ma->res.ema[0];
    case kStd: {
        if (s->fixed) return (x - s->a) / s->b;
        double n = (double)a;
        double mean = (n * s->a + x) / (n + 1);
        double var = ((s->a * s->a + s->b) * n + x * x) / (n + 1) - mean * mean;
        s->a = mean;
        s->b = var;
        if (a == 0) return 0;
        return var < 0 ? NAN : (x - mean) / sqrt(var);
    }
    case kNor: {
        if (!s->fixed) {
            if (a == 0) {
                s->a = s->b = x;
            } else {
                if (x < s->a) s->a = x;
                if (x > s->b) s->b = x;
            }
        }
        double range = s->b - s->a;
        if (!s->fixed && eci_flt_cmp_double(range, 0) == 0) return NAN;
        return (x - s->a) / range;
    }
    default: return x;
    }
}

const char *const kKindNames[] = {"input", "count", "stime", "rtime", "fft"};
const char *const kTags[3][5] = {{"[IWAG]", "[CWAG]", "[STWAG]", "[RTWAG]", "[FWAG]"},
                                 {"[IUDP]", "[CUDP]", "[STUDP]", "[RTUDP]", "[FUDP]"},
                                 {"[INCF]", "[CNCF]", "[STNCF]", "[RTNCF]", "[FNCF]"}};

/* Appends to buf while it has room; the position after the text. */
char *put(char *at, char *end, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *put(char *at, char *end, const char *fmt, ...)
{
    if (at >= end) return at;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(at, (size_t)(end - at), fmt, ap);
    va_end(ap);
    if (n < 0) return at;
    return at + n < end ? at + n : end - 1;
}

} // namespace

struct rtfil {
    Stage *first;
};

extern "C" {

rtfil *eci_rt_fil_create(const char *text)
{
    size_t len = text != nullptr ? strlen(text) : 0;
    char *copy = (char *)zalloc(len + 1);
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, len);
    rtfil *f = (rtfil *)zalloc(sizeof(rtfil));
    Stage **tail = f != nullptr ? &f->first : nullptr;
    int count = 0;
    char *p = copy;
    bool ok = f != nullptr;
    while (ok && *p != '\0') {
        // One stage: up to "." outside parentheses.
        char *name = p;
        char *params = nullptr;
        char *open = nullptr;
        while (*p != '\0' && *p != '.' && *p != '(') p++;
        if (*p == '(') {
            open = p;
            char *close = strchr(p, ')');
            if (close == nullptr) {
                ok = fail(kErrParen) == 0;
                break;
            }
            *open = '\0';
            *close = '\0';
            params = open + 1;
            p = close + 1;
            while (*p != '\0' && *p != '.') p++;  // ignored up to the next stage
        }
        char *next = *p == '.' ? p + 1 : p;
        *p = '\0';
        // Blanks around the name are not part of it.
        while (isspace((unsigned char)*name)) name++;
        char *e = name + strlen(name);
        while (e > name && isspace((unsigned char)e[-1])) *--e = '\0';
        if (*name == '\0' && params == nullptr && *next == '\0') break;
        if (++count > kMaxStages) {
            ok = fail(kErrStages) == 0;
            break;
        }
        Stage *s = stage(name, params);
        if (s == nullptr) {
            ok = false;
            break;
        }
        *tail = s;
        tail = &s->next;
        p = next;
    }
    mfree(copy);
    if (!ok) {
        eci_rt_fil_destroy(f);
        return nullptr;
    }
    return f;
}

int eci_rt_fil_run(rtwset *, rtfil *f, sdtsstg_t *smp, uint64_t icnt)
{
    if (f == nullptr || smp->len < 8) return 0;
    double x;
    memcpy(&x, smp->val, 8);
    for (Stage *s = f->first; s != nullptr; s = s->next) x = run_stage(s, x, icnt);
    memcpy(smp->val, &x, 8);
    return 0;
}

void eci_rt_fil_destroy(rtfil *f)
{
    if (f == nullptr) return;
    destroy(f->first);
    mfree(f);
}

char *eci_rt_ut_di_debug(const Win *w, char *buf, int32_t size)
{
    if (buf == nullptr || size <= 0) return buf;
    char *end = buf + size;
    int k = w->kind - 1;
    char *at = put(buf, end, "         %s:'%s'(%o)", kKindNames[k], w->name, w->flags);
    if (w->worker != nullptr && w->wag != nullptr) at = put(at, end, " thread (qsize=%d)", w->wag->qsize);
    at = put(at, end, " ->");
    if (w->wag != nullptr) at = put(at, end, "%s", kTags[0][k]);
    if (w->udp != nullptr) at = put(at, end, "%s", kTags[1][k]);
    if (w->ncf != nullptr) at = put(at, end, "%s", kTags[2][k]);
    at = put(at, end, "\n");
    int32_t pos = 0;
    for (const Comp *c = w->comps; c != nullptr; c = c->next, pos++)
        at = put(at, end, "         add cols [%d][%d]:%d\n", w->ncomps, pos, c->cid);
    return at;
}

char *eci_rt_ut_debug(sdtscol_t *col, int32_t cid, char *buf, int32_t size)
{
    if (buf == nullptr || size <= 0) return buf;
    buf[0] = '\0';
    char *end = buf + size;
    rtwset *s = set_of(col);
    if (s == nullptr || lock(s) != 0) return buf;
    char *at = put(buf, end, "     cid:%d dcnt:%d\n", cid, s->count);
    for (int k = 0; k < kKinds; k++)
        for (const Win *w = s->lists[k]; w != nullptr; w = w->next) at = eci_rt_ut_di_debug(w, at, (int32_t)(end - at));
    unlock(s);
    return at;
}

} // extern "C"
