/*
 * Test helpers of the journal and the WAL map: a database's block manager
 * in a scratch directory, page images and commits written the way the
 * transaction manager writes them, and an I/O driver whose flushes or
 * writes fail on demand.
 */
#ifndef CORVANTA_TESTS_TRN_TEST_UTIL_H
#define CORVANTA_TESTS_TRN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_test_util.h"
#include "eci_blk.h"
#include "eci_bmtrn.h"
#include "eci_io.h"
#include "eci_map.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

constexpr int32_t kBlk = 4096;

/* A database "db" in dir with the extra parameters given (e.g. "WAL=on;"). */
class TrnDb : public DbFiles {
 public:
  TrnDb(const std::string &dir, const std::string &extra) : DbFiles(dir) {
    par_ = eci_par_create(db_params(dir, extra).c_str(), 0);
    if (par_ != nullptr) bm_ = eci_bm_create(par_, ECI_BM_DBTYPE_REGULAR);
  }
  ~TrnDb() {
    eci_bm_close(bm_);
    eci_par_destroy(par_);
  }
  TrnDb(const TrnDb &) = delete;
  TrnDb &operator=(const TrnDb &) = delete;

  bool ok() const { return bm_ != nullptr; }
  ecibm_t *bm() const { return bm_; }
  /* Closes and opens the data file again, as a new process would. */
  bool reopen() {
    eci_bm_close(bm_);
    bm_ = eci_bm_open(par_);
    return bm_ != nullptr;
  }
  std::string prev() const { return dir_ + "/db.trn_"; }
  std::string journal() const { return eci_bm_is_wal(bm_) ? wal() : trn(); }

 private:
  eciwkspar_t *par_ = nullptr;
  ecibm_t *bm_ = nullptr;
};

/* The page image written for data block dno: every byte derived from it,
 * so images of different blocks differ. */
inline std::vector<uint8_t> page_of(uint32_t dno, uint8_t salt = 0) {
  std::vector<uint8_t> b(kBlk);
  for (int i = 0; i < kBlk; i++) b[i] = (uint8_t)(dno * 31 + i * 7 + salt);
  return b;
}

/* Writes the image of dno at journal block bcnt + 1, as the cache's
 * write-back does, and returns that block. */
inline uint32_t put_page(ecibm_t *bm, uint32_t dno, uint8_t salt = 0) {
  uint32_t tno = bm->bm_cnt[ECI_BM_AREA_TRN].bcnt + 1;
  std::vector<uint8_t> b = page_of(dno, salt);
  if (eci_bm_write(bm, ECI_BM_AREA_TRN, tno, b.data()) != 0) return 0;
  bm->bm_cnt[ECI_BM_AREA_TRN].bcnt = tno;
  return tno;
}

/* A commit image with a distinct value in every field. */
inline ecitrnimg_t sample_img(int32_t icnt, int64_t serial = 0x1122334455667788LL) {
  ecitrnimg_t img{};
  img.ti_serial = serial;
  img.ti_ccnt = 3;
  img.ti_icnt = icnt;
  img.ti_ctime = ecictime_t{2026, 5, 6, 7, 8, 9, 0, 654321};
  img.ti_after = ecibcnt_t{100, 2, 50};
  img.ti_ucnt = 0x0102030405060708LL;
  img.ti_before = ecibcnt_t{90, 1, 40};
  img.ti_ucnt_before = 0x0A0B0C0D0E0F1011LL;
  img.ti_prev.tr_serial = 77;
  img.ti_prev.tr_ccnt = 2;
  img.ti_prev.tr_tstat = 'W';
  img.ti_prev.tr_ctime = ecictime_t{2025, 12, 31, 23, 59, 58, 0, 999999};
  img.ti_prev.tr_pos = 0x3000;
  img.ti_prev.tr_sz = kBlk;
  img.ti_prev.tr_bno = 3;
  img.ti_prev.tr_map_crc = 0xCAFEBABE;
  img.ti_prev.tr_map_size = 16384;
  img.ti_prev.tr_map_cnt = 9;
  img.ti_prev.tr_iid = 111;
  img.ti_prev.tr_lct = 222;
  img.ti_prev.tr_ptime = 333;
  return img;
}

inline std::vector<uint8_t> img_bytes(const ecitrnimg_t &img) {
  std::vector<uint8_t> b(ECI_TRN_IMG_SIZE);
  eci_trnrec_img_encode(&img, b.data());
  return b;
}

/* Writes n page images (data blocks first_dno, first_dno + step, ...) and
 * a commit of them; returns the commit position (tp_sz 0 on failure) and
 * fills ent. The header is written as prepare leaves it. */
inline ecitrnpos_t write_txn(ecibm_t *bm, int32_t n, std::vector<ecitrnent_t> *ent,
                             uint32_t first_dno = 2, uint32_t step = 3, uint8_t salt = 0) {
  ent->clear();
  for (int32_t i = 0; i < n; i++) {
    uint32_t dno = first_dno + (uint32_t)i * step;
    ent->push_back(ecitrnent_t{dno, put_page(bm, dno, salt)});
  }
  ecitrnimg_t img = sample_img(n);
  ecitrnpos_t pos{};
  if (eci_bm_trn_write_commit(bm, &img, ent->data(), n, &pos) != 0) return ecitrnpos_t{};
  bm->bm_trn.tr_ccnt++;
  if (eci_bm_trn_write_header(bm) != 0) return ecitrnpos_t{};
  return pos;
}

/* The file driver with flushes or writes that fail while switched on. */
class FaultyDriver {
 public:
  FaultyDriver()
      : drv_([](eciiodrv_t &d) {
          d.sync = [](int64_t fd) { return s_fail_sync ? -1 : eci_g_iodrv_fio.sync(fd); };
          d.fdatasync = [](int64_t fd) { return s_fail_sync ? -1 : eci_g_iodrv_fio.fdatasync(fd); };
          d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) -> int64_t {
            return s_fail_write ? -1 : eci_g_iodrv_fio.write(fd, p, len, off);
          };
        }) {}
  ~FaultyDriver() { s_fail_sync = s_fail_write = false; }

  void fail_sync(bool on) { s_fail_sync = on; }
  void fail_write(bool on) { s_fail_write = on; }

 private:
  static inline bool s_fail_sync = false;
  static inline bool s_fail_write = false;
  BrokenDriver drv_;
};

#endif /* CORVANTA_TESTS_TRN_TEST_UTIL_H */
