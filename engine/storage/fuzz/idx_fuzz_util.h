/*
 * idx_fuzz_util.h - what the index import fuzz targets share: one database
 * per process, fresh indexes made and dropped per input, an index's whole
 * content read through the layer's cursor, and the import round trip that
 * every such target runs.
 */
#ifndef CORVANTA_IDX_FUZZ_UTIL_H
#define CORVANTA_IDX_FUZZ_UTIL_H

#include <string.h>

#include "eci_bt.h"
#include "eci_environ.h"
#include "eci_idx.h"
#include "eci_stm.h"
#include "fuzz_util.h"

/* The database of the process, created at the first call with the extra
 * parameters given to that call (a Shift_JIS target: "LANG=SJIS;", after
 * setting the engine's ECI_LANG to match). */
inline ecistm_t *fuzz_database(const char *extra = "") {
  static ecistm_t *stm = [extra] {
    fuzz_engine_start();
    std::filesystem::path dir = FuzzScratch::dir() / "db";
    std::filesystem::create_directories(dir);
    static std::string pstr =
        "PATH=" + dir.string() + ";NAME=db;BLOCK_SIZE=4096;TRAN_SYNC=off;LOCK_RETRY=2;LOCK_SLEEP=1;" +
        std::string(extra);
    eciwkspar_t *par = eci_par_create(pstr.c_str(), 0);
    FUZZ_CHECK(par != nullptr);
    ecistm_t *s = eci_stm_create(par);
    FUZZ_CHECK(s != nullptr);
    return s;
  }();
  return stm;
}

inline eciio_t fuzz_open_file(const std::filesystem::path &p) {
  eciio_t io;
  memset(&io, 0, sizeof io);
  io.io_drv = ECI_IODRV_FIO;
  io.io_fd = eci_io_open_d(ECI_IODRV_FIO, p.c_str(), ECI_IO_O_CREATE);
  FUZZ_CHECK(io.io_fd >= 0);
  return io;
}

/* The descriptor of a one-column index of kind named "fuzz", every other
 * word 0; the targets set their shape's words on it. */
inline eciidxdesc_t fuzz_index_desc(uint16_t kind) {
  eciidxdesc_t d;
  memset(&d, 0, sizeof d);
  d.id_kind = kind;
  d.id_keycols = 1;
  strcpy(d.id_name, "fuzz");
  return d;
}

/* The database of a target whose indexes need a Shift_JIS workspace. */
inline ecistm_t *fuzz_sjis_database() {
  fuzz_engine_start();
  eci_g_envtbl[ECIENV_LANG].value.num = ECILANG_SJIS;
  return fuzz_database("LANG=SJIS;");
}

inline eciidx_t *fuzz_fresh_index(eciidxdesc_t d) {
  FUZZ_CHECK(eci_idx_create(fuzz_database(), &d) == 0);
  eciidx_t *idx = eci_idx_open(fuzz_database(), &d);
  FUZZ_CHECK(idx != nullptr);
  return idx;
}

inline void fuzz_drop_index(eciidx_t *idx) {
  FUZZ_CHECK(eci_idx_drop(idx, 0) == 0);
  eci_idx_close(idx);
}

/* What a key of an imported index must carry: each record id (or value)
 * of length len (any length from 1 when 0), and at least min, at most max
 * of them. */
struct FuzzDidRule {
  int32_t len;
  int min, max;
};

/* Every key with its record ids (each as a 4-byte length and its bytes),
 * in cursor order, each checked against rule. */
inline std::vector<std::vector<uint8_t>> fuzz_index_contents(eciidx_t *idx, const FuzzDidRule &rule) {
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
      FUZZ_CHECK(rule.len != 0 ? len == rule.len : len >= 1);
      e.insert(e.end(), (uint8_t *)&len, (uint8_t *)&len + 4);
      e.insert(e.end(), (uint8_t *)p, (uint8_t *)p + len);
      n++;
    }
    FUZZ_CHECK(n >= rule.min && n <= rule.max);
    out.push_back(e);
  }
  eci_idx_cur_close(c);
  return out;
}

/* One input: imports the file bytes into a fresh index of desc (index
 * number 1). An import either fails with an error recorded, or leaves an
 * index that keeps rule and whose export imports again into an index of
 * the same shape (number 2) with the same content. */
inline void fuzz_import_round_trip(const uint8_t *file, size_t size, eciidxdesc_t desc,
                                   const FuzzDidRule &rule) {
  namespace fs = std::filesystem;
  const fs::path in = FuzzScratch::dir() / "in.exp", out = FuzzScratch::dir() / "out.exp";
  fuzz_write_file(in, file, size);
  desc.id_idxno = 1;
  eciidx_t *idx = fuzz_fresh_index(desc);
  eciio_t io = fuzz_open_file(in);
  int32_t format = 0;
  const int rc = eci_idx_import(idx, 0, &io, 0, &format);
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  if (rc != 0) {
    FUZZ_CHECK(eci_error_last_code() != 0);
  } else {
    const auto first = fuzz_index_contents(idx, rule);
    fs::remove(out);
    eciio_t o = fuzz_open_file(out);
    FUZZ_CHECK(eci_idx_export(idx, 0, &o) == 0);
    desc.id_idxno = 2;
    eciidx_t *again = fuzz_fresh_index(desc);
    FUZZ_CHECK(eci_idx_import(again, 0, &o, 0, &format) == 0);
    eci_io_close_d(ECI_IODRV_FIO, o.io_fd);
    FUZZ_CHECK(fuzz_index_contents(again, rule) == first);
    fuzz_drop_index(again);
  }
  fuzz_drop_index(idx);
  eci_error_clear_all();
}

/* One input for a kind whose cursor hands out no keys: imports the file
 * bytes into a fresh index of desc. An import either fails with an error
 * recorded, or leaves an index whose export imports into a second index of
 * the same shape that exports the same bytes. */
inline void fuzz_import_export_round_trip(const uint8_t *file, size_t size, eciidxdesc_t desc) {
  namespace fs = std::filesystem;
  const fs::path in = FuzzScratch::dir() / "in.exp", a = FuzzScratch::dir() / "a.exp",
                 b = FuzzScratch::dir() / "b.exp";
  fuzz_write_file(in, file, size);
  desc.id_idxno = 1;
  eciidx_t *idx = fuzz_fresh_index(desc);
  eciio_t io = fuzz_open_file(in);
  int32_t format = 0;
  const int rc = eci_idx_import(idx, 0, &io, 0, &format);
  eci_io_close_d(ECI_IODRV_FIO, io.io_fd);
  if (rc != 0) {
    FUZZ_CHECK(eci_error_last_code() != 0);
  } else {
    fs::remove(a);
    fs::remove(b);
    eciio_t oa = fuzz_open_file(a);
    FUZZ_CHECK(eci_idx_export(idx, 0, &oa) == 0);
    desc.id_idxno = 2;
    eciidx_t *again = fuzz_fresh_index(desc);
    FUZZ_CHECK(eci_idx_import(again, 0, &oa, 0, &format) == 0);
    eci_io_close_d(ECI_IODRV_FIO, oa.io_fd);
    eciio_t ob = fuzz_open_file(b);
    FUZZ_CHECK(eci_idx_export(again, 0, &ob) == 0);
    eci_io_close_d(ECI_IODRV_FIO, ob.io_fd);
    FUZZ_CHECK(fuzz_read_file(a) == fuzz_read_file(b));
    fuzz_drop_index(again);
  }
  fuzz_drop_index(idx);
  eci_error_clear_all();
}

#endif /* CORVANTA_IDX_FUZZ_UTIL_H */
