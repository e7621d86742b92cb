/*
 * Resource registry of the engine: shared libraries loaded by path and
 * kept open for the life of the engine, and named global parameters that
 * carry up to four kinds of values.  Everything here is process-wide and
 * guarded by one mutex, the resource lock.
 */
#ifndef ECI_RES_H
#define ECI_RES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of global parameter kinds; kinds are 0 .. ECI_GLPAR_KINDS - 1. */
#define ECI_GLPAR_KINDS 4

/* Stores value into *slot (releasing whatever the slot held if it wants
 * to); returns 0 or -1. */
typedef int (*eci_glpar_set_t)(void **slot, void *value);
/* Releases one value that a set operation stored. */
typedef void (*eci_glpar_release_t)(void *value);

/* Creates the resource lock; -1 with error 10 when it cannot. */
int eci_res_init(void);
/* Closes every cached library, releases every global parameter value and
 * destroys the lock. */
void eci_res_end(void);

/* Address of symbol in the library at path (prefixed by ECI_DL_LIB_DIR
 * when that setting is not empty); the library is opened once with lazy
 * binding and cached.  Null with error 17 (cannot open), 18 (no such
 * symbol) or 1 (memory). */
void *eci_res_dlfunc(const char *path, const char *symbol);
/* 1 when path stays inside ECI_DL_LIB_DIR (or that setting is empty),
 * 0 for an absolute path or one holding ".." while it is set. */
int eci_res_dlpath_inside(const char *path);

void eci_res_lock(void);
void eci_res_unlock(void);

/* Registers the operations of a kind; error 12301 for a bad kind or a
 * missing operation. */
int eci_res_ini_glpar(int kind, eci_glpar_set_t set, eci_glpar_release_t release);
/* Finds or creates the parameter and runs the kind's set operation on its
 * slot; returns that operation's result.  Errors 12301 (empty name, bad
 * kind), 12302 (kind without operations), 1 (memory). */
int eci_res_set_glpar(const char *name, int kind, void *value);
/* The slot value of that kind of the named parameter, or null. */
void *eci_res_search_glpar(const char *name, int kind);

#ifdef __cplusplus
}
#endif

#endif
