/*
 * Readiness waits over up to twelve descriptors.
 *
 * The wait is built on poll rather than a select descriptor set: a set
 * holds only descriptors below FD_SETSIZE, and a busy service reaches
 * higher numbers, which a set would silently write past. Results match
 * what select reports: an error counts as ready for either direction, a
 * hang-up as readable, and a descriptor that is not open fails the whole
 * wait.
 */
#include "eci_select.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrWait = 601;
constexpr int kErrArg = 10451;
constexpr int kErrFull = 10452;

constexpr int kModeMask = 7;

/* eci_select_soon's back-off: a look halves at most this often (to a
 * sixteenth), and then this many waits are made without looking. */
constexpr int32_t kLookHalvings = 4;
constexpr int32_t kLookSkip = 64;

}  // namespace

extern "C" {

eciselect_t *eci_select_create(void) {
  auto *set = static_cast<eciselect_t *>(eci_g_memdrv.mem_malloc(sizeof(eciselect_t)));
  if (set == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SELECT] Failed to create select.[malloc]", nullptr, 0);
    return nullptr;
  }
  memset(set, 0, sizeof *set);
  return set;
}

void eci_select_dispose(eciselect_t *set) {
  if (set != nullptr) eci_g_memdrv.mem_free(set);
}

int eci_select_entry(eciselect_t *set, int fd) {
  if (set == nullptr || fd < 0) {
    eci_error_set(nullptr, 0, kErrArg, 0, "[SELECT] Failed to create select.(arguments error)", nullptr, 0);
    return 0;
  }
  if (set->count >= ECI_SELECT_MAX) {
    eci_error_set(nullptr, 0, kErrFull, 0, "[SELECT] Failed to create select.(max fds)", nullptr, 0);
    return 0;
  }
  set->fds[set->count++] = fd;
  if (fd > set->maxfd) set->maxfd = fd;
  return 1;
}

int eci_select_wait(eciselect_t *set, int mode, int ms, eciselret_t *result) {
  if (set == nullptr || result == nullptr) {
    eci_error_set(nullptr, 0, kErrArg, 0, "[SELECT] Failed to wait select.(arguments error)", nullptr, 0);
    return -1;
  }
  const bool write = (mode & ECI_SELECT_WRITE) != 0;
  const short wanted = write ? POLLOUT : POLLIN;
  struct pollfd pfd[ECI_SELECT_MAX];
  int n = set->count < ECI_SELECT_MAX ? set->count : ECI_SELECT_MAX;
  for (int i = 0; i < n; ++i) {
    pfd[i].fd = set->fds[i];
    pfd[i].events = wanted;
    pfd[i].revents = 0;
  }
  int rc = poll(pfd, static_cast<nfds_t>(n), ms > 0 ? ms : 0);
  if (rc == 0) return 1;
  if (rc < 0 && errno == EINTR) return 2;
  for (int i = 0; rc > 0 && i < n; ++i) {
    if (pfd[i].revents & POLLNVAL) {
      errno = EBADF;
      rc = -1;
    }
  }
  if (rc < 0) {
    eci_error_set(nullptr, 0, kErrWait, 0, "[SELECT] Failed to select wait.[select]", nullptr, 0);
    return -1;
  }
  memset(result, 0, sizeof *result);
  const short ready = write ? (POLLOUT | POLLERR) : (POLLIN | POLLHUP | POLLERR);
  for (int i = 0; i < n; ++i) {
    if ((pfd[i].revents & ready) == 0) continue;
    result->fds[result->count] = pfd[i].fd;
    result->pos[result->count] = i;
    ++result->count;
  }
  result->mode = mode & kModeMask;
  return 0;
}

int eci_select_soon(eciselect_t *set, int mode, int64_t ns) {
  if (set->look_skip > 0) {
    set->look_skip--;
    return 0;
  }
  const int64_t look = ns >> set->look_shift;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    eciselret_t ready;
    if (eci_select_wait(set, mode, 0, &ready) == 0) {
      set->look_shift = 0;
      return 1;
    }
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if ((t.tv_sec - t0.tv_sec) * 1000000000LL + (t.tv_nsec - t0.tv_nsec) > look) break;
  }
  if (++set->look_shift > kLookHalvings) {
    set->look_shift = 0;
    set->look_skip = kLookSkip;
  }
  return 0;
}

}  // extern "C"
