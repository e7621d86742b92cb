/*
 * Tests of the journal file: page images, item and commit blocks written
 * and read back, the back-link chain, the 4 GiB bound, the previous
 * transaction file with compare and repair, the WAL cut, the WAL check and
 * failures that must stay failures.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "drv_test_util.h"
#include "eci_bmtrn.h"
#include "eci_io.h"
#include "eci_map.h"
#include "trn_test_util.h"

namespace {

class JournalTest : public ScratchTest<> {
 protected:
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }
  /* A database with a ready journal. */
  void make(const std::string &extra) {
    db_ = std::make_unique<TrnDb>(dir_.path(), extra);
    ASSERT_TRUE(db_->ok()) << eci_error_msg();
    if (eci_bm_is_wal(bm()))
      ASSERT_EQ(eci_bm_trn_wal_open(bm()), 0) << eci_error_msg();
    else
      ASSERT_EQ(eci_bm_trn_create(bm()), 0) << eci_error_msg();
  }
  ecibm_t *bm() const { return db_->bm(); }
  uint32_t jbcnt() const { return bm()->bm_cnt[ECI_BM_AREA_TRN].bcnt; }

  std::unique_ptr<TrnDb> db_;
};

TEST_F(JournalTest, CommitsWrittenAndReadBack) {
  struct Case {
    int32_t entries;
    int32_t item_blocks;
  } cases[] = {{0, 0}, {1, 1}, {509, 1}, {510, 2}, {1019, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    make("CHECK_CRC=on;");
    std::vector<ecitrnent_t> ent;
    ecitrnpos_t pos = write_txn(bm(), c.entries, &ent);
    ASSERT_EQ(pos.tp_sz, (uint32_t)kBlk) << eci_error_msg();
    uint32_t bno = (uint32_t)(c.entries + c.item_blocks + 1);
    EXPECT_EQ(pos.tp_bno, bno);
    EXPECT_EQ(pos.tp_pos, bno * (uint32_t)kBlk);
    EXPECT_EQ(jbcnt(), bno) << "every record's block number is the bcnt after it";
    EXPECT_EQ(file_size(db_->trn()), (int64_t)(bno + 1) * kBlk);
    EXPECT_EQ(bm()->bm_trn.tr_tstat, 'W');

    ASSERT_TRUE(db_->reopen());
    ASSERT_EQ(eci_bm_trn_open(bm()), 0) << eci_error_msg();
    EXPECT_EQ(bm()->bm_trn.tr_pos, pos.tp_pos);
    EXPECT_EQ(bm()->bm_trn.tr_sz, pos.tp_sz);
    EXPECT_EQ(bm()->bm_trn.tr_bno, pos.tp_bno);
    EXPECT_EQ(bm()->bm_trn.tr_ccnt, 1);
    ecitrnimg_t img;
    std::vector<ecitrnent_t> got(c.entries + 1);
    ASSERT_EQ(eci_bm_trn_read_commit(bm(), &pos, &img, got.data(), c.entries + 1), c.entries)
        << eci_error_msg();
    EXPECT_EQ(img_bytes(img), img_bytes(sample_img(c.entries)));
    for (int32_t i = 0; i < c.entries; i++) {
      ASSERT_EQ(got[i].te_dno, ent[i].te_dno) << i;
      ASSERT_EQ(got[i].te_tno, ent[i].te_tno) << i;
    }
    std::vector<uint8_t> page(kBlk);
    for (int32_t i : {0, c.entries / 2, c.entries - 1}) {
      if (i < 0 || c.entries == 0) continue;
      ASSERT_EQ(eci_bm_trn_read(bm(), page.data(), got[i].te_tno * (uint32_t)kBlk, kBlk), 0);
      EXPECT_EQ(page, page_of(got[i].te_dno)) << "entry " << i;
    }
    db_.reset();
    remove((dir_ / "db.dat").c_str());
    remove((dir_ / "db.trn").c_str());
  }
}

/* Walks the chain in the file itself: the commit block links to the last
 * item block, each item block to the one before, the first to nothing. */
TEST_F(JournalTest, BackLinkChainInTheFile) {
  make("CHECK_CRC=on;");
  std::vector<ecitrnent_t> ent;
  ecitrnpos_t pos = write_txn(bm(), 1019, &ent);
  ASSERT_EQ(pos.tp_sz, (uint32_t)kBlk);
  std::vector<uint8_t> b = read_bytes(db_->trn(), pos.tp_pos, kBlk);
  ASSERT_EQ(le32(b, 0), ECI_TRN_COMMIT_MARKER);
  EXPECT_EQ(le32(b, 16), pos.tp_bno);
  std::vector<uint32_t> firsts;
  uint32_t off = le32(b, 8), len = le32(b, 12);
  int items = 0;
  while (off != 0) {
    ASSERT_EQ(len, (uint32_t)kBlk);
    ASSERT_LT(items, 3);
    b = read_bytes(db_->trn(), off, kBlk);
    EXPECT_EQ(le32(b, 0), ECI_TRN_ITEM_MARKER);
    EXPECT_EQ(le32(b, 16), off / kBlk) << "sequence number is the block number";
    firsts.push_back(le32(b, 20));
    off = le32(b, 8);
    len = le32(b, 12);
    items++;
  }
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(firsts, (std::vector<uint32_t>{ent[1018].te_dno, ent[509].te_dno, ent[0].te_dno}));
}

TEST_F(JournalTest, DamagedChainRefusedByTheReader) {
  struct Case {
    const char *what;
    int crc;
    int which;        /* 0 the commit block, 1 the last item block */
    size_t off;
    int code;
  } cases[] = {
      {"commit marker", 1, 0, 0, ECI_TRN_E_CMARKER},
      {"commit entries", 1, 0, 33, ECI_TRN_E_CCRC},
      {"item marker", 1, 1, 1, ECI_TRN_E_IMARKER},
      {"item entry", 1, 1, 21, ECI_TRN_E_ICRC},
      {"item link damaged", 0, 1, 9, ECI_TRN_E_READ},
      {"commit link misaligned", 0, 0, 8, ECI_TRN_E_READ},
      {"entry count beyond the list", 0, 0, 34, ECI_TRN_E_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    db_.reset();
    remove((dir_ / "db.dat").c_str());
    remove((dir_ / "db.trn").c_str());
    make(c.crc ? "CHECK_CRC=on;" : "");
    std::vector<ecitrnent_t> ent;
    ecitrnpos_t pos = write_txn(bm(), 600, &ent);
    ASSERT_EQ(pos.tp_sz, (uint32_t)kBlk);
    int64_t at = c.which == 0 ? pos.tp_pos : pos.tp_pos - kBlk;
    ASSERT_TRUE(flip(db_->trn(), at + (int64_t)c.off));
    ecitrnimg_t img;
    std::vector<ecitrnent_t> got(700);
    EXPECT_EQ(eci_bm_trn_read_commit(bm(), &pos, &img, got.data(), 700), -1);
    EXPECT_EQ(last_code(), c.code);
  }
  /* A position that does not name the commit block. */
  ecitrnpos_t wrong{kBlk, kBlk, 1};
  ecitrnimg_t img;
  EXPECT_EQ(eci_bm_trn_read_commit(bm(), &wrong, &img, nullptr, 0), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_CMARKER);
  ecitrnpos_t odd{kBlk + 1, kBlk, 0};
  EXPECT_EQ(eci_bm_trn_read_commit(bm(), &odd, &img, nullptr, 0), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_READ);
}

TEST_F(JournalTest, AppendNeedsAHeaderAndStopsAt4GiB) {
  make("");
  std::vector<uint8_t> b(kBlk, 0x33);
  uint32_t off = 0, len = 0;
  for (int64_t size : {0, 100, kBlk - 1}) {
    ASSERT_TRUE(cut_file(db_->trn(), size));
    EXPECT_EQ(eci_bm_trn_append(bm(), b.data(), &off, &len), -1) << size;
    EXPECT_EQ(last_code(), ECI_TRN_E_SIZE);
  }
  /* Offsets are 32-bit: the last block that ends at 4 GiB is accepted, the
   * next one refused, never wrapped to a low offset. */
  ASSERT_TRUE(cut_file(db_->trn(), ECI_TRN_MAX_BYTES - kBlk));
  ASSERT_EQ(eci_bm_trn_append(bm(), b.data(), &off, &len), 0) << eci_error_msg();
  EXPECT_EQ(off, 0xFFFFF000u);
  EXPECT_EQ(len, (uint32_t)kBlk);
  EXPECT_EQ(file_size(db_->trn()), ECI_TRN_MAX_BYTES);
  EXPECT_EQ(eci_bm_trn_append(bm(), b.data(), &off, &len), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_APPEND);
  EXPECT_EQ(file_size(db_->trn()), ECI_TRN_MAX_BYTES);

  /* A commit whose item block still fits but whose commit block would not. */
  ASSERT_TRUE(cut_file(db_->trn(), ECI_TRN_MAX_BYTES - kBlk));
  bm()->bm_cnt[ECI_BM_AREA_TRN].bcnt = 0;
  ecitrnent_t e{2, 1};
  ecitrnimg_t img = sample_img(1);
  ecitrnpos_t pos;
  EXPECT_EQ(eci_bm_trn_write_commit(bm(), &img, &e, 1, &pos), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_APPEND);
  EXPECT_EQ(file_size(db_->trn()), ECI_TRN_MAX_BYTES);
  EXPECT_EQ(bm()->bm_trn.tr_pos, 0u) << "the header still names no commit";
  ASSERT_TRUE(cut_file(db_->trn(), kBlk));
}

TEST_F(JournalTest, CreateEmptiesATransactionFileButKeepsAWal) {
  struct Case {
    const char *mode;
    int64_t size_after;  /* -1: unchanged */
  } cases[] = {{"", kBlk}, {"WAL=on;", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    db_.reset();
    for (const char *f : {"db.dat", "db.trn", "db.wal", "db.map"}) remove((dir_ / f).c_str());
    make(c.mode);
    std::vector<ecitrnent_t> ent;
    ASSERT_EQ(write_txn(bm(), 3, &ent).tp_sz, (uint32_t)kBlk);
    int64_t before = file_size(db_->journal());
    ASSERT_EQ(eci_bm_trn_create(bm()), 0) << eci_error_msg();
    EXPECT_EQ(file_size(db_->journal()), c.size_after < 0 ? before : c.size_after);
    EXPECT_EQ(bm()->bm_trn.tr_ccnt, c.size_after < 0 ? 1 : 0);
    EXPECT_EQ(jbcnt(), c.size_after < 0 ? 5u : 0u);
  }
}

TEST_F(JournalTest, JournalShorterThanItsHeaderIsTakenAsEmpty) {
  for (const char *mode : {"", "WAL=on;"}) {
    SCOPED_TRACE(mode);
    db_.reset();
    for (const char *f : {"db.dat", "db.trn", "db.wal", "db.map"}) remove((dir_ / f).c_str());
    make(mode);
    ASSERT_TRUE(cut_file(db_->journal(), 100));
    ASSERT_EQ(eci_bm_trn_create(bm()), 0) << eci_error_msg();
    EXPECT_EQ(file_size(db_->journal()), kBlk);
    ASSERT_EQ(eci_bm_trn_open(bm()), 0) << eci_error_msg();
  }
}

TEST_F(JournalTest, NewJournalOfAnOpenedDatabaseIsPartOne) {
  make("");
  ASSERT_TRUE(db_->reopen());
  ASSERT_EQ(remove(db_->trn().c_str()), 0);
  ASSERT_EQ(eci_bm_trn_create(bm()), 0) << eci_error_msg();
  std::vector<uint8_t> h = read_bytes(db_->trn(), 0, kBlk);
  ASSERT_EQ(h.size(), (size_t)kBlk);
  EXPECT_EQ(le32(h, ECI_BMH_PART), 1u);
  EXPECT_EQ(le32(h, ECI_BMH_BCNT), 0u);
  ASSERT_TRUE(db_->reopen());
  ASSERT_EQ(eci_bm_trn_open(bm()), 0) << eci_error_msg();
  EXPECT_EQ(bm()->bm_part[ECI_BM_AREA_TRN], 1);
}

TEST_F(JournalTest, ExistsOnlyWhenNotEmpty) {
  make("");
  EXPECT_EQ(eci_bm_trn_exist(bm()), 1);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 1), 0);
  EXPECT_EQ(file_size(db_->trn()), 0);
  EXPECT_EQ(eci_bm_trn_exist(bm()), 0);
  ASSERT_EQ(eci_bm_trn_close_prev(bm()), 0);
  remove(db_->trn().c_str());
  EXPECT_EQ(eci_bm_trn_exist(bm()), 0);
  EXPECT_EQ(eci_bm_trn_size(bm()), -1) << "not open";
  EXPECT_EQ(last_code(), ECI_TRN_E_ARG);
}

TEST_F(JournalTest, DropRawMarksThePartOnDisk) {
  make("");
  ASSERT_EQ(eci_bm_trn_drop_raw(bm()), 0);
  EXPECT_EQ(peek(db_->trn(), ECI_BMH_PSTAT) & ECI_BM_PSTAT_MARK, 1);
}

/* CHECK_PREV keeps an applied transaction file as "db.trn_". */
TEST_F(JournalTest, CheckPrevRenamesAndReplaces) {
  make("CHECK_PREV=on;CHECK_CRC=on;");
  std::vector<ecitrnent_t> ent;
  ecitrnpos_t first = write_txn(bm(), 2, &ent, 2, 1, 1);
  ASSERT_EQ(first.tp_sz, (uint32_t)kBlk);
  std::string journal = dir_.get("db.trn");
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0) << eci_error_msg();
  EXPECT_FALSE(dir_.exists("db.trn"));
  EXPECT_EQ(dir_.get("db.trn_"), journal);
  EXPECT_EQ(bm()->bm_io[ECI_BM_AREA_TRN], nullptr);

  /* A begin that ends without a commit leaves the previous file alone. */
  ASSERT_EQ(eci_bm_trn_create(bm()), 0) << eci_error_msg();
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  EXPECT_EQ(dir_.get("db.trn_"), journal);
  EXPECT_EQ(file_size(db_->trn()), kBlk) << "nothing changed on disk";

  ASSERT_EQ(eci_bm_trn_create(bm()), 0);
  EXPECT_EQ(file_size(db_->trn()), kBlk);
  ecitrnpos_t second = write_txn(bm(), 4, &ent, 10, 1, 2);
  ASSERT_EQ(second.tp_sz, (uint32_t)kBlk);
  journal = dir_.get("db.trn");
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  EXPECT_EQ(dir_.get("db.trn_"), journal) << "the newer journal replaces the older";

  /* An empty journal changes nothing. */
  ASSERT_EQ(eci_bm_trn_create(bm()), 0);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 1), 0);
  EXPECT_EQ(file_size(db_->trn()), 0);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  EXPECT_EQ(dir_.get("db.trn_"), journal);

  ASSERT_EQ(eci_bm_trn_open_prev(bm()), 1) << eci_error_msg();
  EXPECT_EQ(bm()->bm_trn.tr_ccnt, 1);
  EXPECT_EQ(bm()->bm_trn.tr_tstat, 'W');
  EXPECT_EQ(bm()->bm_trn.tr_bno, second.tp_bno);
  ecitrnimg_t img;
  EXPECT_EQ(eci_bm_trn_read_commit(bm(), &second, &img, nullptr, 0), 4);
  ASSERT_EQ(eci_bm_trn_close_prev(bm()), 0);

  ASSERT_TRUE(flip(db_->prev(), 300));
  EXPECT_EQ(eci_bm_trn_open_prev(bm()), -1) << "a damaged header";
  EXPECT_EQ(last_code(), ECI_BM_E_CRC);
  EXPECT_EQ(bm()->bm_io[ECI_BM_AREA_TRN], nullptr);

  char buf[512];
  ASSERT_EQ(eci_bm_trn_remove_prev_file(bm(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), db_->prev());
  EXPECT_FALSE(dir_.exists("db.trn_"));
  EXPECT_EQ(eci_bm_trn_open_prev(bm()), 0);
}

TEST_F(JournalTest, WithoutCheckPrevDropTruncates) {
  make("");
  std::vector<ecitrnent_t> ent;
  ASSERT_EQ(write_txn(bm(), 2, &ent).tp_sz, (uint32_t)kBlk);
  ASSERT_TRUE(dir_.put("db.trn_", "older"));
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  EXPECT_EQ(file_size(db_->trn()), 0);
  char buf[512];
  ASSERT_EQ(eci_bm_trn_remove_prev_file(bm(), buf, sizeof buf), 0);
  EXPECT_TRUE(dir_.exists("db.trn_")) << "only removed with CHECK_PREV";
}

/* The data file after a crash in the copy of the last transaction: one
 * block as committed, one damaged, one never written. */
TEST_F(JournalTest, CompareAndRepairFromThePreviousFile) {
  make("CHECK_PREV=on;");
  std::vector<ecitrnent_t> ent;
  ecitrnpos_t pos = write_txn(bm(), 3, &ent, 2, 1);
  ASSERT_EQ(pos.tp_sz, (uint32_t)kBlk);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  bm()->bm_cnt[ECI_BM_AREA_DAT].bcnt = 4;
  std::vector<uint8_t> bad(kBlk, 0xEE);
  ASSERT_EQ(eci_bm_write(bm(), ECI_BM_AREA_DAT, 2, page_of(2).data()), 0);
  ASSERT_EQ(eci_bm_write(bm(), ECI_BM_AREA_DAT, 3, bad.data()), 0);
  ASSERT_TRUE(cut_file(db_->dat(), 4 * kBlk));

  ASSERT_EQ(eci_bm_trn_open_prev(bm()), 1);
  std::set<uint32_t> discarded;
  auto note = [](void *arg, uint32_t dno) {
    ((std::set<uint32_t> *)arg)->insert(dno);
    return 0;
  };
  EXPECT_EQ(eci_bm_trn_compare_repair(bm(), &pos, note, &discarded), 2) << eci_error_msg();
  EXPECT_EQ(discarded, (std::set<uint32_t>{2, 3, 4}));
  for (uint32_t dno : {2u, 3u, 4u})
    EXPECT_EQ(read_bytes(db_->dat(), (int64_t)dno * kBlk, kBlk), page_of(dno)) << dno;
  EXPECT_EQ(eci_bm_trn_compare_repair(bm(), &pos, nullptr, nullptr), 0) << "nothing left to repair";

  auto refuse = [](void *, uint32_t) { return -1; };
  EXPECT_EQ(eci_bm_trn_compare_repair(bm(), &pos, refuse, nullptr), -1);
  EXPECT_TRUE(code_recorded(ECI_TRN_E_DISCARD));
  EXPECT_EQ(last_code(), ECI_TRN_E_APPLY);
}

TEST_F(JournalTest, CompareAndRepairRefusesBlocksBeyondTheSizeLimit) {
  make("CHECK_PREV=on;SIZE_DAT=30B;");
  std::vector<ecitrnent_t> ent;
  ecitrnpos_t pos = write_txn(bm(), 2, &ent, 20, 10);
  ASSERT_EQ(pos.tp_sz, (uint32_t)kBlk);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 0), 0);
  ASSERT_EQ(eci_bm_trn_open_prev(bm()), 1);
  EXPECT_EQ(eci_bm_trn_compare_repair(bm(), &pos, nullptr, nullptr), -1);
  EXPECT_TRUE(code_recorded(ECI_TRN_E_LIMIT));
  EXPECT_EQ(last_code(), ECI_TRN_E_APPLY);
}

/* A WAL commit as the transaction manager completes it: the map takes the
 * entries and the header the map's CRC and size. */
ecitrnpos_t wal_commit(ecibm_t *bm, int32_t n, uint32_t first_dno, std::vector<ecitrnent_t> *ent) {
  ecitrnpos_t pos = write_txn(bm, n, ent, first_dno, 1);
  if (pos.tp_sz == 0) return pos;
  ecitrnimg_t img = sample_img(n);
  if (eci_map_append(bm->bm_map, &img, ent->data(), &pos) != 0) return ecitrnpos_t{};
  ecimapinfo_t info;
  if (eci_map_info(bm->bm_map, &info) != 1) return ecitrnpos_t{};
  bm->bm_trn.tr_map_crc = info.mi_crc;
  bm->bm_trn.tr_map_size = info.mi_maplen;
  bm->bm_trn.tr_map_cnt = info.mi_cnt;
  if (eci_bm_trn_write_header(bm) != 0) return ecitrnpos_t{};
  return pos;
}

/* After a rollback the WAL is longer than its committed blocks. The cut
 * puts it back, so the next commit's records follow the last committed
 * one and later page images cannot land on them. */
TEST_F(JournalTest, WalCutBackToTheCommittedLength) {
  make("WAL=on;CHECK_CRC=on;");
  std::vector<ecitrnent_t> a;
  ecitrnpos_t pa = wal_commit(bm(), 2, 10, &a);
  ASSERT_EQ(pa.tp_bno, 4u) << eci_error_msg();
  EXPECT_EQ(file_size(db_->wal()), 5 * kBlk);

  for (uint32_t dno : {20u, 21u, 22u}) ASSERT_NE(put_page(bm(), dno), 0u);
  EXPECT_EQ(file_size(db_->wal()), 8 * kBlk);
  EXPECT_EQ(eci_bm_trn_wal_cut(bm()), 1) << eci_error_msg();
  EXPECT_EQ(file_size(db_->wal()), 5 * kBlk);
  EXPECT_EQ(jbcnt(), 4u);
  EXPECT_EQ(eci_bm_trn_wal_cut(bm()), 0);

  /* The transaction begin cuts too. */
  for (uint32_t dno : {20u, 21u}) ASSERT_NE(put_page(bm(), dno), 0u);
  ASSERT_EQ(eci_bm_trn_create(bm()), 0);
  EXPECT_EQ(file_size(db_->wal()), 5 * kBlk);

  std::vector<ecitrnent_t> b;
  ecitrnpos_t pb = wal_commit(bm(), 3, 30, &b);
  ASSERT_EQ(pb.tp_bno, 9u) << eci_error_msg();
  for (const ecitrnpos_t &p : {pa, pb}) {
    ecitrnimg_t img;
    std::vector<ecitrnent_t> got(3);
    EXPECT_GT(eci_bm_trn_read_commit(bm(), &p, &img, got.data(), 3), 0) << eci_error_msg();
  }
  ecitrnent_t e;
  ASSERT_EQ(eci_map_search(bm()->bm_map, 10, &e), 1);
  EXPECT_EQ(e.te_tno, 1u);
  ASSERT_EQ(eci_map_search(bm()->bm_map, 32, &e), 1);
  EXPECT_EQ(e.te_tno, 7u);
}

TEST_F(JournalTest, WalCutOnlyForAnOpenWal) {
  make("");
  EXPECT_EQ(eci_bm_trn_wal_cut(bm()), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_ARG);
  EXPECT_EQ(eci_bm_trn_wal_cut(nullptr), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_ARG);
}

/* A commit written after blocks left behind by a rollback takes the block
 * numbers it really lands on. */
TEST_F(JournalTest, CommitAfterAnUncutTailKeepsNumbersTrue) {
  make("WAL=on;");
  for (uint32_t dno : {20u, 21u, 22u}) ASSERT_NE(put_page(bm(), dno), 0u);
  bm()->bm_cnt[ECI_BM_AREA_TRN].bcnt = 1;
  ecitrnent_t e{20, 1};
  ecitrnimg_t img = sample_img(1);
  ecitrnpos_t pos;
  ASSERT_EQ(eci_bm_trn_write_commit(bm(), &img, &e, 1, &pos), 0);
  EXPECT_EQ(pos.tp_bno, 5u);
  EXPECT_EQ(jbcnt(), 5u);
  EXPECT_EQ(le32(read_bytes(db_->wal(), 4 * kBlk, kBlk), 16), 4u);
}

/* A look at the journal's name that began before this process became the
 * journal's only writer saw a length another process may have changed
 * since: it must not be remembered for the writer's appends. The driver's
 * look is stretched so that, between it and its end, another process
 * commits (three blocks appended) and this one takes the reserved lock. */
struct LookRace {
  static inline ecibm_t *bm = nullptr;
  static inline std::string journal;
  static int isfile(const char *path, eciiofinfo_t *info) {
    int rc = eci_g_iodrv_fio.isfile(path, info);
    if (bm != nullptr) {
      std::ofstream(journal, std::ios::binary | std::ios::app)
          .write(std::string(3 * kBlk, 'x').data(), 3 * kBlk);
      eci_bm_trn_len_trust(bm, 1);
      bm = nullptr;
    }
    return rc;
  }
};

TEST_F(JournalTest, LookBeforeTheWriterBeganIsNotRemembered) {
  make("");
  ASSERT_EQ(bm()->bm_par->wp_drvno, ECI_IODRV_FIO);
  eci_bm_trn_len_trust(bm(), 0);
  LookRace::bm = bm();
  LookRace::journal = db_->trn();
  ecibmtrn_t t;
  {
    BrokenDriver slow([](eciiodrv_t &d) { d.isfile = LookRace::isfile; });
    ASSERT_GE(eci_bm_trn_peek(bm(), &t), 0) << eci_error_msg();
  }
  EXPECT_EQ(eci_bm_trn_size(bm()), file_size(db_->trn()));
  EXPECT_EQ(eci_bm_trn_size(bm()), 4 * kBlk);
  eci_bm_trn_len_trust(bm(), 0);
}

/* Page images a write-back held back go out with the commit records when
 * the records follow them, or on their own first when blocks a rollback
 * left lie between; either way they land on the blocks the entries name. */
TEST_F(JournalTest, CommitAfterHeldImages) {
  const struct {
    const char *what;
    int tail;          // blocks a rollback left behind bcnt
    uint32_t commit;   // the commit block's number
  } cases[] = {
      {"right behind the images", 0, 4},
      {"behind an uncut tail", 4, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    make("WAL=on;");
    for (int i = 0; i < c.tail; i++) ASSERT_NE(put_page(bm(), 90 + (uint32_t)i), 0u);
    bm()->bm_cnt[ECI_BM_AREA_TRN].bcnt = 2;
    std::vector<uint8_t> held = page_of(20);
    const std::vector<uint8_t> second = page_of(21);
    held.insert(held.end(), second.begin(), second.end());
    ecitrnent_t ent[] = {{20, 1}, {21, 2}};
    ecitrnimg_t img = sample_img(2);
    ecitrnpos_t pos;
    ASSERT_EQ(eci_bm_trn_write_commit_after(bm(), 1, 2, held.data(), &img, ent, 2, &pos), 0)
        << eci_error_msg();
    EXPECT_EQ(pos.tp_bno, c.commit);
    EXPECT_EQ(jbcnt(), c.commit);
    EXPECT_EQ(file_size(db_->wal()), (int64_t)(c.commit + 1) * kBlk);
    EXPECT_EQ(read_bytes(db_->wal(), kBlk, kBlk), page_of(20));
    EXPECT_EQ(read_bytes(db_->wal(), 2 * kBlk, kBlk), page_of(21));
    ecitrnimg_t got_img;
    std::vector<ecitrnent_t> got(3);
    ASSERT_EQ(eci_bm_trn_read_commit(bm(), &pos, &got_img, got.data(), 3), 2) << eci_error_msg();
    EXPECT_EQ(got[1].te_dno, 21u);
    EXPECT_EQ(got[1].te_tno, 2u);
    db_.reset();
    remove((dir_ / "db.dat").c_str());
    remove((dir_ / "db.wal").c_str());
    remove((dir_ / "db.map").c_str());
  }
}

TEST_F(JournalTest, WalCheckAgainstTheMap) {
  make("WAL=on;");
  ASSERT_EQ(eci_map_clear(bm()->bm_map), 0);
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), 0) << "a WAL without commits";
  ecimapinfo_t info;
  ASSERT_EQ(eci_map_info(bm()->bm_map, &info), 1);

  std::vector<ecitrnent_t> ent;
  ASSERT_EQ(wal_commit(bm(), 2, 10, &ent).tp_sz, (uint32_t)kBlk);
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), 1) << eci_error_msg();
  ASSERT_TRUE(db_->reopen());
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), 1) << eci_error_msg();

  /* The map moved on without the header. */
  ecitrnimg_t img = sample_img(1);
  ecitrnpos_t pos{0, 0, 0};
  ecitrnent_t e{99, 3};
  ASSERT_EQ(eci_map_append(bm()->bm_map, &img, &e, &pos), 0);
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_MAP_DIFF);

  /* The map file deleted. */
  ASSERT_TRUE(db_->reopen());
  remove(db_->map().c_str());
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), -1);
  EXPECT_EQ(last_code(), ECI_TRN_E_MAP_EMPTY);

  /* The WAL emptied by a check-point: the map is cleared. */
  ASSERT_EQ(eci_map_append(bm()->bm_map, &img, &e, &pos), 0);
  ASSERT_EQ(eci_bm_trn_drop(bm(), 1), 0);
  EXPECT_EQ(file_size(db_->wal()), 0);
  ASSERT_EQ(eci_map_append(bm()->bm_map, &img, &e, &pos), 0);
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), 0);
  ASSERT_EQ(eci_map_info(bm()->bm_map, &info), 1);
  EXPECT_EQ(info.mi_cnt, 0u);

  /* No WAL file at all. */
  ASSERT_EQ(eci_map_append(bm()->bm_map, &img, &e, &pos), 0);
  ASSERT_EQ(eci_bm_trn_close_prev(bm()), 0);
  remove(db_->wal().c_str());
  EXPECT_EQ(eci_bm_trn_wal_check(bm()), 0);
  ASSERT_EQ(eci_map_info(bm()->bm_map, &info), 1);
  EXPECT_EQ(info.mi_cnt, 0u);
}

/* A failed flush or write is reported, and the journal refuses further
 * writes: what reached the disk is unknown. */
TEST_F(JournalTest, FailedFlushOrWriteStaysFailed) {
  struct Case {
    const char *what;
    bool sync, write;
    int code;
  } cases[] = {{"flush", true, false, ECI_TRN_E_FLUSH}, {"write", false, true, ECI_TRN_E_APPEND}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    db_.reset();
    for (const char *f : {"db.dat", "db.trn"}) remove((dir_ / f).c_str());
    make("TRAN_SYNC=on;");
    std::vector<ecitrnent_t> ent;
    ASSERT_NE(put_page(bm(), 5), 0u);
    ent.push_back(ecitrnent_t{5, 1});
    ecitrnimg_t img = sample_img(1);
    ecitrnpos_t pos;
    {
      FaultyDriver faulty;
      faulty.fail_sync(c.sync);
      faulty.fail_write(c.write);
      EXPECT_EQ(eci_bm_trn_write_commit(bm(), &img, ent.data(), 1, &pos), -1);
      EXPECT_EQ(last_code(), c.code);
    }
    EXPECT_EQ(bm()->bm_trn.tr_tstat, 0) << "no commit is taken as written";
    std::vector<uint8_t> b(kBlk);
    uint32_t off, len;
    EXPECT_EQ(eci_bm_trn_append(bm(), b.data(), &off, &len), -1);
    EXPECT_NE(last_code(), 0);
    EXPECT_EQ(eci_bm_trn_write_header(bm()), -1);
    EXPECT_NE(last_code(), 0);
    EXPECT_EQ(eci_bm_trn_drop(bm(), 1), -1);
    EXPECT_NE(last_code(), 0);
  }
}

}  // namespace
