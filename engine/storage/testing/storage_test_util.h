/*
 * Test helpers shared by the storage tests: the parameters of a test
 * database, parameter records freed by scope, the names of a database's
 * files, and raw reads and edits of those files (what a crash, a torn
 * write or another program leaves behind).
 */
#ifndef CORVANTA_TESTS_STORAGE_TEST_UTIL_H
#define CORVANTA_TESTS_STORAGE_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "eci_wkspar.h"
#include "error_test_util.h"
#include "scratch_dir.h"

/* The parameter text of database "db" in dir with 4 KiB blocks, followed
 * by extra (e.g. "WAL=on;"). */
inline std::string db_params(const std::string &dir, const std::string &extra = "") {
  return "PATH=" + dir + ";NAME=db;BLOCK_SIZE=4096;" + extra;
}

struct ParDeleter {
  void operator()(eciwkspar_t *p) const { eci_par_destroy(p); }
};
using ParPtr = std::unique_ptr<eciwkspar_t, ParDeleter>;

/* The files of database "db" in a directory. */
class DbFiles {
 public:
  explicit DbFiles(const std::string &dir) : dir_(dir) {}

  std::string dat() const { return dir_ + "/db.dat"; }
  std::string trn() const { return dir_ + "/db.trn"; }
  std::string wal() const { return dir_ + "/db.wal"; }
  std::string map() const { return dir_ + "/db.map"; }

 protected:
  std::string dir_;
};

/* Success when each of lines stands in text after the one before it (a
 * debug print keeps its sections in this order); else names the first line
 * missing from there on. */
template <size_t N>
::testing::AssertionResult lines_in_order(const std::string &text, const char *const (&lines)[N]) {
  size_t at = 0;
  for (const char *line : lines) {
    size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

/* ---- Raw file access -------------------------------------------------- */

/* The file's size, -1 when it does not exist. */
inline int64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

/* n bytes at off; empty when the file has fewer. */
inline std::vector<uint8_t> read_bytes(const std::string &path, int64_t off, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, out.data(), n, off) != (ssize_t)n) out.clear();
  if (fd >= 0) ::close(fd);
  return out;
}

/* Writes b at off into an existing file. */
inline bool write_bytes(const std::string &path, int64_t off, const std::vector<uint8_t> &b) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, b.data(), b.size(), off) == (ssize_t)b.size();
  return ::close(fd) == 0 && ok;
}

inline bool poke(const std::string &path, int64_t off, uint8_t value) {
  return write_bytes(path, off, std::vector<uint8_t>{value});
}

/* The byte at off, -1 when it cannot be read. */
inline int peek(const std::string &path, int64_t off) {
  std::vector<uint8_t> b = read_bytes(path, off, 1);
  return b.empty() ? -1 : b[0];
}

/* Changes the byte at off into another value. */
inline bool flip(const std::string &path, int64_t off) {
  int v = peek(path, off);
  return v >= 0 && poke(path, off, (uint8_t)(v ^ 0x5A));
}

inline bool cut_file(const std::string &path, int64_t len) { return truncate(path.c_str(), len) == 0; }

/* The little-endian 32-bit value at off, as the files store it. */
inline uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
  return (uint32_t)b[off] | ((uint32_t)b[off + 1] << 8) | ((uint32_t)b[off + 2] << 16) |
         ((uint32_t)b[off + 3] << 24);
}

#endif /* CORVANTA_TESTS_STORAGE_TEST_UTIL_H */
