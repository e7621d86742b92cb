// Property workspaces: argument checks, typed round trips, defaults,
// replacement and deletion, cursors with patterns, and a cursor without
// hold stopped by another handle's put.
#include <gtest/gtest.h>

#include <thread>

#include "eci_error.h"
#include "egi.h"
#include "logapi_test_util.h"

namespace {

// Drives the propws_* calls against a property workspace newly created for each test, so a test
// may assume it starts empty. A call reports through its return value: 0 is success, 1 from a get
// or delete means the key is missing, and -1 is a refusal whose reason is read from
// logapi_geterr() right afterwards, before another call can replace it. Cursors differ: a fetch
// gives 1 for a record and something else at the end or on an error. The tests put records, read
// them back singly or through list(), and compare the exact codes.
class PropWsTest : public LogApiTest {
 protected:
  void SetUp() override
  {
    // The base class must be set up before this body uses it. A fatal failure in the ASSERT keeps
    // the test body from running, so no test works on a workspace that was not created.
    LogApiTest::SetUp();
    ws_ = path("prop");
    ASSERT_EQ(0, propws_create(ws_.c_str())) << logapi_geterr();
  }
  // The pointer belongs to ws_ and stays valid as long as that string is neither changed nor
  // destroyed.
  const char *ws() const { return ws_.c_str(); }
  /* "section$key" of every record a cursor lists. */
  std::vector<std::string> list(const char *pattern, int hold = 1)
  {
    // Problems come back as marker strings in the result, so a comparison with the expected list
    // fails and shows which step went wrong. An empty vector therefore means a scan that opened
    // and ended without error.
    std::vector<std::string> out;
    propcur_t *c = propws_curopen(ws(), pattern, hold);
    if (c == nullptr) return {"<open failed>"};
    int r;
    // The result is kept in r because the loop ends both at the end of the data and on an error;
    // the sign tells them apart afterwards. Section and key are copied into a std::string before
    // the next fetch, so nothing depends on how long the cursor's data lives.
    while ((r = propws_curfetch(c)) == 1) {
      propdat_t *d = propws_curgetdat(c);
      out.push_back(d != nullptr ? std::string(d->section) + "$" + d->key : "<no data>");
    }
    if (r < 0) out.push_back("<error>");
    propws_curclose(c);
    return out;
  }
  std::string ws_;
};

// Several rows break more than one rule, and the expected code shows which check comes first:
// name, section, key, section length, key length. For example, an empty key with a nine-character
// section gives PROPWS_E_KEY, so presence is tested before length, while nine characters on both
// sides give PROPWS_E_SECTLEN.
TEST_F(PropWsTest, ArgumentChecksInOrder)
{
  struct Case {
    const char *what, *name, *section, *key;
    int code;
  } cases[] = {
      {"no name", nullptr, "s", "k", PROPWS_E_NAME},
      {"empty name", "", nullptr, nullptr, PROPWS_E_NAME},
      {"no section", "x", nullptr, nullptr, PROPWS_E_SECTION},
      {"empty section", "x", "", "k", PROPWS_E_SECTION},
      {"section with $", "x", "a$b", "c", PROPWS_E_SECTION},
      {"no key", "x", "s", nullptr, PROPWS_E_KEY},
      {"empty key", "x", "123456789", "", PROPWS_E_KEY},
      {"section of 9", "x", "123456789", "123456789", PROPWS_E_SECTLEN},
      {"key of 9", "x", "12345678", "123456789", PROPWS_E_KEYLEN},
  };
  for (const Case &c : cases) {
    uint32_t v = 1, out = 0;
    // Put, get and delete must agree on the code for the same arguments. The name "x" is not
    // created here, so an argument error has to win over a failure to open the workspace.
    EXPECT_EQ(-1, propws_put_ui32(c.name, c.section, c.key, v, 0)) << c.what;
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
    EXPECT_EQ(-1, propws_get_ui32(c.name, c.section, c.key, &out, nullptr)) << c.what;
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
    EXPECT_EQ(-1, propws_delete(c.name, c.section, c.key)) << c.what;
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
  }
  // Eight characters on both sides make the longest record key.
  EXPECT_EQ(0, propws_put_ui32(ws(), "12345678", "abcdefgh", 7, 0)) << logapi_geterr();
  uint32_t out = 0;
  EXPECT_EQ(0, propws_get_ui32(ws(), "12345678", "abcdefgh", &out, nullptr));
  EXPECT_EQ(7u, out);
}

TEST_F(PropWsTest, SectionWithDollarCannotAliasAnotherRecord)
{
  // "a" + "b$c" is allowed (the key may hold "$"), "a$b" + "c" is not, so
  // the record "a$b$c" has one owner.
  ASSERT_EQ(0, propws_put_i32(ws(), "a", "b$c", 1, 0));
  // The replace flag is set on purpose: if this section were accepted, the put would overwrite the
  // record "a$b$c", and the get below would return 2 instead of 1.
  EXPECT_EQ(-1, propws_put_i32(ws(), "a$b", "c", 2, 1));
  EXPECT_EQ(PROPWS_E_SECTION, logapi_geterr());
  int32_t v = 0;
  EXPECT_EQ(0, propws_get_i32(ws(), "a", "b$c", &v, nullptr));
  EXPECT_EQ(1, v);
  EXPECT_EQ((std::vector<std::string>{"a$b$c"}), list("a"));
}

// The workspace is valid and empty, so each -1 must come from the arguments. Types 0 and 8 lie
// just outside the range 1 to 7. The limits on size use type 7, binary, which has no fixed length,
// while types 1 and 3 demand exactly 4 and 8 bytes. The two gets ask for a key that does not
// exist, yet must report the bad destination rather than return 1.
TEST_F(PropWsTest, PutAndGetRefusals)
{
  uint8_t buf[8] = {0};
  struct Call {
    const char *what;
    // A lambda without captures converts to this plain function pointer, which is why the
    // workspace name and the buffer are passed as arguments.
    int (*fn)(const char *, uint8_t *);
    int code;
  } calls[] = {
      {"type 0", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 0, 4, b, 0); }, PROPWS_E_TYPE},
      {"type 8", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 8, 4, b, 0); }, PROPWS_E_TYPE},
      {"size 4097", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 7, 4097, b, 0); }, PROPWS_E_VSIZE},
      {"negative size", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 7, -1, b, 0); }, PROPWS_E_VSIZE},
      {"no value", [](const char *w, uint8_t *) { return propws_put(w, "s", "k", 7, 4, nullptr, 0); }, PROPWS_E_VALUE},
      {"no text", [](const char *w, uint8_t *) { return propws_put_char(w, "s", "k", nullptr, 0); }, PROPWS_E_VALUE},
      {"no 16-bit text", [](const char *w, uint8_t *) { return propws_put_wchar(w, "s", "k", nullptr, 0); }, PROPWS_E_VALUE},
      {"ui32 of 2 bytes", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 1, 2, b, 0); }, PROPWS_E_VSIZE},
      {"double of 4 bytes", [](const char *w, uint8_t *b) { return propws_put(w, "s", "k", 3, 4, b, 0); }, PROPWS_E_VSIZE},
      {"get without destination", [](const char *w, uint8_t *) { return propws_get(w, "s", "k", nullptr, nullptr, nullptr, 4, nullptr, 0, 0); }, PROPWS_E_DEST},
      {"get into size 0", [](const char *w, uint8_t *b) { return propws_get(w, "s", "k", nullptr, nullptr, b, 0, nullptr, 0, 0); }, PROPWS_E_DESTSIZE},
  };
  for (const Call &c : calls) {
    EXPECT_EQ(-1, c.fn(ws(), buf)) << c.what;
    EXPECT_EQ(c.code, logapi_geterr()) << c.what;
  }
  EXPECT_EQ((std::vector<std::string>{}), list(nullptr)) << "nothing was stored";
}

TEST_F(PropWsTest, TypedRoundTrips)
{
  // The samples are picked to expose a wrong conversion: 0xfffffffe would be negative as a signed
  // number, INT64_MIN + 3 needs all 64 bits, and the binary value holds zero bytes inside and at
  // its end, where string handling would cut it short.
  const uint16_t wide[] = {0x3042, 'x', 0};
  const uint8_t bin[] = {0, 1, 2, 0xff, 0};
  ASSERT_EQ(0, propws_put_ui32(ws(), "t", "ui32", 0xfffffffeu, 0));
  ASSERT_EQ(0, propws_put_i32(ws(), "t", "i32", -5, 0));
  ASSERT_EQ(0, propws_put_i64(ws(), "t", "i64", INT64_MIN + 3, 0));
  ASSERT_EQ(0, propws_put_double(ws(), "t", "dbl", -1.25e300, 0));
  ASSERT_EQ(0, propws_put_char(ws(), "t", "chr", "hello", 0));
  ASSERT_EQ(0, propws_put_wchar(ws(), "t", "wchr", wide, 0));
  ASSERT_EQ(0, propws_put_binary(ws(), "t", "bin", bin, 5, 0));
  ASSERT_EQ(0, propws_put_char(ws(), "t", "empty", "", 0));

  uint32_t u = 0;
  int32_t i = 0;
  int64_t l = 0;
  double d = 0;
  char text[16];
  uint16_t wtext[8];
  uint8_t bout[8];
  int32_t bsize = 0;
  EXPECT_EQ(0, propws_get_ui32(ws(), "t", "ui32", &u, nullptr));
  EXPECT_EQ(0xfffffffeu, u);
  EXPECT_EQ(0, propws_get_i32(ws(), "t", "i32", &i, nullptr));
  EXPECT_EQ(-5, i);
  EXPECT_EQ(0, propws_get_i64(ws(), "t", "i64", &l, nullptr));
  EXPECT_EQ(INT64_MIN + 3, l);
  EXPECT_EQ(0, propws_get_double(ws(), "t", "dbl", &d, nullptr));
  EXPECT_EQ(-1.25e300, d);
  EXPECT_EQ(0, propws_get_char(ws(), "t", "chr", text, sizeof text, nullptr));
  EXPECT_STREQ("hello", text);
  EXPECT_EQ(0, propws_get_wchar(ws(), "t", "wchr", wtext, 8, nullptr));
  EXPECT_EQ(0, memcmp(wide, wtext, sizeof wide));
  EXPECT_EQ(0, propws_get_binary(ws(), "t", "bin", bout, sizeof bout, &bsize, nullptr, 0));
  EXPECT_EQ(5, bsize);
  EXPECT_EQ(0, memcmp(bin, bout, 5));

  // Type 0 takes whatever is stored; sizes and types come back.
  struct Case {
    // Stored text counts its terminating zero: "hello" takes 6 bytes, and the three 16-bit units
    // of the wide text, zero included, also take 6. The empty text is the exception with size 0,
    // not 1.
    const char *key;
    int type;
    int32_t size;
  } cases[] = {{"ui32", 1, 4}, {"i32", 2, 4},  {"dbl", 3, 8},  {"chr", 4, 6},
               {"wchr", 5, 6}, {"i64", 6, 8}, {"bin", 7, 5}, {"empty", 4, 0}};
  for (const Case &c : cases) {
    uint8_t any[16];
    // Starting at -1 makes an output that was not written visible, which matters for the size of
    // the empty text, where 0 is the right answer.
    int type = -1;
    int32_t size = -1;
    EXPECT_EQ(0, propws_get(ws(), "t", c.key, &type, &size, any, sizeof any, nullptr, 0, 0)) << c.key;
    EXPECT_EQ(c.type, type) << c.key;
    EXPECT_EQ(c.size, size) << c.key;
  }
  // The cursor hands out the same values.
  propcur_t *cur = propws_curopen(ws(), "t", 1);
  ASSERT_NE(nullptr, cur);
  int seen = 0;
  while (propws_curfetch(cur) == 1) {
    propdat_t *p = propws_curgetdat(cur);
    ASSERT_NE(nullptr, p);
    seen++;
    // The key decides which part of value holds the data: numbers lie in it directly, text and
    // bytes are reached through ptr.
    std::string k = p->key;
    if (k == "ui32") {
      EXPECT_EQ(0xfffffffeu, p->value.ui32);
    } else if (k == "i32") {
      EXPECT_EQ(-5, p->value.i32);
    } else if (k == "i64") {
      EXPECT_EQ(INT64_MIN + 3, p->value.i64);
    } else if (k == "dbl") {
      EXPECT_EQ(-1.25e300, p->value.d);
    } else if (k == "chr") {
      EXPECT_STREQ("hello", (const char *)p->value.ptr);
    } else if (k == "bin") {
      EXPECT_EQ(0, memcmp(bin, p->value.ptr, 5));
    } else if (k == "empty") {
      EXPECT_EQ(0, p->length);
    }
  }
  // One for each of the eight puts. Without this count, a scan that ended early would skip the
  // comparisons in the loop and still pass.
  EXPECT_EQ(8, seen);
  propws_curclose(cur);
}

TEST_F(PropWsTest, TypeAndSizeChecksOfGet)
{
  ASSERT_EQ(0, propws_put_ui32(ws(), "s", "u", 9, 0));
  ASSERT_EQ(0, propws_put_char(ws(), "s", "c", "abcde", 0));
  int32_t i = 0;
  char small[4] = {'x', 'x', 'x', 'x'};
  uint8_t buf[8];
  // Both types are 4 bytes long, but unsigned is type 1 and signed is type 2; a get does not
  // convert between them.
  EXPECT_EQ(-1, propws_get_i32(ws(), "s", "u", &i, nullptr));
  EXPECT_EQ(PROPWS_E_MISMATCH, logapi_geterr());
  // "abcde" needs 6 bytes with its terminating zero, and the destination has 4. The value is
  // refused as a whole, not truncated.
  EXPECT_EQ(-1, propws_get_char(ws(), "s", "c", small, 4, nullptr));
  EXPECT_EQ(PROPWS_E_SMALL, logapi_geterr());
  EXPECT_EQ('x', small[0]) << "nothing copied";
  // A 4-byte value never lands in a smaller destination.
  EXPECT_EQ(-1, propws_get(ws(), "s", "u", nullptr, nullptr, buf, 2, nullptr, 0, 0));
  EXPECT_EQ(PROPWS_E_SMALL, logapi_geterr());
  // Missing keys: a default shorter than its type or a bad requested type.
  const uint8_t two[2] = {1, 2};
  // The last two arguments are the default's type and size. Type 3 is a double of 8 bytes, so a
  // 2-byte default is refused; types 0 and 8 are refused as types. Type 7 takes any 2 bytes, so
  // there the 1-byte destination is what fails.
  EXPECT_EQ(-1, propws_get(ws(), "s", "none", nullptr, nullptr, buf, 8, two, 3, 2));
  EXPECT_EQ(PROPWS_E_TYPE, logapi_geterr());
  EXPECT_EQ(-1, propws_get(ws(), "s", "none", nullptr, nullptr, buf, 8, two, 0, 2));
  EXPECT_EQ(PROPWS_E_DEFTYPE, logapi_geterr());
  EXPECT_EQ(-1, propws_get(ws(), "s", "none", nullptr, nullptr, buf, 8, two, 8, 2));
  EXPECT_EQ(PROPWS_E_DEFTYPE, logapi_geterr());
  EXPECT_EQ(-1, propws_get(ws(), "s", "none", nullptr, nullptr, buf, 1, two, 7, 2));
  EXPECT_EQ(PROPWS_E_SMALL, logapi_geterr());
  const double dd = 2.5;
  EXPECT_EQ(-1, propws_get(ws(), "s", "none", nullptr, nullptr, buf, 4, &dd, 3, 8));
  EXPECT_EQ(PROPWS_E_SMALL, logapi_geterr());
}

TEST_F(PropWsTest, DefaultsOfMissingKeys)
{
  uint32_t u = 5;
  const uint32_t du = 77;
  // A missing key returns 1 with or without a default, so the return value does not tell the
  // caller whether the destination was filled.
  EXPECT_EQ(1, propws_get_ui32(ws(), "s", "none", &u, nullptr));
  EXPECT_EQ(5u, u) << "untouched without a default";
  EXPECT_EQ(1, propws_get_ui32(ws(), "s", "none", &u, &du));
  EXPECT_EQ(77u, u);
  const double dd = -0.5;
  double d = 0;
  EXPECT_EQ(1, propws_get_double(ws(), "s", "none", &d, &dd));
  EXPECT_EQ(-0.5, d);
  // A default text is copied without its terminating zero.
  char text[8];
  memset(text, 'z', sizeof text);
  // Three bytes are copied and the z's behind them stay. A caller who wants a C string from a
  // default must clear the buffer first, unlike with stored text, which brings its zero along.
  EXPECT_EQ(1, propws_get_char(ws(), "s", "none", text, sizeof text, "abc"));
  EXPECT_EQ(0, memcmp("abczzzzz", text, 8));
  const uint16_t wdef[] = {'h', 'i', 0};
  uint16_t wide[4] = {9, 9, 9, 9};
  EXPECT_EQ(1, propws_get_wchar(ws(), "s", "none", wide, 4, wdef));
  EXPECT_EQ('h', wide[0]);
  EXPECT_EQ('i', wide[1]);
  EXPECT_EQ(9, wide[2]);
  int type = 0;
  int32_t size = 0;
  uint8_t b[4];
  const uint8_t bdef[3] = {7, 8, 9};
  // The general get also reports the type and size of the default, as it would for a stored value.
  EXPECT_EQ(1, propws_get(ws(), "s", "none", &type, &size, b, 4, bdef, 7, 3));
  EXPECT_EQ(7, type);
  EXPECT_EQ(3, size);
  EXPECT_EQ(0, memcmp(bdef, b, 3));
}

TEST_F(PropWsTest, ReplaceAndDelete)
{
  // With the replace flag set, a put also works when there is no record yet, so the first call is
  // a plain insert.
  ASSERT_EQ(0, propws_put_i32(ws(), "s", "k", 1, 1));
  ASSERT_EQ(0, propws_put_i32(ws(), "s", "k", 2, 1));
  int32_t v = 0;
  EXPECT_EQ(0, propws_get_i32(ws(), "s", "k", &v, nullptr));
  EXPECT_EQ(2, v);
  EXPECT_EQ((std::vector<std::string>{"s$k"}), list(nullptr)) << "one record";
  // Without the replace flag the index's unique keys refuse a second record.
  EXPECT_EQ(-1, propws_put_i32(ws(), "s", "k", 3, 0));
  EXPECT_NE(0, logapi_geterr());
  EXPECT_EQ(0, propws_get_i32(ws(), "s", "k", &v, nullptr));
  EXPECT_EQ(2, v);
  // Replacing may change the type.
  ASSERT_EQ(0, propws_put_char(ws(), "s", "k", "now text", 1));
  char text[16];
  EXPECT_EQ(0, propws_get_char(ws(), "s", "k", text, sizeof text, nullptr));
  EXPECT_STREQ("now text", text);
  EXPECT_EQ(0, propws_delete(ws(), "s", "k"));
  // Deleting a key that is already gone returns 1, which is not an error.
  EXPECT_EQ(1, propws_delete(ws(), "s", "k"));
  EXPECT_EQ(1, propws_get_i32(ws(), "s", "k", &v, nullptr));
  EXPECT_EQ((std::vector<std::string>{}), list(nullptr));
}

// A trailing star selects sections by prefix, and "AB*" includes "AB" itself; without a star the
// section must match exactly, so "AB" leaves out "ABC". A star in first place leaves an empty
// prefix, and what follows it has no effect: "*AB" lists "B$k" too. Null and empty patterns list
// everything.
TEST_F(PropWsTest, CursorPatterns)
{
  for (const char *s : {"A", "AB", "ABC", "ABX", "B", "XAB"}) ASSERT_EQ(0, propws_put_i32(ws(), s, "k", 1, 0));
  // The comparison covers the order as well. The sections are inserted in ascending order, and "$"
  // sorts before the letters, so "AB$k" comes before "ABC$k".
  const std::vector<std::string> all = {"A$k", "AB$k", "ABC$k", "ABX$k", "B$k", "XAB$k"};
  struct Case {
    const char *pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"AB*", {"AB$k", "ABC$k", "ABX$k"}},
      {"AB", {"AB$k"}},
      {"ABC*", {"ABC$k"}},
      {"Q*", {}},
      {"Q", {}},
      {"*", all},
      {"*AB", all},
      {"", all},
      {nullptr, all},
  };
  for (const Case &c : cases)
    for (int hold : {0, 1})
      EXPECT_EQ(c.want, list(c.pattern, hold)) << (c.pattern ? c.pattern : "null") << " hold " << hold;
}

TEST_F(PropWsTest, CursorRefusals)
{
  EXPECT_EQ(nullptr, propws_curopen(nullptr, nullptr, 1));
  EXPECT_EQ(PROPWS_E_NAME, logapi_geterr());
  EXPECT_EQ(nullptr, propws_curopen("", nullptr, 1));
  EXPECT_EQ(PROPWS_E_NAME, logapi_geterr());
  EXPECT_EQ(nullptr, propws_curopen(path("absent").c_str(), nullptr, 1));
  EXPECT_NE(0, logapi_geterr());
  EXPECT_EQ(-1, propws_curfetch(nullptr));
  EXPECT_EQ(PROPWS_E_CURSOR, logapi_geterr());
  // Real memory that is not a cursor: the first word is 0x6666, the other 63 are zero. Fetch and
  // getdat must refuse it with a code. Close has no result to check, but it must not release the
  // block, which lives on the stack.
  uint32_t not_a_cursor[64] = {0x6666};
  EXPECT_EQ(-1, propws_curfetch(reinterpret_cast<propcur_t *>(not_a_cursor)));
  EXPECT_EQ(PROPWS_E_CURSOR, logapi_geterr());
  EXPECT_EQ(nullptr, propws_curgetdat(reinterpret_cast<propcur_t *>(not_a_cursor)));
  EXPECT_EQ(PROPWS_E_CURSOR, logapi_geterr());
  propws_curclose(nullptr);
  propws_curclose(reinterpret_cast<propcur_t *>(not_a_cursor));
}

TEST_F(PropWsTest, CursorWithoutHoldStopsAfterAnotherPut)
{
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0, propws_put_i32(ws(), "s", k, 1, 0));
  propcur_t *c = propws_curopen(ws(), nullptr, 0);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(1, propws_curfetch(c));
  // Another thread's put on the same workspace.
  std::thread([&] { EXPECT_EQ(0, propws_put_i32(ws(), "s", "d", 2, 0)); }).join();
  EXPECT_EQ(-1, propws_curfetch(c));
  EXPECT_EQ(PROPWS_E_CHANGED, logapi_geterr());
  EXPECT_EQ(-1, propws_curfetch(c)) << "the scan cannot go on";
  EXPECT_EQ(PROPWS_E_CHANGED, logapi_geterr());
  propws_curclose(c);
  // A read or a delete of a missing key changes nothing.
  c = propws_curopen(ws(), nullptr, 0);
  ASSERT_NE(nullptr, c);
  int32_t v;
  EXPECT_EQ(0, propws_get_i32(ws(), "s", "a", &v, nullptr));
  EXPECT_EQ(1, propws_delete(ws(), "s", "zz"));
  int n = 0;
  while (propws_curfetch(c) == 1) n++;
  // Keys a, b and c plus the d added by the thread. The loop would also stop on an error, so the
  // full count is what proves that the get and the delete did not disturb the cursor.
  EXPECT_EQ(4, n);
  propws_curclose(c);
}

// A stored value starts with one type byte and a two-byte length, low byte first, followed by the
// data. So {1, 2, 0, ...} claims a ui32 of 2 bytes, {4, 200, 0, ...} a text of 200 bytes with 2
// present, and {4} ends before its length field.
TEST_F(PropWsTest, DamagedRecordsAreRefused)
{
  // Records written past the interface: a number shorter than its type, a
  // length field longer than the record, an unknown type, a key without "$".
  const std::string text = "name=" + ws_ + ";";
  eciwks_t *w = egi_opn_wks(text.c_str());
  ASSERT_NE(nullptr, w);
  struct Raw {
    const char *key;
    std::vector<uint8_t> value;
  } raws[] = {
      {"s$short", {1, 2, 0, 0xAA, 0xBB}},
      {"s$long", {4, 200, 0, 'a', 0}},
      {"s$type9", {9, 1, 0, 'x'}},
      {"s$tiny", {4}},
  };
  ASSERT_EQ(0, egi_bgn_trn(w));
  for (const Raw &r : raws) {
    // The key parts form a list ended by a null pointer; here the single part is the whole
    // "section$key".
    const void *keys[] = {r.key, nullptr};
    ASSERT_EQ(0, egi_ins_dat(w, "prop", keys, r.value.data(), (int32_t)r.value.size()));
  }
  ASSERT_EQ(0, egi_cmt_trn(w));
  ASSERT_EQ(0, egi_cls_wks(w));
  // The buffer is larger than the claimed 200 bytes, so the "long" record cannot be turned away
  // for lack of room; the refusal has to come from checking the record itself.
  uint8_t dest[256];
  memset(dest, 0xEE, sizeof dest);
  for (const char *key : {"short", "long", "type9", "tiny"}) {
    EXPECT_EQ(-1, propws_get(ws(), "s", key, nullptr, nullptr, dest, sizeof dest, nullptr, 0, 0)) << key;
    EXPECT_EQ(PROPWS_E_TYPE, logapi_geterr()) << key;
  }
  EXPECT_EQ(0xEE, dest[0]) << "nothing copied";
  propcur_t *c = propws_curopen(ws(), nullptr, 1);
  ASSERT_NE(nullptr, c);
  int fetched = 0;
  while (propws_curfetch(c) == 1) {
    fetched++;
    // The fetch succeeds because the keys are well formed; the value is checked when it is asked
    // for, and the cursor can still move on to the next record. The call after << runs only if the
    // comparison fails, so the code read next normally belongs to the first call.
    EXPECT_EQ(nullptr, propws_curgetdat(c)) << propws_curgetdat(c);
    EXPECT_EQ(PROPWS_E_TYPE, logapi_geterr());
  }
  EXPECT_EQ(4, fetched);
  propws_curclose(c);
  w = egi_opn_wks(text.c_str());
  ASSERT_NE(nullptr, w);
  const void *keys[] = {"nodollar", nullptr};
  // This value is well formed: type 2, length 4, number 1. Only the key is wrong, and since it
  // cannot be split into section and key, the fetch itself fails. "nodollar" sorts before the "s$"
  // keys, so the first fetch already meets it.
  const uint8_t v[] = {2, 4, 0, 1, 0, 0, 0};
  ASSERT_EQ(0, egi_bgn_trn(w));
  ASSERT_EQ(0, egi_ins_dat(w, "prop", keys, v, sizeof v));
  ASSERT_EQ(0, egi_cmt_trn(w));
  ASSERT_EQ(0, egi_cls_wks(w));
  c = propws_curopen(ws(), nullptr, 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(-1, propws_curfetch(c));
  EXPECT_EQ(PROPWS_E_BADKEY, logapi_geterr());
  propws_curclose(c);
}

TEST_F(PropWsTest, CreateAndDrop)
{
  EXPECT_EQ(-1, propws_create(nullptr));
  EXPECT_EQ(PROPWS_E_NAME, logapi_geterr());
  EXPECT_EQ(-1, propws_create(""));
  EXPECT_EQ(PROPWS_E_NAME, logapi_geterr());
  EXPECT_EQ(-1, propws_create(ws())) << "exists";
  EXPECT_NE(0, logapi_geterr());
  EXPECT_EQ(-1, propws_drop(nullptr));
  EXPECT_EQ(PROPWS_E_NAME, logapi_geterr());
  // With 1100 characters the name is too long for the library's text limit. Create and put both
  // report that code, so the length is checked wherever a workspace is named, not just when it is
  // made.
  std::string long_name = path(std::string(1100, 'n').c_str());
  EXPECT_EQ(-1, propws_create(long_name.c_str()));
  EXPECT_EQ(PROPWS_E_TEXTLEN, logapi_geterr());
  EXPECT_EQ(-1, propws_put_i32(long_name.c_str(), "s", "k", 1, 0));
  EXPECT_EQ(PROPWS_E_TEXTLEN, logapi_geterr());
  ASSERT_EQ(0, propws_put_i32(ws(), "s", "k", 1, 0));
  EXPECT_EQ(0, propws_drop(ws()));
  int32_t v;
  // A missing workspace is an error, -1, whereas a missing key in an existing one gives 1. The
  // last get returns 1, which shows that the workspace made again under the same name did not keep
  // the old record.
  EXPECT_EQ(-1, propws_get_i32(ws(), "s", "k", &v, nullptr)) << "gone";
  EXPECT_EQ(0, propws_create(ws())) << "made again";
  EXPECT_EQ(1, propws_get_i32(ws(), "s", "k", &v, nullptr));
}

}  // namespace
