"""Holds the source tree's layout: which folder may include which, and that the folder maps of
the READMEs name what the folders hold.

usage: check_layout.py [SOURCE_DIR]

1. The include picture: every quoted #include of every C and C++ source is resolved to the file
   it names (relative to the including file, then by name in the tree, the including file's
   own top folder first) and counted as an arrow between folders. Test, fuzz, benchmark and
   plug-in folders count as the folder that holds them (core/control/tests is core/control);
   the shared test support folders (testing/) count as themselves. The picture is printed,
   one line per folder with the folders it includes and how often.
2. The layer rules (RULES below, the same the folder READMEs state): an arrow a rule forbids is
   an error, naming each including file and line.
3. The folder maps: every README.md has a "## Map" section (a benchmark folder's README keeps
   its notes after it); every file and sub-folder of its folder must be named there, and
   nothing else (the README may name itself). A map line is a list item ("- `a.h`, `a.cpp`: ...") or a
   table row ("| `a.h` | ... |"); its names are the backticked words before the first ": "
   (or in the first cell), a sub-folder written with its "/". The top README's map names
   every top-level and second-level folder (`core/`, `core/http/`) and no folder that does not
   exist.

Exits 1 after listing every breach; 0 when the tree keeps its layout. CTest runs it
(docs/CMakeLists.txt); by hand: python3 scripts/check_layout.py
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
# Folders that count as the folder holding them in the picture.
FOLDED = {"tests", "fuzz", "bench", "plugins", "corpus"}

# The layer rules: (from, to, test code too, why). An arrow from a folder under `from` into a
# folder under `to` (or into the folder `to` alone, written "=folder") is refused. "test code too" False leaves tests, fuzz targets and benchmarks
# free of the rule (a test may borrow a helper of a component). Folders are prefixes ending in
# "/"; EXCEPT lists the arrows a rule allows: (from, to) prefixes, each with its reason in the
# README of the including folder.
RULES = [
    ("engine/", "core/", True, "the engine is below everything"),
    ("engine/", "database/", True, "the engine is below everything"),
    ("engine/", "framework/", True, "the engine is below everything"),
    ("engine/", "components/", True, "the engine is below everything"),
    ("engine/", "tools/", True, "the engine is below everything"),
    ("core/foundation/", "core/control/", True, "the foundation needs nothing above it"),
    ("core/foundation/", "core/http/", True, "the foundation needs nothing above it"),
    ("core/foundation/", "core/app/", True, "the foundation needs nothing above it"),
    ("core/foundation/", "core/testing/", True, "the foundation needs nothing above it"),
    ("core/foundation/", "database/", True, "the foundation needs nothing above it"),
    ("core/foundation/", "framework/", True, "the foundation needs nothing above it"),
    ("database/", "core/control/", True, "database/ takes only the core foundation"),
    ("database/", "core/http/", True, "database/ takes only the core foundation"),
    ("database/", "core/app/", True, "database/ takes only the core foundation"),
    ("database/", "core/testing/", True, "database/ takes only the core foundation"),
    ("database/", "framework/", True, "the framework is above the database layer"),
    ("framework/", "core/control/", True, "framework/ takes only the core foundation"),
    ("framework/", "core/http/", True, "framework/ takes only the core foundation"),
    ("framework/", "core/app/", True, "framework/ takes only the core foundation"),
    ("framework/", "core/testing/", True, "framework/ takes only the core foundation"),
    ("database/", "components/", True, "components are above the libraries"),
    ("database/", "tools/", True, "tools are above the libraries"),
    ("framework/", "components/", True, "components are above the libraries"),
    ("framework/", "tools/", True, "tools are above the libraries"),
    ("core/", "components/", False, "components are above the core"),
    ("core/", "tools/", False, "tools are above the core"),
    # The core's layers, bottom up: foundation, control/json, control/records, control, http,
    # http/routes, app.
    ("core/control/json/", "core/control/records/", True, "records are built on the JSON readers"),
    ("core/control/json/", "=core/control", True, "the service is built on the JSON readers"),
    ("core/control/records/", "=core/control", True, "the service is built on its records"),
    ("core/control/", "core/http/", True, "the HTTP server calls the control service"),
    ("core/control/", "core/app/", True, "the application starts the control service"),
    ("core/http/", "core/http/routes/", False, "the routes are built on the server pieces"),
    ("core/http/", "core/app/", True, "the application starts the HTTP server"),
    # The database layer's own layers: types/ at the bottom, query/ on types/ alone. db/,
    # read/ and filetype/ call each other (the database object hands out readers and the file
    # store, which work on its column handles). Tests of types/ may borrow column options.
    ("database/types/", "database/db/", False, "types/ is the database layer's bottom"),
    ("database/types/", "database/read/", False, "types/ is the database layer's bottom"),
    ("database/types/", "database/query/", False, "types/ is the database layer's bottom"),
    ("database/types/", "database/filetype/", False, "types/ is the database layer's bottom"),
    ("database/query/", "database/db/", False, "queries take only the types"),
    ("database/query/", "database/read/", False, "queries take only the types"),
    ("database/query/", "database/filetype/", False, "queries take only the types"),
    # The framework's layers, bottom up: base, ports, instances, native, scripted, registry.
    # Their tests may set up through any layer (a framework from the registry).
    ("framework/base/", "framework/ports/", False, "base/ is the framework's bottom"),
    ("framework/base/", "framework/instances/", False, "base/ is the framework's bottom"),
    ("framework/base/", "framework/native/", False, "base/ is the framework's bottom"),
    ("framework/base/", "framework/scripted/", False, "base/ is the framework's bottom"),
    ("framework/base/", "framework/registry/", False, "base/ is the framework's bottom"),
    ("framework/ports/", "framework/instances/", False, "instances own their ports"),
    ("framework/ports/", "framework/native/", False, "the interfaces are above the ports"),
    ("framework/ports/", "framework/scripted/", False, "the interfaces are above the ports"),
    ("framework/ports/", "framework/registry/", False, "the registry is the framework's top"),
    ("framework/instances/", "framework/native/", False, "the interfaces are above the instances"),
    ("framework/instances/", "framework/scripted/", False, "the interfaces are above the instances"),
    ("framework/instances/", "framework/registry/", False, "the registry is the framework's top"),
    ("framework/native/", "framework/scripted/", False, "the scripted side is above the native"),
    ("framework/native/", "framework/registry/", False, "the registry is the framework's top"),
    ("framework/scripted/", "framework/registry/", False, "the registry is the framework's top"),
]
# Arrows a rule would refuse that the design has: (including file, included folder).
EXCEPT = [
    # A flowlink reads the name of the instance at each of its ends.
    ("framework/ports/flowlink.cpp", "framework/instances/"),
    # An in-port read that fails is logged under the instance whose thread reads.
    ("framework/ports/in_port_reader.cpp", "framework/instances/"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def listed_files(top):
    """Every file of the tree as a relative path: git's list (tracked and new, without what
    .gitignore leaves out) in a clone, else a walk that skips build folders."""
    try:
        out = subprocess.run(["git", "-C", top, "ls-files", "-co", "--exclude-standard", "-z"],
                             capture_output=True, check=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
        return [f for f in files if os.path.exists(os.path.join(top, f))]
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for root, dirs, names in os.walk(top):
        rel = os.path.relpath(root, top)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")
                   and d != "__pycache__" and not (rel == "." and d == "data")]
        for n in names:
            files.append(os.path.normpath(os.path.join(rel, n)))
    return files


def unit_of(path):
    """The folder an arrow starts or ends at: the file's folder, a test-like folder folded
    into the folder holding it."""
    parts = os.path.dirname(path).split("/")
    for i, p in enumerate(parts):
        if p in FOLDED and i > 0:
            parts = parts[:i]
            break
    return "/".join(parts) if parts != [""] else "."


def is_test_code(path):
    return any(p in FOLDED or p == "testing" for p in path.split("/")[:-1])


def resolve(path, name, by_name, top_files):
    here = os.path.dirname(path)
    direct = os.path.normpath(os.path.join(here, name))
    if direct in top_files:
        return direct
    if "/" in name and not name.startswith("."):
        candidates = [f for f in by_name.get(os.path.basename(name), []) if f.endswith("/" + name)]
    else:
        candidates = by_name.get(os.path.basename(name), [])
    if not candidates:
        return None
    if len(candidates) == 1:
        return candidates[0]
    top = path.split("/")[0]
    own = [c for c in candidates if c.split("/")[0] == top]
    return (own or candidates)[0]


def under(folder, prefix):
    return (folder + "/").startswith(prefix)


def check_includes(top, files):
    sources = [f for f in files if f.endswith(SOURCE_SUFFIXES)]
    top_files = set(files)
    by_name = defaultdict(list)
    for f in sources:
        by_name[os.path.basename(f)].append(f)
    for v in by_name.values():
        v.sort()
    arrows = defaultdict(int)
    errors = []
    for f in sorted(sources):
        try:
            with open(os.path.join(top, f), encoding="utf-8", errors="replace") as fh:
                lines = fh.readlines()
        except OSError:
            continue
        src = unit_of(f)
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(f, m.group(1), by_name, top_files)
            if target is None:
                continue
            dst = unit_of(target)
            if dst == src:
                continue
            arrows[(src, dst)] += 1
            for frm, to, tests_too, why in RULES:
                if not under(src, frm):
                    continue
                if not (dst == to[1:] if to.startswith("=") else under(dst, to)):
                    continue
                if not tests_too and is_test_code(f):
                    continue
                if any(f == ef and under(dst, et) for ef, et in EXCEPT):
                    continue
                errors.append(f"{f}:{number}: includes {target} ({frm} -> {to}: {why})")
    return arrows, errors


def print_picture(arrows):
    print("Include arrows between folders (count of #include lines):")
    by_src = defaultdict(list)
    for (src, dst), n in arrows.items():
        by_src[src].append((dst, n))
    for src in sorted(by_src):
        targets = sorted(by_src[src])
        print(f"  {src}")
        for dst, n in targets:
            print(f"      -> {dst} ({n})")


MAP_HEADING = re.compile(r"^##\s+Map\s*$")
LIST_ITEM = re.compile(r"^\s*[-*]\s+(.*)$")
TABLE_ROW = re.compile(r"^\s*\|([^|]*)\|")
TICKED = re.compile(r"`([^`]+)`")


def map_section(text):
    lines = text.splitlines()
    start = None
    for i, line in enumerate(lines):
        if MAP_HEADING.match(line):
            start = i + 1
            break
    if start is None:
        return None
    out = []
    for line in lines[start:]:
        if line.startswith("## ") or line.startswith("# "):
            break
        out.append(line)
    return out


def names_of(line):
    """The names a map line gives: the backticked words of its first table cell, or of a
    list item before its first ": "."""
    m = TABLE_ROW.match(line)
    if m:
        head = m.group(1)
        if set(head.strip()) <= set("-: "):
            return []
    else:
        m = LIST_ITEM.match(line)
        if not m:
            return []
        head = m.group(1)
        cut = head.find("`: ")
        if cut < 0:
            cut = head.find("/: ")
        if cut >= 0:
            head = head[:cut + 1]
        else:
            # A list item with no ": " is the continuation of a description.
            return []
    return [n for n in TICKED.findall(head)]


def folder_entries(folder, files):
    entries = set()
    prefix = "" if folder == "." else folder + "/"
    for f in files:
        if not f.startswith(prefix):
            continue
        rest = f[len(prefix):]
        first = rest.split("/")[0]
        entries.add(first + "/" if "/" in rest else first)
    entries.discard("README.md")
    return entries


def check_maps(top, files):
    errors = []
    readmes = sorted(f for f in files if os.path.basename(f) == "README.md")
    for readme in readmes:
        folder = os.path.dirname(readme) or "."
        with open(os.path.join(top, readme), encoding="utf-8") as fh:
            section = map_section(fh.read())
        if section is None:
            errors.append(f"{readme}: no \"## Map\" section")
            continue
        if folder == ".":
            errors += check_top_map(readme, section, files)
            continue
        named = set()
        for line in section:
            named.update(names_of(line))
        named.discard("README.md")
        entries = folder_entries(folder, files)
        for missing in sorted(entries - named):
            errors.append(f"{readme}: the map does not name `{missing}`")
        for extra in sorted(named - entries):
            errors.append(f"{readme}: the map names `{extra}`, which {folder}/ does not hold")
    return errors


def check_top_map(readme, section, files):
    errors = []
    folders = set()
    for f in files:
        parts = f.split("/")
        if len(parts) >= 2 and not parts[0].startswith("."):
            folders.add(parts[0] + "/")
        if len(parts) >= 3 and not parts[0].startswith("."):
            folders.add(parts[0] + "/" + parts[1] + "/")
    named = set()
    for line in section:
        for n in TICKED.findall(line):
            if n.endswith("/"):
                named.add(n)
    for missing in sorted(folders - named):
        errors.append(f"{readme}: the map does not name the folder `{missing}`")
    existing = {os.path.dirname(f) + "/" for f in files}
    every = set()
    for d in existing:
        parts = d.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            every.add("/".join(parts[:i]) + "/")
    for extra in sorted(named - every):
        errors.append(f"{readme}: the map names the folder `{extra}`, which does not exist")
    return errors


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), ".."))
    files = listed_files(top)
    arrows, errors = check_includes(top, files)
    print_picture(arrows)
    errors += check_maps(top, files)
    if errors:
        print(f"\n{len(errors)} breach(es) of the layout:")
        for e in errors:
            print("  " + e)
        return 1
    print("\nThe layout holds: every arrow keeps the layer rules, every map names its folder.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
