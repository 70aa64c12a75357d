#!/usr/bin/env python3
"""Compiles the files of each test target as one translation unit, syntax only.

A unity build compiles the files of a test folder together in batches, and the batches
shift whenever a file comes or goes: a name that two files declare at file scope breaks
the build then, far from the change that caused it. With every file of the folder in one
unit, such a clash shows at once (each file alone is compiled by the lint's clang-tidy,
so together the two cover every grouping). Arguments: the build's compile database, then
the changed files; only targets with a changed file among their sources are checked.
Exit 0 when every unit compiles.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

UNITY = re.compile(r"^(.*/CMakeFiles/[^/]+\.dir)/Unity/unity_\d+_cxx\.cxx$")
INCLUDED = re.compile(r'^#include "([^"]+)"', re.M)


def targets(database):
    """The command of one unity file and every source, per target directory."""
    found = {}
    for entry in database:
        match = UNITY.match(entry["file"])
        if not match or "/tests/" not in entry["file"]:
            continue
        with open(entry["file"], encoding="utf-8") as f:
            sources = INCLUDED.findall(f.read())
        found.setdefault(match.group(1), (entry, []))[1].extend(sources)
    return found


def check(entry, sources, scratch):
    unit = os.path.join(scratch, os.path.basename(os.path.dirname(entry["file"])) + ".cxx")
    with open(unit, "w", encoding="utf-8") as f:
        f.writelines(f'#include "{s}"\n' for s in sorted(sources))
    args = shlex.split(entry["command"])
    out = args.index("-o")
    del args[out : out + 2]
    args[args.index(entry["file"])] = unit
    return subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"]).returncode == 0


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        database = json.load(f)
    changed = {os.path.abspath(p) for p in sys.argv[2:]}
    ok = True
    with tempfile.TemporaryDirectory() as scratch:
        for directory, (entry, sources) in sorted(targets(database).items()):
            if not changed & set(sources):
                continue
            name = os.path.basename(directory).removesuffix(".dir")
            print(f"unity-check: {name}: {len(sources)} files as one unit", flush=True)
            ok = check(entry, sources, scratch) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
