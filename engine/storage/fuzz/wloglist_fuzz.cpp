/*
 * Fuzz target of the change log's list frame reader (the payload of a data
 * frame of kind 5 received from a peer). Input: the payload.
 *
 * The reader either refuses the payload with nothing handed on, or hands
 * on exactly the entries the header counts, each an image that passes the
 * entry checks and whose hash is its own.
 */
#include <string.h>

#include "eci_mem.h"
#include "eci_wlog.h"
#include "fuzz_util.h"

namespace {

struct Seen {
  uint32_t count = 0;
};

int take(void *arg, eciwlogent_t *e) {
  FUZZ_CHECK(eci_wlog_image_check(e->le_img, e->le_len) == 0);
  FUZZ_CHECK(eci_wlog_image_hash(e->le_img) == e->le_hash);
  FUZZ_CHECK(e->le_origin == ECI_WLOG_ORIGIN_PEER);
  ((Seen *)arg)->count++;
  eci_g_memdrv.mem_free(e);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = (fuzz_engine_start(), true);
  (void)started;
  Seen seen;
  int rc = eci_wlog_list_read(data, (int64_t)size, take, &seen);
  if (rc == 0) {
    FUZZ_CHECK(size >= ECI_WLOG_LIST_HDR);
    uint32_t count = ((uint32_t)data[6] << 24) | ((uint32_t)data[7] << 16) | ((uint32_t)data[8] << 8) | data[9];
    FUZZ_CHECK(seen.count == count);
  } else {
    FUZZ_CHECK(seen.count == 0);
  }
  eci_error_clear_all();
  return 0;
}
