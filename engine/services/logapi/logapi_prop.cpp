/*
 * logapi_prop.cpp - property workspaces: typed values under "section$key"
 * in the index "prop", each call on a freshly opened workspace, and
 * cursors over the sections matching a name or a prefix.
 *
 * Record value (host byte order, no alignment):
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  type code, 1 to 7
 *        1     2  value length L
 *        3     L  value bytes
 *
 * Codes 1 and 2 hold 4 bytes, 3 and 6 hold 8; codes 4 (text with its
 * terminating zero, none for an empty text), 5 (16-bit text with its
 * terminator) and 7 (binary) hold what was given. Every read is bounded by
 * the record's length, not by the length field it holds.
 *
 * A cursor without hold stops with 201217 once the workspace changed under
 * it: a commit of another process (the engine's update check), or a put or
 * delete of this process, which the engine shows no reader since all opens
 * of one process share one handle; those are counted in a small record
 * hung on that handle while a cursor has it open.
 */
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <mutex>

#include "eci_cur.h"
#include "eci_dt.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "logapi_int.h"

namespace {

constexpr const char *kIndex = "prop";
constexpr int kKeyMax = 17;     /* section (8), "$", key (8) */
constexpr int kPartMax = 8;
constexpr int kHeader = 3;      /* type code and length */
constexpr int32_t kPropWsMark = 0x8880; /* handle with a write counter */

/* The write counter of a handle that a cursor keeps open. */
struct PropWsCtl {
    std::atomic<uint64_t> writes;
};

/* Guards attaching and taking off a handle's write counter. Lock order:
 * the engine's registry mutex (held around the close callback), then this;
 * never held while calling the engine's opens and closes. */
std::mutex g_prop_attach;

void prop_close_callback(eciwks_t *ws)
{
    std::lock_guard<std::mutex> hold(g_prop_attach);
    if (ws->wk_owner_mark != kPropWsMark) return;
    PropWsCtl *ctl = static_cast<PropWsCtl *>(ws->wk_owner_data);
    ctl->~PropWsCtl();
    eci_g_memdrv.mem_free(ctl);
    ws->wk_owner_mark = 0;
    ws->wk_owner_data = nullptr;
    ws->wk_close_cb = nullptr;
}

/* The handle's write counter, attached when missing; null when there is
 * no memory or another interface holds the handle. */
PropWsCtl *attach_counter(eciwks_t *ws)
{
    std::lock_guard<std::mutex> hold(g_prop_attach);
    if (ws->wk_owner_mark == kPropWsMark) return static_cast<PropWsCtl *>(ws->wk_owner_data);
    if (ws->wk_owner_mark != 0 || ws->wk_owner_data != nullptr) return nullptr;
    void *mem = eci_g_memdrv.mem_malloc(sizeof(PropWsCtl));
    if (mem == nullptr) return nullptr;
    PropWsCtl *ctl = new (mem) PropWsCtl;
    ctl->writes.store(0);
    ws->wk_owner_data = ctl;
    ws->wk_close_cb = prop_close_callback;
    ws->wk_owner_mark = kPropWsMark;
    return ctl;
}

/* Counts a committed write for the cursors of this process. */
void note_write(eciwks_t *ws)
{
    std::lock_guard<std::mutex> hold(g_prop_attach);
    if (ws->wk_owner_mark == kPropWsMark)
        static_cast<PropWsCtl *>(ws->wk_owner_data)->writes.fetch_add(1);
}

int width_of(int type)
{
    switch (type) {
    case PROPWS_UI32:
    case PROPWS_I32: return 4;
    case PROPWS_DOUBLE:
    case PROPWS_I64: return 8;
    default: return 0;
    }
}

bool empty(const char *s) { return s == nullptr || s[0] == '\0'; }

}  // namespace

/* The argument checks of put, get and delete, in their order. A section
 * holding "$" would let two section and key pairs name one record. */
int check_prop_args(const char *name, const char *section, const char *key)
{
    if (empty(name)) return logapi_fail(PROPWS_E_NAME);
    if (empty(section) || strchr(section, '$') != nullptr) return logapi_fail(PROPWS_E_SECTION);
    if (empty(key)) return logapi_fail(PROPWS_E_KEY);
    if (strlen(section) > kPartMax) return logapi_fail(PROPWS_E_SECTLEN);
    if (strlen(key) > kPartMax) return logapi_fail(PROPWS_E_KEYLEN);
    return 0;
}

/* 1 when the record key exists, 0 when not, -1 (saved). */
int is_exist_pname(eciwks_t *ws, const char *rkey)
{
    const void *keys[] = {rkey, nullptr};
    ecicur_t *cur = egi_pre_mtc(ws, kIndex, ECI_CUR_OP_EQ, keys);
    if (cur == nullptr) return logapi_failed();
    int r = egi_exe_cur(cur) == 0 ? egi_mov_cur(cur, ECI_CUR_NEXT) : -1;
    if (r < 0) logapi_failed();
    egi_cls_cur(cur);
    return r;
}

namespace {

/* The workspace of a call, opened; null with the error saved. */
eciwks_t *open_ws(const char *name)
{
    char text[LOGAPI_TEXT_MAX];
    if (logapi_wks_text(text, name, g_prop_sfx, PROPWS_E_NAME, PROPWS_E_TEXTLEN, nullptr) != 0)
        return nullptr;
    eciwks_t *ws = egi_opn_wks(text);
    if (ws == nullptr) logapi_failed();
    return ws;
}

/* Closes the call's workspace; rc, or -1 when the close fails first. */
int close_ws(eciwks_t *ws, int rc)
{
    if (egi_cls_wks(ws) != 0 && rc == 0) return logapi_failed();
    return rc;
}

/* Ends the call's transaction: commit unless it failed (rc -1), else roll
 * back; rc 0 wrote a record. */
int end_trn(eciwks_t *ws, int rc)
{
    if (rc < 0) {
        egi_rlb_trn(ws);
        return rc;
    }
    if (egi_cmt_trn(ws) != 0) return logapi_failed();
    if (rc == 0) note_write(ws);
    return rc;
}

}  // namespace

struct propcur {
    uint32_t marker; /* PROPCUR_MARK while open */
    eciwks_t *ws;
    ecicur_t *cur;   /* null once a change stopped the scan */
    char *pattern;   /* section or prefix; null for every section */
    int32_t prefix_len; /* 0 for a whole section name */
    int32_t hold_lock;
    PropWsCtl *ctl;  /* this process's write counter, or null */
    uint64_t writes; /* its value at opening */
    char keytext[kKeyMax + 15]; /* current key, cut at the "$" */
    propdat_t dat;
};

extern "C" {

int propws_create(const char *name)
{
    logapi_enter();
    char text[LOGAPI_TEXT_MAX];
    if (logapi_wks_text(text, name, g_prop_sfx, PROPWS_E_NAME, PROPWS_E_TEXTLEN, nullptr) != 0)
        return -1;
    if (egi_cre_wks(text) != 0) return logapi_failed();
    egiidxdef_t def;
    memset(&def, 0, sizeof def);
    def.type = EGI_IDX_MT;
    def.keytype = ECIDT_VARCHAR;
    def.keysize = kKeyMax;
    eciwks_t *ws = egi_opn_wks(text);
    int rc = ws != nullptr ? 0 : logapi_failed();
    if (rc == 0 && egi_cre_idx(ws, kIndex, &def) != 0) rc = logapi_failed();
    if (ws != nullptr) rc = close_ws(ws, rc);
    /* Without its index the workspace could not be used or made again. */
    if (rc != 0) egi_del_wks(text);
    return rc;
}

int propws_drop(const char *name)
{
    logapi_enter();
    char text[LOGAPI_TEXT_MAX];
    if (logapi_wks_text(text, name, g_prop_sfx, PROPWS_E_NAME, PROPWS_E_TEXTLEN, nullptr) != 0)
        return -1;
    eciwks_t *ws = egi_opn_wks(text);
    if (ws == nullptr) return logapi_failed();
    egiidxdef_t def;
    int rc = close_ws(ws, egi_get_ixi(ws, kIndex, &def) == 0 ? 0 : logapi_failed());
    if (rc == 0 && egi_del_wks(text) != 0) rc = logapi_failed();
    return rc;
}

int propws_put(const char *name, const char *section, const char *key, int type, int32_t size,
               const void *value, int replace)
{
    logapi_enter();
    if (check_prop_args(name, section, key) != 0) return -1;
    if (size < 0 || size > PROPWS_VALUE_MAX) return logapi_fail(PROPWS_E_VSIZE);
    if (value == nullptr) return logapi_fail(PROPWS_E_VALUE);
    char rkey[kKeyMax + 1];
    snprintf(rkey, sizeof rkey, "%s$%s", section, key);
    if (type < 1 || type > 7) return logapi_fail(PROPWS_E_TYPE);
    /* A number is read whole from the caller's value: it must be there. */
    const int width = width_of(type);
    if (width != 0 && size < width) return logapi_fail(PROPWS_E_VSIZE);
    const int32_t len = width != 0 ? width : size;
    uint8_t rec[kHeader + PROPWS_VALUE_MAX];
    rec[0] = (uint8_t)type;
    const uint16_t len16 = (uint16_t)len;
    memcpy(rec + 1, &len16, 2);
    memcpy(rec + kHeader, value, (size_t)len);
    eciwks_t *ws = open_ws(name);
    if (ws == nullptr) return -1;
    const void *keys[] = {rkey, nullptr};
    int rc = egi_bgn_trn(ws) == 0 ? 0 : logapi_failed();
    if (rc == 0) {
        const int found = replace != 0 ? is_exist_pname(ws, rkey) : 0;
        if (found < 0)
            rc = -1;
        else if (found == 1)
            rc = egi_upd_mtd(ws, kIndex, keys, rec, kHeader + len) == 0 ? 0 : logapi_failed();
        else
            rc = egi_ins_dat(ws, kIndex, keys, rec, kHeader + len) == 0 ? 0 : logapi_failed();
        rc = end_trn(ws, rc);
    }
    return close_ws(ws, rc);
}

int propws_get(const char *name, const char *section, const char *key, int *type_out,
               int32_t *size_out, void *dest, int32_t dest_size, const void *def, int type,
               int32_t def_size)
{
    logapi_enter();
    if (check_prop_args(name, section, key) != 0) return -1;
    if (dest == nullptr) return logapi_fail(PROPWS_E_DEST);
    if (dest_size <= 0) return logapi_fail(PROPWS_E_DESTSIZE);
    char rkey[kKeyMax + 1];
    snprintf(rkey, sizeof rkey, "%s$%s", section, key);
    eciwks_t *ws = open_ws(name);
    if (ws == nullptr) return -1;
    const void *keys[] = {rkey, nullptr};
    ecicur_t *cur = egi_pre_mtc(ws, kIndex, ECI_CUR_OP_EQ, keys);
    int rc = cur == nullptr ? logapi_failed() : 0;
    int found = 0;
    if (rc == 0) {
        found = egi_exe_cur(cur) == 0 ? egi_mov_cur(cur, ECI_CUR_NEXT) : -1;
        if (found < 0) rc = logapi_failed();
    }
    if (rc == 0 && found == 1) {
        const void *p = nullptr;
        int32_t len = 0;
        uint16_t stored = 0;
        const uint8_t *rec = nullptr;
        if (egi_get_dat(cur, &p, &len) != 0) {
            rc = logapi_failed();
        } else {
            rec = static_cast<const uint8_t *>(p);
            if (rec != nullptr && len >= kHeader) memcpy(&stored, rec + 1, 2);
        }
        const int code = rec != nullptr ? rec[0] : 0;
        const int width = width_of(code);
        if (rc != 0) {
        } else if (rec == nullptr || len < kHeader || kHeader + (int32_t)stored > len) {
            rc = logapi_fail(PROPWS_E_TYPE); /* a record shorter than it says */
        } else if (stored > dest_size) {
            rc = logapi_fail(PROPWS_E_SMALL);
        } else if (type != 0 && type != code) {
            rc = logapi_fail(PROPWS_E_MISMATCH);
        } else if (code < 1 || code > 7 || stored < width) {
            rc = logapi_fail(PROPWS_E_TYPE);
        } else if (dest_size < width) {
            rc = logapi_fail(PROPWS_E_SMALL);
        } else {
            memcpy(dest, rec + kHeader, width != 0 ? (size_t)width : stored);
            if (type_out != nullptr) *type_out = code;
            if (size_out != nullptr) *size_out = stored;
        }
    } else if (rc == 0) {
        rc = 1;
        if (def != nullptr) {
            const int width = width_of(type);
            if (dest_size < def_size)
                rc = logapi_fail(PROPWS_E_SMALL);
            else if (type < 1 || type > 7)
                rc = logapi_fail(PROPWS_E_DEFTYPE);
            else if (def_size < width || def_size < 0)
                rc = logapi_fail(PROPWS_E_TYPE);
            else if (dest_size < width)
                rc = logapi_fail(PROPWS_E_SMALL);
            else {
                memcpy(dest, def, width != 0 ? (size_t)width : (size_t)def_size);
                if (type_out != nullptr) *type_out = type;
                if (size_out != nullptr) *size_out = def_size;
            }
        }
    }
    if (cur != nullptr) egi_cls_cur(cur);
    return close_ws(ws, rc);
}

int propws_delete(const char *name, const char *section, const char *key)
{
    logapi_enter();
    if (check_prop_args(name, section, key) != 0) return -1;
    char rkey[kKeyMax + 1];
    snprintf(rkey, sizeof rkey, "%s$%s", section, key);
    eciwks_t *ws = open_ws(name);
    if (ws == nullptr) return -1;
    const void *keys[] = {rkey, nullptr};
    int rc = egi_bgn_trn(ws) == 0 ? 0 : logapi_failed();
    if (rc == 0) {
        const int found = is_exist_pname(ws, rkey);
        if (found < 0)
            rc = -1;
        else if (found == 1)
            rc = egi_del_dat(ws, kIndex, keys, nullptr) == 0 ? 0 : logapi_failed();
        else
            rc = 1;
        rc = end_trn(ws, rc);
    }
    return close_ws(ws, rc);
}

/* ---- Typed wrappers ---------------------------------------------------- */

int propws_put_ui32(const char *name, const char *section, const char *key, uint32_t value,
                    int replace)
{
    return propws_put(name, section, key, PROPWS_UI32, 4, &value, replace);
}

int propws_put_i32(const char *name, const char *section, const char *key, int32_t value,
                   int replace)
{
    return propws_put(name, section, key, PROPWS_I32, 4, &value, replace);
}

int propws_put_i64(const char *name, const char *section, const char *key, int64_t value,
                   int replace)
{
    return propws_put(name, section, key, PROPWS_I64, 8, &value, replace);
}

int propws_put_double(const char *name, const char *section, const char *key, double value,
                      int replace)
{
    return propws_put(name, section, key, PROPWS_DOUBLE, 8, &value, replace);
}

int propws_put_char(const char *name, const char *section, const char *key, const char *text,
                    int replace)
{
    /* An empty text is stored without its terminator. */
    const size_t n = text == nullptr || text[0] == '\0' ? 0 : strlen(text) + 1;
    const int32_t size = n > (size_t)INT32_MAX ? INT32_MAX : (int32_t)n;
    return propws_put(name, section, key, PROPWS_CHAR, size, text, replace);
}

int propws_put_wchar(const char *name, const char *section, const char *key,
                     const uint16_t *text, int replace)
{
    size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0 && n < (size_t)PROPWS_VALUE_MAX) n++;
    return propws_put(name, section, key, PROPWS_WCHAR, (int32_t)((n + 1) * 2), text, replace);
}

int propws_put_binary(const char *name, const char *section, const char *key, const void *data,
                      int32_t size, int replace)
{
    return propws_put(name, section, key, PROPWS_BINARY, size, data, replace);
}

int propws_get_ui32(const char *name, const char *section, const char *key, uint32_t *dest,
                    const uint32_t *def)
{
    return propws_get(name, section, key, nullptr, nullptr, dest, 4, def, PROPWS_UI32, 4);
}

int propws_get_i32(const char *name, const char *section, const char *key, int32_t *dest,
                   const int32_t *def)
{
    return propws_get(name, section, key, nullptr, nullptr, dest, 4, def, PROPWS_I32, 4);
}

int propws_get_i64(const char *name, const char *section, const char *key, int64_t *dest,
                   const int64_t *def)
{
    return propws_get(name, section, key, nullptr, nullptr, dest, 8, def, PROPWS_I64, 8);
}

int propws_get_double(const char *name, const char *section, const char *key, double *dest,
                      const double *def)
{
    return propws_get(name, section, key, nullptr, nullptr, dest, 8, def, PROPWS_DOUBLE, 8);
}

int propws_get_char(const char *name, const char *section, const char *key, char *dest,
                    int32_t dest_size, const char *def)
{
    const size_t n = def != nullptr ? strlen(def) : 0;
    return propws_get(name, section, key, nullptr, nullptr, dest, dest_size, def, PROPWS_CHAR,
                      n > (size_t)INT32_MAX ? INT32_MAX : (int32_t)n);
}

int propws_get_wchar(const char *name, const char *section, const char *key, uint16_t *dest,
                     int32_t dest_size, const uint16_t *def)
{
    size_t n = 0;
    if (def != nullptr)
        while (def[n] != 0 && n < (size_t)INT32_MAX / 2) n++;
    const int64_t bytes = (int64_t)dest_size * 2;
    return propws_get(name, section, key, nullptr, nullptr, dest,
                      bytes > INT32_MAX ? INT32_MAX : (int32_t)bytes, def, PROPWS_WCHAR,
                      (int32_t)(n * 2));
}

int propws_get_binary(const char *name, const char *section, const char *key, void *dest,
                      int32_t dest_size, int32_t *size_out, const void *def, int32_t def_size)
{
    return propws_get(name, section, key, nullptr, size_out, dest, dest_size, def, PROPWS_BINARY,
                      def_size);
}

/* ---- Cursors ----------------------------------------------------------- */

static void cur_free(propcur_t *c)
{
    if (c->cur != nullptr) egi_cls_cur(c->cur);
    if (c->ws != nullptr) egi_cls_wks(c->ws);
    eci_g_memdrv.mem_free(c->pattern);
    c->marker = 0;
    eci_g_memdrv.mem_free(c);
}

propcur_t *propws_curopen(const char *name, const char *pattern, int hold)
{
    logapi_enter();
    if (empty(name)) {
        logapi_fail(PROPWS_E_NAME);
        return nullptr;
    }
    propcur_t *c = static_cast<propcur_t *>(eci_g_memdrv.mem_malloc(sizeof(propcur_t)));
    if (c == nullptr) {
        logapi_fail(PROPWS_E_MEMORY);
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->marker = PROPCUR_MARK;
    c->hold_lock = hold != 0;
    if (!empty(pattern) && pattern[0] != '*') {
        if ((c->pattern = eci_str_save(pattern)) == nullptr) {
            logapi_fail(PROPWS_E_MEMORY);
            cur_free(c);
            return nullptr;
        }
        const size_t n = strlen(c->pattern);
        if (c->pattern[n - 1] == '*') {
            c->pattern[n - 1] = '\0';
            c->prefix_len = (int32_t)(n - 1);
        }
    }
    if ((c->ws = open_ws(name)) == nullptr) {
        cur_free(c);
        return nullptr;
    }
    if (!c->hold_lock) {
        if ((c->ctl = attach_counter(c->ws)) == nullptr) {
            logapi_fail(PROPWS_E_MEMORY);
            cur_free(c);
            return nullptr;
        }
        c->writes = c->ctl->writes.load();
    }
    bool ok;
    if (c->hold_lock) {
        c->cur = egi_pre_all_ext(c->ws, kIndex, ECI_CUR_LOCK_STORAGE);
        ok = c->cur != nullptr && egi_exe_cur(c->cur) == 0;
    } else {
        ok = egi_set_lck(c->ws, EGI_LCK_SHARED, 1, nullptr) == 0;
        if (ok) {
            c->cur = egi_pre_all_ext(c->ws, kIndex, ECI_CUR_LOCK_NONE);
            ok = c->cur != nullptr && egi_exe_cur(c->cur) == 0;
            if (!ok) logapi_failed();
            egi_clr_lck(c->ws, EGI_LCK_SHARED);
        }
    }
    if (!ok) {
        logapi_failed();
        cur_free(c);
        return nullptr;
    }
    return c;
}

int propws_curfetch(propcur_t *c)
{
    logapi_enter();
    if (c == nullptr || c->marker != PROPCUR_MARK) return logapi_fail(PROPWS_E_CURSOR);
    memset(&c->dat, 0, sizeof c->dat);
    if (c->cur == nullptr) return logapi_fail(PROPWS_E_CHANGED);
    for (;;) {
        int r;
        if (c->hold_lock) {
            r = egi_mov_cur(c->cur, ECI_CUR_NEXT);
        } else {
            int changed = 0;
            if (egi_set_lck(c->ws, EGI_LCK_SHARED, 0, &changed) != 0) return logapi_failed();
            if (changed != 0 || c->ctl->writes.load() != c->writes) {
                egi_cls_cur(c->cur);
                c->cur = nullptr;
                egi_clr_lck(c->ws, EGI_LCK_SHARED);
                return logapi_fail(PROPWS_E_CHANGED);
            }
            r = egi_mov_cur(c->cur, ECI_CUR_NEXT);
            if (r < 0) logapi_failed();
            egi_clr_lck(c->ws, EGI_LCK_SHARED);
        }
        if (r < 0) return c->hold_lock ? logapi_failed() : -1;
        if (r == 0) return 0;
        memset(c->keytext, 0, sizeof c->keytext);
        if (egi_get_key(c->cur, c->keytext, sizeof c->keytext - 1) != 0) return logapi_failed();
        char *dollar = strchr(c->keytext, '$');
        if (dollar == nullptr) return logapi_fail(PROPWS_E_BADKEY);
        *dollar = '\0';
        if (c->pattern != nullptr &&
            (c->prefix_len > 0 ? strncmp(c->keytext, c->pattern, (size_t)c->prefix_len)
                               : strcmp(c->keytext, c->pattern)) != 0)
            continue;
        c->dat.section = c->keytext;
        c->dat.key = dollar + 1;
        return 1;
    }
}

propdat_t *propws_curgetdat(propcur_t *c)
{
    logapi_enter();
    if (c == nullptr || c->marker != PROPCUR_MARK || c->cur == nullptr) {
        logapi_fail(PROPWS_E_CURSOR);
        return nullptr;
    }
    const void *p = nullptr;
    int32_t len = 0;
    if (egi_get_dat(c->cur, &p, &len) != 0) {
        logapi_failed();
        return nullptr;
    }
    const uint8_t *rec = static_cast<const uint8_t *>(p);
    uint16_t stored = 0;
    if (rec != nullptr && len >= kHeader) memcpy(&stored, rec + 1, 2);
    const int code = rec != nullptr && len >= kHeader ? rec[0] : 0;
    const int width = width_of(code);
    if (code < 1 || code > 7 || kHeader + (int32_t)stored > len || stored < width) {
        logapi_fail(PROPWS_E_TYPE);
        return nullptr;
    }
    c->dat.type = (uint8_t)code;
    c->dat.length = stored;
    if (width != 0)
        memcpy(&c->dat.value, rec + kHeader, (size_t)width);
    else
        c->dat.value.ptr = rec + kHeader;
    return &c->dat;
}

void propws_curclose(propcur_t *c)
{
    if (c != nullptr && c->marker == PROPCUR_MARK) cur_free(c);
}

}  // extern "C"
