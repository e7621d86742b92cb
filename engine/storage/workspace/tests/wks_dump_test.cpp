// Workspace dump files: a round trip of several index kinds (B-trees,
// multi-value, memory window) into a missing
// workspace (created with the dump's language) and into existing indexes,
// the refusals of a damaged dump, one byte edit per header field, the
// header read and written as its raw 92 bytes, and the refusal of a
// seventeenth index record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_file_util.h"
#include "eci_mw.h"
#include "wks_test_util.h"

namespace {

/* A multi-value index with int32 keys and values in rows. */
eciwidxcre_t mt_record() {
  eciwidxcre_t r;
  memset(&r, 0, sizeof r);
  r.wr_kind = ECIIDX_KIND_MT;
  r.wr_subkind = 1;
  r.wr_keytype = ECIDT_INT32;
  return r;
}

/* A memory window index of 8 pages over 16-byte log keys, keeping its
 * entries in its multi-value index. */
eciwidxcre_t mw_record() {
  eciwidxcre_t r = mt_record();
  r.wr_kind = ECIIDX_KIND_MW;
  r.wr_subkind = 5;
  r.wr_split = 100;
  r.wr_keytype = ECIDT_LOG;
  r.wr_kparm[0] = 8;
  r.wr_kparm[2] = 2;
  r.wr_kparm[5] = ECI_MW_KF_SEQ;
  return r;
}

class WksDumpTest : public WksTest {
 protected:
  std::string dump() const { return dir_.path() + "/ws.dump"; }
  std::string target(const std::string &extra = "") const {
    return "PATH=" + dir_.path() + ";NAME=copy;BLOCK_SIZE=4096;TRAN_SYNC=off;" + extra;
  }
  /* The source workspace with a unique B-tree, a B-tree with record-id
   * groups and a multi-value index, dumped whole into dump(). */
  void make_dump() {
    eciwks_t *w = fresh("LANG=EUC;TRAN_SYNC=off;");
    ASSERT_NE(w, nullptr);
    eciwidxcre_t groups = bt_record();
    groups.wr_worda = 2;
    groups.wr_wordb = 4;
    ASSERT_EQ(make_index(w, "uniq"), 0) << eci_error_msg();
    ASSERT_EQ(make_index(w, "groups", groups), 0) << eci_error_msg();
    ASSERT_EQ(make_index(w, "multi", mt_record()), 0) << eci_error_msg();
    ASSERT_EQ(make_index(w, "window", mw_record()), 0) << eci_error_msg();
    for (int32_t k = 0; k < 300; k++) {
      ASSERT_EQ(put(w, "uniq", k, (uint64_t)k * 3), 0) << eci_error_msg();
      ASSERT_EQ(put(w, "groups", k % 7, (uint64_t)k), 0) << eci_error_msg();
    }
    for (int32_t k = 0; k < 40; k++) {
      const void *keys[] = {&k, nullptr};
      std::string v(20 + k, (char)('a' + k % 26));
      ASSERT_EQ(eci_widx_insert_ext(w, "multi", keys, v.data(), (int32_t)v.size(), 1), 0)
          << eci_error_msg();
    }
    for (uint64_t k = 1; k <= 12; k++) {
      uint64_t key[2] = {k, 0};
      const void *keys[] = {key, nullptr};
      ASSERT_EQ(eci_widx_insert_ext(w, "window", keys, "vv", 2, 1), 0) << eci_error_msg();
    }
    DumpFile f;
    eciio_t *io = f.open(dump());
    ASSERT_EQ(eci_wks_export(w, io), 0) << eci_error_msg();
    for (const char *n : {"uniq", "groups", "multi", "window"}) ASSERT_EQ(eci_widx_export(w, n, io), 0) << n << eci_error_msg();
    f.close();
    ASSERT_EQ(eci_wks_close(w), 0);
  }
  /* Loads every record of dump() into target(); -1 at the first failure. */
  int load(int records = 4) {
    DumpFile f;
    eciio_t *io = f.open(dump());
    if (eci_wks_import(target().c_str(), io) != 0) return -1;
    eciwks_t *w = eci_wks_open(target().c_str());
    if (w == nullptr) return -1;
    int rc = 0;
    for (int i = 0; i < records && rc == 0; i++) rc = eci_widx_import(w, io, i);
    eci_wks_close(w);
    return rc;
  }
};

TEST_F(WksDumpTest, RoundTripCreatesTheWorkspaceAndReplacesExistingContent) {
  ASSERT_NO_FATAL_FAILURE(make_dump());
  std::vector<uint8_t> b = DumpFile::bytes(dump());
  ASSERT_GE(b.size(), 92u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "Corvanta");
  EXPECT_EQ(le32(b, 24), 4u);
  EXPECT_EQ(le32(b, 28), 92u);
  EXPECT_EQ(b[16], 1) << "language of the workspace";

  ASSERT_EQ(load(), 0) << eci_error_msg();
  eciwks_t *w = eci_wks_open(target().c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->wk_stm->stm_bm->bm_image[ECI_BMH_LANG], 1) << "created without the dump's language";
  EXPECT_EQ(records(w, "uniq"), 300);
  EXPECT_EQ(records(w, "groups"), 7);
  EXPECT_EQ(records(w, "multi"), 40);
  EXPECT_EQ(records(w, "window"), 12);
  eciidxdesc_t d;
  ASSERT_EQ(eci_wibt_search_info(w, "window", &d), 0);
  EXPECT_EQ(d.id_kparm[5], (uint32_t)ECI_MW_KF_SEQ) << "kind parameters lost";
  EXPECT_EQ(w->wk_cnt[0].wc_idxcnt, 4);
  // A key written after the load goes away with the next load: the
  // existing indexes are emptied first.
  ASSERT_EQ(put(w, "uniq", 5000, 1), 0);
  ASSERT_EQ(eci_wks_close(w), 0);
  ASSERT_EQ(load(), 0) << eci_error_msg();
  w = eci_wks_open(target().c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(records(w, "uniq"), 300);
  EXPECT_EQ(w->wk_cnt[0].wc_idxcnt, 4);
  // Another definition under the same name is refused and left alone.
  ASSERT_EQ(eci_widx_ddl(w, ECI_WIDX_DDL_DROP, "uniq", nullptr, nullptr, 0), 0);
  eciwidxcre_t other = bt_record();
  other.wr_keytype = ECIDT_INT64;
  ASSERT_EQ(make_index(w, "uniq", other), 0);
  DumpFile f;
  EXPECT_EQ(eci_widx_import(w, f.open(dump()), 0), -1);
  EXPECT_EQ(last_code(), ECI_WIDX_E_MISMATCH);
  EXPECT_EQ(records(w, "uniq"), 0);
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WksDumpTest, ExistingWorkspaceOfAnotherLanguageIsRefused) {
  ASSERT_NO_FATAL_FAILURE(make_dump());
  ASSERT_EQ(eci_wks_create(target("LANG=UTF-8;").c_str()), 0);
  DumpFile f;
  EXPECT_EQ(eci_wks_import(target().c_str(), f.open(dump())), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_LANG);
}

TEST_F(WksDumpTest, DamagedDumpIsRefusedFieldByField) {
  ASSERT_NO_FATAL_FAILURE(make_dump());
  const std::vector<uint8_t> good = DumpFile::bytes(dump());
  struct Case {
    const char *what;
    size_t off;
    std::vector<uint8_t> bytes;
    size_t cut;  /* keep only this many bytes; 0 keeps all */
    int code;
  } cases[] = {
      {"magic", 0, {'c'}, 0, ECI_WKS_E_DUMP},
      {"byte 8", 8, {1}, 0, ECI_WKS_E_DUMP},
      {"older version", 10, {0x06, 0x03}, 0, ECI_WKS_E_DUMP},
      {"language", 16, {9}, 0, ECI_WKS_E_LANG},
      {"count beyond the table", 24, {17}, 0, ECI_WKS_E_DUMP},
      {"offset inside the header", 28, {10, 0, 0, 0}, 0, ECI_WKS_E_DUMP},
      {"offset beyond the file", 32, {0, 0, 0, 0x7F}, 0, ECI_WKS_E_DUMP},
      {"truncated header", 0, {}, 50, ECI_WKS_E_DUMP_READ},
      {"truncated record", 0, {}, 200, ECI_WKS_E_DUMP},
      {"index name unterminated", 92 + 40, std::vector<uint8_t>(32, 'x'), 0, ECI_WKS_E_DUMP},
      {"index kind", 92, {9}, 0, ECI_WKS_E_DUMP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    eci_wks_delete(target().c_str());
    eci_error_clear_all();
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < c.bytes.size(); i++) b[c.off + i] = c.bytes[i];
    if (c.cut != 0) b.resize(c.cut);
    ASSERT_NO_FATAL_FAILURE(DumpFile::write(dump(), b));
    EXPECT_EQ(load(), -1);
    EXPECT_TRUE(code_recorded(c.code)) << eci_error_msg();
  }
  // A record number outside the count.
  ASSERT_NO_FATAL_FAILURE(DumpFile::write(dump(), good));
  ASSERT_EQ(load(1), 0) << eci_error_msg();
  eciwks_t *w = eci_wks_open(target().c_str());
  ASSERT_NE(w, nullptr);
  DumpFile f;
  eciio_t *io = f.open(dump());
  for (int32_t recno : {4, -1, 16}) {
    EXPECT_EQ(eci_widx_import(w, io, recno), -1) << recno;
    EXPECT_EQ(last_code(), ECI_WKS_E_DUMP_SEEK);
  }
  EXPECT_EQ(eci_wks_close(w), 0);
}

TEST_F(WksDumpTest, HeaderTravelsAsItsRaw92Bytes) {
  ASSERT_NO_FATAL_FAILURE(make_dump());
  const std::vector<uint8_t> good = DumpFile::bytes(dump());
  // Reading hands back the bytes as they are, damaged ones too: the checks
  // belong to decoding.
  std::vector<uint8_t> bad = good;
  memcpy(bad.data(), "Quorvant", 8);
  bad[24] = 40;
  ASSERT_NO_FATAL_FAILURE(DumpFile::write(dump(), bad));
  uint8_t raw[ECI_WKS_DUMP_HDR + 1];
  memset(raw, 0xEE, sizeof raw);
  {
    DumpFile f;
    ASSERT_EQ(eci_wks_read_dump_header(f.open(dump()), raw), 0) << eci_error_msg();
  }
  EXPECT_EQ(memcmp(raw, bad.data(), ECI_WKS_DUMP_HDR), 0);
  EXPECT_EQ(raw[ECI_WKS_DUMP_HDR], 0xEE) << "read beyond the 92 header bytes";
  eciwksdump_t h;
  EXPECT_EQ(eci_wks_decode_dump_header(raw, (int64_t)bad.size(), &h), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_DUMP);

  // Writing puts the given bytes at offset 0 and leaves the records alone.
  {
    DumpFile f;
    ASSERT_EQ(eci_wks_write_dump_header(f.open(dump()), good.data()), 0) << eci_error_msg();
  }
  EXPECT_EQ(DumpFile::bytes(dump()), good);
  ASSERT_EQ(eci_wks_decode_dump_header(good.data(), (int64_t)good.size(), &h), 0) << eci_error_msg();
  EXPECT_EQ(h.wd_count, 4u);
  uint8_t again[ECI_WKS_DUMP_HDR];
  eci_wks_encode_dump_header(&h, again);
  EXPECT_EQ(memcmp(again, good.data(), ECI_WKS_DUMP_HDR), 0) << "decode and encode disagree";

  // A header cut short, and no file at all.
  ASSERT_NO_FATAL_FAILURE(DumpFile::write(dump(), std::vector<uint8_t>(good.begin(), good.begin() + 91)));
  {
    DumpFile f;
    EXPECT_EQ(eci_wks_read_dump_header(f.open(dump()), raw), -1);
    EXPECT_EQ(last_code(), ECI_WKS_E_DUMP_READ);
  }
  eciio_t closed;
  memset(&closed, 0, sizeof closed);
  closed.io_drv = -1;
  EXPECT_EQ(eci_wks_read_dump_header(&closed, raw), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_DUMP_SEEK);
  EXPECT_EQ(eci_wks_write_dump_header(&closed, good.data()), -1);
  EXPECT_EQ(last_code(), ECI_WKS_E_DUMP_WRITE);
}

TEST_F(WksDumpTest, SeventeenthIndexRecordIsRefused) {
  eciwks_t *w = fresh("TRAN_SYNC=off;");
  ASSERT_NE(w, nullptr);
  DumpFile f;
  eciio_t *io = f.open(dump());
  ASSERT_EQ(eci_wks_export(w, io), 0);
  for (int i = 0; i <= ECI_WKS_DUMP_MAX; i++) {
    std::string n = "i" + std::to_string(i);
    ASSERT_EQ(make_index(w, n.c_str()), 0);
    ASSERT_EQ(put(w, n.c_str(), i, (uint64_t)i), 0);
    int rc = eci_widx_export(w, n.c_str(), io);
    if (i < ECI_WKS_DUMP_MAX) {
      ASSERT_EQ(rc, 0) << eci_error_msg();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(last_code(), ECI_WKS_E_DUMP_FULL);
    }
  }
  f.close();
  std::vector<uint8_t> b = DumpFile::bytes(dump());
  EXPECT_EQ(le32(b, 24), 16u);
  ASSERT_EQ(eci_wks_close(w), 0);
  ASSERT_EQ(load(ECI_WKS_DUMP_MAX), 0) << eci_error_msg();
}

}  // namespace
