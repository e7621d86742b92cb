/*
 * wks_dump.cpp - workspace dump files: the header (eci_wks.h draws it),
 * one index record appended per eci_widx_export, and the loading of one
 * record into a workspace.
 *
 * A dump file comes from outside: every header field is checked before it
 * is used (the count against the 16 slots of the offset table, each used
 * offset against the file), and a record number must lie below the count.
 */
#include <stdio.h>
#include <string.h>

#include "eci_mem.h"
#include "eci_opndb.h"
#include "wks_int.h"

namespace {

// Indexed by the header's language code, so the order is part of the dump format: code 2 gives
// UTF-8. eci_wks_import refuses codes above 4 before it looks here.
const char *const kLangNames[] = {"SJIS", "EUC", "UTF-8", "UTF-16LE", "UTF-16BE"};

// Null for a missing file or a driver number outside the table. A table entry may be null too, so
// callers test the result unless a header read through the same file has already succeeded.
const eciiodrv_t *drv_of(eciio_t *file) {
  if (file == nullptr || file->io_drv < 0 || file->io_drv >= ECI_IODRV_MAX) return nullptr;
  return eci_g_iodrv_tbl[file->io_drv];
}

// Built byte by byte because header fields such as the one at offset 10 are unaligned, and so that
// the host's byte order does not matter. The casts come before the shifts so that a top byte of
// 0x80 or more never shifts into an int's sign bit.
uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

int bad_dump(const char *why) { return WKS_ERR(ECI_WKS_E_DUMP, "[WKS] Invalid dump file.(%s)", why); }

// A missing driver and a failing size call both end as -1 with the error recorded, so callers just
// return.
int64_t file_size(eciio_t *file) {
  const eciiodrv_t *drv = drv_of(file);
  int64_t n = drv != nullptr ? drv->size(file->io_fd) : -1;
  if (n < 0) WKS_ERR(ECI_WKS_E_DUMP_SEEK, "[WKS] Dump file size unknown.");
  return n;
}

/* The dump's index record i (already checked against the count): its
 * descriptor, read and checked. */
int read_record(eciio_t *file, const eciwksdump_t *h, int32_t i, eciidxdesc_t *d) {
  // Not tested for null: eci_widx_import has already loaded the header through this file, which
  // fails without a driver.
  const eciiodrv_t *drv = drv_of(file);
  if (drv->read(file->io_fd, d, ECIIDX_DESC_SIZE, h->wd_off[i]) != ECIIDX_DESC_SIZE)
    return WKS_ERR(ECI_WKS_E_DUMP_READ, "[WKS] Failed to read an index record.(%d)", (int)i);
  // memchr comes first: it proves the name ends inside its array, which strlen relies on.
  if (memchr(d->id_name, '\0', sizeof d->id_name) == nullptr || d->id_name[0] == '\0' ||
      strlen(d->id_name) > ECI_WIDX_NAME_MAX)
    return bad_dump("index name");
  if (d->id_kind >= ECIIDX_KIND_COUNT) return bad_dump("index kind");
  return 0;
}

// Compares what shapes the stored entries. The index number, root, block numbers and deletion mode
// are left out, so an index differing in those alone still takes the dump's contents.
bool same_definition(const eciidxdesc_t &a, const eciidxdesc_t &b) {
  return a.id_kind == b.id_kind && a.id_worda == b.id_worda && a.id_wordb == b.id_wordb &&
         a.id_subkind == b.id_subkind && a.id_split == b.id_split && a.id_ridsize == b.id_ridsize &&
         a.id_keytype == b.id_keytype && a.id_keysize == b.id_keysize;
}

}  // namespace

// b must hold a whole header, and size is the file's length, against which the offsets are
// checked. h stays untouched until magic, byte 8 and version pass; a later failure leaves it
// partly filled.
extern "C" int eci_wks_decode_dump_header(const uint8_t *b, int64_t size, eciwksdump_t *h) {
  if (memcmp(b, ECI_WKS_DUMP_MAGIC, 8) != 0) return bad_dump("magic");
  if (b[8] != 0) return bad_dump("byte 8");
  // Compares the low 16 bits of the version; the field is then stored with its full 32 bits.
  if ((uint32_t)b[10] + ((uint32_t)b[11] << 8) != ECI_WKS_DUMP_VERSION) return bad_dump("version");
  memset(h, 0, sizeof *h);
  memcpy(h->wd_magic, b, 8);
  h->wd_version = get_le32(b + 10);
  h->wd_lang = get_le32(b + 16);
  h->wd_hdrlen = get_le32(b + 20);
  h->wd_count = get_le32(b + 24);
  // Must precede the offset check below, which uses the count as its bound into wd_off.
  if (h->wd_count > ECI_WKS_DUMP_MAX) return bad_dump("record count");
  for (int i = 0; i < ECI_WKS_DUMP_MAX; i++) h->wd_off[i] = get_le32(b + 28 + 4 * i);
  // The sum is taken in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass.
  // Slots at or past the count are copied but not checked.
  for (uint32_t i = 0; i < h->wd_count; i++)
    if (h->wd_off[i] < ECI_WKS_DUMP_HDR || (int64_t)h->wd_off[i] + ECIIDX_DESC_SIZE > size)
      return bad_dump("record offset");
  return 0;
}

extern "C" int eci_wks_read_dump_header(eciio_t *file, uint8_t *buf) {
  const eciiodrv_t *drv = drv_of(file);
  if (drv == nullptr || buf == nullptr)
    return WKS_ERR(ECI_WKS_E_DUMP_SEEK, "[WKS] Dump file is not open.");
  if (drv->read(file->io_fd, buf, ECI_WKS_DUMP_HDR, 0) != ECI_WKS_DUMP_HDR)
    return WKS_ERR(ECI_WKS_E_DUMP_READ, "[WKS] Failed to read the dump header.");
  return 0;
}

// Overwrites the start of the file in place; records behind the header stay as they are.
extern "C" int eci_wks_write_dump_header(eciio_t *file, const uint8_t *hdr) {
  const eciiodrv_t *drv = drv_of(file);
  if (drv == nullptr || hdr == nullptr)
    return WKS_ERR(ECI_WKS_E_DUMP_WRITE, "[WKS] Dump file is not open.");
  if (drv->write(file->io_fd, hdr, ECI_WKS_DUMP_HDR, 0) != ECI_WKS_DUMP_HDR)
    return WKS_ERR(ECI_WKS_E_DUMP_WRITE, "[WKS] Failed to write the dump header.");
  return 0;
}

extern "C" void eci_wks_encode_dump_header(const eciwksdump_t *h, uint8_t *b) {
  // Clears the bytes no field covers, among them byte 8, which the decoder requires to be zero.
  memset(b, 0, ECI_WKS_DUMP_HDR);
  memcpy(b, ECI_WKS_DUMP_MAGIC, 8);
  put_le32(b + 10, h->wd_version);
  put_le32(b + 16, h->wd_lang);
  put_le32(b + 20, ECI_WKS_DUMP_HDR);
  put_le32(b + 24, h->wd_count);
  for (int i = 0; i < ECI_WKS_DUMP_MAX; i++) put_le32(b + 28 + 4 * i, h->wd_off[i]);
}

extern "C" int eci_wks_load_dump_header(eciio_t *file, eciwksdump_t *out) {
  uint8_t b[ECI_WKS_DUMP_HDR];
  if (out == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Argument is missing.");
  if (eci_wks_read_dump_header(file, b) != 0) return -1;
  int64_t size = file_size(file);
  if (size < 0) return -1;
  return eci_wks_decode_dump_header(b, size, out);
}

namespace {
int store_header(eciio_t *file, const eciwksdump_t *h) {
  uint8_t b[ECI_WKS_DUMP_HDR];
  eci_wks_encode_dump_header(h, b);
  return eci_wks_write_dump_header(file, b);
}
}  // namespace

// Starts a dump with a count of zero; eci_widx_export then adds the indexes. The file is not
// truncated, so over an existing dump the old records lose their offsets but later ones are still
// appended behind them.
extern "C" int eci_wks_export(eciwks_t *w, eciio_t *file) {
  if (w == nullptr || w->wk_stm == nullptr) return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Workspace is missing.");
  eciwksdump_t h;
  memset(&h, 0, sizeof h);
  const uint8_t *img = w->wk_stm->stm_bm->bm_image;
  h.wd_version = get_le32(img + ECI_BMH_APPVER);
  h.wd_lang = img[ECI_BMH_LANG];
  h.wd_hdrlen = ECI_WKS_DUMP_HDR;
  return store_header(file, &h);
}

// Prepares the workspace without loading an index: an existing one must have the dump's language,
// otherwise one is created with it. eci_widx_import brings in the records afterwards.
extern "C" int eci_wks_import(const char *pstr, eciio_t *file) {
  if (pstr == nullptr || *pstr == '\0') return WKS_ERR(ECI_WKS_E_ARG, "[WKS] Parameter string is missing.");
  eciwksdump_t h;
  if (eci_wks_load_dump_header(file, &h) != 0) return -1;
  if (h.wd_lang > 4) return WKS_ERR(ECI_WKS_E_LANG, "[WKS] Invalid language code.(%u)", h.wd_lang);
  eciwks_t *w = eci_wks_open(pstr);
  if (w != nullptr) {
    // Read before the close, after which w may no longer be used.
    uint32_t lang = w->wk_stm->stm_bm->bm_image[ECI_BMH_LANG];
    eci_wks_close(w);
    if (lang != h.wd_lang)
      return WKS_ERR(ECI_WKS_E_LANG, "[WKS] Language differs from the dump.(%u,%u)", lang, h.wd_lang);
    return 0;
  }
  // A failed open is an expected outcome here and leads on to creation, so its error is cleared
  // unless ECI_ERROR_CLEAR_SELF leaves that to the caller.
  if (!wks_error_clear_self()) eci_error_clear_int();
  // The longest addition, ";LANG=UTF-16LE;" and its terminator, takes 16 bytes, so 32 are enough.
  size_t n = strlen(pstr) + 32;
  char *s = (char *)eci_g_memdrv.mem_malloc(n);
  if (s == nullptr) return WKS_ERR(ECI_WKS_E_MEMORY, "[WKS] Failed to allocate memory.");
  snprintf(s, n, "%s;LANG=%s;", pstr, kLangNames[h.wd_lang]);
  int rc = eci_wks_create(s);
  eci_g_memdrv.mem_free(s);
  return rc;
}

/* ---- One index into or out of a dump ---------------------------------- */

extern "C" int eci_widx_export(eciwks_t *w, const char *name, eciio_t *file) {
  if (w == nullptr || name == nullptr) return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  eciwksdump_t h;
  if (eci_wks_load_dump_header(file, &h) != 0) return -1;
  if (h.wd_count >= ECI_WKS_DUMP_MAX)
    return WKS_ERR(ECI_WKS_E_DUMP_FULL, "[WKS] A dump holds at most %d indexes.", ECI_WKS_DUMP_MAX);
  // The current end becomes the new record's offset, which has to fit a 32-bit slot.
  int64_t end = file_size(file);
  if (end < 0) return -1;
  if (end > UINT32_MAX)
    return WKS_ERR(ECI_WKS_E_DUMP_FULL, "[WKS] Dump file too large for its offsets.");
  eciidxdesc_t d;
  if (eci_wibt_search_info(w, name, &d) != 0) return -1;
  if (drv_of(file)->write(file->io_fd, &d, ECIIDX_DESC_SIZE, end) != ECIIDX_DESC_SIZE)
    return WKS_ERR(ECI_WKS_E_DUMP_WRITE, "[WKS] Failed to write an index record.");
  eciidx_t *idx = eci_widx_open(w, name);
  if (idx == nullptr) return -1;
  int rc = eci_idx_export(idx, 0, file);
  eci_widx_close(idx);
  if (rc != 0) return -1;
  // The header goes last. If a step above fails, the stored count still excludes the record, and
  // the bytes already appended are simply not referred to. With two records, slot 2 gets end and
  // the count becomes 3.
  h.wd_off[h.wd_count++] = (uint32_t)end;
  return store_header(file, &h);
}

extern "C" int eci_widx_import(eciwks_t *w, eciio_t *file, int32_t recno) {
  if (w == nullptr) return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing.");
  eciwksdump_t h;
  if (eci_wks_load_dump_header(file, &h) != 0) return -1;
  if (recno < 0 || (uint32_t)recno >= h.wd_count)
    return WKS_ERR(ECI_WKS_E_DUMP_SEEK, "[WKS] No index record %d in the dump.(%u)", (int)recno,
                   h.wd_count);
  eciidxdesc_t d;
  if (read_record(file, &h, recno, &d) != 0) return -1;
  int32_t me = eci_tm_thread_self();
  // 1 means this call began the transaction and must end it; 0 means it joined the thread's own,
  // or the storage is temporary.
  int began = eci_wtrn_begin_auto(w, me, 1);
  if (began < 0) return -1;
  int level = eci_wtrn_level(w, me);
  // Makes the end of the transaction close the cached handles. It has to follow the begin, which
  // overwrites wk_flags.
  w->wk_flags |= ECI_WKS_F_CATALOGUE;
  eciidxdesc_t cur;
  int rc = eci_wibt_search(w, d.id_name, &cur);
  // 1 is found, 0 is absent; a negative result skips both branches and reaches the rollback below.
  if (rc == 1) {
    if (!same_definition(cur, d))
      rc = WKS_ERR(ECI_WIDX_E_MISMATCH, "[WIDX] Index differs from the dump.(%s)", d.id_name);
    else
      rc = 0;
    // The old contents are emptied at the transaction's level, so the import replaces them instead
    // of adding to them.
    if (rc == 0) {
      eciidx_t *idx = eci_widx_open_int(w, me, d.id_name);
      rc = idx == nullptr ? -1 : eci_idx_empty(idx, level);
    }
  } else if (rc == 0) {
    eciwkscnt_t *c = &w->wk_cnt[level];
    if (c->wc_idxcnt > ECI_WIDX_MAX - 1) {
      rc = WKS_ERR(ECI_WIDX_E_TOOMANY, "[WIDX] Too many indexes.(%d)", (int)c->wc_idxcnt);
    } else {
      // These block numbers belong to the storage the dump came from and mean nothing in this one.
      d.id_root = d.id_rlblock = d.id_cntblock = 0;
      rc = eci_idx_create(w->wk_stm, &d);
      if (rc == 0) rc = eci_wibt_insert(w, d.id_name, &d);
      if (rc == 0) {
        c->wc_idxcnt++;
        // Keeps the counter from falling behind a number the dump brings: 5 with index 9 becomes
        // 9, 5 with index 3 becomes 6. The comparison is unsigned, as in next_index_number.
        c->wc_nextno = (int32_t)((uint32_t)c->wc_nextno < d.id_idxno ? d.id_idxno : next_index_number(c));
        if (d.id_delmode == ECIIDX_DEL_SIZE) c->wc_sizedel = 1;
        if (d.id_delmode == ECIIDX_DEL_COUNT) c->wc_cntdel++;
        rc = wks_write_counters(w, level);
      }
    }
  }
  if (rc == 0) {
    eciidx_t *idx = eci_widx_open_int(w, me, d.id_name);
    int32_t fmt = (int32_t)h.wd_version;
    // The index data start right behind the descriptor.
    rc = idx == nullptr ? -1 : eci_idx_import(idx, level, file, (int64_t)h.wd_off[recno] + ECIIDX_DESC_SIZE, &fmt);
  }
  // A joined transaction is left for its owner to end. The rollback's own result is dropped so
  // that rc keeps the first failure.
  if (began == 1) {
    if (rc == 0)
      rc = eci_wtrn_commit(w, me, 1);
    else
      eci_wtrn_rollback(w, me, 1);
  }
  return rc;
}
