/*
 * eci_svcfg.h - a running service's configuration, where its files lie,
 * and its logins: the accounts of a parameter string and the password
 * file.
 *
 * Password file, one line per user, in the service's configuration
 * directory under its home (<home>/<conf dir>/<password file>, or
 * <home>/<password file> without a configuration directory):
 *
 *   <user>:<HA1>\n      HA1 as in eci_digest.h; a CR before the LF is
 *                       tolerated when reading
 *
 * Accounts: a service configured by a parameter string alone takes its
 * users from every "account" key (any case) of that string, valued
 * "<user>:<password>"; blanks and tabs before the password are skipped and
 * an entry with an empty password is ignored.
 */
#ifndef ECI_SVCFG_H
#define ECI_SVCFG_H

#include <stdint.h>

#include "eci_pkval.h"
#include "eci_prop.h"
#include "eci_svdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_SVCFG_ADDR_SIZE 65
#define ECI_SVCFG_PORTS 3
#define ECI_SVCFG_PATH_SIZE 512
#define ECI_SVCFG_DIR_SIZE 1024
/* Longest user name a login carries. */
#define ECI_SV_USER_MAX 32

/* One user of the accounts: name and HA1. */
typedef struct ecisvacct {
    char *user;               /* own copy */
    char ha1[33];
    struct ecisvacct *next;
} ecisvacct_t;

typedef struct ecisvcfg {
    const ecisvdef_t *def;
    int32_t family;           /* 4 IPv4, 6 IPv6 on addr_v6, 0 IPv6 on all, 1 Unix only */
    char addr_v4[ECI_SVCFG_ADDR_SIZE]; /* empty: all addresses */
    char addr_v6[ECI_SVCFG_ADDR_SIZE];
    uint16_t ports[ECI_SVCFG_PORTS];
    int32_t port_count;
    uint16_t ssl_ports[ECI_SVCFG_PORTS];
    int32_t ssl_port_count;
    char cert_file[ECI_SVCFG_PATH_SIZE];
    char key_file[ECI_SVCFG_PATH_SIZE];
    char *ciphers;            /* owned, or null */
    int32_t prefer_server_ciphers;
    int32_t ssl_version;
    int32_t session_timeout;  /* seconds; 0 off */
    int32_t recv_timeout;
    int32_t send_timeout;
    int32_t max_session;
    char unix_dir[ECI_SVCFG_DIR_SIZE];
    int32_t unix_perm;
    char home[ECI_SVCFG_PATH_SIZE];
    ecisvacct_t *accounts;    /* from the parameter string, owned */
    eciprop_t *conf;          /* the configuration file read, owned, or null */
    const eciprop_t *conf_obj; /* handed in by the service, or null */
    const char *conf_sect;    /* its section, or null */
    ecipkval_t *param;        /* the parsed parameter string, owned, or null */
    void *icfg;               /* the service's own record (get_icfg) */
    int32_t max_data_size;
} ecisvcfg_t;

#define ECI_SV_E_HOME 110403
#define ECI_SV_E_PASS_OPEN 201
#define ECI_SV_E_PASS_LONG 192001
#define ECI_SV_E_USER 192007
#define ECI_SV_E_ISV 92107

/* The home of a service: with a variable name, its value (1; an unset
 * variable gives 0 unless fallback is set); without one, or as the
 * fallback, the parent of the running program's "bin" directory (1, or -1
 * with 110403 when the program does not lie in a "bin" directory). */
int eci_sv_get_home_dir(char *out, int size, const char *var, int fallback, int svid);
/* <home>/<conf dir>/<file> for the service's definition (<home>/<file>
 * without a configuration directory) into out; 0, or -1 when the service
 * is unknown or the path does not fit. */
int eci_sv_cfg_get_user_conf_path(int svid, const char *home, const char *file, char *out,
                                  int size);

/* The accounts of a parsed parameter string (null for none); 0 with *out
 * the list (null when there is none), or -1 (1 memory). */
int eci_sv_auth_load_accounts(const ecipkval_t *param, ecisvacct_t **out);
void eci_sv_auth_free_accounts(ecisvacct_t *list);

/* Finds the user's stored HA1 (out holds max + 1 bytes): from the accounts
 * when the configuration came from neither a configuration file nor a
 * configuration object, else from the password file, read afresh. 1 found,
 * 0 not found, -1 on failure (201 file not readable, 192001 value longer
 * than max). */
int eci_sv_auth_get_pass(const ecisvcfg_t *cfg, const char *user, char *out, int max);
/* Writes or replaces the user's line in the service's password file (or
 * in path, at most 511 characters). The file is written whole to a new
 * file beside it and renamed over the old one, keeping the other lines in
 * their order and the old file's permission bits (0600 for a new file).
 * 0, or -1: 92107 unknown service, 192007 a user name holding ":", a
 * blank, a tab, CR or LF, 11201 an empty user or password, 201 the file
 * cannot be read or written. */
int eci_sv_auth_create_pass(int svid, const char *user, const char *passwd, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SVCFG_H */
