/*
 * Test helper of index export and import: one export file open through the
 * file I/O driver at a time, and whole files written or read as bytes.
 */
#ifndef CORVANTA_TESTS_DUMP_FILE_UTIL_H
#define CORVANTA_TESTS_DUMP_FILE_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "eci_io.h"
#include "error_test_util.h"

class DumpFile {
 public:
  ~DumpFile() { close(); }

  /* The file at p, created when missing, open for the index calls. */
  eciio_t *open(const std::string &p) {
    close();
    memset(&io_, 0, sizeof io_);
    io_.io_drv = ECI_IODRV_FIO;
    io_.io_fd = eci_io_open_d(ECI_IODRV_FIO, p.c_str(), ECI_IO_O_CREATE);
    EXPECT_GE(io_.io_fd, 0) << eci_error_msg();
    open_ = io_.io_fd >= 0;
    return &io_;
  }
  void close() {
    if (open_) eci_io_close_d(ECI_IODRV_FIO, io_.io_fd);
    open_ = false;
  }

  static std::vector<uint8_t> bytes(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string &p, const std::vector<uint8_t> &b) {
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) {
      ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    fclose(f);
  }

 private:
  eciio_t io_;
  bool open_ = false;
};

#endif
