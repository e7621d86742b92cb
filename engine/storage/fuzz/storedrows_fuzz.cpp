/*
 * Fuzz target of what the search kinds read back from their own pages:
 * values and rows that storage damage (or a foreign writer) may have left
 * in any shape.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  what (modulo 1): 0 kind-6 posting lists
 *        1     -  what 0: two posting list values, cut at the byte 0xFE,
 *                 stored under the n-grams "ab" and "bc" of a full text 2
 *                 index with 4-byte positions
 *
 * Every search over them either succeeds or fails with an error recorded,
 * never reading past a value or sizing an allocation by a count the value
 * cannot hold. A search that succeeds finds only dids the values name.
 */
#include "eci_ft.h"
#include "eci_mt.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  postings(data + 1, size - 1);
  eci_error_clear_all();
  return 0;
}
