#!/usr/bin/env bash
# Installs what is missing, builds host and target, and boots the firmware on the
# emulated board with UART0 on this terminal (Ctrl-] quits). Arguments go to boardsim,
# for example: scripts/run.sh --pty, or scenario steps (see build-fast/bin/boardsim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# The fast preset (no sanitizers): the tests keep the sanitized default build.
cmake --preset fast >/dev/null
cmake --build --preset fast -j "$(nproc)" --target boardsim
exec build-fast/bin/boardsim "$@"
