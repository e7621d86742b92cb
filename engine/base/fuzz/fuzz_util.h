/*
 * fuzz_util.h - what the engine's fuzz targets share: engine start, the
 * input as terminated texts, and a scratch folder for targets that must
 * hand the input over as a file. Checks use FUZZ_CHECK (fuzz_check.h).
 *
 * A target calls fuzz_engine_start() before its first use of the engine
 * and clears the calling thread's error record after every input, so that
 * one input's errors never shape the next one's run.
 */
#ifndef CORVANTA_FUZZ_UTIL_H
#define CORVANTA_FUZZ_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eci_error.h"
#include "eci_init.h"
#include "fuzz_check.h"

/* Starts the engine once per process with its defaults. */
inline void fuzz_engine_start() {
  static const bool started = [] {
    FUZZ_CHECK(eci_init(nullptr, 0) == 0);
    return true;
  }();
  (void)started;
}

/* The input as a terminated text; a zero byte inside ends it where C
 * functions see it, which is what a caller handing in outside text gets. */
inline std::string fuzz_text(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

/* The input cut into n texts at the byte sep (the last part takes the
 * rest; missing parts are empty). */
inline std::vector<std::string> fuzz_split(const uint8_t *data, size_t size, size_t n, uint8_t sep) {
  std::vector<std::string> parts(n);
  size_t k = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == sep && k + 1 < n) {
      k++;
      continue;
    }
    parts[k].push_back((char)data[i]);
  }
  return parts;
}

/* A private folder for the process's files, in memory where the machine
 * has a memory file system, removed at exit. */
class FuzzScratch {
 public:
  static const std::filesystem::path &dir() {
    static FuzzScratch s;
    return s.dir_;
  }

 private:
  FuzzScratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "corvanta-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    dir_ = tmpl;
  }
  ~FuzzScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

/* Writes bytes as the whole content of path. */
inline void fuzz_write_file(const std::filesystem::path &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), (std::streamsize)size);
  out.close();
  FUZZ_CHECK(out.good());
}

/* The whole content of path; empty when it cannot be read. */
inline std::vector<uint8_t> fuzz_read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#endif /* CORVANTA_FUZZ_UTIL_H */
