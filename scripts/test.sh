#!/usr/bin/env bash
# Installs what is missing, builds host and target, checks style (scripts/lint.sh) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
scripts/lint.sh
ctest --preset default -j "$(nproc)"
