// Select sets: up to 12 descriptors waited on together for readability or writability.
//
// The wait uses poll(): an fd_set holds only descriptors below FD_SETSIZE (1024), and a process
// with many files open hands out larger ones, which FD_SET would write past the set.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "quorcomp_common.h"
#include "quorcomp_log.h"

extern "C" {

select_t* quorcomp_sys_select_create(void) {
    select_t* set = static_cast<select_t*>(calloc(1, sizeof(select_t)));
    if (set == nullptr) quorcomp::logSysError("Failed to create select.[malloc]", errno);
    return set;
}

int quorcomp_sys_select_entry(select_t* set, int fd) {
    if (set == nullptr || fd < 0) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to create select.(arguments error)");
        return 0;
    }
    if (set->count >= QUORCOMP_SELECT_MAX) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to create select.(max fds)");
        return 0;
    }
    set->fds[set->count++] = fd;
    if (fd > set->max_fd) set->max_fd = fd;
    return 1;
}

void quorcomp_sys_select_dispose(select_t* set) { free(set); }

int quorcomp_sys_select_wait(select_t* set, int mode, unsigned int ms, select_result_t* result) {
    if (set == nullptr || result == nullptr) {
        quor_log(QUOR_LOG_LEVEL_ERROR, "Failed to wait select.(arguments error)");
        return -1;
    }
    // select() reports a descriptor in error or hung up as ready for the wait asked for, so the
    // same conditions count here; a descriptor that is not open fails the wait as select's
    // EBADF does.
    const short wanted = (mode & QUORCOMP_SELECT_WRITE) != 0 ? POLLOUT : POLLIN;
    const short ready = wanted | POLLERR | POLLHUP;
    const int count = set->count < 0 ? 0 : (set->count > QUORCOMP_SELECT_MAX ? QUORCOMP_SELECT_MAX : set->count);
    struct pollfd polled[QUORCOMP_SELECT_MAX];
    for (int i = 0; i < count; ++i) polled[i] = {set->fds[i], wanted, 0};

    const int timeout = ms > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    const int n = poll(polled, static_cast<nfds_t>(count), timeout);
    if (n < 0) {
        if (errno == EINTR) return 2;
        quorcomp::logSysError("Failed to select wait.[select]", errno);
        return -1;
    }
    if (n == 0) return 1;
    for (int i = 0; i < count; ++i) {
        if ((polled[i].revents & POLLNVAL) != 0) {
            quorcomp::logSysError("Failed to select wait.[select]", EBADF);
            return -1;
        }
    }

    memset(result, 0, sizeof *result);
    for (int i = 0; i < count; ++i) {
        if ((polled[i].revents & ready) == 0) continue;
        result->fds[result->count] = polled[i].fd;
        result->indexes[result->count] = i;
        ++result->count;
    }
    result->mode = mode & 7;
    return 0;
}

}  // extern "C"
