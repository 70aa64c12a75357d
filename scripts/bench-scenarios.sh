#!/usr/bin/env bash
# What an expect costs while it waits: menu item 1 prints the accelerometer's readings
# without end, and one scenario step waits 10 s of emulated time for something that never
# comes: nothing (a delay), a text, or a regular expression. Each is run RUNS times
# (default 5), taking turns, and the median wall time of the whole run is shown, with the
# ratio to the text expect.
#
#   scripts/bench-scenarios.sh            # builds build-fast/ (preset fast) when needed
#   RUNS=9 BOARDSIM=path/to/boardsim scripts/bench-scenarios.sh
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}
# The boardsim given, or the fast preset's, built when needed.
boardsim=${BOARDSIM:-}
if [ -z "$boardsim" ]; then
  [ -f build-fast/build.ninja ] || cmake --preset fast >/dev/null
  cmake --build --preset fast --target boardsim >/dev/null
  boardsim=build-fast/bin/boardsim
fi

# The waiting steps, by the name of their row.
names=("delay" "text" "regex" "regex (=+)+x")
steps=(
  '- delay: 10s'
  '- expect: {text: "z = 9999", timeout: 10s}'
  '- expect: {regex: "x = [0-9]+\\ty = 9999", timeout: 10s}'
  '- expect: {regex: "(=+)+x", timeout: 10s}'
)
for i in "${!steps[@]}"; do
  cat >"$work/$i.yaml" <<YAML
- name: waits
  steps:
    - expect: "8) Talk"
    - send: "1"
    ${steps[$i]}
YAML
done

# Wall time of one run in microseconds; the run must end as its step does.
time_once() {
  local start=${EPOCHREALTIME/./} code=0
  "$boardsim" --scenario "$1" >/dev/null 2>&1 || code=$?
  [ "$code" -le 1 ] || { echo "bench: boardsim exited $code on $1" >&2; exit 1; }
  echo $((${EPOCHREALTIME/./} - start))
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

declare -A times
for _ in $(seq "$runs"); do
  for i in "${!steps[@]}"; do times[$i]+="$(time_once "$work/$i.yaml") "; done
done
text=$(median ${times[1]})
printf '%-16s %10s %8s\n' "waiting on" "wall ms" "/ text"
for i in "${!steps[@]}"; do
  m=$(median ${times[$i]})
  awk -v name="${names[$i]}" -v m="$m" -v t="$text" 'BEGIN {printf "%-16s %10.1f %8.2f\n", name, m / 1000, m / t}'
done
