/*
 * Test helper: the POSIX file driver swapped, in its slot of the driver
 * table, for a copy with some of its calls replaced, and put back when the
 * helper goes out of scope, so that a test can make the disk fail under
 * any layer that reaches it through the table.
 */
#ifndef CORVANTA_TESTS_DRV_TEST_UTIL_H
#define CORVANTA_TESTS_DRV_TEST_UTIL_H

#include <functional>

#include "eci_io.h"

/* The file driver with the calls breaker changes, while in scope. The
 * replaced calls are plain functions (the table holds function pointers),
 * so a driver that fails on demand keeps its switches in static state. */
class BrokenDriver {
 public:
  explicit BrokenDriver(const std::function<void(eciiodrv_t &)> &breaker)
      : drv_(eci_g_iodrv_fio), saved_(eci_g_iodrv_tbl[ECI_IODRV_FIO]) {
    breaker(drv_);
    eci_g_iodrv_tbl[ECI_IODRV_FIO] = &drv_;
  }
  ~BrokenDriver() { eci_g_iodrv_tbl[ECI_IODRV_FIO] = saved_; }
  BrokenDriver(const BrokenDriver &) = delete;
  BrokenDriver &operator=(const BrokenDriver &) = delete;

 private:
  eciiodrv_t drv_;
  const eciiodrv_t *saved_;
};

#endif /* CORVANTA_TESTS_DRV_TEST_UTIL_H */
