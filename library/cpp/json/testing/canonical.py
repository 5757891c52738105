#!/usr/bin/python3
"""Reads JSON texts, one per line, with Python's json module and prints each
value in a canonical form that the writer's tests compare: "t"/"f" for
booleans, "n" for null, "s" and the code points in hex joined by "." for a
string, arrays in order, objects sorted by their canonical keys."""

import json
import sys


def canonical(value):
    if value is True:
        return "t"
    if value is False:
        return "f"
    if value is None:
        return "n"
    if isinstance(value, str):
        return "s" + ".".join("%x" % ord(ch) for ch in value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    if isinstance(value, dict):
        members = sorted((canonical(key), canonical(item)) for key, item in value.items())
        return "{" + ",".join(key + ":" + item for key, item in members) + "}"
    raise ValueError("unexpected value %r" % (value,))


def main():
    with open(sys.argv[1], "rb") as texts:
        data = texts.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for line in lines:
        print(canonical(json.loads(line.decode("utf-8"))))


if __name__ == "__main__":
    main()
