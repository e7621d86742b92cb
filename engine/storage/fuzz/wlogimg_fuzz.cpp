/*
 * Fuzz target of the change log's database image reader: a received data
 * frame of kind 6 is unpacked and its payload checked as set_dbimg checks
 * it before taking any lock. Input: the whole frame as it came off the
 * wire (8-byte header, then the payload).
 *
 * An accepted payload is the 4096-byte block size followed by a positive
 * whole number of blocks, at least the fixed blocks of a workspace.
 */
#include <string.h>

#include "eci_csdbuf.h"
#include "eci_wlog.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = (fuzz_engine_start(), true);
  (void)started;
  if (size > (1u << 24)) return 0;
  ecicsdbuf_t *buf = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
  FUZZ_CHECK(buf != nullptr);
  if (size > 0) FUZZ_CHECK(eci_cs_dbuf_alloc_buf(buf, (int)size) == 0);
  if (size > 0) memcpy(buf->data, data, size);
  buf->len = (int32_t)size;
  ecicsdget_t got;
  if (eci_cs_dbuf_get(buf, ECI_CS_TYPE_WIMG, &got) == 0) {
    FUZZ_CHECK(got.len >= 0);
    if (eci_wlog_image_check_payload((const uint8_t *)got.data, got.len, 4096) == 0) {
      FUZZ_CHECK(got.len > 4 && (got.len - 4) % 4096 == 0);
      FUZZ_CHECK((got.len - 4) / 4096 > ECI_WKS_BLK_REPID);
    }
  }
  eci_cs_dbuf_free(buf);
  eci_error_clear_all();
  return 0;
}
