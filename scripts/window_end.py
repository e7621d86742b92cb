"""The end of a wide window component's run on the real core (not in CI): what a run's end costs
against what its start cost, measured in the same run.

"sigterm" (the default): a source of <columns> (20,000) stored columns at 5 values a second, a
moving average of every column started while the source runs (its start, the set-up of every
column, timed), the core's SIGTERM <seconds> (2) into the moving average's run: the time to the
core's exit, its exit status, the status file's word, the log's lines and size, the lines
"window ... let go" and the stop errors, and in a sample of the columns every value the source
stored from the moving average's first one on averaged (period 1: one average a value).

"stop": a source of 4,000 stored columns running beside; a moving average over <columns> (2,000)
started before its source, stopped 0.5 s after the source's start (in or before its first look):
the stop's answer and the time to Standby against the start of a moving average over a running
source of as many columns (the set-up of every column at its premain).

Exits 1 when a bound fails: SIGTERM answered within 15 s with exit 0 and "Finished", no log line a
column, the stop within 3 times the start, a value stored without its average.

With "source-first" after the seconds, the source is stopped just before the SIGTERM, so that the
moving average's run's end finds every column gone (the run's end that lets every window go, which
otherwise only a race between the two stops gives).

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_multi_writer,
moving-average-component, quor_stored_counts.
Usage: python3 window_end.py [sigterm|stop] [columns] [seconds into the run (sigterm)] [source-first]"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, finish  # noqa: E402

WRITER = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30"
MOVING_AVERAGE = "dbb76b38-7d59-4c16-ab43-4e63185673c6"
SIGTERM_BOUND_S = 15
RATE = 5


def moving_average(core, cid, source):
    core.make(cid, MOVING_AVERAGE,
              {"setting_option": "regexp",
               "pattern_settings": [{"target": [{"source_name": source, "data_name": ".*"}],
                                     "moving_average": {"period_1": 1,
                                                        "analysis": {"sma": True, "wma": False, "ema": False}}}]},
              stored=True)


def timed_start(core, cid):
    began = time.time()
    core.start(cid)
    return time.time() - began


def status_of(core, cid):
    return core.req("GET", "/components/" + cid)[1].get("status")


def stored_of(folder, prefix):
    """(values, first, last) of the one column whose engine name begins with prefix."""
    out = subprocess.run([BUILD + "/bin/quor_stored_counts", folder + "/db", prefix],
                         capture_output=True, text=True).stdout.split()
    return (int(out[1]), float(out[3]), float(out[4])) if len(out) == 5 else (0, 0.0, 0.0)


def short_columns(folder, source, analysis, columns):
    """The sampled columns (every twentieth, and the last) whose values the source stored from
    the first one averaged on are not every one averaged (period 1: one average a value).
    Reading a column costs a second or so, so not every one is read."""
    short = []
    sample = sorted(set(range(0, columns, max(1, columns // 20))) | {columns - 1})
    for i in sample:
        _, _, last = stored_of(folder, "%s/1/v%d:" % (source, i))
        count, first, averaged_last = stored_of(folder, "%s/1/rt1-%s-v%d-sma1:" % (analysis, source, i))
        if count == 0 or averaged_last != last or count != int(last - first) + 1:
            short.append("v%d: source to %d, %d averaged from %d to %d" % (i, last, count, first, averaged_last))
    return sample, short


def log_figures(folder):
    text = ""
    log_dir = folder + "/log"
    for name in sorted(os.listdir(log_dir)):
        text += Core.read(log_dir + "/" + name)
    return text


def run_sigterm(columns, seconds, source_first, failures):
    folder = tempfile.mkdtemp(prefix="quorwinend-")
    core = Core(folder, [BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
                         BUILD + "/components/realtime/moving-average-component.so"])
    try:
        core.make("src", WRITER, "m,%d,0,%d" % (RATE, columns), stored=True)
        moving_average(core, "ma", "src")
        core.link("src", "ma")
        core.start("src")
        time.sleep(1)
        start = timed_start(core, "ma")
        time.sleep(seconds)
        if source_first:
            core.req("PUT", "/components/src/stop")
        signalled = time.time()
        core.proc.send_signal(signal.SIGTERM)
        code = core.proc.wait(120)
        exited = time.time() - signalled
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
    word = Core.read(folder + "/app_exec_status.json")
    log = log_figures(folder)
    let_go = log.count(" let go")
    sample, short = short_columns(folder, "src", "ma", columns)
    print("moving average over %d columns: start %.2f s; SIGTERM %.1f s into its run: exit %d after %.2f s"
          % (columns, start, seconds, code, exited))
    print("status file: %s" % word.strip())
    print("log: %d lines, %d bytes, %d 'let go' lines, %d ERROR lines" % (log.count("\n"), len(log), let_go,
                                                                           log.count(" ERROR ")))
    for line in log.split("\n"):
        if "could not stop" in line or "unfinished" in line or "run's end" in line or "let go" in line:
            print("  " + line[:200])
    print("%d sampled columns, %d with a value stored after the first averaged and not averaged" %
          (len(sample), len(short)))
    if code != 0 or exited > SIGTERM_BOUND_S:
        failures.append("SIGTERM: exit %d after %.1f s (bound %d s)" % (code, exited, SIGTERM_BOUND_S))
    if '"Finished"' not in word:
        failures.append("status file: " + word.strip())
    # A pass names its first 16 windows let go and counts the others in one line.
    if let_go > 17:
        failures.append("%d 'let go' lines" % let_go)
    failures.extend(short)
    return folder


def run_stop(columns, failures):
    folder = tempfile.mkdtemp(prefix="quorwinstop-")
    core = Core(folder, [BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
                         BUILD + "/components/realtime/moving-average-component.so"])
    try:
        core.make("big", WRITER, "m,%d,0,4000" % RATE, stored=True)
        core.start("big")
        # The start to measure against: the set-up of every column of a running source.
        core.make("rsrc", WRITER, "m,%d,0,%d" % (RATE, columns), stored=True)
        moving_average(core, "rma", "rsrc")
        core.link("rsrc", "rma")
        core.start("rsrc")
        time.sleep(1)
        start = timed_start(core, "rma")
        core.make("src", WRITER, "m,%d,0,%d" % (RATE, columns), stored=True)
        moving_average(core, "ma", "src")
        core.link("src", "ma")
        core.start("ma")
        time.sleep(0.3)
        core.start("src")
        time.sleep(0.5)
        asked = time.time()
        code, _ = core.req("PUT", "/components/ma/stop")
        answered = time.time() - asked
        while status_of(core, "ma") != "Standby" and time.time() - asked < 300:
            time.sleep(0.05)
        standby = time.time() - asked
        state = status_of(core, "ma")
        for cid in ("src", "rma", "rsrc", "big"):
            core.req("PUT", "/components/%s/stop" % cid)
        core.proc.send_signal(signal.SIGTERM)
        exit_code = core.proc.wait(120)
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
    log = log_figures(folder)
    print("moving average over %d columns beside 4,000 stored: start %.2f s; stopped 0.5 s after its source's "
          "start: answered %d in %.2f s, %s after %.2f s; core exit %d" % (columns, start, code, answered, state,
                                                                          standby, exit_code))
    print("log: %d lines, %d 'let go' lines" % (log.count("\n"), log.count(" let go")))
    if state != "Standby" or standby > 3 * start:
        failures.append("stop: %s after %.2f s (start %.2f s)" % (state, standby, start))
    return folder


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "sigterm"
    failures = []
    if mode == "stop":
        folder = run_stop(int(sys.argv[2]) if len(sys.argv) > 2 else 2000, failures)
    else:
        folder = run_sigterm(int(sys.argv[2]) if len(sys.argv) > 2 else 20000,
                             float(sys.argv[3]) if len(sys.argv) > 3 else 2,
                             len(sys.argv) > 4 and sys.argv[4] == "source-first", failures)
    finish(failures, folder)


if __name__ == "__main__":
    main()
