/*
 * eci_dir.h - directory checks, the working and program directories, and
 * directory listings.
 *
 * Listings read directories through the I/O layer (eci_io.h) with a driver
 * index (0 files). Their names are owned texts from the memory driver.
 */
#ifndef ECI_DIR_H
#define ECI_DIR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Directories -------------------------------------------------------- */

/* 0 when path is a directory. A missing path is created (permission bits
 * 0777) when create is not 0. Errors: 10471 null path, 110402 not a
 * directory, 110401 not found, 605 mkdir. */
int eci_dir_check(const char *path, int create);
/* Copies the environment variable's value into buf and returns 1; 0 with an
 * empty buffer when the name is empty or the variable is not set; -1 when
 * the value does not fit (no error recorded). */
int eci_dir_getenv_home(char *buf, int size, const char *name);
/* The current working directory; 0, or -1 when it does not fit (no error
 * recorded). */
int eci_dir_pwd(char *buf, int size);
/* The running program's path from "/proc/self/exe"; 0, or -1 with error
 * 604 (also when it does not fit). */
int eci_dir_self(char *buf, int size);
/* Changes the working directory; 0, or -1 with error 606. */
int eci_dir_change(const char *path);

/* ---- Regular files by suffix -------------------------------------------- */

/* One file of an eci_dflst_get list. */
typedef struct ecidflst {
    char *name;            /* owned */
    struct ecidflst *next;
} ecidflst_t;

/* The regular files of dir whose names are longer than suffix and end with
 * it (any case; an empty suffix takes every file). order 'A'/'a' sorts
 * ascending by bytes, 'D'/'d' descending, anything else gives reverse
 * reading order. Null when no file matches or on error (11101 missing
 * argument, 1 memory; the I/O layer reports an unreadable directory). */
ecidflst_t *eci_dflst_get(int drv, const char *dir, const char *suffix, int order);
/* Frees every node and name; null is allowed. */
void eci_dflst_free(ecidflst_t *list);

/* ---- Whole directory listing -------------------------------------------- */

typedef struct ecidirslst {
    int32_t pos;      /* free for the caller's iteration; 0 at creation */
    int32_t cnt;      /* names held */
    int32_t capa;     /* room in names; grows by 64 */
    char **names;     /* owned texts */
} ecidirslst_t;

/* Every entry of dir except "." and "..", files and directories alike,
 * sorted ascending by bytes (descending when desc is not 0). Names are read
 * up to 255 characters. Errors: 111223 not a directory, 1 memory; the I/O
 * layer reports read failures. */
ecidirslst_t *eci_get_dirslst(int drv, const char *dir, int desc);
/* Frees names, array and record; null is allowed. */
void eci_free_dirslst(ecidirslst_t *list);

#ifdef __cplusplus
}
#endif

#endif /* ECI_DIR_H */
