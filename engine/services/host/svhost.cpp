/*
 * corvanta-svhost: the host program of the engine's network services.
 * With --db it opens (or creates) one time-series database and starts the
 * database service; with --kvs it starts the key-value store service of
 * the same home; it prepares the home (configuration and password files)
 * and runs until SIGINT or SIGTERM.
 *
 *   corvanta-svhost --home DIR [--db PATH [--db-par TEXT] [--sync-interval S]]
 *                   [--kvs] [--user NAME] [--bind ADDR] [--port N] [--kvs-port N]
 *                   [--max-cursor N] [--max-rec-cnt N]
 *                   [--rep-port N [--rep-user NAME]] [--rep-connect TEXT]
 *
 * Durability (with --db): a keeper thread synchronises the database to its
 * data files every S seconds (--sync-interval, default 1; 0 leaves it to
 * the stop). A synchronisation writes each interval of SYNC_PERIOD
 * seconds once it began SYNC_LAG seconds ago and is complete (or its
 * column went quiet), and the files are flushed before it returns. So a
 * sample is on disk at most SYNC_PERIOD + SYNC_LAG + S seconds after its
 * time: with the default parameters 8 s for H columns (2 + 5 + 1), 11 s
 * for M columns (5 + 5 + 1) and 36 s for L columns (30 + 5 + 1). A
 * SIGKILL or a power cut loses what is younger than that; SIGINT and
 * SIGTERM write everything held before the exit. --db-par adds database
 * open parameters after DB_PATH (KEY=value pairs, each ended by ";", for
 * example "SYNC_WRBSZ=8M;SYNC_LAG_L=2;"); keys that only a new database
 * takes (SYNC_PERIOD_*, SYNC_DIR_UTC, ...) apply when --db creates it.
 *
 * Column replication (with --db): --rep-port also starts the replication
 * service on the database (listening on ADDR and a Unix socket in DIR;
 * configuration DIR/conf/rep.ini, written unless present, and
 * DIR/conf/reppasswd, where --rep-user's password from the variable
 * REPSV_PASSWORD goes). --rep-connect starts a replication client with that
 * connect string (HOST, PORT, USER, MODE, COLS, ...; see sdts_rep.h); its
 * password comes from the variable REPCL_PASSWORD when set, so it need not
 * be on the command line.
 *
 * The services listen on ADDR (default 127.0.0.1) and on Unix sockets in
 * DIR. With --user, the passwords are read from the variables
 * DBSV_PASSWORD and KVS_PASSWORD (never from the command line, where other
 * users could read them) and written to DIR/conf/dbsvpasswd and
 * DIR/conf/ruravuzozud. An existing DIR/conf/dbsv.ini or
 * DIR/conf/zezizi.ini is kept as it is; otherwise one is written from the
 * options (the store's then serves no workspace until the user adds its
 * sections).
 *
 * Prints "ready" once the service listens; exit status 0 after a clean
 * stop, 1 when anything fails, 2 for bad usage.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "eci_kvssv.h"
#include "eci_pkval.h"
#include "eci_svcfg.h"
#include "sd.h"
#include "sdts_db.h"
#include "sdts_dbsv.h"
#include "sdts_rep.h"
#include "sdts_sync.h"

namespace {

struct Options {
    std::string home, db, user, bind = "127.0.0.1", port = "33541", kvs_port = "33641", max_cursor, max_rec_cnt;
    std::string rep_port, rep_user, rep_connect, db_par;
    int sync_interval = 1;  /* seconds; 0: only the stop synchronises */
    bool kvs = false;
};

/*
 * The keeper: synchronises the database every interval while the services
 * run. main owns it: start() after the database opened, stop() (wakes the
 * wait at once and joins) before the services stop and the database
 * closes, whose own synchronisation then writes the rest.
 *
 *   idle --start--> waiting --interval passed--> sdts_sync_db --> waiting
 *   waiting --stop--> joined
 *
 * A failure is printed once per error code, not every interval; the
 * intervals it could not write stay for the next call.
 */
class Keeper {
public:
    Keeper(sdtsdb_t *db, int interval_s) : db_(db), interval_(interval_s) {}
    ~Keeper() { stop(); }
    void start()
    {
        if (interval_ > 0) th_ = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (th_.joinable()) th_.join();
    }

private:
    void run()
    {
        int last_err = 0;
        std::unique_lock<std::mutex> lk(mu_);
        while (!cv_.wait_for(lk, std::chrono::seconds(interval_), [this] { return stop_; })) {
            lk.unlock();
            int err = sdts_sync_db(db_, 0, nullptr) == 0 ? 0 : sd_get_err();
            if (err != last_err) {
                if (err != 0)
                    fprintf(stderr, "synchronisation failed: %d %s\n", err, sd_get_err_msg());
                else
                    fprintf(stderr, "synchronisation succeeds again\n");
                last_err = err;
            }
            lk.lock();
        }
    }

    sdtsdb_t *db_;
    int interval_;
    std::thread th_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  /* guarded by mu_ */
};

int usage(const char *prog)
{
    fprintf(stderr,
            "usage: %s --home DIR [--db PATH [--db-par TEXT] [--sync-interval S]] [--kvs]\n"
            "          [--user NAME] [--bind ADDR] [--port N] [--kvs-port N] [--max-cursor N]\n"
            "          [--max-rec-cnt N] [--rep-port N [--rep-user NAME]] [--rep-connect TEXT]\n"
            "  the passwords of --user come from the variables DBSV_PASSWORD and KVS_PASSWORD,\n"
            "  of --rep-user from REPSV_PASSWORD, of the --rep-connect client from REPCL_PASSWORD\n"
            "  --db-par: more database open parameters, e.g. \"SYNC_WRBSZ=8M;SYNC_LAG_L=2;\"\n"
            "  --sync-interval: seconds between synchronisations to disk (default 1, 0: at stop only);\n"
            "    a kill -9 loses samples younger than SYNC_PERIOD + SYNC_LAG + S seconds\n"
            "    (default parameters: 8 s for H columns, 11 s for M, 36 s for L)\n",
            prog);
    return 2;
}

/* Open parameters of --db-par: they must parse, and the path is --db's. */
bool db_par_ok(const std::string &par)
{
    ecipkval_t *l = eci_pkval_create(par.c_str());
    if (l == nullptr) {
        fprintf(stderr, "--db-par: not a parameter list: %s\n", par.c_str());
        return false;
    }
    bool path = eci_pkval_search(l, "DB_PATH") != nullptr;
    eci_pkval_destroy(l);
    if (path) fprintf(stderr, "--db-par: the path is given with --db\n");
    return !path;
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--kvs") {
            o->kvs = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--home") o->home = v;
        else if (a == "--db") o->db = v;
        else if (a == "--user") o->user = v;
        else if (a == "--bind") o->bind = v;
        else if (a == "--port") o->port = v;
        else if (a == "--kvs-port") o->kvs_port = v;
        else if (a == "--max-cursor") o->max_cursor = v;
        else if (a == "--max-rec-cnt") o->max_rec_cnt = v;
        else if (a == "--rep-port") o->rep_port = v;
        else if (a == "--rep-user") o->rep_user = v;
        else if (a == "--rep-connect") o->rep_connect = v;
        else if (a == "--db-par") o->db_par = v;
        else if (a == "--sync-interval") {
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0 || n > 86400) return false;
            o->sync_interval = (int)n;
        } else return false;
    }
    if (!o->db_par.empty() && !db_par_ok(o->db_par)) return false;
    bool rep = !o->rep_port.empty() || !o->rep_connect.empty();
    return !o->home.empty() && (!o->db.empty() || (o->kvs && !rep));
}

bool make_dir(const std::string &p)
{
    return mkdir(p.c_str(), 0700) == 0 || errno == EEXIST;
}

/* Writes a service's configuration file conf/<name> (listening on port,
 * then the lines of extra) unless the user has one. */
bool write_ini(const Options &o, const char *name, const std::string &port, const std::string &extra,
               const char *section = "")
{
    std::string path = o.home + "/conf/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "%saddress_family=4\naddress_v4=%s\nport_no=%s\nunix_socket_dir=%s\n%s", section, o.bind.c_str(),
            port.c_str(), o.home.c_str(), extra.c_str());
    return fclose(f) == 0;
}

/* The database service's configuration file. */
bool write_conf(const Options &o)
{
    if (o.db.empty()) return true;
    std::string extra;
    if (!o.max_cursor.empty()) extra += "MAX_CURSOR=" + o.max_cursor + "\n";
    if (!o.max_rec_cnt.empty()) extra += "MAX_REC_CNT=" + o.max_rec_cnt + "\n";
    return write_ini(o, "dbsv.ini", o.port, extra);
}

/* The store's configuration file (its server section; the user adds the
 * workspaces). */
bool write_kvs_conf(const Options &o)
{
    return !o.kvs || write_ini(o, "zezizi.ini", o.kvs_port, "", "[server]\n");
}

/* The replication service and client of the options; false after
 * printing why one could not start. */
bool start_rep(const Options &o, sdtsdb_t *db, void **sv, void **cl)
{
    if (!o.rep_port.empty()) {
        char home[1100];
        if (sdts_quote_value(o.home.c_str(), home, sizeof home) < 0) return false;
        *sv = sdts_repsv_start(db, (std::string("SVR_PATH=") + home + ";").c_str());
        if (*sv == nullptr) {
            fprintf(stderr, "replication service start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
            return false;
        }
    }
    if (!o.rep_connect.empty()) {
        std::string conn = o.rep_connect;
        const char *pw = getenv("REPCL_PASSWORD");
        if (pw != nullptr && pw[0] != '\0') {
            char q[1100];
            if (sdts_quote_value(pw, q, sizeof q) < 0) return false;
            if (conn.back() != ';') conn += ";";
            conn += std::string("PASSWORD=") + q + ";";
        }
        *cl = sdts_repcl_create(db, conn.c_str());
        if (*cl == nullptr) {
            fprintf(stderr, "replication client start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) return usage(argv[0]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (!make_dir(o.home) || !make_dir(o.home + "/conf") || !write_conf(o) || !write_kvs_conf(o)) {
        fprintf(stderr, "cannot prepare the service home %s: %s\n", o.home.c_str(), strerror(errno));
        return 1;
    }
    setenv("DBSV_HOME", o.home.c_str(), 1);
    if (!o.user.empty()) {
        const char *pw = getenv("DBSV_PASSWORD");
        const char *kpw = getenv("KVS_PASSWORD");
        if ((!o.db.empty() && (pw == nullptr || pw[0] == '\0')) || (o.kvs && (kpw == nullptr || kpw[0] == '\0'))) {
            fprintf(stderr, "--user needs the passwords in DBSV_PASSWORD and KVS_PASSWORD\n");
            return 2;
        }
        if (!o.db.empty() && eci_sv_tools_mkpass(3, o.user.c_str(), pw, nullptr) != 0) return 1;
        std::string kpath = o.home + "/conf/ruravuzozud";
        if (o.kvs && eci_sv_tools_mkpass(4, o.user.c_str(), kpw, kpath.c_str()) != 0) return 1;
    }
    if (!o.rep_port.empty() && !write_ini(o, "rep.ini", o.rep_port, "")) {
        fprintf(stderr, "cannot write %s/conf/rep.ini: %s\n", o.home.c_str(), strerror(errno));
        return 1;
    }
    if (!o.rep_user.empty()) {
        const char *pw = getenv("REPSV_PASSWORD");
        if (pw == nullptr || pw[0] == '\0') {
            fprintf(stderr, "--rep-user needs the password in REPSV_PASSWORD\n");
            return 2;
        }
        if (eci_sv_tools_mkpass(1, o.rep_user.c_str(), pw, (o.home + "/conf/reppasswd").c_str()) != 0) return 1;
    }

    /* The store starts the engine itself and ends it last. */
    ecikvssv_t *kvs = nullptr;
    if (o.kvs && (kvs = eci_kvssv_init(o.home.c_str(), 0)) == nullptr) {
        fprintf(stderr, "key-value store start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
        return 1;
    }
    if (kvs == nullptr && sd_init(nullptr) != 0) {
        fprintf(stderr, "engine start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
        return 1;
    }
    int rc = 1;
    sdtsdb_t *db = nullptr;
    void *sv = nullptr, *rep_sv = nullptr, *rep_cl = nullptr;
    bool ok = true;
    if (!o.db.empty()) {
        char path[4200];
        std::string par;
        if (sdts_quote_value(o.db.c_str(), path, sizeof path) >= 0) {
            par = std::string("DB_PATH=") + path + ";" + o.db_par;
            if (!o.db_par.empty() && o.db_par.back() != ';') par += ";";
        }
        db = par.empty() ? nullptr : sdts_open_db(par.c_str());
        if (db == nullptr) {
            fprintf(stderr, "cannot open the database %s: %d %s\n", o.db.c_str(), sd_get_err(), sd_get_err_msg());
            ok = false;
        } else if ((sv = sdts_dbsv_start(db, "")) == nullptr) {
            fprintf(stderr, "service start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
            ok = false;
        } else {
            ok = start_rep(o, db, &rep_sv, &rep_cl);
        }
    }
    if (ok && kvs != nullptr && eci_kvssv_start(kvs) != 0) {
        fprintf(stderr, "key-value store service start failed: %d %s\n", sd_get_err(), sd_get_err_msg());
        ok = false;
    }
    Keeper keeper(db, o.sync_interval);
    if (ok) {
        if (db != nullptr) keeper.start();
        printf("ready\n");
        fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        rc = 0;
    }
    // The last intervals are the close's to write, after the services stopped.
    keeper.stop();
    if (kvs != nullptr && eci_kvssv_stop(kvs) != 0) rc = 1;
    if (rep_cl != nullptr) sdts_repcl_dispose(rep_cl);
    if (rep_sv != nullptr && sdts_repsv_stop(rep_sv) != 0) rc = 1;
    if (sv != nullptr && sdts_dbsv_stop(sv) != 0) rc = 1;
    if (db != nullptr && sdts_close_db(db) != 0) rc = 1;
    if (kvs != nullptr) {
        if (eci_kvssv_end(kvs) != 0) rc = 1;
    } else {
        sd_end();
    }
    return rc;
}
