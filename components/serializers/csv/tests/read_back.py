"""Reads CSV files written by the serializer with Python's csv module and with pandas.

Arguments: the files. Every row must have the header's field count in both readers, and both
must give the same values; prints the values of the last column, one per line, in file order.
Exit status 1 with a message on any difference."""
import csv
import sys

import pandas


def main(paths):
    values = []
    for path in paths:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        if not rows:
            continue
        width = len(rows[0])
        for row in rows[1:]:
            if len(row) != width:
                print(f"{path}: row {row} has {len(row)} fields, header {width}")
                return 1
        frame = pandas.read_csv(path, dtype=str, keep_default_na=False)
        if list(frame.columns) != rows[0] or frame.values.tolist() != rows[1:]:
            print(f"{path}: pandas reads {frame.values.tolist()} for {rows[1:]}")
            return 1
        values.extend(row[-1] for row in rows[1:])
    print("\n".join(values))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
