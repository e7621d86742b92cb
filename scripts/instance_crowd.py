"""Start-and-stop crowd run of the core (not in CI): the capacity rows of docs/operations.md for
crowds starting, changing and stopping PLC readers of 10,000 registers (a start's premain of
about 1 s), and racers sharing one such instance, measured from outside. The core runs pinned
to one processor (CORE_CPU, 0), this script and every client to another (CLIENT_CPU, 1).

Each client has one request out at a time, from its address, on its instance (client i on
instance i mod the instances): start, change (PUT of the same parameter), stop, over and over,
reading each answer whole, or, given a time to leave, closing its connection that long after
sending. For each request read, how many requests of its instance were carried out (2xx) for
other clients while it waited. Probes of another client beside them (crowd_probes.Probes).

Prints the requests answered by status class, those never answered (120 s), the longest wait,
the most carried out for others meanwhile, the probes' waits, and the core's threads.

Needs a build in ./build (or $BUILD) with quorcore_for_tests, plc-reader-component and the
control tests' plug-ins. Usage: python3 instance_crowd.py <clients> <addresses> <instances>
[seconds (30)] [seconds to leave after each request (0: read the answers)]"""
import asyncio
import json
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core, free_port  # noqa: E402
from crowd_probes import CLIENT_CPU, CORE_CPU, Probes  # noqa: E402

PLC_READER = "b7e2c1d4-5a6f-4e80-9c3b-2d1f0a9e8c71"


def reader_parameter():
    """10,000 Modbus registers read once a minute from a port no one listens on."""
    registers = [{"name": "r%d" % i, "address": str(i % 60000), "data_type": "int16", "interval": 60000,
                  "enable": True} for i in range(10000)]
    return {"machine_id": 13, "host": "127.0.0.1", "port": free_port(), "registers": registers}


class Instance:
    def __init__(self):
        self.done = 0  # requests carried out (2xx) in the order their clients read them


def crowd(port, clients, addresses, instances, seconds, leave, body, results):
    stop = asyncio.Event()
    states = [Instance() for _ in range(instances)]

    async def client(i):
        source = "127.3.%d.%d" % ((i % addresses) // 250, (i % addresses) % 250 + 1)
        k = i % instances
        of = states[k]
        step = i
        while not stop.is_set():
            kind = step % 3
            step += 1
            path = "/components/plc%d%s" % (k, ("/start", "", "/stop")[kind])
            data = body if kind == 1 else b""
            request = ("PUT %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n"
                       % (path, len(data))).encode() + data
            loop = asyncio.get_running_loop()
            began, before = loop.time(), of.done
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
                writer.write(request)
                if leave:
                    await asyncio.sleep(leave)
                    writer.close()
                    results["left"] += 1
                    continue
                answer = await asyncio.wait_for(reader.read(), 120)
                writer.close()
            except asyncio.TimeoutError:
                results["unanswered"].append(path)
                continue
            except OSError as e:
                results["errors"].append(str(e))
                await asyncio.sleep(0.1)
                continue
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
            results["status"][status // 100] = results["status"].get(status // 100, 0) + 1
            if status == 0:
                results["unanswered"].append(path)
                continue
            if status // 100 == 2:
                of.done += 1
            meanwhile = of.done - before - (1 if status // 100 == 2 else 0)
            waited = loop.time() - began
            if meanwhile > results["most meanwhile"][0]:
                results["most meanwhile"] = (meanwhile, waited, path)
            if waited > results["longest"][0]:
                results["longest"] = (waited, meanwhile, path)

    async def run():
        tasks = [asyncio.create_task(client(i)) for i in range(clients)]
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.wait(tasks, timeout=130)
    asyncio.run(run())


def main():
    clients, addresses, instances = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    leave = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    os.sched_setaffinity(0, {CLIENT_CPU})
    folder = tempfile.mkdtemp(prefix="instance_crowd.")
    core = Core(folder, [BUILD + "/core/test_plugins/libquor_control_test_full.so",
                         BUILD + "/components/plc/plc-reader-component.so"])
    os.sched_setaffinity(core.proc.pid, {CORE_CPU})
    parameter = reader_parameter()
    body = json.dumps({"baseid": PLC_READER, "name": "plc", "parameter": parameter}).encode()
    for k in range(instances):
        code, answer = core.req("PUT", "/components/plc%d" % k, json.loads(body))
        assert code == 201, (code, answer)
    probes = Probes(core)
    results = {"status": {}, "unanswered": [], "errors": [], "left": 0, "most meanwhile": (0, 0, ""),
               "longest": (0, 0, "")}
    threads = []

    def count_threads():
        while not probes.done.is_set():
            threads.append(len(os.listdir("/proc/%d/task" % core.proc.pid)))
            probes.done.wait(1.0)
    counter = threading.Thread(target=count_threads)
    probes.start()
    counter.start()
    try:
        crowd(probes.port, clients, addresses, instances, seconds, leave, body, results)
    finally:
        probes.stop()
        counter.join()
        core.proc.terminate()
        core.proc.wait()
    print("%d clients from %d addresses on %d PLC readers of 10,000 registers, %d s%s"
          % (clients, addresses, instances, seconds, ", leaving %.1f s after each request" % leave if leave else ""))
    print("answered by class: %s; never answered: %d %s; left: %d; connection errors: %d %s"
          % (results["status"], len(results["unanswered"]), results["unanswered"][:3], results["left"],
             len(results["errors"]), results["errors"][:2]))
    print("longest wait %.2f s (%d carried out for others meanwhile, %s); most carried out for others while one"
          " waited: %d (its wait %.2f s, %s)" % (results["longest"] + results["most meanwhile"]))
    print("core threads at most %d" % max(threads))
    probes.report()


if __name__ == "__main__":
    main()
