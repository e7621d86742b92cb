/*
 * par.cpp - the workspace parameter string turned into eciwkspar_t.
 *
 * The string is parsed once into a key list that the record owns; the
 * record's text fields point into that list. Every field the string leaves
 * out comes from the ECI_ settings or a fixed default. Values are only
 * carried here: the block manager checks them when it creates or opens the
 * files.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "eci_code.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "eci_wkspar.h"
#include "par_int.h"
#include "tbl_int.h"

// Turns a parameter string into a filled record, driven by a table: each row of g_pname gives a
// key's number, the way its value is read and the offset of its field. apply_pair can so store
// plain values without naming the field, and hands the irregular keys to set_special.
// eci_par_create works in a fixed order: zero the record, build the key list, set the use type,
// fill the defaults, copy the settings texts, then apply the pairs over them. eci_par_destroy
// releases the list, the copied texts and the record together.
#define OFF(f) offsetof(eciwkspar_t, f)

/* Sorted by name as strcasecmp orders them: search_pname bisects it. */
const parkey_t g_pname[ECI_PAR_KEY_COUNT] = {
    {"BEGIN_RETRY", PK_BEGIN_RETRY, PAR_DEC, OFF(wp_begin_retry), 0},
    {"BEGIN_SLEEP", PK_BEGIN_SLEEP, PAR_DEC, OFF(wp_begin_sleep), 0},
    {"BLOCK_SIZE", PK_BLOCK_SIZE, PAR_DEC, OFF(io.ip_blksz), 0},
    {"CACHE_RTC", PK_CACHE_RTC, PAR_DEC, OFF(wp_cache_rtc), 0},
    {"CACHE_RTS", PK_CACHE_RTS, PAR_DEC, OFF(wp_cache_rts), 0},
    {"CACHE_SIZE_DAT", PK_CACHE_SIZE_DAT, PAR_DEC, OFF(wp_cache_max_dat), 0},
    {"CACHE_SIZE_TRN", PK_CACHE_SIZE_TRN, PAR_DEC, OFF(wp_cache_max_trn), 0},
    {"CHECK_CRC", PK_CHECK_CRC, PAR_BOOL, OFF(wp_chk_crc), 0},
    {"CHECK_IGNORE", PK_CHECK_IGNORE, PAR_SPECIAL, OFF(wp_chk_ignore), 0},
    {"CHECK_POINT_SIZE", PK_CHECK_POINT_SIZE, PAR_DEC, OFF(wp_chk_size), 0},
    {"CHECK_PREV", PK_CHECK_PREV, PAR_BOOL, OFF(wp_chk_prev), 0},
    {"DBKEY", PK_DBKEY, PAR_TEXT, OFF(wp_dbkey), 0},
    {"DBMAP", PK_DBMAP, PAR_TEXT, OFF(wp_dbmap), 0},
    {"DRV_NO", PK_DRV_NO, PAR_DEC, OFF(wp_drvno), 0},
    {"ENCRYPT_KEY", PK_ENCRYPT_KEY, PAR_TEXT, OFF(wp_encrypt_key), 0},
    {"ENDIAN", PK_ENDIAN, PAR_FIXED, OFF(wp_endian), 0},
    {"FILE_MODE", PK_FILE_MODE, PAR_OCT, OFF(io.ip_mode), 0},
    {"FILE_SFX_DAT", PK_FILE_SFX_DAT, PAR_TEXT, OFF(wp_sfx_dat), 0},
    {"FILE_SFX_MAP", PK_FILE_SFX_MAP, PAR_HIDDEN, OFF(wp_sfx_map), 0},
    {"FILE_SFX_TMP", PK_FILE_SFX_TMP, PAR_HIDDEN, OFF(wp_sfx_tmp), 0},
    {"FILE_SFX_TRN", PK_FILE_SFX_TRN, PAR_TEXT, OFF(wp_sfx_trn), 0},
    {"FILE_SFX_WAL", PK_FILE_SFX_WAL, PAR_HIDDEN, OFF(wp_sfx_wal), 0},
    {"FORMAT", PK_FORMAT, PAR_FIXED, OFF(wp_format), 0},
    {"FTIO_MASTER", PK_FTIO_MASTER, PAR_DEC, OFF(wp_ftio_master), 0},
    {"FTIO_NGRAM", PK_FTIO_NGRAM, PAR_DEC, OFF(wp_ftio_ngram), 0},
    {"FTIO_OVFL", PK_FTIO_OVFL, PAR_DEC, OFF(wp_ftio_ovfl), 0},
    {"HASH_SIZE_DAT", PK_HASH_SIZE_DAT, PAR_DEC, OFF(wp_hash_dat), 0},
    {"HASH_SIZE_TRN", PK_HASH_SIZE_TRN, PAR_DEC, OFF(wp_hash_trn), 0},
    {"HDD_NO", PK_HDD_NO, PAR_DEC, OFF(io.ip_devno), 0},
    {"LANG", PK_LANG, PAR_SPECIAL, OFF(wp_lang), 0},
    {"LOCK_RETRY", PK_LOCK_RETRY, PAR_DEC, OFF(wp_lock_retry), 0},
    {"LOCK_SLEEP", PK_LOCK_SLEEP, PAR_DEC, OFF(wp_lock_sleep), 0},
    {"NAME", PK_NAME, PAR_SPECIAL, OFF(wp_name), 0},
    {"OPT", PK_OPT, PAR_OCT, OFF(io.ip_option), 0},
    {"ORL_CBLK_CNT", PK_ORL_CBLK_CNT, PAR_SPECIAL, OFF(wp_orl_cblk_cnt), 0},
    {"PATH", PK_PATH, PAR_SPECIAL, OFF(io.ip_path), 0},
    {"PROT_WR_OVFL", PK_PROT_WR_OVFL, PAR_BOOL, OFF(wp_prot_wr_ovfl), 0},
    {"REP", PK_REP, PAR_SPECIAL, OFF(wp_rep), 0},
    {"SECTOR_SIZE", PK_SECTOR_SIZE, PAR_DEC, OFF(io.ip_secsz), 0},
    {"SIZE_DAT", PK_SIZE_DAT, PAR_SIZE, OFF(wp_size_dat), OFF(wp_size_dat_str)},
    {"SIZE_TRN", PK_SIZE_TRN, PAR_SIZE, OFF(wp_size_trn), OFF(wp_size_trn_str)},
    {"START_SECTOR", PK_START_SECTOR, PAR_DEC64, OFF(io.ip_startsec), 0},
    {"TRAN_DIR", PK_TRAN_DIR, PAR_TEXT, OFF(wp_tran_dir), 0},
    {"TRAN_HASH", PK_TRAN_HASH, PAR_DEC, OFF(wp_tran_hash), 0},
    {"TRAN_SYNC", PK_TRAN_SYNC, PAR_BOOL, OFF(wp_tran_sync), 0},
    {"TYPE", PK_TYPE, PAR_SPECIAL, OFF(io.ip_stype), 0},
    {"TYPE2", PK_TYPE2, PAR_SPECIAL, OFF(io.ip_mtype), 0},
    {"UTYPE", PK_UTYPE, PAR_SPECIAL, OFF(io.ip_utype), 0},
    {"WAL", PK_WAL, PAR_BOOL, OFF(wp_wal), 0},
    {"ZORDER_MASTER", PK_ZORDER_MASTER, PAR_DEC, OFF(wp_zorder_master), 0},
    {"ZORDER_OVFL", PK_ZORDER_OVFL, PAR_DEC, OFF(wp_zorder_ovfl), 0},
};

// The index is the value kept in ip_stype, and set_type also uses it as the driver number, so the
// order must not change. The count 5 is repeated in the loop of set_type and in the query's range
// check.
const char *const g_par_stype_name[5] = {"FILE", "MEMORY", "DEVICE", "SQLITE", "NETWORK"};
const char *const g_par_utype_name[3] = {"DB", "EGI", "DM"};

// The comparison handed to the lookup must be the one the table is sorted by. The result is an
// index, from which callers reach the kind and the offsets of the row.
int par_find_key(const char *key) { return eci_tbl_find(g_pname, ECI_PAR_KEY_COUNT, key, strcasecmp); }

// Key numbers start at 1, which leaves 0 free to mean an unknown key.
int search_pname(const char *key)
{
    int i = par_find_key(key);
    return i < 0 ? 0 : g_pname[i].no;
}

namespace {

/* strtol's reading, kept inside int32_t so that an absurd value cannot
 * wrap into a plausible one. */
int32_t read_int(const char *v, int base)
{
    // Text without leading digits reads as 0 and trailing text is dropped, so "12abc" gives 12.
    // With a 64-bit long, "4294967297" would become 1 in a bare cast; here it becomes INT32_MAX.
    long n = strtol(v, nullptr, base);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return (int32_t)n;
}

// Any other word counts as false, "1" and "yes" included.
int read_bool(const char *v)
{
    return strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0 ? 1 : 0;
}

/* A NAME given as "/db1" names the root directory, which an empty PATH
 * would turn into the working directory. */
char g_root_dir[] = "/";
// Shared by records whose string gives no path or name. It is static storage, so eci_par_destroy
// must not free the fields that point at it.
char g_empty[] = "";

void set_type(eciwkspar_t *par, const char *v)
{
    for (int i = 0; i < 5; ++i) {
        const char *n = g_par_stype_name[i];
        // Either the full name or the same first three letters will do: "mem" and "MEMORY" both
        // give index 1. Text shorter than three letters matches nothing, and an unmatched value
        // leaves the type as it was.
        if (strcasecmp(v, n) == 0 || (strlen(v) >= 3 && strncasecmp(v, n, 3) == 0)) {
            par->io.ip_stype = i;
            // FILE is index 0 and leaves the driver number alone, so a DRV_NO applied earlier
            // survives it. The other types write their own index over it.
            if (i != 0) par->wp_drvno = i;
            return;
        }
    }
}

// Splits a name that carries a directory by cutting the string in place, which is why v must be
// writable. "/data/db1" becomes path "/data" and name "db1"; "db1" sets the name only.
void set_name(eciwkspar_t *par, char *v)
{
    char *slash = strrchr(v, '/');
    // With nothing after the last slash there is no name to split off, so "/data/" is kept whole
    // as the name and the path is not touched.
    if (slash == nullptr || slash[1] == '\0') {
        par->wp_name = v;
        return;
    }
    *slash = '\0';
    // This replaces a path set earlier, while the PATH key only fills an empty one. A directory in
    // NAME therefore wins whichever of the two keys comes first.
    par->io.ip_path = v[0] != '\0' ? v : g_root_dir;
    par->wp_name = slash + 1;
}

void set_lang(eciwkspar_t *par, const char *v)
{
    for (int i = 0; i < ECILANG_COUNT; ++i) {
        if (strcasecmp(v, eci_g_lang_name[i]) != 0) continue;
        // A record of use type DB does not keep either UTF-16 order and gets UTF-8 instead. The
        // test reads ip_utype, so the use type has to be in the record before the pairs are
        // applied.
        if (par->io.ip_utype == ECI_PAR_UTYPE_DB && (i == ECILANG_UTF16LE || i == ECILANG_UTF16BE))
            i = ECILANG_UTF8;
        par->wp_lang = i;
        return;
    }
}

// The memory and map forms also move the workspace to the memory storage type and the MIO driver.
// Storage returns early because it changes only wp_rep, and an unknown word changes nothing. A
// TYPE or DRV_NO applied later can still write over these two fields.
void set_rep(eciwkspar_t *par, const char *v)
{
    if (strcasecmp(v, "mem") == 0 || strcasecmp(v, "memory") == 0) {
        par->wp_rep = ECI_PAR_REP_MEMORY;
    } else if (strcasecmp(v, "map") == 0) {
        par->wp_rep = ECI_PAR_REP_MAP;
    } else if (strcasecmp(v, "sto") == 0 || strcasecmp(v, "storage") == 0) {
        par->wp_rep = ECI_PAR_REP_STORAGE;
        return;
    } else {
        return;
    }
    par->io.ip_stype = ECI_PAR_STYPE_MEMORY;
    par->wp_drvno = ECI_IODRV_MIO;
}

void set_special(eciwkspar_t *par, int no, char *v)
{
    switch (no) {
    case PK_TYPE:
        set_type(par, v);
        break;
    case PK_TYPE2:
        // Compared with case, unlike the other words read here: "raw" matches neither form and
        // leaves the field as it was.
        if (strcmp(v, "RAW") == 0) par->io.ip_mtype = ECI_PAR_MTYPE_RAW;
        else if (strcmp(v, "RAW_DEV") == 0) par->io.ip_mtype = ECI_PAR_MTYPE_RAW_DEV;
        break;
    case PK_PATH:
        // The first path stays, be it from an earlier PATH or from the directory part of NAME.
        if (par->io.ip_path == nullptr || par->io.ip_path[0] == '\0') par->io.ip_path = v;
        break;
    case PK_NAME:
        set_name(par, v);
        break;
    case PK_LANG:
        set_lang(par, v);
        break;
    case PK_REP:
        set_rep(par, v);
        break;
    case PK_ORL_CBLK_CNT:
        par->wp_orl_cblk_cnt = read_int(v, 10);
        // Records that the count came from the string, which the value alone cannot tell when it
        // equals the default.
        par->wp_orl_cblk_given = 1;
        break;
    case PK_CHECK_IGNORE:
        // Only "true" switches this on. "on", which read_bool accepts for the PAR_BOOL keys, gives
        // 0 here.
        par->wp_chk_ignore = strcasecmp(v, "true") == 0 ? 1 : 0;
        break;
    default: /* UTYPE is the caller's argument */
        break;
    }
}

// Values of the text kinds are stored as pointers into the key list, not copied, so the list has
// to live as long as the record. The offsets are trusted to match the kind: a row with the wrong
// kind would write an integer over a pointer or the reverse.
void apply_pair(eciwkspar_t *par, const parkey_t &k, char *v)
{
    switch (k.kind) {
    case PAR_DEC:
        *par_i32(par, k.off) = read_int(v, 10);
        break;
    case PAR_OCT:
        *par_i32(par, k.off) = read_int(v, 8);
        break;
    case PAR_DEC64:
        // Only START_SECTOR has this kind, so the field is named directly. It is read with strtoll
        // and skips the 32-bit limits of read_int.
        par->io.ip_startsec = (int64_t)strtoll(v, nullptr, 10);
        break;
    case PAR_BOOL:
        *par_i32(par, k.off) = read_bool(v);
        break;
    case PAR_TEXT:
    case PAR_HIDDEN:
        *par_text(par, k.off) = v;
        break;
    case PAR_SIZE:
        *par_text(par, k.off2) = v;
        break;
    case PAR_SPECIAL:
        set_special(par, k.no, v);
        break;
    // ENDIAN and FORMAT are accepted in the string but change nothing, and no error is raised.
    case PAR_FIXED:
        break;
    }
}

/* The settings texts the record defaults to, copied into one owned
 * buffer. */
const int kOwnedRows[] = {ECIENV_FILE_SFX_DAT, ECIENV_FILE_SFX_TRN, ECIENV_FILE_SFX_TMP,
                          ECIENV_FILE_SFX_WAL, ECIENV_FILE_SFX_MAP, ECIENV_TRAN_DIR};

// Works in two passes, first adding up the lengths and then copying, so that a single block holds
// all the texts and a single free releases them. The record then keeps its texts even if the
// settings table changes. A null setting leaves its field null.
bool copy_setting_texts(eciwkspar_t *par)
{
    const char **dst[] = {&par->wp_sfx_dat, &par->wp_sfx_trn, &par->wp_sfx_tmp,
                          &par->wp_sfx_wal, &par->wp_sfx_map, &par->wp_tran_dir};
    // Only the counts are compared. The order of dst and kOwnedRows must also agree, since entry i
    // of one is filled from row i of the other.
    static_assert(sizeof(dst) / sizeof(dst[0]) == sizeof(kOwnedRows) / sizeof(kOwnedRows[0]),
                  "one field per owned settings row");
    size_t total = 0;
    for (int row : kOwnedRows) {
        const char *s = eci_g_envtbl[row].value.str;
        // The extra byte is the terminator: two four-letter suffixes need 10 bytes.
        if (s != nullptr) total += strlen(s) + 1;
    }
    if (total == 0) return true;
    par->wp_owned = (char *)eci_g_memdrv.mem_malloc(total);
    if (par->wp_owned == nullptr) {
        eci_error_set(nullptr, 0, ECI_PAR_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                      (int)total);
        return false;
    }
    char *p = par->wp_owned;
    for (size_t i = 0; i < sizeof(dst) / sizeof(dst[0]); ++i) {
        const char *s = eci_g_envtbl[kOwnedRows[i]].value.str;
        if (s == nullptr) continue;
        size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        *dst[i] = p;
        p += n;
    }
    return true;
}

// Expects a zeroed record, as fields not set here keep their zero. It must run before the pairs
// are applied, or it would overwrite what the string asked for.
void fill_defaults(eciwkspar_t *par)
{
    const ecienv_t *env = eci_g_envtbl;
    par->io.ip_stype = ECI_PAR_STYPE_FILE;
    par->io.ip_mode = env[ECIENV_FILE_MODE].value.num;
    par->io.ip_option = 02;
    par->io.ip_blksz = env[ECIENV_BLOCK_SIZE].value.num;
    par->wp_cache_rtc = 100;
    par->wp_cache_rts = 10;
    par->wp_cache_max_dat = env[ECIENV_CACHE_SIZE_DAT].value.num;
    par->wp_cache_max_trn = env[ECIENV_CACHE_SIZE_TRN].value.num;
    par->wp_hash_dat = env[ECIENV_HASH_SIZE_DAT].value.num;
    par->wp_hash_trn = env[ECIENV_HASH_SIZE_TRN].value.num;
    par->wp_bt_split_ratio = ECI_PAR_BT_SPLIT_RATIO;
    par->wp_bt_split_ovfl = ECI_PAR_BT_SPLIT_OVFL;
    par->wp_tran_hash = env[ECIENV_TRAN_HASH].value.num;
    // This flag and the WAL flag start from the same setting; the CHECK_CRC and WAL keys can then
    // set each one separately.
    par->wp_chk_crc = env[ECIENV_TEST_WAL].value.num != 0;
    par->wp_wal = env[ECIENV_TEST_WAL].value.num != 0;
    par->wp_chk_size = 10;
    par->wp_tran_sync = env[ECIENV_TRAN_SYNC].value.num;
    par->wp_lock_retry = env[ECIENV_LOCK_RETRY].value.num;
    par->wp_lock_sleep = env[ECIENV_LOCK_SLEEP].value.num;
    par->wp_lang = env[ECIENV_LANG].value.num;
    par->wp_orl_cblk_cnt = env[ECIENV_ORL_CBLK_CNT].value.num;
    par->wp_ftio_master = env[ECIENV_FTIO_MASTER].value.num;
    par->wp_ftio_ngram = env[ECIENV_FTIO_NGRAM].value.num;
    par->wp_ftio_ovfl = env[ECIENV_FTIO_OVFL].value.num;
    par->wp_zorder_master = env[ECIENV_ZORDER_MASTER].value.num;
    par->wp_zorder_ovfl = env[ECIENV_ZORDER_OVFL].value.num;
    // The begin wait starts from the lock settings, not from the record's lock fields, so a
    // LOCK_RETRY key in the string does not alter it.
    par->wp_begin_retry = env[ECIENV_LOCK_RETRY].value.num;
    par->wp_begin_sleep = env[ECIENV_LOCK_SLEEP].value.num;
    par->wp_format = 2;
}

// True for the empty text as well, which is why eci_par_create tests for that case separately.
bool is_blank(const char *s)
{
    for (; *s != '\0'; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

/* The list maker's refusal of a text without items (its code for the empty
 * text) and the size of its item buffers, which the check below reads alike. */
constexpr int kErrNoItem = 10201;
constexpr int kItemSize = 1024;

/* Whether the item reader finds no named or valued item in the text, the
 * case in which the list maker returns nothing without recording why. */
bool holds_no_item(const char *text)
{
    char name[kItemSize];
    char value[kItemSize];
    // Each call hands back the position to go on from, and null ends the loop. One item with a
    // name or a value is enough to answer false.
    for (const char *p = text; (p = eci_str_getpar(p, name, sizeof name, value, sizeof value, ';')) != nullptr;)
        if (name[0] != '\0' || value[0] != '\0') return false;
    return true;
}

}  // namespace

// Returns a record that the caller releases with eci_par_destroy, or null after undoing what was
// built so far. The text is needed only for the call as far as the parser's own fields go, since
// they point into the list and not into it.
extern "C" eciwkspar_t *eci_par_create(const char *text, int utype)
{
    if (text == nullptr) {
        eci_error_set(nullptr, 0, ECI_PAR_E_ARG, 0, "missing parameter string", nullptr, 0);
        return nullptr;
    }
    eciwkspar_t *par = (eciwkspar_t *)eci_g_memdrv.mem_malloc(sizeof(eciwkspar_t));
    if (par == nullptr) {
        eci_error_set(nullptr, 0, ECI_PAR_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                      (int)sizeof(eciwkspar_t));
        return nullptr;
    }
    // Null pointers and zeros mark what has not been set; the later steps and the cleanup rely on
    // that.
    memset(par, 0, sizeof(*par));
    /* A string of blanks only is a valid string without keys. */
    if (text[0] == '\0' || !is_blank(text)) {
        par->wp_keys = eci_pkval_create(text);
        if (par->wp_keys == nullptr) {
            // A text of empty items (";", ";;") gives no list and records
            // nothing; it is refused as the empty text is, with its code.
            if (holds_no_item(text))
                eci_error_set(nullptr, 0, kErrNoItem, 0, "parameter string holds no item", nullptr, 0);
            eci_g_memdrv.mem_free(par);
            return nullptr;
        }
    }
    // Set ahead of the pairs because set_lang reads it.
    par->io.ip_utype = utype;
    fill_defaults(par);
    if (!copy_setting_texts(par)) {
        eci_par_destroy(par);
        return nullptr;
    }
    for (ecipkval_t *kv = par->wp_keys; kv != nullptr; kv = kv->next) {
        // A key with an empty value keeps its default rather than becoming 0 or "".
        if (kv->value == nullptr || kv->value[0] == '\0' || kv->name == nullptr) continue;
        int i = par_find_key(kv->name);
        // Unknown keys are passed over without an error. Pairs are applied in list order, so for a
        // plain key given twice the later one stays.
        if (i >= 0) apply_pair(par, g_pname[i], kv->value);
    }
    if (par->io.ip_path == nullptr) par->io.ip_path = g_empty;
    if (par->wp_name == nullptr) par->wp_name = g_empty;
    return par;
}

// The text fields are not freed one by one, as they point into the key list, the owned buffer or
// static text. Pointers taken from the record end with it. The record goes last because the other
// two are read from it.
extern "C" void eci_par_destroy(eciwkspar_t *par)
{
    if (par == nullptr) return;
    eci_pkval_destroy(par->wp_keys);
    eci_g_memdrv.mem_free(par->wp_owned);
    eci_g_memdrv.mem_free(par);
}
