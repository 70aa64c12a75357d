#!/usr/bin/env bash
# Speed of the emulated board: runs each workload several times on the fast build (no
# sanitizers), once with the core's fast paths and once with all of them off
# (--no-idle-skip), and prints a table: workload, emulated time, wall time of the whole
# boardsim process (median, min, max), and emulated/wall (the median of what --stats
# reports for the run itself, and of the whole process). The last row is the limit for
# the compute workload: the CPU library alone on the same code (tests/bench/raw_unicorn),
# with no hooks, its emulated time the board's for that work.
#
#   scripts/bench.sh            # 5 runs with the fast paths, 3 without
#   RUNS=9 RUNS_OFF=1 scripts/bench.sh
#   RUNS_OFF=0 scripts/bench.sh # skip the (slow) runs without fast paths
#   BENCH_BUILD=0 scripts/bench.sh  # use build-fast/ as it is
#
# Every run must end as its workload says (a failed boot or a missing card fails the
# benchmark); a workload that runs for a fixed emulated time ends at --time-limit with an
# expect of text the board never prints, so boardsim's exit code 1 there is the expected
# end.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
runs_off=${RUNS_OFF:-3}
. scripts/bench-setup.sh
# The compute workload's image and the CPU library alone on it.
if [ "${BENCH_BUILD:-1}" != 0 ]; then
  cmake --build --preset fast -j "${BENCH_JOBS:-3}" --target raw_unicorn target >/dev/null
fi

menu="8) Talk to UART1"
never='\x01never printed'
# Arguments that end a run at SECONDS of emulated time.
run_to() { printf '%s\n' --time-limit "$1" --timeout "$(($1 * 2))" --expect "$never"; }

# name | image | expected exit code | boardsim arguments (one per line)
workload() {
  case $1 in
    boot) echo firmware 0; printf '%s\n' --expect "$menu" ;;
    idle) echo firmware 1; printf '%s\n' --expect "$menu"; run_to 10 ;;
    item1) echo firmware 1; printf '%s\n' --expect "$menu" --send 1; run_to 5 ;;
    logger) echo logger 1; printf '%s\n' --card "$work/card.img" --accel 0.2,0,1; run_to 5 ;;
    bridge)
      echo firmware 1
      printf '%s\n' --expect "$menu" --send 6 --expect "$menu" --send 5 --expect "$menu" \
        --send 8 --expect '$GPGGA'
      run_to 5
      ;;
    undefined) echo loops_test 1; run_to 5 ;;
    ticker_idle) echo ticker 1; printf '%s\n' --expect "> " --send 'rate 10\r' --expect "rate: 10 Hz"; run_to 10 ;;
    ticker_1khz) echo ticker 1; run_to 10 ;;
    compute) echo crc_bench 0; printf '%s\n' --no-boot-loader --timeout 600 --expect " done" ;;
  esac
}
describe() {
  case $1 in
    boot) echo "boot to the menu" ;;
    idle) echo "menu waiting for a key, 10 s" ;;
    item1) echo "item 1, readout, 5 s" ;;
    logger) echo "logger writing a card, 5 s" ;;
    bridge) echo "item 8 bridge, GPS at 4800 baud, 5 s" ;;
    undefined) echo "undefined instruction, stub spins, 5 s" ;;
    ticker_idle) echo "ticker waiting for a 10 Hz tick, 10 s" ;;
    ticker_1khz) echo "ticker under a 1 kHz tick, 10 s" ;;
    compute) echo "CRC-32 over 4 KiB of RAM, 1000 rounds" ;;
  esac
}

# Runs one workload once; prints "emulated_s stats_ratio process_wall_s".
run_once() {
  local name=$1 mode=$2
  mapfile -t spec < <(workload "$name")
  read -r image code <<<"${spec[0]}"
  local args=("${spec[@]:1}")
  [ "$mode" = off ] && args+=(--no-idle-skip)
  cp --sparse=always "$work/blank.img" "$work/card.img"
  local start end rc=0
  start=$(date +%s%N)
  "$bin/boardsim" "$images/$image.elf" --stats "${args[@]}" >"$work/out" 2>"$work/err" || rc=$?
  end=$(date +%s%N)
  if [ "$rc" != "$code" ]; then
    echo "bench: $name ($mode) exited $rc, expected $code:" >&2
    cat "$work/err" >&2
    exit 1
  fi
  local line
  [ "$name" = compute ] && grep -o 'crc [0-9A-Fa-f]* done' "$work/out" >"$work/crc"
  line=$(grep 'boardsim: emulated time' "$work/err")
  awk -v line="$line" -v ns=$((end - start)) 'BEGIN {
    split(line, f, " "); printf "%s %s %.6f\n", f[4], f[13], ns / 1e9 }'
}

# Reads "emulated ratio wall" lines; prints "emulated median_wall min_wall max_wall
# median_ratio median_process_ratio".
summarise() {
  local lines ratio
  lines=$(sort -k3 -g)
  ratio=$(cut -d' ' -f2 <<<"$lines" | sort -g | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }')
  awk -v ratio="$ratio" '{ e = $1; w[NR] = $3 }
    END { m = int((NR + 1) / 2); printf "%s %.4f %.4f %.4f %.1f %.1f\n", e, w[m], w[1], w[NR], ratio, e / w[m] }' <<<"$lines"
}

ms() { awk -v s="$1" 'BEGIN { v = s * 1000; printf(v < 100 ? "%.1f" : "%.0f", v) }'; }

echo "| workload | emulated | wall, median (min-max) | emulated/wall: run, process |" \
  "fast paths off: wall, median (min-max) | run, process |"
echo "|---|---|---|---|---|---|"
# The compute workload's code on the CPU library alone; prints the same lines as run_once,
# with the board's emulated time for the work and the wall time of the call itself.
raw_once() {
  local start end out
  start=$(date +%s%N)
  out=$("$bin/raw_unicorn" "$images/crc_bench.elf" crc_bench 1000)
  end=$(date +%s%N)
  read -r _ result _ call <<<"$out"
  if ! grep -qi "crc $result done" "$work/crc"; then
    echo "bench: raw unicorn gave $result, the board $(cat "$work/crc")" >&2
    exit 1
  fi
  awk -v e="$1" -v call="$call" -v ns=$((end - start)) \
    'BEGIN { printf "%s %.1f %.6f\n", e, e / call, ns / 1e9 }'
}

for name in boot idle item1 logger bridge undefined ticker_idle ticker_1khz compute; do
  on=$(for _ in $(seq "$runs"); do run_once "$name" on; done | summarise)
  read -r emulated wall wmin wmax ratio pratio <<<"$on"
  off_cells="| - | -"
  if [ "$runs_off" -gt 0 ]; then
    off=$(for _ in $(seq "$runs_off"); do run_once "$name" off; done | summarise)
    read -r _ owall owmin owmax oratio opratio <<<"$off"
    off_cells="| $(ms "$owall") ms ($(ms "$owmin")-$(ms "$owmax")) | ${oratio}x, ${opratio}x"
  fi
  printf '| %s | %.3f s | %s ms (%s-%s) | %sx, %sx %s |\n' "$(describe "$name")" "$emulated" \
    "$(ms "$wall")" "$(ms "$wmin")" "$(ms "$wmax")" "$ratio" "$pratio" "$off_cells"
done
raw=$(for _ in $(seq "$runs"); do raw_once "$emulated"; done | summarise)
read -r _ wall wmin wmax ratio pratio <<<"$raw"
printf '| %s | %.3f s | %s ms (%s-%s) | %sx, %sx | - | - |\n' \
  "the same CRC on the CPU library alone, no hooks" "$emulated" "$(ms "$wall")" "$(ms "$wmin")" \
  "$(ms "$wmax")" "$ratio" "$pratio"
