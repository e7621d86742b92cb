// Lines of the service protocol: reply lines written and read back, request
// lines parsed against the command tables, the session results with their
// texts and replies, and the greeting with its nonce.
#include "eci_csproto.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "error_test_util.h"
#include "scratch_dir.h"

namespace {

class Proto : public ScratchTest<> {};

TEST_F(Proto, SetResWritesTheLine) {
  char out[1024];
  struct Case {
    int ok, code, count, size;
    const char *msg;
    const char *want;
  } cases[] = {
      {1, 200, 3, 0, nullptr, "*OK 200 3 0\r\n"},
      {1, 200, 3, 0, "", "*OK 200 3 0\r\n"},
      {0, 400, 0, 0, "Bad request. Unknown command 'XYZW'.", "-NG 400 0 0 Bad request. Unknown command 'XYZW'.\r\n"},
      {1, 200, -5, 41, "dbsv 1.0.0 (7.3.1)", "*OK 200 -5 41 dbsv 1.0.0 (7.3.1)\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    int n = eci_sv_ccs_set_res(c.ok, c.code, c.count, c.size, c.msg, out, sizeof out);
    // The result counts the characters without the ending zero byte. A null and an empty message
    // give the same line, with no blank left after the size.
    EXPECT_EQ(n, (int)strlen(c.want));
    EXPECT_STREQ(out, c.want);
  }
}

TEST_F(Proto, SetResLimits) {
  char out[1024];
  // "*OK 200 0 0 " is 12 characters: a message of 1008 makes 1022 with CR LF.
  std::string fits(1008, 'm');
  EXPECT_EQ(eci_sv_ccs_set_res(1, 200, 0, 0, fits.c_str(), out, sizeof out), 1022);
  // One more character would make 1023, which would still fit the array with its zero byte, but
  // the limit is on the line and has its own error code.
  EXPECT_EQ(eci_sv_ccs_set_res(1, 200, 0, 0, (fits + "m").c_str(), out, sizeof out), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_RES_LONG);
  // The line would need only 15 characters; an area under 1024 bytes is refused whatever the
  // message.
  EXPECT_EQ(eci_sv_ccs_set_res(1, 200, 0, 0, "x", out, 1023), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_RES_ARGS);
  EXPECT_EQ(eci_sv_ccs_set_res(1, 200, 0, 0, "x", nullptr, 1024), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_RES_ARGS);
}

TEST_F(Proto, ReplyLinesRead) {
  struct Case {
    const char *name;
    std::string in;
    // Positive is the number of bytes used including CR LF, 0 asks for more input, -1 is a
    // malformed line. In "data_follows" the line takes 19 + 2 = 21 bytes and DATA is left for the
    // caller.
    int taken;  /* result */
    // Numbers beyond int32 are clamped to its ends, not refused. A negative size is refused, since
    // it tells how many bytes follow. Rows that yield no line carry -1 as filler.
    int ok, code, count, size;
    // One blank ends the size field and further blanks belong to the message, so two blanks before
    // "two" leave " two".
    const char *msg;
  } cases[] = {
      {"four_fields", "*OK 200 3 0\r\n", 13, 1, 200, 3, 0, ""},
      {"message_with_blanks", "-NG 400 0 0 Bad request. Unknown command 'XYZW'.\r\n", 50, 0, 400, 0, 0,
       "Bad request. Unknown command 'XYZW'."},
      {"data_follows", "*OK 200 1 4 Copy db\r\nDATA", 21, 1, 200, 1, 4, "Copy db"},
      {"status_prefix", "*OKAY 571 0 0\r\n", 15, 1, 571, 0, 0, ""},
      {"runs_of_blanks", "*OK  200   7 0\r\n", 16, 1, 200, 7, 0, ""},
      {"message_blanks_kept", "*OK 200 0 0  two\r\n", 18, 1, 200, 0, 0, " two"},
      {"overflow_saturates", "-NG 99999999999 -99999999999 0\r\n", 32, 0, INT32_MAX, INT32_MIN, 0, ""},
      {"no_line_end_yet", "*OK 200 0 0", 0, -1, -1, -1, -1, ""},
      {"cr_without_lf", "*OK 200 0 0\r", 0, -1, -1, -1, -1, ""},
      {"empty_line", "\r\n", -1, -1, -1, -1, -1, ""},
      {"three_fields", "*OK 200 0\r\n", -1, -1, -1, -1, -1, ""},
      {"not_a_number", "*OK 2x0 0 0\r\n", -1, -1, -1, -1, -1, ""},
      {"bare_minus", "*OK - 0 0\r\n", -1, -1, -1, -1, -1, ""},
      {"negative_size", "*OK 200 0 -1\r\n", -1, -1, -1, -1, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ecicsrline_t r;
    // Fills the result with ones, so a field the parser forgot to set would read as -1 and not by
    // chance as the expected 0.
    memset(&r, 0xff, sizeof r);
    EXPECT_EQ(eci_cs_res_parse(c.in.data(), (int)c.in.size(), &r), c.taken);
    if (c.taken > 0) {
      EXPECT_EQ(r.ok, c.ok);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.count, c.count);
      EXPECT_EQ(r.size, c.size);
      EXPECT_STREQ(r.msg, c.msg);
    }
    // An unfinished line is not an error and records none. The loop does not clear errors itself,
    // and the rows expecting 0 stand before the malformed ones; keep that order when adding rows.
    EXPECT_EQ(last_code(), c.taken < 0 ? ECI_CS_E_RES_FORMAT : 0);
  }
}

TEST_F(Proto, ReplyMessageCutTo1023) {
  std::string in = "*OK 200 0 0 " + std::string(2000, 'w') + "\r\n";
  ecicsrline_t r;
  // The result covers all 2014 bytes although the message is cut, so the dropped text is not
  // mistaken for frame data.
  EXPECT_EQ(eci_cs_res_parse(in.data(), (int)in.size(), &r), (int)in.size());
  EXPECT_EQ(strlen(r.msg), 1023u);
}

// The third column counts the name together with its arguments: KRSY has 7 and is parsed below
// with 6 arguments.
const ecicscmd_t kService[] = {
    {"DGDI", 301, 2, 0},
    {"DINS", 303, 2, 1},
    {"KRSY", 401, 7, 6},
};

TEST_F(Proto, RequestLinesParsed) {
  struct Case {
    const char *name;
    std::string in;
    // 0 is a parsed line, 7 a refused one with a detail text, 11 a line that may still become
    // complete. A CR as last byte gives 11 because its LF may follow; a CR before another byte, or
    // a bare LF, is refused at once.
    int result;
    // The limit of 1024 includes CR LF: "DGDI " with 1017 characters is 5 + 1017 + 2 = 1024 and
    // passes, one more is refused. 1024 bytes without a line end are refused too, as no ending
    // could bring them within the limit.
    int code, argc, taken;
    // Null skips the comparison, which the longest line uses.
    const char *args; /* the arguments joined by "|" */
    const char *detail;
  } cases[] = {
      {"auth", "AUTH alice 0123abc DBCS\r\n", 0, 1, 3, 25, "alice|0123abc|DBCS", ""},
      {"quit", "QUIT\r\n", 0, 2, 0, 6, "", ""},
      {"service_with_data", "DINS 12\r\nabcdefghijkl", 0, 303, 1, 9, "12", ""},
      {"tabs_and_runs", "KRSY  db\t3 \t 0 99 1 0\r\n", 0, 401, 6, 23, "db|3|0|99|1|0", ""},
      {"trailing_blanks", "DGDI db   \r\n", 0, 301, 1, 12, "db", ""},
      {"bare_lf", "QUIT\n", 7, 0, 0, 0, "", "Command format error (CR+LF not found)."},
      {"cr_then_data", "DINS 3\rxyz", 7, 0, 0, 0, "", "Command format error (CR+LF not found)."},
      {"unknown", "XYZW 1\r\n", 7, 0, 0, 0, "", "Unknown command 'XYZW'."},
      {"case_matters", "auth a b c\r\n", 7, 0, 0, 0, "", "Unknown command 'auth'."},
      {"long_name", "QUITS\r\n", 7, 0, 0, 0, "", "Command format error.(invalid command name)"},
      {"tab_after_name", "QUIT\t\r\n", 7, 0, 0, 0, "", "Command format error.(invalid command name)"},
      {"too_short", "ABC\r\n", 7, 0, 0, 0, "", "Command format error(too short length:[5])."},
      {"too_long", "DGDI " + std::string(1018, 'a') + "\r\n", 7, 0, 0, 0, "",
       "Command format error(too long length:[1025])."},
      {"longest", "DGDI " + std::string(1017, 'a') + "\r\n", 0, 301, 1, 1024, nullptr, ""},
      {"eleven_args", "DGDI 1 2 3 4 5 6 7 8 9 10 11\r\n", 7, 0, 0, 0, "",
       "command arguments count error[11]. (DGDI)"},
      {"zero_byte", std::string("DGDI a\0b\r\n", 10), 7, 0, 0, 0, "", "Command format error.(invalid character)"},
      {"no_end_yet", "DGDI db", 11, 0, 0, 0, "", ""},
      {"cr_last", "DGDI db\r", 11, 0, 0, 0, "", ""},
      {"no_end_and_too_long", std::string(1024, 'a'), 7, 0, 0, 0, "",
       "Command format error(too long length:[1025])."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ecicsreqln_t r;
    char detail[256];
    // The 3 is the number of rows in kService and must follow it. AUTH and QUIT are not in that
    // table and are still found, with codes 1 and 2.
    int rc = eci_cs_req_parse(c.in.data(), (int)c.in.size(), kService, 3, &r, detail, sizeof detail);
    EXPECT_EQ(rc, c.result);
    EXPECT_STREQ(detail, c.detail);
    // After a refusal or an unfinished line the request is not read; r is not initialised here.
    if (rc != 0) continue;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.cmd->code, c.code);
    EXPECT_EQ(r.argc, c.argc);
    EXPECT_EQ(r.taken, c.taken);
    // The stored line reads as the bare four-letter name, because the parser ends the name with a
    // zero byte.
    EXPECT_EQ(strlen(r.line), 4u);
    if (c.args == nullptr) continue;
    std::string joined;
    for (int i = 0; i < r.argc; ++i) joined += (i ? "|" : "") + std::string(r.argv[i]);
    EXPECT_EQ(joined, c.args);
  }
}

TEST_F(Proto, ResultTexts) {
  struct Case {
    int result;
    const char *text;
  } cases[] = {
      {0, "Normal."},
      {1, "Interrput terminate."},
      {2, "Accepted QUIT request. Disconnect."},
      {11, ""},
      {13, "Recive timeout."},
      {15, "Internal server error.(dbi)"},
      {16, ""},
      {-1, ""},
      {1000, ""},
      {1001, "Database is not found."},
      {1008, "Last key not found."},
      {1009, ""},
  };
  // A result without a text gives an empty string and not null, since EXPECT_STREQ tells the two
  // apart. 1000 and 1009 lie just outside the second range of results.
  for (const Case &c : cases) EXPECT_STREQ(eci_sv_comm_message(c.result), c.text) << c.result;
}

TEST_F(Proto, ResultReplies) {
  struct Case {
    int result;
    // has is the return value: 0 means that no reply line belongs to the result, and the other two
    // columns are then not compared. Accepting QUIT is the one row here with a positive reply.
    int has, ok, code;
  } cases[] = {
      {0, 0, 0, 0},    {1, 0, 0, 0},    {2, 1, 1, 200},  {3, 0, 0, 0},     {4, 1, 0, 500},
      {5, 1, 0, 408},  {6, 0, 0, 0},    {7, 1, 0, 400},  {8, 1, 0, 412},   {9, 1, 0, 401},
      {10, 1, 0, 503}, {11, 0, 0, 0},   {12, 0, 0, 0},   {13, 1, 0, 601},  {14, 1, 0, 602},
      {15, 1, 0, 500}, {1001, 1, 0, 571}, {1002, 1, 0, 572}, {1003, 1, 0, 581}, {1004, 1, 0, 573},
      {1005, 1, 0, 574}, {1006, 0, 0, 0}, {1000, 0, 0, 0}, {99, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    int ok = -1, code = -1;
    EXPECT_EQ(eci_sv_comm_reply(c.result, &ok, &code), c.has);
    if (!c.has) continue;
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(Proto, CommonCommands) {
  ASSERT_EQ(ECI_CCS_CMD_COUNT, 2);
  EXPECT_STREQ(g_ccs_cmd[0].name, "AUTH");
  // The count includes the name, so AUTH with its three arguments has 4 and QUIT 1.
  EXPECT_EQ(g_ccs_cmd[0].tokens, 4);
  EXPECT_STREQ(g_ccs_cmd[1].name, "QUIT");
  EXPECT_EQ(g_ccs_cmd[1].tokens, 1);
}

// 32 characters, so the array with its ending zero byte is 33 bytes, exactly the payload of a
// greeting.
const char kNonce[] = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

/* A client buffer holding the greeting's frame as received. */
void receive_frame(ecicsdbuf_t *in, const std::string &frame) {
  // A failure here returns to the caller without ending the test. The buffer stays the caller's to
  // free.
  ASSERT_EQ(eci_cs_dbuf_alloc_buf(in, (int)frame.size()), 0);
  memcpy(in->data, frame.data(), frame.size());
  in->len = (int)frame.size();
}

TEST_F(Proto, GreetingRoundTrip) {
  ecicsdbuf_t *out = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  ASSERT_EQ(eci_cs_greet_build(out, "dbsv", 1, 0, 0, kNonce), 0) << eci_error_last_msg();
  // Copied out because the buffer is freed before the bytes are checked.
  std::string wire(out->data, (size_t)out->len);
  eci_cs_dbuf_free(out);
  // 41 is the 8-byte header plus the nonce's 33 bytes. 1.0.0 comes from the three numbers passed
  // in, while the part in parentheses comes from the library and has to be changed here along with
  // it.
  const std::string line = "*OK 200 0 41 dbsv 1.0.0 (7.3.1)\r\n";
  ASSERT_EQ(wire.substr(0, line.size()), line);
  ASSERT_EQ(wire.size(), line.size() + 41);
  // 0x21 is 33, the payload length; the type is 1 and the compression flag 0.
  EXPECT_EQ(wire.substr(line.size(), 8), std::string("\x06\x01\x00\x00\x00\x00\x00\x21", 8));

  ecicsrline_t r;
  int taken = eci_cs_res_parse(wire.data(), (int)wire.size(), &r);
  ASSERT_EQ(taken, (int)line.size());
  EXPECT_EQ(r.size, 41);
  ecicsdbuf_t *in = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
  receive_frame(in, wire.substr((size_t)taken));
  char nonce[33];
  EXPECT_EQ(eci_cs_greet_nonce(in, nonce, sizeof nonce), 0) << eci_error_last_msg();
  EXPECT_STREQ(nonce, kNonce);
  eci_cs_dbuf_free(in);

  out = eci_cs_dbuf_alloc(ECI_CS_SIDE_SERVER, nullptr);
  // A nonce of the wrong length is already refused when building, with the code for bad arguments.
  EXPECT_EQ(eci_cs_greet_build(out, "rep", 0, 0, 1, "short"), -1);
  EXPECT_EQ(last_code(), ECI_CS_E_RES_ARGS);
  eci_cs_dbuf_free(out);
}

TEST_F(Proto, GreetingNonceMustBeExact) {
  // A type-1 frame as a server sends it, around each payload.
  auto frame = [](const std::string &payload, int type = 1) {
    std::string f("\x06", 1);
    f += (char)type;
    // Flag and fourth byte. The length is given because the literal would count as empty without
    // it.
    f += std::string("\0\0", 2);
    uint32_t n = (uint32_t)payload.size();
    f += (char)(n >> 24);
    f += (char)(n >> 16);
    f += (char)(n >> 8);
    f += (char)n;
    return f + payload;
  };
  // Taking 33 bytes includes the array's zero byte, which the greeting carries as part of its
  // payload.
  const std::string good(kNonce, 33);
  struct Case {
    // "31_chars" keeps the zero byte and is 32 bytes long; "no_nul" and "blank_inside" have the
    // right 33 bytes but wrong contents; "wrong_type" has a perfect payload in a type 3 frame.
    const char *name;
    std::string frame;
  } cases[] = {
      {"empty", frame("")},
      {"just_nul", frame(std::string(1, '\0'))},
      {"31_chars", frame(good.substr(1))},
      {"no_nul", frame(good.substr(0, 32) + "x")},
      {"34_bytes", frame(good + std::string(1, '\0'))},
      {"blank_inside", frame(std::string("AbCd EfGhIjKlMnOpQrStUvWxYz01234\0", 33))},
      {"wrong_type", frame(good, 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ecicsdbuf_t *in = eci_cs_dbuf_alloc(ECI_CS_SIDE_CLIENT, nullptr);
    receive_frame(in, c.frame);
    // Filled beforehand to show that a failure empties the output, so that a caller cannot go on
    // with an old nonce.
    char nonce[33] = "previous";
    EXPECT_EQ(eci_cs_greet_nonce(in, nonce, sizeof nonce), -1);
    EXPECT_EQ(nonce[0], '\0');
    EXPECT_EQ(last_code(), ECI_CS_E_GREETING);
    eci_cs_dbuf_free(in);
  }
}

}  // namespace
