/*
 * Fuzz target of B-tree index import: an export file from outside is read
 * into a fresh index.
 *
 * Once per process a database is created; each input creates one index of
 * the shape its first byte picks, imports the rest of the input as an
 * export file, and drops the index again.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  shape (modulo 4): 0 unique int32 keys, 1 unique varchar
 *                 keys of 16 characters, 2 varchar keys with groups of 2
 *                 and a chunked store, 3 int32 keys with groups of 2 and
 *                 an ordered store; record ids of 8 bytes
 *        1     -  the export file
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers. One that succeeds leaves an index whose keys each carry
 * at least one record id, and whose export imports again into the same
 * keys and record ids.
 */
#include "idx_fuzz_util.h"

namespace {

eciidxdesc_t shape(int which) {
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_BT);
  d.id_worda = which >= 2 ? 2 : 1;
  d.id_wordb = which >= 2 ? 4 : 0;
  d.id_rlkind = which == 2 ? 1 : 0;
  d.id_split = 80;
  d.id_ridsize = 8;
  const bool text = which == 1 || which == 2;
  d.id_keytype = text ? ECIDT_VARCHAR : ECIDT_INT32;
  d.id_keysize = text ? 16 : 0;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  /* Every key carries at least one 8-byte record id. */
  fuzz_import_round_trip(data + 1, size - 1, shape(data[0] % 4), FuzzDidRule{8, 1, 1 << 30});
  return 0;
}
