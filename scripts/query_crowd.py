"""Query crowd run of the core's query server (not in CI): the figures of docs/components.md on
crowds asking a costly answer, measured from outside. The core runs pinned to one processor
(CORE_CPU, 0), this script and every client to another (CLIENT_CPU, 1). A writer stores one
column of 4,100 rows (an answer of 1.1 MiB) or one of 65,700 (18.8 MB); the query server
serves plain HTTP or TLS. A crowd of connections, each from its address, asks the chosen
answer again and again, all connecting at once: fast readers take each answer whole at once
and ask again; slow ones (plain only) take 1 KiB a second through a receive buffer of 4 KiB
and ask again once cut. Every second another client (a process of its own on the clients'
processor) asks a small query (COUNT), from an address that had costly answers and from a new
one, over the crowd's protocol, timing each phase of the longest; the control
interface is probed beside it (crowd_probes.Probes).

Prints the crowd's answers whole, the connections reset, for slow readers the bytes each got,
the answers the server had cut by the crowd's end and the log's "answer cut" line, the small
queries' waits, the probes' and the core's memory.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_multi_writer,
dbquery-component and the control tests' plug-ins, and /usr/bin/openssl for TLS.
Usage: python3 query_crowd.py <addresses> <connections each> <1.1|18.8> <plain|tls>
[fast|slow] [seconds (30)]"""
import asyncio
import json
import multiprocessing
import os
import resource
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, free_port  # noqa: E402
from crowd_probes import CLIENT_CPU, CORE_CPU, Probes, print_first_cut, print_waits, slow_reader  # noqa: E402
from listing_crowd import server_ends  # noqa: E402
from costly_crowd import ask, client_context  # noqa: E402

WRITER = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30"
QUERY_SERVER = "30c22103-c3bd-17a1-8a0f-47e9fbec61e8"
# Rows a second and the milliseconds after which the writer goes quiet.
COLUMNS = {"1.1": ("small", "M,1000,0,1,4100,0,1"), "18.8": ("big", "M,10000,0,1,6570,0,1")}


def request(query):
    body = json.dumps({"query": query})
    return ("POST /dbquery HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
            % (len(body), body)).encode()


def crowd(port, addresses, each, costly, tls, slow, seconds, results):
    stop = asyncio.Event()
    context = client_context() if tls else None

    async def fast(source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0),
                                                               ssl=context)
                writer.write(costly)
                answer = await asyncio.wait_for(reader.read(), 120)
                writer.close()
                results["whole" if answer.startswith(b"HTTP/1.1 200") else "other"] += 1
            except (OSError, ssl.SSLError, asyncio.TimeoutError):
                results["reset"] += 1
                await asyncio.sleep(0.05)

    async def slowly(source):
        while not stop.is_set():
            result = {"got": 0, "first": None, "closed": False, "stop": False}
            reading = asyncio.create_task(slow_reader(port, source, costly, result))
            while not reading.done() and not stop.is_set():
                await asyncio.wait([reading], timeout=0.5)
            result["stop"] = True
            await reading
            results["slow"].append(result)

    async def run():
        tasks = [asyncio.create_task((slowly if slow else fast)("127.3.%d.%d" % (a // 250, a % 250 + 1)))
                 for a in range(addresses) for _ in range(each)]
        await asyncio.sleep(seconds)
        # The server's ends of the answers it cut are closing, their queued bytes still going to
        # readers that take 1 KiB a second, which see no end within the run.
        results["ends"] = server_ends(port)
        stop.set()
        await asyncio.wait(tasks, timeout=130)
    asyncio.run(run())


def smalls(port, small, tls, done, out):
    """Every second a small query from the address that had costly answers and from a new one,
    in a process of its own (a thread of the crowd's waited for the crowd's interpreter), until
    done; puts each kind's waits with their phases (see costly_crowd.ask) into out."""
    waits = {"small query, an address of costly answers": [], "small query, a new address": []}
    n = 0
    while not done.is_set():
        n += 1
        for kind, source in zip(waits, ("127.5.0.1", "127.6.%d.%d" % (n // 250, n % 250 + 1))):
            phases = {}
            status, _, took = ask(port, small, source, tls=tls, phases=phases)
            waits[kind].append((took if status == 200 else float("inf"), phases))
        done.wait(1.0)
    out.put(waits)


def main():
    addresses, each, size, protocol = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    slow = len(sys.argv) > 5 and sys.argv[5] == "slow"
    seconds = int(sys.argv[6]) if len(sys.argv) > 6 else 30
    tls = protocol == "tls"
    assert not (slow and tls), "slow readers read plain answers"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, addresses * each + 1024)), hard))
    os.sched_setaffinity(0, {CLIENT_CPU})
    folder = tempfile.mkdtemp(prefix="query_crowd.")
    core = Core(folder + "/core", [BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
                                   BUILD + "/components/dbquery/plugin/dbquery-component.so",
                                   BUILD + "/core/test_plugins/libquor_control_test_full.so"])
    os.sched_setaffinity(core.proc.pid, {CORE_CPU})
    port = free_port()
    server = {"address": "127.0.0.1", "port": port, "enable_jws_verification": False}
    if tls:
        subprocess.check_call(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", folder + "/key.pem", "-out",
                               folder + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"],
                              stderr=subprocess.DEVNULL)
        os.chmod(folder + "/key.pem", 0o600)
        server.update(https_certification_path=folder + "/cert.pem", https_secretkey_path=folder + "/key.pem")
    name, writing = COLUMNS[size]
    core.make(name, WRITER, writing, stored=True)
    core.make("sql", QUERY_SERVER, server)
    core.start("sql")
    core.start(name)
    time.sleep(int(writing.split(",")[4]) / 1000 + 2)
    core.req("PUT", "/components/%s/stop" % name)
    costly = request('SELECT "%s:v" FROM cvdb' % name)
    small = request('SELECT COUNT("%s:v") FROM cvdb' % name)
    status, length, took = ask(port, costly, "127.0.0.1", tls=tls)
    print("the costly answer alone: %d, %d bytes, %.2f s" % (status, length, took))
    probes = Probes(core)
    # The known address asks its costly answer first.
    ask(port, costly, "127.5.0.1", tls=tls)
    forking = multiprocessing.get_context("fork")
    done, out = forking.Event(), forking.Queue()
    asking = forking.Process(target=smalls, args=(port, small, tls, done, out))
    asking.start()
    results = {"whole": 0, "other": 0, "reset": 0, "slow": [], "ends": {}}
    probes.start()
    try:
        crowd(port, addresses, each, costly, tls, slow, seconds, results)
    finally:
        probes.stop()
        done.set()
        waits = out.get()
        asking.join()
        core.proc.terminate()
        core.proc.wait()
    print("crowd %d x %d %s asking %d bytes%s, %d s: %d answers whole, %d other, %d connections reset or failed"
          % (addresses, each, protocol, length, " 1 KiB a second" if slow else "", seconds, results["whole"],
             results["other"], results["reset"]))
    if slow:
        gots = sorted(r["got"] for r in results["slow"])
        ends = results["ends"]
        print("slow answers: %d, bytes each reader got: least %d, median %d, most %d; the server's ends at the"
              " crowd's end: %d open, %d closed with bytes still queued (answers cut)"
              % (len(gots), gots[0], statistics.median(gots), gots[-1], ends.get("01", 0), ends.get("04", 0)))
        print_first_cut(folder + "/core/log")
    print_waits({kind: [took for took, _ in values] for kind, values in waits.items()})
    for kind, values in waits.items():
        took, phases = max(values, key=lambda value: value[0])
        print("%s, the longest: %s" % (kind, ", ".join("%s %.2f s" % item for item in phases.items())))
    probes.report()


if __name__ == "__main__":
    main()
