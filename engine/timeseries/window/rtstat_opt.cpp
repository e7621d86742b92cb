/*
 * rtstat_opt.cpp - the statistics options of windows and cursors: the
 * WIN_STAT word list and the STAT_ keys of an option string.
 *
 * Keys compare without regard to case; an empty value counts as absent. A
 * number is read from the start of its value, and a value that does not
 * start with a number leaves the default in place, except where a key's
 * own rule says otherwise (STAT_MA_PERIOD, STAT_ACOR_LAG).
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_error.h"
#include "eci_rtstat.h"
#include "rtstat_int.h"
#include "sdts_win.h"

namespace {

using rtstat::Word;

// WIN_STAT words; "extract" is handled before these.
const Word kStatWords[] = {
    {"basic", ECI_RTSTAT_BASIC},
    {"true", ECI_RTSTAT_BASIC},
    {"t", ECI_RTSTAT_BASIC},
    {"ex1", ECI_RTSTAT_BASIC | ECI_RTSTAT_EX1},
    {"ex2", ECI_RTSTAT_BASIC | ECI_RTSTAT_EX2},
    {"ci", ECI_RTSTAT_BASIC | ECI_RTSTAT_CI},
    {"sma", ECI_RTSTAT_SMA},
    {"ses", ECI_RTSTAT_SES},
    {"acor", ECI_RTSTAT_ACOR},
    {"kstest", ECI_RTSTAT_KSTEST},
    {"ztest", ECI_RTSTAT_ZTEST},
    {"ttest", ECI_RTSTAT_TTEST},
};

// STAT_MA_EX words.
const Word kMaWords[] = {
    {"wma", TSF_SMA_WEIGHTED},
    {"ema", TSF_SMA_EXPONENTIAL},
    {"teq", TSF_SMA_STDEV},
};

const char *value_of(const ecipkval_t *list, const char *key)
{
    const char *v = list != nullptr ? eci_pkval_search(list, key) : nullptr;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Reads a real from the start of s; false when s does not start with one.
bool read_real(const char *s, double *out, const char **end)
{
    char *e;
    double v = strtod(s, &e);
    if (e == s) return false;
    *out = v;
    if (end != nullptr) *end = e;
    return true;
}

// Reads a base-10 integer that fits 32 bits from the start of s.
bool read_int(const char *s, int32_t *out, const char **end)
{
    char *e;
    errno = 0;
    long long v = strtoll(s, &e, 10);
    if (e == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    if (end != nullptr) *end = e;
    return true;
}

void real_key(const ecipkval_t *list, const char *key, double *field)
{
    const char *v = value_of(list, key);
    if (v != nullptr) read_real(v, field, nullptr);
}

// STAT_MA_PERIOD: up to three strictly ascending positive integers,
// separated by commas; a non-number ends the list once one period is read.
int read_periods(const char *v, tsf_sma_param_t *sma)
{
    sma->k = 0;
    sma->period[0] = sma->period[1] = sma->period[2] = 0;
    const char *s = v;
    while (sma->k < 3) {
        int32_t p;
        const char *end;
        if (!read_int(s, &p, &end)) {
            if (sma->k == 0) return rtstat::fail(ECI_RTSTAT_ERR_PERIOD);
            break;
        }
        if (p <= 0 || (sma->k > 0 && p <= sma->period[sma->k - 1])) return rtstat::fail(ECI_RTSTAT_ERR_PERIOD);
        sma->period[sma->k++] = p;
        while (isspace((unsigned char)*end)) end++;
        if (*end != ',') break;
        s = end + 1;
    }
    return 0;
}

// STAT_EMA_ALPHA: up to three reals, stopping at the first non-number.
void read_factors(const char *v, tsf_sma_param_t *sma)
{
    const char *s = v;
    for (int i = 0; i < 3; i++) {
        const char *end;
        if (!read_real(s, &sma->factor[i], &end)) break;
        while (isspace((unsigned char)*end)) end++;
        if (*end != ',') break;
        s = end + 1;
    }
}

// The STAT_ keys of the bits already set.
int get_stat_opts(const ecipkval_t *list, eci_rtstat_opt_t *opt)
{
    const char *v;
    if (opt->bits & ECI_RTSTAT_CI) {
        real_key(list, "STAT_CI_CL", &opt->ci.level);
        real_key(list, "STAT_CI_TMU", &opt->ci.test_mean);
    }
    if (opt->bits & ECI_RTSTAT_SMA) {
        if ((v = value_of(list, "STAT_MA_EX")) != nullptr) opt->sma.flags = rtstat::word_bits(v, kMaWords, 3);
        if ((v = value_of(list, "STAT_MA_PERIOD")) != nullptr && read_periods(v, &opt->sma) != 0) return -1;
        if ((v = value_of(list, "STAT_EMA_ALPHA")) != nullptr) read_factors(v, &opt->sma);
    }
    if (opt->bits & ECI_RTSTAT_SES) {
        if ((v = value_of(list, "STAT_SES_TYPE")) != nullptr) {
            int c = toupper((unsigned char)v[0]);
            if (c == 'D') opt->ses.type = TSF_SES_DOUBLE;
            if (c == 'S') opt->ses.type = 0;
        }
        if ((v = value_of(list, "STAT_SES_FCOUNT")) != nullptr) read_int(v, &opt->ses.h, nullptr);
        real_key(list, "STAT_SES_ALPHA", &opt->ses.alpha);
        real_key(list, "STAT_SES_BETA", &opt->ses.beta);
        real_key(list, "STAT_SES_GAMMA", &opt->ses.gamma);
    }
    if (opt->bits & ECI_RTSTAT_ACOR) {
        if ((v = value_of(list, "STAT_ACOR_LAG")) != nullptr) {
            int32_t lag;
            if (!read_int(v, &lag, nullptr) || lag < 1 || lag > ECI_RTSTAT_MAX_LAG)
                return rtstat::fail(ECI_RTSTAT_ERR_LAG);
            opt->lag = lag;
        }
    }
    if (opt->bits & ECI_RTSTAT_ZTEST) {
        real_key(list, "STAT_ZTEST_MEAN", &opt->ztest.mean);
        real_key(list, "STAT_ZTEST_SD", &opt->ztest.sd);
    }
    if (opt->bits & ECI_RTSTAT_TTEST) real_key(list, "STAT_TTEST_MEAN", &opt->ttest.test_mean);
    return 0;
}

}  // namespace

namespace rtstat {

int fail(int code)
{
    eci_error_set(nullptr, 0, code, 0, nullptr, nullptr, 0);
    return -1;
}

uint32_t word_bits(const char *text, const Word *words, int count)
{
    uint32_t bits = 0;
    const char *s = text;
    for (;;) {
        const char *bar = strchr(s, '|');
        size_t len = bar != nullptr ? (size_t)(bar - s) : strlen(s);
        char word[kWordMax + 1];
        size_t kept = len < kWordMax ? len : kWordMax;
        memcpy(word, s, kept);
        word[kept] = '\0';
        for (int i = 0; i < count; i++)
            if (strcasecmp(word, words[i].word) == 0) bits |= words[i].bits;
        if (bar == nullptr) break;
        s = bar + 1;
    }
    return bits;
}

bool is_extract(const char *text)
{
    const char *s = text;
    for (;;) {
        const char *bar = strchr(s, '|');
        size_t len = bar != nullptr ? (size_t)(bar - s) : strlen(s);
        if (len == 7 && strncasecmp(s, "extract", 7) == 0) return true;
        if (bar == nullptr) return false;
        s = bar + 1;
    }
}

}  // namespace rtstat

extern "C" {

void eci_rt_stat_set_defpar(eci_rtstat_opt_t *opt)
{
    memset(opt, 0, sizeof *opt);
    tsf_rts_set_defpar(&opt->ci);
    tsf_sma_set_defpar(&opt->sma);
    tsf_ses_set_defpar(&opt->ses);
    tsf_stat_set_ztest_defpar(&opt->ztest);
    tsf_stat_set_ttest_defpar(&opt->ttest);
    opt->lag = ECI_RTSTAT_MAX_LAG;
}

int eci_rt_stat_get_opts_win(const ecipkval_t *list, eci_rtstat_opt_t *opt)
{
    eci_rt_stat_set_defpar(opt);
    const char *v = value_of(list, "WIN_STAT");
    if (v == nullptr) return 0;
    // "extract" wins over every other word and ends the reading: the
    // cheap statistics need no further keys.
    if (rtstat::is_extract(v)) {
        opt->bits = ECI_RTSTAT_BASIC | ECI_RTSTAT_EXTRACT;
        return 0;
    }
    opt->bits = rtstat::word_bits(v, kStatWords, (int)(sizeof kStatWords / sizeof kStatWords[0]));
    if (opt->bits == 0) return 0;
    return get_stat_opts(list, opt);
}

int eci_rt_stat_get_opts_cur(uint32_t bits, const char *text, int32_t cur_opts, eci_rtstat_opt_t *opt)
{
    eci_rt_stat_set_defpar(opt);
    opt->bits = bits;
    opt->cur_opts = cur_opts;
    if (text == nullptr || text[0] == '\0') return 0;
    const char *p = text;
    while (isspace((unsigned char)*p)) p++;
    if (*p == '\0') return 0;
    ecipkval_t *list = eci_pkval_create(text);
    if (list == nullptr) {
        // A text of empty items (";") gives no list and records nothing.
        return eci_error_code() != 0 ? -1 : rtstat::fail(SDTS_E_WIN_NOOPT);
    }
    int rc = get_stat_opts(list, opt);
    eci_pkval_destroy(list);
    return rc;
}

}  // extern "C"
