#!/usr/bin/env bash
# The storage library's traffic on the card: writes a new file and reads it back through
# the SD driver and the card model, and prints SPI bytes per payload byte and block
# reads and writes per MiB for each size per call. Arguments go to the bench program:
# [MIB] [CALL_BYTES...], for example: scripts/bench-storage.sh 16 512 8192 24576
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fast >/dev/null
cmake --build --preset fast -j "${JOBS:-3}" --target storage_traffic >/dev/null
exec build-fast/bin/storage_traffic "$@"
