/*
 * egi_idx.cpp - the workspace interface's index functions: the public
 * index definition turned into the catalogue's creation record with its
 * validation, the key type names, and the catalogue operations.
 */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "eci_csv.h"
#include "eci_dt.h"
#include "egi_int.h"

/* ---- Creation record ------------------------------------------------------ */

namespace {

/* The window parameters' checks, in the order they are reported. */
int check_window(const egiwinpar_t *w)
{
    // The first failing test alone is reported, so a caller with several bad values sees them one
    // call at a time. Both sizes are tested only against 0, with no upper bound and no comparison
    // between them; both units may be 0, 1 or 2.
    if (w->win_size == 0) return egi_err(EGI_E_WSIZE, "window size is 0.");
    if (w->win_unit > 2) return egi_err(EGI_E_WUNIT, "window size unit above 2.");
    if (w->wbuf_size == 0) return egi_err(EGI_E_WBSIZE, "write-buffer size is 0.");
    if (w->wbuf_unit > 2) return egi_err(EGI_E_WBUNIT, "write-buffer unit above 2.");
    return 0;
}

/* Kind, kind words, sub-kind and split ratio of each public type. */
int fill_kind(const egiidxdef_t *d, const egideldef_t *del, const egiwinpar_t *win,
              eciwidxcre_t *r)
{
    // The record arrives zeroed from egi_set_cre_idx_par, so a field that a case leaves out goes
    // to the catalogue as 0. That caller must also have refused types above EGI_IDX_FT2, because
    // the default branch takes whatever has no case of its own. Record id size and key fields are
    // mostly filled later; the window and FT2 cases set some of them here.
    switch (d->type) {
    case EGI_IDX_BT:
        /* Group size 1 makes the keys unique whatever the split ratio. */
        r->wr_kind = ECIIDX_KIND_BT;
        r->wr_worda = 1;
        r->wr_subkind = d->subkind;
        r->wr_split = d->split;
        break;
    case EGI_IDX_BTG:
        r->wr_kind = ECIIDX_KIND_BT;
        r->wr_worda = 2;
        r->wr_wordb = 32;
        r->wr_subkind = d->subkind;
        r->wr_split = d->split;
        break;
    case EGI_IDX_KT:
        r->wr_kind = ECIIDX_KIND_KT;
        r->wr_worda = 2;
        r->wr_wordb = 32;
        break;
    case EGI_IDX_FT:
        r->wr_kind = ECIIDX_KIND_FT;
        // The cast makes 0 and values above 32767 fall back to the default: 40000 reads as -25536
        // and gives 2, while 3 stays 3. The next line does the same with a default of 1.
        r->wr_worda = (int16_t)d->value1 > 0 ? d->value1 : 2;
        r->wr_wordb = (int16_t)d->value2 > 0 ? d->value2 : 1;
        break;
    case EGI_IDX_ZT:
        r->wr_kind = ECIIDX_KIND_ZT;
        r->wr_worda = 2;
        r->wr_wordb = 32;
        break;
    case EGI_IDX_MT:
        r->wr_kind = ECIIDX_KIND_MT;
        r->wr_worda = 1;
        switch (d->subkind) {
        case 1: r->wr_subkind = 1; break;
        case 4:
            // This size is the length of the inline data, not a record id, so the 2, 4 or 8 rule
            // does not apply. The accepted value reaches the record in egi_set_cre_idx_par after
            // this function returns.
            if (d->ridsize < 1 || d->ridsize > 256)
                return egi_err(EGI_E_INLINE, "inline data size outside 1 to 256.");
            r->wr_subkind = 4;
            break;
        case 5:
            if (ECIDT_KIND(d->keytype) == ECIDT_VARCHAR)
                return egi_err(EGI_E_INLINE0, "value mode 5 refuses string keys.");
            r->wr_subkind = 5;
            break;
        case 6: r->wr_subkind = 6; break;
        // Sub-kinds without a case are not errors; 2, 3 or 9 are all stored as 0.
        default: r->wr_subkind = 0; break;
        }
        // A split of 0 stands for 100 here, while 70 is kept as 70. The BT and BTG cases store a 0
        // unchanged.
        r->wr_split = d->split == 0 ? 100 : d->split;
        break;
    case EGI_IDX_MW:
        // Every window check runs before the first write to the record, so a refused window
        // definition leaves it zeroed. The order of the tests decides which error code the caller
        // gets when several values are wrong.
        if (win == nullptr) return egi_err(EGI_E_WPARAM, "window parameters are missing.");
        if (d->subkind != 4 && d->subkind != 5)
            return egi_err(EGI_E_WSUBKIND, "window sub-kind not 4 or 5.");
        if (d->subkind == 4 && (d->ridsize < 1 || d->ridsize > 256))
            return egi_err(EGI_E_INLINE, "inline data size outside 1 to 256.");
        if (d->subkind == 5 && d->ridsize != 0)
            return egi_err(EGI_E_INLINE0, "sub-kind 5 takes no inline data.");
        // Unlike the EGI_IDX_MT case, a split of 0 is refused here and not replaced by 100.
        if (d->split != 100) return egi_err(EGI_E_WSPLIT, "window split ratio not 100.");
        if (ECIDT_KIND(d->keytype) != ECIDT_USER && ECIDT_KIND(d->keytype) != ECIDT_LOG)
            return egi_err(EGI_E_WKEY, "window key type not 19 or 20.");
        // Only the size mode is left for window indexes. The later test in egi_set_cre_idx_par
        // accepts both modes for this type, so the refusal has to happen here.
        if (del != nullptr && del->mode == ECIIDX_DEL_COUNT)
            return egi_err(EGI_E_WDELCNT, "deletion by count on a window index.");
        if (check_window(win) != 0) return -1;
        r->wr_kind = ECIIDX_KIND_MW;
        r->wr_worda = 1;
        r->wr_subkind = d->subkind;
        r->wr_split = 100;
        // Set here because egi_set_cre_idx_par copies the record id size only for types up to
        // EGI_IDX_MT. It is 1 to 256 for sub-kind 4 and 0 for sub-kind 5.
        r->wr_ridsize = d->ridsize;
        // A byte copy of the public struct into the record, with the length taken from the
        // record's array. The layout of egiwinpar_t and wr_kparm must change together, also for
        // egi_chg_opt2 and egi_get_ixi_ext2, which copy the same way.
        memcpy(r->wr_kparm, win, sizeof r->wr_kparm);
        break;
    default: /* EGI_IDX_FT2 */
        r->wr_kind = ECIIDX_KIND_FT2;
        r->wr_worda = 1;
        r->wr_subkind = 6;
        r->wr_split = 100;
        // The key is fixed for this type: fill_key is not called for it, so the definition's
        // keytype and keysize are neither checked nor used.
        r->wr_keytype = ECIDT_VARCHAR;
        r->wr_keysize = 12;
        r->wr_kparm[0] = 2; /* n-gram length */
        r->wr_kparm[1] = 4; /* record id length */
        // The definition's record id size chooses the position width here: 4 gives 4, and any
        // other value, such as 0 or 8, gives 2 without an error.
        r->wr_kparm[2] = d->ridsize == 4 ? 4 : 2; /* position width */
        break;
    }
    return 0;
}

/* Key type and key size (types 0 to 6). */
int fill_key(const egiidxdef_t *d, eciwidxcre_t *r)
{
    // The kind part alone is compared; the definition's key type may carry further bits, which the
    // last branch keeps when it stores keytype whole.
    const int code = ECIDT_KIND(d->keytype);
    // Window indexes need no range test, since fill_kind has already limited them to the user and
    // log kinds.
    if (d->type <= EGI_IDX_MT && (code < 1 || code > ECIDT_KIND_MAX))
        return egi_err(EGI_E_KEYTYPE, "key data type outside 1 to 21.");
    if (code == ECIDT_USER) {
        if (d->type != EGI_IDX_BT && d->type != EGI_IDX_BTG && d->type != EGI_IDX_MT &&
            d->type != EGI_IDX_MW)
            return egi_err(EGI_E_USERTYPE, "user key type on this index type.");
        if (d->keysize < 1 || d->keysize > 128)
            return egi_err(EGI_E_USERSIZE, "user key size outside 1 to 128.");
        // The size travels in the high byte of the key type and wr_keysize stays 0. A 16-byte user
        // key gives 16 * 256 + 19 = 4115; the largest, 128, gives 32787, which still fits 16 bits.
        r->wr_keytype = (uint16_t)(d->keysize * 256 + ECIDT_USER);
    } else if (code == ECIDT_LOG) {
        if (d->type != EGI_IDX_MT && d->type != EGI_IDX_MW)
            return egi_err(EGI_E_LOGTYPE, "log key type on this index type.");
        if (d->keysize > 5) return egi_err(EGI_E_LOGLEVEL, "log key level above 5.");
        // For log keys keysize holds the level, packed like a user key's size: level 3 gives 3 *
        // 256 + 20 = 788, and level 0 gives plain 20.
        r->wr_keytype = (uint16_t)(d->keysize * 256 + ECIDT_LOG);
    } else {
        r->wr_keytype = d->keytype;
        // For the other kinds a keysize in the definition is ignored and the record keeps 0.
        if (code == ECIDT_VARCHAR || code == ECIDT_TEXT) r->wr_keysize = d->keysize;
    }
    return 0;
}

}  // namespace

// Builds the record in steps whose order matters: zeroing, type and record id checks, fill_kind,
// fill_key, then the corrections and the deletion settings. A failure after the zeroing can leave
// the record partly filled, so callers may use it only when 0 comes back. A null del means no
// automatic deletion; a null win is refused only for EGI_IDX_MW.
extern "C" int egi_set_cre_idx_par(const egiidxdef_t *d, const egideldef_t *del,
                                   const egiwinpar_t *win, eciwidxcre_t *r)
{
    if (d == nullptr || r == nullptr) return egi_err(EGI_E_ARG, "definition or record missing.");
    memset(r, 0, sizeof *r);
    if (d->type > EGI_IDX_FT2) return egi_err(EGI_E_TYPE, "index type above 7.");
    // Types after EGI_IDX_ZT give ridsize other meanings, so their limits are tested in fill_kind,
    // where there are any.
    if (d->type <= EGI_IDX_ZT && d->ridsize != 2 && d->ridsize != 4 && d->ridsize != 8)
        return egi_err(EGI_E_RIDSIZE, "record id size not 2, 4 or 8.");
    if (fill_kind(d, del, win, r) != 0) return -1;
    if (d->type <= EGI_IDX_MT) r->wr_ridsize = d->ridsize;
    if (d->type <= EGI_IDX_MW && fill_key(d, r) != 0) return -1;
    // This must follow the two lines above, which would otherwise overwrite both fields. The
    // definition's own key type still has to pass fill_key, although it is then replaced.
    if (d->type == EGI_IDX_MT && d->subkind == 6) {
        /* Values of mode 6 are found by string key alone. */
        r->wr_keytype = ECIDT_VARCHAR;
        r->wr_ridsize = 0;
    }
    if (d->rlkind > 1) return egi_err(EGI_E_RLKIND, "record-list store kind not 0 or 1.");
    r->wr_rlkind = d->rlkind;
    if (del != nullptr) {
        if (del->mode != ECIIDX_DEL_SIZE && del->mode != ECIIDX_DEL_COUNT)
            return egi_err(EGI_E_DELMODE, "deletion mode not 1 or 2.");
        if (d->type != EGI_IDX_BT && d->type != EGI_IDX_MT && d->type != EGI_IDX_MW)
            return egi_err(EGI_E_DELTYPE, "automatic deletion on this index type.");
        // The threshold, amount and units are taken over as given; only the mode and the index
        // type are tested. Without del these fields stay 0 from the memset.
        r->wr_delmode = del->mode;
        r->wr_delthr = del->threshold;
        r->wr_delamt = del->amount;
        r->wr_thrunit = del->thr_unit;
        r->wr_amtunit = del->amt_unit;
    }
    return 0;
}

/* ---- Key type names ------------------------------------------------------- */

namespace {

// One accepted spelling and the pair it stands for. The subkind is nonzero only for log1 to log5,
// where it is the level that fill_key expects in keysize.
struct KdtName {
    const char *name;
    int code;
    int subkind;
};

// Short and long spellings are separate rows with the same code. The codes are those of
// ECIDT_KIND, so a new row must use a number fill_key accepts, from 1 to ECIDT_KIND_MAX.
const KdtName kKdtNames[] = {
    {"int8", 1, 0},      {"i8", 1, 0},      {"int16", 2, 0},     {"i16", 2, 0},
    {"int32", 3, 0},     {"i32", 3, 0},     {"int64", 16, 0},    {"i64", 16, 0},
    {"uint8", 4, 0},     {"ui8", 4, 0},     {"uint16", 5, 0},    {"ui16", 5, 0},
    {"uint32", 6, 0},    {"ui32", 6, 0},    {"uint64", 17, 0},   {"ui64", 17, 0},
    {"float", 7, 0},     {"double", 8, 0},  {"varchar", 9, 0},   {"date", 11, 0},
    {"time", 12, 0},     {"timestamp", 13, 0}, {"log", 20, 0},   {"log1", 20, 1},
    {"log2", 20, 2},     {"log3", 20, 3},   {"log4", 20, 4},     {"log5", 20, 5},
};

}  // namespace

// Searches the table row by row without regard to case: "UI64" gives 17 and 0, "Log3" gives 20 and
// 3. The whole name must match, and on an unknown name both results keep their old values.
extern "C" int egi_get_kdt(const char *name, int *code, int *subkind)
{
    if (name == nullptr || code == nullptr || subkind == nullptr)
        return egi_err(EGI_E_ARG, "name or result missing.");
    for (const KdtName &k : kKdtNames)
        if (strcasecmp(k.name, name) == 0) {
            *code = k.code;
            *subkind = k.subkind;
            return 0;
        }
    return egi_err(EGI_E_KDTNAME, "key type name unknown.");
}

// Joins code and subkind into one key type, so a pair from egi_get_kdt can be passed straight in.
// The result of eci_dt_size is returned as it is, not reduced to 0 or -1.
extern "C" int egi_get_dt_siz(int code, int subkind, int flag)
{
    return eci_dt_size(ECIDT_MAKE(code, subkind), 0, flag);
}

/* ---- Catalogue ------------------------------------------------------------ */

extern "C" int egi_cre_idx_ext2(eciwks_t *wks, const char *name, const egiidxdef_t *def,
                                const egideldef_t *del, const egiwinpar_t *win)
{
    if (wks == nullptr || name == nullptr || def == nullptr)
        return egi_err(EGI_E_ARG, "workspace, name or definition missing.");
    egi_reset();
    // The record needs no initial value, because egi_set_cre_idx_par zeroes it before filling it.
    eciwidxcre_t r;
    if (egi_set_cre_idx_par(def, del, win, &r) != 0) return -1;
    return eci_widx_ddl(wks, ECI_WIDX_DDL_CREATE, name, &r, nullptr, 0) < 0 ? -1 : 0;
}

// Passes no window parameters, so a definition of type EGI_IDX_MW fails here with EGI_E_WPARAM.
extern "C" int egi_cre_idx(eciwks_t *wks, const char *name, const egiidxdef_t *def)
{
    return egi_cre_idx_ext2(wks, name, def, nullptr, nullptr);
}

extern "C" int egi_cre_idx_ext(eciwks_t *wks, const char *name, const egiidxdef_t *def,
                               const egideldef_t *del)
{
    return egi_cre_idx_ext2(wks, name, def, del, nullptr);
}

namespace {

// Reduces the catalogue's result to the interface's 0 or -1. What rec, text and opt carry depends
// on op: rec is a creation record or a CSV handle, text a new name or the CSV options, and opt the
// deletion mode.
int ddl(eciwks_t *wks, int op, const char *name, const void *rec, const char *text, int opt)
{
    return eci_widx_ddl(wks, op, name, rec, text, opt) < 0 ? -1 : 0;
}

}  // namespace

extern "C" int egi_del_idx(eciwks_t *wks, const char *name)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) return egi_err(EGI_E_ARG, "workspace or name missing.");
    return ddl(wks, ECI_WIDX_DDL_DROP, name, nullptr, nullptr, 0);
}

extern "C" int egi_clr_idx(eciwks_t *wks, const char *name)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) return egi_err(EGI_E_ARG, "workspace or name missing.");
    return ddl(wks, ECI_WIDX_DDL_EMPTY, name, nullptr, nullptr, 0);
}

extern "C" int egi_ren_idx(eciwks_t *wks, const char *name, const char *newname)
{
    if (wks == nullptr || name == nullptr || newname == nullptr)
        return egi_err(EGI_E_ARG, "workspace or a name missing.");
    // The new name goes in the text argument; no record is needed.
    return ddl(wks, ECI_WIDX_DDL_RENAME, name, nullptr, newname, 0);
}

// Replaces the deletion settings of an existing index. Modes other than size and count are
// refused, so a mode of 0 cannot be used to switch deletion off.
extern "C" int egi_chg_opt(eciwks_t *wks, const char *name, const egideldef_t *del)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || del == nullptr ||
        (del->mode != ECIIDX_DEL_SIZE && del->mode != ECIIDX_DEL_COUNT))
        return egi_err(EGI_E_ARG, "workspace, name or deletion missing, or mode not 1 or 2.");
    eciwidxcre_t r;
    // Only the deletion fields are filled in; zeroing keeps stack contents out of the rest of the
    // record.
    memset(&r, 0, sizeof r);
    r.wr_delmode = del->mode;
    r.wr_delthr = del->threshold;
    r.wr_delamt = del->amount;
    r.wr_thrunit = del->thr_unit;
    r.wr_amtunit = del->amt_unit;
    // The mode is handed over twice, in the record and as the option.
    return ddl(wks, ECI_WIDX_DDL_AUTODEL, name, &r, nullptr, del->mode);
}

extern "C" int egi_chg_opt2(eciwks_t *wks, const char *name, const egiwinpar_t *win)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || win == nullptr)
        return egi_err(EGI_E_ARG, "workspace, name or window parameters missing.");
    eciwidxcre_t r;
    memset(&r, 0, sizeof r);
    memcpy(r.wr_kparm, win, sizeof r.wr_kparm);
    return ddl(wks, ECI_WIDX_DDL_KPARM, name, &r, nullptr, 0);
}

extern "C" int egi_imp_csv(eciwks_t *wks, const char *name, const char *path, const char *opts)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || path == nullptr)
        return egi_err(EGI_E_ARG, "workspace, name or file missing.");
    // Opened only to find out whether the file can be read, so that a bad path is reported as
    // EGI_E_FILE; the import itself goes through the CSV handle.
    FILE *f = fopen(path, "r");
    if (f == nullptr) return egi_err(EGI_E_FILE, "CSV file not opened for reading.");
    fclose(f);
    /* A key and its data on each line. */
    ecicsv_t *csv = eci_csv_get(path, 2, 0);
    if (csv == nullptr) return -1;
    // The handle belongs to this function and is freed whether or not the import succeeds, so the
    // result is held in rc until then.
    const int rc = ddl(wks, ECI_WIDX_DDL_CSV, name, csv, opts, 0);
    eci_csv_free(csv);
    return rc;
}

// Meant for two calls, as export_indexes makes them: a null buf gives the number of indexes, then
// a buffer of that number times ECIIDX_NAME_SIZE receives the names one after another, each ending
// in NUL. On the second call count goes in holding the number expected and comes back holding the
// number listed.
extern "C" int egi_get_ixl(eciwks_t *wks, char *buf, int32_t *count)
{
    egi_reset();
    return eci_wibt_search_list(wks, buf, count) < 0 ? -1 : 0;
}

extern "C" int egi_get_ksz(eciwks_t *wks, const char *name, int32_t *size)
{
    return eci_widx_get_key_size(wks, name, size) < 0 ? -1 : 0;
}

// The reverse of egi_set_cre_idx_par: catalogue fields go back into the public structs, narrowed
// to their 16 and 32 bit members. When the lookup fails, none of the outputs is written.
extern "C" int egi_get_ixi_ext2(eciwks_t *wks, const char *name, egiidxdef_t *def,
                                egideldef_t *del, egiwinpar_t *win)
{
    egi_reset();
    if (wks == nullptr || name == nullptr || def == nullptr)
        return egi_err(EGI_E_ARG, "workspace, name or definition output missing.");
    eciwidxinfo_t i;
    if (eci_widx_get_info(wks, name, &i) < 0) return -1;
    def->type = (uint16_t)i.wi_type;
    def->value1 = (uint16_t)i.wi_kval[0];
    def->value2 = (uint16_t)i.wi_kval[1];
    def->subkind = (uint16_t)i.wi_subkind;
    def->split = (uint16_t)i.wi_split;
    def->ridsize = (uint16_t)i.wi_ridsize;
    def->keytype = (uint16_t)i.wi_keytype;
    def->keysize = (uint16_t)i.wi_keysize;
    def->rlkind = (uint16_t)i.wi_rlkind;
    // Both del and win are optional; the two shorter variants below pass null for what they leave
    // out.
    if (del != nullptr) {
        del->mode = (uint16_t)i.wi_delmode;
        del->threshold = (uint32_t)i.wi_delthr;
        del->amount = (uint32_t)i.wi_delamt;
        del->thr_unit = (uint32_t)i.wi_thrunit;
        del->amt_unit = (uint32_t)i.wi_amtunit;
    }
    if (win != nullptr) memcpy(win, i.wi_kparm, sizeof *win);
    return 0;
}

extern "C" int egi_get_ixi_ext(eciwks_t *wks, const char *name, egiidxdef_t *def,
                               egideldef_t *del)
{
    return egi_get_ixi_ext2(wks, name, def, del, nullptr);
}

extern "C" int egi_get_ixi(eciwks_t *wks, const char *name, egiidxdef_t *def)
{
    return egi_get_ixi_ext2(wks, name, def, nullptr, nullptr);
}

extern "C" int egi_set_sfn(eciwks_t *wks, const char *name, eciidx_sfn_t sfn, eciidx_cfn_t cfn)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) return egi_err(EGI_E_ARG, "workspace or name missing.");
    eciidx_t *idx = eci_widx_open(wks, name);
    if (idx == nullptr) return -1;
    // The functions are installed before the index is known to be suitable, so the refusal at the
    // end has to take them out again.
    if (eci_idx_set_sfn(idx, sfn, cfn) < 0) return -1;
    const int code = ECIDT_KIND(idx->ix_desc.id_keytype);
    const int kind = idx->ix_desc.id_kind;
    // Both conditions count: the key must be VARCHAR or TEXT, and the index must not be of kind KT
    // or ZT, even with string keys.
    if ((code == ECIDT_VARCHAR || code == ECIDT_TEXT) && kind != ECIIDX_KIND_KT &&
        kind != ECIIDX_KIND_ZT) {
        idx->ix_cfn = cfn;
        // The pair is also handed to the workspace under the index's name, in addition to the open
        // index.
        return eci_wks_set_sfn(wks, name, sfn, cfn) < 0 ? -1 : 0;
    }
    // Undoes the installation above. It comes before egi_err, so the unsuitable-index error is the
    // last one recorded.
    eci_idx_set_sfn(idx, nullptr, nullptr);
    return egi_err(EGI_E_UNSUITABLE, "sort functions need a string-key index.");
}

extern "C" int egi_dbg_idx(eciwks_t *wks, const char *name, void *out)
{
    egi_reset();
    if (wks == nullptr || name == nullptr) return egi_err(EGI_E_ARG, "workspace or name missing.");
    const int32_t me = eci_tm_thread_self();
    eciidx_t *idx = eci_widx_open_int(wks, me, name);
    if (idx == nullptr) return -1;
    // The index is opened for the calling thread, and the same thread id supplies the transaction
    // level passed on here.
    eci_idx_debug(idx, eci_wtrn_level(wks, me), out);
    return 0;
}
