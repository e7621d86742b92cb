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

#include "eci_sv.h"

/* Null while the layer is down. */
extern pthread_mutex_t *g_cslck;
/* Guarded by g_cslck. */
extern ecisv_t *g_sv_registry[ECI_SV_MAX_SERVERS];

/* Sends the replies a session holds back; a session result. */
int eci_sv_comm_flush(ecisvses_t *ses);

/* Drops one reference to a server; the last one frees it. */
void eci_sv_release(ecisv_t *sv);

#endif /* CORVANTA_NET_CS_INT_H */
