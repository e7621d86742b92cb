/*
 * Fuzz target of what the search kinds read back from their own pages:
 * values and rows that storage damage (or a foreign writer) may have left
 * in any shape.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  what (modulo 2): 0 kind-6 posting lists, 1 a key tree node
 *        1     -  what 0: two posting list values, cut at the byte 0xFE,
 *                 stored under the n-grams "ab" and "bc" of a full text 2
 *                 index with 4-byte positions;
 *                 what 1: a trie row put under the top node of a key tree
 *                 that holds a few keys, then the characters typed at it
 *                 (cut at the byte 0xFE)
 *
 * Every search over them either succeeds or fails with an error recorded,
 * never reading past a value or a row or sizing an allocation by a count
 * the bytes cannot hold. A posting search that succeeds finds only dids
 * the values name; a type-ahead keeps its typed text within 128 bytes.
 */
#include "eci_ft.h"
#include "eci_kt.h"
#include "eci_mt.h"
#include "kti_int.h"
#include "idx_fuzz_util.h"

namespace {

void postings(const uint8_t *data, size_t size) {
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_FT2);
  d.id_worda = 1;
  d.id_subkind = ECI_MT_MODE_MIXED;
  d.id_split = 100;
  d.id_keytype = ECIDT_VARCHAR;
  d.id_keysize = 12;
  d.id_kparm[0] = 2;
  d.id_kparm[1] = 4;
  d.id_kparm[2] = 4;
  d.id_idxno = 1;
  eciidx_t *idx = fuzz_fresh_index(d);
  const std::vector<std::string> v = fuzz_split(data, size, 2, 0xFE);
  const char *keys[] = {"ab", "bc"};
  for (int i = 0; i < 2; i++) {
    if (v[i].empty()) continue;
    const void *k[] = {keys[i], nullptr};
    FUZZ_CHECK(eci_idx_insert(idx, 0, k, v[i].data(), (int32_t)v[i].size()) == 0);
  }
  for (const char *text : {"abc", "ab", "b", "a"}) {
    eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
    FUZZ_CHECK(c != nullptr);
    const void *k[] = {text, nullptr};
    if (eci_idx_cur_open(c, ECI_BT_S_PREFIX, k, nullptr, nullptr) != 0) {
      FUZZ_CHECK(eci_error_last_code() != 0);
    } else {
      FUZZ_CHECK(eci_idx_cur_setdir(c, 0) == 0);
      if (eci_idx_cur_fetch(c) == 1) {
        void *did;
        int32_t len;
        while (eci_idx_cur_getdid(c, &did, &len) == 1) {
          FUZZ_CHECK(len == 4);
          uint32_t id, n32 = 0;
          int32_t n = 0;
          const void *pos = nullptr;
          memcpy(&id, did, 4);
          FUZZ_CHECK(eci_ft2_cur_get_did(c, &n32, &n, &pos) == 0);
          FUZZ_CHECK(n32 == id && n >= 1);
        }
      }
    }
    eci_idx_cur_close(c);
  }
  fuzz_drop_index(idx);
}

void trie_node(const uint8_t *data, size_t size) {
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_KT);
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_VARCHAR;
  d.id_keysize = 127;
  d.id_idxno = 2;
  eciidx_t *idx = fuzz_fresh_index(d);
  ecikt_t *kt = static_cast<ecikt_t *>(idx->ix_level[0]);
  for (const char *k : {"new york city", "york", "city hall"}) {
    const void *keys[] = {k, nullptr};
    const uint32_t did = (uint32_t)strlen(k);
    FUZZ_CHECK(eci_idx_insert(idx, 0, keys, &did, 4) == 0);
  }
  const std::vector<std::string> v = fuzz_split(data, size, 2, 0xFE);
  /* The row goes in as it is and becomes the trie's first node. */
  if (!v[0].empty() && v[0].size() <= 4000) {
    const uint32_t row = eci_vrow_insert(kt->kt_stm, kt->kt_group, &kt->kt_hdr.kh_vrow, v[0].data(),
                                         (int32_t)v[0].size());
    FUZZ_CHECK(row != 0);
    ktinode_t top;
    FUZZ_CHECK(kti_read(kt, kt->kt_hdr.kh_root, &top) == 0);
    top.e[0].child = row;
    FUZZ_CHECK(kti_rewrite(kt, kt->kt_hdr.kh_root, &top) == kt->kt_hdr.kh_root);
  }
  eciktinc_t *st = eci_kt_inc_search(kt, nullptr, 2, 0);
  FUZZ_CHECK(st != nullptr);
  char next[257];
  for (char c : v[1]) {
    st = eci_kt_inc_search(kt, st, (uint8_t)c == 0xFD ? 1 : 0, c);
    FUZZ_CHECK(st != nullptr && st->ki_depth >= 1 && st->ki_depth <= ECI_KT_MAX_KEY + 1);
    FUZZ_CHECK(strlen(st->ki_text) <= ECI_KT_MAX_KEY);
    if (eci_kt_inc_next(st, next, sizeof next) < 0) FUZZ_CHECK(eci_error_last_code() != 0);
    FUZZ_CHECK(strlen(next) < sizeof next);
  }
  eci_kt_inc_end(st);
  /* Changes that walk the damaged node fail cleanly or go through. */
  for (const char *k : {"york", "new yorker", "cab"}) {
    const void *keys[] = {k, nullptr};
    const uint32_t did = 77;
    if (eci_idx_insert(idx, 0, keys, &did, 4) != 0) FUZZ_CHECK(eci_error_last_code() != 0);
    if (eci_idx_delete(idx, 0, keys, &did) != 0) FUZZ_CHECK(eci_error_last_code() != 0);
  }
  eci_idx_drop(idx, 0);
  eci_idx_close(idx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz_sjis_database();
  if (data[0] % 2 == 1)
    trie_node(data + 1, size - 1);
  else
    postings(data + 1, size - 1);
  eci_error_clear_all();
  return 0;
}
