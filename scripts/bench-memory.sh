#!/usr/bin/env bash
# Memory of long runs: the logger writing a card for a long emulated time, with and
# without the history of reverse execution (--gdb, no debugger attached), on the fast
# build. Prints the peak resident set size of each boardsim process, beside a short run
# without history as the base.
#
#   scripts/bench-memory.sh                       # 10 s base; 1,500 and 10,000 s; history 16 and 64 MiB
#   LONG="1500 3000" MIBS=64 scripts/bench-memory.sh
#   BENCH_BUILD=0 scripts/bench-memory.sh         # use build-fast/ as it is
#
# The runs go side by side (JOBS, default 4); each takes about a tenth of its emulated
# time on a current machine.
set -euo pipefail
cd "$(dirname "$0")/.."

long=${LONG:-1500 10000}
mibs=${MIBS:-16 64}
history_time=${HISTORY_TIME:-1500}
jobs=${JOBS:-4}
. scripts/bench-setup.sh

# One run: NAME SECONDS [boardsim arguments]; its card is a copy of the blank one, stdin
# is empty, so the board runs to the time limit as fast as it can.
run() {
  local name=$1 seconds=$2
  shift 2
  cp --sparse=always "$work/blank.img" "$work/$name.img"
  /usr/bin/time -f '%M' -o "$work/$name.rss" "$bin/boardsim" "$images/logger.elf" \
    --card "$work/$name.img" --accel 0.2,0,1 --time-limit "$seconds" --stats "$@" \
    </dev/null >/dev/null 2>"$work/$name.err"
  rm -f "$work/$name.img"
}

names=(base)
run base 10 &
for t in $long; do
  names+=("plain-$t")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "plain-$t" "$t" &
done
for m in $mibs; do
  names+=("history-$m")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "history-$m" "$history_time" --gdb 0 --history-mib "$m" &
done
wait

mib() { awk '{ printf "%.1f", $1 / 1024 }' "$work/$1.rss"; }
base=$(mib base)
echo "| run | emulated | peak resident | over the base |"
echo "|---|---|---|---|"
echo "| logger, no history (base) | 10 s | $base MiB | |"
for t in $long; do
  echo "| logger, no history | $t s | $(mib "plain-$t") MiB | $(awk -v a="$(mib "plain-$t")" -v b="$base" 'BEGIN { printf "%.1f MiB", a - b }') |"
done
for m in $mibs; do
  held=$(sed -n 's/.*history: .*, \([0-9.]*\) MiB (bound.*/\1/p' "$work/history-$m.err")
  echo "| logger, --gdb --history-mib $m (history $held MiB) | $history_time s | $(mib "history-$m") MiB | $(awk -v a="$(mib "history-$m")" -v b="$base" 'BEGIN { printf "%.1f MiB", a - b }') |"
done
