/*
 * opndb.cpp - the open-database registry: which databases this process has
 * open, so that a second open of the same database shares the first one's
 * object instead of building a second storage manager (whose lock manager
 * would not see the first one's thread slots).
 *
 * Lock order: g_mutex, then a lock manager's mutex. g_mutex is taken by the
 * registry's callers (eci_opndb_lock) around whole create, open and close
 * sequences, never by the table functions themselves.
 */
#include "eci_opndb.h"

#include <string.h>

#include "eci_ctime.h"
#include "eci_error.h"

namespace {

struct Entry {
  void *obj;
  const char *key;  /* the caller's text, not copied */
  int32_t refcnt;   /* 0: the entry is free */
};

/* Created by eci_opndb_init, destroyed by eci_opndb_end; null outside. */
pthread_mutex_t *g_mutex;
/* Guarded by g_mutex (held by the callers). */
Entry g_tbl[ECI_OPNDB_MAX];
int32_t g_used;

void clear_table() {
  memset(g_tbl, 0, sizeof g_tbl);
  g_used = 0;
}

void bad_arg(const char *what) {
  eci_error_set(nullptr, 0, ECI_OPNDB_E_ARG, 0, "[OPNDB] %s is missing.", nullptr, 0, what);
}

}  // namespace

extern "C" int eci_opndb_init(void) {
  if (g_mutex == nullptr) {
    g_mutex = eci_sys_lock_init();
    if (g_mutex == nullptr) {
      eci_error_set(nullptr, 0, ECI_OPNDB_E_MUTEX, 0, "[OPNDB] registry mutex not created.",
                    nullptr, 0);
      return -1;
    }
  }
  clear_table();
  return 0;
}

extern "C" int eci_opndb_end(void) {
  if (g_mutex != nullptr) {
    eci_sys_lock_end(g_mutex);
    g_mutex = nullptr;
  }
  if (g_used > 0) {
    eci_error_set(nullptr, 0, ECI_OPNDB_E_OPEN, 0,
                  "[OPNDB] databases still open at engine end.(%d)", nullptr, 0, (int)g_used);
    return -1;
  }
  return 0;
}

extern "C" void eci_opndb_lock(void) {
  if (g_mutex != nullptr) pthread_mutex_lock(g_mutex);
}

extern "C" void eci_opndb_unlock(void) {
  if (g_mutex != nullptr) pthread_mutex_unlock(g_mutex);
}

extern "C" void *eci_opndb_search(const char *key) {
  if (key == nullptr) {
    bad_arg("key");
    return nullptr;
  }
  for (Entry &e : g_tbl) {
    if (e.refcnt > 0 && strcmp(e.key, key) == 0) {
      ++e.refcnt;
      return e.obj;
    }
  }
  return nullptr;
}

extern "C" int eci_opndb_set(const char *key, void *obj) {
  if (key == nullptr || obj == nullptr) {
    bad_arg(key == nullptr ? "key" : "object");
    return -1;
  }
  for (Entry &e : g_tbl) {
    if (e.refcnt == 0) {
      e.obj = obj;
      e.key = key;
      e.refcnt = 1;
      ++g_used;
      return 0;
    }
  }
  eci_error_set(nullptr, 0, ECI_OPNDB_E_FULL, 0, "[OPNDB] too many open databases.(%d)", nullptr,
                0, ECI_OPNDB_MAX);
  return -1;
}

extern "C" int eci_opndb_unset(void *obj) {
  if (obj == nullptr) {
    bad_arg("object");
    return -1;
  }
  for (Entry &e : g_tbl) {
    if (e.refcnt > 0 && e.obj == obj) {
      if (--e.refcnt == 0) {
        e.obj = nullptr;
        e.key = nullptr;
        --g_used;
      }
      return e.refcnt;
    }
  }
  return 0;
}

extern "C" int eci_opndb_count(const void *obj) {
  if (obj == nullptr) return 0;
  for (const Entry &e : g_tbl)
    if (e.refcnt > 0 && e.obj == obj) return e.refcnt;
  return 0;
}
