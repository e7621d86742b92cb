/*
 * Fuzz target of the block-file header: the data file is opened through
 * the block manager after its first bytes were replaced by the input.
 *
 * Once per process a small database is built (a few blocks, two of them
 * freed so the free list has entries) and its data file kept as the
 * template. Each input overwrites the template's leading bytes (the file
 * grows when the input is longer) and the file is opened. An open that
 * succeeds must give a block manager whose blocks inside its counters read
 * back and whose dump, free list included, ends inside its buffer.
 */
#include <string.h>

#include "eci_blk.h"
#include "eci_page.h"
#include "eci_stm.h"
#include "eci_tm.h"
#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kBlk = 4096;

std::string params(const fs::path &dir) {
  return "PATH=" + dir.string() + ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;LOCK_RETRY=2;LOCK_SLEEP=1;";
}

/* Six pages written in one transaction and the middle two deleted in the
 * next, so that the header carries a free list. */
std::vector<uint8_t> build_template() {
  fuzz_engine_start();
  fs::path dir = FuzzScratch::dir() / "tpl";
  fs::create_directories(dir);
  std::string pstr = params(dir);
  eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
  FUZZ_CHECK(par != nullptr);
  ecistm_t *stm = eci_stm_create(par);
  FUZZ_CHECK(stm != nullptr);
  int32_t me = eci_tm_thread_self();
  for (int round = 0; round < 2; round++) {
    FUZZ_CHECK(eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED) == 0 && eci_stm_begin(stm, me) == 0);
    for (uint32_t i = 0; i < 6; i++) {
      void *pg = nullptr;
      if (round == 0) {
        FUZZ_CHECK(eci_page_new(stm, 0, &pg) != 0);
        memset(pg, 'a' + (int)i, kBlk);
        FUZZ_CHECK(eci_page_write_release(stm, pg) == 0);
      } else if (i == 2 || i == 3) {
        FUZZ_CHECK(eci_page_get(stm, 2 + i, 0, &pg) == 2 + i);
        FUZZ_CHECK(eci_page_delete(stm, pg) == 0);
      }
    }
    FUZZ_CHECK(eci_stm_prepare(stm, me) == 0 && eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE) == 0 &&
               eci_stm_commit(stm, me) == 0);
    eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
  }
  FUZZ_CHECK(eci_stm_sync(stm) == 0);
  FUZZ_CHECK(eci_stm_close(stm) == 0);
  eci_par_destroy(par);
  std::vector<uint8_t> file = fuzz_read_file(dir / "db.dat");
  FUZZ_CHECK(file.size() >= 2 * (size_t)kBlk);
  eci_error_clear_all();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> tpl = build_template();
  std::vector<uint8_t> file = tpl;
  if (size > file.size()) file.resize(size);
  if (size > 0) memcpy(file.data(), data, size);

  fs::path dir = FuzzScratch::dir() / "run";
  fs::create_directories(dir);
  fs::remove(dir / "db.trn");
  fuzz_write_file(dir / "db.dat", file.data(), file.size());

  std::string pstr = params(dir);
  eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
  FUZZ_CHECK(par != nullptr);
  ecibm_t *bm = eci_bm_open(par);
  if (bm != nullptr) {
    uint32_t bcnt = bm->bm_cnt[ECI_BM_AREA_DAT].bcnt;
    std::vector<uint8_t> block((size_t)eci_bm_blksz(bm));
    for (uint32_t b = 1; b <= bcnt && b <= 16; b++) {
      if (eci_bm_check_range(bm, ECI_BM_AREA_DAT, b) == 0) eci_bm_read(bm, ECI_BM_AREA_DAT, b, block.data());
    }
    static char dump[65536];
    char *end = eci_bm_debug(bm, "fuzz", ECI_BM_DEBUG_FREELIST, dump, (int)sizeof dump);
    FUZZ_CHECK(end >= dump && end <= dump + sizeof dump);
    eci_bm_close(bm);
  }
  eci_par_destroy(par);
  eci_error_clear_all();
  return 0;
}
