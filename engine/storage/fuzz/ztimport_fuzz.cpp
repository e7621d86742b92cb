/*
 * Fuzz target of Z-order index import: an export file from outside (the
 * B-tree export format with 8-byte codes as keys) is read into a fresh
 * index with 4-byte record ids.
 *
 * Input: the export file, whole.
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers. One that succeeds leaves an index whose points each
 * carry at least one record id, and whose export imports again into the
 * same points and record ids.
 */
#include "eci_zt.h"
#include "idx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_ZT);
  d.id_ridsize = 4;
  d.id_keytype = ECIDT_U32PAIR;
  fuzz_import_round_trip(data, size, d, FuzzDidRule{4, 1, 1 << 30});
  return 0;
}
