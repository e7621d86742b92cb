/*
 * io.cpp - the I/O layer's driver table, start and end, the per-workspace
 * I/O resources and driver lookup.
 *
 * The table is fixed at engine start; looking a driver up walks the table
 * instead of trusting a count, so the layer also answers before
 * eci_io_init and a test may swap an entry for a fault-injecting driver.
 */
#include <stddef.h>

#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_mem.h"
#include "io_int.h"

const eciiodrv_t *eci_g_iodrv_tbl[ECI_IODRV_MAX + 1] = {
    &eci_g_iodrv_fio,
    &eci_g_iodrv_mio,
    nullptr,
};

namespace {

/* Drivers started by eci_io_init, ended by eci_io_end. */
int g_started = 0;

/* The number of leading entries of the table. */
int driver_count(void) {
  int n = 0;
  while (n < ECI_IODRV_MAX && eci_g_iodrv_tbl[n] != nullptr) ++n;
  return n;
}

}  // namespace

void eci_io_int_badarg(const char *what) {
  eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] invalid argument.(%s)", nullptr, 0, what);
}

const eciiodrv_t *eci_io_int_drv(int drv) {
  if (drv < 0 || drv >= driver_count()) {
    eci_error_set(nullptr, 0, ECI_IO_E_ARG, 0, "[IO] invalid driver index.(%d)", nullptr, 0, drv);
    return nullptr;
  }
  return eci_g_iodrv_tbl[drv];
}

extern "C" int eci_io_init(void) {
  if (eci_sys_init() != 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_SYSINIT, 0, "[IO] platform layer not started. ", nullptr, 0);
    return -1;
  }
  int n = driver_count();
  if (n == 0) {
    eci_error_set(nullptr, 0, ECI_IO_E_NODRV, 0, "[IO] no I/O driver.", nullptr, 0);
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    if (eci_g_iodrv_tbl[i]->init() != 0) {
      eci_error_set(nullptr, 0, ECI_IO_E_DRVINIT, 0, "[IO] driver not started.(%s) ", nullptr, 0,
                    eci_g_iodrv_tbl[i]->name);
      while (--i >= 0) eci_g_iodrv_tbl[i]->end();
      return -1;
    }
  }
  g_started = n;
  return 0;
}

extern "C" void eci_io_end(void) {
  for (int i = 0; i < g_started; ++i) eci_g_iodrv_tbl[i]->end();
  g_started = 0;
  eci_sys_end();
}

extern "C" eciiores_t *eci_io_alloc_res(void) {
  eciiores_t *res = (eciiores_t *)eci_g_memdrv.mem_malloc(sizeof(eciiores_t));
  if (res == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MEMORY, 0, "Failed to allocate memory.(%d)", nullptr, 0,
                  (int)sizeof(eciiores_t));
    return nullptr;
  }
  res->ir_mutex = eci_sys_lock_init();
  if (res->ir_mutex == nullptr) {
    eci_error_set(nullptr, 0, ECI_IO_E_MUTEX, 0, "[IO] resource mutex not created. ", nullptr, 0);
    eci_g_memdrv.mem_free(res);
    return nullptr;
  }
  res->ir_dcomp = eci_dcomp_create();
  if (res->ir_dcomp == nullptr) {
    eci_sys_lock_end(res->ir_mutex);
    eci_g_memdrv.mem_free(res);
    return nullptr;
  }
  return res;
}

extern "C" void eci_io_free_res(eciiores_t *res) {
  if (res == nullptr) return;
  eci_sys_lock_end(res->ir_mutex);
  eci_dcomp_dispose(res->ir_dcomp);
  eci_g_memdrv.mem_free(res);
}

extern "C" int eci_is_io_exist_drv(int drv) { return drv >= 0 && drv < driver_count() ? 1 : 0; }

extern "C" int eci_is_io_check_drv(int drv, int id) {
  return eci_is_io_exist_drv(drv) && eci_g_iodrv_tbl[drv]->id == id ? 1 : 0;
}
