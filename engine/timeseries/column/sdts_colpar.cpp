/*
 * sdts_colpar.cpp - quoting of values pasted into KEY=value strings, and
 * the normalised column parameter string written back in its fixed key
 * order.
 */
#include <string.h>

#include "eci_error.h"
#include "eci_str.h"
#include "sdts_col_int.h"
#include "sdts_util.h"

namespace {

using sdts::fail;

// Indexed by a column's kidx, so kidx must stay within 0 to 2 and the letters in that order.
const char kKindLetter[3] = {'H', 'M', 'L'};
// Entry i names the type held in dt[i]; reordering one without the other would write a type under
// the wrong key.
const char *const kTypeKey[3] = {"DATA_TYPE", "DATA_TYPE_IN", "DATA_TYPE_DB"};

} // namespace

extern "C" {

// Returns the non-negative result of the quoting call, or -1 for any negative one; only the two
// codes tested here record an error in this function.
int sdts_quote_value(const char *value, char *out, size_t size)
{
    int n = eci_str_quote_value(value, out, size, 0);
    if (n == ECI_QUOTE_UNQUOTABLE) fail(SDTS_E_UNQUOTABLE);
    if (n == ECI_QUOTE_NO_ROOM) fail(SDTS_E_PARBUF);
    return n < 0 ? -1 : n;
}

// The text is built in a local buffer and reaches buf only through the final finish call, so a
// failed type name returns -1 with buf untouched.
int sdts_col_write_par(const sdtscol_t *c, char *buf, int32_t size)
{
    char work[4096];
    sdts::TextOut o{work, sizeof work};
    const sdtsdb_t *db = c->db;
    if ((db->flags & SDTS_DBF_COL_SPEC_ID) != 0) {
        int32_t k;
        // The key is a byte array, so the integer is copied out rather than read through a cast
        // pointer, which could be misaligned.
        memcpy(&k, c->key, sizeof k);
        o.add("COL_ID=%d;", k);
    } else if (db->key_size > 0) {
        o.add("COL_ID=");
        // Two hex digits per byte, zero padded: the bytes 0x0a 0xff give "0aff".
        for (int32_t i = 0; i < db->key_size; i++) o.add("%02x", c->key[i]);
        o.add(";");
    } else {
        o.pair("COL_ID", (const char *)c->key);
    }
    o.add("IID_CT=%lld;", (long long)c->iid_ct);
    o.add("COL_TYPE=%c;", kKindLetter[c->kidx]);
    o.add("COL_ACT=%c;", (c->state & SDTS_CS_ACTIVE) != 0 ? 'A' : 'I');
    o.add("DATA_SIZE=%d;", c->dsize);
    o.add("COL_CID=%d;", c->cid);
    o.add("SAVE_COUNT=%d;", c->save_count);
    if ((c->sflags & SDTS_CF_WRITE) != 0) o.add("WR_DATA=Y;");
    for (int i = 0; i < 3; i++) {
        // Types that did not come from a parameter are left out of the string.
        if (c->dt[i].origin != ECI_DTPAR_PARAM) continue;
        char name[ECI_DTNAME_MAX];
        if (eci_rt_ut_get_dtname(&c->dt[i], name) != 0) return -1;
        o.add("%s=%s;", kTypeKey[i], name);
    }
    if (c->kind == SDTS_CT_H) {
        o.add("SMPL_RATE=%g;", c->rate->rate);
    } else if (c->kind == SDTS_CT_M) {
        o.add("MM_COUNT=%d;", c->mm->count);
        if (c->mm->rate > 0) o.add("SMPL_RATE=%g;", c->mm->rate);
    } else if (c->kind == SDTS_CT_LV) {
        o.add("LV_MAX=%d;", c->lv_max);
    }
    if (c->sid != 0) o.add("COL_SID=%d;", c->sid);
    if ((c->sflags & SDTS_CF_WRITE) != 0 && c->save_group != 0) o.add("SAVE_GROUP=%d;", c->save_group);
    if (c->blk != nullptr) o.add("COMP_UNIT=%d;", c->blk->unit);
    for (int32_t i = 0; c->meta != nullptr && i < c->meta->count; i++) o.pair(c->meta->key[i], c->meta->value[i]);
    if ((c->sflags & SDTS_CF_USE_IDX) != 0) o.add("USE_IDX=Y;");
    return o.finish(buf, size);
}

} // extern "C"
