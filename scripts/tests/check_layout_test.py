"""The layout check against small trees made for each case: a check that let a stale map or a
forbidden include through would keep passing on the real tree while it drifts.

usage: python3 scripts/tests/check_layout_test.py   (CTest runs it as part of layout_check)
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layout.py")


def make_tree(top, files):
    """Writes files (path -> text) under top, and a top README whose map names every first- and
    second-level folder, so that only what a case is about can fail."""
    folders = set()
    for path, text in files.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as fh:
            fh.write(text)
        parts = path.split("/")[:-1]
        for i in range(1, min(len(parts), 2) + 1):
            folders.add("/".join(parts[:i]) + "/")
    lines = ["# Tree", "", "## Map", ""] + [f"- `{f}`: a folder." for f in sorted(folders)]
    with open(os.path.join(top, "README.md"), "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")


def run_check(files):
    with tempfile.TemporaryDirectory() as top:
        make_tree(top, files)
        done = subprocess.run([sys.executable, CHECK, top], capture_output=True, text=True)
        return done.returncode, done.stdout


def readme(*names, notes=""):
    return "# Folder\n\n## Map\n\n" + "".join(f"- `{n}`: one thing.\n" for n in names) + notes


# Each case: a name, the tree, the text the check must print (None: the tree keeps its layout).
CASES = [
    ("engine map that names every file and itself",
     {"engine/timeseries/db/README.md": readme("README.md", "a.c"),
      "engine/timeseries/db/a.c": ""},
     None),
    ("engine map missing a file",
     {"engine/timeseries/db/README.md": readme("a.c"),
      "engine/timeseries/db/a.c": "", "engine/timeseries/db/b.c": ""},
     "engine/timeseries/db/README.md: the map does not name `b.c`"),
    ("engine map naming a file that is gone",
     {"engine/storage/README.md": readme("a.c", "gone.c"), "engine/storage/a.c": ""},
     "engine/storage/README.md: the map names `gone.c`, which engine/storage/ does not hold"),
    ("engine map missing a sub-folder",
     {"engine/README.md": readme("a.c"), "engine/a.c": "", "engine/io/x.c": ""},
     "engine/README.md: the map does not name `io/`"),
    ("engine README without a map",
     {"engine/README.md": "# Engine\n\n- `a.c`: one thing.\n", "engine/a.c": ""},
     'engine/README.md: no "## Map" section'),
    ("benchmark notes after a full map",
     {"core/bench/README.md": readme("b.cpp", notes="\n## Figures\n\n- `x.cpp`: not a file.\n"),
      "core/bench/b.cpp": ""},
     None),
    ("benchmark README without a map",
     {"core/bench/README.md": "# Benchmarks\n\n## Figures\n\nfast\n", "core/bench/b.cpp": ""},
     'core/bench/README.md: no "## Map" section'),
    ("benchmark map missing a file",
     {"framework/ports/bench/README.md": readme("a.cpp"),
      "framework/ports/bench/a.cpp": "", "framework/ports/bench/b.cpp": ""},
     "framework/ports/bench/README.md: the map does not name `b.cpp`"),
    ("database types including the database object",
     {"database/types/t.cpp": '#include "o.h"\n', "database/db/o.h": ""},
     "database/types/t.cpp:1: includes database/db/o.h"),
    ("database types test borrowing the database object",
     {"database/types/tests/t_test.cpp": '#include "o.h"\n', "database/db/o.h": ""},
     None),
    ("database queries including a reader",
     {"database/query/q.cpp": '#include "r.h"\n', "database/read/r.h": ""},
     "database/query/q.cpp:1: includes database/read/r.h"),
    ("database reader on the column handles",
     {"database/read/r.cpp": '#include "c.h"\n', "database/db/c.h": ""},
     None),
]


class LayoutCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name):
                rc, out = run_check(files)
                if expected is None:
                    self.assertEqual(rc, 0, out)
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
