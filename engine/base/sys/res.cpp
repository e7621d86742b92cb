/*
 * Resource registry: shared libraries loaded by path and kept open until
 * engine end, and named global parameters with one value slot per kind.
 *
 * Storage back-end drivers and user functions of real-time windows are
 * found through eci_res_dlfunc, so a library is opened once (lazy binding)
 * and every later lookup reuses the cached handle.  Libraries are never
 * closed before eci_res_end: symbols handed out stay valid until then.
 *
 * Locking: g_res_lock guards g_libs, g_glpars and g_kinds.  It exists
 * between eci_res_init and eci_res_end; outside that window the lock
 * operations do nothing.
 */
#include "eci_res.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "eci_environ.h"
#include "eci_error.h"
#include "eci_mem.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kErrMutex = 10;
constexpr int kErrDlOpen = 17;
constexpr int kErrDlSym = 18;
constexpr int kErrGlparArg = 12301;
constexpr int kErrGlparKind = 12302;

/* Longest library path built from ECI_DL_LIB_DIR, NUL excluded. */
constexpr int kMaxLibPath = 511;

struct LibEntry {
  LibEntry *next;
  void *handle;
  char path[1]; /* as opened, NUL-terminated; allocated to its length */
};

struct GlparKind {
  eci_glpar_set_t set;
  eci_glpar_release_t release;
};

struct Glpar {
  Glpar *next;
  char *name; /* owned; points just behind the record */
  void *slot[ECI_GLPAR_KINDS];
};

pthread_mutex_t g_res_lock;
bool g_res_lock_ok;

LibEntry *g_libs;                   /* newest first */
Glpar *g_glpars;                    /* newest first */
GlparKind g_kinds[ECI_GLPAR_KINDS]; /* set by eci_res_ini_glpar */

void *mem_alloc(size_t size) {
  void *p = eci_g_memdrv.mem_malloc((uint64_t)size);
  if (p == nullptr)
    eci_error_set(nullptr, 0, kErrMemory, 0, "Failed to allocate memory.(%d)",
                  nullptr, 0, (int)size);
  return p;
}

/* Puts ECI_DL_LIB_DIR in front of path when it is set; null (error
 * recorded) when the result would not fit, since a cut path would name a
 * different library. */
const char *full_lib_path(const char *path, char *work, size_t worksize) {
  const char *dir = eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str;
  if (dir == nullptr || dir[0] == '\0') return path;
  int n = snprintf(work, worksize, "%s/%s", dir, path);
  if (n < 0 || n > kMaxLibPath) {
    eci_error_set(nullptr, 0, kErrDlOpen, 0,
                  "Failed to open library, path too long.(%s/%s)", nullptr, 0,
                  dir, path);
    return nullptr;
  }
  return work;
}

/* The cached handle of the library at path, opening and caching it when
 * absent.  Called under the resource lock. */
void *cached_library(const char *path) {
  for (LibEntry *e = g_libs; e != nullptr; e = e->next)
    if (strcmp(e->path, path) == 0) return e->handle;

  void *handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) {
    const char *why = dlerror();
    eci_error_set(nullptr, 0, kErrDlOpen, 0, "Failed to open library.(%s) %s",
                  nullptr, 0, path, why != nullptr ? why : "");
    return nullptr;
  }
  size_t len = strlen(path);
  LibEntry *e = (LibEntry *)mem_alloc(sizeof(LibEntry) + len);
  if (e == nullptr) {
    dlclose(handle);
    return nullptr;
  }
  memcpy(e->path, path, len + 1);
  e->handle = handle;
  e->next = g_libs;
  g_libs = e;
  return handle;
}

Glpar *find_glpar(const char *name) {
  for (Glpar *g = g_glpars; g != nullptr; g = g->next)
    if (strcmp(g->name, name) == 0) return g;
  return nullptr;
}

bool bad_kind(int kind) { return kind < 0 || kind >= ECI_GLPAR_KINDS; }

}  // namespace

extern "C" int eci_res_init(void) {
  if (g_res_lock_ok) return 0;
  int rc = pthread_mutex_init(&g_res_lock, nullptr);
  if (rc != 0) {
    errno = rc;
    eci_error_set(nullptr, 0, kErrMutex, 0, "Failed to create resource lock.",
                  nullptr, 0);
    return -1;
  }
  g_res_lock_ok = true;
  return 0;
}

extern "C" void eci_res_end(void) {
  eci_res_lock();
  LibEntry *libs = g_libs;
  Glpar *glpars = g_glpars;
  g_libs = nullptr;
  g_glpars = nullptr;
  eci_res_unlock();

  while (libs != nullptr) {
    LibEntry *next = libs->next;
    dlclose(libs->handle);
    eci_g_memdrv.mem_free(libs);
    libs = next;
  }
  while (glpars != nullptr) {
    Glpar *next = glpars->next;
    for (int k = 0; k < ECI_GLPAR_KINDS; k++)
      if (glpars->slot[k] != nullptr && g_kinds[k].release != nullptr)
        g_kinds[k].release(glpars->slot[k]);
    eci_g_memdrv.mem_free(glpars);
    glpars = next;
  }
  if (g_res_lock_ok) {
    pthread_mutex_destroy(&g_res_lock);
    g_res_lock_ok = false;
  }
}

extern "C" void eci_res_lock(void) {
  if (g_res_lock_ok) pthread_mutex_lock(&g_res_lock);
}

extern "C" void eci_res_unlock(void) {
  if (g_res_lock_ok) pthread_mutex_unlock(&g_res_lock);
}

extern "C" int eci_res_dlpath_inside(const char *path)
{
    const char *dir = eci_g_envtbl[ECIENV_DL_LIB_DIR].value.str;
    if (dir == nullptr || dir[0] == '\0') return 1;
    return path != nullptr && path[0] != '/' && strstr(path, "..") == nullptr;
}

void *eci_res_dlfunc(const char *path, const char *symbol) {
  /* dlopen(NULL) would hand back the main program: refuse it. */
  if (path == nullptr || path[0] == '\0') {
    eci_error_set(nullptr, 0, kErrDlOpen, 0, "Failed to open library.(no path)",
                  nullptr, 0);
    return nullptr;
  }
  if (symbol == nullptr || symbol[0] == '\0') {
    eci_error_set(nullptr, 0, kErrDlSym, 0, "Symbol not found.(no name)",
                  nullptr, 0);
    return nullptr;
  }
  char work[kMaxLibPath + 1];
  void *addr = nullptr;
  eci_res_lock();
  const char *full = full_lib_path(path, work, sizeof work);
  void *handle = full != nullptr ? cached_library(full) : nullptr;
  if (handle != nullptr) {
    dlerror();
    addr = dlsym(handle, symbol);
    if (addr == nullptr) {
      const char *why = dlerror();
      eci_error_set(nullptr, 0, kErrDlSym, 0, "Symbol not found.(%s:%s) %s",
                    nullptr, 0, full, symbol, why != nullptr ? why : "");
    }
  }
  eci_res_unlock();
  return addr;
}

extern "C" int eci_res_ini_glpar(int kind, eci_glpar_set_t set,
                                 eci_glpar_release_t release) {
  if (bad_kind(kind) || set == nullptr || release == nullptr) {
    eci_error_set(nullptr, 0, kErrGlparArg, 0,
                  "Invalid global parameter kind.(%d)", nullptr, 0, kind);
    return -1;
  }
  eci_res_lock();
  g_kinds[kind].set = set;
  g_kinds[kind].release = release;
  eci_res_unlock();
  return 0;
}

extern "C" int eci_res_set_glpar(const char *name, int kind, void *value) {
  if (name == nullptr || name[0] == '\0' || bad_kind(kind)) {
    eci_error_set(nullptr, 0, kErrGlparArg, 0,
                  "Invalid global parameter.(%s,%d)", nullptr, 0,
                  name != nullptr ? name : "", kind);
    return -1;
  }
  int rc = -1;
  eci_res_lock();
  GlparKind ops = g_kinds[kind];
  Glpar *g = nullptr;
  if (ops.set == nullptr) {
    eci_error_set(nullptr, 0, kErrGlparKind, 0,
                  "Global parameter kind not registered.(%d)", nullptr, 0, kind);
  } else if ((g = find_glpar(name)) == nullptr) {
    size_t len = strlen(name);
    g = (Glpar *)mem_alloc(sizeof(Glpar) + len + 1);
    if (g != nullptr) {
      g->name = (char *)(g + 1);
      memcpy(g->name, name, len + 1);
      for (void *&s : g->slot) s = nullptr;
      g->next = g_glpars;
      g_glpars = g;
    }
  }
  if (g != nullptr) rc = ops.set(&g->slot[kind], value);
  eci_res_unlock();
  return rc;
}

extern "C" void *eci_res_search_glpar(const char *name, int kind) {
  if (name == nullptr || bad_kind(kind)) {
    eci_error_set(nullptr, 0, kErrGlparArg, 0,
                  "Invalid global parameter.(%s,%d)", nullptr, 0,
                  name != nullptr ? name : "", kind);
    return nullptr;
  }
  void *value = nullptr;
  eci_res_lock();
  Glpar *g = find_glpar(name);
  if (g != nullptr) value = g->slot[kind];
  eci_res_unlock();
  return value;
}
