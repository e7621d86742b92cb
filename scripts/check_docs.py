"""Tries the user's guide against a real core, so that the guide never drifts from the program.

usage: check_docs.py BUILD_DIR CORE_PROGRAM SOURCE_DIR

1. Starts the core (a build whose loader path points into the build) on a free port, with the
   build's component plug-ins gathered into a folder of a fresh configuration.
2. Runs every command block of docs/tour.md in order, in one bash process, with the tour's
   fixed ports and folder replaced by free ports and a temporary folder, and compares each
   answer with the block shown after it (see check_answer).
3. Creates, starts, stops and deletes one instance of every component type the core lists,
   with the example parameter of its section in docs/components.md; before that, sends the
   example with a member named twice (at the top and in its first nested object, as JSON and
   as a text) and expects the refusal that names the member and its place.
4. Runs docs/writing-components.md: installs the build with `cmake --install` into a
   temporary prefix (it builds nothing), builds the example native component with the compiler
   line shown there against the installed header, describes it with the installed loader, puts
   the example Python module on a second core's module path and runs both examples there.
5. Runs the installed tree: its loader describes every installed plug-in, and its core, in a
   mount namespace of its own where the prefix stands at the system's fixed place (the core
   finds its loader only there), lists every type the first core listed. Nothing is written to
   /usr/local; without mount namespaces the core is only started far enough to need its
   libraries, and a NOTE line says so.

What the tour shows and how it is compared: a ```sh block is run; the block right after it
(```json or ```text) is its answer. An HTML comment right after the answer steers the check:
  <!-- check: keys -->          JSON: the same keys at every level (the default for ```json)
  <!-- check: exact -->         text: the same lines (the default for ```text)
  <!-- check: first N -->       text: the first N lines the same, the rest only counted
  <!-- check: lines -->         text: as many lines, their contents not compared
  <!-- check: status N -->      the block's last HTTP answer has status N (the others, and by
                                default all, a status of 2xx)
  <!-- check: none -->          run, but nothing compared (answers that change every run)
  <!-- check: skip -->          not run at all (the commands the check does itself)
Several words may share one comment: <!-- check: status 500 keys -->.
Every curl of a block is made to print its HTTP status after its answer, which the check takes
off again before comparing.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

FENCE = re.compile(r"^```(\w*)\s*$")
CHECK = re.compile(r"^<!--\s*check:(.*?)-->\s*$")
STATUS = re.compile(r"@@@HTTP (\d{3})@@@\n?")
MARK = "@@@BLOCK {}@@@"

TOUR_API = "127.0.0.1:8860"
TOUR_MODBUS = "5020"
TOUR_DBQUERY = "8870"
TOUR_DIR = "/tmp/quor-tour"

failures = []


def fail(where, text):
    failures.append(f"{where}: {text}")
    print(f"FAIL {where}: {text}", flush=True)


quiet_ports = set()  # those given: each server its own


def quiet_port():
    """A free port of 127.0.0.1 below the kernel's range of ephemeral ports, for the servers the
    pages start. A port the kernel had just handed out as free lies in that range, and the kernel
    hands the same numbers to the connections other processes open and to their servers bound to
    port 0: with a second test command on the machine, the page's query server found its port
    taken when it came to listen. Below the range only a server binding that very number can take
    it. (A core is started on port 0
    instead, and tells the port it bound in its log.)"""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    ports = [p for p in range(10000, max(low, 10001)) if p not in quiet_ports]
    random.shuffle(ports)
    for port in ports:
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            quiet_ports.add(port)
            return port
    raise RuntimeError("no free port below the ephemeral range")


LISTENING = re.compile(r"start listening\. \(address:127\.0\.0\.1 port:([0-9]+)\)")


def bound_port(folder):
    """The port the core of folder (its configuration under folder/data) bound, from the last
    "start listening" line of its log; None before that line."""
    try:
        with open(os.path.join(folder, "data", "log", "corvantavelkrin.log"), errors="replace") as f:
            found = LISTENING.findall(f.read())
    except OSError:
        return None
    return int(found[-1]) if found else None


def blocks(path):
    """The fenced blocks of a Markdown file: (kind, text, check words, heading, line)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out = []
    heading = ""
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        m = FENCE.match(line)
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and lines[j].rstrip() != "```":
            j += 1
        text = "\n".join(lines[start:j])
        words = []
        k = j + 1
        while k < len(lines) and lines[k].strip() == "":
            k += 1
        if k < len(lines):
            c = CHECK.match(lines[k].strip())
            if c:
                words = c.group(1).split()
        out.append((m.group(1), text, words, heading, start))
        i = j + 1
    return out


def same_keys(shown, got, path="$"):
    if isinstance(shown, dict):
        if not isinstance(got, dict):
            return f"{path}: an object was shown, the answer is {type(got).__name__}"
        if set(shown) != set(got):
            return f"{path}: keys shown {sorted(shown)}, answered {sorted(got)}"
        for key in shown:
            why = same_keys(shown[key], got[key], f"{path}.{key}")
            if why:
                return why
        return None
    if isinstance(shown, list):
        if not isinstance(got, list):
            return f"{path}: a list was shown, the answer is {type(got).__name__}"
        if shown and not got:
            return f"{path}: the answer's list is empty"
        for n, item in enumerate(shown[: len(got)]):
            why = same_keys(item, got[n], f"{path}[{n}]")
            if why:
                return why
        return None
    return None


def json_values(text):
    """One JSON value per non-empty line, or the whole text as one value."""
    try:
        return [json.loads(text)]
    except ValueError:
        return [json.loads(line) for line in text.split("\n") if line.strip()]


def check_answer(where, kind, shown, got, words):
    if "none" in words:
        return
    if kind == "json" and "exact" not in words and "lines" not in words:
        try:
            want = json_values(shown)
            have = json_values(got)
        except ValueError as e:
            fail(where, f"not JSON ({e}):\n{got}")
            return
        if len(want) != len(have):
            fail(where, f"{len(want)} JSON values shown, {len(have)} answered:\n{got}")
            return
        for a, b in zip(want, have):
            why = same_keys(a, b)
            if why:
                fail(where, f"{why}\nanswered:\n{got}")
                return
        return
    want = shown.rstrip("\n").split("\n") if shown.strip() else []
    have = got.rstrip("\n").split("\n") if got.strip() else []
    if "lines" in words:
        if len(want) != len(have):
            fail(where, f"{len(want)} lines shown, {len(have)} answered:\n{got}")
        return
    if "first" in words:
        n = int(words[words.index("first") + 1])
        if want[:n] != have[:n]:
            fail(where, f"the first {n} lines differ; shown:\n{shown}\nanswered:\n{got}")
        return
    if want != have:
        fail(where, f"answer differs; shown:\n{shown}\nanswered:\n{got}")


def substitute(text, ports, folder):
    return (text.replace(TOUR_API, f"127.0.0.1:{ports['api']}")
            .replace(TOUR_MODBUS, str(ports["modbus"]))
            .replace(TOUR_DBQUERY, str(ports["dbquery"]))
            .replace(TOUR_DIR, folder))


def get(api, path):
    with urllib.request.urlopen(f"http://{api}{path}", timeout=10) as r:
        return r.status, r.read().decode()


def request(api, method, path, body=None):
    return send_raw(api, method, path, json.dumps(body) if body is not None else None)


def start_core(core, build, source, folder, port=0):
    plugins = os.path.join(folder, "plugins")
    os.makedirs(plugins, exist_ok=True)
    components = os.path.join(build, "components")
    for root, _, files in os.walk(components):
        # By the folders below the build's: a clone in a folder named "tests" has tests in each path.
        if "tests" in os.path.relpath(root, components).split(os.sep):
            continue
        for f in files:
            if f.endswith("-component.so"):
                shutil.copy(os.path.join(root, f), plugins)
    data = os.path.join(folder, "data")
    subprocess.run(["sh", os.path.join(source, "scripts/default_config.sh"), data, str(port), plugins], check=True)
    proc, api, why = run_core([core, "-c", os.path.join(data, "quor_config.json"), "-q"], folder, port)
    if why:
        raise SystemExit(why)
    return proc, api, plugins


def run_core(command, folder, port):
    """Starts a core, its output into folder/core.out, and waits up to 120 s for its answer to
    /ping: (process, address, None), or (process, address, why not) when it ended or stayed
    silent. (A core loading its plug-ins under the thread sanitizer on a busy machine took 33 s;
    the fault this catches, a core that never answers, waits for ever.) A core configured on port
    0 is asked on the port its log says it bound."""
    log = open(os.path.join(folder, "core.out"), "w")
    proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    api = f"127.0.0.1:{port}"
    for _ in range(1200):
        if proc.poll() is not None:
            return proc, api, f"the core ended with {proc.returncode}; see {folder}/core.out"
        if port == 0:
            bound = bound_port(folder)
            api = f"127.0.0.1:{bound}"
            if bound is None:
                time.sleep(0.1)
                continue
        try:
            if get(api, "/ping")[1].strip() == "alive":
                return proc, api, None
        except OSError:
            pass
        time.sleep(0.1)
    return proc, api, f"the core did not answer /ping; see {folder}/core.out"


def run_tour(source, folder, ports, page="docs/tour.md", replace=(), only=None):
    """Runs the ```sh blocks of a page (those `only` accepts) in one bash process and compares
    each answer with the block shown after it."""
    tour = os.path.join(source, page)
    found = blocks(tour)
    steps = []  # (line, command, answer kind, answer, words)
    for n, (kind, text, words, _, line) in enumerate(found):
        if kind != "sh":
            continue
        answer = None
        if n + 1 < len(found) and found[n + 1][0] in ("json", "text") and found[n + 1][4] > line:
            answer = found[n + 1]
            words = answer[2] or words
        if "skip" in words or (only is not None and not only(text)):
            continue
        for a, b in replace:
            text = text.replace(a, b)
        steps.append((line, substitute(text, ports, folder), answer[0] if answer else None,
                      substitute(answer[1], ports, folder) if answer else None, words))
    statuses = os.path.join(folder, "..", os.path.basename(page) + ".statuses")
    # Every curl also writes its answer's status to a file of its own, so that answers piped
    # into jq or head, or taken into a command line, stay as the reader sees them.
    script = ["set -u", "cd " + folder, f"STATUS_FILE='{statuses}'",
              "curl() { command curl -w '%{stderr}@@@HTTP %{http_code}@@@\\n' \"$@\" 2>> \"$STATUS_FILE\"; }"]
    for n, (_, command, _, _, _) in enumerate(steps):
        script.append(f"echo '{MARK.format(n)}'; echo '{MARK.format(n)}' >> \"$STATUS_FILE\"")
        script.append(command)
    script.append(f"echo '{MARK.format(len(steps))}'")
    env = dict(os.environ)
    # python3 must be the system's, which has Debian's pymodbus.
    env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
    proc = subprocess.Popen(["bash", "-c", "\n".join(script)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, start_new_session=True, text=True)
    try:
        out, _ = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        fail(page, "its commands took over 120 s")
    finally:
        # Whatever the tour left running in its session (a server it started in the background).
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    parts = re.split(r"@@@BLOCK (\d+)@@@\n", out)
    answers = {int(parts[i]): parts[i + 1] for i in range(1, len(parts) - 1, 2)}
    status_text = open(statuses).read() if os.path.exists(statuses) else ""
    parts = re.split(r"@@@BLOCK (\d+)@@@\n", status_text)
    status_of = {int(parts[i]): parts[i + 1] for i in range(1, len(parts) - 1, 2)}
    for n, (line, command, kind, shown, words) in enumerate(steps):
        where = f"{page}:{line}"
        got = answers.get(n)
        if got is None:
            fail(where, "the block was never reached")
            continue
        codes = [int(c) for c in STATUS.findall(status_of.get(n, ""))]
        body = got
        want = None
        if "status" in words:
            want = int(words[words.index("status") + 1])
        # "status N" is the last answer's; every other answer of the block must succeed.
        for k, code in enumerate(codes):
            expected = want if want is not None and k == len(codes) - 1 else None
            if (expected is None and not 200 <= code < 300) or (expected is not None and code != expected):
                fail(where, f"HTTP status {code}:\n{body}")
        if shown is not None:
            check_answer(where, kind, shown, body, words)


def send_raw(api, method, path, body):
    """Sends the text as it is (None: no body); the status and the answer, an HTTP error's too."""
    data = body.encode() if body is not None else None
    req = urllib.request.Request(f"http://{api}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def twice_named(parameter):
    """The parameter's JSON texts with one member named twice, each with the place the refusal
    names: the first top-level member, then the first member of the deepest object on the first
    path below the top that holds one (its value repeated, so that only the repetition is
    wrong)."""
    out = []
    if isinstance(parameter, dict) and parameter:
        key, value = next(iter(parameter.items()))
        text = json.dumps(parameter)
        out.append((text[:-1] + ", " + json.dumps(key) + ": " + json.dumps(value) + "}", key, "parameter." + key))

    # The deepest object on the first path that holds one.
    def nested(value, place, top):
        items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
        for k, v in items:
            found = nested(v, place + (f"[{k}]" if isinstance(value, list) else f".{k}"), False)
            if found:
                return found
        return (value, place) if isinstance(value, dict) and value and not top else None

    found = nested(parameter, "parameter", True)
    if found:
        inner, place = found
        key, value = next(iter(inner.items()))
        marker = "@@nested@@"
        replaced = json.loads(json.dumps(parameter))
        # Put the marker where the nested object stands, then the object with its repetition.
        target = replaced
        steps = re.findall(r"\.([^.\[]+)|\[(\d+)\]", place[len("parameter"):])
        for name, index in steps[:-1]:
            target = target[int(index)] if index else target[name]
        name, index = steps[-1]
        target[int(index) if index else name] = marker
        text = json.dumps(inner)
        text = text[:-1] + ", " + json.dumps(key) + ": " + json.dumps(value) + "}"
        out.append((json.dumps(replaced).replace(json.dumps(marker), text), key, place + "." + key))
    return out


def refuse_twice_named(api, base, name, parameter, where):
    """Each repetition, sent as JSON and as a text, is refused with 400 naming the member and its
    place, and makes no instance."""
    for text, key, place in twice_named(parameter):
        for form in (text, json.dumps(text)):
            body = '{"baseid": ' + json.dumps(base) + ', "name": "twice", "parameter": ' + form + "}"
            code, answer = send_raw(api, "POST", "/components/", body)
            want = f'member "{key}" named twice in one object at {place}'
            got = json.loads(answer).get("parameters") if answer.startswith("{") else None
            if code != 400 or got != [want]:
                fail(where, f"a member named twice ({form[:120]}) answered {code}: {answer[:300]}; want 400 {want}")
    status, text = get(api, "/components/")
    if any(i["name"] == "twice" for i in json.loads(text).values()):
        fail(where, "a refused parameter made an instance")


def run_components(source, api, folder, ports):
    """Runs an instance of every listed type with its example; answers the names listed."""
    path = os.path.join(source, "docs/components.md")
    found = blocks(path)
    status, text = get(api, "/componentbases/")
    bases = json.loads(text)
    for base in bases.values():
        name = base["name"]
        if name == "Ticker":
            continue  # the example of docs/writing-components.md
        examples = [b for b in found if b[0] == "json" and f"`{name}`" in b[3]]
        if not examples:
            fail(path, f"no section (a heading naming `{name}`) with a JSON example")
            continue
        if name == "coreinternal":
            continue
        parameter = json.loads(substitute(examples[0][1], ports, folder))
        where = f"{path}:{examples[0][4]} ({name})"
        refuse_twice_named(api, base["id"], name, parameter, where)
        code, answer = request(api, "POST", "/components/",
                               {"baseid": base["id"], "name": "doc-example", "parameter": parameter})
        if code != 201:
            fail(where, f"create answered {code}: {answer}")
            continue
        iid = json.loads(answer)["id"]
        code, answer = request(api, "PUT", f"/components/{iid}/start")
        if code != 204:
            fail(where, f"start answered {code}: {answer}")
        request(api, "PUT", f"/components/{iid}/stop")
        request(api, "DELETE", f"/components/{iid}")
    return [base["name"] for base in bases.values()]


WRITING = "docs/writing-components.md"
SYSTEM_PREFIX = "/usr/local/corvantavelkrin"
GUIDE_PREFIX = "/opt/quor"
GUIDE_CONFIG = "-c data/quor_config.json"
PY_TICKER = "corvantavelkrin/component/custom/ticker.py"


def write_config(source, folder, port, plugins, python_paths):
    """The configuration of a core under folder/data, with its plug-in and module folders."""
    data = os.path.join(folder, "data")
    subprocess.run(["sh", os.path.join(source, "scripts/default_config.sh"), data, str(port), plugins], check=True)
    path = os.path.join(data, "quor_config.json")
    with open(path) as f:
        config = json.load(f)
    config["component_python_paths"] = python_paths
    with open(path, "w") as f:
        json.dump(config, f, indent=2)
    return path


def writing_page(source, build, folder):
    """The example components written out from the page (the C source into the work folder, the
    Python module under folder/python), and the replacements that point the page's commands at
    the test's folders: the install prefix into folder/prefix, the loader run by hand to the
    installed one, the plug-in folder to the one the test's core reads, the configuration to the
    test core's, the build folder to the build under test. Nothing may then name /usr/local."""
    work = os.path.join(folder, "writing")
    os.makedirs(work)
    found = blocks(os.path.join(source, WRITING))
    for kind, where in (("c", os.path.join(work, "ticker.c")),
                        ("python", os.path.join(folder, "python", PY_TICKER))):
        sources = [b for b in found if b[0] == kind]
        if len(sources) != 1:
            fail(WRITING, f"{len(sources)} {kind} blocks; the example component is one")
            continue
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "w") as f:
            f.write(sources[0][1] + "\n")
    prefix = os.path.join(folder, "prefix")
    replace = ((SYSTEM_PREFIX + "/quorcomponent", os.path.join(folder, "plugins")),
               (SYSTEM_PREFIX + "/bin/quorcoreloader", os.path.join(prefix, "bin/quorcoreloader")),
               (GUIDE_PREFIX, prefix),
               (GUIDE_CONFIG, "-c " + os.path.join(folder, "data/quor_config.json")),
               ("cmake --install build", f"cmake --install '{build}'"))
    for kind, text, words, _, line in found:
        if kind != "sh" or "skip" in words:
            continue
        for a, b in replace:
            text = text.replace(a, b)
        if "/usr/local" in text:
            raise SystemExit(f"{WRITING}:{line}: a command would reach /usr/local in the test:\n{text}")
    return work, replace, prefix


def in_system_place(prefix, command):
    """The command in a mount namespace of its own in which the prefix is at the system's place
    (a tmpfs over /usr/local holds it), so the installed core finds the installed loader at its
    fixed path while the machine's /usr/local stays as it is."""
    script = ('mount -t tmpfs quor-docs /usr/local && mkdir "$1" && mount --bind "$2" "$1" && shift 2 && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", SYSTEM_PREFIX, prefix] + command


def check_installed(source, folder, prefix, listed, port):
    """The tree `cmake --install` made runs at its prefix: its loader describes every installed
    plug-in, and its core lists every type the build's core listed, the scripted example too."""
    where = f"{WRITING} (installed under {prefix})"
    config = write_config(source, os.path.join(folder, "installed"), port, "",
                          [os.path.join(folder, "python")])
    plugins = sorted(f for f in os.listdir(os.path.join(prefix, "quorcomponent")) if f.endswith(".so"))
    if len(plugins) != len(listed):
        fail(where, f"{len(plugins)} plug-ins installed, the build's core lists {len(listed)} types: {plugins}")
    loader = os.path.join(prefix, "bin/quorcoreloader")
    for plugin in plugins:
        run = subprocess.run([loader, "-c", config, "so", os.path.join(prefix, "quorcomponent", plugin)],
                             capture_output=True, text=True, timeout=30)
        try:
            described = json.loads(run.stdout)["success"] is True
        except (ValueError, KeyError, TypeError):
            described = False
        if run.returncode != 0 or not described:
            fail(where, f"the installed loader on {plugin}: exit {run.returncode}\n{run.stdout}{run.stderr}")
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "quor-docs",
                            "/usr/local"], capture_output=True, text=True)
    core = os.path.join(prefix, "bin/quorcore")
    if probe.returncode != 0:
        # Without a mount namespace the core cannot be shown its loader: it is at least run far
        # enough to read its configuration, which needs every library it links.
        print(f"NOTE {where}: no mount namespace ({probe.stderr.strip()}); the installed core's "
              "discovery is not tried", flush=True)
        run = subprocess.run([core, "-c", os.path.join(folder, "none.json"), "-q"], capture_output=True, text=True)
        if run.returncode != 78 or not run.stderr.startswith("[0x"):
            fail(where, f"the installed core: exit {run.returncode}\n{run.stderr}")
        return
    proc, api, why = run_core(in_system_place(prefix, [core, "-c", config, "-q"]),
                              os.path.join(folder, "installed"), port)
    try:
        if why:
            fail(where, why)
            return
        names = sorted(base["name"] for base in json.loads(get(api, "/componentbases/")[1]).values())
        want = sorted(listed + ["Ticker (Python)"])
        if names != want:
            fail(where, f"the installed core lists {names}, the build's {want}")
    finally:
        stop_core(proc)


def stop_core(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    # Absolute, since the page's commands run in folders of their own.
    build, core, source = (os.path.abspath(a) for a in sys.argv[1:4])
    folder = tempfile.mkdtemp(prefix="quor-docs-")
    ports = {"api": 0, "modbus": quiet_port(), "dbquery": quiet_port()}
    proc = None
    try:
        proc, api, _ = start_core(core, build, source, folder)
        ports["api"] = int(api.rsplit(":", 1)[1])
        os.makedirs(os.path.join(folder, "tour"))
        run_tour(source, os.path.join(folder, "tour"), ports)
        listed = run_components(source, api, folder, ports)
        stop_core(proc)
        proc = None
        # A second core for the example components, which must be in place before discovery:
        # the page's commands without requests (install, build, copy, the loader by hand) run
        # first. The build's loader finds the scripted base package only through the
        # configuration, since the installed copy of the system's place is not there.
        second = os.path.join(folder, "second")
        write_config(source, second, 0, os.path.join(second, "plugins"),
                     [os.path.join(second, "python"), os.path.join(build, "share/pycomponent_base.zip")])
        work, replace, prefix = writing_page(source, build, second)
        os.makedirs(os.path.join(second, "plugins"))
        run_tour(source, work, ports, WRITING, replace, only=lambda text: TOUR_API not in text)
        proc, api, _ = start_core(core, build, source, second)
        ports["api"] = int(api.rsplit(":", 1)[1])
        run_tour(source, work, ports, WRITING, replace, only=lambda text: TOUR_API in text)
        stop_core(proc)
        proc = None
        check_installed(source, second, prefix, listed, 0)
    finally:
        if proc is not None:
            stop_core(proc)
    if failures:
        print(f"{len(failures)} failure(s); the core's output and log are in {folder}")
        sys.exit(1)
    shutil.rmtree(folder, ignore_errors=True)
    print("the guide matches the program")


if __name__ == "__main__":
    main()
