/*
 * The service framework's definition tables, by service id - 1. The
 * network services fill the slots with their own constant definitions;
 * until a service is built into the library its slot stays null and every
 * reader (server start, client connect, the library banner) skips it.
 *
 * The key-value store's replica client is pure data: it has no callbacks
 * and runs no client thread, the change-log replica client opens bare
 * connections with it.
 */
#include "eci_svdefs.h"

extern "C" {

const ecisvdef_t *g_psvdefs[ECI_SVDEFS_SLOTS] = {&eci_g_rep_svdefs, nullptr, &eci_g_dbsv_svdefs,
                                                 &eci_g_kvs_svdefs, nullptr};

const ecicldef_t eci_g_kvs_rep_cldefs = {
    "zezizi",     /* name the server's greeting begins with */
    nullptr,      /* no connect-string key for the kind */
    "kvs-server", /* client-kind text of the login */
    1, 0, 1,      /* version */
    33641,        /* default port */
    nullptr, nullptr, nullptr, nullptr, nullptr, /* start, loop, stop, alloc, free */
    0,            /* speaks the line protocol */
    3,            /* not read by the framework */
    nullptr, nullptr, nullptr, nullptr, nullptr, /* raw hooks, connected, pre-disconnect */
};

const ecicldef_t *g_pcldefs[ECI_CLDEFS_SLOTS] = {&eci_g_rep_cldefs, nullptr, nullptr,
                                                 &eci_g_kvs_rep_cldefs, nullptr, nullptr};

const ecisvdef_t *eci_sv_get_svdefs(int id)
{
    if (id < 1 || id > 4)
        return nullptr;
    return g_psvdefs[id - 1];
}

const ecicldef_t *eci_cs_get_cldefs(int id)
{
    if (id < 1 || id > 4)
        return nullptr;
    return g_pcldefs[id - 1];
}

} // extern "C"
