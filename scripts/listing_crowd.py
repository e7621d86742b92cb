"""Listing-reader crowd run of the core (not in CI): the capacity rows of docs/operations.md
for readers of a large `GET /components/`, measured from outside. The core runs pinned to one
processor (CORE_CPU, 0), this script and every client to another (CLIENT_CPU, 1). Six instances
of the control test type with parameters of 1 MiB make a listing of some 6.8 MB; a client
changes an instance every second. Then a crowd of readers (each connection from its own
loopback address, a receive buffer of 4 KiB, 1 KiB taken a second) reads the listing, either
connecting over a few seconds or all within 0.05 s, while probes time another client's listing
GET, its change PUT, a client that reads the listing and then changes an instance, and /ping,
each once a second from addresses of their own. Every second: the core's resident memory and
processor time.

Prints, for the crowd: when each reader's answer began (median, most), how many bytes each got
before its answer was cut or the run ended, and the log's "answer cut" lines; for the probes,
the longest wait of each kind; the core's most memory and its processor's share.

Needs a build in ./build (or $BUILD) with quorcore_for_tests and quorcore_control_tests' test
plug-ins. Usage: python3 listing_crowd.py <addresses> <connections each> <at once: 0|1>
[seconds (30)]"""
import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core  # noqa: E402
from crowd_probes import (CLIENT_CPU, CORE_CPU, FULL_TYPE, ask, core_sample, print_core, print_first_cut,  # noqa: E402
                          print_waits, slow_reader)

LISTING = b"GET /components/ HTTP/1.1\r\nHost: x\r\n\r\n"


def parameter(megabytes):
    items, size, i = [], 0, 0
    while size < megabytes * 1000 * 1024:
        item = str(i) + "v" * 90
        items.append(item)
        size += len(item) + 3
        i += 1
    return json.dumps({"items": items})


def crowd(port, addresses, each, at_once, seconds, results, ends):
    async def run():
        tasks = []
        for a in range(addresses):
            for c in range(each):
                result = {"got": 0, "first": None, "closed": False, "stop": False}
                results.append(result)
                source = "127.3.%d.%d" % (a // 250, a % 250 + 1)
                tasks.append(asyncio.create_task(slow_reader(port, source, LISTING, result)))
            if not at_once:
                await asyncio.sleep(5.0 / addresses)
        await asyncio.sleep(seconds)
        # The core's ends of the connections it cut are closing, their answers' queued bytes
        # still going to readers that take 1 KiB a second.
        results.append(server_ends(port))
        for result in results[:-1]:
            result["stop"] = True
        await asyncio.gather(*tasks)
        ends.update(results.pop())
    asyncio.run(run())


def server_ends(port):
    """The core's ends of its connections by TCP state: "01" established, others closing."""
    states = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] != "0A":
                states[fields[3]] = states.get(fields[3], 0) + 1
    return states


def main():
    addresses, each, at_once = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    os.sched_setaffinity(0, {CLIENT_CPU})
    folder = tempfile.mkdtemp(prefix="listing_crowd.")
    core = Core(folder, [BUILD + "/core/test_plugins/libquor_control_test_full.so"])
    os.sched_setaffinity(core.proc.pid, {CORE_CPU})
    port = int(core.url.rsplit(":", 1)[1])
    big = parameter(1)
    for k in range(6):
        code, _ = core.req("PUT", "/components/big%d" % k, {"baseid": FULL_TYPE, "name": "big", "parameter": big})
        assert code == 201, code
    core.req("PUT", "/components/changed", {"baseid": FULL_TYPE, "name": "c0", "parameter": "{}"})
    listing = ask(port, "GET", "/components/")[1]
    stop = threading.Event()
    # "read and change": the PUT of a client that read the listing just before.
    waits = {"GET": [], "PUT": [], "read and change": [], "ping": []}
    samples = []

    def changer():
        n = 0
        while not stop.is_set():
            n += 1
            ask(port, "PUT", "/components/changed", {"baseid": FULL_TYPE, "name": "c%d" % n, "parameter": "{}"},
                source="127.2.0.1")
            stop.wait(1.0)

    def probes():
        n = 0
        while not stop.is_set():
            n += 1
            source = "127.2.1.%d" % (n % 250 + 1)
            waits["GET"].append(ask(port, "GET", "/components/", source=source)[2])
            waits["PUT"].append(ask(port, "PUT", "/components/probe",
                                    {"baseid": FULL_TYPE, "name": "p%d" % n, "parameter": "{}"}, source=source)[2])
            ask(port, "GET", "/components/", source="127.2.2.1")
            waits["read and change"].append(ask(port, "PUT", "/components/both",
                                                {"baseid": FULL_TYPE, "name": "b%d" % n, "parameter": "{}"},
                                                source="127.2.2.1")[2])
            waits["ping"].append(ask(port, "GET", "/ping", source=source)[2])
            stop.wait(1.0)

    def sampler():
        while not stop.is_set():
            samples.append((time.monotonic(),) + core_sample(core.proc.pid))
            stop.wait(1.0)

    threads = [threading.Thread(target=f) for f in (changer, probes, sampler)]
    for t in threads:
        t.start()
    results, ends = [], {}
    try:
        crowd(port, addresses, each, at_once, seconds, results, ends)
    finally:
        stop.set()
        for t in threads:
            t.join()
        core.proc.terminate()
        core.proc.wait()
    firsts = sorted(r["first"] for r in results if r["first"] is not None)
    gots = sorted(r["got"] for r in results)
    cut = sum(count for state, count in ends.items() if state != "01")
    print("listing %d bytes; crowd %d x %d %s, %d s" % (listing, addresses, each,
                                                        "at once" if at_once else "over 5 s", seconds))
    print("answers begun: %d of %d, median %.2f s, most %.2f s" % (
        len(firsts), len(results), statistics.median(firsts) if firsts else -1, firsts[-1] if firsts else -1))
    print("bytes each reader got: least %d, median %d, most %d; the core's ends at the end: %d open, %d closing"
          " (answers cut) %s" % (gots[0], statistics.median(gots), gots[-1], ends.get("01", 0), cut, ends))
    print_first_cut(folder + "/log")
    print_waits(waits)
    print_core(samples)


if __name__ == "__main__":
    main()
