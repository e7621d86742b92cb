/*
 * Test helpers: a fresh directory under /tmp, removed with everything in it
 * when the helper goes out of scope, and a fixture that gives each test one.
 */
#ifndef CORVANTA_TESTS_SCRATCH_DIR_H
#define CORVANTA_TESTS_SCRATCH_DIR_H

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "eci_error.h"

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/eci_scratch_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  /* Creates a file holding text; false when it cannot be written. */
  bool put(const std::string &name, const std::string &text = "") const {
    FILE *fp = fopen((*this / name).c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    return fclose(fp) == 0 && ok;
  }
  bool mkdir(const std::string &name) const { return ::mkdir((*this / name).c_str(), 0755) == 0; }
  bool exists(const std::string &name) const {
    struct stat st;
    return stat((*this / name).c_str(), &st) == 0;
  }
  /* The file's contents, or "<missing>". */
  std::string get(const std::string &name) const {
    FILE *fp = fopen((*this / name).c_str(), "rb");
    if (fp == nullptr) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
    return s;
  }

 private:
  static int remove_one(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
  std::string path_;
};

/* A fixture with its own scratch directory. The error records are cleared
 * before and after each test, so that a test checks only the errors it
 * caused itself. Base is ::testing::Test or a TestWithParam. */
template <typename Base = ::testing::Test>
class ScratchTest : public Base {
 protected:
  void SetUp() override {
    eci_error_clear_all();
    ASSERT_TRUE(dir_.ok());
  }
  void TearDown() override { eci_error_clear_all(); }

  ScratchDir dir_;
};

#endif /* CORVANTA_TESTS_SCRATCH_DIR_H */
