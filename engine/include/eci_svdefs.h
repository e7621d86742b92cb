/*
 * eci_svdefs.h - the definitions of the engine's network services and of
 * their clients, and the tables that list them by service id.
 *
 * A definition is a constant record supplied by the service itself; the
 * server and client halves of the service framework read it and call its
 * callbacks, and the library banner lists the names and versions. Every
 * callback may be null.
 */
#ifndef ECI_SVDEFS_H
#define ECI_SVDEFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ecicscmd; /* one row of a command table */
struct ecisv;    /* a running server */
struct ecisvcfg; /* a running service's configuration */
struct ecisvses; /* one server session */
struct ecisvreq; /* the request state of a session */
struct ecicl;    /* one client connection */
struct ecicsres; /* a reply read by a client */

/* Service ids; they index the tables below from 1. */
#define ECI_SVID_REP 1
#define ECI_SVID_DBSV 3
#define ECI_SVID_KVS 4

#define ECI_SVDEFS_SLOTS 5
#define ECI_CLDEFS_SLOTS 6

typedef struct ecisvdef {
    int32_t id;
    const char *name;        /* the greeting begins with it */
    int32_t reserved;
    int32_t major, minor, patch;
    const char *home_env;    /* variable naming the service's home, or null */
    const char *conf_dir;    /* under the home, or null */
    const char *conf_file;   /* or null */
    const char *passwd_file;
    int32_t port;            /* default port */
    const struct ecicscmd *cmds;
    int32_t cmd_count;
    /* The service's own configuration record; null fails the start. */
    void *(*get_icfg)(struct ecisvcfg *cfg, void *arg);
    void (*free_icfg)(void *icfg);
    /* The service object of the running server; null fails the start. */
    void *(*start_server)(struct ecisv *server, void *arg);
    void (*stop_server)(void *svobj);
    /* Per-session data; null ends the session at once. */
    void *(*alloc_req)(struct ecisvses *ses);
    void (*free_req)(void *data);
    /* 0 accepts the login, else the session result that ends it. */
    int (*auth_req)(struct ecisvreq *req, void *data, const char *kind);
    /* Non-zero rejects the request. */
    int (*check_req)(struct ecisvses *ses, struct ecisvreq *req);
    /* Answers one request; returns a session result, 0 to go on. */
    int (*reply_req)(struct ecisvses *ses, struct ecisvreq *req);
} ecisvdef_t;

typedef struct ecicldef {
    const char *name;        /* the server's greeting must begin with it */
    const char *connect_key; /* connect-string key replacing kind, or null */
    const char *kind;        /* client-kind text sent with AUTH */
    int32_t major, minor, patch;
    uint16_t port;           /* default port */
    int (*start)(struct ecicl *cl);
    int (*loop)(struct ecicl *cl);
    void (*stop)(struct ecicl *cl);
    void *(*alloc)(struct ecicl *cl, void *arg);
    void (*free)(void *obj);
    uint16_t raw;            /* non-zero: no line protocol */
    uint16_t value2;         /* not read by the framework */
    int (*raw_connect)(struct ecicl *cl);
    void (*raw_disconnect)(struct ecicl *cl);
    int (*raw_reply)(struct ecicl *cl, struct ecicsres *res);
    int (*connected)(struct ecicl *cl);
    void (*pre_disconnect)(struct ecicl *cl);
} ecicldef_t;

/* Definitions by service id - 1; empty slots are null. */
extern const ecisvdef_t *g_psvdefs[ECI_SVDEFS_SLOTS];
extern const ecicldef_t *g_pcldefs[ECI_CLDEFS_SLOTS];

/* The key-value store's replica client (id 4): no callbacks, used for
 * bare connections only. */
extern const ecicldef_t eci_g_kvs_rep_cldefs;

/* The database service (id 3). */
extern const ecisvdef_t eci_g_dbsv_svdefs;

/* Column replication (id 1): the service and its client. */
extern const ecisvdef_t eci_g_rep_svdefs;
extern const ecicldef_t eci_g_rep_cldefs;

/* The key-value store service (id 4). */
extern const ecisvdef_t eci_g_kvs_svdefs;

/* The definition of service ids 1 to 4, else null. */
const ecisvdef_t *eci_sv_get_svdefs(int id);
const ecicldef_t *eci_cs_get_cldefs(int id);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SVDEFS_H */
