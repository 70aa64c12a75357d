#!/usr/bin/env bash
# Installs what is missing, builds host and target, checks style (scripts/lint.sh) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
scripts/lint.sh
# One test more than there are cores: some tests wait on sockets and child processes
# for part of their time, and the extra one keeps the cores busy then (about 10 % less
# time on two cores).
ctest --preset default -j "$(($(nproc) + 1))"
