/*
 * A test-only server program: runs the echo test service with the
 * parameter string given as its one argument, prints "ready" once the
 * server listens, and stops it cleanly on SIGTERM. Tests start and stop it
 * by process id, to exercise the framework from outside the test process.
 */
#include <signal.h>
#include <stdio.h>

#include "echo_service.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <parameter string>\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  echosvc::install();
  if (eci_cs_init() != 1) return 1;
  ecisv_t *sv = eci_server_start_int(echosvc::kId, argv[1], nullptr, nullptr, nullptr);
  if (sv == nullptr) {
    fprintf(stderr, "start failed: %d %s\n", eci_error_code(), eci_error_msg());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  eci_server_stop(sv);
  eci_cs_term();
  return 0;
}
