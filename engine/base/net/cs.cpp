/*
 * The client/server layer's start and end, reached from engine start and
 * end through eci_g_cshook: the socket layer, the registries of servers
 * and client threads, and the lock g_cslck that guards them and marks the
 * layer as up.
 */
#include <string.h>

#include "cs_int.h"
#include "eci_cl.h"
#include "eci_ctime.h"
#include "eci_error.h"
#include "eci_init.h"
#include "eci_log.h"
#include "eci_socket.h"

namespace {

constexpr int kErrLock = 10;

/* Fills the engine's hook before any engine start can read it. */
__attribute__((constructor)) void install_hook() {
  eci_g_cshook.cs_init = eci_cs_init;
  eci_g_cshook.cs_term = eci_cs_term;
}

}  // namespace

extern "C" {

int eci_cs_init(void) {
  if (g_cslck != nullptr) return 1;
  eci_socket_init();
  eci_sv_init();
  eci_cl_registry_init();
  pthread_mutex_t *lock = eci_sys_lock_init();
  if (lock == nullptr) {
    eci_error_set(nullptr, 0, kErrLock, 0, "[CS] Failed to initialize network. [lock]", nullptr, 0);
    eci_socket_term();
    return 0;
  }
  g_cslck = lock;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "call network initialize.");
  return 1;
}

void eci_cs_term(void) {
  if (g_cslck == nullptr) return;
  pthread_mutex_lock(g_cslck);
  eci_sv_term();
  eci_cl_registry_term();
  pthread_mutex_unlock(g_cslck);
  eci_socket_term();
  eci_sys_lock_end(g_cslck);
  g_cslck = nullptr;
  eci_log_print(ECI_LOG_INFO, 0, nullptr, 0, "call network terminate.");
}

}  // extern "C"
