/*
 * The service's side of column replication as a peer sees it on the wire:
 * the login's client kind, the request checks, the order of the six
 * commands and what each refusal answers; and damaged column data frames
 * (byte edits of captured frames), refused without inserting anything,
 * both by the slave part and by a service session.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rep_test_util.h"

namespace {

// Most significant byte first, as the frame and section headers hold their numbers: 11 becomes 00
// 00 00 0b.
std::string be32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = (char)(n >> (24 - 8 * i));
  return s;
}

/* A client frame of type holding payload. */
std::string frame(int type, const std::string &payload) {
  // The header is eight bytes: mark, type, two bytes left zero, then the payload length, which
  // does not count the header itself.
  std::string f(8, '\0');
  f[0] = (char)ECI_CS_MARK_CLIENT;
  f[1] = (char)type;
  f.replace(4, 4, be32((uint32_t)payload.size()));
  return f + payload;
}

/* "CMD args <size>\r\n" and the frame. */
std::string req(const std::string &cmd, int type, const std::string &payload) {
  // The size in the request line covers header and payload, unlike the length inside the frame.
  // For "RMCI 1" with the name a and its NUL, the payload is 2 and the line reads "RMCI 1 10".
  std::string f = frame(type, payload);
  return cmd + " " + std::to_string(f.size()) + "\r\n" + f;
}

// The NUL is built with an explicit length, because appending the literal "\0" would add nothing.
std::string z(const std::string &s) { return s + std::string(1, '\0'); }

TEST(RepDefs, ServiceAndClientDefinitions) {
  const ecisvdef_t *sv = eci_sv_get_svdefs(ECI_SVID_REP);
  // The lookup must return the global definition itself and not a copy, so the pointers are
  // compared.
  ASSERT_EQ(sv, &eci_g_rep_svdefs);
  EXPECT_STREQ(sv->name, "rep");
  // The three parts are packed into one number; 1 stands for 0.0.1.
  EXPECT_EQ(sv->major * 10000 + sv->minor * 100 + sv->patch, 1);
  EXPECT_EQ(sv->home_env, nullptr);
  EXPECT_STREQ(sv->conf_dir, "conf");
  EXPECT_STREQ(sv->conf_file, "rep.ini");
  EXPECT_STREQ(sv->passwd_file, "reppasswd");
  EXPECT_EQ(sv->port, 33441);
  EXPECT_EQ(sv->get_icfg, nullptr);
  // tokens counts the words of the request line including the command, and size_arg is the
  // position of the word that holds the frame size, 0 where no frame follows. "RMCI 2 12" has
  // three words with the size at position 2; "RMCD 0" has two words and no frame.
  struct Row {
    const char *name;
    int code, tokens, size_arg;
  } rows[] = {{"RMDI", 101, 1, 0}, {"RMCI", 102, 3, 2}, {"RMCD", 103, 2, 0},
              {"RSDI", 104, 2, 1}, {"RSCI", 105, 3, 2}, {"RSCD", 106, 3, 2}};
  ASSERT_EQ(sv->cmd_count, 6);
  for (int i = 0; i < 6; i++) {
    EXPECT_STREQ(sv->cmds[i].name, rows[i].name);
    EXPECT_EQ(sv->cmds[i].code, rows[i].code) << rows[i].name;
    EXPECT_EQ(sv->cmds[i].tokens, rows[i].tokens) << rows[i].name;
    EXPECT_EQ(sv->cmds[i].size_arg, rows[i].size_arg) << rows[i].name;
  }
  const ecicldef_t *cl = eci_cs_get_cldefs(ECI_SVID_REP);
  ASSERT_EQ(cl, &eci_g_rep_cldefs);
  EXPECT_STREQ(cl->name, "rep");
  // The login has to send this text as it is written here; RefusalsEndTheSession shows that the
  // lower-case form is turned away.
  EXPECT_STREQ(cl->kind, "Replication");
  EXPECT_EQ(cl->port, 33441);
  EXPECT_EQ(cl->value2, 2);
  EXPECT_NE(cl->start, nullptr);
  EXPECT_NE(cl->loop, nullptr);
  EXPECT_NE(cl->stop, nullptr);
}

class RepOrder : public rept::Pair {
 protected:
  void SetUp() override {
    // Runs first because the databases used below belong to the base fixture.
    rept::Pair::SetUp();
    ASSERT_GT(sdts_create_col(sv_db_, "a", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
    ASSERT_GT(sdts_create_col(sv_db_, "b", "COL_TYPE=L;DATA_TYPE=double;SAVE_COUNT=64"), 0);
    start_service();
    char par[4096];
    ASSERT_EQ(sdts_get_db_par(cl_db_, par, sizeof par), 0);
    // The client database's own parameter string, with its NUL, is what RSDI sends, so the
    // requests built on it pass the check of the column id rules.
    db_info_ = z(par);
  }
  /* Logs in and sends the requests; the reply lines until the service
   * closes the connection, then "closed". */
  std::vector<std::string> run(const std::vector<std::string> &reqs, const std::string &kind = "Replication") {
    std::vector<std::string> lines;
    svtest::RawClient raw("127.0.0.1", port_, dir_.path());
    // The login reply takes index 0, so the answer to request i stands at index i + 1.
    lines.push_back(raw.login("rep", "secret", kind));
    for (const std::string &r : reqs) {
      raw.send(r);
      svtest::Reply rep = raw.read();
      // A failed read means that no further reply is coming, so the remaining requests are not
      // sent.
      if (!rep.ok) break;
      lines.push_back(rep.line);
    }
    if (raw.closed()) lines.push_back("closed");
    return lines;
  }
  // Builds the payload of an RSCI request from a column of the service's own database, so its
  // contents are valid and a refusal comes from the count or the framing.
  std::string col_info(const char *name) {
    char par[REP_COLPAR_MAX];
    EXPECT_EQ(sdts_get_col_par(sv_db_, sdts_get_col(sv_db_, name), par, sizeof par), 0);
    return z(par);
  }
  std::string db_info_;
};

TEST_F(RepOrder, RefusalsEndTheSession) {
  const std::string rmdi = "RMDI\r\n";
  const std::string rmci = req("RMCI 2", 1, z("a") + z("b"));
  const std::string rsdi = req("RSDI", 1, db_info_);
  const std::string bad = "-NG 400 0 0 Bad request. [REPSV] ";
  // The last request of a row is the one refused; those before it are valid and bring the session
  // to the state under test. In "second RMCI" the login, RMDI and the first RMCI succeed, so the
  // refusal is the fourth line and "closed" the fifth. A missing column is answered with its own
  // code 572, while malformed or misplaced requests get 400.
  struct Case {
    const char *what;
    std::vector<std::string> reqs;
    std::string last;  /* the last reply line before the close */
  } cases[] = {
      {"RMCD first", {"RMCD 0\r\n"}, bad + "wrong command order.(RMCD)"},
      {"RMCI first", {rmci}, bad + "wrong command order.(RMCI)"},
      {"second RMDI", {rmdi, rmdi}, bad + "wrong command order.(RMDI)"},
      {"second RMCI", {rmdi, rmci, rmci}, bad + "wrong command order.(RMCI)"},
      {"RSCI first", {req("RSCI 1", 1, z("COL_ID=a"))}, bad + "wrong command order.(RSCI)"},
      {"RSCD first", {req("RSCD 0", 2, "")}, bad + "wrong command order.(RSCD)"},
      {"second RSDI", {rsdi, rsdi}, bad + "wrong command order.(RSDI)"},
      {"pull after push", {rsdi, rmdi}, bad + "wrong command order.(RMDI)"},
      {"push after pull", {rmdi, rsdi}, bad + "wrong command order.(RSDI)"},
      {"compress flag 2", {rsdi, req("RSCD 2", 2, "")}, bad + "invalid compress flag"},
      {"column count 0", {rmdi, req("RMCI 0", 1, z("a"))}, bad + "invalid column count"},
      {"column count 1001", {rmdi, req("RMCI 1001", 1, z("a"))}, bad + "invalid column count"},
      {"count 3, two names", {rmdi, req("RMCI 3", 1, z("a") + z("b"))}, bad + "invalid request column count"},
      {"empty name", {rmdi, req("RMCI 2", 1, z("a") + z(""))}, bad + "not found column name"},
      {"name without its NUL", {rmdi, req("RMCI 1", 1, "a")}, bad + "column name not ended in the frame"},
      {"db information without its NUL", {req("RSDI", 1, "COL_SPEC_ID=N;")},
       bad + "db information not ended in the frame"},
      {"column information without its NUL", {rsdi, req("RSCI 1", 1, "COL_ID=a;")},
       bad + "column information not ended in the frame"},
      {"more column strings than the count", {rsdi, req("RSCI 1", 1, col_info("a") + col_info("b"))},
       bad + "invalid request column count"},
      {"column not found", {rmdi, req("RMCI 1", 1, z("nope"))}, "-NG 572 0 0 Column is not found."},
  };
  for (const Case &c : cases) {
    // Every row logs in on a new connection, so the command order reached by one row does not
    // carry over to the next.
    std::vector<std::string> got = run(c.reqs);
    // The shortest valid result is login, refusal, "closed". The check also protects the index
    // size() - 2 below.
    ASSERT_GE(got.size(), 3u) << c.what;
    EXPECT_EQ(got[0].rfind("*OK 200", 0), 0u) << c.what << ": " << got[0];
    EXPECT_EQ(got[got.size() - 2], c.last) << c.what;
    EXPECT_EQ(got.back(), "closed") << c.what;
  }
  // The client kind is compared with regard to case, and the refusal comes as the reply to the
  // login itself.
  EXPECT_EQ(run({}, "replication")[0], "-NG 401 0 0 Unauthorized.");
}

TEST_F(RepOrder, PullAnswersInOrder) {
  std::vector<std::string> got =
      run({"RMDI\r\n", req("RMCI 2", 1, z("a") + z("b")), "RMCD 0\r\n", "RMCD 1\r\n", "QUIT\r\n"});
  // Login, five requests including QUIT, and "closed" make seven lines. The count is asserted
  // first because fixed indexes follow.
  ASSERT_EQ(got.size(), 7u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[6], "closed");
  EXPECT_EQ(got[1].rfind("*OK 200 0 ", 0), 0u);
  EXPECT_NE(got[1].find("DB info."), std::string::npos);
  EXPECT_NE(got[2].find("Column info."), std::string::npos);
  // SetUp creates the columns without samples, so the plain and the compressed request both get a
  // success with size 0 and no frame.
  EXPECT_EQ(got[3], "*OK 200 0 0 Column no data.");
  EXPECT_EQ(got[4], "*OK 200 0 0 Column no data.");
}

/* Damaged frames: a captured second batch of four columns (sections
 * h, m, lf, lv), edited one field at a time. */
class RepDamage : public rept::Pair {
 protected:
  // Joins a master part on the client database to a slave part on the service database without a
  // connection. The order matters: the slave needs the column information before data, and the
  // first batch must be taken and applied so that the second holds the samples 4 to 6. That second
  // batch is captured but not applied.
  void SetUp() override {
    rept::Pair::SetUp();
    ids_ = make_cols(cl_db_);
    fill(cl_db_, ids_, 1, 3);
    local_ = eci_rep_get_local_dbi(cl_db_, REP_SIDE_CLIENT);
    slave_dbi_ = eci_rep_get_local_dbi(sv_db_, REP_SIDE_SERVICE);
    ASSERT_NE(local_, nullptr);
    ASSERT_NE(slave_dbi_, nullptr);
    const char names[] = "h,m,lf,lv";
    mst_ = eci_rep_create_master(local_, 4, names, (int)strlen(names), REP_SIDE_CLIENT);
    // The service-side slave gets a column count but no names; they reach it with the column
    // information passed in below.
    slv_ = eci_rep_create_slave(slave_dbi_, 4, nullptr, 0, REP_SIDE_SERVICE);
    buf_ = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
    ASSERT_NE(mst_, nullptr);
    ASSERT_NE(slv_, nullptr);
    ASSERT_EQ(eci_rep_create_master_coli(mst_, buf_), 0) << eci_error_msg();
    // Copied out because pack() reuses buf_. The frame header is cut off, since the slave part
    // takes the bare payload.
    coli_.assign(buf_->data + ECI_CS_HDR_SIZE, (size_t)buf_->len - ECI_CS_HDR_SIZE);
    ASSERT_EQ(eci_rep_get_slave_coli(slv_, coli_.data(), (int)coli_.size()), 0) << eci_error_msg();
    ASSERT_EQ(apply(pack()), 0);
    fill(cl_db_, ids_, 4, 6);
    second_ = pack();
    // The counters after the first batch; a refused frame must leave the slave at exactly these.
    for (int k = 0; k < 4; k++) before_.push_back(rept::icnt(sv_db_, slv_->cols[k].cid));
  }
  // The master and slave parts go before the database descriptions they were made from, and the
  // base fixture, which holds the databases, comes last.
  void TearDown() override {
    eci_cs_dbuf_free(buf_);
    eci_rep_destroy_slave(slv_);
    eci_rep_destroy_master(mst_);
    eci_rep_free_dbi(slave_dbi_);
    eci_rep_free_dbi(local_);
    rept::Pair::TearDown();
  }
  // Not repeatable: a call packs what is new since the one before and moves the master on. The
  // tests therefore edit copies of second_ instead of packing again.
  std::string pack() {
    EXPECT_EQ(eci_rep_create_master_dat(mst_, buf_, 0), 0);
    return std::string(buf_->data + ECI_CS_HDR_SIZE, (size_t)buf_->len - ECI_CS_HDR_SIZE);
  }
  int apply(const std::string &f) { return eci_rep_insert_slave(slv_, f.data(), (int)f.size()); }
  /* Offsets of the sections of the second batch. */
  std::vector<size_t> offsets() const {
    std::vector<size_t> at;
    for (size_t p = 0; p + REP_SEC_HDR <= second_.size();) {
      at.push_back(p);
      // The data length stands at byte 6 of a section header, most significant byte first, and
      // leaves out the header, which is added separately. Reading through uint8_t keeps bytes
      // above 7f from turning negative.
      const uint8_t *u = (const uint8_t *)second_.data() + p + 6;
      p += REP_SEC_HDR + ((uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3]);
    }
    return at;
  }
  // Lists the counters in the same column order as before_, so the two vectors can be compared
  // directly.
  std::vector<uint64_t> counts() const {
    std::vector<uint64_t> v;
    for (int k = 0; k < 4; k++) v.push_back(rept::icnt(sv_db_, slv_->cols[k].cid));
    return v;
  }

  std::vector<int32_t> ids_;
  ecirepdbi_t *local_ = nullptr, *slave_dbi_ = nullptr;
  ecirepmst_t *mst_ = nullptr;
  ecirepslv_t *slv_ = nullptr;
  ecicsdbuf_t *buf_ = nullptr;
  std::string coli_, second_;
  std::vector<uint64_t> before_;
};

TEST_F(RepDamage, EditedSectionsAreRefusedBeforeAnyInsert) {
  std::vector<size_t> at = offsets();
  ASSERT_EQ(at.size(), 4u);
  const size_t lv = at[3];
  // The numbers are near misses: the second section holds three 4-byte values, so 11 is one less
  // than its 12 bytes, and a count of 4 is one more than the three samples sent. Most edits sit
  // behind sections that are still whole, so unchanged counters for all four columns show that the
  // frame is checked to its end before the first insert. Byte strings containing NULs are given
  // with their length, or they would be cut short.
  struct Edit {
    const char *what;
    size_t pos;        /* byte offset in the frame */
    std::string bytes; /* written there */
    int code;
  } edits[] = {
      {"flag of the third section", at[2], "\x01", REP_E_DATA},
      {"kind of the second section", at[1] + 1, "\x07", REP_E_DATA},
      {"column index not announced", at[2] + 2, be32(999), REP_E_DATA},
      {"length beyond the frame", at[2] + 6, be32(0x7fffffff), REP_E_DATA_SIZE},
      {"length one short", at[1] + 6, be32(11), REP_E_DATA_SIZE},
      {"count one more", at[2] + 10, be32(4), REP_E_DATA_SIZE},
      {"low-rate value length zero", lv + REP_SEC_HDR + 8, std::string("\0\0", 2), REP_E_DATA},
      {"low-rate value length beyond the record", lv + REP_SEC_HDR + 8, std::string("\x30\0", 2), REP_E_DATA_SIZE},
  };
  for (const Edit &e : edits) {
    std::string f = second_;
    // Overwrites in a fresh copy and keeps the frame's size, so the edited field is the sole
    // difference.
    f.replace(e.pos, e.bytes.size(), e.bytes);
    // Clears the last error so that the code checked below comes from this edit.
    eci_error_clear_all();
    EXPECT_EQ(apply(f), ECI_SVRES_INTERNAL) << e.what;
    EXPECT_EQ(eci_error_code(), e.code) << e.what << ": " << eci_error_msg();
    EXPECT_EQ(counts(), before_) << e.what;
  }
  // The last cut leaves at[3] + 1 bytes: three whole sections and a single byte of the fourth,
  // less than a section header.
  for (size_t cut : {(size_t)1, (size_t)21, second_.size() - at[3] - 1}) {
    eci_error_clear_all();
    EXPECT_EQ(apply(second_.substr(0, second_.size() - cut)), ECI_SVRES_INTERNAL) << "cut " << cut;
    EXPECT_EQ(counts(), before_) << "cut " << cut;
  }
  /* Cut at a section boundary a frame is whole: the first section goes in. */
  std::string one = second_.substr(0, at[1]);
  eci_error_clear_all();
  // The same slave part has refused every damaged frame before this one, so success here also
  // shows that the refusals did not disturb its state.
  EXPECT_EQ(apply(one), 0);
  // The first section carries the samples 4, 5 and 6 of column h, hence three more.
  EXPECT_EQ(counts()[0], before_[0] + 3);
}

TEST_F(RepDamage, ServiceSessionEndsWith500AndInsertsNothing) {
  /* The same damage arriving at a service session that is the slave: it
   * ends the session, the service's columns keep what they had. */
  start_service();
  std::vector<uint64_t> was = counts();
  std::string f = second_;
  // Zeroes the first byte of the last section. The three sections ahead of it stay intact, so a
  // session that inserted while reading would change their counters.
  f[offsets()[3]] = 0;
  char par[4096];
  ASSERT_EQ(sdts_get_db_par(cl_db_, par, sizeof par), 0);
  svtest::RawClient raw("127.0.0.1", port_, dir_.path());
  ASSERT_EQ(raw.login("rep", "secret", "Replication").rfind("*OK", 0), 0u);
  // The session has its own slave part, so it needs the full sequence RSDI, RSCI, RSCD; what the
  // fixture's slave part learned does not count here.
  raw.send(req("RSDI", 1, z(par)));
  EXPECT_EQ(raw.read().line, "*OK 200 0 0 set DB info.");
  // The captured column information describes four columns, and the count in the request has to
  // agree with it.
  raw.send(req("RSCI 4", 1, coli_));
  EXPECT_EQ(raw.read().line, "*OK 200 0 0 set Column info.");
  raw.send(req("RSCD 0", 2, f));
  // The slave part's internal result reaches the peer as 500, whereas a malformed or misplaced
  // request gets 400.
  EXPECT_EQ(raw.read().line, "-NG 500 0 0 Internal server error.");
  EXPECT_TRUE(raw.closed());
  // The fixture's slave part merely supplies the column ids here; the counters are read from the
  // service's database, which the session would have written to.
  EXPECT_EQ(counts(), was);
}

}  // namespace
