/*
 * Fuzz target of workspace dump loading: a dump file from outside is read
 * into a workspace, header first, then every index record it announces.
 *
 * Input: the dump file itself (the 92-byte header with its magic
 * "Corvanta", then index records: a 120-byte index descriptor followed by
 * the kind's export stream).
 *
 * Each input starts from no workspace: the header either is refused with
 * an error or creates the workspace in its language; each record then
 * either loads or fails with an error recorded, never reading past the
 * file or a buffer. Whatever loaded, the catalogue's names and its index
 * count agree afterwards, and the workspace opens again.
 */
#include <string.h>

#include <string>

#include "eci_wks.h"
#include "idx_fuzz_util.h"

namespace {

const std::string &target() {
  static const std::string s = [] {
    fuzz_engine_start();
    std::filesystem::path dir = FuzzScratch::dir() / "ws";
    std::filesystem::create_directories(dir);
    return "PATH=" + dir.string() + ";NAME=t;BLOCK_SIZE=4096;TRAN_SYNC=off;LOCK_RETRY=2;LOCK_SLEEP=1;";
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &pstr = target();
  eci_wks_delete(pstr.c_str());
  eci_error_clear_all();
  std::filesystem::path file = FuzzScratch::dir() / "in.dump";
  fuzz_write_file(file, data, size);
  eciio_t io = fuzz_open_file(file);
  eciwksdump_t h;
  if (eci_wks_import(pstr.c_str(), &io) == 0) {
    FUZZ_CHECK(eci_wks_load_dump_header(&io, &h) == 0);
    FUZZ_CHECK(h.wd_count <= ECI_WKS_DUMP_MAX);
    eciwks_t *w = eci_wks_open(pstr.c_str());
    FUZZ_CHECK(w != nullptr);
    for (uint32_t i = 0; i < h.wd_count; i++) {
      if (eci_widx_import(w, &io, (int32_t)i) != 0) FUZZ_CHECK(eci_error_code() != 0);
      eci_error_clear_all();
    }
    FUZZ_CHECK(eci_widx_import(w, &io, (int32_t)h.wd_count) == -1);
    int32_t n = -1;
    FUZZ_CHECK(eci_wibt_search_list(w, nullptr, &n) == 0);
    FUZZ_CHECK(n == w->wk_cnt[0].wc_idxcnt);
    FUZZ_CHECK(eci_wtrn_is_tran(w) == 0);
    FUZZ_CHECK(eci_wks_close(w) == 0);
    w = eci_wks_open(pstr.c_str());
    FUZZ_CHECK(w != nullptr);
    FUZZ_CHECK(w->wk_cnt[0].wc_idxcnt == n);
    FUZZ_CHECK(eci_wks_close(w) == 0);
  } else {
    FUZZ_CHECK(eci_error_code() != 0);
  }
  eci_error_clear_all();
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  return 0;
}
