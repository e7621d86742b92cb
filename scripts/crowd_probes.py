"""What the crowd runs of the control interface share (not in CI): the processors the core and
the clients are pinned to, one request timed from an address of its own, the core's memory and
processor time, and the probes of another client timed beside a crowd."""
import asyncio
import json
import os
import socket
import statistics
import threading
import time

CORE_CPU, CLIENT_CPU = int(os.environ.get("CORE_CPU", "0")), int(os.environ.get("CLIENT_CPU", "1"))
FULL_TYPE = "5c0e1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d"


def ask(port, method, path, body=None, source="127.0.0.1", limit=120):
    """The answer's status and its length, and the seconds until its last byte (status 0: none)."""
    began = time.monotonic()
    data = json.dumps(body).encode() if body is not None else b""
    s = socket.socket()
    s.settimeout(limit)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                   % (method, path, len(data))).encode() + data)
        answer = b""
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            answer += piece
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
        return status, len(answer), time.monotonic() - began
    except OSError:
        return 0, 0, time.monotonic() - began
    finally:
        s.close()


async def slow_reader(port, source, request, result):
    """One slow reader: connects from its address with a receive buffer of 4 KiB, sends its
    request, takes 1 KiB a second; its answer's beginning is timed from its connecting. Fills
    result: "got" bytes, "first" seconds, "closed" when the core closed the connection."""
    began = time.monotonic()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    s.bind((source, 0))
    loop = asyncio.get_running_loop()
    try:
        await loop.sock_connect(s, ("127.0.0.1", port))
        await loop.sock_sendall(s, request)
        while not result["stop"]:
            try:
                piece = s.recv(1024)
            except BlockingIOError:
                await asyncio.sleep(0.05)
                continue
            if not piece:
                result["closed"] = True
                return
            if result["got"] == 0:
                result["first"] = time.monotonic() - began
            result["got"] += len(piece)
            await asyncio.sleep(1.0)
    except OSError:
        result["closed"] = True
    finally:
        s.close()


def core_sample(pid):
    """The core's resident bytes and the processor seconds it has used."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return rss * 1024, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Probes:
    """Another client beside the crowd, once a second from addresses of its own: a change PUT of
    an instance of its own, the create PUT and DELETE of another, /ping; every 5 s the first PUT
    of an address new to the core. Needs the control test plug-in's full type. Also samples the
    core's memory and processor each second."""

    def __init__(self, core):
        self.core = core
        self.port = int(core.url.rsplit(":", 1)[1])
        self.waits = {"PUT": [], "create": [], "DELETE": [], "ping": [], "new address PUT": []}
        self.failed = []
        self.samples = []
        self.done = threading.Event()
        self.threads = [threading.Thread(target=f) for f in (self.probe, self.sample)]
        code, _ = core.req("PUT", "/components/probe", self.body("p0"))
        assert code == 201, code

    @staticmethod
    def body(name):
        return {"baseid": FULL_TYPE, "name": name, "parameter": "{}"}

    def timed(self, kind, method, path, body, source):
        status, _, took = ask(self.port, method, path, body, source)
        self.waits[kind].append(took)
        if status // 100 != 2:
            self.failed.append("%s %d after %.2f s" % (kind, status, took))

    def probe(self):
        n = 0
        while not self.done.is_set():
            n += 1
            source = "127.2.1.%d" % (n % 250 + 1)
            self.timed("PUT", "PUT", "/components/probe", self.body("p%d" % n), source)
            self.timed("create", "PUT", "/components/victim", self.body("v%d" % n), source)
            self.timed("DELETE", "DELETE", "/components/victim", None, source)
            self.timed("ping", "GET", "/ping", None, source)
            if n % 5 == 0:
                self.timed("new address PUT", "PUT", "/components/probe", self.body("n%d" % n),
                           "127.4.%d.%d" % (n // 250, n % 250 + 1))
            self.done.wait(1.0)

    def sample(self):
        while not self.done.is_set():
            self.samples.append((time.monotonic(),) + core_sample(self.core.proc.pid))
            self.done.wait(1.0)

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join()

    def report(self):
        print_waits(self.waits)
        for line in self.failed[:10]:
            print("failed: " + line)
        print_core(self.samples)


def print_waits(waits):
    for kind, values in waits.items():
        if values:
            print("%s: %d asked, longest %.2f s, median %.2f s" % (kind, len(values), max(values),
                                                                  statistics.median(values)))


def print_first_cut(log_folder):
    """Prints the first "answer cut" line of the core's first log file in log_folder."""
    log = open(os.path.join(log_folder, sorted(os.listdir(log_folder))[0]), errors="replace").read()
    for line in log.splitlines():
        if "answer cut" in line:
            print("log: " + line.split("] ", 1)[-1][:200])
            break


def print_core(samples):
    rss = max(s[1] for s in samples)
    cpu = (samples[-1][2] - samples[0][2]) / (samples[-1][0] - samples[0][0])
    print("core: most memory %.0f MB, processor %.0f %% busy; load average %s"
          % (rss / 1e6, 100 * cpu, open("/proc/loadavg").read().split(" ", 3)[:3]))
