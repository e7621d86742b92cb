/*
 * The key-value store's service definition: its command table and the
 * callbacks through which the service framework starts and stops it,
 * makes and frees the per-connection record, checks logins and requests
 * and hands each request to the store or to the replication server.
 */
#include <string.h>

#include <new>

#include "eci_error.h"
#include "eci_log.h"
#include "kvssv_int.h"

namespace {

/* The client-kind text a key-value store client sends with AUTH. */
constexpr const char kAuth[] = "kvs-server";

/* name, code, tokens (command word included), argument holding the data size */
const ecicscmd_t g_kvssv_cmd[] = {
    {"KRSY", 401, 7, 6}, {"KRCS", 402, 2, 1}, {"KRCR", 403, 1, 0}, {"KDVG", 404, 7, 6},
    {"KDVD", 405, 5, 4}, {"KDVP", 406, 6, 5}, {"KDSC", 407, 3, 0}, {"KDPT", 408, 3, 0},
};

bool replication(int code) { return code >= 401 && code <= 403; }
bool store(int code) { return code >= 404 && code <= 408; }

/* A storage thread that fails to start leaves the memory and map
 * workspaces served; storage requests are then refused. */
void *kvssv_start(ecisv_t *, void *arg)
{
    if (eci_kvssv_dbsv_thread_start((ecikvssv_t *)arg) != 0)
        eci_log_print(ECI_LOG_WARN, 0, __FILE__, __LINE__, "[KVS] storage thread not started.");
    return arg;
}

void kvssv_stop(void *svobj) { eci_kvssv_dbsv_thread_stop((ecikvssv_t *)svobj); }

void kvssv_free_req(void *data)
{
    auto *s = (ecikvsses_t *)data;
    if (s == nullptr) return;
    eci_kvssv_repsv_clean_req(s);
    eci_kvssv_dbsv_clean_req(s);
    delete s->out;
    eci_g_memdrv.mem_free(s);
}

void *kvssv_alloc_req(ecisvses_t *ses)
{
    auto *s = (ecikvsses_t *)eci_g_memdrv.mem_malloc(sizeof(ecikvsses_t));
    if (s == nullptr) {
        KVS_ERR(1, "[KVS] Failed to start KVS service.[malloc]");
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->stop = ses->stop;
    s->sv = (ecikvssv_t *)ses->server->svobj;
    s->out = new (std::nothrow) svwire::Buf();
    if (s->out == nullptr) {
        kvssv_free_req(s);
        KVS_ERR(1, "[KVS] Failed to start KVS service.[malloc]");
        return nullptr;
    }
    return s;
}

int kvssv_auth_req(ecisvreq_t *, void *, const char *kind)
{
    return kind != nullptr && strcmp(kind, kAuth) == 0 ? 0 : ECI_SVRES_UNAUTHORIZED;
}

int kvssv_check_req(ecisvses_t *ses, ecisvreq_t *req)
{
    if (replication(req->code)) return eci_kvssv_repsv_check_req(ses, req);
    if (store(req->code)) return eci_kvssv_dbsv_check_req(ses, req);
    return 0;
}

int kvssv_reply_req(ecisvses_t *ses, ecisvreq_t *req)
{
    if (replication(req->code)) return eci_kvssv_repsv_reply(ses, req);
    if (store(req->code)) return eci_kvssv_dbsv_reply(ses, req);
    return 0;
}

}  // namespace

extern "C" const ecisvdef_t eci_g_kvs_svdefs = {
    ECI_SVID_KVS, "zezizi", 0, 0, 0, 1, nullptr, "conf", nullptr, "ruravuzozud", 33641,
    g_kvssv_cmd, (int32_t)(sizeof g_kvssv_cmd / sizeof g_kvssv_cmd[0]),
    nullptr, nullptr, kvssv_start, kvssv_stop, kvssv_alloc_req, kvssv_free_req,
    kvssv_auth_req, kvssv_check_req, kvssv_reply_req,
};
