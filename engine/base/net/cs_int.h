/*
 * The client/server layer's shared state: its lock, which also marks the
 * layer as up, and the registries of running servers and client threads.
 *
 * Lock order: g_cslck -> a port descriptor's mutex -> the ended-session
 * stack's mutex; a client thread's mutex is taken alone.
 */
#ifndef CORVANTA_NET_CS_INT_H
#define CORVANTA_NET_CS_INT_H

#include <pthread.h>

#include "eci_cl.h"
#include "eci_sv.h"

/* How long a client looks for its reply, and a session for the next
 * request, before sleeping (eci_select_soon). */
#define ECI_CS_LOOK_NS 50000

/* Null while the layer is down. */
extern pthread_mutex_t *g_cslck;
/* Guarded by g_cslck. */
extern ecisv_t *g_sv_registry[ECI_SV_MAX_SERVERS];

/* eci_cl_connect with the client thread's stop event as the connection's
 * own (null: a new event of its own): setting that one event ends every
 * wait of the thread and of its connection, also while it connects. The
 * connection never disposes an event it was given. */
ecicl_t *eci_cl_connect_on(const ecicldef_t *def, const char *connect, void *arg, ecievent_t *stop);

/* Sends the replies a session holds back; a session result. */
int eci_sv_comm_flush(ecisvses_t *ses);

/* Drops one reference to a server; the last one frees it. */
void eci_sv_release(ecisv_t *sv);

#endif /* CORVANTA_NET_CS_INT_H */
