/*
 * wibt.cpp - the catalogue tree of a workspace: an in-block tree rooted at
 * block 3 whose keys are index names (texts of up to 31 characters in 32
 * bytes, compared byte-wise) and whose values are the 120-byte index
 * descriptors, stored verbatim (eci_idx.h draws their bytes). Its blocks
 * are the storage's pages, so catalogue changes belong to the calling
 * thread's transaction like any other page.
 */
#include <string.h>

#include "eci_page.h"
#include "wks_int.h"

namespace {

// owner is the workspace that eci_wibt_set stored in the descriptor. The callbacks below read
// wk_stm from it on each call, so the descriptor can be filled in while wk_stm is still null,
// provided no block is touched yet.
ecistm_t *stm_of(void *owner) { return ((eciwks_t *)owner)->wk_stm; }

uint32_t blk_new(void *owner, void **blk) { return eci_page_new(stm_of(owner), 0, blk); }

void *blk_get(void *owner, uint32_t bno) {
  void *p = nullptr;
  // Success is the requested block number coming back; anything else reaches the tree as a null
  // block.
  return eci_page_get(stm_of(owner), bno, 0, &p) == bno ? p : nullptr;
}

void blk_release(void *owner, uint32_t, void *blk) { eci_page_release(stm_of(owner), blk); }

int blk_write(void *owner, uint32_t, void *blk) { return eci_page_write_release(stm_of(owner), blk); }

int blk_delete(void *owner, uint32_t, void *blk) { return eci_page_delete(stm_of(owner), blk); }

// strncmp stops at the first NUL, so a name sorts before its own extensions: probe "ix" against
// stored "ix2" gives -1.
int name_cmp(const void *probe, const void *stored, int16_t key_size, int16_t, int *result) {
  int c = strncmp((const char *)probe, (const char *)stored, (size_t)key_size);
  *result = c < 0 ? -1 : c > 0 ? 1 : 0;
  return 0;
}

int no_list(const void *, int16_t, int16_t, int16_t, void *) { return 0; }

/* A name as the tree stores it: at most 31 characters and a NUL. */
void key_of(const char *name, char *key) {
  // Clearing all 32 bytes keeps the final NUL in place. A name of 40 characters is cut to its
  // first 31 without an error, so its length must be checked earlier, as check_name in widx.cpp
  // does for create and rename.
  memset(key, 0, ECIIDX_NAME_SIZE);
  strncpy(key, name, ECIIDX_NAME_SIZE - 1);
}

int no_name() { return WKS_ERR(ECI_WIDX_E_ARG, "[WIDX] Argument is missing."); }

}  // namespace

extern "C" void eci_wibt_set(eciwks_t *w) {
  eciibt_t *d = &w->wk_ibt;
  memset(d, 0, sizeof *d);
  d->owner = w;
  d->key_size = ECIIDX_NAME_SIZE;
  d->value_size = ECIIDX_DESC_SIZE;
  d->usable = (int16_t)(w->wk_stm != nullptr ? eci_bm_blksz(w->wk_stm->stm_bm)
                                             : w->wk_par->io.ip_blksz);
  d->hdr_offset = 0;
  d->blk_new = blk_new;
  d->blk_get = blk_get;
  d->blk_release = blk_release;
  d->blk_write = blk_write;
  d->blk_delete = blk_delete;
  d->key_cmp = name_cmp;
  d->key_list = no_list;
  d->split_pct = 90;
  d->str_key = 1;
}

extern "C" int eci_wibt_create(eciwks_t *w) {
  uint32_t root = eci_ibt_create(&w->wk_ibt);
  if (root == 0) return -1;
  // The other functions start from the constant ECI_WKS_BLK_CATALOGUE, so they would not find a
  // root in another block.
  if (root != ECI_WKS_BLK_CATALOGUE)
    return WKS_ERR(ECI_WKS_E_ROOT, "[WKS] Catalogue root is block %u, not 3.", root);
  return 0;
}

extern "C" int eci_wibt_insert(eciwks_t *w, const char *name, const eciidxdesc_t *desc) {
  if (w == nullptr || name == nullptr || desc == nullptr) return no_name();
  char key[ECIIDX_NAME_SIZE];
  key_of(name, key);
  int rc = eci_ibt_insert(&w->wk_ibt, ECI_WKS_BLK_CATALOGUE, key, desc, nullptr);
  if (rc == 1) return WKS_ERR(ECI_WIDX_E_EXISTS, "[WIDX] Index already exists.(%s)", name);
  return rc;
}

extern "C" int eci_wibt_delete(eciwks_t *w, const char *name) {
  if (w == nullptr || name == nullptr) return no_name();
  char key[ECIIDX_NAME_SIZE];
  key_of(name, key);
  return eci_ibt_delete(&w->wk_ibt, ECI_WKS_BLK_CATALOGUE, key);
}

extern "C" int eci_wibt_search(eciwks_t *w, const char *name, eciidxdesc_t *out) {
  if (w == nullptr || name == nullptr) return no_name();
  char key[ECIIDX_NAME_SIZE];
  key_of(name, key);
  eciibtcur_t path;
  eciidxdesc_t tmp;
  // The value needs somewhere to go even when out is null, as in eci_wibt_is_exists. The result is
  // 1 for found, 0 for not found, negative for an error.
  return eci_ibt_search(&w->wk_ibt, ECI_WKS_BLK_CATALOGUE, key, out != nullptr ? out : &tmp, &path);
}

extern "C" int eci_wibt_search_info(eciwks_t *w, const char *name, eciidxdesc_t *out) {
  int rc = eci_wibt_search(w, name, out);
  if (rc < 0) return -1;
  if (rc == 0) return WKS_ERR(ECI_WIDX_E_NOTFOUND, "[WIDX] Index not found.(%s)", name);
  return 0;
}

extern "C" int eci_wibt_is_exists(eciwks_t *w, const char *name) { return eci_wibt_search(w, name, nullptr); }

// Names are packed with their NULs: "ab" and "c" take 5 bytes and give a count of 2. No buffer
// size is passed, so the caller must provide up to ECIIDX_NAME_SIZE bytes per name; a null buf
// only counts.
extern "C" int eci_wibt_search_list(eciwks_t *w, char *buf, int32_t *count) {
  if (w == nullptr || count == nullptr) return no_name();
  eciibtcur_t cur;
  if (eci_ibt_cur_open(&w->wk_ibt, ECI_WKS_BLK_CATALOGUE, &cur, 0) != 0) return -1;
  uint8_t entry[ECIIDX_DESC_SIZE + ECIIDX_NAME_SIZE];
  int32_t n = 0;
  char *at = buf;
  int rc;
  while ((rc = eci_ibt_cur_fetch(&w->wk_ibt, &cur, entry, 0)) == 1) {
    if (at != nullptr) {
      // A fetched entry holds the value first and the key behind it.
      const char *name = (const char *)entry + ECIIDX_DESC_SIZE;
      size_t len = strnlen(name, ECIIDX_NAME_SIZE - 1);
      memcpy(at, name, len);
      at[len] = '\0';
      at += len + 1;
    }
    n++;
  }
  // The cursor is closed after a failed fetch too, and count is then left unwritten.
  eci_ibt_cur_close(&w->wk_ibt, &cur);
  if (rc < 0) return -1;
  *count = n;
  return 0;
}
