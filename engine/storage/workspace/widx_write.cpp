/*
 * widx_write.cpp - writes through an index in the calling thread's
 * transaction (an automatic one, committed at once, when it has none),
 * index descriptions, and version and parameter queries.
 */
#include <string.h>

#include "eci_cur.h"
#include "eci_dt.h"
#include "wks_int.h"

namespace {

// Write calls take the thread's current transaction, or have eci_wtrn_begin_auto start one, and
// then open the index by name. They run the change at the transaction's level, and an automatic
// transaction is committed on success or rolled back on failure. Inserts, deletes by key and
// updates also hand a successful change to the change log hook when logging is on. The description
// calls turn stored index descriptors into caller-facing values, while the remaining calls report
// versions, read parameters and create a user list tied to a workspace.
enum class Op { Insert, Delete, Update };

// Common body of the single-record insert, delete and update. A result of 1 from
// eci_wtrn_begin_auto means this call owns the transaction and must finish it; with 0 the caller's
// transaction stays open, even when the write fails. A failure to open the index goes through the
// same ending, so an automatic transaction is not left behind.
int write_ext(eciwks_t *w, Op op, const char *name, const void *const *keys, const void *data,
              int32_t len, int nolog) {
  if (w == nullptr || name == nullptr || keys == nullptr)
    return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  int32_t me = eci_tm_thread_self();
  int began = eci_wtrn_begin_auto(w, me, nolog);
  if (began < 0) return -1;
  int rc = -1;
  eciidx_t *idx = eci_widx_open_int(w, me, name);
  if (idx != nullptr) {
    int level = eci_wtrn_level(w, me);
    switch (op) {
    case Op::Insert: rc = eci_idx_insert(idx, level, keys, data, len); break;
    case Op::Delete: rc = eci_idx_delete(idx, level, keys, data); break;
    case Op::Update: rc = eci_idx_update(idx, level, keys, data, len); break;
    }
    // Positive results count as success. They are flattened to 0 here because both the log step
    // and the commit test below compare with exactly 0, so a positive value would cause a
    // rollback.
    if (rc >= 0) rc = 0;
    const eciwloghook_t *hook = eci_g_wlog_hook;
    if (rc == 0 && !nolog && w->wk_wlog != nullptr && hook != nullptr && hook->set_dml != nullptr) {
      int cmd = op == Op::Insert ? 'I' : op == Op::Delete ? 'D' : 'U';
      // The log is written before the commit, so a hook failure makes rc non-zero and an automatic
      // transaction rolls back. A delete is logged by its keys alone, with null data and length 0,
      // although eci_idx_delete did receive the data.
      rc = hook->set_dml(w->wk_wlog, w, cmd, idx, keys, op == Op::Delete ? nullptr : data,
                         op == Op::Delete ? 0 : len);
    }
  }
  if (began == 1) {
    if (rc == 0)
      rc = eci_wtrn_commit(w, me, nolog);
    else
      eci_wtrn_rollback(w, me, nolog);
  }
  return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" int eci_widx_insert_ext(eciwks_t *w, const char *name, const void *const *keys,
                                   const void *data, int32_t len, int nolog) {
  return write_ext(w, Op::Insert, name, keys, data, len, nolog);
}

// Inserts count records fetched one at a time through rec, inside one transaction and with one
// open of the index. The first failure in the callback, the insert or the log stops the loop. An
// automatic transaction then loses the whole batch; inside a caller's transaction the earlier
// inserts are not undone here, so the caller must decide. A count of 0 inserts nothing and still
// succeeds if the index opens.
extern "C" int eci_widx_insert_batch(eciwks_t *w, const char *name, int32_t count,
                                     eciwidx_rec_fn rec, void *ctx, int nolog) {
  if (w == nullptr || name == nullptr || rec == nullptr || count < 0)
    return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  int32_t me = eci_tm_thread_self();
  int began = eci_wtrn_begin_auto(w, me, nolog);
  if (began < 0) return -1;
  int rc = -1;
  eciidx_t *idx = eci_widx_open_int(w, me, name);
  if (idx != nullptr) {
    const int level = eci_wtrn_level(w, me);
    const eciwloghook_t *hook = eci_g_wlog_hook;
    const bool log = !nolog && w->wk_wlog != nullptr && hook != nullptr && hook->set_dml != nullptr;
    rc = 0;
    for (int32_t i = 0; i < count && rc == 0; i++) {
      // Reset for each record, so a callback that leaves an output untouched yields null or 0
      // rather than the previous record's value.
      const void *key = nullptr, *data = nullptr;
      int32_t len = 0;
      if (rec(ctx, i, &key, &data, &len) != 0) {
        rc = -1;
        break;
      }
      // The callback supplies a single key, while the insert and the hook take an array of key
      // pointers, so the key is wrapped with a null entry after it.
      const void *keys[] = {key, nullptr};
      rc = eci_idx_insert(idx, level, keys, data, len) < 0 ? -1 : 0;
      if (rc == 0 && log) rc = hook->set_dml(w->wk_wlog, w, 'I', idx, keys, data, len);
    }
  }
  if (began == 1) {
    if (rc == 0)
      rc = eci_wtrn_commit(w, me, nolog);
    else
      eci_wtrn_rollback(w, me, nolog);
  }
  return rc < 0 ? -1 : 0;
}

extern "C" int eci_widx_delete_ext(eciwks_t *w, const char *name, const void *const *keys,
                                   const void *data, int nolog) {
  return write_ext(w, Op::Delete, name, keys, data, 0, nolog);
}

extern "C" int eci_widx_update_ext(eciwks_t *w, const char *name, const void *const *keys,
                                   const void *data, int32_t len, int nolog) {
  return write_ext(w, Op::Update, name, keys, data, len, nolog);
}

// Deletes by a list of ids. The automatic transaction is begun, committed and rolled back with
// nolog set to 1, and the change log hook is not called, whatever logging the workspace has.
extern "C" int eci_widx_delete_ids(eciwks_t *w, const char *name, const void *ids, int32_t count) {
  if (w == nullptr || name == nullptr) return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  int32_t me = eci_tm_thread_self();
  int began = eci_wtrn_begin_auto(w, me, 1);
  if (began < 0) return -1;
  eciidx_t *idx = eci_widx_open_int(w, me, name);
  int rc = idx == nullptr ? -1 : eci_idx_delete_ids(idx, eci_wtrn_level(w, me), ids, count);
  // A positive result must become 0 first, or the test below would roll back a successful delete.
  if (rc > 0) rc = 0;
  if (began == 1) {
    if (rc == 0)
      rc = eci_wtrn_commit(w, me, 1);
    else
      eci_wtrn_rollback(w, me, 1);
  }
  return rc < 0 ? -1 : rc;
}

/* ---- Descriptions ------------------------------------------------------ */

extern "C" int eci_widx_get_info(eciwks_t *w, const char *name, eciwidxinfo_t *out) {
  if (w == nullptr || name == nullptr || out == nullptr)
    return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  eciidxdesc_t d;
  if (eci_wibt_search_info(w, name, &d) != 0) return -1;
  // The output is cleared after the lookup has succeeded, so a failed lookup leaves the caller's
  // structure as it was.
  memset(out, 0, sizeof *out);
  // 0 is a real type number, so -1 marks a descriptor that matches no case. That includes a BT
  // index with mixed words: id_worda 1 with id_wordb 5 meets neither condition and stays -1.
  out->wi_type = -1;
  switch (d.id_kind) {
  case ECIIDX_KIND_BT:
    if (d.id_worda == 1 && d.id_wordb == 0) out->wi_type = 0;
    else if (d.id_worda != 1 && d.id_wordb != 0) out->wi_type = 1;
    break;
  case ECIIDX_KIND_FT:
    out->wi_type = 3;
    out->wi_kval[0] = (int16_t)d.id_worda;
    out->wi_kval[1] = (int16_t)d.id_wordb;
    break;
  case ECIIDX_KIND_KT: out->wi_type = 2; break;
  case ECIIDX_KIND_ZT: out->wi_type = 4; break;
  case ECIIDX_KIND_MT:
    out->wi_type = 5;
    out->wi_subkind = (int16_t)d.id_subkind;
    out->wi_split = (int16_t)d.id_split;
    break;
  case ECIIDX_KIND_MW: out->wi_type = 6; break;
  case ECIIDX_KIND_FT2: out->wi_type = 7; break;
  }
  out->wi_ridsize = (int16_t)d.id_ridsize;
  out->wi_keytype = (int16_t)d.id_keytype;
  out->wi_keysize = (int16_t)d.id_keysize;
  // For type codes 19 and 20 the high byte carries a second value, which replaces the key size
  // copied above. For example, 0x0513 has low byte 19 and high byte 5, so it is reported as key
  // type 19 with key size 5.
  uint8_t lo = (uint8_t)(d.id_keytype & 0xFF);
  if (lo == 19 || lo == 20) {
    out->wi_keytype = lo;
    out->wi_keysize = (int16_t)(d.id_keytype >> 8);
  }
  out->wi_rlkind = (int16_t)d.id_rlkind;
  out->wi_delmode = (int16_t)d.id_delmode;
  out->wi_delthr = (int32_t)d.id_delthr;
  out->wi_delamt = (int32_t)d.id_delamt;
  out->wi_thrunit = (int32_t)d.id_thrunit;
  out->wi_amtunit = (int32_t)d.id_amtunit;
  // In this mode the descriptor counts blocks, and the raw copies made above are replaced by
  // amounts in the descriptor's units. With 4096-byte blocks, an id_delamt of 512 is 2097152
  // bytes, which unit 2 reports as 2. The threshold gets ECI_WIDX_SIZE_RESERVE blocks added before
  // conversion. Divisions round down, and the products are 64-bit because 1048576 such blocks
  // already exceed 32 bits.
  if (d.id_delmode == ECIIDX_DEL_SIZE) {
    int64_t bs = eci_bm_blksz(w->wk_stm->stm_bm);
    auto per = [](uint32_t unit) -> int64_t {
      return unit == 1 ? 1024 : unit == 2 ? 1024 * 1024 : unit == 3 ? 1024LL * 1024 * 1024 : 0;
    };
    int64_t tu = per(d.id_thrunit), au = per(d.id_amtunit);
    int64_t thr = ((int64_t)d.id_delthr + ECI_WIDX_SIZE_RESERVE) * bs;
    int64_t amt = (int64_t)d.id_delamt * bs;
    // A unit outside 1 to 3 gives 0 from per, which would be a division by zero; the value is then
    // reported in blocks instead.
    out->wi_delthr = (int32_t)(tu != 0 ? thr / tu : thr / bs);
    out->wi_delamt = (int32_t)(au != 0 ? amt / au : amt / bs);
  }
  memcpy(out->wi_kparm, d.id_kparm, sizeof out->wi_kparm);
  return 0;
}

extern "C" int eci_widx_get_key_size(eciwks_t *w, const char *name, int32_t *out) {
  if (w == nullptr || name == nullptr || out == nullptr)
    return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  eciidxdesc_t d;
  if (eci_wibt_search_info(w, name, &d) != 0) return -1;
  /* The whole type code: a user type's number and a log key's form sit in
   * its high byte, and the size of a user type key is that type's size. */
  int n = eci_dt_size((ecidt_t)d.id_keytype, d.id_keysize, ECIDT_FORM_MEM);
  if (n < 0) return -1;
  *out = n;
  return 0;
}

/* ---- Versions and parameters ------------------------------------------- */

extern "C" int eci_winf_get_vers(const char *pstr, int32_t *major, int32_t *minor, int32_t *release) {
  if (major == nullptr || minor == nullptr || release == nullptr)
    return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Argument is missing.");
  if (pstr == nullptr || *pstr == '\0') {
    *major = 7;
    *minor = 3;
    *release = 1;
    return 0;
  }
  eciwks_t *w = eci_wks_open(pstr);
  if (w == nullptr) return -1;
  const uint8_t *v = w->wk_stm->stm_bm->bm_image + ECI_BMH_APPVER;
  *major = v[0];
  *minor = v[1];
  *release = v[2];
  // The bytes are copied out before this call because closing may free the image v points into. A
  // failed close is returned as the result even though the outputs are already filled.
  return eci_wks_close(w);
}

// Any output pointer may be null; that number is then skipped.
extern "C" int eci_winf_get_lib_vers(int32_t *a, int32_t *b, int32_t *c, int32_t *d, int32_t *e,
                                     int32_t *f, int32_t *g) {
  int32_t *out[] = {a, b, c, d, e, f, g};
  const int32_t val[] = {7, 3, 1, 0, 2, 5, 31};
  for (int i = 0; i < 7; i++)
    if (out[i] != nullptr) *out[i] = val[i];
  return 0;
}

namespace {
// The size passed must match the kind: the integer wrappers below give 4 and 8 bytes for their
// fixed-width outputs, and the text wrapper passes on the caller's buffer size.
int par_query(eciwks_t *w, const char *key, int kind, void *out, int size) {
  if (w == nullptr || w->wk_stm == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  return eci_par_get_val(w->wk_par, key, kind, out, size);
}
}  // namespace

extern "C" int eci_winf_get_par_str(eciwks_t *w, const char *key, char *buf, int size) {
  return par_query(w, key, ECI_PAR_VAL_TEXT, buf, size);
}
extern "C" int eci_winf_get_par_i32(eciwks_t *w, const char *key, int32_t *out) {
  return par_query(w, key, ECI_PAR_VAL_INT32, out, 4);
}
extern "C" int eci_winf_get_par_i64(eciwks_t *w, const char *key, int64_t *out) {
  return par_query(w, key, ECI_PAR_VAL_INT64, out, 8);
}

/* ---- User lists --------------------------------------------------------- */

extern "C" eciidx_t *eci_widx_ls_create_user(eciwks_t *w, void *buffer, int width, int capacity,
                                             int grow, int sorted) {
  if (w == nullptr || w->wk_stm == nullptr) {
    WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Workspace is missing.");
    return nullptr;
  }
  eciidx_t *ls = eci_ls_create_user(w->wk_stm, buffer, width, capacity, grow, sorted);
  // The list is created from the storage object alone, so the link back to its workspace is set
  // here.
  if (ls != nullptr) ls->ix_wks = w;
  return ls;
}
