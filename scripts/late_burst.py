"""Late-burst run of the core's readers (not in CI): three sources on time and a fourth that
stalls, then stores what it held in one burst stamped behind the readers and goes quiet, into a
CSV serializer, a compute collector with stored out-columns and a PLC writer with a Modbus peer
(python3-pymodbus; without it the writer is left out). Every second it reads the finished CSV
files and the peer's writes: how far behind the clock the on-time sources' newest values are,
and the collector's state. At the end, each source's values against the files, the collector's
stored results and the peer's writes. Exits 1 when an on-time source fell behind by more than
its bound (the in-port's delay, a file's second and a margin), the collector left Running, or a
value is missing.

With a lag given, the fourth source stalls never: it stamps every value that many seconds behind
the clock, at the in-port's delay of 3 s its values land on the readers' limit, read after read,
behind and ahead of it while the reads are under way.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer, quor_multi_writer,
csv-serializer-component, compute-collector-component, plc-writer-component, quor_stored_counts.
Usage: python3 late_burst.py [stall seconds (8)] [seconds after the sources' start (45)] [lag seconds (0)]"""
import csv
import glob
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD", TOP + "/build")
RATE = 100
LAG_BOUND = 3 + 1 + 2  # the in-port's delay, a file's second of records, a margin

PEER = r"""
import asyncio, sys, time
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer
log = open(sys.argv[2], "a", buffering=1)
class Block(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        log.write("%.3f %d\n" % (time.time(), address))
        super().setValues(address, values)
context = ModbusServerContext(slaves=ModbusSlaveContext(hr=Block(0, [0] * 100), zero_mode=True), single=True)
async def main():
    await ModbusTcpServer(context, ModbusSocketFramer, address=("127.0.0.1", int(sys.argv[1]))).serve_forever()
asyncio.run(main())
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Core:
    def __init__(self, folder, plugins, python_paths=()):
        self.dir = folder
        os.makedirs(folder + "/plugins")
        for p in plugins:
            os.symlink(p, folder + "/plugins/" + os.path.basename(p))
        port = free_port()
        subprocess.check_call(["sh", TOP + "/scripts/default_config.sh", folder, str(port), folder + "/plugins"])
        if python_paths:
            with open(folder + "/quor_config.json") as f:
                config = json.load(f)
            config["component_python_paths"] = list(python_paths)
            with open(folder + "/quor_config.json", "w") as f:
                json.dump(config, f, indent=2)
        self.url = "http://127.0.0.1:%d" % port
        self.proc = subprocess.Popen([BUILD + "/bin/quorcore_for_tests", "-q", "-c", folder + "/quor_config.json"],
                                     stdout=open(folder + "/stdout", "w"), stderr=open(folder + "/stderr", "w"))
        for _ in range(600):
            if '"Running"' in self.read(folder + "/app_exec_status.json"):
                break
            time.sleep(0.1)
        else:
            raise SystemExit("core did not start; see " + folder)
        self.req("PUT", "/system/database/parameters",
                 {"memoryKeepTime": 3600, "storageKeepTimes": {"short": 100000, "middle": 100000, "long": 100000}})

    @staticmethod
    def read(path):
        try:
            return open(path, errors="replace").read()
        except OSError:
            return ""

    def req(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                code, text = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            code, text = e.code, e.read()
        return code, json.loads(text) if text else None

    def make(self, cid, base, parameter, stored=False):
        self.req("PUT", "/components/" + cid, {"baseid": base, "name": cid, "parameter": parameter})
        if stored:
            self.req("PUT", "/components/%s/outport/1" % cid,
                     {"pattern_settings": [{"storage_type": "short", "target": [{"data_name": ".*"}]}]})

    def link(self, source, destination):
        self.req("PUT", "/flowlinks/%s-%s" % (source, destination),
                 {"source": {"id": source, "port": 1}, "destination": {"id": destination, "port": 1}})

    def run_graph(self, sources, readers):
        """Every source linked to every reader, the readers started, then the sources."""
        for s in sources:
            for r in readers:
                self.link(s, r)
        for r in readers:
            self.start(r)
        time.sleep(0.5)
        for s in sources:
            self.start(s)

    def start(self, cid):
        code, answer = self.req("PUT", "/components/%s/start" % cid)
        if code != 204:
            raise SystemExit("start of %s: %d %s" % (cid, code, answer))


def csv_cells(folder, under="/filetypedata"):
    """(column, value text, nanosecond stamp) of every filled cell over every finished CSV file
    (in the file store, or under another subfolder: a file emitter's copies)."""
    for path in glob.glob(folder + under + "/**", recursive=True):
        text = Core.read(path)
        if not text.startswith("timestamp,"):
            continue
        rows = list(csv.reader(io.StringIO(text)))
        header = rows[0]
        stamp = header.index("timestamp_nano")
        for row in rows[1:]:
            for i, name in enumerate(header):
                if ":" in name and i < len(row) and row[i] != "":
                    yield name, row[i], int(row[stamp])


def csv_values(folder):
    """{column: set of values} over every finished CSV file, and each column's newest stamp."""
    values, newest = {}, {}
    for name, value, stamp in csv_cells(folder):
        values.setdefault(name, set()).add(int(value))
        newest[name] = max(newest.get(name, 0), stamp)
    return values, newest


def csv_values_by_stamp(folder, under="/filetypedata"):
    """{column: set of time stamps} over every finished CSV file, and {column: rows written again}
    (a stamp of a column met in more than one row); for writers whose numbers start again at
    every run."""
    stamps, twice = {}, {}
    for name, _, stamp in csv_cells(folder, under):
        seen = stamps.setdefault(name, set())
        if stamp in seen:
            twice[name] = twice.get(name, 0) + 1
        seen.add(stamp)
    return stamps, twice


def stored_counts(folder, prefix=""):
    """{engine column name up to its definition: values stored}, summed over its definitions."""
    out = subprocess.run([BUILD + "/bin/quor_stored_counts", folder + "/db", prefix],
                         capture_output=True, text=True).stdout
    counts = {}
    for line in out.split("\n"):
        f = line.split()
        if len(f) == 5:
            name = f[0].split(":")[0]
            counts[name] = counts.get(name, 0) + int(f[1])
    return counts


def finish(failures, folder):
    for f in failures:
        print("FAIL", f)
    print("folder:", folder)
    sys.exit(1 if failures else 0)


def require(paths):
    """Ends the run naming the first of the built files it needs that is missing."""
    for p in paths:
        if not os.path.exists(p):
            raise SystemExit("missing " + p)


def main():
    stall = float(sys.argv[1]) if len(sys.argv) > 1 else 8
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 45
    lag = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
               BUILD + "/components/serializers/csv/csv-serializer-component.so",
               BUILD + "/components/compute/compute-collector-component.so"]
    plc = glob.glob(BUILD + "/components/action/**/plc-writer-component.so", recursive=True)
    has_peer = subprocess.run(["/usr/bin/python3", "-c", "import pymodbus"], capture_output=True).returncode == 0
    plugins += plc if has_peer else []
    require(plugins)
    folder = tempfile.mkdtemp(prefix="quorlate-")
    core = Core(folder, plugins)
    peer = None
    failures = []
    try:
        for s in "abc":
            core.make(s, "7d0f8e41-5b2a-4c6d-9e10-000000000087", "m,%d,0" % RATE, stored=True)
        if lag:
            core.make("d", "7d0f8e41-5b2a-4c6d-9e10-000000000087", "m,%d,%d" % (RATE, lag), stored=True)
        else:
            core.make("d", "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30", "l,%d,0,1,5000,%d,1" % (RATE, stall * 1000),
                      stored=True)
        core.make("ser", "60d9439a-0762-43c9-81f6-c896e59a176f",
                  {"header": True, "output_time_nano": True, "file_change": "time", "change_time": 1, "max_size": 0})
        core.make("cc", "f2bc50e0-44d0-4d84-8cde-f1433456e896",
                  {"variables": {x: {"source_name": x, "data_name": "v"} for x in "abcd"},
                   "expressions": [{"output_name": "o" + x, "expression": x + " * 1", "data_type": "int64",
                                    "triggers": [x]} for x in "abcd"]}, stored=True)
        readers = ["ser", "cc"]
        writes = folder + "/writes.txt"
        if has_peer and plc:
            port = free_port()
            peer = subprocess.Popen(["/usr/bin/python3", "-c", PEER, str(port), writes],
                                    stdout=subprocess.DEVNULL, stderr=open(folder + "/peer.err", "w"))
            time.sleep(1.5)
            core.make("plcw", "3f9d2a61-7c4e-4b58-a0d2-6e1b8c5f4a93",
                      {"machine_id": 13, "host": "127.0.0.1", "port": port, "slave_id": 1, "keep_connect": True,
                       "registers": [{"address": str(10 + 4 * i), "data_type": "int64", "enable": True,
                                      "write_type": "event", "trigger_component": x, "trigger_data": "v"}
                                     for i, x in enumerate("abcd")]})
            readers.append("plcw")
        core.run_graph("abcd", readers)
        began = time.time()
        worst = 0.0
        print("   s  a behind  b behind  c behind  d behind  collector")
        while time.time() - began < seconds:
            time.sleep(1)
            now = time.time()
            _, newest = csv_values(folder)
            behind = {x: now - newest[x + ":v"] / 1e9 if x + ":v" in newest else None for x in "abcd"}
            state = core.req("GET", "/components/cc")[1].get("status")
            if now - began > LAG_BOUND + 1:
                worst = max([worst] + [behind[x] for x in "abc" if behind[x] is not None])
                if any(behind[x] is None for x in "abc"):
                    failures.append("%.0f s: an on-time source has no value in the files" % (now - began))
            if state != "Running":
                failures.append("%.0f s: collector %s" % (now - began, state))
            print("%4.0f  %s  %s" % (now - began, "  ".join("%8s" % ("-" if behind[x] is None else "%.1f" % behind[x])
                                                           for x in "abcd"), state))
        for s in "abcd":
            core.req("PUT", "/components/%s/stop" % s)
        written = {}
        for s in "abcd":
            written[s] = core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"]
        time.sleep(6)
        for r in readers:
            core.req("PUT", "/components/%s/stop" % r)
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(60)
        if worst > LAG_BOUND:
            failures.append("an on-time source %.1f s behind in the files (bound %d s)" % (worst, LAG_BOUND))
        values, _ = csv_values(folder)
        results = {}
        for name, count in stored_counts(folder, "cc/").items():
            results[name.split("/")[-1]] = results.get(name.split("/")[-1], 0) + count
        peer_writes = {}
        for line in Core.read(writes).split("\n"):
            f = line.split()
            if len(f) == 2:
                peer_writes[f[1]] = peer_writes.get(f[1], 0) + 1
        print("source  written  in files  collector  PLC writes")
        for i, s in enumerate("abcd"):
            in_files = len(values.get(s + ":v", ()))
            computed = results.get("o" + s, 0)
            plc_writes = peer_writes.get(str(10 + 4 * i), 0) if "plcw" in readers else None
            print("%6s  %7d  %8d  %9d  %10s" % (s, written[s], in_files, computed, plc_writes))
            if in_files != written[s] or computed != written[s] or plc_writes not in (None, written[s]):
                failures.append("source %s: %d written, %d in files, %d computed, %s written to the PLC" %
                                (s, written[s], in_files, computed, plc_writes))
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
        if peer:
            peer.kill()
            peer.wait()
    finish(failures, folder)


if __name__ == "__main__":
    main()
