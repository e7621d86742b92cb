/*
 * Service logins: the accounts of a parameter string and the password
 * file (formats in eci_svcfg.h).
 *
 * The password file is read afresh for every login and rewritten whole:
 * the new contents go to a fresh file in the same directory, are flushed,
 * and replace the old file by rename, so a reader sees either the old file
 * or the new one and a crash never leaves a half-written file. Lines keep
 * their order; the user's line is replaced where it stood.
 *
 * No password, HA1 or line of the file goes into an error text or the log.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eci_digest.h"
#include "eci_error.h"
#include "eci_file.h"
#include "eci_mem.h"
#include "eci_svcfg.h"

namespace {

constexpr int kErrMemory = 1;
constexpr int kPathMax = 511;
/* A password file's path: a home of up to 511 characters and two names. */
constexpr int kFileMax = 2 * ECI_SVCFG_PATH_SIZE;
constexpr mode_t kNewFileMode = 0600;

/* One line of a text: [begin, end) without its LF; next is past the LF. */
struct Line {
  const char *begin;
  const char *end;
  const char *next;
};

bool next_line(const char *p, const char *stop, Line *line) {
  if (p >= stop) return false;
  const char *lf = (const char *)memchr(p, '\n', (size_t)(stop - p));
  line->begin = p;
  line->end = lf != nullptr ? lf : stop;
  line->next = lf != nullptr ? lf + 1 : stop;
  return true;
}

/* Whether the line's user part (before its first ":") is user. */
bool line_of_user(const Line &l, const char *user, const char **value) {
  const char *colon = (const char *)memchr(l.begin, ':', (size_t)(l.end - l.begin));
  if (colon == nullptr) return false;
  size_t n = strlen(user);
  if ((size_t)(colon - l.begin) != n || memcmp(l.begin, user, n) != 0) return false;
  if (value != nullptr) *value = colon + 1;
  return true;
}

int too_long(int len) {
  eci_error_set(nullptr, 0, ECI_SV_E_PASS_LONG, 0,
                "Failed to open password file. (passsword too long error:%d)", nullptr, 0, len);
  return -1;
}

int copy_value(const char *v, size_t n, char *out, int max) {
  if (n > (size_t)max) return too_long((int)n);
  memcpy(out, v, n);
  out[n] = '\0';
  return 1;
}

int from_accounts(const ecisvacct_t *a, const char *user, char *out, int max) {
  for (; a != nullptr; a = a->next)
    if (strcmp(a->user, user) == 0) return copy_value(a->ha1, strlen(a->ha1), out, max);
  return 0;
}

int open_error(const char *path, const char *suffix) {
  eci_error_set(nullptr, 0, ECI_SV_E_PASS_OPEN, 0, "[AUTH] Failed to open password file. '%s'%s",
                nullptr, 0, path, suffix);
  return -1;
}

int from_file(const char *path, const char *user, char *out, int max) {
  char *text = nullptr;
  int64_t size = eci_file_read(path, &text);
  if (size < 0) return open_error(path, "[fopen]");
  int rc = 0;
  Line l;
  for (const char *p = text; rc == 0 && next_line(p, text + size, &l); p = l.next) {
    const char *v;
    if (!line_of_user(l, user, &v)) continue;
    size_t n = (size_t)(l.end - v);
    const char *cr = (const char *)memchr(v, '\r', n);
    if (cr != nullptr) n = (size_t)(cr - v);
    if (n == 0) continue;
    rc = copy_value(v, n, out, max);
  }
  eci_g_memdrv.mem_free(text);
  return rc;
}

bool user_name_ok(const char *user) {
  if (user == nullptr || user[0] == '\0') return true; /* left to the digest's own check */
  if (strpbrk(user, ": \t\r\n") == nullptr) return true;
  eci_error_set(nullptr, 0, ECI_SV_E_USER, 0, "[AUTH] Invalid user name.", nullptr, 0);
  return false;
}

/* The password file's path for the service, or the given one. */
int pass_path(const ecisvdef_t *def, const char *given, char *out, int size) {
  if (given != nullptr) {
    if (strlen(given) > (size_t)kPathMax) return open_error("", "(path too long)");
    snprintf(out, (size_t)size, "%s", given);
    return 0;
  }
  char home[ECI_SVCFG_PATH_SIZE];
  int rc = eci_sv_get_home_dir(home, sizeof home, def->home_env, 0, def->id);
  if (rc < 0) return -1;
  /* An unset home variable must not turn the path into one below "/". */
  if (rc == 0 || home[0] == '\0')
    return open_error(def->home_env != nullptr ? def->home_env : "", "(home not set)");
  if (def->passwd_file == nullptr ||
      eci_sv_cfg_get_user_conf_path(def->id, home, def->passwd_file, out, size) != 0)
    return open_error(home, "(path too long)");
  return 0;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
  }
  return true;
}

/* The old file's lines with the user's line replaced (or appended), other
 * lines of the same user dropped, written to fd. */
bool write_lines(int fd, const char *old, int64_t size, const char *user, const char *entry) {
  bool done = false;
  Line l;
  for (const char *p = old; next_line(p, old + size, &l); p = l.next) {
    if (line_of_user(l, user, nullptr)) {
      if (!done && !write_all(fd, entry, strlen(entry))) return false;
      done = true;
      continue;
    }
    if (!write_all(fd, l.begin, (size_t)(l.end - l.begin)) || !write_all(fd, "\n", 1)) return false;
  }
  return done || write_all(fd, entry, strlen(entry));
}

/* Flushes the directory so the rename itself survives a power loss. */
void sync_dir(const char *path) {
  char dir[kFileMax];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash == dir)
    slash[1] = '\0';
  else if (slash != nullptr)
    *slash = '\0';
  else
    snprintf(dir, sizeof dir, ".");
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

int replace_file(const char *path, const char *user, const char *entry) {
  struct stat st;
  bool exists = stat(path, &st) == 0;
  char *old = nullptr;
  int64_t size = 0;
  if (exists) {
    size = eci_file_read(path, &old);
    if (size < 0) return open_error(path, "");
  }
  char tmp[kFileMax + 16];
  snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) {
    eci_g_memdrv.mem_free(old);
    return open_error(path, "");
  }
  bool ok = fchmod(fd, exists ? (st.st_mode & 07777) : kNewFileMode) == 0 &&
            write_lines(fd, old, size, user, entry) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  eci_g_memdrv.mem_free(old);
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return open_error(path, "");
  }
  sync_dir(path);
  return 0;
}

}  // namespace

extern "C" {

int eci_sv_auth_load_accounts(const ecipkval_t *param, ecisvacct_t **out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  ecisvacct_t **tail = out;
  for (const ecipkval_t *kv = param; kv != nullptr; kv = kv->next) {
    if (kv->name == nullptr || kv->value == nullptr || strcasecmp(kv->name, "account") != 0) continue;
    const char *colon = strchr(kv->value, ':');
    if (colon == nullptr || colon == kv->value) continue;
    const char *pass = colon + 1;
    while (*pass == ' ' || *pass == '\t') ++pass;
    if (*pass == '\0') continue;
    auto *a = (ecisvacct_t *)eci_g_memdrv.mem_malloc(sizeof(ecisvacct_t));
    char *user = (char *)eci_g_memdrv.mem_malloc((uint64_t)(colon - kv->value) + 1);
    if (a == nullptr || user == nullptr) {
      eci_g_memdrv.mem_free(a);
      eci_g_memdrv.mem_free(user);
      eci_sv_auth_free_accounts(*out);
      *out = nullptr;
      eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to initialize server.[malloc]", nullptr, 0);
      return -1;
    }
    memcpy(user, kv->value, (size_t)(colon - kv->value));
    user[colon - kv->value] = '\0';
    a->user = user;
    a->next = nullptr;
    (void)eci_digest_generate_passwd(a->ha1, sizeof a->ha1, user, pass);
    *tail = a;
    tail = &a->next;
  }
  return 0;
}

void eci_sv_auth_free_accounts(ecisvacct_t *list) {
  while (list != nullptr) {
    ecisvacct_t *next = list->next;
    memset(list->ha1, 0, sizeof list->ha1);
    eci_g_memdrv.mem_free(list->user);
    eci_g_memdrv.mem_free(list);
    list = next;
  }
}

int eci_sv_auth_get_pass(const ecisvcfg_t *cfg, const char *user, char *out, int max) {
  if (cfg == nullptr || cfg->def == nullptr || user == nullptr || out == nullptr || max < 0) {
    eci_error_set(nullptr, 0, ECI_SV_E_PASS_OPEN, 0, "[AUTH] Failed to open password file. '%s'[fopen]",
                  nullptr, 0, "");
    return -1;
  }
  out[0] = '\0';
  if (cfg->conf == nullptr && cfg->conf_obj == nullptr)
    return from_accounts(cfg->accounts, user, out, max);
  char path[kFileMax];
  if (cfg->home[0] == '\0' || cfg->def->passwd_file == nullptr ||
      eci_sv_cfg_get_user_conf_path(cfg->def->id, cfg->home, cfg->def->passwd_file, path,
                                    sizeof path) != 0)
    return open_error(cfg->home, "[fopen]");
  return from_file(path, user, out, max);
}

int eci_sv_auth_create_pass(int svid, const char *user, const char *passwd, const char *path) {
  const ecisvdef_t *def = eci_sv_get_svdefs(svid);
  if (def == nullptr) {
    eci_error_set(nullptr, 0, ECI_SV_E_ISV, 0, "[AUTH] Failed to open password file. isv unknown[%d]",
                  nullptr, 0, svid);
    return -1;
  }
  if (!user_name_ok(user)) return -1;
  char file[kFileMax];
  if (pass_path(def, path, file, sizeof file) != 0) return -1;
  char ha1[ECI_DIGEST_HEX_SIZE];
  if (eci_digest_generate_passwd(ha1, sizeof ha1, user, passwd) != 0) return -1;
  char entry[ECI_SVCFG_PATH_SIZE];
  size_t ulen = strlen(user);
  if (ulen + ECI_DIGEST_HEX_LEN + 3 > sizeof entry) {
    eci_error_set(nullptr, 0, ECI_SV_E_USER, 0, "[AUTH] Invalid user name.", nullptr, 0);
    return -1;
  }
  snprintf(entry, sizeof entry, "%s:%s\n", user, ha1);
  int rc = replace_file(file, user, entry);
  memset(ha1, 0, sizeof ha1);
  memset(entry, 0, sizeof entry);
  return rc;
}

}  // extern "C"
