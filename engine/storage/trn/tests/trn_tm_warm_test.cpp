/*
 * Tests of warm restart. Transaction-file mode: the states a crash can
 * leave (after prepare, inside the copy, after the data header, a foreign
 * or incomplete journal), the previous file's compare and repair, and an
 * apply that fails. WAL mode: a map rebuilt from the commit chain after it
 * was deleted, damaged or left ahead of the header; a header rebuilt from
 * the map; a WAL that cannot be described fails the open and keeps its
 * files; the WAL cut back to its committed length; check-points.
 */
#include <functional>
#include <memory>
#include <string>

#include "eci_crc.h"
#include "trn_tm_test_util.h"

namespace {

/* ---- Transaction-file mode -------------------------------------------- */

/* The second transaction prepared, and the journal it leaves. */
class WarmTrnTest : public SecondTxnTest {
 protected:
  std::string trn() const { return dir_ / "db.trn"; }
  /* Opens the files anew (warm restart) and checks what it shows. */
  void expect_open(bool applied) {
    TmDb db(dir_.path(), extra_);
    ASSERT_TRUE(db.open()) << eci_error_msg();
    expect_second(db, applied);
    EXPECT_EQ(db.dat_ucnt(), serial_ + (applied ? 1 : 0));
    EXPECT_LE(file_size(trn()), 0) << "the journal is emptied";
  }
};

struct CrashCase {
  const char *name;
  const char *extra;
  /* Brings the prepared database into the crash state, then drops it. */
  std::function<void(TmDb &, const std::string &trn)> crash;
  bool applied;
};

void poke_byte(const std::string &path, int64_t off, uint8_t v) {
  ASSERT_TRUE(poke(path, off, v));
}

/* Changes the byte at off whatever it holds (a fixed new value would leave
 * it as it was one run in 256: the id and counters vary by run). */
void flip_byte(const std::string &path, int64_t off) {
  std::vector<uint8_t> b = read_bytes(path, off, 1);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_TRUE(poke(path, off, (uint8_t)~b[0]));
}

const CrashCase kCrashCases[] = {
    {"AfterPrepare", "", [](TmDb &, const std::string &) {}, true},
    {"AfterPrepareCrc", "CHECK_CRC=on;", [](TmDb &, const std::string &) {}, true},
    {"InsideTheCopy", "",
     [](TmDb &db, const std::string &) {
       TmFaultDriver fd;
       fd.arm(kTmFaultWrite, 2, {}, false);
       EXPECT_EQ(db.commit_only(), -1);
     },
     true},
    {"AfterTheDataHeader", "",
     [](TmDb &db, const std::string &trn) {
       std::vector<uint8_t> journal = read_bytes(trn, 0, (size_t)file_size(trn));
       ASSERT_EQ(db.commit_only(), 0);
       ASSERT_TRUE(write_bytes(trn, 0, journal));
     },
     true},
    /* Offsets in the journal header: tstat 264, serial 252, iid copy 308. */
    {"IncompleteCommit", "", [](TmDb &, const std::string &trn) { poke_byte(trn, 264, 0); }, false},
    {"ForeignJournal", "", [](TmDb &, const std::string &trn) { flip_byte(trn, 308); }, false},
    {"CounterConflict", "", [](TmDb &, const std::string &trn) { flip_byte(trn, 252); }, false},
    {"TornHeader", "CHECK_CRC=on;", [](TmDb &, const std::string &trn) { flip_byte(trn, 300); }, false},
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class WarmCrashTest : public WarmTrnTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(WarmCrashTest, OpenAppliesOnlyACompleteCommit) {
  const CrashCase &cc = GetParam();
  prepare_second(cc.extra);
  cc.crash(*db_, trn());
  db_->drop();
  expect_open(cc.applied);
  /* A second open finds nothing more to do. */
  expect_open(cc.applied);
}

INSTANTIATE_TEST_SUITE_P(Crashes, WarmCrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });

/* Applying the commit fails once it has written to the data file: the open
 * fails and keeps the journal, the next open applies it. */
TEST_F(WarmTrnTest, ApplyFailingInsideTheDataFileFailsTheOpen) {
  TmFaultDriver fd;
  prepare_second("");
  db_->drop();
  int64_t jsize = file_size(trn());
  fd.arm(kTmFaultWrite, 2, {".dat"});
  {
    TmDb db(dir_.path(), "");
    EXPECT_FALSE(db.open());
    EXPECT_TRUE(code_recorded(ECI_TM_E_NOTAPPLIED));
  }
  fd.disarm();
  EXPECT_EQ(file_size(trn()), jsize);
  expect_open(true);
}

/* A prepared commit ('W' in the journal header) whose commit block or item
 * blocks cannot be read back, or whose entries and counters disagree: the
 * open may drop it only when the data file header shows the whole commit
 * taken; otherwise the data file may hold part of it, so the open fails
 * and keeps every file as it is. Applied regardless, a commit that counts
 * blocks it does not write would leave a data file header counting blocks
 * beyond the file, and the next open would refuse the database. */
struct CommitState {
  const char *name;
  std::function<void(TmDb &, const std::string &trn)> reach;
  bool data_took_all;
};

const CommitState kCommitStates[] = {
    {"AfterPrepare", [](TmDb &, const std::string &) {}, false},
    {"InsideTheCopy",
     [](TmDb &db, const std::string &) {
       TmFaultDriver fd;
       fd.arm(kTmFaultWrite, 2, {}, false);
       EXPECT_EQ(db.commit_only(), -1);
     },
     false},
    {"AfterTheDataHeader",
     [](TmDb &db, const std::string &trn) {
       std::vector<uint8_t> journal = read_bytes(trn, 0, (size_t)file_size(trn));
       ASSERT_EQ(db.commit_only(), 0);
       ASSERT_TRUE(write_bytes(trn, 0, journal));
     },
     true},
};

/* The journal header's pos (280) names the commit block; its bytes 8..11
 * the last item block, 32 the entry count, 52 the data file's bcnt after
 * the commit. */
uint32_t commit_pos(const std::string &trn) { return le32(read_bytes(trn, 0, 512), 280); }

/* Adds delta to the 32-bit field at off. */
void add32(const std::string &path, int64_t off, int32_t delta) {
  uint32_t v = le32(read_bytes(path, off, 4), 0) + (uint32_t)delta;
  ASSERT_TRUE(write_bytes(path, off, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}));
}

struct JournalDamage {
  const char *name;
  std::function<void(const std::string &trn)> damage;
};

const JournalDamage kJournalDamages[] = {
    /* Cut inside the block: a journal cut at a block's end may be a power
     * loss inside the commit's flush, which the power-loss tests cover. */
    {"CommitBlockCutOff", [](const std::string &trn) { ASSERT_TRUE(cut_file(trn, commit_pos(trn) + 512)); }},
    {"CommitMarkerFlipped", [](const std::string &trn) { poke_byte(trn, commit_pos(trn), 0x11); }},
    {"ItemMarkerFlipped",
     [](const std::string &trn) {
       uint32_t pos = commit_pos(trn);
       poke_byte(trn, le32(read_bytes(trn, pos, 16), 8), 0x11);
     }},
    /* The list holds a, b and the new page c; the count says 2. */
    {"EntryCountOneLess", [](const std::string &trn) { add32(trn, commit_pos(trn) + 32, -1); }},
    {"BlockCountAfterRaised", [](const std::string &trn) { add32(trn, commit_pos(trn) + 52, 1); }},
};

void PrintTo(const CommitState &c, std::ostream *os) { *os << c.name; }
void PrintTo(const JournalDamage &c, std::ostream *os) { *os << c.name; }

class WarmUnreadableTest : public WarmTrnTest,
                           public ::testing::WithParamInterface<std::tuple<CommitState, JournalDamage>> {};

TEST_P(WarmUnreadableTest, OpenFailsUnlessTheDataFileTookTheWholeCommit) {
  const CommitState &st = std::get<0>(GetParam());
  prepare_second("");
  st.reach(*db_, trn());
  db_->drop();
  std::get<1>(GetParam()).damage(trn());
  if (st.data_took_all) {
    expect_open(true);
    return;
  }
  std::string trn_before = dir_.get("db.trn"), dat_before = dir_.get("db.dat");
  {
    TmDb db(dir_.path(), "");
    EXPECT_FALSE(db.open()) << "a data file that may hold part of a commit was served";
    EXPECT_EQ(eci_error_last_code(), ECI_TM_E_NOTAPPLIED);
  }
  EXPECT_EQ(dir_.get("db.trn"), trn_before);
  EXPECT_EQ(dir_.get("db.dat"), dat_before);
}

INSTANTIATE_TEST_SUITE_P(Damages, WarmUnreadableTest,
                         ::testing::Combine(::testing::ValuesIn(kCommitStates),
                                            ::testing::ValuesIn(kJournalDamages)),
                         [](const auto &i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

/* The open lets the data file header's bcnt (228) reach into the journal,
 * whose blocks may not be applied yet. A journal that is dropped instead
 * of applied takes those blocks with it: the open then fails and keeps the
 * files rather than leave a data file header that no later open takes. An
 * applied commit sets the count from its own image. */
TEST_F(WarmTrnTest, DataHeaderCountingIntoADroppedJournalFailsTheOpen) {
  const struct {
    const char *name;
    int64_t off; /* a journal header byte set to 0x77, -1 none */
    bool opens;
  } cases[] = {
      {"Applied", -1, true},
      {"IncompleteCommit", 264, false},
      {"CounterConflict", 252, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ / "db.dat").c_str());
    ASSERT_NO_FATAL_FAILURE(prepare_second(""));
    db_->drop();
    if (c.off >= 0) poke_byte(trn(), c.off, 0x77);
    const std::string dat = dir_ / "db.dat";
    add32(dat, 228, (int32_t)(file_size(dat) / kTmBlk - le32(read_bytes(dat, 228, 4), 0)));
    std::string trn_before = dir_.get("db.trn"), dat_before = dir_.get("db.dat");
    if (c.opens) {
      expect_open(true);
      expect_open(true);
      continue;
    }
    TmDb db(dir_.path(), "");
    EXPECT_FALSE(db.open());
    EXPECT_TRUE(code_recorded(ECI_BM_E_HDR_READ));
    EXPECT_EQ(dir_.get("db.trn"), trn_before);
    EXPECT_EQ(dir_.get("db.dat"), dat_before);
  }
}

/* With CHECK_PREV the applied journal is kept as the previous file; a data
 * block that lost its write is repaired from it at the next open. */
TEST_F(WarmTrnTest, PreviousFileRepairsTheDataFile) {
  prepare_second("CHECK_PREV=on;");
  ASSERT_EQ(db_->commit_only(), 0);
  db_->drop();
  ASSERT_GT(file_size(dir_ / "db.trn_"), 0);
  ASSERT_TRUE(write_bytes(dir_ / "db.dat", (int64_t)a_ * kTmBlk, std::vector<uint8_t>(kTmBlk, 0xEE)));
  expect_open(true);
}

/* Warm restart runs only for an opener that gets the reserved and the
 * exclusive lock without waiting: while another opening reads, the
 * prepared commit stays in the journal. */
TEST_F(WarmTrnTest, SkippedWhileAnotherOpeningHoldsALock) {
  prepare_second("");
  db_->drop();
  int64_t jsize = file_size(trn());
  TmDb reader(dir_.path(), "");
  ASSERT_TRUE(reader.open(false));
  ASSERT_EQ(eci_lm_lock(reader.lm(), TmDb::self(), LKT_SHA, 0), 0);
  {
    TmDb db(dir_.path(), "");
    ASSERT_TRUE(db.open()) << eci_error_msg();
    EXPECT_EQ(file_size(trn()), jsize);
    EXPECT_EQ(db.lm()->lm_level, LKT_NUL) << "the opener keeps no lock";
  }
  ASSERT_EQ(eci_lm_unlock(reader.lm(), TmDb::self(), LKT_NUL, 0), 0);
  reader.close();
  expect_open(true);
}

/* ---- WAL mode --------------------------------------------------------- */

/* Three commits: blocks p2, p3, p4 with salt 1; then p3 to 2 and a new p5
 * with 2; then p4 to 3. */
class WarmWalTest : public ScratchTest<> {
 protected:
  void commit_three(const std::string &extra = "", std::function<void()> before_third = nullptr) {
    extra_ = "WAL=on;" + extra;
    db_ = std::make_unique<TmDb>(dir_.path(), extra_);
    ASSERT_TRUE(db_->create()) << eci_error_msg();
    ASSERT_EQ(db_->begin(), 0);
    for (int i = 0; i < 3; i++) p_[i] = db_->new_page(1);
    ASSERT_EQ(db_->commit(), 0);
    ASSERT_EQ(db_->begin(), 0);
    ASSERT_TRUE(db_->put(p_[1], 2));
    p_[3] = db_->new_page(2);
    ASSERT_EQ(db_->commit(), 0);
    if (before_third) before_third();
    ASSERT_EQ(db_->begin(), 0);
    ASSERT_TRUE(db_->put(p_[2], 3));
    ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  }
  void TearDown() override {
    db_.reset();
    ScratchTest::TearDown();
  }
  std::string wal() const { return dir_ / "db.wal"; }
  std::string map() const { return dir_ / "db.map"; }
  /* The map's entries as stored. */
  std::vector<uint8_t> map_entries() {
    std::vector<uint8_t> head = read_bytes(map(), 0, ECI_MAP_HDR_SIZE);
    if (head.empty()) return {};
    return read_bytes(map(), ECI_MAP_HDR_SIZE, le32(head, 16) * (size_t)ECI_MAP_ENTRY_SIZE);
  }
  /* Writes hdr as the WAL header with its CRC renewed: an edit of what
   * the header says, not a torn write. */
  bool write_header(std::vector<uint8_t> hdr) {
    if (hdr.size() != (size_t)kTmBlk) return false;
    uint32_t crc = eci_crc_32c(hdr.data(), kTmBlk - 4);
    for (int i = 0; i < 4; i++) hdr[kTmBlk - 4 + i] = (uint8_t)(crc >> (8 * i));
    return write_bytes(wal(), 0, hdr);
  }
  /* The WAL's committed length: its header's bcnt + 1 blocks. */
  int64_t committed_len() { return ((int64_t)le32(read_bytes(wal(), 0, 256), 228) + 1) * kTmBlk; }
  void expect_salts(TmDb &db, std::vector<int> want) {
    for (int i = 0; i < 4; i++) EXPECT_EQ(db.fresh_salt_of(p_[i]), want[i]) << "page " << i;
  }
  std::string extra_;
  std::unique_ptr<TmDb> db_;
  uint32_t p_[4] = {0, 0, 0, 0};
};

struct MapDamage {
  const char *name;
  std::function<void(const std::string &map)> damage;
};

const MapDamage kMapDamages[] = {
    {"Deleted", [](const std::string &m) { ASSERT_EQ(unlink(m.c_str()), 0); }},
    {"Emptied", [](const std::string &m) { ASSERT_EQ(truncate(m.c_str(), 0), 0); }},
    {"CutShort", [](const std::string &m) { ASSERT_EQ(truncate(m.c_str(), 100), 0); }},
    {"FlippedEntry", [](const std::string &m) { poke_byte(m, ECI_MAP_HDR_SIZE + 1, 0x77); }},
    {"FlippedImage", [](const std::string &m) { poke_byte(m, 40, 0x77); }},
    {"FlippedMagic", [](const std::string &m) { poke_byte(m, 0, 'X'); }},
};

void PrintTo(const MapDamage &c, std::ostream *os) { *os << c.name; }

class WarmMapTest : public WarmWalTest, public ::testing::WithParamInterface<MapDamage> {};

/* The map is rebuilt from the WAL's commit chain and names, for every data
 * block, its newest WAL block: the same entries as before the damage. */
TEST_P(WarmMapTest, MapRebuiltFromTheCommitChain) {
  commit_three();
  std::vector<uint8_t> entries = map_entries();
  ASSERT_EQ(entries.size(), 4u * ECI_MAP_ENTRY_SIZE);
  db_->drop();
  GetParam().damage(map());
  TmDb db(dir_.path(), extra_);
  ASSERT_TRUE(db.open()) << eci_error_msg();
  EXPECT_EQ(map_entries(), entries);
  EXPECT_EQ(eci_bm_trn_wal_check(db.bm()), 1) << "the header vouches for the new map";
  expect_salts(db, {1, 2, 3, 2});
}

INSTANTIATE_TEST_SUITE_P(Damages, WarmMapTest, ::testing::ValuesIn(kMapDamages),
                         [](const ::testing::TestParamInfo<MapDamage> &i) { return std::string(i.param.name); });

/* A process ended after the third commit merged into the map but before
 * the WAL header was written: the map is rebuilt without it, and its WAL
 * blocks are cut off. */
TEST_F(WarmWalTest, MapAheadOfTheHeaderLosesTheUnfinishedCommit) {
  std::vector<uint8_t> header, entries;
  commit_three("", [&] {
    header = read_bytes(wal(), 0, kTmBlk);
    entries = map_entries();
  });
  db_->drop();
  ASSERT_TRUE(write_bytes(wal(), 0, header));
  TmDb db(dir_.path(), extra_);
  ASSERT_TRUE(db.open()) << eci_error_msg();
  EXPECT_EQ(map_entries(), entries);
  EXPECT_EQ(file_size(wal()), committed_len());
  expect_salts(db, {1, 2, 1, 2});
}

/* A WAL written before commits were sealed and headers kept the section
 * before their newest commit (commit block bytes 180 onward and header
 * bytes 332 onward zero) opens as it did then: every commit there, and the
 * next commit writes both again. */
TEST_F(WarmWalTest, WalWithoutSealsOpensAsBefore) {
  commit_three();
  db_->drop();
  std::vector<uint8_t> hdr = read_bytes(wal(), 0, kTmBlk);
  ASSERT_EQ(memcmp(hdr.data() + 332, "PREV", 4), 0);
  std::fill(hdr.begin() + 332, hdr.begin() + 416, 0);
  ASSERT_TRUE(write_header(hdr));
  int sealed = 0;
  for (int64_t off = kTmBlk; off < committed_len(); off += kTmBlk) {
    std::vector<uint8_t> b = read_bytes(wal(), off, kTmBlk);
    if (le32(b, 0) != 0xDDDDDDDDu) continue;
    sealed += memcmp(b.data() + 180, "SEAL", 4) == 0;
    std::fill(b.begin() + 180, b.begin() + 192, 0);
    ASSERT_TRUE(write_bytes(wal(), off, b));
  }
  EXPECT_EQ(sealed, 3);
  TmDb db(dir_.path(), extra_);
  ASSERT_TRUE(db.open()) << eci_error_msg();
  expect_salts(db, {1, 2, 3, 2});
  ASSERT_EQ(db.begin(), 0);
  ASSERT_TRUE(db.put(p_[0], 4));
  ASSERT_EQ(db.commit(), 0) << eci_error_msg();
  ASSERT_TRUE(db.reopen()) << eci_error_msg();
  expect_salts(db, {4, 2, 3, 2});
  EXPECT_EQ(memcmp(read_bytes(wal(), 0, kTmBlk).data() + 332, "PREV", 4), 0);
}

/* A torn WAL header (CRC wrong) is rebuilt from the map. */
TEST_F(WarmWalTest, HeaderRebuiltFromTheMap) {
  commit_three();
  db_->drop();
  poke_byte(wal(), 300, 0x77);
  TmDb db(dir_.path(), extra_);
  ASSERT_TRUE(db.open()) << eci_error_msg();
  EXPECT_EQ(eci_bm_trn_wal_check(db.bm()), 1);
  expect_salts(db, {1, 2, 3, 2});
  ASSERT_EQ(db.begin(), 0) << eci_error_msg();
  ASSERT_TRUE(db.put(p_[0], 4));
  ASSERT_EQ(db.commit(), 0) << eci_error_msg();
  ASSERT_TRUE(db.reopen());
  expect_salts(db, {4, 2, 3, 2});
}

struct Undescribable {
  const char *name;
  std::function<void(const std::string &wal)> damage;
};

/* Byte offsets: a commit block's marker is its first byte; the WAL header's
 * pos field is at 280. */
const Undescribable kUndescribable[] = {
    {"NewestCommitBlockDamaged",
     [](const std::string &wal) {
       uint32_t pos = le32(read_bytes(wal, 0, 512), 280);
       poke_byte(wal, pos, 0x11);
     }},
    {"OlderCommitBlockDamaged",
     [](const std::string &wal) {
       /* The newest commit block saves the previous one's position at
        * 100 + 28 within the block. */
       uint32_t pos = le32(read_bytes(wal, 0, 512), 280);
       uint32_t prev = le32(read_bytes(wal, pos, 256), 100 + 28);
       poke_byte(wal, prev, 0x11);
     }},
    {"HeaderTornToo", [](const std::string &wal) { poke_byte(wal, 300, 0x77); }},
};

void PrintTo(const Undescribable &c, std::ostream *os) { *os << c.name; }

class WarmUndescribableTest : public WarmWalTest, public ::testing::WithParamInterface<Undescribable> {};

/* The WAL counts commits, the map is gone and cannot be rebuilt: the open
 * fails, and the WAL and the data file are left exactly as they were. */
TEST_P(WarmUndescribableTest, OpenFailsAndKeepsTheFiles) {
  commit_three();
  db_->drop();
  ASSERT_EQ(unlink(map().c_str()), 0);
  GetParam().damage(wal());
  std::string wal_before = dir_.get("db.wal"), dat_before = dir_.get("db.dat");
  {
    TmDb db(dir_.path(), extra_);
    EXPECT_FALSE(db.open());
  }
  EXPECT_EQ(dir_.get("db.wal"), wal_before);
  EXPECT_EQ(dir_.get("db.dat"), dat_before);
}

INSTANTIATE_TEST_SUITE_P(Damages, WarmUndescribableTest, ::testing::ValuesIn(kUndescribable),
                         [](const ::testing::TestParamInfo<Undescribable> &i) { return std::string(i.param.name); });

/* The WAL lost its tail: shorter than the newest commit its header
 * records. The open goes back to the commit before when that commit is
 * whole and no check-point can have begun, empties the WAL when a
 * check-point took everything, and otherwise fails and keeps the files. */
struct WalCut {
  const char *name;
  /* Done on the open database after the third commit. */
  std::function<void(TmDb &)> before;
  /* Blocks cut off the end of the WAL. */
  int blocks;
  bool opens;
  std::vector<int> salts; /* what the pages hold after the open */
};

/* A check-point of all commits, as another opening that is behind makes
 * it, that fails at the k-th operation of kind. */
void checkpoint_stopped_at(TmDb &db, TmFaultKind kind, int k) {
  TmFaultDriver fd;
  fd.arm(kind, k);
  db.bm()->bm_ucnt[ECI_BM_AREA_DAT] -= 1;
  EXPECT_EQ(eci_tm_wal_db_sync(db.bm()), -1);
  EXPECT_TRUE(fd.fired());
}

const WalCut kWalCuts[] = {
    {"NewestCommitBlockLost", nullptr, 1, true, {1, 2, 1, 2}},
    {"NewestCommitLostWhole", nullptr, 3, true, {1, 2, 1, 2}},
    {"OlderCommitCutToo", nullptr, 4, false, {}},
    // A check-point that took everything and then could not empty the WAL.
    {"AllCheckPointed", [](TmDb &db) { checkpoint_stopped_at(db, kTmFaultTruncate, 1); }, 2, true,
     {1, 2, 3, 2}},
    {"DataHeaderSyncedWithoutTheCheckPoint",
     [](TmDb &db) { ASSERT_EQ(eci_bm_write_header(db.bm(), ECI_BM_AREA_DAT), 0); }, 1, false, {}},
    // A check-point that marked the WAL (write 1) and then stopped inside
    // the data file: it may hold pages of the lost commit.
    {"CheckPointBegun", [](TmDb &db) { checkpoint_stopped_at(db, kTmFaultWrite, 2); }, 1, false, {}},
};

void PrintTo(const WalCut &c, std::ostream *os) { *os << c.name; }

class WarmWalCutTest : public WarmWalTest, public ::testing::WithParamInterface<WalCut> {};

TEST_P(WarmWalCutTest, OpenGoesBackOnlyWhereItIsSafe) {
  const WalCut &c = GetParam();
  commit_three();
  if (c.before) c.before(*db_);
  db_->drop();
  ASSERT_TRUE(cut_file(wal(), file_size(wal()) - (int64_t)c.blocks * kTmBlk));
  std::string wal_before = dir_.get("db.wal"), dat_before = dir_.get("db.dat");
  TmDb db(dir_.path(), extra_);
  if (!c.opens) {
    EXPECT_FALSE(db.open());
    EXPECT_EQ(eci_error_last_code(), ECI_TM_E_WAL_CUT);
    EXPECT_EQ(dir_.get("db.wal"), wal_before);
    EXPECT_EQ(dir_.get("db.dat"), dat_before);
    return;
  }
  ASSERT_TRUE(db.open()) << eci_error_msg();
  expect_salts(db, c.salts);
  EXPECT_TRUE(file_size(wal()) == 0 || file_size(wal()) == committed_len());
  // The database goes on from there, and a later open finds it whole.
  ASSERT_EQ(db.begin(), 0) << eci_error_msg();
  ASSERT_TRUE(db.put(p_[0], 7));
  ASSERT_EQ(db.commit(), 0) << eci_error_msg();
  ASSERT_TRUE(db.reopen());
  std::vector<int> want = c.salts;
  want[0] = 7;
  expect_salts(db, want);
}

INSTANTIATE_TEST_SUITE_P(Cuts, WarmWalCutTest, ::testing::ValuesIn(kWalCuts),
                         [](const ::testing::TestParamInfo<WalCut> &i) { return std::string(i.param.name); });

/* A WAL header that is whole (its CRC holds) but whose counters disagree
 * with its newest commit: cutting the WAL to its bcnt would cut commits
 * away. The open fails and keeps the files. Offsets in the header: bcnt
 * 228, pos 280, sz 284. */
struct HeaderLie {
  const char *name;
  int off;
  uint32_t value;
};

const HeaderLie kHeaderLies[] = {
    {"BlockCountZero", 228, 0},
    {"BlockCountShort", 228, 2},
    {"CommitLengthGrown", 284, 4 * kTmBlk},
    {"CommitOffsetOff", 280, kTmBlk + 1},
};

void PrintTo(const HeaderLie &c, std::ostream *os) { *os << c.name; }

class WarmHeaderLieTest : public WarmWalTest, public ::testing::WithParamInterface<HeaderLie> {};

TEST_P(WarmHeaderLieTest, OpenFailsAndKeepsTheFiles) {
  commit_three();
  db_->drop();
  std::vector<uint8_t> hdr = read_bytes(wal(), 0, kTmBlk);
  ASSERT_EQ(hdr.size(), (size_t)kTmBlk);
  for (int i = 0; i < 4; i++) hdr[GetParam().off + i] = (uint8_t)(GetParam().value >> (8 * i));
  ASSERT_TRUE(write_header(hdr));
  std::string wal_before = dir_.get("db.wal"), dat_before = dir_.get("db.dat");
  {
    TmDb db(dir_.path(), extra_);
    EXPECT_FALSE(db.open());
    EXPECT_EQ(eci_error_last_code(), ECI_TM_E_JREAD);
  }
  EXPECT_EQ(dir_.get("db.wal"), wal_before);
  EXPECT_EQ(dir_.get("db.dat"), dat_before);
}

INSTANTIATE_TEST_SUITE_P(Lies, WarmHeaderLieTest, ::testing::ValuesIn(kHeaderLies),
                         [](const ::testing::TestParamInfo<HeaderLie> &i) { return std::string(i.param.name); });

/* The data file's header may count blocks that still lie in the WAL, up
 * to its committed length, but never into an unfinished tail that the
 * open cuts off: such a header cannot be right, and accepted it would
 * leave a database that no later open takes. Cases: the data header's
 * bcnt (228) relative to the data file's and the committed WAL's blocks
 * together. */
TEST_F(WarmWalTest, DataHeaderCountsOnlyTheCommittedWal) {
  const struct {
    const char *name;
    int beyond; /* bcnt = data blocks + committed WAL blocks + beyond */
    bool opens;
  } cases[] = {
      {"LastCommittedBlock", -1, true},
      {"FirstBlockOfTheTail", 0, false},
      {"LastBlockOfTheTail", 1, false},
  };
  commit_three();
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_TRUE(db_->put(p_[0], 6));
  ASSERT_TRUE(db_->put(p_[1], 6));
  ASSERT_EQ(db_->prepare(), 0);
  db_->drop();
  const std::string dat = dir_ / "db.dat";
  ASSERT_GE(file_size(wal()), committed_len() + 2 * kTmBlk) << "a tail of two blocks at least";
  std::string wal0 = dir_.get("db.wal"), dat0 = dir_.get("db.dat"), map0 = dir_.get("db.map");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir_.put("db.wal", wal0);
    dir_.put("db.dat", dat0);
    dir_.put("db.map", map0);
    uint32_t bcnt = (uint32_t)((file_size(dat) + committed_len()) / kTmBlk + c.beyond);
    add32(dat, 228, (int32_t)(bcnt - le32(read_bytes(dat, 228, 4), 0)));
    std::string wal_before = dir_.get("db.wal"), dat_before = dir_.get("db.dat");
    {
      TmDb db(dir_.path(), extra_);
      ASSERT_EQ(db.open(), c.opens) << eci_error_msg();
      if (!c.opens) {
        EXPECT_TRUE(code_recorded(ECI_BM_E_HDR_READ));
        EXPECT_EQ(dir_.get("db.wal"), wal_before);
        EXPECT_EQ(dir_.get("db.dat"), dat_before);
        continue;
      }
      expect_salts(db, {1, 2, 3, 2});
    }
    TmDb again(dir_.path(), extra_);
    EXPECT_TRUE(again.open()) << "an open that went well leaves files that open again: " << eci_error_msg();
  }
}

/* Page images of a rolled-back transaction stay behind the last commit;
 * the next begin cuts them off before anything is appended. */
TEST_F(WarmWalTest, BeginCutsTheWalToItsCommittedLength) {
  commit_three();
  ASSERT_EQ(db_->begin(), 0);
  for (int i = 0; i < 5; i++) ASSERT_NE(db_->new_page(9), 0u);
  ASSERT_TRUE(db_->spill());
  ASSERT_EQ(db_->rollback(), 0);
  ASSERT_GT(file_size(wal()), committed_len());
  ASSERT_EQ(db_->begin(), 0) << eci_error_msg();
  EXPECT_EQ(file_size(wal()), committed_len());
  ASSERT_TRUE(db_->put(p_[0], 5));
  ASSERT_EQ(db_->commit(), 0);
  ASSERT_TRUE(db_->reopen());
  expect_salts(*db_, {5, 2, 3, 2});
}

/* A process ended after its prepare (commit block appended, header not
 * written): the open cuts the tail off and the commit never shows. */
TEST_F(WarmWalTest, OpenCutsAnUnfinishedCommit) {
  commit_three();
  ASSERT_EQ(db_->begin(), 0);
  ASSERT_TRUE(db_->put(p_[0], 6));
  ASSERT_EQ(db_->prepare(), 0);
  db_->drop();
  ASSERT_GT(file_size(wal()), committed_len());
  TmDb db(dir_.path(), extra_);
  ASSERT_TRUE(db.open()) << eci_error_msg();
  EXPECT_EQ(file_size(wal()), committed_len());
  expect_salts(db, {1, 2, 3, 2});
}

/* With CHECK_POINT_SIZE 1, the first commit after which the WAL holds at
 * least 1 MiB makes a check-point: the WAL is then empty, the map holds no
 * entry and the data file has every page. */
TEST_F(WarmWalTest, CheckPointAtTheCheckPointSize) {
  extra_ = "WAL=on;CHECK_POINT_SIZE=1;";
  db_ = std::make_unique<TmDb>(dir_.path(), extra_);
  ASSERT_TRUE(db_->create());
  std::vector<uint32_t> pages;
  int64_t wal_blocks = 0;
  int checkpoints = 0;
  for (int t = 0; t < 7; t++) {
    SCOPED_TRACE(t);
    ASSERT_EQ(db_->begin(), 0);
    if (wal_blocks == 0) wal_blocks = 1;
    for (int i = 0; i < 60; i++) pages.push_back(db_->new_page((uint8_t)t));
    ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
    wal_blocks += 60 + 2;
    if (wal_blocks * kTmBlk >= (1 << 20)) {
      EXPECT_EQ(file_size(wal()), 0);
      EXPECT_TRUE(map_entries().empty());
      wal_blocks = 0;
      checkpoints++;
      for (size_t i = 0; i < pages.size(); i += 37) {
        std::vector<uint8_t> b(kTmBlk);
        ASSERT_EQ(eci_bm_read(db_->bm(), ECI_BM_AREA_DAT, pages[i], b.data()), 0);
        EXPECT_EQ(b, tm_pattern(pages[i], (uint8_t)(i / 60)));
      }
    } else {
      EXPECT_EQ(file_size(wal()), wal_blocks * kTmBlk);
    }
  }
  EXPECT_EQ(checkpoints, 1);
  ASSERT_TRUE(db_->reopen());
  for (size_t i = 0; i < pages.size(); i += 13) EXPECT_EQ(db_->fresh_salt_of(pages[i]), (int)(i / 60));
}

/* The check-point a commit makes takes the newest image of each block
 * from the caches: this commit's pages from the transaction cache, the
 * earlier commits' from the data cache (also of a block this commit only
 * read). With every WAL read failing it still completes, and the data file
 * holds the newest image of every page. */
TEST_F(WarmWalTest, CheckPointTakesTheNewestImagesFromTheCaches) {
  extra_ = "WAL=on;CHECK_POINT_SIZE=1;CACHE_SIZE_DAT=1024;CACHE_SIZE_TRN=1024;";
  db_ = std::make_unique<TmDb>(dir_.path(), extra_);
  ASSERT_TRUE(db_->create());
  std::vector<uint32_t> pages;
  ASSERT_EQ(db_->begin(), 0);
  for (int i = 0; i < 200; i++) pages.push_back(db_->new_page(1));
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  ASSERT_GT(file_size(wal()), 0) << "no check-point yet";

  ASSERT_EQ(db_->begin(), 0);
  for (int i = 0; i < 20; i++) ASSERT_TRUE(db_->put(pages[(size_t)i], 2));
  for (int i = 20; i < 40; i++) ASSERT_EQ(db_->salt_of(pages[(size_t)i]), 1);
  for (int i = 0; i < 60; i++) pages.push_back(db_->new_page(2));
  TmFaultDriver fd;
  fd.arm(kTmFaultRead, 1, {".wal"});
  ASSERT_EQ(db_->commit(), 0) << eci_error_msg();
  fd.disarm();
  EXPECT_FALSE(fd.fired()) << "a block was read back from the WAL";
  EXPECT_EQ(file_size(wal()), 0) << "the check-point was made";
  std::vector<uint8_t> b(kTmBlk);
  for (size_t i = 0; i < pages.size(); i++) {
    ASSERT_EQ(eci_bm_read(db_->bm(), ECI_BM_AREA_DAT, pages[i], b.data()), 0);
    EXPECT_EQ(b, tm_pattern(pages[i], (uint8_t)(i < 20 || i >= 200 ? 2 : 1))) << "page " << i;
  }
}

/* An opening that has not seen another's commits brings itself up to date
 * and makes the check-point; a second call finds nothing to do. */
TEST_F(WarmWalTest, DatabaseSyncOfAnotherOpeningsCommits) {
  extra_ = "WAL=on;";
  db_ = std::make_unique<TmDb>(dir_.path(), extra_);
  ASSERT_TRUE(db_->create());
  TmDb other(dir_.path(), extra_);
  ASSERT_TRUE(other.open());
  ASSERT_EQ(db_->begin(), 0);
  uint32_t b = db_->new_page(4);
  ASSERT_EQ(db_->commit(), 0);
  EXPECT_EQ(eci_tm_wal_db_sync(other.bm()), 1) << eci_error_msg();
  EXPECT_EQ(other.dat_ucnt(), db_->dat_ucnt());
  EXPECT_EQ(file_size(wal()), 0);
  std::vector<uint8_t> blk(kTmBlk);
  ASSERT_EQ(eci_bm_read(other.bm(), ECI_BM_AREA_DAT, b, blk.data()), 0);
  EXPECT_EQ(blk, tm_pattern(b, 4));
  EXPECT_EQ(eci_tm_wal_db_sync(other.bm()), 0);
}

}  // namespace
