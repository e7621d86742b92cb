/*
 * rtset.cpp - defining and removing real-time windows: the window option
 * string, the checks of its fields, the window record with its parts,
 * the column's pre-processing slots, companion columns and the public
 * sdts_ calls.
 *
 * A definition is built completely before it is linked into the column's
 * window set, so a failure leaves the set, the slots and the timer list as
 * they were (type descriptors already adopted by the column stay).
 *
 * Locking: every change holds the set's mutex; linking into or out of the
 * database's timer list also takes the timer-list lock inside it (a leaf
 * lock). The timer walk copies the list under that lock, holding each
 * copied window's set (refs), and then takes each set on its own, finding
 * the window there again before it fires. A column dropped meanwhile lets
 * go of its set, emptied; the walk frees it when it lets go in turn.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_res.h"
#include "rtwin_int.h"
#include "sdts_db_int.h"
#include "sdts_get.h"
#include "tsf_math.h"

using namespace rtw;

namespace {

pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;

const char *const kVarNames[kVars] = {"$VALUE", "$PVALUE", "$MAX",   "$MIN",   "$SUM",
                                      "$SUMSQ", "$MEAN",   "$VAR",   "$STDEV", "$UVAR",
                                      "$USTDEV", "$STDER", "$STIME", "$ETIME", "$SCNT"};

const char *value_of(const ecipkval_t *l, const char *key)
{
    const char *v = eci_pkval_search(l, key);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

/* A base-10 integer; absent or not a number leaves *out. Values beyond
 * 32 bits saturate so that the range checks refuse them. */
void int_key(const ecipkval_t *l, const char *key, int32_t *out)
{
    const char *v = value_of(l, key);
    if (v == nullptr) return;
    char *e;
    long long x = strtoll(v, &e, 10);
    if (e == v) return;
    *out = x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : (int32_t)x;
}

int letter(const char *v) { return v != nullptr && v[0] != '\0' ? (v[0] & ~0x20) : 0; }

int type_key(const ecipkval_t *l, const char *key, ecidtpar_t *dt)
{
    const char *v = value_of(l, key);
    if (v == nullptr) return 0;
    return eci_rt_ut_get_coldtpar(v, dt);
}

/* Splits "lib@sym" into buf; false when the text has no "@". */
bool split_at(const char *v, char *buf, size_t size, const char **lib, const char **sym)
{
    const char *at = v != nullptr ? strchr(v, '@') : nullptr;
    if (at == nullptr) return false;
    snprintf(buf, size, "%s", v);
    size_t k = (size_t)(at - v);
    if (k >= size) k = size - 1;
    buf[k] = '\0';
    *lib = buf;
    *sym = k + 1 < size ? buf + k + 1 : buf + k;
    return true;
}

/* The UDP keys (udp) or the NCF keys. */
int read_udp(const ecipkval_t *l, bool udp, UdpDef *d)
{
    const char *p = udp ? "UDP_" : "NCF_";
    char key[32];
    auto k = [&](const char *s) {
        snprintf(key, sizeof key, "%s%s", p, s);
        return key;
    };
    d->lib = value_of(l, k("UDFLIB"));
    d->fname = value_of(l, k("UDFNAME"));
    const char *lib, *sym;
    if (split_at(value_of(l, k(udp ? "UDF_FUNC" : "UDF_COND")), d->fsplit, sizeof d->fsplit, &lib, &sym)) {
        d->lib = lib[0] != '\0' ? lib : nullptr;
        d->fname = sym[0] != '\0' ? sym : nullptr;
        // "@sym": a name without a library, refused by rule U.
        if (d->lib == nullptr && d->fname == nullptr) d->fname = "";
    }
    if (udp) d->expr = value_of(l, "UDP_EXPR");
    d->cond = value_of(l, k("COND"));
    if (udp) {
        d->filter = value_of(l, "UDP_FILTER");
        if (type_key(l, "UDP_DTIN", &d->dtin) != 0) return -1;
        if (type_key(l, "UDP_DTOUT", &d->dtout) != 0) return -1;
    } else {
        if (type_key(l, "NCF_DTIN", &d->dtout) != 0) return -1;
        switch (letter(value_of(l, "NCF_CBFLG"))) {
        case 'A': d->cbflg = SDTS_WCBF_ALWAYS; break;
        case 'T': d->cbflg = SDTS_WCBF_TRUE; break;
        case 'F': d->cbflg = SDTS_WCBF_FALSE; break;
        case 'U': d->cbflg = SDTS_WCBF_UNDEF; break;
        default: break;
        }
        const char *cb = value_of(l, "NCF_UDF_CB");
        if (split_at(cb, d->cbsplit, sizeof d->cbsplit, &lib, &sym)) {
            d->cblib = lib;
            d->cbname = sym;
        }
    }
    return 0;
}

bool udp_present(const UdpDef &d) { return d.lib != nullptr || d.fname != nullptr || d.expr != nullptr || d.cond != nullptr || d.filter != nullptr; }

/* Rule U. */
int chk_rtupar(UdpDef *d, bool ncf)
{
    if ((d->lib == nullptr && d->fname != nullptr)) return fail(SDTS_E_WIN_LIB);
    if (d->lib != nullptr && (d->fname == nullptr || d->fname[0] == '\0')) return fail(SDTS_E_WIN_LIBFN);
    if (ncf) {
        if (d->cb == nullptr && (d->cblib == nullptr || d->cblib[0] == '\0' || d->cbname == nullptr ||
                                 d->cbname[0] == '\0'))
            return fail(SDTS_E_WIN_CBLIB);
        if (d->cbflg == 0) d->cbflg = d->lib != nullptr || d->cond != nullptr ? SDTS_WCBF_TRUE : SDTS_WCBF_ALWAYS;
    }
    return 0;
}

bool ovl_ok(int32_t v) { return v == 0 || (v >= 10 && v <= 90 && v % 10 == 0); }

/* Rule W. */
int chk_rtwpar(int kind, const WinDef &d)
{
    uint32_t bits = d.stat.bits;
    // An input window is never evaluated as a whole: statistics other than
    // the per-value moving averages would collect every value for ever.
    if (kind == SDTS_WIN_INPUT && (bits & ~(ECI_RTSTAT_SMA | ECI_RTSTAT_SES)) != 0) return fail(SDTS_E_WIN_STATKIND);
    if (kind != SDTS_WIN_INPUT && (bits & (ECI_RTSTAT_SMA | ECI_RTSTAT_SES)) != 0) return fail(SDTS_E_WIN_STATKIND);
    switch (kind) {
    case SDTS_WIN_COUNT:
        if (d.length < 1 || d.length > 10000) return fail(SDTS_E_WIN_COUNT);
        if (!ovl_ok(d.overlap)) return fail(SDTS_E_WIN_OVL);
        break;
    case SDTS_WIN_STIME:
        if (d.length < 1 || d.length > 3600) return fail(SDTS_E_WIN_TIME);
        if (d.capacity < 128 || d.capacity > 51200) return fail(SDTS_E_WIN_DATCNT);
        break;
    case SDTS_WIN_RTIME:
        if (d.length < 1 || d.length > 3600) return fail(SDTS_E_WIN_TIME);
        break;
    case SDTS_WIN_FFT:
        if (d.length < 256 || d.length > 16384 || (d.length & (d.length - 1)) != 0) return fail(SDTS_E_WIN_FFTCNT);
        if (!ovl_ok(d.overlap)) return fail(SDTS_E_WIN_FFTOVL);
        if (d.capacity < 1) return fail(SDTS_E_WIN_FFTSMPL);
        if ((uint32_t)d.fft_winf > 5) return fail(SDTS_E_WIN_FFTWINF);
        break;
    default: break;
    }
    return 0;
}

/* Reads the whole option string into d. */
int parse(sdtscol_t *col, int kind, const ecipkval_t *l, sdtswincb_t cb, void *ctx, WinDef *d)
{
    memset(d, 0, sizeof *d);
    if (eci_rt_stat_get_opts_win(l, &d->stat) != 0) return -1;
    if (type_key(l, "WIN_DTIN", &d->win_dt) != 0) return -1;
    bool det = false;
    d->udp.ctx = ctx;
    if (kind == SDTS_WIN_INPUT) {
        if (read_udp(l, true, &d->udp) != 0) return -1;
        if (letter(value_of(l, "DET_TYPE")) == 'H') {
            det = true;
            d->det.type = 101;
            int_key(l, "DET_COUNT", &d->det.count);
            d->det.mean = value_of(l, "DET_MEAN");
            d->det.var = value_of(l, "DET_VAR");
            d->det.alpha = value_of(l, "DET_ALPHA");
            d->det.cb = cb;
            d->det.ctx = ctx;
        }
    } else {
        d->thread = letter(value_of(l, "WIN_THREAD")) == 'T';
        if (d->thread) {
            // The queue counts in 16 bits: a size that does not fit would
            // be cut (65536 to 0) rather than honoured, so it is refused.
            d->qsize = 100;
            int_key(l, "WIN_QUEUE_SIZE", &d->qsize);
            if (d->qsize < 1 || d->qsize > 65535) return fail(SDTS_E_WIN_QSIZE);
        }
        switch (kind) {
        case SDTS_WIN_COUNT:
            int_key(l, "WIN_COUNT", &d->length);
            int_key(l, "WIN_OVL", &d->overlap);
            break;
        case SDTS_WIN_STIME:
            int_key(l, "WIN_TIME", &d->length);
            if (value_of(l, "WIN_TIME") != nullptr) d->capacity = 1024;
            int_key(l, "DAT_COUNT", &d->capacity);
            d->utc = letter(value_of(l, "UTC_TIME")) == 'Y';
            break;
        case SDTS_WIN_RTIME: int_key(l, "WIN_TIME", &d->length); break;
        case SDTS_WIN_FFT: {
            int_key(l, "FFT_COUNT", &d->length);
            if (type_key(l, "FFT_DTIN", &d->fft_dt) != 0) return -1;
            int_key(l, "FFT_OVL", &d->overlap);
            int_key(l, "FFT_SMPL", &d->capacity);
            const char *w = value_of(l, "FFT_WINF");
            if (w != nullptr) d->fft_winf = (int32_t)strtoul(w, nullptr, 10);
            if (w != nullptr && strtoul(w, nullptr, 10) > 5) d->fft_winf = 6;
            const char *o = value_of(l, "FFT_OPT");
            if (o != nullptr) {
                const char *s = o;
                while (*s != '\0') {
                    size_t n = strcspn(s, "|");
                    if (n == 7 && strncasecmp(s, "ovl_avg", 7) == 0) d->fft_opt |= 1;
                    s += n;
                    if (*s == '|') s++;
                }
            }
            if (letter(value_of(l, "FFT_STYPE")) == 'H') d->fft_stype = 1;
            break;
        }
        default: break;
        }
    }
    if (!det) {
        if (read_udp(l, false, &d->ncf) != 0) return -1;
        d->ncf.cb = cb;
        d->ncf.ctx = ctx;
        d->save = letter(value_of(l, "SAVE_RESULT")) == 'Y' && col->db->path != nullptr;
    }
    uint32_t parts = 0;
    if (det) parts |= SDTS_WPART_DET;
    if (kind == SDTS_WIN_INPUT && udp_present(d->udp)) {
        if (chk_rtupar(&d->udp, false) != 0) return -1;
        parts |= SDTS_WPART_UDP;
    }
    if (chk_rtwpar(kind, *d) != 0) return -1;
    parts |= SDTS_WPART_WAG;
    if (!det && (cb != nullptr || d->ncf.cblib != nullptr)) {
        if (chk_rtupar(&d->ncf, true) != 0) return -1;
        parts |= SDTS_WPART_NCF;
    }
    if (kind != SDTS_WIN_INPUT && (parts & SDTS_WPART_NCF) == 0) return fail(SDTS_E_WIN_NOCB);
    if (det) {
        if (d->det.mean != nullptr && d->det.var != nullptr) {
            d->det.count = 0;
        } else {
            d->det.count = d->det.count < 100 ? 100 : d->det.count > 10000 ? 10000 : d->det.count;
            d->det.mean = d->det.var = nullptr;
        }
    }
    d->flags = (uint32_t)kind << 24 | parts;
    return 0;
}

/* ---- building the parts ---- */

char *dup(const char *s)
{
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)eci_g_memdrv.mem_malloc(n);
    if (p == nullptr) {
        fail(1);
        return nullptr;
    }
    memcpy(p, s, n);
    return p;
}

/* Adopts dt as the column's DATA_TYPE_DB (which) or DATA_TYPE_IN. */
int adopt(sdtscol_t *c, int which, const ecidtpar_t &dt)
{
    if (dt.type == 0 || c->dt[which].type != 0) return 0;
    if (dt.tsize != value_size(c) && !(which == 1 && dt.tsize == c->in_size)) return fail(SDTS_E_WIN_TSIZE);
    c->dt[which] = dt;
    c->dt[which].origin = ECI_DTPAR_WINDOW;
    return 0;
}

/* Sizes of the descriptor's elements, at least 1. */
int32_t ecount(const ecidtpar_t &dt) { return dt.ecount > 0 ? dt.ecount : 1; }

/* The library function, refusing a path that would leave ECI_DL_LIB_DIR. */
sdtswincb_t resolve(const char *lib, const char *name)
{
    if (!eci_res_dlpath_inside(lib)) {
        eci_error_set(nullptr, 0, 17, 0, "Failed to open library, outside the library directory.(%s)", nullptr, 0,
                      lib);
        return nullptr;
    }
    void *f = eci_res_dlfunc(lib, name);
    if (f == nullptr) {
        eci_error_set(nullptr, 0, SDTS_E_WIN_NOFUNC, 0, nullptr, nullptr, 0);
        return nullptr;
    }
    sdtswincb_t fn;
    static_assert(sizeof fn == sizeof f, "function pointers");
    memcpy(&fn, &f, sizeof fn);
    return fn;
}

/* Compiles an expression of a window and checks its variables: indices
 * lo .. hi allowed, subscripts below the column's element count. */
int compile(sdtscol_t *c, const char *text, int lo, int hi, eciexpr_t **out, bool *uses_pv)
{
    ecigvartbl_t *gvt = c->db->gvt != nullptr ? c->db->gvt : eci_exp_gvar_desc();
    eciexpr_t *e = eci_exp_expr_create(text, gvt, 0, c->db);
    if (e == nullptr) return fail(SDTS_E_WIN_EXPR);
    const ecidtpar_t &in = c->dt[1].type != 0 ? c->dt[1] : c->dt[2];
    *uses_pv = false;
    for (ecivref_t *r = e->refs; r != nullptr; r = r->next) {
        const ecivar_t *v = r->var;
        if ((v->vflags & ECI_EXP_VF_ASSIGN) != 0 || v->name == nullptr) continue;
        int idx = -1;
        for (int i = 0; i < kVars; i++)
            if (strcasecmp(v->name, kVarNames[i]) == 0) idx = i;
        if (idx < lo || idx > hi) {
            eci_exp_expr_dispose(e);
            return fail(SDTS_E_WIN_VAR);
        }
        if ((v->val.flags & ECI_EXP_F_ELEM) != 0 && (v->aidx < 0 || v->aidx >= ecount(in))) {
            eci_exp_expr_dispose(e);
            return fail(SDTS_E_WIN_SUBSCR);
        }
        if (idx == kVarPvalue) *uses_pv = true;
    }
    *out = e;
    return 0;
}

void free_udp(Udp *u)
{
    if (u == nullptr) return;
    mfree(u->lib);
    mfree(u->fname);
    mfree(u->expr_text);
    if (u->expr != nullptr) eci_exp_expr_dispose(u->expr);
    mfree(u->cond_text);
    if (u->cond != nullptr) eci_exp_expr_dispose(u->cond);
    mfree(u->filter_text);
    eci_rt_fil_destroy(u->filter);
    mfree(u->cblib);
    mfree(u->cbname);
    mfree(u);
}

void free_wag(Wag *w)
{
    if (w == nullptr) return;
    eci_rt_stat_end(w->stat);
    mfree(w->buf);
    if (w->fft != nullptr) tsf_fft_end(w->fft);
    if (w->fftfl != nullptr) tsf_fftfl_end(w->fftfl);
    mfree(w->fft_in);
    mfree(w);
}

/* Frees the companion list of a window, its own-column entry included. */
void eci_rt_free_rtwcol(Win *w)
{
    for (Comp *e = w->comps; e != nullptr;) {
        Comp *n = e->next;
        mfree(e->buf);
        mfree(e);
        e = n;
    }
    w->comps = nullptr;
    w->ncomps = 0;
}

Wag *set_wag(sdtscol_t *c, int kind, const WinDef &d)
{
    if (adopt(c, 2, d.win_dt) != 0) return nullptr;
    Wag *w = (Wag *)zalloc(sizeof(Wag));
    if (w == nullptr) return nullptr;
    w->win_dt = d.win_dt;
    w->fft_dt = d.fft_dt;
    w->length = d.length;
    w->overlap = d.overlap;
    w->capacity = d.capacity;
    w->fft_winf = d.fft_winf;
    w->fft_stype = d.fft_stype;
    w->fft_opt = d.fft_opt;
    w->sopt = d.stat;
    w->thread = d.thread;
    w->utc = d.utc;
    w->save = d.save;
    w->qsize = d.qsize;
    w->esize = is_h(c) ? value_size(c) : 8 + value_size(c);
    uint64_t entries = kind == SDTS_WIN_COUNT ? (uint64_t)d.length
                       : kind == SDTS_WIN_STIME ? (uint64_t)d.capacity
                       : kind == SDTS_WIN_FFT   ? (uint64_t)d.length
                                                : 0;
    if (kind == SDTS_WIN_FFT) {
        if (c->dt[2].type == 0) {
            fail(SDTS_E_WIN_FFTTYPE);
            goto bad;
        }
        tsf_fft_param_t p = {d.length, d.overlap > 0 && (d.fft_opt & 1) != 0 ? d.overlap : 0, (double)d.capacity,
                             d.fft_winf, 0};
        if (c->dt[2].type == ECI_DT_FLOAT || d.fft_dt.type == ECI_DT_FLOAT) {
            w->fft_type = ECI_DT_FLOAT;
            if ((w->fftfl = tsf_fftfl_init(&p)) == nullptr) goto bad;
        } else {
            w->fft_type = ECI_DT_DOUBLE;
            if ((w->fft = tsf_fft_init(&p)) == nullptr) goto bad;
        }
        if ((w->fft_in = zalloc((uint64_t)d.length * (w->fft_type == ECI_DT_FLOAT ? 4 : 8))) == nullptr) goto bad;
    }
    if ((kind == SDTS_WIN_COUNT || kind == SDTS_WIN_FFT) && d.overlap > 0) {
        w->ovl = true;
        w->ovl_count = (int32_t)(d.overlap / 100.0 * d.length);
        if (w->ovl_count == 0) {
            fail(SDTS_E_WIN_NOOVL);
            goto bad;
        }
    }
    if (entries > 0) {
        w->cap = entries * (uint64_t)w->esize;
        if ((w->buf = (uint8_t *)zalloc(w->cap)) == nullptr) goto bad;
    }
    if ((d.stat.bits & ~0u) != 0) {
        if (c->dt[2].type == 0) {
            fail(SDTS_E_WIN_STATTYPE);
            goto bad;
        }
        eci_rtstat_opt_t o = d.stat;
        if ((w->stat = eci_rt_stat_init(&o, &c->dt[2], ECI_RTSTAT_MODE_WINDOW)) == nullptr) goto bad;
    }
    if (d.save) {
        uint32_t bits = 1 | (w->stat != nullptr ? 2 : 0);
        if (w->fft_type == ECI_DT_DOUBLE) bits |= 8;
        if (w->fft_type == ECI_DT_FLOAT) bits |= 4;
        if (w->fft_type != 0 && d.length > (d.fft_stype == 1 ? 1024 : 8192)) {
            fail(SDTS_E_WIN_FFTSAVE);
            goto bad;
        }
        w->save_bits = bits;
        if (sdts_check_db_srad(c->db, bits, (uint32_t)d.fft_stype, (uint32_t)c->db->save_result_count) != 0) goto bad;
    }
    return w;
bad:
    free_wag(w);
    return nullptr;
}

Udp *set_udp(sdtscol_t *c, int kind, bool ncf, const UdpDef &d)
{
    if (adopt(c, 2, d.dtout) != 0) return nullptr;
    if (!ncf && d.dtin.type != 0 && c->dt[1].type == 0) {
        if (d.dtin.tsize != value_size(c) && d.dtin.tsize != c->in_size) return fail(SDTS_E_WIN_TSIZE), nullptr;
        c->dt[1] = d.dtin;
        c->dt[1].origin = ECI_DTPAR_WINDOW;
        if (c->dt[2].type == 0) {
            c->dt[2] = d.dtin;
            c->dt[2].origin = ECI_DTPAR_WINDOW;
        }
    }
    Udp *u = (Udp *)zalloc(sizeof(Udp));
    if (u == nullptr) return nullptr;
    u->ctx = d.ctx;
    if (d.lib != nullptr) {
        if ((u->lib = dup(d.lib)) == nullptr || (u->fname = dup(d.fname)) == nullptr) goto bad;
        if ((u->fn = resolve(d.lib, d.fname)) == nullptr) goto bad;
    } else {
        if (d.expr != nullptr) {
            if (c->dt[1].type == 0 || c->dt[2].type == 0) {
                fail(SDTS_E_WIN_NOTYPE);
                goto bad;
            }
            if ((u->expr_text = dup(d.expr)) == nullptr) goto bad;
            if (compile(c, d.expr, kVarValue, kVarPvalue, &u->expr, &u->expr_pv) != 0) goto bad;
        }
        if (d.cond != nullptr) {
            if (c->dt[2].type == 0) {
                fail(SDTS_E_WIN_NOTYPE);
                goto bad;
            }
            if ((u->cond_text = dup(d.cond)) == nullptr) goto bad;
            int lo = kind == SDTS_WIN_INPUT ? kVarValue : kVarMax;
            int hi = kind == SDTS_WIN_INPUT ? kVarPvalue : kVarScnt;
            if (compile(c, d.cond, lo, hi, &u->cond, &u->cond_pv) != 0) goto bad;
        }
    }
    if (!ncf && d.filter != nullptr) {
        if (c->dt[2].type == 0) {
            fail(SDTS_E_WIN_FILNOTYPE);
            goto bad;
        }
        if (c->dt[2].type != ECI_DT_DOUBLE) {
            fail(SDTS_E_WIN_FILDBL);
            goto bad;
        }
        if ((u->filter_text = dup(d.filter)) == nullptr) goto bad;
        if ((u->filter = eci_rt_fil_create(d.filter)) == nullptr) goto bad;
    }
    if (ncf) {
        u->cb = d.cb;
        if (u->cb == nullptr) {
            if ((u->cblib = dup(d.cblib)) == nullptr || (u->cbname = dup(d.cbname)) == nullptr) goto bad;
            if ((u->cb = resolve(d.cblib, d.cbname)) == nullptr) goto bad;
        }
        u->cbflg = d.cbflg;
    }
    return u;
bad:
    free_udp(u);
    return nullptr;
}

Det *set_det(sdtscol_t *c, const DetDef &d)
{
    if (c->dt[2].type == 0) return fail(SDTS_E_WIN_NOTYPE), nullptr;
    Det *t = (Det *)zalloc(sizeof(Det));
    if (t == nullptr) return nullptr;
    t->type = d.type;
    t->count = d.count;
    t->mean = d.mean != nullptr ? strtod(d.mean, nullptr) : 0;
    t->var = d.var != nullptr ? strtod(d.var, nullptr) : 0;
    t->alpha = d.alpha != nullptr ? strtod(d.alpha, nullptr) : 0.01;
    t->threshold = tsf_math_chdtri(1, t->alpha);
    t->cb = d.cb;
    t->ctx = d.ctx;
    if (t->count > 0 && (t->ring = (double *)zalloc((uint64_t)t->count * sizeof(double))) == nullptr) {
        mfree(t);
        return nullptr;
    }
    return t;
}

Win *eci_rt_wdim_get(rtwset *s, const char *name)
{
    for (int k = 0; k < kKinds; k++)
        for (Win *w = s->lists[k]; w != nullptr; w = w->next)
            if (strcmp(w->name, name) == 0) return w;
    return nullptr;
}

/* Whether the UDP part of an input window finds the slots it needs free,
 * and (take) claims the ones it fills: a user function all of function,
 * expression and condition; an expression the expression slot (and the
 * condition slot with a condition), needing the function slot free; a
 * condition alone the condition slot, needing the function slot free; a
 * filter the filter slot. So an expression and a keep condition may come
 * from different input windows, but a user function excludes both. */
int claim_slots(rtwset *s, Win *w, bool take)
{
    Udp *u = w->udp;
    if (u == nullptr) return 0;
    bool need[kSlots] = {}, fill[kSlots] = {};
    if (u->fn != nullptr) {
        need[kSlotFunc] = need[kSlotExpr] = need[kSlotCond] = true;
        fill[kSlotFunc] = fill[kSlotExpr] = fill[kSlotCond] = true;
    } else {
        if (u->expr != nullptr) need[kSlotFunc] = need[kSlotExpr] = fill[kSlotExpr] = true;
        if (u->cond != nullptr) need[kSlotFunc] = need[kSlotCond] = fill[kSlotCond] = true;
    }
    if (u->filter != nullptr) need[kSlotFilter] = fill[kSlotFilter] = true;
    for (int i = 0; i < kSlots; i++)
        if (need[i] && s->slot[i] != nullptr) return fail(SDTS_E_WIN_SLOT);
    if (take)
        for (int i = 0; i < kSlots; i++)
            if (fill[i]) s->slot[i] = w;
    return 0;
}

void update_cnvt(rtwset *s)
{
    sdtscol_t *c = s->col;
    s->cnvt = c->dt[1].type != 0 && c->dt[2].type != 0 && c->dt[1].type != c->dt[2].type;
    if (s->cnvt && s->cbuf == nullptr && c->dt[1].ecount > 0 && c->dt[2].ecount > 0 && c->dt[2].tsize > 0) {
        s->cbuf = (uint8_t *)zalloc(c->dt[2].tsize);
        s->cbuf_size = s->cbuf != nullptr ? c->dt[2].tsize : 0;
    }
}

Win *eci_rt_wdim_set(rtwset *s, const char *name, int kind, const WinDef &d)
{
    sdtscol_t *c = s->col;
    if (c->kind == SDTS_CT_LV && (kind != SDTS_WIN_INPUT || d.ncf.cbflg != SDTS_WCBF_ALWAYS))
        return fail(SDTS_E_WIN_VARCOL), nullptr;
    if (eci_rt_wdim_get(s, name) != nullptr) return fail(SDTS_E_WIN_EXISTS), nullptr;
    Win *w = (Win *)zalloc(sizeof(Win));
    if (w == nullptr) return nullptr;
    snprintf(w->name, sizeof w->name, "%s", name);
    w->flags = d.flags;
    w->kind = kind;
    w->col = c;
    const uint32_t parts = d.flags & 0xffffffu;
    if ((parts & SDTS_WPART_DET) != 0 && (w->det = set_det(c, d.det)) == nullptr) goto bad;
    if ((w->wag = set_wag(c, kind, d)) == nullptr) goto bad;
    if ((parts & SDTS_WPART_UDP) != 0 && (w->udp = set_udp(c, kind, false, d.udp)) == nullptr) goto bad;
    if ((parts & SDTS_WPART_NCF) != 0 && (w->ncf = set_udp(c, kind, true, d.ncf)) == nullptr) goto bad;
    if (c->kind == SDTS_CT_LV &&
        (w->udp != nullptr || w->ncf == nullptr || w->ncf->cond != nullptr || w->ncf->fn != nullptr ||
         w->wag->stat != nullptr)) {
        fail(SDTS_E_WIN_VARCOL);
        goto bad;
    }
    if (kind == SDTS_WIN_INPUT && claim_slots(s, w, false) != 0) goto bad;
    if (d.thread && (w->worker = eci_rt_thread_start(s, w)) == nullptr) goto bad;
    return w;
bad:
    free_wdi(w);
    return nullptr;
}

void link(rtwset *s, Win *w)
{
    Win **p = &s->lists[w->kind - 1];
    while (*p != nullptr) p = &(*p)->next;
    *p = w;
    if (w->kind == SDTS_WIN_INPUT) claim_slots(s, w, true);
    if (w->kind == SDTS_WIN_RTIME) {
        timer_lock();
        Win **t = reinterpret_cast<Win **>(&s->col->db->timer_wins);
        while (*t != nullptr) t = &(*t)->tnext;
        *t = w;
        timer_unlock();
    }
    __atomic_store_n(&s->count, s->count + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&s->col->win_count, s->count, __ATOMIC_RELEASE);
    update_cnvt(s);
}

/* Takes a window out of its kind list, the column's pre-processing slots
 * and (kind 4) the database's timer list; the caller holds the set and
 * frees the record after letting it go. */
void unlink_win(rtwset *s, Win *w)
{
    for (Win **p = &s->lists[w->kind - 1]; *p != nullptr; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
    for (int i = 0; i < kSlots; i++)
        if (s->slot[i] == w) s->slot[i] = nullptr;
    if (w->kind == SDTS_WIN_RTIME) {
        timer_lock();
        for (Win **t = reinterpret_cast<Win **>(&s->col->db->timer_wins); *t != nullptr; t = &(*t)->tnext) {
            if (*t == w) {
                *t = w->tnext;
                break;
            }
        }
        timer_unlock();
    }
    __atomic_store_n(&s->count, s->count - 1, __ATOMIC_RELEASE);
    __atomic_store_n(&s->col->win_count, s->count, __ATOMIC_RELEASE);
}

sdtscol_t *col_of(sdtsdb_t *db, int32_t cid)
{
    if (!sdts_db_check(db)) return nullptr;
    // Column numbers run from 1 to the highest in use.
    sdtscol_t *c = sdts_col_at(db, cid);
    if (c == nullptr) fail(SDTS_E_COLNUM);
    return c;
}

/* Runs f(set, window) on the named window of a set under its mutex;
 * 154011 when the set has no such window. */
template <typename F> int on_window(rtwset *s, const char *name, F f)
{
    if (lock(s) != 0) return -1;
    Win *w = name != nullptr ? eci_rt_wdim_get(s, name) : nullptr;
    int rc = w == nullptr ? fail(SDTS_E_WIN_NOTFOUND) : f(s, w);
    unlock(s);
    return rc;
}

/* Timer and base times are whole seconds whose nanoseconds must fit the
 * 64-bit sample times: others would wrap into a range of other samples. */
bool timer_time_ok(int64_t t) { return t >= 0 && (uint64_t)t <= UINT64_MAX / 1000000000u; }

/* Runs the timer step of w when it is still a window of s. */
int fire_if_linked(sdtsdb_t *db, rtwset *s, const Win *w, int64_t now)
{
    if (lock(s) != 0) return -1;
    int rc = 0;
    for (Win *x = s->lists[SDTS_WIN_RTIME - 1]; x != nullptr; x = x->next) {
        if (x == w) {
            rc = eci_rt_proc_timer_event(db, x, now);
            break;
        }
    }
    unlock(s);
    return rc;
}

using sdts::enter;

int leave(int r)
{
    if (r < 0) eci_error_save();
    return r < 0 ? -1 : r;
}

} // namespace

/* ---- shared helpers ---- */

namespace rtw {

int fail(int code)
{
    eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0);
    return -1;
}

int lock(rtwset *s)
{
    pthread_t me = pthread_self();
    // owner is written only by the thread holding the mutex, so a thread
    // that reads itself there holds it; others read it only to learn that
    // they do not.
    if (__atomic_load_n(&s->owned, __ATOMIC_ACQUIRE) != 0 && pthread_equal(__atomic_load_n(&s->owner, __ATOMIC_RELAXED), me)) {
        eci_error_set(nullptr, 0, SDTS_E_WIN_REENTER, 0, "A window callback changed windows of its own column.",
                      nullptr, 0);
        return -1;
    }
    if (eci_mutex_lock(s->mutex) != 0) return -1;
    __atomic_store_n(&s->owner, me, __ATOMIC_RELAXED);
    __atomic_store_n(&s->owned, 1, __ATOMIC_RELEASE);
    return 0;
}

void unlock(rtwset *s)
{
    __atomic_store_n(&s->owned, 0, __ATOMIC_RELEASE);
    eci_mutex_unlock(s->mutex);
}

void timer_lock() { pthread_mutex_lock(&g_timer_lock); }
void timer_unlock() { pthread_mutex_unlock(&g_timer_lock); }

void release_set(rtwset *s)
{
    timer_lock();
    const bool last = --s->refs == 0;
    timer_unlock();
    if (!last) return;
    mfree(s->cbuf);
    mfree(s->pval);
    eci_mutex_dispose(s->mutex);
    mfree(s);
}

uint64_t h_entry_ts(const sdtscol_t *c, uint64_t first, int64_t i)
{
    double d = (double)i * c->rate->period;
    return first + (d <= 0 ? 0 : eci_rt_ut_dbl_to_ui64(d));
}

} // namespace rtw

extern "C" {

int eci_rt_wdim_alloc(sdtscol_t *col)
{
    rtwset *s = (rtwset *)zalloc(sizeof(rtwset));
    if (s == nullptr) return -1;
    if ((s->mutex = eci_mutex_create()) == nullptr) {
        mfree(s);
        return -1;
    }
    s->refs = 1;
    s->col = col;
    col->wins = s;
    update_cnvt(s);
    return 0;
}

void eci_rt_wdim_free(sdtscol_t *col)
{
    rtwset *s = set_of(col);
    if (s == nullptr) return;
    // Emptied first: a timer walk still holding the set finds none of its
    // windows there any more, and touches nothing of the column.
    eci_rt_wdim_clear(col);
    col->wins = nullptr;
    release_set(s);
}

int eci_rt_wdim_held(const sdtscol_t *col)
{
    const rtwset *s = set_of(col);
    // owner is written only by the holder: reading this thread there means
    // it holds the set (see lock()).
    return s != nullptr && __atomic_load_n(&s->owned, __ATOMIC_ACQUIRE) != 0 &&
                   pthread_equal(__atomic_load_n(&s->owner, __ATOMIC_RELAXED), pthread_self())
               ? 1
               : 0;
}

int eci_rt_wdim_info(const sdtscol_t *col, sdtscolwininfo_t **out, int32_t *count)
{
    *out = nullptr;
    *count = 0;
    rtwset *s = set_of(col);
    if (s == nullptr || lock(s) != 0) return s == nullptr ? 0 : -1;
    int rc = 0;
    if (s->count > 0) {
        sdtscolwininfo_t *a = (sdtscolwininfo_t *)zalloc((uint64_t)s->count * sizeof(sdtscolwininfo_t));
        if (a == nullptr) {
            rc = -1;
        } else {
            int32_t n = 0;
            for (int k = 0; k < kKinds; k++) {
                for (Win *w = s->lists[k]; w != nullptr && n < s->count; w = w->next, n++) {
                    snprintf(a[n].name, sizeof a[n].name, "%s", w->name);
                    a[n].kind = w->kind;
                    a[n].parts = (uint8_t)(w->flags & 0xffu);
                }
            }
            *out = a;
            *count = n;
        }
    }
    unlock(s);
    return rc;
}

void free_wdi(Win *w)
{
    if (w == nullptr) return;
    int stopped = w->worker != nullptr ? eci_rt_thread_stop(w->worker) : 0;
    if (stopped != 0) {
        // The worker is still inside a callback: it reads this record and
        // its parts, so they are left to it, to free when it returns.
        if (stopped == 1)
            eci_log_print(ECI_LOG_ERROR, 0, nullptr, 0, "window '%s': worker did not stop, its record is left to it",
                          w->name);
        return;
    }
    eci_rt_free_rtwcol(w);
    free_wag(w->wag);
    free_udp(w->udp);
    free_udp(w->ncf);
    if (w->det != nullptr) mfree(w->det->ring);
    mfree(w->det);
    mfree(w->cdesc);
    mfree(w);
}

namespace {

/* Defines a window; with from_set, the held samples from time from on run
 * through it before the set's mutex is let go (eci_rt_proc_replay). */
int set_win(sdtscol_t *col, const char *name, int kind, const char *opts, sdtswincb_t cb, void *ctx, bool from_set,
            uint64_t from)
{
    size_t n = name != nullptr ? strlen(name) : 0;
    if (n == 0 || n > (size_t)kNameMax) return fail(SDTS_E_WIN_NAME);
    if (kind < SDTS_WIN_INPUT || kind > SDTS_WIN_FFT) return fail(SDTS_E_WIN_KIND);
    if (opts == nullptr || opts[0] == '\0') return fail(SDTS_E_WIN_NOOPT);
    ecipkval_t *l = eci_pkval_create(opts);
    if (l == nullptr) {
        if (eci_error_code() == 0) fail(SDTS_E_WIN_NOOPT);
        return -1;
    }
    rtwset *s = set_of(col);
    int rc = -1;
    Win *failed = nullptr;
    WinDef *d = (WinDef *)zalloc(sizeof(WinDef));
    if (d != nullptr && lock(s) == 0) {
        if (parse(col, kind, l, cb, ctx, d) == 0) {
            Win *w = eci_rt_wdim_set(s, name, kind, *d);
            if (w != nullptr) {
                // Linked before the run, so that an insert from now on takes
                // the window step and waits for this mutex there.
                link(s, w);
                rc = 0;
                if (from_set && kind != SDTS_WIN_RTIME && eci_rt_proc_replay(s, w, from) != 0) {
                    unlink_win(s, w);
                    failed = w;
                    rc = -1;
                }
            }
        }
        update_cnvt(s);
        unlock(s);
    }
    // Freed after the mutex is let go, as eci_rt_wdim_unset does.
    if (failed != nullptr) free_wdi(failed);
    mfree(d);
    eci_pkval_destroy(l);
    return rc;
}

} // namespace

int eci_rt_set_win(sdtscol_t *col, const char *name, int kind, const char *opts, sdtswincb_t cb, void *ctx)
{
    return set_win(col, name, kind, opts, cb, ctx, false, 0);
}

int eci_rt_set_win_from(sdtscol_t *col, const char *name, int kind, const char *opts, sdtswincb_t cb, void *ctx,
                        uint64_t from)
{
    return set_win(col, name, kind, opts, cb, ctx, true, from);
}

int eci_rt_wdim_unset(rtwset *s, const char *name)
{
    if (lock(s) != 0) return -1;
    Win *w = eci_rt_wdim_get(s, name);
    if (w != nullptr) unlink_win(s, w);
    unlock(s);
    if (w == nullptr) return 1;
    // Freed outside the locks: stopping a worker waits for it, and its
    // callback may be waiting for this column's set meanwhile.
    free_wdi(w);
    return 0;
}

int eci_rt_unset_win(sdtscol_t *col, const char *name)
{
    if (name == nullptr) return fail(SDTS_E_WIN_NOTFOUND);
    int r = eci_rt_wdim_unset(set_of(col), name);
    return r > 0 ? fail(SDTS_E_WIN_NOTFOUND) : r;
}

int eci_rt_wdim_clear(sdtscol_t *col)
{
    rtwset *s = set_of(col);
    if (lock(s) != 0) return -1;
    Win *all = nullptr;
    for (int k = 0; k < kKinds; k++) {
        while (s->lists[k] != nullptr) {
            Win *w = s->lists[k];
            unlink_win(s, w);
            w->next = all;
            all = w;
        }
    }
    unlock(s);
    while (all != nullptr) {
        Win *n = all->next;
        free_wdi(all);
        all = n;
    }
    return 0;
}

int eci_rt_add_col_win(sdtscol_t *col, const char *name, sdtscol_t *other)
{
    return on_window(set_of(col), name, [other](rtwset *s, Win *w) {
        for (Comp *e = w->comps; e != nullptr; e = e->next)
            if (e->cid == other->cid) return 0;
        if (w->ncomps >= kMaxCompanions) return fail(SDTS_E_WIN_COLFULL);
        // Companions are read as whole stored values: variable-size columns
        // have none.
        if (other->kind == SDTS_CT_LV) return fail(SDTS_E_WIN_VARCOL);
        if (w->comps == nullptr) {
            Comp *own = (Comp *)zalloc(sizeof(Comp));
            if (own == nullptr) return -1;
            own->cid = s->col->cid;
            own->own = s->col;
            own->dt = s->col->dt[2];
            own->kind = s->col->kind;
            w->comps = own;
        }
        // The window's own column is in the list already, uncounted.
        if (other == s->col) return 0;
        Comp *e = (Comp *)zalloc(sizeof(Comp));
        if (e == nullptr) return -1;
        e->cid = other->cid;
        e->dt = other->dt[2];
        e->kind = other->kind;
        // Only samples stored from now on belong to the window's firings.
        e->read_to = sdts_col_icnt(other);
        e->src.dt = e->dt;
        e->src.colkind = e->kind;
        e->next = w->comps;
        w->comps = e;
        w->ncomps++;
        return 0;
    });
}

int eci_rt_del_col_win(sdtscol_t *col, const char *name, int32_t other)
{
    return on_window(set_of(col), name, [other](rtwset *, Win *w) {
        for (Comp **p = &w->comps; *p != nullptr; p = &(*p)->next) {
            Comp *e = *p;
            if (e->own != nullptr || e->cid != other) continue;
            mfree(e->buf);
            e->buf = nullptr;
            e->bufcap = 0;
            if (w->wag != nullptr && w->wag->stat != nullptr) {
                // A pair statistic may still name this entry: it keeps
                // reading it as an empty side rather than freed memory.
                e->count = 0;
                e->src.samples = nullptr;
                e->src.count = 0;
                e->cid = 0;
            } else {
                *p = e->next;
                mfree(e);
                w->ncomps--;
            }
            break;
        }
        return 0;
    });
}

int eci_rt_add_win_cdef(sdtscol_t *col, const char *name, const char *opts, const int32_t *cols, int32_t ncols,
                        const int32_t *elems)
{
    return on_window(set_of(col), name, [&](rtwset *, Win *w) {
        if (w->wag == nullptr || w->comps == nullptr) return fail(SDTS_E_WIN_NOPAIR);
        bool given = opts != nullptr && opts[0] != '\0';
        ecipkval_t *l = given ? eci_pkval_create(opts) : nullptr;
        // A text of empty items (";", " ") gives no list and records
        // nothing: the failure needs its own code.
        if (given && l == nullptr) return eci_error_code() != 0 ? -1 : fail(SDTS_E_WIN_NOOPT);
        int rc = eci_rt_stat_add_wcol(w, l, cols, ncols, elems);
        eci_pkval_destroy(l);
        return rc;
    });
}

int eci_rt_wdim_set_btime(rtwset *s, const char *name, int64_t btime)
{
    return on_window(s, name, [btime](rtwset *, Win *w) {
        if (w->kind != SDTS_WIN_RTIME || w->wag == nullptr) return fail(SDTS_E_WIN_NOTFOUND);
        w->wag->btime = btime;
        return 0;
    });
}

int eci_rt_stat_add_wcol(Win *w, const ecipkval_t *l, const int32_t *cols, int32_t ncols, const int32_t *elems)
{
    const char *words = l != nullptr ? eci_pkval_search(l, "WIN_STAT2") : nullptr;
    if (words == nullptr || words[0] == '\0') return 0;
    if (cols == nullptr || ncols != 2 || w->comps == nullptr) return fail(ECI_RTSTAT_ERR_PAIR);
    const eci_rtstat_src_t *side[2];
    for (int i = 0; i < 2; i++) {
        Comp *hit = nullptr;
        for (Comp *e = w->comps; e != nullptr && hit == nullptr; e = e->next)
            if (e->cid == cols[i] && cols[i] > 0) hit = e;
        if (hit == nullptr) return fail(ECI_RTSTAT_ERR_PAIRCOL);
        side[i] = hit->own != nullptr ? nullptr : &hit->src;
    }
    return eci_rt_stat_add_pair(&w->wag->stat, &w->col->dt[2], ECI_RTSTAT_MODE_WINDOW, l, side, elems);
}

/* ---- the public calls ---- */

int sdts_set_win_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                     void *ctx)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_set_win(c, name, kind, opts, cb, ctx);
}

int sdts_set_win(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                 void *ctx)
{
    enter();
    return leave(sdts_set_win_int(db, cid, name, kind, opts, cb, ctx));
}

int sdts_set_win_from_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                          void *ctx, uint64_t from)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_set_win_from(c, name, kind, opts, cb, ctx, from);
}

int sdts_set_win_from(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                      void *ctx, uint64_t from)
{
    enter();
    return leave(sdts_set_win_from_int(db, cid, name, kind, opts, cb, ctx, from));
}

int sdts_add_col_win_int(sdtsdb_t *db, int32_t cid, const char *name, int32_t other)
{
    sdtscol_t *c = col_of(db, cid);
    sdtscol_t *o = c != nullptr ? col_of(db, other) : nullptr;
    return o == nullptr ? -1 : eci_rt_add_col_win(c, name, o);
}

int sdts_add_col_win(sdtsdb_t *db, int32_t cid, const char *name, int32_t other)
{
    enter();
    return leave(sdts_add_col_win_int(db, cid, name, other));
}

int sdts_set_win_cols_int(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts,
                          sdtswincb_t cb, void *ctx, const int32_t *cols, int32_t count)
{
    if (cols == nullptr || count <= 0) return fail(SDTS_E_WIN_NOCOLS);
    if (sdts_set_win_int(db, cid, name, kind, opts, cb, ctx) != 0) return -1;
    for (int32_t i = 0; i < count; i++)
        if (sdts_add_col_win_int(db, cid, name, cols[i]) != 0) return -1;
    return 0;
}

int sdts_set_win_cols(sdtsdb_t *db, int32_t cid, const char *name, int kind, const char *opts, sdtswincb_t cb,
                      void *ctx, const int32_t *cols, int32_t count)
{
    enter();
    return leave(sdts_set_win_cols_int(db, cid, name, kind, opts, cb, ctx, cols, count));
}

int sdts_del_col_win_int(sdtsdb_t *db, int32_t cid, const char *name, int32_t other)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_del_col_win(c, name, other);
}

int sdts_del_col_win(sdtsdb_t *db, int32_t cid, const char *name, int32_t other)
{
    enter();
    return leave(sdts_del_col_win_int(db, cid, name, other));
}

int sdts_add_win_cdef_int(sdtsdb_t *db, int32_t cid, const char *name, const char *opts, const int32_t *cols,
                          int32_t ncols, const int32_t *elems)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_add_win_cdef(c, name, opts, cols, ncols, elems);
}

int sdts_add_win_cdef(sdtsdb_t *db, int32_t cid, const char *name, const char *opts, const int32_t *cols,
                      int32_t ncols, const int32_t *elems)
{
    enter();
    return leave(sdts_add_win_cdef_int(db, cid, name, opts, cols, ncols, elems));
}

int sdts_unset_win_int(sdtsdb_t *db, int32_t cid, const char *name)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_unset_win(c, name);
}

int sdts_unset_win(sdtsdb_t *db, int32_t cid, const char *name)
{
    enter();
    return leave(sdts_unset_win_int(db, cid, name));
}

int sdts_drop_win_int(sdtsdb_t *db, int32_t cid)
{
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_wdim_clear(c);
}

int sdts_drop_win(sdtsdb_t *db, int32_t cid)
{
    enter();
    return leave(sdts_drop_win_int(db, cid));
}

int sdts_rtwin_set_btime_int(sdtsdb_t *db, int32_t cid, const char *name, int64_t btime)
{
    if (!timer_time_ok(btime)) return fail(SDTS_E_TSRANGE);
    sdtscol_t *c = col_of(db, cid);
    return c == nullptr ? -1 : eci_rt_wdim_set_btime(set_of(c), name, btime);
}

int sdts_rtwin_set_btime(sdtsdb_t *db, int32_t cid, const char *name, int64_t btime)
{
    enter();
    return leave(sdts_rtwin_set_btime_int(db, cid, name, btime));
}

int sdts_rtwin_timer_int(sdtsdb_t *db, int64_t now, int)
{
    if (!sdts_db_check(db)) return -1;
    if (!timer_time_ok(now)) return fail(SDTS_E_TSRANGE);
    // The list is copied so that no set's mutex is taken under the timer
    // lock; each window is looked up in its set again before it fires,
    // since it may have been removed meanwhile.
    timer_lock();
    int32_t n = 0;
    for (Win *w = static_cast<Win *>(db->timer_wins); w != nullptr; w = w->tnext) n++;
    Win **wins = n > 0 ? (Win **)eci_g_memdrv.mem_malloc((uint64_t)n * (sizeof(Win *) + sizeof(rtwset *))) : nullptr;
    if (n > 0 && wins == nullptr) {
        timer_unlock();
        return fail(1);
    }
    rtwset **sets = reinterpret_cast<rtwset **>(wins + n);
    int32_t k = 0;
    // A window in the list is linked in its live set (unlinking takes this
    // lock before the window or its column goes); holding the set keeps it
    // until this walk has passed it, whatever a drop does meanwhile.
    for (Win *w = static_cast<Win *>(db->timer_wins); w != nullptr; w = w->tnext, k++) {
        wins[k] = w;
        sets[k] = set_of(w->col);
        sets[k]->refs++;
    }
    timer_unlock();
    int rc = 0;
    for (int32_t i = 0; i < n; i++) {
        // After a failure the rest are only let go.
        if (rc == 0) rc = fire_if_linked(db, sets[i], wins[i], now);
        release_set(sets[i]);
    }
    mfree(wins);
    return rc;
}

int sdts_rtwin_timer(sdtsdb_t *db, int64_t now, int unused)
{
    enter();
    return leave(sdts_rtwin_timer_int(db, now, unused));
}

} // extern "C"
