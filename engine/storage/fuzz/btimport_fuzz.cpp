/*
 * Fuzz target of B-tree index import: an export file from outside is read
 * into a fresh index.
 *
 * Once per process a database is created; each input creates one index of
 * the shape its first byte picks, imports the rest of the input as an
 * export file, and drops the index again.
 *
 * Input:
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  shape (modulo 4): 0 unique int32 keys, 1 unique varchar
 *                 keys of 16 characters, 2 varchar keys with groups of 2
 *                 and a chunked store, 3 int32 keys with groups of 2 and
 *                 an ordered store; record ids of 8 bytes
 *        1     -  the export file
 *
 * An import either succeeds or fails with an error recorded, never reading
 * past its buffers. One that succeeds leaves an index whose keys each carry
 * at least one record id, and whose export imports again into the same
 * keys and record ids.
 */
#include <string.h>

#include "eci_bt.h"
#include "eci_stm.h"
#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;

ecistm_t *database() {
  static ecistm_t *stm = [] {
    fuzz_engine_start();
    fs::path dir = FuzzScratch::dir() / "db";
    fs::create_directories(dir);
    static std::string pstr =
        "PATH=" + dir.string() + ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;LOCK_RETRY=2;LOCK_SLEEP=1;";
    eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
    FUZZ_CHECK(par != nullptr);
    ecistm_t *s = eci_stm_create(par);
    FUZZ_CHECK(s != nullptr);
    return s;
  }();
  return stm;
}

eciidxdesc_t shape(int which, uint32_t no) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = ECIIDX_KIND_BT;
  d.id_worda = which >= 2 ? 2 : 1;
  d.id_wordb = which >= 2 ? 4 : 0;
  d.id_rlkind = which == 2 ? 1 : 0;
  d.id_split = 80;
  d.id_ridsize = 8;
  const bool text = which == 1 || which == 2;
  d.id_keytype = text ? ECIDT_VARCHAR : ECIDT_INT32;
  d.id_keysize = text ? 16 : 0;
  d.id_keycols = 1;
  d.id_idxno = no;
  strcpy(d.id_name, "fuzz");
  return d;
}

eciio_t open_file(const fs::path &p) {
  eciio_t io;
  memset(&io, 0, sizeof io);
  io.io_drv = ECI_IODRV_FIO;
  io.io_fd = eci_io_open_d(ECI_IODRV_FIO, p.c_str(), ECI_IO_O_CREATE);
  FUZZ_CHECK(io.io_fd >= 0);
  return io;
}

/* Every key with its record ids, in cursor order. */
std::vector<std::vector<uint8_t>> contents(eciidx_t *idx) {
  std::vector<std::vector<uint8_t>> out;
  eciidxcur_t *c = eci_idx_cur_prepare(idx, 0);
  FUZZ_CHECK(c != nullptr);
  FUZZ_CHECK(eci_idx_cur_open(c, ECI_BT_S_ALL, nullptr, nullptr, nullptr) == 0);
  FUZZ_CHECK(eci_idx_cur_setdir(c, ECI_BT_FORWARD) == 0);
  while (eci_idx_cur_fetch(c) == 1) {
    std::vector<uint8_t> e(ECI_BT_KEY_SIZE);
    FUZZ_CHECK(eci_idx_cur_getkey(c, e.data(), (int32_t)e.size(), 1) == 0);
    int n = 0;
    void *p;
    int32_t len;
    while (eci_idx_cur_getdid(c, &p, &len) == 1) {
      FUZZ_CHECK(len == 8);
      e.insert(e.end(), (uint8_t *)p, (uint8_t *)p + len);
      n++;
    }
    FUZZ_CHECK(n >= 1);
    out.push_back(e);
  }
  eci_idx_cur_close(c);
  return out;
}

eciidx_t *fresh(int which, uint32_t no) {
  eciidxdesc_t d = shape(which, no);
  FUZZ_CHECK(eci_idx_create(database(), &d) == 0);
  eciidx_t *idx = eci_idx_open(database(), &d);
  FUZZ_CHECK(idx != nullptr);
  return idx;
}

void drop(eciidx_t *idx) {
  FUZZ_CHECK(eci_idx_drop(idx, 0) == 0);
  eci_idx_close(idx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  ecistm_t *stm = database();
  (void)stm;
  const int which = data[0] % 4;
  const fs::path in = FuzzScratch::dir() / "in.exp", out = FuzzScratch::dir() / "out.exp";
  fuzz_write_file(in, data + 1, size - 1);
  eciidx_t *idx = fresh(which, 1);
  eciio_t io = open_file(in);
  int32_t format = 0;
  const int rc = eci_idx_import(idx, 0, &io, 0, &format);
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  if (rc != 0) {
    FUZZ_CHECK(eci_error_last_code() != 0);
  } else {
    const auto first = contents(idx);
    fs::remove(out);
    eciio_t o = open_file(out);
    FUZZ_CHECK(eci_idx_export(idx, 0, &o) == 0);
    eciidx_t *again = fresh(which, 2);
    FUZZ_CHECK(eci_idx_import(again, 0, &o, 0, &format) == 0);
    eci_io_close_d(ECI_IODRV_FIO, o.io_fd);
    FUZZ_CHECK(contents(again) == first);
    drop(again);
  }
  drop(idx);
  eci_error_clear_all();
  return 0;
}
