/*
 * Fuzz target of multi-value index import: an export file from outside is
 * read into a fresh index.
 *
 * Once per process a database is created; each input creates one index of
 * the shape its first byte picks, imports the rest of the input as an
 * export file, and drops the index again.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  shape (modulo 6): 0 mode 0 with int32 keys, 1 mode 1 with
 *                 varchar keys of 16 characters, 2 mode 4 with int32 keys
 *                 and 8-byte values, 3 mode 5 with int32 keys, 4 mode 6
 *                 with varchar keys of 16 characters, 5 mode 5 with
 *                 automatic 32-bit keys
 *        1     -  the export file
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers. One that succeeds leaves an index whose export imports
 * again into the same keys and values.
 */
#include "eci_mt.h"
#include "idx_fuzz_util.h"

namespace {

const int kShapes = 6;

eciidxdesc_t shape(int which) {
  static const struct {
    uint16_t mode;
    ecidt_t ktype;
    uint16_t keysize, ridsize;
  } shapes[kShapes] = {{0, ECIDT_INT32, 0, 0},  {1, ECIDT_VARCHAR, 16, 0}, {4, ECIDT_INT32, 0, 8},
                       {5, ECIDT_INT32, 0, 0},  {6, ECIDT_VARCHAR, 16, 0}, {5, ECIDT_U32, 0, 0}};
  eciidxdesc_t d = fuzz_index_desc(ECIIDX_KIND_MT);
  d.id_subkind = shapes[which].mode;
  d.id_keytype = shapes[which].ktype;
  d.id_keysize = shapes[which].keysize;
  d.id_ridsize = shapes[which].ridsize;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  /* One value per key; mode 4 values have the fixed length. */
  const int which = data[0] % kShapes;
  fuzz_import_round_trip(data + 1, size - 1, shape(which), FuzzDidRule{which == 2 ? 8 : 0, 1, 1});
  return 0;
}
