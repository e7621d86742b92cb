"""Burst run of the compute collector (not in CI): a source stores at once the values of a span
behind the clock (520,000 values stamped up to 1,300 s behind, 400 a second, unless given), then
writes on time, into a compute collector with a stored out-column. The collector's state is asked
every 0.5 s for the whole run: it must stay Running. Then the source is stopped, the collector
after the in-port's delay and a margin, the core by SIGTERM. Every value the source stored must be
a result in the out-column's data files or counted in the collector's status at its end
(OUTCOLUMN_INSERT_ERROR: refused inserts, the framework's "$UNSPECIFIED_ERROR" of held inserts
dropped at the run's end, VALUES_NOT_READ: passed over), exactly; the results missing are shown per second of the
burst. Every "not read" count the log gives must be in that instance's status: each instance's
lines add up to its VALUES_NOT_READ. Exits 1 when any of it fails.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_multi_writer,
compute-collector-component, quor_stored_counts.
The source's out-column is kept in memory only, so that the burst lands in one insert per 100,000
values (a stored one holds what its synchronisation has not written yet, up to 100,000 values, and
refuses the rest until it has: the burst then trickles in over seconds); "stored" as the fifth
argument stores it too. With "fail" as the sixth, the expression divides by zero at the end of
the burst's first second: the run ends in Error (COMPUTE_ERROR) while the reader still owes the rest of the
burst, which the log counts as "not read" and the end record must hold. With "stats", the
collector's in-port aggregates a mean of each second beside the raw values: what is stored behind
its position cannot join a second already read and is passed over, counted in VALUES_NOT_READ
and the log's "not read" lines. The folder of a run is
kept when it fails, or always with KEEP=1.
Usage: python3 collector_burst.py [values (520000)] [seconds behind (1300)] [runs (1)]
       [seconds on time after the burst (10)] [memory|stored] [ok|fail|stats]"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, require  # noqa: E402

MULTI_WRITER = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30"
COLLECTOR = "f2bc50e0-44d0-4d84-8cde-f1433456e896"
SETTLE = 3 + 3  # the in-port's delay and a margin, between the source's stop and the collector's
# The counts of a "not read" line: the first of a run ("(<n>, then repeats ..."), the later ones
# and a reader's closing line ("(<n> since the last line").
NOT_READ = re.compile(r"not read.*\((\d+)(?:, then| since the last line)")


def status_counts(record):
    """{error id: the run's count} of one status record: the count is the last number among the
    error's parameters (absent: 1). The framework's held inserts dropped at the run's end come as
    "$UNSPECIFIED_ERROR" with its text; they are given as "held dropped"."""
    counts = {}
    for error in record.get("errors", []):
        parameters = error.get("parameter", [])
        numbers = [p for p in parameters if isinstance(p, int)]
        numbers += [p["count"] for p in parameters if isinstance(p, dict) and "count" in p]
        held = error["id"] == "$UNSPECIFIED_ERROR" and any("held" in str(p) and "dropped" in str(p) for p in parameters)
        name = "held dropped" if held else error["id"]
        counts[name] = counts.get(name, 0) + (numbers[-1] if numbers else 1)
    return counts


def log_not_read(folder):
    """{instance named in the line: sum of the "not read" counts of its lines}, and the lines."""
    sums, lines = {}, []
    for path in sorted(glob.glob(folder + "/log/**", recursive=True)):
        if not os.path.isfile(path):
            continue
        for line in Core.read(path).split("\n"):
            found = NOT_READ.search(line)
            if not found:
                continue
            lines.append(line)
            who = re.search(r"\[([^\]]+)\][^\[]*not read", line)
            name = who.group(1) if who else "?"
            sums[name] = sums.get(name, 0) + int(found.group(1))
    return sums, lines


def missing_results(folder, rate, written):
    """(results stored, {burst second: results missing}) of the out-column "cc/1/o...": the
    results are the source's numbers 0 to written - 1, so a break in them is a stretch of results
    missing, as is what lies before the first and after the last."""
    out = subprocess.run([BUILD + "/bin/quor_stored_counts", folder + "/db", "cc/"], capture_output=True,
                         text=True, env=dict(os.environ, QUOR_SHOW_BREAKS="1")).stdout
    stored, first, last, gaps = 0, None, -1, []
    for line in out.split("\n"):
        f = line.split()
        if len(f) == 5 and not line.startswith(" ") and int(f[1]) > 0:
            stored += int(f[1])
            first = int(float(f[3])) if first is None else min(first, int(float(f[3])))
            last = max(last, int(float(f[4])))
        m = re.match(r"\s+break at \d+: ([-\d.]+) \d+ -> ([-\d.]+)", line)
        if m:
            gaps.append((int(float(m.group(1))) + 1, int(float(m.group(2)))))
    gaps += [(0, first), (last + 1, written)] if first is not None else [(0, written)]
    per_second = {}
    for low, high in gaps:
        for n in range(low, high):
            per_second[n // rate] = per_second.get(n // rate, 0) + 1
    return stored, per_second


def one_run(values, behind, after, source_stored, mode):
    fail = mode == "fail"
    rate = max(1, round(values / behind))
    burst = rate * behind
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
               BUILD + "/components/compute/compute-collector-component.so"]
    require(plugins + [BUILD + "/bin/quor_stored_counts"])
    folder = tempfile.mkdtemp(prefix="quorccburst-")
    core = Core(folder, plugins)
    failures = []
    states = {}
    # The failing expression divides by zero at the burst's first second's end.
    expression = "1000000 / (d - %d)" % rate if fail else "d * 1"

    def look(when):
        state = core.req("GET", "/components/cc")[1].get("status")
        states[state] = states.get(state, 0) + 1
        if state != "Running" and not fail and states[state] == 1:
            failures.append("%s: collector %s" % (when, state))

    try:
        core.make("d", MULTI_WRITER, "m,%d,%d,1,0,0,0,1" % (rate, behind), stored=source_stored)
        core.make("cc", COLLECTOR,
                  {"variables": {"d": {"source_name": "d", "data_name": "v"}},
                   "expressions": [{"output_name": "od", "expression": expression, "data_type": "int64",
                                    "triggers": ["d"]}]}, stored=True)
        if mode == "stats":
            code, answer = core.req("PUT", "/components/cc/inport/1", {
                "column_data": [{"target": [{"source_name": "d", "data_name": "v"}], "raw_data": True,
                                 "basic_statistics": ["mean"]}],
                "window": {"window_type": "tumbling", "time_span": 1000000000}})
            if code != 200:
                raise SystemExit("in-port setting: %d %s" % (code, answer))
        core.run_graph(["d"], ["cc"])
        began = time.time()
        burst_in = None
        while time.time() - began < 600:
            look("%.1f s" % (time.time() - began))
            counts = core.req("POST", "/components/d/methods/counts", {})[1]["result"]
            if burst_in is None and counts["inserted"] >= burst:
                burst_in = time.time()
            if burst_in is not None and time.time() - burst_in >= after:
                break
            time.sleep(0.5)
        if burst_in is None:
            failures.append("the burst was not stored in 600 s: %s" % counts)
        core.req("PUT", "/components/d/stop")
        written = core.req("POST", "/components/d/methods/counts", {})[1]["result"]
        end = time.time() + SETTLE
        while time.time() < end:
            look("after the source's stop")
            time.sleep(0.5)
        core.req("PUT", "/components/cc/stop")
        for _ in range(600):
            if core.req("GET", "/components/cc")[1].get("status") != "Running":
                break
            time.sleep(0.1)
        final = core.req("GET", "/components/cc")[1].get("status")
        records = core.req("GET", "/components/cc/status")[1]["statuses"]
        ended = status_counts(records[-1])
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(120)
        stored, per_second = missing_results(folder, rate, written["inserted"])
        logged, lines = log_not_read(folder)
        refused = ended.get("OUTCOLUMN_INSERT_ERROR", 0)
        dropped = ended.get("held dropped", 0)
        not_read = ended.get("VALUES_NOT_READ", 0)
        counted = refused + dropped + not_read
        print("burst %d values (%d a second, up to %d s behind); stored by the source %d (refused inserts %d)" %
              (burst, rate, behind, written["inserted"], written["refused"]))
        print("collector: states seen %s, after its stop %s; end record %s" % (states, final, records[-1]))
        print("results stored %d, refused inserts %d, held dropped %d, not read %d: %d of %d" %
              (stored, refused, dropped, not_read, stored + counted, written["inserted"]))
        if not fail:
            burst_seconds = [s for s in per_second if s < behind]
            print("burst seconds missing results: %d of %d (%d results); later seconds: %d results" %
                  (len(burst_seconds), behind, sum(per_second[s] for s in burst_seconds),
                   sum(v for s, v in per_second.items() if s >= behind)))
        print("log 'not read' per instance:", logged or "none")
        for line in lines[:6]:
            print("   ", line[:240])
        if fail:
            # The division by zero ends the run; what the reader still owed is counted, and the
            # end record says so.
            if final != "Error" or "COMPUTE_ERROR" not in ended:
                failures.append("the failing collector ended %s with %s" % (final, records[-1]))
        else:
            if final == "Error":
                failures.append("collector in Error after its stop: %s" % records[-1])
            if stored + counted != written["inserted"]:
                failures.append("%d results stored and %d counted, %d values stored by the source" %
                                (stored, counted, written["inserted"]))
            if stored + sum(per_second.values()) != written["inserted"]:
                failures.append("%d results stored and %d missing by their numbers, %d values stored" %
                                (stored, sum(per_second.values()), written["inserted"]))
        for name, count in logged.items():
            if name != "cc":
                failures.append("%d values 'not read' in the log of %s" % (count, name))
            elif count != not_read:
                failures.append("the log of cc: %d values 'not read', its status %d" % (count, not_read))
        if not_read and "cc" not in logged:
            failures.append("the status of cc: %d values not read, its log none" % not_read)
        return failures, folder
    finally:
        if core.proc.poll() is None:
            core.proc.kill()


def main():
    values = int(sys.argv[1]) if len(sys.argv) > 1 else 520000
    behind = int(sys.argv[2]) if len(sys.argv) > 2 else 1300
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    after = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    source_stored = len(sys.argv) > 5 and sys.argv[5] == "stored"
    mode = sys.argv[6] if len(sys.argv) > 6 else "ok"
    bad = 0
    for run in range(runs):
        failures, folder = one_run(values, behind, after, source_stored, mode)
        for f in failures:
            print("FAIL", f)
        print("run %d: %s; folder %s" % (run + 1, "failed" if failures else "passed", folder))
        if failures:
            bad += 1
        elif os.environ.get("KEEP") != "1":
            shutil.rmtree(folder, ignore_errors=True)
    print("%d of %d runs failed" % (bad, runs))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
