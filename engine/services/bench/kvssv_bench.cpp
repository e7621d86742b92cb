// The key-value store over loopback: 100,000 records (16-byte text keys,
// 100-byte values) put with KDVP and got back with KDVG (a key range per
// batch) in batches of 1,000 on a memory workspace, beside the same
// batches through the local egi_ calls (one transaction per put batch, a
// range cursor per get batch), and beside Debian's redis-server with
// pipelined MSET and MGET of the same batches when it is installed (it
// is started here on a free port, without persistence, and stopped by
// its process id). Every value read back is checked. Prints microseconds
// per batch of each side and the ratios.
//
//   kvssv_bench [--tiny]      --tiny: 2,000 records (the CTest smoke run)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../testing/dbsv_client.h"
#include "bench_util.h"
#include "eci_error.h"
#include "eci_kvssv.h"
#include "eci_socket.h"
#include "eci_svcfg.h"
#include "krc_server.h"

namespace {

// Each loop below steps by this amount and handles a full batch, so a record count must be a
// multiple of it, as the 2 * kBatch and 100 * kBatch in main are.
constexpr int kBatch = 1000;
constexpr int kValue = 100;

// Seconds from the monotonic clock, so a change of the wall clock during a run cannot distort a
// difference of two readings.
double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Zero padding makes text order equal number order, which the key ranges depend on: key(42) is
// 0000000000000042 and sorts before key(100). The key width of 16 is also written out in value, in
// the range payload and in the table settings in main, so all of them must change together.
std::string key(int i)
{
    char b[24];
    snprintf(b, sizeof b, "%016d", i);
    return b;
}

// Begins with the record's own key, so a value returned for the wrong record is noticed: value(27)
// is the 16 digits of 27 followed by 84 times the letter b.
std::string value(int i)
{
    std::string v(kValue, 'a' + i % 26);
    memcpy(&v[0], key(i).data(), 16);
    return v;
}

// Total seconds over all batches, not per batch; main does the division. ok starts true and is
// only ever cleared.
struct Times {
    double put = 0, get = 0;
    bool ok = true;
};

/* ---- the store over loopback ------------------------------------------ */

Times over_kvs(dbsvc::Client &c, int n)
{
    Times t;
    /* One payload area for every batch, as a client would keep it. */
    dbsvc::Pay p;
    // A put record takes 2 + 16 + 2 + 100 = 120 bytes, so 132 for each of the 1000 leaves room and
    // the area need not grow while the clock runs.
    p.b.reserve(kBatch * (kValue + 32));
    double t0 = now_s();
    for (int b = 0; b < n; b += kBatch) {
        p.b.clear();
        for (int i = b; i < b + kBatch; ++i) {
            std::string k = key(i), v = value(i);
            // Key and value each follow a two-byte length, high byte first; the key's also has its
            // top bit set, giving 0x8010 for 16 bytes. The value's high byte is fixed at 0, so
            // this form holds values up to 255 bytes.
            p.u8(0x80).u8((uint8_t)k.size()).raw(k).u8(0).u8((uint8_t)v.size()).raw(v);
        }
        dbsvc::Reply r = c.call("KDVP bench kv " + std::to_string(kBatch) + " 0", p);
        if (!r.ok) {
            fprintf(stderr, "KDVP: %d %d %s\n", r.code, r.count, r.msg.c_str());
            t.ok = false;
            return t;
        }
    }
    t.put = now_s() - t0;
    t0 = now_s();
    for (int b = 0; b < n; b += kBatch) {
        std::string lo = key(b), hi = key(b + kBatch - 1);
        p.b.clear();
        // One length serves both bounds, which works because the two keys are equally long. The
        // range includes both ends: keys 0 to 999 must return 1000 records.
        p.u8(0x80).u8(16).raw(lo).raw(hi);
        dbsvc::Reply r = c.call("KDVG bench kv 2 " + std::to_string(kBatch) + " 0", p);
        dbsvc::Get g{r.data};
        // Three 32-bit words precede the records; only the second, the record count, is used here.
        g.u32();
        uint32_t got = g.u32();
        g.u32();
        if (!r.ok || got != kBatch) {
            t.ok = false;
            return t;
        }
        for (int i = b; i < b + kBatch; ++i) {
            // The shifts rebuild the high-byte-first length, and the mask drops the top bit: 0x80
            // and 0x10 give 0x8010, then 16. The reader moves through the reply, so these reads
            // must stay in this order.
            uint16_t kh = (uint16_t)(g.u8() << 8);
            kh |= g.u8();
            std::string k = g.raw(kh & 0x7FFF);
            uint16_t vl = (uint16_t)(g.u8() << 8);
            vl |= g.u8();
            if (k != key(i) || g.raw(vl) != value(i)) t.ok = false;
        }
    }
    t.get = now_s() - t0;
    return t;
}

/* ---- the same batches through the local calls -------------------------- */

Times local(eciwks_t *w, int n)
{
    Times t;
    double t0 = now_s();
    for (int b = 0; b < n && t.ok; b += kBatch) {
        if (egi_bgn_trn(w) != 0) t.ok = false;
        for (int i = b; i < b + kBatch && t.ok; ++i) {
            std::string k = key(i), v = value(i);
            // The list of key parts ends with a null pointer; the strings it points to must
            // outlive the call.
            const void *keys[] = {k.c_str(), nullptr};
            if (egi_ins_dat(w, "kv", keys, v.data(), (int32_t)v.size()) != 0) t.ok = false;
        }
        if (egi_cmt_trn(w) != 0) t.ok = false;
    }
    t.put = now_s() - t0;
    t0 = now_s();
    // Sized for a whole batch and reused: each record fills 16 + 100 bytes, so 116,000 of the
    // 132,000 are written.
    std::vector<char> out(kBatch * (kValue + 32));
    for (int b = 0; b < n && t.ok; b += kBatch) {
        std::string lo = key(b), hi = key(b + kBatch - 1);
        const void *keys[] = {lo.c_str(), hi.c_str(), nullptr};
        ecicur_t *c = egi_pre_mtc(w, "kv", ECI_CUR_OP_BETWEEN, keys);
        if (c == nullptr || egi_exe_cur(c) != 0) {
            t.ok = false;
            break;
        }
        size_t at = 0;
        // The record expected next. It checks the order during the walk and, after it, the number
        // of records seen.
        int i = b;
        while (egi_mov_cur(c, ECI_CUR_NEXT) == 1) {
            char k[32];
            const void *v = nullptr;
            int32_t len = 0;
            if (egi_get_key(c, k, sizeof k) != 0 || egi_get_dat(c, &v, &len) != 0) break;
            /* A copy of each record, as a reply would take. */
            memcpy(&out[at], k, 16);
            memcpy(&out[at + 16], v, (size_t)len);
            at += 16 + (size_t)len;
            if (std::string(k) != key(i) || std::string((const char *)v, (size_t)len) != value(i)) t.ok = false;
            i++;
        }
        egi_cls_cur(c);
        // A cursor that ends early, or a failed read that leaves the loop, shows up here as a
        // short count.
        if (i != b + kBatch) t.ok = false;
    }
    t.get = now_s() - t0;
    return t;
}

/* ---- redis-server, when installed --------------------------------------- */

std::string redis_path()
{
    for (const char *p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Owns both the child process and the connection to it, and releases them in the destructor. Bytes
// received but not yet used stay in the buffer, so a read may run past the current reply without
// losing the start of the next.
struct Redis {
    pid_t pid = -1;
    int fd = -1;
    std::string in;

    // Forks the server, then tries to connect until it listens: up to 500 attempts with 10 ms
    // between them, about 5 seconds of waiting. If the program cannot be run, the attempts simply
    // run out and the result is false.
    bool start(const std::string &exe, int port)
    {
        pid = fork();
        if (pid == 0) {
            std::string p = std::to_string(port);
            // Staying in the foreground keeps the server as the direct child, so the process id
            // from fork remains the one to signal and wait for.
            execl(exe.c_str(), exe.c_str(), "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                  "no", "--daemonize", "no", "--loglevel", "warning", (char *)nullptr);
            // Reached only when execl fails. Unlike exit, _exit does not flush the output buffers
            // copied from the parent, which would print pending lines twice.
            _exit(127);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        for (int i = 0; i < 500 && fd < 0; ++i) {
            // A new socket for each attempt, since the state of one whose connect failed is
            // unspecified.
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0) fd = s;
            else {
                close(s);
                usleep(10000);
            }
        }
        return fd >= 0;
    }
    ~Redis()
    {
        if (fd >= 0) close(fd);
        // The test matters: after a failed fork the id is -1, and kill with -1 signals every
        // process the user may signal. The wait reaps the child, so no zombie is left.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // A write may accept only part of a large batch, so the loop goes on from the first unsent
    // byte.
    bool send_all(const std::string &s)
    {
        for (size_t at = 0; at < s.size();) {
            ssize_t k = write(fd, s.data() + at, s.size() - at);
            if (k <= 0) return false;
            at += (size_t)k;
        }
        return true;
    }
    /* Makes n bytes available in `in`. */
    bool need(size_t n)
    {
        char buf[65536];
        // May leave more than n bytes in the buffer. On end of stream or a read error it returns
        // false and keeps what has arrived.
        while (in.size() < n) {
            ssize_t k = read(fd, buf, sizeof buf);
            if (k <= 0) return false;
            in.append(buf, (size_t)k);
        }
        return true;
    }
    /* One line without its CR LF. */
    bool line(std::string *out)
    {
        size_t e;
        // Asking for one byte more than is held forces another read, and the search then starts
        // over from the front, so a CR LF split between two reads is still found.
        while ((e = in.find("\r\n")) == std::string::npos)
            if (!need(in.size() + 1)) return false;
        *out = in.substr(0, e);
        in.erase(0, e + 2);
        return true;
    }
};

// The Redis protocol's length-prefixed string: MSET becomes $4, CR LF, MSET, CR LF. The length
// counts bytes.
std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

Times over_redis(Redis &r, int n)
{
    Times t;
    double t0 = now_s();
    for (int b = 0; b < n && t.ok; b += kBatch) {
        // The array header counts the command name too: 1 + 2 * 1000 = 2001 elements for MSET, and
        // 1001 for the MGET below.
        std::string cmd = "*" + std::to_string(1 + 2 * kBatch) + "\r\n" + bulk("MSET");
        for (int i = b; i < b + kBatch; ++i) cmd += bulk(key(i)) + bulk(value(i));
        std::string l;
        if (!r.send_all(cmd) || !r.line(&l) || l != "+OK") t.ok = false;
    }
    t.put = now_s() - t0;
    t0 = now_s();
    for (int b = 0; b < n && t.ok; b += kBatch) {
        std::string cmd = "*" + std::to_string(1 + kBatch) + "\r\n" + bulk("MGET");
        for (int i = b; i < b + kBatch; ++i) cmd += bulk(key(i));
        std::string l;
        if (!r.send_all(cmd) || !r.line(&l) || l != "*" + std::to_string(kBatch)) {
            t.ok = false;
            break;
        }
        for (int i = b; i < b + kBatch && t.ok; ++i) {
            if (!r.line(&l) || l.empty() || l[0] != '$') {
                t.ok = false;
                break;
            }
            size_t len = strtoul(l.c_str() + 1, nullptr, 10);
            // The two extra bytes are the CR LF after the data; they must be consumed as well, or
            // the next line read would come out empty. The comparison also fails when the length
            // differs from the expected value's.
            if (!r.need(len + 2) || r.in.compare(0, len, value(i)) != 0) t.ok = false;
            r.in.erase(0, len + 2);
        }
    }
    t.get = now_s() - t0;
    return t;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool tiny = argc > 1 && strcmp(argv[1], "--tiny") == 0;
    const int n = tiny ? 2 * kBatch : 100 * kBatch;
    // A writable array, because mkdtemp replaces the X characters in place; afterwards it holds
    // the folder's path.
    char home[] = "/tmp/kvssv_bench_XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    const std::string h = home;
    const int port = bench_free_port();
    std::error_code ec;
    std::filesystem::create_directories(h + "/conf", ec);
    FILE *f = fopen((h + "/conf/zezizi.ini").c_str(), "w");
    if (f == nullptr) return 1;
    // Two memory workspaces with the same settings: bench is filled through the connection and
    // local through the direct calls, so neither side meets the other's records.
    fprintf(f,
            "[environ]\nECI_LOG_LEVEL=warn\n[server]\naddress_family=4\naddress_v4=127.0.0.1\nport_no=%d\n"
            "unix_socket_dir=%s\n[bench]\ntype=mem\ndb_par={block_size=8192}\nopen_par={block_size=8192}\n"
            "table_par={name=kv,key=varchar,ksize=16}\n[local]\ntype=mem\ndb_par={block_size=8192}\nopen_par={block_size=8192}\n"
            "table_par={name=kv,key=varchar,ksize=16}\n",
            port, home);
    // Closing writes out the buffered text, so it has to come before the store is given the
    // folder.
    fclose(f);
    ecikvssv_t *sv = eci_kvssv_init(home, 0);
    int rc = 1;
    if (sv != nullptr &&
        eci_sv_auth_create_pass(ECI_SVID_KVS, "bench", "bench", (h + "/conf/ruravuzozud").c_str()) == 0 &&
        eci_kvssv_start(sv) == 0) {
        Times kv, lc, rd;
        {
            dbsvc::Client c("HOST=127.0.0.1;PORT=" + std::to_string(port) + ";USER=bench;PASSWORD=bench;READ_TIMEOUT=60000;",
                            &eci_g_kvs_rep_cldefs, ECI_CS_TYPE_KVS);
            if (c.ok()) kv = over_kvs(c, n);
            else kv.ok = false;
        }
        // Runs after the client's block has ended, so no client is connected during the local
        // timing. The workspace comes from the running store, so this must stay ahead of
        // eci_kvssv_end.
        lc = local(eci_kvssv_get_wks(sv, "local"), n);
        const double batches = n / kBatch;
        printf("kvssv_bench: %d records of %d bytes in batches of %d, memory workspace\n", n, kValue, kBatch);
        printf("  put  store %9.1f us/batch   local egi_ %9.1f us/batch   ratio %.2f (target 2)\n",
               kv.put / batches * 1e6, lc.put / batches * 1e6, kv.put / lc.put);
        printf("  get  store %9.1f us/batch   local egi_ %9.1f us/batch   ratio %.2f (target 2)\n",
               kv.get / batches * 1e6, lc.get / batches * 1e6, kv.get / lc.get);
        // Only failed calls or wrong data set the exit status; a missed target ratio does not. A
        // Redis server that is absent or does not start leaves it alone too, while a failed Redis
        // run sets it to 1.
        rc = kv.ok && lc.ok ? 0 : 1;
        const std::string exe = redis_path();
        if (exe.empty()) {
            printf("  redis-server not installed: no redis side\n");
        } else {
            Redis r;
            if (r.start(exe, bench_free_port())) {
                rd = over_redis(r, n);
                printf("  put  redis MSET %9.1f us/batch   store/redis ratio %.2f (target 3)\n",
                       rd.put / batches * 1e6, kv.put / rd.put);
                printf("  get  redis MGET %9.1f us/batch   store/redis ratio %.2f (target 3)\n",
                       rd.get / batches * 1e6, kv.get / rd.get);
                if (!rd.ok) rc = 1;
            } else {
                printf("  redis-server did not start: no redis side\n");
            }
        }
        if (!kv.ok || !lc.ok) fprintf(stderr, "a value read back did not match\n");
    } else {
        fprintf(stderr, "store start failed: %d %s\n", eci_error_code(), eci_error_msg());
    }
    // Also reached when creating the account or starting failed after a successful init. The store
    // is ended before its folder is removed, and the error_code form keeps a failed removal from
    // throwing.
    if (sv != nullptr) eci_kvssv_end(sv);
    std::filesystem::remove_all(h, ec);
    return rc;
}
