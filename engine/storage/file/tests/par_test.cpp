// Workspace parameter strings: defaults from the settings, how each key's
// value is read (and its side effects), queries by key with their errors,
// the database path and the debug print.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <functional>
#include <string>

#include "eci_code.h"
#include "eci_environ.h"
#include "eci_error.h"
#include "eci_wkspar.h"
#include "storage_test_util.h"

namespace {

// Returns an empty pointer when the string is refused, so tests check the result before they use
// it. ParPtr owns the block.
ParPtr parse(const char *text, int utype = ECI_PAR_UTYPE_DB) {
  return ParPtr(eci_par_create(text, utype));
}

// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// word and the comparison fails with a readable message.
std::string s(const char *t) { return t != nullptr ? t : "<null>"; }

class ParTest : public ::testing::Test {
 protected:
  // Recorded errors outlive a call, so they are cleared on both sides of a test: the last_code()
  // checks then see no error left by an earlier test, and none is passed on.
  void SetUp() override { eci_error_clear_all(); }
  void TearDown() override { eci_error_clear_all(); }
};

/* ---- Defaults ----------------------------------------------------------- */

TEST_F(ParTest, KeysLeftOutTakeTheSettingsOrFixedDefaults) {
  auto p = parse("NAME=db1;");
  ASSERT_NE(p, nullptr);
  const ecienv_t *env = eci_g_envtbl;
  // Expected values that come from the settings are read from the live table, so the test holds
  // whatever the settings are. The others are fixed in the parser. Two defaults are shared: check
  // crc and wal both follow ECIENV_TEST_WAL, and the begin wait takes the lock retry and sleep
  // values. The option 02 is octal, like the file mode.
  struct {
    const char *field;
    int64_t got, want;
  } cases[] = {
      {"use type", p->io.ip_utype, 0},
      {"storage type", p->io.ip_stype, ECI_PAR_STYPE_FILE},
      {"manage type", p->io.ip_mtype, 0},
      {"file mode", p->io.ip_mode, env[ECIENV_FILE_MODE].value.num},
      {"option", p->io.ip_option, 02},
      {"device", p->io.ip_devno, 0},
      {"sector size", p->io.ip_secsz, 0},
      {"start sector", p->io.ip_startsec, 0},
      {"block size", p->io.ip_blksz, env[ECIENV_BLOCK_SIZE].value.num},
      {"driver", p->wp_drvno, 0},
      {"size dat", p->wp_size_dat, 0},
      {"size trn", p->wp_size_trn, 0},
      {"check ignore", p->wp_chk_ignore, 0},
      {"cache rtc", p->wp_cache_rtc, 100},
      {"cache rts", p->wp_cache_rts, 10},
      {"cache dat", p->wp_cache_max_dat, env[ECIENV_CACHE_SIZE_DAT].value.num},
      {"cache trn", p->wp_cache_max_trn, env[ECIENV_CACHE_SIZE_TRN].value.num},
      {"hash dat", p->wp_hash_dat, env[ECIENV_HASH_SIZE_DAT].value.num},
      {"hash trn", p->wp_hash_trn, env[ECIENV_HASH_SIZE_TRN].value.num},
      {"prot wr", p->wp_prot_wr_ovfl, 0},
      {"split ratio", p->wp_bt_split_ratio, 80},
      {"split ovfl", p->wp_bt_split_ovfl, 65},
      {"tran hash", p->wp_tran_hash, env[ECIENV_TRAN_HASH].value.num},
      {"check crc", p->wp_chk_crc, env[ECIENV_TEST_WAL].value.num != 0},
      {"wal", p->wp_wal, env[ECIENV_TEST_WAL].value.num != 0},
      {"check prev", p->wp_chk_prev, 0},
      {"check size", p->wp_chk_size, 10},
      {"tran sync", p->wp_tran_sync, env[ECIENV_TRAN_SYNC].value.num},
      {"lock retry", p->wp_lock_retry, env[ECIENV_LOCK_RETRY].value.num},
      {"lock sleep", p->wp_lock_sleep, env[ECIENV_LOCK_SLEEP].value.num},
      {"lang", p->wp_lang, env[ECIENV_LANG].value.num},
      {"orl cnt", p->wp_orl_cblk_cnt, env[ECIENV_ORL_CBLK_CNT].value.num},
      {"orl given", p->wp_orl_cblk_given, 0},
      {"ftio master", p->wp_ftio_master, env[ECIENV_FTIO_MASTER].value.num},
      {"ftio ngram", p->wp_ftio_ngram, env[ECIENV_FTIO_NGRAM].value.num},
      {"ftio ovfl", p->wp_ftio_ovfl, env[ECIENV_FTIO_OVFL].value.num},
      {"zorder master", p->wp_zorder_master, env[ECIENV_ZORDER_MASTER].value.num},
      {"zorder ovfl", p->wp_zorder_ovfl, env[ECIENV_ZORDER_OVFL].value.num},
      {"begin retry", p->wp_begin_retry, env[ECIENV_LOCK_RETRY].value.num},
      {"begin sleep", p->wp_begin_sleep, env[ECIENV_LOCK_SLEEP].value.num},
      {"endian", p->wp_endian, 0},
      {"format", p->wp_format, 2},
      {"rep", p->wp_rep, 0},
      {"quiet", p->wp_quiet_open, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  EXPECT_STREQ(p->io.ip_path, "");
  EXPECT_STREQ(p->wp_name, "db1");
  // Texts without a default stay null instead of becoming empty strings, so code that reads these
  // fields directly must test for null. A query by key hides the difference and answers "" for
  // ENCRYPT_KEY.
  EXPECT_EQ(p->wp_size_dat_str, nullptr);
  EXPECT_EQ(p->wp_encrypt_key, nullptr);
  EXPECT_EQ(p->wp_dbkey, nullptr);
  EXPECT_EQ(p->wp_tran_dir, env[ECIENV_TRAN_DIR].value.str);
}

TEST_F(ParTest, SettingsTextsAreCopiedSoALaterChangeCannotPullThemAway) {
  ecienv_t &row = eci_g_envtbl[ECIENV_FILE_SFX_DAT];
  // The row belongs to the global table that the other tests read too, so the whole row is kept
  // here, flags included, and put back later.
  ecienv_t saved = row;
  char text[] = ".abc";
  row.value.str = text;
  // The text now in the row is a local array, so the row must not claim to own it.
  row.flags &= ~(uint32_t)ECIENV_F_OWNED;
  auto p = parse("NAME=x");
  // The five bytes include the NUL. Had the block kept the pointer instead of a copy, wp_sfx_dat
  // would now read ".zzz".
  memcpy(text, ".zzz", 5);  // what a freed and reused text would show
  // The row is restored before the first ASSERT, because a failing ASSERT leaves the function at
  // once and the table would keep pointing at a dead local array.
  row = saved;
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->wp_sfx_dat, ".abc");
}

/* ---- Reading values ----------------------------------------------------- */

struct ReadCase {
  // The text is parsed with this use type, then check looks at the finished block. A key's effect
  // on other fields can be tested that way too, as with TYPE and the driver number.
  const char *text;
  int utype;
  std::function<void(const eciwkspar_t &)> check;
};

// Values that are not recognized raise no error: LANG=bogus keeps the setting, REP=other gives 0,
// and an unknown key is passed over. LANG also depends on the use type: with 0 both UTF-16 forms
// become UTF-8, with 1 UTF-16LE is kept. TYPE2 is matched by exact case, so "raw" counts as
// nothing.
TEST_F(ParTest, EachKeyIsReadInItsFormWithItsSideEffects) {
  // Numbers are read from their leading digits after blanks: " 12abc" gives 12, "abc" gives 0, and
  // 99999999999 is cut to INT32_MAX. START_SECTOR is 64 bits wide and keeps 5000000000. FILE_MODE
  // and OPT are octal, so OPT=10 means 8. Of a repeated BLOCK_SIZE the last one wins.
  const ReadCase cases[] = {
      {"BLOCK_SIZE=8192", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_blksz, 8192); }},
      {"block_size=16384", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_blksz, 16384); }},
      {"BLOCK_SIZE=8192;BLOCK_SIZE=16384", 0,
       [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_blksz, 16384); }},
      {"FILE_MODE=644", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_mode, 0644); }},
      {"OPT=10", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_option, 010); }},
      {"START_SECTOR=5000000000", 0,
       [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_startsec, 5000000000LL); }},
      {"CACHE_RTC= 12abc", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_cache_rtc, 12); }},
      {"CACHE_RTC=abc", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_cache_rtc, 0); }},
      {"CACHE_RTC=99999999999", 0,
       [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_cache_rtc, INT32_MAX); }},
      {"BLOCK_SIZE=", 0,
       [](const eciwkspar_t &p) {
         // An empty value counts as a key left out: the setting stays in place and is not replaced
         // by 0.
         EXPECT_EQ(p.io.ip_blksz, eci_g_envtbl[ECIENV_BLOCK_SIZE].value.num);
       }},
      {"NO_SUCH_KEY=1", 0, [](const eciwkspar_t &p) { EXPECT_STREQ(p.wp_name, ""); }},
      {"WAL=on;CHECK_CRC=TRUE", 0,
       [](const eciwkspar_t &p) {
         // Switches are turned on by the words "on" and "true", in upper or lower case.
         EXPECT_EQ(p.wp_wal, 1);
         EXPECT_EQ(p.wp_chk_crc, 1);
       }},
      {"WAL=1;TRAN_SYNC=off;PROT_WR_OVFL=On", 0,
       [](const eciwkspar_t &p) {
         // The digit 1 is not one of the words for on, so WAL=1 leaves the log switched off.
         // CHECK_IGNORE is stricter still: it takes "True" but not "on".
         EXPECT_EQ(p.wp_wal, 0);
         EXPECT_EQ(p.wp_tran_sync, 0);
         EXPECT_EQ(p.wp_prot_wr_ovfl, 1);
       }},
      {"CHECK_IGNORE=True", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_chk_ignore, 1); }},
      {"CHECK_IGNORE=on", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_chk_ignore, 0); }},
      {"TYPE=mem", 0,
       [](const eciwkspar_t &p) {
         // TYPE sets two fields that must agree, the storage type and the driver number: file is
         // 0, memory 1 and device 2.
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_MEMORY);
         EXPECT_EQ(p.wp_drvno, 1);
       }},
      {"TYPE=Memory", 0,
       [](const eciwkspar_t &p) {
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_MEMORY);
         EXPECT_EQ(p.wp_drvno, 1);
       }},
      {"TYPE=devices", 0,
       [](const eciwkspar_t &p) {
         // The value need not be spelled exactly: "mem", "Memory" and "devices" all match, while
         // "me" is too short and falls back to file.
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_DEVICE);
         EXPECT_EQ(p.wp_drvno, 2);
       }},
      {"TYPE=xyz", 0,
       [](const eciwkspar_t &p) {
         // An unknown type is not refused; it gives file storage and driver 0.
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_FILE);
         EXPECT_EQ(p.wp_drvno, 0);
       }},
      {"TYPE=me", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_FILE); }},
      {"TYPE2=RAW", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_mtype, ECI_PAR_MTYPE_RAW); }},
      {"TYPE2=RAW_DEV", 0,
       [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_mtype, ECI_PAR_MTYPE_RAW_DEV); }},
      {"TYPE2=raw", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.io.ip_mtype, 0); }},
      {"NAME=/data/db1;PATH=/other", 0,
       [](const eciwkspar_t &p) {
         // A directory inside NAME is split off at the last slash and beats PATH, even though PATH
         // comes later in the string.
         EXPECT_STREQ(p.io.ip_path, "/data");
         EXPECT_STREQ(p.wp_name, "db1");
       }},
      {"PATH=/other;NAME=/data/db1", 0,
       [](const eciwkspar_t &p) {
         // Same result with the keys the other way round: the directory from NAME replaces the
         // path already stored.
         EXPECT_STREQ(p.io.ip_path, "/data");
         EXPECT_STREQ(p.wp_name, "db1");
       }},
      {"NAME=db1/;PATH=/x", 0,
       [](const eciwkspar_t &p) {
         // A slash at the very end has no name behind it, so nothing is split off: the slash stays
         // in the name and PATH still counts.
         EXPECT_STREQ(p.io.ip_path, "/x");
         EXPECT_STREQ(p.wp_name, "db1/");
       }},
      {"NAME=/db1", 0,
       [](const eciwkspar_t &p) {
         // A name directly under the root keeps "/" as its path; an empty path would turn it into
         // a relative name. When PATH itself is given twice, as in the next case, the first one
         // stays, unlike BLOCK_SIZE.
         EXPECT_STREQ(p.io.ip_path, "/");
         EXPECT_STREQ(p.wp_name, "db1");
       }},
      {"PATH=/a;PATH=/b", 0, [](const eciwkspar_t &p) { EXPECT_STREQ(p.io.ip_path, "/a"); }},
      {"LANG=UTF-16LE", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_lang, ECILANG_UTF8); }},
      {"LANG=UTF-16BE", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_lang, ECILANG_UTF8); }},
      {"LANG=UTF-16LE", 1, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_lang, ECILANG_UTF16LE); }},
      {"LANG=sjis", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_lang, ECILANG_SJIS); }},
      {"LANG=bogus", 0,
       [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_lang, eci_g_envtbl[ECIENV_LANG].value.num); }},
      {"REP=memory", 0,
       [](const eciwkspar_t &p) {
         // REP=memory also switches the storage type and the driver number, although the string
         // has no TYPE key.
         EXPECT_EQ(p.wp_rep, ECI_PAR_REP_MEMORY);
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_MEMORY);
         EXPECT_EQ(p.wp_drvno, 1);
       }},
      {"REP=map", 0,
       [](const eciwkspar_t &p) {
         EXPECT_EQ(p.wp_rep, ECI_PAR_REP_MAP);
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_MEMORY);
         EXPECT_EQ(p.wp_drvno, 1);
       }},
      {"REP=sto", 0,
       [](const eciwkspar_t &p) {
         // REP=sto leaves the storage at its file default, in contrast to the memory and map forms
         // above.
         EXPECT_EQ(p.wp_rep, ECI_PAR_REP_STORAGE);
         EXPECT_EQ(p.io.ip_stype, ECI_PAR_STYPE_FILE);
         EXPECT_EQ(p.wp_drvno, 0);
       }},
      {"REP=other", 0, [](const eciwkspar_t &p) { EXPECT_EQ(p.wp_rep, 0); }},
      {"ORL_CBLK_CNT=9", 0,
       [](const eciwkspar_t &p) {
         EXPECT_EQ(p.wp_orl_cblk_cnt, 9);
         // The flag tells a count written in the string from one taken from the settings; the
         // defaults test expects 0 here.
         EXPECT_EQ(p.wp_orl_cblk_given, 1);
       }},
      {"UTYPE=2;ENDIAN=1;FORMAT=9", 1,
       [](const eciwkspar_t &p) {
         // These three cannot be set from the string: the use type comes from the argument, here 1
         // and not 2, and byte order and format keep 0 and 2.
         EXPECT_EQ(p.io.ip_utype, 1);
         EXPECT_EQ(p.wp_endian, 0);
         EXPECT_EQ(p.wp_format, 2);
       }},
      {"SIZE_DAT=1M;SIZE_TRN='64K';ENCRYPT_KEY=k;DBKEY={a;b};DBMAP=m;TRAN_DIR=/t", 0,
       [](const eciwkspar_t &p) {
         // Sizes are kept as text, and the numeric field stays 0 until the block manager converts
         // it. Quotes around a value are removed, and braces let it contain a semicolon, so {a;b}
         // arrives as "a;b" and is not cut into two items.
         EXPECT_EQ(s(p.wp_size_dat_str), "1M");
         EXPECT_EQ(s(p.wp_size_trn_str), "64K");
         EXPECT_EQ(p.wp_size_dat, 0u);
         EXPECT_EQ(s(p.wp_encrypt_key), "k");
         EXPECT_EQ(s(p.wp_dbkey), "a;b");
         EXPECT_EQ(s(p.wp_dbmap), "m");
         EXPECT_EQ(s(p.wp_tran_dir), "/t");
       }},
      {"FILE_SFX_DAT=d;FILE_SFX_TRN=t;FILE_SFX_TMP=p;FILE_SFX_WAL=w;FILE_SFX_MAP=m", 0,
       [](const eciwkspar_t &p) {
         // Joining the five suffixes checks them in one go; as each has its own letter, two
         // swapped fields would change the order of the letters.
         EXPECT_EQ(s(p.wp_sfx_dat) + s(p.wp_sfx_trn) + s(p.wp_sfx_tmp) + s(p.wp_sfx_wal) +
                       s(p.wp_sfx_map),
                   "dtpwm");
       }},
      {"   ", 0, [](const eciwkspar_t &p) { EXPECT_STREQ(p.wp_name, ""); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " utype " + std::to_string(c.utype));
    auto p = parse(c.text, c.utype);
    ASSERT_NE(p, nullptr);
    c.check(*p);
  }
}

TEST_F(ParTest, CreateRefusesMissingOrUnparsableStrings) {
  EXPECT_EQ(eci_par_create(nullptr, 0), nullptr);
  EXPECT_EQ(last_code(), ECI_PAR_E_ARG);
  EXPECT_EQ(eci_par_create("", 0), nullptr);
  EXPECT_EQ(last_code(), 10201);
  // Destroying a null block is allowed, so callers need no check after a failed create.
  eci_par_destroy(nullptr);
  // Texts of empty items give the item reader no list: refused like the empty text, with its code.
  for (const char *text : {";", ";;", " ; ", "=;"}) {
    SCOPED_TRACE(text);
    // Cleared in each round, so that the code checked below comes from this text and not from the
    // one before. A string of blanks alone is accepted, as the reading test shows; blanks around a
    // semicolon are not.
    eci_error_clear_all();
    EXPECT_EQ(eci_par_create(text, 0), nullptr);
    EXPECT_EQ(last_code(), 10201);
  }
}

/* ---- Queries ------------------------------------------------------------ */

TEST_F(ParTest, EveryKeyOfTheTableIsFoundIgnoringCase) {
  const char *keys[] = {
      "begin_retry", "begin_sleep", "block_size", "cache_rtc", "cache_rts", "cache_size_dat",
      "cache_size_trn", "check_crc", "check_ignore", "check_point_size", "check_prev", "dbkey",
      "dbmap", "drv_no", "encrypt_key", "endian", "file_mode", "file_sfx_dat", "file_sfx_map",
      "file_sfx_tmp", "file_sfx_trn", "file_sfx_wal", "format", "ftio_master", "ftio_ngram",
      "ftio_ovfl", "hash_size_dat", "hash_size_trn", "hdd_no", "lang", "lock_retry",
      "lock_sleep", "name", "opt", "orl_cblk_cnt", "path", "prot_wr_ovfl", "rep", "sector_size",
      "size_dat", "size_trn", "start_sector", "tran_dir", "tran_hash", "tran_sync", "type",
      "type2", "utype", "wal", "zorder_master", "zorder_ovfl"};
  // Ties the list to the size of the key table: a key added there stops this test from compiling
  // until the list here grows too.
  static_assert(sizeof(keys) / sizeof(keys[0]) == ECI_PAR_KEY_COUNT, "all keys listed");
  auto p = parse("NAME=n");
  ASSERT_NE(p, nullptr);
  for (const char *k : keys) {
    char out[256];
    // Text is the one kind that all keys can answer, because numbers and switches are written out
    // as text as well.
    EXPECT_EQ(eci_par_get_val(p.get(), k, ECI_PAR_VAL_TEXT, out, sizeof out), 0) << k;
    EXPECT_EQ(last_code(), 0) << k;
  }
}

struct QueryCase {
  const char *key;
  int kind;
  int rc;
  const char *text;  // expected text (kind 1)
  int64_t num;       // expected number (kinds 2 and 3)
  int code;          // error on failure
};

// The form asked for need not be the form given: WAL=on answers "true" or 1, and FILE_MODE answers
// "640" as text but 0640, which is 416, as a number. Keys that hold text refuse the number kinds
// with ECI_PAR_E_TEXTKEY.
TEST_F(ParTest, QueriesAnswerInTheKeysForm) {
  auto p = parse(
      "PATH=/d;NAME=db;TYPE=MEMORY;LANG=EUC;FILE_MODE=640;OPT=2;START_SECTOR=12345678901;"
      "SIZE_DAT=1M;WAL=on;TRAN_DIR=/t;FILE_SFX_DAT=.x;FILE_SFX_WAL=.w;TYPE2=RAW;CACHE_RTC=7;"
      "CHECK_IGNORE=true;REP=map;DBKEY=k",
      ECI_PAR_UTYPE_EGI);
  ASSERT_NE(p, nullptr);
  // After this SIZE_DAT answers 256, both as text and as a number, and no longer the "1M" from the
  // string.
  p->wp_size_dat = 256;  // the block manager's conversion
  // START_SECTOR is the case for the wide kind: 12345678901 is above INT32_MAX, so kind 2 fails
  // with ECI_PAR_E_INT64 instead of cutting the number. DRV_NO answers 1 although the string never
  // names it, because the memory type has set it.
  const QueryCase cases[] = {
      {"PATH", 1, 0, "/d", 0, 0},
      {"name", 1, 0, "db", 0, 0},
      {"UTYPE", 1, 0, "EGI", 0, 0},
      {"TYPE", 1, 0, "MEMORY", 0, 0},
      {"LANG", 1, 0, "EUC", 0, 0},
      {"TRAN_DIR", 1, 0, "/t", 0, 0},
      {"ENCRYPT_KEY", 1, 0, "", 0, 0},
      {"DBKEY", 1, 0, "k", 0, 0},
      {"FILE_SFX_DAT", 1, 0, ".x", 0, 0},
      {"FILE_SFX_WAL", 1, 0, "", 0, 0},
      {"TYPE2", 1, 0, "", 0, 0},
      {"WAL", 1, 0, "true", 0, 0},
      {"WAL", 2, 0, nullptr, 1, 0},
      {"CHECK_CRC", 3, 0, nullptr, 0, 0},
      {"CHECK_IGNORE", 1, 0, "true", 0, 0},
      {"FILE_MODE", 1, 0, "640", 0, 0},
      {"FILE_MODE", 2, 0, nullptr, 0640, 0},
      {"START_SECTOR", 1, 0, "12345678901", 0, 0},
      {"START_SECTOR", 3, 0, nullptr, 12345678901LL, 0},
      {"START_SECTOR", 2, -1, nullptr, 0, ECI_PAR_E_INT64},
      {"SIZE_DAT", 2, 0, nullptr, 256, 0},
      {"SIZE_DAT", 1, 0, "256", 0, 0},
      {"CACHE_RTC", 1, 0, "7", 0, 0},
      {"CACHE_RTC", 3, 0, nullptr, 7, 0},
      {"REP", 2, 0, nullptr, 2, 0},
      {"DRV_NO", 2, 0, nullptr, 1, 0},
      {"FORMAT", 2, 0, nullptr, 2, 0},
      {"NAME", 2, -1, nullptr, 0, ECI_PAR_E_TEXTKEY},
      {"TYPE", 3, -1, nullptr, 0, ECI_PAR_E_TEXTKEY},
      {"NOKEY", 1, -1, nullptr, 0, ECI_PAR_E_NOKEY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " kind " + std::to_string(c.kind));
    // Both outputs start with values that no case expects, so a call that reports success without
    // writing is caught.
    char text[64] = "untouched";
    int64_t num = -99;
    void *out = c.kind == 1 ? (void *)text : (void *)&num;
    EXPECT_EQ(eci_par_get_val(p.get(), c.key, c.kind, out, sizeof text), c.rc);
    // Errors are not cleared between rounds. The SIZE_DAT case right after the failing
    // START_SECTOR expects 0, so an old code must not show after a successful call.
    EXPECT_EQ(last_code(), c.code);
    if (c.rc != 0) continue;
    if (c.kind == 1) {
      EXPECT_STREQ(text, c.text);
    } else if (c.kind == 2) {
      // Kind 2 writes four bytes into the eight of num, and the upper half still holds ones from
      // -99. For 256 the whole would be 0xFFFFFFFF00000100, so just the low half is compared.
      EXPECT_EQ((int32_t)num, (int32_t)c.num);
    } else {
      EXPECT_EQ(num, c.num);
    }
  }
}

TEST_F(ParTest, QueryEdges) {
  auto p = parse("NAME=abcdef;TYPE2=RAW");
  ASSERT_NE(p, nullptr);
  char out[8];
  // A text must fit with its NUL; nothing is copied otherwise.
  memcpy(out, "keep", 5);
  // "abcdef" needs 6 + 1 = 7 bytes: a size of 6 must fail, and 7 is the smallest that works.
  EXPECT_EQ(eci_par_get_val(p.get(), "NAME", 1, out, 6), -1);
  EXPECT_EQ(last_code(), ECI_PAR_E_NOFIT);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(eci_par_get_val(p.get(), "NAME", 1, out, 7), 0);
  EXPECT_STREQ(out, "abcdef");
  // TYPE2 as a number succeeds and writes nothing.
  int32_t n = 77;
  // The size argument matters for texts alone; a number query accepts 0.
  EXPECT_EQ(eci_par_get_val(p.get(), "TYPE2", 2, &n, 0), 0);
  EXPECT_EQ(n, 77);
  // Missing arguments and kinds.
  EXPECT_EQ(eci_par_get_val(nullptr, "NAME", 1, out, 8), -1);
  EXPECT_EQ(last_code(), ECI_PAR_E_ARG);
  EXPECT_EQ(eci_par_get_val(p.get(), nullptr, 1, out, 8), -1);
  EXPECT_EQ(last_code(), ECI_PAR_E_ARG);
  // Kinds run from 1 to 3, so 4 is the first value past the range.
  EXPECT_EQ(eci_par_get_val(p.get(), "NAME", 4, out, 8), -1);
  EXPECT_EQ(last_code(), ECI_PAR_E_ARG);
}

TEST_F(ParTest, PathJoinsPathAndName) {
  // One slash is put between the parts unless the path already ends in one. An empty path adds
  // none, so "b" stays relative and does not become "/b". "/x/y/z" is split by the parser and must
  // come back whole.
  struct {
    const char *text, *want;
  } cases[] = {
      {"PATH=/a;NAME=b", "/a/b"},
      {"NAME=b", "b"},
      {"PATH=/a/;NAME=b", "/a/b"},
      {"NAME=/x/y/z", "/x/y/z"},
  };
  for (const auto &c : cases) {
    auto p = parse(c.text);
    ASSERT_NE(p, nullptr);
    char buf[64];
    EXPECT_EQ(eci_par_get_path(p.get(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.want) << c.text;
  }
  // The joined text "/long/directory/name" has 20 characters and needs 21 bytes, far more than the
  // 8 offered.
  auto p = parse("PATH=/long/directory;NAME=name");
  char small[8];
  EXPECT_EQ(eci_par_get_path(p.get(), small, sizeof small), -1);
  EXPECT_EQ(last_code(), ECI_PAR_E_NOFIT);
  // The array was never initialized, so the function itself must have stored the empty string.
  // This differs from eci_par_get_val, which leaves the buffer untouched when a text does not fit.
  EXPECT_STREQ(small, "");
}

TEST_F(ParTest, DebugPrintShowsEverySectionInOrder) {
  // The start sector is given so that the block-per-sector line is printed, and the sector size so
  // that it has a value: 4096 / 512 = 8.
  auto p = parse("NAME=db;START_SECTOR=10;SECTOR_SIZE=512;BLOCK_SIZE=4096;FILE_MODE=600");
  ASSERT_NE(p, nullptr);
  char buf[8192];
  // The return value points at the end of the text, which lets a caller append more; the string
  // below is built from that range.
  char *end = eci_par_debug(p.get(), "title", buf, sizeof buf);
  ASSERT_NE(end, nullptr);
  std::string text(buf, end);
  // These must match the print letter for letter, spelling and blanks included, so a change to the
  // printed wording has to be made here too. Values that come from the parser's fixed defaults,
  // such as 100 and 80, are spelled out, while the ftio line stops before its value because that
  // one depends on the settings.
  const char *in_order[] = {"title\n",
                            " -- io paramater -- \n",
                            "  mode            : 0600\n",
                            "  blsz / scsz     : 8\n",
                            " -- block manager paramater --\n",
                            "  name            : db\n",
                            " -- file suffix --\n",
                            " -- cache manager paramater --\n",
                            "  cache rety      : 100\n",
                            " -- btree paramater --\n",
                            "  btree split rati: 80\n",
                            " -- transaction manager paramater --\n",
                            "  check previos   : 0\n",
                            " -- database manager paramater --\n",
                            "  language        : UTF-8\n",
                            " -- overflow chunk data paramater --\n",
                            "  orl cblk is set : 0\n",
                            " -- ftio index paramater --\n",
                            "  ftio mastter    : ",
                            " -- zorder index paramater -- \n",
                            " -- begin wait paramater -- \n",
                            " -- information paramater -- \n",
                            "  format          : 2\n",
                            " -- dbkey -- \n",
                            "  dbkey           : \n",
                            " -- dbmap -- \n",
                            " -- replication -- \n",
                            "  db type         : 0\n"};
  ASSERT_TRUE(lines_in_order(text, in_order));
  // Without a start sector the block-per-sector line is left out.
  auto q = parse("NAME=db");
  // A null title is accepted as well.
  end = eci_par_debug(q.get(), nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, end).find("blsz / scsz"), std::string::npos);
}

}  // namespace
