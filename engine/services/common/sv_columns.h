/* sv_columns.h: the lock under which the services find a served database's
 * columns by name and create them.
 *
 * A database's columns are created without a lock of the database's own:
 * its callers serialise creation (and the other column changes), and only a
 * search by number is safe beside one. In one process the database service
 * answers clients' searches by name while replication creates the columns
 * its master holds, each on a thread of its own; both take this lock around
 * the name index, which a creation may grow and replace. A leaf lock: the
 * database's own calls run under it and take no service lock. */
#pragma once

#include <pthread.h>

extern pthread_mutex_t eci_sv_col_lock;
