"""Clock-skew run of the core's readers (not in CI): three sources on time at 100 values a second
and a fourth whose clock lags or runs ahead of the core's by a given offset, into a CSV
serializer, a compute collector with stored out-columns and an Event Trigger whose start
condition holds for every value (stored rows, the in-port's delay left at 3 s). The readers are
stopped while every source runs, then the sources. Every value a source had stored when the
readers' stop was asked must be in the files, in the collector's results and among the trigger's
rows (or, for the trigger, counted as NOT_WRITTEN in its status); the count of values they hold
beyond is printed too (a value stored during the stop may or may not be read).

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer,
csv-serializer-component, compute-collector-component, event-trigger-component,
quor_stored_counts.
Usage: python3 clock_skew.py [offset seconds, negative ahead (0.5)] [seconds (15)]"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, csv_values, finish, stored_counts, require  # noqa: E402

RATE = 100
WRITER = "7d0f8e41-5b2a-4c6d-9e10-000000000087"


def trigger_rows(folder):
    """{source: rows of the Event Trigger "et" that it fired}, from its stored
    "$event_source_component" column(s)."""
    out = subprocess.run([BUILD + "/bin/quor_stored_counts", folder + "/db", "et/1/$event_source_component"],
                         capture_output=True, text=True).stdout
    rows = {}
    for line in out.split("\n"):
        f = line.split()
        if len(f) == 4 and f[1] == "=":
            rows[f[2]] = rows.get(f[2], 0) + int(f[3])
    return rows


def main():
    offset = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 15
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/components/serializers/csv/csv-serializer-component.so",
               BUILD + "/components/compute/compute-collector-component.so",
               BUILD + "/components/event/event-trigger-component.so"]
    require(plugins)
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
        core.make("et", "187de11d-7716-ff2c-f403-a2f68c3f273a",
                  {"event_ignore_time": 0, "basic_record_time": 1440,
                   "start_event": {"setting_option": "regexp", "pattern_settings": [
                       {"target": [{"source_name": "[abcd]", "data_name": "v"}],
                        "trigger": {"trigger_name": "all", "condition_type": "true", "expression": "$VALUE >= 0"}}]}},
                  stored=True)
        readers = ["ser", "cc", "et"]
        core.run_graph("abcd", readers)
        time.sleep(seconds)
        before = {s: core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"] for s in "abcd"}
        for r in readers:
            core.req("PUT", "/components/%s/stop" % r)
        after = {s: core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"] for s in "abcd"}
        for _ in range(300):
            if all(core.req("GET", "/components/" + r)[1].get("status") != "Running" for r in readers):
                break
            time.sleep(0.1)
        # The record of each run's end.
        status = {r: core.req("GET", "/components/%s/status" % r)[1] for r in readers}
        for s in "abcd":
            core.req("PUT", "/components/%s/stop" % s)
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(60)
        values, _ = csv_values(folder)
        results = {}
        for name, count in stored_counts(folder, "cc/").items():
            results[name.split("/")[-1]] = results.get(name.split("/")[-1], 0) + count
        rows = trigger_rows(folder)
        not_written = sum(e["parameter"][1] for e in status["et"]["statuses"][-1]["errors"]
                          if e["id"] == "NOT_WRITTEN" and len(e["parameter"]) == 2)
        print("offset %g s, readers stopped after %g s" % (offset, seconds))
        print("source  stored at the stop  after it  in files (missing)  collector  trigger rows")
        for s in "abcd":
            held = values.get(s + ":v", set())
            missing = sum(1 for n in range(before[s]) if n not in held)
            computed = results.get("o" + s, 0)
            print("%6s  %17d  %8d  %8d (%7d)  %9d  %12d" % (s, before[s], after[s], len(held), missing, computed,
                                                           rows.get(s, 0)))
            if rows.get(s, 0) > after[s]:
                failures.append("source %s: %d trigger rows, %d stored" % (s, rows.get(s, 0), after[s]))
            if offset == 0 or s != "d":
                if rows.get(s, 0) < before[s]:
                    failures.append("source %s (on time): %d trigger rows of %d values stored before the stop" %
                                    (s, rows.get(s, 0), before[s]))
            elif rows.get(s, 0) + not_written < before[s]:
                failures.append("source d: %d trigger rows and %d counted of %d values stored before the stop" %
                                (rows.get(s, 0), not_written, before[s]))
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
        print("trigger rows not written (NOT_WRITTEN):", not_written)
        if offset > 0 and offset < 3 and not_written:
            failures.append("%d trigger rows not written of a source behind by less than the delay" % not_written)
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
    finish(failures, folder)


if __name__ == "__main__":
    main()
