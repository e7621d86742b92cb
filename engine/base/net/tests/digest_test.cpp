// MD5 and the digest login: the RFC 1321 vectors, every split of the input
// and every length around the padding boundaries against python3's
// hashlib run by the test, HA1, HA2 and a response computed independently,
// the argument checks, nonces and the client's AUTH line.
#include "eci_digest.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "error_test_util.h"
#include "scratch_dir.h"

namespace {

std::string md5(const std::string &s) {
  char out[ECI_DIGEST_HEX_SIZE];
  // The length is passed along, so input with zero bytes is hashed in full. The output is hex text
  // and can be returned as a C string.
  eci_md5_hex(s.data(), s.size(), out);
  return out;
}

class Digest : public ScratchTest<> {};

TEST_F(Digest, Rfc1321Vectors) {
  // 62 characters leave no room for the padding in one 64-byte block, and 80 already fill one
  // block and start another; the empty input is padding alone.
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) EXPECT_EQ(md5(c.in), c.want) << c.in;
}

TEST_F(Digest, AppendInPartsEqualsOneShot) {
  std::string text;
  // 37 is odd, so the first 256 steps run through all byte values, zero and those above 127
  // included.
  for (int i = 0; i < 300; ++i) text += (char)(i * 37 + 11);
  const std::string whole = md5(text);
  // MD5 works on blocks of 64 bytes, the last of which ends in an 8-byte length. The cuts fall
  // next to 56 and 64, on two whole blocks (128), before any data (0) and one byte before the end
  // (299).
  for (size_t cut : {0, 1, 55, 56, 57, 63, 64, 65, 128, 299}) {
    SCOPED_TRACE(cut);
    ecimd5_t ctx;
    eci_md5_init(&ctx);
    eci_md5_append(&ctx, text.data(), cut);
    eci_md5_append(&ctx, text.data() + cut, text.size() - cut);
    char out[ECI_DIGEST_HEX_SIZE];
    eci_md5_finish_hex(&ctx, out);
    EXPECT_EQ(out, whole);
  }
}

/* Runs python3 (Debian's) on a script, feeding input; its output, or
 * "<no python>" when it cannot be run. The child is waited for by its id. */
std::string run_python(const std::string &script, const std::string &input) {
  const char *py = "/usr/bin/python3";
  // Callers compare with this marker and skip their test, so a machine without python3 does not
  // fail.
  if (access(py, X_OK) != 0) return "<no python>";
  int in[2], out[2];
  if (pipe(in) != 0) return "<no python>";
  if (pipe(out) != 0) return "<no python>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    // The child must drop its own copy of the write end, or its standard input would never reach
    // the end and the script would wait forever.
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(py, "python3", "-c", script.c_str(), (char *)nullptr);
    // Reached only when exec fails. _exit keeps the child from running the test program's exit
    // handlers or writing its buffered output again; 127 reaches the parent as a failure.
    _exit(127);
  }
  close(in[0]);
  // With this copy left open the read loop below would not see the end of the output.
  close(out[1]);
  size_t done = 0;
  // All input is written before any output is read. That works because the scripts read their
  // whole input before printing; one that answers line by line could fill both pipes and leave the
  // two sides waiting for each other.
  while (pid > 0 && done < input.size()) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  // Gives the script the end of input it waits for.
  close(in[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.append(buf, (size_t)n);
  close(out[0]);
  int status = 0;
  // A failed fork, a signal and a non-zero exit all give the marker, so an error inside a script
  // also ends in a skipped test.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<no python>";
  return result;
}

std::string hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  // Unsigned, so that the shift gives 0 to 15: 0xa5 becomes "a5", where a negative char would
  // index in front of the table.
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

TEST_F(Digest, AgreesWithPythonHashlib) {
  std::vector<std::string> inputs;
  // Lengths 0 to 200 pass the points where the padding needs another block (56, 120, 184) and the
  // full blocks at 64, 128 and 192.
  for (int len = 0; len <= 200; ++len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += (char)((len * 131 + i * 7) & 0xff);
    inputs.push_back(s);
  }
  // 1562 full blocks and 32 bytes more.
  inputs.push_back(std::string(100000, '\xa5'));
  std::string feed;
  // Hex keeps newlines and zero bytes in the data from breaking the one-line-per-input format. The
  // empty input becomes an empty line, which the script keeps; it drops only the piece after the
  // last newline.
  for (const auto &s : inputs) feed += hex(s) + "\n";
  std::string got = run_python(
      "import sys, hashlib\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hashlib.md5(bytes.fromhex(line)).hexdigest())\n",
      feed);
  if (got == "<no python>") GTEST_SKIP() << "python3 is not installed";
  std::istringstream lines(got);
  std::string want;
  size_t i = 0;
  for (; std::getline(lines, want); ++i) {
    // Guards the index if more lines come back than were sent; the check after the loop catches
    // fewer.
    ASSERT_LT(i, inputs.size());
    EXPECT_EQ(md5(inputs[i]), want) << "length " << inputs[i].size();
  }
  EXPECT_EQ(i, inputs.size());
}

TEST_F(Digest, LoginDigestsAgreeWithPython) {
  // The script splits each line at blanks, so no field may be empty. Blanks, colons and bytes
  // above 127 in a password must go into the digest unchanged.
  struct Triple {
    const char *user, *pass, *nonce;
  } triples[] = {
      {"alice", "s3cret pass", "AbCdEfGhIjKlMnOpQrStUvWxYz012345"},
      {"replicator", "p\xc3\xa4ss:with:colons", "0123456789abcdefghijABCDEFGHIJzz"},
      {"bob", "x", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"},
  };
  std::string feed;
  for (const Triple &t : triples) feed += hex(t.user) + " " + hex(t.pass) + " " + hex(t.nonce) + "\n";
  std::string got = run_python(
      "import sys, hashlib\n"
      "m = lambda b: hashlib.md5(b).hexdigest()\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    u, p, n = (bytes.fromhex(x) for x in line.split())\n"
      "    ha1 = m(u + b':Corvanta:' + p)\n"
      "    ha2 = m(b'auth:/corvanta')\n"
      "    print(ha1, m((ha1 + ':').encode() + n + (':' + ha2).encode()))\n",
      feed);
  if (got == "<no python>") GTEST_SKIP() << "python3 is not installed";
  std::istringstream lines(got);
  for (const Triple &t : triples) {
    SCOPED_TRACE(t.user);
    std::string ha1, response;
    ASSERT_TRUE(lines >> ha1 >> response);
    char out[33];
    ASSERT_EQ(eci_digest_generate_passwd(out, sizeof out, t.user, t.pass), 0);
    EXPECT_EQ(out, ha1);
    ASSERT_EQ(eci_digest_generate_response(out, sizeof out, t.user, t.pass, t.nonce), 0);
    EXPECT_EQ(out, response);
    // Validation gets the stored HA1 and the nonce but not the password, and must still accept the
    // response made from the password.
    EXPECT_EQ(eci_digest_validate_auth(ha1.c_str(), t.nonce, response.c_str()), 1);
  }
}

TEST_F(Digest, PastedValues) {
  // Computed once with python3's hashlib.
  const char *ha1 = "65e7b485c87e9d2607fd02085113f36f";  // alice:Corvanta:s3cret pass
  const char *ha2 = "40849f9bf79958e1bb5b9058e361673d";  // auth:/corvanta
  const char *nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  const char *response = "5264d459057e491cd45fc3997684ec1f";
  // Checked on its own, so that a wrong response below can be told apart from a wrong HA2. These
  // fixed values also cover the login when python3 is missing.
  EXPECT_EQ(md5("auth:/corvanta"), ha2);
  char out[33];
  ASSERT_EQ(eci_digest_generate_passwd(out, sizeof out, "alice", "s3cret pass"), 0);
  EXPECT_STREQ(out, ha1);
  ASSERT_EQ(eci_digest_generate_response(out, sizeof out, "alice", "s3cret pass", nonce), 0);
  EXPECT_STREQ(out, response);
}

TEST_F(Digest, ValidateAuth) {
  const char *ha1 = "65e7b485c87e9d2607fd02085113f36f";
  const char *nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  struct Case {
    const char *name, *ha1, *nonce, *response;
    // 1 is a match, 0 a mismatch, -1 an argument that is null or empty. The comparison is exact:
    // upper-case hex, 31 characters and 33 characters are all mismatches.
    int want;
  } cases[] = {
      {"right", ha1, nonce, "5264d459057e491cd45fc3997684ec1f", 1},
      {"last_char", ha1, nonce, "5264d459057e491cd45fc3997684ec1e", 0},
      {"first_char", ha1, nonce, "6264d459057e491cd45fc3997684ec1f", 0},
      {"upper_case", ha1, nonce, "5264D459057E491CD45FC3997684EC1F", 0},
      {"prefix", ha1, nonce, "5264d459057e491cd45fc3997684ec1", 0},
      {"longer", ha1, nonce, "5264d459057e491cd45fc3997684ec1f0", 0},
      {"other_nonce", ha1, "BbCdEfGhIjKlMnOpQrStUvWxYz012345", "5264d459057e491cd45fc3997684ec1f", 0},
      {"empty_response", ha1, nonce, "", -1},
      {"null_response", ha1, nonce, nullptr, -1},
      {"empty_ha1", "", nonce, "5264d459057e491cd45fc3997684ec1f", -1},
      {"null_ha1", nullptr, nonce, "5264d459057e491cd45fc3997684ec1f", -1},
      {"empty_nonce", ha1, "", "5264d459057e491cd45fc3997684ec1f", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eci_digest_validate_auth(c.ha1, c.nonce, c.response), c.want);
    // A wrong response is a normal answer and records no error; only unusable arguments do. As
    // nothing is cleared in the loop, the -1 rows stay last.
    EXPECT_EQ(last_code(), c.want < 0 ? ECI_DIGEST_E_ARGS : 0);
  }
}

TEST_F(Digest, ArgumentChecks) {
  // Larger than the sizes passed in the calls, because the stated size is what gets tested: 32 hex
  // characters and a zero byte need 33, so 32 is refused.
  char out[64];
  struct Call {
    const char *name;
    int (*call)(char *);
    const char *text;
  } calls[] = {
      {"nonce_size_32", [](char *o) { return eci_digest_generate_nonce(o, 32); },
       "[DIGEST] Failed to generate digest nonce.(arguments error)"},
      {"nonce_null", [](char *) { return eci_digest_generate_nonce(nullptr, 33); },
       "[DIGEST] Failed to generate digest nonce.(arguments error)"},
      {"passwd_size", [](char *o) { return eci_digest_generate_passwd(o, 32, "u", "p"); },
       "[DIGEST] Failed to generate digest password.(arguments error)"},
      {"passwd_empty_user", [](char *o) { return eci_digest_generate_passwd(o, 33, "", "p"); },
       "[DIGEST] Failed to generate digest password.(arguments error)"},
      {"passwd_null_pass", [](char *o) { return eci_digest_generate_passwd(o, 33, "u", nullptr); },
       "[DIGEST] Failed to generate digest password.(arguments error)"},
      {"response_empty_nonce", [](char *o) { return eci_digest_generate_response(o, 33, "u", "p", ""); },
       "[DIGEST] Failed to generate digest response.(arguments error)"},
      {"response_size", [](char *o) { return eci_digest_generate_response(o, 32, "u", "p", "n"); },
       "[DIGEST] Failed to generate digest response.(arguments error)"},
      {"validate", [](char *) { return eci_digest_validate_auth("a", "b", nullptr); },
       "[DIGEST] Failed to validate digest authentication.(arguments error)"},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(out), -1);
    // The code is the same for all these calls, so the text is what shows which function refused.
    EXPECT_NE(std::string(eci_error_last_msg()).find(c.text), std::string::npos) << eci_error_last_msg();
    EXPECT_EQ(last_code(), ECI_DIGEST_E_ARGS);
  }
}

TEST_F(Digest, NoncesAreFreshAlphanumerics) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char n[33];
    ASSERT_EQ(eci_digest_generate_nonce(n, sizeof n), 0);
    ASSERT_EQ(strlen(n), 32u);
    // The cast matters because isalnum is undefined for negative values.
    for (char c : std::string(n)) ASSERT_TRUE(isalnum((unsigned char)c)) << n;
    seen.insert(n);
  }
  // A repeated nonce would be stored once and leave the set smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
  char longer[41];
  // The nonce fills the area given, one byte less than its size, so 41 gives 40 characters.
  ASSERT_EQ(eci_digest_generate_nonce(longer, sizeof longer), 0);
  EXPECT_EQ(strlen(longer), 40u);
}

TEST_F(Digest, AuthLineNeverCarriesThePassword) {
  char line[256];
  const char *nonce = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  int n = eci_digest_auth_line(line, sizeof line, "alice", "s3cret pass", nonce, "DBCS");
  EXPECT_EQ(n, (int)strlen(line));
  // The nonce is used for the response but is not sent back in the line.
  EXPECT_STREQ(line, "AUTH alice 5264d459057e491cd45fc3997684ec1f DBCS\r\n");

  struct Case {
    // A blank in the user name would shift the arguments behind it, and CR LF in the last field
    // would end the line and start a second request.
    const char *name, *user, *pass, *nonce, *kind;
    // The full line has 50 characters and needs 51 bytes, so 40 cannot hold it.
    int size;
  } cases[] = {
      {"empty_nonce", "alice", "s3cret pass", "", "DBCS", 256},
      {"null_nonce", "alice", "s3cret pass", nullptr, "DBCS", 256},
      {"empty_password", "alice", "", nonce, "DBCS", 256},
      {"blank_in_user", "al ice", "s3cret pass", nonce, "DBCS", 256},
      {"crlf_in_kind", "alice", "s3cret pass", nonce, "DB\r\nQUIT", 256},
      {"empty_kind", "alice", "s3cret pass", nonce, "", 256},
      {"no_room", "alice", "s3cret pass", nonce, "DBCS", 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the two searches below look at what this call left and not at the
    // good line built above.
    strcpy(line, "untouched");
    EXPECT_EQ(eci_digest_auth_line(line, c.size, c.user, c.pass, c.nonce, c.kind), -1);
    EXPECT_EQ(last_code(), ECI_DIGEST_E_ARGS);
    EXPECT_EQ(std::string(line).find("s3cret"), std::string::npos);
    EXPECT_EQ(std::string(line).find("AUTH"), std::string::npos);
  }
}

}  // namespace
