/*
 * Fuzz target of key tree import: an export file from outside (the B-tree
 * export format: rotations as keys, did + marker byte as record ids) is
 * read into a fresh key tree, every entry going into its trie as well.
 *
 * Input: the export file, whole (record ids of 4 + 1 bytes).
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers or taking a key of 128 bytes or more; one that succeeds
 * exports what imports again into the same bytes, and type-ahead runs over
 * the trie it built.
 */
#include "eci_kt.h"
#include "idx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_sjis_database();
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_KT);
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_VARCHAR;
  d.id_keysize = 127;
  d.id_rlkind = 1;
  fuzz_import_export_round_trip(data, size, d);
  return 0;
}
