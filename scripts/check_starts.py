"""Starts every component type with bad parameters against a real core, so that no start answers
success for a parameter its type documents as wrong, and no key left out for its default is
reported as an error.

usage: check_starts.py BUILD_DIR CORE_PROGRAM TABLES_DUMP SOURCE_DIR

The cases are made from each type's parameter table (TABLES_DUMP prints them all) over the
type's example of docs/components.md, one key changed at a time (in the first place the key
stands, for a key inside arrays or objects):
  below    the least allowed value minus one       the start fails (500, error 155)
  above    the greatest allowed value plus one     the start fails
  choice   a text that is none of the allowed     the start fails
  long     a text one byte past its bound         the start fails; neither the answer nor a
                                                  line of the core log reaches 1 KB
  full     a text of "x" as long as its bound     whatever the start answers, a failed start
                                                  repeats at most 64 bytes of it (then how many
                                                  were left out), and no log line reaches 1 KB
  bound    a pattern or an expression of exactly  the start succeeds: the bound the table
  bound-1  its bound, or one byte less, made from  states is one the type keeps (a pattern
           the example's value                    compiles, a condition is carried whole)
  type     a value of another JSON type           the start fails
  absent   the key taken out                      required: the start fails; otherwise it
                                                  succeeds and the core log gains no ERROR line
Beside the table's cases, the example with one more member nesting the parameter exactly 32
levels deep, which every type takes, and one level deeper, which every type refuses with an
ERROR line that says so.
A key marked "out of range taken" keeps its documented behaviour for a value of the right type
outside its range: those cases start. A failed start must name the key (its last name) in the
answer's "extendedInfo", and the value where there is one. A start that succeeds must leave
the instance "Running", not "Error", when it is stopped again.

SPECIAL holds what a type's documentation says differently for one case.
"""
import json
import os
import subprocess
import sys
import tempfile
import shutil
import socket
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_docs  # noqa: E402  (the core start-up and request helpers of the guide's check)
from check_docs import fail, quiet_port, request, get  # noqa: E402

# The answer's "code" of error 155, "starting component failed".
STARTING_COMPONENT_FAILED = 0x04000021

# (type name, key path, case) -> the expected answer status, where the type's documentation
# gives another answer than the general rule. Each line says why.
SPECIAL = {
    # A "fix" register's value must be one of its register's type: the default "" is none for a
    # number, so the writer's example (a uint16 "fix" register) refuses it at start.
    ("PLC writer", "registers[].fix_value", "absent"): 500,
    # Required when end_event.pattern_settings is given, as the example gives it.
    ("Event Trigger", "end_event.setting_option", "absent"): 500,
    # An enabled register names both the instance and the data whose values trigger its write:
    # the example's event register without either can never write, so its start is refused.
    ("PLC writer", "registers[].trigger_component", "absent"): 500,
    ("PLC writer", "registers[].trigger_data", "absent"): 500,
}


def substitute(text, ports, folder):
    return check_docs.substitute(text, ports, folder)


def example_of(found, name, ports, folder):
    examples = [b for b in found if b[0] == "json" and f"`{name}`" in b[3]]
    if not examples:
        return None
    return json.loads(substitute(examples[0][1], ports, folder))


def places(node, segments, where=""):
    """The places a key path names in a parameter: (parent object, member name, concrete path),
    the first of each array or object map only, since one is enough to test the check."""
    if not isinstance(node, dict) or not segments:
        return []
    seg, rest = segments[0], segments[1:]
    prefix = where + "." if where else ""
    if seg.startswith("<") and seg.endswith(">"):
        for name in node:
            if not rest:
                return [(node, name, prefix + name)]
            found = places(node[name], rest, prefix + name)
            if found:
                return found
        return []
    each = seg.endswith("[]")
    name = seg[:-2] if each else seg
    if not each:
        if not rest:
            return [(node, name, prefix + name)]
        return places(node.get(name), rest, prefix + name) if name in node else []
    items = node.get(name)
    if not isinstance(items, list) or not items:
        return []
    if not rest:
        return [(items, 0, f"{prefix}{name}[0]")]
    return places(items[0], rest, f"{prefix}{name}[0]")


def wrong_type_value(kind):
    return {"boolean": "yes", "integer": "3", "number": "3", "string": 5, "array": {},
            "array of strings": [1], "object": []}[kind]


# The keys that hold a pattern over names or an expression, by the end of their path: a text of
# such a key at its table's bound, made from the example's value so that it still means what the
# example means, must start.
PATTERN_KEYS = ("target[].source_name", "target[].data_name", "registers[].trigger_component",
                "registers[].trigger_data")
EXPRESSION_KEYS = ("trigger.expression", "expressions[].expression")


class AtBound:
    """A text of `size` bytes made from the example's value of the key."""

    def __init__(self, size, expression):
        self.size = size
        self.expression = expression

    def made_from(self, value):
        if not isinstance(value, str) or len(value) + 1 > self.size:
            return None
        if self.expression:
            return value + " " * (self.size - len(value))  # blanks after the condition
        return value + "|" + "x" * (self.size - len(value) - 1)  # an alternative matching nothing


def cases(key):
    """(case name, value or None for absent, whether the start must fail)."""
    out = []
    expression = key["path"].endswith(EXPRESSION_KEYS)
    if key["type"] == "string" and "max" in key and (expression or key["path"].endswith(PATTERN_KEYS)):
        bound = int(key["max"])
        out.append(("bound-1", AtBound(bound - 1, expression), False))
        out.append(("bound", AtBound(bound, expression), False))
    taken = key["out_of_range_taken"]
    if key["type"] in ("integer", "number"):
        if "min" in key:
            out.append(("below", key["min"] - 1, not taken))
        if "max" in key:
            out.append(("above", key["max"] + 1, not taken))
    if key["type"] == "string" and "choices" in key:
        out.append(("choice", "no-such-choice", not taken))
    if key["type"] == "string" and "choices" not in key and "max" in key:
        out.append(("long", "x" * (int(key["max"]) + 1), True))
        out.append(("full", "x" * int(key["max"]), None))
    out.append(("type", wrong_type_value(key["type"]), True))
    out.append(("absent", None, key["required"]))
    return out


def log_size(log):
    return os.path.getsize(log) if os.path.exists(log) else 0


def lines_since(log, since):
    """The lines that begin at or after since. A file's size grows a page at a time while a line
    is written, so a size taken then falls inside the line (the create's access line, written as
    its answer went out, once crossed a page 461 bytes in): that line belongs to what came
    before."""
    if not os.path.exists(log):
        return []
    with open(log, "rb") as f:
        f.seek(max(since - 1, 0))
        text = f.read()
    if since > 0:
        text = text[1:] if text[:1] == b"\n" else text.partition(b"\n")[2]
    return text.decode("utf-8", errors="replace").splitlines()


def error_lines(log, since):
    return [line for line in lines_since(log, since) if " ERROR " in line]


def try_start(api, base, parameter, log, lines=None):
    """Creates and starts one instance; answers (status, answer body, state before the stop,
    ERROR lines written meanwhile). Every line from the start on is added to lines when given."""
    code, answer = request(api, "POST", "/components/",
                           {"baseid": base["id"], "name": "start-check", "parameter": parameter})
    if code != 201:
        return code, answer, None, []
    iid = json.loads(answer)["id"]
    since = log_size(log)
    code, answer = request(api, "PUT", f"/components/{iid}/start")
    state = None
    if code == 204:
        _, text = get(api, f"/components/{iid}")
        state = json.loads(text).get("status")
    request(api, "PUT", f"/components/{iid}/stop")
    request(api, "DELETE", f"/components/{iid}")
    if lines is not None:
        lines.extend(lines_since(log, since))
    return code, answer, state, error_lines(log, since)


# The most of a parameter's text a status error repeats.
ECHO_STATUS_LIMIT = 64


def longest_echo(answer, value):
    """The longest run of the value's characters that a text of the answer repeats."""
    try:
        texts = json.dumps(json.loads(answer).get("extendedInfo", {}), ensure_ascii=False)
    except ValueError:
        return 0
    longest = run = 0
    for c in texts:
        run = run + 1 if c == value[0] else 0
        longest = max(longest, run)
    return longest


def names_fault(answer, key_path, value):
    if isinstance(value, str) and len(value) > 64:
        value = value[:64]  # echoed cut, the count of bytes left out after it
    try:
        info = json.loads(answer).get("extendedInfo", {})
    except ValueError:
        return False
    text = json.dumps(info, ensure_ascii=False)
    last = key_path.split(".")[-1].replace("[]", "")
    if last.startswith("<"):
        last = key_path.split(".")[-2].replace("[]", "")
    if last not in text:
        return False
    if value is None:
        return True
    shown = value if isinstance(value, str) else json.dumps(value)
    if isinstance(value, float) and value.is_integer():
        shown = str(int(value))
    return shown in text or json.dumps(shown) in text


def run_type(api, base, name, table, example, log):
    code, answer, state, errors = try_start(api, base, example, log)
    if code != 204:
        fail(name, f"its documented example does not start ({code}): {answer}")
        return
    for key in table:
        path = key["path"]
        found = places(example, path.split("."))
        if not found:
            continue  # the example does not reach this key's parent
        for case, value, must_fail in cases(key):
            expected = SPECIAL.get((name, path, case), 500 if must_fail else 204)
            parameter = json.loads(json.dumps(example))
            parent, member, where = places(parameter, path.split("."))[0]
            if isinstance(value, AtBound):
                if isinstance(parent, list) or member not in parent:
                    continue
                value = value.made_from(parent[member])
                if value is None:
                    continue  # no text in the example to make it from
            if value is None:
                if isinstance(parent, list) or member not in parent:
                    continue  # an array element is not a key; a key the example leaves out is absent in it
                del parent[member]
            else:
                parent[member] = value
            shown = json.dumps(value) if value is not None else "absent"
            label = f"{name}: {where} {case} ({shown if len(shown) <= 80 else f'{len(value)} bytes'})"
            started = []
            code, answer, state, errors = try_start(api, base, parameter, log, started)
            if case == "full":
                # Within the bound the reader decides; what it repeats of the text is cut. The
                # access lines of the check's own requests carry the parameter as the core cuts
                # a body for access lines.
                longest = max((len(line) for line in started if "POST[/components/]" not in line and
                               "GET[/components/" not in line), default=0)
                echoed = longest_echo(answer, value) if code == 500 else 0
                if echoed > ECHO_STATUS_LIMIT or longest >= 1024:
                    fail(label, f"the text is echoed: {echoed} bytes of it in the answer, a log line of {longest}")
                continue
            if case == "long":
                # From the start on; the create's access line, which may be written after its
                # answer, carries the body as the core cuts it for access lines.
                longest = max((len(line) for line in started if "POST[/components/]" not in line), default=0)
                if len(answer) >= 1024 or longest >= 1024:
                    fail(label, f"the refusal echoes it: {len(answer)} bytes of answer, a log line of {longest}")
            if code != expected:
                fail(label, f"start answered {code}, expected {expected}: {answer.strip()[:300]}")
                continue
            if code == 500:
                if json.loads(answer).get("code") != STARTING_COMPONENT_FAILED:
                    fail(label, f"the failed start is not error 155: {answer.strip()[:300]}")
                elif not names_fault(answer, path, value):
                    fail(label, f"the failed start does not name the key and value: {answer.strip()[:300]}")
            if code == 204 and state == "Error":
                fail(label, "the start answered success and the instance is in Error")
            if case == "absent" and code == 204 and errors:
                fail(label, f"a key left out for its default wrote ERROR lines: {errors[:2]}")
    # The parameter object is the first level.
    parameter = dict(example, nested=json.loads("[" * 31 + "1" + "]" * 31))
    code, answer, state, errors = try_start(api, base, parameter, log)
    if code != 204:
        fail(f"{name}: a parameter exactly 32 levels deep", f"start answered {code}: {answer.strip()[:300]}")
    parameter = dict(example, nested=json.loads("[" * 32 + "1" + "]" * 32))
    code, answer, state, errors = try_start(api, base, parameter, log)
    label = f"{name}: a parameter 33 levels deep"
    if code != 500 or json.loads(answer).get("code") != STARTING_COMPONENT_FAILED:
        fail(label, f"start answered {code}, expected error 155: {answer.strip()[:300]}")
    elif not any("nesting deeper than 32 levels" in line for line in errors):
        fail(label, f"no ERROR line names the nesting: {errors[:2]}")


def start_modbus_peer(source):
    """pymodbus's server (Debian's python3-pymodbus) on the port the PLC reader's example reads:
    an instance left running between its start and its stop then reads, instead of logging a
    refused connection at ERROR. (peer, port), or (None, port) when it does not listen within
    20 s. A peer that ended before it listened (its port free a moment before was taken
    meanwhile, by a second test command on the machine) is started again on another port."""
    script = os.path.join(source, "components/plc/tests/peer/modbus_peer.py")
    for _ in range(20):
        port = quiet_port()
        peer = subprocess.Popen(["/usr/bin/python3", script, str(port), "serve"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        for _ in range(200):
            if peer.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.1)
                continue
            # What answered may be another process's listener, which the peer then fails to bind.
            time.sleep(0.5)
            if peer.poll() is None:
                return peer, port
            break
        if peer.poll() is None:
            peer.kill()
            peer.wait()
            return None, port
    return None, port


def main():
    build, core, dump, source = sys.argv[1:5]
    tables = json.loads(subprocess.run([dump], check=True, capture_output=True, text=True).stdout)
    folder = tempfile.mkdtemp(prefix="quor-starts-")
    ports = {"api": 0, "modbus": 0, "dbquery": quiet_port()}
    proc = None
    peer, ports["modbus"] = start_modbus_peer(source)
    if peer is None:
        fail("PLC reader", "the Modbus peer for its example did not start")
    try:
        proc, api, _ = check_docs.start_core(core, build, source, folder)
        ports["api"] = int(api.rsplit(":", 1)[1])
        log = os.path.join(folder, "data", "log", "corvantavelkrin.log")
        found = check_docs.blocks(os.path.join(source, "docs/components.md"))
        bases = {b["name"]: b for b in json.loads(get(api, "/componentbases/")[1]).values()}
        for name, table in tables.items():
            if name not in bases:
                fail(name, "the core lists no component type of this name")
                continue
            example = example_of(found, name, ports, folder)
            if example is None:
                fail(name, "docs/components.md has no example for it")
                continue
            run_type(api, bases[name], name, table, example, log)
    finally:
        if proc is not None:
            check_docs.stop_core(proc)
        if peer is not None:
            peer.kill()
            peer.wait()
    if check_docs.failures:
        print(f"{len(check_docs.failures)} failure(s); the core's output and log are in {folder}")
        sys.exit(1)
    shutil.rmtree(folder, ignore_errors=True)
    print(f"every start checked ({len(tables)} component types)")


if __name__ == "__main__":
    main()
