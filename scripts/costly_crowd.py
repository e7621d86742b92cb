"""Costly-query crowd run of the core's query server (not in CI): a rate writer stores some
6,000 rows, then 1,100 connections from 275 addresses ask, over and over, the query whose answer
passes 1 MiB (a costly answer: it waits for a turn), while a client of its own address asks a
small query and a new address asks the costly one. Every second: the core's threads, open
descriptors and resident memory. Then the core is killed (SIGKILL) and started again on the same
folder: every row answers as before the kill. Exits 1 when the core grew by more than 200 threads,
a small query took 4 s or more, the new address's costly query was not answered whole, or a row
was lost across the kill.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer and
dbquery-component. Usage: python3 costly_crowd.py [seconds of crowd (30)]"""
import asyncio
import json
import os
import resource
import subprocess
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, free_port  # noqa: E402

WRITER = "7d0f8e41-5b2a-4c6d-9e10-000000000087"
QUERY_SERVER = "30c22103-c3bd-17a1-8a0f-47e9fbec61e8"
CROWD_ADDRESSES, CROWD_EACH = 275, 4


def request(query):
    body = json.dumps({"query": query})
    return ("POST /dbquery HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
            % (len(body), body)).encode()


def client_context():
    """A TLS client's context that takes the core's own certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def ask(port, text, source="127.0.0.1", limit=60, tls=False, phases=None):
    """The answer's status and body length, and the seconds it took (status 0: none). Given a
    dict as phases, fills in the seconds from the start to "connected", "handshaken" (TLS),
    "sent" and "first byte", to tell where a long wait went."""
    began = time.monotonic()
    phases = {} if phases is None else phases
    s = socket.socket()
    s.settimeout(limit)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        phases["connected"] = time.monotonic() - began
        if tls:
            s = client_context().wrap_socket(s)
            phases["handshaken"] = time.monotonic() - began
        s.sendall(text)
        phases["sent"] = time.monotonic() - began
        got = bytearray()
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            if not got:
                phases["first byte"] = time.monotonic() - began
            got += piece
    except (OSError, ssl.SSLError):
        return 0, 0, time.monotonic() - began
    finally:
        s.close()
    head, _, body = bytes(got).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, len(body), time.monotonic() - began


def process_figures(pid):
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) // 1024
    return threads, fds, rss


def count_rows(port):
    """The rows of "w:v" the query server counts."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        s.sendall(request('SELECT COUNT("w:v") FROM cvdb'))
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    finally:
        s.close()
    answer = json.loads(got.partition(b"\r\n\r\n")[2])
    return answer["result"]["records"][0]["data"][0]["value"]


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    # A socket a client and some to spare.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    failures = []
    folder = tempfile.mkdtemp(prefix="quor-costly-")
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/components/dbquery/plugin/dbquery-component.so"]
    core = Core(folder + "/core", plugins)
    port = free_port()
    core.make("w", WRITER, "m,1000,0", stored=True)
    core.make("sql", QUERY_SERVER, {"address": "127.0.0.1", "port": port, "enable_jws_verification": False})
    core.start("sql")
    core.start("w")
    time.sleep(6)
    core.req("PUT", "/components/w/stop")
    time.sleep(2)
    rows = count_rows(port)
    costly = request('SELECT "w:v" FROM cvdb')
    status, size, took = ask(port, costly)
    print("%d rows; the costly answer alone: %d, %d bytes, %.2f s" % (rows, status, size, took))
    if size <= 1024 * 1024:
        failures.append("the answer is not costly: %d bytes" % size)
    pid = core.proc.pid
    before = process_figures(pid)
    print("core before the crowd: %d threads, %d descriptors, %d MB" % before)

    # The crowd in one thread of its own: 1,100 client threads of Python took minutes to start.
    stop = threading.Event()
    answered = [0]

    async def client(source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 30)
                writer.write(costly)
                head = await asyncio.wait_for(reader.read(), 60)
                writer.close()
                if head.startswith(b"HTTP/1.1 200"):
                    answered[0] += 1
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.05)

    async def everyone():
        await asyncio.gather(*(client("127.0.%d.%d" % (1 + a // 250, 1 + a % 250))
                               for a in range(CROWD_ADDRESSES) for _ in range(CROWD_EACH)))

    crowd = threading.Thread(target=lambda: asyncio.run(everyone()), daemon=True)
    crowd.start()
    most = before
    small_most = 0.0
    new_costly = []
    for second in range(seconds):
        time.sleep(1)
        figures = process_figures(pid)
        most = tuple(max(a, b) for a, b in zip(most, figures))
        # A small query of an address of the crowd, and every 10 s a new address's costly one.
        _, _, small = ask(port, request('SELECT COUNT("w:v") FROM cvdb'), "127.0.1.1", limit=30)
        small_most = max(small_most, small)
        if second % 10 == 9:
            status, size, took = ask(port, costly, "127.0.9.%d" % (second // 10 + 1), limit=60)
            new_costly.append((status, size, took))
        print("%3d s: %d threads, %d descriptors, %d MB; small query %.2f s; %d costly answers"
              % ((second + 1,) + figures + (small, answered[0])))
    stop.set()
    crowd.join(90)
    print("most beside the crowd: %d threads, %d descriptors, %d MB; small query at most %.2f s"
          % (most + (small_most,)))
    print("a new address's costly query: " + ", ".join("%d %d bytes %.2f s" % c for c in new_costly))
    if most[0] > before[0] + 200:
        failures.append("the core grew by %d threads" % (most[0] - before[0]))
    if small_most >= 4:
        failures.append("a small query took %.2f s" % small_most)
    if any(c[0] != 200 or c[1] != size for c in new_costly):
        failures.append("a new address's costly query was not answered whole")

    core.proc.kill()
    core.proc.wait()
    core.proc = subprocess.Popen(
        [BUILD + "/bin/quorcore_for_tests", "-q", "-c", core.dir + "/quor_config.json"],
        stdout=open(core.dir + "/stdout2", "w"), stderr=open(core.dir + "/stderr2", "w"))
    # The core keeps no graph across a restart: the operator's tooling makes it again.
    # (The status file still says "Running" of the run killed: the control interface tells.)
    for _ in range(600):
        try:
            if core.req("GET", "/components/")[0] == 200:
                break
        except OSError:
            pass
        time.sleep(0.1)
    # The column is named "w:v" once its writer made it again (started and stopped at once):
    # until then the query server knows no such name.
    core.make("w", WRITER, "m,1000,0", stored=True)
    core.make("sql", QUERY_SERVER, {"address": "127.0.0.1", "port": port, "enable_jws_verification": False})
    core.start("sql")
    core.start("w")
    core.req("PUT", "/components/w/stop")
    again = None
    for _ in range(300):
        try:
            again = count_rows(port)
            break
        except (OSError, ValueError, KeyError, IndexError):
            time.sleep(0.1)
    if again is None:
        failures.append("the query server did not answer after the restart")
        again = -1
    print("after the kill and a restart: %d rows (%d before, and the writer's short run)" % (again, rows))
    if again < rows:
        failures.append("rows %d after the restart, %d before" % (again, rows))
    core.proc.terminate()
    core.proc.wait()
    for f in failures:
        print("FAILED: " + f)
    print("folder: " + folder)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
