/*
 * eci_sv.h - the server half of the service framework: a running service
 * (listener thread, listening sockets, session limit), its sessions (one
 * detached thread per connection) and request dispatch to the service's
 * command table.
 *
 * Session lifecycle (each arrow names the function that performs it):
 *
 *   accepted --[eci_sv_session_create]--> greeted --[eci_sv_ccs_reply_greet]
 *     --> unauthenticated --[AUTH, eci_sv_auth_check]--> authenticated
 *     --[QUIT / failure / time-out / stop event]--> ended (pushed onto the
 *     server's ended-session stack) --[eci_sv_session_cleanup]--> freed
 *
 * A request inside a session:
 *
 *   line pending (no CR LF yet) --[eci_sv_ccs_recv_request]--> parsed
 *     --> data pending (result 11) --[eci_sv_ccs_recv_data]--> dispatched
 *
 * Ownership: a server record is freed only when the caller of eci_sv_stop,
 * its listener and every session thread have let go of it (a counted
 * reference each); a session is freed by the listener after it pushed
 * itself onto the ended stack. No thread is ever cancelled.
 *
 * Stopping waits for every session: eci_sv_stop returns only after the
 * listener has ended and every session thread has let go of the server,
 * so nothing a service's callbacks use (the database a service serves,
 * the record its caller passed in) is touched after the stop returns. A
 * session notices the stop within one 100 ms slice of a wait, a read or a
 * blocked send (a client that stops reading holds it no longer); a
 * service call in progress is waited for.
 *
 * Lock order: g_cslck (registry) -> a port descriptor's mutex -> the ended
 * stack's own mutex.
 */
#ifndef ECI_SV_H
#define ECI_SV_H

#include <stdint.h>

#include "eci_csdbuf.h"
#include "eci_csproto.h"
#include "eci_msg.h"
#include "eci_select.h"
#include "eci_socket.h"
#include "eci_svcfg.h"
#include "eci_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECI_SV_MAX_SERVERS 5
#define ECI_SV_MAX_PORTS 12
#define ECI_SV_RECV_SIZE 16384
#define ECI_SV_DETAIL_SIZE 256
#define ECI_SV_KIND_SIZE 64

/* Port descriptor kinds. */
#define ECI_SV_KIND_V4 0
#define ECI_SV_KIND_V4_ANY 1
#define ECI_SV_KIND_V6 2
#define ECI_SV_KIND_V6_ANY 3
#define ECI_SV_KIND_UNIX 4

/* Codes of the server half. */
#define ECI_SV_E_NOT_INIT 92002
#define ECI_SV_E_ARGS 92101
#define ECI_SV_E_PORT_COUNT 192002
#define ECI_SV_E_CONFIG 192003
#define ECI_SV_E_NO_V6 192004
#define ECI_SV_E_MAX_SERVER 192005

typedef struct ecisvses ecisvses_t;

/* The most reply bytes a session holds back (see ecisvses_t). */
#define ECI_SV_HOLD_MAX 16384

typedef struct ecisvport {
    int32_t fd;               /* -1 when none; closed by the listener at its end */
    ecisvses_t *sessions;     /* guarded by mutex; newest last */
    ecimutex_t *mutex;
    uint16_t kind;            /* ECI_SV_KIND_ */
    uint16_t port;
} ecisvport_t;

typedef struct ecisv {
    ecisvcfg_t *cfg;          /* owned */
    ecisvport_t *ports[ECI_SV_MAX_PORTS];
    int32_t port_count;
    ecievent_t *stop;
    ecithread_t *thread;      /* the listener */
    int32_t session_count;    /* used by the listener alone */
    ecimsgspec_t *ended;      /* ended sessions, pushed by their threads */
    void *svobj;              /* from start_server */
    int32_t refs;             /* atomic: owner, listener, live session threads */
    ecievent_t *session_ended; /* set by a session thread after it pushed itself */
    ecievent_t *idle;         /* set when only the owner still holds a reference */
} ecisv_t;

struct ecisvses {
    int32_t fd;               /* -1 once closed */
    ecithread_t *thread;
    ecievent_t *stop;         /* set by the listener when it stops */
    ecisvses_t *next;         /* guarded by port->mutex */
    ecisv_t *server;
    pthread_t creator;
    ecisvport_t *port;
    eciselect_t *sel;
    int64_t last_recv;        /* seconds; kept only with a session time-out */
    char local_addr[ECI_SOCKET_ADDR_SIZE];
    char peer_addr[ECI_SOCKET_ADDR_SIZE];
    int32_t peer_family;
    int32_t authenticated;
    char nonce[ECI_CS_NONCE_SIZE];
    char user[ECI_SV_USER_MAX + 1];
    char response[ECI_SV_USER_MAX + 1];
    ecidcomp_t *dcomp;
    /* Replies held back while the requests after theirs have already
     * arrived, sent together before the session next waits or reads (one
     * write, one wake-up of the client, for a run of requests sent ahead).
     * Used by the session thread alone. */
    int32_t hold;             /* the request being answered has others behind it */
    char *held;               /* ECI_SV_HOLD_MAX + ECI_CS_LINE_MAX bytes, made on first use */
    int32_t held_len;
};

typedef struct ecisvreq {
    ecisvcfg_t *cfg;
    char line[ECI_CS_LINE_MAX];      /* the name is cut off by a NUL */
    int32_t argc;
    char *argv[ECI_CS_REQ_ARGS_MAX]; /* into line */
    int32_t code;                    /* 0 before lookup */
    ecicsdbuf_t *dbuf;               /* request data; len = announced size */
    int32_t received;
    char kind[ECI_SV_KIND_SIZE];     /* client-kind text of AUTH */
    char detail[ECI_SV_DETAIL_SIZE];
    char recv[ECI_SV_RECV_SIZE + 1]; /* + 1: room for a NUL after a full area */
    int32_t fill;
    ecicsdbuf_t *reply;              /* the greeting's frame is built here */
    void *data;                      /* per-session data of the service */
    /* Bytes at the start of recv, left after a complete request, that
     * begin the next one: a client may send its next request before it
     * has read the reply of this one. */
    int32_t next;
} ecisvreq_t;

/* ---- layer and servers ---------------------------------------------------- */

void eci_sv_init(void);
void eci_sv_term(void);
int eci_sv_get_version(int svid, const char **name, int *major, int *minor, int *patch);

ecisv_t *eci_server_start_int(int svid, const char *spar, void *arg, const eciprop_t *conf,
                              const char *sect);
int eci_server_stop(ecisv_t *sv);

ecisvcfg_t *eci_sv_cfg_get(const ecisvdef_t *def, const char *spar, void *arg,
                           const eciprop_t *conf, const char *sect);
void eci_sv_cfg_free(ecisvcfg_t *cfg);

/* One row of eci_sv_cfg_create_spar's entry table; a null key ends it. */
typedef struct ecisvspar {
    const char *key;
    int32_t quoted;           /* non-zero: the value is quoted */
} ecisvspar_t;
/* "<prefix><key>=<value>;..." from the section's values (a new text, freed
 * with eci_g_memdrv.mem_free), or null (1 memory). Entries are added while
 * the text stays below 1024 bytes; a dropped key (never its value) goes to
 * the engine log. */
char *eci_sv_cfg_create_spar(const eciscprop_t *sect, const ecisvspar_t *table,
                             const char *prefix);

ecisv_t *eci_sv_start(const ecisvdef_t *def, ecisvcfg_t *cfg, void *arg);
void eci_sv_stop(ecisv_t *sv);

/* ---- sessions ----------------------------------------------------------------- */

int eci_sv_session_create(int fd, ecisv_t *sv, ecisvport_t *port);
int eci_sv_session_cleanup(ecisv_t *sv);
void eci_sv_session_close_all(ecisv_t *sv);
int eci_sv_comm_client(ecisvses_t *ses, ecisvport_t *port);

int eci_sv_ccs_reply_message(ecisvses_t *ses, int ok, int code, const char *msg);
int eci_sv_ccs_reply_message_int(ecisvses_t *ses, int ok, int code, int count, const char *msg);
int eci_sv_ccs_reply_dbuf(ecisvses_t *ses, int ok, int code, const char *msg, ecicsdbuf_t *buf);
int eci_sv_ccs_reply_dbuf_int(ecisvses_t *ses, int ok, int code, int count, const char *msg,
                              ecicsdbuf_t *buf);
int eci_sv_ccs_reply_data(ecisvses_t *ses, int ok, int code, const char *msg, const void *data,
                          int len);
int eci_sv_ccs_reply_data_int(ecisvses_t *ses, int ok, int code, int count, const char *msg,
                              const void *data, int len);
int eci_sv_ccs_reply_direct_message(int fd, int ok, int code, const char *msg);
int eci_sv_ccs_reply_direct_message_int(int fd, int ok, int code, int count, const char *msg);
int eci_sv_ccs_reply_greet(ecisvses_t *ses, ecisvreq_t *req);
int eci_sv_comm_send(ecisvses_t *ses, const void *data, int len);

int eci_sv_ccs_recv_request(ecisvses_t *ses, ecisvreq_t *req);
int eci_sv_ccs_recv_data(ecisvses_t *ses, ecisvreq_t *req);
int eci_sv_ccs_check_sval(const char *text, int least, int most, const char *label,
                          char *detail, int size);
int eci_sv_ccs_check_nval(const char *text, int least, int most, const char *label,
                          char *detail, int size, int *value);
/* 0 authenticated, 9 unknown user or wrong response, 4 failure. */
int eci_sv_auth_check(ecisvses_t *ses);

#ifdef __cplusplus
}
#endif

#endif /* ECI_SV_H */
