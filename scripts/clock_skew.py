"""Clock-skew run of the core's readers (not in CI): three sources on time at 100 values a second
and a fourth whose clock lags or runs ahead of the core's by a given offset, into a CSV
serializer and a compute collector with stored out-columns. The readers are stopped while every
source runs, then the sources. Every value a source had stored when the readers' stop was asked
must be in the files and in the collector's results; the count of values they hold beyond is
printed too (a value stored during the stop may or may not be read).

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer,
csv-serializer-component, compute-collector-component, quor_stored_counts.
Usage: python3 clock_skew.py [offset seconds, negative ahead (0.5)] [seconds (15)]"""
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, csv_values, finish, stored_counts  # noqa: E402

RATE = 100
WRITER = "7d0f8e41-5b2a-4c6d-9e10-000000000087"


def main():
    offset = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/components/serializers/csv/csv-serializer-component.so",
               BUILD + "/components/compute/compute-collector-component.so"]
    for p in plugins:
        if not os.path.exists(p):
            raise SystemExit("missing " + p)
    folder = tempfile.mkdtemp(prefix="quorskew-")
    core = Core(folder, plugins)
    failures = []
    try:
        for s in "abc":
            core.make(s, WRITER, "m,%d,0" % RATE, stored=True)
        core.make("d", WRITER, "m,%d,%g" % (RATE, offset), stored=True)
        core.make("ser", "60d9439a-0762-43c9-81f6-c896e59a176f",
                  {"header": True, "output_time_nano": True, "file_change": "time", "change_time": 1, "max_size": 0})
        core.make("cc", "f2bc50e0-44d0-4d84-8cde-f1433456e896",
                  {"variables": {x: {"source_name": x, "data_name": "v"} for x in "abcd"},
                   "expressions": [{"output_name": "o" + x, "expression": x + " * 1", "data_type": "int64",
                                    "triggers": [x]} for x in "abcd"]}, stored=True)
        readers = ["ser", "cc"]
        core.run_graph("abcd", readers)
        time.sleep(seconds)
        before = {s: core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"] for s in "abcd"}
        for r in readers:
            core.req("PUT", "/components/%s/stop" % r)
        after = {s: core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"] for s in "abcd"}
        status = {r: core.req("GET", "/components/%s/status" % r)[1] for r in readers}
        for s in "abcd":
            core.req("PUT", "/components/%s/stop" % s)
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(60)
        values, _ = csv_values(folder)
        results = {}
        for name, count in stored_counts(folder, "cc/").items():
            results[name.split("/")[-1]] = results.get(name.split("/")[-1], 0) + count
        print("offset %g s, readers stopped after %g s" % (offset, seconds))
        print("source  stored at the stop  after it  in files (missing)  collector")
        for s in "abcd":
            held = values.get(s + ":v", set())
            missing = sum(1 for n in range(before[s]) if n not in held)
            computed = results.get("o" + s, 0)
            print("%6s  %17d  %8d  %8d (%7d)  %9d" % (s, before[s], after[s], len(held), missing, computed))
            if missing:
                failures.append("source %s: %d of the %d values stored before the stop not in the files" %
                                (s, missing, before[s]))
            if computed < before[s]:
                failures.append("source %s: %d results of %d values stored before the stop" % (s, computed, before[s]))
            if len(held) > after[s] or computed > after[s]:
                failures.append("source %s: %d values in the files, %d results, %d stored" %
                                (s, len(held), computed, after[s]))
        for r in readers:
            print(r, "status at its stop:", status[r])
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
    finish(failures, folder)


if __name__ == "__main__":
    main()
