#!/usr/bin/env bash
# The web view's cost to the board: the emulated/wall ratio of one run (menu item 1
# printing at the line rate for SECONDS of emulated time, 20 by default) without the
# view, with the view and no page, with a page that reads everything, and with one that
# never reads. Each is run RUNS times (default 5), in turn; the median ratio is shown with
# the view's --stats line of the last run.
#
#   scripts/bench-web.sh                 # builds build-fast/ (preset fast) when needed
#   RUNS=9 SECONDS_RUN=60 BOARDSIM=path/to/boardsim scripts/bench-web.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
seconds=${SECONDS_RUN:-20}
boardsim=${BOARDSIM:-build-fast/bin/boardsim}
if [ -z "${BOARDSIM:-}" ]; then
  [ -f build-fast/build.ninja ] || cmake --preset fast >/dev/null
  cmake --build --preset fast --target boardsim >/dev/null
fi
export ASAN_OPTIONS=detect_leaks=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A page as a plain socket: "reads" takes every message, "frozen" does the handshake with
# a small receive buffer and then reads nothing. Ends when boardsim closes the socket.
cat >"$work/page.py" <<'PY'
import socket, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
if mode == "frozen":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
if mode == "frozen":
    time.sleep(3600)
while s.recv(1 << 16):
    pass
PY

scenario=(--time-limit "$seconds" --stats --expect "8) Talk" --send 1 --timeout 100000
  --expect "(never printed)")

# One run; prints boardsim's stderr. $1: none | idle | reads | frozen.
run_once() {
  local mode=$1 err="$work/err"
  if [ "$mode" = none ]; then
    "$boardsim" "${scenario[@]}" >/dev/null 2>"$err" || true
    cat "$err"
    return
  fi
  "$boardsim" "${scenario[@]}" --web 0 >/dev/null 2>"$err" &
  local pid=$! port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/.*web listening on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  local page=""
  if [ "$mode" != idle ]; then
    /usr/bin/python3 "$work/page.py" "$port" "$mode" &
    page=$!
  fi
  wait "$pid" || true
  [ -n "$page" ] && { kill "$page" 2>/dev/null || true; wait "$page" 2>/dev/null || true; }
  cat "$err"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "boardsim: $boardsim; menu item 1 for $seconds s of emulated time; $runs runs each"
for mode in none idle reads frozen; do : >"$work/ratios.$mode"; done
for _ in $(seq "$runs"); do
  for mode in none idle reads frozen; do
    run_once "$mode" >"$work/last.$mode"
    sed -n 's/.*emulated\/wall \([0-9.]*\).*/\1/p' "$work/last.$mode" >>"$work/ratios.$mode"
  done
done
for mode in none idle reads frozen; do
  printf '%-7s emulated/wall %s\n' "$mode" "$(median <"$work/ratios.$mode")"
  grep 'boardsim: web:' "$work/last.$mode" | sed 's/^/        /' || true
done
