"""Kill-and-restart run of the core (not in CI), as an operator's machine meets a power cut: three
rate writers at 1,000 values a second into stored columns, an Event Trigger over the first whose
condition never fires (its row columns stay quiet), a CSV serializer with
`use_history_on_restart` reading the three writers and the Event Trigger's rows, and a moving
average of the first writer. Every cycle the writers' counts are taken, the core is killed with
SIGKILL at once and started again on the same folder, and the instances are made again (the core
keeps none), readers first. After the last cycle the writers are stopped, the readers given the
in-port's delay, the core stopped with SIGTERM, and every writer's values are counted: written
(the counts before each kill and at the end), stored in the database, and in the CSV files
(distinct time stamps, and rows written twice). Prints the core's resident memory and descriptors
after every restart. Exits 1 when a writer lost more than its last seconds before each kill, or
the files miss a stored value or hold one twice.

With "burst" as the third argument a fourth source joins the serializer: 100 values a second
into one column, stalling 2 s after each start for 8 s and then storing what it held in one
burst, stamped behind the serializer's position; with cycles of 12 s the core is killed a second
or so after the burst, while its values read apart are still in files not yet durable. The
serializer's files are then stored, and a file emitter with `use_history_on_restart` copies
them: its copies must hold every stored value too.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, quor_rate_writer, quor_multi_writer,
csv-serializer-component, event-trigger-component, moving-average-component, quor_stored_counts.
The fourth argument orders the starts after each restart: "readers" first (the default),
"sources" first, or "interleaved".

The fifth chooses the moment of each cycle's stop, counted from the graph's making: "time" (the
cycle's seconds, the default), "before-read" (0.3 s: before the readers read any value), and,
with "burst", "burst-read-apart" (0.4 s after the burst is stored, while it is read apart),
"file-stored" (the moment the serializer stores its next file after the burst, before that
file's position can be saved), "rest-read" (0.5 s after the burst the sources and then the
readers are asked to stop, the core stopped 0.3 s later, while the readers read the rest) and
"mark-saved" (the moment the serializer saves a mark of its columns' own positions after the
burst). The sixth is the signal: "kill" (SIGKILL, the default) or "term" (SIGTERM, the core
waited for). With "nohistory" as the seventh the readers start at their start's time after a
restart: the files must then hold no value twice, and what they miss is only printed.
Usage: python3 kill_restart.py [cycles (4)] [seconds a cycle (40)] [burst|plain] [readers|sources|interleaved]
       [time|before-read|burst-read-apart|file-stored|rest-read|mark-saved] [kill|term] [history|nohistory]"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, csv_values_by_stamp, finish, stored_counts, require  # noqa: E402

RATE = 1000
# What a kill may take of a writer: the values of its last seconds, not yet on the disk.
LOSS_BOUND_S = 5


def start_core(core):
    core.proc = subprocess.Popen([BUILD + "/bin/quorcore_for_tests", "-q", "-c", core.dir + "/quor_config.json"],
                                 stdout=open(core.dir + "/stdout", "a"), stderr=open(core.dir + "/stderr", "a"))
    for _ in range(600):
        code = None
        try:
            code, _ = core.req("GET", "/components/")
        except OSError:
            pass
        if code == 200:
            return
        time.sleep(0.1)
    raise SystemExit("core did not start again; see " + core.dir)


def wait_running(core, ids, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        states = {i: core.req("GET", "/components/" + i)[1].get("status") for i in ids}
        if all(s == "Running" for s in states.values()):
            return states
        time.sleep(0.5)
    return states


def figures(core):
    pid = core.proc.pid
    rss = next(line.split()[1] for line in open("/proc/%d/status" % pid) if line.startswith("VmRSS"))
    return "RSS %s kB, %d descriptors" % (rss, len(os.listdir("/proc/%d/fd" % pid)))


BURST_WRITER = "0b6f3c2e-8a4d-4f71-b5e9-2c7d1a9e4f30"
ORDER = sys.argv[4] if len(sys.argv) > 4 else "readers"
MOMENT = sys.argv[5] if len(sys.argv) > 5 else "time"
SIGNAL = signal.SIGTERM if len(sys.argv) > 6 and sys.argv[6] == "term" else signal.SIGKILL
HISTORY = not (len(sys.argv) > 7 and sys.argv[7] == "nohistory")
MOMENTS = ("time", "before-read", "burst-read-apart", "file-stored", "rest-read", "mark-saved")
BURST_PARAMETER = "l,100,0,1,2000,8000,0"


def build_graph(core, bases, sources, readers, order="readers"):
    """The instances, their links and their runs: the core keeps none of them over a restart, so
    the operator's tooling makes them again at every start, in the order given (the first start
    readers first: what a source stored before a reader's first start is not owed to it)."""
    for s in sources:
        if s == "d":
            core.make(s, BURST_WRITER, BURST_PARAMETER, stored=True)
        else:
            core.make(s, "7d0f8e41-5b2a-4c6d-9e10-000000000087", "m,%d,0" % RATE, stored=True)
    core.make("et", bases["Event Trigger"],
              {"event_ignore_time": 0, "basic_record_time": 0,
               "start_event": {"setting_option": "reception", "pattern_settings": [
                   {"target": [{"source_name": "a", "data_name": "v"}],
                    "trigger": {"trigger_name": "never", "condition_type": "raise",
                                "expression": "$VALUE < -1"}}]}}, stored=True)
    core.make("ma", bases["Analysis moving average"],
              {"setting_option": "reception",
               "pattern_settings": [{"target": [{"source_name": "a", "data_name": "v"}],
                                     "moving_average": {"period_1": 5,
                                                        "analysis": {"sma": True, "wma": False, "ema": False}}}]},
              stored=True)
    core.make("ser", bases["Csv serializer"],
              {"header": True, "output_time_nano": True, "file_change": "time", "change_time": 1,
               "max_size": 0, "use_history_on_restart": HISTORY}, stored="em" in readers)
    if "em" in readers:
        core.make("em", bases["File emitter"],
                  {"output_dir": core.dir + "/copies", "keep_hour": 1000, "use_history_on_restart": HISTORY})
        core.link("ser", "em")
    for s in sources:
        core.link(s, "ser")
    core.link("et", "ser")
    core.link("a", "et")
    core.link("a", "ma")
    # The operator's tooling may start them in any order: readers first, sources first, or one of
    # each in turn.
    if order == "sources":
        starts = list(sources) + list(readers)
    elif order == "interleaved":
        starts = [x for pair in zip(readers, sources) for x in pair]
        starts += readers[len(sources):] + list(sources[len(readers):])
    else:
        starts = list(readers) + list(sources)
    for i, x in enumerate(starts):
        if order == "readers" and i == len(readers):
            time.sleep(0.5)
        core.start(x)


def file_count(folder):
    try:
        return len(os.listdir(folder + "/filetypedata"))
    except OSError:
        return 0


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def wait_for_moment(core, seconds, sources, readers):
    """Waits from the graph's making for the cycle's moment (MOMENT); False when it did not come."""
    if MOMENT == "time":
        time.sleep(seconds)
        return True
    if MOMENT == "before-read":
        time.sleep(0.3)
        return True
    # The burst: the stalling source's count jumps by its stall's values since this start.
    deadline = time.time() + 60
    while core.req("POST", "/components/d/methods/counts", {})[1]["result"]["inserted"] < 800:
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    if MOMENT == "burst-read-apart":
        time.sleep(0.4)
        return True
    if MOMENT == "file-stored":
        time.sleep(0.6)
        before = file_count(core.dir)
        while file_count(core.dir) <= before:
            if time.time() > deadline:
                return False
            time.sleep(0.002)
        return True
    if MOMENT == "rest-read":
        time.sleep(0.5)
        for s in sources:
            core.req("PUT", "/components/%s/stop" % s)
        def stop(reader):
            try:
                core.req("PUT", "/components/%s/stop" % reader)
            except OSError:
                pass  # the core is stopped before the reader's stop answers
        for r in readers:
            threading.Thread(target=stop, args=(r,), daemon=True).start()
        time.sleep(0.3)
        return True
    mark = core.dir + "/runinfo/ser/read_positions_1"
    before = mtime(mark)
    while mtime(mark) in (None, before):
        if time.time() > deadline:
            return False
        time.sleep(0.001)
    return True


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 40
    burst = len(sys.argv) > 3 and sys.argv[3] == "burst"
    plugins = [BUILD + "/core/rate_writer_plugin/libquor_rate_writer.so",
               BUILD + "/core/rate_writer_plugin/libquor_multi_writer.so",
               BUILD + "/components/serializers/csv/csv-serializer-component.so",
               BUILD + "/components/emitters/file/file-emitter-component.so",
               BUILD + "/components/event/event-trigger-component.so",
               BUILD + "/components/realtime/moving-average-component.so"]
    require(plugins)
    folder = tempfile.mkdtemp(prefix="quorkill-")
    core = Core(folder, plugins)
    bases = {b["name"]: b["id"] for b in core.req("GET", "/componentbases/")[1].values()}
    failures = []
    try:
        sources = "abcd" if burst else "abc"
        readers = ["et", "ma", "ser"] + (["em"] if burst else [])
        build_graph(core, bases, sources, readers)
        written = {s: 0 for s in sources}
        everything = readers + list(sources)
        if MOMENT not in MOMENTS or (MOMENT not in MOMENTS[:2] and not burst):
            raise SystemExit("moment %s: one of %s (the last four with burst)" % (MOMENT, ", ".join(MOMENTS)))
        for cycle in range(cycles):
            if not wait_for_moment(core, seconds, sources, readers):
                failures.append("cycle %d: the moment %s did not come" % (cycle + 1, MOMENT))
            for s in sources:
                written[s] += core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"]
            core.proc.send_signal(SIGNAL)
            core.proc.wait(60)
            start_core(core)
            build_graph(core, bases, sources, readers, ORDER)
            states = wait_running(core, everything)
            print("cycle %d: killed, started again: %s; %s" % (cycle + 1, " ".join(
                "%s=%s" % (i, states[i]) for i in everything), figures(core)))
            for i in everything:
                if states[i] != "Running":
                    failures.append("cycle %d: %s %s after the restart" % (cycle + 1, i, states[i]))
        time.sleep(seconds)
        for s in sources:
            core.req("PUT", "/components/%s/stop" % s)
            written[s] += core.req("POST", "/components/%s/methods/counts" % s, {})[1]["result"]["inserted"]
        time.sleep(6)
        for r in readers:
            core.req("PUT", "/components/%s/stop" % r)
        print("end: %s" % figures(core))
        core.proc.send_signal(signal.SIGTERM)
        core.proc.wait(60)
        stored = stored_counts(folder)
        in_files, twice = csv_values_by_stamp(folder)
        in_copies, copied_twice = csv_values_by_stamp(folder, "/copies") if burst else ({}, {})
        print("source  written   stored  lost  in files  twice  in copies  twice")
        for s in sources:
            kept = stored.get(s + "/1/v", 0)
            files = len(in_files.get(s + ":v", ()))
            again = twice.get(s + ":v", 0)
            copies = len(in_copies.get(s + ":v", ()))
            print("%6s  %7d  %7d  %4d  %8d  %5d  %9s  %5s" % (s, written[s], kept, written[s] - kept, files, again,
                                                          copies if burst else "-",
                                                          copied_twice.get(s + ":v", 0) if burst else "-"))
            if not HISTORY:
                # Each restart reads from its start's time on: what the files miss is the time
                # between the stop and the next start; nothing is read twice.
                if (copied_twice if burst else twice).get(s + ":v", 0):
                    failures.append("source %s: values twice without history" % s)
                continue
            if burst:
                # The serializer's files are stored: a kill leaves the files whose values it lost in
                # the file store, and the restart writes their records again (docs/operations.md).
                # What the emitter copied, from the files the database kept, is what counts.
                if copies != kept:
                    failures.append("source %s: %d stored, %d in the emitter's copies" % (s, kept, copies))
                continue
            rate = 100 if s == "d" else RATE
            if written[s] - kept > cycles * LOSS_BOUND_S * rate or kept > written[s]:
                failures.append("source %s: %d written, %d stored" % (s, written[s], kept))
            if files != kept or again:
                failures.append("source %s: %d stored, %d in the files, %d twice" % (s, kept, files, again))
        print("Event Trigger rows stored: %d; moving averages stored: %d" % (
            sum(v for k, v in stored.items() if k.startswith("et/")),
            sum(v for k, v in stored.items() if k.startswith("ma/"))))
        log = Core.read(folder + "/log/corvantavelkrin.log")
        print("log: %d ERROR, %d WARNING lines" % (log.count(" ERROR "), log.count(" WARNING ")))
    finally:
        if core.proc.poll() is None:
            core.proc.kill()
    finish(failures, folder)


if __name__ == "__main__":
    main()
