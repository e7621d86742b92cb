/*
 * logapi_com.cpp - the part of the log and property workspace interfaces
 * that both share: engine start and end, the error record as callers read
 * it, the suffix texts of logapi_init and the workspace parameter texts.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_str.h"
#include "error_int.h"
#include "logapi_int.h"

char g_log_sfx[LOGAPI_TEXT_MAX];
char g_prop_sfx[LOGAPI_TEXT_MAX];

void logapi_enter(void)
{
    if (eci_g_envtbl[ECIENV_ERROR_CLEAR_SELF].value.num == 0) eci_error_save_clear_fast();
}

int logapi_fail(int code)
{
    /* Our code is the cause even after a lower layer recorded its own (a
     * failed time conversion, say): callers look up this interface's codes. */
    eci_error_set(nullptr, 0, code, 1, nullptr, nullptr, 0);
    eci_error_save();
    return -1;
}

int logapi_failed(void)
{
    eci_error_save();
    return -1;
}

int logapi_wks_text(char *out, const char *name, const char *sfx, int name_code, int len_code,
                    const char *tail)
{
    out[0] = '\0';
    if (name == nullptr || name[0] == '\0') return logapi_fail(name_code);
    /* A text cut short would name other files or drop parameters: refuse. */
    size_t n = eci_c_strlcatf(out, LOGAPI_TEXT_MAX, "name=%s;%s%s", name, sfx,
                              tail != nullptr ? tail : "");
    if (n >= LOGAPI_TEXT_MAX) {
        out[0] = '\0';
        return logapi_fail(len_code);
    }
    return 0;
}

bool logapi_dec(const char *text, int32_t *out)
{
    if (text == nullptr) return false;
    const char *p = text[0] == '-' || text[0] == '+' ? text + 1 : text;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

namespace {

/* The init keys that become workspace parameters of every log or property
 * workspace. */
struct SuffixKey {
    const char *key;
    bool log;            /* log workspaces, else property workspaces */
    const char *wks_key; /* the workspace parameter it becomes */
};

const SuffixKey kSuffixKeys[] = {
    {"LOG_SFX_DAT", true, "FILE_SFX_DAT"},
    {"LOG_SFX_TRN", true, "FILE_SFX_TRN"},
    {"PROP_SFX_DAT", false, "FILE_SFX_DAT"},
    {"PROP_SFX_TRN", false, "FILE_SFX_TRN"},
};

}  // namespace

extern "C" {

int logapi_init(const char *initstr)
{
    logapi_enter();
    g_log_sfx[0] = g_prop_sfx[0] = '\0';
    if (initstr == nullptr || initstr[0] == '\0') return egi_ini_api(nullptr) == 0 ? 0 : logapi_failed();
    if (strlen(initstr) >= LOGAPI_TEXT_MAX) return logapi_fail(LOGAPI_E_INITLEN);
    char logs[LOGAPI_TEXT_MAX] = "";
    char props[LOGAPI_TEXT_MAX] = "";
    char key[64], value[64];
    for (const char *pos = initstr;
         (pos = eci_str_getpar(pos, key, sizeof key, value, sizeof value, ';')) != nullptr;) {
        if (key[0] == '\0' || value[0] == '\0') continue;
        /* A value that was quoted for its ";" is quoted again, so that it
         * stays one value of the workspace text; it came in one kind of
         * quotes, which it cannot hold. */
        const char *open = "", *close = "";
        if (strchr(value, ';') != nullptr) {
            open = strchr(value, '"') == nullptr ? "\"" : strchr(value, '\'') == nullptr ? "'" : "{";
            close = open[0] == '{' ? "}" : open;
        }
        for (const SuffixKey &s : kSuffixKeys) {
            if (strcmp(key, s.key) != 0) continue;
            /* Many short pairs can make more than the init text held. */
            if (eci_c_strlcatf(s.log ? logs : props, LOGAPI_TEXT_MAX, "%s=%s%s%s;", s.wks_key, open,
                               value, close) >= LOGAPI_TEXT_MAX)
                return logapi_fail(LOGAPI_E_TEXTLEN);
        }
    }
    if (egi_ini_api(initstr) != 0) return logapi_failed();
    memcpy(g_log_sfx, logs, sizeof logs);
    memcpy(g_prop_sfx, props, sizeof props);
    return 0;
}

int logapi_end(void)
{
    logapi_enter();
    return egi_end_api() == 0 ? 0 : logapi_failed();
}

int logapi_geterr(void) { return eci_error_save_code(); }

void logapi_clrerr(void) { eci_error_clear_all(); }

}  // extern "C"
