/*
 * Fuzz target of the CSV reader. Input: a column-count byte, a comment
 * byte, then the file's bytes.
 *
 * A table that loads has at most one row per line plus one and a text for
 * every cell of every row; a column count outside 1 to 64 is refused.
 */
#include <string.h>

#include "eci_csv.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fuzz_engine_start();
  int cols = data[0] % (ECI_CSV_MAX_COLS + 2);
  int comment = data[1] == 0xFF ? 0 : data[1];
  std::filesystem::path path = FuzzScratch::dir() / "table.csv";
  fuzz_write_file(path, data + 2, size - 2);

  ecicsv_t *csv = eci_csv_get(path.c_str(), cols, comment);
  if (cols < 1 || cols > ECI_CSV_MAX_COLS) FUZZ_CHECK(csv == nullptr);
  if (csv != nullptr) {
    FUZZ_CHECK(csv->cols == cols && csv->rows >= 0 && csv->rows <= csv->lines + 1);
    for (int32_t r = 0; r < csv->rows; r++)
      for (int32_t c = 0; c < cols; c++) {
        const char *cell = csv->cells[(size_t)r * cols + c];
        FUZZ_CHECK(cell != nullptr);
        FUZZ_CHECK(strlen(cell) <= size);
      }
    eci_csv_free(csv);
  }
  eci_error_clear_all();
  return 0;
}
