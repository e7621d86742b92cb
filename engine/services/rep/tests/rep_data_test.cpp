/*
 * Column data replicated over real loopback connections, both directions
 * (a master-mode client pushing to the service, a slave-mode client
 * pulling from it), plain and compressed: the first batch carries the
 * newest sample only, later batches every new sample with its time; rate
 * changes split a rate-history column's batch; restarted and overrun
 * columns start over; databases keyed by binary keys or column indexes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rep_test_util.h"

namespace {

using rept::Rec;
using rept::kNs;
using rept::read_col;
using rept::T0;

struct Way {
  const char *mode;     /* the client's MODE */
  const char *compress; /* COMPRESS */
};

class RepData : public rept::Pair, public ::testing::WithParamInterface<Way> {
 protected:
  bool client_is_master() const { return GetParam().mode[0] == 'M' || GetParam().mode[0] == 'm'; }
  sdtsdb_t *master() const { return client_is_master() ? cl_db_ : sv_db_; }
  sdtsdb_t *slave() const { return client_is_master() ? sv_db_ : cl_db_; }
  std::string conn(const std::string &cols) const {
    return connect(GetParam().mode, cols, std::string("COMPRESS=") + GetParam().compress + ";");
  }
};

/* The newest n records of v. */
std::vector<Rec> tail(const std::vector<Rec> &v, size_t n) {
  return std::vector<Rec>(v.end() - (ptrdiff_t)std::min(n, v.size()), v.end());
}

TEST_P(RepData, FirstBatchNewestOnlyThenEverySampleOfEveryKind) {
  std::vector<int32_t> m = make_cols(master());
  fill(master(), m, 1, 10);
  start_service();
  rept::Driven d(conn("h,m,lf,lv"), cl_db_);
  ASSERT_TRUE(d.ok()) << eci_error_code() << " " << eci_error_msg();
  ASSERT_EQ(d.start(), 0) << eci_error_code() << " " << eci_error_msg();

  /* The slave made the columns it lacked from the master's strings. */
  std::vector<int32_t> s;
  for (const rept::ColDef &c : rept::kCols) {
    s.push_back(sdts_get_col(slave(), c.name));
    ASSERT_GT(s.back(), 0) << c.name;
  }
  ASSERT_EQ(d.step(), 0) << eci_error_code() << " " << eci_error_msg();
  for (size_t k = 0; k < m.size(); k++) {
    std::vector<Rec> want = tail(read_col(master(), m[k]), 1);
    EXPECT_EQ(read_col(slave(), s[k]), want) << rept::kCols[k].name;
  }

  fill(master(), m, 11, 40);
  ASSERT_EQ(d.step(), 0) << eci_error_code() << " " << eci_error_msg();
  if (client_is_master()) {
    /* The frame that left behind its request line: compressed on request. */
    const ecicsdbuf_t *b = d.cl()->send;
    const char *eol = (const char *)memmem(b->data, (size_t)b->len, "\r\n", 2);
    ASSERT_NE(eol, nullptr);
    EXPECT_EQ(eol[2 + 2] != 0, d.rep()->compress == 1);
  }
  for (size_t k = 0; k < m.size(); k++)
    EXPECT_EQ(read_col(slave(), s[k]), tail(read_col(master(), m[k]), 31)) << rept::kCols[k].name;

  /* Nothing new: nothing sent, nothing inserted. */
  ASSERT_EQ(d.step(), 0);
  if (!client_is_master()) {
    EXPECT_STREQ(d.cl()->res->msg, "Column no data.");
  }
  for (size_t k = 0; k < m.size(); k++) EXPECT_EQ(read_col(slave(), s[k]).size(), 31u);
}

INSTANTIATE_TEST_SUITE_P(Ways, RepData,
                         ::testing::Values(Way{"M", "N"}, Way{"master", "yes"}, Way{"S", "N"}, Way{"slave", "Y"}),
                         [](const ::testing::TestParamInfo<Way> &i) {
                           return std::string(i.param.mode[0] == 'M' || i.param.mode[0] == 'm' ? "Push" : "Pull") +
                                  (i.param.compress[0] == 'Y' || i.param.compress[0] == 'y' ? "Compressed" : "Plain");
                         });

/* The sections of a column data frame: (kind, count, last position). */
struct SecHead {
  int kind;
  uint32_t count;
  uint64_t last;
  bool operator==(const SecHead &o) const { return kind == o.kind && count == o.count && last == o.last; }
};
std::ostream &operator<<(std::ostream &os, const SecHead &s) {
  return os << "{" << s.kind << "," << s.count << "," << s.last << "}";
}
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
std::vector<SecHead> sections(const char *payload, int len) {
  std::vector<SecHead> out;
  const uint8_t *p = (const uint8_t *)payload;
  for (int at = 0; at + REP_SEC_HDR <= len;) {
    uint32_t n = be32(p + at + 6);
    out.push_back({p[at + 1], be32(p + at + 10), (uint64_t)be32(p + at + 14) << 32 | be32(p + at + 18)});
    at += REP_SEC_HDR + (int)n;
  }
  return out;
}

/* The frame a driven master-mode client sent last: after the request line. */
std::vector<SecHead> sent_sections(const rept::Driven &d) {
  const ecicsdbuf_t *b = d.cl()->send;
  const char *eol = (const char *)memmem(b->data, (size_t)b->len, "\r\n", 2);
  if (eol == nullptr) return {};
  int at = (int)(eol + 2 - b->data) + ECI_CS_HDR_SIZE;
  return sections(b->data + at, b->len - at);
}

using RepRate = rept::Pair;

TEST_F(RepRate, RateChangeSplitsTheBatchAndTimesFollow) {
  int32_t mid = sdts_create_col(cl_db_, "m", rept::kCols[1].par);
  ASSERT_GT(mid, 0);
  for (int32_t i = 1; i <= 10; i++) ASSERT_EQ(sdts_insert(cl_db_, mid, i == 1 ? T0 : 0, &i, 1), 1);
  start_service();
  rept::Driven d(connect("M", "m"), cl_db_);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.start(), 0) << eci_error_msg();
  ASSERT_EQ(d.step(), 0) << eci_error_msg();
  EXPECT_EQ(sent_sections(d), (std::vector<SecHead>{{REP_SEC_ONE, 1, 10}}));

  for (int32_t i = 11; i <= 12; i++) ASSERT_EQ(sdts_insert(cl_db_, mid, 0, &i, 1), 1);
  ASSERT_EQ(sdts_set_smpl_rate(cl_db_, "m", 5), 0) << sd_get_err();
  for (int32_t i = 13; i <= 15; i++) ASSERT_EQ(sdts_insert(cl_db_, mid, 0, &i, 1), 1);
  ASSERT_EQ(d.step(), 0) << eci_error_msg();
  EXPECT_EQ(sent_sections(d),
            (std::vector<SecHead>{{REP_SEC_BLOCK, 2, 12}, {REP_SEC_ONE, 1, 13}, {REP_SEC_BLOCK, 2, 15}}));

  int32_t sid = sdts_get_col(sv_db_, "m");
  ASSERT_GT(sid, 0);
  EXPECT_EQ(read_col(sv_db_, sid), tail(read_col(cl_db_, mid), 6));
  sdtscolinfo_t *ci = sdts_get_col_info(sv_db_, sid);
  ASSERT_NE(ci, nullptr);
  EXPECT_DOUBLE_EQ(ci->hmsmpl, 5.0);
  sdts_free_col_info(ci);
}

TEST_F(RepRate, RestartedAndOverrunColumnsStartOverWithTheirNewestSample) {
  int32_t h = sdts_create_col(cl_db_, "h", rept::kCols[0].par);
  int32_t lf = sdts_create_col(cl_db_, "lf", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=8");
  ASSERT_GT(h, 0);
  ASSERT_GT(lf, 0);
  auto put = [&](int i, uint64_t hts) {
    double d = i;
    ASSERT_GE(sdts_insert(cl_db_, h, hts, &d, 1), 0);
    ASSERT_GE(sdts_insert(cl_db_, lf, T0 + (uint64_t)i * kNs, &d, 1), 0);
  };
  for (int i = 1; i <= 3; i++) put(i, i == 1 ? T0 : 0);
  start_service();
  rept::Driven d(connect("M", "h,lf"), cl_db_);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.start(), 0) << eci_error_msg();
  ASSERT_EQ(d.step(), 0) << eci_error_msg();

  /* The H clock starts again an hour later (its ring restarts), and more
   * L samples arrive than the ring holds before the next batch. */
  put(4, T0 + 3600 * kNs);
  for (int i = 5; i <= 20; i++) put(i, 0);
  ASSERT_EQ(d.step(), 0) << eci_error_msg();
  EXPECT_EQ(sent_sections(d), (std::vector<SecHead>{{REP_SEC_ONE, 1, 17}, {REP_SEC_BLOCK, 1, 20}}));
  EXPECT_EQ(tail(read_col(sv_db_, sdts_get_col(sv_db_, "h")), 1), tail(read_col(cl_db_, h), 1));
  EXPECT_EQ(tail(read_col(sv_db_, sdts_get_col(sv_db_, "lf")), 1), tail(read_col(cl_db_, lf), 1));

  /* And go on from there. */
  put(21, 0);
  ASSERT_EQ(d.step(), 0) << eci_error_msg();
  EXPECT_EQ(sent_sections(d), (std::vector<SecHead>{{REP_SEC_BLOCK, 1, 18}, {REP_SEC_BLOCK, 1, 21}}));
  EXPECT_EQ(read_col(sv_db_, sdts_get_col(sv_db_, "h")), tail(read_col(cl_db_, h), 2));
}

/* Databases whose columns are named by binary keys or by their index:
 * the names travel as hexadecimal text or decimal numbers. */
struct KeyRule {
  const char *db_par;
  const char *names[2];  /* as the engine takes them */
  const char *cols;      /* COLS */
  const char *bad_cols;  /* a COLS naming no column */
};

class RepKeys : public rept::Pair, public ::testing::WithParamInterface<KeyRule> {
 protected:
  std::string sv_par() override { return GetParam().db_par; }
  std::string cl_par() override { return GetParam().db_par; }
};

TEST_P(RepKeys, BinaryKeysAndIndexesResolveAndAreMadeOnTheSlave) {
  const KeyRule &r = GetParam();
  int32_t ids[2];
  for (int k = 0; k < 2; k++) {
    ids[k] = sdts_create_col(sv_db_, r.names[k], "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64");
    ASSERT_GT(ids[k], 0) << sd_get_err() << " " << sd_get_err_msg();
  }
  start_service();
  {
    rept::Driven bad(connect("S", r.bad_cols), cl_db_);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad.start(), -1);
    EXPECT_EQ(eci_error_code(), REP_E_NO_COL) << eci_error_msg();
  }
  rept::Driven d(connect("S", r.cols), cl_db_);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d.start(), 0) << eci_error_msg();
  ecirepslv_t *s = d.rep()->slv;
  ASSERT_EQ(s->matched, 2);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(s->cols[k].mcid, ids[k]);
    int32_t cid = 0;
    EXPECT_EQ(sdts_is_exists_col(cl_db_, r.names[k], &cid), 1);
    EXPECT_EQ(cid, s->cols[k].cid);
    double v = 7 + k;
    ASSERT_EQ(sdts_insert(sv_db_, ids[k], T0, &v, 1), 1);
  }
  ASSERT_EQ(d.step(), 0) << eci_error_msg();
  for (int k = 0; k < 2; k++) EXPECT_EQ(read_col(cl_db_, s->cols[k].cid), read_col(sv_db_, ids[k]));
}

const int32_t kIdx[2] = {5, 9};
INSTANTIATE_TEST_SUITE_P(Rules, RepKeys,
                         ::testing::Values(KeyRule{"COL_KEY_ID_SIZE=4;", {"\x01\x02\x03\x04", "abcd"},
                                                   " 01020304 ,61626364", "0102030"},
                                           KeyRule{"COL_SPEC_ID=Y;", {(const char *)&kIdx[0], (const char *)&kIdx[1]},
                                                   "5,9", "6"}),
                         [](const ::testing::TestParamInfo<KeyRule> &i) {
                           return std::string(i.index == 0 ? "BinaryKeys" : "ColumnIndexes");
                         });

}  // namespace
