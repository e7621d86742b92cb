/*
 * eci_cl.h - the client half of the service framework: connections
 * (connect string, socket, greeting, login), requests and replies read in
 * 100 ms slices, client threads that reconnect after communication
 * errors, and the layer's start and end.
 *
 * Connect string keys (KEY=value;..., case-insensitive, an empty value is
 * absent): HOST (none: the Unix-domain socket), PORT, the definition's
 * connect key, USER, PASSWORD, READ_TIMEOUT and WRITE_TIMEOUT (seconds,
 * default 30, 0 no limit), LOOP_RETRY (-1), LOOP_SLEEP (1000 ms),
 * DOMAIN_DIR ("/tmp"), USE_SSL, VERIFY, CACERT, SSL_VERSION, CIPHERS. The
 * SSL keys are checked, and a connection asking for SSL is refused.
 *
 * Client thread lifecycle:
 *
 *   created (connected, start run) --[eci_cl_create]--> looping
 *     --[loop fails with 400101-400199, 1012, 1013]--> reconnecting
 *     (LOOP_SLEEP between, at most LOOP_RETRY) --> looping
 *     --[stop event / other failure / retries over]--> ended (running 0,
 *     last error kept) --[eci_cl_dispose]--> freed
 *
 * The thread and its connection share one stop event, so eci_cl_stop
 * ends every wait of the thread within a 100 ms slice: a loop call waiting
 * on the connection (a request whose reply is slow, the replication
 * client's interval), a reconnect's sleep, and the greeting and login of a
 * reconnect. eci_cl_stop then waits for the thread to end and joins it:
 * once it returns, neither the definition's callbacks nor its service
 * object (the database a replication client copies) are used any more.
 * A loop call busy outside the connection is waited for; nothing is ever
 * cancelled. A stopped thread does not say "QUIT": its connection is
 * closed, which ends the session on the server as well. eci_cl_stop and
 * eci_cl_dispose are the owner's calls, never made from the client
 * thread itself.
 */
#ifndef ECI_CL_H
#define ECI_CL_H

#include <pthread.h>
#include <stdint.h>

#include "eci_csdbuf.h"
#include "eci_csproto.h"
#include "eci_pkval.h"
#include "eci_select.h"
#include "eci_svdefs.h"
#include "eci_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_CL_MARK 10
#define ECI_CL_RECV_SIZE 16384
#define ECI_CL_MAX_CLIENTS 20

#define ECI_CL_E_NOT_INIT 92002
#define ECI_CL_E_ARGS 92201
#define ECI_CL_E_SSL 92202
#define ECI_CL_E_PORT 192101
#define ECI_CL_E_USER 192102
#define ECI_CL_E_PASSWORD 192103
#define ECI_CL_E_TIMEOUT 192104
#define ECI_CL_E_SSL_VALUE 192105
#define ECI_CL_E_HOST 192106
#define ECI_CL_E_UNAUTHORIZED 192107
#define ECI_CL_E_MAX_CLIENT 192108
#define ECI_CL_E_NO_THREAD 192109
#define ECI_CL_E_SERVER 192201
#define ECI_CL_E_DB_NOT_FOUND 192006
#define ECI_CL_E_WRITE_TIMEOUT 400101
#define ECI_CL_E_READ_TIMEOUT 400102
#define ECI_CL_E_STOPPED 400104
#define ECI_CL_E_CLOSED 400105
#define ECI_CL_E_FORMAT 400201
#define ECI_CL_E_DISCONNECT 400203
#define ECI_CL_E_DATA_SIZE 400204
#define ECI_CL_E_DATA_LONG 400205
#define ECI_CL_E_AUTH 400206

/* The reply record: the connection's receiving side. */
typedef struct ecicsres {
    int32_t ok;               /* 1 when the line began with "*OK" */
    int32_t code;
    int32_t count;
    char msg[ECI_CS_MSG_SIZE];
    char recv[ECI_CL_RECV_SIZE + 1]; /* + 1: room for a NUL after a full area */
    int32_t fill;
    ecicsdbuf_t *dbuf;        /* the reply's data; len = its size field */
    int32_t received;
    /* Bytes at the start of recv that already begin the next reply: a
     * client that sent its next request before reading this reply may get
     * both in one read. */
    int32_t next;
} ecicsres_t;

typedef struct ecicl {
    uint8_t mark;             /* ECI_CL_MARK while open */
    const ecicldef_t *def;
    int32_t fd;
    eciselect_t *sel;
    ecievent_t *stop;         /* set by another thread: waits end with 400104 */
    ecimutex_t *mutex;
    const char *host;         /* null: the Unix-domain socket */
    uint16_t port;
    const char *kind;
    const char *user;
    const char *password;
    int32_t ssl;
    uint8_t verify;           /* 0 none, 1 "CA", 2 "FULL" */
    char cacert[512];
    const char *ciphers;
    int32_t ssl_version;
    int32_t read_timeout;     /* ms; 0 or less: no limit */
    int32_t write_timeout;
    int32_t loop_retry;       /* -1 no limit */
    int32_t loop_sleep;       /* ms */
    const char *domain_dir;
    ecipkval_t *param;        /* the texts above point into it */
    ecicsdbuf_t *send;
    ecicsres_t *res;
    void *obj;                /* the definition's alloc */
    ecidcomp_t *dcomp;
    /* Requests sent with eci_cl_send_request whose replies are not read
     * yet. Bytes past a reply are kept for the next read only while a
     * later request is outstanding; otherwise they are the peer's fault. */
    int32_t unread;
    /* stop is the event of the client thread that owns the connection:
     * the thread's stop sets it, and it is freed with the thread. */
    uint8_t stop_shared;
} ecicl_t;

typedef struct eciclthr {
    ecithread_t *thread;
    ecievent_t *stop;
    ecicl_t *cl;              /* used by the thread alone while it runs */
    const ecicldef_t *def;
    char *connect;            /* own copy, for reconnects */
    void *arg;
    pthread_mutex_t *mutex;
    int32_t running;          /* guarded by mutex */
    int32_t last_error;       /* guarded by mutex */
    int32_t joined;           /* the owner's (eci_cl_stop, eci_cl_dispose): thread joined */
} eciclthr_t;

/* ---- layer -------------------------------------------------------------------- */

int eci_cs_init(void);
void eci_cs_term(void);
int eci_cs_cl_get_version(int svid, const char **name, int *major, int *minor, int *patch);
eciclthr_t *eci_client_start(int svid, const char *connect, void *arg);
int eci_client_stop(eciclthr_t *thr);
/* The client registry, used by eci_cs_init and eci_cs_term. */
void eci_cl_registry_init(void);
void eci_cl_registry_term(void);

/* ---- client threads ----------------------------------------------------------- */

eciclthr_t *eci_cl_create(const ecicldef_t *def, const char *connect, void *arg);
void eci_cl_stop(eciclthr_t *thr);
void eci_cl_dispose(eciclthr_t *thr);
int eci_cl_is_alive(eciclthr_t *thr, int *err);

/* ---- connections -------------------------------------------------------------- */

ecicl_t *eci_cl_connect(const ecicldef_t *def, const char *connect, void *arg);
void eci_cl_disconnect(ecicl_t *cl);
int eci_cl_send_data(ecicl_t *cl, const void *data, int len);
/* line must end in CR LF; buf may be null or empty. Requests may be sent
 * ahead of reading the replies of earlier ones (the server answers the
 * requests of a connection in order): each eci_cl_res_read then returns
 * the reply of the oldest request not yet read. A failure of a request is
 * known only when its reply is read; eci_cl_disconnect reads (and drops)
 * the replies still unread before it says QUIT. */
int eci_cl_send_request(ecicl_t *cl, const char *line, ecicsdbuf_t *buf);
int eci_cl_res_read(ecicl_t *cl, ecicsres_t *res);
int eci_cl_res_greeting(ecicl_t *cl, ecicsres_t *res);
int eci_cl_req_auth(ecicl_t *cl, const char *nonce);

#ifdef __cplusplus
}
#endif

#endif /* ECI_CL_H */
