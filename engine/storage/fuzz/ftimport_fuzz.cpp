/*
 * Fuzz target of full-text index import: an export file from outside (the
 * B-tree export format with n-grams as keys and did + position as record
 * ids) is read into a fresh kind-1 index.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  shape (modulo 2): 0 one column with 2-byte positions,
 *                 1 three columns with 4-byte positions; 4-byte dids
 *        1     -  the export file
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers; one that succeeds exports what imports again into the
 * same bytes.
 */
#include "eci_ft.h"
#include "idx_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_FT);
  const bool wide = data[0] % 2 == 1;
  d.id_ridsize = 4;
  d.id_worda = wide ? 4 : 2;
  d.id_wordb = wide ? 3 : 1;
  d.id_keytype = ECIDT_TEXT;
  d.id_rlkind = 1;
  fuzz_import_export_round_trip(data + 1, size - 1, d);
  return 0;
}
