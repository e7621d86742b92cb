/*
 * Running external programs and turning the process into a daemon.  The
 * engine itself never calls these; they are offered to applications.
 */
#ifndef ECI_PROC_H
#define ECI_PROC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Values of the "how" result of eci_proc_exec_cmd. */
#define ECI_PROC_EXITED   1 /* exit value is the exit status */
#define ECI_PROC_SIGNALED 2 /* exit value is the signal number */

/* Runs the program at path with argc arguments and waits for it.  A path
 * ending in ".sh" runs through "/bin/sh -c"; every argument reaches the
 * script as one word, never re-read by the shell.  Returns 0 with
 * *exit_value and *how filled, or -1 (errors 607, 608, 610, 1). */
int eci_proc_exec_cmd(const char *path, int argc, const char *const *argv,
                      int *exit_value, int *how);
/* Runs a whole command line with "/bin/sh -c"; returns its exit status
 * (0 when a signal ended it) or -1 (errors 608, 610). */
int eci_proc_exec_cmd_s(const char *command);
/* Forks and ends the parent; the child starts a new session with
 * standard input and output on "/dev/null".  Fatal failures end the
 * process with status 1. */
void eci_proc_daemonize(void);

#ifdef __cplusplus
}
#endif

#endif
