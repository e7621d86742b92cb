/*
 * The replication record and the database information both sides of a
 * replication compare: the parameter string of each database and the two
 * keys that decide how a column is named (COL_SPEC_ID, COL_KEY_ID_SIZE).
 * Also the name lists: the client's COLS value and the NUL-ended names and
 * strings of received frames.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "eci_error.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "rep_int.h"
#include "sdts_col.h"
#include "sdts_db_int.h"

namespace {

/* Fills the keys of dbi from its own copy of the string. */
int parse_dbi(ecirepdbi_t *dbi, const char *tag)
{
    dbi->kv = eci_pkval_create(dbi->par);
    if (dbi->kv == nullptr) {
        eci_error_set(nullptr, 0, REP_E_DBPAR, 0, "[%s] Failed to start replication service. get local pkval",
                      nullptr, 0, tag);
        return -1;
    }
    const char *v = eci_pkval_search(dbi->kv, "COL_SPEC_ID");
    // Just the first letter counts, in either case: "Y", "yes" and "Yes" give 1, while "1", "N" or
    // a missing key give 0.
    dbi->spec_id = v != nullptr && (v[0] == 'Y' || v[0] == 'y') ? 1 : 0;
    v = eci_pkval_search(dbi->kv, "COL_KEY_ID_SIZE");
    // 0 switches the binary key rule off in eci_rep_name_key; a missing key and a value that does
    // not start with a number both end up there.
    dbi->key_size = v != nullptr ? atoi(v) : 0;
    return 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

/* The information of a database with the parameter string par. */
ecirepdbi_t *make_dbi(sdtsdb_t *db, const char *par, int side, const char *malloc_text)
{
    auto *dbi = (ecirepdbi_t *)eci_rep_zalloc(sizeof(ecirepdbi_t), side, malloc_text);
    if (dbi == nullptr) return nullptr;
    dbi->db = db;
    // The record needs its own copy because par is a stack buffer in eci_rep_get_local_dbi and the
    // data of a received frame for a peer. The zeroed record lets eci_rep_free_dbi clean up from
    // either failure below.
    if ((dbi->par = eci_str_save(par)) == nullptr) {
        eci_error_set(nullptr, 0, REP_E_MEMORY, 0, "[%s] Failed to start replication service. [strsave]", nullptr, 0,
                      eci_rep_tag(side));
        eci_rep_free_dbi(dbi);
        return nullptr;
    }
    if (parse_dbi(dbi, eci_rep_tag(side)) != 0) {
        eci_rep_free_dbi(dbi);
        return nullptr;
    }
    return dbi;
}

}  // namespace

extern "C" {

const char *eci_rep_tag(int side) { return side == REP_SIDE_CLIENT ? "REPCL" : "REPSV"; }

void *eci_rep_zalloc(size_t n, int side, const char *text)
{
    // Callers count on the zero fill: pointers not yet set are null, so the destroy functions can
    // be run on a half-built record.
    void *p = eci_g_memdrv.mem_malloc(n);
    if (p == nullptr) {
        // text is used as the format with the tag as its single argument, so it must hold exactly
        // one %s.
        eci_error_set(nullptr, 0, REP_E_MEMORY, 0, text, nullptr, 0, eci_rep_tag(side));
        return nullptr;
    }
    memset(p, 0, n);
    return p;
}

ecirepdbi_t *eci_rep_get_local_dbi(sdtsdb_t *db, int side)
{
    char par[SDTS_DB_TEXT_USED];
    if (sdts_get_db_par(db, par, (int32_t)sizeof par) != 0) {
        eci_error_set(nullptr, 0, REP_E_DBPAR, 0, "[%s] Failed to start replication service. get local db par",
                      nullptr, 0, eci_rep_tag(side));
        return nullptr;
    }
    return make_dbi(db, par, side, "[%s] Failed to start replication service. get local db info. [malloc]");
}

ecirepdbi_t *eci_rep_get_remote_dbi(const char *par, int side)
{
    return make_dbi(nullptr, par, side, "[%s] Failed to start replication. get local db info. [malloc]");
}

void eci_rep_free_dbi(ecirepdbi_t *dbi)
{
    if (dbi == nullptr) return;
    eci_pkval_destroy(dbi->kv);
    eci_g_memdrv.mem_free(dbi->par);
    eci_g_memdrv.mem_free(dbi);
}

// The two rules decide how a column name is read, so a name exchanged under different rules could
// mean another column. With local key size 16 and remote 8 the message ends in "[16][8]". The
// result goes back unchanged as the service's reply code in do_rsdi, while the client just tests
// it for nonzero.
int eci_rep_check_slave_db(const ecirepdbi_t *local, const ecirepdbi_t *remote, int side)
{
    const char *tag = eci_rep_tag(side);
    if (local->spec_id != remote->spec_id) {
        eci_error_set(nullptr, 0, REP_E_DB_RULE, 0, "[%s] local db different column id rule, COL_SPEC_ID", nullptr, 0,
                      tag);
        return ECI_SVRES_DB_CHECK;
    }
    if (local->key_size != remote->key_size) {
        eci_error_set(nullptr, 0, REP_E_DB_RULE, 0, "[%s] local db different column id rule, COL_KEY_ID_SIZE [%d][%d]",
                      nullptr, 0, tag, local->key_size, remote->key_size);
        return ECI_SVRES_DB_CHECK;
    }
    return 0;
}

// Makes the record with its local database information only. The callers attach the master or
// slave part and the remote information later, and from then on the record owns them.
ecirep_t *eci_rep_create(sdtsdb_t *db, int mode, int side)
{
    auto *rep = (ecirep_t *)eci_rep_zalloc(sizeof(ecirep_t), side, "[%s] Failed to start replication service.[malloc]");
    if (rep == nullptr) return nullptr;
    rep->side = side;
    rep->mode = mode;
    if ((rep->local = eci_rep_get_local_dbi(db, side)) == nullptr) {
        eci_rep_destroy(rep);
        return nullptr;
    }
    return rep;
}

void eci_rep_destroy(ecirep_t *rep)
{
    if (rep == nullptr) return;
    // The parts go first because their dbi pointer borrows rep->local, which must outlive them.
    eci_rep_destroy_master(rep->mst);
    eci_rep_destroy_slave(rep->slv);
    eci_rep_free_dbi(rep->remote);
    eci_rep_free_dbi(rep->local);
    eci_g_memdrv.mem_free(rep);
}

int eci_rep_name_key(const ecirepdbi_t *dbi, const char *name, ecirepkey_t *k)
{
    memset(k, 0, sizeof *k);
    // The index rule takes numeric names only. With COL_SPEC_ID set, "12" becomes index 12, while
    // "temp" falls through to the key rule or, with key size 0, to the plain text rule.
    if (dbi->spec_id && eci_str_is_num(name)) {
        k->rule = REP_RULE_INDEX;
        // strtoll saturates on overflow, so even a very long digit string ends as index 0, which
        // eci_rep_find_col turns down.
        long long v = strtoll(name, nullptr, 10);
        /* An index beyond 32 bits names no column. */
        k->index = v > INT32_MAX ? 0 : (int32_t)v;
        return 0;
    }
    if (dbi->key_size > 0) {
        k->rule = REP_RULE_KEY;
        // Both limits must hold before the loop: the first keeps the writes inside k->key, the
        // second keeps the digit pairs inside name. For key size 4 the name needs 8 digits, so
        // "0A1B2C3D" fills the bytes 0A 1B 2C 3D.
        if (dbi->key_size > (int32_t)sizeof k->key || strlen(name) != (size_t)dbi->key_size * 2) return -1;
        for (int32_t i = 0; i < dbi->key_size; i++) {
            if (!isxdigit((unsigned char)name[2 * i]) || !isxdigit((unsigned char)name[2 * i + 1])) return -1;
            k->key[i] = (uint8_t)eci_str_a2b(name + 2 * i);
        }
        return 0;
    }
    k->rule = REP_RULE_TEXT;
    return 0;
}

// For the index rule this is the raw bytes of the int32 in machine order, not a text. The result
// points into k or is name itself, so it is valid only as long as those are.
const char *eci_rep_key_name(const ecirepkey_t *k, const char *name)
{
    switch (k->rule) {
    case REP_RULE_INDEX: return (const char *)&k->index;
    case REP_RULE_KEY: return (const char *)k->key;
    default: return name;
    }
}

int eci_rep_find_col(const ecirepdbi_t *dbi, const ecirepkey_t *k, const char *name, int32_t *cid)
{
    if (k->rule == REP_RULE_INDEX) {
        // An index is its own column id, so there is no lookup by name; *cid is left untouched
        // when the column does not exist.
        if (k->index < 1 || sdts_is_exists_cid(dbi->db, k->index) != 1) return 0;
        *cid = k->index;
        return 1;
    }
    return sdts_is_exists_col(dbi->db, eci_rep_key_name(k, name), cid) == 1 ? 1 : 0;
}

int eci_rep_set_col_name_arr(const char *text, int len, int count, int side, char ***out)
{
    *out = nullptr;
    // Nothing is allocated here, so *out stays null along with the result 0.
    if (count < 1) return 0;
    auto **names = (char **)eci_rep_zalloc(sizeof(char *) * (size_t)count, side, "[%s] Failed to allocate memory");
    if (names == nullptr) return -1;
    const char sep = side == REP_SIDE_CLIENT ? ',' : '\0';
    int n = 0;
    for (int at = 0; at < len && n < count;) {
        // The last word needs no separator, since a failed search ends it at len. For a client,
        // "a, b,,c" with count 4 gives "a", "b" and "c": the blank is trimmed, the empty word is
        // skipped, and the result is 3.
        const char *w = (const char *)memchr(text + at, sep, (size_t)(len - at));
        int end = w != nullptr ? (int)(w - text) : len;
        int a = at, b = end;
        while (a < b && blank(text[a])) a++;
        while (b > a && blank(text[b - 1])) b--;
        if (b > a && (names[n] = eci_str_ndup(text + a, (size_t)(b - a))) == nullptr) {
            eci_error_set(nullptr, 0, REP_E_MEMORY, 0, "[%s] Failed to allocate memory", nullptr, 0, eci_rep_tag(side));
            // Called with count, not n: the slots not reached yet are still null from the zeroed
            // array.
            eci_rep_free_names(names, count);
            return -1;
        }
        if (b > a) n++;
        at = end + 1;
    }
    *out = names;
    // May be less than count; the slots left over are null, and start_slave passes over such
    // names.
    return n;
}

void eci_rep_free_names(char **names, int count)
{
    if (names == nullptr) return;
    for (int i = 0; i < count; i++) eci_g_memdrv.mem_free(names[i]);
    eci_g_memdrv.mem_free(names);
}

int eci_rep_count_strings(const char *data, int len, int *empty)
{
    *empty = 0;
    if (data == nullptr || len <= 0) return 0;
    // This test must precede the loop: with a NUL as the last byte, strlen cannot run past the
    // data.
    if (data[len - 1] != '\0') return -1;
    int n = 0;
    // Each step jumps over one string and its NUL. The four bytes "ab", NUL, NUL count as 2
    // strings: at goes from 0 to 3, then to 4, and the second string sets *empty.
    for (int at = 0; at < len; n++) {
        size_t k = strlen(data + at);
        if (k == 0) *empty = 1;
        at += (int)k + 1;
    }
    return n;
}

}  // extern "C"
