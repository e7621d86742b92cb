"""Burst-at-stop runs of the core's readers (not in CI): three sources on time and a fourth that
stalls and then stores what it held in one burst, stamped behind the readers' position; the
readers are stopped a moment after the burst (0.1-0.2 s unless given), while they read it apart.
Readers: a JSON serializer of the four sources, and a moving average of each source whose
out-columns a CSV serializer writes. Each run counts, per column, the values the files hold
and those they hold twice (a stamp in two records); exits 1 when any run wrote a value twice.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer, quor_multi_writer,
json-serializer-component, csv-serializer-component, moving-average-component.
The readers are stopped one after the other, each stop answered before the next (the JSON
serializer, the moving average, then the CSV serializer of its out-columns, whose columns leave
its in-port with the average's stop); the sources are stopped after them.
With "term" as the fifth argument the core is sent SIGTERM instead, every instance stopping at
once; with "sources" the sources are stopped first, then the readers; with "sources-then-6s" the
readers 6 s after the sources (the in-port's delay and a file's second), as an operator ends a
run.
With "restart" as the sixth argument both serializers keep their position
(`use_history_on_restart`) and the readers run again after the stop, for 8 s (the in-port's
delay, a file's second and what they owe): with "readers" only the readers are stopped and
started again while the sources run on; with "sources" and "sources-then-6s" the readers start
again beside the stopped sources (reading the columns they left); with "term" the core is started
again on the same folder and the graph made again, readers first, the stalling source writing on
time. A value in the files of both runs counts as twice.
Usage: python3 burst_at_stop.py [runs (5)] [delay after the burst, ms, from-to (100-200)] [stall ms (8000)]
       [quiet after the burst: 0 or 1 (1)] [readers|sources|sources-then-6s|term] [once|restart]"""
import glob
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, csv_cells, require  # noqa: E402

RATE = 100
STALL_AT_MS = 2000
STALL_MS = int(sys.argv[3]) if len(sys.argv) > 3 else 8000
QUIET = int(sys.argv[4]) if len(sys.argv) > 4 else 1
STOP = sys.argv[5] if len(sys.argv) > 5 else "readers"
RESTART = len(sys.argv) > 6 and sys.argv[6] == "restart"
MULTI_WRITER = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30"
RATE_WRITER = "7d0f8e41-5b2a-4c6d-9e10-000000000087"


def json_cells(folder):
    """(column, nanosecond stamp) of every filled value over every finished JSON file."""
    for path in glob.glob(folder + "/filetypedata/**", recursive=True):
        text = Core.read(path)
        if not text.startswith("{"):
            continue
        try:
            records = json.loads(text)["records"]
        except (ValueError, KeyError):
            continue
        for record in records:
            for name, value in record.items():
                if ":" in name and value is not None:
                    yield name, record["timestamp_nano"]


def twice_and_stamps(cells):
    stamps, twice = {}, {}
    for name, stamp in cells:
        seen = stamps.setdefault(name, set())
        if stamp in seen:
            twice.setdefault(name, []).append(stamp)
        seen.add(stamp)
    return stamps, twice


def build(core, bases, stall_ms):
    """The graph made and started, readers first; the stalling source without a stall for 0."""
    for s in "abc":
        core.make(s, RATE_WRITER, "m,%d,0" % RATE, stored=True)
    shape = "l,%d,0,1,%d,%d,%d" % (RATE, STALL_AT_MS, stall_ms, QUIET) if stall_ms else "l,%d,0,1" % RATE
    core.make("d", MULTI_WRITER, shape, stored=True)
    core.make("js", bases["Json serializer"],
              {"output_time_nano": True, "file_change": "time", "change_time": 1, "max_size": 0,
               "use_history_on_restart": RESTART})
    core.make("ma", bases["Analysis moving average"],
              {"setting_option": "regexp",
               "pattern_settings": [{"target": [{"source_name": "[abcd]", "data_name": "v"}],
                                     "moving_average": {"period_1": 1,
                                                        "analysis": {"sma": True, "wma": False, "ema": False}}}]},
              stored=True)
    core.make("cs", bases["Csv serializer"],
              {"header": True, "output_time_nano": True, "file_change": "time", "change_time": 1, "max_size": 0,
               "use_history_on_restart": RESTART})
    for s in "abcd":
        core.link(s, "js")
        core.link(s, "ma")
    core.link("ma", "cs")
    for r in ("js", "ma", "cs"):
        core.start(r)
    time.sleep(0.5)
    for s in "abcd":
        core.start(s)


def restart(core, folder):
    """The core started again on its folder (it keeps no instance)."""
    core.proc = subprocess.Popen([BUILD + "/bin/quorcore_for_tests", "-q", "-c", folder + "/quor_config.json"],
                                 stdout=open(folder + "/stdout", "a"), stderr=open(folder + "/stderr", "a"))
    for _ in range(600):
        try:
            if core.req("GET", "/components/")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("core did not start again; see " + folder)


def one_run(low_ms, high_ms):
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
               BUILD + "/components/serializers/csv/csv-serializer-component.so",
               BUILD + "/components/serializers/json/json-serializer-component.so",
               BUILD + "/components/realtime/moving-average-component.so"]
    require(plugins)
    folder = tempfile.mkdtemp(prefix="quorburststop-")
    core = Core(folder, plugins)
    bases = {b["name"]: b["id"] for b in core.req("GET", "/componentbases/")[1].values()}
    try:
        build(core, bases, STALL_MS)
        # The burst: the stalling source's count jumps by the stall's values.
        deadline = time.time() + 60
        while time.time() < deadline:
            if core.req("POST", "/components/d/methods/counts", {})[1]["result"]["inserted"] >= STALL_MS // 20:
                break
            time.sleep(0.01)
        delay = random.uniform(low_ms, high_ms) / 1000
        time.sleep(delay)
        stopped_at = time.time_ns()
        order = ["js", "ma", "cs"] + list("abcd")
        if STOP.startswith("sources"):
            order = order[3:] + order[:3]
        if RESTART and STOP == "readers":
            order = order[:3]
        for cid in order if STOP != "term" else ():
            if cid == "js" and STOP == "sources-then-6s":
                time.sleep(6)
            core.req("PUT", "/components/%s/stop" % cid)
        if RESTART and STOP != "term":
            for r in ("js", "cs", "ma"):
                core.start(r)
            time.sleep(8)
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(60)
        if RESTART and STOP == "term":
            restart(core, folder)
            build(core, bases, 0)
            time.sleep(8)
            core.proc.send_signal(signal.SIGTERM)
            core.proc.wait(60)
        in_json, json_twice = twice_and_stamps(json_cells(folder))
        csv_stamps, csv_twice = twice_and_stamps((name, stamp) for name, _, stamp in csv_cells(folder))
        findings = []
        for s in "abcd":
            column = s + ":v"
            if json_twice.get(column):
                findings.append("JSON %s twice: %s" % (column, json_twice[column][:5]))
        for column, stamps in csv_twice.items():
            findings.append("CSV of the averages %s twice: %s" % (column, stamps[:5]))
        return delay, findings, folder, {c: len(v) for c, v in in_json.items()}, {c: len(v) for c, v in csv_stamps.items()}
    finally:
        if core.proc.poll() is None:
            core.proc.kill()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    low, high = (int(x) for x in (sys.argv[2] if len(sys.argv) > 2 else "100-200").split("-"))
    bad = 0
    for run in range(runs):
        delay, findings, folder, json_counts, csv_counts = one_run(low, high)
        print("run %d: stopped %.0f ms after the burst; JSON %s; CSV %s; %s" % (
            run + 1, delay * 1000, " ".join("%s=%d" % kv for kv in sorted(json_counts.items())),
            " ".join("%s=%d" % (k.split("-")[1], v) for k, v in sorted(csv_counts.items())),
            "; ".join(findings) if findings else "none twice"))
        if findings:
            bad += 1
            print("  folder kept:", folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    print("%d of %d runs wrote a value twice" % (bad, runs))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
