/*
 * io_int.h - what the I/O layer's modules share: driver lookup by index,
 * the resource mutex guard and lock file naming.
 */
#ifndef ECI_IO_INT_H
#define ECI_IO_INT_H

#include <pthread.h>

#include "eci_io.h"

/* The driver at an index, or null after recording 11101. */
const eciiodrv_t *eci_io_int_drv(int drv);

/* Records 11101 with the name of what was missing or wrong. */
void eci_io_int_badarg(const char *what);

/* Lock file of the data file at path under lockdir: its directory goes to
 * dir (dirsize bytes), its full path to file (filesize bytes). 0, or -1
 * with 11101 when the data file's path exceeds ECI_IO_PATH_MAX characters
 * or the directory exceeds ECI_IO_LOCKDIR_MAX. */
int eci_io_int_lckf_name(const char *lockdir, const char *path, char *dir, int dirsize,
                         char *file, int filesize);

/* ECI_LOCK_FILE_DIR when set and not empty, else null. */
const char *eci_io_int_lockdir(void);

/* Holds a resource's mutex for the life of the guard. */
class EciIoResGuard {
 public:
  explicit EciIoResGuard(eciiores_t *res) : mutex_(res->ir_mutex) { pthread_mutex_lock(mutex_); }
  ~EciIoResGuard() { pthread_mutex_unlock(mutex_); }
  EciIoResGuard(const EciIoResGuard &) = delete;
  EciIoResGuard &operator=(const EciIoResGuard &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

/* Largest lock file path: the directory, "/" and a name cut from a data
 * file path of at most ECI_IO_PATH_MAX characters plus "lck". */
#define ECI_IO_LCKF_MAX (ECI_IO_LOCKDIR_MAX + 1 + ECI_IO_PATH_MAX + 5)

#endif /* ECI_IO_INT_H */
