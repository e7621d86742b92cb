"""Checks that the target "runtime", the only one scripts/run.sh builds, makes everything the run
command then runs and installs, and everything `cmake --install` installs: a new component
plug-in that the target misses would be absent from a fresh clone's run, or its run (or an
install after it) would fail on a file it did not build.

usage: check_runtime.py BUILD_DIR NINJA RUN_SCRIPT

Run on a build of everything (the test command's): the plug-ins the run command gathers are
found the way it finds them, among the files built.
"""
import os
import re
import subprocess
import sys


def closure(build, ninja, target):
    """Every build node the target depends on, itself included (inputs, implicit and order-only
    ones alike), as paths relative to the build folder."""
    seen = {target}
    frontier = [target]
    while frontier:
        out = subprocess.run([ninja, "-C", build, "-t", "query", *frontier], check=True,
                             capture_output=True, text=True).stdout
        frontier = []
        section = None
        for line in out.splitlines():
            if not line.startswith(" "):
                continue
            text = line.strip()
            if text.startswith("input:"):
                section = "input"
                continue
            if text == "outputs:":
                section = "outputs"
                continue
            node = text.lstrip("|").strip()
            if section == "input" and node not in seen:
                seen.add(node)
                frontier.append(node)
    return {os.path.relpath(n, build) if n.startswith(build + os.sep) else n for n in seen}


def run_script_files(run_script):
    """The build's files the run command installs or executes."""
    with open(run_script, encoding="utf-8") as f:
        text = f.read()
    return set(re.findall(r'(?:install -m \d+|exec) "\$top/build/([^"]+)"', text))


def gathered_plugins(build):
    """The plug-ins the run command gathers: every *-component.so under components/, test
    plug-ins left out."""
    found = set()
    for folder, _, files in os.walk(os.path.join(build, "components")):
        if f"{os.sep}tests" in folder[len(build):]:
            continue
        for name in files:
            if name.endswith("-component.so"):
                found.add(os.path.relpath(os.path.join(folder, name), build))
    return found


def installed_files(build):
    """The build's files `cmake --install` installs (the plug-ins, the programs, the libraries,
    the base package; headers come from the sources), from the install scripts: a run command's
    build must leave nothing for the install to miss."""
    found = set()
    rule = re.compile(r'file\(INSTALL DESTINATION "[^"]*" TYPE [A-Z_]+ (?:[A-Z_]+ )*FILES ([^)]*)\)')
    for folder, _, files in os.walk(build):
        if "cmake_install.cmake" in files:
            with open(os.path.join(folder, "cmake_install.cmake"), encoding="utf-8") as f:
                for listed in rule.findall(f.read()):
                    for path in re.findall(r'"([^"]+)"', listed):
                        if path.startswith(build + os.sep):
                            found.add(os.path.relpath(path, build))
    return found


def main():
    build, ninja, run_script = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    built = closure(build, ninja, "runtime")
    failures = []
    wanted = {
        "run command's files": run_script_files(run_script),
        "plug-ins the run command gathers": gathered_plugins(build),
        "files cmake --install installs": installed_files(build),
    }
    for what, files in wanted.items():
        if not files:
            failures.append(f"found no {what} (is everything built?)")
        for path in sorted(files - built):
            failures.append(f"{what}: {path} is not built by the target runtime")
    for line in failures:
        print(line)
    if failures:
        sys.exit(1)
    counts = ", ".join(f"{len(files)} {what}" for what, files in wanted.items())
    print(f"the target runtime builds all of them: {counts}")


if __name__ == "__main__":
    main()
