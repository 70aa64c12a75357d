#!/usr/bin/env python3
"""Writes a compile database for clang-tidy from the build's own (argument 1) to stdout.

Every source file gets an entry of its own: a file that a unity build compiles inside a
generated unity file takes that file's command with its own name in place. The options
that include GCC's precompiled header are left out, since clang cannot read it.
"""
import json
import re
import sys

PCH = re.compile(r" -Winvalid-pch -include \S*/cmake_pch\.hxx")
UNITY = re.compile(r"/Unity/unity_\d+_cxx\.cxx$")
INCLUDED = re.compile(r'^#include "([^"]+)"', re.M)


def entries(database):
    for entry in database:
        command = PCH.sub("", entry["command"])
        unity = entry["file"]
        if not UNITY.search(unity):
            yield {**entry, "command": command}
            continue
        with open(unity, encoding="utf-8") as f:
            sources = INCLUDED.findall(f.read())
        for source in sources:
            yield {**entry, "file": source, "command": command.replace(unity, source)}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        database = json.load(f)
    json.dump(list(entries(database)), sys.stdout, indent=2)


if __name__ == "__main__":
    main()
