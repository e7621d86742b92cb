"""Builds pycomponent_base.zip: every .py file under the package root, stored with its path
relative to this folder, in name order and with a fixed time stamp, so that the same sources
always give the same bytes.

    python3 make_zip.py <output zip> <folder holding corvantavelkrin/>
"""
import os
import sys
import zipfile


def main(output, root):
    files = []
    for folder, subfolders, names in os.walk(os.path.join(root, "corvantavelkrin")):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        files.extend(os.path.join(folder, n) for n in names if n.endswith(".py"))
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    temporary = output + ".tmp"
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in sorted(files):
            entry = zipfile.ZipInfo(os.path.relpath(path, root).replace(os.sep, "/"), (1980, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            with open(path, "rb") as source:
                archive.writestr(entry, source.read())
    os.replace(temporary, output)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
