/*
 * Fuzz target of warm restart: a database left behind by a crash is opened
 * after one of its recovery files was damaged.
 *
 * Once per process two small databases are built and their files kept as
 * templates: one in transaction-file mode with a second transaction
 * prepared but not applied, one in WAL mode with two commits in the WAL and
 * its map and a third transaction prepared. Each input picks a file of one
 * of them, edits its bytes and opens the database through the storage
 * manager, which runs warm restart.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  bits 0-1: the file (0 transaction file, 1 WAL, 2 WAL
 *                 map, 3 the WAL-mode data file); bit 6: the rest is one
 *                 overlay instead of edits; bit 7: after the changes, put
 *                 right the checksum that guards the changed header
 *                 (journal block 0, map content), so that changes reach
 *                 the code behind the checksum test
 *        1     2  cut: 0xFFFF none, else the file is cut to 16 x cut bytes
 *                 when it is longer
 *        3   4 n  edits: a 24-bit byte offset (taken modulo the file's
 *                 length + 16, so a file can grow) and a byte XORed there
 *   or   3     3  overlay: a 24-bit byte offset (likewise), then bytes
 *        6     n  that replace the file's bytes from there (the file grows
 *                 when they reach past its end)
 *
 * An open of the files as the crash left them must succeed; with edits it
 * may fail (with an error recorded), but one that succeeds must leave files
 * that open again.
 */
#include <string.h>

#include <array>

#include "eci_crc.h"
#include "eci_page.h"
#include "eci_stm.h"
#include "eci_tm.h"
#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kBlk = 4096;
constexpr const char *kSuffix[4] = {".trn", ".wal", ".map", ".dat"};

std::string params(const fs::path &dir, bool wal) {
  return "PATH=" + dir.string() + ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;LOCK_RETRY=2;LOCK_SLEEP=1;" +
         (wal ? "WAL=on;" : "");
}

/* A page of block bno filled with salt. */
bool write_page(ecistm_t *stm, uint32_t bno, uint8_t salt) {
  void *pg = nullptr;
  if (eci_page_get(stm, bno, 0, &pg) != bno) return false;
  memset(pg, salt, kBlk);
  return eci_page_write_release(stm, pg) == 0;
}

uint32_t new_page(ecistm_t *stm, uint8_t salt) {
  void *pg = nullptr;
  uint32_t bno = eci_page_new(stm, 0, &pg);
  if (bno == 0) return 0;
  memset(pg, salt, kBlk);
  return eci_page_write_release(stm, pg) == 0 ? bno : 0;
}

/* Begins a transaction under the reserved lock, as a workspace does. */
bool begin(ecistm_t *stm) {
  int32_t me = eci_tm_thread_self();
  return eci_stm_lock(stm, me, ECI_STM_LOCK_RESERVED) == 0 && eci_stm_check_update(stm) >= 0 &&
         eci_stm_begin(stm, me) == 0;
}

bool commit(ecistm_t *stm) {
  int32_t me = eci_tm_thread_self();
  bool ok = eci_stm_prepare(stm, me) == 0 && eci_stm_lock(stm, me, ECI_STM_LOCK_EXCLUSIVE) == 0 &&
            eci_stm_commit(stm, me) == 0;
  eci_stm_unlock(stm, me, ECI_STM_LOCK_RESERVED);
  return ok;
}

/* The files of database "db" in dir, as the templates keep them. */
using Files = std::array<std::vector<uint8_t>, 4>;

/* Builds a database in dir and keeps its files as they stand with the last
 * transaction prepared: what a process killed there leaves behind. */
Files build_template(const fs::path &dir, bool wal) {
  fs::create_directories(dir);
  std::string pstr = params(dir, wal);
  eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
  FUZZ_CHECK(par != nullptr);
  ecistm_t *stm = eci_stm_create(par);
  FUZZ_CHECK(stm != nullptr);
  FUZZ_CHECK(begin(stm));
  uint32_t a = new_page(stm, 1), b = new_page(stm, 1);
  FUZZ_CHECK(a != 0 && b != 0 && commit(stm));
  if (wal) {
    FUZZ_CHECK(begin(stm) && write_page(stm, a, 2) && new_page(stm, 2) != 0 && commit(stm));
  }
  FUZZ_CHECK(begin(stm) && write_page(stm, a, 3) && write_page(stm, b, 3) && new_page(stm, 3) != 0);
  FUZZ_CHECK(eci_stm_prepare(stm, eci_tm_thread_self()) == 0);
  Files files;
  for (int i = 0; i < 4; i++) files[i] = fuzz_read_file(dir / (std::string("db") + kSuffix[i]));
  eci_stm_rollback(stm, eci_tm_thread_self());
  eci_stm_unlock(stm, eci_tm_thread_self(), ECI_STM_LOCK_RESERVED);
  eci_stm_close(stm);
  eci_par_destroy(par);
  eci_error_clear_all();
  return files;
}

struct Templates {
  Files trn, wal;
};

const Templates &templates() {
  static const Templates t = [] {
    fuzz_engine_start();
    Templates t;
    t.trn = build_template(FuzzScratch::dir() / "tpl-trn", false);
    t.wal = build_template(FuzzScratch::dir() / "tpl-wal", true);
    FUZZ_CHECK(!t.trn[0].empty() && !t.wal[1].empty() && !t.wal[2].empty());
    return t;
  }();
  return t;
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | b[off + i];
  return v;
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

void fix_checksum(std::vector<uint8_t> &f, int which) {
  if (which <= 1 && f.size() >= (size_t)kBlk) put32(f, kBlk - 4, eci_crc_32c(f.data(), kBlk - 4));
  if (which == 2 && f.size() >= 16) {
    uint32_t len = get32(f, 8);
    if (len >= 16 && len <= f.size()) put32(f, 12, eci_crc_32c(f.data() + 16, len - 16));
  }
}

bool open_and_close(const std::string &pstr) {
  eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
  FUZZ_CHECK(par != nullptr);
  ecistm_t *stm = eci_stm_open(par);
  bool opened = stm != nullptr;
  if (opened) eci_stm_close(stm);
  eci_par_destroy(par);
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Templates &tpl = templates();
  if (size < 3) return 0;
  int which = data[0] & 3;
  bool wal = which != 0;
  Files files = wal ? tpl.wal : tpl.trn;

  std::vector<uint8_t> &f = files[which];
  unsigned cut = data[1] | data[2] << 8;
  if (cut != 0xFFFF && (size_t)cut * 16 < f.size()) f.resize((size_t)cut * 16);
  if (data[0] & 0x40) {
    if (size >= 6) {
      size_t off = (data[3] | data[4] << 8 | data[5] << 16) % (f.size() + 16);
      if (off + (size - 6) > f.size()) f.resize(off + (size - 6));
      memcpy(f.data() + off, data + 6, size - 6);
    }
  } else {
    for (size_t i = 3; i + 4 <= size; i += 4) {
      size_t off = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % (f.size() + 16);
      if (off >= f.size()) f.resize(off + 1);
      f[off] ^= data[i + 3];
    }
  }
  if (data[0] & 0x80) fix_checksum(f, which);

  fs::path dir = FuzzScratch::dir() / "run";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < 4; i++)
    if (!files[i].empty() || i == which) fuzz_write_file(dir / (std::string("db") + kSuffix[i]), files[i].data(), files[i].size());

  std::string pstr = params(dir, wal);
  bool opened = open_and_close(pstr);
  bool pristine = size == 3 && cut == 0xFFFF && !(data[0] & 0x80);
  if (pristine && !opened) fprintf(stderr, "crash state not recovered: %s\n", eci_error_msg());
  FUZZ_CHECK(opened || !pristine);
  if (opened) {
    bool again = open_and_close(pstr);
    if (!again) fprintf(stderr, "reopen failed: %s\n", eci_error_msg());
    FUZZ_CHECK(again);
  }
  eci_error_clear_all();
  return 0;
}
