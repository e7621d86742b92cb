/*
 * eci_opndb.h - the open-database registry.
 *
 * One process-wide table that lets the threads of a process share one open
 * database: a workspace opened twice under the same key (the resolved path
 * of its data file) is the same object, counted once per open. The table
 * holds at most ECI_OPNDB_MAX databases.
 *
 * The registry does not lock itself: callers take its mutex with
 * eci_opndb_lock around whole create, open and close sequences, so that
 * two threads opening the same database get the same object.
 *
 * Lock order: the registry mutex, then a lock manager's mutex (eci_lock.h).
 */
#ifndef ECI_OPNDB_H
#define ECI_OPNDB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_OPNDB_MAX 128

/* Error codes. */
#define ECI_OPNDB_E_MUTEX 10      /* registry mutex not created */
#define ECI_OPNDB_E_ARG 25001     /* key or object missing */
#define ECI_OPNDB_E_FULL 111701   /* all ECI_OPNDB_MAX entries in use */
#define ECI_OPNDB_E_OPEN 111703   /* ended with databases still registered */

/* Creates the mutex and empties the table; 0, or -1 with error 10. */
int eci_opndb_init(void);
/* Destroys the mutex. -1 with error 111703 when databases are still
 * registered (the mutex is destroyed all the same), else 0. */
int eci_opndb_end(void);

/* Take and give the registry mutex; nothing while the registry is not
 * started. */
void eci_opndb_lock(void);
void eci_opndb_unlock(void);

/* The object registered under key (compared case-sensitively), with its
 * count raised by one; null when none is (nothing recorded), or null with
 * error 25001 for a null key. */
void *eci_opndb_search(const char *key);
/* Registers obj under key with count 1. The key is not copied: it must stay
 * valid while the object is registered. 0, or -1 with 25001 (null
 * argument) or 111701 (table full). */
int eci_opndb_set(const char *key, void *obj);
/* Lowers the count of the entry holding obj and frees the entry at 0.
 * Returns the remaining count (0 also for an object not registered), or -1
 * with 25001 for a null object. */
int eci_opndb_unset(void *obj);
/* The count of the entry holding obj: 0 for an object not registered. The
 * caller holds the registry mutex. */
int eci_opndb_count(const void *obj);

#ifdef __cplusplus
}
#endif

#endif /* ECI_OPNDB_H */
