/*
 * init.cpp - engine start and end: brings the process-wide layers up in a
 * fixed order and takes them down again.
 *
 * A start that fails part-way ends exactly the layers it had started, in
 * reverse order, so that a later start begins from a clean process. The
 * client/server layer is reached through eci_g_cshook (eci_init.h).
 *
 * Start and end take no lock: the caller starts the engine once, from one
 * thread, before other threads use it, and ends it after they stopped.
 */
#include "eci_init.h"

#include <atomic>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_io.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_opndb.h"
#include "eci_res.h"

extern "C" {
ecicshook_t eci_g_cshook = {nullptr, nullptr};
}

namespace {

/* 1 between a successful start and the next end. Read without a lock by
 * eci_is_init. */
std::atomic<int32_t> g_started{0};

/* The layers in start order. */
enum Layer { kMemory, kError, kSettings, kIo, kResources, kLog, kRegistry, kClientServer, kLayers };

bool start_layer(int layer, const char *initstr) {
  switch (layer) {
    case kMemory: {
      int limit = eci_env_get_limit_msize(initstr);
      // Without a limit, freed blocks of a few MiB stay with the process
      // for the next read instead of being faulted in again.
      if (limit <= 0) eci_mem_keep_freed();
      if (eci_g_memdrv.mem_init(limit) < 0) {
        eci_error_set(nullptr, 0, ECI_INIT_E_MEMORY, 0,
                      "[INIT] memory limit cannot be reserved.(%d MB)", nullptr, 0, limit);
        return false;
      }
      return true;
    }
    case kError:
      return eci_error_init() == 0;
    case kSettings:
      eci_env_init(initstr);
      return true;
    case kIo:
      return eci_io_init() == 0;
    case kResources:
      return eci_res_init() == 0;
    case kLog:
      return eci_log_init() == 0;
    case kRegistry:
      return eci_opndb_init() == 0;
    case kClientServer:
      return eci_g_cshook.cs_init == nullptr || eci_g_cshook.cs_init() != 0;
  }
  return false;
}

/* false when the layer reports that its end went wrong; the layer is ended
 * all the same. */
bool end_layer(int layer) {
  switch (layer) {
    case kMemory:
      eci_g_memdrv.mem_end();
      return true;
    case kError:
      eci_error_end();
      return true;
    case kSettings:
      eci_env_end();
      return true;
    case kIo:
      eci_io_end();
      return true;
    case kResources:
      eci_res_end();
      return true;
    case kLog:
      eci_log_end();
      return true;
    case kRegistry:
      return eci_opndb_end() == 0;
    case kClientServer:
      if (eci_g_cshook.cs_term != nullptr) eci_g_cshook.cs_term();
      return true;
  }
  return true;
}

}  // namespace

extern "C" int eci_init(const char *initstr, int /*mode*/) {
  if (g_started.load(std::memory_order_acquire) != 0) return 0;
  for (int layer = 0; layer < kLayers; ++layer) {
    if (!start_layer(layer, initstr)) {
      // The registry is ended too when the client/server layer fails, so
      // that its mutex does not outlive the failed start.
      while (--layer >= 0) end_layer(layer);
      return -1;
    }
  }
  g_started.store(1, std::memory_order_release);
  return 0;
}

extern "C" int eci_end(void) {
  if (g_started.load(std::memory_order_acquire) == 0) return 0;
  // Not the exact reverse of the start: the settings go before the I/O
  // layer, which no longer reads them once it is ending.
  static const int kEndOrder[kLayers] = {kClientServer, kRegistry, kLog, kResources,
                                         kSettings,     kIo,       kError, kMemory};
  bool ok = true;
  for (int layer : kEndOrder) {
    if (!end_layer(layer)) ok = false;
  }
  g_started.store(0, std::memory_order_release);
  return ok ? 0 : -1;
}

extern "C" int eci_is_init(void) { return g_started.load(std::memory_order_acquire); }
