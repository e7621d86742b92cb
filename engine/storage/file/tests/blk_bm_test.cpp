// Block files: the header a new data file gets, byte for byte; the checks of
// create and open and the refusal of every damaged header field; exclusive
// creation; file names; size texts; block I/O within the size limits;
// extension; the free-block chain across a reopen; sticky failure after a
// failed write or flush; temporary and memory storage; removal and copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eci_blk.h"
#include "eci_code.h"
#include "eci_crc.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "drv_test_util.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

namespace {

// Tests that give no BLOCK_SIZE rely on this being the size a new file gets: offsets into file
// images, buffer sizes and expected file lengths are all multiples of it.
constexpr int kBmBlk = 4096;

struct BmDeleter {
  // Ending a scope or calling reset() is what closes a block manager here, so several tests do it
  // deliberately before they stat, reopen or remove the file. unique_ptr does not call the deleter
  // for null, so a refused create or open needs no special care.
  void operator()(ecibm_t *b) const { eci_bm_close(b); }
};
using BmPtr = std::unique_ptr<ecibm_t, BmDeleter>;

/* True when code is anywhere on the calling thread's error stack. */
bool on_stack(int code) {
  // last_code() is compared with the outermost error, such as ECI_BM_E_CREATE; this walk finds the
  // cause reported beneath it, such as ECI_BM_E_EXISTS.
  ecieinf_t *e = eci_error_get_stack();
  ecierr_t dummy;
  // The dummy is never filled; it only lends the length of its einf array as the upper bound, for
  // a stack so full that no zero code ends it.
  for (int i = 0; e != nullptr && i < (int)(sizeof dummy.einf / sizeof dummy.einf[0]); ++i, ++e) {
    if (e->code == 0) break;
    if (e->code == code) return true;
  }
  return false;
}

// A file that cannot be opened yields the text "<missing>" rather than an empty string, so a
// comparison with "" still tells an empty file from one that has been deleted.
std::string read_file(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

void write_file(const std::string &path, const std::string &data) {
  // O_TRUNC matters for the damage cases: a shorter image, such as the 100-byte one, must not keep
  // the tail of the image written in the round before.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
}

uint32_t u32(const std::string &s, size_t off) {
  // Going through unsigned bytes keeps values of 0x80 and above from being sign-extended, and
  // assembling them by hand makes the expected file layout little-endian whatever the host is. The
  // bytes 4D 44 43 00 give 0x0043444D.
  const uint8_t *p = (const uint8_t *)s.data() + off;
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t u64(const std::string &s, size_t off) { return u32(s, off) | ((uint64_t)u32(s, off + 4) << 32); }
// The inverse of u32: the lowest byte goes first. The four bytes must already exist in s, since
// the string is not grown.
void put32(std::string &s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = (char)(v >> (8 * i));
}

/* Makes the one-block file image h hold blocks 1 to n as well, block n
 * linking to itself as a free block would. */
void with_blocks(std::string &h, uint32_t n) {
  // The block size is taken from the length of h, so h must hold exactly the header block on
  // entry. With 4096 bytes and n = 5 the image grows to 24576 bytes and the link is put at offset
  // 20480, the start of block 5.
  const size_t blk = h.size();
  h.resize(blk * (n + 1), '\0');
  put32(h, blk * n, n);
}

// Microseconds since the epoch, the unit in which the header's creation stamp is compared.
int64_t now_usec() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* Sets a settings text row for the life of the object without handing the
 * table a text it would own. */
class SettingText {
 public:
  // The row is copied into saved_ before the body changes it. The table then points into text_, so
  // the object must outlive every use of the setting; clearing ECIENV_F_OWNED marks the text as
  // not the table's own. A null text sets the row to null instead of to an empty string.
  SettingText(int row, const char *text) : row_(row), saved_(eci_g_envtbl[row]), text_(text ? text : "") {
    eci_g_envtbl[row].value.str = text != nullptr ? text_.c_str() : nullptr;
    eci_g_envtbl[row].flags &= ~(uint32_t)ECIENV_F_OWNED;
  }
  // The whole row goes back, flags included, so an ownership mark cleared by the constructor
  // returns together with the text it belonged to.
  ~SettingText() { eci_g_envtbl[row_] = saved_; }

 private:
  int row_;
  ecienv_t saved_;
  std::string text_;
};

// Shared base of the tests: each gets a scratch directory and builds its parameters on it. The
// parameter objects stay in pars_ until the fixture is destroyed, which is after the block
// managers local to a test body have closed, so none of them outlives the parameters it was made
// from.
class BmTest : public ScratchTest<> {
 protected:
  /* Parameters "PATH=<scratch>;NAME=db;" followed by extra. */
  eciwkspar_t *par(const std::string &extra = "", int utype = ECI_PAR_UTYPE_EGI) {
    // extra comes last so that it can override what stands before it: with "NAME=nolimit" the
    // later name wins and the file no longer collides with db.dat.
    std::string text = "PATH=" + dir_.path() + ";NAME=db;" + extra;
    pars_.emplace_back(eci_par_create(text.c_str(), utype));
    return pars_.back().get();
  }
  std::string dat() const { return dir_ / "db.dat"; }

  /* A regular database created with extra and closed again. */
  void make_db(const std::string &extra = "", int utype = ECI_PAR_UTYPE_EGI) {
    eciwkspar_t *p = par(extra, utype);
    ASSERT_NE(p, nullptr);
    // Stored low byte first, 0x10307 becomes 07 03 01 00 in the header, read back as major 7,
    // minor 3 and revision 1.
    p->wp_appver = 0x10307;
    // The block manager closes when this helper returns, so callers may read, edit or reopen the
    // file straight away.
    BmPtr bm(eci_bm_create(p, ECI_BM_DBTYPE_REGULAR));
    ASSERT_NE(bm, nullptr) << eci_error_last_msg();
  }

  std::vector<ParPtr> pars_;
};

/* ---- A fresh data file's header ---------------------------------------- */

struct Field {
  const char *what;
  size_t off, size;
  uint64_t want;
};

TEST_F(BmTest, FreshDataFileHeaderHasEveryFieldAtItsOffset) {
  // The creation stamp cannot be predicted, so the clock is read on both sides of the create and
  // the stamp must fall between the two readings.
  int64_t before = now_usec();
  ASSERT_NO_FATAL_FAILURE(make_db("CHECK_CRC=on;WAL=off;CHECK_PREV=on;SIZE_DAT=40B;SIZE_TRN=12B;LANG=EUC;"
                                  "BLOCK_SIZE=4096;CHECK_POINT_SIZE=20"));
  int64_t after = now_usec();
  std::string h = read_file(dat());
  // 40 blocks of 4096 bytes are 163840 bytes, although nothing but the header has been written.
  ASSERT_EQ(h.size(), (size_t)40 * kBmBlk);  // sized to the limit at once
  const Field fields[] = {
      {"magic", 0, 4, 0x0043444D},  // "MDC\0"
      {"endian", 4, 1, 0},
      {"format", 5, 1, 2},
      {"version", 6, 1, 5},
      {"use type", 7, 1, 1},
      {"storage type", 8, 1, 0},
      {"manage type", 9, 1, 0},
      {"language", 10, 1, 1},
      {"byte 11", 11, 1, 0},
      {"byte 12", 12, 1, 0},
      {"database type", 13, 1, 0},
      {"minor", 14, 1, 0},
      {"byte 15", 15, 1, 0},
      {"appver major", 16, 1, 7},
      {"appver minor", 17, 1, 3},
      {"appver rev", 18, 1, 1},
      {"appver 0", 19, 1, 0},
      {"block size", 20, 4, 4096},
      {"size dat", 24, 4, 40},
      {"size trn", 28, 4, 12},
      {"byte 32", 32, 4, 0},
      {"end dat", 36, 4, 40},
      {"end trn", 40, 4, 12},
      {"check crc", 208, 1, 1},
      {"check prev", 209, 1, 1},
      {"wal", 210, 1, 0},
      {"byte 211", 211, 1, 0},
      {"check size (no WAL)", 212, 4, 0},
      {"carried", 216, 4, 0},
      {"part", 220, 4, 0},
      {"part state", 224, 4, 0},
      {"bcnt", 228, 4, 0},
      {"fcnt", 232, 4, 0},
      {"flst", 236, 4, 0},
      {"byte 240", 240, 4, 0},
      {"ucnt", 244, 8, 0},
      {"lct", 260, 8, 0},
  };
  for (const Field &f : fields) {
    // The single byte is cast to uint8_t first; a plain char of 0x80 or more could turn negative
    // and widen to a huge number.
    uint64_t got = f.size == 1 ? (uint8_t)h[f.off] : f.size == 4 ? u32(h, f.off) : u64(h, f.off);
    EXPECT_EQ(got, f.want) << f.what;
  }
  // The gap between the last size field, which ends at byte 43, and the flags that begin at 208
  // must be zero. ASSERT stops at the first bad byte instead of reporting up to 164 of them.
  for (size_t i = 44; i < 208; ++i) ASSERT_EQ(h[i], 0) << "byte " << i;
  // Bytes 252 to 259 hold the creation stamp, which is why the table above jumps from 244 to 260.
  int64_t iid = (int64_t)u64(h, 252);
  EXPECT_GE(iid, before);
  EXPECT_LE(iid, after);
  for (size_t i = 268; i < kBmBlk - 4; ++i) ASSERT_EQ(h[i], 0) << "byte " << i;
  // The checksum covers the first 4092 bytes and sits in the last four, so it never includes
  // itself.
  EXPECT_EQ(u32(h, kBmBlk - 4), eci_crc_32c(h.data(), kBmBlk - 4));
  // Blocks behind the header stay zero.
  EXPECT_EQ(h.find_first_not_of('\0', kBmBlk), std::string::npos);
}

// The checkpoint size reaches the header only with WAL on: 20 is kept, 51 and 0 both become 10,
// and with WAL off the given 20 is stored as 0. The checksum word stays zero unless CHECK_CRC is
// on.
TEST_F(BmTest, HeaderFlagsFollowTheJournalMode) {
  struct {
    const char *extra;
    int crc, prev, wal;
    uint32_t chk_size;
    bool crc_written;
  } cases[] = {
      {"WAL=on;CHECK_POINT_SIZE=20", 0, 0, 1, 20, false},
      {"WAL=on;CHECK_POINT_SIZE=51", 0, 0, 1, 10, false},
      {"WAL=on;CHECK_POINT_SIZE=0;CHECK_CRC=on", 1, 0, 1, 10, true},
      {"WAL=off;CHECK_PREV=on;CHECK_POINT_SIZE=20", 0, 1, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    ASSERT_NO_FATAL_FAILURE(make_db(c.extra));
    std::string h = read_file(dat());
    EXPECT_EQ(h[208], c.crc);
    EXPECT_EQ(h[209], c.prev);
    EXPECT_EQ(h[210], c.wal);
    EXPECT_EQ(u32(h, 212), c.chk_size);
    EXPECT_EQ(u32(h, kBmBlk - 4), c.crc_written ? eci_crc_32c(h.data(), kBmBlk - 4) : 0u);
    // Create refuses an existing file, so each round has to clear the way for the next.
    ASSERT_EQ(unlink(dat().c_str()), 0);
  }
}

/* ---- Parameter checks --------------------------------------------------- */

TEST_F(BmTest, CreateRefusesParametersItCannotServe) {
  struct {
    const char *extra;
    int dbtype;
    int code;
  } cases[] = {
      {"TYPE=DEVICE", 0, ECI_BM_E_STYPE_PAR},
      {"TYPE2=RAW", 0, ECI_BM_E_STYPE_PAR},
      {"NAME=", 0, 0},  // an empty value is skipped: NAME stays db
      {"BLOCK_SIZE=2048", 0, ECI_BM_E_BLKSZ_PAR},
      {"BLOCK_SIZE=4095", 0, ECI_BM_E_BLKSZ_PAR},
      {"DRV_NO=1", 0, ECI_BM_E_DRV},
      {"DRV_NO=7", 0, ECI_BM_E_DRV},
      {"WAL=on;FILE_SFX_DAT=.db;FILE_SFX_WAL=.DB", 0, ECI_BM_E_SUFFIX},
      {"WAL=on;FILE_SFX_MAP=.wal", 0, ECI_BM_E_SUFFIX},
      {"WAL=on;FILE_SFX_MAP=.trn", 0, 0},
      {"FILE_SFX_DAT=.db;FILE_SFX_TRN=.Db", 0, ECI_BM_E_SUFFIX},
      // Differing only by the "." that is inserted, or against a default,
      // they would name one file twice.
      {"FILE_SFX_DAT=db;FILE_SFX_TRN=.db", 0, ECI_BM_E_SUFFIX},
      {"FILE_SFX_TRN=.dat", 0, ECI_BM_E_SUFFIX},
      {"FILE_SFX_DAT=.db;FILE_SFX_WAL=.db", 0, 0},  // no WAL: the WAL suffix is unused
      {"SIZE_DAT=29B", 0, ECI_BM_E_SIZE_DAT},
      {"SIZE_DAT=116K", 0, ECI_BM_E_SIZE_DAT},
      {"SIZE_DAT=99999999999999999999", 0, ECI_BM_E_SIZE_DAT},
      {"SIZE_TRN=9B", 0, ECI_BM_E_SIZE_TRN},
      {"WAL=on;CHECK_PREV=on", 0, ECI_BM_E_WAL_PREV},
      {"ENCRYPT_KEY=secret", 0, ECI_BM_E_CRYPT},
      {"", 2, ECI_BM_E_ARG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    eciwkspar_t *p = par(c.extra);
    ASSERT_NE(p, nullptr);
    BmPtr bm(eci_bm_create(p, c.dbtype));
    // Result and error code are checked together: a refusal must name its reason, and a success
    // must not leave an error behind.
    EXPECT_EQ(bm != nullptr, c.code == 0);
    EXPECT_EQ(last_code(), c.code);
    bm.reset();
    if (c.code != 0) {
      EXPECT_EQ(access(dat().c_str(), F_OK), -1) << "no file is left behind";
    }
    // Clears the file of an accepted row. For a refused row there is nothing to delete, so the
    // result is ignored.
    unlink(dat().c_str());
  }
  // No name at all.
  std::string text = "PATH=" + dir_.path();
  // par() puts in NAME=db by itself, so the case without a name has to build its own text.
  ParPtr p(eci_par_create(text.c_str(), 1));
  EXPECT_EQ(eci_bm_create(p.get(), 0), nullptr);
  EXPECT_EQ(last_code(), ECI_BM_E_NONAME);
  EXPECT_EQ(eci_bm_create(nullptr, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_BM_E_ARG);
}

// Sizes round down to whole blocks: 1023K is 1047552 bytes, or 255.75 blocks of 4096, and gives
// 255, while 3K gives 0. Texts without a usable number also give 0, whereas -1 marks what cannot
// be converted: too large a count, an overlong text, or sectors without a sector size. With
// 512-byte sectors, 64S is 32768 bytes and so 8 blocks.
TEST_F(BmTest, SizeTextsBecomeBlockCounts) {
  struct {
    const char *text;
    int32_t blksz, secsz;
    int64_t want;
  } cases[] = {
      {"30B", 4096, 0, 30},      {"30b", 4096, 0, 30},      {"120K", 4096, 0, 30},
      {"120k", 4096, 0, 30},     {"1M", 4096, 0, 256},      {"1m", 8192, 0, 128},
      {"1G", 16384, 0, 65536},   {"122880", 4096, 0, 30},   {"1023K", 4096, 0, 255},
      {"3K", 4096, 0, 0},        {"64S", 4096, 512, 8},     {"7s", 4096, 512, 0},
      {"0M", 4096, 0, 0},        {"abc", 4096, 0, 0},       {"-5M", 4096, 0, 0},
      {"4097x", 4096, 0, 1},     {"1T", 4096, 0, 0},        {"5000000000B", 4096, 0, -1},
      {"99999999999G", 4096, 0, -1},
      {"1S", 4096, 0, -1},  // a sector unit without a sector size
      {"0000000000000000000000000000000000000000000000000000000000000000000000000001B", 4096, 0, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(eci_bm_int_cnvt_bcnt(c.text, c.blksz, c.secsz), c.want) << c.text << " at " << c.blksz;
  // Through create: the limit and the file size follow.
  ASSERT_NO_FATAL_FAILURE(make_db("SIZE_DAT=120K;SIZE_TRN=1M"));
  // 120K is 30 blocks for the data area and 1M is 256 for the journal. Only the data limit shows
  // in the length of this file.
  std::string h = read_file(dat());
  EXPECT_EQ(u32(h, 24), 30u);
  EXPECT_EQ(u32(h, 28), 256u);
  EXPECT_EQ(h.size(), (size_t)30 * kBmBlk);
}

/* ---- Exclusive creation ------------------------------------------------- */

TEST_F(BmTest, CreateNeverTakesOverAnExistingFile) {
  ASSERT_NO_FATAL_FAILURE(make_db());
  std::string before = read_file(dat());
  BmPtr again(eci_bm_create(par(), 0));
  EXPECT_EQ(again, nullptr);
  EXPECT_TRUE(on_stack(ECI_BM_E_EXISTS));
  EXPECT_EQ(last_code(), ECI_BM_E_CREATE);
  EXPECT_EQ(read_file(dat()), before);

  // A foreign file, even an empty one, is refused the same way.
  for (const char *content : {"hello", ""}) {
    write_file(dat(), content);
    EXPECT_EQ(BmPtr(eci_bm_create(par(), 0)), nullptr);
    EXPECT_TRUE(on_stack(ECI_BM_E_EXISTS));
    // Emptying the stack keeps this round's ECI_BM_E_EXISTS from satisfying the search in the next
    // one.
    eci_error_clear_all();
    EXPECT_EQ(read_file(dat()), content);
  }
}

// Leftover journals must go because open counts the blocks of a db.trn towards the data file of
// the same name; one from an earlier database would be taken as part of the new one.
TEST_F(BmTest, CreateRemovesStaleJournalFilesOfTheSameName) {
  ASSERT_TRUE(dir_.put("db.trn", "old"));
  ASSERT_TRUE(dir_.put("db.trn_", "old"));
  ASSERT_TRUE(dir_.put("db.map", "old"));
  ASSERT_TRUE(dir_.put("db.wal", "kept"));  // not this mode's journal
  ASSERT_NO_FATAL_FAILURE(make_db("WAL=off"));
  EXPECT_FALSE(dir_.exists("db.trn"));
  EXPECT_FALSE(dir_.exists("db.trn_"));
  EXPECT_FALSE(dir_.exists("db.map"));
  EXPECT_TRUE(dir_.exists("db.wal"));
}

/* ---- Refusals on open --------------------------------------------------- */

struct Damage {
  const char *what;
  // Edits a private copy of the intact image before it is written out, so damage does not add up
  // from row to row.
  std::function<void(std::string &)> edit;
  // Zero means that the open must succeed in spite of the edit.
  int code;
  const char *extra;  // parameters of the open
};

// CHECK_IGNORE lets a wrong version, use type or language pass, but not the block size, the
// encryption mark or byte 80. Versions from 5 upwards open, while the format must be exactly 2. In
// the part state, bit 0 refuses the file and bit 1 alone does not. The all-ones row guards the
// arithmetic: ~0u + 1 wraps to 0 in 32 bits and would make an impossible block count look small.
TEST_F(BmTest, OpenRefusesEveryDamagedHeaderField) {
  // Created and reopened with the same use type, so the intact row proves that later refusals come
  // from the edit. Without SIZE_DAT the file is just the header block, as with_blocks requires.
  ASSERT_NO_FATAL_FAILURE(make_db("", ECI_PAR_UTYPE_DB));
  const std::string clean = read_file(dat());
  const Damage cases[] = {
      {"intact", [](std::string &) {}, 0, ""},
      {"magic", [](std::string &h) { h[2] = 'X'; }, ECI_BM_E_MAGIC, ""},
      {"magic NUL", [](std::string &h) { h[3] = 'X'; }, ECI_BM_E_MAGIC, ""},
      {"endian", [](std::string &h) { h[4] = 1; }, ECI_BM_E_ENDIAN, ""},
      {"version 4", [](std::string &h) { h[6] = 4; }, ECI_BM_E_VERSION, ""},
      {"version 4 ignored", [](std::string &h) { h[6] = 4; }, 0, "CHECK_IGNORE=true"},
      {"version 6", [](std::string &h) { h[6] = 6; }, 0, ""},
      {"byte 80", [](std::string &h) { h[80] = 1; }, ECI_BM_E_BYTE80, "CHECK_IGNORE=true"},
      {"format 1", [](std::string &h) { h[5] = 1; }, ECI_BM_E_FORMAT, ""},
      {"format 3", [](std::string &h) { h[5] = 3; }, ECI_BM_E_FORMAT, ""},
      {"use type", [](std::string &h) { h[7] = 2; }, ECI_BM_E_UTYPE, ""},
      {"use type ignored", [](std::string &h) { h[7] = 2; }, 0, "CHECK_IGNORE=true"},
      {"storage type", [](std::string &h) { h[8] = 1; }, ECI_BM_E_STYPE, ""},
      {"block size", [](std::string &h) { put32(h, 20, 8192); }, ECI_BM_E_BLKSZ, "CHECK_IGNORE=true"},
      {"language", [](std::string &h) { h[10] = 0; }, ECI_BM_E_LANG, ""},
      {"language ignored", [](std::string &h) { h[10] = 0; }, 0, "CHECK_IGNORE=true"},
      {"encryption mark", [](std::string &h) { h[12] = 1; }, ECI_BM_E_CRYPT, "CHECK_IGNORE=true"},
      {"part state", [](std::string &h) { put32(h, 224, 1); }, ECI_BM_E_MARKED, ""},
      {"part state bit 1", [](std::string &h) { put32(h, 224, 2); }, 0, ""},
      {"free count beyond bcnt", [](std::string &h) { put32(h, 228, 3), put32(h, 232, 4), put32(h, 236, 2); },
       ECI_BM_E_HDR_READ, ""},
      {"free list head beyond bcnt", [](std::string &h) { put32(h, 228, 3), put32(h, 232, 1), put32(h, 236, 9); },
       ECI_BM_E_HDR_READ, ""},
      // Blocks 1..bcnt must all be in the file; here it holds the header and blocks 1 to 5,
      // and block 5 links to itself.
      {"block count beyond the file", [](std::string &h) { with_blocks(h, 5), put32(h, 228, 6); },
       ECI_BM_E_HDR_READ, ""},
      {"block count at the file's end", [](std::string &h) { with_blocks(h, 5), put32(h, 228, 5); }, 0, ""},
      {"all-ones counters over a self-linked block",
       [](std::string &h) { with_blocks(h, 5), put32(h, 228, ~0u), put32(h, 232, ~0u), put32(h, 236, 5); },
       ECI_BM_E_HDR_READ, ""},
      {"truncated", [](std::string &h) { h.resize(100); }, ECI_BM_E_HDR_READ, ""},
      {"empty", [](std::string &h) { h.clear(); }, ECI_BM_E_HDR_READ, ""},
  };
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    std::string h = clean;
    c.edit(h);
    write_file(dat(), h);
    // The block manager lives for one round and is closed before the next round overwrites the
    // file.
    BmPtr bm(eci_bm_open(par(c.extra, ECI_PAR_UTYPE_DB)));
    EXPECT_EQ(bm != nullptr, c.code == 0);
    EXPECT_EQ(last_code(), c.code);
  }
}

/* Blocks not yet applied from the journal may lie beyond the data file: the
 * journal's blocks count towards what the header may claim. */
TEST_F(BmTest, OpenCountsTheJournalsBlocksTowardsTheBlockCount) {
  ASSERT_NO_FATAL_FAILURE(make_db());
  std::string h = read_file(dat());
  with_blocks(h, 5);
  // The image is 6 blocks long, so 4 * 24576 / 6 gives a journal of 16384 bytes, or 4 blocks.
  // Together with blocks 1 to 5 of the data file that allows a count of 9 and makes 10 the first
  // one refused.
  write_file(dir_ / "db.trn", std::string(4 * h.size() / 6, '\0'));
  const struct {
    uint32_t bcnt;
    int code;
  } cases[] = {{9, 0}, {10, ECI_BM_E_HDR_READ}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bcnt);
    put32(h, 228, c.bcnt);
    write_file(dat(), h);
    BmPtr bm(eci_bm_open(par()));
    EXPECT_EQ(bm != nullptr, c.code == 0);
    EXPECT_EQ(last_code(), c.code);
  }
}

// The language is stored at creation and compared at open with the one in force. The first round
// names it in the parameters and the second takes it from the settings row; both files must then
// open without a LANG parameter.
TEST_F(BmTest, DbUseFileWithUtf16LanguageReopensUnderThatSetting) {
  ecienv_t &row = eci_g_envtbl[ECIENV_LANG];
  ecienv_t saved = row;
  row.value.num = ECILANG_UTF16LE;
  for (const char *extra : {"LANG=UTF-16LE", ""}) {
    SCOPED_TRACE(extra);
    unlink(dat().c_str());
    ASSERT_NO_FATAL_FAILURE(make_db(extra, ECI_PAR_UTYPE_DB));
    EXPECT_NE(BmPtr(eci_bm_open(par("", ECI_PAR_UTYPE_DB))), nullptr) << eci_error_last_msg();
  }
  // The file stays UTF-16LE while the setting changes, so the same open that has just succeeded
  // must now be refused.
  row.value.num = ECILANG_SJIS;
  EXPECT_EQ(BmPtr(eci_bm_open(par("", ECI_PAR_UTYPE_DB))), nullptr);
  EXPECT_EQ(last_code(), ECI_BM_E_LANG);
  row = saved;
}

// The offsets sample different kinds of bytes: the size limit at 24, zero filler at 100 and 3996,
// the second bytes of the block count and of the creation stamp at 229 and 253, and the last byte
// of the stored checksum itself at 4095.
TEST_F(BmTest, HeaderChecksumCatchesAnyFlippedByte) {
  ASSERT_NO_FATAL_FAILURE(make_db("CHECK_CRC=on"));
  const std::string clean = read_file(dat());
  // The untouched file must open first, or the refusals below would prove nothing about the flips.
  ASSERT_NE(BmPtr(eci_bm_open(par())), nullptr);
  for (size_t off : {(size_t)24, (size_t)100, (size_t)229, (size_t)253, (size_t)kBmBlk - 100, (size_t)kBmBlk - 1}) {
    SCOPED_TRACE(off);
    std::string h = clean;
    // Flips a single bit, the smallest damage possible.
    h[off] ^= 0x10;
    write_file(dat(), h);
    EXPECT_EQ(BmPtr(eci_bm_open(par())), nullptr);
    EXPECT_EQ(last_code(), ECI_BM_E_CRC);
  }
  // Without CHECK_CRC the same flip in a reserved byte goes unnoticed.
  unlink(dat().c_str());
  ASSERT_NO_FATAL_FAILURE(make_db("CHECK_CRC=off"));
  std::string h = read_file(dat());
  h[100] ^= 0x10;
  write_file(dat(), h);
  EXPECT_NE(BmPtr(eci_bm_open(par())), nullptr);
}

TEST_F(BmTest, OpenReportsAMissingFileUnlessQuiet) {
  BmPtr bm(eci_bm_open(par()));
  EXPECT_EQ(bm, nullptr);
  EXPECT_TRUE(on_stack(ECI_BM_E_MISSING));
  EXPECT_EQ(last_code(), ECI_BM_E_OPEN);

  eciwkspar_t *p = par();
  // A quiet open still returns null for a missing file but puts no error on the stack, for callers
  // that merely want to know whether it is there.
  p->wp_quiet_open = 1;
  EXPECT_EQ(BmPtr(eci_bm_open(p)), nullptr);
  EXPECT_EQ(eci_error_code(), 0);

  std::string ok = "PATH=" + dir_.path() + ";NAME=db";
  // Three outcomes are told apart: 0 for no file, 1 for a file, and -1 for a parameter string that
  // names none. A missing file is an answer here and not an error, hence the zero error code after
  // it.
  EXPECT_EQ(eci_bm_chk_file(ok.c_str()), 0);
  EXPECT_EQ(eci_error_code(), 0);
  ASSERT_NO_FATAL_FAILURE(make_db());
  EXPECT_EQ(eci_bm_chk_file(ok.c_str()), 1);
  EXPECT_EQ(eci_bm_chk_file(""), -1);
  eci_error_clear_all();
}

// What the file was created with wins over the parameters of the open: WAL and the checksum stay
// on though both are given as off. The language and format found in the header are written back
// into the parameter object.
TEST_F(BmTest, OpenTakesTheHeadersFlagsAndStoresFileFacts) {
  ASSERT_NO_FATAL_FAILURE(make_db("WAL=on;CHECK_CRC=on;CHECK_POINT_SIZE=33;LANG=SJIS"));
  eciwkspar_t *p = par("WAL=off;CHECK_CRC=off");
  BmPtr bm(eci_bm_open(p));
  ASSERT_NE(bm, nullptr);
  EXPECT_TRUE(eci_bm_is_wal(bm.get()));
  EXPECT_TRUE(eci_bm_is_chk_crc(bm.get()));
  EXPECT_EQ(eci_bm_chk_size(bm.get()), 33);
  EXPECT_EQ(p->wp_lang, 0);
  EXPECT_EQ(p->wp_format, 2);
  char path[512];
  ASSERT_EQ(eci_bm_int_create_path(bm.get(), ECI_BM_AREA_TRN, path, sizeof path), 0);
  // The journal is named db.wal because the mode came from the header; had the WAL=off of the open
  // counted, it would be db.trn.
  EXPECT_EQ(std::string(path), dir_ / "db.wal");
}

/* ---- File names --------------------------------------------------------- */

TEST_F(BmTest, FileNamesFollowDirectoriesAndSuffixes) {
  struct {
    const char *extra;
    const char *dat, *trn, *map;
  } cases[] = {
      {"", "D/db.dat", "D/db.trn", "D/db.map"},
      {"WAL=on", "D/db.dat", "D/db.wal", "D/db.map"},
      {"TRAN_DIR=", "D/db.dat", "D/db.trn", "D/db.map"},  // an empty value is skipped
      {"TRAN_DIR=/j", "D/db.dat", "/j/db.trn", "D/db.map"},
      {"FILE_SFX_DAT=x;FILE_SFX_TRN=.y;FILE_SFX_MAP=z;FILE_SFX_WAL=w;WAL=on", "D/db.x", "D/db.w", "D/db.z"},
      {"FILE_SFX_DAT=x;FILE_SFX_TRN=.y", "D/db.x", "D/db.y", "D/db.map"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    eciwkspar_t *p = par(c.extra);
    BmPtr bm(eci_bm_create(p, 0));
    ASSERT_NE(bm, nullptr) << eci_error_last_msg();
    char buf[512];
    auto expand = [&](const char *pattern) {
      std::string s = pattern;
      // substr(1) drops the D but keeps the slash, so "D/db.x" becomes the scratch path followed
      // by "/db.x". Names such as /j/db.trn pass unchanged.
      if (s.rfind("D/", 0) == 0) s = dir_.path() + s.substr(1);
      return s;
    };
    ASSERT_EQ(eci_bm_int_create_path(bm.get(), 0, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), expand(c.dat));
    ASSERT_EQ(eci_bm_int_create_path(bm.get(), 1, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), expand(c.trn));
    ASSERT_EQ(eci_bm_int_create_prev_path(bm.get(), buf, sizeof buf), 0);
    // The previous journal is the journal's own name with an underscore added, so it follows
    // TRAN_DIR and the suffix settings too.
    EXPECT_EQ(std::string(buf), expand(c.trn) + "_");
    ASSERT_EQ(eci_bm_int_create_map_path(p, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), expand(c.map));
    // Eight bytes cannot hold the scratch path and the file name. The call has to fail rather than
    // return a shortened name that might belong to another file.
    char tiny[8];
    EXPECT_EQ(eci_bm_int_create_path(bm.get(), 0, tiny, sizeof tiny), -1);
    eci_error_clear_all();
    bm.reset();
    // Asserted, because a file left here would make the next create fail for an unrelated reason.
    // It also proves that the file was really created under the expected name.
    ASSERT_EQ(remove(expand(c.dat).c_str()), 0);
  }
  // A TRAN_DIR given as an empty text means the working directory, even
  // with PATH set.
  eciwkspar_t *p = par();
  // The parser skips empty values, so the empty directory can only be set on the field directly.
  // The array is static so that it outlives the parameter object, which the fixture destroys after
  // this function has returned.
  static char empty[] = "";
  p->wp_tran_dir = empty;
  BmPtr bm(eci_bm_create(p, 0));
  ASSERT_NE(bm, nullptr);
  char buf[512];
  ASSERT_EQ(eci_bm_int_create_path(bm.get(), 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "db.trn");
}

TEST_F(BmTest, FullPathIsTheResolvedDataFile) {
  ASSERT_NO_FATAL_FAILURE(make_db());
  char real[PATH_MAX];
  // The scratch path may itself contain symbolic links, so the expected result is resolved as
  // well.
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  std::string want = std::string(real) + "/db.dat";
  // Three spellings of one directory. The last goes up and back down: substr(5) strips a prefix as
  // long as "/tmp/", so /tmp/x turns into /tmp/x/../x. It needs the scratch directory to lie
  // directly under a parent of that length.
  for (const std::string &dir : {dir_.path(), dir_.path() + "/./", dir_.path() + "/../" + dir_.path().substr(5)}) {
    std::string text = "PATH=" + dir + ";NAME=db";
    ParPtr p(eci_par_create(text.c_str(), 1));
    char *full = eci_bm_int_create_fullpath(p.get());
    ASSERT_NE(full, nullptr) << dir;
    EXPECT_EQ(std::string(full), want) << dir;
    // The returned path belongs to the caller.
    eci_g_memdrv.mem_free(full);
  }
  // A file yet to be created resolves through its directory.
  std::string text = "PATH=" + dir_.path() + "/.;NAME=new";
  ParPtr p(eci_par_create(text.c_str(), 1));
  char *full = eci_bm_int_create_fullpath(p.get());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::string(full), std::string(real) + "/new.dat");
  free(full);
}

/* ---- Blocks, limits and extension --------------------------------------- */

TEST_F(BmTest, BlocksStayInsideTheSizeLimit) {
  eciwkspar_t *p = par("SIZE_DAT=30B");
  BmPtr bm(eci_bm_create(p, 0));
  ASSERT_NE(bm, nullptr);
  std::vector<char> out(kBmBlk, 'a'), in(kBmBlk);
  struct {
    uint32_t bno;
    int rc, code;
  } cases[] = {{1, 0, 0}, {29, 0, 0}, {30, -1, ECI_BM_E_RANGE}, {0, -1, ECI_BM_E_ARG}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bno);
    // Marks the buffer with the block number, so that reading back a different block would not
    // compare equal.
    out[0] = (char)c.bno;
    EXPECT_EQ(eci_bm_write(bm.get(), 0, c.bno, out.data()), c.rc);
    EXPECT_EQ(last_code(), c.code);
    EXPECT_EQ(eci_bm_read(bm.get(), 0, c.bno, in.data()), c.rc);
    EXPECT_EQ(last_code(), c.code);
    if (c.rc == 0) {
      EXPECT_EQ(in, out);
    }
    // The range check returns 1 for a number that may not be used, and that includes block 0 as
    // well as those past the limit.
    EXPECT_EQ(eci_bm_check_range(bm.get(), 0, c.bno), c.rc == 0 ? 0 : 1);
  }
  EXPECT_EQ(eci_bm_write(bm.get(), 0, 1, nullptr), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_ARG);
  EXPECT_EQ(eci_bm_write(bm.get(), 2, 1, out.data()), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_ARG);
  EXPECT_EQ(eci_bm_write(bm.get(), 1, 1, out.data()), -1);  // journal not open
  EXPECT_EQ(last_code(), ECI_BM_E_NOTOPEN);

  // Without a limit any block number is taken; reading past the end fails.
  BmPtr free_bm(eci_bm_create(par("NAME=nolimit"), 0));
  ASSERT_NE(free_bm, nullptr);
  EXPECT_EQ(eci_bm_check_range(free_bm.get(), 0, 100000), 0);
  // Writing far past the end extends the file to block 100000, at offset 409600000. Block 100001
  // then has no bytes behind it, and its read must fail instead of returning zeros.
  EXPECT_EQ(eci_bm_write(free_bm.get(), 0, 100000, out.data()), 0);
  EXPECT_EQ(eci_bm_read(free_bm.get(), 0, 100001, in.data()), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_READ);
}

/* A run of blocks written at once lands block by block as single writes
 * would, also through the memory driver, which takes one block a call; a
 * run that would end past the limit writes nothing. */
TEST_F(BmTest, RunsOfBlocksLandBlockByBlockInsideTheLimit) {
  for (const char *extra : {"SIZE_DAT=30B;NAME=runfile", "SIZE_DAT=30B;TYPE=MEMORY;NAME=runmem"}) {
    SCOPED_TRACE(extra);
    BmPtr bm(eci_bm_create(par(extra), 0));
    ASSERT_NE(bm, nullptr) << eci_error_msg();
    std::vector<char> run(3 * kBmBlk), in(kBmBlk);
    // Fills the three blocks with a, b and c, so a block that lands in the wrong place is noticed.
    for (int b = 0; b < 3; b++) memset(run.data() + b * kBmBlk, 'a' + b, kBmBlk);
    ASSERT_EQ(eci_bm_write_run(bm.get(), 0, 5, 3, run.data()), 0) << eci_error_msg();
    for (int b = 0; b < 3; b++) {
      ASSERT_EQ(eci_bm_read(bm.get(), 0, 5 + b, in.data()), 0);
      EXPECT_EQ(std::vector<char>(run.begin() + b * kBmBlk, run.begin() + (b + 1) * kBmBlk), in) << b;
    }
    // The run would cover blocks 28, 29 and 30. The first two are allowed, which makes this the
    // case where checking just the start would let part of the run through.
    EXPECT_EQ(eci_bm_write_run(bm.get(), 0, 28, 3, run.data()), -1) << "block 30 is past the limit";
    EXPECT_EQ(last_code(), ECI_BM_E_RANGE);
    // A data file is sized to its limit at creation, so block 28 can be read there, but the test
    // does not demand that of the memory driver. Where the read works, the block must not hold the
    // run's first letter.
    if (eci_bm_read(bm.get(), 0, 28, in.data()) == 0) {
      EXPECT_NE(in[0], 'a') << "nothing of the refused run";
    }
    // An empty run and a run starting at the header block are both refused.
    EXPECT_EQ(eci_bm_write_run(bm.get(), 0, 1, 0, run.data()), -1);
    EXPECT_EQ(eci_bm_write_run(bm.get(), 0, 0, 1, run.data()), -1);
    EXPECT_EQ(last_code(), ECI_BM_E_ARG);
  }
}

TEST_F(BmTest, ExtensionRaisesTheLimitOnDiskAndInMemory) {
  BmPtr bm(eci_bm_create(par("SIZE_DAT=30B"), 0));
  ASSERT_NE(bm, nullptr);
  std::vector<char> blk(kBmBlk, 'x');
  // Asking for less than the present limit succeeds without shrinking anything.
  EXPECT_EQ(eci_bm_ext_limit(bm.get(), 0, 20), 0);  // already large enough
  EXPECT_EQ(eci_bm_limit(bm.get(), 0), 30u);
  EXPECT_EQ(eci_bm_ext_limit(bm.get(), 0, 50), 0);
  EXPECT_EQ(eci_bm_limit(bm.get(), 0), 50u);
  // The file grows together with the limit, so block 49 can be written at once and block 50 is the
  // first one refused.
  EXPECT_EQ(eci_bm_file_end(bm.get(), 0), 50u);
  EXPECT_EQ(eci_bm_write(bm.get(), 0, 49, blk.data()), 0);
  EXPECT_EQ(eci_bm_write(bm.get(), 0, 50, blk.data()), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_RANGE);
  bm.reset();
  struct stat st;
  ASSERT_EQ(stat(dat().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 50 * kBmBlk);
  // No size is given here, so the 50 can only come from the header, which the extension must
  // therefore have updated.
  BmPtr again(eci_bm_open(par()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(eci_bm_limit(again.get(), 0), 50u);
  EXPECT_EQ(eci_bm_file_end(again.get(), 0), 50u);

  BmPtr unlimited(eci_bm_create(par("NAME=other"), 0));
  ASSERT_NE(unlimited, nullptr);
  // A file without a limit has nothing to raise; the call fails instead of imposing a limit on it.
  EXPECT_EQ(eci_bm_ext_limit(unlimited.get(), 0, 100), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_NOLIMIT);
}

/* ---- The free-block chain ----------------------------------------------- */

/* What the block cache does with the counters: a freed block goes to the
 * head of the chain holding the old head in its first four bytes, and an
 * allocation takes the head (or a new block at the end). */
uint32_t alloc_block(ecibm_t *bm) {
  ecibcnt_t &c = bm->bm_cnt[0];
  std::vector<uint8_t> b(kBmBlk);
  if (c.fcnt == 0) {
    // A new block is written before any header counts it, as the cache does.
    if (eci_bm_write(bm, 0, c.bcnt + 1, b.data()) != 0) return 0;
    // Counted only after the write has succeeded, so a failure leaves bcnt describing blocks that
    // exist.
    return ++c.bcnt;
  }
  uint32_t got = c.flst;
  if (eci_bm_read(bm, 0, got, b.data()) != 0) return 0;
  // The link has to be read before the caller reuses the block. For the last free block the head
  // becomes 0 whatever its first bytes say, so an empty chain always has flst 0.
  c.flst = c.fcnt == 1 ? 0 : (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  --c.fcnt;
  return got;
}
// The block is written before the counters move: if the write fails, the old chain is still whole.
// Freeing 3, 5 and 4 in that order stores the links 0, 3 and 5, which makes the chain 4, 5, 3.
int free_block(ecibm_t *bm, uint32_t bno) {
  ecibcnt_t &c = bm->bm_cnt[0];
  std::vector<uint8_t> b(kBmBlk, 0);
  for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(c.flst >> (8 * i));
  if (eci_bm_write(bm, 0, bno, b.data()) != 0) return -1;
  c.flst = bno;
  ++c.fcnt;
  return 0;
}
std::string freelist_dump(ecibm_t *bm) {
  std::vector<char> buf(16384);
  char *end = eci_bm_debug(bm, "t", ECI_BM_DEBUG_FREELIST, buf.data(), (int)buf.size());
  std::string s(buf.data(), end);
  // Drops whatever the dump prints ahead of the list. If the heading were absent, find would
  // return npos and substr would throw, which fails the test.
  return s.substr(s.find("*** Block Manager DAT Free List ***"));
}

TEST_F(BmTest, FreeChainSurvivesAReopenAndIsReusedHeadFirst) {
  {
    BmPtr bm(eci_bm_create(par(), 0));
    ASSERT_NE(bm, nullptr);
    for (uint32_t want = 1; want <= 6; ++want) ASSERT_EQ(alloc_block(bm.get()), want);
    EXPECT_EQ(freelist_dump(bm.get()), "*** Block Manager DAT Free List ***\n -- not found bm dat freelist. -- \n");
    for (uint32_t b : {3u, 5u, 4u}) ASSERT_EQ(free_block(bm.get(), b), 0);
    // Puts bcnt 6, fcnt 3 and flst 4 into the file, where the reopen below has to find them.
    ASSERT_EQ(eci_bm_write_header(bm.get(), 0), 0);
  }
  BmPtr bm(eci_bm_open(par()));
  ASSERT_NE(bm, nullptr);
  EXPECT_EQ(bm->bm_cnt[0].bcnt, 6u);
  EXPECT_EQ(bm->bm_cnt[0].fcnt, 3u);
  EXPECT_EQ(bm->bm_cnt[0].flst, 4u);
  EXPECT_EQ(freelist_dump(bm.get()),
            "*** Block Manager DAT Free List ***\n"
            "bno:[4] bcnt:[1]\nbno:[5] bcnt:[2]\nbno:[3] bcnt:[3]\n"
            "OK : last bno:[3] bcnt:[3]\n");
  // Freed blocks come back in the opposite order of their release. Once they are used up the head
  // is 0, and the next block is a new one at the end, number 7.
  EXPECT_EQ(alloc_block(bm.get()), 4u);
  EXPECT_EQ(alloc_block(bm.get()), 5u);
  EXPECT_EQ(alloc_block(bm.get()), 3u);
  EXPECT_EQ(bm->bm_cnt[0].flst, 0u);
  EXPECT_EQ(alloc_block(bm.get()), 7u);
}

// Each row damages the chain from block 2 onwards, and the walk has to stop with a message at the
// first bad link. With fcnt at all ones a walk bounded by the counter alone would circle some four
// billion times, so repeats must be recognised. Block 999 fails both when bcnt is 6 and when bcnt
// claims 1000 blocks that the file does not hold.
TEST_F(BmTest, FreeChainWalkStopsOnDamage) {
  BmPtr bm(eci_bm_create(par(), 0));
  ASSERT_NE(bm, nullptr);
  for (int i = 0; i < 6; ++i) alloc_block(bm.get());
  ASSERT_EQ(free_block(bm.get(), 2), 0);  // chain 2 -> 0
  ecibcnt_t &c = bm->bm_cnt[0];
  std::vector<uint8_t> b3(kBmBlk, 0);
  b3[0] = 2;  // block 3 links back to block 2
  ASSERT_EQ(eci_bm_write(bm.get(), 0, 3, b3.data()), 0);
  struct {
    const char *what;
    uint32_t bcnt, fcnt, flst;
    uint32_t next_of_2;
    const char *tail;
  } cases[] = {
      {"ends early", 6, 3, 2, 0, "bno:[2] bcnt:[1]\nerror : block no null. bcnt:[1]\n"},
      {"wild number", 6, 3, 2, 999, "bno:[2] bcnt:[1]\nerror : read block. bno:[999] bcnt:[1]\n"},
      {"beyond the file", 1000, 3, 2, 999, "bno:[2] bcnt:[1]\nerror : read block. bno:[999] bcnt:[1]\n"},
      {"self link", 6, 3, 2, 2, "bno:[2] bcnt:[1]\nerror : block repeated. bno:[2] bcnt:[1]\n"},
      {"cycle of two", 6, 5, 2, 3,
       "bno:[2] bcnt:[1]\nbno:[3] bcnt:[2]\nerror : block repeated. bno:[2] bcnt:[2]\n"},
      {"cycle under all-ones counters", ~0u, ~0u, 2, 2,
       "bno:[2] bcnt:[1]\nerror : block repeated. bno:[2] bcnt:[1]\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> b(kBmBlk, 0);
    for (int i = 0; i < 4; ++i) b[i] = (uint8_t)(k.next_of_2 >> (8 * i));
    ASSERT_EQ(eci_bm_write(bm.get(), 0, 2, b.data()), 0);
    // The dump walks from the counters in memory, so they can be forged without writing a header.
    c.bcnt = k.bcnt;
    c.fcnt = k.fcnt;
    c.flst = k.flst;
    std::string d = freelist_dump(bm.get());
    // The heading line is cut off and the rest compared whole, so a walk that printed extra blocks
    // before stopping would fail as well.
    EXPECT_EQ(d.substr(d.find('\n') + 1), k.tail);
  }
}

/* ---- Sticky failure ----------------------------------------------------- */

TEST_F(BmTest, AFailedWriteOrFlushIsNeverFollowedBySuccess) {
  struct {
    const char *what;
    // Replaces one function of the driver for as long as the BrokenDriver object lives.
    std::function<void(eciiodrv_t &)> breaker;
    // The operation that runs into the broken function and must report it.
    std::function<int(ecibm_t *)> fail;
    int code;
  } cases[] = {
      {"block write",
       [](eciiodrv_t &d) { d.write = [](int64_t, const void *, int64_t, int64_t) -> int64_t { return -1; }; },
       [](ecibm_t *bm) {
         std::vector<char> b(kBmBlk);
         return eci_bm_write(bm, 0, 1, b.data());
       },
       ECI_BM_E_WRITE},
      {"short header write",
       [](eciiodrv_t &d) {
         // Passes on half the length and returns the smaller count, so the driver itself signals
         // no error and the caller has to notice that bytes are missing.
         d.write = [](int64_t fd, const void *p, int64_t len, int64_t off) {
           return eci_g_iodrv_fio.write(fd, p, len / 2, off);
         };
       },
       [](ecibm_t *bm) { return eci_bm_write_header(bm, 0); }, ECI_BM_E_HDR_WRITE},
      {"flush", [](eciiodrv_t &d) { d.sync = [](int64_t) { return -1; }; },
       [](ecibm_t *bm) { return eci_bm_sync(bm, 0); }, ECI_IO_E_SYNC},
  };
  std::vector<char> b(kBmBlk, 'z');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dat().c_str());
    // TRAN_SYNC must be on for the flush row: without it eci_bm_sync succeeds without reaching the
    // driver and nothing would fail.
    BmPtr bm(eci_bm_create(par("TRAN_SYNC=on"), 0));
    ASSERT_NE(bm, nullptr);
    {
      BrokenDriver broken(c.breaker);
      EXPECT_EQ(c.fail(bm.get()), -1);
      EXPECT_EQ(last_code(), c.code);
    }
    // The driver works again, but the area's state on disk is unknown.
    EXPECT_EQ(eci_bm_write(bm.get(), 0, 2, b.data()), -1);
    EXPECT_EQ(last_code(), c.code);
    EXPECT_EQ(eci_bm_write_header(bm.get(), 0), -1);
    EXPECT_EQ(last_code(), c.code);
    EXPECT_EQ(eci_bm_sync(bm.get(), 0), -1);
    EXPECT_EQ(last_code(), c.code);
    // Reads are still served.
    EXPECT_EQ(eci_bm_read_header(bm.get(), 0), 0);
  }
}

TEST_F(BmTest, SyncFlushesOnlyWithTranSync) {
  // The replacement is a plain function without captures, so it needs a counter that outlives this
  // scope.
  static int syncs;
  BrokenDriver counting([](eciiodrv_t &d) {
    d.sync = [](int64_t fd) {
      ++syncs;
      return eci_g_iodrv_fio.sync(fd);
    };
  });
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    unlink(dat().c_str());
    // Zeroed before the create, so the count covers it too: a total of exactly 1 shows that the
    // flush came from eci_bm_sync and that creating the file made none.
    syncs = 0;
    BmPtr bm(eci_bm_create(par(on ? "TRAN_SYNC=on" : "TRAN_SYNC=off"), 0));
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(eci_bm_sync(bm.get(), 0), 0);
    EXPECT_EQ(syncs, on);
  }
}

/* ---- Temporary and memory storage --------------------------------------- */

TEST_F(BmTest, TemporaryStorageHasNoNameOnDisk) {
  // Declared before the block manager and so destroyed after it, which keeps both settings in
  // force until the temporary file is closed.
  SettingText tmpdir(ECIENV_TMP_DIR, dir_.path().c_str());
  SettingText sfx(ECIENV_FILE_SFX_TMP, "tmpx");
  BmPtr bm(eci_bm_create(par(), ECI_BM_DBTYPE_TEMP));
  ASSERT_NE(bm, nullptr) << eci_error_last_msg();
  EXPECT_EQ(eci_bm_dbtype(bm.get()), 1);
  char path[512];
  ASSERT_EQ(eci_bm_int_create_path(bm.get(), 0, path, sizeof path), 0);
  std::string name = path;
  // The process number in the name keeps processes sharing a temporary directory apart. The search
  // is limited to position 0, so the name must start this way; what follows the underscore is left
  // open.
  EXPECT_EQ(name.rfind(dir_ / ("db" + std::to_string(getpid()) + "_"), 0), 0u) << name;
  // The setting has no dot, so these five characters also show that one was inserted.
  EXPECT_EQ(name.substr(name.size() - 5), ".tmpx");
  EXPECT_EQ(access(path, F_OK), -1);  // unlinked at once
  std::vector<char> out(kBmBlk, 't'), in(kBmBlk);
  // The open descriptor keeps the unlinked file usable, so blocks can be written and read back
  // though no name leads to them.
  EXPECT_EQ(eci_bm_write(bm.get(), 0, 3, out.data()), 0);
  EXPECT_EQ(eci_bm_read(bm.get(), 0, 3, in.data()), 0);
  EXPECT_EQ(in, out);
  EXPECT_EQ(eci_bm_write_header(bm.get(), 0), 0);  // never written
}

TEST_F(BmTest, MemoryStorageKeepsItsFileWhileTheProcessRuns) {
  std::string text = "TYPE=MEMORY;NAME=memdb;BLOCK_SIZE=8192";
  ParPtr p(eci_par_create(text.c_str(), 1));
  std::vector<char> out(8192, 'm'), in(8192);
  {
    BmPtr bm(eci_bm_create(p.get(), 0));
    ASSERT_NE(bm, nullptr) << eci_error_last_msg();
    // TYPE=MEMORY selects the driver, and create records its number in the caller's parameters.
    EXPECT_EQ(p->wp_drvno, 1);
    ASSERT_EQ(eci_bm_write(bm.get(), 0, 2, out.data()), 0);
    // Writing a block does not count it; the counter is set by hand and reaches the stored header
    // with the next call.
    bm->bm_cnt[0].bcnt = 2;
    ASSERT_EQ(eci_bm_write_header(bm.get(), 0), 0);
  }
  {
    // The first block manager is closed by now, so finding the block again shows that a memory
    // file outlasts it.
    BmPtr bm(eci_bm_open(p.get()));
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->bm_cnt[0].bcnt, 2u);
    ASSERT_EQ(eci_bm_read(bm.get(), 0, 2, in.data()), 0);
    EXPECT_EQ(in, out);
  }
  eciiores_t *res = eci_io_alloc_res();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(eci_io_exists(ECI_IODRV_MIO, "memdb.dat", res), 1);
  EXPECT_EQ(eci_bm_remove(p.get()), 0);
  EXPECT_EQ(eci_io_exists(ECI_IODRV_MIO, "memdb.dat", res), 0);
  eci_io_free_res(res);
  // After the removal a missing file is the expected answer, so the open is made quiet and leaves
  // no error for what follows.
  p->wp_quiet_open = 1;
  EXPECT_EQ(BmPtr(eci_bm_open(p.get())), nullptr);

  // A temporary memory file lives until its block manager closes.
  {
    BmPtr tmp(eci_bm_create(p.get(), ECI_BM_DBTYPE_TEMP));
    ASSERT_NE(tmp, nullptr);
    ASSERT_EQ(eci_bm_write(tmp.get(), 0, 1, out.data()), 0);
    ASSERT_EQ(eci_bm_read(tmp.get(), 0, 1, in.data()), 0);
    EXPECT_EQ(in, out);
    // The input buffer is reused to hold the path. It must be fetched while the block manager is
    // open, since it is needed again after the close to show that the file has gone.
    ASSERT_EQ(eci_bm_int_create_path(tmp.get(), 0, (char *)in.data(), (int)in.size()), 0);
    eciiores_t *res = eci_io_alloc_res();
    EXPECT_EQ(eci_io_exists(ECI_IODRV_MIO, in.data(), res), 1);
    tmp.reset();
    EXPECT_EQ(eci_io_exists(ECI_IODRV_MIO, in.data(), res), 0);
    eci_io_free_res(res);
  }
}

TEST_F(BmTest, CopyIntoMemoryCarriesBlocksAndCounters) {
  ASSERT_NO_FATAL_FAILURE(make_db("CHECK_CRC=on"));
  std::vector<char> blk(kBmBlk);
  {
    BmPtr src(eci_bm_open(par()));
    ASSERT_NE(src, nullptr);
    for (uint32_t b = 1; b <= 5; ++b) {
      // Block b is filled with one letter of its own, from b for block 1 to f for block 5.
      std::fill(blk.begin(), blk.end(), (char)('a' + b));
      ASSERT_EQ(eci_bm_write(src.get(), 0, b, blk.data()), 0);
    }
    // The order is block count, free count and head of the free chain. These and the change
    // counter are made up so that each has a distinct value to recognise in the copy.
    src->bm_cnt[0] = {5, 1, 4};
    src->bm_ucnt[0] = 9;
    ASSERT_EQ(eci_bm_write_header(src.get(), 0), 0);

    ParPtr mem(eci_par_create("TYPE=MEMORY;NAME=copy;BLOCK_SIZE=16384", 1));
    ASSERT_EQ(eci_bm_mmap(src.get(), mem.get()), 0) << eci_error_last_msg();
    // The target asked for 16384, but a block copy has to keep the source's block size, so the
    // parameter object is corrected to match.
    EXPECT_EQ(mem->io.ip_blksz, kBmBlk);
    // A second copy replaces the first.
    ASSERT_EQ(eci_bm_mmap(src.get(), mem.get()), 0) << eci_error_last_msg();

    BmPtr copy(eci_bm_open(mem.get()));
    ASSERT_NE(copy, nullptr) << eci_error_last_msg();
    // The header is not copied blindly: the storage type now says memory, while the counters and
    // the creation stamp stay those of the source.
    EXPECT_EQ(copy->bm_image[ECI_BMH_STYPE], 1);
    EXPECT_EQ(copy->bm_cnt[0].bcnt, 5u);
    EXPECT_EQ(copy->bm_cnt[0].fcnt, 1u);
    EXPECT_EQ(copy->bm_cnt[0].flst, 4u);
    EXPECT_EQ(copy->bm_ucnt[0], 9);
    EXPECT_EQ(copy->bm_iid, src->bm_iid);
    for (uint32_t b = 1; b <= 5; ++b) {
      ASSERT_EQ(eci_bm_read(copy.get(), 0, b, blk.data()), 0);
      // Samples the middle of the block, well away from the first four bytes, where a free block
      // keeps its link.
      EXPECT_EQ(blk[kBmBlk / 2], (char)('a' + b));
    }
    copy.reset();
    EXPECT_EQ(eci_bm_remove(mem.get()), 0);
  }
}

/* ---- Removal, header checks, dump --------------------------------------- */

TEST_F(BmTest, RemoveDeletesEveryFileOfTheDatabase) {
  ASSERT_NO_FATAL_FAILURE(make_db());
  ASSERT_TRUE(dir_.put("db.trn", "j"));
  ASSERT_TRUE(dir_.put("db.trn_", "p"));
  ASSERT_TRUE(dir_.put("db.map", "m"));
  ASSERT_TRUE(dir_.put("other.dat", "o"));
  EXPECT_EQ(eci_bm_remove(par()), 0);
  for (const char *f : {"db.dat", "db.trn", "db.trn_", "db.map"}) EXPECT_FALSE(dir_.exists(f)) << f;
  EXPECT_TRUE(dir_.exists("other.dat"));
  // The second removal must fail, as there is no data file left; success would hide a wrong name
  // or path from the caller.
  EXPECT_EQ(eci_bm_remove(par()), -1);
  EXPECT_TRUE(on_stack(ECI_BM_E_MISSING));
}

// With a last argument of 0 the block on disk is checked for the magic, with 1 it is compared with
// the image in memory. Either way 1 means a match and 0 none, and -1 reports a buffer too small
// for a block.
TEST_F(BmTest, CheckHeaderComparesMagicOrImageAndThePart) {
  BmPtr bm(eci_bm_create(par(), 0));
  ASSERT_NE(bm, nullptr);
  std::vector<char> buf(kBmBlk);
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk, 0), 1);
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk, 1), 1);
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk - 1, 1), -1);
  EXPECT_EQ(last_code(), ECI_BM_E_ARG);
  bm->bm_pstat[0] = ECI_BM_PSTAT_MARK;
  ASSERT_EQ(eci_bm_write_header(bm.get(), 0), 0);
  // The mark alone makes the answer 0, although the magic is intact.
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk, 0), 0);
  // The mark has to be cleared again first, or it would decide the checks below and hide the
  // difference between the two modes.
  bm->bm_pstat[0] = 0;
  bm->bm_image[ECI_BMH_LANG] ^= 1;  // the image no longer matches the file
  ASSERT_EQ(eci_bm_write_header(bm.get(), 0), 0);
  // The flipped byte is now in the file while memory has the old value back. The magic still fits,
  // so mode 0 accepts the header and mode 1 does not.
  bm->bm_image[ECI_BMH_LANG] ^= 1;
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk, 0), 1);
  EXPECT_EQ(eci_bm_int_check_header(bm.get(), 0, buf.data(), kBmBlk, 1), 0);
}

TEST_F(BmTest, TransactionSectionRoundTripsAtItsOffsets) {
  ecibmtrn_t t{};
  // Eight different bytes, so a swapped or shifted byte cannot go unnoticed.
  t.tr_serial = 0x0102030405060708LL;
  t.tr_ccnt = 7;
  t.tr_tstat = 'W';
  t.tr_wsync = 'S';
  t.tr_ctime = {2026, 3, 4, 5, 6, 7, 0, 123456};
  t.tr_pos = 0x1000;
  t.tr_sz = 4096;
  t.tr_bno = 9;
  t.tr_map_crc = 0xDEADBEEF;
  t.tr_map_size = 16384;
  t.tr_map_cnt = 3;
  t.tr_iid = 11;
  t.tr_lct = 12;
  t.tr_ptime = 13;
  uint8_t raw[ECI_BM_TRN_SECT_SIZE];
  eci_bm_trn_sect_encode(&t, raw);
  // Wraps the raw bytes in a string so that u32 and u64 can read them.
  std::string s((const char *)raw, sizeof raw);
  EXPECT_EQ(u64(s, 0), 0x0102030405060708ULL);
  EXPECT_EQ(u32(s, 8), 7u);
  EXPECT_EQ(s[12], 'W');
  EXPECT_EQ(s[13], 'S');
  // The year takes two bytes at 16, and the mask removes the month and day that share the word
  // with it.
  EXPECT_EQ(u32(s, 16) & 0xFFFF, 2026u);
  EXPECT_EQ(s[18], 3);
  EXPECT_EQ(u32(s, 24), 123456u);
  EXPECT_EQ(u32(s, 28), 0x1000u);
  EXPECT_EQ(u32(s, 36), 9u);
  EXPECT_EQ(u32(s, 40), 0xDEADBEEFu);
  EXPECT_EQ(u32(s, 48), 3u);
  // Bytes 52 to 55 after the map count are filler and must be zero.
  EXPECT_EQ(u32(s, 52), 0u);
  EXPECT_EQ(u64(s, 72), 13u);
  ecibmtrn_t back;
  eci_bm_trn_sect_decode(&back, raw);
  // The round trip also covers the fields whose offsets are not checked one by one above, such as
  // tr_sz, tr_map_size, tr_iid and tr_lct.
  EXPECT_EQ(memcmp(&back, &t, sizeof t), 0);
}

TEST_F(BmTest, DumpShowsTheHeaderAndSaysWhenThereIsNoJournal) {
  ASSERT_NO_FATAL_FAILURE(make_db("LANG=EUC;WAL=on;CHECK_POINT_SIZE=7"));
  BmPtr bm(eci_bm_open(par()));
  ASSERT_NE(bm, nullptr);
  std::vector<char> buf(16384);
  // The second argument is printed as the heading. The result points just past the text, which is
  // how its length is found.
  char *end = eci_bm_debug(bm.get(), "*** Block ***", 0, buf.data(), (int)buf.size());
  std::string d(buf.data(), end);
  const char *in_order[] = {"*** Block ***\n",
                            " -- block common header -- \n",
                            "  magic        : MDC\n",
                            "  database type: 0\n",
                            "  name         : db\n",
                            "  format       : 2\n",
                            "  lang         : 1\n",
                            "  appver major : 7\n",
                            "  appver rev   : 1\n",
                            " -- part information  -- \n",
                            " -- block counter  -- \n",
                            " -- version 4.1  -- \n",
                            "  chk_size     : 7\n",
                            " -- version 5.0  -- \n",
                            " -- transaction information  -- not found.\n"};
  ASSERT_TRUE(lines_in_order(d, in_order));
  // The free list is printed only on request, and the flags given here were 0.
  EXPECT_EQ(d.find("Free List"), std::string::npos);
}

TEST_F(BmTest, TemporaryParameterString) {
  char buf[64];
  {
    // With the setting null the size is left out altogether, so temporary files get no limit from
    // it.
    SettingText none(ECIENV_SIZE_TMP, nullptr);
    ASSERT_EQ(eci_bm_tmp_get_pstr(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "NAME=eci_;");
  }
  {
    SettingText size(ECIENV_SIZE_TMP, "16M");
    ASSERT_EQ(eci_bm_tmp_get_pstr(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "NAME=eci_;SIZE_DAT=16M;");
    // "NAME=eci_;" has ten characters and needs an eleventh byte for its end, so a buffer of ten
    // is too small even before the size is added.
    EXPECT_EQ(eci_bm_tmp_get_pstr(buf, 10), -1);
    EXPECT_EQ(last_code(), ECI_BM_E_ARG);
  }
}

}  // namespace
