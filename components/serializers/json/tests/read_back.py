"""Reads JSON files written by the serializer with Python's json module, strictly: the bytes must
be UTF-8, NaN and Infinity are refused, and each file must be one object whose last member is
the list "records" of objects that each begin with "timestamp".

Arguments: [--member NAME] files. Prints, one per line in file order, the value of NAME in every
record that has it (nothing without --member). Exit status 1 with a message on any fault."""
import json
import sys


def refuse(constant):
    raise ValueError(f"non-standard constant {constant}")


def main(args):
    member = None
    if len(args) >= 2 and args[0] == "--member":
        member, args = args[1], args[2:]
    values = []
    for path in args:
        with open(path, "rb") as f:
            raw = f.read()
        try:
            document = json.loads(raw.decode("utf-8"), parse_constant=refuse)
        except ValueError as error:
            print(f"{path}: {error}: {raw[:300]!r}")
            return 1
        if not isinstance(document, dict) or list(document)[-1:] != ["records"]:
            print(f"{path}: not an object ending in records: {raw[:300]!r}")
            return 1
        for record in document["records"]:
            if not isinstance(record, dict) or list(record)[:1] != ["timestamp"]:
                print(f"{path}: record {record!r} does not begin with timestamp")
                return 1
            if member is not None and member in record:
                values.append(json.dumps(record[member]))
    if values:
        print("\n".join(values))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
