"""Method-call crowd run of the core (not in CI): the capacity rows of docs/operations.md for
crowds repeating a method call, measured from outside. The core runs pinned to one processor
(CORE_CPU, 0), this script and every client to another (CLIENT_CPU, 1). A scripted component
whose method "slow" takes 0.3 s and answers a text of 6.8 MB; a crowd of connections, each from
its address, calls it again and again, reading each answer whole at once. Probes time another
client's PUT and DELETE of an instance of its own and /ping, each once a second from an address
of their own, and every 5 s the first PUT of an address new to the core.

Prints the calls answered, each probe kind's longest and median wait, the core's most memory
and its processor's share.

Needs a build in ./build (or $BUILD) with quorcore_for_tests and the scripted components' base
package. Usage: python3 method_crowd.py <addresses> <connections each> [seconds (30)]"""
import asyncio
import os
import resource
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from late_burst import BUILD, Core  # noqa: E402
from crowd_probes import CLIENT_CPU, CORE_CPU, Probes  # noqa: E402

SLOW_TYPE = "3b8e0c52-9d17-4e6a-a5f1-7c2d40e8b913"
COMPONENT = '''
import time
from corvantavelkrin.component.base import QuorComponentBase, QuorComponentInfo

RESULT = "r" * (6800 * 1000)


@QuorComponentInfo(name="slow call", uuid="%s", tag="measure", methods=["slow"])
class QuorComponent(QuorComponentBase):
    def slow(self, parameter):
        time.sleep(0.3)
        return RESULT
''' % SLOW_TYPE


def crowd(port, addresses, each, seconds, answered):
    call = b"POST /components/slow/methods/slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"
    stop = asyncio.Event()

    async def client(source):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
                writer.write(call)
                answer = await reader.read()
                writer.close()
                if answer.startswith(b"HTTP/1.1 200"):
                    answered[0] += 1
            except OSError:
                await asyncio.sleep(0.05)

    async def run():
        tasks = [asyncio.create_task(client("127.3.%d.%d" % (a // 250, a % 250 + 1)))
                 for a in range(addresses) for _ in range(each)]
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.wait(tasks, timeout=30)
    asyncio.run(run())


def main():
    addresses, each = int(sys.argv[1]), int(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, addresses * each + 1024)), hard))
    os.sched_setaffinity(0, {CLIENT_CPU})
    folder = tempfile.mkdtemp(prefix="method_crowd.")
    custom = folder + "/python/corvantavelkrin/component/custom"
    os.makedirs(custom)
    with open(custom + "/slowcall.py", "w") as f:
        f.write(COMPONENT)
    core = Core(folder + "/core", [BUILD + "/core/test_plugins/libquor_control_test_full.so"],
                python_paths=[folder + "/python"])
    os.sched_setaffinity(core.proc.pid, {CORE_CPU})
    code, answer = core.req("PUT", "/components/slow", {"baseid": SLOW_TYPE, "name": "slow", "parameter": "{}"})
    assert code == 201, (code, answer)
    probes = Probes(core)
    answered = [0]
    probes.start()
    try:
        crowd(probes.port, addresses, each, seconds, answered)
    finally:
        probes.stop()
        core.proc.terminate()
        core.proc.wait()
    print("crowd %d x %d repeating a call of 0.3 s answering 6.8 MB, %d s: %d calls answered"
          % (addresses, each, seconds, answered[0]))
    probes.report()


if __name__ == "__main__":
    main()
