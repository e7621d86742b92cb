/*
 * A running service's configuration, built from one source: a
 * configuration object and section handed in by the service, else the
 * service's configuration file under its home, else the parameter string;
 * defaults fill what the source leaves out.
 *
 *   key                        default      read as
 *   address_family             4            4, 6, 0 or 1 (others: Unix sockets only)
 *   address_v4, address_v6     empty        at most 64 characters
 *   port_no, ssl_port_no       def's port   up to three, "," between
 *   ssl_cert_file/_key_file    empty        at most 511 characters
 *   ssl_ciphers                none
 *   ssl_prefer_server_ciphers  1            0 or 1, else 1
 *   ssl_version                0            0 to 3, else 0
 *   session_timeout            60           seconds, negative: 0 (off)
 *   receive_timeout            30           seconds, negative: 0 (off)
 *   send_timeout               30           seconds, negative: 0 (off)
 *   max_session                32           1 to 1000, else 32
 *   unix_socket_dir            "/tmp"       at most 1023 characters
 *   unix_soc_permissions       0777         octal digits only, else 0777
 *   max_data_size              52428800     0 or more
 *   account                    none         parameter string only
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "eci_error.h"
#include "eci_log.h"
#include "eci_mem.h"
#include "eci_str.h"
#include "eci_sv.h"

namespace {

constexpr int kErrMemory = 1;
// This size counts the terminating NUL, so a parameter string built here holds at most 1023
// characters.
constexpr int kSparMax = 1024;

/* Where the keys come from. */
struct Source {
  // When both pointers are set, prop wins and param is not searched. When both are null, each
  // lookup finds nothing and the defaults stay.
  const eciprop_t *prop = nullptr; /* file or object */
  const char *sect = "";
  const ecipkval_t *param = nullptr;

  // An empty value counts as missing, so "port_no=" keeps the default port. The text belongs to
  // the source and is not copied here.
  const char *get(const char *key) const {
    const char *v = nullptr;
    if (prop != nullptr)
      v = eci_prop_search(prop, sect, key);
    else if (param != nullptr)
      v = eci_pkval_search(param, key);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
  }
};

/* A decimal number with an optional sign, whole text; false otherwise. */
bool decimal(const char *v, int64_t *out) {
  // Accepting null lets callers pass the result of Source::get straight in.
  if (v == nullptr) return false;
  while (*v == ' ' || *v == '\t') ++v;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  // An unmoved end means there were no digits; errno catches numbers beyond 64 bits.
  if (end == v || errno != 0) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = n;
  return true;
}

// A null value leaves dst as it was, which is how defaults survive a missing key. Longer text is
// cut to size - 1 characters and still terminated.
void copy_text(char *dst, size_t size, const char *v) {
  if (v == nullptr) return;
  snprintf(dst, size, "%s", v);
}

/* Up to three ports; the list stops at its first missing or non-numeric
 * field. */
int read_ports(const char *v, uint16_t *ports) {
  int count = 0;
  const char *p = v;
  while (p != nullptr && count < ECI_SVCFG_PORTS) {
    const char *comma = strchr(p, ',');
    size_t n = comma != nullptr ? (size_t)(comma - p) : strlen(p);
    char field[32];
    // An empty field ends the list, so "5001,,5003" yields one port. The length check keeps the
    // copy and its NUL inside field.
    if (n == 0 || n >= sizeof field) break;
    memcpy(field, p, n);
    field[n] = '\0';
    int64_t port;
    if (!decimal(field, &port) || port < 0 || port > 65535) break;
    ports[count++] = (uint16_t)port;
    // After a trailing comma p points at an empty string, and the next pass stops there with the
    // ports read so far.
    p = comma != nullptr ? comma + 1 : nullptr;
  }
  return count;
}

int read_perm(const char *v) {
  if (v == nullptr) return 0777;
  int perm = 0;
  for (const char *p = v; *p != '\0'; ++p) {
    // Testing perm before it grows bounds it at 07777 * 8 + 7, so a long run of digits cannot
    // overflow the int.
    if (*p < '0' || *p > '7' || perm > 07777) return 0777;
    perm = perm * 8 + (*p - '0');
  }
  // The loop tests only the value before each digit, so the last digit needs this check: "0755"
  // gives 0755, while "17777" ends above 07777 and gives 0777.
  return perm > 07777 ? 0777 : perm;
}

/* A time-out in seconds: negative switches it off. */
int32_t read_timeout(const char *v, int32_t def) {
  int64_t n;
  // The callers pass the field's current value as def, so a missing or non-numeric text keeps what
  // defaults() stored.
  if (!decimal(v, &n)) return def;
  if (n < 0) return 0;
  return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

void read_keys(ecisvcfg_t *c, const Source &s) {
  int64_t n;
  if (decimal(s.get("address_family"), &n)) c->family = (int32_t)n;
  copy_text(c->addr_v4, sizeof c->addr_v4, s.get("address_v4"));
  copy_text(c->addr_v6, sizeof c->addr_v6, s.get("address_v6"));
  // The SSL ports must be read before port_no, because they clear port_count and port_no then sets
  // it again. With only ssl_port_no=5443 there is no plain port; adding port_no=5000 gives one of
  // each.
  const char *ssl = s.get("ssl_port_no");
  if (ssl != nullptr) {
    c->ssl_port_count = read_ports(ssl, c->ssl_ports);
    c->port_count = 0; /* giving SSL ports drops the default port */
  }
  const char *plain = s.get("port_no");
  if (plain != nullptr) c->port_count = read_ports(plain, c->ports);
  copy_text(c->cert_file, sizeof c->cert_file, s.get("ssl_cert_file"));
  copy_text(c->key_file, sizeof c->key_file, s.get("ssl_key_file"));
  c->prefer_server_ciphers = decimal(s.get("ssl_prefer_server_ciphers"), &n) && n == 0 ? 0 : 1;
  c->ssl_version = decimal(s.get("ssl_version"), &n) && n >= 0 && n <= 3 ? (int32_t)n : 0;
  c->session_timeout = read_timeout(s.get("session_timeout"), c->session_timeout);
  c->recv_timeout = read_timeout(s.get("receive_timeout"), c->recv_timeout);
  c->send_timeout = read_timeout(s.get("send_timeout"), c->send_timeout);
  // A value out of range falls back to 32 rather than to the nearest limit, so 5000 gives 32, not
  // 1000.
  c->max_session = decimal(s.get("max_session"), &n) && n >= 1 && n <= 1000 ? (int32_t)n : 32;
  copy_text(c->unix_dir, sizeof c->unix_dir, s.get("unix_socket_dir"));
  c->unix_perm = read_perm(s.get("unix_soc_permissions"));
  if (decimal(s.get("max_data_size"), &n) && n >= 0 && n <= INT32_MAX)
    c->max_data_size = (int32_t)n;
}

// This must run before any step that can fail: the zeroed pointers let eci_sv_cfg_free release a
// half-built configuration.
void defaults(ecisvcfg_t *c, const ecisvdef_t *def) {
  memset(c, 0, sizeof *c);
  c->def = def;
  c->family = 4;
  c->ports[0] = (uint16_t)def->port;
  c->port_count = 1;
  c->prefer_server_ciphers = 1;
  c->session_timeout = 60;
  c->recv_timeout = 30;
  c->send_timeout = 30;
  c->max_session = 32;
  snprintf(c->unix_dir, sizeof c->unix_dir, "%s", "/tmp");
  c->unix_perm = 0777;
  c->max_data_size = 52428800;
}

char *dup_text(const char *v) {
  size_t n = strlen(v);
  char *p = (char *)eci_g_memdrv.mem_malloc(n + 1);
  if (p != nullptr) memcpy(p, v, n + 1);
  return p;
}

// Releases whatever has been built and returns null, so callers can write "return fail(...)". A
// null warn adds no log line.
ecisvcfg_t *fail(ecisvcfg_t *c, const char *warn) {
  if (warn != nullptr) eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "%s", warn);
  eci_sv_cfg_free(c);
  return nullptr;
}

}  // namespace

extern "C" {

// The caller owns the result and releases it with eci_sv_cfg_free. def, conf and sect are kept as
// pointers, not copied, so they must outlive it.
ecisvcfg_t *eci_sv_cfg_get(const ecisvdef_t *def, const char *spar, void *arg,
                           const eciprop_t *conf, const char *sect) {
  if (def == nullptr) {
    eci_error_set(nullptr, 0, ECI_SV_E_ARGS, 0, "[SV] Failed to start server. not spec args",
                  nullptr, 0);
    return nullptr;
  }
  auto *c = (ecisvcfg_t *)eci_g_memdrv.mem_malloc(sizeof(ecisvcfg_t));
  if (c == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to initialize server. [malloc]", nullptr, 0);
    return nullptr;
  }
  defaults(c, def);
  if (spar != nullptr && spar[0] != '\0') {
    c->param = eci_pkval_create(spar);
    // A null result without an error code is not a failure; param then stays null.
    if (c->param == nullptr && eci_error_code() != 0)
      return fail(c, "[SV] Failed to initialize server. [create config]");
  }
  if (def->home_env != nullptr && eci_sv_get_home_dir(c->home, sizeof c->home, def->home_env, 0,
                                                      def->id) != 1)
    c->home[0] = '\0';
  // SVR_PATH is consulted only when the environment variable gave no home.
  if (c->home[0] == '\0' && c->param != nullptr) {
    const char *svr = eci_pkval_search(c->param, "SVR_PATH");
    if (svr != nullptr) copy_text(c->home, sizeof c->home, svr);
  }
  Source src;
  // Both conf and sect are needed; one alone is ignored. The object goes into conf_obj, not conf,
  // because conf is destroyed with the configuration.
  if (conf != nullptr && sect != nullptr) {
    c->conf_obj = conf;
    c->conf_sect = sect;
    src.prop = conf;
    src.sect = sect;
  } else if (c->home[0] != '\0' && def->conf_file != nullptr) {
    char path[2 * ECI_SVCFG_PATH_SIZE];
    struct stat st;
    if (eci_sv_cfg_get_user_conf_path(def->id, c->home, def->conf_file, path, sizeof path) != 0 ||
        stat(path, &st) != 0) {
      eci_log_print(ECI_LOG_WARN, 0, nullptr, 0,
                    "[SV] Failed to initialize server. (not found '%s' file)", path);
      return fail(c, nullptr);
    }
    c->conf = eci_prop_create(path);
    if (c->conf == nullptr) return fail(c, "[SV] Failed to initialize server. [create config]");
    src.prop = c->conf;
  } else {
    src.param = c->param;
  }
  read_keys(c, src);
  // Accounts come from the parameter string even when the other keys were read from a file or
  // object.
  if (eci_sv_auth_load_accounts(c->param, &c->accounts) != 0) return fail(c, nullptr);
  if (def->get_icfg != nullptr) {
    // The hook sees the keys and accounts already filled in, but ciphers is still null at this
    // point.
    c->icfg = def->get_icfg(c, arg);
    if (c->icfg == nullptr) return fail(c, "[SV] Failed to initialize server.[get_icfg]");
  }
  const char *ciphers = src.get("ssl_ciphers");
  if (ciphers != nullptr && (c->ciphers = dup_text(ciphers)) == nullptr) {
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to initialize server.[malloc]", nullptr, 0);
    return fail(c, nullptr);
  }
  return c;
}

void eci_sv_cfg_free(ecisvcfg_t *c) {
  if (c == nullptr) return;
  // The service's part goes first, while the parameters, file and accounts it may refer to still
  // exist.
  if (c->icfg != nullptr && c->def != nullptr && c->def->free_icfg != nullptr)
    c->def->free_icfg(c->icfg);
  eci_pkval_destroy(c->param);
  eci_prop_destroy(c->conf);
  eci_g_memdrv.mem_free(c->ciphers);
  eci_sv_auth_free_accounts(c->accounts);
  eci_g_memdrv.mem_free(c);
}

// Builds prefix followed by "key=value;" for each table entry that has a value, up to the entry
// with a null key. The result must be released through eci_g_memdrv.mem_free.
char *eci_sv_cfg_create_spar(const eciscprop_t *sect, const ecisvspar_t *table,
                             const char *prefix) {
  char text[kSparMax];
  int len = snprintf(text, sizeof text, "%s", prefix != nullptr ? prefix : "");
  // snprintf returns the length it wanted, so this detects a cut prefix and drops it whole.
  if (len < 0 || len >= kSparMax) len = 0, text[0] = '\0';
  // Once one parameter does not fit, the later ones with a value are left out too, even if
  // shorter.
  bool full = false;
  for (const ecisvspar_t *e = table; e != nullptr && e->key != nullptr; ++e) {
    const char *v = sect != nullptr ? eci_prop_search_sect_val(sect, e->key) : nullptr;
    if (v == nullptr || v[0] == '\0') continue;
    char quoted[kSparMax];
    int qn = full ? ECI_QUOTE_NO_ROOM : eci_str_quote_value(v, quoted, sizeof quoted, e->quoted);
    if (qn == ECI_QUOTE_UNQUOTABLE) {
      eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] parameter '%s' left out (unquotable).", e->key);
      continue;
    }
    /* The real length of "key=value;", so the text never overflows. */
    int need = qn < 0 ? kSparMax : (int)strlen(e->key) + 1 + qn + 1;
    // Equality is refused because the NUL needs a byte. A key of 7 and a quoted value of 4 need
    // 13: at len 1010 they fit, at 1011 they do not.
    if (len + need >= kSparMax) {
      full = true;
      eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[SV] parameter '%s' left out.", e->key);
      continue;
    }
    len += snprintf(text + len, sizeof text - (size_t)len, "%s=%s;", e->key, quoted);
  }
  char *out = dup_text(text);
  if (out == nullptr)
    eci_error_set(nullptr, 0, kErrMemory, 0, "[SV] Failed to create parameter. [malloc]", nullptr, 0);
  return out;
}

}  // extern "C"
