/*
 * The replication client's callbacks, run by the framework's client thread
 * (eci_cl.h): the connect keys read into a replication record, the set-up
 * exchange on each new connection and one data exchange per pass.
 *
 *   master mode: RSDI (database information) -> RSCI (column information)
 *                -> RSCD every INTERVAL ms (column data pushed)
 *   slave mode:  RMDI -> RMCI -> RMCD every INTERVAL ms (column data pulled)
 *
 * A failed read or write leaves the connection's error as the cause, so
 * the client thread reconnects after communication errors; a refusal by
 * the service ends the client with 400207 (192413 for a missing column).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "eci_cl.h"
#include "eci_error.h"
#include "eci_log.h"
#include "eci_str.h"
#include "rep_int.h"

namespace {

constexpr const char kCl[] = "REPCL";
constexpr int kDefaultInterval = 1000;
/* The reply code the service sends for a column it does not find. */
constexpr int kCodeNoColumn = 572;

const char *key(const ecicl_t *cl, const char *name)
{
    const char *v = cl->param != nullptr ? eci_pkval_search(cl->param, name) : nullptr;
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

int interval_of(const char *v)
{
    if (v == nullptr || !eci_str_is_num(v) || strlen(v) > 9) return kDefaultInterval;
    return atoi(v);
}

/* Sends line (and the frame in buf, when it holds one) and reads the
 * reply, which must be "*OK" 200; else the service's refusal as error
 * (fmt takes the tag, the code and the message). */
int exchange(ecicl_t *cl, const char *line, ecicsdbuf_t *buf, const char *fmt)
{
    if (eci_cl_send_request(cl, line, buf) != 0 || eci_cl_res_read(cl, cl->res) != 0) return -1;
    const ecicsres_t *res = cl->res;
    if (res->ok && res->code == 200) return 0;
    if (res->code == kCodeNoColumn)
        eci_error_set(nullptr, 0, REP_E_NO_COL, 0, "[%s] %s", nullptr, 0, kCl, res->msg);
    else
        eci_error_set(nullptr, 0, REP_E_REPLY, 0, fmt, nullptr, 0, kCl, res->code, res->msg);
    return -1;
}

/* The type-1 or type-2 frame of the reply just read; an empty view when
 * the reply has none. */
int reply_frame(ecicl_t *cl, int type, ecicsdget_t *g)
{
    g->data = nullptr;
    g->len = 0;
    if (cl->res->dbuf == nullptr || cl->res->dbuf->len <= 0) return 0;
    return eci_cs_dbuf_get(cl->res->dbuf, type, g);
}

int failed(const char *cmd)
{
    eci_log_print(ECI_LOG_WARN, 0, nullptr, 0, "[%s] Failed to %s command", kCl, cmd);
    return -1;
}

int start_master(ecicl_t *cl, ecirep_t *rep)
{
    ecicsdbuf_t *b = cl->send;
    char line[64];
    const char *set_err = "[%s] Set db inforamation error [%d][%s]";
    eci_cs_dbuf_clear(b);
    if (eci_cs_dbuf_set_init(b) != 0 || eci_cs_dbuf_set_dat(b, rep->local->par, (int)strlen(rep->local->par) + 1) != 0 ||
        eci_cs_dbuf_set_end(b, ECI_CS_TYPE_REP, 0) != 0)
        return failed("RSDI");
    snprintf(line, sizeof line, "RSDI %d\r\n", b->len);
    if (exchange(cl, line, b, set_err) != 0) return failed("RSDI");
    if (eci_rep_create_master_coli(rep->mst, b) != 0) return failed("RSCI");
    snprintf(line, sizeof line, "RSCI %d %d\r\n", rep->mst->count, b->len);
    if (exchange(cl, line, b, set_err) != 0) return failed("RSCI");
    return 0;
}

int start_slave(ecicl_t *cl, ecirep_t *rep)
{
    ecicsdget_t g;
    if (exchange(cl, "RMDI\r\n", nullptr, "[%s] Get db inforamation error [%d][%s]") != 0 ||
        reply_frame(cl, ECI_CS_TYPE_REP, &g) != 0)
        return failed("RMDI");
    int empty = 0;
    if (g.len <= 1 || eci_rep_count_strings(g.data, g.len, &empty) < 0) {
        eci_error_set(nullptr, 0, REP_E_NO_DBINFO, 0, "[%s] Failed to get db information replication server", nullptr,
                      0, kCl);
        return failed("RMDI");
    }
    eci_rep_free_dbi(rep->remote);
    if ((rep->remote = eci_rep_get_remote_dbi(g.data, REP_SIDE_CLIENT)) == nullptr ||
        eci_rep_check_slave_db(rep->local, rep->remote, REP_SIDE_CLIENT) != 0)
        return failed("RMDI");

    ecirepslv_t *s = rep->slv;
    ecicsdbuf_t *b = cl->send;
    eci_cs_dbuf_clear(b);
    int n = 0;
    bool ok = eci_cs_dbuf_set_init(b) == 0;
    for (int32_t i = 0; ok && i < s->count; i++)
        if (s->names[i] != nullptr) {
            ok = eci_cs_dbuf_set_dat(b, s->names[i], (int)strlen(s->names[i]) + 1) == 0;
            n++;
        }
    if (!ok || eci_cs_dbuf_set_end(b, ECI_CS_TYPE_REP, 0) != 0) return failed("RMCI");
    char line[64];
    snprintf(line, sizeof line, "RMCI %d %d\r\n", n, b->len);
    if (exchange(cl, line, b, "[%s] Get column inforamation error [%d][%s]") != 0 ||
        reply_frame(cl, ECI_CS_TYPE_REP, &g) != 0 || eci_rep_get_slave_coli(s, g.data, g.len) != 0)
        return failed("RMCI");
    return 0;
}

}  // namespace

extern "C" {

void *rep_cl_alloc(ecicl_t *cl, void *arg)
{
    const char *mode = key(cl, "MODE");
    const char *cols = key(cl, "COLS");
    if (mode == nullptr) {
        eci_error_set(nullptr, 0, REP_E_MODE, 0, "[%s] Invalid connect paramatar. not specify MODE", nullptr, 0, kCl);
        return nullptr;
    }
    if (cols == nullptr) {
        eci_error_set(nullptr, 0, REP_E_COLS, 0, "[%s] Invalid connect paramatar. not specify COLS", nullptr, 0, kCl);
        return nullptr;
    }
    int count = eci_str_count_sep_word(cols, ',');
    if (count < 1) {
        eci_error_set(nullptr, 0, REP_E_COLS, 0, "[%s] Invalid connect paramatar. not found COLS", nullptr, 0, kCl);
        return nullptr;
    }
    const bool master = mode[0] == 'M' || mode[0] == 'm';
    ecirep_t *rep = eci_rep_create((sdtsdb_t *)arg, master ? REP_MODE_MASTER : REP_MODE_SLAVE, REP_SIDE_CLIENT);
    if (rep == nullptr) return nullptr;
    rep->interval = interval_of(key(cl, "INTERVAL"));
    const char *comp = key(cl, "COMPRESS");
    rep->compress = comp != nullptr && (comp[0] == 'Y' || comp[0] == 'y') ? 1 : 0;
    const int len = (int)strlen(cols);
    bool ok = master ? (rep->mst = eci_rep_create_master(rep->local, count, cols, len, REP_SIDE_CLIENT)) != nullptr
                     : (rep->slv = eci_rep_create_slave(rep->local, count, cols, len, REP_SIDE_CLIENT)) != nullptr;
    if (!ok) {
        eci_rep_destroy(rep);
        return nullptr;
    }
    return rep;
}

void rep_cl_free(void *obj) { eci_rep_destroy((ecirep_t *)obj); }

int rep_cl_start(ecicl_t *cl)
{
    auto *rep = (ecirep_t *)cl->obj;
    return rep->mode == REP_MODE_MASTER ? start_master(cl, rep) : start_slave(cl, rep);
}

int rep_cl_loop(ecicl_t *cl)
{
    auto *rep = (ecirep_t *)cl->obj;
    /* The cause of a failure in this pass must be this pass's: it decides
     * whether the client thread reconnects. */
    eci_error_clear_int();
    (void)eci_event_wait(cl->stop, (uint32_t)rep->interval);
    char line[64];
    if (rep->mode == REP_MODE_MASTER) {
        if (eci_rep_create_master_dat(rep->mst, cl->send, rep->compress) != 0) return failed("RSCD");
        snprintf(line, sizeof line, "RSCD %d %d\r\n", rep->compress, cl->send->len);
        if (exchange(cl, line, cl->send, "[%s] Set db inforamation error [%d][%s]") != 0) return failed("RSCD");
        return 0;
    }
    snprintf(line, sizeof line, "RMCD %d\r\n", rep->compress);
    ecicsdget_t g;
    if (exchange(cl, line, nullptr, "[%s] Get column inforamation error [%d][%s]") != 0 ||
        reply_frame(cl, ECI_CS_TYPE_REP2, &g) != 0)
        return failed("RMCD");
    if (g.len > 0 && eci_rep_insert_slave(rep->slv, g.data, g.len) != 0) return failed("RMCD");
    return 0;
}

void rep_cl_stop(ecicl_t *) {}

}  // extern "C"
